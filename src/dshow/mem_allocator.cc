/*
 * Runs a fixed pool of samples cut from one heap block. Commit builds the block and its samples,
 * GetBuffer pops one from the free list and ReleaseBuffer pushes it back. All samples are home
 * when free_ is as long as samples_; FreeLocked runs only then and only while decommitted, from
 * Decommit or from the last ReleaseBuffer. The pool state is guarded by lock_, and freed_ signals
 * both a returned sample and a decommit.
 */
#include "dshow/mem_allocator.h"

#include <bit>

namespace vidane::dshow {

ComPtr<IMemAllocator> MemAllocator::Create() {
  return ComPtr<IMemAllocator>::Adopt(com::MakeObject<MemAllocator>());
}

HRESULT MemAllocator::NonDelegatingQueryInterface(const IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == IMemAllocator::kIid) return GetInterface(static_cast<IMemAllocator*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

HRESULT MemAllocator::SetProperties(const AllocatorProperties& request,
                                    AllocatorProperties* actual) {
  if (!actual) return com::E_POINTER;
  if (request.cBuffers < 0 || request.cbBuffer < 0 || request.cbPrefix < 0 || request.cbAlign < 0) {
    return com::E_INVALIDARG;
  }
  const std::int32_t align = request.cbAlign == 0 ? 1 : request.cbAlign;
  if (!std::has_single_bit(static_cast<std::uint32_t>(align))) return VFW_E_BADALIGN;
  platform::LockHolder h(lock_);
  if (committed_) return VFW_E_ALREADY_COMMITTED;
  // After a Decommit, samples may still be out and the old memory lives on; new sizes would not
  // match it.
  if (free_.size() != samples_.size()) return VFW_E_BUFFERS_OUTSTANDING;
  // Each buffer with its prefix is a whole number of alignment units.
  std::int64_t unit = std::int64_t{request.cbBuffer} + request.cbPrefix;
  // The bytes gained by rounding go to cbBuffer: with cbBuffer 100, cbPrefix 4 and cbAlign 16,
  // unit grows from 104 to 112 and cbBuffer becomes 108.
  unit = (unit + align - 1) / align * align;
  // unit is tested first, which keeps the 64-bit product from overflowing.
  if (unit > INT32_MAX || unit * request.cBuffers > INT32_MAX) return com::E_OUTOFMEMORY;
  props_.cBuffers = request.cBuffers;
  props_.cbBuffer = static_cast<std::int32_t>(unit) - request.cbPrefix;
  props_.cbAlign = align;
  props_.cbPrefix = request.cbPrefix;
  size_set_ = true;
  *actual = props_;
  return com::S_OK;
}

HRESULT MemAllocator::GetProperties(AllocatorProperties* props) {
  if (!props) return com::E_POINTER;
  platform::LockHolder h(lock_);
  *props = props_;
  return com::S_OK;
}

HRESULT MemAllocator::Commit() {
  platform::LockHolder h(lock_);
  if (committed_) return com::S_OK;
  if (!size_set_ || props_.cBuffers <= 0 || props_.cbBuffer <= 0) return VFW_E_SIZENOTSET;
  // Memory is still present when samples were out at the last Decommit; it is reused, so those
  // samples stay valid.
  if (!memory_) {
    const std::size_t unit = static_cast<std::size_t>(props_.cbBuffer) + props_.cbPrefix;
    const std::size_t align = static_cast<std::size_t>(props_.cbAlign);
    memory_.reset(new (std::nothrow) std::uint8_t[unit * props_.cBuffers + align]);
    if (!memory_) return com::E_OUTOFMEMORY;
    auto base = reinterpret_cast<std::uintptr_t>(memory_.get());
    // The extra align bytes make room for this shift: a base of 1000 with align 16 moves by 8 to
    // 1008. The prefix lands on the boundary, and the data follows it.
    std::uint8_t* first = memory_.get() + ((align - base % align) % align);
    samples_.clear();
    free_.clear();
    for (std::int32_t i = 0; i < props_.cBuffers; ++i) {
      samples_.push_back(
          std::make_unique<MediaSample>(this, first + i * unit + props_.cbPrefix, props_.cbBuffer));
      free_.push_back(samples_.back().get());
    }
  }
  committed_ = true;
  return com::S_OK;
}

HRESULT MemAllocator::Decommit() {
  {
    platform::LockHolder h(lock_);
    if (!committed_) return com::S_OK;
    committed_ = false;
    if (free_.size() == samples_.size()) FreeLocked();
  }
  freed_.notify_all();
  return com::S_OK;
}

void MemAllocator::FreeLocked() {
  free_.clear();
  samples_.clear();
  memory_.reset();
}

HRESULT MemAllocator::GetBuffer(IMediaSample** sample, ReferenceTime* start, ReferenceTime* stop,
                                std::uint32_t flags) {
  if (!sample) return com::E_POINTER;
  *sample = nullptr;
  MediaSample* s = nullptr;
  {
    platform::LockHolder h(lock_);
    for (;;) {
      // Tested before the free list, so a waiter woken by Decommit fails even if a sample has come
      // back.
      if (!committed_) return VFW_E_NOT_COMMITTED;
      if (!free_.empty()) break;
      if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      platform::Wait(freed_, lock_,
                     [this]() REQUIRES(lock_) { return !committed_ || !free_.empty(); });
    }
    s = free_.back();
    free_.pop_back();
    s->Hand();
  }
  AddRef();  // an outstanding sample keeps its allocator
  if (start) s->SetTime(start, stop);
  *sample = s;
  return com::S_OK;
}

HRESULT MemAllocator::ReleaseBuffer(IMediaSample* sample) {
  // Only this allocator's own samples come back here.
  auto* s = dynamic_cast<MediaSample*>(sample);
  if (!s || s->allocator_ != this) return com::E_INVALIDARG;
  // Done before the sample enters the free list, where another thread could take it at once.
  s->ClearProperties();
  {
    platform::LockHolder h(lock_);
    free_.push_back(s);
    // This may destroy s, so it must not be used afterwards.
    if (!committed_ && free_.size() == samples_.size()) FreeLocked();
  }
  freed_.notify_one();
  return com::S_OK;
}

}  // namespace vidane::dshow
