// The typed calls against a recording IVidaneCtrl: the blocks they send carry the protocol's
// layouts, and a refusal turns into the client's error code, read back with the last-error query.
#include "vidane/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "vidane/protocol.h"

namespace {

namespace p = vidane::protocol;
using vidane::HRESULT;
using vidane::libvidane::Controller;

// Checks the Controller's typed calls with no server involved. A recording control object copies
// the parameters of each SendCommand and Query into `calls` and takes its answer from the front of
// `answers`. A test queues answers in the order the Controller will ask for them, makes the typed
// call and decodes the recorded bytes back into protocol structs. One typed call can use several
// answers, because a command may be followed by a query, and both lists carry on across the calls
// of a test. The last test looks only at the names of the notification messages.
struct Call {
  bool query;
  std::int32_t command, sub;
  std::vector<std::uint8_t> param;
  std::int32_t param2_size;
};

// Answers every call with the next scripted result (S_OK when none is left) and writes the
// scripted reply bytes into the second block.
class RecordingCtrl final : public vidane::IVidaneCtrl {
 public:
  // An empty reply leaves the caller's output block untouched, whatever the result says.
  struct Answer {
    HRESULT hr = vidane::S_OK;
    std::vector<std::uint8_t> reply;
  };

  HRESULT QueryInterface(const vidane::IID&, void**) override { return vidane::E_NOINTERFACE; }
  // The count is fixed because the object lives on the test's stack and must not be deleted
  // through its interface.
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  // The unnamed third number is dropped, so the tests cannot check it.
  HRESULT SendCommand(std::int32_t c, std::int32_t s, std::int32_t, const std::uint8_t* in,
                      std::int32_t in_size, std::uint8_t* out, std::int32_t out_size) override {
    return Record(false, c, s, in, in_size, out, out_size);
  }
  HRESULT Query(std::int32_t c, std::int32_t s, std::int32_t, const std::uint8_t* in,
                std::int32_t in_size, std::uint8_t* out, std::int32_t out_size) override {
    return Record(true, c, s, in, in_size, out, out_size);
  }

  // Queues the raw bytes of `value`, so T must be trivially copyable and exactly as wide as the
  // field the Controller reads: std::int32_t{3} becomes a four-byte reply.
  template <class T>
  void Reply(HRESULT hr, const T& value) {
    Answer a{hr, std::vector<std::uint8_t>(sizeof value)};
    std::memcpy(a.reply.data(), &value, sizeof value);
    answers.push_back(std::move(a));
  }
  void Reply(HRESULT hr) { answers.push_back({hr, {}}); }

  std::vector<Call> calls;
  std::deque<Answer> answers;

