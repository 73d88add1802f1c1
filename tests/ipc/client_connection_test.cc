/*
 * Runs a ClientConnection against a bare socket whose far end the test plays by hand, which gives
 * control over how frames are merged, cut short or paired with descriptors. Exchange() blocks
 * until its reply arrives, so each test runs it on a second thread, takes the request with
 * NextRequest(), writes the answer and then collects the result from the future. The request has
 * to be taken before the answer is sent, and the answer must carry the id that the request was
 * given.
 */
#include "ipc/client_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <vector>

#include "ipc/ipc_test_util.h"
#include "ipc/wire_format.h"
#include "platform/lock.h"

namespace vidane::ipc {
namespace {

using testing::Flatten;
using testing::RawFrame;

// A client connection to a scripted server end: the test reads the client's requests and writes
// whatever replies it likes, merged into one send or not.
class ClientConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::MakeTempHome();
    ASSERT_FALSE(home_.empty());
    const std::string path = home_ + "/socket";
    auto listening = ListenUnix(path, 1);
    ASSERT_TRUE(listening) << listening.error().message;
    // Connecting before accepting works on a single thread because the kernel queues the
    // connection in the listener's backlog. The listener closes at the end of SetUp; the accepted
    // socket lives on without it.
    auto client = ClientConnection::Connect(path);
    ASSERT_TRUE(client) << client.error().message;
    client_ = std::move(client.value());
    server_ = UniqueFd(::accept4(listening->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server_.valid());
  }
  void TearDown() override {
    // The client goes first, while the server end is still open.
    client_.reset();
    std::filesystem::remove_all(home_);
  }

