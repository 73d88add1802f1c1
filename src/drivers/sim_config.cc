/*
 * Translates between text and the settings of simulated cameras and audio devices, and supplies
 * the default set. The stored form has one line per device: kind, name, then key=value fields,
 * separated by tabs. ParseDeviceSet splits it into lines and fields, starts each device from
 * defaults and feeds the options one by one to ApplyCameraOption or ApplyAudioOption, which hand
 * values to the small parsers. SerializeDeviceSet writes the same keys through the matching
 * formatters, so a change to one side needs the same change on the other. Bad text comes back as
 * an EINVAL error with a message, and the functions share no mutable state.
 */
#include "drivers/sim_config.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

namespace vidane::drivers {

namespace {

Error Invalid(std::string message) { return Error{EINVAL, std::move(message)}; }

// Folds ASCII letters only and ignores the locale; other bytes pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The size test has to come first: this form of std::equal reads as many characters from b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// Returns at least one part: empty text gives one empty part, and "a," gives "a" and an empty one.
// Callers rely on this to refuse empty lists and stray commas. The parts are views into the
// caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    // For the last part end is npos, which as a length means the rest of the text.
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Decimal, or hexadecimal after "0x"; the whole text must be the number.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  int base = 10;
  // A bare "0x" is too short to count as a prefix, so it is read as decimal, stops at the x and is
  // refused below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  // Sixteen digits fit in 64 bits in either base, so the conversion can't overflow. Leading zeros
  // count towards the limit.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character it can't use, so the end must be checked as well:
  // "12a" would otherwise pass as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Exact lower case only; "Yes" gives no value.
std::optional<bool> ParseYesNo(std::string_view text) {
  if (text == "yes") return true;
  if (text == "no") return false;
  return std::nullopt;
}

std::string_view YesNo(bool value) { return value ? "yes" : "no"; }

// On failure *present keeps its old value.
Status ApplyPresence(std::string_view value, bool* present) {
  auto yes = ParseYesNo(value);
  if (!yes) return Invalid("present \"" + std::string(value) + "\": yes or no");
  *present = *yes;
  return Status::Ok();
}

// The compression and bit count of a format name.
std::optional<std::pair<std::uint32_t, std::uint16_t>> EncodingFromName(std::string_view name) {
  // "RGB" is accepted as a second name for RGB24; FormatName writes only the longer one.
  if (EqualsIgnoringCase(name, "RGB24") || EqualsIgnoringCase(name, "RGB")) {
    return std::pair{dshow::BI_RGB, std::uint16_t{24}};
  }
  if (EqualsIgnoringCase(name, "RGB32")) return std::pair{dshow::BI_RGB, std::uint16_t{32}};
  // RGB555 and RGB565 have the same bit count, so the compression alone tells them apart, here and
  // in FormatName.
  if (EqualsIgnoringCase(name, "RGB555")) return std::pair{dshow::BI_RGB, std::uint16_t{16}};
  if (EqualsIgnoringCase(name, "RGB565")) return std::pair{dshow::BI_BITFIELDS, std::uint16_t{16}};
  if (EqualsIgnoringCase(name, "MJPG")) return std::pair{kFourccMjpg, std::uint16_t{24}};
  // FormatBits answers 16 for YUY2 whatever count is stored here.
  if (EqualsIgnoringCase(name, "YUY2")) return std::pair{kFourccYuy2, std::uint16_t{24}};
  return std::nullopt;
}

// Takes the text apart from the first colon: "640x480:YUY2@15" gives width 640, height 480,
// encoding YUY2 and 15 frames a second, an interval of 10000000 / 15 = 666666. The encoding name
// may be in either case, the x between the sides must be lower case.
Result<SimFormat> ParseFormat(std::string_view item) {
  const std::string text(item);
  std::size_t colon = item.find(':');
  std::size_t x = item.find('x');
  // An x after the colon belongs to the encoding, not to the size, so it doesn't count as the
  // separator.
  if (colon == std::string_view::npos || x == std::string_view::npos || x > colon) {
    return Invalid("format \"" + text + "\": expected WxH:FOURCC[@FPS]");
  }
  std::string_view rest = item.substr(colon + 1);
  // Optional rather than an empty view, so that "@" with nothing after it is refused instead of
  // passing as a format without a rate.
  std::optional<std::string_view> fps_text;
  if (std::size_t at = rest.find('@'); at != std::string_view::npos) {
    fps_text = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  auto width = ParseNumber(item.substr(0, x));
  auto height = ParseNumber(item.substr(x + 1, colon - x - 1));
  // The range is checked on the 64-bit values, before they are narrowed to 32 bits below.
  if (!width || !height || *width < 1 || *height < 1 || *width > kMaxFrameSide ||
      *height > kMaxFrameSide) {
    return Invalid("format \"" + text + "\": width and height must be 1 to " +
                   std::to_string(kMaxFrameSide));
  }
  auto encoding = EncodingFromName(rest);
  if (!encoding) {
    return Invalid("format \"" + text +
                   "\": FOURCC must be RGB24, RGB32, RGB555, RGB565, MJPG or YUY2");
  }
  SimFormat format;
  format.width = static_cast<std::int32_t>(*width);
  format.height = static_cast<std::int32_t>(*height);
  format.compression = encoding->first;
  format.bit_count = encoding->second;
  format.interval = kDefaultFrameInterval;
  // YUY2 stores pixels in pairs that share their colour samples, so a row can't hold an odd number
  // of them.
  if (format.compression == kFourccYuy2 && format.width % 2 != 0) {
    return Invalid("format \"" + text + "\": YUY2 needs an even width");
  }
  if (fps_text) {
    auto fps = ParseNumber(*fps_text);
    if (!fps || *fps < 1 || *fps > 120) {
      return Invalid("format \"" + text + "\": frames per second must be 1 to 120");
    }
    // The division drops the remainder: 30 frames a second becomes 333333.
    format.interval = dshow::kUnitsPerSecond / static_cast<dshow::ReferenceTime>(*fps);
  }
  return format;
}

Result<SimPins> ParsePins(std::string_view text) {
  // Starts with every pin off, because a given list replaces the camera's pins and doesn't add to
  // them. Naming a pin twice has no further effect.
  SimPins pins{false, false, false};
  for (std::string_view pin : Split(text, ',')) {
    if (pin == "capture") {
      pins.capture = true;
    } else if (pin == "preview") {
      pins.preview = true;
    } else if (pin == "still") {
      pins.still = true;
    } else {
      return Invalid("pins: \"" + std::string(pin) + "\" is not capture, preview or still");
    }
  }
  return pins;
}

// Writes the pins in a fixed order whatever order they were given in: "still,capture" comes back
// as "capture,still".
std::string FormatPins(const SimPins& pins) {
  std::string text;
  auto add = [&](bool on, std::string_view name) {
    if (!on) return;
    if (!text.empty()) text += ',';
    text += name;
  };
  add(pins.capture, "capture");
  add(pins.preview, "preview");
  add(pins.still, "still");
  return text;
}

// "WxH,..." of 24-bit still sizes, or "none".
Result<std::vector<SimFormat>> ParseStillSizes(std::string_view text) {
  std::vector<SimFormat> sizes;
  // A word of its own for an empty list, since empty text would reach ParseFormat as an empty item
  // and fail.
  if (text == "none") return sizes;
  for (std::string_view item : Split(text, ',')) {
    // Borrows the format parser: "1280x960" is parsed as "1280x960:RGB24". An encoding or rate in
    // the item itself ends up in front of the added text and makes the parse fail, so only plain
    // sizes get through.
    auto format = ParseFormat(std::string(item) + ":RGB24");
    if (!format.ok()) return format.error();
    SimFormat f = format.value();
    f.interval = kDefaultFrameInterval;
    // Width and height are the whole identity of a still size, as the encoding is the same for
    // each.
    const bool duplicate = std::any_of(sizes.begin(), sizes.end(), [&](const SimFormat& g) {
      return g.width == f.width && g.height == f.height;
    });
    if (duplicate) return Invalid("still size \"" + std::string(item) + "\" is listed twice");
    sizes.push_back(f);
    // Checked after the insertion, so exactly kMaxFormats entries are allowed and the next one
    // fails.
    if (sizes.size() > kMaxFormats) {
      return Invalid("at most " + std::to_string(kMaxFormats) + " still sizes");
    }
  }
  return sizes;
}

std::string FormatStillSizes(const std::vector<SimFormat>& sizes) {
  // The word ParseStillSizes reads back as an empty list.
  if (sizes.empty()) return "none";
  std::string text;
  for (const SimFormat& f : sizes) {
    if (!text.empty()) text += ',';
    text += std::to_string(f.width) + "x" + std::to_string(f.height);
  }
  return text;
}

std::string_view TriggerName(SimTrigger trigger) {
  switch (trigger) {
    case SimTrigger::kFail:
      return "fail";
    case SimTrigger::kNever:
      return "never";
    case SimTrigger::kLate:
      return "late";
    case SimTrigger::kDeliver:
      // Deliver leaves the switch and shares the final return with values outside the enumeration.
      break;
  }
  return "deliver";
}

std::optional<SimTrigger> ParseTrigger(std::string_view name) {
  // Compares against TriggerName so that each spelling exists once. A new trigger has to be added
  // to this list as well, or its name won't be recognised.
  for (const SimTrigger t :
       {SimTrigger::kDeliver, SimTrigger::kFail, SimTrigger::kNever, SimTrigger::kLate}) {
    if (name == TriggerName(t)) return t;
  }
  return std::nullopt;
}

std::string HexId(std::uint16_t id) {
  // Needs seven characters at most: "0x", four digits and the terminator. An id of 45 is written
  // as 0x002D.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", id);
  return text;
}

// A label as the stored set and the list write it: tabs separate fields there.
std::string EscapeLabel(std::string_view label) {
  std::string text;
  for (char c : label) {
    // The backslash is escaped too, or a label holding a backslash followed by a t would read back
    // as a tab. Newlines need no escape because CheckLabel refuses them.
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '\r') {
      text += "\\r";
    } else {
      text += c;
    }
  }
  return text;
}

Result<std::string> UnescapeLabel(std::string_view text) {
  std::string label;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      label += text[i];
      continue;
    }
    // A backslash at the very end gets NUL as its partner, which matches no branch and so ends in
    // the error.
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (next == '\\') {
      label += '\\';
    } else if (next == 't') {
      label += '\t';
    } else if (next == 'r') {
      label += '\r';
    } else {
      return Invalid("label \"" + std::string(text) +
                     "\": a backslash must start \\\\, \\t or \\r");
    }
    // Skips the second character of the pair; the loop's own step then moves past it.
    ++i;
  }
  return label;
}

