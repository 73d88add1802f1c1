/*
 * Drives a ClientWindowHost from both of its ends. Encoded requests go in through Run as if a
 * connection had sent them, and the tests then look at the WindowTable entries and surfaces the
 * server side would use. Posts made through those entries come back out through the sender into
 * FakeClient, which can block to let the host's queues fill. Sending runs apart from the test's
 * thread, so tests wait for posts before reading them, and sleep briefly where they must show that
 * nothing more arrives.
 */
#include "server/client_window_host.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/window_records.h"
#include "platform/lock.h"
#include "platform/shared_surface.h"

namespace vidane::server {
namespace {

using ipc::WindowOp;
using ipc::WindowRequest;

// Records what is sent; can hold every send until released, like a client that stopped reading.
class FakeClient {
 public:
  // Counts itself in `sending_` before it waits, so WaitStuck can see it, and adds to `sent_`
  // after release. A post held here is therefore not yet among the sent ones. A record that does
  // not decode is left out of `sent_`, so a test expecting it fails in WaitSent and not here.
  Status Send(ipc::ConnectionId id, std::span<const std::uint8_t> record) {
    platform::LockHolder hold(mu_);
    ++sending_;
    cv_.notify_all();
    // The wait gives up `mu_` while it sleeps. Otherwise Block(false) could never get in to
    // release it.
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
    // Returns false after five seconds, so a lost post fails the test instead of hanging it. More
    // than `n` posts may be there on return; a test that needs an exact number has to check it
    // separately.
    platform::LockHolder hold(mu_);
    return platform::WaitUntil(cv_, mu_, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                               [&]() REQUIRES(mu_) { return sent_.size() >= n; });
  }
  // Useful after Block(true): an unblocked send raises and lowers the counter under one hold of
  // the lock, so it would not be seen here. Once this returns true, the post has left the host's
  // queue and no longer takes a place in it.
  bool WaitStuck() {
    platform::LockHolder hold(mu_);
    return platform::WaitUntil(cv_, mu_, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                               [&]() REQUIRES(mu_) { return sending_ > 0; });
  }
  // Returns a copy, so that a test can sort or walk it while further sends still append to the
  // original.
  std::vector<std::pair<ipc::ConnectionId, ipc::WindowPost>> sent() {
    platform::LockHolder hold(mu_);
    return sent_;
  }

 private:
  platform::Lock mu_;
  std::condition_variable cv_;
  bool blocked_ GUARDED_BY(mu_) = false;
  // Sends that have entered and not yet been let go; above zero while one is stuck.
  int sending_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<ipc::ConnectionId, ipc::WindowPost>> sent_ GUARDED_BY(mu_);
};

class ClientWindowHostTest : public ::testing::Test {
 protected:
  explicit ClientWindowHostTest(
      std::size_t capacity = 4,
      std::size_t surface_bytes = ClientWindowHost::kDefaultSurfaceBytesPerConnection,
      std::size_t surface_total = ClientWindowHost::kDefaultSurfaceBytesLimit)
      : host_(
            table_,
            [this](std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
              // Stands for the plug window. Each post is recorded, even one that is refused, and
              // the result accepts 1378 alone; this is what lets a test see who did the refusing.
              plug_posts_.push_back({0, message, wparam, lparam});
              return message == 1378;
            },
            capacity, surface_bytes, surface_total) {
    // The sender uses `client_`, which must therefore outlive the host; the order of the members
    // sees to that.
    host_.SetSender([this](ipc::ConnectionId id, std::span<const std::uint8_t> record) {
      return client_.Send(id, record);
    });
  }

  // Takes a request the way the server gets it, as encoded bytes, so encoding and decoding are
  // tested along with the host. Callers that pass no `reply` or `descriptor` get local ones, and a
  // descriptor nobody asked for is closed on return.
  com::HRESULT Run(ipc::ConnectionId id, const WindowRequest& r,
                   std::vector<std::uint8_t>* reply = nullptr,
                   platform::UniqueFd* descriptor = nullptr) {
    std::vector<std::uint8_t> ignored;
    platform::UniqueFd dropped;
    auto bytes = ipc::EncodeWindowRequest(r);
    return host_.RegisterWindow(id, bytes, reply ? reply : &ignored,
                                descriptor ? descriptor : &dropped);
  }
  // Gives 0 when the reply does not decode. The check inside is an EXPECT because a fatal ASSERT
  // cannot be used in a function that returns a value, so callers that depend on the handle test
  // it themselves.
  platform::WindowHandle Create(ipc::ConnectionId id, std::int64_t marker = 667,
                                bool visible = true) {
    std::vector<std::uint8_t> reply;
    EXPECT_EQ(Run(id, {WindowOp::kCreate, 0, marker, visible, 0, 0, 0}, &reply), com::S_OK);
    return ipc::DecodeCreateWindowReply(reply).value_or(0);
  }

