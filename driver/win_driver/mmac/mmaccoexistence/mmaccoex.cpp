// The Bluetooth coexistence service: requests open an envelope with the
// firmware (or are granted at once while coexistence is off), the firmware's
// RF-active and RF-busy answers drive one request machine per user, releases
// close the envelope, and a change of system mode waits for the activities
// that hold the radio.
#include "mmac/mmaccoexistence/mmaccoex.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacutil.h"
#include "tesk/mhiff.h"

// {first priority, second priority, 0, entry flags}: mode 0, then mode 1.
const COEX_PRIORITY_ENTRY g_coexDefaultEntries[2][MCOEX_ENVELOPES] = {
    {{4, 3, 0, 0}, {4, 3, 0, 3}, {4, 3, 0, 3}, {4, 3, 0, 3}, {4, 3, 0, 0}, {4, 3, 0, 7}, {4, 3, 0, 0}, {4, 3, 0, 3},
     {4, 3, 0, 3}, {4, 3, 0, 0}, {6, 3, 0, 7}, {4, 3, 0, 0}, {6, 6, 0, 3}, {4, 3, 0, 7}, {4, 3, 0, 0}, {4, 3, 0, 0}},
    {{1, 1, 0, 0}, {4, 3, 0, 3}, {3, 3, 0, 3}, {5, 5, 0, 3}, {4, 4, 0, 0}, {5, 4, 0, 7}, {4, 4, 0, 0}, {4, 4, 0, 3},
     {4, 4, 0, 3}, {4, 4, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 0}, {6, 6, 0, 3}, {5, 4, 0, 7}, {1, 1, 0, 0}, {1, 1, 0, 0}},
};

namespace {

constexpr ULONG kRfActive = 1, kRfBusy = 0;
constexpr ULONG kTimers = 10;
// Timer 0 belongs to the calibration, 1 and 2 to radio on, 3 and 4 to the connection, 5 and 6 to
// PAN, 7 to the scan, 8 and 9 to debug. In the pairs the first watches the request and the second
// the retry.
constexpr ULONG kTimerEvents[kTimers] = {
    MMAC_EV_COEX_TIMER_EXPIRED_0, MMAC_EV_COEX_TIMER_EXPIRED_1, MMAC_EV_COEX_TIMER_EXPIRED_2,
    MMAC_EV_COEX_TIMER_EXPIRED_3, MMAC_EV_COEX_TIMER_EXPIRED_4, MMAC_EV_COEX_TIMER_EXPIRED_5,
    MMAC_EV_COEX_TIMER_EXPIRED_6, MMAC_EV_COEX_TIMER_EXPIRED_7, MMAC_EV_COEX_TIMER_EXPIRED_8,
    MMAC_EV_COEX_TIMER_EXPIRED_9};
// The scan's envelopes, in the order a release closes them.
constexpr UCHAR kScanReleaseOrder[] = {MCOEX_ENV_SCAN_ASSOC_2, MCOEX_ENV_SCAN_ASSOC_1, MCOEX_ENV_SCAN_2,
                                       MCOEX_ENV_SCAN_1};
constexpr ULONG kDumpKind = 0;
// A calibration's radio taken before it was granted.
constexpr NTSTATUS kCalibrationRfLost = static_cast<NTSTATUS>(0xE0020008u);

// The cast relies on the service header being the first member of the context. A null service
// stays null, which the handlers test afterwards.
COEX_CONTEXT* coexOf(SERVICE_HEADER* s) { return reinterpret_cast<COEX_CONTEXT*>(s); }

bool prvIsScanEnvelope(ULONG e) {
    return e == MCOEX_ENV_SCAN_1 || e == MCOEX_ENV_SCAN_2 || e == MCOEX_ENV_SCAN_ASSOC_1 ||
           e == MCOEX_ENV_SCAN_ASSOC_2;
}
// The slot is a counter that requests raise and a release sets to 0, so any nonzero value means
// open.
bool prvOpen(const COEX_CONTEXT* c, ULONG e) { return c->envelopeOpen[e] != 0; }
// The mode can come from the registry unchecked, so every value except 1 maps to row 0 and the
// index stays inside the default table.
ULONG prvModeIndex(const COEX_CONTEXT* c) { return c->mode == 1 ? 1 : 0; }

// A missing table or value reads as 0, which for the enable setting means coexistence stays off.
ULONG prvReg(COEX_CONTEXT* c, ULONG id) {
    ULONG v = 0;
    if (c->header.regTbl == nullptr || mibRegTblGet(c->header.regTbl, id, &v) != STATUS_SUCCESS) return 0;
    return v;
}
void prvSetOrd(COEX_CONTEXT* c, ULONG ordinal, ULONG value) {
    if (c->header.ordTbl == nullptr || mibOrdTblSet(c->header.ordTbl, ordinal, value) != STATUS_SUCCESS)
        LOG_TRACE();
}

// The ordinal reads 1 while coexistence is off: the radio is always the driver's.
void prvUpdateRadioOwnership(COEX_CONTEXT* c, ULONG owned) {
    // The context keeps the real value; the override applies to the published ordinal alone.
    c->ownership = owned;
    prvSetOrd(c, MIB_ORD_COEX_RADIO_OWNERSHIP, c->enabled ? owned : 1);
}

void prvCancelTimeouts(CURRENT_FLOW* flow) {
    for (ULONG e : kTimerEvents) cfCancelDelayedEvent(flow, e);
}
void prvClearStates(COEX_CONTEXT* c) {
    // scanLostRf is left out on purpose of its use: it outlives the states and is cleared by a new
    // scan request or at initialization.
    c->radioOnState = c->radioOnSubKind = c->scanState = c->connectState = c->panState = c->debugState = MCOEX_IDLE;
}
void prvForgetEnvelopes(COEX_CONTEXT* c) {
    // Changes the driver's own record without telling the firmware, so it suits cases where the
    // firmware's envelopes are already closed or gone.
    for (volatile LONG& open : c->envelopeOpen) InterlockedExchange(&open, 0);
    c->highestOpen = MCOEX_NO_ENVELOPE;
}

// The command points at a copy in the flow's memory, because callers pass bodies that live on
// their own stack.
NTSTATUS prvSend(COEX_CONTEXT* c, CURRENT_FLOW* flow, UCHAR id, const void* body, USHORT length) {
    auto* copy = cfAllocate(flow, length);
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(copy, body, length);
    HOST_CMD cmd{};
    cmd.id = id;
    cmd.length = length;
    cmd.payload = copy;
    cmd.flow = flow;
    const NTSTATUS s = mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, nullptr, __func__);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}
NTSTATUS prvSendEnvelope(COEX_CONTEXT* c, CURRENT_FLOW* flow, bool open, ULONG e) {
    const COEX_ENVELOPE_CMD cmd{static_cast<UCHAR>(open ? 1 : 0), static_cast<UCHAR>(e), 0};
    return prvSend(c, flow, HC_COEX_ENVELOPE, &cmd, sizeof cmd);
}

// Posts an internal request or release: the event keeps its payload by reference.
NTSTATUS prvPostInternal(CURRENT_FLOW* flow, ULONG eventId, UCHAR type, UCHAR subKind) {
    auto* r = static_cast<COEX_RF_REQUEST*>(cfAllocate(flow, sizeof(COEX_RF_REQUEST)));
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    *r = COEX_RF_REQUEST{type, subKind};
    return cfCreateAndPostEvent(flow, eventId, 0, r, sizeof *r);
}

