// CameraClient: the server-side state of one connected client, and at the same time the
// VidaneCtrl object the client holds. Every SendCommand and Query of the client arrives here and
// goes to the dispatchers (ClientServices::commands), which call the operations below.
//
// Life: construction takes one module lock and appends the client to ClientTable; destruction
// drops the module lock, closes the client's camera use (CloseDevice) and removes it from
// ClientTable. A notification window the client registered stays in ClientWindowList.
//
// Threads: calls arrive on any worker thread, several at a time. Every field is guarded by
// ServerLock. Operations documented as taking the lock take it themselves (it is re-entrant, so
// they may also run under a caller's hold); the REQUIRES ones expect the caller to hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clients/camera_backend.h"
#include "clients/client_records.h"
#include "clients/client_services.h"
#include "clients/registry_key.h"
#include "com/connection_point.h"
#include "com/error_info.h"
#include "com/object.h"
#include "core/process_state.h"
#include "ipc/vidane_ctrl.h"
#include "vidane/protocol.h"

namespace vidane::clients {

// Per-client error codes (the client reads them with query::kLastError).
namespace error = ::vidane::protocol::error;

// The executable name of the suite's main application, which follows every camera opened.
inline constexpr std::string_view kMainApplication = "brillcam.exe";

// Longest text kept in the fixed 260-byte fields (application name, settings key, sound path).
inline constexpr std::size_t kMaxPathChars = 259;

// LoadSettings and SaveSettings flags.
inline constexpr std::int32_t kSettingsPreferences = protocol::settings_flags::kPreferences;
inline constexpr std::int32_t kSettingsSizesOnly = protocol::settings_flags::kSizesOnly;

class CameraClient : public ipc::IVidaneCtrl,
                     public com::ISupportErrorInfo,
                     public com::IConnectionPointContainer,
                     public com::ObjectBase {
 public:
  VIDANE_COM_DELEGATE_UNKNOWN

  com::HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override;

  // No error information is ever provided, although the client interface is said to support it.
  com::HRESULT InterfaceSupportsErrorInfo(const com::IID& iid) override;
  // The object fires no events: it has no connection point.
  com::HRESULT EnumConnectionPoints(com::IEnumConnectionPoints** out) override;
  com::HRESULT FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** out) override;

  // `services` outlives the client. Use com::MakeObject; the object deletes itself on its last
  // release.
  explicit CameraClient(const ClientServices& services, com::IUnknown* outer = nullptr);

  // The interface methods: status S_OK or S_FALSE (command 28 passes the audio monitor's).
  com::HRESULT SendCommand(std::int32_t command, std::int32_t sub, std::int32_t flags,
                           const std::uint8_t* param, std::int32_t param_size, std::uint8_t* param2,
                           std::int32_t param2_size) override;
  com::HRESULT Query(std::int32_t command, std::int32_t sub, std::int32_t flags,
                     const std::uint8_t* param, std::int32_t param_size, std::uint8_t* param2,
                     std::int32_t param2_size) override;

  const ClientServices& services() const { return services_; }

  // --- Identification and simple settings (caller holds ServerLock).
  void Identify(std::string_view application_name, std::string_view settings_key)
      REQUIRES(core::Process().server_lock);
  void SetCompression(const std::uint8_t* block, std::size_t size)
      REQUIRES(core::Process().server_lock);
  void SetAudioFormat(std::int32_t channels, std::int32_t samples_per_second,
                      std::int32_t bits_per_sample) REQUIRES(core::Process().server_lock);
  // Stores a capture request of `size` bytes (at most 796) and marks the capture configured.
  void StoreCaptureRequest(const std::uint8_t* block, std::size_t size)
      REQUIRES(core::Process().server_lock);
  void SetShutterSound(std::string_view path) REQUIRES(core::Process().server_lock);

  // --- Notification window (command 11; take ServerLock).
  bool RegisterNotifyWindow(core::WindowHandle window);
  bool UnregisterNotifyWindow(core::WindowHandle window);

