// What one end of a connection has taken off its socket but not yet used: each receive asks for
// as much as there is room for, so that a frame's header and a small payload (and perhaps the
// start of the next frame) come in one system call, while the bulk of a large payload goes
// straight to where it belongs (Take).
//
// Descriptors. On a Unix stream socket the kernel hands over the descriptors of a send with the
// receive that takes that send's first byte, and such a receive takes no byte of a later send. So a
// descriptor belongs to the frame that holds the last byte of the receive that brought it; the
// buffer keeps each one with that stream position until the frame claims it (TakeDescriptor). A
// descriptor that no frame claims is closed.
//
// Threads: one thread at a time (whoever holds the connection's reading).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ipc/socket_io.h"

namespace vidane::ipc {

class ReadAheadBuffer {
 public:
  static constexpr std::size_t kDefaultCapacity = 8 << 10;
  enum class Descriptors { kDrop, kKeep };

  explicit ReadAheadBuffer(Descriptors descriptors, std::size_t capacity = kDefaultCapacity);

  // The bytes taken off the socket and not yet consumed.
  std::span<const std::uint8_t> bytes() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  // The stream position of bytes()'s first byte: how many bytes of the stream came before it.
  std::uint64_t position() const { return received_ - size(); }

  // One receive into the room after the buffered bytes (moved to the front first when the room
  // runs short). kOk: at least one byte came. The buffer must not be full.
  ReadOutcome Fill(int fd, int flags);
  // Drops the first `n` buffered bytes (n <= size()).
  void Consume(std::size_t n);
  // Moves the next bytes of the stream to `out` until `*done` reaches `size`: the buffered ones
  // first, then straight from the socket with no read-ahead. kOk once all are there; with
  // MSG_DONTWAIT in `flags`, kWouldBlock when the socket has no more yet (call again to go on).
  ReadOutcome Take(int fd, std::uint8_t* out, std::size_t size, std::size_t* done, int flags);

  // The descriptor of the frame at stream positions [start, end), once all its bytes are read:
  // the first that came with them. Any other that came with them, or before them and was not
  // claimed, is closed.
  UniqueFd TakeDescriptor(std::uint64_t start, std::uint64_t end);

 private:
  ReadOutcome Receive(int fd, std::uint8_t* data, std::size_t size, int flags, std::size_t* got);

  const Descriptors keep_;
  const std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t received_ = 0;  // bytes taken off the socket, in all
  struct Arrived {
    std::uint64_t after;  // the stream position just past the receive that brought it
    UniqueFd fd;
  };
  std::vector<Arrived> arrived_;
  std::vector<UniqueFd> scratch_;  // a receive's descriptors, before they are placed
};

}  // namespace vidane::ipc
