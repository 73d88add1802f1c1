// The transport end to end, with the server in the test process: a test IVidaneCtrl behind the
// server, reached through proxies and through a raw socket client.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <random>

#include "com/class_objects.h"
#include "com/class_table.h"
#include "com/com_ptr.h"
#include "ipc/activation.h"
#include "ipc/client_channel.h"
#include "ipc/echo_ctrl.h"
#include "ipc/ipc_test_util.h"
#include "ipc/server.h"
#include "ipc/socket_dir.h"

namespace vidane::ipc {
namespace {

using com::ComPtr;
using com::HRESULT;
using testing::EchoLog;
using testing::Log;
using testing::RawClient;
using testing::WaitFor;

// Records what arrives through the window channel.
class WindowRecorder : public ClientWindowHandler {
 public:
  // Answers with the record reversed.
  HRESULT RegisterWindow(ConnectionId id, std::span<const std::uint8_t> record,
                         std::vector<std::uint8_t>* reply, UniqueFd*) override {
    // The server calls in from its own threads while the test reads the results, so each access
    // takes the lock and the getters return copies.
    platform::LockHolder l(mu_);
    registered_from_ = id;
    record_.assign(record.begin(), record.end());
    reply->assign(record.rbegin(), record.rend());
    return com::S_OK;
  }
  void ConnectionClosed(ConnectionId id) override {
    platform::LockHolder l(mu_);
    closed_.push_back(id);
  }
  ConnectionId registered_from() {
    platform::LockHolder l(mu_);
    return registered_from_;
  }
  std::vector<std::uint8_t> record() {
    platform::LockHolder l(mu_);
    return record_;
  }
  bool closed(ConnectionId id) {
    platform::LockHolder l(mu_);
    return std::find(closed_.begin(), closed_.end(), id) != closed_.end();
  }

 private:
  platform::Lock mu_;
  // Stays 0 until a window is registered, which lets a test tell whether a real connection id
  // arrived.
  ConnectionId registered_from_ GUARDED_BY(mu_) = 0;
  std::vector<std::uint8_t> record_ GUARDED_BY(mu_);
  // Ids are only added, so a test may ask about a closed connection at any time after the fact.
  std::vector<ConnectionId> closed_ GUARDED_BY(mu_);
};

// Each test gets its own home directory, class object and server. The class object is registered
// suspended, the server is started, and only then is the class resumed, which makes the server
// listen. TearDown goes the other way: the server stops before the class object is revoked.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::MakeTempHome();
    ASSERT_FALSE(home_.empty());
    runtime_dir_ = home_ + "/run";
    // The log is one object for the whole process, so what an earlier test left in it is reset
    // here. The live count is not reset but must already be 0; otherwise an earlier test leaked an
    // object.
    Log().OpenGate();
    Log().calls = 0;
    ASSERT_EQ(Log().live, 0);
    ASSERT_EQ(com::RegisterClassObject(CLSID_VidaneCtrl, factory_.Get(),
                                       com::kRegclsMultipleUse | com::kRegclsSuspended, &cookie_),
              com::S_OK);
    ServerOptions options;
    options.runtime_dir = runtime_dir_;
    server_ = std::make_unique<Server>(options, &windows_);
    auto started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_FALSE(server_->listening());  // the class object is still suspended
    com::ResumeClassObjects();
    // Listening follows the resume with some delay, so it is polled for; a client that connected
    // at once might find no socket.
    ASSERT_TRUE(WaitFor([&] { return server_->listening(); }));
  }

  void TearDown() override {
    // A test that ended early may have left a call waiting at the gate, so it is let go before the
    // server stops.
    Log().OpenGate();
    server_->Stop();
    server_.reset();
    com::RevokeClassObject(cookie_);
    // With the server stopped and gone, no test object may be left, whatever the clients did or
    // failed to release.
    EXPECT_EQ(Log().live, 0);
    std::filesystem::remove_all(home_);
  }

  // Returns null on failure and records the failure itself, with the activation's message; tests
  // still check the pointer before using it.
  ComPtr<IVidaneCtrl> Activate() {
    ComPtr<IVidaneCtrl> p;
    std::string message;
    ActivationOptions options;
    options.runtime_dir = runtime_dir_;
    HRESULT hr = ActivateLocalServer(CLSID_VidaneCtrl, IVidaneCtrl::kIid,
                                     p.ReleaseAndGetVoidAddressOf(), options, &message);
    EXPECT_EQ(hr, com::S_OK) << message;
    return p;
  }

