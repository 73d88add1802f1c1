/*
 * Turns samples arriving on several input pins into one ordered series of chunk writes on the sink
 * downstream. Leaving Stopped runs BeginFile, which finds the sink and lays out one Stream per
 * connected input. Receive then hands samples to Take, which queues them and runs Pump, and Pump
 * passes the earliest chunk to WriteChunk. Stop ends in EndFile, which drains the queues, fits the
 * video rates to a sound master and lets go of the sink. Streaming threads and the owner's thread
 * share the queues, the sink and the failure flag under mux_lock_.
 */
#include "filters/avi_mux_filter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "avi/headers.h"
#include "dshow/media_guids.h"
#include "dshow/pin_utils.h"
#include "dshow/status.h"
#include "platform/log.h"

namespace vidane::filters {

using com::HRESULT;
using dshow::ReferenceTime;

namespace {

constexpr ReferenceTime kUnitsPerSecond = 10'000'000;
// A video input whose format gives no frame time is taken as 30 frames a second.
constexpr ReferenceTime kDefaultFrameDuration = kUnitsPerSecond / 30;
// Gaps longer than this many frame periods are not filled with empty chunks (a clock jump, not
// missing frames).
constexpr std::int64_t kLongestGapFrames = 36000;

std::string PinName(int number) {
  char name[16];
  std::snprintf(name, sizeof name, "Input %02d", number);
  return name;
}

// A zero byte rate is refused because Take and EndFile divide by it to turn bytes into time.
bool IsPcm(const dshow::MediaType& type) {
  const dshow::WaveFormatEx* wave = type.WaveFormat();
  return type.major_type == dshow::MEDIATYPE_Audio && wave &&
         wave->wFormatTag == dshow::WAVE_FORMAT_PCM && wave->nBlockAlign > 0 &&
         wave->nAvgBytesPerSec > 0;
}

// The AVI stream of a connected input.
avi::StreamSetup StreamOf(const dshow::MediaType& type) {
  avi::StreamSetup setup;
  if (const dshow::VideoInfoHeader* vih = type.VideoInfo()) {
    const dshow::BitmapInfoHeader& bmi = vih->bmiHeader;
    avi::StreamHeader& h = setup.header;
    h.type = avi::kStreamTypeVideo;
    h.handler = bmi.biCompression;
    const ReferenceTime duration =
        vih->AvgTimePerFrame > 0 ? vih->AvgTimePerFrame : kDefaultFrameDuration;
    // Rate divided by scale is the frames per second: a duration of 400000 gives 10000000 / 400000
    // = 25. A duration too long for 32 bits is capped instead of wrapping.
    h.scale = static_cast<std::uint32_t>(std::min<ReferenceTime>(duration, 0xFFFFFFFF));
    h.rate = static_cast<std::uint32_t>(kUnitsPerSecond);
    h.suggested_buffer_size = bmi.biSizeImage;
    h.frame_right = static_cast<std::int16_t>(bmi.biWidth);
    // A negative height marks a top-down bitmap; the frame rectangle needs the magnitude.
    h.frame_bottom = static_cast<std::int16_t>(bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight);
    // The header is stored as it travels: 40 little-endian bytes.
    setup.format.resize(sizeof bmi);
    std::memcpy(setup.format.data(), &bmi, sizeof bmi);
    return setup;
  }
  // CheckMediaType accepts only video with a video header or PCM with a wave header, so a
  // connected type that gets here has a wave format.
  const dshow::WaveFormatEx& wave = *type.WaveFormat();
  avi::WaveFormat format =
      avi::WaveFormat::Pcm(wave.nSamplesPerSec, wave.nChannels, wave.wBitsPerSample);
  // The connected format's own block size and byte rate go into the file, so its timing rests on
  // the same byte rate that BeginFile stores in the stream.
  format.block_align = wave.nBlockAlign;
  format.avg_bytes_per_sec = wave.nAvgBytesPerSec;
  setup.header = avi::AudioStreamHeader(format);
  setup.format = format.Encode();
  return setup;
}

}  // namespace

// ---- input pins ----

AviMuxInputPin::AviMuxInputPin(AviMuxFilter* filter, int number)
    : BaseInputPin(filter, filter->FilterLock(), PinName(number)), mux_(filter), number_(number) {}

HRESULT AviMuxInputPin::CheckMediaType(const dshow::MediaType& type) {
  if (type.major_type == dshow::MEDIATYPE_Video && type.VideoInfo()) return com::S_OK;
  // S_FALSE is a success code, so a refusal shows only when the result is compared with S_OK.
  return IsPcm(type) ? com::S_OK : com::S_FALSE;
}

HRESULT AviMuxInputPin::CompleteConnect(dshow::IPin* receive_pin) {
  HRESULT hr = BaseInputPin::CompleteConnect(receive_pin);
  if (com::Succeeded(hr)) mux_->AddInputPin();
  return hr;
}

HRESULT AviMuxInputPin::Receive(dshow::IMediaSample* sample) {
  HRESULT hr = BaseInputPin::Receive(sample);
  // An S_FALSE from the base also ends here; only a plain S_OK lets the sample into the queues.
  if (hr != com::S_OK) return hr;
  return mux_->Take(number_, sample);
}

HRESULT AviMuxInputPin::EndOfStream() {
  // The file stays open until Stop; the mark only keeps this stream from holding the others back.
  mux_->StreamEnded(number_);
  return com::S_OK;
}

// ---- output pin ----

AviMuxOutputPin::AviMuxOutputPin(AviMuxFilter* filter)
    : BaseOutputPin(filter, filter->FilterLock(), "AVI Out") {}

HRESULT AviMuxOutputPin::CheckMediaType(const dshow::MediaType& type) {
  return type.major_type == dshow::MEDIATYPE_Stream && type.subtype == dshow::MEDIASUBTYPE_Avi
             ? com::S_OK
             : com::S_FALSE;
}

HRESULT AviMuxOutputPin::GetMediaType(int position, dshow::MediaType* type) {
  if (position < 0) return com::E_INVALIDARG;
  if (position > 0) return dshow::VFW_S_NO_MORE_ITEMS;
  *type = dshow::MediaType(dshow::MEDIATYPE_Stream, dshow::MEDIASUBTYPE_Avi);
  type->format_type = dshow::FORMAT_None;
  return com::S_OK;
}

HRESULT AviMuxOutputPin::DecideBufferSize(dshow::IMemAllocator* allocator,
                                          dshow::AllocatorProperties* request) {
  // The file goes through IAviFileSink; the connection's buffers only satisfy the framework.
  request->cBuffers = std::max(request->cBuffers, 1);
  request->cbBuffer = std::max(request->cbBuffer, 1);
  request->cbAlign = std::max(request->cbAlign, 1);
  dshow::AllocatorProperties actual;
  return allocator->SetProperties(*request, &actual);
}

// ---- filter ----

com::ComPtr<AviMuxFilter> AviMuxFilter::Create() {
  return com::ComPtr<AviMuxFilter>::Adopt(com::MakeObject<AviMuxFilter>());
}

AviMuxFilter::AviMuxFilter() : BaseFilter(nullptr, dshow::CLSID_AviDest), output_(this) {
  inputs_.push_back(std::make_unique<AviMuxInputPin>(this, 1));
}

AviMuxFilter::~AviMuxFilter() = default;

HRESULT AviMuxFilter::NonDelegatingQueryInterface(const dshow::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == dshow::IConfigAviMux::kIid) {
    return GetInterface(static_cast<dshow::IConfigAviMux*>(this), out);
  }
  return BaseFilter::NonDelegatingQueryInterface(iid, out);
}

