// A test IVidaneCtrl: it records what each call brought and answers by turning the second block
// around, so that a test can see both directions of every byte.
//
//   plParam2[i] := ~plParam2[i] + plParam[i % lParamSize]   (the plParam term only when non-empty)
//
// Command kBlockCommand waits until the test opens the gate; kFailCommand answers S_FALSE. Each
// object holds a module lock while it lives, as the server's objects do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "com/class_factory.h"
#include "com/module_lock.h"
#include "com/object.h"
#include "ipc/vidane_ctrl.h"
#include "platform/lock.h"

namespace vidane::ipc::testing {

inline constexpr std::int32_t kBlockCommand = 900;
inline constexpr std::int32_t kFailCommand = 901;

struct EchoLog {
  struct Call {
    bool query = false;
    std::int32_t command = 0, sub_command = 0, flags = 0;
    bool param_null = true, param2_null = true;
    std::int32_t param_size = 0, param2_size = 0;
    std::uint64_t param_sum = 0;
  };

  platform::Lock mu;
  std::condition_variable cv;
  bool gate_open GUARDED_BY(mu) = true;
  int blocked GUARDED_BY(mu) = 0;  // calls waiting at the gate
  Call last GUARDED_BY(mu);
  std::atomic<int> calls{0};
  std::atomic<int> live{0};

  Call Last() {
    platform::LockHolder l(mu);
    return last;
  }
  void CloseGate() {
    platform::LockHolder l(mu);
    gate_open = false;
  }
  void OpenGate() {
    platform::LockHolder l(mu);
    gate_open = true;
    cv.notify_all();
  }
  void WaitBlocked(int n) {
    platform::LockHolder l(mu);
    platform::Wait(cv, mu, [&]() REQUIRES(mu) { return blocked >= n; });
  }
};

inline EchoLog& Log() {
  static EchoLog log;
  return log;
}

class EchoCtrl final : public IVidaneCtrl, public com::ObjectBase {
 public:
  explicit EchoCtrl(com::IUnknown* outer) : ObjectBase(outer) {
    com::ModuleLock();
    ++Log().live;
  }
  ~EchoCtrl() override {
    --Log().live;
    com::ModuleUnlock();
  }

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override {
    if (!out) return com::E_POINTER;
    if (iid == IVidaneCtrl::kIid) return GetInterface(static_cast<IVidaneCtrl*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }

  com::HRESULT SendCommand(std::int32_t c, std::int32_t s, std::int32_t f, const std::uint8_t* p,
                           std::int32_t n, std::uint8_t* p2, std::int32_t n2) override {
    return Handle(false, c, s, f, p, n, p2, n2);
  }
  com::HRESULT Query(std::int32_t c, std::int32_t s, std::int32_t f, const std::uint8_t* p,
                     std::int32_t n, std::uint8_t* p2, std::int32_t n2) override {
    return Handle(true, c, s, f, p, n, p2, n2);
  }

 private:
  com::HRESULT Handle(bool query, std::int32_t c, std::int32_t s, std::int32_t f,
                      const std::uint8_t* p, std::int32_t n, std::uint8_t* p2, std::int32_t n2) {
    EchoLog& log = Log();
    EchoLog::Call call{query, c, s, f, p == nullptr, p2 == nullptr, n, n2, 0};
    for (std::int32_t i = 0; i < n; ++i) call.param_sum += p[i];
    for (std::int32_t i = 0; i < n2; ++i) {
      p2[i] = static_cast<std::uint8_t>(~p2[i] + (n > 0 ? p[i % n] : 0));
    }
    {
      platform::LockHolder l(log.mu);
      log.last = call;
      if (c == kBlockCommand) {
        ++log.blocked;
        log.cv.notify_all();
        platform::Wait(log.cv, log.mu, [&]() REQUIRES(log.mu) { return log.gate_open; });
        --log.blocked;
      }
    }
    ++log.calls;
    return c == kFailCommand ? com::S_FALSE : com::S_OK;
  }
};

}  // namespace vidane::ipc::testing