  // Asks for a width x height surface; the reply decoded and the block's descriptor when given.
  com::HRESULT SetSurface(ipc::ConnectionId id, platform::WindowHandle w, std::int64_t width,
                          std::int64_t height, ipc::SurfaceReply* where = nullptr,
                          platform::UniqueFd* block = nullptr) {
    std::vector<std::uint8_t> reply;
    // Width and height travel in the last two fields, the ones a plug post uses for wparam and
    // lparam. The width field is unsigned, so a width of -1 goes out as 2^64 - 1 and must still be
    // refused at the other end.
    com::HRESULT hr = Run(id,
                          {WindowOp::kSetSurface, w, std::nullopt, std::nullopt, 0,
                           static_cast<std::uint64_t>(width), height},
                          &reply, block);
    // On a refusal `where` keeps what it held, since there is no surface to describe.
    if (where && hr == com::S_OK) {
      auto decoded = ipc::DecodeSurfaceReply(reply);
      EXPECT_TRUE(decoded);
      if (decoded) *where = *decoded;
    }
    return hr;
  }
  // What the client would map.
  static std::unique_ptr<platform::SharedSurfaceMapping> Map(const ipc::SurfaceReply& where,
                                                             platform::UniqueFd block) {
    // Takes over the descriptor, so the caller's UniqueFd is empty afterwards and a second Map
    // needs another one. A failure is reported with its message and gives null, which callers
    // check before they read pixels.
    auto m = platform::SharedSurfaceMapping::Open(
        std::move(block), static_cast<std::int32_t>(where.width),
        static_cast<std::int32_t>(where.height), static_cast<std::int32_t>(where.stride));
    EXPECT_TRUE(m) << m.error().message;
    return m ? std::move(*m) : nullptr;
  }
  // The surface posts sent so far, in order.
  std::vector<ipc::WindowPost> SurfacePosts() {
    // Drops the connection id and mixes posts of different connections, so it suits tests where a
    // single connection has surfaces or where none should be told anything.
    std::vector<ipc::WindowPost> posts;
    for (auto& [id, post] : client_.sent()) {
      if (post.message == ipc::kSurfacePaintPost || post.message == ipc::kSurfaceErasePost) {
        posts.push_back(post);
      }
    }
    return posts;
  }

  // Order matters: members are destroyed from last to first, so `host_` goes before the table it
  // refers to and before the client and the list its callbacks write to.
  platform::WindowTable table_;
  FakeClient client_;
  std::vector<platform::Message> plug_posts_;
  ClientWindowHost host_;
};

// `entry` is looked up once and kept, so the later checks also show that kSet changes the existing
// entry in place. An optional field left empty means "leave as it is", which is tried for the
// marker and for visibility separately.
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
  // `w + 1` was never handed out, so an unknown handle gets the same answer as another client's
  // window.
  EXPECT_EQ(Run(1, {WindowOp::kClose, w + 1, std::nullopt, std::nullopt, 0, 0, 0}),
            com::E_INVALIDARG);
  EXPECT_EQ(entry->UserData(), 5);

  EXPECT_EQ(Run(1, {WindowOp::kClose, w, std::nullopt, std::nullopt, 0, 0, 0}), com::S_OK);
  EXPECT_FALSE(table_.Find(w));
  // Closing twice is an error for the client, not a silent success: the handle means nothing after
  // the first close.
  EXPECT_EQ(Run(1, {WindowOp::kClose, w, std::nullopt, std::nullopt, 0, 0, 0}), com::E_INVALIDARG);

