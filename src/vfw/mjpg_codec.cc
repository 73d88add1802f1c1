/*
 * Decodes and encodes Motion JPEG frames with TurboJPEG. For decoding, each buffer is measured by
 * ScanJpegFrame, given Huffman tables if it lacks them, checked against the expected size and
 * written straight into the target. For encoding, CompressBegin must come before Compress, which
 * repeats CompressOnce at falling quality until a size limit is met. The two TurboJPEG handles are
 * created on demand and thrown away after a failure, so a later call begins with a new one.
 * GetState and SetState carry the chroma layout and DCT choice, and the latter affects both
 * directions.
 */
#include "vfw/mjpg_codec.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/log.h"
#include "vfw/jpeg_frame.h"

namespace vidane::vfw {
namespace {

// Byte positions inside the settings block: the tag takes four bytes, the other two settings one
// byte each.
constexpr std::size_t kStateTagOffset = 0;
constexpr std::size_t kStateChromaOffset = 16;
constexpr std::size_t kStateDctOffset = 28;

// Settings block values of the chroma byte, and the TurboJPEG constants they stand for.
constexpr int kChromaToSubsampling[] = {TJSAMP_444, TJSAMP_420, TJSAMP_422};

bool IsCompressibleInput(const BitmapInfoHeader& in) {
  return HasUsableSize(in) && in.biCompression == kCompressionRgb &&
         (in.biBitCount == 24 || in.biBitCount == 32);
}

// Maps 0..10000 to TurboJPEG's 1..100, rounding to nearest: 7549 gives 75 and 7550 gives 76.
// Quality 0 would round to 0, which TurboJPEG does not accept, hence the lower bound of 1.
int JpegQuality(std::int32_t quality) {
  if (quality < 0) quality = kMjpgDefaultQuality;
  quality = std::min(quality, kQualityMax);
  return std::clamp((quality + 50) / 100, 1, 100);
}

}  // namespace

// The mode only sets the starting choice of DCT; a later SetState can override it along with the
// chroma layout.
MjpgCodec::MjpgCodec(CodecInfo info, CodecMode mode)
    : Rgb24Decompressor(std::move(info), mode),
      subsampling_(TJSAMP_420),
      fast_dct_(mode == CodecMode::kFastCompress || mode == CodecMode::kFastDecompress) {}

void MjpgCodec::HandleDeleter::operator()(void* handle) const { tjDestroy(handle); }

// Decompression.

bool MjpgCodec::ReadsInput(const BitmapInfoHeader& in) const {
  return SameFourCC(in.biCompression, kFourCCMjpg);
}

// Creating the handle here reports a lack of memory at the start of the stream. DecodeFrame
// creates it again when an earlier failure has dropped it.
std::int32_t MjpgCodec::PrepareStream(const BitmapInfoHeader&) {
  if (!decoder_) decoder_.reset(tjInitDecompress());
  return decoder_ ? ICERR_OK : ICERR_MEMORY;
}

std::int32_t MjpgCodec::DecodeFrame(const BitmapInfoHeader&, std::span<const std::uint8_t> input,
                                    const Rgb24Target& target) {
  std::optional<JpegFrameLayout> layout = ScanJpegFrame(input);
  if (!layout) return ICERR_ERROR;
  // Cuts off whatever follows the end-of-image marker, since the buffer may be larger than the
  // frame.
  std::span<const std::uint8_t> frame = input.first(layout->length);
  if (layout->needs_huffman_tables) {
    // patched_frame_ is a member so that its storage is reused from frame to frame. `frame` points
    // into it afterwards, so it must stay unchanged until decoding is done.
    AddDefaultHuffmanTables(frame, patched_frame_);
    frame = patched_frame_;
  }
  if (!decoder_) decoder_.reset(tjInitDecompress());
  if (!decoder_) return ICERR_MEMORY;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(decoder_.get(), frame.data(), frame.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, "media", "MJPG frame of %zu bytes: %s",
                            frame.size(), tjGetErrorStr2(decoder_.get()));
    // Dropped only after the message above, because the error text belongs to the handle.
    decoder_.reset();
    return ICERR_ERROR;
  }
  // TurboJPEG would scale a larger picture down to fit; a frame of another size is another format.
  if (width != target.width || height != target.height) {
    VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, "media",
                            "MJPG frame is %dx%d where the format says %dx%d", width, height,
                            target.width, target.height);
    return ICERR_BADFORMAT;
  }
  // TJFLAG_LIMITSCANS makes TurboJPEG give up on progressive images with an excessive number of
  // scans, which could otherwise hold up the stream for a long time.
  int flags = TJFLAG_LIMITSCANS | (target.bottom_up ? TJFLAG_BOTTOMUP : 0) |
              (fast_dct_ ? TJFLAG_FASTDCT : 0);
  if (tjDecompress2(decoder_.get(), frame.data(), frame.size(), target.data, target.width,
                    static_cast<int>(target.stride), target.height, TJPF_BGR, flags) != 0) {
    // Warnings (corrupt entropy data in a frame whose structure is whole) still give a picture;
    // cameras send such frames now and then and a damaged frame beats a dropped one.
    if (tjGetErrorCode(decoder_.get()) != TJERR_WARNING) {
      VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, "media", "MJPG frame %dx%d: %s", width, height,
                              tjGetErrorStr2(decoder_.get()));
      decoder_.reset();
      return ICERR_ERROR;
    }
  }
  return ICERR_OK;
}

