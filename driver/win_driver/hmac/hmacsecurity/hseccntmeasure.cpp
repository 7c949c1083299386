// TKIP countermeasures (two MIC failures within 60 s: leave the BSS, keep
// every TKIP BSS out of reach for 60 s, no roaming meanwhile), the KRK of
// CCKM, the PMKID cache and the PMKID candidates.
#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacsecurity/hsecprv.h"

namespace {

// Event, timer and OID handlers here share the countermeasure state, the KRK and the PMKID arrays
// of the security context. A second MIC failure inside the window marks blocking active and starts
// a short timer; its handler ends the connection and arms the blocking timer, whose handler clears
// the state and has the policies matched again. Suspend must precede resume, because resume arms
// the timer from the remainder that suspend saved. PMKIDs are set and read through one OID, while
// candidate lists are gathered from the BSS table and indicated after the first pairwise key or a
// completed scan.
constexpr ULONGLONG kMicFailureWindow = 600000000ull;  // 60 s in 100-ns units
constexpr ULONG kDisassociationDelayMs = 150;
constexpr ULONG kBlockingMs = 60000;
// Goes into the termination request for the connection service. The two reason codes below are
// 802.11 values that are compared with or written into the frame itself.
constexpr ULONG kTerminateMicFailure = 19;
constexpr USHORT kReasonMicFailure = 14;
constexpr USHORT kReasonUnspecified = 1;

#pragma pack(push, 1)
// The lower MAC's MIC-failure status payload.
struct HSEC_MIC_FAILURE_REPORT {
    UCHAR peer[6];
    UCHAR pairwise;  // 0: a failure under the group key
    UCHAR reserved;
    ULONG keyIndex;
};
// NDIS_STATUS_DOT11_TKIPMIC_FAILURE's payload.
struct HSEC_TKIPMIC_FAILURE_PARAMETERS {
    NDIS_OBJECT_HEADER header;
    UCHAR bDefaultKeyFailure;
    UCHAR reserved[3];
    ULONG uKeyIndex;
    UCHAR PeerMac[6];
    UCHAR reserved2[2];
};
// NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST's payload: always room for 16.
struct HSEC_BSSID_CANDIDATE {
    UCHAR BSSID[6];
    UCHAR reserved[2];
    ULONG uFlags;
};
struct HSEC_PMKID_CANDIDATE_LIST {
    NDIS_OBJECT_HEADER header;
    ULONG uCandidateListSize;
    ULONG uCandidateListOffset;
    HSEC_BSSID_CANDIDATE candidates[HSEC_PMKID_ENTRIES];
};
// OID_DOT11_PMKID_LIST's entry.
struct HSEC_PMKID_ENTRY {
    UCHAR BSSID[6];
    UCHAR PMKID[16];
    UCHAR reserved[2];
    ULONG uFlags;
};
// The NDIS 5 key record of the KRK OIDs.
struct HSEC_NDIS5_KEY {
    ULONG Length;
    ULONG KeyIndex;
    ULONG KeyLength;
    UCHAR BSSID[6];
    // Fills the gap after the BSSID: 12 + 6 + 6 puts KeyRSC at offset 24 although the record is
    // packed.
    UCHAR reserved[6];
    ULONGLONG KeyRSC;
    UCHAR KeyMaterial[16];
};
#pragma pack(pop)
static_assert(sizeof(HSEC_MIC_FAILURE_REPORT) == 12);
static_assert(sizeof(HSEC_TKIPMIC_FAILURE_PARAMETERS) == 20);
static_assert(offsetof(HSEC_TKIPMIC_FAILURE_PARAMETERS, PeerMac) == 12);
static_assert(sizeof(HSEC_PMKID_CANDIDATE_LIST) == 204);
static_assert(sizeof(HSEC_PMKID_ENTRY) == 28);
static_assert(offsetof(HSEC_NDIS5_KEY, KeyLength) == 8 && offsetof(HSEC_NDIS5_KEY, KeyRSC) == 24);
static_assert(offsetof(HSEC_NDIS5_KEY, KeyMaterial) == 32 && sizeof(HSEC_NDIS5_KEY) == 48);
// Values for the Size field of the object header, not payload lengths: 40 is the 12-byte list head
// plus one 28-byte entry, 12 is the candidate list up to its first candidate.
constexpr USHORT kPmkidListSize = 40, kCandidateListSize = 12;
constexpr ULONG kPreAuthEnabled = 1;
constexpr ULONG kKrkBytes = 16;

// System time in 100-ns units. It can be set back, so callers compare before they subtract.
ULONGLONG prvNow() {
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

FLOW_PROCESSOR* prvFp(HSEC_CONTEXT* c) { return c->header.fp; }
ULONG prvId(HSEC_CONTEXT* c) { return c->header.serviceIndex; }

// HMAC_EV_ROAMING_PREVENT: first byte 1 blocks, 0 allows.
NTSTATUS prvhSecBlockRoaming(CURRENT_FLOW* flow, bool block) {
    // Allocated as a whole ULONG; stored little-endian, a 1 lands in the first byte, which is the
    // one that counts.
    auto* p = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *p = block ? 1 : 0;
    return cfCreateAndPostEvent(flow, HMAC_EV_ROAMING_PREVENT, 0, p, sizeof *p);
}

// Arms the 60-second blocking timer (or what is left of it) with its handler.
NTSTATUS prvArmBlocking(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG ms) {
    // Registered on each arming, because the timer's handler unregisters itself when it runs.
    fpRegisterEvent(prvFp(c), HMAC_EV_TKIP_COUNTERMEASURE_BLOCKING_TIMER, prvId(c),
                    hSecHandleEvtTkipCountermeasureBlockingTimer);
    hSecLock(c);
    // Milliseconds to 100-ns units: 60000 ms become 600000000. Suspend works out the remaining
    // time from this end.
    c->tkipCntMeasure.blockingEnd = prvNow() + ULONGLONG{ms} * 10000;
    hSecUnlock(c);
    return cfCreateAndPostDelayedEvent(flow, HMAC_EV_TKIP_COUNTERMEASURE_BLOCKING_TIMER, 0, nullptr, 0, ms, 0);
}

}  // namespace

// HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION for the active (0) or candidate (1) BSS.
NTSTATUS prvhSecPostTerminateConnection(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG reason, ULONG selector) {
    if (selector > 1) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    HMAC_BSS_ENTRY* e = nullptr;
    if (hSecLockGetBSSEntry(c, nullptr, static_cast<UCHAR>(selector), 0, &set, &e, nullptr) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // The entry lies in the locked table, so its key is copied and the event is posted after the
    // release.
    const MIB_BSS_KEY key = e->key;
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    auto* t = static_cast<TERMINATE_CONNECTION_REQUEST*>(cfAllocate(flow, sizeof(TERMINATE_CONNECTION_REQUEST)));
    if (t == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    t->reason = reason;
    t->key = key;
    return cfCreateAndPostEvent(flow, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, 0, t, sizeof *t);
}

// ---- TKIP countermeasures ------------------------------------------------------------------------------------
HSEC_HANDLER(hSecHandleEvtTkipMicFailure) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(HMAC_STATUS_INDICATION))
        return STATUS_WLAN_BAD_PARAMETER;
    const auto* indication = static_cast<const HMAC_STATUS_INDICATION*>(event->payload);
    if (indication->buffer == nullptr || indication->length < sizeof(HSEC_MIC_FAILURE_REPORT))
        return STATUS_WLAN_BAD_PARAMETER;
    HSEC_MIC_FAILURE_REPORT report;
    std::memcpy(&report, indication->buffer, sizeof report);
    HSEC_CONTEXT* c = prvhSecContext(service);
    CONNECTION_POLICY p;
    // Without an active policy no countermeasures are considered, but the failure is still
    // indicated below.
    if (hSecGetActivePolicy(c, &p) == STATUS_SUCCESS) {
        const UCHAR rsna = p.authMode == HSEC_AUTH_RSNA || p.authMode == HSEC_AUTH_RSNA_PSK ? 1 : 0;
        bool start = false;
        hSecLock(c);
        const ULONGLONG now = prvNow();
        const ULONGLONG last = c->tkipCntMeasure.lastFailureTime;
        // With a first failure at T, one at T + 40 s starts countermeasures, as does one at
        // exactly 60 s. One at T + 61 s merely becomes the new first failure. Zero stands for no
        // failure so far.
        if (last == 0 || (now >= last && now - last > kMicFailureWindow)) {
            c->tkipCntMeasure.lastFailureTime = now;
        } else if (!c->tkipCntMeasure.bBlockingActive) {
            // A second failure within 60 s (or a clock that went back).
            c->tkipCntMeasure.bOccuredDuringRSNA = rsna;
            std::memcpy(c->tkipCntMeasure.BSSID, report.peer, 6);
            ++c->dot11Stats.ullTKIPCounterMeasuresInvoked;
            // Tested and set under the same lock, so a further report during blocking does not
            // start a second round.
            c->tkipCntMeasure.bBlockingActive = 1;
            start = true;
        }
        hSecUnlock(c);
        if (start) {
            // Runs after the flag is set and the lock released, so the matching sees blocking as
            // active.
            hSecUpdatePolicyMatchingForAll(flow, c, SA_EVENT_INVALID, nullptr);
            prvhSecBlockRoaming(flow, true);
            // The handler is in place before the timer is posted, so the event finds it.
            fpRegisterEvent(prvFp(c), HMAC_EV_TKIP_COUNTERMEASURE_DISASSOCIATION_TIMER, prvId(c),
                            hSecHandleEvtTkipCountermeasureDisassociationTimer);
            if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_TKIP_COUNTERMEASURE_DISASSOCIATION_TIMER, 0, nullptr, 0,
                                            kDisassociationDelayMs, 0) != STATUS_SUCCESS) {
                // No disassociation: roaming is allowed again, and blocking still ends.
                LOG_TRACE();
                // Undoes the registration above, since no timer event will come to do it.
                fpUnregisterEvent(prvFp(c), HMAC_EV_TKIP_COUNTERMEASURE_DISASSOCIATION_TIMER, prvId(c));
                prvhSecBlockRoaming(flow, false);
                prvArmBlocking(c, flow, kBlockingMs);
            }
        }
    }
    // Reached for each well-formed report, including the first one and those that arrive during
    // blocking.
    HSEC_TKIPMIC_FAILURE_PARAMETERS out{};
    out.header = {HSEC_LIST_TYPE, 1, static_cast<USHORT>(sizeof out)};
    // Inverts the report's flag: pairwise 0 means the group key, which is the default key in the
    // NDIS structure.
    out.bDefaultKeyFailure = report.pairwise == 0 ? 1 : 0;
    out.uKeyIndex = report.keyIndex;
    std::memcpy(out.PeerMac, report.peer, 6);
    hmacAlMpIndicateStatusExWithPort(prvFp(c), NDIS_STATUS_DOT11_TKIPMIC_FAILURE, &out, sizeof out, __func__,
                                     __LINE__, 0);
    return STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvtTkipCountermeasureDisassociationTimer) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    // The timer runs once per round; the next round registers the handler again.
    fpUnregisterEvent(prvFp(c), HMAC_EV_TKIP_COUNTERMEASURE_DISASSOCIATION_TIMER, prvId(c));
    // Selector 0 is the active BSS. The result is not looked at, so blocking starts even if there
    // was no connection to end.
    prvhSecPostTerminateConnection(c, flow, kTerminateMicFailure, 0);
    // The frame that ends the link (the connection service ends it with a
    // deauthentication): this service's fill handler for one frame.
    fpRegisterEvent(prvFp(c), HMAC_EV_TX_DISASSOC_REQ_FILL, prvId(c), hSecHandleEvtDisassocReqFill);
    // Either kind of frame may end the link, so both events get the handler; the first frame of
    // either kind restores both.
    fpRegisterEvent(prvFp(c), HMAC_EV_TX_DEAUTH_REQ_FILL, prvId(c), hSecHandleEvtDisassocReqFill);
    // The 60 s are counted from here, not from the second failure about 150 ms earlier.
    prvArmBlocking(c, flow, kBlockingMs);
    // Roaming is allowed again while bBlockingActive stays set until the blocking timer fires.
    return prvhSecBlockRoaming(flow, false);
}

