// Class objects: IClassFactory and the class object that creates objects of one ObjectBase
// class. Any thread may call a class object.
#pragma once

#include <new>
#include <tuple>
#include <utility>

#include "com/com_ptr.h"
#include "com/module_lock.h"
#include "com/object.h"
#include "com/unknown.h"

namespace vidane::com {

struct IClassFactory : IUnknown {
  static constexpr IID kIid = GuidLiteral("{00000001-0000-0000-C000-000000000046}");

  // Creates one object and returns its `iid` interface in *out. With an outer unknown the object
  // is created aggregated and only IUnknown (its non-delegating unknown) may be asked for.
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  // Takes (true) or drops (false) one module lock.
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The class object of T. T derives from ObjectBase and is constructed as
// T(outer, args...), where outer is the aggregating unknown or nullptr; `args` are copies of
// what the class object was made with.
template <class T, class... Args>
class ClassFactory final : public IClassFactory, public ObjectBase {
 public:
  explicit ClassFactory(Args... args) : args_(std::move(args)...) {}

  VIDANE_COM_DELEGATE_UNKNOWN

  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IClassFactory::kIid) return GetInterface(static_cast<IClassFactory*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }

  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer && iid != IUnknown::kIid) return CLASS_E_NOAGGREGATION;
    T* obj = nullptr;
    try {
      obj = std::apply([outer](const Args&... a) { return new T(outer, a...); }, args_);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    // The reference taken here keeps the object alive across the lookup; when the lookup
    // fails, dropping it destroys the object.
    obj->NonDelegatingAddRef();
    HRESULT hr = obj->NonDelegatingQueryInterface(iid, out);
    obj->NonDelegatingRelease();
    return hr;
  }

  HRESULT LockServer(bool lock) override {
    if (lock) {
      ModuleLock();
    } else {
      ModuleUnlock();
    }
    return S_OK;
  }

 private:
  const std::tuple<Args...> args_;
};

// A new class object for T; see ClassFactory.
template <class T, class... Args>
ComPtr<IClassFactory> MakeClassFactory(Args... args) {
  return ComPtr<IClassFactory>::Adopt(MakeObject<ClassFactory<T, Args...>>(std::move(args)...));
}

}  // namespace vidane::com
