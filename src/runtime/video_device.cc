#include "runtime/video_device.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/message.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "runtime/core_names.h"
#include "runtime/notify_clients.h"

namespace vidane::runtime {

namespace {

bool IsSmallSize(const dshow::BitmapInfoHeader& h) {
  return (h.biWidth == 160 && h.biHeight == 120) || (h.biWidth == 320 && h.biHeight == 240);
}

bool IsSmallFormat(const dshow::VideoInfoHeader& format) {
  return format.bmiHeader.biCompression == dshow::BI_RGB && IsSmallSize(format.bmiHeader);
}

}  // namespace

VideoDevice::VideoDevice(const Services& services)
    : services_(services),
      previews_(services.windows),
      motion_(services.windows, services.clock),
      stills_(std::make_unique<VideoStills>(*this, services.clock, services.shutter_sound)),
      frame_grab_(services.clock) {}

// Runs only when no list, client or use can reach the device any more, so nothing else touches
// its fields; it may run on a thread that does not hold ServerLock (the last use's).
VideoDevice::~VideoDevice() NO_THREAD_SAFETY_ANALYSIS {
  StopThread();
  EndCamera();
  motion_.Drop();
  previews_.Clear();
}

// Runs under ServerLock (Retire), or in the destructor, when nothing else reaches the device.
void VideoDevice::EndCamera() NO_THREAD_SAFETY_ANALYSIS {
  running_.store(false);
  // A VideoThread that outlived the stop wait still works on this object: wait for its end.
  thread_.reset();
  // The settings dialog works on the camera: it is closed first (the VideoThread's end asked its
  // owner window to close).
  settings_dialog_.End();
  stills_->End();
  frame_grab_.End();
  // A recording still running when the camera goes ends with it (its file is closed).
  DetachRecordingGraph().reset();
  recording_.store(false);
  if (camera_) {
    // Its graph and event monitor stop, so no frame callback runs for this device afterwards; a
    // still pin picture being waited for fails, and the camera goes once it has returned.
    camera_->CloseCamera();
    stills_->WaitForHardwareStills();
    camera_.reset();
  }
  VideoDevice* self = this;
  Process().streaming_device.compare_exchange_strong(self, nullptr);
  is_open_.store(false);
  format_.reset();
  // The record belongs to the DeviceList, which may be cleared while a use still holds this.
  record_ = nullptr;
}

VideoDevice::Use& VideoDevice::Use::operator=(Use&& other) noexcept {
  if (this != &other) {
    Reset();
    device_ = std::exchange(other.device_, nullptr);
  }
  return *this;
}

void VideoDevice::Use::Reset() {
  if (VideoDevice* device = std::exchange(device_, nullptr)) device->EndUse();
}

VideoDevice::Use VideoDevice::AcquireUse() {
  platform::LockHolder holder(life_lock_);
  ++uses_;
  return Use(this);
}

void VideoDevice::EndUse() {
  std::unique_ptr<VideoDevice> doomed;
  platform::LockHolder holder(life_lock_);
  if (--uses_ == 0) doomed = std::move(retired_self_);
  // `holder` goes before `doomed`: the lock is released before the device is deleted.
}

void VideoDevice::Retire(VideoDevice* device) {
  if (!device) return;
  std::unique_ptr<VideoDevice> owned(device);
  // Before a use may delete it: once the lock below is let go, the device may be gone.
  device->EndCamera();
  platform::LockHolder holder(device->life_lock_);
  if (device->uses_ > 0) device->retired_self_ = std::move(owned);
  // Otherwise `owned` deletes it once `holder` has let go of the lock.
}

// --- The camera.

bool VideoDevice::Open(device::DeviceRecord* record) NO_THREAD_SAFETY_ANALYSIS {
  camera_ = services_.make_camera ? services_.make_camera() : nullptr;
  record_ = record;
  if (camera_) {
    camera_->SetFrameCallback(
        [this](const dshow::BitmapInfoHeader& input_header, dshow::IMediaSample* sample,
               const dshow::BitmapInfoHeader& frame_header, const filters::FrameData& data,
               const dshow::ReferenceTime& run_start) {
          OnFrame(input_header, sample, frame_header, data, run_start);
        });
  }
  Process().format_pinned.store(false);
  if (camera_ && record &&
      camera_->OpenCamera(*record, Process().plug_window.load(),
                          static_cast<std::uint16_t>(requested_width_),
                          static_cast<std::uint16_t>(requested_height_))) {
    is_open_.store(true);
    Process().streaming_device.store(this);
    motion_.RestartClock();
    if (RefreshFormat()) return true;
  } else if (!camera_) {
    VIDANE_LOG_ERROR("video", "open camera %s: the server has no camera layer",
                     record ? device::DescribeRecord(*record).c_str() : "(none)");
  }
  Close();
  return false;
}

bool VideoDevice::Close() NO_THREAD_SAFETY_ANALYSIS {
  // No recording graph runs on a camera that is only now being opened.
  VideoDevice* self = this;
  Process().streaming_device.compare_exchange_strong(self, nullptr);
  if (camera_) {
    camera_->CloseCamera();
    camera_.reset();
  }
  format_.reset();
  if (record_) SaveLastDevice(*record_);
  record_ = nullptr;
  is_open_.store(false);
  return true;
}

bool VideoDevice::RefreshFormat() {
  if (!camera_) return false;
  // Without a current format the one known so far stays.
  if (std::optional<dshow::BitmapInfoHeader> current = camera_->CurrentFormat()) format_ = current;
  return true;
}

std::optional<CaptureSize> VideoDevice::GetCaptureSize() const {
  if (!format_) return std::nullopt;
  return CaptureSize{format_->biWidth, format_->biHeight};
}

bool VideoDevice::IsSizeSupported(std::int32_t width, std::int32_t height) {
  return camera_ && camera_->FindFormatIndex(width, height).has_value();
}

bool VideoDevice::SetCaptureSize(std::int32_t width, std::int32_t height) {
  if (!format_ || !camera_) return false;
  skip_frame_.store(true);
  if (format_->biWidth == width && format_->biHeight == height) return true;
  motion_.RestartClock();
  camera_->SetImageSize(width, height);
  RefreshFormat();
  return true;
}

CaptureSize VideoDevice::FitToFormats(CaptureSize target) {
  if (!camera_ || IsSizeSupported(target.width, target.height)) return target;
  const std::vector<dshow::VideoInfoHeader> formats = camera_->Formats();
  if (formats.empty()) return target;
  // The smallest size that holds the whole target; without one, the size that holds most of it
  // (the taller one on a tie, since heights decide, then the smaller one).
  auto covered = [target](const CaptureSize& s) {
    return std::int64_t{std::min(s.width, target.width)} * std::min(s.height, target.height);
  };
  auto area = [](const CaptureSize& s) { return std::int64_t{s.width} * s.height; };
  auto better = [&](const CaptureSize& a, const CaptureSize& b) {
    const bool a_holds = a.width >= target.width && a.height >= target.height;
    const bool b_holds = b.width >= target.width && b.height >= target.height;
    if (a_holds != b_holds) return a_holds;
    if (a_holds) return area(a) < area(b);
    if (covered(a) != covered(b)) return covered(a) > covered(b);
    if (a.height != b.height) return a.height > b.height;
    return area(a) < area(b);
  };
  std::optional<CaptureSize> best;
  for (const dshow::VideoInfoHeader& f : formats) {
    const CaptureSize size{f.bmiHeader.biWidth, f.bmiHeader.biHeight};
    if (size.width <= 0 || size.height <= 0) continue;
    if (!best || better(size, *best)) best = size;
  }
  return best ? *best : target;
}

void VideoDevice::ApplyNegotiatedSize(CaptureSize size, std::vector<PreviewWindow> layout) {
  SetCaptureSize(size.width, size.height);
  // A camera that does not take the size keeps its own; asking again for the same windows would
  // only restart its graph over and over.
  if (format_ && format_->biHeight != size.height) {
    VIDANE_LOG_WARNING("video",
                       "the camera kept %dx%d when %dx%d was asked for %zu preview windows; the "
                       "same windows are not negotiated again",
                       format_->biWidth, format_->biHeight, size.width, size.height, layout.size());
    refused_layout_ = std::move(layout);
  } else {
    refused_layout_.reset();
  }
}

bool VideoDevice::NegotiateSize(bool check_only) {
  // Without a format nothing can be compared or changed.
  if (!format_) return false;
  const bool keep_streaming = keep_streaming_;
  const ClientWindows& windows = *services_.windows;
  auto takes_part = [keep_streaming, &windows](const PreviewWindow& entry, bool second_pass) {
    if (entry.window == 0) return false;
    if (keep_streaming) return second_pass || windows.IsWindow(entry.window);
    return windows.IsWindow(entry.window) && windows.IsVisible(entry.window);
  };

  // First pass: how many windows take part and the size they ask for together. A window asking
  // for the wide size decides it alone, wherever it stands in the list; the others still count,
  // so that the several-window rule (which settles) applies rather than the one-window rule
  // (which would let the windows win in turn).
  std::int32_t count = 0;
  bool wide = false;
  CaptureSize largest;
  for (const PreviewWindow& entry : previews_.Entries()) {
    if (!takes_part(entry, false)) continue;
    ++count;
    if (entry.width == kWideSize.width && entry.height == kWideSize.height) wide = true;
    largest.width = std::max(largest.width, entry.width);
    largest.height = std::max(largest.height, entry.height);
  }
  // Windows that are gone count only beside a real one.
  if (count == 0 || recording_.load()) return false;

  // Second pass. Only heights decide whether a change is due.
  std::vector<PreviewWindow*> taking;
  std::vector<PreviewWindow> layout;
  for (PreviewWindow& entry : previews_.Entries()) {
    if (!takes_part(entry, true)) continue;
    taking.push_back(&entry);
    layout.push_back(entry);
  }
  auto same_layout = [](const std::vector<PreviewWindow>& a, const std::vector<PreviewWindow>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const PreviewWindow& x, const PreviewWindow& y) {
                        return x.window == y.window && x.width == y.width && x.height == y.height;
                      });
  };
  if (refused_layout_ && same_layout(*refused_layout_, layout)) return false;

  const dshow::BitmapInfoHeader current = *format_;
  if (count == 1) {
    for (PreviewWindow* entry : taking) {
      if (entry->height == current.biHeight) continue;
      if (check_only) return true;
      if (!IsSizeSupported(entry->width, entry->height)) {
        entry->width = current.biWidth;
        entry->height = current.biHeight;
      }
      std::vector<PreviewWindow> settled;
      for (const PreviewWindow* e : taking) settled.push_back(*e);
      ApplyNegotiatedSize({entry->width, entry->height}, std::move(settled));
      return true;
    }
    return false;
  }

  // Several windows share one size the camera offers: the wide size or the largest width and
  // height, or the offered size closest to that.
  const CaptureSize target = FitToFormats(wide ? kWideSize : largest);
  if (current.biHeight == target.height) return false;
  const bool differs = std::any_of(taking.begin(), taking.end(), [&](const PreviewWindow* e) {
    return e->height != current.biHeight;
  });
  if (!differs) return false;
  if (check_only) return true;
  ApplyNegotiatedSize(target, std::move(layout));
  return false;
}

