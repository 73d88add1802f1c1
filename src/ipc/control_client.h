// The client side of control requests: one request to the running server over its socket, and
// its reply. Nothing is activated and no server is started, so a server that is not running stays
// that way (Error::code ENOENT or ECONNREFUSED then; the caller decides what to do without it).
// The reply is waited for at most `timeout`. Any thread may call; each call has its own
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "com/hresult.h"
#include "platform/result.h"

namespace vidane::ipc {

struct ControlReply {
  com::HRESULT status = com::S_OK;  // the handler's result; E_NOTIMPL when the server has none
  std::vector<std::uint8_t> bytes;
};

struct ControlOptions {
  // Empty: RuntimeDirectory().
  std::string runtime_dir;
  std::chrono::milliseconds timeout{30000};
};

// Sends `request` (at most kMaxRecordSize bytes) and returns the server's reply.
Result<ControlReply> SendControlRequest(std::span<const std::uint8_t> request,
                                        const ControlOptions& options = {});

// Whether an error of SendControlRequest means that no server runs (rather than a failed
// exchange with one that does).
bool NoServerRunning(const Error& error);

}  // namespace vidane::ipc
