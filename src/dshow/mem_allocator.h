// The memory allocator: a pool of equal buffers that an output pin fills and an input pin reads.
// SetProperties fixes count, size, alignment and prefix (sizes are rounded up so that every
// buffer starts aligned); Commit allocates them; GetBuffer hands out a free one, waiting until
// one comes back unless told not to; Decommit wakes every waiter with VFW_E_NOT_COMMITTED and
// frees the memory once the last outstanding buffer has come back.
// Any thread may call; a sample out of the pool keeps the allocator alive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

#include "com/object.h"
#include "dshow/filter_interfaces.h"
#include "dshow/media_sample.h"
#include "platform/lock.h"

namespace vidane::dshow {

class MemAllocator final : public IMemAllocator, public com::ObjectBase {
 public:
  static ComPtr<IMemAllocator> Create();
  explicit MemAllocator(IUnknown* outer = nullptr) : ObjectBase(outer) {}

  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override;

  HRESULT SetProperties(const AllocatorProperties& request, AllocatorProperties* actual) override
      EXCLUDES(lock_);
  HRESULT GetProperties(AllocatorProperties* props) override EXCLUDES(lock_);
  HRESULT Commit() override EXCLUDES(lock_);
  HRESULT Decommit() override EXCLUDES(lock_);
  HRESULT GetBuffer(IMediaSample** sample, ReferenceTime* start, ReferenceTime* stop,
                    std::uint32_t flags) override EXCLUDES(lock_);
  HRESULT ReleaseBuffer(IMediaSample* sample) override EXCLUDES(lock_);

 private:
  ~MemAllocator() override = default;
  void FreeLocked() REQUIRES(lock_);

  platform::Lock lock_;
  std::condition_variable freed_;
  AllocatorProperties props_ GUARDED_BY(lock_);
  bool size_set_ GUARDED_BY(lock_) = false;
  bool committed_ GUARDED_BY(lock_) = false;
  std::unique_ptr<std::uint8_t[]> memory_ GUARDED_BY(lock_);
  std::vector<std::unique_ptr<MediaSample>> samples_ GUARDED_BY(lock_);
  std::vector<MediaSample*> free_ GUARDED_BY(lock_);
};

}  // namespace vidane::dshow
