// Thread: a thread of this process that starts suspended.
//
// Create makes the thread and learns its id, but the thread runs nothing until Resume, so that
// its creator can hand it what it needs first. A Thread is waitable (platform/waitable.h): it is
// signalled once its function has returned, and stays signalled. Mutexes the thread still owns
// by then are abandoned before the end is reported.
//
// Threads: Resume, Join, Detach and destruction belong to the thread that owns the Thread object;
// Id, HasEnded, IsRunning and the waits may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/result.h"
#include "platform/waitable.h"

namespace vidane::platform {

struct ThreadControl;  // what the thread and its Thread object share (thread.cc)

class Thread final : public Waitable {
 public:
  // Starts a suspended thread that will run `body` once resumed. `name` (at most 15 characters
  // are kept) shows in debuggers and process listings.
  static Result<std::unique_ptr<Thread>> Create(std::function<void()> body,
                                                std::string_view name = {});
  class Key {  // lets only Create construct
    friend class Thread;
    Key() = default;
  };
  Thread(Key, std::shared_ptr<ThreadControl> control);

  // A thread never resumed ends without running its function. A resumed one is waited for,
  // unless it was detached.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Lets the thread run its function. Only the first call counts.
  void Resume();
  // Waits until the thread has ended. Fails when it was never resumed, was detached, or when
  // called from the thread itself.
  Status Join();
  // Lets the thread outlive this object: the destructor no longer waits for it to end.
  void Detach();

  // The thread's CurrentThreadId(), known from creation on.
  ThreadId Id() const;
  // Resumed and its function has not yet returned.
  bool IsRunning() const;
  // Its function has returned.
  bool HasEnded() const;

 private:
  static void Run(std::shared_ptr<ThreadControl> control, std::function<void()> body,
                  std::string name);

  Take TryTake(ThreadId me) override;

  std::shared_ptr<ThreadControl> control_;  // shared with the running thread
  std::thread thread_;
  ThreadId id_ = 0;  // set by Create
};

}  // namespace vidane::platform
