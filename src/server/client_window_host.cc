/*
 * RegisterWindow decodes a client's request and creates, changes or closes a window of that
 * connection; messages and surface marks travel back through the connection's Outbox, whose own
 * thread encodes and sends them. Windows and surfaces share ownership of the Outbox, so a drawer
 * still holding a surface after the connection ended meets a closed outbox, not a freed one. The
 * host's mu_ is let go before a budget's lock is taken, and a window's own lock is taken inside
 * the budget's. The sender must be set before the first window is created, because each outbox
 * copies it when it starts.
 */
#include "server/client_window_host.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "ipc/window_records.h"
#include "platform/log.h"
#include "platform/shared_surface.h"

namespace vidane::server {

// The messages on their way to one client, and the thread that sends them.
class ClientWindowHost::Outbox {
 public:
  // The drop counter is shared with the host rather than referenced, since a surface held by a
  // drawer can keep this outbox alive longer than the host.
  Outbox(std::size_t capacity, std::shared_ptr<std::atomic<std::uint64_t>> dropped)
      : capacity_(capacity), dropped_(std::move(dropped)) {}
  ~Outbox() { Close(); }

  // The thread gets its own copy of the sender. It also uses `this`, so Close must join it before
  // the members go away; the destructor sees to that.
  void Start(ipc::ConnectionId id, const Sender& sender) {
    thread_ = std::thread([this, id, sender] { Run(id, sender); });
  }

  // Read without the lock by the window's IsAlive; Push and MarkSurface ask again under mu_, so
  // nothing is queued after Close has emptied the queues.
  bool open() const { return open_.load(std::memory_order_acquire); }

  // Never waits for the client.
  bool Push(const ipc::WindowPost& post) EXCLUDES(mu_) {
    platform::LockHolder hold(mu_);
    if (!open()) return false;
    // A full queue loses its front, not the new post: with a capacity of 1024 the 1025th waiting
    // post pushes out the first, and Push still returns true. False means only that the outbox is
    // closed.
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      dropped_->fetch_add(1);
    }
    queue_.push_back(post);
    cv_.notify_one();
    return true;
  }

