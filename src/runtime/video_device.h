// VideoDevice: the server's object for the one open camera, shared by every client that uses it.
//
// It owns the camera (a CameraDeviceApi), the VideoThread, the preview windows, the motion
// detector and, while recording, the recording graph. Its life:
//
//   auto* device = std::make_unique<VideoDevice>(services).release();  // owned by the list
//   device->Start(record, width, height);  // the VideoThread opens the camera; 1562 or 1564
//   ...                                    // clients share it; frames reach the frame callback
//   device->StopThread();                  // at most 5000 ms
//   VideoDevice::Retire(device);           // camera closed now; deleted now or at the last Use
//
// The VideoThread opens the camera, then every 200 ms (50 ms while the camera is not open or a
// power event is pending) fits the capture size to the preview windows (every third cycle, or at
// once after a layout change) and checks every seventh cycle that the clients' notification
// windows still live (1126 to PlugWindow for each that does not).
//
// Every camera frame goes through the frame callback on the camera graph's streaming thread:
// recording first, then, under ServerLock taken with TryAcquire (busy: the frame is skipped), a
// pending still, a frame grab (FrameGrab), motion detection and the preview windows, in that order.
// After each processed frame the streaming thread pauses PowerDelay + 3 ms so that commands get
// the lock between frames. Frames reaching a device that is no longer the streaming one are
// dropped.
//
// Retirement closes the camera at once, even while an operation still holds a use of the device:
// the camera's graph and its event monitor stop (a camera opened next may need the driver's
// events), and a still that waits for a frame, or starts later, fails without waiting.
//
// Threads: operations marked REQUIRES run under ServerLock on command threads, the VideoThread or
// the PlugThread. Open and Close run on the VideoThread while Start's caller holds ServerLock and
// waits for them, which covers their writes. The plain flags (open, recording, skip frame, still
// and grab requests) are atomics shared with the streaming thread. Retire is called under
// ServerLock; a Use may end on any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "com/hresult.h"
#include "device/device_record.h"
#include "dshow/formats.h"
#include "filters/frame_hooks.h"
#include "media/avi_recorder.h"
#include "media/recording_graph.h"
#include "platform/lock.h"
#include "platform/pages.h"
#include "platform/thread_annotations.h"
#include "platform/thread_id.h"
#include "runtime/camera_device_api.h"
#include "runtime/core_names.h"
#include "runtime/preview_windows.h"
#include "runtime/settings_dialog_thread.h"
#include "runtime/video_frame_grab.h"
#include "runtime/video_motion.h"
#include "runtime/video_stills.h"

namespace vidane::platform {
class Clock;
class Event;
class Thread;
}  // namespace vidane::platform

namespace vidane::runtime {

class ClientWindows;
class ShutterSound;

// The VideoThread's window, of the class runtime start registers for it (kVideoWindowClass).
inline constexpr char kVideoThreadWindowName[] = "v_wnd_instance";

struct CaptureSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};

class VideoDevice {
 public:
  struct Services {
    // Window checks, notifications and the posts to PlugWindow. Required.
    ClientWindows* windows = nullptr;
    // Remembers the record as the last camera used (the clients keep it); empty: it is not.
    std::function<void(const device::DeviceRecord&)> save_last_camera;
    // Makes the camera at open. Without it no camera opens.
    CameraDeviceFactory make_camera;
    // The clock of the device's own pauses and time-outs (VideoThread cycles, the stop wait, the
    // pause after each frame). Null: PauseMutex and the process clock, as everywhere else.
    platform::Clock* clock = nullptr;
    // Plays the shutter sound of stills; null: stills are silent.
    ShutterSound* shutter_sound = nullptr;
    // What continuous recordings use of the system (free disk space, audio inputs).
    media::RecordingEnvironment recording = {};
    // What frame-by-frame recorders use of the system (free disk space, frame writes, file
    // options).
    media::RecorderEnvironment frame_recording = {};
  };

