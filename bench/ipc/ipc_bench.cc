// Round trips through the transport: a proxy in this process calling the test IVidaneCtrl behind
// a server in this process, over the real socket.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "com/class_objects.h"
#include "com/com_ptr.h"
#include "ipc/activation.h"
#include "ipc/echo_ctrl.h"
#include "ipc/server.h"
#include "ipc/socket_dir.h"

namespace vidane::ipc {
namespace {

// One server and one proxy for the whole run.
class Fixture {
 public:
  Fixture() {
    char tmpl[] = "/tmp/vidane-ipc-bench-XXXXXX";
    home_ = ::mkdtemp(tmpl) ? tmpl : "";
    com::RegisterClassObject(CLSID_VidaneCtrl, factory_.Get(), com::kRegclsMultipleUse, &cookie_);
    ServerOptions options;
    options.runtime_dir = home_ + "/run";
    server_ = std::make_unique<Server>(options);
    if (!server_->Start().ok()) std::abort();
    while (!server_->listening()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ActivationOptions activation;
    activation.runtime_dir = options.runtime_dir;
    if (ActivateLocalServer(CLSID_VidaneCtrl, IVidaneCtrl::kIid,
                            proxy_.ReleaseAndGetVoidAddressOf(), activation,
                            nullptr) != com::S_OK) {
      std::abort();
    }
  }
  ~Fixture() {
    proxy_ = nullptr;
    server_->Stop();
    com::RevokeClassObject(cookie_);
    std::filesystem::remove_all(home_);
  }
  IVidaneCtrl* proxy() { return proxy_.Get(); }

 private:
  std::string home_;
  com::ComPtr<com::IClassFactory> factory_ = com::MakeClassFactory<testing::EchoCtrl>();
  com::ClassObjectCookie cookie_ = 0;
  std::unique_ptr<Server> server_;
  com::ComPtr<IVidaneCtrl> proxy_;
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

// A scalar query: a 4-byte answer block, no input block.
void BM_QueryRoundTrip(benchmark::State& state) {
  IVidaneCtrl* p = TheFixture().proxy();
  std::uint8_t answer[4] = {};
  for (auto _ : state) {
    if (p->Query(13, 0, 0, nullptr, 0, answer, sizeof answer) != com::S_OK) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_QueryRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// A 1 MiB second block into the server and back.
void BM_Param2RoundTrip(benchmark::State& state) {
  IVidaneCtrl* p = TheFixture().proxy();
  const auto size = static_cast<std::int32_t>(state.range(0));
  std::vector<std::uint8_t> block(static_cast<std::size_t>(size), 0x5A);
  for (auto _ : state) {
    if (p->Query(14, 0, 0, nullptr, 0, block.data(), size) != com::S_OK) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_Param2RoundTrip)
    ->Arg(1 << 20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace
}  // namespace vidane::ipc