  // Notes a paint or erase of `window`'s surface `serial`; never waits. Those not yet sent merge
  // into one per kind and window, so this never grows past two posts a window.
  void MarkSurface(platform::WindowHandle window, std::uint32_t serial, std::uint32_t kind,
                   const platform::SurfaceRect& area) EXCLUDES(mu_) {
    platform::LockHolder hold(mu_);
    if (!open()) return;
    // A window has at most one entry here, found by a linear search. A new one goes to the end,
    // while a known one keeps its place, so a window that draws constantly does not lose its turn.
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const PendingSurface& p) { return p.window == window; });
    if (it == pending_.end()) {
      it = pending_.insert(pending_.end(), PendingSurface{window, serial, {}, {}});
    } else if (it->serial != serial) {
      *it =
          PendingSurface{window, serial, {}, {}};  // what the replaced surface had waiting is stale
    }
    Lane& lane = kind == ipc::kSurfaceErasePost ? it->erase : it->paint;
    // The first area is taken as it is; merging it with the lane's unused rectangle could widen
    // it. `pending`, not the area, says whether a post is due, so even an empty area leads to one.
    lane.area = lane.pending ? platform::Union(lane.area, area) : area;
    lane.pending = true;
    cv_.notify_one();
  }

  // Ends the sender thread; messages not yet sent are dropped.
  void Close() EXCLUDES(mu_) {
    {
      platform::LockHolder hold(mu_);
      // Stored under mu_ although it is atomic: otherwise the sender could test the flag, miss
      // this change and the notify that follows, and sleep for good while the join below waits for
      // it.
      open_.store(false, std::memory_order_release);
      queue_.clear();
      pending_.clear();
      cv_.notify_all();
    }
    // The join comes after mu_ is released, because the sender needs that lock to see that it
    // should stop. It also waits for a send in progress, and must not be reached from the sender
    // thread itself. A second Close finds nothing to join.
    if (thread_.joinable()) thread_.join();
  }

 private:
  // One kind of surface post waiting for a window; `area` means something only while `pending` is
  // set.
  struct Lane {
    bool pending = false;
    platform::SurfaceRect area;
  };
  // What one window has waiting for the surface numbered `serial`. Erase and paint are kept apart
  // so that each can be merged and sent as its own post.
  struct PendingSurface {
    platform::WindowHandle window = platform::kNoWindow;
    std::uint32_t serial = 0;
    Lane erase, paint;
  };

  // Body of the sender thread: takes work out under mu_, then sends with the lock released, so a
  // client that does not read blocks this thread but not those that post or draw. An empty sender
  // discards the posts.
  void Run(ipc::ConnectionId id, const Sender& sender) EXCLUDES(mu_) {
    // A failed send means the connection is ending; ConnectionClosed follows.
    auto send = [&](const ipc::WindowPost& post) {
      if (sender) (void)sender(id, ipc::EncodeWindowPost(post));
    };
    for (;;) {
      std::optional<ipc::WindowPost> post;
      std::optional<PendingSurface> surface;
      {
        platform::LockHolder hold(mu_);
        platform::Wait(cv_, mu_, [&]() REQUIRES(mu_) {
          return !open() || !queue_.empty() || !pending_.empty();
        });
        // Checked before the queues, so closing wins over work still waiting.
        if (!open()) return;
        // One of each, so that neither kind holds up the other.
        if (!queue_.empty()) {
          post = queue_.front();
          queue_.pop_front();
        }
        if (!pending_.empty()) {
          surface = pending_.front();
          // The entry is taken out whole, so a mark made while the send below is running starts a
          // new entry and is sent in a later round.
          pending_.erase(pending_.begin());
        }
      }
      if (post) send(*post);
      if (!surface) continue;
      // The erase first: a picture presented after it must not look erased.
      for (const auto& [lane, kind] : {std::pair{surface->erase, ipc::kSurfaceErasePost},
                                       std::pair{surface->paint, ipc::kSurfacePaintPost}}) {
        if (!lane.pending) continue;
        const platform::SurfaceRect& a = lane.area;
        // A surface post carries the packed area as its first parameter and the serial as its
        // second. The serial is the one given in the surface's reply, which ties the post to one
        // particular surface.
        send({surface->window, kind, ipc::PackSurfaceArea({a.left, a.top, a.right, a.bottom}),
              static_cast<std::int64_t>(surface->serial)});
      }
    }
  }

  const std::size_t capacity_;
  const std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::atomic<bool> open_{true};
  platform::Lock mu_;
  std::condition_variable cv_;
  std::deque<ipc::WindowPost> queue_ GUARDED_BY(mu_);
  std::vector<PendingSurface> pending_ GUARDED_BY(mu_);  // oldest first
  std::thread thread_;
};

// A client window's surface as the server's drawing sees it.
class ClientWindowHost::Surface final : public platform::WindowSurface {
 public:
  Surface(std::unique_ptr<platform::SharedSurface> block, std::shared_ptr<Outbox> outbox,
          platform::WindowHandle window, std::uint32_t serial)
      : block_(std::move(block)), outbox_(std::move(outbox)), window_(window), serial_(serial) {}

  std::int32_t width() const override { return block_->width(); }
  std::int32_t height() const override { return block_->height(); }
  std::int32_t stride() const override { return block_->stride(); }
  std::uint8_t* pixels() override { return block_->pixels(); }

  void Present(const platform::SurfaceRect& area) override {
    if (!attached_.load(std::memory_order_acquire)) return;
    // Published before the mark is queued, so the post cannot reach the client ahead of the
    // picture it announces.
    block_->PublishPicture();
    outbox_->MarkSurface(window_, serial_, ipc::kSurfacePaintPost,
                         platform::ClipSurfaceRect(area, width(), height()));
  }

