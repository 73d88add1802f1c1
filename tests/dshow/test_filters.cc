/*
 * Implements the filters from which the tests build graphs: a source of numbered frames, a
 * recording sink, a copying transform and a converter from RGB32 to RGB24. The source writes the
 * frame number into the first four bytes and derives the times from it; the transform carries
 * those bytes along, and the sink reads them back. Types are settled while pins connect, and
 * buffer sizes follow from the agreed type before data flows. The sink's record is shared between
 * the streaming thread and the test thread, so it has its own lock.
 */
#include "test_filters.h"

#include <cstring>

#include "dshow/media_guids.h"

namespace vidane::dshow::testing {

VideoInfoHeader MakeVideoInfo(int width, int height, int bits, ReferenceTime frame) {
  VideoInfoHeader vih;
  vih.AvgTimePerFrame = frame;
  vih.bmiHeader.biSize = sizeof(BitmapInfoHeader);
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = static_cast<std::uint16_t>(bits);
  vih.bmiHeader.biCompression = BI_RGB;
  // Comes last because the image size follows from the fields set above: 640 × 480 at 24 bits
  // gives 921600.
  vih.bmiHeader.biSizeImage = DibImageSize(vih.bmiHeader);
  return vih;
}

bool IsVideo(const MediaType& type, int bits) {
  const VideoInfoHeader* vih = type.VideoInfo();
  // VideoInfo may return null for a type without such a format block, so vih is tested before its
  // header is read.
  return type.major_type == MEDIATYPE_Video && vih && vih->bmiHeader.biBitCount == bits &&
         vih->bmiHeader.biCompression == BI_RGB;
}

// ---- source ----

TestSourceStream::TestSourceStream(SourceFilter* filter, const VideoInfoHeader& format)
    : SourceStream(filter, "Capture"), format_(format), category_(PIN_CATEGORY_CAPTURE) {}

// The stream control is a member, not a base of the pin. The reference taken below is the pin's
// own, which keeps the member alive too.
HRESULT TestSourceStream::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IAMStreamConfig::kIid) {
    *out = static_cast<IAMStreamConfig*>(this);
  } else if (iid == IKsPropertySet::kIid) {
    *out = static_cast<IKsPropertySet*>(this);
  } else if (iid == IAMStreamControl::kIid) {
    *out = static_cast<IAMStreamControl*>(&stream_control_);
  } else {
    return SourceStream::NonDelegatingQueryInterface(iid, out);
  }
  NonDelegatingAddRef();
  return com::S_OK;
}

HRESULT TestSourceStream::GetMediaType(MediaType* type) {
  // SetFormat replaces format_ under the same lock. The lock is recursive, since a reconnection
  // begun inside SetFormat can come back here on the same thread.
  RecursiveLockHolder h(PinLock());
  *type = MakeVideoType(format_);
  return com::S_OK;
}

HRESULT TestSourceStream::DecideBufferSize(IMemAllocator* allocator, AllocatorProperties* request) {
  AllocatorProperties want = *request;
  // The count set by SetBufferCount replaces whatever the downstream pin asked for.
  want.cBuffers = buffers_;
  want.cbBuffer = static_cast<std::int32_t>(CurrentMediaType().sample_size);
  AllocatorProperties got;
  HRESULT hr = allocator->SetProperties(want, &got);
  if (com::Failed(hr)) return hr;
  // SetProperties can succeed with other values than requested, so a buffer too small for a whole
  // frame is refused here.
  return got.cbBuffer < want.cbBuffer ? com::E_FAIL : com::S_OK;
}

HRESULT TestSourceStream::OnThreadCreate() {
  // Restarts the numbering for each streaming thread, so every run after a stop begins at frame 0
  // and time 0.
  next_ = 0;
  return com::S_OK;
}

