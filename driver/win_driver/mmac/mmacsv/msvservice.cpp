// The diagnostic service: its object, the raw host commands and their
// response slots, the driver reset, object identifiers, the requests it hands
// on to other services, the crystal timing and the text views.
#include "mmac/mmacsv/msv.h"
#include "mmac/mmacal/mmacutil.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "tesk/mhiff.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

namespace {

// Answers diagnostic requests that arrive as flow-processor events, each carrying a request block
// that points at the requester's buffer and byte counts. msvAddService creates the object and
// registers just the init event; when that arrives, msvInit registers this table, which routes the
// other events. Most handlers first validate the block and its length, then either talk to the
// device through the TESK context or post an event for another service to act on. Raw host
// commands share one response slot per queue, guarded by the object's lock: sending claims it, the
// completion callback fills it, and reading the response frees it.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_OID_SV_DIRECT_ACCESS, msvHandleSvOidNicMemoryAccess},
    {MMAC_EV_OID_SV_INDIRECT_ACCESS, msvHandleSvOidNicMemoryAccess},
    {MMAC_EV_OID_SV_INDIRECT_ACCESS_EX, msvHandleSvOidNicMemoryAccess},
    {MMAC_EV_OID_SV_PCI_CFG, msvHandleSvOidNicMemoryAccess},
    {MMAC_EV_OID_SV_EEPROM, msvHandleSvOidNicMemoryAccess},
    {MMAC_EV_OID_SV_EEPROM_HIGH, msvHandleSvOidNicMemoryAccess},
    {MMAC_EV_OID_SV_EEPROM_COMMIT, msvHandleSvOidNicMemoryAccess},
    {MMAC_EV_OID_SV_EEPROM_COMMIT_HIGH, msvHandleSvOidNicMemoryAccess},
    {MMAC_EV_OID_SV_NVM_TYPE, msvHandleSvOidNicMemoryAccess},
    {MMAC_EV_OID_SV_QUERY_NUM_OTP_BLOCKS, msvHandleSvOidNicMemoryAccess},
    {MMAC_EV_OID_SV_OTP_STATISTICS, msvHandleSvOidNicMemoryAccess},
    {MMAC_EV_OID_SV_EEPROM_BURN_QUERY, msvHandleSvOidNicMemoryAccess},
    {MMAC_EV_OID_SV_COMMAND, msvHandleSvOidSendCommand},
    {MMAC_EV_OID_SV_RESPONSE, msvHandleSvOidGetResponse},
    {MMAC_EV_OID_SV_RESET_DRIVER, msvHandleSvOidReset},
    {MMAC_EV_OID_SV_DRV_OBJ_ADDR, msvHandleSvOidObjAddr},
    {MMAC_EV_OID_SV_CALIB_PERIODIC_CONTROL, msvHandleSvOidCalibration},
    {MMAC_EV_OID_SV_CALIB_START, msvHandleSvOidCalibration},
    {MMAC_EV_OID_SV_RX_HDR_MODE, msvHandleSvOidRxHdr},
    {MMAC_EV_OID_SV_ORDINAL, msvHandleSvOidOrdinal},
    {MMAC_EV_OID_SV_EEPROM_MAX_TX_POWER, msvHandleSvOidTxMaxPower},
    {MMAC_EV_OID_SV_SET_DATA, msvHandleSvOidSetData},
    {MMAC_EV_OID_SV_UCODE_TRACE_STOP_SAMPLING, msvHandleSvOidUcodeTraceStopSampling},
    {MMAC_EV_OID_SV_CLOCKS_INIT_OFDM_MIB, msvHandleSvOidClocksInit},
    {MMAC_EV_OID_SV_CLOCKS_INIT_CCK_MIB, msvHandleSvOidClocksInit},
    {MMAC_EV_OID_SV_CLOCKS_INIT_ANALOG_MIB, msvHandleSvOidClocksInit},
    {MMAC_EV_OID_SV_READ_EEPROM, msvHandleSvOidReadEeprom},
    {MMAC_EV_OID_SV_FORCE_POWER_MGMNT, msvHandleSvOidForcePowerMgmnt},
    {MMAC_EV_OID_SV_MEASURE_CRYSTAL_INIT_TIME, msvHandleSvOidMeasureCrystalInitTime},
    {MMAC_EV_OID_SV_PLOV, msvHandleSvOidPlov},
    {MMAC_EV_SETUP, msvHandleEvSetup},
    {MMAC_EV_RESUME, msvHandleEvSetup},
    {MMAC_EV_RESET_COMPLETE, msvHandleEvReset},
};

