// A frame-by-frame recording (capture mode 3): one client's AviRecorder, fed one frame per
// request from the VideoDevice's FrameGrab, with the messages that report it to the recording
// window: 1628 with the file size after every frame, and when the recorder gives up (disk full,
// too many failed frames) 1560 to every client and 1544 with the file check's result.
//
// The owning client holds it through a shared pointer, and so does a frame grab while it runs
// without ServerLock: a StopCapture or CloseDevice meanwhile closes the file (waiting for a frame
// being written) but never destroys what the grab uses.
//
// Threads: Open, Close and the accessors under ServerLock on command threads; GrabFrame on a
// command thread without ServerLock. The recorder is guarded by lock_, taken after ServerLock and
// after the FrameGrab's own lock; nothing is posted while lock_ is held.
#pragma once

#include <cstdint>
#include <string>

#include "media/avi_recorder.h"
#include "platform/lock.h"
#include "platform/thread_annotations.h"
#include "core/process_state.h"
#include "runtime/video_device.h"
#include "runtime/video_frame_grab.h"

namespace vidane::runtime {

class ClientWindows;

class FrameRecording {
 public:
  explicit FrameRecording(std::int32_t mode, media::RecorderEnvironment environment = {})
      : mode_(mode), recorder_(std::move(environment)) {}
  FrameRecording(const FrameRecording&) = delete;
  FrameRecording& operator=(const FrameRecording&) = delete;

  std::int32_t mode() const { return mode_; }

  // Opens the recorder (AviRecorder::OpenFile).
  bool Open(const std::string& path, const vfw::BitmapInfoHeader& header,
            std::uint32_t frames_per_second, bool compress, vfw::FourCC code,
            std::int32_t quality, std::int32_t key_interval, bool append) EXCLUDES(lock_);
  // Closes the file, once a frame being written is in it, and answers its final size. Later
  // grabs write nothing.
  std::uint32_t Close() EXCLUDES(lock_);
  std::uint32_t CurrentFileSize() EXCLUDES(lock_);
  // The size of the recorder's frames.
  CaptureSize frame_size() EXCLUDES(lock_);

  // Takes the next frame from `grab` and appends it. True when it was written or a failure is
  // still tolerated (1628 to `record_window`), and when the recording was closed meanwhile
  // (nothing written). False when no frame came within 5000 ms or it was not of the recorder's
  // size (nothing written, no message), or when the recorder gave up (1560 to every client,
  // 1544 to `record_window`).
  bool GrabFrame(FrameGrab& grab, ClientWindows& windows, WindowHandle record_window)
      EXCLUDES(lock_, Process().server_lock);

 private:
  const std::int32_t mode_;
  platform::Lock lock_;
  media::AviRecorder recorder_ GUARDED_BY(lock_);
  bool closed_ GUARDED_BY(lock_) = false;
};

}  // namespace vidane::runtime
