// The PAN connection service: construction, its per-state slot tables, the
// dispatch of events and completions with the call record, activation,
// deactivation and the clients' station records.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacpanconnection/mpancnct.h"

namespace {

// Group address of the broadcast station record. prvmPanCnctAddAllMibStationTblToUCode leaves the
// record with this address out when it queues the ADD_STA commands.
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr ULONG kPriorityStationOnly = 0, kPriorityNoPan = 4;

// A row that can't be read comes back as 0, the same as a stored 0. A missing MMAC_REG_PAN_ENABLED
// therefore reads as PAN off, and a missing connection priority reads as kPriorityStationOnly.
ULONG prvReg(MPAN_CNCT_CONTEXT* c, ULONG row) {
    ULONG v = 0;
    if (mibRegTblGet(c->regTbl, row, &v) != STATUS_SUCCESS) return 0;
    return v;
}
void prvSetOrd(MPAN_CNCT_CONTEXT* c, ULONG ordinal, ULONG value) {
    if (mibOrdTblSet(c->ordTbl, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}
// The result of the read is not passed on. v starts at 0, so a read that writes nothing gives 0.
ULONG prvOrd(MPAN_CNCT_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    mibOrdTblGet(c->ordTbl, ordinal, &v);
    return v;
}
// Takes the station table for writing, and the variable length ordinals too when varLen is set.
// The set is zeroed first so that it names only the tables wanted. The same set must go to
// prvUnlock on every path out, early returns included.
NTSTATUS prvLock(MPAN_CNCT_CONTEXT* c, MIB_LOCK_SET* set, BOOLEAN varLen) {
    std::memset(set, 0, sizeof *set);
    set->staTbl = c->staTbl;
    if (varLen) set->ordVarLenTbl = c->varLenTbl;
    return imibAquireTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__);
}
void prvUnlock(MPAN_CNCT_CONTEXT* c, MIB_LOCK_SET* set) { imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__); }

// Returns null for a null record and when the main field can't be read, so callers must test the
// result even after a successful lookup.
MPAN_STA_MAIN* prvMain(MPAN_CNCT_CONTEXT* c, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibStaTblGetFld(c->staTbl, MIB_STA_FLD_MAIN, record, &field) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<MPAN_STA_MAIN*>(field);
}
// Calls f(main field) for every station record of the PAN port (the caller
// holds the station lock). STATUS_WLAN_STA_NOT_FOUND when there is none.
template <typename F>
NTSTATUS prvForEachPanRecord(MPAN_CNCT_CONTEXT* c, ULONG tag, F f) {
    MIB_RECORD_ITERATOR* it = nullptr;
    // The iterator is allocated for this walk and freed below, so f must not keep it. f must not
    // delete records either, since the entries hold record pointers collected before the first
    // call; mPanCnctRemovePanMibStations shows the way round that.
    const NTSTATUS s = mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_PAN, &it, tag);
    if (s != STATUS_SUCCESS || it == nullptr) return s;
    for (ULONG i = 0; i < it->count; ++i)
        if (MPAN_STA_MAIN* m = prvMain(c, it->entries[i].record)) f(m);
    mibRecordIteratorFree(it);
    return STATUS_SUCCESS;
}
// The lowest bit of the first octet marks a group address in IEEE 802 addressing: 0xFF (broadcast)
// and 0x01 (multicast) have it, while 0x02 is an individual address.
bool prvIsGroup(const UCHAR* mac) { return (mac[0] & 0x01) != 0; }

// Sets or clears one station's bit in a mask ordinal by reading, changing and writing it back,
// which relies on the context lock that mPanCnctDispatch holds. With index 5 the bit is 0x20, so
// clearing it in 0x28 leaves 0x08.
void prvMaskBit(MPAN_CNCT_CONTEXT* c, ULONG ordinal, UCHAR index, bool set) {
    // The mask has 32 bits and a shift by 32 or more is undefined, so a higher station index gets
    // no bit at all.
    if (index >= 32) return;
    const ULONG bit = 1u << index, v = prvOrd(c, ordinal);
    prvSetOrd(c, ordinal, set ? v | bit : v & ~bit);
}

// ---- Slot handlers --------------------------------------------------------------------------------
NTSTATUS prvDefault(MPAN_CNCT_CONTEXT*, CURRENT_FLOW*, PVOID, ULONG, MPAN_CNCT_POST_CALL_ACTIONS*) {
    return STATUS_SUCCESS;
}

void prvQueueInit(MPAN_CNCT_POST_CALL_ACTIONS* r) { mPanCnctSetUcodeCommandData(r, MPAN_UCODE_CMD_INIT, nullptr, 0); }

