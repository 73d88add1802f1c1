/*
 * Assembles the AVI headers in memory, then appends chunks at `end_` and patches sizes and counts
 * in place as the file grows. Create and OpenForAppend fill the same state (streams, RIFF and movi
 * offsets, `end_`), so the other methods work alike on new and existing files. WriteChunk first
 * asks whether the chunk and the closing indexes still fit the current RIFF; if not,
 * StartNextSegment ends it through CloseSegment and begins another. Close ends the last RIFF,
 * refreshes the headers and cuts the file at `end_`. Bookkeeping moves on only after the write it
 * describes has succeeded.
 */
#include "avi/writer.h"

#include <algorithm>
#include <limits>

#include "avi/reader.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace vidane::avi {

using platform::PutU32;

namespace {

// Stays well below 4 GiB, because RIFF sizes, movi sizes and idx1 offsets are all stored in 32
// bits.
constexpr std::uint64_t kMaxRiffSizeLimit = std::uint64_t{3} << 30;
// Only the first four bytes are ever filled in, with the total frame count; the rest stays zero.
constexpr std::size_t kOdmlHeaderSize = 248;

// Chunks start on even offsets, so 5 bytes of data take 6 and 6 take 6.
constexpr std::uint64_t Padded(std::uint64_t size) { return size + (size & 1); }

void AppendU32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  PutU32(&b[b.size() - 4], v);
}

// Appends a chunk (tag, size, data, pad byte) and returns the offset of its data in `b`.
std::size_t AppendChunk(std::vector<std::uint8_t>& b, FourCC id, std::span<const std::uint8_t> data) {
  AppendU32(b, id);
  AppendU32(b, static_cast<std::uint32_t>(data.size()));
  // Points past the 8-byte chunk header; a caller that wants the header itself subtracts 8.
  const std::size_t at = b.size();
  b.insert(b.end(), data.begin(), data.end());
  // The pad byte is not counted in the size field written above.
  if (data.size() & 1) b.push_back(0);
  return at;
}

// Starts a list; EndList fills in its size once its contents follow.
std::size_t BeginList(std::vector<std::uint8_t>& b, FourCC type) {
  const std::size_t at = b.size();
  AppendU32(b, MakeFourCC("LIST"));
  AppendU32(b, 0);
  AppendU32(b, type);
  return at;
}
// The size counts everything after the size field, including the list type, so an empty list gets
// 12 - 8 = 4. Call it before anything that lies outside the list is appended.
void EndList(std::vector<std::uint8_t>& b, std::size_t at) {
  PutU32(&b[at + 4], static_cast<std::uint32_t>(b.size() - at - 8));
}

// Saturates instead of wrapping: 5,000,000,000 becomes 4,294,967,295, not a small, misleading
// number.
std::uint32_t Clamp32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

}  // namespace

// `path_` reads `file_`, which is declared first and so already initialised; the parameter has
// been moved from by then.
AviWriter::AviWriter(FileIo file, const WriterOptions& options)
    : file_(std::move(file)), path_(file_.path()), options_(options) {
  options_.riff_size_limit = std::min(options_.riff_size_limit, kMaxRiffSizeLimit);
}

AviWriter::~AviWriter() {
  if (is_open()) (void)Close();  // a failure has been logged
}

// Passes the status through so that a caller can log and return in one statement. It needs a
// failed status, since it reads the error.
Status AviWriter::Fail(Status status, const char* what) {
  VIDANE_LOG_ERROR("recording", "%s %s: %s", what, path_.c_str(), status.error().message.c_str());
  return status;
}

