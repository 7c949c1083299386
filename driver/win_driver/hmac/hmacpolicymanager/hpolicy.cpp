// The policy service: its object, the locked accessors, the registrations,
// the life-cycle handlers and the watchdogs.
#include "hmac/hmacpolicymanager/hpolicy.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "tesk/mhiff.h"
#include "miniport/ndis60/miniportmanager60.h"

namespace {

// Builds the connection-policy service, binds it to the MIB tables and moves its state through
// setup, suspend, reset, resume and halt. The service starts with the init event alone; that
// handler finds the tables and then registers the rest. Handlers check their event, change
// c->state under the combined MIB and policy lock, and in most cases release it before calling on
// into roaming or connection code. Pointers from the accessors lead into locked tables, so they
// are good only until the release. A pending connect request is closed by whichever path first
// clears connectRequestPending.
constexpr ULONG kHangReasonPendingOid = 0x8000;
constexpr ULONG kResetTypeDriver = 3;
constexpr ULONG kConnStatusPhyOidFailure = 1;
constexpr ULONG kConnStatusUnreachable = 2;
constexpr ULONG kConnStatusOsDisassociated = 7;
constexpr ULONG kConnStatusDriverReset = 0x80000006;
constexpr ULONG kSuspendModeKeep = 1;
constexpr ULONG kUnreachableDefaultMs = 2000;
// The state fills bytes 2 and 3 and the roam state bytes 10 and 11, so the smallest usable buffer
// is 10 + 2 = 12 bytes. The three values have to change together.
constexpr ULONG kDumpStateOffset = 2, kDumpRoamStateOffset = 10, kDumpMinimum = 12;

// The eight timed events, in their declaration order.
constexpr ULONG kTimers[] = {
    HMAC_EV_CONNECT_START_COMPLETE_WATCHDOG, HMAC_EV_PENDING_OID_WD_EXPIRED, HMAC_EV_POLICY_SCAN_COMPLETE,
    HMAC_EV_ROAM_TRIGGER_TIMER,              HMAC_EV_S51_RESET_NEIGHBOR_LIST, HMAC_EV_ROAM_SCAN_TIMER,
    HMAC_EV_ASSOC_INFO,                      HMAC_EV_S32AND51_LAST_AP_REPORT_TIMEOUT,
};

// The cast relies on header being the first member of the context, since hPolicyAddService hands
// out the address of that header as the service.
POLICY_MANAGER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(s); }

// Installed as the service's destructor. The exclude list and the indication buffer hang off the
// context, so they are released before the context itself.
void hPolicyRemoveService(SERVICE_HEADER* s) {
    if (s == nullptr) {
        LOG_TRACE();
        return;
    }
    POLICY_MANAGER_CONTEXT* c = prvContext(s);
    if (c->indicationBuffer != nullptr) OS_MEM_FREE(c->indicationBuffer, HPOLICY_INDICATION_BUFFER_SIZE, 0);
    excludeListClearPermanentList(&c->excludeList);
    OS_MEM_FREE(c, sizeof *c, 0);
}

// Returns success even when nothing is dumped; a written count of 0 tells the collector so. Both
// states are cut to 16 bits, and the bytes between the two fields keep what the buffer held
// before.
NTSTATUS prvhPolicyDataCollectorCb(PVOID userData, PVOID buffer, ULONG maxLength, USHORT* written, ULONG) {
    auto* c = static_cast<POLICY_MANAGER_CONTEXT*>(userData);
    if (written != nullptr) *written = 0;
    if (c == nullptr || buffer == nullptr || maxLength < kDumpMinimum) return STATUS_SUCCESS;
    const USHORT state = static_cast<USHORT>(c->state), roam = static_cast<USHORT>(c->roamState);
    std::memcpy(static_cast<UCHAR*>(buffer) + kDumpStateOffset, &state, sizeof state);
    std::memcpy(static_cast<UCHAR*>(buffer) + kDumpRoamStateOffset, &roam, sizeof roam);
    if (written != nullptr) *written = kDumpMinimum;
    return STATUS_SUCCESS;
}

// The common check of every handler.
NTSTATUS prvCheck(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e, ULONG id) {
    if (s == nullptr || flow == nullptr || e == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // An event of the wrong kind gives STATUS_UNSUCCESSFUL, apart from the bad-parameter code for
    // a null argument. Handlers pass either one straight back before touching the context.
    return e->id == id ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

ULONG prvResetType(POLICY_MANAGER_CONTEXT* c) {
    ULONG type = 0;
    // A failed read gives 0, which differs from kResetTypeDriver, so an unknown reset is handled
    // as one that was not started by the driver.
    if (mibOrdVarLenTblGetLocked(c->mib, MIB_VORD_HMAC_RESET_INFO, sizeof type, &type) != STATUS_SUCCESS) return 0;
    return type;
}

// NIC setup complete and reset complete share the re-application of the desired policy.
NTSTATUS prvApplyDesiredIfSane(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, BOOLEAN setNotDefined) {
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // NIC setup passes TRUE, which takes the service out of its wait for initialization. Reset
    // complete passes FALSE because the reset-init handler has already set this state for a driver
    // reset.
    if (setNotDefined) prvhPolicySetState(c, POLICY_MANAGER_POLICY_NOT_DEFINED, __func__);
    BOOLEAN adHoc = FALSE, reported = FALSE;
    const BOOLEAN sane = prvhPolicyPolicySanityCheck(c, &c->desiredPolicy, &adHoc, &reported);
    // The sanity check reads desiredPolicy under the lock, while the SSID step below runs after
    // the release with just the verdict carried over. A policy that is not sane counts as success
    // and starts nothing.
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    c->connectionStartPending = 1;
    return sane ? prvhPolicySetAccumlatedSsid(c, flow) : STATUS_SUCCESS;
}

// The locals start as an undefined band and channel 0, so those values are stored if the selection
// fills in neither.
void prvSelectDesiredIbss(POLICY_MANAGER_CONTEXT* c) {
    ULONG band = POLICY_UNDEFINED, channel = 0;
    prvhPolicySelectIbssChannel(c, &band, &channel);
    c->desiredPolicy.ibssBand = band;
    c->desiredPolicy.ibssChannel = channel;
}

// PHY ready's channel check of one band: the lower MAC replaces an unusable channel.
void prvValidateIbssChannel(POLICY_MANAGER_CONTEXT* c, ULONG regRow, ULONG band) {
    ULONG channel = 0;
    // A band without a recommended channel in the registry is skipped, leaving the band ordinal
    // and ibssBandCaps untouched.
    if (mibRegTblGet(c->regTbl, regRow, &channel) != STATUS_SUCCESS) return;
    POLICY_DFS_CHANNEL_REQUEST r{};
    r.band = band;
    r.channel = static_cast<USHORT>(channel);
    ULONG done = 0, needed = 0;
    // The same structure carries the request in and the reply out, so r.channel and r.status are
    // read afterwards as the answer.
    if (hmacAlPtQueryInformation(c->header.fp, OID_ZWLAN_DFS_CHANNEL, &r, sizeof r, &done, &needed) != STATUS_SUCCESS)
        return;
    if (band == POLICY_BAND_24) {
        // A non-zero status rules out this band for IBSS, so the band ordinal is pointed at the
        // other one and the capability is not added.
        if (r.status != 0) {
            prvhPolicySetOrd(c, MIB_ORD_IBSS_BAND, POLICY_BAND_52);
            return;
        }
        prvhPolicySetLowerOrd(c, MIB_ORD_DOT11_CURRENT_CHANNEL, r.channel);
        c->ibssBandCaps = POLICY_BAND_24;
        return;
    }
    if (r.status != 0) {
        prvhPolicySetOrd(c, MIB_ORD_IBSS_BAND, POLICY_BAND_24);
        return;
    }
    prvhPolicySetLowerOrd(c, MIB_ORD_DOT11_CURRENT_FREQUENCY, r.channel);
    // Depends on the 2.4 GHz check having run first. If that one passed, ibssBandCaps is
    // POLICY_BAND_24 and passing here widens it to POLICY_ANY; if it did not, the result is
    // POLICY_BAND_52 alone.
    c->ibssBandCaps = c->ibssBandCaps == POLICY_BAND_24 ? POLICY_ANY : POLICY_BAND_52;
}

// Ends a connect request that did not finish in time. Under the lock it marks the start as failed,
// posts the completion and drops the desired policy; after the release it resets the policy
// internals and gives the radio back. Both the watchdog and the exceeded periodic scan come
// through here.
NTSTATUS hPolicySendConnStartComplHandle(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->ordVarLenTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The indication machine's words change under the policy's lock.
    if (c->cradState != CRAD_STATE_DISCONNECTED || c->roamingIndications != 0) LOG_TRACE();
    // The request may have been closed by another path before this event ran. Leaving here keeps a
    // second completion from being posted and leaves the policy alone.
    if (c->connectRequestPending != 1) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    // The status ordinal and the failure flag are written ahead of the completion event, so both
    // are in place by the time it is posted.
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusUnreachable);
    c->connectStartFailed = 1;
    c->exhaustionIndicated = 0;
    hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_IND_CONN_START_COMPLETE, nullptr);
    prvhPolicySetState(c, POLICY_MANAGER_POLICY_NOT_DEFINED, __func__);
    c->desiredPolicy.flags |= POLICY_FLAG_UNDEFINED;
    const DOT11_SSID empty{};
    // A zeroed SSID replaces the accumulated one, so the next connect does not start from the name
    // of the failed attempt. If the write fails it is logged and the rest of the clean-up goes on.
    if (mibOrdVarLenTblSet(c->ordVarLenTbl, MIB_VORD_ACCUMULATED_SSID, sizeof empty, &empty) != STATUS_SUCCESS)
        LOG_TRACE();
    c->desiredPolicy.ibssChannel = 0;
    // One memset clears the key and the count together, which requires borderlineCount to follow
    // borderlineKey directly in the context. Keep them adjacent when changing the structure.
    std::memset(&c->borderlineKey, 0, sizeof c->borderlineKey + sizeof c->borderlineCount);
    c->connectRequestPending = 0;
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // The lock is released before this point, so the reset and the radio release run without it.
    // The two flags are cleared after both calls, through interlocked writes because the lock no
    // longer covers them.
    const NTSTATUS s = prvhPolicyResetPolicyInternals(c, flow);
    prvhPolicyCoexReleaseRF(c, flow);
    InterlockedExchange(&c->coexRfRequested, 0);
    InterlockedExchange(&c->terminationPending, 0);
    return s;
}

}  // namespace

