// MmacTxService, the control side: the TX gate and the life-cycle handlers
// that open and close it, the coexistence command sent when an interface
// loses its association, the queue configuration and the transmit OIDs.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacpanclient.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmactx/mmactx.h"
#include "tesk/teskrun.h"

namespace {

// Device types that mtxHandleRxonSent counts as PAN. With any other value in the sent RXON, the
// handler works on the station flag and flushes station records.
constexpr UCHAR kDeviceTypePanA = 7, kDeviceTypePanB = 8;
// The two reset levels that make mtxHandleResetInit flush. With any other level, including the 0
// that mTxUtilGetResetLevel returns when it finds no record, the gate closes but queued packets
// stay.
constexpr ULONG kResetReduced = 2, kResetTiming = 3;
// Key types that prvmTxFlushQueues passes to mibStaTblGetAllRecords to choose the station records
// it walks.
constexpr ULONG kKeyStation = 0, kKeyPan = 1, kKeyAll = 2;
// Both bounds are inclusive: a set request for 256 or 2346 is accepted, while 255 and 2347 are
// refused.
constexpr ULONG kFragThresholdMin = 256, kFragThresholdMax = 2346;

// The cast works only while the SERVICE_HEADER is the first member of MMAC_TX_CONTEXT, so nothing
// may be placed in front of it.
MMAC_TX_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<MMAC_TX_CONTEXT*>(s); }

// Guards gateMode, panOpen and staOpen when they are written. NdisAcquireSpinLock raises the IRQL
// to DISPATCH_LEVEL, so code between lock and unlock must stay short and must not wait. The
// handlers therefore unlock before they send commands or flush.
void prvLock(MMAC_TX_CONTEXT* c) { NdisAcquireSpinLock(&c->lock); }
void prvUnlock(MMAC_TX_CONTEXT* c) { NdisReleaseSpinLock(&c->lock); }

// Mode and flags under the service lock.
void prvSetGate(MMAC_TX_CONTEXT* c, ULONG mode, bool clearFlags) {
    // Mode and flags change in one critical section, so another holder of the lock can't see a new
    // mode together with old flags.
    prvLock(c);
    c->gateMode = mode;
    if (clearFlags) {
        c->panOpen = 0;
        c->staOpen = 0;
    }
    prvUnlock(c);
}

// Tells the flow that this service has finished its step, with an event that carries no payload.
// The post's status becomes the handler's result, so a failed post is reported to the handler's
// caller.
NTSTATUS prvSetupComplete(CURRENT_FLOW* flow) {
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// The OID argument check shared by the four Native 802.11 OIDs: 0 to go on.
NTSTATUS prvCheckU32Oid(const OID_REQUEST_BLOCK* b) { return mTxCheckOidArguments(b, sizeof(ULONG)); }

// The OID request of an OID event for the handler's event; null when it is not.
OID_REQUEST_BLOCK* prvOidBlock(FP_EVENT* event, ULONG expected) {
    // The id is compared before the payload is cast, because the payload is an OID_REQUEST_BLOCK
    // only for the expected event. The length test keeps later field reads inside the payload.
    if (event == nullptr || event->id != expected || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK))
        return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(event->payload);
}

// Reports a finished request: count bytes moved and none still needed. Both pointers may be null
// here, since mTxCheckOidArguments insists on bytesNeeded but not on bytesDone.
void prvDone(OID_REQUEST_BLOCK* b, ULONG count) {
    if (b->bytesDone != nullptr) *b->bytesDone = count;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = 0;
}

