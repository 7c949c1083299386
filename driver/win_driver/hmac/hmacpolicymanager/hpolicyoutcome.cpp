// What follows an attempt to connect and what ends a connection: association
// success and failure, the borderline access point, terminations, the
// invalidation of the policy, encryption ready, the radio state and the
// missed beacons of the link.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "tesk/mhiff.h"
#include "wvx/ndisoid.h"

namespace {

constexpr ULONG kFailureStatusBorderline = 6, kFailureStatusConcluded = 9;
// With the exclude list reporting 2 failures, a borderline status starts a count for that access
// point. Counts 1, 2 and 3 each bring a retry, and the fourth excludes it.
constexpr ULONG kBorderlineFailures = 2, kBorderlineLimit = 4;
constexpr ULONG kConnStatusBorderline = 0x80000004;
constexpr ULONG kConnStatusPhyDisabled = 4, kConnStatusRadioOff = 3, kConnStatusEngine = 2;
constexpr ULONG kConnStatusSuspendedNoPenalty = 0x10001;
constexpr ULONG kRogueReasonBit = 0x2;
// The cap on the missed-beacon limit in hPolicyConsecMissedBcons. The configured thresholds can
// lower the limit but not raise it above 19.
constexpr ULONG kMissedLimitMax = 19;
constexpr ULONG kMissedCountOffset = 4;
constexpr ULONG kPhyStateBytes = sizeof(HMAC_PHY_STATE_BLOCK);
constexpr ULONG kMsPerSecond = 1000;

POLICY_MANAGER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(s); }