constexpr std::string_view kLabelKey = "label=";

// Splits "key=value"; the key must be one of `keys`.
Result<std::pair<std::string_view, std::string_view>> SplitOption(std::string_view option) {
  // Only the first equals sign separates, so "label=a=b" has the value "a=b". An empty value is
  // let through for the option's own parser to judge, and both results are views into the option
  // text.
  std::size_t eq = option.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return Invalid("option \"" + std::string(option) + "\": expected key=value");
  }
  return std::make_pair(option.substr(0, eq), option.substr(eq + 1));
}

}  // namespace

// The pointer leads into the cameras vector, so adding or removing a camera can make it invalid.
// Names match without regard to ASCII case.
SimCameraConfig* SimDeviceSet::FindCamera(std::string_view name) {
  for (SimCameraConfig& camera : cameras) {
    if (SameDeviceName(camera.name, name)) return &camera;
  }
  return nullptr;
}

SimAudioConfig* SimDeviceSet::FindAudio(std::string_view name) {
  for (SimAudioConfig& device : audio) {
    if (SameDeviceName(device.name, name)) return &device;
  }
  return nullptr;
}

std::vector<SimFormat> DefaultFormats() {
  // Only the sizes are given; compression and bit count stay at SimFormat's defaults, and the loop
  // fills in the interval.
  const SimFormat rgb[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};
  std::vector<SimFormat> formats;
  for (SimFormat f : rgb) {
    f.interval = kDefaultFrameInterval;
    formats.push_back(f);
  }
  // These initializers are positional, so they depend on the member order of SimFormat: width,
  // height, compression, interval.
  formats.push_back({320, 240, kFourccMjpg, kDefaultFrameInterval});
  formats.push_back({640, 480, kFourccMjpg, kDefaultFrameInterval});
  formats.push_back({1280, 720, kFourccMjpg, kDefaultFrameInterval});
  formats.push_back({320, 240, kFourccYuy2, kDefaultFrameInterval});
  formats.push_back({640, 480, kFourccYuy2, kDefaultFrameInterval});
  return formats;
}

