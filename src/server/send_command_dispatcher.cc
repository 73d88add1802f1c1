/*
 * Carries out the commands a client sends, with one small handler for each operation and a table
 * that ties command and sub-command to it. A handler gets the client, the raw arguments and
 * bounded views of the input and output blocks in one Call; it first reads its operands, then
 * calls the client or the camera backend and reduces the outcome to a status. Handlers marked
 * REQUIRES count on server_lock being held on entry, while the capture-stop, frame and still
 * handlers start without that promise. Releasing and restoring cameras act on the whole process
 * through a shared flag and the client table, not just on the calling client.
 */
#include "server/send_command_dispatcher.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "clients/client_table.h"
#include "clients/registry_key.h"
#include "device/device_record.h"
#include "platform/shared_memory.h"
#include "runtime/notify_clients.h"
#include "server/block_fields.h"
#include "server/dispatch_table.h"
#include "vidane/protocol.h"

namespace vidane::server {

using clients::CameraClient;
using com::HRESULT;
using com::S_FALSE;
using com::S_OK;
using core::Process;
using core::ServerLockGuard;

namespace {

namespace p = protocol;

// Field offsets and sizes of the blocks the commands read.
constexpr std::size_t kIdentifyName = offsetof(p::IdentifyBlock, application);
constexpr std::size_t kIdentifyKey = offsetof(p::IdentifyBlock, settings_key);
// Taken from `application` but also used to read `settings_key`, so the two fields must stay
// equally long.
constexpr std::size_t kIdentifyField = sizeof(p::IdentifyBlock::application);
constexpr std::size_t kSettingsPath = offsetof(p::SettingsBlock, key_path);
constexpr std::size_t kSettingsPathField = sizeof(p::SettingsBlock::key_path);
constexpr std::size_t kSettingsFlags = offsetof(p::SettingsBlock, flags);
// This one field carries a still's file path, the shutter sound's path or the name of a file
// mapping, depending on the sub-command.
constexpr std::size_t kStillPath = offsetof(p::StillBlock, path);
constexpr std::size_t kStillPathField = sizeof(p::StillBlock::path);
constexpr std::size_t kStillMappingSize = offsetof(p::StillBlock, mapping_size);
constexpr std::size_t kAudioChannels = offsetof(p::AudioFormatBlock, channels);
constexpr std::size_t kAudioRate = offsetof(p::AudioFormatBlock, samples_per_second);
constexpr std::size_t kAudioBits = offsetof(p::AudioFormatBlock, bits_per_sample);

// Command kPreview's window and rectangle (the WindowBlock from its window field on).
std::optional<clients::PreviewPlacement> ReadPlacement(const InBlock& in) {
  // The whole block must be present even though only some fields are used, because the read below
  // copies all of it.
  if (!in.Covers(0, sizeof(p::WindowBlock))) return std::nullopt;
  p::WindowBlock block;
  // Copied into a local instead of cast in place, so the client's bytes need no particular
  // alignment.
  in.Read(0, &block, sizeof block);
  clients::PreviewPlacement placement;
  placement.window = static_cast<core::WindowHandle>(block.window);
  placement.left = block.left;
  placement.top = block.top;
  placement.right = block.right;
  placement.bottom = block.bottom;
  placement.visible = block.visible;
  return placement;
}

// Without a window service the notification is dropped silently; callers get no sign of it.
void Notify(CameraClient& client, std::uint32_t code) {
  if (client.services().windows) runtime::NotifyClients(*client.services().windows, code);
}

HRESULT Identify(const Call& c) REQUIRES(Process().server_lock) {
  std::optional<std::string> name =
      c.in.String(kIdentifyName, kIdentifyField, clients::kMaxPathChars);
  std::optional<std::string> key =
      c.in.String(kIdentifyKey, kIdentifyField, clients::kMaxPathChars);
  // Both strings are checked before the client is touched, so a good name with an unreadable key
  // changes nothing.
  if (!name || !key) return S_FALSE;
  c.client.Identify(*name, *key);
  return S_OK;
}

HRESULT OpenCamera(const Call& c) REQUIRES(Process().server_lock) {
  // A null parameter is a valid request to open without naming a record; a block that is present
  // but too short is refused below instead.
  if (!c.args.param) return Status(c.client.OpenDevice(nullptr));
  device::DeviceRecord record;
  if (!c.in.Read(0, &record, sizeof record)) return S_FALSE;
  // The record lives in this stack frame, so the pointer is good only until OpenDevice returns.
  return Status(c.client.OpenDevice(&record));
}

// Reports S_OK whether or not a camera was open.
HRESULT CloseCamera(const Call& c) REQUIRES(Process().server_lock) {
  c.client.CloseDevice();
  return S_OK;
}

// The sub-command is itself an operand here, the property to set, which is why the table row
// accepts any value.
HRESULT SetProperty(const Call& c) REQUIRES(Process().server_lock) {
  std::optional<std::int32_t> value = c.in.I32(offsetof(p::ValueBlock, value));
  if (!value) return S_FALSE;
  return Status(c.client.SetProperty(c.args.sub, *value));
}

HRESULT StartCapture(const Call& c) REQUIRES(Process().server_lock) {
  // Four bytes are the least accepted, yet the block is stored at its full length, so longer
  // requests keep their tail.
  if (!c.in.Covers(0, 4)) return S_FALSE;
  // Must come before StartCapture, which takes no arguments. A failed start does not make this
  // handler take the stored request back.
  c.client.StoreCaptureRequest(c.in.data(), c.in.size());
  return Status(c.client.StartCapture());
}

HRESULT StopCapture(const Call& c) { return Status(c.client.StopCapture()); }

HRESULT CaptureFrame(const Call& c) { return Status(c.client.CaptureFrame()); }

HRESULT SetCompression(const Call& c) REQUIRES(Process().server_lock) {
  constexpr std::size_t kSize = sizeof(p::CompressionRecord);
  // A longer block is accepted and only its first kSize bytes are passed on. A shorter one is
  // skipped, and the caller cannot tell the two cases apart from the result.
  if (c.in.Covers(0, kSize)) c.client.SetCompression(c.in.data(), kSize);
  return S_FALSE;  // stored, yet reported as not done
}

HRESULT SetAudioFormat(const Call& c) REQUIRES(Process().server_lock) {
  std::optional<std::int32_t> channels = c.in.I32(kAudioChannels), rate = c.in.I32(kAudioRate),
                              bits = c.in.I32(kAudioBits);
  // One missing operand refuses all three, so the client never gets a half-updated format.
  if (!channels || !rate || !bits) return S_FALSE;
  c.client.SetAudioFormat(*channels, *rate, *bits);
  return S_OK;
}

// settings::kLoad and kSave.
HRESULT Settings(const Call& c) REQUIRES(Process().server_lock) {
  std::optional<std::string> path =
      c.in.String(kSettingsPath, kSettingsPathField, kSettingsPathField);
  std::optional<std::int32_t> flags = c.in.I32(kSettingsFlags);
  if (!path || !flags) return S_FALSE;
  // Any sub-command other than kLoad saves, so a further table row pointing here would need its
  // own branch.
  return Status(c.args.sub == p::settings::kLoad ? c.client.LoadSettings(*path, *flags)
                                                 : c.client.SaveSettings(*path, *flags));
}

// One DWORD written under a key that is created when missing.
HRESULT WriteRegistryValue(const Call& c) REQUIRES(Process().server_lock) {
  std::optional<RegistryValueName> named = ReadRegistryValueName(c.in);
  std::optional<std::int32_t> value = c.in.I32(kRegistryValueAt);
  if (named && value) {
    clients::RegistryKey key(c.client.services().registry);
    if (key.Open(named->key_path)) {
      // The cast keeps the bit pattern: a value of -1 is written as 0xFFFFFFFF.
      key.WriteDword(named->value_name, static_cast<std::uint32_t>(*value));
    }
  }
  return S_FALSE;  // whatever the write's outcome
}

HRESULT AttachPreview(const Call& c) REQUIRES(Process().server_lock) {
  if (auto placement = ReadPlacement(c.in)) c.client.AttachPreview(*placement);
  return S_FALSE;  // whatever the outcome
}

HRESULT DetachPreview(const Call& c) REQUIRES(Process().server_lock) {
  return Status(c.client.DetachPreview());
}

HRESULT MovePreview(const Call& c) REQUIRES(Process().server_lock) {
  auto placement = ReadPlacement(c.in);
  // An unreadable placement short-circuits the move, so it gives the same S_FALSE as a move that
  // fails.
  return Status(placement && c.client.MovePreview(*placement));
}

// notify_window::kRegister and kUnregister.
HRESULT NotifyWindow(const Call& c) REQUIRES(Process().server_lock) {
  std::optional<std::int32_t> window = c.in.I32(offsetof(p::ValueBlock, value));
  if (!window) return S_FALSE;
  const auto handle = static_cast<core::WindowHandle>(*window);
  // Whatever is not kRegister unregisters; the table admits only the two sub-commands.
  return Status(c.args.sub == p::notify_window::kRegister
                    ? c.client.RegisterNotifyWindow(handle)
                    : c.client.UnregisterNotifyWindow(handle));
}

HRESULT StillToFile(const Call& c) {
  std::optional<std::string> path = c.in.String(kStillPath, kStillPathField, kStillPathField);
  if (!path) return S_FALSE;
  return Status(c.client.SnapshotToFile(*path));
}

HRESULT StillToBuffer(const Call& c) {
  // A missing buffer is refused before any snapshot starts; the buffer's size goes along as the
  // limit for the image.
  if (!c.out.data()) return S_FALSE;
  return Status(c.client.SnapshotToMemory(c.out.data(), c.out.size()));
}

// Its table row does not ask for the lock, so the handler takes it itself, and only after the path
// has been read from the call's own block.
HRESULT ShutterSound(const Call& c) {
  std::optional<std::string> path =
      c.in.String(kStillPath, kStillPathField, clients::kMaxPathChars);
  if (!path) return S_FALSE;
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  // Acquire can return without the lock, so ownership is tested before the client's state is
  // changed.
  if (!guard.owned()) return S_FALSE;
  c.client.SetShutterSound(*path);
  return S_OK;
}

// still::kToMapping and kHardwareToMapping: the still goes into a file mapping the client created
// and named. The mapping work runs without ServerLock; the snapshot takes it for the state it
// reads.
HRESULT StillToMapping(const Call& c) {
  std::optional<std::string> name = c.in.String(kStillPath, kStillPathField, kStillPathField);
  std::optional<std::int32_t> declared = c.in.I32(kStillMappingSize);
  if (!name || !declared) return S_FALSE;
  auto mapping = platform::SharedMemory::OpenForWrite(*name);
  if (!mapping) return S_FALSE;
  // The view has to stay in scope until the snapshot below has returned, since the image is
  // written straight into the mapped memory.
  auto view = mapping->MapAll();
  if (!view) return S_FALSE;
  // The image may use no more than the mapping holds, nor more than the client says it holds.
  const std::size_t size =
      std::min(view->size(), static_cast<std::size_t>(std::max<std::int32_t>(*declared, 0)));
  // With a 4096-byte view, a declared size of 1000 gives 1000, 10000 gives 4096 and -5 gives 0.
  // Without the clamp to 0, the cast would turn -5 into a huge unsigned number and the minimum
  // would pick the whole view.
  const bool ok = c.args.sub == p::still::kHardwareToMapping
                      ? c.client.SnapshotStill(view->data(), size)
                      : c.client.SnapshotToMemory(view->data(), size);
  return Status(ok);
}

HRESULT ShowPropertyDialog(const Call& c) REQUIRES(Process().server_lock) {
  // Cleared before the device is looked at, so an earlier error is gone even when there is no
  // camera and the call returns S_FALSE.
  c.client.set_last_error(clients::error::kNone);
  runtime::VideoDevice* device = c.client.device();
  return Status(device && c.client.services().cameras->ShowPropertiesAsync(*device));
}

// Every client whose camera is a known device is closed.
HRESULT ReleaseCameras(const Call& c) REQUIRES(Process().server_lock) {
  // Process-wide, not tied to the calling client; RestoreCameras sets it back.
  clients::SetDevicesReleased(true);
  clients::CameraBackend* cameras = c.client.services().cameras;
  // The lock is held for the whole pass, which keeps the entries alive: a client being released
  // waits for it before leaving the table. Slots may still be null.
  for (std::int32_t i = 0; i < Process().client_table.Count(); ++i) {
    CameraClient* other = Process().client_table.Get(i);
    // The calling client is not skipped. A client whose device has no record in the backend keeps
    // its camera.
    if (other && other->device() && cameras && cameras->Record(*other->device())) {
      other->CloseDevice();
    }
  }
  // Sent once after the loop rather than per client, and also when nothing had to be closed.
  Notify(c.client, runtime::notify::kCameraOpenFailed);
  return S_OK;
}

// Reopens nothing: it lifts the flag and announces the change, and clients closed by
// ReleaseCameras have to open their cameras again.
HRESULT RestoreCameras(const Call& c) REQUIRES(Process().server_lock) {
  clients::SetDevicesReleased(false);
  Notify(c.client, runtime::notify::kCamerasChanged);
  return S_OK;
}

HRESULT SetVideoSize(const Call& c) REQUIRES(Process().server_lock) {
  std::optional<std::int32_t> width = c.in.I32(kFormatWidthAt), height = c.in.I32(kFormatHeightAt);
  if (!width || !height) return S_FALSE;
  return Status(c.client.SetVideoSize(*width, *height));
}

// audio_monitor::kOn and kOff: passes on the monitor's own status.
HRESULT SetAudioMonitor(const Call& c) REQUIRES(Process().server_lock) {
  runtime::VideoDevice* device = clients::CurrentCamera(c.client);
  if (!device) return S_FALSE;
  return c.client.services().cameras->SetAudioMonitor(*device, c.args.sub == p::audio_monitor::kOn);
}

HRESULT SetStillSize(const Call& c) REQUIRES(Process().server_lock) {
  // The size must match exactly, so a longer block is refused too. This test is what allows the
  // two reads below to be dereferenced unchecked.
  if (!c.args.param || c.args.param_size != sizeof(p::StillSizeBlock)) return S_FALSE;
  return Status(c.client.SetStillSize(*c.in.I32(offsetof(p::StillSizeBlock, width)),
                                      *c.in.I32(offsetof(p::StillSizeBlock, height))));
}

// The sub-command is passed through as an operand, and both blocks are handed on with their
// lengths; nothing in them is interpreted here.
HRESULT PassKsProperty(const Call& c) REQUIRES(Process().server_lock) {
  runtime::VideoDevice* device = c.client.device();
  if (!device) return S_FALSE;
  return Status(c.client.services().cameras->PassKsProperty(*device, c.args.sub, c.in.data(),
                                                            static_cast<std::int32_t>(c.in.size()),
                                                            c.args.param2, c.out.size32()));
}

namespace cmd = p::command;
constexpr std::int32_t kAny = p::kAnySub;

// The lock column must agree with the handler: kYes goes with those marked REQUIRES, kOp with
// those that are not. A REQUIRES handler in a kOp row would touch shared state unlocked. Handlers
// listed for two sub-commands tell them apart by c.args.sub, and kAny marks commands whose
// sub-command is ignored or is an operand.
constexpr Row kCommands[] = {
    {cmd::kIdentify, kAny, Lock::kYes, Identify},
    {cmd::kOpenCamera, kAny, Lock::kYes, OpenCamera},
    {cmd::kCloseCamera, kAny, Lock::kYes, CloseCamera},
    {cmd::kSetProperty, kAny, Lock::kYes, SetProperty},
    {cmd::kCapture, p::capture::kStart, Lock::kYes, StartCapture},
    {cmd::kCapture, p::capture::kStop, Lock::kOp, StopCapture},
    {cmd::kCapture, p::capture::kFrame, Lock::kOp, CaptureFrame},
    {cmd::kCapture, p::capture::kCompression, Lock::kYes, SetCompression},
    {cmd::kCapture, p::capture::kAudioFormat, Lock::kYes, SetAudioFormat},
    {cmd::kSettings, p::settings::kLoad, Lock::kYes, Settings},
    {cmd::kSettings, p::settings::kSave, Lock::kYes, Settings},
    {cmd::kSettings, p::settings::kWriteValue, Lock::kYes, WriteRegistryValue},
    {cmd::kPreview, p::preview::kAttach, Lock::kYes, AttachPreview},
    {cmd::kPreview, p::preview::kDetach, Lock::kYes, DetachPreview},
    {cmd::kPreview, p::preview::kMove, Lock::kYes, MovePreview},
    {cmd::kNotifyWindow, p::notify_window::kRegister, Lock::kYes, NotifyWindow},
    {cmd::kNotifyWindow, p::notify_window::kUnregister, Lock::kYes, NotifyWindow},
    {cmd::kStill, p::still::kToFile, Lock::kOp, StillToFile},
    {cmd::kStill, p::still::kToBuffer, Lock::kOp, StillToBuffer},
    {cmd::kStill, p::still::kShutterSound, Lock::kOp, ShutterSound},
    {cmd::kStill, p::still::kToMapping, Lock::kOp, StillToMapping},
    {cmd::kStill, p::still::kHardwareToMapping, Lock::kOp, StillToMapping},
    {cmd::kPropertyDialog, p::property_dialog::kShow, Lock::kYes, ShowPropertyDialog},
    {cmd::kReleaseCameras, kAny, Lock::kYes, ReleaseCameras},
    {cmd::kRestoreCameras, kAny, Lock::kYes, RestoreCameras},
    {cmd::kVideoFormat, p::video_format::kSet, Lock::kYes, SetVideoSize},
    {cmd::kAudioMonitor, p::audio_monitor::kOn, Lock::kYes, SetAudioMonitor},
    {cmd::kAudioMonitor, p::audio_monitor::kOff, Lock::kYes, SetAudioMonitor},
    {cmd::kStillSize, p::still_size::kSet, Lock::kYes, SetStillSize},
    {cmd::kKsProperty, kAny, Lock::kYes, PassKsProperty},
};

}  // namespace

// The handlers have internal linkage, so this function and its table are the way in to them from
// other code.
HRESULT DispatchSendCommand(CameraClient& client, const clients::CallArgs& args) {
  return Dispatch(kCommands, "command", client, args);
}

}  // namespace vidane::server
