// `vidanectl watch`: registers a notification window with the server and prints every message
// that reaches it, one line each, until told to stop.
//
// Threads: one caller; `stop` may be set from any thread (a signal handler included).
#pragma once

#include <atomic>
#include <iosfwd>
#include <string>

#include "platform/result.h"
#include "vidane/client.h"

namespace vidane::vidanectl {

// The line printed for one message: "CODE NAME wparam=W lparam=L".
std::string FormatNotification(const libvidane::WindowMessage& message);

// Prints "watching window 0xHHHHHHHH" once registered, then one line per message, flushed at
// once, until `stop` is set; unregisters the window before it returns.
Status RunWatch(libvidane::Client& client, std::ostream& out, const std::atomic<bool>& stop);

}  // namespace vidane::vidanectl
