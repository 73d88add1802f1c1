/*
 * Turns motion detection on for a limited time and prints each motion message as a line of text.
 * WatchMotion opens the camera, makes its own window the preview and waits on that window until
 * the time is over; FormatMotionMessage words each message. The two share one piece of state,
 * whether the settling message has been seen, because the same state message means different
 * things before and after it.
 */
#include "vidanectl/motion_command.h"

#include <algorithm>
#include <cerrno>

#include "vidane/controller.h"
#include "vidane/protocol.h"
#include "vidanectl/camera_commands.h"

namespace vidane::vidanectl {

namespace {

namespace p = ::vidane::protocol;

// The preview window's place in its client area.
constexpr std::int32_t kPreviewWidth = 320, kPreviewHeight = 240;
constexpr std::size_t kBarWidth = 20;

}  // namespace

std::string FormatMotionMessage(std::uint64_t wparam, std::int64_t lparam, bool measured) {
  switch (wparam) {
    case p::targeted::kMotionSettling:
      return "settling";
    case p::targeted::kMotionStateChanged:
      return measured ? "measuring" : "on";
    case p::targeted::kMotionLevel: {
      const std::int64_t level = std::clamp<std::int64_t>(lparam, 0, 100);
      // Rounds to the nearest of 20 steps: level 37 gives (740 + 50) / 100 = 7 marks, level 2
      // gives none and level 3 gives one. The clamp above keeps `filled` within 20, so the
      // subtraction below cannot wrap.
      const auto filled = static_cast<std::size_t>((level * kBarWidth + 50) / 100);
      std::string line = "level " + std::to_string(lparam);
      // Pads "level 5" and "level 100" alike to ten characters, so the bars line up.
      line.resize(std::max<std::size_t>(line.size(), 10), ' ');
      return line + "|" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + "|";
    }
  }
  return "motion wparam=" + std::to_string(wparam) + " lparam=" + std::to_string(lparam);
}

Status WatchMotion(libvidane::Client& client, const MotionRequest& request, std::ostream& out) {
  IVidaneCtrl* ctrl = client.ctrl();
  if (!ctrl) return Error{ENOTCONN, "the server object is gone"};
  libvidane::Controller controller(*ctrl);
  auto window = client.CreateWindow();
  if (!window) return window.error();
  if (Status opened = OpenCamera(controller, request.camera); !opened.ok()) return opened;

  // The motion messages go to the client's preview window.
  libvidane::PreviewPlace place;
  place.window = window.value()->handle();
  place.right = kPreviewWidth;
  place.bottom = kPreviewHeight;
  Status result = controller.AttachPreview(place);
  if (result.ok() && request.sensitivity) {
    result = controller.SetMotionSensitivity(*request.sensitivity);
  }
  if (result.ok()) result = controller.SetMotionDetection(true);
  if (result.ok()) {
    const auto end = std::chrono::steady_clock::now() + request.duration;
    bool measured = false;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
      const auto message = window.value()->WaitMessage(p::targeted::kMotion, left);
      if (!message) break;
      out << FormatMotionMessage(message->wparam, message->lparam, measured) << std::endl;
      // Set after printing, so the next state message reads "measuring".
      if (message->wparam == p::targeted::kMotionSettling) measured = true;
    }
    result = controller.SetMotionDetection(false);
  }
  (void)controller.CloseCamera();
  return result;
}

}  // namespace vidane::vidanectl
