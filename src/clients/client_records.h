// The fixed-layout records a CameraClient keeps and exchanges with its client: audio format,
// video format (around the platform's bitmap header), compression settings and capture request.
// Their bytes go over the wire unchanged (little-endian, packed), so every offset is checked here.
// Plain data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bitmap_info_header.h"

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

// A video or still format: 64 bytes, its first field its own size.
struct VideoFormatRecord {
  std::uint32_t size = 64;
  std::uint32_t reserved = 0;
  std::int64_t frame_duration = 0;  // 100-ns units
  platform::BitmapInfoHeader header{.biSize = 40, .biPlanes = 1};
  std::uint8_t reserved_tail[8] = {};
};
static_assert(sizeof(VideoFormatRecord) == 64);
static_assert(offsetof(VideoFormatRecord, frame_duration) == 8);
static_assert(offsetof(VideoFormatRecord, header) == 16);
static_assert(offsetof(VideoFormatRecord, header.biWidth) == 20);
static_assert(offsetof(VideoFormatRecord, header.biHeight) == 24);
static_assert(offsetof(VideoFormatRecord, header.biBitCount) == 30);
static_assert(offsetof(VideoFormatRecord, header.biSizeImage) == 36);

// Compressor settings for frame-by-frame captures: 16 bytes, first field its own size.
struct CompressionRecord {
  std::uint32_t size = 16;
  std::uint32_t fourcc = 0;
  std::int32_t quality = -1;  // -1: the compressor's default
  std::int32_t key_frame_interval = 0;
};
static_assert(sizeof(CompressionRecord) == 16);

// A capture request: 796 bytes, first field its own size.
struct CaptureRequest {
  std::uint32_t size = 796;
  char file_path[512] = {};
  std::int32_t frame_interval_ms = 0;  // modes 1 and 3
  std::int32_t mode = 0;               // 1, 2: recording graph; 3: frame-by-frame recorder
  std::int32_t compress = 0;           // mode 3
  std::int32_t record_audio = 0;       // modes 1 and 2
  std::uint8_t reserved[260] = {};
  std::int32_t append = 0;  // mode 3: 2 = append to the existing file
};
static_assert(sizeof(CaptureRequest) == 796);
static_assert(offsetof(CaptureRequest, frame_interval_ms) == 516);
static_assert(offsetof(CaptureRequest, mode) == 520);
static_assert(offsetof(CaptureRequest, compress) == 524);
static_assert(offsetof(CaptureRequest, record_audio) == 528);
static_assert(offsetof(CaptureRequest, append) == 792);

#pragma pack(pop)

// Bytes per row of a bottom-up 24-bit (or `bits`-bit) image, rows padded to 32 bits.
constexpr std::uint32_t ImageStride(std::int32_t width, std::int32_t bits) {
  return ((static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(bits) + 31u) & ~31u) / 8u;
}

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
