// `vidanectl record`: a frame-by-frame capture into an AVI file. Opens a camera, attaches a
// window of this process as its preview window (the server reports the file's size there), sets
// the compressor when one is asked for, starts the capture, adds one frame per interval and
// stops it, printing the file size the server reports at the start, after each frame and at the
// end.
//
// Threads: one caller at a time per client.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/result.h"
#include "vidane/client.h"

namespace vidane::vidanectl {

struct RecordRequest {
  std::string file;  // made absolute before it goes to the server
  std::int32_t frames = 1;
  std::int32_t interval_ms = 100;  // between frames, and the file's frame rate (1000 / interval)
  std::string codec = "none";      // none, mjpg or h264
  std::optional<std::int32_t> quality;  // 0..10000; none: the codec's default
  bool append = false;
  std::optional<std::int32_t> width, height;
  std::optional<std::int32_t> camera;  // index in the list; none: the first camera
};

// The four-character code of a codec name, 0 for "none"; nothing for a name not known.
std::optional<std::uint32_t> CodecCode(const std::string& name);

// Runs the capture; the camera is closed on every path. Errors say which step failed and why.
Status RecordFrames(libvidane::Client& client, const RecordRequest& request, std::ostream& out);

}  // namespace vidane::vidanectl
