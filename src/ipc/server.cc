#include "ipc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>

#include "com/com_ptr.h"
#include "ipc/file_lock.h"
#include "ipc/read_ahead_buffer.h"
#include "ipc/socket_dir.h"
#include "ipc/wire_format.h"
#include "platform/log.h"

namespace vidane::ipc {

namespace {

// How long a server waits for the bind lock, and how often it retries binding while another
// server still holds the socket.
constexpr auto kBindLockWait = std::chrono::seconds(2);
constexpr int kRelistenMs = 100;

// How long a thread that has begun reading a frame's payload waits for the rest on the spot.
constexpr int kMidFrameWait = 20;  // ms

// True once `fd` has input (or its end) within `timeout_ms`. poll, unlike a blocking recv, is not
// woken when the peer makes write space on the socket.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&pfd, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Tells a client why it is not served; the connection is closed after it.
void SendRefusal(int fd, const std::string& reason) {
  // A flood of idle connections must not flood the log as well.
  VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, "ipc", "refusing a client connection: %s",
                          reason.c_str());
  (void)SendFrame(fd, EncodeRefusal(reason));
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

struct Server::Connection {
  Connection(ConnectionId i, UniqueFd f) : id(i), fd(std::move(f)) {}

  // The frame being read, kept between readiness events. Only the thread that holds the
  // connection's reading (its one-shot event, or a paused reading it took back up) touches it.
  struct ReadState {
    bool header_parsed = false;
    bool budgeted = false;  // the frame counts in the connection's budget
    FrameHeader header;
    std::shared_ptr<std::uint8_t[]> payload;
    std::size_t payload_got = 0;
  };

  const ConnectionId id;
  const UniqueFd fd;          // closed when the last task lets go of the connection
  platform::Lock write_lock;  // one frame at a time on the socket
  ReadState in;
  // What was read of the connection beyond `in`; held by the same thread.
  ReadAheadBuffer buffer{ReadAheadBuffer::Descriptors::kDrop};
  std::atomic<bool> first_frame{false};  // a whole frame has arrived
  platform::Lock mu;
  std::condition_variable window_requests_done;
  std::unordered_map<std::uint32_t, com::ComPtr<IVidaneCtrl>> objects GUARDED_BY(mu);
  std::uint32_t next_object_id GUARDED_BY(mu) = 1;
  std::size_t calls_in_flight GUARDED_BY(mu) = 0;
  std::size_t bytes_in_flight GUARDED_BY(mu) = 0;
  std::size_t window_requests GUARDED_BY(mu) = 0;  // running in the window handler
  bool closed GUARDED_BY(mu) = false;
  bool paused GUARDED_BY(mu) = false;  // reading waits for the budget; nobody holds it
  bool ended GUARDED_BY(mu) = false;   // EndConnection ran
};

// One decoded request and the buffer its views point into.
struct Server::Request {
  FrameHeader header;
  std::shared_ptr<std::uint8_t[]> payload;
  ActivateRequest activate;
  CallRequestView call;
  std::uint32_t object_id = 0;