HSEC_HANDLER(hSecHandleEvtDisassocReqFill) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    // The frames' usual handler comes back and sees this frame as well.
    fpRegisterEvent(prvFp(c), HMAC_EV_TX_DISASSOC_REQ_FILL, prvId(c), hSecHandleEvtDeauth);
    fpRegisterEvent(prvFp(c), HMAC_EV_TX_DEAUTH_REQ_FILL, prvId(c), hSecHandleEvtDeauth);
    // A missing or short payload gives null; the reason is then left alone, but the usual handler
    // still gets the event.
    auto* fill = event->payload != nullptr && event->length >= sizeof(MGMT_FRAME_FILL_CONTEXT)
                     ? static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload)
                     : nullptr;
    if (fill != nullptr && fill->portFlag != HMFM_PORT_PAN && fill->frame.fixedFields != nullptr &&
        fill->frame.fixedFieldsLength >= sizeof(USHORT) && c->tkipCntMeasure.bBlockingActive) {
        USHORT reason = 0;
        std::memcpy(&reason, fill->frame.fixedFields, sizeof reason);
        // The connection service fills "unspecified" where no reason was given.
        if (reason == 0 || reason == kReasonUnspecified) {
            // A reason of 0 or 1 becomes 14; a specific one such as 3 stays as the connection
            // service set it.
            reason = kReasonMicFailure;
            std::memcpy(fill->frame.fixedFields, &reason, sizeof reason);
        }
    }
    // Called directly, because the registration restored above takes effect for later frames and
    // this one is already being handled.
    return hSecHandleEvtDeauth(service, flow, event);
}

