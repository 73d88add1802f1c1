// Unix stream sockets for the transport: an owned descriptor, connecting and listening by path,
// the peer's credentials, whole-frame sends and exact reads. A descriptor is used by the threads
// its owner names; the functions themselves keep no state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ipc/wire_format.h"
#include "platform/result.h"

namespace vidane::ipc {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

// Connects to the stream socket at `path`. Error::code is the connect errno: ENOENT or
// ECONNREFUSED mean that no server listens there.
Result<UniqueFd> ConnectUnix(const std::string& path);

// A listening socket bound at `path` (which must not exist), its file mode 0600.
Result<UniqueFd> ListenUnix(const std::string& path, int backlog);

// The user id of the process at the other end, as it was when the connection was made.
Result<uid_t> PeerUid(int fd);

// Sends all of `frame` (partial sends and interruptions are resumed; no SIGPIPE).
Status SendFrame(int fd, const OutgoingFrame& frame);

// Reads exactly `size` bytes. kClosed: the peer closed (or reset) the connection before all
// arrived; kError: another failure.
enum class ReadOutcome { kOk, kClosed, kError };
ReadOutcome ReadExact(int fd, std::uint8_t* data, std::size_t size);

}  // namespace vidane::ipc
