// Frame-by-frame captures through the real server: vidanectl record and the client library's
// typed calls, with the files read back by ffprobe and by our reader.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avi/reader.h"
#include "avi_test_util.h"
#include "server_fixture.h"
#include "vidane/client.h"
#include "vidane/controller.h"
#include "vidane/protocol.h"

namespace vidane::e2e {
namespace {

namespace p = ::vidane::protocol;
using avi::testing::ProbePacketFlags;
using avi::testing::ProbeStream;
using avi::testing::RunCommand;
using libvidane::Client;
using libvidane::ClientWindow;
using libvidane::Controller;

constexpr std::int32_t kWidth = 320, kHeight = 240;  // a client's video size unless set
constexpr std::uint32_t kFrameBytes = kWidth * 3 * kHeight;
constexpr auto kMessageWait = std::chrono::seconds(10);

std::uint32_t Code(const char (&s)[5]) {
  std::uint32_t v = 0;
  std::memcpy(&v, s, 4);
  return v;
}

// Lines of a finished vidanectl run.
std::vector<std::string> Lines(Child& c) {
  std::vector<std::string> lines;
  for (std::string line = c.ReadLine(); line != "<eof>" && line != "<timeout>";
       line = c.ReadLine()) {
    lines.push_back(line);
  }
  return lines;
}

avi::AviReader Read(const std::string& path) {
  auto reader = avi::AviReader::Open(path);
  EXPECT_TRUE(reader.ok()) << (reader.ok() ? "" : reader.error().message);
  return std::move(reader.value());
}

// One client with a camera, a preview window (where the recorder reports) and a notification
// window (where 1560 goes).
struct Recorder {
  std::unique_ptr<Client> client;
  std::unique_ptr<ClientWindow> preview, notify;
  std::unique_ptr<Controller> camera;

  static std::unique_ptr<Recorder> Open() {
    auto r = std::make_unique<Recorder>();
    auto client = Client::Connect();
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
    if (!client.ok()) return nullptr;
    r->client = std::move(client.value());
    r->camera = std::make_unique<Controller>(*r->client->ctrl());
    r->preview = std::move(r->client->CreateWindow().value());
    r->notify = std::move(r->client->CreateWindow().value());
    EXPECT_TRUE(r->camera->RegisterNotifyWindow(r->notify->handle()).ok());
    EXPECT_TRUE(r->camera->OpenCamera().ok());
    libvidane::PreviewPlace place;
    place.window = r->preview->handle();
    place.right = 160;
    place.bottom = 120;
    EXPECT_TRUE(r->camera->AttachPreview(place).ok());
    return r;
  }

  Status Start(const std::string& path, std::int32_t interval, bool compress = false,
               bool append = false) {
    p::CaptureRequest request;
    std::strncpy(request.file_path, path.c_str(), sizeof request.file_path - 1);
    request.frame_interval_ms = interval;
    request.mode = p::capture_mode::kFrameByFrame;
    request.compress = compress ? 1 : 0;
    request.append = append ? p::CaptureRequest::kAppend : 0;
    return camera->StartCapture(request);
  }
  // The lparam of the next 1628 (-1: none came).
  std::int64_t Progress() {
    auto m = preview->WaitMessage(p::targeted::kRecorderProgress, kMessageWait);
    return m ? m->lparam : -1;
  }
};

class RecordEndToEndTest : public EndToEndTest {
 protected:
  Child Record(std::vector<std::string> args) {
    std::vector<std::string> argv{ctl_, "record"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv);
  }

