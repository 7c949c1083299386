// Interrupt object of the NIC layer.
#include "tesk/isr.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/wlanstatus.h"
#include "miniport/ndis60/miniportinterrupt60.h"
#include "tesk/nal.h"
#include "tesk/nicstate.h"
#include "tesk/rfdqueue.h"
#include "tesk/tfdqueue.h"

namespace {

// With the 10 microsecond stall between attempts, isrEnableAtomicHandler waits about 1000 x 10 =
// 10,000 microseconds, or 10 ms, before it gives up.
constexpr ULONG kAtomicAttempts = 1000;
constexpr ULONG kRxDmaAck = 0x40010000;
constexpr ULONG kLoadDoneAck = 0x41;

// Work done with the interrupt held off.
struct ISR_SYNC {
    ISR_CONTEXT* isr;
    ULONG causes;
    // Filled only by prvIsrSyncTakePending; the other callbacks take their input from causes and
    // leave this alone.
    ULONG result;
};

// Adds causes to currentMask in every case, but touches the register and the armed state only
// while maskWritten is set. Between isrMaskInterrupts and isrUnmaskInterrupts the change is merely
// recorded. A call with causes 0 rewrites the register and leaves the object disarmed.
BOOLEAN prvIsrSyncEnable(PVOID p) {
    auto* s = static_cast<ISR_SYNC*>(p);
    ISR_CONTEXT* isr = s->isr;
    isr->currentMask |= s->causes;
    if (isr->maskWritten) {
        nalWriteReg(isr->nal, CSR_INT_MASK, isr->currentMask);
        isr->armed = s->causes != 0 ? 1 : 0;
    }
    return 1;
}

BOOLEAN prvIsrSyncDisable(PVOID p) {
    auto* s = static_cast<ISR_SYNC*>(p);
    ISR_CONTEXT* isr = s->isr;
    isr->currentMask &= ~s->causes;
    if (isr->maskWritten) {
        nalWriteReg(isr->nal, CSR_INT_MASK, isr->currentMask);
        // Once no family cause is left the object is disarmed, and causes collected for a DPC that
        // has not run yet are dropped with it.
        if ((isr->currentMask & isr->familyMask) == 0) {
            isr->armed = 0;
            isr->pending = 0;
        }
    }
    return 1;
}

// The current mask loses causes without the mask register being written.
BOOLEAN prvIsrSyncDropFromMask(PVOID p) {
    auto* s = static_cast<ISR_SYNC*>(p);
    s->isr->currentMask &= ~s->causes;
    return 1;
}

// Reads and clears pending in one synchronised step, so a cause the service routine adds meanwhile
// is either returned here or kept for the next DPC.
BOOLEAN prvIsrSyncTakePending(PVOID p) {
    auto* s = static_cast<ISR_SYNC*>(p);
    s->result = s->isr->pending;
    s->isr->pending = 0;
    return 1;
}

// Before registration there is no interrupt handle and no service routine to hold off, so the
// callback is called directly.
void prvIsrSynchronize(ISR_CONTEXT* isr, MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER fn, ISR_SYNC* s) {
    if (isr->registered)
        NdisMSynchronizeWithInterruptEx(isr->interruptHandle, 0, fn, s);
    else
        fn(s);
}

// Re-enables causes after their handling (synchronised).
void prvIsrReenable(ISR_CONTEXT* isr, ULONG causes) {
    ISR_SYNC s{isr, causes, 0};
    prvIsrSynchronize(isr, prvIsrSyncEnable, &s);
}

// inProgress is shared by the DPC handlers, the receive timer and the atomic section, hence the
// lock. Until its bit is cleared here, a cause is not treated as fresh by either handler.
void prvIsrLeaveInProgress(ISR_CONTEXT* isr, ULONG causes) {
    NdisAcquireSpinLock(&isr->lock);
    isr->inProgress &= ~causes;
    NdisReleaseSpinLock(&isr->lock);
}

// The NIC state machine takes the event under its own lock.
void prvIsrNicEvent(TESK_CONTEXT* tesk, ULONG event) {
    if (tesk->currentState != nullptr) nicHandleEvent(tesk, event);
}

// ---- service routines (DEVICE_LEVEL) ----------------------------------------------------

BOOLEAN prvIsrLineRoutine(ISR_CONTEXT* isr, BOOLEAN* queueDpc) {
    *queueDpc = 0;
    // Zero tells NDIS that the interrupt is not this adapter's, which matters on a shared line.
    if (!isr->armed) return 0;
    // The receive causes are masked before the cause register is read. The two exits below either
    // restore them or leave them masked for the DPC.
    nalWriteReg(isr->nal, CSR_INT_MASK, isr->currentMask & ~isr->rxMask);
    const ULONG causes = nalReadReg(isr->nal, CSR_INT) & isr->familyMask & isr->currentMask;
    if (causes == 0) {
        // Nothing of ours was raised, so the receive bits removed above are put back. If
        // currentMask holds none of them, the first write already equalled currentMask and no
        // second one is needed.
        if (isr->currentMask & isr->rxMask) nalWriteReg(isr->nal, CSR_INT_MASK, isr->currentMask);
        return 0;
    }
    *queueDpc = 1;
    isr->pending |= causes;
    // Causes handed to the DPC leave the current mask; the line handler adds each back once it has
    // been dealt with, except a hardware error.
    isr->currentMask &= ~causes;
    // When causes is exactly rxMask, the first write already put this same value into the
    // register, so the second write is saved.
    if (causes != isr->rxMask) nalWriteReg(isr->nal, CSR_INT_MASK, isr->currentMask);
    ++isr->config->intCount;
    return 1;
}

// Reads no causes and leaves pending and currentMask alone: it only masks the family's causes in
// the register. prvIsrMessageHandler reads the cause register itself and restores the mask from
// currentMask at its end.
BOOLEAN prvIsrMessageRoutine(ISR_CONTEXT* isr, BOOLEAN* queueDpc) {
    *queueDpc = 0;
    if (!isr->armed) return 0;
    nalWriteReg(isr->nal, CSR_INT_MASK, isr->currentMask & ~isr->familyMask);
    *queueDpc = 1;
    ++isr->config->intCount;
    return 1;
}

BOOLEAN prvIsrTableRoutine(ISR_CONTEXT* isr, BOOLEAN* queueDpc) {
    *queueDpc = 0;
    auto* table = static_cast<volatile ULONG*>(isr->ict.alignedVirtualAddress);
    // A zero entry at the read index means the adapter has written nothing new, so the interrupt
    // is not claimed.
    if (table == nullptr || table[isr->ictReadIndex] == 0) return 0;
    ULONG entries = 0;
    // Collects entries up to the first zero one. Each is zeroed once read, because a leftover
    // value would be taken for a new entry when the index wraps round to it.
    while (table[isr->ictReadIndex] != 0) {
        entries |= table[isr->ictReadIndex];
        table[isr->ictReadIndex] = 0;
        isr->ictReadIndex = (isr->ictReadIndex + 1) % ISR_ICT_ENTRIES;
    }
    const ULONG causes = isrIctEntryToCauses(entries) & isr->currentMask;
    isr->pending |= causes;
    isr->currentMask &= ~causes;
    nalWriteReg(isr->nal, CSR_INT_MASK, isr->currentMask);
    *queueDpc = 1;
    ++isr->config->intCount;
    return 1;
}

// ---- handlers (DPC) -------------------------------------------------------------------

// Receive causes: the ring is walked within the DPC budget (line handler);
// leftover work is taken up by the periodic receive interrupt after the
// receive DPC delay. Families whose causes do not include the periodic one
// get the same delay from the interrupt object's timer instead; meanwhile
// the receive causes stay in progress and masked, as with the periodic cause.
void prvIsrHandleRx(ISR_CONTEXT* isr, TESK_CONTEXT* tesk, ULONG causes, bool budget, bool rxOnly) {
    // False on a pure periodic cause and on the timer's call, which passes causes 0; the DMA
    // acknowledge and the 0xFF write below are then skipped.
    const bool ring = (causes & isr->rxMask & ~ISR_CAUSE_PERIODIC_RX) != 0;
    const bool periodic = (isr->familyMask & ISR_CAUSE_PERIODIC_RX) != 0;
    if (ring) nalWriteReg(isr->nal, CSR_FH_INT_STATUS, kRxDmaAck);
    if (budget && (causes & ISR_CAUSE_PERIODIC_RX)) nalWriteReg(isr->nal, CSR_INT, ISR_CAUSE_PERIODIC_RX);
    // Stops the periodic interrupt during the walk; it is started again below only if needed.
    nalWriteReg8(isr->nal, CSR_PERIODIC_RX, 0);
    // The walk is given a place to report leftover work only if the periodic cause or the timer
    // can resume it, and only for a caller with a budget.
    const bool resumable = periodic || isr->rxTimer != nullptr;
    ULONG more = 0;
    if (tesk->rfdQueue != nullptr)
        rfdQueueProcessFragments(tesk->rfdQueue, tesk, -1, rxOnly, nullptr,
                                 budget && resumable ? &more : nullptr);
    if (budget && more && periodic) {
        nalSetConstMacAccess(isr->nal);
        nalWriteReg8(isr->nal, CSR_PERIODIC_RX, static_cast<UCHAR>(isr->config->rxDpcDelay));
        nalReleaseConstMacAccess(isr->nal);
        // Only the periodic cause is unmasked here. The other receive causes stay masked until a
        // later walk ends with nothing left over.
        prvIsrReenable(isr, ISR_CAUSE_PERIODIC_RX);
    } else if (budget && more) {
        isr->rxTimerTesk = tesk;
        const ULONG us = isr->config->rxDpcDelay * ISR_PERIODIC_RX_UNIT_US;
        // Microseconds are rounded up to whole milliseconds, at least 1: 1500 gives (1500 + 999) /
        // 1000 = 2, and 0 gives 1 instead of a zero delay.
        mpdlSetTimerObject(isr->rxTimer, us < 1000 ? 1 : (us + 999) / 1000);
        return;  // the receive causes stay in progress until the timer's walk
    } else {
        if (ring) nalWriteReg8(isr->nal, CSR_PERIODIC_RX, 0xFF);
        // The message handler passes no budget and restores the whole mask itself, so only the
        // line handler's path unmasks here.
        if (budget) prvIsrReenable(isr, isr->rxMask);
    }
    prvIsrLeaveInProgress(isr, isr->rxMask);
}

// The receive DPC delay has passed on a family without the periodic receive
// cause: the walk goes on where the budget ended it.
void prvIsrRxTimer(PVOID, PVOID context, PVOID, PVOID) {
    auto* isr = static_cast<ISR_CONTEXT*>(context);
    // Interrupts were disabled or deregistered while the timer was pending: no walk is made, but
    // the receive causes it held must still be released, or they would never count as fresh again.
    if (!isr->armed || isr->rxTimerTesk == nullptr) {
        prvIsrLeaveInProgress(isr, isr->rxMask);
        return;
    }
    // The budget applies again, so this walk may set the timer once more; otherwise it unmasks and
    // releases the receive causes.
    prvIsrHandleRx(isr, isr->rxTimerTesk, 0, true, true);
}

// After a wake-up: the write pointers held back while the adapter slept,
// the receive ring's first, then the transmit queues from queue 4 on for the
// plain QNL and TVK families and from queue 9 on for every other, wrapping;
// the first failure ends the walk (the rest go at their next send).
void prvIsrPushAfterWakeUp(TESK_CONTEXT* tesk) {
    if (tesk->rfdQueue != nullptr) rfdQueueUpdateNicPtrs(tesk->rfdQueue);
    TFD_QUEUE_MGR* mgr = tesk->tfdQueueMgr;
    if (mgr == nullptr || mgr->queueCount == 0) return;
    const ULONG family = tesk->config.flags & TESK_FAMILY_MASK;
    const ULONG first = (family == TESK_FAMILY_QNL || family == TESK_FAMILY_TVK) ? 4 : 9;
    for (ULONG i = 0; i < mgr->queueCount; ++i) {
        // The modulo makes the walk visit every queue once: with 20 queues and first 9, it goes 9
        // to 19 and then 0 to 8.
        TFD_QUEUE* q = mgr->queues[(first + i) % mgr->queueCount];
        if (q != nullptr && tfdQueueUpdateNicPtrs(mgr, q) != STATUS_SUCCESS) {
            LOG_TRACE();
            return;
        }
    }
}

// The pushes run inside the wake's hold of MAC access, which then ends.
void prvIsrHandleWakeUp(TESK_CONTEXT* tesk) {
    prvIsrPushAfterWakeUp(tesk);
    if (tesk->nal != nullptr) nalEndWake(tesk->nal);
}

void prvIsrHandleLoadDone(ISR_CONTEXT* isr, TESK_CONTEXT* tesk) {
    nalWriteReg(isr->nal, CSR_FH_INT_STATUS, kLoadDoneAck);
    if (isr->config->flags & TESK_FAMILY_QNL) nalDirectWriteReg(isr->nal, 0xDC4, 0);
    prvIsrNicEvent(tesk, NIC_EVENT_LOAD_COMPLETE);
}

// DPC half for the line and table routines. It takes the causes they left in pending, claims those
// not yet in progress, and for each one handled unmasks it and then releases it.
NTSTATUS prvIsrLineHandler(ISR_CONTEXT* isr, TESK_CONTEXT* tesk) {
    if (!isr->armed) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    NdisAcquireSpinLock(&isr->lock);
    ISR_SYNC s{isr, 0, 0};
    // The service routine changes pending at device level, where the spin lock does not hold it
    // off, so pending is taken through the interrupt synchronisation.
    prvIsrSynchronize(isr, prvIsrSyncTakePending, &s);
    const ULONG causes = s.result;
    const bool rxOnly = (causes & ~isr->rxMask) == 0;
    ULONG fresh = causes & ~isr->inProgress;
    // Any one receive cause claims the whole receive group, matching prvIsrHandleRx, which
    // releases the group as a whole.
    if (fresh & isr->rxMask) isr->inProgress |= isr->rxMask;
    isr->inProgress |= fresh;
    const ULONG both = TESK_CFG_ICT_ACTIVE | TESK_CFG_MSI;
    // The cause register is acknowledged here unless the cause table and message interrupts are
    // both in use.
    if ((isr->config->flags & both) != both && fresh != 0) nalWriteReg(isr->nal, CSR_INT, fresh);
    NdisReleaseSpinLock(&isr->lock);

    if (fresh & ISR_CAUSE_HW_ERROR) {
        prvIsrNicEvent(tesk, NIC_EVENT_HW_ERROR);
        prvIsrLeaveInProgress(isr, ISR_CAUSE_HW_ERROR);  // stays masked
    }
    if (fresh & ISR_CAUSE_SW_ERROR) {
        prvIsrNicEvent(tesk, NIC_EVENT_SW_ERROR);
        prvIsrReenable(isr, ISR_CAUSE_SW_ERROR);
        prvIsrLeaveInProgress(isr, ISR_CAUSE_SW_ERROR);
    }
    if (fresh & isr->rxMask) prvIsrHandleRx(isr, tesk, fresh, true, rxOnly);
    if (fresh & ISR_CAUSE_LOAD_DONE) {
        prvIsrHandleLoadDone(isr, tesk);
        prvIsrReenable(isr, ISR_CAUSE_LOAD_DONE);
        prvIsrLeaveInProgress(isr, ISR_CAUSE_LOAD_DONE);
    }
    if (fresh & ISR_CAUSE_WAKEUP) {
        prvIsrHandleWakeUp(tesk);
        prvIsrReenable(isr, ISR_CAUSE_WAKEUP);
        prvIsrLeaveInProgress(isr, ISR_CAUSE_WAKEUP);
    }
    if (fresh & ISR_CAUSE_ME) {
        // The engine's own interrupt enable stays off until the callback has returned, although
        // the cause is already unmasked and released before the call.
        nalWriteReg(isr->nal, CSR_ME_INT_ENABLE, 0);
        prvIsrReenable(isr, ISR_CAUSE_ME);
        prvIsrLeaveInProgress(isr, ISR_CAUSE_ME);
        if (tesk->callbacks.meInterruptCallback != nullptr)
            tesk->callbacks.meInterruptCallback(tesk->callbacks.context);
        nalWriteReg(isr->nal, CSR_ME_INT_ENABLE, 7);
    }
    return STATUS_SUCCESS;
}

// DPC half for message interrupts. The message routine left currentMask whole, so causes are read
// from the register here and the branches only release them; one write near the end unmasks
// everything still in currentMask.
NTSTATUS prvIsrMessageHandler(ISR_CONTEXT* isr, TESK_CONTEXT* tesk) {
    if (!isr->armed) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    NdisAcquireSpinLock(&isr->lock);
    const ULONG causes = nalReadReg(isr->nal, CSR_INT) & isr->currentMask;
    const bool rxOnly = (causes & ~isr->rxMask) == 0;
    const ULONG fresh = causes & ~isr->inProgress;
    isr->inProgress |= causes;
    if (fresh != 0) nalWriteReg(isr->nal, CSR_INT, fresh);
    if (fresh & isr->rxMask) isr->inProgress |= isr->rxMask;
    NdisReleaseSpinLock(&isr->lock);

    if (fresh & ISR_CAUSE_HW_ERROR) {
        prvIsrNicEvent(tesk, NIC_EVENT_HW_ERROR);
        prvIsrLeaveInProgress(isr, ISR_CAUSE_HW_ERROR);
        // Without this the write of currentMask below would unmask the hardware error again; the
        // line routine has no such need, as it drops causes from currentMask itself.
        ISR_SYNC s{isr, ISR_CAUSE_HW_ERROR, 0};
        prvIsrSynchronize(isr, prvIsrSyncDropFromMask, &s);
    }
    if (fresh & ISR_CAUSE_SW_ERROR) {
        prvIsrNicEvent(tesk, NIC_EVENT_SW_ERROR);
        prvIsrLeaveInProgress(isr, ISR_CAUSE_SW_ERROR);
    }
    // No budget here, so the walk is not cut short for the timer or the periodic cause, and the
    // receive causes are released on return.
    if (fresh & isr->rxMask) prvIsrHandleRx(isr, tesk, fresh, false, rxOnly);
    if (fresh & ISR_CAUSE_LOAD_DONE) {
        prvIsrHandleLoadDone(isr, tesk);
        prvIsrLeaveInProgress(isr, ISR_CAUSE_LOAD_DONE);
    }
    if (fresh & ISR_CAUSE_WAKEUP) {
        prvIsrHandleWakeUp(tesk);
        prvIsrLeaveInProgress(isr, ISR_CAUSE_WAKEUP);
    }
    if (fresh & ISR_CAUSE_ME) nalWriteReg(isr->nal, CSR_ME_INT_ENABLE, 0);
    prvIsrLeaveInProgress(isr, fresh & (ISR_CAUSE_ME | 0xC0));
    // Undoes the masking done by prvIsrMessageRoutine, and runs before the callback so that other
    // causes can be raised during it.
    prvIsrReenable(isr, isr->currentMask);
    if (fresh & ISR_CAUSE_ME) {
        if (tesk->callbacks.meInterruptCallback != nullptr)
            tesk->callbacks.meInterruptCallback(tesk->callbacks.context);
        nalWriteReg(isr->nal, CSR_ME_INT_ENABLE, 7);
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Spreads a compact table entry over the cause register's layout: bits 0 to 7 stay, bits 8 to 15
// move to 24 to 31, and either of bits 18 and 19 also sets bit 31. So 0x0203 becomes 0x02000003,
// and 0x40002 becomes 0x80000002.
ULONG isrIctEntryToCauses(ULONG entry) {
    ULONG causes = (entry & 0xFF) | ((entry & 0xFF00) << 16);
    if (entry & 0xC0000) causes |= 0x80000000;
    return causes;
}

// On failure, all that was already acquired is given back and the output stays null. The zeroed
// memory leaves the object disarmed, with no routines set.
NTSTATUS isrAlloc(ISR_CONTEXT** out, NDIS_HANDLE adapterHandle, TESK_CONFIG* config) {
    *out = nullptr;
    ISR_CONTEXT* isr = nullptr;
    OS_MEM_ALLOC(&isr, sizeof(ISR_CONTEXT), 0, PoolTag("_U44"));
    if (isr == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(isr, 0, sizeof(*isr));
    NdisAllocateSpinLock(&isr->lock);
    if (config->flags & TESK_FAMILY_VLN) {
        // Page alignment is needed because isrResetIct gives the adapter only the page number of
        // the table.
        OsAllocSharedMemoryAligned(adapterHandle, ISR_ICT_ENTRIES * 4, 4096, 0, &isr->ict);
        if (isr->ict.alignedVirtualAddress == nullptr) {
            NdisFreeSpinLock(&isr->lock);
            OS_MEM_FREE(isr, sizeof(ISR_CONTEXT), 0);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // The timer exists only for families without the periodic receive cause; elsewhere rxTimer
    // stays null, and later code tests for that.
    if ((config->intMask & ISR_CAUSE_PERIODIC_RX) == 0 &&
        mpdlAllocateAndInitTimerObject(&isr->rxTimer, adapterHandle, prvIsrRxTimer, isr) !=
            NDIS_STATUS_SUCCESS) {
        isr->rxTimer = nullptr;
        if (isr->ict.virtualAddress != nullptr) OsFreeSharedMemory(adapterHandle, &isr->ict);
        NdisFreeSpinLock(&isr->lock);
        OS_MEM_FREE(isr, sizeof(ISR_CONTEXT), 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    isr->config = config;
    *out = isr;
    return STATUS_SUCCESS;
}

// Accepts null. The timer is cancelled before it is freed because its routine uses this object;
// the table is present only on families that allocated one.
void isrFree(ISR_CONTEXT* isr, NDIS_HANDLE adapterHandle) {
    if (isr == nullptr) return;
    if (isr->rxTimer != nullptr) {
        mpdlCancelTimerObject(isr->rxTimer);
        mpdlFreeTimerObject(isr->rxTimer);
    }
    if (isr->ict.virtualAddress != nullptr) OsFreeSharedMemory(adapterHandle, &isr->ict);
    NdisFreeSpinLock(&isr->lock);
    OS_MEM_FREE(isr, sizeof(ISR_CONTEXT), 0);
}

// Must come before isrRegister, which hands miniportContext to NDIS. No register is touched;
// maskWritten starts at 1 so that the first enable reaches the hardware.
void isrInit(ISR_CONTEXT* isr, NAL_CONTEXT* nal, PVOID miniportContext, TESK_CONFIG* config) {
    isr->nal = nal;
    isr->miniportContext = miniportContext;
    isr->config = config;
    isr->familyMask = config->intMask;
    isr->rxMask = config->rxIntMask;
    isr->registered = 0;
    isr->maskWritten = 1;
}

NTSTATUS isrRegister(ISR_CONTEXT* isr, NDIS_HANDLE adapterHandle) {
    // A repeated call succeeds without registering twice.
    if (isr->registered) return STATUS_SUCCESS;
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1,
                NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1};
    c.InterruptHandler = MiniportInterrupt;
    c.InterruptDpcHandler = MiniportInterruptDpc;
    c.DisableInterruptHandler = MiniportDisableInterrupt;
    c.EnableInterruptHandler = MiniportEnableInterrupt;
    c.MsiSupported = 1;
    c.MsiSyncWithAllMessages = 0;
    c.MessageInterruptHandler = MiniportMessageInterrupt;
    c.MessageInterruptDpcHandler = MiniportMessageInterruptDpc;
    c.DisableMessageInterruptHandler = MiniportDisableMessageInterrupt;
    c.EnableMessageInterruptHandler = MiniportEnableMessageInterrupt;
    NDIS_HANDLE handle = nullptr;
    if (NdisMRegisterInterruptEx(adapterHandle, isr->miniportContext, &c, &handle) !=
        NDIS_STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    isr->interruptHandle = handle;
    isr->interruptType = c.InterruptType;
    // NDIS fills in InterruptType during registration, so only now is it known whether messages or
    // the line were granted; the configuration flag follows that answer.
    if (c.InterruptType == NDIS_CONNECT_MESSAGE_BASED) {
        isr->messageTable = c.MessageInfoTable;
        isr->config->flags |= TESK_CFG_MSI;
        isr->pending = 0;
    } else {
        isr->config->flags &= ~TESK_CFG_MSI;
    }
    isr->registered = 1;
    isr->maskWritten = 1;
    if (c.InterruptType == NDIS_CONNECT_MESSAGE_BASED) {
        isr->serviceRoutine = prvIsrMessageRoutine;
        isr->handler = prvIsrMessageHandler;
    } else {
        isr->serviceRoutine = prvIsrLineRoutine;
        isr->handler = prvIsrLineHandler;
        UCHAR command = 0;
        // Offset 5 is the high byte of the PCI command register, where 0x4 is bit 10, Interrupt
        // Disable. While it is set the device cannot assert its line, so it is cleared for line
        // interrupts.
        if (NdisMGetBusData(adapterHandle, PCI_WHICHSPACE_CONFIG, 5, &command, 1) == 1 &&
            (command & 0x4)) {
            command &= static_cast<UCHAR>(~0x4);
            NdisMSetBusData(adapterHandle, PCI_WHICHSPACE_CONFIG, 5, &command, 1);
        }
    }
    // Overrides the choice above for both interrupt types: the causes come from the table, and
    // since its routine fills pending, the line handler goes with it.
    if (isr->config->flags & TESK_FAMILY_VLN) {
        isr->serviceRoutine = prvIsrTableRoutine;
        isr->handler = prvIsrLineHandler;
    }
    return STATUS_SUCCESS;
}

// Every cause is masked first: a cause raised after the interrupt is gone
// (the engine answering the host's last message) would otherwise still be
// written into the cause table, which is freed next.
void isrDeregister(ISR_CONTEXT* isr) {
    if (!isr->registered) return;
    if (isr->currentMask & ISR_CAUSE_ME) nalWriteReg(isr->nal, CSR_ME_INT_ENABLE, 0);
    nalWriteReg(isr->nal, CSR_INT_MASK, 0);
    NdisMDeregisterInterruptEx(isr->interruptHandle);
    isr->interruptHandle = nullptr;
    isr->registered = 0;
    isr->armed = 0;
    // A timer that was cancelled will not run, so the receive causes it held are released here.
    // One that is already running finds armed at 0 and releases them itself.
    if (isr->rxTimer != nullptr && mpdlCancelTimerObject(isr->rxTimer)) prvIsrLeaveInProgress(isr, isr->rxMask);
}

void isrResetIct(ISR_CONTEXT* isr) {
    if (isr->ict.alignedVirtualAddress == nullptr || !(isr->config->flags & TESK_FAMILY_VLN)) return;
    isr->config->flags |= TESK_CFG_ICT_ACTIVE;
    // The table and the index are reset before the adapter is given the address, since a nonzero
    // old entry would be read as a raised cause.
    std::memset(isr->ict.alignedVirtualAddress, 0, ISR_ICT_ENTRIES * 4);
    isr->ictReadIndex = 0;
    const ULONGLONG page = isr->ict.alignedPhysicalAddress >> 12;
    // The register takes 24 bits of page number, so the table must lie below 64 GB. A table at
    // 0x12345000 gives page 0x12345 and the value 0x88012345.
    UTIL_ASSERT(page <= 0xFFFFFF);
    nalWriteReg(isr->nal, CSR_ICT_ADDRESS, static_cast<ULONG>(page & 0xFFFFFF) | 0x88000000);
}

void isrEnable(ISR_CONTEXT* isr, ULONG causes) {
    if (!isr->registered) return;
    ISR_SYNC s{isr, causes, 0};
    NdisMSynchronizeWithInterruptEx(isr->interruptHandle, 0, prvIsrSyncEnable, &s);
    // Tests the accumulated mask and not just causes, so the engine's interrupt is also switched
    // on when an earlier call enabled that cause.
    if (isr->currentMask & ISR_CAUSE_ME) nalWriteReg(isr->nal, CSR_ME_INT_ENABLE, 7);
}

void isrDisable(ISR_CONTEXT* isr, ULONG causes) {
    if (!isr->registered) return;
    if (isr->currentMask & ISR_CAUSE_ME) nalWriteReg(isr->nal, CSR_ME_INT_ENABLE, 0);
    ISR_SYNC s{isr, causes, 0};
    NdisMSynchronizeWithInterruptEx(isr->interruptHandle, 0, prvIsrSyncDisable, &s);
    // Acknowledged only after masking, so that a cause raised just before does not show up as a
    // stale one at the next enable.
    nalWriteReg(isr->nal, CSR_INT, causes);
    if (causes & ISR_CAUSE_LOAD_DONE) nalWriteReg(isr->nal, CSR_FH_INT_STATUS, kLoadDoneAck);
    if (causes & isr->rxMask) {
        nalWriteReg(isr->nal, CSR_FH_INT_STATUS, kRxDmaAck);
        if (causes & ISR_CAUSE_PERIODIC_RX) nalWriteReg8(isr->nal, CSR_PERIODIC_RX, 0);
    }
}

// Writes out currentMask, including changes recorded while maskWritten was 0, and lets later
// enables and disables reach the register again.
void isrUnmaskInterrupts(ISR_CONTEXT* isr) {
    if (!isr->registered) return;
    nalWriteReg(isr->nal, CSR_INT_MASK, isr->currentMask);
    if (isr->currentMask & ISR_CAUSE_ME) nalWriteReg(isr->nal, CSR_ME_INT_ENABLE, 7);
    isr->maskWritten = 1;
}

// Masks in the register only: currentMask keeps the causes, so isrUnmaskInterrupts can restore
// them without being told which they were.
void isrMaskInterrupts(ISR_CONTEXT* isr, ULONG causes) {
    if (!isr->registered) return;
    nalWriteReg(isr->nal, CSR_INT_MASK, isr->currentMask & ~causes);
    nalWriteReg(isr->nal, CSR_INT, causes);
    nalWriteReg(isr->nal, CSR_FH_INT_STATUS, kRxDmaAck | kLoadDoneAck);
    if (isr->currentMask & ISR_CAUSE_ME) nalWriteReg(isr->nal, CSR_ME_INT_ENABLE, 0);
    isr->maskWritten = 0;
}

// Polls for causes instead of taking an interrupt, so it does not depend on registration. On a
// timeout nothing is acknowledged; on success the causes are cleared so that they are not handled
// a second time.
NTSTATUS isrWaitInta(ISR_CONTEXT* isr, ULONG causes, ULONG timeoutUs) {
    if (nalDirectWaitRegBits(isr->nal, CSR_INT, causes, causes, timeoutUs) != STATUS_SUCCESS)
        return STATUS_WLAN_DEVICE_ACCESS_FAILED;
    nalWriteReg(isr->nal, CSR_INT, causes);
    if (causes & isr->rxMask) nalWriteReg(isr->nal, CSR_FH_INT_STATUS, kRxDmaAck);
    return STATUS_SUCCESS;
}

// Claims the section by putting causes into inProgress, which succeeds only when nothing is being
// handled. While it is held, the DPC handlers do not treat those causes as fresh.
NTSTATUS isrEnableAtomicHandler(ISR_CONTEXT* isr, ULONG causes) {
    for (ULONG attempt = 0; attempt < kAtomicAttempts; ++attempt) {
        NdisAcquireSpinLock(&isr->lock);
        if (isr->inProgress == 0) {
            isr->inProgress = causes;
            NdisReleaseSpinLock(&isr->lock);
            return STATUS_SUCCESS;
        }
        NdisReleaseSpinLock(&isr->lock);
        // The lock is released before stalling, so that a handler can finish and clear its bits.
        NdisStallExecution(10);
    }
    LOG_TRACE();
    UTIL_ASSERT(false);
    // Not claimed: the caller must not go on as if it held the section.
    return STATUS_UNSUCCESSFUL;
}

// Clears every bit, not just those claimed, so it belongs only after an isrEnableAtomicHandler
// call that succeeded.
void isrDisableAtomicHandler(ISR_CONTEXT* isr) {
    NdisAcquireSpinLock(&isr->lock);
    isr->inProgress = 0;
    NdisReleaseSpinLock(&isr->lock);
}

bool isrIsEnabled(TESK_CONTEXT* tesk) { return tesk->isr != nullptr && tesk->isr->armed == 1; }

BOOLEAN isrServiceRoutine(ISR_CONTEXT* isr, BOOLEAN* queueDpc) {
    *queueDpc = 0;
    // Before registration has chosen a routine, the interrupt is reported as not ours and no DPC
    // is queued.
    if (isr == nullptr || isr->serviceRoutine == nullptr) return 0;
    return isr->serviceRoutine(isr, queueDpc);
}

// Runs the DPC half chosen by isrRegister; without one, or when the object is disarmed, the result
// is STATUS_UNSUCCESSFUL and no cause is handled.
NTSTATUS isrHandleInterrupt(ISR_CONTEXT* isr, TESK_CONTEXT* tesk) {
    if (isr == nullptr || isr->handler == nullptr) return STATUS_UNSUCCESSFUL;
    return isr->handler(isr, tesk);
}
