// The form both dispatchers share: one table row per (command, sub-command) naming the function
// that runs it and how it stands to ServerLock. A call finds its row, takes the lock when the row
// says so, runs the function and releases the lock on every path; no row means S_FALSE with
// nothing changed. Nothing thrown inside a row reaches the client: it is logged with the command
// and answered S_FALSE.
//
// Threads: any worker thread, several at a time.
#pragma once

#include <cstdint>
#include <span>

#include "clients/camera_client.h"
#include "clients/client_services.h"
#include "com/hresult.h"
#include "core/process_state.h"
#include "server/param_block.h"
#include "vidane/protocol.h"

namespace vidane::server {

// kYes: the dispatcher holds ServerLock around the row (a row that cannot get it in time is
// answered S_FALSE without running). kOp: the row's operation takes the lock itself where it needs
// it. kNone: no ServerLock at all.
enum class Lock { kYes, kOp, kNone };

// One call as a row sees it: the client, the seven arguments and views of the two blocks.
struct Call {
  clients::CameraClient& client;
  const clients::CallArgs& args;
  InBlock in;
  OutBlock out;
};

using Handler = com::HRESULT (*)(const Call& call);

struct Row {
  std::int32_t command;
  std::int32_t sub;  // protocol::kAnySub: every sub-command
  Lock lock;
  Handler handler;
};

// Runs the call through its row of `table`. `what` names the dispatcher in log lines.
com::HRESULT Dispatch(std::span<const Row> table, const char* what, clients::CameraClient& client,
                      const clients::CallArgs& args);

inline com::HRESULT Status(bool ok) { return ok ? com::S_OK : com::S_FALSE; }

}  // namespace vidane::server