  // Timing of the threads.
  static constexpr std::uint32_t kStopWaitMs = 5000;
  static constexpr std::uint32_t kStopPollMs = 100;
  static constexpr std::uint32_t kCyclePauseMs = 200;
  static constexpr std::uint32_t kIdlePauseMs = 50;
  static constexpr std::uint32_t kPowerBroadcastPauseMs = 350;
  static constexpr std::uint32_t kFramePauseMs = 3;
  // The size a device is created with, before Start gives the client's.
  static constexpr std::int32_t kInitialWidth = 320;
  static constexpr std::int32_t kInitialHeight = 240;
  // Preview windows asking for this size decide the capture size on their own.
  static constexpr CaptureSize kWideSize{640, 360};
  explicit VideoDevice(const Services& services);
  // Stops the VideoThread (and waits for it to end), closes the camera, empties the preview
  // windows. A device that was in VideoDeviceList ends through Retire; one that never got there
  // (its camera did not open) may be deleted at once.
  ~VideoDevice();
  VideoDevice(const VideoDevice&) = delete;
  VideoDevice& operator=(const VideoDevice&) = delete;

  // --- Life.

  // Runs the VideoThread and waits until it has tried to open the camera. True when the camera
  // opened (the record becomes available, 1562 goes to the clients); false otherwise (1564, and
  // the record is remembered as the last camera used). Called once.
  bool Start(device::DeviceRecord* record, std::int32_t width, std::int32_t height)
      REQUIRES(Process().server_lock);
  // Ends the VideoThread: clears the run flag and polls every 100 ms until the thread has ended
  // or 5000 ms have passed. The polls sleep on every thread, PauseMutex's owner included.
  void StopThread();

  // A use keeps a device alive while an operation works on it without ServerLock; a device
  // retired meanwhile has its camera closed at once and is deleted when its last use ends.
  class Use {
   public:
    Use() = default;
    Use(Use&& other) noexcept : device_(std::exchange(other.device_, nullptr)) {}
    Use& operator=(Use&& other) noexcept;
    ~Use() { Reset(); }
    VideoDevice* get() const { return device_; }
    VideoDevice* operator->() const { return device_; }
    explicit operator bool() const { return device_ != nullptr; }
    void Reset();

   private:
    friend class VideoDevice;
    explicit Use(VideoDevice* device) : device_(device) {}
    VideoDevice* device_ = nullptr;
  };
  // Taken under ServerLock, while the device is still reachable from the lists.
  Use AcquireUse() REQUIRES(Process().server_lock);
  // Takes over a device made with make_unique and released into VideoDeviceList, once it is out
  // of every list: ends its threads and closes its camera now (pending stills fail), and deletes
  // it now or when its last use ends.
  static void Retire(VideoDevice* device) REQUIRES(Process().server_lock);

  // --- The camera.

  // On the VideoThread: makes the camera and opens it with the record at the requested size.
  bool Open(device::DeviceRecord* record);
  // After a failed Open: closes and forgets the camera and remembers the record as the last
  // camera used. Always true.
  bool Close();

  // Copies the camera's current format header; false without a camera.
  bool RefreshFormat() REQUIRES(Process().server_lock);
  // The size of the frames the camera delivers; nothing before a format is known.
  std::optional<CaptureSize> GetCaptureSize() const REQUIRES(Process().server_lock);
  // Whether the camera offers a format of exactly that size; false without a camera.
  bool IsSizeSupported(std::int32_t width, std::int32_t height) REQUIRES(Process().server_lock);
  // Drops the next frame and switches the camera to the size when it differs; false without a
  // format or a camera.
  bool SetCaptureSize(std::int32_t width, std::int32_t height) REQUIRES(Process().server_lock);
  // Fits the capture size to the preview windows. Check-only: true when a change is due.
  // Otherwise true when a single window's size was set. One window gets its own size (an entry
  // asking a size the camera lacks is rewritten to the current one); several share the wide size
  // when one of them asks it, else the largest width and height, or the offered size nearest to
  // that. The result depends only on the windows, so it settles after one change; when the
  // camera keeps another size, the same windows are not negotiated again.
  bool NegotiateSize(bool check_only) REQUIRES(Process().server_lock);

