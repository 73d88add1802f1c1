// One open V4L2 camera as the driver's filter, pins and handle share it: the open node, what
// the camera said of itself (card name, formats), its controls, the camera property set and the
// kernel-streaming requests of its handle, and its button.
//
// Camera property set (IKsPropertySet and the handle's IOCTL_KS_PROPERTY): property 45 reads the
// USB product id for a camera of our vendor (other makers' cameras do not answer it, so they are
// family 0); 2 is the button latch (1 after a press, cleared by the read); 86, 87, 91 and 92 read
// 0 (these cameras have no such events); the controls of controls.h read and write both ways;
// every other property is refused. Event enables (IOCTL_KS_ENABLE_EVENT) of the camera event set
// are accepted for events 1, 4, 5 and 6; only event 1 (the button) ever fires.
//
// The button: a UVC camera reports it as an input device (KEY_CAMERA) under the same USB device.
// While event 1 is enabled a thread of the camera reads that device (waits of at most 100 ms,
// so that the camera's end is never held up) and, on a press, sets the latch and signals the
// event. A camera without such a device enables the event all the same; it never fires.
//
// Threads: any thread may call everything; the event table and the latch have a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "com/hresult.h"
#include "com/object.h"
#include "drivers/v4l2/controls.h"
#include "drivers/v4l2/device_access.h"
#include "drivers/v4l2/formats.h"
#include "dshow/ks_event_handles.h"
#include "dshow/ks_interfaces.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/thread.h"

namespace vidane::drivers::v4l2 {

// The USB vendor id of the cameras whose product ids the product table holds.
inline constexpr std::uint16_t kOurVendorId = 0x7E5A;

class V4l2Camera {
 public:
  // Opens the node and reads what the camera is. Fails when the node cannot be opened or is no
  // video capture node (ENODEV for a metadata node).
  static Result<std::shared_ptr<V4l2Camera>> Open(std::shared_ptr<DeviceAccess> access,
                                                  const VideoNode& node);
  V4l2Camera(std::shared_ptr<DeviceAccess> access, VideoNode node, std::shared_ptr<DeviceFile> file,
             std::string card, std::vector<CameraFormat> formats,
             dshow::KsEventHandles& handles = dshow::KsEventHandles::Global());
  ~V4l2Camera();
  V4l2Camera(const V4l2Camera&) = delete;
  V4l2Camera& operator=(const V4l2Camera&) = delete;

  const VideoNode& Node() const { return node_; }
  const std::string& Card() const { return card_; }
  // "Integrated Camera (/dev/video0)": how log lines name the camera.
  const std::string& Who() const { return who_; }
  const std::vector<CameraFormat>& Formats() const { return formats_; }
  const std::shared_ptr<DeviceFile>& File() const { return file_; }

  com::HRESULT GetProperty(std::uint32_t id, std::uint32_t* value) EXCLUDES(lock_);
  com::HRESULT SetProperty(std::uint32_t id, std::uint32_t value);
  com::HRESULT KsRequest(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                         std::uint32_t out_size, std::uint32_t* returned) EXCLUDES(lock_);

  // A press of the camera's button: the latch is set and event 1 signalled when enabled.
  void ButtonPressed() EXCLUDES(lock_);

 private:
  com::HRESULT EnableEvent(std::uint32_t id, std::uint32_t handle) EXCLUDES(lock_);
  void StartButtonWatch();
  void WatchButton();

  const std::shared_ptr<DeviceAccess> access_;
  const VideoNode node_;
  const std::shared_ptr<DeviceFile> file_;
  const std::string card_;
  const std::string who_;
  const std::vector<CameraFormat> formats_;
  dshow::KsEventHandles& handles_;
  CameraControls controls_;

  platform::Lock lock_;
  std::map<std::uint32_t, std::weak_ptr<platform::Event>> events_ GUARDED_BY(lock_);
  std::uint32_t button_latch_ GUARDED_BY(lock_) = 0;

  std::atomic<bool> watching_{false};
  std::unique_ptr<platform::Thread> watcher_;  // started once, on the first enable of event 1
};

// The kernel-streaming handle of a camera's pins.
class V4l2KsHandle final : public dshow::IKsHandle, public com::ObjectBase {
 public:
  static com::ComPtr<dshow::IKsHandle> Create(std::shared_ptr<V4l2Camera> camera);
  explicit V4l2KsHandle(std::shared_ptr<V4l2Camera> camera) : camera_(std::move(camera)) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override;
  com::HRESULT KsRequest(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                         std::uint32_t out_size, std::uint32_t* returned) override {
    return camera_->KsRequest(code, in, in_size, out, out_size, returned);
  }

 private:
  ~V4l2KsHandle() override = default;
  const std::shared_ptr<V4l2Camera> camera_;
};

}  // namespace vidane::drivers::v4l2
