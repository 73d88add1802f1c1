/*
 * Fixes how the server reads its command line. JoinCommandLine makes one string of argv, and
 * ParseCommandLine searches such a string for a registration switch. ReadServerArguments comes
 * before that search: it takes --log and --drivers with their values out and leaves the remaining
 * line, which the tests then compare or hand on to ParseCommandLine.
 */
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vidane::server {
namespace {

struct Case {
  const char* line;
  CommandLineAction expected;
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, Scans) { EXPECT_EQ(ParseCommandLine(GetParam().line), GetParam().expected); }

// A switch may start at any dash or slash, and what follows must match to the end of the line, in
// any case of letters. For "-RegServer -UnregServer" the first try is "RegServer -UnregServer",
// which fails, and the second is "UnregServer", which matches. "--RegServer" works in the same
// way: "-RegServer" fails, then "RegServer" matches. A trailing blank is part of the text and
// spoils the match.
INSTANTIATE_TEST_SUITE_P(
    Switches, CommandLineTest,
    ::testing::Values(
        Case{"vidanes", CommandLineAction::kRunServer},
        Case{"vidanes -RegServer", CommandLineAction::kRegister},
        Case{"vidanes /regserver", CommandLineAction::kRegister},
        Case{"vidanes -UNREGSERVER", CommandLineAction::kUnregister},
        // The token is the whole rest of the line: a second switch spoils the first.
        Case{"vidanes -RegServer -UnregServer", CommandLineAction::kUnregister},
        Case{"vidanes -RegServer -Embedding", CommandLineAction::kRunServer},
        Case{"vidanes -RegServer ", CommandLineAction::kRunServer},
        // Dashes and slashes in the program path are tried first and match nothing.
        Case{"/opt/my-tools/bin/vidanes -RegServer", CommandLineAction::kRegister},
        Case{"/usr/bin/vidanes", CommandLineAction::kRunServer},
        Case{"vidanes -", CommandLineAction::kRunServer},
        Case{"vidanes --RegServer", CommandLineAction::kRegister},
        Case{"vidanes -Reg", CommandLineAction::kRunServer}));

TEST(JoinCommandLine, JoinsWithBlanks) {
  // Arrays and not literals, because argv points to writable characters.
  char a[] = "/usr/bin/vidanes", b[] = "-RegServer";
  char* argv[] = {a, b};
  EXPECT_EQ(JoinCommandLine(2, argv), "/usr/bin/vidanes -RegServer");
}

// --log is taken out wherever it stands, so the registration switches keep matching the rest.
TEST(ReadServerArguments, TakesTheLogSwitchOutOfTheLine) {
  struct LogCase {
    std::vector<std::string> args;
    std::string line;
    std::optional<std::string> levels;
    CommandLineAction action;
  };
  // Both spellings, "--log value" and "--log=value", are taken out. When the switch is repeated,
  // each one goes and the last value counts, as with "a" and then "b".
  const LogCase cases[] = {
      {{"vidanes"}, "vidanes", std::nullopt, CommandLineAction::kRunServer},
      {{"vidanes", "--log", "device:debug"},
       "vidanes",
       "device:debug",
       CommandLineAction::kRunServer},
      {{"vidanes", "-RegServer", "--log", "info"},
       "vidanes -RegServer",
       "info",
       CommandLineAction::kRegister},
      {{"vidanes", "--log=ipc:debug,warning", "-UnregServer"},
       "vidanes -UnregServer",
       "ipc:debug,warning",
       CommandLineAction::kUnregister},
      {{"vidanes", "--log", "a", "--log", "b"}, "vidanes", "b", CommandLineAction::kRunServer},
      // Without a value the switch is no switch; it stays and spoils a registration after it.
      {{"vidanes", "-RegServer", "--log"},
       "vidanes -RegServer --log",
       std::nullopt,
       CommandLineAction::kRunServer},
  };
  for (const LogCase& c : cases) {
    // A copy, because the cases are const and argv needs writable characters. It must outlive the
    // call, since argv only points into it.
    std::vector<std::string> storage = c.args;
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    const ServerArguments got = ReadServerArguments(static_cast<int>(argv.size()), argv.data());
    SCOPED_TRACE(c.line);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.log_levels, c.levels);
    // Parses what is left, which shows that a registration switch next to --log is still found.
    EXPECT_EQ(ParseCommandLine(got.line), c.action);
  }
}

TEST(ReadServerArguments, TakesTheDriversSwitchOutBesideTheLogSwitch) {
  std::vector<std::string> storage = {"vidanes", "--drivers", "v4l2", "--log=info", "-RegServer"};
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  ServerArguments got = ReadServerArguments(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(got.line, "vidanes -RegServer");
  EXPECT_EQ(got.drivers, "v4l2");
  EXPECT_EQ(got.log_levels, "info");
  storage = {"vidanes", "--drivers=both"};
  // The old pointers refer to the strings that were just replaced, so argv is emptied and built
  // again.
  argv.clear();
  for (std::string& a : storage) argv.push_back(a.data());
  got = ReadServerArguments(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(got.line, "vidanes");
  EXPECT_EQ(got.drivers, "both");
}

}  // namespace
}  // namespace vidane::server
