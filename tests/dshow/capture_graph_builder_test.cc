/*
 * Checks the builder that connects capture graphs, on small graphs of test filters. The fixture
 * gives each test a graph with a source in it and a builder attached to that graph; the test adds
 * its other filters, calls the builder and then follows the connections from pin to pin to see
 * what was joined. A connected pin is taken, so the order of the calls within a test matters. The
 * last tests need no fixture: they cover a builder without a graph and the creation of objects by
 * class id.
 */
#include <gtest/gtest.h>

#include "dshow/capture_graph_builder.h"
#include "dshow/device_enum.h"
#include "dshow/filter_graph.h"
#include "dshow/framework_classes.h"
#include "dshow/media_guids.h"
#include "dshow/pin_utils.h"
#include "test_filters.h"

namespace vidane::dshow {
namespace {

using testing::MakeVideoInfo;
using testing::PassThrough;
using testing::TestSink;
using testing::TestSource;

class CaptureGraphBuilderTest : public ::testing::Test {
 protected:
  // The graph is attached before the builder is used, because a builder that has a graph already
  // refuses another one.
  void SetUp() override {
    ASSERT_EQ(builder_->SetFiltergraph(graph_.Get()), com::S_OK);
    source_ = TestSource::Create(MakeVideoInfo(320, 240, 24), &source_object_);
    graph_->AddFilter(source_.Get(), "Source");
  }

