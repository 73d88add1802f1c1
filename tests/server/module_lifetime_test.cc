#include "server/module_lifetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/message_queue.h"

namespace vidane::server {
namespace {

using namespace std::chrono_literals;

// The idle monitor posts its quit message to this test's thread.
class ModuleLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::EnsureThreadQueue();
    lifetime_.Start(
        [this] {
          ++suspends_;
          // A client activating just as the class objects are suspended.
          if (activate_during_suspension_.exchange(false)) lifetime_.Lock();
        },
        [this] { ++resumes_; }, platform::CurrentThreadId());
  }

  bool QuitArrivesWithin(std::chrono::milliseconds timeout) {
    if (!platform::WaitForMessage(timeout)) return false;
    platform::Message m;
    return platform::PeekMessage(&m) && m.id == platform::kMsgQuit;
  }

  std::atomic<int> suspends_{0};
  std::atomic<int> resumes_{0};
  std::atomic<bool> activate_during_suspension_{false};
  ModuleLifetime lifetime_;
};

TEST_F(ModuleLifetimeTest, NeverUsedServerKeepsRunning) {
  EXPECT_FALSE(QuitArrivesWithin(700ms));
  EXPECT_EQ(suspends_, 0);
}

TEST_F(ModuleLifetimeTest, LastUnlockEndsTheServerAfterTheIdlePeriod) {
  lifetime_.Lock();
  lifetime_.Lock();
  lifetime_.Unlock();
  EXPECT_FALSE(QuitArrivesWithin(600ms));  // one lock is still held
  auto start = std::chrono::steady_clock::now();
  lifetime_.Unlock();
  EXPECT_TRUE(QuitArrivesWithin(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);
  EXPECT_EQ(suspends_, 1);
  EXPECT_EQ(resumes_, 0);
}

TEST_F(ModuleLifetimeTest, ActivationWithinTheIdlePeriodCancelsTheShutdown) {
  lifetime_.Lock();
  lifetime_.Unlock();
  std::this_thread::sleep_for(100ms);
  lifetime_.Lock();  // a new client arrives
  EXPECT_FALSE(QuitArrivesWithin(800ms));
  EXPECT_EQ(suspends_, 0);
  lifetime_.Unlock();
  EXPECT_TRUE(QuitArrivesWithin(5s));
}

// The client that activated between the idle check and the suspension keeps the server, which
// serves again rather than staying suspended beside a second server the next client would start.
TEST_F(ModuleLifetimeTest, ActivationDuringTheSuspensionResumesTheClassObjects) {
  activate_during_suspension_ = true;
  lifetime_.Lock();
  lifetime_.Unlock();
  EXPECT_FALSE(QuitArrivesWithin(800ms));
  EXPECT_EQ(suspends_, 1);
  EXPECT_EQ(resumes_, 1);
  lifetime_.Unlock();  // that client leaves
  EXPECT_TRUE(QuitArrivesWithin(5s));
  EXPECT_EQ(suspends_, 2);
  EXPECT_EQ(resumes_, 1);
}

}  // namespace
}  // namespace vidane::server
