/*
 * Adapts the device layer's CameraDevice to the interface through which a VideoDevice drives its
 * camera. A factory captures a resolver and a pointer to the audio devices, and each call makes a
 * new adapter that owns its own camera. Calls then pass straight through, with sizes, property
 * values and raw buffers converted between the two sides' types. Adapter methods take no lock
 * themselves; the exception is the settings dialog, whose graph changes come back through a
 * callback that tries for ServerLock while it keeps the dialog thread's messages moving.
 */
#include "runtime/video_device_camera.h"

#include <span>

#include "core/process_state.h"
#include "core/server_lock.h"
#include "device/product_table.h"
#include "device/property_translation.h"
#include "platform/clock.h"
#include "platform/message_queue.h"
#include "platform/window.h"

namespace vidane::runtime {

namespace {

// The settings dialog's thread holds no ServerLock; the graph's stop and restart around a source
// dialog take it, as every other change of the camera does. While it waits, the thread runs its
// messages: a device that ends holds the lock while it waits for this thread, and closes the
// dialog's owner window first, upon which the change is left out (the camera closes anyway).
// Past the lock's usual limit the change goes on without it, as an Acquire would.
void ChangeUnderServerLock(WindowHandle owner, const std::function<void()>& change) {
  core::ServerLock& lock = core::Process().server_lock;
  constexpr std::uint32_t kLimitMs =
      core::ServerLock::kFirstWaitMs + core::ServerLock::kRetries * core::ServerLock::kRetryWaitMs;
  constexpr std::uint32_t kPollMs = 10;
  const std::uint32_t start = platform::TickCount();
  // The loop is entered only when the lock has a mutex; without one the change runs at once at the
  // end of the function.
  while (lock.Mutex() && platform::TickCount() - start < kLimitMs) {
    {
      // The guard lives in its own block so that it is gone before messages are dispatched below;
      // a window procedure therefore never runs under a lock taken here.
      core::ServerLockGuard guard(lock);
      if (guard.TryAcquire()) {
        change();
        return;
      }
    }
    platform::Message message;
    // The queue is emptied before the owner is tested, because dispatching may be what closes the
    // owner window. Tested first, a closed owner would be noticed only after another round.
    while (platform::PeekMessage(&message, platform::PeekMode::kRemove)) {
      platform::DispatchMessage(message);
    }
    // Returning here leaves the change undone, and the caller is not told. With kNoWindow as owner
    // there is nothing to watch, so only the lock or the time limit ends the wait.
    if (owner != platform::kNoWindow && !platform::IsWindow(owner)) return;
    platform::Pause(kPollMs);
  }
  change();
}

class DeviceLayerCamera final : public CameraDeviceApi {
 public:
  // The audio device pointer may be null and is kept without ownership, so what it points to has
  // to outlive the camera.
  DeviceLayerCamera(device::CameraResolver resolver, const device::DeviceDiscovery* audio_devices)
      : camera_(std::move(resolver)) {
    camera_.set_audio_devices(audio_devices);
  }

  void SetFrameCallback(filters::FrameCallback callback) override {
    camera_.SetFrameCallback(std::move(callback));
  }
  bool OpenCamera(const device::DeviceRecord& record, WindowHandle notify_window,
                  std::uint16_t width, std::uint16_t height) override {
    return camera_.OpenCamera(record, notify_window, width, height);
  }
  void CloseCamera() override { camera_.CloseCamera(); }
  bool SetImageSize(std::int32_t width, std::int32_t height) override {
    // The casts keep only the low 16 bits, so both sizes have to lie between 0 and 65535: 65537
    // would arrive as 1.
    return camera_.SetImageSize(static_cast<std::uint16_t>(width),
                                static_cast<std::uint16_t>(height));
  }
  std::optional<std::int32_t> FindFormatIndex(std::int32_t width, std::int32_t height) override {
    const std::optional<std::size_t> index = camera_.FindFormatIndex(width, height);
    if (!index) return std::nullopt;
    return static_cast<std::int32_t>(*index);
  }
  std::optional<dshow::BitmapInfoHeader> CurrentFormat() const override {
    return camera_.CurrentFormat();
  }
  std::vector<dshow::VideoInfoHeader> Formats() const override { return camera_.Formats(); }
  dshow::ReferenceTime CurrentFrameTime() const override {
    // A result of 0 means that no frame time is known. VideoDevice::CurrentVideoInfo relies on
    // this and then searches the format list instead.
    dshow::VideoInfoHeader info{};
    return camera_.GetCurrentVideoInfo(&info) ? info.AvgTimePerFrame : 0;
  }
  dshow::ReferenceTime GetRunStartTime() const override { return camera_.GetRunStartTime(); }
  std::int32_t Family11Mode() const override { return camera_.Family11Mode(); }