  std::string socket_path() const { return SocketPath(runtime_dir_); }

  std::string home_, runtime_dir_;
  ComPtr<com::IClassFactory> factory_ = com::MakeClassFactory<testing::EchoCtrl>();
  com::ClassObjectCookie cookie_ = 0;
  // Declared before server_, which is given its address: members are destroyed in reverse order,
  // so the handler outlives the server.
  WindowRecorder windows_;
  std::unique_ptr<Server> server_;
};

// The same sum that EchoCtrl computes, cut to a byte. For in2 = 1 and param {10, 20, 30} at i = 0,
// ~1 is 254 as a byte, and 254 + 10 = 264 wraps to 8. At i = 3 the index wraps to param[0] again.
std::uint8_t Expected(std::uint8_t in2, const std::vector<std::uint8_t>& param, std::size_t i) {
  return static_cast<std::uint8_t>(~in2 + (param.empty() ? 0 : param[i % param.size()]));
}

// Runs 18 cases: both methods, with each block null, empty or filled. A null pointer and a valid
// pointer with size 0 must reach the object as different things.
TEST_F(TransportTest, BlocksRoundTripWithNullAndEmptyKeptApart) {
  ComPtr<IVidaneCtrl> p = Activate();
  ASSERT_TRUE(p);
  enum Kind { kNull, kEmpty, kData };
  for (bool query : {false, true}) {
    for (Kind k1 : {kNull, kEmpty, kData}) {
      for (Kind k2 : {kNull, kEmpty, kData}) {
        SCOPED_TRACE(::testing::Message()
                     << "query " << query << " param " << k1 << " param2 " << k2);
        std::vector<std::uint8_t> param = {10, 20, 30};
        // The call overwrites param2 in place, so a copy is kept to compute the expected bytes
        // from.
        std::vector<std::uint8_t> param2 = {1, 2, 3, 4, 5}, original = param2;
        std::uint8_t empty_slot = 0;
        const std::uint8_t* p1 = k1 == kNull ? nullptr : k1 == kEmpty ? &empty_slot : param.data();
        std::int32_t n1 = k1 == kData ? 3 : 0;
        std::uint8_t* p2 = k2 == kNull ? nullptr : k2 == kEmpty ? &empty_slot : param2.data();
        std::int32_t n2 = k2 == kData ? 5 : 0;
        HRESULT hr =
            query ? p->Query(77, -5, 3, p1, n1, p2, n2) : p->SendCommand(77, -5, 3, p1, n1, p2, n2);
        EXPECT_EQ(hr, com::S_OK);
        EchoLog::Call last = Log().Last();
        EXPECT_EQ(last.query, query);
        EXPECT_EQ(last.command, 77);
        EXPECT_EQ(last.sub_command, -5);
        EXPECT_EQ(last.flags, 3);
        EXPECT_EQ(last.param_null, k1 == kNull);
        EXPECT_EQ(last.param2_null, k2 == kNull);
        EXPECT_EQ(last.param_size, n1);
        EXPECT_EQ(last.param2_size, n2);
        // 10 + 20 + 30 = 60 shows that the bytes themselves arrived, not just the size.
        EXPECT_EQ(last.param_sum, k1 == kData ? 60u : 0u);
        if (k2 == kData) {
          std::vector<std::uint8_t> used = k1 == kData ? param : std::vector<std::uint8_t>{};
          for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(param2[i], Expected(original[i], used, i));
        }
        // The proxy was given a valid pointer but size 0, so it must not write through it.
        EXPECT_EQ(empty_slot, 0);
      }
    }
  }
  // The object's own status comes back unchanged.
  EXPECT_EQ(p->SendCommand(testing::kFailCommand, 0, 0, nullptr, 0, nullptr, 0), com::S_FALSE);
}

TEST_F(TransportTest, SixteenMiBBlocksCross) {
  ComPtr<IVidaneCtrl> p = Activate();
  ASSERT_TRUE(p);
  std::vector<std::uint8_t> param(kMaxBlockSize), param2(kMaxBlockSize);
  // The two patterns differ on purpose: param changes with each byte and param2 once every 256
  // bytes, so swapped or shifted blocks would not give the expected result.
  for (std::size_t i = 0; i < param.size(); ++i) {
    param[i] = static_cast<std::uint8_t>(i * 7 + 1);
    param2[i] = static_cast<std::uint8_t>(i >> 8);
  }
  const std::vector<std::uint8_t> original = param2;
  ASSERT_EQ(p->Query(1, 0, 0, param.data(), kMaxBlockSize, param2.data(), kMaxBlockSize),
            com::S_OK);
  // Mismatches are counted, because an expectation per byte could print millions of failures.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < param2.size(); ++i)
    wrong += param2[i] != Expected(original[i], param, i);
  EXPECT_EQ(wrong, 0u);

  const int calls = Log().calls;
  // One byte over the limit is refused, and the unchanged call count below shows that the object
  // was never reached.
  EXPECT_EQ(p->SendCommand(1, 0, 0, param.data(), kMaxBlockSize + 1, nullptr, 0),
            com::E_INVALIDARG);
  EXPECT_EQ(Log().calls, calls);
}

