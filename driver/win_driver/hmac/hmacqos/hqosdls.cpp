// Direct links: the application's requests and teardowns, the DLS action
// frames through the AP, the answer to a peer's request, the lower MAC's
// links, the response and inactivity timers, the private indications and the
// direct-link view. The tables are changed only under the context lock, and
// no post, lower-MAC request or indication is made while it is held.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/utilities/log.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "hmac/hmacqos/hmacqos.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "wvx/ndisoid.h"

namespace {

// The two codes are the standard NTSTATUS values for an invalid parameter and a buffer overflow.
// Callers here compare results with STATUS_SUCCESS, so either one counts as a failed match.
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005u);
constexpr ULONG PLOV_VIEW_DLS = 2;
// Element IDs of 802.11: Supported Rates and Extended Supported Rates, the two elements
// prvhDlsMatchRates accepts.
constexpr UCHAR kIeSupportedRates = 1, kIeExtendedRates = 50;
// Limits the rate comparison in prvhDlsMatchRates to the low 16 bits of the masks; a rate shared
// only in the upper bits does not count.
constexpr ULONG kBasicRateBits = 0xFFFF;
constexpr ULONG kScanOverrideFlags = 1;

#pragma pack(push, 1)
// Buffer handed to the lower MAC when a link enters or leaves ESTABLISHED. Its layout is fixed, so
// fields may not be added or reordered freely.
struct LinkOid {  // OID_ZWLAN_ADD_LINK, OID_ZWLAN_REMOVE_LINK
    UCHAR peer[HQOS_MAC_BYTES];
    UCHAR kind;
};
// Payload of the scan override event: on is 1 when the first direct link comes up and 0 when the
// last one goes.
struct ScanOverride {  // HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE
    ULONG flags;
    UCHAR on;
};
#pragma pack(pop)
// Six address bytes and the kind make 7. ScanOverride is 4 + 1 = 5 bytes only because of the
// packing; with default alignment it would be padded to 8.
static_assert(sizeof(LinkOid) == 7);
static_assert(sizeof(ScanOverride) == 5);

// Handlers of the direct links: standing, and with DlsEnabled.
constexpr FP_EVENT_TABLE_ROW kStanding[] = {
    {HMAC_EV_PLOV_TEST_VIEW, hqosHandleDlsPlov},
    {HMAC_EV_OID_ZELVO_DLS_AUTO_REFUSE, hqosHandleOidDlsRefuse},
    {HMAC_EV_OID_ZELVO_DLS_RESPONSE, hqosHandleOidDlsResponse},
    {HMAC_EV_ACTION_DLS_FILL, hqosHandleActionDlsFill},
};
// Registered by prvhDlsInit only when DlsEnabled is 1 and the link timers have been initialized,
// so with direct links off none of these events reaches its handler through this table.
constexpr FP_EVENT_TABLE_ROW kVow[] = {
    {HMAC_EV_OID_ZELVO_VOW_FEATURES_SUPPORT, hqosHandleOidVowFeaturesSupported},
    {HMAC_EV_OID_ZELVO_DLS_REQUEST, hqosHandleOidVowDlsRequest},
    {HMAC_EV_OID_ZELVO_DLS_TEARDOWN_REQUEST, hqosHandleOidVowDlsTeardownRequest},
    {HMAC_EV_VOW_DLS_INDICATION, hqosHandleVowDlsIndication},
    {HMAC_EV_VOW_DLS_CONFIRM, hqosHandleVowDlsConfirm},
    {HMAC_EV_VOW_DLS_TEARDOWN_INDICATION, hqosHandleVowDlsTeardownIndication},
    {HMAC_EV_VOW_DLS_TEARDOWN_CONFIRM, hqosHandleVowDlsTeardownConfirm},
};
// Takes the row count from the array's type, so a row added to a table is registered without a
// separate count to maintain.
template <size_t N>
constexpr ULONG prvRows(const FP_EVENT_TABLE_ROW (&)[N]) {
    return static_cast<ULONG>(N);
}

// Common guard of the handlers: a missing service, flow or event is logged, and the handler then
// returns STATUS_WLAN_BAD_PARAMETER without touching the context.
bool prvArgs(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) {
        LOG_TRACE();
        return false;
    }
    return true;
}

// An all-zero address marks a free entry in both the link and the request table, so this test
// doubles as the "entry unused" check.
bool prvZero(const UCHAR* a) {
    static constexpr UCHAR kZero[HQOS_MAC_BYTES] = {};
    return std::memcmp(a, kZero, HQOS_MAC_BYTES) == 0;
}
bool prvSame(const UCHAR* a, const UCHAR* b) { return std::memcmp(a, b, HQOS_MAC_BYTES) == 0; }
// Reads a little-endian 16-bit field byte by byte, with no alignment needed: bytes 0x31 0x04 give
// 0x0431.
USHORT prvGet16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// Table look-ups (callers hold the context lock).
DLS_LINK* prvFindLink(HQOS_CONTEXT* c, const UCHAR* peer) {
    // Without this check a zero peer would match the first free entry and be taken for a known
    // link.
    if (prvZero(peer)) return nullptr;
    for (DLS_LINK& l : c->dlsLinks)
        if (prvSame(l.peer, peer)) return &l;
    return nullptr;
}
// Null means the table is full. The entry is not reserved until the caller writes a peer into it,
// so the search and that write belong under one hold of the lock.
DLS_LINK* prvFreeLink(HQOS_CONTEXT* c) {
    for (DLS_LINK& l : c->dlsLinks)
        if (prvZero(l.peer)) return &l;
    return nullptr;
}
DLS_REQUEST* prvFindRequest(HQOS_CONTEXT* c, const UCHAR* peer) {
    // Same rule as for links: a zero address names no request, although free entries hold exactly
    // that value.
    if (prvZero(peer)) return nullptr;
    for (DLS_REQUEST& r : c->dlsRequests)
        if (prvSame(r.peer, peer)) return &r;
    return nullptr;
}
DLS_REQUEST* prvFreeRequest(HQOS_CONTEXT* c) {
    for (DLS_REQUEST& r : c->dlsRequests)
        if (prvZero(r.peer)) return &r;
    return nullptr;
}
// Clearing the peer is what frees the entry. The timer event number belongs to the slot and not to
// the link, so it is rebuilt from the index: entry 2 gets HMAC_EV_DLS_INACTIVITY_TIMEOUT_0 + 2. A
// plain memset would leave the next link in this slot without its timer event. The context lock
// must be held, and l must point into dlsLinks.
void prvFreeLinkEntry(HQOS_CONTEXT* c, DLS_LINK* l) {
    const ULONG event = HMAC_EV_DLS_INACTIVITY_TIMEOUT_0 + static_cast<ULONG>(l - c->dlsLinks);
    std::memset(l, 0, sizeof *l);
    l->timerEvent = event;
}

// A value that cannot be read counts as 0, so a missing DlsEnabled leaves direct links off, and a
// missing timeout leaves the matching timer unarmed.
ULONG prvReg(HQOS_CONTEXT* c, ULONG row) {
    ULONG v = 0;
    if (mibRegTblGet(c->regTbl, row, &v) != STATUS_SUCCESS) {
        LOG_TRACE();
        return 0;
    }
    return v;
}

