// Stand-in for the QoS service's block-ack agreements (not built), the
// least that lets a peer open, use and end agreements with this station:
// on the QoS service (slot 12) it takes the received Block Ack
// action frames and the lower MAC's DELBA indication, and fills the Block
// Ack action frames it sends.
// - ADDBA request: the lower MAC gets OID_ZWLAN_ADDBA_REQ with the request's
//   policy and TID, buffer size 64 and the request's timeout (5000 for 0);
//   the peer gets an ADDBA response, status 0 with those parameters, or 37
//   (declined) with its own when the lower MAC refuses.
// - ADDBA response: handed to the lower MAC as OID_ZWLAN_ADDBA_RESP.
// - DELBA from the originator (initiator bit set): OID_ZWLAN_DELBA ends the
//   reorder window; from the recipient: OID_ZWLAN_RECIPIENT_DELBA_RECEIVED
//   ends the lower MAC's own agreement.
// - The lower MAC's DELBA indication (0x60030052) with its send flag: a
//   DELBA to the peer; once that frame has gone, OID_ZWLAN_RECIPIENT_DELBA_REQ
//   ends the reorder window.
// Group-addressed Block Ack action frames are dropped.
// No agreement count (HMAC ordinal 46), no per-TID refusal, no originator
// agreements of the upper MAC's own.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/fp/flowprocessor.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmactx/hmactx.h"
#include "hmac/hmacqos/hmacqos.h"

namespace {

constexpr UCHAR kActionAddbaRequest = 0, kActionAddbaResponse = 1, kActionDelba = 2;
constexpr USHORT kStatusSuccess = 0, kStatusDeclined = 37;
constexpr USHORT kBufferSize = 64;
constexpr USHORT kDefaultTimeout = 5000;
constexpr USHORT kRequestBits = 0x003F;    // A-MSDU, policy, TID
constexpr USHORT kAmsduBit = 0x0001;
constexpr ULONG kBufferShift = 6;
constexpr USHORT kDelbaInitiator = 0x0800;

#pragma pack(push, 1)
struct AddbaRequestBody {
    UCHAR category, action, token;
    USHORT parameters, timeout, startSequence;
};
struct AddbaResponseBody {
    UCHAR category, action, token;
    USHORT status, parameters, timeout;
};
struct DelbaBody {
    UCHAR category, action;
    USHORT parameters, reason;
};
// OID_ZWLAN_ADDBA_REQ and OID_ZWLAN_ADDBA_RESP to the lower MAC.
struct AddbaRequestRecord {
    USHORT parameters, timeout, startSequence;
    UCHAR peer[6];
};
struct AddbaResponseRecord {
    USHORT status, parameters, timeout;
    UCHAR token;
    UCHAR peer[6];
    UCHAR zero;
};
// The DELBA OIDs, and the first 12 bytes of the lower MAC's indication.
struct DelbaRecord {
    USHORT parameters, reason;
    UCHAR peer[6];
    USHORT zero;
};
struct DelbaIndication {
    DelbaRecord record;
    ULONG counted, send;
};
#pragma pack(pop)
static_assert(sizeof(AddbaRequestBody) == 9 && sizeof(AddbaResponseBody) == 9 && sizeof(DelbaBody) == 6);
static_assert(sizeof(AddbaRequestRecord) == 12 && sizeof(AddbaResponseRecord) == 14 && sizeof(DelbaRecord) == 12);
static_assert(sizeof(DelbaIndication) == 20);

NTSTATUS prvLower(SERVICE_HEADER* s, ULONG oid, void* record, ULONG length) {
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(s->fp, oid, record, length, &read, &needed);
}

// A Block Ack action frame to the peer; its body (category first) is
// copied into the frame by the fill below.
NTSTATUS prvSend(CURRENT_FLOW* flow, const UCHAR* peer, const void* body, ULONG length) {
    auto* r = static_cast<MGMT_FRAME_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_REQUEST)));
    auto* copy = static_cast<UCHAR*>(cfAllocate(flow, length));
    if (r == nullptr || copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, body, length);
    std::memset(r, 0, sizeof *r);
    r->frameControl = UTIL_FC_ACTION;
    r->category = HMFM_CAT_BLOCK_ACK;
    std::memcpy(r->destination, peer, 6);
    r->body = copy;
    r->bodyLength = length;
    return cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, r, sizeof *r);
}

NTSTATUS prvDelbaFrame(CURRENT_FLOW* flow, const DelbaRecord& d) {
    const DelbaBody body{HMFM_CAT_BLOCK_ACK, kActionDelba, d.parameters, d.reason};
    return prvSend(flow, d.peer, &body, sizeof body);
}