  const std::uint8_t garbage[] = {1, 2, 3};
  std::vector<std::uint8_t> reply;
  platform::UniqueFd descriptor;
  EXPECT_EQ(host_.RegisterWindow(1, garbage, &reply, &descriptor), com::E_INVALIDARG);
}

TEST_F(ClientWindowHostTest, PostsGoToTheOwningConnection) {
  const platform::WindowHandle a = Create(1), b = Create(2);
  EXPECT_TRUE(table_.Post(a, {a, 1555, 1, 2}));
  EXPECT_TRUE(table_.Post(b, {b, 1562, 3, -4}));
  ASSERT_TRUE(client_.WaitSent(2));
  auto sent = client_.sent();
  // Nothing fixes the order in which two connections get their posts, so they are sorted by
  // connection before they are compared.
  std::sort(sent.begin(), sent.end(), [](auto& x, auto& y) { return x.first < y.first; });
  EXPECT_EQ(sent[0].first, 1u);
  EXPECT_EQ(sent[0].second.window, a);
  EXPECT_EQ(sent[0].second.message, 1555u);
  EXPECT_EQ(sent[0].second.wparam, 1u);
  EXPECT_EQ(sent[0].second.lparam, 2);
  EXPECT_EQ(sent[1].first, 2u);
  EXPECT_EQ(sent[1].second.message, 1562u);
  // A negative lparam must keep its sign through encoding and decoding.
  EXPECT_EQ(sent[1].second.lparam, -4);
}

TEST_F(ClientWindowHostTest, AClientThatDoesNotReadLosesItsOldestMessagesNotTheServerItsTime) {
  const platform::WindowHandle w = Create(1);
  client_.Block(true);
  ASSERT_TRUE(table_.Post(w, {w, 1000, 0, 0}));
  // Waiting here makes the counts below exact. Were 1000 still queued when the flood starts, it
  // would take one of the four places and be the first to be dropped.
  ASSERT_TRUE(client_.WaitStuck());  // message 1000 is in the client's hands
  // Capacity 4: of 1001..1010 the last four stay; every post returns at once.
  for (std::uint32_t m = 1001; m <= 1010; ++m) EXPECT_TRUE(table_.Post(w, {w, m, 0, 0}));
  // Ten posts into four places: 1001 to 1006 are pushed out, which makes 6. Message 1000 is
  // already with the client and is not counted.
  EXPECT_EQ(host_.dropped_posts(), 6u);
  client_.Block(false);
  ASSERT_TRUE(client_.WaitSent(5));
  std::vector<std::uint32_t> ids;
  for (auto& [id, post] : client_.sent()) ids.push_back(post.message);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1000, 1007, 1008, 1009, 1010}));
}

TEST_F(ClientWindowHostTest, ClosedConnectionsTakeTheirWindowsWithThem) {
  const platform::WindowHandle w1 = Create(1), w2 = Create(1), other = Create(2);
  // Fetched before the close, because afterwards the table no longer finds it; holding it shows
  // how an entry behaves for someone who kept it too long.
  auto entry = table_.Find(w1);
  ASSERT_TRUE(entry);
  client_.Block(true);  // a sender stuck in a client must not hold up the close
  ASSERT_TRUE(table_.Post(w1, {w1, 1555, 0, 0}));
  ASSERT_TRUE(client_.WaitStuck());
  // Lets the client go after 20 ms, from another thread because this one is inside
  // ConnectionClosed. The test thus ends even if the close waits for the send in progress.
  std::thread unblock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client_.Block(false);
  });
  host_.ConnectionClosed(1);
  unblock.join();
  EXPECT_FALSE(entry->IsAlive());
  // A kept entry refuses posts after the close, so nothing can be queued for a connection that is
  // gone.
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
  // Both posts reached the callback, so the refusal of 1126 comes from the callback's false, which
  // the host turns into E_ACCESSDENIED.
  ASSERT_EQ(plug_posts_.size(), 2u);
  EXPECT_EQ(plug_posts_[0].id, 1378u);
  EXPECT_EQ(plug_posts_[0].wparam, 1u);
  EXPECT_EQ(plug_posts_[0].lparam, 9);
}

using platform::SurfaceRect;

