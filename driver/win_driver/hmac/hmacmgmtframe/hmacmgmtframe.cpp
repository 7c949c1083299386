// "MGMT FRAME service": receive dispatch, element classification and the
// create-management-frame chain.
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"

#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtbss.h"
#include "hmac/hmacmgmtframe/hmacmgmtcoex.h"
#include "hmac/hmacmgmtframe/hmacmgmtlist.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacsys/mmacsys.h"

namespace {

// Dispatches received management frames to events and builds outgoing ones through a chain of fill
// events. On receive, a frame is checked for length, its elements are sorted into slots by
// pointer, and a record goes out under an event chosen by subtype and port; beacons and probe
// responses update the BSS table first. On creation, one fill context passes through the general
// fill, the frame's own fill events and the completion handler, which orders the frame and posts
// it for sending. hmfmAddService allocates the context and registers only the init event;
// hmfmEvInit then looks up the tables and registers the other handlers.
HMFM_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<HMFM_CONTEXT*>(s); }

// Reads body bytes 0 to 2, so the element must have at least three; hmfmGetEnumIe guarantees four.
bool prvOui(const UCHAR* element, const UCHAR (&oui)[3]) { return std::memcmp(element + 2, oui, 3) == 0; }

// ---- Vendor elements -----------------------------------------------------------------------
ULONG prvVendorSlot(const UCHAR* e) {
    // The type is the fourth body byte, at offset 5 behind id, length and OUI. The caller must
    // have checked that the length is at least 4.
    const UCHAR length = e[1];
    const UCHAR type = e[5];
    if (prvOui(e, ZELVO_OUI_A)) {
        if (type == 1) return 61;
        // HT elements wrapped in a vendor element share the slots of the standard ones; prvPlace
        // settles which of them is kept.
        if (type == UTIL_IE_ID_HT_CAPABILITIES) return UTIL_IE_SLOT_HT_CAPABILITIES;
        if (type == UTIL_IE_ID_HT_INFORMATION) return UTIL_IE_SLOT_HT_INFORMATION;
        return UTIL_IE_SLOT_VENDOR_OTHER;
    }
    if (prvOui(e, UTIL_OUI_WFA)) {
        switch (type) {
        case 1: return 36;
        case 2: return UTIL_IE_SLOT_WMM;
        case 4: return UTIL_IE_SLOT_WPS;
        case 5: return UTIL_IE_SLOT_MULTI_SSID;
        default: return UTIL_IE_SLOT_VENDOR_OTHER;
        }
    }
    if (prvOui(e, UTIL_OUI_CCX)) {
        switch (type) {
        case 3:
        case 11: return 39;
        // Body byte 4 only counts when the element has it.
        case 6: return length >= 5 && e[6] == 2 ? 44 : 43;
        case 16: return 47;
        case 20: return 46;
        // Other types are told apart by length alone: 6 body bytes give slot 37.
        default: return length == 6 ? 37 : UTIL_IE_SLOT_VENDOR_OTHER;
        }
    }
    if (prvOui(e, ZELVO_OUI_B)) return UTIL_IE_SLOT_OUI_B;
    return UTIL_IE_SLOT_VENDOR_OTHER;
}

// Slots 56 and 57 keep the standard HT element first: it replaces a vendor
// one at position 0, and a vendor one never joins a slot that is not empty.
NTSTATUS prvPlace(CURRENT_FLOW* flow, IE_DESC* table, ULONG slot, UCHAR* element) {
    IE_DESC* list = &table[slot];
    if (slot == UTIL_IE_SLOT_HT_CAPABILITIES || slot == UTIL_IE_SLOT_HT_INFORMATION) {
        // The outcome does not depend on the order in the frame: a vendor element after a standard
        // one is ignored, and one before it is replaced. A repeated standard element replaces the
        // earlier one.
        if (utilGetIeDescCount(list) != 0) {
            if (element[0] == UTIL_IE_ID_VENDOR) return STATUS_SUCCESS;
            return utilSetIePtrAtIeDescOffset(list, 0, element);
        }
    }
    return utilAppendAnIePtrIntoIeDesc(flow, list, element);
}

// ---- Receive -------------------------------------------------------------------------------------
NTSTATUS prvhmfmEvRxMgmtFrameConnect(CURRENT_FLOW* flow, const HRX_FRAME_RECORD* in, ULONG eventId,
                                     ULONG fixedLength) {
    // The caller has checked that the frame holds a full header, so this cannot wrap.
    const ULONG body = in->length - HMFM_HEADER;
    if (body < fixedLength) return STATUS_UNSUCCESSFUL;
    auto* r = static_cast<MGMT_FRAME_RX_RECORD*>(cfAllocate(flow, sizeof(MGMT_FRAME_RX_RECORD)));
    if (r == nullptr) return HMFM_STATUS_NO_RECORD;
    std::memset(r, 0, sizeof *r);
    r->indication = in->indication;
    // The record and its element table point into the received frame and copy nothing, so they are
    // valid only as long as that frame is.
    r->frame = in->frame;
    r->body = in->frame + HMFM_HEADER;
    r->bodyLength = body;
    // Elements start behind the fixed fields: an association response with a body of 50 bytes has
    // 6 fixed ones and 44 bytes of elements. A truncated tail does not stop the event; the
    // elements before it are still delivered.
    hmfmFillIeMapFromFrame(flow, r->ieTable, r->body + fixedLength, body - fixedLength);
    return cfCreateAndPostEvent(flow, eventId, 0, r, sizeof *r);
}

