// The camera's capture formats as the media framework sees them: V4L2 pixel formats, frame sizes
// and frame intervals become VIDEOINFOHEADER capabilities of the formats the codec layer reads.
//
//   V4L2 pixel format   bitmap header (biCompression / biBitCount)
//   MJPG, JPEG          MJPG / 24
//   YUYV                YUY2 / 16
//   UYVY                UYVY / 16
//   NV12                NV12 / 12
//   YU12 (YUV420)       I420 / 12
//   BGR3, RGB3          BI_RGB / 24 (the driver turns the camera's top-down rows upright)
//
// Other formats (H.264, Bayer, grey, ...) are skipped with one log line each.
// Threads: no state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drivers/v4l2/device_access.h"
#include "dshow/formats.h"
#include "dshow/media_type.h"

namespace vidane::drivers::v4l2 {

struct DibCode {
  std::uint32_t compression = 0;
  std::uint16_t bit_count = 0;
};

// The bitmap header's code for a V4L2 pixel format, or nothing when the codec layer cannot read it.
std::optional<DibCode> DibCodeOf(std::uint32_t pixel_format);
// "YUYV" for a pixel format code.
std::string FourccText(std::uint32_t code);

// One size of one pixel format with its frame intervals (100 ns units, fastest first).
struct CameraFormat {
  std::uint32_t pixel_format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::int64_t> intervals;

  DibCode Code() const { return *DibCodeOf(pixel_format); }
  // The bytes a frame of this format takes at most.
  std::uint32_t MaxFrameBytes() const;
  // The capability as a media type: video, FORMAT_VideoInfo, the subtype of its code, the
  // fastest interval (or `interval` when it is not 0).
  dshow::MediaType Type(std::int64_t interval = 0) const;
};

// Every capture format, size and interval the camera lists and the codec layer reads, in the
// camera's order. `who` names the camera in log lines.
std::vector<CameraFormat> EnumerateFormats(DeviceFile& file, const std::string& who);

}  // namespace vidane::drivers::v4l2