// SerializeDeviceSet omits the stills field when a camera's list equals this one, order included,
// so a change here also changes what gets written.
std::vector<SimFormat> DefaultStillSizes() {
  std::vector<SimFormat> sizes;
  for (auto [w, h] : {std::pair{1280, 960}, {1280, 1024}, {1600, 1200}, {2592, 1944}}) {
    sizes.push_back({w, h, dshow::BI_RGB, kDefaultFrameInterval});
  }
  return sizes;
}

// Reduces both lists to distinct sizes, video sizes first, and gives each one BI_RGB and the
// default interval. Video formats 640x480 RGB24, 640x480 MJPG and 1280x720 MJPG with a still size
// of 1280x960 give three entries: 640x480, 1280x720 and 1280x960.
std::vector<SimFormat> StillPinFormats(const std::vector<SimFormat>& video,
                                       const std::vector<SimFormat>& still_sizes) {
  std::vector<SimFormat> formats;
  auto add = [&formats](const SimFormat& f) {
    const bool listed = std::any_of(formats.begin(), formats.end(), [&](const SimFormat& g) {
      return g.width == f.width && g.height == f.height;
    });
    if (!listed) formats.push_back({f.width, f.height, dshow::BI_RGB, kDefaultFrameInterval});
  };
  for (const SimFormat& f : video) add(f);
  for (const SimFormat& f : still_sizes) add(f);
  return formats;
}

