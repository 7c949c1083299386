// Block-ack agreements, the upper MAC's half: the Block Ack action frames
// received and sent, the recipient's decision on a peer's ADDBA request, the
// agreements this station originates itself (slot 1 of a TID, with their
// QoS-timer countdowns), the tear-downs, the count of agreements in force
// (HMAC ordinal 46) and the station-record clean-ups. What the lower MAC must
// carry out (reorder windows, transmit aggregation) goes to it as private
// information requests.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacqos/hmacqos.h"
#include "hmac/hmactx/hmactx.h"

namespace {

constexpr ULONG kIterTag = PoolTag("_Q03");

constexpr UCHAR kActionAddbaRequest = 0, kActionAddbaResponse = 1, kActionDelba = 2;
constexpr USHORT kStatusSuccess = 0, kStatusDeclined = 37;
constexpr USHORT kReasonCleanup = 36, kReasonRefused = 37, kReasonTimeout = 39;

// BA Parameter Set.
constexpr USHORT kBaAmsdu = 0x0001, kBaPolicy = 0x0002, kBaTidMask = 0x003C;
constexpr ULONG kBaTidShift = 2, kBaBufferShift = 6;
constexpr USHORT kBaRequestBits = 0x003F;     // A-MSDU, policy, TID
constexpr USHORT kBaMinBufferParams = 0x0200;  // buffer size 8 and up
// DELBA Parameter Set.
constexpr USHORT kDelbaInitiator = 0x0800;
constexpr ULONG kDelbaTidShift = 12;

// Index into a TID's pair of agreement slots. Slot 1 holds the agreement this station originates,
// and delbaSlot maps a set initiator bit to the same 1, so the two must stay in step.
constexpr ULONG kSlotOriginator = 1;
constexpr USHORT kSetupQueryMarker = 999;
constexpr ULONG kRemoteAddba = 1, kRemoteDelba = 2;
// One past the last TID index, so a single range check in hqosHandleEvtOidRxBackDisabled admits
// each real TID and this "all" value.
constexpr ULONG kRxBackAllTids = HQOS_NUM_TIDS;
constexpr ULONG kAllowedWithoutStream = 16;  // besides 0..7
constexpr NTSTATUS kInvalidData = static_cast<NTSTATUS>(0xC0010015u);

constexpr ULONG kDefaultBlockAckTimeout = 5000, kDefaultRxBlockAckTimeout = 5000, kDefaultBufferSize = 64;

#pragma pack(push, 1)
// Laid over the received frame body byte for byte. Packing is essential: parameters sits at offset
// 3, right after three single bytes, and default alignment would move it to 4. The 16-bit fields
// are used without swapping because 802.11 and the host are both little-endian.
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
// OID_ZWLAN_ADDBA_REQ, OID_ZWLAN_BA_ORIGINATOR_SETUP (set), HMAC_EV_ADDBA and
// HMAC_EV_OID_ADDBA.
struct AddbaRecord {
    USHORT parameters, timeout, startSequence;
    UCHAR peer[6];
};
// OID_ZWLAN_BA_ORIGINATOR_SETUP (query): the answer's last field is the starting sequence.
struct SetupQueryRecord {
    USHORT parameters, timeout;
    UCHAR peer[6];
    USHORT startSequence;
};
// Unlike in the frame, the dialog token follows the three words, so the received body has to be
// taken apart field by field and cannot be copied across whole.
struct AddbaResponseRecord {
    USHORT status, parameters, timeout;
    UCHAR token;
    UCHAR peer[6];
    UCHAR zero;
};
// The lower MAC's DELBA requests.
struct DelbaRecord {
    USHORT parameters, reason;
    UCHAR peer[6];
    USHORT zero;
};
// HMAC_EV_LEGACY_DELBA, HMAC_EV_OID_DELBA, OID_ZWLAN_RECIPIENT_DELBA_REQ.
struct DelbaRequest {
    USHORT parameters, reason;
    UCHAR peer[6];
};
struct InitiatorDelbaRequest {
    DelbaRequest delba;
    UCHAR send;
};
// The lower MAC's DELBA indication (0x60030052).
struct DelbaIndication {
    DelbaRecord record;
    ULONG counted, send;
};
// The lower MAC's ADDBA send indication (0x60030053).
struct AddbaSendIndication {
    USHORT parameters, word, startSequence;
    UCHAR peer[6];
    UCHAR token;
};
struct RemoteBaRecord {
    ULONG tid, kind;
};
struct RxBackDisabledRecord {
    ULONG disable, tid;
};
#pragma pack(pop)
static_assert(sizeof(AddbaRequestBody) == 9 && sizeof(AddbaResponseBody) == 9 && sizeof(DelbaBody) == 6);
static_assert(offsetof(AddbaRequestBody, startSequence) == 7 && offsetof(AddbaResponseBody, timeout) == 7);
static_assert(sizeof(AddbaRecord) == 12 && offsetof(AddbaRecord, peer) == 6);
static_assert(sizeof(SetupQueryRecord) == 12 && offsetof(SetupQueryRecord, startSequence) == 10);
static_assert(sizeof(AddbaResponseRecord) == 14 && offsetof(AddbaResponseRecord, peer) == 7);
static_assert(sizeof(DelbaRecord) == 12 && sizeof(DelbaRequest) == 10 && sizeof(InitiatorDelbaRequest) == 11);
static_assert(sizeof(DelbaIndication) == 20 && offsetof(DelbaIndication, send) == 16);
static_assert(sizeof(AddbaSendIndication) == 13 && offsetof(AddbaSendIndication, token) == 12);
static_assert(sizeof(RemoteBaRecord) == 8 && sizeof(RxBackDisabledRecord) == 8);

// Bits 2 to 5 of the BA Parameter Set. For example 0x1014 & 0x3C is 0x14, and shifted right by 2
// gives TID 5. The result is between 0 and 15 whatever the peer sent.
ULONG baTid(USHORT parameters) { return (parameters & kBaTidMask) >> kBaTidShift; }
// The DELBA word keeps its TID in the top four bits, not where the BA Parameter Set has it, so
// baTid must not be used on it. 0x5800 gives TID 5.
ULONG delbaTid(USHORT parameters) { return parameters >> kDelbaTidShift; }
ULONG delbaSlot(USHORT parameters) { return (parameters & kDelbaInitiator) ? 1 : 0; }
// The inverse of delbaTid and delbaSlot: TID 5 with a nonzero initiator gives 0x5000 | 0x0800 =
// 0x5800, and without it 0x5000.
USHORT delbaParameters(ULONG tid, ULONG initiator) {
    return static_cast<USHORT>(tid << kDelbaTidShift | (initiator ? kDelbaInitiator : 0));
}

// The check each handler makes first. It covers the pointers only; the payload's length is left to
// the handler or to the record helpers it calls.
bool prvArgs(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s != nullptr && flow != nullptr && e != nullptr && e->payload != nullptr) return true;
    LOG_TRACE();
    return false;
}