  // The next request from the client.
  RawFrame NextRequest() {
    RawFrame f;
    std::uint8_t head[kFrameHeaderSize];
    EXPECT_EQ(ReadExact(server_.get(), head, sizeof head), ReadOutcome::kOk);
    EXPECT_EQ(ParseFrameHeader(head, &f.header), ParseStatus::kFrame);
    // The fixed-size header gives the payload's length, so the buffer can only be sized after the
    // header is parsed.
    f.payload.resize(f.header.length);
    EXPECT_EQ(ReadExact(server_.get(), f.payload.data(), f.payload.size()), ReadOutcome::kOk);
    return f;
  }
  // Hands all bytes to the kernel in one call, so frames joined by the caller stay together.
  // MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that would end
  // the test process.
  void Send(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(server_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  std::string home_;
  std::unique_ptr<ClientConnection> client_;
  UniqueFd server_;
};

TEST_F(ClientConnectionTest, APostSentWithAReplyReachesItsHandler) {
  // The handler runs on the connection's background reader while the test thread polls `posted`,
  // so both take this lock.
  platform::Lock mu;
  std::vector<std::uint8_t> posted;
  client_->SetWindowPostHandler([&](std::span<const std::uint8_t> record) {
    platform::LockHolder hold(mu);
    posted.assign(record.begin(), record.end());
  });
  const std::uint32_t id = client_->NewRequestId();
  // The async policy matters: a deferred call would not start until get(), and NextRequest() would
  // wait forever for a request.
  auto result = std::async(std::launch::async, [&] {
    return client_->Exchange(id, EncodeRelease(id, 1), FrameType::kReleaseReply);
  });
  EXPECT_EQ(NextRequest().header.request_id, id);
  auto bytes = Flatten(EncodeStatusReply(FrameType::kReleaseReply, id, com::S_FALSE));
  const std::vector<std::uint8_t> record = {4, 5, 6};
  // A post answers no request, so it carries id 0. Appended to the reply, it may already be read
  // by the time the caller has its answer, and must not be lost then.
  auto post = Flatten(EncodeRecord(FrameType::kWindowPost, 0, record));
  bytes.insert(bytes.end(), post.begin(), post.end());
  Send(bytes);
  auto payload = result.get();
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(DecodeStatusReply(payload->bytes()), com::S_FALSE);
  // Nobody calls any more: the background reader finds the post where the caller left it.
  EXPECT_TRUE(testing::WaitFor([&] {
    platform::LockHolder hold(mu);
    return posted == record;
  }));
}

// Each round sends a post and then the reply, with or without a descriptor on either. In the
// second case the post carries one and the reply does not, so the caller must get none. All rounds
// share one connection, so a descriptor left over from one would show up in the next.
TEST_F(ClientConnectionTest, ADescriptorGoesOnlyToTheFrameItCameWith) {
  struct Case {
    const char* name;
    bool post_carries;   // a stray descriptor on the post before the reply
    bool reply_carries;  // the window reply's own
  } cases[] = {
      {"reply's own after a post", false, true},
      {"stray one on the post before", true, false},
      {"both", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The guards take over both ends at once, since `fds` is overwritten by the next pipe.
    UniqueFd stray(fds[0]), stray_w(fds[1]);
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd own(fds[0]), own_w(fds[1]);
    const std::uint32_t id = client_->NewRequestId();
    const std::vector<std::uint8_t> record = {1};
    auto result = std::async(std::launch::async, [&] {
      return client_->Exchange(id, EncodeRecord(FrameType::kRegisterWindow, id, record),
                               FrameType::kRegisterWindowReply);
    });
    NextRequest();
    ASSERT_TRUE(SendFrame(server_.get(), EncodeRecord(FrameType::kWindowPost, 0, record),
                          c.post_carries ? stray.get() : -1)
                    .ok());
    ASSERT_TRUE(SendFrame(server_.get(), EncodeRecordReply(id, com::S_OK, record),
                          c.reply_carries ? own.get() : -1)
                    .ok());
    auto payload = result.get();
    ASSERT_TRUE(payload) << payload.error().message;
    ASSERT_EQ(payload->descriptor.valid(), c.reply_carries);
    if (c.reply_carries) {
      struct stat got = {};
      struct stat want = {};
      ASSERT_EQ(::fstat(payload->descriptor.get(), &got), 0);
      ASSERT_EQ(::fstat(own.get(), &want), 0);
      // A passed descriptor usually has another number than the one sent, so the inode is
      // compared: each pipe has its own.
      EXPECT_EQ(got.st_ino, want.st_ino);
    }
  }
}

TEST_F(ClientConnectionTest, ALargeBlockIsReadIntoTheCallersBlock) {
  std::vector<std::uint8_t> sent(1 << 20);
  // The pattern repeats only every 256 bytes (7, 38, 69 and so on), so bytes that are dropped or
  // shifted by less than that show up.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 31 + 7);
  // The reply carries 1048576 bytes both times. The caller's block first matches that and is then
  // one byte short.
  for (std::size_t size : {sent.size(), sent.size() - 1}) {
    SCOPED_TRACE(::testing::Message() << "caller's block " << size);
    std::vector<std::uint8_t> block(size);
    const std::uint32_t id = client_->NewRequestId();
    auto result = std::async(std::launch::async, [&] {
      // A release request stands in for a call here: the scripted server does not look at it, and
      // the reply is matched by its id and the frame type given.
      return client_->Exchange(id, EncodeRelease(id, 1), FrameType::kCallReply, block);
    });
    NextRequest();
    // The other thread must already be reading, as a frame this large can exceed the socket's
    // buffer and block the sender.
    ASSERT_TRUE(SendFrame(server_.get(), EncodeCallReply(id, com::S_OK, sent.data(),
                                                         static_cast<std::int32_t>(sent.size())))
                    .ok());
    auto payload = result.get();
    ASSERT_TRUE(payload) << payload.error().message;
    // Only a block that comes back with the caller's size goes there; another is read whole.
    if (size == sent.size()) {
      EXPECT_TRUE(payload->block_in_place);
      // The payload keeps only the head of the reply, because the block's bytes went straight to
      // the caller.
      EXPECT_EQ(payload->size, kCallReplyHeadSize);
      EXPECT_EQ(block, sent);
    } else {
      EXPECT_FALSE(payload->block_in_place);
      auto reply = DecodeCallReply(payload->bytes());
      ASSERT_TRUE(reply);
      EXPECT_TRUE(std::equal(sent.begin(), sent.end(), reply->param2.bytes.begin(),
                             reply->param2.bytes.end()));
    }
  }
}

// The header promises one byte more than arrives. Bytes sent before the close are still delivered,
// so the client meets the end of the stream inside the payload. The call has to fail and the
// connection to count as closed, since no frame boundary is left to go on from.
TEST_F(ClientConnectionTest, APeerClosingMidReplyFailsTheCall) {
  const std::uint32_t id = client_->NewRequestId();
  auto result = std::async(std::launch::async, [&] {
    return client_->Exchange(id, EncodeRelease(id, 1), FrameType::kReleaseReply);
  });
  NextRequest();
  auto bytes = Flatten(EncodeStatusReply(FrameType::kReleaseReply, id, com::S_OK));
  bytes.pop_back();
  Send(bytes);
  server_.Reset();
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(client_->closed());
}

}  // namespace
}  // namespace vidane::ipc