// The common entry test of the handlers here: a null argument gives STATUS_WLAN_BAD_PARAMETER, a
// foreign event STATUS_UNSUCCESSFUL. Callers return the failure at once, before they touch the
// context.
NTSTATUS prvCheck(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e, ULONG id) {
    if (s == nullptr || flow == nullptr || e == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    return e->id == id ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Compares the raw bytes of the whole structure, padding included. A key therefore counts as zero
// only if it was cleared as memory, as the memset in prvhPolicyTerminateConnection does when it is
// given no key.
bool prvIsZeroKey(const MIB_BSS_KEY& key) {
    const auto* b = reinterpret_cast<const UCHAR*>(&key);
    for (ULONG i = 0; i < sizeof key; ++i)
        if (b[i] != 0) return false;
    return true;
}

// The handlers of an association's life.
const FP_EVENT_TABLE_ROW kConnectionEvents[] = {
    {HMAC_EV_CONSEC_MISSED_BCONS, hPolicyConsecMissedBcons},
    {HMAC_EV_ROAM_TRIGGER_TIMER, hPolicyRoamTriggerTimerEvent},
    {HMAC_EV_SET_ROAMING_TRIGGER, hPolicySetRoamingTriggerEv},
    {HMAC_EV_REMOVE_ROAMING_TRIGGER, hPolicySetRoamingTriggerEv},
    {HMAC_EV_ROAM_SCAN_TIMER, hPolicyRoamScanTimerEvent},
};

// The reaction to one termination reason.
struct TerminationReaction {
    ULONG reason;
    // A bit number, not a mask: the handler shifts 1 by it, so 7 becomes 0x80 and 17 becomes
    // 0x20000. Since 0 stands for no exclusion, bit 0 cannot be named in this table.
    ULONG excludeBit;  // 0 none
    // Nonzero sets reconnectAfterLoss, which the next association success clears. It does not
    // decide whether the policy is examined again.
    UCHAR reconnect;
    // Handed as the flag to prvhPolicyExamineActivePolicy when the general branch of the
    // termination handler asks for an examination.
    UCHAR firstSelection;  // 1 first, 0 a new selection
    // The indication posted at the end of the termination handler. Channel switch and roam do not
    // use it: the first substitutes the implicit event, the second returns earlier.
    ULONG crad;
};
constexpr ULONG kNoExclusion = 0;
constexpr TerminationReaction kReactions[] = {
    {TERM_REASON_AUTH_REFUSED, 1, 1, 1, CRAD_EVENT_CONNECTION_TERMINATED_ASSC_FAIL},
    {TERM_REASON_ENGINE, 7, 1, 1, CRAD_EVENT_CONNECTION_TERMINATED_YRN},
    {TERM_REASON_RECONNECT, kNoExclusion, 0, 1, CRAD_EVENT_CONNECTION_TERMINATED},
    {17, 17, 1, 1, CRAD_EVENT_CONNECTION_TERMINATED_ASSC_FAIL},
    {22, 22, 1, 1, CRAD_EVENT_CONNECTION_TERMINATED_ASSC_FAIL},
    {18, 18, 1, 1, CRAD_EVENT_CONNECTION_TERMINATED},
    {19, 19, 1, 1, CRAD_EVENT_CONNECTION_TERMINATED},
    {20, 20, 1, 1, CRAD_EVENT_CONNECTION_TERMINATED},
    {21, 21, 1, 1, CRAD_EVENT_CONNECTION_TERMINATED},
    {23, 23, 1, 1, CRAD_EVENT_CONNECTION_TERMINATED},
    {24, 24, 1, 1, CRAD_EVENT_CONNECTION_TERMINATED},
    {25, 25, 1, 1, CRAD_EVENT_CONNECTION_TERMINATED},
    {28, kNoExclusion, 1, 1, CRAD_EVENT_CONNECTION_TERMINATED},
    {TERM_REASON_POLICY_CHANGE, kNoExclusion, 0, 1, CRAD_EVENT_CONNECTION_TERMINATED},
    {32, kNoExclusion, 0, 1, CRAD_EVENT_CONNECTION_TERMINATED},
    {TERM_REASON_NEW_POLICY, kNoExclusion, 0, 1, CRAD_EVENT_CONNECTION_TERMINATED},
};
// The reaction to a reason without a row: no exclusion, no reconnect mark, a new selection and the
// plain termination event.
constexpr TerminationReaction kDefaultReaction = {0, kNoExclusion, 0, 0, CRAD_EVENT_CONNECTION_TERMINATED};

// Returns a reference into the static tables, so the result stays valid after the call. The first
// matching row wins, which makes a second row for the same reason ineffective.
const TerminationReaction& prvReaction(ULONG reason) {
    for (const TerminationReaction& r : kReactions)
        if (r.reason == reason) return r;
    return kDefaultReaction;
}

// Removes the handlers first and then cancels the two delayed events, since unregistering a
// handler and cancelling a pending timer are separate steps. An event added to the table that is
// also posted with a delay needs its own cancel here.
void prvUnregisterConnectionEvents(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    utilUnregisterEventTable(&c->header, kConnectionEvents, sizeof kConnectionEvents / sizeof kConnectionEvents[0]);
    cfCancelDelayedEvent(flow, HMAC_EV_ROAM_TRIGGER_TIMER);
    cfCancelDelayedEvent(flow, HMAC_EV_ROAM_SCAN_TIMER);
}

// The first exchange turns terminationPending from 1 to 0 and returns the old value, so one caller
// per pending termination gets past it. The second swaps 1 for 1, which is just an atomic read.
// The pending mark is used up even when no RF request is outstanding.
void prvReleaseRfIfTerminating(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    if (InterlockedCompareExchange(&c->terminationPending, 0, 1) == 1 &&
        InterlockedCompareExchange(&c->coexRfRequested, 1, 1) == 1) {
        prvhPolicyCoexReleaseRF(c, flow);
        InterlockedExchange(&c->coexRfRequested, 0);
    }
}

}  // namespace

// ---- Association success and failure ------------------------------------------------------------
HPOLICY_HANDLER(hPolicyAssociationSuccessEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_ASSOCIATION_SUCCESS);
    if (s != STATUS_SUCCESS) return s;
    if (event->payload == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    c->connectionStartPending = 0;
    prvhPolicySetOrd(c, MIB_ORD_POLICY_SUSPENDED, 0);
    c->attemptConcluded = 1;
    c->reconnectAfterLoss = 0;
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* active = nullptr;
    CONNECTION_POLICY* policy = nullptr;
    prvhPolicyGetActivePolicyAndBssActiveOrCandidate(c, &policy, nullptr, &active, TRUE, FALSE, &set, &locked, TRUE,
                                                     __func__);
    if (!locked || policy == nullptr) {
        // The helper can return with the locks held but without a policy, so this failure path has
        // to release them itself.
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    // A success that arrives in another state changes neither the state nor the connection status
    // and is not indicated; the bookkeeping and registrations below still run.
    if (c->state == POLICY_MANAGER_MATCHING_POLICY || c->state == POLICY_MANAGER_RE_MATCHING_POLICY) {
        prvhPolicySetState(c, POLICY_MANAGER_POLICY_APPLIED, __func__);
        prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, 0);
        hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_ASSOCIATION_SUCCESS, event->payload);
    }
    // One memset clears the key and the count behind it, so borderlineCount has to stay directly
    // after borderlineKey in the context. A successful association ends the borderline sequence.
    std::memset(&c->borderlineKey, 0, sizeof c->borderlineKey + sizeof c->borderlineCount);
    if (active != nullptr) c->associatedBssKey = active->key;
    // Taken as a value while the lock is held, because the policy pointer is not used after the
    // release.
    const bool infrastructure = policy->infrastructureMode == POLICY_MODE_INFRASTRUCTURE;
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    NTSTATUS result = STATUS_SUCCESS;
    if (!infrastructure) {
        // Without an infrastructure beacon interval to scale by, the missed-beacon threshold
        // applies as configured.
        c->beaconMissMultiplier = 1;
        fpRegisterEvent(service->fp, HMAC_EV_STATION_TABLE_CHANGED, service->serviceIndex,
                        hPolicyStationTableChangedEvent);
    } else {
        c->perFirstSample = 1;
        ULONG interval = 0, unit = 0;
        // Both statuses are ORed together, so the handler returns STATUS_SUCCESS only if both
        // reads succeeded. A failed read does not stop the registrations below.
        result |= prvhPolicyLowerOrd(c, MIB_ORD_BEACON_INTERVAL, &interval);
        result |= prvhPolicyLowerOrd(c, MIB_ORD_TIMING_UNIT, &unit);
        // The interval feeds the multiplier below, which is the whole number of timing units in it
        // plus one. With a unit of 100, an interval of 100 gives 200 / 100 = 2 and an interval of
        // 250 gives 350 / 100 = 3.
        c->beaconInterval = static_cast<USHORT>(interval);
        // An earlier association without infrastructure registers this handler, so it is removed
        // when the link turns out to be an infrastructure one.
        fpUnregisterEvent(service->fp, HMAC_EV_STATION_TABLE_CHANGED, service->serviceIndex);
        fpRegisterEvent(service->fp, HMAC_EV_CONSEC_MISSED_BCONS, service->serviceIndex, hPolicyConsecMissedBcons);
        // A timing unit of 0 would divide by zero: the multiplier stays 1.
        c->beaconMissMultiplier = unit != 0 ? (c->beaconInterval + unit) / unit : 1;
        fpRegisterEvent(service->fp, HMAC_EV_ROAM_TRIGGER_TIMER, service->serviceIndex, hPolicyRoamTriggerTimerEvent);
        if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_ROAM_TRIGGER_TIMER, 0, nullptr, 0, HPOLICY_ROAM_TRIGGER_PERIOD_MS,
                                        1) != STATUS_SUCCESS)
            LOG_TRACE();
    }
    // Both modes get the set and remove events, and one handler serves the two, telling them apart
    // by itself.
    fpRegisterEvent(service->fp, HMAC_EV_SET_ROAMING_TRIGGER, service->serviceIndex, hPolicySetRoamingTriggerEv);
    fpRegisterEvent(service->fp, HMAC_EV_REMOVE_ROAMING_TRIGGER, service->serviceIndex, hPolicySetRoamingTriggerEv);
    return result;
}

