// What the transport costs against the real server, next to what the bare socket costs in the
// same run: a scalar query (Query 99) against a 32-byte ping-pong, and a 1 MiB second block in and
// out against 1 MiB each way. The bare partner is a child process that reads a whole message
// before it answers, as the server does. Compare the pairs' times: the query should take at most
// 1.2 x the ping-pong, and the 1 MiB block should reach at least 0.85 x the bare throughput.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server_home.h"
#include "vidane/client.h"

namespace vidane::libvidane {
namespace {

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The bare partner: each message is a 4-byte length and that many bytes; the answer is the same
// message, sent once the whole message has arrived.
// `buffer` is made before the fork: the parent has threads, so the child only makes system calls.
[[noreturn]] void EchoChild(int fd, std::vector<std::uint8_t>& buffer) {
  for (;;) {
    std::uint32_t length = 0;
    if (!ReadAll(fd, buffer.data(), 4)) ::_exit(0);
    std::memcpy(&length, buffer.data(), 4);
    if (length > buffer.size() - 4 || !ReadAll(fd, buffer.data() + 4, length) ||
        !WriteAll(fd, buffer.data(), length + 4)) {
      ::_exit(0);
    }
  }
}

class Fixture {
 public:
  Fixture() {
    auto client = Client::Connect();
    if (!client) std::abort();
    client_ = std::move(client.value());

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    std::vector<std::uint8_t> buffer((2u << 20) + 4);
    echo_ = ::fork();
    if (echo_ == 0) {
      ::close(pair[0]);
      EchoChild(pair[1], buffer);
    }
    ::close(pair[1]);
    raw_ = pair[0];
  }
  ~Fixture() {
    client_.reset();
    ::close(raw_);
    ::waitpid(echo_, nullptr, 0);
  }

  IVidaneCtrl* ctrl() { return client_->ctrl(); }

  // One bare exchange of a message of `size` bytes in all (length field included).
  bool RawExchange(std::vector<std::uint8_t>& message) {
    const auto length = static_cast<std::uint32_t>(message.size() - 4);
    std::memcpy(message.data(), &length, 4);
    return WriteAll(raw_, message.data(), message.size()) &&
           ReadAll(raw_, message.data(), message.size());
  }

 private:
  ServerHome home_;  // first made, last gone
  std::unique_ptr<Client> client_;
  pid_t echo_ = -1;
  int raw_ = -1;
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void BM_RawPingPong32(benchmark::State& state) {
  Fixture& f = TheFixture();
  std::vector<std::uint8_t> message(32, 0x5A);
  for (auto _ : state) {
    if (!f.RawExchange(message)) {
      state.SkipWithError("bare exchange failed");
      break;
    }
  }
}

void BM_Query99RoundTrip(benchmark::State& state) {
  IVidaneCtrl* ctrl = TheFixture().ctrl();
  std::uint8_t answer[4] = {};
  for (auto _ : state) {
    if (ctrl->Query(99, 0, 0, nullptr, 0, answer, sizeof answer) != S_OK) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}

constexpr std::size_t kMiB = 1u << 20;

void BM_RawOneMiBEachWay(benchmark::State& state) {
  Fixture& f = TheFixture();
  std::vector<std::uint8_t> message(kMiB + 4, 0x5A);
  for (auto _ : state) {
    if (!f.RawExchange(message)) {
      state.SkipWithError("bare exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}

void BM_Query99OneMiBBlock(benchmark::State& state) {
  IVidaneCtrl* ctrl = TheFixture().ctrl();
  std::vector<std::uint8_t> block(kMiB, 0x5A);
  for (auto _ : state) {
    if (ctrl->Query(99, 0, 0, nullptr, 0, block.data(), static_cast<std::int32_t>(kMiB)) !=
        S_OK) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}

// Each bare figure runs right before its transport figure, so that both see the same load.
BENCHMARK(BM_RawPingPong32)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_Query99RoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RawOneMiBEachWay)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_Query99OneMiBBlock)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace
}  // namespace vidane::libvidane
