#include "server/command_line.h"

#include <gtest/gtest.h>

namespace vidane::server {
namespace {

struct Case {
  const char* line;
  CommandLineAction expected;
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, Scans) { EXPECT_EQ(ParseCommandLine(GetParam().line), GetParam().expected); }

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
  char a[] = "/usr/bin/vidanes", b[] = "-RegServer";
  char* argv[] = {a, b};
  EXPECT_EQ(JoinCommandLine(2, argv), "/usr/bin/vidanes -RegServer");
}

}  // namespace
}  // namespace vidane::server
