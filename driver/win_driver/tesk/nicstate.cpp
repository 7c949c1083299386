// NIC state machine of the NIC layer.
#include "tesk/nicstate.h"

#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/apm.h"
#include "tesk/eeprom.h"
#include "tesk/image.h"
#include "tesk/nal.h"
#include "tesk/nicdbg.h"
#include "tesk/rfdqueue.h"

namespace {

// DbgFlags bits read here.

constexpr NTSTATUS kStepFailed = STATUS_WLAN_DEVICE_ACCESS_FAILED;
constexpr ULONG kRxDmaAck = 0x40010000;
constexpr ULONG kAliveWaitUs = 10000;
constexpr ULONG kZeroInstBytes = 81920;
constexpr ULONG kZeroDataAddress = 0x800000;
constexpr ULONG kZeroDataBytes = 0x8000;
constexpr ULONG kNvmRadioConfig = 0x90;
constexpr ULONG kMaxConfigIndex = 4;

// These functions are the states themselves: currentState holds the address of one, and comparing
// addresses tells which state is active.
NTSTATUS prvNicStdby(TESK_CONTEXT* t, ULONG event);
NTSTATUS prvNicInstLoad(TESK_CONTEXT* t, ULONG event);
NTSTATUS prvNicDataLoad(TESK_CONTEXT* t, ULONG event);
NTSTATUS prvNicStart(TESK_CONTEXT* t, ULONG event);
NTSTATUS prvNicActive(TESK_CONTEXT* t, ULONG event);
NTSTATUS prvNicError(TESK_CONTEXT* t, ULONG event);

// The configuration word packs flags in the low half and the image index in the high half:
// 0x00020005 means asynchronous load plus NVM read, with index 2.
ULONG prvFlags(const TESK_CONTEXT* t) { return t->configWord & 0xFFFF; }
ULONG prvIndex(const TESK_CONTEXT* t) { return t->configWord >> 16; }
bool prvAsync(const TESK_CONTEXT* t) { return (prvFlags(t) & NIC_CONFIG_ASYNC_LOAD) != 0; }
bool prvRxIrqAlive(const TESK_CONTEXT* t) { return (prvFlags(t) & NIC_CONFIG_RX_IRQ_ALIVE) != 0; }

// Answer to an event the current state does not take; the state stays as it is.
NTSTATUS prvNotSupported() {
    LOG_TRACE();
    return STATUS_NOT_SUPPORTED;
}

// The NIC layer's own NIC-error notification, laid out as the firmware's
// arrive: the receive buffer's length word, then the packet, so readers of
// the length word before a notification find one.
#pragma pack(push, 1)
struct NIC_ERROR_NOTIFICATION {
    ULONG lengthWord;
    UCHAR packet[4];
};
#pragma pack(pop)
static_assert(sizeof(NIC_ERROR_NOTIFICATION) == 8);
static_assert(offsetof(NIC_ERROR_NOTIFICATION, packet) == 4);

void prvNicIndicateError(TESK_CONTEXT* t) {
    // The notification lives on this stack frame, so the callback must finish with the packet, or
    // copy it, before it returns.
    NIC_ERROR_NOTIFICATION n{sizeof n.packet, {NTFY_NIC_ERROR, 0x80, 0, 0}};
    if (t->callbacks.notifyCallback != nullptr)
        t->callbacks.notifyCallback(t->callbacks.context, n.packet);
}

// A failed step: the current state's error handling (suspend handling in Stdby).
NTSTATUS prvNicFail(TESK_CONTEXT* t) {
    LOG_TRACE();
    // The handler's own result is dropped and the caller gets kStepFailed either way. Stdby is
    // handled apart so that a failed start is powered down again and remains in Stdby, instead of
    // moving to the Error state.
    if (t->currentState == prvNicStdby)
        prvNicStdby(t, NIC_EVENT_SUSPEND);
    else
        t->currentState(t, NIC_EVENT_SM_ERROR);
    return kStepFailed;
}

NTSTATUS prvApm(TESK_CONTEXT* t, ULONG event) { return apmHandleEvent(t->apm, event); }

// The NVM's polls stall for up to 100 ms and must not run at raised IRQL:
// an event that came in at passive level gives up the state lock for the
// read (its callers are serialised above the NIC layer); any other caller
// reads where it is, and says so.
NTSTATUS prvReadNvm(TESK_CONTEXT* t) {
    EEP_CONTEXT* eep = t->eeprom;
    // Taking the spin lock raises the IRQL, so the test uses the level nicHandleEvent recorded
    // before it took the lock.
    const bool unlock = t->inEvent && t->eventIrql == PASSIVE_LEVEL;
    if (unlock) {
        t->inEvent = FALSE;
        NdisReleaseSpinLock(&t->stateLock);
    } else {
        LOG_TRACE();
    }
    if (!(DbgFlags & DBG_FLAG_FAKE_NVM)) eepReset(eep);
    NTSTATUS s = eepReadNvmIntoCache(eep);
    // The second part is read only after the first succeeded, and only when it is enabled and has
    // a size.
    if (s == STATUS_SUCCESS && t->config.lnqPapdEnabled == 1 && eep->secondSize != 0)
        s = eepReadNvmIntoCache_High(eep);
    if (unlock) {
        // The lock has to be held again on success and on failure, because nicHandleEvent releases
        // it after the state function returns.
        NdisAcquireSpinLock(&t->stateLock);
        t->inEvent = TRUE;
    }
    return s;
}

NTSTATUS prvNicInitConfig(TESK_CONTEXT* t) {
    NAL_CONTEXT* nal = t->nal;
    const ULONG flags = t->config.flags;
    nalSetRegBits(nal, CSR_HW_IF_CONFIG, t->config.hwRevision & 0xC);
    nalSetRegBits(nal, CSR_HW_IF_CONFIG, t->config.hwRevision & 0x3);

    EEP_CONTEXT* eep = t->eeprom;
    if (DbgFlags & DBG_FLAG_FAKE_NVM) {
        eep->firstValid = 1;
        eep->secondValid = 1;
        // The size test covers the highest byte written, 0x91, so the cache needs at least 0x92
        // bytes before any of the three is patched.
        if (eep->firstCache != nullptr && eep->firstSize > kNvmRadioConfig + 1) {
            eep->firstCache[0x8A] = 0x73;
            if (DbgFlags & DBG_FLAG_VARIANT_OVERRIDE) {
                eep->firstCache[kNvmRadioConfig] = 0x01;
                eep->firstCache[kNvmRadioConfig + 1] = 0x73;
            }
        }
    }
    // Without this flag, the values below come from whatever the cache already holds.
    if (prvFlags(t) & NIC_CONFIG_READ_NVM) {
        if (prvReadNvm(t) != STATUS_SUCCESS) {
            LOG_TRACE();
            return kStepFailed;
        }
    }

    // Starting from 0 gives a defined result if the query writes nothing: LNQ and VLN then still
    // count as having a radio setting, while TVK, which needs the low two bits to be 1, does not.
    USHORT w = 0;
    eepQueryCache(eep, kNvmRadioConfig, sizeof w, 0, &w);
    bool radio;
    if (flags & TESK_FAMILY_LNQ) {
        radio = true;
    } else if (flags & TESK_FAMILY_VLN) {
        radio = (w & 3) != 3;
        if (!radio) LOG_TRACE();
    } else if (flags & TESK_FAMILY_TVK) {
        radio = (w & 3) == 1;
    } else {
        radio = false;
    }
    if (radio) {
        // The three fields land in different places: bits 0-1 go to 10-11, bits 2-3 to 14-15 and
        // bits 4-5 to 12-13. A word of 0x1E gives 0x800, 0xC000 and 0x1000, together 0xD800.
        nalSetRegBits(nal, CSR_HW_IF_CONFIG, static_cast<ULONG>(w & 0x3) << 10);
        nalSetRegBits(nal, CSR_HW_IF_CONFIG, static_cast<ULONG>(w & 0xC) << 12);
        nalSetRegBits(nal, CSR_HW_IF_CONFIG, static_cast<ULONG>(w & 0x30) << 8);
    }

    if (!(flags & TESK_CFG_HW_VARIANT))
        nalSetRegBits(nal, CSR_HW_IF_CONFIG, 0x300);
    else if (DbgFlags & DBG_FLAG_VARIANT_OVERRIDE)
        nalSetRegBits(nal, CSR_HW_IF_CONFIG, 0x200);
    if (flags & TESK_FAMILY_QNL) nalWriteReg(nal, CSR_HW_IF_CONFIG, 0x1200);

    nicDbgUpdateDbmConfig(t->nicDbg);
    rfdQueueReset(t->rfdQueue);

    if (flags & TESK_FAMILY_VLN) nalSetPrphBits(nal, PRPH_APMG_PS_CTRL, 0x400000);
    // Clears bits 5 to 8 and sets bits 5 and 6, so that field becomes 3 and the remaining bits
    // keep their value.
    if (flags & TESK_FAMILY_FRV)
        nalWritePrph(nal, 0x3058, (nalReadPrph(nal, 0x3058) & 0xFFFFFE1F) | 0x60);
    return STATUS_SUCCESS;
}

void prvNicStopConfig(TESK_CONTEXT* t) {
    // Both queue managers are stopped before the register write, and the 1 microsecond stall
    // follows it. Callers have masked interrupts by this point.
    tfdQueueMgrStop(t->tfdQueueMgr);
    rfdQueueStop(t->rfdQueue);
    nalWritePrph(t->nal, 0x3008, 0x200);
    NdisStallExecution(1);
}

// Configure: interrupt-cause table and family mask, the device, the image pair.
NTSTATUS prvNicConfigure(TESK_CONTEXT* t, bool mainPower, bool releaseSection) {
    isrResetIct(t->isr);
    isrEnable(t->isr, t->isr->familyMask);
    // A failed switch of power source is only logged; configuration goes on.
    if (mainPower && teskSetPowerSrc(t, 0) != STATUS_SUCCESS) LOG_TRACE();
    const NTSTATUS s = prvNicInitConfig(t);
    // The section is released before the status test, so a failed configuration also gives back
    // what the Active state's reset claimed.
    if (releaseSection) isrDisableAtomicHandler(t->isr);
    if (s != STATUS_SUCCESS) return s;
    UTIL_ASSERT(prvIndex(t) <= kMaxConfigIndex);
    return imgSetCurrentDesc(t->image, prvIndex(t));
}

NTSTATUS prvNicBoot(TESK_CONTEXT* t) {
    // VLN has no separate boot section to load here, so the step counts as done.
    if (t->config.flags & TESK_FAMILY_VLN) return STATUS_SUCCESS;
    return imgLoadBsmSec(t->image);
}

NTSTATUS prvNicLoad(TESK_CONTEXT* t, ULONG section, bool mayZero) {
    // The debug flag replaces the load with a zero fill: 81920 / 4 = 20480 words for section 0, or
    // 0x8000 / 4 = 8192 words from 0x800000 for the other section.
    if (mayZero && (DbgFlags & DBG_FLAG_ZERO_MEMORY)) {
        if (section == 0)
            nalFillMem(t->nal, 0, 0, kZeroInstBytes / 4);
        else
            nalFillMem(t->nal, kZeroDataAddress, 0, kZeroDataBytes / 4);
        return STATUS_SUCCESS;
    }
    // With asynchronous loading the loader is told not to wait, and NIC_EVENT_LOAD_COMPLETE must
    // arrive later as an event of its own.
    const ULONG wait = prvAsync(t) ? 0 : 1;
    if (t->config.flags & TESK_FAMILY_TVK) return imgLoadTvkMemSec(t->image, section, wait);
    return imgLoadQnlMemSec(t->image, section, wait);
}

// Next: with synchronous loading the new state takes the load completion at
// once, and its result is the event's result.
NTSTATUS prvNicNext(TESK_CONTEXT* t, TESK_NIC_STATE next) {
    // The state changes before the nested call because prvNicFail dispatches on currentState: a
    // failure inside the new state must be handled by that state. Synchronous loading thus runs
    // from instruction load through data load to Start within a single event.
    t->currentState = next;
    if (prvAsync(t)) return STATUS_SUCCESS;
    return next(t, NIC_EVENT_LOAD_COMPLETE);
}

// Boot image, instruction section, then the InstLoad state.
NTSTATUS prvNicBootAndLoad(TESK_CONTEXT* t, bool mayZero) {
    // What a failure leads to depends on the starting state: an INIT from Stdby stays in Stdby,
    // while a RESET from Active or Error ends in Error.
    if (prvNicBoot(t) != STATUS_SUCCESS) return prvNicFail(t);
    if (prvNicLoad(t, 0, mayZero) != STATUS_SUCCESS) return prvNicFail(t);
    return prvNicNext(t, prvNicInstLoad);
}

// Suspend: mask, polled mode's MAC access (another holder's stays), DMA
// stop, power manager; Stdby.
NTSTATUS prvNicSuspend(TESK_CONTEXT* t, bool stopDma) {
    isrDisable(t->isr, t->isr->familyMask);
    nalReturnPolledMacAccess(t->nal);
    if (stopDma) prvNicStopConfig(t);
    // Stdby is entered only after the power manager agreed. Otherwise the current state handles
    // the failure as NIC_EVENT_SM_ERROR.
    if (prvApm(t, APM_EVENT_SUSPEND) != STATUS_SUCCESS) return prvNicFail(t);
    t->currentState = prvNicStdby;
    return STATUS_SUCCESS;
}

// Suspend and the two errors, the same in the three loading states (Stdby
// shares the errors); whether an error reaches the lower MAC depends on the
// state and the configuration.
NTSTATUS prvNicLoadingEvent(TESK_CONTEXT* t, ULONG event, bool indicate) {
    switch (event) {
        case NIC_EVENT_SUSPEND:
            return prvNicSuspend(t, (prvFlags(t) & NIC_CONFIG_STOP_DMA) != 0);
        case NIC_EVENT_HW_ERROR:
            // A hardware error differs from a state machine error only by this register snapshot,
            // taken before the notification goes out.
            nicDbgDumpCsr(t->nicDbg);
            [[fallthrough]];
        case NIC_EVENT_SM_ERROR:
            if (indicate) prvNicIndicateError(t);
            t->currentState = prvNicError;
            return STATUS_SUCCESS;
        default:
            return prvNotSupported();
    }
}

NTSTATUS prvNicStdby(TESK_CONTEXT* t, ULONG event) {
    switch (event) {
        case NIC_EVENT_INIT:
            if (prvApm(t, APM_EVENT_INIT) != STATUS_SUCCESS) return prvNicFail(t);
            // The power manager's reset is needed only if the device is already running, that is,
            // when bit 0 of CSR_RESET reads clear.
            if (nicIsOutOfReset(t) && prvApm(t, APM_EVENT_RESET) != STATUS_SUCCESS)
                return prvNicFail(t);
            if (prvNicConfigure(t, true, false) != STATUS_SUCCESS) return prvNicFail(t);
            return prvNicBootAndLoad(t, true);
        case NIC_EVENT_SUSPEND:
            isrDisable(t->isr, t->isr->familyMask);
            nalReturnPolledMacAccess(t->nal);
            // This must not go through prvNicFail, which in Stdby sends NIC_EVENT_SUSPEND straight
            // back here and would recurse for as long as the power manager fails.
            if (prvApm(t, APM_EVENT_SUSPEND) != STATUS_SUCCESS) {
                LOG_TRACE();
                return kStepFailed;
            }
            return STATUS_SUCCESS;
        case NIC_EVENT_RESUME: {
            isrResetIct(t->isr);
            isrEnable(t->isr, t->isr->familyMask);
            // Constant MAC access spans just the power manager's init and is released before the
            // result is tested, so both outcomes give it back. Resume loads no image and goes
            // directly to Active.
            nalSetConstMacAccess(t->nal);
            const NTSTATUS s = prvApm(t, APM_EVENT_INIT);
            nalReleaseConstMacAccess(t->nal);
            if (s != STATUS_SUCCESS) return prvNicFail(t);
            t->currentState = prvNicActive;
            return STATUS_SUCCESS;
        }
        case NIC_EVENT_HW_ERROR:
        case NIC_EVENT_SM_ERROR:
            // With synchronous loading no error notification is sent from Stdby.
            return prvNicLoadingEvent(t, event, prvAsync(t));
        default:
            return prvNotSupported();
    }
}

NTSTATUS prvNicInstLoad(TESK_CONTEXT* t, ULONG event) {
    switch (event) {
        case NIC_EVENT_LOAD_COMPLETE:
            // The instruction section has arrived, so section 1, the data section, is next.
            if (prvNicLoad(t, 1, true) != STATUS_SUCCESS) return prvNicFail(t);
            return prvNicNext(t, prvNicDataLoad);
        default:
            return prvNicLoadingEvent(t, event, prvAsync(t));
    }
}

NTSTATUS prvNicDataLoad(TESK_CONTEXT* t, ULONG event) {
    switch (event) {
        case NIC_EVENT_LOAD_COMPLETE: {
            if ((DbgFlags & DBG_FLAG_VALIDATE_IMAGE) && imgValidateMemSec(t->image) != STATUS_SUCCESS) {
                LOG_TRACE();
                // Calling the state with the error event moves it to Error. The different status
                // returned here makes no difference to callers of nicHandleEvent, which turns any
                // failure into one code.
                prvNicDataLoad(t, NIC_EVENT_SM_ERROR);
                return STATUS_UNSUCCESSFUL;
            }
            // This chooses how the alive is received: by receive interrupt, or with that interrupt
            // masked and its cause polled below. It is settled before the power manager starts the
            // device.
            if (prvRxIrqAlive(t))
                isrEnable(t->isr, t->isr->rxMask);
            else
                isrDisable(t->isr, t->isr->rxMask);
            if (prvApm(t, APM_EVENT_START) != STATUS_SUCCESS) return prvNicFail(t);
            if (DbgFlags & DBG_FLAG_ZERO_MEMORY) {
                prvApm(t, APM_EVENT_RESET);
                prvNicInitConfig(t);
                prvApm(t, APM_EVENT_START);
            }
            if (!prvRxIrqAlive(t) &&
                isrWaitInta(t->isr, isrRxDmaCause(&t->config), kAliveWaitUs) != STATUS_SUCCESS)
                return prvNicFail(t);
            // Start has to be the current state before the receive queue is processed: an alive
            // found there is passed to currentState, and Start is the state that accepts
            // NIC_EVENT_ALIVE.
            t->currentState = prvNicStart;
            if (!prvRxIrqAlive(t))
                rfdQueueProcessFragments(t->rfdQueue, t, -1, true, nullptr, nullptr);
            return STATUS_SUCCESS;
        }
        default:
            return prvNicLoadingEvent(t, event, prvRxIrqAlive(t));
    }
}

NTSTATUS prvNicStart(TESK_CONTEXT* t, ULONG event) {
    if (event != NIC_EVENT_ALIVE) return prvNicLoadingEvent(t, event, true);
    t->currentState = prvNicActive;
    // The receive cause is acknowledged before the receive interrupts are enabled; a polled
    // configuration leaves them as they were.
    nalWriteReg(t->nal, CSR_FH_INT_STATUS, kRxDmaAck);
    if (!(t->config.flags & TESK_CFG_POLLED)) isrEnable(t->isr, t->isr->rxMask);
    return STATUS_SUCCESS;
}

NTSTATUS prvNicActive(TESK_CONTEXT* t, ULONG event) {
    const ULONG flags = prvFlags(t);
    switch (event) {
        // The interrupt handler's atomic section is claimed first and held across the power
        // manager's reset and the configuration. The failure path below releases it itself;
        // otherwise prvNicConfigure does so through its last argument.
        case NIC_EVENT_RESET: {
            // A section that cannot be claimed is a failed step.
            if (isrEnableAtomicHandler(t->isr, t->isr->familyMask) != STATUS_SUCCESS)
                return prvNicFail(t);
            if (prvApm(t, APM_EVENT_RESET) != STATUS_SUCCESS) {
                isrDisableAtomicHandler(t->isr);
                return prvNicFail(t);
            }
            // If both power flags are set, the main source is applied last and so is the one
            // requested at the end. A failure is only logged.
            if ((flags & NIC_CONFIG_PWR_AUX) && teskSetPowerSrc(t, 1) != STATUS_SUCCESS) LOG_TRACE();
            if ((flags & NIC_CONFIG_PWR_MAIN) && teskSetPowerSrc(t, 0) != STATUS_SUCCESS) LOG_TRACE();
            if (prvNicConfigure(t, false, true) != STATUS_SUCCESS) return prvNicFail(t);
            return prvNicBootAndLoad(t, false);
        }
        case NIC_EVENT_SUSPEND:
            isrDisable(t->isr, t->isr->familyMask);
            nalReturnPolledMacAccess(t->nal);
            if (flags & NIC_CONFIG_STOP_DMA) prvNicStopConfig(t);
            // The optional reset comes after DMA was stopped and before the suspend. Its failure
            // is only logged, whereas a failed suspend is a failed step.
            if ((flags & NIC_CONFIG_RESET_ON_SUSPEND) && prvApm(t, APM_EVENT_RESET) != STATUS_SUCCESS)
                LOG_TRACE();
            if (prvApm(t, APM_EVENT_SUSPEND) != STATUS_SUCCESS) return prvNicFail(t);
            t->currentState = prvNicStdby;
            return STATUS_SUCCESS;
        // The errors chain, each adding its own evidence: a software error dumps both logs, then
        // acts as a hardware error, which dumps registers and optionally memory, then acts as a
        // state machine error.
        case NIC_EVENT_SW_ERROR:
            nicDbgDumpErrorLog(t->nicDbg);
            nicDbgDumpEventLog(t->nicDbg);
            return prvNicActive(t, NIC_EVENT_HW_ERROR);
        case NIC_EVENT_HW_ERROR:
            nicDbgDumpCsr(t->nicDbg);
            if (DbgFlags & DBG_FLAG_DUMP_MEMORY) nicDbgDumpMem(t->nicDbg);
            return prvNicActive(t, NIC_EVENT_SM_ERROR);
        case NIC_EVENT_SM_ERROR:
            // The notification goes out before the optional bug check, because KeBugCheckEx does
            // not return. The dumps of the chained errors are already in the debug context by
            // then.
            prvNicIndicateError(t);
            if (DbgFlags & DBG_FLAG_STOP_ON_NIC_FAILURE)
                KeBugCheckEx(NIC_BUGCHECK_FIRMWARE_FAILED, reinterpret_cast<ULONG_PTR>(t), 0, 0, 0);
            t->currentState = prvNicError;
            return STATUS_SUCCESS;
        default:
            return prvNotSupported();
    }
}

NTSTATUS prvNicError(TESK_CONTEXT* t, ULONG event) {
    switch (event) {
        case NIC_EVENT_RESET:
            if (prvApm(t, APM_EVENT_RESET) != STATUS_SUCCESS) return prvNicFail(t);
            // Unlike the reset in Active, no atomic section was claimed, so prvNicConfigure is
            // told not to release one.
            if (prvNicConfigure(t, false, false) != STATUS_SUCCESS) return prvNicFail(t);
            return prvNicBootAndLoad(t, false);
        case NIC_EVENT_SUSPEND:
            // Here DMA is stopped whatever NIC_CONFIG_STOP_DMA says.
            return prvNicSuspend(t, true);
        case NIC_EVENT_HW_ERROR:
            nicDbgDumpCsr(t->nicDbg);
            return STATUS_SUCCESS;
        // Errors are absorbed without another notification. This also ends the path from
        // prvNicFail when a recovery step fails: the state remains Error, and another reset can be
        // tried.
        case NIC_EVENT_SM_ERROR:
            return STATUS_SUCCESS;
        default:
            return prvNotSupported();
    }
}


}  // namespace

