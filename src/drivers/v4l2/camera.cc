/*
 * Opens a V4L2 node, checks that it can stream video in a decodable format, and answers property
 * and kernel-streaming requests on it. Property requests that come through the handle end in the
 * same GetProperty and SetProperty as direct calls; ids not handled there go on to the controls.
 * Enabling the button event starts a watcher thread, which outlives a disable and ends with the
 * camera. Watcher and callers share the event table and the latch, both under lock_.
 */
#include "drivers/v4l2/camera.h"

#include <linux/input-event-codes.h>
#include <linux/videodev2.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "drivers/camera_property_value.h"
#include "drivers/ks_sets.h"
#include "platform/log.h"

namespace vidane::drivers::v4l2 {
namespace {

constexpr char kLog[] = "driver";
// Roughly bounds how long the destructor waits in Join, since the watcher checks its flag between
// waits of this length.
constexpr int kButtonWaitMs = 100;
constexpr auto kButtonLookAgain = std::chrono::seconds(1);

bool IsCameraEvent(std::uint32_t id) {
  return id == kEventButton || id == kEventVideoButton || id == kEventPower ||
         id == kEventVideoSignal;
}

}  // namespace

Result<std::shared_ptr<V4l2Camera>> V4l2Camera::Open(std::shared_ptr<DeviceAccess> access,
                                                     const VideoNode& node) {
  auto opened = access->Open(node.devnode);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<DeviceFile> file = std::move(opened.value());
  v4l2_capability cap{};
  if (int e = file->Ioctl(VIDIOC_QUERYCAP, &cap); e != 0) {
    return Error::FromErrno("QUERYCAP " + node.devnode, e);
  }
  // capabilities covers the whole device, device_caps just this node; without the choice a
  // metadata node of the same camera could pass the capture test.
  const std::uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
    return Error{ENODEV, node.devnode + ": no video capture with streaming"};
  }
  std::string card(reinterpret_cast<const char*>(cap.card),
                   strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
  if (card.empty()) card = node.devnode;
  std::vector<CameraFormat> formats = EnumerateFormats(*file, card + " (" + node.devnode + ")");
  if (formats.empty()) return Error{ENODEV, node.devnode + ": no format the server can decode"};
  return std::make_shared<V4l2Camera>(std::move(access), node, std::move(file), std::move(card),
                                      std::move(formats));
}

// Members are initialised in the order the class declares them: who_ reads card_ and node_ because
// the parameters are already moved from, and controls_ refers to *file_, so file_ must stay
// declared before it.
V4l2Camera::V4l2Camera(std::shared_ptr<DeviceAccess> access, VideoNode node,
                       std::shared_ptr<DeviceFile> file, std::string card,
                       std::vector<CameraFormat> formats, dshow::KsEventHandles& handles)
    : access_(std::move(access)),
      node_(std::move(node)),
      file_(std::move(file)),
      card_(std::move(card)),
      who_(card_ + " (" + node_.devnode + ")"),
      formats_(std::move(formats)),
      handles_(handles),
      controls_(*file_) {}

// The flag is cleared first, as Join returns only once WatchButton has seen it; the thread uses
// access_, node_ and the latch, so it must end before they go.
V4l2Camera::~V4l2Camera() {
  watching_.store(false);
  if (watcher_) (void)watcher_->Join();
}

com::HRESULT V4l2Camera::GetProperty(std::uint32_t id, std::uint32_t* value) {
  switch (id) {
    case kPropProductId:
      if (node_.vendor_id != kOurVendorId) return com::E_PROP_ID_UNSUPPORTED;
      *value = node_.product_id;
      return com::S_OK;
    case kPropButtonPressed: {
      // Read and clear are one step under the lock, so a press goes to one reader and a later
      // press is kept for the next read.
      platform::LockHolder h(lock_);
      *value = std::exchange(button_latch_, 0);
      return com::S_OK;
    }
    case kPropVideoButton:
    case kPropPowerFirst:
    case kPropPowerSecond:
    case kPropVideoSignal:
      *value = 0;
      return com::S_OK;
    default:
      return controls_.Get(id, value);
  }
}

com::HRESULT V4l2Camera::SetProperty(std::uint32_t id, std::uint32_t value) {
  if (id == kPropProductId) return com::E_ACCESSDENIED;
  const com::HRESULT hr = controls_.Set(id, value);
  if (com::Failed(hr)) {
    VIDANE_LOG_INFO(kLog, "%s: property %u refused (no such control)", who_.c_str(), id);
  }
  return hr;
}

com::HRESULT V4l2Camera::KsRequest(std::uint32_t code, const void* in, std::uint32_t in_size,
                                   void* out, std::uint32_t out_size, std::uint32_t* returned) {
  if (returned) *returned = 0;
  if ((in_size > 0 && !in) || (out_size > 0 && !out)) return com::E_POINTER;
  dshow::KsIdentifier request;
  // A disable names no set or id, so its input is not parsed and may be empty.
  if (code != dshow::IOCTL_KS_DISABLE_EVENT) {
    if (in_size < sizeof request) return com::E_INVALIDARG;
    std::memcpy(&request, in, sizeof request);
  }
  switch (code) {
    case dshow::IOCTL_KS_PROPERTY: {
      if (!(request.Set == kCameraPropertySet)) return com::E_PROP_SET_UNSUPPORTED;
      return ServeCameraProperty(
          request.Flags, request.Id, out, out_size, returned,
          [this](std::uint32_t id, std::uint32_t* v) { return GetProperty(id, v); },
          [this](std::uint32_t id, std::uint32_t v) { return SetProperty(id, v); });
    }
    case dshow::IOCTL_KS_ENABLE_EVENT: {
      if (!(request.Set == kCameraEventSet)) return com::E_PROP_SET_UNSUPPORTED;
      if (!IsCameraEvent(request.Id)) return com::E_PROP_ID_UNSUPPORTED;
      if (request.Flags != dshow::KSEVENT_TYPE_ENABLE) return com::E_INVALIDARG;
      dshow::KsEventData data;
      if (out_size < sizeof data) return com::E_INVALIDARG;
      // The event data comes in through the out buffer; nothing is written back to it.
      std::memcpy(&data, out, sizeof data);
      if (data.NotificationType != dshow::KSEVENTF_EVENT_HANDLE) return com::E_INVALIDARG;
      return EnableEvent(request.Id, data.EventHandle);
    }
    case dshow::IOCTL_KS_DISABLE_EVENT: {
      platform::LockHolder h(lock_);
      // Drops every enabled event at once; the watcher runs on, so presses still set the latch.
      events_.clear();
      return com::S_OK;
    }
    default:
      return com::E_NOTIMPL;
  }
}

com::HRESULT V4l2Camera::EnableEvent(std::uint32_t id, std::uint32_t handle) {
  std::shared_ptr<platform::Event> event = handles_.Find(handle);
  if (!event) return com::E_INVALIDARG;
  {
    platform::LockHolder h(lock_);
    // Held weakly: the table does not keep the event alive, and enabling the same id again
    // replaces the earlier event.
    events_[id] = event;
  }
  if (id == kEventButton) StartButtonWatch();
  return com::S_OK;
}

void V4l2Camera::ButtonPressed() {
  std::shared_ptr<platform::Event> event;
  {
    platform::LockHolder h(lock_);
    button_latch_ = 1;
    auto it = events_.find(kEventButton);
    // A strong reference taken under the lock keeps the event alive until Set, which runs after
    // the lock is released; null when the event is already gone.
    if (it != events_.end()) event = it->second.lock();
  }
  VIDANE_LOG_INFO(kLog, "%s: button pressed", who_.c_str());
  if (event) event->Set();
}

void V4l2Camera::StartButtonWatch() {
  // An empty USB path would match any non-USB input device in WatchButton, so no watch starts. The
  // flag must be set before the thread runs, or its loop would end at once.
  if (node_.usb_syspath.empty() || watching_.exchange(true)) return;
  auto thread = platform::Thread::Create([this] { WatchButton(); }, "v4l2-button");
  if (!thread.ok()) {
    VIDANE_LOG_WARNING(kLog, "%s: no button thread: %s", who_.c_str(),
                       thread.error().message.c_str());
    // Lets a later enable of the button event try again.
    watching_.store(false);
    return;
  }
  watcher_ = std::move(thread.value());
  watcher_->Resume();
}

void V4l2Camera::WatchButton() {
  std::unique_ptr<InputFile> input;
  auto next_look = std::chrono::steady_clock::time_point{};
  while (watching_.load()) {
    if (!input) {
      // The button's input device may come a moment after the camera's node.
      if (std::chrono::steady_clock::now() < next_look) {
        // Sleeps in short steps rather than until next_look, so that a cleared flag is noticed
        // within one step.
        std::this_thread::sleep_for(std::chrono::milliseconds(kButtonWaitMs));
        continue;
      }
      next_look = std::chrono::steady_clock::now() + kButtonLookAgain;
      for (const InputNode& n : access_->InputNodes()) {
        if (n.usb_syspath != node_.usb_syspath) continue;
        auto opened = access_->OpenInput(n.devnode);
        if (opened.ok()) {
          input = std::move(opened.value());
          VIDANE_LOG_INFO(kLog, "%s: button read from %s", who_.c_str(), n.devnode.c_str());
          break;
        }
      }
      continue;
    }
    auto events = input->Read(kButtonWaitMs);
    if (!events.ok()) {
      input.reset();  // gone with the camera; a replugged one is looked for again
      continue;
    }
    for (const InputEvent& e : events.value()) {
      // evdev reports 1 for a press, 0 for a release and 2 for autorepeat, so a held button counts
      // as one press.
      if (e.type == EV_KEY && e.code == KEY_CAMERA && e.value == 1) ButtonPressed();
    }
  }
}

com::ComPtr<dshow::IKsHandle> V4l2KsHandle::Create(std::shared_ptr<V4l2Camera> camera) {
  return com::ComPtr<dshow::IKsHandle>::Adopt(com::MakeObject<V4l2KsHandle>(std::move(camera)));
}

com::HRESULT V4l2KsHandle::NonDelegatingQueryInterface(const com::IID& iid, void** out) {
  if (iid == dshow::IKsHandle::kIid) return GetInterface(static_cast<dshow::IKsHandle*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

}  // namespace vidane::drivers::v4l2