// Decides what a failed attempt costs the candidate: a limited number of borderline retries, or an
// entry in the exclude list. It then drops the candidate and, while matching is under way, has the
// policy examined again.
HPOLICY_HANDLER(hPolicyAssociationFailureEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_ASSOCIATION_FAILURE);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    UCHAR kind = 0;
    ULONG status = 0;
    // The payload carries the kind in byte 0 and the status in bytes 4 to 7. If it is absent or
    // shorter than 8 bytes both stay 0, which is neither the borderline nor the concluded status,
    // so the failure is handled as an ordinary one.
    if (event->payload != nullptr && event->length >= 8) {
        kind = *static_cast<const UCHAR*>(event->payload);
        std::memcpy(&status, static_cast<const UCHAR*>(event->payload) + 4, sizeof status);
    }
    if (status == kFailureStatusConcluded) c->attemptConcluded = 1;
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* candidate = nullptr;
    CONNECTION_POLICY* policy = nullptr;
    prvhPolicyGetActivePolicyAndBssCandidate(c, &policy, nullptr, &candidate, &set, &locked, TRUE, __func__);
    BOOLEAN changed = FALSE;
    if (locked && policy != nullptr && candidate != nullptr) {
        // A failed allocation costs only the details: the association-failure event is still
        // posted, with a null payload.
        auto* data = static_cast<POLICY_CRAD_ASSOC_FAIL*>(cfAllocate(flow, sizeof(POLICY_CRAD_ASSOC_FAIL)));
        if (data != nullptr) {
            std::memset(data, 0, sizeof *data);
            data->kind = kind;
            data->key = candidate->key;
        } else {
            LOG_TRACE();
        }
        hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_ASSOCIATION_FAIL, data);
        BOOLEAN excluded = FALSE;
        ULONG failures = 0;
        // Asked before this failure is recorded, so the count and the excluded state describe the
        // candidate as it stood beforehand.
        excludeListGetExcludeState(&c->excludeList, &candidate->key, policy->rogueMode & kRogueReasonBit, &failures,
                                   &excluded);
        if (status == kFailureStatusBorderline && !excluded && failures == kBorderlineFailures) {
            // The sequence belongs to one access point. For the same key the count goes on: 2 and
            // 3 post another retry, while 4 is no longer below the limit and leads to the
            // exclusion.
            if (prvhPolicyIsSameBss(&candidate->key, &c->borderlineKey)) {
                ++c->borderlineCount;
                if (c->borderlineCount < kBorderlineLimit) {
                    cfCreateAndPostEvent(flow, HMAC_EV_BORDERLINE_AP, 0, nullptr, 0);
                } else {
                    // The stored key may be wiped before the exclusion because the call below
                    // takes the candidate's own key. A later borderline failure of this access
                    // point starts a new sequence.
                    std::memset(&c->borderlineKey, 0, sizeof c->borderlineKey + sizeof c->borderlineCount);
                    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusBorderline);
                    excludeListAddExcludeReasons(&c->excludeList, flow, &candidate->key, EXCLUDE_REASON_BORDERLINE,
                                                 &changed, nullptr);
                }
            } else {
                // A different access point replaces the remembered one and starts at 1, which
                // discards the count of the former.
                c->borderlineCount = 1;
                c->borderlineKey = candidate->key;
                cfCreateAndPostEvent(flow, HMAC_EV_BORDERLINE_AP, 0, nullptr, 0);
            }
        } else {
            // An ordinary failure is recorded against the candidate. The borderline retries above
            // bypass this, so they do not add to its failures.
            excludeListAddExcludeReasons(&c->excludeList, flow, &candidate->key, EXCLUDE_REASON_ASSOC_FAILED, &changed,
                                         nullptr);
        }
    }
    // Done after the last use of the candidate's key and still under the locks, so that the next
    // examination does not find the failed candidate marked.
    if (c->bssTbl != nullptr && locked) mibBssTblUnSetCandidate(c->bssTbl);
    // Copied before the release, so the decision below rests on the state this failure was handled
    // in.
    const ULONG state = c->state;
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // The change is collected in a flag under the locks and announced after their release.
    hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
    if (state == POLICY_MANAGER_MATCHING_POLICY || state == POLICY_MANAGER_RE_MATCHING_POLICY) {
        s = prvhPolicyPostByte(flow, HMAC_EV_EXAMINE_ACTIVE_POLICY, 0);
        if (s != STATUS_SUCCESS) return s;
    }
    c->reassociating = 0;
    return STATUS_SUCCESS;
}

