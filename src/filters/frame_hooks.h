// How the frame sink filters hand frames to server code: the FrameData record, the FrameCallback
// of the video sink and the FrameListener of the still sink.
//
// Both hooks are called on the camera graph's streaming thread with the sink's filter lock held,
// once per frame, with:
//   input_header  the bitmap header of the pin's connection format;
//   sample        the media sample being received;
//   frame_header  the header that describes the frame data (the connection header, or for the
//                 video sink's decoded frames the 24-bit RGB output header);
//   data          where the frame's bytes are and how many;
//   run_start     the sink's run start time (100 ns units).
// Nothing the hooks are given may be kept after they return: the record, the headers and the frame
// bytes belong to the sink and are reused for the next frame.
#pragma once

#include <cstdint>
#include <functional>

#include "com/hresult.h"
#include "dshow/filter_interfaces.h"
#include "dshow/formats.h"

namespace vidane::filters {

// One frame as the sink hands it on. Both size fields carry the same value.
struct FrameData {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t length = 0;
};

using FrameCallback =
    std::function<void(const dshow::BitmapInfoHeader& input_header, dshow::IMediaSample* sample,
                       const dshow::BitmapInfoHeader& frame_header, const FrameData& data,
                       const dshow::ReferenceTime& run_start)>;

class FrameListener {
 public:
  virtual ~FrameListener() = default;
  // The sink does not look at the result.
  virtual com::HRESULT OnFrame(const dshow::BitmapInfoHeader& input_header,
                               dshow::IMediaSample* sample,
                               const dshow::BitmapInfoHeader& frame_header, const FrameData& data,
                               const dshow::ReferenceTime& run_start) = 0;
};

}  // namespace vidane::filters
