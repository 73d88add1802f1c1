// Simulated cameras coming and going, camera events and the system's power broadcasts, all
// driven with `vidanectl sim` against the real server, and seen by a `vidanectl session` client
// as its notifications; and the server ending itself when the last live client window is gone.
// The re-scan, resume and button delays are the product's own, so these tests wait them out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vidane/protocol.h"
#include "vidanectl/server_fixture.h"

namespace {

using namespace vidane::e2e;  // NOLINT: the fixture is this file's vocabulary
using std::chrono::milliseconds;

constexpr std::uint32_t kCamerasChanged = vidane::protocol::notify::kCamerasChanged;
constexpr std::uint32_t kButtonPressed = vidane::protocol::notify::kButtonPressed;
constexpr std::uint32_t kPowerState = vidane::protocol::notify::kPowerState;
constexpr std::uint32_t kVideoButton = vidane::protocol::notify::kVideoButton;
constexpr std::uint32_t kCameraGone = vidane::protocol::notify::kCameraGone;
constexpr std::uint32_t kVideoSignal = vidane::protocol::notify::kVideoSignal;
constexpr std::uint32_t kCameraPowerEvent = vidane::protocol::notify::kPowerEvent;

// The timers of the plug window, less a little for the clocks' granularity.
constexpr milliseconds kArrivalRescan{1000 - 50};
constexpr milliseconds kRemovalRescan{1500 - 50};
constexpr milliseconds kResumeDelay{4000 - 50};
constexpr milliseconds kButtonQuietAfterResume{6000};

constexpr std::size_t kDeviceRecordSize = 544;
constexpr const char* kDefaultCamera = "Vidane Simulated Camera";

// A message line of `wait`: "message HANDLE CODE WPARAM LPARAM".
struct Message {
  bool received = false;
  std::uint32_t code = 0;
  std::int64_t wparam = 0, lparam = 0;
  std::string line;
};

Message ParseMessage(const std::string& line) {
  Message m;
  m.line = line;
  if (line.rfind("message ", 0) != 0) return m;
  char* end = nullptr;
  const char* p = line.c_str() + 8;
  std::strtoul(p, &end, 16);
  m.code = static_cast<std::uint32_t>(std::strtoul(end, &end, 10));
  m.wparam = std::strtoll(end, &end, 10);
  m.lparam = std::strtoll(end, &end, 10);
  m.received = true;
  return m;
}

// The fields of a DeviceRecord this file looks at.
struct Record {
  bool ok = false;
  std::uint16_t ordinal = 0;
  std::string name;
  std::int32_t state = -1;
  std::uint16_t list_position = 0;
  std::uint32_t product_id = 0;
  std::string path;
};

Record ParseRecord(const std::string& line) {
  Record r;
  const auto at = line.find("out2=");
  if (line.rfind("S_OK", 0) != 0 || at == std::string::npos) return r;
  const std::string hex = line.substr(at + 5);
  if (hex.size() != 2 * kDeviceRecordSize) return r;
  std::vector<std::uint8_t> b(kDeviceRecordSize);
  for (std::size_t i = 0; i < b.size(); ++i) {
    b[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  auto u16 = [&](std::size_t o) { return static_cast<std::uint16_t>(b[o] | b[o + 1] << 8); };
  auto u32 = [&](std::size_t o) {
    return static_cast<std::uint32_t>(b[o] | b[o + 1] << 8 | b[o + 2] << 16 |
                                      static_cast<std::uint32_t>(b[o + 3]) << 24);
  };
  r.ordinal = u16(4);
  const char* name = reinterpret_cast<const char*>(&b[8]);
  r.name.assign(name, strnlen(name, 256));
  r.state = static_cast<std::int32_t>(u32(268));
  r.list_position = u16(272);
  r.product_id = u32(276);
  const char* path = reinterpret_cast<const char*>(&b[288]);
  r.path.assign(path, strnlen(path, 256));
  r.ok = true;
  return r;
}

// A `vidanectl session` client with one registered notification window.
class Listener {
 public:
  // Child cannot be moved: the session is started here.
  explicit Listener(const std::string& ctl, bool spawn = true, const char* window_options = "")
      : child_(spawn ? std::vector<std::string>{ctl, "session"}
                     : std::vector<std::string>{ctl, "session", "--no-spawn"}) {
    window_ = HandleOf(child_.Ask(std::string("window") + window_options));
    EXPECT_EQ(Ask("send 11 0 in=" + LittleEndianHex(window_)), "S_OK out2=");
  }

  std::string Ask(const std::string& line) { return child_.Ask(line); }
  Message Wait(std::uint32_t code, milliseconds timeout = milliseconds(15000)) {
    return ParseMessage(
        Ask("wait " + std::to_string(code) + " timeout=" + std::to_string(timeout.count())));
  }
  std::int32_t CameraCount() {
    const std::string a = Ask("query 13 0 size2=4");
    EXPECT_EQ(a.rfind("S_OK out2=", 0), 0u) << a;
    return Le32(a.substr(10));
  }
  Record CameraAt(int index) {
    return ParseRecord(Ask("query 14 " + std::to_string(index) + " size2=544"));
  }
  bool HasCamera() { return Ask("query 2 0 size2=4") == "S_OK out2=01000000"; }
  std::uint32_t window() const { return window_; }
  Child& child() { return child_; }

 private:
  static std::int32_t Le32(const std::string& hex) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
      v = v << 8 | static_cast<std::uint32_t>(
                       std::stoul(hex.substr(static_cast<std::size_t>(2 * i), 2), nullptr, 16));
    }
    return static_cast<std::int32_t>(v);
  }

  Child child_;
  std::uint32_t window_ = 0;
};

class SimEndToEndTest : public EndToEndTest {
 protected:
  struct Outcome {
    int exit_code = -1;
    std::string out;  // standard output
  };