// Pairs of blocks that break the size rules, tried once through the proxy and once as raw frames,
// since both ends must refuse them on their own.
struct BadBlocks {
  const char* name;
  bool null1;
  std::int32_t n1;
  bool null2;
  std::int32_t n2;
};
// INT32_MIN has its own row because its negation does not fit in 32 bits, so a check that negates
// the size could miss it.
constexpr BadBlocks kBadBlocks[] = {
    {"negative param size", false, -1, false, 0},
    {"negative param2 size", false, 0, false, -4},
    {"most negative size", false, INT32_MIN, false, 0},
    {"null param with size", true, 4, false, 0},
    {"null param2 with size", false, 0, true, 4},
};

TEST_F(TransportTest, ProxyRefusesBadBlocksWithoutCalling) {
  ComPtr<IVidaneCtrl> p = Activate();
  ASSERT_TRUE(p);
  std::uint8_t a[8] = {}, b[8] = {};
  for (const BadBlocks& c : kBadBlocks) {
    const int calls = Log().calls;
    EXPECT_EQ(p->SendCommand(1, 0, 0, c.null1 ? nullptr : a, c.n1, c.null2 ? nullptr : b, c.n2),
              com::E_INVALIDARG)
        << c.name;
    EXPECT_EQ(p->Query(1, 0, 0, c.null1 ? nullptr : a, c.n1, c.null2 ? nullptr : b, c.n2),
              com::E_INVALIDARG)
        << c.name;
    EXPECT_EQ(Log().calls, calls) << c.name;
  }
  // The refusals must leave the proxy usable, so an ordinary call follows.
  EXPECT_EQ(p->Query(1, 0, 0, a, 8, b, 8), com::S_OK);
}

// The raw client sends the bad sizes that a proxy would stop, so the server's own checks are what
// is tested. Bad arguments get a normal reply with an error status and keep the connection, unlike
// malformed frames.
TEST_F(TransportTest, StubRefusesBadBlocksAndUnknownObjects) {
  RawClient raw(socket_path());
  ActivateReply a = raw.Activate();
  ASSERT_EQ(a.status, com::S_OK);
  std::uint8_t buf1[8] = {}, buf2[8] = {};
  std::vector<std::uint8_t> keep;
  for (const BadBlocks& c : kBadBlocks) {
    CallArgs args;
    args.object_id = a.object_id;
    args.param = c.null1 ? nullptr : buf1;
    args.param_size = c.n1;
    args.param2 = c.null2 ? nullptr : buf2;
    args.param2_size = c.n2;
    const int calls = Log().calls;
    auto reply = raw.Call(args, &keep);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, com::E_INVALIDARG) << c.name;
    EXPECT_FALSE(reply->param2.present) << c.name;
    EXPECT_EQ(Log().calls, calls) << c.name;
  }
  CallArgs unknown;
  // This connection has activated a single object, so an id 100 higher names none.
  unknown.object_id = a.object_id + 100;
  auto reply = raw.Call(unknown, &keep);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, com::RPC_E_DISCONNECTED);

  // The connection is still good.
  CallArgs good;
  good.object_id = a.object_id;
  good.param2 = buf2;
  good.param2_size = 8;
  reply = raw.Call(good, &keep);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, com::S_OK);
  EXPECT_EQ(reply->param2.size, 8);
}