// Compression.

std::int32_t MjpgCodec::CompressQuery(const BitmapInfoHeader& in, const BitmapInfoHeader* out) {
  if (!IsCompressibleInput(in)) return ICERR_BADFORMAT;
  if (out == nullptr) return ICERR_OK;
  return IsCompressedFormatOf(in, *out, kFourCCMjpg) ? ICERR_OK : ICERR_BADFORMAT;
}

// With no `out` the answer is the size of the header to provide. The header starts with image size
// 0, which CompressGetSize then replaces, and `out` is written only on success.
std::int32_t MjpgCodec::CompressGetFormat(const BitmapInfoHeader& in, BitmapInfoHeader* out) {
  if (std::int32_t r = CompressQuery(in, nullptr); r != ICERR_OK) return r;
  if (out == nullptr) return sizeof(BitmapInfoHeader);
  BitmapInfoHeader h = CompressedFormat(in, kFourCCMjpg, 0);
  std::int32_t size = CompressGetSize(in, h);
  if (size < 0) return size;
  h.biSizeImage = static_cast<std::uint32_t>(size);
  *out = h;
  return ICERR_OK;
}

std::int32_t MjpgCodec::CompressGetSize(const BitmapInfoHeader& in, const BitmapInfoHeader& out) {
  if (std::int32_t r = CompressQuery(in, &out); r != ICERR_OK) return r;
  // The bound of the chroma layout that needs most room, so that a later settings change cannot
  // outgrow buffers sized now.
  unsigned long bound = tjBufSize(in.biWidth, std::abs(in.biHeight), TJSAMP_444);
  // tjBufSize reports failure as -1 in an unsigned type. Larger bounds are refused too, as they
  // would turn negative in the signed result and look like error codes.
  if (bound == static_cast<unsigned long>(-1) || bound > 0x7FFFFFFF) return ICERR_BADIMAGESIZE;
  return static_cast<std::int32_t>(bound);
}

std::int32_t MjpgCodec::CompressBegin(const BitmapInfoHeader& in, const BitmapInfoHeader& out) {
  if (mode() == CodecMode::kQuery) return ICERR_UNSUPPORTED;
  if (std::int32_t r = CompressQuery(in, &out); r != ICERR_OK) return r;
  if (!encoder_) encoder_.reset(tjInitCompress());
  if (!encoder_) return ICERR_MEMORY;
  // Compress compares each frame's format with this one, so a change of format needs a new
  // CompressBegin.
  compress_in_ = in;
  compressing_ = true;
  return ICERR_OK;
}

// Encodes the frame once at `jpeg_quality`, overwriting anything an earlier attempt left in the
// output buffer. `size` is set only on success.
std::int32_t MjpgCodec::CompressOnce(const CompressParams& p, int jpeg_quality,
                                     std::uint32_t& size) {
  if (!encoder_) encoder_.reset(tjInitCompress());
  if (!encoder_) return ICERR_MEMORY;
  const BitmapInfoHeader& in = *p.input_format;
  unsigned char* dst = p.output.data();
  // Passes the capacity in and receives the number of bytes written.
  unsigned long dst_size = p.output.size();
  int flags =
      TJFLAG_NOREALLOC | (in.biHeight > 0 ? TJFLAG_BOTTOMUP : 0) | (fast_dct_ ? TJFLAG_FASTDCT : 0);
  // TJFLAG_NOREALLOC keeps TurboJPEG writing into the caller's buffer, which must then hold the
  // worst case; Compress checks that first. The comparison of dst afterwards confirms that the
  // buffer was not replaced. For 32-bit input TJPF_BGRX ignores the fourth byte.
  if (tjCompress2(encoder_.get(), p.input.data(), in.biWidth,
                  static_cast<int>(DibStride(in.biWidth, in.biBitCount)), std::abs(in.biHeight),
                  in.biBitCount == 24 ? TJPF_BGR : TJPF_BGRX, &dst, &dst_size, subsampling_,
                  jpeg_quality, flags) != 0 ||
      dst != p.output.data()) {
    encoder_.reset();
    return ICERR_ERROR;
  }
  size = static_cast<std::uint32_t>(dst_size);
  return ICERR_OK;
}

