// VideoDevice: stills taken from the video stream or the camera's still pin, and BMP files of
// them.
#include <algorithm>
#include <cstring>

#include "com/apartment.h"
#include "com/class_table.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/log.h"
#include "runtime/shutter_sound.h"
#include "runtime/still_processor.h"
#include "runtime/video_frame_pixels.h"
#include "runtime/video_device.h"
#include "vfw/bitmap_info.h"
#include "vfw/codec_registry.h"

namespace vidane::runtime {

namespace {

// CaptureStill copies its header by sizeof but starts the pixels at kBitmapInfoHeaderBytes, so the
// two must agree or the picture would shift against its header.
static_assert(sizeof(dshow::BitmapInfoHeader) == VideoDevice::kBitmapInfoHeaderBytes);
// A side that passes the stills' own limit is therefore also within the codec side's limit.
static_assert(VideoDevice::kMaxStillSide <= vfw::kMaxDimension);

constexpr std::uint16_t kBmpSignature = 0x4D42;  // "BM"

vfw::BitmapInfoHeader ToCodecHeader(const dshow::BitmapInfoHeader& h) {
  vfw::BitmapInfoHeader out = h;
  out.biSize = sizeof out;  // the codecs take the 40-byte header alone
  return out;
}

// The fields at offsets 2 and 10 of a BMP file header are not aligned for a 32-bit store, hence
// memcpy. Bytes go out in host order, which gives "BM" and valid sizes on a little-endian machine.
void PutU16(std::uint8_t* at, std::uint16_t v) { std::memcpy(at, &v, sizeof v); }
void PutU32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, sizeof v); }

}  // namespace

std::size_t VideoDevice::BmpImageBytes(std::int32_t width, std::int32_t height) {
  return kBmpFileHeaderBytes + kBitmapInfoHeaderBytes + vfw::Rgb24ImageSize(width, height);
}

// `at` must have room for kBmpFileHeaderBytes. Offset 2 takes the size of the whole file and
// offset 10 the distance from the file's start to the pixels; the reserved bytes between them stay
// zero from the memset.
void VideoDevice::WriteBmpFileHeader(std::uint8_t* at, std::int32_t width, std::int32_t height) {
  std::memset(at, 0, kBmpFileHeaderBytes);
  PutU16(at, kBmpSignature);
  PutU32(at + 2, static_cast<std::uint32_t>(BmpImageBytes(width, height)));
  PutU32(at + 10, kBmpFileHeaderBytes + kBitmapInfoHeaderBytes);
}

// --- The frame processing's still step (streaming thread, ServerLock held).