// A u32 OID answered from, or stored into, an ordinal (value transforms aside).
NTSTATUS prvU32Oid(MMAC_TX_CONTEXT* c, FP_EVENT* event, ULONG expected, ULONG ordinal) {
    // Order matters: the block is validated first, then its buffer and length, and only then is
    // the buffer touched. A failure on the way returns before the ordinal table is read or
    // written.
    OID_REQUEST_BLOCK* b = prvOidBlock(event, expected);
    if (b == nullptr) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = prvCheckU32Oid(b);
    if (s != STATUS_SUCCESS) return s;
    // Starting at 0 gives a get request a defined answer even if the table lookup fails, as its
    // status is not checked.
    ULONG value = 0;
    if (adlIsGet(b->requestType)) {
        mibOrdTblGet(c->header.ordTbl, ordinal, &value);
        std::memcpy(b->buffer, &value, sizeof value);
    } else {
        // Reached by set and by method requests, since the argument check lets both through.
        // memcpy is used because the caller's buffer need not be aligned for a ULONG.
        std::memcpy(&value, b->buffer, sizeof value);
        mibOrdTblSet(c->header.ordTbl, ordinal, value);
    }
    prvDone(b, sizeof value);
    return STATUS_SUCCESS;
}

NTSTATUS prvQueuesConfig(MMAC_TX_CONTEXT* c, const UCHAR* queues, const UCHAR* fifos, ULONG count,
                         UCHAR mode) {
    // The transport context is fetched on each call, and nothing is configured without it.
    TESK_CONTEXT* tesk = fpGetTesk(c->header.fp);
    if (tesk == nullptr) {
        UTIL_ASSERT(tesk != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    // queues[i] and fifos[i] form a pair, so both arrays need at least count entries. The same
    // mode goes into the scheduled field of each queue.
    for (ULONG i = 0; i < count; ++i) {
        TX_QUEUE_CONFIG q{};
        q.fifo = fifos[i];
        q.scheduled = mode;
        q.active = 1;
        const NTSTATUS s = teskQueueConfig(tesk, queues[i], &q);
        // The first failure ends the loop. Queues configured before it keep their setup, as
        // nothing is rolled back.
        if (s != STATUS_SUCCESS) {
            LOG_TRACE();
            return s;
        }
    }
    return STATUS_SUCCESS;
}

// Completion callback for the coexistence command. It is empty because no state here depends on
// the answer; mtxHandleRxonSent goes on to its flush without waiting for it.
void prvCommandDone(PVOID, const HOST_CMD_HDR*, TFD_CMD_SLOT_WORDS*) {}

}  // namespace

NTSTATUS mTxCheckOidArguments(const OID_REQUEST_BLOCK* b, ULONG bytes) {
    // bytesNeeded must be valid even for a request that is long enough, because the short-buffer
    // path below writes through it.
    if (b->buffer == nullptr || b->bytesNeeded == nullptr) return STATUS_WLAN_BAD_REQUEST;
    // A request shorter than bytes gets the required size back. With bytes 4 and length 2,
    // bytesNeeded becomes 4; a get then returns NDIS_STATUS_BUFFER_OVERFLOW and a set or method
    // STATUS_WLAN_LENGTH_MISMATCH. A request of no known type is refused whatever its length.
    if (adlIsGet(b->requestType) || adlIsSet(b->requestType) || adlIsMethod(b->requestType)) {
        if (b->length >= bytes) return STATUS_SUCCESS;
        *b->bytesNeeded = bytes;
        return adlIsGet(b->requestType) ? NDIS_STATUS_BUFFER_OVERFLOW : STATUS_WLAN_LENGTH_MISMATCH;
    }
    return STATUS_WLAN_BAD_REQUEST;
}

// ---- TX gate ------------------------------------------------------------------------------------------
NTSTATUS prvmTxFilterPackets(UCHAR* drop, MMAC_TX_CONTEXT* c, const UCHAR* header, ULONG isPan) {
    // On this path drop is left unwritten, so a caller must look at the status before it uses the
    // verdict.
    if (drop == nullptr || c == nullptr || header == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The frame type sits in the first byte of the 802.11 frame control field, so one byte of the
    // header is enough to tell management frames apart.
    const bool mgmt = (header[0] & MTX_FC_TYPE) == MTX_FC_TYPE_MGMT;
    // An open gate passes management frames at once and other frames by the flag of their own
    // interface. With staOpen 1 and panOpen 0, a station data frame gets drop 0 and a PAN data
    // frame drop 1. Any mode without a case of its own drops everything, management frames
    // included.
    switch (c->gateMode) {
        case MTX_GATE_OPEN:
            *drop = mgmt || (isPan ? c->panOpen : c->staOpen) ? 0 : 1;
            break;
        case MTX_GATE_MGMT_ONLY:
            *drop = mgmt ? 0 : 1;
            break;
        default:
            *drop = 1;
            break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mtxHandleSetupEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The flags are left as they are here, unlike after a reset. They have no effect in this mode,
    // since the filter reads them only when the gate is open.
    prvSetGate(prvContext(service), MTX_GATE_MGMT_ONLY, false);
    return prvSetupComplete(flow);
}

NTSTATUS mtxHandleResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // A reset ends the associations, so both flags are cleared and data stays blocked until an
    // associated RXON or a PAN client association opens the gate again.
    prvSetGate(prvContext(service), MTX_GATE_MGMT_ONLY, true);
    return prvSetupComplete(flow);
}

NTSTATUS mtxHandleRadioOnEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Management frames must pass before any association exists, as the association itself is made
    // with them. No setup event is posted here, unlike in the setup and reset handlers.
    prvSetGate(prvContext(service), MTX_GATE_MGMT_ONLY, true);
    return STATUS_SUCCESS;
}

NTSTATUS mtxHandleRadioOffEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    // The gate closes before the flush. In the other order, packets accepted between the two steps
    // would be queued behind the flush and stay there.
    prvSetGate(c, MTX_GATE_CLOSED, true);
    return prvmTxFlushQueues(c, flow, kKeyAll);
}

