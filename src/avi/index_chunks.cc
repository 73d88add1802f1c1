/*
 * Packs chunk lists into the three kinds of AVI index chunk and unpacks them again. Encoders get a
 * zeroed chunk from ChunkHeader and fill in its data from byte 8; parsers take the data without
 * those 8 bytes. The super and standard index share a 24-byte header whose first four bytes tell
 * them apart, and their parsers refuse a mismatch or a count the data cannot hold.
 */
#include "avi/index_chunks.h"

#include "avi/headers.h"
#include "platform/byte_order.h"

namespace vidane::avi {

using platform::GetU16;
using platform::GetU32;
using platform::GetU64;
using platform::PutU16;
using platform::PutU32;
using platform::PutU64;

namespace {

constexpr std::uint8_t kIndexOfIndexes = 0;
constexpr std::uint8_t kIndexOfChunks = 1;
constexpr std::size_t kStandardIndexHeaderSize = 24;
constexpr std::uint32_t kDeltaFrameBit = 0x80000000u;  // standard index: not a key frame

// The size field leaves out the 8 header bytes. No pad byte is added: the callers' data sizes are
// multiples of 8, so the chunk length is even.
std::vector<std::uint8_t> ChunkHeader(FourCC id, std::size_t data_size) {
  std::vector<std::uint8_t> b(8 + data_size, 0);
  PutU32(&b[0], id);
  PutU32(&b[4], static_cast<std::uint32_t>(data_size));
  return b;
}

}  // namespace

std::vector<std::uint8_t> EncodeIdx1(std::span<const Idx1Entry> entries) {
  auto b = ChunkHeader(MakeFourCC("idx1"), entries.size() * Idx1Entry::kSize);
  std::uint8_t* p = b.data() + 8;
  for (const Idx1Entry& e : entries) {
    PutU32(p, e.id);
    PutU32(p + 4, e.flags);
    PutU32(p + 8, e.offset);
    PutU32(p + 12, e.size);
    p += Idx1Entry::kSize;
  }
  return b;
}

std::vector<Idx1Entry> ParseIdx1(std::span<const std::uint8_t> data) {
  // Division drops an incomplete last entry: 40 bytes give two entries.
  std::vector<Idx1Entry> entries(data.size() / Idx1Entry::kSize);
  const std::uint8_t* p = data.data();
  for (Idx1Entry& e : entries) {
    e = Idx1Entry{GetU32(p), GetU32(p + 4), GetU32(p + 8), GetU32(p + 12)};
    p += Idx1Entry::kSize;
  }
  return entries;
}

std::vector<std::uint8_t> EncodeSuperIndex(FourCC chunk_id, std::size_t capacity,
                                           std::span<const SuperIndexEntry> entries) {
  // The room is set by capacity alone, so entries must not outnumber it. Slots past the used ones
  // stay zero, and the chunk keeps its size as entries are added.
  auto b = ChunkHeader(MakeFourCC("indx"),
                       kSuperIndexHeaderSize + capacity * SuperIndexEntry::kSize);
  std::uint8_t* p = b.data() + 8;
  PutU16(p, 4);  // longs per entry
  p[2] = 0;      // sub type
  p[3] = kIndexOfIndexes;
  PutU32(p + 4, static_cast<std::uint32_t>(entries.size()));
  PutU32(p + 8, chunk_id);
  p += kSuperIndexHeaderSize;
  for (const SuperIndexEntry& e : entries) {
    PutU64(p, e.offset);
    PutU32(p + 8, e.size);
    PutU32(p + 12, e.duration);
    p += SuperIndexEntry::kSize;
  }
  return b;
}

Result<std::vector<SuperIndexEntry>> ParseSuperIndex(std::span<const std::uint8_t> data) {
  if (data.size() < kSuperIndexHeaderSize || data[3] != kIndexOfIndexes || GetU16(&data[0]) != 4) {
    return Error{EINVAL, "not a super index"};
  }
  std::size_t in_use = GetU32(&data[4]);
  // Dividing the room, rather than multiplying the count, cannot overflow. 56 bytes of data leave
  // 32 after the header, so at most two entries pass.
  if (in_use > (data.size() - kSuperIndexHeaderSize) / SuperIndexEntry::kSize) {
    return Error{EINVAL, "super index lists more entries than it holds"};
  }
  std::vector<SuperIndexEntry> entries(in_use);
  const std::uint8_t* p = data.data() + kSuperIndexHeaderSize;
  for (SuperIndexEntry& e : entries) {
    e = SuperIndexEntry{GetU64(p), GetU32(p + 8), GetU32(p + 12)};
    p += SuperIndexEntry::kSize;
  }
  return entries;
}

std::vector<std::uint8_t> EncodeStandardIndex(unsigned stream, FourCC chunk_id, std::uint64_t base,
                                              std::span<const ChunkRef> chunks) {
  auto b = ChunkHeader(StandardIndexId(stream), kStandardIndexHeaderSize + chunks.size() * 8);
  std::uint8_t* p = b.data() + 8;
  PutU16(p, 2);
  p[2] = 0;
  p[3] = kIndexOfChunks;
  PutU32(p + 4, static_cast<std::uint32_t>(chunks.size()));
  PutU32(p + 8, chunk_id);
  PutU64(p + 12, base);
  p += kStandardIndexHeaderSize;
  for (const ChunkRef& c : chunks) {
    // With base 1000, a chunk header at 1200 is stored as 208. Only 32 bits are kept, hence the 4
    // GiB limit.
    PutU32(p, static_cast<std::uint32_t>(c.offset + 8 - base));  // entries point at the data
    // Bit 31 of the size carries the flag, so chunk sizes must stay below 2 GiB.
    PutU32(p + 4, c.size | (c.key_frame ? 0 : kDeltaFrameBit));
    p += 8;
  }
  return b;
}

Result<std::vector<ChunkRef>> ParseStandardIndex(std::span<const std::uint8_t> data) {
  if (data.size() < kStandardIndexHeaderSize || data[3] != kIndexOfChunks ||
      GetU16(&data[0]) != 2) {
    return Error{EINVAL, "not a standard index"};
  }
  std::size_t in_use = GetU32(&data[4]);
  if (in_use > (data.size() - kStandardIndexHeaderSize) / 8) {
    return Error{EINVAL, "standard index lists more entries than it holds"};
  }
  const std::uint64_t base = GetU64(&data[12]);
  std::vector<ChunkRef> chunks(in_use);
  const std::uint8_t* p = data.data() + kStandardIndexHeaderSize;
  for (ChunkRef& c : chunks) {
    const std::uint64_t data_at = base + GetU32(p);
    const std::uint32_t size = GetU32(p + 4);
    // Steps back from data to chunk header: base 1000 plus 208 gives 1200. A sum below 8 gives 0
    // instead of wrapping round.
    c = ChunkRef{data_at < 8 ? 0 : data_at - 8, size & ~kDeltaFrameBit, (size & kDeltaFrameBit) == 0};
    p += 8;
  }
  return chunks;
}

}  // namespace vidane::avi