  void Erase(const platform::SurfaceRect& area) override {
    // Clipping comes first because the rows below are written straight into the block; the clipped
    // rectangle is what keeps the writes inside it.
    const platform::SurfaceRect r = platform::ClipSurfaceRect(area, width(), height());
    if (platform::IsEmpty(r)) return;
    // Four bytes a pixel: an area from left 10 to right 30 clears 80 bytes in each row, starting
    // 40 bytes into it. Rows are cleared one by one since the stride may be wider than the area.
    const auto bytes = static_cast<std::size_t>(r.right - r.left) * 4;
    for (std::int32_t y = r.top; y < r.bottom; ++y) {
      std::memset(pixels() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride()) +
                      static_cast<std::size_t>(r.left) * 4,
                  0, bytes);
    }
    // The pixels are cleared even for a detached surface, whose drawer may still be using it; only
    // the publishing and the post are left out.
    if (!attached_.load(std::memory_order_acquire)) return;
    block_->PublishErase(r);
    outbox_->MarkSurface(window_, serial_, ipc::kSurfaceErasePost, r);
  }

  // The window stops having this surface: nobody is told of it again. The memory stays until the
  // last drawer lets go.
  void Detach() { attached_.store(false, std::memory_order_release); }

  // The block's descriptor for the client; taken once.
  ipc::UniqueFd TakeDescriptor() { return block_->TakeDescriptor(); }

  std::size_t bytes() const { return block_->block_size(); }

  ipc::SurfaceReply Reply() const {
    return {static_cast<std::uint32_t>(width()),
            static_cast<std::uint32_t>(height()),
            static_cast<std::uint32_t>(stride()),
            serial_,
            static_cast<std::uint64_t>(block_->block_size())};
  }

 private:
  // Owned by the surface alone, so the server's hold on the block ends when the last shared_ptr to
  // this surface goes.
  const std::unique_ptr<platform::SharedSurface> block_;
  const std::shared_ptr<Outbox> outbox_;
  const platform::WindowHandle window_;
  const std::uint32_t serial_;
  std::atomic<bool> attached_{true};
};

// A client's window as the window table sees it.
class ClientWindowHost::RemoteWindow final : public platform::WindowEntry {
 public:
  explicit RemoteWindow(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}

  void set_handle(platform::WindowHandle handle) { handle_.store(handle); }
  platform::WindowHandle handle() const { return handle_.load(); }
  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

  // Called for any message posted to the window's handle; the result says whether it was queued,
  // not whether the client got it.
  bool Post(const platform::Message& message) override {
    // Those numbers belong to the surface's own posts, which a client takes for them.
    if (message.id == ipc::kSurfacePaintPost || message.id == ipc::kSurfaceErasePost) return false;
    // The table can hand out this window before Create has stored the handle; until then the
    // message's own window field is used.
    platform::WindowHandle handle = handle_.load();
    return outbox_->Push({handle ? handle : message.window, message.id, message.wparam,
                          static_cast<std::int64_t>(message.lparam)});
  }
  // A window lives as long as its outbox is open, so closing the outbox ends all windows of the
  // connection at once, before they are taken out of the table.
  bool IsAlive() const override { return outbox_->open(); }
  bool IsTopLevel() const override { return false; }

  // The caller gets shared ownership, so it can go on drawing while the surface is replaced or the
  // window closed. Null when the window has none.
  std::shared_ptr<platform::WindowSurface> Surface() const override EXCLUDES(mu_) {
    platform::LockHolder hold(mu_);
    return surface_;
  }
  std::size_t SurfaceBytes() const EXCLUDES(mu_) {
    platform::LockHolder hold(mu_);
    return surface_ ? surface_->bytes() : 0;
  }
  // Puts `next` (may be null) in place and hands back the surface it replaced; false once the
  // window was closed.
  bool ReplaceSurface(std::shared_ptr<ClientWindowHost::Surface> next,
                      std::shared_ptr<ClientWindowHost::Surface>* old) EXCLUDES(mu_) {
    platform::LockHolder hold(mu_);
    // Once closed, a window takes no surface again. Without this a SetSurface that found the
    // window just before it was closed could leave a surface whose bytes nobody gives back.
    if (closed_) return false;
    *old = std::exchange(surface_, std::move(next));
    return true;
  }
  // The window will have no surface any more; hands back the one it had.
  std::shared_ptr<ClientWindowHost::Surface> CloseSurface() EXCLUDES(mu_) {
    platform::LockHolder hold(mu_);
    // Set under the same lock as the exchange: a ReplaceSurface either came earlier, and its
    // surface is returned here, or comes later and fails.
    closed_ = true;
    return std::exchange(surface_, nullptr);
  }

