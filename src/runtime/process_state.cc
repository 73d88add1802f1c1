/*
 * Holds the one process-wide state, built thread-safely on the first call.
 */
#include "runtime/process_state.h"

namespace vidane::runtime {

ProcessState& Process() {
  static ProcessState state;
  return state;
}

}  // namespace vidane::runtime
