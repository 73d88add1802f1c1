/*
 * Runs one camera through a DirectShow graph that leads from its capture filter to a frame sink,
 * which hands the frames to the callback. Opening goes through fixed stages: resolve the camera
 * and build the graph, connect a pin to the sink, start the event monitor, negotiate the format,
 * set up stills, arm, run. Changes of video or still size stop a running graph, ask the camera for
 * a format, read back what it really holds and start again. The state flags armed_ and running_
 * decide whether the graph may start or stop, and closing takes everything down so that the next
 * open begins afresh. Device properties and events go through a kernel-streaming handle that is
 * looked up anew for each request.
 */
#include "device/camera_device.h"

#include <algorithm>
#include <utility>

#include "core/process_state.h"
#include "device/ks_control.h"
#include "device/pin_search.h"
#include "device/product_table.h"
#include "device/system_generation.h"
#include "dshow/capture_graph_builder.h"
#include "dshow/filter_graph.h"
#include "dshow/media_guids.h"
#include "dshow/media_type.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace vidane::device {
namespace {

using com::ComPtr;
using com::HRESULT;
using dshow::BitmapInfoHeader;
using dshow::MediaType;
using dshow::VideoInfoHeader;

std::uint32_t Stride24(std::int32_t width) { return dshow::DibStride(width, 24); }

// 24-bit RGB of width × height in `h`, as the camera is asked for it.
void SetRgb24(BitmapInfoHeader& h, std::int32_t width, std::int32_t height) {
  // biSize is left alone, so a header taken from the camera keeps the size it declared.
  h.biWidth = width;
  h.biHeight = height;
  h.biCompression = dshow::BI_RGB;
  h.biPlanes = 1;
  h.biBitCount = 24;
  // The size is counted from the stride: 320 × 240 has rows of 960 bytes and so 230400 bytes.
  h.biSizeImage = Stride24(width) * static_cast<std::uint32_t>(height);
  h.biXPelsPerMeter = 0;
  h.biYPelsPerMeter = 0;
  h.biClrUsed = 0;
  h.biClrImportant = 0;
}

// A capability-less camera's stand-in format.
VideoInfoHeader DefaultFormat(std::int32_t width, std::int32_t height) {
  VideoInfoHeader vih{};
  vih.bmiHeader.biSize = sizeof(BitmapInfoHeader);
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = 24;
  vih.bmiHeader.biCompression = dshow::BI_RGB;
  // Counted without row padding, which the widths used here do not need: 160, 320 and 640 pixels
  // take 480, 960 and 1920 bytes, all multiples of four. The frame interval stays zero from the
  // initialisation above.
  vih.bmiHeader.biSizeImage = static_cast<std::uint32_t>(width * height * 3);
  return vih;
}

}  // namespace

// A size of 0 marks a record that belongs to no open camera.
DeviceRecord CameraDevice::ClosedRecord() {
  DeviceRecord r;
  r.size = 0;
  return r;
}

CameraDevice::CameraDevice(CameraResolver resolver, const vfw::CodecRegistry& codecs)
    : resolver_(std::move(resolver)), codecs_(codecs) {}

// Closing explicitly keeps the order CloseCamera needs, with the monitor stopped before the filter
// it reads is released.
CameraDevice::~CameraDevice() { CloseCamera(); }

// The callback is remembered as well as passed on, because each open creates a new sink and
// OpenCamera installs the stored callback there.
void CameraDevice::SetFrameCallback(filters::FrameCallback callback) {
  callback_ = std::move(callback);
  if (sink_) sink_->SetFrameCallback(callback_);
}

// ---- open and close ----

