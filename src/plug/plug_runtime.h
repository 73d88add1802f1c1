// The server runtime's start and stop: the two window classes, the PlugThread that fills the
// DeviceList and then runs PlugWindow's message loop, the one-shot timers of PlugWindow's delayed
// work, and at stop the end of every VideoDevice and of the PlugThread.
//
//   std::unique_ptr<PlugRuntime> runtime = StartRuntime(services);  // start-up, main thread
//   ...                                                               // the server runs
//   StopRuntime(std::move(runtime));                                  // shut-down, main thread
//
// StartRuntime returns once PlugWindow exists (or its creation failed: the server then runs
// without it). PlugWindow is found by class kPlugWindowClass and name kPlugWindowName; its handle
// and the PlugThread's id are in the process state while it runs.
//
// Threads: StartRuntime and StopRuntime on the main thread, with ServerLock and PauseMutex
// installed; one runtime at a time per process.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/one_shot_timer.h"
#include "platform/thread.h"
#include "plug/plug_window.h"

namespace vidane::platform {
class Event;
}

namespace vidane::plug {

class PlugRuntime {
 public:
  class Key {  // lets only StartRuntime construct
    friend std::unique_ptr<PlugRuntime> StartRuntime(const PlugServices& services);
    Key() = default;
  };
  PlugRuntime(Key, const PlugServices& services);
  // Stops what is still running (as StopRuntime, which it does not repeat).
  ~PlugRuntime();
  PlugRuntime(const PlugRuntime&) = delete;
  PlugRuntime& operator=(const PlugRuntime&) = delete;

  // Timers started and not yet fired (a resume timer, re-scans); for tests.
  std::size_t PendingTimerCount() const;

 private:
  friend std::unique_ptr<PlugRuntime> StartRuntime(const PlugServices& services);
  friend void StopRuntime(std::unique_ptr<PlugRuntime> runtime);

  void Start();
  void Stop();
  // The PlugThread; `ready` is set once PlugWindow exists or could not be made.
  void RunPlugThread(platform::Event& ready);

  const PlugServices services_;
  std::unique_ptr<platform::OneShotTimers> timers_;
  std::unique_ptr<PlugWindow> window_;
  bool stopped_ = false;
  bool plug_class_registered_ = false;
  bool video_class_registered_ = false;
  std::unique_ptr<platform::Thread> thread_;
};

// Runtime start: ends any VideoDevice still listed, registers the window classes, starts the
// PlugThread and waits until PlugWindow exists. Never fails: without a timer thread, window
// class or PlugThread the server runs without PlugWindow.
std::unique_ptr<PlugRuntime> StartRuntime(const PlugServices& services);

// Runtime stop: under ServerLock every VideoDevice is taken out of VideoDeviceList, stopped and
// deleted; then the PlugThread is told to quit and awaited. A null runtime only does the first.
void StopRuntime(std::unique_ptr<PlugRuntime> runtime);

}  // namespace vidane::plug
