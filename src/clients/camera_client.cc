/*
 * Carries out a connected client's requests on the state the server keeps for it. SendCommand and
 * Query pass their arguments to the shared dispatcher, which calls back into the operations here;
 * those check the client's state under ServerLock and hand the camera work to the backend. Clients
 * share the process-wide client table, window list and device list, so one client's OpenDevice
 * also saves the others' preferences. A capture needs OpenDevice first, then StoreCaptureRequest,
 * then StartCapture, because opening clears the configured mark. Frame and still captures take no
 * lock here, since the backend manages it around its wait.
 */
#include "clients/camera_client.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "clients/client_table.h"
#include "com/module_lock.h"
#include "platform/log.h"

namespace vidane::clients {

using core::Process;
using core::ServerLockGuard;

namespace {

// Keeps at most the first 259 bytes, so the text and a closing zero fit a 260-byte field: a
// 300-byte path loses its last 41 bytes, a 259-byte one stays whole.
std::string Truncated(std::string_view text) {
  return std::string(text.substr(0, std::min(text.size(), kMaxPathChars)));
}

// Clients send absolute file paths; one that still comes relative lands in the server's working
// directory (its state folder), which its sender may not expect.
void NoteRelativePath(const char* what, std::string_view path) {
  if (path.empty() || path.front() == '/') return;
  // With an error code, current_path reports failure without throwing; the log line then shows "?"
  // for the folder.
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string();
  // A string_view need not end in a zero byte, so its length is passed as the precision of %.*s.
  VIDANE_LOG_WARNING("clients", "%s path \"%.*s\" is relative: it is taken in %s", what,
                     static_cast<int>(path.size()), path.data(), ec ? "?" : folder.c_str());
}

}  // namespace

template <class Fn>
bool CameraClient::WithCamera(Fn&& fn) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  // Acquire can return without the lock, so owned() is tested before the guarded device_ is read.
  // The guard lives until fn has returned, so the whole backend call runs under ServerLock.
  if (!guard.owned() || !device_) return false;
  // A client only ever has a device through the camera layer.
  return fn(*cameras());
}

CameraClient::CameraClient(const ClientServices& services, com::IUnknown* outer)
    : ObjectBase(outer), services_(services) {
  com::ModuleLock();
  ServerLockGuard guard(Process().server_lock);
  // The table must never miss a living client.
  guard.AcquireUntilOwned();
  // The members are initialised before the constructor body runs, so a thread that walks the table
  // under the lock finds this client with its defaults in place.
  Process().client_table.Append(this);
}

CameraClient::~CameraClient() {
  com::ModuleUnlock();
  ServerLockGuard guard(Process().server_lock);
  // Nor may it keep a pointer to a client that is gone.
  guard.AcquireUntilOwned();
  // CloseDevice takes the lock a second time, which works because it is re-entrant. It runs before
  // the removal, so the client is still in the table while its preferences are saved and its
  // camera is closed.
  CloseDevice();
  core::PointerList<CameraClient*>& table = Process().client_table;
  const std::int32_t index = table.IndexOf(this);
  if (index >= 0) table.RemoveAt(index);
}

