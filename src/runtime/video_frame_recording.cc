/*
 * Writes a recording whose frames are grabbed from the stream one at a time. GrabFrame waits in
 * the FrameGrab, writes the picture inside the callback and informs the client windows afterwards.
 * lock_ guards the recorder and closed_, but the wait runs without it, so Close can come in
 * between. The callback takes it while holding the grab's locks, so code that holds lock_ must not
 * wait for a grab.
 */
#include "runtime/video_frame_recording.h"

#include "media/recorded_file_check.h"
#include "platform/log.h"
#include "runtime/notify_clients.h"

namespace vidane::runtime {

bool FrameRecording::Open(const std::string& path, const vfw::BitmapInfoHeader& header,
                          std::uint32_t frames_per_second, bool compress, vfw::FourCC code,
                          std::int32_t quality, std::int32_t key_interval, bool append) {
  platform::LockHolder holder(lock_);
  closed_ = false;
  return recorder_.OpenFile(path, header, frames_per_second, compress, code, quality,
                            key_interval, append);
}

std::uint32_t FrameRecording::Close() {
  platform::LockHolder holder(lock_);
  closed_ = true;
  recorder_.CloseFile();
  return recorder_.CurrentFileSize();
}

std::uint32_t FrameRecording::CurrentFileSize() {
  platform::LockHolder holder(lock_);
  return recorder_.CurrentFileSize();
}

CaptureSize FrameRecording::frame_size() {
  platform::LockHolder holder(lock_);
  return CaptureSize{recorder_.frame_width(), recorder_.frame_height()};
}

bool FrameRecording::GrabFrame(FrameGrab& grab, ClientWindows& windows,
                               WindowHandle record_window) {
  enum class Outcome { kWritten, kClosed, kWrongSize, kRecorderFailed };
  // Stays kClosed when the callback returns early: a recording closed during the wait ends the
  // grab with true and nothing written.
  Outcome outcome = Outcome::kClosed;
  std::string path;
  std::uint32_t size = 0;
  CaptureSize got;
  const bool came = grab.Wait([&](std::span<const std::uint8_t> picture, std::int32_t width,
                                  std::int32_t height) {
    platform::LockHolder holder(lock_);
    if (closed_ || !recorder_.is_open()) return;
    // Copied out because the messages below are made after the lock is released, when the recorder
    // may already have changed.
    path = recorder_.path();
    got = CaptureSize{width, height};
    if (width != recorder_.frame_width() || height != recorder_.frame_height()) {
      outcome = Outcome::kWrongSize;
      return;
    }
    outcome = recorder_.WriteFrame(picture.data(), static_cast<std::uint32_t>(picture.size()),
                                   true, 0, 0)
                  ? Outcome::kWritten
                  : Outcome::kRecorderFailed;
    size = recorder_.CurrentFileSize();
  });
  if (!came) {
    // Nothing is written: an earlier picture must not pass for this one.
    VIDANE_LOG_ERROR("recording", "frame grab: no frame came within %u ms", FrameGrab::kTimeoutMs);
    return false;
  }
  switch (outcome) {
    case Outcome::kClosed:
      return true;
    case Outcome::kWrongSize:
      VIDANE_LOG_ERROR("recording", "%s: the camera delivered a %dx%d frame, not of the recording's size",
                       path.c_str(), got.width, got.height);
      return false;
    case Outcome::kRecorderFailed: {
      // Clients hear of the end first; then the recording window gets the result of checking the
      // file. Both happen outside the locks.
      NotifyClients(windows, notify::kRecordingEnded, 0, 0);
      const std::int32_t check = media::CheckRecordedFile(path);
      PostToClientWindow(windows, record_window, targeted::kRecordingFinished, 0, check);
      return false;
    }
    case Outcome::kWritten:
      if (record_window != 0) {
        PostToClientWindow(windows, record_window, targeted::kRecorderProgress, 0,
                           static_cast<std::intptr_t>(size));
      }
      return true;
  }
  return false;
}

}  // namespace vidane::runtime
