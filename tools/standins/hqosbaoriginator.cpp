// Stand-in of the QoS service's part in block-ack agreements that this
// station originates, until its block-ack agreements are built: the least of it. The
// lower MAC's ADDBA send indication (status 0x60030053) becomes an ADDBA
// request to the peer {category 3, action 0, the indication's dialog token,
// its policy and TID with buffer size 0, timeout 5000, its starting sequence
// control}; the operating system's OID_ZWLAN_HT_ADDBA goes to the lower MAC
// unchanged as OID_ZWLAN_MMAC_ADDBA, whose aggregation manager asks the
// scheduler for the agreement. No agreement state is kept here.
#include "hmac/hmacqos/hmacqos.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"

namespace {

constexpr UCHAR kCategoryBlockAck = 3;
constexpr UCHAR kActionAddbaRequest = 0;
constexpr USHORT kPolicyImmediate = 0x0002;
constexpr USHORT kTidBits = 0x003C;
constexpr USHORT kBlockAckTimeout = 5000;  // the QoS service's "blockAckTimeout" default
constexpr ULONG kHtAddbaRecord = 12;

#pragma pack(push, 1)
// The lower MAC's ADDBA send indication.
struct AddbaSendIndication {
    USHORT parameterSet;
    USHORT reserved;
    USHORT startingSequenceControl;
    UCHAR peer[6];
    UCHAR dialogToken;
};
// The ADDBA request's body.
struct AddbaRequestBody {
    UCHAR category;
    UCHAR action;
    UCHAR dialogToken;
    USHORT parameterSet;
    USHORT timeout;
    USHORT startingSequenceControl;
};
#pragma pack(pop)
static_assert(sizeof(AddbaSendIndication) == 13);
static_assert(sizeof(AddbaRequestBody) == 9);

}  // namespace

NTSTATUS hqosHandleEvtHtAddbaSend(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (flow == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION))
        return STATUS_WLAN_BAD_PARAMETER;
    const auto* s = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    if (s->buffer == nullptr || s->length < sizeof(AddbaSendIndication)) return STATUS_WLAN_BAD_PARAMETER;
    AddbaSendIndication q;
    std::memcpy(&q, s->buffer, sizeof q);
    auto* body = static_cast<AddbaRequestBody*>(cfAllocate(flow, sizeof(AddbaRequestBody)));
    if (body == nullptr) return STATUS_UNSUCCESSFUL;
    body->category = kCategoryBlockAck;
    body->action = kActionAddbaRequest;
    body->dialogToken = q.dialogToken;
    body->parameterSet = static_cast<USHORT>(q.parameterSet & (kPolicyImmediate | kTidBits));
    body->timeout = kBlockAckTimeout;
    body->startingSequenceControl = q.startingSequenceControl;
    return utilPostActionFrame(flow, kCategoryBlockAck, q.peer, 0, reinterpret_cast<const UCHAR*>(body),
                               sizeof *body, 0);
}

// The operating system asks for an agreement: the lower MAC's aggregation manager decides.
NTSTATUS hqosHandleEvtOidHTAddba(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* e) {
    if (service == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    if (b->buffer == nullptr || b->length < kHtAddbaRecord) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = kHtAddbaRecord;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ULONG written = 0, needed = 0;
    return hmacAlPtSetInformation(service->fp, OID_ZWLAN_MMAC_ADDBA, b->buffer, kHtAddbaRecord, &written, &needed);
}

