// Applying a desired policy, matching and scoring the BSS entries, and the
// candidate's road from the radio request to the attempt to connect.
#include <cstring>
#include <limits>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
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
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacsys/mmacsys.h"
#include "tesk/mhiff.h"
#include "wvx/ndisoid.h"

namespace {

// MIB_ORD_ADHOC_MODE values as prvhPolicyIsInfraModeValid applies them: 1 refuses an independent
// policy whose unicast cipher is 0, 2 refuses an independent policy whatever its cipher, and other
// values let it through.
constexpr ULONG kAdHocProtectedOnly = 1, kAdHocNone = 2;
// The third value is the default handed to prvhPolicyOrd. As 6 equals neither real type, a setting
// that cannot be read rejects no entry in the desired-type test.
constexpr ULONG kDesiredTypeInfrastructure = 1, kDesiredTypeIndependent = 0, kDesiredTypeUnreadable = 6;
constexpr ULONG kBssTypeOtherA = 3, kBssTypeOtherB = 4;
// Shift and cap that turn a negative RSSI into a score from 0 to 99 before
// prvhPolicyCalcBssEntryPriority weights it.
constexpr LONG kRssiOffset = 120, kRssiValueMax = 99;
constexpr ULONG kSafeModeWaitBit = 0x2;
constexpr ULONG kIeSlotCcxVendor = 39;  // vendor elements of OUI 00-40-96, types 3 and 11
constexpr ULONG kAliveFlagConnected = 1;
// The noMatch bits that outlive prvhPolicyClearNoMatch. They record missed beacons and scan
// failures of the BSS itself, so a new policy does not void them as it voids the other verdicts.
constexpr ULONG kKeepOnClear = matchingBit(MATCHING_MISSED_BEACONS) | matchingBit(MATCHING_SCAN_FAILURE);
constexpr UCHAR kFirstSelection = 1;
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The cast holds only while the SERVICE_HEADER sits at offset zero of POLICY_MANAGER_CONTEXT;
// moving the header member would make the handlers read the wrong fields.
POLICY_MANAGER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(s); }