  // Formats of 160 x 120 or 320 x 240 that need no decoding: their number (nothing without a
  // camera), and one of them by index.
  std::optional<std::int32_t> CountSmallFormats() REQUIRES(Process().server_lock);
  bool GetSmallFormat(std::int32_t index, dshow::ReferenceTime* frame_duration,
                      dshow::BitmapInfoHeader* header) REQUIRES(Process().server_lock);

  // Client property types, translated to the camera's properties: true when the type is
  // supported (whatever the camera answered).
  bool SetPropertyByType(std::int32_t type, std::int32_t value) REQUIRES(Process().server_lock);
  bool GetPropertyByType(std::int32_t type, std::int32_t* value) REQUIRES(Process().server_lock);

  // Forwarders to the camera, each with the answer it gives without one.
  bool PassKsProperty(const std::uint8_t* in, std::uint32_t in_size, std::uint8_t* out,
                      std::uint32_t out_size) REQUIRES(Process().server_lock);  // false
  bool IsAudioMonitorOn() REQUIRES(Process().server_lock);                      // false
  com::HRESULT SetAudioMonitor(bool on) REQUIRES(Process().server_lock);        // S_FALSE
  // Around a recording: the audio monitor's path leaves the camera's graph, and comes back to
  // the process-wide state (Process().audio_monitor_on) afterwards. Nothing without a camera
  // or for a camera without the monitor.
  void RemoveAudioMonitor() REQUIRES(Process().server_lock);
  void RestoreAudioMonitor() REQUIRES(Process().server_lock);
  bool HasStillPath() REQUIRES(Process().server_lock);  // false
  bool IsStillSizeSupported(std::int32_t width, std::int32_t height)
      REQUIRES(Process().server_lock);  // false
  bool GetStillSize(std::int32_t* width, std::int32_t* height)
      REQUIRES(Process().server_lock);  // false
  bool SetStillSize(std::int32_t width, std::int32_t height)
      REQUIRES(Process().server_lock);  // false

  // --- Stills (runtime/video_stills.h): taken on command threads without ServerLock.
  VideoStills& stills() { return *stills_; }

  // Shows the camera's settings dialog on a thread of its own: true when that thread runs or
  // was started, false without a camera or when the thread cannot start.
  bool ShowPropertiesAsync() REQUIRES(Process().server_lock);

  // --- Preview windows (runtime/preview_windows.h).
  PreviewWindows& previews() REQUIRES(Process().server_lock) { return previews_; }
  const PreviewWindows& previews() const REQUIRES(Process().server_lock) { return previews_; }

  // --- Motion detection (runtime/video_motion.h).
  VideoMotion& motion() REQUIRES(Process().server_lock) { return motion_; }
  const VideoMotion& motion() const REQUIRES(Process().server_lock) { return motion_; }

  // --- State.

  device::DeviceRecord* record() const REQUIRES(Process().server_lock) { return record_; }
  bool is_open() const { return is_open_.load(); }
  bool has_camera() const REQUIRES(Process().server_lock) { return camera_ != nullptr; }
  CameraDeviceApi* camera() const REQUIRES(Process().server_lock) { return camera_.get(); }
  bool IsRecording() const { return recording_.load(); }
  std::int32_t record_kind() const REQUIRES(Process().server_lock) { return record_kind_; }
  WindowHandle record_window() const REQUIRES(Process().server_lock) { return record_window_; }
  bool keep_streaming() const REQUIRES(Process().server_lock) { return keep_streaming_; }
  void set_keep_streaming(bool on) REQUIRES(Process().server_lock) { keep_streaming_ = on; }
  // Set by the recording graph while it runs, with its kind.
  void SetRecording(std::int32_t kind) REQUIRES(Process().server_lock);
  void ClearRecording() REQUIRES(Process().server_lock);

