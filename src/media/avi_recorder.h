// The frame-by-frame recorder: one AVI file with one video stream, to which the owner adds one
// picture at a time, uncompressed or through a SequentialCompressor.
//
//   AviRecorder r;
//   r.OpenFile(path, header, 10, compress, code, quality, key_interval, append);
//   r.WriteFrame(pixels, header.biSizeImage, true, 0, 0);  // per picture
//   r.CloseFile();                                         // a file without frames is removed
//
// OpenFile creates the file, or with `append` continues the first video stream of an existing
// AVI file (a missing file is created; anything that is not an AVI file is refused and left as it
// is, and so is a stream whose pictures are of another size or kind). A compressor that does not
// start (an unknown code, a format it refuses) leaves the recorder writing uncompressed frames.
//
// WriteFrame checks the free space of the file's file system on a file's first frame and then on
// every 11th call (the call counter is shared by every recorder of the process): below 8,000,000
// free bytes it refuses. Up to four failed frames (a failed write, or a compressed frame without
// data) are tolerated and lost; the fifth ends the recording (WriteFrame answers false).
//
// CurrentFileSize is the file's size when it was opened (appending) plus the frame bytes written
// since, and the file's real size once it is closed.
//
// An AviRecorder belongs to one client's capture and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "avi/headers.h"
#include "avi/writer.h"
#include "media/sequential_compressor.h"
#include "platform/result.h"
#include "vfw/bitmap_info.h"

namespace vidane::media {

// What the recorder needs from outside; tests replace parts of it.
struct RecorderEnvironment {
  // Free bytes of the file system that holds a path (FreeDiskBytes).
  std::function<std::optional<std::uint64_t>(const std::string&)> free_bytes;
  // Writes one frame into the open file (AviWriter::WriteChunk on stream 0).
  std::function<Status(avi::AviWriter&, std::span<const std::uint8_t>, bool key_frame)>
      write_frame;
  avi::WriterOptions writer;
  // The codecs the compressor opens; null: the installed ones.
  const vfw::CodecRegistry* codecs = nullptr;
};

class AviRecorder {
 public:
  // Failed frames tolerated in one recording; the next one ends it.
  static constexpr std::uint32_t kToleratedWriteErrors = 4;
  // The free-space check runs on a file's first frame and then on every this-many-th call.
  static constexpr std::uint32_t kDiskCheckCalls = 11;
  // Bytes written counted for an appended file that had frames: a run that adds nothing keeps it.
  static constexpr std::uint32_t kAppendedBytesMark = 10;

  explicit AviRecorder(RecorderEnvironment environment = {});
  // Closes the file.
  virtual ~AviRecorder();
  AviRecorder(const AviRecorder&) = delete;
  AviRecorder& operator=(const AviRecorder&) = delete;

  // Closes any open file, then opens `path` for pictures in `header` (uncompressed; its image
  // size is the frame's) at `frames_per_second` (the low 16 bits; 0 is written as 1). With
  // `compress`, frames go through the codec `code` with `quality` and a key frame every
  // `key_interval` frames. False when no file could be opened.
  bool OpenFile(const std::string& path, const vfw::BitmapInfoHeader& header,
                std::uint32_t frames_per_second, bool compress, vfw::FourCC code,
                std::int32_t quality, std::int32_t key_interval, bool append);
  // Adds one picture (`length` bytes; `key_frame` used when not compressing). True when it was
  // written or its failure is still tolerated; false when the disk is (nearly) full or too many
  // frames failed.
  bool WriteFrame(const std::uint8_t* data, std::uint32_t length, bool key_frame,
                  std::int32_t unused1, std::int32_t unused2);
  // Finishes the file, removing it when it holds no frame or this run added nothing. True.
  bool CloseFile();

  std::uint32_t CurrentFileSize() const { return file_size_; }
  bool is_open() const { return writer_ != nullptr; }
  // While open: the file's path; empty when closed.
  const std::string& path() const { return path_; }
  std::int32_t frame_width() const { return width_; }
  std::int32_t frame_height() const { return height_; }
  std::int32_t frame_bit_count() const { return bit_count_; }
  bool compressing() const { return compressor_.IsStarted(); }
  const avi::StreamHeader& stream_info() const { return stream_info_; }
  // The stream position the next frame takes.
  std::uint32_t next_frame() const { return next_frame_; }
  // Frames lost to failed writes or compressions in this recording.
  std::uint32_t write_errors() const { return write_errors_; }

 private:
  // Opens an existing AVI file whose first stream is video; false (logged) otherwise.
  bool OpenExisting(const std::string& path);
  void FillStreamInfo(const vfw::BitmapInfoHeader& header, std::uint32_t frames_per_second,
                      std::int32_t quality);
  // An existing stream takes only frames of the kind this recorder makes.
  bool MatchesExistingStream(const vfw::BitmapInfoHeader& header);
  bool DiskCheckDue();
  bool CountFailure();

  RecorderEnvironment env_;
  std::unique_ptr<avi::AviWriter> writer_;
  avi::StreamHeader stream_info_;
  std::uint32_t bytes_written_ = 0;
  std::uint32_t next_frame_ = 0;
  std::uint32_t write_errors_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t bit_count_ = 0;
  std::string path_;
  SequentialCompressor compressor_;
  std::uint32_t file_size_ = 0;
};

}  // namespace vidane::media
