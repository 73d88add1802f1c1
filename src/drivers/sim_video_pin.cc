/*
 * Negotiates formats for one pin of a simulated camera and produces its frames. Requests to
 * connect or to set a format go through Match, which turns a media type into one of the pin's
 * formats; the accepted one becomes `current_`, and buffer sizes and frames are derived from it.
 * Step drives the streaming: it picks a due frame slot or a pending still and has FillFrame render
 * the scene as RGB, encode it into the sample and stamp it. `lock_` guards the format and the
 * trigger state, and is released before samples are delivered or the device is notified.
 */
#include "drivers/sim_video_pin.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "drivers/sim_camera_filter.h"
#include "dshow/media_guids.h"
#include "dshow/source_filter.h"

namespace vidane::drivers {

namespace {

using com::HRESULT;
using dshow::ReferenceTime;

// The limits Match clamps to. With 10,000,000 units to the second, the integer division gives
// 83,333.
constexpr ReferenceTime kFastestInterval = dshow::kUnitsPerSecond / 120;
constexpr ReferenceTime kSlowestInterval = dshow::kUnitsPerSecond;
constexpr int kVideoBuffers = 3;

const char* PinName(SimPinRole role) {
  switch (role) {
    case SimPinRole::kCapture:
      return "Capture";
    case SimPinRole::kPreview:
      return "Preview";
    case SimPinRole::kStill:
      return "Still";
  }
  return "";
}

}  // namespace

dshow::MediaType MakeSimVideoType(const SimFormat& format) {
  dshow::VideoInfoHeader vih;
  vih.AvgTimePerFrame = format.interval;
  dshow::BitmapInfoHeader& h = vih.bmiHeader;
  h.biSize = sizeof(dshow::BitmapInfoHeader);
  h.biWidth = format.width;
  h.biHeight = format.height;
  h.biPlanes = 1;
  h.biBitCount = FormatBits(format);
  h.biCompression = format.compression;
  h.biSizeImage = MaxFrameBytes(format);
  // Without an interval there is no rate to compute, and the test avoids a division by zero. The
  // product needs 64 bits: a frame of 921,600 bytes at interval 333,333 gives 221,184,221 bits per
  // second, but the value before the division is about 7.4e13.
  if (format.interval > 0) {
    vih.dwBitRate = static_cast<std::uint32_t>(std::min<std::int64_t>(
        std::int64_t{h.biSizeImage} * 8 * dshow::kUnitsPerSecond / format.interval, UINT32_MAX));
  }
  return dshow::MakeVideoType(vih);
}

SimVideoPin::SimVideoPin(SimCameraFilter* filter, SimPinRole role, std::vector<SimFormat> formats,
                         SimScene scene, bool rgb24_any_size)
    : LiveStream(filter, PinName(role)),
      camera_(filter),
      role_(role),
      formats_(std::move(formats)),
      scene_kind_(scene),
      rgb24_any_size_(rgb24_any_size) {
  // The first 320 × 240 RGB24 format, else the first one listed.
  auto preferred = std::find_if(formats_.begin(), formats_.end(), [](const SimFormat& f) {
    return f.width == 320 && f.height == 240 && IsRgb24(f);
  });
  // Nobody else can see the pin yet; the lock is taken because `current_` is declared as guarded
  // by it. An empty list leaves `current_` at its defaults.
  platform::LockHolder h(lock_);
  if (preferred != formats_.end()) {
    current_ = *preferred;
  } else if (!formats_.empty()) {
    current_ = formats_.front();
  }
}

HRESULT SimVideoPin::NonDelegatingQueryInterface(const dshow::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == dshow::IAMStreamConfig::kIid) {
    *out = static_cast<dshow::IAMStreamConfig*>(this);
  } else if (iid == dshow::IKsObject::kIid) {
    *out = static_cast<dshow::IKsObject*>(this);
  } else if (iid == dshow::IAMVideoControl::kIid ||
             (iid == dshow::IAMVfwCaptureDialogs::kIid && role_ == SimPinRole::kCapture)) {
    // Returns at once because the filter counts its own reference for the interface it hands out.
    // Reaching the AddRef below as well would leak a reference on this pin.
    return camera_->QueryInterface(iid, out);
  } else {
    return LiveStream::NonDelegatingQueryInterface(iid, out);
  }
  NonDelegatingAddRef();
  return com::S_OK;
}

