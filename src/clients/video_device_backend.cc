/*
 * Carries out clients' camera requests on a shared VideoDevice and keeps each client's own
 * settings in step with it. Opening a different camera ends the current device, moves its preview
 * windows over and points the clients at the new one; closing retires the device once no other
 * client and no preview needs it. Frame and snapshot methods take ServerLock themselves, copy what
 * they need, acquire a use of the device and let the lock go before the grab; the rest leave
 * locking to the caller. Preferences changed through one client are passed on with ShareSettings.
 */
#include "clients/video_device_backend.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "clients/camera_client.h"
#include "clients/client_table.h"
#include "core/server_lock.h"
#include "platform/log.h"
#include "runtime/notify_clients.h"
#include "runtime/video_frame_recording.h"
#include "vfw/bitmap_info.h"

namespace vidane::clients {

using core::Process;
using core::ServerLockGuard;
using runtime::PreviewWindow;
using runtime::VideoDevice;
using runtime::VideoStills;

namespace {

// Widest video size whose stills are taken at the video size itself.
constexpr std::int32_t kMaxVideoStillWidth = 640;

// Dereferences without a check, so a caller must know that the client has a device; the methods
// that take the lock themselves test this first.
VideoDevice& DeviceOf(CameraClient& client) REQUIRES(Process().server_lock) {
  return *client.device();
}

// Whether the entry's picture shrank so that part of its rectangle is no longer drawn over.
bool Shrank(const PreviewWindow& entry, ImageSize before, ImageSize now, bool either_side) {
  // One smaller side is enough to count as shrinking. With a 400 x 300 rectangle, going from 640 x
  // 480 to 320 x 300 leaves uncovered space at the side only: the result is true with
  // `either_side` and false without, because the height still fills the rectangle.
  const bool smaller = now.width < before.width || now.height < before.height;
  const std::int32_t rect_width = entry.right - entry.left;
  const std::int32_t rect_height = entry.bottom - entry.top;
  const bool inside = either_side ? now.width < rect_width || now.height < rect_height
                                  : now.width < rect_width && now.height < rect_height;
  return smaller && inside;
}

// Camera families whose stills are taken from a 640 x 480 stream when the client's smart mode is
// on, whatever the client's video size.
constexpr std::int32_t kSmartFamilyA = 3;
constexpr std::int32_t kSmartFamilyB = 5;
constexpr runtime::CaptureSize kSmartStillSize{640, 480};

// The open camera as log lines name it.
std::string CameraOf(VideoDevice& device) REQUIRES(Process().server_lock) {
  return device.record() ? device::DescribeRecord(*device.record()) : std::string("(none)");
}

// Every still from the stream starts afresh: the client's error cleared, the motion detector
// counting again. None is taken while the device records (error 10).
bool MayTakeStill(CameraClient& client, VideoDevice& device) REQUIRES(Process().server_lock) {
  client.set_last_error(error::kNone);
  device.motion().Reset();
  // The error is cleared and the detector reset before this test, so a refused still has those
  // effects too and leaves kBusy as the client's error.
  if (!device.IsRecording()) return true;
  VIDANE_LOG_WARNING("clients", "still refused: camera %s is recording", CameraOf(device).c_str());
  client.set_last_error(error::kBusy);
  return false;
}

// The frame-by-frame recording a client holds, and the window told of its progress (the client's
// preview window when it started). Shared, so that a frame grab running without ServerLock keeps
// the recording alive.
class FrameRecorderHandle final : public CaptureRecorder {
 public:
  FrameRecorderHandle(std::shared_ptr<runtime::FrameRecording> r, core::WindowHandle w)
      : recording(std::move(r)), window(w) {}
  std::int32_t Mode() const override { return recording->mode(); }

