// A stand-in for logind on a test's bus: it owns org.freedesktop.login1, grants (or refuses)
// Manager.Inhibit with one end of a socket pair, keeping the other end to see when the lock is
// let go, and emits PrepareForSleep on request. A thread of its own serves the bus; every call
// here may come from any thread.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock.h"
#include "platform/result.h"
#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"

namespace vidane::platform::testing {

class FakeLogin1 {
 public:
  enum class Inhibit { kGrant, kRefuse };
  struct InhibitCall {
    std::string what, who, why, mode;
  };

  static Result<std::unique_ptr<FakeLogin1>> Start(const std::string& bus_address, Inhibit inhibit);
  FakeLogin1(sd_bus* bus, Inhibit inhibit);
  ~FakeLogin1();
  FakeLogin1(const FakeLogin1&) = delete;
  FakeLogin1& operator=(const FakeLogin1&) = delete;

  // Queues PrepareForSleep(suspending); the fake's thread sends it.
  void EmitPrepareForSleep(bool suspending) EXCLUDES(lock_);

  // Every Inhibit call so far, granted or not.
  std::vector<InhibitCall> Calls() EXCLUDES(lock_);
  // How many locks were granted.
  std::size_t Granted() EXCLUDES(lock_);
  // True once the holder of granted lock `index` has let go of it (all its copies closed),
  // waiting at most `timeout` for that.
  bool WaitReleased(std::size_t index, std::chrono::milliseconds timeout) EXCLUDES(lock_);

 private:
  static int OnInhibit(sd_bus_message* message, void* self, sd_bus_error* error);
  void Serve();

  sd_bus* const bus_;  // the fake's thread only, once started
  sd_bus_slot* object_ = nullptr;
  const Inhibit inhibit_;
  Lock lock_;
  std::vector<InhibitCall> calls_ GUARDED_BY(lock_);
  std::vector<UniqueFd> kept_ends_ GUARDED_BY(lock_);  // our ends of the granted locks
  std::vector<bool> to_emit_ GUARDED_BY(lock_);
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace vidane::platform::testing