// A failed command's response (the flushed/failed flag): traced, and a
// failure of the slot.
NTSTATUS mPanCnctDefaultOnCb(PVOID data) {
    const auto* h = static_cast<const HOST_CMD_HDR*>(data);
    if (h == nullptr || (h->flags & HOST_CMD_FLAG_FLUSHED) != 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The scan done flag is the inverse of the status: status 0 sets it to 1 and any other status sets
// it to 0. mPanCnctTriggerActivation writes the opposite pair, flag 0 with status 1, so a failure
// or a deactivation undoes that here.
void mPanCnctPostPanStatusChangedEvent(MPAN_CNCT_CONTEXT* c, MPAN_CNCT_POST_CALL_ACTIONS* r, ULONG status) {
    prvSetOrd(c, MIB_ORD_SCAN_DONE_FLAG, status == 0 ? 1 : 0);
    mPanCnctSetEventData(r, MMAC_EV_PAN_STATUS_CHANGED, 0, &status, sizeof status);
}

// Only a failure posts the status change, going back to status 0. On success
// mPanCnctTriggerActivation has already announced status 1, so the indication alone is enough.
void mPanCnctIndicatePanActivationStatus(MPAN_CNCT_CONTEXT* c, BOOLEAN success, MPAN_CNCT_POST_CALL_ACTIONS* r) {
    const ULONG status = success ? 0 : MPAN_STATUS_FAILED;
    if (!success) mPanCnctPostPanStatusChangedEvent(c, r, 0);
    mPanCnctSetIndicationData(r, MMAC_STATUS_PAN_ACTIVATION_STATUS, &status, sizeof status);
}

// Runs for SETUP, and for RESET_COMPLETE in the SETUP state. When PAN is off, or the priority is 0
// or 4, the answer is posted at once and the state stays SETUP. Otherwise nothing is answered
// here: SETUP_COMPLETE waits for mPanCnctSetupStateOnCbRxOn.
NTSTATUS mPanCnctSetupStateOnSetup(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, ULONG, MPAN_CNCT_POST_CALL_ACTIONS* r) {
    const ULONG priority = prvReg(c, MMAC_REG_CONNECTION_PRIORITY);
    if (c->panEnabled == 0 || priority == kPriorityStationOnly || priority == kPriorityNoPan) {
        mPanCnctSetEventData(r, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
        return STATUS_SUCCESS;
    }
    (void)flow;
    MIB_LOCK_SET set;
    if (prvLock(c, &set, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The image is a pointer into the variable length ordinal table, so it may be used only
    // between prvLock and prvUnlock. That is why the lock is taken with varLen set.
    RXON_CMD* image = mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_PAN_RXON);
    const NTSTATUS s = image != nullptr ? mPanCnctInitFirstRxOn(c, image) : STATUS_UNSUCCESSFUL;
    prvUnlock(c, &set);
    // The INIT command is queued even when the image could not be set up, because the dispatcher
    // carries out the record whatever the handler returns.
    prvQueueInit(r);
    return s;
}

// The setup answer comes with the first RXON's completion, good or not (the
// system service waits for every service's answer).
NTSTATUS mPanCnctSetupStateOnCbRxOn(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data, ULONG, MPAN_CNCT_POST_CALL_ACTIONS* r) {
    (void)mPanCnctDefaultOnCb(data);
    mPanCnctSetEventData(r, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_IDLE);
    return STATUS_SUCCESS;
}

// The state moves to SETUP even if the removal fails, so the RESUME event, which shares the SETUP
// handler, runs the setup again from the start.
NTSTATUS mPanCnctDefaultOnSuspend(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID, ULONG, MPAN_CNCT_POST_CALL_ACTIONS*) {
    const NTSTATUS s = mPanCnctRemovePanMibStations(c);
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_SETUP);
    return s;
}
// The clients are dropped from the table and the service waits in RF_KILL until the radio comes
// back or a new setup arrives. The state changes even when the removal fails.
NTSTATUS mPanCnctDefaultOnRadioOff(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID, ULONG, MPAN_CNCT_POST_CALL_ACTIONS*) {
    const NTSTATUS s = mPanCnctRemovePanMibStations(c);
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_RF_KILL);
    return s;
}

// The configuration record of an OID buffer, exactly its size.
bool prvConfigOf(PVOID data, ULONG length, PAN_CONFIGURATION* out) {
    // A longer buffer passes, because an activation carries its beacon template right behind the
    // configuration. Handlers that take a configuration alone compare the length for equality
    // themselves. The slot count must lie between 1 and HPAN_MAX_BW_SLOTS, and out may have been
    // written even when the result is false.
    if (data == nullptr || length < sizeof *out) return false;
    std::memcpy(out, data, sizeof *out);
    return out->numberOfSlots >= 1 && out->numberOfSlots <= HPAN_MAX_BW_SLOTS;
}

// A template of `length` bytes: its head, a frame of at most 2312 bytes
// inside the buffer, the TIM element inside the frame.
bool prvTemplateValid(const UCHAR* data, ULONG length) {
    if (data == nullptr || length < PAN_BEACON_TEMPLATE_HEAD) return false;
    // The head is copied out before its fields are read, so the buffer needs no particular
    // alignment. The length test above must come first, or the copy could read past the end.
    PAN_BEACON_TEMPLATE head;
    std::memcpy(&head, data, PAN_BEACON_TEMPLATE_HEAD);
    if (head.frameLength == 0 || head.frameLength > MPAN_FRAME_MAX) return false;
    if (length < PAN_BEACON_TEMPLATE_HEAD + ULONG(head.frameLength)) return false;
    // The 2 stands for the element's id and length bytes, and only the low byte of timLength
    // counts. With timOffset 40, timLength 4 and a frame of 100 bytes the element ends at 46,
    // which fits; with timOffset 96 it would end at 102 and the template is refused.
    return ULONG(head.timOffset) + 2 + (head.timLength & 0xFF) <= head.frameLength;
}

// Keeps frame length + 12 bytes of the template; a larger one replaces the copy.
NTSTATUS prvStoreTemplate(MPAN_CNCT_CONTEXT* c, const UCHAR* data) {
    // The head is read without checks, so prvTemplateValid must have passed the same data first.
    PAN_BEACON_TEMPLATE head;
    std::memcpy(&head, data, PAN_BEACON_TEMPLATE_HEAD);
    const ULONG needed = head.frameLength + PAN_BEACON_TEMPLATE_HEAD + PAN_BEACON_TEMPLATE_TAIL;
    // templateSize is the size of the allocation, not of the current frame. A 100 byte frame needs
    // 112 bytes; a 60 byte one after it reuses those 112, while a 200 byte one needs 212 and gets
    // a new buffer.
    if (c->beaconTemplate == nullptr || c->templateSize < needed) {
        if (c->beaconTemplate != nullptr) OS_MEM_FREE(c->beaconTemplate, c->templateSize, 0);
        // Pointer and size are reset before the allocation, so a failure leaves a consistent empty
        // pair and mPanCnctRemoveService does not free the old buffer twice. The earlier template
        // is lost in that case.
        c->beaconTemplate = nullptr;
        c->templateSize = 0;
        OS_MEM_ALLOC(&c->beaconTemplate, needed, 0, MPAN_CNCT_TEMPLATE_TAG);
        if (c->beaconTemplate == nullptr) return STATUS_UNSUCCESSFUL;
        c->templateSize = needed;
    }
    // Clearing the whole allocation removes what a longer earlier frame left behind and zeroes the
    // tail after the new frame.
    std::memset(c->beaconTemplate, 0, c->templateSize);
    std::memcpy(c->beaconTemplate, data, PAN_BEACON_TEMPLATE_HEAD + head.frameLength);
    return STATUS_SUCCESS;
}

// Stores the configuration and updates the RXON candidate. PAN_CONFIG_DONE is indicated here only
// on failure; otherwise mPanCnctIdleOnCbRxOn reports it when the RXON has completed.
NTSTATUS mPanCnctIdleStateOnPanConfig(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, ULONG length,
                         MPAN_CNCT_POST_CALL_ACTIONS* r) {
    PAN_CONFIGURATION config;
    if (!prvConfigOf(data, length, &config) || length != sizeof config) return STATUS_WLAN_LENGTH_MISMATCH;
    c->config = config;
    const NTSTATUS s = mPanCnctUpdateRxOnCandFromPanConfig(c, flow, FALSE);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        const ULONG code = static_cast<ULONG>(s);
        mPanCnctSetIndicationData(r, MMAC_STATUS_PAN_CONFIG_DONE, &code, sizeof code);
    }
    return s;
}
NTSTATUS mPanCnctIdleOnEvPanRxOnOrdUpdated(MPAN_CNCT_CONTEXT*, CURRENT_FLOW*, PVOID, ULONG, MPAN_CNCT_POST_CALL_ACTIONS* r) {
    prvQueueInit(r);
    return STATUS_SUCCESS;
}
// A failed command travels in the indication's status, and the slot itself still returns success.
NTSTATUS mPanCnctIdleOnCbRxOn(MPAN_CNCT_CONTEXT*, CURRENT_FLOW*, PVOID data, ULONG, MPAN_CNCT_POST_CALL_ACTIONS* r) {
    const ULONG status = mPanCnctDefaultOnCb(data) == STATUS_SUCCESS ? 0 : MPAN_STATUS_FAILED;
    mPanCnctSetIndicationData(r, MMAC_STATUS_PAN_CONFIG_DONE, &status, sizeof status);
    return STATUS_SUCCESS;
}
// Takes a configuration followed directly by a beacon template. Both are checked before the state
// or the context changes, so a bad buffer leaves the service idle as it was. The outcome is
// reported later, by the RXON completion or the failure handler.
NTSTATUS mPanCnctIdleStateOnPanActivation(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, ULONG length,
                             MPAN_CNCT_POST_CALL_ACTIONS* r) {
    PAN_CONFIGURATION config;
    const auto* bytes = static_cast<const UCHAR*>(data);
    // The order of the two tests matters: prvConfigOf guarantees at least sizeof config bytes, so
    // the subtraction for the template's length can't wrap below zero.
    if (!prvConfigOf(data, length, &config) ||
        !prvTemplateValid(bytes + sizeof config, length - static_cast<ULONG>(sizeof config)))
        return STATUS_WLAN_LENGTH_MISMATCH;
    // The state changes before the RXON candidate is updated, because the PAN_RX_ON_ORD_UPDATED
    // event is handled by state: INITIAL_ACTIVATION starts the activation, whereas IDLE would only
    // queue an INIT command.
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_INITIAL_ACTIVATION);
    c->config = config;
    if (prvStoreTemplate(c, bytes + sizeof config) != STATUS_SUCCESS) LOG_TRACE();
    const NTSTATUS s = mPanCnctUpdateRxOnCandFromPanConfig(c, flow, FALSE);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        // Going back to IDLE before returning the error also picks the FAILURE slot the dispatcher
        // runs next. IDLE has the default there, so the failure is indicated once; in
        // INITIAL_ACTIVATION it would be indicated again.
        mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_IDLE);
        mPanCnctIndicatePanActivationStatus(c, FALSE, r);
    }
    return s;
}
NTSTATUS mPanCnctIdleOnResetInit(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID, ULONG, MPAN_CNCT_POST_CALL_ACTIONS*) {
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_SETUP);
    return STATUS_SUCCESS;
}

