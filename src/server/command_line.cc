#include "server/command_line.h"

#include <strings.h>

#include <vector>

namespace vidane::server {

namespace {
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

CommandLineAction ParseCommandLine(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '-' && line[i] != '/') continue;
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
  constexpr std::string_view kLogSwitch = "--log";
  ServerArguments out;
  std::vector<char*> kept;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i > 0 && arg == kLogSwitch && i + 1 < argc) {
      out.log_levels = argv[++i];
    } else if (i > 0 && arg.starts_with(kLogSwitch) && arg.size() > kLogSwitch.size() &&
               arg[kLogSwitch.size()] == '=') {
      out.log_levels = std::string(arg.substr(kLogSwitch.size() + 1));
    } else {
      kept.push_back(argv[i]);
    }
  }
  out.line = JoinCommandLine(static_cast<int>(kept.size()), kept.data());
  return out;
}

}  // namespace vidane::server