// The connection's and the soft access point's answers carry one byte 0.
NTSTATUS prvIndicate(COEX_CONTEXT* c, ULONG status, bool withByte) {
    UCHAR zero = 0;
    return mmacAlIndicateStatus(c->header.fp, status, withByte ? &zero : nullptr, withByte ? 1 : 0);
}

// ---- Priority table ------------------------------------------------------------------------------

// The registry's forced vector, each character less 1, over the start of its buffer.
void prvGetCoexistenceForcedPriorities(COEX_CONTEXT* c) {
    char* text = nullptr;
    ULONG length = 0;
    if (c->header.regStrTbl == nullptr ||
        mibRegStrTblGet(c->header.regStrTbl, MMAC_REG_STR_COEXISTENCE_FORCED_VECTOR, &text, &length) !=
            STATUS_SUCCESS ||
        text == nullptr || length == 0) {
        // Without a vector the defaults that prvDefaultTable has just filled in stay as they are.
        c->forcedVectorSet = 0;
        return;
    }
    if (length > MCOEX_FORCED_VECTOR_TRACED_FROM) LOG_TRACE();
    const ULONG used = length < MCOEX_FORCED_VECTOR_BYTES ? length : MCOEX_FORCED_VECTOR_BYTES;
    // Subtracting 1 lets the text express a zero byte, which a terminated string could not hold: a
    // character of value 1 gives 0, one of value 5 gives 4.
    for (ULONG i = 0; i < used; ++i) c->forcedVector[i] = static_cast<UCHAR>(text[i] - 1);
    c->forcedVectorSet = 1;
    std::memcpy(c->table.entries, c->forcedVector, MCOEX_FORCED_VECTOR_BYTES);
}

// The order decides who wins: the table is cleared, the defaults of the current mode go in, and
// the registry's forced vector is laid over them. c->mode must therefore be set before the call.
void prvDefaultTable(COEX_CONTEXT* c) {
    std::memset(&c->table, 0, sizeof c->table);
    c->table.flags = c->mode == 1 ? MCOEX_TABLE_FLAGS_MODE1 : MCOEX_TABLE_FLAGS_MODE0;
    std::memcpy(c->table.entries, g_coexDefaultEntries[prvModeIndex(c)], sizeof c->table.entries);
    prvGetCoexistenceForcedPriorities(c);
    c->table.flags |= MCOEX_TABLE_FLAGS_SET;
}

// Updates the context's copy of the table and sends it whole. Disabling, or coexistence being off,
// sends zeros; no set, or one asking for defaults, rebuilds the table; kind 1 replaces the
// priorities and flags of all envelopes; other kinds change just the debug envelope.
NTSTATUS prvSendPrioritiesTableCommand(COEX_CONTEXT* c, CURRENT_FLOW* flow, bool disable,
                                       const COEX_PRIORITIES_SET* set) {
    // While this is set, prvRequest grants requests itself instead of opening envelopes.
    c->tableDisabled = disable ? 1 : 0;
    if (!c->enabled || disable) {
        std::memset(&c->table, 0, sizeof c->table);
    } else if (set == nullptr || set->restoreDefaults != 0) {
        prvDefaultTable(c);
    } else if (set->kind == 1) {
        for (ULONG e = 0; e < MCOEX_ENVELOPES; ++e) {
            c->table.entries[e].first = set->entries[e].first;
            c->table.entries[e].second = set->entries[e].second;
            c->table.entries[e].flags = set->entries[e].flags;
        }
        c->table.flags |= MCOEX_TABLE_FLAGS_SET;
    } else {
        ULONG v = 0;
        std::memcpy(&v, &set->entry12, sizeof v);
        // The value serves as both priorities, so 5 gives the pair 5, 5. A value outside 1 to 6
        // leaves the entry alone, and the table is sent all the same.
        if (v >= 1 && v <= 6) {
            c->table.entries[MCOEX_ENV_DEBUG].first = static_cast<UCHAR>(v);
            c->table.entries[MCOEX_ENV_DEBUG].second = static_cast<UCHAR>(v);
        }
        c->table.flags |= MCOEX_TABLE_FLAGS_SET;
    }
    // Not checked: the table goes again with the next setup.
    prvSend(c, flow, static_cast<UCHAR>(HC_COEX_PRIORITY_TABLE), &c->table, sizeof c->table);
    return STATUS_SUCCESS;
}

// ---- Grants and the request machines -------------------------------------------------------------

// A user of the three-stage machine: its state, time-outs and answers.
struct MACHINE {
    // Points into the context, so the machine's assignments through it change the user's stored
    // state.
    UCHAR* state;
    ULONG firstTimer, retryTimer;
    ULONG grant, busy;  // statuses (0: none)
    bool withByte;
    UCHAR errorState;
};

// Radio on has no status of its own like the other users; what happens after the grant depends on
// the sub-kind that prvRequest stored. The mode switch reports the new mode, which
// prvCoexSwitchSystemMode has set by then.
NTSTATUS prvRadioOnGrant(COEX_CONTEXT* c, CURRENT_FLOW* flow) {
    switch (c->radioOnSubKind) {
        case MCOEX_RADIO_ON_CALIBRATION:
            return cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION, 0, nullptr, 0);
        case MCOEX_RADIO_ON_POST:
            return cfCreateAndPostEvent(flow, MMAC_EV_POST_RADIO_ON, FP_EVENT_SYNC, nullptr, 0);
        case MCOEX_RADIO_ON_MODE_SWITCH: {
            ULONG mode = c->mode;
            return mmacAlIndicateStatus(c->header.fp, MCOEX_STATUS_SWITCH_SYSTEM_MODE, &mode, sizeof mode);
        }
        default:
            LOG_TRACE();
            return STATUS_SUCCESS;
    }
}

