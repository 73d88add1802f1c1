/*
 * Turns raw RGB, YUY2 or I420 frames into H.264 pictures through OpenH264. A sequence runs
 * CompressBegin, Compress for each frame, then CompressEnd. CompressBegin fixes the input format
 * and sizes the I420 buffer, but Configure builds the encoder on the first Compress, because only
 * then are the quality and size limit known. Each frame is checked, converted into i420_, encoded
 * from there and copied out layer by layer. A failed encode or a full output buffer drops the
 * encoder, and a null encoder_ makes the next frame start afresh with a key frame.
 */
#include "vfw/h264_codec.h"

#include <libyuv/convert.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/log.h"

namespace vidane::vfw {
namespace {

// Bit-rate control needs a frame rate; the per-frame budget is all that matters, so any nominal
// rate serves as long as bit rate and frame rate agree.
constexpr int kNominalFrameRate = 30;
constexpr int kWorstQp = 51;

bool IsRgbInput(const BitmapInfoHeader& in) {
  return in.biCompression == kCompressionRgb && (in.biBitCount == 24 || in.biBitCount == 32);
}

bool IsYuvInput(const BitmapInfoHeader& in) {
  return (SameFourCC(in.biCompression, kFourCCYuy2) || SameFourCC(in.biCompression, kFourCCYuyv)) ||
         SameFourCC(in.biCompression, kFourCCI420) || SameFourCC(in.biCompression, kFourCCIyuv);
}

bool IsCompressibleInput(const BitmapInfoHeader& in) {
  // 4:2:0 output needs whole chroma samples.
  return HasUsableSize(in) && in.biWidth % 2 == 0 && std::abs(in.biHeight) % 2 == 0 &&
         (IsRgbInput(in) || IsYuvInput(in));
}

bool IsI420(const BitmapInfoHeader& in) {
  return SameFourCC(in.biCompression, kFourCCI420) || SameFourCC(in.biCompression, kFourCCIyuv);
}

// Bytes one input frame takes.
std::size_t InputFrameSize(const BitmapInfoHeader& in) {
  const auto width = static_cast<std::size_t>(in.biWidth);
  const auto height = static_cast<std::size_t>(std::abs(in.biHeight));
  // DIB rows are padded to a multiple of 4 bytes, so a 24-bit row of width 642 takes 1928 bytes
  // rather than 1926.
  if (IsRgbInput(in)) return DibStride(in.biWidth, in.biBitCount) * height;
  // One full luma plane and two quarter-size chroma planes: 640x480 takes 307200 + 2 × 76800 =
  // 460800 bytes.
  if (IsI420(in)) return width * height * 3 / 2;
  return width * 2 * height;  // YUY2
}

}  // namespace

// Adding half of kQualityMax before dividing rounds to the nearest step: quality 9000 gives 320000
// / 10000 = 32, so QP 19. A negative quality selects the default and one above the maximum is
// capped, which keeps the result within 16 to 51.
int H264QuantiserOfQuality(std::int32_t quality) {
  if (quality < 0) quality = kH264DefaultQuality;
  quality = std::min(quality, kQualityMax);
  return kWorstQp - (quality * 35 + kQualityMax / 2) / kQualityMax;
}

H264Codec::H264Codec(CodecInfo info, CodecMode mode) : Codec(std::move(info), mode) {}

H264Codec::~H264Codec() = default;

// Uninitialize releases what InitializeExt set up, so it must run before the object itself is
// destroyed.
void H264Codec::EncoderDeleter::operator()(ISVCEncoder* encoder) const {
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}

std::int32_t H264Codec::CompressQuery(const BitmapInfoHeader& in, const BitmapInfoHeader* out) {
  if (!IsCompressibleInput(in)) return ICERR_BADFORMAT;
  if (out == nullptr) return ICERR_OK;
  return IsCompressedFormatOf(in, *out, kFourCCH264) ? ICERR_OK : ICERR_BADFORMAT;
}

// With no `out` the answer is the size of the header to provide. Otherwise the header is first
// built with image size 0, because CompressGetSize needs an output format to check, and then
// receives the real bound. `out` is written only on success.
std::int32_t H264Codec::CompressGetFormat(const BitmapInfoHeader& in, BitmapInfoHeader* out) {
  if (std::int32_t r = CompressQuery(in, nullptr); r != ICERR_OK) return r;
  if (out == nullptr) return sizeof(BitmapInfoHeader);
  BitmapInfoHeader h = CompressedFormat(in, kFourCCH264, 0);
  std::int32_t size = CompressGetSize(in, h);
  // Negative results are error codes; a valid size is positive.
  if (size < 0) return size;
  h.biSizeImage = static_cast<std::uint32_t>(size);
  *out = h;
  return ICERR_OK;
}

std::int32_t H264Codec::CompressGetSize(const BitmapInfoHeader& in, const BitmapInfoHeader& out) {
  if (std::int32_t r = CompressQuery(in, &out); r != ICERR_OK) return r;
  // An intra picture of noise at the finest quantiser stays below 24-bit RGB's size; the rest is
  // room for the parameter sets and the start codes.
  return static_cast<std::int32_t>(Rgb24ImageSize(in.biWidth, in.biHeight) + 4096);
}

// Only records the format and prepares the buffer; no encoder exists until the first Compress.
// Calling it again in mid-sequence drops the running encoder and starts over.
std::int32_t H264Codec::CompressBegin(const BitmapInfoHeader& in, const BitmapInfoHeader& out) {
  if (mode() == CodecMode::kQuery) return ICERR_UNSUPPORTED;
  if (std::int32_t r = CompressQuery(in, &out); r != ICERR_OK) return r;
  // A new sequence starts with a fresh encoder (and so with a key frame).
  encoder_.reset();
  compress_in_ = in;
  // Width and height are even here, so the factor 3/2 is exact. Compress accepts only frames of
  // this same format, which is why ConvertInput can fill the buffer without checking its size.
  i420_.resize(static_cast<std::size_t>(in.biWidth) * std::abs(in.biHeight) * 3 / 2);
  compressing_ = true;
  return ICERR_OK;
}

// Builds a new encoder for `rate` and installs it, with rate_, only after every step that can fail
// has succeeded. On failure encoder_ stays null, so the next Compress tries again.
std::int32_t H264Codec::Configure(const RateSettings& rate) {
  encoder_.reset();
  ISVCEncoder* raw = nullptr;
  if (WelsCreateSVCEncoder(&raw) != 0 || raw == nullptr) {
    VIDANE_LOG_ERROR("media", "H264: OpenH264 encoder not created");
    return ICERR_MEMORY;
  }
  // Deleting an encoder that was never initialised is fine for OpenH264.
  std::unique_ptr<ISVCEncoder, EncoderDeleter> encoder(raw);
  int trace = WELS_LOG_QUIET;  // failures are logged here, not on standard error
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);