const dshow::Guid& SimVideoPin::Category() const {
  switch (role_) {
    case SimPinRole::kCapture:
      return dshow::PIN_CATEGORY_CAPTURE;
    case SimPinRole::kPreview:
      return dshow::PIN_CATEGORY_PREVIEW;
    case SimPinRole::kStill:
      break;
  }
  return dshow::PIN_CATEGORY_STILL;
}

SimFormat SimVideoPin::CurrentFormat() {
  platform::LockHolder h(lock_);
  return current_;
}

// Looks for a format of the same size and encoding, and falls back to converting a listed size to
// 24-bit RGB. If 640 × 480 is listed only in another encoding, a 24-bit BI_RGB request at that
// size still matches when `rgb24_any_size_` is set, and the result is that entry rewritten as
// RGB24.
std::optional<SimFormat> SimVideoPin::Match(const dshow::MediaType& type) const {
  if (!(type.major_type == dshow::MEDIATYPE_Video)) return std::nullopt;
  const dshow::VideoInfoHeader* vih = type.VideoInfo();
  if (!vih) return std::nullopt;
  const dshow::BitmapInfoHeader& h = vih->bmiHeader;
  // A negative height means a top-down bitmap, which is refused here too.
  if (h.biWidth <= 0 || h.biHeight <= 0) return std::nullopt;
  // The bitmap header says what is asked for; hosts that edit a type's format block to change
  // the format often leave its subtype as it was.
  const bool rgb24 = h.biCompression == dshow::BI_RGB && h.biBitCount == 24;
  const SimFormat* listed = nullptr;
  for (const SimFormat& f : formats_) {
    if (f.width != h.biWidth || f.height != h.biHeight) continue;
    const bool own = f.compression == h.biCompression && FormatBits(f) == h.biBitCount;
    // An exact match ends the search and replaces a conversion candidate found earlier in the
    // list.
    if (own) {
      listed = &f;
      break;
    }
    // The camera converts to 24-bit RGB at this size.
    if (rgb24 && rgb24_any_size_ && !listed) listed = &f;
  }
  if (!listed) return std::nullopt;
  SimFormat result = *listed;
  result.compression = h.biCompression;
  result.bit_count = rgb24 ? 24 : listed->bit_count;
  // Zero or a negative interval means no preference. Others are clamped: 50,000 units (200 frames
  // per second) becomes 83,333.
  result.interval = vih->AvgTimePerFrame <= 0
                        ? listed->interval
                        : std::clamp(vih->AvgTimePerFrame, kFastestInterval, kSlowestInterval);
  return result;
}

HRESULT SimVideoPin::GetMediaType(int position, dshow::MediaType* type) {
  if (!type) return com::E_POINTER;
  if (position < 0) return com::E_INVALIDARG;
  // The format in force first, then every capability.
  if (position == 0) {
    *type = MakeSimVideoType(CurrentFormat());
    return com::S_OK;
  }
  // Position n stands for `formats_[n - 1]`, so a position equal to the list size is still valid.
  // With four formats, 0 to 4 return a type and 5 ends the enumeration.
  if (static_cast<std::size_t>(position) > formats_.size()) return dshow::VFW_S_NO_MORE_ITEMS;
  *type = MakeSimVideoType(formats_[static_cast<std::size_t>(position) - 1]);
  return com::S_OK;
}

HRESULT SimVideoPin::CheckMediaType(const dshow::MediaType& type) {
  // S_FALSE is a success code, so callers must compare with S_OK instead of testing for failure.
  return Match(type) ? com::S_OK : com::S_FALSE;
}

