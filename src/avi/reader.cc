/*
 * Opens an AVI file and builds, for each stream, a list of its chunks sorted by offset. Read walks
 * the first RIFF, has the header list parsed into streams, then collects the extension RIFFs as
 * segments. Chunks come from three sources in a fixed order: standard indexes, the legacy index,
 * and a scan of the movi lists. That order matters, because the scan starts from the entries
 * already loaded and the first source to list a chunk wins. An unusable index is passed over,
 * while a missing header or movi list is an error.
 */
#include "avi/reader.h"

#include <algorithm>
#include <cstdint>

#include "platform/byte_order.h"
#include "platform/log.h"

namespace vidane::avi {

using platform::GetU32;

namespace {

constexpr FourCC kRiff = MakeFourCC("RIFF");
constexpr FourCC kList = MakeFourCC("LIST");
constexpr FourCC kJunk = MakeFourCC("JUNK");
constexpr std::uint32_t kMaxHeaderListSize = 64u << 20;  // far above any real header list

// RIFF pads chunk data to an even length without counting the pad byte: size 5 takes 6. The 64-bit
// type keeps 0xFFFFFFFF from wrapping to 0.
constexpr std::uint64_t Padded(std::uint64_t size) { return size + (size & 1); }

struct ChunkHead {
  FourCC id = 0;
  std::uint32_t size = 0;
  FourCC list_type = 0;  // for RIFF and LIST chunks
};

}  // namespace

std::uint64_t StreamInfo::Length() const {
  // A sample size of 0 means one unit per chunk and must not reach the division below. Otherwise
  // 10 bytes at 4 per unit give 2; the rest is dropped.
  if (header.sample_size == 0) return chunks.size();
  std::uint64_t bytes = 0;
  for (const ChunkEntry& c : chunks) bytes += c.size;
  return bytes / header.sample_size;
}

Error AviReader::NotAvi(const std::string& why) const {
  return Error{EINVAL, "not an AVI file: " + file_.path() + " (" + why + ")"};
}

Result<AviReader> AviReader::Open(const std::string& path) { return Read(path, true); }

// Stops after the header list, so chunks and segments stay empty and no movi list is needed.
Result<AviReader> AviReader::OpenHeaders(const std::string& path) { return Read(path, false); }

Result<AviReader> AviReader::Read(const std::string& path, bool chunks) {
  auto file = FileIo::Open(path, FileIo::Mode::kRead);
  if (!file.ok()) return file.error();
  AviReader r;
  r.file_ = std::move(*file);
  auto size = r.file_.Size();
  if (!size.ok()) return size.error();
  r.file_size_ = *size;

  std::uint8_t head[12];
  if (r.file_size_ < sizeof head || !r.file_.ReadAt(0, head).ok() || GetU32(head) != kRiff ||
      GetU32(head + 8) != MakeFourCC("AVI ")) {
    return r.NotAvi("no RIFF AVI header");
  }
  // The declared size leaves out the first 8 bytes, and is capped at the file's end because a cut
  // file can declare more than it holds.
  const std::uint64_t riff_end = std::min<std::uint64_t>(8 + Padded(GetU32(head + 4)), r.file_size_);

  // The first RIFF's children: the header list, the movi list and the legacy index.
  std::uint64_t movi_offset = 0, movi_declared_end = 0, idx1_offset = 0;
  std::uint32_t idx1_size = 0;
  bool have_header = false;
  // A step is at least 8 bytes, so the loop ends even on zero sizes. The first hdrl and the first
  // movi count; idx1 is taken only after movi, since its offsets are resolved against that list.
  for (std::uint64_t pos = 12; pos + 12 <= riff_end;) {
    std::uint8_t b[12];
    if (auto s = r.file_.ReadAt(pos, b); !s.ok()) return s.error();
    const FourCC id = GetU32(b);
    const std::uint32_t size = GetU32(b + 4);
    if (id == kList && GetU32(b + 8) == MakeFourCC("hdrl") && !have_header) {
      if (auto s = r.ReadHeaderList(pos, size); !s.ok()) return s.error();
      have_header = true;
      if (!chunks) return r;
    } else if (id == kList && GetU32(b + 8) == MakeFourCC("movi") && movi_offset == 0) {
      movi_offset = pos;
      movi_declared_end = pos + 8 + size;
    } else if (id == MakeFourCC("idx1") && movi_offset != 0 && idx1_offset == 0 &&
               pos + 8 + size <= r.file_size_) {
      idx1_offset = pos;
      idx1_size = size;
    }
    pos += 8 + Padded(size);
  }
  if (!have_header) return r.NotAvi("no header list");
  if (movi_offset == 0) return r.NotAvi("no movi list");

  r.segments_.push_back(Segment{0, movi_offset, movi_offset + 12});
  std::vector<std::uint64_t> declared_ends{movi_declared_end};
  // Extension RIFFs follow the first one back to back.
  for (std::uint64_t pos = riff_end; pos + 24 <= r.file_size_;) {
    std::uint8_t b[24];
    // The movi list must be the RIFF's first child: 12 bytes of RIFF header and 12 of list header
    // make the 24 read. Anything else, even a failed read, ends the search without an error.
    if (!r.file_.ReadAt(pos, b).ok() || GetU32(b) != kRiff || GetU32(b + 8) != MakeFourCC("AVIX") ||
        GetU32(b + 12) != kList || GetU32(b + 20) != MakeFourCC("movi")) {
      break;
    }
    r.segments_.push_back(Segment{pos, pos + 12, pos + 24});
    declared_ends.push_back(pos + 20 + GetU32(b + 16));
    pos += 8 + Padded(GetU32(b + 4));
  }

  r.LoadStandardIndexes();
  if (idx1_offset != 0) r.LoadIdx1(idx1_offset, idx1_size);
  for (std::size_t i = 0; i < r.segments_.size(); ++i) r.ScanMovi(i, declared_ends[i]);
  for (StreamInfo& s : r.streams_) {
    // A stable sort keeps equal offsets in loading order, so unique, which keeps the first,
    // prefers a standard index entry to its idx1 twin.
    std::stable_sort(s.chunks.begin(), s.chunks.end(),
              [](const ChunkEntry& a, const ChunkEntry& b) { return a.offset < b.offset; });
    s.chunks.erase(std::unique(s.chunks.begin(), s.chunks.end(),
                               [](const ChunkEntry& a, const ChunkEntry& b) {
                                 return a.offset == b.offset;
                               }),
                   s.chunks.end());
  }
  if (r.index_rebuilt_) {
    VIDANE_LOG_INFO("recording", "%s: index incomplete, chunks found by scanning the file",
                    path.c_str());
  }
  return r;
}

Status AviReader::ReadHeaderList(std::uint64_t offset, std::uint32_t size) {
  // Size counts the 4-byte list type, so less than 4 cannot be a list. The limits are checked
  // before size is used to allocate memory.
  if (size < 4 || size > kMaxHeaderListSize || offset + 8 + size > file_size_) {
    return NotAvi("header list of " + std::to_string(size) + " bytes");
  }
  std::vector<std::uint8_t> data(size - 4);
  const std::uint64_t data_offset = offset + 12;
  if (auto s = file_.ReadAt(data_offset, data); !s.ok()) return s;
  bool have_main = false;
  for (std::size_t pos = 0; pos + 8 <= data.size();) {
    const FourCC id = GetU32(&data[pos]);
    const std::uint32_t chunk_size = GetU32(&data[pos + 4]);
    if (chunk_size > data.size() - pos - 8) break;
    std::span<const std::uint8_t> body(&data[pos + 8], chunk_size);
    if (id == MakeFourCC("avih") && chunk_size >= MainHeader::kSize && !have_main) {
      main_header_ = MainHeader::Decode(body.data());
      main_header_offset_ = data_offset + pos + 8;
      have_main = true;
    } else if (id == kList && chunk_size >= 4 && GetU32(body.data()) == MakeFourCC("strl")) {
      if (streams_.size() == kMaxStreams) return NotAvi("too many streams");
      if (auto s = ReadStreamList(data_offset + pos + 12, body.subspan(4)); !s.ok()) return s;
    } else if (id == kList && chunk_size >= 16 && GetU32(body.data()) == MakeFourCC("odml") &&
               GetU32(&body[4]) == MakeFourCC("dmlh")) {
      // Offset of the dmlh data: past 8 bytes of list header, 4 of list type and 8 of chunk
      // header.
      odml_header_offset_ = data_offset + pos + 20;
    }
    pos += 8 + Padded(chunk_size);
  }
  if (!have_main) return NotAvi("no main header");
  return Status::Ok();
}

Status AviReader::ReadStreamList(std::uint64_t data_offset, std::span<const std::uint8_t> data) {
  StreamInfo stream;
  bool have_header = false, have_format = false;
  for (std::size_t pos = 0; pos + 8 <= data.size();) {
    const FourCC id = GetU32(&data[pos]);
    const std::uint32_t size = GetU32(&data[pos + 4]);
    if (size > data.size() - pos - 8) break;
    std::span<const std::uint8_t> body = data.subspan(pos + 8, size);
    if (id == MakeFourCC("strh") && size >= StreamHeader::kSize) {
      stream.header = StreamHeader::Decode(body.data());
      stream.header_offset = data_offset + pos + 8;
      have_header = true;
    } else if (id == MakeFourCC("strf")) {
      stream.format.assign(body.begin(), body.end());
      have_format = true;
    } else if ((id == MakeFourCC("indx") || (id == kJunk && have_format)) &&
               stream.index_room_offset == 0 && size >= kSuperIndexHeaderSize) {
      // Room for a super index: the first large enough indx, or JUNK after the format. This is the
      // offset of the chunk header, unlike header_offset, which points at data. 4120 bytes of data
      // make room for (4120 - 24) / 16 = 256 entries.
      stream.index_room_offset = data_offset + pos;
      stream.index_room_entries = (size - kSuperIndexHeaderSize) / SuperIndexEntry::kSize;
      if (id == MakeFourCC("indx")) {
        auto entries = ParseSuperIndex(body);
        if (entries.ok()) stream.super_index = std::move(*entries);
      }
    }
    pos += 8 + Padded(size);
  }
  if (!have_header) return NotAvi("stream " + std::to_string(streams_.size()) + " has no header");
  const auto number = static_cast<unsigned>(streams_.size());
  // The id to expect, derived from the type; LoadIdx1 replaces it with the one its entries use.
  // Compression is at byte 16 of the format, hence the 20 bytes needed to read it.
  if (stream.header.type == kStreamTypeAudio) {
    stream.chunk_id = StreamChunkId(number, 'w', 'b');
  } else if (stream.header.type == kStreamTypeVideo && stream.format.size() >= 20 &&
             GetU32(&stream.format[16]) == BitmapInfoHeader::kRgb) {
    stream.chunk_id = StreamChunkId(number, 'd', 'b');
  } else {
    stream.chunk_id = StreamChunkId(number, 'd', 'c');
  }
  streams_.push_back(std::move(stream));
  return Status::Ok();
}

std::size_t AviReader::SegmentOf(std::uint64_t offset) const {
  // Goes back from the last segment: with RIFFs at 0, 1000 and 2000, offset 1500 gives 1. At least
  // one segment must exist, or the result would wrap.
  std::size_t i = segments_.size();
  while (i > 1 && offset < segments_[i - 1].riff_offset) --i;
  return i - 1;
}

void AviReader::LoadStandardIndexes() {
  for (std::size_t n = 0; n < streams_.size(); ++n) {
    StreamInfo& stream = streams_[n];
    for (const SuperIndexEntry& e : stream.super_index) {
      // 32 is the chunk header of 8 plus the index header of 24, so the fixed-offset reads below
      // stay inside the buffer.
      if (e.size < 32 || !Fits(e.offset, e.size)) continue;
      std::vector<std::uint8_t> chunk(e.size);
      if (!file_.ReadAt(e.offset, chunk).ok() || !IsStandardIndexId(GetU32(chunk.data()))) continue;
      // Takes the smaller of the chunk's own size and the super index's, so the span stays within
      // what was read.
      const std::uint32_t size = std::min<std::uint32_t>(GetU32(&chunk[4]), e.size - 8);
      auto refs = ParseStandardIndex(std::span(chunk).subspan(8, size));
      if (!refs.ok() || refs->empty()) continue;
      auto names_its_chunk = [&](const ChunkRef& ref) {
        std::uint8_t head[8];
        return Fits(ref.offset, std::uint64_t{8} + ref.size) && file_.ReadAt(ref.offset, head).ok() &&
               StreamOfChunk(GetU32(head)) == n && GetU32(head + 4) == ref.size;
      };
      // Each check costs a read, so a matching first and last entry stand for the rest; if either
      // fails, every entry is checked.
      const bool check_each = !names_its_chunk(refs->front()) || !names_its_chunk(refs->back());
      for (const ChunkRef& ref : *refs) {
        if (!Fits(ref.offset, std::uint64_t{8} + ref.size) || (check_each && !names_its_chunk(ref))) continue;
        stream.chunks.push_back(ChunkEntry{ref, SegmentOf(ref.offset), true, GetU32(&chunk[16])});
      }
    }
  }
}

void AviReader::LoadIdx1(std::uint64_t offset, std::uint32_t size) {
  std::vector<std::uint8_t> data(size);
  if (!file_.ReadAt(offset + 8, data).ok()) return;
  const std::vector<Idx1Entry> entries = ParseIdx1(data);
  has_idx1_ = true;
  if (entries.empty()) return;
  // Offsets count from the "movi" tag, or (in some writers' files) from the start of the file.
  const std::uint64_t movi_tag = segments_[0].movi_offset + 8;
  std::uint64_t base = movi_tag;
  std::uint8_t b[4];
  // Base becomes 0 only if the first entry's id is missing at the movi-relative place and present
  // at the absolute one. A chunk right after the tag has relative offset 4.
  if (file_.ReadAt(movi_tag + entries[0].offset, b).ok() && GetU32(b) != entries[0].id &&
      file_.ReadAt(entries[0].offset, b).ok() && GetU32(b) == entries[0].id) {
    base = 0;
  }
  // An entry counts only where the chunk it names is; checking the first and last entries
  // vouches for the rest unless one of them is wrong.
  auto names_its_chunk = [&](const Idx1Entry& e) {
    const std::uint64_t at = base + e.offset;
    std::uint8_t head[8];
    return at + 8 + e.size <= file_size_ && file_.ReadAt(at, head).ok() &&
           StreamOfChunk(GetU32(head)) == StreamOfChunk(e.id) && GetU32(head + 4) == e.size;
  };
  const bool check_each = !names_its_chunk(entries.front()) || !names_its_chunk(entries.back());
  // Chunks a standard index lists as well keep that entry (it came first; see Open).
  for (const Idx1Entry& e : entries) {
    auto n = StreamOfChunk(e.id);
    if (!n || *n >= streams_.size()) continue;
    const std::uint64_t at = base + e.offset;
    // idx1 is used for the first RIFF alone, so an entry landing in a later segment is dropped.
    if (at + 8 + e.size > file_size_ || SegmentOf(at) != 0) continue;
    if (check_each && !names_its_chunk(e)) continue;
    streams_[*n].chunks.push_back(
        ChunkEntry{ChunkRef{at, e.size, (e.flags & kAviifKeyFrame) != 0}, 0, false, e.id});
    streams_[*n].chunk_id = e.id;
  }
}

// Walks the movi list of `segment` from where the indexes stop covering it (just after the
// earliest of the streams' last indexed chunks; its start when a stream has none there), adding
// the chunks no index listed. In the file's last RIFF the walk goes on past the list's declared
// end while stream chunks follow: a writer that was killed left the sizes behind its data.
void AviReader::ScanMovi(std::size_t segment, std::uint64_t declared_end) {
  Segment& seg = segments_[segment];
  const bool last = segment + 1 == segments_.size();
  // The stream whose entries end earliest sets the start: if stream 0's end at 900 and stream 1's
  // at 700, the walk starts at 700. UINT64_MAX is only the seed for min, so without streams the
  // list start is used instead.
  std::uint64_t pos = streams_.empty() ? seg.movi_offset + 12 : UINT64_MAX;
  std::uint64_t indexed_end = seg.movi_offset + 12;
  std::vector<std::uint64_t> known;
  for (const StreamInfo& s : streams_) {
    std::uint64_t stream_end = seg.movi_offset + 12;
    for (const ChunkEntry& c : s.chunks) {
      if (c.segment != segment) continue;
      stream_end = std::max(stream_end, c.offset + 8 + Padded(c.size));
      known.push_back(c.offset);
    }
    pos = std::min(pos, stream_end);
    indexed_end = std::max(indexed_end, stream_end);
  }
  std::sort(known.begin(), known.end());
  // A list that runs past the end of the file was cut short: its declared end means nothing.
  const bool cut = declared_end > file_size_;
  if (cut) declared_end = file_size_;
  // Only the last RIFF may run on to the file's end; in others the walk stops with the list.
  const std::uint64_t limit = last ? file_size_ : declared_end;
  std::uint64_t end = pos;
  while (pos + 8 <= limit) {
    std::uint8_t b[12];
    if (!file_.ReadAt(pos, std::span(b, 8)).ok()) break;
    const FourCC id = GetU32(b);
    const std::uint32_t size = GetU32(b + 4);
    const bool inside = pos < declared_end;
    if (id == kList) {
      // Chunks may be grouped in "rec " lists; step into them.
      if (size < 4 || !file_.ReadAt(pos + 8, std::span(b + 8, 4)).ok()) break;
      if (GetU32(b + 8) == MakeFourCC("rec ")) {
        // Skips only the 12 bytes of list header, so the next turn reads the first chunk within
        // the group.
        pos += 12;
        continue;
      }
      if (!inside) break;
    }
    if (pos + 8 + size > limit) break;  // cut short: the writer died inside this chunk
    auto n = StreamOfChunk(id);
    if (n && *n < streams_.size()) {
      if (!std::binary_search(known.begin(), known.end(), pos)) {
        // The key flag is set for want of better knowledge: a chunk header does not carry it.
        streams_[*n].chunks.push_back(ChunkEntry{ChunkRef{pos, size, true}, segment, false, id});
        index_rebuilt_ = true;
      }
    } else if (!inside && !IsStandardIndexId(id)) {
      break;  // past the list's end only stream chunks and their indexes are taken
    }
    pos += 8 + Padded(size);
    // The pad byte of the last chunk may lie past the limit, so the end is capped.
    end = std::min(pos, limit);
  }
  // Appending starts here, so nothing the list declares or an index points at lies beyond it.
  seg.data_end = std::max({end, indexed_end, cut ? 0 : declared_end});
  // Standard indexes can lie behind the last chunk, and appended data must not overwrite them.
  for (const StreamInfo& s : streams_) {
    for (const SuperIndexEntry& e : s.super_index) {
      if (Fits(e.offset, e.size) && SegmentOf(e.offset) == segment) {
        seg.data_end = std::max(seg.data_end, e.offset + e.size);
      }
    }
  }
}

std::optional<std::size_t> AviReader::FindStream(FourCC type) const {
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i].header.type == type) return i;
  }
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> AviReader::ReadChunk(std::size_t stream,
                                                       std::size_t index) const {
  // Both numbers are tested before they index a vector; after OpenHeaders every chunk number fails
  // here, as the lists are empty.
  if (stream >= streams_.size() || index >= streams_[stream].chunks.size()) {
    return Error{EINVAL, "read " + file_.path() + ": no chunk " + std::to_string(index) +
                             " in stream " + std::to_string(stream)};
  }
  const ChunkEntry& c = streams_[stream].chunks[index];
  std::vector<std::uint8_t> data(c.size);
  // Skips the 8-byte chunk header; a pad byte is not part of the result.
  if (auto s = file_.ReadAt(c.offset + 8, data); !s.ok()) return s.error();
  return data;
}

}  // namespace vidane::avi
