#include "ipc/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <utility>

#include "com/com_ptr.h"
#include "ipc/file_lock.h"
#include "ipc/socket_dir.h"
#include "ipc/wire_format.h"

namespace vidane::ipc {

namespace {

// How long a server waits for the bind lock, and how often it retries binding while another
// server still holds the socket.
constexpr auto kBindLockWait = std::chrono::seconds(2);
constexpr int kRelistenMs = 100;

}  // namespace

struct Server::Connection {
  Connection(ConnectionId i, UniqueFd f) : id(i), fd(std::move(f)) {}

  const ConnectionId id;
  const UniqueFd fd;          // closed when the last task lets go of the connection
  platform::Lock write_lock;  // one frame at a time on the socket
  platform::Lock mu;
  std::condition_variable budget_freed;
  std::unordered_map<std::uint32_t, com::ComPtr<IVidaneCtrl>> objects GUARDED_BY(mu);
  std::uint32_t next_object_id GUARDED_BY(mu) = 1;
  std::size_t calls_in_flight GUARDED_BY(mu) = 0;
  std::size_t bytes_in_flight GUARDED_BY(mu) = 0;
  std::size_t window_requests GUARDED_BY(mu) = 0;  // running in the window handler
  bool closed GUARDED_BY(mu) = false;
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
  workers_ = std::make_unique<WorkerPool>();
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
  workers_->Shutdown();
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
    int n = ::poll(fds, listen_fd_.valid() ? 2 : 1, timeout);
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
  listening_ = false;
  // Remove the socket file only while it is still ours: a newer server may have bound its own.
  auto lock = FileLock::Acquire(runtime_dir_ + "/" + kBindLockName,
                                std::chrono::steady_clock::now() + kBindLockWait);
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ &&
      st.st_ino == socket_ino_) {
    ::unlink(socket_path_.c_str());
  }
  listen_fd_.Reset();
}

void Server::Accept() {
  UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) return;
  auto uid = PeerUid(fd.get());
  if (!uid || uid.value() != ::geteuid()) return;  // another user: closed unanswered
  std::shared_ptr<Connection> c;
  {
    platform::LockHolder hold(mu_);
    if (connections_.size() >= options_.max_connections) return;
    ConnectionId id = next_connection_++;
    c = std::make_shared<Connection>(id, std::move(fd));
    connections_.emplace(id, c);
  }
  if (!workers_->Submit([this, c] { Serve(c); })) EndConnection(c);
}

void Server::Serve(const std::shared_ptr<Connection>& c) {
  Request r;
  if (!ReadRequest(*c, &r)) {
    EndConnection(c);
    return;
  }
  // Another worker reads on while this one runs the request.
  bool reading_on = workers_->Submit([this, c] { Serve(c); });
  try {
    Run(*c, r);
  } catch (...) {
    // Nothing may escape a worker; a connection whose request failed this way is closed.
    ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  {
    platform::LockHolder hold(c->mu);
    --c->calls_in_flight;
    c->bytes_in_flight -= r.header.length;
    c->budget_freed.notify_all();
  }
  if (!reading_on) EndConnection(c);
}

bool Server::ReadRequest(Connection& c, Request* r) {
  const int fd = c.fd.get();
  std::uint8_t head[kFrameHeaderSize];
  if (ReadExact(fd, head, sizeof head) != ReadOutcome::kOk ||
      ParseFrameHeader(head, &r->header) != ParseStatus::kFrame ||
      !IsClientToServer(r->header.type)) {
    return false;
  }
  const std::size_t length = r->header.length;
  {
    // Wait until the connection may have another request in flight; one is always allowed.
    platform::LockHolder hold(c.mu);
    platform::Wait(c.budget_freed, c.mu, [&]() REQUIRES(c.mu) {
      return c.closed || c.calls_in_flight == 0 ||
             (c.calls_in_flight < options_.max_calls_in_flight &&
              c.bytes_in_flight + length <= options_.max_bytes_in_flight);
    });
    if (c.closed) return false;
    ++c.calls_in_flight;
    c.bytes_in_flight += length;
  }
  r->payload = std::make_shared_for_overwrite<std::uint8_t[]>(length ? length : 1);
  bool ok = ReadExact(fd, r->payload.get(), length) == ReadOutcome::kOk;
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
  }
  return ok;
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
  CloseConnection(*c);
  {
    // The handler hears of the end only after the connection's last window request, so that no
    // window is registered for a connection it already forgot.
    platform::LockHolder hold(c->mu);
    platform::Wait(c->budget_freed, c->mu,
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
    c.budget_freed.notify_all();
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

void Server::Reply(Connection& c, const OutgoingFrame& frame) {
  platform::LockHolder hold(c.write_lock);
  if (!SendFrame(c.fd.get(), frame).ok()) ::shutdown(c.fd.get(), SHUT_RDWR);
}

void Server::Activate(Connection& c, const Request& r) {
  ActivateReply reply;
  com::ClassObjectState state = com::ClassObjectState::kNotRegistered;
  com::ComPtr<com::IClassFactory> factory = com::TakeServingClassObject(r.activate.clsid, &state);
  com::ComPtr<IVidaneCtrl> object;
  if (!factory) {
    reply.status = state == com::ClassObjectState::kNotRegistered ? com::REGDB_E_CLASSNOTREG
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
  com::HRESULT hr = windows_->RegisterWindow(c.id, r.bytes(), &reply);
  {
    platform::LockHolder hold(c.mu);
    --c.window_requests;
    c.budget_freed.notify_all();
  }
  if (reply.size() > kMaxRecordSize) {
    reply.clear();
    hr = com::E_FAIL;
  }
  Reply(c, EncodeRecordReply(r.header.request_id, hr, reply));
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
