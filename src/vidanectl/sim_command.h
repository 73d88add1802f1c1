// `vidanectl sim ...`: control of the simulated camera driver. The words after "sim" go to the
// running server as a control request (drivers/sim_control.h has the commands); when no server
// runs, list and the changes of the device set work on the registry store the server reads when
// it starts, while event, power and reload say that the server is not running.
//
// Threads: RunSimCommand from any thread; the channel's functions are called on that thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "drivers/sim_control.h"
#include "ipc/control_client.h"
#include "platform/registry_store.h"
#include "platform/result.h"

namespace vidane::vidanectl {

// How the command reaches the server and the store; replaced in tests.
struct SimChannel {
  // One control request to the running server (ipc::SendControlRequest); an error for which
  // ipc::NoServerRunning holds means that none runs.
  std::function<Result<ipc::ControlReply>(std::span<const std::uint8_t> request)> send;
  // The store the server uses (platform::RegistryStore::OpenDefault).
  std::function<Result<std::unique_ptr<platform::RegistryStore>>()> open_store;
};

// The channel to the real server and store.
SimChannel DefaultSimChannel();

// Runs the command `words` (the words after "sim"): the text to print ("ok", the device lines,
// or "error: ..."; ends with a newline) and the exit code (0 or 1).
drivers::SimOutcome RunSimCommand(std::span<const std::string> words, const SimChannel& channel);

}  // namespace vidane::vidanectl