// ---- Small helpers ------------------------------------------------------------------------------
HPOLICY_MATCH_BLOCK* hPolicyMatchBlock(HMAC_BSS_ENTRY* entry) {
    // Views the policyMatch storage inside the BSS entry as a match block. The result is part of
    // the entry and lives no longer than the entry does.
    return reinterpret_cast<HPOLICY_MATCH_BLOCK*>(&entry->policyMatch);
}

ULONG prvhPolicyOrd(POLICY_MANAGER_CONTEXT* c, ULONG ordinal, ULONG fallback) {
    ULONG v = fallback;
    // Returns the fallback itself instead of v, so a failed read cannot pass on a value that was
    // partly written.
    if (mibOrdTblGet(c->ordTbl, ordinal, &v) != STATUS_SUCCESS) return fallback;
    return v;
}
void prvhPolicySetOrd(POLICY_MANAGER_CONTEXT* c, ULONG ordinal, ULONG value) {
    if (mibOrdTblSet(c->ordTbl, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}
// The value is zeroed before the query, so a caller that ignores the status sees 0 and not stack
// contents. The length goes in as the size of the ULONG and may be changed by the call.
NTSTATUS prvhPolicyLowerOrd(POLICY_MANAGER_CONTEXT* c, ULONG ordinal, ULONG* value) {
    *value = 0;
    USHORT length = sizeof *value;
    return hmacAlPtQueryOrdinal(c->header.fp, ordinal, 0, value, &length);
}
NTSTATUS prvhPolicySetLowerOrd(POLICY_MANAGER_CONTEXT* c, ULONG ordinal, ULONG value) {
    return hmacAlPtSetOrdinal(c->header.fp, ordinal, 0, &value, sizeof value);
}
// Copies the data into memory allocated from the flow, so callers may pass the address of a local
// that is gone by the time the event is handled. If the allocation fails nothing is posted and
// STATUS_WLAN_BAD_PARAMETER comes back.
NTSTATUS prvhPolicyPostCopy(CURRENT_FLOW* flow, ULONG event, const void* data, ULONG length) {
    PVOID copy = cfAllocate(flow, length);
    if (copy == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    std::memcpy(copy, data, length);
    return cfCreateAndPostEvent(flow, event, 0, copy, length);
}
// The address of the parameter is good only during this call, which is why it goes through the
// copying post.
NTSTATUS prvhPolicyPostByte(CURRENT_FLOW* flow, ULONG event, UCHAR value) {
    return prvhPolicyPostCopy(flow, event, &value, sizeof value);
}

// Two keys match on band, BSSID and SSID together. The length is checked against MIB_SSID_MAX_LEN
// before it bounds the compare, so keys with an oversized length do not match even when identical.
// Two empty SSIDs are equal if the rest agrees, and a null key matches nothing.
BOOLEAN prvhPolicyIsSameBss(const MIB_BSS_KEY* a, const MIB_BSS_KEY* b) {
    if (a == nullptr || b == nullptr) return FALSE;
    return a->band == b->band && std::memcmp(a->bssid, b->bssid, sizeof a->bssid) == 0 &&
           a->ssidLength == b->ssidLength && a->ssidLength <= MIB_SSID_MAX_LEN &&
           std::memcmp(a->ssid, b->ssid, a->ssidLength) == 0;
}

// Does no locking itself; the callers here hold the policy lock. Entering either matching state
// also restarts the phase at AP selection, so a new round does not resume in the phase where the
// last one stopped. Other states leave the phase alone.
void prvhPolicySetState(POLICY_MANAGER_CONTEXT* c, ULONG state, const char*) {
    c->state = state;
    if (state == POLICY_MANAGER_MATCHING_POLICY || state == POLICY_MANAGER_RE_MATCHING_POLICY)
        c->matchingPhase = HPOLICY_PHASE_AP_SELECTION;
}

ULONG prvhPolicyLockedState(POLICY_MANAGER_CONTEXT* c) {
    MIB_LOCK_SET set{};
    // If the lock cannot be had, the state is still returned from an unlocked read, so the result
    // may already be out of date.
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return c->state;
    const ULONG state = c->state;
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return state;
}

// ---- Locked accessors ---------------------------------------------------------------------------
NTSTATUS prvhPolicyAquireMibAndPolicyLock(POLICY_MANAGER_CONTEXT* c, MIB_LOCK_SET* set, BOOLEAN takePolicyLock,
                                          const char* caller) {
    if (c == nullptr || set == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // With FALSE the field is left as the caller set it, so the set should start out zeroed, as
    // the sets here do. FALSE suits a caller that already holds the policy lock, which a spin lock
    // does not let it take twice.
    if (takePolicyLock) set->extraLock = &c->policyLock;
    return imibAquireTblLock(c->mib, set, MIB_ACCESS_WRITE, caller);
}

// Must get the same set that was used to acquire, because the set records which tables and which
// extra lock are held.
void prvhPolicyReleaseMibAndPolicyLock(POLICY_MANAGER_CONTEXT* c, MIB_LOCK_SET* set, const char*) {
    imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, "prvhPolicyReleaseMibAndPolicyLock");
}

// Returns a pointer into the locked table, not a copy. Null has two meanings: the lock failed, or
// it is held and there is no usable policy. Callers therefore decide on the release by looking at
// *locked and not at the pointer.
CONNECTION_POLICY* prvhPolicyGetActivePolicy(POLICY_MANAGER_CONTEXT* c, MIB_LOCK_SET* set, BOOLEAN* locked,
                                             BOOLEAN takePolicyLock, const char* caller) {
    *locked = FALSE;
    // The table has to be named in the set before the acquire, since that is how it becomes part
    // of what is locked.
    set->ordVarLenTbl = c->ordVarLenTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, set, takePolicyLock, caller) != STATUS_SUCCESS) return nullptr;
    *locked = TRUE;
    PVOID value = nullptr;
    // The record's length is checked before the cast, so a short record is treated as no policy
    // and fields beyond its end are not read.
    if (mibOrdVarLenTblGet(c->ordVarLenTbl, MIB_VORD_ACTIVE_POLICY, &value) != STATUS_SUCCESS || value == nullptr ||
        mibRecordGetLength(value) < sizeof(CONNECTION_POLICY))
        return nullptr;
    return static_cast<CONNECTION_POLICY*>(value);
}

NTSTATUS prvhPolicyGetActivePolicyAndBssActiveOrCandidate(POLICY_MANAGER_CONTEXT* c, CONNECTION_POLICY** policy,
                                                          PVOID* record, HMAC_BSS_ENTRY** entry, BOOLEAN wantActive,
                                                          BOOLEAN wantCandidate, MIB_LOCK_SET* set, BOOLEAN* locked,
                                                          BOOLEAN takePolicyLock, const char* caller) {
    *locked = FALSE;
    *entry = nullptr;
    if (record != nullptr) *record = nullptr;
    if (policy != nullptr) *policy = nullptr;
    set->bssTbl = c->bssTbl;
    // The table holding the active policy joins the lock just when the caller wants the policy; a
    // caller that passes null for it locks the BSS table without it.
    if (policy != nullptr) set->ordVarLenTbl = c->ordVarLenTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, set, takePolicyLock, caller) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *locked = TRUE;
    // A missing or short policy record leaves *policy null but does not fail the call. The status
    // returned speaks for the BSS entry alone, so the two results need separate checks.
    if (policy != nullptr) {
        PVOID value = nullptr;
        if (mibOrdVarLenTblGet(c->ordVarLenTbl, MIB_VORD_ACTIVE_POLICY, &value) == STATUS_SUCCESS && value != nullptr &&
            mibRecordGetLength(value) >= sizeof(CONNECTION_POLICY))
            *policy = static_cast<CONNECTION_POLICY*>(value);
    }
    PVOID r = nullptr;
    // The active BSS wins over the candidate when both are wanted. The empty branches are
    // deliberate: the getter in the condition has already stored the record in r, and the last
    // branch clears r so a failed getter leaves nothing behind.
    if (wantActive && mibBssTblGetActive(c->bssTbl, &r) == STATUS_SUCCESS && r != nullptr) {
    } else if (wantCandidate && mibBssTblGetCandidate(c->bssTbl, &r) == STATUS_SUCCESS && r != nullptr) {
    } else {
        r = nullptr;
    }
    PVOID field = nullptr;
    // Fails with the lock still held and *locked TRUE, so the caller has to release even on this
    // path.
    if (r == nullptr || mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_POLICY, r, &field) != STATUS_SUCCESS ||
        field == nullptr)
        return STATUS_UNSUCCESSFUL;
    *entry = static_cast<HMAC_BSS_ENTRY*>(field);
    if (record != nullptr) *record = r;
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicyGetActiveBssEntry(POLICY_MANAGER_CONTEXT* c, PVOID* record, HMAC_BSS_ENTRY** entry,
                                     MIB_LOCK_SET* set, BOOLEAN* locked, BOOLEAN takePolicyLock, const char* caller) {
    if (c == nullptr || entry == nullptr || set == nullptr || locked == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Null for the policy keeps that table out of the lock, and the TRUE and FALSE pair accepts an
    // active BSS with no fallback to the candidate.
    return prvhPolicyGetActivePolicyAndBssActiveOrCandidate(c, nullptr, record, entry, TRUE, FALSE, set, locked,
                                                            takePolicyLock, caller);
}

NTSTATUS prvhPolicyGetActivePolicyAndBssCandidate(POLICY_MANAGER_CONTEXT* c, CONNECTION_POLICY** policy,
                                                  PVOID* record, HMAC_BSS_ENTRY** entry, MIB_LOCK_SET* set,
                                                  BOOLEAN* locked, BOOLEAN takePolicyLock, const char* caller) {
    if (c == nullptr || entry == nullptr || set == nullptr || locked == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Accepts the candidate alone, so an existing active BSS is not returned in its place.
    return prvhPolicyGetActivePolicyAndBssActiveOrCandidate(c, policy, record, entry, FALSE, TRUE, set, locked,
                                                            takePolicyLock, caller);
}

NTSTATUS prvhPolicyGetActivePolicyAndLockTables(POLICY_MANAGER_CONTEXT* c, CONNECTION_POLICY** policy,
                                                MIB_LOCK_SET* set, BOOLEAN* locked, BOOLEAN takePolicyLock,
                                                const char* caller) {
    if (c == nullptr || policy == nullptr || set == nullptr || locked == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *policy = prvhPolicyGetActivePolicy(c, set, locked, takePolicyLock, caller);
    // Success means no more than that the arguments were usable. The lock may have failed or the
    // policy may be absent, so *locked and *policy both need a look.
    return STATUS_SUCCESS;
}

// Takes no lock of its own: the caller must already hold the BSS table, and the entry it gets
// stays valid only for as long as that hold lasts. A null key or an unknown BSS leaves *entry
// null.
NTSTATUS prvhPolicyGetBssEntryByKey(POLICY_MANAGER_CONTEXT* c, const MIB_BSS_KEY* key, HMAC_BSS_ENTRY** entry,
                                    PVOID* record) {
    *entry = nullptr;
    PVOID r = nullptr, field = nullptr;
    ULONG type = 0;
    if (key == nullptr || mibBssTblGetByBssKey(c->bssTbl, key, &type, &r) != STATUS_SUCCESS || r == nullptr ||
        mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_POLICY, r, &field) != STATUS_SUCCESS || field == nullptr)
        return STATUS_UNSUCCESSFUL;
    *entry = static_cast<HMAC_BSS_ENTRY*>(field);
    if (record != nullptr) *record = r;
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicyGetActivePolicyAndBssEntries(POLICY_MANAGER_CONTEXT* c, const MIB_BSS_KEY* key,
                                                HMAC_BSS_ENTRY** keyEntry, HMAC_BSS_ENTRY** activeEntry,
                                                CONNECTION_POLICY** policy, MIB_LOCK_SET* set, BOOLEAN* locked,
                                                BOOLEAN takePolicyLock, const char* caller) {
    if (c == nullptr || policy == nullptr || set == nullptr || locked == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (keyEntry != nullptr) *keyEntry = nullptr;
    if (activeEntry != nullptr) *activeEntry = nullptr;
    // Named here so that the single acquire inside prvhPolicyGetActivePolicy covers the BSS table
    // as well as the policy record. The lookups below rely on that hold.
    set->bssTbl = c->bssTbl;
    *policy = prvhPolicyGetActivePolicy(c, set, locked, takePolicyLock, caller);
    // Without a policy the call still reports success with both entries null. As the lock may be
    // held at this point, the caller goes by *locked.
    if (*policy == nullptr) return STATUS_SUCCESS;
    NTSTATUS s = STATUS_SUCCESS;
    // A key that is not found sets the returned status but does not stop the lookup of the active
    // entry, so *activeEntry can be filled in on a failing return.
    if (keyEntry != nullptr) s = prvhPolicyGetBssEntryByKey(c, key, keyEntry, nullptr);
    PVOID r = nullptr, field = nullptr;
    if (activeEntry != nullptr && mibBssTblGetActive(c->bssTbl, &r) == STATUS_SUCCESS && r != nullptr &&
        mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_POLICY, r, &field) == STATUS_SUCCESS && field != nullptr)
        *activeEntry = static_cast<HMAC_BSS_ENTRY*>(field);
    return s;
}

// ---- Watchdog helpers -----------------------------------------------------------------------------
void prvhPolicyStartConnStartWatchdog(POLICY_MANAGER_CONTEXT*, CURRENT_FLOW* flow) {
    // Once the delay runs out, the event reaches prvhPolicySendConnStartComplHandleWatchdog, which
    // fails the connect request if it is still pending. A post that fails is logged and leaves the
    // request without this time limit.
    if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_CONNECT_START_COMPLETE_WATCHDOG, 0, nullptr, 0,
                                    HPOLICY_CONN_START_WATCHDOG_MS, 0) != STATUS_SUCCESS)
        LOG_TRACE();
}

void prvhPolicyCancelConnReqWD(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    // With no request pending there is nothing to complete, so the timer and the flags are left
    // alone.
    if (c->connectRequestPending != 1) return;
    c->connectStartFailed = 1;
    cfCancelDelayedEvent(flow, HMAC_EV_CONNECT_START_COMPLETE_WATCHDOG);
    hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_IND_CONN_START_COMPLETE, nullptr);
    // Cleared last, after the completion has been posted. If the watchdog event was already on its
    // way when it was cancelled, its handler finds the flag at 0 and does not complete the request
    // a second time.
    c->connectRequestPending = 0;
}

