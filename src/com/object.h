// Base for component objects, with optional aggregation.
//
// An object derives from its interfaces and from ObjectBase, puts VIDANE_COM_DELEGATE_UNKNOWN in
// its class body, and overrides NonDelegatingQueryInterface to answer its own interfaces (falling
// back to ObjectBase's, which answers IUnknown). Standing alone, the three IUnknown methods act on
// the object itself; aggregated, they go to the outer unknown, and the outer object reaches the
// inner one through InnerUnknown(). Counts are atomic: any thread may call.
#pragma once

#include <atomic>
#include <utility>

#include "com/unknown.h"

namespace vidane::com {

class ObjectBase {
 public:
  explicit ObjectBase(IUnknown* outer = nullptr) : outer_(outer), inner_(this) {}
  ObjectBase(const ObjectBase&) = delete;
  ObjectBase& operator=(const ObjectBase&) = delete;

  virtual HRESULT NonDelegatingQueryInterface(const IID& iid, void** out);
  ULONG NonDelegatingAddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG NonDelegatingRelease();

  // The identity that the delegating IUnknown methods go to.
  IUnknown* Owner() { return outer_ ? outer_ : &inner_; }
  // The non-delegating unknown, which an aggregating outer object holds.
  IUnknown* InnerUnknown() { return &inner_; }
  ULONG RefCount() const { return refs_.load(); }

 protected:
  virtual ~ObjectBase() = default;

  // Helper for NonDelegatingQueryInterface: hands out `itf` with a reference.
  template <class I>
  HRESULT GetInterface(I* itf, void** out) {
    if (!out) return E_POINTER;
    *out = itf;
    static_cast<IUnknown*>(itf)->AddRef();
    return S_OK;
  }

 private:
  class Inner final : public IUnknown {
   public:
    explicit Inner(ObjectBase* self) : self_(self) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
      return self_->NonDelegatingQueryInterface(iid, out);
    }
    ULONG AddRef() override { return self_->NonDelegatingAddRef(); }
    ULONG Release() override { return self_->NonDelegatingRelease(); }

   private:
    ObjectBase* self_;
  };

  IUnknown* const outer_;
  Inner inner_;
  std::atomic<ULONG> refs_{0};
};

#define VIDANE_COM_DELEGATE_UNKNOWN                                                           \
  ::vidane::com::HRESULT QueryInterface(const ::vidane::com::IID& iid, void** out) override { \
    return Owner()->QueryInterface(iid, out);                                                 \
  }                                                                                           \
  ::vidane::com::ULONG AddRef() override { return Owner()->AddRef(); }                        \
  ::vidane::com::ULONG Release() override { return Owner()->Release(); }

// Creates a stand-alone object with one reference held by the returned pointer.
template <class T, class... Args>
T* MakeObject(Args&&... args) {
  T* obj = new T(std::forward<Args>(args)...);
  obj->NonDelegatingAddRef();
  return obj;
}

}  // namespace vidane::com