HSEC_HANDLER(hSecHandleEvtTkipCountermeasureBlockingTimer) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    hSecLock(c);
    c->tkipCntMeasure.bBlockingActive = 0;
    // Back to zero so that the next MIC failure counts as a first one, however soon it comes.
    c->tkipCntMeasure.lastFailureTime = 0;
    c->tkipCntMeasure.blockingEnd = 0;
    hSecUnlock(c);
    fpUnregisterEvent(prvFp(c), HMAC_EV_TKIP_COUNTERMEASURE_BLOCKING_TIMER, prvId(c));
    // Comes after the flag is cleared; otherwise the matching would still find blocking active.
    return hSecUpdatePolicyMatchingForAll(flow, c, SA_EVENT_INVALID, nullptr);
}

void hSecCountermeasureSuspend(HSEC_CONTEXT* c, CURRENT_FLOW* flow) {
    if (!c->tkipCntMeasure.bBlockingActive) return;
    cfCancelDelayedEvent(flow, HMAC_EV_TKIP_COUNTERMEASURE_BLOCKING_TIMER);
    // What is left of the 60 s goes on after the resume.
    hSecLock(c);
    const ULONGLONG now = prvNow(), end = c->tkipCntMeasure.blockingEnd;
    // Rounded up to whole milliseconds so blocking does not end early: 25000 units are 2.5 ms and
    // give 3. An end already past gives 0.
    c->tkipCntMeasure.blockingLeftMs = end > now ? static_cast<ULONG>((end - now + 9999) / 10000) : 0;
    hSecUnlock(c);
}

