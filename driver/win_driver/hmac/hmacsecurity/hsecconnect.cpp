// The connection events of the security association: each finds its BSS,
// chooses the SA event the upper MAC's event means for it and dispatches it;
// a few adjust the management frame being built. And the OIDs of this part.
#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacsecurity/hsecprv.h"

namespace {

// The first two bytes of an authentication body are compared with these values. The fill handler
// treats network EAP like open when it picks the SA event, while the receive handler gives it a
// path of its own.
constexpr USHORT kAlgorithmOpen = 0, kAlgorithmShared = 1, kAlgorithmNetworkEap = 0x80;
constexpr USHORT kStatusAlgorithmNotSupported = 13;
constexpr ULONG kTerminateReasonLeap = 1;
constexpr ULONG kOptionNetworkEap = 0x1;
// Byte offsets into the station table event's payload: the address takes bytes 4 to 9 and the
// removed flag bytes 12 to 15, so a record needs at least 12 + 4 = 16 bytes.
constexpr ULONG kStationRemovedAt = 12, kStationRecordMin = 16, kStationAddressAt = 4;

// Checks the three pointers only. The payload may still be null or short after this, so a handler
// that reads it must test pointer and length itself.
bool prvHaveArgs(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) { return s != nullptr && f != nullptr && e != nullptr; }

// Tells whether some global key slot is both valid and marked for transmit; with needLength the
// slot must also hold a key of nonzero length. The lock is held over the whole scan so that flags
// and length belong to the same state of a slot.
bool prvWepTxKey(HSEC_CONTEXT* c, bool needLength) {
    bool any = false;
    hSecLock(c);
    for (const SEC_KEY_SLOT& s : c->globalKey)
        any |= (s.flags & HSEC_KEY_VALID) && (s.flags & HSEC_KEY_TX) && (!needLength || s.length != 0);
    hSecUnlock(c);
    return any;
}

// Gives the payload as a receive record, or null when it is absent or too short to hold one. The
// result points into the event, so it is good only as long as the event's payload is.
const MGMT_FRAME_RX_RECORD* prvRx(FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(MGMT_FRAME_RX_RECORD)) return nullptr;
    return static_cast<const MGMT_FRAME_RX_RECORD*>(e->payload);
}

// Same test for a frame being built. The pointer is writable on purpose: the fill handlers change
// the frame in place through it.
MGMT_FRAME_FILL_CONTEXT* prvFill(FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return nullptr;
    return static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
}

// A received disassociation or deauthentication ends the SA only when it
// comes from the SA's peer: in a BSS its AP (the connection manager's
// check), in an IBSS a member of it (address 3 its BSSID).
bool prvFromPeerOfSa(const MGMT_FRAME_RX_RECORD* rx, const UCHAR* bssid, ULONG mode) {
    // A missing record or frame counts as not from the peer, so such an event leaves the SA as it
    // is.
    if (rx == nullptr || rx->frame == nullptr) return false;
    UTIL_MGMT_HEADER h;
    // The header is copied into a local because the frame bytes need not be aligned for the
    // structure.
    std::memcpy(&h, rx->frame, sizeof h);
    if (mode != POLICY_MODE_INDEPENDENT) return utilMgmtFromAp(&h, bssid);
    return std::memcmp(h.address3, bssid, sizeof h.address3) == 0;
}

}  // namespace

