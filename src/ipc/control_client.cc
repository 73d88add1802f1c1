/*
 * Runs one blocking request and its reply over a fresh Unix socket connection. SendControlRequest
 * finds the socket, checks which user runs the other end, sends a single record frame, then reads
 * a header and as many payload bytes as it announces. Both reads go through ReadBefore with the
 * same deadline, and failures come back as an Error with an errno code.
 */
#include "ipc/control_client.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ipc/socket_dir.h"
#include "ipc/socket_io.h"
#include "ipc/wire_format.h"

namespace vidane::ipc {

namespace {

// Reads exactly `size` bytes unless `deadline` passes first.
Status ReadBefore(int fd, std::uint8_t* data, std::size_t size,
                  std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    // The cast drops fractions, so 0.6 ms left counts as 0 and times out here instead of polling
    // with a zero timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error{ETIMEDOUT, "no reply from the server in time"};
    pollfd p{fd, POLLIN, 0};
    // The wait is capped so that it fits poll's int. When it runs out, poll returns 0 and the loop
    // works out the remaining time again.
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("poll on the server socket");
    if (n == 0) continue;
    ssize_t got = ::read(fd, data + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::FromErrno("read from the server");
    if (got == 0) return Error{ECONNRESET, "the server closed the connection"};
    done += static_cast<std::size_t>(got);
  }
  return Status::Ok();
}

}  // namespace

bool NoServerRunning(const Error& error) {
  return error.code == ENOENT || error.code == ECONNREFUSED;
}

Result<ControlReply> SendControlRequest(std::span<const std::uint8_t> request,
                                        const ControlOptions& options) {
  if (request.size() > kMaxRecordSize) return Error{EMSGSIZE, "control request too large"};
  auto dir = options.runtime_dir.empty() ? RuntimeDirectory()
                                         : PrepareRuntimeDirectory(options.runtime_dir);
  if (!dir) return dir.error();
  const std::string path = SocketPath(dir.value());
  auto fd = ConnectUnix(path);
  if (!fd) return fd.error();
  auto uid = PeerUid(fd->get());
  if (!uid) return uid.error();
  // Checked before anything is sent, so the request does not reach a server of another user.
  if (uid.value() != ::geteuid()) {
    return Error{EPERM, "the server at " + path + " runs as another user"};
  }
  // One deadline covers header and payload together; connecting happens before it starts.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  constexpr std::uint32_t kRequestId = 1;
  if (Status s = SendFrame(fd->get(), EncodeRecord(FrameType::kControl, kRequestId, request));
      !s.ok()) {
    return s.error();
  }
  std::uint8_t head[kFrameHeaderSize];
  if (Status s = ReadBefore(fd->get(), head, sizeof head, deadline); !s.ok()) return s.error();
  FrameHeader header;
  // A refusal is accepted with any request id, while a control reply must echo the id that was
  // sent.
  if (ParseFrameHeader(head, &header) != ParseStatus::kFrame ||
      (header.type != FrameType::kControlReply && header.type != FrameType::kRefused) ||
      (header.type == FrameType::kControlReply && header.request_id != kRequestId)) {
    return Error{EPROTO, "the server's reply to a control request is malformed"};
  }
  std::vector<std::uint8_t> payload(header.length);
  // An announced length of 0 passes at once, since ReadBefore then has nothing to wait for.
  if (Status s = ReadBefore(fd->get(), payload.data(), payload.size(), deadline); !s.ok()) {
    return s.error();
  }
  if (header.type == FrameType::kRefused) {
    return Error{ECONNABORTED, "the server refused the connection: " +
                                   std::string(payload.begin(), payload.end())};
  }
  auto reply = DecodeRecordReply(payload);
  if (!reply) return Error{EPROTO, "the server's reply to a control request is malformed"};
  return ControlReply{reply->status,
                      std::vector<std::uint8_t>(reply->record.begin(), reply->record.end())};
}

}  // namespace vidane::ipc