// Each case activates an object, sends one broken frame and expects the server to hang up on that
// client alone. The bystander must keep its object and still be answered after each case.
TEST_F(TransportTest, MalformedFramesCloseOnlyThatConnection) {
  ComPtr<IVidaneCtrl> bystander = Activate();
  ASSERT_TRUE(bystander);

  // Takes the bytes by value and returns the changed copy, so the frames the cases start from stay
  // intact. Offset 0 lies in the magic, 4 in the version, 6 in the type, and 12 is the low byte of
  // the payload length.
  auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  const auto release = testing::Flatten(EncodeRelease(1, 1));
  const auto activate = testing::Flatten(EncodeActivate(1, {CLSID_VidaneCtrl, IVidaneCtrl::kIid}));
  std::uint8_t block[4] = {1, 2, 3, 4};
  CallArgs args;
  args.object_id = 1;
  args.param = block;
  args.param_size = 4;
  const auto call = testing::Flatten(EncodeCall(1, args));
  auto short_activate = activate;
  short_activate.pop_back();
  short_activate[12] = 31;  // length and payload agree, but an activation is 32 bytes
  auto overlong_block = call;
  overlong_block[kFrameHeaderSize + 24] = 5;  // declares one byte more than follows
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // A cut-off frame is not wrong in itself, since the rest could still come. Closing the writing
    // side tells the server that nothing more will follow.
    bool close_for_writing;
  } cases[] = {
      {"bad magic", with(release, 0, 'X'), false},
      {"bad version", with(release, 4, 9), false},
      {"unknown type", with(release, 6, 42), false},
      {"reply type from a client",
       with(release, 6, static_cast<std::uint8_t>(FrameType::kCallReply)), false},
      {"window post from a client",
       with(release, 6, static_cast<std::uint8_t>(FrameType::kWindowPost)), false},
      {"length over the type's limit", with(activate, 12, 33), false},
      {"activation of the wrong size", short_activate, false},
      {"block longer than the frame", overlong_block, false},
      {"truncated frame", std::vector<std::uint8_t>(call.begin(), call.end() - 2), true},
      {"truncated header", std::vector<std::uint8_t>(call.begin(), call.begin() + 7), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(socket_path());
    ASSERT_EQ(raw.Activate().status, com::S_OK);
    // One object of the bystander and one of this client.
    EXPECT_EQ(Log().live, 2);
    raw.Send(c.bytes);
    if (c.close_for_writing) raw.CloseForWriting();
    // A byte of any answer would make this false, so the server must close without replying.
    EXPECT_TRUE(raw.ClosedByServer());
    // Its object went with it; the other client's did not.
    EXPECT_TRUE(WaitFor([] { return Log().live == 1; }, std::chrono::seconds(1)));
    EXPECT_EQ(bystander->Query(1, 0, 0, nullptr, 0, nullptr, 0), com::S_OK);
  }
}

