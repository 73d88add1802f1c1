/*
 * Passes one camera frame from the streaming thread to a waiting caller. WaitForFrame raises
 * requested_ and sleeps on done_; Take fills picture_, clears the request and wakes the sleeper.
 * lock_ guards the picture on both sides, and because the wait gives it up while sleeping, Take
 * can get in. End makes the present wait and later ones fail.
 */
#include "runtime/video_frame_grab.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "runtime/video_frame_pixels.h"
#include "vfw/bitmap_info.h"

namespace vidane::runtime {

platform::Clock& FrameGrab::GrabClock() { return clock_ ? *clock_ : platform::ProcessClock(); }

void FrameGrab::Take(const dshow::BitmapInfoHeader& frame, const filters::FrameData& data) {
  {
    platform::LockHolder holder(lock_);
    // The asker gave up meanwhile.
    if (!requested_.load()) return;
    const std::int32_t width = frame.biWidth;
    const std::int32_t rows = frame.biHeight < 0 ? -frame.biHeight : frame.biHeight;
    if (!IsUncompressedFrame(frame) || width <= 0 || rows <= 0 || width > vfw::kMaxDimension ||
        rows > vfw::kMaxDimension) {
      VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, "recording",
                              "frame grab: a %dx%d frame of %s cannot be copied", width, rows,
                              vfw::FourCCText(frame.biCompression).c_str());
      return;
    }
    picture_.resize(vfw::Rgb24ImageSize(width, rows));
    FrameToRgb24(frame, data.data, data.data ? data.size : 0, picture_.data());
    width_ = width;
    height_ = rows;
    filled_ = true;
    requested_.store(false);
  }
  done_.notify_all();
}

bool FrameGrab::WaitForFrame() {
  if (ended_) return false;
  platform::Clock& clock = GrabClock();
  // Cleared before the request goes out, so the picture of an earlier grab cannot end this wait.
  filled_ = false;
  requested_.store(true);
  const std::uint32_t start = clock.TickCount();
  bool taken = false;
  for (;;) {
    taken = clock.WaitFor(done_, lock_, kPollMs, [this]() NO_THREAD_SAFETY_ANALYSIS {
      return filled_ || ended_;
    });
    if (taken || platform::TicksBetween(start, clock.TickCount()) >= kTimeoutMs) break;
  }
  requested_.store(false);
  // `taken` is also true when End woke the wait, hence the further tests.
  return taken && filled_ && !ended_;
}

void FrameGrab::End() {
  {
    platform::LockHolder holder(lock_);
    ended_ = true;
    requested_.store(false);
  }
  done_.notify_all();
}

}  // namespace vidane::runtime
