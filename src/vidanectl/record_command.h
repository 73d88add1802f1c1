// `vidanectl record`: a frame-by-frame capture, or a continuous recording, into an AVI file. Opens a camera, attaches a
// window of this process as its preview window (the server reports the file's size there), sets
// the compressor when one is asked for, starts the capture, adds one frame per interval and
// stops it, printing the file size the server reports at the start, after each frame and at the
// end.
//
// Threads: one caller at a time per client.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/result.h"
#include "vidane/client.h"

namespace vidane::vidanectl {

struct RecordRequest {
  std::string file;  // made absolute before it goes to the server
  // Frame by frame: this many frames, one per interval. Continuous (when `seconds` is given): a
  // recording of that many seconds at the interval's rate, or at the camera's own (`native`).
  std::int32_t frames = 1;
  std::optional<std::int32_t> seconds;
  bool native = false;
  bool audio = false;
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

// Runs a continuous recording of request.seconds seconds, or until `stop` is set (Ctrl-C),
// printing elapsed time, frames and file size once a second (one progress line rewritten in place
// when `terminal`), then the file's path, duration, frames and size. The frames come from the
// file's headers; a recording the server ends meanwhile (capture state no longer running) ends
// the wait.
Status RecordContinuous(libvidane::Client& client, const RecordRequest& request,
                        std::ostream& out, const std::atomic<bool>& stop, bool terminal);

}  // namespace vidane::vidanectl