NTSTATUS prvAction(CURRENT_FLOW* flow, const HRX_FRAME_RECORD* in) {
    const UCHAR category = in->frame[HMFM_HEADER];
    // The default for categories without a case of their own below the vendor range.
    ULONG event = HMAC_EV_RX_ACTION_SPECTRUM_MGMT;
    switch (category) {
    case HMFM_CAT_QOS:
    case HMFM_CAT_WMM: event = HMAC_EV_RX_ACTION_QOS; break;
    case HMFM_CAT_DLS: event = HMAC_EV_RX_ACTION_DLS; break;
    case HMFM_CAT_BLOCK_ACK: event = HMAC_EV_RX_ACTION_BLOCK_ACK; break;
    case HMFM_CAT_RADIO_MEASUREMENT: event = HMAC_EV_RX_ACTION_RADIO_MEASUREMENT; break;
    case HMFM_CAT_HT: event = HMAC_EV_RX_ACTION_HT; break;
    case HMFM_CAT_PUBLIC:
        // The one category delivered with a parsed element table; its two fixed bytes are the
        // category and the action. The others get the raw body.
        return prvhmfmEvRxMgmtFrameConnect(flow, in, HMAC_EV_RX_ACTION_PUBLIC_COEX_20_40, 2);
    default:
        // Vendor categories are dropped, and reported as success because the frame itself is not
        // at fault.
        if (category >= HMFM_CAT_VENDOR_FIRST) {
            LOG_TRACE();
            return STATUS_SUCCESS;
        }
        break;
    }
    auto* r = static_cast<MGMT_ACTION_RX_RECORD*>(cfAllocate(flow, sizeof(MGMT_ACTION_RX_RECORD)));
    if (r == nullptr) return HMFM_STATUS_NO_RECORD;
    *r = {in->indication, in->frame, in->frame + HMFM_HEADER, in->length - HMFM_HEADER};
    return cfCreateAndPostEvent(flow, event, 0, r, sizeof *r);
}

// Beacons and probe responses: the loopback check, the beacon counter, the
// BSS table's update, then the events of the updated record.
NTSTATUS prvBeaconOrProbeResponse(HMFM_CONTEXT* c, CURRENT_FLOW* flow, const HRX_FRAME_RECORD* in, UCHAR subtype) {
    UCHAR* body = in->frame + HMFM_HEADER;
    const bool beacon = subtype == HMFM_BEACON;
    MIB_BSS_KEY* key = nullptr;
    if (!beacon && (key = static_cast<MIB_BSS_KEY*>(cfAllocate(flow, sizeof(MIB_BSS_KEY)))) == nullptr)
        return HMFM_STATUS_NO_KEY_RECORD;
    // The capability field follows the 8-byte timestamp and the 2-byte beacon interval and is
    // little-endian: bytes 11 04 read as 0x0411.
    const USHORT capability = static_cast<USHORT>(body[10] | body[11] << 8);
    if (capability & HMFM_CAP_ESS) {
        UCHAR pan[6] = {};
        USHORT length = sizeof pan;
        // A frame sent from the driver's own soft access point address is its own transmission and
        // must not enter the BSS table. If the address cannot be read, the frame is treated as
        // foreign.
        if (hmacAlPtQueryOrdinal(c->header.fp, MIB_VORD_PAN_ADDRESS, 1, pan, &length) == STATUS_SUCCESS &&
            length == sizeof pan &&
            std::memcmp(reinterpret_cast<const UTIL_MGMT_HEADER*>(in->frame)->address2, pan, sizeof pan) == 0)
            return STATUS_UNSUCCESSFUL;
    } else if (!(capability & HMFM_CAP_IBSS)) {
        // A frame with neither the ESS nor the IBSS bit is only logged and still goes on to the
        // BSS table.
        LOG_TRACE();
    }
    if (beacon) {
        ULONG count = 0;
        // Counted after the loopback check, so beacons of the own soft access point do not raise
        // the counter.
        mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_BEACON_COUNT, 1, &count);
        if ((key = static_cast<MIB_BSS_KEY*>(cfAllocate(flow, sizeof(MIB_BSS_KEY)))) == nullptr)
            return HMFM_STATUS_NO_KEY_RECORD;
    }
    if (in->indication == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(key, 0, sizeof *key);
    UCHAR changed = 0, active = 0;
    const ULONG length = in->length - HMFM_HEADER;
    // The update fills the key and reports whether the record changed and whether it is the active
    // one; the events below depend on both.
    NTSTATUS s = beacon ? hmfmBcnUpdateBssEntry(c, flow, body, length, in->indication, in->frame, key, &changed, &active)
                        : hmfmProbResUpdateBssEntry(c, flow, body, length, in->indication, in->frame, key, &changed,
                                                    &active);
    if (s != STATUS_SUCCESS) return s;
    s = cfCreateAndPostEvent(flow, beacon ? HMAC_EV_RX_BEACON : HMAC_EV_RX_PROBE_RESPONSE, 0, key, sizeof *key);
    // The events narrow step by step: reception is posted for each updated record, the change
    // event only when `changed` is set, and the active-entry event and the MMAC notification only
    // when `active` is set too. A failed post ends the chain.
    if (s != STATUS_SUCCESS || !changed) return s;
    s = cfCreateAndPostEvent(flow, HMAC_EV_BSS_ENTRY_CHANGED, 0, key, sizeof *key);
    if (s != STATUS_SUCCESS || !active) return s;
    s = cfCreateAndPostEvent(flow, HMAC_EV_ACTIVE_ENTRY_CHANGED, 0, key, sizeof *key);
    if (s != STATUS_SUCCESS) return s;
    return hmfmNotifyMmacBssTableActiveChanged(c, flow, key);
}