// ---- The connection attempt ------------------------------------------------------------------------------------
HSEC_HANDLER(hSecHandleEvtAttemptToConnect) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(MIB_BSS_KEY)) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    MIB_BSS_KEY key;
    // Works on a private copy of the key, so the event's payload is neither changed nor read
    // again.
    std::memcpy(&key, event->payload, sizeof key);
    c->lastBandAttempedToConnect = key.band;
    // An SSID length above the maximum is remembered as 0, that is, as an empty SSID. The bytes
    // are still copied in full on the next line, so only the length says how many of them count.
    c->lastSsidApplied.uSSIDLength = key.ssidLength <= DOT11_SSID_MAX_LENGTH ? key.ssidLength : 0;
    std::memcpy(c->lastSsidApplied.ucSSID, key.ssid, sizeof c->lastSsidApplied.ucSSID);
    CONNECTION_POLICY p;
    // The policy record keeps no option word: network EAP is never asked.
    ULONG mode = POLICY_MODE_INFRASTRUCTURE;
    const ULONG options = 0;
    // Without an active policy the mode stays infrastructure, which rules out the IBSS events
    // below.
    if (hSecGetActivePolicy(c, &p) == STATUS_SUCCESS) mode = p.infrastructureMode;
    const bool wepKey = prvWepTxKey(c, false);
    SA_DISPATCH_RECORD r;
    // The record opened here gives access to the BSS entry and its security data until
    // hSecReleaseRecord. With no record there is nothing to start, and the attempt still ends with
    // success.
    if (hSecOpenRecord(c, flow, &key, 0, &r) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // Entry fields left by an earlier attempt are reset before the event is chosen; only the
    // shared key case in infrastructure mode then moves the algorithm away from open.
    r.entry->authAlgorithm = kAlgorithmOpen;
    r.entry->fastReassociation = 0;
    r.security->negotiatedCkip = 0;
    const BSS_SECURITY_RECORD& s = *r.security;
    ULONG saEvent = SA_EVENT_INVALID;
    switch (s.authType) {
    case HSEC_AUTH_OPEN:
        // Without a cipher this is plain open authentication. With one, the IBSS event needs both
        // the independent mode and a transmit key: an IBSS with no such key gets
        // SA_EVENT_OPEN_AUTH_WEP, just as infrastructure mode does.
        if (s.unicastCipher == HSEC_CIPHER_NONE || s.unicastCipher == HSEC_CIPHER_OPEN_NONE)
            saEvent = SA_EVENT_OPEN_AUTH;
        else
            saEvent = mode == POLICY_MODE_INDEPENDENT && wepKey ? SA_EVENT_OPEN_AUTH_WEP_IBSS : SA_EVENT_OPEN_AUTH_WEP;
        break;
    case HSEC_AUTH_SHARED_KEY:
        // Shared key authentication is used only outside an IBSS. Inside one the algorithm stays
        // open, and the cipher alone decides between the WEP and the plain event.
        if (mode != POLICY_MODE_INDEPENDENT) {
            r.entry->authAlgorithm = kAlgorithmShared;
            saEvent = SA_EVENT_SHARED_AUTH;
        } else {
            saEvent = s.unicastCipher != HSEC_CIPHER_NONE ? SA_EVENT_OPEN_AUTH_WEP_IBSS : SA_EVENT_OPEN_AUTH;
        }
        break;
    case HSEC_AUTH_WPA:
    case HSEC_AUTH_WPA_PSK:
    case HSEC_AUTH_RSNA: saEvent = SA_EVENT_RSNA; break;
    // RSNA with a preshared key is the one RSN type that has a separate event for an IBSS; the
    // three types above use SA_EVENT_RSNA in either mode.
    case HSEC_AUTH_RSNA_PSK: saEvent = mode != POLICY_MODE_INDEPENDENT ? SA_EVENT_RSNA : SA_EVENT_RSNA_IBSS; break;
    // An unknown type keeps SA_EVENT_INVALID, which is still passed on below unless CCKM replaces
    // it.
    default: LOG_TRACE(); break;
    }
    if (options & kOptionNetworkEap) r.entry->authAlgorithm = kAlgorithmNetworkEap;
    // CCKM overrides whatever the switch chose, provided it is enabled and either the WPA or the
    // RSN key management list offers it. The algorithm set in the entry is kept.
    if (c->ccx.bCckmEnabled == 1 && ((s.wpaAkm | s.rsnAkm) & HSEC_AKM_CCKM)) {
        saEvent = SA_EVENT_CCKM;
    } else {
        hSecLock(c);
        // An attempt without CCKM wipes the stored key under the context lock, so no value from an
        // earlier association stays behind.
        std::memset(&c->ccx.cckmKrk, 0, sizeof c->ccx.cckmKrk);
        hSecUnlock(c);
    }
    // The event has to go out before the release, since the handler receives the open record and
    // the reference s points into it.
    hSecSaSetEvt(flow, saEvent, &r, nullptr);
    hSecReleaseRecord(&r);
    return STATUS_SUCCESS;
}

