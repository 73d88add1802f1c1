/*
 * Keeps the server's single ProcessState, constructed on the first Process() call.
 */
#include "core/process_state.h"

namespace vidane::core {

ProcessState& Process() {
  static ProcessState state;
  return state;
}

}  // namespace vidane::core
