// Positioned reads and writes on one open file, with errors as Status. Unlike platform::File
// (write-through, for stills), writes here go to the page cache: an AVI file is written at frame
// rate and its crash safety comes from keeping its headers current, which a killed process does
// not undo. A FileIo is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "platform/result.h"

namespace vidane::avi {

class FileIo {
 public:
  enum class Mode {
    kRead,       // an existing file, read only
    kReadWrite,  // an existing file, read and written in place
    kCreate,     // a new or emptied file, read and written
  };

  FileIo() = default;
  ~FileIo();
  FileIo(FileIo&& other) noexcept;
  FileIo& operator=(FileIo&& other) noexcept;
  FileIo(const FileIo&) = delete;
  FileIo& operator=(const FileIo&) = delete;

  static Result<FileIo> Open(const std::string& path, Mode mode);

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Reads exactly data.size() bytes at `offset`; fewer (the end of the file) is an error.
  Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> data) const;
  // Writes all of `data` at `offset`.
  Status WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Writes the pieces one after the other from `offset` in one call where the system allows.
  Status WriteGatherAt(std::uint64_t offset,
                       std::initializer_list<std::span<const std::uint8_t>> pieces);
  Status Truncate(std::uint64_t size);
  Result<std::uint64_t> Size() const;
  Status Close();

 private:
  FileIo(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace vidane::avi
