// MmacTxService, what the transmit side shows and keeps besides the data
// path: the TX-field view of the diagnostic OID, its counters in the
// association information, the queue statistics, the drain of a PAN client
// and the IBSS power-save bookkeeping of completions and awake notifications.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/miblock.h"
#include "common/mib/mibstatbl.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacpanclient.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacconnection/mcnct.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacibssconnection/micnct.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "mmac/mmactx/mmactx.h"
#include "tesk/mhiff.h"

namespace {

// These pick the set of station records a lookup or walk covers. kKeyPan also doubles as the PAN
// interface number in prvmTxGetPhyParams, so its value cannot change for the table's sake alone.
constexpr ULONG kKeyStation = 0, kKeyPan = 1, kKeyAll = 2;
// An awake mask of all ones is a special value: both the completion path and mtxWhoIsAwake leave
// it untouched, so no single peer's bit is taken out of it.
constexpr ULONG kAllAwake = 0xFFFFFFFF;
// Largest lead of atimGenerations[0] over atimGenerations[1] at which a completion may still clear
// a peer's awake bit: 7 against 4 passes, 8 against 4 does not.
constexpr ULONG kAtimGenerationsPending = 3;
// Response statuses after which an IBSS peer is taken as asleep again.
constexpr UCHAR kStatusPeerAsleepBits = 0x88, kStatusPeerAsleepExcept = 0x8E;
constexpr ULONG kMacAddressBytes = 6;
// The PAN words end the main field, behind what the connection services keep there.
static_assert(sizeof(MCNCT_STA_MAIN) <= MMAC_PAN_CLIENT_WORDS_OFFSET);
static_assert(sizeof(ICNCT_STA_MAIN) <= MMAC_PAN_CLIENT_WORDS_OFFSET);

// The cast holds only while the service header stays the first member of MMAC_TX_CONTEXT.
MMAC_TX_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<MMAC_TX_CONTEXT*>(s); }

// The status of the read is dropped and v starts at 0, so callers cannot tell an ordinal that
// failed to read from one that holds 0.
ULONG prvOrd(const MMAC_TX_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    mibOrdTblGet(c->header.ordTbl, ordinal, &v);
    return v;
}

// Null covers a wrong event id, no payload and a payload too short for the request block alike.
// Each caller decides which status that becomes: mtxHandleSvOids reports success, the association
// and drain handlers a failure.
OID_REQUEST_BLOCK* prvOidBlock(FP_EVENT* event, ULONG expected) {
    if (event == nullptr || event->id != expected || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK))
        return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(event->payload);
}

// Accepts a null record, so the result of a failed lookup can be passed straight in. The pointer
// returned leads into the station table and is used here only while the station lock is held.
MMAC_STA_TX_FIELD* prvTxField(MMAC_TX_CONTEXT* c, PVOID record) {
    PVOID f = nullptr;
    if (record == nullptr || mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_TX, record, &f) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<MMAC_STA_TX_FIELD*>(f);
}

// The station's add-station record, the head of its main field.
ADD_STA_CMD* prvAddSta(MMAC_TX_CONTEXT* c, PVOID record) {
    PVOID f = nullptr;
    if (record == nullptr || mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_MAIN, record, &f) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<ADD_STA_CMD*>(f);
}

// Completion for station changes whose firmware answer changes nothing on the driver's side.
void prvIgnoreAnswer(PVOID, const HOST_CMD_HDR*, TFD_CMD_SLOT_WORDS*) {}