NTSTATUS mtxHandleResetInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    // Closed before the level is read, so that the filter refuses new packets for every kind of
    // reset, whether or not a flush follows.
    prvSetGate(c, MTX_GATE_CLOSED, true);
    const ULONG kind = mTxUtilGetResetLevel(&c->header);
    if (kind == kResetReduced || kind == kResetTiming) return prvmTxFlushQueues(c, flow, kKeyAll);
    return STATUS_SUCCESS;
}

NTSTATUS mtxHandleRxonSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    // A local copy lets the handler release the table lock before it takes the service lock, so
    // the two are not nested here.
    RXON_CMD rxon{};
    bool have = false;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    PVOID sent = nullptr;
    // The length test keeps the memcpy from reading past a record shorter than RXON_CMD. A record
    // that is absent or too short ends in a trace and success, with the gate unchanged.
    if (mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_RXON_SENT, &sent) == STATUS_SUCCESS && sent != nullptr &&
        mibRecordGetLength(sent) >= sizeof rxon) {
        std::memcpy(&rxon, sent, sizeof rxon);
        have = true;
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    if (!have) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    const bool pan = rxon.deviceType == kDeviceTypePanA || rxon.deviceType == kDeviceTypePanB;
    prvLock(c);
    // A closed gate stays closed here. An RXON reported after radio off or reset init must not let
    // traffic through again; the mode has to return to MTX_GATE_MGMT_ONLY first.
    if (c->gateMode != MTX_GATE_OPEN && c->gateMode != MTX_GATE_MGMT_ONLY) {
        prvUnlock(c);
        return STATUS_SUCCESS;
    }
    // For a PAN RXON the mode opens but panOpen is not set, so PAN data is still dropped until
    // mTxPanClientAssociation reports a client. For a station RXON the association itself is
    // enough.
    if (rxon.filterFlags & RXON_FILTER_ASSOCIATED) {
        c->gateMode = MTX_GATE_OPEN;
        if (!pan) c->staOpen = 1;
        prvUnlock(c);
        return STATUS_SUCCESS;
    }
    // Only the interface that lost its association is shut. If the PAN closes while staOpen is 1,
    // the mode stays MTX_GATE_OPEN and station data keeps flowing.
    if (pan)
        c->panOpen = 0;
    else
        c->staOpen = 0;
    c->gateMode = (c->panOpen || c->staOpen) ? MTX_GATE_OPEN : MTX_GATE_MGMT_ONLY;
    prvUnlock(c);
    // A coexistence command that can't be built or sent is traced at most. The flush below must
    // still run, because packets for the lost association would otherwise stay queued.
    HOST_CMD cmd{};
    if (prvmTxBuildBtConfigCmd(c, flow, &cmd) == STATUS_SUCCESS &&
        mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, prvCommandDone, __func__) != STATUS_SUCCESS)
        LOG_TRACE();
    return prvmTxFlushQueues(c, flow, pan ? kKeyPan : kKeyStation);
}