// Services an object type names (OID_SV_DRV_OBJ_ADDR).
struct SV_OBJ_SERVICE {
    ULONG type;
    const char* name;
};
// A type listed here is looked up by service name in msvHandleSvOidObjAddr; one that is not listed
// is tried as a device-layer object instead.
const SV_OBJ_SERVICE kObjServices[] = {
    {6, "MmacMeasurements"},    {7, "MmacRadar"},      {8, "MMAC LINK QUALITY MGR"},
    {11, "MmacSecurityService"}, {14, "MmacNmprService"}, {16, "MmacSpectrum"},
    {21, "MMAC_HdService"},      {23, "MMAC_HapService"},
};

// Identifiers handed out are {type, a small number}: never an address.
constexpr ULONG kObjIdTypeShift = 16;

// Registered by msvAddService before the handler table is in place, so this event must come before
// the diagnostic requests can be routed.
NTSTATUS msvHandleEvInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    return msvInit(msvContext(service));
}

// Returns 0 when there is no device context or its configuration cannot be read. Callers test
// queue >= count, so 0 makes them refuse every queue.
ULONG prvTxQueueCount(TESK_CONTEXT* tesk) {
    ULONG words[TESK_CONFIG_WORDS] = {};
    if (tesk == nullptr || teskGetMib(tesk, words) != STATUS_SUCCESS) return 0;
    // The configuration is fetched as an array of words, so the field's byte offset is divided by
    // the word size to find its index.
    return words[offsetof(TESK_CONFIG, numTxQueues) / sizeof(ULONG)];
}

}  // namespace

// ---- Shared checks -------------------------------------------------------------------------
NTSTATUS msvPrvRequest(FP_EVENT* event, OID_REQUEST_BLOCK** block) {
    // The common entry check: the payload must hold a whole block, and the three pointers that
    // handlers write through must be set. Both counts are then zeroed, so a handler that fails
    // later reports no bytes. The buffer's length is not judged here; a handler has to call
    // msvPrvExact or msvPrvAtLeast before it touches the buffer.
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    auto* b = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (b->buffer == nullptr || b->bytesDone == nullptr || b->bytesNeeded == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    *b->bytesDone = 0;
    *b->bytesNeeded = 0;
    *block = b;
    return STATUS_SUCCESS;
}

// A buffer that is too large is refused as well as one that is too small. The required size goes
// into bytesNeeded so the requester can learn it from the failure.
NTSTATUS msvPrvExact(OID_REQUEST_BLOCK* b, ULONG size) {
    if (b->length == size) return STATUS_SUCCESS;
    *b->bytesNeeded = size;
    return STATUS_WLAN_LENGTH_MISMATCH;
}

// For requests with a variable tail: size is the smallest acceptable length, and a longer buffer
// passes.
NTSTATUS msvPrvAtLeast(OID_REQUEST_BLOCK* b, ULONG size) {
    if (b->length >= size) return STATUS_SUCCESS;
    *b->bytesNeeded = size;
    return STATUS_WLAN_LENGTH_MISMATCH;
}

ULONG msvPrvMacType(MSV_CONTEXT* c) {
    ULONG macType = MAC_TYPE_UNKNOWN;
    // On failure the constant is returned rather than macType, whose contents are not relied on
    // after a failed call.
    if (mhiffGetMacType(fpGetMib(c->header.fp), &macType) != STATUS_SUCCESS) return MAC_TYPE_UNKNOWN;
    return macType;
}

TESK_CONTEXT* msvPrvTesk(MSV_CONTEXT* c) { return fpGetTesk(c->header.fp); }

ULONG msvPrvDelivered(const void* header) { return mUtilDeliveredLength(header); }

// ---- The object ----------------------------------------------------------------------------
NTSTATUS msvAlloc(FLOW_PROCESSOR* fp, ULONG serviceIndex, MSV_CONTEXT** out) {
    MSV_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(MSV_CONTEXT), 0, MSV_POOL_TAG);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(c, 0, sizeof *c);
    // At most one byte less than the field is copied into zeroed memory, so the name stays
    // terminated even if it is cut.
    std::strncpy(c->header.name, MSV_NAME, sizeof c->header.name - 1);
    // The owner destroys the object through its header, so the destructor must match the
    // allocation made here.
    c->header.destructor = msvFree;
    c->header.fp = fp;
    c->header.serviceIndex = serviceIndex;
    // The lock is created with the object and not in msvInit, because msvInit already acquires it
    // and msvFree releases it even if init never ran.
    NdisAllocateSpinLock(&c->lock);
    *out = c;
    return STATUS_SUCCESS;
}

