// The server's process-wide state, in one place: ServerLock, the pause primitive, the
// process-wide lists and the handful of values that several subsystems read and write.
//
// Threads: the lists and SuspendMemo are guarded by ServerLock. The plain values are atomics, so
// any thread may read or write them; most writers hold ServerLock anyway.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "core/pointer_list.h"
#include "core/server_lock.h"
#include "platform/lock.h"
#include "platform/thread_annotations.h"
#include "platform/window_surface.h"

namespace vidane::clients {
class CameraClient;
}
namespace vidane::protocol {
struct DeviceRecord;
}
namespace vidane::device {
using DeviceRecord = ::vidane::protocol::DeviceRecord;
}

namespace vidane::runtime {
class VideoDevice;
}

namespace vidane::core {

class PauseMutex;

using WindowHandle = std::uint32_t;
using ThreadIdValue = std::uint32_t;

// What suspend handling remembers for resume handling.
struct SuspendMemo {
  bool resume_pending = false;
  bool was_recording = false;
  WindowHandle record_window = 0;
};

struct ProcessState {
  ServerLock server_lock;
  // The timed pause (server_mutexes.h); null outside a running server.
  std::atomic<PauseMutex*> pause_mutex{nullptr};

  // The process-wide lists.
  PointerList<clients::CameraClient*> client_table GUARDED_BY(server_lock);
  PointerList<WindowHandle> client_window_list GUARDED_BY(server_lock);
  PointerList<runtime::VideoDevice*> video_device_list GUARDED_BY(server_lock);
  PointerList<device::DeviceRecord*> device_list GUARDED_BY(server_lock);

  // Milliseconds added to the video thread's and the frame callback's pauses around power
  // events: 0 or 400.
  std::atomic<std::int32_t> power_delay{0};
  // Tick count at the end of resume processing; device events within 6000 ms of it are dropped.
  std::atomic<std::uint32_t> resume_tick{0};
  SuspendMemo suspend_memo GUARDED_BY(server_lock);
  // Set while a still or frame capture holds the capture size fixed.
  std::atomic<bool> format_pinned{false};
  // Set by the preview-window operations; the video thread re-checks the capture size.
  std::atomic<bool> preview_layout_changed{false};
  // Preview drawing: set while a frame is drawn into the preview windows (a nested draw returns
  // at once), and the last sunken border drawn around a centred picture.
  std::atomic<bool> preview_drawing{false};
  platform::SurfaceRect preview_border GUARDED_BY(server_lock);
  // The video device whose camera is streaming, for the frame callback.
  std::atomic<runtime::VideoDevice*> streaming_device{nullptr};
  // The device-change and power window and its thread.
  std::atomic<WindowHandle> plug_window{0};
  std::atomic<ThreadIdValue> plug_thread_id{0};
  // The audio monitor: the last state a client asked for that took effect (not kept across
  // runs), and the audio input and renderer its path last chose (at most 63 bytes each and a
  // terminator; cleared at the start of each build).
  std::atomic<bool> audio_monitor_on{false};
  platform::Lock audio_names_lock;
  std::array<char, 64> audio_input_name GUARDED_BY(audio_names_lock) = {};
  std::array<char, 64> audio_renderer_name GUARDED_BY(audio_names_lock) = {};
  // The main thread, for the quit message at the end of the server.
  std::atomic<ThreadIdValue> main_thread_id{0};
};

// The server's one instance.
ProcessState& Process();

}  // namespace vidane::core
