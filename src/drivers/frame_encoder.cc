/*
 * Converts one rendered bitmap into the stream's format and checks both buffer sizes on the way.
 * Encode is the entry point: RGB24 is copied, other bitmaps and YUY2 are converted straight into
 * the output, and MJPG is compressed into a buffer kept between calls and copied from there.
 * Encode takes the size of an uncompressed frame from MaxFrameBytes, so the two must agree on each
 * format.
 */
#include "drivers/frame_encoder.h"

#include <turbojpeg.h>

#include <cstring>
#include <string>

namespace vidane::drivers {

namespace {

constexpr int kJpegQuality = 85;

std::size_t RgbBytes(const SimFormat& f) {
  return static_cast<std::size_t>(dshow::DibStride(f.width, 24)) *
         static_cast<std::size_t>(f.height);
}

std::uint8_t Clamp(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

void ToYuy2(const SimFormat& f, const std::uint8_t* rgb, std::uint8_t* out) {
  const std::size_t stride = dshow::DibStride(f.width, 24);
  for (std::int32_t y = 0; y < f.height; ++y) {
    // The source is bottom-up and YUY2 is top-down, so for 480 rows output row 0 reads source row
    // 479.
    const std::uint8_t* row = rgb + static_cast<std::size_t>(f.height - 1 - y) * stride;
    std::uint8_t* dst = out + static_cast<std::size_t>(y) * static_cast<std::size_t>(f.width) * 2;
    for (std::int32_t x = 0; x + 1 < f.width; x += 2) {
      const std::uint8_t* p = row + 3 * x;
      const int b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[3], g1 = p[4], r1 = p[5];
      const int r = (r0 + r1) / 2, g = (g0 + g1) / 2, b = (b0 + b1) / 2;
      // Weights are scaled by 256, and 128 is added to round. White gives (220 x 255 + 128) >> 8 =
      // 219, plus 16 = 235; black gives 16.
      dst[2 * x + 0] = Clamp(((66 * r0 + 129 * g0 + 25 * b0 + 128) >> 8) + 16);
      // The weights sum to zero, so grey lands on 128. A pure red pair gives (-9690 + 128) >> 8 =
      // -38, so 90 here and 240 for the other chroma byte.
      dst[2 * x + 1] = Clamp(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      dst[2 * x + 2] = Clamp(((66 * r1 + 129 * g1 + 25 * b1 + 128) >> 8) + 16);
      dst[2 * x + 3] = Clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
}

// The uncompressed formats other than RGB24, row by row from the 24-bit picture.
void ToRgbBits(const SimFormat& f, const std::uint8_t* rgb, std::uint8_t* out) {
  const std::size_t in_stride = dshow::DibStride(f.width, 24);
  const std::size_t out_stride = dshow::DibStride(f.width, f.bit_count);
  const bool rgb565 = f.compression == dshow::BI_BITFIELDS;
  for (std::int32_t y = 0; y < f.height; ++y) {
    const std::uint8_t* src = rgb + static_cast<std::size_t>(y) * in_stride;
    std::uint8_t* dst = out + static_cast<std::size_t>(y) * out_stride;
    // Clears what the pixel loop does not write: the fourth byte of 32-bit pixels and the row
    // padding, such as 2 bytes after 3 pixels of 16 bits.
    std::memset(dst, 0, out_stride);
    for (std::int32_t x = 0; x < f.width; ++x) {
      const unsigned b = src[3 * x], g = src[3 * x + 1], r = src[3 * x + 2];
      if (f.bit_count == 32) {
        dst[4 * x] = static_cast<std::uint8_t>(b);
        dst[4 * x + 1] = static_cast<std::uint8_t>(g);
        dst[4 * x + 2] = static_cast<std::uint8_t>(r);
        continue;
      }
      // Pure red becomes 0xF800 in RGB565 and 0x7C00 in RGB555; the low byte is stored first.
      const unsigned p = rgb565 ? ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)
                                : ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
      dst[2 * x] = static_cast<std::uint8_t>(p & 0xFF);
      dst[2 * x + 1] = static_cast<std::uint8_t>(p >> 8);
    }
  }
}

bool IsRgbBits(const SimFormat& f) {
  return (f.compression == dshow::BI_RGB && (f.bit_count == 32 || f.bit_count == 16)) ||
         (f.compression == dshow::BI_BITFIELDS && f.bit_count == 16);
}

}  // namespace

struct FrameEncoder::Jpeg {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;

  ~Jpeg() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }
};

std::uint32_t MaxFrameBytes(const SimFormat& format) {
  if (format.compression == kFourccYuy2) {
    return static_cast<std::uint32_t>(format.width) * static_cast<std::uint32_t>(format.height) * 2;
  }
  if (format.compression == kFourccMjpg) {
    return static_cast<std::uint32_t>(tjBufSize(format.width, format.height, TJSAMP_420));
  }
  if (IsRgbBits(format)) {
    return dshow::DibStride(format.width, format.bit_count) *
           static_cast<std::uint32_t>(format.height);
  }
  return static_cast<std::uint32_t>(RgbBytes(format));
}

// Defined here, where Jpeg is complete, because unique_ptr must be able to delete it.
FrameEncoder::FrameEncoder() = default;
FrameEncoder::~FrameEncoder() = default;

Result<std::size_t> FrameEncoder::Encode(const SimFormat& format, std::span<const std::uint8_t> rgb,
                                         std::span<std::uint8_t> out) {
  // Signs are tested first because RgbBytes turns the height into an unsigned size.
  if (format.width <= 0 || format.height <= 0 || rgb.size() < RgbBytes(format)) {
    return Error{EINVAL, "frame encoder: the picture does not match the format"};
  }
  if (IsRgb24(format) || IsRgbBits(format) || format.compression == kFourccYuy2) {
    const std::size_t bytes = MaxFrameBytes(format);
    if (out.size() < bytes) return Error{ENOSPC, "frame encoder: the sample is too small"};
    if (IsRgb24(format)) {
      std::memcpy(out.data(), rgb.data(), bytes);
    } else if (IsRgbBits(format)) {
      ToRgbBits(format, rgb.data(), out.data());
    } else {
      ToYuy2(format, rgb.data(), out.data());
    }
    return bytes;
  }
  if (format.compression != kFourccMjpg) {
    return Error{EINVAL, "frame encoder: no encoding for " + FormatName(format)};
  }

  if (!jpeg_) jpeg_ = std::make_unique<Jpeg>();
  if (!jpeg_->handle) {
    jpeg_->handle = tjInitCompress();
    if (!jpeg_->handle) return Error{ENOMEM, "frame encoder: TurboJPEG cannot start"};
  }
  const unsigned long need = tjBufSize(format.width, format.height, TJSAMP_420);
  // The buffer only grows, so smaller frames reuse it. A failed allocation leaves capacity 0,
  // which makes the next call try again.
  if (jpeg_->capacity < need) {
    if (jpeg_->buffer) tjFree(jpeg_->buffer);
    jpeg_->buffer = tjAlloc(static_cast<int>(need));
    jpeg_->capacity = jpeg_->buffer ? need : 0;
    if (!jpeg_->buffer) return Error{ENOMEM, "frame encoder: no memory for a JPEG frame"};
  }
  unsigned long size = jpeg_->capacity;
  const int pitch = static_cast<int>(dshow::DibStride(format.width, 24));
  // TJFLAG_NOREALLOC keeps the library from replacing the buffer, which therefore must hold the
  // tjBufSize worst case for the same subsampling.
  if (tjCompress2(jpeg_->handle, rgb.data(), format.width, pitch, format.height, TJPF_BGR,
                  &jpeg_->buffer, &size, TJSAMP_420, kJpegQuality,
                  TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    return Error{EIO, std::string("frame encoder: ") + tjGetErrorStr2(jpeg_->handle)};
  }
  // The length is known only after compression, so an output smaller than MaxFrameBytes is
  // accepted when the frame fits.
  if (out.size() < size) return Error{ENOSPC, "frame encoder: the sample is too small"};
  std::memcpy(out.data(), jpeg_->buffer, size);
  return static_cast<std::size_t>(size);
}

}  // namespace vidane::drivers