NTSTATUS hmfmEvRxMgmtFrame(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(HRX_FRAME_RECORD))
        return STATUS_UNSUCCESSFUL;
    const auto* in = static_cast<const HRX_FRAME_RECORD*>(e->payload);
    // These limits hold for the functions called from here, which subtract the header length
    // without checking it again.
    if (in->frame == nullptr || in->length < HMFM_HEADER || in->length > HMFM_MAX_FRAME)
        return STATUS_UNSUCCESSFUL;
    const ULONG body = in->length - HMFM_HEADER;
    const UCHAR subtype = in->frame[0] & HMFM_SUBTYPE_MASK;
    // The port comes from the indication and not from the event id, since both receive events use
    // this handler. Without an indication the frame counts as a station one.
    const bool pan = in->indication != nullptr && in->indication->panPort == HMFM_PORT_PAN;
    // A received subtype's smallest accepted body, the bytes in front of its elements, and the
    // event for each port. The two sizes can differ: a probe request needs 4 bytes but its
    // elements start at 0.
    struct Row {
        UCHAR subtype;
        ULONG minimumBody;
        ULONG fixed;
        ULONG event;     // station port
        ULONG panEvent;  // soft access point port
    };
    // A disassociation carries its 2-byte reason: a shorter body is refused.
    static constexpr Row kRows[] = {
        {HMFM_ASSOC_REQ, 4, 4, HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_0, HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_0},
        {HMFM_ASSOC_RESP, 6, 6, HMAC_EV_RX_ASSOC_RESP, HMAC_EV_RX_ASSOC_RESP},
        {HMFM_REASSOC_REQ, 10, 10, HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_1, HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_1},
        {HMFM_REASSOC_RESP, 6, 6, HMAC_EV_RX_REASSOC_RESP, HMAC_EV_RX_REASSOC_RESP},
        {HMFM_PROBE_REQ, 4, 0, HMAC_EV_PROBE_REQUEST_RECEIVED, HMAC_EV_PROBE_REQUEST_RECEIVED},
        {HMFM_DISASSOC, 2, 2, HMAC_EV_RX_DISASSOC, HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_4},
        {HMFM_AUTH, 6, 6, HMAC_EV_RX_AUTH_RESP, HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_2},
        {HMFM_DEAUTH, 2, 2, HMAC_EV_RX_DEAUTH, HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_3},
    };
    switch (subtype) {
    // These subtypes are logged and ignored.
    case 0x60:
    case 0x70:
    case 0xE0:
    case 0xF0: LOG_TRACE(); return STATUS_SUCCESS;
    case HMFM_ATIM: return STATUS_SUCCESS;
    // Two bytes hold the category and the action, which prvAction and the handlers behind it
    // depend on.
    case HMFM_ACTION: return body < 2 ? STATUS_UNSUCCESSFUL : prvAction(flow, in);
    case HMFM_BEACON:
    case HMFM_PROBE_RESP:
        // At least one byte must follow the fixed fields, which also keeps the capability read
        // within the frame.
        return body < HMFM_FIXED_FIELDS + 1 ? STATUS_UNSUCCESSFUL
                                            : prvBeaconOrProbeResponse(prvContext(s), flow, in, subtype);
    default: break;
    }
    for (const Row& r : kRows) {
        if (r.subtype != subtype) continue;
        if (body < r.minimumBody) return STATUS_UNSUCCESSFUL;
        return prvhmfmEvRxMgmtFrameConnect(flow, in, pan ? r.panEvent : r.event, r.fixed);
    }
    // A subtype without a row is ignored without an error.
    return STATUS_SUCCESS;
}