HRESULT SimVideoPin::SetMediaType(const dshow::MediaType& type) {
  std::optional<SimFormat> format = Match(type);
  if (!format) return dshow::VFW_E_TYPE_NOT_ACCEPTED;
  // The base class goes first, so a type it refuses leaves `current_` and the device's record
  // untouched.
  HRESULT hr = LiveStream::SetMediaType(type);
  if (com::Failed(hr)) return hr;
  {
    platform::LockHolder h(lock_);
    current_ = *format;
  }
  camera_->Device().NoteStreamFormat(role_, *format);
  return com::S_OK;
}

HRESULT SimVideoPin::DecideBufferSize(dshow::IMemAllocator* allocator,
                                      dshow::AllocatorProperties* request) {
  dshow::AllocatorProperties want = *request;
  // A larger request from downstream is kept; the pin only raises it to its own minimum, one
  // buffer for stills and three for video.
  want.cBuffers = std::max(want.cBuffers, role_ == SimPinRole::kStill ? 1 : kVideoBuffers);
  want.cbBuffer = std::max<std::int32_t>(want.cbBuffer,
                                         static_cast<std::int32_t>(MaxFrameBytes(CurrentFormat())));
  if (want.cbAlign <= 0) want.cbAlign = 1;
  dshow::AllocatorProperties got;
  HRESULT hr = allocator->SetProperties(want, &got);
  if (com::Failed(hr)) return hr;
  // The allocator may grant something other than what was asked. Fewer buffers are tolerated as
  // long as there is one, but a smaller buffer might not hold a frame.
  return got.cbBuffer < want.cbBuffer || got.cBuffers < 1 ? com::E_FAIL : com::S_OK;
}

HRESULT SimVideoPin::Active() {
  {
    // Triggers from before this stream have nothing to take a picture of.
    platform::LockHolder h(lock_);
    // Cleared before the base class activates the stream, so that triggers arriving afterwards are
    // not thrown away.
    pending_stills_ = 0;
    late_still_ = false;
  }
  return LiveStream::Active();
}

HRESULT SimVideoPin::FillBuffer(dshow::IMediaSample* sample) {
  const ReferenceTime now = StreamNow();
  const ReferenceTime interval = CurrentFormat().interval;
  // The frame number is the count of whole intervals elapsed: 1,000,000 / 333,333 gives 3. Stream
  // time before zero shows frame 0.
  const std::int64_t index = now > 0 && interval > 0 ? now / interval : 0;
  return FillFrame(sample, now, index);
}

HRESULT SimVideoPin::FillFrame(dshow::IMediaSample* sample, ReferenceTime start,
                               std::int64_t index) {
  // One copy is used for rendering, encoding and the stop time, so a single frame never mixes two
  // formats.
  const SimFormat format = CurrentFormat();
  std::uint8_t* data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (com::Failed(hr) || !data) return com::E_FAIL;
  rgb_.resize(static_cast<std::size_t>(dshow::DibStride(format.width, 24)) *
              static_cast<std::size_t>(format.height));
  if (!scene_.Render(scene_kind_, index, format.width, format.height, rgb_)) return com::E_FAIL;
  // A negative sample size is taken as zero; cast directly to an unsigned size it would become a
  // huge buffer length.
  auto written = encoder_.Encode(format, rgb_,
                                 {data, static_cast<std::size_t>(std::max(sample->GetSize(), 0))});
  if (!written.ok()) return com::E_FAIL;
  sample->SetActualDataLength(static_cast<std::int32_t>(written.value()));
  ReferenceTime stop = start + format.interval;
  sample->SetTime(&start, &stop);
  std::int64_t media_start = index;
  std::int64_t media_stop = index + 1;
  sample->SetMediaTime(&media_start, &media_stop);
  sample->SetSyncPoint(true);
  // Asked for only after every step that can fail, so a frame given up earlier leaves the mark for
  // the next one.
  sample->SetDiscontinuity(TakeDiscontinuity());
  return com::S_OK;
}

