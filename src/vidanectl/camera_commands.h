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

#include "ipc/vidane_ctrl.h"
#include "platform/result.h"

namespace vidane::vidanectl {

struct CameraEntry {
  std::int32_t index = 0;
  std::string name;
  std::int32_t family = 0;
  std::int32_t state = 0;  // 0 available, 1 removed, 4 suspended
  std::uint32_t product_id = 0;
};

// Queries 13 and 14: every camera of the server's list, in list order.
Result<std::vector<CameraEntry>> ListCameras(ipc::IVidaneCtrl& ctrl);

// One line per camera: "INDEX  NAME  family=F  pid=0xPPPP  STATE"; "no cameras" when empty.
std::string FormatCameraList(const std::vector<CameraEntry>& cameras);

struct StillRequest {
  std::string file;                    // made absolute before it goes to the server
  std::optional<std::int32_t> camera;  // index in the list; none: the first camera
  std::optional<std::int32_t> width, height;
};

// Opens the camera (command 3), sets the picture size when asked (command 26), takes the still
// into the file (command 12 sub 0) and closes the camera (command 4) on every path. Errors say
// which step failed and the server's error code in words.
Status TakeStill(ipc::IVidaneCtrl& ctrl, const StillRequest& request);

// Opens a camera (command 3): index N of the list, or the first camera when none is given.
Status OpenCamera(ipc::IVidaneCtrl& ctrl, std::optional<std::int32_t> camera);

// The failure of one step: "STEP failed (error N: what it means)", from the client's error code.
Error StepFailed(ipc::IVidaneCtrl& ctrl, const std::string& step);

// A 32-bit little-endian value of a parameter block.
void WriteI32(std::uint8_t* p, std::int32_t value);

// "WxH" with both in 1..8192.
std::optional<std::pair<std::int32_t, std::int32_t>> ParseSize(const std::string& text);

}  // namespace vidane::vidanectl
