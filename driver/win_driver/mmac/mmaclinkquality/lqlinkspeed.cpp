// Link speed and link-quality reporting of the link-quality service: the
// link speed the operating system and the upper MAC read (a fall held for
// 5000 ms, the last speed answered for 10 s after a disconnection), the
// maximum speed, the PAN clients' speeds, the link-quality estimate, the SNR
// ordinals from the firmware statistics, the periodic CPU-throughput estimate
// that tells the power service whether power save may be used, and the
// missed-beacon threshold for the firmware. Speeds in units of 100 bit/s.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmaclinkquality/lqstations.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmacpower/mmacpower.h"
#include "mmac/mmacrx/mmacrx.h"
#include "mmac/mmacsv/msv.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"
#include "wvx/ndisoid.h"

namespace {

constexpr ULONG kSpeedBytes = sizeof(ULONG);
// System time counts in units of 100 ns, so 10000 ticks make one millisecond. Differences are
// divided by this before they are compared with the limits below.
constexpr LONGLONG kTicksPerMs = 10000;
constexpr LONGLONG kUnassocGraceMs = 10000;
constexpr LONGLONG kHoldMs = 5000;
constexpr ULONG kLowTrafficCompletions = 30;
constexpr ULONG kRxLowTrafficFrames = 30;
constexpr UCHAR kDeviceTypeBss = 3, kDeviceTypeIbss = 4;
constexpr ULONG kConnectionPriorityPibss = 4;
constexpr USHORT kPeerHexDigits = 12;
constexpr ULONG kRxonChannelModeBits = 0x06000000;
constexpr ULONG kSpeedUnitBps = 100;
// Speeds are kept in units of 100 bit/s: 54 Mbit/s is 540000, and dividing by this constant gives
// 54 again.
constexpr ULONG kMbpsUnits = 10000;  // 100 bit/s units in 1 Mbit/s
constexpr ULONG kRadioOff = 1;
constexpr ULONG kModulationBoth = 2;
constexpr ULONG kRxChainBits = 0x0E;  // bits 1-3
constexpr ULONG kMacType1RxChains = 2;
constexpr ULONG kFewTxPacketsPerSec = 10;
constexpr ULONG kTxWeight = 40, kRssiWeight = 60, kRssiOnlyWeight = 100;
constexpr ULONG kCpuTptRequester = 3;
constexpr ULONG kCpuTptWindowDefault = 500, kCpuTptUpperDefault = 8000, kCpuTptLowerDefault = 6000;
constexpr ULONG kLegacyOfdmCount = 8, kCckCount = 4, kMcsCount = 24;
// The rate index is one number line: 0-7 are the OFDM rates, 8-11 the CCK rates and 12-35 the HT
// rates MCS 0-23. MCS 7 is therefore index 19.
constexpr ULONG kFirstCckIndex = 8, kFirstHtIndex = 12;
constexpr UCHAR kShortGiBits = 0x03;

LQ_MANAGER_CONTEXT* lqOf(SERVICE_HEADER* s) { return reinterpret_cast<LQ_MANAGER_CONTEXT*>(s); }

MIB* mibOf(LQ_MANAGER_CONTEXT* c) { return c->header.fp != nullptr ? fpGetMib(c->header.fp) : nullptr; }

// Tells which rate control owns the stations' rates. MAC types in this range are answered from
// rsManager and the others from hostRateScale, so each speed query has to branch on it. The test
// needs the type constants in between to stay consecutive.
bool tlcPath(const LQ_MANAGER_CONTEXT* c) { return c->macType >= MAC_TYPE_TVK && c->macType <= MAC_TYPE_FRV; }

LONGLONG nowTicks() {
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
}

// A failed read yields 0. `failed` is set on failure and not cleared on success, so a caller can
// pass one variable through several reads and test it once at the end.
ULONG ord(MIB* mib, ULONG ordinal, NTSTATUS* failed = nullptr) {
    ULONG v = 0;
    if (mibOrdTblGet(mib->ordTbl, ordinal, &v) != STATUS_SUCCESS) {
        if (failed != nullptr) *failed = STATUS_UNSUCCESSFUL;
        return 0;
    }
    return v;
}

// Same contract as ord, but a failed read gives the caller's fallback. Callers that pass no
// `failed` cannot tell the fallback from a configured value.
ULONG reg(MIB* mib, ULONG id, ULONG fallback, NTSTATUS* failed = nullptr) {
    ULONG v = fallback;
    if (mibRegTblGet(mib->regTbl, id, &v) != STATUS_SUCCESS) {
        if (failed != nullptr) *failed = STATUS_UNSUCCESSFUL;
        return fallback;
    }
    return v;
}

ULONG bitCount(ULONG v) {
    ULONG n = 0;
    // Each pass clears the lowest set bit, so the loop runs once per set bit: 0x0E becomes 0x0C,
    // 0x08 and 0, giving 3.
    for (; v != 0; v &= v - 1) ++n;
    return n;
}

// The sent RXON; the caller holds the variable-length-ordinal lock.
bool sentRxon(MIB* mib, RXON_CMD* out) {
    PVOID record = nullptr;
    if (mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_RXON_SENT, &record) != STATUS_SUCCESS || record == nullptr ||
        mibRecordGetLength(record) < sizeof(RXON_CMD))
        return false;
    // The record is copied out, so the caller may go on using the RXON after the lock is gone. On
    // failure `out` is not written, and callers rely on having zeroed it.
    std::memcpy(out, record, sizeof *out);
    return true;
}

bool associated(const RXON_CMD& rxon) { return (rxon.filterFlags & RXON_FILTER_ASSOCIATED) != 0; }

// ---- OID requests ------------------------------------------------------------------------------

