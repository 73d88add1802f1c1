// The camera commands of vidanectl for people: `list` (the cameras the server knows) and `still`
// (open a camera, take one picture into a BMP file, close it), with the steps they share with
// `motion`. They run on one VidaneCtrl object through the same commands and queries any client
// uses.
//
// Threads: one caller at a time per object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "vidane/controller.h"

namespace vidane::vidanectl {

struct CameraEntry {
  std::int32_t index = 0;
  std::string name;
  std::int32_t family = 0;
  std::int32_t state = 0;  // DeviceRecord::kState...
  std::uint32_t product_id = 0;
  // The driver the camera comes from: "v4l2" for a camera whose device path is its sysfs path,
  // else "sim".
  std::string driver;
};

// Every camera of the server's list, in list order.
Result<std::vector<CameraEntry>> ListCameras(libvidane::Controller& controller);

// One line per camera: "INDEX  NAME  family=F  pid=0xPPPP  STATE  driver=D"; "no cameras" when
// empty.
std::string FormatCameraList(const std::vector<CameraEntry>& cameras);

struct StillRequest {
  std::string file;                    // made absolute before it goes to the server
  std::optional<std::int32_t> camera;  // index in the list; none: the first camera
  std::optional<std::int32_t> width, height;
};

// Opens the camera, sets the picture size when asked, takes the still into the file and closes
// the camera on every path. Errors say which step failed and the server's error code in words.
Status TakeStill(libvidane::Controller& controller, const StillRequest& request);

// Opens a camera: index N of the list, or the first camera when none is given.
Status OpenCamera(libvidane::Controller& controller, std::optional<std::int32_t> camera);

// "WxH" with both in 1..8192.
std::optional<std::pair<std::int32_t, std::int32_t>> ParseSize(const std::string& text);

}  // namespace vidane::vidanectl
