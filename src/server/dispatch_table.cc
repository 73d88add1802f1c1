#include "server/dispatch_table.h"

#include <exception>

#include "platform/log.h"

namespace vidane::server {

namespace {

const Row* FindRow(std::span<const Row> table, std::int32_t command, std::int32_t sub) {
  for (const Row& row : table) {
    if (row.command == command && (row.sub == protocol::kAnySub || row.sub == sub)) return &row;
  }
  return nullptr;
}

com::HRESULT Run(const Row& row, const Call& call) {
  if (row.lock != Lock::kYes) return row.handler(call);
  core::ServerLockGuard guard(core::Process().server_lock);
  guard.Acquire();
  // Without the lock nothing may change: the call is reported as not done.
  if (!guard.owned()) return com::S_FALSE;
  return row.handler(call);
}

}  // namespace

com::HRESULT Dispatch(std::span<const Row> table, const char* what, clients::CameraClient& client,
                      const clients::CallArgs& args) {
  const Row* row = FindRow(table, args.command, args.sub);
  if (!row) return com::S_FALSE;
  const Call call{client, args, InBlock(args.param, args.param_size),
                  OutBlock(args.param2, args.param2_size)};
  try {
    return Run(*row, call);
  } catch (const std::exception& e) {
    // The guards have released the lock; nothing thrown may reach the client.
    VIDANE_LOG_ERROR("server", "%s %d sub %d failed: %s", what, args.command, args.sub, e.what());
  } catch (...) {
    VIDANE_LOG_ERROR("server", "%s %d sub %d failed with an unknown exception", what, args.command,
                     args.sub);
  }
  return com::S_FALSE;
}

}  // namespace vidane::server