bool CameraDevice::OpenCamera(const DeviceRecord& requested, platform::WindowHandle window,
                              std::uint16_t width, std::uint16_t height) {
  // Closing resets open_record_, so `requested` must not be a reference to that member: its
  // contents would be gone before BuildGraph reads them.
  CloseCamera();
  width_ = width;
  height_ = height;
  window_ = window;
  const auto fail = [this, &requested](const char* why) {
    VIDANE_LOG_ERROR("device", "open camera %s: %s", DescribeRecord(requested).c_str(), why);
    CloseCamera();
    return false;
  };
  if (!BuildGraph(requested)) return fail("its capture graph could not be built");
  if (!ConnectToSink()) return fail("no pin of its capture filter connects to the frame sink");
  // The monitor runs before the format is negotiated, so an event during negotiation is seen.
  if (Status watched = monitor_.Start(capture_filter_, window_); watched.ok()) {
    // The event handles belong to the monitor, so it has to be started first. A camera without
    // events still opens.
    EnableDeviceEvents();
  } else {
    VIDANE_LOG_INFO("device", "camera %s: no device events: %s", DescribeRecord(requested).c_str(),
                    watched.error().message.c_str());
  }
  if (!NegotiateFormat()) return fail("its capture pin has no stream format to negotiate");
  NormaliseCurrentFormat();
  // Stills are set up before the graph first runs, because StartGraph connects the still pin just
  // ahead of Run.
  still_.Setup(builder_.Get(), graph_.Get(), capture_filter_.Get(), codecs_);
  if (still_.HasStillPin()) still_.SetStillFormat(width_, height_);
  // StartGraph refuses an unarmed camera, and Arm in turn needs the capture filter that BuildGraph
  // has set.
  Arm();
  sink_->SetFrameCallback(callback_);
  if (open_record_.family == family::kModeByte) ReadFamily11Mode();
  if (!StartGraph()) {
    VIDANE_LOG_ERROR("device", "open camera %s: its graph did not run",
                     DescribeRecord(requested).c_str());
    // Unlike the failures above, this one does not close the camera: the graph stays built and
    // armed, so StartGraph can be called again.
    return false;
  }
  // The camera's sound as last asked for; added once the video runs, so that the format was
  // negotiated on a stopped graph. The camera is open whatever becomes of it.
  if (open_record_.family == family::kAudioMonitor) {
    (void)SetAudioMonitor(core::Process().audio_monitor_on.load());
  }
  return true;
}

bool CameraDevice::BuildGraph(const DeviceRecord& requested) {
  open_record_ = ClosedRecord();
  if (!builder_) builder_ = dshow::CaptureGraphBuilder::Create();
  if (!builder_) return false;
  // An empty resolver is treated like a camera that was not found.
  std::optional<ResolvedCamera> camera = resolver_ ? resolver_(requested) : std::nullopt;
  if (!camera || !camera->filter) {
    VIDANE_LOG_ERROR("device", "camera %s is not among the machine's video devices",
                     DescribeRecord(requested).c_str());
    return false;
  }
  // The resolver's record is kept, not the requested one; the later decisions by family rest on
  // it.
  open_record_ = camera->record;
  capture_filter_ = std::move(camera->filter);

  if (!graph_) graph_ = dshow::FilterGraph::Create();
  if (!graph_) return false;
  // The builder must know the graph before its interface searches below.
  if (com::Failed(builder_->SetFiltergraph(graph_.Get()))) return false;
  if (com::Failed(graph_->AddFilter(capture_filter_.Get(), ""))) return false;

  // The result is not tested here: a camera without this interface leaves stream_config_ null, and
  // NegotiateFormat then fails the open.
  builder_->FindInterface(&dshow::PIN_CATEGORY_CAPTURE, capture_filter_.Get(),
                          dshow::IAMStreamConfig::kIid,
                          stream_config_.ReleaseAndGetVoidAddressOf());
  preview_pin_ = FindPinByCategory(capture_filter_.Get(), dshow::PIN_CATEGORY_PREVIEW);
  capture_pin_ = FindPinByCategory(capture_filter_.Get(), dshow::PIN_CATEGORY_CAPTURE);
  // A provisional choice, capture before preview; ConnectToSink replaces it with the pin that
  // really connected.
  chosen_pin_ = capture_pin_ ? capture_pin_ : preview_pin_;
  return true;
}

