#include "server/client_window_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "ipc/window_records.h"
#include "platform/lock.h"

namespace vidane::server {
namespace {

using ipc::WindowOp;
using ipc::WindowRequest;

// Records what is sent; can hold every send until released, like a client that stopped reading.
class FakeClient {
 public:
  Status Send(ipc::ConnectionId id, std::span<const std::uint8_t> record) {
    platform::LockHolder hold(mu_);
    ++sending_;
    cv_.notify_all();
    platform::Wait(cv_, mu_, [&]() REQUIRES(mu_) { return !blocked_; });
    --sending_;
    auto post = ipc::DecodeWindowPost(record);
    if (post) sent_.push_back({id, *post});
    cv_.notify_all();
    return Status::Ok();
  }
  void Block(bool blocked) {
    platform::LockHolder hold(mu_);
    blocked_ = blocked;
    cv_.notify_all();
  }
  // Waits until `n` posts were sent, or one send is stuck in the client.
  bool WaitSent(std::size_t n) {
    platform::LockHolder hold(mu_);
    return platform::WaitUntil(cv_, mu_, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                               [&]() REQUIRES(mu_) { return sent_.size() >= n; });
  }
  bool WaitStuck() {
    platform::LockHolder hold(mu_);
    return platform::WaitUntil(cv_, mu_, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                               [&]() REQUIRES(mu_) { return sending_ > 0; });
  }
  std::vector<std::pair<ipc::ConnectionId, ipc::WindowPost>> sent() {
    platform::LockHolder hold(mu_);
    return sent_;
  }

 private:
  platform::Lock mu_;
  std::condition_variable cv_;
  bool blocked_ GUARDED_BY(mu_) = false;
  int sending_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<ipc::ConnectionId, ipc::WindowPost>> sent_ GUARDED_BY(mu_);
};

class ClientWindowHostTest : public ::testing::Test {
 protected:
  explicit ClientWindowHostTest(std::size_t capacity = 4)
      : host_(
            table_,
            [this](std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
              plug_posts_.push_back({0, message, wparam, lparam});
              return message == 1378;
            },
            capacity) {
    host_.SetSender([this](ipc::ConnectionId id, std::span<const std::uint8_t> record) {
      return client_.Send(id, record);
    });
  }

  com::HRESULT Run(ipc::ConnectionId id, const WindowRequest& r,
                   std::vector<std::uint8_t>* reply = nullptr) {
    std::vector<std::uint8_t> ignored;
    auto bytes = ipc::EncodeWindowRequest(r);
    return host_.RegisterWindow(id, bytes, reply ? reply : &ignored);
  }
  platform::WindowHandle Create(ipc::ConnectionId id, std::int64_t marker = 667,
                                bool visible = true) {
    std::vector<std::uint8_t> reply;
    EXPECT_EQ(Run(id, {WindowOp::kCreate, 0, marker, visible, 0, 0, 0}, &reply), com::S_OK);
    return ipc::DecodeCreateWindowReply(reply).value_or(0);
  }

  platform::WindowTable table_;
  FakeClient client_;
  std::vector<platform::Message> plug_posts_;
  ClientWindowHost host_;
};

TEST_F(ClientWindowHostTest, WindowsAreTableEntriesTheirClientControls) {
  const platform::WindowHandle w = Create(1, 667, true);
  ASSERT_NE(w, 0u);
  auto entry = table_.Find(w);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->UserData(), 667);
  EXPECT_TRUE(entry->IsVisible());
  EXPECT_FALSE(entry->IsTopLevel());  // no broadcasts, not found by class and name

  EXPECT_EQ(Run(1, {WindowOp::kSet, w, 5, false, 0, 0, 0}), com::S_OK);
  EXPECT_EQ(entry->UserData(), 5);
  EXPECT_FALSE(entry->IsVisible());
  EXPECT_EQ(Run(1, {WindowOp::kSet, w, std::nullopt, true, 0, 0, 0}), com::S_OK);
  EXPECT_EQ(entry->UserData(), 5);  // unchanged when not given
  EXPECT_TRUE(entry->IsVisible());

  // Another client cannot touch it, and nobody can touch a window that is not a client's.
  EXPECT_EQ(Run(2, {WindowOp::kSet, w, 0, std::nullopt, 0, 0, 0}), com::E_INVALIDARG);
  EXPECT_EQ(Run(2, {WindowOp::kClose, w, std::nullopt, std::nullopt, 0, 0, 0}), com::E_INVALIDARG);
  EXPECT_EQ(Run(1, {WindowOp::kClose, w + 1, std::nullopt, std::nullopt, 0, 0, 0}),
            com::E_INVALIDARG);
  EXPECT_EQ(entry->UserData(), 5);

