// The connection manager's authentication and (re)association exchange:
// frame requests and their fills, transmit completions, responses, timers,
// the copies of request and response, and the one place failures are reported.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnctprv.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "tesk/mhiff.h"

namespace {

constexpr ULONG kWevFailure = 1, kWevFailureValue = 0;
constexpr ULONG kKindOther = 0, kKindTimedOut = 1, kKindRejected = 2;
// The blob starts with a 20-byte header whose last ULONG, at offset 16, gives the byte count of
// the elements that follow.
constexpr ULONG kExtraHeader = 20, kExtraLengthAt = 16;
constexpr UCHAR kElementCcxRadio = 156;  // kept in reassociation requests only
// Bytes before the first element of a request body: capability (2) and listen interval (2) for an
// association, plus the 6-byte current AP address for a reassociation.
constexpr ULONG kAssocFixed = 4, kReassocFixed = 10;
constexpr ULONG kBand5 = 1;
constexpr ULONG kConnectionPriorityPibss = 4;

// A received frame's record: addresses 2 and 3 must be currentKey's BSSID.
bool prvFromOurAp(const HCNCT_CONTEXT* c, const MGMT_FRAME_RX_RECORD* r) {
    // A record may come without its frame header; it then counts as not from our AP, so neither
    // response handler acts on it.
    if (r->frame == nullptr) return false;
    UTIL_MGMT_HEADER h;
    std::memcpy(&h, r->frame, sizeof h);
    return utilMgmtFromAp(&h, c->currentKey.bssid);
}

// Checks the event once for both response handlers. A record that claims body bytes but has no
// body pointer is refused, so a caller that has checked bodyLength may read the body. The frame
// pointer is not checked here; prvFromOurAp does that.
const MGMT_FRAME_RX_RECORD* prvRxRecord(const FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(MGMT_FRAME_RX_RECORD)) return nullptr;
    const auto* r = static_cast<const MGMT_FRAME_RX_RECORD*>(e->payload);
    return r->body == nullptr && r->bodyLength != 0 ? nullptr : r;
}

// Reasons 5 and 9, a status sent by the peer, become "rejected"; 8 and 11, a missing response,
// become "timed out". The rest, the overall connect timeout (3) included, are reported as "other".
ULONG prvFailureKind(ULONG reason) {
    if (reason == HCNCT_FAIL_AUTH_STATUS || reason == HCNCT_FAIL_ASSOC_STATUS) return kKindRejected;
    if (reason == HCNCT_FAIL_AUTH_TIMEOUT || reason == HCNCT_FAIL_ASSOC_TIMEOUT) return kKindTimedOut;
    return kKindOther;
}

}  // namespace

// ---- Failure report ------------------------------------------------------------------------------
namespace {

// The failure's diagnostic record (read under the caller's lock set, which it releases) indicated.
void prvHcnctWevAssocFail(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, MIB_LOCK_SET* set, ULONG reason) {
    // Zeroed first, so the bytes after a short SSID are zero and not stack content.
    HCNCT_WEV_FAILURE w{};
    std::memcpy(w.bssid, c->currentKey.bssid, sizeof w.bssid);
    std::memcpy(w.ssid, c->currentKey.ssid, c->currentKey.ssidLength < sizeof w.ssid ? c->currentKey.ssidLength : sizeof w.ssid);
    // The entry may have left the table by now; channel 0 then stands for unknown.
    const HMAC_BSS_ENTRY* e = hcnctPrvGetBssEntry(c, &c->currentKey);
    w.channel = e != nullptr ? e->channel : 0;
    w.kind = prvFailureKind(reason);
    // The record must be complete before this point: the indication runs without the table lock,
    // and nothing after the unlock may use the entry.
    hcnctUnlock(c, set, __func__);
    utilIndicateWev(c->header.fp, flow, c->ordTable, &w, sizeof w, kWevFailure, kWevFailureValue);
}

}  // namespace

// Ends a failed attempt in one of two ways. If a termination was deferred while the attempt ran,
// that termination is posted and no failure event or diagnostic record goes out. Otherwise the
// failure event carries the reason and whether a BSS is still active. Callers in this file set
// both states to idle first, since a termination may run only when idle or associated.
NTSTATUS hcnctPrvSendAssocFailureEv(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG reason) {
    NdisAcquireSpinLock(&c->lock);
    // The flag is sampled under the spin lock, which is dropped again before anything is posted or
    // the table lock is taken.
    const bool pending = c->terminationPending != 0;
    NdisReleaseSpinLock(&c->lock);
    if (pending) return hcnctPostPendingTermination(c, flow);
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    ASSOCIATION_FAILURE_RECORD r{};
    // Read before the active mark is removed below, so after a connect timeout the event still
    // tells that there was an active BSS.
    r.activeBss = hcnctHasActive(c) ? 1 : 0;
    r.reason = reason;
    // A one-shot mark set by the connect timeout: this report clears it and then gives up the
    // active entry that was kept for it.
    if (c->activeEntryHeld) {
        c->activeEntryHeld = 0;
        mibBssTblUnSetActive(c->bssTable);
    }
    // This call releases the lock set, so there is no unlock here and the tables must not be
    // touched afterwards.
    prvHcnctWevAssocFail(c, flow, &set, reason);
    return hcnctPost(flow, HMAC_EV_ASSOCIATION_FAILURE, &r, sizeof r);
}

