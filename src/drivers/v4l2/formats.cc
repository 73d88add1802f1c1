/*
 * Walks the kernel's nested lists of pixel formats, frame sizes and frame intervals and flattens
 * them into CameraFormat entries, which are later turned into media types. DibCodeOf is the gate:
 * a format without a code never enters the list, which is why Code() may dereference its result
 * for listed entries. Intervals hands back a sorted list with at least one entry, and Type relies
 * on that when it takes the front one. No state is kept, so EnumerateFormats asks the device anew
 * at each call.
 */
#include "drivers/v4l2/formats.h"

#include <linux/videodev2.h>

#include <algorithm>

#include "dshow/media_guids.h"
#include "platform/log.h"

namespace vidane::drivers::v4l2 {
namespace {

constexpr char kLog[] = "driver";
constexpr std::int64_t kUnitsPerSecond = 10'000'000;
constexpr std::int64_t kDefaultInterval = kUnitsPerSecond / 30;

// Sizes tried within a camera's stepwise or continuous range.
constexpr std::pair<std::uint32_t, std::uint32_t> kStepwiseSizes[] = {
    {160, 120}, {320, 240}, {352, 288}, {640, 480}, {800, 600}, {1280, 720}, {1920, 1080}};

// A zero denominator gives 0, which the callers drop as no interval. 1/30 s becomes 10,000,000 /
// 30 = 333,333 units, the remainder cut off.
std::int64_t Units(const v4l2_fract& f) {
  return f.denominator ? std::int64_t{f.numerator} * kUnitsPerSecond / f.denominator : 0;
}

std::vector<std::int64_t> Intervals(DeviceFile& file, std::uint32_t pixel_format,
                                    std::uint32_t width, std::uint32_t height) {
  std::vector<std::int64_t> intervals;
  for (std::uint32_t i = 0;; ++i) {
    v4l2_frmivalenum e{};
    e.index = i;
    e.pixel_format = pixel_format;
    e.width = width;
    e.height = height;
    // The kernel has no count to ask for; the first index it refuses ends the list.
    if (file.Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &e) != 0) break;
    if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      if (std::int64_t u = Units(e.discrete)) intervals.push_back(u);
      continue;
    }
    // A range: its fastest and slowest ends.
    if (std::int64_t u = Units(e.stepwise.min)) intervals.push_back(u);
    if (std::int64_t u = Units(e.stepwise.max)) intervals.push_back(u);
    break;
  }
  // The shortest interval, the fastest rate, comes first. unique only removes equal neighbours, so
  // the sort must precede it.
  std::sort(intervals.begin(), intervals.end());
  intervals.erase(std::unique(intervals.begin(), intervals.end()), intervals.end());
  // Keeps front() valid and non-zero for Type, which divides by the interval.
  if (intervals.empty()) intervals.push_back(kDefaultInterval);
  return intervals;
}

}  // namespace

std::optional<DibCode> DibCodeOf(std::uint32_t pixel_format) {
  switch (pixel_format) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
      return DibCode{dshow::MakeFourcc('M', 'J', 'P', 'G'), 24};
    case V4L2_PIX_FMT_YUYV:
      return DibCode{dshow::MakeFourcc('Y', 'U', 'Y', '2'), 16};
    case V4L2_PIX_FMT_UYVY:
      return DibCode{dshow::MakeFourcc('U', 'Y', 'V', 'Y'), 16};
    case V4L2_PIX_FMT_NV12:
      return DibCode{dshow::MakeFourcc('N', 'V', '1', '2'), 12};
    case V4L2_PIX_FMT_YUV420:
      return DibCode{dshow::MakeFourcc('I', '4', '2', '0'), 12};
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB24:
      return DibCode{dshow::BI_RGB, 24};
    default:
      return std::nullopt;
  }
}

std::string FourccText(std::uint32_t code) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // The first character sits in the lowest byte; unprintable bytes become '?' to keep log lines
    // readable.
    const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