// Common entry test of the single-event handlers. A null argument gives STATUS_WLAN_BAD_PARAMETER
// and a foreign event id STATUS_UNSUCCESSFUL, and the handlers return on either before they take a
// lock or read the payload. Handlers that serve two events test the ids themselves.
NTSTATUS prvCheck(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e, ULONG id) {
    if (s == nullptr || flow == nullptr || e == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    return e->id == id ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool prvInMatching(const POLICY_MANAGER_CONTEXT* c) {
    return c->state == POLICY_MANAGER_MATCHING_POLICY || c->state == POLICY_MANAGER_RE_MATCHING_POLICY;
}

// An entry's SSID is null: empty, a zero first byte or a single space.
bool prvIsNullSsid(const MIB_BSS_KEY& key) {
    return key.ssidLength == 0 || key.ssid[0] == 0 || (key.ssidLength == 1 && key.ssid[0] == ' ');
}

// Marks the entry as refused for the given reason. The noMatch bit is what counts later:
// prvhPolicyCalcBssEntryPriority turns the entry down when the bit is also in apSelectionMask. The
// policy value drops to zero whichever bit is passed, so an SSID mismatch clears it too.
void prvReject(HMAC_BSS_ENTRY* e, ULONG bit) {
    HPOLICY_MATCH_BLOCK* m = hPolicyMatchBlock(e);
    e->noMatch |= matchingBit(bit);
    m->values[MATCHING_POLICY] = 0;
    m->priority = HPOLICY_PRIORITY_REJECTED;
}

// The policy's own cipher state: ad hoc is refused by the registry's mode.
bool prvhPolicyIsInfraModeValid(const CONNECTION_POLICY* p, ULONG adHocMode) {
    if (p->infrastructureMode != POLICY_MODE_INDEPENDENT) return true;
    if (adHocMode == kAdHocNone) return false;
    return !(adHocMode == kAdHocProtectedOnly && p->unicastCipher == 0);
}

// An undefined value on either side means no, and that is tested first. After that POLICY_ANY on
// either side means yes, and otherwise the adapter's independent-network band must equal the
// configured one.
bool prvhPolicyIsIbssBandUsable(POLICY_MANAGER_CONTEXT* c) {
    const ULONG band = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_UNDEFINED);
    if (c->ibssBandCaps == POLICY_UNDEFINED || band == POLICY_UNDEFINED) return false;
    return c->ibssBandCaps == POLICY_ANY || band == POLICY_ANY || c->ibssBandCaps == band;
}

// Gives null for a null record or when the policy field cannot be fetched, so callers must allow
// for null. prvhPolicyClearNoMatch tests it, and prvhPolicyUpdateBssEntryMatchingPriority answers
// it with STATUS_WLAN_BAD_PARAMETER.
HMAC_BSS_ENTRY* prvEntryOf(MIB_BSS_TBL* t, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibBssTblGetFld(t, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

// The request to the connection service: the candidate's key.
NTSTATUS prvhPolicyPublishAttemptToConnectEvent(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key) {
    if (key == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The payload is allocated before the candidate is marked, so running out of memory leaves the
    // BSS table untouched. That case ends in the policy-not-defined state and still returns
    // success: the outcome shows in the state, not in the status.
    auto* payload = static_cast<MIB_BSS_KEY*>(cfAllocate(flow, sizeof(MIB_BSS_KEY)));
    if (payload == nullptr) {
        prvhPolicySetState(c, POLICY_MANAGER_POLICY_NOT_DEFINED, __func__);
        return STATUS_SUCCESS;
    }
    // The mark comes before the event, so the attempt is not posted for a key the table would not
    // take as candidate.
    const NTSTATUS marked = mibBssTblSetCandidate(c->bssTbl, key);
    if (marked != STATUS_SUCCESS) return marked;
    std::memcpy(payload, key, sizeof *payload);
    ULONG alive = 0;
    prvhPolicyLowerOrd(c, MIB_ORD_ALIVE_STATUS_FLAG, &alive);
    // Only the low byte of the flag is compared, so 0x101 counts as connected just as 1 does. The
    // variable starts at 0, and a read that writes nothing therefore takes the ordinary road of
    // posting the attempt.
    if ((alive & 0xFF) != kAliveFlagConnected) {
        const NTSTATUS s = cfCreateAndPostEvent(flow, HMAC_EV_ATTEMPT_TO_CONNECT, 0, payload, sizeof *payload);
        c->attemptConcluded = 0;
        return s;
    }
    // The lower MAC kept its association over a restart: no join, only the media connect.
    prvhPolicySetLowerOrd(c, MIB_ORD_ALIVE_STATUS_FLAG, 0);
    hmacAlMpIndicateStatusExWithPort(c->header.fp, NDIS_STATUS_MEDIA_CONNECT, nullptr, 0, __func__, __LINE__, 0);
    return STATUS_SUCCESS;
}

// Collecting information before the request (the caller holds the locks).
NTSTATUS prvhPolicyMatchingCollectInfo(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, BOOLEAN wait) {
    // Last look before the attempt: a connect request that is pending and has failed to start, or
    // a desired policy with flags set, which the sanity check refuses as well, ends the matching.
    // The return is still success, so callers have to look at the state.
    if ((c->connectRequestPending != 0 && c->connectStartFailed != 0) || c->desiredPolicy.flags != 0) {
        prvhPolicySetState(c, POLICY_MANAGER_POLICY_NOT_DEFINED, __func__);
        return STATUS_SUCCESS;
    }
    c->connectRequestPending = 0;
    c->connectStartFailed = 0;
    cfCancelDelayedEvent(flow, HMAC_EV_CONNECT_START_COMPLETE_WATCHDOG);
    // Drops the association elements of an earlier attempt. hPolicyHandleAssocInfoEvent may store
    // new ones during the wait; without the reset an attempt that receives none would carry the
    // old ones.
    if (mibOrdVarLenTblReset(c->ordVarLenTbl, MIB_VORD_ASSOC_EXTRA_IES, 0) != STATUS_SUCCESS) LOG_TRACE();
    hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_ATTEMPT_TO_CONNECT, c->candidateKey.bssid);
    // With CCX enabled or a wait asked for, the attempt is put off. The phase is set first, then a
    // delayed HMAC_EV_ASSOC_INFO is posted; hPolicyHandleAssocInfoEvent publishes the attempt
    // either when the application's information arrives or when this delay runs out, and it acts
    // only in this phase.
    if (prvhPolicyOrd(c, MIB_ORD_CCX_ENABLED, 0) != 0 || wait) {
        c->matchingPhase = HPOLICY_PHASE_COLLECT_INFO;
        return cfCreateAndPostDelayedEvent(flow, HMAC_EV_ASSOC_INFO, 0, nullptr, 0, HPOLICY_ASSOC_INFO_WAIT_MS, 0);
    }
    return prvhPolicyPublishAttemptToConnectEvent(c, flow, &c->candidateKey);
}

// Resets the roaming counters and triggers, sets the beacon notification threshold and marks the
// candidate. A fixed-peer policy skips the threshold, while a null policy gets it. A threshold
// that cannot be set is merely logged; the returned status is that of the marking alone.
NTSTATUS prvhPolicyPrepareConnCandidate(POLICY_MANAGER_CONTEXT* c, const CONNECTION_POLICY* policy,
                                        const MIB_BSS_KEY* key) {
    c->roamPreventCount = 0;
    c->activeRoamTriggers = 0;
    if (policy == nullptr || policy->infrastructureMode != POLICY_MODE_FIXED_PEER) {
        ULONG threshold = c->missedBeaconsThreshold, done = 0, needed = 0;
        if (hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_SET_BEACON_NOTIFICATION_THRESHOLD, &threshold,
                                   sizeof threshold, &done, &needed) != STATUS_SUCCESS)
            LOG_TRACE();
    }
    hPolicyS51ResetNeighborList(c, nullptr);
    return mibBssTblSetCandidate(c->bssTbl, key);
}

// The candidate step with the locks held (BSS table, variable-length table, policy lock).
NTSTATUS prvCandidateStepLocked(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, const CONNECTION_POLICY* policy,
                                const MIB_BSS_KEY* key) {
    auto* copy = static_cast<MIB_BSS_KEY*>(cfAllocate(flow, sizeof(MIB_BSS_KEY)));
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(copy, key, sizeof *copy);
    if (prvhPolicyPrepareConnCandidate(c, policy, copy) != STATUS_SUCCESS) LOG_TRACE();
    HMAC_BSS_ENTRY* e = nullptr;
    // The entry itself is needed from here on, for its element map and its channel. A key that no
    // longer leads to an entry ends the step before candidateKey or the phase is changed.
    if (prvhPolicyGetBssEntryByKey(c, copy, &e, nullptr) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The safe-mode wait is tested before the CCX element, so with that bit set no directed scan
    // is started here. candidateKey must be stored first, because the collecting step and the
    // later handlers take the BSS from there and not from an argument.
    if ((prvhPolicyOrd(c, MIB_ORD_SAFE_MODE_ENABLED, 0) & kSafeModeWaitBit) != 0) {
        c->candidateKey = *copy;
        return prvhPolicyMatchingCollectInfo(c, flow, TRUE);
    }
    // An entry with a CCX vendor element is scanned once more before the attempt. The phase set
    // here is what makes hPolicyScanCompleteEvent go on to prvhPolicyMatchingCollectInfo with the
    // stored candidateKey instead of raising a general roam event.
    if (e->ieMap[kIeSlotCcxVendor].count != 0) {
        c->candidateKey = *copy;
        c->matchingPhase = HPOLICY_PHASE_CANDIDATE_SCAN;
        struct {
            POLICY_SCAN_REQUEST_HEAD head;
            POLICY_SCAN_REQUEST_ENTRY entry;
        } r{};
        // A directed request for one BSS: the head announces one entry, and that entry directly
        // follows it in the same block. entryCount has to agree with the entries behind the head.
        r.head.kind = POLICY_SCAN_KIND_DIRECTED;
        r.head.entryCount = 1;
        std::memcpy(r.entry.bssid, copy->bssid, sizeof r.entry.bssid);
        r.entry.band = copy->band;
        r.entry.channel = e->channel;
        return prvhPolicyPostCopy(flow, HMAC_EV_SCAN_TRIGGER, &r, sizeof r);
    }
    if (c->matchingPhase > HPOLICY_PHASE_WAIT_COEX_RF) LOG_TRACE();
    // The same refusal as in prvhPolicyMatchingCollectInfo, repeated because this road goes
    // straight to the attempt. Here it returns STATUS_UNSUCCESSFUL, not success.
    if ((c->connectRequestPending != 0 && c->connectStartFailed != 0) || c->desiredPolicy.flags != 0) {
        prvhPolicySetState(c, POLICY_MANAGER_POLICY_NOT_DEFINED, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    c->connectRequestPending = 0;
    c->connectStartFailed = 0;
    cfCancelDelayedEvent(flow, HMAC_EV_CONNECT_START_COMPLETE_WATCHDOG);
    // The attempt's BSS: its completion names it even once the entry's mark is gone.
    c->candidateKey = *copy;
    hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_ATTEMPT_TO_CONNECT, copy->bssid);
    return prvhPolicyPublishAttemptToConnectEvent(c, flow, copy);
}

}  // namespace

// ---- Sanity check and applying ------------------------------------------------------------------
BOOLEAN prvhPolicyIsDummySsid(const DOT11_SSID* ssid) {
    // A null or over-long SSID counts as not dummy, which keeps a length beyond the array away
    // from utilIsDummySsid.
    if (ssid == nullptr || ssid->uSSIDLength > DOT11_SSID_MAX_LENGTH) return FALSE;
    return utilIsDummySsid(ssid);
}

// Judges a policy and tells the caller how it failed. A null policy, set flags or a dummy SSID
// fail quietly with both outputs FALSE. A refused ad hoc mode sets both outputs, and an unusable
// band sets reported alone. prvhPolicySetAccumlatedSsid rolls the desired policy back only when
// reported is set.
BOOLEAN prvhPolicyPolicySanityCheck(POLICY_MANAGER_CONTEXT* c, const CONNECTION_POLICY* p, BOOLEAN* adHocRefused,
                                    BOOLEAN* reported) {
    *adHocRefused = FALSE;
    *reported = FALSE;
    if (p == nullptr || p->flags != 0 || prvhPolicyIsDummySsid(&p->ssid)) return FALSE;
    const ULONG adHoc = prvhPolicyOrd(c, MIB_ORD_ADHOC_MODE, 0);
    const bool modeOk = prvhPolicyIsInfraModeValid(p, adHoc);
    if (!modeOk) *adHocRefused = *reported = TRUE;
    bool bandOk = true;
    // Tested even when the mode was already refused, so one independent policy can fail on both
    // counts and still raise the band indication.
    if (p->infrastructureMode == POLICY_MODE_INDEPENDENT && !prvhPolicyIsIbssBandUsable(c)) {
        bandOk = false;
        hmacAlMpIndicateStatusExWithPort(c->header.fp, ZELVO_EVENT_AD_HOC_NOT_ALLOWED_BY_SKU, nullptr, 0, __func__, __LINE__, 0);
        *reported = TRUE;
    }
    return modeOk && bandOk;
}

// Wipes the old verdicts so that entries refused under the previous policy can compete again. It
// takes the locks itself, which is why prvhPolicySetAccumlatedSsid calls it after releasing its
// own. If the locks cannot be had, the verdicts stay as they were.
void prvhPolicyClearNoMatch(POLICY_MANAGER_CONTEXT* c) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, FALSE, __func__) != STATUS_SUCCESS) return;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibBssTblGetAllRecords(c->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, HPOLICY_SCRATCH_TAG) == STATUS_SUCCESS &&
        it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            HMAC_BSS_ENTRY* e = prvEntryOf(c->bssTbl, record);
            if (e != nullptr) e->noMatch &= kKeepOnClear;
        }
        mibRecordIteratorFree(it);
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
}