NTSTATUS prvRegRead(HQOS_CONTEXT* c, ULONG row, ULONG* value) { return mibRegTblGet(c->regTbl, row, value); }

// The byte counts of the request are dropped, so callers judge the outcome by the status alone.
NTSTATUS prvLowerSet(HQOS_CONTEXT* c, ULONG oid, void* record, ULONG length) {
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, oid, record, length, &read, &needed);
}

// HMAC ordinal 46 and its context copy.
void prvCountUp(HQOS_CONTEXT* c) {
    ULONG now = 0;
    if (mibOrdTblInterlockedIncrement(c->ordTbl, MIB_ORD_NUM_OF_BA_AGREEMENTS, 1, &now) == STATUS_SUCCESS)
        c->numBaAgreements = now;
}
// False when nothing was counted: the count never goes below 0.
bool prvCountDown(HQOS_CONTEXT* c) {
    ULONG before = 0, now = 0;
    // An unreadable or zero ordinal also resets the context copy, which
    // hqosHandleEvtOidRecipientDelbaReq consults before it sends a DELBA.
    if (mibOrdTblGet(c->ordTbl, MIB_ORD_NUM_OF_BA_AGREEMENTS, &before) != STATUS_SUCCESS || before == 0) {
        c->numBaAgreements = 0;
        return false;
    }
    // The read above and this decrement are separate steps, so another tear-down may take the last
    // agreement in between. The conditional decrement covers that case, and the caller is told
    // that nothing was counted.
    if (mibOrdTblInterlockedDecrementIfNonZero(c->ordTbl, MIB_ORD_NUM_OF_BA_AGREEMENTS, &now) != STATUS_SUCCESS)
        return false;
    c->numBaAgreements = now;
    return true;
}

// A Block Ack action frame to the peer; body and request in flow memory.
NTSTATUS prvSendAction(CURRENT_FLOW* flow, const UCHAR* peer, const void* body, ULONG length) {
    // Callers pass a body that lives on their stack, and the posted request only points to its
    // body, so both the request and a copy of the body are placed in the flow's memory.
    auto* r = static_cast<MGMT_FRAME_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_REQUEST)));
    auto* copy = static_cast<UCHAR*>(cfAllocate(flow, length));
    if (r == nullptr || copy == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(copy, body, length);
    // The members not set below must read as zero, so the block is cleared first.
    std::memset(r, 0, sizeof *r);
    r->frameControl = UTIL_FC_ACTION;
    r->category = HMFM_CAT_BLOCK_ACK;
    std::memcpy(r->destination, peer, sizeof r->destination);
    r->body = copy;
    r->bodyLength = length;
    // Success means that the event was posted, not that the frame has left. The end of a
    // recipient-side DELBA is picked up later, in hqosHandleMgmtCompleteEvent.
    return cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, r, sizeof *r);
}

NTSTATUS prvDelbaRecordTo(HQOS_CONTEXT* c, ULONG oid, USHORT parameters, USHORT reason, const UCHAR* peer) {
    DelbaRecord r{parameters, reason, {}, 0};
    std::memcpy(r.peer, peer, sizeof r.peer);
    return prvLowerSet(c, oid, &r, sizeof r);
}

// The OID's record, at least `need` bytes (else 0xC0010014 with the need).
const UCHAR* prvOidRecord(FP_EVENT* e, ULONG need, OID_REQUEST_BLOCK** block, NTSTATUS* status) {
    *block = nullptr;
    if (e->length < sizeof(OID_REQUEST_BLOCK)) {
        *status = STATUS_WLAN_BAD_PARAMETER;
        return nullptr;
    }
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    *block = b;
    if (b->buffer == nullptr || b->length < need) {
        // Both count pointers are optional in a request block, so each is tested before it is
        // written. The required length tells the requester how large a buffer to come back with.
        if (b->bytesDone != nullptr) *b->bytesDone = 0;
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = need;
        *status = STATUS_WLAN_LENGTH_MISMATCH;
        return nullptr;
    }
    return static_cast<const UCHAR*>(b->buffer);
}