bool VideoDevice::FillStillBuffer(const dshow::BitmapInfoHeader& frame,
                                  const filters::FrameData& data) {
  // WaitForStill gives this lock up while it sleeps, which is what lets a frame in. Testing the
  // request under the lock also keeps a late frame from changing the buffer while CaptureStill
  // copies from it.
  platform::LockHolder holder(still_lock_);
  // The waiter gave up meanwhile: nothing to take, the frame goes on as usual.
  if (!still_requested_.load()) return true;
  // The buffer holds the frame as a 24-bit bottom-up picture of the frame's own size, whatever
  // the camera streams; the waiter checks that size against the one it asked for.
  const std::int32_t width = frame.biWidth;
  const std::int32_t rows = frame.biHeight < 0 ? -frame.biHeight : frame.biHeight;
  // A refused frame leaves the request set, so a later frame can still answer it before the
  // waiter's time runs out. The same holds for the other failures below.
  if (width <= 0 || rows <= 0 || width > kMaxStillSide || rows > kMaxStillSide) return false;
  const std::size_t needed = vfw::Rgb24ImageSize(width, rows);
  // still_buffer_size_ is the size of the last picture, not of the allocation. Once CaptureStill
  // has zeroed it, a buffer left from an earlier still counts as too small and is replaced here.
  if (still_buffer_ && still_buffer_size_ < needed) {
    (void)still_buffer_.Decommit();
    still_buffer_.Release();
    still_buffer_size_ = 0;
  }
  if (!still_buffer_) {
    Result<platform::PageBuffer> made = platform::PageBuffer::Allocate(needed);
    if (!made.ok()) {
      VIDANE_LOG_RATE_LIMITED(log::Level::kError, "stills", "still buffer of %zu bytes: %s", needed,
                              made.error().message.c_str());
      return false;
    }
    still_buffer_ = std::move(made.value());
  }
  // The request stays pending until a frame makes it into the buffer.
  still_buffer_size_ = 0;
  const std::span<std::uint8_t> buffer(still_buffer_.data(), needed);

  if (IsUncompressedFrame(frame)) {
    FrameToRgb24(frame, data.data, data.data ? data.size : 0, buffer.data());
  } else {
    const vfw::BitmapInfoHeader in = ToCodecHeader(frame);
    // The output header carries the positive row count, so the decoder is asked for a bottom-up
    // picture even when the camera's height is negative.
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
    if (decoded == vfw::ICERR_OK) {
      decoded = decoder.Decompress(
          0, in, std::span<const std::uint8_t>(data.data, data.data ? data.size : 0), out, buffer);
      // End is paired only with a Begin that succeeded. The result of Decompress is kept across it
      // and judged afterwards.
      decoder.DecompressEnd();
    }
    if (decoded != vfw::ICERR_OK) {
      VIDANE_LOG_RATE_LIMITED(
          log::Level::kError, "stills", "still of %s %dx%d: the decoder refused the frame (%d)",
          vfw::FourCCText(in.biCompression).c_str(), in.biWidth, in.biHeight, decoded);
      return false;
    }
  }
  // Size and byte count are set before the request is cleared, because the cleared request is what
  // tells the waiter that the picture is complete.
  still_frame_size_ = CaptureSize{width, rows};
  still_buffer_size_ = needed;
  still_requested_.store(false);
  still_done_.notify_all();
  return true;
}

// --- The waiting side.

platform::Clock& VideoDevice::DeviceClock() {
  return services_.clock ? *services_.clock : platform::ProcessClock();
}

// The caller holds still_lock_ and must copy the picture before letting go of it: the pointer
// leads into still_buffer_, which the next filled still may release. Null means a time-out or a
// closed camera.
const std::uint8_t* VideoDevice::WaitForStill() {
  platform::Clock& clock = DeviceClock();
  still_requested_.store(true);
  // The time limit counts from here over all rounds of the loop, not for each round.
  const std::uint32_t start = clock.TickCount();
  bool taken = false;
  for (;;) {
    // Waiting in short rounds lets the predicate see camera_ended_ within about one poll, even
    // when nothing signals still_done_.
    taken = clock.WaitFor(still_done_, still_lock_, kStillPollMs, [this] {
      return !still_requested_.load() || camera_ended_.load();
    });
    if (taken || platform::TicksBetween(start, clock.TickCount()) >= kStillTimeoutMs) break;
  }
  // This matters after a time-out: with the request withdrawn, a late frame passes through
  // FillStillBuffer without touching the buffer.
  still_requested_.store(false);
  // After a time-out the buffer may hold an earlier still: it is not this request's picture. No
  // frame comes once the camera is closed.
  return taken && !camera_ended_.load() && still_buffer_ ? still_buffer_.data() : nullptr;
}

void VideoDevice::PlayShutterSound(const std::string& sound) {
  if (!sound.empty() && services_.shutter_sound) services_.shutter_sound->Play(sound);
}

// Reads record_ and camera_, so the callers hold ServerLock. The fallbacks 0 and 1 equal the
// values the callers start with, which stay in use when the lock is not obtained.
std::pair<std::int32_t, std::int32_t> VideoDevice::StillProcessorArguments() {
  return {record_ ? record_->family : 0, camera_ ? camera_->Family11Mode() : 1};
}

// The processor gets the caller's own pixels rather than a copy, so whatever it changes there is
// what the caller ends up with.
void VideoDevice::HandOffStill(std::int32_t family, std::int32_t family11_mode,
                               std::uint8_t* pixels, std::int32_t width, std::int32_t height) {
  // COM wants each successful initialization balanced by one uninitialization and a failed one by
  // none; `joined` remembers which case this is.
  const bool joined = com::Succeeded(com::InitializeApartment());
  IStillProcessor* processor = nullptr;
  // Without the component the picture simply stays as it is.
  if (com::Succeeded(com::CoCreateInstance(kStillProcessorClsid, nullptr, com::kClsctxAll,
                                           IStillProcessor::kIid,
                                           reinterpret_cast<void**>(&processor))) &&
      processor) {
    (void)processor->ProcessStill(family, family11_mode, pixels, width, height);
    // The interface pointer has to be given back before the thread leaves the apartment below.
    processor->Release();
  }
  if (joined) com::UninitializeApartment();
}

