// Named shared memory between processes: a client creates a named block, the server opens it by
// that name and writes a picture into it.
//
// Client names are mapped to POSIX shared-memory names as "/vidane." + name, so that a client can
// reach only blocks made for this purpose and never another program's shared memory. A name is
// refused (EINVAL) when it is empty, holds a '/' or a NUL byte, or is longer than
// kMaxSharedMemoryNameBytes (255 bytes for the whole POSIX name, less the prefix).
//
// SharedMemory owns an open descriptor; the object that created the name removes it again when
// it is closed or destroyed, as a named block lives only while its creator does. SharedMemoryView
// owns one mapping of the whole block. Both are used by one thread at a time; different objects
// may be used on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace vidane::platform {

inline constexpr std::string_view kSharedMemoryPrefix = "/vidane.";
inline constexpr std::size_t kMaxSharedMemoryNameBytes = 255 - (kSharedMemoryPrefix.size() - 1);

// The POSIX name for a client's name, or EINVAL for a refused name.
Result<std::string> SharedMemoryPosixName(std::string_view name);

class SharedMemoryView {
 public:
  SharedMemoryView() = default;
  ~SharedMemoryView() { Unmap(); }
  SharedMemoryView(SharedMemoryView&& other) noexcept;
  SharedMemoryView& operator=(SharedMemoryView&& other) noexcept;
  SharedMemoryView(const SharedMemoryView&) = delete;
  SharedMemoryView& operator=(const SharedMemoryView&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

  void Unmap();

 private:
  friend class SharedMemory;
  SharedMemoryView(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory() { Close(); }
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates a new zero-filled block of `size` bytes (mode 0600); EEXIST when the name is taken.
  static Result<SharedMemory> Create(std::string_view name, std::size_t size);
  // Opens an existing block for reading and writing; ENOENT when there is none of that name.
  static Result<SharedMemory> OpenForWrite(std::string_view name);
  // Removes a name left behind (for example by a creator that crashed).
  static Status Remove(std::string_view name);

  bool is_open() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }

  // Maps the whole block (its current size) for reading and writing. The mapping stays valid
  // after Close.
  Result<SharedMemoryView> MapAll() const;
  // Closes the descriptor, and removes the name if this object created it.
  void Close();

 private:
  SharedMemory(int fd, std::string name, bool owns_name)
      : fd_(fd), name_(std::move(name)), owns_name_(owns_name) {}

  int fd_ = -1;
  std::string name_;  // the client's name
  bool owns_name_ = false;
};

}  // namespace vidane::platform
