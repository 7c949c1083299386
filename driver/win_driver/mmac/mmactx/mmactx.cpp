// MmacTxService: the service, its start, the packet lists of the upper MAC
// and the per-packet chain from a released packet to its fragment list.
#include "mmac/mmactx/mmactx.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacscheduler/mmacscheduler.h"

namespace {

// Files packets from the upper MAC into the TID contexts of their receiving stations, then turns a
// released packet into a list of frame descriptors ready for the device. The later work is a chain
// of flow events: a packet event fills the descriptor, then posts the steps that set
// acknowledgement, threshold, fragments and per-frame parameters, and these share their state
// through flow memory. A block-ack packet takes a shorter road with a ready one-entry list and no
// threshold steps. Station data is touched under the station table lock, and a packet that fails a
// check goes to the drop handlers. Initialization must come first, since it caches the table
// handles and registers the other events.
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr ULONG kStatusPanTimChanged = 0x2003001A;
constexpr ULONG kKeyTypeStation = 0;
constexpr ULONG kKeyTypePan = 1;
constexpr ULONG kPanPsVoiceTid = 7;
constexpr USHORT kPanPsTidBits = 0x28;
// Only the data limit is held to kRetryCap, so the default RTS limit of 60 stands while a forced
// data limit of 40 becomes 16.
constexpr ULONG kRetryRts = 60, kRetryData = 15, kRetryProbe = 3, kRetryLowPower = 7, kRetryCap = 16;
constexpr ULONG kProbeLifetime = 400000;
constexpr UCHAR kMgmtOptionRateCode = 13;
constexpr ULONG kPmTimeoutAssoc = 3, kPmTimeoutMgmt = 2, kPmTimeoutApsd = 1;
constexpr ULONG kApsdTriggerModeDefault = 4, kApsdTriggerModeQueues = 3;
// Frame control (2), duration (2) and three addresses (18) come before the sequence control field,
// which makes 22.
constexpr ULONG kSeqControlOffset = 22;
constexpr ULONG kClassData = 3;

// The cast holds only while the service header is the first member of the context; mtxAddService
// hands out the address of that member.
MMAC_TX_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<MMAC_TX_CONTEXT*>(s); }

// The status of the read is ignored: an ordinal whose lookup leaves v alone reads as 0, so callers
// cannot tell missing from zero.
ULONG prvOrd(const MMAC_TX_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    mibOrdTblGet(c->header.ordTbl, ordinal, &v);
    return v;
}
// Same scheme as prvOrd, but the caller names the value that stands when the lookup does not write
// one.
ULONG prvReg(const MMAC_TX_CONTEXT* c, ULONG row, ULONG fallback) {
    ULONG v = fallback;
    mibRegTblGet(c->header.regTbl, row, &v);
    return v;
}

// Frame control is little-endian in the header: bytes 0x88, 0x01 give 0x0188. Building it from
// bytes avoids an unaligned access and keeps the result independent of the host's byte order.
USHORT prvFc(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }
void prvSetFc(UCHAR* h, USHORT fc) {
    h[0] = static_cast<UCHAR>(fc);
    h[1] = static_cast<UCHAR>(fc >> 8);
}
bool prvIsMgmt(USHORT fc) { return (fc & MTX_FC_TYPE) == MTX_FC_TYPE_MGMT; }
bool prvIsData(USHORT fc) { return (fc & MTX_FC_TYPE) == MTX_FC_TYPE_DATA; }
bool prvIsProbeResponse(USHORT fc) { return (fc & (MTX_FC_TYPE | MTX_FC_SUBTYPE)) == MTX_FC_PROBE_RESP; }
// Masks off the flag bits (DS, retry, protected and so on), so the result can be compared directly
// with the MTX_FC_ subtype constants.
USHORT prvMgmtSubtype(USHORT fc) { return static_cast<USHORT>(fc & (MTX_FC_TYPE | MTX_FC_SUBTYPE)); }

// The MAC header of a descriptor, in its inline buffer.
UCHAR* prvHeader(MMAC_FRAG_DESC* d) { return d->inlineBuffer + d->hcTxLength; }

// Drops a packet in the flow; the handlers go on with 0 so that the flow
// keeps the drop event (a non-zero result would end a synchronous flow with it).
// Without flow memory for the event the drop runs at once, through the same
// handlers in the same order (this service's, then the scheduler's).
NTSTATUS prvDrop(CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, HTX_NODE* node) {
    LOG_TRACE();
    if (mmacTxUtilPostDropPacketEvent(flow, d, node) == STATUS_SUCCESS) return STATUS_SUCCESS;
    mtxDropPacketNow(cfGetFlowProcessor(flow), flow, d, node);
    return STATUS_SUCCESS;
}

// A fragment list the chain could not pass on: the fragments made here go
// (no scheduling object knows them), the packet is dropped with its first.
NTSTATUS prvDropList(CURRENT_FLOW* flow, MMAC_FRAG_LIST* list, HTX_TX_RECORD* r) {
    // Starts at 1 because entry 0 is the packet's own descriptor, which the drop handlers still
    // need.
    for (ULONG i = 1; i < list->count; ++i) OS_MEM_FREE(list->fragments[i], sizeof(MMAC_FRAG_DESC), 0);
    // List and record are brought back to a single fragment before the drop, so that nothing
    // counts or touches the ones just freed.
    list->count = 1;
    r->fragmentCount = 1;
    r->fragmentBitmap = 1;
    return prvDrop(flow, list->fragments[0], list->fragments[0]->node);
}

// The chain's next events are posted together or not at all: a frame whose
// later steps cannot all be queued is dropped here, not lost half-way.
bool prvPostAll(CURRENT_FLOW* flow, const ULONG* ids, void* const* payloads, const ULONG* lengths, ULONG n) {
    FP_EVENT* events[4] = {};
    // The array holds four events, the longest chain used here; a longer request is refused before
    // anything is created.
    if (n > 4) return false;
    for (ULONG i = 0; i < n; ++i) {
        events[i] = cfCreateEvent(flow, ids[i], 0, payloads[i], lengths[i]);
        if (events[i] == nullptr) {
            LOG_TRACE();
            return false;
        }
    }
    // A second loop, because creation can fail and posting cannot be taken back. The events go out
    // in array order, and the later steps depend on that order.
    for (ULONG i = 0; i < n; ++i) cfPostEvent(flow, events[i]);
    return true;
}

// Folds a null record and a failed lookup into one null result, so that callers need a single
// test. The field lives in the station table, so use it under that table's lock.
MMAC_STA_TX_FIELD* prvTxField(MMAC_TX_CONTEXT* c, PVOID record) {
    PVOID f = nullptr;
    if (record == nullptr || mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_TX, record, &f) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<MMAC_STA_TX_FIELD*>(f);
}

// The broadcast station of an interface.
PVOID prvBroadcastStation(MMAC_TX_CONTEXT* c, ULONG interfaceId, UCHAR* index) {
    PVOID record = nullptr;
    if (utilGetBCastByInterface(interfaceId, c->header.ordTbl, index) != STATUS_SUCCESS) return nullptr;
    if (mibStaTblGetByIdx(c->header.staTbl, *index, &record) != STATUS_SUCCESS) return nullptr;
    return record;
}

// The receiving station of a frame (caller holds the station locker): group
// frames and probe responses the broadcast station, others the receiver's,
// falling back to the broadcast station below class 3.
PVOID prvReceiver(MMAC_TX_CONTEXT* c, const UCHAR* header, ULONG interfaceId, UCHAR* index) {
    // Address 1, the receiver, begins at byte 4, after frame control and duration. The index goes
    // back beside the record because the device command names stations by index.
    const USHORT fc = prvFc(header);
    if (utilIsGroupAddress(header + 4) || prvIsProbeResponse(fc)) return prvBroadcastStation(c, interfaceId, index);
    PVOID record = nullptr;
    if (mibStaTblGet(c->header.staTbl, header + 4, interfaceId, &record, index) == STATUS_SUCCESS && record != nullptr)
        return record;
    // An unknown receiver is tolerated for the lower frame classes, such as authentication, which
    // come before the peer has an entry. A class 3 frame to an unknown peer gives null, and
    // mtxHandleCompleteFragmentationEvent then drops it.
    if (UtilGetNoDataClassType(fc) < kClassData) return prvBroadcastStation(c, interfaceId, index);
    return nullptr;
}

