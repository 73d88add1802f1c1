// Where the server's socket and its lock files live: $VIDANE_HOME/run when VIDANE_HOME is set,
// else $XDG_RUNTIME_DIR/vidane, else /tmp/vidane-<uid>. The directory is created with mode 0700
// when missing; an existing one is used only when it is a real directory (not a symbolic link)
// owned by the calling user and not writable by group or others, since whoever can write there
// could stand in for the server. Any thread may call.
#pragma once

#include <string>

#include "platform/result.h"

namespace vidane::ipc {

inline constexpr char kSocketName[] = "vidanes.sock";
// Taken by a server around binding and removing the socket file.
inline constexpr char kBindLockName[] = "vidanes.sock.lock";
// Taken by clients around starting a server, so that one server is started at a time.
inline constexpr char kStartLockName[] = "vidanes.start.lock";

// The directory named by the environment, checked and created as above.
Result<std::string> RuntimeDirectory();
// Checks (and creates when missing) a given directory by the same rules.
Result<std::string> PrepareRuntimeDirectory(const std::string& dir);

inline std::string SocketPath(const std::string& dir) { return dir + "/" + kSocketName; }

}  // namespace vidane::ipc