// ---- The service --------------------------------------------------------------------------------
NTSTATUS hPolicyAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (out != nullptr) *out = nullptr;
    if (fp == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    POLICY_MANAGER_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof *c, 0, HPOLICY_CONTEXT_TAG);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    // Zeroing the whole context matters to later steps: flags and table pointers start at 0, and
    // the copied service name stays terminated because strncpy is told to leave the last byte
    // alone.
    std::memset(c, 0, sizeof *c);
    OS_MEM_ALLOC(&c->indicationBuffer, HPOLICY_INDICATION_BUFFER_SIZE, 0, HPOLICY_INDICATION_TAG);
    if (c->indicationBuffer == nullptr) {
        MIB_ORD_TBL* ord = nullptr;
        // The ordinal table is looked up through the flow processor because c->ordTbl is not bound
        // until the init event. If there is no MIB yet, the failure status is not recorded.
        if (fpGetMib(fp) != nullptr && mibGetOrdTbl(fpGetMib(fp), &ord) == STATUS_SUCCESS)
            mibOrdTblSet(ord, MIB_ORD_CONNECTION_STATUS, kConnStatusPhyOidFailure);
        // A failed construction ends the flow processor's build, which keeps
        // no service that failed: nothing is handed out, nothing is left.
        OS_MEM_FREE(c, sizeof *c, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(c->indicationBuffer, 0, HPOLICY_INDICATION_BUFFER_SIZE);
    c->header.destructor = hPolicyRemoveService;
    c->header.serviceIndex = id;
    c->header.fp = fp;
    std::strncpy(c->header.name, HPOLICY_SERVICE_NAME, sizeof c->header.name - 1);
    c->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
    c->terminationPending = 0;
    c->coexRfRequested = 0;
    c->enabledPhyMask = 0x70;
    c->desiredPhyModulation = POLICY_ANY;
    c->desiredPhyBand = POLICY_ANY;
    c->ibssBand = POLICY_UNDEFINED;
    NdisAllocateSpinLock(&c->policyLock);
    NdisAllocateSpinLock(&c->phyLock);
    *out = &c->header;
    // The collector gets the context itself as user data and hands it back to
    // prvhPolicyDataCollectorCb, which reads both states without taking the lock.
    if (fp->dumpCollector != nullptr) fp->dumpCollector->slots[MDC_SLOT_POLICY] = {prvhPolicyDataCollectorCb, c};
    // Bound without a BSS table for now; the init handler binds again once it has looked that
    // table up.
    prvhPolicyExcludeListBind(&c->excludeList, fpGetMib(fp), nullptr);
    // The one registration made here. The other handlers use the tables, so they are registered
    // from the init handler after those have been found.
    fpRegisterEvent(fp, HMAC_EV_INIT, id, hPolicyInitializeEvent);
    return STATUS_SUCCESS;
}

// Runs once the MIB is available. It finds the tables, puts both policies into their undefined
// form, prepares the timers, and registers the remaining events last, when the fields they use are
// in place.
HPOLICY_HANDLER(hPolicyInitializeEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_INIT);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    c->mib = fpGetMib(service->fp);
    // The chain stops at the first table that cannot be found, and the null checks follow the
    // calls that fill the pointers. Failing here leaves no further events registered, so the
    // handlers that need these tables are not reached.
    if (c->mib == nullptr || mibGetOrdTbl(c->mib, &c->ordTbl) != STATUS_SUCCESS ||
        mibGetOrdVarLenTbl(c->mib, &c->ordVarLenTbl) != STATUS_SUCCESS ||
        mibGetRegStrTbl(c->mib, &c->regStrTbl) != STATUS_SUCCESS || mibGetRegTbl(c->mib, &c->regTbl) != STATUS_SUCCESS ||
        mibGetBssTbl(c->mib, &c->bssTbl) != STATUS_SUCCESS || c->ordTbl == nullptr || c->ordVarLenTbl == nullptr ||
        c->regTbl == nullptr || c->regStrTbl == nullptr || c->bssTbl == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The same tables are also published in the common header, for code that has the service but
    // not this context.
    service->mib = c->mib;
    service->ordTbl = c->ordTbl;
    service->ordVarLenTbl = c->ordVarLenTbl;
    service->bssTbl = c->bssTbl;
    service->regTbl = c->regTbl;
    service->regStrTbl = c->regStrTbl;
    prvhPolicyExcludeListBind(&c->excludeList, c->mib, c->bssTbl);
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->ordVarLenTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) == STATUS_SUCCESS) {
        // The desired policy lives in the context and the active one in the variable-length table,
        // so both are reset to the undefined form under one hold of the lock.
        prvhPolicyInitUndefPolicy(&c->desiredPolicy);
        CONNECTION_POLICY reset{};
        prvhPolicyInitUndefPolicy(&reset);
        if (mibOrdVarLenTblSet(c->ordVarLenTbl, MIB_VORD_ACTIVE_POLICY, sizeof reset, &reset) != STATUS_SUCCESS)
            LOG_TRACE();
        ULONG hidden = 0;
        if (mibRegTblGet(c->regTbl, HMAC_REG_HIDDEN_NETWORK_ENABLED_DEFAULT, &hidden) == STATUS_SUCCESS)
            prvhPolicySetOrd(c, MIB_ORD_HIDDEN_NETWORK_ENABLED, hidden);
        // In this state both suspend handlers return at once. NIC setup complete moves the service
        // on to POLICY_MANAGER_POLICY_NOT_DEFINED.
        c->state = POLICY_MANAGER_IDLE_WAIT_INIT;
        c->roamState = ROAM_STATE_IDLE;
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    } else {
        LOG_TRACE();
    }
    if (prvhPolicyGetRegistryParameters(flow, c) != STATUS_SUCCESS) LOG_TRACE();
    NTSTATUS timer = STATUS_SUCCESS;
    // Timers are prepared before the handlers are registered, so a handler can post its delayed
    // event from its first run. One that fails is logged and the loop goes on with the rest.
    for (ULONG t : kTimers) {
        timer = fpInitializeTimerForEvent(service->fp, t);
        if (timer != STATUS_SUCCESS) LOG_TRACE();
    }
    prvhPolicySetOrd(c, MIB_ORD_ENCRYPTION_READY_COUNT, 0);
    // Level 2 is the starting value and stands if the registry read does not replace it.
    ULONG level = 2;
    mibRegTblGet(c->regTbl, HMAC_REG_ROAM_AGGRESSIVENESS, &level);
    if (prvhPolicyConfigureRoamAggressiveness(c, level) != STATUS_SUCCESS) LOG_TRACE();
    fpRegisterEvent(service->fp, HMAC_EV_NIC_SETUP_COMPLETE, service->serviceIndex, hPolicyHmacInitCompleteEvent);
    fpRegisterEvent(service->fp, HMAC_EV_S32AND51_LAST_AP_REPORT_TIMEOUT, service->serviceIndex,
                    hPolicyS32and51LastApReportTimeout);
    fpRegisterEvent(service->fp, HMAC_EV_PENDING_OID_WD_EXPIRED, service->serviceIndex, hPolicyPendingOidWdExpired);
    const NTSTATUS registration = prvhPolicyRegisterEvents(c);
    c->unreachableThresholdMs = kUnreachableDefaultMs;
    c->connectRequestPending = 0;
    c->connectStartFailed = 0;
    // STATUS_SUCCESS is 0, so the combined value is success only when both parts are. A failing
    // result may be a mix of two codes, so it should be tested against success and not compared
    // with a particular error.
    return timer | registration;
}

