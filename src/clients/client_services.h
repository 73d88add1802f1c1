// What every CameraClient of one server is given: the command tables that answer its SendCommand
// and Query calls, the windows its notifications go to, the registry store of its preferences and
// the camera layer (absent in a server built without one). The server owns one ClientServices
// and keeps it alive while any CameraClient exists. The members are shared by all clients and
// must be safe to call from any thread.
#pragma once

#include <cstdint>

#include "com/hresult.h"
#include "runtime/notify_clients.h"

namespace vidane::platform {
class RegistryStore;
}

namespace vidane::clients {

class CameraBackend;
class CameraClient;

// The seven arguments of SendCommand and Query.
struct CallArgs {
  std::int32_t command = 0;
  std::int32_t sub = 0;
  std::int32_t flags = 0;  // reserved; never read
  const std::uint8_t* param = nullptr;
  std::int32_t param_size = 0;
  std::uint8_t* param2 = nullptr;
  std::int32_t param2_size = 0;
};

// The two dispatchers.
class ClientCommands {
 public:
  virtual ~ClientCommands() = default;
  virtual com::HRESULT SendCommand(CameraClient& client, const CallArgs& args) const = 0;
  virtual com::HRESULT Query(CameraClient& client, const CallArgs& args) const = 0;
};

struct ClientServices {
  const ClientCommands* commands = nullptr;
  runtime::ClientWindows* windows = nullptr;
  platform::RegistryStore* registry = nullptr;  // null: every key fails to open
  CameraBackend* cameras = nullptr;             // null: no camera can be opened
};

}  // namespace vidane::clients