  SEncParamExt p;
  encoder->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = compress_in_.biWidth;
  p.iPicHeight = std::abs(compress_in_.biHeight);
  p.fMaxFrameRate = kNominalFrameRate;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.uiIntraPeriod = 0;  // key frames only where the caller asks
  p.bEnableSceneChangeDetect = false;
  p.bEnableFrameSkip = false;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iMultipleThreadIdc = 1;  // the caller's thread only
  p.iComplexityMode = mode() == CodecMode::kFastCompress ? LOW_COMPLEXITY : MEDIUM_COMPLEXITY;
  // The quality sets the finest quantiser allowed. With a size limit the rate control may move
  // from here up to kWorstQp, so a generous budget is not spent on more than the requested
  // quality.
  p.iMinQp = rate.qp;
  p.iMaxQp = kWorstQp;
  int bit_rate = 0;
  if (rate.frame_bytes == 0) {
    p.iRCMode = RC_OFF_MODE;
    // Without rate control both ends of the range are the same value, which holds the quantiser
    // constant.
    p.iMaxQp = rate.qp;
  } else {
    // Computed in 64 bits and capped at the int range. For example, 10000 bytes a frame become
    // 10000 × 8 × 30 = 2400000 bits per second; from about 8.9 million bytes a frame the cap
    // applies.
    const std::int64_t bits = std::int64_t{rate.frame_bytes} * 8 * kNominalFrameRate;
    bit_rate = static_cast<int>(std::min<std::int64_t>(bits, std::numeric_limits<int>::max()));
    p.iRCMode = RC_BITRATE_MODE;
  }
  p.iTargetBitrate = bit_rate;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  // The single spatial layer carries its own size, rate and quantiser, which have to agree with
  // the picture-wide values above.
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = p.fMaxFrameRate;
  layer.iSpatialBitrate = bit_rate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.iDLayerQp = rate.qp;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (int r = encoder->InitializeExt(&p); r != cmResultSuccess) {
    VIDANE_LOG_ERROR("media", "H264: encoder set-up for %dx%d (QP %d, %u bytes a frame) failed: %d",
                     p.iPicWidth, p.iPicHeight, rate.qp, rate.frame_bytes, r);
    return ICERR_ERROR;
  }
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  encoder_ = std::move(encoder);
  rate_ = rate;
  return ICERR_OK;
}

// Fills i420_ with the frame as three tightly packed planes, Y, U and V, top row first. Compress
// must have checked the format and the input size beforehand, since nothing here tests the length
// of the source.
std::int32_t H264Codec::ConvertInput(const CompressParams& params) {
  const BitmapInfoHeader& in = *params.input_format;
  const int width = in.biWidth;
  const int height = std::abs(in.biHeight);
  std::uint8_t* y = i420_.data();
  // For 640x480 the U plane starts at byte 307200 and the V plane at 384000. Compress derives the
  // same offsets again for the encoder, so the two must change together.
  std::uint8_t* u = y + static_cast<std::size_t>(width) * height;
  std::uint8_t* v = u + static_cast<std::size_t>(width / 2) * (height / 2);
  const std::uint8_t* src = params.input.data();
  // libyuv reads the source from its last row up when given a negative height.
  const int rgb_height = in.biHeight > 0 ? -height : height;
  int r = 0;
  if (IsRgbInput(in)) {
    const int stride = static_cast<int>(DibStride(width, in.biBitCount));
    // libyuv names its formats by word order, so RGB24 and ARGB lie in memory as B, G, R and B, G,
    // R, A, which is the byte order of a DIB.
    r = in.biBitCount == 24 ? libyuv::RGB24ToI420(src, stride, y, width, u, width / 2, v, width / 2,
                                                  width, rgb_height)
                            : libyuv::ARGBToI420(src, stride, y, width, u, width / 2, v, width / 2,
                                                 width, rgb_height);
  } else if (IsI420(in)) {
    std::memcpy(y, src, i420_.size());
  } else {
    r = libyuv::YUY2ToI420(src, width * 2, y, width, u, width / 2, v, width / 2, width, height);
  }
  return r == 0 ? ICERR_OK : ICERR_ERROR;
}