// Must run before the first event, since nicHandleEvent refuses a null state.
void nicStateInit(TESK_CONTEXT* tesk) { tesk->currentState = prvNicStdby; }

NTSTATUS nicHandleEvent(TESK_CONTEXT* tesk, ULONG event) {
    if (tesk == nullptr || tesk->currentState == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // Read before the lock is taken, because holding the lock raises the IRQL and prvReadNvm needs
    // the caller's level.
    const KIRQL caller = KeGetCurrentIrql();
    NdisAcquireSpinLock(&tesk->stateLock);
    tesk->eventIrql = caller;
    tesk->inEvent = TRUE;
    const NTSTATUS s = tesk->currentState(tesk, event);
    tesk->inEvent = FALSE;
    NdisReleaseSpinLock(&tesk->stateLock);
    // The failure code 0x00010003 is not negative, so NT_SUCCESS would accept it; callers have to
    // compare with STATUS_SUCCESS.
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_WLAN_NIC_EVENT_FAILED;
    }
    return STATUS_SUCCESS;
}

// The alive body after the header: event log at 16, error log at 20, status
// at 28. A body shorter than that is not a good alive.
NTSTATUS nicHandleAliveResponse(TESK_CONTEXT* tesk, const HOST_CMD_HDR* packet, ULONG length) {
    constexpr ULONG kBody = sizeof(HOST_CMD_HDR);
    const auto* body = reinterpret_cast<const UCHAR*>(packet) + kBody;
    // The status word at 28 ends at byte 32, so the body is read only once that much is known to
    // be present.
    const bool complete = length >= kBody + 32;
    if (complete && (body[28] & 1)) {
        // The log addresses are stored and the transmit queues reset before the state becomes
        // Active, where a software error would already read the logs. The state is called
        // directly: nicHandleEvent would take the state lock again, and a spin lock cannot be
        // taken twice by its holder.
        nicDbgUpdateLogsAddr(tesk->nicDbg, leRead32(body + 20), leRead32(body + 16));
        tfdQueueMgrReset(tesk->callbacks.currentCommandFlow, tesk->tfdQueueMgr);
        if (tesk->currentState(tesk, NIC_EVENT_ALIVE) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_WLAN_NIC_EVENT_FAILED;
        }
        return STATUS_SUCCESS;
    }
    if (!complete) LOG_TRACE();
    tesk->currentState(tesk, NIC_EVENT_SW_ERROR);
    return STATUS_SUCCESS;
}

bool nicIsActive(TESK_CONTEXT* tesk) {
    // Being in the Active state is not enough; interrupts must be enabled too.
    return tesk->currentState == prvNicActive && isrIsEnabled(tesk);
}

bool nicIsOutOfReset(TESK_CONTEXT* tesk) { return (nalReadReg(tesk->nal, CSR_RESET) & 0x1) == 0; }

NIC_STATE_ID prvTeskGetNicStateId(const TESK_CONTEXT* tesk) {
    const TESK_NIC_STATE s = tesk->currentState;
    if (s == prvNicStdby) return NIC_STATE_STDBY;
    if (s == prvNicInstLoad) return NIC_STATE_INSTLOAD;
    if (s == prvNicActive) return NIC_STATE_ACTIVE;
    if (s == prvNicError) return NIC_STATE_ERROR;
    if (s == prvNicDataLoad) return NIC_STATE_DATALOAD;
    if (s == prvNicStart) return NIC_STATE_START;
    // Reached when currentState is null or matches none of the six states.
    return NIC_STATE_OTHER;
}
