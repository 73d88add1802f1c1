// One open instance of a video codec: the compression and decompression operations of the codec
// layer, each answering ICERR_OK or a negative ICERR_ value (codec_status.h).
//
// Instances come from CodecRegistry (codec_registry.h) and are closed by destroying them. An
// instance keeps per-stream state (the formats given to a begin, library handles, buffers), so it
// is used by one thread at a time; different instances may be used on different threads at once.
//
// Formats are BitmapInfoHeaders without colour tables: every format a codec hands out is exactly
// 40 bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "vfw/bitmap_info.h"
#include "vfw/codec_status.h"

namespace vidane::vfw {

// The codec type of video compressors and decompressors.
inline constexpr FourCC kCodecTypeVideo = MakeFourCC('v', 'i', 'd', 'c');

// What an instance is opened for. The values are the well-known mode numbers.
enum class CodecMode : std::uint32_t {
  kCompress = 1,
  kDecompress = 2,
  kFastDecompress = 3,
  kQuery = 4,  // information and queries only
  kFastCompress = 5,
  kDraw = 8,
};

constexpr bool IsCompressMode(CodecMode m) {
  return m == CodecMode::kCompress || m == CodecMode::kFastCompress;
}
constexpr bool IsDecompressMode(CodecMode m) {
  return m == CodecMode::kDecompress || m == CodecMode::kFastDecompress;
}

// CodecInfo::flags.
inline constexpr std::uint32_t kCodecSupportsQuality = 0x0001;
inline constexpr std::uint32_t kCodecSupportsCrunch = 0x0002;  // can hold frames below a size
inline constexpr std::uint32_t kCodecTemporal = 0x0004;        // frames depend on earlier ones

// CompressParams::flags: make this frame a key frame.
inline constexpr std::uint32_t kCompressKeyFrame = 0x0001;
// CompressParams::output_flags: the frame is a key frame (the value AVI indexes use).
inline constexpr std::uint32_t kFrameKeyFrame = 0x0010;

// Quality runs from 0 to kQualityMax; kQualityDefault asks for the codec's default.
inline constexpr std::int32_t kQualityDefault = -1;
inline constexpr std::int32_t kQualityMax = 10000;

struct CodecInfo {
  FourCC type = kCodecTypeVideo;
  FourCC handler = 0;
  std::uint32_t flags = 0;  // kCodecSupportsQuality, ...
  std::uint32_t version = 1;
  std::string name;         // short name
  std::string description;  // for people
};

// One frame to compress. The codec fills output_size and output_flags.
struct CompressParams {
  std::uint32_t flags = 0;  // kCompressKeyFrame
  const BitmapInfoHeader* output_format = nullptr;
  std::span<std::uint8_t> output;  // at least CompressGetSize bytes
  const BitmapInfoHeader* input_format = nullptr;
  std::span<const std::uint8_t> input;  // the whole input image
  std::int32_t frame_number = 0;
  std::uint32_t frame_size_limit = 0;  // bytes the frame should stay within; 0: no limit
  std::int32_t quality = kQualityDefault;

  std::uint32_t output_size = 0;   // bytes written to `output`
  std::uint32_t output_flags = 0;  // kFrameKeyFrame
};

// Helpers of compressors whose output keeps the input's size.
// The output format of a compressor producing `code` from `in`: 40 bytes, the input's width, its
// height as a positive (bottom-up) value, 24 bits, 1 plane, the given image size.
BitmapInfoHeader CompressedFormat(const BitmapInfoHeader& in, FourCC code,
                                  std::uint32_t size_image);
// Whether `out` names `code` at the input's width and height (either row order).
bool IsCompressedFormatOf(const BitmapInfoHeader& in, const BitmapInfoHeader& out, FourCC code);
// Whether a frame's format is the one a compression began with.
bool IsSameInputFormat(const BitmapInfoHeader& frame, const BitmapInfoHeader& begun);

class Codec {
 public:
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  virtual ~Codec() = default;

  const CodecInfo& GetInfo() const { return info_; }
  CodecMode mode() const { return mode_; }

  // Compression. `out` may be null where a query leaves the output open.
  virtual std::int32_t CompressQuery(const BitmapInfoHeader& in, const BitmapInfoHeader* out);
  // With `out` null: the size in bytes of the output format for `in` (a positive value), or an
  // error. Otherwise writes the output format to *out and answers ICERR_OK.
  virtual std::int32_t CompressGetFormat(const BitmapInfoHeader& in, BitmapInfoHeader* out);
  // The largest number of bytes one compressed frame can take, or an error.
  virtual std::int32_t CompressGetSize(const BitmapInfoHeader& in, const BitmapInfoHeader& out);
  virtual std::int32_t CompressBegin(const BitmapInfoHeader& in, const BitmapInfoHeader& out);
  virtual std::int32_t Compress(CompressParams& params);
  virtual std::int32_t CompressEnd();

  // Decompression. `out` may be null where a query leaves the output open.
  virtual std::int32_t DecompressQuery(const BitmapInfoHeader& in, const BitmapInfoHeader* out);
  // As CompressGetFormat, for the format `in` decompresses to by default.
  virtual std::int32_t DecompressGetFormat(const BitmapInfoHeader& in, BitmapInfoHeader* out);
  virtual std::int32_t DecompressBegin(const BitmapInfoHeader& in, const BitmapInfoHeader& out);
  // Decompresses one frame. `input` holds the frame's data (a buffer that is larger than the frame
  // is fine for formats that mark their own end); `output` must hold out's image.
  virtual std::int32_t Decompress(std::uint32_t flags, const BitmapInfoHeader& in,
                                  std::span<const std::uint8_t> input, const BitmapInfoHeader& out,
                                  std::span<std::uint8_t> output);
  virtual std::int32_t DecompressEnd();

  // Quality on the scale 0..kQualityMax that kQualityDefault stands for.
  virtual std::int32_t GetDefaultQuality() const;
  // The codec's settings as a block of bytes. With `out` empty: the block's size; otherwise the
  // bytes written (the block must fit), or an error.
  virtual std::int32_t GetState(std::span<std::uint8_t> out) const;
  // Takes settings from a block GetState produced (or one laid out the same way); answers the
  // bytes used, 0 when the block is not one of this codec's.
  virtual std::int32_t SetState(std::span<const std::uint8_t> state);

 protected:
  Codec(CodecInfo info, CodecMode mode) : info_(std::move(info)), mode_(mode) {}

 private:
  const CodecInfo info_;
  const CodecMode mode_;
};

}  // namespace vidane::vfw