TEST_F(ClientWindowHostTest, ASurfaceIsThePixelsTheClientMaps) {
  const platform::WindowHandle w = Create(1);
  auto entry = table_.Find(w);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->Surface());  // not on any screen yet

  ipc::SurfaceReply where;
  platform::UniqueFd block;
  ASSERT_EQ(SetSurface(1, w, 5, 3, &where, &block), com::S_OK);
  EXPECT_EQ(where.width, 5u);
  EXPECT_EQ(where.height, 3u);
  // Four bytes a pixel: 5 * 4 = 20.
  EXPECT_EQ(where.stride, 20u);
  EXPECT_EQ(where.block_size, platform::SurfaceBlockSize(5, 3));
  ASSERT_TRUE(block.valid());
  // The client can neither write the pixels nor change the block's size under the drawer.
  void* writable = ::mmap(nullptr, where.block_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                          block.get(), 0);
  // MAP_SHARED is what makes this a real test: a private writable mapping can be had from a
  // read-only descriptor too, and never changes the block.
  EXPECT_EQ(writable, MAP_FAILED);
  EXPECT_NE(::ftruncate(block.get(), 64), 0);
  EXPECT_NE(::write(block.get(), "x", 1), 1);

  std::shared_ptr<platform::WindowSurface> surface = entry->Surface();
  ASSERT_TRUE(surface);
  EXPECT_EQ(surface->width(), 5);
  EXPECT_EQ(surface->height(), 3);
  EXPECT_EQ(surface->stride(), 20);
  auto mapping = Map(where, std::move(block));
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->pixels()[0], 0);  // starts black
  // Pixel (4, 2): the last of the last row.
  std::uint8_t* p = surface->pixels() + 2 * 20 + 4 * 4;
  p[0] = 0x11, p[1] = 0x22, p[2] = 0x33;
  // The pixel starts at byte 2 * 20 + 4 * 4 = 56, so byte 58 is p[2]. Seeing 0x33 there without
  // any Present shows that both sides look at the same memory and that no copy is made.
  EXPECT_EQ(mapping->pixels()[2 * 20 + 16 + 2], 0x33);

  EXPECT_EQ(mapping->PictureSequence(), 0u);
  surface->Present({0, 0, 5, 3});
  EXPECT_EQ(mapping->PictureSequence(), 1u);
  // The sequence number is in the shared block at once, but the post takes the way through the
  // sender and has to be waited for.
  ASSERT_TRUE(client_.WaitSent(1));
  auto posts = SurfacePosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].window, w);
  EXPECT_EQ(posts[0].message, ipc::kSurfacePaintPost);
  EXPECT_EQ(ipc::UnpackSurfaceArea(posts[0].wparam), (std::array<std::int32_t, 4>{0, 0, 5, 3}));
  // The serial says which surface the area belongs to, since a window may be given a new one while
  // a post is under way.
  EXPECT_EQ(posts[0].lparam, static_cast<std::int64_t>(where.serial));

  // The surface posts' numbers cannot be faked through the window's ordinary messages.
  EXPECT_FALSE(table_.Post(w, {w, ipc::kSurfacePaintPost, 0, 0}));
  EXPECT_FALSE(table_.Post(w, {w, ipc::kSurfaceErasePost, 0, 0}));
}

