/*
 * Connects to the VidaneCtrl object and manages the windows created through it, with one Shared
 * block held by the Client and its ClientWindows. Requests go out through the channel with the
 * lock free. Posts come back on the proxy's reading thread, where Receive queues a message or
 * updates a surface's state and wakes the waiting threads through one condition variable. Pictures
 * do not travel as messages: they sit in a shared mapping whose sequence tells of new ones. After
 * Release windows may still exist, but a new request finds no channel.
 */
#include "vidane/client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "com/com_ptr.h"
#include "ipc/activation.h"
#include "ipc/client_channel.h"
#include "ipc/vidane_ctrl.h"
#include "ipc/window_records.h"
#include "platform/byte_order.h"
#include "platform/lock.h"
#include "platform/shared_surface.h"
#include "platform/thread_annotations.h"

namespace vidane::libvidane {

namespace {

// Messages kept for windows nobody waits on; the oldest go first.
constexpr std::size_t kMaxQueuedMessages = 4096;

// The raw HRESULT is kept as the error code, which Close later compares with RPC_E_DISCONNECTED.
// The hexadecimal text is ten characters and a terminator, so 16 is enough.
Error HresultError(com::HRESULT hr, const std::string& what) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return Error{static_cast<int>(hr), what + " failed with " + code};
}

bool Matches(const WindowMessage& m, const MessageFilter& f) {
  return (!f.id || m.id == *f.id) && (!f.window || m.window == *f.window);
}

}  // namespace

// A window's surface as this process sees it.
struct WindowSurfaceState {
  std::shared_ptr<const platform::SharedSurfaceMapping> mapping;
  std::uint32_t serial = 0;         // tells this surface's notices from a replaced one's
  std::uint32_t seen_pictures = 0;  // the picture sequence WaitPicture last reported
  std::optional<SurfaceRect> erased;
};

// What a Client and its windows share: the object, its window channel and the messages received.
struct ClientWindow::Shared {
  platform::Lock mu;
  std::condition_variable arrived;
  std::deque<WindowMessage> messages GUARDED_BY(mu);
  std::unordered_map<std::uint32_t, WindowSurfaceState> surfaces GUARDED_BY(mu);
  // Declared last, so released first: the proxy's reader, which calls Receive, ends before the
  // members above go.
  com::ComPtr<ipc::IVidaneCtrl> ctrl GUARDED_BY(mu);
  com::ComPtr<ipc::IClientChannel> channel GUARDED_BY(mu);

  // Runs on the proxy's reading thread: only queues.
  void Receive(std::span<const std::uint8_t> record) EXCLUDES(mu) {
    std::optional<ipc::WindowPost> post = ipc::DecodeWindowPost(record);
    if (!post) return;
    platform::LockHolder hold(mu);
    // Surface notices are folded into the surface's state and never enter the queue, so they
    // cannot push out messages. A paint notice changes nothing here and only wakes WaitPicture,
    // which reads the sequence itself.
    if (post->message == ipc::kSurfacePaintPost || post->message == ipc::kSurfaceErasePost) {
      auto it = surfaces.find(post->window);
      if (it == surfaces.end() || it->second.serial != post->lparam) return;  // stale
      if (post->message == ipc::kSurfaceErasePost) {
        auto [left, top, right, bottom] = ipc::UnpackSurfaceArea(post->wparam);
        it->second.erased = SurfaceRect{left, top, right, bottom};
      }
      arrived.notify_all();
      return;
    }
    if (messages.size() >= kMaxQueuedMessages) messages.pop_front();
    messages.push_back({post->window, post->message, post->wparam, post->lparam});
    // Waiters with different filters share this condition, so waking just one could wake a thread
    // that has no use for the message.
    arrived.notify_all();
  }

  // The copy holds its own reference, so a request under way keeps the channel alive when Release
  // clears the member. Empty after Release.
  com::ComPtr<ipc::IClientChannel> Channel() EXCLUDES(mu) {
    platform::LockHolder hold(mu);
    return channel;
  }