// ---- Authentication frames -------------------------------------------------------------------------------------
HSEC_HANDLER(hSecHandleEvtAuthReqFill) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    MGMT_FRAME_FILL_CONTEXT* fill = prvFill(event);
    if (fill == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Frames of the PAN port do not belong to this SA and are left untouched.
    if (fill->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    UCHAR* body = fill->frame.fixedFields;
    // The fixed part holds three two-byte fields: algorithm at 0, sequence at 2 and status at 4.
    // The length check covers the reads below.
    if (body == nullptr || fill->frame.fixedFieldsLength < HSEC_AUTH_FIXED) return STATUS_UNSUCCESSFUL;
    HSEC_CONTEXT* c = prvhSecContext(service);
    USHORT algorithm = 0, sequence = 0;
    std::memcpy(&algorithm, body, sizeof algorithm);
    std::memcpy(&sequence, body + 2, sizeof sequence);
    ULONG saEvent = SA_EVENT_INVALID;
    PVOID extra = nullptr;
    if (algorithm == kAlgorithmOpen || algorithm == kAlgorithmNetworkEap) {
        // Here the transmit key must have a length too, unlike in the connection attempt, where a
        // valid slot marked for transmit is enough.
        saEvent = prvWepTxKey(c, true) ? SA_EVENT_AUTH_TX_AND_WEP_KEY : SA_EVENT_AUTH_TX;
    } else if (algorithm == kAlgorithmShared) {
        // The sequence number selects the step of the shared key exchange. Steps 2 and 3 hand over
        // the whole fill context so elements can be added to the frame; step 4 hands over only the
        // fixed body, and step 1 nothing.
        switch (sequence) {
        case 1: saEvent = SA_EVENT_AUTH_SEQ1_TX; break;
        case 2: saEvent = SA_EVENT_AUTH_SEQ2_TX, extra = fill; break;
        case 3: saEvent = SA_EVENT_AUTH_SEQ3_TX, extra = fill; break;
        case 4: saEvent = SA_EVENT_AUTH_SEQ4_TX, extra = body; break;
        default: break;
        }
    }
    hSecDispatchTo(c, flow, saEvent, nullptr, 1, extra);
    return STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvtAuthRespReceived) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    const MGMT_FRAME_RX_RECORD* rx = prvRx(event);
    if (rx == nullptr || rx->body == nullptr || rx->bodyLength < HSEC_AUTH_FIXED) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    USHORT algorithm = 0, sequence = 0, status = 0;
    std::memcpy(&algorithm, rx->body, 2);
    std::memcpy(&sequence, rx->body + 2, 2);
    std::memcpy(&status, rx->body + 4, 2);
    // A peer that rejects network EAP with status 13 causes the connection to be ended: instead of
    // an SA event, a terminate request for the current BSS is posted.
    if (algorithm == kAlgorithmNetworkEap && status == kStatusAlgorithmNotSupported) {
        SA_DISPATCH_RECORD r;
        if (hSecOpenRecord(c, flow, nullptr, 1, &r) != STATUS_SUCCESS) return STATUS_SUCCESS;
        // The key is copied into a local request while the record is open, so the record can be
        // released before memory is allocated and the event posted.
        TERMINATE_CONNECTION_REQUEST t{kTerminateReasonLeap, r.entry->key};
        hSecReleaseRecord(&r);
        auto* copy = static_cast<TERMINATE_CONNECTION_REQUEST*>(cfAllocate(flow, sizeof t));
        if (copy == nullptr) return STATUS_UNSUCCESSFUL;
        *copy = t;
        return cfCreateAndPostEvent(flow, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, 0, copy, sizeof *copy);
    }
    // From here on only shared key matters. An answer to open authentication, or to network EAP
    // with another status, produces no SA event here.
    if (algorithm != kAlgorithmShared) return STATUS_SUCCESS;
    ULONG saEvent = SA_EVENT_INVALID;
    PVOID extra = nullptr;
    switch (sequence) {
    case 2:
        // Frame 2 carries the challenge, so the receive record goes along as the extra argument.
        // The SA handler must use it during the dispatch, as it points into this event's payload.
        saEvent = status == 0 ? SA_EVENT_AUTH_SEQ2_RX_SUCCESS : SA_EVENT_AUTH_SEQ2_RX_FAULT;
        extra = const_cast<MGMT_FRAME_RX_RECORD*>(rx);
        break;
    case 3: {
        // The frame's first element against the challenge sent in frame 2:
        // both whole, and a challenge must have been sent.
        const ULONG room = rx->bodyLength - HSEC_AUTH_FIXED;
        const UCHAR* e = rx->body + HSEC_AUTH_FIXED;
        bool equal = false;
        // The header must fit before e[1] may be read, and then the whole element must fit. For
        // example, with 130 bytes of room and e[1] = 128, n is 2 + 128 = 130 and passes; with 129
        // bytes it fails and the answer counts as a fault.
        if (room >= UTIL_IE_HEADER && UTIL_IE_HEADER + e[1] <= room) {
            const ULONG n = UTIL_IE_HEADER + e[1];
            // The challenge is shared context state, so its length and bytes are compared under
            // the lock. The length test comes first and keeps memcmp within the stored element; a
            // stored length of 0 means no match.
            hSecLock(c);
            equal = c->responderChallenge.length != 0 && n == c->responderChallenge.length &&
                    std::memcmp(e, c->responderChallenge.element, n) == 0;
            hSecUnlock(c);
        }
        saEvent = equal ? SA_EVENT_AUTH_SEQ3_RX_SUCCESS : SA_EVENT_AUTH_SEQ3_RX_FAULT;
        break;
    }
    // Frame 4 is judged by its status alone and needs no extra data.
    case 4: saEvent = status == 0 ? SA_EVENT_AUTH_SEQ4_RX_SUCCESS : SA_EVENT_AUTH_SEQ4_RX_FAULT; break;
    default: break;
    }
    hSecDispatchTo(c, flow, saEvent, nullptr, 1, extra);
    return STATUS_SUCCESS;
}

