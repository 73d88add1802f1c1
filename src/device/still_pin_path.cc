/*
 * Keeps the still pin's interfaces and its sink in one guarded set of parts and runs each format
 * query or picture on a counted copy, so calls into the camera are made without lock_. A picture
 * crosses threads: TakeHardwareStill publishes a destination and triggers the pin, and OnFrame, on
 * the sink's thread, fills it and signals done_changed_. The generation number ties a wait to the
 * path it was armed on, so Setup or Release ends it.
 */
#include "device/still_pin_path.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "device/pin_search.h"
#include "dshow/media_guids.h"
#include "dshow/media_type.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace vidane::device {
namespace {

using com::ComPtr;
using com::HRESULT;

constexpr std::int32_t kTriggerFlags =
    dshow::VideoControlFlag_ExternalTriggerEnable | dshow::VideoControlFlag_Trigger;

// Rows are padded to 4 bytes: a width of 322 needs 966 bytes and takes 968, so 240 rows give a
// biSizeImage of 232320.
void SetRgb24(dshow::BitmapInfoHeader& h, std::int32_t width, std::int32_t height) {
  h.biSize = sizeof(dshow::BitmapInfoHeader);
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = dshow::BI_RGB;
  h.biSizeImage = dshow::DibStride(width, 24) * static_cast<std::uint32_t>(height);
  h.biXPelsPerMeter = 0;
  h.biYPelsPerMeter = 0;
  h.biClrUsed = 0;
  h.biClrImportant = 0;
}

}  // namespace

StillPinPath::~StillPinPath() { Release(); }

void StillPinPath::Setup(dshow::ICaptureGraphBuilder* builder, dshow::IGraphBuilder* graph,
                         dshow::IBaseFilter* filter, const vfw::CodecRegistry& codecs) {
  // Even a call with null arguments first takes the old path down, so no listener or wait outlives
  // it.
  Release();
  if (!builder || !graph || !filter) return;
  Parts parts;
  parts.graph = ComPtr<dshow::IGraphBuilder>(graph);
  if (com::Failed(builder->FindInterface(nullptr, filter, dshow::IAMVideoControl::kIid,
                                         parts.control.ReleaseAndGetVoidAddressOf())) ||
      !parts.control) {
    return;
  }
  builder->FindInterface(&dshow::PIN_CATEGORY_STILL, filter, dshow::IAMStreamConfig::kIid,
                         parts.config.ReleaseAndGetVoidAddressOf());
  parts.pin = FindPinByCategory(filter, dshow::PIN_CATEGORY_STILL);
  if (!parts.config || !parts.pin) return;

  // From here on a failure leaves the pin released, so there is no path.
  const char* failed = nullptr;
  // The chain stops at its first failure, so a pin that cannot be triggered gets no sink added to
  // the graph.
  std::int32_t caps = 0;
  if (com::Failed(parts.control->GetCaps(parts.pin.Get(), &caps)) ||
      (caps & kTriggerFlags) != kTriggerFlags) {
    failed = "its still pin cannot be triggered";
  } else if (!(parts.sink = filters::FrameSink::CreateStillFrameSink(codecs)) ||
             com::Failed(graph->AddFilter(parts.sink.Get(), filters::kStillSinkGraphName))) {
    failed = "the still sink could not join its graph";
  } else if (!Connect(parts)) {
    failed = "its still pin does not connect to the still sink";
  }
  if (failed) {
    VIDANE_LOG_INFO("stills", "no still path: %s", failed);
    // Clearing the pin alone is enough: HasStillPath, the size calls and TakeHardwareStill all
    // refuse without one.
    parts.pin = nullptr;
  } else {
    parts.sink->SetFrameListener(this);
  }
  platform::LockHolder holder(lock_);
  parts_ = std::move(parts);
  ++generation_;
}

// The parts are moved out under lock_, but the sink is called and the references dropped after it
// is let go. The sink's thread holds its filter lock when OnFrame takes lock_, so calling into the
// sink with lock_ held could deadlock.
void StillPinPath::Release() {
  Parts gone;
  {
    platform::LockHolder holder(lock_);
    gone = std::exchange(parts_, Parts{});
    // The new number ends a wait, and the null destination keeps a late frame out of the caller's
    // buffer; done_ is left alone so that a picture already copied still counts.
    ++generation_;
    destination_ = nullptr;
    capacity_ = 0;
  }
  done_changed_.notify_all();
  // Once this returns the sink calls the listener no more.
  if (gone.sink) gone.sink->SetFrameListener(nullptr);
}

