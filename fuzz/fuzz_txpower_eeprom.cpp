// Arbitrary factory calibration blocks (the input's first 1372 bytes, the
// rest zero; its first byte the generation's version), band-edge blocks (the
// next 26) and TX-complete records (the next 48) through the Velnor TX power
// control's set channels and one detector round on a running lower MAC.
// Every channel record's index and base index stay 0-83, nothing reads or
// writes out of bounds (the sanitizers) and no pool block is left behind.
#include <cstring>
#include <vector>

#include "common/mib/mibchtbl.h"
#include "device/nvm_image.h"
#include "fuzz/fuzz_lower.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "mmac/mmaccalibration/mmaccaltxpower.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "tesk/mhiff.h"
#include "tesk/teskrun.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;

struct Lower : fuzz::LowerMac {
    MCALIB_MANAGER_CONTEXT* manager = nullptr;
    size_t baseline = 0;
    Lower();
    size_t held() const { return fuzz::left_in_use(context.lowerMac, nullptr); }
};
Lower* g_lower = nullptr;

void take(std::vector<uint8_t>& into) {
    const size_t n = g_size < into.size() ? g_size : into.size();
    if (n != 0) std::memcpy(into.data(), g_data, n);
    g_data += n;
    g_size -= n;
}

void checkRecords(MCALIB_SLOT* slot) {
    const VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    PVOID list[255] = {};
    for (ULONG band = 0; band < MIB_CH_NUM_BANDS; ++band)
        for (ULONG type : {MIB_CH_SEL_USABLE, MIB_CH_SEL_USABLE_40}) {
            UCHAR n = 0;
            if (mibChTlbGetChannelsByType(slot->manager->chTbl, band, type, &n, list) != STATUS_SUCCESS) continue;
            for (ULONG i = 0; i < n; ++i)
                for (ULONG chain = c->firstChain; chain <= c->lastChain; ++chain)
                    for (ULONG k = 0; k < VLN_POSITIONS; ++k) {
                        const VLN_TX_POWER_RECORD* r = vlnRecord(static_cast<MIB_CH_CURRENT_INFO*>(list[i]), chain, k);
                        if (r->index < 0 || r->index > VLN_INDEX_MAX || r->baseIndex < 0 || r->baseIndex > VLN_INDEX_MAX)
                            std::abort();
                    }
        }
}

// The calibration service's TX complete, in a flow: the input's blocks into
// the NVM cache, set channels, then the record as a detector round.
NTSTATUS RunInput(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    MCALIB_SLOT* slot = g_lower->manager->slots[CALIB_SLOT_TX_POWER];
    VLN_TX_POWER_CONTEXT* c = vlnContextOf(slot);
    if (c == nullptr) std::abort();
    std::vector<uint8_t> block(dev::kNvmTxPowerBlockBytes, 0), edge(dev::kNvmBandEdgeBytes, 0), response(sizeof(TX_RESPONSE), 0);
    take(block);
    take(edge);
    take(response);
    const dev::NvmLayout layout = dev::nvm_layout(dev::Family::VLN84);
    TESK_CONTEXT* tesk = g_lower->context.tesk;
    if (teskExWriteEeprom(tesk, layout.sections[2], static_cast<ULONG>(block.size()), block.data()) != STATUS_SUCCESS ||
        teskExWriteEeprom(tesk, layout.band_edge, static_cast<ULONG>(edge.size()), edge.data()) != STATUS_SUCCESS)
        std::abort();
    c->controlFlags |= TXPWR_FLAG_ACTIVE;
    mcalibVlnTxSetChannels(slot, flow);
    checkRecords(slot);
    c->controlFlags |= TXPWR_FLAG_ACTIVE | TXPWR_FLAG_TABLE_SENT;
    MSCD_TX_COMPLETE done{};
    done.response = response.data();
    mcalibVlnTxCheckResponse(slot, &done, flow);
    checkRecords(slot);
    return STATUS_SUCCESS;
}

Lower::Lower() {
    manager = reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(context.lowerMac, MCALIB_NAME));
    if (manager == nullptr || vlnContextOf(manager->slots[CALIB_SLOT_TX_POWER]) == nullptr) std::abort();
    // Only this target hears the TX completes it starts.
    for (ULONG s = 0; s <= fpGetNumOfRegisteredServices(context.lowerMac); ++s)
        fpUnregisterEvent(context.lowerMac, MMAC_EV_TX_COMPLETE, s);
    fpRegisterEvent(context.lowerMac, MMAC_EV_TX_COMPLETE, manager->header.serviceIndex, RunInput);
    sim::advance_us(10000);
    baseline = held();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_lower == nullptr) g_lower = new Lower();
    g_data = data;
    g_size = size;
    fpStartFlowWithEvent(g_lower->context.lowerMac, MMAC_EV_TX_COMPLETE, FP_EVENT_SYNC, nullptr, 0);
    sim::advance_us(1000);  // the tables sent reach the firmware
    if (g_lower->held() != g_lower->baseline) std::abort();  // a block left behind
    return 0;
}
