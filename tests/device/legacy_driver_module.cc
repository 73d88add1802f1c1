// A stand-in for the legacy camera driver's library: its DriverProc remembers the last call, which
// the test reads through LastDriverCall (the test keeps the library loaded meanwhile).
#include <cstdint>

namespace {
std::uint32_t last_message = 0;
std::intptr_t last_param1 = 0;
int calls = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) std::intptr_t DriverProc(
    std::uintptr_t, std::uintptr_t, std::uint32_t message, std::intptr_t param1, std::intptr_t) {
  last_message = message;
  last_param1 = param1;
  ++calls;
  return 0;
}

extern "C" __attribute__((visibility("default"))) int LastDriverCall(std::uint32_t* message,
                                                                     std::intptr_t* param1) {
  *message = last_message;
  *param1 = last_param1;
  return calls;
}
