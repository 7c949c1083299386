// The binding's state machine and what the data path reports into it: the
// state changes, the pause that completes when the last list comes back, and
// the scatter-gather completion of a mapped send. On their own so that the
// shared send and receive code links without the rest of the binding.
#include "common/fp/flowprocessor.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "hmac/hmacal/hmacal.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "miniport/ndis60/miniportprv60.h"

namespace {

// Selects on the requested state and then tests the present one, so each case lists the permitted
// predecessors. For target PAUSED (3), a current PAUSING (6) passes but RUNNING (5) does not: a
// running adapter must go through PAUSING first. No case accepts SHUTDOWN as the present state, so
// nothing leads out of it here.
bool prvLegal(ULONG target, ULONG current) {
    switch (target) {
        case MINIPORT_STATE_INITIALIZING:
            return current == MINIPORT_STATE_HALTED || current == MINIPORT_STATE_INITIALIZING;
        case MINIPORT_STATE_PAUSED:
            return current == MINIPORT_STATE_INITIALIZING || current == MINIPORT_STATE_RESTARTED ||
                   current == MINIPORT_STATE_PAUSING;
        case MINIPORT_STATE_RESTARTED: return current == MINIPORT_STATE_PAUSED;
        case MINIPORT_STATE_RUNNING: return current == MINIPORT_STATE_RESTARTED;
        case MINIPORT_STATE_PAUSING: return current == MINIPORT_STATE_RUNNING;
        case MINIPORT_STATE_SHUTDOWN:
            return current == MINIPORT_STATE_PAUSED || current == MINIPORT_STATE_RESTARTED ||
                   current == MINIPORT_STATE_RUNNING || current == MINIPORT_STATE_PAUSING;
        default: return false;
    }
}

}  // namespace

MIB_ORD_TBL* MiniportUpperOrdinals(FLOW_PROCESSOR* upperMac) {
    MIB* mib = upperMac != nullptr ? fpGetMib(upperMac) : nullptr;
    return mib != nullptr ? mib->ordTbl : nullptr;
}

ULONG prvGetOrdinal(MIB_ORD_TBL* ordinals, ULONG ordinal) {
    ULONG value = 0;
    // A null table and a failed read both yield 0, so to the pause check a counter that cannot be
    // read looks drained.
    if (ordinals != nullptr && mibOrdTblGet(ordinals, ordinal, &value) != STATUS_SUCCESS) value = 0;
    return value;
}

void prvLock(ADAPTER_CONTEXT* c) {
    // The old IRQL goes through a local because savedIrql is shared: it is stored only once the
    // lock is owned, so a waiting processor cannot overwrite the value the holder's prvUnlock will
    // restore.
    KIRQL irql;
    KeAcquireSpinLock(&c->adapterLock, &irql);
    c->savedIrql = irql;
}
void prvUnlock(ADAPTER_CONTEXT* c) { KeReleaseSpinLock(&c->adapterLock, c->savedIrql); }

// Kernel spin locks are not recursive, so code already holding adapterLock must use this form;
// MiniportChangeState would deadlock there.
void prvChangeStateLocked(ADAPTER_CONTEXT* c, ULONG target) {
    const ULONG current = c->miniportState;
    // prvLegal would refuse these too; returning early only keeps them out of the trace.
    if (current == MINIPORT_STATE_HALTED && target != MINIPORT_STATE_INITIALIZING) return;
    if (prvLegal(target, current))
        c->miniportState = target;
    else
        LOG_TRACE();  // illegal transition
}

void MiniportChangeState(ADAPTER_CONTEXT* c, ULONG target) {
    if (c->miniportState > MINIPORT_STATE_PAUSING) {
        LOG_TRACE();  // invalid current state
        return;
    }
    prvLock(c);
    prvChangeStateLocked(c, target);
    prvUnlock(c);
}

const char* MiniportStateName(ULONG state) {
    // Indexed by the MINIPORT_STATE value, so the order must follow the enum.
    static const char* const names[] = {"HALTED", "SHUTDOWN", "INITIALIZING", "PAUSED",
                                        "RESTARTED", "RUNNING", "PAUSING"};
    return state <= MINIPORT_STATE_PAUSING ? names[state] : "INVALID";
}

void MiniportCheckPauseComplete(ADAPTER_CONTEXT* c) {
    if (c == nullptr) return;
    MIB_ORD_TBL* ordinals = MiniportUpperOrdinals(c->upperMac);
    prvLock(c);
    // The flag and both counters are judged, and the flag cleared, under one hold of the lock. Of
    // several racing completions only one can therefore see the pause as drained and complete it.
    const bool drained = c->pausePending != 0 && prvGetOrdinal(ordinals, MIB_ORD_PENDING_SENDS) == 0 &&
                         prvGetOrdinal(ordinals, MIB_ORD_PENDING_RECEIVES) == 0;
    if (drained) {
        InterlockedExchange(&c->pausePending, 0);
        prvChangeStateLocked(c, MINIPORT_STATE_PAUSED);
    }
    prvUnlock(c);
    // The local carries the decision out of the locked region, so NDIS is not called with the
    // adapter spin lock held.
    if (drained) NdisMPauseComplete(c->adapterHandle);
}

void MiniportSetNoHang(ADAPTER_CONTEXT* c) {
    if (c == nullptr) return;
    prvLock(c);
    c->noHang = 1;
    prvUnlock(c);
}

BOOLEAN MiniportTakeResetForCompletion(ADAPTER_CONTEXT* c, NDIS_STATUS status) {
    // The exchange tests and clears in one step: of two racing callers one gets the nonzero value
    // and goes on, the other gets 0 and leaves resetFailed untouched.
    if (c == nullptr || InterlockedExchange(&c->resetPending, 0) == 0) return FALSE;
    InterlockedExchange(&c->resetFailed, status == NDIS_STATUS_SUCCESS ? 0 : 1);
    return TRUE;
}

void MiniportProcessSGList(PVOID deviceObject, PVOID reserved, SCATTER_GATHER_LIST* list,
                           PVOID context) {
    hmacTxProcessSGList(deviceObject, reserved, list, context);
}
