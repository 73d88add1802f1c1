#include "vidanectl/watch_command.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>

#include "vidanectl/notification_names.h"

namespace vidane::vidanectl {

namespace {

// How often the loop looks at the stop flag.
constexpr std::chrono::milliseconds kStopPoll{100};

std::array<std::uint8_t, 4> HandleBlock(std::uint32_t handle) {
  return {static_cast<std::uint8_t>(handle), static_cast<std::uint8_t>(handle >> 8),
          static_cast<std::uint8_t>(handle >> 16), static_cast<std::uint8_t>(handle >> 24)};
}

}  // namespace

std::string FormatNotification(const libvidane::WindowMessage& message) {
  // The server's values are 32-bit; show them as the client receives them.
  return std::to_string(message.id) + " " + std::string(NotificationName(message.id)) +
         " wparam=" + std::to_string(static_cast<std::uint32_t>(message.wparam)) +
         " lparam=" + std::to_string(static_cast<std::int32_t>(message.lparam));
}

Status RunWatch(libvidane::Client& client, std::ostream& out, const std::atomic<bool>& stop) {
  auto window = client.CreateWindow();
  if (!window) return window.error();
  const std::uint32_t handle = window.value()->handle();
  ipc::IVidaneCtrl* ctrl = client.ctrl();
  if (!ctrl) return Error{ENOTCONN, "the server object is gone"};
  const auto block = HandleBlock(handle);
  if (ctrl->SendCommand(11, 0, 0, block.data(), block.size(), nullptr, 0) != com::S_OK) {
    return Error{EIO, "registering the notification window (command 11) failed"};
  }
  char line[64];
  std::snprintf(line, sizeof line, "watching window 0x%08X", handle);
  out << line << std::endl;
  while (!stop.load()) {
    auto message = window.value()->WaitMessage(std::nullopt, kStopPoll);
    if (message) out << FormatNotification(*message) << std::endl;
  }
  ctrl->SendCommand(11, 1, 0, block.data(), block.size(), nullptr, 0);
  return Status::Ok();
}

}  // namespace vidane::vidanectl