std::int32_t MjpgCodec::Compress(CompressParams& p) {
  if (!compressing_) return ICERR_ERROR;
  if (p.input_format == nullptr || p.output_format == nullptr) return ICERR_BADPARAM;
  const BitmapInfoHeader& in = *p.input_format;
  if (!IsSameInputFormat(in, compress_in_) || CompressQuery(in, p.output_format) != ICERR_OK) {
    return ICERR_BADFORMAT;
  }
  if (p.input.size() < static_cast<std::size_t>(DibStride(in.biWidth, in.biBitCount)) *
                           static_cast<std::size_t>(std::abs(in.biHeight))) {
    return ICERR_BADSIZE;
  }
  // Uses the current chroma layout, whose bound is no larger than the 4:4:4 bound that
  // CompressGetSize reports, so a buffer of that size passes under every setting.
  if (p.output.size() < tjBufSize(in.biWidth, std::abs(in.biHeight), subsampling_)) {
    return ICERR_BADSIZE;
  }
  int quality = JpegQuality(p.quality);
  std::uint32_t size = 0;
  if (std::int32_t r = CompressOnce(p, quality, size); r != ICERR_OK) return r;
  // Meeting a size limit: step the quality down while the frame is too large.
  while (p.frame_size_limit != 0 && size > p.frame_size_limit && quality > 1) {
    quality = std::max(1, quality * 2 / 3);
    if (std::int32_t r = CompressOnce(p, quality, size); r != ICERR_OK) return r;
  }
  p.output_size = size;
  // Every JPEG frame stands alone, so every one is a key frame whatever the caller asked for;
  // marking some as predicted would make players refuse to seek to them.
  p.output_flags = kFrameKeyFrame;
  return ICERR_OK;
}

// The encoder handle is kept for the next sequence, since JPEG frames carry nothing over from one
// to another.
std::int32_t MjpgCodec::CompressEnd() {
  compressing_ = false;
  return ICERR_OK;
}

// Settings.

std::int32_t MjpgCodec::GetState(std::span<std::uint8_t> out) const {
  // An empty span asks for the size of the block.
  if (out.empty()) return kMjpgStateSize;
  if (out.size() < kMjpgStateSize) return ICERR_BADSIZE;
  std::fill_n(out.begin(), kMjpgStateSize, 0);
  std::memcpy(out.data() + kStateTagOffset, &kMjpgStateTag, sizeof kMjpgStateTag);
  // The search always finds an entry, because subsampling_ starts as TJSAMP_420 and is otherwise
  // only set from this table. The default is therefore stored as 1.
  const int* chroma =
      std::find(std::begin(kChromaToSubsampling), std::end(kChromaToSubsampling), subsampling_);
  out[kStateChromaOffset] = static_cast<std::uint8_t>(chroma - std::begin(kChromaToSubsampling));
  out[kStateDctOffset] = fast_dct_ ? 1 : 0;
  return kMjpgStateSize;
}

// Answers 0 for a block that is too short or carries another tag, and an error for a matching tag
// with values out of range.
std::int32_t MjpgCodec::SetState(std::span<const std::uint8_t> state) {
  if (state.size() < kMjpgStateSize) return 0;
  std::uint32_t tag = 0;
  std::memcpy(&tag, state.data() + kStateTagOffset, sizeof tag);
  if (tag != kMjpgStateTag) return 0;
  std::uint8_t chroma = state[kStateChromaOffset];
  std::uint8_t dct = state[kStateDctOffset];
  // Both values are checked before either is stored, so a rejected block leaves the settings as
  // they were.
  if (chroma >= std::size(kChromaToSubsampling) || dct > 1) return ICERR_BADPARAM;
  subsampling_ = kChromaToSubsampling[chroma];
  fast_dct_ = dct == 1;
  return kMjpgStateSize;
}

}  // namespace vidane::vfw
