#include "ipc/client_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vidane::ipc {

struct ClientConnection::Pending {
  explicit Pending(FrameType type) : reply_type(type) {}
  const FrameType reply_type;
  bool done = false;
  bool failed = false;
  Payload payload;
};

namespace {

// The reply frame's own layout, checked before the reply reaches its caller.
bool WellFormedReply(FrameType type, std::span<const std::uint8_t> payload) {
  switch (type) {
    case FrameType::kActivateReply:
      return DecodeActivateReply(payload).has_value();
    case FrameType::kCallReply:
      return DecodeCallReply(payload).has_value();
    case FrameType::kReleaseReply:
      return DecodeStatusReply(payload).has_value();
    case FrameType::kRegisterWindowReply:
      return DecodeRecordReply(payload).has_value();
    default:
      return false;
  }
}

}  // namespace

Result<std::unique_ptr<ClientConnection>> ClientConnection::Connect(
    const std::string& socket_path) {
  auto fd = ConnectUnix(socket_path);
  if (!fd) return fd.error();
  auto uid = PeerUid(fd->get());
  if (!uid) return uid.error();
  if (uid.value() != ::geteuid()) {
    return Error{EPERM, "the server at " + socket_path + " runs as another user"};
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Error::FromErrno("eventfd");
  return std::make_unique<ClientConnection>(Token(), std::move(fd.value()), std::move(wake));
}

ClientConnection::ClientConnection(Token, UniqueFd fd, UniqueFd wake_fd)
    : fd_(std::move(fd)), wake_fd_(std::move(wake_fd)) {
  background_ = std::thread([this] { Background(); });
}

ClientConnection::~ClientConnection() {
  Close();
  {
    platform::LockHolder hold(mu_);
    stopping_ = true;
    background_cv_.notify_all();
  }
  background_.join();
}

std::uint32_t ClientConnection::NewRequestId() {
  std::uint32_t id;
  do {
    id = next_request_.fetch_add(1, std::memory_order_relaxed);
  } while (id == 0);  // 0 marks frames without a reply
  return id;
}

Result<Payload> ClientConnection::Exchange(std::uint32_t request_id, const OutgoingFrame& frame,
                                           FrameType reply_type) {
  Pending p(reply_type);
  {
    platform::LockHolder hold(mu_);
    if (done_) return Error{ENOTCONN, "connection to the server is closed"};
    pending_.emplace(request_id, &p);
    if (background_reading_) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
    }
  }
  Status sent;
  {
    platform::LockHolder hold(write_lock_);
    sent = SendFrame(fd_.get(), frame);
  }
  platform::LockHolder hold(mu_);
  if (!sent.ok()) {
    pending_.erase(request_id);
    return sent.error();
  }
  while (!p.done) {
    if (!reading_ && !done_) {
      ReadAndDeliver();
    } else {
      platform::Wait(changed_, mu_,
                     [&p, this]() REQUIRES(mu_) { return p.done || (!reading_ && !done_); });
    }
  }
  last_call_ = std::chrono::steady_clock::now();
  if (p.failed) return Error{ECONNRESET, "connection to the server was lost"};
  return std::move(p.payload);
}

void ClientConnection::SetWindowPostHandler(WindowPostHandler handler) {
  platform::LockHolder hold(mu_);
  window_posts_ = std::move(handler);
}

void ClientConnection::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void ClientConnection::Background() {
  platform::LockHolder hold(mu_);
  while (!stopping_) {
    if (done_) {
      platform::Wait(background_cv_, mu_, [this]() REQUIRES(mu_) { return stopping_; });
      break;
    }
    // Callers read while calls come: take over only once they have paused. Nothing wakes this
    // thread when a call ends; it looks again when the quiet time would be over.
    auto quiet_at = last_call_ + kQuietTime;
    if (reading_ || !pending_.empty() || std::chrono::steady_clock::now() < quiet_at) {
      platform::WaitUntil(background_cv_, mu_,
                          std::max(quiet_at, std::chrono::steady_clock::now() + kQuietTime),
                          [this]() REQUIRES(mu_) { return stopping_; });
      continue;
    }
    // Wait for a frame without taking it, so that a caller can take the role over.
    reading_ = background_reading_ = true;
    mu_.unlock();
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_.get(), &count, sizeof count);
    }
    bool frame_waiting = n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
    mu_.lock();
    background_reading_ = false;
    reading_ = false;
    if (frame_waiting) ReadAndDeliver();
    changed_.notify_all();
  }
}

void ClientConnection::ReadAndDeliver() {
  reading_ = true;
  mu_.unlock();
  Frame frame;
  bool ok = ReadFrame(&frame);
  mu_.lock();
  reading_ = false;
  if (!ok || !Deliver(std::move(frame))) Fail();
  changed_.notify_all();
}

bool ClientConnection::ReadFrame(Frame* frame) {
  std::uint8_t head[kFrameHeaderSize];
  if (ReadExact(fd_.get(), head, sizeof head) != ReadOutcome::kOk ||
      ParseFrameHeader(head, &frame->header) != ParseStatus::kFrame ||
      IsClientToServer(frame->header.type)) {
    return false;
  }
  const std::size_t length = frame->header.length;
  frame->payload.data = std::make_unique_for_overwrite<std::uint8_t[]>(length ? length : 1);
  frame->payload.size = length;
  return ReadExact(fd_.get(), frame->payload.data.get(), length) == ReadOutcome::kOk;
}

bool ClientConnection::Deliver(Frame frame) {
  if (frame.header.type == FrameType::kWindowPost) {
    WindowPostHandler handler = window_posts_;
    if (handler) {
      // One post at a time: the reading role stays taken while the handler runs.
      reading_ = true;
      mu_.unlock();
      handler(frame.payload.bytes());
      mu_.lock();
      reading_ = false;
    }
    return true;
  }
  if (!WellFormedReply(frame.header.type, frame.payload.bytes())) return false;
  auto it = pending_.find(frame.header.request_id);
  if (it == pending_.end() || it->second->reply_type != frame.header.type) return false;
  Pending* p = it->second;
  pending_.erase(it);
  p->payload = std::move(frame.payload);
  p->done = true;
  return true;
}

void ClientConnection::Fail() {
  Close();
  done_ = true;
  for (auto& [id, p] : pending_) p->done = p->failed = true;
  pending_.clear();
}

}  // namespace vidane::ipc
