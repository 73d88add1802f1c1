// The real server's memory after many clients came and went: back to where it was before them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vidane/client.h"
#include "vidanectl/server_fixture.h"

namespace vidane::libvidane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;

// How far the resident size may wander without a leak: the allocator's free lists and thread
// caches. Under AddressSanitizer its allocator keeps more, and gives back less, to the system.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSlackKib = 8192;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kSlackKib = 8192;
#else
constexpr long kSlackKib = 2048;
#endif
#else
constexpr long kSlackKib = 2048;
#endif

// Resident memory of a process, in KiB (nothing once it is gone).
std::optional<long> ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// The process that listens on a socket: the peer of a connection to it.
std::optional<pid_t> ListenerOf(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  std::optional<pid_t> pid;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
    pid = peer.pid;
  }
  ::close(fd);
  return pid;
}

// A fresh home with the server registered (EndToEndTest); the server starts with the first
// client.
class ServerMemoryTest : public e2e::EndToEndTest {
 protected:
  void SetUp() override {
    // The server inherits this environment when activation starts it. Under AddressSanitizer
    // freed blocks would wait in quarantine and look like a leak.
    const char* asan = std::getenv("ASAN_OPTIONS");
    saved_asan_ = asan ? std::optional<std::string>(asan) : std::nullopt;
    const std::string merged = (asan && *asan ? std::string(asan) + ":" : std::string()) +
                               "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_"
                               "release_to_os_interval_ms=0";
    ::setenv("ASAN_OPTIONS", merged.c_str(), 1);
    EndToEndTest::SetUp();
  }
  void TearDown() override {
    EndToEndTest::TearDown();
    if (saved_asan_) {
      ::setenv("ASAN_OPTIONS", saved_asan_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }

  // kClients clients at once for `length`, each coming and going every `stay` (a fresh object
  // and notification window each time) and calling the server meanwhile. Returns the number of
  // failed calls.
  int Round(std::chrono::milliseconds length, std::chrono::milliseconds stay) {
    const auto until = Clock::now() + length;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&] {
        while (Clock::now() < until) {
          if (!Visit(std::min(until, Clock::now() + stay))) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    return failures.load();
  }

  // One client's visit; false when a call failed.
  static bool Visit(Clock::time_point until) {
    auto client = Client::Connect();
    if (!client) return false;
    IVidaneCtrl* ctrl = client.value()->ctrl();
    auto window = client.value()->CreateWindow();
    if (!window) return false;
    bool ok = true;
    std::int32_t handle = static_cast<std::int32_t>(window.value()->handle());
    const auto* in = reinterpret_cast<const std::uint8_t*>(&handle);
    ok &= ctrl->SendCommand(protocol::command::kNotifyWindow, protocol::notify_window::kRegister, 0,
                            in, 4, nullptr, 0) == S_OK;
    std::uint8_t record[sizeof(protocol::DeviceRecord)];
    while (Clock::now() < until) {
      std::int32_t count = -1;
      ok &= ctrl->Query(protocol::query::kCameraCount, 0, 0, nullptr, 0,
                        reinterpret_cast<std::uint8_t*>(&count), 4) == S_OK &&
            count >= 0;
      if (count > 0)
        ok &=
            ctrl->Query(protocol::query::kCamera, 0, 0, nullptr, 0, record, sizeof record) == S_OK;
      std::int32_t last_error = -1;
      ok &= ctrl->Query(protocol::query::kLastError, 0, 0, nullptr, 0,
                        reinterpret_cast<std::uint8_t*>(&last_error), 4) == S_OK;
    }
    // Unregistered, so that the server's window list ends as it began.
    ok &= ctrl->SendCommand(protocol::command::kNotifyWindow, protocol::notify_window::kUnregister,
                            0, in, 4, nullptr, 0) == S_OK;
    return ok;
  }

  // Waits until the server's resident size stays put for a moment; its last reading.
  long SettledResidentKib(pid_t server) {
    long last = ResidentKib(server).value_or(-1);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const long now = ResidentKib(server).value_or(-1);
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  std::optional<std::string> saved_asan_;
};

TEST_F(ServerMemoryTest, MemoryIsBackToItsLevelAfterManyClientsLeave) {
  // One client stays throughout, so that the server does not end between the rounds.
  auto keeper = Client::Connect();
  ASSERT_TRUE(keeper) << keeper.error().message;
  const std::optional<pid_t> server = ListenerOf(SocketPath());
  ASSERT_TRUE(server);
  ASSERT_TRUE(ResidentKib(*server));

  // The first rounds bring the server to its working size (threads, caches, pools, and the
  // allocator's per-thread arenas: a busy machine makes more workers run at once in a later round
  // than in the first).
  for (int warm_up = 0; warm_up < 2; ++warm_up) {
    ASSERT_EQ(Round(std::chrono::seconds(5), std::chrono::milliseconds(50)), 0);
  }
  const long start = SettledResidentKib(*server);
  ASSERT_GT(start, 0);

  ASSERT_EQ(Round(std::chrono::seconds(5), std::chrono::milliseconds(50)), 0);
  // The clients' objects and windows go once their connections end; allow the server a moment.
  const long margin = std::max(kSlackKib, start / 10);
  long after = ResidentKib(*server).value_or(-1);
  for (int i = 0; i < 100 && after > start + margin; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = ResidentKib(*server).value_or(-1);
  }
  RecordProperty("resident_kib_after_warm_up", std::to_string(start));
  RecordProperty("resident_kib_after_second_round", std::to_string(after));
  EXPECT_LE(after, start + margin) << "server resident KiB after warm-up " << start
                                   << ", after another " << kClients << " clients " << after;
  // The server is still there for the client that stayed.
  std::int32_t count = -1;
  EXPECT_EQ(keeper.value()->ctrl()->Query(protocol::query::kCameraCount, 0, 0, nullptr, 0,
                                          reinterpret_cast<std::uint8_t*>(&count), 4),
            S_OK);
}

}  // namespace
}  // namespace vidane::libvidane