// 4 clients with 4 threads each make 40 calls, 640 in all, and each checks its own answer, so
// replies handed to the wrong caller show up as wrong bytes.
TEST_F(TransportTest, ManyThreadsOfManyClientsCallAtOnce) {
  constexpr int kClients = 4, kThreadsPerClient = 4, kCalls = 40;
  std::vector<ComPtr<IVidaneCtrl>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Activate());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    for (int t = 0; t < kThreadsPerClient; ++t) {
      // c and t are copied because the loops change them while the thread runs; the rest is shared
      // by reference and outlives the threads, which are joined below.
      threads.emplace_back([&, c, t] {
        // Each thread gets its own repeatable sequence: client 2, thread 3 has seed 203, and no
        // other pair gives the same number.
        std::mt19937 rng(static_cast<unsigned>(c * 100 + t));
        for (int k = 0; k < kCalls; ++k) {
          // param has 1 to 300 bytes, so it is never empty, while param2 has 0 to 4999 and may be.
          std::vector<std::uint8_t> param(1 + rng() % 300), param2(rng() % 5000);
          for (auto& b : param) b = static_cast<std::uint8_t>(rng());
          for (auto& b : param2) b = static_cast<std::uint8_t>(rng());
          auto original = param2;
          HRESULT hr =
              clients[c]->Query(k, t, 0, param.data(), static_cast<std::int32_t>(param.size()),
                                param2.data(), static_cast<std::int32_t>(param2.size()));
          if (hr != com::S_OK) ++wrong;
          for (std::size_t i = 0; i < param2.size(); ++i) {
            if (param2[i] != Expected(original[i], param, i)) {
              ++wrong;
              break;
            }
          }
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Log().calls, kClients * kThreadsPerClient * kCalls);
}

TEST_F(TransportTest, ABlockedCallHoldsUpNoOtherCall) {
  ComPtr<IVidaneCtrl> a = Activate(), b = Activate();
  // The gate must be closed before the thread starts, or the blocking call could run straight
  // through.
  Log().CloseGate();
  std::thread blocked([&] {
    EXPECT_EQ(a->SendCommand(testing::kBlockCommand, 0, 0, nullptr, 0, nullptr, 0), com::S_OK);
  });
  // Without this wait the calls below might be answered before the other one is blocked, and would
  // prove nothing.
  Log().WaitBlocked(1);
  // Another client, and another thread of the same client, are answered meanwhile.
  EXPECT_EQ(b->Query(1, 0, 0, nullptr, 0, nullptr, 0), com::S_OK);
  EXPECT_EQ(a->Query(1, 0, 0, nullptr, 0, nullptr, 0), com::S_OK);
  Log().OpenGate();
  blocked.join();
}

// Requests that reach the server in one piece are read together; the second must still be run by
// another thread while the first is held up.
TEST_F(TransportTest, RequestsSentTogetherRunApart) {
  RawClient raw(socket_path());
  ASSERT_EQ(raw.Activate().status, com::S_OK);
  CallArgs blocked, quick;
  // The activation reply's id is not kept; the test relies on the first object activated having id
  // 1.
  blocked.object_id = quick.object_id = 1;
  blocked.command = testing::kBlockCommand;
  quick.command = 1;
  std::vector<std::uint8_t> both = testing::Flatten(EncodeCall(10, blocked));
  const auto second = testing::Flatten(EncodeCall(11, quick));
  both.insert(both.end(), second.begin(), second.end());
  Log().CloseGate();
  raw.Send(both);
  // The gate is still closed, so the only reply that can come is the one to the second request. A
  // server that ran the two in turn would send nothing until the receive timed out.
  auto first_reply = raw.Receive();
  ASSERT_TRUE(first_reply);
  EXPECT_EQ(first_reply->header.request_id, 11u);
  Log().OpenGate();
  auto last_reply = raw.Receive();
  ASSERT_TRUE(last_reply);
  EXPECT_EQ(last_reply->header.request_id, 10u);
}

// A request that arrives in pieces is answered once it is whole, wherever it was cut.
TEST_F(TransportTest, RequestsArrivingInPiecesAreAnswered) {
  RawClient raw(socket_path());
  ASSERT_EQ(raw.Activate().status, com::S_OK);
  std::uint8_t block[3] = {1, 2, 3};
  CallArgs args;
  args.object_id = 1;
  args.command = 1;
  args.param2 = block;
  args.param2_size = 3;
  std::uint32_t id = 20;
  // The cuts fall twice inside the header, right behind it, one byte into the payload and further
  // into the payload.
  for (std::size_t cut : {std::size_t{1}, std::size_t{7}, kFrameHeaderSize,
                          kFrameHeaderSize + 1, kFrameHeaderSize + 33}) {
    SCOPED_TRACE(::testing::Message() << "cut at " << cut);
    // The id is raised first, so the five requests carry 21 to 25, and each reply can be matched
    // to the request just sent.
    const auto bytes = testing::Flatten(EncodeCall(++id, args));
    raw.Send(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut));
    // Long enough for the server to read the first piece on its own, most of the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    raw.Send(std::vector<std::uint8_t>(bytes.begin() + cut, bytes.end()));
    auto reply = raw.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.request_id, id);
    auto call = DecodeCallReply(reply->payload);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, com::S_OK);
  }
}

TEST_F(TransportTest, ReleaseReachesTheServerBeforeItReturns) {
  ComPtr<IVidaneCtrl> p = Activate();
  // Both pointers share one proxy, so dropping the first must not release the server's object.
  ComPtr<IVidaneCtrl> q = p;
  EXPECT_EQ(Log().live, 1);
  p = nullptr;
  EXPECT_EQ(Log().live, 1);
  q = nullptr;
  // Read at once, with no polling: the last release has to wait until the server has let the
  // object go.
  EXPECT_EQ(Log().live, 0);
}

TEST_F(TransportTest, ClosedConnectionReleasesItsObjects) {
  RawClient raw(socket_path());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(raw.Activate().status, com::S_OK);
  EXPECT_EQ(Log().live, 3);
  // No release frames are sent; the closed socket alone has to free all three objects.
  raw.Close();
  EXPECT_TRUE(WaitFor([] { return Log().live == 0; }, std::chrono::seconds(1)));
}