// The trigger's failure is reported here and the state is IDLE by the time the dispatcher looks
// for a FAILURE slot, so prvmPanCnctInitialActivationFailure does not report it a second time.
NTSTATUS mPanCnctInitialActivationOnEvPanRxOnOrdUpdated(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, ULONG,
                                    MPAN_CNCT_POST_CALL_ACTIONS* r) {
    const NTSTATUS s = mPanCnctTriggerActivation(c, flow, r);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_IDLE);
        mPanCnctIndicatePanActivationStatus(c, FALSE, r);
    }
    return s;
}

}  // namespace

// Which RXON a completion is of: the oldest out. TRUE when it carried the
// association bit.
BOOLEAN prvCompletedAssociated(MPAN_CNCT_CONTEXT* c) {
    // With no RXON recorded as out, for instance after a reset emptied the queue, the answer falls
    // back to the present association state.
    if (c->rxonCount == 0) return mPanCnctIsAssociated(c);
    // The queue is a ring: rxonFirst is the oldest entry and wraps from MPAN_RXON_QUEUE - 1 to 0.
    // It relies on completions arriving in the order of the commands and on one call per
    // completion, which mPanCnctDispatch makes before the slot runs.
    const BOOLEAN a = c->rxonAssociated[c->rxonFirst];
    c->rxonFirst = (c->rxonFirst + 1) % MPAN_RXON_QUEUE;
    --c->rxonCount;
    return a;
}

namespace {

NTSTATUS prvmPanCnctInitialActivationDone(MPAN_CNCT_CONTEXT* c, MPAN_CNCT_POST_CALL_ACTIONS* r) {
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_ACTIVATED);
    mPanCnctIndicatePanActivationStatus(c, TRUE, r);
    return STATUS_SUCCESS;
}
// Serves both the FAILURE and the RESET_INIT slot of INITIAL_ACTIVATION, so a reset in the middle
// of an activation ends it as failed.
NTSTATUS prvmPanCnctInitialActivationFailure(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID, ULONG,
                                             MPAN_CNCT_POST_CALL_ACTIONS* r) {
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_IDLE);
    mPanCnctIndicatePanActivationStatus(c, FALSE, r);
    return STATUS_SUCCESS;
}
// An activation can see more than one RXON complete. Only the one that carried the association bit
// makes the service ACTIVATED; an earlier one without it just lets the state wait. A failed
// response is returned unhandled, and the dispatcher then runs
// prvmPanCnctInitialActivationFailure.
NTSTATUS mPanCnctInitialActivationOnCbRxOn(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data, ULONG, MPAN_CNCT_POST_CALL_ACTIONS* r) {
    const NTSTATUS s = mPanCnctDefaultOnCb(data);
    if (s != STATUS_SUCCESS) return s;
    return c->completedAssociated ? prvmPanCnctInitialActivationDone(c, r) : STATUS_SUCCESS;
}

