/*
 * Answers Query calls from the table kQueries: Dispatch finds the row for the command and
 * sub-command, takes ServerLock where the row asks for it, and runs the row's handler, which
 * writes into the caller's second block. Handlers reach the camera through the client's backend
 * and read the process-wide device list and client table under the lock. Two of the position
 * queries work in two steps, asking the client's own Query for a record and then for the position
 * inside it. Several handlers also set the client's last error code, which a later query can
 * fetch.
 */
#include "server/query_dispatcher.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "clients/client_table.h"
#include "clients/last_camera.h"
#include "clients/registry_key.h"
#include "device/device_record.h"
#include "device/product_table.h"
#include "server/block_fields.h"
#include "server/dispatch_table.h"
#include "server/send_command_dispatcher.h"
#include "vidane/protocol.h"

namespace vidane::server {

using clients::CallArgs;
using clients::CameraClient;
using com::HRESULT;
using com::S_FALSE;
using com::S_OK;
using core::Process;
using core::ServerLockGuard;
using device::DeviceRecord;
using device::kDeviceRecordSize;

namespace {

namespace p = protocol;

constexpr std::size_t kListPosition = offsetof(DeviceRecord, list_position);  // 16-bit

// Families whose cameras answer query::kFamily11Or16.
constexpr std::int32_t kFamily11 = device::family::kModeByte, kFamily16 = 16;

// A structure of `bytes` bytes, cut at the block's size. Needs a block.
HRESULT CopyOut(const OutBlock& out, const void* data, std::size_t bytes) {
  // data() is also null for a size of zero or less, so such a block counts as missing.
  if (!out.data()) return S_FALSE;
  // A short block is not an error: a 40-byte structure sent to a 16-byte block leaves its first 16
  // bytes there and S_OK.
  out.Write(0, data, bytes);
  return S_OK;
}

// Runs one of the client's own queries with a record-sized buffer of the dispatcher's.
HRESULT InnerQuery(CameraClient& client, std::int32_t query, std::uint8_t* out) {
  // The call passes kDeviceRecordSize as the size of `out`, so the buffer must really be that
  // long; the pointer cannot show it.
  return client.Query(query, 0, 0, nullptr, 0, out, static_cast<std::int32_t>(kDeviceRecordSize));
}

// The list position of the record an inner query wrote, answered into the caller's block.
HRESULT PositionOfRecord(const Call& c, const std::uint8_t (&record)[kDeviceRecordSize]) {
  // The array reference in the signature keeps `sizeof record` at the full record size, where a
  // pointer would give 8 or 4. The caller's second block is handed on untouched, so ListPosition
  // does the length check for it.
  return c.client.Query(p::query::kListPosition, 0, 0, record,
                        static_cast<std::int32_t>(sizeof record), c.args.param2,
                        c.args.param2_size);
}

// S_OK says that the answer was written, not that there is a camera: without one the block holds
// 0. S_FALSE means that the block has fewer than four bytes.
HRESULT HasCamera(const Call& c) REQUIRES(Process().server_lock) {
  return Status(c.out.PutI32(0, c.client.device() ? 1 : 0));
}

HRESULT GetProperty(const Call& c) REQUIRES(Process().server_lock) {
  std::int32_t value = 0;
  // The sub-command selects the property. The block is checked first, so the client is not asked
  // for a value that could not be delivered, and a failed read leaves the block as it was.
  if (!c.out.Covers(0, 4) || !c.client.GetProperty(c.args.sub, &value)) return S_FALSE;
  c.out.PutI32(0, value);
  return S_OK;
}

HRESULT Compression(const Call& c) REQUIRES(Process().server_lock) {
  // The record is copied straight out of the client's own storage, so the lock has to be held
  // until the copy is done.
  return CopyOut(c.out, &c.client.compression(), sizeof(clients::CompressionRecord));
}

HRESULT AudioFormat(const Call& c) REQUIRES(Process().server_lock) {
  if (!c.out.data()) return S_FALSE;
  clients::WaveFormat& format = c.client.audio_format();
  // This query also changes the client: the reference is to its stored format, whose tag is set to
  // PCM here, and the last error is cleared. Both happen even if the report is then cut to a short
  // block.
  format.format_tag = clients::kWaveFormatPcm;
  c.client.set_last_error(clients::error::kNone);
  p::AudioFormatReport report;
  report.channels = format.channels;
  report.samples_per_second = static_cast<std::int32_t>(format.samples_per_second);
  report.bits_per_sample = format.bits_per_sample;
  return CopyOut(c.out, &report, sizeof report);
}

// The capture that runs for this client, first match wins.
HRESULT CaptureStatus(const Call& c) REQUIRES(Process().server_lock) {
  p::CaptureStatus status;
  CameraClient& client = c.client;
  clients::CameraBackend* cameras = client.services().cameras;
  std::int32_t kind = 0;
  // The backend's own recording comes first and supplies the mode itself; a client without a
  // camera, or a server without a backend, goes on to the recorder test.
  if (client.device() && cameras && cameras->IsRecording(*client.device(), &kind)) {
    status.mode = kind;
    status.running = 1;
  } else if (client.recorder()) {
    status.mode = client.capture_request().mode;
    status.running = 1;
  } else {
    // A client with no capture of its own is told of the first one in the table that has both a
    // camera and a recorder. The asking client may turn up in the scan but cannot match, as its
    // recorder was just found to be null.
    for (std::int32_t i = 0; i < Process().client_table.Count(); ++i) {
      CameraClient* other = Process().client_table.Get(i);
      if (other && other->device() && other->recorder()) {
        status.mode = other->capture_request().mode;
        status.running = 1;
        break;
      }
    }
  }
  // Finding no capture is a normal answer: the status goes out as its type initialises it, with
  // S_OK if there is a block.
  return CopyOut(c.out, &status, sizeof status);
}

// One DWORD read from a key that is created when missing.
HRESULT ReadRegistryValue(const Call& c) {
  // The second block serves both ways: it brings the key path and value name in and takes the
  // value out. The row runs without ServerLock, so nothing that the lock guards may be used here.
  std::optional<RegistryValueName> named = ReadRegistryValueName(c.out.AsInput());
  if (!named || !c.out.Covers(kRegistryValueAt, 4)) return S_FALSE;
  clients::RegistryKey key(c.client.services().registry);
  std::uint32_t value = 0;
  const bool ok = key.Open(named->key_path) && key.ReadDword(named->value_name, &value);
  // A failed read still writes 0, so the caller tells it from a stored 0 by the S_FALSE alone. The
  // bits of the value are kept: a stored 0xFFFFFFFF arrives as -1.
  c.out.PutI32(kRegistryValueAt, ok ? static_cast<std::int32_t>(value) : 0);
  return Status(ok);
}

HRESULT Preview(const Call& c) REQUIRES(Process().server_lock) {
  clients::PreviewPlacement placement;
  // The order of the tests matters: the backend is asked for a preview only once there is a block
  // to fill and an open camera.
  if (!c.out.data() || !c.client.device() ||
      !c.client.services().cameras->FindPreview(c.client, &placement)) {
    return S_FALSE;
  }
  p::WindowBlock block;
  block.window = static_cast<std::uint32_t>(placement.window);
  block.left = placement.left;
  block.top = placement.top;
  block.right = placement.right;
  block.bottom = placement.bottom;
  block.visible = placement.visible;
  return CopyOut(c.out, &block, sizeof block);
}

HRESULT NotifyWindow(const Call& c) REQUIRES(Process().server_lock) {
  return Status(c.out.PutI32(0, static_cast<std::int32_t>(c.client.notify_window())));
}

HRESULT CameraCount(const Call& c) REQUIRES(Process().server_lock) {
  // Writing comes before clearing the error, so a block that is too short leaves the client's last
  // error code as it was.
  if (!c.out.PutI32(0, Process().device_list.Count())) return S_FALSE;
  c.client.set_last_error(clients::error::kNone);
  return S_OK;
}

// The DeviceList entry at the index.
HRESULT CameraAt(const Call& c) REQUIRES(Process().server_lock) {
  // Writing the block's size first doubles as the length check. With a bad index that size stays
  // in the block beside the S_FALSE, for example 64 in a 64-byte block; on success the record's
  // first bytes replace it.
  if (!c.out.PutI32(0, c.out.size32())) return S_FALSE;
  DeviceRecord* record = Process().device_list.Get(c.args.sub);
  if (!record) {
    c.client.set_last_error(clients::error::kNoSuchIndex);
    return S_FALSE;
  }
  // A block shorter than the record gets only its beginning, still with S_OK.
  c.out.Write(0, record, kDeviceRecordSize);
  return S_OK;
}

// The DeviceRecord of the client's open camera.
HRESULT OpenCameraRecord(const Call& c) REQUIRES(Process().server_lock) {
  // The length check sets no error code, while the two failures below each leave one: kNoCamera
  // without a camera, kNoFormat when it has no record or is not open.
  if (!c.out.Covers(0, 4)) return S_FALSE;
  runtime::VideoDevice* device = c.client.device();
  if (!device) {
    c.client.set_last_error(clients::error::kNoCamera);
    return S_FALSE;
  }
  clients::CameraBackend& cameras = *c.client.services().cameras;
  DeviceRecord* record = cameras.Record(*device);
  if (!record || !cameras.IsOpen(*device)) {
    c.client.set_last_error(clients::error::kNoFormat);
    return S_FALSE;
  }
  // The record's first field gives the length to copy, capped at kDeviceRecordSize so that a
  // larger number there cannot read past the record.
  const std::size_t own = OwnSizedLength(record, kDeviceRecordSize);
  if (c.out.size() < own) {
    c.out.Write(0, record, c.out.size());
    // This must follow the copy, which would overwrite it. If the record's own size is 200 and the
    // block has 64 bytes, the block gets the first 64 and its size field then reads 4. The result
    // is S_OK all the same, so a caller learns of the cut from that field.
    c.out.PutI32(0, 4);
  } else {
    c.out.Write(0, record, own);
  }
  return S_OK;
}

// The list position held in a DeviceRecord the client passes.
HRESULT ListPosition(const Call& c) REQUIRES(Process().server_lock) {
  // present() looks at the pointer alone. A null block sets kNoFormat, while a block that is there
  // but too short to reach the position gives S_FALSE with no error code.
  if (!c.in.present()) {
    c.client.set_last_error(clients::error::kNoFormat);
    return S_FALSE;
  }
  std::uint16_t position = 0;
  if (!c.in.Read(kListPosition, &position, sizeof position) || !c.out.Covers(0, 4)) {
    return S_FALSE;
  }
  // The position is read as unsigned 16 bits and widened, so 65535 arrives as 65535 and not as -1.
  c.out.PutI32(0, position);
  return S_OK;
}

// The buffer is cleared first because OpenCameraRecord copies just the record's own size; bytes
// past that read as 0. The buffer has room for a whole record, so the cut to a short block does
// not occur here. An error code set by the inner query stays with the client.
HRESULT OpenCameraPosition(const Call& c) REQUIRES(Process().server_lock) {
  std::uint8_t record[kDeviceRecordSize] = {};
  if (InnerQuery(c.client, p::query::kOpenCamera, record) != S_OK) return S_FALSE;
  return PositionOfRecord(c, record);
}

// The last-used camera's record as stored.
HRESULT LastCamera(const Call& c) REQUIRES(Process().server_lock) {
  if (!c.out.Covers(0, 4)) return S_FALSE;
  std::optional<DeviceRecord> record = clients::ReadLastCamera(c.client.services().registry);
  if (!record) return S_FALSE;
  const std::size_t copied = c.out.Write(0, &*record, kDeviceRecordSize);
  // The first field is replaced after the copy by the number of bytes copied: a 64-byte block ends
  // up with 64 there, whatever size the stored record gave.
  c.out.PutI32(0, static_cast<std::int32_t>(copied));
  return S_OK;
}

HRESULT LastCameraPosition(const Call& c) REQUIRES(Process().server_lock) {
  if (!c.out.Covers(0, 4)) return S_FALSE;
  // An empty device list is answered with -1 and S_FALSE, before the stored record is read.
  // Otherwise the position is the one stored in that record; it is not looked up in the list.
  if (Process().device_list.Empty()) {
    c.out.PutI32(0, -1);
    return S_FALSE;
  }
  std::uint8_t record[kDeviceRecordSize] = {};
  if (InnerQuery(c.client, p::query::kLastCamera, record) != S_OK) return S_FALSE;
  return PositionOfRecord(c, record);
}

// Whether the last-used camera can be opened.
HRESULT Availability(const Call& c) REQUIRES(Process().server_lock) {
  namespace availability = p::availability;
  if (!c.out.Covers(0, 4)) return S_FALSE;
  // Any camera this client has open gives kOpen; it is not compared with the last-used one.
  if (c.client.device()) {
    c.out.PutI32(0, availability::kOpen);
    return S_OK;
  }
  std::uint8_t buffer[kDeviceRecordSize] = {};
  if (InnerQuery(c.client, p::query::kLastCamera, buffer) != S_OK) {
    // Without a stored record the block is still written, so kUnknown comes together with S_FALSE.
    c.out.PutI32(0, availability::kUnknown);
    return S_FALSE;
  }
  DeviceRecord stored;
  // Copying into a real DeviceRecord avoids reading the byte buffer through a pointer of another
  // type, for which it may not be aligned. LastCamera has put its byte count in the first field,
  // so that field is not the stored one.
  std::memcpy(&stored, buffer, sizeof stored);
  // kOther remains when none of the tests below applies. Their order sets the priority: a removed
  // camera is reported as removed even if the devices are released too.
  std::int32_t code = availability::kOther;
  if (stored.state == DeviceRecord::kStateRemoved) {
    code = availability::kRemoved;
  } else if (stored.state == DeviceRecord::kStateSuspended) {
    code = availability::kSuspended;
  } else if (clients::DevicesReleased()) {
    code = availability::kReleased;
  }
  c.out.PutI32(0, code);
  return S_OK;
}

// Whether some client has the camera at that list position open.
HRESULT CameraInUse(const Call& c) REQUIRES(Process().server_lock) {
  std::optional<std::int32_t> position = c.in.I32(0);
  if (!position || !c.out.Covers(0, 4)) return S_FALSE;
  clients::CameraBackend* cameras = c.client.services().cameras;
  std::int32_t in_use = 0;
  // Without a backend the loop does not run and the answer is 0. The asking client is part of the
  // table, so its own open camera counts as in use.
  for (std::int32_t i = 0; i < Process().client_table.Count() && cameras; ++i) {
    CameraClient* other = Process().client_table.Get(i);
    if (!other || !other->device()) continue;
    const DeviceRecord* record = cameras->Record(*other->device());
    // The stored position is unsigned, so a negative position from the caller matches no camera.
    if (record && record->list_position == *position) in_use = 1;
  }
  c.out.PutI32(0, in_use);
  return S_OK;
}

HRESULT VideoFormat(const Call& c) REQUIRES(Process().server_lock) {
  return CopyOut(c.out, &c.client.video_format(), sizeof(clients::VideoFormatRecord));
}

// video_format::kIsSupported and kIsSupportedToo.
HRESULT IsSizeSupported(const Call& c) REQUIRES(Process().server_lock) {
  // The answer lies in the result alone and no block is written. S_FALSE therefore stands for an
  // unsupported size as well as for a missing width, height or camera.
  std::optional<std::int32_t> width = c.in.I32(kFormatWidthAt), height = c.in.I32(kFormatHeightAt);
  runtime::VideoDevice* device = c.client.device();
  if (!width || !height || !device) return S_FALSE;
  return Status(c.client.services().cameras->IsSizeSupported(*device, *width, *height));
}

HRESULT CountSmallFormats(const Call& c) REQUIRES(Process().server_lock) {
  runtime::VideoDevice* device = c.client.device();
  // The backend is asked last, after the block and the camera are known to be there; if it fails,
  // the count is not written.
  std::int32_t count = 0;
  if (!c.out.Covers(0, 4) || !device ||
      !c.client.services().cameras->CountSmallFormats(*device, &count)) {
    return S_FALSE;
  }
  c.out.PutI32(0, count);
  return S_OK;
}

HRESULT SmallFormat(const Call& c) REQUIRES(Process().server_lock) {
  runtime::VideoDevice* device = c.client.device();
  clients::VideoFormatRecord format;
  // The second block is input and output at once, and must hold a whole VideoFormatRecord. The
  // backend thus starts from the client's own values.
  if (!c.in.Covers(0, 4) || !c.out.AsInput().Read(0, &format, sizeof format) || !device) {
    return S_FALSE;
  }
  // The first block must have four bytes, but only its lowest byte is passed on: 5 arrives as 5,
  // and 300 (0x012C) as 44.
  if (!c.client.services().cameras->GetSmallFormat(*device, c.in.data()[0], &format)) {
    return S_FALSE;
  }
  // Only the frame duration and the bitmap header are the server's; the rest stays the client's.
  constexpr std::size_t kFrom = offsetof(clients::VideoFormatRecord, frame_duration);
  constexpr std::size_t kTo = offsetof(clients::VideoFormatRecord, reserved_tail);
  // The same offset is used on both sides, so each field lands where it came from. The block was
  // found to hold the whole record above, so this copy is not cut.
  c.out.Write(kFrom, reinterpret_cast<const std::uint8_t*>(&format) + kFrom, kTo - kFrom);
  return S_OK;
}

HRESULT AudioMonitorState(const Call& c) REQUIRES(Process().server_lock) {
  if (!c.out.Covers(0, 4)) return S_FALSE;
  // The camera comes from CurrentCamera, not from the client's device() as in most handlers here;
  // null leaves the block unchanged.
  runtime::VideoDevice* current = clients::CurrentCamera(c.client);
  if (!current) return S_FALSE;
  c.out.PutI32(0, c.client.services().cameras->IsAudioMonitorOn(*current) ? 1 : 0);
  return S_OK;
}

HRESULT StillSize(const Call& c) REQUIRES(Process().server_lock) {
  // The size must match exactly, so a longer block is refused as well. That is why the results of
  // the writes below need no check.
  if (c.args.param2_size != sizeof(p::StillSizeBlock) || !c.out.data()) return S_FALSE;
  const clients::ImageSize still = c.client.still_size();
  // The reserved field is left as the client passed it.
  c.out.PutI32(offsetof(p::StillSizeBlock, size), sizeof(p::StillSizeBlock));
  c.out.PutI32(offsetof(p::StillSizeBlock, width), still.width);
  c.out.PutI32(offsetof(p::StillSizeBlock, height), still.height);
  // The depth is a constant 24 and does not depend on the client's settings.
  c.out.PutI32(offsetof(p::StillSizeBlock, bits_per_pixel), 24);
  return S_OK;
}

HRESULT IsStillSizeSupported(const Call& c) REQUIRES(Process().server_lock) {
  runtime::VideoDevice* device = c.client.device();
  // An exact size and a non-null block ensure that both I32 reads below have a value; without this
  // test, dereferencing them would be undefined.
  if (c.args.param_size != sizeof(p::StillSizeBlock) || !c.in.data() || !device) return S_FALSE;
  return Status(c.client.services().cameras->IsStillSizeSupported(
      *device, *c.in.I32(offsetof(p::StillSizeBlock, width)),
      *c.in.I32(offsetof(p::StillSizeBlock, height))));
}

HRESULT Family11Or16(const Call& c) REQUIRES(Process().server_lock) {
  runtime::VideoDevice* device = c.client.device();
  if (!device) return S_FALSE;
  const DeviceRecord* record = c.client.services().cameras->Record(*device);
  // The result alone carries the answer, so S_FALSE covers another family, no record and no
  // camera.
  return Status(record && (record->family == kFamily11 || record->family == kFamily16));
}

HRESULT PassKsProperty(const Call& c) REQUIRES(Process().server_lock) {
  runtime::VideoDevice* device = c.client.device();
  if (!device) return S_FALSE;
  // The sub-command and both blocks go to the backend as they are. An absent block arrives as null
  // with size 0, so it is the backend that decides whether it needs one.
  return Status(c.client.services().cameras->PassKsProperty(*device, c.args.sub, c.in.data(),
                                                            static_cast<std::int32_t>(c.in.size()),
                                                            c.out.data(), c.out.size32()));
}

// The row is marked kOp, so this runs without the dispatcher holding ServerLock. The block is
// checked before TakeLastError is called, so a call that cannot be answered leaves the client's
// code alone.
HRESULT LastError(const Call& c) {
  if (!c.out.Covers(0, 4)) return S_FALSE;
  std::optional<std::int32_t> code = c.client.TakeLastError();
  if (!code) return S_FALSE;
  c.out.PutI32(0, *code);
  return S_OK;
}

namespace q = p::query;
constexpr std::int32_t kAny = p::kAnySub;

// The first row that fits wins, so a kAny row placed above rows with a sub-command would hide
// them. A handler marked REQUIRES needs kYes, as this column alone makes the dispatcher take the
// lock. A sub-command without a row, such as an unlisted one of kCapture, ends in S_FALSE.
constexpr Row kQueries[] = {
    {q::kHasCamera, kAny, Lock::kYes, HasCamera},
    {q::kProperty, kAny, Lock::kYes, GetProperty},
    {q::kCapture, p::capture::kCompression, Lock::kYes, Compression},
    {q::kCapture, p::capture::kAudioFormat, Lock::kYes, AudioFormat},
    {q::kCapture, p::capture::kStatus, Lock::kYes, CaptureStatus},
    {q::kRegistryValue, p::settings::kReadValue, Lock::kNone, ReadRegistryValue},
    {q::kPreview, kAny, Lock::kYes, Preview},
    {q::kNotifyWindow, kAny, Lock::kYes, NotifyWindow},
    {q::kCameraCount, kAny, Lock::kYes, CameraCount},
    {q::kCamera, kAny, Lock::kYes, CameraAt},
    {q::kOpenCamera, kAny, Lock::kYes, OpenCameraRecord},
    {q::kListPosition, kAny, Lock::kYes, ListPosition},
    {q::kOpenCameraPosition, kAny, Lock::kYes, OpenCameraPosition},
    {q::kLastCamera, kAny, Lock::kYes, LastCamera},
    {q::kLastCameraPosition, kAny, Lock::kYes, LastCameraPosition},
    {q::kAvailability, kAny, Lock::kYes, Availability},
    {q::kCameraInUse, kAny, Lock::kYes, CameraInUse},
    {q::kVideoFormat, p::video_format::kGet, Lock::kYes, VideoFormat},
    {q::kVideoFormat, p::video_format::kIsSupported, Lock::kYes, IsSizeSupported},
    {q::kVideoFormat, p::video_format::kIsSupportedToo, Lock::kYes, IsSizeSupported},
    {q::kVideoFormat, p::video_format::kCountSmall, Lock::kYes, CountSmallFormats},
    {q::kVideoFormat, p::video_format::kSmallFormat, Lock::kYes, SmallFormat},
    {q::kAudioMonitor, p::audio_monitor::kState, Lock::kYes, AudioMonitorState},
    {q::kStillSize, p::still_size::kGet, Lock::kYes, StillSize},
    {q::kStillSize, p::still_size::kIsSupported, Lock::kYes, IsStillSizeSupported},
    {q::kFamily11Or16, kAny, Lock::kYes, Family11Or16},
    {q::kKsProperty, kAny, Lock::kYes, PassKsProperty},
    {q::kLastError, kAny, Lock::kOp, LastError},
};

}  // namespace

// The word "query" only labels this dispatcher's log lines when a handler throws.
HRESULT DispatchQuery(CameraClient& client, const clients::CallArgs& args) {
  return Dispatch(kQueries, "query", client, args);
}

HRESULT ServerCommands::SendCommand(CameraClient& client, const clients::CallArgs& args) const {
  return DispatchSendCommand(client, args);
}

// Inner queries come back through here too, so they pass the table and its lock rule like a call
// from outside.
HRESULT ServerCommands::Query(CameraClient& client, const clients::CallArgs& args) const {
  return DispatchQuery(client, args);
}

}  // namespace vidane::server
