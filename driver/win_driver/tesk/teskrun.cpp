// Run-time entry points of the NIC layer.
#include "tesk/teskrun.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/eeprom.h"
#include "tesk/isr.h"
#include "tesk/mhiff.h"
#include "tesk/nal.h"
#include "tesk/nicdbg.h"
#include "tesk/nicstate.h"

namespace {

// In polled mode teskSendCommand waits at most seven times 5000 us, so about 35 ms plus the ring
// walks, before it reports a timeout.
constexpr ULONG kPolledAttempts = 7;
constexpr ULONG kPolledWaitUs = 5000;
// Longest single wait for a frame's receive cause. It is far longer than kFramePollLimit, because
// that limit is only tested between waits.
constexpr ULONG kFramePollWaitUs = 5000000;
constexpr LONGLONG kFramePollLimit = 20 * 10000;  // 20 ms of system time
constexpr ULONG kPciConfigLimit = 4095;
// Exclusive upper bound: 255 is the largest timeout accepted.
constexpr ULONG kHostIntTimeoutLimit = 256;
// Families whose NVM has a second image (family flags masked with TESK_FAMILY_MASK).
constexpr ULONG kSecondImageFamilies[] = {TESK_FAMILIES_VLN84, TESK_FAMILIES_LNQ,    TESK_FAMILIES_SXK,
                                          TESK_FAMILIES_VLNA4, TESK_FAMILIES_DORSEL, TESK_FAMILIES_FRV};

// Traces and returns the status in one step, so an entry point can reject a null argument on one
// line.
NTSTATUS prvBad() {
    LOG_TRACE();
    return STATUS_WLAN_BAD_PARAMETER;
}

// The NVM forwarders report every inner failure as one status.
NTSTATUS prvNvmStatus(NTSTATUS s) { return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL; }

bool prvPolled(const TESK_CONTEXT* t) { return (t->config.flags & TESK_CFG_POLLED) != 0; }

// flag may hold several bits; they are set or cleared together and the other bits of the word,
// family flags included, stay as they are.
void prvSetConfigFlag(TESK_CONTEXT* t, ULONG flag, bool on) {
    if (on)
        t->config.flags |= flag;
    else
        t->config.flags &= ~flag;
}

// One polled walk of the receive ring for a response with the wanted id.
bool prvPollOnce(TESK_CONTEXT* t, LONG wantedId) {
    // The ring walk counts its matches here. It starts at zero so that an empty ring reads as no
    // response yet.
    ULONG matched = 0;
    rfdQueueProcessFragments(t->rfdQueue, t, wantedId, true, &matched, nullptr);
    return matched != 0;
}

}  // namespace

// ---- queries and small settings ------------------------------------------------------------

NTSTATUS teskGetMib(TESK_CONTEXT* tesk, ULONG* words) {
    // words must have room for TESK_CONFIG_WORDS entries, 34 words or 136 bytes; the size is not
    // passed in and cannot be checked here.
    if (tesk == nullptr || words == nullptr) return prvBad();
    std::memcpy(words, &tesk->config, sizeof(TESK_CONFIG));
    return STATUS_SUCCESS;
}

// The configuration keeps both sizes as powers of two: a stored 8 gives 1 << 8 = 256 entries. The
// exponents must stay below 32 for the shift to be defined.
NTSTATUS teskGetQueueSizes(TESK_CONTEXT* tesk, ULONG* tfdCount, ULONG* rfdCount) {
    if (tesk == nullptr || tfdCount == nullptr || rfdCount == nullptr) return prvBad();
    *tfdCount = 1u << tesk->config.tfdQueueSize;
    *rfdCount = 1u << tesk->config.rfdQueueSize;
    return STATUS_SUCCESS;
}

NTSTATUS teskNicStatus(TESK_CONTEXT* tesk, ULONG status[4]) {
    if (tesk == nullptr || status == nullptr) return prvBad();
    status[0] = tesk->nicStatus[0];
    // Word 1 is read from the device at each call, while the other three come from the copies kept
    // in the context.
    status[1] = nalReadReg(tesk->nal, 0x048);
    status[2] = tesk->nicStatus[2];
    status[3] = tesk->nicStatus[3];
    return STATUS_SUCCESS;
}

// A null context counts as not enabled instead of being an error, so callers may ask before the
// object exists.
bool teskIsDbmEnabled(TESK_CONTEXT* tesk) { return tesk != nullptr && tesk->config.dbmMemPower != 0; }