void prvOidDone(OID_REQUEST_BLOCK* b, ULONG consumed, NTSTATUS status) {
    // A failed action leaves the byte counts as the requester set them; only a success reports the
    // record as consumed.
    if (status != STATUS_SUCCESS) return;
    if (b->bytesDone != nullptr) *b->bytesDone = consumed;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = consumed;
}

// OID_ZWLAN_HT_ADDBA's record, passed on to the lower MAC unchanged.
struct HtAddbaRecord {
    UCHAR bytes[HQOS_HT_ADDBA_RECORD];
};
static_assert(sizeof(HtAddbaRecord) == HQOS_HT_ADDBA_RECORD);

// The OID's record copied out, `act` run on it, the OID completed with the
// record's length when it succeeds.
template <typename Record, typename Act>
NTSTATUS prvOnOidRecord(FP_EVENT* e, Act act) {
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = STATUS_SUCCESS;
    const UCHAR* r = prvOidRecord(e, sizeof(Record), &b, &s);
    if (r == nullptr) return s;
    Record q;
    // Working on a local copy avoids relying on the alignment of the requester's buffer, and it
    // lets an action take the record as writable without changing the original.
    std::memcpy(&q, r, sizeof q);
    s = act(q);
    prvOidDone(b, sizeof q, s);
    return s;
}

// The lower-MAC indication's record, at least `need` bytes.
const UCHAR* prvIndicationRecord(FP_EVENT* e, ULONG need) {
    // Two lengths matter: the event must hold a whole indication, and the indication's own buffer
    // must hold the record. The pointer returned still refers to that buffer, so handlers copy the
    // record out before they use it.
    if (e->length < sizeof(HMAC_STATUS_INDICATION)) return nullptr;
    const auto* s = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    if (s->buffer == nullptr || s->length < need) {
        LOG_TRACE();
        return nullptr;
    }
    return static_cast<const UCHAR*>(s->buffer);
}

NTSTATUS prvRemoteNotice(HQOS_CONTEXT* c, ULONG tid, ULONG kind) {
    RemoteBaRecord r{tid, kind};
    return prvLowerSet(c, OID_ZWLAN_MMAC_REMOTE_BA, &r, sizeof r);
}

