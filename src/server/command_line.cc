#include "server/command_line.h"

#include <strings.h>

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

}  // namespace vidane::server
