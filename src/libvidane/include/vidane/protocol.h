// The Vidane client protocol: every command and query number with its sub-commands, the
// parameter-block layouts, the per-client error codes and the notifications the server posts to
// client windows. The server, libvidane and its programs all use these names; an application that
// drives IVidaneCtrl itself (vidane/vidane_ctrl.h) finds here what each call reads and writes.
//
// Calls: IVidaneCtrl::SendCommand(command, sub, flags, param, param_size, param2, param2_size)
// and Query(...) return S_OK on success and S_FALSE on failure or for an unknown command or
// sub-command; query::kLastError then tells why (the codes of `error`). `flags` is reserved.
// Blocks are byte blocks: integers 32-bit little-endian, strings NUL-terminated in fixed fields.
// A block shorter than the bytes a call reads is refused with S_FALSE. Scalar query results go
// into the first four bytes of param2; records are cut at param2_size, and a record whose first
// field holds its own size is copied for that size at most.
//
// Plain constants and layouts; nothing here needs the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vidane/bitmap_header.h"

namespace vidane::protocol {

// Any sub-command: the operation ignores it or takes it as its operand (the property number of
// command::kSetProperty and query::kProperty, the index of query::kCamera).
inline constexpr std::int32_t kAnySub = -1;

// SendCommand numbers. "param" is the first block, "param2" the second; the lock column of the
// server's table says whether the call runs under the server's lock.
namespace command {
inline constexpr std::int32_t kIdentify = 1;        // param IdentifyBlock; always S_OK
inline constexpr std::int32_t kOpenCamera = 3;      // param DeviceRecord, or null: the first camera
inline constexpr std::int32_t kCloseCamera = 4;     // always S_OK (error kNoCamera without one)
inline constexpr std::int32_t kSetProperty = 5;     // sub: property number; param ValueBlock
inline constexpr std::int32_t kCapture = 6;         // subs in `capture`
inline constexpr std::int32_t kSettings = 9;        // subs in `settings`
inline constexpr std::int32_t kPreview = 10;        // subs in `preview`; param WindowBlock
inline constexpr std::int32_t kNotifyWindow = 11;   // subs in `notify_window`; param ValueBlock
inline constexpr std::int32_t kStill = 12;          // subs in `still`; param StillBlock
inline constexpr std::int32_t kPropertyDialog = 23;  // sub property_dialog::kShow
inline constexpr std::int32_t kReleaseCameras = 24;  // closes every client's camera; always S_OK
inline constexpr std::int32_t kRestoreCameras = 25;  // cameras may be opened again; always S_OK
inline constexpr std::int32_t kVideoFormat = 26;     // sub video_format::kSet; param VideoFormatRecord
inline constexpr std::int32_t kAudioMonitor = 28;    // subs audio_monitor::kOn / kOff
inline constexpr std::int32_t kStillSize = 29;       // sub still_size::kSet; param StillSizeBlock
inline constexpr std::int32_t kKsProperty = 31;      // raw kernel-streaming property pass-through
}  // namespace command

// Query numbers. The result goes into param2.
namespace query {
inline constexpr std::int32_t kHasCamera = 2;       // 1 when this client has a camera open
inline constexpr std::int32_t kProperty = 5;        // sub: property number; the value
inline constexpr std::int32_t kCapture = 6;         // subs capture::kCompression, kAudioFormat, kStatus
inline constexpr std::int32_t kRegistryValue = 9;   // sub settings::kReadValue; param2 RegistryValueBlock
inline constexpr std::int32_t kPreview = 10;        // WindowBlock of this client's preview window
inline constexpr std::int32_t kNotifyWindow = 11;   // this client's notification window, or 0
inline constexpr std::int32_t kCameraCount = 13;    // number of cameras; clears the error code
inline constexpr std::int32_t kCamera = 14;         // sub: index; DeviceRecord
inline constexpr std::int32_t kOpenCamera = 15;     // DeviceRecord of this client's camera
inline constexpr std::int32_t kListPosition = 16;   // param DeviceRecord; its list position
inline constexpr std::int32_t kOpenCameraPosition = 17;  // list position of this client's camera
inline constexpr std::int32_t kLastCamera = 18;          // DeviceRecord of the last camera used
inline constexpr std::int32_t kLastCameraPosition = 19;  // its list position; -1: no cameras
inline constexpr std::int32_t kAvailability = 20;        // a code of `availability`
inline constexpr std::int32_t kCameraInUse = 21;  // param: list position; 1 when a client has it
inline constexpr std::int32_t kVideoFormat = 26;  // subs in `video_format`
inline constexpr std::int32_t kAudioMonitor = 28;  // sub audio_monitor::kState; 1 when on
inline constexpr std::int32_t kStillSize = 29;     // subs still_size::kGet / kIsSupported
inline constexpr std::int32_t kFamily11Or16 = 30;  // S_OK when the open camera is of family 11 or 16
inline constexpr std::int32_t kKsProperty = 31;    // as command::kKsProperty
inline constexpr std::int32_t kLastError = 99;     // this client's error code, then cleared
}  // namespace query

// Sub-commands of command::kCapture and query::kCapture.
namespace capture {
inline constexpr std::int32_t kStart = 1;        // command; param CaptureRequest
inline constexpr std::int32_t kStop = 2;         // command
inline constexpr std::int32_t kFrame = 3;        // command: one frame into a kFrameByFrame capture
inline constexpr std::int32_t kCompression = 4;  // command: stores it and answers S_FALSE; query
inline constexpr std::int32_t kAudioFormat = 5;  // command AudioFormatBlock; query AudioFormatReport
inline constexpr std::int32_t kStatus = 6;       // query: CaptureStatus
}  // namespace capture

// Sub-commands of command::kSettings and query::kRegistryValue.
namespace settings {
inline constexpr std::int32_t kLoad = 1;        // command; param SettingsBlock
inline constexpr std::int32_t kSave = 2;        // command; param SettingsBlock
inline constexpr std::int32_t kReadValue = 3;   // query; param2 RegistryValueBlock
inline constexpr std::int32_t kWriteValue = 4;  // command; param RegistryValueBlock; always S_FALSE
}  // namespace settings

namespace preview {
inline constexpr std::int32_t kAttach = 0;  // always S_FALSE, whatever the outcome
inline constexpr std::int32_t kDetach = 1;
inline constexpr std::int32_t kMove = 2;
}  // namespace preview

namespace notify_window {
inline constexpr std::int32_t kRegister = 0;
inline constexpr std::int32_t kUnregister = 1;
}  // namespace notify_window

// Sub-commands of command::kStill. Images are complete 24-bit BMP files (BmpFileHeader, then a
// BitmapHeader, then the rows) of BmpImageSize(width, height) bytes.
namespace still {
inline constexpr std::int32_t kToFile = 0;        // StillBlock::path names the BMP file
inline constexpr std::int32_t kToBuffer = 1;      // into param2, at the client's video size
inline constexpr std::int32_t kShutterSound = 2;  // StillBlock::path names a sound file
inline constexpr std::int32_t kToMapping = 3;     // into the shared memory StillBlock::path names
inline constexpr std::int32_t kHardwareToMapping = 4;  // as kToMapping, through the still pin
}  // namespace still

namespace property_dialog {
inline constexpr std::int32_t kShow = 1;
}  // namespace property_dialog

namespace video_format {
inline constexpr std::int32_t kGet = 0;          // query: this client's VideoFormatRecord
inline constexpr std::int32_t kSet = 1;          // command: width and height of the record
inline constexpr std::int32_t kIsSupported = 2;  // query; param VideoFormatRecord; 3 is the same
inline constexpr std::int32_t kIsSupportedToo = 3;
inline constexpr std::int32_t kCountSmall = 4;   // query: uncompressed 160x120 and 320x240 formats
inline constexpr std::int32_t kSmallFormat = 5;  // query; param[0]: which; param2 VideoFormatRecord
}  // namespace video_format

namespace audio_monitor {
inline constexpr std::int32_t kOn = 1;     // command
inline constexpr std::int32_t kOff = 2;    // command
inline constexpr std::int32_t kState = 3;  // query
}  // namespace audio_monitor

namespace still_size {
inline constexpr std::int32_t kGet = 0;          // query; param2 exactly one StillSizeBlock
inline constexpr std::int32_t kSet = 1;          // command; param exactly one StillSizeBlock
inline constexpr std::int32_t kIsSupported = 2;  // query; param exactly one StillSizeBlock
}  // namespace still_size

// Camera property numbers the server gives a meaning of its own; every other number is passed to
// the camera's driver.
namespace property {
inline constexpr std::int32_t kSmartMode = 16;
inline constexpr std::int32_t kStill17 = 17;  // kept for stills and shared, not interpreted
inline constexpr std::int32_t kStill18 = 18;  // kept for stills and shared, not interpreted
inline constexpr std::int32_t kMotionDetection = 19;    // 1 arms, 0 disarms (notify::kMotion)
inline constexpr std::int32_t kMotionSensitivity = 20;
inline constexpr std::int32_t kKeepStreaming = 29;  // hidden preview windows keep the camera's size
}  // namespace property

// Per-client error codes, read (and cleared) with query::kLastError.
namespace error {
inline constexpr std::int32_t kNone = 0;
inline constexpr std::int32_t kRecorder = 1;           // recorder missing or failed
inline constexpr std::int32_t kNoCamera = 2;           // this client has no camera open
inline constexpr std::int32_t kCameraUnavailable = 3;  // unplugged or suspended
inline constexpr std::int32_t kAlreadyOpen = 4;
inline constexpr std::int32_t kNoSuchIndex = 5;  // no camera, or the index is out of range
inline constexpr std::int32_t kUnknownCamera = 6;
inline constexpr std::int32_t kOpenFailed = 7;
inline constexpr std::int32_t kNoFormat = 8;  // size not offered, or no record
inline constexpr std::int32_t kPropertyRejected = 9;
inline constexpr std::int32_t kBusy = 10;  // recording, or a frame-by-frame capture runs
inline constexpr std::int32_t kSettingsKey = 11;
inline constexpr std::int32_t kMotionNotArmed = 13;
// A mode-1 or mode-2 capture start passes on the recording graph's own code:
inline constexpr std::int32_t kAudioNotConnected = 14;  // the audio input could not be joined
inline constexpr std::int32_t kNoAudioInput = 15;       // sound asked for, no usable audio input
inline constexpr std::int32_t kRecordingFailed = 17;    // one runs already, or the graph failed
}  // namespace error

// The error code in words; "unknown error" for a code not above.
constexpr std::string_view ErrorText(std::int32_t code) {
  switch (code) {
    case error::kNone: return "no error";
    case error::kRecorder: return "recorder failure";
    case error::kNoCamera: return "no camera open";
    case error::kCameraUnavailable: return "camera unavailable";
    case error::kAlreadyOpen: return "a camera is already open";
    case error::kNoSuchIndex: return "no camera at that index";
    case error::kUnknownCamera: return "unknown camera";
    case error::kOpenFailed: return "the camera could not be opened";
    case error::kNoFormat: return "size not supported";
    case error::kPropertyRejected: return "property rejected";
    case error::kBusy: return "the camera is busy recording";
    case error::kSettingsKey: return "settings key missing";
    case error::kMotionNotArmed: return "motion detection not armed";
    case error::kAudioNotConnected: return "the audio input could not be connected";
    case error::kNoAudioInput: return "no usable audio input";
    case error::kRecordingFailed: return "the recording could not be started";
    default: return "unknown error";
  }
}

// Codes of query::kAvailability: can the last camera used be opened?
namespace availability {
inline constexpr std::int32_t kOpen = 0;       // this client has a camera open
inline constexpr std::int32_t kRemoved = 1;    // it is unplugged
inline constexpr std::int32_t kOther = 2;      // it may be opened
inline constexpr std::int32_t kUnknown = 3;    // no camera was stored (the query answers S_FALSE)
inline constexpr std::int32_t kSuspended = 4;  // the system suspended it
inline constexpr std::int32_t kReleased = 6;   // command::kReleaseCameras holds every camera back
}  // namespace availability

// Broadcast notifications: posted to every window registered with command::kNotifyWindow.
// wParam and lParam are 0 unless said otherwise.
namespace notify {
inline constexpr std::uint32_t kCamerasChanged = 1555;  // a camera arrived; cameras restored
inline constexpr std::uint32_t kRecordingStarted = 1559;
inline constexpr std::uint32_t kRecordingEnded = 1560;  // stopped, failed, or ended by a suspend
inline constexpr std::uint32_t kButtonPressed = 1561;   // the camera's button
inline constexpr std::uint32_t kCameraOpened = 1562;
inline constexpr std::uint32_t kCameraOpenFailed = 1564;  // also: cameras released on request
inline constexpr std::uint32_t kPowerState = 1566;  // lParam kPowerSuspending or kPowerResumed
inline constexpr std::uint32_t kVideoButton = 1567;    // lParam: the value the camera reported
inline constexpr std::uint32_t kCameraGone = 1629;     // a camera was unplugged
inline constexpr std::uint32_t kVideoSignal = 1630;    // wParam: the value the camera reported
inline constexpr std::uint32_t kPowerEvent = 1631;     // wParam, lParam: the camera's two values
inline constexpr std::uint32_t kGraphRestarted = 1632;  // the camera's graph was changed and rerun

inline constexpr std::int32_t kPowerResumed = 0;
inline constexpr std::int32_t kPowerSuspending = 1;
}  // namespace notify

// Targeted messages: posted to the one window a client named for them.
namespace targeted {
// To the motion window (the preview window of the client that armed property::kMotionDetection):
// wParam kMotionLevel with lParam 0..100 (percentage of image blocks that changed),
// kMotionSettling, or kMotionStateChanged.
inline constexpr std::uint32_t kMotion = 1533;
inline constexpr std::uint32_t kMotionLevel = 0;
inline constexpr std::uint32_t kMotionSettling = 1;
inline constexpr std::uint32_t kMotionStateChanged = 2;

// To the recording window (the preview window of the client that started the capture): lParam
// one of the kRecording... values.
inline constexpr std::uint32_t kRecordingFinished = 1544;
inline constexpr std::int32_t kRecordingUsable = 0;
inline constexpr std::int32_t kRecordingDeleted = 1;  // unreadable, so the file was deleted
inline constexpr std::int32_t kRecordingSuspended = 3;  // ended by a suspend (sent on resume)

// To one client's notification window: another client of the same application changed the shared
// preferences, and with them this client's video size.
inline constexpr std::uint32_t kSharedSizeChanged = 1563;
// To the recording window: lParam the frame-by-frame recorder's file size in bytes.
inline constexpr std::uint32_t kRecorderProgress = 1628;
// To the audio monitor's window: lParam the audio level of one buffer.
inline constexpr std::uint32_t kAudioLevel = 1025;
}  // namespace targeted

// A short name for every message above ("unknown" for others), as `vidanectl watch` prints them.
constexpr std::string_view NotificationName(std::uint32_t message) {
  switch (message) {
    case targeted::kAudioLevel: return "audio-level";
    case targeted::kMotion: return "motion";
    case targeted::kRecordingFinished: return "recording-finished";
    case notify::kCamerasChanged: return "cameras-changed";
    case notify::kRecordingStarted: return "recording-started";
    case notify::kRecordingEnded: return "recording-ended";
    case notify::kButtonPressed: return "button-pressed";
    case notify::kCameraOpened: return "camera-opened";
    case targeted::kSharedSizeChanged: return "shared-size-changed";
    case notify::kCameraOpenFailed: return "camera-open-failed";
    case notify::kPowerState: return "power-state";
    case notify::kVideoButton: return "video-button";
    case targeted::kRecorderProgress: return "recorder-progress";
    case notify::kCameraGone: return "camera-gone";
    case notify::kVideoSignal: return "video-signal";
    case notify::kPowerEvent: return "power-event";
    case notify::kGraphRestarted: return "graph-restarted";
    default: return "unknown";
  }
}

// Every window a client registers, and its notification window, carries this value as its user
// data; a window without it counts as gone to the server.
inline constexpr std::intptr_t kLiveWindowMarker = 667;

// The message other processes may post to the server's plug window: with wParam 1 and the value
// in lParam, a video-button event, passed on to the clients as notify::kVideoButton.
inline constexpr std::uint32_t kPlugMessage = 1378;

// ---------------------------------------------------------------------------------------------
// Parameter blocks. Packed, little-endian; the offsets are part of the protocol.

#pragma pack(push, 1)

// One camera: what query::kCamera returns and command::kOpenCamera takes back.
struct DeviceRecord {
  std::uint32_t size = 544;
  // 0-based number among the cameras accepted by the enumeration that made the record; 901 marks
  // a camera that has gone or is suspended.
  std::uint16_t ordinal = 0;
  std::uint16_t reserved1 = 0;
  char friendly_name[256] = {};  // NUL-terminated, at most 255 characters
  std::int32_t family = 0;       // family code from the product id; 0 = unknown
  std::int32_t state = 0;        // kStateAvailable, kStateRemoved or kStateSuspended
  std::uint16_t list_position = 0;
  std::uint16_t reserved2 = 0;
  std::uint32_t product_id = 0;
  // Opaque token of the camera's capture filter in records made for opening a camera; 0 in every
  // record a client is given.
  std::uint32_t filter_reference = 0;
  std::uint32_t has_device_path = 0;
  char device_path[256] = {};