// Fills in the frame number, length, times and sync flag; the rest of the pixels stay as they were
// in the buffer. The times are computed from n rather than added up: frame 3 runs from 3 to 4
// frame times.
HRESULT TestSourceStream::FillBuffer(IMediaSample* sample) {
  const std::int64_t n = next_.load();
  // S_FALSE ends the stream. With a limit of 10, frames 0 to 9 go out; a negative limit means no
  // end.
  if (limit_ >= 0 && n >= limit_) return com::S_FALSE;
  std::uint8_t* data = nullptr;
  sample->GetPointer(&data);
  const auto number = static_cast<std::uint32_t>(n);
  std::memcpy(data, &number, sizeof number);
  const std::int32_t length = static_cast<std::int32_t>(CurrentMediaType().sample_size);
  sample->SetActualDataLength(length < sample->GetSize() ? length : sample->GetSize());
  ReferenceTime start = n * format_.AvgTimePerFrame;
  ReferenceTime stop = start + format_.AvgTimePerFrame;
  sample->SetTime(&start, &stop);
  std::int64_t media_start = n;
  std::int64_t media_stop = n + 1;
  sample->SetMediaTime(&media_start, &media_stop);
  sample->SetSyncPoint(true);
  // Advanced last, so Filled counts only frames that are complete.
  next_ = n + 1;
  return com::S_OK;
}

// Changes the format only while the filter is stopped, as FillBuffer reads format_ without taking
// the lock. Only the video header is kept from the given type, and it stays in place whatever the
// reconnection returns.
HRESULT TestSourceStream::SetFormat(const MediaType* type) {
  if (!type) return com::E_POINTER;
  RecursiveLockHolder h(PinLock());
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  const VideoInfoHeader* vih = type->VideoInfo();
  if (!vih) return com::E_INVALIDARG;
  format_ = *vih;
  // Enumerators made earlier now report that they are out of sync. This comes before the
  // reconnection, which negotiates anew with the changed format.
  IncrementTypeVersion();
  if (IsConnected()) return Filter()->ReconnectPin(this, nullptr);
  return com::S_OK;
}

HRESULT TestSourceStream::GetFormat(MediaType* type) {
  if (!type) return com::E_POINTER;
  return GetMediaType(type);
}

HRESULT TestSourceStream::GetNumberOfCapabilities(std::int32_t* count, std::int32_t* size) {
  if (!count || !size) return com::E_POINTER;
  *count = 1;
  *size = sizeof(VideoStreamConfigCaps);
  return com::S_OK;
}

HRESULT TestSourceStream::GetStreamCaps(std::int32_t index, MediaType* type, std::uint8_t* caps) {
  if (!type || !caps) return com::E_POINTER;
  // Only index 0 exists. A higher one gets S_FALSE, which a caller looping over the indexes can
  // take as the end of the list.
  if (index != 0) return com::S_FALSE;
  GetMediaType(type);
  VideoStreamConfigCaps c;
  c.guid = FORMAT_VideoInfo;
  // Smallest and largest are the same, because the pin offers just its current format. caps must
  // have room for the whole structure, whose size GetNumberOfCapabilities reports.
  c.InputSize = c.MinOutputSize = c.MaxOutputSize =
      Size{format_.bmiHeader.biWidth, format_.bmiHeader.biHeight};
  c.MinFrameInterval = c.MaxFrameInterval = format_.AvgTimePerFrame;
  std::memcpy(caps, &c, sizeof c);
  return com::S_OK;
}

HRESULT TestSourceStream::Get(const Guid& set, std::uint32_t id, const void*, std::uint32_t,
                              void* data, std::uint32_t data_size, std::uint32_t* returned) {
  // The set is checked before the id, so a caller can tell an unknown set from an unknown property
  // in a known one.
  if (!(set == AMPROPSETID_Pin)) return com::E_PROP_SET_UNSUPPORTED;
  if (id != AMPROPERTY_PIN_CATEGORY) return com::E_PROP_ID_UNSUPPORTED;
  if (!data || data_size < sizeof(Guid)) return com::E_UNEXPECTED;
  std::memcpy(data, &category_, sizeof(Guid));
  if (returned) *returned = sizeof(Guid);
  return com::S_OK;
}

HRESULT TestSourceStream::QuerySupported(const Guid& set, std::uint32_t id,
                                         std::uint32_t* support) {
  if (!(set == AMPROPSETID_Pin)) return com::E_PROP_SET_UNSUPPORTED;
  if (id != AMPROPERTY_PIN_CATEGORY) return com::E_PROP_ID_UNSUPPORTED;
  // Reading is the only access reported, in line with Set, which returns E_NOTIMPL.
  if (support) *support = KSPROPERTY_SUPPORT_GET;
  return com::S_OK;
}

