// Clients of the real server for end-to-end tests of the camera: a vidanectl session with typed
// calls (Client), the parameter blocks they send, and a fixture that prepares the simulated
// cameras and reads the notifications a client's windows received (CameraEndToEndTest).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/sim_control.h"
#include "platform/registry_store.h"
#include "vidane/protocol.h"
#include "vidanectl/server_fixture.h"

namespace vidane::e2e {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kCamerasChanged = vidane::protocol::notify::kCamerasChanged;
constexpr std::uint32_t kCameraOpened = vidane::protocol::notify::kCameraOpened;
constexpr std::uint32_t kSharedSizeChanged = vidane::protocol::targeted::kSharedSizeChanged;
constexpr std::uint32_t kCameraOpenFailed = vidane::protocol::notify::kCameraOpenFailed;

constexpr std::size_t kDeviceRecordSize = 544;
constexpr const char* kDefaultCamera = "Vidane Simulated Camera";

// An answer line of `send` or `query`: its status and the second block as it came back.
struct Answer {
  std::string status;
  Bytes out;
  std::string line;

  bool ok() const { return status == "S_OK"; }
  std::int32_t I32(std::size_t offset) const {
    std::int32_t v = 0;
    if (offset + 4 <= out.size()) std::memcpy(&v, out.data() + offset, 4);
    return v;
  }
};

inline Answer Parse(const std::string& line) {
  Answer a;
  a.line = line;
  const auto space = line.find(' ');
  a.status = line.substr(0, space);
  a.out = Out2Bytes(line);
  return a;
}

inline void Put32(Bytes* b, std::size_t offset, std::int32_t v) {
  if (b->size() < offset + 4) b->resize(offset + 4);
  std::memcpy(b->data() + offset, &v, 4);
}

inline void PutString(Bytes* b, std::size_t offset, const std::string& s) {
  if (b->size() < offset + s.size() + 1) b->resize(offset + s.size() + 1);
  std::memcpy(b->data() + offset, s.data(), s.size());
}

// Command 1: application name at 4, settings key at 260 (fields of 256 bytes).
inline Bytes IdentifyBlock(const std::string& name, const std::string& key) {
  Bytes b(516, 0);
  PutString(&b, 4, name);
  PutString(&b, 260, key);
  return b;
}

// Command 10: size 32, the number 7, window, rectangle, visible flag.
inline Bytes WindowBlock(std::uint32_t window, std::int32_t left, std::int32_t top,
                         std::int32_t right, std::int32_t bottom, bool visible = true) {
  Bytes b(32, 0);
  Put32(&b, 0, 32);
  Put32(&b, 4, 7);
  Put32(&b, 8, static_cast<std::int32_t>(window));
  Put32(&b, 12, left);
  Put32(&b, 16, top);
  Put32(&b, 20, right);
  Put32(&b, 24, bottom);
  Put32(&b, 28, visible ? 1 : 0);
  return b;
}

// Command 26 sub 1: a 64-byte video format record; only width (20) and height (24) are read.
inline Bytes FormatRecord(std::int32_t width, std::int32_t height) {
  Bytes b(64, 0);
  Put32(&b, 0, 64);
  Put32(&b, 16, 40);
  Put32(&b, 20, width);
  Put32(&b, 24, height);
  return b;
}

// Commands 9 subs 1 and 2: key path at 4 (512 bytes), flags at 516.
inline Bytes SettingsBlock(const std::string& key, std::int32_t flags) {
  Bytes b(520, 0);
  PutString(&b, 4, key);
  Put32(&b, 516, flags);
  return b;
}

// Raw property request of the camera's own property set, as command and query 31 pass it on.
inline Bytes KsPropertyRequest(std::uint32_t id, bool set) {
  // {E41B7C25-90D3-4F6A-B8E2-53C0A9D61F47} in memory order.
  Bytes b = {0x25, 0x7C, 0x1B, 0xE4, 0xD3, 0x90, 0x6A, 0x4F,
             0xB8, 0xE2, 0x53, 0xC0, 0xA9, 0xD6, 0x1F, 0x47};
  b.resize(32, 0);
  Put32(&b, 16, static_cast<std::int32_t>(id));
  Put32(&b, 20, set ? 2 : 1);
  return b;
}

inline Bytes Value(std::int32_t v) {
  Bytes b;
  Put32(&b, 0, v);
  return b;
}

// One client: a vidanectl session with typed calls.
class Client {
 public:
  // A session of `program` (Child is not movable: it is made in place).
  explicit Client(std::vector<std::string> argv) : child_(std::move(argv)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Answer Send(std::int32_t command, std::int32_t sub, const Bytes* in = nullptr,
              const std::string& extra = "") {
    return Call("send", command, sub, in, extra);
  }
  Answer Query(std::int32_t command, std::int32_t sub, std::size_t size2,
               const Bytes* in = nullptr) {
    return Call("query", command, sub, in, " size2=" + std::to_string(size2));
  }
  std::int32_t LastError() { return Query(99, 0, 4).I32(0); }
  bool HasCamera() { return Query(2, 0, 4).I32(0) == 1; }
  // Whether some client has the camera at this list position open (query 21).
  bool InUse(std::int32_t position) {
    const Bytes in = Value(position);
    return Query(21, 0, 4, &in).I32(0) == 1;
  }

  // A live, visible window registered for notifications.
  std::uint32_t NotifyWindow() {
    const std::uint32_t w = HandleOf(child_.Ask("window"));
    EXPECT_EQ(Send(11, 0, Own(Value(static_cast<std::int32_t>(w)))).status, "S_OK");
    return w;
  }
  std::uint32_t Window() { return HandleOf(child_.Ask("window")); }
  // A window with a drawing surface of width x height pixels.
  std::uint32_t SurfaceWindow(std::int32_t width, std::int32_t height) {
    return HandleOf(
        child_.Ask("window size=" + std::to_string(width) + "x" + std::to_string(height)));
  }
  // Whether the server presented a picture in `window` since the last look, waiting up to
  // `timeout_ms` for one.
  bool Picture(std::uint32_t window, int timeout_ms = 10000) {
    const std::string answer =
        child_.Ask("picture " + std::to_string(window) + " timeout=" + std::to_string(timeout_ms));
    EXPECT_TRUE(answer == "picture" || answer == "timeout") << answer;
    return answer == "picture";
  }
  // Waits until no more pictures come (those on their way when drawing stopped arrive first).
  bool PicturesStop(std::uint32_t window) {
    for (int i = 0; i < 50; ++i) {
      if (!Picture(window, 300)) return true;
    }
    return false;
  }

  Answer OpenFirst() { return Send(3, 0); }
  Answer Open(const Bytes& record) { return Send(3, 0, &record); }
  Answer Close() { return Send(4, 0); }
  Bytes Record(std::int32_t index) { return Query(14, index, kDeviceRecordSize).out; }
  Answer SetVideoSize(std::int32_t width, std::int32_t height) {
    return Send(26, 1, Own(FormatRecord(width, height)));
  }
  // The client's video size (query 26 sub 0).
  std::pair<std::int32_t, std::int32_t> VideoSize() {
    Answer a = Query(26, 0, 64);
    return {a.I32(20), a.I32(24)};
  }
  std::pair<std::int32_t, std::int32_t> StillSize() {
    Answer a = Query(29, 0, 20);
    return {a.I32(4), a.I32(8)};
  }
  Answer SetProperty(std::int32_t type, std::int32_t value) {
    return Send(5, type, Own(Value(value)));
  }
  Answer GetProperty(std::int32_t type) { return Query(5, type, 4); }
  // The driver's own value of a camera property, past the translation.
  std::uint32_t RawProperty(std::uint32_t id) {
    Answer a = Query(31, 0, 4, Own(KsPropertyRequest(id, false)));
    EXPECT_TRUE(a.ok()) << a.line;
    return static_cast<std::uint32_t>(a.I32(0));
  }
  void SetRawProperty(std::uint32_t id, std::uint32_t value) {
    const Bytes request = KsPropertyRequest(id, true);
    EXPECT_TRUE(Send(31, 0, &request, " in2=" + LittleEndianHex(value)).ok());
  }

  // The oldest message for `window` ("timeout" when none came).
  std::string WaitAny(std::uint32_t window, int timeout_ms = 10000) {
    return child_.Ask("wait any window=" + std::to_string(window) +
                      " timeout=" + std::to_string(timeout_ms));
  }
  std::string Wait(std::uint32_t code, std::uint32_t window, int timeout_ms = 10000) {
    return child_.Ask("wait " + std::to_string(code) + " window=" + std::to_string(window) +
                      " timeout=" + std::to_string(timeout_ms));
  }
  Child& child() { return child_; }

 private:
  Answer Call(const char* verb, std::int32_t command, std::int32_t sub, const Bytes* in,
              const std::string& extra) {
    std::string line =
        std::string(verb) + " " + std::to_string(command) + " " + std::to_string(sub);
    if (in) line += " in=" + Hex(*in);
    return Parse(child_.Ask(line + extra));
  }
  const Bytes* Own(Bytes b) {
    held_ = std::move(b);
    return &held_;
  }

  Child child_;
  Bytes held_;
};

inline bool Contains(const std::vector<std::uint32_t>& codes, std::uint32_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

class CameraEndToEndTest : public EndToEndTest {
 protected:
  // Changes the simulated device set before the server starts (it reads the set at start).
  void Sim(std::vector<std::string> words) {
    auto store = vidane::platform::RegistryStore::OpenDefault();
    ASSERT_TRUE(store);
    const vidane::drivers::SimOutcome outcome =
        vidane::drivers::RunSimOffline(*store.value(), words);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.text;
  }
  // What `vidanectl sim stream NAME` prints.
  std::string Stream(const std::string& name) {
    Child c({ctl_, "sim", "stream", name});
    c.CloseInput();
    std::string text;
    for (std::string line = c.ReadLine(); line.rfind("<", 0) != 0; line = c.ReadLine()) {
      text += line + "\n";
    }
    c.Wait();
    return text;
  }
  // The line of `pin` in a stream report ("" without one).
  static std::string PinLine(const std::string& report, const std::string& pin) {
    const auto at = report.find(pin + " ");
    if (at == std::string::npos) return "";
    return report.substr(at, report.find('\n', at) - at);
  }
  // A notification window of `c`, registered with the server.
  std::uint32_t Listen(Client& c) {
    const std::uint32_t w = c.NotifyWindow();
    pending_markers_.push_back({w, 0});
    return w;
  }
  // The codes of the messages that reached `window` of `c` (a window of Listen), up to every
  // message the server posted before this call. A broadcast of our own (command 25) closes the
  // sequence; every listening window receives it, so each window counts the ones it has still
  // to take.
  std::vector<std::uint32_t> Drain(Client& c, std::uint32_t window) {
    EXPECT_TRUE(c.Send(25, 0).ok());
    int* mine = nullptr;
    for (auto& [w, pending] : pending_markers_) {
      ++pending;
      if (w == window) mine = &pending;
    }
    std::vector<std::uint32_t> codes;
    while (mine && *mine > 0) {
      const std::string m = c.WaitAny(window);
      if (m.rfind("message ", 0) != 0) {
        ADD_FAILURE() << "no marker broadcast: " << m;
        break;
      }
      const auto code = static_cast<std::uint32_t>(std::stoul(m.substr(m.find(' ', 8) + 1)));
      if (code == kCamerasChanged) {
        --*mine;
      } else {
        codes.push_back(code);
      }
    }
    return codes;
  }

  // `vidanectl sim WORDS...` against the running server: its exit code.
  int SimLive(std::vector<std::string> words) {
    words.insert(words.begin(), {ctl_, "sim"});
    Child c(words);
    c.CloseInput();
    while (c.ReadLine().rfind("<", 0) != 0) {
    }
    const int status = c.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The driver refuses an event until the open camera has enabled it.
  bool FireWhenEnabled(const std::vector<std::string>& words) {
    for (int i = 0; i < 200; ++i) {
      if (SimLive(words) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Every session may start the server: activation lets one of them do it.
  Client Start() { return Client({ctl_, "session"}); }

 private:
  // Per listening window: the marker broadcasts it has not taken yet.
  std::vector<std::pair<std::uint32_t, int>> pending_markers_;
};

}  // namespace vidane::e2e
