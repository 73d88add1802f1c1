// The client library against the real server, in a private VIDANE_HOME.
#include "vidane/client.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/descriptor_limit.h"
#include "platform/unique_fd.h"

namespace vidane::libvidane {
namespace {

namespace fs = std::filesystem;

// Runs the client library against a real server process, each test in a fresh home directory under
// /tmp. The fixture points VIDANE_HOME at that home and registers the server there, but leaves it
// stopped; a Connect with default options starts it. From there the tests work at two levels,
// through Client and ClientWindow and through raw IVidaneCtrl calls whose blocks they lay out
// themselves. Clients are locals of the test bodies, so their connections end before TearDown
// waits for the server's socket to vanish and deletes the home.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/vidane-lib-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    home_ = pattern;
    ::setenv("VIDANE_HOME", home_.c_str(), 1);
    // Without VIDANE_BUILD_DIR the path is relative to the working directory:
    // ./src/server/vidanes.
    const char* build = std::getenv("VIDANE_BUILD_DIR");
    const std::string server = std::string(build ? build : ".") + "/src/server/vidanes";
    ASSERT_TRUE(fs::exists(server)) << server;
    // The child inherits VIDANE_HOME, so the variable must be set before the fork or the
    // registration would go to another home.
    pid_t pid = ::fork();
    // If execl fails, _exit ends the child at once, without running the exit handlers it copied
    // from the test program; the 127 then fails the status check in the parent.
    if (pid == 0) {
      ::execl(server.c_str(), server.c_str(), "-RegServer", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Polls for at most 1000 x 10 ms, ten seconds, and then removes the home even if the socket is
  // still there. A socket file left by a killed server would use up the whole wait.
  void TearDown() override {
    // Let the server go idle and end before its home goes.
    for (int i = 0; i < 1000 && fs::exists(home_ + "/run/vidanes.sock"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::unsetenv("VIDANE_HOME");
    // With an error_code, remove_all reports trouble here instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  std::string home_;
};

// The registration in SetUp runs to its end and leaves no server listening, so with spawning off
// Connect has nothing to reach.
TEST_F(ClientTest, WithoutSpawningThereIsNoServerToUse) {
  ConnectOptions options;
  options.spawn = false;
  auto client = Client::Connect(options);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message.find("no server is running"), std::string::npos)
      << client.error().message;
}

TEST_F(ClientTest, WindowsReceiveTheServersNotifications) {
  auto client = Client::Connect();
  ASSERT_TRUE(client) << client.error().message;
  Client& c = *client.value();
  auto window = c.CreateWindow();
  ASSERT_TRUE(window) << window.error().message;
  // This window is never registered, which makes it the counterpart for the check that others hear
  // nothing.
  auto quiet = c.CreateWindow(kLiveWindowMarker, false);
  ASSERT_TRUE(quiet);
  const std::uint32_t handle = window.value()->handle();
  ASSERT_NE(handle, 0u);
  EXPECT_NE(quiet.value()->handle(), handle);

  // The register command takes the bare window handle as a four-byte block.
  std::int32_t in = static_cast<std::int32_t>(handle);
  IVidaneCtrl* ctrl = c.ctrl();
  ASSERT_TRUE(ctrl);
  EXPECT_EQ(ctrl->SendCommand(protocol::command::kNotifyWindow, protocol::notify_window::kRegister,
                              0, reinterpret_cast<const std::uint8_t*>(&in), 4, nullptr, 0),
            S_OK);
  // This command sets off the kCamerasChanged message awaited below, so the window has to be
  // registered before it is sent.
  EXPECT_EQ(ctrl->SendCommand(protocol::command::kRestoreCameras, 0, 0, nullptr, 0, nullptr, 0),
            S_OK);
  auto message =
      window.value()->WaitMessage(protocol::notify::kCamerasChanged, std::chrono::seconds(10));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->window, handle);
  // Only the registered window was notified.
  EXPECT_FALSE(quiet.value()->WaitMessage(std::nullopt, std::chrono::milliseconds(50)));

  EXPECT_TRUE(window.value()->SetVisible(false).ok());
  EXPECT_TRUE(window.value()->SetUserData(1).ok());
  EXPECT_TRUE(c.PostPlugMessage(1, 3).ok());
  EXPECT_TRUE(window.value()->Close().ok());
  EXPECT_FALSE(window.value()->SetVisible(true).ok());  // closed

  // Release ends the connection while the Client object lives on: ctrl() turns null and further
  // calls report failure.
  c.Release();
  EXPECT_EQ(c.ctrl(), nullptr);
  EXPECT_FALSE(c.CreateWindow());
  EXPECT_FALSE(c.PostPlugMessage(1, 1).ok());
}

// The file behind this process's mapping at `p` ("" when none is named).
std::string BackingOf(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // Each line of maps starts with a hexadecimal range whose end is exclusive, so an address equal
  // to `end` belongs to a later mapping. The path is taken from the first slash to the end of the
  // line; an anonymous mapping has none and yields "".
  while (std::getline(maps, line)) {
    unsigned long long begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &begin, &end) != 2 || at < begin || at >= end) {
      continue;
    }
    const auto slash = line.find('/');
    return slash == std::string::npos ? "" : line.substr(slash);
  }
  return "";
}

// The process at the other end of the server's socket.
pid_t ServerPid(const std::string& home) {
  const std::string path = home + "/run/vidanes.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most size - 1 bytes are copied, so the path stays
  // null-terminated even when it is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ucred cred{};
  socklen_t len = sizeof cred;
  // The peer's credentials exist only once the connection stands, hence the order. For a listening
  // socket they name the process that called listen. Any failure gives -1.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  ::close(fd);
  return ok ? cred.pid : -1;
}

TEST_F(ClientTest, AWindowsSurfaceIsMappedFromTheServer) {
  auto client = Client::Connect();
  ASSERT_TRUE(client) << client.error().message;
  auto window = client.value()->CreateWindow();
  ASSERT_TRUE(window) << window.error().message;
  ClientWindow& w = *window.value();
  EXPECT_FALSE(w.Surface());
  EXPECT_FALSE(w.WaitPicture(std::chrono::milliseconds(0)));  // no surface, no picture

  // One zero side, a side of 4097 and a negative side are each refused with E_INVALIDARG. Zero for
  // both sides is a different request, which is accepted further down.
  for (auto [width, height] : {std::pair{0, 5}, std::pair{4097, 1}, std::pair{-1, 1}}) {
    Status s = w.SetSurface(width, height);
    ASSERT_FALSE(s.ok()) << width << "x" << height;
    EXPECT_EQ(s.error().code, static_cast<int>(E_INVALIDARG)) << s.error().message;
  }
  EXPECT_FALSE(w.Surface());

  ASSERT_TRUE(w.SetSurface(32, 24).ok());
  std::optional<SurfaceView> view = w.Surface();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->width(), 32);
  EXPECT_EQ(view->height(), 24);
  // Four bytes per pixel: 32 x 4 = 128 bytes in a row.
  EXPECT_EQ(view->stride(), 128);
  // A new surface reads as zero; the first pixel and the last, (31, 23), stand for the whole
  // block.
  EXPECT_EQ(view->Pixel(0, 0), 0u);
  EXPECT_EQ(view->Pixel(31, 23), 0u);
  EXPECT_FALSE(w.WaitPicture(std::chrono::milliseconds(20)));  // nobody draws it
  EXPECT_FALSE(w.LastErased());