// Gives a borderline access point a new chance: its failure reason leaves the exclude list, the
// candidate mark is cleared and its entry leaves the BSS table. The access point count is
// refreshed after the deletion, so that it matches the table.
HPOLICY_HANDLER(hPolicyHandleBorderlineAP) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_BORDERLINE_AP);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // A copy, so the exclude list and the table work on a key that does not depend on the context
    // field or on the entry being deleted.
    const MIB_BSS_KEY key = c->borderlineKey;
    BOOLEAN changed = FALSE;
    excludeListRemoveExcludeReasons(&c->excludeList, flow, &key, EXCLUDE_REASON_ASSOC_FAILED, &changed);
    // The status is kept as the handler's result, but a failure here does not hold back the
    // deletion or the notification.
    const NTSTATUS unmark = mibBssTblUnSetCandidate(c->bssTbl);
    mibBssTblDelete(c->bssTbl, &key, nullptr);
    UtilUpdateApCountOrdinal(c->bssTbl, c->ordTbl);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
    if (unmark != STATUS_SUCCESS) LOG_TRACE();
    return unmark;
}

// ---- Terminations -------------------------------------------------------------------------------
NTSTATUS prvhPolicyNotifyResetRequest(POLICY_MANAGER_CONTEXT*, CURRENT_FLOW* flow, ULONG value, ULONG flag) {
    auto* notice = static_cast<POLICY_RESET_NOTICE*>(cfAllocate(flow, sizeof(POLICY_RESET_NOTICE)));
    if (notice == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *notice = {value, flag, 0};
    if (cfCreateAndPostEvent(flow, HMAC_EV_DOT11_RESET_COMPLETED, 0, notice, sizeof *notice) != STATUS_SUCCESS)
        LOG_TRACE();
    return STATUS_SUCCESS;
}

// Starts a termination or, if the state leaves nothing to take down, reports completion at once.
// It acquires the MIB and policy locks itself, which is why prvhPolicyInvalidatePolicy releases
// them before calling.
NTSTATUS prvhPolicyTerminateConnection(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG reason,
                                       const MIB_BSS_KEY* key) {
    auto* r = static_cast<TERMINATE_CONNECTION_REQUEST*>(cfAllocate(flow, sizeof(TERMINATE_CONNECTION_REQUEST)));
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(r, 0, sizeof *r);
    r->reason = reason;
    // Without a key the cleared bytes remain, the form that prvIsZeroKey recognises in a
    // termination record.
    if (key != nullptr) r->key = *key;
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = STATUS_SUCCESS;
    const ULONG state = c->state;
    // While the manager waits for a scan, only these three reasons start a real termination; other
    // reasons take the immediate completion below.
    const bool scanTerminates =
        reason == TERM_REASON_URGENT || reason == TERM_REASON_LEGACY_DISASSOC || reason == TERM_REASON_NEW_POLICY;
    if (state == POLICY_MANAGER_IDLE_WAIT_INIT || state == POLICY_MANAGER_WAITING_FOR_TERMINATION ||
        state == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED || state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED ||
        (state == POLICY_MANAGER_IDLE_WAIT_SCAN && !scanTerminates)) {
        // No termination event will follow on this path, so a pending RF release is settled here
        // instead of in hPolicyConnectionTerminatedEvent.
        prvReleaseRfIfTerminating(c, flow);
        prvhPolicyNotifyResetRequest(c, flow, POLICY_RESET_NOTICE_VALUE, 1);
    } else {
        s = cfCreateAndPostEvent(flow, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, 0, r, sizeof *r);
        // The state changes only once the event is posted. Otherwise the manager would wait for a
        // termination nobody had been asked for.
        if (s == STATUS_SUCCESS) prvhPolicySetState(c, POLICY_MANAGER_WAITING_FOR_TERMINATION, __func__);
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return s;
}

// Brings the state in line when the event is received. For a request from
// prvhPolicyTerminateConnection the state is normally waiting already and the switch leaves it
// alone; idle and radio-off states are not overwritten.
HPOLICY_HANDLER(hPolicyTerminateConnectionEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    switch (c->state) {
    case POLICY_MANAGER_MATCHING_POLICY:
    case POLICY_MANAGER_RE_MATCHING_POLICY:
    case POLICY_MANAGER_POLICY_APPLIED:
    case POLICY_MANAGER_NO_MATCH:
        prvhPolicySetState(c, POLICY_MANAGER_WAITING_FOR_TERMINATION, __func__);
        break;
    default:
        break;
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return STATUS_SUCCESS;
}

// Takes down the link's handlers, then chooses by state and reason between excluding, rescanning,
// creating an IBSS or examining the policy again. Decisions are made under the MIB and policy
// locks, while the follow-up work runs after their release.
HPOLICY_HANDLER(hPolicyConnectionTerminatedEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_CONNECTION_TERMINATED);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // The clean-up and the reset notice come before the payload check, so a record that is missing
    // or too short still stops the timers and reports the reset.
    prvUnregisterConnectionEvents(c, flow);
    prvhPolicyNotifyResetRequest(c, flow, POLICY_RESET_NOTICE_VALUE, 0);
    hPolicyS51ConnectionTerminated(c, flow);
    if (event->payload == nullptr || event->length < sizeof(TERMINATE_CONNECTION_REQUEST)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    TERMINATE_CONNECTION_REQUEST record;
    std::memcpy(&record, event->payload, sizeof record);
    // Consumes the terminationPending mark that prvhPolicyInvalidatePolicy set before it asked for
    // the termination.
    prvReleaseRfIfTerminating(c, flow);
    NdisAcquireSpinLock(&c->policyLock);
    // The branches below judge by this snapshot, taken under the spin lock, and not by the state
    // they set themselves.
    const ULONG state = c->state;
    hPolicyS32DisassociationEvent(&c->ccx);
    NdisReleaseSpinLock(&c->policyLock);
    const TerminationReaction& reaction = prvReaction(record.reason);
    // In these states there is no policy to go back to matching, so the state stays. Apart from
    // the legacy disassociation, only the indication at the end remains to be done.
    if (state == POLICY_MANAGER_IDLE_WAIT_INIT || state == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED ||
        state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED || state == POLICY_MANAGER_POLICY_NOT_DEFINED) {
        if (state == POLICY_MANAGER_POLICY_NOT_DEFINED && record.reason == TERM_REASON_LEGACY_DISASSOC) {
            ULONG done = 0, needed = 0;
            hmacAlPtSetInformation(service->fp, OID_ZWLAN_80211_DISASSOC, nullptr, 0, &done, &needed);
        }
    } else if (record.reason == TERM_REASON_NO_PENALTY && prvhPolicyOrd(c, MIB_ORD_POLICY_SUSPENDED, 0) != 0) {
        // With the policy suspended, a termination without penalty leaves just this status: no
        // exclusion, no state change and no new examination.
        prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusSuspendedNoPenalty);
    } else {
        MIB_LOCK_SET set{};
        BOOLEAN locked = FALSE;
        HMAC_BSS_ENTRY* entry = nullptr;
        CONNECTION_POLICY* policy = nullptr;
        // A zero key names no access point, so the active entry or else the candidate is taken. A
        // real key is looked up, and only when the locks were obtained; entry may stay null either
        // way.
        if (prvIsZeroKey(record.key)) {
            InterlockedExchange(&c->coexRfRequested, 0);
            prvhPolicyGetActivePolicyAndBssActiveOrCandidate(c, &policy, nullptr, &entry, TRUE, TRUE, &set, &locked,
                                                             TRUE, __func__);
        } else {
            // Neither the active nor the candidate: the locks, the policy, then the key's entry.
            prvhPolicyGetActivePolicyAndBssActiveOrCandidate(c, &policy, nullptr, &entry, FALSE, FALSE, &set, &locked,
                                                             TRUE, __func__);
            if (locked) prvhPolicyGetBssEntryByKey(c, &record.key, &entry, nullptr);
        }
        // The branches only note what is to follow. The examination and the IBSS creation start
        // after the locks are released.
        bool examine = false, createIbss = false;
        UCHAR flag = 0;
        BOOLEAN changed = FALSE;
        if (record.reason == TERM_REASON_URGENT) {
            // An urgent termination stops in the no-match state and leaves examine false, so this
            // handler starts no new selection.
            prvhPolicySetState(c, POLICY_MANAGER_NO_MATCH, __func__);
        } else if (record.reason == TERM_REASON_ROAM) {
            // Marks the next connection as a reassociation; hPolicyEncryptionReadyEvent counts it
            // and clears the mark.
            c->reassociating = 1;
            prvhPolicySetState(c, POLICY_MANAGER_MATCHING_POLICY, __func__);
        } else if (record.reason == TERM_REASON_LEGACY_DISASSOC) {
            // The disassociation request goes to the lower MAC below.
        } else if (record.reason == TERM_REASON_CHANNEL_SWITCH) {
            if (policy == nullptr) {
                prvhPolicySetState(c, POLICY_MANAGER_POLICY_NOT_DEFINED, __func__);
            } else if (entry == nullptr || policy->infrastructureMode == POLICY_MODE_INFRASTRUCTURE) {
                prvhPolicySetState(c, POLICY_MANAGER_MATCHING_POLICY, __func__);
            } else if (policy->infrastructureMode == POLICY_MODE_INDEPENDENT) {
                // The priority is calculated anew before the join-only setting decides. A
                // join-only station goes back to matching and examines the policy, while others
                // create the IBSS themselves.
                prvhPolicyCalcBssEntryPriority(c, entry, nullptr);
                if (c->ibssJoinOnly) {
                    prvhPolicySetState(c, POLICY_MANAGER_MATCHING_POLICY, __func__);
                    examine = true;
                } else {
                    createIbss = true;
                }
            } else {
                LOG_TRACE();
            }
        } else {
            if (record.reason == TERM_REASON_ENGINE) prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusEngine);
            // The table's bit number becomes a mask here: for TERM_REASON_ENGINE, 1 << 7 gives
            // 0x80. Without an entry there is no key to exclude, and the rest of the reaction
            // still applies.
            if (reaction.excludeBit != kNoExclusion && entry != nullptr)
                excludeListAddExcludeReasons(&c->excludeList, flow, &entry->key, 1u << reaction.excludeBit, &changed,
                                             nullptr);
            if (reaction.reconnect) c->reconnectAfterLoss = 1;
            prvhPolicySetState(c, POLICY_MANAGER_MATCHING_POLICY, __func__);
            examine = true;
            flag = reaction.firstSelection;
        }
        // Copied under the locks, because the roam scan that uses it starts after the release.
        const MIB_BSS_KEY roamKey = c->roamCandidateKey;
        if (entry != nullptr && entry->mode == HMAC_BSS_MODE_IBSS) {
            // The key is copied out first, since the entry it belongs to is what the deletion
            // removes.
            const MIB_BSS_KEY key = entry->key;
            mibBssTblDelete(c->bssTbl, &key, nullptr);
        }
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
        if (record.reason == TERM_REASON_LEGACY_DISASSOC) {
            ULONG done = 0, needed = 0;
            hmacAlPtSetInformation(service->fp, OID_ZWLAN_80211_DISASSOC, nullptr, 0, &done, &needed);
        }
        if (record.reason == TERM_REASON_ROAM) {
            // A roam posts its own implicit event and returns with the scan's status, so the
            // common indication at the end is not posted as well.
            hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_CONNECTION_TERMINATED_IMPLICIT, event->payload);
            return prvhPolicyMatchingCandidateScan(c, flow, &roamKey);
        }
        if (createIbss) {
            UCHAR none = 0;
            hPolicySetRoamEvent(ROAM_EVENT_CREATE_IBSS, c, flow, &none);
        }
        if (examine) s = prvhPolicyExamineActivePolicy(c, flow, flag);
    }
    // Reached by a roam only through the branches that leave the state alone; it ends there
    // without an indication.
    if (record.reason == TERM_REASON_ROAM) return s;
    const ULONG crad = record.reason == TERM_REASON_CHANNEL_SWITCH ? static_cast<ULONG>(CRAD_EVENT_CONNECTION_TERMINATED_IMPLICIT)
                                                                   : reaction.crad;
    hmacPolicyIndicationsPostCradEvent(c, flow, crad, event->payload);
    return s;
}