  // --- Camera operations (take ServerLock). Without a camera they fail, with the error codes
  // the client interface gives.
  bool OpenDevice(const device::DeviceRecord* record);
  bool CloseDevice();
  bool SetProperty(std::int32_t number, std::int32_t value);
  bool GetProperty(std::int32_t number, std::int32_t* value);
  bool SetVideoSize(std::int32_t width, std::int32_t height);
  bool SetStillSize(std::int32_t width, std::int32_t height);
  bool AttachPreview(const PreviewPlacement& placement);
  bool DetachPreview();
  bool MovePreview(const PreviewPlacement& placement);
  bool SetKeepStreaming(bool on);

  // --- Captures and stills (take ServerLock; the camera waits happen without it).
  bool StartCapture();
  bool StopCapture();
  bool CaptureFrame();
  bool SnapshotToFile(const std::string& path);
  bool SnapshotToMemory(std::uint8_t* destination, std::size_t size);
  bool SnapshotStill(std::uint8_t* destination, std::size_t size);

  // --- Preferences (take ServerLock).
  bool LoadSettings(std::string_view path, std::int32_t flags);
  bool SaveSettings(std::string_view path, std::int32_t flags);
  void ShareSettings();

  // The client's error code, returned and reset (takes ServerLock); nothing when the lock could
  // not be obtained.
  std::optional<std::int32_t> TakeLastError();

  // --- Field access for the dispatchers and the camera layer (caller holds ServerLock).
  runtime::VideoDevice* device() const REQUIRES(core::Process().server_lock) { return device_; }
  void set_device(runtime::VideoDevice* device) REQUIRES(core::Process().server_lock) {
    device_ = device;
  }
  std::int32_t last_error() const REQUIRES(core::Process().server_lock) { return last_error_; }
  void set_last_error(std::int32_t code) REQUIRES(core::Process().server_lock) {
    last_error_ = code;
  }
  core::WindowHandle preview_window() const REQUIRES(core::Process().server_lock) {
    return preview_window_;
  }
  void set_preview_window(core::WindowHandle window) REQUIRES(core::Process().server_lock) {
    preview_window_ = window;
  }
  core::WindowHandle notify_window() const REQUIRES(core::Process().server_lock) {
    return notify_window_;
  }
  // A client whose window is gone has no notification window any more (its ClientWindowList
  // entry stays until it is unregistered).
  void forget_notify_window() REQUIRES(core::Process().server_lock) { notify_window_ = 0; }
  const std::string& application_name() const REQUIRES(core::Process().server_lock) {
    return application_name_;
  }
  const std::string& settings_key() const REQUIRES(core::Process().server_lock) {
    return settings_key_;
  }
  const std::string& shutter_sound() const REQUIRES(core::Process().server_lock) {
    return shutter_sound_;
  }
  const CompressionRecord& compression() const REQUIRES(core::Process().server_lock) {
    return compression_;
  }
  // Query 6 sub 5 marks the stored format as PCM before it reports it.
  WaveFormat& audio_format() REQUIRES(core::Process().server_lock) { return audio_format_; }
  const CaptureRequest& capture_request() const REQUIRES(core::Process().server_lock) {
    return capture_request_;
  }
  bool capture_configured() const REQUIRES(core::Process().server_lock) {
    return capture_configured_;
  }
  void set_capture_configured(bool on) REQUIRES(core::Process().server_lock) {
    capture_configured_ = on;
  }
  std::unique_ptr<CaptureRecorder>& recorder() REQUIRES(core::Process().server_lock) {
    return recorder_;
  }
  VideoFormatRecord& video_format() REQUIRES(core::Process().server_lock) { return video_format_; }
  VideoFormatRecord& still_format() REQUIRES(core::Process().server_lock) { return still_format_; }
  bool motion_armed() const REQUIRES(core::Process().server_lock) { return motion_armed_; }
  void set_motion_armed(bool on) REQUIRES(core::Process().server_lock) { motion_armed_ = on; }
  std::int32_t smart_mode() const REQUIRES(core::Process().server_lock) { return smart_mode_; }
  void set_smart_mode(std::int32_t v) REQUIRES(core::Process().server_lock) { smart_mode_ = v; }
  std::int32_t property17() const REQUIRES(core::Process().server_lock) { return property17_; }
  void set_property17(std::int32_t v) REQUIRES(core::Process().server_lock) { property17_ = v; }
  std::int32_t property18() const REQUIRES(core::Process().server_lock) { return property18_; }
  void set_property18(std::int32_t v) REQUIRES(core::Process().server_lock) { property18_ = v; }
  std::int32_t motion_sensitivity() const REQUIRES(core::Process().server_lock) {
    return motion_sensitivity_;
  }
  void set_motion_sensitivity(std::int32_t v) REQUIRES(core::Process().server_lock) {
    motion_sensitivity_ = v;
  }
  bool keep_streaming() const REQUIRES(core::Process().server_lock) { return keep_streaming_; }
  void set_keep_streaming(bool on) REQUIRES(core::Process().server_lock) { keep_streaming_ = on; }
  ImageSize video_size() const REQUIRES(core::Process().server_lock) {
    return {video_format_.header.biWidth, video_format_.header.biHeight};
  }
  void set_video_size(ImageSize size) REQUIRES(core::Process().server_lock);
  ImageSize still_size() const REQUIRES(core::Process().server_lock) {
    return {still_format_.header.biWidth, still_format_.header.biHeight};
  }
  void set_still_size(ImageSize size) REQUIRES(core::Process().server_lock);