  const std::shared_ptr<runtime::FrameRecording> recording;
  const core::WindowHandle window;
};

// Null when the client has no recorder or one of another type. The pointer is borrowed from the
// client and dies when the recorder is reset, so code that releases ServerLock must copy out what
// it needs first.
const FrameRecorderHandle* HandleOf(CameraClient& client) REQUIRES(Process().server_lock) {
  return dynamic_cast<const FrameRecorderHandle*>(client.recorder().get());
}

// Checked before a size is used for a header or a buffer calculation, so that zero, negative and
// oversized sides never reach that arithmetic.
bool UsableStillSize(ImageSize size) {
  return size.width > 0 && size.height > 0 && size.width <= VideoStills::kMaxStillSide &&
         size.height <= VideoStills::kMaxStillSide;
}

}  // namespace

// --- Opening and closing.

bool VideoDeviceBackend::EndVideoDevices(std::vector<PreviewWindow>* carried,
                                         std::vector<core::WindowHandle>* dropped) {
  while (!Process().video_device_list.Empty()) {
    VideoDevice* old = Process().video_device_list.Front();
    // A recording device stops the whole replacement. Devices ahead of it in the list would
    // already be retired by then, and their preview entries already collected.
    if (old->IsRecording()) return false;
    for (const PreviewWindow& entry : old->previews().Entries()) {
      // Entries are kept in list order up to kCarriedPreviewWindows; later ones go to `dropped`,
      // so that OpenCamera can clear those windows from their clients.
      if (carried->size() < kCarriedPreviewWindows) {
        carried->push_back(entry);
      } else {
        dropped->push_back(entry.window);
      }
    }
    // The thread is stopped while the device is still listed and whole; only then is it unlinked
    // and handed to Retire. Clients still point at the old device afterwards, so the caller must
    // replace or clear those pointers before the lock goes.
    old->StopThread();
    Process().video_device_list.RemoveFirst();
    VideoDevice::Retire(old);
  }
  return true;
}

// Reuses the running device when one already exists for this record; otherwise ends the old one
// and starts a new one. In both cases the clients that had a camera are then moved to it and their
// stored preferences loaded again. All failures set last_error, kBusy for a recording camera and
// kOpenFailed for the others.
bool VideoDeviceBackend::OpenCamera(CameraClient& client, device::DeviceRecord& known) {
  if (refusing_opens_) {
    VIDANE_LOG_WARNING("clients", "open of camera \"%.255s\" refused: the server is shutting down",
                       known.friendly_name);
    client.set_last_error(error::kOpenFailed);
    return false;
  }
  VideoDevice* device = runtime::FindVideoDevice(known);
  if (!device) {
    std::vector<PreviewWindow> carried;
    std::vector<core::WindowHandle> dropped;
    if (!EndVideoDevices(&carried, &dropped)) {
      VIDANE_LOG_WARNING("clients", "open camera %s refused: the open camera is recording",
                         device::DescribeRecord(known).c_str());
      client.set_last_error(error::kBusy);
      return false;
    }
    auto made = std::make_unique<VideoDevice>(services_);
    // The still size starts out equal to the video size. This happens before Start, so it remains
    // even when the camera fails to open.
    client.set_still_size(client.video_size());
    const ImageSize size = client.video_size();
    if (!made->Start(&known, size.width, size.height)) {
      VIDANE_LOG_ERROR("clients", "open camera %s at %dx%d failed (error %d)",
                       device::DescribeRecord(known).c_str(), size.width, size.height,
                       error::kOpenFailed);
      client.set_last_error(error::kOpenFailed);
      made.reset();
      // The previous VideoDevice is gone as well: nobody keeps a camera.
      for (std::int32_t i = 0; i < Process().client_table.Count(); ++i) {
        if (CameraClient* other = Process().client_table.Get(i)) {
          // EndVideoDevices has retired the device these pointers may name, so leaving them set
          // would leave clients with a dangling pointer. The preview entries went with that
          // device, hence the windows are cleared as well.
          other->set_device(nullptr);
          other->set_preview_window(0);
        }
      }
      return false;
    }
    // Ownership passes from the unique_ptr to the process's device list; from here on the device
    // ends through Retire, not by leaving this scope.
    device = made.release();
    Process().video_device_list.Append(device);
    // Carried entries keep their rectangle, picture size and visibility, so the windows go on
    // without being attached again.
    for (const PreviewWindow& entry : carried) device->previews().Add(entry);
    // A client whose window was not carried over has no preview window any more, so that it can
    // attach one again.
    for (std::int32_t i = 0; i < Process().client_table.Count() && !dropped.empty(); ++i) {
      CameraClient* other = Process().client_table.Get(i);
      if (other && other->preview_window() != 0 &&
          std::find(dropped.begin(), dropped.end(), other->preview_window()) != dropped.end()) {
        other->set_preview_window(0);
      }
    }
  }

  // Set before the loop so that the opening client counts as one that has a camera and, being in
  // the table, gets its preferences loaded there too.
  client.set_device(device);
  // Every client that had a camera, and the suite's main application, follows this one.
  for (std::int32_t i = 0; i < Process().client_table.Count(); ++i) {
    CameraClient* other = Process().client_table.Get(i);
    if (!other || (other->application_name() != kMainApplication && !other->device())) continue;
    other->set_device(device);
    // The detector belongs to the device, so a client that had detection on must arm it again on
    // this one. When several clients are armed, the last in table order ends up with the motion
    // window.
    if (other->motion_armed()) ArmMotion(*device, *other);
    if (!other->settings_key().empty()) {
      const std::string key = other->settings_key();
      // The result is ignored: if the key does not open, the client keeps the preferences it
      // already holds.
      other->LoadSettings(key, kSettingsPreferences);
    }
  }
  // Comes after the loop, so the opening client's values replace what the other clients of its
  // application have just loaded.
  client.ShareSettings();
  return true;
}

void VideoDeviceBackend::CloseCamera(CameraClient& client) {
  // DetachPreview finds the entry by the client's window, so it has to run before the window is
  // cleared.
  if (client.preview_window()) DetachPreview(client);
  // DetachPreview leaves the window set when the device has no entry for it; this clears it in
  // that case too.
  client.set_preview_window(0);
  VideoDevice* device = client.device();
  // The client still points at the device here, so it counts itself: 1 means nobody else uses the
  // camera, 2 means another client does and the camera stays open.
  const std::int32_t users = CountUsers(device);
  client.recorder().reset();
  // Another client, or a preview window still registered, keeps the camera open.
  if (device->previews().Count() != 0 || users > 1) return;
  // Unlinked before the thread stops, the reverse of EndVideoDevices; in both, Retire comes last
  // because nothing may touch the device through the pointer after it.
  Process().video_device_list.Remove(device);
  device->StopThread();
  VideoDevice::Retire(device);
}

// Does not touch the device list or any client, so a caller must see to both.
void VideoDeviceBackend::StopAndDelete(VideoDevice* device) {
  device->StopThread();
  VideoDevice::Retire(device);
}

// --- The VideoDevice's state.

device::DeviceRecord* VideoDeviceBackend::Record(VideoDevice& device) { return device.record(); }

bool VideoDeviceBackend::IsOpen(VideoDevice& device) { return device.is_open(); }

bool VideoDeviceBackend::IsRecording(VideoDevice& device, std::int32_t* kind) {
  if (!device.IsRecording()) return false;
  // `kind` may be null, and it is written only while a recording runs.
  if (kind) *kind = device.record_kind();
  return true;
}

bool VideoDeviceBackend::HasCameraDevice(VideoDevice& device) { return device.has_camera(); }

core::WindowHandle VideoDeviceBackend::RecordingWindow(VideoDevice& device) {
  return device.record_window();
}

// --- Properties.

bool VideoDeviceBackend::SetProperty(CameraClient& client, std::int32_t number,
                                     std::int32_t value) {
  VideoDevice& device = DeviceOf(client);
  device.motion().Reset();
  // The camera is asked first. If it refuses, the client's copy stays unchanged and nothing is
  // shared, so the stored preferences never hold a value that was turned down here.
  if (!device.SetPropertyByType(number, value)) {
    VIDANE_LOG_WARNING("clients", "camera %s refused property %d = %d", CameraOf(device).c_str(),
                       number, value);
    client.set_last_error(error::kPropertyRejected);
    return false;
  }
  switch (number) {
    case protocol::property::kSmartMode:
    case protocol::property::kStill17:
    case protocol::property::kStill18:
      if (number == protocol::property::kSmartMode) client.set_smart_mode(value);
      if (number == protocol::property::kStill17) client.set_property17(value);
      if (number == protocol::property::kStill18) client.set_property18(value);
      client.ShareSettings();
      // Kept and shared, yet reported as not done.
      return false;
    case protocol::property::kMotionDetection: {
      // The detector is switched by the client's own method, whose result is passed on: switching
      // off fails with kMotionNotArmed for a client that did not switch it on.
      const bool done = SetMotionDetection(client, value != 0);
      client.ShareSettings();
      return done;
    }
    case protocol::property::kMotionSensitivity: {
      const bool done = SetMotionSensitivity(client, value);
      client.ShareSettings();
      return done;
    }
    case protocol::property::kKeepStreaming:
      return SetKeepStreaming(client, value != 0);
  }
  return true;
}

bool VideoDeviceBackend::GetProperty(CameraClient& client, std::int32_t number,
                                     std::int32_t* value) {
  VideoDevice& device = DeviceOf(client);
  std::int32_t camera_value = 0;
  // The camera is asked even for the properties answered below from client state, where its value
  // is discarded. A camera without the property therefore fails the request in those cases as
  // well.
  if (!device.GetPropertyByType(number, &camera_value)) {
    VIDANE_LOG_WARNING("clients", "camera %s did not give property %d", CameraOf(device).c_str(),
                       number);
    client.set_last_error(error::kPropertyRejected);
    return false;
  }
  switch (number) {
    case protocol::property::kSmartMode:
      *value = client.smart_mode();
      return true;
    // Detection is reported per client: while another client's detection runs, one that did not
    // arm it reads 0.
    case protocol::property::kMotionDetection:
      *value = device.motion().Running() && client.motion_armed() ? 1 : 0;
      return true;
    // The client's own value is stored in every case, but the result is false while a detector
    // armed by someone else runs, since that detector uses a different client's setting.
    case protocol::property::kMotionSensitivity:
      *value = client.motion_sensitivity();
      return !device.motion().Running() || client.motion_armed();
    case protocol::property::kKeepStreaming:
      *value = client.keep_streaming() ? 1 : 0;
      return true;
  }
  *value = camera_value;
  return true;
}

// Tests support by reading the property and dropping the value. Loading and saving settings use it
// to decide whether the smart mode counts for this camera.
bool VideoDeviceBackend::AcceptsProperty(VideoDevice& device, std::int32_t number) {
  std::int32_t unused = 0;
  return device.GetPropertyByType(number, &unused);
}

bool VideoDeviceBackend::SetMotionDetection(CameraClient& client, bool on) {
  VideoDevice& device = DeviceOf(client);
  client.set_last_error(error::kNone);
  if (on) {
    // Arming always succeeds and takes the detector over, even when another client has it running:
    // the window and sensitivity become this client's.
    ArmMotion(device, client);
    client.set_motion_armed(true);
  } else {
    if (!client.motion_armed()) {
      VIDANE_LOG_WARNING("clients",
                         "motion detection not switched off: this client did not arm it");
      client.set_last_error(error::kMotionNotArmed);
      return false;
    }
    if (device.motion().Running()) {
      // The window learns of the switch (1533 (2, 0)) before it stops being the motion window.
      device.motion().Enable(false);
      // Cleared so that later motion is not reported to a window whose client has switched
      // detection off.
      device.motion().set_window(0);
      client.set_motion_armed(false);
    }
  }
  client.ShareSettings();
  return true;
}

void VideoDeviceBackend::ArmMotion(VideoDevice& device, CameraClient& client) {
  device.motion().RestartClock();
  // A client without a preview passes 0 here, and AttachPreview does not update it later.
  device.motion().set_window(client.preview_window());
  // A new detector, told of the sensitivity before ServerLock goes, so that no frame is analysed
  // without a quantiser.
  device.motion().Enable(true);
  device.motion().SetSensitivity(client.motion_sensitivity());
}

bool VideoDeviceBackend::SetMotionSensitivity(CameraClient& client, std::int32_t value) {
  VideoDevice& device = DeviceOf(client);
  // Kept even when no detector runs, because ArmMotion reads it from the client when detection is
  // switched on.
  client.set_motion_sensitivity(value);
  if (device.motion().Running()) {
    // Only the client that switched detection on sets the running detector's sensitivity.
    if (!client.motion_armed()) {
      // The value is kept and shared although the running detector does not take it, which the
      // false result tells the caller.
      client.ShareSettings();
      return false;
    }
    // Counting starts again, so that frames judged with the old sensitivity do not add to those
    // judged with the new one.
    device.motion().Reset();
    device.motion().SetSensitivity(value);
  }
  return true;
}

bool VideoDeviceBackend::SetKeepStreaming(CameraClient& client, bool on) {
  VideoDevice& device = DeviceOf(client);
  // Switching off clears the device's flag whatever other clients asked.
  if (on != client.keep_streaming()) device.set_keep_streaming(on);
  // Stored after the comparison above, which needs the old value. Asking twice for the same state
  // leaves the device's flag alone.
  client.set_keep_streaming(on);
  return true;
}

// --- Sizes and formats.

bool VideoDeviceBackend::SetVideoSize(CameraClient& client, std::int32_t width,
                                      std::int32_t height) {
  VideoDevice& device = DeviceOf(client);
  // Nothing is changed for a size the camera lacks: client, preview and still size all stay as
  // they were.
  if (!device.IsSizeSupported(width, height)) {
    VIDANE_LOG_WARNING("clients", "camera %s has no %dx%d format", CameraOf(device).c_str(), width,
                       height);
    client.set_last_error(error::kNoFormat);
    return false;
  }
  // Only a width of exactly 640 also sets the camera's still size, for instance 640 x 480; the
  // result is ignored.
  if (width == kMaxVideoStillWidth) device.SetStillSize(kMaxVideoStillWidth, height);
  client.set_video_size({width, height});
  // Up to 640 wide, stills follow the video size: 320 x 240 video gives 320 x 240 stills. A switch
  // to 1280 x 960 leaves the client's earlier still size in place.
  if (width <= kMaxVideoStillWidth) client.set_still_size({width, height});
  if (client.preview_window()) {
    if (PreviewWindow* entry = device.previews().Find(client.preview_window())) {
      // Copied before the entry is overwritten, since Shrank needs both sizes to tell whether old
      // picture remains visible. A picture that grows, or still covers the rectangle, needs no
      // repaint.
      const ImageSize before{entry->width, entry->height};
      entry->width = width;
      entry->height = height;
      if (Shrank(*entry, before, {width, height}, true)) device.previews().Invalidate(*entry);
    }
  }
  client.ShareSettings();
  return true;
}

bool VideoDeviceBackend::SetCameraStillSize(VideoDevice& device, std::int32_t width,
                                            std::int32_t height) {
  return device.SetStillSize(width, height);
}

bool VideoDeviceBackend::IsSizeSupported(VideoDevice& device, std::int32_t width,
                                         std::int32_t height) {
  return device.IsSizeSupported(width, height);
}

bool VideoDeviceBackend::IsStillSizeSupported(VideoDevice& device, std::int32_t width,
                                              std::int32_t height) {
  return device.IsStillSizeSupported(width, height);
}

bool VideoDeviceBackend::CountSmallFormats(VideoDevice& device, std::int32_t* count) {
  const std::optional<std::int32_t> n = device.CountSmallFormats();
  // The caller's `count` is left untouched when the device gives no answer.
  if (!n) return false;
  *count = *n;
  return true;
}

bool VideoDeviceBackend::GetSmallFormat(VideoDevice& device, std::int32_t index,
                                        VideoFormatRecord* format) {
  dshow::ReferenceTime duration = 0;
  dshow::BitmapInfoHeader header;
  // Read into locals first, so that `format` is changed only when the whole call succeeds.
  if (!device.GetSmallFormat(index, &duration, &header)) return false;
  format->frame_duration = duration;
  format->header = header;
  return true;
}

void VideoDeviceBackend::ResetMotion(VideoDevice& device) { device.motion().Reset(); }

// --- Preview windows.

bool VideoDeviceBackend::AttachPreview(CameraClient& client, const PreviewPlacement& placement) {
  VideoDevice& device = DeviceOf(client);
  // Keeps two rules: a client has at most one preview window, and a window appears at most once
  // among the device's entries. A client must detach before it attaches another.
  if (client.preview_window() || device.previews().Find(placement.window)) return false;
  const ImageSize size = client.video_size();
  device.previews().Add({placement.window, placement.left, placement.top, placement.right,
                         placement.bottom, size.width, size.height, placement.visible});
  client.set_preview_window(placement.window);
  return true;
}

bool VideoDeviceBackend::DetachPreview(CameraClient& client) {
  // With no entry for the window the client keeps its preview_window, and the caller sees false.
  if (!DeviceOf(client).previews().Remove(client.preview_window())) return false;
  client.set_preview_window(0);
  return true;
}

bool VideoDeviceBackend::MovePreview(CameraClient& client, const PreviewPlacement& placement) {
  const ImageSize size = client.video_size();
  const dshow::Rect rect{placement.left, placement.top, placement.right, placement.bottom};
  // The picture size is passed along with the rectangle, so a move also brings the entry up to the
  // client's current video size. The result says whether the entry was updated.
  return DeviceOf(client).previews().Update(client.preview_window(), &rect, size.width, size.height,
                                            placement.visible);
}

bool VideoDeviceBackend::FindPreview(CameraClient& client, PreviewPlacement* placement) {
  if (!client.preview_window()) return false;
  const PreviewWindow* entry = DeviceOf(client).previews().Find(client.preview_window());
  // The client can hold a window for which the device has no entry, so both are checked before
  // `placement` is filled.
  if (!entry) return false;
  *placement = {entry->window, entry->left,   entry->top,
                entry->right,  entry->bottom, entry->visible};
  return true;
}

void VideoDeviceBackend::ResizePreview(CameraClient& client) {
  if (!client.preview_window()) return;
  VideoDevice& device = DeviceOf(client);
  PreviewWindow* entry = device.previews().Find(client.preview_window());
  if (!entry) return;
  // The client already has its new size when this runs; the entry is the only place that still
  // holds the old one.
  const ImageSize before{entry->width, entry->height};
  const ImageSize now = client.video_size();
  entry->width = now.width;
  entry->height = now.height;
  // Asked afresh, as the window may have been shown or hidden since the entry was made. Without a
  // window service it counts as hidden.
  entry->visible = services_.windows && services_.windows->IsVisible(entry->window) ? 1 : 0;
  // Passing false makes this repaint only when the picture falls short of the rectangle in both
  // directions, a narrower test than SetVideoSize applies.
  if (Shrank(*entry, before, now, false)) device.previews().Invalidate(*entry);
}

// --- Captures and stills. Recordings (modes 1 and 2) run the VideoDevice's recording graph;
// frame-by-frame captures (mode 3) record through a FrameRecording of the client.

bool VideoDeviceBackend::StartCapture(CameraClient& client) {
  VideoDevice& device = DeviceOf(client);
  const CaptureRequest& request = client.capture_request();
  switch (request.mode) {
    case protocol::capture_mode::kRecordingAtInterval:
    case protocol::capture_mode::kRecordingAtCameraRate:
      return StartRecording(client, device);
    case protocol::capture_mode::kFrameByFrame:
      return StartFrameCapture(client, device);
    default:
      return true;
  }
}

bool VideoDeviceBackend::StartRecording(CameraClient& client, VideoDevice& device) {
  const CaptureRequest& request = client.capture_request();
  // The device records for one client at a time, so a second request is refused with kBusy whoever
  // started the first.
  if (device.IsRecording()) {
    client.set_last_error(error::kBusy);
    VIDANE_LOG_WARNING("clients", "capture refused: camera %s is recording",
                       CameraOf(device).c_str());
    return false;
  }
  // A missing format or a size that cannot be set fails without changing last_error; the log line
  // is the only trace of the cause.
  const std::optional<runtime::CaptureSize> size = device.GetCaptureSize();
  if (!size) {
    VIDANE_LOG_ERROR("clients", "recording on camera %s: no format", CameraOf(device).c_str());
    return false;
  }
  const ImageSize video = client.video_size();
  if (size->height != video.height && !device.SetCaptureSize(video.width, video.height)) {
    VIDANE_LOG_ERROR("clients", "recording on camera %s: size %dx%d not set",
                     CameraOf(device).c_str(), video.width, video.height);
    return false;
  }
  // StopCapture recognises the owner by this window, so it has to be the client's preview window
  // as it is at the start.
  device.set_record_window(client.preview_window());
  media::RecordingRequest recording;
  // strnlen stops at the array's end, so a path that fills the array without a terminator is still
  // read within bounds.
  recording.path.assign(request.file_path, strnlen(request.file_path, sizeof request.file_path));
  recording.audio = request.record_audio != 0;
  const WaveFormat& wave = client.audio_format();
  // Copied field by field because the client's record and the DirectShow structure are separate
  // types.
  dshow::WaveFormatEx audio;
  audio.wFormatTag = wave.format_tag;
  audio.nChannels = wave.channels;
  audio.nSamplesPerSec = wave.samples_per_second;
  audio.nAvgBytesPerSec = wave.average_bytes_per_second;
  audio.nBlockAlign = wave.block_align;
  audio.wBitsPerSample = wave.bits_per_sample;
  audio.cbSize = wave.extra_size;
  const CompressionRecord& c = client.compression();
  const media::RecordingCompression compression{c.fourcc, c.quality, c.key_frame_interval};
  const std::int32_t mode = request.mode;
  const std::int32_t interval = request.frame_interval_ms;
  const int code = device.StartRecording(recording, mode, interval, audio, compression);
  // Runs on success as well, where code 0 replaces any earlier error.
  client.set_last_error(code);
  if (code != 0) {
    VIDANE_LOG_ERROR("clients", "recording into %s on camera %s did not start: error %d",
                     recording.path.c_str(), CameraOf(device).c_str(), code);
  }
  return code == 0;
}

bool VideoDeviceBackend::StartFrameCapture(CameraClient& client, VideoDevice& device) {
  const CaptureRequest& request = client.capture_request();
  const std::string path(request.file_path, strnlen(request.file_path, sizeof request.file_path));
  // A client holds one frame-by-frame recording at a time. Other clients may hold their own, since
  // these live in the client and not in the device.
  if (client.recorder()) {
    client.set_last_error(error::kBusy);
    VIDANE_LOG_WARNING("clients", "capture into %s refused: the client records already",
                       path.c_str());
    return false;
  }
  // The frame rate is 1000 / interval: an interval below 1 gives none.
  if (request.frame_interval_ms < 1) {
    client.set_last_error(error::kRecorder);
    VIDANE_LOG_ERROR("clients", "capture into %s refused: frame interval %d ms", path.c_str(),
                     request.frame_interval_ms);
    return false;
  }
  // Frames reach the recorder as 24-bit bottom-up pictures of the client's video size.
  const ImageSize size = client.video_size();
  // Tested before the header is built, because the header's dimensions come straight from this
  // size.
  if (!UsableStillSize(size)) {
    client.set_last_error(error::kRecorder);
    VIDANE_LOG_ERROR("clients", "capture into %s refused: video size %dx%d", path.c_str(),
                     size.width, size.height);
    return false;
  }
  const vfw::BitmapInfoHeader header = vfw::Rgb24Header(size.width, size.height);
  const CompressionRecord& compression = client.compression();
  const std::int32_t mode = request.mode;  // packed record: copied, never referred to
  auto recording = std::make_shared<runtime::FrameRecording>(mode, services_.frame_recording);
  // The rate is a whole number, rounded down: an interval of 40 ms gives 25 frames a second, and
  // one of 66 ms gives 15, not 15.15.
  if (!recording->Open(path, header, static_cast<std::uint32_t>(1000 / request.frame_interval_ms),
                       request.compress != 0, compression.fourcc, compression.quality,
                       compression.key_frame_interval, request.append == CaptureRequest::kAppend)) {
    client.set_last_error(error::kRecorder);
    VIDANE_LOG_ERROR("clients", "capture into %s: the recorder did not open", path.c_str());
    return false;
  }
  const core::WindowHandle window = client.preview_window();
  // Stored only once the recording is open, so a failed attempt leaves the client free to try
  // again. The window is fixed here and progress goes to it even if the client later changes its
  // preview.
  client.recorder() = std::make_unique<FrameRecorderHandle>(recording, window);
  // A running recording keeps its window: it is how its owner is known when it stops it.
  if (!device.IsRecording()) device.set_record_window(window);
  if (window != 0) {
    // The first progress message carries the file's size at opening, so the window has a figure
    // before any frame is grabbed.
    runtime::PostToClientWindow(*services_.windows, window, runtime::targeted::kRecorderProgress, 0,
                                static_cast<std::intptr_t>(recording->CurrentFileSize()));
  }
  return true;
}

bool VideoDeviceBackend::StopCapture(CameraClient& client) {
  // Cleared first and for every mode, so CaptureFrame refuses new frames from here on, even if
  // nothing was running.
  client.set_capture_configured(false);
  const std::int32_t mode = client.capture_request().mode;
  if (mode == protocol::capture_mode::kRecordingAtInterval ||
      mode == protocol::capture_mode::kRecordingAtCameraRate) {
    // Only the client whose window the recording reports to ends it.
    VideoDevice& device = DeviceOf(client);
    if (device.IsRecording() && device.record_window() == client.preview_window()) {
      device.StopRecording(/*check=*/true);
    }
    // True also when another client's recording was left running: the request counts as done for
    // this client.
    return true;
  }
  const FrameRecorderHandle* handle = HandleOf(client);
  if (!handle) return true;
  // Close yields the final file size, which is posted below as the last progress figure.
  const std::uint32_t size = handle->recording->Close();
  if (handle->window != 0) {
    runtime::PostToClientWindow(*services_.windows, handle->window,
                                runtime::targeted::kRecorderProgress, 0,
                                static_cast<std::intptr_t>(size));
  }
  VideoDevice& device = DeviceOf(client);
  // The record window may by now belong to a recording of the device, so it is cleared only if it
  // is still this handle's. This has to precede the reset of the recorder, which destroys the
  // handle.
  if (device.record_window() == handle->window) device.set_record_window(0);
  // A frame grab that runs meanwhile keeps its own share of the recording.
  client.recorder().reset();
  return true;
}

bool VideoDeviceBackend::CaptureFrame(CameraClient& client) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned() || !client.device()) return false;
  // Fails without setting an error: the client has no configured capture, or StopCapture has
  // already ended it.
  if (!client.capture_configured()) return false;
  VideoDevice& device = DeviceOf(client);
  const FrameRecorderHandle* handle = HandleOf(client);
  if (!handle) {
    client.set_last_error(error::kRecorder);
    VIDANE_LOG_WARNING("clients", "frame refused: the client has no frame-by-frame capture");
    return false;
  }
  // The grab may change the stream's size, which a running recording on the same device must not
  // see.
  if (device.IsRecording()) {
    client.set_last_error(error::kBusy);
    VIDANE_LOG_WARNING("clients", "frame refused: camera %s is recording",
                       CameraOf(device).c_str());
    return false;
  }
  const device::DeviceRecord* record = device.record();
  if (!record || record->state != protocol::DeviceRecord::kStateAvailable) {
    client.set_last_error(error::kCameraUnavailable);
    VIDANE_LOG_WARNING("clients", "frame refused: camera %s is not available",
                       CameraOf(device).c_str());
    return false;
  }
  client.set_last_error(error::kNone);
  device.motion().Reset();
  // Copied out of the handle while the lock is held. StopCapture can destroy the handle as soon as
  // the lock is released, and this share then keeps the recording valid.
  std::shared_ptr<runtime::FrameRecording> recording = handle->recording;
  const core::WindowHandle window = handle->window;
  const runtime::CaptureSize wanted = recording->frame_size();
  // A device that gives no capture size also counts as different, since an empty optional never
  // equals a size. If a 320 x 240 recording meets a 640 x 480 stream, the stream is switched to
  // 320 x 240.
  const bool pinned = device.GetCaptureSize() != wanted;
  if (pinned) {
    // Stays pinned while the capture runs, so that the camera keeps the recording's size.
    Process().format_pinned.store(true);
    device.SetCaptureSize(wanted.width, wanted.height);
    device.SkipNextFrame();
  }
  // The device and the recording stay alive while the lock is let go, whoever closes them.
  VideoDevice::Use use = device.AcquireUse();
  guard.Release();
  const bool written = recording->GrabFrame(use->frame_grab(), *services_.windows, window);
  // Only a failed grab that pinned the format itself lifts the pin. After a good one it stays, and
  // the next frame finds the size already right.
  if (!written && pinned) Process().format_pinned.store(false);
  return written;
}