std::optional<std::int32_t> VideoDevice::CountSmallFormats() {
  if (!camera_) return std::nullopt;
  const std::vector<dshow::VideoInfoHeader> formats = camera_->Formats();
  return static_cast<std::int32_t>(std::count_if(formats.begin(), formats.end(), IsSmallFormat));
}

bool VideoDevice::GetSmallFormat(std::int32_t index, dshow::ReferenceTime* frame_duration,
                                 dshow::BitmapInfoHeader* header) {
  if (!camera_ || index < 0) return false;
  std::int32_t seen = 0;
  for (const dshow::VideoInfoHeader& format : camera_->Formats()) {
    if (!IsSmallFormat(format)) continue;
    if (seen++ == index) {
      *frame_duration = format.AvgTimePerFrame;
      *header = format.bmiHeader;
      return true;
    }
  }
  return false;
}

// --- Properties and forwarders.

bool VideoDevice::SetPropertyByType(std::int32_t type, std::int32_t value) {
  return camera_ && camera_->SetPropertyByType(record_, type, value);
}

bool VideoDevice::GetPropertyByType(std::int32_t type, std::int32_t* value) {
  return camera_ && camera_->GetPropertyByType(record_, type, value);
}

bool VideoDevice::PassKsProperty(const std::uint8_t* in, std::uint32_t in_size, std::uint8_t* out,
                                 std::uint32_t out_size) {
  return camera_ && camera_->PassKsProperty(in, in_size, out, out_size) >= 0;
}