// --- Stills.

bool VideoDevice::CaptureStill(std::span<std::uint8_t> destination, std::uint16_t width,
                               std::uint16_t height, std::uint16_t /*bit_count*/,
                               const std::string& sound, std::int32_t hand_off,
                               std::int32_t /*value1*/, std::int32_t /*value2*/,
                               std::int32_t /*value3*/) {
  // The device has one request flag and one still buffer, so a second caller waits here until the
  // first still is finished, hand-off included.
  platform::LockHolder one_at_a_time(still_call_lock_);
  if (width == 0 || height == 0 || width > kMaxStillSide || height > kMaxStillSide) return false;
  if (camera_ended_.load()) {
    VIDANE_LOG_WARNING("stills", "still %ux%u: the camera was closed meanwhile", width, height);
    return false;
  }
  const std::size_t image = vfw::Rgb24ImageSize(width, height);
  // The destination takes the 40-byte header and then the padded rows. For 640x480 that is 40 +
  // 1920 * 480 = 921640 bytes; a smaller span is refused before the sound or the camera is
  // touched.
  if (destination.size() < kBitmapInfoHeaderBytes + image) return false;
  const vfw::BitmapInfoHeader header = vfw::Rgb24Header(width, height);
  // Written before the frame is awaited, so the header is in the destination even when the still
  // fails.
  std::memcpy(destination.data(), &header, sizeof header);
  std::uint8_t* const pixels = destination.data() + kBitmapInfoHeaderBytes;

  // Switch the camera to the still's size for one frame when it streams another.
  std::optional<CaptureSize> earlier;
  std::pair<std::int32_t, std::int32_t> processor_arguments{0, 1};
  std::string camera;  // for the log
  {
    // Held for this block only. The streaming thread fills the still buffer under ServerLock, so
    // keeping it during the wait would hold back the very frame being waited for.
    ServerLockGuard guard(Process().server_lock);
    guard.Acquire();
    if (guard.owned()) {
      if (record_) camera = device::DescribeRecord(*record_);
      const std::optional<CaptureSize> current = GetCaptureSize();
      // When the size is unknown or already right, `earlier` stays empty and switch_back does
      // nothing. A camera that does not follow the switch is noticed later by the frame size
      // check.
      if (current && *current != CaptureSize{width, height}) {
        SetCaptureSize(width, height);
        earlier = current;
      }
      processor_arguments = StillProcessorArguments();
    }
  }
  auto switch_back = [this, &earlier] {
    if (!earlier) return;
    ServerLockGuard guard(Process().server_lock);
    guard.Acquire();
    if (guard.owned()) SetCaptureSize(earlier->width, earlier->height);
  };

  PlayShutterSound(sound);
  still_busy_.store(true);
  bool taken = false;
  bool wrong_size = false;
  {
    // The streaming thread takes still_lock_ while it holds ServerLock. This thread must therefore
    // not ask for ServerLock inside this block, or the two could deadlock; switch_back runs after
    // it for that reason.
    platform::LockHolder holder(still_lock_);
    // A frame of another size than asked (a camera that kept its size) is no picture of this
    // request: it fails rather than come back cropped or padded.
    const std::uint8_t* buffer = WaitForStill();
    if (!buffer) {
      // Logged below.
    } else if (still_frame_size_ != CaptureSize{width, height}) {
      wrong_size = true;
      VIDANE_LOG_ERROR("stills", "still of %ux%u: the camera delivered a frame of %dx%d", width,
                       height, still_frame_size_.width, still_frame_size_.height);
    } else {
      taken = true;
      std::memcpy(pixels, buffer, std::min(image, still_buffer_size_));
    }
    still_buffer_size_ = 0;
  }
  // Runs after success and failure alike, so a failed still does not leave the camera at the
  // still's size.
  switch_back();
  if (!taken && !wrong_size) {
    VIDANE_LOG_ERROR("stills", "%ux%u still: no frame of camera %s came within %u ms", width,
                     height, camera.c_str(), kStillTimeoutMs);
  }
  // Works on the caller's copy after still_lock_ is released, so a slow processor does not hold up
  // the streaming thread.
  if (taken && hand_off) {
    HandOffStill(processor_arguments.first, processor_arguments.second, pixels, width, height);
  }
  still_busy_.store(false);
  return taken;
}