// Forgets roaming in progress: the timer event is unregistered and its pending copy cancelled,
// then triggers, counters, the candidate mark and the neighbour list are cleared. Leaving any of
// these would carry reasons to roam from the old connection into the next one.
void prvhPolicyClearRoamState(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    fpUnregisterEvent(c->header.fp, HMAC_EV_ROAM_TRIGGER_TIMER, c->header.serviceIndex);
    cfCancelDelayedEvent(flow, HMAC_EV_ROAM_TRIGGER_TIMER);
    c->activeRoamTriggers = 0;
    c->roamPreventCount = 0;
    if (c->bssTbl != nullptr) mibBssTblUnSetCandidate(c->bssTbl);
    hPolicyS51ResetNeighborList(c, flow);
    c->exhaustionIndicated = 0;
}

// Turns the desired policy into the active one. It locks twice: first to look for a dummy SSID,
// which invalidates the policy once the lock is released, and then for the sanity check. A pass
// copies the policy, clears the roaming state and ends the old connection; a reported refusal puts
// the desired policy back.
NTSTATUS prvhPolicySetAccumlatedSsid(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const BOOLEAN dummy = prvhPolicyIsDummySsid(&c->desiredPolicy.ssid);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (dummy) return prvhPolicyInvalidatePolicy(c, flow, FALSE, 7, TERM_REASON_RECONNECT);

    set = MIB_LOCK_SET{};
    set.bssTbl = c->bssTbl;
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* active = prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__);
    if (active == nullptr) {
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN adHoc = FALSE, reported = FALSE;
    if (prvhPolicyPolicySanityCheck(c, &c->desiredPolicy, &adHoc, &reported)) {
        std::memcpy(active, &c->desiredPolicy, sizeof *active);
        const ULONG state = c->state;
        // State and active key are taken while the locks are held, because the connection is
        // terminated after their release and must be the one that was active when the policy
        // changed.
        MIB_BSS_KEY key{};
        mibBssTblGetActiveKey(c->bssTbl, &key);
        prvhPolicyClearRoamState(c, flow);
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        prvhPolicyClearNoMatch(c);
        // Before initialisation and with the radio off the policy is just stored: there is no
        // termination and no HMAC_EV_POLICY_UPDATED.
        if (state == POLICY_MANAGER_IDLE_WAIT_INIT || state == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED ||
            state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED)
            return STATUS_SUCCESS;
        const NTSTATUS s = prvhPolicyTerminateConnection(c, flow, TERM_REASON_NEW_POLICY, &key);
        // Makes hPolicyUpdateBssMatchingPriority judge the table's entries against the new policy.
        // Its own status is not kept; the caller gets that of the termination.
        cfCreateAndPostEvent(flow, HMAC_EV_POLICY_UPDATED, 0, nullptr, 0);
        return s;
    }
    // A quiet refusal, such as a policy with flags set, is no error here: the active policy stays
    // in force and the desired one is left as it stands.
    if (!reported) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    // With no usable active policy to fall back on, the desired policy becomes undefined, the
    // accumulated SSID is emptied and the candidate mark is removed. Otherwise the active policy
    // is copied back over the desired one.
    if (active->flags != 0) {
        prvhPolicyInitUndefPolicySavingProprietarySettings(&c->desiredPolicy);
        const DOT11_SSID empty{};
        mibOrdVarLenTblSet(c->ordVarLenTbl, MIB_VORD_ACCUMULATED_SSID, sizeof empty, &empty);
        mibBssTblUnSetCandidate(c->bssTbl);
    } else {
        // Saved before the copy overwrites it, since this SSID and not the active policy's goes
        // into the accumulated SSID.
        const DOT11_SSID desired = c->desiredPolicy.ssid;
        std::memcpy(&c->desiredPolicy, active, sizeof c->desiredPolicy);
        mibOrdVarLenTblSet(c->ordVarLenTbl, MIB_VORD_ACCUMULATED_SSID, sizeof desired, &desired);
    }
    // The mode is read under the lock, while the indication that carries it goes out after the
    // release.
    ULONG adHocMode = 0;
    if (adHoc) adHocMode = prvhPolicyOrd(c, MIB_ORD_ADHOC_MODE, 0);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (adHoc)
        hmacAlMpIndicateStatusExWithPort(c->header.fp, ZELVO_EVENT_AD_HOC_STATUS, &adHocMode, sizeof adHocMode, __func__,
                                         __LINE__, 0);
    return STATUS_UNSUCCESSFUL;
}