// Does one round of streaming work and returns how long to wait before the next. Zero means to
// come straight back, because more may be due.
std::chrono::milliseconds SimVideoPin::Step() {
  if (!IsRunning()) return NotRunningWait();
  if (!camera_->Device().Present()) return kIdleWait;
  ReferenceTime interval = CurrentFormat().interval;
  if (interval <= 0) interval = kDefaultFrameInterval;
  if (role_ == SimPinRole::kStill) {
    {
      // The lock covers only the counter. FillFrame calls CurrentFormat, which takes `lock_`
      // itself, so holding it during delivery would deadlock.
      platform::LockHolder h(lock_);
      if (pending_stills_ == 0) return kIdleWait;
      // The trigger is used up before delivery, so a still that cannot be delivered is not tried
      // again.
      --pending_stills_;
    }
    const ReferenceTime now = std::max<ReferenceTime>(StreamNow(), 0);
    if (DeliverSample([&](dshow::IMediaSample* s) { return FillFrame(s, now, now / interval); })) {
      camera_->Device().NoteStillPicture();
    }
    return std::chrono::milliseconds(0);
  }
  std::chrono::milliseconds wait;
  // Yields the frame slot that is due, or nothing and the time to wait for it.
  std::optional<std::int64_t> slot = TakeDueSlot(interval, &wait);
  if (!slot) return wait;
  // Stamps come from the slot and not from the clock, so they stay evenly spaced: slot 3 at
  // interval 333,333 starts at 999,999.
  if (!DeliverSample(
          [&](dshow::IMediaSample* s) { return FillFrame(s, *slot * interval, *slot); })) {
    // A short pause keeps the loop from spinning while delivery keeps failing.
    return std::chrono::milliseconds(1);
  }
  return std::chrono::milliseconds(0);
}

HRESULT SimVideoPin::SetFormat(const dshow::MediaType* type) {
  if (!type) return com::E_POINTER;
  // The pin lock is taken before `lock_`, here and in the blocks below; keep that order.
  dshow::RecursiveLockHolder h(PinLock());
  if (!IsStopped()) return dshow::VFW_E_NOT_STOPPED;
  std::optional<SimFormat> format = Match(*type);
  if (!format) return dshow::VFW_E_INVALIDMEDIATYPE;
  // Rebuilt from the matched format, so the peer is asked about the clamped interval and a subtype
  // that fits the header, not about the caller's raw type.
  const dshow::MediaType wanted = MakeSimVideoType(*format);
  const com::ComPtr<dshow::IPin> peer(GetConnected());
  if (peer && peer->QueryAccept(wanted) != com::S_OK) return dshow::VFW_E_INVALIDMEDIATYPE;
  SimFormat previous;
  {
    platform::LockHolder lh(lock_);
    previous = current_;
    // Set before reconnecting, because GetMediaType offers `current_` as its first type.
    current_ = *format;
  }
  IncrementTypeVersion();
  if (!peer) {
    // An unconnected pin has to tell the device itself. A connected one does so in SetMediaType
    // when the new connection is made.
    camera_->Device().NoteStreamFormat(role_, *format);
    return com::S_OK;
  }
  HRESULT hr = Filter()->ReconnectPin(this, &wanted);
  if (com::Failed(hr)) {
    {
      platform::LockHolder lh(lock_);
      current_ = previous;
    }
    IncrementTypeVersion();
    // Put the old connection back, so a refused format leaves the graph as it was.
    const dshow::MediaType old = MakeSimVideoType(previous);
    // A failed reconnect may or may not have broken the link, so the pin connects again only if it
    // is now loose. The caller still gets the original error.
    if (!IsConnected()) Connect(peer.Get(), &old);
  }
  return hr;
}

HRESULT SimVideoPin::GetFormat(dshow::MediaType* type) {
  if (!type) return com::E_POINTER;
  *type = MakeSimVideoType(CurrentFormat());
  return com::S_OK;
}

