// One simulated camera as hardware: its configuration and presence, its 32-bit property values,
// its memory, and the events the host enabled. Every filter made for the camera talks to the same
// SimCameraDevice, so a value set through one filter reads back through another.
//
// Kernel-streaming requests (KsRequest, the work of the capture pin's handle):
//   IOCTL_KS_PROPERTY, kCameraPropertySet: a 24-byte (or longer) KsProperty in; flags
//     KSPROPERTY_TYPE_GET fills the 4-byte output with the value, KSPROPERTY_TYPE_SET takes the
//     value from the 4-byte output buffer. Any id is kept; the product id (45) is read-only.
//   IOCTL_KS_PROPERTY, kRegisterPropertySet property 1 (get): a 32-byte request whose last four
//     bytes hold the address; the output buffer receives that many bytes of device memory.
//   IOCTL_KS_ENABLE_EVENT, kCameraEventSet events 1, 4, 5 and 6: a 24-byte KsEvent in, a 16-byte
//     KsEventData (notification type KSEVENTF_EVENT_HANDLE, a handle of KsEventHandles) as the
//     output buffer. A later enable of the same event replaces the earlier one.
//   IOCTL_KS_DISABLE_EVENT: a 16-byte KsEventData in disables the events enabled with its handle;
//     no input disables them all.
// Short buffers are refused (E_INVALIDARG) and never read or written past their sizes.
//
// Firing an event sets the properties that describe it (2 for the button, 86 for the video
// button, 92 for the video signal, 87 and 91 for power) before the event is signalled. The button
// property is a latch: the host's first read after a press gets the press, later reads 0.
//
// The camera also keeps what its pins stream (the format each pin took last and how many times
// one was taken), so that the host's negotiation can be watched from outside (`sim stream`).
//
// Threads: any thread may call everything; one lock guards the state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "com/object.h"
#include "drivers/sim_camera_dialog.h"
#include "drivers/sim_config.h"
#include "dshow/ks_event_handles.h"
#include "dshow/ks_interfaces.h"
#include "platform/event.h"
#include "platform/lock.h"

namespace vidane::drivers {

// Device memory: 4 KiB; the byte at kModeByteAddress holds the mode bits a family-11 host reads
// at open, the configuration's mode byte (by default 0x05, bits 0 and 2 set: the first mode with
// its option).
inline constexpr std::uint32_t kDeviceMemoryBytes = 0x1000;
inline constexpr std::uint32_t kModeByteAddress = 0xF1;
inline constexpr std::uint8_t kModeByteValue = 0x05;

enum class SimPinRole { kCapture, kPreview, kStill };

class SimCameraDevice {
 public:
  explicit SimCameraDevice(SimCameraConfig config,
                           dshow::KsEventHandles& handles = dshow::KsEventHandles::Global());
  SimCameraDevice(const SimCameraDevice&) = delete;
  SimCameraDevice& operator=(const SimCameraDevice&) = delete;

  SimCameraConfig Config() const EXCLUDES(lock_);
  // A changed configuration; filters made from now on follow it. Presence takes effect at once
  // (an absent camera delivers no frames).
  void SetConfig(SimCameraConfig config) EXCLUDES(lock_);
  bool Present() const EXCLUDES(lock_);

  // The value as it stands (the button latch is left as it is).
  std::uint32_t Property(std::uint32_t id) const EXCLUDES(lock_);
  // The host's read: as Property, and a reported button press is taken off the latch.
  std::uint32_t ReadProperty(std::uint32_t id) EXCLUDES(lock_);
  // E_ACCESSDENIED for the product id.
  com::HRESULT SetProperty(std::uint32_t id, std::uint32_t value) EXCLUDES(lock_);
  // E_INVALIDARG when the range leaves the memory.
  com::HRESULT ReadMemory(std::uint32_t address, std::span<std::uint8_t> out) const;

  com::HRESULT KsRequest(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                         std::uint32_t out_size, std::uint32_t* returned) EXCLUDES(lock_);

  // True when the host has enabled `event` with a handle whose event still exists.
  bool EventEnabled(std::uint32_t event) const EXCLUDES(lock_);
  // Each sets the event's properties and signals it; false when the event is not enabled (the
  // properties are set all the same, as the hardware would).
  // `value` is what property 2 then reads (1 for a press; 0 signals the event without one).
  bool PressButton(std::uint32_t value = 1) EXCLUDES(lock_);
  bool VideoButton(std::uint32_t value) EXCLUDES(lock_);
  bool VideoSignal(std::uint32_t value) EXCLUDES(lock_);
  bool PowerEvent(std::uint32_t first, std::uint32_t second) EXCLUDES(lock_);

  // A pin of the camera took `format` (a connection or a format change).
  void NoteStreamFormat(SimPinRole role, const SimFormat& format) EXCLUDES(lock_);
  // The still pin delivered a picture.
  void NoteStillPicture() EXCLUDES(lock_);
  // One line per pin that took a format: "capture|preview|still WxH:NAME changes=N", the still
  // pin's with " pictures=N" after it.
  std::string StreamReport() const EXCLUDES(lock_);

  // The camera's settings dialog (drivers/sim_camera_dialog.h).
  SimCameraDialog& Dialog() { return dialog_; }

 private:
  com::HRESULT PropertyRequest(const dshow::KsProperty& request, const void* in,
                               std::uint32_t in_size, void* out, std::uint32_t out_size,
                               std::uint32_t* returned) EXCLUDES(lock_);
  com::HRESULT EnableEvent(const dshow::KsEvent& request, void* out, std::uint32_t out_size)
      EXCLUDES(lock_);
  bool Signal(std::uint32_t event) EXCLUDES(lock_);

  dshow::KsEventHandles& handles_;
  std::array<std::uint8_t, kDeviceMemoryBytes> memory_;  // fixed at construction
  mutable platform::Lock lock_;
  SimCameraConfig config_ GUARDED_BY(lock_);
  std::map<std::uint32_t, std::uint32_t> properties_ GUARDED_BY(lock_);
  struct Enabled {
    std::uint32_t handle;
    std::weak_ptr<platform::Event> event;
  };
  std::map<std::uint32_t, Enabled> events_ GUARDED_BY(lock_);
  struct Stream {
    SimFormat format;
    int changes = 0;
    int pictures = 0;
  };
  std::map<SimPinRole, Stream> streams_ GUARDED_BY(lock_);
  SimCameraDialog dialog_;
};

// The kernel object handle of a simulated camera's pins.
class SimKsHandle final : public dshow::IKsHandle, public com::ObjectBase {
 public:
  static com::ComPtr<dshow::IKsHandle> Create(std::shared_ptr<SimCameraDevice> device);
  explicit SimKsHandle(std::shared_ptr<SimCameraDevice> device) : device_(std::move(device)) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override;
  com::HRESULT KsRequest(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                         std::uint32_t out_size, std::uint32_t* returned) override {
    return device_->KsRequest(code, in, in_size, out, out_size, returned);
  }

 private:
  ~SimKsHandle() override = default;
  const std::shared_ptr<SimCameraDevice> device_;
};

}  // namespace vidane::drivers