// Restarts the matching from the active policy. A sane policy moves the state to matching, and the
// roam event follows once the locks are free. One that fails the sanity check, a missing policy
// included, ends in the not-defined state with success. The three idle and radio-off states are
// left unchanged.
NTSTATUS prvhPolicyExamineActivePolicy(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, UCHAR firstSelection) {
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* active = prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__);
    if (c->state == POLICY_MANAGER_IDLE_WAIT_INIT || c->state == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED ||
        c->state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED) {
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    BOOLEAN adHoc = FALSE, reported = FALSE;
    const BOOLEAN sane = prvhPolicyPolicySanityCheck(c, active, &adHoc, &reported);
    if (!sane) prvhPolicySetState(c, POLICY_MANAGER_POLICY_NOT_DEFINED, __func__);
    if (sane) prvhPolicySetState(c, POLICY_MANAGER_MATCHING_POLICY, __func__);
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (!sane) return STATUS_SUCCESS;
    return hPolicySetRoamEvent(firstSelection == kFirstSelection ? ROAM_EVENT_FIRST_AP_SELECTION
                                                                 : ROAM_EVENT_INVALIDATE_ACTIVE_ENTRY,
                               c, flow, nullptr);
}

HPOLICY_HANDLER(hPolicyExamineActivePolicy) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_EXAMINE_ACTIVE_POLICY);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    switch (c->state) {
    case POLICY_MANAGER_IDLE_WAIT_INIT:
    case POLICY_MANAGER_MATCHING_POLICY:
    case POLICY_MANAGER_RE_MATCHING_POLICY:
    case POLICY_MANAGER_POLICY_APPLIED:
    case POLICY_MANAGER_NO_MATCH:
    case POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED:
        break;
    default:
        return STATUS_SUCCESS;
    }
    // Without a payload the flag stays 0, which raises ROAM_EVENT_INVALIDATE_ACTIVE_ENTRY; a first
    // byte of 1 asks for the first AP selection instead.
    UCHAR flag = 0;
    if (event->payload != nullptr && event->length >= 1) flag = *static_cast<const UCHAR*>(event->payload);
    return prvhPolicyExamineActivePolicy(c, flow, flag);
}