  // The frames ffprobe decodes from the file's first video stream, as it prints the count.
  static std::string DecodedFrames(const std::string& path) {
    int status = 0;
    return RunCommand("ffprobe -v error -count_frames -select_streams v:0 "
                      "-show_entries stream=nb_read_frames -of csv=p=0 '" +
                          path + "'",
                      &status);
  }
};

TEST_F(RecordEndToEndTest, FourUncompressedFramesWithEveryReport) {
  const std::string path = home_ + "/four.avi";
  Child c = Record({path, "--frames", "4", "--interval", "250"});
  c.CloseInput();
  const std::vector<std::string> lines = Lines(c);
  ASSERT_EQ(c.Wait(), 0);
  const std::uint64_t size = fs::file_size(path);
  std::vector<std::string> expected{"start: 0 bytes"};
  for (std::uint32_t i = 1; i <= 4; ++i) {
    expected.push_back("frame " + std::to_string(i) + ": " + std::to_string(i * kFrameBytes) +
                       " bytes");
  }
  expected.push_back("stopped: " + std::to_string(size) + " bytes");
  EXPECT_EQ(lines, expected);

  auto probe = ProbeStream(path, "v:0");
  EXPECT_EQ(probe["codec_name"], "rawvideo");
  EXPECT_EQ(probe["width"], "320");
  EXPECT_EQ(probe["height"], "240");
  EXPECT_EQ(probe["r_frame_rate"], "4/1");  // 1000 / 250
  EXPECT_EQ(probe["nb_read_packets"], "4");

  avi::AviReader reader = Read(path);
  const avi::BitmapInfoHeader f = avi::BitmapInfoHeader::Decode(reader.streams()[0].format.data());
  EXPECT_EQ(f.compression, 0u);
  EXPECT_EQ(f.bit_count, 24);
  EXPECT_EQ(f.height, kHeight);  // positive: rows stored bottom-up
  // ffmpeg shows the picture upright: its top row is the last row stored.
  const std::vector<std::uint8_t> stored = reader.ReadChunk(0, 0).value();
  int status = 0;
  const std::string top_down = RunCommand(
      "ffmpeg -v error -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt bgr24 -", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(top_down.size(), kFrameBytes);
  constexpr std::size_t kRow = kWidth * 3;
  EXPECT_EQ(std::memcmp(top_down.data(), stored.data() + (kHeight - 1) * kRow, kRow), 0);
  EXPECT_EQ(std::memcmp(top_down.data() + (kHeight - 1) * kRow, stored.data(), kRow), 0);
}

TEST_F(RecordEndToEndTest, AppendContinuesAFileOfFiftyFrames) {
  const std::string path = home_ + "/fifty.avi";
  {
    Child c = Record({path, "--frames", "50", "--interval", "20"});
    c.CloseInput();
    Lines(c);
    ASSERT_EQ(c.Wait(), 0);
  }
  const std::uint64_t before = fs::file_size(path);
  Child c = Record({path, "--frames", "3", "--interval", "100", "--append"});
  c.CloseInput();
  const std::vector<std::string> lines = Lines(c);
  ASSERT_EQ(c.Wait(), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "start: " + std::to_string(before) + " bytes");
  auto probe = ProbeStream(path, "v:0");
  EXPECT_EQ(probe["nb_read_packets"], "53");
  EXPECT_EQ(probe["r_frame_rate"], "50/1");  // the file's own rate
  EXPECT_EQ(Read(path).streams()[0].chunks.size(), 53u);
}

TEST_F(RecordEndToEndTest, MjpgFramesDecodeWithTheirKeyFlags) {
  const std::string path = home_ + "/mjpg.avi";
  Child c = Record({path, "--frames", "6", "--interval", "40", "--codec", "mjpg", "--quality",
                    "8000", "--size", "640x480"});
  c.CloseInput();
  Lines(c);
  ASSERT_EQ(c.Wait(), 0);
  auto probe = ProbeStream(path, "v:0");
  EXPECT_EQ(probe["codec_name"], "mjpeg");
  EXPECT_EQ(probe["width"], "640");
  EXPECT_EQ(probe["height"], "480");
  EXPECT_EQ(DecodedFrames(path), "6\n");
  // Every Motion JPEG frame stands alone, and the index marks each as a key frame, as ffprobe
  // takes them: a player can seek to any of them.
  avi::AviReader reader = Read(path);
  std::vector<bool> keys;
  for (const auto& chunk : reader.streams()[0].chunks) keys.push_back(chunk.key_frame);
  EXPECT_EQ(keys, std::vector<bool>(6, true));
  EXPECT_EQ(ProbePacketFlags(path, "v:0"), std::vector<std::string>(6, "K_"));
}

// H264: the first frame and every key-frame interval (15 unless the client chose another) a key
// frame, the others predicted; the index and ffprobe agree, and every frame decodes.
TEST_F(RecordEndToEndTest, H264FramesDecodeWithTheirKeyFlags) {
  const std::string path = home_ + "/h264.avi";
  Child c = Record({path, "--frames", "17", "--interval", "40", "--codec", "h264"});
  c.CloseInput();
  Lines(c);
  ASSERT_EQ(c.Wait(), 0);
  auto probe = ProbeStream(path, "v:0");
  EXPECT_EQ(probe["codec_name"], "h264");
  EXPECT_EQ(probe["width"], "320");
  EXPECT_EQ(probe["height"], "240");
  EXPECT_EQ(DecodedFrames(path), "17\n");
  std::vector<std::string> expected(17, "__");
  expected[0] = expected[15] = "K_";
  EXPECT_EQ(ProbePacketFlags(path, "v:0"), expected);
  avi::AviReader reader = Read(path);
  ASSERT_EQ(reader.streams()[0].chunks.size(), 17u);
  for (std::size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(reader.streams()[0].chunks[i].key_frame, i == 0 || i == 15) << i;
  }
}

TEST_F(RecordEndToEndTest, AnIntervalOfZeroFailsWithoutAFile) {
  const std::string path = home_ + "/zero.avi";
  Child c = Record({path, "--frames", "1", "--interval", "0"});
  c.CloseInput();
  Lines(c);
  EXPECT_EQ(WEXITSTATUS(c.Wait()), 1);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(RecordEndToEndTest, StartAndStopWithoutFramesLeavesNoFile) {
  auto r = Recorder::Open();
  ASSERT_TRUE(r);
  const std::string path = home_ + "/empty.avi";
  ASSERT_TRUE(r->Start(path, 100).ok());
  EXPECT_EQ(r->Progress(), 0);
  EXPECT_TRUE(fs::exists(path));
  auto state = r->camera->CaptureState();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state.value().running, 1);
  EXPECT_EQ(state.value().mode, p::capture_mode::kFrameByFrame);
  // A second start while this one runs is refused with error 10.
  Status again = r->Start(home_ + "/other.avi", 100);
  EXPECT_EQ(again.error().code, p::error::kBusy);
  ASSERT_TRUE(r->camera->StopCapture().ok());
  EXPECT_EQ(r->Progress(), 0);
  EXPECT_FALSE(fs::exists(path));
  // Without a capture a frame is refused with error 1... once the request is configured.
  Status frame = r->camera->CaptureFrame();
  EXPECT_FALSE(frame.ok());
}

TEST_F(RecordEndToEndTest, AnUnknownCodecRecordsUncompressed) {
  auto r = Recorder::Open();
  ASSERT_TRUE(r);
  p::CompressionRecord iv50;
  iv50.fourcc = Code("IV50");
  iv50.quality = 5000;
  ASSERT_TRUE(r->camera->SetCompression(iv50).ok());
  const std::string path = home_ + "/iv50.avi";
  ASSERT_TRUE(r->Start(path, 100, true).ok());
  ASSERT_TRUE(r->camera->CaptureFrame().ok());
  ASSERT_TRUE(r->camera->StopCapture().ok());
  EXPECT_EQ(ProbeStream(path, "v:0")["codec_name"], "rawvideo");
}

// Two clients each hold a recorder of their own and report to their own windows.
TEST_F(RecordEndToEndTest, TwoClientsRecordSideBySide) {
  auto a = Recorder::Open();
  auto b = Recorder::Open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Start(home_ + "/a.avi", 100).ok());
  ASSERT_TRUE(b->Start(home_ + "/b.avi", 200).ok());
  EXPECT_EQ(a->Progress(), 0);
  EXPECT_EQ(b->Progress(), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a->camera->CaptureFrame().ok());
    EXPECT_EQ(a->Progress(), (i + 1) * static_cast<std::int64_t>(kFrameBytes));
    if (i < 2) {
      ASSERT_TRUE(b->camera->CaptureFrame().ok());
      EXPECT_EQ(b->Progress(), (i + 1) * static_cast<std::int64_t>(kFrameBytes));
    }
  }
  ASSERT_TRUE(a->camera->StopCapture().ok());
  ASSERT_TRUE(b->camera->StopCapture().ok());
  EXPECT_EQ(ProbeStream(home_ + "/a.avi", "v:0")["nb_read_packets"], "3");
  EXPECT_EQ(ProbeStream(home_ + "/b.avi", "v:0")["nb_read_packets"], "2");
  EXPECT_EQ(ProbeStream(home_ + "/b.avi", "v:0")["r_frame_rate"], "5/1");
}

// A file size limit on the server (inherited from the client that starts it) makes its writes
// fail with EFBIG, which the server takes as a failed write: four lost frames are tolerated, the fifth ends the capture with 1560 and 1544.
TEST_F(RecordEndToEndTest, FailingWritesEndTheCaptureAtTheFifth) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limited = old;
  limited.rlim_cur = 600000;  // room for two frames after the headers
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto r = Recorder::Open();
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(r);