void msvFree(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    MSV_CONTEXT* c = msvContext(service);
    // The packets go first, while the object is still intact; the lock and then the memory holding
    // it follow. The size given to the free call is the one used for the allocation.
    msvPrvFreeTxPackets(c);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof(MSV_CONTEXT), 0);
}

NTSTATUS msvInit(MSV_CONTEXT* c) {
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    // The table is registered before the slots are cleared and the station part is set up, whose
    // status becomes the result of the whole init.
    utilRegisterEventTable(&c->header, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    // Slot states and quality data are cleared under the lock because the command handlers and the
    // completion callback use the slots under it.
    NdisAcquireSpinLock(&c->lock);
    std::memset(c->slotState, 0, sizeof c->slotState);
    std::memset(&c->quality, 0, sizeof c->quality);
    NdisReleaseSpinLock(&c->lock);
    return msvPrvInitStation(c);
}

NTSTATUS msvAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSV_CONTEXT* c = nullptr;
    if (msvAlloc(fp, serviceIndex, &c) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Just the init event is registered here; the remaining handlers follow when it is delivered.
    // The output pointer is written on success alone, so it keeps its old value after a failure.
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, msvHandleEvInit);
    *service = &c->header;
    return STATUS_SUCCESS;
}

// Serves both set-up and resume. There is nothing to prepare, but the completion event still has
// to be posted to report this service as done.
NTSTATUS msvHandleEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS msvHandleEvReset(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MSV_CONTEXT* c = msvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // Every slot is freed, pending ones included. A late response that finds its slot free is then
    // dropped by prvMsvHostCmdComplete.
    NdisAcquireSpinLock(&c->lock);
    for (ULONG i = 0; i < MSV_SLOTS; ++i) {
        c->slotState[i] = MSV_SLOT_FREE;
        c->slots[i].length = 0;
    }
    // The lock is given up before the events are posted, so no flow-processor work runs while it
    // is held.
    NdisReleaseSpinLock(&c->lock);
    // Completion is reported first, and the connection priority event follows only if that post
    // succeeded.
    const NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    if (s != STATUS_SUCCESS) return s;
    return cfCreateAndPostEvent(flow, MMAC_EV_UPDATE_CONN_PRIORITY_SWITCH_STATE, 0, nullptr, 0);
}

// ---- Raw host commands ----------------------------------------------------------------------
NTSTATUS msvHandleSvOidSendCommand(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    // Sends one raw command and returns without waiting for the response, which is polled for with
    // msvHandleSvOidGetResponse. Everything is validated before a slot is claimed, so the early
    // failures have nothing to undo.
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvExact(b, sizeof(SV_COMMAND))) != STATUS_SUCCESS) return s;
    TESK_CONTEXT* tesk = msvPrvTesk(c);
    if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* request = static_cast<const SV_COMMAND*>(b->buffer);
    const ULONG queue = request->queue;
    // Only the low 16 bits of the stated length count. The limit further down is tested on this
    // reduced value, the same one that goes into the command.
    const USHORT length = static_cast<USHORT>(request->length & 0xFFFF);
    // Two separate limits: the device must have the queue, and the number must also fit the slot
    // array that it indexes.
    if (queue >= prvTxQueueCount(tesk) || queue >= MSV_SLOTS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (length > MSV_RESPONSE_BYTES) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    const bool wanted = request->wantsResponse != 0;
    // A command without a wanted response leaves the slots alone, so it can be sent while another
    // response on that queue is still pending.
    if (wanted) {
        NdisAcquireSpinLock(&c->lock);
        // Test and claim happen in one hold of the lock, so two requests for the same queue cannot
        // both get the slot. A queue with a response that is pending or not yet read refuses the
        // new request.
        const bool free = c->slotState[queue] == MSV_SLOT_FREE;
        if (free) c->slotState[queue] = MSV_SLOT_PENDING;
        NdisReleaseSpinLock(&c->lock);
        if (!free) return STATUS_UNSUCCESSFUL;
    }
    // The payload goes as the caller wrote it, without the family's translation.
    HOST_CMD cmd{static_cast<UCHAR>(request->id & 0xFF), length, request->payload, 0, flow};
    // The slot is already pending at this point, since the callback may run before this call
    // returns and discards a response whose slot is not pending. Without a wanted response no
    // callback is given.
    s = teskExSendCommand(tesk, queue, &cmd, c, wanted ? prvMsvHostCmdComplete : nullptr);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        if (wanted) {
            NdisAcquireSpinLock(&c->lock);
            // The claim is undone because no response will arrive for a command that was not sent.
            // Otherwise the queue would refuse commands that want a response until a reset.
            c->slotState[queue] = MSV_SLOT_FREE;
            NdisReleaseSpinLock(&c->lock);
        }
        return s;
    }
    *b->bytesDone = b->length;
    return STATUS_SUCCESS;
}