// ---- Authentication ----------------------------------------------------------------------------
NTSTATUS hcnctHandleEvTxAuthReqFill(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    // While suspended the fill counts as handled and the frame is left as it is.
    if (hcnctSuspended(c)) return STATUS_SUCCESS;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (fill->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    // The states are set to queued before the frame is requested; a fill in any other state
    // belongs to an exchange that has ended or moved on, and is refused.
    if (c->authState != HCNCT_AUTH_SEQ1_QUEUED && c->authState != HCNCT_AUTH_SEQ3_QUEUED) return STATUS_UNSUCCESSFUL;
    // The requester's data is the algorithm and sequence given when the frame was requested (4
    // bytes); the frame needs room for 6, as the status field is added here.
    if (fill->requesterData == nullptr || fill->requesterDataLength < sizeof(HCNCT_AUTH_BODY) ||
        fill->frame.fixedFields == nullptr || fill->frame.fixedFieldsLength < sizeof(HCNCT_AUTH_FIXED))
        return STATUS_UNSUCCESSFUL;
    HCNCT_AUTH_BODY body;
    std::memcpy(&body, fill->requesterData, sizeof body);
    // The status field has a meaning only in answers, so a request carries 0. Frame 3, for
    // example, goes out as its algorithm, 3, 0.
    const HCNCT_AUTH_FIXED fixed{body.algorithm, body.sequence, 0};
    std::memcpy(fill->frame.fixedFields, &fixed, sizeof fixed);
    return STATUS_SUCCESS;
}

NTSTATUS hcnctHandleEvRxAuthResp(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    const MGMT_FRAME_RX_RECORD* r = prvRxRecord(e);
    if (s == nullptr || flow == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    // With frame 3 queued, an answer can only be a repeat of frame 2, and from the authenticated
    // state on there is nothing left to answer. Both are dropped as success.
    if (hcnctSuspended(c) || c->authState == HCNCT_AUTH_SEQ3_QUEUED || c->authState >= HCNCT_AUTH_AUTHENTICATED)
        return STATUS_SUCCESS;
    // Only the AP being joined answers.
    if (!prvFromOurAp(c, r) || r->bodyLength < sizeof(HCNCT_AUTH_FIXED)) return STATUS_UNSUCCESSFUL;
    // The AP's answer can be handled before the transmit completion of frame 1. The state is moved
    // on here, and the late completion then finds WAIT_SEQ2 and is ignored.
    if (c->authState == HCNCT_AUTH_SEQ1_QUEUED) c->authState = HCNCT_AUTH_WAIT_SEQ2;
    if (c->authState != HCNCT_AUTH_WAIT_SEQ2 && c->authState != HCNCT_AUTH_WAIT_SEQ4) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const HMAC_BSS_ENTRY* entry = hcnctPrvGetBssEntry(c, &c->currentKey);
    // What is needed from the entry is copied while the table is locked. After the unlock the
    // pointer is only compared with null, never followed.
    const USHORT algorithm = entry != nullptr ? entry->authAlgorithm : 0;
    const bool fast = entry != nullptr && entry->fastReassociation != 0;
    const bool active = hcnctHasActive(c);
    hcnctUnlock(c, &set, __func__);
    HCNCT_AUTH_FIXED f;
    std::memcpy(&f, r->body, sizeof f);
    // Only the answer the exchange waits for: the algorithm asked for, frame 2
    // after frame 1, frame 4 after frame 3. Any other is ignored, and the
    // response timer still runs.
    const USHORT expected = c->authState == HCNCT_AUTH_WAIT_SEQ2 ? 2 : 4;
    if (f.algorithm != algorithm || f.sequence != expected) return STATUS_UNSUCCESSFUL;
    // Cancelled only once the answer has matched, so a stray frame cannot stop the timer.
    cfCancelDelayedEvent(flow, HMAC_EV_CNCT_AUTH_RESP_TIMEOUT);
    if (f.status != 0) {
        // The peer's status is kept in the low part of the ordinal: status 15 gives 0x30000 + 15 =
        // 0x3000F.
        hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_PEER + f.status);
        // Idle is set before the report, because the report may post a deferred termination, which
        // needs a stable state.
        hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
        hcnctPrvSendAssocFailureEv(c, flow, HCNCT_FAIL_AUTH_STATUS);
        hcnctIndicate(c, ADL_SV_STATUS_AUTH_FAILURE);
        return STATUS_SUCCESS;
    }
    if (entry == nullptr) return STATUS_UNSUCCESSFUL;
    if (algorithm == HMAC_BSS_AUTH_SHARED_KEY && c->authState == HCNCT_AUTH_WAIT_SEQ2) {
        // Set before the request, since the fill handler accepts the frame only in a queued state.
        c->authState = HCNCT_AUTH_SEQ3_QUEUED;
        if (hcnctPrvAuthFrame(c, flow, HMAC_BSS_AUTH_SHARED_KEY, 3) != STATUS_SUCCESS) {
            // Frame 3 cannot be requested: the attempt ends as an undelivered frame would.
            hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
            hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_FAILED);
            hcnctPrvSendAssocFailureEv(c, flow, HCNCT_FAIL_AUTH_TX);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    // Frame 4 exists only in the shared key exchange; with another algorithm, frame 2 already
    // completes authentication.
    if (algorithm != HMAC_BSS_AUTH_SHARED_KEY && c->authState == HCNCT_AUTH_WAIT_SEQ4) return STATUS_UNSUCCESSFUL;
    // Both states are set before the request is made: the association fill handler demands exactly
    // this pair.
    hcnctSetStates(c, HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_ASSOC_QUEUED);
    // A reassociation is sent when there is an active BSS to move away from, or when the chosen
    // entry is marked for fast reassociation. The fill handler later picks the AP address to
    // match.
    c->reassociation = (active || fast) ? 1 : 0;
    if (hcnctSendFrame(c, flow, c->reassociation ? HMFM_REASSOC_REQ : HMFM_ASSOC_REQ, nullptr, 0) != STATUS_SUCCESS) {
        // The request cannot be made: the attempt ends as an undelivered request would.
        hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_FAILED);
        // The reason depends on which request was tried: 12 for a reassociation, 10 for an
        // association.
        c->pendingFailureReason = c->reassociation ? HCNCT_FAIL_REASSOC_TX : HCNCT_FAIL_ASSOC_TX;
        hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
        hcnctPrvSendAssocFailureEv(c, flow, c->pendingFailureReason);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---- (Re)association request -------------------------------------------------------------------
namespace {

// The association's HT parameters, recorded in the entry (the table's lock held).
void hcnctPrvSetHtAssocParams(HMAC_BSS_ENTRY* e, const HCNCT_HT_IE* ie) {
    HMAC_BSS_HT_DATA& a = e->htAssoc;
    // Cleared first, so values of an earlier association do not survive in fields that are not
    // assigned below.
    std::memset(&a, 0, sizeof a);
    e->htAssociated = 1;
    a.primaryChannel = e->ht.primaryChannel;
    a.smPowerSave = e->ht.smPowerSave;
    a.dsssCck40 = e->ht.dsssCck40;
    a.secondaryOffset = e->ht.secondaryOffset;
    a.protection = e->ht.protection;
    // The A-MPDU byte holds the length exponent in bits 0 and 1 and the spacing in bits 2 to 4.
    // 0x17 gives spacing (0x17 >> 2) & 7 = 5 and exponent 3.
    a.mpduSpacing = static_cast<UCHAR>((ie->ampdu >> HCNCT_HT_AMPDU_DENSITY_SHIFT) & 7);
    a.ampduExponent = static_cast<UCHAR>(ie->ampdu & 3);
    // The element's SM power save, kept beside the BSS's own in the same field: the element's wins.
    a.smPowerSave = static_cast<UCHAR>((ie->capability & HCNCT_HT_CAP_SM_PS_MASK) >> HCNCT_HT_CAP_SM_PS_SHIFT);
    a.greenfield = (ie->capability & HCNCT_HT_CAP_GREENFIELD) ? 1 : 0;
    a.amsdu7935 = (ie->capability & HCNCT_HT_CAP_AMSDU_7935) ? 1 : 0;
    // Both guard interval bits are required. As hcnctPrvFillHtIeInAssocReq drops the 40 MHz bit
    // when it does not offer 40 MHz, an association limited to 20 MHz is recorded without short
    // guard interval.
    a.shortGi = ((ie->capability & HCNCT_HT_CAP_SGI_20) && (ie->capability & HCNCT_HT_CAP_SGI_40)) ? 1 : 0;
    a.supports2040 = (ie->capability & HCNCT_HT_CAP_40MHZ) ? 1 : 0;
    a.mcs[0] = ie->mcs[0];
    a.mcs[1] = ie->mcs[1];
    a.mcs[2] = ie->mcs[2];
    // The second mask byte covers MCS 8 to 15, the rates with two spatial streams.
    a.secondStream = ie->mcs[1] != 0 ? 1 : 0;
    // The width the BSS announces counts only if our own element offers 40 MHz; otherwise it is
    // recorded as 0.
    a.staChannelWidth = a.supports2040 ? e->ht.staChannelWidth : 0;
}

// The association variant of the registry element.
NTSTATUS hcnctPrvFillHtIeInAssocReq(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, const HMAC_BSS_ENTRY* e, HCNCT_HT_IE* ie) {
    // The registry's element is the starting point; power save, the 40 MHz bits and the MCS set
    // are then replaced by what fits this BSS and the lower MAC's present settings.
    if (hcnctPrvFillHtIeFromRegistry(c, 0, ie) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    UTIL_ASSERT(e->key.band != 2);
    ULONG mimo = 0, mode = 0, cap1416 = 0, rates2 = 0;
    // All four values are read before the element is changed, and one failed read ends the fill.
    if (hcnctLowerOrd(c, MIB_ORD_MIMO_PS_MODE, &mimo) != STATUS_SUCCESS ||
        hcnctLowerOrd(c, e->key.band == kBand5 ? MIB_ORD_HT_CHANNEL_MODE_52 : MIB_ORD_HT_CHANNEL_MODE_24, &mode) !=
            STATUS_SUCCESS ||
        hcnctLowerOrd(c, MIB_ORD_HT_CAP_1416, &cap1416) != STATUS_SUCCESS ||
        hcnctLowerOrd(c, MIB_ORD_BSS_RATES_2, &rates2) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // The two power save bits are cleared and then taken from the lower MAC's mode: mode 1 gives
    // 0x0004, mode 3 gives 0x000C.
    USHORT cap = static_cast<USHORT>(ie->capability & ~HCNCT_HT_CAP_SM_PS_MASK);
    cap |= static_cast<USHORT>((mimo & 3) << HCNCT_HT_CAP_SM_PS_SHIFT);
    // 40 MHz needs support from the BSS and a nonzero channel mode for its band. The tests that
    // follow can only take it away again.
    bool wide = e->ht.supports2040 != 0 && mode != 0;
    // Both bits are removed whatever the registry said, so they appear in the request only if the
    // code below sets them.
    cap &= static_cast<USHORT>(~(HCNCT_HT_CAP_40MHZ | HCNCT_HT_CAP_DSSS_CCK_40));
    if (wide) {
        // Offset 0 means the BSS has no secondary channel, so there is nothing to widen to.
        if (e->ht.secondaryOffset == 0) {
            wide = false;
        } else if (e->key.band == kBand5 || cap1416 != 0) {
            // Starts as not valid, and a failed check counts like a refused channel pair: the
            // request goes on with 20 MHz instead of failing.
            UCHAR valid = 0;
            const NTSTATUS s = hMeasureUtilCheckValidFatChannel(c->header.fp, flow, e->key.band, e->ht.primaryChannel,
                                                                e->ht.secondaryOffset, &valid);
            if (s != STATUS_SUCCESS || valid == 0) wide = false;
            if (e->ht.dsssCck40) cap |= HCNCT_HT_CAP_DSSS_CCK_40;
        } else {
            // Outside kBand5, 40 MHz also needs a nonzero MIB_ORD_HT_CAP_1416; without it the
            // request stays at 20 MHz.
            wide = false;
        }
    }
    // The 40 MHz short guard interval has no meaning without 40 MHz, so it is removed together
    // with the width.
    if (wide) cap |= HCNCT_HT_CAP_40MHZ;
    else cap &= static_cast<USHORT>(~HCNCT_HT_CAP_SGI_40);
    ie->capability = cap;
    std::memset(ie->mcs, 0, sizeof ie->mcs);
    // The lower MAC's rate mask is spread low byte first: 0x0000FFFF gives mcs[0] = mcs[1] = 0xFF
    // and mcs[2] = 0, that is MCS 0 to 15.
    ie->mcs[0] = static_cast<UCHAR>(rates2);
    ie->mcs[1] = static_cast<UCHAR>(rates2 >> 8);
    ie->mcs[2] = static_cast<UCHAR>(rates2 >> 16);
    // Bit 0 of byte 4 is MCS 32, which exists only at 40 MHz.
    ie->mcs[4] = wide ? 1 : 0;
    return STATUS_SUCCESS;
}

// The extra elements of the operating system: whole elements of a blob that
// holds its header, each into its slot (48 without one).
NTSTATUS prvAddExtraIes(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill, bool reassociation) {
    // The caller holds the lock for the whole walk, because value points at the stored record and
    // the elements are read straight from it.
    PVOID value = nullptr;
    if (mibOrdVarLenTblGet(c->varLenTable, MIB_VORD_ASSOC_EXTRA_IES, &value) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // No blob, a blob shorter than its header, or a count larger than the blob adds no elements,
    // but does not fail the request.
    if (value == nullptr) return STATUS_SUCCESS;
    const ULONG length = mibRecordGetLength(value);
    const auto* blob = static_cast<const UCHAR*>(value);
    if (length < kExtraHeader) return STATUS_SUCCESS;
    ULONG ies = 0;
    std::memcpy(&ies, blob + kExtraLengthAt, sizeof ies);
    // The subtraction cannot wrap, since length is at least 20 here. A 50-byte blob may claim at
    // most 30 bytes of elements.
    if (ies > length - kExtraHeader) return STATUS_SUCCESS;
    const UCHAR* p = blob + kExtraHeader;
    // An element is looked at only if its id and length bytes are both inside the list. With 10
    // bytes, an element of length 4 takes 6; a following one of length 5 needs 7 but has 4, so the
    // walk ends there.
    for (ULONG at = 0; at + UTIL_IE_HEADER <= ies;) {
        const ULONG size = UTIL_IE_HEADER + p[at + 1];
        if (size > ies - at) break;  // a cut element ends the list
        const UCHAR* element = p + at;
        // Advanced before the tests below, so an element skipped by "continue" is passed and the
        // loop still ends.
        at += size;
        if (element[0] == kElementCcxRadio && !reassociation) continue;
        ULONG slot = UTIL_IE_SLOT_VENDOR_OTHER;
        if (hmfmGetEnumIe(element, &slot) != STATUS_SUCCESS) slot = UTIL_IE_SLOT_VENDOR_OTHER;
        // An element too large for the space left is skipped alone; a smaller one after it may
        // still fit.
        if (size > hmfmFillRoom(fill)) continue;
        UCHAR* w = fill->frame.bodyEnd;
        std::memcpy(w, element, size);
        fill->frame.bodyEnd += size;
        // The descriptor gets the address of the copy in the frame, not of the stored blob, which
        // is protected only while the lock is held.
        utilAppendAnIePtrIntoIeDesc(flow, &fill->frame.ieTable[slot], w);
    }
    return STATUS_SUCCESS;
}

// Adds the supported rates element and, when not all rates fit into it, an extended rates element
// with the rest.
NTSTATUS prvAddRates(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill) {
    ULONG rates = 0;
    if (hcnctLowerOrd(c, MIB_ORD_BSS_RATES, &rates) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Room for two full elements, as the extended one is built in the same buffer behind the
    // first.
    UCHAR block[2 * (UTIL_IE_HEADER + UTIL_MAX_RATES_IN_IE)] = {};
    ULONG left = 0;
    block[0] = UTIL_IE_ID_SUPPORTED_RATES;
    utilSupportedRatesToIe(block, rates, 0, 1, &left);
    if (hmfmAddIeToFill(flow, fill, block) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (left == 0) return STATUS_SUCCESS;
    // The second element starts right after the first one's actual end: with a length byte of 8
    // that is offset 10.
    UCHAR* extended = block + UTIL_IE_HEADER + block[1];
    extended[0] = UTIL_IE_ID_EXTENDED_RATES;
    utilSupportedRatesToIe(extended, left, 0, 1, &left);
    return hmfmAddIeToFill(flow, fill, extended) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS hcnctHandleEvTxAssocReqFill(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    // Builds the request in frame order: fixed fields, SSID, rates, HT, then the extra elements.
    // It works on a copy of the BSS entry, so the table lock is not held while elements are built
    // or the lower MAC is asked. A failure on the way returns an error with the frame only partly
    // filled.
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (hcnctSuspended(c)) return STATUS_SUCCESS;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (c->authState != HCNCT_AUTH_AUTHENTICATED || c->linkState != HCNCT_LINK_ASSOC_QUEUED) return STATUS_UNSUCCESSFUL;
    // Both requests share this handler; the event id alone decides the length of the fixed fields
    // and whether element 156 may be included.
    const bool reassociation = e->id == HMAC_EV_TX_REASSOC_REQ_FILL;
    const ULONG fixedLength = reassociation ? kReassocFixed : kAssocFixed;
    if (fill->frame.fixedFields == nullptr || fill->frame.fixedFieldsLength < fixedLength) return STATUS_UNSUCCESSFUL;
    ULONG priority = 0, htMode = 0, vendorHt = 0;
    if (hcnctReg(c, HMAC_REG_CONNECTION_PRIORITY, &priority) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const bool extras = hcnctOrd(c, MIB_ORD_CCX_ENABLED) == 1 || (hcnctOrd(c, MIB_ORD_SAFE_MODE_ENABLED) & 2) != 0;
    // What the lower MAC and the registry say is read before the tables are taken.
    NTSTATUS st = hcnctLowerOrd(c, MIB_ORD_HT_MODE, &htMode);
    if (st != STATUS_SUCCESS) return st;
    if (hcnctReg(c, HMAC_REG_SEND_VENDOR_SPECIFIC_HT_IE, &vendorHt) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    HMAC_BSS_ENTRY* entry = hcnctPrvGetBssEntry(c, &c->currentKey);
    const bool active = hcnctHasActive(c);
    // Allocated from the flow, and used below in place of the entry, which may change or leave the
    // table once the lock is released.
    HMAC_BSS_ENTRY* snapshot = entry != nullptr ? static_cast<HMAC_BSS_ENTRY*>(cfAllocate(flow, sizeof(HMAC_BSS_ENTRY))) : nullptr;
    if (snapshot != nullptr) std::memcpy(snapshot, entry, sizeof *snapshot);
    hcnctUnlock(c, &set, __func__);
    // Covers both a BSS that is no longer in the table and a failed allocation.
    if (snapshot == nullptr) return STATUS_UNSUCCESSFUL;
    // Fixed fields.
    UCHAR* fixed = fill->frame.fixedFields;
    // The capability already in the frame is read first and passed on, so that the new value can
    // take it into account.
    USHORT present = 0;
    std::memcpy(&present, fixed, sizeof present);
    const USHORT capability = hcnctPrvFillCapability(c, snapshot, present);
    const USHORT listen = HCNCT_LISTEN_INTERVAL;
    std::memcpy(fixed, &capability, sizeof capability);
    std::memcpy(fixed + 2, &listen, sizeof listen);
    // The current AP field follows the listen interval, at offset 4. When moving from an active
    // BSS it names the AP being left; otherwise, as in a fast reassociation, it names the AP now
    // being joined.
    if (reassociation) std::memcpy(fixed + 4, active ? c->previousKey.bssid : c->currentKey.bssid, 6);
    // SSID.
    DOT11_SSID ssid{};
    ssid.uSSIDLength = snapshot->key.ssidLength <= DOT11_SSID_MAX_LENGTH ? snapshot->key.ssidLength : DOT11_SSID_MAX_LENGTH;
    std::memcpy(ssid.ucSSID, snapshot->key.ssid, ssid.uSSIDLength);
    UTIL_SSID_IE ssidIe{};
    utilDot11SsidToSsid(&ssid, &ssidIe);
    if (hmfmAddIeToFill(flow, fill, reinterpret_cast<UCHAR*>(&ssidIe)) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (prvAddRates(c, flow, fill) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // HT.
    UCHAR htAllowed = 1;
    if (priority != kConnectionPriorityPibss &&
        hcnctPrvIsHtConnectionAllowed(c, flow, snapshot, &htAllowed) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    if (snapshot->htPresent == 1 && htMode == 1 && htAllowed) {
        auto* ht = static_cast<HCNCT_HT_IE*>(cfAllocate(flow, sizeof(HCNCT_HT_IE)));
        if (ht == nullptr || hcnctPrvFillHtIeInAssocReq(c, flow, snapshot, ht) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        HCNCT_HT_VENDOR_IE vendor{};
        const UCHAR* element = reinterpret_cast<UCHAR*>(ht);
        if (vendorHt == 1) {
            vendor.id = UTIL_IE_ID_VENDOR;
            // The vendor form carries the whole HT element, its own id and length included, after
            // the 3-byte OUI, so the length is larger than the inner one.
            vendor.length = static_cast<UCHAR>(ht->length + UTIL_IE_VENDOR_SKIP);
            std::memcpy(vendor.oui, ZELVO_OUI_A, sizeof vendor.oui);
            vendor.ht = *ht;
            element = reinterpret_cast<UCHAR*>(&vendor);
        }
        if (hmfmAddIeToFill(flow, fill, element) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        // Looked up again, because the lock was released in between and the earlier pointer may be
        // stale. If the entry is gone, the parameters are simply not recorded.
        entry = hcnctPrvGetBssEntry(c, &c->currentKey);
        if (entry != nullptr) hcnctPrvSetHtAssocParams(entry, ht);
        hcnctUnlock(c, &set, __func__);
        hcnctSetOrd(c, MIB_ORD_HT_ASSOCIATION, 1);
    } else {
        hcnctSetOrd(c, MIB_ORD_HT_ASSOCIATION, 0);
    }
    if (!extras) return STATUS_SUCCESS;
    if (hcnctLock(c, &set, false, true, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The lock stays held during the copy, since the elements are read from the stored record
    // itself.
    st = prvAddExtraIes(c, flow, fill, reassociation);
    hcnctUnlock(c, &set, __func__);
    return st;
}

// The copy of the request sent: fixed fields and elements, within the copy's room.
namespace {

// Keeps the request in two places: split into fields and elements in the context, and whole, after
// a length word, as an ordinal.
NTSTATUS prvFillComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e, ULONG fixedLength) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(ULONG))
        return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    const auto* record = static_cast<const HMFM_ASSOC_REQ_COPY*>(e->payload);
    ULONG bodyLength = record->bodyLength;
    // The claimed length is cut to what the event really carries and then to the copy's room: a
    // claim of 3000 in a 504-byte payload becomes 500.
    const ULONG room = e->length - sizeof(ULONG);
    if (bodyLength > room) bodyLength = room;
    if (bodyLength > HCNCT_IE_COPY_ROOM) bodyLength = HCNCT_IE_COPY_ROOM;
    const UCHAR* body = record->body;
    // The spin lock keeps the two fields, the length and the elements consistent for a reader that
    // takes it too.
    NdisAcquireSpinLock(&c->lock);
    c->requestCapability = 0;
    c->requestListenInterval = 0;
    if (bodyLength >= 2) std::memcpy(&c->requestCapability, body, 2);
    if (bodyLength >= 4) std::memcpy(&c->requestListenInterval, body + 2, 2);
    // With a 60-byte body, 56 bytes of elements remain for an association and 50 for a
    // reassociation. A body no longer than the fixed fields leaves 0 and does not wrap.
    c->requestIesLength = bodyLength > fixedLength ? bodyLength - fixedLength : 0;
    if (c->requestIesLength != 0) std::memcpy(c->requestIes, body + fixedLength, c->requestIesLength);
    NdisReleaseSpinLock(&c->lock);
    // The stored copy's length word is the length stored, not the one claimed.
    auto* copy = static_cast<UCHAR*>(cfAllocate(flow, sizeof(ULONG) + bodyLength));
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(copy, &bodyLength, sizeof bodyLength);
    if (bodyLength != 0) std::memcpy(copy + sizeof bodyLength, body, bodyLength);
    return mibOrdVarLenTblSetLocked(c->mib, MIB_VORD_ASSOC_REQ_FRAME, sizeof(ULONG) + bodyLength, copy) == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS hcnctHandleEvAssocReqFillComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvFillComplete(s, flow, e, kAssocFixed);
}
NTSTATUS hcnctHandleEvReassocReqFillComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return prvFillComplete(s, flow, e, kReassocFixed);
}

// ---- Transmit completion -----------------------------------------------------------------------
NTSTATUS hcnctHandleEvTxMgmtComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(HTX_MGMT_COMPLETE))
        return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    HTX_MGMT_COMPLETE m;
    std::memcpy(&m, e->payload, sizeof m);
    // Completions of PAN frames do not belong to this exchange and must not move its states.
    if (m.panFrame != 0 || hcnctSuspended(c)) return STATUS_SUCCESS;
    const ULONG bodyLength = e->length - sizeof(HTX_MGMT_COMPLETE);
    const UCHAR* body = static_cast<const UCHAR*>(e->payload) + HTX_MGMT_COMPLETE_BODY;
    const bool acked = m.result == HCNCT_TX_ACKED;
    switch (m.subtype & HMFM_SUBTYPE_MASK) {
    case HMFM_AUTH: {
        // In WAIT_SEQ2 the answer has overtaken this completion, and in later states the exchange
        // has moved on, so even a failed transmit no longer matters.
        if (c->authState == HCNCT_AUTH_WAIT_SEQ2 || c->authState > HCNCT_AUTH_SEQ3_QUEUED) return STATUS_SUCCESS;
        if (c->authState != HCNCT_AUTH_SEQ1_QUEUED && c->authState != HCNCT_AUTH_SEQ3_QUEUED) return STATUS_SUCCESS;
        if (!acked) {
            hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_FAILED);
            hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
            // Result 131, no acknowledgement, is reported as reason 6, and other failures as
            // reason 7.
            return hcnctPrvSendAssocFailureEv(c, flow, m.result == HCNCT_TX_NO_ACK ? HCNCT_FAIL_AUTH_NO_ACK : HCNCT_FAIL_AUTH_TX);
        }
        // A body too short to hold a sequence leaves 0, which matches neither frame and is ignored
        // below.
        USHORT sequence = 0;
        if (bodyLength >= sizeof(HCNCT_AUTH_BODY)) std::memcpy(&sequence, body + 2, sizeof sequence);
        if (sequence == 1 && c->authState == HCNCT_AUTH_SEQ1_QUEUED) c->authState = HCNCT_AUTH_WAIT_SEQ2;
        else if (sequence == 3 && c->authState == HCNCT_AUTH_SEQ3_QUEUED) c->authState = HCNCT_AUTH_WAIT_SEQ4;
        else return STATUS_SUCCESS;
        // The 200 ms for the answer start when the frame was acknowledged, not when it was queued.
        return hcnctPostTimer(flow, HMAC_EV_CNCT_AUTH_RESP_TIMEOUT, HCNCT_AUTH_TIMEOUT_MS);
    }
    case HMFM_ASSOC_REQ:
    case HMFM_REASSOC_REQ:
        // If the response came first, the link state is already past ASSOC_QUEUED and the
        // completion has nothing left to do.
        if (c->linkState != HCNCT_LINK_IDLE && c->linkState != HCNCT_LINK_ASSOC_QUEUED) return STATUS_SUCCESS;
        if (acked) {
            if (c->linkState != HCNCT_LINK_ASSOC_QUEUED) return STATUS_SUCCESS;
            c->linkState = HCNCT_LINK_WAIT_ASSOC_RESP;
            return hcnctPostTimer(flow, HMAC_EV_CNCT_ASSOC_RESP_TIMEOUT, HCNCT_ASSOC_TIMEOUT_MS);
        }
        hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_FAILED);
        // The failure is not reported yet. The reason is parked, a deauthentication is sent, and
        // its completion below sets idle and reports the parked reason.
        c->linkState = HCNCT_LINK_FAILING;
        c->pendingFailureReason = (m.subtype & HMFM_SUBTYPE_MASK) == HMFM_ASSOC_REQ ? HCNCT_FAIL_ASSOC_TX : HCNCT_FAIL_REASSOC_TX;
        if (hcnctPrvDeauthFrame(c, flow) != STATUS_SUCCESS) {
            // No deauthentication can follow: the attempt ends here.
            hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
            hcnctPrvSendAssocFailureEv(c, flow, c->pendingFailureReason);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    case HMFM_DEAUTH:
        // The transmit result is not looked at: acknowledged or not, the frame is finished and
        // whatever waited for it goes on.
        cfCancelDelayedEvent(flow, HMAC_EV_DEAUTH_FRAME_WATCHDOG);
        if (c->linkState == HCNCT_LINK_FAILING) {
            hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
            return hcnctPrvSendAssocFailureEv(c, flow, c->pendingFailureReason);
        }
        if (c->linkState == HCNCT_LINK_SUSPEND_DEAUTH) {
            // The suspended states are set first, so that handlers which test for suspension
            // already ignore events of the old link.
            hcnctSetStates(c, HCNCT_AUTH_SUSPENDED, HCNCT_LINK_SUSPENDED);
            MIB_LOCK_SET set;
            // Failing to get the lock leaves the active mark in place but does not stop the
            // suspension.
            if (hcnctLock(c, &set, true, false, __func__) == STATUS_SUCCESS) {
                mibBssTblUnSetActive(c->bssTable);
                hcnctUnlock(c, &set, __func__);
            }
            hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_SUSPENDED);
            hcnctRequest(c, OID_ZWLAN_TERMINATION_REQ, nullptr, 0);
            return hcnctPostConnectionTerminated(c, flow);
        }
        // The lower MAC is asked to terminate only now, after the deauthentication has finished.
        if (c->linkState == HCNCT_LINK_TERMINATING || c->authState == HCNCT_AUTH_TERMINATING)
            return hcnctRequest(c, OID_ZWLAN_TERMINATION_REQ, nullptr, 0) == STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                             : STATUS_UNSUCCESSFUL;
        return STATUS_SUCCESS;
    case HMFM_ACTION:
        return c->linkState == HCNCT_LINK_ASSOCIATED ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    default: return STATUS_SUCCESS;
    }
}

// ---- (Re)association response ------------------------------------------------------------------

namespace {

// The response body, after its length word, kept in the lower-MAC ordinal (a failure is traced only).
void hcnctprvUpdateAssocRespOrdinal(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* body, ULONG bodyLength) {
    auto* record = static_cast<UCHAR*>(cfAllocate(flow, sizeof(ULONG) + bodyLength));
    if (record == nullptr) return;
    std::memcpy(record, &bodyLength, sizeof bodyLength);
    if (bodyLength != 0) std::memcpy(record + sizeof bodyLength, body, bodyLength);
    if (mibOrdVarLenTblSetLocked(c->mib, MIB_VORD_ASSOC_RESP_FRAME, sizeof(ULONG) + bodyLength, record) != STATUS_SUCCESS)
        LOG_TRACE();
}

}  // namespace

NTSTATUS hcnctHandleEvRxAssocResp(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    const MGMT_FRAME_RX_RECORD* r = prvRxRecord(e);
    if (s == nullptr || flow == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (hcnctSuspended(c)) return STATUS_SUCCESS;
    // Already past the response, so this is a repeat or comes too late; it is dropped as success.
    if (c->authState == HCNCT_AUTH_AUTHENTICATED && c->linkState > HCNCT_LINK_WAIT_ASSOC_RESP) return STATUS_SUCCESS;
    if (!prvFromOurAp(c, r)) return STATUS_UNSUCCESSFUL;
    // As in authentication, the response can overtake the request's transmit completion, which
    // then finds the state moved on and starts no timer.
    if (c->authState == HCNCT_AUTH_AUTHENTICATED && c->linkState == HCNCT_LINK_ASSOC_QUEUED)
        c->linkState = HCNCT_LINK_WAIT_ASSOC_RESP;
    if (c->authState != HCNCT_AUTH_AUTHENTICATED || c->linkState != HCNCT_LINK_WAIT_ASSOC_RESP)
        return STATUS_UNSUCCESSFUL;
    // A body without the fixed fields answers nothing: the response timer
    // still runs and ends the attempt if no whole answer comes.
    if (r->bodyLength < sizeof(HCNCT_ASSOC_RESP_FIXED)) return STATUS_UNSUCCESSFUL;
    cfCancelDelayedEvent(flow, HMAC_EV_CNCT_ASSOC_RESP_TIMEOUT);
    const ULONG bodyLength = r->bodyLength < HCNCT_IE_COPY_ROOM ? r->bodyLength : HCNCT_IE_COPY_ROOM;
    hcnctprvUpdateAssocRespOrdinal(c, flow, r->body, bodyLength);
    NdisAcquireSpinLock(&c->lock);
    // The whole body is kept here, so the elements start after the 6 fixed bytes, unlike
    // requestIes, which begins with the first element.
    c->responseIesLength = bodyLength;
    if (bodyLength != 0) std::memcpy(c->responseIes, r->body, bodyLength);
    NdisReleaseSpinLock(&c->lock);
    HCNCT_ASSOC_RESP_FIXED f;
    std::memcpy(&f, r->body, sizeof f);
    // An association id no station can have (0, or above 2007) would strand
    // the attempt in the post-join (the lower MAC refuses it): refused like a failed status.
    const USHORT aid = static_cast<USHORT>(f.aid & HCNCT_AID_MASK);
    const bool aidValid = aid >= HCNCT_AID_MIN && aid <= HCNCT_AID_MAX;
    if (f.status != 0 || !aidValid) {
        // Refused with the same sequence as an undelivered request: the reason is parked and
        // reported once the deauthentication completes.
        c->linkState = HCNCT_LINK_FAILING;
        c->pendingFailureReason = HCNCT_FAIL_ASSOC_STATUS;
        hcnctIndicate(c, ADL_SV_STATUS_ASSOC_FAILURE);
        // A peer status of 17 is kept as 0x30011. An unusable id with status 0 has no peer code to
        // keep, so the general failure value is set.
        hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, f.status != 0 ? HCNCT_STATUS_PEER + f.status : HCNCT_STATUS_FAILED);
        if (hcnctPrvDeauthFrame(c, flow) != STATUS_SUCCESS) {
            hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
            hcnctPrvSendAssocFailureEv(c, flow, c->pendingFailureReason);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    // The timer for the attempt as a whole is stopped only when the AP has accepted; a refused
    // response leaves it alone.
    cfCancelDelayedEvent(flow, HMAC_EV_CNCT_CONNECT_TIMEOUT);
    c->associationId = static_cast<USHORT>(f.aid & HCNCT_AID_MASK);
    HCNCT_ACTION_ON_ASSOC a{};
    // The payload carries a pointer to the received record, not its content, so the record must
    // still exist when the event is handled.
    a.response = const_cast<MGMT_FRAME_RX_RECORD*>(r);
    a.key = c->currentKey;
    NTSTATUS st = hcnctPost(flow, HMAC_EV_ACTION_ON_ASSOC, &a, sizeof a);
    // Posted second, and only if the first event was accepted; its handler moves the link on to
    // the post-join.
    if (st == STATUS_SUCCESS) st = cfCreateAndPostEvent(flow, HMAC_EV_ACTION_ON_ASSOC_COMPLETE, 0, nullptr, 0);
    hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_OK);
    return st;
}

NTSTATUS hcnctHandleEvActionOnAssocComplete(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (hcnctSuspended(c)) return STATUS_SUCCESS;
    // The link may have been lost or terminated since the response was accepted; the post-join is
    // then not requested.
    if (c->authState != HCNCT_AUTH_AUTHENTICATED || c->linkState != HCNCT_LINK_WAIT_ASSOC_RESP) return STATUS_UNSUCCESSFUL;
    c->linkState = HCNCT_LINK_WAIT_POST_JOIN;
    return hcnctPrvSendPostJoinReq(c);
}

// ---- Timers ------------------------------------------------------------------------------------
NTSTATUS hcnctHandleEvTimerExpired(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    // Timers may still fire after a suspension, or while the link is being reset or restored; they
    // must not disturb those states.
    if (c->authState == HCNCT_AUTH_SUSPENDED || c->linkState >= HCNCT_LINK_SUSPENDED) return STATUS_SUCCESS;
    switch (e->id) {
    case HMAC_EV_CNCT_AUTH_RESP_TIMEOUT: {
        hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_FAILED);
        // Idle and not failing, so the completion of the deauthentication sent below does not
        // report a second time; the failure is reported here at once.
        hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
        hcnctIndicate(c, ADL_SV_STATUS_AUTH_TIMER_EXPIRED);
        const NTSTATUS d = hcnctPrvDeauthFrame(c, flow);
        const NTSTATUS f = hcnctPrvSendAssocFailureEv(c, flow, HCNCT_FAIL_AUTH_TIMEOUT);
        // Both steps are tried even if the first fails, and success needs both.
        return d == STATUS_SUCCESS && f == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    case HMAC_EV_CNCT_ASSOC_RESP_TIMEOUT:
        hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_FAILED);
        c->pendingFailureReason = HCNCT_FAIL_ASSOC_TIMEOUT;
        // Unlike the authentication timeout, the report waits for the deauthentication to
        // complete; if that frame cannot be requested, the attempt ends right here.
        c->linkState = HCNCT_LINK_FAILING;
        hcnctIndicate(c, ADL_SV_STATUS_ASSOC_TIMER_EXPIRED);
        if (hcnctPrvDeauthFrame(c, flow) != STATUS_SUCCESS) {
            hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
            hcnctPrvSendAssocFailureEv(c, flow, c->pendingFailureReason);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    case HMAC_EV_CNCT_CONNECT_TIMEOUT: {
        hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_FAILED);
        hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
        const NTSTATUS d = hcnctPrvLinkDown(c, flow);
        // Set just before the report, which then tells whether a BSS was active and afterwards
        // gives up the active entry.
        c->activeEntryHeld = 1;
        const NTSTATUS f = hcnctPrvSendAssocFailureEv(c, flow, HCNCT_FAIL_CONNECT_TIMEOUT);
        return d == STATUS_SUCCESS && f == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    default: return STATUS_WLAN_BAD_REQUEST;
    }
}
