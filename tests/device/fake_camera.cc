/*
 * Simulates a capture filter whose pins, kernel-streaming handle and property set all work on one
 * shared FakeCameraState, so a test can script the camera and inspect it while a graph runs.
 * Requests made through the capture pin's handle end in FakeCameraState::KsRequest, which logs
 * them before answering, while property reads on the filter end in ReadProperty, which a test can
 * hold back. SetFormat on a pin changes the shared format and has the connected pins reconnected.
 * An event has to be enabled by a request before Fire can signal it. One lock guards the changing
 * state, except for the atomic frame counter.
 */
#include "device/fake_camera.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "com/object.h"
#include "device/camera_device.h"
#include "device/camera_property_set.h"
#include "device/ks_control.h"
#include "dshow/ks_event_handles.h"
#include "dshow/media_guids.h"
#include "dshow/media_type.h"
#include "dshow/status.h"

namespace vidane::device::testing {

using com::ComPtr;
using com::HRESULT;
using dshow::MediaType;
using dshow::VideoInfoHeader;

// Fills a header the way a capability or a current format needs it. The size fields come first
// because DibImageSize computes the image size from the header itself.
dshow::VideoInfoHeader VideoInfo(std::int32_t width, std::int32_t height, std::uint16_t bits,
                                 std::uint32_t compression, dshow::ReferenceTime interval) {
  VideoInfoHeader vih;
  vih.AvgTimePerFrame = interval;
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = bits;
  vih.bmiHeader.biCompression = compression;
  // Any compression other than 0 is counted as two bytes per pixel whatever `bits` says, so 640 ×
  // 480 gives 614400.
  vih.bmiHeader.biSizeImage = compression == 0 ? dshow::DibImageSize(vih.bmiHeader)
                                               : static_cast<std::uint32_t>(width * height * 2);
  return vih;
}

// ---- shared state ----

std::uint32_t FakeCameraState::Property(std::uint32_t id) {
  platform::LockHolder h(lock_);
  auto it = properties_.find(id);
  // An id without a value reads as 0 here, which a test cannot tell from a stored 0; ReadProperty
  // and KsRequest report such an id as unsupported instead.
  return it == properties_.end() ? 0 : it->second;
}

void FakeCameraState::SetProperty(std::uint32_t id, std::uint32_t value) {
  platform::LockHolder h(lock_);
  properties_[id] = value;
}

std::vector<KsCall> FakeCameraState::Calls() {
  platform::LockHolder h(lock_);
  // A copy, so the test can walk through the log while other threads go on adding requests.
  return calls_;
}

void FakeCameraState::ClearCalls() {
  platform::LockHolder h(lock_);
  calls_.clear();
}

std::vector<MediaType> FakeCameraState::SetFormats() {
  platform::LockHolder h(lock_);
  return set_formats_;
}

void FakeCameraState::RecordSetFormat(const MediaType& type) {
  platform::LockHolder h(lock_);
  set_formats_.push_back(type);
}

dshow::VideoInfoHeader FakeCameraState::Format() {
  platform::LockHolder h(lock_);
  return format_;
}

void FakeCameraState::SetFormat(const dshow::VideoInfoHeader& format) {
  platform::LockHolder h(lock_);
  format_ = format;
}

// Works in two steps: the lock covers only the lookup, and the event is signalled after it is
// released, so a thread woken by the event can call straight back into this state without waiting
// for Fire.
bool FakeCameraState::Fire(std::uint32_t event_id) {
  std::shared_ptr<platform::Event> event;
  {
    platform::LockHolder h(lock_);
    auto it = events_.find(event_id);
    if (it == events_.end()) return false;
    // Taking a shared pointer keeps the event alive until Set returns, even if the host drops its
    // own reference meanwhile. If the host dropped it earlier, the pointer is null and Fire
    // returns false.
    event = it->second.lock();
  }
  if (!event) return false;
  event->Set();
  return true;
}

void FakeCameraState::HoldReads() {
  platform::LockHolder h(lock_);
  hold_ = true;
}

void FakeCameraState::ReleaseReads() {
  {
    platform::LockHolder h(lock_);
    hold_ = false;
  }
  // Wakes every held read, not just one, and does so after unlocking so that the woken threads do
  // not run straight into a lock still held here.
  released_.notify_all();
}

int FakeCameraState::HeldReads() {
  platform::LockHolder h(lock_);
  return held_;
}

HRESULT FakeCameraState::ReadProperty(std::uint32_t id, std::uint32_t* value) {
  platform::LockHolder h(lock_);
  // The count rises and falls under the lock, which only the wait gives up. HeldReads can
  // therefore see a read only while it is inside the wait; a read that finds hold_ false passes
  // through uncounted as far as other threads can tell.
  ++held_;
  // The wait releases the lock, so tests can set properties and kernel-streaming requests can be
  // answered while reads are held. The predicate is tested again after each wakeup, which covers
  // spurious ones.
  platform::Wait(released_, lock_, [this]() REQUIRES(lock_) { return !hold_; });
  --held_;
  // Looked up only after the wait, so a held read returns the value as it is on release: a
  // property changed from 1 to 2 during the hold reads as 2.
  auto it = properties_.find(id);
  if (it == properties_.end()) return com::E_PROP_ID_UNSUPPORTED;
  *value = it->second;
  return com::S_OK;
}

// Answers one request under the lock from start to end: first the log entry, then event enabling,
// then the two property sets, told apart by the set in the input. It does not look at hold_, so
// HoldReads has no effect on this path.
HRESULT FakeCameraState::KsRequest(std::uint32_t code, const void* in, std::uint32_t in_size,
                                   void* out, std::uint32_t out_size) {
  // The entry is built from both buffers before anything is checked or written. Refused requests
  // are thus logged as well, and `out` shows what the caller sent rather than the answer.
  KsCall call;
  call.code = code;
  const auto* in_bytes = static_cast<const std::uint8_t*>(in);
  auto* out_bytes = static_cast<std::uint8_t*>(out);
  if (in_bytes) call.in.assign(in_bytes, in_bytes + in_size);
  if (out_bytes) call.out.assign(out_bytes, out_bytes + out_size);
  call.out_size = out_size;
  platform::LockHolder h(lock_);
  calls_.push_back(call);

  if (code == dshow::IOCTL_KS_ENABLE_EVENT) {
    if (in_size < sizeof(dshow::KsEvent) || out_size < sizeof(dshow::KsEventData)) {
      return com::E_INVALIDARG;
    }
    dshow::KsEvent event;
    // The structures are copied out of the byte buffers instead of being accessed through a cast,
    // since a plain buffer promises neither their alignment nor their type.
    std::memcpy(&event, in, sizeof event);
    dshow::KsEventData data;
    std::memcpy(&data, out, sizeof data);
    if (!(event.Set == kCameraEventSet)) return com::E_PROP_SET_UNSUPPORTED;
    // The request carries only a handle value, which has to be found in the global table of event
    // handles; one that is not there is refused and nothing is stored.
    std::shared_ptr<platform::Event> target =
        dshow::KsEventHandles::Global().Find(data.EventHandle);
    if (!target) return com::E_INVALIDARG;
    // Enabling the same id again replaces the earlier event. The map stores a weak pointer, so
    // `target` gives up its share when this function returns.
    events_[event.Id] = target;
    return com::S_OK;
  }
  if (code != dshow::IOCTL_KS_PROPERTY || in_size < sizeof(dshow::KsProperty)) {
    return com::E_INVALIDARG;
  }
  dshow::KsProperty property;
  std::memcpy(&property, in, sizeof property);
  if (property.Set == kRegisterPropertySet) {
    // With memory reads switched off, a well-formed request fails just like one too short to hold
    // the address.
    if (!config.memory_reads || in_size < sizeof(KsPropertyRequest)) return com::E_FAIL;
    KsPropertyRequest request;
    std::memcpy(&request, in, sizeof request);
    // The memory is 256 bytes; only the mode byte is non-zero.
    for (std::uint32_t i = 0; i < out_size; ++i) {
      // The mode byte lands at the offset that matches its address: a read starting two bytes
      // before kModeByteAddress gets it in out_bytes[2], and a read that does not reach the
      // address gets only zeros.
      out_bytes[i] = request.address + i == kModeByteAddress ? config.mode_byte : 0;
    }
    return com::S_OK;
  }
  if (!(property.Set == kCameraPropertySet) || out_size < 4) return com::E_INVALIDARG;
  // The value to set travels in the output buffer, which is why both directions need at least 4
  // bytes there. Every other flag value is handled as a read.
  if (property.Flags == dshow::KSPROPERTY_TYPE_SET) {
    std::uint32_t value;
    std::memcpy(&value, out, sizeof value);
    // Creates the property if it is new, so an id that was unsupported becomes readable after the
    // first set.
    properties_[property.Id] = value;
    return com::S_OK;
  }
  auto it = properties_.find(property.Id);
  if (it == properties_.end()) return com::E_PROP_ID_UNSUPPORTED;
  std::memcpy(out, &it->second, sizeof it->second);
  return com::S_OK;
}

namespace {

// Exposes the shared state as an IKsHandle. It keeps nothing of its own between requests, so the
// log and the properties are the same whichever handle is used.
class FakeKsHandle final : public dshow::IKsHandle, public com::ObjectBase {
 public:
  explicit FakeKsHandle(std::shared_ptr<FakeCameraState> state) : state_(std::move(state)) {}
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override {
    if (iid == dshow::IKsHandle::kIid)
      return GetInterface(static_cast<dshow::IKsHandle*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }
  HRESULT KsRequest(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                    std::uint32_t out_size, std::uint32_t* returned) override {
    if (returned) *returned = 0;
    return state_->KsRequest(code, in, in_size, out, out_size);
  }

 private:
  ~FakeKsHandle() override = default;
  std::shared_ptr<FakeCameraState> state_;
};

class FakeCamera;

// One output pin, either capture or preview. Both kinds stream the shared format and report their
// category; the stream configuration, kernel object and video control are offered by the capture
// pin alone, each under its own config switch.
class FakePin final : public dshow::SourceStream,
                      public dshow::IAMStreamConfig,
                      public dshow::IKsPropertySet,
                      public dshow::IKsObject,
                      public dshow::IAMVideoControl {
 public:
  // The parameter is already moved from when handle_ is set up, so the handle is given the member
  // state_ instead.
  FakePin(dshow::SourceFilter* filter, std::shared_ptr<FakeCameraState> state, bool capture)
      : SourceStream(filter, capture ? "Capture" : "Preview"),
        state_(std::move(state)),
        capture_(capture),
        handle_(ComPtr<dshow::IKsHandle>::Adopt(com::MakeObject<FakeKsHandle>(state_))) {}

  VIDANE_DSHOW_PIN_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override {
    if (!out) return com::E_POINTER;
    const FakeCameraConfig& c = state_->config;
    if (iid == dshow::IAMStreamConfig::kIid && capture_ && c.stream_config) {
      *out = static_cast<dshow::IAMStreamConfig*>(this);
    } else if (iid == dshow::IKsPropertySet::kIid) {
      *out = static_cast<dshow::IKsPropertySet*>(this);
    } else if (iid == dshow::IKsObject::kIid && capture_ && c.ks_object) {
      *out = static_cast<dshow::IKsObject*>(this);
    } else if (iid == dshow::IAMVideoControl::kIid && capture_ && c.video_control_on_capture_pin) {
      *out = static_cast<dshow::IAMVideoControl*>(this);
    } else {
      // An interface that is switched off goes the same way as an unknown one, so the host sees a
      // pin that simply does not have it.
      return SourceStream::NonDelegatingQueryInterface(iid, out);
    }
    // The caller owns a reference to whatever it was given; the base class does its own counting
    // on the path above.
    NonDelegatingAddRef();
    return com::S_OK;
  }

  HRESULT GetMediaType(MediaType* type) override {
    *type = dshow::MakeVideoType(state_->Format());
    return com::S_OK;
  }
  using SourceStream::GetMediaType;

  HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                           dshow::AllocatorProperties* request) override {
    // Starts from the caller's request so that the fields not set here keep their values. The
    // buffer size follows the connected type's sample size, with a floor of 4 bytes for types that
    // state a smaller one or none.
    dshow::AllocatorProperties want = *request;
    want.cBuffers = 3;
    want.cbBuffer = static_cast<std::int32_t>(CurrentMediaType().sample_size);
    if (want.cbBuffer < 4) want.cbBuffer = 4;
    dshow::AllocatorProperties got;
    return allocator->SetProperties(want, &got);
  }