// ---- Invalidation and reset -----------------------------------------------------------------------
NTSTATUS prvhPolicyResetPolicyInternals(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    hPolicySetRoamEvent(ROAM_EVENT_RESET, c, flow, nullptr);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* active = prvhPolicyGetActivePolicy(c, &set, &locked, FALSE, __func__);
    if (!locked) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (active != nullptr) prvhPolicyInitUndefPolicy(active);
    mibBssTblUnSetActive(c->bssTbl);
    mibBssTblUnSetCandidate(c->bssTbl);
    prvhPolicySetOrd(c, MIB_ORD_SAFE_MODE_ENABLED, 0);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return STATUS_SUCCESS;
}

// Ends the current policy in stages: the connection, the desired policy, the accumulated SSID and
// finally the internals. The locks are given up between stages, so state read in one stage must
// not be relied on in the next.
NTSTATUS prvhPolicyInvalidatePolicy(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, BOOLEAN keepProprietary,
                                    ULONG connectionStatus, ULONG reason) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    NTSTATUS s = prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__);
    if (s != STATUS_SUCCESS) return s;
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, connectionStatus);
    switch (c->state) {
    case POLICY_MANAGER_IDLE_WAIT_INIT:
        // No connection exists yet, so no termination event would ever consume the mark; the reset
        // is reported directly.
        InterlockedExchange(&c->terminationPending, 0);
        prvhPolicyNotifyResetRequest(c, flow, POLICY_RESET_NOTICE_VALUE, 1);
        break;
    case POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED:
    case POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED:
        prvhPolicyNotifyResetRequest(c, flow, POLICY_RESET_NOTICE_VALUE, 1);
        // The radio stays off, but the manager now remembers that no policy is defined.
        // prvhPolicyRadioOn then goes to the not-defined state instead of restarting the matching.
        prvhPolicySetState(c, POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED, __func__);
        break;
    default: {
        MIB_BSS_KEY key{};
        mibBssTblGetActiveKey(c->bssTbl, &key);
        // Set before the termination is requested, so that whichever path completes it finds the
        // mark and releases the RF. The active key is copied beforehand, as the locks are dropped
        // next.
        InterlockedExchange(&c->terminationPending, 1);
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        // The status is not looked at: the policy is invalidated even if the termination could not
        // be requested.
        prvhPolicyTerminateConnection(c, flow, reason, &key);
        // The released set is replaced by a fresh one before the locks are taken again. If that
        // fails, the function returns without touching the desired policy.
        set = MIB_LOCK_SET{};
        set.bssTbl = c->bssTbl;
        s = prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__);
        if (s != STATUS_SUCCESS) return s;
        break;
    }
    }
    c->exhaustionIndicated = 0;
    if (keepProprietary) {
        prvhPolicyInitUndefPolicySavingProprietarySettings(&c->desiredPolicy);
    } else {
        c->desiredPolicy.flags |= POLICY_FLAG_UNDEFINED;
        c->desiredPolicy.ibssChannel = 0;
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // Called between two lock periods, not inside one.
    prvhPolicyClearAccumulatedSsid(c);
    MIB_LOCK_SET again{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &again, TRUE, __func__) == STATUS_SUCCESS) {
        c->desiredPolicy.desiredBand = POLICY_ANY;
        std::memset(&c->borderlineKey, 0, sizeof c->borderlineKey + sizeof c->borderlineCount);
        prvhPolicyReleaseMibAndPolicyLock(c, &again, __func__);
    }
    return prvhPolicyResetPolicyInternals(c, flow);
}

