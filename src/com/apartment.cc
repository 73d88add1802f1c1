/*
 * Counts each thread's apartment joins in one thread-local integer.
 */
#include "com/apartment.h"

namespace vidane::com {

namespace {
thread_local int t_init_count = 0;
}  // namespace

HRESULT InitializeApartment() { return t_init_count++ == 0 ? S_OK : S_FALSE; }

void UninitializeApartment() {
  // Stopping at zero keeps a surplus call from cancelling a later join.
  if (t_init_count > 0) --t_init_count;
}

bool IsApartmentInitialized() { return t_init_count > 0; }

}  // namespace vidane::com