  const std::string path = home_ + "/limited.avi";
  ASSERT_TRUE(r->Start(path, 100).ok());
  EXPECT_EQ(r->Progress(), 0);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(r->camera->CaptureFrame().ok()) << i;
    EXPECT_EQ(r->Progress(), i * static_cast<std::int64_t>(kFrameBytes));
  }
  for (int lost = 1; lost <= 4; ++lost) {
    ASSERT_TRUE(r->camera->CaptureFrame().ok()) << "lost frame " << lost;
    EXPECT_EQ(r->Progress(), 2 * static_cast<std::int64_t>(kFrameBytes));
  }
  Status fifth = r->camera->CaptureFrame();
  EXPECT_FALSE(fifth.ok());
  auto ended = r->notify->WaitMessage(p::notify::kRecordingEnded, kMessageWait);
  ASSERT_TRUE(ended);
  auto finished = r->preview->WaitMessage(p::targeted::kRecordingFinished, kMessageWait);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->lparam, p::targeted::kRecordingUsable);
  ASSERT_TRUE(r->camera->StopCapture().ok());
  EXPECT_EQ(ProbeStream(path, "v:0")["nb_read_packets"], "2");
}

// A capture that ends with 1560 to every client and 1544 (usable file) to its own window.
void ExpectEnded(Recorder& r) {
  EXPECT_TRUE(r.notify->WaitMessage(p::notify::kRecordingEnded, kMessageWait));
  auto finished = r.preview->WaitMessage(p::targeted::kRecordingFinished, kMessageWait);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->lparam, p::targeted::kRecordingUsable);
}

