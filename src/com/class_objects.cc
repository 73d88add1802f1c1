/*
 * Keeps a process-wide table of class objects keyed by cookie and decides, per activation, whether
 * one may be handed out. Registration, resume, suspend, revocation and the taking of a single-use
 * object change the table under `lock`, release it, and then call Notify. Notify runs copies of
 * the observers with only `notify_lock` held, so an observer can call GetClassObjectState without
 * blocking on `lock`. A factory is handed out only while its entry is in the serving state.
 */
#include "com/class_objects.h"

#include <map>
#include <utility>
#include <vector>

#include "platform/lock.h"

namespace vidane::com {

namespace {

struct Registration {
  CLSID clsid;
  ComPtr<IClassFactory> factory;
  bool multiple_use = false;
  bool suspended = false;
  bool used = false;  // a single-use class object that has served its activation
};

struct Table {
  // Held while observers run, so that removal can wait for a running observer. Taken before
  // `lock`, never while holding it.
  platform::Lock notify_lock ACQUIRED_BEFORE(lock);
  platform::Lock lock;
  std::map<ClassObjectCookie, Registration> registrations GUARDED_BY(lock);
  ClassObjectCookie next_cookie GUARDED_BY(lock) = 1;
  std::map<ClassObjectObserverId, std::function<void()>> observers GUARDED_BY(lock);
  ClassObjectObserverId next_observer GUARDED_BY(lock) = 1;
};

Table& TheTable() {
  static Table table;
  return table;
}

// Scans linearly, since the map is ordered by cookie. RegisterClassObject refuses a class id
// already present, so at most one entry can match. The pointer may be used only while `lock` stays
// held, because a revocation can erase the entry.
Registration* FindLocked(Table& t, const CLSID& clsid) REQUIRES(t.lock) {
  for (auto& [cookie, r] : t.registrations) {
    if (r.clsid == clsid) return &r;
  }
  return nullptr;
}

ClassObjectState StateOf(const Registration* r) {
  if (!r) return ClassObjectState::kNotRegistered;
  // A used single-use entry still counts as suspended after a resume, which clears `suspended` but
  // leaves `used` set.
  return r->suspended || r->used ? ClassObjectState::kSuspended : ClassObjectState::kServing;
}

void Notify(Table& t) EXCLUDES(t.lock, t.notify_lock) {
  platform::LockHolder notifying(t.notify_lock);
  std::vector<std::function<void()>> observers;
  {
    platform::LockHolder hold(t.lock);
    for (const auto& [id, fn] : t.observers) observers.push_back(fn);
  }
  for (const auto& fn : observers) fn();
}

}  // namespace

HRESULT RegisterClassObject(const CLSID& clsid, IClassFactory* factory, RegisterFlags flags,
                            ClassObjectCookie* cookie) {
  if (!factory || !cookie) return E_POINTER;
  *cookie = 0;
  // Flags 0x5 pass as multiple-use plus suspended; 0x2 leaves a bit outside the mask and is
  // refused.
  if ((flags & ~(kRegclsMultipleUse | kRegclsSuspended)) != 0) return E_INVALIDARG;
  Table& t = TheTable();
  {
    platform::LockHolder hold(t.lock);
    if (FindLocked(t, clsid)) return E_INVALIDARG;
    ClassObjectCookie c = t.next_cookie++;
    t.registrations.emplace(
        c, Registration{clsid, ComPtr<IClassFactory>(factory), (flags & kRegclsMultipleUse) != 0,
                        (flags & kRegclsSuspended) != 0, false});
    *cookie = c;
  }
  Notify(t);
  return S_OK;
}

namespace {
HRESULT SetAllSuspended(bool suspended) {
  Table& t = TheTable();
  {
    platform::LockHolder hold(t.lock);
    for (auto& [cookie, r] : t.registrations) r.suspended = suspended;
  }
  Notify(t);
  return S_OK;
}
}  // namespace

HRESULT ResumeClassObjects() { return SetAllSuspended(false); }
HRESULT SuspendClassObjects() { return SetAllSuspended(true); }

HRESULT RevokeClassObject(ClassObjectCookie cookie) {
  Table& t = TheTable();
  ComPtr<IClassFactory> removed;  // released outside the lock
  {
    platform::LockHolder hold(t.lock);
    auto it = t.registrations.find(cookie);
    if (it == t.registrations.end()) return E_INVALIDARG;
    removed = std::move(it->second.factory);
    t.registrations.erase(it);
  }
  Notify(t);
  return S_OK;
}

ClassObjectState GetClassObjectState(const CLSID& clsid) {
  Table& t = TheTable();
  platform::LockHolder hold(t.lock);
  return StateOf(FindLocked(t, clsid));
}

ComPtr<IClassFactory> TakeServingClassObject(const CLSID& clsid, ClassObjectState* state) {
  Table& t = TheTable();
  ComPtr<IClassFactory> factory;
  bool used_up = false;
  {
    platform::LockHolder hold(t.lock);
    Registration* r = FindLocked(t, clsid);
    ClassObjectState s = StateOf(r);
    if (state) *state = s;
    if (s != ClassObjectState::kServing) return nullptr;
    factory = r->factory;
    // Marked under the same lock as the state check, so two concurrent activations cannot both
    // take a single-use object. The entry stays in the table and keeps its class id occupied until
    // revoked.
    if (!r->multiple_use) r->used = used_up = true;
  }
  if (used_up) Notify(t);
  return factory;
}

ClassObjectObserverId AddClassObjectObserver(std::function<void()> observer) {
  Table& t = TheTable();
  platform::LockHolder hold(t.lock);
  ClassObjectObserverId id = t.next_observer++;
  t.observers.emplace(id, std::move(observer));
  return id;
}

void RemoveClassObjectObserver(ClassObjectObserverId id) {
  Table& t = TheTable();
  // Waits for a notification in progress; a later one copies the list after the erase and so
  // misses this observer.
  platform::LockHolder notifying(t.notify_lock);
  platform::LockHolder hold(t.lock);
  t.observers.erase(id);
}

}  // namespace vidane::com
