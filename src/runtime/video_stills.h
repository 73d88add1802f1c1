// VideoStills: the stills of one VideoDevice. A picture comes either from the video stream (the
// next frame the camera delivers, at a size the camera is switched to for that one frame) or from
// the camera's own still pin; it goes into a client's buffer (a 40-byte bitmap information header
// followed by bottom-up 24-bit rows) or into a BMP file. The shutter sound plays for each and the
// picture may be handed to StillProcessor.
//
// A still from the stream is a request the device's frame processing answers: it converts (or
// decodes) the next frame into the still buffer and clears the request; the waiting caller looks
// every 50 ms and gives up after 15000 ms. A still from the still pin waits up to 12 s for the
// camera's frame (device/still_pin_path.h).
//
// Threads: CaptureStill, CaptureHardwareStill and SaveStillBitmap run on a command thread without
// ServerLock (the frame that answers them is processed under it on the streaming thread); they
// take it briefly to read and switch sizes. One still at a time; a second caller waits for the
// first. FillStillBuffer runs on the streaming thread under ServerLock. End runs under ServerLock
// (or in the device's destructor); the still lock is taken after ServerLock, never before it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "dshow/formats.h"
#include "filters/frame_hooks.h"
#include "platform/lock.h"
#include "platform/pages.h"
#include "platform/thread_annotations.h"
#include "runtime/core_names.h"

namespace vidane::platform {
class Clock;
}  // namespace vidane::platform

namespace vidane::runtime {

class CameraDeviceApi;
class ShutterSound;
class VideoDevice;

class VideoStills {
 public:
  // A still request is checked every 50 ms and given up after 15000 ms.
  static constexpr std::uint32_t kStillPollMs = 50;
  static constexpr std::uint32_t kStillTimeoutMs = 15000;
  // The bitmap information header in front of a still's pixel rows, and the BMP file header in
  // front of that.
  static constexpr std::size_t kBitmapInfoHeaderBytes = 40;
  static constexpr std::size_t kBmpFileHeaderBytes = 14;
  // The widest and tallest still (the codecs' limit); larger ones are refused.
  static constexpr std::int32_t kMaxStillSide = 16384;

  // `device` owns this object. Null `clock`: the process clock; null `sound`: stills are silent.
  VideoStills(VideoDevice& device, platform::Clock* clock, ShutterSound* sound);
  VideoStills(const VideoStills&) = delete;
  VideoStills& operator=(const VideoStills&) = delete;

  // Bytes of a BMP file image of a 24-bit width x height picture (each side 1 to kMaxStillSide):
  // the 14-byte file header, the 40-byte information header and the rows (stride x height).
  static std::size_t BmpImageBytes(std::int32_t width, std::int32_t height);
  // Writes the 14-byte BMP file header of such a picture at `at`.
  static void WriteBmpFileHeader(std::uint8_t* at, std::int32_t width, std::int32_t height);

  // Takes the next frame at width x height (switching the camera to that size for one frame and
  // back when it streams another) and writes a 40-byte 24-bit header and the bottom-up pixel rows
  // to `destination`, which must hold 40 + stride x height bytes. The frame is converted as its
  // own header describes it (16-, 24- or 32-bit RGB, or decoded), so `bit_count` is accepted and
  // not needed. The shutter sound (`sound`, when not empty) starts first. With `hand_off` the
  // picture goes to StillProcessor as well. The last three values are accepted and not used. True
  // when a picture of this request was written; false when none came within 15000 ms or the frame
  // that came is not width x height (the destination then holds the header only).
  bool CaptureStill(std::span<std::uint8_t> destination, std::uint16_t width, std::uint16_t height,
                    std::uint16_t bit_count, const std::string& sound, std::int32_t hand_off,
                    std::int32_t value1, std::int32_t value2, std::int32_t value3)
      EXCLUDES(Process().server_lock, still_lock_, call_lock_);
  // A picture from the camera's own still pin into `picture` (a 40-byte header and the rows; the
  // header gets the still pin's size, and a frame larger than the rows' room is refused). The
  // shutter sound follows the picture. False without a still pin, when the trigger is refused,
  // when no frame fits within 12 s, or once the camera is closed.
  bool CaptureHardwareStill(std::span<std::uint8_t> picture, const std::string& sound,
                            std::int32_t hand_off)
      EXCLUDES(Process().server_lock, still_lock_, call_lock_);
  // CaptureStill into a BMP file at `path` (created or replaced, written through to the disk).
  // A width or height of 0 stands for the current capture size. True when the whole file was
  // written and closed; otherwise false and no file is left.
  bool SaveStillBitmap(const std::string& path, std::int32_t width, std::int32_t height,
                       std::uint16_t bit_count, const std::string& sound, std::int32_t hand_off,
                       std::int32_t value1, std::int32_t value2)
      EXCLUDES(Process().server_lock, still_lock_, call_lock_);

