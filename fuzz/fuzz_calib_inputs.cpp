// The receiver calibrations' inputs on arbitrary content: the lower MAC on a
// Dorsel adapter with the firmware-run step, chain noise and sensitivity on,
// associated. An input is a list of steps: a statistics record, a
// firmware-run result (0x66) or its completion (0x67), each of any length
// (delivered at exactly that length), the association turned on or off, or
// an RX IQ EEPROM block of any content through every engine family's copy
// and verification (into a results area with a guard behind it), and time.
// After the input the saved result is freed and nothing of the input's
// allocations may be left.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "mmac/mmaccalibration/mmaccalibrx.h"
#include "nicstart.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "tesk/mhiff.h"
#include "tesk/nicstate.h"

namespace {

constexpr size_t kMaxSteps = 16;
constexpr uint8_t kGuard = 0xA5;

struct Driver {
    std::unique_ptr<dev::Adapter> adapter;
    MDC_CONTEXT collector{};
    ADAPTER_CONTEXT context{};
    MCALIB_MANAGER_CONTEXT* manager = nullptr;
    size_t baseline = 0;

    Driver() {
        fuzz::machine();
        dev::Config config{};
        config.family = dev::Family::DORSEL;
        adapter = std::make_unique<dev::Adapter>(config);
        NDIS_HANDLE h = sim::test_adapter_handle();
        adapter->plug(h);
        nicstart::program_factory_nvm(*adapter);
        sim::registry_set_integer(h, "CalibrationActive",
                                  1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_CHAIN_NOISE | 1u << CALIB_SLOT_SENSITIVITY);
        sim::registry_set_integer(h, "CalibrationActiveUcode", 1);
        NDIS_HANDLE configuration = nullptr;
        nicstart::open_configuration(h, &configuration);
        if (nicstart::initialize(collector, context, h, configuration, *adapter) != STATUS_SUCCESS) std::abort();
        if (!nicstart::run_until_setup_complete(context.lowerMac) || !nicIsActive(context.tesk)) std::abort();
        manager = reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(context.lowerMac, MCALIB_NAME));
        if (manager == nullptr) std::abort();
        associate(true);
        sim::advance(3000);
        settle();
        baseline = fuzz::left_in_use(context.lowerMac, nullptr);
    }
    void associate(bool on) {
        UCHAR r[MCALIB_RXON_SENT_BYTES] = {};
        const ULONG flags = MCALIB_RXON_FLAG_BAND24, filter = on ? MCALIB_RXON_FILTER_ASSOCIATED : 0;
        const USHORT channel = 6;
        std::memcpy(r + MCALIB_RXON_FLAGS_AT, &flags, 4);
        std::memcpy(r + MCALIB_RXON_FILTER_AT, &filter, 4);
        std::memcpy(r + MCALIB_RXON_CHANNEL_AT, &channel, 2);
        mibOrdVarLenTblSetLocked(fpGetMib(context.lowerMac), MIB_VORD_RXON_SENT, sizeof r, r);
    }
    // The saved firmware-run result goes (it is kept by design otherwise).
    void settle() {
        sim::advance(100);
        mcalibuCodeCalibrationFree(manager);
    }
};

// Every family's copy of one block, then its verification; nothing may be
// written past the results area.
void copyBlock(const std::vector<uint8_t>& block, uint8_t which) {
    auto ce = std::make_unique<CE_CONTEXT>();
    std::memset(ce.get(), kGuard, sizeof *ce);
    std::memset(ce->scratch, 0, sizeof ce->scratch);
    MCALIB_SLOT slot{};
    slot.ceContext = ce.get();
    using Copy = ULONG (*)(MCALIB_SLOT*, const UCHAR*);
    using Verify = ULONG (*)(MCALIB_SLOT*);
    struct Family {
        Copy copy;
        Verify verify;
        size_t bytes;
    };
    const size_t both = MCALIB_EEPROM_CALIB_BYTES + MCALIB_EEPROM_NEW_CALIB_BYTES;
    const Family families[] = {
        {calibLyntRxIqCopyEeprom, mcalibLyntVerifyResults, MCALIB_EEPROM_NEW_CALIB_BYTES},
        {calibFeravoRxIqCopyEeprom, mcalibVerifyResults, MCALIB_EEPROM_NEW_CALIB_BYTES},
        {calibVlnRxIqCopyEeprom, mcalibVelnorVerifyResults, MCALIB_EEPROM_NEW_CALIB_BYTES},
        {calibVlnRxIqCopyOldEeprom, mcalibVelnorVerifyResults, both},
        {calibDorselRxIqCopyEeprom, mcalibDorselVerifyResults, MCALIB_EEPROM_NEW_CALIB_BYTES},
        {calibSxkRxIqCopyEeprom, mcalibSorikVerifyResults, both},
    };
    const Family& f = families[which % (sizeof families / sizeof families[0])];
    // The block exactly as long as the family reads, on the heap.
    std::vector<uint8_t> exact(f.bytes, 0);
    std::memcpy(exact.data(), block.data(), std::min(block.size(), exact.size()));
    auto heap = std::make_unique<UCHAR[]>(exact.size());
    std::memcpy(heap.get(), exact.data(), exact.size());
    f.copy(&slot, heap.get());
    f.verify(&slot);
    const auto* after = reinterpret_cast<const uint8_t*>(ce->scratch) + sizeof ce->scratch;
    const auto* end = reinterpret_cast<const uint8_t*>(ce.get()) + sizeof *ce;
    for (const uint8_t* p = after; p < end; ++p)
        if (*p != kGuard) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver d;
    fuzz::Reader in{data, size};
    for (size_t step = 0; step < kMaxSteps && in.left > 0; ++step) {
        const uint8_t kind = in.u8();
        switch (kind % 6) {
            case 0: d.adapter->notify(static_cast<uint8_t>(NTFY_STATISTICS), in.bytes(in.u16() % 640)); break;
            case 1: d.adapter->notify(NTFY_CALIBRATION_RESULT, in.bytes(in.u16() % 4200)); break;
            case 2: d.adapter->notify(NTFY_CALIBRATION_COMPLETE, in.bytes(in.u8() % 16)); break;
            case 3: d.associate((kind & 0x10) != 0); break;
            case 4: {
                const uint8_t which = in.u8();
                copyBlock(in.bytes(in.u16() % 2400), which);
                break;
            }
            default: sim::advance(1 + in.u8() % 200); break;
        }
        sim::advance(2);
    }
    d.associate(true);
    d.settle();
    if (fuzz::left_in_use(d.context.lowerMac, nullptr) > d.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", d.baseline,
                     fuzz::left_in_use(d.context.lowerMac, nullptr));
        std::abort();
    }
    return 0;
}