bool VideoDeviceBackend::SnapshotToFile(CameraClient& client, const std::string& path) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned() || !client.device()) return false;
  VideoDevice& device = DeviceOf(client);
  if (!MayTakeStill(client, device)) return false;
  // Everything the still needs is copied while the lock is held, because other requests may change
  // the client once it is released.
  const ImageSize size = client.video_size();
  const std::uint16_t bit_count = client.video_format().header.biBitCount;
  const std::string sound = client.shutter_sound();
  const std::int32_t smart_mode = client.smart_mode();
  const std::int32_t p17 = client.property17();
  const std::int32_t p18 = client.property18();
  // The device stays alive while the lock is let go, even if the camera is closed meanwhile.
  VideoDevice::Use use = device.AcquireUse();
  guard.Release();
  return use->stills().SaveStillBitmap(path, size.width, size.height, bit_count, sound, smart_mode,
                                       p17, p18);
}

bool VideoDeviceBackend::SnapshotToMemory(CameraClient& client, std::uint8_t* destination,
                                          std::size_t size) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned() || !client.device()) return false;
  VideoDevice& device = DeviceOf(client);
  if (!MayTakeStill(client, device)) return false;
  const ImageSize still = client.video_size();
  // An unusable size, like a missing or short buffer below, gives false without an error code.
  if (!UsableStillSize(still)) return false;
  // The whole image must fit the client's buffer; nothing is written otherwise.
  const std::size_t needed = VideoStills::BmpImageBytes(still.width, still.height);
  // `needed` counts the file header as well as the picture, as the subtraction further down shows.
  if (!destination || size < needed) return false;

  const device::DeviceRecord* record = device.record();
  // Smart mode matters only when the stream has to be switched. For a 320 x 240 client on a 1280 x
  // 960 stream, families 3 and 5 are switched to 640 x 480 and other cameras to 320 x 240.
  const bool smart = client.smart_mode() != 0 && record &&
                     (record->family == kSmartFamilyA || record->family == kSmartFamilyB);
  const std::optional<runtime::CaptureSize> current = device.GetCaptureSize();
  const bool pinned = current != runtime::CaptureSize{still.width, still.height};
  if (pinned) {
    Process().format_pinned.store(true);
    const runtime::CaptureSize stream =
        smart ? kSmartStillSize : runtime::CaptureSize{still.width, still.height};
    device.SetCaptureSize(stream.width, stream.height);
    device.SkipNextFrame();
  }
  const std::string sound = client.shutter_sound();
  const std::int32_t smart_mode = client.smart_mode();
  const std::int32_t p17 = client.property17();
  const std::int32_t p18 = client.property18();
  const std::int32_t preview = static_cast<std::int32_t>(client.preview_window());
  bool taken = false;
  {
    // The use is acquired before the lock is released, leaving no moment in which the device could
    // be retired unprotected. The inner block gives it back as soon as the still is done.
    VideoDevice::Use use = device.AcquireUse();
    guard.Release();
    // The picture goes behind the space left for the file header and is written with 24 bits per
    // pixel, whatever colour depth the client has set.
    taken = use->stills().CaptureStill(
        std::span<std::uint8_t>(destination + VideoStills::kBmpFileHeaderBytes,
                                needed - VideoStills::kBmpFileHeaderBytes),
        static_cast<std::uint16_t>(still.width), static_cast<std::uint16_t>(still.height), 24,
        sound, smart_mode, p17, p18, preview);
  }
  // Lifted whether or not the still succeeded, unlike CaptureFrame, which keeps its pin for the
  // following frames.
  if (pinned) Process().format_pinned.store(false);
  if (!taken) return false;
  // Written last, so a failed still leaves the header bytes of the buffer untouched.
  VideoStills::WriteBmpFileHeader(destination, still.width, still.height);
  return true;
}

