#include "sim/blockcache.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WVX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WVX_ASAN 1
#endif
#if WVX_ASAN
#include <sanitizer/asan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define WVX_TSAN_CACHE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WVX_TSAN_CACHE 1
#endif
#endif

namespace sim::detail {
namespace {

// Bounded, so that a program that holds many large blocks at once does not
// keep them all after it frees them.
constexpr size_t kCacheBytes = size_t{256} << 20;
// Under ThreadSanitizer nothing is kept: a block handed from one thread to
// another through the cache's lock would order the two, where the
// allocator's own free and reuse order nothing.
#if WVX_TSAN_CACHE
constexpr bool kKeeps = false;
#else
constexpr bool kKeeps = true;
#endif

struct Cache {
    std::mutex lock;
    std::map<std::pair<size_t, size_t>, std::vector<void*>> blocks;  // (size, alignment) -> blocks
    size_t bytes = 0;
};

Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: blocks may be given back during exit
    return *c;
}

}  // namespace

void* cached_block_take(size_t size, size_t alignment) {
    if (!kKeeps || size < kCachedBlockMin) return nullptr;
    Cache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.blocks.find({size, alignment});
    if (it == c.blocks.end() || it->second.empty()) return nullptr;
    void* block = it->second.back();
    it->second.pop_back();
    c.bytes -= size;
#if WVX_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, size);
#endif
    return block;
}

void cached_block_give(void* block, size_t size, size_t alignment) {
    if (block == nullptr) return;
    if (kKeeps && size >= kCachedBlockMin) {
        Cache& c = cache();
        std::lock_guard<std::mutex> guard(c.lock);
        if (c.bytes + size <= kCacheBytes) {
#if WVX_ASAN
            ASAN_POISON_MEMORY_REGION(block, size);
#endif
            c.blocks[{size, alignment}].push_back(block);
            c.bytes += size;
            return;
        }
    }
    std::free(block);
}

}  // namespace sim::detail
