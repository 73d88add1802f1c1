// Motion JPEG on libjpeg-turbo's TurboJPEG interface: decompresses camera frames to 24-bit RGB
// and compresses 24- or 32-bit RGB to baseline JPEG frames.
//
// Decompression measures each frame inside its buffer, restores the standard Huffman tables of
// frames that leave them out, and decodes straight into the padded output rows. Truncated or
// malformed frames give ICERR_ERROR; a frame of another size than the stream's ICERR_BADFORMAT.
//
// Compression maps quality 0..10000 to JPEG quality 1..100 (default 7500, i.e. 75) and, when the
// frame must stay within a size, lowers the quality until it fits. Every frame is coded on its
// own, so every frame is reported as a key frame, whatever rhythm the caller asks for.
//
// Settings block (GetState / SetState), 48 bytes, little-endian, all other bytes 0:
//   offset 0, 4 bytes: kMjpgStateTag;
//   offset 16, 1 byte: chroma subsampling: 0 = 4:4:4, 1 = 4:2:0 (default), 2 = 4:2:2;
//   offset 28, 1 byte: 1 = fast integer DCT (default in fast-compression mode), 0 = accurate DCT.
// A block that is shorter or carries another tag is left alone (SetState answers 0).
//
// Each instance owns its own TurboJPEG handles; one thread at a time (codec.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vfw/rgb24_decompressor.h"

namespace vidane::vfw {

inline constexpr std::uint32_t kMjpgStateTag = MakeFourCC('M', 'J', 'P', 'S');
inline constexpr std::size_t kMjpgStateSize = 48;
inline constexpr std::int32_t kMjpgDefaultQuality = 7500;

class MjpgCodec final : public Rgb24Decompressor {
 public:
  MjpgCodec(CodecInfo info, CodecMode mode);

  // Inputs: uncompressed 24- or 32-bit RGB (the sign of the height gives the row order). Output:
  // MJPG of the same width and height.
  std::int32_t CompressQuery(const BitmapInfoHeader& in, const BitmapInfoHeader* out) override;
  std::int32_t CompressGetFormat(const BitmapInfoHeader& in, BitmapInfoHeader* out) override;
  std::int32_t CompressGetSize(const BitmapInfoHeader& in, const BitmapInfoHeader& out) override;
  std::int32_t CompressBegin(const BitmapInfoHeader& in, const BitmapInfoHeader& out) override;
  std::int32_t Compress(CompressParams& params) override;
  std::int32_t CompressEnd() override;

  std::int32_t GetDefaultQuality() const override { return kMjpgDefaultQuality; }
  std::int32_t GetState(std::span<std::uint8_t> out) const override;
  std::int32_t SetState(std::span<const std::uint8_t> state) override;

 protected:
  bool ReadsInput(const BitmapInfoHeader& in) const override;
  std::int32_t PrepareStream(const BitmapInfoHeader& in) override;
  std::int32_t DecodeFrame(const BitmapInfoHeader& in, std::span<const std::uint8_t> input,
                           const Rgb24Target& target) override;

 private:
  struct HandleDeleter {
    void operator()(void* handle) const;
  };
  // A TurboJPEG handle. After a failed call libjpeg-turbo may leave a handle unable to read the
  // next frame's header, so a failure drops the handle and the next frame gets a fresh one.
  using Handle = std::unique_ptr<void, HandleDeleter>;

  std::int32_t CompressOnce(const CompressParams& params, int jpeg_quality, std::uint32_t& size);

  Handle decoder_;  // made on first use
  Handle encoder_;
  std::vector<std::uint8_t> patched_frame_;  // a frame with the tables put back

  int subsampling_;  // TurboJPEG subsampling constant
  bool fast_dct_;
  bool compressing_ = false;
  BitmapInfoHeader compress_in_;
};

}  // namespace vidane::vfw
