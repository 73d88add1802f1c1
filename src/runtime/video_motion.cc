/*
 * Sorts each processed frame into one of three uses: settling, reference, or measured level.
 * RestartClock clears both sent flags and starts the period that Process checks, while Enable
 * swaps the detector and leaves clock and flags alone. A caller that wants a new settling period
 * therefore calls RestartClock as well.
 */
#include "runtime/video_motion.h"

#include "platform/clock.h"
#include "runtime/notify_clients.h"

namespace vidane::runtime {

void VideoMotion::Enable(bool on) {
  if (windows_) {
    PostToClientWindow(*windows_, window_, targeted::kMotion, targeted::kMotionStateChanged);
  }
  detector_.reset();
  frames_ = 0;
  if (on) detector_ = std::make_unique<media::MotionDetector>();
}

void VideoMotion::Start() {
  if (!detector_) Enable(true);
}

void VideoMotion::Reset() {
  if (!detector_) return;
  detector_->ResetReference();
  frames_ = 0;
}

bool VideoMotion::SetSensitivity(std::int32_t value) {
  if (!detector_) return false;
  detector_->SetSensitivity(value);
  return true;
}

void VideoMotion::RestartClock() {
  clock_start_ = Now();
  settle_sent_ = false;
  active_sent_ = false;
}

void VideoMotion::Process(const dshow::BitmapInfoHeader& header, const filters::FrameData& data) {
  if (!detector_) return;
  ++frames_;
  const bool live_window = windows_ && window_ != 0 && windows_->IsWindow(window_);
  // The limit is inclusive: a frame at 2000 ms still settles, one at 2001 ms is measured. Dropping
  // the reference each time keeps a settling picture from becoming the one later frames are
  // compared with.
  if (platform::TicksBetween(clock_start_, Now()) <= kSettleMs) {
    detector_->ResetReference();
    if (!settle_sent_ && live_window) {
      windows_->Post(window_, targeted::kMotion, targeted::kMotionSettling, 0);
      settle_sent_ = true;
    }
    return;
  }
  // The header describes the bytes handed on, so the detector never reads them with another
  // pixel size.
  const std::int32_t changed = detector_->Analyse(header, {data.data, data.size});
  // Without a live window the flag stays clear, so frames are still analysed but end here and no
  // level is posted.
  if (!active_sent_) {
    // The first measured frame is the reference; its result is not sent.
    if (live_window) {
      windows_->Post(window_, targeted::kMotion, targeted::kMotionStateChanged, 0);
      active_sent_ = true;
    }
    return;
  }
  if (windows_) {
    windows_->Post(window_, targeted::kMotion, targeted::kMotionLevel, detector_->Level(changed));
  }
}

std::uint32_t VideoMotion::Now() const {
  return clock_ ? clock_->TickCount() : platform::TickCount();
}

}  // namespace vidane::runtime