// The request bytes and the address are built before the fork. The child of a process with threads
// may use only async-signal-safe calls, as another thread could have held the allocator's lock at
// the fork.
TEST_F(TransportTest, KilledClientHasItsObjectsReleased) {
  const auto activate = testing::Flatten(EncodeActivate(1, {CLSID_VidaneCtrl, IVidaneCtrl::kIid}));
  const std::string path = socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte copies the terminating null. The path must fit in sun_path, which the short
  // temporary directory ensures.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent has threads.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    if (::write(fd, activate.data(), activate.size()) != static_cast<ssize_t>(activate.size()))
      ::_exit(3);
    // An activation reply is a header and 8 bytes of payload. Reading it whole means the object
    // exists before the parent is told.
    std::uint8_t reply[kFrameHeaderSize + 8];
    std::size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = ::read(fd, reply + got, sizeof reply - got);
      if (n <= 0) ::_exit(4);
      got += static_cast<std::size_t>(n);
    }
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(5);
    // Keeps the connection open until the parent kills the process.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char one = 0;
  // The parent has closed its own write end, so a child that exits early makes this read return 0
  // and fail the test instead of hanging it.
  ASSERT_EQ(::read(ready[0], &one, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(Log().live, 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The kernel closes the killed process's socket, and the server has to notice that by itself.
  EXPECT_TRUE(WaitFor([] { return Log().live == 0; }, std::chrono::seconds(1)));
}

TEST_F(TransportTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Let the other user reach the socket, so that only the credential check stands in its way.
  ASSERT_EQ(::chmod(home_.c_str(), 0711), 0);
  // 0711 lets others pass through the directory without listing it, and connecting to a Unix
  // socket needs the write permission that 0666 grants.
  ASSERT_EQ(::chmod(runtime_dir_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);
  const auto activate = testing::Flatten(EncodeActivate(1, {CLSID_VidaneCtrl, IVidaneCtrl::kIid}));
  const std::string path = socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups go first and the user id last: once the user id is no longer root's, the process may
    // not change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The connection itself must succeed. Exit code 10 means the change of user failed, 11 the
    // connect, and 12 that the server answered instead of closing.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    (void)!::send(fd, activate.data(), activate.size(), MSG_NOSIGNAL);
    std::uint8_t b;
    ssize_t n = ::read(fd, &b, 1);
    // Closed without an answer (a reset when the request was still unread).
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Log().live, 0);
  EXPECT_TRUE(Activate());  // the server's own user is still served
}

// Suspending removes the socket and refuses new objects, even on a connection already accepted,
// while calls on existing objects go on. Resuming brings the socket back.
TEST_F(TransportTest, SuspendedClassObjectRefusesActivation) {
  ComPtr<IVidaneCtrl> before = Activate();
  RawClient early(socket_path());
  // Taken in before the suspension; one still waiting to be accepted would only see the socket
  // close (which the activation also takes for a server on its way out).
  ASSERT_TRUE(WaitFor([&] { return server_->connection_count() == 2; }));
  com::SuspendClassObjects();
  ASSERT_TRUE(WaitFor([&] { return !server_->listening(); }));
  struct stat st {};
  EXPECT_NE(::lstat(socket_path().c_str(), &st), 0);  // no socket: new clients start a server

  EXPECT_EQ(early.Activate().status, com::CO_E_SERVER_EXEC_FAILURE);
  EXPECT_EQ(before->Query(1, 0, 0, nullptr, 0, nullptr, 0), com::S_OK);
  ComPtr<IVidaneCtrl> none;
  ActivationOptions options;
  options.runtime_dir = runtime_dir_;
  std::string message;
  // No server to ask and no registered command to start one.
  SetLocalServerLookup([](const com::CLSID&) -> Result<std::string> {
    return Error{ENOENT, "not registered"};
  });
  // With no socket to connect to, the activation turns to the registered command, and the lookup's
  // error has to reach the caller's message.
  EXPECT_EQ(ActivateLocalServer(CLSID_VidaneCtrl, IVidaneCtrl::kIid,
                                none.ReleaseAndGetVoidAddressOf(), options, &message),
            com::REGDB_E_CLASSNOTREG);
  EXPECT_NE(message.find("not registered"), std::string::npos) << message;
  // The lookup is set for the whole process, so the one installed here must not stay for later
  // tests.
  SetLocalServerLookup(nullptr);

  com::ResumeClassObjects();
  ASSERT_TRUE(WaitFor([&] { return server_->listening(); }));
  EXPECT_TRUE(Activate());
}

// A server shutting down suspends its class object and later revokes it; a client that connected
// just before must be sent on to a new server in both steps, never told the class is unknown.
TEST_F(TransportTest, AClientMeetingTheWithdrawalIsSentToANewServer) {
  // One client for each step: the first asks while the class is suspended, the second after it has
  // been revoked.
  RawClient suspended(socket_path()), revoked(socket_path());
  ASSERT_TRUE(WaitFor([&] { return server_->connection_count() == 2; }));  // both accepted
  com::SuspendClassObjects();
  EXPECT_EQ(suspended.Activate().status, com::CO_E_SERVER_EXEC_FAILURE);
  ASSERT_EQ(com::RevokeClassObject(cookie_), com::S_OK);
  EXPECT_EQ(revoked.Activate().status, com::CO_E_SERVER_EXEC_FAILURE);
  // Classes the server never serves are still unknown to it.
  EXPECT_EQ(revoked.Activate(com::GuidLiteral("{00000000-1111-2222-3333-444444444444}")).status,
            com::REGDB_E_CLASSNOTREG);
  // Registered without the suspended flag, so the server listens again with no resume. The new
  // cookie replaces the revoked one, which lets TearDown revoke the registration that is in force.
  ASSERT_EQ(com::RegisterClassObject(CLSID_VidaneCtrl, factory_.Get(), com::kRegclsMultipleUse,
                                     &cookie_),
            com::S_OK);
  ASSERT_TRUE(WaitFor([&] { return server_->listening(); }));
  EXPECT_TRUE(Activate());
}

TEST_F(TransportTest, ActivationAnswersForOtherClassesAndInterfaces) {
  RawClient raw(socket_path());
  EXPECT_EQ(raw.Activate(com::GuidLiteral("{00000000-1111-2222-3333-444444444444}")).status,
            com::REGDB_E_CLASSNOTREG);
  ComPtr<com::IUnknown> unknown;
  ActivationOptions options;
  options.runtime_dir = runtime_dir_;
  ASSERT_EQ(ActivateLocalServer(CLSID_VidaneCtrl, com::IUnknown::kIid,
                                unknown.ReleaseAndGetVoidAddressOf(), options, nullptr),
            com::S_OK);
  // Only IUnknown was asked for, so reaching IVidaneCtrl now shows that the proxy answers later
  // interface queries, and the one below that it still refuses interfaces it lacks.
  EXPECT_TRUE(unknown.As<IVidaneCtrl>());
  EXPECT_FALSE(unknown.As<com::IClassFactory>());
  // Starts as a non-null value, so that the check below proves a failed activation sets the result
  // to null.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(ActivateLocalServer(CLSID_VidaneCtrl, com::IClassFactory::kIid, &out, options, nullptr),
            com::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST_F(TransportTest, CoCreateInstanceReachesTheLocalServer) {
  ::setenv("VIDANE_HOME", home_.c_str(), 1);
  // CoCreateInstance takes no runtime directory, so the activator finds the server through
  // VIDANE_HOME, whose run subdirectory is the one the fixture uses. Both settings affect the
  // whole process and are undone at the end.
  InstallLocalServerActivator();
  ComPtr<IVidaneCtrl> p;
  EXPECT_EQ(com::CoCreateInstance(CLSID_VidaneCtrl, nullptr, com::kClsctxLocalServer,
                                  IVidaneCtrl::kIid, p.ReleaseAndGetVoidAddressOf()),
            com::S_OK)
      << LastActivationError();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Query(1, 0, 0, nullptr, 0, nullptr, 0), com::S_OK);
  com::SetLocalServerActivator(nullptr);
  ::unsetenv("VIDANE_HOME");
}

TEST_F(TransportTest, WindowChannelCarriesRegistrationsAndPosts) {
  ComPtr<IVidaneCtrl> p = Activate();
  ComPtr<IClientChannel> channel = p.As<IClientChannel>();
  ASSERT_TRUE(channel);
  platform::Lock mu;
  std::condition_variable cv;
  std::vector<std::uint8_t> posted;
  // The handler stores the record under the lock and then signals, as the test thread waits on the
  // same variables.
  channel->SetWindowPostHandler([&](std::span<const std::uint8_t> record) {
    platform::LockHolder l(mu);
    posted.assign(record.begin(), record.end());
    cv.notify_all();
  });
  const std::uint8_t registration[] = {1, 2, 3, 4};
  std::vector<std::uint8_t> reply;
  EXPECT_EQ(channel->RegisterWindow(registration, &reply), com::S_OK);
  EXPECT_EQ(windows_.record(), std::vector<std::uint8_t>(registration, registration + 4));
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{4, 3, 2, 1}));
  // The server names its clients by connection id, so the id the handler saw is what a post must
  // be addressed to.
  const ConnectionId id = windows_.registered_from();
  ASSERT_NE(id, 0u);

  const std::uint8_t message[] = {9, 8, 7};
  ASSERT_TRUE(server_->PostToClient(id, message).ok());
  {
    platform::LockHolder l(mu);
    // The condition is tested before waiting, so a post that arrived before the lock was taken is
    // not missed.
    EXPECT_TRUE(platform::WaitUntil(cv, mu,
                                    std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                    [&] { return !posted.empty(); }));
    EXPECT_EQ(posted, std::vector<std::uint8_t>(message, message + 3));
  }
  // Posting to an id that no connection has must fail and not be silently dropped.
  EXPECT_FALSE(server_->PostToClient(id + 1000, message).ok());
  // One byte over the record limit must be refused.
  std::vector<std::uint8_t> too_big(kMaxRecordSize + 1);
  EXPECT_EQ(channel->RegisterWindow(too_big), com::E_INVALIDARG);

  // Both references belong to the same proxy, so both must go before the connection closes and the
  // handler hears of it.
  channel = nullptr;
  p = nullptr;
  EXPECT_TRUE(WaitFor([&] { return windows_.closed(id); }));
}

