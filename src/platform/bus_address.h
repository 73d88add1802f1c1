// A connection to the D-Bus daemon at a given address (sd-bus), for buses other than the
// system's: a test's own daemon, for one. Any thread; the bus is then used by one thread at a time.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

#include "platform/result.h"

namespace vidane::platform {

// Connects as a client of the daemon at `address` (such as "unix:path=/run/bus"). The caller
// owns the returned reference (sd_bus_flush_close_unref). Errors name the address.
Result<sd_bus*> OpenBusAt(const std::string& address);

}  // namespace vidane::platform