NTSTATUS hSecCountermeasureResume(HSEC_CONTEXT* c, CURRENT_FLOW* flow) {
    if (!c->tkipCntMeasure.bBlockingActive) return STATUS_SUCCESS;
    const ULONG left = c->tkipCntMeasure.blockingLeftMs;
    // With nothing left the timer still runs for 1 ms, so the state is cleared by its handler as
    // in the normal case.
    return prvArmBlocking(c, flow, left != 0 ? left : 1);
}

// ---- The KRK -------------------------------------------------------------------------------------------------
HSEC_HANDLER(hSecHandleEvtKrk) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_MH_OID_CCX_ADD_KRK && event->id != HMAC_EV_MH_OID_CCX_REMOVE_KRK)
        return STATUS_UNSUCCESSFUL;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, event->id);
    if (r == nullptr || r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    ULONG saEvent = SA_EVENT_REMOVE_KRK;
    // Bytes consumed from the request, as reported on completion; removing a KRK leaves it 0.
    ULONG read = 0;
    if (event->id == HMAC_EV_MH_OID_CCX_ADD_KRK) {
        // The key length and the key material lie within the record.
        if (r->length < sizeof(HSEC_NDIS5_KEY))
            return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, sizeof(HSEC_NDIS5_KEY));
        HSEC_NDIS5_KEY key;
        std::memcpy(&key, r->buffer, sizeof key);
        // Checked before the context is touched, so a key of another length leaves the stored KRK
        // as it was. The local copy is wiped on both ways out.
        if (key.KeyLength != kKrkBytes) {
            std::memset(&key, 0, sizeof key);
            return STATUS_WLAN_BAD_REQUEST;
        }
        hSecLock(c);
        c->ccx.cckmKrk.bValid = 1;
        std::memcpy(c->ccx.cckmKrk.material, key.KeyMaterial, kKrkBytes);
        hSecUnlock(c);
        std::memset(&key, 0, sizeof key);
        saEvent = SA_EVENT_ADD_KRK;
        read = sizeof(HSEC_NDIS5_KEY);
    } else {
        hSecWipeKrk(c);
    }
    // Dispatched after the context is updated and unlocked, so SA handlers that read the KRK find
    // the new state.
    hSecDispatchTo(c, flow, saEvent, nullptr, 0, nullptr);
    return hSecOidComplete(r, STATUS_SUCCESS, read, read);
}