// System time in 100-nanosecond units, used to stamp a link's last state change.
ULONGLONG prvNow() {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// An OID request of the event `id`, validated by the length rule with the
// minimum length and the one request kind it serves; null with the failure in *s.
OID_REQUEST_BLOCK* prvOidRequest(FP_EVENT* e, ULONG id, ULONG minimum, bool query, NTSTATUS* s) {
    // The size is checked before the payload is treated as a request block, since the length rule
    // reads fields of that block.
    if (e->id != id || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) {
        *s = STATUS_UNSUCCESSFUL;
        return nullptr;
    }
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    *s = hPolicyDot11LengthRule(b, minimum);
    if (*s != STATUS_SUCCESS) {
        // A length failure is completed here, with the minimum length reported back. After a null
        // return the caller must therefore neither use nor complete the block; it just returns *s.
        hPolicyDot11Complete(b, *s, minimum);
        return nullptr;
    }
    // Each caller serves one direction: query true admits get requests, query false admits set
    // requests.
    if (query ? !adlIsGet(b->requestType) : !adlIsSet(b->requestType)) {
        *s = STATUS_UNSUCCESSFUL;
        return nullptr;
    }
    return b;
}

// Sends a set request to the lower MAC. A failure is logged and returned, but prvhDlsSetLinkState
// goes on regardless, so the link table stays the authority on a link's state.
NTSTATUS prvLowerSet(HQOS_CONTEXT* c, ULONG oid, PVOID buffer, ULONG length) {
    ULONG read = 0, needed = 0;
    const NTSTATUS s = hmacAlPtSetInformation(c->header.fp, oid, buffer, length, &read, &needed);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// Tells the lower MAC whether power management is allowed, in the name of the DLS requester. It is
// called with 0 for the first established link and with 1 after the last has gone.
NTSTATUS prvhQosDlsSetPmState(HQOS_CONTEXT* c, UCHAR allowed) {
    HQOS_POWER_MGMT_RECORD r{allowed, 1, {0, 0}, HQOS_DLS_POWER_REQUESTER};
    return prvLowerSet(c, OID_ZWLAN_POWER_MGMT_STATE, &r, sizeof r);
}

NTSTATUS prvPostScanOverride(CURRENT_FLOW* flow, UCHAR on) {
    auto* p = static_cast<ScanOverride*>(cfAllocate(flow, sizeof(ScanOverride)));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    *p = ScanOverride{kScanOverrideFlags, on};
    return cfCreateAndPostEvent(flow, HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE, 0, p, sizeof *p);
}

// A DLS action body to the AP: in the current flow, or the teardown as a
// synchronous flow of its own.
NTSTATUS prvhDlsSendActionFrame(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const void* body, ULONG length, UCHAR newFlow) {
    // The callers build their bodies on the stack, so the flow gets a copy from its own
    // allocation.
    auto* copy = static_cast<UCHAR*>(cfAllocate(flow, length));
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(copy, body, length);
    // The frame is addressed to the AP, not to the peer; the peer appears only inside the body.
    // The address is copied under the lock so that the post can happen after it is released.
    UCHAR ap[HQOS_MAC_BYTES];
    hqosLock(c);
    std::memcpy(ap, c->apAddress, sizeof ap);
    hqosUnlock(c);
    return utilPostActionFrame(flow, HQOS_DLS_CATEGORY, ap, 0, copy, length, newFlow);
}

NTSTATUS prvSendResponse(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, USHORT status) {
    HQOS_DLS_RESPONSE_BODY b{};
    b.category = HQOS_DLS_CATEGORY;
    b.action = HQOS_DLS_ACTION_RESPONSE;
    b.status = status;
    hqosLock(c);
    // The two addresses keep the roles they had in the request: destination is the station that
    // was asked, here this one, and source is the station that asked. prvhDlsProcessActionFrame
    // relies on the same convention when it compares a response's source with its own address.
    std::memcpy(b.destination, c->ownAddress, HQOS_MAC_BYTES);
    hqosUnlock(c);
    std::memcpy(b.source, peer, HQOS_MAC_BYTES);
    // A flow of its own, as the teardown: the answer of a received request
    // leaves whatever the receive flow does next.
    return prvhDlsSendActionFrame(c, flow, &b, sizeof b, 1);
}

// The result code of 398 for a response's status.
ULONG prvResultOfStatus(USHORT status) {
    // Translates the status on the air into the result carried by the confirm event. A status
    // without a case of its own becomes HQOS_DLS_RESULT_OTHER.
    switch (status) {
    case 0: return HQOS_DLS_RESULT_SUCCESS;
    case HQOS_STATUS_INVALID_PARAMETERS: return HQOS_DLS_RESULT_38;
    case HQOS_STATUS_DLS_NOT_ALLOWED: return HQOS_DLS_RESULT_48;
    case HQOS_STATUS_NOT_PRESENT: return HQOS_DLS_RESULT_49;
    case HQOS_STATUS_NOT_QOS: return HQOS_DLS_RESULT_50;
    case HQOS_STATUS_REFUSED: return HQOS_DLS_RESULT_37;
    default: return HQOS_DLS_RESULT_OTHER;
    }
}

// Reports the outcome of this station's own request. hqosHandleVowDlsConfirm picks the event up,
// updates the request table and tells the application, so callers here leave the request entry
// alone.
NTSTATUS prvPostConfirm(CURRENT_FLOW* flow, const UCHAR* peer, ULONG result) {
    auto* p = static_cast<HQOS_DLS_CONFIRM_EVENT*>(cfAllocate(flow, sizeof(HQOS_DLS_CONFIRM_EVENT)));
    if (p == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(p->peer, peer, HQOS_MAC_BYTES);
    p->result = result;
    return cfCreateAndPostEvent(flow, HMAC_EV_VOW_DLS_CONFIRM, 0, p, sizeof *p);
}

// Whether the peer's rates elements share a basic rate with the BSS (success), else why not.
NTSTATUS prvhDlsMatchRates(HQOS_CONTEXT* c, const UCHAR* rates, ULONG length) {
    // The BSS rates come from the lower MAC as a mask, the same form the peer's elements are
    // converted to below, so one AND compares them.
    ULONG bss = 0;
    USHORT got = sizeof bss;
    if (hmacAlPtQueryOrdinal(c->header.fp, MIB_ORD_BSS_RATES, 0, &bss, &got) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    ULONG peer = 0;
    NTSTATUS result = STATUS_SUCCESS;
    ULONG at = 0;
    // Three bytes are the shortest useful element: id, length and one rate. A shorter tail is
    // ignored. With null rates the loop is skipped, the peer mask stays 0 and the match fails.
    while (rates != nullptr && length - at >= 3) {
        const UCHAR id = rates[at], n = rates[at + 1];
        // Keeps at from passing length, which also keeps the unsigned subtraction length - at from
        // wrapping. For elements {1, 4, four rates} and {50, 2, two rates}, length 10: the first
        // takes 6 bytes of 10, the second 4 of the remaining 4, and the loop ends at 10.
        if (UTIL_IE_HEADER + n > length - at) {
            result = kBufferOverflow;
            break;
        }
        if (id != kIeSupportedRates && id != kIeExtendedRates) return kInvalidParameter;
        UCHAR unknown = 0;
        // A rate that cannot be mapped spoils the whole match, but the walk goes on to the next
        // element; the failure is returned after the loop.
        if (utilGetRateMaskFromRatesIe(rates + at, &peer, &unknown) != STATUS_SUCCESS || unknown != 0)
            result = kInvalidParameter;
        at += UTIL_IE_HEADER + n;
    }
    if (result != STATUS_SUCCESS) return result;
    // One common bit is enough. For masks 0x000F and 0x0008 the AND is 0x0008 and the match
    // succeeds; for 0x0003 and 0x000C it is 0 and the match fails.
    return (peer & bss & kBasicRateBits) != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Arms, replaces or ends the timer that goes with the link's new state. Both kinds of timer use
// the slot's one event number, so the state decides which handler is registered for it. The values
// come in as arguments because the table entry may already have been cleared when this runs.
NTSTATUS prvhDlsTimerUpdate(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, ULONG state, ULONG event,
                            ULONG responseTu, ULONG inactivityS, ULONG counter) {
    FLOW_PROCESSOR* fp = c->header.fp;
    const ULONG id = c->header.serviceIndex;
    NTSTATUS s = STATUS_SUCCESS;
    if (state == DLS_LINK_STATE::WAITING_FOR_RESPONSE && responseTu != 0) {
        // The handler is registered before the event is posted, so the expiry finds a receiver. A
        // time unit is 1024 microseconds, hence the conversion to milliseconds: 200 TU give 200 *
        // 1024 / 1000 = 204.
        fpRegisterEvent(fp, event, id, hqosHandleDlsResponseTimeout);
        s = cfCreateAndPostDelayedEvent(flow, event, 0, const_cast<UCHAR*>(peer), HQOS_MAC_BYTES,
                                        responseTu * 1024 / 1000, 0);
    } else if (state == DLS_LINK_STATE::ESTABLISHED && inactivityS != 0 && counter != 0) {
        // The inactivity time is split into counter equal ticks: 60 s with a counter of 4 gives 60
        // * 1000 / 4 = 15000 ms per tick. The handler counts the ticks and does not post the event
        // again, so the countdown depends on this one post being delivered repeatedly. The test
        // for a nonzero counter also guards the division.
        fpRegisterEvent(fp, event, id, hqosHandleDlsInactivityTimeout);
        s = cfCreateAndPostDelayedEvent(flow, event, 0, const_cast<UCHAR*>(peer), HQOS_MAC_BYTES,
                                        inactivityS * 1000 / counter, 1);
    } else {
        // Reached for INACTIVE, and also for a state whose timeout is 0. Such a link runs without
        // a timer: an established link with an inactivity time of 0 stays until somebody tears it
        // down. Cancelling still matters there, because a response timer may be pending on the
        // same event.
        if (state != DLS_LINK_STATE::INACTIVE) LOG_TRACE();
        cfCancelDelayedEvent(flow, event);
        fpUnregisterEvent(fp, event, id);
    }
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// The link's state change and everything it sets off.
NTSTATUS prvhDlsSetLinkState(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, ULONG state) {
    // A private copy of the address stays valid even if the caller's pointer leads into the entry
    // that prvFreeLinkEntry clears below.
    UCHAR who[HQOS_MAC_BYTES];
    std::memcpy(who, peer, sizeof who);
    hqosLock(c);
    DLS_LINK* l = prvFindLink(c, who);
    // An unknown peer or an unchanged state does nothing and counts as success, so repeated
    // teardowns neither lower the link count twice nor repeat the lower MAC's requests. It also
    // means that an entry merely reserved as INACTIVE is not freed by setting it to INACTIVE; that
    // takes prvFreeLinkEntry.
    if (l == nullptr || l->state == state) {
        hqosUnlock(c);
        return STATUS_SUCCESS;
    }
    const ULONG old = l->state;
    l->state = state;
    // The decisions are made under the lock and carried out after it. Only the steps into and out
    // of ESTABLISHED count: 0 to 1 sets first, 1 to 2 does not, and 1 to 0 sets last. A link that
    // goes from WAITING_FOR_RESPONSE to INACTIVE sets none of the flags, as the lower MAC was
    // never told of it.
    bool add = false, remove = false, first = false, last = false;
    if (state == DLS_LINK_STATE::ESTABLISHED) {
        add = true;
        first = ++c->activeLinkCount == 1;
        UTIL_ASSERT(c->activeLinkCount <= static_cast<LONG>(HQOS_DLS_ENTRIES));
    } else if (state == DLS_LINK_STATE::INACTIVE && old == DLS_LINK_STATE::ESTABLISHED) {
        remove = true;
        last = --c->activeLinkCount == 0;
        UTIL_ASSERT(c->activeLinkCount >= 0);
    }
    // Read before the entry may be freed; afterwards the timeouts would be 0.
    const ULONG event = l->timerEvent, responseTu = l->responseTimeout, inactivityS = l->inactivityTimeout;
    const ULONG counter = c->dlsTimeoutCounter;
    if (state == DLS_LINK_STATE::INACTIVE) {
        prvFreeLinkEntry(c, l);
    } else {
        l->lastUpdate = prvNow();
        // The countdown starts full and must equal the divisor used for the tick length, otherwise
        // the ticks would not add up to the inactivity time.
        if (state == DLS_LINK_STATE::ESTABLISHED) l->inactivityCountdown = counter;
    }
    hqosUnlock(c);

    // The kind byte stays 0 for both adding and removing.
    LinkOid link{};
    std::memcpy(link.peer, who, sizeof link.peer);
    if (add) {
        prvLowerSet(c, OID_ZWLAN_ADD_LINK, &link, sizeof link);
        // Scan override and power management concern the station as a whole, so they switch with
        // the first and the last link and not with the ones between.
        if (first) {
            prvPostScanOverride(flow, 1);
            prvhQosDlsSetPmState(c, 0);
        }
    }
    if (remove) {
        prvLowerSet(c, OID_ZWLAN_REMOVE_LINK, &link, sizeof link);
        if (last) {
            prvPostScanOverride(flow, 0);
            prvhQosDlsSetPmState(c, 1);
        }
    }
    // Runs for a link that was only waiting too, so the SLS side keeps no peer whose link entry is
    // gone.
    if (state == DLS_LINK_STATE::INACTIVE) prvQosSLSUnregister(c, flow, who);
    return prvhDlsTimerUpdate(c, flow, who, state, event, responseTu, inactivityS, counter);
}

NTSTATUS prvhDlsTeardownRequest(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, ULONG kind) {
    // The event is allocated before anything changes: if that fails, the link stays as it was and
    // no teardown frame goes out.
    auto* p = static_cast<HQOS_DLS_TEARDOWN_EVENT*>(cfAllocate(flow, sizeof(HQOS_DLS_TEARDOWN_EVENT)));
    if (p == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(p->peer, peer, HQOS_MAC_BYTES);
    HQOS_DLS_TEARDOWN_BODY b{};
    b.category = HQOS_DLS_CATEGORY;
    b.action = HQOS_DLS_ACTION_TEARDOWN;
    std::memcpy(b.destination, peer, HQOS_MAC_BYTES);
    hqosLock(c);
    const DLS_LINK* l = prvFindLink(c, peer);
    // An entry that is only reserved has nothing to end on the air. For it, and for an unknown
    // peer, just the confirm event is posted, which lets a request entry for that peer be cleaned
    // up.
    const bool send = l != nullptr && l->state != DLS_LINK_STATE::INACTIVE;
    std::memcpy(b.source, c->ownAddress, HQOS_MAC_BYTES);
    hqosUnlock(c);
    if (send) {
        // The reason on the air is an offset from HQOS_REASON_DLS_BASE, so a kind above
        // HQOS_DLS_KIND_39 has no place in that range and is replaced.
        if (kind > HQOS_DLS_KIND_39) {
            LOG_TRACE();
            kind = HQOS_DLS_KIND_37;
        }
        b.reason = static_cast<USHORT>(HQOS_REASON_DLS_BASE + kind);
        // A failed send is noted in the event, but the link ends locally all the same. The frame
        // goes out before the state change, which removes the link from the lower MAC.
        if (prvhDlsSendActionFrame(c, flow, &b, sizeof b, 1) != STATUS_SUCCESS) p->value = 1;
        prvhDlsSetLinkState(c, flow, peer, DLS_LINK_STATE::INACTIVE);
    }
    return cfCreateAndPostEvent(flow, HMAC_EV_VOW_DLS_TEARDOWN_CONFIRM, 0, p, sizeof *p);
}

void prvhDlsTeardownAll(HQOS_CONTEXT* c, CURRENT_FLOW* flow, ULONG kind) {
    // The addresses are collected first because prvhDlsTeardownRequest takes the lock itself and
    // clears entries, neither of which may happen during the walk over the table.
    UCHAR peers[HQOS_DLS_ENTRIES][HQOS_MAC_BYTES];
    ULONG n = 0;
    hqosLock(c);
    for (const DLS_LINK& l : c->dlsLinks)
        if (!prvZero(l.peer)) std::memcpy(peers[n++], l.peer, HQOS_MAC_BYTES);
    hqosUnlock(c);
    for (ULONG i = 0; i < n; ++i) prvhDlsTeardownRequest(c, flow, peers[i], kind);
}

// Our answer to a peer's request (rates: its elements, none for the test answer).
NTSTATUS prvhDlsResponse(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, USHORT timeout, const UCHAR* rates,
                         ULONG ratesLength) {
    hqosLock(c);
    // First the cheap refusals: direct links not allowed in this BSS, a request that names this
    // station as its own peer, or the one peer set for refusal. A zero refusedPeer means that no
    // peer is set.
    bool refuse = c->dlsState != DLS_STATE::ALLOWED || prvSame(peer, c->ownAddress) ||
                  (!prvZero(c->refusedPeer) && prvSame(peer, c->refusedPeer));
    hqosUnlock(c);
    if (!refuse) refuse = prvhDlsMatchRates(c, rates, ratesLength) != STATUS_SUCCESS;
    DLS_LINK* l = nullptr;
    if (!refuse) {
        // An existing entry is reused, so a request arriving from a peer this station is itself
        // waiting for completes that link. Otherwise a free entry is claimed under the same lock
        // hold as the search. With the table full the answer is a refusal.
        hqosLock(c);
        l = prvFindLink(c, peer);
        if (l == nullptr && (l = prvFreeLink(c)) != nullptr) {
            std::memcpy(l->peer, peer, HQOS_MAC_BYTES);
            l->state = DLS_LINK_STATE::INACTIVE;
        }
        refuse = l == nullptr;
        hqosUnlock(c);
    }
    if (refuse) return prvSendResponse(c, flow, peer, HQOS_STATUS_REFUSED);
    // Allocated before the answer is sent, so that a peer is not told yes when the indication
    // could not be raised.
    auto* p = static_cast<HQOS_DLS_INDICATION_EVENT*>(cfAllocate(flow, sizeof(HQOS_DLS_INDICATION_EVENT)));
    if (p == nullptr) {
        LOG_TRACE();
        hqosLock(c);
        // Frees only an entry that is still just reserved; a link that was already waiting or
        // established keeps its slot.
        if (l->state == DLS_LINK_STATE::INACTIVE) prvFreeLinkEntry(c, l);
        hqosUnlock(c);
        return STATUS_UNSUCCESSFUL;
    }
    hqosLock(c);
    // The accepting side awaits no response, so there is no response time to keep; the inactivity
    // time is the one the peer asked for.
    l->responseTimeout = 0;
    l->inactivityTimeout = timeout;
    hqosUnlock(c);
    // The answer goes first: the link's station at the lower MAC follows it.
    const NTSTATUS s = prvSendResponse(c, flow, peer, 0);
    prvhDlsSetLinkState(c, flow, peer, DLS_LINK_STATE::ESTABLISHED);
    std::memcpy(p->peer, peer, HQOS_MAC_BYTES);
    p->timeout = timeout;
    cfCreateAndPostEvent(flow, HMAC_EV_VOW_DLS_INDICATION, 0, p, sizeof *p);
    return s;
}

// The peer's answer to our request.
NTSTATUS prvhDlsConfirm(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* responder, USHORT status,
                        const UCHAR* rates, ULONG ratesLength) {
    hqosLock(c);
    const DLS_LINK* l = prvFindLink(c, responder);
    const bool waiting = l != nullptr && l->state == DLS_LINK_STATE::WAITING_FOR_RESPONSE;
    hqosUnlock(c);
    // A response nobody waits for is dropped: a duplicate, one that comes after the response timer
    // ended the link, or one from a station that was not asked.
    if (!waiting) return STATUS_SUCCESS;
    if (status != 0) {
        // The link entry goes before the confirm is posted, so when the application hears of the
        // refusal the peer's slot is already free for another try.
        prvhDlsSetLinkState(c, flow, responder, DLS_LINK_STATE::INACTIVE);
        return prvPostConfirm(flow, responder, prvResultOfStatus(status));
    }
    if (prvhDlsMatchRates(c, rates, ratesLength) == STATUS_SUCCESS) {
        prvhDlsSetLinkState(c, flow, responder, DLS_LINK_STATE::ESTABLISHED);
        return prvPostConfirm(flow, responder, HQOS_DLS_RESULT_SUCCESS);
    }
    // Accepted without a common rate: the link is torn down, and the
    // application hears that it failed (the confirm goes first, while the
    // request is still waiting for it).
    const NTSTATUS s = prvPostConfirm(flow, responder, HQOS_DLS_RESULT_OTHER);
    // By the time this teardown's own confirm event is handled, the failed confirm posted before
    // it can already have cleared the request, and then the application gets no second message.
    prvhDlsTeardownRequest(c, flow, responder, HQOS_DLS_KIND_37);
    return s;
}

NTSTATUS prvhDlsTeardownIndication(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, USHORT reason) {
    hqosLock(c);
    // A teardown from a peer without a link entry raises no event, so a repeated frame is reported
    // once.
    const bool known = prvFindLink(c, peer) != nullptr;
    hqosUnlock(c);
    if (!known) return STATUS_SUCCESS;
    prvhDlsSetLinkState(c, flow, peer, DLS_LINK_STATE::INACTIVE);
    auto* p = static_cast<HQOS_DLS_TEARDOWN_EVENT*>(cfAllocate(flow, sizeof(HQOS_DLS_TEARDOWN_EVENT)));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(p->peer, peer, HQOS_MAC_BYTES);
    // Turns the reason on the air back into a kind, the reverse of the sum in
    // prvhDlsTeardownRequest, with two further reasons that lie outside that range. Unknown
    // reasons are logged and treated as HQOS_DLS_KIND_37.
    switch (reason) {
    case HQOS_REASON_DLS_BASE: p->value = HQOS_DLS_KIND_36; break;
    case HQOS_REASON_DLS_BASE + 1: p->value = HQOS_DLS_KIND_37; break;
    case HQOS_REASON_DLS_BASE + 2: p->value = HQOS_DLS_KIND_38; break;
    case HQOS_REASON_TIMEOUT: p->value = HQOS_DLS_KIND_39; break;
    case HQOS_REASON_PEER_UNREACHABLE: p->value = HQOS_DLS_KIND_45; break;
    default: LOG_TRACE(); p->value = HQOS_DLS_KIND_37; break;
    }
    return cfCreateAndPostEvent(flow, HMAC_EV_VOW_DLS_TEARDOWN_INDICATION, 0, p, sizeof *p);
}

// Reserves a link entry, sends the request and then starts waiting. It fails without a frame when
// direct links are not allowed, the peer is this station or already has an entry, or the table is
// full. The caller keeps the matching entry in the request table.
NTSTATUS prvhDlsRequest(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, ULONG timeout, ULONG responseTu) {
    HQOS_DLS_REQUEST_BODY b{};
    hqosLock(c);
    if (c->dlsState != DLS_STATE::ALLOWED) {
        hqosUnlock(c);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (prvSame(peer, c->ownAddress) || prvFindLink(c, peer) != nullptr) {
        hqosUnlock(c);
        return kInvalidParameter;
    }
    DLS_LINK* l = prvFreeLink(c);
    if (l == nullptr) {
        hqosUnlock(c);
        return STATUS_WLAN_NO_MEMORY;
    }
    // The entry is claimed before the lock is released, so a second request for the same peer
    // fails the check above while this one is still being sent.
    std::memcpy(l->peer, peer, HQOS_MAC_BYTES);
    l->state = DLS_LINK_STATE::INACTIVE;
    std::memcpy(b.source, c->ownAddress, HQOS_MAC_BYTES);
    hqosUnlock(c);
    b.category = HQOS_DLS_CATEGORY;
    b.action = HQOS_DLS_ACTION_REQUEST;
    std::memcpy(b.destination, peer, HQOS_MAC_BYTES);
    b.capability = static_cast<USHORT>(timeout);  // the fill moves it behind the capability
    // The body goes out unfinished: capability and rates are added by hqosHandleActionDlsFill when
    // the frame is built.
    const NTSTATUS s = prvhDlsSendActionFrame(c, flow, &b, sizeof b, 0);
    hqosLock(c);
    // Looked up again, because the lock was released during the send and the entry may have been
    // freed or changed meanwhile.
    l = prvFindLink(c, peer);
    // The reserved entry is freed directly; setting it to INACTIVE would do nothing, since it
    // already has that state.
    if (l != nullptr && s != STATUS_SUCCESS) prvFreeLinkEntry(c, l);
    if (l != nullptr && s == STATUS_SUCCESS) {
        l->responseTimeout = responseTu;
        l->inactivityTimeout = timeout;
    }
    hqosUnlock(c);
    if (s != STATUS_SUCCESS) return s;
    // The timeouts were stored just before because this call reads them from the entry to arm the
    // response timer. If the entry has vanished, it returns success without arming anything.
    return prvhDlsSetLinkState(c, flow, peer, DLS_LINK_STATE::WAITING_FOR_RESPONSE);
}

const char* prvRequestStateName(ULONG s) {
    static constexpr const char* kNames[] = {"UNREGISTERED", "WAITING_FOR_REG", "REGISTERED", "SUSPENDED"};
    // The names are indexed by the state's number, so their order must follow the state values; a
    // number beyond the table prints as UNKNOWN.
    return s < 4 ? kNames[s] : "UNKNOWN";
}
const char* prvLinkStateName(ULONG s) {
    static constexpr const char* kNames[] = {"INACTIVE", "WAITING_FOR_RESP", "ESTABLISHED"};
    return s < 3 ? kNames[s] : "UNKNOWN";
}
const char* prvDlsStateName(ULONG s) {
    static constexpr const char* kNames[] = {"INITIALIZED", "ENABLED", "ALLOWED"};
    return s < 3 ? kNames[s] : "UNKNOWN";
}
const char* prvBool(ULONG v) { return v != 0 ? "TRUE" : "FALSE"; }

void prvRule(TEXT_BUFFER* t) {
    utilBufferPrintf(t, "==============================================================================\n");
}

// Our QoS capability bits limited to those of the active BSS.
NTSTATUS prvhQosFillQosCapabilitiesAssociated(HQOS_CONTEXT* c, USHORT* capability) {
    // An AND of the two capability fields, so a bit is offered only if this station and the BSS
    // both have it: 0x0A00 and 0x0200 give 0x0200.
    USHORT qos = 0;
    if (prvhQoSFillQosCapabiliies(c, reinterpret_cast<UCHAR*>(&qos)) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    USHORT bss = 0;
    // The BSS entry is read under the table lock. If there is no active entry, bss stays 0 and the
    // result is success with no bits set.
    if (mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field) == STATUS_SUCCESS && field != nullptr)
        bss = prvGet16(static_cast<const HMAC_BSS_ENTRY*>(field)->fixedFields + HQOS_BEACON_CAPABILITY_AT);
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    *capability = static_cast<USHORT>(qos & bss);
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Entry points of the QoS service -----------------------------------------------------------
NTSTATUS prvhDlsInit(HQOS_CONTEXT* c, CURRENT_FLOW* flow) {
    // Brings everything to a known state before the first handler is registered. The peer fields
    // must be zero, as that is how free entries are recognized, and the slots need their event
    // numbers because prvhDlsTimerUpdate takes them from the entry.
    hqosLock(c);
    std::memset(c->dlsRequests, 0, sizeof c->dlsRequests);
    std::memset(c->dlsLinks, 0, sizeof c->dlsLinks);
    c->activeLinkCount = 0;
    c->dlsState = DLS_STATE::INITIALIZED;
    std::memset(c->refusedPeer, 0, sizeof c->refusedPeer);
    c->slsForced = 0;
    for (ULONG i = 0; i < HQOS_DLS_ENTRIES; ++i) c->dlsLinks[i].timerEvent = HMAC_EV_DLS_INACTIVITY_TIMEOUT_0 + i;
    hqosUnlock(c);
    utilRegisterEventTable(&c->header, kStanding, prvRows(kStanding));
    c->dlsEnabled = prvReg(c, HMAC_REG_DLS_ENABLED);
    // With direct links off the state stays INITIALIZED. prvhDlsStart raises only ENABLED to
    // ALLOWED, so requests from either side are then turned down.
    if (c->dlsEnabled != 1) return STATUS_SUCCESS;
    // The registry values are read before the lock is taken and then stored together.
    const ULONG response = prvReg(c, HMAC_REG_DLS_RESPONSE_TIMEOUT), counter = prvReg(c, HMAC_REG_DLS_TIMEOUT_COUNTER);
    const ULONG sls = prvReg(c, HMAC_REG_SLS_ENABLED), recipient = prvReg(c, HMAC_REG_SLS_ENABLED_ON_RECIPIENT);
    const ULONG forced = prvReg(c, HMAC_REG_SLS_FORCED_TO_DIRECT);
    hqosLock(c);
    c->dlsState = DLS_STATE::ENABLED;
    c->dlsResponseTimeout = response;
    c->dlsTimeoutCounter = counter;
    c->slsEnabled = sls;
    // Being a recipient for SLS needs both settings: with SlsEnabled 0 the stored value is 0,
    // whatever the recipient key says.
    c->slsOnRecipient = sls != 0 && recipient != 0 ? 1 : 0;
    c->slsForcedToDirect = forced;
    // Forced holds when SLS is off or when the registry forces it: sls 0 gives 1, sls 1 with
    // forced 1 gives 1, and sls 1 with forced 0 gives 0.
    c->slsForced = sls == 0 || forced == 1 ? 1 : 0;
    hqosUnlock(c);
    // One timer per link slot, set up before the handlers that can start links are registered. A
    // failure ends the initialization with those handlers still unregistered.
    for (ULONG i = 0; i < HQOS_DLS_ENTRIES; ++i) {
        const NTSTATUS s = fpInitializeTimerForEvent(c->header.fp, HMAC_EV_DLS_INACTIVITY_TIMEOUT_0 + i);
        if (s != STATUS_SUCCESS) return s;
    }
    utilRegisterEventTable(&c->header, kVow, prvRows(kVow));
    (void)flow;
    return prvQosSLSInit(c);
}

// Called when a BSS is in use: it records the station's address and decides whether direct links
// may be used there. The address is stored even with direct links off, as received DLS frames are
// compared with it.
NTSTATUS prvhDlsStart(HQOS_CONTEXT* c, CURRENT_FLOW*) {
    UCHAR own[HQOS_MAC_BYTES] = {};
    ULONG written = 0, needed = 0;
    if (hmacAlPtQueryInformation(c->header.fp, OID_DOT11_CURRENT_ADDRESS, own, sizeof own, &written, &needed) !=
        STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    hqosLock(c);
    std::memcpy(c->ownAddress, own, sizeof own);
    const bool check = c->dlsState == DLS_STATE::ENABLED && c->qosMode != 0;
    hqosUnlock(c);
    if (!check) return STATUS_SUCCESS;
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    // The context lock is taken and released together with the BSS table lock, which is why
    // dlsState is written below without hqosLock. Calling hqosLock before the release would take
    // the same lock twice.
    set.extraLock = &c->lock;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID entry = nullptr, security = nullptr;
    if (mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &entry) != STATUS_SUCCESS || entry == nullptr ||
        mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_SECURITY, &security) != STATUS_SUCCESS || security == nullptr) {
        imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const auto* e = static_cast<const HMAC_BSS_ENTRY*>(entry);
    const auto* r = static_cast<const BSS_SECURITY_RECORD*>(security);
    const ULONG cipher = r->unicastCipher;
    const bool weakOrNone = cipher == HSEC_CIPHER_NONE || cipher == HSEC_CIPHER_WEP40 ||
                            cipher == HSEC_CIPHER_WEP104 || cipher == HSEC_CIPHER_WEP;
    // Direct links are allowed in an infrastructure BSS with open authentication and no cipher or
    // a WEP one. With another cipher the state stays ENABLED, prvhDlsRequest returns
    // STATUS_INVALID_DEVICE_STATE and a peer's request is refused.
    if (e->mode == HMAC_BSS_MODE_ESS && r->authType == HSEC_AUTH_OPEN && weakOrNone) c->dlsState = DLS_STATE::ALLOWED;
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    return STATUS_SUCCESS;
}

NTSTATUS prvhDlsStop(HQOS_CONTEXT* c, CURRENT_FLOW* flow) {
    hqosLock(c);
    // Lowered before the teardown, because both ways of making a link check for ALLOWED; otherwise
    // a new link could slip in behind the list that prvhDlsTeardownAll collects.
    if (c->dlsState == DLS_STATE::ALLOWED) c->dlsState = DLS_STATE::ENABLED;
    hqosUnlock(c);
    prvhDlsTeardownAll(c, flow, HQOS_DLS_KIND_36);
    hqosLock(c);
    // Requests are dropped last. A teardown confirm handled after this finds no request and
    // indicates nothing to the application.
    std::memset(c->dlsRequests, 0, sizeof c->dlsRequests);
    hqosUnlock(c);
    return STATUS_SUCCESS;
}

NTSTATUS prvhDlsSuspend(HQOS_CONTEXT* c, CURRENT_FLOW* flow) {
    // Unlike a stop, this keeps dlsState and leaves the request table to the confirm events of the
    // teardowns.
    prvhDlsTeardownAll(c, flow, HQOS_DLS_KIND_37);
    return STATUS_SUCCESS;
}

NTSTATUS prvhDlsProcessActionFrame(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* body, ULONG length) {
    // Category and action take the first two bytes, so both are present once this check has
    // passed. Failure is returned only here; malformed or foreign frames further down are answered
    // or ignored and count as handled.
    if (body == nullptr || length < 2 || body[0] != HQOS_DLS_CATEGORY) return STATUS_UNSUCCESSFUL;
    UCHAR own[HQOS_MAC_BYTES];
    hqosLock(c);
    std::memcpy(own, c->ownAddress, sizeof own);
    hqosUnlock(c);
    switch (body[1]) {
    case HQOS_DLS_ACTION_REQUEST: {
        if (length < offsetof(HQOS_DLS_REQUEST_BODY, capability)) return STATUS_SUCCESS;  // no source to answer
        HQOS_DLS_REQUEST_BODY r{};
        // Copies at most the fixed part, and the rest of r stays zero. A request cut off behind
        // its source address can thus still be answered with an invalid-parameters status.
        std::memcpy(&r, body, length < sizeof r ? length : sizeof r);
        if (length < sizeof r || !prvSame(r.destination, own)) {
            prvSendResponse(c, flow, r.source, HQOS_STATUS_INVALID_PARAMETERS);
            return STATUS_SUCCESS;
        }
        prvhDlsResponse(c, flow, r.source, r.timeout, body + HQOS_DLS_RATES_AT, length - HQOS_DLS_RATES_AT);
        return STATUS_SUCCESS;
    }
    case HQOS_DLS_ACTION_RESPONSE: {
        // The shortest response, a refusal, ends after the addresses. Less than that does not name
        // the responder, so there is nothing to act on.
        if (length < HQOS_DLS_RESPONSE_FAIL_BYTES) return STATUS_SUCCESS;
        HQOS_DLS_RESPONSE_BODY r{};
        std::memcpy(&r, body, HQOS_DLS_RESPONSE_FAIL_BYTES);
        // A success must also carry the capability and rates, and the source must be this station,
        // since a response repeats the requester's address there. If not, the link with the
        // responder is torn down instead of confirmed.
        if ((length < HQOS_DLS_RESPONSE_OK_MIN && r.status == 0) || !prvSame(r.source, own)) {
            prvhDlsTeardownRequest(c, flow, r.destination, HQOS_DLS_KIND_38);
            return STATUS_SUCCESS;
        }
        // A refusal may end before the rates, and then the subtraction of HQOS_DLS_RATES_AT would
        // wrap; null and 0 are passed instead.
        const bool rates = length > HQOS_DLS_RATES_AT;
        prvhDlsConfirm(c, flow, r.destination, r.status, rates ? body + HQOS_DLS_RATES_AT : nullptr,
                       rates ? length - HQOS_DLS_RATES_AT : 0);
        return STATUS_SUCCESS;
    }
    case HQOS_DLS_ACTION_TEARDOWN: {
        if (length < sizeof(HQOS_DLS_TEARDOWN_BODY)) return STATUS_SUCCESS;
        HQOS_DLS_TEARDOWN_BODY t;
        std::memcpy(&t, body, sizeof t);
        // The AP relays these frames, so the destination in the body decides whether the teardown
        // is meant for this station.
        if (!prvSame(t.destination, own)) return STATUS_SUCCESS;
        prvhDlsTeardownIndication(c, flow, t.source, t.reason);
        return STATUS_SUCCESS;
    }
    default: return STATUS_SUCCESS;
    }
}

// Refills the countdown so that the link's inactivity time starts over; the running timer is left
// alone. It takes no lock itself, so the caller must hold the context lock. Links not yet
// established are left unchanged.
void prvhDlsRestartInactivity(HQOS_CONTEXT* c, const UCHAR* peer) {
    DLS_LINK* l = prvFindLink(c, peer);
    if (l != nullptr && l->state == DLS_LINK_STATE::ESTABLISHED) l->inactivityCountdown = c->dlsTimeoutCounter;
}

// Wraps a peer and a value into the private status indication for the application. The meaning of
// value depends on the code, for example a confirm code or 0 for a finished teardown.
NTSTATUS prvhVowIndicate(HQOS_CONTEXT* c, ULONG code, const UCHAR* peer, ULONG value) {
    HQOS_VOW_INDICATION v{};
    std::memcpy(v.peer, peer, HQOS_MAC_BYTES);
    v.value = value;
    return hmacAlMpIndicateStatusExWithPort(c->header.fp, code, &v, sizeof v, __func__, __LINE__, 0);
}

// ---- The application's OIDs ----------------------------------------------------------------------
namespace {
// The 12-byte {peer, u16, u32 value} request of event `id`, read and completed.
bool prvTakeDlsOid(FP_EVENT* event, ULONG id, HQOS_DLS_OID* o, NTSTATUS* s) {
    OID_REQUEST_BLOCK* b = prvOidRequest(event, id, HQOS_DLS_OID_BYTES, false, s);
    if (b == nullptr) return false;
    // The fields are copied out first, as the block is not read again once the request is
    // completed. Completion reports only that the request was well formed; its outcome follows as
    // an indication.
    std::memcpy(o, b->buffer, sizeof *o);
    hPolicyDot11Complete(b, STATUS_SUCCESS, HQOS_DLS_OID_BYTES);
    return true;
}
}  // namespace

HQOS_HANDLER(hqosHandleOidVowFeaturesSupported) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    NTSTATUS s = STATUS_SUCCESS;
    OID_REQUEST_BLOCK* b =
        prvOidRequest(event, HMAC_EV_OID_ZELVO_VOW_FEATURES_SUPPORT, HQOS_VOW_FEATURES_BYTES, true, &s);
    if (b == nullptr) return s;
    // The length rule has already ensured room for HQOS_VOW_FEATURES_BYTES in the buffer.
    const ULONG features = HQOS_VOW_FEATURES;
    std::memcpy(b->buffer, &features, sizeof features);
    hPolicyDot11Complete(b, STATUS_SUCCESS, HQOS_VOW_FEATURES_BYTES);
    return STATUS_SUCCESS;
}

// Starts a direct link for the application. The OID has completed by the time the checks run, so
// each failure below is reported through ZELVO_EVENT_DLS_CONFIRM. On success the request waits
// until hqosHandleVowDlsConfirm hears of the peer's answer or of the timeout.
HQOS_HANDLER(hqosHandleOidVowDlsRequest) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    NTSTATUS s = STATUS_SUCCESS;
    HQOS_DLS_OID o;
    if (!prvTakeDlsOid(event, HMAC_EV_OID_ZELVO_DLS_REQUEST, &o, &s)) return s;
    hqosLock(c);
    ULONG answer = HQOS_DLS_CONFIRM_OK;
    ULONG response = c->dlsResponseTimeout;
    if (prvZero(o.peer) || prvSame(o.peer, c->ownAddress)) {
        answer = HQOS_DLS_CONFIRM_INVALID;
    } else if (prvFindRequest(c, o.peer) != nullptr) {
        answer = HQOS_DLS_CONFIRM_EXISTS;
    } else if (DLS_REQUEST* r = prvFreeRequest(c); r == nullptr) {
        answer = HQOS_DLS_CONFIRM_NOT_MADE;
    } else {
        // The entry is claimed under the same lock hold as the search for duplicates, so two
        // requests for one peer cannot both pass. It stays UNREGISTERED until the frame has been
        // handed over.
        std::memcpy(r->peer, o.peer, HQOS_MAC_BYTES);
        r->state = DLS_REQUEST_STATE::UNREGISTERED;
        r->timeout = o.value;
    }
    hqosUnlock(c);
    if (answer != HQOS_DLS_CONFIRM_OK) {
        prvhVowIndicate(c, ZELVO_EVENT_DLS_CONFIRM, o.peer, answer);
        return STATUS_SUCCESS;
    }
    s = prvhDlsRequest(c, flow, o.peer, o.value, response);
    hqosLock(c);
    // The lock was released during the send, so the entry is looked up again. On failure it is
    // cleared, which lets the application ask for the same peer again.
    DLS_REQUEST* r = prvFindRequest(c, o.peer);
    if (r != nullptr && s == STATUS_SUCCESS) r->state = DLS_REQUEST_STATE::WAITING_FOR_REGISTRATION;
    if (r != nullptr && s != STATUS_SUCCESS) std::memset(r, 0, sizeof *r);
    hqosUnlock(c);
    if (s != STATUS_SUCCESS) prvhVowIndicate(c, ZELVO_EVENT_DLS_CONFIRM, o.peer, HQOS_DLS_CONFIRM_NOT_MADE);
    return s;
}

HQOS_HANDLER(hqosHandleOidVowDlsTeardownRequest) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    NTSTATUS s = STATUS_SUCCESS;
    OID_REQUEST_BLOCK* b =
        prvOidRequest(event, HMAC_EV_OID_ZELVO_DLS_TEARDOWN_REQUEST, HQOS_DLS_TEARDOWN_OID_BYTES, false, &s);
    if (b == nullptr) return s;
    UCHAR peer[HQOS_MAC_BYTES];
    std::memcpy(peer, b->buffer, sizeof peer);
    hPolicyDot11Complete(b, STATUS_SUCCESS, HQOS_DLS_TEARDOWN_OID_BYTES);
    hqosLock(c);
    // The request table is consulted, not the link table: the application can end links it asked
    // for, while a link accepted from a peer is answered with the value 1 and stays up.
    const bool requested = prvFindRequest(c, peer) != nullptr;
    hqosUnlock(c);
    if (requested)
        prvhDlsTeardownRequest(c, flow, peer, HQOS_DLS_KIND_37);
    else
        prvhVowIndicate(c, ZELVO_EVENT_DLS_TEARDOWN_CONFIRM, peer, 1);
    return STATUS_SUCCESS;
}

HQOS_HANDLER(hqosHandleOidDlsRefuse) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    NTSTATUS s = STATUS_SUCCESS;
    HQOS_DLS_OID o;
    if (!prvTakeDlsOid(event, HMAC_EV_OID_ZELVO_DLS_AUTO_REFUSE, &o, &s)) return s;
    hqosLock(c);
    // One peer can be set at a time, and a new one replaces the old. A value other than 1 clears
    // the setting, whatever address comes with it.
    if (o.value == 1)
        std::memcpy(c->refusedPeer, o.peer, HQOS_MAC_BYTES);
    else
        std::memset(c->refusedPeer, 0, HQOS_MAC_BYTES);
    hqosUnlock(c);
    return STATUS_SUCCESS;
}

HQOS_HANDLER(hqosHandleOidDlsResponse) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    NTSTATUS s = STATUS_SUCCESS;
    HQOS_DLS_OID o;
    if (!prvTakeDlsOid(event, HMAC_EV_OID_ZELVO_DLS_RESPONSE, &o, &s)) return s;
    // The timeout field of a DLS request is 16 bits wide, so the OID's value is cut to that size.
    return prvhDlsResponse(c, flow, o.peer, static_cast<USHORT>(o.value), nullptr, 0);
}

// ---- Internal events ------------------------------------------------------------------------------
HQOS_HANDLER(hqosHandleVowDlsIndication) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(HQOS_DLS_INDICATION_EVENT)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    const auto* p = static_cast<const HQOS_DLS_INDICATION_EVENT*>(event->payload);
    hqosLock(c);
    // On the accepting side the SLS registration is forced unless SLS is enabled for recipients.
    const ULONG forced = c->slsOnRecipient == 0 ? 1 : 0;
    hqosUnlock(c);
    return prvQosSLSRegister(c, flow, p->peer, forced);
}

HQOS_HANDLER(hqosHandleVowDlsConfirm) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(HQOS_DLS_CONFIRM_EVENT)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    const auto* p = static_cast<const HQOS_DLS_CONFIRM_EVENT*>(event->payload);
    hqosLock(c);
    DLS_REQUEST* r = prvFindRequest(c, p->peer);
    // Only a request still waiting is settled, so a late or repeated confirm changes nothing and
    // the application hears one outcome per request.
    if (r == nullptr || r->state != DLS_REQUEST_STATE::WAITING_FOR_REGISTRATION) {
        hqosUnlock(c);
        return STATUS_SUCCESS;
    }
    // Read while the lock is held, since the registration below runs without it.
    const ULONG forced = c->slsForced;
    if (p->result == HQOS_DLS_RESULT_SUCCESS)
        r->state = DLS_REQUEST_STATE::REGISTERED;
    else
        std::memset(r, 0, sizeof *r);
    hqosUnlock(c);
    if (p->result == HQOS_DLS_RESULT_SUCCESS) {
        prvhVowIndicate(c, ZELVO_EVENT_DLS_CONFIRM, p->peer, HQOS_DLS_CONFIRM_OK);
        return prvQosSLSRegister(c, flow, p->peer, forced);
    }
    // The results from NO_RESPONSE to 37 map to the application's codes by adding 3. A result
    // outside that range is logged and reported as HQOS_DLS_CONFIRM_INVALID.
    ULONG value = p->result + 3;
    if (p->result < HQOS_DLS_RESULT_NO_RESPONSE || p->result > HQOS_DLS_RESULT_37) {
        LOG_TRACE();
        value = HQOS_DLS_CONFIRM_INVALID;
    }
    prvhVowIndicate(c, ZELVO_EVENT_DLS_CONFIRM, p->peer, value);
    return STATUS_SUCCESS;
}

// A link ended by the peer: one this station asked for ends its request
// (the application hears 0x23 0, and may ask again); one it had accepted is
// reported as no longer direct.
// A teardown of the link with the event's peer: a request of this station
// for it ends (0x23 0); otherwise only an indication's link is reported as
// no longer direct.
static NTSTATUS prvTeardownOfPeer(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event, bool reportDirect) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(HQOS_DLS_TEARDOWN_EVENT)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    const auto* p = static_cast<const HQOS_DLS_TEARDOWN_EVENT*>(event->payload);
    hqosLock(c);
    DLS_REQUEST* r = prvFindRequest(c, p->peer);
    const bool requested = r != nullptr;
    // Clearing the entry here is what allows a new request for this peer; while it stays,
    // hqosHandleOidVowDlsRequest answers with HQOS_DLS_CONFIRM_EXISTS.
    if (requested) std::memset(r, 0, sizeof *r);
    hqosUnlock(c);
    if (requested) return prvhVowIndicate(c, ZELVO_EVENT_DLS_TEARDOWN_CONFIRM, p->peer, 0);
    return reportDirect ? prvhVowIndicate(c, ZELVO_EVENT_DLS_DIRECT, p->peer, 0) : STATUS_SUCCESS;
}

// The peer ended the link, so even a link this station had merely accepted is reported.
HQOS_HANDLER(hqosHandleVowDlsTeardownIndication) { return prvTeardownOfPeer(service, flow, event, true); }

// This station ended the link; without a request of the application there is nobody to inform.
HQOS_HANDLER(hqosHandleVowDlsTeardownConfirm) { return prvTeardownOfPeer(service, flow, event, false); }

HQOS_HANDLER(hqosHandleDlsResponseTimeout) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < HQOS_MAC_BYTES) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    UCHAR peer[HQOS_MAC_BYTES];
    // Copied because prvhDlsSetLinkState cancels and unregisters this same event while the address
    // is still needed.
    std::memcpy(peer, event->payload, sizeof peer);
    hqosLock(c);
    const DLS_LINK* l = prvFindLink(c, peer);
    // The answer may have arrived while the expiry was already on its way. Without this check an
    // established link would be ended by its old response timer.
    const bool waiting = l != nullptr && l->state == DLS_LINK_STATE::WAITING_FOR_RESPONSE;
    hqosUnlock(c);
    if (!waiting) return STATUS_SUCCESS;
    prvhDlsSetLinkState(c, flow, peer, DLS_LINK_STATE::INACTIVE);
    return prvPostConfirm(flow, peer, HQOS_DLS_RESULT_NO_RESPONSE);
}

