// One buffer of a MemAllocator with its sample properties (times, media times, flags, length,
// an optional media type). A sample is handed out by GetBuffer with one reference; when the last
// reference goes it returns to its allocator with its properties cleared.
// Threads: reference counting is atomic; the properties belong to whichever thread holds the
// sample at the time (the producer, then the consumers it hands it to), so they take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "dshow/filter_interfaces.h"

namespace vidane::dshow {

class MemAllocator;

class MediaSample final : public IMediaSample {
 public:
  MediaSample(MemAllocator* allocator, std::uint8_t* buffer, std::int32_t size)
      : allocator_(allocator), buffer_(buffer), size_(size) {}
  MediaSample(const MediaSample&) = delete;
  MediaSample& operator=(const MediaSample&) = delete;
  ~MediaSample() = default;

  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override;

  HRESULT GetPointer(std::uint8_t** buffer) override;
  std::int32_t GetSize() override { return size_; }
  HRESULT GetTime(ReferenceTime* start, ReferenceTime* stop) override;
  HRESULT SetTime(const ReferenceTime* start, const ReferenceTime* stop) override;
  HRESULT IsSyncPoint() override { return sync_point_ ? com::S_OK : com::S_FALSE; }
  HRESULT SetSyncPoint(bool sync) override;
  HRESULT IsPreroll() override { return preroll_ ? com::S_OK : com::S_FALSE; }
  HRESULT SetPreroll(bool preroll) override;
  std::int32_t GetActualDataLength() override { return actual_; }
  HRESULT SetActualDataLength(std::int32_t length) override;
  HRESULT GetMediaType(MediaType* type) override;
  HRESULT SetMediaType(const MediaType* type) override;
  HRESULT IsDiscontinuity() override { return discontinuity_ ? com::S_OK : com::S_FALSE; }
  HRESULT SetDiscontinuity(bool discontinuity) override;
  HRESULT GetMediaTime(std::int64_t* start, std::int64_t* stop) override;
  HRESULT SetMediaTime(const std::int64_t* start, const std::int64_t* stop) override;

 private:
  friend class MemAllocator;
  // Called by the allocator when the sample goes out (one reference) and when it comes back.
  void Hand() { refs_.store(1, std::memory_order_relaxed); }
  void ClearProperties();

  MemAllocator* const allocator_;
  std::uint8_t* const buffer_;
  const std::int32_t size_;
  std::atomic<ULONG> refs_{0};
  std::int32_t actual_ = 0;
  bool sync_point_ = false;
  bool preroll_ = false;
  bool discontinuity_ = false;
  bool has_start_ = false;
  bool has_stop_ = false;
  bool has_media_time_ = false;
  ReferenceTime start_ = 0;
  ReferenceTime stop_ = 0;
  std::int64_t media_start_ = 0;
  std::int64_t media_stop_ = 0;
  std::unique_ptr<MediaType> type_;
};

}  // namespace vidane::dshow