com::HRESULT CameraClient::NonDelegatingQueryInterface(const com::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  // Standing alone, the object's identity is its IVidaneCtrl; aggregated, IUnknown is the inner
  // unknown the outer object holds.
  const bool aggregated = Owner() != InnerUnknown();
  if (iid == ipc::IVidaneCtrl::kIid || (iid == com::IUnknown::kIid && !aggregated)) {
    return GetInterface(static_cast<ipc::IVidaneCtrl*>(this), out);
  }
  if (iid == com::ISupportErrorInfo::kIid) {
    // Each interface is a separate base with its own address inside the object, so the cast must
    // name the one requested; a plain `this` would give the caller the wrong method table.
    return GetInterface(static_cast<com::ISupportErrorInfo*>(this), out);
  }
  if (iid == com::IConnectionPointContainer::kIid) {
    return GetInterface(static_cast<com::IConnectionPointContainer*>(this), out);
  }
  // An aggregated object's IUnknown request matches no branch above and is answered here.
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

com::HRESULT CameraClient::InterfaceSupportsErrorInfo(const com::IID& iid) {
  return iid == ipc::IVidaneCtrl::kIid ? com::S_OK : com::S_FALSE;
}

com::HRESULT CameraClient::EnumConnectionPoints(com::IEnumConnectionPoints** out) {
  return com::CreateEmptyConnectionPointEnum(out);
}

com::HRESULT CameraClient::FindConnectionPoint(const com::IID& /*iid*/,
                                               com::IConnectionPoint** out) {
  // Cleared even though the call fails, so the caller is not left with a stale pointer.
  if (out) *out = nullptr;
  return com::CONNECT_E_NOCONNECTION;
}

com::HRESULT CameraClient::SendCommand(std::int32_t command, std::int32_t sub, std::int32_t flags,
                                       const std::uint8_t* param, std::int32_t param_size,
                                       std::uint8_t* param2, std::int32_t param2_size) {
  if (!services_.commands) return com::S_FALSE;
  // CallArgs is filled by position: the order must follow its members, and two swapped integers
  // would still compile. ServerLock is not taken here; the operations that the dispatcher calls
  // take it, or require it of their caller.
  return services_.commands->SendCommand(
      *this, CallArgs{command, sub, flags, param, param_size, param2, param2_size});
}

com::HRESULT CameraClient::Query(std::int32_t command, std::int32_t sub, std::int32_t flags,
                                 const std::uint8_t* param, std::int32_t param_size,
                                 std::uint8_t* param2, std::int32_t param2_size) {
  if (!services_.commands) return com::S_FALSE;
  return services_.commands->Query(
      *this, CallArgs{command, sub, flags, param, param_size, param2, param2_size});
}

void CameraClient::Identify(std::string_view application_name, std::string_view settings_key) {
  application_name_ = Truncated(application_name);
  // An empty key leaves the earlier one in place, while the application name above is replaced
  // even by an empty one. OpenDevice and CloseDevice save preferences only for a client with a
  // key.
  if (!settings_key.empty()) settings_key_ = Truncated(settings_key);
}

void CameraClient::SetCompression(const std::uint8_t* block, std::size_t size) {
  // A block shorter than the record replaces only its leading bytes and the rest keep their
  // values; the excess of a longer one is ignored.
  std::memcpy(&compression_, block, std::min(size, sizeof compression_));
}

void CameraClient::SetAudioFormat(std::int32_t channels, std::int32_t samples_per_second,
                                  std::int32_t bits_per_sample) {
  WaveFormat& f = audio_format_;
  f.format_tag = kWaveFormatPcm;
  f.channels = static_cast<std::uint16_t>(channels);
  f.samples_per_second = static_cast<std::uint32_t>(samples_per_second);
  f.bits_per_sample = static_cast<std::uint16_t>(bits_per_sample);
  // In 32-bit unsigned: the product of two 16-bit values does not fit an int.
  f.block_align =
      static_cast<std::uint16_t>(std::uint32_t{f.channels} * std::uint32_t{f.bits_per_sample} / 8);
  // For 2 channels of 16 bits at 44100 samples per second, block_align is 2 * 16 / 8 = 4 and this
  // gives 176400. It relies on block_align being set just before.
  f.average_bytes_per_second = f.samples_per_second * f.block_align;
  f.extra_size = 0;
  last_error_ = error::kNone;
}

void CameraClient::StoreCaptureRequest(const std::uint8_t* block, std::size_t size) {
  // The block's first four bytes state its own length. Starting from zero keeps the value defined
  // when fewer than four bytes arrive.
  std::uint32_t own_size = 0;
  std::memcpy(&own_size, block, std::min<std::size_t>(size, 4));
  // The smallest of the three limits wins, so neither the block is read nor the record written
  // past its end. A block of 796 bytes that states 500 has 500 copied, and the rest of the record
  // keeps its earlier content.
  const std::size_t n =
      std::min({static_cast<std::size_t>(own_size), sizeof capture_request_, size});
  std::memcpy(&capture_request_, block, n);
  capture_configured_ = true;
  const char* path = capture_request_.file_path;
  // The path may fill its field with no closing zero, so the search for its end is bounded by the
  // field size.
  NoteRelativePath("capture file",
                   std::string_view(path, strnlen(path, sizeof capture_request_.file_path)));
}

void CameraClient::SetShutterSound(std::string_view path) {
  shutter_sound_ = Truncated(path);
  last_error_ = error::kNone;
}

void CameraClient::set_video_size(ImageSize size) {
  video_format_.header.biWidth = size.width;
  video_format_.header.biHeight = size.height;
}

void CameraClient::set_still_size(ImageSize size) {
  still_format_.header.biWidth = size.width;
  still_format_.header.biHeight = size.height;
}

bool CameraClient::RegisterNotifyWindow(core::WindowHandle window) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return false;
  core::PointerList<core::WindowHandle>& windows = Process().client_window_list;
  // The list is shared by all clients, so a window is accepted once, whoever registered it. A
  // refusal leaves notify_window_ as it was.
  if (windows.Contains(window)) return false;
  notify_window_ = window;
  windows.Append(window);
  return true;
}

