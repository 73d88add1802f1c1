// The server's command line: the only switches are "RegServer" and "UnregServer", after '-' or
// '/'. The line is the program path and its arguments joined by blanks, and a switch matches only
// when it is the whole rest of the line, in any letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vidane::server {

enum class CommandLineAction { kRunServer, kRegister, kUnregister };

// Scans for each '-' or '/' in turn and compares everything after it with "UnregServer", then
// "RegServer". The first match decides; without one the server runs.
CommandLineAction ParseCommandLine(std::string_view line);

// The line as the rest of the server sees it: argv joined by single blanks.
std::string JoinCommandLine(int argc, char** argv);

// The arguments with "--log LEVELS" and "--drivers LIST" (or "--log=LEVELS", "--drivers=LIST")
// taken out: the log choice says what the server logs (platform/log.h), the drivers which camera
// drivers run (drivers/v4l2/driver.h), and the rest is the line the registration switches are
// looked for in. The last of each wins; one without a value is left in the line.
struct ServerArguments {
  std::string line;
  std::optional<std::string> log_levels;
  std::optional<std::string> drivers;
};
ServerArguments ReadServerArguments(int argc, char** argv);

}  // namespace vidane::server