// Queues an ADD_STA for the station records of the PAN port, so that stations still in the table
// are known to the microcode again after an activation or a reset. An empty table is no error, as
// the walk's result is not used.
NTSTATUS prvmPanCnctAddAllMibStationTblToUCode(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID, ULONG,
                                               MPAN_CNCT_POST_CALL_ACTIONS* r) {
    MIB_LOCK_SET set;
    if (prvLock(c, &set, FALSE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    prvForEachPanRecord(c, MPAN_CNCT_READD_TAG, [r](MPAN_STA_MAIN* m) {
        // The count is tested here because mPanCnctSetUcodeCommandData asserts on a full record.
        // Stations beyond MPAN_MAX_COMMANDS get no command from this pass.
        if (std::memcmp(m->station.command.address, kBroadcast, 6) == 0 || r->commandCount >= MPAN_MAX_COMMANDS) return;
        m->station.command.mode = ADD_STA_MODE_ADD;
        // The row receives the address of the command image inside the station record, not a copy
        // of the image.
        ADD_STA_CMD* image = &m->station.command;
        mPanCnctSetUcodeCommandData(r, MPAN_UCODE_CMD_ADD_STA, &image, sizeof image);
    });
    prvUnlock(c, &set);
    return STATUS_SUCCESS;
}

// While activated a new configuration is applied with three commands, sent in the order queued:
// RXON, beacon, PAN parameters. They are queued even if the candidate update fails. The length
// must match exactly, as no template may follow here.
NTSTATUS mPanCnctActivatedStateOnPanConfig(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, ULONG length,
                              MPAN_CNCT_POST_CALL_ACTIONS* r) {
    PAN_CONFIGURATION config;
    if (!prvConfigOf(data, length, &config) || length != sizeof config) return STATUS_WLAN_LENGTH_MISMATCH;
    c->config = config;
    const NTSTATUS s = mPanCnctUpdateRxOnCandFromPanConfig(c, flow, TRUE);
    const MPAN_RXON_ARGS a{1, 0, 1, 0, 0};
    mPanCnctSetUcodeCommandData(r, MPAN_UCODE_CMD_RXON, &a, sizeof a);
    mPanCnctSetUcodeCommandData(r, MPAN_UCODE_CMD_TX_BEACON, nullptr, 0);
    mPanCnctSetUcodeCommandData(r, MPAN_UCODE_CMD_PAN_PARAMS, nullptr, 0);
    return s;
}
NTSTATUS mPanCnctActivatedStateOnPanBeaconTemplate(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data, ULONG length,
                                MPAN_CNCT_POST_CALL_ACTIONS* r) {
    if (!prvTemplateValid(static_cast<const UCHAR*>(data), length)) return STATUS_WLAN_LENGTH_MISMATCH;
    if (prvStoreTemplate(c, static_cast<const UCHAR*>(data)) != STATUS_SUCCESS) LOG_TRACE();
    mPanCnctSetUcodeCommandData(r, MPAN_UCODE_CMD_TX_BEACON, nullptr, 0);
    return STATUS_SUCCESS;
}
// Starts the deactivation; mPanCnctDeActivationOnCbRxOn ends it. A nonzero first ULONG in the
// buffer asks for the client records to be removed as well. With 0 they stay in the table, and the
// final indication then tells that clients are left.
NTSTATUS mPanCnctActivatedStateOnPanDeActivation(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data, ULONG length,
                                    MPAN_CNCT_POST_CALL_ACTIONS* r) {
    ULONG removeClients = 0;
    if (data == nullptr || length < sizeof removeClients) return STATUS_WLAN_LENGTH_MISMATCH;
    std::memcpy(&removeClients, data, sizeof removeClients);
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_DEACTIVATION);
    const NTSTATUS s = removeClients != 0 ? mPanCnctRemovePanMibStations(c) : STATUS_SUCCESS;
    prvQueueInit(r);
    mPanCnctPostPanStatusChangedEvent(c, r, 0);
    return s;
}

// Without a flow the removal command goes out in a flow of its own (the send
// path takes no request without one).
NTSTATUS mPanCnctDelStation(MPAN_CNCT_CONTEXT* c, const UCHAR* mac, MPAN_CNCT_POST_CALL_ACTIONS* r, bool ownFlow) {
    // Removes a client in the table, the two masks and the microcode, then indicates it. An
    // address that isn't in the table is a success with nothing queued, so deleting the same
    // client twice does no harm.
    MIB_LOCK_SET set;
    if (prvLock(c, &set, FALSE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    UCHAR index = 0;
    if (mibStaTblGet(c->staTbl, mac, MIB_STA_PORT_PAN, &record, &index) != STATUS_SUCCESS) {
        prvUnlock(c, &set);
        return STATUS_SUCCESS;
    }
    const NTSTATUS s = mibStaTblDelete(c->staTbl, mac, nullptr, MIB_STA_PORT_PAN);
    prvUnlock(c, &set);
    // The index came from the lookup before the delete. Both bits are cleared so that a later
    // station given the same index does not inherit them.
    prvMaskBit(c, MIB_ORD_PAN_PS_STA_MASK, index, false);
    prvMaskBit(c, MIB_ORD_PAN_TIM_STA_MASK, index, false);
    UCHAR args[6];
    std::memcpy(args, mac, 6);
    if (ownFlow)
        mPanCnctSetEventData(r, MMAC_EV_PAN_REMOVE_REFUSED_STATION, 0, args, sizeof args);
    else
        mPanCnctSetUcodeCommandData(r, MPAN_UCODE_CMD_DEL_STA, args, sizeof args);
    // The first field is 1 for a removal, where mPanCnctActivatedOnLqCommandSent puts 0 for a
    // client that was added.
    MPAN_CLIENT_STATUS deleted{1, {}, index};
    std::memcpy(deleted.mac, mac, 6);
    mPanCnctSetIndicationData(r, MMAC_STATUS_PAN_CLIENT_DELETED, &deleted, sizeof deleted);
    return s;
}

// Adds a client to the table and queues its ADD_STA command. An address already present gets its
// mask bits and client mark set again, but keeps its rates and command image, and no second
// command is sent. The upper MAC hears of the new client only after the LQ command was sent.
NTSTATUS mPanCnctAddStation(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data, ULONG length,
                                 MPAN_CNCT_POST_CALL_ACTIONS* r) {
    if (data == nullptr || length < 6) return STATUS_WLAN_LENGTH_MISMATCH;
    const auto* mac = static_cast<const UCHAR*>(data);
    MIB_LOCK_SET set;
    if (prvLock(c, &set, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    UCHAR isNew = 0, index = 0;
    PVOID record = nullptr;
    NTSTATUS s = mibStaTblAdd(c->staTbl, mac, 0, MIB_STA_PORT_PAN, &isNew, &record, &index);
    if (s != STATUS_SUCCESS) {
        prvUnlock(c, &set);
        return s;
    }
    MPAN_STA_MAIN* m = prvMain(c, record);
    prvMaskBit(c, MIB_ORD_PAN_PS_STA_MASK, index, true);
    prvMaskBit(c, MIB_ORD_PAN_TIM_STA_MASK, index, false);
    if (m == nullptr) {
        prvUnlock(c, &set);
        return STATUS_UNSUCCESSFUL;
    }
    m->panClient = MPAN_PAN_CLIENT;
    if (isNew) {
        std::memset(m->station.legacyRates, 0, sizeof m->station.legacyRates);
        // Entry 2 joins rate words 0 and 2, and entry 3 joins words 1 and 3. Words 0x0F, 0, 0xF0
        // and 0x01 give 0xFF in entry 2 and 0x01 in entry 3.
        m->station.legacyRates[2] = c->config.rateWord[0] | c->config.rateWord[2];
        m->station.legacyRates[3] = c->config.rateWord[1] | c->config.rateWord[3];
        // Only the part of the image in front of stationFlags is cleared; stationFlags and what
        // follows keep their values. The mode, address and id lines below must therefore come
        // after this.
        std::memset(&m->station.command, 0, offsetof(ADD_STA_CMD, stationFlags));
        m->station.command.mode = ADD_STA_MODE_ADD;
        std::memcpy(m->station.command.address, mac, 6);
        m->station.command.stationId = index;
        m->station.contextIndex = MPAN_CONTEXT_INDEX;
        ADD_STA_CMD* image = &m->station.command;
        mPanCnctSetUcodeCommandData(r, MPAN_UCODE_CMD_ADD_STA, &image, sizeof image);
    }
    prvUnlock(c, &set);
    return STATUS_SUCCESS;
}
NTSTATUS mPanCnctActivatedOnOidAddClient(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* f, PVOID data, ULONG length,
                                         MPAN_CNCT_POST_CALL_ACTIONS* r) {
    return mPanCnctAddStation(c, f, data, length, r);
}
NTSTATUS mPanCnctActivatedOnOidDelClient(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data, ULONG length,
                                 MPAN_CNCT_POST_CALL_ACTIONS* r) {
    if (data == nullptr || length < 6) return STATUS_WLAN_LENGTH_MISMATCH;
    return mPanCnctDelStation(c, static_cast<const UCHAR*>(data), r, false);
}
// The end of adding a client: the first payload byte is the station index, and the success
// indication CLIENT_ADDED goes out from here.
NTSTATUS mPanCnctActivatedOnLqCommandSent(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data, ULONG length,
                                     MPAN_CNCT_POST_CALL_ACTIONS* r) {
    if (data == nullptr || length < 1) return STATUS_WLAN_LENGTH_MISMATCH;
    const UCHAR index = *static_cast<const UCHAR*>(data);
    MIB_LOCK_SET set;
    if (prvLock(c, &set, FALSE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    const NTSTATUS s = mibStaTblGetByIdx(c->staTbl, index, &record);
    MPAN_STA_MAIN* m = s == STATUS_SUCCESS ? prvMain(c, record) : nullptr;
    // The lookup by index is not limited to the PAN port, so the mark set in mPanCnctAddStation
    // decides whether the station is one of this service's clients. Other stations are passed over
    // without an indication.
    if (m != nullptr && m->panClient == MPAN_PAN_CLIENT) {
        MPAN_CLIENT_STATUS added{0, {}, index};
        std::memcpy(added.mac, m->station.command.address, 6);
        mPanCnctSetIndicationData(r, MMAC_STATUS_PAN_CLIENT_ADDED, &added, sizeof added);
    }
    prvUnlock(c, &set);
    return s;
}
// Changes the rates of an existing client and queues a MODIFY_STA. The STATION_UPDATED event is
// posted straight to the flow, not through the call record, so without a flow, or when its payload
// can't be allocated, the event is left out while the command still goes.
NTSTATUS mPanCnctUpdateStation(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, ULONG length,
                                    MPAN_CNCT_POST_CALL_ACTIONS* r) {
    PAN_MODIFY_CLIENT req;
    if (data == nullptr || length < sizeof req) return STATUS_WLAN_LENGTH_MISMATCH;
    std::memcpy(&req, data, sizeof req);
    MIB_LOCK_SET set;
    if (prvLock(c, &set, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    UCHAR index = 0;
    NTSTATUS s = mibStaTblGet(c->staTbl, req.mac, MIB_STA_PORT_PAN, &record, &index);
    MPAN_STA_MAIN* m = s == STATUS_SUCCESS ? prvMain(c, record) : nullptr;
    if (m != nullptr) {
        std::memcpy(m->station.legacyRates, &req.rateWord, sizeof req.rateWord);
        std::memcpy(m->station.htRates, &req.htRateWord, sizeof req.htRateWord);
        ADD_STA_CMD* image = &m->station.command;
        mPanCnctSetUcodeCommandData(r, MPAN_UCODE_CMD_MODIFY_STA, &image, sizeof image);
    }
    prvUnlock(c, &set);
    // Tells the two reasons for a missing main field apart: a failed lookup returns its own
    // status, and a record found without the field returns STATUS_UNSUCCESSFUL.
    if (m == nullptr) return s != STATUS_SUCCESS ? s : STATUS_UNSUCCESSFUL;
    if (flow != nullptr) {
        auto* p = static_cast<MPAN_STATION_EVENT*>(cfAllocate(flow, sizeof(MPAN_STATION_EVENT)));
        if (p != nullptr) {
            std::memcpy(p->mac, req.mac, 6);
            p->keyType = MIB_STA_PORT_PAN;
            cfCreateAndPostEvent(flow, MMAC_EV_STATION_UPDATED, 0, p, sizeof *p);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS mPanCnctActivatedOnOidModifyClient(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* f, PVOID data, ULONG length,
                                            MPAN_CNCT_POST_CALL_ACTIONS* r) {
    return mPanCnctUpdateStation(c, f, data, length, r);
}
// Completion of an ADD_STA. Success announces the station to the other services by event. A
// refusal takes the client out again through mPanCnctDelStation and indicates CLIENT_ADDED with a
// failure status, so the upper MAC gets the deletion first and then the failed add.
NTSTATUS mPanCnctDefaultOnAddStaCmdCb(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data, ULONG,
                                MPAN_CNCT_POST_CALL_ACTIONS* r) {
    const auto* done = static_cast<const MPAN_ADD_STA_DONE*>(data);
    if (done == nullptr || done->slot == nullptr || done->slot->wordA == 0) return STATUS_UNSUCCESSFUL;
    const auto* image = reinterpret_cast<const ADD_STA_CMD*>(done->slot->wordA);
    // Address and index are copied out now, since the command images point into station records
    // and mPanCnctDelStation below deletes the record.
    UCHAR mac[6];
    std::memcpy(mac, image->address, 6);
    const UCHAR index = image->stationId;
    const auto* bytes = reinterpret_cast<const UCHAR*>(done->response);
    const bool failedFlag = done->response == nullptr || (done->response->flags & HOST_CMD_FLAG_FLUSHED) != 0;
    // The status byte follows the command header and is read only when the response is there, is
    // not flushed and holds at least one byte.
    const UCHAR status = !failedFlag && done->responseLength >= 1 ? bytes[sizeof(HOST_CMD_HDR)] : 0;
    if (!failedFlag && status == MPAN_ADD_STA_SUCCESS) {
        MPAN_STATION_EVENT added{};
        std::memcpy(added.mac, mac, 6);
        added.keyType = MIB_STA_PORT_PAN;
        mPanCnctSetEventData(r, MMAC_EV_NEW_STATION_ADDED, 0, &added, sizeof added);
        return STATUS_SUCCESS;
    }
    LOG_TRACE();
    mPanCnctDelStation(c, mac, r, true);
    MPAN_CLIENT_STATUS refused{MPAN_STATUS_FAILED, {}, index};
    std::memcpy(refused.mac, mac, 6);
    mPanCnctSetIndicationData(r, MMAC_STATUS_PAN_CLIENT_ADDED, &refused, sizeof refused);
    return STATUS_SUCCESS;
}
// Unlike suspend and radio off, a reset keeps the client records, so the ADD_ALL_STATIONS slot of
// REACTIVATION can give them back to the microcode.
NTSTATUS mPanCnctActivatedStateOnResetInit(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID, ULONG, MPAN_CNCT_POST_CALL_ACTIONS*) {
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_REACTIVATION);
    return STATUS_SUCCESS;
}

void mPanCnctResetComplete(MPAN_CNCT_POST_CALL_ACTIONS* r) { mPanCnctSetEventData(r, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0); }

// On failure the reset is answered here and success is returned, so the dispatcher does not run
// the FAILURE slot and SETUP_COMPLETE is posted once.
NTSTATUS mPanCnctReActivationOnResetComplete(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, ULONG,
                                        MPAN_CNCT_POST_CALL_ACTIONS* r) {
    if (mPanCnctUpdateRxOnCandFromPanConfig(c, flow, FALSE) != STATUS_SUCCESS) {
        LOG_TRACE();
        mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_IDLE);
        mPanCnctResetComplete(r);
    }
    return STATUS_SUCCESS;
}
NTSTATUS mPanCnctReActivationOnEvPanRxOnOrdUpdated(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, ULONG,
                                         MPAN_CNCT_POST_CALL_ACTIONS* r) {
    return mPanCnctTriggerActivation(c, flow, r);
}
// SETUP_COMPLETE, the answer to the reset, waits for the RXON with the association bit. A failed
// response is returned instead, and prvmPanCnctReActivationOnFailure then gives the answer.
NTSTATUS mPanCnctReActivationOnCbRxOn(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data, ULONG,
                                 MPAN_CNCT_POST_CALL_ACTIONS* r) {
    const NTSTATUS s = mPanCnctDefaultOnCb(data);
    if (s != STATUS_SUCCESS) return s;
    if (c->completedAssociated) {
        mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_ACTIVATED);
        mPanCnctResetComplete(r);
    }
    return STATUS_SUCCESS;
}
// A failed reactivation still answers the reset (with the failure told to
// the upper MAC), so the system service's reset completes.
NTSTATUS prvmPanCnctReActivationOnFailure(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID, ULONG,
                                          MPAN_CNCT_POST_CALL_ACTIONS* r) {
    mPanCnctSetIndicationData(r, MMAC_STATUS_PAN_REACTIVATION_FAILURE, nullptr, 0);
    mPanCnctPostPanStatusChangedEvent(c, r, 0);
    mPanCnctResetComplete(r);
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_IDLE);
    return STATUS_SUCCESS;
}

// The deactivation ends with this completion whether the command succeeded or not. The
// indication's value is 1 when no client is left and 0 otherwise: a broadcast record alone gives
// 1, and a broadcast record with one client gives 0.
NTSTATUS mPanCnctDeActivationOnCbRxOn(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID data, ULONG,
                                 MPAN_CNCT_POST_CALL_ACTIONS* r) {
    (void)mPanCnctDefaultOnCb(data);
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_IDLE);
    MIB_LOCK_SET set;
    if (prvLock(c, &set, FALSE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    ULONG left = 0;
    const NTSTATUS s = prvForEachPanRecord(c, MPAN_CNCT_QUERY_TAG, [&left](MPAN_STA_MAIN* m) {
        left += !prvIsGroup(m->station.command.address);
    });
    const ULONG none = left == 0 ? 1 : 0;
    prvUnlock(c, &set);
    mPanCnctSetIndicationData(r, MMAC_STATUS_PAN_DEACTIVATION_DONE, &none, sizeof none);
    // An empty station table is a normal end of a deactivation, so the walk's not found status
    // becomes success.
    return s == STATUS_WLAN_STA_NOT_FOUND ? STATUS_SUCCESS : s;
}
// A reset drops the deactivation's RXON: the deactivation is over.
NTSTATUS prvDeactivationOnResetComplete(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, ULONG,
                                        MPAN_CNCT_POST_CALL_ACTIONS* r) {
    c->rxonCount = 0;
    const ULONG one = 1;
    mPanCnctSetIndicationData(r, MMAC_STATUS_PAN_DEACTIVATION_DONE, &one, sizeof one);
    // The state must be SETUP before the setup handler is called, because the RXON completion it
    // waits for is answered from the SETUP state's slot.
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_SETUP);
    return mPanCnctSetupStateOnSetup(c, flow, nullptr, 0, r);
}

NTSTATUS mPanCnctRfKillOnRadioOn(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID, ULONG, MPAN_CNCT_POST_CALL_ACTIONS* r) {
    prvQueueInit(r);
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_IDLE);
    return STATUS_SUCCESS;
}
// The new setup is answered later: the state is SETUP when the RXON completes, and
// mPanCnctSetupStateOnCbRxOn then posts SETUP_COMPLETE.
NTSTATUS mPanCnctRfKillOnSetup(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID, ULONG, MPAN_CNCT_POST_CALL_ACTIONS* r) {
    prvQueueInit(r);
    mPanCnctSetStateUnlocked(c, MPAN_CNCT_STATE_SETUP);
    return STATUS_SUCCESS;
}
// With the radio off no RXON completion is waited for, so the reset is answered at once and the
// state stays RF_KILL.
NTSTATUS mPanCnctRfKillOnResetComplete(MPAN_CNCT_CONTEXT*, CURRENT_FLOW*, PVOID, ULONG, MPAN_CNCT_POST_CALL_ACTIONS* r) {
    mPanCnctResetComplete(r);
    return STATUS_SUCCESS;
}
NTSTATUS mPanCnctRfKillOnSuspend(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW*, PVOID, ULONG, MPAN_CNCT_POST_CALL_ACTIONS*) {
    return mPanCnctRemovePanMibStations(c);
}

// Builds the table of handlers by state and slot. Each slot is given the default first, so that
// mPanCnctDispatch can call through any of them without a null test. A new state or slot needs an
// entry here only if it must do something.
void prvFillTables(MPAN_CNCT_CONTEXT* c) {
    for (auto& t : c->tables)
        for (auto& s : t.slots) s = prvDefault;
    auto* t = c->tables;
    t[MPAN_CNCT_STATE_SETUP].slots[MPAN_SLOT_SETUP] = mPanCnctSetupStateOnSetup;
    t[MPAN_CNCT_STATE_SETUP].slots[MPAN_SLOT_RESET_COMPLETE] = mPanCnctSetupStateOnSetup;
    t[MPAN_CNCT_STATE_SETUP].slots[MPAN_SLOT_CB_RX_ON] = mPanCnctSetupStateOnCbRxOn;
    t[MPAN_CNCT_STATE_SETUP].slots[MPAN_SLOT_SUSPEND] = mPanCnctDefaultOnSuspend;

    auto& idle = t[MPAN_CNCT_STATE_IDLE].slots;
    idle[MPAN_SLOT_PAN_CONFIGURATION] = mPanCnctIdleStateOnPanConfig;
    idle[MPAN_SLOT_PAN_RX_ON_ORD_UPDATED] = mPanCnctIdleOnEvPanRxOnOrdUpdated;
    idle[MPAN_SLOT_CB_RX_ON] = mPanCnctIdleOnCbRxOn;
    idle[MPAN_SLOT_PAN_ACTIVATION] = mPanCnctIdleStateOnPanActivation;
    idle[MPAN_SLOT_RESET_INIT] = mPanCnctIdleOnResetInit;
    idle[MPAN_SLOT_SUSPEND] = mPanCnctDefaultOnSuspend;
    idle[MPAN_SLOT_RADIO_OFF] = mPanCnctDefaultOnRadioOff;

    auto& initial = t[MPAN_CNCT_STATE_INITIAL_ACTIVATION].slots;
    initial[MPAN_SLOT_PAN_RX_ON_ORD_UPDATED] = mPanCnctInitialActivationOnEvPanRxOnOrdUpdated;
    initial[MPAN_SLOT_ADD_ALL_STATIONS] = prvmPanCnctAddAllMibStationTblToUCode;
    initial[MPAN_SLOT_CB_RX_ON] = mPanCnctInitialActivationOnCbRxOn;
    initial[MPAN_SLOT_RESET_INIT] = prvmPanCnctInitialActivationFailure;
    initial[MPAN_SLOT_FAILURE] = prvmPanCnctInitialActivationFailure;
    initial[MPAN_SLOT_SUSPEND] = mPanCnctDefaultOnSuspend;
    initial[MPAN_SLOT_RADIO_OFF] = mPanCnctDefaultOnRadioOff;

    auto& on = t[MPAN_CNCT_STATE_ACTIVATED].slots;
    on[MPAN_SLOT_PAN_CONFIGURATION] = mPanCnctActivatedStateOnPanConfig;
    on[MPAN_SLOT_PAN_BEACON_TEMPLATE] = mPanCnctActivatedStateOnPanBeaconTemplate;
    on[MPAN_SLOT_PAN_DE_ACTIVATION] = mPanCnctActivatedStateOnPanDeActivation;
    on[MPAN_SLOT_ADD_CLIENT] = mPanCnctActivatedOnOidAddClient;
    on[MPAN_SLOT_DEL_CLIENT] = mPanCnctActivatedOnOidDelClient;
    on[MPAN_SLOT_LQ_COMMAND_SENT] = mPanCnctActivatedOnLqCommandSent;
    on[MPAN_SLOT_MODIFY_CLIENT] = mPanCnctActivatedOnOidModifyClient;
    on[MPAN_SLOT_CB_ADD_STA] = mPanCnctDefaultOnAddStaCmdCb;
    on[MPAN_SLOT_ADD_ALL_STATIONS] = prvmPanCnctAddAllMibStationTblToUCode;
    on[MPAN_SLOT_RESET_INIT] = mPanCnctActivatedStateOnResetInit;
    on[MPAN_SLOT_SUSPEND] = mPanCnctDefaultOnSuspend;
    on[MPAN_SLOT_RADIO_OFF] = mPanCnctDefaultOnRadioOff;

    auto& re = t[MPAN_CNCT_STATE_REACTIVATION].slots;
    re[MPAN_SLOT_RESET_COMPLETE] = mPanCnctReActivationOnResetComplete;
    re[MPAN_SLOT_PAN_RX_ON_ORD_UPDATED] = mPanCnctReActivationOnEvPanRxOnOrdUpdated;
    re[MPAN_SLOT_ADD_ALL_STATIONS] = prvmPanCnctAddAllMibStationTblToUCode;
    re[MPAN_SLOT_CB_RX_ON] = mPanCnctReActivationOnCbRxOn;
    re[MPAN_SLOT_FAILURE] = prvmPanCnctReActivationOnFailure;
    re[MPAN_SLOT_SUSPEND] = mPanCnctDefaultOnSuspend;
    re[MPAN_SLOT_RADIO_OFF] = mPanCnctDefaultOnRadioOff;

    t[MPAN_CNCT_STATE_DEACTIVATION].slots[MPAN_SLOT_CB_RX_ON] = mPanCnctDeActivationOnCbRxOn;
    t[MPAN_CNCT_STATE_DEACTIVATION].slots[MPAN_SLOT_RESET_COMPLETE] = prvDeactivationOnResetComplete;

    auto& off = t[MPAN_CNCT_STATE_RF_KILL].slots;
    off[MPAN_SLOT_RADIO_ON] = mPanCnctRfKillOnRadioOn;
    off[MPAN_SLOT_SETUP] = mPanCnctRfKillOnSetup;
    off[MPAN_SLOT_RESET_COMPLETE] = mPanCnctRfKillOnResetComplete;
    off[MPAN_SLOT_SUSPEND] = mPanCnctRfKillOnSuspend;
}

// ---- Entry handlers -------------------------------------------------------------------------------
NTSTATUS prvEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e, ULONG slot) {
    return mPanCnctDispatch(mpancnctContext(s), flow, slot, nullptr, 0);
    (void)e;
}
// Unpacks the request block of an OID event and hands its buffer to the slot. Only the block is
// checked here; the buffer's pointer and length are for the slot handler to check. bytesDone is
// written on success alone and then reports the whole buffer as used.
NTSTATUS prvOidEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e, ULONG slot) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return STATUS_UNSUCCESSFUL;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    const NTSTATUS st = mPanCnctDispatch(mpancnctContext(s), flow, slot, b->buffer, b->length);
    if (st == STATUS_SUCCESS && b->bytesDone != nullptr) *b->bytesDone = b->length;
    return st;
}

NTSTATUS mPanCnctEvSetup(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) { return prvEvent(s, f, e, MPAN_SLOT_SETUP); }
NTSTATUS mPanCnctEvResetInit(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvEvent(s, f, e, MPAN_SLOT_RESET_INIT);
}
NTSTATUS mPanCnctEvResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvEvent(s, f, e, MPAN_SLOT_RESET_COMPLETE);
}
NTSTATUS mPanCnctEvSuspend(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) { return prvEvent(s, f, e, MPAN_SLOT_SUSPEND); }
NTSTATUS mPanCnctEvRadioOff(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvEvent(s, f, e, MPAN_SLOT_RADIO_OFF);
}
NTSTATUS mPanCnctEvRadioOn(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) { return prvEvent(s, f, e, MPAN_SLOT_RADIO_ON); }
NTSTATUS mPanCnctEvPanConfiguration(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvOidEvent(s, f, e, MPAN_SLOT_PAN_CONFIGURATION);
}
NTSTATUS mPanCnctEvPanBeaconTemplate(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvOidEvent(s, f, e, MPAN_SLOT_PAN_BEACON_TEMPLATE);
}
NTSTATUS mPanCnctEvPanDeActivation(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvOidEvent(s, f, e, MPAN_SLOT_PAN_DE_ACTIVATION);
}
NTSTATUS mPanCnctEvAddClient(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvOidEvent(s, f, e, MPAN_SLOT_ADD_CLIENT);
}
NTSTATUS mPanCnctEvDelClient(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvOidEvent(s, f, e, MPAN_SLOT_DEL_CLIENT);
}
NTSTATUS mPanCnctEvModifyClient(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvOidEvent(s, f, e, MPAN_SLOT_MODIFY_CLIENT);
}
NTSTATUS mPanCnctEvPanActivation(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvOidEvent(s, f, e, MPAN_SLOT_PAN_ACTIVATION);
}
NTSTATUS mPanCnctEvPanRxOnOrdUpdated(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvEvent(s, f, e, MPAN_SLOT_PAN_RX_ON_ORD_UPDATED);
}
NTSTATUS mPanCnctAddAllMibStationTblToUCode(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvEvent(s, f, e, MPAN_SLOT_ADD_ALL_STATIONS);
}
// The payload goes to the slot as it is, without the OID request block that prvOidEvent unpacks.
NTSTATUS mPanCnctEvLqCommandSent(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    return mPanCnctDispatch(mpancnctContext(s), f, MPAN_SLOT_LQ_COMMAND_SENT, e->payload, e->length);
}

// Second half of a refused station's removal: mPanCnctDelStation posted this event to obtain a
// flow for the DEL_STA command. It goes past the dispatcher, so it takes no context lock and works
// the same in every state.
NTSTATUS mPanCnctEvRemoveRefusedStation(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < 6) return STATUS_UNSUCCESSFUL;
    return mPanCnctSendUcodeDelStation(mpancnctContext(s), f, static_cast<const UCHAR*>(e->payload));
}

// Registered whether PAN is enabled or not, since SETUP must be answered in both cases. RESUME
// uses the setup handler because suspend puts the service back into the SETUP state.
const FP_EVENT_TABLE_ROW kLifeCycle[] = {
    {MMAC_EV_SETUP, mPanCnctEvSetup},           {MMAC_EV_RESET_INIT, mPanCnctEvResetInit},
    {MMAC_EV_RESET_COMPLETE, mPanCnctEvResetComplete}, {MMAC_EV_SUSPEND, mPanCnctEvSuspend},
    {MMAC_EV_RESUME, mPanCnctEvSetup},          {MMAC_EV_RADIO_OFF, mPanCnctEvRadioOff},
    {MMAC_EV_RADIO_ON, mPanCnctEvRadioOn},
};
const FP_EVENT_TABLE_ROW kPan[] = {
    {MMAC_EV_PAN_CONFIGURATION, mPanCnctEvPanConfiguration},
    {MMAC_EV_PAN_BEACON_TEMPLATE, mPanCnctEvPanBeaconTemplate},
    {MMAC_EV_PAN_DE_ACTIVATION, mPanCnctEvPanDeActivation},
    {MMAC_EV_ADD_CLIENT, mPanCnctEvAddClient},
    {MMAC_EV_DEL_CLIENT, mPanCnctEvDelClient},
    {MMAC_EV_PAN_RX_ON_ORD_UPDATED, mPanCnctEvPanRxOnOrdUpdated},
    {MMAC_EV_LQ_COMMAND_SENT, mPanCnctEvLqCommandSent},
    {MMAC_EV_MODIFY_CLIENT, mPanCnctEvModifyClient},
    {MMAC_EV_PAN_ACTIVATION, mPanCnctEvPanActivation},
    {MMAC_EV_ADD_ALL_MIB_STATION_TBL_TO_UCODE, mPanCnctAddAllMibStationTblToUCode},
    {MMAC_EV_PAN_REMOVE_REFUSED_STATION, mPanCnctEvRemoveRefusedStation},
};

}  // namespace

// ---- Construction and init ---------------------------------------------------------------------
NTSTATUS mPanCnctAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MPAN_CNCT_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(MPAN_CNCT_CONTEXT), 0, MPAN_CNCT_POOL_TAG);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(c, 0, sizeof *c);
    // At most size - 1 characters are copied, and the memset above has already put the terminating
    // zero in the last byte.
    std::strncpy(c->header.name, MPAN_CNCT_NAME, sizeof c->header.name - 1);
    c->header.destructor = mPanCnctRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = serviceIndex;
    NdisAllocateSpinLock(&c->lock);
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mPanCnctEvInit);
    *service = &c->header;
    return STATUS_SUCCESS;
}