TEST_F(TransportTest, StoppingTheServerDisconnectsItsClients) {
  ComPtr<IVidaneCtrl> p = Activate();
  EXPECT_EQ(Log().live, 1);
  // TearDown stops the server again, so stopping twice has to work. The count is read right after,
  // because Stop must not return before the clients' objects are released.
  server_->Stop();
  EXPECT_EQ(Log().live, 0);
  // The proxy outlives the connection and reports the loss as a status.
  EXPECT_EQ(p->Query(1, 0, 0, nullptr, 0, nullptr, 0), com::RPC_E_DISCONNECTED);
  struct stat st {};
  EXPECT_NE(::lstat(socket_path().c_str(), &st), 0);
}

TEST_F(TransportTest, SilentAndSurplusConnectionsAreToldWhyAndClosed) {
  // Replaces the fixture's server. The old one must be stopped first, because the new one uses the
  // same socket path and is built before the assignment destroys the old.
  server_->Stop();
  ServerOptions options;
  options.runtime_dir = runtime_dir_;
  options.max_connections = 2;
  options.first_frame_deadline = std::chrono::milliseconds(300);
  server_ = std::make_unique<Server>(options, &windows_);
  ASSERT_TRUE(server_->Start().ok());
  // The class object was already resumed by SetUp, so the new server starts to listen without
  // another resume.
  ASSERT_TRUE(WaitFor([&] { return server_->listening(); }));

  RawClient busy(socket_path());
  // Its first frame arrives at once, so the 300 ms deadline is met; `silent` sends nothing at all.
  ASSERT_EQ(busy.Activate().status, com::S_OK);
  RawClient silent(socket_path());
  // Both connections must be counted before the next client comes, or that one might still find a
  // free place.
  ASSERT_TRUE(WaitFor([&] { return server_->connection_count() == 2; }));

  // One more is refused at once, and the proxy's activation says why.
  ComPtr<IVidaneCtrl> p;
  std::string message;
  ActivationOptions activation;
  activation.runtime_dir = runtime_dir_;
  // Keeps the refused activation from starting a server process of its own.
  activation.spawn = false;
  EXPECT_TRUE(com::Failed(ActivateLocalServer(CLSID_VidaneCtrl, IVidaneCtrl::kIid,
                                              p.ReleaseAndGetVoidAddressOf(), activation,
                                              &message)));
  EXPECT_NE(message.find("refused the connection: the server serves 2 connections already"),
            std::string::npos)
      << message;

  // The silent one is told once its deadline has passed, then closed.
  auto refusal = silent.Receive();
  // The raw client waits up to 5 s for a frame, well beyond the 300 ms after which the refusal is
  // due.
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->header.type, FrameType::kRefused);
  EXPECT_EQ(std::string(refusal->payload.begin(), refusal->payload.end()),
            "no request within 300 ms of connecting");
  EXPECT_TRUE(silent.ClosedByServer());
  // Only the client that spoke in time is left.
  EXPECT_TRUE(WaitFor([&] { return server_->connection_count() == 1; }));

  // The one that spoke in time is served past its deadline.
  CallArgs args;
  args.object_id = 1;
  std::vector<std::uint8_t> keep;
  auto reply = busy.Call(args, &keep);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, com::S_OK);
}

}  // namespace
}  // namespace vidane::ipc