// One machine for four users. A requested envelope becomes active on a grant; a first busy answer
// starts a retry wait, a second one leads to the error state. An active envelope that is taken
// goes back to idle and its user is told.
NTSTATUS prvMachine(COEX_CONTEXT* c, CURRENT_FLOW* flow, ULONG e, ULONG state) {
    MACHINE m{};
    switch (e) {
        case MCOEX_ENV_CONNECTION:
            m = {&c->connectState, MMAC_EV_COEX_TIMER_EXPIRED_3, MMAC_EV_COEX_TIMER_EXPIRED_4,
                 MCOEX_STATUS_CONNECTION_RF_ACTIVE, MCOEX_STATUS_CONNECTION_RF_BUSY, true, MCOEX_ERROR};
            break;
        case MCOEX_ENV_PAN:
            m = {&c->panState, MMAC_EV_COEX_TIMER_EXPIRED_5, MMAC_EV_COEX_TIMER_EXPIRED_6, MCOEX_STATUS_PAN_RF_ACTIVE,
                 MCOEX_STATUS_PAN_RF_BUSY, true, MCOEX_ERROR};
            break;
        case MCOEX_ENV_DEBUG:
            m = {&c->debugState, MMAC_EV_COEX_TIMER_EXPIRED_8, MMAC_EV_COEX_TIMER_EXPIRED_9,
                 MCOEX_STATUS_DEBUG_RF_ACTIVE, 0, false, MCOEX_ERROR};
            break;
        case MCOEX_ENV_RADIO_ON:
            m = {&c->radioOnState, MMAC_EV_COEX_TIMER_EXPIRED_1, MMAC_EV_COEX_TIMER_EXPIRED_2, 0, 0, false,
                 MCOEX_RADIO_ON_ERROR};
            break;
        // Envelopes without a user in this machine are accepted without effect.
        default:
            return STATUS_SUCCESS;
    }
    // The state is set before the user hears of the grant, so that whatever the answer sets off
    // finds the envelope active.
    auto grant = [&]() -> NTSTATUS {
        *m.state = MCOEX_ACTIVE;
        return e == MCOEX_ENV_RADIO_ON ? prvRadioOnGrant(c, flow) : prvIndicate(c, m.grant, m.withByte);
    };
    switch (*m.state) {
        case MCOEX_REQUESTED:
            if (state == kRfActive) {
                cfCancelDelayedEvent(flow, m.firstTimer);
                return grant();
            }
            *m.state = MCOEX_RETRY_WAIT;
            // No new command goes out: the envelope stays open, and the firmware has until the
            // retry timer to answer with RF active.
            return cfCreateAndPostDelayedEvent(flow, m.retryTimer, 0, nullptr, 0, MCOEX_RETRY_TIMEOUT_MS, 0);
        case MCOEX_RETRY_WAIT:
            if (state == kRfActive) {
                cfCancelDelayedEvent(flow, m.retryTimer);
                return grant();
            }
            LOG_TRACE();
            *m.state = m.errorState;
            // A refused debug request is merely reported. For the other users the posted event
            // ends in mmacCoexHandleEvStatusError, which calls the driver-hang routine.
            if (e == MCOEX_ENV_DEBUG) return prvIndicate(c, MCOEX_STATUS_DEBUG_RF_BUSY, false);
            return cfCreateAndPostEvent(flow, MMAC_EV_COEX_STATUS_ERROR, 0, nullptr, 0);
        case MCOEX_ACTIVE:
            // A repeated grant changes nothing, and the debug user is not told when the radio is
            // taken.
            if (state == kRfActive || e == MCOEX_ENV_DEBUG) return STATUS_SUCCESS;
            *m.state = MCOEX_IDLE;
            if (e != MCOEX_ENV_RADIO_ON) return prvIndicate(c, m.busy, m.withByte);
            // Lost while a connection holds its envelope: the connection's own
            // busy answer follows; otherwise the radio goes off.
            if (prvOpen(c, MCOEX_ENV_CONNECTION)) {
                // This state is a note for prvRelease, which switches the radio off once no
                // envelope other than radio on is left open.
                c->radioOnState = MCOEX_RADIO_ON_LOST;
                return STATUS_SUCCESS;
            }
            return cfCreateAndPostEvent(flow, MMAC_EV_COEX_SW_RF_OFF, 0, nullptr, 0);
        // Idle, timed-out, error and lost states take no answer, so one that arrives late has no
        // effect.
        default:
            return STATUS_SUCCESS;
    }
}

// The scan keeps its own machine because losing the radio is normal for it: it moves to
// MCOEX_SCAN_LOST and can be re-opened, where other users end in an error or idle.
NTSTATUS prvScanDispatch(COEX_CONTEXT* c, CURRENT_FLOW* flow, ULONG state) {
    if (state == kRfActive) {
        switch (c->scanState) {
            case MCOEX_REQUESTED:
                cfCancelDelayedEvent(flow, MMAC_EV_COEX_TIMER_EXPIRED_7);
                c->scanState = MCOEX_ACTIVE;
                return prvIndicate(c, MCOEX_STATUS_SCAN_RF_ACTIVE, false);
            // A grant after a loss or a re-open is reported with a status of its own, so the scan
            // can tell going on from starting. No timer is cancelled, as a re-open starts none.
            case MCOEX_RETRY_WAIT:
            case MCOEX_SCAN_LOST:
                c->scanState = MCOEX_ACTIVE;
                return prvIndicate(c, MCOEX_STATUS_SCAN_RF_ACTIVE_AGAIN, false);
            default:
                LOG_TRACE();
                return STATUS_SUCCESS;
        }
    }
    switch (c->scanState) {
        case MCOEX_REQUESTED:
            cfCancelDelayedEvent(flow, MMAC_EV_COEX_TIMER_EXPIRED_7);
            c->scanState = MCOEX_SCAN_LOST;
            // Remembered for the scan error OID, which reads it through prvU32Oid.
            c->scanLostRf = 1;
            return prvIndicate(c, MCOEX_STATUS_SCAN_RF_BUSY, false);
        case MCOEX_RETRY_WAIT:
            // A refused re-open is just noted; no status goes out.
            c->scanState = MCOEX_SCAN_LOST;
            return STATUS_SUCCESS;
        case MCOEX_ACTIVE:
            c->scanState = MCOEX_SCAN_LOST;
            // A scan that loses the radio while running is not told by a status. The flag and the
            // state record it, and a later RF active resumes it.
            c->scanLostRf = 1;
            return STATUS_SUCCESS;
        default:
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
    }
}

// What RF active (granted) or RF busy (taken) means for the envelope's user.
NTSTATUS prvDispatch(COEX_CONTEXT* c, CURRENT_FLOW* flow, ULONG e, ULONG state) {
    if (prvIsScanEnvelope(e)) return prvScanDispatch(c, flow, state);
    if (e == MCOEX_ENV_CALIBRATION) {
        // The calibration keeps no state, so either answer ends its wait by cancelling the timer.
        // The grant becomes an event and a refusal an error code for the caller.
        cfCancelDelayedEvent(flow, MMAC_EV_COEX_TIMER_EXPIRED_0);
        if (state == kRfActive) return cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_RF_ACTIVE, 0, nullptr, 0);
        LOG_TRACE();
        return kCalibrationRfLost;
    }
    return prvMachine(c, flow, e, state);
}

// ---- Requests and releases -----------------------------------------------------------------------
// The radio-on envelope, the last one left open before a mode switch, is released; the radio is no longer ours.
void prvCoexCloseXOREnvelope(COEX_CONTEXT* c, CURRENT_FLOW* flow) {
    // The release is posted and runs later as an event of its own. It then finds no envelope open
    // and the switch still pending, and so starts the mode switch.
    prvPostInternal(flow, MMAC_EV_COEX_INTERNAL_RELEASE_RF, MCOEX_REL_RADIO_ON, 0);
    prvUpdateRadioOwnership(c, 0);
}


// Requests start their timer before they touch their state, so a timer that cannot be started
// refuses the request and leaves the state as it was.
NTSTATUS prvArm(CURRENT_FLOW* flow, ULONG timer) {
    return cfCreateAndPostDelayedEvent(flow, timer, 0, nullptr, 0, MCOEX_FIRST_TIMEOUT_MS, 0);
}

// Judges by the RXON command recorded as sent. A record that cannot be read counts as not
// associated.
bool prvAssociated(COEX_CONTEXT* c) {
    RXON_CMD rxon{};
    return mibOrdVarLenTblGetLocked(c->header.mib, MIB_VORD_RXON_SENT, sizeof rxon, &rxon) == STATUS_SUCCESS &&
           (rxon.filterFlags & RXON_FILTER_ASSOCIATED) != 0;
}

