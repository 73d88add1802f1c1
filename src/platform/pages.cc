/*
 * Manages anonymous private mappings in whole pages, each with one owner. Allocate maps a range,
 * Decommit drops its contents but keeps the addresses, and Release unmaps it. A null data_ marks
 * an empty buffer, which is also what a move leaves behind, so the source's destructor unmaps
 * nothing.
 */
#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace vidane::platform {

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      committed_(std::exchange(other.committed_, false)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    // Overwriting data_ without this would leak the range held so far; the self-check keeps a
    // self-move from unmapping its own pages.
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    committed_ = std::exchange(other.committed_, false);
  }
  return *this;
}

Result<PageBuffer> PageBuffer::Allocate(std::size_t size) {
  if (size == 0) return Error{EINVAL, "page allocation of 0 bytes"};
  const std::size_t page = PageSize();
  if (size > SIZE_MAX - page) return Error{ENOMEM, "page allocation too large"};
  // With 4096-byte pages, 5000 bytes gives 9095 / 4096 = 2 pages, so 8192 are mapped. The check
  // above keeps the sum from wrapping.
  const std::size_t mapped = (size + page - 1) / page * page;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return Error::FromErrno("page allocation of " + std::to_string(size) + " bytes");
  }
  return PageBuffer(static_cast<std::uint8_t*>(p), size, mapped);
}

Status PageBuffer::Decommit() {
  if (!data_) return Error{EINVAL, "decommit of an empty page buffer"};
  if (!committed_) return Status::Ok();
  // Inaccessible first, so that no one writes into pages that are being dropped.
  if (mprotect(data_, mapped_, PROT_NONE) != 0) return Error::FromErrno("decommit pages");
  if (madvise(data_, mapped_, MADV_DONTNEED) != 0) return Error::FromErrno("decommit pages");
  committed_ = false;
  return Status::Ok();
}

void PageBuffer::Release() {
  if (!data_) return;
  munmap(data_, mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
  committed_ = false;
}

}  // namespace vidane::platform
