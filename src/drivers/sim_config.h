// The simulated device set: which cameras and audio devices the simulated driver offers, and how
// each is made. Plain values with their text forms:
//
// Camera options, as `vidanectl sim add` takes them and as the store keeps them:
//   pid=0xNNNN                      USB product id (hex with 0x, or decimal), 0..0xFFFF
//   pins=capture,preview,still      which output pins the camera has (at least one)
//   formats=WxH:FOURCC[@FPS],...    the offered formats; FOURCC is RGB24, RGB32, RGB555, RGB565,
//                                   MJPG or YUY2; FPS 1..120 (30 when left out)
//   rgb24=all|listed                whether every listed size is also offered as RGB24 (all, as
//                                   most drivers convert), or only the sizes listed as RGB24
//   mode=0xNN                       the mode byte of device memory a family-11 host reads at open
//   scene=moving|still|flash        a scene that moves from frame to frame, one that does not, or
//                                   one that flashes (the whole picture black and white in turn)
//   present=yes|no                  plugged in or not
//   label=TEXT                      the friendly name the camera shows (1 to 127 bytes, anything
//                                   but newline and NUL); the name stays the camera's key, so two
//                                   cameras may show the same friendly name. Without it, the name.
//   stills=WxH,...|none             the sizes the still pin offers beyond the listed video sizes
//                                   (24-bit RGB); by default 1280x960, 1280x1024, 1600x1200 and
//                                   2592x1944
//   trigger=deliver|fail|never      what a still trigger does: the still pin delivers one frame,
//                                   the video control refuses the trigger, or it accepts it and
//                                   no frame ever comes
// Audio options: kind=input|renderer, present=yes|no.
//
// Names are 1 to 127 printable ASCII characters (no tab, newline or backslash); two names that
// differ only in ASCII letter case name the same device.
// Threads: values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dshow/filter_interfaces.h"
#include "dshow/formats.h"
#include "platform/result.h"

namespace vidane::drivers {

// Longest device name, in bytes.
inline constexpr std::size_t kMaxDeviceNameBytes = 127;
// Largest frame side, and the most formats one camera may list.
inline constexpr std::int32_t kMaxFrameSide = 4096;
inline constexpr std::size_t kMaxFormats = 32;

struct SimFormat {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t compression = dshow::BI_RGB;  // BI_RGB, BI_BITFIELDS, MJPG or YUY2
  dshow::ReferenceTime interval = 0;          // 100 ns units per frame
  // Bits per pixel of the uncompressed formats: BI_RGB 24 (RGB24), 32 (RGB32) or 16 (RGB555),
  // BI_BITFIELDS 16 (RGB565). The compressed formats have their own and leave this at 24.
  std::uint16_t bit_count = 24;

  friend bool operator==(const SimFormat&, const SimFormat&) = default;
};

inline constexpr std::uint32_t kFourccMjpg = dshow::MakeFourcc('M', 'J', 'P', 'G');
inline constexpr std::uint32_t kFourccYuy2 = dshow::MakeFourcc('Y', 'U', 'Y', '2');
inline constexpr dshow::ReferenceTime kDefaultFrameInterval = dshow::kUnitsPerSecond / 30;

// The bits per pixel of frames of `format`, as its bitmap header gives them.
std::uint16_t FormatBits(const SimFormat& format);
// Whether the format is 24-bit RGB.
inline bool IsRgb24(const SimFormat& format) {
  return format.compression == dshow::BI_RGB && format.bit_count == 24;
}

struct SimPins {
  bool capture = true;
  bool preview = true;
  bool still = true;

  friend bool operator==(const SimPins&, const SimPins&) = default;
};

enum class SimScene { kMoving, kStill, kFlash };

// What the still pin does with a trigger: take the picture, refuse the trigger, ignore it, or take
// the picture only once the trigger has been withdrawn (after the waiting side gave up).
enum class SimTrigger { kDeliver, kFail, kNever, kLate };

// The still sizes a camera offers beyond its video sizes unless told otherwise.
std::vector<SimFormat> DefaultStillSizes();
// What the still pin lists: every size of the video formats, then the extra still sizes, each
// once and as 24-bit RGB.
std::vector<SimFormat> StillPinFormats(const std::vector<SimFormat>& video,
                                       const std::vector<SimFormat>& still_sizes);

// "moving", "still" or "flash", and back.
std::string_view SceneName(SimScene scene);
std::optional<SimScene> ParseScene(std::string_view name);

struct SimCameraConfig {
  std::string name;
  std::uint16_t product_id = 0;
  SimPins pins;
  std::vector<SimFormat> formats;
  SimScene scene = SimScene::kMoving;
  bool present = true;
  std::string label;  // empty: the friendly name is the name
  // Every listed size is offered as RGB24 too; false: only the sizes listed as RGB24.
  bool rgb24_any_size = true;
  std::uint8_t mode_byte = 0x05;  // see kModeByteAddress
  // The still pin's sizes beyond the video sizes (24-bit RGB).
  std::vector<SimFormat> still_sizes = DefaultStillSizes();
  SimTrigger trigger = SimTrigger::kDeliver;

