// Motion detection on a VideoDevice's frames: the running detector, the frames it has seen, the
// window its messages go to, and the settling period.
//
// Every processed frame goes through the detector while one runs. For 2000 ms after the motion
// clock was restarted (camera open, size change, a client arming) the detector settles: nothing
// is measured, and the motion window gets 1533 (1, 0) once. The first measured frame becomes the
// reference and brings 1533 (2, 0); every later one 1533 (0, level), level being the percentage
// of the grid's blocks that changed. The two state messages go only to a live window; the level
// goes to the stored handle whatever it names.
//
// Threads: the owning VideoDevice keeps it under ServerLock; every call is made with that lock
// held (command threads, the VideoThread, the camera's streaming thread).
#pragma once

#include <cstdint>
#include <memory>

#include "dshow/formats.h"
#include "filters/frame_hooks.h"
#include "media/motion_detector.h"
#include "runtime/core_names.h"

namespace vidane::platform {
class Clock;
}

namespace vidane::runtime {

class ClientWindows;

class VideoMotion {
 public:
  // After a restart of the motion clock the detector settles this long before it measures.
  static constexpr std::uint32_t kSettleMs = 2000;

  // `windows` (may be null: nothing is posted) and `clock` (null: the process clock) outlive it.
  VideoMotion(ClientWindows* windows, platform::Clock* clock) : windows_(windows), clock_(clock) {}
  VideoMotion(const VideoMotion&) = delete;
  VideoMotion& operator=(const VideoMotion&) = delete;

  // Posts 1533 (2, 0) to the motion window, drops the running detector and, when on, starts a new
  // one, whose sensitivity the caller sets before it lets go of ServerLock.
  void Enable(bool on);
  bool Running() const { return detector_ != nullptr; }
  // Starts a detector unless one runs.
  void Start();
  void Stop() { Enable(false); }
  // The running detector takes its next frame as the reference and counts frames from 0; nothing
  // when none runs (before camera property changes, stills and frame grabs, so that the picture
  // change they cause does not count as motion).
  void Reset();
  // Gives the running detector the sensitivity (its quantiser step, media/motion_quantiser.h);
  // false when none runs.
  bool SetSensitivity(std::int32_t value);
  // Frames that reached the running detector since it was started or reset; 0 without one.
  std::uint32_t FrameCount() const { return detector_ ? frames_ : 0; }
  // The settling period starts again now.
  void RestartClock();
  WindowHandle window() const { return window_; }
  void set_window(WindowHandle w) { window_ = w; }

  // One processed frame, described by `header` (decoded frames are 24-bit whatever the camera
  // sends); nothing while no detector runs.
  void Process(const dshow::BitmapInfoHeader& header, const filters::FrameData& data);

  // Drops the detector without a message (the device's end).
  void Drop() { detector_.reset(); }

 private:
  std::uint32_t Now() const;

  ClientWindows* const windows_;
  platform::Clock* const clock_;
  std::unique_ptr<media::MotionDetector> detector_;
  std::uint32_t frames_ = 0;
  WindowHandle window_ = 0;
  std::uint32_t clock_start_ = 0;
  bool settle_sent_ = false;
  bool active_sent_ = false;
};

}  // namespace vidane::runtime