// The copied pointers hold their own references, so the objects stay alive for the caller even if
// Release empties parts_ meanwhile.
StillPinPath::Parts StillPinPath::Snapshot() {
  platform::LockHolder holder(lock_);
  return parts_;
}

bool StillPinPath::Connect(const Parts& parts) {
  if (!parts.graph || !parts.pin || !parts.sink) return false;
  ComPtr<dshow::IPin> peer;
  // A pin that is already connected ends the call with success, which lets each picture check the
  // connection again.
  if (com::Succeeded(parts.pin->ConnectedTo(peer.ReleaseAndGetAddressOf())) && peer) return true;
  ComPtr<dshow::IPin> input;
  if (FindUnconnectedPin(parts.sink.Get(), dshow::PINDIR_INPUT, input.ReleaseAndGetAddressOf()) !=
          com::S_OK ||
      !input) {
    return false;
  }
  return parts.graph->Connect(parts.pin.Get(), input.Get()) == com::S_OK;
}

bool StillPinPath::ConnectStillPin() { return Connect(Snapshot()); }

bool StillPinPath::HasStillPin() { return Snapshot().pin != nullptr; }

bool StillPinPath::HasStillPath() {
  const Parts parts = Snapshot();
  return parts.config && parts.control && parts.pin && parts.sink;
}

bool StillPinPath::StillSize(const Parts& parts, std::int32_t* width, std::int32_t* height) {
  if (!parts.config || !parts.pin) return false;
  dshow::MediaType format;
  if (com::Failed(parts.config->GetFormat(&format))) return false;
  const dshow::VideoInfoHeader* vih = format.VideoInfo();
  if (!vih) return false;
  *width = vih->bmiHeader.biWidth;
  *height = vih->bmiHeader.biHeight;
  return true;
}

bool StillPinPath::GetStillSize(std::int32_t* width, std::int32_t* height) {
  return StillSize(Snapshot(), width, height);
}

bool StillPinPath::IsStillSizeSupported(std::int32_t width, std::int32_t height) {
  const Parts parts = Snapshot();
  if (!parts.config || !parts.pin) return false;
  std::int32_t count = 0;
  std::int32_t caps_size = 0;
  if (com::Failed(parts.config->GetNumberOfCapabilities(&count, &caps_size))) return false;
  if (caps_size > kMaxStillCapsBytes) return false;
  // A driver that understates its record size still gets room for a full structure.
  std::vector<std::uint8_t> caps(static_cast<std::size_t>(
      std::max<std::int32_t>(caps_size, sizeof(dshow::VideoStreamConfigCaps))));
  for (std::int32_t i = 0; i < count; ++i) {
    dshow::MediaType type;
    // S_FALSE means the index is past the last capability; like a failure, it ends the search
    // without a match.
    if (parts.config->GetStreamCaps(i, &type, caps.data()) != com::S_OK) return false;
    const dshow::VideoInfoHeader* vih = type.VideoInfo();
    if (vih && vih->bmiHeader.biWidth == width && vih->bmiHeader.biHeight == height) return true;
  }
  return false;
}

bool StillPinPath::SetStillFormat(std::int32_t width, std::int32_t height) {
  const Parts parts = Snapshot();
  if (!parts.config || !parts.pin) return false;
  dshow::MediaType format;
  if (com::Failed(parts.config->GetFormat(&format))) return false;
  dshow::VideoInfoHeader* vih = format.VideoInfo();
  if (!vih) return false;
  if (vih->bmiHeader.biWidth == width && vih->bmiHeader.biHeight == height) return true;
  SetRgb24(vih->bmiHeader, width, height);
  format.subtype = dshow::BitmapSubtype(vih->bmiHeader);
  format.sample_size = vih->bmiHeader.biSizeImage;
  HRESULT set = parts.config->SetFormat(&format);
  if (com::Failed(set)) {
    // The first attempt has rewritten encoding, subtype and sample size, so the fallback starts
    // from a newly read format and changes nothing but the two dimensions.
    dshow::MediaType fresh;
    if (com::Failed(parts.config->GetFormat(&fresh)) || !fresh.VideoInfo()) return false;
    fresh.VideoInfo()->bmiHeader.biWidth = width;
    fresh.VideoInfo()->bmiHeader.biHeight = height;
    set = parts.config->SetFormat(&fresh);
  }
  if (set != com::S_OK) {
    VIDANE_LOG_WARNING("stills", "the still pin refused %dx%d (0x%08X)", width, height,
                       static_cast<unsigned>(set));
  }
  return set == com::S_OK;
}