  // What the camera calls itself in the video input category.
  const std::string& FriendlyName() const { return label.empty() ? name : label; }

  friend bool operator==(const SimCameraConfig&, const SimCameraConfig&) = default;
};

// The camera events a running driver can be told to fire.
enum class SimEvent { kButton, kVideoButton, kVideoSignal, kPower };

enum class SimAudioKind { kInput, kRenderer };

struct SimAudioConfig {
  std::string name;
  SimAudioKind kind = SimAudioKind::kInput;
  bool present = true;

  friend bool operator==(const SimAudioConfig&, const SimAudioConfig&) = default;
};

struct SimDeviceSet {
  std::vector<SimCameraConfig> cameras;  // in enumeration order
  std::vector<SimAudioConfig> audio;     // in enumeration order, inputs and renderers mixed

  // The device of that name (ASCII case ignored), or null.
  SimCameraConfig* FindCamera(std::string_view name);
  SimAudioConfig* FindAudio(std::string_view name);

  friend bool operator==(const SimDeviceSet&, const SimDeviceSet&) = default;
};

// The product id of the default camera: a family-11 model of the product table, so that opening
// it also reads the mode byte from device memory.
inline constexpr std::uint16_t kDefaultProductId = 0x0C0B;
inline constexpr std::string_view kDefaultCameraName = "Vidane Simulated Camera";
inline constexpr std::string_view kDefaultAudioInputName = "Simulated Cordless Microphone";
inline constexpr std::string_view kDefaultAudioRendererName = "Simulated Speakers";

// RGB24 at 160 × 120, 176 × 144, 320 × 240, 352 × 288 and 640 × 480, MJPG at 320 × 240,
// 640 × 480 and 1280 × 720, YUY2 at 320 × 240 and 640 × 480; all at 30 frames a second.
std::vector<SimFormat> DefaultFormats();
// A camera with the default pins, formats, product id and moving scene.
SimCameraConfig DefaultCamera(std::string_view name);
// What the driver offers when nothing was configured: the default camera, one audio input and
// one audio renderer.
SimDeviceSet DefaultDeviceSet();

Status CheckDeviceName(std::string_view name);
// A label: 1 to kMaxDeviceNameBytes bytes, none of them a newline or a NUL.
Status CheckLabel(std::string_view label);
bool SameDeviceName(std::string_view a, std::string_view b);

// "WxH:FOURCC[@FPS]" items separated by commas, and back.
Result<std::vector<SimFormat>> ParseFormats(std::string_view text);
std::string FormatFormats(std::span<const SimFormat> formats);
// "RGB24", "RGB32", "RGB555", "RGB565", "MJPG" or "YUY2" (other codes as their four characters).
std::string FormatName(const SimFormat& format);

// Applies one "key=value" option; the device is left unchanged when the option is refused.
Status ApplyCameraOption(SimCameraConfig* camera, std::string_view option);
Status ApplyAudioOption(SimAudioConfig* audio, std::string_view option);

// One line per device, tab-separated: "camera", name, then every option; "audio", name, kind,
// presence. A camera's label comes last, only when it has one, with backslash, tab and carriage
// return written as "\\", "\t" and "\r"; a line without it (as older sets have) means the
// name. ParseDeviceSet reads what SerializeDeviceSet writes and refuses anything else (duplicate
// names included).
std::string SerializeDeviceSet(const SimDeviceSet& set);
Result<SimDeviceSet> ParseDeviceSet(std::string_view text);

// The `sim list` lines: one per device, "NAME<TAB>pid=0xNNNN<TAB>present|absent" for cameras
// (followed by "<TAB>label=TEXT" when the camera shows another friendly name than its name; a tab
// or backslash in TEXT is written as in the stored set) and
// "NAME<TAB>audio-input|audio-renderer<TAB>present|absent" for audio devices, each ending in '\n'.
std::string FormatDeviceList(const SimDeviceSet& set);

}  // namespace vidane::drivers
