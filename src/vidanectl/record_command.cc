#include "vidanectl/record_command.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "vidane/controller.h"
#include "vidane/protocol.h"
#include "vidanectl/camera_commands.h"

namespace vidane::vidanectl {
namespace {

namespace p = ::vidane::protocol;

constexpr std::int32_t kPreviewWidth = 320, kPreviewHeight = 240;
// The server's frame wait is 5 s; its report follows the frame at once.
constexpr std::chrono::milliseconds kReportWait{8000};

constexpr std::uint32_t Code(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// The size the server reported with the next progress message.
Result<std::int64_t> NextSize(libvidane::ClientWindow& window, const char* when) {
  auto message = window.WaitMessage(p::targeted::kRecorderProgress, kReportWait);
  if (!message) {
    return Error{ETIMEDOUT, std::string("no file size reported ") + when};
  }
  return static_cast<std::int64_t>(message->lparam);
}

Status Record(libvidane::Controller& controller, libvidane::ClientWindow& window,
              const RecordRequest& request, std::ostream& out) {
  if (request.width) {
    if (Status s = controller.SetVideoSize(*request.width, *request.height); !s.ok()) return s;
  }
  libvidane::PreviewPlace place;
  place.window = window.handle();
  place.right = kPreviewWidth;
  place.bottom = kPreviewHeight;
  if (Status s = controller.AttachPreview(place); !s.ok()) return s;

  const std::optional<std::uint32_t> code = CodecCode(request.codec);
  if (!code) return Error{EINVAL, "unknown codec " + request.codec};
  if (*code != 0) {
    auto compression = controller.Compression();
    if (!compression) return compression.error();
    p::CompressionRecord wanted = compression.value();
    wanted.fourcc = *code;
    wanted.quality = request.quality.value_or(-1);
    if (Status s = controller.SetCompression(wanted); !s.ok()) return s;
  }

  p::CaptureRequest capture;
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
  if (!started) {
    (void)controller.StopCapture();
    return started.error();
  }
  out << "start: " << started.value() << " bytes" << std::endl;

  Status result;
  auto next = std::chrono::steady_clock::now();
  for (std::int32_t i = 1; i <= request.frames && result.ok(); ++i) {
    std::this_thread::sleep_until(next);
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
  Status stopped = controller.StopCapture();
  if (stopped.ok()) {
    auto size = NextSize(window, "at the end");
    if (size) out << "stopped: " << size.value() << " bytes" << std::endl;
  }
  return result.ok() ? stopped : result;
}

}  // namespace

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
  Status result = Record(controller, *window.value(), request, out);
  (void)controller.CloseCamera();
  return result;
}

}  // namespace vidane::vidanectl
