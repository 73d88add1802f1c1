// Messages as they travel through thread queues and to windows: the window they are for, a
// 32-bit message number and two pointer-sized parameters. The message numbers below are the ones
// the platform layer itself gives meaning to; applications number their own from kMsgUser up.
// Plain values; any thread may use them.
#pragma once

#include <cstdint>

namespace vidane::platform {

// A window handle: a 32-bit value that is never 0 for a window (0 names no window).
using WindowHandle = std::uint32_t;
inline constexpr WindowHandle kNoWindow = 0;

struct Message {
  WindowHandle window = kNoWindow;  // kNoWindow: a message for the thread itself
  std::uint32_t id = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
  // Nonzero while a waiting broadcast (BroadcastMessageAndWait) waits for this message:
  // DispatchMessage reports it handled. Zero for every other message.
  std::uint64_t dispatch_ticket = 0;

  friend bool operator==(const Message&, const Message&) = default;
};

// The window is being destroyed; delivered to its procedure, on its owner thread, before the
// handle becomes invalid.
inline constexpr std::uint32_t kMsgDestroy = 0x0002;
// A request to close the window; the default procedure destroys it.
inline constexpr std::uint32_t kMsgClose = 0x0010;
// Ends a message loop: GetMessage returns false when it takes this message. wparam: exit code.
inline constexpr std::uint32_t kMsgQuit = 0x0012;

// Power events, broadcast to every top-level window; wparam is one of the kPower codes.
inline constexpr std::uint32_t kMsgPowerBroadcast = 0x0218;
inline constexpr std::uintptr_t kPowerQuerySuspend = 0;        // the system asks to suspend
inline constexpr std::uintptr_t kPowerQuerySuspendFailed = 2;  // the suspend was called off
inline constexpr std::uintptr_t kPowerSuspend = 4;             // the system suspends now
inline constexpr std::uintptr_t kPowerResumeCritical = 6;      // resumed after a forced suspend
inline constexpr std::uintptr_t kPowerResumeSuspend = 7;       // resumed, a user is present
inline constexpr std::uintptr_t kPowerResumeAutomatic = 0x12;  // resumed, for any reason

// Device events, broadcast to every top-level window; wparam says what changed.
inline constexpr std::uint32_t kMsgDeviceChange = 0x0219;
inline constexpr std::uintptr_t kDeviceNodesChanged = 7;  // a device was added or removed

// First message number free for applications.
inline constexpr std::uint32_t kMsgUser = 0x0400;

}  // namespace vidane::platform