TEST_F(ClientWindowHostTest, PresentsAndErasesWaitingForTheClientMergeAndPushOutNoMessage) {
  const platform::WindowHandle w = Create(1);
  ipc::SurfaceReply where;
  platform::UniqueFd block;
  ASSERT_EQ(SetSurface(1, w, 64, 48, &where, &block), com::S_OK);
  std::shared_ptr<platform::WindowSurface> surface = table_.Find(w)->Surface();
  ASSERT_TRUE(surface);
  client_.Block(true);
  ASSERT_TRUE(table_.Post(w, {w, 1000, 0, 0}));
  ASSERT_TRUE(client_.WaitStuck());
  // While the client does not read: a flood of pictures and erases, and the outbox's capacity
  // (4) of messages.
  for (int i = 0; i < 500; ++i) {
    // The x range moves through 0-1 up to 9-10 on one row, so the pictures together cover (0,
    // 0)-(10, 1).
    surface->Present({i % 10, 0, i % 10 + 1, 1});
    surface->Erase({2, 2, 3, 3});
  }
  // Joined with the earlier (2, 2)-(3, 3) this gives (2, 2)-(12, 30), the smallest rectangle
  // around both, though most of it was never erased.
  surface->Erase({10, 20, 12, 30});
  for (std::uint32_t m = 1001; m <= 1004; ++m) ASSERT_TRUE(table_.Post(w, {w, m, 0, 0}));
  // The four messages fill the capacity exactly. Had the waiting surface posts taken even one
  // place, a message would have been dropped.
  EXPECT_EQ(host_.dropped_posts(), 0u);
  client_.Block(false);
  // Seven posts: message 1000, the four queued ones, one erase and one paint.
  ASSERT_TRUE(client_.WaitSent(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more may follow
  std::vector<std::uint32_t> messages;
  for (auto& [id, post] : client_.sent()) {
    // Tells the test's own messages from surface posts by number, so the messages used here have
    // to stay at 1000 or above.
    if (post.message >= 1000) messages.push_back(post.message);
  }
  EXPECT_EQ(messages, (std::vector<std::uint32_t>{1000, 1001, 1002, 1003, 1004}));
  auto posts = SurfacePosts();
  ASSERT_EQ(posts.size(), 2u);
  // The erase is told before the paint, whatever order the calls were made in.
  EXPECT_EQ(posts[0].message, ipc::kSurfaceErasePost);
  EXPECT_EQ(ipc::UnpackSurfaceArea(posts[0].wparam), (std::array<std::int32_t, 4>{2, 2, 12, 30}));
  EXPECT_EQ(posts[1].message, ipc::kSurfacePaintPost);
  EXPECT_EQ(ipc::UnpackSurfaceArea(posts[1].wparam), (std::array<std::int32_t, 4>{0, 0, 10, 1}));
  auto mapping = Map(where, std::move(block));
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->PictureSequence(), 500u);  // every picture counted, even if told once
}

TEST_F(ClientWindowHostTest, EraseBlackensTheClippedAreaAndSaysWhich) {
  const platform::WindowHandle w = Create(1);
  ASSERT_EQ(SetSurface(1, w, 6, 5), com::S_OK);
  std::shared_ptr<platform::WindowSurface> surface = table_.Find(w)->Surface();
  ASSERT_TRUE(surface);
  // Five rows of 6 * 4 = 24 bytes, all set, so that any byte the erase touches shows up.
  std::memset(surface->pixels(), 0xFF, 5 * 24);
  surface->Erase({-3, 1, 2, 99});  // clipped to (0, 1)-(2, 5)
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      const std::uint8_t* p = surface->pixels() + y * 24 + x * 4;
      const bool erased = y >= 1 && x < 2;
      // Puts all four bytes together, so the fourth one is checked as well. It is cast before the
      // shift because 0xFF << 24 does not fit in an int.
      const std::uint32_t v =
          p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
      EXPECT_EQ(v, erased ? 0u : 0xFFFFFFFFu) << x << "," << y;
    }
  }
  // Starts at x = 6, which is the width; right and bottom edges are exclusive, so nothing is left
  // after clipping.
  surface->Erase({6, 0, 9, 5});  // wholly outside: nothing to tell
  ASSERT_TRUE(client_.WaitSent(1));
  // Gives a wrong second post time to arrive before the posts are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto posts = SurfacePosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].message, ipc::kSurfaceErasePost);
  EXPECT_EQ(ipc::UnpackSurfaceArea(posts[0].wparam), (std::array<std::int32_t, 4>{0, 1, 2, 5}));
}

TEST_F(ClientWindowHostTest, SurfaceSizesOutsideOneTo4096AreRefused) {
  const platform::WindowHandle w = Create(1);
  struct Case {
    std::int64_t width, height;
  };
  // A single zero side is an error, unlike 0x0, which removes the surface. 0x100000001 becomes 1
  // when cut to 32 bits, so it would slip through if the size were narrowed before the range
  // check.
  for (Case c : {Case{0, 1}, Case{1, 0}, Case{4097, 1}, Case{1, 4097}, Case{-1, 5}, Case{5, -1},
                 Case{0x100000001, 1}}) {
    EXPECT_EQ(SetSurface(1, w, c.width, c.height), com::E_INVALIDARG) << c.width << "x" << c.height;
  }
  EXPECT_FALSE(table_.Find(w)->Surface());
  EXPECT_EQ(SetSurface(1, w, 4096, 1), com::S_OK);
  EXPECT_EQ(SetSurface(1, w, 1, 4096), com::S_OK);
  // Only the window's own client may give it a surface.
  Create(2);
  // Connection 2 has a window by now, so it is refused because `w` is not its own and not for
  // being unknown.
  EXPECT_EQ(SetSurface(2, w, 4, 4), com::E_INVALIDARG);
  EXPECT_EQ(SetSurface(1, w + 1, 4, 4), com::E_INVALIDARG);
}

