// Framework overhead of the media pipeline: one 640 × 480 RGB24 frame through
// source → pass-through transform → sink with no pixel copied, so what is measured is the
// framework itself (buffer hand-out and return, sample properties, the streaming checks and two
// deliveries), and the start and stop of a whole graph.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dshow/filter_graph.h"
#include "dshow/input_pin.h"
#include "dshow/pin_utils.h"
#include "dshow/test_filters.h"

namespace vidane::dshow {
namespace {

using testing::MakeVideoInfo;
using testing::PassThrough;
using testing::TestSource;
using testing::TestSourceStream;

const CLSID kNullSinkClsid = com::GuidLiteral("{5A6B7C8D-9EAF-4B01-8C23-D4E5F6071829}");

class NullSink;

class NullSinkPin : public BaseInputPin {
 public:
  NullSinkPin(BaseFilter* filter) : BaseInputPin(filter, filter->FilterLock(), "In") {}
  HRESULT CheckMediaType(const MediaType&) override { return com::S_OK; }
  HRESULT Receive(IMediaSample* sample) override {
    HRESULT hr = BaseInputPin::Receive(sample);
    if (hr == com::S_OK) received.fetch_add(1, std::memory_order_relaxed);
    return hr;
  }
  std::atomic<std::int64_t> received{0};
};

// A sink that only counts.
class NullSink : public BaseFilter {
 public:
  NullSink() : BaseFilter(nullptr, kNullSinkClsid), pin_(this) {}
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }
  NullSinkPin pin_;
};

struct Pipeline {
  Pipeline() {
    source = TestSource::Create(MakeVideoInfo(640, 480, 24), &source_object);
    source_object->Stream()->SetFrameLimit(0);  // its own thread sends nothing
    mid = PassThrough::Create(false);
    sink_object = com::MakeObject<NullSink>();
    sink = ComPtr<IBaseFilter>::Adopt(sink_object);
    graph->AddFilter(source.Get(), "Source");
    graph->AddFilter(mid.Get(), "Pass");
    graph->AddFilter(sink.Get(), "Sink");
    graph->Connect(source_object->OutPin(), FirstFreePin(mid.Get(), PINDIR_INPUT).Get());
    graph->Connect(FirstFreePin(mid.Get(), PINDIR_OUTPUT).Get(), &sink_object->pin_);
  }
  ComPtr<IGraphBuilder> graph = FilterGraph::Create();
  ComPtr<IMediaControl> control = graph.As<IMediaControl>();
  ComPtr<IBaseFilter> source, mid, sink;
  TestSource* source_object = nullptr;
  NullSink* sink_object = nullptr;
};

// Two hops per iteration: source pin → transform, transform → sink.
void BM_FrameThroughTwoHops(benchmark::State& state) {
  Pipeline p;
  p.control->Run();
  TestSourceStream* out = p.source_object->Stream();
  ReferenceTime t = 0;
  const ReferenceTime frame = kUnitsPerSecond / 30;
  for (auto _ : state) {
    IMediaSample* sample = nullptr;
    if (out->GetDeliveryBuffer(&sample, nullptr, nullptr, 0) != com::S_OK) {
      state.SkipWithError("no buffer");
      break;
    }
    ReferenceTime stop = t + frame;
    sample->SetTime(&t, &stop);
    sample->SetSyncPoint(true);
    sample->SetActualDataLength(640 * 480 * 3);
    if (out->Deliver(sample) != com::S_OK) {
      sample->Release();
      state.SkipWithError("refused");
      break;
    }
    sample->Release();
    t = stop;
  }
  p.control->Stop();
  // Seconds per hop.
  state.counters["per_hop"] = benchmark::Counter(
      2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (p.sink_object->pin_.received.load() != static_cast<std::int64_t>(state.iterations())) {
    state.SkipWithError("lost frames");
  }
}
BENCHMARK(BM_FrameThroughTwoHops);

// The same frames pushed by the source's own streaming thread: frames per second at the sink.
void BM_StreamingThroughput(benchmark::State& state) {
  Pipeline p;
  p.source_object->Stream()->SetFrameLimit(-1);
  p.control->Run();
  std::int64_t frames = 0;
  for (auto _ : state) {
    const std::int64_t before = p.sink_object->pin_.received.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    frames += p.sink_object->pin_.received.load() - before;
  }
  p.control->Stop();
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamingThroughput)->UseRealTime();

// Run then Stop of a three-filter graph (the source's streaming thread starts and ends).
void BM_GraphStartStop(benchmark::State& state) {
  Pipeline p;
  for (auto _ : state) {
    p.control->Run();
    p.control->Stop();
  }
}
BENCHMARK(BM_GraphStartStop)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vidane::dshow
