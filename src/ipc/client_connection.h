// The client end of one connection to the server. Any thread may send a request and wait for its
// reply. Replies are read by the waiting callers themselves, one at a time: whichever caller holds
// the reading role reads the next frame and hands it to the caller it belongs to, so a reply
// usually reaches its caller without a thread switch. One receive takes as much as has arrived (a
// reply's header and a small payload together); what it took beyond the frame waits for whoever
// reads next (ipc/read_ahead_buffer.h). A call reply's block that is not small is read straight
// into the block its caller named, when it comes back with that block's size. Once calls have
// paused for kQuietTime, a background thread reads instead, for the window posts the server sends
// on its own (so a post that arrives while nobody reads waits at most that long). A
// malformed or unexpected frame from the server closes the connection, and every caller still
// waiting then fails; so does a refusal from the server, whose reason the callers' errors carry.
//
// Threads: every method from any thread. The window-post handler runs on whichever thread read
// the post (a caller's or the background thread), one post at a time; it must not call Close,
// destroy the connection or make a request over it (the reading role is held while it runs).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>

#include "ipc/read_ahead_buffer.h"
#include "ipc/socket_io.h"
#include "ipc/wire_format.h"
#include "platform/lock.h"
#include "platform/result.h"
#include "platform/thread_annotations.h"

namespace vidane::ipc {

// A received payload.
struct Payload {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  // A kCallReply whose block went straight to the caller's block: `data` holds only the first
  // kCallReplyHeadSize bytes.
  bool block_in_place = false;
  UniqueFd descriptor;  // one that came with the frame
  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

using WindowPostHandler = std::function<void(std::span<const std::uint8_t> record)>;

class ClientConnection {
 public:
  static constexpr std::chrono::milliseconds kQuietTime{5};

  // Connects to the server socket at `socket_path`; the server must run as the calling user.
  // Error::code is ENOENT or ECONNREFUSED when no server listens there.
  static Result<std::unique_ptr<ClientConnection>> Connect(const std::string& socket_path);

  class Token {  // lets only Connect construct a connection, through std::make_unique
    friend class ClientConnection;
    Token() = default;
  };
  ClientConnection(Token, UniqueFd fd, UniqueFd wake_fd);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // An id for the next request.
  std::uint32_t NewRequestId();
  // Sends `frame` (made with `request_id`) and waits for the reply of type `reply_type`. For a
  // kCallReply, `block` (kept alive by the caller until this returns) receives the reply's block
  // in place when the block comes back with exactly its size. Error::code is ECONNABORTED when
  // the server refused the connection (the message says why).
  Result<Payload> Exchange(std::uint32_t request_id, const OutgoingFrame& frame,
                           FrameType reply_type, std::span<std::uint8_t> block = {})
      EXCLUDES(mu_);

  void SetWindowPostHandler(WindowPostHandler handler) EXCLUDES(mu_);

  // Closes the connection: waiting callers fail. Idempotent.
  void Close();
  bool closed() const { return closed_.load(); }

 private:
  struct Pending;
  struct Frame {
    std::uint64_t start = 0;  // the stream position of its first byte
    FrameHeader header;
    Payload payload;
  };

  void Background() EXCLUDES(mu_);
  // Reads one frame while holding the reading role (without mu_), then hands it on and gives the
  // role back.
  void ReadAndDeliver() REQUIRES(mu_);
  bool ReadHeader(Frame* frame);
  // The payload; a kCallReply's block into `block` when it fits exactly.
  bool ReadPayload(Frame* frame, std::span<std::uint8_t> block);
  // Reads until `in_` holds at least `size` bytes.
  bool Buffer(std::size_t size);
  bool Deliver(Frame frame) REQUIRES(mu_);
  void Fail() REQUIRES(mu_);
  Error Ended(int code, const char* fallback) REQUIRES(mu_);

  const UniqueFd fd_;
  ReadAheadBuffer in_{ReadAheadBuffer::Descriptors::kKeep};  // the reading role's
  const UniqueFd wake_fd_;  // eventfd: asks the background thread to give up the reading role
  std::atomic<bool> closed_{false};
  std::atomic<std::uint32_t> next_request_{1};
  platform::Lock write_lock_;
  platform::Lock mu_;
  // Callers wait here: a reply arrived, the reading role is free, or the end came.
  std::condition_variable changed_;
  std::condition_variable background_cv_;  // the background thread must end
  std::unordered_map<std::uint32_t, Pending*> pending_ GUARDED_BY(mu_);
  bool reading_ GUARDED_BY(mu_) = false;             // some thread holds the reading role
  bool background_reading_ GUARDED_BY(mu_) = false;  // ... and it is the background thread
  bool done_ GUARDED_BY(mu_) = false;                // the connection has ended
  bool stopping_ GUARDED_BY(mu_) = false;            // the background thread must end
  std::string refusal_ GUARDED_BY(mu_);               // why the server refused us, if it did
  std::chrono::steady_clock::time_point last_call_ GUARDED_BY(mu_);  // when a call last ended
  WindowPostHandler window_posts_ GUARDED_BY(mu_);
  std::thread background_;
};

}  // namespace vidane::ipc
