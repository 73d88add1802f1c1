// The SendCommand dispatcher: selects the operation by command and sub-command, reads its
// operands from the parameter blocks at their fixed offsets, takes ServerLock where the command
// runs under it, calls the CameraClient operation and turns the outcome into S_OK or S_FALSE.
//
// Bad input: a block shorter than the bytes a command reads, or a null block where one is
// needed, gives S_FALSE and changes nothing. An unknown command or sub-command gives S_FALSE and
// leaves the client's error code alone. Strings in fixed fields end at their first NUL or at the
// field's end.
//
// Threads: any worker thread, several at a time; ServerLock is released on every path.
#pragma once

#include "clients/camera_client.h"
#include "clients/client_services.h"
#include "com/hresult.h"

namespace vidane::server {

com::HRESULT DispatchSendCommand(clients::CameraClient& client, const clients::CallArgs& args);

}  // namespace vidane::server
