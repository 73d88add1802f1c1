// Throughput of posting to a window and taking the messages out on its owner thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "platform/message_queue.h"
#include "platform/window.h"

namespace vidane::platform {
namespace {

constexpr int kBatch = 10'000;

std::atomic<std::uint64_t> handled{0};

const char* BenchClass() {
  static const bool registered = RegisterWindowClass("bench_counter", [](const Message&) {
                                   handled.fetch_add(1, std::memory_order_release);
                                   return std::intptr_t{0};
                                 }).ok();
  return registered ? "bench_counter" : "";
}

// An owner thread with one window, dispatching until quit.
class Receiver {
 public:
  Receiver() {
    std::promise<WindowHandle> ready;
    thread_ = std::thread([&ready] {
      Result<WindowHandle> window = CreateWindow(BenchClass(), "bench");
      ready.set_value(window.ok() ? window.value() : kNoWindow);
      Message m;
      while (GetMessage(&m)) DispatchMessage(m);
    });
    window_ = ready.get_future().get();
  }
  ~Receiver() {
    PostQuit(GetWindowThread(window_));
    thread_.join();
  }
  WindowHandle window() const { return window_; }

 private:
  std::thread thread_;
  WindowHandle window_ = kNoWindow;
};

void WaitHandled(std::uint64_t target) {
  while (handled.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// One poster, one receiver: each iteration posts a batch and waits until all of it was handled.
void BM_PostToWindowAndDispatch(benchmark::State& state) {
  Receiver receiver;
  if (receiver.window() == kNoWindow) {
    state.SkipWithError("no window");
    return;
  }
  std::uint64_t target = handled.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) PostMessage(receiver.window(), kMsgUser, i, 0);
    target += kBatch;
    WaitHandled(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostToWindowAndDispatch)->UseRealTime();

// Several posters to one window: the posting side only (the receiver drains behind them).
void BM_ManyPostersToOneWindow(benchmark::State& state) {
  static std::unique_ptr<Receiver> receiver;
  static std::atomic<WindowHandle> window{kNoWindow};
  if (state.thread_index() == 0) {
    receiver = std::make_unique<Receiver>();
    window = receiver->window();
  }
  // The timed loop starts and ends for all threads together, so thread 0's setup is done before
  // any thread posts and no thread posts after thread 0 tears it down.
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      PostMessage(window.load(std::memory_order_relaxed), kMsgUser, i, 0);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) receiver.reset();
}
BENCHMARK(BM_ManyPostersToOneWindow)->Threads(2)->Threads(4)->UseRealTime();

// Thread messages: the same path without the window table.
void BM_PostThreadMessageAndGet(benchmark::State& state) {
  std::promise<ThreadId> ready;
  std::atomic<std::uint64_t> got{0};
  std::thread receiver([&] {
    EnsureThreadQueue();
    ready.set_value(CurrentThreadId());
    Message m;
    while (GetMessage(&m)) got.fetch_add(1, std::memory_order_release);
  });
  ThreadId thread = ready.get_future().get();
  std::uint64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) PostThreadMessage(thread, kMsgUser, i, 0);
    target += kBatch;
    while (got.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  PostQuit(thread);
  receiver.join();
}
BENCHMARK(BM_PostThreadMessageAndGet)->UseRealTime();

}  // namespace
}  // namespace vidane::platform