int AviMuxFilter::GetPinCount() { return static_cast<int>(inputs_.size()) + 1; }

// Index 0 is the output and the inputs follow, so index 1 is inputs_[0], the pin numbered 1.
dshow::BasePin* AviMuxFilter::GetPin(int index) {
  if (index == 0) return &output_;
  if (index < 1 || index > static_cast<int>(inputs_.size())) return nullptr;
  return inputs_[static_cast<std::size_t>(index - 1)].get();
}

void AviMuxFilter::AddInputPin() {
  // One free pin is enough. After a disconnection an older pin may be free again, and then nothing
  // is added.
  for (const auto& pin : inputs_) {
    if (!pin->IsConnected()) return;
  }
  inputs_.push_back(
      std::make_unique<AviMuxInputPin>(this, static_cast<int>(inputs_.size()) + 1));
  // Tells pin enumerators that their view of the list is out of date.
  IncrementPinVersion();
}

HRESULT AviMuxFilter::Pause() {
  dshow::RecursiveLockHolder h(FilterLock());
  // Only the step out of Stopped begins a file; pausing a running filter goes on with the open
  // one.
  if (IsStopped()) {
    HRESULT hr = BeginFile();
    if (com::Failed(hr)) return hr;
  }
  return BaseFilter::Pause();
}

HRESULT AviMuxFilter::Stop() {
  dshow::RecursiveLockHolder h(FilterLock());
  // Read before the base stops, because afterwards the filter no longer counts as active and the
  // file would stay open.
  const bool was_active = IsActive();
  HRESULT hr = BaseFilter::Stop();
  if (was_active) EndFile();
  return hr;
}

