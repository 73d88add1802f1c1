// Registry store speed: a preference read (goal: under 20 us) and write (goal: under 1 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/registry_store.h"

namespace vidane::platform {
namespace {

// Times single reads and writes of a registry store kept in a temporary directory. The fixture
// makes the directory, the store and one key with a value in it before a run, and removes them
// afterwards, so none of this is timed. The benchmark bodies share the store and key through the
// fixture's members and skip the run if there is no store.
constexpr RegistryRoot kUser = RegistryRoot::kCurrentUser;
constexpr const char* kKeyPath = "Software\\Zentrava\\Video Server\\Bench";

class StoreFixture : public benchmark::Fixture {
 public:
  // The state is const here, so a failure can't be reported from this method: it returns with
  // store_ empty, and the body then calls SkipWithError.
  void SetUp(const benchmark::State& state) override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vidane-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real path only after it succeeds.
    if (!mkdtemp(pattern.data())) return;
    dir_ = pattern;
    auto store = RegistryStore::Open(dir_ + "/registry.db");
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().message.c_str());
      return;
    }
    store_ = std::move(*store);
    key_ = store_->CreateKey(kUser, kKeyPath, "DEFAULT_CLASS")->key;
    (void)store_->SetDword(key_, "MotionSensitivity", 166);
    (void)state;
  }
  void TearDown(const benchmark::State&) override {
    // The store is destroyed before its files are removed from under it.
    store_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 protected:
  std::string dir_;
  std::unique_ptr<RegistryStore> store_;
  RegistryStore::Key key_;
};

BENCHMARK_DEFINE_F(StoreFixture, ReadDword)(benchmark::State& state) {
  if (!store_) return state.SkipWithError("no store");
  for (auto _ : state) {
    auto value = store_->GetDword(key_, "MotionSensitivity");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK_REGISTER_F(StoreFixture, ReadDword);

// What a one-off settings read costs: open the key by path (creating it if missing), then read.
BENCHMARK_DEFINE_F(StoreFixture, OpenKeyAndReadDword)(benchmark::State& state) {
  if (!store_) return state.SkipWithError("no store");
  for (auto _ : state) {
    auto key = store_->CreateKey(kUser, kKeyPath, "DEFAULT_CLASS");
    // The name differs in case from the one SetUp wrote, so finding the 166 depends on a lookup
    // that ignores case.
    auto value = store_->GetDword(key->key, "motionsensitivity");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK_REGISTER_F(StoreFixture, OpenKeyAndReadDword);

BENCHMARK_DEFINE_F(StoreFixture, WriteDword)(benchmark::State& state) {
  if (!store_) return state.SkipWithError("no store");
  std::uint32_t n = 0;
  for (auto _ : state) {
    // Counting up from 1 makes each write differ from the one before, so none repeats the stored
    // value.
    Status s = store_->SetDword(key_, "MotionSensitivity", ++n);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK_REGISTER_F(StoreFixture, WriteDword);

BENCHMARK_DEFINE_F(StoreFixture, WriteBinaryRecord)(benchmark::State& state) {
  if (!store_) return state.SkipWithError("no store");
  std::vector<std::uint8_t> record(544, 0x5A);
  for (auto _ : state) {
    // The first byte goes from 0x5A to 0x5B on the first write and wraps from 0xFF to 0, so
    // successive records always differ.
    ++record[0];
    Status s = store_->SetBinary(key_, "device", record);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK_REGISTER_F(StoreFixture, WriteBinaryRecord);

}  // namespace
}  // namespace vidane::platform