NTSTATUS teskCheckForHang(TESK_CONTEXT* tesk, ULONG* stuck, TFD_HANG_REPORT* report) {
    if (tesk == nullptr || stuck == nullptr || report == nullptr) return prvBad();
    *stuck = tfdQueueMgrCheckForHang(tesk->tfdQueueMgr, report);
    return STATUS_SUCCESS;
}

// Turns the interrupt count since the last query into a rate per second and compares it with two
// thresholds. Between them the earlier dense state is kept, so a rate hovering near one threshold
// does not flip the answer at each query. Each call starts a new measuring interval, so a second
// caller would shorten the first one's.
NTSTATUS teskGetInterruptLoad(TESK_CONTEXT* tesk, UCHAR* dense) {
    if (tesk == nullptr || dense == nullptr) return prvBad();
    TESK_CONFIG& c = tesk->config;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time counts 100 ns units, so 10000 of them make one millisecond.
    const ULONGLONG elapsedMs = (static_cast<ULONGLONG>(now.QuadPart) - c.lastQueryTime) / 10000;
    const ULONG count = c.intCount;
    // The 32-bit subtraction stays right when the counter wraps: 0x10 after 0xFFFFFFF0 gives 32.
    // The product is 64 bits wide, so 5000 interrupts in 2000 ms give 5000 * 1000 / 2000 = 2500
    // per second. Two queries within the same millisecond give rate 0 instead of dividing by zero.
    const ULONGLONG rate =
        elapsedMs == 0 ? 0 : static_cast<ULONGLONG>(count - c.intCountAtLastQuery) * 1000 / elapsedMs;
    if (rate < c.denseIntaLowerTh) {
        c.denseState = 0;
        *dense = 0;
    } else if (rate > c.denseIntaUpperTh || c.denseState == 1) {
        c.denseState = 1;
        *dense = 1;
    } else {
        *dense = 0;
    }
    // The new baseline is stored after the rate is computed, and uses the same count and time
    // samples, so no interrupt is lost between two intervals.
    c.intCountAtLastQuery = count;
    c.lastQueryTime = static_cast<ULONGLONG>(now.QuadPart);
    return STATUS_SUCCESS;
}

// Only the value 1 turns the flag on; any other value clears it. When pmControlEnabled is 0 the
// request is ignored, yet still reported as success.
NTSTATUS teskSetNicPmEnabled(TESK_CONTEXT* tesk, ULONG on) {
    if (tesk == nullptr) return prvBad();
    if (tesk->config.pmControlEnabled != 0) prvSetConfigFlag(tesk, TESK_CFG_NIC_PM, on == 1);
    return STATUS_SUCCESS;
}

// Switches between interrupt mode and polled mode while holding stateLock. Entering masks the
// receive causes and takes MAC access; leaving undoes both. The spin lock raises the IRQL to
// DISPATCH_LEVEL, so nothing called in between may block.
NTSTATUS teskSetMode(TESK_CONTEXT* tesk, ULONG polled) {
    if (tesk == nullptr) return prvBad();
    NTSTATUS s = STATUS_SUCCESS;
    NdisAcquireSpinLock(&tesk->stateLock);
    if (polled) {
        // The whole flag word is saved because two flags are set next and either may have been on
        // already; clearing them on failure would lose that.
        const ULONG before = tesk->config.flags;
        tesk->config.flags |= TESK_CFG_POLLED | TESK_CFG_NIC_PM;
        if (isrEnableAtomicHandler(tesk->isr, tesk->isr->familyMask) == STATUS_SUCCESS) {
            // The receive causes may only be turned off between enabling and disabling the atomic
            // handler, and only if enabling it succeeded.
            isrDisable(tesk->isr, tesk->isr->rxMask);
            isrDisableAtomicHandler(tesk->isr);
            nalTakePolledMacAccess(tesk->nal);  // once, however often polled mode is set
        } else {
            // The receive causes stay on: report it and stay in interrupt mode.
            LOG_TRACE();
            tesk->config.flags = before;
            s = STATUS_UNSUCCESSFUL;
        }
    } else {
        tesk->config.flags &= ~TESK_CFG_POLLED;
        // The flow belongs to a polled send. It is dropped so that a later flush in interrupt mode
        // does not pass on a stale pointer.
        tesk->callbacks.currentCommandFlow = nullptr;
        isrEnable(tesk->isr, tesk->isr->rxMask);
        nalReturnPolledMacAccess(tesk->nal);
    }
    NdisReleaseSpinLock(&tesk->stateLock);
    return s;
}

