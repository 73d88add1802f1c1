// A continuous recording (capture modes 1 and 2): a second filter graph beside the camera's own,
// fed by the camera graph's frame callback through the push source, compressed by the compression
// filter and written, with sound from an audio input when asked, by the AVI multiplexer and file
// writer that the capture graph builder sets up:
//
//   push source "Capture" -> compression filter -> AVI Mux -> File Writer
//   audio input capture pin --------------------->
//
// Build results: 0 built, 1 the graph could not be built, 14 the audio input could not be joined
// to the multiplexer, 15 sound was asked for and no usable audio input exists. A source format
// without a frame time (AvgTimePerFrame 0) cannot be recorded and gives 1.
//
// RecordFrame asks for free disk space every 21st frame (and at every frame while there is too
// little): below media::kMinFreeDiskBytes frames stop reaching the file while the graph runs on,
// and the stop closes a file with the frames written until then.
//
// Threads: Build, Start and Stop on command threads under ServerLock; RecordFrame on the camera
// graph's streaming thread without it: it reads the running flag and the push source, which stay
// valid until Stop has cleared the flag and stopped the graph (the caller stops handing frames
// before it destroys the object).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "avi/writer.h"
#include "com/com_ptr.h"
#include "dshow/capture_interfaces.h"
#include "dshow/device_interfaces.h"
#include "dshow/formats.h"
#include "filters/compression_filter.h"
#include "filters/frame_hooks.h"
#include "filters/push_source_filter.h"
#include "vidane/protocol.h"

namespace vidane::media {

// What the client asked for.
struct RecordingRequest {
  std::string path;
  bool audio = false;
};

struct RecordingCompression {
  std::uint32_t fourcc = 0;
  std::int32_t quality = -1;
  std::int32_t key_frame_interval = 0;
};

// What a recording graph uses of its surroundings; tests give their own.
struct RecordingEnvironment {
  // Room left for the file; media::HasDiskSpace when empty.
  std::function<bool(const std::string& path)> has_disk_space;
  // The device enumerator the audio inputs come from; the system's when null.
  dshow::ICreateDevEnum* devices = nullptr;
  // Options of the file the file writer creates (where its RIFFs end).
  avi::WriterOptions writer;
};

class RecordingGraph {
 public:
  // Build results beside 0 (the caller turns 1 into its own code).
  static constexpr int kBuildFailed = 1;
  static constexpr int kAudioNotConnected = protocol::error::kAudioNotConnected;
  static constexpr int kNoAudioInput = protocol::error::kNoAudioInput;
  // Frames between two disk checks, plus one.
  static constexpr std::uint32_t kDiskCheckFrames = 21;
  // The longest output path kept, as the file system call gets it.
  static constexpr std::size_t kMaxPathLength = 260;
  // The camera family whose recordings take sound only from its own cordless audio inputs.
  static constexpr std::int32_t kCordlessFamily = 14;

  explicit RecordingGraph(std::int32_t family, RecordingEnvironment environment = {});
  virtual ~RecordingGraph();
  RecordingGraph(const RecordingGraph&) = delete;
  RecordingGraph& operator=(const RecordingGraph&) = delete;

  int BuildRecordingGraph(const dshow::VideoInfoHeader& video, const RecordingRequest& request,
                          const dshow::WaveFormatEx& audio, const RecordingCompression& compression);
  // Builds and runs: 0 when the graph runs, else the build's code or 1.
  int StartRecordingGraph(const dshow::VideoInfoHeader& video, const RecordingRequest& request,
                          const dshow::WaveFormatEx& audio, const RecordingCompression& compression);
  // 0 without a graph; else 1 after stopping and tearing it down.
  int StopRecordingGraph();
  // 1 when passed on (or skipped because the graph is not running); 0 when the disk is nearly
  // full or there is no push source.
  int RecordFrame(const dshow::BitmapInfoHeader& input_header, dshow::IMediaSample* sample,
                  const dshow::ReferenceTime* camera_start,
                  const dshow::BitmapInfoHeader& frame_header, const filters::FrameData& frame);
  std::string GetRecordingPath() const { return path_; }
  // The first audio input that binds (for the cordless family, only one named "Cordless" or
  // "Tamsvik"), given the client's wave format where it takes one; null when none.
  com::ComPtr<dshow::IBaseFilter> FindAudioSource(const dshow::WaveFormatEx& audio);

  bool running() const { return running_.load(); }
  // Frames the push source dropped (not taken in time, or not fitting its buffer) and frames it
  // passed on; after the stop, those of the whole recording.
  std::int32_t DroppedFrames();
  std::int32_t DeliveredFrames();

 private:
  void TearDown();

  const std::int32_t family_;
  const RecordingEnvironment environment_;
  com::ComPtr<dshow::ICaptureGraphBuilder> builder_;
  com::ComPtr<dshow::IGraphBuilder> graph_;
  com::ComPtr<filters::PushSourceFilter> push_source_;
  com::ComPtr<dshow::IBaseFilter> audio_source_;
  com::ComPtr<dshow::IBaseFilter> multiplexer_;
  com::ComPtr<dshow::IFileSinkFilter> file_sink_;
  com::ComPtr<dshow::IConfigAviMux> mux_config_;
  std::uint32_t frame_counter_ = 0;  // the camera thread's alone
  com::ComPtr<filters::CompressionFilter> compression_;
  std::string path_;
  std::atomic<bool> running_{false};
  // The push source's counts when it was torn down (command threads only).
  std::int32_t final_dropped_ = 0;
  std::int32_t final_delivered_ = 0;
};

}  // namespace vidane::media
