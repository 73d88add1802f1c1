/*
 * Checks how set, reset and wait work together on auto-reset and manual-reset events, and how
 * named events are shared and freed. Waits with a timeout of 0 probe the state without blocking,
 * but on an auto-reset event a successful probe also clears it. The two-waiter test runs on a
 * manual clock, so its timeouts need no real time.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/manual_clock_fixture.h"

namespace vidane::platform {
namespace {

TEST(EventTest, ResetKindDecidesHowManyWaitsASetLetsThrough) {
  struct Case {
    EventReset reset;
    bool initially_set;
  };
  for (const Case& c : {Case{EventReset::kAuto, false}, Case{EventReset::kAuto, true},
                        Case{EventReset::kManual, false}, Case{EventReset::kManual, true}}) {
    const bool manual = c.reset == EventReset::kManual;
    SCOPED_TRACE(testing::Message() << (manual ? "manual" : "auto") << " reset, initially "
                                    << (c.initially_set ? "set" : "clear"));
    Event event(c.reset, c.initially_set);
    EXPECT_EQ(WaitOne(event, 0).signalled(), c.initially_set);
    // The wait above used up an auto-reset event's initial set, so only a manual-reset event that
    // began set still signals here.
    EXPECT_EQ(WaitOne(event, 0).signalled(), c.initially_set && manual);

    event.Set();
    EXPECT_TRUE(WaitOne(event, 0).signalled());
    EXPECT_EQ(WaitOne(event, 0).signalled(), manual);
    EXPECT_EQ(event.IsSet(), manual);

    event.Set();
    event.Reset();
    EXPECT_TRUE(WaitOne(event, 0).timed_out());
  }
}

using EventWakeTest = ManualTimeTest;

TEST_F(EventWakeTest, AutoResetSetReleasesExactlyOneOfTwoWaiters) {
  Event event(EventReset::kAuto, false);
  std::atomic<int> signalled{0};
  std::atomic<int> timed_out{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      WaitResult r = WaitOne(event, 1000);
      (r.signalled() ? signalled : timed_out)++;
    });
  }
  // Both threads must be asleep before time moves: a waiter arriving after the advance would count
  // its 1000 ticks from the new time and never time out.
  clock_.WaitForSleepers(2);
  // The set has to come before the advance, otherwise both waits would run out and nobody would
  // take it.
  event.Set();
  clock_.Advance(1000);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(timed_out, 1);
  EXPECT_FALSE(event.IsSet());
}

TEST(EventTest, ManualResetSetReleasesEveryWaiter) {
  Event event(EventReset::kManual, false);
  std::atomic<int> signalled{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (WaitOne(event, kInfinite).signalled()) ++signalled;
    });
  }
  // No need to wait until the threads are blocked: the event stays set, so a thread that comes
  // late passes as well.
  event.Set();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(signalled, 3);
  EXPECT_TRUE(event.IsSet());
}

TEST(NamedEventTest, CreateOrOpenHandsOutTheExistingEventUnchanged) {
  auto first = Event::CreateNamed("named_event_test.create", EventReset::kAuto, false);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_FALSE(first->existed);
  EXPECT_EQ(first->event->Name(), "named_event_test.create");

  // The second call's reset kind and initial state do not apply to the existing event.
  auto second = Event::CreateNamed("named_event_test.create", EventReset::kManual, true);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->existed);
  // Compares the pointers, so both calls must have handed out the very same object and not two
  // equal ones.
  EXPECT_EQ(second->event, first->event);
  EXPECT_FALSE(second->event->IsManualReset());
  EXPECT_FALSE(second->event->IsSet());
}

TEST(NamedEventTest, HandlesShareOneEvent) {
  auto created = Event::CreateNamed("named_event_test.shared", EventReset::kAuto, false);
  ASSERT_TRUE(created.ok());
  auto opened = Event::OpenNamed("named_event_test.shared");
  ASSERT_TRUE(opened.ok()) << opened.error().message;

  created->event->Set();
  EXPECT_TRUE(WaitOne(**opened, 0).signalled());
  EXPECT_TRUE(WaitOne(*created->event, 0).timed_out()) << "the set was consumed once, by either";
}

TEST(NamedEventTest, NameIsFreedWithTheLastHandle) {
  auto created = Event::CreateNamed("named_event_test.freed", EventReset::kManual, true);
  ASSERT_TRUE(created.ok());
  auto opened = Event::OpenNamed("named_event_test.freed");
  ASSERT_TRUE(opened.ok());

  created->event.reset();
  // The handle opened here is a temporary and is gone at the end of the statement, so the one in
  // `opened` is the last again.
  EXPECT_TRUE(Event::OpenNamed("named_event_test.freed").ok()) << "one handle is left";
  opened.value().reset();
  auto missing = Event::OpenNamed("named_event_test.freed");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);

  // The freed event was manual-reset and set. Creating this one clear means that a leftover would
  // show itself by being set.
  auto again = Event::CreateNamed("named_event_test.freed", EventReset::kAuto, false);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->existed);
  EXPECT_FALSE(again->event->IsSet()) << "a new event, not the old one";
}

TEST(NamedEventTest, EmptyNameIsRefused) {
  EXPECT_FALSE(Event::CreateNamed("", EventReset::kAuto, false).ok());
  EXPECT_FALSE(Event::OpenNamed("").ok());
}

}  // namespace
}  // namespace vidane::platform
