// The user's state folder, where the registry store and the on-demand server's log file live:
// $VIDANE_HOME when it is set, else ${XDG_CONFIG_HOME:-$HOME/.config}/vidane. Any thread may call.
#pragma once

#include <string>

#include "platform/result.h"

namespace vidane::platform {

// The folder named by the environment, created (mode 0700, with any missing parent) when it is
// missing. An Error when neither variable is set or the path cannot be a directory.
Result<std::string> StateDirectory();

}  // namespace vidane::platform
