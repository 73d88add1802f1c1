/*
 * Reads and writes client preferences through one registry key, with a fallback for each
 * preference read. Open parses the path and opens or creates the key; until it succeeds, reads
 * give defaults and writes return false. Fixed-size preferences go through ReadExact, which
 * insists on the exact byte count, and image sizes are then checked against the tables of accepted
 * values. The fallbacks are virtual, so a derived key can change what a failed read yields. Writes
 * end in Written, which logs a store failure but is not reached for a closed key.
 */
#include "clients/registry_key.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "clients/key_path.h"
#include "platform/log.h"

namespace vidane::clients {

namespace {

constexpr std::array<std::int32_t, 8> kVideoWidths = {160, 240, 320, 640, 800, 1024, 1280, 1600};
constexpr std::array<std::int32_t, 8> kVideoHeights = {120, 180, 240, 480, 600, 768, 960, 1024};
constexpr std::array<ImageSize, 4> kStillSizes = {ImageSize{1280, 960}, ImageSize{1600, 1200},
                                                  ImageSize{2048, 1536}, ImageSize{2304, 1728}};

template <class T, std::size_t N>
bool Contains(const std::array<T, N>& values, const T& v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// A failed write leaves one line naming the value and why.
bool Written(std::string_view name, const Status& status) {
  if (!status.ok()) {
    VIDANE_LOG_WARNING("registry", "preference %.*s: %s", static_cast<int>(name.size()),
                       name.data(), status.error().message.c_str());
  }
  return status.ok();
}

std::span<const std::uint8_t> Bytes(const void* data, std::size_t size) {
  return {static_cast<const std::uint8_t*>(data), size};
}

}  // namespace

bool IsValidVideoSize(ImageSize size) {
  // Width and height are checked each on its own: 640 x 768 passes.
  return Contains(kVideoWidths, size.width) && Contains(kVideoHeights, size.height);
}

// Matches whole pairs, unlike the video check: 1600 x 960 fails here although both numbers occur
// in the list.
bool IsValidStillSize(ImageSize size) { return Contains(kStillSizes, size); }

bool RegistryKey::DefaultVideoSize(ImageSize* size) {
  *size = {320, 240};
  return true;
}
bool RegistryKey::DefaultColorDepth(std::int32_t* bits) {
  *bits = 24;
  return true;
}
bool RegistryKey::DefaultShutterSound(std::string* path) {
  path->clear();
  return true;
}
// The fields agree with one another: 11025 samples a second x 1 channel x 8 bits is 11025 bytes a
// second, with 1 byte per block and no extra bytes.
bool RegistryKey::DefaultAudioFormat(WaveFormat* format) {
  *format = WaveFormat{kWaveFormatPcm, 1, 11025, 11025, 1, 8, 0};
  return true;
}
bool RegistryKey::DefaultSmartMode(std::int32_t* mode) {
  *mode = 1;
  return true;
}
bool RegistryKey::DefaultMotionSensitivity(std::int32_t* value) {
  *value = 166;
  return true;
}
// 640 x 480 is not among kStillSizes, so as a stored value it fails validation and reads back the
// same only by way of this fallback.
bool RegistryKey::DefaultStillSize(ImageSize* size) {
  *size = {640, 480};
  return true;
}

RegistryKey::~RegistryKey() { Close(); }

bool RegistryKey::Open(std::string_view path) {
  // Closing first means a failed Open leaves the key closed, not still on the previous path.
  Close();
  if (!store_) {
    VIDANE_LOG_ERROR("registry", "preference key %.*s: the server has no registry store",
                     static_cast<int>(path.size()), path.data());
    return false;
  }
  std::optional<SettingsKeyPath> parsed = ParseSettingsKeyPath(path);
  if (!parsed) {
    VIDANE_LOG_WARNING("registry", "preference key %.*s: not a key path",
                       static_cast<int>(path.size()), path.data());
    return false;
  }
  auto created = store_->CreateKey(parsed->root, parsed->subkey, kKeyClass);
  if (!created) {
    VIDANE_LOG_ERROR("registry", "preference key %.*s: %s", static_cast<int>(path.size()),
                     path.data(), created.error().message.c_str());
    return false;
  }
  key_ = std::move(created->key);
  return true;
}

bool RegistryKey::ReadExact(std::string_view name, void* out, std::size_t size) {
  if (!key_) return false;
  auto value = store_->GetValue(*key_, name, size);
  // A value of another size would leave part of the destination unset: it counts as missing.
  if (!value || value->data.size() != size) return false;
  std::memcpy(out, value->data.data(), size);
  return true;
}

ImageSize RegistryKey::ReadVideoSize() {
  ImageSize size;
  // A stored 300 x 240 is read but fails validation, as 300 is no listed width, so the default is
  // returned.
  if (ReadExact(pref::kVideoSize, &size, sizeof size) && IsValidVideoSize(size)) return size;
  DefaultVideoSize(&size);
  return size;
}

ImageSize RegistryKey::ReadStillSize() {
  ImageSize size;
  if (!ReadExact(pref::kStillSize, &size, sizeof size)) {
    // A missing still size reads as the default video size.
    DefaultVideoSize(&size);
  } else if (!IsValidStillSize(size)) {
    // A value that is present but not listed, such as 320 x 240, gives the still default; only a
    // missing one takes the video default above.
    DefaultStillSize(&size);
  }
  return size;
}

std::string RegistryKey::ReadShutterSound() {
  std::string path;
  if (key_) {
    auto value = store_->GetString(*key_, pref::kShutterSound, kMaxShutterSoundBytes);
    if (value) return std::move(*value);
  }
  DefaultShutterSound(&path);
  return path;
}

WaveFormat RegistryKey::ReadAudioFormat() {
  WaveFormat format;
  // Only the length is checked, not the fields: a stored format of the right size is returned as
  // it is.
  if (!ReadExact(pref::kAudioFormat, &format, sizeof format)) DefaultAudioFormat(&format);
  return format;
}

std::int32_t RegistryKey::ReadSmartMode() {
  std::int32_t mode;
  if (!ReadExact(pref::kSmartMode, &mode, sizeof mode)) DefaultSmartMode(&mode);
  return mode;
}

std::int32_t RegistryKey::ReadMotionSensitivity() {
  std::int32_t value;
  if (!ReadExact(pref::kMotionSensitivity, &value, sizeof value)) DefaultMotionSensitivity(&value);
  return value;
}

bool RegistryKey::WriteVideoSize(ImageSize size) {
  return WriteBinary(pref::kVideoSize, &size, sizeof size);
}
bool RegistryKey::WriteStillSize(ImageSize size) {
  return WriteBinary(pref::kStillSize, &size, sizeof size);
}
bool RegistryKey::WriteColorDepth(std::int32_t bits) {
  return WriteDword(pref::kColorDepth, static_cast<std::uint32_t>(bits));
}
bool RegistryKey::WriteShutterSound(std::string_view path) {
  // The && keeps *key_ from being dereferenced while the key is closed.
  return key_ && Written(pref::kShutterSound, store_->SetString(*key_, pref::kShutterSound, path));
}
bool RegistryKey::WriteAudioFormat(const WaveFormat& format) {
  return WriteBinary(pref::kAudioFormat, &format, sizeof format);
}
bool RegistryKey::WriteSmartMode(std::int32_t mode) {
  return WriteDword(pref::kSmartMode, static_cast<std::uint32_t>(mode));
}
bool RegistryKey::WriteMotionSensitivity(std::int32_t value) {
  // The cast keeps the bits, so -1 is stored as 4294967295 and comes back as -1 when
  // ReadMotionSensitivity copies the four bytes into a signed integer.
  return WriteDword(pref::kMotionSensitivity, static_cast<std::uint32_t>(value));
}

bool RegistryKey::ReadDword(std::string_view name, std::uint32_t* value) {
  *value = 0;
  if (!key_) return false;
  auto read = store_->GetDword(*key_, name);
  if (!read) return false;
  *value = *read;
  return true;
}

bool RegistryKey::WriteDword(std::string_view name, std::uint32_t value) {
  return key_ && Written(name, store_->SetDword(*key_, name, value));
}

std::optional<std::size_t> RegistryKey::ReadBinary(std::string_view name, void* out,
                                                   std::size_t capacity) {
  if (!key_) return std::nullopt;
  auto value = store_->GetValue(*key_, name, capacity);
  if (!value) return std::nullopt;
  // Copies what the value holds, which may be less than `capacity`; the rest of `out` stays as the
  // caller left it.
  std::memcpy(out, value->data.data(), value->data.size());
  return value->data.size();
}

bool RegistryKey::WriteBinary(std::string_view name, const void* data, std::size_t size) {
  return key_ && Written(name, store_->SetBinary(*key_, name, Bytes(data, size)));
}

}  // namespace vidane::clients
