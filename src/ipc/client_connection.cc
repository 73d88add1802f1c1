#include "ipc/client_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vidane::ipc {

struct ClientConnection::Pending {
  Pending(FrameType type, std::span<std::uint8_t> b) : reply_type(type), block(b) {}
  const FrameType reply_type;
  const std::span<std::uint8_t> block;  // where a call reply's block may go
  bool filling = false;                 // the reader is writing into `block`
  bool done = false;
  bool failed = false;
  Payload payload;
};

namespace {

// Smaller blocks are read with the rest of the reply in one go and copied: a read of their own
// would cost more than the copy.
constexpr std::size_t kInPlaceMinimum = 4096;

// The reply frame's own layout, checked before the reply reaches its caller.
bool WellFormedReply(FrameType type, const Payload& payload) {
  switch (type) {
    case FrameType::kActivateReply:
      return DecodeActivateReply(payload.bytes()).has_value();
    case FrameType::kCallReply:
      // An in-place block was checked against the frame's length as it was read.
      return payload.block_in_place ? DecodeCallReplyHead(payload.bytes()).has_value()
                                    : DecodeCallReply(payload.bytes()).has_value();
    case FrameType::kReleaseReply:
      return DecodeStatusReply(payload.bytes()).has_value();
    case FrameType::kRegisterWindowReply:
      return DecodeRecordReply(payload.bytes()).has_value();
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
  WidenSendBuffer(fd->get());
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
                                           FrameType reply_type, std::span<std::uint8_t> block) {
  Pending p(reply_type, block);
  {
    platform::LockHolder hold(mu_);
    if (done_) return Ended(ENOTCONN, "connection to the server is closed");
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
    // A reader may be writing a (forged) reply into the caller's block: it must be done first.
    platform::Wait(changed_, mu_, [&p]() REQUIRES(mu_) { return !p.filling; });
    pending_.erase(request_id);
    // A server that closed before the frame went out may have said why: read it.
    if (sent.error().code == EPIPE || sent.error().code == ECONNRESET) {
      platform::Wait(changed_, mu_, [this]() REQUIRES(mu_) { return done_ || !reading_; });
      if (!done_) ReadAndDeliver();
      if (!refusal_.empty()) return Ended(ECONNRESET, "");
    }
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
  if (p.failed) return Ended(ECONNRESET, "connection to the server was lost");
  return std::move(p.payload);
}

Error ClientConnection::Ended(int code, const char* fallback) {
  if (!refusal_.empty()) return Error{ECONNABORTED, refusal_};
  return Error{code, fallback};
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
    // Wait for a frame without taking it, so that a caller can take the role over. One that was
    // read ahead with an earlier frame is there already.
    reading_ = background_reading_ = true;
    mu_.unlock();
    bool frame_waiting = !in_.empty();
    if (!frame_waiting) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_.get(), &count, sizeof count);
      }
      frame_waiting = n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
    }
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
  bool ok = ReadHeader(&frame);
  mu_.lock();
  // The caller a call reply belongs to may take its block straight from the socket.
  Pending* target = nullptr;
  if (ok && frame.header.type == FrameType::kCallReply &&
      frame.header.length >= kCallReplyHeadSize + kInPlaceMinimum) {
    auto it = pending_.find(frame.header.request_id);
    if (it != pending_.end() && it->second->reply_type == FrameType::kCallReply &&
        !it->second->block.empty()) {
      target = it->second;
      target->filling = true;
    }
  }
  mu_.unlock();
  if (ok) ok = ReadPayload(&frame, target ? target->block : std::span<std::uint8_t>());
  mu_.lock();
  reading_ = false;
  if (target) target->filling = false;
  if (!ok || !Deliver(std::move(frame))) Fail();
  changed_.notify_all();
}

bool ClientConnection::Buffer(std::size_t size) {
  while (in_.size() < size) {
    if (in_.empty()) {
      // Waiting in poll rather than in recv: the server taking our request off the socket wakes
      // the socket's sleepers for write space, which a reader blocked in recv would wake up for in
      // vain, while poll only wakes for input.
      pollfd pfd{fd_.get(), POLLIN, 0};
      while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
    }
    if (in_.Fill(fd_.get(), 0) != ReadOutcome::kOk) return false;
  }
  return true;
}

bool ClientConnection::ReadHeader(Frame* frame) {
  if (!Buffer(kFrameHeaderSize)) return false;
  frame->start = in_.position();
  if (ParseFrameHeader(in_.bytes(), &frame->header) != ParseStatus::kFrame ||
      IsClientToServer(frame->header.type)) {
    return false;
  }
  in_.Consume(kFrameHeaderSize);
  return true;
}

bool ClientConnection::ReadPayload(Frame* frame, std::span<std::uint8_t> block) {
  const int fd = fd_.get();
  Payload& payload = frame->payload;
  const std::size_t length = frame->header.length;
  bool in_place = false;
  if (!block.empty() && length >= kCallReplyHeadSize) {
    if (!Buffer(kCallReplyHeadSize)) return false;
    auto reply = DecodeCallReplyHead(in_.bytes().first(kCallReplyHeadSize));
    in_place = reply && reply->param2.present && reply->param2.size > 0 &&
               static_cast<std::size_t>(reply->param2.size) == block.size() &&
               length == kCallReplyHeadSize + block.size();
  }
  // Any other shape is read whole and judged by its caller.
  payload.size = in_place ? kCallReplyHeadSize : length;
  payload.block_in_place = in_place;
  payload.data = std::make_unique_for_overwrite<std::uint8_t[]>(payload.size ? payload.size : 1);
  std::size_t got = 0;
  bool ok = in_.Take(fd, payload.data.get(), payload.size, &got, 0) == ReadOutcome::kOk;
  if (ok && in_place) {
    got = 0;
    ok = in_.Take(fd, block.data(), block.size(), &got, 0) == ReadOutcome::kOk;
  }
  if (ok) {
    payload.descriptor = in_.TakeDescriptor(frame->start, frame->start + kFrameHeaderSize + length);
  }
  return ok;
}

bool ClientConnection::Deliver(Frame frame) {
  if (frame.header.type == FrameType::kRefused) {
    std::string reason(frame.payload.bytes().begin(), frame.payload.bytes().end());
    refusal_ = "the server refused the connection: " + reason;
    return false;
  }
  // Only a window reply may bring a descriptor; any other one is closed here.
  if (frame.header.type != FrameType::kRegisterWindowReply) frame.payload.descriptor.Reset();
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
  if (!WellFormedReply(frame.header.type, frame.payload)) return false;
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