// The checks every speed query shares, before the value is computed; null with the answer in `status`.
OID_REQUEST_BLOCK* speedRequest(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event,
                                NTSTATUS missingCounters, NTSTATUS* status) {
    // `missingCounters` is the answer for absent count pointers, which differs between the
    // queries. Once a block is returned, both counts are zeroed and may be written, but the buffer
    // has not been checked; answer() does that.
    auto* b = event != nullptr && event->payload != nullptr && event->length >= sizeof(OID_REQUEST_BLOCK)
                  ? static_cast<OID_REQUEST_BLOCK*>(event->payload)
                  : nullptr;
    *status = STATUS_UNSUCCESSFUL;
    if (service == nullptr || flow == nullptr || b == nullptr) return nullptr;
    if (b->bytesDone == nullptr || b->bytesNeeded == nullptr) {
        *status = missingCounters;
        return nullptr;
    }
    if (b->requestType == ZELVO_NDIS_SET) {
        *status = STATUS_WLAN_UNSUPPORTED;
        return nullptr;
    }
    *b->bytesDone = 0;
    *b->bytesNeeded = 0;
    *status = STATUS_SUCCESS;
    return b;
}

// Writes the computed answer when the buffer holds it.
NTSTATUS answer(OID_REQUEST_BLOCK* b, const void* value, ULONG size) {
    // A short buffer gets the needed size and no data, and bytesDone stays at the 0 set by
    // speedRequest. The length is tested before the pointer, so a query with no buffer and length
    // 0 still learns the size.
    if (b->length < size) {
        *b->bytesNeeded = size;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (b->buffer == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(b->buffer, value, size);
    *b->bytesDone = size;
    *b->bytesNeeded = size;
    return STATUS_SUCCESS;
}

// ---- Capabilities --------------------------------------------------------------------------------

// The HT and legacy maxima of the configuration: from the ordinals once the
// lower MAC is set up, from the registry before; the RX maximum beside them.
void capabilities(LQ_MANAGER_CONTEXT* c, MIB* mib, bool withRx, ULONG speeds[2], ULONG* rx) {
    // Fills one configuration from two possible sources and lets the utility turn it into speeds.
    // speeds[0] is the HT maximum and speeds[1] the legacy one, the order that maxLinkSpeed keeps
    // too.
    UTIL_LINK_CONFIG config{};
    if (ord(mib, MIB_ORD_SETUP_COMPLETE) != 0) {
        const ULONG rates = ord(mib, MIB_ORD_OPERATIONAL_RATES);
        // The OFDM rates sit in bits 0-7 and 16-23 of the ordinal. One set bit in either group
        // counts as capable of OFDM; with CCK rates alone the capability is 0.
        config.ofdmCapable = (rates & 0xFF) != 0 || (rates >> 16 & 0xFF) != 0 ? kModulationBoth : 0;
        config.htMode = ord(mib, MIB_ORD_HT_MODE);
        config.fortyMhz[0] = ord(mib, MIB_ORD_HT_CHANNEL_MODE_52);
        config.fortyMhz[1] = ord(mib, MIB_ORD_HT_CHANNEL_MODE_24);
    } else {
        config.ofdmCapable = reg(mib, MMAC_REG_MODULATION_TYPE, kModulationBoth);
        config.htMode = reg(mib, MMAC_REG_IEEE11N_MODE, 1);
        config.fortyMhz[0] = reg(mib, MMAC_REG_CHANNEL_WIDTH52, 1);
        config.fortyMhz[1] = reg(mib, MMAC_REG_CHANNEL_WIDTH24, 0);
    }
    config.streams[0] = c->txChainCount;
    ULONG rxChains = bitCount(ord(mib, MIB_ORD_RX_CHAIN_STATE) & kRxChainBits);
    // Bits 1-3 of the chain state are counted, so 0x0E gives 3 receive chains; on this MAC type
    // the count is then limited to 2.
    if (c->macType == MAC_TYPE_TVK && rxChains > kMacType1RxChains) rxChains = kMacType1RxChains;
    config.streams[1] = rxChains;
    utilGetMaxLinkSpeedCapabilities(&config, 0, speeds);
    // Without `withRx` the receive value is not written, so the caller's initial 0 stands and the
    // transmit speed decides alone.
    if (rx != nullptr && withRx) {
        ULONG rxSpeeds[2];
        utilGetMaxLinkSpeedCapabilities(&config, 1, rxSpeeds);
        *rx = ord(mib, MIB_ORD_HT_RATES) != 0 ? rxSpeeds[0] : rxSpeeds[1];
    }
}

ULONG prvmLinkQualSelectMaxLinkSpeed(MIB* mib, ULONG ht, ULONG legacy) {
    return ord(mib, MIB_ORD_HT_RATES) != 0 ? ht : legacy;
}

// ---- Transmit and receive speeds -------------------------------------------------------------------

// The caller holds the station-table and variable-length-ordinal locks.
NTSTATUS prvmLinkQualGetBssLinkSpeed(LQ_MANAGER_CONTEXT* c, MIB* mib, bool wantMax, ULONG* speed) {
    // Resolves the peer's address, then its table record, then the rate-control station. `speed`
    // is written only when all three exist, so a failing call leaves the caller's value as it was.
    UCHAR peer[6];
    if (prvmLinkQualGetPeerAddress(&c->header, peer) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    PVOID record = nullptr;
    UCHAR index = 0;
    RS_STATION* s = nullptr;
    if (mibStaTblGet(mib->staTbl, peer, 0, &record, &index) != STATUS_SUCCESS ||
        (s = lqStationOf(mib, record)) == nullptr)
        return STATUS_UNSUCCESSFUL;
    *speed = wantMax ? rsMgrGetMaxLinkSpeed(&c->rsManager, s) : rsMgrGetLinkSpeed(&c->rsManager, s);
    return STATUS_SUCCESS;
}

NTSTATUS prvmLinkQualGetIbssLinkSpeed(LQ_MANAGER_CONTEXT* c, MIB* mib, bool wantMax, ULONG* speed) {
    ULONG largest = 0;
    // An ad-hoc network has no single peer, so the fastest station speaks for it. Returning true
    // goes on to the next station; the walk ends early once the legacy maximum is reached. If no
    // station gives a speed, that maximum is the answer.
    lqForEachStation(mib, 0, [&](UCHAR, PVOID record, const MIB_STA_REC_HEADER* header) {
        if (utilIsGroupAddress(header->key.mac)) return true;
        const RS_STATION* s = lqStationOf(mib, record);
        if (s == nullptr) return true;
        const ULONG v = wantMax ? rsMgrGetMaxLinkSpeed(&c->rsManager, s) : rsMgrGetLinkSpeed(&c->rsManager, s);
        if (v > largest) largest = v;
        return largest != c->maxLinkSpeed[1];
    });
    *speed = largest != 0 ? largest : c->maxLinkSpeed[1];
    return STATUS_SUCCESS;
}

NTSTATUS prvmLinkQualGetTxLinkSpeed(LQ_MANAGER_CONTEXT* c, MIB* mib, UCHAR deviceType, bool lowTraffic,
                                    ULONG* speed) {
    // The low-traffic flag is passed on as the wish for the maximum: with few completed frames the
    // current rate says little about the link, so the best possible rate is reported instead.
    // Every device type except IBSS is treated as having one BSS peer.
    return deviceType == kDeviceTypeIbss ? prvmLinkQualGetIbssLinkSpeed(c, mib, lowTraffic, speed)
                                         : prvmLinkQualGetBssLinkSpeed(c, mib, lowTraffic, speed);
}

// The peer's usable rates: its own limited by the port's (every rate forced, CCK allowed).
void prvmLinkQualGetPeerRateMasks(MIB* mib, const MCNCT_STA_MAIN* m, ULONG* legacy, ULONG* mcs) {
    const ULONG port = ord(mib, MIB_ORD_OPERATIONAL_RATES), portHt = ord(mib, MIB_ORD_HT_RATES);
    // Both words carry OFDM and CCK rates in alternate bytes, and the two halves are merged. With
    // station OFDM 0xFF, station CCK 0x3 and port word 0x0F15, the OFDM mask is 0x15, the CCK mask
    // 0x3 and the legacy result 0x315.
    const ULONG ofdmStation = m->legacyRates[0] | m->legacyRates[2];
    const ULONG cckStation = (m->legacyRates[1] | m->legacyRates[3]) & 0xF;
    ULONG ofdm = ofdmStation & ((port | port >> 16) & 0xFF);
    ULONG cck = cckStation & ((port >> 8 | port >> 24) & 0xF);
    // The fallback covers legacy rates only. An HT mask without common rates stays 0, and the
    // choice of the best rate then falls to the legacy masks.
    if ((ofdm | cck) == 0) {
        LOG_TRACE();  // nothing in common: the station's own rates
        ofdm = ofdmStation;
        cck = cckStation;
    }
    *legacy = ofdm | cck << 8;
    // Three bytes form a 24-bit mask with bit n for MCS n: 0xFF, 0xFF, 0 gives 0xFFFF, MCS 0 to
    // 15.
    const ULONG staHt = m->htRates[0] | ULONG{m->htRates[1]} << 8 | ULONG{m->htRates[2]} << 16;
    *mcs = m->ht.htStation ? staHt & portHt : 0;
}

// Enough traffic: the index of the last received rate word.
void prvmLinkQualGetRxRateIndex(MIB* mib, ULONG* index, UCHAR* wide, UCHAR* sgi) {
    // The width and guard interval come from the same word as the index, since all three are
    // needed together to look up the PHY rate.
    const ULONG word = ord(mib, MIB_ORD_RX_STAT_1363);
    utilUCodeRateToIndex(word, index);
    *wide = (word & RATE_WORD_40MHZ) ? 1 : 0;
    *sgi = (word & RATE_WORD_SGI) ? 1 : 0;
}

// Little traffic: the best rate the BSS peer and the port have in common.
NTSTATUS prvmLinkQualCalcRxLinkSpeedLowTraffic(LQ_MANAGER_CONTEXT* c, MIB* mib, const RXON_CMD& rxon, ULONG* index,
                                               UCHAR* wide, UCHAR* sgi) {
    UCHAR peer[6];
    PVOID record = nullptr;
    UCHAR at = 0;
    const MCNCT_STA_MAIN* m = nullptr;
    // Looks up the peer by address in the station table, so the caller must hold both table locks.
    // The outputs are written only after this lookup succeeds.
    if (prvmLinkQualGetPeerAddress(&c->header, peer) != STATUS_SUCCESS ||
        mibStaTblGet(mib->staTbl, peer, 0, &record, &at) != STATUS_SUCCESS || (m = lqMainOf(mib, record)) == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG legacy = 0, mcs = 0;
    prvmLinkQualGetPeerRateMasks(mib, m, &legacy, &mcs);
    *sgi = m->ht.htStation && (m->ht.shortGi & kShortGiBits) ? 1 : 0;
    *wide = m->ht.htStation && (rxon.flags & kRxonChannelModeBits) ? 1 : 0;
    *index = prvmLinkQualGetBestRateIndex(legacy, mcs, *wide, *sgi);
    return STATUS_SUCCESS;
}

NTSTATUS prvmLinkQualGetRxLinkSpeed(LQ_MANAGER_CONTEXT* c, MIB* mib, const RXON_CMD& rxon, ULONG* speed) {
    *speed = 0;
    // A receive speed is worked out for a BSS connection only. Other device types succeed with 0,
    // and computeLinkSpeed then reports the transmit speed.
    if (rxon.deviceType != kDeviceTypeBss) return STATUS_SUCCESS;
    ULONG index = UTIL_INVALID_RATE_INDEX;
    UCHAR wide = 0, sgi = 0;
    // From 30 received frames on, the last received rate is taken as typical. With fewer, that
    // rate could be a stray slow frame, so the best common rate is used.
    if (ord(mib, MIB_ORD_RX_STAT_1538) >= kRxLowTrafficFrames) {
        prvmLinkQualGetRxRateIndex(mib, &index, &wide, &sgi);
    } else if (prvmLinkQualCalcRxLinkSpeedLowTraffic(c, mib, rxon, &index, &wide, &sgi) != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    *speed = utilGetPhyRateByIndex(index, wide, sgi);
    return STATUS_SUCCESS;
}

// The link speed computed afresh (step before the hold).
ULONG computeLinkSpeed(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, MIB* mib, LONGLONG now) {
    const bool rxEnabled = reg(mib, MMAC_REG_RX_LINK_SPEED_ENABLED, 1) != 0;
    ULONG tx = 0, rx = 0;
    {
        LqTableLock lock(mib, true);
        RXON_CMD rxon{};
        // A failed read leaves the RXON zeroed, so it counts as not associated and the code below
        // takes the disconnected branch.
        if (!sentRxon(mib, &rxon)) LOG_TRACE();
        // A radio that is switched off is handled like a disconnection, even if the last RXON sent
        // still has the associated flag.
        if (associated(rxon) && ord(mib, MIB_ORD_RADIO_OFF) != kRadioOff) {
            const bool lowTraffic = c->txCompleteCount < kLowTrafficCompletions;
            // Clearing the start time while connected lets the next disconnection begin a fresh
            // grace period.
            c->unassocQueryTime = LQ_TIME_NONE;
            if (tlcPath(c)) {
                if (prvmLinkQualGetTxLinkSpeed(c, mib, rxon.deviceType, lowTraffic, &tx) != STATUS_SUCCESS) {
                    LOG_TRACE();
                    tx = 0;
                }
                if (rxEnabled && prvmLinkQualGetRxLinkSpeed(c, mib, rxon, &rx) != STATUS_SUCCESS) rx = 0;
            } else {
                if (mRateScaleGetLinkSpeed(&c->hostRateScale, flow, rxon.deviceType, lowTraffic ? TRUE : FALSE, &tx) !=
                    STATUS_SUCCESS)
                    LOG_TRACE();
                // The host rate scaling gives one figure, which is used for both directions.
                rx = tx;
            }
        } else {
            // The grace period starts at the first query that finds the link down, not at the
            // disconnection itself. Later queries keep that start time.
            if (c->unassocQueryTime == LQ_TIME_NONE) c->unassocQueryTime = now;
            // Exactly 10000 ms still counts as within the period, because the comparison includes
            // the limit. If no speed was ever reported there is nothing to repeat, and the
            // configured maximum is answered at once.
            if (c->reportedLinkSpeed != 0 && (now - c->unassocQueryTime) / kTicksPerMs <= kUnassocGraceMs) {
                tx = rx = c->reportedLinkSpeed;
            } else {
                ULONG speeds[2];
                capabilities(c, mib, rxEnabled && c->macType != MAC_TYPE_QNL, speeds, &rx);
                // The maxima are refreshed here so that the ad-hoc speed and the maximum-speed
                // query work with the present configuration.
                c->maxLinkSpeed[0] = speeds[0];
                c->maxLinkSpeed[1] = speeds[1];
                tx = prvmLinkQualSelectMaxLinkSpeed(mib, speeds[0], speeds[1]);
            }
        }
    }
    // One number has to describe both directions, so the faster one is reported. A direction that
    // failed counts as 0 and cannot lower the result.
    const ULONG value = tx > rx ? tx : rx;
    if (value == 0) LOG_TRACE();
    return value;
}

// ---- The link-quality estimate -------------------------------------------------------------------------

NTSTATUS prvmLinkQualOrdinalUpdate(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS failed = STATUS_SUCCESS;
    // Five ordinals are read before anything is calculated. If one of them fails, the function
    // leaves and the previous estimate stays in place.
    const ULONG bssRates = ord(mib, MIB_ORD_BSS_RATES, &failed);
    const ULONG bssRates2 = ord(mib, MIB_ORD_BSS_RATES_2, &failed) & 0xFFFF;
    const ULONG fcsErrors = ord(mib, MIB_ORD_FCS_ERROR_DELTA, &failed);
    const ULONG flagged = ord(mib, MIB_ORD_RX_FLAGGED_DELTA, &failed);
    const ULONG txPerSec = ord(mib, MIB_ORD_AVG_TX_PACKETS_PER_SEC, &failed);
    if (failed != STATUS_SUCCESS) return failed;
    // Uses the speed that the last link-speed query reported, with its hold applied.
    // mLinkQualEvZwlanLinkSpeed therefore runs that query first.
    const ULONG current = c->reportedLinkSpeed / kMbpsUnits;
    const auto ofdm = static_cast<UCHAR>((bssRates | bssRates >> 16) & 0xFF);
    const auto cck = static_cast<UCHAR>((bssRates >> 8 | bssRates >> 24) & 0xFF);
    ULONG basic = 0;
    bool haveBasic = false;
    // CCK rates are looked at only when there is no OFDM rate at all; the two groups are not
    // compared by speed.
    if (ofdm != 0)
        haveBasic = utilGetHighestUCodeRate(ofdm, 1, &basic) == STATUS_SUCCESS;
    else if (cck != 0)
        haveBasic = utilGetHighestUCodeRate(cck, 0, &basic) == STATUS_SUCCESS;
    ULONG peerMax = 0;
    if (bssRates2 != 0) {
        // The locks cover the peer lookup and the read of its rate, and are released before the
        // arithmetic and the ordinal write.
        LqTableLock lock(mib, true);
        if (tlcPath(c)) {
            UCHAR peer[6];
            RS_STATION* s = nullptr;
            if (prvmLinkQualGetPeerAddress(&c->header, peer) == STATUS_SUCCESS &&
                prvmLinkQualGetTlcContextByAddr(&c->header, peer, 0, &s) == STATUS_SUCCESS)
                peerMax = rsMgrGetMaxLinkSpeed(&c->rsManager, s) / kMbpsUnits;
        } else {
            ULONG v = 0;
            if (mRateScaleGetMaxRate(&c->hostRateScale, flow, &v) == STATUS_SUCCESS) peerMax = v / kMbpsUnits;
        }
    }
    const ULONG basicMbps = haveBasic ? utilUCodeRateToMbps(basic) : 0;
    const ULONG maximum = basicMbps > peerMax ? basicMbps : peerMax;
    const ULONG rssiPercent = prvmLinkQualCalcRssiPercentage(c->lastRxRssiDbm);
    const bool fewPackets = txPerSec < kFewTxPacketsPerSec;
    const ULONG txWeight = fewPackets ? 0 : kTxWeight;
    const ULONG rssiWeight = fewPackets ? kRssiOnlyWeight : kRssiWeight;
    ULONG estimate = 0;
    // The weights add up to 100. At 65 of 130 Mbit/s and 80 percent RSSI, the rate gives 40 * 65 /
    // 130 = 20, the RSSI 60 * 80 / 100 = 48, together 68. Below ten packets a second the rate is
    // ignored and the same RSSI gives 80. The test of `maximum` also prevents a division by zero.
    if (fcsErrors + flagged != 0 && maximum != 0)
        estimate = txWeight * current / maximum + rssiWeight * rssiPercent / 100;
    return mibOrdTblSet(mib->ordTbl, MIB_ORD_LINK_QUALITY_ESTIMATE, estimate);
}

}  // namespace

// ---- Exported helpers ----------------------------------------------------------------------------------

NTSTATUS prvmLinkQualGetPeerAddress(SERVICE_HEADER* service, UCHAR* address) {
    if (service == nullptr || address == nullptr) return STATUS_UNSUCCESSFUL;
    MIB* mib = mibOf(lqOf(service));
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS failed = STATUS_SUCCESS;
    const ULONG priority = reg(mib, MMAC_REG_CONNECTION_PRIORITY, 0, &failed);
    if (failed != STATUS_SUCCESS) LOG_TRACE();
    // With this priority the peer is named in the registry as twelve hex digits without
    // separators, and the RXON is not consulted, so the address is available before any
    // association.
    if (priority == kConnectionPriorityPibss) {
        char* text = nullptr;
        ULONG length = 0;
        const NTSTATUS s = mibRegStrTblGet(mib->regStrTbl, MMAC_REG_STR_PIBSS_PEER_MAC_ADDRESS, &text, &length);
        if (s != STATUS_SUCCESS) return s;
        if (text == nullptr || length < kPeerHexDigits || !utilHexStringToBytes(text, kPeerHexDigits, address))
            return STATUS_UNSUCCESSFUL;
        return STATUS_SUCCESS;
    }
    // On this path the caller must hold the variable-length-ordinal lock, because sentRxon reads
    // the record under it.
    RXON_CMD rxon{};
    if (!sentRxon(mib, &rxon)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The BSSID is copied before the association is judged, so a failing call can still have
    // written `address`. Callers have to go by the status, not by the contents.
    std::memcpy(address, rxon.bssid, sizeof rxon.bssid);
    return associated(rxon) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

ULONG prvmLinkQualCalcRssiPercentage(LONG rssiDbm) {
    // A step scale read from weak to strong, where each limit belongs to the better step: -73 dBm
    // gives 80, -74 gives 60 and -65 gives 99. Values above 10 dBm are not plausible as a reading
    // and get the lowest figure, like those below -88.
    if (rssiDbm < -88 || rssiDbm > 10) return 10;
    if (rssiDbm < -84) return 20;
    if (rssiDbm < -79) return 40;
    if (rssiDbm < -73) return 60;
    if (rssiDbm < -65) return 80;
    return 99;
}

// The fastest rate the peer takes: HT, CCK and OFDM candidates compared by PHY
// rate (an HT rate wins a tie, then CCK), so that an 802.11g peer reports
// 54 Mbit/s and not its fastest CCK rate.
ULONG prvmLinkQualGetBestRateIndex(ULONG legacy, ULONG mcs, UCHAR is40MHz, UCHAR shortGi) {
    ULONG best = UTIL_INVALID_RATE_INDEX, bestRate = 0;
    const auto consider = [&](ULONG index) {
        const ULONG r = utilGetPhyRateByIndex(index, is40MHz, shortGi);
        // The comparison is strict, so on equal rates the candidate considered first wins. The
        // order of the three loops below is therefore part of the result. Without any rate bit the
        // invalid index is returned.
        if (r > bestRate) {
            bestRate = r;
            best = index;
        }
    };
    for (ULONG m = 0; m < kMcsCount; ++m)
        if (mcs >> m & 1) consider(kFirstHtIndex + m);
    // The upper half of the mask is folded in, so both a plain legacy mask and a full four-byte
    // rate word are accepted.
    const ULONG cck = (legacy >> 8 | legacy >> 24) & 0xF;
    for (ULONG i = 0; i < kCckCount; ++i)
        if (cck >> i & 1) consider(kFirstCckIndex + i);
    const ULONG ofdm = (legacy | legacy >> 16) & 0xFF;
    for (ULONG i = 0; i < kLegacyOfdmCount; ++i)
        if (ofdm >> i & 1) consider(i);
    return best;
}

// The peak collects only what was computed while a speed is held: the value
// that started the hold is already answered, and counting it would hold a fall
// for a second period.
ULONG prvmLinkQualHoldLinkSpeed(LQ_MANAGER_CONTEXT* c, ULONG value, LONGLONG now) {
    // A rise or an equal speed is taken at once and restarts the clock, so the hold is counted
    // from the last time the reported speed was reached. An unset time means nothing has been
    // reported yet and accepts any value.
    if (value >= c->reportedLinkSpeed || c->reportedLinkSpeedTime == LQ_TIME_NONE) {
        c->reportedLinkSpeedTime = now;
        c->reportedLinkSpeed = value;
        c->peakLinkSpeed = 0;
    } else if ((now - c->reportedLinkSpeedTime) / kTicksPerMs > kHoldMs) {
        // Example: 3000000 is reported at 0 s. A value of 1000000 at 2 s becomes the peak while
        // 3000000 is still answered. A value of 500000 at 6 s ends the hold, and the peak of
        // 1000000 is reported and held in its turn.
        c->reportedLinkSpeed = c->peakLinkSpeed > value ? c->peakLinkSpeed : value;
        c->reportedLinkSpeedTime = now;
        c->peakLinkSpeed = 0;
    } else if (value > c->peakLinkSpeed) {
        c->peakLinkSpeed = value;
    }
    return c->reportedLinkSpeed;
}

void prvmLinkQualSetCpuTptThresholds(LQ_MANAGER_CONTEXT* c, ULONG upper, ULONG lower) {
    c->cpuTptUpper = upper;
    // The lower limit must stay below the upper one, or the gap that keeps the mode from flipping
    // would vanish. An upper limit of 8000 with a lower of 9000 gives a lower limit of 6000.
    c->cpuTptLower = lower >= upper ? upper * 3 / 4 : lower;
}

ULONG prvmLinkQualCpuTptKbps(ULONG deltaBytes, LONGLONG elapsed100ns) {
    const LONGLONG elapsedMs = elapsed100ns / kTicksPerMs;
    // Covers two runs within the same millisecond, which would divide by zero, and a system clock
    // that was set back, which gives a negative time.
    if (elapsedMs <= 0) return 0;
    // Bits per millisecond equal kbit/s: 500000 bytes in 500 ms are 4000000 / 500 = 8000. The byte
    // count is widened before the multiplication, since eight times a large 32-bit count does not
    // fit in 32 bits.
    return static_cast<ULONG>(static_cast<ULONGLONG>(deltaBytes) * 8 / static_cast<ULONGLONG>(elapsedMs));
}

NTSTATUS prvmLinkQualInitReporting(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB* mib = mibOf(c);
    if (mib == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS failed = STATUS_SUCCESS;
    c->highTputMode = 0;
    c->cpuTptWindowMs = reg(mib, MMAC_REG_CPU_TPT_ESTIMATION_WINDOW, kCpuTptWindowDefault, &failed);
    const ULONG upper = reg(mib, MMAC_REG_CPU_TPT_UPPER_TH, kCpuTptUpperDefault, &failed);
    const ULONG lower = reg(mib, MMAC_REG_CPU_TPT_LOWER_TH, kCpuTptLowerDefault, &failed);
    // One failed registry read ends the initialisation before the thresholds are set and before
    // the periodic event is posted, although each value has a fallback.
    if (failed != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    prvmLinkQualSetCpuTptThresholds(c, upper, lower);
    const LONGLONG now = nowTicks();
    c->cpuTptPreviousTime = now;
    // mLinkQualEvConsiderPMDisabled does not post itself again, so the throughput estimate depends
    // on this event.
    const NTSTATUS s =
        cfCreateAndPostDelayedEvent(flow, MMAC_EV_CONSIDER_PM_DISABLED, 0, nullptr, 0, c->cpuTptWindowMs, 1);
    if (s != STATUS_SUCCESS) return s;
    // The maximum link speeds from the configuration, before the first query.
    c->unassocQueryTime = now;
    ULONG speeds[2];
    capabilities(c, mib, false, speeds, nullptr);
    c->maxLinkSpeed[0] = speeds[0];
    c->maxLinkSpeed[1] = speeds[1];
    // With no time set, the first speed computed is adopted whatever its size, instead of being
    // held against an older one.
    c->reportedLinkSpeedTime = LQ_TIME_NONE;
    return STATUS_SUCCESS;
}

// ---- Handlers ------------------------------------------------------------------------------------------

NTSTATUS mLinkQualEvLinkSpeed(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    NTSTATUS status = STATUS_SUCCESS;
    OID_REQUEST_BLOCK* b = speedRequest(service, flow, event, STATUS_WLAN_BAD_PARAMETER, &status);
    if (b == nullptr) return status;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    // One timestamp serves both the grace period and the hold, so the two judge the same moment.
    const LONGLONG now = nowTicks();
    // Computed before the length check: a short buffer still updates the reporting state.
    const ULONG reported = prvmLinkQualHoldLinkSpeed(c, computeLinkSpeed(c, flow, mib, now), now);
    return answer(b, &reported, kSpeedBytes);
}

NTSTATUS mLinkQualEvZwlanLinkSpeed(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || event == nullptr || event->payload == nullptr) return STATUS_UNSUCCESSFUL;
    // Every failure of the speed query, a short buffer included, is turned into the plain failure
    // status. The order matters: the estimate reads the speed that this call has just stored.
    if (mLinkQualEvLinkSpeed(service, flow, event) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    return prvmLinkQualOrdinalUpdate(lqOf(service), flow) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Takes the peer's maximum while associated and the configured maximum otherwise. Neither the hold
// nor the reporting state is touched, so this query does not influence the ordinary link speed.
NTSTATUS mLinkQualEvGetMaxLinkSpeed(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    NTSTATUS status = STATUS_SUCCESS;
    OID_REQUEST_BLOCK* b = speedRequest(service, flow, event, STATUS_WLAN_BAD_PARAMETER, &status);
    if (b == nullptr) return status;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG speed = 0;
    {
        LqTableLock lock(mib, true);
        RXON_CMD rxon{};
        if (!sentRxon(mib, &rxon)) return STATUS_UNSUCCESSFUL;
        if (associated(rxon)) {
            if (tlcPath(c)) {
                if (prvmLinkQualGetTxLinkSpeed(c, mib, rxon.deviceType, true, &speed) != STATUS_SUCCESS) LOG_TRACE();
            } else {
                // Without TLC an ad-hoc network needs the maximum over its stations, while a BSS
                // connection asks the rate scaling for its single peer. A failure here fails the
                // query.
                const NTSTATUS s = rxon.deviceType == kDeviceTypeIbss
                                       ? tptMgrGetIbssLinkSpeed(&c->hostRateScale, flow, TRUE, &speed)
                                       : mRateScaleGetMaxRate(&c->hostRateScale, flow, &speed);
                if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            }
        } else {
            NTSTATUS failed = STATUS_SUCCESS;
            const ULONG htRates = ord(mib, MIB_ORD_HT_RATES, &failed);
            if (failed != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            speed = (htRates & 0xFFFF) != 0 ? c->maxLinkSpeed[0] : c->maxLinkSpeed[1];
        }
    }
    // This query answers in bit/s, unlike the others, which use units of 100 bit/s: 540000 becomes
    // 54000000. The 32-bit result has room for speeds up to about 4.29 Gbit/s.
    const ULONG bitsPerSecond = speed * kSpeedUnitBps;
    return answer(b, &bitsPerSecond, kSpeedBytes);
}

NTSTATUS mLinkQualGetZpanLinkSpeed(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    NTSTATUS status = STATUS_SUCCESS;
    OID_REQUEST_BLOCK* b = speedRequest(service, flow, event, STATUS_UNSUCCESSFUL, &status);
    if (b == nullptr) return status;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    ZPAN_LINK_SPEEDS speeds{};
    {
        // The table lock alone is enough, because the clients come from walking the table and no
        // RXON is read.
        LqTableLock lock(mib, false);
        lqForEachStation(mib, 1, [&](UCHAR, PVOID record, const MIB_STA_REC_HEADER* header) {
            if (utilIsGroupAddress(header->key.mac)) return true;
            if (speeds.count == ZPAN_LINK_SPEED_ENTRIES) {
                LOG_TRACE();  // more clients than the answer lists
                return false;
            }
            const RS_STATION* s = lqStationOf(mib, record);
            ZPAN_LINK_SPEED_ENTRY& e = speeds.entry[speeds.count++];
            std::memcpy(e.address, header->key.mac, sizeof e.address);
            // A client without rate-control state is still listed, with both speeds 0, so the
            // count matches the clients found.
            e.linkSpeed = s != nullptr ? rsMgrGetLinkSpeed(&c->rsManager, s) : 0;
            e.maxLinkSpeed = s != nullptr ? rsMgrGetMaxLinkSpeed(&c->rsManager, s) : 0;
            return true;
        });
    }
    // The size is that of the full structure whatever the number of clients. The caller needs a
    // buffer for all entries and uses `count` to see which are filled.
    return answer(b, &speeds, sizeof speeds);
}

// The policy's missed-beacon threshold (exactly 4 bytes), kept for radio-on
// and sent to the firmware unless the radio is off.
NTSTATUS mLinkQualEvSetBeaconNotificationThreshold(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    const auto* b = event != nullptr && event->payload != nullptr && event->length >= sizeof(OID_REQUEST_BLOCK)
                        ? static_cast<const OID_REQUEST_BLOCK*>(event->payload)
                        : nullptr;
    if (service == nullptr || flow == nullptr || b == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (event->id != MMAC_EV_SET_BEACON_NOTIFICATION_THRESHOLD || b->buffer == nullptr || b->length != sizeof(ULONG))
        return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    // Stored before the radio state is looked at, so a threshold set while the radio is off is not
    // lost. That case then succeeds without a command.
    std::memcpy(&c->beaconMissThreshold, b->buffer, sizeof(ULONG));
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    if (ord(mib, MIB_ORD_RADIO_OFF) != 0) return STATUS_SUCCESS;
    // The value is placed in the flow's memory and not on the stack, and the command carries both
    // the pointer and the flow.
    auto* threshold = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (threshold == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *threshold = c->beaconMissThreshold;
    HOST_CMD cmd{static_cast<UCHAR>(HC_BEACON_NOTIFICATION_THRESHOLD), static_cast<USHORT>(sizeof(ULONG)), threshold, 0,
                 flow};
    return mmacAlSendCommandEx(service->fp, &cmd, nullptr, service, nullptr, __func__);
}

NTSTATUS mLinkQualEvuCodeIndicationStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = mibOrdTblSet(mib->ordTbl, MIB_ORD_RX_AIR_TIME, c->trafficCounters[1]);
    if (s == STATUS_SUCCESS) s = mibOrdTblSet(mib->ordTbl, MIB_ORD_TX_MEDIUM_TIME, c->trafficCounters[0]);
    // Leaving here skips the zeroing below, so after a failed ordinal write the counters go on
    // adding up until the next statistics event.
    if (s != STATUS_SUCCESS) return s;
    // The statistics collector adds to both words with interlocked operations.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&c->trafficCounters[0]), 0);
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&c->trafficCounters[1]), 0);
    // The estimate is refreshed before the payload is examined, so a notification with an unusable
    // payload still updates it. Its failure does not stop the SNR part.
    if (prvmLinkQualOrdinalUpdate(c, flow) != STATUS_SUCCESS) LOG_TRACE();
    if (event->payload == nullptr || event->length < sizeof(HOST_CMD_HDR)) return STATUS_WLAN_BAD_PARAMETER;
    STATISTICS_RECORD record{};
    const auto* payload = static_cast<const UCHAR*>(event->payload) + sizeof(HOST_CMD_HDR);
    // The payload begins with the host-command header, which is skipped in both the pointer and
    // the length. The length test above keeps that subtraction from wrapping.
    if (mhiffTranslateNotification(mib, NTFY_STATISTICS, payload, event->length - sizeof(HOST_CMD_HDR), &record) !=
        STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG a = record.chainSnr[0].value, b = record.chainSnr[1].value, d = record.chainSnr[2].value;
    // Only chains that report a value enter the average: 30, 20 and 0 give 50 / 2 = 25. If all
    // three are 0 the division is skipped and the combined SNR keeps its old value, while the
    // chain ordinals below become 0.
    const ULONG n = (a != 0) + (b != 0) + (d != 0);
    NTSTATUS result = STATUS_SUCCESS;
    if (n != 0) result |= mibOrdTblSet(mib->ordTbl, MIB_ORD_SNR, ((a + b + d) / n) & 0xFF);
    result |= mibOrdTblSet(mib->ordTbl, MIB_ORD_SNR_CHAIN_A, a);
    result |= mibOrdTblSet(mib->ordTbl, MIB_ORD_SNR_CHAIN_B, b);
    result |= mibOrdTblSet(mib->ordTbl, MIB_ORD_SNR_CHAIN_C, d);
    if (result != STATUS_SUCCESS) LOG_TRACE();
    return result;
}

NTSTATUS mLinkQualEvConsiderPMDisabled(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    bool hot = false, rxBusy = false;
    {
        KIRQL irql;
        // The lock covers the previous totals, their time and the mode as one unit, so that a
        // difference is formed from values of the same run.
        KeAcquireSpinLock(&c->cpuTptLock, &irql);
        NTSTATUS failed = STATUS_SUCCESS;
        const ULONG tx = ord(mib, MIB_ORD_TX_BYTES_TOTAL, &failed);
        const ULONG rx = ord(mib, MIB_ORD_RX_FRAGMENTED_BYTES, &failed);
        // The lock has to be released on this way out too. The previous totals and time are left
        // alone, so the next run measures over the longer interval.
        if (failed != STATUS_SUCCESS) {
            KeReleaseSpinLock(&c->cpuTptLock, irql);
            LOG_TRACE();
            return failed;
        }
        const LONGLONG now = nowTicks();
        // Unsigned subtraction gives the right difference even if a total has wrapped once: from
        // 0xFFFFFF00 to 0x00000100 is 512 bytes.
        const ULONG delta = (tx - c->cpuTptPreviousTx) + (rx - c->cpuTptPreviousRx);
        const ULONG kbps = prvmLinkQualCpuTptKbps(delta, now - c->cpuTptPreviousTime);
        c->cpuTptPreviousTx = tx;
        c->cpuTptPreviousRx = rx;
        c->cpuTptPreviousTime = now;
        // Two limits keep the mode from flipping. With 8000 and 6000, 8500 switches it on, 7000
        // leaves it as it was and 5900 switches it off. `hot` and `rxBusy` can become true only
        // while the mode is on.
        if (kbps < c->cpuTptLower) {
            c->highTputMode = 0;
        } else if (kbps > c->cpuTptUpper || c->highTputMode == 1) {
            rxBusy = ord(mib, MIB_ORD_RX_MPDU_STAT_1362) > 0;
            const auto* tesk = static_cast<const TESK_CONTEXT*>(c->nicLayer);
            hot = tesk != nullptr && (tesk->config.flags & TESK_CFG_SHADOW_REGS) == 0;
            c->highTputMode = 1;
        }
        KeReleaseSpinLock(&c->cpuTptLock, irql);
    }
    // The receive count is cleared on every run that gets this far, also when the mode is off, so
    // the next run sees only what arrived since.
    mibOrdTblSet(mib->ordTbl, MIB_ORD_RX_MPDU_STAT_1362, 0);
    UCHAR dense = 0;
    // If the interrupt load cannot be read it counts as not dense, so a failed read does not by
    // itself speak against power save.
    if (teskGetInterruptLoad(static_cast<TESK_CONTEXT*>(c->nicLayer), &dense) != STATUS_SUCCESS) dense = 0;
    // The request lives in the flow's memory with its buffer and counters.
    struct PowerRequest {
        // The block holds pointers to the vote and the counters beside it. Keeping all of them in
        // one flow allocation makes those pointers outlast this function, which the posted event
        // needs.
        OID_REQUEST_BLOCK block;
        POWER_MGMT_STATE_REQUEST vote;
        ULONG done, written, needed;
    };
    auto* r = static_cast<PowerRequest*>(cfAllocate(flow, sizeof(PowerRequest)));
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(r, 0, sizeof *r);
    // The first vote is withdrawn by high throughput on hardware without the shadow-register flag
    // or by a dense interrupt load. The second is withdrawn only by receive traffic in
    // high-throughput mode.
    r->vote.voteA = !hot && dense == 0 ? 1 : 0;
    r->vote.voteB = rxBusy ? 0 : 1;
    r->vote.requester = kCpuTptRequester;
    r->block.oid = OID_ZWLAN_POWER_MGMT_STATE;
    r->block.buffer = &r->vote;
    r->block.length = sizeof r->vote;
    r->block.bytesDone = &r->done;
    r->block.bytesWritten = &r->written;
    r->block.bytesNeeded = &r->needed;
    r->block.requestType = ZELVO_DEC_SET;
    // Only the block is passed as the event's payload; the receiver reaches the vote and the
    // counters through its pointers. The result says whether the event was posted, not how the
    // power service answered.
    return cfCreateAndPostEvent(flow, MMAC_EV_OID_POWER_MGMT_STATE, 0, &r->block, sizeof r->block);
}
