#include "vidanectl/motion_command.h"

#include <algorithm>
#include <cerrno>

#include "vidanectl/camera_commands.h"

namespace vidane::vidanectl {

namespace {

constexpr std::uint32_t kMotionMessage = 1533;
constexpr std::uint64_t kLevel = 0, kSettling = 1, kStateChanged = 2;
constexpr std::int32_t kMotionDetection = 19, kMotionSensitivity = 20;
// The preview window's place in its client area (command 10's WindowBlock).
constexpr std::int32_t kPreviewWidth = 320, kPreviewHeight = 240;
constexpr std::size_t kBarWidth = 20;

Status SetProperty(ipc::IVidaneCtrl& ctrl, std::int32_t property, std::int32_t value,
                   const std::string& step) {
  std::uint8_t block[4];
  WriteI32(block, value);
  if (ctrl.SendCommand(5, property, 0, block, sizeof block, nullptr, 0) != com::S_OK) {
    return StepFailed(ctrl, step);
  }
  return Status::Ok();
}

}  // namespace

std::string FormatMotionMessage(std::uint64_t wparam, std::int64_t lparam, bool measured) {
  switch (wparam) {
    case kSettling:
      return "settling";
    case kStateChanged:
      return measured ? "measuring" : "on";
    case kLevel: {
      const std::int64_t level = std::clamp<std::int64_t>(lparam, 0, 100);
      const auto filled = static_cast<std::size_t>((level * kBarWidth + 50) / 100);
      std::string line = "level " + std::to_string(lparam);
      line.resize(std::max<std::size_t>(line.size(), 10), ' ');
      return line + "|" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + "|";
    }
  }
  return "motion wparam=" + std::to_string(wparam) + " lparam=" + std::to_string(lparam);
}

Status WatchMotion(libvidane::Client& client, const MotionRequest& request, std::ostream& out) {
  ipc::IVidaneCtrl* ctrl = client.ctrl();
  if (!ctrl) return Error{ENOTCONN, "the server object is gone"};
  auto window = client.CreateWindow();
  if (!window) return window.error();
  if (Status opened = OpenCamera(*ctrl, request.camera); !opened.ok()) return opened;

  // The motion messages go to the client's preview window.
  std::uint8_t preview[32] = {};
  WriteI32(preview, sizeof preview);
  WriteI32(preview + 4, 7);
  WriteI32(preview + 8, static_cast<std::int32_t>(window.value()->handle()));
  WriteI32(preview + 20, kPreviewWidth);
  WriteI32(preview + 24, kPreviewHeight);
  WriteI32(preview + 28, 1);
  ctrl->SendCommand(10, 0, 0, preview, sizeof preview, nullptr, 0);  // S_FALSE whatever happens

  Status result = Status::Ok();
  if (request.sensitivity) {
    result = SetProperty(*ctrl, kMotionSensitivity, *request.sensitivity,
                         "setting the sensitivity " + std::to_string(*request.sensitivity));
  }
  if (result.ok()) {
    result = SetProperty(*ctrl, kMotionDetection, 1, "switching motion detection on");
  }
  if (result.ok()) {
    const auto end = std::chrono::steady_clock::now() + request.duration;
    bool measured = false;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
      const auto message = window.value()->WaitMessage(kMotionMessage, left);
      if (!message) break;
      out << FormatMotionMessage(message->wparam, message->lparam, measured) << std::endl;
      if (message->wparam == kSettling) measured = true;
    }
    result = SetProperty(*ctrl, kMotionDetection, 0, "switching motion detection off");
  }
  ctrl->SendCommand(4, 0, 0, nullptr, 0, nullptr, 0);
  return result;
}

}  // namespace vidane::vidanectl
