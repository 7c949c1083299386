// Heap allocations of the whole benchmark program (malloc, calloc, realloc,
// aligned_alloc and the operator new built on them), counted so that the
// guards see the heap beside the driver's pool.
#pragma once

#include <cstdint>

namespace heapcount {
uint64_t allocations();
}  // namespace heapcount
