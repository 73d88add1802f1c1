// The AVI multiplexer of a recording graph: one input pin per stream ("Input 01", "Input 02", ...;
// a new free one appears whenever the last free one is connected), video (FORMAT_VideoInfo) or PCM
// sound (FORMAT_WaveFormatEx), and one output pin, "AVI Out" (MEDIATYPE_Stream, MEDIASUBTYPE_Avi),
// connected to the file writer, which it writes through (filters/avi_file_sink.h). Stream n of the
// file is the n-th connected input.
//
// The file is created when the filter leaves Stopped, with one AVI stream per connected input: a
// video stream at the rate of its VIDEOINFOHEADER's AvgTimePerFrame, a sound stream of its wave
// format. Samples are queued per stream and written in the order of their start times, each
// stream's chunks as soon as every stream has something queued, or once they are more than
// kInterleaveTime behind the newest sample (a stream that stalls holds the others back no longer
// than that). A video frame is written as the chunk of its frame period (start time / frame
// duration): periods without a frame get empty chunks, so that the file's timing stays that of the
// samples. The file is closed when the filter stops, after the queues are written.
//
// IConfigAviMux: the master stream (-1 none) rules the file's timing: when it is a sound stream, the
// video streams' rate is set at the close so that they last as long as it does. The compatibility
// index flag is kept; the AVI layer always writes the idx1 index of the first RIFF (and the OpenDML
// indexes past it).
//
// A failed write ends the writing: later samples are dropped and the file keeps what it had.
// Threads: Receive on the upstream streaming threads (one per input), under the mux lock; state,
// connections and settings on the graph owner's thread under the filter lock, taken before the mux
// lock.
// Lifetime: a component object; the graph that holds it keeps it alive.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "dshow/base_filter.h"
#include "dshow/capture_interfaces.h"
#include "dshow/input_pin.h"
#include "dshow/output_pin.h"
#include "filters/avi_file_sink.h"
#include "platform/lock.h"

namespace vidane::filters {

class AviMuxFilter;

class AviMuxInputPin final : public dshow::BaseInputPin {
 public:
  AviMuxInputPin(AviMuxFilter* filter, int number);
  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT CompleteConnect(dshow::IPin* receive_pin) override;
  com::HRESULT Receive(dshow::IMediaSample* sample) override;
  com::HRESULT EndOfStream() override;
  int number() const { return number_; }

 private:
  AviMuxFilter* const mux_;
  const int number_;
};

class AviMuxOutputPin final : public dshow::BaseOutputPin {
 public:
  explicit AviMuxOutputPin(AviMuxFilter* filter);
  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  com::HRESULT GetMediaType(int position, dshow::MediaType* type) override;
  com::HRESULT DecideBufferSize(dshow::IMemAllocator* allocator,
                                dshow::AllocatorProperties* request) override;
};

class AviMuxFilter final : public dshow::BaseFilter, public dshow::IConfigAviMux {
 public:
  // Samples further behind the newest one than this are written whatever the other streams hold.
  static constexpr dshow::ReferenceTime kInterleaveTime = 10'000'000;

  static com::ComPtr<AviMuxFilter> Create();
  AviMuxFilter();

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;

  int GetPinCount() override;
  dshow::BasePin* GetPin(int index) override;
  com::HRESULT Stop() override;
  com::HRESULT Pause() override;

  // IConfigAviMux
  com::HRESULT SetMasterStream(std::int32_t stream) override EXCLUDES(mux_lock_);
  com::HRESULT GetMasterStream(std::int32_t* stream) override EXCLUDES(mux_lock_);
  com::HRESULT SetOutputCompatibilityIndex(bool old_index) override EXCLUDES(mux_lock_);
  com::HRESULT GetOutputCompatibilityIndex(bool* old_index) override EXCLUDES(mux_lock_);

  // Chunks written since the file was begun, empty video chunks included, per stream.
  std::vector<std::uint64_t> ChunksWritten() EXCLUDES(mux_lock_);

 private:
  friend class AviMuxInputPin;

  struct Chunk {
    dshow::ReferenceTime time = 0;
    std::vector<std::uint8_t> data;
    bool key = false;
  };
  struct Stream {
    int pin = 0;  // the input pin's number
    bool video = false;
    dshow::ReferenceTime frame_duration = 0;  // video
    std::uint32_t bytes_per_second = 0;        // sound
    std::deque<Chunk> queue;
    std::int64_t next_frame = 0;      // video: the frame period the next chunk stands for
    dshow::ReferenceTime next_time = 0;  // where a sample without times is put
    std::uint64_t chunks = 0;
    std::uint64_t bytes = 0;
    bool ended = false;
  };

  ~AviMuxFilter() override;
  // A new free input pin after the last free one was connected.
  void AddInputPin();
  com::HRESULT BeginFile() EXCLUDES(mux_lock_);
  void EndFile() EXCLUDES(mux_lock_);
  com::HRESULT Take(int pin, dshow::IMediaSample* sample) EXCLUDES(mux_lock_);
  void StreamEnded(int pin) EXCLUDES(mux_lock_);
  // Writes what may be written now; everything with `drain`.
  void Pump(bool drain) REQUIRES(mux_lock_);
  void WriteChunk(Stream& stream, std::size_t index, const Chunk& chunk) REQUIRES(mux_lock_);
  Stream* StreamOfPin(int pin) REQUIRES(mux_lock_);

  AviMuxOutputPin output_;
  // Grows only while stopped, under the filter lock (a connection); read by pin enumeration.
  std::vector<std::unique_ptr<AviMuxInputPin>> inputs_;

  platform::Lock mux_lock_;
  com::ComPtr<IAviFileSink> sink_ GUARDED_BY(mux_lock_);
  std::vector<Stream> streams_ GUARDED_BY(mux_lock_);
  dshow::ReferenceTime newest_ GUARDED_BY(mux_lock_) = 0;
  bool failed_ GUARDED_BY(mux_lock_) = false;
  std::int32_t master_ GUARDED_BY(mux_lock_) = -1;
  bool old_index_ GUARDED_BY(mux_lock_) = true;
};

}  // namespace vidane::filters