// Runs when the device layer finishes a command, with the object as user data. It moves the slot
// from pending to ready and keeps a copy of the response, because the receive buffer is not the
// service's own.
void prvMsvHostCmdComplete(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    auto* c = static_cast<MSV_CONTEXT*>(userData);
    if (c == nullptr || response == nullptr) return;
    // The low five bits give the queue, so a raw value of 0x24 means queue 4. The result can reach
    // 31 and is therefore still tested against the slot count.
    const ULONG queue = response->queue & 0x1F;
    if (queue >= MSV_SLOTS) return;
    // A failed (flushed) response carries only its header; the others are
    // read from the receive buffer, whose length word sits before the header.
    ULONG length = sizeof(HOST_CMD_HDR);
    if ((response->flags & HOST_CMD_FLAG_FLUSHED) == 0) {
        length = msvPrvDelivered(response);
        // The length is forced into the range from the header's size to the slot's size. The upper
        // bound protects both the copy and the subtraction below, which would wrap to a huge count
        // if the length were larger.
        if (length < sizeof(HOST_CMD_HDR)) length = sizeof(HOST_CMD_HDR);
        if (length > MSV_RESPONSE_BYTES) length = MSV_RESPONSE_BYTES;
    }
    NdisAcquireSpinLock(&c->lock);
    // A slot that is not pending was freed in the meantime, for instance by a reset, or already
    // holds a response. The new response is dropped rather than written over it.
    if (c->slotState[queue] != MSV_SLOT_PENDING) {
        NdisReleaseSpinLock(&c->lock);
        LOG_TRACE();
        return;
    }
    std::memcpy(c->slots[queue].data, response, length);
    // The rest of the slot is zeroed because the reader copies the full slot whatever the length;
    // bytes of an earlier response must not show through.
    std::memset(c->slots[queue].data + length, 0, MSV_RESPONSE_BYTES - length);
    c->slots[queue].length = length;
    // The state changes in the same hold of the lock as the data, so a reader that sees ready also
    // sees the complete response.
    c->slotState[queue] = MSV_SLOT_READY;
    NdisReleaseSpinLock(&c->lock);
}

NTSTATUS msvHandleSvOidGetResponse(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    // A poll that does not wait. With no response ready it still succeeds, and the slot's state in
    // the result field tells the requester whether to ask again.
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvExact(b, sizeof(SV_RESPONSE))) != STATUS_SUCCESS) return s;
    auto* out = static_cast<SV_RESPONSE*>(b->buffer);
    // The same buffer carries the question and the answer, so the queue number is taken out before
    // any result is written.
    const ULONG queue = out->queue;
    if (queue >= prvTxQueueCount(msvPrvTesk(c)) || queue >= MSV_SLOTS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    NdisAcquireSpinLock(&c->lock);
    const ULONG state = c->slotState[queue];
    if (state != MSV_SLOT_READY) {
        NdisReleaseSpinLock(&c->lock);
        // Only the result field is filled in here, and the byte count says so; the buffer's data
        // and length fields keep what the requester put there.
        out->result = state;
        *b->bytesDone = sizeof out->result;
        return STATUS_SUCCESS;
    }
    std::memcpy(out->data, c->slots[queue].data, MSV_RESPONSE_BYTES);
    out->length = c->slots[queue].length;
    // Reading consumes the response: the slot is wiped and freed under the same lock, so a second
    // poll gets the free state and the queue can take a new command.
    std::memset(&c->slots[queue], 0, sizeof c->slots[queue]);
    c->slotState[queue] = MSV_SLOT_FREE;
    NdisReleaseSpinLock(&c->lock);
    // The byte count set next stops at the offset of the queue field, which is input and not part
    // of the answer.
    out->result = MSV_SLOT_READY;
    *b->bytesDone = offsetof(SV_RESPONSE, queue);
    return STATUS_SUCCESS;
}