  // Has to stand before builder_: the builder is created with its address, and members are
  // destroyed in reverse order, so the registry outlives it.
  FileWriterRegistry writers_;
  ComPtr<IGraphBuilder> graph_ = FilterGraph::Create();
  ComPtr<ICaptureGraphBuilder> builder_ = CaptureGraphBuilder::Create(&writers_);
  ComPtr<IBaseFilter> source_;
  // Borrowed from source_, which owns the object; it gives the tests OutPin and Stream, which they
  // cannot reach through IBaseFilter.
  TestSource* source_object_ = nullptr;
};

TEST_F(CaptureGraphBuilderTest, RenderStreamByCategoryThroughAnIntermediate) {
  auto mid = PassThrough::Create();
  TestSink* sink_object = nullptr;
  auto sink = TestSink::Create(&sink_object);
  graph_->AddFilter(mid.Get(), "Pass");
  graph_->AddFilter(sink.Get(), "Sink");

  EXPECT_EQ(builder_->RenderStream(&PIN_CATEGORY_PREVIEW, source_.Get(), mid.Get(), sink.Get()),
            com::E_FAIL);  // no preview pin
  // The refused call connected nothing, so the source's pin is still free for the next one.
  EXPECT_EQ(PeerOf(source_object_->OutPin()), nullptr);
  ASSERT_EQ(builder_->RenderStream(&PIN_CATEGORY_CAPTURE, source_.Get(), mid.Get(), sink.Get()),
            com::S_OK);
  // The chain is checked from both ends: the peer of the sink's input and the peer of the source's
  // output both belong to the pass-through filter, so it really sits between them.
  ComPtr<IPin> into_sink = PeerOf(sink_object->In());
  ASSERT_NE(into_sink, nullptr);
  EXPECT_EQ(FilterOf(into_sink.Get()).Get(), mid.Get());
  EXPECT_EQ(FilterOf(PeerOf(source_object_->OutPin()).Get()).Get(), mid.Get());
  // The capture pin is taken now: nothing is left to render.
  EXPECT_EQ(builder_->RenderStream(&PIN_CATEGORY_CAPTURE, source_.Get(), nullptr, sink.Get()),
            com::E_FAIL);
  // With no category and no sink the same taken pin gives a different error than it did above.
  EXPECT_EQ(builder_->RenderStream(nullptr, source_.Get(), nullptr, nullptr), VFW_E_CANNOT_RENDER);
}

TEST_F(CaptureGraphBuilderTest, RenderStreamFromAPinStraightToTheSink) {
  auto sink = TestSink::Create();
  graph_->AddFilter(sink.Get(), "Sink");
  // The source may be a pin as well as a filter; here the output pin is passed itself.
  ASSERT_EQ(builder_->RenderStream(nullptr, source_object_->OutPin(), nullptr, sink.Get()),
            com::S_OK);
  EXPECT_EQ(FilterOf(PeerOf(source_object_->OutPin()).Get()).Get(), sink.Get());
}

TEST_F(CaptureGraphBuilderTest, FindInterfaceOnTheFilterItsPinsAndDownstream) {
  auto sink = TestSink::Create();
  graph_->AddFilter(sink.Get(), "Sink");
  ComPtr<IAMStreamConfig> config;
  ASSERT_EQ(builder_->FindInterface(&PIN_CATEGORY_CAPTURE, source_.Get(), IAMStreamConfig::kIid,
                                    config.ReleaseAndGetVoidAddressOf()),
            com::S_OK);
  // The same address shows that the source's own stream object was found, and not just some object
  // with this interface.
  EXPECT_EQ(config.Get(), static_cast<IAMStreamConfig*>(source_object_->Stream()));
  // The category limits the search: the capture pin has the interface, but no pin of the source is
  // a still pin.
  EXPECT_EQ(builder_->FindInterface(&PIN_CATEGORY_STILL, source_.Get(), IAMStreamConfig::kIid,
                                    config.ReleaseAndGetVoidAddressOf()),
            com::E_NOINTERFACE);
  // Without a category the filter's pins are asked too.
  ASSERT_EQ(builder_->FindInterface(nullptr, source_.Get(), IAMStreamConfig::kIid,
                                    config.ReleaseAndGetVoidAddressOf()),
            com::S_OK);
  // Downstream: the sink's input pin answers IMemInputPin once connected.
  ComPtr<IMemInputPin> input;
  // The same question is asked before and after rendering. Nothing is downstream at first, so only
  // the connection made in between can turn the refusal into a success.
  EXPECT_EQ(builder_->FindInterface(&PIN_CATEGORY_CAPTURE, source_.Get(), IMemInputPin::kIid,
                                    input.ReleaseAndGetVoidAddressOf()),
            com::E_NOINTERFACE);
  ASSERT_EQ(builder_->RenderStream(nullptr, source_.Get(), nullptr, sink.Get()), com::S_OK);
  EXPECT_EQ(builder_->FindInterface(&PIN_CATEGORY_CAPTURE, source_.Get(), IMemInputPin::kIid,
                                    input.ReleaseAndGetVoidAddressOf()),
            com::S_OK);
  // And upstream, from the sink without a category.
  ComPtr<IKsPropertySet> props;
  // The sink is the starting point here and the search goes against the flow, back over the
  // connection to the source's side.
  EXPECT_EQ(builder_->FindInterface(nullptr, sink.Get(), IKsPropertySet::kIid,
                                    props.ReleaseAndGetVoidAddressOf()),
            com::S_OK);
  Guid category;
  ASSERT_EQ(GetPinCategory(source_object_->OutPin(), &category), com::S_OK);
  EXPECT_EQ(category, PIN_CATEGORY_CAPTURE);
}

TEST_F(CaptureGraphBuilderTest, ControlStreamReachesEveryCapturePin) {
  // As a stop time, kMaxTime means no stop at all: the flags below show a defined start and no
  // defined stop.
  const ReferenceTime forever = kMaxTime;
  // The null filter leaves the choice to the category, so the call reaches the source through the
  // graph without naming it.
  ASSERT_EQ(builder_->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, &forever, 3, 4),
            com::S_OK);
  StreamInfo info;
  source_object_->Stream()->StreamControl().GetInfo(&info);
  EXPECT_EQ(info.dwFlags & AM_STREAM_INFO_START_DEFINED, AM_STREAM_INFO_START_DEFINED);
  EXPECT_EQ(info.dwFlags & AM_STREAM_INFO_STOP_DEFINED, 0u);
  EXPECT_EQ(info.dwStartCookie, 3u);
  // No pin of this category exists, and a request that reaches no pin is an error, not a silent
  // success.
  EXPECT_EQ(builder_->ControlStream(&PIN_CATEGORY_PREVIEW, nullptr, nullptr, &forever, 0, 0),
            com::E_FAIL);
}

TEST_F(CaptureGraphBuilderTest, OutputFileNeedsARegisteredWriter) {
  ComPtr<IBaseFilter> mux;
  ComPtr<IFileSinkFilter> sink;
  // No writer is registered for the type yet, so there is nothing to make the file's filter.
  EXPECT_EQ(
      builder_->SetOutputFileName(&MEDIASUBTYPE_Avi, "/tmp/x.avi", mux.ReleaseAndGetAddressOf(),
                                  sink.ReleaseAndGetAddressOf()),
      com::E_NOTIMPL);
  std::string asked;
  // Registering after the builder was created still takes effect, because the builder consults
  // this same registry at each call. The writer creates its filter and adds it to the graph
  // itself; the file sink is left empty.
  writers_.Register(MEDIASUBTYPE_Avi, [&](std::string_view path, IGraphBuilder* graph,
                                          ComPtr<IBaseFilter>* m, ComPtr<IFileSinkFilter>*) {
    // Copied, because a string_view need not stay valid after the call.
    asked = std::string(path);
    *m = TestSink::Create();
    return graph->AddFilter(m->Get(), "Mux");
  });
  ASSERT_EQ(
      builder_->SetOutputFileName(&MEDIASUBTYPE_Avi, "/tmp/x.avi", mux.ReleaseAndGetAddressOf(),
                                  sink.ReleaseAndGetAddressOf()),
      com::S_OK);
  EXPECT_EQ(asked, "/tmp/x.avi");
  ComPtr<IBaseFilter> found;
  EXPECT_EQ(graph_->FindFilterByName("Mux", found.ReleaseAndGetAddressOf()), com::S_OK);
  // The filter handed back is the one in the graph, not a second instance.
  EXPECT_EQ(found.Get(), mux.Get());
  // Then the source renders into it as into any sink.
  EXPECT_EQ(builder_->RenderStream(&PIN_CATEGORY_CAPTURE, source_.Get(), nullptr, mux.Get()),
            com::S_OK);
}

TEST(CaptureGraphBuilderStandaloneTest, MakesItsOwnGraphWhenGivenNone) {
  auto builder = CaptureGraphBuilder::Create();
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(builder->GetFiltergraph(graph.ReleaseAndGetAddressOf()), com::S_OK);
  EXPECT_NE(graph, nullptr);
  // Asking for the graph made the builder create one, and from then on it is fixed: even the same
  // graph is refused.
  EXPECT_EQ(builder->SetFiltergraph(graph.Get()), com::E_UNEXPECTED);
}

TEST(FrameworkClassesTest, ClassIdsMakeTheirObjects) {
  ComPtr<IMediaControl> control;
  EXPECT_EQ(CreateFrameworkObject(CLSID_FilterGraph, nullptr, IMediaControl::kIid,
                                  control.ReleaseAndGetVoidAddressOf()),
            com::S_OK);
  ComPtr<ICaptureGraphBuilder> builder;
  EXPECT_EQ(CreateFrameworkObject(CLSID_CaptureGraphBuilder, nullptr, ICaptureGraphBuilder::kIid,
                                  builder.ReleaseAndGetVoidAddressOf()),
            com::S_OK);
  ComPtr<ICreateDevEnum> devices;
  EXPECT_EQ(CreateFrameworkObject(CLSID_SystemDeviceEnum, nullptr, ICreateDevEnum::kIid,
                                  devices.ReleaseAndGetVoidAddressOf()),
            com::S_OK);
  // The class is known but its object lacks the interface, which is a different error from the
  // next one, where the class itself is not registered.
  EXPECT_EQ(CreateFrameworkObject(CLSID_SystemDeviceEnum, nullptr, IMediaControl::kIid,
                                  control.ReleaseAndGetVoidAddressOf()),
            com::E_NOINTERFACE);
  EXPECT_EQ(CreateFrameworkObject(CLSID_AviDest, nullptr, IBaseFilter::kIid,
                                  control.ReleaseAndGetVoidAddressOf()),
            com::REGDB_E_CLASSNOTREG);
  // A non-null second argument asks for aggregation, which is refused even for IUnknown; control
  // serves here only as a place for the result.
  EXPECT_EQ(CreateFrameworkObject(CLSID_FilterGraph, builder.Get(), IUnknown::kIid,
                                  control.ReleaseAndGetVoidAddressOf()),
            com::CLASS_E_NOAGGREGATION);
}

}  // namespace
}  // namespace vidane::dshow