HPOLICY_HANDLER(hPolicyHmacInitCompleteEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_NIC_SETUP_COMPLETE);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // The pending RF state is applied first; if it fails, the handler returns before the MAC type
    // is read and the service stays in its present state.
    s = prvhPolicyApplyPendingRfState(c, flow);
    if (s != STATUS_SUCCESS) return s;
    ULONG macType = 0;
    s = prvhPolicyLowerOrd(c, MIB_ORD_MAC_TYPE, &macType);
    if (s != STATUS_SUCCESS) return s;
    c->macTypeIsZero = macType == 0;
    // The IBSS channel is chosen before the desired policy is examined below, so the sanity check
    // sees the new band and channel.
    prvSelectDesiredIbss(c);
    return prvApplyDesiredIfSane(c, flow, TRUE);
}

HPOLICY_HANDLER(hPolicyPhyReady) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_PHY_READY);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // The steps build on one another: the EEPROM's PHY state, then the protocol limits, then the
    // PHY manager, then the channel checks. A failure in the first three ends the handler, and the
    // channels are left as they were.
    s = prvhPolicySetEEPROMPhyState(c, flow);
    if (s == STATUS_SUCCESS)
        s = prvhPolicySetProtocolAccordingToEEPROM(c, flow, prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_UNDEFINED),
                                                   prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_UNDEFINED),
                                                   nullptr, nullptr);
    if (s != STATUS_SUCCESS) return s;
    s = prvhPolicyInitPhyManager(c);
    if (s != STATUS_SUCCESS) return s;
    // The 2.4 GHz band has to come first, because the check for the other band looks at
    // ibssBandCaps to tell whether both are usable.
    prvValidateIbssChannel(c, HMAC_REG_RECOMMENDED_CHANNEL_24, POLICY_BAND_24);
    prvValidateIbssChannel(c, HMAC_REG_RECOMMENDED_CHANNEL_52, POLICY_BAND_52);
    // Overrides what the channel checks wrote. When both bands are refused, the first check points
    // the ordinal at 5.2 GHz and the second points it back at 2.4 GHz, though neither can be used.
    if (c->ibssBandCaps == POLICY_UNDEFINED) prvhPolicySetOrd(c, MIB_ORD_IBSS_BAND, POLICY_UNDEFINED);
    prvSelectDesiredIbss(c);
    return STATUS_SUCCESS;
}

