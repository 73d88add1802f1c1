// The fixed-layout records a CameraClient keeps and exchanges with its client: audio format,
// bitmap header, video format, compression settings and capture request. Their bytes go over the
// wire unchanged, so those clients see are the protocol's own layouts (vidane/protocol.h).
// Plain data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vidane/protocol.h"

namespace vidane::clients {

#pragma pack(push, 1)

// PCM wave format, 18 bytes.
struct WaveFormat {
  std::uint16_t format_tag = 0;  // 1 = PCM
  std::uint16_t channels = 0;
  std::uint32_t samples_per_second = 0;
  std::uint32_t average_bytes_per_second = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t extra_size = 0;
};
static_assert(sizeof(WaveFormat) == 18);

inline constexpr std::uint16_t kWaveFormatPcm = 1;

#pragma pack(pop)

// The records clients exchange with the server.
using BitmapHeader = ::vidane::protocol::BitmapHeader;
using VideoFormatRecord = ::vidane::protocol::VideoFormatRecord;
using CompressionRecord = ::vidane::protocol::CompressionRecord;
using CaptureRequest = ::vidane::protocol::CaptureRequest;

using ::vidane::protocol::ImageStride;

// A format of the given size at 24 bits per pixel, uncompressed.
inline VideoFormatRecord MakeRgbFormat(std::int32_t width, std::int32_t height) {
  VideoFormatRecord f;
  f.header.biWidth = width;
  f.header.biHeight = height;
  f.header.biBitCount = 24;
  f.header.biSizeImage = ImageStride(width, 24) * static_cast<std::uint32_t>(height);
  return f;
}

}  // namespace vidane::clients
