// `vidanectl motion`: opens a camera, switches motion detection on for a window of this process
// and prints what the server reports about it: the state messages by name ("on", "settling",
// "measuring") and then one line per analysed frame with the level (the percentage of image
// blocks that changed) and a bar of up to 20 characters.
//
// Threads: one caller at a time per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/result.h"
#include "vidane/client.h"

namespace vidane::vidanectl {

struct MotionRequest {
  std::optional<std::int32_t> camera;         // index in the list; none: the first camera
  std::chrono::milliseconds duration{10000};  // how long to watch
  std::optional<std::int32_t> sensitivity;    // none: the client's stored sensitivity
};

// One line for message 1533 with this wparam and lparam; `measured` says whether the detector has
// settled already (the state message 2 means "switched on" before and "measuring" after).
std::string FormatMotionMessage(std::uint64_t wparam, std::int64_t lparam, bool measured);

// Opens the camera, attaches a window as its preview window, sets the sensitivity when asked,
// arms detection (property 19), prints a line per motion message for the duration, then switches
// detection off and closes the camera. Errors say which step failed and why.
Status WatchMotion(libvidane::Client& client, const MotionRequest& request, std::ostream& out);

}  // namespace vidane::vidanectl
