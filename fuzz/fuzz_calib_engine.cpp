// A TX IQ calibration run of the engine whose answers are arbitrary: each
// answer of a calibration command takes the input's next byte, which
// passes it, refuses it, cuts it short (to the byte after) or overwrites it
// with the bytes after; once the input is spent every answer is refused.
// The run must end, finished or failed, with nothing read or written out
// of bounds and every allocation of the run gone. WVX_CALIB_FAMILY picks
// the family (VLN84 by default: the Lynt script tree).
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_lower.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "sim/registry.h"

namespace {

constexpr uint8_t kRefused = 0x40;

dev::Family prvFamily() {
    const char* name = std::getenv("WVX_CALIB_FAMILY");
    for (const dev::Family f : dev::kAllFamilies)
        if (name != nullptr && std::string_view(name) == dev::family_info(f).name) return f;
    return dev::Family::VLN84;
}

struct Engine : fuzz::LowerMac {
    size_t baseline = 0;
    MCALIB_MANAGER_CONTEXT* manager = nullptr;
    Engine()
        : fuzz::LowerMac(
              [](dev::Adapter&, NDIS_HANDLE h) {
                  sim::registry_set_integer(h, "CalibrationActive", (1u << CALIB_SLOT_TX_IQ) | (1u << CALIB_SLOT_TX_POWER));
              },
              prvFamily()) {
        sim::advance_us(10000);
        manager = reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(context.lowerMac, MCALIB_NAME));
        if (manager == nullptr || manager->slots[CALIB_SLOT_TX_IQ] == nullptr) std::abort();
        adapter->clear_logs();
        baseline = now();
    }
    // Blocks in use but the lookaside lists', the timers' pending events
    // and the registrations kept by design.
    size_t now() {
        return fuzz::in_use() - fuzz::kept_by_design() - fuzz::pending_timed_events(context.lowerMac);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Engine e;
    if (size > 4096) return 0;
    size_t at = 0;
    e.adapter->set_calib_answer_filter([&](uint8_t, std::vector<uint8_t>& answer, uint8_t& flags) {
        if (at >= size) {
            flags = kRefused;
            return;
        }
        const uint8_t how = data[at++];
        switch (how & 3) {
            case 0: break;
            case 1: flags = kRefused; break;
            case 2: answer.resize(at < size ? data[at++] % (answer.size() + 1) : 0); break;
            default:
                for (uint8_t& b : answer)
                    if (at < size) b = data[at++];
        }
    });
    MCALIB_MANAGER_CONTEXT* m = e.manager;
    MCALIB_SLOT* slot = m->slots[CALIB_SLOT_TX_IQ];
    slot->currentScript = slot->topScript;
    std::memset(m->due, 0, MCALIB_SLOT_COUNT);
    m->due[CALIB_SLOT_TX_IQ] = 1;
    m->state = MCALIB_STATE_RUNNING;
    SetCalibEngineCalibFunc(m, CALIB_SLOT_TX_IQ);
    ULONG id = CALIB_SLOT_TX_IQ;
    fpStartFlowWithEvent(e.context.lowerMac, MMAC_EV_CALIB_WAIT, FP_EVENT_SYNC, &id, sizeof id);
    // Finished (0: no longer due) or failed (2: due, not waiting).
    const bool ended = sim::run_until([&] { return m->state != MCALIB_STATE_WAITING; }, 3000);
    e.adapter->set_calib_answer_filter({});
    if (!ended) {
        std::fprintf(stderr, "the run did not end\n");
        std::abort();
    }
    sim::advance_us(1000);
    e.adapter->clear_logs();
    if (const size_t n = e.now(); n != e.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", e.baseline, n);
        for (const sim::Allocation& a : sim::outstanding_allocations())
            std::fprintf(stderr, "  %zu bytes %s %s\n", a.size, sim::tag_text(a.tag).c_str(), a.site.c_str());
        std::abort();
    }
    return 0;
}