NTSTATUS prvAddbaRequest(SERVICE_HEADER* s, CURRENT_FLOW* flow, const UCHAR* peer, const AddbaRequestBody& q) {
    AddbaRequestRecord r{};
    r.parameters = static_cast<USHORT>((q.parameters & kRequestBits) | kBufferSize << kBufferShift);
    r.timeout = q.timeout != 0 ? q.timeout : kDefaultTimeout;
    r.startSequence = q.startSequence;
    std::memcpy(r.peer, peer, 6);
    const bool accepted = prvLower(s, OID_ZWLAN_ADDBA_REQ, &r, sizeof r) == STATUS_SUCCESS;
    AddbaResponseBody a{HMFM_CAT_BLOCK_ACK, kActionAddbaResponse, q.token, accepted ? kStatusSuccess : kStatusDeclined,
                        static_cast<USHORT>((accepted ? r.parameters : q.parameters) & ~kAmsduBit), r.timeout};
    return prvSend(flow, peer, &a, sizeof a);
}

}  // namespace

NTSTATUS hqosHandleEvtRxActionBlockAck(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(MGMT_ACTION_RX_RECORD)) return STATUS_UNSUCCESSFUL;
    const auto* in = static_cast<const MGMT_ACTION_RX_RECORD*>(e->payload);
    if (in->frame == nullptr || in->body == nullptr || in->bodyLength < 2 || in->body[0] != HMFM_CAT_BLOCK_ACK) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Block Ack action frames are individually addressed: a group-addressed
    // one opens or ends nothing.
    const auto* header = reinterpret_cast<const UTIL_MGMT_HEADER*>(in->frame);
    if (utilIsGroupAddress(header->address1)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR* peer = header->address2;
    switch (in->body[1]) {
    case kActionAddbaRequest: {
        if (in->bodyLength < sizeof(AddbaRequestBody)) break;
        AddbaRequestBody q;
        std::memcpy(&q, in->body, sizeof q);
        return prvAddbaRequest(s, flow, peer, q);
    }
    case kActionAddbaResponse: {
        if (in->bodyLength < sizeof(AddbaResponseBody)) break;
        AddbaResponseBody a;
        std::memcpy(&a, in->body, sizeof a);
        AddbaResponseRecord r{a.status, a.parameters, a.timeout, a.token, {}, 0};
        std::memcpy(r.peer, peer, 6);
        return prvLower(s, OID_ZWLAN_ADDBA_RESP, &r, sizeof r);
    }
    case kActionDelba: {
        if (in->bodyLength < sizeof(DelbaBody)) break;
        DelbaBody d;
        std::memcpy(&d, in->body, sizeof d);
        DelbaRecord r{d.parameters, d.reason, {}, 0};
        std::memcpy(r.peer, peer, 6);
        return prvLower(s, (d.parameters & kDelbaInitiator) ? OID_ZWLAN_DELBA : OID_ZWLAN_RECIPIENT_DELBA_RECEIVED,
                        &r, sizeof r);
    }
    default:
        break;
    }
    LOG_TRACE();
    return STATUS_UNSUCCESSFUL;
}

// The lower MAC's DELBA indication: with the send flag, a DELBA to the peer.
NTSTATUS hqosHandleEvtDelba(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return STATUS_UNSUCCESSFUL;
    const auto* status = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    if (status->buffer == nullptr || status->length < sizeof(DelbaIndication)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    DelbaIndication d;
    std::memcpy(&d, status->buffer, sizeof d);
    return d.send == 1 ? prvDelbaFrame(flow, d.record) : STATUS_SUCCESS;
}

// A DELBA this station sent as recipient has gone: the reorder window ends.
NTSTATUS hqosHandleMgmtCompleteEvent(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(HTX_MGMT_COMPLETE) + sizeof(DelbaBody))
        return STATUS_SUCCESS;
    const auto* c = static_cast<const HTX_MGMT_COMPLETE*>(e->payload);
    if (c->subtype != UTIL_FC_ACTION) return STATUS_SUCCESS;
    DelbaBody d;
    std::memcpy(&d, static_cast<const UCHAR*>(e->payload) + HTX_MGMT_COMPLETE_BODY, sizeof d);
    if (d.category != HMFM_CAT_BLOCK_ACK || d.action != kActionDelba || (d.parameters & kDelbaInitiator) != 0)
        return STATUS_SUCCESS;
    DelbaRecord r{d.parameters, d.reason, {}, 0};
    std::memcpy(r.peer, c->receiver, 6);
    return prvLower(s, OID_ZWLAN_RECIPIENT_DELBA_REQ, &r, sizeof r);
}

// The frame's fixed fields: the requester's body as it stands.
NTSTATUS hqosHandleActionQosFill(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return STATUS_UNSUCCESSFUL;
    auto* c = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (hmfmRequestWord(c->frame.word).category != HMFM_CAT_BLOCK_ACK) return STATUS_SUCCESS;
    if (c->requesterData == nullptr) return STATUS_SUCCESS;  // nothing of ours to write
    if (c->requesterDataLength > c->frame.fixedFieldsLength) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(c->frame.fixedFields, c->requesterData, c->requesterDataLength);
    c->frame.fixedFieldsLength = c->requesterDataLength;
    c->frame.bodyEnd = c->frame.fixedFields + c->requesterDataLength;
    return STATUS_SUCCESS;
}