 private:
  HRESULT Record(bool query, std::int32_t c, std::int32_t s, const std::uint8_t* in,
                 std::int32_t in_size, std::uint8_t* out, std::int32_t out_size) {
    // The input is copied because the caller's block need not outlive the call. A null input is
    // recorded as an empty block.
    calls.push_back({query, c, s,
                     in ? std::vector<std::uint8_t>(in, in + in_size) : std::vector<std::uint8_t>{},
                     out_size});
    if (answers.empty()) return vidane::S_OK;
    Answer a = std::move(answers.front());
    answers.pop_front();
    // Copies no more than the caller's block holds; a shorter reply leaves the rest of that block
    // as it was.
    if (out && !a.reply.empty())
      std::memcpy(out, a.reply.data(), std::min<std::size_t>(a.reply.size(), out_size));
    return a.hr;
  }
};

template <class T>
T As(const std::vector<std::uint8_t>& bytes) {
  // A block of the wrong size fails the test but does not stop it, so the copy is held to the
  // smaller of the two sizes.
  T value;
  EXPECT_EQ(bytes.size(), sizeof value);
  std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
  return value;
}

TEST(ControllerTest, CommandsSendTheProtocolsBlocks) {
  RecordingCtrl ctrl;
  Controller c(ctrl);
  ASSERT_TRUE(c.Identify("app.exe", "HKEY_CURRENT_USER\\Software\\App").ok());
  ASSERT_TRUE(c.SetVideoSize(320, 240).ok());
  ASSERT_TRUE(c.SetStillSize(1280, 1024).ok());
  ASSERT_TRUE(c.SetMotionDetection(true).ok());
  ASSERT_TRUE(c.RegisterNotifyWindow(0x1234).ok());
  // No answers are queued, so each command gets S_OK. Exactly five calls shows that success is not
  // followed by a last-error query, and lets call i below be matched with the i-th command.
  ASSERT_EQ(ctrl.calls.size(), 5u);

  const auto identify = As<p::IdentifyBlock>(ctrl.calls[0].param);
  EXPECT_EQ(ctrl.calls[0].command, p::command::kIdentify);
  EXPECT_STREQ(identify.application, "app.exe");
  EXPECT_STREQ(identify.settings_key, "HKEY_CURRENT_USER\\Software\\App");

  const auto format = As<p::VideoFormatRecord>(ctrl.calls[1].param);
  EXPECT_EQ(ctrl.calls[1].command, p::command::kVideoFormat);
  EXPECT_EQ(ctrl.calls[1].sub, p::video_format::kSet);
  EXPECT_EQ(format.header.biWidth, 320);
  EXPECT_EQ(format.header.biHeight, 240);

  const auto still = As<p::StillSizeBlock>(ctrl.calls[2].param);
  EXPECT_EQ(ctrl.calls[2].sub, p::still_size::kSet);
  // The block states its own size in its first field, which the Controller has to fill in.
  EXPECT_EQ(still.size, sizeof(p::StillSizeBlock));
  EXPECT_EQ(still.width, 1280);
  EXPECT_EQ(still.height, 1024);

  EXPECT_EQ(ctrl.calls[3].command, p::command::kSetProperty);
  EXPECT_EQ(ctrl.calls[3].sub, p::property::kMotionDetection);
  // The flag travels as a 32-bit value, true as 1.
  EXPECT_EQ(As<p::ValueBlock>(ctrl.calls[3].param).value, 1);

  EXPECT_EQ(ctrl.calls[4].command, p::command::kNotifyWindow);
  EXPECT_EQ(ctrl.calls[4].sub, p::notify_window::kRegister);
  EXPECT_EQ(As<p::ValueBlock>(ctrl.calls[4].param).value, 0x1234);
}

TEST(ControllerTest, PathsGoOutAbsoluteAndTooLongOnesStayHere) {
  RecordingCtrl ctrl;
  Controller c(ctrl);
  // A relative name is resolved against this process's working directory before it is sent, so its
  // meaning does not depend on where the server runs.
  ASSERT_TRUE(c.SaveStill("still.bmp").ok());
  const auto block = As<p::StillBlock>(ctrl.calls.at(0).param);
  EXPECT_EQ(ctrl.calls[0].sub, p::still::kToFile);
  EXPECT_EQ(std::string(block.path), (std::filesystem::current_path() / "still.bmp").string());

  // Only the path of the request is rewritten; mode and interval must arrive as they were set.
  p::CaptureRequest request;
  std::strcpy(request.file_path, "clip.avi");
  request.mode = p::capture_mode::kFrameByFrame;
  request.frame_interval_ms = 100;
  ASSERT_TRUE(c.StartCapture(request).ok());
  const auto sent = As<p::CaptureRequest>(ctrl.calls.at(1).param);
  EXPECT_EQ(std::string(sent.file_path), (std::filesystem::current_path() / "clip.avi").string());
  EXPECT_EQ(sent.mode, p::capture_mode::kFrameByFrame);
  EXPECT_EQ(sent.frame_interval_ms, 100);

  // The name is absolute already, so its 301 characters do not depend on the working directory.
  // The refusal is a local errno value and not a server code.
  const vidane::Status too_long = c.SaveStill("/" + std::string(300, 'a'));
  EXPECT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().code, ENAMETOOLONG);
  EXPECT_EQ(ctrl.calls.size(), 2u);  // nothing sent
}

TEST(ControllerTest, ARefusalCarriesTheServersErrorCode) {
  RecordingCtrl ctrl;
  Controller c(ctrl);
  ctrl.Reply(vidane::S_FALSE);                      // the open
  ctrl.Reply(vidane::S_OK, p::error::kOpenFailed);  // the last-error query
  const vidane::Status opened = c.OpenCamera();
  ASSERT_FALSE(opened.ok());
  // The caller sees the code from the second answer, not the S_FALSE that the open itself
  // returned.
  EXPECT_EQ(opened.error().code, p::error::kOpenFailed);
  EXPECT_NE(opened.error().message.find("the camera could not be opened"), std::string::npos)
      << opened.error().message;
  ASSERT_EQ(ctrl.calls.size(), 2u);
  EXPECT_TRUE(ctrl.calls[1].query);
  EXPECT_EQ(ctrl.calls[1].command, p::query::kLastError);

  // A call the transport could not make is not a server refusal: its code is the HRESULT.
  ctrl.Reply(vidane::RPC_E_DISCONNECTED);
  const vidane::Status gone = c.CloseCamera();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, vidane::RPC_E_DISCONNECTED);
}