// Fills two parallel lists: formats_ holds the video headers and format_caps_ the driver's
// capability index of each. If capabilities 0 and 2 are video and 1 is another kind, format_caps_
// is {0, 2}, so a list position must not be used as a capability index.
void CameraDevice::BuildFormatList() {
  formats_.clear();
  format_caps_.clear();
  if (!stream_config_) return;
  std::int32_t count = 0;
  std::int32_t caps_size = 0;
  if (com::Failed(stream_config_->GetNumberOfCapabilities(&count, &caps_size))) count = 0;
  if (count > 0) {
    // Room for whatever record size the driver reports.
    std::vector<std::uint8_t> caps(static_cast<std::size_t>(
        caps_size > static_cast<std::int32_t>(sizeof(dshow::VideoStreamConfigCaps))
            ? caps_size
            : static_cast<std::int32_t>(sizeof(dshow::VideoStreamConfigCaps))));
    for (std::int32_t i = 0; i < count; ++i) {
      MediaType type;
      // The first capability that cannot be read ends the listing; the entries gathered up to then
      // stay.
      if (stream_config_->GetStreamCaps(i, &type, caps.data()) != com::S_OK) break;
      if (const VideoInfoHeader* vih = type.VideoInfo()) {
        formats_.push_back(*vih);
        format_caps_.push_back(i);
      }
    }
    return;
  }
  // A camera that lists nothing: the sizes every camera of its kind has.
  if (!IsWdmSystem()) {
    formats_ = {DefaultFormat(160, 120), DefaultFormat(320, 240), DefaultFormat(640, 480)};
  } else if (open_record_.family == family::kUnknown) {
    formats_ = {DefaultFormat(160, 120), DefaultFormat(320, 240)};
  }
  format_caps_.assign(formats_.size(), -1);
}

// Creates the sink, connects one camera pin to it and lets go of the other. Which pin is tried
// first depends on the system and the family, but the second is tried whenever the first does not
// connect.
bool CameraDevice::ConnectToSink() {
  sink_ = filters::FrameSink::CreateVideoFrameSink(codecs_);
  if (!sink_ || com::Failed(graph_->AddFilter(sink_.Get(), ""))) return false;
  const bool capture_first = IsWdmSystem() && open_record_.family != family::kUnknown;
  dshow::IPin* first = capture_first ? capture_pin_.Get() : preview_pin_.Get();
  dshow::IPin* second = capture_first ? preview_pin_.Get() : capture_pin_.Get();
  ComPtr<dshow::IPin> connected;
  if (ConnectPin(first)) {
    connected = ComPtr<dshow::IPin>(first);
  } else if (ConnectPin(second)) {
    connected = ComPtr<dshow::IPin>(second);
  } else {
    return false;
  }
  chosen_pin_ = connected;
  // Only the connected pin is kept, so a non-null preview_pin_ or capture_pin_ afterwards tells
  // which one feeds the sink.
  if (preview_pin_ != connected) preview_pin_ = nullptr;
  if (capture_pin_ != connected) capture_pin_ = nullptr;
  // The format is set on, read from and listed by the pin whose frames the sink receives: a
  // camera's preview pin keeps a format of its own, whatever is set on its capture pin. A camera
  // whose capture side offers no stream configuration stays unconfigurable, and its open fails.
  if (stream_config_) {
    // If the connected pin has no stream configuration of its own, the one found on the capture
    // side stays in use.
    if (ComPtr<dshow::IAMStreamConfig> own = chosen_pin_.As<dshow::IAMStreamConfig>()) {
      stream_config_ = std::move(own);
    }
  }
  // Listing has to wait until stream_config_ is final, since capability indexes are only valid for
  // the interface that reported them.
  BuildFormatList();
  return true;
}

// Offers the camera pin to the sink's input pins one after another and stops at the first that
// accepts. A null pin, which a camera lacking that category has, simply fails.
bool CameraDevice::ConnectPin(dshow::IPin* pin) {
  if (!pin) return false;
  ComPtr<dshow::IEnumPins> pins;
  if (com::Failed(sink_->EnumPins(pins.ReleaseAndGetAddressOf())) || !pins) return false;
  for (;;) {
    ComPtr<dshow::IPin> input;
    com::ULONG fetched = 0;
    if (pins->Next(1, input.ReleaseAndGetAddressOf(), &fetched) != com::S_OK || fetched != 1) {
      return false;
    }
    dshow::PinDirection direction;
    if (com::Failed(input->QueryDirection(&direction)) || direction != dshow::PINDIR_INPUT) {
      continue;
    }
    if (com::Succeeded(graph_->Connect(pin, input.Get()))) return true;
  }
}