// Registered in one go by mtxHandleInitEvent. Setup and resume share a handler. The init event
// itself and the microcode-ready event are absent: the first is registered by mtxAddService, the
// second depends on the MAC type.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_SETUP, mtxHandleSetupEvent},
    {MMAC_EV_RESUME, mtxHandleSetupEvent},
    {MMAC_EV_RESET_INIT, mtxHandleResetInit},
    {MMAC_EV_RESET_COMPLETE, mtxHandleResetComplete},
    {MMAC_EV_RX_ON_SENT, mtxHandleRxonSent},
    {MMAC_EV_PAN_CLIENT_ASSOCIATION, mTxPanClientAssociation},
    {MMAC_EV_SEND_PACKET_ARRAY, mtxHandlePacketArrayEvent},
    {MMAC_EV_TX_PACKET, mtxHandleTxPacket},
    {MMAC_EV_SCHED_ACK_TX_PACKET, mtxHandleSchedAckTxPacket},
    {MMAC_EV_MSDU_PARAMS, mtxHandleMsduParams},
    {MMAC_EV_FRAGMENTATION_THRESHOLD, mtxHandleFragmentationThreshold},
    {MMAC_EV_COMPLETE_FRAGMENTATION, mtxHandleCompleteFragmentationEvent},
    {MMAC_EV_MPDU_PARAMS, mtxHandleMpduParams},
    {MMAC_EV_OID_DOT11_MPDU_MAX_LENGTH, mTxDot11MpduMaxLengthEvent},
    {MMAC_EV_OID_DOT11_FRAGMENTATION_THRESHOLD, mTxDot11FragmentationThresholdEvent},
    {MMAC_EV_OID_ZELVO_CTS_TO_SELF, mtxHandleOidCtsToSelf},
    {MMAC_EV_RADIO_OFF, mtxHandleRadioOffEvent},
    {MMAC_EV_RADIO_ON, mtxHandleRadioOnEvent},
    {MMAC_EV_OID_DOT11_AUTO_CONFIG_ENABLED, mDot11AutoConfigEnabled},
    {MMAC_EV_OID_DOT11_RTS_THRESHOLD, mTxDot11RtsThresholdEvent},
    {MMAC_EV_TX_COMPLETE, mtxHandleTxCompleteEvent},
    {MMAC_EV_DROP_PACKET, mtxHandleDropPacket},
    {MMAC_EV_INDICATE_SEND_COMPLETE, mtxHandleIndicateSendCompleteEvent},
    {MMAC_EV_FREE_MMAC_FRAG_DESC, mtxHandleFreeMmacFragDescEvent},
    {MMAC_EV_TX_FLUSH_OID, mtxHandleTxFlushOid},
    {MMAC_EV_PAN_TX_FLUSH_OID, mtxHandlePanTxFlushOid},
    {MMAC_EV_OID_PNP_SET_POWER, mTxEvOidPnpSetPower},
    {MMAC_EV_DOT11_STATISTICS_QUERY, mtxHandleDot11Statistics},
    {MMAC_EV_DOT11_STATISTICS_RESET, mtxHandleDot11StatisticsReset},
    {MMAC_EV_OID_GEN_STATISTICS, mtxHandleGenStatistics},
    {MMAC_EV_UCODE_WHO_IS_AWAKE, mtxWhoIsAwake},
    {MMAC_EV_ATIM_TX_COMPLETE, mtxHandleAtimTxCompleteEvent},
    {MMAC_EV_DRAIN_FLOW_START, mTxHandleDrainFlowStart},
    {MMAC_EV_OID_SV_STA_TBL_FLD_TX, mtxHandleSvOids},
    {MMAC_EV_QUEUES_STATS, mtxQueuesStats},
    {MMAC_EV_DOT11_ENUM_ASSOC_INFO, mtxHandleDot11EnumAssocInfo},
    {MMAC_EV_SCHED_ACK_TX_COMPLETE, mtxHandleSchedAckTxCompleteEvent},
    {MMAC_EV_SEND_BAR, mTxSendBar},
};

}  // namespace

// Gives code outside the unnamed namespace the same receiver choice that the chain uses. The
// caller must hold the station lock for the call and for as long as it uses the record.
PVOID prvmTxReceiverStation(MMAC_TX_CONTEXT* c, const UCHAR* header, ULONG interfaceId, UCHAR* index) {
    return prvReceiver(c, header, interfaceId, index);
}

// Derives the length from frame control alone, so it can run before any other header byte is
// trusted to exist; prvSetUpDescriptor relies on this to check the header area.
ULONG mTxMacHeaderLength(USHORT fc) {
    switch (fc & MTX_FC_TYPE) {
        case MTX_FC_TYPE_MGMT:
            // The Order bit announces a four-byte HT Control field: 24 + 4 = 28.
            return (fc & MTX_FC_ORDER) ? 28 : 24;
        case MTX_FC_TYPE_CTRL: {
            const ULONG subtype = (fc & MTX_FC_SUBTYPE) >> 4;
            // The short form has one address, the long one two: CTS (subtype 12) and ACK (13) give
            // 10, RTS (11) and PS-Poll (10) give 16.
            return (subtype < 10 || subtype == 12 || subtype == 13) ? 10 : 16;
        }
        case MTX_FC_TYPE_DATA: {
            ULONG n = 24;
            // QoS Control adds 2 to the basic 24, and HT Control 4 more, giving 30. Callers
            // compare the result with MTX_QOS_HEADER, so just the plain QoS header counts as one
            // there.
            if (fc & MTX_FC_QOS) n = (fc & MTX_FC_ORDER) ? 30 : MTX_QOS_HEADER;
            // With both DS bits set the header carries a fourth address of 6 bytes: 30 without
            // QoS, 32 with it.
            if ((fc & MTX_FC_TO_DS) && (fc & MTX_FC_FROM_DS)) n += 6;
            return n;
        }
        default:
            return 10;
    }
}

// ---- Service ---------------------------------------------------------------------------------------
NTSTATUS mtxAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(MMAC_TX_CONTEXT), 0, MTX_CONTEXT_TAG);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing also ends the name with a null, since the copy below stops one byte short of the
    // buffer.
    std::memset(c, 0, sizeof *c);
    std::strncpy(c->header.name, MTX_SERVICE_NAME, sizeof c->header.name - 1);
    c->header.destructor = mtxRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = serviceIndex;
    NdisAllocateSpinLock(&c->lock);
    // Just the init event is registered here. The other handlers use table handles that do not
    // exist until mtxHandleInitEvent has cached them.
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mtxHandleInitEvent);
    *service = &c->header;
    return STATUS_SUCCESS;
}

// The lock is part of the context, so it is released before the memory that holds it. A null
// service is accepted and ignored.
void mtxRemoveService(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    MMAC_TX_CONTEXT* c = prvContext(service);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof(MMAC_TX_CONTEXT), 0);
}

