// Privacy filtering of data frames: on transmit whether a frame goes out
// protected, unprotected or not at all; on receive whether it is dropped.
// Both run on the data path: no allocation, and no lock but the BSS table
// (transmit: only to copy the state), the exemption list's ordinal table, the
// key table and the context lock.
#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmactx/hmactx.h"
#include "hmac/hmacsecurity/hsecprv.h"

namespace {

constexpr ULONG kTxFlagEapol = 0x10, kTxFlagPassThrough = 0x80;
// These masks fit the value prvFc builds, with the header's first byte low; flags of the second
// byte therefore start at 0x0100.
constexpr USHORT kFcToDs = 0x0100, kFcFromDs = 0x0200, kFcOrder = 0x8000;
constexpr USHORT kFcTypeSubtypeMask = 0x00FC, kFcQosData = 0x0088;
constexpr ULONG kHeader3Address = 24, kHeader4Address = 30, kQosControl = 2, kHtControl = 4;
constexpr ULONG kSnapBytes = 6, kEtherTypeBytes = 2;
constexpr ULONG kSendContextExemptionAt = offsetof(DOT11_EXTSTA_SEND_CONTEXT, usExemptionActionType);

USHORT prvFc(const UCHAR* header) { return static_cast<USHORT>(header[0] | header[1] << 8); }
bool prvProtected(const UCHAR* header) { return (prvFc(header) & HSEC_FC_PROTECTED) != 0; }
void prvSetProtected(UCHAR* header, bool on) {
    // The protected bit sits in the upper half of frame control, hence in header[1]; the other
    // flags of that byte are kept.
    constexpr UCHAR bit = static_cast<UCHAR>(HSEC_FC_PROTECTED >> 8);
    header[1] = static_cast<UCHAR>(on ? header[1] | bit : header[1] & ~bit);
}

ULONG prvSafeMode(HSEC_CONTEXT* c) {
    // The lookup's status is not checked, so the preset 0 makes safe mode count as off if v is
    // left unwritten.
    ULONG v = 0;
    mibOrdTblGet(c->pFixedOrdTbl, MIB_ORD_SAFE_MODE_ENABLED, &v);
    return v;
}

// A valid pairwise key of the peer in the key table.
bool prvhSecHasStaKeys(HSEC_CONTEXT* c, const UCHAR* peer) {
    MIB_LOCK_SET set;
    HSEC_KEY_RECORD* record = nullptr;
    if (hSecLockGetKeyEntry(c, peer, 0, &set, &record) != STATUS_SUCCESS) return false;
    // The record belongs to the table, so the flag is copied out before the entry is released.
    const bool valid = (record->unicast.flags & HSEC_KEY_VALID) != 0;
    hSecReleaseKeyEntry(c, &set);
    return valid;
}

// The ether type after the LLC/SNAP header, or -1 when the frame is too short.
LONG prvEtherType(const UCHAR* frame, ULONG length) {
    if (length < 2) return -1;
    // A plain three-address header gives 24 + 6 = 30, so the type is in bytes 30 and 31 and the
    // frame needs at least 32 bytes. The value is big-endian, and LONG leaves room for -1 beside 0
    // to 0xFFFF.
    const ULONG at = hSecFrameHeaderLength(prvFc(frame)) + kSnapBytes;
    if (length < at + kEtherTypeBytes) return -1;
    return static_cast<LONG>(static_cast<ULONG>(frame[at]) << 8 | frame[at + 1]);
}

bool prvPacketTypeFits(USHORT packetType, bool group) {
    switch (packetType) {
    case HSEC_EXEMPT_UNICAST: return !group;
    case HSEC_EXEMPT_MULTICAST: return group;
    case HSEC_EXEMPT_BOTH: return true;
    default: return false;
    }
}

// PRV_RX_TO_EXCLUDE means that the list did not settle the matter and the exclude-unencrypted
// setting decides. PRV_RX_FAIL means that the list could not be read; hSecHandleEvtRxData discards
// the frame for it just as for PRV_RX_DROP.
enum PRV_RX_VERDICT { PRV_RX_PASS, PRV_RX_DROP, PRV_RX_TO_EXCLUDE, PRV_RX_FAIL };

// The exemption list's verdict for the frame, with the BSS table held.
PRV_RX_VERDICT prvExemption(HSEC_CONTEXT* c, const BSS_SECURITY_RECORD* s, const UCHAR* frame, ULONG length) {
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->pOrdVarTbl;
    if (imibAquireTblLock(c->pMib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return PRV_RX_FAIL;
    PVOID value = nullptr;
    if (mibOrdVarLenTblGet(c->pOrdVarTbl, MIB_VORD_PRIVACY_EXEMPTION_LIST, &value) != STATUS_SUCCESS) {
        imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_READ, __func__);
        return PRV_RX_FAIL;
    }
    // A null list and a frame too short for an ether type both give -1, which skips the walk,
    // leaves HSEC_EXEMPT_NONE and ends in PRV_RX_TO_EXCLUDE.
    const LONG etherType = value != nullptr ? prvEtherType(frame, length) : -1;
    const bool group = utilIsGroupAddress(frame + 4);
    const bool isProtected = prvProtected(frame);
    USHORT action = HSEC_EXEMPT_NONE;
    if (etherType >= 0) {
        const auto* list = static_cast<const HSEC_EXEMPTION_LIST*>(value);
        // Clamped so that a stored count above the array's capacity cannot lead the walk past
        // entries.
        const ULONG n = list->uNumOfEntries <= HSEC_EXEMPTION_ENTRIES ? list->uNumOfEntries : HSEC_EXEMPTION_ENTRIES;
        for (ULONG i = 0; i < n; ++i) {
            const HSEC_EXEMPTION& e = list->entries[i];
            if (e.usEtherType != static_cast<USHORT>(etherType)) continue;
            // The first entry of the type decides; one whose packet type does not fit ends the walk.
            if (prvPacketTypeFits(e.usExemptionPacketType, group)) action = e.usExemptionActionType;
            break;
        }
    }
    // list points into the table, so the lock covers the whole walk; from here on only the copied
    // action is used.
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_READ, __func__);
    switch (action) {
    // An always-exempt type is expected in the clear, so the protected frame is the one dropped.
    case HSEC_EXEMPT_ALWAYS: return isProtected ? PRV_RX_DROP : PRV_RX_PASS;
    case HSEC_EXEMPT_NO_KEY_MAPPING_KEY: {
        if (isProtected) return PRV_RX_TO_EXCLUDE;
        // In an IBSS each peer has its own key, looked up by address 2, the transmitter; in other
        // modes the BSS state answers for the link. Once a key exists, the exemption is over and
        // an unprotected frame is dropped.
        const bool key = s->saMode == SA_MODE_RSNA_IBSS ? prvhSecHasStaKeys(c, frame + 10)
                                                        : s->saState == SA_STATE_ENCR_READY;
        return key ? PRV_RX_DROP : PRV_RX_PASS;
    }
    default: return PRV_RX_TO_EXCLUDE;
    }
}

// prvhFilterFramesLH: the verdict of a received frame, with the BSS table held.
PRV_RX_VERDICT prvhFilterFramesLH(HSEC_CONTEXT* c, const BSS_SECURITY_RECORD* s, const HMAC_RX_INDICATION* ind,
                                  const UCHAR* frame, ULONG length) {
    const PRV_RX_VERDICT v = prvExemption(c, s, frame, length);
    if (v != PRV_RX_TO_EXCLUDE) return v;
    // Exclusion concerns unprotected frames only and takes effect only when the setting is exactly
    // 1.
    if (c->bDot11ExcludeUnencrypted != 1 || prvProtected(frame)) return PRV_RX_PASS;
    const bool group = utilIsGroupAddress(frame + 4);
    // With mixed cells enabled, unprotected group frames are let through even though the link has
    // its keys; unicast frames get no such allowance.
    if (group && s->saState == SA_STATE_ENCR_READY && c->ccx.bMixedCellsEnabled) return PRV_RX_PASS;
    // The context lock guards the counters and is taken while the BSS table is held. A group frame
    // without multicastListed is dropped but counted in neither counter.
    hSecLock(c);
    if (ind->multicastListed)
        ++c->dot11Stats.ullWEPExcludedMcastCount;
    else if (!group)
        ++c->dot11Stats.ullWEPExcludedUcastCount;
    hSecUnlock(c);
    return PRV_RX_DROP;
}

}  // namespace

