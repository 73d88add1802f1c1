#include "vidane/client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "com/com_ptr.h"
#include "ipc/activation.h"
#include "ipc/client_channel.h"
#include "ipc/window_records.h"
#include "platform/lock.h"
#include "platform/thread_annotations.h"

namespace vidane::libvidane {

namespace {

// Messages kept for windows nobody waits on; the oldest go first.
constexpr std::size_t kMaxQueuedMessages = 4096;

Error HresultError(com::HRESULT hr, const std::string& what) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return Error{static_cast<int>(hr), what + " failed with " + code};
}

bool Matches(const WindowMessage& m, const MessageFilter& f) {
  return (!f.id || m.id == *f.id) && (!f.window || m.window == *f.window);
}

}  // namespace

// What a Client and its windows share: the object, its window channel and the messages received.
struct ClientWindow::Shared {
  platform::Lock mu;
  std::condition_variable arrived;
  std::deque<WindowMessage> messages GUARDED_BY(mu);
  // Declared last, so released first: the proxy's reader, which calls Receive, ends before the
  // members above go.
  com::ComPtr<ipc::IVidaneCtrl> ctrl GUARDED_BY(mu);
  com::ComPtr<ipc::IClientChannel> channel GUARDED_BY(mu);

  // Runs on the proxy's reading thread: only queues.
  void Receive(std::span<const std::uint8_t> record) EXCLUDES(mu) {
    std::optional<ipc::WindowPost> post = ipc::DecodeWindowPost(record);
    if (!post) return;
    platform::LockHolder hold(mu);
    if (messages.size() >= kMaxQueuedMessages) messages.pop_front();
    messages.push_back({post->window, post->message, post->wparam, post->lparam});
    arrived.notify_all();
  }

  com::ComPtr<ipc::IClientChannel> Channel() EXCLUDES(mu) {
    platform::LockHolder hold(mu);
    return channel;
  }

  // Sends one window request; the reply record goes to `*reply` when given.
  Status Request(const ipc::WindowRequest& request, const char* what,
                 std::vector<std::uint8_t>* reply = nullptr) EXCLUDES(mu) {
    com::ComPtr<ipc::IClientChannel> c = Channel();
    if (!c)
      return Error{static_cast<int>(com::RPC_E_DISCONNECTED), std::string(what) + ": released"};
    auto bytes = ipc::EncodeWindowRequest(request);
    com::HRESULT hr = c->RegisterWindow(bytes, reply);
    if (com::Failed(hr)) return HresultError(hr, what);
    return Status::Ok();
  }

  std::optional<WindowMessage> Wait(const MessageFilter& filter, std::chrono::milliseconds timeout)
      EXCLUDES(mu) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    platform::LockHolder hold(mu);
    std::optional<WindowMessage> found;
    platform::WaitUntil(arrived, mu, deadline, [&]() REQUIRES(mu) {
      auto it = std::find_if(messages.begin(), messages.end(),
                             [&](const WindowMessage& m) { return Matches(m, filter); });
      if (it == messages.end()) return false;
      found = *it;
      messages.erase(it);
      return true;
    });
    return found;
  }
};

ClientWindow::ClientWindow(std::shared_ptr<Shared> shared, std::uint32_t handle)
    : shared_(std::move(shared)), handle_(handle) {}

ClientWindow::~ClientWindow() { (void)Close(); }

Status ClientWindow::SetUserData(std::intptr_t value) {
  if (closed_) return Error{EBADF, "window closed"};
  ipc::WindowRequest r;
  r.op = ipc::WindowOp::kSet;
  r.window = handle_;
  r.user_data = value;
  return shared_->Request(r, "setting the window's user data");
}

Status ClientWindow::SetVisible(bool visible) {
  if (closed_) return Error{EBADF, "window closed"};
  ipc::WindowRequest r;
  r.op = ipc::WindowOp::kSet;
  r.window = handle_;
  r.visible = visible;
  return shared_->Request(r, "setting the window's visibility");
}