// ---- Matching and scoring -----------------------------------------------------------------------
// HT: an HT-only 2.4 GHz BSS needs the adapter's HT capability.
NTSTATUS prvhPolicyMatchHtParams(HMAC_BSS_ENTRY* e, POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW*, bool* rejected) {
    *rejected = false;
    if (prvInMatching(c) || e->key.band != POLICY_BAND_24 || e->htPresent != 1 || e->ofdmClass == 1)
        return STATUS_SUCCESS;
    ULONG htCap = 0;
    // A capability that cannot be read is an error and not a verdict: the entry keeps its marks
    // and the caller passes the failure on.
    if (prvhPolicyLowerOrd(c, MIB_ORD_HT_CAP_1416, &htCap) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (htCap == 0) {
        prvReject(e, MATCHING_POLICY);
        *rejected = true;
    }
    return STATUS_SUCCESS;
}

// Judges one entry against the policy. It clears the three verdicts it owns, then runs the tests
// in order and stops at the first that fails. A mismatch is a result and returns success with the
// noMatch bit set; failure comes from a null argument or an unreadable HT capability. The caller
// holds the locks.
NTSTATUS prvhPolicyUpdateBssEntryMatchingPriority(POLICY_MANAGER_CONTEXT* c, const CONNECTION_POLICY* p,
                                                  HMAC_BSS_ENTRY* e, CURRENT_FLOW* flow) {
    if (c == nullptr || p == nullptr || e == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HPOLICY_MATCH_BLOCK* m = hPolicyMatchBlock(e);
    e->noMatch &= ~(matchingBit(MATCHING_POLICY) | matchingBit(MATCHING_SSID) | matchingBit(MATCHING_PREFERRED_PROTOCOL));
    m->values[MATCHING_POLICY] = m->values[MATCHING_SSID] = m->values[MATCHING_PREFERRED_PROTOCOL] = 0;
    const bool independent = e->mode == HMAC_BSS_MODE_IBSS;
    // BSS type, and a band that can host an independent network.
    if (e->mode != p->infrastructureMode ||
        (independent && (c->ibssBandCaps == POLICY_UNDEFINED ||
                         (c->ibssBandCaps != POLICY_ANY && c->ibssBandCaps != e->key.band)))) {
        prvReject(e, MATCHING_POLICY);
        return STATUS_SUCCESS;
    }
    // SSID.
    if (prvIsNullSsid(e->key) || e->key.ssidLength > MIB_SSID_MAX_LEN) {
        prvReject(e, MATCHING_SSID);
        return STATUS_SUCCESS;
    }
    // An empty policy SSID accepts any named network but earns no SSID value, so it adds nothing
    // to the score. Otherwise lengths are compared before bytes: "home" does not match "home2".
    // The length test above has already bounded the compare.
    if (p->ssid.uSSIDLength != 0) {
        if (p->ssid.uSSIDLength != e->key.ssidLength ||
            std::memcmp(p->ssid.ucSSID, e->key.ssid, e->key.ssidLength) != 0) {
            prvReject(e, MATCHING_SSID);
            return STATUS_SUCCESS;
        }
        m->values[MATCHING_SSID] = 1;
    }
    // BSSID list.
    if (std::memcmp(p->desiredBssids[0], kBroadcast, sizeof kBroadcast) != 0) {
        bool listed = false;
        // The cap keeps the loop inside the array if the stored count is larger. A count of 0 with
        // a first slot other than broadcast lists nothing, so the entry is refused.
        const ULONG count = p->desiredBssidCount < POLICY_MAX_BSSIDS ? p->desiredBssidCount : POLICY_MAX_BSSIDS;
        for (ULONG i = 0; i < count && !listed; ++i)
            listed = std::memcmp(p->desiredBssids[i], e->key.bssid, sizeof e->key.bssid) == 0;
        if (!listed) {
            prvReject(e, MATCHING_POLICY);
            return STATUS_SUCCESS;
        }
    }
    // Band and protocol.
    const ULONG bandWord = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_ANY);
    const ULONG protocolWord = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_ANY);
    // POLICY_ANY on the wanting side passes, and so does an entry whose ofdmClass is POLICY_ANY in
    // the protocol tests. Independent networks are excused from the configured protocol but not
    // from desiredPhyModulation. One conflict among the five is enough to refuse.
    if ((bandWord != POLICY_ANY && bandWord != e->key.band) ||
        (p->desiredBand != POLICY_ANY && p->desiredBand != e->key.band) ||
        (protocolWord != POLICY_ANY && e->ofdmClass != POLICY_ANY && protocolWord != e->ofdmClass && !independent) ||
        (c->desiredPhyBand != POLICY_ANY && c->desiredPhyBand != e->key.band) ||
        (c->desiredPhyModulation != POLICY_ANY && e->ofdmClass != POLICY_ANY && c->desiredPhyModulation != e->ofdmClass)) {
        prvReject(e, MATCHING_POLICY);
        return STATUS_SUCCESS;
    }
    // Rates.
    const IE_DESC& rates = e->ieMap[UTIL_IE_SLOT_SUPPORTED_RATES];
    // An entry without a supported-rates element skips this test and is not refused for lacking
    // it.
    if (rates.count != 0 && rates.head != nullptr && rates.head->ie != nullptr) {
        ULONG operational = 0, ht = 0;
        if (prvhPolicyLowerOrd(c, MIB_ORD_OPERATIONAL_RATES, &operational) != STATUS_SUCCESS) LOG_TRACE();
        if (prvhPolicyLowerOrd(c, MIB_ORD_HT_RATES, &ht) != STATUS_SUCCESS) LOG_TRACE();
        UCHAR compatible = FALSE;
        const UTIL_RATES_COMPATIBILITY q{operational, static_cast<UCHAR>(ht != 0), bandWord,
                                         static_cast<UCHAR>(protocolWord != 0), rates.head->ie, &compatible};
        // Only a completed comparison that says no refuses the entry. If the helper fails,
        // compatible is still FALSE, and the status test keeps that starting value from being
        // taken for a verdict.
        if (utilAreRatesCompatible(&q) == STATUS_SUCCESS && !compatible) {
            prvReject(e, MATCHING_POLICY);
            return STATUS_SUCCESS;
        }
    }
    if (c->htEnabled == 1) {
        bool rejected = false;
        if (prvhPolicyMatchHtParams(e, c, flow, &rejected) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        if (rejected) return STATUS_SUCCESS;
    }
    // Desired BSS type.
    const ULONG desiredType = prvhPolicyOrd(c, MIB_ORD_DESIRED_BSS_TYPE, kDesiredTypeUnreadable);
    if ((desiredType == kDesiredTypeInfrastructure && e->mode != HMAC_BSS_MODE_ESS) ||
        (desiredType == kDesiredTypeIndependent && e->mode != HMAC_BSS_MODE_IBSS)) {
        prvReject(e, MATCHING_POLICY);
        return STATUS_SUCCESS;
    }
    ULONG phyCode = 0;
    utilBandToPhyCodes(e->key.band, e->ofdmClass, &phyCode, nullptr);
    // A preference, not a condition: another PHY code sets no noMatch bit, and the entry merely
    // goes without the value of 1 that the weight would multiply.
    if (phyCode == c->preferredPhyCode) {
        e->noMatch &= ~matchingBit(MATCHING_PREFERRED_PROTOCOL);
        m->values[MATCHING_PREFERRED_PROTOCOL] = 1;
    }
    return STATUS_SUCCESS;
}

// Decides whether leaving the current BSS for the candidate is worth it. With an independent
// network on either side the signal is not compared. If the current AP has a neighbour record, its
// hysteresis decides; if not, the adapter's own roamRssiDelta does.
BOOLEAN prvhPolicyIsRoamingSuitable(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* candidate, HMAC_BSS_ENTRY* current) {
    if (candidate->mode == HMAC_BSS_MODE_IBSS || current->mode == HMAC_BSS_MODE_IBSS) return TRUE;
    // The current AP's CCX neighbour record rules the roam.
    const S51_NEIGHBOR_ENTRY* here = hPolicyS51FindNeighbor(&current->key, &c->directedRoamList, &c->neighborList);
    if (here != nullptr) {
        const S51_NEIGHBOR_ENTRY* there =
            hPolicyS51FindNeighbor(&candidate->key, &c->directedRoamList, &c->neighborList);
        // The neighbour's minimum is checked before the triggers, so not even a QoS or directed
        // roam goes to a listed AP that is too weak. A candidate missing from the lists is not
        // refused for that.
        if (there != nullptr && candidate->linkRssi < hPolicyS51GetNeighborMinRssi(c, there)) return FALSE;
        if ((c->activeRoamTriggers & (matchingBit(MATCHING_QOS) | matchingBit(MATCHING_DIRECT_ROAM))) != 0)
            return TRUE;
        // With the current AP at -75 and a hysteresis of 8, the candidate must exceed -67: -66
        // passes and -67 does not. The RSSI trigger must be active as well. The sum is widened to
        // 64 bits so that a large hysteresis cannot wrap.
        return static_cast<LONGLONG>(current->linkRssi) + here->roamHysteresis < candidate->linkRssi &&
               (c->activeRoamTriggers & matchingBit(MATCHING_RSSI)) != 0;
    }
    if ((c->activeRoamTriggers & matchingBit(MATCHING_QOS)) != 0) return TRUE;
    // The margin is strict: at -70 with a delta of 10, a candidate at -59 qualifies and one at -60
    // does not. This branch looks for RSSI in the selection mask, not in the active triggers.
    return (c->apSelectionMask & matchingBit(MATCHING_RSSI)) != 0 &&
           static_cast<LONGLONG>(current->linkRssi) + c->roamRssiDelta < candidate->linkRssi;
}

// Scores an entry as the weighted sum of its matching values, or rejects it on a masked noMatch
// bit, an unsupported BSS type or an unsuitable roam. A null current, or the current entry itself,
// skips the roam test. Rejections are told by the return value; m->priority is written only for a
// scored entry.
LONG prvhPolicyCalcBssEntryPriority(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* e, HMAC_BSS_ENTRY* current) {
    if (e == nullptr || (e->noMatch & c->apSelectionMask) != 0 || e->mode == kBssTypeOtherA ||
        e->mode == kBssTypeOtherB)
        return HPOLICY_PRIORITY_REJECTED;
    if (current != nullptr && e != current && !prvhPolicyIsRoamingSuitable(c, e, current))
        return HPOLICY_PRIORITY_REJECTED;
    HPOLICY_MATCH_BLOCK* m = hPolicyMatchBlock(e);
    // An RSSI of -60 becomes 60, -15 becomes 105 and is cut to 99, and -130 becomes -10 and is
    // raised to 0.
    LONG rssi = e->linkRssi + kRssiOffset;
    if (rssi > kRssiValueMax) rssi = kRssiValueMax;
    if (rssi < 0) rssi = 0;
    m->values[MATCHING_RSSI] = rssi;
    // Summed in 64 bits: a 32-bit sum of large weights would wrap.
    LONGLONG sum = 0;
    // Values outside apSelectionMask do not count. For example, an RSSI value of 60 at weight 10
    // and an SSID value of 1 at weight 1000 give 1600, but 600 if the SSID bit is not in the mask.
    for (ULONG n = 0; n < MATCHING_COUNT; ++n)
        if ((c->apSelectionMask & matchingBit(n)) != 0)
            sum += static_cast<LONGLONG>(m->values[n]) * c->matchingWeights[n];
    LONG priority = 0;
    if (sum > std::numeric_limits<LONG>::max()) {
        priority = std::numeric_limits<LONG>::max();
    } else if (sum < 0) {
        // A negative weight: the entry scores nothing rather than the best.
        LOG_TRACE();
        priority = 0;
    } else {
        priority = static_cast<LONG>(sum);
    }
    m->priority = priority;
    return priority;
}

HPOLICY_HANDLER(hPolicyUpdateBssMatchingPriority) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_POLICY_UPDATED && event->id != HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY)
        return STATUS_UNSUCCESSFUL;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* policy = prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__);
    if (policy == nullptr) {
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    // Statuses are joined with OR: one failed entry makes the result non-zero without stopping the
    // walk. With different failures the value is a mixture, so it is good for testing against
    // success and not for telling which error occurred.
    NTSTATUS result = STATUS_SUCCESS;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibBssTblGetAllRecords(c->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, HPOLICY_SCRATCH_TAG) == STATUS_SUCCESS &&
        it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record))
            result |= prvhPolicyUpdateBssEntryMatchingPriority(c, policy, prvEntryOf(c->bssTbl, record), flow);
        mibRecordIteratorFree(it);
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return result;
}