// ---- Association -----------------------------------------------------------------------------------------------
HSEC_HANDLER(hSecHandleEvtAssocReqFill) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    MGMT_FRAME_FILL_CONTEXT* fill = prvFill(event);
    if (fill == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (fill->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    HSEC_CONTEXT* c = prvhSecContext(service);
    SA_DISPATCH_RECORD r;
    if (hSecOpenRecord(c, flow, nullptr, 1, &r) != STATUS_SUCCESS) return STATUS_SUCCESS;
    // The Aironet element's CKIP bits, unless CCX adds its own elements.
    ULONG ccx = 0;
    // The value starts at 0, so a lookup that does not fill it in adds no Aironet element.
    mibOrdTblGet(c->pFixedOrdTbl, MIB_ORD_CCX_ENABLED, &ccx);
    // The element is added only if the BSS itself advertised one and CCX is on. A failed read of
    // the extra elements counts the same as none configured.
    if (r.entry->ieMap[UTIL_IE_SLOT_AIRONET].count != 0 && ccx == 1) {
        ULONG extra = 0;
        if (mibOrdVarLenTblGetLocked(c->pMib, MIB_VORD_ASSOC_EXTRA_IES, sizeof extra, &extra) != STATUS_SUCCESS ||
            extra == 0) {
            if (UCHAR* a = utilAddAiroNetIe(flow, r.entry->ieMap, &fill->frame); a != nullptr)
                a[10] |= 0x18;
        }
    }
    // The privacy bit is set in the low byte of the capability field, the first fixed field of the
    // request, when the BSS record has privacy clear although a unicast cipher is in use.
    if (!r.security->privacy && r.security->unicastCipher != HSEC_CIPHER_NONE && fill->frame.fixedFields != nullptr &&
        fill->frame.fixedFieldsLength >= 2)
        fill->frame.fixedFields[0] |= static_cast<UCHAR>(HSEC_CAPABILITY_PRIVACY);
    // The SA handler runs after the changes above and gets the fill context, so it sees the frame
    // with them already made.
    hSecSaSetEvt(flow, SA_EVENT_ASSOC_REQ_FILL, &r, fill);
    hSecReleaseRecord(&r);
    return STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvtActionOnAssoc) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    SA_DISPATCH_RECORD r;
    if (hSecOpenRecord(c, flow, nullptr, 1, &r) != STATUS_SUCCESS) return STATUS_SUCCESS;
    BSS_SECURITY_RECORD& s = *r.security;
    const MGMT_FRAME_RX_RECORD* response = nullptr;
    // A missing or short payload leaves the response null. The steps below then act as if no
    // Aironet element had come, and the association success is still dispatched.
    if (event->payload != nullptr && event->length >= sizeof(HCNCT_ACTION_ON_ASSOC))
        response = static_cast<const MGMT_FRAME_RX_RECORD*>(static_cast<const HCNCT_ACTION_ON_ASSOC*>(event->payload)->response);
    const UCHAR* aironet = nullptr;
    if (response != nullptr)
        if (const IE_DESC_NODE* n = response->ieTable[UTIL_IE_SLOT_AIRONET].head; n != nullptr) aironet = n->ie;
    // CKIP is negotiated afresh when the cipher is CKIP, or when it is WEP and the response
    // carries an Aironet element. In other cases the earlier value stays.
    if (s.unicastCipher == HSEC_CIPHER_CKIP || (s.unicastCipher == HSEC_CIPHER_WEP && aironet != nullptr)) {
        s.negotiatedCkip = 0;
        if (s.authType == HSEC_AUTH_CCKM) {
            s.negotiatedCkip = s.wpaPairwise;
        } else if (aironet != nullptr && aironet[1] + UTIL_IE_HEADER > 10) {
            if (aironet[10] & 0x08) s.negotiatedCkip |= HSEC_CKIP_MIC;
            if (aironet[10] & 0x10) s.negotiatedCkip |= HSEC_CKIP_PERMUTATION;
        }
    }
    hSecSaSetEvt(flow, SA_EVENT_ASSOC_SUCCESS, &r, nullptr);
    hSecReleaseRecord(&r);
    return STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvtAssociationSuccess) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    SA_DISPATCH_RECORD r;
    if (hSecOpenActiveOrCandidate(c, flow, &r) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // The cipher is copied out because it is needed again after the record has been released.
    const ULONG unicast = r.security->unicastCipher;
    hSecSaSetEvt(flow,
                 unicast == HSEC_CIPHER_NONE ? SA_EVENT_ASSOC_SUCCESS_COMPLETE_ENCR_DISABLED
                                             : SA_EVENT_ASSOC_SUCCESS_COMPLETE,
                 &r, nullptr);
    hSecReleaseRecord(&r);
    // The key event is posted only after the SA has been told of the association and the record is
    // closed. The status of the post becomes the handler's result.
    if (unicast != HSEC_CIPHER_NONE && c->fakeOpenNone.FakeOpenNoneEnabled == 1)
        return cfCreateAndPostEvent(flow, HMAC_EV_FAKE_OPEN_NONE_SET_KEYS, 0, nullptr, 0);
    return STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvtAssocFailure) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    // The comma operator drops the dispatch result: the caller gets success even if there was no
    // SA to tell.
    return hSecDispatchTo(prvhSecContext(service), flow, SA_EVENT_ASSOC_FAILURE, nullptr, 1, nullptr),
           STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvtTerminateConnection) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    // This path has no check of frame or mode, unlike hSecHandleEvtDeauth, because the request is
    // not a received frame.
    hSecDispatchActiveOrCandidate(prvhSecContext(service), flow, SA_EVENT_DEAUTH, nullptr);
    return STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvtDeauth) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    // Only the two transmit events carry a fill context, so the port is looked at for them alone.
    // One without a usable context goes on as a normal disconnect.
    if (event->id == HMAC_EV_TX_DEAUTH_REQ_FILL || event->id == HMAC_EV_TX_DISASSOC_REQ_FILL) {
        const MGMT_FRAME_FILL_CONTEXT* fill = prvFill(event);
        if (fill != nullptr && fill->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    }
    if (event->id == HMAC_EV_STATION_TABLE_CHANGED) {
        if (event->payload == nullptr || event->length < kStationRecordMin) return STATUS_WLAN_BAD_PARAMETER;
        const auto* b = static_cast<const UCHAR*>(event->payload);
        ULONG removed = 0;
        std::memcpy(&removed, b + kStationRemovedAt, sizeof removed);
        // The event reports other table changes as well; only the removal of a station concerns
        // the SA.
        if (removed != 1) return STATUS_SUCCESS;
        SA_DISPATCH_RECORD r;
        if (hSecOpenActiveOrCandidate(c, flow, &r) != STATUS_SUCCESS) return STATUS_SUCCESS;
        // The departed station's address replaces the one in the record, so the SA event is about
        // that station and not the BSS as a whole. It must be set before the dispatch.
        std::memcpy(r.address, b + kStationAddressAt, 6);
        hSecSaSetEvt(flow, SA_EVENT_IBSS_STATION_DISCONNECT, &r, nullptr);
        hSecReleaseRecord(&r);
        return STATUS_SUCCESS;
    }
    ULONG mode = POLICY_MODE_INFRASTRUCTURE;
    hSecGetInfrastructureMode(c, &mode);
    SA_DISPATCH_RECORD r;
    if (hSecOpenActiveOrCandidate(c, flow, &r) != STATUS_SUCCESS) return STATUS_SUCCESS;
    if (event->id == HMAC_EV_RX_DEAUTH || event->id == HMAC_EV_RX_DISASSOC) {
        // A received frame from anyone but the peer must not end the SA. This early return still
        // has to release the record opened above.
        if (!prvFromPeerOfSa(prvRx(event), r.entry->key.bssid, mode)) {
            hSecReleaseRecord(&r);
            return STATUS_SUCCESS;
        }
    }
    bool removeAll = false;
    // Outside an IBSS the SA always gets the deauthentication event. In an IBSS only RSNA with a
    // preshared key does, and the keys go as well; other IBSS types are left as they are.
    if (mode != POLICY_MODE_INDEPENDENT) {
        hSecSaSetEvt(flow, SA_EVENT_DEAUTH, &r, nullptr);
    } else if (r.security->authType == HSEC_AUTH_RSNA_PSK) {
        hSecSaSetEvt(flow, SA_EVENT_DEAUTH, &r, nullptr);
        removeAll = true;
    }
    hSecReleaseRecord(&r);
    // The flag carries the decision past the release, so the keys are removed after the SA has
    // handled the event and with no record open.
    if (removeAll) prvhSecRemoveAllKeys(flow, c);
    return STATUS_SUCCESS;
}