bool CameraDevice::NegotiateFormat() {
  if (!stream_config_) return false;
  MediaType format;
  if (com::Failed(stream_config_->GetFormat(&format))) return false;
  // A format without a video header is left as it is and still counts as success; current_format_
  // then stays empty, which is why its users test it.
  if (format.VideoInfo()) RequestFormat(std::move(format), width_, height_, true);
  return true;
}

void CameraDevice::RequestFormat(MediaType format, std::uint16_t width, std::uint16_t height,
                                 bool use_default) {
  // `format` must carry a video header and stream_config_ must be set; the callers check both
  // before they come here.
  VideoInfoHeader* vih = format.VideoInfo();
  SetRgb24(vih->bmiHeader, width, height);
  // An interval of 0 means that none was found, and the one already in the format is kept. Only if
  // that is 0 too, and the caller allows it, does the default apply.
  if (dshow::ReferenceTime interval = GetFrameInterval(width, height); interval != 0) {
    vih->AvgTimePerFrame = interval;
  }
  if (use_default && vih->AvgTimePerFrame == 0) vih->AvgTimePerFrame = kDefaultFrameInterval;
  // The subtype follows the header, as a camera expects of a format it is handed.
  format.subtype = dshow::BitmapSubtype(vih->bmiHeader);
  format.sample_size = vih->bmiHeader.biSizeImage;
  // Up to three requests are made: 24-bit RGB of the wanted size, then the camera's present format
  // with only width and height changed, then the capability listed for that size. Each is tried
  // only when the one before failed.
  if (com::Failed(stream_config_->SetFormat(&format))) {
    // The format is read again because `format` has been rewritten as RGB and no longer shows what
    // the camera uses.
    MediaType fresh;
    HRESULT kept = com::E_FAIL;
    if (com::Succeeded(stream_config_->GetFormat(&fresh))) {
      if (VideoInfoHeader* f = fresh.VideoInfo()) {
        f->bmiHeader.biWidth = width;
        f->bmiHeader.biHeight = height;
      }
      kept = stream_config_->SetFormat(&fresh);
    }
    // A camera that offers the size only in another format (no conversion to 24-bit RGB there,
    // and not in the format it streams now) gets its own format of that size; the sink decodes
    // or converts it.
    if (com::Failed(kept) && !SetListedFormat(width, height)) {
      VIDANE_LOG_WARNING("device", "the camera refused every format of %ux%u; it keeps its own",
                         width, height);
    }
  }
  // The result is taken from the camera, not from the request. If 800 × 600 was refused in every
  // form by a camera at 640 × 480, current_format_ says 640 × 480.
  MediaType now;
  if (com::Succeeded(stream_config_->GetFormat(&now))) {
    if (const VideoInfoHeader* n = now.VideoInfo()) current_format_ = n->bmiHeader;
  }
}

bool CameraDevice::SetListedFormat(std::uint16_t width, std::uint16_t height) {
  const std::optional<std::size_t> index = FindFormatIndex(width, height);
  MediaType type;
  // The order matters: the index is tested before it is used, and SetFormat runs only with a
  // capability that was really read.
  return index && GetCapability(format_caps_[*index], &type) &&
         com::Succeeded(stream_config_->SetFormat(&type));
}

// Rewrites only the stored header, not the camera's format, so that it describes 24-bit RGB. A 640
// × 480 stream of 16 bits per pixel with 614400 bytes becomes one of 921600 bytes. A header that
// is already BI_RGB is left untouched.
void CameraDevice::NormaliseCurrentFormat() {
  if (!current_format_ || current_format_->biCompression == dshow::BI_RGB) return;
  BitmapInfoHeader& h = *current_format_;
  h.biCompression = dshow::BI_RGB;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biSizeImage = Stride24(h.biWidth) * static_cast<std::uint32_t>(h.biHeight);
  h.biXPelsPerMeter = 0;
  h.biYPelsPerMeter = 0;
  h.biClrUsed = 0;
  h.biClrImportant = 0;
  h.biSize = sizeof(BitmapInfoHeader);
}

// Arming needs a capture filter and a graph that is not running; repeating it is harmless. Only
// CloseCamera disarms.
bool CameraDevice::Arm() {
  if (armed_) return true;
  if (running_ || !capture_filter_) return false;
  armed_ = true;
  return true;
}