// ---- Encryption ready ---------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyEncryptionReadyEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_ENCRYPTION_READY);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* active = nullptr;
    BOOLEAN changed = FALSE;
    if (prvhPolicyGetActiveBssEntry(c, nullptr, &active, &set, &locked, TRUE, __func__) == STATUS_SUCCESS) {
        DOT11_SSID ssid{};
        // A length above DOT11_SSID_MAX_LENGTH becomes 0, which keeps the copy below within
        // ucSSID.
        ssid.uSSIDLength = active->key.ssidLength <= DOT11_SSID_MAX_LENGTH ? active->key.ssidLength : 0;
        std::memcpy(ssid.ucSSID, active->key.ssid, ssid.uSSIDLength);
        // Works by SSID, so the failure reasons go for the network's other access points too, not
        // just for the one now in use.
        excludeListClearListBySSID(&c->excludeList, flow, &ssid, EXCLUDE_REASONS_FAILURES, &changed);
    }
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
    // With CCX enabled the last access point report is left to a delayed event; otherwise the S32
    // actions run at once and a failure is only logged.
    if (prvhPolicyOrd(c, MIB_ORD_CCX_ENABLED, 0) != 0)
        cfCreateAndPostDelayedEvent(flow, HMAC_EV_S32AND51_LAST_AP_REPORT_TIMEOUT, 0, nullptr, 0,
                                    HPOLICY_LAST_AP_REPORT_DELAY_MS, 0);
    else if (hPolicyS32EncryptionReadyActions(c, flow) != STATUS_SUCCESS)
        LOG_TRACE();
    fpRegisterEvent(service->fp, HMAC_EV_ROAM_SCAN_TIMER, service->serviceIndex, hPolicyRoamScanTimerEvent);
    // The setting is in seconds and the event wants milliseconds, so 60 becomes 60000. A value of
    // 0 posts no timer, although the handler stays registered.
    if (c->roamScanTooOldSec != 0)
        cfCreateAndPostDelayedEvent(flow, HMAC_EV_ROAM_SCAN_TIMER, 0, nullptr, 0, c->roamScanTooOldSec * kMsPerSecond, 1);
    // Only a connection that followed a roam termination is counted. The mark is cleared
    // afterwards in either case, so one roam is counted once.
    if (c->reassociating == 1) {
        ULONG result = 0;
        mibOrdTblInterlockedIncrement(c->ordTbl, MIB_ORD_ENCRYPTION_READY_COUNT, 1, &result);
    }
    c->reassociating = 0;
    NdisAcquireSpinLock(&c->policyLock);
    c->fullScanInProgress = 0;
    NdisReleaseSpinLock(&c->policyLock);
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    // System time in units of 100 nanoseconds.
    c->lastAssociationTime = static_cast<ULONGLONG>(now.QuadPart);
    return STATUS_SUCCESS;
}