HPOLICY_HANDLER(hPolicySuspendEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_SUSPEND);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (c->state == POLICY_MANAGER_IDLE_WAIT_INIT) return STATUS_SUCCESS;
    // A connect request still waiting is completed as failed before the suspend is announced, so
    // its requester is not left waiting across the sleep.
    prvhPolicyCancelConnReqWD(c, flow);
    ULONG fastResume = 0;
    mibRegTblGet(c->regTbl, HMAC_REG_FAST_RESUME_RECONNECT, &fastResume);
    // With fast resume on, the key and channel of the active BSS are copied into the context. They
    // have to be copied under the lock, because the entry belongs to the BSS table and cannot be
    // used after the release.
    if (fastResume != 0) {
        MIB_LOCK_SET set{};
        BOOLEAN locked = FALSE;
        HMAC_BSS_ENTRY* active = nullptr;
        if (prvhPolicyGetActiveBssEntry(c, nullptr, &active, &set, &locked, TRUE, __func__) == STATUS_SUCCESS) {
            c->suspendedBssKey = active->key;
            c->suspendedChannel = active->channel;
            c->suspendedBssValid = 1;
        }
        // Tests locked and not the status, since the lookup can fail with the lock held when there
        // is no active BSS.
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    }
    hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_SUSPEND, nullptr);
    // Stays at 1 until the reset-complete handler sets it back to 0.
    prvhPolicySetOrd(c, MIB_ORD_POLICY_SUSPENDED, 1);
    return STATUS_SUCCESS;
}