void mPanCnctRemoveService(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    MPAN_CNCT_CONTEXT* c = mpancnctContext(service);
    // The template goes first, as its pointer and size are kept in the context freed below.
    if (c->beaconTemplate != nullptr) OS_MEM_FREE(c->beaconTemplate, c->templateSize, 0);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof(MPAN_CNCT_CONTEXT), 0);
}

// Starting configuration until an OID replaces the whole structure: two slots with the value 50
// each, and the remaining fields, rate words among them, zero.
void mPanCnctInitPanConfig(MPAN_CNCT_CONTEXT* c) {
    std::memset(&c->config, 0, sizeof c->config);
    c->config.numberOfSlots = 2;
    c->config.slots[0] = {0, 50};
    c->config.slots[1] = {1, 50};
}

// The caller must hold the context lock, as the slot handlers do under mPanCnctDispatch. A state
// out of range is ignored, because c->state indexes the handler tables without another check.
// previousState remembers one step only.
void mPanCnctSetStateUnlocked(MPAN_CNCT_CONTEXT* c, ULONG state) {
    UTIL_ASSERT(state < MPAN_CNCT_STATES);
    if (state >= MPAN_CNCT_STATES) return;
    c->previousState = c->state;
    c->state = state;
}

// Fetches the MIB tables, publishes the PAN settings as ordinals, registers the events and sets
// the first state. If a table is missing it returns before the registration, so no further events
// are registered for the service.
NTSTATUS mPanCnctEvInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    MPAN_CNCT_CONTEXT* c = mpancnctContext(service);
    MIB* mib = fpGetMib(service->fp);
    NdisAcquireSpinLock(&c->lock);
    if (mib == nullptr || mibGetStaTbl(mib, &c->staTbl) != STATUS_SUCCESS ||
        mibGetOrdVarLenTbl(mib, &c->varLenTbl) != STATUS_SUCCESS || mibGetOrdTbl(mib, &c->ordTbl) != STATUS_SUCCESS ||
        mibGetRegTbl(mib, &c->regTbl) != STATUS_SUCCESS) {
        NdisReleaseSpinLock(&c->lock);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    c->mib = mib;
    c->panEnabled = prvReg(c, MMAC_REG_PAN_ENABLED);
    prvSetOrd(c, MIB_ORD_PAN_ENABLED, c->panEnabled);
    // QoS and security are read only when the enable value is exactly 1, while the PAN events
    // below are registered for any nonzero value. A value of 2 thus gives the events with both
    // ordinals at 0.
    const ULONG qos = c->panEnabled == 1 ? prvReg(c, MMAC_REG_PAN_QO_S_ENABLED) : 0;
    const ULONG security = c->panEnabled == 1 ? prvReg(c, MMAC_REG_PAN_SECURITY_ENABLED) : 0;
    prvSetOrd(c, MIB_ORD_PAN_QOS_ENABLED, qos);
    prvSetOrd(c, MIB_ORD_PAN_SECURITY_ENABLED, security);
    // The lock is released around mPanCnctPrvInitRxOnOrdinals and taken again for the rest. Its
    // status is what this method finally returns, but a failure does not stop the remaining steps.
    NdisReleaseSpinLock(&c->lock);
    const NTSTATUS s = mPanCnctPrvInitRxOnOrdinals(c);
    NdisAcquireSpinLock(&c->lock);
    mPanCnctInitPanConfig(c);
    prvSetOrd(c, MIB_ORD_PAN_RATE_WORD_1, MPAN_RATE_WORD_1_INIT);
    prvSetOrd(c, MIB_ORD_PAN_RATE_WORD_2, 0);
    utilRegisterEventTable(service, kLifeCycle, sizeof kLifeCycle / sizeof kLifeCycle[0]);
    if (c->panEnabled != 0) utilRegisterEventTable(service, kPan, sizeof kPan / sizeof kPan[0]);
    c->state = c->previousState = MPAN_CNCT_STATE_SETUP;
    c->rxonCount = 0;
    prvFillTables(c);
    NdisReleaseSpinLock(&c->lock);
    return s;
}