// Judges the one changed entry under the locks, then posts the follow-up events after releasing
// them. The priority event goes out even if the entry or the policy was not found.
HPOLICY_HANDLER(hPolicyBssEntryChangedEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_BSS_ENTRY_CHANGED);
    if (s != STATUS_SUCCESS) return s;
    if (event->payload == nullptr || event->length < sizeof(MIB_BSS_KEY)) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_BSS_KEY key;
    std::memcpy(&key, event->payload, sizeof key);
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* policy = nullptr;
    bool merge = false;
    HMAC_BSS_ENTRY* e = nullptr;
    prvhPolicyGetActivePolicyAndBssEntries(c, &key, &e, nullptr, &policy, &set, &locked, TRUE, __func__);
    if (policy != nullptr && e != nullptr) {
        prvhPolicyUpdateBssEntryMatchingPriority(c, policy, e, flow);
        // A merge needs an independent network that matches without a single noMatch bit, is not
        // the active one, and appears while a policy is applied.
        merge = e->mode == HMAC_BSS_MODE_IBSS && e->noMatch == 0 && !mibBssTblIsActiveKey(c->bssTbl, &key) &&
                c->state == POLICY_MANAGER_POLICY_APPLIED;
    }
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    s = prvhPolicyPostCopy(flow, HMAC_EV_BSS_ENTRY_PRIORITY_UPDATED, &key, sizeof key);
    if (merge) s |= prvhPolicyPostCopy(flow, HMAC_EV_ATTEMPT_MERGE, &key, sizeof key);
    return s;
}