HPOLICY_HANDLER(hPolicySuspendLinkEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_SUSPEND_LINK);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // In these states there is no policy in force and so no link to suspend.
    if (c->state == POLICY_MANAGER_IDLE_WAIT_INIT || c->state == POLICY_MANAGER_POLICY_NOT_DEFINED ||
        c->state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED)
        return STATUS_SUCCESS;
    // A missing or short payload leaves the mode at 0, which is not kSuspendModeKeep, so the
    // connection is dropped by default.
    ULONG mode = 0;
    if (event->payload != nullptr && event->length >= sizeof mode) std::memcpy(&mode, event->payload, sizeof mode);
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const bool drop = mode != kSuspendModeKeep;
    hPolicyS32SuspendEvent(&c->ccx);
    if (drop) prvhPolicySetState(c, POLICY_MANAGER_POLICY_NOT_DEFINED, __func__);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // The termination is announced after the release, with the state already changed, so whoever
    // handles it finds the policy undefined. In keep mode neither the state nor the status ordinal
    // changes.
    if (drop) {
        prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusOsDisassociated);
        hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_CONNECTION_TERMINATED, nullptr);
    }
    // Roaming is reset in both modes, because a roam under way does not carry on across the
    // suspend even if the policy is kept.
    return hPolicySetRoamEvent(ROAM_EVENT_RESET, c, flow, nullptr);
}

HPOLICY_HANDLER(hPolicyResumeEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_RESUME);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* active = nullptr;
    CONNECTION_POLICY* policy = nullptr;
    const NTSTATUS found = prvhPolicyGetActivePolicyAndBssActiveOrCandidate(c, &policy, nullptr, &active, TRUE, FALSE,
                                                                            &set, &locked, TRUE, __func__);
    // A failed lookup is acceptable here, since there may be no active BSS; only a failed lock
    // ends the handler.
    if (!locked) return STATUS_UNSUCCESSFUL;
    c->connectionStartPending = 1;
    bool wasConnected = false;
    MIB_BSS_KEY key{};
    if (c->state == POLICY_MANAGER_POLICY_APPLIED) {
        wasConnected = true;
        // The key is copied now because active points into the locked table, while the termination
        // that needs the key runs after the release.
        if (found == STATUS_SUCCESS) key = active->key;
        prvhPolicySetState(c, POLICY_MANAGER_POLICY_NOT_DEFINED, __func__);
    }
    // Taken after the change above, so a policy that was applied shows up here as
    // POLICY_MANAGER_POLICY_NOT_DEFINED. It then gets the PHY reset, and wasConnected sends it on
    // to the termination with TERM_REASON_RECONNECT.
    const ULONG state = c->state;
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    NTSTATUS result = STATUS_SUCCESS;
    if (state == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED || state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED)
        result |= prvhPolicyRadioOn(c, flow);
    // The comparison depends on the numeric order of the states: those up to
    // POLICY_MANAGER_POLICY_NOT_DEFINED need the PHY reset, as do both radio-off states. A new
    // state must be placed with that in mind.
    if (state <= POLICY_MANAGER_POLICY_NOT_DEFINED || state == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED ||
        state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED)
        result |= prvhPolicyPhySetResetEvent(c, flow);
    // With the radio off there is no connection to end and nothing to examine. Otherwise a former
    // connection is terminated for reconnecting, and if there was none the active policy is
    // examined.
    if (state != POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED && state != POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED) {
        if (wasConnected) {
            prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusOsDisassociated);
            result |= prvhPolicyTerminateConnection(c, flow, TERM_REASON_RECONNECT, &key);
        } else {
            result |= prvhPolicyExamineActivePolicy(c, flow, 1);
        }
    }
    result |= prvhPolicyApplyPendingRfState(c, flow);
    // The results are joined with OR so that one failing step does not keep the later ones from
    // running. Zero means they all succeeded.
    return result;
}

HPOLICY_HANDLER(hPolicySwResetInitEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_RESET_INIT);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->ordVarLenTbl;
    s = prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    PVOID value = nullptr;
    ULONG type = 0;
    // Reads the record directly because the table is already in the held lock set; prvResetType
    // takes the locked route and is meant for callers without it. A missing or short record leaves
    // the type at 0.
    if (mibOrdVarLenTblGet(c->ordVarLenTbl, MIB_VORD_HMAC_RESET_INFO, &value) == STATUS_SUCCESS && value != nullptr &&
        mibRecordGetLength(value) >= sizeof type)
        std::memcpy(&type, value, sizeof type);
    // Resets of other types leave the policy and the connection as they are.
    if (type != kResetTypeDriver) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    prvhPolicySetState(c, POLICY_MANAGER_POLICY_NOT_DEFINED, __func__);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // The state is changed under the lock first, then the reason is stored, and then the
    // termination is announced, so the announcement comes when both are already in place.
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusDriverReset);
    hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_CONNECTION_TERMINATED, nullptr);
    return hPolicySetRoamEvent(ROAM_EVENT_RESET, c, flow, nullptr);
}

HPOLICY_HANDLER(hPolicyResetCompleteEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_RESET_COMPLETE);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    c->connectionStartPending = 1;
    prvhPolicySetOrd(c, MIB_ORD_POLICY_SUSPENDED, 0);
    const ULONG type = prvResetType(c);
    NTSTATUS step = STATUS_SUCCESS;
    // A matching round cut short by the reset is started again by examining the active policy,
    // whatever the reset type. Its registry values and protocol settings are not reloaded.
    if (c->state == POLICY_MANAGER_MATCHING_POLICY || c->state == POLICY_MANAGER_RE_MATCHING_POLICY) {
        step = prvhPolicyExamineActivePolicy(c, flow, 1);
    } else if (type == kResetTypeDriver) {
        // A driver reset reloads the registry parameters and fits the protocol to the EEPROM again
        // before the channel is chosen and the desired policy is applied. A registry failure is
        // just logged.
        if (prvhPolicyGetRegistryParameters(flow, c) != STATUS_SUCCESS) LOG_TRACE();
        step = prvhPolicySetProtocolAccordingToEEPROM(c, flow, prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_UNDEFINED),
                                                      prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_UNDEFINED),
                                                      nullptr, nullptr);
        // Returning here skips the setup-complete event, unlike a failure in the other steps,
        // which is returned after the event has been posted.
        if (step != STATUS_SUCCESS) return step;
        prvSelectDesiredIbss(c);
        step = prvApplyDesiredIfSane(c, flow, FALSE);
    }
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) | step;
}

HPOLICY_HANDLER(hPolicyHaltEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_HALT);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusOsDisassociated);
    hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_CONNECTION_TERMINATED, nullptr);
    // If the lock cannot be had, the state stays as it is but roaming is still reset. The handler
    // reports success either way, so a halt is not held up by this service.
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) == STATUS_SUCCESS) {
        c->connectionStartPending = 1;
        prvhPolicySetState(c, POLICY_MANAGER_POLICY_NOT_DEFINED, __func__);
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    }
    hPolicySetRoamEvent(ROAM_EVENT_RESET, c, flow, nullptr);
    return STATUS_SUCCESS;
}

HPOLICY_HANDLER(hPolicyRestartEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_RESTART);
    if (s != STATUS_SUCCESS) return s;
    return prvhPolicyPhySetResetEvent(prvContext(service), flow);
}

HPOLICY_HANDLER(hPolicyLinkDownEvent) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_LINK_DOWN);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // Marks a connection start as pending and forgets the associated BSS, so the old key is not
    // taken for a live association. The policy state itself is left unchanged.
    c->connectionStartPending = 1;
    std::memset(&c->associatedBssKey, 0, sizeof c->associatedBssKey);
    return STATUS_SUCCESS;
}

HPOLICY_HANDLER(prvhPolicySendConnStartComplHandleWatchdog) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_CONNECT_START_COMPLETE_WATCHDOG);
    if (s != STATUS_SUCCESS) return s;
    // Shares its work with the periodic-scan handler below. Whichever event comes first clears
    // connectRequestPending, and the other then finds nothing to do.
    return hPolicySendConnStartComplHandle(prvContext(service), flow);
}