void CameraDevice::ReadFamily11Mode() {
  // Mode 1 is set before the read, so it also stands when the byte cannot be read.
  family11_mode_ = 1;
  std::uint8_t mode = 0;
  if (!ReadDeviceBytes(kModeByteAddress, std::span<std::uint8_t>(&mode, 1))) return;
  // Bit 0 is tested first and bit 2 counts only when it is set: 0x04 gives mode 0, 0x05 gives mode
  // 1 and 0x01 gives mode 2.
  if ((mode & 0x01) == 0) {
    family11_mode_ = 0;
  } else {
    family11_mode_ = (mode & 0x04) != 0 ? 1 : 2;
  }
}

// Can be called in any state, also after a half-finished open, because each step copes with
// members that are still null. The order runs from stopping the graph, through the monitor and the
// pins, to the filters, and the graph goes last.
void CameraDevice::CloseCamera() {
  if (running_) StopGraph();
  armed_ = false;
  // The monitor reads the capture filter: it ends before anything it uses goes.
  monitor_.Stop();
  preview_pin_ = nullptr;
  capture_pin_ = nullptr;
  chosen_pin_ = nullptr;
  if (graph_ && capture_filter_) graph_->RemoveFilter(capture_filter_.Get());
  capture_filter_ = nullptr;
  stream_config_ = nullptr;
  sink_ = nullptr;
  still_.Release();
  ReleaseAudioMonitor();
  builder_ = nullptr;
  graph_ = nullptr;  // releases the filters still in it
  open_record_ = ClosedRecord();
  current_format_.reset();
}

// ---- running ----

bool CameraDevice::StartGraph() {
  if (running_) return true;
  if (!armed_) return false;
  ComPtr<dshow::IMediaControl> control = graph_.As<dshow::IMediaControl>();
  if (!control) return false;
  // The still pin is connected while the graph is not yet running; a new still format set before
  // the start is thus in place.
  still_.ConnectStillPin();
  if (const HRESULT ran = control->Run(); com::Failed(ran)) {
    VIDANE_LOG_ERROR("device", "camera %s: the graph did not run (0x%08X)",
                     DescribeRecord(open_record_).c_str(), static_cast<unsigned>(ran));
    // A failed Run can leave some filters already started, so the graph is stopped again and
    // running_ stays false.
    control->Stop();
    return false;
  }
  RefreshRunStart();
  running_ = true;
  return true;
}

// Stores the clock's present time as the start of the run. A filter without a clock leaves the
// previous value. The capture filter must exist, which an armed camera guarantees.
void CameraDevice::RefreshRunStart() {
  ComPtr<dshow::IReferenceClock> clock;
  if (com::Succeeded(capture_filter_->GetSyncSource(clock.ReleaseAndGetAddressOf())) && clock) {
    dshow::ReferenceTime now = 0;
    if (com::Succeeded(clock->GetTime(&now))) run_start_ = now;
  }
}

// False means that nothing was running or that the stop failed. The call blocks its thread for
// both waits, after Pause and after Stop.
bool CameraDevice::StopGraph() {
  if (!running_) return false;
  ComPtr<dshow::IMediaControl> control = graph_ ? graph_.As<dshow::IMediaControl>() : nullptr;
  if (!control) return false;
  control->Pause();
  platform::Pause(kWaitAfterPauseMs);
  const HRESULT stopped = control->Stop();
  platform::Pause(kWaitAfterStopMs);
  if (com::Failed(stopped)) {
    VIDANE_LOG_ERROR("device", "camera %s: the graph did not stop (0x%08X)",
                     DescribeRecord(open_record_).c_str(), static_cast<unsigned>(stopped));
    // running_ stays true here, so a following StartGraph returns at once without calling Run.
    return false;
  }
  running_ = false;
  return true;
}