// ---- Reset, objects ---------------------------------------------------------------------------
NTSTATUS msvHandleSvOidReset(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    // Records a reset request and may raise a hang reason; the reset itself is not carried out in
    // this handler. It accepts set requests alone.
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvExact(b, sizeof(SV_RESET_RECORD))) != STATUS_SUCCESS) return s;
    if (!adlIsSet(b->requestType)) return STATUS_UNSUCCESSFUL;
    SV_RESET_RECORD record;
    std::memcpy(&record, b->buffer, sizeof record);
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    // The record is stored before the hang bit is raised, so whoever reacts to the bit finds the
    // details in place. If storing fails, no bit is set.
    s = mibOrdVarLenTblSetLocked(mib, MIB_VORD_MMAC_RESET_INFO, sizeof record, &record);
    if (s != STATUS_SUCCESS) return s;
    // A record of the no-hang kind is stored and nothing more.
    if (record.kind != SV_RESET_KIND_NO_HANG) {
        ULONG previous = 0;
        // The bit is added with an interlocked operation, so reasons raised elsewhere at the same
        // moment are not lost. The previous value is not needed here.
        s = mibOrdTblInterlockedBitSet(mib->ordTbl, MIB_ORD_MMAC_HANG_REASONS, SV_HANG_REASON_DIAGNOSTIC,
                                       &previous);
        if (s != STATUS_SUCCESS) return s;
    }
    *b->bytesDone = sizeof record;
    return STATUS_SUCCESS;
}

// Gives the requester a token for an object instead of its address. The type goes in the upper 16
// bits and a non-zero number in the lower ones; number 0 stands for "not found" throughout.
NTSTATUS msvHandleSvOidObjAddr(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvExact(b, sizeof(SV_OBJ_ADDR))) != STATUS_SUCCESS) return s;
    if (!adlIsGet(b->requestType)) return STATUS_UNSUCCESSFUL;
    auto* request = static_cast<SV_OBJ_ADDR*>(b->buffer);
    const ULONG type = request->type;
    ULONG number = 0;
    if (type == SV_OBJ_FLOW_PROCESSOR) {
        number = 1;
    } else {
        bool named = false;
        for (const SV_OBJ_SERVICE& o : kObjServices) {
            if (o.type != type) continue;
            named = true;
            SERVICE_HEADER* found = fpGetServiceByName(c->header.fp, o.name);
            // One is added so that a service at index 0 does not look missing. Type 7 at index 4
            // gives number 5, and so the identifier 0x00070005.
            if (found != nullptr) number = found->serviceIndex + 1;
        }
        // A listed type whose service is absent ends as "not found" and is not tried here. For the
        // other types the device layer's address is merely tested for null and is not passed out.
        if (!named) {
            TESK_OBJ_ADDR object{type, nullptr};
            if (teskExGetObjAddr(msvPrvTesk(c), &object) == STATUS_SUCCESS && object.address != nullptr)
                number = 1;
        }
    }
    // A type above 0xFFFF would lose its upper bits in the shift and could come out equal to
    // another type's identifier.
    if (number == 0 || type > 0xFFFF) return STATUS_UNSUCCESSFUL;
    request->result = type << kObjIdTypeShift | number;
    *b->bytesDone = sizeof request->result;
    return STATUS_SUCCESS;
}

