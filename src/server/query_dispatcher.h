// The Query dispatcher: answers a client's reads (its camera, properties, formats and sizes, the
// DeviceList and the last-used camera, capture and window state, its last error code) into the
// second parameter block. Scalar results go into its first four bytes; structured results are
// cut at the block's size, and records that hold their own size are copied for that size at most.
//
// Bad input: a block shorter than the bytes a query reads or writes, or a null block where one is
// needed, gives S_FALSE and changes nothing. An unknown query writes nothing and gives S_FALSE.
//
// Threads: any worker thread, several at a time; ServerLock is released on every path. Queries
// 17, 19 and 20 call the client's own Query again, which re-takes the lock on the same thread.
#pragma once

#include "clients/camera_client.h"
#include "clients/client_services.h"
#include "com/hresult.h"

namespace vidane::server {

com::HRESULT DispatchQuery(clients::CameraClient& client, const clients::CallArgs& args);

// The two dispatchers as the command tables every CameraClient of the server is given.
class ServerCommands final : public clients::ClientCommands {
 public:
  com::HRESULT SendCommand(clients::CameraClient& client,
                           const clients::CallArgs& args) const override;
  com::HRESULT Query(clients::CameraClient& client, const clients::CallArgs& args) const override;
};

}  // namespace vidane::server