bool VideoDevice::IsAudioMonitorOn() { return camera_ && camera_->IsAudioMonitorOn(); }

com::HRESULT VideoDevice::SetAudioMonitor(bool on) {
  if (!camera_) return com::S_FALSE;
  return camera_->SwitchAudioMonitor(on);
}

void VideoDevice::RemoveAudioMonitor() {
  if (camera_) camera_->RemoveAudioMonitor();
}

void VideoDevice::RestoreAudioMonitor() {
  if (camera_) camera_->RestoreAudioMonitor();
}

bool VideoDevice::HasStillPath() { return camera_ && camera_->HasStillPath(); }

bool VideoDevice::IsStillSizeSupported(std::int32_t width, std::int32_t height) {
  return camera_ && camera_->IsStillSizeSupported(width, height);
}

bool VideoDevice::GetStillSize(std::int32_t* width, std::int32_t* height) {
  return camera_ && camera_->GetStillSize(width, height);
}

bool VideoDevice::SetStillSize(std::int32_t width, std::int32_t height) {
  // A still size of its own may move the camera's video to 640 x 480; the VideoThread's next size
  // check takes that up as any size change (and the motion detector settles again).
  return camera_ && camera_->SetStillSize(width, height);
}

// --- Recording.

void VideoDevice::SetRecording(std::int32_t kind) {
  record_kind_ = kind;
  recording_.store(true);
}