  std::span<const std::uint8_t> bytes() const { return {payload.get(), header.length}; }
  // A writable pointer to a block inside the payload (the views are read-only).
  std::uint8_t* Writable(const BlockView& b) const {
    if (!b.present) return nullptr;
    return payload.get() + (b.bytes.data() - payload.get());
  }
};

Server::Server(ServerOptions options, ClientWindowHandler* windows)
    : options_(std::move(options)), windows_(windows) {}

Server::~Server() { Stop(); }

Status Server::Start() {
  if (started_) return Error{EALREADY, "server already started"};
  auto dir = options_.runtime_dir.empty() ? RuntimeDirectory()
                                          : PrepareRuntimeDirectory(options_.runtime_dir);
  if (!dir) return dir.error();
  runtime_dir_ = dir.value();
  socket_path_ = SocketPath(runtime_dir_);
  wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_.valid()) return Error::FromErrno("eventfd");
  reserve_fd_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  pollers_ = std::make_unique<PollerPool>([this](std::uint64_t id, std::uint32_t) {
    OnReadable(id);
  });
  if (Status s = pollers_->Start(); !s.ok()) {
    pollers_.reset();
    return s;
  }
  started_ = true;
  stopping_ = false;
  observer_ = com::AddClassObjectObserver([this] { Wake(); });
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return Status::Ok();
}

void Server::Stop() {
  if (!started_) return;
  started_ = false;
  com::RemoveClassObjectObserver(observer_);
  stopping_ = true;
  Wake();
  acceptor_.join();

  std::vector<std::shared_ptr<Connection>> open;
  {
    platform::LockHolder hold(mu_);
    for (auto& [id, c] : connections_) open.push_back(c);
  }
  // Their readers see the end at once; calls in progress finish and their replies fail.
  for (auto& c : open) CloseConnection(*c);
  open.clear();
  pollers_->Shutdown();
  // The ends that no thread was left to handle.
  {
    platform::LockHolder hold(mu_);
    for (auto& [id, c] : connections_) open.push_back(c);
  }
  for (auto& c : open) EndConnection(c);
  first_frames_.clear();
}

void Server::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

std::size_t Server::connection_count() {
  platform::LockHolder hold(mu_);
  return connections_.size();
}

void Server::AcceptLoop() {
  for (;;) {
    bool stopping = stopping_.load();
    bool want =
        !stopping && com::GetClassObjectState(options_.clsid) == com::ClassObjectState::kServing;
    UpdateListening(want);
    if (stopping) break;

    pollfd fds[2] = {{wake_fd_.get(), POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}};
    // Without the socket while it should be there, retry binding now and then.
    int timeout = want && !listen_fd_.valid() ? kRelistenMs : -1;
    if (!first_frames_.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(first_frames_.front().at -
                                                               std::chrono::steady_clock::now());
      int until = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
      timeout = timeout < 0 ? until : std::min(timeout, until);
    }
    int n = ::poll(fds, listen_fd_.valid() ? 2 : 1, timeout);
    ExpireFirstFrames();
    if (n < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_.get(), &count, sizeof count);
    }
    if (listen_fd_.valid() && (fds[1].revents & POLLIN)) Accept();
  }
  StopListening();
}

void Server::UpdateListening(bool want) {
  if (want && !listen_fd_.valid()) {
    if (Listen().ok()) listening_ = true;
  } else if (!want && listen_fd_.valid()) {
    StopListening();
  }
}

Status Server::Listen() {
  auto lock = FileLock::Acquire(runtime_dir_ + "/" + kBindLockName,
                                std::chrono::steady_clock::now() + kBindLockWait);
  if (!lock) return lock.error();
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error{EEXIST, socket_path_ + " exists and is not a socket"};
    // A socket that still accepts belongs to a live server; otherwise it was left behind.
    if (ConnectUnix(socket_path_).ok())
      return Error{EADDRINUSE, "another server serves " + socket_path_};
    ::unlink(socket_path_.c_str());
  }
  auto fd = ListenUnix(socket_path_, SOMAXCONN);
  if (!fd) return fd.error();
  if (::lstat(socket_path_.c_str(), &st) < 0) return Error::FromErrno("stat " + socket_path_);
  socket_dev_ = st.st_dev;
  socket_ino_ = st.st_ino;
  listen_fd_ = std::move(fd.value());
  return Status::Ok();
}

void Server::StopListening() {
  if (!listen_fd_.valid()) return;
  // Remove the socket file only while it is still ours: a newer server may have bound its own.
  auto lock = FileLock::Acquire(runtime_dir_ + "/" + kBindLockName,
                                std::chrono::steady_clock::now() + kBindLockWait);
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ &&
      st.st_ino == socket_ino_) {
    ::unlink(socket_path_.c_str());
  }
  listen_fd_.Reset();
  // Cleared last, so that whoever sees it false finds the socket gone.
  listening_ = false;
}

void Server::Accept() {
  UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) {
    if (errno == EMFILE || errno == ENFILE) RefuseWithoutDescriptors();
    return;
  }
  auto uid = PeerUid(fd.get());
  if (!uid || uid.value() != ::geteuid()) return;  // another user: closed unanswered
  WidenSendBuffer(fd.get());
  std::shared_ptr<Connection> c;
  {
    platform::LockHolder hold(mu_);
    if (options_.max_connections != 0 && connections_.size() >= options_.max_connections) {
      c = nullptr;
    } else {
      ConnectionId id = next_connection_++;
      c = std::make_shared<Connection>(id, std::move(fd));
      connections_.emplace(id, c);
    }
  }
  if (!c) {
    SendRefusal(fd.get(), "the server serves " + std::to_string(options_.max_connections) +
                              " connections already");
    return;
  }
  first_frames_.push_back({std::chrono::steady_clock::now() + options_.first_frame_deadline, c});
  if (Status s = pollers_->Add(c->fd.get(), c->id); !s.ok()) {
    SendRefusal(c->fd.get(), "the server cannot watch the connection: " + s.error().message);
    EndConnection(c);
  }
}