TestSource::TestSource(const VideoInfoHeader& format) : SourceFilter(nullptr, kTestSourceClsid) {
  auto stream = std::make_unique<TestSourceStream>(this, format);
  // Taken before the move, which empties the unique_ptr. The filter owns the stream from then on,
  // and stream_ merely points to it.
  stream_ = stream.get();
  AddPin(std::move(stream));
}

ComPtr<IBaseFilter> TestSource::Create(const VideoInfoHeader& format, TestSource** self) {
  TestSource* source = com::MakeObject<TestSource>(format);
  // self receives a borrowed pointer, valid only while a reference such as the returned one is
  // held.
  if (self) *self = source;
  return ComPtr<IBaseFilter>::Adopt(source);
}

// ---- sink ----

TestSinkPin::TestSinkPin(TestSink* sink)
    : BaseInputPin(sink, sink->FilterLock(), "In"), sink_(sink) {}

HRESULT TestSinkPin::CheckMediaType(const MediaType& type) {
  // Without a predicate every type is accepted.
  return !sink_->accept_ || sink_->accept_(type) ? com::S_OK : com::E_FAIL;
}

HRESULT TestSinkPin::Receive(IMediaSample* sample) {
  HRESULT hr = BaseInputPin::Receive(sample);
  // Everything but S_OK goes back to the sender, so a sample that the base class turns away is
  // neither recorded nor shown to on_receive.
  if (hr != com::S_OK) return hr;
  // Called without holding mu_, so a callback that blocks the stream does not block Count or
  // Samples on the test thread.
  if (sink_->on_receive) sink_->on_receive();
  Received r{};
  std::uint8_t* data = nullptr;
  sample->GetPointer(&data);
  std::uint32_t number = 0;
  std::memcpy(&number, data, sizeof number);
  r.number = number;
  sample->GetTime(&r.start, &r.stop);
  r.length = sample->GetActualDataLength();
  platform::LockHolder h(sink_->mu_);
  sink_->samples_.push_back(r);
  return com::S_OK;
}

HRESULT TestSinkPin::EndOfStream() {
  sink_->eos_++;
  // Sent as soon as the end arrives. Samples are recorded inside Receive, so those delivered
  // earlier on the streaming thread are already in the list.
  sink_->NotifyEvent(EC_COMPLETE, 0, 0);
  return com::S_OK;
}

// The pin's constructor asks the sink for its filter lock, which works because the base class is
// built before the members.
TestSink::TestSink(Accept accept)
    : BaseFilter(nullptr, kTestSinkClsid), accept_(std::move(accept)), pin_(this) {}

ComPtr<IBaseFilter> TestSink::Create(TestSink** self, Accept accept) {
  TestSink* sink = com::MakeObject<TestSink>(std::move(accept));
  if (self) *self = sink;
  return ComPtr<IBaseFilter>::Adopt(sink);
}

std::vector<Received> TestSink::Samples() {
  platform::LockHolder h(mu_);
  return samples_;
}

std::size_t TestSink::Count() {
  platform::LockHolder h(mu_);
  return samples_.size();
}

// Empties the sample list only; the count of stream ends carries on.
void TestSink::Clear() {
  platform::LockHolder h(mu_);
  samples_.clear();
}

// ---- pass-through ----

ComPtr<IBaseFilter> PassThrough::Create(bool copy, PassThrough** self) {
  PassThrough* filter = com::MakeObject<PassThrough>(copy);
  if (self) *self = filter;
  return ComPtr<IBaseFilter>::Adopt(filter);
}

