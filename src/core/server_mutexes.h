// The two mutexes the server creates at start-up: ServerLock's mutex and PauseMutex.
//
// PauseMutex is owned by the main thread from creation on and never released, so a wait on it
// from any other thread lasts its full time-out: it is the server's timed pause. On the main
// thread itself such a wait returns at once (the owner takes it again).
//
// Threads: create and destroy on the main thread (start-up and shut-down); Wait, Release and
// Pause from any thread.
#pragma once

#include <cstdint>

#include "core/server_lock.h"
#include "platform/mutex.h"

namespace vidane::core {

// ServerLock's mutex: a recursive, owner-tracked mutex.
class ServerLockMutex final : public LockMutex {
 public:
  WaitOutcome Wait(std::uint32_t timeout_ms) override;
  void Release() override;

  platform::RecursiveMutex& mutex() { return mutex_; }

 private:
  platform::RecursiveMutex mutex_{false};
};

class PauseMutex {
 public:
  PauseMutex() : mutex_(true) {}  // owned by the creating (main) thread

  // A pause of `ms` milliseconds that nothing cuts short (none at all on the owner thread).
  void Pause(std::uint32_t ms);

 private:
  platform::RecursiveMutex mutex_;
};

// Creates both mutexes and installs them in the process state; the destructor uninstalls and
// closes them. Made by the main thread at start-up, destroyed at the end of shut-down.
class ServerMutexes {
 public:
  ServerMutexes();
  ~ServerMutexes();
  ServerMutexes(const ServerMutexes&) = delete;
  ServerMutexes& operator=(const ServerMutexes&) = delete;

 private:
  ServerLockMutex server_lock_;
  PauseMutex pause_;
};

// A timed pause on the server's PauseMutex, or on the process clock when there is none.
void PauseMs(std::uint32_t ms);

}  // namespace vidane::core
