// The division of the beacon interval between the station context and the
// soft access point, the traffic each context carries weighted by its access
// categories' EDCA parameters, and the protection environment of the
// neighbouring networks.
#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "wvx/ndis.h"

namespace {

// Callers must cope with a result of 0, since v starts there: a slot count of 0 is refused and a
// beacon sample count of 0 is raised to 1.
ULONG prvPanBwaRegistry(HPAN_CNCT_CONTEXT* c, ULONG id) {
    ULONG v = 0;
    const NTSTATUS s = mibRegTblGet(c->regTbl, id, &v);
    UTIL_ASSERT(s == STATUS_SUCCESS);
    return v;
}

ULONGLONG prvPanNowMs() {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    // System time counts 100 ns units, so 10000 of them make a millisecond.
    return static_cast<ULONGLONG>(now.QuadPart) / 10000;
}

// Serves as the default for both AIFSN and CWmin. The sums are then 8, 6, 4 and 2, which give the
// factors 1, 3, 5 and 7 for BE, BK, VI and VO.
constexpr ULONG kPanDefaultAifsnCwMin[HPAN_NUM_AC] = {4, 3, 2, 1};
constexpr ULONG kPanWeightScale = 1024;

}  // namespace

// ---- Static slots -----------------------------------------------------------------------------
void hPanCnctUpdateStaticBandwidthAllocation(HPAN_CNCT_CONTEXT* c) {
    c->bandwidthChanged = 0;
    // With nothing to share, one slot spans the whole beacon interval. It goes to the station if
    // that is connected, otherwise to the PAN side.
    if (c->state == HPAN_CNCT_STATE_IDLE || !c->stationConnectionActive) {
        c->numberOfSlots = 1;
        c->slots[0] = {c->stationConnectionActive ? HPAN_OWNER_STATION : HPAN_OWNER_PAN, c->beaconInterval};
        return;
    }
    const ULONG n = prvPanBwaRegistry(c, HMAC_REG_PAN_BWA_NUM_OF_SLOTS);
    UTIL_ASSERT(n <= HPAN_MAX_BW_SLOTS);
    // A count of 0 would divide by zero below and one above 10 would overrun the slot array, so
    // the previous division stays in place.
    if (n == 0 || n > HPAN_MAX_BW_SLOTS) return;
    c->numberOfSlots = n;
    // Slots alternate, starting with the PAN side, so an odd count gives it one slot more than the
    // station. An interval of 100 in 4 slots yields 25 each: PAN, station, PAN, station.
    for (ULONG i = 0; i < n; ++i)
        c->slots[i] = {(i % 2 == 0) ? HPAN_OWNER_PAN : HPAN_OWNER_STATION, c->beaconInterval / n};
}

// ---- Traffic weights ----------------------------------------------------------------------------
void prvhPanCnctBwaCalcFactors(HPAN_BWA* b) {
    ULONG s[HPAN_NUM_AC], m = 0;
    for (ULONG i = 0; i < HPAN_NUM_AC; ++i) {
        s[i] = b->cwMin[i] + b->aifsn[i];
        if (s[i] > m) m = s[i];
    }
    // A small CWmin plus AIFSN means earlier access to the medium and so a larger factor. The
    // added 1 keeps the category with the largest sum at 1, so that its frames still count.
    for (ULONG i = 0; i < HPAN_NUM_AC; ++i) b->factor[i] = m - s[i] + 1;
}

void hPanCnctBwaInit(HPAN_CNCT_CONTEXT* c) {
    HPAN_BWA& b = c->bwa;
    std::memcpy(b.aifsn, kPanDefaultAifsnCwMin, sizeof b.aifsn);
    std::memcpy(b.cwMin, kPanDefaultAifsnCwMin, sizeof b.cwMin);
    prvhPanCnctBwaCalcFactors(&b);
    b.sampleTimeMs = prvPanBwaRegistry(c, HMAC_REG_PAN_BWA_SAMPLE_TIME);
    const ULONG entries = prvPanBwaRegistry(c, HMAC_REG_PAN_BWA_NUM_ENTRIES);
    for (SAMPLE_STATISTICS& s : b.weights) utilSampleStatisticsInit(&s, entries);
    std::memset(b.counters, 0, sizeof b.counters);
    // Starting the clock here makes the first sample wait for a full period.
    b.lastSampleMs = prvPanNowMs();
}

// Forgets the measured traffic, last weights included, but keeps the factors and the sample
// period, which don't depend on traffic.
void hPanCnctBwaReset(HPAN_CNCT_CONTEXT* c) {
    for (SAMPLE_STATISTICS& s : c->bwa.weights) utilSampleStatisticsReset(&s);
    std::memset(c->bwa.counters, 0, sizeof c->bwa.counters);
}

