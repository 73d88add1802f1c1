// Control requests through a server in the test process: the hook sees the bytes and answers,
// a server without a hook answers E_NOTIMPL, and no server at all is told apart from a failure.
#include "ipc/control_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "com/class_objects.h"
#include "com/com_ptr.h"
#include "ipc/echo_ctrl.h"
#include "ipc/ipc_test_util.h"
#include "ipc/server.h"
#include "ipc/wire_format.h"

namespace vidane::ipc {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Client and server share one process and meet through the same runtime directory. The class is
// registered before a server starts, although control requests need no object; that lets a test
// check that none was created. Tests start the server themselves, because one of them first needs
// it absent.
class ControlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::MakeTempHome();
    ASSERT_FALSE(home_.empty());
    options_.runtime_dir = home_ + "/run";
    ASSERT_EQ(com::RegisterClassObject(CLSID_VidaneCtrl, factory_.Get(), com::kRegclsMultipleUse,
                                       &cookie_),
              com::S_OK);
  }
  void TearDown() override {
    // The server stops before its class is revoked and its directory removed. It is null when a
    // test ended before StartServer() made one.
    if (server_) server_->Stop();
    server_.reset();
    com::RevokeClassObject(cookie_);
    std::filesystem::remove_all(home_);
  }

  // Starts a server with `handler` as its control hook, or without a hook when it is null. The
  // hook is set before Start(), so no request can arrive ahead of it. The wait for listening() is
  // needed as well: a request sent too early would look like "no server".
  void StartServer(ControlHandler handler) {
    ServerOptions options;
    options.runtime_dir = options_.runtime_dir;
    server_ = std::make_unique<Server>(options);
    if (handler) server_->SetControlHandler(std::move(handler));
    ASSERT_TRUE(server_->Start().ok());
    ASSERT_TRUE(testing::WaitFor([&] { return server_->listening(); }));
  }

  std::string home_;
  ControlOptions options_;
  // Held by the fixture, so it outlives the registration that TearDown revokes.
  com::ComPtr<com::IClassFactory> factory_ = com::MakeClassFactory<testing::EchoCtrl>();
  com::ClassObjectCookie cookie_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(ControlClientTest, TheHookAnswersWithItsStatusAndBytes) {
  StartServer([](std::span<const std::uint8_t> request, std::vector<std::uint8_t>* reply) {
    const std::string text(request.begin(), request.end());
    if (text == "big") {
      // One byte over the limit, and reported as a success: the expected E_FAIL therefore comes
      // from the server's side and not from this hook.
      reply->assign(kMaxRecordSize + 1, 'x');
      return com::S_OK;
    }
    *reply = Bytes("got " + text);
    return text == "fail" ? com::E_INVALIDARG : com::S_OK;
  });
  struct Case {
    std::string request;
    com::HRESULT status;
    std::string reply;
  } cases[] = {
      {"list\n", com::S_OK, "got list\n"},
      {"", com::S_OK, "got "},
      {"fail", com::E_INVALIDARG, "got fail"},
      // A reply larger than a record is refused, not cut short.
      {"big", com::E_FAIL, ""},
  };
  // Two results are checked: ok() says that an answer came back, and `status` is what the answer
  // says. The "fail" case has an answer with an error status, and its bytes still arrive.
  for (const Case& c : cases) {
    auto reply = SendControlRequest(Bytes(c.request), options_);
    ASSERT_TRUE(reply.ok()) << c.request << ": " << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.request;
    EXPECT_EQ(std::string(reply->bytes.begin(), reply->bytes.end()), c.reply) << c.request;
  }
  // A control request activates nothing.
  EXPECT_EQ(testing::Log().live, 0);
  // A request over the limit gives an error instead of a status. The server is running, so this
  // error must not read as "no server".
  std::vector<std::uint8_t> too_long(kMaxRecordSize + 1);
  auto refused = SendControlRequest(too_long, options_);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(NoServerRunning(refused.error()));
}

TEST_F(ControlClientTest, AServerWithoutAHookAnswersNotImplemented) {
  StartServer(nullptr);
  auto reply = SendControlRequest(Bytes("list\n"), options_);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  // The missing hook is reported in the status; the request itself succeeded, so callers have to
  // look at both.
  EXPECT_EQ(reply->status, com::E_NOTIMPL);
  EXPECT_TRUE(reply->bytes.empty());
}

TEST_F(ControlClientTest, NoServerIsToldApartFromAFailure) {
  auto none = SendControlRequest(Bytes("list\n"), options_);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(NoServerRunning(none.error())) << none.error().message;

  // A hook that never answers in time: the client gives up, and that is not "no server".
  StartServer([](std::span<const std::uint8_t>, std::vector<std::uint8_t>*) {
    // The hook sleeps for 500 ms against a client timeout of 50 ms. It captures nothing, as it can
    // still be asleep when the test body returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return com::S_OK;
  });
  // A copy, so the shared options keep their normal timeout.
  ControlOptions hasty = options_;
  hasty.timeout = std::chrono::milliseconds(50);
  auto late = SendControlRequest(Bytes("list\n"), hasty);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, ETIMEDOUT);
  EXPECT_FALSE(NoServerRunning(late.error()));
}

}  // namespace
}  // namespace vidane::ipc