// Codes one frame. The cheap checks and the conversion come first, so a frame rejected there
// leaves the encoder and its prediction chain untouched.
std::int32_t H264Codec::Compress(CompressParams& p) {
  if (!compressing_) return ICERR_ERROR;
  if (p.input_format == nullptr || p.output_format == nullptr) return ICERR_BADPARAM;
  const BitmapInfoHeader& in = *p.input_format;
  if (!IsSameInputFormat(in, compress_in_) || CompressQuery(in, p.output_format) != ICERR_OK) {
    return ICERR_BADFORMAT;
  }
  if (p.input.size() < InputFrameSize(in)) return ICERR_BADSIZE;
  if (std::int32_t r = ConvertInput(p); r != ICERR_OK) return r;

  const RateSettings rate{H264QuantiserOfQuality(p.quality), p.frame_size_limit};
  // A new quantiser, or a switch between constant quantiser and bit-rate control, needs a rebuilt
  // encoder, as both are fixed at set-up. Going from 10000 to 12000 bytes a frame at the same
  // quality takes the branch below instead and keeps the stream running.
  if (!encoder_ || (rate != rate_ &&
                    (rate.qp != rate_.qp || (rate.frame_bytes == 0) != (rate_.frame_bytes == 0)))) {
    if (std::int32_t r = Configure(rate); r != ICERR_OK) return r;  // starts with an IDR picture
  } else if (rate != rate_) {
    // Only the budget moved: the running rate control takes the new bit rate.
    SBitrateInfo bit_rate{SPATIAL_LAYER_ALL,
                          static_cast<int>(std::min<std::int64_t>(
                              std::int64_t{rate.frame_bytes} * 8 * kNominalFrameRate,
                              std::numeric_limits<int>::max()))};
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &bit_rate);
    rate_ = rate;
  }
  // Must come after a possible Configure, so that the request reaches the encoder that codes this
  // frame.
  if ((p.flags & kCompressKeyFrame) != 0) encoder_->ForceIntraFrame(true);

  const int width = in.biWidth;
  const int height = std::abs(in.biHeight);
  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = width;
  picture.iPicHeight = height;
  picture.iStride[0] = width;
  picture.iStride[1] = picture.iStride[2] = width / 2;
  picture.pData[0] = i420_.data();
  picture.pData[1] = picture.pData[0] + static_cast<std::size_t>(width) * height;
  picture.pData[2] = picture.pData[1] + static_cast<std::size_t>(width / 2) * (height / 2);
  // Milliseconds at the nominal rate, so frame 45 is stamped 1500. The widening before the
  // multiplication keeps large frame numbers from overflowing.
  picture.uiTimeStamp = static_cast<long long>(p.frame_number) * 1000 / kNominalFrameRate;
  SFrameBSInfo info{};
  if (int r = encoder_->EncodeFrame(&picture, &info); r != cmResultSuccess) {
    VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, "media", "H264: frame %d of %dx%d not coded: %d",
                            p.frame_number, width, height, r);
    encoder_.reset();  // the next frame starts over with a key frame
    return ICERR_ERROR;
  }
  // The layers' NAL units follow one another, each with its start code.
  std::size_t size = 0;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t layer_size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) {
      // A layer's units lie back to back in pBsBuf, so the sum of their lengths is the number of
      // bytes to copy.
      layer_size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    }
    // Tested before each copy, so nothing is written past the caller's buffer. Layers copied
    // earlier may remain in it, but output_size is not set on this path.
    if (size + layer_size > p.output.size()) {
      VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, "media",
                              "H264: frame %d needs more than the %zu bytes given", p.frame_number,
                              p.output.size());
      encoder_.reset();  // the picture is lost, so the next one must not refer to it
      return ICERR_BADSIZE;
    }
    std::memcpy(p.output.data() + size, layer.pBsBuf, layer_size);
    size += layer_size;
  }
  p.output_size = static_cast<std::uint32_t>(size);
  p.output_flags = info.eFrameType == videoFrameTypeIDR ? kFrameKeyFrame : 0;
  return ICERR_OK;
}

// Dropping the encoder ends the prediction chain; Compress then fails until CompressBegin is
// called again.
std::int32_t H264Codec::CompressEnd() {
  compressing_ = false;
  encoder_.reset();
  return ICERR_OK;
}

}  // namespace vidane::vfw
