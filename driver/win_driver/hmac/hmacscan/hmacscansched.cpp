// When the scan service scans in the background: the reschedule of the next
// background trigger and the allowance check of a scan.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacscan/hmacscanjob.h"
#include "hmac/hmacscan/hmacscanprv.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "mmac/mmacpower/mmacpower.h"
#include "wvx/ndisoid.h"

namespace {

// Works out the delay until the next background scan and decides whether a scan may run now. Both
// paths read the connection policy and, for an associated station, may weigh traffic load against
// the freshness kept in the context. The reschedule ends in one delayed HMAC_EV_SCAN_TRIGGER and
// uses up the osRequestedScan flag. The allowance check also leaves the scan's time limits in the
// ordinal table.
constexpr ULONG kIntervalQuickMs = 500;
constexpr ULONG kIntervalDefaultMs = 64000;
constexpr ULONG kIntervalLongMs = 120000;
constexpr ULONG kIntervalLongestMs = 180000;
constexpr ULONG kIntervalUnassociatedMs = 5000;
constexpr ULONG kIntervalAfterStartMs = 22000;
constexpr ULONGLONG kStartShort = 60ull * 10000000, kStartLong = 120ull * 10000000;  // 100 ns
constexpr UCHAR kPowerLevelLow = 4, kPowerLevelLowest = 5;
constexpr ULONG kLoadLight = 1, kLoadMedium = 2, kLoadQos = 5;
constexpr ULONG kFreshnessNone = 0, kFreshnessSome = 1, kFreshnessMore = 2;

ULONGLONG prvNow() {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// A missing table or a failed write is only logged, so callers go on without knowing the value was
// not stored.
void prvSetOrdinal(HSCN_CONTEXT* c, ULONG ordinal, ULONG value) {
    if (c->header.ordTbl == nullptr || mibOrdTblSet(c->header.ordTbl, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}

}  // namespace

bool prvHscnReadPolicy(HSCN_CONTEXT* c, CONNECTION_POLICY* policy) {
    std::memset(policy, 0, sizeof *policy);
    // Preset for the case that there is no MIB: callers that ignore the result then see nonzero
    // flags and take the branch without load checks.
    policy->flags = 1;
    MIB* mib = fpGetMib(c->header.fp);
    return mib != nullptr &&
           mibOrdVarLenTblGetLocked(mib, MIB_VORD_ACTIVE_POLICY, sizeof *policy, policy) == STATUS_SUCCESS;
}

NTSTATUS prvHscnReschedule(HSCN_CONTEXT* c, CURRENT_FLOW* flow, ULONG reason) {
    CONNECTION_POLICY policy;
    prvHscnReadPolicy(c, &policy);
    MPM_POWER_SOURCE_ANSWER source{};
    ULONG written = 0, needed = 0;
    // Stays 1 if the query fails, which counts as a nonzero power source and so never lengthens
    // the interval.
    USHORT power = 1;
    if (hmacAlPtQueryInformation(c->header.fp, OID_ZELVO_POWER_SOURCE, &source, sizeof source, &written,
                                 &needed) == STATUS_SUCCESS)
        power = static_cast<USHORT>(source.words & 0xFFFF);
    MPM_POWER_STATE_ANSWER state{};
    if (hmacAlPtQueryInformation(c->header.fp, OID_ZWLAN_POWER_MGMT_STATE, &state, sizeof state, &written,
                                 &needed) != STATUS_SUCCESS) {
        LOG_TRACE();
        // Leaves before anything is posted, so no trigger is pending from this call and
        // osRequestedScan keeps its value.
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR level = static_cast<UCHAR>(state.level & 0xFF);
    ULONG interval = kIntervalDefaultMs;
    if (policy.flags != 0) {
        if (c->associated == 0 && power == 0) {
            if (level == kPowerLevelLow) interval = kIntervalLongMs;
            else if (level == kPowerLevelLowest) interval = kIntervalLongestMs;
        }
    } else if (c->associated != 0) {
        if (policy.infrastructureMode == POLICY_MODE_INFRASTRUCTURE) {
            const ULONG load = prvHscnGetTrafficLoad(c, flow);
            const ULONG f = c->freshness;
            // Freshness must fit the load: medium load with freshness 1 gives 120 s, medium load
            // with freshness 0 stays at 64 s.
            if ((load == kLoadLight && f == kFreshnessNone) || (load == kLoadMedium && f == kFreshnessSome) ||
                (load == kLoadQos && (f == kFreshnessSome || f == kFreshnessMore)))
                interval = kIntervalLongMs;
        }
        // Doubles whatever was chosen above: 64 s becomes 128 s, 120 s becomes 240 s.
        if ((c->scanMode & HSCN_MODE_LP_ENABLED) != 0 && level == kPowerLevelLowest) interval *= 2;
    } else if (power != 0) {
        interval = kIntervalUnassociatedMs;
    } else {
        // Shorter intervals in the first two minutes after the NIC came up.
        const ULONGLONG since = prvNow() - c->resetTimes[0];
        // 30 s after the reset gives 5 s, 90 s gives 22 s, 150 s gives 64 s. If the clock was set
        // back behind the reset time, the unsigned difference wraps to a huge value and the
        // default applies.
        interval = since < kStartShort ? kIntervalUnassociatedMs
                   : since < kStartLong ? kIntervalAfterStartMs : kIntervalDefaultMs;
    }
    // A one-shot request: it is cleared here and outranks the quick reschedule.
    if (c->osRequestedScan == 1) {
        c->osRequestedScan = 0;
        interval = 0;
    } else if (reason == HSCN_RESCHEDULE_QUICK) {
        interval = kIntervalQuickMs;
    }
    // Applied last, so a nonzero fixed setting replaces even the 0 of an operating system request
    // or the 500 ms of a quick one.
    const ULONG fixed = c->associated != 0 ? c->fixAssociatedScanFreq : c->fixDisassociatedScanFreq;
    if (fixed != 0) interval = fixed;
    const NTSTATUS s = cfCreateAndPostDelayedEvent(flow, HMAC_EV_SCAN_TRIGGER, 0, nullptr, 0, interval, 0);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// The order of the tests matters: the force mode wins over the low-priority override, which stops
// only scans not asked for by the operating system.
bool prvHscnIsScanAllowed(HSCN_CONTEXT* c, CURRENT_FLOW* flow, bool fromOs) {
    if ((c->scanMode & HSCN_MODE_FORCE_AT_ANY_CASE) != 0) return true;
    if (c->lowPriorityOverride != 0 && !fromOs) return false;
    if (c->header.ordTbl == nullptr || c->header.ordVarLenTbl == nullptr) return true;
    if (c->associated == 0) return true;
    // Both limits go back to their defaults before the policy is read, so that the early return
    // below does not leave values from an earlier check in force.
    prvSetOrdinal(c, MIB_ORD_SCAN_MAX_OUT_OF_CHANNEL, HSCN_MAX_OUT_OF_CHANNEL_DEFAULT);
    prvSetOrdinal(c, MIB_ORD_SCAN_SUSPEND_TIME, HSCN_SUSPEND_TIME_DEFAULT);
    CONNECTION_POLICY policy;
    if (!prvHscnReadPolicy(c, &policy) || policy.flags != 0) return true;
    const ULONG load = prvHscnGetTrafficLoad(c, flow);
    ULONG outOfChannel = HSCN_MAX_OUT_OF_CHANNEL_DEFAULT, suspend = HSCN_SUSPEND_TIME_DEFAULT;
    bool allowed = true;
    prvHscnLookupFreshnessControlTbl(c->freshness, load, fromOs, policy.infrastructureMode == POLICY_MODE_INFRASTRUCTURE,
                                     &allowed, &outOfChannel, &suspend);
    // Written even when the scan is refused; default values are skipped because they were stored
    // above.
    if (outOfChannel != HSCN_MAX_OUT_OF_CHANNEL_DEFAULT) prvSetOrdinal(c, MIB_ORD_SCAN_MAX_OUT_OF_CHANNEL, outOfChannel);
    if (suspend != HSCN_SUSPEND_TIME_DEFAULT) prvSetOrdinal(c, MIB_ORD_SCAN_SUSPEND_TIME, suspend);
    return allowed;
}

