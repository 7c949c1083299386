// Link monitoring: the 200-ms tick that computes the signal, transmit-rate
// and packet-error-rate triggers, the triggers other services set, roaming
// prevention and the roam-scan timer; each tells the roaming machine.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "mmac/mmacal/mmacordinals.h"
#include "wvx/ndisoid.h"

namespace {

// The tick drops these three triggers every time but recomputes only the signal one, so a
// missed-beacon or scan-failure bit set through hPolicySetRoamingTriggerEv lasts until the next
// tick that finds an active BSS entry. The rate and packet-error bits are cleared separately,
// because the latter must survive between its 20-second samples.
constexpr ULONG kTickClearedTriggers =
    matchingBit(MATCHING_RSSI) | matchingBit(MATCHING_MISSED_BEACONS) | matchingBit(MATCHING_SCAN_FAILURE);
constexpr ULONGLONG kSystemTimePerSecond = 10000000;  // 100-ns units
constexpr ULONG kPerIntervalSec = 20;
constexpr ULONG kPerMinimumFrames = 10;
constexpr ULONG kPercent = 100;
constexpr ULONG kRateUnitsPerMbps = 10;  // thresholds are in 100 kbit/s
constexpr ULONG kProtocolOfdm = 1, kProtocolBoth = 2;
constexpr ULONG kCriterionBits = 32;

// The cast holds only while the service header sits at the very start of the policy context.
POLICY_MANAGER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(s); }

ULONGLONG prvNow() {
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// The packet error rate over the last interval: the first tick takes the
// baseline, later ones at least 20 s apart compare against it. Counters
// that went backwards (their statistics were reset) only start a new
// baseline. Returns the status of the counter queries.
NTSTATUS prvPacketErrorRate(POLICY_MANAGER_CONTEXT* c) {
    const ULONGLONG now = prvNow();
    // Setting perFirstSample to 1 restarts the measurement: the old trigger is dropped and no rate
    // is computed until a full interval has passed.
    if (c->perFirstSample == 1) {
        c->activeRoamTriggers &= ~matchingBit(MATCHING_PACKET_ERROR_RATE);
        c->perSampleTime = now;
        c->perFirstSample = 0;
        ULONG tx = 0, retries = 0;
        const NTSTATUS s = prvhPolicyLowerOrd(c, MIB_ORD_TX_UNICAST_SUCCESS_COUNT, &tx) |
                           prvhPolicyLowerOrd(c, MIB_ORD_DOT11_RETRY_COUNT, &retries);
        if (s == STATUS_SUCCESS) {
            c->perBaselineTx = tx;
            c->perBaselineRetries = retries;
        }
        return s;
    }
    // System time can be set back; counting that as zero elapsed seconds keeps the unsigned
    // subtraction from wrapping to a huge interval.
    const ULONGLONG elapsed = now >= c->perSampleTime ? (now - c->perSampleTime) / kSystemTimePerSecond : 0;
    // Between samples the trigger bit keeps the result of the last one.
    if (elapsed < kPerIntervalSec) return STATUS_SUCCESS;
    // The interval restarts before the counters are read, so a failed query is retried only after
    // another 20 seconds and leaves the trigger as it was.
    c->perSampleTime = now;
    ULONG tx = 0, retries = 0;
    const NTSTATUS s = prvhPolicyLowerOrd(c, MIB_ORD_TX_UNICAST_SUCCESS_COUNT, &tx) |
                       prvhPolicyLowerOrd(c, MIB_ORD_DOT11_RETRY_COUNT, &retries);
    if (s != STATUS_SUCCESS) return s;
    c->activeRoamTriggers &= ~matchingBit(MATCHING_PACKET_ERROR_RATE);
    // With no new frames there is nothing to divide by. The baselines stay, so retries seen
    // meanwhile count towards the next sample that has traffic.
    if (tx == c->perBaselineTx) return STATUS_SUCCESS;
    if (tx < c->perBaselineTx || retries < c->perBaselineRetries) {
        c->perBaselineTx = tx;
        c->perBaselineRetries = retries;
        return STATUS_SUCCESS;
    }
    const ULONG sent = tx - c->perBaselineTx;
    // Retries per hundred delivered frames, rounded down: 200 frames with 31 retries give 15. One
    // frame can be retried several times, so the value may exceed 100.
    const ULONG per = (retries - c->perBaselineRetries) * kPercent / sent;
    c->perBaselineTx = tx;
    c->perBaselineRetries = retries;
    c->packetErrorRate = per;
    // The rate is stored even for a small sample, but fewer than 10 frames cannot raise the
    // trigger.
    if (per >= c->perThreshold && sent >= kPerMinimumFrames)
        c->activeRoamTriggers |= matchingBit(MATCHING_PACKET_ERROR_RATE);
    return STATUS_SUCCESS;
}

}  // namespace

// Returns the configured minimum rate for the entry's band, capped at the best rate both sides
// support, so that a slow access point is not held to a rate it cannot reach. With a common
// maximum of 54 Mbit/s the cap is 540: a threshold of 600 becomes 540, while 110 stays. A null
// entry, unreadable rates or another band give 0.
ULONG prvhPolicyGetTxRateThreshold(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* entry) {
    if (entry == nullptr) return 0;
    UTIL_SUPPORTED_RATES rates{};
    UCHAR unrecognised = 0;
    if (utilGetSupportedRatesOrDefaultFromTable(entry->ieMap, entry->key.band, &rates, &unrecognised) !=
        STATUS_SUCCESS)
        return 0;
    ULONG htMask = 0;
    // The copy is as long as the source array, so htMcs must not grow beyond the four bytes of
    // htMask.
    std::memcpy(&htMask, rates.htMcs, sizeof rates.htMcs);
    ULONG mbps = 0;
    if (utilGetMaxCommonRateMbps(rates.rateSetMask, c->supportedRates, htMask, c->htRates, &mbps) != STATUS_SUCCESS)
        mbps = 0;
    const ULONG cap = mbps * kRateUnitsPerMbps;
    auto least = [cap](ULONG threshold) { return threshold < cap ? threshold : cap; };
    if (entry->key.band == POLICY_BAND_24) {
        const ULONG protocol = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_ANY);
        return least(protocol == kProtocolOfdm || protocol == kProtocolBoth ? c->minTxRateThresholdG
                                                                            : c->minTxRateThresholdB);
    }
    if (entry->key.band == POLICY_BAND_52) return least(c->minTxRateThresholdA);
    return 0;
}

