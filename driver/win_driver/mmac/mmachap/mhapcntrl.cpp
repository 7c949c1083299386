// The channel's control machine: six states of nine slots each. At most one
// host short message is outstanding, the shared-address phase comes before
// long messages, and a reset returns the channel to a known start. Every
// dispatcher runs its slot under the control lock; the lock order is control,
// then a ring.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmachap/mmachap.h"

namespace {

// The saved IRQL sits in the context, so one holder at a time owns it. The spin lock is not
// recursive: code that already holds it, slots included, must not call a dispatcher or
// mhapCntrlGetState.
void prvCntrlLock(HAP_CNTRL_CTX* c) { KeAcquireSpinLock(&c->lock, &c->irql); }
void prvCntrlUnlock(HAP_CNTRL_CTX* c) { KeReleaseSpinLock(&c->lock, c->irql); }

// ---- the cells' shared actions -------------------------------------------------------------
NTSTATUS prvmhapCntrlStatesRejectRequest() { return STATUS_UNSUCCESSFUL; }

// A failing status is enough to refuse a request, because prvRunLocked changes the state only on
// STATUS_SUCCESS.
NTSTATUS prvRejectShort(HAP_SHORT_MSG_CTX*, const HAP_SHORT_MSG*, ULONG*) {
    return prvmhapCntrlStatesRejectRequest();
}
NTSTATUS prvRejectAddr(HAP_ADDR_SENDER_CTX*, ULONG*) { return prvmhapCntrlStatesRejectRequest(); }
NTSTATUS prvRejectLong(HAP_LONG_MSG_CTX*, const HAP_LONG_MSG_REQUEST*, ULONG*) {
    return prvmhapCntrlStatesRejectRequest();
}

// prvmhapCntrlStatesEventNotExpected, one per slot form: nothing done, state kept.
NTSTATUS prvIgnoreControl(HAP_CNTRL_CTX*, ULONG*) { return STATUS_SUCCESS; }
// Success with next untouched keeps the state, since prvRunLocked loads next with the current id
// before the call.
NTSTATUS prvIgnoreShortRcv(const HAP_SHORT_MSG*, HAP_ADDR_SENDER_CTX*, CURRENT_FLOW*, FLOW_PROCESSOR*, ULONG*) {
    return STATUS_SUCCESS;
}
NTSTATUS prvIgnoreAckRcv(HAP_ADDR_SENDER_CTX*, CURRENT_FLOW*, FLOW_PROCESSOR*, ULONG*) { return STATUS_SUCCESS; }
NTSTATUS prvIgnoreLngAck(ULONG*) { return STATUS_SUCCESS; }

// Copies the message into memory taken from the flow, so the event does not point at the caller's
// buffer once the handler has returned.
NTSTATUS prvmhapCntrlStatesShortMsgReceived(const HAP_SHORT_MSG* msg, CURRENT_FLOW* flow) {
    if (msg == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* copy = static_cast<HAP_SHORT_MSG*>(cfAllocate(flow, sizeof(HAP_SHORT_MSG)));
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    *copy = *msg;
    return cfCreateAndPostEvent(flow, MMAC_EV_SHORT_MSG_RECEIVED, 0, copy, sizeof *copy);
}

// Reports success even when the event could not be allocated or posted. The engine has taken the
// message by then, and the wait states must be left whether or not the requester hears of it.
NTSTATUS prvmhapCntrlStatesShortMsgReceivedAck(CURRENT_FLOW* flow) {
    auto* zero = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (zero == nullptr || cfCreateAndPostEvent(flow, MMAC_EV_SHORT_MSG_RECEIVED_ACK, 0, zero, sizeof *zero) !=
                               STATUS_SUCCESS)
        LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS prvmhapCntrlStatesLongMsgReceived(const HAP_LONG_MSG_REQUEST* record, ULONG last, CURRENT_FLOW* flow) {
    if (record == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* copy = static_cast<HAP_LONG_MSG_REQUEST*>(cfAllocate(flow, sizeof(HAP_LONG_MSG_REQUEST)));
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    *copy = *record;
    // The record is posted ahead of the acknowledgement event, and if that post fails no
    // acknowledgement is requested.
    if (cfCreateAndPostEvent(flow, MMAC_EV_LONG_MSG_RECEIVED, 0, copy, sizeof *copy) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // Only the last record of a batch asks for the acknowledgement, and that event carries no
    // data.
    if (last && cfCreateAndPostEvent(flow, MMAC_EV_SEND_LONG_MSG_ACK, 0, nullptr, 0) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// A long message where the channel takes none: not indicated, but released
// at once and acknowledged after the last, so that the engine gets its
// entries back and is not left waiting.
NTSTATUS prvmhapCntrlStatesLongMsgDropped(HAP_CNTRL_CTX* control, const HAP_LONG_MSG_REQUEST*, ULONG last,
                                          CURRENT_FLOW* flow, FLOW_PROCESSOR*, ULONG*) {
    if (control == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // A failed release is only logged, so the acknowledgement below is still attempted and the
    // state stays as it is.
    if (mlongMsgMsgReceivedComplete(control->longMsg) != STATUS_SUCCESS) LOG_TRACE();
    if (last && (flow == nullptr || cfCreateAndPostEvent(flow, MMAC_EV_SEND_LONG_MSG_ACK, 0, nullptr, 0) !=
                                        STATUS_SUCCESS))
        LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS prvmhapCntrlStatesReset(HAP_CNTRL_CTX* control, ULONG* next) {
    // The long message side is reset first. If it fails, the address sender is not touched, next
    // is not written and the channel stays in its present state.
    if (mlongMsgReset(control->longMsg) != STATUS_SUCCESS || msendShrdDataAddrReset(control->addrSender) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    *next = HAP_STATE_NOT_RDY;
    return STATUS_SUCCESS;
}

// Moves to waitState only once the message has been handed over. Both wait states keep
// prvRejectShort in their send slot, which is what limits the host to one outstanding short
// message.
NTSTATUS prvSendShort(HAP_SHORT_MSG_CTX* shortMsg, const HAP_SHORT_MSG* msg, ULONG* next, ULONG waitState) {
    if (mshortMsgSendMsg(shortMsg, msg) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *next = waitState;
    return STATUS_SUCCESS;
}

NTSTATUS prvSendLong(HAP_LONG_MSG_CTX* longMsg, const HAP_LONG_MSG_REQUEST* request) {
    ULONG sent = 0;
    if (mlongMsgSendMsg(longMsg, request, &sent) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The call can succeed without sending anything. That case gets its own status, so that a
    // requester can tell a full queue from a failure.
    return sent ? STATUS_SUCCESS : STATUS_WLAN_HAP_QUEUE_FULL;
}

NTSTATUS prvPassShortUp(const HAP_SHORT_MSG* msg, HAP_ADDR_SENDER_CTX*, CURRENT_FLOW* flow, FLOW_PROCESSOR*,
                        ULONG*) {
    return prvmhapCntrlStatesShortMsgReceived(msg, flow);
}

NTSTATUS prvPassLongUp(HAP_CNTRL_CTX*, const HAP_LONG_MSG_REQUEST* record, ULONG last, CURRENT_FLOW* flow,
                       FLOW_PROCESSOR*, ULONG*) {
    return prvmhapCntrlStatesLongMsgReceived(record, last, flow);
}

// Fills the slots every state shares; each state's Init replaces its own cells.
void prvFillDefaults(HAP_CNTRL_STATE_TABLE* t, HAP_CNTRL_CTX* control, ULONG id) {
    // This writes every slot, so an Init function must call it before setting its own cells, or
    // they would be overwritten.
    t->stateId = id;
    t->control = control;
    t->start = prvIgnoreControl;
    t->reset = prvmhapCntrlStatesReset;
    // Sending is refused unless a state opts in, so a new state that forgets a cell fails requests
    // instead of sending at the wrong time.
    t->sndShrtMsg = prvRejectShort;
    t->sndShrdAddr = prvRejectAddr;
    t->sndLngMsg = prvRejectLong;
    t->shrtMsgRcv = prvPassShortUp;
    t->shrtAckRcv = prvIgnoreAckRcv;
    // Only the two states with the long channel ready replace this with prvPassLongUp.
    t->lngMsgRcv = prvmhapCntrlStatesLongMsgDropped;
    t->lngAckRcv = prvIgnoreLngAck;
}

}  // namespace

// ---- state 0: after a reset --------------------------------------------------------------------
NTSTATUS mStateNotRdyStart(HAP_CNTRL_CTX*, ULONG* next) {
    *next = HAP_STATE_SND_SHRT;
    // Start has an effect only in this state; the others keep prvIgnoreControl and answer success
    // without moving.
    return STATUS_SUCCESS;
}
void mStateNotRdyInit(HAP_CNTRL_STATE_TABLE* t, HAP_CNTRL_CTX* control) {
    prvFillDefaults(t, control, HAP_STATE_NOT_RDY);
    t->start = mStateNotRdyStart;
    // A second reset succeeds at once and does not reset the long message and address objects
    // again.
    t->reset = prvIgnoreControl;
    // Short messages arriving between a reset and the start are dropped with success, not passed
    // up.
    t->shrtMsgRcv = prvIgnoreShortRcv;
}

// ---- state 1: short messages, no long channel ----------------------------------------------------
NTSTATUS mStateSndShrtSndShrtMsg(HAP_SHORT_MSG_CTX* s, const HAP_SHORT_MSG* msg, ULONG* next) {
    return prvSendShort(s, msg, next, HAP_STATE_WAIT_SHRT);
}
NTSTATUS mStateSndShrtSndShrdAddr(HAP_ADDR_SENDER_CTX* sender, ULONG* next) {
    // The phase begins as soon as the send is accepted. The acknowledgements that follow are then
    // routed to the address sender by the slots of HAP_STATE_SND_ADDR.
    if (msendShrdDataAddrSend(sender) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *next = HAP_STATE_SND_ADDR;
    return STATUS_SUCCESS;
}
void mStateSndShrtInit(HAP_CNTRL_STATE_TABLE* t, HAP_CNTRL_CTX* control) {
    prvFillDefaults(t, control, HAP_STATE_SND_SHRT);
    t->sndShrtMsg = mStateSndShrtSndShrtMsg;
    t->sndShrdAddr = mStateSndShrtSndShrdAddr;
}

// ---- state 2: short messages, long messages both ways ---------------------------------------
NTSTATUS mStateSndShrtRdyLngSndShrtMsg(HAP_SHORT_MSG_CTX* s, const HAP_SHORT_MSG* msg, ULONG* next) {
    return prvSendShort(s, msg, next, HAP_STATE_WAIT_SHRT_RDY_LNG);
}
// Leaves next alone: long messages do not change the state, so several can be sent in a row until
// the queue is full.
NTSTATUS mStateSndShrtRdyLngSndLngMsg(HAP_LONG_MSG_CTX* l, const HAP_LONG_MSG_REQUEST* request, ULONG*) {
    return prvSendLong(l, request);
}
void mStateSndShrtRdyLngInit(HAP_CNTRL_STATE_TABLE* t, HAP_CNTRL_CTX* control) {
    prvFillDefaults(t, control, HAP_STATE_SND_SHRT_RDY_LNG);
    t->sndShrtMsg = mStateSndShrtRdyLngSndShrtMsg;
    t->sndLngMsg = mStateSndShrtRdyLngSndLngMsg;
    t->lngMsgRcv = prvPassLongUp;
}

// ---- state 3: the shared-address phase ------------------------------------------------------------
NTSTATUS mStateSndAddrShrtMsgRcv(const HAP_SHORT_MSG* msg, HAP_ADDR_SENDER_CTX* sender, CURRENT_FLOW* flow,
                                 FLOW_PROCESSOR*, ULONG* next) {
    if (msg == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Other short messages are passed up as usual during the address phase and do not end it.
    if (msg->opcode != YRN_SHORT_MSG_SHRD_DATA_RDY_ACK) return prvmhapCntrlStatesShortMsgReceived(msg, flow);
    UCHAR all = 0;
    // The engine's ready acknowledgement counts only when the sender reports everything sent.
    // Otherwise it is refused, no event is posted and the address phase goes on.
    if (msendShrdDataAddrGetSendStatus(sender, &all) != STATUS_SUCCESS || !all)
        return prvmhapCntrlStatesRejectRequest();
    // The long channel opens only after the event is posted; if posting fails, the state remains
    // HAP_STATE_SND_ADDR.
    if (prvmhapCntrlStatesShortMsgReceived(msg, flow) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *next = HAP_STATE_SND_SHRT_RDY_LNG;
    return STATUS_SUCCESS;
}
// In this phase an acknowledgement belongs to an address message, so it goes to the sender and
// posts no event to the flow.
NTSTATUS mStateSndAddrShrtAckRcv(HAP_ADDR_SENDER_CTX* sender, CURRENT_FLOW*, FLOW_PROCESSOR*, ULONG*) {
    return msendShrdDataAddrAckReceived(sender) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
void mStateSndAddrInit(HAP_CNTRL_STATE_TABLE* t, HAP_CNTRL_CTX* control) {
    prvFillDefaults(t, control, HAP_STATE_SND_ADDR);
    t->shrtMsgRcv = mStateSndAddrShrtMsgRcv;
    t->shrtAckRcv = mStateSndAddrShrtAckRcv;
}

// ---- states 4 and 5: a host short message outstanding ------------------------------------------
NTSTATUS mStateWaitShrtShrtAckRcv(HAP_ADDR_SENDER_CTX*, CURRENT_FLOW* flow, FLOW_PROCESSOR*, ULONG* next) {
    // The result is not checked, because the wait has to end here either way; otherwise later
    // short messages would keep being refused.
    prvmhapCntrlStatesShortMsgReceivedAck(flow);
    *next = HAP_STATE_SND_SHRT;
    return STATUS_SUCCESS;
}
// Keeps the refusing defaults for all three send slots, so until the acknowledgement arrives
// neither a short message, an address nor a long message goes out.
void mStateWaitShrtInit(HAP_CNTRL_STATE_TABLE* t, HAP_CNTRL_CTX* control) {
    prvFillDefaults(t, control, HAP_STATE_WAIT_SHRT);
    t->shrtAckRcv = mStateWaitShrtShrtAckRcv;
}

// Returns to the state with the long channel ready, so an exchange of short messages does not
// force a new address phase.
NTSTATUS mStateWaitShrtRdyLngShrtAckRcv(HAP_ADDR_SENDER_CTX*, CURRENT_FLOW* flow, FLOW_PROCESSOR*, ULONG* next) {
    prvmhapCntrlStatesShortMsgReceivedAck(flow);
    *next = HAP_STATE_SND_SHRT_RDY_LNG;
    return STATUS_SUCCESS;
}
void mStateWaitShrtRdyLngInit(HAP_CNTRL_STATE_TABLE* t, HAP_CNTRL_CTX* control) {
    prvFillDefaults(t, control, HAP_STATE_WAIT_SHRT_RDY_LNG);
    // Long messages need not wait for the outstanding short one, so the send slot of state 2 is
    // reused.
    t->sndLngMsg = mStateSndShrtRdyLngSndLngMsg;
    t->shrtAckRcv = mStateWaitShrtRdyLngShrtAckRcv;
    t->lngMsgRcv = prvPassLongUp;
}

// ---- the object ------------------------------------------------------------------------------
NTSTATUS mhapCntrlAlloc(HAP_CNTRL_CTX** out) {
    const NTSTATUS allocated = mhapAllocObject(out, MHAP_CNTRL_TAG);
    // The lock is set up here and not in mhapCntrlInit, which already takes it; an object obtained
    // in another way would lack it.
    if (allocated == STATUS_SUCCESS) KeInitializeSpinLock(&(*out)->lock);
    return allocated;
}

// Releases only the context. The short, long, address and hal objects it points to are borrowed
// and remain their owner's to free.
void mhapCntrlFree(HAP_CNTRL_CTX* control) {
    if (control != nullptr) OS_MEM_FREE(control, sizeof(HAP_CNTRL_CTX), 0);
}

NTSTATUS mhapCntrlInit(HAP_CNTRL_CTX* control, HAP_SHORT_MSG_CTX* shortMsg, HAP_LONG_MSG_CTX* longMsg,
                       HAP_ADDR_SENDER_CTX* addrSender, HAP_MSG_HAL_CTX* hal) {
    // Checked before anything is stored, so a failed call leaves the context as it was.
    if (control == nullptr || shortMsg == nullptr || longMsg == nullptr || addrSender == nullptr || hal == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    control->shortMsg = shortMsg;
    control->longMsg = longMsg;
    control->addrSender = addrSender;
    control->hal = hal;
    mStateNotRdyInit(&control->states[HAP_STATE_NOT_RDY], control);
    mStateSndShrtInit(&control->states[HAP_STATE_SND_SHRT], control);
    mStateSndShrtRdyLngInit(&control->states[HAP_STATE_SND_SHRT_RDY_LNG], control);
    mStateSndAddrInit(&control->states[HAP_STATE_SND_ADDR], control);
    mStateWaitShrtInit(&control->states[HAP_STATE_WAIT_SHRT], control);
    mStateWaitShrtRdyLngInit(&control->states[HAP_STATE_WAIT_SHRT_RDY_LNG], control);
    prvCntrlLock(control);
    // Set last, after all six tables are filled, because a non-null current is what prvInitialised
    // takes as ready. The channel begins in HAP_STATE_SND_SHRT, so a start is needed only after a
    // reset.
    control->current = &control->states[HAP_STATE_SND_SHRT];
    prvCntrlUnlock(control);
    return STATUS_SUCCESS;
}

ULONG mhapCntrlGetState(HAP_CNTRL_CTX* control) {
    // An object not yet initialised reads as not ready. The id is a snapshot and may be out of
    // date once the lock is released.
    if (control == nullptr || control->current == nullptr) return HAP_STATE_NOT_RDY;
    prvCntrlLock(control);
    const ULONG id = control->current->stateId;
    prvCntrlUnlock(control);
    return id;
}

namespace {

bool prvInitialised(const HAP_CNTRL_CTX* c) { return c != nullptr && c->current != nullptr; }

// Runs one slot of the current state under the lock held; on 0 the state the
// handler named becomes current.
template <typename Slot>
NTSTATUS prvRunLocked(HAP_CNTRL_CTX* c, Slot slot) {
    // Preloading the current id lets a slot that never writes next stay in its state.
    ULONG next = c->current->stateId;
    const NTSTATUS s = slot(c->current, &next);
    if (s == STATUS_SUCCESS) {
        // The bound keeps current inside the states array. An id out of range is logged and the
        // old state kept, though the slot's success is still returned.
        if (next < HAP_STATE_COUNT)
            c->current = &c->states[next];
        else
            LOG_TRACE();
    }
    return s;
}

// The slot runs with the spin lock held, hence at raised IRQL, so it must not block or touch
// pageable memory.
template <typename Slot>
NTSTATUS prvDispatch(HAP_CNTRL_CTX* c, Slot slot) {
    if (!prvInitialised(c)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    prvCntrlLock(c);
    const NTSTATUS s = prvRunLocked(c, slot);
    prvCntrlUnlock(c);
    return s;
}

// Folds every failure into STATUS_UNSUCCESSFUL, including the bad parameter status prvDispatch
// gives for an uninitialised control. Null messages are tested before this, so their status
// reaches the caller unchanged.
NTSTATUS prvRefused(NTSTATUS s) {
    if (s == STATUS_SUCCESS) return s;
    LOG_TRACE();
    return STATUS_UNSUCCESSFUL;
}

bool prvWaiting(const HAP_CNTRL_CTX* c) {
    return c->current->stateId == HAP_STATE_WAIT_SHRT || c->current->stateId == HAP_STATE_WAIT_SHRT_RDY_LNG;
}

// Called with the lock held: waits (busy, at most 10 ms) for the engine to take the outstanding message.
void prvWaitOutstandingLocked(HAP_CNTRL_CTX* c) {
    // Returns at once when nothing is outstanding. A timeout is only logged, and the state is not
    // changed, so the caller has to reset or restore it afterwards.
    if (prvWaiting(c) && mmsgHalPollForShortMsgAck(c->hal) != STATUS_SUCCESS) LOG_TRACE();
}

// Steps back to the nearest state that accepts a short message, without contacting the engine.
// HAP_STATE_NOT_RDY and the two sending states stay as they are.
void prvRestoreLocked(HAP_CNTRL_CTX* c) {
    switch (c->current->stateId) {
        // An unfinished address phase is given up here, so the addresses have to be sent again
        // before long messages can flow.
        case HAP_STATE_SND_ADDR:
        case HAP_STATE_WAIT_SHRT:
            c->current = &c->states[HAP_STATE_SND_SHRT];
            break;
        case HAP_STATE_WAIT_SHRT_RDY_LNG:
            // The long channel was already open, and it stays open.
            c->current = &c->states[HAP_STATE_SND_SHRT_RDY_LNG];
            break;
        default:
            break;
    }
}

}  // namespace

// ---- dispatchers -------------------------------------------------------------------------------
NTSTATUS mhapCntrlStartHandler(HAP_CNTRL_CTX* control) {
    return prvRefused(prvDispatch(control, [&](HAP_CNTRL_STATE_TABLE* t, ULONG* next) {
        return t->start(control, next);
    }));
}

// An outstanding host message gets its acknowledgement (or 10 ms) first.
NTSTATUS mhapCntrlHapResetHandler(HAP_CNTRL_CTX* control) {
    if (!prvInitialised(control)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    prvCntrlLock(control);
    // Waiting and resetting share one hold of the lock, so no new short message can slip in
    // between; prvDispatch could not give that.
    prvWaitOutstandingLocked(control);
    const NTSTATUS s =
        prvRunLocked(control, [&](HAP_CNTRL_STATE_TABLE* t, ULONG* next) { return t->reset(control, next); });
    prvCntrlUnlock(control);
    return prvRefused(s);
}

NTSTATUS mhapCntrlSendShortMsgHandler(HAP_CNTRL_CTX* control, const HAP_SHORT_MSG* msg) {
    if (msg == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvRefused(prvDispatch(control, [&](HAP_CNTRL_STATE_TABLE* t, ULONG* next) {
        return t->sndShrtMsg(control->shortMsg, msg, next);
    }));
}

NTSTATUS mhapCntrlSendSharedDataAdressHandler(HAP_CNTRL_CTX* control) {
    return prvRefused(prvDispatch(control, [&](HAP_CNTRL_STATE_TABLE* t, ULONG* next) {
        return t->sndShrdAddr(control->addrSender, next);
    }));
}

// The slot's own status goes back: 0xE002000B tells the requester to retry.
NTSTATUS mhapCntrlSendLongMsgHandler(HAP_CNTRL_CTX* control, const HAP_LONG_MSG_REQUEST* request) {
    if (request == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Does not go through prvRefused, which would turn the queue-full status into a plain failure.
    return prvDispatch(control, [&](HAP_CNTRL_STATE_TABLE* t, ULONG* next) {
        return t->sndLngMsg(control->longMsg, request, next);
    });
}

NTSTATUS mhapCntrlShortMsgReceivedHandler(HAP_CNTRL_CTX* control, const HAP_SHORT_MSG* msg, CURRENT_FLOW* flow,
                                          FLOW_PROCESSOR* fp) {
    if (msg == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The state decides the outcome: ignored when not ready, checked against the address sender in
    // HAP_STATE_SND_ADDR, passed up elsewhere.
    return prvRefused(prvDispatch(control, [&](HAP_CNTRL_STATE_TABLE* t, ULONG* next) {
        return t->shrtMsgRcv(msg, control->addrSender, flow, fp, next);
    }));
}

NTSTATUS mhapCntrlShortAckReceivedHandler(HAP_CNTRL_CTX* control, CURRENT_FLOW* flow, FLOW_PROCESSOR* fp) {
    // The same acknowledgement ends a wait in states 4 and 5, goes to the address sender in state
    // 3 and is ignored in the others.
    return prvRefused(prvDispatch(control, [&](HAP_CNTRL_STATE_TABLE* t, ULONG* next) {
        return t->shrtAckRcv(control->addrSender, flow, fp, next);
    }));
}

NTSTATUS mhapCntrlLongMsgReceivedHandler(HAP_CNTRL_CTX* control, const HAP_LONG_MSG_REQUEST* record, ULONG last,
                                         CURRENT_FLOW* flow, FLOW_PROCESSOR* fp) {
    if (record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The slot either passes the record up or releases it, and last decides in both cases whether
    // an acknowledgement event follows.
    return prvRefused(prvDispatch(control, [&](HAP_CNTRL_STATE_TABLE* t, ULONG* next) {
        return t->lngMsgRcv(control, record, last, flow, fp, next);
    }));
}

// ---- life cycle --------------------------------------------------------------------------------
void prvmhapRestoreState(HAP_CNTRL_CTX* control) {
    if (!prvInitialised(control)) return;
    prvCntrlLock(control);
    prvRestoreLocked(control);
    prvCntrlUnlock(control);
}

NTSTATUS mhapCntrlEvHalt(HAP_CNTRL_CTX* control) {
    if (!prvInitialised(control)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    prvCntrlLock(control);
    // The wait must come before the restore, since prvWaitOutstandingLocked polls only while the
    // state is still a waiting one.
    prvWaitOutstandingLocked(control);
    prvRestoreLocked(control);
    prvCntrlUnlock(control);
    return STATUS_SUCCESS;
}

NTSTATUS mhapCntrlHostGoesDownHandler(HAP_CNTRL_CTX* control, ULONG confirm) {
    if (!prvInitialised(control)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    prvCntrlLock(control);
    prvWaitOutstandingLocked(control);
    // Without confirm the message bypasses the state's slot, so it goes out in any state and
    // leaves current unchanged. A failed send is logged and the call still succeeds.
    if (!confirm) {
        const HAP_SHORT_MSG down{0, YRN_SHORT_MSG_HOST_GOES_DOWN};
        if (mshortMsgSendMsg(control->shortMsg, &down) != STATUS_SUCCESS) LOG_TRACE();
        prvCntrlUnlock(control);
        return STATUS_SUCCESS;
    }
    // A wait state would refuse the confirmation below, so it is left first. The lock is then
    // released because mhapCntrlSendShortMsgHandler takes it again.
    prvRestoreLocked(control);
    prvCntrlUnlock(control);
    mmsgHalClearShortMsgAck(control->hal);
    const HAP_SHORT_MSG release{0, YRN_SHORT_MSG_OWNERSHIP_RELEASE_CONFIRM};
    // The poll runs only if the send was accepted. In HAP_STATE_NOT_RDY the send is refused, no
    // time is spent waiting and success is still returned.
    if (mhapCntrlSendShortMsgHandler(control, &release) == STATUS_SUCCESS &&
        mmsgHalPollForShortMsgAck(control->hal) != STATUS_SUCCESS)
        LOG_TRACE();
    // Polling does not move the state machine, so the wait state entered by the send is left here.
    // If the acknowledgement handler has already done so, this changes nothing.
    prvmhapRestoreState(control);
    return STATUS_SUCCESS;
}

// The watchdog message's acknowledgement is waited for (at most 10 ms, the
// lock not held), so that the ownership confirmation that follows a suspend
// never goes out while the engine still has the host's previous message.
// Both waits end on their own message's acknowledgement: one left from before
// (the restored state ignores it) is taken first.
NTSTATUS mhapCtrlHostSuspendHandler(HAP_CNTRL_CTX* control) {
    if (!prvInitialised(control)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // Unlike the halt and goes-down paths, this does not wait for an outstanding message first; it
    // only leaves the wait state so that the watchdog message can be accepted.
    prvmhapRestoreState(control);
    mmsgHalClearShortMsgAck(control->hal);
    const HAP_SHORT_MSG watchdog{0, YRN_SHORT_MSG_H2U_WD};
    if (mhapCntrlSendShortMsgHandler(control, &watchdog) == STATUS_SUCCESS &&
        mmsgHalPollForShortMsgAck(control->hal) != STATUS_SUCCESS)
        LOG_TRACE();
    // Runs after a timeout as well, so the next short message is not refused because of this one.
    prvmhapRestoreState(control);
    return STATUS_SUCCESS;
}