  // Closing the window drops the server's block; a view already taken stays readable.
  ASSERT_TRUE(w.Close().ok());
  EXPECT_EQ(view->Pixel(5, 5), 0u);
  EXPECT_FALSE(w.Surface());
  EXPECT_FALSE(w.SetSurface(8, 8).ok());
  view.reset();

  // So does the end of the connection.
  auto other = client.value()->CreateWindow();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other.value()->SetSurface(8, 8).ok());
  // 0 x 0 succeeds and takes the surface away, while the window stays usable and can be given a
  // new one.
  ASSERT_TRUE(other.value()->SetSurface(0, 0).ok());
  EXPECT_FALSE(other.value()->Surface());
  ASSERT_TRUE(other.value()->SetSurface(16, 16).ok());
  ASSERT_TRUE(other.value()->Surface());
  // The window object outlives the connection here, so it must notice by itself that its surface
  // is gone.
  client.value()->Release();
  EXPECT_FALSE(other.value()->Surface());
}

TEST_F(ClientTest, ASurfaceLeavesNothingBehindWhenTheServerIsKilled) {
  auto client = Client::Connect();
  ASSERT_TRUE(client) << client.error().message;
  auto window = client.value()->CreateWindow();
  ASSERT_TRUE(window) << window.error().message;
  ASSERT_TRUE(window.value()->SetSurface(16, 16).ok());
  std::optional<SurfaceView> view = window.value()->Surface();
  ASSERT_TRUE(view);
  // The name has to be looked up while the view still maps the block; after the reset below no
  // mapping would lead to it.
  const std::string backing = BackingOf(view->data());
  ASSERT_FALSE(backing.empty());

  const pid_t server = ServerPid(home_);
  // kill with a pid of -1 signals every process the user may signal, so a failed lookup must stop
  // the test here.
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  // Signal 0 delivers nothing and only asks whether the process exists. An ended process still
  // counts until it has been reaped, so this also waits for that, for up to five seconds.
  for (int i = 0; i < 500 && ::kill(server, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(::kill(server, 0), 0);
  // What the client maps stays readable while it does.
  EXPECT_EQ(view->Pixel(15, 15), 0u);
  // View, window and connection all go before the check, so that a file still present would have
  // no user left in either process.
  view.reset();
  window.value().reset();
  client.value()->Release();
  EXPECT_FALSE(fs::exists(backing)) << backing << " outlived both processes";
  ::unlink((home_ + "/run/vidanes.sock").c_str());  // the killed server's
}

TEST_F(ClientTest, AThousandIdleConnectionsLockNobodyOut) {
  // A thousand sockets, on top of what the test program has open, come close to the common soft
  // limit of 1024 descriptors.
  ASSERT_TRUE(platform::RaiseDescriptorLimit().ok());
  // The first client also starts the server, without which the plain sockets below would find
  // nothing to connect to.
  auto first = Client::Connect();
  ASSERT_TRUE(first) << first.error().message;
  const std::string path = home_ + "/run/vidanes.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Keeps the descriptors, and with them the connections, open until the test ends.
  std::vector<platform::UniqueFd> idle;
  for (int i = 0; i < 1000; ++i) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid()) << i << ": " << std::strerror(errno);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << i << ": " << std::strerror(errno);
    idle.push_back(std::move(fd));
  }
  // None of them sends a frame; a new client is served all the same, and so is the first.
  auto second = Client::Connect();
  ASSERT_TRUE(second) << second.error().message;
  std::uint8_t answer[4] = {};
  EXPECT_EQ(second.value()->ctrl()->Query(protocol::query::kLastError, 0, 0, nullptr, 0, answer,
                                          sizeof answer),
            S_OK);
  EXPECT_EQ(first.value()->ctrl()->Query(protocol::query::kLastError, 0, 0, nullptr, 0, answer,
                                         sizeof answer),
            S_OK);
}

