/*
 * Records a camera into an AVI file in one of two ways. RecordFrames asks the server for each
 * picture at a steady pace and prints the file size that the server reports after each step.
 * RecordContinuous lets the server record by itself, prints progress taken from the growing file,
 * and reads the finished file for its summary. Both open the camera, attach a window of this
 * process as preview and close the camera at the end; the server's reports arrive at that window,
 * so it is attached before the capture starts.
 */
#include "vidanectl/record_command.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include <filesystem>
#include <iomanip>

#include "avi/headers.h"
#include "avi/reader.h"
#include "vidane/controller.h"
#include "vidane/protocol.h"
#include "vidanectl/camera_commands.h"

namespace vidane::vidanectl {
namespace {

namespace p = ::vidane::protocol;

constexpr std::int32_t kPreviewWidth = 320, kPreviewHeight = 240;
// The server's frame wait is 5 s; its report follows the frame at once.
constexpr std::chrono::milliseconds kReportWait{8000};

// Packs four characters with the first in the lowest byte: "MJPG" becomes 0x47504A4D. The array
// size 5 is four characters and the closing zero, so a literal of another length does not compile.
constexpr std::uint32_t Code(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// The size the server reported with the next progress message.
Result<std::int64_t> NextSize(libvidane::ClientWindow& window, const char* when) {
  // Record calls this once after the start, after each frame and after the stop, in step with the
  // reports; an extra or a left-out call would pair sizes with the wrong step.
  auto message = window.WaitMessage(p::targeted::kRecorderProgress, kReportWait);
  if (!message) {
    return Error{ETIMEDOUT, std::string("no file size reported ") + when};
  }
  return static_cast<std::int64_t>(message->lparam);
}

// A recording is watched in a small window of the client's own while it runs.
Status AttachPreview(libvidane::Controller& controller, libvidane::ClientWindow& window) {
  libvidane::PreviewPlace place;
  place.window = window.handle();
  place.right = kPreviewWidth;
  place.bottom = kPreviewHeight;
  return controller.AttachPreview(place);
}

Status Record(libvidane::Controller& controller, libvidane::ClientWindow& window,
              const RecordRequest& request, std::ostream& out) {
  if (request.width) {
    if (Status s = controller.SetVideoSize(*request.width, *request.height); !s.ok()) return s;
  }
  if (Status s = AttachPreview(controller, window); !s.ok()) return s;

  const std::optional<std::uint32_t> code = CodecCode(request.codec);
  if (!code) return Error{EINVAL, "unknown codec " + request.codec};
  // Code 0 is "none": the client's compressor setting stays as it is, and the capture is marked as
  // not compressed instead.
  if (*code != 0) {
    auto compression = controller.Compression();
    if (!compression) return compression.error();
    // Starts from the present settings, so that fields other than codec and quality keep their
    // values.
    p::CompressionRecord wanted = compression.value();
    wanted.fourcc = *code;
    wanted.quality = request.quality.value_or(-1);
    if (Status s = controller.SetCompression(wanted); !s.ok()) return s;
  }

  p::CaptureRequest capture;
  // A path as long as the field is refused too, which leaves at least one byte after it.
  if (request.file.size() >= sizeof capture.file_path) {
    return Error{ENAMETOOLONG, "the path " + request.file + " is too long"};
  }
  std::memcpy(capture.file_path, request.file.data(), request.file.size());
  capture.frame_interval_ms = request.interval_ms;
  capture.mode = p::capture_mode::kFrameByFrame;
  capture.compress = *code != 0 ? 1 : 0;
  capture.append = request.append ? p::CaptureRequest::kAppend : 0;
  if (Status s = controller.StartCapture(capture); !s.ok()) return s;
  auto started = NextSize(window, "at the start");
  // Without the first report the recording is given up, but it has been started, so it is stopped
  // before leaving.
  if (!started) {
    (void)controller.StopCapture();
    return started.error();
  }
  out << "start: " << started.value() << " bytes" << std::endl;

  Status result;
  auto next = std::chrono::steady_clock::now();
  for (std::int32_t i = 1; i <= request.frames && result.ok(); ++i) {
    std::this_thread::sleep_until(next);
    // Counts from the planned time, not from now, so delays do not add up: at 100 ms a frame taken
    // at 230 instead of 200 is still followed by one due at 300. When a whole interval was missed,
    // sleep_until returns at once and the loop catches up.
    next += std::chrono::milliseconds(request.interval_ms);
    result = controller.CaptureFrame();
    if (!result.ok()) break;
    auto size = NextSize(window, "after a frame");
    if (!size) {
      result = size.error();
      break;
    }
    out << "frame " << i << ": " << size.value() << " bytes" << std::endl;
  }
  // Reached after a failed frame as well, so the file gets closed; the return below prefers the
  // earlier error to one from stopping.
  Status stopped = controller.StopCapture();
  if (stopped.ok()) {
    auto size = NextSize(window, "at the end");
    if (size) out << "stopped: " << size.value() << " bytes" << std::endl;
  }
  return result.ok() ? stopped : result;
}

// The sound of recordings with --audio: CD quality.
constexpr std::int32_t kAudioChannels = 2, kAudioRate = 44100, kAudioBits = 16;
// How long the server may take to report the closed file.
constexpr std::chrono::milliseconds kFinishWait{10000};

// Uses the form of file_size that does not throw: a file not there yet counts as 0 bytes.
std::uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Frames in the file so far, from its headers, which the server keeps at most a second behind
// the data it wrote; 0 before the first header update.
std::uint64_t RecordedFrames(const std::string& path) {
  auto reader = avi::AviReader::OpenHeaders(path);
  if (!reader) return 0;
  auto video = reader.value().FindStream(avi::kStreamTypeVideo);
  return video ? reader.value().streams()[*video].header.length : 0;
}

std::string ProgressLine(std::int64_t elapsed_seconds, const std::string& path) {
  std::ostringstream line;
  line << "recording: " << elapsed_seconds << " s, " << RecordedFrames(path) << " frames, "
       << FileSize(path) << " bytes";
  return line.str();
}

Status RecordRunning(libvidane::Controller& controller, libvidane::ClientWindow& window,
                     const RecordRequest& request, std::ostream& out,
                     const std::atomic<bool>& stop, bool terminal) {
  if (Status s = AttachPreview(controller, window); !s.ok()) return s;
  const std::optional<std::uint32_t> code = CodecCode(request.codec);
  if (!code) return Error{EINVAL, "unknown codec " + request.codec};
  // A recording always goes through the compressor the client names: "none" names none.
  auto compression = controller.Compression();
  if (!compression) return compression.error();
  p::CompressionRecord wanted = compression.value();
  wanted.fourcc = *code;
  wanted.quality = request.quality.value_or(-1);
  if (Status s = controller.SetCompression(wanted); !s.ok()) return s;
  if (request.audio) {
    if (Status s = controller.SetAudioFormat(kAudioChannels, kAudioRate, kAudioBits); !s.ok()) {
      return s;
    }
  }
  p::CaptureRequest capture;
  if (request.file.size() >= sizeof capture.file_path) {
    return Error{ENAMETOOLONG, "the path " + request.file + " is too long"};
  }
  std::memcpy(capture.file_path, request.file.data(), request.file.size());
  capture.frame_interval_ms = request.interval_ms;
  capture.mode = request.native ? p::capture_mode::kRecordingAtCameraRate
                                : p::capture_mode::kRecordingAtInterval;
  capture.record_audio = request.audio ? 1 : 0;
  // A refusal says the server's error code and its meaning.
  if (Status s = controller.StartCapture(capture); !s.ok()) return s;
  const auto begin = std::chrono::steady_clock::now();
  // Needs request.seconds to be set; RunRecord comes here only then.
  const auto end = begin + std::chrono::seconds(*request.seconds);
  auto next = begin + std::chrono::seconds(1);
  std::size_t shown = 0;  // length of the progress line on the terminal
  while (!stop.load() && std::chrono::steady_clock::now() < end) {
    // The short sleep bounds how long a Ctrl-C goes unnoticed; reports still come once a second,
    // through `next`.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::chrono::steady_clock::now() < next) continue;
    // Taken from the planned time, so the lines count 1, 2, 3 even when a round ran late.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(next - begin).count();
    next += std::chrono::seconds(1);
    // A recording the server ended (suspend, the camera gone) is not waited out.
    auto state = controller.CaptureState();
    // Only a successful answer that says "not running" ends the loop; a failed query is passed
    // over.
    if (state && state.value().running == 0) {
      if (terminal) out << std::endl;
      // The line break has been written already; 0 keeps the code after the loop from adding
      // another.
      shown = 0;
      out << "the server ended the recording after " << elapsed << " s" << std::endl;
      break;
    }
    std::string line = ProgressLine(elapsed, request.file);
    if (terminal) {
      const std::size_t length = line.size();
      // Covers what a longer line left behind: after 48 characters, a line of 45 gets 3 spaces.
      if (length < shown) line.append(shown - length, ' ');
      shown = length;
      out << '\r' << line << std::flush;
    } else {
      out << line << std::endl;
    }
  }
  if (shown > 0) out << std::endl;
  Status stopped = controller.StopCapture();
  if (!stopped.ok()) return stopped;
  // The server reports the closed file to the preview window.
  (void)window.WaitMessage(p::targeted::kRecordingFinished, kFinishWait);
  // Decides whether the recording succeeded. The wait above may run out without harm as long as
  // the file can be read.
  auto reader = avi::AviReader::Open(request.file);
  if (!reader) return Error{EIO, "the recording " + request.file + " cannot be read"};
  std::uint64_t frames = 0;
  double seconds = 0;
  if (auto video = reader.value().FindStream(avi::kStreamTypeVideo)) {
    const avi::StreamInfo& info = reader.value().streams()[*video];
    frames = info.chunks.size();
    if (info.header.rate != 0) {
      // A frame lasts scale / rate seconds: 50 frames with scale 1 and rate 10 last 5.00 s. A rate
      // of 0 would divide by zero, so the duration then stays 0.
      seconds = static_cast<double>(frames) * info.header.scale / info.header.rate;
    }
  }
  out << "file: " << request.file << std::endl;
  out << "duration: " << std::fixed << std::setprecision(2) << seconds << " s" << std::endl;
  out << "frames: " << frames << std::endl;
  out << "size: " << FileSize(request.file) << " bytes" << std::endl;
  return Status::Ok();
}

}  // namespace

Status RecordContinuous(libvidane::Client& client, const RecordRequest& request,
                        std::ostream& out, const std::atomic<bool>& stop, bool terminal) {
  IVidaneCtrl* ctrl = client.ctrl();
  if (!ctrl) return Error{ENOTCONN, "the server object is gone"};
  libvidane::Controller controller(*ctrl);
  // The window comes before the camera, so a failure here leaves no camera to close.
  auto window = client.CreateWindow();
  if (!window) return window.error();
  if (Status opened = OpenCamera(controller, request.camera); !opened.ok()) return opened;
  if (request.width) {
    if (Status s = controller.SetVideoSize(*request.width, *request.height); !s.ok()) {
      (void)controller.CloseCamera();
      return s;
    }
  }
  Status result = RecordRunning(controller, *window.value(), request, out, stop, terminal);
  (void)controller.CloseCamera();
  return result;
}

// Zero and empty differ: "none" is a known name whose code is 0, an unknown name gives no value.
// Names are matched exactly, in lower case.
std::optional<std::uint32_t> CodecCode(const std::string& name) {
  if (name == "none") return 0u;
  if (name == "mjpg") return Code("MJPG");
  if (name == "h264") return Code("H264");
  return std::nullopt;
}

Status RecordFrames(libvidane::Client& client, const RecordRequest& request, std::ostream& out) {
  IVidaneCtrl* ctrl = client.ctrl();
  if (!ctrl) return Error{ENOTCONN, "the server object is gone"};
  libvidane::Controller controller(*ctrl);
  auto window = client.CreateWindow();
  if (!window) return window.error();
  if (Status opened = OpenCamera(controller, request.camera); !opened.ok()) return opened;
  // The result is kept rather than returned at once, so the camera is closed whether recording
  // worked or not.
  Status result = Record(controller, *window.value(), request, out);
  (void)controller.CloseCamera();
  return result;
}

}  // namespace vidane::vidanectl