// ---- sending and the transmit queues -------------------------------------------------------

NTSTATUS teskSendCommand(TESK_CONTEXT* tesk, HOST_CMD* cmd, PVOID userData,
                         HOST_CMD_COMPLETION_CB callback) {
    // Sends a host command on the command queue. In interrupt mode it returns once the command is
    // queued, and the answer arrives later through the receive path. In polled mode it waits here
    // until a response with the command's id turns up.
    if (tesk == nullptr || cmd == nullptr) return prvBad();
    if (!nicIsActive(tesk)) {
        LOG_TRACE();
        return STATUS_WLAN_NIC_NOT_ACTIVE;
    }
    TFD_QUEUE* queue = nullptr;
    if (tfdQueueMgrGetQueue(tesk->tfdQueueMgr, TESK_CMD_QUEUE(&tesk->config), &queue) !=
        STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // A flow is required in both modes, although interrupt mode clears it just below. A caller
    // that reuses cmd must therefore fill flow in again before the next send.
    if (cmd->flow == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const bool polled = prvPolled(tesk);
    if (!polled) cmd->flow = nullptr;
    // Set before the send, so the flow is already in place when the response is processed.
    tesk->callbacks.currentCommandFlow = cmd->flow;
    if (tfdQueueSendCommand(tesk->tfdQueueMgr, queue, cmd, userData, callback) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (!polled) return STATUS_SUCCESS;
    for (ULONG attempt = 0; attempt < kPolledAttempts; ++attempt) {
        // The wait result is not used: the ring is walked after every wait, so a response that
        // arrived without the cause being seen is still found.
        isrWaitInta(tesk->isr, isrRxDmaCause(&tesk->config), kPolledWaitUs);
        if (prvPollOnce(tesk, cmd->id)) return STATUS_SUCCESS;
    }
    LOG_TRACE();
    // Success from the queue only meant that the command was accepted; this status says that no
    // matching response was found in any of the attempts.
    return STATUS_WLAN_HOST_CMD_TIMEOUT;
}

NTSTATUS teskSendFragment(TESK_CONTEXT* tesk, ULONG index, TX_FRAME_DESC* desc, PVOID userData,
                          HOST_CMD_COMPLETION_CB callback) {
    // Sends one frame on the chosen queue, with the same flow rules as teskSendCommand. A queue
    // failure is passed on unchanged. Once the frame is queued the result is success however the
    // polling ends, so the caller learns the frame's fate from its completion and not from this
    // status.
    if (tesk == nullptr || desc == nullptr) return prvBad();
    if (!nicIsActive(tesk)) {
        LOG_TRACE();
        return STATUS_WLAN_NIC_NOT_ACTIVE;
    }
    if (desc->flow == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    TFD_QUEUE* queue = nullptr;
    if (tfdQueueMgrGetQueue(tesk->tfdQueueMgr, index, &queue) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const bool polled = prvPolled(tesk);
    if (!polled) desc->flow = nullptr;
    tesk->callbacks.currentCommandFlow = desc->flow;
    const NTSTATUS s = tfdQueueSendFragment(tesk->tfdQueueMgr, queue, desc, userData, callback);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    if (!polled) return STATUS_SUCCESS;
    LARGE_INTEGER t0;
    KeQuerySystemTime(&t0);
    for (;;) {
        // A wait that fails ends the polling at once, without a ring walk.
        if (isrWaitInta(tesk->isr, isrRxDmaCause(&tesk->config), kFramePollWaitUs) != STATUS_SUCCESS) break;
        // The match is on the HC_TX id, so it is a transmit report that ends the loop and not a
        // value taken from desc.
        if (prvPollOnce(tesk, HC_TX)) break;
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        // Both times are in 100 ns units, so the limit of 200000 is 20 ms. It is tested only after
        // a wait succeeded and the walk found no report, which lets other receive traffic keep the
        // loop going until then.
        if (now.QuadPart - t0.QuadPart > kFramePollLimit) {
            // No report: the frame is given back flushed.
            LOG_TRACE();
            tfdQueueFlush(queue, tesk->callbacks.currentCommandFlow);
            break;
        }
    }
    return STATUS_SUCCESS;
}

// Takes no status from the queue, so success only means that both pointers were non-null.
NTSTATUS teskReturnBuffer(TESK_CONTEXT* tesk, RFD_BUFFER* buffer) {
    if (tesk == nullptr || buffer == nullptr) return prvBad();
    rfdQueueReturnBuffer(tesk->rfdQueue, buffer);
    return STATUS_SUCCESS;
}

NTSTATUS teskQueueFlush(TESK_CONTEXT* tesk, ULONG index) {
    if (tesk == nullptr) return prvBad();
    TFD_QUEUE* queue = nullptr;
    NTSTATUS s = tfdQueueMgrGetQueue(tesk->tfdQueueMgr, index, &queue);
    if (s != STATUS_SUCCESS) return s;
    // The current flow is null in interrupt mode and the last sent one in polled mode.
    return tfdQueueFlush(queue, tesk->callbacks.currentCommandFlow);
}

NTSTATUS teskQueueStatus(TESK_CONTEXT* tesk, ULONG index, UCHAR status[2]) {
    if (tesk == nullptr || status == nullptr) return prvBad();
    TFD_QUEUE* queue = nullptr;
    NTSTATUS s = tfdQueueMgrGetQueue(tesk->tfdQueueMgr, index, &queue);
    // On a bad index the lookup's own status is returned and the caller's two bytes are left
    // untouched.
    if (s != STATUS_SUCCESS) return s;
    tfdQueueStatus(queue, status);
    return STATUS_SUCCESS;
}

NTSTATUS teskQueueConfig(TESK_CONTEXT* tesk, ULONG index, const TX_QUEUE_CONFIG* config) {
    if (tesk == nullptr || config == nullptr) return prvBad();
    // The index is compared first, so an out-of-range queue never reaches tfdQueueMgrConfig.
    if (index >= tesk->tfdQueueMgr->queueCount ||
        tfdQueueMgrConfig(tesk->tfdQueueMgr, index, config) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---- extended interface ----------------------------------------------------------------------

NTSTATUS teskExGetObjAddr(TESK_CONTEXT* tesk, TESK_OBJ_ADDR* request) {
    // An unknown type, or the debug buffer when there is no debug object, gives a null address
    // with a success status, so callers must test the address. The pointers refer to the layer's
    // live objects and stay owned by it.
    if (tesk == nullptr || request == nullptr) return prvBad();
    switch (request->type) {
        case TESK_OBJ_DEBUG_BUFFER:
            request->address = tesk->nicDbg != nullptr ? tesk->nicDbg->dbmBuffer.alignedVirtualAddress : nullptr;
            break;
        case TESK_OBJ_TFD_QUEUE_MGR: request->address = tesk->tfdQueueMgr; break;
        case TESK_OBJ_RFD_QUEUE: request->address = tesk->rfdQueue; break;
        default: request->address = nullptr; break;
    }
    return STATUS_SUCCESS;
}

// Unlike teskSendCommand it takes any queue index, leaves the flow alone and never polls. Even in
// polled mode it returns once the command is queued, and the caller has to collect the response,
// for example with teskExRxPoll.
NTSTATUS teskExSendCommand(TESK_CONTEXT* tesk, ULONG index, const HOST_CMD* cmd, PVOID userData,
                           HOST_CMD_COMPLETION_CB callback) {
    if (tesk == nullptr || cmd == nullptr) return prvBad();
    if (!nicIsActive(tesk)) {
        LOG_TRACE();
        return STATUS_WLAN_NIC_NOT_ACTIVE;
    }
    TFD_QUEUE* queue = nullptr;
    if (tfdQueueMgrGetQueue(tesk->tfdQueueMgr, index, &queue) != STATUS_SUCCESS ||
        tfdQueueSendCommand(tesk->tfdQueueMgr, queue, cmd, userData, callback) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS teskExQueryEeprom(TESK_CONTEXT* tesk, ULONG address, ULONG length, PVOID buffer) {
    if (tesk == nullptr || buffer == nullptr) return prvBad();
    return prvNvmStatus(eepQueryCache(tesk->eeprom, address, length, 0, buffer));
}

// The _High calls work on the second NVM image, which teskExRefreshEeprom reads only for some
// families.
NTSTATUS teskExQueryEeprom_High(TESK_CONTEXT* tesk, ULONG address, ULONG length, PVOID buffer) {
    if (tesk == nullptr || buffer == nullptr) return prvBad();
    return prvNvmStatus(eepQueryCache_High(tesk->eeprom, address, length, buffer));
}

// The data goes to the NVM cache; committing it is a separate step, teskExCommitToNvm.
NTSTATUS teskExWriteEeprom(TESK_CONTEXT* tesk, ULONG address, ULONG length, const void* data) {
    if (tesk == nullptr || data == nullptr) return prvBad();
    return prvNvmStatus(eepWriteCache(tesk->eeprom, address, length, data));
}

NTSTATUS teskExWriteEeprom_High(TESK_CONTEXT* tesk, ULONG address, ULONG length, const void* data) {
    if (tesk == nullptr || data == nullptr) return prvBad();
    return prvNvmStatus(eepWriteCache_High(tesk->eeprom, address, length, data));
}

NTSTATUS teskExSetNvmType(TESK_CONTEXT* tesk, ULONG kind) {
    if (tesk == nullptr) return prvBad();
    return prvNvmStatus(eepSetNvmType(tesk->eeprom, kind));
}

NTSTATUS teskExGetNvmType(TESK_CONTEXT* tesk, ULONG* kind) {
    if (tesk == nullptr || kind == nullptr) return prvBad();
    return prvNvmStatus(eepGetNvmType(tesk->eeprom, kind));
}

NTSTATUS teskExQueryNumOtpBlocks(TESK_CONTEXT* tesk, ULONG* used, ULONG* total) {
    if (tesk == nullptr || used == nullptr || total == nullptr) return prvBad();
    return prvNvmStatus(eepQueryNumOtpBlocks(tesk->eeprom, used, total));
}

NTSTATUS teskExQueryOtpStatistics(TESK_CONTEXT* tesk, ULONG* words) {
    if (tesk == nullptr || words == nullptr) return prvBad();
    return prvNvmStatus(eepQueryOtpStatistics(tesk->eeprom, words));
}

NTSTATUS teskExCommitToNvm(TESK_CONTEXT* tesk) {
    if (tesk == nullptr) return prvBad();
    return prvNvmStatus(eepCommitToNvm(tesk->eeprom));
}

NTSTATUS teskExCommitToNvm_High(TESK_CONTEXT* tesk) {
    if (tesk == nullptr) return prvBad();
    return prvNvmStatus(eepCommitToNvm_High(tesk->eeprom));
}

// Reads the NVM into the cache again and, on request, its second image. A family without a second
// image is not an error: the call succeeds after the first one.
NTSTATUS teskExRefreshEeprom(TESK_CONTEXT* tesk, ULONG alsoSecond) {
    if (tesk == nullptr) return prvBad();
    EEP_CONTEXT* eep = tesk->eeprom;
    // The valid mark is cleared before the read; otherwise the old cache contents could still
    // count as current after a failed read.
    eep->firstValid = 0;
    if (eepReadNvmIntoCache(eep) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_WLAN_DEVICE_ACCESS_FAILED;
    }
    if (!alsoSecond) return STATUS_SUCCESS;
    bool second = (DbgFlags & DBG_FLAG_SECOND_NVM_IMAGE) != 0;
    // Masking removes the configuration bits so the families can be compared for equality. Flags
    // 0x21A5, for example, become 0xA4, which is TESK_FAMILIES_VLNA4. Testing single bits would
    // not do, since the families share them.
    const ULONG family = tesk->config.flags & TESK_FAMILY_MASK;
    for (ULONG f : kSecondImageFamilies) second = second || family == f;
    if (!second) return STATUS_SUCCESS;
    // Cleared only once the second image is known to be wanted, so a refresh of the first image
    // alone leaves the second one valid.
    eep->secondValid = 0;
    if (eepReadNvmIntoCache_High(eep) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_WLAN_DEVICE_ACCESS_FAILED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS teskExSetEepSemNeeded(TESK_CONTEXT* tesk) {
    if (tesk == nullptr) return prvBad();
    return prvNvmStatus(eepSetSemNeeded(tesk->eeprom));
}

NTSTATUS teskExReadPciConfig(TESK_CONTEXT* tesk, ULONG offset, ULONG length, PVOID buffer) {
    if (tesk == nullptr || buffer == nullptr) return prvBad();
    // The length is compared with the room left after offset, not added to it, so a huge length
    // cannot wrap past the test. With offset 4000 the room is 95, and a length of 100 is refused.
    if (length == 0 || offset >= kPciConfigLimit || length > kPciConfigLimit - offset) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    // The access returns the number of bytes moved, and a partial transfer counts as a failure.
    // The buffer may then already hold some of the data.
    if (mpdlReadPciConfig(tesk->adapterHandle, offset, buffer, length) != length) {
        LOG_TRACE();
        return STATUS_WLAN_DEVICE_ACCESS_FAILED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS teskExWritePciConfig(TESK_CONTEXT* tesk, ULONG offset, ULONG length, const void* buffer) {
    if (tesk == nullptr || buffer == nullptr) return prvBad();
    if (length == 0 || offset >= kPciConfigLimit || length > kPciConfigLimit - offset) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    // The cast is needed because the write call takes a non-const pointer.
    if (mpdlWritePciConfig(tesk->adapterHandle, offset, const_cast<void*>(buffer), length) != length) {
        LOG_TRACE();
        return STATUS_WLAN_DEVICE_ACCESS_FAILED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS teskExIsNicAlive(TESK_CONTEXT* tesk, UCHAR* alive) {
    if (tesk == nullptr || alive == nullptr) return prvBad();
    *alive = nicIsOutOfReset(tesk) ? 1 : 0;
    return STATUS_SUCCESS;
}

// Here any non-zero value turns the flag on, unlike teskSetNicPmEnabled.
NTSTATUS teskExSetClkSyncMode(TESK_CONTEXT* tesk, ULONG on) {
    if (tesk == nullptr) return prvBad();
    prvSetConfigFlag(tesk, TESK_CFG_CLK_SYNC, on != 0);
    return STATUS_SUCCESS;
}

NTSTATUS teskExIsrEnable(TESK_CONTEXT* tesk, ULONG causes) {
    if (tesk == nullptr) return prvBad();
    // The ICT is reset before the causes are enabled, so the first interrupt finds it in its
    // starting state.
    isrResetIct(tesk->isr);
    isrEnable(tesk->isr, causes);
    return STATUS_SUCCESS;
}

NTSTATUS teskExSetHostInterruptTimeout(TESK_CONTEXT* tesk, ULONG value) {
    if (tesk == nullptr) return prvBad();
    // Families without the TVK bit skip the setting and report success, before the range is looked
    // at.
    if (!(tesk->config.flags & TESK_FAMILY_TVK)) return STATUS_SUCCESS;
    if (value >= kHostIntTimeoutLimit) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The whole register is written, so its bits above the low byte become zero. The
    // hostIntTimeout word in the configuration does not follow.
    nalWriteReg(tesk->nal, CSR_INT_COALESCING, value);
    return STATUS_SUCCESS;
}

// Walks the receive ring once without waiting, whatever the mode, and reports whether the walk
// counted a match.
NTSTATUS teskExRxPoll(TESK_CONTEXT* tesk, UCHAR* dispatched) {
    if (tesk == nullptr || dispatched == nullptr) return prvBad();
    ULONG matched = 0;
    rfdQueueProcessFragments(tesk->rfdQueue, tesk, 0xFF, false, &matched, nullptr);
    *dispatched = matched != 0 ? 1 : 0;
    return STATUS_SUCCESS;
}

// ---- interrupt forwarders ----------------------------------------------------------------------

BOOLEAN teskIsr(TESK_CONTEXT* tesk, BOOLEAN* recognised, BOOLEAN* queueDpc) {
    // With a null argument neither output is written and the interrupt is reported as not ours.
    if (tesk == nullptr || recognised == nullptr || queueDpc == nullptr) return 0;
    *recognised = isrServiceRoutine(tesk->isr, queueDpc);
    return *recognised;
}

NTSTATUS teskInterruptDpc(TESK_CONTEXT* tesk) {
    if (tesk == nullptr) return prvBad();
    return isrHandleInterrupt(tesk->isr, tesk);
}

// Masks the family's causes without leaving the enabled state, so teskEnableInterrupt can undo it.
// If interrupts are not enabled there is nothing to mask and the call succeeds.
NTSTATUS teskDisableInterrupt(TESK_CONTEXT* tesk) {
    if (tesk == nullptr) return prvBad();
    if (isrIsEnabled(tesk)) {
        // The mask is changed only while the atomic handler is enabled, as in teskSetMode. When
        // enabling fails nothing has been masked and there is nothing to undo.
        if (isrEnableAtomicHandler(tesk->isr, tesk->isr->familyMask) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        isrMaskInterrupts(tesk->isr, tesk->isr->familyMask);
        isrDisableAtomicHandler(tesk->isr);
    }
    return STATUS_SUCCESS;
}

NTSTATUS teskEnableInterrupt(TESK_CONTEXT* tesk) {
    if (tesk == nullptr) return prvBad();
    // Only lifts the mask. Interrupts that are not enabled stay off, so this call cannot replace
    // teskExIsrEnable.
    if (isrIsEnabled(tesk)) isrUnmaskInterrupts(tesk->isr);
    return STATUS_SUCCESS;
}
