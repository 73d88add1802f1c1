/*
 * Opens a client connection, each step running only if the one before succeeded.
 */
#include "platform/bus_address.h"

#include <cstring>

namespace vidane::platform {

Result<sd_bus*> OpenBusAt(const std::string& address) {
  sd_bus* bus = nullptr;
  int e = sd_bus_new(&bus);
  if (e >= 0) e = sd_bus_set_address(bus, address.c_str());
  if (e >= 0) e = sd_bus_set_bus_client(bus, 1);
  if (e >= 0) e = sd_bus_start(bus);
  if (e < 0) {
    // Also reached when sd_bus_new failed; sd_bus_unref accepts null.
    sd_bus_unref(bus);
    return Error{-e, "bus " + address + ": " + std::strerror(-e)};
  }
  return bus;
}

}  // namespace vidane::platform