TEST(ControllerTest, CommandsWithAFixedAnswerAreJudgedByWhatFollows) {
  RecordingCtrl ctrl;
  Controller c(ctrl);
  // Close always answers S_OK; the error code says whether a camera was open.
  ctrl.Reply(vidane::S_OK);
  // The first answer alone would look like success; the error code read after it turns the close
  // into a failure.
  ctrl.Reply(vidane::S_OK, p::error::kNoCamera);
  EXPECT_EQ(c.CloseCamera().error().code, p::error::kNoCamera);

  // Attaching a preview always answers S_FALSE; the preview query tells whether it took.
  p::WindowBlock attached;
  // The preview query reports the same window that is attached below, which is what makes the
  // attach count as done.
  attached.window = 77;
  ctrl.Reply(vidane::S_FALSE);
  ctrl.Reply(vidane::S_OK, attached);
  EXPECT_TRUE(c.AttachPreview({.window = 77, .right = 320, .bottom = 240}).ok());
  // Calls 0 and 1 were the close and its last-error query, so the attach is call 2 and the preview
  // query call 3.
  const auto sent = As<p::WindowBlock>(ctrl.calls.at(2).param);
  EXPECT_EQ(sent.window, 77u);
  EXPECT_EQ(sent.right, 320);
  // The call above does not set `visible`, so the 1 is filled in by default.
  EXPECT_EQ(sent.visible, 1);

  ctrl.Reply(vidane::S_FALSE);  // attach
  ctrl.Reply(vidane::S_FALSE);  // no preview
  // Even with no error recorded, an attach that the preview query does not confirm has to come
  // back as a failure.
  ctrl.Reply(vidane::S_OK, p::error::kNone);
  EXPECT_FALSE(c.AttachPreview({.window = 78}).ok());
}

TEST(ControllerTest, CamerasAreReadUntilTheListEnds) {
  RecordingCtrl ctrl;
  Controller c(ctrl);
  p::DeviceRecord first;
  std::strcpy(first.friendly_name, "Cam A");
  // The count promises three cameras, but the second record is refused. The Controller then
  // returns the one it has read instead of failing the whole call.
  ctrl.Reply(vidane::S_OK, std::int32_t{3});
  ctrl.Reply(vidane::S_OK, first);
  ctrl.Reply(vidane::S_FALSE);  // the list shrank meanwhile
  auto cameras = c.Cameras();
  ASSERT_TRUE(cameras.ok());
  ASSERT_EQ(cameras.value().size(), 1u);
  EXPECT_STREQ(cameras.value()[0].friendly_name, "Cam A");
  // Call 0 asked for the count, so the first record is call 1, with room offered for one whole
  // DeviceRecord.
  EXPECT_EQ(ctrl.calls[1].command, p::query::kCamera);
  EXPECT_EQ(ctrl.calls[1].param2_size, static_cast<std::int32_t>(sizeof(p::DeviceRecord)));
}

TEST(ControllerTest, AStillIntoABufferIsSizedFromTheVideoFormat) {
  RecordingCtrl ctrl;
  Controller c(ctrl);
  p::VideoFormatRecord format;
  // At three bytes per pixel a row takes 161 x 3 = 483 bytes, padded to 484. Ten rows make 4840,
  // and the 14-byte and 40-byte BMP headers bring the image to 4894.
  format.header.biWidth = 161;  // rows padded to 4 bytes
  format.header.biHeight = 10;
  // Only the format query is scripted. The still command gets a plain S_OK without data, so the
  // image's size can come only from the Controller's own sum.
  ctrl.Reply(vidane::S_OK, format);
  auto image = c.TakeStill();
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image.value().size(), 14u + 40u + 484u * 10u);
  EXPECT_EQ(ctrl.calls.at(1).sub, p::still::kToBuffer);
  EXPECT_EQ(ctrl.calls[1].param2_size, static_cast<std::int32_t>(image.value().size()));
}

TEST(ProtocolTest, EveryMessageTheServerPostsHasAName) {
  namespace notify = p::notify;
  namespace targeted = p::targeted;
  // The list is kept by hand: a message added to the protocol is checked only once it is entered
  // here.
  for (std::uint32_t message :
       {notify::kCamerasChanged, notify::kRecordingStarted, notify::kRecordingEnded,
        notify::kButtonPressed, notify::kCameraOpened, notify::kCameraOpenFailed,
        notify::kPowerState, notify::kVideoButton, notify::kCameraGone, notify::kVideoSignal,
        notify::kPowerEvent, notify::kGraphRestarted, targeted::kMotion,
        targeted::kRecordingFinished, targeted::kSharedSizeChanged, targeted::kRecorderProgress,
        targeted::kAudioLevel}) {
    EXPECT_NE(p::NotificationName(message), "unknown") << message;
  }
  EXPECT_EQ(p::NotificationName(notify::kCamerasChanged), "cameras-changed");
  // A number that is no notification gets the fallback name, the same one the loop above must not
  // meet.
  EXPECT_EQ(p::NotificationName(1), "unknown");
}

}  // namespace