void hPanCnctBwaDestruct(HPAN_CNCT_CONTEXT* c) {
    for (SAMPLE_STATISTICS& s : c->bwa.weights) {
        const NTSTATUS st = utilSampleStatisticsDestruct(&s);
        UTIL_ASSERT(st == STATUS_SUCCESS);
    }
}

NTSTATUS hPanCnctBwaOnEvQosParamsUpdated(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data,
                                         HPAN_CNCT_POST_CALL_ACTIONS*) {
    constexpr ULONG kRecord = 8;
    auto* e = static_cast<FP_EVENT*>(data);
    // Four records of 8 bytes are needed. A shorter payload leaves the current parameters in force
    // and still reports success.
    if (e == nullptr || e->payload == nullptr || e->length < kRecord * HPAN_NUM_AC) return STATUS_SUCCESS;
    const auto* p = static_cast<const UCHAR*>(e->payload);
    for (ULONG i = 0; i < HPAN_NUM_AC; ++i) {
        USHORT cwMin = 0;
        std::memcpy(&cwMin, p + kRecord * i, sizeof cwMin);
        c->bwa.cwMin[i] = cwMin;
        // Only the low four bits are the AIFSN: a byte of 0xA3 yields 3.
        c->bwa.aifsn[i] = p[kRecord * i + 4] & 0x0F;
    }
    // The factors are derived from both arrays and must be recomputed after any change to them.
    prvhPanCnctBwaCalcFactors(&c->bwa);
    return STATUS_SUCCESS;
}

ULONG hPanCnctBwaAcOfTid(ULONG tid) {
    // Indexed by 802.11 user priority, which isn't in order of urgency: 1 and 2 are background and
    // rank below 0.
    static constexpr ULONG kAc[8] = {HPAN_AC_BE, HPAN_AC_BK, HPAN_AC_BK, HPAN_AC_BE,
                                     HPAN_AC_VI, HPAN_AC_VI, HPAN_AC_VO, HPAN_AC_VO};
    // TIDs 8 to 15 (traffic streams) have no category of their own: best effort.
    return tid < 8 ? kAc[tid] : HPAN_AC_BE;
}

namespace {

// Each context's weight is its factored frame count over the frames of both contexts, so the two
// can be compared. If the station side has 30 BE frames at factor 1 and the PAN side 10 VO frames
// at factor 7, the total is 40 and the weights are 30 * 1024 / 40 = 768 and 70 * 1024 / 40 = 1792.
void prvhPanCnctBwaCalcWeights(HPAN_BWA* b) {
    ULONGLONG total = 0;
    for (const HPAN_BWA_COUNTERS& k : b->counters)
        for (ULONG i = 0; i < HPAN_NUM_AC; ++i) total += ULONGLONG{k.received[i]} + k.transmitted[i];
    // A period without frames would divide by zero; the last weights and averages stand instead.
    if (total == 0) return;
    for (ULONG ctx = 0; ctx < HPAN_NUM_CONTEXTS; ++ctx) {
        HPAN_BWA_COUNTERS& k = b->counters[ctx];
        ULONGLONG sum = 0;
        for (ULONG i = 0; i < HPAN_NUM_AC; ++i)
            sum += (ULONGLONG{k.received[i]} + k.transmitted[i]) * b->factor[i] * kPanWeightScale;
        k.weight = static_cast<ULONG>(sum / total);
        utilSampleStatisticsCalcAverage(&b->weights[ctx], static_cast<LONG>(k.weight));
    }
}

// No timer drives this. Each counted frame calls it, and the first one at or after the end of the
// period closes that period and is included in it.
void prvhPanCnctBwaSample(HPAN_BWA* b) {
    const ULONGLONG now = prvPanNowMs();
    // The difference is unsigned, so a system clock set back gives a huge value and closes the
    // period at once instead of stalling the sampling.
    if (now - b->lastSampleMs < b->sampleTimeMs) return;
    b->lastSampleMs = now;
    prvhPanCnctBwaCalcWeights(b);
    // The arrays are cleared one by one because the record also holds the weight just computed,
    // which must survive.
    for (HPAN_BWA_COUNTERS& k : b->counters) {
        std::memset(k.received, 0, sizeof k.received);
        std::memset(k.transmitted, 0, sizeof k.transmitted);
    }
}

}  // namespace