// ---- The call record --------------------------------------------------------------------------
void mPanCnctSetEventData(MPAN_CNCT_POST_CALL_ACTIONS* r, ULONG id, ULONG flags, const void* data, ULONG length) {
    UTIL_ASSERT(r->eventCount < MPAN_MAX_EVENTS && length <= MPAN_ROW_DATA);
    if (r->eventCount >= MPAN_MAX_EVENTS || length > MPAN_ROW_DATA) return;
    MPAN_EVENT_ROW& row = r->events[r->eventCount++];
    row.id = id;
    row.flags = flags;
    row.length = length;
    if (length != 0 && data != nullptr) std::memcpy(row.data, data, length);
}
void mPanCnctSetIndicationData(MPAN_CNCT_POST_CALL_ACTIONS* r, ULONG status, const void* data, ULONG length) {
    UTIL_ASSERT(r->statusCount < MPAN_MAX_STATUSES && length <= MPAN_ROW_DATA);
    if (r->statusCount >= MPAN_MAX_STATUSES || length > MPAN_ROW_DATA) return;
    MPAN_STATUS_ROW& row = r->statuses[r->statusCount++];
    row.status = status;
    row.length = length;
    if (length != 0 && data != nullptr) std::memcpy(row.data, data, length);
}
void mPanCnctSetUcodeCommandData(MPAN_CNCT_POST_CALL_ACTIONS* r, ULONG kind, const void* args, ULONG length) {
    UTIL_ASSERT(r->commandCount < MPAN_MAX_COMMANDS && length <= MPAN_ROW_DATA);
    if (r->commandCount >= MPAN_MAX_COMMANDS || length > MPAN_ROW_DATA) return;
    MPAN_CMD_ROW& row = r->commands[r->commandCount++];
    row.kind = kind;
    // The row keeps no length, so whoever reads it must know the arguments from the command's
    // kind.
    if (length != 0 && args != nullptr) std::memcpy(row.args, args, length);
}