// ---- Creation ------------------------------------------------------------------------------------
struct FillRow {
    // `room` is the space set aside for the fixed fields; elements are appended behind it. The
    // second event, where there is one, is posted after the first.
    UCHAR frameControl;
    ULONG room;
    ULONG first, second;  // 0: none
};

// The fixed-field room and the fill events of a request; false for a frame
// that cannot be built.
bool prvFillEvents(const MGMT_FRAME_REQUEST& r, ULONG* room, ULONG* first, ULONG* second) {
    *first = *second = 0;
    if (r.frameControl == HMFM_ACTION) {
        switch (r.category) {
        case HMFM_CAT_SPECTRUM: *first = HMAC_EV_ACTION_TGH_FILL; break;
        case HMFM_CAT_QOS:
        case HMFM_CAT_WMM:  // WMM's traffic streams take the QoS row
        case HMFM_CAT_BLOCK_ACK: *first = HMAC_EV_ACTION_QOS_FILL; break;
        case HMFM_CAT_DLS: *first = HMAC_EV_ACTION_DLS_FILL; break;
        case HMFM_CAT_PUBLIC: *first = HMAC_EV_FILL_COEX_20_40; break;
        case HMFM_CAT_RADIO_MEASUREMENT: *first = HMAC_EV_ACTION_BCS_FILL; break;
        case HMFM_CAT_HT: *first = HMAC_EV_ACTION_FILL; break;
        // An unknown category still succeeds, with no room and no fill event.
        default: *room = 0; return true;
        }
        *room = r.category == HMFM_CAT_PUBLIC ? 2 : 512;
        return true;
    }
    static constexpr FillRow kRows[] = {
        {HMFM_ASSOC_REQ, 4, HMAC_EV_TX_ASSOC_REQ_FILL, 0},
        {HMFM_ASSOC_RESP, 6, HMAC_EV_PAN_ASSOC_RESP_FILL, 0},
        {HMFM_REASSOC_REQ, 10, HMAC_EV_TX_REASSOC_REQ_FILL, 0},
        {HMFM_REASSOC_RESP, 10, HMAC_EV_PAN_REASSOC_RESP_FILL, 0},
        {HMFM_PROBE_REQ, 0, HMAC_EV_PROBE_REQ_FILL, HMAC_EV_BEACON_PROBE_FILL_EX_2},
        {HMFM_PROBE_RESP, 12, HMAC_EV_PROBE_RESP_FILL, HMAC_EV_BEACON_PROBE_FILL_EX_3},
        {HMFM_BEACON, 12, HMAC_EV_BEACON_FILL, HMAC_EV_BEACON_PROBE_FILL_EX},
        {HMFM_DISASSOC, 2, HMAC_EV_TX_DISASSOC_REQ_FILL, 0},
        {HMFM_AUTH, 6, HMAC_EV_TX_AUTH_REQ_FILL, 0},
        {HMFM_DEAUTH, 2, HMAC_EV_TX_DEAUTH_REQ_FILL, 0},
    };
    for (const FillRow& row : kRows) {
        if (row.frameControl != r.frameControl) continue;
        *room = row.room;
        *first = row.first;
        *second = row.second;
        // The soft access point's beacon has a single fill event, so the handler for outside
        // elements does not run for it.
        if (row.frameControl == HMFM_BEACON && r.portFlag == HMFM_PORT_PAN) {
            *first = HMAC_EV_PAN_BEACON_PROBE_FILL;
            *second = 0;
        }
        // A port flag turns an authentication request into the response that an access point
        // sends.
        if (row.frameControl == HMFM_AUTH && r.portFlag != 0) *first = HMAC_EV_AUTH_RESP_FILL;
        return true;
    }
    return false;
}

NTSTATUS hmfmEvMgmtFrameCreate(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(MGMT_FRAME_REQUEST)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MGMT_FRAME_REQUEST r;
    // Worked on as a copy, so the payload is not needed again. The body is not copied: the fill
    // context takes over its pointer.
    std::memcpy(&r, e->payload, sizeof r);
    auto* c = static_cast<MGMT_FRAME_FILL_CONTEXT*>(cfAllocate(flow, sizeof(MGMT_FRAME_FILL_CONTEXT)));
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, HMFM_MAX_FRAME));
    if (c == nullptr || buffer == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(c, 0, sizeof *c);
    std::memset(buffer, 0, HMFM_MAX_FRAME);
    c->frame.header[0] |= r.frameControl;
    // The first four bytes of the request travel as one word, which hmfmRequestWord later splits
    // into fields. The first members of MGMT_FRAME_REQUEST must therefore match the layout of
    // HMFM_REQUEST_WORD.
    std::memcpy(&c->frame.word, &r, sizeof c->frame.word);
    std::memcpy(c->destination, r.destination, sizeof c->destination);
    c->requesterData = r.body;
    c->requesterDataLength = r.bodyLength;
    c->portFlag = r.portFlag;
    c->txOption = r.txOption;
    c->frame.fixedFields = buffer;
    c->frame.bodyEnd = buffer;
    // The general fill comes before any room is reserved; at this point bodyEnd still equals the
    // start of the buffer.
    NTSTATUS status = cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FILL, 0, c, sizeof *c);
    if (status != STATUS_SUCCESS) return status;
    ULONG room = 0, first = 0, second = 0;
    // A custom fill bypasses the table. Its room stays 0, so its handler starts writing at the
    // beginning of the buffer.
    if (r.customFill != 0) {
        UTIL_ASSERT(r.customFillEvent != 0);
        if (r.customFillEvent == 0) return STATUS_UNSUCCESSFUL;
        first = r.customFillEvent;
    } else if (!prvFillEvents(r, &room, &first, &second)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    c->frame.fixedFieldsLength = room;
    // Appended elements start here: for a beacon 12 bytes in, behind timestamp, interval and
    // capability. The fixed part is already zeroed.
    c->frame.bodyEnd = buffer + room;
    const ULONG events[] = {first, second};
    // Posted in order, with 0 meaning no event. A handler that fails ends the creation, and the
    // completion event is not posted.
    for (ULONG event : events)
        if (event != 0 && (status = cfCreateAndPostEvent(flow, event, 0, c, sizeof *c)) != STATUS_SUCCESS) return status;
    return cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_FILL_COMPLETE, 0, c, sizeof *c);
}