  HRESULT FillBuffer(dshow::IMediaSample* sample) override {
    // Paces the stream in real time; the sample times below do not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(state_->config.frame_interval_ms));
    // The counter belongs to the camera, not the pin. With both pins streaming, each number goes
    // to one of them, so a single pin may see gaps.
    const std::int64_t n = state_->frames.fetch_add(1);
    std::uint8_t* data = nullptr;
    sample->GetPointer(&data);
    // Only the low byte of the number fits, so the fill pattern repeats every 256 frames: frame
    // 258 is filled with 2.
    std::memset(data, static_cast<int>(n & 0xFF), static_cast<std::size_t>(sample->GetSize()));
    sample->SetActualDataLength(sample->GetSize());
    // Times are in units of 100 ns, so each frame lasts 33 ms: frame 0 runs from 330000 to 660000
    // and frame 1 starts where it ends.
    dshow::ReferenceTime start = (n + 1) * 330000;
    dshow::ReferenceTime stop = start + 330000;
    sample->SetTime(&start, &stop);
    return com::S_OK;
  }

  // IAMStreamConfig
  HRESULT SetFormat(const MediaType* type) override {
    if (!type) return com::E_POINTER;
    // Recorded before any check, so SetFormats also lists the requests that are refused below.
    // Only a null type leaves no trace.
    state_->RecordSetFormat(*type);
    const VideoInfoHeader* vih = type->VideoInfo();
    if (!vih) return com::E_INVALIDARG;
    dshow::RecursiveLockHolder h(PinLock());
    // Comes before the policy, so a running camera answers "not stopped" even when it would refuse
    // every format.
    if (!IsStopped()) return dshow::VFW_E_NOT_STOPPED;
    const FakeCameraConfig& c = state_->config;
    const VideoInfoHeader current = state_->Format();
    VideoInfoHeader next = *vih;
    switch (c.set_format) {
      case SetFormatPolicy::kRefuseAll:
        return com::E_FAIL;
      case SetFormatPolicy::kSizeOnly:
        if (vih->bmiHeader.biCompression != current.bmiHeader.biCompression) return com::E_FAIL;
        // Everything but the size, such as bit depth and frame interval, stays as it was, whatever
        // the caller asked for.
        next = current;
        next.bmiHeader.biWidth = vih->bmiHeader.biWidth;
        next.bmiHeader.biHeight = vih->bmiHeader.biHeight;
        break;
      case SetFormatPolicy::kListedSizes: {
        bool listed = false;
        for (const VideoInfoHeader& cap : c.caps) {
          // Only the size is compared, and exactly, so 480 does not match a listed height of -480.
          // Once it matches, the caller's whole header is taken, with its own bit depth and
          // compression. An empty list refuses everything.
          listed |= cap.bmiHeader.biWidth == vih->bmiHeader.biWidth &&
                    cap.bmiHeader.biHeight == vih->bmiHeader.biHeight;
        }
        if (!listed) return com::E_FAIL;
        break;
      }
    }
    state_->SetFormat(next);
    HRESULT result = com::S_OK;
    // All pins are visited because they share the format just changed. The version goes up before
    // the reconnection, so type lists obtained earlier count as outdated by then.
    for (int i = 0; i < Filter()->GetPinCount(); ++i) {
      dshow::BasePin* pin = Filter()->GetPin(i);
      pin->IncrementTypeVersion();
      if (pin->IsConnected()) {
        HRESULT hr = Filter()->ReconnectPin(pin, nullptr);
        // A failed reconnection does not stop the loop or restore the old format; the last failure
        // is what the caller gets.
        if (com::Failed(hr)) result = hr;
      }
    }
    return result;
  }
  HRESULT GetFormat(MediaType* type) override { return GetMediaType(type); }
  HRESULT GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) override {
    const FakeCameraConfig& c = state_->config;
    *count = static_cast<std::int32_t>(c.caps.size()) + (c.other_kind_first ? 1 : 0);
    *size = sizeof(dshow::VideoStreamConfigCaps);
    return com::S_OK;
  }
  HRESULT GetStreamCaps(std::int32_t index, MediaType* type, std::uint8_t* caps) override {
    const FakeCameraConfig& c = state_->config;
    // The extra entry takes index 0 and shifts the others by one, so index 1 reads caps[0].
    // GetNumberOfCapabilities counts it too: two caps then give a count of 3. For this entry
    // `caps` is left unwritten.
    if (c.other_kind_first) {
      if (index == 0) {
        *type = MediaType(dshow::MEDIATYPE_Video, dshow::MEDIASUBTYPE_RGB24);
        type->format_type = dshow::FORMAT_None;
        return com::S_OK;
      }
      --index;
    }
    // S_FALSE is a success code, so a caller looping to the end has to compare with S_OK rather
    // than test for failure.
    if (index < 0 || index >= static_cast<std::int32_t>(c.caps.size())) return com::S_FALSE;
    *type = dshow::MakeVideoType(c.caps[static_cast<std::size_t>(index)]);
    dshow::VideoStreamConfigCaps record;
    record.guid = dshow::FORMAT_VideoInfo;
    std::memcpy(caps, &record, sizeof record);
    return com::S_OK;
  }