std::uint32_t CameraFormat::MaxFrameBytes() const {
  const DibCode code = Code();
  if (code.compression == dshow::BI_RGB) return dshow::DibStride(std::int32_t(width), 24) * height;
  // 4:2:0 has a full luma plane and two chroma planes of half width and height, rounded up for odd
  // sizes. 640x480 gives 307,200 + 2 * 320 * 240 = 460,800 bytes.
  if (code.bit_count == 12) return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
  return width * height * 2;  // 4:2:2, and room for any compressed frame
}

dshow::MediaType CameraFormat::Type(std::int64_t interval) const {
  dshow::VideoInfoHeader vih;
  vih.AvgTimePerFrame = interval ? interval : intervals.front();
  dshow::BitmapInfoHeader& h = vih.bmiHeader;
  const DibCode code = Code();
  h.biSize = sizeof(dshow::BitmapInfoHeader);
  h.biWidth = static_cast<std::int32_t>(width);
  h.biHeight = static_cast<std::int32_t>(height);
  h.biPlanes = 1;
  h.biBitCount = code.bit_count;
  h.biCompression = code.compression;
  h.biSizeImage = MaxFrameBytes();
  // 640x480 YUYV at 333,333 units is 614,400 * 8 bits per frame, or 147,456,147 bits per second.
  // The field has 32 bits, so larger rates are capped instead of wrapping.
  vih.dwBitRate = static_cast<std::uint32_t>(std::min<std::int64_t>(
      std::int64_t{h.biSizeImage} * 8 * kUnitsPerSecond / vih.AvgTimePerFrame, UINT32_MAX));
  return dshow::MakeVideoType(vih);
}

std::vector<CameraFormat> EnumerateFormats(DeviceFile& file, const std::string& who) {
  std::vector<CameraFormat> formats;
  for (std::uint32_t i = 0;; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (file.Ioctl(VIDIOC_ENUM_FMT, &desc) != 0) break;
    const std::optional<DibCode> code = DibCodeOf(desc.pixelformat);
    if (!code) {
      VIDANE_LOG_INFO(kLog, "%s: format %s (%s) skipped: no decoder for it", who.c_str(),
                      FourccText(desc.pixelformat).c_str(),
                      reinterpret_cast<const char*>(desc.description));
      continue;
    }
    // A camera offering both byte orders of 24-bit RGB lists each size once.
    const bool rgb = code->compression == dshow::BI_RGB;
    // For RGB the entry added first wins, so its pixel_format, and with it the byte order, is the
    // one the camera listed earlier.
    auto add = [&](std::uint32_t w, std::uint32_t h) {
      for (const CameraFormat& f : formats) {
        if (rgb && f.width == w && f.height == h && f.Code().compression == dshow::BI_RGB) return;
      }
      formats.push_back({desc.pixelformat, w, h, Intervals(file, desc.pixelformat, w, h)});
    };
    for (std::uint32_t s = 0;; ++s) {
      v4l2_frmsizeenum size{};
      size.index = s;
      size.pixel_format = desc.pixelformat;
      if (file.Ioctl(VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        add(size.discrete.width, size.discrete.height);
        continue;
      }
      const v4l2_frmsize_stepwise& r = size.stepwise;
      for (auto [w, h] : kStepwiseSizes) {
        if (w < r.min_width || w > r.max_width || h < r.min_height || h > r.max_height) continue;
        // Steps count from the range's minimum, not from 0: with a minimum of 48 and a step of 16,
        // width 160 fits because 112 is 7 steps. Testing for a step above 1 also avoids a modulo
        // by zero.
        if (r.step_width > 1 && (w - r.min_width) % r.step_width != 0) continue;
        if (r.step_height > 1 && (h - r.min_height) % r.step_height != 0) continue;
        add(w, h);
      }
      // One range entry describes all sizes of the format, so there is no next index to ask for.
      break;
    }
  }
  return formats;
}

}  // namespace vidane::drivers::v4l2
