/*
 * Brings the adapter's clocks up, resets it and puts it into low power, driven by events. The
 * current state is a function pointer in the context: apmHandleEvent calls it, and the handler
 * does the hardware work and stores the next state itself; an event that fails leaves the state as
 * it was. The usual path is init from DevU to DevHlt, start to DevRun, reset back to DevHlt and
 * suspend to DevU, while resume goes from DevU straight to DevRun. apmInit must precede the first
 * event, and init the first resume, which reuses the link control word that init read.
 */
#include "tesk/apm.h"

#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/nal.h"
#include "tesk/tesk.h"

namespace {

constexpr ULONG kPciRetryTimeout = 0x41;
constexpr ULONG kPciBist = 0x0F;
constexpr ULONG kPciLinkControl = 0xF0;
constexpr ULONG kLinkControlL1 = 0x2;  // bit 2 of the link control word, mirrored in 0x03C
constexpr ULONG kClockWaitUs = 25000;
constexpr ULONG kStopMasterWaitUs = 100;

constexpr ULONG CSR_ANA_PLL = 0x100;
constexpr ULONG CSR_DBG_HPET = 0x20C;
constexpr ULONG CSR_GIO = 0x03C;
constexpr ULONG CSR_LED_WA = 0x240;
constexpr ULONG PRPH_CLK_EN = 0x3004;
constexpr ULONG PRPH_PCI_STT = 0x3010;
constexpr ULONG PRPH_RTC_INT_STT = 0x301C;
constexpr ULONG PRPH_RTC_INT_MSK = 0x3020;
constexpr ULONG kResetPulse = 0x4000000;

NTSTATUS prvApmDevU(APM_CONTEXT* apm, ULONG event);
NTSTATUS prvApmDevHlt(APM_CONTEXT* apm, ULONG event);
NTSTATUS prvApmDevRun(APM_CONTEXT* apm, ULONG event);

// When both family bits are set, LNQ wins and the CSR_DBG_HPET setting is left out.
bool prvApmVlnNotLnq(ULONG flags) { return (flags & TESK_FAMILY_VLN) && !(flags & TESK_FAMILY_LNQ); }

// Works from the link control word saved by the init event, not from a fresh read. Only one bit is
// taken over: a saved 0x0142 gives 0x2, 0x0140 gives 0.
void prvApmMirrorLinkControl(APM_CONTEXT* apm) {
    nalWriteRegMasked(apm->nal, CSR_GIO, apm->linkControl & kLinkControlL1, ~kLinkControlL1);
}

// Requests the clock with bit 2, then polls bit 0 for at most 25000 us. The callers write
// periphery registers only after this wait and stop if it fails.
NTSTATUS prvApmClockUp(APM_CONTEXT* apm) {
    nalSetRegBits(apm->nal, CSR_GP_CNTRL, 0x4);
    if (nalCsrWaitRegBits(apm->nal, CSR_GP_CNTRL, 0x1, 0x1, kClockWaitUs) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// VLN parts get 0x200; the others also get bit 11, as 0xA00 is 0x200 + 0x800.
void prvApmEnableClocks(APM_CONTEXT* apm) {
    nalWritePrph(apm->nal, PRPH_CLK_EN, (apm->familyFlags & TESK_FAMILY_VLN) ? 0x200 : 0xA00);
}

// Shared by init and resume. The family settings go in before the clock request, the periphery
// writes after it.
NTSTATUS prvApmInitNic(APM_CONTEXT* apm) {
    const ULONG f = apm->familyFlags;
    if (f & TESK_FAMILY_QNL) {
        nalSetRegBits(apm->nal, CSR_DBG_HPET, 0x1000000);
        nalSetRegBits(apm->nal, CSR_ANA_PLL, 0x800000);
        nalSetRegBits(apm->nal, CSR_LED_WA, 0xFFFF0000);
    }
    if (f & TESK_FAMILY_TVK) {
        nalSetRegBits(apm->nal, CSR_ANA_PLL, 0x20000000);
        nalSetRegBits(apm->nal, CSR_ANA_PLL, 0x800000);
        nalSetRegBits(apm->nal, CSR_LED_WA, 0xFFFF0000);
        nalSetRegBits(apm->nal, CSR_HW_IF_CONFIG, 0x80000);
        prvApmMirrorLinkControl(apm);
    }
    if (prvApmVlnNotLnq(f)) nalSetRegBits(apm->nal, CSR_DBG_HPET, 0x880300);
    if (prvApmClockUp(apm) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    prvApmEnableClocks(apm);
    KeStallExecutionProcessor(1);
    nalSetPrphBits(apm->nal, PRPH_PCI_STT, 0x800);
    return STATUS_SUCCESS;
}

void prvApmStartNic(APM_CONTEXT* apm) { nalClearRegBits(apm->nal, CSR_RESET, 0x301); }

NTSTATUS prvApmStopMaster(APM_CONTEXT* apm) {
    nalSetRegBits(apm->nal, CSR_RESET, CSR_RESET_STOP_MASTER);
    if (nalCsrWaitRegBits(apm->nal, CSR_RESET, CSR_RESET_MASTER_DISABLED, CSR_RESET_MASTER_DISABLED,
                          kStopMasterWaitUs) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The bus master must have stopped before the reset bit is set; if it does not stop within 100 us,
// nothing is reset. After the reset the family settings, the clock request and the clock enable
// are applied again, much as in prvApmInitNic.
NTSTATUS prvApmResetNic(APM_CONTEXT* apm) {
    const ULONG f = apm->familyFlags;
    if (prvApmStopMaster(apm) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    nalSetRegBits(apm->nal, CSR_RESET, 0x80);
    KeStallExecutionProcessor(10);
    if (f & TESK_FAMILY_TVK) {
        nalSetRegBits(apm->nal, CSR_LED_WA, 0xFFFF0000);
        nalSetRegBits(apm->nal, CSR_HW_IF_CONFIG, 0x80000);
        nalSetRegBits(apm->nal, CSR_HW_IF_CONFIG, 0x400000);
        prvApmMirrorLinkControl(apm);
    }
    if (prvApmVlnNotLnq(f)) nalSetRegBits(apm->nal, CSR_DBG_HPET, 0x880300);
    if (prvApmClockUp(apm) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    prvApmEnableClocks(apm);
    KeStallExecutionProcessor(10);
    if (f & TESK_FAMILY_TVK) {
        nalSetPrphBits(apm->nal, PRPH_PCI_STT, 0x800);
    } else if (f & TESK_FAMILY_QNL) {
        nalWritePrph(apm->nal, PRPH_RTC_INT_MSK, 0);
        nalWritePrph(apm->nal, PRPH_RTC_INT_STT, 0xFFFFFFFF);
        nalSetPrphBits(apm->nal, PRPH_APMG_PS_CTRL, kResetPulse);
        KeStallExecutionProcessor(5);
        nalClearPrphBits(apm->nal, PRPH_APMG_PS_CTRL, kResetPulse);
    }
    return STATUS_SUCCESS;
}

// Cannot fail: the result of the optional master stop is ignored, so the clock request is
// withdrawn in every case. Without the two debug flags that withdrawal is the only step.
void prvApmSuspendNic(APM_CONTEXT* apm) {
    if (DbgFlags & DBG_FLAG_SUSPEND_STOP_MASTER) prvApmStopMaster(apm);
    if (DbgFlags & DBG_FLAG_SUSPEND_RESET) {
        nalSetRegBits(apm->nal, CSR_RESET, 0x80);
        KeStallExecutionProcessor(10);
    }
    nalClearRegBits(apm->nal, CSR_GP_CNTRL, 0x4);
}

NTSTATUS prvApmZeroRetryTimeout(APM_CONTEXT* apm) {
    UCHAR zero = 0;
    if (mpdlWritePciConfig(apm->adapterHandle, kPciRetryTimeout, &zero, 1) != 1) {
        LOG_TRACE();
        return STATUS_WLAN_DEVICE_ACCESS_FAILED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS prvApmDevU(APM_CONTEXT* apm, ULONG event) {
    switch (event) {
        case APM_EVENT_INIT: {
            if (prvApmZeroRetryTimeout(apm) != STATUS_SUCCESS) return STATUS_WLAN_DEVICE_ACCESS_FAILED;
            if (DbgFlags & DBG_FLAG_PCI_CHECK) {
                // Preset to a failing value; the check passes only if the read succeeds and the
                // low four bits are 0.
                UCHAR bist = 0xFF;
                if (mpdlReadPciConfig(apm->adapterHandle, kPciBist, &bist, 1) != 1 ||
                    (bist & 0xF) != 0) {
                    LOG_TRACE();
                    return STATUS_WLAN_DEVICE_ACCESS_FAILED;
                }
            }
            UCHAR link[2];
            if (mpdlReadPciConfig(apm->adapterHandle, kPciLinkControl, link, 2) != 2) {
                LOG_TRACE();
                return STATUS_WLAN_DEVICE_ACCESS_FAILED;
            }
            // The low byte comes first: bytes 0x42, 0x01 give 0x0142. This must be stored before
            // prvApmInitNic, which mirrors it on TVK parts.
            apm->linkControl = static_cast<USHORT>(link[0] | link[1] << 8);
            if (prvApmInitNic(apm) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            apm->state = prvApmDevHlt;
            return STATUS_SUCCESS;
        }
        // A suspend before init, or a second one in a row, succeeds without touching the hardware.
        case APM_EVENT_SUSPEND:
            return STATUS_SUCCESS;
        // The retry timeout is zeroed again on each resume. No start event follows, because the
        // state goes directly to DevRun.
        case APM_EVENT_RESUME:
            if (prvApmZeroRetryTimeout(apm) != STATUS_SUCCESS) return STATUS_WLAN_DEVICE_ACCESS_FAILED;
            if (prvApmInitNic(apm) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            apm->state = prvApmDevRun;
            return STATUS_SUCCESS;
        default:
            LOG_TRACE();
            return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS prvApmDevHlt(APM_CONTEXT* apm, ULONG event) {
    switch (event) {
        case APM_EVENT_RESET:
            return prvApmResetNic(apm) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        case APM_EVENT_START:
            prvApmStartNic(apm);
            apm->state = prvApmDevRun;
            return STATUS_SUCCESS;
        case APM_EVENT_SUSPEND:
            prvApmSuspendNic(apm);
            apm->state = prvApmDevU;
            return STATUS_SUCCESS;
        default:
            LOG_TRACE();
            return STATUS_NOT_SUPPORTED;
    }
}

NTSTATUS prvApmDevRun(APM_CONTEXT* apm, ULONG event) {
    switch (event) {
        case APM_EVENT_RESET:
            // The state changes only after a complete reset, so a failed one can be repeated from
            // DevRun.
            if (prvApmResetNic(apm) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            apm->state = prvApmDevHlt;
            return STATUS_SUCCESS;
        case APM_EVENT_SUSPEND:
            prvApmSuspendNic(apm);
            apm->state = prvApmDevU;
            return STATUS_SUCCESS;
        default:
            LOG_TRACE();
            return STATUS_NOT_SUPPORTED;
    }
}

}  // namespace

NTSTATUS apmAlloc(APM_CONTEXT** apm) {
    if (apm == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *apm = nullptr;
    APM_CONTEXT* a = nullptr;
    OS_MEM_ALLOC(&a, sizeof(APM_CONTEXT), 0, PoolTag("_U45"));
    if (a == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Leaves the state pointer null, which makes apmHandleEvent refuse events until apmInit has
    // run.
    NdisZeroMemory(a, sizeof(APM_CONTEXT));
    *apm = a;
    return STATUS_SUCCESS;
}

void apmFree(APM_CONTEXT* apm) {
    if (apm != nullptr) OS_MEM_FREE(apm, sizeof(APM_CONTEXT), 0);
}

// Only stores the handles and selects DevU; the hardware is first touched by the init event. The
// NAL context stays the caller's, as apmFree does not release it.
NTSTATUS apmInit(APM_CONTEXT* apm, NDIS_HANDLE adapterHandle, NAL_CONTEXT* nal, ULONG familyFlags) {
    if (apm == nullptr || nal == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    apm->adapterHandle = adapterHandle;
    apm->familyFlags = familyFlags;
    apm->nal = nal;
    apm->state = prvApmDevU;
    return STATUS_SUCCESS;
}

// Each handler failure is reported as STATUS_WLAN_NOT_HANDLED, so a caller cannot tell an event
// unknown to the state from a hardware error.
NTSTATUS apmHandleEvent(APM_CONTEXT* apm, ULONG event) {
    if (apm == nullptr || apm->state == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (apm->state(apm, event) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_WLAN_NOT_HANDLED;
    }
    return STATUS_SUCCESS;
}

// Needs a non-null context. A context that apmInit has not set up yet also reports DEVU.
APM_STATE_ID apmGetStateId(const APM_CONTEXT* apm) {
    if (apm->state == prvApmDevHlt) return APM_STATE_DEVHLT;
    if (apm->state == prvApmDevRun) return APM_STATE_DEVRUN;
    return APM_STATE_DEVU;
}