// The scan's envelope; MCOEX_NO_ENVELOPE for a re-open without an open scan envelope.
// Without envelopes (coexistence off) a re-open is granted as every request is.
NTSTATUS prvCoexScanRequestRF(COEX_CONTEXT* c, CURRENT_FLOW* flow, UCHAR type, ULONG* envelope) {
    const bool associated = prvAssociated(c);
    if (type == MCOEX_REQ_SCAN_REOPEN) {
        // A re-open follows the envelope pair that is open, not the present association, which may
        // have changed since the scan began. Both pairs re-open with their second envelope.
        if (prvOpen(c, MCOEX_ENV_SCAN_ASSOC_1) || prvOpen(c, MCOEX_ENV_SCAN_ASSOC_2))
            *envelope = MCOEX_ENV_SCAN_ASSOC_2;
        else if (prvOpen(c, MCOEX_ENV_SCAN_1) || prvOpen(c, MCOEX_ENV_SCAN_2) || !c->enabled || c->tableDisabled)
            *envelope = MCOEX_ENV_SCAN_2;
        else
            return STATUS_UNSUCCESSFUL;
        // This state makes prvScanDispatch report the next grant as RF active again. No timer is
        // started for it.
        c->scanState = MCOEX_RETRY_WAIT;
        return STATUS_SUCCESS;
    }
    if (prvArm(flow, MMAC_EV_COEX_TIMER_EXPIRED_7) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // A new scan clears the mark of an earlier loss; a re-open keeps it.
    c->scanLostRf = 0;
    c->scanState = MCOEX_REQUESTED;
    // The association selects the pair and the request type the envelope in it: while associated,
    // MCOEX_REQ_SCAN_1 opens MCOEX_ENV_SCAN_ASSOC_1.
    if (type == MCOEX_REQ_SCAN_1)
        *envelope = associated ? MCOEX_ENV_SCAN_ASSOC_1 : MCOEX_ENV_SCAN_1;
    else
        *envelope = associated ? MCOEX_ENV_SCAN_ASSOC_2 : MCOEX_ENV_SCAN_2;
    return STATUS_SUCCESS;
}

// Each case starts the timer, sets the user's state and names the envelope; the common end then
// either grants at once or opens the envelope with the firmware. The state has to be set first,
// since the immediate grant goes through the same machines as the firmware's answer.
NTSTATUS prvRequest(COEX_CONTEXT* c, CURRENT_FLOW* flow, COEX_RF_REQUEST r) {
    ULONG e = MCOEX_NO_ENVELOPE;
    switch (r.type) {
        case MCOEX_REQ_SCAN_1:
        case MCOEX_REQ_SCAN_2:
        case MCOEX_REQ_SCAN_REOPEN:
            if (prvCoexScanRequestRF(c, flow, r.type, &e) != STATUS_SUCCESS) {
                LOG_TRACE();
                return STATUS_UNSUCCESSFUL;
            }
            break;
        case MCOEX_REQ_CALIBRATION:
            if (prvArm(flow, MMAC_EV_COEX_TIMER_EXPIRED_0) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            e = MCOEX_ENV_CALIBRATION;
            break;
        case MCOEX_REQ_CONNECTION:
            if (prvArm(flow, MMAC_EV_COEX_TIMER_EXPIRED_3) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            c->connectState = MCOEX_REQUESTED;
            e = MCOEX_ENV_CONNECTION;
            break;
        case MCOEX_REQ_RADIO_ON:
            if (prvArm(flow, MMAC_EV_COEX_TIMER_EXPIRED_1) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            c->radioOnState = MCOEX_REQUESTED;
            c->radioOnSubKind = r.subKind;
            e = MCOEX_ENV_RADIO_ON;
            // System mode 1 leaves bringing the radio on to the driver.
            if (c->mode == 1) return prvMachine(c, flow, e, kRfActive);
            break;
        case MCOEX_REQ_PAN:
            if (prvArm(flow, MMAC_EV_COEX_TIMER_EXPIRED_5) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            c->panState = MCOEX_REQUESTED;
            e = MCOEX_ENV_PAN;
            break;
        case MCOEX_REQ_DEBUG:
            if (prvArm(flow, MMAC_EV_COEX_TIMER_EXPIRED_8) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            c->debugState = MCOEX_REQUESTED;
            e = MCOEX_ENV_DEBUG;
            break;
        default:
            return STATUS_SUCCESS;
    }
    // The grant takes the path of a firmware answer, so users see the same statuses and events and
    // their timers are cancelled. envelopeOpen stays 0.
    if (!c->enabled || c->tableDisabled) return prvDispatch(c, flow, e, kRfActive);
    // Marked open before the command is sent, because mmacCoexHandleEvUcodeIndication drops
    // answers for envelopes that are not open.
    InterlockedIncrement(&c->envelopeOpen[e]);
    const COEX_PRIORITY_ENTRY* defaults = g_coexDefaultEntries[prvModeIndex(c)];
    // The first test keeps MCOEX_NO_ENVELOPE from being used as an index. Second default
    // priorities are compared, and a tie keeps the earlier envelope: in mode 0 envelope 12 has 6
    // and displaces any other, which all have 3.
    if (c->highestOpen >= MCOEX_ENVELOPES || defaults[e].second > defaults[c->highestOpen].second)
        c->highestOpen = e;
    return prvSendEnvelope(c, flow, true, e);
}

void prvCoexSwitchSystemMode(COEX_CONTEXT* c, CURRENT_FLOW* flow, ULONG mode);

// The releases of the users with an envelope of their own: time-outs, state, envelope.
struct RELEASE_ROW {
    // One row lets prvRelease treat these users alike. The scan has no row because its release
    // must first find out which of four envelopes is open.
    UCHAR type;
    ULONG firstTimer, retryTimer;  // retry 0: none
    UCHAR COEX_CONTEXT::*state;    // nullptr: none
    UCHAR envelope;
};
const RELEASE_ROW kReleases[] = {
    {MCOEX_REL_CALIBRATION, MMAC_EV_COEX_TIMER_EXPIRED_0, 0, nullptr, MCOEX_ENV_CALIBRATION},
    {MCOEX_REL_CONNECTION, MMAC_EV_COEX_TIMER_EXPIRED_3, MMAC_EV_COEX_TIMER_EXPIRED_4, &COEX_CONTEXT::connectState,
     MCOEX_ENV_CONNECTION},
    {MCOEX_REL_RADIO_ON, MMAC_EV_COEX_TIMER_EXPIRED_1, MMAC_EV_COEX_TIMER_EXPIRED_2, &COEX_CONTEXT::radioOnState,
     MCOEX_ENV_RADIO_ON},
    {MCOEX_REL_PAN, MMAC_EV_COEX_TIMER_EXPIRED_5, MMAC_EV_COEX_TIMER_EXPIRED_6, &COEX_CONTEXT::panState,
     MCOEX_ENV_PAN},
    {MCOEX_REL_DEBUG, MMAC_EV_COEX_TIMER_EXPIRED_8, MMAC_EV_COEX_TIMER_EXPIRED_9, &COEX_CONTEXT::debugState,
     MCOEX_ENV_DEBUG},
};

// Cancels the user's timers, sets its state to idle, closes its envelope and then looks at what is
// left open: that decides the radio ownership, a waiting mode switch and a radio waiting to be
// switched off.
NTSTATUS prvRelease(COEX_CONTEXT* c, CURRENT_FLOW* flow, COEX_RF_REQUEST r) {
    if (!c->enabled) return STATUS_SUCCESS;
    ULONG e = MCOEX_NO_ENVELOPE;
    switch (r.type) {
        case MCOEX_REL_SCAN:
            cfCancelDelayedEvent(flow, MMAC_EV_COEX_TIMER_EXPIRED_7);
            c->scanState = MCOEX_IDLE;
            // Takes the first open envelope in the list, and one release closes just that one.
            for (UCHAR s : kScanReleaseOrder)
                if (prvOpen(c, s)) {
                    e = s;
                    break;
                }
            // The timer and the state are already reset at this point; the failure tells the
            // caller that there was no scan envelope to close.
            if (e == MCOEX_NO_ENVELOPE) return STATUS_UNSUCCESSFUL;
            break;
        default: {
            const RELEASE_ROW* row = nullptr;
            for (const RELEASE_ROW& r0 : kReleases)
                if (r0.type == r.type) row = &r0;
            if (row == nullptr) return STATUS_SUCCESS;
            // Done before the envelope is looked at, so a user whose request opened none, such as
            // radio on in mode 1, is also returned to idle.
            cfCancelDelayedEvent(flow, row->firstTimer);
            if (row->retryTimer != 0) cfCancelDelayedEvent(flow, row->retryTimer);
            if (row->state != nullptr) c->*row->state = MCOEX_IDLE;
            e = row->envelope;
            break;
        }
    }
    if (!prvOpen(c, e)) return STATUS_SUCCESS;
    c->highestOpen = MCOEX_NO_ENVELOPE;
    // Set to 0 rather than counted down: one release ends all requests made for the envelope.
    InterlockedExchange(&c->envelopeOpen[e], 0);
    prvSendEnvelope(c, flow, false, e);
    // onlyRadioOn also stays true when nothing is open at all, which the last test of this method
    // makes use of.
    bool anyOpen = false, onlyRadioOn = true;
    for (ULONG i = 0; i < MCOEX_ENVELOPES; ++i) {
        if (!prvOpen(c, i)) continue;
        anyOpen = true;
        if (i != MCOEX_ENV_RADIO_ON) onlyRadioOn = false;
    }
    prvUpdateRadioOwnership(c, anyOpen ? 1 : 0);
    // A pending switch moves on with each release. With a scan and radio on open, the scan's
    // release leaves radio on alone and posts its release; that one finds nothing open and
    // switches the mode.
    if (c->switchPending) {
        if (!anyOpen) {
            prvCoexSwitchSystemMode(c, flow, c->pendingMode);
        } else if (onlyRadioOn) {
            prvCoexCloseXOREnvelope(c, flow);
        }
    }
    // The radio was taken while the connection still held its envelope, so switching it off was
    // put off until that envelope is closed.
    if (c->radioOnState == MCOEX_RADIO_ON_LOST && onlyRadioOn)
        return cfCreateAndPostEvent(flow, MMAC_EV_COEX_SW_RF_OFF, 0, nullptr, 0);
    return STATUS_SUCCESS;
}

// The request of the OID's buffer or of the internal event's payload.
NTSTATUS prvReadRequest(FP_EVENT* event, COEX_RF_REQUEST* r) {
    // The two OID events wrap the request in an OID block, while the internal events carry it
    // directly as payload. Both are checked for length and copied, so the caller works on its own
    // record.
    if (event->id == MMAC_EV_COEX_REQUEST_RF || event->id == MMAC_EV_COEX_RELEASE_RF) {
        if (event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return STATUS_UNSUCCESSFUL;
        auto* b = static_cast<OID_REQUEST_BLOCK*>(event->payload);
        if (b->buffer == nullptr || b->length < sizeof *r) return NDIS_STATUS_INVALID_DATA;
        std::memcpy(r, b->buffer, sizeof *r);
        if (b->bytesDone != nullptr) *b->bytesDone = sizeof *r;
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = sizeof *r;
        return STATUS_SUCCESS;
    }
    if (event->payload == nullptr || event->length < sizeof *r) return STATUS_UNSUCCESSFUL;
    std::memcpy(r, event->payload, sizeof *r);
    return STATUS_SUCCESS;
}

// ---- System mode ------------------------------------------------------------------------------------

void prvCoexSwitchSystemMode(COEX_CONTEXT* c, CURRENT_FLOW* flow, ULONG mode) {
    // The pending mark goes first so that a later release does not switch again. The new mode must
    // be in place before the table is sent, because the defaults are chosen by it; the radio-on
    // request comes last and reports the mode once it is granted.
    c->switchPending = 0;
    c->pendingMode = MCOEX_NO_MODE;
    c->mode = mode;
    prvSendPrioritiesTableCommand(c, flow, false, nullptr);
    prvPostInternal(flow, MMAC_EV_COEX_INTERNAL_REQUEST_RF, MCOEX_REQ_RADIO_ON, MCOEX_RADIO_ON_MODE_SWITCH);
}

// Switches at once if nothing holds the radio. Otherwise the new mode is noted as pending, the
// users are asked to stop, and prvRelease finishes the switch when their envelopes are closed.
// Unknown modes, the present mode and coexistence being off count as done.
NTSTATUS prvSetSystemMode(COEX_CONTEXT* c, CURRENT_FLOW* flow, ULONG v) {
    if (!c->enabled || v == c->mode || v > 1) return STATUS_SUCCESS;
    bool waits = false;
    auto pend = [&] {
        waits = true;
        c->switchPending = 1;
        c->pendingMode = v;
    };
    // The whole table is walked even after a first holder is found, so that every scan, connection
    // and PAN user gets its notice. The calibration gets none and is simply waited for.
    for (ULONG e = 0; e < MCOEX_ENVELOPES; ++e) {
        if (!prvOpen(c, e)) continue;
        if (prvIsScanEnvelope(e)) {
            pend();
            prvIndicate(c, MCOEX_STATUS_SYSTEM_MODE, false);
        } else if (e == MCOEX_ENV_CALIBRATION) {
            pend();
        } else if (e == MCOEX_ENV_CONNECTION) {
            pend();
            prvIndicate(c, MCOEX_STATUS_CONNECTION_RF_BUSY, true);
        } else if (e == MCOEX_ENV_PAN) {
            pend();
            prvIndicate(c, MCOEX_STATUS_PAN_RF_BUSY, true);
        }
    }
    if (waits) return STATUS_SUCCESS;
    // The switch is marked pending before the release is posted, because prvRelease looks at the
    // mark when it closes the envelope.
    if (prvOpen(c, MCOEX_ENV_RADIO_ON)) {
        pend();
        return prvPostInternal(flow, MMAC_EV_COEX_INTERNAL_RELEASE_RF, MCOEX_REL_RADIO_ON, 0);
    }
    prvCoexSwitchSystemMode(c, flow, v);
    return STATUS_SUCCESS;
}

// ---- OID requests -----------------------------------------------------------------------------------

OID_REQUEST_BLOCK* prvOid(FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(event->payload);
}
void prvReport(OID_REQUEST_BLOCK* b, ULONG done, ULONG needed) {
    // Both counters are optional here, so handlers can report a length without testing the
    // pointers.
    if (b->bytesDone != nullptr) *b->bytesDone = done;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = needed;
}

// A u32 value: the system mode (settable) or the scan error flag.
NTSTATUS prvU32Oid(COEX_CONTEXT* c, CURRENT_FLOW* flow, OID_REQUEST_BLOCK* b, bool systemMode) {
    constexpr ULONG kBytes = sizeof(ULONG);
    if (adlIsGet(b->requestType)) {
        // A get reports a short buffer as an overflow and a set as an invalid length; both name
        // four bytes as needed.
        if (b->buffer == nullptr || b->length < kBytes) {
            prvReport(b, 0, kBytes);
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        const ULONG v = systemMode ? c->mode : c->scanLostRf;
        std::memcpy(b->buffer, &v, kBytes);
        prvReport(b, kBytes, kBytes);
        return STATUS_SUCCESS;
    }
    if (adlIsSet(b->requestType)) {
        if (b->buffer == nullptr || b->length < kBytes) {
            prvReport(b, 0, kBytes);
            return NDIS_STATUS_INVALID_LENGTH;
        }
        // The scan error flag can be read but not set.
        if (!systemMode) return STATUS_UNSUCCESSFUL;
        ULONG v = 0;
        std::memcpy(&v, b->buffer, kBytes);
        prvReport(b, kBytes, kBytes);
        return prvSetSystemMode(c, flow, v);
    }
    if (adlIsMethod(b->requestType)) {
        if (b->buffer == nullptr || b->length < kBytes || b->outputLength < kBytes) return NDIS_STATUS_BUFFER_OVERFLOW;
        return STATUS_UNSUCCESSFUL;
    }
    return NDIS_STATUS_INVALID_DATA;
}

// ---- Handlers ---------------------------------------------------------------------------------------

#define COEX_HANDLER(name) NTSTATUS name(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event)
// Declares c and returns from the enclosing function on a null argument, so it must stand first in
// a function that returns NTSTATUS and has parameters named service, flow and event.
#define COEX_CHECK()                                                       \
    COEX_CONTEXT* c = coexOf(service);                                     \
    if (c == nullptr || flow == nullptr || event == nullptr) {             \
        LOG_TRACE();                                                       \
        return STATUS_WLAN_BAD_PARAMETER;                                  \
    }

// The request or release record of the event, handed to its step.
NTSTATUS prvRequestEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event,
                         NTSTATUS (*step)(COEX_CONTEXT*, CURRENT_FLOW*, COEX_RF_REQUEST)) {
    // Requests and releases differ only in the step they run; checking and reading the record is
    // shared, and a record that cannot be read never reaches the step.
    COEX_CHECK();
    COEX_RF_REQUEST r{};
    const NTSTATUS s = prvReadRequest(event, &r);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    return step(c, flow, r);
}

COEX_HANDLER(mmacCoexHandleEvRequestRF) { return prvRequestEvent(service, flow, event, prvRequest); }

COEX_HANDLER(mmacCoexHandleEvReleaseRF) { return prvRequestEvent(service, flow, event, prvRelease); }

COEX_HANDLER(mmacCoexHandleEvUcodeIndication) {
    COEX_CHECK();
    // The payload holds a pointer to the received response, not the response itself, hence the
    // extra dereference.
    if (event->payload == nullptr || event->length < sizeof(PVOID)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* header = *static_cast<const UCHAR* const*>(event->payload);
    // A body shorter than its two words names no state or envelope.
    if (header == nullptr || mUtilDeliveredLength(header) < sizeof(ULONG) + sizeof(COEX_NTFY_BODY)) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    COEX_NTFY_BODY body;
    // The body follows the response's header of four bytes, which is why the length test above
    // adds a ULONG.
    std::memcpy(&body, header + sizeof(ULONG), sizeof body);
    // Any value other than 1 is treated as busy, so an unexpected state does not grant the radio.
    const ULONG state = body.state == kRfActive ? kRfActive : kRfBusy;
    NTSTATUS result = STATUS_SUCCESS;
    // One indication can speak for several envelopes: mask 0x0005 means 0 and 2. Those not open
    // are skipped, which drops answers that arrive after a release. A failure in one does not stop
    // the others, and the last failure is returned.
    for (ULONG e = 0; e < MCOEX_ENVELOPES; ++e) {
        if ((body.mask & (1u << e)) == 0 || !prvOpen(c, e)) continue;
        prvUpdateRadioOwnership(c, state);
        const NTSTATUS s = prvDispatch(c, flow, e, state);
        if (s != STATUS_SUCCESS) result = s;
    }
    return result;
}

// An expired timer just marks the user's state and sends no status or command. prvMachine ignores
// answers in that state, so the user has to release or request again.
COEX_HANDLER(mmacCoexHandleEvTimerExpired) {
    COEX_CHECK();
    switch (event->id) {
        // The calibration has no state to mark, so its expiry is traced only.
        case MMAC_EV_COEX_TIMER_EXPIRED_0: LOG_TRACE(); break;
        case MMAC_EV_COEX_TIMER_EXPIRED_1:
        case MMAC_EV_COEX_TIMER_EXPIRED_2: c->radioOnState = MCOEX_RADIO_ON_TIMED_OUT; break;
        case MMAC_EV_COEX_TIMER_EXPIRED_3:
        case MMAC_EV_COEX_TIMER_EXPIRED_4: c->connectState = MCOEX_TIMED_OUT; break;
        case MMAC_EV_COEX_TIMER_EXPIRED_5:
        case MMAC_EV_COEX_TIMER_EXPIRED_6: c->panState = MCOEX_TIMED_OUT; break;
        case MMAC_EV_COEX_TIMER_EXPIRED_7: c->scanState = MCOEX_SCAN_TIMED_OUT; break;
        case MMAC_EV_COEX_TIMER_EXPIRED_8:
        case MMAC_EV_COEX_TIMER_EXPIRED_9: c->debugState = MCOEX_TIMED_OUT; break;
        default: break;
    }
    return STATUS_SUCCESS;
}

// Sends the defaults of the current mode together with any forced vector, and ends an earlier
// disabling.
COEX_HANDLER(mmacCoexHandleTableSetupEv) {
    COEX_CHECK();
    return prvSendPrioritiesTableCommand(c, flow, false, nullptr);
}

// Sends a zeroed table; from then on requests are granted without the firmware until a table is
// set up again.
COEX_HANDLER(mmacCoexHandleDisableEv) {
    COEX_CHECK();
    return prvSendPrioritiesTableCommand(c, flow, true, nullptr);
}

// Reached when an envelope is refused a second time, for the connection, PAN or radio on; it hands
// the case to the driver-hang routine.
COEX_HANDLER(mmacCoexHandleEvStatusError) {
    COEX_CHECK();
    return utilMmacDriverHangEx(service->ordTbl, flow, MCOEX_HANG_REASON, __func__);
}

COEX_HANDLER(mmacCoexHandleEvZelvoOIDSystemMode) {
    COEX_CHECK();
    OID_REQUEST_BLOCK* b = prvOid(event);
    if (b == nullptr) return STATUS_UNSUCCESSFUL;
    return prvU32Oid(c, flow, b, true);
}

COEX_HANDLER(mmacCoexHandleEvZelvoOIDScanErrorCode) {
    COEX_CHECK();
    OID_REQUEST_BLOCK* b = prvOid(event);
    if (b == nullptr) return STATUS_UNSUCCESSFUL;
    return prvU32Oid(c, flow, b, false);
}

COEX_HANDLER(mmacCoexHandleEvSvOidPriorities) {
    COEX_CHECK();
    OID_REQUEST_BLOCK* b = prvOid(event);
    if (b == nullptr) return STATUS_UNSUCCESSFUL;
    if (b->bytesDone == nullptr || b->bytesNeeded == nullptr) return NDIS_STATUS_INVALID_DATA;
    if (adlIsGet(b->requestType)) {
        if (b->buffer == nullptr || b->length < MCOEX_PRIORITIES_QUERY_BYTES) {
            prvReport(b, 0, MCOEX_PRIORITIES_QUERY_BYTES);
            return NDIS_STATUS_INVALID_LENGTH;
        }
        auto* out = static_cast<COEX_PRIORITY_TRIPLE*>(b->buffer);
        // Answers from the context's copy of the table, without asking the firmware.
        for (ULONG e = 0; e < MCOEX_ENVELOPES; ++e)
            out[e] = COEX_PRIORITY_TRIPLE{c->table.entries[e].first, c->table.entries[e].second,
                                          c->table.entries[e].flags};
        prvReport(b, MCOEX_PRIORITIES_QUERY_BYTES, MCOEX_PRIORITIES_QUERY_BYTES);
        return STATUS_SUCCESS;
    }
    if (adlIsSet(b->requestType)) {
        // A set needs the exact size of the structure, unlike the get, which accepts a larger
        // buffer.
        if (b->buffer == nullptr || b->length != sizeof(COEX_PRIORITIES_SET)) {
            prvReport(b, 0, sizeof(COEX_PRIORITIES_SET));
            return NDIS_STATUS_INVALID_LENGTH;
        }
        COEX_PRIORITIES_SET set;
        std::memcpy(&set, b->buffer, sizeof set);
        prvReport(b, sizeof set, sizeof set);
        // The return value does not show whether the command went out, since the table function
        // does not check the send.
        return prvSendPrioritiesTableCommand(c, flow, false, &set);
    }
    return STATUS_UNSUCCESSFUL;
}

// Turns a debug OID into an internal request or release. Its data is not read, and success means
// that the event was posted; the grant or refusal follows later as a status.
NTSTATUS prvDebugStateOid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event, ULONG eventId, UCHAR type) {
    COEX_CHECK();
    OID_REQUEST_BLOCK* b = prvOid(event);
    if (b == nullptr) return STATUS_UNSUCCESSFUL;
    if (b->bytesDone == nullptr || b->bytesNeeded == nullptr) return NDIS_STATUS_INVALID_DATA;
    if (!adlIsSet(b->requestType)) return STATUS_UNSUCCESSFUL;
    prvReport(b, 0, MCOEX_DEBUG_STATE_BYTES);
    (void)c;
    return prvPostInternal(flow, eventId, type, 0);
}

COEX_HANDLER(mmacCoexHandleEvSvOidRequestDebugState) {
    return prvDebugStateOid(service, flow, event, MMAC_EV_COEX_INTERNAL_REQUEST_RF, MCOEX_REQ_DEBUG);
}
COEX_HANDLER(mmacCoexHandleEvSvOidReleaseDebugState) {
    return prvDebugStateOid(service, flow, event, MMAC_EV_COEX_INTERNAL_RELEASE_RF, MCOEX_REL_DEBUG);
}

// The service has nothing to do at setup and answers at once, so that setup can complete. Resuming
// and the end of a reset use the same answer.
COEX_HANDLER(mmacCoexHandleEvSetup) {
    COEX_CHECK();
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}
COEX_HANDLER(mmacCoexHandleEvResetComplete) { return mmacCoexHandleEvSetup(service, flow, event); }
COEX_HANDLER(mmacCoexHandleEvResume) { return mmacCoexHandleEvSetup(service, flow, event); }

// Stops timers from before the reset from marking states afterwards. The envelopes are dropped
// separately, by mmacCoexCleanEnvelopesStatus on MMAC_EV_RESET_REQUEST.
COEX_HANDLER(mmacCoexHandleEvResetInit) {
    COEX_CHECK();
    prvCancelTimeouts(flow);
    prvClearStates(c);
    return STATUS_SUCCESS;
}

COEX_HANDLER(mmacCoexHandleEvSuspend) {
    COEX_CHECK();
    // The envelopes are dropped from the record without close commands to the firmware.
    prvForgetEnvelopes(c);
    prvCancelTimeouts(flow);
    prvClearStates(c);
    return STATUS_SUCCESS;
}

// The firmware is being stopped or reset: its envelopes are gone without a command.
COEX_HANDLER(mmacCoexCleanEnvelopesStatus) {
    COEX_CHECK();
    prvForgetEnvelopes(c);
    prvCancelTimeouts(flow);
    prvClearStates(c);
    // With no envelope left the radio is given up; with coexistence off the published ordinal
    // still reads 1.
    prvUpdateRadioOwnership(c, 0);
    return STATUS_SUCCESS;
}

COEX_HANDLER(mmacCoexHandleEvHalt) {
    COEX_CHECK();
    if (!c->enabled) return STATUS_SUCCESS;
    // Closing runs as an event of its own. With coexistence off no envelope was opened, so there
    // is nothing to close.
    return cfCreateAndPostEvent(flow, MMAC_EV_COEX_CLOSE_ALL_ENVELOPES, 0, nullptr, 0);
}

// The orderly shutdown: unlike mmacCoexCleanEnvelopesStatus it sends a close command for each open
// envelope before forgetting it.
COEX_HANDLER(mmacCoexHandleEvCloseAllEnvelopes) {
    COEX_CHECK();
    prvCancelTimeouts(flow);
    prvClearStates(c);
    NTSTATUS result = STATUS_SUCCESS;
    if (c->enabled) {
        for (ULONG e = 0; e < MCOEX_ENVELOPES; ++e) {
            if (!prvOpen(c, e)) continue;
            result = prvSendEnvelope(c, flow, false, e);
            // The first command that fails ends the loop, and the envelopes from there on stay
            // marked open. Each one is marked closed after its own command has gone out.
            if (result != STATUS_SUCCESS) {
                LOG_TRACE();
                break;
            }
            InterlockedExchange(&c->envelopeOpen[e], 0);
        }
    }
    if (result == STATUS_SUCCESS) prvForgetEnvelopes(c);
    // Ownership is given up even if closing failed.
    prvUpdateRadioOwnership(c, 0);
    return result;
}

COEX_HANDLER(mmacCoexHandleEvPlovCoex) {
    COEX_CHECK();
    if (event->payload == nullptr || event->length < sizeof(PVOID)) return STATUS_WLAN_BAD_PARAMETER;
    auto* buffer = *static_cast<UTIL_LINEAR_BUFFER* const*>(event->payload);
    PVOID at = nullptr;
    // The view is written into the caller's linear buffer, so a buffer without enough room ends
    // the request with the allocator's status.
    const NTSTATUS s = prvPLOVallocFromBuffer(buffer, sizeof(COEX_VIEW), &at);
    if (s != STATUS_SUCCESS) return s;
    // Built in a zeroed local record and copied as a whole, so fields that are not filled, such as
    // an absent forced vector, read as 0.
    COEX_VIEW v{};
    v.enabled = c->enabled;
    v.ownership = c->ownership;
    v.forcedVectorSet = c->forcedVectorSet;
    v.registryMode = c->registryMode;
    v.mode = c->mode;
    const UCHAR states[6] = {c->radioOnState, c->radioOnSubKind, c->scanState,
                             c->connectState, c->panState,       c->debugState};
    std::memcpy(v.states, states, sizeof states);
    for (ULONG e = 0; e < MCOEX_ENVELOPES; ++e) v.envelopeOpen[e] = static_cast<ULONG>(c->envelopeOpen[e]);
    if (c->forcedVectorSet) std::memcpy(v.forcedVector, c->forcedVector, sizeof v.forcedVector);
    std::memcpy(v.entries, c->table.entries, sizeof v.entries);
    std::memcpy(at, &v, sizeof v);
    return STATUS_SUCCESS;
}

// Called by the dump collector with the context that mCoexAddService registered. It reads the
// fields without a lock and copies a complete record or nothing.
NTSTATUS coexDumpProvider(PVOID userData, PVOID buffer, ULONG maxLength, USHORT* bytesWritten, ULONG kind) {
    auto* c = static_cast<COEX_CONTEXT*>(userData);
    if (c == nullptr || buffer == nullptr || kind != kDumpKind) return STATUS_UNSUCCESSFUL;
    // Too little room is not treated as an error: nothing is written and bytesWritten keeps the
    // caller's value.
    if (maxLength < sizeof(COEX_DUMP)) return STATUS_SUCCESS;
    COEX_DUMP d{};
    d.mode = c->mode;
    d.enabled = c->enabled;
    d.ownership = c->ownership;
    d.envelopes = MCOEX_ENVELOPES;
    for (ULONG e = 0; e < MCOEX_ENVELOPES; ++e) d.envelopeOpen[e] = static_cast<ULONG>(c->envelopeOpen[e]);
    std::memcpy(buffer, &d, sizeof d);
    if (bytesWritten != nullptr) *bytesWritten = sizeof d;
    return STATUS_SUCCESS;
}

// Rows sharing a handler either read their payload by event id, as prvReadRequest does for OID and
// internal events, or need the same cleaning, as reset, radio off and the explicit clean event do.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_COEX_REQUEST_RF, mmacCoexHandleEvRequestRF},
    {MMAC_EV_COEX_INTERNAL_REQUEST_RF, mmacCoexHandleEvRequestRF},
    {MMAC_EV_COEX_RELEASE_RF, mmacCoexHandleEvReleaseRF},
    {MMAC_EV_COEX_INTERNAL_RELEASE_RF, mmacCoexHandleEvReleaseRF},
    {MMAC_EV_UCODE_COEX_INDICATION, mmacCoexHandleEvUcodeIndication},
    {MMAC_EV_COEX_TIMER_EXPIRED_0, mmacCoexHandleEvTimerExpired},
    {MMAC_EV_COEX_TIMER_EXPIRED_1, mmacCoexHandleEvTimerExpired},
    {MMAC_EV_COEX_TIMER_EXPIRED_2, mmacCoexHandleEvTimerExpired},
    {MMAC_EV_COEX_TIMER_EXPIRED_3, mmacCoexHandleEvTimerExpired},
    {MMAC_EV_COEX_TIMER_EXPIRED_4, mmacCoexHandleEvTimerExpired},
    {MMAC_EV_COEX_TIMER_EXPIRED_5, mmacCoexHandleEvTimerExpired},
    {MMAC_EV_COEX_TIMER_EXPIRED_6, mmacCoexHandleEvTimerExpired},
    {MMAC_EV_COEX_TIMER_EXPIRED_7, mmacCoexHandleEvTimerExpired},
    {MMAC_EV_COEX_TIMER_EXPIRED_8, mmacCoexHandleEvTimerExpired},
    {MMAC_EV_COEX_TIMER_EXPIRED_9, mmacCoexHandleEvTimerExpired},
    {MMAC_EV_COEX_TABLE_SETUP, mmacCoexHandleTableSetupEv},
    {MMAC_EV_COEX_DISABLE, mmacCoexHandleDisableEv},
    {MMAC_EV_COEX_STATUS_ERROR, mmacCoexHandleEvStatusError},
    {MMAC_EV_OID_ZELVO_COEX_SYSTEM_MODE, mmacCoexHandleEvZelvoOIDSystemMode},
    {MMAC_EV_OID_ZELVO_COEX_SCAN_ERROR_CODE, mmacCoexHandleEvZelvoOIDScanErrorCode},
    {MMAC_EV_OID_SV_COEX_PRIORITIES, mmacCoexHandleEvSvOidPriorities},
    {MMAC_EV_OID_SV_COEX_REQ_DEBUG_STATE, mmacCoexHandleEvSvOidRequestDebugState},
    {MMAC_EV_OID_SV_COEX_RELEASE_DEBUG_STATE, mmacCoexHandleEvSvOidReleaseDebugState},
    {MMAC_EV_SETUP, mmacCoexHandleEvSetup},
    {MMAC_EV_RESET_COMPLETE, mmacCoexHandleEvResetComplete},
    {MMAC_EV_RESUME, mmacCoexHandleEvResume},
    {MMAC_EV_RESET_INIT, mmacCoexHandleEvResetInit},
    {MMAC_EV_SUSPEND, mmacCoexHandleEvSuspend},
    {MMAC_EV_RESET_REQUEST, mmacCoexCleanEnvelopesStatus},
    {MMAC_EV_RADIO_OFF, mmacCoexCleanEnvelopesStatus},
    {MMAC_EV_COEX_CLEAN_ENVELOPES_STATUS, mmacCoexCleanEnvelopesStatus},
    {MMAC_EV_HALT, mmacCoexHandleEvHalt},
    {MMAC_EV_COEX_CLOSE_ALL_ENVELOPES, mmacCoexHandleEvCloseAllEnvelopes},
    {MMAC_EV_PLOV_COEX_VIEW, mmacCoexHandleEvPlovCoex},
};

void prvMmacCoexInitSrvData(COEX_CONTEXT* c) {
    // The registry's value is kept apart from the mode in use, which a later switch changes.
    c->registryMode = prvReg(c, MMAC_REG_COEXISTENCE_SYSTEM_MODE);
    c->mode = c->registryMode;
    c->pendingMode = MCOEX_NO_MODE;
    c->switchPending = 0;
    c->scanLostRf = 0;
    prvClearStates(c);
    prvForgetEnvelopes(c);
    // Exactly 1 enables coexistence. This must come before the ownership is published below,
    // because prvUpdateRadioOwnership publishes 1 instead of 0 while coexistence is off.
    c->enabled = prvReg(c, MMAC_REG_COEXISTENCE_ENABLED) == 1 ? 1 : 0;
    prvSetOrd(c, MIB_ORD_COEX_ENABLED, c->enabled);
    prvSetOrd(c, MIB_ORD_COEX_1524, c->mode);
    prvUpdateRadioOwnership(c, 0);
}

// Tests the service alone, because neither the flow nor the event is used. The data is set up
// before the events are registered, so every other handler finds it initialized.
COEX_HANDLER(mmacCoexHandleInitEv) {
    COEX_CONTEXT* c = coexOf(service);
    (void)flow;
    (void)event;
    if (c == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    prvMmacCoexInitSrvData(c);
    NTSTATUS s = STATUS_SUCCESS;
    // The statuses are combined, so one failing timer shows in the result while the remaining
    // timers and the event table are still set up.
    for (ULONG e : kTimerEvents) s |= fpInitializeTimerForEvent(service->fp, e);
    utilRegisterEventTable(service, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    return s;
}

void mCoexRemoveService(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    // The slot in the dump collector holds a pointer to this context, so it is given back before
    // the memory is freed.
    mdcReleaseSlot(service->fp != nullptr ? service->fp->dumpCollector : nullptr, MDC_SLOT_COEX, service);
    OS_MEM_FREE(service, sizeof(COEX_CONTEXT), 0);
}

}  // namespace

// Creates the context and registers it for MMAC_EV_INIT alone; mmacCoexHandleInitEv registers the
// other events. The caller gets the header as its handle, and the destructor set here frees the
// whole context.
NTSTATUS mCoexAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_UNSUCCESSFUL;
    COEX_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(COEX_CONTEXT), 0, MCOEX_CONTEXT_TAG);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    // Besides giving the fields a start value, the zeros end the name: strncpy copies at most one
    // byte less than its size.
    std::memset(c, 0, sizeof *c);
    std::strncpy(c->header.name, MCOEX_NAME, sizeof c->header.name - 1);
    c->header.destructor = mCoexRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = serviceIndex;
    // Zero would name envelope 0 and mode 0, so these two fields need their own marks for none.
    c->highestOpen = MCOEX_NO_ENVELOPE;
    c->pendingMode = MCOEX_NO_MODE;
    // From here on the collector can call coexDumpProvider with this context, so the zeroed fields
    // must already be in place.
    if (fp->dumpCollector != nullptr) fp->dumpCollector->slots[MDC_SLOT_COEX] = MDC_SLOT{coexDumpProvider, c};
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mmacCoexHandleInitEv);
    *service = &c->header;
    return STATUS_SUCCESS;
}