// A three-address data frame has 24 bytes, a QoS one 26, and a QoS one with the Order bit 30; a
// four-address QoS frame with that bit reaches 36. Outside QoS data the Order bit adds nothing.
ULONG hSecFrameHeaderLength(USHORT fc) {
    ULONG n = (fc & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs) ? kHeader4Address : kHeader3Address;
    if ((fc & kFcTypeSubtypeMask) == kFcQosData) {
        n += kQosControl;
        if (fc & kFcOrder) n += kHtControl;
    }
    return n;
}

BOOLEAN hSecIsEapolFrame(const NET_BUFFER_LIST* packet) {
    if (packet == nullptr || packet->FirstNetBuffer == nullptr) return FALSE;
    const NET_BUFFER* nb = packet->FirstNetBuffer;
    const MDL* mdl = nb->CurrentMdl;
    // Nothing is mapped here: an MDL without a system address simply means "not EAPOL".
    if (mdl == nullptr || mdl->MappedSystemVa == nullptr || mdl->ByteCount < nb->CurrentMdlOffset) return FALSE;
    // Only the current MDL is examined. A header that continues in the next one fails the length
    // test below and yields FALSE, even if the packet is EAPOL.
    const ULONG first = mdl->ByteCount - nb->CurrentMdlOffset;
    const auto* frame = static_cast<const UCHAR*>(mdl->MappedSystemVa) + nb->CurrentMdlOffset;
    if (first < 2 || nb->DataLength < 2) return FALSE;
    // The count ends right after the ether type, so its two bytes are at need - 2 and need - 1.
    // Both the MDL and the net buffer must reach that far.
    const ULONG need = hSecFrameHeaderLength(prvFc(frame)) + kSnapBytes + kEtherTypeBytes;
    if (first < need || nb->DataLength < need) return FALSE;
    return frame[need - 2] == (HSEC_ETHERTYPE_EAPOL >> 8) && frame[need - 1] == (HSEC_ETHERTYPE_EAPOL & 0xFF);
}

