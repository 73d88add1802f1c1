/*
 * Checks that a class factory builds objects, aggregates them, reports failures as HRESULTs and
 * counts module locks. The fixture's factory keeps the string "w" and hands it to the Widgets it
 * makes. Widget's constructor and destructor move g_live, so a test can tell from the counter
 * whether a failed creation left an object behind. The lock tests work on state shared by the
 * whole process, so they read a baseline or drain the count first, and they remove their handler
 * at the end.
 */
#include "com/class_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "com/com_ptr.h"
#include "com/module_lock.h"

namespace vidane::com {
namespace {

struct IWidget : IUnknown {
  static constexpr IID kIid = GuidLiteral("{0D0A0B0C-1111-4222-8333-944455556666}");
  virtual std::string Name() = 0;
};
struct IOther : IUnknown {
  static constexpr IID kIid = GuidLiteral("{0D0A0B0C-1111-4222-8333-944455557777}");
};

std::atomic<int> g_live{0};

class Widget final : public IWidget, public ObjectBase {
 public:
  Widget(IUnknown* outer, std::string name) : ObjectBase(outer), name_(std::move(name)) {
    ++g_live;
  }
  ~Widget() override { --g_live; }
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    // The caller reads the void pointer back as IWidget*, so the address must be adjusted to that
    // base before its type is lost.
    if (iid == IWidget::kIid) return GetInterface(static_cast<IWidget*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }
  std::string Name() override { return name_; }

 private:
  std::string name_;
};

class Unallocatable final : public IWidget, public ObjectBase {
 public:
  // Throwing here imitates a failed allocation without using up memory. The constructor never
  // completes, so the destructor does not run.
  explicit Unallocatable(IUnknown* outer) : ObjectBase(outer) { throw std::bad_alloc(); }
  VIDANE_COM_DELEGATE_UNKNOWN
  std::string Name() override { return {}; }
};

// A minimal outer object that only counts its references.
class CountingOuter final : public IUnknown {
 public:
  HRESULT QueryInterface(const IID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // Starts at 1 for the test that owns the object. Release only counts and never deletes, so the
  // object can live on the stack.
  ULONG refs = 1;
};

class ClassFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { g_live = 0; }
  // Runs after the test body's own ComPtrs are gone but before factory_ is released. The factory
  // is no Widget, so it does not disturb the count.
  void TearDown() override { EXPECT_EQ(g_live, 0); }
  ComPtr<IClassFactory> factory_ = MakeClassFactory<Widget>(std::string("w"));
};

TEST_F(ClassFactoryTest, CreatesOrdinaryObjectsWithTheirArguments) {
  ComPtr<IWidget> a, b;
  ASSERT_EQ(factory_->CreateInstance(nullptr, IWidget::kIid, a.ReleaseAndGetVoidAddressOf()), S_OK);
  ASSERT_EQ(factory_->CreateInstance(nullptr, IWidget::kIid, b.ReleaseAndGetVoidAddressOf()), S_OK);
  EXPECT_NE(a.Get(), b.Get());
  EXPECT_EQ(a->Name(), "w");
  EXPECT_EQ(g_live, 2);
  a = nullptr;
  EXPECT_EQ(g_live, 1);
}

TEST_F(ClassFactoryTest, FailedLookupDestroysTheNewObject) {
  // A non-null start value makes the later null check prove that the factory wrote to it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory_->CreateInstance(nullptr, IOther::kIid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_live, 0);
}

TEST_F(ClassFactoryTest, NullResultPointer) {
  EXPECT_EQ(factory_->CreateInstance(nullptr, IWidget::kIid, nullptr), E_POINTER);
  EXPECT_EQ(g_live, 0);
}

TEST_F(ClassFactoryTest, AggregationAllowsOnlyIUnknown) {
  CountingOuter outer;
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory_->CreateInstance(&outer, IWidget::kIid, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_live, 0);

  ComPtr<IUnknown> inner;
  // An outer object may ask only for IUnknown at creation, because it needs the inner object's own
  // unknown to control its lifetime.
  ASSERT_EQ(factory_->CreateInstance(&outer, IUnknown::kIid, inner.ReleaseAndGetVoidAddressOf()),
            S_OK);
  // What comes back is the non-delegating unknown: it finds IWidget, and references taken on
  // that interface go to the outer object.
  ComPtr<IWidget> widget;
  ASSERT_EQ(inner->QueryInterface(IWidget::kIid, widget.ReleaseAndGetVoidAddressOf()), S_OK);
  EXPECT_EQ(outer.refs, 2u);
  EXPECT_EQ(widget->Name(), "w");
  widget = nullptr;
  EXPECT_EQ(outer.refs, 1u);
  // Dropping widget lowered only the outer count from 2 to 1. The Widget itself lives on through
  // the reference in inner.
  EXPECT_EQ(g_live, 1);
  inner = nullptr;
  EXPECT_EQ(g_live, 0);
}

TEST_F(ClassFactoryTest, AllocationFailureIsOutOfMemory) {
  ComPtr<IClassFactory> f = MakeClassFactory<Unallocatable>();
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->CreateInstance(nullptr, IWidget::kIid, &out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ClassFactoryTest, AnswersIClassFactoryAndIUnknownOnly) {
  EXPECT_TRUE(factory_.As<IClassFactory>());
  EXPECT_TRUE(factory_.As<IUnknown>());
  EXPECT_FALSE(factory_.As<IWidget>());
}

TEST_F(ClassFactoryTest, LockServerCountsModuleLocks) {
  int zero_calls = 0;
  // The handler captures a local by reference, so it must be removed before the test returns.
  SetModuleUnlockedHandler([&] { ++zero_calls; });
  const ULONG base = ModuleLockCount();
  EXPECT_EQ(factory_->LockServer(true), S_OK);
  EXPECT_EQ(factory_->LockServer(true), S_OK);
  EXPECT_EQ(ModuleLockCount(), base + 2);
  factory_->LockServer(false);
  EXPECT_EQ(zero_calls, 0);
  factory_->LockServer(false);
  EXPECT_EQ(ModuleLockCount(), base);
  // The handler fires only on reaching zero. From a base of 0 the count goes 2, 1, 0 and fires
  // once; from a base of 3 it goes 5, 4, 3 and stays silent.
  EXPECT_EQ(zero_calls, base == 0 ? 1 : 0);
  SetModuleUnlockedHandler(nullptr);
}

TEST(ModuleLockTest, UnlockNeverGoesBelowZeroAndSignalsOnlyOnTheDropToZero) {
  while (ModuleLockCount() > 0) ModuleUnlock();
  int zero_calls = 0;
  SetModuleUnlockedHandler([&] { ++zero_calls; });
  EXPECT_EQ(ModuleUnlock(), 0u);
  EXPECT_EQ(zero_calls, 0);
  EXPECT_EQ(ModuleLock(), 1u);
  EXPECT_EQ(ModuleUnlock(), 0u);
  EXPECT_EQ(zero_calls, 1);
  SetModuleUnlockedHandler(nullptr);
  ModuleLock();
  EXPECT_EQ(ModuleUnlock(), 0u);
  EXPECT_EQ(zero_calls, 1);
}

}  // namespace
}  // namespace vidane::com
