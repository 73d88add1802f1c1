// Reads an AVI file: its main header, each stream's header and format, and where every data chunk
// of every stream lies, across the first RIFF and any OpenDML extension RIFFs (AVIX).
//
// The chunk list comes from the file's indexes (the OpenDML standard indexes, else idx1) and from
// a scan of the movi lists wherever no index covers them: a file whose writer was killed has no
// idx1, and headers a second or so behind its data, and still reads whole, up to its last complete
// chunk. The reader also records where the header fields and the free index room lie, which the
// writer needs to append to the file.
//
// OpenHeaders reads the header list alone (no chunk list): cheap enough to follow a file that is
// still being written, whose writer keeps the stream lengths at most a second or so behind.
//
// Anything that is not a RIFF AVI file is refused (error code EINVAL). An AviReader is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "avi/file_io.h"
#include "avi/fourcc.h"
#include "avi/headers.h"
#include "avi/index_chunks.h"
#include "platform/result.h"

namespace vidane::avi {

struct ChunkEntry : ChunkRef {
  std::size_t segment = 0;         // which RIFF of the file holds it (0: the first)
  bool in_standard_index = false;  // listed by an OpenDML standard index
  FourCC id = 0;                   // its tag ("00db"), as the chunk or its index gives it
};

struct StreamInfo {
  StreamHeader header;
  std::vector<std::uint8_t> format;
  FourCC chunk_id = 0;             // the code of the stream's data chunks ("00db", "01wb", ...)
  std::vector<ChunkEntry> chunks;  // in file order
  std::uint64_t header_offset = 0;  // of the strh chunk's data
  // A chunk in the strl list that holds, or may become, the super index (indx, or JUNK after the
  // format): its header's offset and how many entries fit (0: none).
  std::uint64_t index_room_offset = 0;
  std::size_t index_room_entries = 0;
  std::vector<SuperIndexEntry> super_index;

  // Units the chunks cover: chunks, or data bytes over the sample size for sample streams.
  std::uint64_t Length() const;
};

// One RIFF of the file and its movi list.
struct Segment {
  std::uint64_t riff_offset = 0;
  std::uint64_t movi_offset = 0;  // of the movi list's header
  std::uint64_t data_end = 0;     // just after the last complete chunk in the movi list
};

class AviReader {
 public:
  static Result<AviReader> Open(const std::string& path);
  // The headers and formats only: every stream's chunk list is empty.
  static Result<AviReader> OpenHeaders(const std::string& path);

  const std::string& path() const { return file_.path(); }
  std::uint64_t file_size() const { return file_size_; }
  const MainHeader& main_header() const { return main_header_; }
  std::uint64_t main_header_offset() const { return main_header_offset_; }
  // The data of the dmlh chunk (OpenDML total frames), 0 when the file has none.
  std::uint64_t odml_header_offset() const { return odml_header_offset_; }
  const std::vector<StreamInfo>& streams() const { return streams_; }
  const std::vector<Segment>& segments() const { return segments_; }
  bool has_idx1() const { return has_idx1_; }
  // Whether some chunks were found by scanning rather than in an index.
  bool index_rebuilt() const { return index_rebuilt_; }

  // The first stream of `type`, if any.
  std::optional<std::size_t> FindStream(FourCC type) const;
  // The data of chunk `index` of `stream`.
  Result<std::vector<std::uint8_t>> ReadChunk(std::size_t stream, std::size_t index) const;

 private:
  AviReader() = default;
  static Result<AviReader> Read(const std::string& path, bool chunks);
  Status ReadHeaderList(std::uint64_t offset, std::uint32_t size);
  Status ReadStreamList(std::uint64_t data_offset, std::span<const std::uint8_t> data);
  void FindExtensionRiffs(std::uint64_t first_riff_end);
  void LoadStandardIndexes();
  void LoadIdx1(std::uint64_t offset, std::uint32_t size);
  void ScanMovi(std::size_t segment, std::uint64_t declared_end);
  std::size_t SegmentOf(std::uint64_t offset) const;
  // Whether `size` bytes at `offset` lie inside the file (offsets from indexes may be anything).
  bool Fits(std::uint64_t offset, std::uint64_t size) const {
    return offset <= file_size_ && size <= file_size_ - offset;
  }
  Error NotAvi(const std::string& why) const;

  FileIo file_;
  std::uint64_t file_size_ = 0;
  MainHeader main_header_;
  std::uint64_t main_header_offset_ = 0;
  std::uint64_t odml_header_offset_ = 0;
  std::vector<StreamInfo> streams_;
  std::vector<Segment> segments_;
  bool has_idx1_ = false;
  bool index_rebuilt_ = false;
};

}  // namespace vidane::avi
