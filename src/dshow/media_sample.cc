/*
 * Carries one buffer with its timing, flags and optional format change between filters, and hands
 * itself back to its allocator when the last reference goes. Separate "has" flags record whether
 * times were set, so zero remains a valid time. Getters report an absent property through their
 * return code.
 */
#include "dshow/media_sample.h"

#include "dshow/mem_allocator.h"

namespace vidane::dshow {

HRESULT MediaSample::QueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IUnknown::kIid || iid == IMediaSample::kIid) {
    *out = static_cast<IMediaSample*>(this);
    AddRef();
    return com::S_OK;
  }
  *out = nullptr;
  return com::E_NOINTERFACE;
}

ULONG MediaSample::Release() {
  // Acquire-release ordering makes the writes of earlier holders visible to the thread that
  // returns the buffer.
  ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    // The allocator may free this sample while ReleaseBuffer runs or right after it: touch no
    // member once it has been called.
    MemAllocator* allocator = allocator_;
    allocator->ReleaseBuffer(this);
    // The allocator's own reference is dropped last, so the allocator stays alive throughout
    // ReleaseBuffer.
    allocator->Release();
  }
  return left;
}

void MediaSample::ClearProperties() {
  // Only the properties are reset; the buffer and its size stay. The data length reads as 0 until
  // it is set again.
  actual_ = 0;
  sync_point_ = preroll_ = discontinuity_ = false;
  has_start_ = has_stop_ = has_media_time_ = false;
  start_ = stop_ = media_start_ = media_stop_ = 0;
  type_.reset();
}

HRESULT MediaSample::GetPointer(std::uint8_t** buffer) {
  if (!buffer) return com::E_POINTER;
  *buffer = buffer_;
  return com::S_OK;
}

HRESULT MediaSample::GetTime(ReferenceTime* start, ReferenceTime* stop) {
  if (!start || !stop) return com::E_POINTER;
  if (!has_start_) return VFW_E_SAMPLE_TIME_NOT_SET;
  *start = start_;
  // With only a start set, the stop is made one unit later: start 500 gives stop 501, and the
  // success code tells the caller it was invented.
  if (!has_stop_) {
    *stop = start_ + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *stop = stop_;
  return com::S_OK;
}

HRESULT MediaSample::SetTime(const ReferenceTime* start, const ReferenceTime* stop) {
  has_start_ = start != nullptr;
  // A stop without a start is discarded, and a null start clears both times.
  has_stop_ = start != nullptr && stop != nullptr;
  start_ = has_start_ ? *start : 0;
  stop_ = has_stop_ ? *stop : 0;
  return com::S_OK;
}

HRESULT MediaSample::SetSyncPoint(bool sync) {
  sync_point_ = sync;
  return com::S_OK;
}

HRESULT MediaSample::SetPreroll(bool preroll) {
  preroll_ = preroll;
  return com::S_OK;
}

HRESULT MediaSample::SetDiscontinuity(bool discontinuity) {
  discontinuity_ = discontinuity;
  return com::S_OK;
}

HRESULT MediaSample::SetActualDataLength(std::int32_t length) {
  if (length < 0) return com::E_INVALIDARG;
  // The full size is allowed: for a 4096-byte buffer 4096 passes and 4097 fails, leaving the old
  // length.
  if (length > size_) return VFW_E_BUFFER_OVERFLOW;
  actual_ = length;
  return com::S_OK;
}

HRESULT MediaSample::GetMediaType(MediaType* type) {
  if (!type) return com::E_POINTER;
  if (!type_) return com::S_FALSE;
  *type = *type_;
  return com::S_OK;
}

HRESULT MediaSample::SetMediaType(const MediaType* type) {
  if (type) {
    // The copy is made before the old type is freed, so passing the sample's own type works.
    type_ = std::make_unique<MediaType>(*type);
  } else {
    type_.reset();
  }
  return com::S_OK;
}

HRESULT MediaSample::GetMediaTime(std::int64_t* start, std::int64_t* stop) {
  if (!start || !stop) return com::E_POINTER;
  if (!has_media_time_) return VFW_E_MEDIA_TIME_NOT_SET;
  *start = media_start_;
  *stop = media_stop_;
  return com::S_OK;
}

HRESULT MediaSample::SetMediaTime(const std::int64_t* start, const std::int64_t* stop) {
  if (!start) {
    has_media_time_ = false;
    return com::S_OK;
  }
  // A start without a stop is refused before any change, so the earlier media times survive.
  if (!stop) return com::E_POINTER;
  has_media_time_ = true;
  media_start_ = *start;
  media_stop_ = *stop;
  return com::S_OK;
}

}  // namespace vidane::dshow
