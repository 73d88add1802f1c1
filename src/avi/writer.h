// Writes an AVI file of any number of streams (video, sound, ...), chunk by chunk, in the order
// the caller gives (interleaving is the caller's choice), and appends to an existing file.
//
// Layout: a header list (avih, one strl per stream with strh, strf and room for an OpenDML super
// index, and the OpenDML dmlh), then the movi list of data chunks ("00db", "01wb", ...), then an
// idx1 index with key-frame flags. When the first RIFF reaches the size limit (1 GiB), the file
// goes on in AVIX extension RIFFs: each RIFF's chunks are then listed by standard indexes
// (ix00, ix01, ...) and every stream's super index (indx) points at them, while the first RIFF
// keeps its idx1 for readers that know nothing else. A file stays one valid AVI until its index
// room (4096 RIFFs, 4 TiB at the default limit) or the disk is full.
//
// Crash safety: the RIFF and movi sizes, the frame counts and the stream lengths in the headers
// are rewritten by the first write after `header_refresh_ms` (1 s) have passed since they were
// last brought up to date, so a process killed while writing leaves a file whose headers are at
// most that far behind its data; the reader (and common players) read such a file whole.
// FlushHeaders brings them up to date at once (for an owner that stops writing for a while).
//
// An AviWriter is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "avi/file_io.h"
#include "avi/fourcc.h"
#include "avi/headers.h"
#include "avi/index_chunks.h"
#include "platform/result.h"

namespace vidane::avi {

struct StreamSetup {
  // The writer keeps length and suggested_buffer_size; everything else is written as given.
  StreamHeader header;
  // The strf data: a bitmap header for video (BitmapInfoHeader::Encode, or a codec's longer one),
  // a wave format for sound.
  std::vector<std::uint8_t> format;
};

struct WriterOptions {
  // A RIFF that would grow past this many bytes is closed and the file goes on in a new one.
  // At most 3 GiB (RIFF sizes are 32-bit); tests lower it to cross it with small files.
  std::uint64_t riff_size_limit = std::uint64_t{1} << 30;
  // Super index entries reserved per stream in a new file: how many RIFFs the file may have.
  std::size_t index_room_entries = 4096;
  // Longest time the headers may stay behind the data while chunks are being written.
  std::uint32_t header_refresh_ms = 1000;
};

class AviWriter {
 public:
  // Creates (or empties) `path` with the given streams (1 to 100).
  static Result<std::unique_ptr<AviWriter>> Create(const std::string& path,
                                                   std::vector<StreamSetup> streams,
                                                   const WriterOptions& options = {});
  // Opens the AVI file at `path` to add chunks after its last one, keeping its own streams,
  // headers and formats. Anything that is not an AVI file is refused (EINVAL) and left as it is;
  // the file is only changed once a chunk is written.
  static Result<std::unique_ptr<AviWriter>> OpenForAppend(const std::string& path,
                                                          const WriterOptions& options = {});

  // Closes the file if it is still open.
  ~AviWriter();
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  const std::string& path() const { return path_; }
  bool is_open() const { return file_.is_open(); }
  std::size_t stream_count() const { return streams_.size(); }
  // The stream's header with its length as written so far.
  StreamHeader stream_header(std::size_t stream) const;
  const std::vector<std::uint8_t>& stream_format(std::size_t stream) const {
    return streams_[stream].format;
  }
  std::optional<std::size_t> FindStream(FourCC type) const;
  // Chunks of the stream in the file, including those it had when opened for appending.
  std::uint64_t chunk_count(std::size_t stream) const { return streams_[stream].chunks; }
  // Bytes of the file as it stands; after Close, the size of the closed file.
  std::uint64_t file_size() const;

  // Adds one chunk of `stream` after the last one (the next frame of a video stream, the next
  // run of samples of a sound stream).
  Status WriteChunk(std::size_t stream, std::span<const std::uint8_t> data, bool key_frame);
  // Rewrites the sizes, counts and lengths in the headers now.
  Status FlushHeaders();
  // Changes a stream's rate (rate / scale units per second), for a writer that learns the real
  // rate while writing (a video stream timed by a sound stream's clock). Written with the next
  // header update; the main header's frame time follows the video stream's rate.
  void SetStreamRate(std::size_t stream, std::uint32_t scale, std::uint32_t rate);
  // Writes the indexes and final headers and closes the file. A file opened for appending that
  // got no chunk is closed untouched. Further calls do nothing.
  Status Close();

 private:
  struct Stream {
    StreamHeader header;
    std::vector<std::uint8_t> format;
    FourCC chunk_id = 0;
    std::uint64_t header_offset = 0;
    std::uint64_t room_offset = 0;  // super index room: chunk header offset, 0 for none
    std::size_t room_entries = 0;
    std::vector<SuperIndexEntry> super_index;
    std::vector<ChunkRef> pending;  // chunks of the current RIFF no standard index lists yet
    std::uint64_t chunks = 0;
    std::uint64_t length = 0;  // units: chunks, or samples for sample streams
    std::uint64_t first_riff_chunks = 0;
    std::uint32_t max_chunk = 0;
  };

  explicit AviWriter(FileIo file, const WriterOptions& options);
  Status WriteNewFileHeaders();
  std::uint64_t IndexBytesWith(std::size_t stream) const;
  std::uint64_t UnitsOf(const Stream& s, std::uint64_t bytes) const;
  Status CloseSegment(bool write_standard_indexes);
  Status StartNextSegment();
  Status RefreshHeaders();
  Status PatchU32(std::uint64_t offset, std::uint64_t value);
  Status Fail(Status status, const char* what);

  FileIo file_;
  std::string path_;
  WriterOptions options_;
  std::vector<Stream> streams_;
  std::optional<std::size_t> video_;  // the stream whose frames the main header counts
  MainHeader main_;
  std::uint64_t main_offset_ = 0;
  std::uint64_t odml_offset_ = 0;
  std::vector<Idx1Entry> idx1_;  // chunks of the first RIFF, while it is the current one
  bool idx1_written_ = false;
  std::size_t segment_ = 0;  // current RIFF: 0 the first, then the AVIX ones
  std::uint64_t riff_offset_ = 0;
  std::uint64_t movi_offset_ = 0;
  std::uint64_t segment_chunks_ = 0;
  bool segment_closed_ = false;  // its indexes are written; only Close follows
  std::uint64_t end_ = 0;  // where the next chunk goes
  bool appending_ = false;
  bool changed_ = false;  // a chunk was written since the file was opened
  std::uint64_t size_at_open_ = 0;
  std::uint64_t final_size_ = 0;
  bool refreshed_ = false;
  std::uint32_t last_refresh_ = 0;
};

}  // namespace vidane::avi