Result<std::unique_ptr<AviWriter>> AviWriter::Create(const std::string& path,
                                                     std::vector<StreamSetup> streams,
                                                     const WriterOptions& options) {
  // Checked before the file is opened, because opening with kCreate empties whatever was at the
  // path.
  if (streams.empty() || streams.size() > kMaxStreams) {
    VIDANE_LOG_ERROR("recording", "create %s: %zu streams (1 to %u allowed)", path.c_str(),
                     streams.size(), kMaxStreams);
    return Error{EINVAL, "create " + path + ": " + std::to_string(streams.size()) +
                             " streams (1 to " + std::to_string(kMaxStreams) + " allowed)"};
  }
  auto file = FileIo::Open(path, FileIo::Mode::kCreate);
  if (!file.ok()) {
    VIDANE_LOG_ERROR("recording", "create AVI file: %s", file.error().message.c_str());
    return file.error();
  }
  std::unique_ptr<AviWriter> w(new AviWriter(std::move(*file), options));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    Stream s;
    s.header = streams[i].header;
    // The running count is kept in Stream::length; stream_header puts it into the header when one
    // is written or handed out.
    s.header.length = 0;
    s.format = std::move(streams[i].format);
    const auto n = static_cast<unsigned>(i);
    if (s.header.type == kStreamTypeAudio) {
      // Sound gets "wb", uncompressed video "db", and everything else "dc", including video whose
      // format is too short to decode. The size test has to come before Decode, which is given
      // only a bare pointer.
      s.chunk_id = StreamChunkId(n, 'w', 'b');
    } else if (s.header.type == kStreamTypeVideo && s.format.size() >= BitmapInfoHeader::kSize &&
               BitmapInfoHeader::Decode(s.format.data()).compression == BitmapInfoHeader::kRgb) {
      s.chunk_id = StreamChunkId(n, 'd', 'b');
    } else {
      s.chunk_id = StreamChunkId(n, 'd', 'c');
    }
    if (s.header.type == kStreamTypeVideo && !w->video_) w->video_ = i;
    w->streams_.push_back(std::move(s));
  }
  if (auto s = w->WriteNewFileHeaders(); !s.ok()) return w->Fail(s, "create").error();
  return w;
}

// The buffer is written at offset 0, so positions in it are also file offsets and can be kept as
// they are for later patching.
Status AviWriter::WriteNewFileHeaders() {
  main_.flags = kAvifTrustChunkType | (streams_.size() > 1 ? kAvifIsInterleaved : 0);
  main_.streams = static_cast<std::uint32_t>(streams_.size());
  if (video_) {
    const Stream& v = streams_[*video_];
    if (v.header.rate != 0) {
      // The 64-bit constant keeps the product from overflowing. Scale 1 and rate 30 give 33,333
      // microseconds.
      main_.micro_sec_per_frame = Clamp32(std::uint64_t{1000000} * v.header.scale / v.header.rate);
    }
    if (v.format.size() >= BitmapInfoHeader::kSize) {
      const BitmapInfoHeader bih = BitmapInfoHeader::Decode(v.format.data());
      main_.width = static_cast<std::uint32_t>(bih.width);
      // A negative height marks a top-down bitmap; the main header takes the plain size, so -480
      // becomes 480.
      main_.height = static_cast<std::uint32_t>(bih.height < 0 ? -bih.height : bih.height);
    }
  }

  std::vector<std::uint8_t> b;
  AppendU32(b, MakeFourCC("RIFF"));
  AppendU32(b, 0);
  AppendU32(b, MakeFourCC("AVI "));
  const std::size_t hdrl = BeginList(b, MakeFourCC("hdrl"));
  main_offset_ = AppendChunk(b, MakeFourCC("avih"), main_.Encode());
  // Sized for a full super index, so that CloseSegment can later overwrite the chunk in place
  // without moving anything after it.
  const std::vector<std::uint8_t> room(kSuperIndexHeaderSize +
                                       options_.index_room_entries * SuperIndexEntry::kSize);
  for (Stream& s : streams_) {
    const std::size_t strl = BeginList(b, MakeFourCC("strl"));
    s.header_offset = AppendChunk(b, MakeFourCC("strh"), s.header.Encode());
    AppendChunk(b, MakeFourCC("strf"), s.format);
    // Stays JUNK (skipped by every reader) until the file needs its OpenDML index.
    s.room_offset = AppendChunk(b, MakeFourCC("JUNK"), room) - 8;
    s.room_entries = options_.index_room_entries;
    EndList(b, strl);
  }
  const std::size_t odml = BeginList(b, MakeFourCC("odml"));
  odml_offset_ = AppendChunk(b, MakeFourCC("dmlh"), std::vector<std::uint8_t>(kOdmlHeaderSize));
  EndList(b, odml);
  EndList(b, hdrl);
  movi_offset_ = BeginList(b, MakeFourCC("movi"));
  // An empty movi list has size 4. RefreshHeaders and CloseSegment patch it once chunks follow.
  EndList(b, movi_offset_);
  PutU32(&b[4], static_cast<std::uint32_t>(b.size() - 8));
  end_ = b.size();
  return file_.WriteAt(0, b);
}