// Returns true on every path, even if the camera refused the size; the size in force is in width_
// and height_.
bool CameraDevice::SetImageSize(std::uint16_t width, std::uint16_t height) {
  if (width == width_ && height == height_) return true;
  if (running_ && stream_config_) {
    if (current_format_ && current_format_->biWidth == width &&
        current_format_->biHeight == height) {
      return true;
    }
    // The format is changed on a stopped graph, and the graph is started again below.
    StopGraph();
    MediaType format;
    if (com::Succeeded(stream_config_->GetFormat(&format)) && format.VideoInfo()) {
      RequestFormat(std::move(format), width, height, false);
      if (current_format_) {
        // The members take the size the camera reports after the request, which can differ from
        // the one asked for.
        width_ = static_cast<std::uint16_t>(current_format_->biWidth);
        height_ = static_cast<std::uint16_t>(current_format_->biHeight);
      }
    }
    still_.SetStillFormat(width_, height_);
    StartGraph();
  } else {
    // With no running stream the camera is not asked: the size is only recorded and passed to the
    // still side.
    width_ = width;
    height_ = height;
    still_.SetStillFormat(width_, height_);
  }
  // RequestFormat stores the camera's header as it came, possibly compressed, so it has to be
  // normalised again.
  NormaliseCurrentFormat();
  return true;
}

// Changes the still size and moves the video to the fixed size used beside stills. Asking for the
// size already set changes nothing, not even the video. The result is that of the still format
// alone; a refused video format does not affect it.
bool CameraDevice::SetStillSize(std::int32_t width, std::int32_t height) {
  std::int32_t now_width = 0;
  std::int32_t now_height = 0;
  if (still_.GetStillSize(&now_width, &now_height) && now_width == width && now_height == height) {
    return true;
  }
  const bool was_running = running_;
  if (was_running) StopGraph();
  MediaType format;
  if (stream_config_ && com::Succeeded(stream_config_->GetFormat(&format)) && format.VideoInfo()) {
    // Large stills run beside a video of the size every camera streams.
    RequestFormat(std::move(format), kStillVideoWidth, kStillVideoHeight, false);
    if (current_format_) {
      width_ = static_cast<std::uint16_t>(current_format_->biWidth);
      height_ = static_cast<std::uint16_t>(current_format_->biHeight);
    }
    NormaliseCurrentFormat();
  }
  // Set after the video format and before the start, because StartGraph connects the still pin.
  const bool set = still_.SetStillFormat(width, height);
  if (was_running) StartGraph();
  return set;
}

// ---- formats ----

std::optional<std::size_t> CameraDevice::FindFormatIndex(std::int32_t width,
                                                         std::int32_t height) const {
  // Without a configuration interface or a connected pin no size counts as found. The first match
  // wins, so if a size is listed in two formats the earlier one is used.
  if (!stream_config_ || !chosen_pin_) return std::nullopt;
  for (std::size_t i = 0; i < formats_.size(); ++i) {
    if (formats_[i].bmiHeader.biWidth == width && formats_[i].bmiHeader.biHeight == height) {
      return i;
    }
  }
  return std::nullopt;
}

// The interval is in units of 100 ns, so 333333 is about 30 frames a second; 0 means unknown.
dshow::ReferenceTime CameraDevice::GetFrameInterval(std::int32_t width, std::int32_t height) const {
  const std::optional<std::size_t> index = FindFormatIndex(width, height);
  if (!index || !builder_ || !capture_filter_) return 0;
  ComPtr<dshow::IAMVideoControl> video_control;
  // Only the presence of the video control interface is tested; the interval itself comes from the
  // capability below.
  if (com::Failed(builder_->FindInterface(&dshow::PIN_CATEGORY_CAPTURE, capture_filter_.Get(),
                                          dshow::IAMVideoControl::kIid,
                                          video_control.ReleaseAndGetVoidAddressOf()))) {
    return 0;
  }
  // The capability the list entry came from (list positions skip other format kinds).
  MediaType type;
  if (!GetCapability(format_caps_[*index], &type)) return 0;
  const VideoInfoHeader* vih = type.VideoInfo();
  return vih ? vih->AvgTimePerFrame : 0;
}

// `capability` is the driver's index as stored in format_caps_, not a position in formats_. The
// count is fetched only because the call returns it together with the record size.
bool CameraDevice::GetCapability(std::int32_t capability, MediaType* type) const {
  if (capability < 0 || !stream_config_) return false;
  std::int32_t count = 0;
  std::int32_t caps_size = 0;
  if (com::Failed(stream_config_->GetNumberOfCapabilities(&count, &caps_size))) return false;
  // Room for whatever record size the driver reports.
  std::vector<std::uint8_t> caps(static_cast<std::size_t>(
      std::max<std::int32_t>(caps_size, sizeof(dshow::VideoStreamConfigCaps))));
  return stream_config_->GetStreamCaps(capability, type, caps.data()) == com::S_OK;
}