// ---- The radio ----------------------------------------------------------------------------------
NTSTATUS prvhPolicyRadioOn(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Lone flags, also changed outside the policy's lock: interlocked.
    InterlockedExchange(&c->terminationPending, 0);
    InterlockedExchange(&c->coexRfRequested, 0);
    // Stays set until hPolicyAssociationSuccessEvent clears it.
    c->connectionStartPending = 1;
    const ULONG state = c->state;
    if (state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED)
        prvhPolicySetState(c, POLICY_MANAGER_POLICY_NOT_DEFINED, __func__);
    // Tests the state from before the change above, as a range. It depends on the order of the
    // enumeration: a state inserted between the two ends would also restart the matching.
    const bool restart = state >= POLICY_MANAGER_MATCHING_POLICY && state <= POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED;
    if (restart) prvhPolicySetState(c, POLICY_MANAGER_MATCHING_POLICY, __func__);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (!restart) return STATUS_SUCCESS;
    // Posted ahead of the examination request, after the locks are released.
    cfCreateAndPostEvent(flow, HMAC_EV_POLICY_UPDATED, 0, nullptr, 0);
    return prvhPolicyPostByte(flow, HMAC_EV_EXAMINE_ACTIVE_POLICY, 1);
}

// The radio-off state is set before the policy is invalidated, so prvhPolicyInvalidatePolicy takes
// its radio-off branch: it reports the reset and does not request a termination over a radio that
// is off.
NTSTATUS prvhPolicyRadioOff(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    fpUnregisterEvent(c->header.fp, HMAC_EV_ROAM_SCAN_TIMER, c->header.serviceIndex);
    cfCancelDelayedEvent(flow, HMAC_EV_ROAM_SCAN_TIMER);
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) == STATUS_SUCCESS) {
        prvhPolicySetState(c, POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED, __func__);
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    }
    // Replaces the radio-off status that hPolicyPhyStateChange wrote just before with the
    // PHY-disabled one.
    prvhPolicyInvalidatePolicy(c, flow, FALSE, kConnStatusPhyDisabled, TERM_REASON_POLICY_CHANGE);
    // Repeats the reset at the end of the invalidation, which is not reached if the invalidation
    // returns early for want of a lock.
    hPolicySetRoamEvent(ROAM_EVENT_RESET, c, flow, nullptr);
    return STATUS_SUCCESS;
}

// Accepts two event ids, which is why it makes its own checks instead of using prvCheck.
HPOLICY_HANDLER(hPolicyPhyStateChange) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_PHY_STATE_CHANGE && event->id != HMAC_EV_PHY_STATE_CHANGED_OWNERSHIP)
        return STATUS_UNSUCCESSFUL;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // The lower MAC's status carries the PHY-state record; it is read only
    // when it holds its 12 bytes.
    const auto* indication = static_cast<const HMAC_STATUS_INDICATION*>(event->payload);
    if (indication == nullptr || event->length < sizeof *indication || indication->buffer == nullptr ||
        indication->length < kPhyStateBytes)
        return STATUS_WLAN_BAD_PARAMETER;
    HMAC_PHY_STATE_BLOCK record;
    std::memcpy(&record, indication->buffer, sizeof record);
    // The radio counts as on only if both the hardware and the software state are nonzero; either
    // one at 0 takes the radio-off path.
    if (record.hardwareState != 0 && record.softwareState != 0) {
        hPolicySetPolicyPhyEvent(POLICY_PHY_EVENT_RADIO_STATE_ON, c, flow, nullptr);
        return prvhPolicyRadioOn(c, flow);
    }
    // The connection watchdog is cancelled first, so it cannot fire for an attempt that ends with
    // the radio. The termination is indicated before prvhPolicyRadioOff resets the policy.
    prvhPolicyCancelConnReqWD(c, flow);
    hPolicySetPolicyPhyEvent(POLICY_PHY_EVENT_RADIO_STATE_OFF, c, flow, nullptr);
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusRadioOff);
    hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_CONNECTION_TERMINATED, nullptr);
    return prvhPolicyRadioOff(c, flow);
}