Result<std::unique_ptr<AviWriter>> AviWriter::OpenForAppend(const std::string& path,
                                                            const WriterOptions& options) {
  // The whole file is parsed before it is opened for writing, so a refused file is never touched.
  auto reader = AviReader::Open(path);
  if (!reader.ok()) {
    VIDANE_LOG_ERROR("recording", "append: %s", reader.error().message.c_str());
    return reader.error();
  }
  if (reader->streams().empty()) {
    VIDANE_LOG_ERROR("recording", "append to %s: the file has no streams", path.c_str());
    return Error{EINVAL, "append to " + path + ": the file has no streams"};
  }
  auto file = FileIo::Open(path, FileIo::Mode::kReadWrite);
  if (!file.ok()) {
    VIDANE_LOG_ERROR("recording", "append: %s", file.error().message.c_str());
    return file.error();
  }
  std::unique_ptr<AviWriter> w(new AviWriter(std::move(*file), options));
  const Segment& last = reader->segments().back();
  w->segment_ = reader->segments().size() - 1;
  w->riff_offset_ = last.riff_offset;
  w->movi_offset_ = last.movi_offset;
  w->end_ = last.data_end + (last.data_end & 1);  // chunks start on even offsets
  w->main_ = reader->main_header();
  w->main_offset_ = reader->main_header_offset();
  w->odml_offset_ = reader->odml_header_offset();
  // In the first RIFF the old idx1 lies where new chunks will go and is written again by
  // CloseSegment, so it does not count as written. Once there is an extension RIFF, the first
  // one's idx1 stays in place.
  w->idx1_written_ = w->segment_ > 0 && reader->has_idx1();
  w->appending_ = true;
  w->size_at_open_ = reader->file_size();
  // idx1 offsets count from the "movi" tag, 8 bytes into the list header. The first chunk of a
  // list starts at `movi_offset_` + 12 and so gets offset 4.
  const std::uint64_t movi_tag = w->movi_offset_ + 8;
  for (std::size_t i = 0; i < reader->streams().size(); ++i) {
    const StreamInfo& info = reader->streams()[i];
    Stream s;
    s.header = info.header;
    s.format = info.format;
    s.chunk_id = info.chunk_id;
    s.header_offset = info.header_offset;
    s.room_offset = info.index_room_offset;
    s.room_entries = info.index_room_entries;
    s.super_index = info.super_index;
    s.chunks = info.chunks.size();
    s.length = info.Length();
    for (const ChunkEntry& c : info.chunks) {
      s.max_chunk = std::max(s.max_chunk, c.size);
      if (c.segment == 0) ++s.first_riff_chunks;
      // Earlier RIFFs are finished; their chunks count only towards the totals above.
      if (c.segment != w->segment_) continue;
      ++w->segment_chunks_;
      // Chunks already in a standard index must not be listed a second time when this RIFF is
      // closed.
      if (!c.in_standard_index) s.pending.push_back(c);
      if (w->segment_ == 0) {
        w->idx1_.push_back(Idx1Entry{c.id, c.key_frame ? kAviifKeyFrame : 0,
                                     static_cast<std::uint32_t>(c.offset - movi_tag), c.size});
      }
    }
    if (s.header.type == kStreamTypeVideo && !w->video_) w->video_ = i;
    w->streams_.push_back(std::move(s));
  }
  // The loop above went stream by stream, while idx1 lists chunks in file order: offsets 4, 5000
  // from one stream and 3000 from the next become 4, 3000, 5000.
  std::sort(w->idx1_.begin(), w->idx1_.end(),
            [](const Idx1Entry& a, const Idx1Entry& b) { return a.offset < b.offset; });
  return w;
}

StreamHeader AviWriter::stream_header(std::size_t stream) const {
  StreamHeader h = streams_[stream].header;
  h.length = Clamp32(streams_[stream].length);
  return h;
}

// Changes memory only, and ignores an unknown stream or a zero, which would end up as a divisor.
// In a file opened for appending, the new rate reaches the disk only if a chunk is written too.
void AviWriter::SetStreamRate(std::size_t stream, std::uint32_t scale, std::uint32_t rate) {
  if (stream >= streams_.size() || scale == 0 || rate == 0) return;
  streams_[stream].header.scale = scale;
  streams_[stream].header.rate = rate;
  if (video_ && *video_ == stream) {
    main_.micro_sec_per_frame = Clamp32(std::uint64_t{1000000} * scale / rate);
  }
}

