// The server's end and its cameras' retirement through the real server and the real vidanectl:
// the server is started directly (as a user would from a shell) so that the test can signal it
// and see how it ends.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vidanectl/server_fixture.h"

namespace {

using namespace vidane::e2e;  // NOLINT: the fixture is this file's vocabulary

constexpr std::size_t kDeviceRecordSize = 544;
constexpr std::uint32_t kButtonPressed = 1561;

// The StillBlock of commands 12 sub 0 and sub 2: the text at offset 4, 776 bytes in all.
std::string StillBlockHex(const std::string& text) {
  std::vector<std::uint8_t> block(776, 0);
  std::memcpy(block.data() + 4, text.data(), text.size());
  return Hex(block);
}

// Command 26 sub 1: a 64-byte video format record; only width (20) and height (24) are read.
std::string VideoSizeHex(std::int32_t width, std::int32_t height) {
  std::vector<std::uint8_t> block(64, 0);
  block[0] = 64;
  block[16] = 40;
  std::memcpy(block.data() + 20, &width, 4);
  std::memcpy(block.data() + 24, &height, 4);
  return Hex(block);
}

bool Ok(const std::string& answer) { return answer.rfind("S_OK", 0) == 0; }

class ShutdownEndToEndTest : public EndToEndTest {
 protected:
  // Starts the server by hand and waits until it serves.
  std::unique_ptr<Child> StartServer() {
    auto server = std::make_unique<Child>(std::vector<std::string>{server_});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(SocketPath()) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(SocketPath()));
    return server;
  }

  std::unique_ptr<Child> Client() {
    return std::make_unique<Child>(std::vector<std::string>{ctl_, "session", "--no-spawn"});
  }

  // Whether `process` ends within `limit`; its exit status in `status`. One that does not is
  // killed.
  static bool EndsWithin(Child& process, std::chrono::seconds limit, int* status) {
    std::future<int> ended = std::async(std::launch::async, [&process] { return process.Wait(); });
    if (ended.wait_for(limit) == std::future_status::ready) {
      *status = ended.get();
      return true;
    }
    process.Kill();
    *status = ended.get();
    return false;
  }

  static void ExpectCleanExit(Child& server, std::chrono::seconds limit) {
    int status = 0;
    ASSERT_TRUE(EndsWithin(server, limit, &status)) << "the server did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
};

// More clients hold the camera than shut-down closes one by one; one more keeps opening while the
// server ends. Each client's camera use ends once, with nothing freed twice.
TEST_F(ShutdownEndToEndTest, ATerminationSignalWithManyClientsHoldingTheCameraEndsCleanly) {
  std::unique_ptr<Child> server = StartServer();
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < 103; ++i) {
    clients.push_back(Client());
    ASSERT_EQ(clients.back()->Ask("send 3 0 in=null"), "S_OK out2=") << "client " << i;
  }
  std::unique_ptr<Child> latecomer = Client();
  ASSERT_EQ(latecomer->Ask("send 25 0"), "S_OK out2=");

  server->Signal(SIGTERM);
  // Opens and closes while the server ends: refused or granted, never a crash.
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  for (int i = 0; Clock::now() < give_up; ++i) {
    const std::string answer = latecomer->Ask(i % 2 ? "send 4 0" : "send 3 0 in=null");
    if (answer.rfind("S_", 0) != 0) break;
  }
  ExpectCleanExit(*server, std::chrono::seconds(30));
}

// Client A's still waits for a frame of a new size on a camera of one frame a second (the first
// frame after the switch is dropped, the next is a second away); meanwhile client B opens another
// camera, which retires A's. A's still fails at once instead of waiting for frames that no longer
// come, no button press is made up, and the server still ends when asked.
TEST_F(ShutdownEndToEndTest, AStillOnACameraThatAnotherOpenRetiresFailsAtOnce) {
  // Without a server, the stored set of simulated cameras changes; the server reads it at start.
  ASSERT_EQ(RunToEnd({ctl_, "sim", "add", "Slow Cam", "formats=320x240:RGB24@1,640x480:RGB24@1"}),
            0);
  std::unique_ptr<Child> server = StartServer();
  std::unique_ptr<Child> a = Client();
  std::unique_ptr<Child> b = Client();
  const std::uint32_t wb = HandleOf(b->Ask("window"));
  ASSERT_EQ(b->Ask("send 11 0 in=" + LittleEndianHex(wb)), "S_OK out2=");

  // The slow camera comes second in the list.
  const std::vector<std::uint8_t> fast = Out2Bytes(b->Ask("query 14 0 size2=544"));
  const std::vector<std::uint8_t> slow = Out2Bytes(a->Ask("query 14 1 size2=544"));
  ASSERT_EQ(fast.size(), kDeviceRecordSize);
  ASSERT_EQ(slow.size(), kDeviceRecordSize);

  int failed_stills = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(Ok(a->Ask("send 3 0 in=" + Hex(slow))));
    ASSERT_TRUE(Ok(a->Ask("send 26 1 in=" + VideoSizeHex(640, 480))));
    const std::string path = home_ + "/still-" + std::to_string(round) + ".bmp";
    std::future<std::string> still = std::async(std::launch::async, [&] {
      return a->Ask("send 12 0 in=" + StillBlockHex(path));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point opening = Clock::now();
    ASSERT_TRUE(Ok(b->Ask("send 3 0 in=" + Hex(fast))));
    ASSERT_EQ(still.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const std::string answer = still.get();
    EXPECT_LT(Clock::now() - opening, std::chrono::seconds(5)) << answer;
    // A frame may beat B's open on a slow machine; then the still is whole.
    if (answer.rfind("S_FALSE", 0) == 0) {
      ++failed_stills;
      EXPECT_FALSE(fs::exists(path));
    } else {
      EXPECT_TRUE(Ok(answer)) << answer;
    }
    // Both now use B's camera; both let go of it, A with its first size again (the next round's
    // camera opens at it).
    EXPECT_TRUE(Ok(a->Ask("send 26 1 in=" + VideoSizeHex(320, 240))));
    EXPECT_TRUE(Ok(a->Ask("send 4 0")));
    EXPECT_TRUE(Ok(b->Ask("send 4 0")));
  }
  EXPECT_GT(failed_stills, 0);
  EXPECT_EQ(b->Ask("wait " + std::to_string(kButtonPressed) + " timeout=500"), "timeout");

  server->Signal(SIGTERM);
  ExpectCleanExit(*server, std::chrono::seconds(30));
}

// A shutter sound that names a FIFO: nothing ever writes to it, so opening it to read would wait
// forever. The still is taken, the sound is refused, and the server ends when asked.
TEST_F(ShutdownEndToEndTest, AShutterSoundThatIsAFifoHoldsUpNeitherTheStillNorTheEnd) {
  const std::string fifo = home_ + "/click.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::unique_ptr<Child> server = StartServer();
  std::unique_ptr<Child> c = Client();
  ASSERT_TRUE(Ok(c->Ask("send 3 0 in=null")));
  ASSERT_TRUE(Ok(c->Ask("send 12 2 in=" + StillBlockHex(fifo))));
  const std::string path = home_ + "/still.bmp";
  ASSERT_TRUE(Ok(c->Ask("send 12 0 in=" + StillBlockHex(path))));
  EXPECT_TRUE(fs::exists(path));

  server->Signal(SIGTERM);
  ExpectCleanExit(*server, std::chrono::seconds(30));
}

}  // namespace