  // --- Continuous recording (capture modes 1 and 2; runtime/video_device_recording.cc).
  // Starts a recording graph fed with every camera frame: 0 when it runs (1559 to every client),
  // 14 the audio input could not be joined, 15 no usable audio input, 17 a recording runs already
  // or the graph could not be built or run. Mode 1 records at `frame_interval_ms`, mode 2 at the
  // camera's own frame rate.
  int StartRecording(const media::RecordingRequest& request, std::int32_t mode,
                     std::int32_t frame_interval_ms, const dshow::WaveFormatEx& audio,
                     const media::RecordingCompression& compression)
      REQUIRES(Process().server_lock);
  // Ends the recording (when one runs) and closes its file; with `check`, reads the file back
  // (an unreadable one is deleted) and posts 1544 with the result to the recording window. Then
  // 1560 to every client, also when nothing ran, and the recording window is forgotten.
  void StopRecording(bool check) REQUIRES(Process().server_lock);
  // The running recording's output path; empty when none runs.
  std::string RecordingPath() REQUIRES(Process().server_lock);
  // Frames the running recording's source dropped and delivered; 0 without one.
  std::int32_t RecordingDroppedFrames() REQUIRES(Process().server_lock);
  std::int32_t RecordingDeliveredFrames() REQUIRES(Process().server_lock);
  // The camera's format as a recording takes it: 24-bit RGB at the current size, with the
  // camera's frame time for that size; nothing without a format.
  std::optional<dshow::VideoInfoHeader> CurrentVideoInfo() REQUIRES(Process().server_lock);
  void set_record_window(WindowHandle w) REQUIRES(Process().server_lock) { record_window_ = w; }
  // The next frame is dropped.
  void SkipNextFrame() { skip_frame_.store(true); }
  bool skip_frame_pending() const { return skip_frame_.load(); }
  // The VideoThread runs.
  bool thread_running() const { return thread_id_.load() != 0; }
  // Where the frame-by-frame captures take their frames; the frame processing fills it.
  FrameGrab& frame_grab() { return frame_grab_; }

 private:
  // The threads.
  void RunVideoThread(std::shared_ptr<platform::Event> ready);
  // The settings dialog thread's work: the camera's dialog owned by `owner`, until it closes.
  void ShowSettingsDialog(WindowHandle owner);
  // Dispatches every queued message of the thread; with `power_pause`, pauses 350 ms after each
  // power broadcast.
  void Pump(bool power_pause);
  // Posts 1126 to PlugWindow for each registered client window that is gone.
  void CheckClientWindows() REQUIRES(Process().server_lock);
  // The VideoThread's open: Open, and on success the record remembered as the last camera.
  bool OpenForStart();
  // The size several windows share: `target` when the camera offers it, else the offered size
  // that holds all of it with the least area, else the one that holds most of it.
  CaptureSize FitToFormats(CaptureSize target) REQUIRES(Process().server_lock);
  // Sets the negotiated size for the windows of `layout`, remembering the layout when the camera
  // keeps another size.
  void ApplyNegotiatedSize(CaptureSize size, std::vector<PreviewWindow> layout)
      REQUIRES(Process().server_lock);
  // The VideoThread's periodic work, under ServerLock: false when it wants the next cycle at once.
  bool RunCycle(bool check_size, bool check_windows) REQUIRES(Process().server_lock);