void hSecWipeKrk(HSEC_CONTEXT* c) {
    hSecLock(c);
    // Clears bValid together with the key bytes. The function takes the lock itself, so it is
    // called without it.
    std::memset(&c->ccx.cckmKrk, 0, sizeof c->ccx.cckmKrk);
    hSecUnlock(c);
}

// ---- The PMKID cache ----------------------------------------------------------------------------------------
void hSecFlushPmkidCache(HSEC_CONTEXT* c) {
    hSecLock(c);
    std::memset(c->pmkidCache, 0, sizeof c->pmkidCache);
    c->pmkidCount = 0;
    hSecUnlock(c);
}

// A resumable search: position is where to start and comes back as where to go on. With matches in
// slots 2 and 5, calls starting from 0 return positions 3 and 6, and the third returns false with
// the limit.
bool prvhSecGetPmkidCacheEntry(HSEC_CONTEXT* c, const UCHAR* bssid, ULONG* position, UCHAR* pmkid) {
    bool found = false;
    hSecLock(c);
    // The configured limit may exceed the array, so the smaller of the two bounds the search.
    const ULONG limit = c->pmkidLimit < HSEC_PMKID_ENTRIES ? c->pmkidLimit : HSEC_PMKID_ENTRIES;
    for (ULONG i = *position; i < limit; ++i) {
        if (std::memcmp(c->pmkidCache[i].BSSID, bssid, 6) != 0) continue;
        std::memcpy(pmkid, c->pmkidCache[i].PMKID, sizeof c->pmkidCache[i].PMKID);
        *position = i + 1;
        found = true;
        break;
    }
    if (!found) *position = limit;
    hSecUnlock(c);
    return found;
}