// ---- Requests handed on ----------------------------------------------------------------------
namespace {

// Posts the event with a flow-memory copy of the request block.
NTSTATUS prvPostBlock(CURRENT_FLOW* flow, ULONG eventId, const OID_REQUEST_BLOCK* b) {
    // The copy is shallow: its buffer and count pointers still refer to the requester's memory, so
    // the receiving service can write its answer there.
    auto* copy = static_cast<OID_REQUEST_BLOCK*>(cfAllocate(flow, sizeof *b));
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    *copy = *b;
    return cfCreateAndPostEvent(flow, eventId, 0, copy, sizeof *copy);
}

// A lighter check than msvPrvRequest: it makes sure that a whole block is present, but does not
// test the block's pointers or clear its counts. The callers only pass the block on.
NTSTATUS prvBlockOf(FP_EVENT* event, OID_REQUEST_BLOCK** b) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_REQUEST;
    *b = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS msvHandleSvOidCalibration(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* event) {
    OID_REQUEST_BLOCK* b = nullptr;
    const NTSTATUS s = prvBlockOf(event, &b);
    if (s != STATUS_SUCCESS || flow == nullptr) return STATUS_WLAN_BAD_REQUEST;
    // Two requests share this handler, and the event's id decides which internal event is posted.
    // An id other than the start request counts as periodic control.
    return prvPostBlock(flow,
                        event->id == MMAC_EV_OID_SV_CALIB_START ? MMAC_EV_SV_CALIB_START
                                                                : MMAC_EV_SV_CALIB_PERIODIC_CONTROL,
                        b);
}

// Forwards the block unchanged; this handler neither examines the mode nor sets a byte count.
NTSTATUS msvHandleSvOidRxHdr(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* event) {
    OID_REQUEST_BLOCK* b = nullptr;
    const NTSTATUS s = prvBlockOf(event, &b);
    if (s != STATUS_SUCCESS || flow == nullptr) return STATUS_WLAN_BAD_REQUEST;
    return prvPostBlock(flow, MMAC_EV_SV_RX_HDR_MODE, b);
}

NTSTATUS msvHandleSvOidSetData(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* event) {
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    // The fixed head has to be present before its type and length can be read. The full size is
    // known and tested only after that.
    if ((s = msvPrvAtLeast(b, sizeof(SV_SET_DATA_HEAD))) != STATUS_SUCCESS) return s;
    SV_SET_DATA_HEAD head;
    std::memcpy(&head, b->buffer, sizeof head);
    if (head.type < SV_SET_DATA_FIRST || head.type > SV_SET_DATA_LAST) return STATUS_WLAN_BAD_REQUEST;
    // Types within the range other than the two key types are accepted without effect: they
    // succeed, post nothing and report zero bytes.
    if (head.type != SV_SET_DATA_KEY && head.type != SV_SET_DATA_KEY2) return STATUS_SUCCESS;
    // The stated length plus what the security service reads beyond it, in 64 bits.
    const ULONGLONG wanted = static_cast<ULONGLONG>(head.length) + SV_SET_DATA_EXTRA;
    // A stated length of 0xFFFFFFFF would wrap to a small number in 32 bits and pass this test. In
    // 64 bits it stays larger than the buffer and is refused, with the needed size capped at the
    // largest 32-bit value.
    if (wanted > b->length) {
        *b->bytesNeeded = wanted > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(wanted);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    // The narrowing loses nothing, because the value has just been shown not to exceed the 32-bit
    // buffer length.
    const ULONG length = static_cast<ULONG>(wanted);
    // The event gets its own copy in flow memory, head included, so the receiver does not work on
    // the requester's buffer.
    PVOID copy = cfAllocate(flow, length);
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(copy, b->buffer, length);
    if ((s = cfCreateAndPostEvent(flow, MMAC_EV_SV_SET, 0, copy, length)) != STATUS_SUCCESS) return s;
    *b->bytesDone = length;
    return STATUS_SUCCESS;
}

NTSTATUS msvHandleSvOidForcePowerMgmnt(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* event) {
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvExact(b, sizeof(ULONG))) != STATUS_SUCCESS) return s;
    // The direction is checked after the length, so a get request of the wrong size reports a
    // length mismatch first.
    if (!adlIsSet(b->requestType)) return STATUS_UNSUCCESSFUL;
    // The value travels in flow memory rather than as a pointer into the requester's buffer. The
    // byte count is set only once the event has been posted.
    auto* value = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (value == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(value, b->buffer, sizeof *value);
    if ((s = cfCreateAndPostEvent(flow, MMAC_EV_FORCE_POWER_MGMNT, 0, value, sizeof *value)) != STATUS_SUCCESS)
        return s;
    *b->bytesDone = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// ---- Device memory words -----------------------------------------------------------------------
namespace {

// The event is tested for presence but not read. These writes take nothing from the request, so no
// block is validated and no byte count is set.
NTSTATUS prvWriteDeviceWord(MSV_CONTEXT* c, FP_EVENT* event, ULONG address, ULONG value) {
    if (c == nullptr || event == nullptr) return STATUS_WLAN_BAD_REQUEST;
    TESK_CONTEXT* tesk = msvPrvTesk(c);
    if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
    return teskExIndirectWriteBuffer(tesk, address, sizeof value, &value);
}

}  // namespace

NTSTATUS msvHandleSvOidUcodeTraceStopSampling(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    return prvWriteDeviceWord(msvContext(service), event, SV_TRACE_STOP_ADDRESS, SV_TRACE_STOP_VALUE);
}

NTSTATUS msvHandleSvOidClocksInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    // Tested here as well as in prvWriteDeviceWord, because the id is read before that function is
    // called.
    if (event == nullptr) return STATUS_WLAN_BAD_REQUEST;
    // The default covers the third event that the table routes here. The OFDM request replaces it
    // with 1 and the CCK request with 2, so each request writes a different single bit.
    ULONG value = 4;  // analog
    if (event->id == MMAC_EV_OID_SV_CLOCKS_INIT_OFDM_MIB) value = 1;
    if (event->id == MMAC_EV_OID_SV_CLOCKS_INIT_CCK_MIB) value = 2;
    return prvWriteDeviceWord(msvContext(service), event, SV_CLOCKS_ADDRESS, value);
}

// Asks the device layer to refresh its EEPROM data and returns that status; the data itself is not
// handed back to the requester.
NTSTATUS msvHandleSvOidReadEeprom(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MSV_CONTEXT* c = msvContext(service);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    TESK_CONTEXT* tesk = msvPrvTesk(c);
    if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
    return teskExRefreshEeprom(tesk, 1);
}

// ---- Crystal start-up timing -----------------------------------------------------------------------
NTSTATUS msvHandleSvOidMeasureCrystalInitTime(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    // Starts the crystal and measures two phases in microseconds: from the start to the ready bit,
    // and from there to the clock bit. A device failure is reported in the record's status field
    // with a successful return and a zero byte count, so the requester has to look at both.
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvExact(b, sizeof(SV_CRYSTAL_TIME))) != STATUS_SUCCESS) return s;
    if (!adlIsGet(b->requestType)) return STATUS_UNSUCCESSFUL;
    auto* out = static_cast<SV_CRYSTAL_TIME*>(b->buffer);
    // A poll interval beyond the wait's whole time-out is refused before any access.
    if (out->interval > SV_CRYSTAL_TIMEOUT_US) return STATUS_WLAN_BAD_REQUEST;
    TESK_CONTEXT* tesk = msvPrvTesk(c);
    if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
    // The buffer arrives with the requester's contents, so the status is cleared before the
    // outcome is known.
    out->status = 0;
    ULONG value = 0;
    // Without the crystal present bit nothing is written to the device, and the request ends in
    // the failure branch below.
    bool ok = teskExDirectReadReg(tesk, SV_CRYSTAL_STATUS_REG, &value, __func__) == STATUS_SUCCESS &&
              (value & SV_CRYSTAL_PRESENT) != 0;
    LARGE_INTEGER frequency{}, t0{}, t1{}, t2{};
    if (ok) {
        // The control register is read back after the start bit is set and before t0 is taken. If
        // either access fails, both waits are skipped.
        ok = teskExSetRegBits(tesk, SV_CRYSTAL_CONTROL_REG, SV_CRYSTAL_START) == STATUS_SUCCESS &&
             teskExDirectReadReg(tesk, SV_CRYSTAL_CONTROL_REG, &value, __func__) == STATUS_SUCCESS;
        t0 = KeQueryPerformanceCounter(&frequency);
        // Each wait runs only if the steps before it succeeded. The counters are read regardless,
        // but their values are used only when everything succeeded.
        ok = ok && teskExWaitCsrRegBitConfigStall(tesk, SV_CRYSTAL_STATUS_REG, SV_CRYSTAL_READY, SV_CRYSTAL_READY,
                                                  SV_CRYSTAL_TIMEOUT_US, out->interval) == STATUS_SUCCESS;
        t1 = KeQueryPerformanceCounter(nullptr);
        ok = ok && teskExWaitCsrRegBitConfigStall(tesk, SV_CRYSTAL_CONTROL_REG, SV_CRYSTAL_CLOCK, SV_CRYSTAL_CLOCK,
                                                  SV_CRYSTAL_TIMEOUT_US, out->interval) == STATUS_SUCCESS;
        t2 = KeQueryPerformanceCounter(nullptr);
        // This runs whether or not the waits succeeded, so a time-out does not leave the start bit
        // set.
        teskExClearRegBits(tesk, SV_CRYSTAL_CONTROL_REG, SV_CRYSTAL_START);
    }
    // The frequency stays 0 when the measurement was skipped; testing it also protects the
    // divisions below.
    if (!ok || frequency.QuadPart <= 0) {
        out->status = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
        return STATUS_SUCCESS;
    }
    // Multiplying before dividing keeps the precision. At 10,000,000 ticks per second, a
    // difference of 25,000 ticks gives 25,000 * 1,000,000 / 10,000,000 = 2,500 microseconds.
    out->first = static_cast<ULONG>((t1.QuadPart - t0.QuadPart) * 1000000 / frequency.QuadPart);
    out->second = static_cast<ULONG>((t2.QuadPart - t1.QuadPart) * 1000000 / frequency.QuadPart);
    *b->bytesDone = sizeof *out;
    return STATUS_SUCCESS;
}

