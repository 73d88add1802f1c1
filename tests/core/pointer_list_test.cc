/*
 * Checks a linked list that stores plain values and never owns what they point to. An index
 * outside 0 to Count() - 1 gives a null value instead of an error, and IndexOf gives -1 for an
 * absent value. Some tests append after a removal, because that shows whether the tail still
 * refers to a live node. Values walks the list through ForEach so that the whole order can be
 * compared at once.
 */
#include "core/pointer_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace vidane::core {
namespace {

std::vector<int*> Values(const PointerList<int*>& list) {
  std::vector<int*> out;
  list.ForEach([&](int* v) { out.push_back(v); });
  return out;
}

class PointerListTest : public ::testing::Test {
 protected:
  int a = 1, b = 2, c = 3, d = 4;
  PointerList<int*> list;
};

TEST_F(PointerListTest, EmptyListLookupsGiveNull) {
  EXPECT_EQ(list.Count(), 0);
  // Index 0 is already out of range on an empty list.
  for (int index : {-1, 0, 1}) EXPECT_EQ(list.Get(index), nullptr) << index;
  EXPECT_EQ(list.IndexOf(&a), -1);
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  EXPECT_EQ(list.RemoveAt(0), nullptr);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Front(), nullptr);
  EXPECT_EQ(list.Back(), nullptr);
}

TEST_F(PointerListTest, GetByIndexIsBoundedByCount) {
  list.Append(&a);
  list.Append(&b);
  struct Case {
    int index;
    int* expected;
  } cases[] = {{-1, nullptr}, {0, &a}, {1, &b}, {2, nullptr}, {100, nullptr}};
  for (const Case& cs : cases) EXPECT_EQ(list.Get(cs.index), cs.expected) << cs.index;
}

TEST_F(PointerListTest, IndexOfFindsFirstOccurrence) {
  list.Append(&a);
  list.Append(&b);
  // The same pointer is stored twice, at 0 and 2, and the lookup must report the lower index.
  list.Append(&a);
  EXPECT_EQ(list.IndexOf(&a), 0);
  EXPECT_EQ(list.IndexOf(&b), 1);
  EXPECT_EQ(list.IndexOf(&c), -1);
}

TEST_F(PointerListTest, RemovingTheLastNodeMovesTailToItsPredecessor) {
  list.Append(&a);
  list.Append(&b);
  list.Append(&c);
  EXPECT_EQ(list.RemoveAt(list.Count() - 1), &c);
  EXPECT_EQ(list.Back(), &b);
  list.Append(&d);  // links behind the new tail
  EXPECT_EQ(Values(list), (std::vector<int*>{&a, &b, &d}));
  EXPECT_EQ(list.Count(), 3);
}

TEST_F(PointerListTest, RemoveFirstDownToEmptyClearsTail) {
  list.Append(&a);
  list.Append(&b);
  EXPECT_EQ(list.RemoveFirst(), &a);
  // This removal empties the list, so the tail must be cleared too. Otherwise the next Append
  // would link behind a node that is gone.
  EXPECT_EQ(list.RemoveFirst(), &b);
  EXPECT_EQ(list.Back(), nullptr);
  list.Append(&c);
  EXPECT_EQ(list.Front(), &c);
  EXPECT_EQ(list.Back(), &c);
}

TEST_F(PointerListTest, RemoveAtOutOfRangeChangesNothing) {
  list.Append(&a);
  EXPECT_EQ(list.RemoveAt(-1), nullptr);
  EXPECT_EQ(list.RemoveAt(1), nullptr);
  EXPECT_EQ(list.Count(), 1);
}

TEST_F(PointerListTest, RemoveInTheMiddleKeepsOrder) {
  for (int* v : {&a, &b, &c, &d}) list.Append(v);
  EXPECT_EQ(list.RemoveAt(1), &b);
  // The list is a, c, d by now. Removing c succeeds once, and the second attempt finds nothing.
  EXPECT_TRUE(list.Remove(&c));
  EXPECT_FALSE(list.Remove(&c));
  EXPECT_EQ(Values(list), (std::vector<int*>{&a, &d}));
}

TEST_F(PointerListTest, AppendAllCopiesInOrderAndOwnsNoValues) {
  PointerList<int*> other;
  other.Append(&c);
  other.Append(&d);
  list.Append(&a);
  list.AppendAll(other);
  EXPECT_EQ(Values(list), (std::vector<int*>{&a, &c, &d}));
  // Appending a list to itself must stop after the three elements it had at the start, giving 6,
  // or it would chase its own growing end.
  list.AppendAll(list);
  EXPECT_EQ(list.Count(), 6);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(other.Count(), 2);  // the other list is untouched; values were never owned
  EXPECT_EQ(c, 3);
}

TEST(PointerListOfHandles, HoldsWindowHandles) {
  PointerList<std::uint32_t> windows;
  windows.Append(0x10001);
  windows.Append(0x10002);
  EXPECT_EQ(windows.IndexOf(0x10002), 1);
  // For an integer type the null value is 0.
  EXPECT_EQ(windows.Get(2), 0u);
}

TEST(PointerListLong, ClearsWithoutDeepRecursion) {
  PointerList<std::uintptr_t> list;
  // 200000 nodes would overflow a typical stack if each node destroyed the next one recursively.
  // Counting starts at 1 because 0 is the null value.
  for (std::uintptr_t i = 1; i <= 200000; ++i) list.Append(i);
  EXPECT_EQ(list.Count(), 200000);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace vidane::core