  // Sends one window request; the reply record goes to `*reply` and a descriptor that came with
  // it to `*descriptor`, when given.
  Status Request(const ipc::WindowRequest& request, const char* what,
                 std::vector<std::uint8_t>* reply = nullptr,
                 platform::UniqueFd* descriptor = nullptr) EXCLUDES(mu) {
    com::ComPtr<ipc::IClientChannel> c = Channel();
    if (!c)
      return Error{static_cast<int>(com::RPC_E_DISCONNECTED), std::string(what) + ": released"};
    auto bytes = ipc::EncodeWindowRequest(request);
    com::HRESULT hr = c->RegisterWindow(bytes, reply, descriptor);
    if (com::Failed(hr)) return HresultError(hr, what);
    return Status::Ok();
  }

  std::optional<WindowMessage> Wait(const MessageFilter& filter, std::chrono::milliseconds timeout)
      EXCLUDES(mu) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    platform::LockHolder hold(mu);
    std::optional<WindowMessage> found;
    // The condition itself takes the message: finding, copying and erasing happen under one hold
    // of the lock, so two waiters cannot get the same one. The search starts at the front, which
    // gives the oldest match. On a time-out found simply stays empty.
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

// Rows are stride_ bytes apart and pixels 4 bytes. With a stride of 256, pixel (3, 2) starts at 2
// * 256 + 3 * 4 = 524, and the bytes 10 20 30 FF (hex) there give 0x302010. The caller keeps x and
// y inside the view.
std::uint32_t SurfaceView::Pixel(std::int32_t x, std::int32_t y) const {
  const std::uint8_t* p = data_ + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride_) +
                          static_cast<std::size_t>(x) * 4;
  return platform::GetU32(p) & 0x00FFFFFF;  // blue, green, red; the fourth byte is not colour
}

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
  // The exchange lets a single caller through, so the close request is sent at most once even when
  // calls race. Later calls report Ok whatever the first one got.
  if (closed_.exchange(true)) return Status::Ok();
  ipc::WindowRequest r;
  r.op = ipc::WindowOp::kClose;
  r.window = handle_;
  {
    // The surface goes before the request is sent, so notices still arriving for it are dropped by
    // Receive. The lock is let go first because Request takes it too.
    platform::LockHolder hold(shared_->mu);
    shared_->surfaces.erase(handle_);
  }
  Status s = shared_->Request(r, "closing the window");
  // After a release the server has forgotten the window already.
  if (!s.ok() && s.error().code == static_cast<int>(com::RPC_E_DISCONNECTED)) return Status::Ok();
  return s;
}

std::optional<WindowMessage> ClientWindow::WaitMessage(std::optional<std::uint32_t> id,
                                                       std::chrono::milliseconds timeout) {
  return shared_->Wait({id, handle_}, timeout);
}

