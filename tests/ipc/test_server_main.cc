// A local server for the activation tests: serves the test IVidaneCtrl the way the real server
// is brought up and taken down (class object registered suspended, then resumed; suspended and
// revoked once no object has been alive for a short while), and appends its process id to
// $VIDANE_HOME/servers.log so that a test can count the servers that were started.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "com/apartment.h"
#include "com/class_objects.h"
#include "com/module_lock.h"
#include "ipc/echo_ctrl.h"
#include "ipc/server.h"
#include "platform/lock.h"

namespace {

using namespace vidane;

constexpr auto kIdle = std::chrono::milliseconds(200);
// A test server never outlives a broken test by long.
constexpr auto kLifetime = std::chrono::seconds(60);

struct Idle {
  platform::Lock mu;
  std::condition_variable cv;
  int drops GUARDED_BY(mu) = 0;
};

}  // namespace

int main() {
  com::InitializeApartment();
  Idle idle;
  com::SetModuleUnlockedHandler([&idle] {
    platform::LockHolder l(idle.mu);
    ++idle.drops;
    idle.cv.notify_all();
  });
  com::ClassObjectCookie cookie = 0;
  com::RegisterClassObject(ipc::CLSID_VidaneCtrl,
                           com::MakeClassFactory<ipc::testing::EchoCtrl>().Get(),
                           com::kRegclsMultipleUse | com::kRegclsSuspended, &cookie);
  ipc::Server server;
  if (!server.Start().ok()) return 2;
  if (const char* home = std::getenv("VIDANE_HOME")) {
    std::ofstream(std::string(home) + "/servers.log", std::ios::app) << ::getpid() << "\n";
  }
  com::ResumeClassObjects();

  const auto end = std::chrono::steady_clock::now() + kLifetime;
  {
    platform::LockHolder l(idle.mu);
    int seen = 0;
    auto dropped = [&]() REQUIRES(idle.mu) { return idle.drops > seen; };
    // The count dropped to 0, then kIdle passed without another drop and it is still 0, even
    // after suspending: done.
    while (platform::WaitUntil(idle.cv, idle.mu, end, dropped)) {
      do {
        seen = idle.drops;
      } while (
          platform::WaitUntil(idle.cv, idle.mu, std::chrono::steady_clock::now() + kIdle, dropped));
      if (com::ModuleLockCount() != 0) continue;
      com::SuspendClassObjects();
      if (com::ModuleLockCount() == 0) break;
    }
  }
  server.Stop();
  com::RevokeClassObject(cookie);
  com::SetModuleUnlockedHandler(nullptr);
  com::UninitializeApartment();
  return 0;
}