  // IKsPropertySet: the pin's category.
  HRESULT Set(const dshow::Guid&, std::uint32_t, const void*, std::uint32_t, const void*,
              std::uint32_t) override {
    return com::E_NOTIMPL;
  }
  HRESULT Get(const dshow::Guid& set, std::uint32_t id, const void*, std::uint32_t, void* data,
              std::uint32_t size, std::uint32_t* returned) override {
    if (!(set == dshow::AMPROPSETID_Pin) || id != dshow::AMPROPERTY_PIN_CATEGORY ||
        size < sizeof(dshow::Guid)) {
      return com::E_PROP_ID_UNSUPPORTED;
    }
    const dshow::Guid category =
        capture_ ? dshow::PIN_CATEGORY_CAPTURE : dshow::PIN_CATEGORY_PREVIEW;
    std::memcpy(data, &category, sizeof category);
    if (returned) *returned = sizeof category;
    return com::S_OK;
  }
  HRESULT QuerySupported(const dshow::Guid&, std::uint32_t, std::uint32_t*) override {
    return com::E_NOTIMPL;
  }

  // IKsObject
  dshow::IKsHandle* KsGetObjectHandle() override { return handle_.Get(); }

  // IAMVideoControl: present only to be found.
  HRESULT GetCaps(dshow::IPin*, std::int32_t*) override { return com::E_NOTIMPL; }
  HRESULT SetMode(dshow::IPin*, std::int32_t) override { return com::E_NOTIMPL; }
  HRESULT GetMode(dshow::IPin*, std::int32_t*) override { return com::E_NOTIMPL; }
  HRESULT GetCurrentActualFrameRate(dshow::IPin*, std::int64_t*) override { return com::E_NOTIMPL; }
  HRESULT GetMaxAvailableFrameRate(dshow::IPin*, std::int32_t, dshow::Size,
                                   std::int64_t*) override {
    return com::E_NOTIMPL;
  }
  HRESULT GetFrameRateList(dshow::IPin*, std::int32_t, dshow::Size,
                           std::vector<std::int64_t>*) override {
    return com::E_NOTIMPL;
  }

