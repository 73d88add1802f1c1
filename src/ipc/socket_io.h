// Unix stream sockets for the transport: an owned descriptor, connecting and listening by path,
// the peer's credentials, whole-frame sends and exact reads. A descriptor is used by the threads
// its owner names; the functions themselves keep no state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/wire_format.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace vidane::ipc {

using UniqueFd = platform::UniqueFd;

// Connects to the stream socket at `path`. Error::code is the connect errno: ENOENT or
// ECONNREFUSED mean that no server listens there.
Result<UniqueFd> ConnectUnix(const std::string& path);

// A listening socket bound at `path` (which must not exist), its file mode 0600.
Result<UniqueFd> ListenUnix(const std::string& path, int backlog);

// The user id of the process at the other end, as it was when the connection was made.
Result<uid_t> PeerUid(int fd);

// Lets up to kSendBuffer bytes wait in `fd`'s direction to its peer (as far as the system allows), so
// that a large block crosses in a few long writes rather than many short ones. A failure only
// leaves the system's default.
inline constexpr int kSendBuffer = 1 << 20;
void WidenSendBuffer(int fd);

// Sends all of `frame` (partial sends and interruptions are resumed; no SIGPIPE). `descriptor`,
// when not -1, travels with the frame's first byte (the receiver holds a copy of it).
Status SendFrame(int fd, const OutgoingFrame& frame, int descriptor = -1);

// How a read ended. kWouldBlock only for a read that was told not to wait.
enum class ReadOutcome { kOk, kClosed, kError, kWouldBlock };

// One receive of up to `size` bytes (interruptions are resumed): kOk with `*got` > 0, kClosed when
// the peer closed (or reset) the connection, kWouldBlock when `flags` hold MSG_DONTWAIT and
// nothing is there. With `descriptors`, the descriptors that came with the bytes are added to it;
// without, the kernel drops them.
ReadOutcome ReceiveSome(int fd, std::uint8_t* data, std::size_t size, int flags, std::size_t* got,
                        std::vector<UniqueFd>* descriptors = nullptr);

// Reads exactly `size` bytes. kClosed: the peer closed (or reset) the connection before all
// arrived; kError: another failure. With `descriptor`, a descriptor that arrives with the bytes
// goes there (any beyond the first is closed); without, the kernel drops any that arrive.
ReadOutcome ReadExact(int fd, std::uint8_t* data, std::size_t size, UniqueFd* descriptor = nullptr);

}  // namespace vidane::ipc