// The starting point for each camera line in ParseDeviceSet: an option missing from the line keeps
// the value set here or by SimCameraConfig itself. The name is taken unchecked, so callers with
// outside text run CheckDeviceName first.
SimCameraConfig DefaultCamera(std::string_view name) {
  SimCameraConfig camera;
  camera.name = std::string(name);
  camera.product_id = kDefaultProductId;
  camera.formats = DefaultFormats();
  return camera;
}

SimDeviceSet DefaultDeviceSet() {
  SimDeviceSet set;
  set.cameras.push_back(DefaultCamera(kDefaultCameraName));
  set.audio.push_back({std::string(kDefaultAudioInputName), SimAudioKind::kInput, true});
  set.audio.push_back({std::string(kDefaultAudioRendererName), SimAudioKind::kRenderer, true});
  return set;
}

Status CheckDeviceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDeviceNameBytes) {
    return Invalid("device name must be 1 to " + std::to_string(kMaxDeviceNameBytes) +
                   " characters");
  }
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative, and so below
  // 0x20, or above 0x7E.
  for (char c : name) {
    // Printable ASCII only: the name travels as ANSI text in fixed-size records, and tabs and
    // newlines separate the fields of the stored set.
    if (c < 0x20 || c > 0x7E || c == '\\') {
      return Invalid("device name \"" + std::string(name) +
                     "\": only printable ASCII characters other than backslash");
    }
  }
  return Status::Ok();
}

// A newline would end the device's line in the stored set. Tabs, carriage returns and backslashes
// may stay, because EscapeLabel rewrites them. The length is counted on the unescaped label.
Status CheckLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxDeviceNameBytes) {
    return Invalid("label must be 1 to " + std::to_string(kMaxDeviceNameBytes) + " bytes");
  }
  // Any other byte goes: the friendly name is the driver's to choose, and the device layer has to
  // cope with whatever it reads.
  if (label.find('\n') != std::string_view::npos || label.find('\0') != std::string_view::npos) {
    return Invalid("label may not hold a newline or a NUL");
  }
  return Status::Ok();
}