// ---- 802.1X progress of the CCX supplicant ---------------------------------------------------------------------
namespace {
// Reads a one-byte value from an OID request and completes the request itself, so callers must not
// complete it again. On a status other than success they return at once and dispatch nothing.
NTSTATUS prvByteOid(SERVICE_HEADER* service, FP_EVENT* event, ULONG id, UCHAR* value) {
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, id);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    // The buffer must hold a full ULONG although just its first byte is read; the completion
    // reports that needed size to the requester.
    if (r->buffer == nullptr || r->length < sizeof(ULONG))
        return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, sizeof(ULONG));
    *value = *static_cast<const UCHAR*>(r->buffer);
    (void)service;
    return hSecOidComplete(r, STATUS_SUCCESS, 1, 1);
}
}  // namespace

HSEC_HANDLER(hSecHandleEvt8021x) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    UCHAR v = 0;
    const NTSTATUS s = prvByteOid(service, event, HMAC_EV_MH_OID_CCX_8021X, &v);
    if (s != STATUS_SUCCESS) return s;
    // Only the value 1 starts 802.1X. Other values are accepted and the request completes, but the
    // SA hears nothing.
    if (v == 1) hSecDispatchTo(prvhSecContext(service), flow, SA_EVENT_BEGIN_802_1X, nullptr, 0, nullptr);
    return STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvt8021xResult) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    UCHAR v = 0;
    const NTSTATUS s = prvByteOid(service, event, HMAC_EV_MH_OID_CCX_8021X_RESULT, &v);
    if (s != STATUS_SUCCESS) return s;
    HSEC_CONTEXT* c = prvhSecContext(service);
    SA_DISPATCH_RECORD r;
    if (hSecOpenRecord(c, flow, nullptr, 0, &r) != STATUS_SUCCESS) return STATUS_SUCCESS;
    // Any value but 1 is a failure, whatever the cipher. With 1, the cipher chooses between the
    // two success events: no unicast cipher means that encryption is disabled.
    const ULONG saEvent = v != 1                                          ? SA_EVENT_802_1X_FAULT
                          : r.security->unicastCipher == HSEC_CIPHER_NONE ? SA_EVENT_802_1X_SUCCESS_ENCRYPTION_DISABLED
                                                                          : SA_EVENT_802_1X_SUCCESS;
    hSecSaSetEvt(flow, saEvent, &r, nullptr);
    hSecReleaseRecord(&r);
    return STATUS_SUCCESS;
}