HPOLICY_HANDLER(hPolicyBssEntryPriorityUpdatedEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_BSS_ENTRY_PRIORITY_UPDATED);
    if (s != STATUS_SUCCESS) return s;
    if (event->payload == nullptr || event->length < sizeof(MIB_BSS_KEY)) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    auto* key = static_cast<MIB_BSS_KEY*>(event->payload);
    // With nothing matched so far, a changed entry may be the missing candidate, so it goes to the
    // roaming without a look at the active entry.
    if (c->state == POLICY_MANAGER_NO_MATCH) return hPolicySetRoamEvent(ROAM_EVENT_ENTRY_CHANGED, c, flow, key);
    if (c->state != POLICY_MANAGER_POLICY_APPLIED) return STATUS_SUCCESS;
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* active = nullptr;
    LONG priority = 0;
    bool isActive = false;
    const NTSTATUS found = prvhPolicyGetActiveBssEntry(c, nullptr, &active, &set, &locked, TRUE, __func__);
    if (found == STATUS_SUCCESS) {
        // The null current leaves out the roam comparison: the question is whether the active
        // entry still fits the policy, not whether it beats another.
        priority = prvhPolicyCalcBssEntryPriority(c, active, nullptr);
        isActive = prvhPolicyIsSameBss(&active->key, key);
    }
    const ULONG triggers = c->activeRoamTriggers;
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (found != STATUS_SUCCESS) return STATUS_SUCCESS;
    // The active entry no longer fits, which outranks pending triggers. A change to some other
    // entry matters only while a roam trigger is active.
    if (isActive && priority == HPOLICY_PRIORITY_REJECTED)
        return hPolicySetRoamEvent(ROAM_EVENT_INVALIDATE_ACTIVE_ENTRY, c, flow, nullptr);
    if (triggers != 0) return hPolicySetRoamEvent(ROAM_EVENT_ENTRY_CHANGED, c, flow, key);
    return STATUS_SUCCESS;
}

// ---- The candidate road ------------------------------------------------------------------------
NTSTATUS prvhPolicyCoexRequestRF(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key) {
    if (c == nullptr || flow == nullptr || key == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (!prvInMatching(c)) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    c->matchingPhase = HPOLICY_PHASE_WAIT_COEX_RF;
    c->coexCandidateKey = *key;
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // The exchange returns the former value, so of several callers one sends the request. When the
    // flag was already 1, the active event is posted directly and the candidate follows the same
    // road as after a fresh answer.
    if (InterlockedExchange(&c->coexRfRequested, 1) != 0)
        return cfCreateAndPostEvent(flow, HMAC_EV_COEX_RF_ACTIVE, 0, nullptr, 0);
    POLICY_COEX_RF_REQUEST r{POLICY_COEX_REQUEST_RF, 0};
    ULONG done = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_COEX_REQUEST_RF, &r, sizeof r, &done, &needed);
}

NTSTATUS prvhPolicyCoexReleaseRF(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_COEX_RF_REQUEST r{POLICY_COEX_RELEASE_RF, 0};
    ULONG done = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_COEX_RELEASE_RF, &r, sizeof r, &done, &needed);
}

// Takes the locks that prvCandidateStepLocked expects and runs it. The test is on the lock and not
// on the policy, as the step copes with a null policy.
NTSTATUS prvhPolicyMatchingCandidateScan(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* policy = prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__);
    const NTSTATUS s = locked ? prvCandidateStepLocked(c, flow, policy, key) : STATUS_UNSUCCESSFUL;
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return s;
}

HPOLICY_HANDLER(hPolicyCoexRFActiveEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_COEX_RF_ACTIVE);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* policy = prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__);
    if (policy == nullptr) {
        LOG_TRACE();
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS step = STATUS_SUCCESS;
    // An answer that comes after the phase has moved on does not start the candidate step again;
    // the roam event below is still raised.
    if (prvInMatching(c) && c->matchingPhase == HPOLICY_PHASE_WAIT_COEX_RF) {
        const MIB_BSS_KEY key = c->coexCandidateKey;
        step = prvCandidateStepLocked(c, flow, policy, &key);
    }
    const bool independent = policy->infrastructureMode == POLICY_MODE_INDEPENDENT;
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // Raised after the release of the locks. An infrastructure policy returns the status of this
    // event, an independent one that of the candidate step.
    if (!independent) return hPolicySetRoamEvent(ROAM_EVENT_CANDIDATE_FOUND, c, flow, nullptr);
    UCHAR noIndication = 0;
    hPolicySetRoamEvent(ROAM_EVENT_CREATE_IBSS, c, flow, &noIndication);
    return step;
}

// Without the radio the candidate cannot go on, so the policy is invalidated instead of waiting
// for another answer.
HPOLICY_HANDLER(hPolicyCoexRFBusyEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_COEX_RF_BUSY);
    if (s != STATUS_SUCCESS) return s;
    s = prvhPolicyInvalidatePolicy(prvContext(service), flow, TRUE, 4, TERM_REASON_POLICY_CHANGE);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

