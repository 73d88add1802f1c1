// Format blocks carried by media types, with their exact byte layouts: little-endian, packed,
// field names as the media formats define them; the bitmap header they embed is the platform's.
// Also the video stream capability record that IAMStreamConfig::GetStreamCaps fills.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "com/guid.h"
#include "platform/bitmap_info_header.h"

namespace vidane::dshow {

static_assert(std::endian::native == std::endian::little, "the format blocks are little-endian");

using ReferenceTime = std::int64_t;  // 100 ns units

// Four-character code in byte order: MakeFourcc('I','V','5','0').
constexpr std::uint32_t MakeFourcc(char a, char b, char c, char d) {
  return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
         std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}

using platform::BitmapInfoHeader;

inline constexpr std::uint32_t BI_RGB = 0;
inline constexpr std::uint32_t BI_RLE8 = 1;
inline constexpr std::uint32_t BI_RLE4 = 2;
inline constexpr std::uint32_t BI_BITFIELDS = 3;

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;

#pragma pack(push, 1)

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct Size {
  std::int32_t cx = 0;
  std::int32_t cy = 0;
};

struct VideoInfoHeader {
  Rect rcSource;
  Rect rcTarget;
  std::uint32_t dwBitRate = 0;
  std::uint32_t dwBitErrorRate = 0;
  ReferenceTime AvgTimePerFrame = 0;
  BitmapInfoHeader bmiHeader;
};

struct WaveFormatEx {
  std::uint16_t wFormatTag = 0;
  std::uint16_t nChannels = 0;
  std::uint32_t nSamplesPerSec = 0;
  std::uint32_t nAvgBytesPerSec = 0;
  std::uint16_t nBlockAlign = 0;
  std::uint16_t wBitsPerSample = 0;
  std::uint16_t cbSize = 0;
};

// What a video pin can produce for one media type (IAMStreamConfig::GetStreamCaps).
struct VideoStreamConfigCaps {
  com::Guid guid;  // the format type
  std::uint32_t VideoStandard = 0;
  Size InputSize;
  Size MinCroppingSize;
  Size MaxCroppingSize;
  std::int32_t CropGranularityX = 0;
  std::int32_t CropGranularityY = 0;
  std::int32_t CropAlignX = 0;
  std::int32_t CropAlignY = 0;
  Size MinOutputSize;
  Size MaxOutputSize;
  std::int32_t OutputGranularityX = 0;
  std::int32_t OutputGranularityY = 0;
  std::int32_t StretchTapsX = 0;
  std::int32_t StretchTapsY = 0;
  std::int32_t ShrinkTapsX = 0;
  std::int32_t ShrinkTapsY = 0;
  std::uint32_t reserved = 0;  // keeps the frame intervals on their 8-byte boundary
  std::int64_t MinFrameInterval = 0;
  std::int64_t MaxFrameInterval = 0;
  std::int32_t MinBitsPerSecond = 0;
  std::int32_t MaxBitsPerSecond = 0;
};

// What an audio pin can produce (IAMStreamConfig::GetStreamCaps on audio pins).
struct AudioStreamConfigCaps {
  com::Guid guid;
  std::uint32_t MinimumChannels = 0;
  std::uint32_t MaximumChannels = 0;
  std::uint32_t ChannelsGranularity = 0;
  std::uint32_t MinimumBitsPerSample = 0;
  std::uint32_t MaximumBitsPerSample = 0;
  std::uint32_t BitsPerSampleGranularity = 0;
  std::uint32_t MinimumSampleFrequency = 0;
  std::uint32_t MaximumSampleFrequency = 0;
  std::uint32_t SampleFrequencyGranularity = 0;
};

#pragma pack(pop)

static_assert(sizeof(Rect) == 16);
static_assert(sizeof(VideoInfoHeader) == 88);
static_assert(offsetof(VideoInfoHeader, rcTarget) == 16);
static_assert(offsetof(VideoInfoHeader, dwBitRate) == 32);
static_assert(offsetof(VideoInfoHeader, dwBitErrorRate) == 36);
static_assert(offsetof(VideoInfoHeader, AvgTimePerFrame) == 40);
static_assert(offsetof(VideoInfoHeader, bmiHeader) == 48);
static_assert(sizeof(WaveFormatEx) == 18);
static_assert(offsetof(WaveFormatEx, nChannels) == 2);
static_assert(offsetof(WaveFormatEx, nSamplesPerSec) == 4);
static_assert(offsetof(WaveFormatEx, nAvgBytesPerSec) == 8);
static_assert(offsetof(WaveFormatEx, nBlockAlign) == 12);
static_assert(offsetof(WaveFormatEx, wBitsPerSample) == 14);
static_assert(offsetof(WaveFormatEx, cbSize) == 16);
static_assert(sizeof(VideoStreamConfigCaps) == 128);
static_assert(offsetof(VideoStreamConfigCaps, MinFrameInterval) == 104);
static_assert(offsetof(VideoStreamConfigCaps, MinBitsPerSecond) == 120);
static_assert(sizeof(AudioStreamConfigCaps) == 52);

// Bytes in one row of an uncompressed bitmap: rows are padded to 4 bytes.
constexpr std::uint32_t DibStride(std::int32_t width, std::uint32_t bit_count) {
  return ((static_cast<std::uint32_t>(width) * bit_count + 31) & ~31u) / 8;
}

// Bytes in an uncompressed bitmap with this header (a negative height marks top-down rows).
constexpr std::uint32_t DibImageSize(const BitmapInfoHeader& h) {
  std::int32_t height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  return DibStride(h.biWidth, h.biBitCount) * static_cast<std::uint32_t>(height);
}

}  // namespace vidane::dshow