// ---- OIDs --------------------------------------------------------------------------------------------------------
namespace {
#pragma pack(push, 1)
// Packed to one byte so the layout is fixed, as the structure is copied raw into the requester's
// buffer.
struct AUTH_ENCRYPTION {
    ULONG AuthModeSupported;
    ULONG EncryptStatusSupported;
};
struct NDIS_802_11_CAPABILITY {
    ULONG Length;
    ULONG Version;
    ULONG NoOfPMKIDs;
    ULONG NoOfAuthEncryptPairsSupported;
    AUTH_ENCRYPTION pairs[12];
};
#pragma pack(pop)
// Four ULONG fields and twelve pairs of two: 4 * 4 + 12 * 8 = 16 + 96 = 112. A change to the pair
// count must be made here, in kPairs and in the count that the handler reports.
static_assert(sizeof(NDIS_802_11_CAPABILITY) == 112);
// Authentication modes: open 0, shared 1, WPA 3, WPA-PSK 4, WPA2 6, WPA2-PSK 7.
// Encryption: WEP enabled 0, disabled 1, TKIP 4, AES 6.
constexpr AUTH_ENCRYPTION kPairs[12] = {{0, 1}, {0, 0}, {1, 1}, {1, 0}, {3, 4}, {3, 6},
                                        {4, 4}, {4, 6}, {6, 4}, {6, 6}, {7, 4}, {7, 6}};
}  // namespace