HPOLICY_HANDLER(hPolicyRoamTriggerTimerEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* e = nullptr;
    // The lookup can fail with the locks already held, and only the locked flag tells. Without an
    // active entry the tick leaves the triggers alone and sends no event.
    if (prvhPolicyGetActiveBssEntry(c, nullptr, &e, &set, &locked, TRUE, __func__) != STATUS_SUCCESS) {
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    c->activeRoamTriggers &= ~kTickClearedTriggers;
    signed char apThreshold = 0;
    // A threshold supplied for this access point takes precedence over the general one.
    const LONG threshold =
        hPolicyS51GetApRoamRssiThreshold(c, &e->key, &apThreshold) ? LONG{apThreshold} : c->roamRssiThreshold;
    // Equality counts as weak: with a threshold of -75, a link at -75 or -80 sets the bit and one
    // at -74 does not.
    if (threshold >= e->linkRssi) c->activeRoamTriggers |= matchingBit(MATCHING_RSSI);
    c->activeRoamTriggers &= ~matchingBit(MATCHING_ESTIMATED_TX_RATE);
    const ULONG estimated = static_cast<ULONG>(hPolicyMatchBlock(e)->values[MATCHING_ESTIMATED_TX_RATE]);
    // The estimate is in Mbit/s and is scaled to the threshold's unit: an estimate of 5 becomes 50
    // and triggers against a threshold of 60.
    if (prvhPolicyGetTxRateThreshold(c, e) >= estimated * kRateUnitsPerMbps)
        c->activeRoamTriggers |= matchingBit(MATCHING_ESTIMATED_TX_RATE);
    const NTSTATUS s = prvPacketErrorRate(c);
    // Masking comes last so that it covers the bits computed above as well as those set by other
    // services.
    c->activeRoamTriggers &= c->roamTriggerMask;
    // The result is taken while the lock is held, since the trigger bits may change once it is
    // released.
    const bool triggered = c->activeRoamTriggers != 0;
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    hPolicySetRoamEvent(triggered ? ROAM_EVENT_ROAM_TRIGGER : ROAM_EVENT_REMOVE_ROAM_TRIGGER, c, flow, nullptr);
    // A failed counter query does not stop the tick; its status is reported after the event has
    // gone out.
    return s;
}

HPOLICY_HANDLER(hPolicySetRoamingTriggerEv) {
    // The event id is checked first, so a wrong id yields invalid data even when other arguments
    // are null.
    if (event != nullptr && event->id != HMAC_EV_SET_ROAMING_TRIGGER && event->id != HMAC_EV_REMOVE_ROAMING_TRIGGER)
        return NDIS_STATUS_INVALID_DATA;
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(ULONG))
        return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    ULONG criterion = 0;
    std::memcpy(&criterion, event->payload, sizeof criterion);
    const bool set = event->id == HMAC_EV_SET_ROAMING_TRIGGER;
    MIB_LOCK_SET locks{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* e = nullptr;
    if (prvhPolicyGetActiveBssEntry(c, nullptr, &e, &locks, &locked, TRUE, __func__) != STATUS_SUCCESS) {
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &locks, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    // The remainder keeps the shift within the 32-bit mask; criterion 33, for example, lands on
    // bit 1.
    const ULONG bit = 1u << (criterion % kCriterionBits);
    if (set)
        c->activeRoamTriggers |= bit;
    else
        c->activeRoamTriggers &= ~bit;
    prvhPolicyReleaseMibAndPolicyLock(c, &locks, __func__);
    hPolicySetRoamEvent(set ? ROAM_EVENT_ROAM_TRIGGER : ROAM_EVENT_REMOVE_ROAM_TRIGGER, c, flow, nullptr);
    return STATUS_SUCCESS;
}

// Keeps a count rather than a flag, so overlapping requests nest: after two non-zero payloads and
// one zero, the count is still 1. A surplus release stops at zero instead of wrapping.
HPOLICY_HANDLER(hPolicyRoamingPreventEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_ROAMING_PREVENT || event->payload == nullptr || event->length < sizeof(ULONG))
        return STATUS_UNSUCCESSFUL;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    ULONG prevent = 0;
    std::memcpy(&prevent, event->payload, sizeof prevent);
    NdisAcquireSpinLock(&c->policyLock);
    if (prevent != 0)
        ++c->roamPreventCount;
    else if (c->roamPreventCount != 0)
        --c->roamPreventCount;
    NdisReleaseSpinLock(&c->policyLock);
    return STATUS_SUCCESS;
}

// Only passes the timer expiry on to the roaming machine; the event must be present, but its
// contents are not read.
HPOLICY_HANDLER(hPolicyRoamScanTimerEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    hPolicySetRoamEvent(ROAM_EVENT_SCAN_TIMER, prvContext(service), flow, nullptr);
    return STATUS_SUCCESS;
}
