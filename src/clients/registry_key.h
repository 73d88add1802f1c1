// RegistryKey: one open key of the registry store with the typed, validated reads and writes of
// the client preferences. A key is opened (created when missing) for one operation and closed
// before the operation returns. The default operations are virtual, in this slot order, so that a
// derived key (the VideoDevice's) can supply its own; each fills the destination and returns true.
//
// Threads: a RegistryKey belongs to the thread that uses it; the store itself is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clients/client_records.h"
#include "platform/registry_store.h"

namespace vidane::clients {

// Value names under a client's settings key.
namespace pref {
inline constexpr std::string_view kVideoSize = "ImageSize_Width";            // binary, 8 bytes
inline constexpr std::string_view kStillSize = "ImageSize_Still_Width";      // binary, 8 bytes
inline constexpr std::string_view kColorDepth = "ColorDepth";                // dword, write only
inline constexpr std::string_view kShutterSound = "TakePictureSound";        // string, 260 bytes
inline constexpr std::string_view kAudioFormat = "AudioSettings";            // binary, 18 bytes
inline constexpr std::string_view kSmartMode = "PCSmart";                    // dword
inline constexpr std::string_view kMotionSensitivity = "MotionSensitivity";  // dword
}  // namespace pref

inline constexpr std::size_t kMaxShutterSoundBytes = 260;  // terminator included

struct ImageSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

class RegistryKey {
 public:
  // Class string of the keys this class creates.
  static constexpr std::string_view kKeyClass = "DEFAULT_CLASS";

  // `store` may be null: every open then fails and every read gives its default.
  explicit RegistryKey(platform::RegistryStore* store) : store_(store) {}
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  virtual ~RegistryKey();  // closes the key

  // The defaults, in slot order.
  virtual bool DefaultVideoSize(ImageSize* size);              // 320 x 240
  virtual bool DefaultColorDepth(std::int32_t* bits);          // 24
  virtual bool DefaultShutterSound(std::string* path);         // empty
  virtual bool DefaultAudioFormat(WaveFormat* format);         // PCM 1 x 11025 Hz x 8 bits
  virtual bool DefaultSmartMode(std::int32_t* mode);           // 1
  virtual bool DefaultMotionSensitivity(std::int32_t* value);  // 166
  virtual bool DefaultStillSize(ImageSize* size);              // 640 x 480

  // Closes any open key, parses the path (key_path.h) and opens the key, creating it when
  // missing. True when the key is open.
  bool Open(std::string_view path);
  void Close() { key_.reset(); }
  bool is_open() const { return key_.has_value(); }

  // Preference reads: the stored value when it passes validation, else the default. A closed
  // key, a missing value and a value stored with more bytes than its size read as missing.
  ImageSize ReadVideoSize();
  ImageSize ReadStillSize();
  std::string ReadShutterSound();
  WaveFormat ReadAudioFormat();
  std::int32_t ReadSmartMode();
  std::int32_t ReadMotionSensitivity();

  // Preference writes; true when the store took the value.
  bool WriteVideoSize(ImageSize size);
  bool WriteStillSize(ImageSize size);
  bool WriteColorDepth(std::int32_t bits);
  bool WriteShutterSound(std::string_view path);
  bool WriteAudioFormat(const WaveFormat& format);
  bool WriteSmartMode(std::int32_t mode);
  bool WriteMotionSensitivity(std::int32_t value);

  // Plain values. ReadDword stores 0 and returns false when the value cannot be read.
  bool ReadDword(std::string_view name, std::uint32_t* value);
  bool WriteDword(std::string_view name, std::uint32_t value);
  // Reads a binary value of at most `capacity` bytes into `out`; the number of bytes read, or
  // nothing when the value cannot be read.
  std::optional<std::size_t> ReadBinary(std::string_view name, void* out, std::size_t capacity);
  bool WriteBinary(std::string_view name, const void* data, std::size_t size);

 private:
  // A value of exactly `size` bytes, or nothing.
  bool ReadExact(std::string_view name, void* out, std::size_t size);

  platform::RegistryStore* const store_;
  std::optional<platform::RegistryStore::Key> key_;
};

// The accepted stored sizes.
bool IsValidVideoSize(ImageSize size);
bool IsValidStillSize(ImageSize size);

}  // namespace vidane::clients
