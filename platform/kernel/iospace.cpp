// MmMapIoSpace over the simulated physical space: a mapping is a copy of
// exactly the length asked, so a read past it is caught; a range with any
// byte the host never filled does not map. Mappings are tracked and every
// one left at the end of a run is reported.
#include <cstring>
#include <map>
#include <string>

#include "sim/machine.h"
#include "sim/physmem.h"
#include "wvx/kernel.h"

namespace {

struct State {
    std::map<uint64_t, uint8_t> bytes;  // filled physical bytes
    std::map<const void*, SIZE_T> mappings;
    int failures = 0;
};

State& state() {
    static State s;
    return s;
}

[[maybe_unused]] const bool kHooks =
    sim::detail::on_reset([] {
        for (auto& [p, n] : state().mappings) ::operator delete(const_cast<void*>(p));
        state() = State{};
    }) &&
    sim::detail::on_teardown_check([] {
        if (!state().mappings.empty())
            sim::detail::report("io-space-leak", std::to_string(state().mappings.size()) +
                                                     " I/O-space mapping(s) not unmapped");
    });

}  // namespace

namespace sim {

void physical_fill(uint64_t address, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) state().bytes[address + i] = bytes[i];
}

size_t io_space_mappings() { return state().mappings.size(); }
void fail_io_space_mappings(int count) { state().failures = count; }

}  // namespace sim

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes,
                   MEMORY_CACHING_TYPE /*cacheType*/) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        sim::detail::report("irql-mm-map-io-space", "MmMapIoSpace above dispatch level");
    State& s = state();
    if (numberOfBytes == 0) return nullptr;
    if (s.failures > 0) {
        --s.failures;
        return nullptr;
    }
    const uint64_t base = static_cast<uint64_t>(physicalAddress.QuadPart);
    auto* p = static_cast<uint8_t*>(::operator new(numberOfBytes));
    auto it = s.bytes.lower_bound(base);
    for (SIZE_T i = 0; i < numberOfBytes; ++i, ++it) {
        if (it == s.bytes.end() || it->first != base + i) {
            ::operator delete(p);
            return nullptr;
        }
        p[i] = it->second;
    }
    s.mappings[p] = numberOfBytes;
    return p;
}

void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes) {
    State& s = state();
    auto it = s.mappings.find(baseAddress);
    if (it == s.mappings.end()) {
        sim::detail::report("io-space-unmap", "MmUnmapIoSpace of an address that is not mapped");
        return;
    }
    if (it->second != numberOfBytes)
        sim::detail::report("io-space-unmap", "MmUnmapIoSpace with " + std::to_string(numberOfBytes) +
                                                  " bytes of a " + std::to_string(it->second) +
                                                  "-byte mapping");
    ::operator delete(baseAddress);
    s.mappings.erase(it);
}