NTSTATUS hmfmEvMgmtFrameFillComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    auto* c = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    MGMT_FRAME& f = c->frame;
    const UCHAR subtype = f.header[0] & HMFM_SUBTYPE_MASK;
    const HMFM_REQUEST_WORD word = hmfmRequestWord(f.word);
    // A beacon with a non-zero request word is handed on as a fill context, neither ordered nor
    // sent here.
    if (subtype == HMFM_BEACON && f.word != 0)
        return cfCreateAndPostEvent(flow, HMAC_EV_BEACON_FILL_COMPLETE, 0, c, sizeof *c);
    // A fill handler that refused: nothing is sent, and the requester learns
    // it as of a frame that was not delivered.
    if (c->refused != 0) {
        LOG_TRACE();
        auto* done = static_cast<HTX_MGMT_COMPLETE*>(cfAllocate(flow, sizeof(HTX_MGMT_COMPLETE)));
        if (done == nullptr) return STATUS_UNSUCCESSFUL;
        std::memset(done, 0, sizeof *done);
        done->subtype = subtype;
        done->result = HMFM_TX_RESULT_NOT_SENT;
        std::memcpy(done->receiver, c->destination, sizeof done->receiver);
        done->panFrame = c->portFlag;
        return cfCreateAndPostEvent(flow, HMAC_EV_TX_MGMT_COMPLETE, 0, done, sizeof *done);
    }
    // A fill handler that wrote past the frame buffer: nothing is sent.
    if (f.fixedFields == nullptr || f.bodyEnd < f.fixedFields ||
        static_cast<ULONG>(f.bodyEnd - f.fixedFields) > HMFM_MAX_FRAME) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Taken before the ordering step, because f.bodyEnd is measured against `out` afterwards.
    const ULONG length = static_cast<ULONG>(f.bodyEnd - f.fixedFields) + HMFM_HEADER;
    auto* out = static_cast<UCHAR*>(cfAllocate(flow, length));
    auto* tx = static_cast<MGMT_FRAME_TX_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_TX_REQUEST)));
    if (out == nullptr || tx == nullptr) return STATUS_UNSUCCESSFUL;
    const bool probeRequest = subtype == HMFM_PROBE_REQ;
    const bool direct = probeRequest && word.option == HMFM_PROBE_OPTION_DIRECT;
    // Only a probe request can clear this flag: when it is direct, or when the scan parameters
    // have already set its addresses.
    const UCHAR broadcast = (direct || (probeRequest && c->addressesPreset)) ? 0 : 1;
    if (utilOrderMgmtFrame(&f, out, length, broadcast) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *tx = {out, static_cast<ULONG>(f.bodyEnd - out), f.word, c->requesterData, c->requesterDataLength,
           c->portFlag, c->txOption};
    // Such a probe request is handed on as a finished frame under its own event instead of being
    // queued for sending. Direct ones and those with a zero word continue to the transmit event.
    if (probeRequest && f.word != 0 && !direct)
        return cfCreateAndPostEvent(flow, HMAC_EV_PROBE_REQ_FILL_COMPLETE, 0, tx, sizeof *tx);
    // The body without its MAC header is published before the frame is sent. If that post fails,
    // the frame is not sent.
    if (subtype == HMFM_ASSOC_REQ || subtype == HMFM_REASSOC_REQ) {
        auto* copy = static_cast<HMFM_ASSOC_REQ_COPY*>(cfAllocate(flow, sizeof(HMFM_ASSOC_REQ_COPY)));
        if (copy == nullptr) return STATUS_UNSUCCESSFUL;
        copy->bodyLength = tx->length - HMFM_HEADER;
        std::memcpy(copy->body, out + HMFM_HEADER, copy->bodyLength);
        const NTSTATUS s2 = cfCreateAndPostEvent(
            flow, subtype == HMFM_ASSOC_REQ ? HMAC_EV_ASSOC_REQ_FILL_COMPLETE : HMAC_EV_REASSOC_REQ_FILL_COMPLETE, 0,
            copy, sizeof *copy);
        if (s2 != STATUS_SUCCESS) return s2;
    }
    return cfCreateAndPostEvent(flow, HMAC_EV_TX_MGMT_FRAME, 0, tx, sizeof *tx);
}