// ---- This station as recipient -------------------------------------------------------------------
NTSTATUS prvAddbaReqReceived(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, const AddbaRequestBody& q) {
    const ULONG tid = baTid(q.parameters);
    ULONG tge = 0, bufferSize = kDefaultBufferSize, rxTimeout = kDefaultRxBlockAckTimeout;
    if (prvRegRead(c, HMAC_REG_TGE_ENABLE_BITS, &tge) != STATUS_SUCCESS ||
        prvRegRead(c, HMAC_REG_BLOCK_ACK_BUFFER_SIZE, &bufferSize) != STATUS_SUCCESS ||
        prvRegRead(c, HMAC_REG_RX_BLOCK_ACK_TIMEOUT, &rxTimeout) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The answer starts as a refusal that echoes the peer's token, parameters and timeout. It is
    // turned into an acceptance only further down, so a disabled TID and a refusal by the lower
    // MAC need no code of their own.
    AddbaResponseBody a{HMFM_CAT_BLOCK_ACK, kActionAddbaResponse, q.token, kStatusDeclined, q.parameters, q.timeout};
    if (c->rxBaDisabled[tid] == 0) {
        AddbaRecord r{};
        // A timeout of 0 from the peer is replaced by the registry's value; any other value is
        // kept. The response carries the same figure, so both ends work with one timeout.
        r.timeout = q.timeout != 0 ? q.timeout : static_cast<USHORT>(rxTimeout);
        // The peer's policy, TID and A-MSDU bits are kept, but its buffer size is replaced by this
        // station's. Request bits 0x0017 with a buffer size of 64 give 0x0017 | 64 << 6 = 0x1017.
        r.parameters = static_cast<USHORT>((q.parameters & kBaRequestBits) | bufferSize << kBaBufferShift);
        r.startSequence = q.startSequence;
        std::memcpy(r.peer, peer, sizeof r.peer);
        a.timeout = r.timeout;
        if (prvLowerSet(c, OID_ZWLAN_ADDBA_REQ, &r, sizeof r) == STATUS_SUCCESS) {
            prvCountUp(c);
            a.status = kStatusSuccess;
            a.parameters = r.parameters;
        }
    }
    // The A-MSDU bit is cleared in the response alone, after the lower MAC has had its record:
    // 0x1017 there becomes 0x1016 on the air.
    a.parameters = static_cast<USHORT>(a.parameters & ~kBaAmsdu);
    return prvSendAction(flow, peer, &a, sizeof a);
}

// ---- This station as originator -------------------------------------------------------------------
NTSTATUS prvAddbaRespForward(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, const AddbaResponseBody& a) {
    AddbaResponseRecord r{a.status, a.parameters, a.timeout, a.token, {}, 0};
    std::memcpy(r.peer, peer, sizeof r.peer);
    const NTSTATUS s = prvLowerSet(c, OID_ZWLAN_ADDBA_RESP, &r, sizeof r);
    if (a.status != kStatusSuccess) return s;
    if (s == STATUS_SUCCESS) {
        prvCountUp(c);
    } else if (s != STATUS_WLAN_EVENT_IGNORED) {
        prvDelbaSend(c, flow, kReasonRefused, baTid(a.parameters), 1, peer);
    }
    return s;
}

// Matches a peer's answer to the request made in prvAddbaReqSend. The slot must be in the
// requested state and the token must agree before the lower MAC is asked to set up transmission.
NTSTATUS prvAddbaRespReceived(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, const AddbaResponseBody& a) {
    const ULONG tid = baTid(a.parameters);
    hqosLock(c);
    QOS_STA_RECORD* record = prvhqosFindSta(c, peer);
    QOS_BA_AGREEMENT* slot = record != nullptr ? &record->tid[tid].ba[kSlotOriginator] : nullptr;
    if (slot == nullptr || slot->state != QOS_BA_STATE_REQUESTED) {
        hqosUnlock(c);
        return prvAddbaRespForward(c, flow, peer, a);
    }
    // An answer to an earlier request is dropped, and the slot keeps waiting for the right token
    // until its countdown ends.
    if (slot->dialogToken != a.token) {
        hqosUnlock(c);
        return STATUS_SUCCESS;
    }
    const USHORT startSequence = slot->startSeq;
    // The whole word can be compared because the six bits below the buffer size add at most 63:
    // size 7 gives at most 7 << 6 | 63 = 511, below 0x0200, while size 8 gives at least 512. Too
    // small a buffer is treated like a refusal.
    if (a.status != kStatusSuccess || a.parameters < kBaMinBufferParams) {
        slot->state = QOS_BA_STATE_NONE;
        hqosUnlock(c);
        return STATUS_SUCCESS;
    }
    // The lock is not held across the call to the lower MAC. What is needed from the slot, its
    // starting sequence, has therefore been copied out, and the slot pointer must not be used
    // again after this point.
    hqosUnlock(c);
    AddbaRecord setup{a.parameters, a.timeout, startSequence, {}};
    std::memcpy(setup.peer, peer, sizeof setup.peer);
    const NTSTATUS s = prvLowerSet(c, OID_ZWLAN_BA_ORIGINATOR_SETUP, &setup, sizeof setup);
    hqosLock(c);
    // The slot is looked up again: the record may have gone while the lock was free.
    record = prvhqosFindSta(c, peer);
    slot = record != nullptr ? &record->tid[tid].ba[kSlotOriginator] : nullptr;
    if (slot != nullptr) {
        if (s == STATUS_SUCCESS) {
            slot->state = QOS_BA_STATE_ESTABLISHED;
            // Kept because prvTidDataClean is not handed a TID and recovers it from these
            // parameters.
            slot->baParams = a.parameters;
        } else {
            slot->state = QOS_BA_STATE_NONE;
        }
    }
    hqosUnlock(c);
    if (s == STATUS_SUCCESS) {
        prvCountUp(c);
        return STATUS_SUCCESS;
    }
    // The peer said yes but the setup failed here, so it is told to drop the agreement. The count
    // was not raised and needs no correction.
    return prvDelbaSend(c, flow, kReasonRefused, tid, 1, peer);
}

NTSTATUS prvDelbaReceived(HQOS_CONTEXT* c, const UCHAR* peer, const DelbaBody& d) {
    const ULONG tid = delbaTid(d.parameters);
    // The bit describes the sender of the frame. If it is set, the peer was the originator and
    // this station holds the reorder window; if it is clear, the peer is giving up an agreement
    // this station originated.
    if (d.parameters & kDelbaInitiator) {
        const NTSTATUS s = prvDelbaRecordTo(c, OID_ZWLAN_DELBA, d.parameters, d.reason, peer);
        if (s == STATUS_SUCCESS) prvCountDown(c);
        return s;
    }
    hqosLock(c);
    QOS_STA_RECORD* record = prvhqosFindSta(c, peer);
    QOS_BA_AGREEMENT* slot = record != nullptr ? &record->tid[tid].ba[kSlotOriginator] : nullptr;
    const ULONG state = slot != nullptr ? slot->state : QOS_BA_STATE_NONE;
    // The state is read and cleared under one hold of the lock, so of two tear-downs that meet,
    // only one sees the agreement as established and lowers the count.
    if (slot != nullptr) slot->state = QOS_BA_STATE_NONE;
    hqosUnlock(c);
    if (state == QOS_BA_STATE_ESTABLISHED) {
        // The lower MAC's record names the role of this station, which is the originator, so the
        // bit the peer left clear is set: 0x5000 from the air becomes 0x5800.
        const NTSTATUS s = prvDelbaRecordTo(c, OID_ZWLAN_BA_ORIGINATOR_TEARDOWN,
                                            static_cast<USHORT>(d.parameters | kDelbaInitiator), d.reason, peer);
        prvCountDown(c);
        return s;
    }
    // The request was still unanswered, so the lower MAC has nothing set up and the count was
    // never raised.
    if (state == QOS_BA_STATE_REQUESTED) return STATUS_SUCCESS;
    // No agreement is known in this station's slot, so the notice is handed down as it came, with
    // the peer's bit still clear and the count untouched.
    return prvDelbaRecordTo(c, OID_ZWLAN_RECIPIENT_DELBA_RECEIVED, d.parameters, d.reason, peer);
}

// Block ack is supported with the active BSS: the registry's bits and the entry's capability.
NTSTATUS prvCheckBackSupport(HQOS_CONTEXT* c) {
    ULONG tge = 0;
    if (prvRegRead(c, HMAC_REG_TGE_ENABLE_BITS, &tge) != STATUS_SUCCESS ||
        (tge & (HQOS_TGE_IMMEDIATE_BA | HQOS_TGE_DELAYED_BA)) == 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    USHORT capability = 0;
    if (mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field) == STATUS_SUCCESS && field != nullptr) {
        const auto* entry = static_cast<const HMAC_BSS_ENTRY*>(field);
        // The active entry is reached through a pointer into the table, so the capability is
        // copied out while the read lock is held. Without an active entry it stays 0 and the check
        // below fails.
        std::memcpy(&capability, entry->fixedFields + HQOS_BEACON_CAPABILITY_AT, sizeof capability);
    }
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    // Two conditions must both hold: the QoS bit, and at least one of the two block ack kinds.
    if ((capability & HQOS_CAP_QOS) == 0 || (capability & (HQOS_CAP_DELAYED_BA | HQOS_CAP_IMMEDIATE_BA)) == 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// An ADDBA request for slot 1 of the TID: token, countdown, the QoS timer.
NTSTATUS prvAddbaReqSend(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const AddbaRecord& request, ULONG tid) {
    ULONG failureTu = 0, quantum = 0;
    if (prvRegRead(c, HMAC_REG_TU_ADDBA_FAILURE_TIMEOUT, &failureTu) != STATUS_SUCCESS ||
        prvRegRead(c, HMAC_REG_TU_QOS_TIMER_QUANTUM, &quantum) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    hqosLock(c);
    QOS_STA_RECORD* record = prvhqosFindSta(c, request.peer);
    if (record == nullptr) {
        hqosUnlock(c);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    QOS_BA_AGREEMENT& slot = record->tid[tid].ba[kSlotOriginator];
    slot.startSeq = request.startSequence;
    // A new token for each request lets prvAddbaRespReceived tell the current answer from a late
    // one. It is a single byte and wraps from 255 to 0.
    const UCHAR token = ++slot.dialogToken;
    hqosUnlock(c);
    const NTSTATUS s = prvCreateAddbaReqFrame(c, flow, static_cast<USHORT>(request.parameters & kBaPolicy), tid,
                                              request.peer, request.startSequence, token);
    if (s != STATUS_SUCCESS) return s;
    // No timer without a quantum: such a request waits for its answer.
    const LONG ticks = quantum != 0 ? static_cast<LONG>((failureTu + quantum - 1) / quantum) : 0;
    hqosLock(c);
    record = prvhqosFindSta(c, request.peer);
    if (record != nullptr) {
        QOS_BA_AGREEMENT& again = record->tid[tid].ba[kSlotOriginator];
        again.state = QOS_BA_STATE_REQUESTED;
        // A timer already running may be close to its next tick, which would use up the first
        // count almost at once. The extra tick makes up for that.
        again.countdown = ticks + (c->qosTimerRunning ? 1 : 0);
    }
    hqosUnlock(c);
    if (!c->qosTimerRunning) hqosSetQosTimer(c, flow, quantum, 1);
    return STATUS_SUCCESS;
}

// The request is taken by value because its starting sequence is replaced by the lower MAC's
// before the frame is built.
NTSTATUS prvInitAddba(HQOS_CONTEXT* c, CURRENT_FLOW* flow, AddbaRecord request) {
    NTSTATUS s = prvCheckBackSupport(c);
    if (s != STATUS_SUCCESS) return s;
    const ULONG tid = baTid(request.parameters);
    hqosLock(c);
    QOS_STA_RECORD* record = nullptr;
    s = prvFindOrAddSta(c, request.peer, &record, nullptr);
    bool allowed = false;
    ULONG state = QOS_BA_STATE_NONE;
    if (s == STATUS_SUCCESS) {
        // TIDs 0 to 7 are plain priorities and need no stream. TIDs 8 to 15 name traffic streams,
        // so an active stream in slot 1 is required there.
        allowed = tid < 8 || tid == kAllowedWithoutStream ||
                  record->tid[tid].ts[kSlotOriginator].state == QOS_TS_STATE_ACTIVE;
        state = record->tid[tid].ba[kSlotOriginator].state;
    }
    hqosUnlock(c);
    if (s != STATUS_SUCCESS || !allowed) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The last field carries the marker down and the starting sequence back. If the query fails,
    // the sequence the caller supplied stands.
    SetupQueryRecord q{request.parameters, request.timeout, {}, kSetupQueryMarker};
    std::memcpy(q.peer, request.peer, sizeof q.peer);
    ULONG written = 0, needed = 0;
    if (hmacAlPtQueryInformation(c->header.fp, OID_ZWLAN_BA_ORIGINATOR_SETUP, &q, sizeof q, &written, &needed) ==
        STATUS_SUCCESS)
        request.startSequence = q.startSequence;
    // An agreement already asked for or in force counts as success, and no second frame is sent
    // for it.
    if (state == QOS_BA_STATE_REQUESTED || state == QOS_BA_STATE_ESTABLISHED) return STATUS_SUCCESS;
    return prvAddbaReqSend(c, flow, request, tid);
}

// Ends an agreement from this side. What follows depends on the state found: nothing for an idle
// slot, a DELBA alone for an unanswered request, and for an established one the lower MAC's
// tear-down and the count as well.
NTSTATUS prvInitDelba(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const DelbaRequest& d) {
    const ULONG tid = delbaTid(d.parameters), s = delbaSlot(d.parameters);
    hqosLock(c);
    QOS_STA_RECORD* record = prvhqosFindSta(c, d.peer);
    if (record == nullptr) {
        hqosUnlock(c);
        return STATUS_UNSUCCESSFUL;
    }
    QOS_BA_AGREEMENT& slot = record->tid[tid].ba[s];
    const ULONG state = slot.state;
    // Cleared before the lock is released, so a second request that arrives meanwhile finds the
    // slot idle and neither counts down nor sends again.
    slot.state = QOS_BA_STATE_NONE;
    hqosUnlock(c);
    if (state == QOS_BA_STATE_NONE) return STATUS_SUCCESS;
    if (state == QOS_BA_STATE_ESTABLISHED) {
        prvDelbaRecordTo(c, OID_ZWLAN_BA_ORIGINATOR_TEARDOWN, d.parameters, d.reason, d.peer);
        prvCountDown(c);
    }
    return prvDelbaSend(c, flow, d.reason, tid, s, d.peer);
}

}  // namespace

NTSTATUS hqosStartAddba(HQOS_CONTEXT* c, CURRENT_FLOW* flow, USHORT parameters, USHORT timeout, const UCHAR* peer) {
    if (c == nullptr || flow == nullptr || peer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The sequence starts as 0 and is replaced in prvInitAddba by the one the lower MAC reports,
    // when that query succeeds.
    AddbaRecord q{parameters, timeout, 0, {}};
    std::memcpy(q.peer, peer, sizeof q.peer);
    return prvInitAddba(c, flow, q);
}

// ---- Operations for the other QoS parts ----------------------------------------------------------------
NTSTATUS prvDelbaSend(HQOS_CONTEXT* c, CURRENT_FLOW* flow, USHORT reason, ULONG tid, ULONG initiator,
                      const UCHAR* peer) {
    if (c == nullptr || flow == nullptr || peer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const DelbaBody body{HMFM_CAT_BLOCK_ACK, kActionDelba, delbaParameters(tid, initiator), reason};
    return prvSendAction(flow, peer, &body, sizeof body);
}

NTSTATUS prvCreateAddbaReqFrame(HQOS_CONTEXT* c, CURRENT_FLOW* flow, USHORT policy, ULONG tid, const UCHAR* peer,
                                USHORT startSequence, UCHAR token) {
    if (c == nullptr || flow == nullptr || peer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG timeout = kDefaultBlockAckTimeout;
    const NTSTATUS s = prvRegRead(c, HMAC_REG_BLOCK_ACK_TIMEOUT, &timeout);
    if (s != STATUS_SUCCESS) return s;
    // Only the policy bit and the TID are written, so the A-MSDU bit and the buffer size go out as
    // 0: policy 0x0002 with TID 5 gives 0x0016. The masks keep stray caller bits out. The timeout
    // is the registry's, cut to 16 bits.
    const AddbaRequestBody body{HMFM_CAT_BLOCK_ACK,
                                kActionAddbaRequest,
                                token,
                                static_cast<USHORT>((policy & kBaPolicy) | (tid << kBaTidShift & kBaTidMask)),
                                static_cast<USHORT>(timeout),
                                startSequence};
    return prvSendAction(flow, peer, &body, sizeof body);
}

// Called for one TID on a timer tick. It adds to *pending and never resets it, so the caller can
// total several TIDs and see whether requests are still waiting.
void prvTSTimerActionBaTimeout(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* record, ULONG tid,
                               ULONG* pending) {
    for (ULONG s = 0; s < 2; ++s) {
        QOS_BA_AGREEMENT& slot = record->tid[tid].ba[s];
        if (slot.state != QOS_BA_STATE_REQUESTED) continue;
        // With a countdown of 2, the first tick leaves 1 and the slot is reported as pending; the
        // second reaches 0, frees the slot and sends the DELBA with the timeout reason.
        if (--slot.countdown > 0) {
            ++*pending;
            continue;
        }
        slot.state = QOS_BA_STATE_NONE;
        prvDelbaSend(c, flow, kReasonTimeout, tid, 1, record->peerAddress);
    }
}

void prvTidDataClean(HQOS_CONTEXT* c, QOS_TID_DATA* data, const UCHAR* peer) {
    for (ULONG s = 0; s < 2; ++s) {
        QOS_BA_AGREEMENT& slot = data->ba[s];
        if (slot.state != QOS_BA_STATE_ESTABLISHED) continue;
        // The TID comes from the parameters saved when the agreement was established, and the slot
        // index serves as the initiator bit. The peer gets no frame here; only the lower MAC is
        // told.
        prvDelbaRecordTo(c, OID_ZWLAN_BA_ORIGINATOR_TEARDOWN, delbaParameters(baTid(slot.baParams), s),
                         kReasonCleanup, peer);
        // The power management update is sent only when the count really fell.
        if (prvCountDown(c)) prvhqosSendPowerMgmtOid(c);
    }
    // Streams are not kept yet: only the agreement slots are cleaned.
    std::memset(data->ba, 0, sizeof data->ba);
}

// Records all of whose TIDs are idle are deleted; with notices every TID is cleaned first.
ULONG prvhqosStaQosDataClean(HQOS_CONTEXT* c, CURRENT_FLOW*, bool notices) {
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_ANY, &it, kIterTag) != STATUS_SUCCESS || it == nullptr) return 0;
    // The addresses are gathered first and the records deleted after the iterator is freed, so the
    // table does not change beneath a running iteration. The loop bound on n keeps the array from
    // overflowing.
    UCHAR addresses[MIB_STA_NUM_RECORDS][6];
    ULONG n = 0;
    PVOID rec = nullptr;
    for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &rec); s == STATUS_SUCCESS && rec != nullptr && n < MIB_STA_NUM_RECORDS;
         s = mibRecordIteratorMoveNext(it, &rec)) {
        auto* r = static_cast<QOS_STA_RECORD*>(rec);
        bool busy = false;
        if (notices)
            for (QOS_TID_DATA& t : r->tid) prvTidDataClean(c, &t, r->peerAddress);
        for (const QOS_TID_DATA& t : r->tid) {
            busy = t.ba[0].state != 0 || t.ba[1].state != 0 || t.ts[0].state != 0 || t.ts[1].state != 0;
            // busy is assigned afresh for each TID, so without this break an idle TID that follows
            // would hide a busy one and the record would be deleted while in use. After a clean
            // with notices only a traffic stream can still keep a record.
            if (busy) break;
        }
        if (!busy) std::memcpy(addresses[n++], r->peerAddress, 6);
    }
    mibRecordIteratorFree(it);
    ULONG deleted = 0;
    for (ULONG i = 0; i < n; ++i)
        if (mibStaTblDelete(c->staTbl, addresses[i], nullptr, MIB_STA_PORT_DEFAULT) == STATUS_SUCCESS) ++deleted;
    return deleted;
}

// ---- Handlers ----------------------------------------------------------------------------------------------
HQOS_HANDLER(hqosHandleActionBackReceived) {
    if (!prvArgs(service, flow, event) || event->length < sizeof(MGMT_ACTION_RX_RECORD))
        return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    const auto* in = static_cast<const MGMT_ACTION_RX_RECORD*>(event->payload);
    // At least two bytes are needed to read the category and the action; each case below then
    // checks the full length of its own body.
    if (in->frame == nullptr || in->body == nullptr || in->bodyLength < 2 || in->body[0] != HMFM_CAT_BLOCK_ACK) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Block Ack action frames are individually addressed: a group-addressed one opens or ends nothing.
    const auto* header = reinterpret_cast<const UTIL_MGMT_HEADER*>(in->frame);
    if (utilIsGroupAddress(header->address1)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Address 2 is the transmitter of the frame, so it identifies the peer whose record is looked
    // up.
    const UCHAR* peer = header->address2;
    switch (in->body[1]) {
    case kActionAddbaRequest: {
        if (in->bodyLength < sizeof(AddbaRequestBody)) break;
        AddbaRequestBody q;
        std::memcpy(&q, in->body, sizeof q);
        prvAddbaReqReceived(c, flow, peer, q);
        // The lower MAC hears of the request whether it was accepted or declined, and the
        // handler's status is that of this notice, not of the answer sent to the peer.
        return prvRemoteNotice(c, baTid(q.parameters), kRemoteAddba);
    }
    case kActionAddbaResponse: {
        if (in->bodyLength < sizeof(AddbaResponseBody)) break;
        AddbaResponseBody a;
        std::memcpy(&a, in->body, sizeof a);
        return prvAddbaRespReceived(c, flow, peer, a);
    }
    case kActionDelba: {
        if (in->bodyLength < sizeof(DelbaBody)) break;
        DelbaBody d;
        std::memcpy(&d, in->body, sizeof d);
        prvDelbaReceived(c, peer, d);
        return prvRemoteNotice(c, delbaTid(d.parameters), kRemoteDelba);
    }
    default:
        break;
    }
    // An unknown action, or a body too short for its action.
    LOG_TRACE();
    return STATUS_UNSUCCESSFUL;
}

// Sends a request on the lower MAC's behalf with the token and sequence it chose. No slot is
// marked, so with no request of this station's own waiting on that TID, the answer goes back down
// through prvAddbaRespForward.
HQOS_HANDLER(hqosHandleEvtHTAddbaSend) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    const UCHAR* r = prvIndicationRecord(event, sizeof(AddbaSendIndication));
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    AddbaSendIndication q;
    std::memcpy(&q, r, sizeof q);
    return prvCreateAddbaReqFrame(hqosContext(service), flow, q.parameters, baTid(q.parameters), q.peer,
                                  q.startSequence, q.token);
}

HQOS_HANDLER(hqosHandleEvtDelba) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    const UCHAR* r = prvIndicationRecord(event, sizeof(DelbaIndication));
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    DelbaIndication d;
    std::memcpy(&d, r, sizeof d);
    NTSTATUS result = STATUS_SUCCESS;
    // A recipient agreement whose DELBA is still to go leaves the count once the frame has gone.
    const bool frameFirst = (d.record.parameters & kDelbaInitiator) == 0 && d.send == 1;
    // A count that could not be lowered is reported but does not hold back the DELBA, and a failed
    // send then replaces this result.
    if (d.counted == 1 && !frameFirst && !prvCountDown(c)) result = STATUS_UNSUCCESSFUL;
    if (d.send == 1) {
        const NTSTATUS s = prvDelbaSend(c, flow, d.record.reason, delbaTid(d.record.parameters),
                                        delbaSlot(d.record.parameters), d.record.peer);
        if (s != STATUS_SUCCESS) result = s;
    }
    return result;
}

HQOS_HANDLER(hqosHandleEvtLegacyDelba) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    const UCHAR* r = prvIndicationRecord(event, sizeof(DelbaRequest));
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    DelbaRequest d;
    std::memcpy(&d, r, sizeof d);
    return prvInitDelba(hqosContext(service), flow, d);
}

HQOS_HANDLER(hqosHandleEvtAddba) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    const UCHAR* r = prvIndicationRecord(event, sizeof(AddbaRecord));
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    AddbaRecord q;
    std::memcpy(&q, r, sizeof q);
    return prvInitAddba(hqosContext(service), flow, q);
}