std::optional<std::size_t> AviWriter::FindStream(FourCC type) const {
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i].header.type == type) return i;
  }
  return std::nullopt;
}

std::uint64_t AviWriter::file_size() const {
  if (!is_open()) return final_size_;
  // Until the first appended chunk, the old index behind `end_` is still part of the file.
  return appending_ && !changed_ ? size_at_open_ : end_;
}

// With a sample size of 4, 4096 bytes are 1024 units; a partial sample at the end is not counted.
std::uint64_t AviWriter::UnitsOf(const Stream& s, std::uint64_t bytes) const {
  return s.header.sample_size == 0 ? 1 : bytes / s.header.sample_size;
}

Status AviWriter::WriteChunk(std::size_t stream, std::span<const std::uint8_t> data,
                             bool key_frame) {
  if (!is_open()) return Error{EBADF, "write to " + path_ + ": the file is closed"};
  if (stream >= streams_.size() || data.size() > 0x7FFFFFFF) {
    return Error{EINVAL, "write to " + path_ + ": no stream " + std::to_string(stream) +
                             " or a chunk of " + std::to_string(data.size()) + " bytes"};
  }
  // The 8-byte header plus padded data: 5 bytes of data take 14 in the file.
  const std::uint64_t chunk_bytes = 8 + Padded(data.size());
  // The indexes count too, so that the RIFF stays within the limit after it is closed. With a
  // limit of 1,000,000, 990,000 used, a chunk of 9,000 and indexes of 1,500, the file moves on. An
  // empty RIFF takes a chunk of any accepted size; otherwise one larger than the limit could never
  // be placed.
  const bool switching =
      segment_chunks_ > 0 &&
      end_ + chunk_bytes + IndexBytesWith(stream) - riff_offset_ > options_.riff_size_limit;
  Stream& s = streams_[stream];
  // In an extension RIFF the chunk needs a super index entry at the RIFF's end, and so does what
  // the stream has in the RIFF being closed.
  if (segment_ > 0 || switching) {
    // One entry is for the RIFF the new chunk lands in, one more for pending chunks of the RIFF
    // being closed. With 4096 entries of room and 4094 used, both fit; with 4095 used the chunk is
    // refused before anything is written.
    const std::size_t needed =
        s.super_index.size() + 1 + (switching && !s.pending.empty() ? 1 : 0);
    if (needed > s.room_entries) {
      return Fail(Error{EFBIG, "no room left in the OpenDML index of stream " +
                                   std::to_string(stream) + ": the file cannot grow past " +
                                   std::to_string(end_) + " bytes"},
                  "write to");
    }
  }
  if (switching) {
    if (auto st = StartNextSegment(); !st.ok()) return st;
  }
  std::uint8_t head[8];
  PutU32(head, s.chunk_id);
  PutU32(head + 4, static_cast<std::uint32_t>(data.size()));
  static const std::uint8_t kPad[1] = {0};
  Status written = file_.WriteGatherAt(
      end_, {std::span<const std::uint8_t>(head), data,
             std::span<const std::uint8_t>(kPad, data.size() & 1)});
  if (!written.ok()) {
    VIDANE_LOG_RATE_LIMITED(::vidane::log::Level::kError, "recording", "write chunk: %s",
                            written.error().message.c_str());
    return written;
  }
  // `end_` is still the offset of this chunk's header here, so it may only advance after both
  // lists have taken it.
  s.pending.push_back(ChunkRef{end_, static_cast<std::uint32_t>(data.size()), key_frame});
  if (segment_ == 0) {
    idx1_.push_back(Idx1Entry{s.chunk_id, key_frame ? kAviifKeyFrame : 0,
                              static_cast<std::uint32_t>(end_ - (movi_offset_ + 8)),
                              static_cast<std::uint32_t>(data.size())});
    ++s.first_riff_chunks;
  }
  ++s.chunks;
  s.length += UnitsOf(s, data.size());
  s.max_chunk = std::max(s.max_chunk, static_cast<std::uint32_t>(data.size()));
  end_ += chunk_bytes;
  ++segment_chunks_;
  changed_ = true;
  const std::uint32_t now = platform::TickCount();
  if (!refreshed_ || platform::TicksBetween(last_refresh_, now) >= options_.header_refresh_ms) {
    // The chunk is in the file and counted whatever happens here; the next write tries again.
    (void)RefreshHeaders();
  }
  return Status::Ok();
}

