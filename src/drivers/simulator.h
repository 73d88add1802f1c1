// The simulated camera driver inside a running server: it registers the simulated devices with
// the system device enumerator, keeps them in line with the device set in the registry store,
// and plays the system's part for device changes, camera events and power events.
//
// Every change of the set (Change, or a Reload that finds the stored set changed) is broadcast to
// the process's top-level windows as kMsgDeviceChange with kDeviceNodesChanged, as a real device
// arriving or leaving would be. Camera events signal the events that the host enabled on the
// camera (the open camera); power events are the system's power broadcasts: kPowerQuerySuspend
// then kPowerSuspend for a suspend, kPowerResumeAutomatic then kPowerResumeSuspend for a resume.
//
// Threads: any thread may call everything. Changes are serialised by one lock; the broadcasts
// are posted after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "drivers/sim_config.h"
#include "drivers/sim_device_provider.h"
#include "dshow/device_enum.h"
#include "platform/lock.h"
#include "platform/registry_store.h"
#include "platform/result.h"

namespace vidane::drivers {

class Simulator {
 public:
  struct Options {
    platform::RegistryStore* store = nullptr;  // required; must outlive the simulator
    dshow::DeviceProviderRegistry* providers = &dshow::DeviceProviderRegistry::Global();
  };

  // Loads the device set (the default one when the store has none, or one it cannot read) and
  // registers the devices. Fails without a store.
  static Result<std::unique_ptr<Simulator>> Start(Options options);

  class Token {  // lets only Start construct a simulator, through std::make_unique
    friend class Simulator;
    Token() = default;
  };
  Simulator(Token, Options options, SimDeviceSet set);
  ~Simulator();  // the devices leave the enumerator
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  SimDeviceSet Devices() const EXCLUDES(lock_);
  SimDeviceTable& Table() { return *table_; }

  // Reads the store again; a set that differs from the one in force is applied and broadcast.
  Status Reload() EXCLUDES(lock_);
  // Edits the set as stored now (or, when the stored set cannot be read, the set in force) with
  // `edit`, saves it, applies it and broadcasts it when it changed. Nothing changes when `edit`
  // or the save fails.
  Status Change(const std::function<Status(SimDeviceSet*)>& edit) EXCLUDES(lock_);

  // Fires the event on every present camera that has it enabled; fails when none has.
  // kVideoButton and kVideoSignal carry `first`; kPower carries both values.
  Status FireEvent(SimEvent event, std::uint32_t first = 0, std::uint32_t second = 0);
  // The system's power broadcasts.
  void Power(bool suspend);

 private:
  void ApplyLocked(SimDeviceSet set) REQUIRES(lock_);

  const Options options_;
  const std::shared_ptr<SimDeviceTable> table_ = std::make_shared<SimDeviceTable>();
  int registration_ = 0;
  mutable platform::Lock lock_;
  SimDeviceSet set_ GUARDED_BY(lock_);
};

}  // namespace vidane::drivers