HQOS_HANDLER(hqosHandleEvtOidAddba) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    return prvOnOidRecord<AddbaRecord>(
        event, [&](const AddbaRecord& q) { return prvInitAddba(hqosContext(service), flow, q); });
}

HQOS_HANDLER(hqosHandleEvtOidDelba) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    return prvOnOidRecord<DelbaRequest>(
        event, [&](const DelbaRequest& d) { return prvInitDelba(hqosContext(service), flow, d); });
}

// The operating system asks for an agreement: the lower MAC's aggregation manager decides.
HQOS_HANDLER(hqosHandleEvtOidHTAddba) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    return prvOnOidRecord<HtAddbaRecord>(event, [&](HtAddbaRecord& q) {
        return prvLowerSet(hqosContext(service), OID_ZWLAN_MMAC_ADDBA, q.bytes, sizeof q.bytes);
    });
}

HQOS_HANDLER(hqosHandleEvtInitiatorDelbaReqOid) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    return prvOnOidRecord<InitiatorDelbaRequest>(event, [&](const InitiatorDelbaRequest& q) -> NTSTATUS {
        // The two branches exclude each other: a nonzero send posts the frame and tells the lower
        // MAC nothing here, while zero goes to the lower MAC and sends no frame. Neither one
        // touches the count at this point.
        if (q.send != 0)
            return prvDelbaSend(c, flow, q.delba.reason, delbaTid(q.delba.parameters), delbaSlot(q.delba.parameters),
                                q.delba.peer);
        if ((q.delba.parameters & kDelbaInitiator) == 0) {
            // Only an originator's agreement is ended in the lower MAC this way.
            LOG_TRACE();
            return kInvalidData;
        }
        return prvDelbaRecordTo(c, OID_ZWLAN_MMAC_INITIATOR_DELBA, q.delba.parameters, q.delba.reason, q.delba.peer);
    });
}