// Order matters: arm the destination, trigger, wait, disarm, then withdraw the trigger. Arming
// first means a frame delivered while SetMode is still running is kept, and the wait loop is then
// not entered. lock_ is not held across the SetMode calls, since OnFrame needs it on another
// thread.
bool StillPinPath::TakeHardwareStill(std::span<std::uint8_t> picture) {
  const Parts parts = Snapshot();
  std::uint64_t generation = 0;
  {
    platform::LockHolder holder(lock_);
    generation = generation_;
  }
  std::int32_t width = 0;
  std::int32_t height = 0;
  if (!parts.pin || !parts.control || !Connect(parts) || !StillSize(parts, &width, &height)) {
    VIDANE_LOG_ERROR("stills", "hardware still: the camera's still pin is not ready");
    return false;
  }
  if (width <= 0 || height <= 0 || picture.size() < sizeof(dshow::BitmapInfoHeader)) {
    VIDANE_LOG_ERROR("stills", "hardware still of %dx%d: no room for its header", width, height);
    return false;
  }
  dshow::BitmapInfoHeader header{};
  SetRgb24(header, width, height);
  std::memcpy(picture.data(), &header, sizeof header);
  {
    platform::LockHolder holder(lock_);
    // Closed meanwhile: nothing to wait for.
    if (generation != generation_) return false;
    // For 640x480 the pixels take 1920 x 480 = 921600 bytes, so a buffer of 921640 gives a
    // capacity of 921600 and one of 500040 gives 500000.
    destination_ = picture.data() + sizeof header;
    // Never more than the caller's buffer holds, whatever the header says.
    capacity_ = std::min<std::size_t>(header.biSizeImage, picture.size() - sizeof header);
    done_ = false;
  }

  platform::Clock& clock = platform::ProcessClock();
  bool triggered_ok = false;
  if (const HRESULT triggered = parts.control->SetMode(parts.pin.Get(), kTriggerFlags);
      com::Succeeded(triggered)) {
    triggered_ok = true;
    const std::uint32_t start = clock.TickCount();
    platform::LockHolder holder(lock_);
    while (!done_ && generation == generation_ &&
           platform::TicksBetween(start, clock.TickCount()) < kHardwareStillTimeoutMs) {
      clock.WaitFor(done_changed_, lock_, kHardwareStillPollMs,
                    [&]() NO_THREAD_SAFETY_ANALYSIS { return done_ || generation != generation_; });
    }
  } else {
    VIDANE_LOG_ERROR("stills", "hardware still: the camera refused the trigger (0x%08X)",
                     static_cast<unsigned>(triggered));
  }
  bool taken = false;
  {
    platform::LockHolder holder(lock_);
    // A frame copied before a close is the picture all the same.
    taken = done_;
    // After a Release the destination is already cleared and may since belong to a picture armed
    // on a new path, so it is cleared only under the same generation.
    if (generation == generation_) {
      destination_ = nullptr;
      capacity_ = 0;
    }
  }
  // Only once the caller's buffer is out of reach: a camera may let a late picture go as its
  // trigger is withdrawn, and that picture must not land in a still already reported failed.
  parts.control->SetMode(parts.pin.Get(), 0);
  if (!taken && triggered_ok) {
    VIDANE_LOG_ERROR("stills", "hardware still of %dx%d: no frame came within %u ms", width, height,
                     kHardwareStillTimeoutMs);
  }
  return taken;
}

HRESULT StillPinPath::OnFrame(const dshow::BitmapInfoHeader&, dshow::IMediaSample*,
                              const dshow::BitmapInfoHeader&, const filters::FrameData& data,
                              const dshow::ReferenceTime&) {
  com::ComPtr<dshow::IAMVideoControl> control;
  com::ComPtr<dshow::IPin> pin;
  bool copied = false;
  {
    platform::LockHolder holder(lock_);
    control = parts_.control;
    pin = parts_.pin;
    // With no picture awaited, or after the first fitting frame, the data is ignored, so a second
    // frame cannot overwrite a picture the caller may be reading.
    if (!done_ && destination_) {
      // An empty or oversized frame leaves done_ false, so the wait goes on; a shorter one is
      // accepted and leaves the rest of the buffer as it was.
      if (data.data && data.size <= capacity_) {
        std::memcpy(destination_, data.data, data.size);
        done_ = true;
        copied = true;
      } else {
        VIDANE_LOG_RATE_LIMITED(log::Level::kError, "stills",
                                "hardware still: a frame of %u bytes does not fit in %zu",
                                data.size, capacity_);
      }
    }
  }
  if (copied) done_changed_.notify_all();
  // One frame per trigger.
  return control && pin ? control->SetMode(pin.Get(), 0) : com::S_OK;
}

}  // namespace vidane::device