void Server::RefuseWithoutDescriptors() {
  // The listening socket stays readable while a client waits: take the client with the reserved
  // descriptor, tell it why, and keep the reserve for the next time.
  reserve_fd_.Reset();
  UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (fd.valid()) SendRefusal(fd.get(), "the server has no file descriptors left");
  fd.Reset();
  reserve_fd_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void Server::ExpireFirstFrames() {
  const auto now = std::chrono::steady_clock::now();
  while (!first_frames_.empty() && first_frames_.front().at <= now) {
    std::shared_ptr<Connection> c = first_frames_.front().connection.lock();
    first_frames_.pop_front();
    if (!c || c->first_frame.load()) continue;
    // Its reader sees the end and closes it.
    platform::LockHolder hold(c->write_lock);
    SendRefusal(c->fd.get(), "no request within " +
                                 std::to_string(options_.first_frame_deadline.count()) +
                                 " ms of connecting");
  }
}

void Server::OnReadable(std::uint64_t id) {
  if (std::shared_ptr<Connection> c = Find(id)) Serve(c);
}

void Server::Serve(const std::shared_ptr<Connection>& c) {
  for (;;) {
    Request r;
    switch (ReadRequest(*c, &r)) {
      case ReadResult::kWait:
        if (!pollers_->Rearm(c->fd.get(), c->id).ok()) EndConnection(c);
        return;
      case ReadResult::kPaused:  // the call that frees the budget takes the reading back up
        return;
      case ReadResult::kEnd:
        EndConnection(c);
        return;
      case ReadResult::kRequest:
        break;
    }
    c->first_frame.store(true);
    // Another thread reads on while this one runs the request: from the socket, or from what
    // this thread has read ahead of the request.
    Status next = c->buffer.empty() ? pollers_->Rearm(c->fd.get(), c->id) : pollers_->Post(c->id);
    if (!next.ok()) ::shutdown(c->fd.get(), SHUT_RDWR);
    if (!RunRequest(*c, r)) return;
  }
}

Server::ReadResult Server::ReadRequest(Connection& c, Request* r) {
  Connection::ReadState& in = c.in;
  const int fd = c.fd.get();
  if (!in.header_parsed) {
    // A frame that has not begun is not waited for.
    while (c.buffer.size() < kFrameHeaderSize) {
      switch (c.buffer.Fill(fd, MSG_DONTWAIT)) {
        case ReadOutcome::kOk:
          break;
        case ReadOutcome::kWouldBlock:
          return ReadResult::kWait;
        default:
          return ReadResult::kEnd;
      }
    }
    if (ParseFrameHeader(c.buffer.bytes(), &in.header) != ParseStatus::kFrame ||
        !IsClientToServer(in.header.type)) {
      return ReadResult::kEnd;
    }
    c.buffer.Consume(kFrameHeaderSize);
    in.header_parsed = true;
  }
  const std::size_t length = in.header.length;
  if (!in.budgeted) {
    // One request is always allowed; more only within the connection's bounds.
    platform::LockHolder hold(c.mu);
    if (c.closed) return ReadResult::kEnd;
    if (c.calls_in_flight != 0 && (c.calls_in_flight >= options_.max_calls_in_flight ||
                                   c.bytes_in_flight + length > options_.max_bytes_in_flight)) {
      c.paused = true;
      return ReadResult::kPaused;
    }
    ++c.calls_in_flight;
    c.bytes_in_flight += length;
    in.budgeted = true;
    in.payload = std::make_shared_for_overwrite<std::uint8_t[]>(length ? length : 1);
    in.payload_got = 0;
  }
  auto take = [&] {
    return c.buffer.Take(fd, in.payload.get(), length, &in.payload_got, MSG_DONTWAIT);
  };
  ReadOutcome got = take();
  // The rest of a frame that has begun is normally on its way: wait for it here rather than hand
  // the connection back to the pool, which costs a re-arm and a wake-up for every piece of a large
  // block. A client that stalls mid-frame holds this thread for kMidFrameWait at most.
  while (got == ReadOutcome::kWouldBlock && WaitReadable(fd, kMidFrameWait)) got = take();
  if (got == ReadOutcome::kWouldBlock) return ReadResult::kWait;
  bool ok = got == ReadOutcome::kOk;
  r->header = in.header;
  r->payload = std::move(in.payload);
  in = Connection::ReadState{};
  if (ok) {
    switch (r->header.type) {
      case FrameType::kActivate:
        if (auto a = DecodeActivate(r->bytes()))
          r->activate = *a;
        else
          ok = false;
        break;
      case FrameType::kCall:
        if (auto call = DecodeCall(r->bytes()))
          r->call = *call;
        else
          ok = false;
        break;
      case FrameType::kRelease:
        if (auto id = DecodeRelease(r->bytes()))
          r->object_id = *id;
        else
          ok = false;
        break;
      default:
        break;
    }
  }
  if (!ok) {
    platform::LockHolder hold(c.mu);
    --c.calls_in_flight;
    c.bytes_in_flight -= length;
    return ReadResult::kEnd;
  }
  return ReadResult::kRequest;
}

bool Server::RunRequest(Connection& c, const Request& r) {
  try {
    Run(c, r);
  } catch (...) {
    // Nothing may escape a worker; a connection whose request failed this way is closed.
    ::shutdown(c.fd.get(), SHUT_RDWR);
  }
  platform::LockHolder hold(c.mu);
  --c.calls_in_flight;
  c.bytes_in_flight -= r.header.length;
  if (!c.paused) return false;
  c.paused = false;
  return true;
}

void Server::Run(Connection& c, const Request& r) {
  switch (r.header.type) {
    case FrameType::kActivate:
      Activate(c, r);
      break;
    case FrameType::kCall:
      Call(c, r);
      break;
    case FrameType::kRelease:
      Release(c, r);
      break;
    case FrameType::kRegisterWindow:
      RegisterWindow(c, r);
      break;
    case FrameType::kControl:
      Control(c, r);
      break;
    default:
      break;
  }
}

void Server::EndConnection(const std::shared_ptr<Connection>& c) {
  {
    platform::LockHolder hold(c->mu);
    if (c->ended) return;
    c->ended = true;
  }
  pollers_->Remove(c->fd.get());
  CloseConnection(*c);
  {
    // The handler hears of the end only after the connection's last window request, so that no
    // window is registered for a connection it already forgot.
    platform::LockHolder hold(c->mu);
    platform::Wait(c->window_requests_done, c->mu,
                   [&]() REQUIRES(c->mu) { return c->window_requests == 0; });
  }
  if (windows_) windows_->ConnectionClosed(c->id);
  platform::LockHolder hold(mu_);
  connections_.erase(c->id);
}

void Server::CloseConnection(Connection& c) {
  std::unordered_map<std::uint32_t, com::ComPtr<IVidaneCtrl>> objects;
  {
    platform::LockHolder hold(c.mu);
    c.closed = true;
    objects.swap(c.objects);
  }
  // Wakes the reader and any worker blocked writing to this client.
  ::shutdown(c.fd.get(), SHUT_RDWR);
  objects.clear();
}

std::shared_ptr<Server::Connection> Server::Find(ConnectionId id) {
  platform::LockHolder hold(mu_);
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

void Server::Reply(Connection& c, const OutgoingFrame& frame, int descriptor) {
  platform::LockHolder hold(c.write_lock);
  if (Status s = SendFrame(c.fd.get(), frame, descriptor); !s.ok()) {
    VIDANE_LOG_DEBUG("ipc", "reply to connection %llu: %s",
                     static_cast<unsigned long long>(c.id), s.error().message.c_str());
    ::shutdown(c.fd.get(), SHUT_RDWR);
  }
}

void Server::Activate(Connection& c, const Request& r) {
  ActivateReply reply;
  com::ClassObjectState state = com::ClassObjectState::kNotRegistered;
  com::ComPtr<com::IClassFactory> factory = com::TakeServingClassObject(r.activate.clsid, &state);
  com::ComPtr<IVidaneCtrl> object;
  if (!factory) {
    // This server listens only while its own class is served, so a connection asking for that
    // class while it is not registered met the server withdrawing it (suspended, then revoked on
    // the way out). Like a suspended class object, that sends the client on to a new server;
    // "not registered" is kept for classes this server never serves.
    const bool withdrawn = r.activate.clsid == options_.clsid;
    reply.status = state == com::ClassObjectState::kNotRegistered && !withdrawn
                       ? com::REGDB_E_CLASSNOTREG
                       : com::CO_E_SERVER_EXEC_FAILURE;
  } else if (r.activate.iid != com::IUnknown::kIid && r.activate.iid != IVidaneCtrl::kIid) {
    reply.status = com::E_NOINTERFACE;
  } else {
    reply.status =
        factory->CreateInstance(nullptr, IVidaneCtrl::kIid, object.ReleaseAndGetVoidAddressOf());
  }
  if (com::Succeeded(reply.status)) {
    platform::LockHolder hold(c.mu);
    if (c.closed) {
      reply.status = com::RPC_E_DISCONNECTED;
    } else if (c.objects.size() >= options_.max_objects) {
      reply.status = com::E_OUTOFMEMORY;
    } else {
      while (c.next_object_id == 0 || c.objects.count(c.next_object_id)) ++c.next_object_id;
      reply.object_id = c.next_object_id++;
      c.objects.emplace(reply.object_id, std::move(object));
    }
  }
  object = nullptr;  // not kept: released before the reply
  Reply(c, EncodeActivateReply(r.header.request_id, reply));
}

void Server::Call(Connection& c, const Request& r) {
  const CallRequestView& call = r.call;
  const std::uint8_t* param = r.Writable(call.param);
  std::uint8_t* param2 = r.Writable(call.param2);
  com::HRESULT hr = CheckBlock(param, call.param.size);
  if (com::Succeeded(hr)) hr = CheckBlock(param2, call.param2.size);
  if (com::Failed(hr)) {
    Reply(c, EncodeCallReply(r.header.request_id, hr, nullptr, 0));
    return;
  }
  com::ComPtr<IVidaneCtrl> object;
  {
    platform::LockHolder hold(c.mu);
    auto it = c.objects.find(call.object_id);
    if (it != c.objects.end()) object = it->second;
  }
  if (!object) {
    Reply(c, EncodeCallReply(r.header.request_id, com::RPC_E_DISCONNECTED, nullptr, 0));
    return;
  }
  if (call.method == Method::kSendCommand) {
    hr = object->SendCommand(call.command, call.sub_command, call.flags, param, call.param.size,
                             param2, call.param2.size);
  } else {
    hr = object->Query(call.command, call.sub_command, call.flags, param, call.param.size, param2,
                       call.param2.size);
  }
  object = nullptr;
  Reply(c, EncodeCallReply(r.header.request_id, hr, param2, call.param2.size));
}

void Server::Release(Connection& c, const Request& r) {
  com::ComPtr<IVidaneCtrl> object;
  {
    platform::LockHolder hold(c.mu);
    auto it = c.objects.find(r.object_id);
    if (it != c.objects.end()) {
      object = std::move(it->second);
      c.objects.erase(it);
    }
  }
  com::HRESULT hr = object ? com::S_OK : com::RPC_E_DISCONNECTED;
  object = nullptr;
  Reply(c, EncodeStatusReply(FrameType::kReleaseReply, r.header.request_id, hr));
}

void Server::RegisterWindow(Connection& c, const Request& r) {
  if (!windows_) {
    Reply(c,
          EncodeStatusReply(FrameType::kRegisterWindowReply, r.header.request_id, com::E_NOTIMPL));
    return;
  }
  {
    platform::LockHolder hold(c.mu);
    if (c.closed) return;  // nobody reads the reply any more
    ++c.window_requests;
  }
  std::vector<std::uint8_t> reply;
  UniqueFd descriptor;
  com::HRESULT hr = windows_->RegisterWindow(c.id, r.bytes(), &reply, &descriptor);
  {
    platform::LockHolder hold(c.mu);
    --c.window_requests;
    c.window_requests_done.notify_all();
  }
  if (reply.size() > kMaxRecordSize) {
    reply.clear();
    descriptor.Reset();
    hr = com::E_FAIL;
  }
  Reply(c, EncodeRecordReply(r.header.request_id, hr, reply), descriptor.get());
}

void Server::Control(Connection& c, const Request& r) {
  std::vector<std::uint8_t> reply;
  com::HRESULT hr = control_ ? control_(r.bytes(), &reply) : com::E_NOTIMPL;
  if (reply.size() > kMaxRecordSize) {
    reply.clear();
    hr = com::E_FAIL;
  }
  Reply(c, EncodeRecordReply(FrameType::kControlReply, r.header.request_id, hr, reply));
}

Status Server::PostToClient(ConnectionId id, std::span<const std::uint8_t> record) {
  if (record.size() > kMaxRecordSize) return Error{EMSGSIZE, "window message record too large"};
  std::shared_ptr<Connection> c = Find(id);
  if (!c) return Error{ENOTCONN, "no client connection " + std::to_string(id)};
  platform::LockHolder hold(c->write_lock);
  return SendFrame(c->fd.get(), EncodeRecord(FrameType::kWindowPost, 0, record));
}

}  // namespace vidane::ipc
