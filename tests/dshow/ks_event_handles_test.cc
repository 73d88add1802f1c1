/*
 * Checks a table that gives events nonzero numeric handles and finds them again until the handle
 * is removed or the event is gone.
 */
#include "dshow/ks_event_handles.h"

#include <gtest/gtest.h>

namespace vidane::dshow {
namespace {

TEST(KsEventHandlesTest, HandlesFollowTheirEvents) {
  KsEventHandles table;
  EXPECT_EQ(table.Add(nullptr), 0u);
  auto a = platform::Event::Create(platform::EventReset::kAuto, false);
  auto b = platform::Event::Create(platform::EventReset::kAuto, false);
  const std::uint32_t ha = table.Add(a);
  const std::uint32_t hb = table.Add(b);
  EXPECT_NE(ha, 0u);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(table.Find(ha), a);
  EXPECT_EQ(table.Find(hb), b);
  table.Remove(ha);
  EXPECT_EQ(table.Find(ha), nullptr);
  // The table does not keep the event alive, so dropping this reference is enough to make its
  // handle find nothing.
  b.reset();
  EXPECT_EQ(table.Find(hb), nullptr);
  EXPECT_NE(table.Add(a), ha);  // numbers are not handed out again at once
}

}  // namespace
}  // namespace vidane::dshow