  bool SetPropertyByType(const device::DeviceRecord* record, std::int32_t type,
                         std::int32_t value) override {
    // The value crosses as its 32-bit pattern, so -1 travels as 0xFFFFFFFF. The answer tells
    // whether the type is supported, which is any non-zero result of the device layer.
    return device::SetPropertyByType(&camera_, record, type, static_cast<std::uint32_t>(value)) !=
           0;
  }
  bool GetPropertyByType(const device::DeviceRecord* record, std::int32_t type,
                         std::int32_t* value) override {
    // The caller's value is read before the query and written back even for an unsupported type.
    // The pointer must therefore be valid and its target initialised.
    std::uint32_t raw = static_cast<std::uint32_t>(*value);
    const bool supported = device::GetPropertyByType(&camera_, record, type, &raw) != 0;
    *value = static_cast<std::int32_t>(raw);
    return supported;
  }
  std::int32_t PassKsProperty(const std::uint8_t* in, std::uint32_t in_size, std::uint8_t* out,
                              std::uint32_t out_size) override {
    // A null buffer becomes an empty span whatever size came with it, so the device layer never
    // gets a null pointer with a length.
    return camera_.PassKsProperty(std::span<const std::uint8_t>(in, in ? in_size : 0),
                                  std::span<std::uint8_t>(out, out ? out_size : 0));
  }

  bool HasStillPath() override { return camera_.HasStillPath(); }
  bool IsStillSizeSupported(std::int32_t width, std::int32_t height) override {
    return camera_.IsStillSizeSupported(width, height);
  }
  bool GetStillSize(std::int32_t* width, std::int32_t* height) override {
    return camera_.GetStillSize(width, height);
  }
  bool SetStillSize(std::int32_t width, std::int32_t height) override {
    return camera_.SetStillSize(width, height);
  }
  bool TakeHardwareStill(std::span<std::uint8_t> picture) override {
    return camera_.TakeHardwareStill(picture);
  }

  bool IsAudioMonitorOn() override { return camera_.IsAudioMonitorOn(); }
  com::HRESULT SwitchAudioMonitor(bool on) override { return camera_.SwitchAudioMonitor(on); }
  void RemoveAudioMonitor() override {
    // Cameras of other families are left untouched, so the caller may ask for the removal without
    // knowing the family.
    if (camera_.OpenRecord().family == device::family::kAudioMonitor) camera_.RemoveAudioMonitor();
  }
  // The flag is read at the time of the call, not remembered from the removal: a monitor switched
  // off during a recording stays off afterwards.
  void RestoreAudioMonitor() override {
    (void)camera_.SetAudioMonitor(core::Process().audio_monitor_on.load());
  }

  std::int32_t ShowPropertyPages(WindowHandle owner) override {
    // The owner is captured by value because the callback tests that window each time a change has
    // to wait. The change runs on whichever thread the camera invokes the callback from.
    return camera_.ShowPropertyPages(owner, [owner](const std::function<void()>& change) {
      ChangeUnderServerLock(owner, change);
    });
  }

 private:
  device::CameraDevice camera_;
};

}  // namespace

// The discovery is captured by reference and is consulted each time a record is resolved, not when
// the factory is made.
CameraDeviceFactory MakeDeviceLayerCameraFactory(const device::DeviceDiscovery& discovery) {
  return MakeDeviceLayerCameraFactory(
      [&discovery](const device::DeviceRecord& requested) {
        return discovery.ResolveRequestedCamera(requested);
      },
      &discovery);
}

CameraDeviceFactory MakeDeviceLayerCameraFactory(device::CameraResolver resolver,
                                                 const device::DeviceDiscovery* audio_devices) {
  // Each call copies the captured resolver instead of moving it out, so the factory can make any
  // number of cameras.
  return [resolver = std::move(resolver), audio_devices]() -> std::unique_ptr<CameraDeviceApi> {
    return std::make_unique<DeviceLayerCamera>(resolver, audio_devices);
  };
}

}  // namespace vidane::runtime