// A finished file holds `frames` frames for ffprobe and for our reader.
void ExpectFrames(const std::string& path, int frames) {
  if (frames == 0) {
    EXPECT_FALSE(fs::exists(path));  // a file without frames is removed at the stop
    return;
  }
  EXPECT_EQ(ProbeStream(path, "v:0")["nb_read_packets"], std::to_string(frames));
  EXPECT_EQ(Read(path).streams()[0].chunks.size(), static_cast<std::size_t>(frames));
}

// Captures on the disk fake: the free-space guard asks on the first frame and then at every 11th
// call while the file grows by a frame (230,400 bytes) at a time; below 8,000,000 free bytes it
// ends the capture. Writes that fail lose their frame; four losses are tolerated, the fifth ends
// the capture. The file keeps the frames written (none: it is removed at the stop).
TEST_F(RecordEndToEndTest, AFullOrFailingDiskEndsTheCapture) {
  struct Case {
    std::string fake;
    int written;  // frames written, each reported with the grown size
    int lost;     // frames lost and tolerated after them, the size unchanged
    bool ended;   // the next frame fails and ends the capture with 1560 and 1544
  } cases[] = {
      {"free=7999999", 0, 0, true},         // refused at the first frame
      {"free=8000000", 11, 0, false},       // enough until the next check
      {"free=10000000", 11, 0, true},       // the 12th call asks again: 7.47 MB are left
      {"writes-fail-after=0", 0, 4, true},  // nothing ever written
      {"writes-fail-after=3", 3, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fake);
    const std::string path = home_ + "/disk.avi";
    {
      ScopedEnvironment fake("VIDANE_DISK_FAKE", c.fake);
      auto r = Recorder::Open();
      ASSERT_TRUE(r);
      ASSERT_TRUE(r->Start(path, 100).ok());
      EXPECT_EQ(r->Progress(), 0);
      for (int i = 1; i <= c.written + c.lost; ++i) {
        ASSERT_TRUE(r->camera->CaptureFrame().ok()) << i;
        EXPECT_EQ(r->Progress(), std::min(i, c.written) * static_cast<std::int64_t>(kFrameBytes));
      }
      if (c.ended) {
        EXPECT_FALSE(r->camera->CaptureFrame().ok());
        ExpectEnded(*r);
      }
      ASSERT_TRUE(r->camera->StopCapture().ok());
    }
    // The next row's server starts afresh with its own fake.
    ASSERT_TRUE(WaitForServerEnd(std::chrono::seconds(10)));
    ASSERT_TRUE(WaitForServerExit(std::chrono::seconds(10)));
    ExpectFrames(path, c.written);
    fs::remove(path);
  }
}

