// The process's limit on open descriptors. A process that holds one descriptor per client raises
// its soft limit to the hard limit at start-up, so that the number of clients is not held to the
// soft limit's small default. Call from any thread; the limit is process-wide.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace vidane::platform {

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit now in force.
Result<std::uint64_t> RaiseDescriptorLimit();

}  // namespace vidane::platform
