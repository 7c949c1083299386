// Processor identification of the simulated machine.
#include "sim/machine.h"
#include "wvx/kernel.h"

namespace {

// Family 6, model 0x3A, stepping 9 unless a test chooses another processor.
constexpr uint32_t kDefaultSignature = 0x000306A9;

uint32_t& signature() {
    static uint32_t* s = [] {
        auto* v = new uint32_t(kDefaultSignature);
        sim::detail::on_reset([v] { *v = kDefaultSignature; });
        return v;
    }();
    return *s;
}

}  // namespace

void KeQueryCpuId(ULONG function, ULONG registers[4]) {
    registers[0] = registers[1] = registers[2] = registers[3] = 0;
    if (function == 0) {
        registers[0] = 1;  // highest function
    } else if (function == 1) {
        registers[0] = signature();
    }
}

namespace sim {
void set_cpu_signature(uint32_t eax) { signature() = eax; }
}  // namespace sim