// The preview's WindowBlock: size, kind, window, rectangle, visible flag.
std::vector<std::int32_t> PreviewBlock(std::uint32_t window, std::int32_t right,
                                       std::int32_t bottom) {
  // The words must follow WindowBlock's field order exactly, since they are sent as raw bytes. The
  // rectangle starts at 0, 0, so right and bottom equal its width and height.
  return {sizeof(protocol::WindowBlock),
          protocol::WindowBlock::kKind,
          static_cast<std::int32_t>(window),
          0,
          0,
          right,
          bottom,
          1};
}

// A VideoFormatRecord as 32-bit words: width at 20, height at 24.
std::vector<std::int32_t> VideoFormat(std::int32_t width, std::int32_t height) {
  // Sixteen words make the 64 bytes announced in the first one. Word 5 lies at byte 20 and word 6
  // at byte 24.
  std::vector<std::int32_t> f(16, 0);
  f[0] = 64;
  f[4] = 40;
  f[5] = width;
  f[6] = height;
  return f;
}

HRESULT Send(IVidaneCtrl* ctrl, std::int32_t command, std::int32_t sub,
             const std::vector<std::int32_t>& block) {
  // The size goes out in bytes, four per word: the 16-word video format is sent as 64. No reply
  // block is offered.
  return ctrl->SendCommand(command, sub, 0, reinterpret_cast<const std::uint8_t*>(block.data()),
                           static_cast<std::int32_t>(block.size() * 4), nullptr, 0);
}