  Outcome Sim(const std::vector<std::string>& words) {
    std::vector<std::string> argv{ctl_, "sim"};
    argv.insert(argv.end(), words.begin(), words.end());
    Child c(argv);
    c.CloseInput();
    Outcome o;
    for (std::string line = c.ReadLine(); line != "<eof>" && line != "<timeout>";
         line = c.ReadLine()) {
      o.out += line + "\n";
    }
    const int status = c.Wait();
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }
  void SimOk(const std::vector<std::string>& words) {
    const Outcome o = Sim(words);
    EXPECT_EQ(o.exit_code, 0) << words[0];
    EXPECT_EQ(o.out, "ok\n") << words[0];
  }
  // A camera event is refused until the open camera's event monitor has enabled it.
  void FireWhenEnabled(const std::vector<std::string>& words) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    Outcome o;
    while ((o = Sim(words)).exit_code != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(o.exit_code, 0) << words[1];
  }
};

// A camera plugged in, unplugged and plugged in again while a client listens.
TEST_F(SimEndToEndTest, CamerasComeAndGoWithTheirNotificationsAndEntries) {
  Listener l(ctl_);
  ASSERT_EQ(l.CameraCount(), 1);

  auto start = Clock::now();
  SimOk({"add", "Desk Cam", "pid=0x0C04"});
  Message arrived = l.Wait(kCamerasChanged);
  ASSERT_TRUE(arrived.received) << arrived.line;
  EXPECT_GE(Clock::now() - start, kArrivalRescan);
  ASSERT_EQ(l.CameraCount(), 2);
  // A camera never seen before goes in front of the known ones.
  Record fresh = l.CameraAt(0);
  EXPECT_EQ(fresh.name, "Desk Cam");
  EXPECT_EQ(fresh.state, 0);
  EXPECT_EQ(fresh.product_id, 0x0C04u);
  EXPECT_EQ(fresh.ordinal, 1);  // the second in the driver's order
  EXPECT_EQ(fresh.list_position, 0);
  EXPECT_EQ(l.CameraAt(1).name, kDefaultCamera);
  EXPECT_NE(Sim({"list"}).out.find("Desk Cam\tpid=0x0C04\tpresent\n"), std::string::npos);

  // Every device change starts both re-scans; the removal re-scan of the arrival is let pass
  // first, so that the removal below is found by its own re-scans. A loaded machine runs that
  // re-scan late: when it ran only after the removal, it found the camera gone at once.
  std::this_thread::sleep_until(start + kRemovalRescan + milliseconds(1200));
  start = Clock::now();
  SimOk({"remove", "Desk Cam"});
  Message gone = l.Wait(kCameraGone);
  ASSERT_TRUE(gone.received) << gone.line;
  EXPECT_GE(Clock::now() - start, kRemovalRescan);
  // The gone camera's entry stays, marked, behind the present one.
  ASSERT_EQ(l.CameraCount(), 2);
  Record present = l.CameraAt(0), removed = l.CameraAt(1);
  EXPECT_EQ(present.name, kDefaultCamera);
  EXPECT_EQ(present.state, 0);
  EXPECT_EQ(present.ordinal, 0);
  EXPECT_EQ(removed.name, "Desk Cam");
  EXPECT_EQ(removed.state, 1);
  EXPECT_EQ(removed.ordinal, 901);
  EXPECT_EQ(removed.list_position, 1);
  EXPECT_NE(Sim({"list"}).out.find("Desk Cam\tpid=0x0C04\tabsent\n"), std::string::npos);

  // Back again: the old entry comes alive where it is, and no entry is added.
  SimOk({"add", "Desk Cam"});
  ASSERT_TRUE(l.Wait(kCamerasChanged).received);
  ASSERT_EQ(l.CameraCount(), 2);
  Record revived = l.CameraAt(1);
  EXPECT_EQ(revived.name, "Desk Cam");
  EXPECT_EQ(revived.state, 0);
  EXPECT_EQ(revived.ordinal, 1);
  EXPECT_EQ(revived.product_id, 0x0C04u);

  // Mistakes answer with the reason and exit 1, and change nothing.
  const Outcome nobody = Sim({"remove", "Nobody"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_EQ(nobody.out, "");
  EXPECT_EQ(Sim({"add", "Desk Cam", "pid=0x12345"}).exit_code, 1);
  // An audio device comes and goes without touching the camera list.
  SimOk({"audio", "add", "Headset"});
  EXPECT_NE(Sim({"list"}).out.find("Headset\taudio-input\tpresent\n"), std::string::npos);
  SimOk({"audio", "remove", "Headset"});
  EXPECT_NE(Sim({"list"}).out.find("Headset\taudio-input\tabsent\n"), std::string::npos);
  EXPECT_EQ(l.Wait(kCamerasChanged, milliseconds(1500)).line, "timeout");
  EXPECT_EQ(l.Wait(kCameraGone, milliseconds(500)).line, "timeout");
  EXPECT_EQ(l.CameraCount(), 2);
}

// Hot-plug under load: while clients open and close the camera all the time (each holds
// ServerLock while the camera starts or stops), every camera plugged in is announced with 1555
// and every one unplugged with 1629, and the list shows each as it is.
TEST_F(SimEndToEndTest, EveryPlugAndUnplugIsNotifiedWhileClientsComeAndGo) {
  Listener l(ctl_);
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 2; ++i) {
    churn.emplace_back([&] {
      Child c({ctl_, "session"});
      while (!stop.load()) {
        if (c.Ask("send 3 0").rfind("S_", 0) != 0) break;
        std::this_thread::sleep_for(milliseconds(150));
        if (c.Ask("send 4 0").rfind("S_", 0) != 0) break;
        std::this_thread::sleep_for(milliseconds(150));
      }
    });
  }
  // The state of the plugged camera's entry, once the list shows `state` (-1 when it never did:
  // a notification that came early may precede the re-scan that was its own).
  auto entry_state = [&](std::int32_t state) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    do {
      for (int i = 0, count = l.CameraCount(); i < count; ++i) {
        const Record r = l.CameraAt(i);
        if (r.name == "Churn Cam" && r.state == state) return state;
      }
      std::this_thread::sleep_for(milliseconds(200));
    } while (Clock::now() < deadline);
    return -1;
  };
  constexpr int kRounds = 6;
  int arrivals = 0, removals = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto plugged = Clock::now();
    SimOk({"add", "Churn Cam", "pid=0x0C04"});
    if (l.Wait(kCamerasChanged, milliseconds(20000)).received) ++arrivals;
    EXPECT_EQ(entry_state(0), 0) << round;
    // The arrival's own removal re-scan finds nothing gone; let it pass.
    std::this_thread::sleep_until(plugged + kRemovalRescan + milliseconds(500));
    SimOk({"remove", "Churn Cam"});
    if (l.Wait(kCameraGone, milliseconds(20000)).received) ++removals;
    EXPECT_EQ(entry_state(1), 1) << round;
  }
  stop.store(true);
  for (std::thread& t : churn) t.join();
  EXPECT_EQ(arrivals, kRounds);
  EXPECT_EQ(removals, kRounds);
}

