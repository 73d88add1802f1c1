/*
 * Exercises the table of class objects: registration under a CLSID, the switch between suspended
 * and serving, lookup, revocation and the observers told of changes. The table outlives each
 * fixture, so Register stores every cookie and TearDown revokes them. A test that revokes a cookie
 * itself clears the list, which keeps TearDown from revoking it again. The last test uses two more
 * threads to check that removing an observer waits for its running call.
 */
#include "com/class_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vidane::com {
namespace {

constexpr CLSID kClsidServed = GuidLiteral("{7C1A0000-0000-4000-8000-000000000001}");
constexpr CLSID kClsidOther = GuidLiteral("{7C1A0000-0000-4000-8000-000000000002}");

class Plain final : public IUnknown, public ObjectBase {
 public:
  explicit Plain(IUnknown* outer) : ObjectBase(outer) {}
  VIDANE_COM_DELEGATE_UNKNOWN
};

class ClassObjectsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (ClassObjectCookie c : cookies_) RevokeClassObject(c);
  }
  ClassObjectCookie Register(const CLSID& clsid, RegisterFlags flags) {
    ClassObjectCookie cookie = 0;
    EXPECT_EQ(RegisterClassObject(clsid, factory_.Get(), flags, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    cookies_.push_back(cookie);
    return cookie;
  }
  ComPtr<IClassFactory> factory_ = MakeClassFactory<Plain>();
  std::vector<ClassObjectCookie> cookies_;
};

TEST_F(ClassObjectsTest, SuspendedRegistrationServesOnlyAfterResume) {
  Register(kClsidServed, kRegclsMultipleUse | kRegclsSuspended);
  // Starts at a value other than the expected one, so the check shows that the lookup filled it
  // in.
  ClassObjectState state = ClassObjectState::kServing;
  EXPECT_FALSE(TakeServingClassObject(kClsidServed, &state));
  EXPECT_EQ(state, ClassObjectState::kSuspended);

  EXPECT_EQ(ResumeClassObjects(), S_OK);
  EXPECT_EQ(GetClassObjectState(kClsidServed), ClassObjectState::kServing);
  EXPECT_EQ(TakeServingClassObject(kClsidServed).Get(), factory_.Get());
  // A second take succeeds because a multiple-use registration is not used up by the first.
  EXPECT_EQ(TakeServingClassObject(kClsidServed).Get(), factory_.Get());

  EXPECT_EQ(SuspendClassObjects(), S_OK);
  EXPECT_FALSE(TakeServingClassObject(kClsidServed));
  EXPECT_EQ(GetClassObjectState(kClsidServed), ClassObjectState::kSuspended);
}

TEST_F(ClassObjectsTest, SingleUseServesOnce) {
  Register(kClsidServed, kRegclsSingleUse);
  EXPECT_TRUE(TakeServingClassObject(kClsidServed));
  EXPECT_FALSE(TakeServingClassObject(kClsidServed));
  // A spent single-use registration stays in the table and reports suspended, not unregistered, so
  // its cookie still has to be revoked.
  EXPECT_EQ(GetClassObjectState(kClsidServed), ClassObjectState::kSuspended);
}

TEST_F(ClassObjectsTest, RevokeRemovesTheRegistrationAndItsReference) {
  ClassObjectCookie cookie = Register(kClsidServed, kRegclsMultipleUse);
  // Get() returns an IClassFactory*, which is unrelated to ObjectBase. The cast goes down to the
  // concrete factory first and from there to its ObjectBase, where the count is kept.
  const ULONG refs =
      static_cast<ObjectBase*>(static_cast<ClassFactory<Plain>*>(factory_.Get()))->RefCount();
  EXPECT_EQ(RevokeClassObject(cookie), S_OK);
  cookies_.clear();
  EXPECT_EQ(static_cast<ObjectBase*>(static_cast<ClassFactory<Plain>*>(factory_.Get()))->RefCount(),
            refs - 1);
  ClassObjectState state = ClassObjectState::kServing;
  EXPECT_FALSE(TakeServingClassObject(kClsidServed, &state));
  EXPECT_EQ(state, ClassObjectState::kNotRegistered);
  EXPECT_EQ(RevokeClassObject(cookie), E_INVALIDARG);
}

TEST_F(ClassObjectsTest, RefusesBadRegistrations) {
  ClassObjectCookie cookie = 0;
  Register(kClsidServed, kRegclsMultipleUse);
  EXPECT_EQ(RegisterClassObject(kClsidServed, factory_.Get(), kRegclsMultipleUse, &cookie),
            E_INVALIDARG);
  EXPECT_EQ(RegisterClassObject(kClsidOther, factory_.Get(), 0x80, &cookie), E_INVALIDARG);
  EXPECT_EQ(RegisterClassObject(kClsidOther, nullptr, kRegclsMultipleUse, &cookie), E_POINTER);
  EXPECT_EQ(RegisterClassObject(kClsidOther, factory_.Get(), kRegclsMultipleUse, nullptr),
            E_POINTER);
  // None of the refused calls above may leave an entry behind.
  EXPECT_EQ(GetClassObjectState(kClsidOther), ClassObjectState::kNotRegistered);
}

TEST_F(ClassObjectsTest, ObserversHearEveryChangeUntilRemoved) {
  std::atomic<int> calls{0};
  ClassObjectObserverId id = AddClassObjectObserver([&] { ++calls; });
  ClassObjectCookie cookie = Register(kClsidServed, kRegclsMultipleUse | kRegclsSuspended);
  ResumeClassObjects();
  SuspendClassObjects();
  RevokeClassObject(cookie);
  cookies_.clear();
  // Four changes were made: register, resume, suspend and revoke.
  EXPECT_EQ(calls, 4);
  RemoveClassObjectObserver(id);
  Register(kClsidServed, kRegclsMultipleUse);
  EXPECT_EQ(calls, 4);
}

TEST_F(ClassObjectsTest, RemovingAnObserverWaitsForItsRunningCall) {
  std::atomic<bool> entered{false}, release{false}, finished{false};
  ClassObjectObserverId id = AddClassObjectObserver([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  // Resuming calls the observer on this thread even though the test registered no class. The call
  // then spins until release is set.
  std::thread changer([] { ResumeClassObjects(); });
  while (!entered) std::this_thread::yield();
  std::thread remover([&] {
    RemoveClassObjectObserver(id);
    EXPECT_TRUE(finished);
  });
  // The remover may reach its removal before or after this store. In both orders finished must be
  // true once the removal returns.
  release = true;
  remover.join();
  changer.join();
}

}  // namespace
}  // namespace vidane::com
