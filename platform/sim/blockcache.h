// Large blocks of host memory the simulated machine hands out again: the
// adapter's shared memory and big pool blocks. A test brings a driver up and
// down many times; fresh memory for each bring-up costs a page fault per page
// (and, under AddressSanitizer, its shadow's), which was most of a test's
// time. A block kept here is poisoned under AddressSanitizer until it is
// handed out again, so a use after free is still reported.
#pragma once

#include <cstddef>

namespace sim::detail {

// Blocks of at least this many bytes are kept; smaller ones go back to malloc.
constexpr size_t kCachedBlockMin = 64 * 1024;

// A kept block of exactly `size` bytes (aligned to `alignment`), or nullptr.
void* cached_block_take(size_t size, size_t alignment);
// Keeps a block allocated with `alignment` (0: malloc) for a later take of the
// same size and alignment; frees it when the cache is full.
void cached_block_give(void* block, size_t size, size_t alignment);

}  // namespace sim::detail