HRESULT SimVideoPin::GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) {
  if (!count || !size) return com::E_POINTER;
  *count = static_cast<std::int32_t>(formats_.size());
  *size = sizeof(dshow::VideoStreamConfigCaps);
  return com::S_OK;
}

HRESULT SimVideoPin::GetStreamCaps(std::int32_t index, dshow::MediaType* type, std::uint8_t* caps) {
  if (!type || !caps) return com::E_POINTER;
  if (index < 0) return com::E_INVALIDARG;
  // Running past the end is reported with a success code, so callers looping over the capabilities
  // must test for S_OK.
  if (static_cast<std::size_t>(index) >= formats_.size()) return com::S_FALSE;
  const SimFormat& f = formats_[static_cast<std::size_t>(index)];
  *type = MakeSimVideoType(f);
  dshow::VideoStreamConfigCaps c;
  c.guid = dshow::FORMAT_VideoInfo;
  c.InputSize = c.MinCroppingSize = c.MaxCroppingSize = dshow::Size{f.width, f.height};
  c.MinOutputSize = c.MaxOutputSize = dshow::Size{f.width, f.height};
  c.CropGranularityX = c.CropGranularityY = 1;
  c.OutputGranularityX = c.OutputGranularityY = 1;
  c.MinFrameInterval = f.interval;
  c.MaxFrameInterval = kSlowestInterval;
  // The slowest rate is one frame per second, so the bits of one frame are also the minimum bits
  // per second: 921,600 bytes give 7,372,800.
  const std::int64_t bits = std::int64_t{MaxFrameBytes(f)} * 8;
  c.MinBitsPerSecond = static_cast<std::int32_t>(std::min<std::int64_t>(bits, INT32_MAX));
  c.MaxBitsPerSecond = static_cast<std::int32_t>(
      std::min<std::int64_t>(bits * dshow::kUnitsPerSecond / f.interval, INT32_MAX));
  // `caps` is a plain byte buffer with no promised alignment, hence the copy. It must have room
  // for the size that GetNumberOfCapabilities reports.
  std::memcpy(caps, &c, sizeof c);
  return com::S_OK;
}

dshow::IKsHandle* SimVideoPin::KsGetObjectHandle() { return camera_->Handle(); }

std::int32_t SimVideoPin::ControlCaps() const {
  return role_ == SimPinRole::kStill
             ? dshow::VideoControlFlag_ExternalTriggerEnable | dshow::VideoControlFlag_Trigger
             : 0;
}

HRESULT SimVideoPin::SetMode(std::int32_t mode) {
  // Pins other than the still pin offer no flags, so they accept only mode 0.
  if ((mode & ~ControlCaps()) != 0) return com::E_INVALIDARG;
  const bool trigger = (mode & dshow::VideoControlFlag_Trigger) != 0;
  // Read before `lock_` is taken, so the device is not called with it held. A camera set to fail
  // returns before `mode_` changes.
  const SimTrigger behaviour = camera_->Device().Config().trigger;
  if (trigger && behaviour == SimTrigger::kFail) return com::E_FAIL;
  {
    platform::LockHolder h(lock_);
    mode_ = mode;
    if (!trigger) {
      // The late picture comes now that nobody waits for it any more.
      if (!std::exchange(late_still_, false)) return com::S_OK;
    } else {
      // A trigger while the camera is not running has nothing to take a picture of.
      if (Filter()->State() != dshow::State_Running || !IsConnected()) return com::S_OK;
      if (behaviour == SimTrigger::kNever) return com::S_OK;
      if (behaviour == SimTrigger::kLate) {
        // A flag and not a count: several late triggers before the withdrawal give one picture.
        // SetMode with the trigger and then SetMode(0) ends with one still pending.
        late_still_ = true;
        return com::S_OK;
      }
    }
    ++pending_stills_;
  }
  // Called after the lock is released, so the woken streaming thread can take `lock_` at once to
  // read the counter.
  Wake();
  return com::S_OK;
}

std::int32_t SimVideoPin::Mode() {
  platform::LockHolder h(lock_);
  return mode_;
}

}  // namespace vidane::drivers