// ---- Service --------------------------------------------------------------------------------------
NTSTATUS hmfmEvResetComplete(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// Both receive events share a handler, as do the three PHY state events. Coexistence and
// outside-element events have tables of their own.
constexpr FP_EVENT_TABLE_ROW kHandlers[] = {
    {HMAC_EV_MGMT_FRAME_CREATE, hmfmEvMgmtFrameCreate},
    {HMAC_EV_MGMT_FRAME_FILL_COMPLETE, hmfmEvMgmtFrameFillComplete},
    {HMAC_EV_RX_MGMT_FRAME, hmfmEvRxMgmtFrame},
    {HMAC_EV_PAN_RX_MGMT_FRAME, hmfmEvRxMgmtFrame},
    {HMAC_EV_RESET_COMPLETE, hmfmEvResetComplete},
    {HMAC_EV_ATTEMPT_TO_CONNECT, hmfmEvAttemptToConnect},
    {HMAC_EV_OID_DOT11_FLUSH_BSS_LIST, hmfmDot11FlushBssListEvent},
    {HMAC_EV_RESET_WD_EXPIRED_MGMT, hmfmEvResetWdExpired},
    {HMAC_EV_SCAN_CHANNEL_RESULT, hmfmEvHmacScanChannelResult},
    {HMAC_EV_PHY_STATE_CHANGED, hmfmEvPhyStateChanged},
    {HMAC_EV_PHY_STATE_CHANGE, hmfmEvPhyStateChanged},
    {HMAC_EV_PHY_STATE_CHANGED_OWNERSHIP, hmfmEvPhyStateChanged},
    {HMAC_EV_RESET_INIT, hmfmEvResetInit},
    {HMAC_EV_RESUME_INIT, hmfmEvResumeInit},
    {HMAC_EV_OID_DOT11_ENUM_BSS_LIST, hmfmEvOidDot11EnumBssList},
    {HMAC_EV_OID_802_11_BSSID_LIST, hmfmEvOidBssidList},
    {HMAC_EV_WZC_MASTERING_STATUS, hmfmEvtWzcMasteringStatus},
    {HMAC_EV_OID_802_11_CAPABILITY, hmfmEvt_802_11_Capability},
};

// The service's registry keys read at its construction (each row's default
// when the key is absent; a failed read leaves the zero).
void prvReadRegistry(HMFM_CONTEXT* c, MIB* mib) {
    MIB_REG_TBL* reg = nullptr;
    if (mib != nullptr) mibGetRegTbl(mib, &reg);
    auto read = [reg](ULONG row) {
        ULONG v = 0;
        if (reg == nullptr || mibRegTblGet(reg, row, &v) != STATUS_SUCCESS) return ULONG{0};
        return v;
    };
    // The registry bit switches the feature off, so the sense is inverted: a failed read gives 0
    // and leaves s53Enabled at 1, while coexEnabled becomes 0 in that case.
    c->s53Enabled = (read(HMAC_REG_CCX_V4_FEATURE_SET) & HMFM_CCX_NO_S53) ? 0 : 1;
    c->rssiAgeTime = read(HMAC_REG_RSSI_AGE_TIME);
    c->coexEnabled = read(HMAC_REG_COEX_2040_ENABLED) != 0 ? 1 : 0;
    c->maxRssiFluctuation = read(HMAC_REG_MAX_RSSI_FLUCTUATION);
}

// The fake open network's switch and SSID (a longer string is cut to 32 bytes).
void prvReadFakeOpenNetwork(HMFM_CONTEXT* c) {
    MIB* mib = c->header.mib;
    MIB_REG_TBL* reg = nullptr;
    MIB_REG_STR_TBL* strings = nullptr;
    if (mib != nullptr) {
        mibGetRegTbl(mib, &reg);
        mibGetRegStrTbl(mib, &strings);
    }
    ULONG enabled = 0;
    const NTSTATUS e = mibRegTblGet(reg, HMAC_REG_FAKE_OPEN_NONE_ENABLED, &enabled);
    UTIL_ASSERT(e == STATUS_SUCCESS);
    c->fakeOpenEnabled = enabled;
    char* text = nullptr;
    ULONG length = 0;
    const NTSTATUS s = mibRegStrTblGet(strings, HMAC_REG_STR_FAKE_OPEN_NONE_SSID, &text, &length);
    UTIL_ASSERT(s == STATUS_SUCCESS);
    std::memset(c->fakeOpenSsid, 0, sizeof c->fakeOpenSsid);
    // Cleared before the result is checked, so an unreadable string leaves an empty SSID instead
    // of an old one.
    c->fakeOpenSsidLength = 0;
    if (s != STATUS_SUCCESS || text == nullptr) return;
    // An SSID of full length has no terminator, so readers must go by fakeOpenSsidLength.
    c->fakeOpenSsidLength = length < sizeof c->fakeOpenSsid ? length : sizeof c->fakeOpenSsid;
    std::memcpy(c->fakeOpenSsid, text, c->fakeOpenSsidLength);
}

}  // namespace