bool SameDeviceName(std::string_view a, std::string_view b) { return EqualsIgnoringCase(a, b); }

Result<std::vector<SimFormat>> ParseFormats(std::string_view text) {
  std::vector<SimFormat> formats;
  for (std::string_view item : Split(text, ',')) {
    auto format = ParseFormat(item);
    if (!format.ok()) return format.error();
    const SimFormat& f = format.value();
    // The frame rate is not part of the comparison, so "640x480:MJPG@30,640x480:MJPG@15" is
    // refused as a duplicate. The bit count is, because RGB24 and RGB32 differ in nothing else.
    bool duplicate = std::any_of(formats.begin(), formats.end(), [&](const SimFormat& g) {
      return g.width == f.width && g.height == f.height && g.compression == f.compression &&
             g.bit_count == f.bit_count;
    });
    if (duplicate) return Invalid("format \"" + std::string(item) + "\" is listed twice");
    formats.push_back(f);
    if (formats.size() > kMaxFormats) {
      return Invalid("at most " + std::to_string(kMaxFormats) + " formats");
    }
  }
  return formats;
}

// Bits per pixel of a frame: YUY2 packs two pixels into four bytes, the uncompressed RGB kinds use
// their stored count, and the rest, MJPG among them, report 24.
std::uint16_t FormatBits(const SimFormat& format) {
  if (format.compression == kFourccYuy2) return 16;
  if (format.compression == dshow::BI_RGB || format.compression == dshow::BI_BITFIELDS) {
    return format.bit_count;
  }
  return 24;
}

std::string FormatName(const SimFormat& format) {
  if (format.compression == dshow::BI_RGB) {
    // A BI_RGB count other than 32 or 16 is named RGB24.
    return format.bit_count == 32 ? "RGB32" : format.bit_count == 16 ? "RGB555" : "RGB24";
  }
  if (format.compression == dshow::BI_BITFIELDS) return "RGB565";
  std::string name;
  // A FOURCC keeps its first character in the lowest byte, so the shifts run upwards to spell the
  // name in reading order.
  for (int shift = 0; shift < 32; shift += 8)
    name += static_cast<char>((format.compression >> shift) & 0xFF);
  return name;
}

std::string FormatFormats(std::span<const SimFormat> formats) {
  std::string text;
  for (const SimFormat& f : formats) {
    if (!text.empty()) text += ',';
    text += std::to_string(f.width) + "x" + std::to_string(f.height) + ":" + FormatName(f);
    // The default interval is left out because ParseFormat fills it in when there is no rate. The
    // test for a positive interval also keeps the division below from dividing by zero.
    if (f.interval != kDefaultFrameInterval && f.interval > 0) {
      // Adding half the interval rounds to the nearest whole rate: 333334 gives 10166667 / 333334
      // = 30, where plain division would give 29.
      text += "@" + std::to_string((dshow::kUnitsPerSecond + f.interval / 2) / f.interval);
    }
  }
  return text;
}

