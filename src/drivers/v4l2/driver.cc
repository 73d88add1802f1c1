/*
 * Ties the V4L2 cameras to a server: parses the choice of drivers, registers a V4l2DeviceProvider
 * for the driver's lifetime and runs the text commands that steer recorded cameras. Start picks
 * the DeviceAccess, real or recorded, and everything after that goes through the same path. With
 * recorded cameras access_ and fake_ point to one object, so a command given to HandleFakeControl
 * shows up in what the provider lists and its filters stream.
 */
#include "drivers/v4l2/driver.h"

#include <strings.h>

#include <sstream>

#include "drivers/v4l2/device_provider.h"
#include "dshow/media_guids.h"
#include "platform/log.h"
#include "platform/message.h"
#include "platform/power_broadcast.h"
#include "platform/window.h"

namespace vidane::drivers::v4l2 {

namespace {

// The sizes are compared first because strncasecmp gets one length for both texts, and a
// string_view need not end in a NUL.
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<DriverChoice> ParseDriverChoice(std::string_view text) {
  DriverChoice choice;
  // An untouched DriverChoice is what "auto" means: V4L2 on, and the simulated camera if no real
  // one is found.
  if (text.empty() || Same(text, "auto")) return choice;
  if (Same(text, "v4l2")) {
    // v4l2 keeps its default of true here and in the "both" case, so only sim has to be set.
    choice.sim = DriverChoice::Sim::kNever;
  } else if (Same(text, "sim")) {
    choice.v4l2 = false;
    choice.sim = DriverChoice::Sim::kAlways;
  } else if (Same(text, "both") || Same(text, "v4l2,sim") || Same(text, "sim,v4l2")) {
    choice.sim = DriverChoice::Sim::kAlways;
  } else {
    return Error{EINVAL, "unknown drivers \"" + std::string(text) + "\" (auto, v4l2, sim or both)"};
  }
  return choice;
}

V4l2Driver::V4l2Driver(std::shared_ptr<DeviceAccess> access, std::shared_ptr<FakeDeviceAccess> fake,
                       dshow::DeviceProviderRegistry* providers)
    : access_(std::move(access)), fake_(std::move(fake)), providers_(providers) {
  registration_ = providers_->Register(V4l2DeviceProvider::Create(access_));
}

// Withdraws the provider by the number Register gave, so providers_ must outlive the driver.
V4l2Driver::~V4l2Driver() { providers_->Unregister(registration_); }

Result<std::unique_ptr<V4l2Driver>> V4l2Driver::Start(std::optional<std::string> fake_folder) {
  if (!fake_folder) return std::make_unique<V4l2Driver>(SystemDeviceAccess(), nullptr);
  auto fake = FakeDeviceAccess::Load(*fake_folder);
  if (!fake.ok()) return fake.error();
  VIDANE_LOG_WARNING("driver", "V4L2 cameras are the recorded ones of %s, not real devices",
                     fake_folder->c_str());
  // The same object goes in twice, once as the DeviceAccess that lists and opens cameras and once
  // as the fake that takes commands.
  return std::make_unique<V4l2Driver>(fake.value(), fake.value());
}

// Asks a provider of its own rather than the registry, so cameras of other drivers, such as the
// simulated one, do not count. Each call opens the nodes again, and recorded cameras count as
// cameras.
bool V4l2Driver::HasCameras() {
  auto provider = V4l2DeviceProvider::Create(access_);
  std::vector<com::ComPtr<dshow::IMoniker>> devices;
  return com::Succeeded(provider->ListDevices(dshow::CLSID_VideoInputDeviceCategory, &devices)) &&
         !devices.empty();
}

bool V4l2Driver::HandleFakeControl(std::span<const std::uint8_t> request,
                                   std::vector<std::uint8_t>* reply) {
  const std::string_view text(reinterpret_cast<const char*>(request.data()), request.size());
  if (!fake_ || !text.starts_with(kFakeControlPrefix)) return false;
  std::vector<std::string> words;
  std::istringstream lines{std::string(text.substr(kFakeControlPrefix.size()))};
  // One word per line, so a camera name may hold spaces: "fake\nbusy\nDesk cam\non\n" gives
  // "busy", "Desk cam" and "on".
  for (std::string w; std::getline(lines, w);) words.push_back(w);
  std::string out;
  bool ok = true;
  bool changed_devices = false;
  // n counts the verb too: "busy" alone fails need(3) with "expected 2 argument(s)". On failure
  // the else-if chain goes on, but no later verb matches and ok is already false, so this message
  // stands.
  auto need = [&](std::size_t n) {
    if (words.size() == n) return true;
    ok = false;
    out = "expected " + std::to_string(n - 1) + " argument(s)";
    return false;
  };
  auto known = [&](bool found) {
    if (!found) {
      ok = false;
      out = "no recorded camera \"" + words[1] + "\"";
    }
  };
  const std::string verb = words.empty() ? "" : words[0];
  if (verb == "list" && need(1)) {
    for (const std::string& name : fake_->Cameras()) out += name + "\n";
  } else if ((verb == "plug" || verb == "unplug") && need(2)) {
    known(fake_->Plug(words[1], verb == "plug"));
    // A name that was not found changes nothing, so it must not set off a re-scan.
    changed_devices = ok;
  } else if ((verb == "busy" || verb == "stall") && need(3)) {
    const bool on = words[2] == "on";
    if (!on && words[2] != "off") {
      ok = false;
      out = "on or off, not \"" + words[2] + "\"";
    } else {
      known(verb == "busy" ? fake_->SetBusy(words[1], on) : fake_->Stall(words[1], on));
    }
  } else if (verb == "error" && need(3)) {
    known(fake_->MarkErroneous(words[1], std::atoi(words[2].c_str())));
  } else if (verb == "button" && need(2)) {
    known(fake_->PressButton(words[1]));
  } else if ((verb == "suspend" || verb == "resume") && need(1)) {
    // The system's sleep, as logind's PrepareForSleep would announce it.
    platform::BroadcastSleep(verb == "suspend");
  } else if (ok && out.empty()) {
    // Reached with ok still true only when no verb matched, an empty request included.
    ok = false;
    out = "unknown fake command \"" + verb + "\"";
  }
  const std::string bytes = ok ? "ok\n" + out : "error\n" + out + "\n";
  reply->assign(bytes.begin(), bytes.end());
  // A real device change comes to the server from udev; the recorded cameras broadcast theirs.
  if (changed_devices) {
    // Sent after Plug has returned and let go of the fake's lock, so a listener may list the
    // cameras at once.
    platform::BroadcastMessage(platform::kMsgDeviceChange, platform::kDeviceNodesChanged);
  }
  return true;
}

}  // namespace vidane::drivers::v4l2