bool VideoDeviceBackend::SnapshotStill(CameraClient& client, std::uint8_t* destination,
                                       std::size_t size) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned() || !client.device()) return false;
  VideoDevice& device = DeviceOf(client);
  if (!device.HasStillPath()) {
    // SnapshotToMemory takes ServerLock and checks the client's device again itself, so this hold
    // is given up first. Its still has the client's video size, not the still size used below.
    guard.Release();
    return SnapshotToMemory(client, destination, size);
  }
  client.set_last_error(error::kNone);
  std::int32_t width = 0;
  std::int32_t height = 0;
  if (!device.GetStillSize(&width, &height)) return false;
  const ImageSize still = client.still_size();
  // The camera is set only when its still size differs from the client's, for example 1280 x 960
  // against 1600 x 1200.
  if ((width != still.width || height != still.height) &&
      !device.SetStillSize(still.width, still.height)) {
    return false;
  }
  if (!UsableStillSize(still)) return false;
  const std::size_t needed = VideoStills::BmpImageBytes(still.width, still.height);
  if (!destination || size < needed) return false;
  // Written before the capture, so a failed one can leave a header in the buffer; only a true
  // result means there is a picture behind it.
  VideoStills::WriteBmpFileHeader(destination, still.width, still.height);
  const std::string sound = client.shutter_sound();
  const std::int32_t smart_mode = client.smart_mode();
  // As in the other snapshots, the use must be held before the lock goes, so the device outlives a
  // close during the capture.
  VideoDevice::Use use = device.AcquireUse();
  guard.Release();
  return use->stills().CaptureHardwareStill(
      std::span<std::uint8_t>(destination + VideoStills::kBmpFileHeaderBytes,
                              needed - VideoStills::kBmpFileHeaderBytes),
      sound, smart_mode);
}

// --- Dialog, audio monitor, raw requests.

bool VideoDeviceBackend::ShowPropertiesAsync(VideoDevice& device) {
  return device.ShowPropertiesAsync();
}

bool VideoDeviceBackend::IsAudioMonitorOn(VideoDevice& device) { return device.IsAudioMonitorOn(); }

com::HRESULT VideoDeviceBackend::SetAudioMonitor(VideoDevice& device, bool on) {
  return device.SetAudioMonitor(on);
}

bool VideoDeviceBackend::PassKsProperty(VideoDevice& device, std::int32_t /*sub*/,
                                        const std::uint8_t* in, std::int32_t in_size,
                                        std::uint8_t* out, std::int32_t out_size) {
  // A missing buffer is an empty one; the driver is never told of bytes that are not there.
  const std::uint32_t in_bytes = in && in_size > 0 ? static_cast<std::uint32_t>(in_size) : 0;
  // A null buffer with a size of 64 is passed on as 0 bytes, and so is a negative size: cast
  // directly, -1 would become 4294967295.
  const std::uint32_t out_bytes = out && out_size > 0 ? static_cast<std::uint32_t>(out_size) : 0;
  return device.PassKsProperty(in, in_bytes, out, out_bytes);
}

}  // namespace vidane::clients