HQOS_HANDLER(hqosHandleEvtOidRecipientDelbaReq) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    return prvOnOidRecord<DelbaRequest>(event, [&](const DelbaRequest& d) -> NTSTATUS {
        if (d.parameters & kDelbaInitiator) {
            LOG_TRACE();
            return kInvalidData;
        }
        // The count drops, and the reorder window ends, when the frame has gone.
        if (c->numBaAgreements != 0) return prvDelbaSend(c, flow, d.reason, delbaTid(d.parameters), 0, d.peer);
        // With no agreement in force there is nothing to end, so the request succeeds without a
        // frame.
        return STATUS_SUCCESS;
    });
}

HQOS_HANDLER(hqosHandleEvtOidRxBackDisabled) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    return prvOnOidRecord<RxBackDisabledRecord>(event, [&](const RxBackDisabledRecord& q) -> NTSTATUS {
        if (q.tid > kRxBackAllTids) return kInvalidData;
        // Only the value 1 disables; any other value enables again. The flag is consulted when a
        // request arrives, so agreements already in force go on.
        const ULONG value = q.disable == 1 ? 1 : 0;
        hqosLock(c);
        for (ULONG t = 0; t < HQOS_NUM_TIDS; ++t)
            if (q.tid == kRxBackAllTids || q.tid == t) c->rxBaDisabled[t] = value;
        hqosUnlock(c);
        return STATUS_SUCCESS;
    });
}

