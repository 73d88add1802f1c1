/*
 * Records camera frames, with sound if asked, into an AVI file through a DirectShow filter graph.
 * A push source feeds video through an optional compressor into the multiplexer, an audio input
 * joins as the second stream, and the file writer takes the result. StartRecordingGraph builds and
 * runs the graph, RecordFrame then hands frames to the push source, and StopRecordingGraph stops
 * the graph before TearDown releases it. The atomic running_ gates delivery, so frames that come
 * before the run or after the stop are not passed on. Frame counts are saved at teardown and stay
 * readable.
 */
#include "media/recording_graph.h"

#include <algorithm>
#include <string_view>

#include "dshow/device_enum.h"
#include "dshow/framework_classes.h"
#include "dshow/media_guids.h"
#include "filters/avi_file_writers.h"
#include "filters/file_writer_filter.h"
#include "media/disk_space.h"
#include "platform/log.h"

namespace vidane::media {

using com::HRESULT;

namespace {

// The names a cordless camera's own audio inputs carry.
bool IsCordlessAudioName(std::string_view name) {
  // The match is case-sensitive and may fall anywhere in the name; either word is enough.
  return name.find("Cordless") != std::string_view::npos ||
         name.find("Tamsvik") != std::string_view::npos;
}

// Creates a framework object and asks for it by T's own interface id, so the pointer type and the
// requested interface cannot disagree. Null on failure, which callers have to test.
template <class T>
com::ComPtr<T> CreateFramework(const com::CLSID& clsid) {
  com::ComPtr<T> object;
  if (com::Failed(dshow::CreateFrameworkObject(clsid, nullptr, T::kIid,
                                               object.ReleaseAndGetVoidAddressOf()))) {
    return nullptr;
  }
  return object;
}

}  // namespace

RecordingGraph::RecordingGraph(std::int32_t family, RecordingEnvironment environment)
    : family_(family), environment_(std::move(environment)) {}

RecordingGraph::~RecordingGraph() { StopRecordingGraph(); }

int RecordingGraph::BuildRecordingGraph(const dshow::VideoInfoHeader& video,
                                        const RecordingRequest& request,
                                        const dshow::WaveFormatEx& audio,
                                        const RecordingCompression& compression) {
  // A second build on the same object first lets go of the graph it still holds, so two graphs
  // never share these members.
  if (builder_) TearDown();
  // Frames are timed by the frame period: a format without one cannot be recorded.
  if (video.AvgTimePerFrame <= 0) {
    VIDANE_LOG_ERROR("recording", "recording into %s refused: the video format has no frame time",
                     request.path.c_str());
    return kBuildFailed;
  }
  // Has to come before SetOutputFileName below, the call in which the builder adds the writer for
  // the AVI type.
  filters::RegisterAviFileWriter();
  builder_ = CreateFramework<dshow::ICaptureGraphBuilder>(dshow::CLSID_CaptureGraphBuilder);
  if (!builder_) {
    VIDANE_LOG_ERROR("recording", "recording graph: no capture graph builder");
    return kBuildFailed;
  }
  graph_ = CreateFramework<dshow::IGraphBuilder>(dshow::CLSID_FilterGraph);
  // The builder gets our graph before any other use; the filters added to graph_ directly and
  // those the builder adds then end up in the same graph.
  if (!graph_ || com::Failed(builder_->SetFiltergraph(graph_.Get()))) {
    VIDANE_LOG_ERROR("recording", "recording graph: no filter graph");
    TearDown();
    return kBuildFailed;
  }

  HRESULT hr = com::S_OK;
  push_source_ = filters::PushSourceFilter::Create(nullptr, &hr);
  if (!push_source_) {
    TearDown();
    return kBuildFailed;
  }
  // Set before RenderStream, because the pins are connected on the format the source offers.
  push_source_->SetSourceFormat(&video);
  if (com::Failed(graph_->AddFilter(push_source_.Get(), ""))) {
    VIDANE_LOG_ERROR("recording", "recording graph: the push source was not added");
    TearDown();
    return kBuildFailed;
  }

  if (request.audio) {
    // Needs builder_ to be in place already: FindAudioSource uses it to reach the input's format
    // settings.
    audio_source_ = FindAudioSource(audio);
    if (!audio_source_) {
      VIDANE_LOG_ERROR("recording", "recording into %s: no usable audio input",
                       request.path.c_str());
      return kNoAudioInput;
    }
    graph_->AddFilter(audio_source_.Get(), "");
  }

  // This shortened copy, not request.path, names the output file and is what RecordFrame's disk
  // check looks at.
  path_ = request.path.substr(0, kMaxPathLength);
  com::ComPtr<dshow::IBaseFilter> mux;
  com::ComPtr<dshow::IFileSinkFilter> sink;
  hr = builder_->SetOutputFileName(&dshow::MEDIASUBTYPE_Avi, path_, mux.ReleaseAndGetAddressOf(),
                                   sink.ReleaseAndGetAddressOf());
  if (com::Failed(hr)) {
    VIDANE_LOG_ERROR("recording", "recording graph: no AVI output for %s (0x%08X)", path_.c_str(),
                     static_cast<unsigned>(hr));
    return kBuildFailed;
  }
  multiplexer_ = mux;
  file_sink_ = sink;
  // The writer the capture graph builder added for MEDIASUBTYPE_Avi is ours.
  if (auto* writer = dynamic_cast<filters::FileWriterFilter*>(file_sink_.Get())) {
    writer->SetWriterOptions(environment_.writer);
  }
  if (com::Succeeded(multiplexer_->QueryInterface(dshow::IConfigAviMux::kIid,
                                                  mux_config_.ReleaseAndGetVoidAddressOf()))) {
    mux_config_->SetOutputCompatibilityIndex(true);
    // With sound, its clock rules the file's timing.
    mux_config_->SetMasterStream(audio_source_ ? 1 : 0);
  }

  // The compressor is optional. When Create gives null, the RenderStream call below gets a null
  // middle filter and joins the source to the multiplexer without it.
  compression_ = filters::CompressionFilter::Create();
  if (compression_) {
    compression_->StartCompressor(compression.fourcc, compression.key_frame_interval, 0,
                                  compression.quality, video.bmiHeader);
    graph_->AddFilter(compression_.Get(), "");
  }

  // Video is joined before sound, so it becomes stream 0 and sound stream 1. The index given to
  // SetMasterStream above counts on this order.
  hr = builder_->RenderStream(&dshow::PIN_CATEGORY_CAPTURE,
                              static_cast<dshow::IBaseFilter*>(push_source_.Get()),
                              compression_.Get(), multiplexer_.Get());
  if (com::Failed(hr)) {
    VIDANE_LOG_ERROR("recording", "recording graph: video not joined to the multiplexer (0x%08X)",
                     static_cast<unsigned>(hr));
    TearDown();
    return kBuildFailed;
  }
  if (audio_source_) {
    hr = builder_->RenderStream(&dshow::PIN_CATEGORY_CAPTURE, audio_source_.Get(), nullptr,
                                multiplexer_.Get());
    if (com::Failed(hr)) {
      VIDANE_LOG_ERROR("recording", "recording graph: sound not joined to the multiplexer (0x%08X)",
                       static_cast<unsigned>(hr));
      TearDown();
      return kAudioNotConnected;
    }
  }
  return 0;
}

int RecordingGraph::StartRecordingGraph(const dshow::VideoInfoHeader& video,
                                        const RecordingRequest& request,
                                        const dshow::WaveFormatEx& audio,
                                        const RecordingCompression& compression) {
  const int built = BuildRecordingGraph(video, request, audio, compression);
  if (built != 0) return built;
  com::ComPtr<dshow::IMediaControl> control;
  graph_->QueryInterface(dshow::IMediaControl::kIid, control.ReleaseAndGetVoidAddressOf());
  const dshow::ReferenceTime forever = dshow::kMaxTime;
  // A null filter addresses the capture filters of the whole graph, and the largest possible stop
  // time lets them run until the graph itself is stopped.
  builder_->ControlStream(&dshow::PIN_CATEGORY_CAPTURE, nullptr, nullptr, &forever, 0, 0);
  if (!control) return kBuildFailed;
  if (com::Failed(control->Run())) {
    VIDANE_LOG_ERROR("recording", "recording graph for %s did not run", path_.c_str());
    control->Stop();
    return kBuildFailed;
  }
  // Set only once Run has succeeded; until then RecordFrame accepts frames but does not deliver
  // them.
  running_.store(true);
  return 0;
}

int RecordingGraph::StopRecordingGraph() {
  // Without a graph there is nothing to stop, so a repeated call, such as the destructor's after
  // an explicit stop, returns 0 and does no work.
  if (!graph_) return 0;
  com::ComPtr<dshow::IMediaControl> control;
  graph_->QueryInterface(dshow::IMediaControl::kIid, control.ReleaseAndGetVoidAddressOf());
  // Cleared before Stop, so that frames arriving from now on are not sent into a graph that is
  // stopping.
  running_.store(false);
  if (control) control->Stop();
  TearDown();
  return 1;
}

int RecordingGraph::RecordFrame(const dshow::BitmapInfoHeader& input_header,
                                dshow::IMediaSample* sample,
                                const dshow::ReferenceTime* camera_start,
                                const dshow::BitmapInfoHeader& frame_header,
                                const filters::FrameData& frame) {
  // The disk is checked on the first call and again after every kDiskCheckFrames counted frames:
  // with N for that constant, on calls 1, N + 1, 2N + 1 and so on, as long as there is room.
  if (frame_counter_ >= kDiskCheckFrames) frame_counter_ = 0;
  if (frame_counter_ == 0) {
    const bool room = environment_.has_disk_space ? environment_.has_disk_space(path_)
                                                  : HasDiskSpace(path_);
    // Not counted, so that the next frame asks again.
    if (!room) return 0;
  }
  ++frame_counter_;
  if (!push_source_) return 0;
  if (running_.load()) {
    push_source_->DeliverFrame(input_header, sample, camera_start, frame_header, &frame);
  }
  // 1 says that there was room and a push source, not that the frame was delivered: it is also the
  // answer while running_ is false.
  return 1;
}

com::ComPtr<dshow::IBaseFilter> RecordingGraph::FindAudioSource(const dshow::WaveFormatEx& audio) {
  com::ComPtr<dshow::ICreateDevEnum> system;
  // An enumerator from the environment is borrowed as a plain pointer; one created here is owned
  // by system, which keeps it alive until the method returns.
  dshow::ICreateDevEnum* devices = environment_.devices;
  if (!devices) {
    system = CreateFramework<dshow::ICreateDevEnum>(dshow::CLSID_SystemDeviceEnum);
    devices = system.Get();
  }
  if (!devices) return nullptr;
  com::ComPtr<dshow::IEnumMoniker> monikers;
  // An empty category answers S_FALSE with a null enumerator, which counts as success, so the test
  // is for S_OK itself.
  if (devices->CreateClassEnumerator(dshow::CLSID_AudioInputDeviceCategory,
                                     monikers.ReleaseAndGetAddressOf(), 0) != com::S_OK ||
      !monikers) {
    return nullptr;
  }
  com::ComPtr<dshow::IBaseFilter> filter;
  dshow::IMoniker* moniker = nullptr;
  com::ULONG fetched = 0;
  // Stops at the first input that binds. One that fails to bind is passed over and the next is
  // tried.
  while (!filter && monikers->Next(1, &moniker, &fetched) == com::S_OK && fetched == 1) {
    // Next hands over a reference; adopting it releases the moniker at the end of each turn, also
    // on continue.
    auto held = com::ComPtr<dshow::IMoniker>::Adopt(moniker);
    std::string name = dshow::FriendlyNameOf(held.Get());
    if (name.size() > 127) name.resize(127);
    // Only the cordless family is tied to its own inputs; any other family takes the first input
    // that binds, whatever its name.
    if (family_ == kCordlessFamily && !IsCordlessAudioName(name)) continue;
    if (com::Failed(held->BindToObject(dshow::IBaseFilter::kIid,
                                       filter.ReleaseAndGetVoidAddressOf()))) {
      filter = nullptr;
      continue;
    }
    VIDANE_LOG_INFO("recording", "sound from audio input \"%s\"", name.c_str());
  }
  if (!filter) return nullptr;
  com::ComPtr<dshow::IAMStreamConfig> config;
  // Setting the format is best effort: if the interface or a wave format is not there, the input
  // is still returned and keeps its own settings.
  if (builder_ && com::Succeeded(builder_->FindInterface(nullptr, filter.Get(),
                                                         dshow::IAMStreamConfig::kIid,
                                                         config.ReleaseAndGetVoidAddressOf()))) {
    dshow::MediaType current;
    if (com::Succeeded(config->GetFormat(&current)) &&
        current.format_type == dshow::FORMAT_WaveFormatEx && current.HasFormat()) {
      // The client's 18 bytes over the start of the format block.
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&audio),
                  std::min(sizeof audio, current.FormatSize()), current.FormatData());
      // Kept in step with the block alignment just copied: 16-bit stereo, for example, has 2 x 2 =
      // 4 bytes a sample.
      current.sample_size = audio.nBlockAlign;
      config->SetFormat(&current);
    }
  }
  return filter;
}

