// The server's side of client windows. A client asks over its connection for windows of its own;
// each becomes an entry of the process's window table (not top-level: broadcasts and the search by
// class and name pass it by) with a handle like any local window, its user data and visibility
// kept here. A message posted to such a window is queued on the connection's outbox and sent by
// that connection's sender thread, so a post never waits for the client: when the outbox is full
// (the client stopped reading) the oldest message is dropped and counted. The windows stop being
// windows once their connection has closed, and are then taken out of the table.
//
// The same channel carries the one message other processes may post to the plug window.
//
// Threads: RegisterWindow and ConnectionClosed come from the transport's workers; SetSender before
// the transport starts; the counters from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "com/hresult.h"
#include "ipc/server.h"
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

  ClientWindowHost(platform::WindowTable& table, PlugPoster plug_poster,
                   std::size_t outbox_capacity = kDefaultOutboxCapacity);
  ~ClientWindowHost() override;
  ClientWindowHost(const ClientWindowHost&) = delete;
  ClientWindowHost& operator=(const ClientWindowHost&) = delete;

  void SetSender(Sender sender);

  com::HRESULT RegisterWindow(ipc::ConnectionId id, std::span<const std::uint8_t> record,
                              std::vector<std::uint8_t>* reply) override EXCLUDES(mu_);
  void ConnectionClosed(ipc::ConnectionId id) override EXCLUDES(mu_);

  // Messages dropped because an outbox was full, over all connections so far.
  std::uint64_t dropped_posts() const { return dropped_->load(); }
  std::size_t connection_count() const EXCLUDES(mu_);

 private:
  class Outbox;
  class RemoteWindow;
  struct ClientState {
    std::shared_ptr<Outbox> outbox;
    std::vector<platform::WindowHandle> windows;
  };

  com::HRESULT Create(ipc::ConnectionId id, const std::optional<std::int64_t>& user_data,
                      const std::optional<bool>& visible, std::vector<std::uint8_t>* reply)
      EXCLUDES(mu_);
  // The window `handle` if connection `id` owns it.
  std::shared_ptr<platform::WindowEntry> Owned(ipc::ConnectionId id, platform::WindowHandle handle)
      EXCLUDES(mu_);

  platform::WindowTable& table_;
  const PlugPoster plug_poster_;
  const std::size_t outbox_capacity_;
  Sender sender_;  // set before the transport starts, read-only after
  const std::shared_ptr<std::atomic<std::uint64_t>> dropped_;

  mutable platform::Lock mu_;
  std::unordered_map<ipc::ConnectionId, ClientState> clients_ GUARDED_BY(mu_);
};

}  // namespace vidane::server