void hPanCnctBwaProcessRxFrame(HPAN_CNCT_CONTEXT* c, ULONG context, const UCHAR* header, ULONG length) {
    if (c == nullptr || context >= HPAN_NUM_CONTEXTS) return;
    constexpr UCHAR kTypeMask = 0x0C, kTypeData = 0x08, kQosSubtype = 0x80;
    constexpr UCHAR kToDs = 0x01, kFromDs = 0x02, kOrder = 0x80;
    constexpr ULONG kQosHeader = 26, kQosControlAt = 24;
    ULONG ac = HPAN_AC_BE;
    // The QoS control field lies at byte 24 only behind a three-address header; with both DS bits
    // set a fourth address comes first. Those frames, frames with the order bit, and non-QoS or
    // short ones count as best effort. A first byte of 0x88 with TID 6 at byte 24 counts as voice.
    if (header != nullptr && length >= kQosHeader && (header[0] & kTypeMask) == kTypeData &&
        (header[0] & kQosSubtype) && (header[1] & (kToDs | kFromDs)) != (kToDs | kFromDs) && !(header[1] & kOrder))
        ac = hPanCnctBwaAcOfTid(header[kQosControlAt] & 0x0F);
    ++c->bwa.counters[context].received[ac];
    prvhPanCnctBwaSample(&c->bwa);
}

void hPanCnctBwaHandleTxComplete(HPAN_CNCT_CONTEXT* c, ULONG panPort, ULONG tid) {
    if (c == nullptr) return;
    // Index 0 is the station context and 1 the PAN context, as for the slot owners.
    ++c->bwa.counters[panPort != 0 ? 1 : 0].transmitted[hPanCnctBwaAcOfTid(tid)];
    prvhPanCnctBwaSample(&c->bwa);
}

// ---- Protection environment ---------------------------------------------------------------------------
void hPanCnctEnvInit(HPAN_CNCT_CONTEXT* c) {
    HPAN_ENV& env = c->env;
    env.numOfSamples = prvPanBwaRegistry(c, HMAC_REG_PAN_BEACON_NUM_OF_SAMPLES);
    // The averages divide by the samples held: at least one.
    if (env.numOfSamples == 0) env.numOfSamples = 1;
    env.sampleTimeoutS = prvPanBwaRegistry(c, HMAC_REG_PAN_BEACON_SAMPLE_TIMEOUT);
    // The registry holds the thresholds as positive magnitudes: 70 means -70 dBm.
    const LONG current = -static_cast<LONG>(prvPanBwaRegistry(c, HMAC_REG_PAN_BEACON_CUR_CHAN_RSSI_TRESHOLD));
    const LONG adjacent = -static_cast<LONG>(prvPanBwaRegistry(c, HMAC_REG_PAN_BEACON_ADJ_CHAN_RSSI_TRESHOLD));
    for (ULONG i = 0; i < HPAN_ENV_RECORDS; ++i) {
        HPAN_ENV_RECORD& r = env.records[i];
        r.bOnlyAverage = 0;
        r.gProtectionAverage = 0;
        // Zero means that no beacon has been heard, which the ageing treats like a timed-out
        // record.
        r.lastBeaconTime = 0;
        r.samples = 0;
        r.threshold = i == HPAN_ENV_CURRENT ? current : adjacent;
    }
}

namespace {

// The count stops at the configured limit. Up to there the averages are plain means; afterwards
// each new sample weighs 1/limit. Calling this before dividing also guarantees a divisor of at
// least 1.
void prvPanNextSample(const HPAN_ENV& env, HPAN_ENV_RECORD& r) {
    if (r.samples < env.numOfSamples) ++r.samples;
}

void prvhPanCnctEnvUpdateRecord(const HPAN_ENV& env, HPAN_ENV_RECORD& r, LONG rssi, bool bOnly, bool gProtection) {
    // The signal is shifted to a positive scale with 8 fractional bits: -70 dBm becomes 40 * 256 =
    // 10240.
    const ULONG v = (static_cast<ULONG>(rssi + HPAN_ENV_RSSI_OFFSET) & 0xFFFFFF) << 8;
    prvPanNextSample(env, r);
    const ULONG n = r.samples;
    // A beacon that isn't B-only counts as a zero sample, so the average reflects both signal and
    // share of such beacons. A first B-only beacon at -70 dBm gives 10240; a second that isn't
    // gives 10240 - 10240 / 2 = 5120.
    r.bOnlyAverage = bOnly ? v / n + r.bOnlyAverage - r.bOnlyAverage / n : r.bOnlyAverage - r.bOnlyAverage / n;
    if (bOnly) ++r.bOnlyBeacons;
    r.gProtectionAverage = gProtection ? v / n + r.gProtectionAverage - r.gProtectionAverage / n
                                       : r.gProtectionAverage - r.gProtectionAverage / n;
    if (gProtection) ++r.gProtectionBeacons;
    ++r.totalCount;
}

}  // namespace