// ---- Transmit ------------------------------------------------------------------------------------------------
// The send context's exemption action: whether the frame goes without protection.
bool prvhSecTxCheckPrivacyExemption(const HTX_MSDU* m, ULONG state) {
    USHORT action = 0;
    // Copied as bytes, so the context's alignment does not matter.
    std::memcpy(&action, reinterpret_cast<const UCHAR*>(m->packetInfo) + kSendContextExemptionAt, sizeof action);
    // state is the value the caller adjusted for the peer in an IBSS, so the second case follows
    // the pairwise key there.
    return action == HSEC_EXEMPT_ALWAYS || (action == HSEC_EXEMPT_NO_KEY_MAPPING_KEY && state != SA_STATE_ENCR_READY);
}

HSEC_HANDLER(hSecHandleEvtTxMsdu) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(HTX_MSDU))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* m = static_cast<HTX_MSDU*>(event->payload);
    if (m->drop == nullptr || m->flags == nullptr || m->header == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // A frame already dropped, or flagged to pass through, leaves with its header untouched.
    if (*m->drop || (*m->flags & kTxFlagPassThrough)) return STATUS_SUCCESS;
    HSEC_CONTEXT* c = prvhSecContext(service);
    MIB_LOCK_SET set;
    BSS_SECURITY_RECORD* s = nullptr;
    // Without the BSS record there is no state to judge by, so the frame is dropped; the event
    // itself still counts as handled.
    if (hSecLockGetBSSEntry(c, nullptr, 0, 0, &set, nullptr, &s) != STATUS_SUCCESS) {
        *m->drop = 1;
        return STATUS_SUCCESS;
    }
    // The needed fields are copied so that the table can be released before the key table and the
    // packet are consulted.
    const ULONG mode = s->saMode;
    ULONG state = s->saState;
    const bool blocked = s->tkipBlocked != 0;
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    const UCHAR* destination = m->header + 4;
    // For unicast in an IBSS the state of the BSS says nothing about this peer, so its pairwise
    // key replaces it. Group frames keep the BSS state.
    if (mode == SA_MODE_RSNA_IBSS && !utilIsGroupAddress(destination))
        state = prvhSecHasStaKeys(c, destination) ? SA_STATE_ENCR_READY : SA_STATE_ENCR_NOT_READY;
    const bool safe = prvSafeMode(c) != 0;
    bool eapol = false;
    // In safe mode EAPOL is not looked for: eapol stays false and the flag is not set.
    if (!safe) {
        eapol = hSecIsEapolFrame(m->packet) != FALSE;
        if (eapol) *m->flags |= kTxFlagEapol;
    }
    switch (state) {
    case SA_STATE_ENCR_NOT_DEFINED: *m->drop = 1; return STATUS_SUCCESS;
    case SA_STATE_ENCR_NOT_READY:
        // Before keys exist only EAPOL, needed to obtain them, and safe-mode frames may leave.
        // Their protected bit stays as it came.
        if (!eapol && !safe) {
            *m->drop = 1;
            return STATUS_SUCCESS;
        }
        break;
    case SA_STATE_ENCR_READY:
        // EAPOL is tested before blocked, so a TKIP block stops data but not the key exchange. In
        // the two open WEP modes EAPOL goes out unprotected; in the others it is protected once
        // keys are ready.
        if (eapol) {
            prvSetProtected(m->header, mode != SA_MODE_OPEN_WEP && mode != SA_MODE_OPEN_WEP_EAP);
        } else if (blocked) {
            *m->drop = 1;
            return STATUS_SUCCESS;
        } else {
            prvSetProtected(m->header, true);
        }
        break;
    default: break;
    }
    // Must come after the switch, since it takes back the protected bit set there. It cannot
    // rescue a dropped frame, because those paths have returned, and in safe mode it changes
    // nothing.
    if (m->packetInfo != nullptr && prvhSecTxCheckPrivacyExemption(m, state) && !safe)
        prvSetProtected(m->header, false);
    return STATUS_SUCCESS;
}