HSEC_HANDLER(hSecHandleEvtCapability) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_802_11_CAPABILITY);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    constexpr ULONG kSize = sizeof(NDIS_802_11_CAPABILITY);
    // A buffer that cannot hold the whole structure gets nothing written, only the size needed.
    if (r->buffer == nullptr || r->length < kSize) return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, kSize);
    // The values follow the field order: length, version 2, number of PMKID entries, twelve pairs.
    // The pairs start zeroed and are filled from the table on the next line.
    NDIS_802_11_CAPABILITY cap{kSize, 2, HSEC_PMKID_ENTRIES, 12, {}};
    std::memcpy(cap.pairs, kPairs, sizeof kPairs);
    std::memcpy(r->buffer, &cap, kSize);
    return hSecOidComplete(r, STATUS_SUCCESS, kSize, kSize);
}

namespace {
// Stores the first byte of a set request in a context field. It does not look at the event id, so
// each caller checks its own ids first.
NTSTATUS prvCcxByte(SERVICE_HEADER* service, FP_EVENT* event, UCHAR* field) {
    auto* r = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return STATUS_UNSUCCESSFUL;
    // A request that is not a set changes nothing and returns success without being completed
    // here.
    if (!adlIsSet(r->requestType)) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    if (r->buffer == nullptr || r->length < sizeof(ULONG))
        return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, sizeof(ULONG));
    HSEC_CONTEXT* c = prvhSecContext(service);
    // The field lies in the shared context, so it is written under the context lock; the
    // completion follows after the unlock.
    hSecLock(c);
    *field = *static_cast<const UCHAR*>(r->buffer);
    hSecUnlock(c);
    return hSecOidComplete(r, STATUS_SUCCESS, sizeof(ULONG), sizeof(ULONG));
}
}  // namespace