  EXPECT_EQ(Run(1, {WindowOp::kClose, w, std::nullopt, std::nullopt, 0, 0, 0}), com::S_OK);
  EXPECT_FALSE(table_.Find(w));
  EXPECT_EQ(Run(1, {WindowOp::kClose, w, std::nullopt, std::nullopt, 0, 0, 0}), com::E_INVALIDARG);

  const std::uint8_t garbage[] = {1, 2, 3};
  std::vector<std::uint8_t> reply;
  EXPECT_EQ(host_.RegisterWindow(1, garbage, &reply), com::E_INVALIDARG);
}

TEST_F(ClientWindowHostTest, PostsGoToTheOwningConnection) {
  const platform::WindowHandle a = Create(1), b = Create(2);
  EXPECT_TRUE(table_.Post(a, {a, 1555, 1, 2}));
  EXPECT_TRUE(table_.Post(b, {b, 1562, 3, -4}));
  ASSERT_TRUE(client_.WaitSent(2));
  auto sent = client_.sent();
  std::sort(sent.begin(), sent.end(), [](auto& x, auto& y) { return x.first < y.first; });
  EXPECT_EQ(sent[0].first, 1u);
  EXPECT_EQ(sent[0].second.window, a);
  EXPECT_EQ(sent[0].second.message, 1555u);
  EXPECT_EQ(sent[0].second.wparam, 1u);
  EXPECT_EQ(sent[0].second.lparam, 2);
  EXPECT_EQ(sent[1].first, 2u);
  EXPECT_EQ(sent[1].second.message, 1562u);
  EXPECT_EQ(sent[1].second.lparam, -4);
}

TEST_F(ClientWindowHostTest, AClientThatDoesNotReadLosesItsOldestMessagesNotTheServerItsTime) {
  const platform::WindowHandle w = Create(1);
  client_.Block(true);
  ASSERT_TRUE(table_.Post(w, {w, 1000, 0, 0}));
  ASSERT_TRUE(client_.WaitStuck());  // message 1000 is in the client's hands
  // Capacity 4: of 1001..1010 the last four stay; every post returns at once.
  for (std::uint32_t m = 1001; m <= 1010; ++m) EXPECT_TRUE(table_.Post(w, {w, m, 0, 0}));
  EXPECT_EQ(host_.dropped_posts(), 6u);
  client_.Block(false);
  ASSERT_TRUE(client_.WaitSent(5));
  std::vector<std::uint32_t> ids;
  for (auto& [id, post] : client_.sent()) ids.push_back(post.message);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1000, 1007, 1008, 1009, 1010}));
}

TEST_F(ClientWindowHostTest, ClosedConnectionsTakeTheirWindowsWithThem) {
  const platform::WindowHandle w1 = Create(1), w2 = Create(1), other = Create(2);
  auto entry = table_.Find(w1);
  ASSERT_TRUE(entry);
  client_.Block(true);  // a sender stuck in a client must not hold up the close
  ASSERT_TRUE(table_.Post(w1, {w1, 1555, 0, 0}));
  ASSERT_TRUE(client_.WaitStuck());
  std::thread unblock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client_.Block(false);
  });
  host_.ConnectionClosed(1);
  unblock.join();
  EXPECT_FALSE(entry->IsAlive());
  EXPECT_FALSE(entry->Post({w1, 1, 0, 0}));
  EXPECT_FALSE(table_.Find(w1));
  EXPECT_FALSE(table_.Find(w2));
  EXPECT_TRUE(table_.Find(other));
  EXPECT_EQ(host_.connection_count(), 1u);
  host_.ConnectionClosed(1);  // again: nothing left
}

TEST_F(ClientWindowHostTest, OnlyThePlugMessageIsAcceptedFromOutside) {
  EXPECT_EQ(Run(1, {WindowOp::kPlugPost, 0, std::nullopt, std::nullopt, 1378, 1, 9}), com::S_OK);
  EXPECT_EQ(Run(1, {WindowOp::kPlugPost, 0, std::nullopt, std::nullopt, 1126, 0, 0}),
            com::E_ACCESSDENIED);
  ASSERT_EQ(plug_posts_.size(), 2u);
  EXPECT_EQ(plug_posts_[0].id, 1378u);
  EXPECT_EQ(plug_posts_[0].wparam, 1u);
  EXPECT_EQ(plug_posts_[0].lparam, 9);
}

}  // namespace
}  // namespace vidane::server