  static constexpr std::int32_t kStateAvailable = 0;
  static constexpr std::int32_t kStateRemoved = 1;
  static constexpr std::int32_t kStateSuspended = 4;
  static constexpr std::uint16_t kGoneOrdinal = 901;
};

// Command kIdentify: who the client is and where its preferences live.
struct IdentifyBlock {
  std::uint32_t reserved = 0;
  char application[256] = {};   // executable file name, e.g. "brillcam.exe"
  char settings_key[256] = {};  // key path, root name included; empty: unchanged
};

// Commands kSetProperty (the value) and kNotifyWindow (the window handle).
struct ValueBlock {
  std::int32_t value = 0;
};

// A video format: command kVideoFormat sets width and height; query kVideoFormat returns it.
struct VideoFormatRecord {
  std::uint32_t size = 64;
  std::uint32_t reserved = 0;
  std::int64_t frame_duration = 0;  // 100-ns units
  BitmapHeader header{.biSize = 40, .biPlanes = 1};
  std::uint8_t reserved_tail[8] = {};
};

// Compressor settings of frame-by-frame captures (capture::kCompression).
struct CompressionRecord {
  std::uint32_t size = 16;
  std::uint32_t fourcc = 0;
  std::int32_t quality = -1;  // -1: the compressor's default
  std::int32_t key_frame_interval = 0;
};

// Capture modes of CaptureRequest::mode.
namespace capture_mode {
inline constexpr std::int32_t kRecordingAtInterval = 1;  // recording graph, frame_interval_ms
inline constexpr std::int32_t kRecordingAtCameraRate = 2;  // recording graph, the camera's rate
inline constexpr std::int32_t kFrameByFrame = 3;  // one frame per capture::kFrame command
}  // namespace capture_mode

// capture::kStart: the server keeps up to `size` bytes of it (at most 796).
struct CaptureRequest {
  std::uint32_t size = 796;
  char file_path[512] = {};            // AVI file
  std::int32_t frame_interval_ms = 0;  // modes 1 and 3, at least 1
  std::int32_t mode = 0;               // capture_mode
  std::int32_t compress = 0;           // mode 3: compress with the CompressionRecord
  std::int32_t record_audio = 0;       // modes 1 and 2
  std::uint8_t reserved[260] = {};
  std::int32_t append = 0;  // mode 3: kAppend adds to the existing file

