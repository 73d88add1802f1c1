/*
 * Builds a suspended start on top of std::thread. Create launches Run and waits until it has
 * stored its id; Run then waits until Resume or the destructor decides whether the body runs. Both
 * sides share a ThreadControl through a shared_ptr, so a detached thread can go on using it after
 * the Thread object is gone. The start state leaves kWaiting once and does not change again.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <condition_variable>
#include <system_error>

#include "platform/lock.h"
#include "platform/mutex.h"

namespace vidane::platform {

struct ThreadControl {
  enum class Start { kWaiting, kResumed, kCancelled };

  Lock lock;
  std::condition_variable changed;  // id set, or start decided
  ThreadId id GUARDED_BY(lock) = 0;
  Start start GUARDED_BY(lock) = Start::kWaiting;
  // Told of the end; null once the Thread object is being destroyed.
  Thread* owner GUARDED_BY(lock) = nullptr;
  std::atomic<bool> ended{false};
};

Thread::Thread(Key, std::shared_ptr<ThreadControl> control) : control_(std::move(control)) {}

Result<std::unique_ptr<Thread>> Thread::Create(std::function<void()> body, std::string_view name) {
  auto control = std::make_shared<ThreadControl>();
  auto thread = std::make_unique<Thread>(Key(), control);
  {
    LockHolder holder(control->lock);
    // Set before the thread exists, so that Run finds its owner however soon it ends.
    control->owner = thread.get();
  }
  try {
    // Linux takes at most 15 characters plus the terminating null and refuses a longer name
    // outright, so it is cut here.
    thread->thread_ = std::thread(Run, control, std::move(body), std::string(name.substr(0, 15)));
  } catch (const std::system_error& e) {
    return Error{e.code().value(), std::string("create thread: ") + e.what()};
  }
  LockHolder holder(control->lock);
  // 0 can stand for "not known yet" because CurrentThreadId never returns it.
  Wait(control->changed, control->lock, [&]() REQUIRES(control->lock) { return control->id != 0; });
  thread->id_ = control->id;
  return thread;
}

void Thread::Run(std::shared_ptr<ThreadControl> control, std::function<void()> body,
                 std::string name) {
  if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
  {
    LockHolder holder(control->lock);
    control->id = CurrentThreadId();
    control->changed.notify_all();
    Wait(control->changed, control->lock, [&]() REQUIRES(control->lock) {
      return control->start != ThreadControl::Start::kWaiting;
    });
    if (control->start == ThreadControl::Start::kCancelled) return;
  }
  body();
  // Whoever sees the end must also see the mutexes this thread left behind as abandoned.
  AbandonMutexesOwnedByThisThread();
  LockHolder holder(control->lock);
  // The lock stays held during Signal. The destructor needs the same lock to clear `owner`, so the
  // Thread object cannot go away while it is being signalled.
  if (control->owner != nullptr) {
    control->owner->Signal([&] { control->ended.store(true); });
  } else {
    control->ended.store(true);
  }
}

// A thread still waiting must be cancelled before the join, which would otherwise never return.
// The lock is released before the join because Run needs it to finish.
Thread::~Thread() {
  {
    LockHolder holder(control_->lock);
    control_->owner = nullptr;
    if (control_->start == ThreadControl::Start::kWaiting) {
      control_->start = ThreadControl::Start::kCancelled;
      control_->changed.notify_all();
    }
  }
  if (thread_.joinable()) thread_.join();
}

void Thread::Resume() {
  LockHolder holder(control_->lock);
  if (control_->start != ThreadControl::Start::kWaiting) return;
  control_->start = ThreadControl::Start::kResumed;
  control_->changed.notify_all();
}

// The start is checked first, since joining a suspended thread would block forever. A second Join
// finds nothing joinable but succeeds because the thread has ended; for the same reason a detached
// thread gives an error only while it has not ended.
Status Thread::Join() {
  {
    LockHolder holder(control_->lock);
    if (control_->start != ThreadControl::Start::kResumed) {
      return Error{EINVAL, "join thread " + std::to_string(id_) + ": it was never resumed"};
    }
  }
  if (CurrentThreadId() == id_) {
    return Error{EDEADLK, "join thread " + std::to_string(id_) + ": called from itself"};
  }
  if (thread_.joinable()) {
    thread_.join();
  } else if (!HasEnded()) {
    return Error{EINVAL, "join thread " + std::to_string(id_) + ": it was detached"};
  }
  return Status::Ok();
}

void Thread::Detach() {
  // A thread detached but never resumed is still cancelled by the destructor.
  if (thread_.joinable()) thread_.detach();
}

ThreadId Thread::Id() const { return id_; }

bool Thread::IsRunning() const {
  LockHolder holder(control_->lock);
  return control_->start == ThreadControl::Start::kResumed && !control_->ended.load();
}

bool Thread::HasEnded() const { return control_->ended.load(); }

// Taking consumes nothing, so once the thread has ended every later wait succeeds too, whoever
// asks.
Waitable::Take Thread::TryTake(ThreadId) {
  return control_->ended.load() ? Take::kTaken : Take::kNone;
}

}  // namespace vidane::platform