// Fails before it registers any handler when the table handles or the MAC type cannot be had, so a
// half-prepared context receives no packet events.
NTSTATUS mtxHandleInitEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    SERVICE_HEADER& h = c->header;
    if (mTxUtilCacheMibHandles(&h) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB* mib = h.mib;
    c->macType = MAC_TYPE_UNKNOWN;
    // The type is checked by value as well as by status: MAC_TYPE_UNKNOWN and anything above it is
    // refused, because later choices compare types by order.
    if (mhiffGetMacType(mib, &c->macType) != STATUS_SUCCESS || c->macType >= MAC_TYPE_UNKNOWN) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Registry settings, or their defaults, seed the ordinals. The chain reads the ordinals
    // afterwards, so a threshold changed at run time takes effect without a new init.
    mibOrdTblSet(h.ordTbl, MIB_ORD_CTS_TO_SELF, prvReg(c, MMAC_REG_CTS_TO_ITSELF, 1));
    mibOrdTblSet(h.ordTbl, MIB_ORD_RTS_THRESHOLD, prvReg(c, MMAC_REG_RTS_THRESHOLD, 1600));
    mibOrdTblSet(h.ordTbl, MIB_ORD_FRAGMENTATION_THRESHOLD, prvReg(c, MMAC_REG_FRAGMENTATION_THRESHOLD, 2304));
    c->fullTxop = prvReg(c, MMAC_REG_FULL_TXOP, 0);
    static const ULONG kCleared[] = {MIB_ORD_BAR_FAILED_COUNT, MIB_ORD_PAN_PS_STA_MASK,
                                     MIB_ORD_PAN_TIM_STA_MASK, MIB_ORD_PS_POLL_PENDING};
    for (ULONG o : kCleared) mibOrdTblSet(h.ordTbl, o, 0);
    c->gateMode = MTX_GATE_CLOSED;
    c->panOpen = 0;
    c->staOpen = 0;
    std::memset(&c->statistics, 0, sizeof c->statistics);
    c->lowPower = 0;
    // Comes after the handles, ordinals and gate state are set, because the handlers registered
    // here read them.
    utilRegisterEventTable(service, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    // The queue layout depends on the MAC: TVK has its own handler, VLN and the types ordered
    // after it share another, and the remaining types get none here. The comparison relies on the
    // order of the MAC type values.
    if (c->macType == MAC_TYPE_TVK)
        fpRegisterEvent(h.fp, MMAC_EV_UCODE_OK, h.serviceIndex, mtxQueuesConfigTvk);
    else if (c->macType >= MAC_TYPE_VLN)
        fpRegisterEvent(h.fp, MMAC_EV_UCODE_OK, h.serviceIndex, mtxQueuesConfigVln);
    // Left until last so that the failing exits above need not undo it.
    OsInitLookasideList(sizeof(MMAC_FRAG_DESC), MTX_FRAG_DESC_LOOKASIDE_TAG, MTX_FRAG_DESC_PREALLOCATED);
    return STATUS_SUCCESS;
}

// ---- Station TX field ---------------------------------------------------------------------------------
void mTxFldConstructor(PVOID field, PVOID context) {
    if (field == nullptr) {
        UTIL_ASSERT(field != nullptr);
        return;
    }
    auto* f = static_cast<MMAC_STA_TX_FIELD*>(field);
    // The context may be null. The TID contexts are then built with an all-zero address, index 0
    // and port 0.
    const auto* station = static_cast<const MIB_STA_IDENTITY*>(context);
    static const UCHAR kNone[6] = {};
    for (ULONG i = 0; i < TID_CONTEXT_COUNT; ++i)
        mmacTidContextInit(&f->tid[i], i, station != nullptr ? station->mac : kNone,
                           station != nullptr ? static_cast<UCHAR>(station->index) : 0,
                           station != nullptr ? station->port : 0);
}

// Empties the TID contexts without a flow, as no event is being handled on their behalf.
void mTxFldDestructor(PVOID field, PVOID) {
    if (field == nullptr) {
        UTIL_ASSERT(field != nullptr);
        return;
    }
    auto* f = static_cast<MMAC_STA_TX_FIELD*>(field);
    for (ULONG i = 0; i < TID_CONTEXT_COUNT; ++i) mmacTidContextFree(&f->tid[i], nullptr);
    // Packets filed earlier carry the old stamp, copied by mtxHandlePacketArrayEvent. After the
    // increment their stamp no longer equals the field's, which tells them apart from packets of
    // the entry's next user.
    ++f->stationStamp;
}

// ---- Packet lists ------------------------------------------------------------------------------------
NTSTATUS mtxHandlePacketArrayEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    // A missing, short or empty array means there is nothing to send, not a failure, so the flow
    // goes on.
    if (event->payload == nullptr || event->length < sizeof(MMAC_SEND_PACKET_ARRAY)) return STATUS_SUCCESS;
    PACKET_QUEUE* queue = static_cast<MMAC_SEND_PACKET_ARRAY*>(event->payload)->packets;
    if (queue == nullptr || queue->head == nullptr) return STATUS_SUCCESS;
    MIB* mib = c->header.mib;
    MIB_LOCK_SET set{};
    set.staTbl = c->header.staTbl;
    // Held across the whole walk: the station records found, their TID contexts and the stamp must
    // stay consistent from lookup to insertion.
    imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    ULONG awake = prvOrd(c, MIB_ORD_IBSS_AWAKE_STA_MASK);
    bool awakeChanged = false;
    ULONG panTim = 0;
    PACKET_NODE* next = nullptr;
    // Takes each packet off the queue, finds its station, applies the filter, picks a TID and
    // inserts it. A refused packet is dropped alone and the walk continues with the next.
    for (PACKET_NODE* p = queue->head; p != nullptr; p = next) {
        // Read before the node is unlinked, since both a drop and an insertion may change its
        // link.
        next = p->next;
        auto* node = reinterpret_cast<HTX_NODE*>(p);
        HTX_TX_RECORD* r = node->record;
        // Kept packets stay in the queue for a later pass. A node without a record is not kept; it
        // is removed and dropped below.
        if (r != nullptr && (r->flags & HTX_FLAG_KEEP)) continue;
        // The node could not be unlinked, so it is left alone: dropping it would complete a packet
        // that the queue may still hold.
        if (packetQueueRemove(queue, p) != STATUS_SUCCESS) {
            UTIL_ASSERT(false);
            continue;
        }
        node->queue = nullptr;
        mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_TX_PACKET_ARRAY_COUNT, 1, nullptr);
        if (r == nullptr) {
            // No descriptor exists at this stage, so the drops in this loop name the node alone.
            prvDrop(flow, nullptr, node);
            continue;
        }
        UCHAR* header = r->header;
        const ULONG interfaceId = r->panFrame;
        PVOID station = nullptr;
        UCHAR index = 0, broadcast = 0;
        ULONG known = 0;
        if (mUtilGetTxStation(c->header.staTbl, c->header.ordTbl, header, interfaceId, &station, &index, &known) !=
                STATUS_SUCCESS ||
            station == nullptr) {
            prvDrop(flow, nullptr, node);
            continue;
        }
        utilGetBCastByInterface(interfaceId, c->header.ordTbl, &broadcast);
        const USHORT fc = prvFc(header);
        // A unicast frame on the station interface that resolved to the broadcast entry has no
        // real peer, so it is dropped. Probe responses are exempt because they use the broadcast
        // entry by design.
        if (!utilIsGroupAddress(header + 4) && interfaceId == kKeyTypeStation && !prvIsProbeResponse(fc) &&
            index == broadcast) {
            prvDrop(flow, nullptr, node);
            continue;
        }
        // Starts as a refusal, so a filter that returns without deciding drops the packet.
        UCHAR drop = 1;
        if (prvmTxFilterPackets(&drop, c, header, interfaceId) != STATUS_SUCCESS || drop) {
            prvDrop(flow, nullptr, node);
            continue;
        }
        MMAC_STA_TX_FIELD* field = prvTxField(c, station);
        if (field == nullptr) {
            UTIL_ASSERT(false);
            prvDrop(flow, nullptr, node);
            continue;
        }
        // PAN traffic marks the client in the TIM mask unless the packet is itself a power-save
        // delivery; station traffic marks the peer as awake. The masks have 32 bits, hence the
        // index bound before each shift: index 3 sets 0x8.
        if (interfaceId == kKeyTypePan) {
            if (index != broadcast && !(r->flags & HTX_FLAG_PAN_PS_DELIVERY) && index < 32) panTim |= 1u << index;
        } else if (index < 32) {
            awake |= 1u << index;
            awakeChanged = true;
        }
        ULONG tid = mTxUtilGetFrameTid(header, interfaceId);
        // Power-save deliveries on TID 0 or 15 move to TID 7. The management and PAN group
        // contexts keep theirs, and any other TID is refused.
        if (interfaceId == kKeyTypePan && (r->flags & HTX_FLAG_PAN_PS_DELIVERY)) {
            if (tid == 0 || tid == 15) {
                prvSetFc(header, static_cast<USHORT>(prvFc(header) | kPanPsTidBits));
                tid = kPanPsVoiceTid;
            } else if (tid != TID_CONTEXT_MGMT && tid != TID_CONTEXT_PAN_GROUP) {
                prvDrop(flow, nullptr, node);
                continue;
            }
        }
        // TIDs 8 to 15 are never scheduled: a packet filed there would never complete.
        if (tid >= TID_CONTEXT_QOS_COUNT && tid < TID_CONTEXT_MGMT) {
            prvDrop(flow, nullptr, node);
            continue;
        }
        // Under an agreement the insertion wakes the agreement's scheduler.
        r->scheduleNow = 1;
        // On failure the context has not taken the node, so this handler still has to drop it.
        if (mmacTidContextPacketInsert(&field->tid[tid], flow, node) != STATUS_SUCCESS) {
            prvDrop(flow, nullptr, node);
            continue;
        }
        // Marked only after the insertion succeeded. The stamp is taken under the same lock, so it
        // belongs to the station entry the packet was filed under.
        r->releaseToScheduler = 1;
        r->stationStamp = field->stationStamp;
    }
    // Released before the events and the status indication below, so that they do not run under
    // the station lock.
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    if (awakeChanged) {
        mibOrdTblSet(c->header.ordTbl, MIB_ORD_IBSS_AWAKE_STA_MASK, awake);
        cfCreateAndPostEvent(flow, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0);
    }
    if (panTim != 0) {
        ULONG old = 0;
        mibOrdTblGet(c->header.ordTbl, MIB_ORD_PAN_TIM_STA_MASK, &old);
        // Acts only when a bit is new. With old 0x6, a panTim of 0x2 leaves nothing to do, while
        // 0xA leaves 0x8, so the mask is updated and the change is indicated.
        if ((panTim & ~old) != 0) {
            mibOrdTblInterlockedBitSet(c->header.ordTbl, MIB_ORD_PAN_TIM_STA_MASK, panTim, nullptr);
            mmacAlIndicateStatus(c->header.fp, kStatusPanTimChanged, nullptr, 0);
        }
    }
    return STATUS_SUCCESS;
}

