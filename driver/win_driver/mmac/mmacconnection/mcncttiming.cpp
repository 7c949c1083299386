// The connection service's computed values: the beacon timing, chain counts
// and the U-APSD command kept at start.
#include <cstring>

#include "mmac/mmacconnection/mcnct.h"

namespace {

// The scheduler's TID-to-AC map when it has none, and the AC priorities.
constexpr ULONG kDefaultTidToAc[8] = {1, 0, 0, 1, 2, 2, 3, 3};
constexpr ULONG kAcPriority[4] = {1, 0, 2, 3};
// Settings 0 and 3 both map to 3, and the caller masks the index to two bits, so a larger setting
// wraps round instead of reading past the table.
constexpr ULONG kMimoPsOfSetting[4] = {3, 0, 1, 3};

}  // namespace

// Divides the interval by one more than the whole units in it, which keeps the result below
// timingUnit: 200 with a unit of 128 gives 200 / 2 = 100. A unit of 1 would give 0, so the result
// is raised to 1 and can serve as a divisor in mcnctPrvBssTiming.
USHORT mcnctPrvSplitBeaconInterval(USHORT beaconInterval, ULONG timingUnit) {
    if (timingUnit == 0 || beaconInterval == 0) return beaconInterval;
    const ULONG split = beaconInterval / (beaconInterval / timingUnit + 1);
    return static_cast<USHORT>(split == 0 ? 1 : split);
}

USHORT mcnctPrvBssTiming(ULONGLONG tsf, USHORT beaconInterval, ULONG timingUnit,
                         RXON_TIMING_CMD* timing) {
    if (timing == nullptr) return 0;
    timing->timestamp = tsf;
    timing->atimWindow = 0;
    timing->listenInterval = MCNCT_LISTEN_INTERVAL;
    if (beaconInterval == 0) {
        timing->beaconInterval = MCNCT_DEFAULT_BEACON_INTERVAL;
        timing->beaconInitValue = MCNCT_DEFAULT_BEACON_INIT;
        return MCNCT_DEFAULT_BEACON_INTERVAL;
    }
    const ULONG programmed = mcnctPrvSplitBeaconInterval(beaconInterval, timingUnit);
    const ULONGLONG period = ULONGLONG(programmed) * MCNCT_TU_US;
    timing->beaconInterval = static_cast<USHORT>(programmed);
    // Time left to the next beacon boundary, from 1 to period; a tsf exactly on a boundary yields
    // a full period, not 0.
    timing->beaconInitValue = static_cast<ULONG>(period - tsf % period);
    // The caller gets the interval it passed in, while the command carries the split one.
    return beaconInterval;
}

ULONG mcnctPrvChainsOfMask(ULONG mask) {
    mask &= 7;
    return (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1);
}

ULONG mcnctPrvMimoPsOfSetting(ULONG setting) { return kMimoPsOfSetting[setting & 3]; }

// Swaps bits 0 and 1, keeps bits 2 and 3 and drops the rest: 5 becomes 6.
ULONG mcnctPrvApsdAcMask(ULONG q) { return (q & ~3u & 0xF) | (q & 1) << 1 | (q & 2) >> 1; }

void mcnctPrvBuildInitialApsd(ULONG triggerMode, ULONG tgeBits, ULONG triggerQueues, ULONG apsdTid,
                              const ULONG* tidToAc, APSD_CMD* c) {
    if (c == nullptr) return;
    std::memset(c, 0, sizeof *c);
    const bool apsd = (tgeBits & MCNCT_TGE_APSD) != 0;
    if (!apsd) {
        c->tidsWithoutApsd = 0xFF;
    } else if (triggerMode == MCNCT_APSD_TRIGGER_MODE_QUEUES) {
        const ULONG* map = tidToAc != nullptr ? tidToAc : kDefaultTidToAc;
        c->deliveryAcs = c->triggerAcs = mcnctPrvApsdAcMask(triggerQueues);
        ULONG set = 0, best = 0;
        bool found = false;
        for (ULONG tid = 0; tid < 8; ++tid) {
            const ULONG ac = map[tid] & 3;
            if ((triggerQueues >> ac & 1) == 0) continue;
            set |= 1u << tid;
            // With >= the later TID wins a tie. For triggerQueues 4 and the default map, TIDs 4
            // and 5 match, so best ends as 5, set is 0x30 and tidsWithoutApsd becomes 0xCF.
            if (!found || kAcPriority[ac] >= kAcPriority[map[best] & 3]) best = tid;
            found = true;
        }
        c->triggerTid = best;
        c->tidsWithoutApsd = ~set & 0xFF;
    } else {
        c->deliveryAcs |= 0xF;
        c->triggerAcs |= 0xC;
        c->tidsWithoutApsd |= 0xF;
        c->triggerTid = apsdTid;
    }
    c->word24 = MCNCT_APSD_WORD24;
    // Mode 0 and the queue mode leave the trigger flag clear, even with U-APSD on.
    if (apsd && triggerMode != 0 && triggerMode != MCNCT_APSD_TRIGGER_MODE_QUEUES)
        c->flags |= MCNCT_APSD_FLG_TRIGGER;
}
