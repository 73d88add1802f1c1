// What the device-change and power window needs of an open camera (VideoDevice) beyond what the
// client operations already offer (clients/camera_backend.h gives its record and its recording
// state): the window its recording reports to, and its end at shut-down. The video device layer
// implements it; a server built without that layer passes none, and its VideoDeviceList stays
// empty.
//
// Every call is made with ServerLock held: on the PlugThread, or on the main thread at
// shut-down.
#pragma once

#include "runtime/core_names.h"

namespace vidane::runtime {

class VideoDeviceHooks {
 public:
  virtual ~VideoDeviceHooks() = default;

  // The window that receives the device's recording messages; 0 when none was named.
  virtual WindowHandle RecordingWindow(VideoDevice& device) = 0;

  // Stops the device's VideoThread, waiting until it has ended or 5000 ms have passed, and
  // deletes the device. The caller has already taken it out of VideoDeviceList.
  virtual void StopAndDelete(VideoDevice* device) REQUIRES(Process().server_lock) = 0;
};

}  // namespace vidane::runtime
