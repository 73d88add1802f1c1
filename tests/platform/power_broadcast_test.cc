// The system's sleep as power broadcasts: a suspend returns once the windows have handled it, or
// at its bound with a warning; a resume is only posted.
#include "platform/power_broadcast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock.h"
#include "platform/log.h"
#include "platform/loop_thread.h"
#include "platform/message.h"
#include "platform/window.h"

namespace vidane::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The window procedure runs on the thread that owns the window while the test reads on its own, so
// events_ and log_ are touched only under lock_.
class PowerBroadcastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegisterWindowClass(kClass, [this](const Message& m) {
                  if (m.id != kMsgPowerBroadcast) return std::intptr_t{0};
                  // Closing the cameras takes a while.
                  if (m.wparam == kPowerSuspend) std::this_thread::sleep_for(milliseconds(150));
                  // Taken after the sleep, so the suspend is recorded only once handled: a
                  // broadcast that returned early would leave it out of Events().
                  LockHolder hold(lock_);
                  events_.push_back(m.wparam);
                  return std::intptr_t{0};
                }).ok());
    log::SetSinkForTesting([this](std::string_view category, log::Level, std::string_view line) {
      LockHolder hold(lock_);
      if (category == "power") log_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captures `this`, so it has to be replaced before the fixture is destroyed.
    log::SetSinkForTesting({});
    (void)UnregisterWindowClass(kClass);
  }
  std::vector<std::uintptr_t> Events() EXCLUDES(lock_) {
    LockHolder hold(lock_);
    return events_;
  }
  std::vector<std::string> Log() EXCLUDES(lock_) {
    LockHolder hold(lock_);
    return log_;
  }

  static constexpr char kClass[] = "PowerBroadcastTestWindow";
  Lock lock_;
  std::vector<std::uintptr_t> events_ GUARDED_BY(lock_);
  std::vector<std::string> log_ GUARDED_BY(lock_);
};

TEST_F(PowerBroadcastTest, ASuspendReturnsOnceTheWindowsHaveHandledIt) {
  testing::LoopThread owner([] { ASSERT_TRUE(CreateWindow(kClass, "power").ok()); });
  // The bound is far above the 150 ms the handler sleeps, so an empty log means the handler
  // finished and not that time ran out.
  BroadcastSleep(true, seconds(30));
  EXPECT_EQ(Events(), (std::vector<std::uintptr_t>{kPowerQuerySuspend, kPowerSuspend}));
  EXPECT_TRUE(Log().empty());
}

TEST_F(PowerBroadcastTest, ASuspendThatRunsOutOfTimeSaysSoAndAResumeIsOnlyPosted) {
  // `created` holds the broadcast back until the window exists; `release` keeps its thread from
  // taking messages until both broadcasts have been made.
  std::promise<void> created, release;
  std::thread stuck([&] {
    ASSERT_TRUE(CreateWindow(kClass, "stuck").ok());
    created.set_value();
    release.get_future().wait();
    Message m;
    while (PeekMessage(&m)) DispatchMessage(m);
  });
  created.get_future().wait();
  BroadcastSleep(true, milliseconds(100));
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("1 of 1 windows had not handled the suspend after 100 ms"),
            std::string::npos)
      << log[0];
  // The window's thread is still blocked here and is released only after this call returns, so a
  // resume that waited for it without a bound would hang the test.
  BroadcastSleep(false);
  release.set_value();
  stuck.join();
  // Giving up on the wait does not withdraw the suspend: once released, the thread finds all four
  // events queued in the order they were sent.
  EXPECT_EQ(Events(), (std::vector<std::uintptr_t>{kPowerQuerySuspend, kPowerSuspend,
                                                   kPowerResumeAutomatic, kPowerResumeSuspend}));
}

}  // namespace
}  // namespace vidane::platform
