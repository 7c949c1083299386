/*
 * Keeps two process-wide tables: which adapter model stands behind an NDIS handle, and which host
 * address ranges stand for part of an adapter's registers. plug fills the first and map_window the
 * second; window_at later turns a host address back into an adapter and register offset. unplug
 * drops an adapter's entries from both tables, and a simulator reset empties them. Nothing here
 * takes a lock, so callers must serialise their calls.
 */
#include "device/bus.h"

#include <sys/mman.h>

#include <map>
#include <sstream>

#include "device/adapter.h"
#include "sim/machine.h"

namespace dev {

namespace {

struct Window {
    Adapter* adapter;
    uint32_t offset;
    // As requested, not rounded: window_at bounds accesses by it and unmap_window compares against
    // it.
    size_t length;
    size_t mapped;  // bytes reserved
};

struct Bus {
    std::map<NDIS_HANDLE, Adapter*> adapters;
    std::map<uintptr_t, Window> windows;  // by host address
};

void release_all(Bus& b) {
    for (auto& [addr, w] : b.windows) munmap(reinterpret_cast<void*>(addr), w.mapped);
    b.windows.clear();
}

Bus& bus() {
    static Bus* b = [] {
        // Built on first use, which also registers both hooks once. It is not deleted, so the
        // pointer they capture stays valid.
        auto* nb = new Bus();
        sim::detail::on_reset([nb] {
            release_all(*nb);
            nb->adapters.clear();
        });
        sim::detail::on_teardown_check([nb] {
            if (!nb->windows.empty())
                sim::detail::report("io-space-leak", std::to_string(nb->windows.size()) +
                                                         " register window(s) still mapped");
        });
        return nb;
    }();
    return *b;
}

}  // namespace

void plug(NDIS_HANDLE handle, Adapter* adapter) { bus().adapters[handle] = adapter; }

void unplug(Adapter* adapter) {
    Bus& b = bus();
    for (auto it = b.adapters.begin(); it != b.adapters.end();)
        it = it->second == adapter ? b.adapters.erase(it) : std::next(it);
    for (auto it = b.windows.begin(); it != b.windows.end();) {
        if (it->second.adapter == adapter) {
            munmap(reinterpret_cast<void*>(it->first), it->second.mapped);
            it = b.windows.erase(it);
        } else {
            ++it;
        }
    }
}

Adapter* adapter_for(NDIS_HANDLE handle) {
    auto& a = bus().adapters;
    auto it = a.find(handle);
    return it == a.end() ? nullptr : it->second;
}

void* map_window(Adapter* adapter, uint32_t offset, size_t length) {
    size_t page = 4096;
    // Rounds up to whole pages: 5000 bytes reserve 8192, yet window_at still refuses offsets from
    // 5000 on. Only length 0 gives 0 here.
    size_t mapped = ((length + page - 1) / page) * page;
    if (mapped == 0) return nullptr;
    // Reserved and inaccessible: a plain load or store through it faults.
    void* p = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    bus().windows[reinterpret_cast<uintptr_t>(p)] = Window{adapter, offset, length, mapped};
    return p;
}

bool unmap_window(void* address, size_t length) {
    auto& w = bus().windows;
    auto it = w.find(reinterpret_cast<uintptr_t>(address));
    if (it == w.end()) return false;
    // A wrong length is reported, but the window is still released in full and the call succeeds.
    if (it->second.length != length) {
        sim::detail::report("io-space-unmap",
                            "NdisMUnmapIoSpace with length " + std::to_string(length) +
                                ", mapped " + std::to_string(it->second.length));
    }
    munmap(address, it->second.mapped);
    w.erase(it);
    return true;
}

Adapter* window_at(const volatile void* address, uint32_t* offset, size_t access_size) {
    auto& w = bus().windows;
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    // The first window starting above the address; the one before it is the only candidate, since
    // live mappings do not overlap.
    auto it = w.upper_bound(a);
    if (it == w.begin()) return nullptr;
    --it;
    if (a < it->first || a + access_size > it->first + it->second.length) return nullptr;
    *offset = it->second.offset + static_cast<uint32_t>(a - it->first);
    return it->second.adapter;
}

size_t mapped_windows() { return bus().windows.size(); }

}  // namespace dev
