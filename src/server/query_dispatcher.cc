#include "server/query_dispatcher.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "clients/client_table.h"
#include "clients/last_camera.h"
#include "clients/registry_key.h"
#include "device/device_record.h"
#include "server/param_block.h"
#include "server/send_command_dispatcher.h"

namespace vidane::server {

using clients::CallArgs;
using clients::CameraClient;
using com::HRESULT;
using com::S_FALSE;
using com::S_OK;
using device::DeviceRecord;
using device::kDeviceRecordSize;
using runtime::Process;
using runtime::ServerLockGuard;

namespace {

HRESULT Status(bool ok) { return ok ? S_OK : S_FALSE; }

constexpr std::size_t kListPosition = 272;  // in a DeviceRecord, 16-bit
constexpr std::size_t kRegistryPath = 4, kRegistryPathField = 512;
constexpr std::size_t kRegistryName = 516, kRegistryNameField = 128, kRegistryValue = 644;

// Availability codes of query 20.
constexpr std::int32_t kAvailableOpen = 0, kAvailableRemoved = 1, kAvailableOther = 2,
                       kAvailableUnknown = 3, kAvailableSuspended = 4, kAvailableReleased = 6;

// A structure of `bytes` bytes, cut at the block's size. Needs a block.
HRESULT CopyOut(const OutBlock& out, const void* data, std::size_t bytes) {
  if (!out.data()) return S_FALSE;
  out.Write(0, data, bytes);
  return S_OK;
}

// Runs one of the client's own queries with a record-sized buffer of the dispatcher's.
HRESULT InnerQuery(CameraClient& client, std::int32_t query, const std::uint8_t* param,
                   std::int32_t param_size, std::uint8_t* out) {
  return client.Query(query, 0, 0, param, param_size, out,
                      static_cast<std::int32_t>(kDeviceRecordSize));
}

// Query 6 sub 6: the capture that runs for this client, first match wins.
void CaptureStatus(CameraClient& client, std::int32_t* mode, std::int32_t* running)
    REQUIRES(Process().server_lock) {
  *mode = 0;
  *running = 0;
  clients::CameraBackend* cameras = client.services().cameras;
  std::int32_t kind = 0;
  if (client.device() && cameras && cameras->IsRecording(*client.device(), &kind)) {
    *mode = kind;
    *running = 1;
    return;
  }
  if (client.recorder()) {
    *mode = client.capture_request().mode;
    *running = 1;
    return;
  }
  for (std::int32_t i = 0; i < Process().client_table.Count(); ++i) {
    CameraClient* other = Process().client_table.Get(i);
    if (other && other->device() && other->recorder()) {
      *mode = other->capture_request().mode;
      *running = 1;
      return;
    }
  }
}

// Query 14: the DeviceList entry at the index.
HRESULT DeviceAt(CameraClient& client, std::int32_t index, const OutBlock& out)
    REQUIRES(Process().server_lock) {
  if (!out.PutI32(0, out.size32())) return S_FALSE;
  DeviceRecord* record = Process().device_list.Get(index);
  if (!record) {
    client.set_last_error(clients::error::kNoSuchIndex);
    return S_FALSE;
  }
  out.Write(0, record, kDeviceRecordSize);
  return S_OK;
}

// Query 15: the DeviceRecord of the client's open camera.
HRESULT OpenCameraRecord(CameraClient& client, const OutBlock& out)
    REQUIRES(Process().server_lock) {
  if (!out.Covers(0, 4)) return S_FALSE;
  runtime::VideoDevice* device = client.device();
  if (!device) {
    client.set_last_error(clients::error::kNoCamera);
    return S_FALSE;
  }
  clients::CameraBackend& cameras = *client.services().cameras;
  DeviceRecord* record = cameras.Record(*device);
  if (!record || !cameras.IsOpen(*device)) {
    client.set_last_error(clients::error::kNoFormat);
    return S_FALSE;
  }
  const std::size_t own = OwnSizedLength(record, kDeviceRecordSize);
  if (out.size() < own) {
    out.Write(0, record, out.size());
    out.PutI32(0, 4);
  } else {
    out.Write(0, record, own);
  }
  return S_OK;
}

// Query 16: the list position held in a DeviceRecord the client passes.
HRESULT ListPositionOf(CameraClient& client, const InBlock& in, const OutBlock& out)
    REQUIRES(Process().server_lock) {
  if (!in.present()) {
    client.set_last_error(clients::error::kNoFormat);
    return S_FALSE;
  }
  std::uint16_t position = 0;
  if (!in.Read(kListPosition, &position, sizeof position) || !out.Covers(0, 4)) return S_FALSE;
  out.PutI32(0, position);
  return S_OK;
}

// Query 18: the last-used camera's record as stored.
HRESULT LastCamera(CameraClient& client, const OutBlock& out) {
  if (!out.Covers(0, 4)) return S_FALSE;
  std::optional<DeviceRecord> record = clients::ReadLastCamera(client.services().registry);
  if (!record) return S_FALSE;
  const std::size_t copied = out.Write(0, &*record, kDeviceRecordSize);
  out.PutI32(0, static_cast<std::int32_t>(copied));
  return S_OK;
}

// Query 20: whether the last-used camera can be opened.
HRESULT Availability(CameraClient& client, const OutBlock& out) REQUIRES(Process().server_lock) {
  if (!out.Covers(0, 4)) return S_FALSE;
  if (client.device()) {
    out.PutI32(0, kAvailableOpen);
    return S_OK;
  }
  std::uint8_t buffer[kDeviceRecordSize] = {};
  if (InnerQuery(client, 18, nullptr, 0, buffer) != S_OK) {
    out.PutI32(0, kAvailableUnknown);
    return S_FALSE;
  }
  DeviceRecord stored;
  std::memcpy(&stored, buffer, sizeof stored);
  std::int32_t code = kAvailableOther;
  if (stored.state == DeviceRecord::kStateRemoved) {
    code = kAvailableRemoved;
  } else if (stored.state == DeviceRecord::kStateSuspended) {
    code = kAvailableSuspended;
  } else if (clients::DevicesReleased()) {
    code = kAvailableReleased;
  }
  out.PutI32(0, code);
  return S_OK;
}

// Query 21: whether some client has the camera at that list position open.
HRESULT PositionInUse(CameraClient& client, const InBlock& in, const OutBlock& out)
    REQUIRES(Process().server_lock) {
  std::optional<std::int32_t> position = in.I32(0);
  if (!position || !out.Covers(0, 4)) return S_FALSE;
  clients::CameraBackend* cameras = client.services().cameras;
  std::int32_t in_use = 0;
  for (std::int32_t i = 0; i < Process().client_table.Count() && cameras; ++i) {
    CameraClient* other = Process().client_table.Get(i);
    if (!other || !other->device()) continue;
    const DeviceRecord* record = cameras->Record(*other->device());
    if (record && record->list_position == *position) in_use = 1;
  }
  out.PutI32(0, in_use);
  return S_OK;
}

// Query 26: the client's video format and the camera's formats.
HRESULT Formats(CameraClient& client, const CallArgs& args, const InBlock& in, const OutBlock& out)
    REQUIRES(Process().server_lock) {
  if (args.sub == 0)
    return CopyOut(out, &client.video_format(), sizeof(clients::VideoFormatRecord));
  runtime::VideoDevice* device = client.device();
  clients::CameraBackend* cameras = client.services().cameras;
  switch (args.sub) {
    case 2:
    case 3: {
      std::optional<std::int32_t> width = in.I32(20), height = in.I32(24);
      if (!width || !height || !device) return S_FALSE;
      return Status(cameras->IsSizeSupported(*device, *width, *height));
    }
    case 4: {
      std::int32_t count = 0;
      if (!out.Covers(0, 4) || !device || !cameras->CountSmallFormats(*device, &count)) {
        return S_FALSE;
      }
      out.PutI32(0, count);
      return S_OK;
    }
    case 5: {
      clients::VideoFormatRecord format;
      if (!in.Covers(0, 4) || !out.AsInput().Read(0, &format, sizeof format) || !device) {
        return S_FALSE;
      }
      if (!cameras->GetSmallFormat(*device, in.data()[0], &format)) return S_FALSE;
      // Only the frame duration and the bitmap header are the server's; the rest stays the
      // client's.
      constexpr std::size_t kFrom = offsetof(clients::VideoFormatRecord, frame_duration);
      constexpr std::size_t kTo = offsetof(clients::VideoFormatRecord, reserved_tail);
      out.Write(kFrom, reinterpret_cast<const std::uint8_t*>(&format) + kFrom, kTo - kFrom);
      return S_OK;
    }
  }
  return S_FALSE;
}

// Query 9 sub 3: one DWORD read from a key that is created when missing.
HRESULT ReadRegistryValue(CameraClient& client, const OutBlock& out) {
  const InBlock block = out.AsInput();
  std::optional<std::string> path =
      block.String(kRegistryPath, kRegistryPathField, kRegistryPathField);
  std::optional<std::string> name =
      block.String(kRegistryName, kRegistryNameField, kRegistryNameField);
  if (!path || !name || !out.Covers(kRegistryValue, 4)) return S_FALSE;
  clients::RegistryKey key(client.services().registry);
  std::uint32_t value = 0;
  const bool ok = key.Open(*path) && key.ReadDword(*name, &value);
  out.PutI32(kRegistryValue, ok ? static_cast<std::int32_t>(value) : 0);
  return Status(ok);
}

HRESULT DispatchLocked(CameraClient& client, const CallArgs& args) REQUIRES(Process().server_lock) {
  const InBlock in(args.param, args.param_size);
  const OutBlock out(args.param2, args.param2_size);
  clients::CameraBackend* cameras = client.services().cameras;
  runtime::VideoDevice* device = client.device();
  switch (args.command) {
    case 2:
      return Status(out.PutI32(0, device ? 1 : 0));
    case 5: {
      std::int32_t value = 0;
      if (!out.Covers(0, 4) || !client.GetProperty(args.sub, &value)) return S_FALSE;
      out.PutI32(0, value);
      return S_OK;
    }
    case 6:
      switch (args.sub) {
        case 4:
          return CopyOut(out, &client.compression(), sizeof(clients::CompressionRecord));
        case 5: {
          if (!out.data()) return S_FALSE;
          clients::WaveFormat& format = client.audio_format();
          format.format_tag = clients::kWaveFormatPcm;
          client.set_last_error(clients::error::kNone);
          const std::int32_t report[6] = {24,
                                          format.channels,
                                          static_cast<std::int32_t>(format.samples_per_second),
                                          format.bits_per_sample,
                                          0,
                                          0};
          return CopyOut(out, report, sizeof report);
        }
        case 6: {
          std::int32_t status[3] = {0, 0, 0};
          CaptureStatus(client, &status[1], &status[2]);
          return CopyOut(out, status, sizeof status);
        }
      }
      return S_FALSE;
    case 10: {
      clients::PreviewPlacement p;
      if (!out.data() || !device || !cameras->FindPreview(client, &p)) return S_FALSE;
      const std::int32_t block[8] = {
          32, 7, static_cast<std::int32_t>(p.window), p.left, p.top, p.right, p.bottom, p.visible};
      return CopyOut(out, block, sizeof block);
    }
    case 11:
      return Status(out.PutI32(0, static_cast<std::int32_t>(client.notify_window())));
    case 13:
      if (!out.PutI32(0, Process().device_list.Count())) return S_FALSE;
      client.set_last_error(clients::error::kNone);
      return S_OK;
    case 14:
      return DeviceAt(client, args.sub, out);
    case 15:
      return OpenCameraRecord(client, out);
    case 16:
      return ListPositionOf(client, in, out);
    case 17: {
      std::uint8_t record[kDeviceRecordSize] = {};
      if (InnerQuery(client, 15, nullptr, 0, record) != S_OK) return S_FALSE;
      return client.Query(16, 0, 0, record, static_cast<std::int32_t>(sizeof record), args.param2,
                          args.param2_size);
    }
    case 18:
      return LastCamera(client, out);
    case 19: {
      if (!out.Covers(0, 4)) return S_FALSE;
      if (Process().device_list.Empty()) {
        out.PutI32(0, -1);
        return S_FALSE;
      }
      std::uint8_t record[kDeviceRecordSize] = {};
      if (InnerQuery(client, 18, nullptr, 0, record) != S_OK) return S_FALSE;
      return client.Query(16, 0, 0, record, static_cast<std::int32_t>(sizeof record), args.param2,
                          args.param2_size);
    }
    case 20:
      return Availability(client, out);
    case 21:
      return PositionInUse(client, in, out);
    case 26:
      return Formats(client, args, in, out);
    case 28: {
      if (args.sub != 3 || !out.Covers(0, 4)) return S_FALSE;
      runtime::VideoDevice* current = clients::CurrentCamera(client);
      if (!current) return S_FALSE;
      out.PutI32(0, cameras->IsAudioMonitorOn(*current) ? 1 : 0);
      return S_OK;
    }
    case 29:
      if (args.sub == 0) {
        if (args.param2_size != 20 || !out.data()) return S_FALSE;
        const clients::ImageSize still = client.still_size();
        out.PutI32(0, 20);
        out.PutI32(4, still.width);
        out.PutI32(8, still.height);
        out.PutI32(12, 24);
        return S_OK;
      }
      if (args.sub == 2) {
        if (args.param_size != 20 || !in.data() || !device) return S_FALSE;
        return Status(cameras->IsStillSizeSupported(*device, *in.I32(4), *in.I32(8)));
      }
      return S_FALSE;
    case 30: {
      if (!device) return S_FALSE;
      const DeviceRecord* record = cameras->Record(*device);
      return Status(record && (record->family == 11 || record->family == 16));
    }
    case 31:
      if (!device) return S_FALSE;
      return Status(cameras->PassKsProperty(*device, args.sub, in.data(),
                                            static_cast<std::int32_t>(in.size()), out.data(),
                                            out.size32()));
  }
  return S_FALSE;
}

bool IsLockedQuery(std::int32_t query) {
  static constexpr std::int32_t kRows[] = {2,  5,  6,  10, 11, 13, 14, 15, 16, 17,
                                           18, 19, 20, 21, 26, 28, 29, 30, 31};
  return std::find(std::begin(kRows), std::end(kRows), query) != std::end(kRows);
}

}  // namespace

HRESULT DispatchQuery(CameraClient& client, const CallArgs& args) {
  const OutBlock out(args.param2, args.param2_size);
  if (args.command == 9) {
    // Registry reads need no ServerLock.
    return args.sub == 3 ? ReadRegistryValue(client, out) : S_FALSE;
  }
  if (args.command == 99) {
    if (!out.Covers(0, 4)) return S_FALSE;
    std::optional<std::int32_t> code = client.TakeLastError();
    if (!code) return S_FALSE;
    out.PutI32(0, *code);
    return S_OK;
  }
  if (!IsLockedQuery(args.command)) return S_FALSE;
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return S_FALSE;
  return DispatchLocked(client, args);
}

HRESULT ServerCommands::SendCommand(CameraClient& client, const CallArgs& args) const {
  try {
    return DispatchSendCommand(client, args);
  } catch (...) {
    // Nothing thrown inside may reach the client; the guards have released the lock.
    return S_FALSE;
  }
}

HRESULT ServerCommands::Query(CameraClient& client, const CallArgs& args) const {
  try {
    return DispatchQuery(client, args);
  } catch (...) {
    return S_FALSE;
  }
}

}  // namespace vidane::server