// Applies a single option. Each value is parsed and checked before it is stored, so a refused
// option leaves the camera unchanged. When a key is repeated, the later value wins.
Status ApplyCameraOption(SimCameraConfig* camera, std::string_view option) {
  auto kv = SplitOption(option);
  if (!kv.ok()) return kv.error();
  auto [key, value] = kv.value();
  if (key == "pid") {
    auto id = ParseNumber(value);
    // Checked before the cast, which would otherwise turn 0x10000 into 0.
    if (!id || *id > 0xFFFF) return Invalid("pid \"" + std::string(value) + "\": 0 to 0xFFFF");
    camera->product_id = static_cast<std::uint16_t>(*id);
  } else if (key == "pins") {
    auto pins = ParsePins(value);
    if (!pins.ok()) return pins.error();
    camera->pins = pins.value();
  } else if (key == "formats") {
    auto formats = ParseFormats(value);
    if (!formats.ok()) return formats.error();
    camera->formats = std::move(formats.value());
  } else if (key == "scene") {
    const std::optional<SimScene> scene = ParseScene(value);
    if (!scene) return Invalid("scene \"" + std::string(value) + "\": moving, still or flash");
    camera->scene = *scene;
  } else if (key == "present") {
    return ApplyPresence(value, &camera->present);
  } else if (key == "label") {
    // Expects the label already unescaped; ParseDeviceSet does that before calling, so real tabs
    // may appear in the value.
    if (Status s = CheckLabel(value); !s.ok()) return s;
    camera->label = std::string(value);
  } else if (key == "rgb24") {
    if (value == "all") {
      camera->rgb24_any_size = true;
    } else if (value == "listed") {
      camera->rgb24_any_size = false;
    } else {
      return Invalid("rgb24 \"" + std::string(value) + "\": all or listed");
    }
  } else if (key == "stills") {
    auto sizes = ParseStillSizes(value);
    if (!sizes.ok()) return sizes.error();
    camera->still_sizes = std::move(sizes.value());
  } else if (key == "trigger") {
    const std::optional<SimTrigger> trigger = ParseTrigger(value);
    if (!trigger)
      return Invalid("trigger \"" + std::string(value) + "\": deliver, fail, never or late");
    camera->trigger = *trigger;
  } else if (key == "mode") {
    auto mode = ParseNumber(value);
    if (!mode || *mode > 0xFF) return Invalid("mode \"" + std::string(value) + "\": 0 to 0xFF");
    camera->mode_byte = static_cast<std::uint8_t>(*mode);
  } else {
    return Invalid("unknown camera option \"" + std::string(key) + "\"");
  }
  return Status::Ok();
}

// Follows the same rule as the camera options: the device changes only once the value has been
// recognised.
Status ApplyAudioOption(SimAudioConfig* audio, std::string_view option) {
  auto kv = SplitOption(option);
  if (!kv.ok()) return kv.error();
  auto [key, value] = kv.value();
  if (key == "kind") {
    if (value == "input") {
      audio->kind = SimAudioKind::kInput;
    } else if (value == "renderer") {
      audio->kind = SimAudioKind::kRenderer;
    } else {
      return Invalid("kind \"" + std::string(value) + "\": input or renderer");
    }
  } else if (key == "present") {
    return ApplyPresence(value, &audio->present);
  } else {
    return Invalid("unknown audio option \"" + std::string(key) + "\"");
  }
  return Status::Ok();
}

std::string_view SceneName(SimScene scene) {
  switch (scene) {
    case SimScene::kMoving:
      return "moving";
    case SimScene::kStill:
      return "still";
    case SimScene::kFlash:
      return "flash";
  }
  // Reached only by a value outside the enumeration.
  return "moving";
}

std::optional<SimScene> ParseScene(std::string_view name) {
  // As with triggers, a new scene must be added to this list before its name can be parsed.
  for (const SimScene scene : {SimScene::kMoving, SimScene::kStill, SimScene::kFlash}) {
    if (name == SceneName(scene)) return scene;
  }
  return std::nullopt;
}

std::string SerializeDeviceSet(const SimDeviceSet& set) {
  std::string text;
  for (const SimCameraConfig& c : set.cameras) {
    // The name goes out without escapes, which works only for names that pass CheckDeviceName: a
    // tab or newline in one would break the line apart.
    text += "camera\t" + c.name + "\tpid=" + HexId(c.product_id) + "\tpins=" + FormatPins(c.pins) +
            "\tformats=" + FormatFormats(c.formats) + "\tscene=" + std::string(SceneName(c.scene)) +
            "\tpresent=" + std::string(YesNo(c.present));
    // Written only when they differ from what sets without them mean.
    if (!c.rgb24_any_size) text += "\trgb24=listed";
    // Compared with a freshly made configuration, which is also what a line without the field
    // starts from.
    if (c.mode_byte != SimCameraConfig{}.mode_byte) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "0x%02X", c.mode_byte);
      text += std::string("\tmode=") + mode;
    }
    if (c.still_sizes != DefaultStillSizes()) text += "\tstills=" + FormatStillSizes(c.still_sizes);
    if (c.trigger != SimTrigger::kDeliver) {
      text += "\ttrigger=" + std::string(TriggerName(c.trigger));
    }
    // An empty label is left out, as CheckLabel would refuse an empty value on reading.
    if (!c.label.empty()) text += "\t" + std::string(kLabelKey) + EscapeLabel(c.label);
    text += "\n";
  }
  for (const SimAudioConfig& a : set.audio) {
    text += "audio\t" + a.name +
            "\tkind=" + (a.kind == SimAudioKind::kInput ? "input" : "renderer") +
            "\tpresent=" + std::string(YesNo(a.present)) + "\n";
  }
  return text;
}

