/*
 * Wraps the C heap, raising zero sizes to one byte because malloc(0) may return null.
 */
#include "com/task_memory.h"

#include <cstdlib>

namespace vidane::com {

void* TaskMemAlloc(std::size_t size) { return std::malloc(size ? size : 1); }

void* TaskMemRealloc(void* block, std::size_t size) { return std::realloc(block, size ? size : 1); }

void TaskMemFree(void* block) { std::free(block); }

}  // namespace vidane::com