void VideoDevice::ClearRecording() {
  recording_.store(false);
  record_kind_ = 0;
}

// --- The frame callback.

void VideoDevice::OnFrame(const dshow::BitmapInfoHeader& input_header, dshow::IMediaSample* sample,
                          const dshow::BitmapInfoHeader& frame_header,
                          const filters::FrameData& data, const dshow::ReferenceTime& run_start) {
  // Frames of a camera that is not the streaming one (a device on its way out) are dropped.
  if (Process().streaming_device.load() != this) return;
  if (skip_frame_.exchange(false)) return;
  RecordFrame(input_header, sample, frame_header, data, run_start);
  {
    ServerLockGuard guard(Process().server_lock);
    if (!guard.TryAcquire()) return;
    ProcessFrame(frame_header, data);
  }
  PauseFor(static_cast<std::uint32_t>(Process().power_delay.load()) + kFramePauseMs);
}

void VideoDevice::ProcessFrame(const dshow::BitmapInfoHeader& frame_header,
                               const filters::FrameData& data) {
  if (skip_frame_.exchange(false)) return;
  // A still that cannot be taken from this frame stays requested for the next one.
  if (stills_->Requested() && !stills_->FillStillBuffer(frame_header, data)) return;
  if (stills_->Busy()) return;
  if (frame_grab_.Pending()) {
    frame_grab_.Take(frame_header, data);
    return;
  }
  motion_.Process(frame_header, data);
  previews_.Draw(frame_header, data);
}

// Recording is in video_device_recording.cc, stills in video_stills.cc, drawing in
// preview_windows.cc, frame grabs in video_frame_grab.cc.

// --- Helpers.

void VideoDevice::SaveLastDevice(const device::DeviceRecord& record) {
  if (services_.save_last_camera) services_.save_last_camera(record);
}

void VideoDevice::PauseFor(std::uint32_t ms) {
  if (services_.clock) {
    services_.clock->Pause(ms);
  } else {
    PauseMs(ms);
  }
}

std::uint32_t VideoDevice::Now() {
  return services_.clock ? services_.clock->TickCount() : platform::TickCount();
}

VideoDevice* FindVideoDevice(const device::DeviceRecord& record) {
  PointerList<VideoDevice*>& list = Process().video_device_list;
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    VideoDevice* device = list.Get(i);
    if (device && device->record() && device::SameIdentity(*device->record(), record)) {
      return device;
    }
  }
  return nullptr;
}

}  // namespace vidane::runtime
