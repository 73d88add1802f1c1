// `vidanectl sim` without a real server: what reaches the server, what is printed for each kind
// of answer, and what happens when no server runs.
#include "vidanectl/sim_command.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "drivers/sim_store.h"
#include "platform/temp_dir.h"

namespace vidane::vidanectl {
namespace {

using Words = std::vector<std::string>;

// A channel whose server answers from a script, and a store in a temporary directory.
class SimCommandTest : public ::testing::Test {
 protected:
  // The callbacks capture this fixture, so a channel must not outlive the test. The request is
  // recorded before the answer is given, so sent_ also holds requests whose exchange fails.
  SimChannel Channel() {
    SimChannel channel;
    channel.send = [this](std::span<const std::uint8_t> request) -> Result<ipc::ControlReply> {
      sent_.emplace_back(request.begin(), request.end());
      return answer_;
    };
    // Each call opens the same file again, so a camera added by one Run is found by the next only
    // if it was really written to the store.
    channel.open_store = [this] { return platform::RegistryStore::Open(dir_ / "registry.db"); };
    return channel;
  }
  drivers::SimOutcome Run(const Words& words) { return RunSimCommand(words, Channel()); }
  void Answer(com::HRESULT status, std::string bytes) {
    answer_ = ipc::ControlReply{status, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  }
  // ECONNREFUSED is the error these tests use for a server that isn't there, and it sends the
  // command to the store. ETIMEDOUT, used in the last test, must not do so.
  void NoServer() { answer_ = Error{ECONNREFUSED, "connect: Connection refused"}; }

  platform::testing::TempDir dir_;
  Result<ipc::ControlReply> answer_ = ipc::ControlReply{};
  // Requests pile up over all the runs of one test; nothing clears them in between.
  std::vector<std::string> sent_;
};

TEST_F(SimCommandTest, TheServersAnswerIsPrinted) {
  struct Case {
    com::HRESULT status;
    std::string reply;
    std::string text;
    int exit_code;
  } cases[] = {
      {com::S_OK, "ok\n", "ok\n", 0},
      {com::S_OK, "ok\nCam\tpid=0x0C0B\tpresent\n", "Cam\tpid=0x0C0B\tpresent\n", 0},
      {com::S_OK, "error\nno camera \"Cam\"\n", "error: no camera \"Cam\"\n", 1},
      {com::E_NOTIMPL, "", "error: the running server has no simulated cameras\n", 1},
      {com::E_FAIL, "", "error: the server refused the request (0x80004005)\n", 1},
  };
  // With a successful status, the first line of the reply says how to read the rest: "ok\n" alone
  // is printed as it is, "ok" followed by a listing is dropped, and "error" becomes the prefix
  // "error: " with exit code 1. With a failing status the reply is empty, and the text comes from
  // the status itself.
  for (const Case& c : cases) {
    Answer(c.status, c.reply);
    drivers::SimOutcome outcome = Run({"remove", "Cam"});
    EXPECT_EQ(outcome.text, c.text) << c.reply;
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.reply;
  }
  // The words went out one per line.
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_.back(), "remove\nCam\n");
}

TEST_F(SimCommandTest, AMistakeIsReportedWithoutAsking) {
  const Words mistakes[] = {
      {},
      {"launch"},
      {"add"},
      {"add", "Cam", "pid=0x10000"},
      {"add", "Cam", "formats=640x480:H264"},
      {"event", "signal"},
      {"event", "power", "1"},
      {"power", "sleep"},
      {"list", "extra"},
      {"remove", "Two\nLines"},
  };
  // The pid 0x10000 is one more than 16 bits can hold. The name "Two\nLines" would break a request
  // that carries one word per line: the server would read three words instead of two.
  for (const Words& words : mistakes) {
    drivers::SimOutcome outcome = Run(words);
    EXPECT_EQ(outcome.exit_code, 1) << ::testing::PrintToString(words);
    EXPECT_EQ(outcome.text.rfind("error: ", 0), 0u) << outcome.text;
  }
  // Checked after the loop, this covers every mistake at once, since a single request from any of
  // them would still be here.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(SimCommandTest, WithoutAServerTheStoredSetIsUsed) {
  NoServer();
  drivers::SimOutcome add = Run({"add", "Desk Cam", "pid=0x0C04"});
  EXPECT_EQ(add.text, "ok\n");
  EXPECT_EQ(add.exit_code, 0);
  drivers::SimOutcome list = Run({"list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_NE(list.text.find("Desk Cam\tpid=0x0C04\tpresent\n"), std::string::npos) << list.text;
  EXPECT_EQ(Run({"remove", "Desk Cam"}).exit_code, 0);
  // Removing keeps the entry and its pid and only turns present into absent.
  EXPECT_NE(Run({"list"}).text.find("Desk Cam\tpid=0x0C04\tabsent\n"), std::string::npos);

  // What only a running server can do says so.
  for (const Words& words : {Words{"event", "button"}, Words{"power", "resume"}, Words{"reload"}}) {
    drivers::SimOutcome outcome = Run(words);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.text,
              "error: the server is not running; \"sim " + words[0] + "\" needs it\n");
  }
}

TEST_F(SimCommandTest, AFailedExchangeWithARunningServerIsNotTakenForNoServer) {
  answer_ = Error{ETIMEDOUT, "no reply from the server in time"};
  drivers::SimOutcome outcome = Run({"add", "Cam"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.text, "error: no answer from the server: no reply from the server in time\n");
  // Nothing was written to the store behind the server's back.
  auto store = platform::RegistryStore::Open(dir_ / "registry.db");
  // The store is opened anew here, so the check sees what is in the file; the assertion has to
  // come before the result is dereferenced.
  ASSERT_TRUE(store.ok());
  auto set = drivers::LoadDeviceSet(**store);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->FindCamera("Cam"), nullptr);
}

}  // namespace
}  // namespace vidane::vidanectl
