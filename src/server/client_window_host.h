// The server's side of client windows. A client asks over its connection for windows of its own;
// each becomes an entry of the process's window table (not top-level: broadcasts and the search by
// class and name pass it by) with a handle like any local window, its user data and visibility
// kept here. A message posted to such a window is queued on the connection's outbox and sent by
// that connection's sender thread, so a post never waits for the client: when the outbox is full
// (the client stopped reading) the oldest message is dropped and counted. The windows stop being
// windows once their connection has closed, and are then taken out of the table.
//
// A client window may have a surface (kSetSurface): the pixels of its client area in a shared
// block the server makes and hands to the client with the reply, as a descriptor; the client maps
// it read-only (platform/shared_surface.h). The window table's entry
// hands it out as the window's WindowSurface; Present and Erase tell the client through the
// connection's sender thread, apart from the outbox's bounded queue: per window at most one paint
// and one erase post wait, their areas merged, so drawing never waits for the client nor pushes
// out its messages. A surface counts against a per-connection and a server-wide byte limit and is
// dropped (its memory freed once the last drawer and the client let go) when replaced, when its
// window closes and when the connection ends.
//
// The same channel carries the one message other processes may post to the plug window.
//
// Threads: RegisterWindow and ConnectionClosed come from the transport's workers; SetSender before
// the transport starts; the counters from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "com/hresult.h"
#include "ipc/server.h"
#include "ipc/window_records.h"
#include "platform/lock.h"
#include "platform/message.h"
#include "platform/result.h"
#include "platform/thread_annotations.h"
#include "platform/window_table.h"

namespace vidane::server {

class ClientWindowHost final : public ipc::ClientWindowHandler {
 public:
  // Sends one window post record to a connection; may block while the client does not read.
  using Sender = std::function<Status(ipc::ConnectionId, std::span<const std::uint8_t>)>;
  // Posts a message from another process to the plug window; false when refused.
  using PlugPoster = std::function<bool(std::uint32_t, std::uintptr_t, std::intptr_t)>;

  static constexpr std::size_t kDefaultOutboxCapacity = 1024;
  // Windows one connection may have at once.
  static constexpr std::size_t kMaxWindowsPerConnection = 256;
  // Surface bytes one connection may have at once: two surfaces of the largest size.
  static constexpr std::size_t kDefaultSurfaceBytesPerConnection = 2 * (64 + (64u << 20));
  // Surface bytes of all connections together.
  static constexpr std::size_t kDefaultSurfaceBytesLimit = std::size_t{1} << 30;

  ClientWindowHost(platform::WindowTable& table, PlugPoster plug_poster,
                   std::size_t outbox_capacity = kDefaultOutboxCapacity,
                   std::size_t surface_bytes_per_connection = kDefaultSurfaceBytesPerConnection,
                   std::size_t surface_bytes_limit = kDefaultSurfaceBytesLimit);
  ~ClientWindowHost() override;
  ClientWindowHost(const ClientWindowHost&) = delete;
  ClientWindowHost& operator=(const ClientWindowHost&) = delete;

  void SetSender(Sender sender);

  com::HRESULT RegisterWindow(ipc::ConnectionId id, std::span<const std::uint8_t> record,
                              std::vector<std::uint8_t>* reply,
                              ipc::UniqueFd* descriptor) override EXCLUDES(mu_);
  void ConnectionClosed(ipc::ConnectionId id) override EXCLUDES(mu_);

  // Messages dropped because an outbox was full, over all connections so far.
  std::uint64_t dropped_posts() const { return dropped_->load(); }
  std::size_t connection_count() const EXCLUDES(mu_);

 private:
  class Outbox;
  class Surface;
  class RemoteWindow;
  // Serialises one connection's surface changes and counts their bytes.
  struct SurfaceBudget {
    platform::Lock mu;
    std::size_t bytes GUARDED_BY(mu) = 0;
  };
  struct ClientState {
    std::shared_ptr<Outbox> outbox;
    std::shared_ptr<SurfaceBudget> budget;
    std::unordered_map<platform::WindowHandle, std::shared_ptr<RemoteWindow>> windows;
  };

  com::HRESULT Create(ipc::ConnectionId id, const std::optional<std::int64_t>& user_data,
                      const std::optional<bool>& visible, std::vector<std::uint8_t>* reply)
      EXCLUDES(mu_);
  com::HRESULT SetSurface(ipc::ConnectionId id, const ipc::WindowRequest& request,
                          std::vector<std::uint8_t>* reply, ipc::UniqueFd* descriptor)
      EXCLUDES(mu_);
  com::HRESULT Close(ipc::ConnectionId id, platform::WindowHandle handle) EXCLUDES(mu_);
  // Counts `bytes` more surface bytes of all connections; false past the limit.
  bool ReserveTotal(std::size_t bytes);
  // `surface` is no window's any more: its bytes are given back.
  void Drop(SurfaceBudget& budget, Surface& surface) REQUIRES(budget.mu);
  // The window `handle` if connection `id` owns it and it is alive, with its connection's budget.
  std::shared_ptr<RemoteWindow> Owned(ipc::ConnectionId id, platform::WindowHandle handle,
                                      std::shared_ptr<SurfaceBudget>* budget = nullptr)
      EXCLUDES(mu_);

  platform::WindowTable& table_;
  const PlugPoster plug_poster_;
  const std::size_t outbox_capacity_;
  const std::size_t surface_bytes_per_connection_;
  const std::size_t surface_bytes_limit_;
  std::atomic<std::size_t> surface_bytes_total_{0};
  std::atomic<std::uint32_t> next_surface_serial_{1};
  Sender sender_;  // set before the transport starts, read-only after
  const std::shared_ptr<std::atomic<std::uint64_t>> dropped_;

  mutable platform::Lock mu_;
  std::unordered_map<ipc::ConnectionId, ClientState> clients_ GUARDED_BY(mu_);
};

}  // namespace vidane::server