HPOLICY_HANDLER(hPolicyPhyStateChangeIndicationEv) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_PHY_STATE_CHANGE_INDICATION);
    if (s != STATUS_SUCCESS) return s;
    // The length must match exactly, because the payload is passed on unchanged with its own
    // length as the status buffer.
    if (event->payload == nullptr || event->length != kPhyStateBytes) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return hmacAlMpIndicateStatusExWithPort(service->fp, NDIS_STATUS_DOT11_PHY_STATE_CHANGED, event->payload,
                                            event->length, __func__, __LINE__, 0);
}

HPOLICY_HANDLER(hPolicyRadioSwitch) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_RADIO_SWITCH);
    if (s != STATUS_SUCCESS) return s;
    return hPolicySetPolicyPhyEvent(POLICY_PHY_EVENT_RADIO_SWITCH, prvContext(service), flow, nullptr);
}

HPOLICY_HANDLER(hPolicyRadioOffNoSetup) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_PHY_STATE_CHANGED);
    if (s != STATUS_SUCCESS) return s;
    // A combination the lower MAC contradicts is refused by the PHY manager;
    // the radio-off goes on for the other services.
    if (prvhPolicyPhySetResetEvent(prvContext(service), flow) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

// ---- Missed beacons -----------------------------------------------------------------------------
NTSTATUS prvhPolicyMarkMissedBeacons(MIB_BSS_TBL* table, const MIB_BSS_KEY* key) {
    MIB_RECORD_ITERATOR* it = nullptr;
    NTSTATUS s = mibBssTblGetAllRecords(table, 0, MIB_BSS_PORT_DEFAULT, &it, HPOLICY_SCRATCH_TAG);
    if (s != STATUS_SUCCESS || it == nullptr) return s;
    PVOID record = nullptr;
    for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
         m = mibRecordIteratorMoveNext(it, &record)) {
        PVOID field = nullptr;
        // A record without a policy field is skipped and the walk goes on, so that the iterator is
        // freed after the loop.
        if (mibBssTblGetFld(table, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS || field == nullptr) continue;
        auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
        if (e->key.band != key->band || std::memcmp(e->key.bssid, key->bssid, sizeof key->bssid) != 0) continue;
        HPOLICY_MATCH_BLOCK* m2 = hPolicyMatchBlock(e);
        // Value, no-match bit and priority are set together, so the entry shows the failed
        // criterion as well as the rejection.
        m2->values[MATCHING_MISSED_BEACONS] = 0;
        e->noMatch |= matchingBit(MATCHING_MISSED_BEACONS);
        m2->priority = HPOLICY_PRIORITY_REJECTED;
    }
    mibRecordIteratorFree(it);
    return STATUS_SUCCESS;
}

// Compares the reported count with the smallest of three limits and, once it is reached, rejects
// the active access point and posts the disconnect event.
HPOLICY_HANDLER(hPolicyConsecMissedBcons) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_CONSEC_MISSED_BCONS);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // The lower MAC's status: the record must hold the count at bytes 4 to 7.
    const auto* indication = static_cast<const HMAC_STATUS_INDICATION*>(event->payload);
    if (indication == nullptr || event->length < sizeof *indication || indication->buffer == nullptr ||
        indication->length < kMissedCountOffset + sizeof(ULONG))
        return STATUS_UNSUCCESSFUL;
    ULONG missed = 0;
    std::memcpy(&missed, static_cast<const UCHAR*>(indication->buffer) + kMissedCountOffset, sizeof missed);
    ULONG limit = kMissedLimitMax;
    // Multiplied in 64 bits so that large settings cannot wrap to a small limit. A multiplier of 2
    // and a threshold of 7 give 14, which is below 19 and becomes the limit.
    const ULONGLONG scaled = static_cast<ULONGLONG>(c->beaconMissMultiplier) * c->missedBeaconsThreshold;
    if (scaled < limit) limit = static_cast<ULONG>(scaled);
    // Either value at 0 switches the time limit off, which also avoids a division by zero. With
    // 1000 and an interval of 100 it is 1000 / 100 + 1 = 11, so the 14 from the example above
    // drops to 11.
    if (c->unreachableThresholdMs != 0 && c->beaconInterval != 0) {
        const ULONG byTime = c->unreachableThresholdMs / c->beaconInterval + 1;
        if (byTime < limit) limit = byTime;
    }
    // The limit itself already counts as lost: with 11, a report of 10 ends here and one of 11
    // goes on.
    if (missed < limit) return STATUS_SUCCESS;
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_BSS_KEY key{};
    s = mibBssTblGetActiveKey(c->bssTbl, &key);
    if (s == STATUS_SUCCESS) prvhPolicyMarkMissedBeacons(c->bssTbl, &key);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // Posted even if no active key was found; the failed lookup only skips the marking and becomes
    // the return value.
    cfCreateAndPostEvent(flow, HMAC_EV_DISCNCT_MISSED_BCONS, 0, nullptr, 0);
    return s;
}