// Bytes of the indexes that end the current RIFF once one more chunk of `stream` is in it.
std::uint64_t AviWriter::IndexBytesWith(std::size_t stream) const {
  // Mirrors what CloseSegment writes: an idx1 for the first RIFF only, and for each stream with
  // pending chunks a standard index of 32 bytes plus 8 per chunk, so 101 chunks take 840.
  std::uint64_t bytes = segment_ == 0 ? 8 + Idx1Entry::kSize * (idx1_.size() + 1) : 0;
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    const std::size_t entries = streams_[i].pending.size() + (i == stream ? 1 : 0);
    if (entries > 0) bytes += 32 + 8 * entries;
  }
  return bytes;
}

Status AviWriter::FlushHeaders() {
  if (!is_open()) return Error{EBADF, "flush " + path_ + ": the file is closed"};
  // Refreshing now would set sizes that end at the last chunk and leave out an old index still in
  // the file.
  if (appending_ && !changed_) return Status::Ok();
  return RefreshHeaders();
}

Status AviWriter::PatchU32(std::uint64_t offset, std::uint64_t value) {
  std::uint8_t b[4];
  PutU32(b, Clamp32(value));
  return file_.WriteAt(offset, b);
}

// Stops at the first failed write and then leaves `last_refresh_` alone, so the next chunk does
// not wait a full interval before trying again.
Status AviWriter::RefreshHeaders() {
  Status s = PatchU32(riff_offset_ + 4, end_ - riff_offset_ - 8);
  // A closed RIFF's movi list ended before its idx1.
  if (s.ok() && !segment_closed_) s = PatchU32(movi_offset_ + 4, end_ - movi_offset_ - 8);
  std::uint64_t bytes_per_sec = 0;
  for (Stream& st : streams_) {
    if (!s.ok()) break;
    st.header.suggested_buffer_size = std::max(st.header.suggested_buffer_size, st.max_chunk);
    // The extra 8 bytes are the chunk header. Both suggestions only grow, so a larger value
    // already in the header is kept.
    main_.suggested_buffer_size = std::max(main_.suggested_buffer_size, st.max_chunk + 8);
    if (st.header.scale != 0) {
      // A stream without a sample size is rated by its largest chunk, which gives an upper bound:
      // 50,000 bytes at 30 per second make 1,500,000.
      const std::uint64_t unit_bytes = st.header.sample_size ? st.header.sample_size : st.max_chunk;
      bytes_per_sec += unit_bytes * st.header.rate / st.header.scale;
    }
    s = file_.WriteAt(st.header_offset, stream_header(
                                            static_cast<std::size_t>(&st - streams_.data()))
                                            .Encode());
  }
  if (s.ok() && main_offset_ != 0) {
    main_.max_bytes_per_sec = Clamp32(bytes_per_sec);
    // The main header counts the first RIFF's frames alone, the dmlh chunk those of the whole
    // file: 3000 frames followed by 500 in an extension give 3000 and 3500.
    main_.total_frames = video_ ? Clamp32(streams_[*video_].first_riff_chunks) : 0;
    // The flag is set only once idx1 is on disk, so that a file cut short does not announce an
    // index it lacks.
    main_.flags = (main_.flags & ~kAvifHasIndex) | (idx1_written_ ? kAvifHasIndex : 0);
    s = file_.WriteAt(main_offset_, main_.Encode());
  }
  if (s.ok() && odml_offset_ != 0 && video_) s = PatchU32(odml_offset_, streams_[*video_].chunks);
  if (!s.ok()) return Fail(s, "update headers of");
  refreshed_ = true;
  last_refresh_ = platform::TickCount();
  return Status::Ok();
}