HPOLICY_HANDLER(hPolicyRoamingPeriodicScanExceeded) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_ROAMING_PERIODIC_SCAN_EXCEEDED);
    if (s != STATUS_SUCCESS) return s;
    return hPolicySendConnStartComplHandle(prvContext(service), flow);
}

// Runs when a PHY request has stayed unanswered for too long. It takes over the pending mark,
// completes the request as failed if there was one, and then reports the adapter as hung.
HPOLICY_HANDLER(hPolicyPendingOidWdExpired) {
    NTSTATUS s = prvCheck(service, flow, event, HMAC_EV_PENDING_OID_WD_EXPIRED);
    if (s != STATUS_SUCCESS) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    LOG_TRACE();
    // Reading and clearing the mark in one hold keeps another holder of policyLock from seeing it
    // in between and answering the same request. The lock is taken directly here, without a MIB
    // lock set.
    NdisAcquireSpinLock(&c->policyLock);
    c->pendingOidIrql = c->policyLock.OldIrql;
    const ULONG pending = prvhPolicyOrd(c, MIB_ORD_PHY_OID_PENDING, 0);
    prvhPolicySetOrd(c, MIB_ORD_PHY_OID_PENDING, 0);
    NdisReleaseSpinLock(&c->policyLock);
    // The completion is made after the lock is released, because it leaves this service and could
    // come back for the same lock. With no request pending it is skipped, but the hang is still
    // reported.
    if (pending != 0) {
        auto* adapter = static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(service->fp));
        if (adapter != nullptr) adlOidRequestComplete(adapter, 0, STATUS_UNSUCCESSFUL);
    }
    // Reset is enabled before the hang is reported, so the report does not arrive while resets are
    // still disabled.
    fpEnableReset(service->fp);
    utilHmacDriverHangEx(c->ordTbl, service->fp, kHangReasonPendingOid, __func__);
    return STATUS_SUCCESS;
}

