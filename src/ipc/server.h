// The server end of the transport: serves IVidaneCtrl objects to client processes over the Unix
// stream socket in the runtime directory.
//
// The socket is there exactly while the class object of `clsid` is registered and not suspended
// (com/class_objects.h): the server watches that table, starts listening when the class object is
// resumed and stops (removing the socket file) when it is suspended or revoked, so that a client
// arriving after that starts a new server. Every connection must come from a process of the
// server's own user (checked with SO_PEERCRED) or is closed at once.
//
// Connections cost no thread while they wait: a pool of threads waits for readiness on all of them
// at once (ipc/poller_pool.h), and the thread the kernel wakes reads the request itself (without
// blocking for a frame that has not begun; the rest of a begun frame it waits for briefly, and
// beyond that hands the connection back, so a frame may arrive in pieces). It reads as much as has
// arrived, so that one receive usually takes a whole small request. Once it has a whole request it
// lets the next thread read that connection on (from the socket, or from what it read beyond the
// request: ipc/read_ahead_buffer.h) and runs the request, so calls of several clients, and several
// calls of one client, run at the same time, calls of one connection start in the order they came,
// and a request starts without a thread switch. Objects belong to the
// connection that activated them; when the connection closes (the client is done, was killed, or
// sent a malformed frame) all of them are released at once, as Release would. An activation of the
// server's own class while that class is withdrawn (suspended, or revoked on the way out) is
// answered CO_E_SERVER_EXEC_FAILURE, which sends the client on to a new server. Per connection, the
// frame size, the calls and bytes in flight and the number of objects are bounded; reading pauses
// while a connection is at a bound. A connection that has not sent a whole frame within the
// first-frame deadline, or that arrives while the server cannot take it, is told why (a kRefused
// frame) and closed.
//
// Threads: Start, Stop and the destructor from the owning thread; the others from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "com/class_objects.h"
#include "com/guid.h"
#include "com/hresult.h"
#include "ipc/socket_io.h"
#include "ipc/poller_pool.h"
#include "ipc/vidane_ctrl.h"
#include "platform/lock.h"
#include "platform/result.h"
#include "platform/thread_annotations.h"

namespace vidane::ipc {

using ConnectionId = std::uint64_t;

// Where client window registrations go; the matching posts go back with Server::PostToClient.
class ClientWindowHandler {
 public:
  virtual ~ClientWindowHandler() = default;
  // A window request record from connection `id` (at most kMaxRecordSize bytes); the result,
  // `*reply` (empty unless set; at most kMaxRecordSize bytes, more is refused) and `*descriptor`
  // (none unless set; it travels with the reply and is closed here) are the client's. Runs on a
  // worker thread, never after ConnectionClosed for the same connection.
  virtual com::HRESULT RegisterWindow(ConnectionId id, std::span<const std::uint8_t> record,
                                      std::vector<std::uint8_t>* reply,
                                      UniqueFd* descriptor) = 0;
  // Connection `id` has closed, its objects were released and none of its window requests is
  // still running. Runs on a worker thread (or the thread of Server::Stop).
  virtual void ConnectionClosed(ConnectionId id) = 0;
};

// Control requests (kControl frames): opaque bytes in, opaque bytes out, for tools that steer a
// running server without activating an object (ipc/control_client.h). Runs on a worker thread,
// from any connection of the server's user; `*reply` (empty unless set) may hold at most
// kMaxRecordSize bytes, more is refused with E_FAIL. The result goes back with the reply.
using ControlHandler = std::function<com::HRESULT(std::span<const std::uint8_t> request,
                                                  std::vector<std::uint8_t>* reply)>;

struct ServerOptions {
  // Empty: RuntimeDirectory().
  std::string runtime_dir;
  // The class whose class object decides whether the socket is there.
  com::CLSID clsid = CLSID_VidaneCtrl;
  // 0: as many as the process's descriptors allow.
  std::size_t max_connections = 0;
  // How long a new connection has to send its first whole frame.
  std::chrono::milliseconds first_frame_deadline{10000};
  // Per connection.
  std::size_t max_calls_in_flight = 16;
  std::size_t max_bytes_in_flight = 64u << 20;
  std::size_t max_objects = 64;
};

class Server {
 public:
  explicit Server(ServerOptions options = {}, ClientWindowHandler* windows = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Prepares the runtime directory and starts watching the class object (and so listening once
  // it is served).
  Status Start();
  // Stops listening, closes every connection (releasing its objects) and waits for the calls in
  // progress to end.
  void Stop();

  // Where control requests go; without one they are answered E_NOTIMPL. Set before Start.
  void SetControlHandler(ControlHandler handler) { control_ = std::move(handler); }

  // Valid after Start.
  const std::string& socket_path() const { return socket_path_; }
  bool listening() const { return listening_.load(); }
  std::size_t connection_count() EXCLUDES(mu_);

  // Sends a window message record (at most kMaxRecordSize bytes) to the client of connection `id`.
  Status PostToClient(ConnectionId id, std::span<const std::uint8_t> record) EXCLUDES(mu_);

 private:
  struct Connection;
  struct Request;
  enum class ReadResult { kRequest, kWait, kPaused, kEnd };
  struct FirstFrameDeadline {
    std::chrono::steady_clock::time_point at;
    std::weak_ptr<Connection> connection;
  };

  void AcceptLoop();
  void UpdateListening(bool want);
  Status Listen();
  void StopListening();
  void Accept();
  void RefuseWithoutDescriptors();
  void ExpireFirstFrames();
  void Wake();
  // A readiness event of connection `id`.
  void OnReadable(std::uint64_t id);
  // Reads and runs requests of `c` while this thread holds its reading.
  void Serve(const std::shared_ptr<Connection>& c);
  ReadResult ReadRequest(Connection& c, Request* r);
  // Runs `r` and gives its budget back; true when this thread must take the connection's
  // paused reading back up.
  bool RunRequest(Connection& c, const Request& r);
  void Run(Connection& c, const Request& r);
  void EndConnection(const std::shared_ptr<Connection>& c) EXCLUDES(mu_);
  void CloseConnection(Connection& c);
  void Activate(Connection& c, const Request& r);
  void Call(Connection& c, const Request& r);
  void Release(Connection& c, const Request& r);
  void RegisterWindow(Connection& c, const Request& r);
  void Control(Connection& c, const Request& r);
  void Reply(Connection& c, const OutgoingFrame& frame, int descriptor = -1);
  std::shared_ptr<Connection> Find(ConnectionId id) EXCLUDES(mu_);

  const ServerOptions options_;
  ClientWindowHandler* const windows_;
  ControlHandler control_;  // set before Start, then only read
  std::string runtime_dir_;
  std::string socket_path_;
  UniqueFd wake_fd_;  // eventfd: the accept thread's wake-up
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
  bool started_ = false;  // owner thread only
  com::ClassObjectObserverId observer_ = 0;
  std::thread acceptor_;

  // Accept thread only.
  UniqueFd listen_fd_;
  UniqueFd reserve_fd_;  // let go to accept (and refuse) a client when descriptors run out
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::deque<FirstFrameDeadline> first_frames_;  // in the order the deadlines fall

  std::unique_ptr<PollerPool> pollers_;  // made by Start, shut down by Stop

  platform::Lock mu_;
  std::unordered_map<ConnectionId, std::shared_ptr<Connection>> connections_ GUARDED_BY(mu_);
  ConnectionId next_connection_ GUARDED_BY(mu_) = 1;
};

}  // namespace vidane::ipc