// Ends the current RIFF: its standard indexes (in its movi list) when the file is an OpenDML one,
// the idx1 after it when it is the first, and its final sizes.
Status AviWriter::CloseSegment(bool write_standard_indexes) {
  Status s;
  for (std::size_t i = 0; i < streams_.size() && s.ok(); ++i) {
    Stream& st = streams_[i];
    if (!write_standard_indexes || st.pending.empty()) continue;
    if (st.super_index.size() >= st.room_entries) {
      // Only a file opened for appending with a full index comes here (chunks are refused
      // before they need an entry that cannot be had). Its chunks stay readable by scanning.
      VIDANE_LOG_WARNING("recording", "%s: no room in the OpenDML index of stream %zu for %zu chunks",
                         path_.c_str(), i, st.pending.size());
      st.pending.clear();
      continue;
    }
    const std::vector<std::uint8_t> chunk =
        EncodeStandardIndex(static_cast<unsigned>(i), st.chunk_id, riff_offset_, st.pending);
    s = file_.WriteAt(end_, chunk);
    if (!s.ok()) break;
    std::uint64_t duration = 0;
    for (const ChunkRef& c : st.pending) duration += UnitsOf(st, c.size);
    st.super_index.push_back(
        SuperIndexEntry{end_, static_cast<std::uint32_t>(chunk.size()), Clamp32(duration)});
    st.pending.clear();
    end_ += chunk.size();
    // The room becomes (or stays) the stream's super index.
    s = file_.WriteAt(st.room_offset,
                      EncodeSuperIndex(st.chunk_id, st.room_entries, st.super_index));
  }
  // Patched before idx1 goes out, since idx1 lies behind the movi list but inside the RIFF, whose
  // size is set last.
  if (s.ok()) s = PatchU32(movi_offset_ + 4, end_ - movi_offset_ - 8);
  if (s.ok() && segment_ == 0) {
    const std::vector<std::uint8_t> idx1 = EncodeIdx1(idx1_);
    s = file_.WriteAt(end_, idx1);
    if (s.ok()) {
      end_ += idx1.size();
      idx1_written_ = true;
      idx1_.clear();
      idx1_.shrink_to_fit();
    }
  }
  if (s.ok()) s = PatchU32(riff_offset_ + 4, end_ - riff_offset_ - 8);
  if (s.ok()) segment_closed_ = true;
  return s;
}

Status AviWriter::StartNextSegment() {
  // WriteChunk checked only the stream it writes to; every stream with pending chunks needs an
  // entry, and this must be known before the RIFF is touched.
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    const Stream& st = streams_[i];
    if (!st.pending.empty() && st.super_index.size() >= st.room_entries) {
      return Fail(Error{EFBIG, "no room left in the OpenDML index of stream " + std::to_string(i) +
                                   ": the file cannot grow past " + std::to_string(end_) +
                                   " bytes"},
                  "extend");
    }
  }
  if (auto s = CloseSegment(true); !s.ok()) return Fail(s, "close RIFF of");
  std::uint8_t head[24];
  PutU32(head, MakeFourCC("RIFF"));
  // 16 bytes follow the size field: the "AVIX" tag and the 12-byte header of an empty movi list.
  PutU32(head + 4, 16);
  PutU32(head + 8, MakeFourCC("AVIX"));
  PutU32(head + 12, MakeFourCC("LIST"));
  PutU32(head + 16, 4);
  PutU32(head + 20, MakeFourCC("movi"));
  if (auto s = file_.WriteAt(end_, head); !s.ok()) return Fail(s, "extend");
  ++segment_;
  riff_offset_ = end_;
  movi_offset_ = end_ + 12;
  end_ += sizeof head;
  segment_chunks_ = 0;
  segment_closed_ = false;
  // Updates the first RIFF's headers as well, which can now announce the idx1 just written.
  return RefreshHeaders();
}

Status AviWriter::Close() {
  if (!is_open()) return Status::Ok();
  Status s;
  if (!appending_ || changed_) {
    // A file that never outgrew its first RIFF needs only idx1, so no standard indexes are written
    // for it.
    s = CloseSegment(segment_ > 0);
    // Also when the indexes found no room (a full disk): the headers are rewritten in place and
    // the file ends after its last whole chunk, so that readers find every chunk by scanning
    // instead of taking stale lengths and a broken last chunk.
    Status refreshed = RefreshHeaders();
    // Every step runs even after a failure, and the first error is the one reported.
    if (s.ok()) s = refreshed;
    // Drops what lay past the new end: an old idx1 overwritten by appended chunks, or the rest
    // of a chunk or index whose write failed.
    Status cut = file_.Truncate(end_);
    if (s.ok()) s = cut;
    final_size_ = end_;
  } else {
    final_size_ = size_at_open_;
  }
  Status closed = file_.Close();
  if (s.ok()) s = closed;
  if (!s.ok()) return Fail(s, "close");
  return Status::Ok();
}

}  // namespace vidane::avi
