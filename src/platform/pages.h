// Page-granular memory for large image buffers: reserved and committed in one step, read-write,
// given back in two steps (decommit drops the contents and makes the range inaccessible; release
// unmaps it). PageBuffer owns one such range and releases it when destroyed. A PageBuffer is
// used by one thread at a time; moving it hands the range over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/result.h"

namespace vidane::platform {

// The size of one memory page in bytes.
std::size_t PageSize();

class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer() { Release(); }
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Maps `size` bytes (rounded up to whole pages), zero-filled and read-write. 0 is refused.
  static Result<PageBuffer> Allocate(std::size_t size);

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }           // the size asked for
  std::size_t mapped_size() const { return mapped_; }  // whole pages
  bool committed() const { return data_ != nullptr && committed_; }
  explicit operator bool() const { return data_ != nullptr; }

  // Drops the contents (the pages go back to the system) and makes any access fault; the address
  // range stays reserved until Release.
  Status Decommit();
  // Unmaps the range; the buffer becomes empty. Safe to call on an empty buffer.
  void Release();

 private:
  PageBuffer(std::uint8_t* data, std::size_t size, std::size_t mapped)
      : data_(data), size_(size), mapped_(mapped), committed_(true) {}

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool committed_ = false;
};

}  // namespace vidane::platform