TEST_F(ClientWindowHostTest, SurfacesGoWithReplacementCloseAndDisconnection) {
  const platform::WindowHandle a = Create(1), b = Create(1), c = Create(1);
  ipc::SurfaceReply first, second, of_b, of_c;
  ASSERT_EQ(SetSurface(1, a, 8, 8, &first), com::S_OK);
  // Keeps the first surface alive past its replacement, as a drawer in the middle of a picture
  // would.
  std::shared_ptr<platform::WindowSurface> held = table_.Find(a)->Surface();
  ASSERT_EQ(SetSurface(1, a, 16, 16, &second), com::S_OK);
  // A fresh serial for each surface lets a client tell late posts for the old one from posts for
  // the new one.
  EXPECT_NE(first.serial, second.serial);
  EXPECT_EQ(table_.Find(a)->Surface()->width(), 16);
  // A drawer that still holds the old one may finish, but nobody hears of it.
  held->pixels()[0] = 1;
  held->Present({0, 0, 1, 1});
  held.reset();

  ASSERT_EQ(SetSurface(1, a, 0, 0), com::S_OK);  // 0x0 takes it away
  EXPECT_FALSE(table_.Find(a)->Surface());

  ASSERT_EQ(SetSurface(1, b, 4, 4, &of_b), com::S_OK);
  ASSERT_EQ(SetSurface(1, c, 4, 4, &of_c), com::S_OK);
  EXPECT_EQ(Run(1, {WindowOp::kClose, b, std::nullopt, std::nullopt, 0, 0, 0}), com::S_OK);
  EXPECT_EQ(SetSurface(1, b, 4, 4), com::E_INVALIDARG);
  host_.ConnectionClosed(1);
  // Absence can only be shown by waiting: a post from the replaced surface would have gone out by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(SurfacePosts().empty());
}

// The limit for one connection is exactly a 100x60 block and a 100x40 block, so one more row in
// either is too much.
class SmallSurfaceBudgetTest : public ClientWindowHostTest {
 protected:
  SmallSurfaceBudgetTest()
      : ClientWindowHostTest(
            4, platform::SurfaceBlockSize(100, 60) + platform::SurfaceBlockSize(100, 40)) {}
};

TEST_F(SmallSurfaceBudgetTest, AConnectionsSurfacesShareOneByteLimit) {
  const platform::WindowHandle a = Create(1), b = Create(1), other = Create(2);
  ASSERT_EQ(SetSurface(1, a, 100, 60), com::S_OK);
  EXPECT_EQ(SetSurface(1, b, 100, 41), com::E_OUTOFMEMORY);
  EXPECT_FALSE(table_.Find(b)->Surface());
  ASSERT_EQ(SetSurface(1, b, 100, 40), com::S_OK);
  // A replacement gives back what it replaces.
  EXPECT_EQ(SetSurface(1, a, 100, 60), com::S_OK);
  // One row over, with `b` still holding its 40.
  EXPECT_EQ(SetSurface(1, a, 100, 61), com::E_OUTOFMEMORY);
  EXPECT_EQ(table_.Find(a)->Surface()->height(), 60);  // the refused one left it as it was
  // Another connection has a limit of its own; a closed window gives its bytes back.
  EXPECT_EQ(SetSurface(2, other, 100, 100), com::S_OK);
  EXPECT_EQ(Run(1, {WindowOp::kClose, b, std::nullopt, std::nullopt, 0, 0, 0}), com::S_OK);
  // With the bytes of `b` returned and its own old block counted out, `a` has the whole limit to
  // itself.
  EXPECT_EQ(SetSurface(1, a, 100, 100), com::S_OK);
}

// Leaves the limit of each connection at its default and makes the shared one small: two 100x100
// blocks and 100 bytes over.
class SmallServerSurfaceLimitTest : public ClientWindowHostTest {
 protected:
  SmallServerSurfaceLimitTest()
      : ClientWindowHostTest(4, ClientWindowHost::kDefaultSurfaceBytesPerConnection,
                             2 * platform::SurfaceBlockSize(100, 100) + 100) {}
};

TEST_F(SmallServerSurfaceLimitTest, AllConnectionsTogetherHaveALimitToo) {
  const platform::WindowHandle a = Create(1), b = Create(2), c = Create(3);
  ASSERT_EQ(SetSurface(1, a, 100, 100), com::S_OK);
  ASSERT_EQ(SetSurface(2, b, 100, 100), com::S_OK);
  // Connection 3 has no surface yet, so its own limit cannot be the reason. The pixels alone need
  // 10 * 10 * 4 = 400 bytes and 100 are left.
  EXPECT_EQ(SetSurface(3, c, 10, 10), com::E_OUTOFMEMORY);
  host_.ConnectionClosed(1);
  // The same request now fits, because a closed connection returns its surfaces' bytes to the
  // shared limit.
  EXPECT_EQ(SetSurface(3, c, 10, 10), com::S_OK);
}

}  // namespace
}  // namespace vidane::server
