// Task memory: blocks that one component allocates and another frees (out-parameters that
// carry memory). Any thread may call.
#pragma once

#include <cstddef>

namespace vidane::com {

// A block of at least `size` bytes (a zero size still gives a distinct block), or nullptr when
// memory is exhausted.
void* TaskMemAlloc(std::size_t size);
// Resizes a block from TaskMemAlloc (nullptr allocates); nullptr when memory is exhausted, in
// which case `block` is left as it was.
void* TaskMemRealloc(void* block, std::size_t size);
// Frees a block from TaskMemAlloc or TaskMemRealloc; nullptr is ignored.
void TaskMemFree(void* block);

}  // namespace vidane::com