NTSTATUS prvmTxBuildBtConfigCmd(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, HOST_CMD* out) {
    // The payload is allocated from the flow and not freed here, and out refers to it rather than
    // holding a copy. It therefore has to stay valid for as long as the command uses it.
    auto* bt = static_cast<HC_BT_CONFIG_CMD*>(cfAllocate(flow, sizeof(HC_BT_CONFIG_CMD)));
    if (bt == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // v starts as the fallback, so a registry row whose read writes nothing yields the default.
    // The UCHAR fields keep the low 8 bits: a row value of 300 would become 44.
    auto reg = [c](ULONG row, ULONG fallback) {
        ULONG v = fallback;
        mibRegTblGet(c->header.regTbl, row, &v);
        return v;
    };
    bt->enableFlags = static_cast<UCHAR>(reg(MMAC_REG_BT_ENABLE_FLAGS, 3));
    bt->leadTime = static_cast<UCHAR>(reg(MMAC_REG_BT_LEAD_TIME, 30));
    bt->maxKill = static_cast<UCHAR>(reg(MMAC_REG_BT_MAX_KILL, 5));
    bt->reserved = 0;
    bt->killAckMask = reg(MMAC_REG_BT_KILL_ACK_MASK, 0);
    bt->killCtsMask = reg(MMAC_REG_BT_KILL_CTS_MASK, 0);
    out->id = HC_BT_CONFIG;
    out->length = sizeof(HC_BT_CONFIG_CMD);
    out->payload = bt;
    out->callerWord = 0;
    out->flow = flow;
    return STATUS_SUCCESS;
}

NTSTATUS mTxPanClientAssociation(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    OID_REQUEST_BLOCK* b = prvOidBlock(event, MMAC_EV_PAN_CLIENT_ASSOCIATION);
    if (b == nullptr) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = prvCheckU32Oid(b);
    if (s != STATUS_SUCCESS) return s;
    // The argument check also admits get and method requests, but this OID has a meaning only as a
    // set.
    if (!adlIsSet(b->requestType)) return STATUS_UNSUCCESSFUL;
    ULONG value = 0;
    std::memcpy(&value, b->buffer, sizeof value);
    prvLock(c);
    // Any nonzero value counts as associated. The mode follows from both flags, so a value of 0
    // leaves the gate open for data when staOpen is 1 and falls back to management frames when it
    // is 0.
    c->panOpen = value != 0 ? 1 : 0;
    c->gateMode = (c->panOpen || c->staOpen) ? MTX_GATE_OPEN : MTX_GATE_MGMT_ONLY;
    prvUnlock(c);
    prvDone(b, sizeof value);
    return STATUS_SUCCESS;
}

// ---- Queue configuration -------------------------------------------------------------------------------
NTSTATUS mtxQueuesConfigTvk(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Stored as u16 words: the queue is the word, its FIFO the word's low byte.
    static const USHORT kTable[9] = {1, 0, 2, 3, 5, 4, 6, 7, 0x0100};
    UCHAR queues[4], fifos[4];
    // The first four words give queues 1, 0, 2 and 3, each tied to the FIFO of the same number.
    // They are passed on with scheduled set to 0.
    for (ULONG i = 0; i < 4; ++i) {
        queues[i] = static_cast<UCHAR>(kTable[i]);
        fifos[i] = static_cast<UCHAR>(kTable[i] & 0xFF);
    }
    return prvQueuesConfig(prvContext(service), queues, fifos, 4, 0);
}

NTSTATUS mtxQueuesConfigVln(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Read the two tables by column. Queues 0 to 3 use the FIFO of their own number, then 4 goes
    // to FIFO 0, 5 to 4, 6 to 2, 7 to 5 and 8 to 4. Several queues thus share a FIFO. All nine are
    // set up with scheduled 1.
    static const UCHAR kQueues[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    static const UCHAR kFifos[9] = {0, 1, 2, 3, 0, 4, 2, 5, 4};
    return prvQueuesConfig(prvContext(service), kQueues, kFifos, 9, 1);
}

// ---- OIDs -------------------------------------------------------------------------------------------------
NTSTATUS mtxHandleOidCtsToSelf(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    OID_REQUEST_BLOCK* b = prvOidBlock(event, MMAC_EV_OID_ZELVO_CTS_TO_SELF);
    if (b == nullptr) return STATUS_UNSUCCESSFUL;
    // This OID carries one byte instead of a ULONG, so it does its own checks. bytesDone is
    // required too, since it is written below without a null test.
    if (b->bytesDone == nullptr || b->bytesNeeded == nullptr || b->buffer == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (adlIsGet(b->requestType)) {
        if (b->length == 0) {
            *b->bytesNeeded = 1;
            return STATUS_WLAN_LENGTH_MISMATCH;
        }
        ULONG v = 0;
        mibOrdTblGet(c->header.ordTbl, MIB_ORD_CTS_TO_SELF, &v);
        *static_cast<UCHAR*>(b->buffer) = static_cast<UCHAR>(v);
        *b->bytesDone = 1;
        return STATUS_SUCCESS;
    }
    if (adlIsSet(b->requestType)) {
        // The value is the buffer's first byte: an empty buffer has none.
        if (b->length == 0) {
            *b->bytesNeeded = 1;
            return STATUS_WLAN_LENGTH_MISMATCH;
        }
        *b->bytesDone = 0;
        *b->bytesNeeded = 0;
        // The value is stored in the ordinal first and then carried into the RXON record. If the
        // second step fails, its status is returned but the ordinal keeps the new value.
        const UCHAR v = *static_cast<const UCHAR*>(b->buffer);
        mibOrdTblSet(c->header.ordTbl, MIB_ORD_CTS_TO_SELF, v);
        return mtxSetCtsToSelfInRxOnCmd(c, flow, v);
    }
    return STATUS_SUCCESS;
}

NTSTATUS mtxSetCtsToSelfInRxOnCmd(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, ULONG value) {
    // For a MAC type outside this inclusive range the RXON is left alone and the call succeeds, so
    // the set request ends with just the ordinal changed.
    if (c->macType < MAC_TYPE_VLN || c->macType > MAC_TYPE_FRV) return STATUS_SUCCESS;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    // Write access is needed because the record is changed in place through the pointer from the
    // table, which is used only while the lock is held.
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    PVOID record = nullptr;
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    if (mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_RXON, &record) == STATUS_SUCCESS && record != nullptr &&
        mibRecordGetLength(record) >= sizeof(RXON_CMD))
        s = mUtilSetRxOnCtsToSelf(c->header.mib, value, static_cast<RXON_CMD*>(record));
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    // Posted after the lock is released and only when the record was really changed, so a handler
    // of the event can take the table lock itself.
    if (s == STATUS_SUCCESS) cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0);
    return s;
}

NTSTATUS mTxDot11MpduMaxLengthEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* b = prvOidBlock(event, MMAC_EV_OID_DOT11_MPDU_MAX_LENGTH);
    if (b == nullptr) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = prvCheckU32Oid(b);
    if (s != STATUS_SUCCESS) return s;
    if (!adlIsGet(b->requestType)) return STATUS_UNSUCCESSFUL;
    const ULONG v = MTX_MPDU_MAX_LENGTH;
    std::memcpy(b->buffer, &v, sizeof v);
    prvDone(b, sizeof v);
    return STATUS_SUCCESS;
}