// The open camera's events, the outside video button, and a suspend and resume with the quiet
// time for the button that follows it.
TEST_F(SimEndToEndTest, CameraEventsAndTheSystemsSuspendAndResume) {
  Listener l(ctl_);
  ASSERT_EQ(l.Ask("send 3 0"), "S_OK out2=");
  ASSERT_TRUE(l.HasCamera());

  FireWhenEnabled({"event", "button"});
  EXPECT_TRUE(l.Wait(kButtonPressed).received);
  FireWhenEnabled({"event", "video-button", "7"});
  Message video = l.Wait(kVideoButton);
  EXPECT_EQ(video.wparam, 0);
  EXPECT_EQ(video.lparam, 7);
  FireWhenEnabled({"event", "signal", "3"});
  Message signal = l.Wait(kVideoSignal);
  EXPECT_EQ(signal.wparam, 3);
  EXPECT_EQ(signal.lparam, 0);
  FireWhenEnabled({"event", "power", "1", "2"});
  Message power = l.Wait(kCameraPowerEvent);
  EXPECT_EQ(power.wparam, 1);
  EXPECT_EQ(power.lparam, 2);
  // 1378 from another process: (1, 5) goes out as the video button with 5; (0, 4) does nothing,
  // so the next 1567 is the one of (1, 6).
  EXPECT_EQ(l.Ask("plug-post 1 5"), "ok");
  EXPECT_EQ(l.Wait(kVideoButton).lparam, 5);
  EXPECT_EQ(l.Ask("plug-post 0 4"), "ok");
  EXPECT_EQ(l.Ask("plug-post 1 6"), "ok");
  EXPECT_EQ(l.Wait(kVideoButton).lparam, 6);

  SimOk({"power", "suspend"});
  Message suspending = l.Wait(kPowerState);
  ASSERT_TRUE(suspending.received) << suspending.line;
  EXPECT_EQ(suspending.lparam, 1);
  EXPECT_FALSE(l.HasCamera());  // closed by the suspend

  // Each resume broadcasts twice; a second resume adds two more. One timer runs.
  const auto resuming = Clock::now();
  SimOk({"power", "resume"});
  SimOk({"power", "resume"});
  Message resumed = l.Wait(kPowerState);
  const auto resumed_at = Clock::now();
  ASSERT_TRUE(resumed.received) << resumed.line;
  EXPECT_EQ(resumed.lparam, 0);
  EXPECT_GE(resumed_at - resuming, kResumeDelay);
  // The re-scan after resume brings the suspended camera back.
  EXPECT_TRUE(l.Wait(kCamerasChanged).received);

  // Within 6000 ms of the resume processing the button is dropped; after that it is heard.
  ASSERT_EQ(l.Ask("send 3 0"), "S_OK out2=");
  FireWhenEnabled({"event", "button"});
  const bool early = Clock::now() - resumed_at < kButtonQuietAfterResume - milliseconds(1500);
  EXPECT_EQ(l.Wait(kButtonPressed, milliseconds(1000)).line, "timeout");
  EXPECT_TRUE(early) << "the camera took too long to come back to test the quiet time";
  std::this_thread::sleep_until(resumed_at + kButtonQuietAfterResume + milliseconds(100));
  SimOk({"event", "button"});
  EXPECT_TRUE(l.Wait(kButtonPressed).received);
  EXPECT_EQ(l.Ask("send 4 0"), "S_OK out2=");
  // Looked for only now, so that the quiet time above is not spent waiting: a second timer would
  // have posted its 1566 long before.
  EXPECT_EQ(l.Wait(kPowerState, milliseconds(500)).line, "timeout");
}