namespace {

// Indexed by element slot. It is shared by the whole driver image and filled by
// hmfmInitPropeRespOnlyIeTbl; before that, the queries below return false.
HMFM_PROBE_ONLY_SLOT g_probeRespOnly[UTIL_IE_SLOTS];

struct ProbeOnlyPair {
    ULONG slot;  // UTIL_IE_SLOTS ends the list
    UCHAR oui[3];
};
// New pairs go in front of the last row, whose slot number is out of range and ends the loop that
// reads the list.
const ProbeOnlyPair kProbeRespOnly[] = {
    {UTIL_IE_SLOT_OUI_B, {ZELVO_OUI_B[0], ZELVO_OUI_B[1], ZELVO_OUI_B[2]}},
    {UTIL_IE_SLOTS, {}},
};

}  // namespace

void hmfmInitPropeRespOnlyIeTbl() {
    // Cleared first, so that another initialisation does not append the same OUIs again.
    std::memset(g_probeRespOnly, 0, sizeof g_probeRespOnly);
    for (const ProbeOnlyPair* p = kProbeRespOnly; p->slot < UTIL_IE_SLOTS; ++p) {
        HMFM_PROBE_ONLY_SLOT& slot = g_probeRespOnly[p->slot];
        // A slot has space for HMFM_PROBE_ONLY_OUIS entries; further pairs for it are logged and
        // dropped.
        if (slot.count >= HMFM_PROBE_ONLY_OUIS) {
            LOG_TRACE();
            continue;
        }
        std::memcpy(slot.oui[slot.count++], p->oui, 3);
    }
}

// A cheap test by slot, without looking at an element; hmfmIsPropeRespOnlyIe decides for a single
// element.
bool hmfmSlotHasPropeRespOnlyIes(ULONG slot) { return slot < UTIL_IE_SLOTS && g_probeRespOnly[slot].count != 0; }

bool hmfmIsPropeRespOnlyIe(ULONG slot, const UCHAR* element) {
    // An element with fewer than three body bytes has no complete OUI and never matches.
    if (slot >= UTIL_IE_SLOTS || element == nullptr || element[1] < 3) return false;
    const HMFM_PROBE_ONLY_SLOT& s = g_probeRespOnly[slot];
    for (ULONG i = 0; i < s.count; ++i)
        if (std::memcmp(element + UTIL_IE_HEADER, s.oui[i], 3) == 0) return true;
    return false;
}

