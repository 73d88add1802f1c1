// Activation through CoCreateInstance when the server is not running: the registered executable
// (a test server) is started, once however many clients ask at the same time.
#include "ipc/activation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "com/class_table.h"
#include "com/com_ptr.h"
#include "ipc/ipc_test_util.h"
#include "ipc/socket_dir.h"
#include "ipc/vidane_ctrl.h"
#include "platform/registry_store.h"

#ifndef VIDANE_TEST_SERVER
#error "VIDANE_TEST_SERVER names the test server executable"
#endif

namespace vidane::ipc {
namespace {

using com::ComPtr;
using com::HRESULT;
using testing::WaitFor;

// Every test gets its own home directory, a lookup that names the test server and the process-wide
// activator installed. Tests call Create() and then count the started processes through Servers().
// SetUp must set VIDANE_HOME before anything is activated, since the server log, the registry
// store and the runtime directory are looked for under that directory.
class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testing::MakeTempHome();
    ASSERT_FALSE(home_.empty());
    ::setenv("VIDANE_HOME", home_.c_str(), 1);
    Register(std::string("\"") + VIDANE_TEST_SERVER + "\"");
    InstallLocalServerActivator();
  }

  void TearDown() override {
    // Both hooks are global to the process and would outlast this fixture, so they go before the
    // wait for the servers.
    com::SetLocalServerActivator(nullptr);
    SetLocalServerLookup(nullptr);
    // Servers end by themselves once idle; make sure of it.
    for (pid_t pid : Servers()) {
      // Signal 0 delivers nothing and only asks whether the pid exists; an ended child that nobody
      // has reaped still counts as existing. The pointers of the test body are released by now, so
      // each server has had its reason to end.
      if (!WaitFor([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(3))) {
        ADD_FAILURE() << "server " << pid << " did not end when idle";
        ::kill(pid, SIGKILL);
      }
    }
    ::unsetenv("VIDANE_HOME");
    // Last, because Servers() reads its log from this directory.
    std::filesystem::remove_all(home_);
  }

  // Registers `command` as the LocalServer32 value of CLSID_VidaneCtrl.
  void Register(std::string command) {
    // The lambda holds its own copy of the command, as it is called long after Register() has
    // returned.
    SetLocalServerLookup([command](const com::CLSID& clsid) -> Result<std::string> {
      if (clsid != CLSID_VidaneCtrl) return Error{ENOENT, "class not registered"};
      return command;
    });
  }

  // Writes an executable shell script and returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = home_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the whole script is written
    // before anyone can run it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // Returns the pids in the log in the order they were written. Servers that have ended stay
  // listed, so the size counts starts and not live processes. A log that does not exist yet gives
  // an empty list, which is how a test sees that nothing was started.
  std::vector<pid_t> Servers() {
    std::vector<pid_t> pids;
    std::ifstream log(home_ + "/servers.log");
    for (pid_t pid; log >> pid;) pids.push_back(pid);
    return pids;
  }

  // Asks for a local server only, so the call has to go through the activator. Whatever `out` held
  // is released first, which may let an earlier server go idle.
  HRESULT Create(ComPtr<IVidaneCtrl>* out) {
    return com::CoCreateInstance(CLSID_VidaneCtrl, nullptr, com::kClsctxLocalServer,
                                 IVidaneCtrl::kIid, out->ReleaseAndGetVoidAddressOf());
  }

  std::string home_;
};

TEST_F(ActivationTest, StartsTheRegisteredServer) {
  ComPtr<IVidaneCtrl> p;
  ASSERT_EQ(Create(&p), com::S_OK) << LastActivationError();
  EXPECT_EQ(LastActivationError(), "");
  std::uint8_t block[4] = {1, 2, 3, 4};
  EXPECT_EQ(p->Query(1, 0, 0, block, 4, block, 4), com::S_OK);
  // The server negates the first byte: ~1 + 1 is -1, which is 255 as a byte. The same block serves
  // as input and output, so a changed byte proves the call went there and back.
  EXPECT_EQ(block[0], static_cast<std::uint8_t>(~1 + 1));
  ASSERT_EQ(Servers().size(), 1u);

  // A second client finds it running.
  ComPtr<IVidaneCtrl> q;
  ASSERT_EQ(Create(&q), com::S_OK) << LastActivationError();
  EXPECT_EQ(Servers().size(), 1u);
}

TEST_F(ActivationTest, ClientsActivatingAtOnceStartOneServer) {
  constexpr int kClients = 6;
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock. The objects stay held until the servers are counted, so the server keeps a
  // client throughout.
  std::vector<ComPtr<IVidaneCtrl>> objects(kClients);
  std::vector<HRESULT> results(kClients, com::E_FAIL);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { results[i] = Create(&objects[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(results[i], com::S_OK) << i;
    if (objects[i]) {
      EXPECT_EQ(objects[i]->Query(1, 0, 0, nullptr, 0, nullptr, 0), com::S_OK);
    }
  }
  EXPECT_EQ(Servers().size(), 1u);
}

TEST_F(ActivationTest, AServerThatWentIdleIsReplacedByANewOne) {
  ComPtr<IVidaneCtrl> p;
  ASSERT_EQ(Create(&p), com::S_OK) << LastActivationError();
  const pid_t first = Servers().at(0);
  p = nullptr;  // the server suspends its class object and ends
  // The old process must be gone before the next Create(), or that call could still meet the first
  // server and the log would not grow to two entries.
  ASSERT_TRUE(WaitFor([first] { return ::kill(first, 0) != 0; }));
  ASSERT_EQ(Create(&p), com::S_OK) << LastActivationError();
  ASSERT_EQ(Servers().size(), 2u);
  EXPECT_NE(Servers()[1], first);
}

// Walks through three states of the store: no key, a key without a value, and a complete entry.
// The first two share one status code, so only the message tells them apart.
TEST_F(ActivationTest, FindsTheServerInTheRegistryStore) {
  SetLocalServerLookup(nullptr);  // the registry store in $VIDANE_HOME
  ComPtr<IVidaneCtrl> p;
  EXPECT_EQ(Create(&p), com::REGDB_E_CLASSNOTREG);
  EXPECT_NE(LastActivationError().find("LocalServer32 does not exist"), std::string::npos)
      << LastActivationError();

  auto store = platform::RegistryStore::OpenDefault();
  ASSERT_TRUE(store) << store.error().message;
  const std::string path = "CLSID\\" + com::FormatGuid(CLSID_VidaneCtrl) + "\\LocalServer32";
  auto key = store.value()->CreateKey(platform::RegistryRoot::kClassesRoot, path);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(Create(&p), com::REGDB_E_CLASSNOTREG);  // the key without its value
  EXPECT_NE(LastActivationError().find("no default value"), std::string::npos)
      << LastActivationError();

  ASSERT_TRUE(
      store.value()->SetString(key->key, "", std::string("\"") + VIDANE_TEST_SERVER + "\"").ok());
  ASSERT_EQ(Create(&p), com::S_OK) << LastActivationError();
  EXPECT_EQ(p->Query(1, 0, 0, nullptr, 0, nullptr, 0), com::S_OK);
  EXPECT_EQ(Servers().size(), 1u);
}

TEST_F(ActivationTest, UnregisteredClass) {
  // The text of the lookup's own error has to reach LastActivationError(), while the caller gets
  // the general status for an unregistered class.
  SetLocalServerLookup([](const com::CLSID&) -> Result<std::string> {
    return Error{ENOENT, "no LocalServer32"};
  });
  ComPtr<IVidaneCtrl> p;
  EXPECT_EQ(Create(&p), com::REGDB_E_CLASSNOTREG);
  EXPECT_NE(LastActivationError().find("no LocalServer32"), std::string::npos);
  EXPECT_FALSE(p);
}

// Each command is registered, but no server comes of it. The status is the same for all four, so
// the message shows which check stopped the activation. The "args" script would exit with 0 if it
// ran; the expected text is about what follows the path instead.
TEST_F(ActivationTest, ServerThatCannotServe) {
  struct Case {
    const char* name;
    std::string command;
    const char* message;
  } cases[] = {
      {"exits at once", "\"" + Script("exits", "exit 3") + "\"", "exited with status 3"},
      {"is not there", "\"" + home_ + "/missing\"", "missing"},
      {"is not one path", "\"" + Script("args", "exit 0") + "\" -x", "after the path"},
      {"is relative", "\"vidanes\"", "absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Register(c.command);
    ComPtr<IVidaneCtrl> p;
    EXPECT_EQ(Create(&p), com::CO_E_SERVER_EXEC_FAILURE);
    EXPECT_NE(LastActivationError().find(c.message), std::string::npos) << LastActivationError();
  }
}

// Calls the activator directly, since CoCreateInstance has no parameter for a shorter start
// timeout. The script lives for 2 s and the timeout is 300 ms, so returning in under 2 s shows
// that the call did not wait for the script to end.
TEST_F(ActivationTest, ServerThatNeverServesTimesOut) {
  std::string quiet = Script("quiet", "sleep 2");
  ActivationOptions options;
  options.start_timeout = std::chrono::milliseconds(300);
  SetLocalServerLookup([quiet](const com::CLSID&) -> Result<std::string> { return quiet; });
  std::string message;
  // A non-null start value, so that the null check below proves the failing call cleared the
  // pointer.
  void* out = reinterpret_cast<void*>(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ActivateLocalServer(CLSID_VidaneCtrl, IVidaneCtrl::kIid, &out, options, &message),
            com::CO_E_SERVER_EXEC_FAILURE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(out, nullptr);
  EXPECT_NE(message.find("did not serve"), std::string::npos) << message;
}

TEST_F(ActivationTest, RefusesARuntimeDirectoryOthersCanWrite) {
  std::string run = home_ + "/run";
  ASSERT_EQ(::mkdir(run.c_str(), 0777), 0);
  // mkdir applies the umask, so 0777 can come out as 0755 with a umask of 022; chmod sets the
  // write bits regardless.
  ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
  ComPtr<IVidaneCtrl> p;
  EXPECT_EQ(Create(&p), com::CO_E_SERVER_EXEC_FAILURE);
  EXPECT_NE(LastActivationError().find("writable"), std::string::npos) << LastActivationError();
  // The directory is checked before anything is started: the log stays empty.
  EXPECT_TRUE(Servers().empty());
}

}  // namespace
}  // namespace vidane::ipc
