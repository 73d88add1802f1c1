// What a client-side IVidaneCtrl proxy offers besides the interface itself: the channel to the
// server for client windows. The client library registers its windows through it and receives
// the messages that the server posts to them. Any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "com/unknown.h"
#include "platform/unique_fd.h"

namespace vidane::ipc {

struct IClientChannel : com::IUnknown {
  static constexpr com::IID kIid = com::GuidLiteral("{4B6E2D17-93A0-4C58-8F1B-2A7D5E0C9B34}");

  // Sends a window request record (at most kMaxRecordSize bytes) and returns the server's answer;
  // the reply record it came with goes to `*reply`, and a descriptor that came with it to
  // `*descriptor`, when given.
  virtual com::HRESULT RegisterWindow(std::span<const std::uint8_t> record,
                                      std::vector<std::uint8_t>* reply = nullptr,
                                      platform::UniqueFd* descriptor = nullptr) = 0;
  // Installs the handler for window message records posted by the server. It runs on whichever
  // thread reads the connection, one record at a time, and must only hand the record on (to a
  // window's queue): calling this proxy from it, or releasing the proxy, deadlocks.
  virtual void SetWindowPostHandler(
      std::function<void(std::span<const std::uint8_t> record)> handler) = 0;

 protected:
  ~IClientChannel() = default;
};

}  // namespace vidane::ipc
