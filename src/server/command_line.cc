/*
 * Sorts out how the server was started: ReadServerArguments takes the switches with values out of
 * argv and joins the rest into one line, in which ParseCommandLine looks for a request to register
 * or unregister.
 */
#include "server/command_line.h"

#include <strings.h>

#include <vector>

namespace vidane::server {

namespace {
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes are compared first, as the views need not end in a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

CommandLineAction ParseCommandLine(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '-' && line[i] != '/') continue;
    // The token is all the rest of the line, so a switch counts only at its very end: "srv
    // -RegServer" registers, "srv -RegServer x" runs the server.
    std::string_view token = line.substr(i + 1);
    if (EqualsIgnoringCase(token, "UnregServer")) return CommandLineAction::kUnregister;
    if (EqualsIgnoringCase(token, "RegServer")) return CommandLineAction::kRegister;
  }
  return CommandLineAction::kRunServer;
}

std::string JoinCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i) line += ' ';
    line += argv[i];
  }
  return line;
}

ServerArguments ReadServerArguments(int argc, char** argv) {
  ServerArguments out;
  const std::pair<std::string_view, std::optional<std::string>*> switches[] = {
      {"--log", &out.log_levels}, {"--drivers", &out.drivers}};
  std::vector<char*> kept;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool taken = false;
    for (auto [name, value] : switches) {
      // argv[0] is the program and is always kept.
      if (i == 0 || taken) break;
      // "--log x" uses up two arguments and "--log=x" one; a final "--log" without a value stays
      // in the line. A repeated switch overwrites the earlier value.
      if (arg == name && i + 1 < argc) {
        *value = argv[++i];
        taken = true;
      } else if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
        *value = std::string(arg.substr(name.size() + 1));
        taken = true;
      }
    }
    if (!taken) kept.push_back(argv[i]);
  }
  out.line = JoinCommandLine(static_cast<int>(kept.size()), kept.data());
  return out;
}

}  // namespace vidane::server