TEST_F(ClientTest, TheServerDrawsThePreviewIntoTheSurfaceAndErasesWhatShrank) {
  auto client = Client::Connect();
  ASSERT_TRUE(client) << client.error().message;
  IVidaneCtrl* ctrl = client.value()->ctrl();
  ASSERT_EQ(ctrl->SendCommand(protocol::command::kOpenCamera, 0, 0, nullptr, 0, nullptr, 0),
            S_OK);  // the first camera
  ASSERT_EQ(Send(ctrl, protocol::command::kVideoFormat, protocol::video_format::kSet,
                 VideoFormat(320, 240)),
            S_OK);
  auto window = client.value()->CreateWindow();
  ASSERT_TRUE(window);
  ClientWindow& w = *window.value();
  ASSERT_TRUE(w.SetSurface(320, 240).ok());
  // S_FALSE is the expected answer even for an attach that works; the picture awaited next is the
  // real proof.
  EXPECT_EQ(Send(ctrl, protocol::command::kPreview, protocol::preview::kAttach,
                 PreviewBlock(w.handle(), 320, 240)),
            S_FALSE);

  ASSERT_TRUE(w.WaitPicture(std::chrono::seconds(10)));
  std::optional<SurfaceView> view = w.Surface();
  ASSERT_TRUE(view);
  // Every fourth pixel in both directions gives 80 x 60 = 4800 samples, and one that is not zero
  // is enough to show that something was drawn.
  int lit = 0;
  for (int y = 0; y < 240; y += 4) {
    for (int x = 0; x < 320; x += 4) lit += view->Pixel(x, y) != 0;
  }
  EXPECT_GT(lit, 0);
  ASSERT_TRUE(w.WaitPicture(std::chrono::seconds(10)));  // and it goes on

  // A smaller picture than the window's rectangle: the rectangle is erased.
  ASSERT_EQ(Send(ctrl, protocol::command::kVideoFormat, protocol::video_format::kSet,
                 VideoFormat(160, 120)),
            S_OK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The erase comes from the server some time after the format command has returned, so it is
  // polled for up to five seconds.
  while (!w.LastErased() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The whole old rectangle is reported, not only the part that 160 x 120 leaves uncovered. If
  // nothing was erased the optional is empty and the comparison fails.
  EXPECT_EQ(w.LastErased(), (SurfaceRect{0, 0, 320, 240}));
  EXPECT_EQ(ctrl->SendCommand(protocol::command::kCloseCamera, 0, 0, nullptr, 0, nullptr, 0), S_OK);
}

// Many clients at once: every call answers, with the right data, while the others run.
TEST_F(ClientTest, SixtyFourClientsCallingAtOnceLoseNoReply) {
  constexpr int kClients = 64;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::atomic<int> failures{0};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The index is copied because the loop goes on changing it; everything else is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto client = Client::Connect();
      if (!client) {
        ++failures;
        return;
      }
      IVidaneCtrl* ctrl = client.value()->ctrl();
      // Each client identifies itself and reads its own identity back through the last-error and
      // camera-count queries.
      std::uint8_t out[4];
      while (std::chrono::steady_clock::now() < until) {
        // Starts at -1 so that an S_OK that brought no data counts as a failure too.
        std::int32_t last_error = -1;
        // Each pass ends with a refused command, so this also checks that the refusal leaves the
        // last error at 0 for the next pass.
        if (ctrl->Query(protocol::query::kLastError, 0, 0, nullptr, 0,
                        reinterpret_cast<std::uint8_t*>(&last_error), 4) != S_OK ||
            last_error != 0) {
          ++failures;
        }
        // With 0xEE in place, the top byte of the little-endian count is zero only if the reply
        // was really written.
        std::memset(out, 0xEE, sizeof out);
        if (ctrl->Query(protocol::query::kCameraCount, 0, 0, nullptr, 0, out, sizeof out) != S_OK ||
            out[3] != 0) {
          ++failures;
        }
        // An unknown command fails the same way for everyone.
        if (ctrl->SendCommand(1000 + i, 0, 0, nullptr, 0, nullptr, 0) != S_FALSE) ++failures;
        calls += 3;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // More than 192 calls means that the clients made more than one pass each on average.
  EXPECT_GT(calls.load(), kClients * 3);
}

}  // namespace
}  // namespace vidane::libvidane