// Carries out the record in a fixed order: events, then indications, then commands. It must run
// without the context lock, since an event or indication that led back into mPanCnctDispatch would
// otherwise wait for a lock its own thread holds.
void mPanCnctRunPostCallActions(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MPAN_CNCT_POST_CALL_ACTIONS* r) {
    for (ULONG i = 0; i < r->eventCount; ++i) {
        const MPAN_EVENT_ROW& e = r->events[i];
        NTSTATUS s;
        if (flow != nullptr) {
            PVOID payload = nullptr;
            if (e.length != 0) {
                // The event gets its own payload from the flow. If that allocation fails the event
                // is not posted, so a receiver never sees a length without data.
                payload = cfAllocate(flow, e.length);
                if (payload != nullptr) std::memcpy(payload, e.data, e.length);
            }
            s = e.length != 0 && payload == nullptr ? STATUS_INSUFFICIENT_RESOURCES
                                                    : cfCreateAndPostEvent(flow, e.id, e.flags, payload, e.length);
        } else {
            UCHAR data[MPAN_ROW_DATA];
            std::memcpy(data, e.data, sizeof data);
            s = fpStartFlowWithEvent(c->header.fp, e.id, e.flags, e.length != 0 ? data : nullptr,
                                     e.length);
        }
        // The first event that can't be posted ends the run: the events after it, the indications
        // and the commands are not sent.
        if (s != STATUS_SUCCESS) {
            LOG_TRACE();
            return;
        }
    }
    for (ULONG i = 0; i < r->statusCount; ++i) {
        MPAN_STATUS_ROW& row = r->statuses[i];
        mmacAlIndicateStatus(c->header.fp, row.status, row.length != 0 ? row.data : nullptr, row.length);
    }
    for (ULONG i = 0; i < r->commandCount; ++i) (void)mPanCnctSendUcodeCommands(c, flow, &r->commands[i]);
}