HSEC_HANDLER(hSecHandleEvtPmkid) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_OID_DOT11_PMKID_LIST) return STATUS_UNSUCCESSFUL;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_DOT11_PMKID_LIST);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    if (!adlIsGet(r->requestType) && !adlIsSet(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    ULONG mode = 0;
    if (hSecGetInfrastructureMode(c, &mode) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    // In other modes the request succeeds without reading or changing the cache.
    if (mode != POLICY_MODE_INFRASTRUCTURE) return STATUS_SUCCESS;
    auto* b = static_cast<UCHAR*>(r->buffer);
    if (adlIsSet(r->requestType)) {
        if (r->length < HSEC_LIST_HEAD) return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, HSEC_LIST_HEAD);
        ULONG n = 0;
        std::memcpy(&n, b + offsetof(HSEC_EXEMPTION_LIST, uNumOfEntries), sizeof n);
        // Computed in 64 bits, since a huge count would wrap in 32. Three entries need 12 + 3 * 28
        // = 96 bytes; a need beyond 32 bits is reported as 0xFFFFFFFF.
        const ULONGLONG need = HSEC_LIST_HEAD + ULONGLONG{sizeof(HSEC_PMKID_ENTRY)} * n;
        const ULONG needed = need > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<ULONG>(need);
        // Refused before the cache is cleared, so a malformed list leaves the old entries in
        // place.
        if (n > HSEC_PMKID_ENTRIES || r->length < need)
            return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, needed);
        hSecLock(c);
        // A set replaces the whole cache instead of adding to it; a list of zero entries empties
        // it.
        std::memset(c->pmkidCache, 0, sizeof c->pmkidCache);
        for (ULONG i = 0; i < n; ++i) {
            HSEC_PMKID_ENTRY e;
            std::memcpy(&e, b + HSEC_LIST_HEAD + i * sizeof e, sizeof e);
            std::memcpy(c->pmkidCache[i].BSSID, e.BSSID, 6);
            std::memcpy(c->pmkidCache[i].PMKID, e.PMKID, sizeof e.PMKID);
        }
        c->pmkidCount = n;
        hSecUnlock(c);
        return hSecOidComplete(r, STATUS_SUCCESS, needed, needed);
    }
    // Held from reading the count to copying the last entry, so a concurrent set cannot change the
    // list between the size check and the copy.
    hSecLock(c);
    const ULONG count = c->pmkidCount;
    const ULONG needed = HSEC_LIST_HEAD + static_cast<ULONG>(sizeof(HSEC_PMKID_ENTRY)) * count;
    if (r->length < needed) {
        hSecUnlock(c);
        return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, needed);
    }
    const NDIS_OBJECT_HEADER h{HSEC_LIST_TYPE, 1, kPmkidListSize};
    std::memcpy(b, &h, sizeof h);
    std::memcpy(b + 4, &count, sizeof count);
    // Both count words get the same number, because the list is returned whole or not at all.
    std::memcpy(b + 8, &count, sizeof count);
    for (ULONG i = 0; i < count; ++i) {
        // Zeroed first, so the reserved bytes and flags go out as 0; the cache does not keep them.
        HSEC_PMKID_ENTRY e{};
        std::memcpy(e.BSSID, c->pmkidCache[i].BSSID, 6);
        std::memcpy(e.PMKID, c->pmkidCache[i].PMKID, sizeof e.PMKID);
        std::memcpy(b + HSEC_LIST_HEAD + i * sizeof e, &e, sizeof e);
    }
    hSecUnlock(c);
    return hSecOidComplete(r, STATUS_SUCCESS, needed, needed);
}

HSEC_HANDLER(hSecHandleEvtLinkDown) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Lets prvhSecFirstPmkidRequest send a candidate list again after the next pairwise key.
    prvhSecContext(service)->firstPmkidRequest = 1;
    return STATUS_SUCCESS;
}

// ---- PMKID candidates -------------------------------------------------------------------------------------------
// The BSSs with a priority and an RSN element, in table order, at most HSEC_PMKID_CANDIDATES.
NTSTATUS prvhSecAddPMKIDCandidates(HSEC_CONTEXT* c, PMKID_CANDIDATE* found, ULONG* count) {
    ULONG n = 0;
    MIB_LOCK_SET set{};
    set.bssTbl = c->pBssTbl;
    if (imibAquireTblLock(c->pMib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_RECORD_ITERATOR* it = nullptr;
    // If no iterator can be had, the result is an empty list with success, and the caller still
    // indicates it.
    if (mibBssTblGetAllRecords(c->pBssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, PoolTag("_S08")) == STATUS_SUCCESS &&
        it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS && n < HSEC_PMKID_CANDIDATES;
             m = mibRecordIteratorMoveNext(it, &record)) {
            PVOID entry = nullptr, security = nullptr;
            // A record without these fields ends the walk; the candidates found up to then are
            // kept.
            if (mibBssTblGetFld(c->pBssTbl, MIB_BSS_FLD_POLICY, record, &entry) != STATUS_SUCCESS ||
                mibBssTblGetFld(c->pBssTbl, MIB_BSS_FLD_SECURITY, record, &security) != STATUS_SUCCESS ||
                entry == nullptr || security == nullptr)
                break;
            auto* e = static_cast<HMAC_BSS_ENTRY*>(entry);
            const auto* s = static_cast<const BSS_SECURITY_RECORD*>(security);
            const LONG priority = hPolicyMatchBlock(e)->priority;
            // Skipped BSSs take no slot, so found stays dense and n is also the next free index.
            if (priority == 0 || priority == HPOLICY_PRIORITY_REJECTED || !s->rsnPresent) continue;
            found[n].sortKey = static_cast<ULONG>(priority);
            found[n].preAuthentication = s->preAuthentication;
            std::memcpy(found[n].BSSID, e->key.bssid, 6);
            ++n;
        }
        // Freed while the table is still locked, as the iterator walks that table.
        mibRecordIteratorFree(it);
    }
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_READ, __func__);
    *count = n;
    return STATUS_SUCCESS;
}