bool VideoDevice::CaptureHardwareStill(std::span<std::uint8_t> picture, const std::string& sound,
                                       std::int32_t hand_off) {
  // The camera's still pin is not driven yet, so no picture arrives; the sound still follows the
  // attempt as it would follow a failed one.
  const bool taken = false;
  PlayShutterSound(sound);
  if (!taken) return false;
  std::pair<std::int32_t, std::int32_t> processor_arguments{0, 1};
  {
    ServerLockGuard guard(Process().server_lock);
    guard.Acquire();
    if (guard.owned()) processor_arguments = StillProcessorArguments();
  }
  if (hand_off && picture.size() >= kBitmapInfoHeaderBytes) {
    vfw::BitmapInfoHeader header;
    std::memcpy(&header, picture.data(), sizeof header);
    if (header.biSize <= picture.size()) {
      HandOffStill(processor_arguments.first, processor_arguments.second,
                   picture.data() + header.biSize, header.biWidth, header.biHeight);
    }
  }
  return true;
}

// The file is created first, then the still is taken into memory and written out. Any failure
// after the creation ends with the file deleted and false returned.
bool VideoDevice::SaveStillBitmap(const std::string& path, std::int32_t width, std::int32_t height,
                                  std::uint16_t bit_count, const std::string& sound,
                                  std::int32_t hand_off, std::int32_t value1, std::int32_t value2) {
  std::optional<CaptureSize> current;
  {
    ServerLockGuard guard(Process().server_lock);
    guard.Acquire();
    if (guard.owned()) current = GetCaptureSize();
  }
  // Needed even when the caller names a size: without a capture size no file is created.
  if (!current) {
    VIDANE_LOG_ERROR("stills", "still file %s: the camera has no capture size", path.c_str());
    return false;
  }
  // One zero is enough to replace both sides, so 320x0 asks for the camera's own size, not for a
  // width of 320.
  if (width == 0 || height == 0) {
    // A side beyond 16 bits wraps here: 40000 becomes -25536, which the range check below refuses.
    width = static_cast<std::int16_t>(current->width);
    height = static_cast<std::int16_t>(current->height);
  }
  if (width <= 0 || height <= 0 || width > kMaxStillSide || height > kMaxStillSide) {
    return false;
  }

  // Done before the still, so a path that cannot be created fails without a shutter sound or a
  // change of the camera's size.
  Result<platform::File> created = platform::File::CreateAlways(path);
  if (!created.ok()) {
    VIDANE_LOG_ERROR("stills", "still file: %s", created.error().message.c_str());
    return false;
  }
  platform::File file = std::move(created.value());
  const std::uint32_t image = vfw::Rgb24ImageSize(width, height);
  Result<platform::PageBuffer> work =
      platform::PageBuffer::Allocate(image + kBitmapInfoHeaderBytes);
  // The && keeps work.value() from being reached when the allocation failed.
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
    Status written = file.Write(file_header);
    // Each write depends on the one before, so the first error is the one logged and nothing
    // follows it in the file.
    if (written.ok()) written = file.Write({picture, kBitmapInfoHeaderBytes});
    if (written.ok()) written = file.Write({picture + kBitmapInfoHeaderBytes, image});
    if (!written.ok()) {
      VIDANE_LOG_ERROR("stills", "still file: %s", written.error().message.c_str());
      ok = false;
    }
  }
  if (work.ok()) work.value().Release();
  // An error on closing counts as a failed still, even if the writes had succeeded.
  if (Status closed = file.Close(); !closed.ok()) {
    VIDANE_LOG_ERROR("stills", "still file: %s", closed.error().message.c_str());
    ok = false;
  }
  if (!ok) (void)platform::DeleteFile(path);
  return ok;
}

}  // namespace vidane::runtime