void hPanCnctEnvProcess(HPAN_CNCT_CONTEXT* c, ULONG band, ULONG channel, LONG rssi, bool bOnly, bool gProtection) {
    if (band != HPAN_BAND_24) return;
    ULONG index = 0;
    // Adding 1 to the beacon's channel avoids an unsigned underflow. For a network on channel 6,
    // only beacons from 5, 6 and 7 are recorded.
    if (channel + 1 == c->channel) index = HPAN_ENV_BELOW;
    else if (channel == c->channel) index = HPAN_ENV_CURRENT;
    else if (channel == ULONG{c->channel} + 1) index = HPAN_ENV_ABOVE;
    else return;
    HPAN_ENV_RECORD& r = c->env.records[index];
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    r.lastBeaconTime = static_cast<ULONGLONG>(now.QuadPart);
    prvhPanCnctEnvUpdateRecord(c->env, r, rssi, bOnly, gProtection);
    r.lastRssi = rssi;
}

NTSTATUS hPanCnctProcessFrameEnvironmentInfo(HPAN_CNCT_CONTEXT* c, PVOID field) {
    auto* entry = static_cast<HMAC_BSS_ENTRY*>(field);
    if (c == nullptr || entry == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (entry->key.band != HPAN_BAND_24) return STATUS_SUCCESS;
    constexpr UCHAR kErpUseProtection = 0x02;
    constexpr LONG kSignalFloorDbm = 95;  // the receive path's signal is dBm + 95
    const UCHAR* erp = utilGetIePtrAtIeDescOffset(entry->ieMap, UTIL_IE_SLOT_ERP, 0);
    // The element's length byte is checked before its first data byte is read.
    const bool protection = erp != nullptr && erp[1] >= 1 && (erp[2] & kErpUseProtection);
    UTIL_SUPPORTED_RATES rates{};
    UCHAR unrecognised = 0;
    const bool known = utilGetSupportedRatesOrDefaultFromTable(entry->ieMap, entry->key.band, &rates, &unrecognised) ==
                       STATUS_SUCCESS;
    const bool ofdm = (rates.rateSetMask & 0x00FF00FF) != 0;
    const bool ht = rates.htMcs[0] != 0 || rates.htMcs[1] != 0 || rates.htMcs[2] != 0;
    // If the rates can't be determined, the neighbour isn't counted as B-only.
    const bool bOnly = known && !ofdm && !ht;
    // The cast comes before the subtraction so that the result can be negative: a stored 25
    // becomes -70 dBm.
    hPanCnctEnvProcess(c, entry->key.band, entry->channel, static_cast<LONG>(entry->rssi) - kSignalFloorDbm, bOnly,
                       protection);
    return STATUS_SUCCESS;
}

NTSTATUS hPanCnctActivatedOnBeaconReceived(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data,
                                           HPAN_CNCT_POST_CALL_ACTIONS*) {
    if (data == nullptr) return STATUS_SUCCESS;
    MIB_BSS_KEY key;
    std::memcpy(&key, data, sizeof key);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    // The read lock is held until the entry has been evaluated, because field is used directly and
    // not copied. Every path after this point must reach the release below.
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    NTSTATUS s = mibBssTblGetFieldByBssKey(c->bssTbl, &key, MIB_BSS_FLD_POLICY, &field);
    if (s == STATUS_SUCCESS && field != nullptr &&
        static_cast<HMAC_BSS_ENTRY*>(field)->key.band == c->band)
        s = hPanCnctProcessFrameEnvironmentInfo(c, field);
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    return s;
}

void prvhPanCnctEnvAge(HPAN_CNCT_CONTEXT* c) {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    const ULONGLONG timeout = ULONGLONG{c->env.sampleTimeoutS} * 10000000ull;
    for (HPAN_ENV_RECORD& r : c->env.records) {
        // A record with a recent beacon is left alone, since that beacon has already updated its
        // averages.
        if (r.lastBeaconTime != 0 && static_cast<ULONGLONG>(now.QuadPart) - r.lastBeaconTime <= timeout) continue;
        prvPanNextSample(c->env, r);
        // Silence counts as a zero sample: with 4 samples, 10240 falls to 7680. The beacon time
        // isn't touched, so each further call lowers the averages again until a beacon arrives.
        r.bOnlyAverage -= r.bOnlyAverage / r.samples;
        r.gProtectionAverage -= r.gProtectionAverage / r.samples;
        ++r.totalCount;
    }
}