// Builds the set from the start and stops at the first bad line, so the caller gets either the
// complete set or an error, not part of one.
Result<SimDeviceSet> ParseDeviceSet(std::string_view text) {
  SimDeviceSet set;
  int line_number = 0;
  for (std::string_view line : Split(text, '\n')) {
    ++line_number;
    // Covers the empty part that Split returns after the final newline. Blank lines have been
    // counted by now, so the numbers in errors match the text.
    if (line.empty()) continue;
    auto where = [&](const Error& e) {
      return Invalid("device set line " + std::to_string(line_number) + ": " + e.message);
    };
    // Splitting comes before unescaping; a tab inside a label is still written as an escape here
    // and can't cut the field in two.
    std::vector<std::string_view> fields = Split(line, '\t');
    if (fields.size() < 2) return where(Invalid("expected a kind and a name"));
    std::string_view name = fields[1];
    if (Status s = CheckDeviceName(name); !s.ok()) return where(s.error());
    if (fields[0] == "camera") {
      // Looks among cameras only, so a camera and an audio device may share a name. Names that
      // differ only in case count as the same.
      if (set.FindCamera(name)) return where(Invalid("camera \"" + std::string(name) + "\" twice"));
      SimCameraConfig camera = DefaultCamera(name);
      for (std::size_t i = 2; i < fields.size(); ++i) {
        // A copy of its own, because an unescaped label may differ from the input and then exists
        // nowhere in the text for a view to point at.
        std::string option(fields[i]);
        if (fields[i].starts_with(kLabelKey)) {
          auto label = UnescapeLabel(fields[i].substr(kLabelKey.size()));
          if (!label.ok()) return where(label.error());
          option = std::string(kLabelKey) + label.value();
        }
        if (Status s = ApplyCameraOption(&camera, option); !s.ok()) return where(s.error());
      }
      set.cameras.push_back(std::move(camera));
    } else if (fields[0] == "audio") {
      if (set.FindAudio(name)) return where(Invalid("audio \"" + std::string(name) + "\" twice"));
      // A line without a kind option therefore describes an input that is present.
      SimAudioConfig audio{std::string(name), SimAudioKind::kInput, true};
      for (std::size_t i = 2; i < fields.size(); ++i) {
        if (Status s = ApplyAudioOption(&audio, fields[i]); !s.ok()) return where(s.error());
      }
      set.audio.push_back(std::move(audio));
    } else {
      return where(Invalid("unknown device kind \"" + std::string(fields[0]) + "\""));
    }
  }
  return set;
}

// Makes a listing, not the stored form: lines begin with the name instead of the device kind, and
// cameras show only their id, presence and label.
std::string FormatDeviceList(const SimDeviceSet& set) {
  std::string text;
  for (const SimCameraConfig& c : set.cameras) {
    text += c.name + "\tpid=" + HexId(c.product_id) + "\t" + (c.present ? "present" : "absent");
    if (c.FriendlyName() != c.name) text += "\t" + std::string(kLabelKey) + EscapeLabel(c.label);
    text += "\n";
  }
  for (const SimAudioConfig& a : set.audio) {
    text += a.name + "\t" + (a.kind == SimAudioKind::kInput ? "audio-input" : "audio-renderer") +
            "\t" + (a.present ? "present" : "absent") + "\n";
  }
  return text;
}

}  // namespace vidane::drivers
