// The interrupt callbacks: the service routines run at device level, the DPCs
// at dispatch level; none takes a lock here.
#include "miniport/ndis60/miniportinterrupt60.h"

#include "miniport/ndis60/miniportmanager60.h"
#include "tesk/teskrun.h"

namespace {

// Routes NDIS interrupt callbacks, line-based and message-based, to the NIC layer object held by
// the adapter context. The message variants drop the message number and call their line-based
// counterparts, so both kinds share one path. No state is kept here; prvTesk yields null while the
// context has no NIC object, and that null is passed on.
TESK_CONTEXT* prvTesk(NDIS_HANDLE interruptContext) {
    auto* c = static_cast<ADAPTER_CONTEXT*>(interruptContext);
    return c != nullptr ? c->tesk : nullptr;
}

}  // namespace

BOOLEAN MiniportInterrupt(NDIS_HANDLE interruptContext, BOOLEAN* queueDpc, ULONG* targetProcessors) {
    if (interruptContext == nullptr || queueDpc == nullptr || targetProcessors == nullptr) return FALSE;
    BOOLEAN recognised = FALSE;
    // The NIC layer decides both answers: whether the interrupt was its own, returned to NDIS so
    // that a shared line can be offered to other drivers, and whether a DPC follows.
    teskIsr(prvTesk(interruptContext), &recognised, queueDpc);
    *targetProcessors = 0;
    return recognised;
}

void MiniportInterruptDpc(NDIS_HANDLE interruptContext, PVOID, PVOID, PVOID) {
    teskInterruptDpc(prvTesk(interruptContext));
}

void MiniportDisableInterrupt(NDIS_HANDLE interruptContext) { teskDisableInterrupt(prvTesk(interruptContext)); }

void MiniportEnableInterrupt(NDIS_HANDLE interruptContext) { teskEnableInterrupt(prvTesk(interruptContext)); }

BOOLEAN MiniportMessageInterrupt(NDIS_HANDLE interruptContext, ULONG, BOOLEAN* queueDpc, ULONG* targetProcessors) {
    return MiniportInterrupt(interruptContext, queueDpc, targetProcessors);
}

void MiniportMessageInterruptDpc(NDIS_HANDLE interruptContext, ULONG, PVOID dpcContext, PVOID reserved1,
                                 PVOID reserved2) {
    MiniportInterruptDpc(interruptContext, dpcContext, reserved1, reserved2);
}

void MiniportDisableMessageInterrupt(NDIS_HANDLE interruptContext, ULONG) { MiniportDisableInterrupt(interruptContext); }

void MiniportEnableMessageInterrupt(NDIS_HANDLE interruptContext, ULONG) { MiniportEnableInterrupt(interruptContext); }
