// The index chunks of an AVI file: the legacy index (idx1) after the first RIFF's movi list, and
// the two levels of the OpenDML index: one super index (indx) per stream in its strl list, and
// standard indexes (ix00, ix01, ...) in the movi lists, each listing the chunks of one stream in
// one part of the file. Encoders return whole chunks (tag, size, data); parsers take the data.
// The functions keep no state: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "avi/fourcc.h"
#include "platform/result.h"

namespace vidane::avi {

// One data chunk of a stream: where its header starts in the file and its data size.
struct ChunkRef {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  bool key_frame = true;
};

struct Idx1Entry {
  static constexpr std::size_t kSize = 16;
  FourCC id = 0;
  std::uint32_t flags = 0;
  std::uint32_t offset = 0;  // of the chunk header, from the "movi" tag of the list
  std::uint32_t size = 0;
};

struct SuperIndexEntry {
  static constexpr std::size_t kSize = 16;
  std::uint64_t offset = 0;    // of the standard index chunk's header
  std::uint32_t size = 0;      // of that chunk, header included
  std::uint32_t duration = 0;  // stream units the chunks it lists cover
};

// Bytes of a super index chunk's data before its entries.
inline constexpr std::size_t kSuperIndexHeaderSize = 24;

std::vector<std::uint8_t> EncodeIdx1(std::span<const Idx1Entry> entries);
std::vector<Idx1Entry> ParseIdx1(std::span<const std::uint8_t> data);

// A super index with room for `capacity` entries, of which `entries` are in use.
std::vector<std::uint8_t> EncodeSuperIndex(FourCC chunk_id, std::size_t capacity,
                                           std::span<const SuperIndexEntry> entries);
Result<std::vector<SuperIndexEntry>> ParseSuperIndex(std::span<const std::uint8_t> data);

// A standard index of `stream` whose entries are counted from `base` (every chunk within 4 GiB
// after it).
std::vector<std::uint8_t> EncodeStandardIndex(unsigned stream, FourCC chunk_id, std::uint64_t base,
                                              std::span<const ChunkRef> chunks);
Result<std::vector<ChunkRef>> ParseStandardIndex(std::span<const std::uint8_t> data);

}  // namespace vidane::avi