  static constexpr std::int32_t kAppend = 2;
};

// capture::kAudioFormat command: channels, rate and bits (bytes 4 to 15 are read).
struct AudioFormatBlock {
  std::uint32_t reserved = 0;
  std::int32_t channels = 0;
  std::int32_t samples_per_second = 0;
  std::int32_t bits_per_sample = 0;
};

// capture::kAudioFormat query.
struct AudioFormatReport {
  std::uint32_t size = 24;
  std::int32_t channels = 0;
  std::int32_t samples_per_second = 0;
  std::int32_t bits_per_sample = 0;
  std::int32_t zero = 0;
  std::int32_t reserved = 0;
};

// capture::kStatus query.
struct CaptureStatus {
  std::int32_t reserved = 0;
  std::int32_t mode = 0;     // capture_mode of the running capture; 0 when none
  std::int32_t running = 0;  // 1 when a capture runs
};

// Flags of SettingsBlock::flags.
namespace settings_flags {
inline constexpr std::int32_t kPreferences = 1;  // read or write the preferences
inline constexpr std::int32_t kSizesOnly = 4;    // load only the two image sizes; no camera needed
}  // namespace settings_flags

// settings::kLoad and kSave.
struct SettingsBlock {
  std::uint32_t reserved = 0;
  char key_path[512] = {};  // root name included
  std::int32_t flags = 0;   // settings_flags
};

// settings::kWriteValue and kReadValue: one 32-bit registry value.
struct RegistryValueBlock {
  std::uint32_t reserved = 0;
  char key_path[512] = {};  // root name included; created when missing
  char value_name[128] = {};
  std::int32_t value = 0;
};

// command::kPreview (bytes 8 to 31 are read) and query::kPreview.
struct WindowBlock {
  std::uint32_t size = 32;
  std::int32_t kind = kKind;
  std::uint32_t window = 0;  // a client window handle
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // destination in the window
  std::int32_t visible = 0;