// With the RIFF size lowered, a dozen frames take the file past the first RIFF into OpenDML
// extension RIFFs; ffprobe decodes every frame.
TEST_F(RecordEndToEndTest, AFileCrossingTheOpenDmlSizeIsReadWhole) {
  ScopedEnvironment fake("VIDANE_DISK_FAKE", "opendml-bytes=1000000");
  const std::string path = home_ + "/opendml.avi";
  {
    auto r = Recorder::Open();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Start(path, 40).ok());
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(r->camera->CaptureFrame().ok()) << i;
    ASSERT_TRUE(r->camera->StopCapture().ok());
  }
  avi::AviReader reader = Read(path);
  EXPECT_GE(reader.segments().size(), 3u);
  EXPECT_FALSE(reader.index_rebuilt());
  ExpectFrames(path, 12);
  EXPECT_EQ(DecodedFrames(path), "12\n");
}

// The server killed in the middle of a capture leaves a file both readers read.
TEST_F(RecordEndToEndTest, AKilledServerLeavesAReadableFile) {
  auto r = Recorder::Open();
  ASSERT_TRUE(r);
  const std::string path = home_ + "/killed.avi";
  ASSERT_TRUE(r->Start(path, 100).ok());
  int frames = 0;
  const auto until = Clock::now() + std::chrono::milliseconds(2500);
  while (Clock::now() < until) {
    ASSERT_TRUE(r->camera->CaptureFrame().ok());
    ++frames;
  }
  KillServer();
  r.reset();

  EXPECT_EQ(Read(path).streams()[0].chunks.size(), static_cast<std::size_t>(frames));
  auto probe = ProbeStream(path, "v:0");
  ASSERT_FALSE(probe["nb_read_packets"].empty());
  EXPECT_GE(std::stoi(probe["nb_read_packets"]), 1);
  EXPECT_LE(std::stoi(probe["nb_read_packets"]), frames);
}

}  // namespace
}  // namespace vidane::e2e