HRESULT PassThrough::CheckInputType(const MediaType& type) {
  return type.VideoInfo() ? com::S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT PassThrough::CheckTransform(const MediaType& in, const MediaType& out) {
  // Compares the whole types, not just the dimensions, as the data is passed on unconverted.
  return in == out ? com::S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT PassThrough::DecideBufferSize(IMemAllocator* allocator, AllocatorProperties* request) {
  AllocatorProperties want = *request;
  // Raises the request to at least two buffers and keeps a larger one: 0 becomes 2, 5 stays 5.
  want.cBuffers = want.cBuffers > 2 ? want.cBuffers : 2;
  want.cbBuffer = static_cast<std::int32_t>(Input()->CurrentMediaType().sample_size);
  AllocatorProperties got;
  HRESULT hr = allocator->SetProperties(want, &got);
  if (com::Failed(hr)) return hr;
  return got.cbBuffer < want.cbBuffer ? com::E_FAIL : com::S_OK;
}

HRESULT PassThrough::GetMediaType(int position, MediaType* type) {
  if (position < 0) return com::E_INVALIDARG;
  // There is one type to offer, and this success code tells the caller that the list has ended.
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *type = Input()->CurrentMediaType();
  return com::S_OK;
}

HRESULT PassThrough::Transform(IMediaSample* in, IMediaSample* out) {
  const std::int32_t length = in->GetActualDataLength();
  // Checked before copying, since the sample may be longer than the output buffer.
  if (length > out->GetSize()) return VFW_E_BUFFER_OVERFLOW;
  // With copying off the output keeps its old bytes, so the frame number does not reach the sink.
  if (copy_) {
    std::uint8_t* src = nullptr;
    std::uint8_t* dst = nullptr;
    in->GetPointer(&src);
    out->GetPointer(&dst);
    std::memcpy(dst, src, static_cast<std::size_t>(length));
  }
  return out->SetActualDataLength(length);
}

// ---- converter ----

ComPtr<IBaseFilter> Rgb32To24::Create() {
  return ComPtr<IBaseFilter>::Adopt(com::MakeObject<Rgb32To24>());
}

HRESULT Rgb32To24::CheckInputType(const MediaType& type) {
  return IsVideo(type, 32) ? com::S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT Rgb32To24::CheckTransform(const MediaType& in, const MediaType& out) {
  // Also makes sure that both VideoInfo pointers used below are not null.
  if (!IsVideo(in, 32) || !IsVideo(out, 24)) return VFW_E_TYPE_NOT_ACCEPTED;
  const auto& a = in.VideoInfo()->bmiHeader;
  const auto& b = out.VideoInfo()->bmiHeader;
  return a.biWidth == b.biWidth && a.biHeight == b.biHeight ? com::S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT Rgb32To24::DecideBufferSize(IMemAllocator* allocator, AllocatorProperties* request) {
  AllocatorProperties want = *request;
  want.cBuffers = 2;
  // Sized by the output type, which is smaller than the input: 921600 bytes against 1228800 for
  // 640 × 480.
  want.cbBuffer = static_cast<std::int32_t>(Output()->CurrentMediaType().sample_size);
  AllocatorProperties got;
  return allocator->SetProperties(want, &got);
}

HRESULT Rgb32To24::GetMediaType(int position, MediaType* type) {
  if (position < 0) return com::E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  // Relies on a connected input, whose type CheckInputType has accepted and which therefore has a
  // video header. Size and frame time are taken over; only the depth and the image size change.
  VideoInfoHeader vih = *Input()->CurrentMediaType().VideoInfo();
  vih.bmiHeader.biBitCount = 24;
  vih.bmiHeader.biSizeImage = DibImageSize(vih.bmiHeader);
  *type = MakeVideoType(vih);
  return com::S_OK;
}

HRESULT Rgb32To24::Transform(IMediaSample* in, IMediaSample* out) {
  const VideoInfoHeader* vih = Output()->CurrentMediaType().VideoInfo();
  const std::int32_t width = vih->bmiHeader.biWidth;
  const std::int32_t height = vih->bmiHeader.biHeight;
  std::uint8_t* src = nullptr;
  std::uint8_t* dst = nullptr;
  in->GetPointer(&src);
  out->GetPointer(&dst);
  // Rows of 24-bit pixels are padded to a multiple of four bytes: a width of 5 needs 15 bytes and
  // takes 16. Rows of 32-bit pixels need no padding, so the source offset uses the width alone.
  const std::uint32_t stride = DibStride(width, 24);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      // At width 5, pixel x = 1, y = 1 is read from byte 24 and written to byte 19. Three of its
      // four bytes are copied, in the same order.
      std::memcpy(dst + y * stride + x * 3, src + (y * width + x) * 4, 3);
    }
  }
  return out->SetActualDataLength(static_cast<std::int32_t>(stride * height));
}

}  // namespace vidane::dshow::testing
