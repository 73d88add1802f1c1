#include "server/send_command_dispatcher.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "clients/client_table.h"
#include "clients/registry_key.h"
#include "device/device_record.h"
#include "platform/shared_memory.h"
#include "runtime/notify_clients.h"
#include "server/param_block.h"

namespace vidane::server {

using clients::CallArgs;
using clients::CameraClient;
using com::HRESULT;
using com::S_FALSE;
using com::S_OK;
using runtime::Process;
using runtime::ServerLockGuard;

namespace {

HRESULT Status(bool ok) { return ok ? S_OK : S_FALSE; }

// Block layouts (byte offsets).
constexpr std::size_t kIdentifyName = 4, kIdentifyKey = 260, kIdentifyField = 256;
constexpr std::size_t kSettingsPath = 4, kSettingsPathField = 512, kSettingsFlags = 516;
constexpr std::size_t kValueName = 516, kValueNameField = 128, kValue = 644;
constexpr std::size_t kWindowHandle = 8, kWindowBlockSize = 32;
constexpr std::size_t kStillPath = 4, kStillPathField = 256, kStillMappingSize = 772;
constexpr std::size_t kFormatWidth = 20, kFormatHeight = 24;
constexpr std::size_t kStillSizeBlock = 20;
constexpr std::size_t kCompressionBlock = 16;

// Command 10's window and rectangle (offsets 8 to 28 of the WindowBlock).
std::optional<clients::PreviewPlacement> ReadPlacement(const InBlock& in) {
  if (!in.Covers(0, kWindowBlockSize)) return std::nullopt;
  clients::PreviewPlacement p;
  p.window = static_cast<runtime::WindowHandle>(*in.I32(kWindowHandle));
  p.left = *in.I32(12);
  p.top = *in.I32(16);
  p.right = *in.I32(20);
  p.bottom = *in.I32(24);
  p.visible = *in.I32(28);
  return p;
}

// Command 12 subs 3 and 4: the still goes into a file mapping the client created and named. The
// mapping work runs without ServerLock; the snapshot takes it for the state it reads.
HRESULT SnapshotToMapping(CameraClient& client, const InBlock& in, bool hardware_still) {
  std::optional<std::string> name = in.String(kStillPath, kStillPathField, kStillPathField);
  std::optional<std::int32_t> declared = in.I32(kStillMappingSize);
  if (!name || !declared) return S_FALSE;
  auto mapping = platform::SharedMemory::OpenForWrite(*name);
  if (!mapping) return S_FALSE;
  auto view = mapping->MapAll();
  if (!view) return S_FALSE;
  // The image may use no more than the mapping holds, nor more than the client says it holds.
  const std::size_t size =
      std::min(view->size(), static_cast<std::size_t>(std::max<std::int32_t>(*declared, 0)));
  const bool ok = hardware_still ? client.SnapshotStill(view->data(), size)
                                 : client.SnapshotToMemory(view->data(), size);
  return Status(ok);
}

// Commands that run without the dispatcher's lock (their operations take it). Nothing when the
// command is not one of them.
std::optional<HRESULT> DispatchUnlocked(CameraClient& client, const CallArgs& args) {
  const InBlock in(args.param, args.param_size);
  if (args.command == 6 && args.sub == 2) return Status(client.StopCapture());
  if (args.command == 6 && args.sub == 3) return Status(client.CaptureFrame());
  if (args.command != 12) return std::nullopt;
  switch (args.sub) {
    case 0: {
      std::optional<std::string> path = in.String(kStillPath, kStillPathField, kStillPathField);
      if (!path) return S_FALSE;
      return Status(client.SnapshotToFile(*path));
    }
    case 1: {
      const OutBlock out(args.param2, args.param2_size);
      if (!out.data()) return S_FALSE;
      return Status(client.SnapshotToMemory(out.data(), out.size()));
    }
    case 3:
    case 4:
      return SnapshotToMapping(client, in, args.sub == 4);
    default:
      return std::nullopt;  // sub 2 runs under the lock; others are unknown
  }
}

// Command 9 sub 4: one DWORD written under a key that is created when missing.
void WriteRegistryValue(const CameraClient& client, const InBlock& in) {
  std::optional<std::string> path =
      in.String(kSettingsPath, kSettingsPathField, kSettingsPathField);
  std::optional<std::string> name = in.String(kValueName, kValueNameField, kValueNameField);
  std::optional<std::int32_t> value = in.I32(kValue);
  if (!path || !name || !value) return;
  clients::RegistryKey key(client.services().registry);
  if (key.Open(*path)) key.WriteDword(*name, static_cast<std::uint32_t>(*value));
}

// Command 24: every client whose camera is a known device is closed.
void ReleaseAllCameras(CameraClient& client) REQUIRES(Process().server_lock) {
  clients::SetDevicesReleased(true);
  clients::CameraBackend* cameras = client.services().cameras;
  for (std::int32_t i = 0; i < Process().client_table.Count(); ++i) {
    CameraClient* other = Process().client_table.Get(i);
    if (other && other->device() && cameras && cameras->Record(*other->device())) {
      other->CloseDevice();
    }
  }
}

void Notify(CameraClient& client, std::uint32_t code) {
  if (client.services().windows) runtime::NotifyClients(*client.services().windows, code);
}

// The commands the dispatcher runs under ServerLock.
HRESULT DispatchLocked(CameraClient& client, const CallArgs& args) REQUIRES(Process().server_lock) {
  const InBlock in(args.param, args.param_size);
  switch (args.command) {
    case 1: {
      std::optional<std::string> name = in.String(kIdentifyName, kIdentifyField, 259);
      std::optional<std::string> key = in.String(kIdentifyKey, kIdentifyField, 259);
      if (!name || !key) return S_FALSE;
      client.Identify(*name, *key);
      return S_OK;
    }
    case 3: {
      if (!args.param) return Status(client.OpenDevice(nullptr));
      device::DeviceRecord record;
      if (!in.Read(0, &record, sizeof record)) return S_FALSE;
      return Status(client.OpenDevice(&record));
    }
    case 4:
      client.CloseDevice();
      return S_OK;
    case 5: {
      std::optional<std::int32_t> value = in.I32(0);
      if (!value) return S_FALSE;
      return Status(client.SetProperty(args.sub, *value));
    }
    case 6:
      switch (args.sub) {
        case 1:
          if (!in.Covers(0, 4)) return S_FALSE;
          client.StoreCaptureRequest(in.data(), in.size());
          return Status(client.StartCapture());
        case 4:
          // Stored, yet reported as not done.
          if (in.Covers(0, kCompressionBlock)) client.SetCompression(in.data(), kCompressionBlock);
          return S_FALSE;
        case 5: {
          std::optional<std::int32_t> channels = in.I32(4), rate = in.I32(8), bits = in.I32(12);
          if (!channels || !rate || !bits) return S_FALSE;
          client.SetAudioFormat(*channels, *rate, *bits);
          return S_OK;
        }
      }
      return S_FALSE;
    case 9:
      switch (args.sub) {
        case 1:
        case 2: {
          std::optional<std::string> path =
              in.String(kSettingsPath, kSettingsPathField, kSettingsPathField);
          std::optional<std::int32_t> flags = in.I32(kSettingsFlags);
          if (!path || !flags) return S_FALSE;
          return Status(args.sub == 1 ? client.LoadSettings(*path, *flags)
                                      : client.SaveSettings(*path, *flags));
        }
        case 4:
          WriteRegistryValue(client, in);
          return S_FALSE;  // whatever the write's outcome
      }
      return S_FALSE;
    case 10:
      switch (args.sub) {
        case 0:
          if (auto placement = ReadPlacement(in)) client.AttachPreview(*placement);
          return S_FALSE;  // whatever the outcome
        case 1:
          return Status(client.DetachPreview());
        case 2: {
          auto placement = ReadPlacement(in);
          return Status(placement && client.MovePreview(*placement));
        }
      }
      return S_FALSE;
    case 11: {
      std::optional<std::int32_t> window = in.I32(0);
      if (!window || (args.sub != 0 && args.sub != 1)) return S_FALSE;
      const auto handle = static_cast<runtime::WindowHandle>(*window);
      return Status(args.sub == 0 ? client.RegisterNotifyWindow(handle)
                                  : client.UnregisterNotifyWindow(handle));
    }
    case 12: {
      if (args.sub != 2) return S_FALSE;
      std::optional<std::string> path = in.String(kStillPath, kStillPathField, 259);
      if (!path) return S_FALSE;
      client.SetShutterSound(*path);
      return S_OK;
    }
    case 23: {
      if (args.sub != 1) return S_FALSE;
      client.set_last_error(clients::error::kNone);
      runtime::VideoDevice* device = client.device();
      return Status(device && client.services().cameras->ShowPropertiesAsync(*device));
    }
    case 24:
      ReleaseAllCameras(client);
      Notify(client, runtime::notify::kCameraOpenFailed);
      return S_OK;
    case 25:
      clients::SetDevicesReleased(false);
      Notify(client, runtime::notify::kCamerasChanged);
      return S_OK;
    case 26: {
      if (args.sub != 1) return S_FALSE;
      std::optional<std::int32_t> width = in.I32(kFormatWidth), height = in.I32(kFormatHeight);
      if (!width || !height) return S_FALSE;
      return Status(client.SetVideoSize(*width, *height));
    }
    case 28: {
      if (args.sub != 1 && args.sub != 2) return S_FALSE;
      runtime::VideoDevice* device = clients::CurrentCamera(client);
      if (!device) return S_FALSE;
      return client.services().cameras->SetAudioMonitor(*device, args.sub == 1);
    }
    case 29: {
      if (args.sub != 1 || !args.param || args.param_size != kStillSizeBlock) return S_FALSE;
      return Status(client.SetStillSize(*in.I32(4), *in.I32(8)));
    }
    case 31: {
      runtime::VideoDevice* device = client.device();
      if (!device) return S_FALSE;
      return Status(client.services().cameras->PassKsProperty(
          *device, args.sub, in.data(), static_cast<std::int32_t>(in.size()), args.param2,
          OutBlock(args.param2, args.param2_size).size32()));
    }
  }
  return S_FALSE;
}

bool IsLockedCommand(std::int32_t command) {
  static constexpr std::int32_t kRows[] = {1,  3,  4,  5,  6,  9,  10, 11,
                                           12, 23, 24, 25, 26, 28, 29, 31};
  return std::find(std::begin(kRows), std::end(kRows), command) != std::end(kRows);
}

}  // namespace

HRESULT DispatchSendCommand(CameraClient& client, const CallArgs& args) {
  if (std::optional<HRESULT> result = DispatchUnlocked(client, args)) return *result;
  if (!IsLockedCommand(args.command)) return S_FALSE;
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  // Without the lock nothing may change: the command is reported as not done.
  if (!guard.owned()) return S_FALSE;
  return DispatchLocked(client, args);
}

}  // namespace vidane::server
