// The real server and the real vidanectl, in a private VIDANE_HOME.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "vidanectl/server_fixture.h"

namespace {

using namespace vidane::e2e;  // NOLINT: the fixture is this file's vocabulary

TEST_F(EndToEndTest, ANotificationReachesARegisteredClientWindow) {
  Child s = Session();
  const std::uint32_t w = HandleOf(s.Ask("window marker=667 visible=1"));
  ASSERT_NE(w, 0u);
  EXPECT_EQ(s.Ask("send 11 0 in=" + LittleEndianHex(w)), "S_OK out2=");
  EXPECT_EQ(s.Ask("send 25 0"), "S_OK out2=");
  char expected[64];
  std::snprintf(expected, sizeof expected, "message 0x%08X 1555", w);
  EXPECT_EQ(s.Ask("wait 1555 timeout=10000").rfind(expected, 0), 0u);
  // The last error is taken by the first query; the second finds it cleared.
  const std::string first = s.Ask("query 99 0 size2=4");
  EXPECT_EQ(first.rfind("S_OK out2=", 0), 0u) << first;
  EXPECT_EQ(s.Ask("query 99 0 size2=4"), "S_OK out2=00000000");
  EXPECT_EQ(s.Ask("plug-post 1 5"), "ok");
  EXPECT_EQ(s.Ask("window-set 0x" + std::to_string(0) + " marker=1").rfind("error: line 8", 0), 0u);
  EXPECT_EQ(s.Ask("window-close " + std::to_string(w)), "ok");
  EXPECT_EQ(s.Ask("release"), "ok");
  s.CloseInput();
  int status = s.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(EndToEndTest, AKilledClientIsSkippedAndTheServerKeepsServing) {
  Child doomed = Session();
  const std::uint32_t w = HandleOf(doomed.Ask("window"));
  EXPECT_EQ(doomed.Ask("send 11 0 in=" + LittleEndianHex(w)), "S_OK out2=");
  Child other = Session(false);
  const std::uint32_t mine = HandleOf(other.Ask("window"));
  EXPECT_EQ(other.Ask("send 11 0 in=" + LittleEndianHex(mine)), "S_OK out2=");
  doomed.Kill();
  doomed.Wait();
  EXPECT_EQ(other.Ask("send 25 0"), "S_OK out2=");
  EXPECT_EQ(other.Ask("wait 1555 timeout=10000").rfind("message", 0), 0u);
  EXPECT_EQ(other.Ask("query 99 0 size2=4").rfind("S_", 0), 0u);
}

TEST_F(EndToEndTest, TheServerEndsSoonAfterTheLastClientLeaves) {
  Clock::time_point leaving;
  {
    Child s = Session();
    EXPECT_EQ(s.Ask("send 25 0"), "S_OK out2=");
    leaving = Clock::now();  // the client releases its object once its input ends
    s.CloseInput();
    s.Wait();
  }
  ASSERT_TRUE(WaitForServerEnd(std::chrono::seconds(10)));
  // Idle for 400 ms after the last client left, not sooner.
  EXPECT_GE(Clock::now() - leaving, std::chrono::milliseconds(390));
  // Nothing runs now: a session that may not start one fails with status 2.
  Child late = Session(false);
  late.CloseInput();
  int status = late.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST_F(EndToEndTest, AMalformedFrameClosesOnlyItsOwnConnection) {
  Child s = Session();
  ASSERT_EQ(s.Ask("send 25 0"), "S_OK out2=");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char garbage[] = "this is not a frame at all";
  ASSERT_GT(::write(fd, garbage, sizeof garbage), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char byte;
  // Closed by the server, unanswered (reset when it left our bytes unread).
  const ssize_t n = ::read(fd, &byte, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
  ::close(fd);
  EXPECT_EQ(s.Ask("send 25 0"), "S_OK out2=");
}

TEST_F(EndToEndTest, UnregistrationRemovesExactlyWhatRegistrationWrote) {
  ASSERT_EQ(RunToEnd({server_, "-UnregServer"}), 0);
  std::vector<std::string> before, after;
  {
    auto store = vidane::platform::RegistryStore::OpenDefault();
    ASSERT_TRUE(store);
    // Someone else's class, beside ours.
    ASSERT_TRUE(store.value()->CreateKey(vidane::platform::RegistryRoot::kClassesRoot,
                                         "CLSID\\{11111111-2222-3333-4444-555555555555}"));
    ListTree(*store.value(), "", &before);
  }
  ASSERT_EQ(RunToEnd({server_, "-RegServer"}), 0);
  ASSERT_EQ(RunToEnd({server_, "-UnregServer"}), 0);
  {
    auto store = vidane::platform::RegistryStore::OpenDefault();
    ASSERT_TRUE(store);
    ListTree(*store.value(), "", &after);
  }
  EXPECT_EQ(before, after);
  EXPECT_NE(std::find(after.begin(), after.end(), "CLSID\\{11111111-2222-3333-4444-555555555555}"),
            after.end());
}

}  // namespace

// Rows of the command and query tables through the real interface, for a client without a
// camera on a server whose only camera is the simulated default one.
TEST_F(EndToEndTest, CommandAndQueryRowsAnswerAsTheTablesSay) {
  Child s = Session();
  struct Row {
    const char* line;
    const char* answer;  // the whole answer line
  } rows[] = {
      {"query 13 0 size2=4", "S_OK out2=01000000"},
      // Index equal to the count: error 5.
      {"query 14 1 size2=4", "S_FALSE out2=04000000"},
      {"query 99 0 size2=4", "S_OK out2=05000000"},
      {"query 99 0 size2=4", "S_OK out2=00000000"},
      // No camera: query 15 fails with error 2.
      {"query 15 0 size2=100", nullptr},
      {"query 99 0 size2=4", "S_OK out2=02000000"},
      // The still size block is exactly 20 bytes both ways.
      {"query 29 0 size2=20", nullptr},
      {"send 29 1 in=00000000000000000000000000000000", "S_FALSE out2="},
      {"send 29 1 in=000000000000000000000000000000000000000000000000", "S_FALSE out2="},
      {"query 29 0 size2=24", "S_FALSE out2=000000000000000000000000000000000000000000000000"},
      // Cameras released on request: an open is refused without an error code.
      {"send 24 0", "S_OK out2="},
      {"send 3 0", "S_FALSE out2="},
      {"query 99 0 size2=4", "S_OK out2=00000000"},
      // An unknown command fails and leaves the error code alone.
      {"query 15 0 size2=100", nullptr},
      {"send 12345 0", "S_FALSE out2="},
      {"query 99 0 size2=4", "S_OK out2=02000000"},
  };
  std::string still_before;
  for (const Row& row : rows) {
    const std::string answer = s.Ask(row.line);
    if (row.answer) {
      EXPECT_EQ(answer, row.answer) << row.line;
    } else if (std::string(row.line).rfind("query 29", 0) == 0) {
      EXPECT_EQ(answer.rfind("S_OK out2=14000000", 0), 0u) << answer;
      still_before = answer;
    } else {
      EXPECT_EQ(answer.rfind("S_FALSE", 0), 0u) << row.line << ": " << answer;
    }
  }
  // The refused command 29 blocks left the still size as it was.
  EXPECT_EQ(s.Ask("query 29 0 size2=20"), still_before);
  s.CloseInput();
  EXPECT_EQ(WEXITSTATUS(s.Wait()), 0);
}
