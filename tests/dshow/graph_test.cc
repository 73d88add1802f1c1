/*
 * Builds filter graphs out of test sources, transforms and sinks, and checks how the graph names,
 * connects, reconnects and runs them. Filters are added first, then their pins are connected, and
 * then the graph is paused or run through its control interface. Connections are tried both
 * directly and with converters taken from a registry that the fixture shares with the graph. Frame
 * tests wait for the completion event, stop the graph and then look at what the sink recorded. Two
 * helper filters change how a transform reconnects or how a sink reports its state, and a logging
 * wrapper records the order of state calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dshow/converter_registry.h"
#include "dshow/filter_graph.h"
#include "dshow/media_guids.h"
#include "dshow/pin_utils.h"
#include "test_filters.h"

namespace vidane::dshow {
namespace {

using testing::IsVideo;
using testing::MakeVideoInfo;
using testing::PassThrough;
using testing::TestSink;
using testing::TestSource;

// Returns the first pin of the given direction, or null if the filter has none. The tests use
// filters whose first match is the pin they want.
ComPtr<IPin> Pin(IBaseFilter* filter, PinDirection dir) {
  for (auto& p : PinsOf(filter)) {
    if (DirectionOf(p.Get()) == dir) return p;
  }
  return nullptr;
}

class GraphTest : public ::testing::Test {
 protected:
  ComPtr<IGraphBuilder> graph_ = FilterGraph::Create(&converters_);
  // A second interface of the object in graph_, holding its own reference. The graph goes away
  // only when both pointers are let go.
  ComPtr<IMediaControl> control_ = graph_.As<IMediaControl>();
  ConverterRegistry converters_;
};

TEST_F(GraphTest, FiltersAreAddedFoundByNameAndRemoved) {
  auto a = TestSink::Create();
  auto b = TestSink::Create();
  auto c = TestSink::Create();
  ASSERT_EQ(graph_->AddFilter(a.Get(), "Sink"), com::S_OK);
  ASSERT_EQ(graph_->AddFilter(b.Get(), "Sink"), com::S_OK);
  ASSERT_EQ(graph_->AddFilter(c.Get(), ""), com::S_OK);
  // The same filter cannot be added twice, not even under a fresh name.
  EXPECT_EQ(graph_->AddFilter(a.Get(), "Again"), com::E_INVALIDARG);

  FilterInfo info;
  ASSERT_EQ(b->QueryFilterInfo(&info), com::S_OK);
  EXPECT_EQ(info.name, "Sink 0001");  // names are kept unique
  EXPECT_EQ(info.graph.Get(), graph_.As<IFilterGraph>().Get());

  ComPtr<IBaseFilter> found;
  ASSERT_EQ(graph_->FindFilterByName("Sink 0001", found.ReleaseAndGetAddressOf()), com::S_OK);
  EXPECT_EQ(found.Get(), b.Get());
  // Lookup by name is case-sensitive: "sink" matches neither "Sink" nor "Sink 0001".
  EXPECT_EQ(graph_->FindFilterByName("sink", found.ReleaseAndGetAddressOf()), VFW_E_NOT_FOUND);

  ComPtr<IEnumFilters> e;
  ASSERT_EQ(graph_->EnumFilters(e.ReleaseAndGetAddressOf()), com::S_OK);
  IBaseFilter* listed[4] = {};
  ULONG fetched = 0;
  // Four are asked for and three exist, so the call gives S_FALSE and the count tells how many
  // entries are valid. Each of those carries a reference that the loop below releases.
  EXPECT_EQ(e->Next(4, listed, &fetched), com::S_FALSE);
  EXPECT_EQ(fetched, 3u);
  for (ULONG i = 0; i < fetched; ++i) listed[i]->Release();

  ASSERT_EQ(graph_->RemoveFilter(b.Get()), com::S_OK);
  EXPECT_EQ(graph_->RemoveFilter(b.Get()), VFW_E_NOT_FOUND);
  ASSERT_EQ(b->QueryFilterInfo(&info), com::S_OK);
  // Removal also clears the filter's link back to the graph.
  EXPECT_EQ(info.graph, nullptr);
}

TEST_F(GraphTest, DirectConnectionAgreesOnTheSourceType) {
  auto source = TestSource::Create(MakeVideoInfo(320, 240, 24));
  auto sink = TestSink::Create();
  graph_->AddFilter(source.Get(), "Source");
  graph_->AddFilter(sink.Get(), "Sink");
  auto out = Pin(source.Get(), PINDIR_OUTPUT);
  auto in = Pin(sink.Get(), PINDIR_INPUT);
  // The output pin must come first; swapped arguments are refused before anything is connected, so
  // the proper call below still succeeds.
  EXPECT_EQ(graph_->ConnectDirect(in.Get(), out.Get(), nullptr), VFW_E_INVALID_DIRECTION);
  ASSERT_EQ(graph_->ConnectDirect(out.Get(), in.Get(), nullptr), com::S_OK);
  MediaType mt;
  ASSERT_EQ(in->ConnectionMediaType(&mt), com::S_OK);
  EXPECT_TRUE(IsVideo(mt, 24));
  EXPECT_EQ(PeerOf(in.Get()).Get(), out.Get());
  EXPECT_EQ(graph_->ConnectDirect(out.Get(), in.Get(), nullptr), VFW_E_ALREADY_CONNECTED);

  // A filter outside the graph cannot be joined.
  auto stray = TestSink::Create();
  // The output is still connected to the sink here, so this result also shows that graph
  // membership is checked ahead of the already-connected state.
  EXPECT_EQ(graph_->ConnectDirect(out.Get(), Pin(stray.Get(), PINDIR_INPUT).Get(), nullptr),
            VFW_E_NOT_IN_GRAPH);

  // Removing a filter breaks its connections at both ends.
  ASSERT_EQ(graph_->RemoveFilter(sink.Get()), com::S_OK);
  EXPECT_EQ(PeerOf(out.Get()), nullptr);
  EXPECT_EQ(PeerOf(in.Get()), nullptr);
}

TEST_F(GraphTest, RefusedTypeFailsTheConnectionAndLeavesBothPinsFree) {
  auto source = TestSource::Create(MakeVideoInfo(320, 240, 32));
  // The sink takes 24-bit video only while the source offers 32-bit, so the two have no type in
  // common.
  auto sink = TestSink::Create(nullptr, [](const MediaType& t) { return IsVideo(t, 24); });
  graph_->AddFilter(source.Get(), "Source");
  graph_->AddFilter(sink.Get(), "Sink");
  auto out = Pin(source.Get(), PINDIR_OUTPUT);
  auto in = Pin(sink.Get(), PINDIR_INPUT);
  EXPECT_EQ(graph_->ConnectDirect(out.Get(), in.Get(), nullptr), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(PeerOf(out.Get()), nullptr);
  EXPECT_EQ(PeerOf(in.Get()), nullptr);
  // Nothing registered to convert: intelligent connection fails as well.
  EXPECT_EQ(graph_->Connect(out.Get(), in.Get()), VFW_E_CANNOT_CONNECT);
  ComPtr<IEnumFilters> e;
  graph_->EnumFilters(e.ReleaseAndGetAddressOf());
  // The graph holds two filters, so skipping three falls short and gives S_FALSE. A third filter
  // left over from the failed attempt would turn this into S_OK.
  EXPECT_EQ(e->Skip(3), com::S_FALSE);  // no converter was left behind
}

// Three factories are registered and each counts its calls. "Wrong kind" has the higher merit and
// is tried first, but its RGB32 output is refused by the sink; "RGB32 to RGB24" then fits. That
// makes two calls, and "Unwanted" is passed over although its filter would have worked.
TEST_F(GraphTest, IntelligentConnectionInsertsARegisteredConverter) {
  int made = 0;
  converters_.Register("Unwanted", MERIT_DO_NOT_USE, [&](ComPtr<IBaseFilter>* f) {
    ++made;
    *f = testing::Rgb32To24::Create();
    return com::S_OK;
  });
  converters_.Register("Wrong kind", MERIT_NORMAL, [&](ComPtr<IBaseFilter>* f) {
    ++made;
    *f = PassThrough::Create();  // takes RGB32 but gives RGB32: the sink refuses
    return com::S_OK;
  });
  converters_.Register("RGB32 to RGB24", MERIT_UNLIKELY, [&](ComPtr<IBaseFilter>* f) {
    ++made;
    *f = testing::Rgb32To24::Create();
    return com::S_OK;
  });
  auto source = TestSource::Create(MakeVideoInfo(64, 48, 32));
  TestSink* sink_object = nullptr;
  auto sink = TestSink::Create(&sink_object, [](const MediaType& t) { return IsVideo(t, 24); });
  graph_->AddFilter(source.Get(), "Source");
  graph_->AddFilter(sink.Get(), "Sink");
  auto out = Pin(source.Get(), PINDIR_OUTPUT);
  auto in = Pin(sink.Get(), PINDIR_INPUT);
  ASSERT_EQ(graph_->Connect(out.Get(), in.Get()), com::S_OK);
  EXPECT_EQ(made, 2);  // the higher merit first; never the do-not-use one

  ComPtr<IBaseFilter> converter;
  ASSERT_EQ(graph_->FindFilterByName("RGB32 to RGB24", converter.ReleaseAndGetAddressOf()),
            com::S_OK);
  // The candidate that failed was taken out of the graph again, so only the converter in use
  // remains.
  EXPECT_EQ(graph_->FindFilterByName("Wrong kind", converter.ReleaseAndGetAddressOf()),
            VFW_E_NOT_FOUND);
  MediaType mt;
  in->ConnectionMediaType(&mt);
  EXPECT_TRUE(IsVideo(mt, 24));

  // Frames flow through the converter.
  static_cast<TestSource*>(source.Get())->Stream()->SetFrameLimit(3);
  ASSERT_EQ(control_->Run(), com::S_OK);
  auto events = graph_.As<IMediaEvent>();
  std::int32_t code = 0;
  std::intptr_t p1 = 0, p2 = 0;
  // Waits up to 5000 ms for the stream to end. Looking at the sink before this event could find
  // fewer than three samples.
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 5000), com::S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  control_->Stop();
  auto got = sink_object->Samples();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Only the low 24 bits of the frame number are compared, so the three frames must read 0, 1
    // and 2, in order and without gaps.
    EXPECT_EQ(got[i].number & 0xFFFFFF, static_cast<std::int64_t>(i));
    // A row is 64 * 3 = 192 bytes, already a multiple of four, so there is no padding: 192 * 48 =
    // 9216 bytes.
    EXPECT_EQ(got[i].length, 64 * 48 * 3);
  }
}

TEST_F(GraphTest, ReconnectAfterAFormatChange) {
  TestSource* source_object = nullptr;
  auto source = TestSource::Create(MakeVideoInfo(320, 240, 24), &source_object);
  TestSink* sink_object = nullptr;
  auto sink = TestSink::Create(&sink_object);
  graph_->AddFilter(source.Get(), "Source");
  graph_->AddFilter(sink.Get(), "Sink");
  auto out = Pin(source.Get(), PINDIR_OUTPUT);
  auto in = Pin(sink.Get(), PINDIR_INPUT);
  ASSERT_EQ(graph_->Connect(out.Get(), in.Get()), com::S_OK);

  // The pin changes its format and reconnects through the graph while it holds its filter lock.
  auto config = out.As<IAMStreamConfig>();
  ASSERT_NE(config, nullptr);
  MediaType wanted = MakeVideoType(MakeVideoInfo(640, 480, 24));
  // Setting the format on a connected pin has to renew the connection, so both ends are asked for
  // their type afterwards: the input for the new width, the output for the new sample size.
  ASSERT_EQ(config->SetFormat(&wanted), com::S_OK);
  MediaType now;
  ASSERT_EQ(in->ConnectionMediaType(&now), com::S_OK);
  EXPECT_EQ(now.VideoInfo()->bmiHeader.biWidth, 640);
  ASSERT_EQ(out->ConnectionMediaType(&now), com::S_OK);
  // 640 * 480 * 3 = 921600 bytes, against 230400 for the 320 by 240 format agreed at first.
  EXPECT_EQ(now.sample_size, 921600u);

  // The new allocator has buffers of the new size.
  source_object->Stream()->SetFrameLimit(1);
  ASSERT_EQ(control_->Run(), com::S_OK);
  auto events = graph_.As<IMediaEvent>();
  std::int32_t code = 0;
  std::intptr_t p1 = 0, p2 = 0;
  ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 5000), com::S_OK);
  control_->Stop();
  ASSERT_EQ(sink_object->Count(), 1u);
  EXPECT_EQ(sink_object->Samples()[0].length, 921600);

  // Reconnecting is refused while the graph runs.
  ASSERT_EQ(control_->Run(), com::S_OK);
  EXPECT_EQ(graph_->Reconnect(out.Get()), VFW_E_NOT_STOPPED);
  control_->Stop();
  // The refused call left the existing connection alone.
  EXPECT_NE(PeerOf(out.Get()), nullptr);
}

// A pass-through whose output follows its input: when the input gets a new type, the filter
// reconnects its output with it from inside the input's connection (a nested reconnection).
class Follower : public PassThrough {
 public:
  Follower() : PassThrough(true) {}
  // Compares major types only, so a 160 by 120 input is accepted while the output still has its
  // old 320 by 240 type. That mismatch exists until CompleteConnect has renewed the output.
  HRESULT CheckTransform(const MediaType& in, const MediaType& out) override {
    return in.major_type == out.major_type ? com::S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CompleteConnect(PinDirection dir, IPin*) override {
    // Acts only for the input side, and only if a connected output has a different type. On the
    // first connection the output is still free, so nothing happens. When the output itself
    // completes, the direction test fails, which keeps the nested reconnection from starting
    // another one.
    if (dir == PINDIR_INPUT && Output()->IsConnected() &&
        !(Output()->CurrentMediaType() == Input()->CurrentMediaType())) {
      return ReconnectPin(Output(), &Input()->CurrentMediaType());
    }
    return com::S_OK;
  }
};

// The source changes to 160 by 120 and reconnects to the follower, whose input then reconnects its
// output to the sink. By the time SetFormat returns, the new type must have reached the sink, two
// connections away.
TEST_F(GraphTest, AFilterReconnectsDownstreamFromInsideAReconnection) {
  TestSource* source_object = nullptr;
  auto source = TestSource::Create(MakeVideoInfo(320, 240, 24), &source_object);
  ComPtr<IBaseFilter> mid = ComPtr<IBaseFilter>::Adopt(com::MakeObject<Follower>());
  TestSink* sink_object = nullptr;
  auto sink = TestSink::Create(&sink_object);
  graph_->AddFilter(source.Get(), "Source");
  graph_->AddFilter(mid.Get(), "Follower");
  graph_->AddFilter(sink.Get(), "Sink");
  ASSERT_EQ(graph_->Connect(source_object->OutPin(), Pin(mid.Get(), PINDIR_INPUT).Get()),
            com::S_OK);
  ASSERT_EQ(graph_->Connect(Pin(mid.Get(), PINDIR_OUTPUT).Get(), sink_object->In()), com::S_OK);

  MediaType wanted = MakeVideoType(MakeVideoInfo(160, 120, 24));
  ASSERT_EQ(source_object->Stream()->SetFormat(&wanted), com::S_OK);
  MediaType at_sink;
  ASSERT_EQ(sink_object->In()->ConnectionMediaType(&at_sink), com::S_OK);
  EXPECT_EQ(at_sink.VideoInfo()->bmiHeader.biWidth, 160);
  EXPECT_EQ(at_sink.sample_size, 160u * 120 * 3);
}

// A live source that produces nothing while paused.
class LiveSink : public TestSink {
 public:
  LiveSink() : TestSink(nullptr) {}
  // Asks the base first and passes its failures on unchanged. Only a successful answer in the
  // paused state becomes VFW_S_CANT_CUE, which is itself a success code, so callers must compare
  // values to notice it.
  HRESULT GetState(std::uint32_t timeout, FilterState* state) override {
    HRESULT hr = TestSink::GetState(timeout, state);
    return com::Succeeded(hr) && *state == State_Paused ? VFW_S_CANT_CUE : hr;
  }
};

TEST_F(GraphTest, GetStateReportsALiveFilterWhilePaused) {
  ComPtr<IBaseFilter> live = ComPtr<IBaseFilter>::Adopt(com::MakeObject<LiveSink>());
  graph_->AddFilter(live.Get(), "Live");
  // The temporary pointer is gone after this line; the graph's own reference keeps the filter
  // alive.
  graph_->AddFilter(TestSink::Create().Get(), "Plain");
  FilterState state;
  ASSERT_EQ(control_->Pause(), com::S_OK);
  // One filter that cannot cue decides the answer for the whole graph, although the plain sink is
  // ready. The state is still filled in as paused.
  EXPECT_EQ(control_->GetState(100, &state), VFW_S_CANT_CUE);
  EXPECT_EQ(state, State_Paused);
  ASSERT_EQ(control_->Run(), com::S_OK);
  EXPECT_EQ(control_->GetState(100, &state), com::S_OK);
  EXPECT_EQ(state, State_Running);
  control_->Stop();
}

TEST_F(GraphTest, ATransformWithoutInputEndsItsStreamOnPause) {
  auto mid = PassThrough::Create();
  TestSink* sink_object = nullptr;
  auto sink = TestSink::Create(&sink_object);
  auto source = TestSource::Create(MakeVideoInfo(32, 24, 24));
  graph_->AddFilter(source.Get(), "Source");
  graph_->AddFilter(mid.Get(), "Pass");
  graph_->AddFilter(sink.Get(), "Sink");
  auto in = Pin(mid.Get(), PINDIR_INPUT);
  ASSERT_EQ(graph_->Connect(Pin(source.Get(), PINDIR_OUTPUT).Get(), in.Get()), com::S_OK);
  ASSERT_EQ(graph_->Connect(Pin(mid.Get(), PINDIR_OUTPUT).Get(), sink_object->In()), com::S_OK);
  graph_->RemoveFilter(source.Get());  // the input is left unconnected
  // With its input unconnected, the transform will never receive an end of stream to pass on, so
  // it sends one itself when paused. Run follows from the paused state and must not add a second.
  ASSERT_EQ(control_->Pause(), com::S_OK);
  ASSERT_EQ(control_->Run(), com::S_OK);
  EXPECT_EQ(sink_object->EndOfStreams(), 1);  // once, not again on Run
  control_->Stop();
}

// Filters that log their state changes.
template <class Base>
class Logged : public Base {
 public:
  // The first two arguments are kept for logging and the rest go unchanged to the base
  // constructor, so one wrapper serves the sink, the transform and the source.
  template <class... Args>
  Logged(std::vector<std::string>* log, std::string name, Args&&... args)
      : Base(std::forward<Args>(args)...), log_(log), name_(std::move(name)) {}
  // Logs before calling the base, as Pause and Run do, so the entries show the order in which the
  // filters were called, whatever the base call returns.
  HRESULT Stop() override {
    log_->push_back("stop " + name_);
    return Base::Stop();
  }
  HRESULT Pause() override {
    log_->push_back("pause " + name_);
    return Base::Pause();
  }
  HRESULT Run(ReferenceTime t) override {
    log_->push_back("run " + name_);
    return Base::Run(t);
  }

 private:
  // Not owned: the vector must outlive the filter, including any Stop made while the graph is torn
  // down.
  std::vector<std::string>* log_;
  std::string name_;
};

TEST_F(GraphTest, StateChangesGoDownstreamFirstOnOneClock) {
  std::vector<std::string> log;
  auto* sink_object = com::MakeObject<Logged<TestSink>>(&log, "sink", nullptr);
  ComPtr<IBaseFilter> sink = ComPtr<IBaseFilter>::Adopt(sink_object);
  ComPtr<IBaseFilter> mid =
      ComPtr<IBaseFilter>::Adopt(com::MakeObject<Logged<PassThrough>>(&log, "mid", true));
  auto* source_object =
      com::MakeObject<Logged<TestSource>>(&log, "source", MakeVideoInfo(32, 24, 24));
  ComPtr<IBaseFilter> source = ComPtr<IBaseFilter>::Adopt(source_object);
  // Added upstream-first, so the order below is the graph's own.
  graph_->AddFilter(source.Get(), "Source");
  graph_->AddFilter(mid.Get(), "Mid");
  graph_->AddFilter(sink.Get(), "Sink");
  ASSERT_EQ(
      graph_->Connect(Pin(source.Get(), PINDIR_OUTPUT).Get(), Pin(mid.Get(), PINDIR_INPUT).Get()),
      com::S_OK);
  ASSERT_EQ(
      graph_->Connect(Pin(mid.Get(), PINDIR_OUTPUT).Get(), Pin(sink.Get(), PINDIR_INPUT).Get()),
      com::S_OK);
  source_object->Stream()->SetFrameLimit(0);

  ASSERT_EQ(control_->Run(), com::S_OK);
  FilterState state;
  EXPECT_EQ(control_->GetState(0, &state), com::S_OK);
  EXPECT_EQ(state, State_Running);
  ASSERT_EQ(control_->Stop(), com::S_OK);
  // Run from the stopped state first pauses all three filters and then runs them, which makes two
  // passes before the one for Stop. Each pass goes from the sink up to the source, so a receiver
  // is ready before the filter that feeds it.
  const std::vector<std::string> expected = {"pause sink", "pause mid", "pause source",
                                             "run sink",   "run mid",   "run source",
                                             "stop sink",  "stop mid",  "stop source"};
  EXPECT_EQ(log, expected);

  ComPtr<IReferenceClock> a, b, graph_clock;
  sink->GetSyncSource(a.ReleaseAndGetAddressOf());
  source->GetSyncSource(b.ReleaseAndGetAddressOf());
  graph_.As<IMediaFilter>()->GetSyncSource(graph_clock.ReleaseAndGetAddressOf());
  ASSERT_NE(graph_clock, nullptr);
  EXPECT_EQ(a.Get(), graph_clock.Get());
  EXPECT_EQ(b.Get(), graph_clock.Get());
  // Both filters were given the same start time, so with the shared clock they agree on the stream
  // time.
  EXPECT_EQ(sink_object->StartTime(), source_object->StartTime());
  // control_ holds a reference to the same graph, so both pointers must be cleared. As fixture
  // members they would otherwise outlive the local log, and the filters would write to a destroyed
  // vector.
  control_ = nullptr;
  graph_ = nullptr;  // its teardown still logs, while `log` lives
}

// Stream time is the clock time minus the start time, so the start must move by the length of a
// pause. For example, with a start at 1000 ms, a pause at 1005 and a new run at 1025, the start
// becomes 1020 and the stream time goes on from 5 ms.
TEST_F(GraphTest, PausingAndRunningAgainKeepsTheStreamTime) {
  auto sink = TestSink::Create();
  graph_->AddFilter(sink.Get(), "Sink");
  // Despite its name this is the graph's media filter interface, used below to set the sync
  // source.
  auto clock = graph_.As<IMediaFilter>();
  ASSERT_EQ(control_->Run(), com::S_OK);
  auto* filter = static_cast<BaseFilter*>(sink.Get());
  const ReferenceTime first = filter->StartTime();
  ASSERT_EQ(control_->Pause(), com::S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(control_->Run(), com::S_OK);
  // The start moved on by the time spent paused.
  EXPECT_GE(filter->StartTime() - first, 20 * kUnitsPerMillisecond);
  // The clock can be changed only while the graph is stopped; the same call succeeds after Stop.
  EXPECT_EQ(clock->SetSyncSource(nullptr), VFW_E_NOT_STOPPED);
  control_->Stop();
  EXPECT_EQ(clock->SetSyncSource(nullptr), com::S_OK);
}

}  // namespace
}  // namespace vidane::dshow