namespace {

NTSTATUS hmfmEvInit(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    hmfmInitPropeRespOnlyIeTbl();
    MIB* mib = fpGetMib(s->fp);
    if (mib == nullptr || mibGetOrdTbl(mib, &s->ordTbl) != STATUS_SUCCESS ||
        mibGetOrdVarLenTbl(mib, &s->ordVarLenTbl) != STATUS_SUCCESS || mib->bssTbl == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    s->mib = mib;
    s->bssTbl = mib->bssTbl;
    // Needs the MIB pointer stored just above, which is why this is not read in hmfmAddService
    // with the other registry values.
    prvReadFakeOpenNetwork(prvContext(s));
    // Registered last, so the handlers find the table pointers set. When a lookup above fails,
    // none of them is registered.
    utilRegisterEventTable(s, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    hmfmRegisterCoexEvents(s);
    hmfmRegisterExtraIeEvents(s);
    return STATUS_SUCCESS;
}

void hmfmRemoveService(SERVICE_HEADER* s) {
    if (s == nullptr) return;
    HMFM_CONTEXT* c = prvContext(s);
    // Undoes hmfmAddService. The context goes last, because the embedded locks and the service
    // header are part of it; `s` is invalid afterwards.
    if (c->lock != nullptr) {
        NdisFreeSpinLock(c->lock);
        OS_MEM_FREE(c->lock, sizeof(NDIS_SPIN_LOCK), 0);
    }
    mibBssTblFree(c->bssIdList);
    NdisFreeSpinLock(&c->coexLock);
    hmfmExtraIeFree(c);
    OS_MEM_FREE(c, sizeof(HMFM_CONTEXT), 0);
}

}  // namespace

HMFM_REQUEST_WORD hmfmRequestWord(ULONG word) {
    HMFM_REQUEST_WORD w;
    // Copies the bytes as they are, so the structure must not be larger than the ULONG.
    std::memcpy(&w, &word, sizeof w);
    return w;
}

NTSTATUS hmfmGetEnumIe(const UCHAR* element, ULONG* slot) {
    if (element == nullptr || slot == nullptr) return STATUS_UNSUCCESSFUL;
    if (element[0] != UTIL_IE_ID_VENDOR) {
        *slot = utilIeSlotOfId(element[0]);
        return STATUS_SUCCESS;
    }
    // prvVendorSlot reads the type in the fourth body byte. A shorter vendor element fails and
    // leaves the slot unset.
    if (element[1] < 4) return STATUS_UNSUCCESSFUL;
    *slot = prvVendorSlot(element);
    return STATUS_SUCCESS;
}

NTSTATUS hmfmFillIeMapFromFrame(CURRENT_FLOW* flow, IE_DESC* table, UCHAR* elements, ULONG length) {
    if (table == nullptr || (elements == nullptr && length != 0)) return STATUS_UNSUCCESSFUL;
    ULONG at = 0;
    while (length - at >= UTIL_IE_HEADER) {
        UCHAR* e = elements + at;
        const ULONG total = UTIL_IE_HEADER + e[1];
        // A length that runs past the end stops the parsing, and the elements before it stay in
        // the table. For 00 00 01 08 82 the first element takes 2 bytes; the second claims 10 with
        // 3 left and is dropped.
        if (total > length - at) {
            LOG_TRACE();
            break;
        }
        at += total;
        ULONG slot = 0;
        // Ids from 223 up and vendor elements too short to classify are skipped, and parsing goes
        // on behind them.
        if (e[0] >= 223 || hmfmGetEnumIe(e, &slot) != STATUS_SUCCESS) continue;
        // Limits what one frame can put into a slot; the first elements win.
        if (utilGetIeDescCount(&table[slot]) >= UTIL_IE_SLOT_MAX_ELEMENTS) continue;
        prvPlace(flow, table, slot, e);
    }
    return STATUS_SUCCESS;
}

ULONG hmfmFillRoom(const MGMT_FRAME_FILL_CONTEXT* c) {
    // Pointers that make no sense count as a full buffer, so callers that check the room write
    // nothing.
    if (c == nullptr || c->frame.fixedFields == nullptr || c->frame.bodyEnd < c->frame.fixedFields) return 0;
    const ULONG used = static_cast<ULONG>(c->frame.bodyEnd - c->frame.fixedFields);
    return used >= HMFM_MAX_FRAME ? 0 : HMFM_MAX_FRAME - used;
}

NTSTATUS hmfmAddIeToFill(CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* c, const UCHAR* element) {
    if (c == nullptr || element == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG slot = UTIL_IE_SLOT_VENDOR_OTHER;
    if (hmfmGetEnumIe(element, &slot) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Checked before the write, so a refused element leaves the frame as it was.
    if (UTIL_IE_HEADER + element[1] > hmfmFillRoom(c)) {
        LOG_TRACE();
        return STATUS_BUFFER_OVERFLOW;
    }
    return utilAddIe(flow, &c->frame.bodyEnd, element, &c->frame.ieTable[slot]);
}

NTSTATUS hmfmAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HMFM_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(HMFM_CONTEXT), 0, HMFM_CONTEXT_TAG);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    // The zeroed context also provides the terminator of the service name, of which at most size -
    // 1 characters are copied below.
    std::memset(c, 0, sizeof *c);
    OS_MEM_ALLOC(&c->lock, sizeof(NDIS_SPIN_LOCK), 0, HMFM_LOCK_TAG);
    if (c->lock == nullptr) {
        OS_MEM_FREE(c, sizeof(HMFM_CONTEXT), 0);
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(c->lock, 0, sizeof(NDIS_SPIN_LOCK));
    NdisAllocateSpinLock(c->lock);
    c->bssIdList = mibBssTblConstruct();
    const NTSTATUS t = c->bssIdList == nullptr ? STATUS_UNSUCCESSFUL
                                               : mibBssTblInitialize(c->bssIdList, HMFM_BSSID_LIST_RECORD, "BssIdListTable");
    // Releases what has been set up so far. The other two locks are initialised only after this
    // last failure exit, so they need no cleanup here.
    if (t != STATUS_SUCCESS) {
        mibBssTblFree(c->bssIdList);
        NdisFreeSpinLock(c->lock);
        OS_MEM_FREE(c->lock, sizeof(NDIS_SPIN_LOCK), 0);
        OS_MEM_FREE(c, sizeof(HMFM_CONTEXT), 0);
        return t;
    }
    NdisAllocateSpinLock(&c->coexLock);
    hmfmExtraIeInit(c);
    std::strncpy(c->header.name, HMFM_SERVICE_NAME, sizeof c->header.name - 1);
    c->header.destructor = hmfmRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = id;
    // Uses the flow processor's MIB directly, because header.mib is not set until the init event.
    prvReadRegistry(c, fpGetMib(fp));
    // The only event registered here; its handler registers the rest.
    fpRegisterEvent(fp, HMAC_EV_INIT, id, hmfmEvInit);
    *out = &c->header;
    return STATUS_SUCCESS;
}
