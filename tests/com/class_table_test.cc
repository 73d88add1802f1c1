/*
 * Checks where CoCreateInstance gets an object from: the in-process table comes first, then the
 * local-server activator, as far as the context flags allow. The fixture registers a Thing factory
 * under kClsidThing for each test and afterwards removes it together with the activator. No
 * factory is ever stored for kClsidRemote, so a request for it fails as unregistered or goes on to
 * FakeActivator, which records the call and fails on purpose.
 */
#include "com/class_table.h"

#include <gtest/gtest.h>

#include "com/com_ptr.h"

namespace vidane::com {
namespace {

constexpr CLSID kClsidThing = GuidLiteral("{5E1F0000-0000-4000-8000-000000000001}");
constexpr CLSID kClsidRemote = GuidLiteral("{5E1F0000-0000-4000-8000-000000000002}");

struct IThing : IUnknown {
  static constexpr IID kIid = GuidLiteral("{5E1F0000-0000-4000-8000-0000000000AA}");
  virtual int Value() = 0;
};

class Thing final : public IThing, public ObjectBase {
 public:
  explicit Thing(IUnknown* outer) : ObjectBase(outer) {}
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IThing::kIid) return GetInterface(static_cast<IThing*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }
  int Value() override { return 1; }
};

// Stands in for the transport's activator.
struct ActivatorCalls {
  // The activator is a free function with no object of its own, so its records are static. They
  // outlive a test, which is why SetUp resets the count.
  static inline int count = 0;
  static inline CLSID clsid;
  static inline IID iid;
};
HRESULT FakeActivator(const CLSID& clsid, const IID& iid, void** out) {
  ++ActivatorCalls::count;
  ActivatorCalls::clsid = clsid;
  ActivatorCalls::iid = iid;
  *out = nullptr;
  // This code differs from REGDB_E_CLASSNOTREG, so a test can tell that the activator's own answer
  // reached the caller.
  return CO_E_SERVER_EXEC_FAILURE;
}

class ClassTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary ComPtr releases the factory at the end of this statement, so the table has to
    // hold its own reference for later creations to work.
    ASSERT_EQ(RegisterInprocClass(kClsidThing, MakeClassFactory<Thing>().Get()), S_OK);
    ActivatorCalls::count = 0;
  }
  void TearDown() override {
    // The result is not checked, because one test has already unregistered the class by itself.
    UnregisterInprocClass(kClsidThing);
    SetLocalServerActivator(nullptr);
  }
};

TEST_F(ClassTableTest, CreatesInprocObjects) {
  ComPtr<IThing> thing;
  ASSERT_EQ(CoCreateInstance(kClsidThing, nullptr, kClsctxInprocServer, IThing::kIid,
                             thing.ReleaseAndGetVoidAddressOf()),
            S_OK);
  EXPECT_EQ(thing->Value(), 1);
  // A result of 2 is this reference plus the one in thing, so creation handed over exactly one.
  EXPECT_EQ(thing->AddRef(), 2u);
  thing->Release();
}

TEST_F(ClassTableTest, RegistrationIsOncePerClass) {
  EXPECT_EQ(RegisterInprocClass(kClsidThing, MakeClassFactory<Thing>().Get()), E_INVALIDARG);
  EXPECT_EQ(RegisterInprocClass(kClsidRemote, nullptr), E_POINTER);
  // Also shows that the refused null registration left no entry for this class.
  EXPECT_EQ(UnregisterInprocClass(kClsidRemote), REGDB_E_CLASSNOTREG);
}

TEST_F(ClassTableTest, RefusesUnknownClassesAndBadArguments) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(kClsidRemote, nullptr, kClsctxAll, IThing::kIid, &out),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CoCreateInstance(kClsidThing, nullptr, kClsctxAll, IThing::kIid, nullptr), E_POINTER);
  EXPECT_EQ(CoCreateInstance(kClsidThing, nullptr, 0, IThing::kIid, &out), E_INVALIDARG);
  EXPECT_EQ(CoCreateInstance(kClsidThing, nullptr, 0x100, IThing::kIid, &out), E_INVALIDARG);
  // An in-process class is not found when only another process may serve the object.
  EXPECT_EQ(CoCreateInstance(kClsidThing, nullptr, kClsctxLocalServer, IThing::kIid, &out),
            REGDB_E_CLASSNOTREG);
  ASSERT_EQ(UnregisterInprocClass(kClsidThing), S_OK);
  EXPECT_EQ(CoCreateInstance(kClsidThing, nullptr, kClsctxInprocServer, IThing::kIid, &out),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ClassTableTest, LocalServerContextGoesToTheActivator) {
  SetLocalServerActivator(&FakeActivator);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(kClsidRemote, nullptr, kClsctxLocalServer, IThing::kIid, &out),
            CO_E_SERVER_EXEC_FAILURE);
  EXPECT_EQ(ActivatorCalls::count, 1);
  EXPECT_EQ(ActivatorCalls::clsid, kClsidRemote);
  EXPECT_EQ(ActivatorCalls::iid, IThing::kIid);

  // In-process classes win when both contexts are allowed.
  ComPtr<IThing> thing;
  EXPECT_EQ(CoCreateInstance(kClsidThing, nullptr, kClsctxAll, IThing::kIid,
                             thing.ReleaseAndGetVoidAddressOf()),
            S_OK);
  EXPECT_EQ(ActivatorCalls::count, 1);

  // An object in another process cannot be aggregated.
  ComPtr<IUnknown> outer = thing.As<IUnknown>();
  // The request is for IUnknown, so the interface rule for aggregation is met and the refusal
  // comes from the remote context. The count below stays at 1 because the activator is not asked.
  EXPECT_EQ(CoCreateInstance(kClsidRemote, outer.Get(), kClsctxLocalServer, IUnknown::kIid, &out),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(ActivatorCalls::count, 1);
}

}  // namespace
}  // namespace vidane::com
