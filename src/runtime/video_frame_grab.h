// One frame taken from a VideoDevice's stream on request: the frame-by-frame captures ask for the
// next frame, the frame processing copies it here as a 24-bit bottom-up picture, and the asker
// takes it from here.
//
// Threads: Wait runs on command threads without ServerLock, one at a time per device (later
// callers wait their turn); Pending and Take run on the camera's streaming thread under
// ServerLock; End under ServerLock when the device's camera closes. The buffer is guarded by
// lock_, which is taken after ServerLock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <span>
#include <vector>

#include "dshow/formats.h"
#include "filters/frame_hooks.h"
#include "platform/lock.h"
#include "platform/thread_annotations.h"

namespace vidane::platform {
class Clock;
}

namespace vidane::runtime {

class FrameGrab {
 public:
  // The asker looks for its frame every 30 ms and gives up after 5000 ms.
  static constexpr std::uint32_t kPollMs = 30;
  static constexpr std::uint32_t kTimeoutMs = 5000;

  // `clock` (null: the process clock) times the wait; it must outlive the grab.
  explicit FrameGrab(platform::Clock* clock) : clock_(clock) {}
  FrameGrab(const FrameGrab&) = delete;
  FrameGrab& operator=(const FrameGrab&) = delete;

  // A grab waits for the next frame.
  bool Pending() const { return requested_.load(); }
  // The frame processing's part: copies the frame (uncompressed RGB of any layout the camera
  // sends) for the waiting grab. A frame that cannot be copied leaves the grab waiting.
  void Take(const dshow::BitmapInfoHeader& frame, const filters::FrameData& data)
      EXCLUDES(lock_);

  // Asks for the next frame and waits for it; `use` is then called with the picture (24-bit
  // bottom-up rows of width x height) while no other grab of this device can change it. False,
  // without calling `use`, when no frame came within 5000 ms or the camera closed: a time-out
  // never hands on an earlier picture.
  template <class Use>
  bool Wait(Use&& use) EXCLUDES(lock_, call_lock_) {
    platform::LockHolder call(call_lock_);
    platform::LockHolder holder(lock_);
    if (!WaitForFrame()) return false;
    use(std::span<const std::uint8_t>(picture_), width_, height_);
    return true;
  }

  // The camera closed: waiting grabs give up now and later ones at once.
  void End() EXCLUDES(lock_);

 private:
  bool WaitForFrame() REQUIRES(lock_);
  platform::Clock& GrabClock();

  platform::Clock* const clock_;
  std::atomic<bool> requested_{false};
  platform::Lock call_lock_;  // one grab at a time; taken before lock_
  platform::Lock lock_;
  std::condition_variable done_;
  bool ended_ GUARDED_BY(lock_) = false;
  bool filled_ GUARDED_BY(lock_) = false;
  std::vector<std::uint8_t> picture_ GUARDED_BY(lock_);
  std::int32_t width_ GUARDED_BY(lock_) = 0;
  std::int32_t height_ GUARDED_BY(lock_) = 0;
};

}  // namespace vidane::runtime
