/*
 * Wraps the system calls of Unix stream sockets so that callers see whole frames, exact reads and
 * owned descriptors. Connecting and listening share the address and socket helpers, and the new
 * socket is closed by its owner on each early error return. On the receiving side ReadExact loops
 * over ReceiveSome, which makes one receive and takes ownership of the descriptors that came with
 * it. File descriptors passed in as plain ints stay the caller's to close.
 */
#include "ipc/socket_io.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "platform/io_vectors.h"

namespace vidane::ipc {

namespace {

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which the memcpy below includes: with the
  // 108-byte sun_path of Linux, 107 characters fit and 108 are refused rather than cut short.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error{ENAMETOOLONG, "socket path \"" + path + "\" is empty or too long"};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

Result<UniqueFd> NewSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket(AF_UNIX)");
  return UniqueFd(fd);
}

}  // namespace

Result<UniqueFd> ConnectUnix(const std::string& path) {
  auto addr = UnixAddress(path);
  if (!addr) return addr.error();
  auto sock = NewSocket();
  if (!sock) return sock.error();
  int rc;
  do {
    rc = ::connect(sock->get(), reinterpret_cast<const sockaddr*>(&addr.value()),
                   sizeof(sockaddr_un));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Error::FromErrno("connect " + path);
  return std::move(sock.value());
}

Result<UniqueFd> ListenUnix(const std::string& path, int backlog) {
  auto addr = UnixAddress(path);
  if (!addr) return addr.error();
  auto sock = NewSocket();
  if (!sock) return sock.error();
  // A failed bind leaves the path alone, since a file that is already there was not made by this
  // call. Once bind has succeeded the file is ours, so the later failure path removes it.
  if (::bind(sock->get(), reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) <
      0) {
    return Error::FromErrno("bind " + path);
  }
  // The socket's directory is private already; the mode narrows the file itself (the umask is
  // process-wide, so it is not touched).
  if (::chmod(path.c_str(), 0600) < 0 || ::listen(sock->get(), backlog) < 0) {
    // The error is built before the unlink, which could overwrite errno.
    Error e = Error::FromErrno("listen " + path);
    ::unlink(path.c_str());
    return e;
  }
  return std::move(sock.value());
}

Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
    return Error::FromErrno("getsockopt(SO_PEERCRED)");
  }
  return cred.uid;
}

void WidenSendBuffer(int fd) {
  const int size = kSendBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

Status SendFrame(int fd, const OutgoingFrame& frame, int descriptor) {
  // Room for the head and two non-empty blocks; empty blocks take no entry.
  iovec iov[3];
  int count = 0;
  iov[count++] = {const_cast<std::uint8_t*>(frame.head.data()), frame.head.size()};
  for (const auto& b : frame.blocks) {
    if (!b.empty()) iov[count++] = {const_cast<std::uint8_t*>(b.data()), b.size()};
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::span<iovec> left(iov, static_cast<std::size_t>(count));
  while (!left.empty()) {
    msghdr msg{};
    msg.msg_iov = left.data();
    msg.msg_iovlen = left.size();
    // The control message is set up anew on each pass. An interrupted sendmsg has sent nothing, so
    // the descriptor has to be attached again, while after a partial send it is -1 and the
    // remaining bytes go without it.
    if (descriptor >= 0) {
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
    }
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("send frame");
    }
    descriptor = -1;  // it went with the first bytes
    // Drops what has been sent: with a 16-byte head and a 100-byte block, a send of 50 bytes
    // leaves the last 66 bytes of the block for the next pass.
    left = platform::AdvanceIoVectors(left, static_cast<std::size_t>(sent));
  }
  return Status::Ok();
}

ReadOutcome ReceiveSome(int fd, std::uint8_t* data, std::size_t size, int flags, std::size_t* got,
                        std::vector<UniqueFd>* descriptors) {
  // Room for a few: a peer that sends more than one has them closed here rather than leaked.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (descriptors) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks arriving descriptors close-on-exec at once, so a program started by
    // another thread in the meantime cannot inherit them.
    n = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (descriptors && n >= 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len counts the header as well. Taking off CMSG_LEN(0) leaves the data alone: two
      // descriptors are 8 bytes, and 8 / 4 gives 2.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        descriptors->emplace_back(received);
      }
    }
  }
  if (n > 0) {
    *got = static_cast<std::size_t>(n);
    return ReadOutcome::kOk;
  }
  if (n == 0) return ReadOutcome::kClosed;
  // errno still belongs to recvmsg here, because the descriptor loop above is skipped when n is
  // negative.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::kWouldBlock;
  return errno == ECONNRESET || errno == EPIPE ? ReadOutcome::kClosed : ReadOutcome::kError;
}

ReadOutcome ReadExact(int fd, std::uint8_t* data, std::size_t size, UniqueFd* descriptor) {
  std::vector<UniqueFd> arrived;
  // A size of 0 returns kOk without touching the socket.
  while (size > 0) {
    std::size_t got = 0;
    ReadOutcome out = ReceiveSome(fd, data, size, 0, &got, descriptor ? &arrived : nullptr);
    if (out != ReadOutcome::kOk) return out;
    data += got;
    size -= got;
  }
  // Handed over only once all bytes are in; on an early return `arrived` closes whatever had come.
  // Without `descriptor` the vector is empty, so the null pointer is never followed. If
  // `*descriptor` is valid already it is kept and the arrivals are closed.
  for (UniqueFd& d : arrived) {
    if (!descriptor->valid()) *descriptor = std::move(d);
  }
  return ReadOutcome::kOk;
}

}  // namespace vidane::ipc