// Window-loss handling: a client whose window lacks the marker counts as gone, but the server
// keeps running while one marked window is left; when that one goes, the server ends by itself
// although its clients still hold their objects.
TEST_F(SimEndToEndTest, TheServerEndsWhenTheLastLiveClientWindowIsGone) {
  Listener live(ctl_);
  ASSERT_EQ(live.Ask("send 3 0"), "S_OK out2=");  // the camera's thread watches the windows
  Listener unmarked(ctl_, false, " marker=1");
  // The unmarked window is reported gone every seventh cycle of the camera's thread (~1.4 s).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(fs::exists(SocketPath()));
  EXPECT_TRUE(live.HasCamera());
  EXPECT_EQ(unmarked.Ask("query 13 0 size2=4").rfind("S_OK", 0), 0u);
  // The gone client no longer reports its window as its notification window; the live one does.
  EXPECT_EQ(unmarked.Ask("query 11 0 size2=4"), "S_OK out2=00000000");
  const std::uint32_t w = live.window();
  EXPECT_EQ(live.Ask("query 11 0 size2=4"),
            "S_OK out2=" + Hex({static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                static_cast<std::uint8_t>(w >> 16),
                                static_cast<std::uint8_t>(w >> 24)}));

  EXPECT_EQ(live.Ask("window-close " + std::to_string(live.window())), "ok");
  ASSERT_TRUE(WaitForServerEnd(std::chrono::seconds(15)));
  // The process ends after its grace time, and the objects of both clients go with it.
  for (Listener* client : {&live, &unmarked}) {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    std::string answer;
    while ((answer = client->Ask("query 13 0 size2=4")).rfind("S_", 0) == 0 &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_NE(answer.rfind("S_", 0), 0u) << answer;
  }
}

// Without a server, changes go to the stored set that the next server starts with; what needs
// the server says that it is not running.
TEST_F(SimEndToEndTest, WithoutAServerTheStoredSetIsChanged) {
  SimOk({"add", "Attic Cam", "pid=0x0C04", "formats=320x240:YUY2"});
  const Outcome event = Sim({"event", "button"});
  EXPECT_EQ(event.exit_code, 1);
  EXPECT_EQ(event.out, "");
  EXPECT_FALSE(fs::exists(SocketPath()));

  Listener l(ctl_);
  EXPECT_EQ(l.CameraCount(), 2);
  EXPECT_EQ(l.CameraAt(1).name, "Attic Cam");
  const Outcome list = Sim({"list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out.rfind(std::string(kDefaultCamera) + "\tpid=0x0C0B\tpresent\n", 0), 0u)
      << list.out;
  EXPECT_NE(list.out.find("Attic Cam\tpid=0x0C04\tpresent\n"), std::string::npos);
}

// Two cameras that show the same friendly name (and product id) are told apart only by their
// place: the re-scan numbers the cameras it finds from 0, and the entry with the matching
// ordinal keeps the camera, whichever of the two was unplugged. When both are gone their entries
// stay, an open by null fails on the first of them, and the next camera of that name revives it.
TEST_F(SimEndToEndTest, CamerasOfOneFriendlyNameAreMatchedByTheirPlace) {
  SimOk({"forget", kDefaultCamera});
  SimOk({"add", "twin-a", "pid=0x0C04", "label=Twin Cam"});
  SimOk({"add", "twin-b", "pid=0x0C04", "label=Twin Cam"});
  EXPECT_NE(Sim({"list"}).out.find("twin-b\tpid=0x0C04\tpresent\tlabel=Twin Cam\n"),
            std::string::npos);
  Listener l(ctl_);
  ASSERT_EQ(l.CameraCount(), 2);
  auto expect_entry = [&](int index, std::int32_t state, std::uint16_t ordinal) {
    const Record r = l.CameraAt(index);
    EXPECT_EQ(r.name, "Twin Cam") << index;
    EXPECT_EQ(r.state, state) << index;
    EXPECT_EQ(r.ordinal, ordinal) << index;
    EXPECT_EQ(r.list_position, index);
    EXPECT_EQ(r.product_id, 0x0C04u) << index;
  };
  // A change of the set, the notification it ends with, and the list with both entries still.
  auto change = [&](const std::vector<std::string>& words, std::uint32_t code) {
    SimOk(words);
    const Message m = l.Wait(code);
    EXPECT_TRUE(m.received) << words[0] << " " << words[1] << ": " << m.line;
    EXPECT_EQ(l.CameraCount(), 2);
  };
  expect_entry(0, 0, 0);
  expect_entry(1, 0, 1);

  // The first one goes: the one left is numbered 0, so the first entry keeps it.
  change({"remove", "twin-a"}, kCameraGone);
  expect_entry(0, 0, 0);
  expect_entry(1, 1, 901);

  // The other one goes as well: an empty category marks every entry, and none is dropped.
  change({"remove", "twin-b"}, kCameraGone);
  expect_entry(0, 1, 901);
  expect_entry(1, 1, 901);
  // The list is not empty, so the null open takes the first entry and fails to open it.
  EXPECT_EQ(l.Ask("send 3 0"), "S_FALSE out2=");
  EXPECT_EQ(l.Ask("query 99 0 size2=4"), "S_OK out2=07000000");
  EXPECT_FALSE(l.HasCamera());

  // One comes back, under the same name: the first gone entry is revived in place.
  change({"add", "twin-b"}, kCamerasChanged);
  expect_entry(0, 0, 0);
  expect_entry(1, 1, 901);
  EXPECT_EQ(l.Ask("send 3 0"), "S_OK out2=");
  EXPECT_TRUE(l.HasCamera());
  EXPECT_EQ(l.Ask("send 4 0"), "S_OK out2=");
}

// The name and pin screens of discovery, through the server on this (WDM) system: the screened
// devices are not listed and take no ordinal, both when the server starts and in a re-scan. The
// legacy system, which lists the "Zentrava USB" wrappers, is reached only by the device layer's
// own tests.
TEST_F(SimEndToEndTest, ScreenedDevicesAreNeverListed) {
  struct Case {
    const char* key;
    const char* label;
    const char* pins;
    bool listed;
  };
  const Case cases[] = {
      {"creative", "My CrEaTiVe Cam", "capture,preview,still", false},
      {"cirrus", "CIRRUS Logic Capture", "capture,preview,still", false},
      {"wrapper", "Zentrava USB Camera", "capture,preview,still", false},
      {"pemrok", "Pemrok USB Video", "capture,preview,still", false},
      {"lower", "zentrava usb camera", "capture,preview,still", true},  // the screen is exact
      {"stills", "Stills Only Cam", "still", true},  // no video pin, ordinary name
      {"sharing-still", "Video Sharing Device", "still", false},
      {"sharing-preview", "Video Sharing Device 2", "preview", true},
  };
  std::vector<std::string> expected{kDefaultCamera};
  for (const Case& c : cases) {
    SimOk({"add", c.key, std::string("label=") + c.label, std::string("pins=") + c.pins});
    if (c.listed) expected.push_back(c.label);
  }
  Listener l(ctl_);
  ASSERT_EQ(l.CameraCount(), static_cast<std::int32_t>(expected.size()));
  std::string preview_only;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string answer = l.Ask("query 14 " + std::to_string(i) + " size2=544");
    const Record r = ParseRecord(answer);
    EXPECT_EQ(r.name, expected[i]);
    EXPECT_EQ(r.ordinal, i);  // numbered among the accepted devices only
    EXPECT_EQ(r.state, 0);
    if (r.name == "Video Sharing Device 2") preview_only = answer.substr(answer.find('=') + 1);
  }
  // Listed is not openable: the stream configuration is looked for on the capture pin only, so
  // a camera with just a preview pin fails to open (error 7).
  ASSERT_FALSE(preview_only.empty());
  EXPECT_EQ(l.Ask("send 3 0 in=" + preview_only), "S_FALSE out2=");
  EXPECT_EQ(l.Ask("query 99 0 size2=4"), "S_OK out2=07000000");
  EXPECT_FALSE(l.HasCamera());

  // A re-scan screens the same way: of two cameras plugged in, only the plain one arrives.
  SimOk({"add", "late-creative", "label=CREATIVE Late"});
  SimOk({"add", "Late Cam"});
  Message arrived = l.Wait(kCamerasChanged);
  ASSERT_TRUE(arrived.received) << arrived.line;
  ASSERT_EQ(l.CameraCount(), static_cast<std::int32_t>(expected.size() + 1));
  EXPECT_EQ(l.CameraAt(0).name, "Late Cam");
  for (std::size_t i = 1; i <= expected.size(); ++i) {
    EXPECT_EQ(l.CameraAt(static_cast<int>(i)).name, expected[i - 1]);
  }
}

// A refused open says why in the on-demand server's log file, naming the camera and its device
// path; the file is readable by its user alone.
TEST_F(SimEndToEndTest, ARefusedOpenLeavesItsReasonInTheServersLog) {
  SimOk({"add", "flat", "label=Preview Only Cam", "pins=preview"});
  const std::string log_path = home_ + "/vidanes.log";
  Record camera;
  {
    Listener l(ctl_);
    std::string block;
    for (int i = 0; i < l.CameraCount() && block.empty(); ++i) {
      const std::string answer = l.Ask("query 14 " + std::to_string(i) + " size2=544");
      camera = ParseRecord(answer);
      if (camera.name == "Preview Only Cam") block = answer.substr(answer.find('=') + 1);
    }
    ASSERT_FALSE(block.empty());
    ASSERT_FALSE(camera.path.empty());
    EXPECT_EQ(l.Ask("send 3 0 in=" + block), "S_FALSE out2=");
    EXPECT_EQ(l.Ask("query 99 0 size2=4"), "S_OK out2=07000000");
  }
  ASSERT_TRUE(WaitForServerEnd(std::chrono::seconds(10)));

  std::ifstream in(log_path);
  ASSERT_TRUE(in) << log_path;
  std::string reason;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" device: open camera \"Preview Only Cam\" (" + camera.path + ")") !=
        std::string::npos) {
      reason = line;
    }
  }
  EXPECT_NE(reason.find("no stream format"), std::string::npos) << reason;
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
