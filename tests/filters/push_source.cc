/*
 * Feeds bytes chosen by the caller into a filter graph through a single output pin. The pin offers
 * and accepts just the one media type it was built with, and asks the allocator for buffers large
 * enough for it. Once connected, Push takes a buffer from the pin, fills it and delivers it before
 * returning, so the caller sees the receiver's result. The two free functions build matching video
 * types and bitmap headers.
 */
#include "filters/push_source.h"

#include <algorithm>
#include <cstring>

#include "com/object.h"
#include "dshow/media_guids.h"
#include "dshow/status.h"

namespace vidane::filters::testing {

using com::HRESULT;

// A size of zero or less falls back to the type's sample size.
PushPin::PushPin(PushSource* source, const dshow::MediaType& type, std::int32_t buffer_size)
    : BaseOutputPin(source, source->FilterLock(), "Out"),
      type_(type),
      buffer_size_(buffer_size > 0 ? buffer_size : static_cast<std::int32_t>(type.sample_size)) {}

HRESULT PushPin::CheckMediaType(const dshow::MediaType& type) {
  return type == type_ ? com::S_OK : com::E_FAIL;
}

HRESULT PushPin::GetMediaType(int position, dshow::MediaType* type) {
  if (position < 0) return com::E_INVALIDARG;
  if (position > 0) return dshow::VFW_S_NO_MORE_ITEMS;
  *type = type_;
  return com::S_OK;
}

HRESULT PushPin::DecideBufferSize(dshow::IMemAllocator* allocator,
                                  dshow::AllocatorProperties* request) {
  dshow::AllocatorProperties want = *request;
  // The peer's request is only ever raised: one buffer becomes two, five stay five.
  want.cBuffers = std::max(want.cBuffers, 2);
  want.cbBuffer = std::max(want.cbBuffer, buffer_size_);
  dshow::AllocatorProperties got;
  // What was granted is not kept, because Push asks each sample for its real size.
  return allocator->SetProperties(want, &got);
}

com::ComPtr<PushSource> PushSource::Create(const dshow::MediaType& type, std::int32_t buffer_size) {
  // Adopt takes over the reference the new object starts with, without adding another.
  return com::ComPtr<PushSource>::Adopt(com::MakeObject<PushSource>(type, buffer_size));
}

PushSource::PushSource(const dshow::MediaType& type, std::int32_t buffer_size)
    : BaseFilter(nullptr, kPushSourceClsid), pin_(this, type, buffer_size) {}

HRESULT PushSource::Push(std::span<const std::uint8_t> bytes, const dshow::ReferenceTime* start,
                         const dshow::ReferenceTime* stop) {
  com::ComPtr<dshow::IMediaSample> sample;
  HRESULT hr = pin_.GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
  // Without a buffer nothing is delivered, and the failure goes to the caller.
  if (com::Failed(hr)) return hr;
  std::uint8_t* data = nullptr;
  sample->GetPointer(&data);
  const auto length =
      static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), sample->GetSize()));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (length > 0) std::memcpy(data, bytes.data(), static_cast<std::size_t>(length));
  sample->SetActualDataLength(length);
  // With a null `start`, `stop` is ignored.
  if (start) sample->SetTime(start, stop);
  return pin_.Deliver(sample.Get());
}

dshow::MediaType VideoType(const dshow::BitmapInfoHeader& header, dshow::ReferenceTime frame_time) {
  dshow::VideoInfoHeader vih;
  vih.AvgTimePerFrame = frame_time;
  vih.bmiHeader = header;
  return dshow::MakeVideoType(vih);
}

dshow::BitmapInfoHeader Header(std::int32_t width, std::int32_t height, std::uint16_t bits,
                               std::uint32_t compression) {
  dshow::BitmapInfoHeader h;
  h.biSize = sizeof h;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = bits;
  h.biCompression = compression;
  // DibImageSize reads the header, so the fields above are set first. Any other compression counts
  // two bytes a pixel whatever `bits` says: 8 × 4 gives 64.
  h.biSizeImage = compression == dshow::BI_RGB
                      ? dshow::DibImageSize(h)
                      : static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 2;
  return h;
}

}  // namespace vidane::filters::testing