// A DELBA this station sent as recipient has gone: the reorder window ends.
HQOS_HANDLER(hqosHandleMgmtCompleteEvent) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    // The frame body follows the completion record within the payload. A completion too short to
    // hold a DELBA body is simply none of this handler's concern, hence success and not an error.
    if (event->length < HTX_MGMT_COMPLETE_BODY + sizeof(DelbaBody)) return STATUS_SUCCESS;
    const auto* done = static_cast<const HTX_MGMT_COMPLETE*>(event->payload);
    if (done->subtype != UTIL_FC_ACTION) return STATUS_SUCCESS;
    DelbaBody d;
    std::memcpy(&d, static_cast<const UCHAR*>(event->payload) + HTX_MGMT_COMPLETE_BODY, sizeof d);
    // Only a DELBA sent as recipient has work left at this point. For an originator's DELBA the
    // tear-down and the count are handled apart from the frame's completion.
    if (d.category != HMFM_CAT_BLOCK_ACK || d.action != kActionDelba || (d.parameters & kDelbaInitiator) != 0)
        return STATUS_SUCCESS;
    const NTSTATUS s = prvDelbaRecordTo(c, OID_ZWLAN_RECIPIENT_DELBA_REQ, d.parameters, d.reason, done->receiver);
    // The count drops only if the lower MAC ended the window, so a refusal leaves the agreement
    // counted.
    if (s == STATUS_SUCCESS) prvCountDown(c);
    return s;
}

// The action-body fill of the frames above: the requester's body as it stands.
HQOS_HANDLER(hqosHandleActionQosFill) {
    if (!prvArgs(service, flow, event) || event->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* f = static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload);
    // Block ack and the traffic streams' ADDTS and DELTS (QoS and WMM categories).
    const UCHAR category = hmfmRequestWord(f->frame.word).category;
    // Frames of other categories belong to other fillers, so they are left untouched and reported
    // as success.
    if (category != HMFM_CAT_BLOCK_ACK && category != HMFM_CAT_QOS && category != HMFM_CAT_WMM) return STATUS_SUCCESS;
    if (f->requesterData == nullptr) return STATUS_SUCCESS;  // nothing of ours to write
    // On entry fixedFieldsLength is the room available, and below it becomes the number of bytes
    // written. The test must therefore come before the copy, and a body that does not fit is
    // refused, not cut short.
    if (f->requesterDataLength > f->frame.fixedFieldsLength) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(f->frame.fixedFields, f->requesterData, f->requesterDataLength);
    f->frame.fixedFieldsLength = f->requesterDataLength;
    f->frame.bodyEnd = f->frame.fixedFields + f->requesterDataLength;
    return STATUS_SUCCESS;
}