// ---- The chain ------------------------------------------------------------------------------------------
namespace {

// The descriptor set-up shared by both roads: time stamp, gate, flags, payload, header copy.
// False when the packet was dropped.
bool prvSetUpDescriptor(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    HTX_NODE* node = d->node;
    HTX_TX_RECORD* r = node != nullptr ? node->record : nullptr;
    if (r == nullptr) {
        prvDrop(flow, d, node);
        return false;
    }
    // Needs the node's record, so it follows the null check above.
    mTxUtilHandleTtl(node, flow, d);
    // The same filter already ran when the packet was filed, but the packet may have waited in its
    // TID context since then and the state it depends on may have changed.
    UCHAR drop = 1;
    if (prvmTxFilterPackets(&drop, c, r->header, r->panFrame) != STATUS_SUCCESS || drop) {
        prvDrop(flow, d, node);
        return false;
    }
    d->noSequence = (r->flags & HTX_FLAG_NO_SEQUENCE) != 0 ? 1 : 0;
    // Merged, not assigned, so flags already on the descriptor survive.
    d->packetFlags |= r->flags;
    d->endOfBurst = 0;
    d->payloadOffset = static_cast<int16_t>(r->payloadOffset);
    // Stored in a signed 16-bit field. Readers cast it back to USHORT, so a length above 32767 is
    // not taken as negative.
    d->payloadLength = static_cast<int16_t>(r->payloadLength & 0xFFFF);
    d->bufferLength = d->hcTxLength;
    const USHORT fc = prvFc(r->header);
    const ULONG headerLength = mTxMacHeaderLength(fc);
    const ULONG area = r->headerLength;
    // Only the plain QoS header is padded. The pad lies in the buffer but does not go on the air,
    // so the length sums further on subtract it again.
    const ULONG pad = headerLength == MTX_QOS_HEADER ? MTX_HEADER_PAD : 0;
    // The header area comes from the upper MAC: it must hold the MAC header and
    // fit the inline buffer behind the TX command.
    if (area < headerLength || area > HTX_HEADER_ROOM || d->hcTxLength + area + pad > MTX_INLINE_BYTES) {
        prvDrop(flow, d, node);
        return false;
    }
    UCHAR* out = d->inlineBuffer + d->hcTxLength;
    // Fills the buffer behind the TX command in the order MAC header, pad, rest of the header
    // area. With a 26-byte QoS header, an area of 34 and a pad of P, the last 8 bytes start at
    // hcTxLength + 26 + P and bufferLength becomes hcTxLength + 34 + P.
    std::memcpy(out, r->header, headerLength);
    ULONG at = d->hcTxLength + headerLength;
    if (pad != 0) {
        std::memset(d->inlineBuffer + at, 0, pad);
        at += pad;
        d->headerPad = pad;
        d->packetFlags |= MTX_PKT_HEADER_PADDED;
    }
    if (area > headerLength) {
        // Set only when bytes follow the MAC header. It points behind the pad, so it cannot be
        // derived from macHeaderLength alone.
        d->llcOffset = static_cast<USHORT>(at);
        std::memcpy(d->inlineBuffer + at, r->header + headerLength, area - headerLength);
        at += area - headerLength;
    }
    d->bufferLength = static_cast<USHORT>(at);
    // Counts the header without its pad; fragment sizes are built from this value and headerPad
    // separately.
    d->macHeaderLength = headerLength;
    return true;
}

}  // namespace

