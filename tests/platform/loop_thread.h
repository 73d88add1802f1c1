// A thread that owns windows and dispatches their messages, for the tests of windows.
#pragma once

#include <functional>
#include <future>
#include <thread>

#include "platform/message_queue.h"
#include "platform/window.h"

namespace vidane::platform::testing {

// A thread that runs `setup` (typically creating windows), then dispatches its messages until it
// is told to quit; the destructor quits and joins it.
class LoopThread {
 public:
  explicit LoopThread(std::function<void()> setup)
      : thread_([this, setup = std::move(setup)] {
          EnsureThreadQueue();
          setup();
          ready_.set_value(CurrentThreadId());
          Message m;
          while (GetMessage(&m)) DispatchMessage(m);
        }),
        id_(ready_.get_future().get()) {}
  ~LoopThread() { Stop(); }

  ThreadId id() const { return id_; }
  void Stop() {
    if (!thread_.joinable()) return;
    PostQuit(id_);
    thread_.join();
  }

 private:
  std::promise<ThreadId> ready_;
  std::thread thread_;
  ThreadId id_;
};

}  // namespace vidane::platform::testing