// ---- Registrations ------------------------------------------------------------------------------
namespace {

// Pairs events with handlers. The handlers in this file compare the event's id with their own, so
// a row pairing one of them with a different event gets STATUS_UNSUCCESSFUL. Some handlers serve
// two events, such as the two scan completions. Events registered directly by hPolicyAddService or
// the init handler are not repeated here.
const FP_EVENT_TABLE_ROW kEvents[] = {
    {HMAC_EV_PHY_READY, hPolicyPhyReady},
    {HMAC_EV_SUSPEND_LINK, hPolicySuspendLinkEvent},
    {HMAC_EV_SUSPEND, hPolicySuspendEvent},
    {HMAC_EV_RESUME, hPolicyResumeEvent},
    {HMAC_EV_RESET_INIT, hPolicySwResetInitEvent},
    {HMAC_EV_RESET_COMPLETE, hPolicyResetCompleteEvent},
    {HMAC_EV_HALT, hPolicyHaltEvent},
    {HMAC_EV_RESTART, hPolicyRestartEvent},
    {HMAC_EV_CONNECT_START_COMPLETE_WATCHDOG, prvhPolicySendConnStartComplHandleWatchdog},
    {HMAC_EV_ROAMING_PERIODIC_SCAN_EXCEEDED, hPolicyRoamingPeriodicScanExceeded},
    {HMAC_EV_LINK_DOWN, hPolicyLinkDownEvent},
    // Matching and the candidate road.
    {HMAC_EV_SCAN_COMPLETE, hPolicyScanCompleteEvent},
    {HMAC_EV_POLICY_SCAN_COMPLETE, hPolicyScanCompleteEvent},
    {HMAC_EV_BSS_ENTRY_CHANGED, hPolicyBssEntryChangedEvent},
    {HMAC_EV_POLICY_UPDATED, hPolicyUpdateBssMatchingPriority},
    {HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY, hPolicyUpdateBssMatchingPriority},
    {HMAC_EV_BSS_ENTRY_PRIORITY_UPDATED, hPolicyBssEntryPriorityUpdatedEvent},
    {HMAC_EV_EXAMINE_ACTIVE_POLICY, hPolicyExamineActivePolicy},
    {HMAC_EV_OID_ZELVO_APP_SET_ASSOC_INFO, hPolicyHandleAssocInfoEvent},
    {HMAC_EV_ASSOC_INFO, hPolicyHandleAssocInfoEvent},
    {HMAC_EV_COEX_RF_ACTIVE, hPolicyCoexRFActiveEvent},
    {HMAC_EV_COEX_RF_BUSY, hPolicyCoexRFBusyEvent},
    // The outcome.
    {HMAC_EV_CONNECTION_TERMINATED, hPolicyConnectionTerminatedEvent},
    {HMAC_EV_ASSOCIATION_FAILURE, hPolicyAssociationFailureEvent},
    {HMAC_EV_ASSOCIATION_SUCCESS, hPolicyAssociationSuccessEvent},
    {HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, hPolicyTerminateConnectionEvent},
    {HMAC_EV_BORDERLINE_AP, hPolicyHandleBorderlineAP},
    {HMAC_EV_ENCRYPTION_READY, hPolicyEncryptionReadyEvent},
    {HMAC_EV_PHY_STATE_CHANGE, hPolicyPhyStateChange},
    {HMAC_EV_PHY_STATE_CHANGED_OWNERSHIP, hPolicyPhyStateChange},
    {HMAC_EV_PHY_STATE_CHANGE_INDICATION, hPolicyPhyStateChangeIndicationEv},
    {HMAC_EV_RADIO_SWITCH, hPolicyRadioSwitch},
    {HMAC_EV_PHY_STATE_CHANGED, hPolicyRadioOffNoSetup},
    // The PHY manager.
    {HMAC_EV_OID_DOT11_CURRENT_PHY_ID, hPolicyDot11CurrentPhyIdEvent},
    {HMAC_EV_OID_NIC_POWER_STATE, hPolicyDot11NicPowerStateEvent},
    {HMAC_EV_CURRENT_PHY_ID, hPolicyCurrentPhyIdEvent},
    {HMAC_EV_NIC_POWER_STATE, hPolicyNicPowerStateEvent},
    // Link monitoring.
    {HMAC_EV_PROBE_REQ_FILL, hPolicyProbeReqFillEvent},
    {HMAC_EV_RX_BEACON, hPolicyBeaconProbeReceivedEvent},
    {HMAC_EV_RX_PROBE_RESPONSE, hPolicyBeaconProbeReceivedEvent},
    {HMAC_EV_ROAMING_PREVENT, hPolicyRoamingPreventEvent},
    // Configuration.
    {HMAC_EV_ACCUMULATE_AUTH_MODE, hPolicyAccumulateAuthModeEvent},
    {HMAC_EV_ACCUMULATE_AUTH_CIPHER_ALGO_LIST, hPolicyAccumulateAuthCipherAlgoList},
    {HMAC_EV_ACCUMULATE_ENCR_STATUS, hPolicyAccumulateEncrStatusEvent},
    {HMAC_EV_DOT11_RELOAD_DEFAULTS, hPolicyDot11ReloadDefaults},
    {HMAC_EV_OID_DOT11_BEACON_PERIOD, hPolicyBeaconPeriodEvent},
    {HMAC_EV_OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, hPolicyDetectionThreshold},
    // Indications.
    {HMAC_EV_POLICY_INDICATION, hPolicyIndicationEventHandler},
    // The connection OIDs.
    {HMAC_EV_OID_DOT11_DESIRED_SSID_LIST, hPolicyDot11DesiredSsIdEvent},
    {HMAC_EV_OID_DOT11_CONNECT_REQUEST, hPolicyDot11ConnectRequestEvent},
    {HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, hPolicyDot11DisconnectRequestEvent},
    {HMAC_EV_OID_DOT11_DESIRED_BSS_TYPE, hPolicyDot11DesiredBssTypeEvent},
    {HMAC_EV_OID_DOT11_DESIRED_BSSID_LIST, hPolicyDot11DesiredBssidListEvent},
    {HMAC_EV_OID_DOT11_ENUM_ASSOCIATION_INFO, hPolicyDot11EnumAssociationInfo},
    {HMAC_EV_OID_DOT11_IBSS_PARAMS, hPolicyDot11IBSSParamsEvent},
    {HMAC_EV_OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, hPolicyDot11ExcludedMacAddressList},
    {HMAC_EV_OID_DOT11_HIDDEN_NETWORK_ENABLED, hPolicyDot11HiddenNetworkEnabled},
    // The PHY, channel, rate and capability OIDs.
    {HMAC_EV_OID_DOT11_ACTIVE_PHY_LIST, hPolicyDot11ActivePhyListEvent},
    {HMAC_EV_OID_DOT11_SUPPORTED_PHY_TYPES, hPolicyDot11SupportedPhyTypesEvent},
    {HMAC_EV_OID_DOT11_DESIRED_PHY_LIST, hPolicyDot11DesiredPhyListEvent},
    {HMAC_EV_OID_DOT11_CURRENT_CHANNEL, hPolicyDot11CurrentChannelEvent},
    {HMAC_EV_OID_DOT11_CURRENT_FREQUENCY, hPolicyDot11CurrentFrequencyEvent},
    {HMAC_EV_OID_DOT11_CURRENT_REG_DOMAIN, hPolicyDot11CurrentRegDomainEvent},
    {HMAC_EV_OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, hPolicyDot11RegDomainsSupportValueEvent},
    {HMAC_EV_OID_DOT11_OPERATIONAL_RATE_SET, hPolicyDot11OperationalRatesSetEvent},
    {HMAC_EV_OID_DOT11_SUPPORTED_DATA_RATES_VALUE, hPolicyDot11SupportedDataRatesValueEvent},
    {HMAC_EV_OID_DOT11_DATA_RATE_MAPPING_TABLE, hPolicyDot11DataRateMappingTableEvent},
    {HMAC_EV_OID_DOT11_EXTSTA_CAPABILITY, hPolicyDot11ExtStaCapability},
    {HMAC_EV_OID_DOT11_OPERATION_MODE_CAPABILITY, hPolicyDot11OperationalModeCapabilityEvent},
    {HMAC_EV_OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, hPolicyDot11SupportedAlgoPairEvent},
    {HMAC_EV_OID_ZELVO_ADAPTER_DATA_RATES, hPolicyAdapterDataRatesEvent},
    {HMAC_EV_OID_802_11_SUPPORTED_RATES, hPolicySupportedRatesEvent},
    {HMAC_EV_11N_MODE_UPDATED, hPolicyHandleEv11nModeUpdated},
    // The legacy 802.11 and private setting OIDs.
    {HMAC_EV_OID_802_11_NETWORK_TYPES_SUPPORTED, hPolicyNetworkTypesSupported},
    {HMAC_EV_OID_802_11_NETWORK_TYPE_IN_USE, hPolicyModulationAndBandEvent},
    {HMAC_EV_OID_802_11_CONFIGURATION, hPolicy80211ConfigurationEvent},
    {HMAC_EV_SSID_GET, hPolicySsidGet},
    {HMAC_EV_OID_ZELVO_BSS_MODE, hPolicyBssModeEvent},
    {HMAC_EV_OID_ZELVO_PROTOCOL_TYPE, hPolicyProtocolTypeEvent},
    {HMAC_EV_OID_ZELVO_PROTOCOL_PREFERENCE, hPolicyAllowedProtocolsEvent},
    {HMAC_EV_OID_ZELVO_BAND_PREFERENCE, hPolicyPreferredProtocolEvent},
    {HMAC_EV_OID_ZELVO_CURRENT_BAND, hPolicyCurrentBandEvent},
    {HMAC_EV_OID_ZELVO_ROAM_AGGRESSIVENESS, hPolicyRoamAggressivenessEvent},
    {HMAC_EV_OID_ZELVO_AD_HOC_CONNECTION, hPolicyAdHocStatusEvent},
    {HMAC_EV_OID_ZELVO_ATIM_WINDOW_SIZE, hPolicyAtimWindowSize},
    {HMAC_EV_OID_ZELVO_ADHOC_CHANNELS, hPolicyAdhocChannelsEvent},
    {HMAC_EV_OID_ZELVO_ASSOCIATION_STATUS, hPolicyAssociationStatusEvent},
    // The application's profile, exclusion-list and rogue-AP OIDs.
    {HMAC_EV_CLEAR_APPS_DATA, hPolicyClearAppsDataEvent},
    {HMAC_EV_OID_ZELVO_REGISTER_PROFILE_SERVICE, hPolicyRegisterProfileEvent},
    {HMAC_EV_OID_ZELVO_CURRENT_PROFILE, hPolicyCurrentProfileEvent},
    {HMAC_EV_OID_ZELVO_CHANNEL_ID, hPolicyChannelIDEvent},
    {HMAC_EV_OID_ZELVO_CISCO_LEAP_ROGUE_MODE, hPolicyLeapRougeEvent},
    {HMAC_EV_OID_ZELVO_GET_EXCLUDE_LIST, hPolicyGetExcludeListEvent},
    {HMAC_EV_OID_ZELVO_ADD_EXCLUDED_AP, hPolicyAddExcludeEvent},
    {HMAC_EV_OID_ZELVO_REMOVE_AP_FROM_EXCLUDE_LIST, hPolicyRemoveExcludeEvent},
    {HMAC_EV_OID_ZELVO_CLEAR_EXCLUDE_LIST, hPolicyClearExcludeListEvent},
    {HMAC_EV_OID_ZELVO_EXCLUDE_ENABLE, hPolicyExcludeEnableEvent},
    {HMAC_EV_MH_OID_CCX_RAP_STATUS, hPolicyRogueStatusEvent},
    // The diagnostic views and reply.
    {HMAC_EV_PLOV_TEST_VIEW, hPolicyPlovEvent},
    {HMAC_EV_OID_SV_BSS_TBL_FLD_POLICY, hPolicyOidSvBssTblEvent},
    // CCX.
    {HMAC_EV_CCX_FRAME_DATA, hPolicyCatchS51Message},
    {HMAC_EV_OID_ZELVO_CCX_SDK_SEND_PACKET, hPolicyCcxSdkSendPacket},
    {HMAC_EV_OID_ZELVO_CCX_SDK_NEIGHBOR_LIST, hccxHandleOidCcxSdkNeighborList},
};

}  // namespace

NTSTATUS prvhPolicyRegisterEvents(POLICY_MANAGER_CONTEXT* c) {
    // The row count is worked out from the array's size, so a new row needs no other change. The
    // function returns success in every case, so a failing result from the init handler comes from
    // its timers or from an earlier return.
    utilRegisterEventTable(&c->header, kEvents, sizeof kEvents / sizeof kEvents[0]);
    return STATUS_SUCCESS;
}