 private:
  // Must stay declared before handle_, since members are initialised in declaration order and the
  // handle is built from this one.
  const std::shared_ptr<FakeCameraState> state_;
  const bool capture_;
  // KsGetObjectHandle returns this without adding a reference, so the pointer is good only while
  // the pin lives unless the caller adds its own.
  const ComPtr<dshow::IKsHandle> handle_;
};

// The filter that the graph sees. It owns the pins and answers property reads from the shared
// state.
class FakeCamera final : public dshow::SourceFilter, public dshow::IKsPropertySet {
 public:
  explicit FakeCamera(std::shared_ptr<FakeCameraState> state)
      : SourceFilter(nullptr, kFakeCameraClsid), state_(std::move(state)) {
    // Capture is added before preview. A test that switches one pin off gets a filter without that
    // pin, not one with an inactive pin.
    if (state_->config.capture_pin) AddPin(std::make_unique<FakePin>(this, state_, true));
    if (state_->config.preview_pin) AddPin(std::make_unique<FakePin>(this, state_, false));
  }

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override {
    if (iid == dshow::IKsPropertySet::kIid && state_->config.property_set) {
      return GetInterface(static_cast<dshow::IKsPropertySet*>(this), out);
    }
    return SourceFilter::NonDelegatingQueryInterface(iid, out);
  }