// ---- Text views ------------------------------------------------------------------------------------
NTSTATUS msvPLOVmapViewToEvent(ULONG viewIndex, ULONG* eventId) {
    *eventId = MMAC_EV_NONE;
    // Views 0 to 10 share one event, so its handler has to read the view index from the page to
    // tell them apart.
    if (viewIndex <= 10) *eventId = MMAC_EV_PLOV_STA_TBL_VIEW;
    else if (viewIndex == 11 || viewIndex == 12) *eventId = MMAC_EV_PLOV_VIEW_327;
    else if (viewIndex == PLOV_VIEW_11D) *eventId = MMAC_EV_PLOV_11D_VIEW;
    else if (viewIndex == PLOV_VIEW_BSS) *eventId = MMAC_EV_PLOV_BSS_VIEW;
    else if (viewIndex == PLOV_VIEW_STATISTICS) *eventId = MMAC_EV_PLOV_STATISTICS_VIEW;
    else if (viewIndex == PLOV_VIEW_COEXISTENCE) *eventId = MMAC_EV_PLOV_COEX_VIEW;
    else if (viewIndex == PLOV_VIEW_TT) *eventId = MMAC_EV_PLOV_TT_VIEW;
    else if (viewIndex >= 22) return STATUS_WLAN_BAD_REQUEST;
    // An index below 22 that matched no view still has the empty event and gives a general
    // failure, whereas an unmatched index of 22 or more was already refused as a bad request.
    return *eventId == MMAC_EV_NONE ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

namespace {

// The views whose owners fill a record of the page's scratch buffer: their
// handlers take the buffer, the direct views' handlers the page.
bool msvPrvCollectView(ULONG eventId) {
    // A new view whose handler expects the scratch buffer must be added here as well as to the
    // mapping above; otherwise it would be handed the page instead.
    return eventId == MMAC_EV_PLOV_11D_VIEW || eventId == MMAC_EV_PLOV_BSS_VIEW ||
           eventId == MMAC_EV_PLOV_STATISTICS_VIEW || eventId == MMAC_EV_PLOV_COEX_VIEW ||
           eventId == MMAC_EV_PLOV_TT_VIEW;
}

}  // namespace

// Only the upper MAC's diagnostic service sends this OID (the adaptation
// layer passes no 0xFF05xxxx OID of the operating system's on): the buffer
// holds its page's address.
NTSTATUS msvHandleSvOidPlov(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvAtLeast(b, sizeof(PVOID))) != STATUS_SUCCESS) return s;
    if (!adlIsGet(b->requestType)) return STATUS_UNSUCCESSFUL;
    PLOV_PAGE* page = nullptr;
    // The buffer's contents are themselves a pointer, so it is copied out bytewise and then tested
    // for null before the page is read.
    std::memcpy(&page, b->buffer, sizeof page);
    if (page == nullptr) return STATUS_WLAN_BAD_REQUEST;
    ULONG eventId = MMAC_EV_NONE;
    if ((s = msvPLOVmapViewToEvent(page->viewIndex, &eventId)) != STATUS_SUCCESS) return s;
    PVOID payload = page;
    if (msvPrvCollectView(eventId)) {
        // The scratch buffer is required only for views that fill it; a direct view works with a
        // page that has none.
        if (page->collect == nullptr) {
            LOG_TRACE();
            return STATUS_WLAN_BAD_PARAMETER;
        }
        payload = page->collect;
    }
    *b->bytesDone = sizeof(PVOID);
    // The payload is the address of a local pointer, so handlers receive a pointer to the page or
    // buffer pointer. It is valid only during this call, which is why the event has to be handled
    // synchronously; a flow that outlived the call would read a dead stack slot.
    return fpStartFlowWithEvent(c->header.fp, eventId, FP_EVENT_SYNC, &payload, sizeof payload);
}
