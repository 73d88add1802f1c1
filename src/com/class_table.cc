/*
 * Creates objects by class id, first through a locked table of in-process factories and then
 * through an installable activator function. CoCreateInstance takes its own reference to the
 * factory under the lock and calls it after the lock is dropped, so a concurrent unregistration
 * cannot destroy the factory during the call.
 */
#include "com/class_table.h"

#include <atomic>
#include <unordered_map>

#include "com/com_ptr.h"
#include "platform/lock.h"

namespace vidane::com {

namespace {

struct InprocClasses {
  platform::Lock lock;
  std::unordered_map<CLSID, ComPtr<IClassFactory>, GuidHash> factories GUARDED_BY(lock);
};

InprocClasses& Classes() {
  static InprocClasses classes;
  return classes;
}

std::atomic<LocalServerActivator> g_activator{nullptr};

ComPtr<IClassFactory> FindInprocClass(const CLSID& clsid) {
  InprocClasses& c = Classes();
  platform::LockHolder hold(c.lock);
  auto it = c.factories.find(clsid);
  return it == c.factories.end() ? nullptr : it->second;
}

}  // namespace

HRESULT RegisterInprocClass(const CLSID& clsid, IClassFactory* factory) {
  if (!factory) return E_POINTER;
  InprocClasses& c = Classes();
  platform::LockHolder hold(c.lock);
  // For a duplicate class id try_emplace builds no ComPtr, so the existing entry stays and
  // `factory` gains no reference.
  return c.factories.try_emplace(clsid, factory).second ? S_OK : E_INVALIDARG;
}

HRESULT UnregisterInprocClass(const CLSID& clsid) {
  ComPtr<IClassFactory> removed;  // released after the lock is dropped
  InprocClasses& c = Classes();
  // Declared after `removed` and therefore destroyed before it, which is what puts the Release
  // outside the lock.
  platform::LockHolder hold(c.lock);
  auto it = c.factories.find(clsid);
  if (it == c.factories.end()) return REGDB_E_CLASSNOTREG;
  removed = std::move(it->second);
  c.factories.erase(it);
  return S_OK;
}

void SetLocalServerActivator(LocalServerActivator activator) { g_activator.store(activator); }

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, ClassContext context, const IID& iid,
                         void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if ((context & kClsctxAll) == 0 || (context & ~kClsctxAll) != 0) return E_INVALIDARG;
  if (context & kClsctxInproc) {
    if (ComPtr<IClassFactory> factory = FindInprocClass(clsid)) {
      // The result is final: if an entered factory fails, the local server is not tried, even with
      // context 0x5.
      return factory->CreateInstance(outer, iid, out);
    }
  }
  if (context & kClsctxLocalServer) {
    // Loaded once, so the null check and the call see the same pointer even if another thread
    // replaces it.
    LocalServerActivator activator = g_activator.load();
    if (activator) {
      // An object in another process cannot delegate to an outer unknown here.
      if (outer) return CLASS_E_NOAGGREGATION;
      return activator(clsid, iid, out);
    }
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace vidane::com