// A station's add-station record sent again in modify mode, `set` and
// `clear` changing its flags (both in the flags mask).
NTSTATUS prvModifyStation(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, const ADD_STA_CMD& station, ULONG set,
                          ULONG clear, HOST_CMD_COMPLETION_CB done) {
    // The command needs a record of its own in flow memory, because callers pass a copy that lives
    // on their stack and the table's record must keep its mode and flags.
    auto* copy = static_cast<ADD_STA_CMD*>(cfAllocate(flow, sizeof(ADD_STA_CMD)));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *copy = station;
    copy->mode = ADD_STA_MODE_MODIFY;
    // Clear is applied last and wins over set. With flags 0x01, set 0x04 and clear 0x01 the result
    // is 0x04, and the mask gains 0x05 so that both changes are marked.
    copy->stationFlags = (copy->stationFlags | set) & ~clear;
    copy->stationFlagsMask |= set | clear;
    USHORT length = 0;
    // The length is asked of the host interface for this MIB instead of being taken from sizeof;
    // without it nothing is sent.
    if (mhiffGetCmdLen(c->header.mib, HC_ADD_STA, 0, &length) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    HOST_CMD cmd{static_cast<UCHAR>(HC_ADD_STA), length, copy, station.stationId, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, done, __func__);
}

// The copy of a TID context that leaves the driver: its pointers given as 0.
void prvClearPointers(TID_CONTEXT& t) {
    // Run this on a copy only, since a live context would lose its queue and handlers. The fields
    // stay in place with null values, so the size of the output does not change. A pointer added
    // to TID_CONTEXT or its state objects has to be cleared here too.
    for (TID_STATE_OBJECT& s : t.states) {
        s.owner = nullptr;
        s.htAddba = s.performDelba = s.delbaReceived = s.inactivityTimeout = s.addbaRequestTimeout = nullptr;
        s.resetComplete = nullptr;
        s.packetReleased = nullptr;
        s.addbaResponse = nullptr;
        s.packetInsert = nullptr;
        s.packetExtractToAcq = s.packetExtractToScdq = nullptr;
        s.baReceived = s.ssnNotification = nullptr;
    }
    t.current = nullptr;
    t.resources = nullptr;
    t.queue.head = t.queue.tail = nullptr;
}

// Every station record of a key type, under the caller's station-table lock.
template <typename F>
void prvForEachStation(MMAC_TX_CONTEXT* c, ULONG keyType, F f) {
    // If no iterator can be had, f is simply not called and the caller sees no error, so counts
    // and sums stay at their start values. Any status other than success ends the walk. The
    // callback must not release the station lock, as the records it gets belong to the table.
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibStaTblGetAllRecords(c->header.staTbl, keyType, &it, MTX_CONTEXT_TAG) != STATUS_SUCCESS || it == nullptr)
        return;
    PVOID record = nullptr;
    for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS;
         s = mibRecordIteratorMoveNext(it, &record))
        f(record);
    if (mibRecordIteratorFree(it) != STATUS_SUCCESS) UTIL_ASSERT(false);
}

// The returned set describes what was locked and has to go back to prvStationUnlock on every way
// out. Write access is taken for readers as well, so one pair of helpers serves all handlers here.
MIB_LOCK_SET prvStationLock(MMAC_TX_CONTEXT* c) {
    MIB_LOCK_SET set{};
    set.staTbl = c->header.staTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
    return set;
}
void prvStationUnlock(MMAC_TX_CONTEXT* c, MIB_LOCK_SET& set) {
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_WRITE, __func__);
}

}  // namespace

