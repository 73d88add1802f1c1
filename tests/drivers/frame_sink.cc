/*
 * Provides a filter that collects the samples delivered to its input pin so that tests can inspect
 * them. The pin asks the sink's accept function about each proposed type, copies each accepted
 * sample into a Frame and hands it to the sink. The list is guarded by lock_, since samples may
 * arrive on a streaming thread while a test waits or reads.
 */
#include "frame_sink.h"

#include "dshow/media_guids.h"

namespace vidane::drivers::testing {

namespace {
const com::CLSID kFrameSinkClsid = com::GuidLiteral("{5C0E9B31-7A2D-4F86-B1C4-2E8D6F93A715}");
}  // namespace

FrameSinkPin::FrameSinkPin(FrameSink* sink)
    : BaseInputPin(sink, sink->FilterLock(), "In"), sink_(sink) {}

com::HRESULT FrameSinkPin::CheckMediaType(const dshow::MediaType& type) {
  return sink_->accept_(type) ? com::S_OK : com::S_FALSE;
}

com::HRESULT FrameSinkPin::Receive(dshow::IMediaSample* sample) {
  com::HRESULT hr = BaseInputPin::Receive(sample);
  // Anything but S_OK, including the success code S_FALSE used while flushing, goes back unchanged
  // and no frame is recorded.
  if (hr != com::S_OK) return hr;
  Frame frame;
  std::uint8_t* data = nullptr;
  sample->GetPointer(&data);
  // The bytes are copied because the sample's buffer can be reused once it is released.
  frame.data.assign(data, data + sample->GetActualDataLength());
  sample->GetTime(&frame.start, &frame.stop);
  std::int64_t media_stop = 0;
  sample->GetMediaTime(&frame.media_start, &media_stop);
  frame.discontinuity = sample->IsDiscontinuity() == com::S_OK;
  sink_->Add(std::move(frame));
  return com::S_OK;
}

com::ComPtr<dshow::IBaseFilter> FrameSink::Create(Accept accept, FrameSink** self) {
  FrameSink* sink = com::MakeObject<FrameSink>(std::move(accept));
  if (self) *self = sink;
  // Adopt takes over the object's first reference without adding one. The pointer in self owns
  // nothing and is valid only while a reference is held.
  return com::ComPtr<dshow::IBaseFilter>::Adopt(sink);
}

FrameSink::FrameSink(Accept accept)
    : BaseFilter(nullptr, kFrameSinkClsid), accept_(std::move(accept)), pin_(this) {}

void FrameSink::Add(Frame frame) {
  platform::LockHolder h(lock_);
  frames_.push_back(std::move(frame));
  arrived_.notify_all();
}

bool FrameSink::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) {
  platform::LockHolder h(lock_);
  // The count covers all frames collected so far, not just those arriving during the wait.
  return platform::WaitUntil(arrived_, lock_, std::chrono::steady_clock::now() + timeout,
                             [&]() REQUIRES(lock_) { return frames_.size() >= count; });
}

std::vector<Frame> FrameSink::Frames() {
  platform::LockHolder h(lock_);
  return frames_;
}

std::size_t FrameSink::Count() {
  platform::LockHolder h(lock_);
  return frames_.size();
}

FrameSink::Accept AcceptRgb24() { return AcceptSubtype(dshow::MEDIASUBTYPE_RGB24); }

FrameSink::Accept AcceptSubtype(const dshow::Guid& subtype) {
  return [subtype](const dshow::MediaType& type) {
    return type.major_type == dshow::MEDIATYPE_Video && type.subtype == subtype &&
           type.VideoInfo() != nullptr;
  };
}

}  // namespace vidane::drivers::testing