 protected:
  ~CameraClient() override;

 private:
  // SaveSettings on the client, walking no other client (the lock is held).
  bool SaveSettingsLocked(std::string_view path, std::int32_t flags)
      REQUIRES(core::Process().server_lock);
  bool LoadSettingsLocked(std::string_view path, std::int32_t flags)
      REQUIRES(core::Process().server_lock);
  void ShareSettingsLocked() REQUIRES(core::Process().server_lock);
  CameraBackend* cameras() const { return services_.cameras; }
  // Takes ServerLock and runs `fn` with the camera layer; false without the lock or a camera.
  template <class Fn>
  bool WithCamera(Fn&& fn);

  const ClientServices& services_;

  runtime::VideoDevice* device_ GUARDED_BY(core::Process().server_lock) = nullptr;
  core::WindowHandle preview_window_ GUARDED_BY(core::Process().server_lock) = 0;
  std::string shutter_sound_ GUARDED_BY(core::Process().server_lock);
  WaveFormat audio_format_ GUARDED_BY(core::Process().server_lock);
  bool motion_armed_ GUARDED_BY(core::Process().server_lock) = false;
  std::int32_t smart_mode_ GUARDED_BY(core::Process().server_lock) = 0;
  std::int32_t property17_ GUARDED_BY(core::Process().server_lock) = 0;
  std::int32_t property18_ GUARDED_BY(core::Process().server_lock) = 0;
  std::int32_t last_error_ GUARDED_BY(core::Process().server_lock) = 0;
  std::int32_t motion_sensitivity_ GUARDED_BY(core::Process().server_lock) = 0;
  std::unique_ptr<CaptureRecorder> recorder_ GUARDED_BY(core::Process().server_lock);
  bool capture_configured_ GUARDED_BY(core::Process().server_lock) = false;
  std::string settings_key_ GUARDED_BY(core::Process().server_lock);
  core::WindowHandle notify_window_ GUARDED_BY(core::Process().server_lock) = 0;
  std::string application_name_ GUARDED_BY(core::Process().server_lock);
  bool keep_streaming_ GUARDED_BY(core::Process().server_lock) = false;
  CaptureRequest capture_request_ GUARDED_BY(core::Process().server_lock);
  // Default compressor: four-character code "IV50", compressor's default quality, key frame
  // every 15 frames.
  CompressionRecord compression_ GUARDED_BY(core::Process().server_lock){16, 0x30355649, -1, 15};
  VideoFormatRecord video_format_ GUARDED_BY(core::Process().server_lock) = MakeRgbFormat(320, 240);
  VideoFormatRecord still_format_ GUARDED_BY(core::Process().server_lock) = MakeRgbFormat(320, 240);
};

}  // namespace vidane::clients
