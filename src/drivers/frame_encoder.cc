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
    const std::uint8_t* row = rgb + static_cast<std::size_t>(f.height - 1 - y) * stride;
    std::uint8_t* dst = out + static_cast<std::size_t>(y) * static_cast<std::size_t>(f.width) * 2;
    for (std::int32_t x = 0; x + 1 < f.width; x += 2) {
      const std::uint8_t* p = row + 3 * x;
      const int b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[3], g1 = p[4], r1 = p[5];
      const int r = (r0 + r1) / 2, g = (g0 + g1) / 2, b = (b0 + b1) / 2;
      dst[2 * x + 0] = Clamp(((66 * r0 + 129 * g0 + 25 * b0 + 128) >> 8) + 16);
      dst[2 * x + 1] = Clamp(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      dst[2 * x + 2] = Clamp(((66 * r1 + 129 * g1 + 25 * b1 + 128) >> 8) + 16);
      dst[2 * x + 3] = Clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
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
  return static_cast<std::uint32_t>(RgbBytes(format));
}

FrameEncoder::FrameEncoder() = default;
FrameEncoder::~FrameEncoder() = default;

Result<std::size_t> FrameEncoder::Encode(const SimFormat& format, std::span<const std::uint8_t> rgb,
                                         std::span<std::uint8_t> out) {
  if (format.width <= 0 || format.height <= 0 || rgb.size() < RgbBytes(format)) {
    return Error{EINVAL, "frame encoder: the picture does not match the format"};
  }
  if (format.compression == dshow::BI_RGB || format.compression == kFourccYuy2) {
    const std::size_t bytes = format.compression == dshow::BI_RGB
                                  ? RgbBytes(format)
                                  : static_cast<std::size_t>(MaxFrameBytes(format));
    if (out.size() < bytes) return Error{ENOSPC, "frame encoder: the sample is too small"};
    if (format.compression == dshow::BI_RGB) {
      std::memcpy(out.data(), rgb.data(), bytes);
    } else {
      ToYuy2(format, rgb.data(), out.data());
    }
    return bytes;
  }
  if (format.compression != kFourccMjpg) {
    return Error{EINVAL, "frame encoder: no encoding for " + CompressionName(format.compression)};
  }

  if (!jpeg_) jpeg_ = std::make_unique<Jpeg>();
  if (!jpeg_->handle) {
    jpeg_->handle = tjInitCompress();
    if (!jpeg_->handle) return Error{ENOMEM, "frame encoder: TurboJPEG cannot start"};
  }
  const unsigned long need = tjBufSize(format.width, format.height, TJSAMP_420);
  if (jpeg_->capacity < need) {
    if (jpeg_->buffer) tjFree(jpeg_->buffer);
    jpeg_->buffer = tjAlloc(static_cast<int>(need));
    jpeg_->capacity = jpeg_->buffer ? need : 0;
    if (!jpeg_->buffer) return Error{ENOMEM, "frame encoder: no memory for a JPEG frame"};
  }
  unsigned long size = jpeg_->capacity;
  const int pitch = static_cast<int>(dshow::DibStride(format.width, 24));
  if (tjCompress2(jpeg_->handle, rgb.data(), format.width, pitch, format.height, TJPF_BGR,
                  &jpeg_->buffer, &size, TJSAMP_420, kJpegQuality,
                  TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    return Error{EIO, std::string("frame encoder: ") + tjGetErrorStr2(jpeg_->handle)};
  }
  if (out.size() < size) return Error{ENOSPC, "frame encoder: the sample is too small"};
  std::memcpy(out.data(), jpeg_->buffer, size);
  return static_cast<std::size_t>(size);
}

}  // namespace vidane::drivers
