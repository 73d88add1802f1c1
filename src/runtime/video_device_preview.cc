// VideoDevice: drawing the frames into the preview windows.
#include "runtime/video_device.h"

namespace vidane::runtime {

void VideoDevice::InvalidatePreview(const PreviewWindow& /*entry*/) {}

void VideoDevice::DrawPreview(const dshow::BitmapInfoHeader& /*frame_header*/,
                              const filters::FrameData& /*data*/) {}

}  // namespace vidane::runtime
