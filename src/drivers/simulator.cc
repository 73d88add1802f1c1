/*
 * Runs the simulated driver: it loads the device set from the store, applies it to the table
 * behind a registered device provider, and plays hardware events and power changes. Reload and
 * Change keep the store, `set_` and the table in step under one lock, and announce a device change
 * after releasing it. FireEvent goes straight to the present cameras in the table.
 */
#include "drivers/simulator.h"

#include "drivers/ks_sets.h"
#include "drivers/sim_store.h"
#include "platform/message.h"
#include "platform/window.h"

namespace vidane::drivers {

namespace {

void BroadcastDeviceChange() {
  platform::BroadcastMessage(platform::kMsgDeviceChange, platform::kDeviceNodesChanged);
}

const char* EventName(SimEvent event) {
  switch (event) {
    case SimEvent::kButton:
      return "button";
    case SimEvent::kVideoButton:
      return "video-button";
    case SimEvent::kVideoSignal:
      return "video-signal";
    case SimEvent::kPower:
      return "power";
  }
  return "";
}

}  // namespace

Result<std::unique_ptr<Simulator>> Simulator::Start(Options options) {
  if (!options.store || !options.providers) {
    return Error{EINVAL, "simulated driver: no registry store or provider table"};
  }
  auto loaded = LoadDeviceSet(*options.store);
  // A set that cannot be loaded does not stop the driver from starting; it begins with the default
  // devices.
  SimDeviceSet set = loaded.ok() ? std::move(loaded.value()) : DefaultDeviceSet();
  return std::make_unique<Simulator>(Token(), options, std::move(set));
}

Simulator::Simulator(Token, Options options, SimDeviceSet set) : options_(options) {
  {
    platform::LockHolder h(lock_);
    ApplyLocked(std::move(set));
  }
  // Registered only after the set is applied, so the first listing already finds the devices.
  registration_ = options_.providers->Register(SimDeviceProvider::Create(table_));
}

Simulator::~Simulator() { options_.providers->Unregister(registration_); }

SimDeviceSet Simulator::Devices() const {
  platform::LockHolder h(lock_);
  return set_;
}

// The caller holds `lock_`. The table is updated first because `set` is moved from afterwards.
void Simulator::ApplyLocked(SimDeviceSet set) {
  table_->Apply(set);
  set_ = std::move(set);
}

Status Simulator::Reload() {
  bool changed = false;
  {
    platform::LockHolder h(lock_);
    auto loaded = LoadDeviceSet(*options_.store);
    if (!loaded.ok()) return loaded.error();
    // An unchanged set causes no broadcast, for example when reloading what Change has just saved
    // and applied.
    if (!(loaded.value() == set_)) {
      ApplyLocked(std::move(loaded.value()));
      changed = true;
    }
  }
  // Sent without the lock, so a window that reacts by calling Devices() is not blocked on it.
  if (changed) BroadcastDeviceChange();
  return Status::Ok();
}

Status Simulator::Change(const std::function<Status(SimDeviceSet*)>& edit) {
  bool changed = false;
  {
    platform::LockHolder h(lock_);
    auto loaded = LoadDeviceSet(*options_.store);
    // Starts from the stored set, so changes made by another process survive the edit. If it
    // cannot be read, the set in memory is used.
    SimDeviceSet set = loaded.ok() ? std::move(loaded.value()) : set_;
    const SimDeviceSet before = set;
    // `edit` runs with `lock_` held, so it must not call back into Devices, Reload or Change.
    if (Status s = edit(&set); !s.ok()) return s;
    if (!(set == before)) {
      // Saved before it is applied, so a failed write leaves the running devices as they were.
      if (Status s = SaveDeviceSet(*options_.store, set); !s.ok()) return s;
    }
    // Compared separately from the save: if the store has gained a camera and `edit` changes
    // nothing, nothing is written but the new camera is still applied and announced.
    if (!(set == set_)) {
      ApplyLocked(std::move(set));
      changed = true;
    }
  }
  if (changed) BroadcastDeviceChange();
  return Status::Ok();
}

Status Simulator::FireEvent(SimEvent event, std::uint32_t first, std::uint32_t second) {
  int fired = 0;
  for (const std::shared_ptr<SimCameraDevice>& camera : table_->Cameras()) {
    if (!camera->Present()) continue;
    bool signalled = false;
    switch (event) {
      case SimEvent::kButton:
        // The enabled test comes first, so a camera that has not enabled the event is not touched.
        signalled = camera->EventEnabled(kEventButton) && camera->PressButton(first);
        break;
      case SimEvent::kVideoButton:
        signalled = camera->EventEnabled(kEventVideoButton) && camera->VideoButton(first);
        break;
      case SimEvent::kVideoSignal:
        signalled = camera->EventEnabled(kEventVideoSignal) && camera->VideoSignal(first);
        break;
      case SimEvent::kPower:
        signalled = camera->EventEnabled(kEventPower) && camera->PowerEvent(first, second);
        break;
    }
    if (signalled) ++fired;
  }
  // One camera that took the event is enough for success.
  if (fired == 0) {
    return Error{ENODEV,
                 std::string("no open camera has enabled its ") + EventName(event) + " event"};
  }
  return Status::Ok();
}

void Simulator::Power(bool suspend) {
  if (suspend) {
    // The query goes out before the suspend, as Windows orders them, but no answer to it is looked
    // at.
    platform::BroadcastMessage(platform::kMsgPowerBroadcast, platform::kPowerQuerySuspend);
    platform::BroadcastMessage(platform::kMsgPowerBroadcast, platform::kPowerSuspend);
  } else {
    platform::BroadcastMessage(platform::kMsgPowerBroadcast, platform::kPowerResumeAutomatic);
    platform::BroadcastMessage(platform::kMsgPowerBroadcast, platform::kPowerResumeSuspend);
  }
}

}  // namespace vidane::drivers