HRESULT AviMuxFilter::BeginFile() {
  com::ComPtr<dshow::IPin> peer = dshow::PeerOf(&output_);
  com::ComPtr<dshow::IBaseFilter> writer = peer ? dshow::FilterOf(peer.Get()) : nullptr;
  com::ComPtr<IAviFileSink> sink;
  if (!writer || com::Failed(writer->QueryInterface(IAviFileSink::kIid,
                                                    sink.ReleaseAndGetVoidAddressOf()))) {
    VIDANE_LOG_ERROR("recording", "AVI multiplexer: no file writer after it");
    return dshow::VFW_E_NOT_CONNECTED;
  }
  std::vector<Stream> streams;
  std::vector<avi::StreamSetup> setups;
  for (const auto& pin : inputs_) {
    // Free pins take no stream number: with pins 1 and 3 connected, pin 3 feeds stream 1. This is
    // why each Stream remembers its pin.
    if (!pin->IsConnected()) continue;
    const dshow::MediaType& type = pin->CurrentMediaType();
    Stream s;
    s.pin = pin->number();
    setups.push_back(StreamOf(type));
    if (const dshow::VideoInfoHeader* vih = type.VideoInfo()) {
      s.video = true;
      s.frame_duration = vih->AvgTimePerFrame > 0 ? vih->AvgTimePerFrame : kDefaultFrameDuration;
    } else {
      s.bytes_per_second = type.WaveFormat()->nAvgBytesPerSec;
    }
    streams.push_back(std::move(s));
  }
  if (streams.empty()) {
    VIDANE_LOG_ERROR("recording", "AVI multiplexer: no stream connected");
    return com::E_FAIL;
  }
  HRESULT hr = sink->BeginFile(std::move(setups));
  // The new state goes in under one hold of the lock, so Take never sees the streams of one file
  // with the sink of another. After a failed start sink_ is null, which makes Take turn samples
  // away and EndFile do nothing.
  platform::LockHolder l(mux_lock_);
  streams_ = std::move(streams);
  newest_ = 0;
  failed_ = com::Failed(hr);
  sink_ = com::Succeeded(hr) ? sink : nullptr;
  return hr;
}

void AviMuxFilter::EndFile() {
  platform::LockHolder l(mux_lock_);
  if (!sink_) return;
  // Comes before the rates are worked out, since the drain still adds to the chunk and byte counts
  // used below.
  Pump(/*drain=*/true);
  // A sound master stream times the file: the video lasts exactly as long as the sound.
  if (master_ >= 0 && static_cast<std::size_t>(master_) < streams_.size() && !failed_) {
    const Stream& master = streams_[static_cast<std::size_t>(master_)];
    if (!master.video && master.bytes_per_second > 0 && master.bytes > 0) {
      // For example, 1920000 bytes at 192000 bytes a second are 10 seconds, or 100000000 units.
      // The long double keeps the product from wrapping in a long recording.
      const auto duration = static_cast<std::uint64_t>(
          static_cast<long double>(master.bytes) * kUnitsPerSecond / master.bytes_per_second);
      for (std::size_t i = 0; i < streams_.size(); ++i) {
        const Stream& s = streams_[i];
        if (!s.video || s.chunks == 0) continue;
        // Those 100000000 units over 250 chunks give a scale of 400000, which is 25 frames a
        // second. A scale of 0 or one beyond 32 bits is not used, and the stream keeps the rate it
        // began with.
        const std::uint64_t scale = duration / s.chunks;
        if (scale > 0 && scale <= 0xFFFFFFFF) {
          sink_->SetStreamRate(i, static_cast<std::uint32_t>(scale),
                               static_cast<std::uint32_t>(kUnitsPerSecond));
        }
      }
    }
  }
  sink_->EndFile();
  // From here on Take answers S_FALSE and a second EndFile returns at once.
  sink_ = nullptr;
}

AviMuxFilter::Stream* AviMuxFilter::StreamOfPin(int pin) {
  for (Stream& s : streams_) {
    if (s.pin == pin) return &s;
  }
  return nullptr;
}

HRESULT AviMuxFilter::Take(int pin, dshow::IMediaSample* sample) {
  platform::LockHolder l(mux_lock_);
  Stream* stream = StreamOfPin(pin);
  // S_FALSE from Receive tells the upstream filter to stop sending, without reporting an error.
  if (!sink_ || failed_ || !stream) return com::S_FALSE;
  std::uint8_t* data = nullptr;
  if (com::Failed(sample->GetPointer(&data))) return com::E_FAIL;
  // The reported length is held within the buffer, so the copy below cannot read past its end.
  const std::int32_t length = std::clamp(sample->GetActualDataLength(), 0, sample->GetSize());
  ReferenceTime start = 0, stop = 0;
  Chunk chunk;
  // A sample without times is placed where the previous one of its stream ended.
  chunk.time = com::Succeeded(sample->GetTime(&start, &stop)) ? start : stream->next_time;
  chunk.data.assign(data, data + length);
  chunk.key = !stream->video || sample->IsSyncPoint() == com::S_OK;
  if (stream->video) {
    stream->next_time = chunk.time + stream->frame_duration;
  } else if (stream->bytes_per_second > 0) {
    // 48000 bytes at 192000 bytes a second move the next place on by 2500000 units, a quarter of a
    // second.
    stream->next_time = chunk.time + static_cast<ReferenceTime>(length) * kUnitsPerSecond /
                                         stream->bytes_per_second;
  }
  // Never moves backwards, so a late sample on one stream does not make waiting chunks look less
  // overdue.
  newest_ = std::max(newest_, chunk.time);
  stream->queue.push_back(std::move(chunk));
  Pump(/*drain=*/false);
  // A write that fails during this call is reported as E_FAIL; later samples meet the check at the
  // top and get S_FALSE.
  return failed_ ? com::E_FAIL : com::S_OK;
}

