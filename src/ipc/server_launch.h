// Starting a local server executable for a client: the command registered for a class
// (LocalServer32, a quoted absolute path) is taken apart without a shell and the program is
// started directly, in its own session, with its standard input and output on /dev/null, its
// standard error on the log file of the user's state folder (platform/state_directory.h) and
// none of the client's other descriptors. Any thread may call.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vidane::ipc {

// The executable path of a LocalServer32 value: "\"/path/to/server\"" (or an unquoted path
// without blanks), surrounding blanks allowed. Anything else after the path, a relative path or
// an empty value is refused: the value is started as one program, never interpreted.
Result<std::string> ParseLocalServerCommand(std::string_view value);

// The on-demand server's log file, in the state folder.
inline constexpr char kServerLogName[] = "vidanes.log";

// Starts `path` with no arguments and the caller's environment. Its log lines are appended to
// <state folder>/vidanes.log (moved aside to vidanes.log.1 past a few MiB); when that file cannot
// be opened they go to /dev/null and the server still starts.
Result<pid_t> StartServerProcess(const std::string& path);

// Whether `pid` (a child of this process) has ended; its exit status when it has.
std::optional<int> ReapIfExited(pid_t pid);
// Collects `pid` on a detached thread whenever it ends, so that it never stays a zombie.
void ReapWhenExited(pid_t pid);

}  // namespace vidane::ipc