// Builds the new state without the lock and installs it at the end, so on an error the previous
// state stays in place on this side. A size of 0x0 takes the surface away.
Status ClientWindow::SetSurface(std::int32_t width, std::int32_t height) {
  if (closed_) return Error{EBADF, "window closed"};
  if (width < 0 || height < 0) return Error{static_cast<int>(com::E_INVALIDARG), "negative size"};
  ipc::WindowRequest r;
  r.op = ipc::WindowOp::kSetSurface;
  r.window = handle_;
  r.wparam = static_cast<std::uint64_t>(width);
  r.lparam = height;
  std::vector<std::uint8_t> reply;
  platform::UniqueFd block;
  const std::string what =
      "giving the window a " + std::to_string(width) + "x" + std::to_string(height) + " surface";
  Status s = shared_->Request(r, what.c_str(), &reply, &block);
  if (!s.ok()) return s;
  WindowSurfaceState state;
  if (width != 0 || height != 0) {
    std::optional<ipc::SurfaceReply> where = ipc::DecodeSurfaceReply(reply);
    if (!where || where->width != static_cast<std::uint32_t>(width) ||
        where->height != static_cast<std::uint32_t>(height) || where->stride > INT32_MAX) {
      return Error{EPROTO, what + ": the server's answer does not fit"};
    }
    auto mapping = platform::SharedSurfaceMapping::Open(std::move(block), width, height,
                                                        static_cast<std::int32_t>(where->stride));
    if (!mapping) return Error{mapping.error().code, what + ": " + mapping.error().message};
    state.mapping = std::move(*mapping);
    state.serial = where->serial;
    // Whatever the mapping shows now counts as seen. A picture finished between here and the
    // installation below changes the sequence, so WaitPicture still finds it even if its notice
    // was dropped for want of a matching serial.
    state.seen_pictures = state.mapping->PictureSequence();
  }
  platform::LockHolder hold(shared_->mu);
  if (state.mapping) {
    shared_->surfaces[handle_] = std::move(state);
  } else {
    shared_->surfaces.erase(handle_);
  }
  // Makes a running WaitPicture look the surface up anew: it ends with false if the surface is
  // gone, or goes on with the new one's sequence.
  shared_->arrived.notify_all();
  return Status::Ok();
}

std::optional<SurfaceView> ClientWindow::Surface() const {
  platform::LockHolder hold(shared_->mu);
  auto it = shared_->surfaces.find(handle_);
  if (it == shared_->surfaces.end()) return std::nullopt;
  const auto& m = it->second.mapping;
  return SurfaceView(m, m->pixels(), m->width(), m->height(), m->stride());
}

bool ClientWindow::WaitPicture(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::LockHolder hold(shared_->mu);
  bool fresh = false;
  // The header's sequence says whether there is a new picture; the posts only wake the wait.
  platform::WaitUntil(shared_->arrived, shared_->mu, deadline, [&]() REQUIRES(shared_->mu) {
    auto it = shared_->surfaces.find(handle_);
    if (it == shared_->surfaces.end()) return true;
    const std::uint32_t pictures = it->second.mapping->PictureSequence();
    // Any difference counts, so several pictures may pass as one: going from 5 to 8 gives a single
    // true and leaves seen_pictures at 8. That field is shared by the threads waiting on this
    // window, so only one of them is told of a given change.
    if (pictures == it->second.seen_pictures) return false;
    it->second.seen_pictures = pictures;
    fresh = true;
    return true;
  });
  return fresh;
}

// Empty both without a surface and before the first erase notice. SetSurface installs a fresh
// state, which forgets the old rectangle.
std::optional<SurfaceRect> ClientWindow::LastErased() const {
  platform::LockHolder hold(shared_->mu);
  auto it = shared_->surfaces.find(handle_);
  if (it == shared_->surfaces.end()) return std::nullopt;
  return it->second.erased;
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
  // A raw pointer, because a handler that owned Shared would close a cycle: Shared owns the
  // channel, and the channel holds the handler.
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

// The pointer is borrowed, without a reference of its own: it is good only until Release, and null
// is returned afterwards.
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

// A second call finds both pointers null and has nothing left to drop. Messages received earlier
// stay queued and can still be fetched with WaitMessage.
void Client::Release() {
  com::ComPtr<ipc::IVidaneCtrl> ctrl;
  com::ComPtr<ipc::IClientChannel> channel;
  {
    // Only moves the pointers out. Dropping the last reference waits for the reader thread to end,
    // which could not happen while Receive was blocked on this lock.
    platform::LockHolder hold(shared_->mu);
    ctrl = std::move(shared_->ctrl);
    channel = std::move(shared_->channel);
    shared_->surfaces.clear();
  }
  // Outside the lock: the proxy's reader may be queueing a message right now.
  channel = nullptr;
  ctrl = nullptr;
}

}  // namespace vidane::libvidane