bool CameraClient::UnregisterNotifyWindow(core::WindowHandle window) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return false;
  // Once the lock is held, the client ends up without a notification window even if the call
  // returns false.
  notify_window_ = 0;
  return Process().client_window_list.Remove(window);
}

bool CameraClient::OpenDevice(const device::DeviceRecord* record) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return false;
  // A capture request stored earlier does not carry over: StartCapture refuses until a new one is
  // stored. This holds even when the open is refused below.
  capture_configured_ = false;
  last_error_ = error::kNone;
  if (device_) {
    last_error_ = error::kAlreadyOpen;
    return false;
  }
  if (DevicesReleased()) return false;

  // Every client's preferences are on disk before the camera changes.
  for (std::int32_t i = 0; i < core::Process().client_table.Count(); ++i) {
    CameraClient* client = core::Process().client_table.Get(i);
    // The walk includes this client. One without a settings key has nowhere to save and is passed
    // over.
    if (client && !client->settings_key_.empty()) {
      client->SaveSettingsLocked(client->settings_key_, kSettingsPreferences);
    }
  }

  // A null record asks for the first camera in the server's list.
  if (!record) {
    if (core::Process().device_list.Empty()) {
      VIDANE_LOG_WARNING("clients", "open the first camera: the server knows no camera");
      last_error_ = error::kNoSuchIndex;
      return false;
    }
    record = core::Process().device_list.Get(0);
  }
  // The record given only identifies the camera; what goes to the backend is the result of this
  // lookup.
  device::DeviceRecord* known = FindKnownRecord(*record);
  if (!known) {
    VIDANE_LOG_WARNING("clients", "open camera %s: not in the server's camera list",
                       device::DescribeRecord(*record).c_str());
    last_error_ = error::kUnknownCamera;
    return false;
  }
  if (cameras()) return cameras()->OpenCamera(*this, *known);

  VIDANE_LOG_ERROR("clients", "open camera %s: the server has no camera layer",
                   device::DescribeRecord(*known).c_str());
  // A server without a camera layer cannot open the camera: it fails as an open whose graph
  // could not be built, and no client is left attached.
  last_error_ = error::kOpenFailed;
  for (std::int32_t i = 0; i < core::Process().client_table.Count(); ++i) {
    CameraClient* client = core::Process().client_table.Get(i);
    if (!client) continue;
    // Cleared before DetachPreview, which then returns early and does not reach for the absent
    // camera layer.
    client->device_ = nullptr;
    client->DetachPreview();
    client->preview_window_ = 0;
  }
  return false;
}

bool CameraClient::CloseDevice() {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return false;
  // Both calls go through WithCamera and need device_, so they come before it is dropped. Their
  // results are ignored: without a camera they simply return false.
  SetKeepStreaming(false);
  StopCapture();
  motion_armed_ = false;
  // Reset after the two calls above, so that no error code they may leave survives the close.
  last_error_ = error::kNone;
  if (!device_) {
    last_error_ = error::kNoCamera;
    // Having nothing to close counts as success, with kNoCamera as the hint; false means the lock
    // was not obtained.
    return true;
  }
  if (!settings_key_.empty()) SaveSettingsLocked(settings_key_, kSettingsPreferences);
  cameras()->CloseCamera(*this);
  device_ = nullptr;
  return true;
}

