/*
 * Runs one client request on the live simulator: the bytes are decoded into words, parsed, and
 * then either handed to the simulator as a change of its set or dispatched by verb. Each way out
 * goes through one helper, so the reply and the returned status tell the same outcome. Decoding
 * and parsing finish before the simulator is touched, so a malformed request changes nothing.
 */
#include "drivers/sim_control_handler.h"

#include <memory>
#include <string>

#include "drivers/sim_camera_device.h"
#include "drivers/sim_control.h"

namespace vidane::drivers {

using Verb = SimRequest::Verb;

Status HandleSimulatorControl(Simulator& simulator, std::span<const std::uint8_t> request,
                              std::vector<std::uint8_t>* reply) {
  auto finish = [reply](Status status, std::string_view body = {}) {
    // EncodeSimReply copies the body at once, so a view of a temporary, such as the string from
    // FormatDeviceList, is still valid here.
    if (reply) *reply = EncodeSimReply(status, body);
    return status;
  };
  auto words = DecodeSimRequest(request);
  if (!words.ok()) return finish(words.error());
  auto parsed = ParseSimRequest(words.value());
  if (!parsed.ok()) return finish(parsed.error());
  const SimRequest& r = parsed.value();
  // Must come before the switch, which has no cases for the change verbs and would answer them
  // with EINVAL.
  if (r.ChangesSet()) {
    return finish(simulator.Change([&](SimDeviceSet* set) { return ApplySimChange(r, set); }));
  }
  switch (r.verb) {
    case Verb::kList:
      return finish(Status::Ok(), FormatDeviceList(simulator.Devices()));
    case Verb::kEvent:
      // Both values go along whatever the event: a bare "button" passes 1 and 0.
      return finish(simulator.FireEvent(r.event, r.values[0], r.values[1]));
    case Verb::kPower:
      simulator.Power(r.suspend);
      return finish(Status::Ok());
    case Verb::kReload:
      return finish(simulator.Reload());
    case Verb::kStream: {
      const std::shared_ptr<SimCameraDevice> camera = simulator.Table().FindCamera(r.name);
      if (!camera) return finish(Error{ENOENT, "no camera \"" + r.name + "\""});
      return finish(Status::Ok(), camera->StreamReport());
    }
    case Verb::kDialog: {
      // Holding the shared pointer keeps the camera alive while its dialog is used below.
      const std::shared_ptr<SimCameraDevice> camera = simulator.Table().FindCamera(r.name);
      if (!camera) return finish(Error{ENOENT, "no camera \"" + r.name + "\""});
      SimCameraDialog& dialog = camera->Dialog();
      switch (r.dialog) {
        case SimRequest::DialogAction::kShow:
          return finish(Status::Ok(), dialog.Report());
        case SimRequest::DialogAction::kClose:
          if (!dialog.Close()) return finish(Error{ENOENT, "no dialog is open"});
          return finish(Status::Ok());
        case SimRequest::DialogAction::kSet:
          // Changes made in the dialog go straight to the camera.
          if (!dialog.IsOpen()) return finish(Error{ENOENT, "no dialog is open"});
          if (com::Failed(camera->SetProperty(r.values[0], r.values[1]))) {
            return finish(
                Error{EACCES, "the camera refused property " + std::to_string(r.values[0])});
          }
          return finish(Status::Ok());
      }
      return finish(Error{EINVAL, "unhandled dialog action"});
    }
    default:
      return finish(Error{EINVAL, "unhandled command"});
  }
}

}  // namespace vidane::drivers