  // The frame callback and its steps.
  void OnFrame(const dshow::BitmapInfoHeader& input_header, dshow::IMediaSample* sample,
               const dshow::BitmapInfoHeader& frame_header, const filters::FrameData& data,
               const dshow::ReferenceTime& run_start);
  void ProcessFrame(const dshow::BitmapInfoHeader& frame_header, const filters::FrameData& data)
      REQUIRES(Process().server_lock);
  // The frame's recording hook.
  void RecordFrame(const dshow::BitmapInfoHeader& input_header, dshow::IMediaSample* sample,
                   const dshow::BitmapInfoHeader& frame_header, const filters::FrameData& data,
                   const dshow::ReferenceTime& run_start) EXCLUDES(record_graph_lock_);
  // Takes the recording graph away from the frame callback and ends it.
  std::unique_ptr<media::RecordingGraph> DetachRecordingGraph() EXCLUDES(record_graph_lock_);

  void SaveLastDevice(const device::DeviceRecord& record);
  // Pauses and time on the device's clock.
  void PauseFor(std::uint32_t ms);
  std::uint32_t Now();

  void EndUse();
  // Ends everything that works on the camera, then the camera itself: the VideoThread (waited
  // for, even after StopThread gave up on it), the settings dialog, the still waiting for a
  // frame, the camera's graph and event monitor. Once done, the device is closed for good.
  void EndCamera();

  const Services services_;

  // Shared with the streaming thread, the VideoThread and PlugWindow.
  std::atomic<bool> running_{false};
  std::atomic<platform::ThreadId> thread_id_{0};
  std::atomic<bool> is_open_{false};
  std::atomic<bool> skip_frame_{false};
  std::atomic<bool> recording_{false};

  PreviewWindows previews_ GUARDED_BY(Process().server_lock);
  device::DeviceRecord* record_ GUARDED_BY(Process().server_lock) = nullptr;
  std::unique_ptr<CameraDeviceApi> camera_ GUARDED_BY(Process().server_lock);
  // The format of the frames the camera delivers, as it reported it.
  std::optional<dshow::BitmapInfoHeader> format_ GUARDED_BY(Process().server_lock);
  std::int32_t requested_width_ GUARDED_BY(Process().server_lock) = kInitialWidth;
  std::int32_t requested_height_ GUARDED_BY(Process().server_lock) = kInitialHeight;
  bool keep_streaming_ GUARDED_BY(Process().server_lock) = false;
  // The windows (handle and asked size, in list order) for which the camera last kept another
  // size than the one negotiated; nothing once a negotiated size was taken.
  std::optional<std::vector<PreviewWindow>> refused_layout_ GUARDED_BY(Process().server_lock);

  // Motion detection on the processed frames.
  VideoMotion motion_ GUARDED_BY(Process().server_lock);

  // Stills; made with the device, so it outlives every use of the device.
  const std::unique_ptr<VideoStills> stills_;

  // Frames taken on request for the frame-by-frame captures.
  FrameGrab frame_grab_;

  // Recording.
  WindowHandle record_window_ GUARDED_BY(Process().server_lock) = 0;
  std::int32_t record_kind_ GUARDED_BY(Process().server_lock) = 0;
  // The running recording graph. The frame callback holds the lock while it hands a frame over,
  // so the graph is never ended under a frame in flight.
  platform::Lock record_graph_lock_;
  std::unique_ptr<media::RecordingGraph> record_graph_ GUARDED_BY(record_graph_lock_);
  // A family-14 recording took the audio monitor path out; it is put back at its end.
  bool monitor_taken_out_ GUARDED_BY(Process().server_lock) = false;

  // The VideoThread; its window belongs to it alone.
  std::unique_ptr<platform::Thread> thread_;
  WindowHandle thread_window_ = 0;

  // The settings dialog, on a thread of its own.
  SettingsDialogThread settings_dialog_;

  // Life: uses and whether the lists have let go of it.
  platform::Lock life_lock_;
  std::int32_t uses_ GUARDED_BY(life_lock_) = 0;
  std::unique_ptr<VideoDevice> retired_self_ GUARDED_BY(life_lock_);
};

// The first device of VideoDeviceList whose record names the same camera, or null.
VideoDevice* FindVideoDevice(const device::DeviceRecord& record) REQUIRES(Process().server_lock);

}  // namespace vidane::runtime
