// ObjectBase standing alone and aggregated inside an outer object.
#include "com/object.h"

#include <gtest/gtest.h>

#include "com/com_ptr.h"

namespace vidane::com {
namespace {

struct IFoo : IUnknown {
  static constexpr IID kIid = GuidLiteral("{11111111-2222-3333-4444-555555555555}");
  virtual int Foo() = 0;
};
struct IBar : IUnknown {
  static constexpr IID kIid = GuidLiteral("{66666666-7777-8888-9999-AAAAAAAAAAAA}");
  virtual int Bar() = 0;
};

// The aggregated part: answers IFoo.
class InnerPart final : public IFoo, public ObjectBase {
 public:
  // The flag belongs to the test and is written by the destructor, so it must outlive the object.
  InnerPart(IUnknown* outer, bool* destroyed) : ObjectBase(outer), destroyed_(destroyed) {}
  ~InnerPart() override { *destroyed_ = true; }
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IFoo::kIid) return GetInterface(static_cast<IFoo*>(this), out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }
  int Foo() override { return 7; }

 private:
  bool* destroyed_;
};

// The aggregating object: answers IBar itself and hands IFoo lookups to its aggregated inner
// object.
class OuterPart final : public IBar, public ObjectBase {
 public:
  OuterPart(bool* inner_destroyed, bool* outer_destroyed) : outer_destroyed_(outer_destroyed) {
    // Passing the outer object's owner makes the inner object's ordinary IUnknown calls go to the
    // outer one.
    inner_ = new InnerPart(Owner(), inner_destroyed);
    // Must be the non-delegating call. A plain AddRef would count on the outer object, which would
    // then keep itself alive for ever.
    inner_->NonDelegatingAddRef();
  }
  ~OuterPart() override {
    // Gives back the constructor's reference, the only one on the inner count, so the inner object
    // is destroyed with the outer.
    inner_->NonDelegatingRelease();
    *outer_destroyed_ = true;
  }
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IBar::kIid) return GetInterface(static_cast<IBar*>(this), out);
    // Asks the inner object's own unknown. A plain QueryInterface on inner_ would delegate back to
    // this method and recurse without end.
    if (iid == IFoo::kIid) return inner_->InnerUnknown()->QueryInterface(iid, out);
    return ObjectBase::NonDelegatingQueryInterface(iid, out);
  }
  int Bar() override { return 9; }
  InnerPart* inner() { return inner_; }

 private:
  InnerPart* inner_;
  bool* outer_destroyed_;
};

TEST(ObjectTest, StandAloneObjectCountsItsOwnReferences) {
  bool destroyed = false;
  InnerPart* obj = MakeObject<InnerPart>(nullptr, &destroyed);
  EXPECT_EQ(obj->RefCount(), 1u);
  // With no outer object, an object is its own owner.
  EXPECT_EQ(obj->Owner(), obj->InnerUnknown());
  {
    ComPtr<IFoo> foo;
    ASSERT_EQ(QueryInterfaceAs<IFoo>(obj, foo.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(foo->Foo(), 7);
    EXPECT_EQ(obj->RefCount(), 2u);
    ComPtr<IBar> bar;
    EXPECT_EQ(QueryInterfaceAs<IBar>(obj, bar.ReleaseAndGetAddressOf()), E_NOINTERFACE);
    EXPECT_EQ(bar, nullptr);
    EXPECT_EQ(obj->QueryInterface(IFoo::kIid, nullptr), E_POINTER);
  }
  EXPECT_FALSE(destroyed);
  // The block above has returned foo's reference, so the count is back at 1 and this release
  // destroys the object. Using obj afterwards would be invalid.
  EXPECT_EQ(obj->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

TEST(ObjectTest, AggregatedObjectSharesTheOuterIdentityAndCount) {
  bool inner_destroyed = false, outer_destroyed = false;
  // Adopt takes over the reference that MakeObject returns. Adding another would keep the object
  // alive after bar is cleared below.
  ComPtr<IBar> bar = ComPtr<IBar>::Adopt(MakeObject<OuterPart>(&inner_destroyed, &outer_destroyed));
  // A plain pointer without a reference of its own, valid only while one of the ComPtrs holds the
  // object.
  OuterPart* outer = static_cast<OuterPart*>(bar.Get());

  // Every interface, the inner one included, leads back to the same IUnknown.
  ComPtr<IFoo> foo = bar.As<IFoo>();
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->Foo(), 7);
  ComPtr<IUnknown> from_bar = bar.As<IUnknown>(), from_foo = foo.As<IUnknown>();
  EXPECT_EQ(from_bar.Get(), from_foo.Get());
  EXPECT_EQ(from_bar.Get(), outer->InnerUnknown());
  // InnerPart does not know IBar. The lookup succeeds because the inner object delegates it to the
  // outer one.
  ComPtr<IBar> back = foo.As<IBar>();
  EXPECT_EQ(back.Get(), bar.Get());

  // References taken through the inner object's interfaces count on the outer object.
  const ULONG inner_refs = outer->inner()->RefCount();
  const ULONG outer_refs = outer->RefCount();
  foo->AddRef();
  EXPECT_EQ(outer->RefCount(), outer_refs + 1);
  // The inner count does not move, since it holds only the outer object's private reference.
  EXPECT_EQ(outer->inner()->RefCount(), inner_refs);
  foo->Release();

  foo = nullptr;
  from_bar = nullptr;
  from_foo = nullptr;
  back = nullptr;
  // The four cleared pointers all counted on the outer object, and bar alone still holds it.
  EXPECT_FALSE(outer_destroyed);
  bar = nullptr;
  EXPECT_TRUE(outer_destroyed);
  EXPECT_TRUE(inner_destroyed);
}

TEST(ObjectTest, InnerUnknownOfAggregatedObjectDoesNotDelegate) {
  bool inner_destroyed = false, outer_destroyed = false;
  OuterPart* outer = MakeObject<OuterPart>(&inner_destroyed, &outer_destroyed);
  IUnknown* inner_unknown = outer->inner()->InnerUnknown();
  // The non-delegating unknown knows only the inner object's interfaces.
  ComPtr<IBar> bar;
  EXPECT_EQ(QueryInterfaceAs<IBar>(inner_unknown, bar.ReleaseAndGetAddressOf()), E_NOINTERFACE);
  EXPECT_EQ(outer->inner()->Owner(), outer->InnerUnknown());
  // Returns the single reference from MakeObject. Both objects go, so inner_unknown dangles from
  // here on.
  outer->Release();
  EXPECT_TRUE(inner_destroyed);
}

}  // namespace
}  // namespace vidane::com