// Asks the live pin while there is a push source, and otherwise gives the count TearDown saved.
std::int32_t RecordingGraph::DroppedFrames() {
  std::int32_t n = final_dropped_;
  if (push_source_ && push_source_->pin()) push_source_->pin()->GetNumDropped(&n);
  return n;
}

std::int32_t RecordingGraph::DeliveredFrames() {
  std::int32_t n = final_delivered_;
  if (push_source_ && push_source_->pin()) push_source_->pin()->GetNumNotDropped(&n);
  return n;
}

// Copes with a half-built graph, since each pointer is tested before use. Filters are removed
// while graph_ is still held, and graph_ and builder_ go last.
void RecordingGraph::TearDown() {
  file_sink_ = nullptr;
  mux_config_ = nullptr;
  if (graph_ && multiplexer_) graph_->RemoveFilter(multiplexer_.Get());
  multiplexer_ = nullptr;
  if (graph_ && audio_source_) graph_->RemoveFilter(audio_source_.Get());
  audio_source_ = nullptr;
  if (push_source_) {
    // The counts outlive the push source, for the report after the stop.
    final_dropped_ = DroppedFrames();
    // Both counts have to be read before push_source_ is cleared, because they come from its pin.
    final_delivered_ = DeliveredFrames();
    if (graph_) graph_->RemoveFilter(push_source_.Get());
    push_source_->ReleaseResources();
    push_source_ = nullptr;
  }
  compression_ = nullptr;
  graph_ = nullptr;
  builder_ = nullptr;
}

}  // namespace vidane::media