HPOLICY_HANDLER(hPolicyScanCompleteEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_SCAN_COMPLETE && event->id != HMAC_EV_POLICY_SCAN_COMPLETE) return STATUS_UNSUCCESSFUL;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    const bool fromScan = event->id == HMAC_EV_SCAN_COMPLETE;
    // A real completion cancels the time limit set by prvhPolicyPostScanTrigger, which would
    // otherwise report the same scan a second time.
    if (fromScan) cfCancelDelayedEvent(flow, HMAC_EV_POLICY_SCAN_COMPLETE);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN locked = FALSE;
    prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__);
    if (!locked) return STATUS_UNSUCCESSFUL;
    // Cleared under the policy's lock, which the roaming's request holds when it sets it.
    c->fullScanInProgress = 0;
    NTSTATUS s = STATUS_SUCCESS;
    const ULONG safeMode = prvhPolicyOrd(c, MIB_ORD_SAFE_MODE_ENABLED, 0);
    // This was the directed scan of the chosen candidate: the road to the attempt continues under
    // the same locks, and no general roam event is raised.
    if (prvInMatching(c) && c->matchingPhase == HPOLICY_PHASE_CANDIDATE_SCAN) {
        s = prvhPolicyMatchingCollectInfo(c, flow, (safeMode & kSafeModeWaitBit) != 0);
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return s;
    }
    switch (c->state) {
    case POLICY_MANAGER_MATCHING_POLICY:
    case POLICY_MANAGER_IDLE_WAIT_SCAN:
    case POLICY_MANAGER_RE_MATCHING_POLICY:
    case POLICY_MANAGER_POLICY_APPLIED:
    case POLICY_MANAGER_NO_MATCH:
        break;
    default:
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    // The first scan is over, so the state leaves the wait before the roam event is raised.
    if (c->state == POLICY_MANAGER_IDLE_WAIT_SCAN) prvhPolicySetState(c, POLICY_MANAGER_NO_MATCH, __func__);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // Tells the roaming whether a scan really finished, 1, or the time limit ran out, 0.
    UCHAR data = fromScan ? 1 : 0;
    hPolicySetRoamEvent(ROAM_EVENT_SCAN_COMPLETE, c, flow, &data);
    cfCreateAndPostEvent(flow, HMAC_EV_POLICY_SCAN_COMPLETE_NOTIFY, 0, nullptr, 0);
    return STATUS_SUCCESS;
}

HPOLICY_HANDLER(hPolicyHandleAssocInfoEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_OID_ZELVO_APP_SET_ASSOC_INFO && event->id != HMAC_EV_ASSOC_INFO)
        return STATUS_UNSUCCESSFUL;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN locked = FALSE;
    prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__);
    if (!locked) return STATUS_UNSUCCESSFUL;
    // Cancelled before the attempt is published, so the pending delay cannot follow the
    // application's information with a second event.
    cfCancelDelayedEvent(flow, HMAC_EV_ASSOC_INFO);
    NTSTATUS result = STATUS_SUCCESS;
    if (prvInMatching(c) && c->matchingPhase == HPOLICY_PHASE_COLLECT_INFO) {
        if (event->id == HMAC_EV_OID_ZELVO_APP_SET_ASSOC_INFO) {
            const auto* r = static_cast<const OID_REQUEST_BLOCK*>(event->payload);
            // The header first, then the lengths it gives: element length + 20,
            // computed without wrapping, within the buffer.
            POLICY_ASSOC_INFO_HEAD head{};
            bool ok = r != nullptr && event->length >= sizeof *r && r->buffer != nullptr && r->length >= sizeof head;
            if (ok) {
                std::memcpy(&head, r->buffer, sizeof head);
                // With 30 bytes of elements the total is 50, so totalLength must be 50 and the
                // buffer at least that long. A length of 0xFFFFFFF0 gives 0x100000004 here, while
                // 32 bits would wrap it to 4.
                const ULONGLONG total = static_cast<ULONGLONG>(head.ieLength) + sizeof head;
                ok = head.totalLength == total && total <= r->length;
            }
            if (!ok) {
                prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
                return STATUS_WLAN_BAD_REQUEST;
            }
            if (mibOrdVarLenTblSet(c->ordVarLenTbl, MIB_VORD_ASSOC_EXTRA_IES, head.totalLength, r->buffer) !=
                STATUS_SUCCESS)
                LOG_TRACE();
        }
        // The phase moves on before publishing, so a further information event finds another phase
        // and does not publish again.
        c->matchingPhase = HPOLICY_PHASE_SEND_ATC;
        result = prvhPolicyPublishAttemptToConnectEvent(c, flow, &c->candidateKey);
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // The OID's sender learns whether its data was accepted, not how the attempt went; the delayed
    // event gets the attempt's own status.
    return event->id == HMAC_EV_OID_ZELVO_APP_SET_ASSOC_INFO ? STATUS_SUCCESS : result;
}

// ---- Policy scans --------------------------------------------------------------------------------
NTSTATUS prvhPolicyPostScanTrigger(CURRENT_FLOW* flow, PVOID request, ULONG length) {
    if (request == nullptr || length < sizeof(POLICY_SCAN_REQUEST_HEAD)) return STATUS_WLAN_BAD_PARAMETER;
    auto* head = static_cast<POLICY_SCAN_REQUEST_HEAD*>(request);
    head->kind = POLICY_SCAN_KIND_POLICY;
    head->policyFlag = 1;
    NTSTATUS s = prvhPolicyPostCopy(flow, HMAC_EV_SCAN_TRIGGER, request, length);
    s |= cfCreateAndPostDelayedEvent(flow, HMAC_EV_POLICY_SCAN_COMPLETE, 0, nullptr, 0, HPOLICY_POLICY_SCAN_TIMEOUT_MS,
                                     0);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// The zeroed request names no entries, its entryCount being 0; kind and policy flag are filled in
// by prvhPolicyPostScanTrigger.
NTSTATUS prvhPolicyTriggerFullScan(CURRENT_FLOW* flow) {
    UCHAR request[POLICY_FULL_SCAN_REQUEST_BYTES] = {};
    return prvhPolicyPostScanTrigger(flow, request, sizeof request);
}