 private:
  const std::shared_ptr<Outbox> outbox_;
  std::atomic<platform::WindowHandle> handle_{platform::kNoWindow};
  mutable platform::Lock mu_;
  std::shared_ptr<ClientWindowHost::Surface> surface_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A capacity of 0 is raised to 1, because Push makes room by removing the front post and with 0
// would do so on an empty queue.
ClientWindowHost::ClientWindowHost(platform::WindowTable& table, PlugPoster plug_poster,
                                   std::size_t outbox_capacity,
                                   std::size_t surface_bytes_per_connection,
                                   std::size_t surface_bytes_limit)
    : table_(table),
      plug_poster_(std::move(plug_poster)),
      outbox_capacity_(outbox_capacity ? outbox_capacity : 1),
      surface_bytes_per_connection_(surface_bytes_per_connection),
      surface_bytes_limit_(surface_bytes_limit),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

ClientWindowHost::~ClientWindowHost() {
  std::vector<ipc::ConnectionId> ids;
  {
    platform::LockHolder hold(mu_);
    // Only the ids are collected under the lock; ConnectionClosed takes mu_ itself and erases from
    // this map, which would break the loop.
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
                                              std::vector<std::uint8_t>* reply,
                                              ipc::UniqueFd* descriptor) {
  // Outcome of a request: undecodable records, unknown operations and windows the connection does
  // not own all give E_INVALIDARG. `reply` and `descriptor` are filled only by the operations they
  // are passed to.
  std::optional<ipc::WindowRequest> request = ipc::DecodeWindowRequest(record);
  if (!request) return com::E_INVALIDARG;
  switch (request->op) {
    case ipc::WindowOp::kCreate:
      return Create(id, request->user_data, request->visible, reply);
    case ipc::WindowOp::kSet: {
      std::shared_ptr<RemoteWindow> window = Owned(id, request->window);
      if (!window) return com::E_INVALIDARG;
      // Each field is optional and an absent one leaves the window's value as it was.
      if (request->user_data) window->SetUserData(static_cast<std::intptr_t>(*request->user_data));
      if (request->visible) window->SetVisible(*request->visible);
      return com::S_OK;
    }
    case ipc::WindowOp::kClose:
      return Close(id, request->window);
    case ipc::WindowOp::kPlugPost:
      // This operation names no window, so it works for a connection that has created none.
      if (!plug_poster_) return com::E_NOTIMPL;
      return plug_poster_(request->message, static_cast<std::uintptr_t>(request->wparam),
                          static_cast<std::intptr_t>(request->lparam))
                 ? com::S_OK
                 : com::E_ACCESSDENIED;
    case ipc::WindowOp::kSetSurface:
      return SetSurface(id, *request, reply, descriptor);
  }
  return com::E_INVALIDARG;
}

com::HRESULT ClientWindowHost::Create(ipc::ConnectionId id,
                                      const std::optional<std::int64_t>& user_data,
                                      const std::optional<bool>& visible,
                                      std::vector<std::uint8_t>* reply) {
  // Held to the end, so ConnectionClosed cannot take the connection's state away between the
  // registration in the table and the entry in `windows`.
  platform::LockHolder hold(mu_);
  ClientState& state = clients_[id];
  // The first window request sets up the outbox, its thread and the budget. They stay until
  // ConnectionClosed, even if the window itself is then refused.
  if (!state.outbox) {
    state.outbox = std::make_shared<Outbox>(outbox_capacity_, dropped_);
    state.outbox->Start(id, sender_);
    state.budget = std::make_shared<SurfaceBudget>();
  }
  if (state.windows.size() >= kMaxWindowsPerConnection) return com::E_OUTOFMEMORY;
  auto window = std::make_shared<RemoteWindow>(state.outbox);
  // Marked before it has a handle, so that nobody sees it without its user data.
  window->SetUserData(static_cast<std::intptr_t>(user_data.value_or(0)));
  window->SetVisible(visible.value_or(false));
  Result<platform::WindowHandle> handle = table_.Register(window);
  // Nothing was stored in `windows` yet, so a failed registration needs no undoing.
  if (!handle) return com::E_OUTOFMEMORY;
  window->set_handle(*handle);
  state.windows.emplace(*handle, window);
  auto bytes = ipc::EncodeCreateWindowReply(*handle);
  reply->assign(bytes.begin(), bytes.end());
  return com::S_OK;
}

com::HRESULT ClientWindowHost::SetSurface(ipc::ConnectionId id, const ipc::WindowRequest& request,
                                          std::vector<std::uint8_t>* reply,
                                          ipc::UniqueFd* descriptor) {
  const std::uint64_t width = request.wparam;
  // A negative height turns into a huge unsigned number here and fails the range check below.
  const auto height = static_cast<std::uint64_t>(request.lparam);
  // Both sides 0 means remove the surface; a single 0, as in 640 by 0, is refused.
  const bool remove = width == 0 && height == 0;
  constexpr auto kMax = static_cast<std::uint64_t>(platform::kMaxSurfaceSide);
  if (!remove && (width < 1 || width > kMax || height < 1 || height > kMax)) {
    return com::E_INVALIDARG;
  }
  std::shared_ptr<SurfaceBudget> budget;
  std::shared_ptr<RemoteWindow> window = Owned(id, request.window, &budget);
  if (!window) return com::E_INVALIDARG;

  // Held until the return, so two requests of one connection cannot both pass the limit check on
  // the same byte count. Owned has released mu_ by now, so other connections are not held up.
  platform::LockHolder hold(budget->mu);
  std::shared_ptr<Surface> next;
  if (!remove) {
    const std::size_t size = platform::SurfaceBlockSize(static_cast<std::int32_t>(width),
                                                        static_cast<std::int32_t>(height));
    // The surface being replaced does not count against the connection: with 300 bytes in use, 100
    // of them this window's, a new block of 150 is checked as 350. The subtraction cannot go below
    // zero, since `bytes` includes this window's surface.
    if (budget->bytes - window->SurfaceBytes() + size > surface_bytes_per_connection_) {
      VIDANE_LOG_WARNING("clients", "surface of %llux%llu refused: connection %llu is at its limit",
                         static_cast<unsigned long long>(width),
                         static_cast<unsigned long long>(height),
                         static_cast<unsigned long long>(id));
      return com::E_OUTOFMEMORY;
    }
    // The whole new size, even when it replaces one: the old one goes only once it is replaced.
    if (!ReserveTotal(size)) {
      VIDANE_LOG_WARNING("clients", "surface of %llux%llu refused: the server is at its limit",
                         static_cast<unsigned long long>(width),
                         static_cast<unsigned long long>(height));
      return com::E_OUTOFMEMORY;
    }
    auto block = platform::SharedSurface::Create(static_cast<std::int32_t>(width),
                                                 static_cast<std::int32_t>(height));
    if (!block) {
      VIDANE_LOG_ERROR("clients", "surface for connection %llu: %s",
                       static_cast<unsigned long long>(id), block.error().message.c_str());
      // Gives back the reservation just made; the connection's own count has not been raised yet.
      surface_bytes_total_.fetch_sub(size);
      return com::E_OUTOFMEMORY;
    }
    next = std::make_shared<Surface>(std::move(*block), window->outbox(), window->handle(),
                                     next_surface_serial_.fetch_add(1));
    budget->bytes += size;
  }
  std::shared_ptr<Surface> old;
  // `next` is passed as a copy because the reply and the descriptor are still taken from it below.
  const bool replaced = window->ReplaceSurface(next, &old);
  // Closed meanwhile: the new one goes at once.
  if (!replaced) old = std::move(next);
  // Covers both cases: the surface that was replaced, or the new one that found its window closed.
  // Either way its bytes leave both counts.
  if (old) Drop(*budget, *old);
  if (!replaced) return com::E_INVALIDARG;
  reply->clear();
  // After a removal the reply stays empty and the descriptor is not touched.
  if (next) {
    auto bytes = ipc::EncodeSurfaceReply(next->Reply());
    reply->assign(bytes.begin(), bytes.end());
    *descriptor = next->TakeDescriptor();
  }
  return com::S_OK;
}

// Lock-free, as connections with different budgets get here at the same time. A failed exchange
// reloads `total`, so the limit is checked again with the new value: at a limit of 1000 and a
// total of 900, asking for 200 fails and changes nothing.
bool ClientWindowHost::ReserveTotal(std::size_t bytes) {
  std::size_t total = surface_bytes_total_.load();
  do {
    if (total + bytes > surface_bytes_limit_) return false;
  } while (!surface_bytes_total_.compare_exchange_weak(total, total + bytes));
  return true;
}

void ClientWindowHost::Drop(SurfaceBudget& budget, Surface& surface) {
  // Detached first, so a drawer that still holds the surface stops announcing it. The bytes are
  // given back now, even if that drawer keeps the memory for a while.
  surface.Detach();
  budget.bytes -= surface.bytes();
  surface_bytes_total_.fetch_sub(surface.bytes());
}

com::HRESULT ClientWindowHost::Close(ipc::ConnectionId id, platform::WindowHandle handle) {
  std::shared_ptr<RemoteWindow> window;
  std::shared_ptr<SurfaceBudget> budget;
  {
    platform::LockHolder hold(mu_);
    auto client = clients_.find(id);
    if (client == clients_.end()) return com::E_INVALIDARG;
    auto it = client->second.windows.find(handle);
    if (it == client->second.windows.end()) return com::E_INVALIDARG;
    // Moved out before the erase, so the window outlives its entry and the rest can be done
    // without mu_. A second Close of the same handle no longer finds it.
    window = std::move(it->second);
    client->second.windows.erase(it);
    budget = client->second.budget;
  }
  // Out of the table first, so no new drawer finds the window by its handle while its surface is
  // being dropped.
  table_.Unregister(handle);
  platform::LockHolder hold(budget->mu);
  if (std::shared_ptr<Surface> surface = window->CloseSurface()) Drop(*budget, *surface);
  return com::S_OK;
}

std::shared_ptr<ClientWindowHost::RemoteWindow> ClientWindowHost::Owned(
    ipc::ConnectionId id, platform::WindowHandle handle, std::shared_ptr<SurfaceBudget>* budget) {
  platform::LockHolder hold(mu_);
  auto client = clients_.find(id);
  if (client == clients_.end()) return nullptr;
  auto it = client->second.windows.find(handle);
  // A handle of another connection is simply not found in this client's map, which keeps clients
  // from changing each other's windows.
  if (it == client->second.windows.end() || !it->second->IsAlive()) return nullptr;
  if (budget) *budget = client->second.budget;
  return it->second;
}

void ClientWindowHost::ConnectionClosed(ipc::ConnectionId id) {
  ClientState state;
  {
    platform::LockHolder hold(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    // Moving the state out makes this call its only owner: a repeated call finds nothing, and
    // joining the sender thread below does not block other connections on mu_.
    state = std::move(it->second);
    clients_.erase(it);
  }
  // Not windows any more from here on; then out of the table, and their surfaces gone.
  if (state.outbox) state.outbox->Close();
  for (auto& [handle, window] : state.windows) {
    table_.Unregister(handle);
    // A SetSurface may still be running with a window it found earlier; this lock lets it finish,
    // or makes it find the window closed.
    platform::LockHolder hold(state.budget->mu);
    if (std::shared_ptr<Surface> surface = window->CloseSurface()) Drop(*state.budget, *surface);
  }
}

}  // namespace vidane::server