bool CameraClient::SetProperty(std::int32_t number, std::int32_t value) {
  // Capturing by reference is sound because WithCamera runs the lambda before it returns.
  return WithCamera(
      [&](CameraBackend& cameras) { return cameras.SetProperty(*this, number, value); });
}

bool CameraClient::GetProperty(std::int32_t number, std::int32_t* value) {
  return WithCamera(
      [&](CameraBackend& cameras) { return cameras.GetProperty(*this, number, value); });
}

bool CameraClient::SetVideoSize(std::int32_t width, std::int32_t height) {
  return WithCamera(
      [&](CameraBackend& cameras) { return cameras.SetVideoSize(*this, width, height); });
}

bool CameraClient::SetStillSize(std::int32_t width, std::int32_t height) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return false;
  set_still_size({width, height});
  // Only the width decides: 640 x 480 is just remembered, with or without a camera, while 1280 x
  // 960 goes on to change the camera.
  if (width <= 640) return true;
  // Stills wider than 640 always run with a 640 x 480 video size.
  SetVideoSize(640, 480);
  // Written again so that the requested size stands, whatever the video size change left in the
  // still format.
  set_still_size({width, height});
  if (!device_) return false;
  return cameras()->SetCameraStillSize(*device_, width, height);
}

bool CameraClient::AttachPreview(const PreviewPlacement& placement) {
  return WithCamera(
      [&](CameraBackend& cameras) { return cameras.AttachPreview(*this, placement); });
}

bool CameraClient::DetachPreview() {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  // A zero preview_window_ means that no preview is attached, so there is nothing to detach.
  if (!guard.owned() || !device_ || !preview_window_) return false;
  return cameras()->DetachPreview(*this);
}

bool CameraClient::MovePreview(const PreviewPlacement& placement) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned() || !device_ || !preview_window_) return false;
  return cameras()->MovePreview(*this, placement);
}

bool CameraClient::SetKeepStreaming(bool on) {
  return WithCamera([&](CameraBackend& cameras) { return cameras.SetKeepStreaming(*this, on); });
}

bool CameraClient::StartCapture() {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned() || !device_ || !capture_configured_) return false;
  return cameras()->StartCapture(*this);
}

bool CameraClient::StopCapture() {
  return WithCamera([&](CameraBackend& cameras) { return cameras.StopCapture(*this); });
}

// The frame waits for the camera: the backend takes ServerLock itself and lets it go for the wait.
bool CameraClient::CaptureFrame() {
  // A hold taken here would be an outer one on a re-entrant lock and could outlast the backend's
  // release, blocking other clients during the wait. cameras() reads no guarded field, so it needs
  // no lock.
  CameraBackend* backend = cameras();
  return backend && backend->CaptureFrame(*this);
}

// Stills wait for the camera: the backend takes ServerLock itself and lets it go for the wait.
bool CameraClient::SnapshotToFile(const std::string& path) {
  NoteRelativePath("still file", path);
  CameraBackend* backend = cameras();
  return backend && backend->SnapshotToFile(*this, path);
}

bool CameraClient::SnapshotToMemory(std::uint8_t* destination, std::size_t size) {
  // WithCamera does not fit here, as it keeps the lock for the whole call; device_ is guarded, so
  // checking it is left to the backend.
  CameraBackend* backend = cameras();
  return backend && backend->SnapshotToMemory(*this, destination, size);
}

bool CameraClient::SnapshotStill(std::uint8_t* destination, std::size_t size) {
  CameraBackend* backend = cameras();
  return backend && backend->SnapshotStill(*this, destination, size);
}

std::optional<std::int32_t> CameraClient::TakeLastError() {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return std::nullopt;
  // Read and reset under one hold, so an error set by another thread cannot fall between the two
  // and be lost.
  const std::int32_t code = last_error_;
  last_error_ = error::kNone;
  return code;
}

}  // namespace vidane::clients