  HRESULT Set(const dshow::Guid&, std::uint32_t, const void*, std::uint32_t, const void*,
              std::uint32_t) override {
    return com::E_NOTIMPL;
  }
  HRESULT Get(const dshow::Guid& set, std::uint32_t id, const void*, std::uint32_t, void* data,
              std::uint32_t size, std::uint32_t* returned) override {
    if (!(set == kCameraPropertySet) || size < 4) return com::E_PROP_SET_UNSUPPORTED;
    std::uint32_t value = 0;
    // May block while the test holds reads. The value goes through a local, so a failed read
    // leaves the caller's buffer untouched.
    HRESULT hr = state_->ReadProperty(id, &value);
    if (com::Failed(hr)) return hr;
    std::memcpy(data, &value, sizeof value);
    if (returned) *returned = sizeof value;
    return com::S_OK;
  }
  HRESULT QuerySupported(const dshow::Guid&, std::uint32_t, std::uint32_t*) override {
    return com::E_NOTIMPL;
  }

 private:
  ~FakeCamera() override = default;
  const std::shared_ptr<FakeCameraState> state_;
};

}  // namespace

// The filter shares ownership of the state with the caller, so a test can still read the logs
// after the filter is gone.
ComPtr<dshow::IBaseFilter> CreateFakeCamera(std::shared_ptr<FakeCameraState> state) {
  return ComPtr<dshow::IBaseFilter>::Adopt(com::MakeObject<FakeCamera>(std::move(state)));
}

}  // namespace vidane::device::testing
