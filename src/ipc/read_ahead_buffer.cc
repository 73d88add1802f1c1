/*
 * Buffers a stream in one fixed array whose unread bytes lie between begin_ and end_. Fill appends
 * and Consume and Take remove; both Fill and Take read the socket through Receive, which advances
 * received_ and so keeps the stream positions that match descriptors to frames.
 */
#include "ipc/read_ahead_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vidane::ipc {

ReadAheadBuffer::ReadAheadBuffer(Descriptors descriptors, std::size_t capacity)
    : keep_(descriptors),
      capacity_(capacity),
      data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)) {}

ReadOutcome ReadAheadBuffer::Receive(int fd, std::uint8_t* data, std::size_t size, int flags,
                                     std::size_t* got) {
  const bool keep = keep_ == Descriptors::kKeep;
  ReadOutcome out = ReceiveSome(fd, data, size, flags, got, keep ? &scratch_ : nullptr);
  if (out == ReadOutcome::kOk) received_ += *got;
  for (UniqueFd& d : scratch_) arrived_.push_back({received_, std::move(d)});
  scratch_.clear();
  return out;
}

ReadOutcome ReadAheadBuffer::Fill(int fd, int flags) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == capacity_) {
    // Bytes move only when end_ has reached the capacity: with a capacity of 8192 and begin_ at
    // 8000, the 192 unread bytes go to the front and 8000 become free.
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  std::size_t got = 0;
  ReadOutcome out = Receive(fd, data_.get() + end_, capacity_ - end_, flags, &got);
  if (out == ReadOutcome::kOk) end_ += got;
  return out;
}

void ReadAheadBuffer::Consume(std::size_t n) {
  begin_ += std::min(n, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

ReadOutcome ReadAheadBuffer::Take(int fd, std::uint8_t* out, std::size_t size, std::size_t* done,
                                  int flags) {
  if (*done < size && !empty()) {
    const std::size_t n = std::min(size - *done, this->size());
    std::memcpy(out + *done, data_.get() + begin_, n);
    Consume(n);
    *done += n;
  }
  while (*done < size) {
    std::size_t got = 0;
    ReadOutcome r = Receive(fd, out + *done, size - *done, flags, &got);
    if (r != ReadOutcome::kOk) return r;
    *done += got;
  }
  return ReadOutcome::kOk;
}

UniqueFd ReadAheadBuffer::TakeDescriptor(std::uint64_t start, std::uint64_t end) {
  UniqueFd mine;
  auto it = arrived_.begin();
  // Entries are in stream order. For a frame at [100, 150), a descriptor marked 100 is dropped,
  // the first marked 101 to 150 is returned, and one marked 180 stays for a later frame.
  for (; it != arrived_.end() && it->after <= end; ++it) {
    if (it->after > start && !mine.valid()) mine = std::move(it->fd);
  }
  arrived_.erase(arrived_.begin(), it);  // the rest of these are closed
  return mine;
}

}  // namespace vidane::ipc
