/*
 * Serves stills by pairing two threads: a caller raises a request flag and sleeps on a condition
 * variable, while the streaming thread puts the next usable frame into a shared buffer, clears the
 * flag and wakes it. The caller copies the rows out, puts the camera back to its earlier size and
 * may hand the picture on. Saving to a file wraps that same path and adds a BMP file header.
 * Hardware stills bypass the shared buffer and are counted instead, so that the device's end can
 * wait for them.
 */
#include "runtime/video_stills.h"

#include <algorithm>
#include <cstring>

#include "com/apartment.h"
#include "com/class_table.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/log.h"
#include "runtime/shutter_sound.h"
#include "runtime/still_processor.h"
#include "runtime/video_device.h"
#include "runtime/video_frame_pixels.h"
#include "vfw/bitmap_info.h"
#include "vfw/codec_registry.h"

namespace vidane::runtime {

namespace {

// Headers are copied with sizeof while the pixel rows are placed at kBitmapInfoHeaderBytes. If the
// two differed, the rows would overlap the header or leave a gap.
static_assert(sizeof(dshow::BitmapInfoHeader) == VideoStills::kBitmapInfoHeaderBytes);
static_assert(VideoStills::kMaxStillSide <= vfw::kMaxDimension);

constexpr std::uint16_t kBmpSignature = 0x4D42;  // "BM"

vfw::BitmapInfoHeader ToCodecHeader(const dshow::BitmapInfoHeader& h) {
  vfw::BitmapInfoHeader out = h;
  out.biSize = sizeof out;  // the codecs take the 40-byte header alone
  return out;
}

}  // namespace

VideoStills::VideoStills(VideoDevice& device, platform::Clock* clock, ShutterSound* sound)
    : device_(device), clock_(clock), sound_(sound) {}

// For 640 x 480 the rows take 1920 x 480 = 921600 bytes, so the whole file image is 14 + 40 +
// 921600 = 921654 bytes.
std::size_t VideoStills::BmpImageBytes(std::int32_t width, std::int32_t height) {
  return kBmpFileHeaderBytes + kBitmapInfoHeaderBytes + vfw::Rgb24ImageSize(width, height);
}

void VideoStills::WriteBmpFileHeader(std::uint8_t* at, std::int32_t width, std::int32_t height) {
  std::memset(at, 0, kBmpFileHeaderBytes);
  platform::PutU16(at, kBmpSignature);
  platform::PutU32(at + 2, static_cast<std::uint32_t>(BmpImageBytes(width, height)));
  // The pixel rows start at 14 + 40 = 54, because a 24-bit picture has no palette in between.
  // Bytes 6 to 9 are reserved and keep the 0 from the memset.
  platform::PutU32(at + 10, kBmpFileHeaderBytes + kBitmapInfoHeaderBytes);
}

// --- The frame processing's still step (streaming thread, ServerLock held).

bool VideoStills::FillStillBuffer(const dshow::BitmapInfoHeader& frame,
                                  const filters::FrameData& data) {
  platform::LockHolder holder(still_lock_);
  // The waiter gave up meanwhile: nothing to take, the frame goes on as usual.
  if (!requested_.load()) return true;
  // The buffer holds the frame as a 24-bit bottom-up picture of the frame's own size, whatever
  // the camera streams; the waiter checks that size against the one it asked for.
  const std::int32_t width = frame.biWidth;
  // A negative height marks a top-down frame, so -480 means 480 rows. The size published for the
  // waiter is always the positive count.
  const std::int32_t rows = frame.biHeight < 0 ? -frame.biHeight : frame.biHeight;
  // Refusing here leaves the request flag set, so a later frame can still answer the same request.
  if (width <= 0 || rows <= 0 || width > kMaxStillSide || rows > kMaxStillSide) return false;
  const std::size_t needed = vfw::Rgb24ImageSize(width, rows);
  // After a failed decode buffer_size_ is 0 as well, so the next attempt also drops the old pages
  // and allocates again.
  if (buffer_ && buffer_size_ < needed) {
    (void)buffer_.Decommit();
    buffer_.Release();
    buffer_size_ = 0;
  }
  if (!buffer_) {
    Result<platform::PageBuffer> made = platform::PageBuffer::Allocate(needed);
    if (!made.ok()) {
      VIDANE_LOG_RATE_LIMITED(log::Level::kError, "stills", "still buffer of %zu bytes: %s", needed,
                              made.error().message.c_str());
      return false;
    }
    buffer_ = std::move(made.value());
  }
  // The request stays pending until a frame makes it into the buffer.
  buffer_size_ = 0;
  const std::span<std::uint8_t> buffer(buffer_.data(), needed);

  // RGB frames are converted directly; other formats need a decoder, which is looked up anew for
  // each attempt. In both branches a null data pointer is passed on with size 0, so nothing is
  // taken to be readable behind it.
  if (IsUncompressedFrame(frame)) {
    FrameToRgb24(frame, data.data, data.data ? data.size : 0, buffer.data());
  } else {
    const vfw::BitmapInfoHeader in = ToCodecHeader(frame);
    const vfw::BitmapInfoHeader out = vfw::Rgb24Header(width, rows);
    auto codec = vfw::LocateCodec(vfw::kCodecTypeVideo, in.biCompression, in, &out,
                                  vfw::CodecMode::kDecompress);
    if (!codec.ok() || !codec.value()) {
      VIDANE_LOG_RATE_LIMITED(log::Level::kError, "stills", "still of %s %dx%d: %s",
                              vfw::FourCCText(in.biCompression).c_str(), in.biWidth, in.biHeight,
                              codec.ok() ? "no decoder" : codec.error().message.c_str());
      return false;
    }
    vfw::Codec& decoder = *codec.value();
    std::int32_t decoded = decoder.DecompressBegin(in, out);
    // DecompressEnd pairs with a DecompressBegin that succeeded. It runs even when Decompress
    // fails, and the frame's own result is kept in decoded for the check below.
    if (decoded == vfw::ICERR_OK) {
      decoded = decoder.Decompress(
          0, in, std::span<const std::uint8_t>(data.data, data.data ? data.size : 0), out, buffer);
      decoder.DecompressEnd();
    }
    if (decoded != vfw::ICERR_OK) {
      VIDANE_LOG_RATE_LIMITED(
          log::Level::kError, "stills", "still of %s %dx%d: the decoder refused the frame (%d)",
          vfw::FourCCText(in.biCompression).c_str(), in.biWidth, in.biHeight, decoded);
      return false;
    }
  }
  // Size, byte count and flag change together under still_lock_, and only after the conversion
  // worked. The waiter therefore never wakes to a half-filled buffer or to the size of another
  // frame.
  frame_width_ = width;
  frame_height_ = rows;
  buffer_size_ = needed;
  requested_.store(false);
  still_done_.notify_all();
  return true;
}

// --- The waiting side.

platform::Clock& VideoStills::StillClock() { return clock_ ? *clock_ : platform::ProcessClock(); }

const std::uint8_t* VideoStills::WaitForStill() {
  platform::Clock& clock = StillClock();
  // The caller already holds still_lock_, so a streaming thread that sees the flag at once blocks
  // in FillStillBuffer until the wait below releases the lock. The wake-up cannot be lost.
  requested_.store(true);
  const std::uint32_t start = clock.TickCount();
  bool taken = false;
  for (;;) {
    // The predicate also holds once the camera has ended, so taken alone does not mean a picture
    // arrived; the return below tests ended_ too. Time is measured on the clock rather than by
    // counting rounds, as a round can end early or late.
    taken = clock.WaitFor(still_done_, still_lock_, kStillPollMs,
                          [this] { return !requested_.load() || ended_.load(); });
    if (taken || platform::TicksBetween(start, clock.TickCount()) >= kStillTimeoutMs) break;
  }
  // Withdraws the request after a time-out, so a late frame is not converted for a caller that has
  // gone.
  requested_.store(false);
  // After a time-out the buffer may hold an earlier still: it is not this request's picture. No
  // frame comes once the camera is closed.
  return taken && !ended_.load() && buffer_ ? buffer_.data() : nullptr;
}

void VideoStills::End() {
  {
    platform::LockHolder holder(still_lock_);
    ended_.store(true);
  }
  still_done_.notify_all();
}

// End has to come first: it stops further pictures from being counted, otherwise one could start
// just after the count reached 0. The count is lowered under still_lock_ alone, so this wait can
// finish even if its caller holds ServerLock.
void VideoStills::WaitForHardwareStills() {
  platform::LockHolder holder(still_lock_);
  platform::Wait(hardware_done_, still_lock_,
                 [this]() NO_THREAD_SAFETY_ANALYSIS { return hardware_stills_ == 0; });
}

void VideoStills::PlayShutterSound(const std::string& sound) {
  if (!sound.empty() && sound_) sound_->Play(sound);
}

// Returns plain numbers read under ServerLock, so the hand-off can use them later without the
// lock. The fallbacks 0 and 1 match the initial values in both capture methods.
std::pair<std::int32_t, std::int32_t> VideoStills::StillProcessorArguments() {
  const device::DeviceRecord* record = device_.record();
  CameraDeviceApi* camera = device_.camera();
  return {record ? record->family : 0, camera ? camera->Family11Mode() : 1};
}

void VideoStills::HandOffStill(std::int32_t family, std::int32_t family11_mode,
                               std::uint8_t* pixels, std::int32_t width, std::int32_t height) {
  // Each successful initialisation needs its own matching release, while a failed one must not be
  // released. The processor is released before the apartment is left.
  const bool joined = com::Succeeded(com::InitializeApartment());
  IStillProcessor* processor = nullptr;
  // Without the component the picture simply stays as it is.
  if (com::Succeeded(com::CoCreateInstance(kStillProcessorClsid, nullptr, com::kClsctxAll,
                                           IStillProcessor::kIid,
                                           reinterpret_cast<void**>(&processor))) &&
      processor) {
    (void)processor->ProcessStill(family, family11_mode, pixels, width, height);
    processor->Release();
  }
  if (joined) com::UninitializeApartment();
}

// --- Stills.

bool VideoStills::CaptureStill(std::span<std::uint8_t> destination, std::uint16_t width,
                               std::uint16_t height, std::uint16_t /*bit_count*/,
                               const std::string& sound, std::int32_t hand_off,
                               std::int32_t /*value1*/, std::int32_t /*value2*/,
                               std::int32_t /*value3*/) {
  platform::LockHolder one_at_a_time(call_lock_);
  if (width == 0 || height == 0 || width > kMaxStillSide || height > kMaxStillSide) return false;
  if (ended_.load()) {
    VIDANE_LOG_WARNING("stills", "still %ux%u: the camera was closed meanwhile", width, height);
    return false;
  }
  const std::size_t image = vfw::Rgb24ImageSize(width, height);
  // A 640 x 480 still needs 40 + 921600 = 921640 bytes. This is checked before anything is written
  // or the camera is switched.
  if (destination.size() < kBitmapInfoHeaderBytes + image) return false;
  const vfw::BitmapInfoHeader header = vfw::Rgb24Header(width, height);
  std::memcpy(destination.data(), &header, sizeof header);
  std::uint8_t* const pixels = destination.data() + kBitmapInfoHeaderBytes;

  // Switch the camera to the still's size for one frame when it streams another.
  std::optional<CaptureSize> earlier;
  std::pair<std::int32_t, std::int32_t> processor_arguments{0, 1};
  std::string camera;  // for the log
  {
    ServerLockGuard guard(Process().server_lock);
    guard.Acquire();
    // If the lock is not obtained, the still goes ahead with the size the camera already streams;
    // the frame size check below then decides whether the picture fits.
    if (guard.owned()) {
      if (device_.record()) camera = device::DescribeRecord(*device_.record());
      const std::optional<CaptureSize> current = device_.GetCaptureSize();
      // With no known capture size there is nothing to go back to, so no switch is made. A set
      // value in earlier is what tells switch_back that it has work to do.
      if (current && *current != CaptureSize{width, height}) {
        device_.SetCaptureSize(width, height);
        earlier = current;
      }
      processor_arguments = StillProcessorArguments();
    }
  }
  auto switch_back = [this, &earlier] {
    if (!earlier) return;
    ServerLockGuard guard(Process().server_lock);
    guard.Acquire();
    if (guard.owned()) device_.SetCaptureSize(earlier->width, earlier->height);
  };

  PlayShutterSound(sound);
  // No return lies between this store and the one that clears the flag, so every outcome ends the
  // busy state. Keep it that way when adding an early exit.
  busy_.store(true);
  bool taken = false;
  bool wrong_size = false;
  {
    platform::LockHolder holder(still_lock_);
    // A frame of another size than asked (a camera that kept its size) is no picture of this
    // request: it fails rather than come back cropped or padded.
    const std::uint8_t* buffer = WaitForStill();
    if (!buffer) {
      // Logged below.
    } else if (frame_width_ != width || frame_height_ != height) {
      wrong_size = true;
      VIDANE_LOG_ERROR("stills", "still of %ux%u: the camera delivered a frame of %dx%d", width,
                       height, frame_width_, frame_height_);
    } else {
      taken = true;
      // The lock has been held since the wait ended, so no newer frame can replace the buffer
      // during the copy. The sizes match here, so both byte counts are equal and the minimum is
      // just a bound.
      std::memcpy(pixels, buffer, std::min<std::size_t>(image, buffer_size_));
    }
    buffer_size_ = 0;
  }
  // Must stay outside the block above. It takes ServerLock, and doing so under still_lock_ would
  // reverse the order FillStillBuffer runs in and could deadlock with it.
  switch_back();
  if (!taken && !wrong_size) {
    VIDANE_LOG_ERROR("stills", "%ux%u still: no frame of camera %s came within %u ms", width,
                     height, camera.c_str(), kStillTimeoutMs);
  }
  if (taken && hand_off) {
    HandOffStill(processor_arguments.first, processor_arguments.second, pixels, width, height);
  }
  busy_.store(false);
  return taken;
}

bool VideoStills::CaptureHardwareStill(std::span<std::uint8_t> picture, const std::string& sound,
                                       std::int32_t hand_off) {
  platform::LockHolder one_at_a_time(call_lock_);
  CameraDeviceApi* camera = nullptr;
  std::pair<std::int32_t, std::int32_t> processor_arguments{0, 1};
  {
    ServerLockGuard guard(Process().server_lock);
    guard.Acquire();
    if (guard.owned()) {
      camera = device_.camera();
      processor_arguments = StillProcessorArguments();
      // Counted under ServerLock, so that the device's end either sees this picture and waits for
      // it or comes first and is seen here.
      platform::LockHolder holder(still_lock_);
      if (ended_.load()) camera = nullptr;
      if (camera) ++hardware_stills_;
    }
  }
  bool taken = false;
  if (camera) {
    // Runs with neither ServerLock nor still_lock_ held. The count raised above is what makes the
    // device's end wait until the camera is no longer in use here.
    taken = camera->TakeHardwareStill(picture);
    {
      platform::LockHolder holder(still_lock_);
      --hardware_stills_;
    }
    hardware_done_.notify_all();
  } else {
    VIDANE_LOG_WARNING("stills", "hardware still: the camera is closed");
  }
  // Plays whether or not a picture was taken, since the result is tested afterwards.
  PlayShutterSound(sound);
  if (!taken) return false;
  if (hand_off && picture.size() >= kBitmapInfoHeaderBytes) {
    vfw::BitmapInfoHeader header;
    std::memcpy(&header, picture.data(), sizeof header);
    const std::size_t rows = vfw::Rgb24ImageSize(header.biWidth, header.biHeight);
    // The first comparison keeps the unsigned subtraction from wrapping. With 921640 bytes and a
    // 40-byte header, 921600 bytes of rows just fit; a larger claim skips the hand-off, and the
    // still counts as taken all the same.
    if (header.biSize <= picture.size() && rows <= picture.size() - header.biSize) {
      HandOffStill(processor_arguments.first, processor_arguments.second,
                   picture.data() + header.biSize, header.biWidth, header.biHeight);
    }
  }
  return true;
}

bool VideoStills::SaveStillBitmap(const std::string& path, std::int32_t width, std::int32_t height,
                                  std::uint16_t bit_count, const std::string& sound,
                                  std::int32_t hand_off, std::int32_t value1, std::int32_t value2) {
  std::optional<CaptureSize> current;
  {
    ServerLockGuard guard(Process().server_lock);
    guard.Acquire();
    if (guard.owned()) current = device_.GetCaptureSize();
  }
  if (!current) {
    VIDANE_LOG_ERROR("stills", "still file %s: the camera has no capture size", path.c_str());
    return false;
  }
  // One zero replaces both sides: 640 x 0 becomes the full current size, not 640 with the current
  // height.
  if (width == 0 || height == 0) {
    width = static_cast<std::int16_t>(current->width);
    height = static_cast<std::int16_t>(current->height);
  }
  if (width <= 0 || height <= 0 || width > kMaxStillSide || height > kMaxStillSide) {
    return false;
  }

  // Creating the file before the still makes an unusable path fail at once, without switching the
  // camera or waiting for a frame.
  Result<platform::File> created = platform::File::CreateAlways(path);
  if (!created.ok()) {
    VIDANE_LOG_ERROR("stills", "still file: %s", created.error().message.c_str());
    return false;
  }
  platform::File file = std::move(created.value());
  const std::uint32_t image = vfw::Rgb24ImageSize(width, height);
  Result<platform::PageBuffer> work =
      platform::PageBuffer::Allocate(image + kBitmapInfoHeaderBytes);
  // The && matters: work.value() is reached only when the allocation succeeded.
  bool ok = work.ok() &&
            CaptureStill(std::span<std::uint8_t>(work.value().data(), work.value().size()),
                         static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                         bit_count, sound, hand_off, value1, value2, 0);
  if (!work.ok()) {
    VIDANE_LOG_ERROR("stills", "still for %s: %s", path.c_str(), work.error().message.c_str());
  }
  if (ok) {
    std::uint8_t file_header[kBmpFileHeaderBytes];
    WriteBmpFileHeader(file_header, width, height);
    const std::uint8_t* picture = work.value().data();
    // The work buffer already has the file's layout after the first 14 bytes: header, then rows.
    // Each write depends on the one before, so the first error is the one logged.
    Status written = file.Write(file_header);
    if (written.ok()) written = file.Write({picture, kBitmapInfoHeaderBytes});
    if (written.ok()) written = file.Write({picture + kBitmapInfoHeaderBytes, image});
    if (!written.ok()) {
      VIDANE_LOG_ERROR("stills", "still file: %s", written.error().message.c_str());
      ok = false;
    }
  }
  if (work.ok()) work.value().Release();
  if (Status closed = file.Close(); !closed.ok()) {
    VIDANE_LOG_ERROR("stills", "still file: %s", closed.error().message.c_str());
    ok = false;
  }
  // Comes after Close, since an open file may refuse deletion, and covers a failed still, write or
  // close alike.
  if (!ok) (void)platform::DeleteFile(path);
  return ok;
}

}  // namespace vidane::runtime