// The one way into the slot handlers: it makes the record, runs the handler of the current state
// under the lock, and acts on the record after releasing it. Handlers run at DISPATCH_LEVEL
// because of the spin lock, so they must not block.
NTSTATUS mPanCnctDispatch(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG slot, PVOID data, ULONG length) {
    if (c == nullptr || slot >= MPAN_SLOTS) return STATUS_UNSUCCESSFUL;
    MPAN_CNCT_POST_CALL_ACTIONS* r = nullptr;
    if (flow != nullptr) {
        // A record from the flow is not freed here; only the one from the pool, used when there is
        // no flow, is released at the end.
        r = static_cast<MPAN_CNCT_POST_CALL_ACTIONS*>(cfAllocate(flow, sizeof *r));
    } else {
        OS_MEM_ALLOC(&r, sizeof *r, 0, MPAN_CNCT_RECORD_TAG);
    }
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(r, 0, sizeof *r);
    NdisAcquireSpinLock(&c->lock);
    // Done before the handler so that each RXON completion takes exactly one entry off the queue,
    // even in a state whose slot is the default.
    if (slot == MPAN_SLOT_CB_RX_ON) c->completedAssociated = prvCompletedAssociated(c);
    if (slot == MPAN_SLOT_RESET_INIT) c->rxonCount = 0;  // the reset drops the commands out
    const NTSTATUS s = c->tables[c->state].slots[slot](c, flow, data, length, r);
    // c->state is read again, so the FAILURE slot is that of the state the handler left behind. A
    // handler that reports its own failure moves to IDLE first; one that leaves the state alone
    // gets that state's failure handler. The caller receives the first handler's status.
    if (s != STATUS_SUCCESS) (void)c->tables[c->state].slots[MPAN_SLOT_FAILURE](c, flow, data, length, r);
    NdisReleaseSpinLock(&c->lock);
    mPanCnctRunPostCallActions(c, flow, r);
    if (flow == nullptr) OS_MEM_FREE(r, sizeof *r, 0);
    return s;
}

// ---- Activation and the clients' records ----------------------------------------------------------
NTSTATUS mPanCnctTriggerActivation(MPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MPAN_CNCT_POST_CALL_ACTIONS* r) {
    prvSetOrd(c, MIB_ORD_SCAN_DONE_FLAG, 0);
    const ULONG one = 1;
    mPanCnctSetEventData(r, MMAC_EV_PAN_STATUS_CHANGED, 0, &one, sizeof one);
    mPanCnctSetUcodeCommandData(r, MPAN_UCODE_CMD_INIT, nullptr, 0);
    mPanCnctSetUcodeCommandData(r, MPAN_UCODE_CMD_CONFIG, nullptr, 0);
    const MPAN_RXON_ARGS a{1, 0, 0, 1, 1};
    mPanCnctSetUcodeCommandData(r, MPAN_UCODE_CMD_RXON, &a, sizeof a);
    auto* context = flow != nullptr ? static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG))) : nullptr;
    if (context == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *context = MPAN_CONTEXT_INDEX;
    // Both events are posted with the keys ahead of the stations. The second one comes back
    // through the ADD_ALL_STATIONS slot, which queues the clients' ADD_STA commands.
    cfCreateAndPostEvent(flow, MMAC_EV_RESTORE_GLOBAL_KEYS, 0, context, sizeof *context);
    cfCreateAndPostEvent(flow, MMAC_EV_ADD_ALL_MIB_STATION_TBL_TO_UCODE, 0, nullptr, 0);
    return STATUS_SUCCESS;
}

// Deletes the clients from the station table only: it has no call record, so no DEL_STA command
// and no indication result. Group addresses and records without the client mark stay.
NTSTATUS mPanCnctRemovePanMibStations(MPAN_CNCT_CONTEXT* c) {
    MIB_LOCK_SET set;
    if (prvLock(c, &set, FALSE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Collected first, deleted after the walk.
    UCHAR macs[32][6];
    ULONG n = 0;
    const NTSTATUS s = prvForEachPanRecord(c, MPAN_CNCT_REMOVE_TAG, [&](MPAN_STA_MAIN* m) {
        // The bound keeps macs from overflowing, so one call removes at most 32 clients.
        if (n < 32 && m->panClient == MPAN_PAN_CLIENT && !prvIsGroup(m->station.command.address))
            std::memcpy(macs[n++], m->station.command.address, 6);
    });
    for (ULONG i = 0; i < n; ++i) mibStaTblDelete(c->staTbl, macs[i], nullptr, MIB_STA_PORT_PAN);
    prvUnlock(c, &set);
    // A table without PAN records has nothing to remove and counts as success.
    if (s != STATUS_SUCCESS && s != STATUS_WLAN_STA_NOT_FOUND) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