bool CameraDevice::GetCurrentVideoInfo(VideoInfoHeader* out) const {
  if (!stream_config_ || !out) return false;
  MediaType format;
  if (com::Failed(stream_config_->GetFormat(&format))) return false;
  // A format of another kind gives null, and `out` is then left unwritten.
  const VideoInfoHeader* vih = format.FormatAs<VideoInfoHeader>();
  if (!vih) return false;
  *out = *vih;
  // The camera's size and interval are kept while the pixel format is reported as 24-bit RGB. The
  // image size has no row padding: 640 × 480 gives 921600 bytes.
  out->bmiHeader.biCompression = dshow::BI_RGB;
  out->bmiHeader.biBitCount = 24;
  out->bmiHeader.biSizeImage = static_cast<std::uint32_t>(out->bmiHeader.biWidth) *
                               static_cast<std::uint32_t>(out->bmiHeader.biHeight) * 3;
  return true;
}

// ---- kernel-streaming control ----

ComPtr<dshow::IKsHandle> CameraDevice::DeviceHandle(ComPtr<dshow::IKsObject>* object) const {
  // Hands back the interface through `object` as well as the handle. Callers declare `object`
  // first, so it is destroyed last and the interface stays referenced as long as the handle is in
  // use.
  if (!builder_ || !capture_filter_) return nullptr;
  if (com::Failed(builder_->FindInterface(&dshow::PIN_CATEGORY_CAPTURE, capture_filter_.Get(),
                                          dshow::IKsObject::kIid,
                                          object->ReleaseAndGetVoidAddressOf())) ||
      !*object) {
    return nullptr;
  }
  return ComPtr<dshow::IKsHandle>((*object)->KsGetObjectHandle());
}

int CameraDevice::GetCameraProperty(std::uint32_t id, std::uint32_t* value) {
  ComPtr<dshow::IKsObject> object;
  ComPtr<dshow::IKsHandle> handle = DeviceHandle(&object);
  if (!handle) return -1;
  // The property call's own result is not passed on: 1 says that the device was reached, -1 that
  // no handle could be had.
  KsGetCameraProperty(*handle, id, value);
  return 1;
}

int CameraDevice::SetCameraProperty(std::uint32_t id, std::uint32_t value) {
  ComPtr<dshow::IKsObject> object;
  ComPtr<dshow::IKsHandle> handle = DeviceHandle(&object);
  if (!handle) return -1;
  KsSetCameraProperty(*handle, id, value);
  return 1;
}

bool CameraDevice::ReadDeviceBytes(std::uint32_t address, std::span<std::uint8_t> out) {
  ComPtr<dshow::IKsObject> object;
  ComPtr<dshow::IKsHandle> handle = DeviceHandle(&object);
  return handle && com::Succeeded(KsReadDeviceBytes(*handle, address, out));
}

int CameraDevice::PassKsProperty(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  ComPtr<dshow::IKsObject> object;
  ComPtr<dshow::IKsHandle> handle = DeviceHandle(&object);
  if (!handle) return -1;
  // Here a refused property also gives -1, unlike in the two single-value calls above.
  return com::Succeeded(KsPassProperty(*handle, in, out)) ? 1 : -1;
}

// Expects a started monitor, whose handles match kDeviceEventIds position by position. Every event
// is tried even if an earlier one fails, but only the first decides the result.
bool CameraDevice::EnableDeviceEvents() {
  ComPtr<dshow::IKsObject> object;
  ComPtr<dshow::IKsHandle> handle = DeviceHandle(&object);
  if (!handle) return false;
  const auto handles = monitor_.EventHandles();
  bool first = false;
  for (std::size_t i = 0; i < kDeviceEventCount; ++i) {
    const bool ok = com::Succeeded(KsEnableEvent(*handle, kDeviceEventIds[i], handles[i]));
    if (i == 0) first = ok;
  }
  return first;
}

}  // namespace vidane::device