NTSTATUS mTxDot11FragmentationThresholdEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    OID_REQUEST_BLOCK* b = prvOidBlock(event, MMAC_EV_OID_DOT11_FRAGMENTATION_THRESHOLD);
    if (b == nullptr) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = prvCheckU32Oid(b);
    if (s != STATUS_SUCCESS) return s;
    ULONG v = 0;
    if (adlIsGet(b->requestType)) {
        mibOrdTblGet(c->header.ordTbl, MIB_ORD_FRAGMENTATION_THRESHOLD, &v);
        v += MTX_FRAG_THRESHOLD_BIAS;
        std::memcpy(b->buffer, &v, sizeof v);
    } else {
        std::memcpy(&v, b->buffer, sizeof v);
        // Checked before the store, so a refused value leaves the old threshold in place.
        if (v < kFragThresholdMin || v > kFragThresholdMax) return STATUS_WLAN_BAD_REQUEST;
        // The ordinal holds the threshold less MTX_FRAG_THRESHOLD_BIAS, and the get branch adds it
        // back. Both must use the same bias, or a value set here would read back differently.
        mibOrdTblSet(c->header.ordTbl, MIB_ORD_FRAGMENTATION_THRESHOLD, v - MTX_FRAG_THRESHOLD_BIAS);
    }
    prvDone(b, sizeof v);
    return STATUS_SUCCESS;
}