// ---- The TX-field view -------------------------------------------------------------------------
NTSTATUS mtxHandleSvOids(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    // Works in two walks under one lock: the first counts the stations to size the answer, the
    // second copies them. Releasing the lock in between would let the count and the copied records
    // disagree.
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* b = prvOidBlock(event, MMAC_EV_OID_SV_STA_TBL_FLD_TX);
    // An event that does not carry this OID's block is no error here; it is passed over with
    // success and nothing is written.
    if (b == nullptr) return STATUS_SUCCESS;
    MMAC_TX_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set = prvStationLock(c);
    ULONG stations = 0;
    prvForEachStation(c, kKeyAll, [&](PVOID) { ++stations; });
    // A count word, then one fixed-size field per station: three stations need 4 + 3 *
    // MMAC_STA_TX_FIELD_BYTES bytes.
    const ULONG needed = static_cast<ULONG>(sizeof(ULONG) + stations * MMAC_STA_TX_FIELD_BYTES);
    // Also serves as the size probe: the caller learns the bytes needed and the buffer stays
    // untouched. The lock goes first, as the result is already in a local.
    if (b->buffer == nullptr || b->length < needed) {
        prvStationUnlock(c, set);
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = needed;
        if (b->bytesDone != nullptr) *b->bytesDone = 0;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    auto* out = static_cast<UCHAR*>(b->buffer);
    std::memcpy(out, &stations, sizeof stations);
    ULONG at = sizeof stations, copied = 0;
    prvForEachStation(c, kKeyAll, [&](PVOID record) {
        const MMAC_STA_TX_FIELD* field = prvTxField(c, record);
        // A record without a TX field takes no space in the output. The bound on copied keeps the
        // writes within the size checked above.
        if (field == nullptr || copied == stations) return;
        for (const TID_CONTEXT& tid : field->tid) {
            // Each TID context goes through a local copy, so the pointers are cleared before any
            // byte reaches the caller's buffer and the live queues stay intact.
            TID_CONTEXT copy = tid;
            prvClearPointers(copy);
            std::memcpy(out + at, &copy, sizeof copy);
            at += sizeof copy;
        }
        // The copy starts at stationStamp but runs on over the fields behind it: its size is the
        // whole field less the TID contexts already written. Moving stationStamp or placing a
        // member before it changes what goes out.
        std::memcpy(out + at, &field->stationStamp, MMAC_STA_TX_FIELD_BYTES - TID_CONTEXT_COUNT * sizeof(TID_CONTEXT));
        at += MMAC_STA_TX_FIELD_BYTES - TID_CONTEXT_COUNT * sizeof(TID_CONTEXT);
        ++copied;
    });
    prvStationUnlock(c, set);
    // Reports the bytes really written, which is less than needed if some record was passed over.
    if (b->bytesDone != nullptr) *b->bytesDone = at;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = 0;
    return STATUS_SUCCESS;
}

// ---- Association information -------------------------------------------------------------------
NTSTATUS mtxHandleDot11EnumAssocInfo(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = prvOidBlock(event, MMAC_EV_DOT11_ENUM_ASSOC_INFO);
    // Unlike the TX-field view, a wrong block or a request that is not a get fails here.
    if (r == nullptr || !adlIsGet(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (r->length < sizeof(ICNCT_ASSOC_INFO)) {
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = sizeof(ICNCT_ASSOC_INFO);
        if (r->bytesDone != nullptr) *r->bytesDone = 0;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    MMAC_TX_CONTEXT* c = prvContext(service);
    auto* out = static_cast<ICNCT_ASSOC_INFO*>(r->buffer);
    // Both totals are read under one hold of the lock, so they belong to the same moment. Only
    // these two members are written; the rest of the record stays as the caller left it.
    NdisAcquireSpinLock(&c->lock);
    out->txSuccesses = c->statistics.totals[MTX_TOTAL_PACKETS_COMPLETED];
    out->txFailures = c->statistics.totals[MTX_TOTAL_FRAGMENTS_FAILED];
    NdisReleaseSpinLock(&c->lock);
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    return STATUS_SUCCESS;
}

// ---- Queue statistics --------------------------------------------------------------------------
NTSTATUS mtxQueuesStats(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    // Adds up the queued packets and bytes of all stations per TID and posts the sums as an event.
    // The incoming event is only checked for null; its payload is not read.
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    auto* stats = static_cast<MTX_QUEUE_STATISTICS*>(cfAllocate(flow, sizeof(MTX_QUEUE_STATISTICS)));
    if (stats == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The sums below are built with +=, so they have to start from zero.
    std::memset(stats, 0, sizeof *stats);
    MIB_LOCK_SET set = prvStationLock(c);
    prvForEachStation(c, kKeyAll, [&](PVOID record) {
        const MMAC_STA_TX_FIELD* field = prvTxField(c, record);
        if (field == nullptr) return;
        // Sums go by TID across stations: 3 packets in TID 0 of one station and 2 in TID 0 of
        // another give packets[0] = 5. Management traffic is kept apart below.
        for (ULONG i = 0; i < TID_CONTEXT_QOS_COUNT; ++i) {
            stats->packets[i] += mmacTidContextGetQueuedPacketCount(&field->tid[i]);
            stats->bytes[i] += mmacTidContextGetTotalByteCount(&field->tid[i]);
        }
        stats->mgmtPackets += mmacTidContextGetQueuedPacketCount(&field->tid[TID_CONTEXT_MGMT]);
        stats->mgmtBytes += mmacTidContextGetTotalByteCount(&field->tid[TID_CONTEXT_MGMT]);
    });
    prvStationUnlock(c, set);
    // Posted once the lock is released. The statistics sit in flow memory, so they outlive this
    // function and are not freed here.
    return cfCreateAndPostEvent(flow, MMAC_EV_INDICATE_STATISTICS, 0, stats, sizeof *stats);
}

// ---- The drain of a PAN client -----------------------------------------------------------------
NTSTATUS mTxHandleDrainFlowStart(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* b = prvOidBlock(event, MMAC_EV_DRAIN_FLOW_START);
    if (b == nullptr) return STATUS_UNSUCCESSFUL;
    // Has to come before the copy of the address, which reads six bytes from the request's buffer.
    const NTSTATUS check = mTxCheckOidArguments(b, kMacAddressBytes);
    if (check != STATUS_SUCCESS) return check;
    if (!adlIsSet(b->requestType)) return STATUS_UNSUCCESSFUL;
    UCHAR address[kMacAddressBytes];
    std::memcpy(address, b->buffer, sizeof address);
    // A drain concerns one client, so a group address is refused before the station table is
    // searched.
    if (utilIsGroupAddress(address)) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    MMAC_TX_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set = prvStationLock(c);
    PVOID record = nullptr;
    UCHAR index = 0;
    const MMAC_STA_TX_FIELD* field = nullptr;
    ADD_STA_CMD* station = nullptr;
    if (mibStaTblGet(c->header.staTbl, address, kKeyPan, &record, &index) == STATUS_SUCCESS) {
        field = prvTxField(c, record);
        station = prvAddSta(c, record);
    }
    if (field == nullptr || station == nullptr) {
        prvStationUnlock(c, set);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Counted under the same lock that sets drainInProgress, so the choice below between reporting
    // at once and sending a command rests on one consistent state.
    const ULONG scheduled = mTxUtilGetScheduledPacketsCount(field);
    mmacPanClientWords(station)->drainInProgress = 1;
    // The mask has 32 bits, and a shift by 32 or more would be undefined, so stations with a
    // higher index have no bit to clear.
    if (index < 32) mibOrdTblInterlockedBitClear(c->header.ordTbl, MIB_ORD_PAN_PS_STA_MASK, 1u << index, nullptr);
    // Taken under the lock because the command is sent after the release, when the table's record
    // may change.
    const ADD_STA_CMD copy = *station;
    prvStationUnlock(c, set);
    if (b->bytesDone != nullptr) *b->bytesDone = kMacAddressBytes;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = 0;
    // With nothing scheduled there is nothing to wait for: the drained status goes out at once
    // with the client's address, and no command is sent.
    if (scheduled == 0) return mmacAlIndicateStatus(c->header.fp, MSCD_STATUS_PAN_DRAINED, address, sizeof address);
    // With the radio off no command is sent and the request still succeeds; drainInProgress stays
    // set.
    if (prvOrd(c, MIB_ORD_RADIO_OFF) != 0) return STATUS_SUCCESS;
    const NTSTATUS s = prvModifyStation(c, flow, copy, STA_FLG_DRAIN, 0, prvIgnoreAnswer);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// ---- IBSS power save ---------------------------------------------------------------------------
NTSTATUS prvmTxGetPhyParams(ULONG interfaceId, MMAC_TX_CONTEXT* c, ULONG* rxonFlags, ULONG* phyId,
                            UCHAR* deviceType) {
    *rxonFlags = 0;
    *deviceType = 0;
    *phyId = 0;
    // Read before the lock and without a check, so phyId can be 0 even when the function succeeds.
    // The returned status speaks for the RXON values alone.
    mibOrdTblGet(c->header.ordTbl, MIB_ORD_ASSOC_PHY_ID, phyId);
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    PVOID sent = nullptr;
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    // Interface 1 reads the RXON last sent for the PAN, any other value the one of the station
    // side. A record shorter than RXON_CMD counts as missing.
    if (mibOrdVarLenTblGet(c->header.ordVarLenTbl, interfaceId == kKeyPan ? MIB_VORD_PAN_RXON_SENT : MIB_VORD_RXON_SENT,
                           &sent) == STATUS_SUCCESS &&
        sent != nullptr && mibRecordGetLength(sent) >= sizeof(RXON_CMD)) {
        // This points into the table, so the two values are copied out before the lock is
        // released.
        const auto* rxon = static_cast<const RXON_CMD*>(sent);
        *rxonFlags = rxon->flags;
        *deviceType = rxon->deviceType;
        s = STATUS_SUCCESS;
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    return s;
}

// Posts the completion as an event only if the RXON sent for the packet's interface has the IBSS
// device type; for others it returns without a trace.
void mtxPostAtimTxComplete(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, const MSCD_TX_COMPLETE* payload) {
    if (c == nullptr || flow == nullptr || payload == nullptr || payload->descriptor == nullptr) return;
    ULONG flags = 0, phyId = 0;
    UCHAR deviceType = 0;
    if (prvmTxGetPhyParams(payload->descriptor->interfaceId, c, &flags, &phyId, &deviceType) != STATUS_SUCCESS ||
        deviceType != MICNCT_DEVICE_IBSS)
        return;
    // The event needs a payload that outlives the caller's. The copy is shallow: descriptor and
    // response still point at the originals, which must stay valid until the event is handled.
    auto* copy = static_cast<MSCD_TX_COMPLETE*>(cfAllocate(flow, sizeof(MSCD_TX_COMPLETE)));
    if (copy == nullptr) {
        UTIL_ASSERT(false);
        return;
    }
    *copy = *payload;
    cfCreateAndPostEvent(flow, MMAC_EV_ATIM_TX_COMPLETE, 0, copy, sizeof *copy);
}

// Does two separate things with a completion: it may drop the receiver from the awake mask, and it
// may change the station's power-save flag in the firmware, depending on the response status. The
// caller has checked the descriptor.
NTSTATUS prvmTxAtimTxComplete(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, const MSCD_TX_COMPLETE* p) {
    const MMAC_FRAG_DESC* d = p->descriptor;
    // The frame's own header lies in the inline buffer right behind the TX command, and its
    // receiver address names the station.
    const UCHAR* header = d->inlineBuffer + d->hcTxLength;
    const ULONG psMode = prvOrd(c, MIB_ORD_PS_MODE);
    MIB_LOCK_SET set = prvStationLock(c);
    UCHAR index = 0;
    PVOID record = prvmTxReceiverStation(c, header, kKeyStation, &index);
    const MMAC_STA_TX_FIELD* field = prvTxField(c, record);
    const ADD_STA_CMD* station = prvAddSta(c, record);
    // The station may have left the table by the time its packet completes, so this is logged and
    // not treated as an error.
    if (field == nullptr || station == nullptr) {
        prvStationUnlock(c, set);
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // The mask is read, changed and written back as separate steps. The station lock held around
    // them, here and in mtxWhoIsAwake, keeps one from undoing the other's change.
    const ULONG awake = prvOrd(c, MIB_ORD_IBSS_AWAKE_STA_MASK);
    // An index of 32 or more gives bit 0, which makes the test on the mask below fail.
    const ULONG bit = index < 32 ? 1u << index : 0;
    bool cleared = false;
    // A peer loses its bit only when nothing is queued for it and its generations are close
    // enough. With a mask of 0x25 and index 5 the bit is 0x20 and 0x05 is stored.
    if (psMode == 0 && mTxUtilGetTotalPacketCount(field) == 0 && awake != kAllAwake && (awake & bit) != 0 &&
        field->atimGenerations[0] - field->atimGenerations[1] <= kAtimGenerationsPending) {
        mibOrdTblSet(c->header.ordTbl, MIB_ORD_IBSS_AWAKE_STA_MASK, awake & ~bit);
        cleared = true;
    }
    const ADD_STA_CMD copy = *station;
    prvStationUnlock(c, set);
    // Sent after the unlock and only if the mask really changed.
    if (cleared) cfCreateAndPostEvent(flow, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0);
    // Without a response the status is 0, which the next test treats as nothing to do.
    const UCHAR status =
        p->response != nullptr ? static_cast<UCHAR>(reinterpret_cast<const TX_RESPONSE*>(p->response)->status) : 0;
    // Either bit of 0x88 is enough: 0x01 ends here, 0x82 and 0x08 go on, and 0x8E is excepted
    // although it has both bits.
    if ((status & kStatusPeerAsleepBits) == 0 || status == kStatusPeerAsleepExcept) return STATUS_SUCCESS;
    // Nothing is set and one flag is cleared, so the mask tells the firmware which flag is meant.
    // A failed send is logged but does not fail the completion.
    if (prvModifyStation(c, flow, copy, 0, STA_FLG_POWER_SAVE, prvIgnoreAnswer) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS mtxHandleAtimTxCompleteEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* p = static_cast<const MSCD_TX_COMPLETE*>(event->payload);
    // prvmTxAtimTxComplete reads through the descriptor without a test of its own, so a null one
    // has to stop here.
    if (p == nullptr || event->length < sizeof *p || p->descriptor == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvmTxAtimTxComplete(prvContext(service), flow, p);
}

// Walks the stations once, takes idle ones out of the awake mask and brings their generations
// level. The mask is collected in a local and stored once, so at most one update event follows.
NTSTATUS mtxWhoIsAwake(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_TX_CONTEXT* c = prvContext(service);
    const ULONG psMode = prvOrd(c, MIB_ORD_PS_MODE);
    MIB_LOCK_SET set = prvStationLock(c);
    const ULONG awake = prvOrd(c, MIB_ORD_IBSS_AWAKE_STA_MASK);
    ULONG mask = awake;
    prvForEachStation(c, kKeyStation, [&](PVOID record) {
        MMAC_STA_TX_FIELD* field = prvTxField(c, record);
        if (field == nullptr) return;
        const UCHAR index = field->tid[0].stationIndex;
        // Idle means no packet counted for the station. With a mask of 0x07 and only station 1
        // idle, 0x05 remains.
        if (index < 32 && psMode == 0 && awake != kAllAwake && mTxUtilGetTotalPacketCount(field) == 0)
            mask &= ~(1u << index);
        // Done for each station with a TX field, whether its bit was cleared or not. It brings the
        // difference tested in prvmTxAtimTxComplete back to 0.
        field->atimGenerations[1] = field->atimGenerations[0];
    });
    if (mask != awake) mibOrdTblSet(c->header.ordTbl, MIB_ORD_IBSS_AWAKE_STA_MASK, mask);
    prvStationUnlock(c, set);
    if (mask != awake) return cfCreateAndPostEvent(flow, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0);
    return STATUS_SUCCESS;
}
