#include "server/client_window_host.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "ipc/window_records.h"

namespace vidane::server {

// The messages on their way to one client, and the thread that sends them.
class ClientWindowHost::Outbox {
 public:
  Outbox(std::size_t capacity, std::shared_ptr<std::atomic<std::uint64_t>> dropped)
      : capacity_(capacity), dropped_(std::move(dropped)) {}
  ~Outbox() { Close(); }

  void Start(ipc::ConnectionId id, const Sender& sender) {
    thread_ = std::thread([this, id, sender] { Run(id, sender); });
  }

  bool open() const { return open_.load(std::memory_order_acquire); }

  // Never waits for the client.
  bool Push(const ipc::WindowPost& post) EXCLUDES(mu_) {
    platform::LockHolder hold(mu_);
    if (!open()) return false;
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      dropped_->fetch_add(1);
    }
    queue_.push_back(post);
    cv_.notify_one();
    return true;
  }

  // Ends the sender thread; messages not yet sent are dropped.
  void Close() EXCLUDES(mu_) {
    {
      platform::LockHolder hold(mu_);
      open_.store(false, std::memory_order_release);
      queue_.clear();
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(ipc::ConnectionId id, const Sender& sender) EXCLUDES(mu_) {
    for (;;) {
      ipc::WindowPost post;
      {
        platform::LockHolder hold(mu_);
        platform::Wait(cv_, mu_, [&]() REQUIRES(mu_) { return !open() || !queue_.empty(); });
        if (!open()) return;
        post = queue_.front();
        queue_.pop_front();
      }
      // A failed send means the connection is ending; ConnectionClosed follows.
      if (sender) (void)sender(id, ipc::EncodeWindowPost(post));
    }
  }

  const std::size_t capacity_;
  const std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::atomic<bool> open_{true};
  platform::Lock mu_;
  std::condition_variable cv_;
  std::deque<ipc::WindowPost> queue_ GUARDED_BY(mu_);
  std::thread thread_;
};

// A client's window as the window table sees it.
class ClientWindowHost::RemoteWindow final : public platform::WindowEntry {
 public:
  explicit RemoteWindow(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}

  void set_handle(platform::WindowHandle handle) { handle_.store(handle); }

  bool Post(const platform::Message& message) override {
    platform::WindowHandle handle = handle_.load();
    return outbox_->Push({handle ? handle : message.window, message.id, message.wparam,
                          static_cast<std::int64_t>(message.lparam)});
  }
  bool IsAlive() const override { return outbox_->open(); }
  bool IsTopLevel() const override { return false; }

 private:
  const std::shared_ptr<Outbox> outbox_;
  std::atomic<platform::WindowHandle> handle_{platform::kNoWindow};
};

ClientWindowHost::ClientWindowHost(platform::WindowTable& table, PlugPoster plug_poster,
                                   std::size_t outbox_capacity)
    : table_(table),
      plug_poster_(std::move(plug_poster)),
      outbox_capacity_(outbox_capacity ? outbox_capacity : 1),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

ClientWindowHost::~ClientWindowHost() {
  std::vector<ipc::ConnectionId> ids;
  {
    platform::LockHolder hold(mu_);
    for (auto& [id, state] : clients_) ids.push_back(id);
  }
  for (ipc::ConnectionId id : ids) ConnectionClosed(id);
}

void ClientWindowHost::SetSender(Sender sender) { sender_ = std::move(sender); }

std::size_t ClientWindowHost::connection_count() const {
  platform::LockHolder hold(mu_);
  return clients_.size();
}

com::HRESULT ClientWindowHost::RegisterWindow(ipc::ConnectionId id,
                                              std::span<const std::uint8_t> record,
                                              std::vector<std::uint8_t>* reply) {
  std::optional<ipc::WindowRequest> request = ipc::DecodeWindowRequest(record);
  if (!request) return com::E_INVALIDARG;
  switch (request->op) {
    case ipc::WindowOp::kCreate:
      return Create(id, request->user_data, request->visible, reply);
    case ipc::WindowOp::kSet: {
      std::shared_ptr<platform::WindowEntry> window = Owned(id, request->window);
      if (!window) return com::E_INVALIDARG;
      if (request->user_data) window->SetUserData(static_cast<std::intptr_t>(*request->user_data));
      if (request->visible) window->SetVisible(*request->visible);
      return com::S_OK;
    }
    case ipc::WindowOp::kClose: {
      if (!Owned(id, request->window)) return com::E_INVALIDARG;
      {
        platform::LockHolder hold(mu_);
        auto it = clients_.find(id);
        if (it != clients_.end()) std::erase(it->second.windows, request->window);
      }
      table_.Unregister(request->window);
      return com::S_OK;
    }
    case ipc::WindowOp::kPlugPost:
      if (!plug_poster_) return com::E_NOTIMPL;
      return plug_poster_(request->message, static_cast<std::uintptr_t>(request->wparam),
                          static_cast<std::intptr_t>(request->lparam))
                 ? com::S_OK
                 : com::E_ACCESSDENIED;
  }
  return com::E_INVALIDARG;
}

com::HRESULT ClientWindowHost::Create(ipc::ConnectionId id,
                                      const std::optional<std::int64_t>& user_data,
                                      const std::optional<bool>& visible,
                                      std::vector<std::uint8_t>* reply) {
  platform::LockHolder hold(mu_);
  ClientState& state = clients_[id];
  if (!state.outbox) {
    state.outbox = std::make_shared<Outbox>(outbox_capacity_, dropped_);
    state.outbox->Start(id, sender_);
  }
  if (state.windows.size() >= kMaxWindowsPerConnection) return com::E_OUTOFMEMORY;
  auto window = std::make_shared<RemoteWindow>(state.outbox);
  // Marked before it has a handle, so that nobody sees it without its user data.
  window->SetUserData(static_cast<std::intptr_t>(user_data.value_or(0)));
  window->SetVisible(visible.value_or(false));
  Result<platform::WindowHandle> handle = table_.Register(window);
  if (!handle) return com::E_OUTOFMEMORY;
  window->set_handle(*handle);
  state.windows.push_back(*handle);
  auto bytes = ipc::EncodeCreateWindowReply(*handle);
  reply->assign(bytes.begin(), bytes.end());
  return com::S_OK;
}

std::shared_ptr<platform::WindowEntry> ClientWindowHost::Owned(ipc::ConnectionId id,
                                                               platform::WindowHandle handle) {
  {
    platform::LockHolder hold(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return nullptr;
    const auto& windows = it->second.windows;
    if (std::find(windows.begin(), windows.end(), handle) == windows.end()) return nullptr;
  }
  return table_.Find(handle);
}

void ClientWindowHost::ConnectionClosed(ipc::ConnectionId id) {
  ClientState state;
  {
    platform::LockHolder hold(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    state = std::move(it->second);
    clients_.erase(it);
  }
  // Not windows any more from here on; then out of the table.
  if (state.outbox) state.outbox->Close();
  for (platform::WindowHandle handle : state.windows) table_.Unregister(handle);
}

}  // namespace vidane::server