NTSTATUS mTxDot11RtsThresholdEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvU32Oid(prvContext(service), event, MMAC_EV_OID_DOT11_RTS_THRESHOLD, MIB_ORD_RTS_THRESHOLD);
}

NTSTATUS mDot11AutoConfigEnabled(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvU32Oid(prvContext(service), event, MMAC_EV_OID_DOT11_AUTO_CONFIG_ENABLED,
                     MIB_ORD_AUTO_CONFIG_ENABLED);
}

// ---- Flush -----------------------------------------------------------------------------------------------
// Every TID context of a station fails what it still queues.
void mTxFlushPackets(MMAC_STA_TX_FIELD* field, CURRENT_FLOW* flow) {
    if (field == nullptr) return;
    // Covers all TID_CONTEXT_COUNT contexts, so management and PAN group packets are flushed along
    // with the ordinary TIDs.
    for (ULONG i = 0; i < TID_CONTEXT_COUNT; ++i) mmacTidContextFlushPackets(&field->tid[i], flow);
}

NTSTATUS prvmTxFlushQueues(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, ULONG keyType) {
    MIB_LOCK_SET set{};
    // The station table stays locked for writing through the whole walk, because the TX fields are
    // changed in place and the iterator's records must not move meanwhile.
    set.staTbl = c->header.staTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    MIB_RECORD_ITERATOR* it = nullptr;
    // If no iterator is obtained, there is nothing to flush and the function still returns
    // success. A record without a TX field is skipped and the walk goes on with the next.
    if (mibStaTblGetAllRecords(c->header.staTbl, keyType, &it, MTX_CONTEXT_TAG) == STATUS_SUCCESS && it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS;
             s = mibRecordIteratorMoveNext(it, &record)) {
            PVOID f = nullptr;
            if (mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_TX, record, &f) != STATUS_SUCCESS || f == nullptr)
                continue;
            auto* field = static_cast<MMAC_STA_TX_FIELD*>(f);
            mTxFlushPackets(field, flow);
            // A flushed PAN client has no PS-Poll left to answer.
            PVOID m = nullptr;
            if (keyType == kKeyPan &&
                mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_MAIN, record, &m) == STATUS_SUCCESS && m != nullptr) {
                MMAC_PAN_CLIENT_WORDS* pan = mmacPanClientWords(m);
                pan->psPollReleases = 0;
                pan->psPollAnswered = 0;
            }
        }
        // The iterator is released while the table lock is still held, and just when one was
        // obtained.
        mibRecordIteratorFree(it);
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}