  // --- The frame processing's side (streaming thread, ServerLock held).

  // A still from the stream waits for a frame.
  bool Requested() const { return requested_.load(); }
  // A still from the stream is being taken: frames are not drawn or used for motion meanwhile.
  bool Busy() const { return busy_.load(); }
  // Converts (or decodes) the frame, as its header describes it, into the still buffer for a
  // pending request; false when it could not, leaving the request pending.
  bool FillStillBuffer(const dshow::BitmapInfoHeader& frame, const filters::FrameData& data)
      REQUIRES(Process().server_lock) EXCLUDES(still_lock_);

  // --- The device's end.

  // No still is taken any more; a still from the stream waiting for a frame fails at once.
  void End() EXCLUDES(still_lock_);
  // Waits until no still pin picture works on the camera (the camera's close makes one fail).
  void WaitForHardwareStills() EXCLUDES(still_lock_);

 private:
  // Requests a frame from the frame processing and waits for it (50 ms per round, 15000 ms in all
  // on the device's clock). The still buffer when this request's frame arrived; null after a
  // time-out, so that an earlier picture is never taken for a new one.
  const std::uint8_t* WaitForStill() REQUIRES(still_lock_);
  void PlayShutterSound(const std::string& sound);
  // The camera's family code and family-11 mode for StillProcessor, and the still's hand-off.
  std::pair<std::int32_t, std::int32_t> StillProcessorArguments() REQUIRES(Process().server_lock);
  static void HandOffStill(std::int32_t family, std::int32_t family11_mode, std::uint8_t* pixels,
                           std::int32_t width, std::int32_t height);
  platform::Clock& StillClock();

  VideoDevice& device_;
  platform::Clock* const clock_;
  ShutterSound* const sound_;

  // The request flag is set by the waiting still and cleared, under still_lock_, by the frame
  // processing once the frame is in the buffer (or by the waiter when it gives up); the buffer is
  // touched only under still_lock_.
  std::atomic<bool> requested_{false};
  std::atomic<bool> busy_{false};
  platform::Lock call_lock_;   // one still at a time; taken before ServerLock
  platform::Lock still_lock_;  // taken after ServerLock
  std::condition_variable still_done_;
  // Set once by End (under still_lock_, so that a waiting still sees it): no still is taken any
  // more.
  std::atomic<bool> ended_{false};
  platform::PageBuffer buffer_ GUARDED_BY(still_lock_);
  // Usable bytes of the buffer; 0 after every still, so the next one gets a fresh buffer.
  std::size_t buffer_size_ GUARDED_BY(still_lock_) = 0;
  // The size of the frame the buffer holds.
  std::int32_t frame_width_ GUARDED_BY(still_lock_) = 0;
  std::int32_t frame_height_ GUARDED_BY(still_lock_) = 0;
  // Still pin pictures working on the camera now, and the wake-up of End's wait for them.
  std::int32_t hardware_stills_ GUARDED_BY(still_lock_) = 0;
  std::condition_variable hardware_done_;
};

}  // namespace vidane::runtime