NTSTATUS prvhSecSendPmkidCandidatesList(HSEC_CONTEXT* c) {
    ULONG n = 0;
    // Gathered on the stack first, so the BSS table lock is released again before the context lock
    // is taken.
    PMKID_CANDIDATE found[HSEC_PMKID_CANDIDATES];
    if (prvhSecAddPMKIDCandidates(c, found, &n) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    HSEC_PMKID_CANDIDATE_LIST out{};
    hSecLock(c);
    std::memcpy(c->pmkidCandidates, found, n * sizeof found[0]);
    // Ascending priority, ties in table order.
    for (ULONG i = 1; i < n; ++i) {
        const PMKID_CANDIDATE k = c->pmkidCandidates[i];
        ULONG j = i;
        // Insertion sort; the strict comparison keeps equal keys in order. Keys 30, 10, 20, 10
        // become 10, 10, 20, 30 with the earlier 10 still first.
        for (; j > 0 && c->pmkidCandidates[j - 1].sortKey > k.sortKey; --j)
            c->pmkidCandidates[j] = c->pmkidCandidates[j - 1];
        c->pmkidCandidates[j] = k;
    }
    ULONG limit = c->pmkidLimit < HSEC_PMKID_ENTRIES ? c->pmkidLimit : HSEC_PMKID_ENTRIES;
    // The cut comes after the sort: with a limit of 3 and five candidates, the three with the
    // lowest sort keys go out.
    if (limit > n) limit = n;
    for (ULONG i = 0; i < limit; ++i) {
        std::memcpy(out.candidates[i].BSSID, c->pmkidCandidates[i].BSSID, 6);
        out.candidates[i].uFlags = c->pmkidCandidates[i].preAuthentication ? kPreAuthEnabled : 0;
    }
    hSecUnlock(c);
    out.header = {HSEC_LIST_TYPE, 1, kCandidateListSize};
    // The payload is sent at its full size, so this count tells which slots are filled; the rest
    // are zero.
    out.uCandidateListSize = limit;
    out.uCandidateListOffset = offsetof(HSEC_PMKID_CANDIDATE_LIST, candidates);
    hmacAlMpIndicateStatusExWithPort(prvFp(c), NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, &out, sizeof out, __func__,
                                     __LINE__, 0);
    return STATUS_SUCCESS;
}

// The first pairwise key after start or a link loss (an SA handler).
NTSTATUS prvhSecFirstPmkidRequest(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) {
    if (r == nullptr || r->context == nullptr || r->security == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = r->context;
    const ULONG auth = r->security->authType;
    // Released before the list is built, because prvhSecAddPMKIDCandidates locks the BSS table
    // itself. The authentication type was copied out for that reason.
    hSecReleaseRecord(r);
    if (!c->firstPmkidRequest || auth != HSEC_AUTH_RSNA) return STATUS_SUCCESS;
    // Cleared before sending, so later pairwise keys send nothing until the link goes down, even
    // if this attempt fails.
    c->firstPmkidRequest = 0;
    return prvhSecSendPmkidCandidatesList(c);
}

HSEC_HANDLER(hSecHandleEvtScanComplete) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    CONNECTION_POLICY p;
    // Without a readable policy of plain RSNA with zero flags, a finished scan brings no list.
    if (hSecGetActivePolicy(c, &p) != STATUS_SUCCESS || p.flags != 0 || p.authMode != HSEC_AUTH_RSNA)
        return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    BSS_SECURITY_RECORD* s = nullptr;
    if (hSecLockGetBSSEntry(c, nullptr, 0, 0, &set, nullptr, &s) != STATUS_SUCCESS) return STATUS_SUCCESS;
    const bool ready = s->saState == SA_STATE_ENCR_READY;
    // The state is read under the lock and the lock dropped here, since building the list takes
    // the same table again.
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    return ready ? prvhSecSendPmkidCandidatesList(c) : STATUS_SUCCESS;
}
