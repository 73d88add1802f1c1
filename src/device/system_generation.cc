/*
 * Holds one process-wide override that a scoped object swaps in and puts back; kWdm is the answer
 * while none is set.
 */
#include "device/system_generation.h"

#include <atomic>

namespace vidane::device {

namespace {

// 0: no override; otherwise 1 + the generation.
std::atomic<int> override_value{0};

// An override of kWdm becomes 1, distinct from no override, and kLegacy becomes 2.
constexpr int Encode(SystemGeneration g) { return 1 + static_cast<int>(g); }

}  // namespace

SystemGeneration CurrentSystemGeneration() {
  const int value = override_value.load(std::memory_order_acquire);
  if (value == 0) return SystemGeneration::kWdm;
  return static_cast<SystemGeneration>(value - 1);
}

ScopedSystemGeneration::ScopedSystemGeneration(SystemGeneration generation)
    : previous_(override_value.exchange(Encode(generation), std::memory_order_acq_rel)) {}

ScopedSystemGeneration::~ScopedSystemGeneration() {
  override_value.store(previous_, std::memory_order_release);
}

}  // namespace vidane::device
