/*
 * Records pictures into stream 0 of one AVI file. OpenFile closes whatever is open, settles
 * whether frames are compressed, and only then fills the stream header and either creates the file
 * or matches an existing one. WriteFrame takes each picture through the free-space check, the
 * compressor if it started, and the writer, then updates the counters. CloseFile uses those
 * counters to decide whether the file stays, and path_ names the file it may remove, so the
 * failure paths of OpenFile leave path_ empty.
 */
#include "media/avi_recorder.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "media/disk_space.h"
#include "platform/log.h"

namespace vidane::media {
namespace {

// Calls of WriteFrame since the last free-space check, shared by every recorder of the process.
// Only when the next check happens depends on it, so recorders on several threads may race on it.
std::atomic<std::uint32_t> g_disk_check_calls{0};

// Gives 0 for an empty path, a missing file and anything that is not a regular file, so CloseFile
// reports 0 once it has removed the file.
std::uint32_t FileSizeAt(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint32_t>(st.st_size);
}

// An error other than ENOENT, such as a folder that may not be searched, counts as existing:
// OpenFile then tries to append instead of creating a file over one it could not see.
bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Serves both the format written into a new file and the one compared with an existing stream, so
// the two sides hold the same fields.
avi::BitmapInfoHeader ToAviHeader(const vfw::BitmapInfoHeader& h) {
  avi::BitmapInfoHeader a;
  a.width = h.biWidth;
  a.height = h.biHeight;
  a.planes = h.biPlanes;
  a.bit_count = h.biBitCount;
  a.compression = h.biCompression;
  a.size_image = h.biSizeImage;
  a.x_pels_per_meter = h.biXPelsPerMeter;
  a.y_pels_per_meter = h.biYPelsPerMeter;
  a.colors_used = h.biClrUsed;
  a.colors_important = h.biClrImportant;
  return a;
}

// Only empty functions are filled in, so one can be replaced alone and WriteFrame can call both
// without testing them.
RecorderEnvironment WithDefaults(RecorderEnvironment env) {
  if (!env.free_bytes) env.free_bytes = FreeDiskBytes;
  if (!env.write_frame) {
    env.write_frame = [](avi::AviWriter& w, std::span<const std::uint8_t> data, bool key) {
      return w.WriteChunk(0, data, key);
    };
  }
  return env;
}

}  // namespace

// compressor_ is built from env_.codecs, so env_ has to stay declared before it in the class.
AviRecorder::AviRecorder(RecorderEnvironment environment)
    : env_(WithDefaults(std::move(environment))),
      compressor_(env_.codecs ? *env_.codecs : vfw::CodecRegistry::Installed()) {}

AviRecorder::~AviRecorder() { CloseFile(); }

bool AviRecorder::OpenFile(const std::string& path, const vfw::BitmapInfoHeader& header,
                           std::uint32_t frames_per_second, bool compress, vfw::FourCC code,
                           std::int32_t quality, std::int32_t key_interval, bool append) {
  // Finishes the previous recording under its own path_ and resets the counters. It may also set
  // file_size_, which is therefore cleared afterwards.
  CloseFile();
  file_size_ = 0;
  width_ = header.biWidth;
  height_ = header.biHeight;
  bit_count_ = header.biBitCount;

  const bool existing = append && FileExists(path);
  if (existing) {
    const std::uint32_t size = FileSizeAt(path);
    if (!OpenExisting(path)) return false;
    file_size_ = size;
  }
  // A codec that is missing or refuses the frames leaves the recording uncompressed.
  if (compress && !compressor_.StartCompressor(code, key_interval, 0, quality, header)) {
    VIDANE_LOG_INFO("recording", "%s: compressor %s did not start, recording uncompressed",
                    path.c_str(), vfw::FourCCText(code).c_str());
  }
  // Set only once OpenExisting has succeeded: with path_ still empty, a later CloseFile cannot
  // remove a file that was refused.
  path_ = path;
  // Has to follow StartCompressor, since the handler and quality depend on whether the compressor
  // runs.
  FillStreamInfo(header, frames_per_second, quality);

  if (existing) {
    // bytes_written_ is still 0 here, so CloseFile would delete the file if path_ were set. With
    // path_ empty it also leaves file_size_ alone, hence the explicit reset.
    if (!MatchesExistingStream(header)) {
      path_.clear();  // the file is not ours to remove
      CloseFile();
      file_size_ = 0;
      return false;
    }
    // The file's own header replaces the one just filled in, and numbering goes on after its last
    // chunk: 50 chunks make the next frame number 50.
    stream_info_ = writer_->stream_header(0);
    next_frame_ = static_cast<std::uint32_t>(writer_->chunk_count(0));
    // A nonzero count keeps CloseFile from removing earlier frames when this run adds none. A file
    // without chunks stays at 0 and is removed if nothing is written.
    if (next_frame_ > 0) bytes_written_ = kAppendedBytesMark;
    return true;
  }

  avi::StreamSetup stream;
  stream.header = stream_info_;
  stream.format =
      ToAviHeader(compressor_.IsStarted() ? *compressor_.output_format() : header).Encode();
  std::vector<avi::StreamSetup> streams;
  streams.push_back(std::move(stream));
  auto created = avi::AviWriter::Create(path, std::move(streams), env_.writer);
  if (!created.ok()) {
    // The writer logged what failed.
    path_.clear();
    compressor_.EndCompressor();
    return false;
  }
  writer_ = std::move(created.value());
  next_frame_ = 0;
  return true;
}

bool AviRecorder::OpenExisting(const std::string& path) {
  auto opened = avi::AviWriter::OpenForAppend(path, env_.writer);
  if (!opened.ok()) {
    // Never replaced: whatever the file holds stays.
    VIDANE_LOG_ERROR("recording", "append to %s: %s", path.c_str(),
                     opened.error().message.c_str());
    return false;
  }
  writer_ = std::move(opened.value());
  auto video = writer_->FindStream(avi::kStreamTypeVideo);
  if (!video || *video != 0) {
    VIDANE_LOG_ERROR("recording", "append to %s: the file's first stream is not video",
                     path.c_str());
    (void)writer_->Close();
    writer_.reset();
    return false;
  }
  return true;
}

void AviRecorder::FillStreamInfo(const vfw::BitmapInfoHeader& header,
                                 std::uint32_t frames_per_second, std::int32_t quality) {
  const bool compressing = compressor_.IsStarted();
  avi::StreamHeader& s = stream_info_;
  s = avi::StreamHeader{};
  s.type = avi::kStreamTypeVideo;
  s.handler = compressing ? compressor_.output_format()->biCompression : 0;
  s.scale = 1;
  // Only the low 16 bits count: 65546 gives 10, and 65536 gives 0, which becomes 1 below.
  s.rate = frames_per_second & 0xFFFF;
  // A rate of 0 (frames further apart than a second) would leave players without a frame time.
  if (s.rate == 0) s.rate = 1;
  s.suggested_buffer_size = header.biSizeImage;
  s.quality = compressing ? static_cast<std::uint32_t>(quality) : 0xFFFFFFFF;
  s.sample_size = 0;
  s.frame_right = static_cast<std::int16_t>(header.biWidth);
  s.frame_bottom = static_cast<std::int16_t>(header.biHeight);
}

// Compares the stream with what this recorder would write, the codec's output format or the raw
// header. It may end the compressor to make the two agree, so OpenFile must call it after
// StartCompressor and before the first frame.
bool AviRecorder::MatchesExistingStream(const vfw::BitmapInfoHeader& header) {
  const std::vector<std::uint8_t>& format = writer_->stream_format(0);
  if (format.size() < avi::BitmapInfoHeader::kSize) return false;
  const avi::BitmapInfoHeader stream = avi::BitmapInfoHeader::Decode(format.data());
  const avi::BitmapInfoHeader made = ToAviHeader(
      compressor_.IsStarted() ? *compressor_.output_format() : header);
  // Bit depth matters only for uncompressed video; for a codec, the same code is enough.
  const bool same_kind = vfw::SameFourCC(stream.compression, made.compression) &&
                         (made.compression != avi::BitmapInfoHeader::kRgb ||
                          stream.bit_count == made.bit_count);
  if (stream.width == made.width && stream.height == made.height && same_kind) return true;
  // A compressed stream cannot be continued with uncompressed frames, nor the other way round.
  if (compressor_.IsStarted() && stream.compression == avi::BitmapInfoHeader::kRgb &&
      stream.width == header.biWidth && stream.height == header.biHeight &&
      stream.bit_count == header.biBitCount) {
    compressor_.EndCompressor();
    return true;
  }
  VIDANE_LOG_ERROR("recording",
                   "append to %s: its video is %dx%d %s, %u bits; the frames are %dx%d %s, %u bits",
                   path_.c_str(), stream.width, stream.height,
                   vfw::FourCCText(stream.compression).c_str(), stream.bit_count, made.width,
                   made.height, vfw::FourCCText(made.compression).c_str(), made.bit_count);
  return false;
}

// A check stores 1, the next ten calls read 1 to 10 and skip, and the call that reads 11 checks
// again. While next_frame_ is 0 each call checks, and that restarts the shared count for the other
// recorders too.
bool AviRecorder::DiskCheckDue() {
  std::uint32_t calls = g_disk_check_calls.load(std::memory_order_relaxed);
  if (calls >= kDiskCheckCalls || next_frame_ == 0) calls = 0;
  g_disk_check_calls.store(calls + 1, std::memory_order_relaxed);
  return calls == 0;
}

// Failures 1 to 4 return true and the fifth false. Successes in between do not lower the count;
// only CloseFile resets it.
bool AviRecorder::CountFailure() {
  ++write_errors_;
  return write_errors_ <= kToleratedWriteErrors;
}

bool AviRecorder::WriteFrame(const std::uint8_t* data, std::uint32_t length, bool key_frame,
                             std::int32_t /*unused1*/, std::int32_t /*unused2*/) {
  if (!writer_) return false;
  // free_bytes is asked only when a check is due, and an unknown answer counts as enough space. A
  // refusal is not counted as a failed frame, and the file stays open until CloseFile.
  if (DiskCheckDue() && !EnoughDiskSpace(env_.free_bytes(path_))) {
    VIDANE_LOG_ERROR("recording", "%s: fewer than %llu bytes free on its file system",
                     path_.c_str(), static_cast<unsigned long long>(kMinFreeDiskBytes));
    return false;
  }
  std::span<const std::uint8_t> frame(data, data ? length : 0);
  bool key = key_frame;
  if (compressor_.IsStarted()) {
    CompressedFrame compressed = compressor_.CompressFrame(frame);
    if (compressed.data == nullptr) {
      VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, "recording",
                              "%s: frame %u gave no compressed data and is skipped",
                              path_.c_str(), next_frame_);
      return CountFailure();
    }
    // The codec decides which frames are key frames, so its flag replaces the caller's.
    frame = {compressed.data, static_cast<std::size_t>(compressed.length)};
    key = compressed.key_frame();
  }
  if (Status s = env_.write_frame(*writer_, frame, key); !s.ok()) {
    VIDANE_LOG_RATE_LIMITED(log::Level::kError, "recording", "%s: frame %u not written: %s",
                            path_.c_str(), next_frame_, s.error().message.c_str());
    return CountFailure();
  }
  // Reached only for written frames, so a lost frame leaves no gap in the numbering. Only frame
  // bytes are added; CloseFile later replaces file_size_ with the real size.
  file_size_ += static_cast<std::uint32_t>(frame.size());
  bytes_written_ += static_cast<std::uint32_t>(frame.size());
  ++next_frame_;
  return true;
}

bool AviRecorder::CloseFile() {
  std::uint64_t length = 0;
  const bool had_stream = writer_ != nullptr;
  if (writer_) {
    // Read before the writer is reset, because the removal test below needs it.
    length = writer_->chunk_count(0);
    // The writer logs a failed close.
    (void)writer_->Close();
    writer_.reset();
  }
  compressor_.EndCompressor();
  if (!path_.empty() && (!had_stream || length == 0 || bytes_written_ == 0)) {
    if (std::remove(path_.c_str()) != 0 && errno != ENOENT) {
      VIDANE_LOG_ERROR("recording", "remove %s, which holds no frame: %s", path_.c_str(),
                       std::strerror(errno));
    }
  }
  // Runs after the close and any removal, so it sees the final file. A second CloseFile finds
  // path_ empty and keeps this size.
  if (!path_.empty()) file_size_ = FileSizeAt(path_);
  path_.clear();
  bytes_written_ = 0;
  next_frame_ = 0;
  write_errors_ = 0;
  return true;
}

}  // namespace vidane::media
