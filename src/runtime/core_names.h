// The core layer's names as the runtime uses them: the process state with ServerLock and the
// process-wide lists, the lists' type and the timed pause. The runtime works on them everywhere,
// so they are brought into its namespace once, here.
#pragma once

#include "core/process_state.h"
#include "core/server_mutexes.h"

namespace vidane::runtime {

using core::PauseMs;
using core::PauseMutex;
using core::PointerList;
using core::Process;
using core::ProcessState;
using core::ServerLock;
using core::ServerLockGuard;
using core::ServerMutexes;
using core::SuspendMemo;
using core::ThreadIdValue;
using core::WindowHandle;

}  // namespace vidane::runtime