  static constexpr std::int32_t kKind = 7;
};

// command::kStill.
struct StillBlock {
  std::uint32_t reserved = 0;
  char path[256] = {};  // a file, a sound file or a shared-memory name, by sub-command
  std::uint8_t reserved2[512] = {};
  std::uint32_t mapping_size = 0;  // still::kToMapping, kHardwareToMapping: bytes it holds
};

// command::kStillSize and query::kStillSize; exactly this size.
struct StillSizeBlock {
  std::uint32_t size = 20;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bits_per_pixel = 24;
  std::int32_t reserved = 0;
};

// The first 14 bytes of a still's BMP image.
struct BmpFileHeader {
  std::uint16_t type = 0x4D42;  // "BM"
  std::uint32_t file_size = 0;
  std::uint16_t reserved1 = 0;
  std::uint16_t reserved2 = 0;
  std::uint32_t pixel_offset = 54;
};

#pragma pack(pop)

static_assert(sizeof(DeviceRecord) == 544);
static_assert(offsetof(DeviceRecord, ordinal) == 4);
static_assert(offsetof(DeviceRecord, reserved1) == 6);
static_assert(offsetof(DeviceRecord, friendly_name) == 8);
static_assert(offsetof(DeviceRecord, family) == 264);
static_assert(offsetof(DeviceRecord, state) == 268);
static_assert(offsetof(DeviceRecord, list_position) == 272);
static_assert(offsetof(DeviceRecord, reserved2) == 274);
static_assert(offsetof(DeviceRecord, product_id) == 276);
static_assert(offsetof(DeviceRecord, filter_reference) == 280);
static_assert(offsetof(DeviceRecord, has_device_path) == 284);
static_assert(offsetof(DeviceRecord, device_path) == 288);

static_assert(sizeof(IdentifyBlock) == 516);
static_assert(offsetof(IdentifyBlock, application) == 4);
static_assert(offsetof(IdentifyBlock, settings_key) == 260);

static_assert(sizeof(ValueBlock) == 4);

static_assert(sizeof(VideoFormatRecord) == 64);
static_assert(offsetof(VideoFormatRecord, frame_duration) == 8);
static_assert(offsetof(VideoFormatRecord, header) == 16);
static_assert(offsetof(VideoFormatRecord, header) + offsetof(BitmapHeader, biWidth) == 20);
static_assert(offsetof(VideoFormatRecord, header) + offsetof(BitmapHeader, biHeight) == 24);
static_assert(offsetof(VideoFormatRecord, header) + offsetof(BitmapHeader, biPlanes) == 28);
static_assert(offsetof(VideoFormatRecord, header) + offsetof(BitmapHeader, biBitCount) == 30);
static_assert(offsetof(VideoFormatRecord, header) + offsetof(BitmapHeader, biCompression) == 32);
static_assert(offsetof(VideoFormatRecord, header) + offsetof(BitmapHeader, biSizeImage) == 36);
static_assert(offsetof(VideoFormatRecord, reserved_tail) == 56);

static_assert(sizeof(CompressionRecord) == 16);
static_assert(offsetof(CompressionRecord, fourcc) == 4);
static_assert(offsetof(CompressionRecord, quality) == 8);
static_assert(offsetof(CompressionRecord, key_frame_interval) == 12);

static_assert(sizeof(CaptureRequest) == 796);
static_assert(offsetof(CaptureRequest, file_path) == 4);
static_assert(offsetof(CaptureRequest, frame_interval_ms) == 516);
static_assert(offsetof(CaptureRequest, mode) == 520);
static_assert(offsetof(CaptureRequest, compress) == 524);
static_assert(offsetof(CaptureRequest, record_audio) == 528);
static_assert(offsetof(CaptureRequest, append) == 792);

static_assert(sizeof(AudioFormatBlock) == 16);
static_assert(offsetof(AudioFormatBlock, channels) == 4);
static_assert(offsetof(AudioFormatBlock, samples_per_second) == 8);
static_assert(offsetof(AudioFormatBlock, bits_per_sample) == 12);
static_assert(sizeof(AudioFormatReport) == 24);
static_assert(sizeof(CaptureStatus) == 12);
static_assert(offsetof(CaptureStatus, mode) == 4);
static_assert(offsetof(CaptureStatus, running) == 8);

static_assert(sizeof(SettingsBlock) == 520);
static_assert(offsetof(SettingsBlock, key_path) == 4);
static_assert(offsetof(SettingsBlock, flags) == 516);

static_assert(sizeof(RegistryValueBlock) == 648);
static_assert(offsetof(RegistryValueBlock, key_path) == 4);
static_assert(offsetof(RegistryValueBlock, value_name) == 516);
static_assert(offsetof(RegistryValueBlock, value) == 644);

static_assert(sizeof(WindowBlock) == 32);
static_assert(offsetof(WindowBlock, window) == 8);
static_assert(offsetof(WindowBlock, left) == 12);
static_assert(offsetof(WindowBlock, bottom) == 24);
static_assert(offsetof(WindowBlock, visible) == 28);

static_assert(sizeof(StillBlock) == 776);
static_assert(offsetof(StillBlock, path) == 4);
static_assert(offsetof(StillBlock, reserved2) == 260);
static_assert(offsetof(StillBlock, mapping_size) == 772);

static_assert(sizeof(StillSizeBlock) == 20);
static_assert(offsetof(StillSizeBlock, width) == 4);
static_assert(offsetof(StillSizeBlock, height) == 8);
static_assert(offsetof(StillSizeBlock, bits_per_pixel) == 12);

static_assert(sizeof(BmpFileHeader) == 14);
static_assert(offsetof(BmpFileHeader, file_size) == 2);
static_assert(offsetof(BmpFileHeader, pixel_offset) == 10);

// Bytes of a row of a bottom-up image of `bits` bits per pixel, rows padded to 32 bits.
constexpr std::uint32_t ImageStride(std::int32_t width, std::int32_t bits) {
  return ((static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(bits) + 31u) & ~31u) / 8u;
}

// Bytes of a still's complete 24-bit BMP image: the headers, then the rows.
constexpr std::uint32_t BmpImageSize(std::int32_t width, std::int32_t height) {
  return sizeof(BmpFileHeader) + sizeof(BitmapHeader) +
         ImageStride(width, 24) * static_cast<std::uint32_t>(height);
}

}  // namespace vidane::protocol