Status ClientWindow::Close() {
  if (closed_) return Status::Ok();
  closed_ = true;
  ipc::WindowRequest r;
  r.op = ipc::WindowOp::kClose;
  r.window = handle_;
  Status s = shared_->Request(r, "closing the window");
  // After a release the server has forgotten the window already.
  if (!s.ok() && s.error().code == static_cast<int>(com::RPC_E_DISCONNECTED)) return Status::Ok();
  return s;
}

std::optional<WindowMessage> ClientWindow::WaitMessage(std::optional<std::uint32_t> id,
                                                       std::chrono::milliseconds timeout) {
  return shared_->Wait({id, handle_}, timeout);
}

Client::Client(std::shared_ptr<ClientWindow::Shared> shared) : shared_(std::move(shared)) {}

Client::~Client() { Release(); }

Result<std::unique_ptr<Client>> Client::Connect(const ConnectOptions& options) {
  ipc::ActivationOptions activation;
  activation.runtime_dir = options.runtime_dir;
  activation.start_timeout = options.start_timeout;
  activation.spawn = options.spawn;
  com::ComPtr<ipc::IVidaneCtrl> ctrl;
  std::string message;
  com::HRESULT hr =
      ipc::ActivateLocalServer(ipc::CLSID_VidaneCtrl, ipc::IVidaneCtrl::kIid,
                               ctrl.ReleaseAndGetVoidAddressOf(), activation, &message);
  if (com::Failed(hr)) {
    Error e = HresultError(hr, "creating VidaneCtrl");
    if (!message.empty()) e.message += ": " + message;
    return e;
  }
  com::ComPtr<ipc::IClientChannel> channel = ctrl.As<ipc::IClientChannel>();
  if (!channel) return HresultError(com::E_NOINTERFACE, "opening the window channel");
  auto shared = std::make_shared<ClientWindow::Shared>();
  ClientWindow::Shared* raw = shared.get();
  channel->SetWindowPostHandler(
      [raw](std::span<const std::uint8_t> record) { raw->Receive(record); });
  {
    platform::LockHolder hold(shared->mu);
    shared->ctrl = std::move(ctrl);
    shared->channel = std::move(channel);
  }
  return std::unique_ptr<Client>(new Client(std::move(shared)));
}

ipc::IVidaneCtrl* Client::ctrl() const {
  platform::LockHolder hold(shared_->mu);
  return shared_->ctrl.Get();
}

Result<std::unique_ptr<ClientWindow>> Client::CreateWindow(std::intptr_t user_data, bool visible) {
  ipc::WindowRequest r;
  r.op = ipc::WindowOp::kCreate;
  r.user_data = user_data;
  r.visible = visible;
  std::vector<std::uint8_t> reply;
  Status s = shared_->Request(r, "creating a window", &reply);
  if (!s.ok()) return s.error();
  std::optional<std::uint32_t> handle = ipc::DecodeCreateWindowReply(reply);
  if (!handle || *handle == 0) return Error{EPROTO, "creating a window: the server gave no handle"};
  return std::unique_ptr<ClientWindow>(new ClientWindow(shared_, *handle));
}

std::optional<WindowMessage> Client::WaitMessage(const MessageFilter& filter,
                                                 std::chrono::milliseconds timeout) {
  return shared_->Wait(filter, timeout);
}

Status Client::PostPlugMessage(std::uint64_t wparam, std::int64_t lparam) {
  ipc::WindowRequest r;
  r.op = ipc::WindowOp::kPlugPost;
  r.message = kPlugMessage;
  r.wparam = wparam;
  r.lparam = lparam;
  return shared_->Request(r, "posting to the plug window");
}

void Client::Release() {
  com::ComPtr<ipc::IVidaneCtrl> ctrl;
  com::ComPtr<ipc::IClientChannel> channel;
  {
    platform::LockHolder hold(shared_->mu);
    ctrl = std::move(shared_->ctrl);
    channel = std::move(shared_->channel);
  }
  // Outside the lock: the proxy's reader may be queueing a message right now.
  channel = nullptr;
  ctrl = nullptr;
}

}  // namespace vidane::libvidane
