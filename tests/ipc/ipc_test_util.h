// Shared pieces of the transport tests: a temporary home directory, polling waits, and a raw
// socket client that speaks frames directly (to send what a proxy never would).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/socket_io.h"
#include "ipc/vidane_ctrl.h"
#include "ipc/wire_format.h"

namespace vidane::ipc::testing {

// Polls `done` until it holds or `limit` passes; returns whether it held.
template <class Pred>
bool WaitFor(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string MakeTempHome() {
  char tmpl[] = "/tmp/vidane-ipc-test-XXXXXX";
  if (!::mkdtemp(tmpl)) return {};
  return tmpl;
}

inline std::vector<std::uint8_t> Flatten(const OutgoingFrame& f) {
  std::vector<std::uint8_t> out(f.head);
  for (auto b : f.blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct RawFrame {
  FrameHeader header;
  std::vector<std::uint8_t> payload;
};

class RawClient {
 public:
  explicit RawClient(const std::string& socket_path) {
    auto fd = ConnectUnix(socket_path);
    if (!fd) {
      ADD_FAILURE() << fd.error().message;
      return;
    }
    fd_ = std::move(fd.value());
    timeval tv{5, 0};  // a test never hangs on a server that fails to answer
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void Send(const std::vector<std::uint8_t>& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void Send(const OutgoingFrame& f) { Send(Flatten(f)); }
  void CloseForWriting() { ::shutdown(fd_.get(), SHUT_WR); }
  void Close() { fd_.Reset(); }

  // The next frame, or nothing when the connection closed (or nothing came for 5 s).
  std::optional<RawFrame> Receive() {
    std::uint8_t head[kFrameHeaderSize];
    if (ReadExact(fd_.get(), head, sizeof head) != ReadOutcome::kOk) return std::nullopt;
    RawFrame f;
    if (ParseFrameHeader(head, &f.header) != ParseStatus::kFrame) return std::nullopt;
    f.payload.resize(f.header.length);
    if (ReadExact(fd_.get(), f.payload.data(), f.payload.size()) != ReadOutcome::kOk) {
      return std::nullopt;
    }
    return f;
  }

  // True when the server closed the connection (rather than answering or staying silent).
  bool ClosedByServer() {
    std::uint8_t b;
    ssize_t n = ::recv(fd_.get(), &b, 1, 0);
    // A reset also counts: the server closed with part of the request unread.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  ActivateReply Activate(const com::CLSID& clsid = CLSID_VidaneCtrl) {
    Send(EncodeActivate(next_id_++, {clsid, IVidaneCtrl::kIid}));
    auto f = Receive();
    if (!f || f->header.type != FrameType::kActivateReply) {
      ADD_FAILURE() << "no activation reply";
      return {com::E_FAIL, 0};
    }
    return DecodeActivateReply(f->payload).value_or(ActivateReply{com::E_FAIL, 0});
  }

  std::optional<CallReplyView> Call(const CallArgs& args, std::vector<std::uint8_t>* keep) {
    Send(EncodeCall(next_id_++, args));
    auto f = Receive();
    if (!f || f->header.type != FrameType::kCallReply) return std::nullopt;
    *keep = std::move(f->payload);
    return DecodeCallReply(*keep);
  }

 private:
  UniqueFd fd_;
  std::uint32_t next_id_ = 1;
};

}  // namespace vidane::ipc::testing
