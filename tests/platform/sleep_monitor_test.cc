// The sleep monitor against a stand-in logind on a private bus: it holds a delay lock while the
// machine is awake, lets go of it only once the suspend has been handled, takes a new one before
// the resume is handed on, and follows the signal without a lock when logind refuses one.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_login1.h"
#include "platform/lock.h"
#include "platform/log.h"
#include "platform/private_bus.h"
#include "platform/sleep_monitor.h"

namespace vidane::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeLogin1;

// What the monitor handed on: each value, with the number of locks logind had granted by then.
struct Handed {
  bool suspending;
  std::size_t granted;
  friend bool operator==(const Handed&, const Handed&) = default;
  friend void PrintTo(const Handed& h, std::ostream* os) {
    *os << (h.suspending ? "suspend" : "resume") << " with " << h.granted << " granted";
  }
};

class SleepMonitorOnABusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "no private bus: " << bus_.failure();
    log::SetSinkForTesting([this](std::string_view category, log::Level, std::string_view line) {
      LockHolder hold(lock_);
      if (category == "power") log_.emplace_back(line);
    });
  }
  void TearDown() override { log::SetSinkForTesting({}); }

  void StartFake(FakeLogin1::Inhibit inhibit) {
    auto fake = FakeLogin1::Start(bus_.address(), inhibit);
    ASSERT_TRUE(fake.ok()) << fake.error().message;
    fake_ = std::move(fake.value());
  }
  // The monitor's handler: a suspend takes a while to handle, as closing cameras does.
  void StartMonitor() {
    auto monitor = SleepMonitor::Start(bus_.address(), [this](bool suspending) {
      const std::size_t granted = fake_->Granted();
      if (suspending) std::this_thread::sleep_for(milliseconds(200));
      {
        LockHolder hold(lock_);
        handed_.push_back({suspending, granted});
      }
      changed_.notify_all();
    });
    ASSERT_TRUE(monitor.ok()) << monitor.error().message;
    monitor_ = std::move(monitor.value());
  }
  // Waits (bounded) until `count` values were handed on.
  std::vector<Handed> WaitHanded(std::size_t count) EXCLUDES(lock_) {
    LockHolder hold(lock_);
    WaitUntil(changed_, lock_, std::chrono::steady_clock::now() + seconds(10),
              [&]() REQUIRES(lock_) { return handed_.size() >= count; });
    return handed_;
  }
  std::vector<Handed> HandedSoFar() EXCLUDES(lock_) {
    LockHolder hold(lock_);
    return handed_;
  }
  std::vector<std::string> Log() EXCLUDES(lock_) {
    LockHolder hold(lock_);
    return log_;
  }

  testing::PrivateBus bus_;
  std::unique_ptr<FakeLogin1> fake_;
  std::unique_ptr<SleepMonitor> monitor_;  // after fake_: ends first

 private:
  Lock lock_;
  std::condition_variable changed_;
  std::vector<Handed> handed_ GUARDED_BY(lock_);
  std::vector<std::string> log_ GUARDED_BY(lock_);
};

TEST_F(SleepMonitorOnABusTest, HoldsADelayLockUntilTheSuspendIsHandledAndTakesANewOneAtResume) {
  StartFake(FakeLogin1::Inhibit::kGrant);
  StartMonitor();
  std::vector<FakeLogin1::InhibitCall> calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 1u) << "a lock at start";
  EXPECT_EQ(calls[0].what, "sleep");
  EXPECT_EQ(calls[0].who, "Vidane");
  EXPECT_FALSE(calls[0].why.empty());
  EXPECT_EQ(calls[0].mode, "delay");
  EXPECT_FALSE(fake_->WaitReleased(0, milliseconds(0))) << "held while awake";

  fake_->EmitPrepareForSleep(true);
  ASSERT_TRUE(fake_->WaitReleased(0, seconds(10)));
  EXPECT_EQ(HandedSoFar(), (std::vector<Handed>{{true, 1}}))
      << "the lock is let go only once the suspend was handled";

  fake_->EmitPrepareForSleep(false);
  EXPECT_EQ(WaitHanded(2), (std::vector<Handed>{{true, 1}, {false, 2}}))
      << "a new lock before the resume is handed on";
  EXPECT_FALSE(fake_->WaitReleased(1, milliseconds(0)));

  monitor_.reset();
  EXPECT_TRUE(fake_->WaitReleased(1, seconds(10))) << "the monitor's end lets the lock go";
  EXPECT_TRUE(Log().empty());
}

TEST_F(SleepMonitorOnABusTest, WithoutALockTheSignalIsStillFollowedAndAWarningSaysSo) {
  StartFake(FakeLogin1::Inhibit::kRefuse);
  StartMonitor();
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Permission denied"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("as the machine sleeps"), std::string::npos) << log[0];

  fake_->EmitPrepareForSleep(true);
  fake_->EmitPrepareForSleep(false);
  EXPECT_EQ(WaitHanded(2), (std::vector<Handed>{{true, 0}, {false, 0}}));
  EXPECT_EQ(fake_->Calls().size(), 2u) << "asked again at the resume";
  EXPECT_EQ(Log().size(), 1u) << "one warning, not one per resume";
}

}  // namespace
}  // namespace vidane::platform