HQOS_HANDLER(hqosHandleDlsInactivityTimeout) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < HQOS_MAC_BYTES) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    UCHAR peer[HQOS_MAC_BYTES];
    std::memcpy(peer, event->payload, sizeof peer);
    hqosLock(c);
    DLS_LINK* l = prvFindLink(c, peer);
    bool expired = false;
    // One tick of the countdown. With 60 s and a counter of 4 the ticks come every 15 s and take
    // it from 4 to 0 in 60 s. A restart sets it back to 4 without moving the ticks, so the link
    // ends between 45 and 60 s after the last restart. The test for 0 keeps the unsigned value
    // from wrapping.
    if (l != nullptr && l->state == DLS_LINK_STATE::ESTABLISHED && l->inactivityCountdown != 0)
        expired = --l->inactivityCountdown == 0;
    hqosUnlock(c);
    if (!expired) return STATUS_SUCCESS;
    // Ends the link through the ordinary teardown, so the peer gets a frame, and the confirm event
    // clears the application's request if there was one.
    return prvhDlsTeardownRequest(c, flow, peer, HQOS_DLS_KIND_39);
}

// ---- The fill of our DLS frames -----------------------------------------------------------------------
// Request and response (status 0): the capability (our QoS bits as far as the
// BSS has them, over what the connection service wrote) and the BSS rates;
// the teardown as built.
HQOS_HANDLER(hqosHandleActionDlsFill) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    auto* f = static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload);
    const UCHAR* body = f->requesterData;
    // Frames of other categories, or without requester data, belong to another service, so they
    // are passed over without an error.
    if (body == nullptr || f->requesterDataLength < 2 || body[0] != HQOS_DLS_CATEGORY) return STATUS_SUCCESS;
    UCHAR* out = f->frame.fixedFields;
    const UCHAR action = body[1];
    // Offset 0 holds the category, so 0 can stand for "this frame has no such field" in
    // capabilityAt and timeoutAt.
    ULONG copied = 0, capabilityAt = 0, timeoutAt = 0, length = 0;
    bool withRates = false;
    if (action == HQOS_DLS_ACTION_REQUEST && f->requesterDataLength >= HQOS_DLS_BUILT_BYTES) {
        // Copying stops before the capability, because out already holds the bits written there by
        // the connection service and they must survive.
        copied = offsetof(HQOS_DLS_REQUEST_BODY, capability);
        capabilityAt = copied;
        timeoutAt = offsetof(HQOS_DLS_REQUEST_BODY, timeout);
        length = sizeof(HQOS_DLS_REQUEST_BODY);
        withRates = true;
    } else if (action == HQOS_DLS_ACTION_RESPONSE && f->requesterDataLength >= HQOS_DLS_RESPONSE_FAIL_BYTES) {
        copied = offsetof(HQOS_DLS_RESPONSE_BODY, capability);
        // Only an accepting response carries capability and rates; a refusal ends after the
        // addresses.
        withRates = prvGet16(body + offsetof(HQOS_DLS_RESPONSE_BODY, status)) == 0;
        capabilityAt = withRates ? copied : 0;
        length = withRates ? sizeof(HQOS_DLS_RESPONSE_BODY) : HQOS_DLS_RESPONSE_FAIL_BYTES;
    } else if (action == HQOS_DLS_ACTION_TEARDOWN && f->requesterDataLength >= sizeof(HQOS_DLS_TEARDOWN_BODY)) {
        copied = length = sizeof(HQOS_DLS_TEARDOWN_BODY);
    } else {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The room is checked before the first write, against the length of the fixed part of this
    // kind of frame.
    if (out == nullptr || f->frame.fixedFieldsLength < length) return STATUS_UNSUCCESSFUL;
    std::memcpy(out, body, copied);
    // prvhDlsRequest parked the timeout in the capability field of its body; here it goes to its
    // real place.
    if (timeoutAt != 0) std::memcpy(out + timeoutAt, body + offsetof(HQOS_DLS_REQUEST_BODY, capability), sizeof(USHORT));
    if (capabilityAt != 0) {
        USHORT associated = 0;
        if (prvhQosFillQosCapabilitiesAssociated(c, &associated) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        // Bits are added, never removed: 0x0401 already in the frame with 0x0200 associated gives
        // 0x0601.
        const USHORT capability = static_cast<USHORT>(prvGet16(out + capabilityAt) | associated);
        std::memcpy(out + capabilityAt, &capability, sizeof capability);
    }
    // Set before the rates are added; bodyEnd starts at the end of the fixed part and is moved on
    // by the elements below.
    f->frame.fixedFieldsLength = length;
    f->frame.bodyEnd = out + length;
    if (!withRates) return STATUS_SUCCESS;
    ULONG rates = 0;
    USHORT got = sizeof rates;
    if (hmacAlPtQueryOrdinal(c->header.fp, MIB_ORD_BSS_RATES, 0, &rates, &got) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (utilAddRatesIe(flow, &f->frame, rates, 0, 0) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The body's end counts the elements the frame will carry.
    static constexpr ULONG kRateSlots[] = {UTIL_IE_SLOT_SUPPORTED_RATES, UTIL_IE_SLOT_EXTENDED_RATES};
    for (ULONG slot : kRateSlots) {
        // An absent element gives null and adds nothing. One with 8 rates adds its header and 8
        // bytes.
        const UCHAR* e = utilGetIePtrAtIeDescOffset(f->frame.ieTable, slot, 0);
        if (e != nullptr) f->frame.bodyEnd += UTIL_IE_HEADER + e[1];
    }
    return STATUS_SUCCESS;
}

// ---- The direct-link view ---------------------------------------------------------------------------------
HQOS_HANDLER(hqosHandleDlsPlov) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(PLOV_PAGE*)) return STATUS_WLAN_BAD_PARAMETER;
    PLOV_PAGE* page = nullptr;
    // The payload carries a pointer to the page, not the page itself.
    std::memcpy(&page, event->payload, sizeof page);
    if (page == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The event goes out for the other views too; returning success leaves their pages to their
    // own handlers.
    if (page->viewIndex != PLOV_VIEW_DLS) return STATUS_SUCCESS;
    HQOS_CONTEXT* c = hqosContext(service);
    TEXT_BUFFER* t = &page->text;
    hqosLock(c);
    // Both tables are copied to the stack so that the lock is held for the copying alone and not
    // for the printing, and the rows of a table all show the same moment.
    DLS_REQUEST requests[HQOS_DLS_ENTRIES];
    DLS_LINK links[HQOS_DLS_ENTRIES];
    std::memcpy(requests, c->dlsRequests, sizeof requests);
    std::memcpy(links, c->dlsLinks, sizeof links);
    const LONG active = c->activeLinkCount;
    const ULONG response = c->dlsResponseTimeout, state = c->dlsState, forced = c->slsForced;
    const ULONG counter = c->dlsTimeoutCounter, enabled = c->dlsEnabled;
    UCHAR refused[HQOS_MAC_BYTES];
    std::memcpy(refused, c->refusedPeer, sizeof refused);
    hqosUnlock(c);
    utilBufferPrintf(t, "\n");
    utilBufferPrintf(t, "DMA devices\n");
    utilBufferPrintf(t, "#        Peer      %15s           %10s\n", "State", "Timeout(s)");
    prvRule(t);
    for (ULONG i = 0; i < HQOS_DLS_ENTRIES; ++i) {
        const UCHAR* a = requests[i].peer;
        utilBufferPrintf(t, "%u: %02X:%02X:%02X:%02X:%02X:%02X %15s %10u\n", i, a[0], a[1], a[2], a[3], a[4], a[5],
                         prvRequestStateName(requests[i].state), requests[i].timeout);
    }
    utilBufferPrintf(t, "DLS links (Active=%u Response Timeout=%u) State=%s\n", static_cast<ULONG>(active), response,
                     prvDlsStateName(state));
    utilBufferPrintf(t, "DLS test (Refused=%02X:%02X:%02X:%02X:%02X:%02X, SLS %s)\n", refused[0], refused[1],
                     refused[2], refused[3], refused[4], refused[5], forced != 0 ? "Forced" : "Not Forced");
    utilBufferPrintf(t, "DLS tune (Timeout Tics=%u)\n", counter);
    utilBufferPrintf(t, "DLS links\n");
    utilBufferPrintf(t, "#        Peer      %15s %10s %10s %10s\n", "State", "RespTO(TU)", "Timeout(s)", "Countdown");
    prvRule(t);
    for (ULONG i = 0; i < HQOS_DLS_ENTRIES; ++i) {
        const UCHAR* a = links[i].peer;
        utilBufferPrintf(t, "%u: %02X:%02X:%02X:%02X:%02X:%02X %15s %10u %10u %10u\n", i, a[0], a[1], a[2], a[3], a[4],
                         a[5], prvLinkStateName(links[i].state), links[i].responseTimeout, links[i].inactivityTimeout,
                         links[i].inactivityCountdown);
    }
    prvQosSLSPrintPage(c, t);
    utilBufferPrintf(t, "\n%-30s %s\n", "Registry Key", "Value");
    prvRule(t);
    utilBufferPrintf(t, "%-30s %s\n", "DlsEnabled", prvBool(enabled));
    utilBufferPrintf(t, "%-30s %u TU\n", "DlsResponseTimeout", response);
    utilBufferPrintf(t, "%-30s %u times\n", "DlsTimeoutCounter", counter);
    // A second, later snapshot, so these values may be newer than the ones above.
    // SlsEnabledOnRecipient is shown as prvhDlsInit derived it: FALSE whenever SlsEnabled was 0,
    // even if the key itself is set.
    hqosLock(c);
    const ULONG sls = c->slsEnabled, recipient = c->slsOnRecipient, toDirect = c->slsForcedToDirect;
    const ULONG period = c->slsDecisionPeriod;
    hqosUnlock(c);
    utilBufferPrintf(t, "%-30s %s\n", "SlsEnabled", prvBool(sls));
    utilBufferPrintf(t, "%-30s %s\n", "SlsEnabledOnRecipient", prvBool(recipient));
    utilBufferPrintf(t, "%-30s %s\n", "SlsForcedToDirect", prvBool(toDirect));
    utilBufferPrintf(t, "%-30s %u sec\n", "SlsDecisionPeriod", period);
    return STATUS_SUCCESS;
}
