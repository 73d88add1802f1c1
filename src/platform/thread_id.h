// Thread identities: a small non-zero number per thread of this process, given on first use and
// never reused while the process lives. Any thread may call.
#pragma once

#include <cstdint>

namespace vidane::platform {

using ThreadId = std::uint32_t;

// The calling thread's id (never 0).
ThreadId CurrentThreadId();

}  // namespace vidane::platform