void AviMuxFilter::StreamEnded(int pin) {
  platform::LockHolder l(mux_lock_);
  if (Stream* stream = StreamOfPin(pin)) stream->ended = true;
  // Chunks that were waiting only for this stream may be written now.
  if (sink_) Pump(/*drain=*/false);
}

void AviMuxFilter::Pump(bool drain) {
  while (!failed_) {
    Stream* earliest = nullptr;
    bool all_have_data = true;
    for (Stream& s : streams_) {
      if (s.queue.empty()) {
        // An ended stream with an empty queue is not waited for, as nothing more is expected from
        // it.
        if (!s.ended) all_have_data = false;
        continue;
      }
      // The strict comparison gives equal times to the lower stream index, which keeps the order
      // repeatable.
      if (!earliest || s.queue.front().time < earliest->queue.front().time) earliest = &s;
    }
    if (!earliest) return;
    // With newest_ at 25000000, a chunk before 15000000 is written even if another stream is
    // empty; one at exactly 15000000 still waits.
    const bool overdue = earliest->queue.front().time < newest_ - kInterleaveTime;
    if (!drain && !all_have_data && !overdue) return;
    Chunk chunk = std::move(earliest->queue.front());
    earliest->queue.pop_front();
    // The distance from the start of streams_ is the stream's number in the file, as BeginFile
    // fills streams_ and the setups in the same order.
    WriteChunk(*earliest, static_cast<std::size_t>(earliest - streams_.data()), chunk);
  }
}

void AviMuxFilter::WriteChunk(Stream& stream, std::size_t index, const Chunk& chunk) {
  if (stream.video) {
    // The frame's period; periods that got no frame are written empty before it.
    const std::int64_t period = std::max<ReferenceTime>(chunk.time, 0) / stream.frame_duration;
    if (period > stream.next_frame && period - stream.next_frame <= kLongestGapFrames) {
      while (stream.next_frame < period && !failed_) {
        failed_ = com::Failed(sink_->WriteChunk(index, {}, false));
        ++stream.next_frame;
        ++stream.chunks;
      }
    }
    if (failed_) return;
    // A second frame in a period already used is kept and takes the next place: with next_frame 6
    // and period 5, next_frame becomes 7. After a gap too long to fill, the count jumps to the
    // frame's period.
    stream.next_frame = std::max(stream.next_frame, period) + 1;
  }
  failed_ = com::Failed(sink_->WriteChunk(index, chunk.data, chunk.key));
  if (failed_) return;
  ++stream.chunks;
  stream.bytes += chunk.data.size();
}

HRESULT AviMuxFilter::SetMasterStream(std::int32_t stream) {
  // No upper bound is checked here, as the streams are known only once a file is begun; EndFile
  // ignores an index past the last stream.
  if (stream < -1) return com::E_INVALIDARG;
  platform::LockHolder l(mux_lock_);
  master_ = stream;
  return com::S_OK;
}

HRESULT AviMuxFilter::GetMasterStream(std::int32_t* stream) {
  if (!stream) return com::E_POINTER;
  platform::LockHolder l(mux_lock_);
  *stream = master_;
  return com::S_OK;
}

HRESULT AviMuxFilter::SetOutputCompatibilityIndex(bool old_index) {
  platform::LockHolder l(mux_lock_);
  old_index_ = old_index;
  return com::S_OK;
}

HRESULT AviMuxFilter::GetOutputCompatibilityIndex(bool* old_index) {
  if (!old_index) return com::E_POINTER;
  platform::LockHolder l(mux_lock_);
  *old_index = old_index_;
  return com::S_OK;
}

// The streams stay after EndFile, so the counts can still be read once the filter has stopped,
// until the next file begins.
std::vector<std::uint64_t> AviMuxFilter::ChunksWritten() {
  platform::LockHolder l(mux_lock_);
  std::vector<std::uint64_t> chunks;
  for (const Stream& s : streams_) chunks.push_back(s.chunks);
  return chunks;
}

}  // namespace vidane::filters
