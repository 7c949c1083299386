// Storage for the simulated NDIS's per-packet objects (MDLs, net buffer lists
// and the nodes of the verifier's sets that track them). The release build
// keeps freed single objects for the next allocation of their type, as a
// kernel's lookaside lists do, so that the bookkeeping costs no heap call per
// packet once warm; the checks on the objects are the same. Other builds
// allocate and free every object, so that the sanitizers see a use after free.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace sim::detail {

#if WVX_LEAN
template <class T>
struct FreeBlocks {
    std::vector<void*> blocks;
    FreeBlocks() = default;
    FreeBlocks(const FreeBlocks&) = delete;
    FreeBlocks& operator=(const FreeBlocks&) = delete;
    ~FreeBlocks() {
        for (void* p : blocks) ::operator delete(p);
    }
    // One list per thread: no lock, and a block freed on another thread
    // stays there.
    static FreeBlocks& mine() {
        thread_local FreeBlocks f;
        return f;
    }
};
#endif

template <class T>
struct Recycler {
    using value_type = T;
    Recycler() = default;
    template <class U>
    Recycler(const Recycler<U>&) {}

    T* allocate(std::size_t n) {
#if WVX_LEAN
        if (n == 1) {
            std::vector<void*>& free = FreeBlocks<T>::mine().blocks;
            if (!free.empty()) {
                void* p = free.back();
                free.pop_back();
                return static_cast<T*>(p);
            }
        }
#endif
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) {
#if WVX_LEAN
        if (n == 1) {
            FreeBlocks<T>::mine().blocks.push_back(p);
            return;
        }
#else
        (void)n;
#endif
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const Recycler<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const Recycler<U>&) const {
        return false;
    }
};

template <class T, class... Args>
T* recycled_new(Args&&... args) {
    return new (Recycler<T>{}.allocate(1)) T{std::forward<Args>(args)...};
}

template <class T>
void recycled_delete(T* p) {
    if (p == nullptr) return;
    p->~T();
    Recycler<T>{}.deallocate(p, 1);
}

}  // namespace sim::detail
