// Bounds-checked views of the two parameter blocks of a SendCommand or Query call. A client names
// a block by address and size; nothing outside [data, data + size) is ever read or written, and a
// null block has no bytes. Integers are 32-bit little-endian; strings sit in fixed-size fields and
// end at their first NUL or at the field's end.
// Plain views: they belong to the call that made them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/byte_order.h"

namespace vidane::server {

static_assert(std::endian::native == std::endian::little, "blocks are little-endian in memory");

inline std::size_t UsableSize(const void* data, std::int32_t size) {
  return data && size > 0 ? static_cast<std::size_t>(size) : 0;
}

class InBlock {
 public:
  InBlock(const std::uint8_t* data, std::int32_t size)
      : data_(data), size_(UsableSize(data, size)) {}

  const std::uint8_t* data() const { return size_ ? data_ : nullptr; }
  std::size_t size() const { return size_; }
  bool present() const { return data_ != nullptr; }

  // True when the bytes [offset, offset + length) lie inside the block.
  bool Covers(std::size_t offset, std::size_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  std::optional<std::int32_t> I32(std::size_t offset) const {
    if (!Covers(offset, 4)) return std::nullopt;
    return platform::GetI32(data_ + offset);
  }

  // The string of the field [offset, offset + field), cut at its first NUL, at the field's end and
  // at `max_chars`. Nothing when the field does not lie inside the block.
  std::optional<std::string> String(std::size_t offset, std::size_t field,
                                    std::size_t max_chars) const {
    if (!Covers(offset, field)) return std::nullopt;
    const char* p = reinterpret_cast<const char*>(data_ + offset);
    const std::size_t n = std::min({strnlen(p, field), max_chars});
    return std::string(p, n);
  }

  // Copies the whole block's first `length` bytes into `out`; false when the block is shorter.
  bool Read(std::size_t offset, void* out, std::size_t length) const {
    if (!Covers(offset, length)) return false;
    std::memcpy(out, data_ + offset, length);
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

class OutBlock {
 public:
  OutBlock(std::uint8_t* data, std::int32_t size) : data_(data), size_(UsableSize(data, size)) {}

  std::uint8_t* data() const { return size_ ? data_ : nullptr; }
  std::size_t size() const { return size_; }
  std::int32_t size32() const { return static_cast<std::int32_t>(size_); }
  bool Covers(std::size_t offset, std::size_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // The view as input, for rows that read the second block.
  InBlock AsInput() const { return InBlock(data_, size32()); }

  // Writes the 32-bit value when the block holds it; false (nothing written) otherwise.
  bool PutI32(std::size_t offset, std::int32_t v) const {
    if (!Covers(offset, 4)) return false;
    platform::PutI32(data_ + offset, v);
    return true;
  }

  // Copies `length` bytes to `offset`, cut at the block's end; returns the number copied.
  std::size_t Write(std::size_t offset, const void* src, std::size_t length) const {
    if (offset >= size_) return 0;
    const std::size_t n = std::min(length, size_ - offset);
    std::memcpy(data_ + offset, src, n);
    return n;
  }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

// A record whose first 32-bit field holds its own size is copied for that size or `capacity`
// bytes, whichever is smaller (and never for more bytes than the record has).
inline std::size_t OwnSizedLength(const void* record, std::size_t record_bytes) {
  const std::uint32_t own = platform::GetU32(static_cast<const std::uint8_t*>(record));
  return std::min<std::size_t>(own, record_bytes);
}

}  // namespace vidane::server