// ---- Receive -------------------------------------------------------------------------------------------------
HSEC_HANDLER(hSecHandleEvtRxData) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(HRX_FRAME_RECORD))
        return STATUS_WLAN_BAD_PARAMETER;
    const auto* record = static_cast<const HRX_FRAME_RECORD*>(event->payload);
    HMAC_RX_INDICATION* ind = record->indication;
    if (ind == nullptr || record->frame == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // A frame already refused, or one with a nonzero panPort, is not filtered and not counted.
    if (ind->notForIndication || ind->panPort != 0) return STATUS_SUCCESS;
    // The filter reads the header's two words and addresses 1 and 2.
    constexpr ULONG kAddressesEnd = 16;
    // Address 2 starts at byte 10 and ends at 16. The filter reads addresses without checking
    // lengths itself, so shorter frames must stop here.
    if (record->length < kAddressesEnd) {
        ind->notForIndication = 1;
        return STATUS_SUCCESS;
    }
    HSEC_CONTEXT* c = prvhSecContext(service);
    MIB_LOCK_SET set;
    BSS_SECURITY_RECORD* s = nullptr;
    if (hSecLockGetBSSEntry(c, nullptr, 0, 0, &set, nullptr, &s) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // A TKIP block drops the frame before the exemption list is consulted. The BSS table stays
    // held through the filter, which takes the ordinal table, the key table or the context lock
    // inside it; code taking several of them must keep that order.
    const PRV_RX_VERDICT v = s->tkipBlocked ? PRV_RX_DROP : prvhFilterFramesLH(c, s, ind, record->frame, record->length);
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    // Every verdict but PRV_RX_PASS suppresses the frame, including a failure to read the list.
    if (v != PRV_RX_PASS) ind->notForIndication = 1;
    return STATUS_SUCCESS;
}

// ---- The OIDs ------------------------------------------------------------------------------------------------
void prvhSecRemovePrivacyExemptionList(HSEC_CONTEXT* c) {
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->pOrdVarTbl;
    if (imibAquireTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return;
    // Stores a null value of length 0; both readers of the ordinal take a null value as an empty
    // list.
    mibOrdVarLenTblSet(c->pOrdVarTbl, MIB_VORD_PRIVACY_EXEMPTION_LIST, 0, nullptr);
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
}

HSEC_HANDLER(hSecHandleEvtOidDOT11ExcludeUnencrypted) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_DOT11_EXCLUDE_UNENCRYPTED);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    HSEC_CONTEXT* c = prvhSecContext(service);
    // The setting travels as a single byte, so one byte is the least buffer for either direction.
    if (r->buffer == nullptr || r->length < 1) return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, 1);
    if (adlIsGet(r->requestType)) {
        *static_cast<UCHAR*>(r->buffer) = c->bDot11ExcludeUnencrypted;
    } else if (adlIsSet(r->requestType)) {
        // The setting can be read at any time but changed only while the station is not
        // operational.
        if (hSecExtStaOperational(c)) return HSEC_STATUS_INVALID_STATE;
        c->bDot11ExcludeUnencrypted = *static_cast<const UCHAR*>(r->buffer);
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    return hSecOidComplete(r, STATUS_SUCCESS, 1, 1);
}

