// H.264 compression on OpenH264 (Debian's libopenh264): 24- or 32-bit RGB (either row order),
// YUY2 or I420 frames of even width and height in, an H.264 stream out, for recordings that
// must stay small over hours. Compression only; the codec decodes nothing.
//
// Output: an Annex B byte stream (start codes before every NAL unit), the form AVI files carry
// under the code "H264" and common players read. Every key frame is an IDR picture that begins
// with the sequence and picture parameter sets, so playback and seeking may start at any key frame.
// Key frames come where the caller asks for them (kCompressKeyFrame), at the first frame, and
// after a change of the rate settings; the encoder adds none of its own. Every other frame is
// predicted from the one before. output_flags says which frames are key frames.
//
// Rate control:
// - No frame size limit: constant quantiser. Quality 0..10000 (kQualityDefault: 7500) gives
//   QP = 51 - round(quality × 35 / 10000), so 10000 → 16, 7500 → 25, 5000 → 33, 0 → 51.
// - A frame size limit (CompressParams::frame_size_limit, from a data rate): the encoder's bit-rate
//   control aims at that many bytes per frame on average, the quantiser kept within
//   [QP of the quality, 51] so that a generous rate never costs more than the quality asks. Single
//   frames may overshoot the limit; the sequence's average keeps to it.
// Fast compression (CodecMode::kFastCompress) uses the encoder's lowest complexity, plain
// compression its medium one. The encoder runs on the calling thread only.
// A frame the encoder cannot code (OpenH264 runs out of its own bitstream room for pure noise at
// the finest quantisers) gives ICERR_ERROR; the next frame starts over with a key frame.
//
// H264 has no settings block: SetState answers 0 for every block (GetState gives none).
// Each instance owns its encoder; one thread at a time (codec.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vfw/codec.h"

class ISVCEncoder;

namespace vidane::vfw {

inline constexpr FourCC kFourCCH264 = MakeFourCC('H', '2', '6', '4');
inline constexpr std::int32_t kH264DefaultQuality = 7500;

// The quantiser a quality (0..kQualityMax, or kQualityDefault) stands for.
int H264QuantiserOfQuality(std::int32_t quality);

class H264Codec final : public Codec {
 public:
  H264Codec(CodecInfo info, CodecMode mode);
  ~H264Codec() override;

  std::int32_t CompressQuery(const BitmapInfoHeader& in, const BitmapInfoHeader* out) override;
  std::int32_t CompressGetFormat(const BitmapInfoHeader& in, BitmapInfoHeader* out) override;
  std::int32_t CompressGetSize(const BitmapInfoHeader& in, const BitmapInfoHeader& out) override;
  std::int32_t CompressBegin(const BitmapInfoHeader& in, const BitmapInfoHeader& out) override;
  std::int32_t Compress(CompressParams& params) override;
  std::int32_t CompressEnd() override;

  std::int32_t GetDefaultQuality() const override { return kH264DefaultQuality; }

 private:
  struct EncoderDeleter {
    void operator()(ISVCEncoder* encoder) const;
  };
  // What the encoder was set up with; another frame's settings re-initialise it.
  struct RateSettings {
    int qp = 0;
    std::uint32_t frame_bytes = 0;  // 0: constant quantiser
    friend bool operator==(const RateSettings&, const RateSettings&) = default;
  };

  std::int32_t Configure(const RateSettings& rate);
  std::int32_t ConvertInput(const CompressParams& params);

  std::unique_ptr<ISVCEncoder, EncoderDeleter> encoder_;  // set up on the first frame
  RateSettings rate_;
  bool compressing_ = false;
  BitmapInfoHeader compress_in_;
  std::vector<std::uint8_t> i420_;  // the frame being compressed, converted
};

}  // namespace vidane::vfw
