// The module lock count of a server process: every living server object and every
// LockServer(true) on a class object holds one lock. When the count drops back to 0 the installed
// handler runs (the server's idle shut-down watches for that). Process-wide; any thread may call.
#pragma once

#include <functional>

#include "com/unknown.h"

namespace vidane::com {

// Takes one lock; returns the new count.
ULONG ModuleLock();
// Drops one lock; returns the new count. At 0 the handler runs on the calling thread. An unlock
// without a matching lock is ignored (the count never goes below 0).
ULONG ModuleUnlock();
ULONG ModuleLockCount();

// Installs the handler that runs each time the count drops to 0 (nullptr removes it). When this
// returns, the previous handler is not running and will not run again. The handler must not take
// or drop module locks nor install a handler.
void SetModuleUnlockedHandler(std::function<void()> handler);

}  // namespace vidane::com