HSEC_HANDLER(hSecHandleEvtMixedCells) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    // Two OIDs set the same switch, and both take the same path from here.
    if (event->id != HMAC_EV_OID_ZELVO_CISCO_MIXED_CELLS_MODE && event->id != HMAC_EV_MH_OID_CCX_MIXED_CELLS)
        return STATUS_UNSUCCESSFUL;
    return prvCcxByte(service, event, &prvhSecContext(service)->ccx.bMixedCellsEnabled);
}

HSEC_HANDLER(hSecHandleEvtCckm) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_OID_ZELVO_CISCO_CCKM) return STATUS_UNSUCCESSFUL;
    return prvCcxByte(service, event, &prvhSecContext(service)->ccx.bCckmEnabled);
}

HSEC_HANDLER(hSecHandleEvtIsSecurityDefined) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_IS_SECURITY_DEFINED);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    // Set and method requests get a different status from other request types that are not a get,
    // so the order of these two tests matters to the caller.
    if (adlIsSet(r->requestType) || adlIsMethod(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (!adlIsGet(r->requestType)) return STATUS_WLAN_BAD_REQUEST;
    if (r->buffer == nullptr || r->length < 1) return hSecOidComplete(r, STATUS_BUFFER_OVERFLOW, 0, 1);
    ULONG mode = SA_MODE_NOT_DEFINED;
    // The answer is 1 only if the mode could be read and is a defined one; a failed lookup reports
    // 0 and the request itself still succeeds.
    const bool defined = hSecGetBssSaMode(prvhSecContext(service), &mode) == STATUS_SUCCESS && mode != SA_MODE_NOT_DEFINED;
    *static_cast<UCHAR*>(r->buffer) = defined ? 1 : 0;
    return hSecOidComplete(r, STATUS_SUCCESS, 1, 1);
}

HSEC_HANDLER(hSecHandleEvtActionDlsFill) {
    if (!prvHaveArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    MGMT_FRAME_FILL_CONTEXT* fill = prvFill(event);
    if (fill == nullptr || fill->frame.fixedFields == nullptr || fill->frame.fixedFieldsLength < 2)
        return STATUS_WLAN_BAD_PARAMETER;
    const UCHAR* body = fill->frame.fixedFields;
    constexpr UCHAR kDlsCategory = 2, kRequest = 0, kResponse = 1, kTeardown = 2;
    // The offsets follow from the frame layout: category, action and two addresses make 1 + 1 + 6
    // + 6 = 14, and a response has a two-byte status code as well, which gives 16.
    constexpr ULONG kRequestCapability = 14, kResponseCapability = 16;
    if (body[0] != kDlsCategory) return STATUS_SUCCESS;
    // A teardown has no capability field, so there is nothing to mark.
    if (body[1] == kTeardown) return STATUS_SUCCESS;
    if (body[1] != kRequest && body[1] != kResponse) return STATUS_UNSUCCESSFUL;
    const ULONG at = body[1] == kRequest ? kRequestCapability : kResponseCapability;
    // A refusing response ends before the capability: nothing to mark.
    if (fill->frame.fixedFieldsLength < at + 2) return body[1] == kResponse ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    HSEC_CONTEXT* c = prvhSecContext(service);
    MIB_LOCK_SET set;
    BSS_SECURITY_RECORD* s = nullptr;
    if (hSecLockGetBSSEntry(c, nullptr, 0, 0, &set, nullptr, &s) != STATUS_SUCCESS) return STATUS_SUCCESS;
    // The decision is taken while the table lock is held. After the release s must not be used any
    // more, so only the copied result reaches the frame change below.
    const bool mark = !s->privacy && s->unicastCipher != HSEC_CIPHER_NONE;
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    // Sets the bit in the low byte of the capability field, at offset 14 in a request and 16 in a
    // response, by the same rule as the association request.
    if (mark) fill->frame.fixedFields[at] |= static_cast<UCHAR>(HSEC_CAPABILITY_PRIVACY);
    return STATUS_SUCCESS;
}
