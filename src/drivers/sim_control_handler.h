// The running server's end of `vidanectl sim ...`: a request (drivers/sim_control.h) run on the
// simulated driver.
//
// Threads: any thread; the Simulator serialises its own changes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "drivers/simulator.h"
#include "platform/result.h"

namespace vidane::drivers {

// Runs the request on `simulator` and writes the reply. The returned status is the operation's;
// the reply says the same to the client.
Status HandleSimulatorControl(Simulator& simulator, std::span<const std::uint8_t> request,
                              std::vector<std::uint8_t>* reply);

}  // namespace vidane::drivers