// The road for packets outside a block-ack agreement. Once the descriptor is set up, the steps are
// queued as events, so this function returns before the fragments exist.
NTSTATUS mtxHandleTxPacket(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    auto* p = static_cast<MTX_TX_PACKET*>(event->payload);
    // The length is tested before the descriptor is read, so a short payload counts as no
    // descriptor.
    MMAC_FRAG_DESC* d = p != nullptr && event->length >= sizeof *p ? p->descriptor : nullptr;
    if (d == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // An access category outside the table gives no queue instead of an out-of-range lookup, and
    // the packet is dropped before any header work.
    const ULONG queue = d->accessCategory < MMAC_NUM_AC ? mTxUtilGetAcQueue(c->header.mib, d->accessCategory)
                                                        : MTX_QUEUE_NONE;
    if (queue == MTX_QUEUE_NONE) return prvDrop(flow, d, d->node);
    d->hwQueue = queue;
    // The helper has already dropped the packet; a second drop here would complete it twice.
    if (!prvSetUpDescriptor(c, flow, d)) return STATUS_SUCCESS;
    d->chain = p->flag;
    // QNL: the rate selection is the first of the events posted together.
    MMAC_FRAG_DESC** selection = nullptr;
    // QNL chooses its rate in the handler of a posted event. On the other types the selection runs
    // right here, so a failure drops the packet before anything is posted.
    if (c->macType == MAC_TYPE_QNL) {
        selection = static_cast<MMAC_FRAG_DESC**>(cfAllocate(flow, sizeof(MMAC_FRAG_DESC*)));
        if (selection == nullptr) return prvDrop(flow, d, d->node);
        *selection = d;
    } else if (prvmTxFlagsSelection(c, flow, d) != STATUS_SUCCESS) {
        // A frame without its rate and flags is not sent.
        return prvDrop(flow, d, d->node);
    }
    // Payloads live in flow memory because their events are handled after this function has
    // returned; locals would be gone by then.
    auto* msdu = static_cast<MMAC_FRAG_DESC**>(cfAllocate(flow, sizeof(MMAC_FRAG_DESC*)));
    // Both threshold payloads point at this one value: handlers of the threshold event lower it,
    // and the completing step reads the result.
    auto* threshold = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    auto* t1 = static_cast<MTX_FRAG_THRESHOLD*>(cfAllocate(flow, sizeof(MTX_FRAG_THRESHOLD)));
    auto* t2 = static_cast<MTX_FRAG_THRESHOLD*>(cfAllocate(flow, sizeof(MTX_FRAG_THRESHOLD)));
    if (msdu == nullptr || threshold == nullptr || t1 == nullptr || t2 == nullptr) {
        UTIL_ASSERT(false);
        return prvDrop(flow, d, d->node);
    }
    *msdu = d;
    *threshold = MTX_THRESHOLD_UNSET;
    *t1 = MTX_FRAG_THRESHOLD{d, threshold, p->tidIndex};
    *t2 = *t1;
    const ULONG ids[] = {MMAC_EV_TX_RATE_SELECTION, MMAC_EV_MSDU_PARAMS, MMAC_EV_FRAGMENTATION_THRESHOLD,
                         MMAC_EV_COMPLETE_FRAGMENTATION};
    void* const payloads[] = {selection, msdu, t1, t2};
    const ULONG lengths[] = {sizeof *selection, sizeof *msdu, sizeof *t1, sizeof *t2};
    // Skips the rate selection entry when there is none: three events are posted from index 1
    // instead of four from index 0.
    const ULONG first = selection != nullptr ? 0 : 1;
    if (!prvPostAll(flow, ids + first, payloads + first, lengths + first, 4 - first)) return prvDrop(flow, d, d->node);
    return STATUS_SUCCESS;
}

namespace {

// The flags selection of a block-ack frame: no next frame, no lifetime.
NTSTATUS prvmTxHTFlagsSelection(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    const NTSTATUS s = prvmTxFlagsSelection(c, flow, d);
    if (s != STATUS_SUCCESS) return s;
    HC_TX_RECORD& t = d->txRecord;
    // prvmTxFlagsSelection has just filled in next-frame flags and a station, and a lifetime for
    // probe responses, so these resets must come after it.
    t.txFlags &= ~TX_FLAG_8000;
    t.nextFrameLength = 0;
    t.nextFrameStation = 0;
    t.nextFrameSecurity = 0;
    t.nextFrameTxFlags = 0;
    t.nextFrameRate = 0;
    t.lifetime = MTX_LIFETIME_UNLIMITED;
    d->lifetime = MTX_LIFETIME_UNLIMITED;
    return STATUS_SUCCESS;
}

}  // namespace

// The road for frames under a block-ack agreement. Such a frame is not fragmented, so the list
// with its single entry is built here and the threshold events are left out.
NTSTATUS mtxHandleSchedAckTxPacket(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    auto* p = static_cast<MTX_TX_PACKET*>(event->payload);
    MMAC_FRAG_DESC* d = p != nullptr && event->length >= sizeof *p ? p->descriptor : nullptr;
    if (d == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (!prvSetUpDescriptor(c, flow, d)) return STATUS_SUCCESS;
    // The event's flag means the end of a burst on this road; mtxHandleTxPacket stores the same
    // field as the chain flag.
    d->endOfBurst = p->flag;
    UCHAR* header = prvHeader(d);
    // The header copied from the upper MAC could carry the More Fragments bit, which must be clear
    // on an undivided frame.
    prvSetFc(header, static_cast<USHORT>(prvFc(header) & ~MTX_FC_MORE_FRAGMENTS));
    d->lastFragment = 1;
    HTX_TX_RECORD* r = d->node->record;
    r->fragmentCount = 1;
    // Left empty here, unlike on the fragmenting road, which sets a bit for each fragment.
    r->fragmentBitmap = 0;
    d->txRecord.txFlags |= TX_FLAG_BA_SESSION;
    MMAC_FRAG_DESC** done = nullptr;
    if (c->macType == MAC_TYPE_QNL) {
        done = static_cast<MMAC_FRAG_DESC**>(cfAllocate(flow, sizeof(MMAC_FRAG_DESC*)));
        if (done == nullptr) return prvDrop(flow, d, d->node);
        *done = d;
    } else if (prvmTxHTFlagsSelection(c, flow, d) != STATUS_SUCCESS) {
        return prvDrop(flow, d, d->node);
    }
    auto* msdu = static_cast<MMAC_FRAG_DESC**>(cfAllocate(flow, sizeof(MMAC_FRAG_DESC*)));
    auto* list = static_cast<MMAC_FRAG_LIST*>(cfAllocate(flow, sizeof(MMAC_FRAG_LIST)));
    if (msdu == nullptr || list == nullptr) {
        UTIL_ASSERT(false);
        return prvDrop(flow, d, d->node);
    }
    *msdu = d;
    std::memset(list, 0, sizeof *list);
    list->fragments[0] = d;
    list->count = 1;
    list->interfaceId = r->panFrame;
    // The list is the payload of the last two events: the parameters step fills its descriptor,
    // then the ready step passes the same list on.
    const ULONG ids[] = {MMAC_EV_SCHED_ACK_TX_PACKET_DONE, MMAC_EV_MSDU_PARAMS, MMAC_EV_MPDU_PARAMS,
                         MMAC_EV_SCHED_ACK_MPDU_READY};
    void* const payloads[] = {done, msdu, list, list};
    const ULONG lengths[] = {sizeof *done, sizeof *msdu, sizeof *list, sizeof *list};
    const ULONG first = done != nullptr ? 0 : 1;
    if (!prvPostAll(flow, ids + first, payloads + first, lengths + first, 4 - first)) return prvDrop(flow, d, d->node);
    return STATUS_SUCCESS;
}

NTSTATUS mtxHandleMsduParams(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(MMAC_FRAG_DESC*)) return STATUS_WLAN_BAD_PARAMETER;
    // The payload is a pointer to the descriptor, not the descriptor itself, so the handler
    // changes the one that later steps see.
    MMAC_FRAG_DESC* d = *static_cast<MMAC_FRAG_DESC**>(event->payload);
    if (d == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // A QoS frame its rate selection gave the No Ack policy expects no acknowledgement.
    const UCHAR* h = prvHeader(d);
    const USHORT fc = prvFc(h);
    // The policy bits are read only for a plain QoS header, because just there does the QoS
    // Control field lie at the fixed offset.
    const bool noAck = prvIsData(fc) && (fc & MTX_FC_QOS) && d->macHeaderLength == MTX_QOS_HEADER &&
                       (h[MTX_QOS_CONTROL_AT] & MTX_QOS_ACK_POLICY) == MTX_QOS_ACK_POLICY_NO_ACK;
    if (!utilIsGroupAddress(h + 4) && !noAck) d->txRecord.txFlags |= TX_FLAG_ACK;
    return STATUS_SUCCESS;
}

NTSTATUS mtxHandleFragmentationThreshold(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* p = static_cast<MTX_FRAG_THRESHOLD*>(event->payload);
    if (p == nullptr || event->length < sizeof *p || p->descriptor == nullptr || p->threshold == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    // The configured threshold leaves out cipher expansion and FCS, while fragment lengths include
    // both. With 2304, an expansion of 8 and a 4-byte FCS the offer is 2316.
    const ULONG offer = prvOrd(prvContext(service), MIB_ORD_FRAGMENTATION_THRESHOLD) +
                        p->descriptor->securityExpansion + MTX_FCS_BYTES;
    // Only lowers the shared value, so the smallest offer wins whatever the order in which
    // handlers run.
    if (offer < *p->threshold) *p->threshold = offer;
    return STATUS_SUCCESS;
}

// Cuts one packet into descriptors whose on-air length stays within the threshold. Entry 0 is the
// caller's descriptor, shortened in place; later ones are allocated copies. On failure the copies
// are freed, but the first one's lengths may already be changed, so the caller must drop the
// packet.
NTSTATUS prvmTxGenerateFragments(MMAC_TX_CONTEXT*, CURRENT_FLOW*, const UCHAR* header, MMAC_FRAG_LIST* list,
                                 ULONG threshold, MMAC_FRAG_DESC* first) {
    if (header == nullptr || list == nullptr || first == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    list->fragments[0] = first;
    list->count = 1;
    ULONG total = 0;
    mTxUtilGetFragPayloadLen(first, &total);
    // 802.11 does not fragment group-addressed frames, as no acknowledgement would report a
    // missing piece.
    if (utilIsGroupAddress(header + 4)) {
        first->onAirLength = total;
        return STATUS_SUCCESS;
    }
    // The chain flag belongs to the end of the packet. It is cleared before the descriptor is
    // copied and given to the last fragment at the end.
    const UCHAR chain = first->chain;
    first->chain = 0;
    // Rounded down to an even number, so 2317 becomes 2316; 802.11 wants every fragment but the
    // last to have an even length.
    const ULONG limit = threshold & ~1u;
    NTSTATUS status = STATUS_SUCCESS;
    if (threshold < total && !prvIsMgmt(prvFc(header))) {
        // What the first fragment sends besides payload: MAC header and LLC bytes, cipher
        // expansion and FCS. The TX command and the pad sit in the buffer but are not sent.
        ULONG overhead = first->bufferLength + first->securityExpansion - first->hcTxLength - first->headerPad +
                         MTX_FCS_BYTES;
        const ULONG payload = static_cast<USHORT>(first->payloadLength);
        // A threshold that leaves no room for payload cannot be met.
        if (limit <= overhead) return STATUS_WLAN_BAD_PARAMETER;
        // Example: limit 1000, overhead 46, payload 1500, trailer 8, total 1554. Room is 954, so
        // the first fragment is 1000 bytes and 546 payload bytes plus the trailer remain. With a
        // later overhead of 38, the second is 46 + 546 = 592 bytes and ends the loop.
        const ULONG room = limit - overhead;
        // Three cases: the payload is cut at the room; payload and trailer both fit; or the
        // payload fits but the trailer does not, and then the trailer alone goes to another
        // fragment.
        ULONG firstPayload = payload;
        if (room < payload)
            firstPayload = room;
        else if (room - payload >= first->trailerLength)
            overhead += first->trailerLength;
        first->payloadLength = static_cast<int16_t>(firstPayload);
        first->onAirLength = overhead + firstPayload;
        ULONG remainingPayload = payload - firstPayload;
        // Counts payload and trailer still to be sent, so the loop can run once more after the
        // payload is used up.
        ULONG remaining = total - first->onAirLength;
        ULONG offset = static_cast<USHORT>(first->payloadOffset) + firstPayload;
        // Later fragments repeat the MAC header but not the LLC bytes, so their overhead is
        // smaller than the first one's.
        const ULONG later = first->macHeaderLength + first->securityExpansion + MTX_FCS_BYTES;
        while (remaining != 0) {
            // A remainder the descriptor cannot carry, a 17th fragment or a
            // threshold with no room would send a cut frame: none is sent.
            if (remaining > MTX_MAX_REMAINDER || list->count == MTX_MAX_FRAGMENTS || limit <= later) {
                UTIL_ASSERT(false);
                status = STATUS_WLAN_BAD_PARAMETER;
                break;
            }
            MMAC_FRAG_DESC* f = nullptr;
            OS_MEM_ALLOC(&f, sizeof(MMAC_FRAG_DESC), 0, MTX_FRAGMENT_TAG);
            if (f == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            // Copies the inline buffer too, so each fragment has its own TX command and header,
            // which the next steps edit separately.
            std::memcpy(f, first, sizeof *f);
            f->withFrame = 0;
            // This copy came from the general allocator, so it must not be returned to the
            // lookaside list.
            f->fromLookaside = 0;
            // Ends the buffer right after header and pad, which leaves out the LLC bytes that only
            // the first fragment carries.
            f->bufferLength = static_cast<USHORT>(first->hcTxLength + first->macHeaderLength + first->headerPad);
            f->llcOffset = 0;
            ULONG ov = later;
            const ULONG fragRoom = limit - ov;
            const ULONG pl = remainingPayload < fragRoom ? remainingPayload : fragRoom;
            ULONG consumed = pl;
            // The trailer goes in only with the end of the payload, when it fits whole and is
            // still owed. If the payload filled the previous fragment exactly, pl is 0 here and
            // the fragment carries just the trailer.
            if (pl == remainingPayload && fragRoom - pl >= first->trailerLength && remaining > pl) {
                ov += first->trailerLength;
                consumed += first->trailerLength;
            }
            f->onAirLength = ov + pl;
            f->payloadLength = static_cast<int16_t>(pl);
            f->payloadOffset = static_cast<int16_t>(offset);
            // Stored before the check below, so the clean-up loop frees this fragment too if the
            // check fails.
            list->fragments[list->count++] = f;
            // No progress would loop forever, and taking more than remains would wrap the unsigned
            // counter.
            if (consumed == 0 || consumed > remaining) {
                status = STATUS_WLAN_BAD_PARAMETER;
                break;
            }
            remaining -= consumed;
            remainingPayload -= pl;
            offset += pl;
        }
        if (status != STATUS_SUCCESS) {
            for (ULONG i = 1; i < list->count; ++i) OS_MEM_FREE(list->fragments[i], sizeof(MMAC_FRAG_DESC), 0);
            list->count = 1;
            first->chain = chain;
            return status;
        }
    } else {
        first->onAirLength = total;
    }
    list->fragments[list->count - 1]->chain = chain;
    return STATUS_SUCCESS;
}

NTSTATUS mtxHandleCompleteFragmentationEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    auto* p = static_cast<MTX_FRAG_THRESHOLD*>(event->payload);
    if (p == nullptr || event->length < sizeof *p || p->descriptor == nullptr || p->threshold == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    MMAC_FRAG_DESC* d = p->descriptor;
    HTX_NODE* node = d->node;
    HTX_TX_RECORD* r = node != nullptr ? node->record : nullptr;
    // A packet marked for a security drop is stopped here, before it uses up a sequence number.
    if (r == nullptr || (d->packetFlags & MTX_PKT_SECURITY_DROP)) return prvDrop(flow, d, node);
    UCHAR* header = prvHeader(d);
    const USHORT fc = prvFc(header);
    MIB_LOCK_SET set{};
    set.staTbl = c->header.staTbl;
    // Write access, because taking a sequence number changes the station's TID context.
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    UCHAR index = 0;
    PVOID station = prvReceiver(c, header, d->interfaceId, &index);
    UCHAR drop = 1;
    const NTSTATUS gate = prvmTxFilterPackets(&drop, c, header, d->interfaceId);
    if (gate != STATUS_SUCCESS || drop || station == nullptr) {
        // The lock is given up before the drop, whose handlers may run at once when no event can
        // be queued.
        imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
        prvDrop(flow, d, node);
        return gate;
    }
    USHORT sequence = 0;
    // Management frames keep 0 here; prvmTxFragMpduParams gives them the device-sequence flag
    // instead.
    if (!prvIsMgmt(fc)) {
        MMAC_STA_TX_FIELD* field = prvTxField(c, station);
        if (field != nullptr && p->tidIndex < TID_CONTEXT_COUNT)
            sequence = mmacTidContextAdvanceSequenceNumber(&field->tid[p->tidIndex]);
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    // Flow memory comes zeroed.
    auto* list = static_cast<MMAC_FRAG_LIST*>(cfAllocate(flow, sizeof(MMAC_FRAG_LIST)));
    if (list == nullptr) return prvDrop(flow, d, node);
    // The generator has freed its own fragments on failure, so a plain drop of the packet's
    // descriptor is enough.
    if (prvmTxGenerateFragments(c, flow, header, list, *p->threshold, d) != STATUS_SUCCESS)
        return prvDrop(flow, d, node);
    const ULONG n = list->count;
    for (ULONG i = 0; i < n; ++i) {
        MMAC_FRAG_DESC* f = list->fragments[i];
        UCHAR* h = prvHeader(f);
        // All fragments share the sequence number, and the low four bits hold the fragment number:
        // 0x1230 with fragment 2 gives 0x1232, stored as 0x32, 0x12. The number must therefore
        // arrive with those bits clear.
        const USHORT control = static_cast<USHORT>(sequence | i);
        h[kSeqControlOffset] = static_cast<UCHAR>(control);
        h[kSeqControlOffset + 1] = static_cast<UCHAR>(control >> 8);
        f->accessCategory = d->accessCategory;
        f->tidIndex = d->tidIndex;
        USHORT ffc = prvFc(h);
        // More Fragments is set on all but the last fragment and cleared there, since the copied
        // header may hold either value.
        if (i + 1 < n) {
            ffc |= MTX_FC_MORE_FRAGMENTS;
        } else {
            ffc &= static_cast<USHORT>(~MTX_FC_MORE_FRAGMENTS);
            f->lastFragment = 1;
        }
        prvSetFc(h, ffc);
    }
    UTIL_ASSERT(n != 0);
    r->fragmentCount = static_cast<USHORT>(n);
    r->fragmentBitmap = static_cast<UCHAR>((1u << n) - 1);
    r->fragmentsSent = r->failedFragments = r->retries = r->failureFlags = 0;
    list->interfaceId = r->panFrame;
    const ULONG ids[] = {MMAC_EV_MPDU_PARAMS, MMAC_EV_MPDU_READY};
    void* const payloads[] = {list, list};
    const ULONG lengths[] = {sizeof *list, sizeof *list};
    // From here on the extra fragments are owned by the list alone, so this failure needs
    // prvDropList, not prvDrop.
    if (!prvPostAll(flow, ids, payloads, lengths, 2)) return prvDropList(flow, list, r);
    return STATUS_SUCCESS;
}

namespace {

// apsd: U-APSD is on and the caller holds the variable-length table's lock.
void prvmTxFragMpduParams(MMAC_TX_CONTEXT* c, ULONG interfaceId, MMAC_FRAG_DESC* f, bool apsd) {
    HC_TX_RECORD& t = f->txRecord;
    UCHAR* header = prvHeader(f);
    const USHORT fc = prvFc(header);
    // Recomputes the on-air length, leaving out command and pad. For the first fragment of a
    // packet cut at 1000 this is 8 + 954 + 34 + 4 = 1000. The trailer is added for the last
    // fragment alone.
    ULONG length = f->securityExpansion + static_cast<USHORT>(f->payloadLength) + f->bufferLength - f->hcTxLength -
                   f->headerPad + MTX_FCS_BYTES;
    if (f->lastFragment) length += f->trailerLength;
    UCHAR index = 0;
    const bool group = utilIsGroupAddress(header + 4);
    PVOID station = nullptr;
    if (group) {
        t.txFlags = (t.txFlags & ~TX_FLAG_ACK) | TX_FLAG_DEVICE_SEQUENCE;
        station = prvBroadcastStation(c, interfaceId, &index);
    } else {
        t.txFlags |= TX_FLAG_ACK;
        if (prvIsMgmt(fc)) t.txFlags |= TX_FLAG_DEVICE_SEQUENCE;
        const USHORT control = static_cast<USHORT>(header[kSeqControlOffset] | header[kSeqControlOffset + 1] << 8);
        if (prvIsProbeResponse(fc)) {
            station = prvBroadcastStation(c, interfaceId, &index);
            // The flag goes on fragment 0 only, recognised by the low four bits of the sequence
            // control.
            if ((control & 0xF) == 0) t.txFlags |= TX_FLAG_PROBE_RESPONSE;
        } else {
            station = prvReceiver(c, header, interfaceId, &index);
        }
        // Remembered before the branches below change the protection bits, so they can still tell
        // a request made earlier in the chain from one they add themselves.
        const bool asked = (t.txFlags & TX_FLAG_PROTECTION) != 0;
        const ULONG ctsToSelf = prvOrd(c, MIB_ORD_CTS_TO_SELF);
        // A long frame, or either of the two ordinals being set, forces RTS over CTS-to-self. With
        // the default threshold of 1600, a frame of exactly 1600 bytes is included.
        if (length >= prvOrd(c, MIB_ORD_RTS_THRESHOLD) || prvOrd(c, MIB_ORD_AGG_FLAG_1539) != 0 ||
            prvOrd(c, MIB_ORD_AGG_FLAG_1540) != 0) {
            t.txFlags = (t.txFlags | TX_FLAG_RTS_BY_LENGTH | TX_FLAG_RTS) & ~TX_FLAG_CTS;
            if (asked) t.txFlags |= TX_FLAG_PROTECTION_ASKED;
        } else if (prvReg(c, MMAC_REG_FIXED_PROTECTION, 0) == 1 && !asked) {
            t.txFlags |= ctsToSelf != 0 ? TX_FLAG_CTS : TX_FLAG_RTS;
        } else if (asked) {
            if (ctsToSelf == 1 && (t.txFlags & TX_FLAG_RTS)) t.txFlags = (t.txFlags & ~TX_FLAG_RTS) | TX_FLAG_CTS;
            t.txFlags |= TX_FLAG_PROTECTION_ASKED;
        }
    }
    // Without a station the index has no meaning, so the station already in the command stays.
    if (station != nullptr) t.stationId = index;
    if (fc & MTX_FC_MORE_FRAGMENTS) t.txFlags |= TX_FLAG_MORE_FRAGMENTS;
    if (f->macHeaderLength == MTX_QOS_HEADER) {
        // QoS Control is the last two bytes of the plain QoS header. The TID in it is copied to
        // the command, and group frames get their acknowledgement policy rewritten.
        UCHAR* qos = header + MTX_QOS_HEADER - 2;
        t.tid = qos[0] & MTX_QOS_TID;
        if (group) qos[0] = static_cast<UCHAR>((qos[0] | MTX_QOS_NO_ACK) & ~MTX_QOS_ACK_POLICY_BIT1);
    } else {
        t.txFlags |= TX_FLAG_DEVICE_SEQUENCE;
    }
    t.txFlags &= ~TX_FLAG_CLEARED_PER_MPDU;
    t.nextFrameLength = 0;
    if (prvReg(c, MMAC_REG_BT_IGNORE_ALL, 0) == 1) t.txFlags |= TX_FLAG_BT_IGNORE;
    const USHORT subtype = prvMgmtSubtype(fc);
    if (prvIsMgmt(fc))
        t.pmFrameTimeout = static_cast<USHORT>(
            subtype == MTX_FC_ASSOC_REQ || subtype == MTX_FC_REASSOC_REQ || subtype == MTX_FC_AUTH ? kPmTimeoutAssoc
                                                                                                : kPmTimeoutMgmt);
    else
        t.pmFrameTimeout = 0;
    t.burstDuration = 0;
    if (apsd) {
        PVOID value = nullptr;
        // The record may be absent or too short. The length is checked before the copy, and a TID
        // of 8 or more is left out.
        if (mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_APSD_CONFIG, &value) == STATUS_SUCCESS &&
            value != nullptr && mibRecordGetLength(value) >= sizeof(APSD_CMD) && t.tid < 8) {
            // The record's words by TID: the frame's access category.
            ULONG words[sizeof(APSD_CMD) / sizeof(ULONG)];
            std::memcpy(words, value, sizeof words);
            const ULONG ac = t.tid < sizeof words / sizeof words[0] ? words[t.tid] : 0;
            const ULONG mode = prvReg(c, MMAC_REG_APSD_TRIGGER_MODE, kApsdTriggerModeDefault);
            if (mode == kApsdTriggerModeQueues) {
                // In this mode a registry mask picks the triggering categories: a mask of 0xC with
                // category 2 tests 0x4 and sets the trigger.
                if (ac < 32 && (prvReg(c, MMAC_REG_APSD_TRIGGER_QUEUES, 0) & (1u << ac))) f->uapsdTrigger = 1;
            } else if (ac == 2 || ac == 3) {
                t.pmFrameTimeout = kPmTimeoutApsd;
            }
        }
    }
    t.length = static_cast<USHORT>(length);
}

}  // namespace

NTSTATUS mtxHandleMpduParams(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    auto* list = static_cast<MMAC_FRAG_LIST*>(event->payload);
    // The count is checked against the array size before the loop uses it as an index bound.
    if (list == nullptr || event->length < sizeof *list || list->count > MTX_MAX_FRAGMENTS)
        return STATUS_WLAN_BAD_PARAMETER;
    // The U-APSD record is a variable-length value: its lock joins the set
    // only when U-APSD is on (the ordinal is read without a lock).
    const bool apsd = prvOrd(c, MIB_ORD_APSD_ENABLED) != 0;
    MIB_LOCK_SET set{};
    set.staTbl = c->header.staTbl;
    if (apsd) set.ordVarLenTbl = c->header.ordVarLenTbl;
    // One lock covers all fragments, because the per-fragment step looks up stations and may read
    // the U-APSD record. Both roads of the chain end up here.
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    for (ULONG i = 0; i < list->count; ++i)
        if (list->fragments[i] != nullptr) prvmTxFragMpduParams(c, list->interfaceId, list->fragments[i], apsd);
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}

// Chooses rate, protection and retry limits for a descriptor whose header is already in its
// buffer. A failure means the frame has no usable rate, and callers drop it.
NTSTATUS prvmTxFlagsSelection(MMAC_TX_CONTEXT* c, CURRENT_FLOW*, MMAC_FRAG_DESC* d) {
    if (c == nullptr || d == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HC_TX_RECORD& t = d->txRecord;
    UCHAR* header = prvHeader(d);
    const USHORT fc = prvFc(header);
    MIB_LOCK_SET set{};
    set.staTbl = c->header.staTbl;
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    // A missing or short RXON record leaves the flags at 0, which simply turns off the 802.11g
    // protection further down.
    ULONG rxonFlags = 0;
    PVOID sent = nullptr;
    if (mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_RXON_SENT, &sent) == STATUS_SUCCESS && sent != nullptr &&
        mibRecordGetLength(sent) >= sizeof(RXON_CMD))
        rxonFlags = static_cast<const RXON_CMD*>(sent)->flags;
    const bool group = utilIsGroupAddress(header + 4);
    // Probe responses take the broadcast entry like group frames, since the asking peer need not
    // have an entry.
    const UCHAR* key = group || prvIsProbeResponse(fc) ? kBroadcast : header + 4;
    PVOID station = nullptr;
    UCHAR index = 0;
    // A unicast receiver without an entry falls back to the broadcast entry and its rates; the
    // selection fails only if that is missing too.
    if (mibStaTblGet(c->header.staTbl, key, d->interfaceId, &station, &index) != STATUS_SUCCESS || station == nullptr)
        if (mibStaTblGet(c->header.staTbl, kBroadcast, d->interfaceId, &station, &index) != STATUS_SUCCESS)
            station = nullptr;
    PVOID lq = nullptr;
    if (station == nullptr ||
        mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_LINK_QUALITY, station, &lq) != STATUS_SUCCESS || lq == nullptr) {
        imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    const RS_TX_RATES* rates = rsStationTxRates(lq);
    ULONG rate = 0;
    UCHAR rateByte = 0;
    // Type bits 0xC are neither management, control nor data, so no rate applies. The lock has to
    // be released on this exit as well.
    if ((fc & MTX_FC_TYPE) == 0xC) {
        imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    // EAPOL frames are data by type but take the management rate, unless the registry setting says
    // otherwise.
    const bool eapolAtMgmtRate =
        (d->packetFlags & HTX_FLAG_EAPOL) != 0 && prvReg(c, MMAC_REG_OVERRIDE_EAPOL_RATE, 0) == 0;
    if (!prvIsData(fc) || eapolAtMgmtRate) {
        rate = rates->mgmtRate;
        rateByte = rates->mgmtIndex;
    } else {
        rate = rates->dataRate;
        rateByte = rates->dataIndex;
    }
    // Replaces the rate code in the low byte and keeps the flags above it: 0x420A becomes 0x420D.
    if (prvIsMgmt(fc) && (d->packetFlags & HTX_FLAG_MGMT_OPTION)) rate = (rate & ~0xFFu) | kMgmtOptionRateCode;
    d->rateCopy = rate;
    t.rate = rate;
    t.rateTableByte = rateByte;
    t.txFlags |= TX_FLAG_STA_RATE;
    t.nextFrameTxFlags |= TX_FLAG_STA_RATE;
    t.nextFrameStation = index;
    // The rates point into the station record, so the values are copied out before the lock goes.
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);

    ULONG rts = kRetryRts, data = kRetryData;
    if (prvIsProbeResponse(fc)) {
        rts = data = kRetryProbe;
        t.lifetime = kProbeLifetime;
        d->lifetime = kProbeLifetime;
    } else if (fc == MTX_FC_BAR_PLAIN) {
        data = t.dataRetryLimit;
    }
    // Replaces both limits chosen above, including those of probe responses.
    if (c->lowPower) rts = data = kRetryLowPower;
    // Adds protection for OFDM rates when the active RXON asks for it, but not to group frames or
    // where RTS or CTS is already set.
    if (!group && (rxonFlags & RXON_FLG_TGG_PROTECT) && !(t.txFlags & TX_FLAG_PROTECTION)) {
        UCHAR ofdm = 0, bit = 0;
        utilGetRateMaskBit(rate & 0xFF, &ofdm, &bit);
        if (ofdm && !(rate & 0x100)) t.txFlags |= prvOrd(c, MIB_ORD_CTS_TO_SELF) != 0 ? TX_FLAG_CTS : TX_FLAG_RTS;
    }
    const USHORT subtype = prvMgmtSubtype(fc);
    if (prvIsMgmt(fc) && (subtype == MTX_FC_ASSOC_REQ || subtype == MTX_FC_REASSOC_REQ || subtype == MTX_FC_AUTH ||
                          subtype == MTX_FC_DEAUTH) &&
        (t.txFlags & TX_FLAG_RTS))
        t.txFlags = (t.txFlags & ~TX_FLAG_RTS) | TX_FLAG_CTS;
    // Must follow the low-power and probe choices, because it replaces their data limit with no
    // retries.
    if (prvIsData(fc) && (d->packetFlags & HTX_FLAG_PAN_PS_DELIVERY)) {
        t.txFlags |= TX_FLAG_PAN_PS_DELIVERY;
        data = 0;
    }
    // The ordinal overrides the protection chosen so far: 0 removes it, 1 forces RTS, 2 forces
    // CTS, and the unset value leaves it alone. Anything else fails the selection, so the frame is
    // dropped.
    switch (const ULONG forced = prvOrd(c, MIB_ORD_SV_TX_PARAM_1)) {
        case 0: t.txFlags &= ~TX_FLAG_PROTECTION; break;
        case 1: t.txFlags = (t.txFlags | TX_FLAG_RTS) & ~TX_FLAG_CTS; break;
        case 2: t.txFlags = (t.txFlags | TX_FLAG_CTS) & ~TX_FLAG_RTS; break;
        case MIB_ORD_SV_TX_PARAM_UNSET: break;
        default: (void)forced; return STATUS_WLAN_BAD_REQUEST;
    }
    // A forced limit replaces the data limit picked above, whatever its source, but still passes
    // the cap that follows.
    const ULONG forcedRetry = prvOrd(c, MIB_ORD_SV_TX_PARAM_4);
    if (forcedRetry != MIB_ORD_SV_TX_PARAM_UNSET) data = forcedRetry;
    // A BlockAckReq keeps the limit its builder gave it.
    if (data > kRetryCap && fc != MTX_FC_BAR_PLAIN) data = kRetryCap;
    t.rtsRetryLimit = static_cast<UCHAR>(rts);
    t.dataRetryLimit = static_cast<UCHAR>(data);
    return STATUS_SUCCESS;
}
