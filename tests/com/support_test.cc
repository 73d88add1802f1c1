// Apartment bookkeeping, task memory and the empty connection-point enumerator.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "com/apartment.h"
#include "com/com_ptr.h"
#include "com/connection_point.h"
#include "com/task_memory.h"

namespace vidane::com {
namespace {

TEST(ApartmentTest, InitialisationIsCountedPerThread) {
  EXPECT_FALSE(IsApartmentInitialized());
  EXPECT_EQ(InitializeApartment(), S_OK);
  // A nested call reports S_FALSE but still counts, so it needs its own UninitializeApartment.
  EXPECT_EQ(InitializeApartment(), S_FALSE);
  std::thread other([] {
    // This thread starts uninitialised although the main thread's count is 2, and its own pair of
    // calls leaves that count alone.
    EXPECT_FALSE(IsApartmentInitialized());
    EXPECT_EQ(InitializeApartment(), S_OK);
    UninitializeApartment();
  });
  other.join();
  UninitializeApartment();
  EXPECT_TRUE(IsApartmentInitialized());
  UninitializeApartment();
  EXPECT_FALSE(IsApartmentInitialized());
  UninitializeApartment();  // unbalanced: ignored
  // S_OK shows that the extra call did not push the count below zero.
  EXPECT_EQ(InitializeApartment(), S_OK);
  UninitializeApartment();
}

TEST(TaskMemoryTest, AllocatesResizesAndFrees) {
  // A request for zero bytes still yields a real block, which has to be freed.
  void* zero = TaskMemAlloc(0);
  EXPECT_NE(zero, nullptr);
  TaskMemFree(zero);
  auto* p = static_cast<char*>(TaskMemAlloc(4));
  ASSERT_NE(p, nullptr);
  // Four bytes are the three letters and the terminator, which fill the block exactly.
  std::memcpy(p, "abc", 4);
  // The block may move, so the old pointer is replaced at once.
  p = static_cast<char*>(TaskMemRealloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  TaskMemFree(p);
  TaskMemFree(nullptr);
}

TEST(EmptyConnectionPointEnumTest, EnumeratesNothing) {
  ComPtr<IEnumConnectionPoints> e;
  ASSERT_EQ(CreateEmptyConnectionPointEnum(e.ReleaseAndGetAddressOf()), S_OK);
  IConnectionPoint* items[2] = {};
  ULONG fetched = 7;
  EXPECT_EQ(e->Next(2, items, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  // The fetched count may be null only when a single item is asked for.
  EXPECT_EQ(e->Next(1, items, nullptr), S_FALSE);
  EXPECT_EQ(e->Next(2, items, nullptr), E_INVALIDARG);
  EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);
  EXPECT_EQ(e->Skip(1), S_FALSE);
  // Skipping nothing can be done in full even on an empty sequence, so this is S_OK and not
  // S_FALSE.
  EXPECT_EQ(e->Skip(0), S_OK);
  EXPECT_EQ(e->Reset(), S_OK);
  ComPtr<IEnumConnectionPoints> clone;
  ASSERT_EQ(e->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_NE(clone.Get(), e.Get());
  EXPECT_EQ(clone->Next(1, items, &fetched), S_FALSE);
  EXPECT_TRUE(e.As<IUnknown>());
  EXPECT_FALSE(e.As<IConnectionPointContainer>());
  EXPECT_EQ(CreateEmptyConnectionPointEnum(nullptr), E_POINTER);
}

}  // namespace
}  // namespace vidane::com
