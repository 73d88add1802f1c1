/*
 * Plays the logind manager on a test bus: it answers Inhibit calls with a descriptor or a refusal
 * and sends PrepareForSleep signals. After the start one serving thread does the bus work, and
 * tests reach it through the lock-guarded queue of signals and lists of calls and kept socket
 * ends. A client drops its inhibitor by closing its descriptor, which shows as end of stream on
 * the kept end.
 */
#include "platform/fake_login1.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/bus_address.h"

namespace vidane::platform::testing {
namespace {

constexpr char kName[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";

// sd-bus reports failures as negative errno values, so the sign is turned for both the error code
// and its text.
Error BusError(const std::string& what, int e) {
  return Error{-e, what + ": " + std::strerror(-e)};
}

}  // namespace

Result<std::unique_ptr<FakeLogin1>> FakeLogin1::Start(const std::string& bus_address,
                                                      Inhibit inhibit) {
  Result<sd_bus*> opened = OpenBusAt(bus_address);
  if (!opened.ok()) return opened.error();
  sd_bus* bus = opened.value();
  // From here the object owns the bus, so the error returns below close it through the destructor,
  // which copes with a thread that was never started.
  auto fake = std::make_unique<FakeLogin1>(bus, inhibit);
  static const sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogin1::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
      SD_BUS_VTABLE_END,
  };
  int e = sd_bus_add_object_vtable(bus, &fake->object_, kPath, kManager, kVtable, fake.get());
  if (e < 0) return BusError("login1 object", e);
  // The object is registered before the name is requested, so whoever sees the name on the bus
  // finds the manager behind it.
  e = sd_bus_request_name(bus, kName, 0);
  if (e < 0) return BusError(std::string("name ") + kName, e);
  fake->thread_ = std::thread([raw = fake.get()] { raw->Serve(); });
  return fake;
}

FakeLogin1::FakeLogin1(sd_bus* bus, Inhibit inhibit) : bus_(bus), inhibit_(inhibit) {}

FakeLogin1::~FakeLogin1() {
  running_.store(false);
  // The thread has to be gone before the slot and the bus are released, because it uses the bus
  // without a lock.
  if (thread_.joinable()) thread_.join();
  sd_bus_slot_unref(object_);
  sd_bus_flush_close_unref(bus_);
}

void FakeLogin1::EmitPrepareForSleep(bool suspending) {
  LockHolder hold(lock_);
  // Only queued here, since the bus belongs to the serving thread, which sends the signal on its
  // next round.
  to_emit_.push_back(suspending);
}

std::vector<FakeLogin1::InhibitCall> FakeLogin1::Calls() {
  LockHolder hold(lock_);
  return calls_;
}

std::size_t FakeLogin1::Granted() {
  LockHolder hold(lock_);
  return kept_ends_.size();
}

bool FakeLogin1::WaitReleased(std::size_t index, std::chrono::milliseconds timeout) {
  int fd;
  {
    LockHolder hold(lock_);
    if (index >= kept_ends_.size()) return false;
    // The descriptor stays valid after the lock is let go: kept ends are added but not removed
    // until destruction. Polling outside the lock leaves the serving thread free to answer calls.
    fd = kept_ends_[index].get();
  }
  // Nothing is ever written to the lock, so readable means the other end is closed.
  pollfd released{fd, POLLIN, 0};
  if (::poll(&released, 1, static_cast<int>(timeout.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

int FakeLogin1::OnInhibit(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* fake = static_cast<FakeLogin1*>(self);
  const char *what = "", *who = "", *why = "", *mode = "";
  if (int e = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode); e < 0) return e;
  {
    LockHolder hold(fake->lock_);
    fake->calls_.push_back({what, who, why, mode});
  }
  if (fake->inhibit_ == Inhibit::kRefuse) {
    return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -errno;
  // Closes the local copy on return, so that this process does not hold the client's end open and
  // hide its release.
  UniqueFd given(ends[0]);
  {
    // Counted before the reply, so the holder sees its lock counted once it has it.
    LockHolder hold(fake->lock_);
    fake->kept_ends_.emplace_back(ends[1]);
  }
  // The reply carries a copy of the descriptor.
  return sd_bus_reply_method_return(message, "h", given.get());
}

void FakeLogin1::Serve() {
  constexpr std::uint64_t kWaitMicroseconds = 10'000;
  while (running_.load()) {
    std::vector<bool> emit;
    {
      LockHolder hold(lock_);
      // Takes the whole queue in one step, so the lock is not held while signals are sent.
      emit.swap(to_emit_);
    }
    for (bool suspending : emit) {
      sd_bus_emit_signal(bus_, kPath, kManager, "PrepareForSleep", "b", suspending ? 1 : 0);
    }
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;
    // A positive result means something was processed and more may be waiting, so the loop goes
    // round again before it sleeps.
    if (r > 0) continue;
    // The short limit makes the loop notice queued signals and the stop flag within about 10 ms
    // even when the bus is silent.
    sd_bus_wait(bus_, kWaitMicroseconds);
  }
}

}  // namespace vidane::platform::testing
