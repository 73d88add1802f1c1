/*
 * Lets the process open as many descriptors as the hard limit allows, skipping the setrlimit call
 * when soft and hard already agree, and reports the limit reached.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

namespace vidane::platform {

Result<std::uint64_t> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::FromErrno("getrlimit(RLIMIT_NOFILE)");
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return Error::FromErrno("raising RLIMIT_NOFILE to " + std::to_string(limit.rlim_max));
    }
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vidane::platform
