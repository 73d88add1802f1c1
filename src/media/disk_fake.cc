/*
 * Turns a settings text into recorder environments that simulate a filling disk, failing writes or
 * small RIFFs. ParseDiskFake yields the settings, and the two environment methods wrap FreeBytes
 * and NextWriteFails in callbacks for the recorders. First-seen file sizes and the write count are
 * shared by all recorders on one DiskFake, under lock_.
 */
#include "media/disk_fake.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "media/disk_space.h"

namespace vidane::media {
namespace {

// Below this a RIFF holds little more than its own headers.
constexpr std::uint64_t kSmallestRiff = 4096;

// The whole text must be decimal digits that fit 64 bits: "8x", "-1", an empty text and an
// overflowing number all give nothing.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

std::uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

// Empty words are skipped, so a trailing comma is harmless, and a repeated name keeps its last
// value. The first bad word ends parsing with an error.
Result<DiskFakeSettings> ParseDiskFake(std::string_view text) {
  DiskFakeSettings settings;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (word.empty()) continue;
    const std::size_t equals = word.find('=');
    const std::string_view name = word.substr(0, equals);
    const std::optional<std::uint64_t> value =
        equals == std::string_view::npos ? std::nullopt : Number(word.substr(equals + 1));
    if (!value) {
      return Error{EINVAL, "disk fake: \"" + std::string(word) + "\" is not NAME=NUMBER"};
    }
    if (name == "free") {
      settings.free_bytes = value;
    } else if (name == "writes-fail-after") {
      settings.writes_before_failing = value;
    } else if (name == "opendml-bytes") {
      if (*value < kSmallestRiff) {
        return Error{EINVAL, "disk fake: opendml-bytes below " + std::to_string(kSmallestRiff)};
      }
      settings.riff_size_limit = value;
    } else {
      return Error{EINVAL, "disk fake: unknown \"" + std::string(name) +
                               "\" (free, writes-fail-after, opendml-bytes)"};
    }
  }
  return settings;
}

// With free=8000000, a file first seen at 1000 bytes and now at 1500 has grown by 500, leaving
// 7999500. A missing file counts as size 0, and growth beyond the setting gives 0 instead of
// wrapping.
std::optional<std::uint64_t> DiskFake::FreeBytes(const std::string& path) {
  if (!settings_.free_bytes) return FreeDiskBytes(path);
  const std::uint64_t size = SizeOf(path);
  platform::LockHolder h(lock_);
  auto [entry, added] = first_sizes_.emplace(path, size);
  // A file made anew under the same name starts filling the disk from its new size.
  if (size < entry->second) entry->second = size;
  const std::uint64_t grown = size - entry->second;
  return grown >= *settings_.free_bytes ? 0 : *settings_.free_bytes - grown;
}

// Each call counts as one write: with a setting of 2, calls one and two return false and later
// ones true. The count is never reset, not even for a new file.
bool DiskFake::NextWriteFails() {
  if (!settings_.writes_before_failing) return false;
  platform::LockHolder h(lock_);
  return writes_++ >= *settings_.writes_before_failing;
}

// shared_from_this needs a DiskFake already owned by a shared_ptr. write_frame stays empty unless
// failures were asked for, and AviRecorder then fills in its default.
RecorderEnvironment DiskFake::FrameRecorderEnvironment() {
  RecorderEnvironment env;
  std::shared_ptr<DiskFake> self = shared_from_this();
  env.free_bytes = [self](const std::string& path) { return self->FreeBytes(path); };
  if (settings_.writes_before_failing) {
    env.write_frame = [self](avi::AviWriter& w, std::span<const std::uint8_t> data, bool key) {
      if (self->NextWriteFails()) {
        return Status(Error{ENOSPC, "write to " + w.path() + ": failed by the disk fake"});
      }
      return w.WriteChunk(0, data, key);
    };
  }
  if (settings_.riff_size_limit) env.writer.riff_size_limit = *settings_.riff_size_limit;
  return env;
}

// Hands over a yes or no instead of a byte count, and takes nothing from the write-failure
// setting.
RecordingEnvironment DiskFake::ContinuousRecordingEnvironment() {
  RecordingEnvironment env;
  std::shared_ptr<DiskFake> self = shared_from_this();
  env.has_disk_space = [self](const std::string& path) {
    return EnoughDiskSpace(self->FreeBytes(path));
  };
  if (settings_.riff_size_limit) env.writer.riff_size_limit = *settings_.riff_size_limit;
  return env;
}

}  // namespace vidane::media
