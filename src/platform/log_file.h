// The file a process's log lines go to when nobody watches its standard error (the on-demand
// server started by a client). Any thread may call.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace vidane::platform {

// Past this size a log file is moved aside when it is next opened.
inline constexpr std::uint64_t kLogRotateBytes = 4u << 20;

// Opens `path` for appending (created with mode 0600 when missing; close-on-exec). A file already
// larger than `rotate_bytes` is first renamed to `path`.1, replacing an older one, so the log
// keeps at most two files' worth. Returns the descriptor; the caller closes it.
Result<int> OpenLogFile(const std::string& path, std::uint64_t rotate_bytes = kLogRotateBytes);

}  // namespace vidane::platform