HSEC_HANDLER(hSecHandleEvtOidDOT11PrivacyExemptionList) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_DOT11_PRIVACY_EXEMPTION_LIST);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    HSEC_CONTEXT* c = prvhSecContext(service);
    const bool query = r->requestType == ZELVO_NDIS_GET;
    if (!query && r->requestType != ZELVO_NDIS_SET) return STATUS_WLAN_BAD_REQUEST;
    // The fixed head must fit before anything is read or written. A short query reports overflow
    // and a short set a length mismatch, both naming the head as the size needed.
    if (r->buffer == nullptr || r->length < HSEC_LIST_HEAD)
        return hSecOidComplete(r, query ? STATUS_BUFFER_OVERFLOW : STATUS_WLAN_LENGTH_MISMATCH, 0, HSEC_LIST_HEAD);
    auto* out = static_cast<HSEC_EXEMPTION_LIST*>(r->buffer);
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->pOrdVarTbl;
    if (!query) {
        HSEC_EXEMPTION_LIST in;
        // Only the head is known to be present yet; the entries are copied once the count has been
        // checked against the buffer.
        std::memcpy(&in, r->buffer, HSEC_LIST_HEAD);
        if (in.header.Type != HSEC_LIST_TYPE || in.header.Revision == 0 || in.header.Size < HSEC_EXEMPTION_LIST_SIZE)
            return STATUS_WLAN_BAD_REQUEST;
        // The count is the operating system's: the need is computed without overflow.
        const ULONGLONG need = HSEC_LIST_HEAD + ULONGLONG{sizeof(HSEC_EXEMPTION)} * in.uNumOfEntries;
        // 0x2AAAAAAB entries need 0x10000000E bytes, which 32 bits would cut to 14 and so let a
        // tiny buffer pass. The test below uses the full value; only the reported size is capped.
        const ULONG needed = need > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<ULONG>(need);
        if (r->length < need) return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, needed);
        if (hSecExtStaOperational(c)) return HSEC_STATUS_INVALID_STATE;
        // Keeps the copy below inside in.entries, whose size is fixed; a buffer long enough for
        // its own count may still hold too many entries.
        if (in.uNumOfEntries > HSEC_EXEMPTION_ENTRIES) return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, needed);
        std::memcpy(in.entries, static_cast<const UCHAR*>(r->buffer) + HSEC_LIST_HEAD,
                    sizeof(HSEC_EXEMPTION) * in.uNumOfEntries);
        // The caller's revision and size are replaced, so the stored list carries this driver's
        // own header.
        in.header = {HSEC_LIST_TYPE, 1, HSEC_EXEMPTION_LIST_SIZE};
        if (imibAquireTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS)
            return STATUS_INSUFFICIENT_RESOURCES;
        // Only the used part is stored: 3 entries take 12 + 6 x 3 = 30 bytes.
        const NTSTATUS s = mibOrdVarLenTblSet(c->pOrdVarTbl, MIB_VORD_PRIVACY_EXEMPTION_LIST, needed, &in);
        imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
        if (s != STATUS_SUCCESS) return STATUS_INSUFFICIENT_RESOURCES;
        return hSecOidComplete(r, STATUS_SUCCESS, needed, needed);
    }
    if (imibAquireTblLock(c->pMib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    PVOID value = nullptr;
    mibOrdVarLenTblGet(c->pOrdVarTbl, MIB_VORD_PRIVACY_EXEMPTION_LIST, &value);
    // The ordinal holds 12 + 6 x count bytes as stored.
    HSEC_EXEMPTION_LIST stored{};
    ULONG count = 0;
    if (value != nullptr) {
        std::memcpy(&stored, value, HSEC_LIST_HEAD);
        // A count above capacity is reported as an empty list, whereas prvExemption clamps it.
        count = stored.uNumOfEntries <= HSEC_EXEMPTION_ENTRIES ? stored.uNumOfEntries : 0;
        std::memcpy(stored.entries, static_cast<const UCHAR*>(value) + HSEC_LIST_HEAD, sizeof(HSEC_EXEMPTION) * count);
    }
    // The list has been copied to the stack, so the caller's buffer is filled without holding the
    // table.
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_READ, __func__);
    const ULONG needed = HSEC_LIST_HEAD + static_cast<ULONG>(sizeof(HSEC_EXEMPTION)) * count;
    out->header = {HSEC_LIST_TYPE, 1, HSEC_EXEMPTION_LIST_SIZE};
    // With 2 entries stored, needed is 24. A 12-byte buffer gets the head alone, with 0 entries
    // present and 2 in total, so the caller can retry with 24 bytes.
    if (r->length < needed) {
        out->uNumOfEntries = 0;
        out->uTotalNumOfEntries = count;
        return hSecOidComplete(r, STATUS_BUFFER_OVERFLOW, 0, needed);
    }
    out->uNumOfEntries = out->uTotalNumOfEntries = count;
    std::memcpy(static_cast<UCHAR*>(r->buffer) + HSEC_LIST_HEAD, stored.entries, sizeof(HSEC_EXEMPTION) * count);
    return hSecOidComplete(r, STATUS_SUCCESS, needed, needed);
}
