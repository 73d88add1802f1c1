// VideoDevice: stills taken from the video stream or the camera's still pin.
#include "runtime/video_device.h"

namespace vidane::runtime {

bool VideoDevice::FillStillBuffer(const filters::FrameData& /*data*/) { return false; }

}  // namespace vidane::runtime
