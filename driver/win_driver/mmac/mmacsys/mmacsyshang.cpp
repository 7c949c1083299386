// The system service's hang check, NIC errors, resets, suspend and resume,
// halt, radio state and NIC ownership with the management engine.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "mmac/mmacal/mmacutil.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/mib/mibrecord.h"
#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacsys/mmacsys.h"
#include "tesk/mhiff.h"
#include "tesk/nicstate.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

// Handles the lower MAC's faults and power changes through events that g_msysHangTable routes to
// handlers, which share one MSYS_CONTEXT. The hang check and the NIC error handler only record
// hang reasons; the status check later reads them and answers whether the NIC hangs. A reset
// request turns the stored reset record into a NIC configuration and leaves MMAC_EV_NIC_ALIVE
// pending as its watchdog. Suspend, resume and ownership changes post follow-up events, so a
// request is spread over several handlers. The state field ties these together: it selects when
// the hang check polls the NIC and how resets and resumes proceed.
const char* const g_msysResetLevelNames[4] = {"NONE", "PHY", "MAC", "SV"};
const char* const g_msysResetKindNames[8] = {"REGULAR", "NO", "REDUCED", "TIMING", "REGULAR w/ Cailb",
                                             "REDUCED w/ Cailb", "WOW", "REGULAR no RXON"};

namespace {

// Keeps the bits 0x20 and 0x08 of the hang reasons: 0x24 becomes 0x20, while 0x04 alone becomes 0
// and so counts as no hang.
constexpr ULONG kHangReasonsFilterA = 0x28;
constexpr ULONG kHangReasonDisableDma = 0x4;
constexpr ULONG kBugCheckNicFailure = 0x0215DEAD;
constexpr NDIS_ERROR_CODE kEventHang = 0x6000138D;
constexpr ULONG kWordMmac = PoolTag("MMAC");
constexpr ULONG kWordTesk = PoolTag("TESK");
constexpr ULONG kBeaconIntervalSampleAlways = 1000;
// System time counts in units of 100 ns, so ten million of them make one second.
constexpr ULONGLONG kSampleInterval = 10ull * 10000000;  // 10 s
constexpr UCHAR HC_NIC_DISABLE_SV = 0x06;
constexpr ULONG kCardStateDisable = 2;
constexpr UCHAR kNicErrorOwnIndication = 0x80;  // header flags: the NIC layer's own, without a body
constexpr ULONG kRegMacControl = 0x000;
constexpr ULONG kRegGp1 = 0x054, kRegGp1Set = 0x058, kRegGp1Clear = 0x05C;
constexpr ULONG kRegEngineIrq = 0x080, kEngineIrqOn = 7;
constexpr ULONG kHostOwnsNic = 0x400000, kEngineReady = 0x2000000, kWakeEngine = 0x8000000;
constexpr ULONG kGp1WakeFlag = 0x20, kGp1HaltFlag = 0x10, kGp1Sleeping = 0x40;
constexpr ULONG kEngineIrqCause = 0x40000000;
// Delays of the MMAC_EV_NIC_ALIVE event that a reset posts for itself; the short one belongs to
// RESET_KIND_NO, which has no start-up to wait for.
constexpr ULONG kWatchdogRegularMs = 3000, kWatchdogNoMs = 10;
constexpr ULONG kRetryOwnershipMs = 1000;
constexpr ULONG kDeviceD0 = 1, kDeviceD3 = 4;
constexpr NDIS_OID OID_PNP_SET_POWER_ = 0xFD010101;

// The cast relies on header being the first member of MSYS_CONTEXT; moving it would break each
// handler here.
MSYS_CONTEXT* sysOf(SERVICE_HEADER* s) { return reinterpret_cast<MSYS_CONTEXT*>(s); }
TESK_CONTEXT* teskOf(MSYS_CONTEXT* sys) { return fpGetTesk(sys->header.fp); }
// The result of the lookup is dropped, so an ordinal that cannot be read counts as 0: no watchdog,
// no hang reason, radio not off.
ULONG getOrd(MSYS_CONTEXT* sys, ULONG n) {
    ULONG v = 0;
    mibOrdTblGet(sys->header.ordTbl, n, &v);
    return v;
}
// Without a registry table, or when the row cannot be read, the value is 0, which leaves both
// watchdogs switched off.
ULONG regValue(MSYS_CONTEXT* sys, ULONG row) {
    ULONG v = 0;
    if (sys->regTbl != nullptr) mibRegTblGet(sys->regTbl, row, &v);
    return v;
}
ULONG macType(MSYS_CONTEXT* sys) {
    ULONG t = MAC_TYPE_UNKNOWN;
    mhiffGetMacType(sys->header.mib, &t);
    return t;
}
// An inclusive range test, so it depends on the order of the MAC type values: a type added between
// the two bounds counts as having a management engine.
bool hasEngine(ULONG t) { return t >= MAC_TYPE_TVK && t <= MAC_TYPE_DORSEL; }

// Writes one value per log entry, after a marker word that tells which layer it comes from; the 2
// is the number of words that follow.
void logPair(MSYS_CONTEXT* sys, ULONG word, ULONG value) {
    NdisWriteErrorLogEntry(fpGetMiniportAdapterHandle(sys->header.fp), kEventHang, 2, word, value);
}

// Runs two independent checks, one on the NIC's status and activity and one on the transmit
// queues. Neither resets anything: a finding goes into the hang reasons through
// utilMmacDriverHangEx, and the return value stays success, so the result is seen in
// msysHandleEvCheckStatus.
NTSTATUS msysHandleEvCheckForHang(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    const ULONG watchdog = getOrd(sys, MIB_ORD_WATCHDOG_ENABLED);
    const ULONG radioOff = getOrd(sys, MIB_ORD_RADIO_OFF);
    // The NIC is polled in RUNNING while no engine has reported alive, and in NO_NIC once one has.
    // MSYS_STATE_RESET and MSYS_STATE_RESUME match neither case, so a NIC that is being brought up
    // is not reported as hung.
    const bool ours = (!sys->engineAlive && sys->state == MSYS_STATE_RUNNING) ||
                      (sys->engineAlive && sys->state == MSYS_STATE_NO_NIC);
    if (watchdog && !radioOff && ours) {
        ULONG status[4] = {};
        if (teskNicStatus(teskOf(sys), status) != STATUS_SUCCESS) {
            utilMmacDriverHangEx(service->ordTbl, flow, MMAC_HANG_NIC_FAILURE, __func__);
        } else {
            const ULONG beacon = getOrd(sys, MIB_ORD_BEACON_INTERVAL);
            ULONG filter = 0;
            bool associated = false;
            MIB_LOCK_SET locks{};
            locks.ordVarLenTbl = service->ordVarLenTbl;
            // The RXON record is read in place inside the table, so the lock is held until the
            // filter flags have been copied out. If the lock fails or the record is shorter than
            // RXON_CMD, associated stays false and the activity comparison is skipped.
            if (imibAquireTblLock(service->mib, &locks, MIB_ACCESS_READ, __func__) == STATUS_SUCCESS) {
                PVOID rxon = nullptr;
                ULONG length = 0;
                if (mibOrdVarLenTblGet(service->ordVarLenTbl, MIB_VORD_RXON_SENT, &rxon) == STATUS_SUCCESS &&
                    rxon != nullptr)
                    length = mibRecordGetLength(rxon);
                if (length >= sizeof(RXON_CMD)) {
                    filter = static_cast<const RXON_CMD*>(rxon)->filterFlags;
                    associated = (filter & RXON_FILTER_ASSOCIATED) != 0;
                }
                imibReleaseTblLock(service->mib, &locks, MIB_ACCESS_READ, __func__);
            }
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            const ULONGLONG t = static_cast<ULONGLONG>(now.QuadPart);
            // The counter is compared only while associated. With a beacon interval of 100 each
            // check takes a sample; at 1000 or more a sample is taken only when over 10 s have
            // passed since the last one, so that a slow beacon has time to move the counter.
            if (associated &&
                (beacon < kBeaconIntervalSampleAlways || t - sys->lastActivitySample > kSampleInterval)) {
                // An unchanged word since the last sample means the NIC did nothing in between.
                // The old value must be compared before the next two lines replace it.
                if (status[1] == sys->lastNicActivity)
                    utilMmacDriverHangEx(service->ordTbl, flow, MMAC_HANG_NIC_FAILURE, __func__);
                sys->lastNicActivity = status[1];
                sys->lastActivitySample = t;
            }
        }
    }
    // This check does not depend on the state, the radio or the watchdog ordinal above; only its
    // own registry value, exactly 1, turns it on.
    if (regValue(sys, MMAC_REG_QUEUE_WATCH_DOG_ENABLED) == 1) {
        auto* report = static_cast<TFD_HANG_REPORT*>(cfAllocate(flow, sizeof(TFD_HANG_REPORT)));
        ULONG stuck = 0;
        // The report comes from flow memory; if that allocation fails, the queue check is left out
        // for this round and no hang is reported.
        if (report != nullptr && teskCheckForHang(teskOf(sys), &stuck, report) == STATUS_SUCCESS && stuck) {
            logPair(sys, kWordTesk, __LINE__);
            logPair(sys, kWordTesk, report->queue);
            logPair(sys, kWordTesk, report->header);
            utilMmacDriverHangEx(service->ordTbl, flow, MMAC_HANG_NIC_FAILURE, __func__);
        }
    }
    sys->lastHangCheckMs = msysNowMs();
    return STATUS_SUCCESS;
}

// Answers through a pointer carried in the payload: the payload holds the address of a UCHAR that
// becomes 1 for a hang and 0 otherwise. The return status tells only whether the request was well
// formed. The debug flags can stop the system, narrow the reasons or suppress the answer.
NTSTATUS msysHandleEvCheckStatus(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(PVOID)) return STATUS_WLAN_BAD_REQUEST;
    UCHAR* result = *static_cast<UCHAR**>(event->payload);
    if (result == nullptr) return STATUS_WLAN_BAD_REQUEST;
    MSYS_CONTEXT* sys = sysOf(service);
    *result = 0;
    ULONG reasons = getOrd(sys, MIB_ORD_MMAC_HANG_REASONS);
    // This test comes before the filters, so a NIC failure stops the system under this flag even
    // when filter B would have hidden it.
    if (reasons != 0 && (DbgFlags & DBG_FLAG_STOP_ON_NIC_FAILURE) && (reasons & MMAC_HANG_NIC_FAILURE))
        KeBugCheckEx(kBugCheckNicFailure, reasons, 0, 0, 0);
    if (DbgFlags & DBG_FLAG_HANG_FILTER_A) reasons &= kHangReasonsFilterA;
    // Filter B hides the whole answer as soon as the NIC failure bit is set, even if other reasons
    // are set with it: 0x24 is then reported as no hang.
    if (reasons == 0 || ((DbgFlags & DBG_FLAG_HANG_FILTER_B) && (reasons & MMAC_HANG_NIC_FAILURE)))
        return STATUS_SUCCESS;
    *result = 1;
    ++sys->hangCount;
    logPair(sys, kWordMmac, __LINE__);
    // The ordinal is read again because reasons may have been narrowed by filter A; the log gets
    // the full set.
    logPair(sys, kWordMmac, getOrd(sys, MIB_ORD_MMAC_HANG_REASONS));
    return STATUS_SUCCESS;
}

// The payload holds a pointer to the NIC's message, not the message itself. The hang is recorded
// first, so it counts even when there is no message or only the NIC layer's own indication; just
// the error record is skipped then.
NTSTATUS msysHandleEvNicError(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(PVOID))
        return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    utilMmacDriverHangEx(service->ordTbl, flow, MMAC_HANG_NIC_FAILURE, __func__);
    const auto* header = *static_cast<const UCHAR* const*>(event->payload);
    if (header == nullptr || (header[1] & kNicErrorOwnIndication)) return STATUS_SUCCESS;
    LOG_TRACE();
    // Only the body words that came are recorded; the rest reads 0.
    const ULONG delivered = mUtilDeliveredLength(header);
    // The first 4 bytes are the header. A delivered length of 16 leaves 12 body bytes, so words 0
    // to 2 are filled and words 3 and 4 stay 0; a length of 4 or less gives an empty body instead
    // of an underflow.
    const ULONG bodyBytes = delivered > 4 ? delivered - 4 : 0;
    // Slot 0 keeps the first error and slot 1 is overwritten by each later one, so the original
    // cause and the latest error both survive a burst.
    MSYS_NIC_ERROR_RECORD& r = sys->nicErrors[sys->nicErrorCount == 0 ? 0 : 1];
    std::memset(&r, 0, sizeof r);
    for (ULONG i = 0; i < MSYS_NIC_ERROR_WORDS && 4 * (i + 1) <= bodyBytes; ++i)
        r.words[i] = leRead32(header + 4 + 4 * i);
    r.timeMs = msysNowMs();
    ++sys->nicErrorCount;
    return STATUS_SUCCESS;
}

NTSTATUS msysHandleEvResetRequest(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return prvMsysResetRequest(sysOf(service), flow);
}

// Cancels the pending MMAC_EV_NIC_ALIVE, the delayed event that prvMsysResetRequest posts as its
// watchdog.
NTSTATUS prvMsysHandleEvResetWdExpired(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    cfCancelDelayedEvent(flow, MMAC_EV_NIC_ALIVE);
    return STATUS_SUCCESS;
}

// Returns null for a missing or short payload, which the callers turn into
// STATUS_WLAN_BAD_PARAMETER together with their own null checks.
const OID_REQUEST_BLOCK* requestOf(FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<const OID_REQUEST_BLOCK*>(event->payload);
}

// Checks and copies the caller's record, prepares the wake-up image if asked, then posts the
// events that do the suspend. Only the exact value 1 switches wake or release on; other values
// count as no.
NTSTATUS msysHandleEvOidSuspendRequest(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    const OID_REQUEST_BLOCK* req = requestOf(event);
    if (service == nullptr || flow == nullptr || req == nullptr || req->bytesNeeded == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    if (req->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (req->length < sizeof(MSYS_SUSPEND_RECORD)) {
        *req->bytesNeeded = sizeof(MSYS_SUSPEND_RECORD);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    auto* record = static_cast<MSYS_SUSPEND_RECORD*>(cfAllocate(flow, sizeof(MSYS_SUSPEND_RECORD)));
    if (record == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(record, req->buffer, sizeof *record);
    if (req->bytesDone != nullptr) *req->bytesDone = sizeof *record;
    if (record->wake == 1) {
        sys->suspendWithWake = 1;
        // Without a running wake-up image (a family without one, a load that
        // fails) nothing could wake the host: the request fails and the next
        // resume brings the NIC back.
        if (teskNicConfig(teskOf(sys), NIC_CFG_D3, NIC_CONFIG_PWR_AUX) != STATUS_SUCCESS) {
            sys->suspendWithWake = 0;
            return STATUS_WLAN_DEVICE_FAILURE;
        }
        // These flows run synchronously and in this order, after the D3 configuration has
        // succeeded and before the suspend events are posted, so the wake-up setup comes ahead of
        // the NIC's stop.
        static const ULONG kWowFlows[] = {MMAC_EV_WOW_CALIBRATE, MMAC_EV_WOW_CONFIG, MMAC_EV_WOW_CONFIG_COMPLETE};
        for (ULONG e : kWowFlows) fpStartFlowWithEvent(service->fp, e, FP_EVENT_SYNC, nullptr, 0);
    }
    // The general suspend event is posted ahead of the one that stops the NIC, and the ownership
    // confirmation, if wanted, comes last.
    cfCreateAndPostEvent(flow, MMAC_EV_SUSPEND, 0, record, sizeof *record);
    cfCreateAndPostEvent(flow, MMAC_EV_SUSPEND_NIC, 0, record, sizeof *record);
    if (record->release == 1) cfCreateAndPostEvent(flow, MMAC_EV_CNFRM_OWNSHP_RELEASE, 0, nullptr, 0);
    return STATUS_SUCCESS;
}

// The command queue's number is taken from an ordinal at each call, not fixed here.
NTSTATUS prvMsysFlushCommands(MSYS_CONTEXT* sys) {
    return teskQueueFlush(teskOf(sys), getOrd(sys, MIB_ORD_CMD_QUEUE));
}

// Stops the NIC for a suspend in one of two ways. With wake-up, it sets the wake flag and flushes
// the commands, and the card stays enabled. Without it, the card is disabled and the power source
// is switched first. Both ways end in the same D0 suspend configuration, and failures on the way
// are traced at most, not returned.
NTSTATUS msysHandleEvSuspendNic(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MSYS_SUSPEND_RECORD))
        return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    const auto* record = static_cast<const MSYS_SUSPEND_RECORD*>(event->payload);
    TESK_CONTEXT* tesk = teskOf(sys);
    // A NIC an earlier suspend stopped (standby) has its clock off: its MAC
    // cannot be reached, and there is nothing left to stop.
    if (record->wake != 1 && prvTeskGetNicStateId(tesk) == NIC_STATE_STDBY) return STATUS_SUCCESS;
    // Refreshes the copy that the radio events keep, so the choice below follows the ordinal and
    // not an older event.
    sys->radioOff = getOrd(sys, MIB_ORD_RADIO_OFF);
    bool waitForSleep = false;
    if (record->wake == 1) {
        teskExDirectWriteRegEx(tesk, kRegGp1Set, kGp1WakeFlag, __func__);
        prvMsysFlushCommands(sys);
    } else {
        if (!sys->radioOff) {
            const ULONG state = kCardStateDisable;
            // No callback is given, so the answer is not awaited; fixed delays stand in for it. A
            // sent command is followed by 50 ms, a failed send by 150 ms and then the same 50 ms,
            // 200 ms in all.
            if (msysSendCommand(sys, flow, HC_CARD_STATE, &state, sizeof state, nullptr, nullptr) != STATUS_SUCCESS) {
                LOG_TRACE();
                KeStallExecutionProcessor(150000);
            }
            KeStallExecutionProcessor(50000);
            if (record->release == 1) prvMsysFlushCommands(sys);
        } else if (macType(sys) == MAC_TYPE_QNL) {
            teskExDirectWriteRegEx(tesk, kRegGp1Set, kGp1HaltFlag, __func__);
            waitForSleep = true;
        }
        if (teskSetPowerSrc(tesk, 1) != STATUS_SUCCESS) LOG_TRACE();
    }
    teskSetNicPmEnabled(tesk, 1);
    teskNicConfig(tesk, NIC_CFG_D0, NIC_CONFIG_SUSPEND);
    if (waitForSleep) {
        // This wait has to follow teskNicConfig, which carries out the suspend; a timeout is not
        // treated as an error.
        teskExWaitCsrRegBit(tesk, kRegGp1, kGp1Sleeping, kGp1Sleeping, 15000);
        KeStallExecutionProcessor(10000);
    }
    sys->lastSuspendMs = msysNowMs();
    return STATUS_SUCCESS;
}

// D3 only clears the resume reason and, if polled, sets the mode that msysHandleEvResumeNic later
// puts back to 0. D0 tries to take the NIC, waking the engine if needed, and then reports an
// engine start to the upper MAC either way: hostOwnsNic is 1 after a resume and 0 when the engine
// kept the NIC. Other states are refused.
NTSTATUS prvMsysSetPowerReq(CURRENT_FLOW* flow, ULONG deviceState, ULONG polled, MSYS_CONTEXT* sys) {
    TESK_CONTEXT* tesk = teskOf(sys);
    if (deviceState == kDeviceD3) {
        sys->resumeReason = 0;
        if (polled) teskSetMode(tesk, 1);
        return STATUS_SUCCESS;
    }
    if (deviceState != kDeviceD0) return STATUS_NOT_SUPPORTED;
    UCHAR owned = 0;
    if (prvMsysAcquireOwnership(&owned, sys) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (!owned) {
        // The wake-up flow gets the address of this local as its buffer, which works because the
        // flow is synchronous. Ownership is tried again only if the flow has set it to 0.
        ULONG wait = 1;
        ULONG done = 0, needed = 0;
        OID_REQUEST_BLOCK block{};
        block.buffer = &wait;
        block.length = sizeof wait;
        block.bytesDone = &done;
        block.bytesNeeded = &needed;
        block.requestType = ZELVO_DEC_SET;
        if (fpStartFlowWithEvent(sys->header.fp, MMAC_EV_WAKE_UX, FP_EVENT_SYNC, &block, sizeof block) !=
            STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
        if (wait == 0 && prvMsysAcquireOwnership(&owned, sys) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    }
    if (owned) {
        // This posts MMAC_EV_RESUME_NIC, so the handshake event below is queued after it and the
        // upper MAC is not told before the NIC's resume has been requested.
        prvMsysResumeWithNic(sys, flow);
        auto* start = static_cast<MSYS_ENGINE_START*>(cfAllocate(flow, sizeof(MSYS_ENGINE_START)));
        if (start == nullptr) return STATUS_UNSUCCESSFUL;
        *start = {1, 1, 1};
        cfCreateAndPostEvent(flow, MMAC_EV_INIT_HANDSHAKE_AFTER_RESUME_NIC, 0, start, sizeof *start);
        return STATUS_SUCCESS;
    }
    // The engine still holds the NIC: its interrupt is armed so that it can signal the host, and
    // the status goes up directly because there is no resume to wait for.
    prvMsysEnableEngineInterrupt(sys);
    MSYS_ENGINE_START start{1, 0, 1};
    mmacAlIndicateStatus(sys->header.fp, MSYS_STATUS_ENGINE_START, &start, sizeof start);
    return STATUS_SUCCESS;
}

// Accepts only a set request of exactly four bytes; a longer buffer is refused as well as a
// shorter one. The state is copied with memcpy, so the caller's buffer needs no alignment.
NTSTATUS msysHandleEvOidPnP(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    const OID_REQUEST_BLOCK* req = requestOf(event);
    if (service == nullptr || flow == nullptr || req == nullptr || req->bytesNeeded == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    if (req->oid != OID_PNP_SET_POWER_) return STATUS_WLAN_UNSUPPORTED;
    if (!adlIsSet(req->requestType)) return STATUS_NOT_SUPPORTED;
    if (req->length != sizeof(ULONG) || req->buffer == nullptr) {
        *req->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ULONG state = 0;
    std::memcpy(&state, req->buffer, sizeof state);
    prvMsysSetPowerReq(flow, state, 1, sysOf(service));
    if (req->bytesDone != nullptr) *req->bytesDone = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// Undoes what the suspend set, first the mode and the wake flag, then brings the NIC to D0. A
// failed configuration is reported as a hang and not as a failed event, so the status check picks
// it up; lastResumeMs moves only on success.
NTSTATUS msysHandleEvResumeNic(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    TESK_CONTEXT* tesk = teskOf(sys);
    teskSetMode(tesk, 0);
    teskExDirectWriteRegEx(tesk, kRegGp1Clear, kGp1WakeFlag, __func__);
    UCHAR alive = 0;
    teskExIsNicAlive(tesk, &alive);
    // A NIC that still runs only needs its main power back; one that does not answer goes through
    // a full initialisation.
    if (teskNicConfig(tesk, NIC_CFG_D0, alive ? NIC_CONFIG_PWR_MAIN : NIC_CONFIG_INIT) != STATUS_SUCCESS)
        utilMmacDriverHangEx(service->ordTbl, flow, MMAC_HANG_NIC_FAILURE, __func__);
    else
        sys->lastResumeMs = msysNowMs();
    return STATUS_SUCCESS;
}

// Passes the engine-start record on to the upper MAC unchanged. It runs as an event of its own so
// that it can be queued behind the resume of the NIC.
NTSTATUS prvMsysInitHandshakeAfterResumeNic(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(MSYS_ENGINE_START)) return STATUS_WLAN_BAD_REQUEST;
    return mmacAlIndicateStatus(service->fp, MSYS_STATUS_ENGINE_START, event->payload, sizeof(MSYS_ENGINE_START));
}

// Only checks its arguments; the hardware is stopped in msysHandleEvHaltNic.
NTSTATUS msysHandleEvHalt(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    return service == nullptr || flow == nullptr ? STATUS_WLAN_BAD_PARAMETER : STATUS_SUCCESS;
}

// Completion of the disable command sent by prvMsysNicDisable, which polls the flag set here. The
// lock pairs this write with the reads in cardStateConfirmed.
void prvMsysCardStateCb(PVOID userData, const HOST_CMD_HDR*, TFD_CMD_SLOT_WORDS*) {
    auto* sys = static_cast<MSYS_CONTEXT*>(userData);
    if (sys == nullptr) return;
    KIRQL irql;
    KeAcquireSpinLock(&sys->cardStateLock, &irql);
    sys->cardStateConfirmed = 1;
    KeReleaseSpinLock(&sys->cardStateLock, irql);
}

bool cardStateConfirmed(MSYS_CONTEXT* sys) {
    KIRQL irql;
    KeAcquireSpinLock(&sys->cardStateLock, &irql);
    const bool c = sys->cardStateConfirmed != 0;
    KeReleaseSpinLock(&sys->cardStateLock, irql);
    return c;
}

// The firmware answered the disable command: the reset's watchdog runs now
// and stops the NIC (not here, inside the NIC layer's completion walk).
void prvMsysNicDisableSvCb(PVOID userData, const HOST_CMD_HDR*, TFD_CMD_SLOT_WORDS*) {
    auto* sys = static_cast<MSYS_CONTEXT*>(userData);
    // A cleared suspendAfterDisable means that no stop is waiting for this answer, as after a
    // failed send or a newer reset, so a late completion does nothing.
    if (sys == nullptr || sys->suspendAfterDisable == 0) return;
    if (fpPostDelayedEventEx(sys->header.fp, MMAC_EV_NIC_ALIVE, 0, nullptr, 0, 0, 0) != STATUS_SUCCESS) LOG_TRACE();
}

// Tells the firmware to disable the NIC before a reset that stops it.
NTSTATUS prvMsysNicDisableSv(MSYS_CONTEXT* sys, CURRENT_FLOW* flow) {
    return msysSendCommand(sys, flow, HC_NIC_DISABLE_SV, nullptr, 0, sys, prvMsysNicDisableSvCb);
}

// Sends the disable command and waits up to 20 times 20 ms, 400 ms in all, for the confirmation,
// then another 50 ms. A missing confirmation is not an error; only a command that could not be
// sent is. The caller must be allowed to sleep, so it must not hold a spin lock.
NTSTATUS prvMsysNicDisable(MSYS_CONTEXT* sys, CURRENT_FLOW* flow) {
    const ULONG state = kCardStateDisable;
    KIRQL irql;
    KeAcquireSpinLock(&sys->cardStateLock, &irql);
    // Cleared before the command goes out: otherwise the confirmation of an earlier disable would
    // end the wait at once, and clearing it afterwards could wipe out a quick answer.
    sys->cardStateConfirmed = 0;
    KeReleaseSpinLock(&sys->cardStateLock, irql);
    if (msysSendCommand(sys, flow, HC_CARD_STATE, &state, sizeof state, sys, prvMsysCardStateCb) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    for (int i = 0; i < 20 && !cardStateConfirmed(sys); ++i) NdisMSleep(20000);
    NdisMSleep(50000);
    teskSetPowerSrc(teskOf(sys), 1);
    return STATUS_SUCCESS;
}

// Every step runs even if an earlier one failed, so the commands are flushed and the NIC is
// released in any case; the results are combined only at the end. A failed disable command does
// not fail the halt but changes how the NIC is stopped.
NTSTATUS msysHandleEvHaltNic(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    if (sys->state == MSYS_STATE_NO_NIC) return STATUS_SUCCESS;
    TESK_CONTEXT* tesk = teskOf(sys);
    teskExDirectWriteRegEx(tesk, kRegGp1Set, kGp1HaltFlag, __func__);
    const NTSTATUS disabled = prvMsysNicDisable(sys, flow);
    ULONG flags = NIC_CONFIG_SUSPEND;
    // DMA is stopped explicitly when a recorded hang asks for it or when the disable command could
    // not be sent, since the firmware then was not told to stop.
    if ((getOrd(sys, MIB_ORD_MMAC_HANG_REASONS) & kHangReasonDisableDma) || disabled != STATUS_SUCCESS)
        flags |= NIC_CONFIG_STOP_DMA;
    const NTSTATUS configured = teskNicConfig(tesk, NIC_CFG_D3, flags);
    const NTSTATUS flushed = prvMsysFlushCommands(sys);
    // Released last, because the steps before it still work on the NIC's registers and queues.
    const NTSTATUS released = prvMsysReleaseOwnership(sys);
    return configured == STATUS_SUCCESS && flushed == STATUS_SUCCESS && released == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_WLAN_DEVICE_FAILURE;
}

NTSTATUS msysHandleEvRadioOff(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    sysOf(service)->radioOff = 1;
    return STATUS_SUCCESS;
}
NTSTATUS msysHandleEvRadioOn(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    sysOf(service)->radioOff = 0;
    return STATUS_SUCCESS;
}

// The request's first word selects the action: 0 takes the NIC and starts over with MMAC_EV_INIT,
// 1 takes it and resumes, 2 leaves the taking to an event that retries, 3 leaves the NIC to the
// engine and arms its interrupt. Other values succeed without effect. Unlike the suspend request,
// bytesNeeded may be null here.
NTSTATUS msysHandleEvChangeOwnership(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    const OID_REQUEST_BLOCK* req = requestOf(event);
    if (service == nullptr || flow == nullptr || req == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (req->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (req->length < sizeof(ULONG)) {
        if (req->bytesNeeded != nullptr) *req->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    MSYS_CONTEXT* sys = sysOf(service);
    ULONG kind = 0;
    std::memcpy(&kind, req->buffer, sizeof kind);
    UCHAR owned = 0;
    switch (kind) {
        case 0:
        case 1:
            if (prvMsysAcquireOwnership(&owned, sys) != STATUS_SUCCESS || !owned) return STATUS_WLAN_NIC_OWNED_BY_ENGINE;
            if (kind == 0) {
                // Set before the flow runs: prvMsysResumeWithNic leaves MSYS_STATE_START alone, so
                // a start-up is not turned into a resume.
                sys->state = MSYS_STATE_START;
                return fpStartFlowWithEvent(service->fp, MMAC_EV_INIT, FP_EVENT_SYNC, nullptr, 0);
            }
            return prvMsysResumeWithNic(sys, flow);
        case 2: {
            auto* word = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
            if (word == nullptr) return STATUS_UNSUCCESSFUL;
            *word = kind;
            return cfCreateAndPostEvent(flow, MMAC_EV_REGAIN_OWNERSHIP, 0, word, sizeof *word);
        }
        case 3:
            sys->resumeReason = 0;
            return prvMsysEnableEngineInterrupt(sys);
        default:
            return STATUS_SUCCESS;
    }
}

// Tries to take the NIC and, while the engine keeps it, posts itself again after 1000 ms with the
// same kind and no limit on the tries. Kind 2 resumes the NIC once it is owned; a missing or short
// payload reads as kind 0, which only takes ownership.
NTSTATUS msysHandleEvRegainOwnership(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    ULONG kind = 0;
    if (event->payload != nullptr && event->length >= sizeof(ULONG)) std::memcpy(&kind, event->payload, sizeof kind);
    UCHAR owned = 0;
    prvMsysAcquireOwnership(&owned, sys);
    if (owned) return kind == 2 ? prvMsysResumeWithNic(sys, flow) : STATUS_SUCCESS;
    return cfCreateAndPostDelayedEvent(flow, MMAC_EV_REGAIN_OWNERSHIP, 0, &kind, sizeof kind, kRetryOwnershipMs, 0);
}

// Polls the engine's ready bit once a second and arms the engine interrupt as soon as the bit is
// set.
NTSTATUS msysHandleEvRestoreHapInta(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    ULONG v = 0;
    teskExDirectReadReg(teskOf(sys), kRegMacControl, &v, __func__);
    if (v & kEngineReady) return prvMsysEnableEngineInterrupt(sys);
    return cfCreateAndPostDelayedEvent(flow, MMAC_EV_RESTORE_HAP_INTA, 0, nullptr, 0, kRetryOwnershipMs, 0);
}

// From here on the hang check polls the NIC in MSYS_STATE_NO_NIC instead of MSYS_STATE_RUNNING.
NTSTATUS msysHandleEvUxAlive(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    sysOf(service)->engineAlive = 1;
    return STATUS_SUCCESS;
}

NTSTATUS msysHandleEvOidUcodeNmi(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return utilDoNMIEx(flow, __func__);
}

}  // namespace

// A const at namespace scope is local to its source file by default; the extern declaration in the
// header is what makes this table visible to the service's other parts.
const FP_EVENT_TABLE_ROW g_msysHangTable[] = {
    {MMAC_EV_OID_SUSPEND_REQUEST, msysHandleEvOidSuspendRequest},
    {MMAC_EV_SUSPEND_NIC, msysHandleEvSuspendNic},
    {MMAC_EV_RESUME_NIC, msysHandleEvResumeNic},
    {MMAC_EV_RESET_REQUEST, msysHandleEvResetRequest},
    {MMAC_EV_CHECK_FOR_HANG, msysHandleEvCheckForHang},
    {MMAC_EV_CHECK_STATUS, msysHandleEvCheckStatus},
    {MMAC_EV_HALT, msysHandleEvHalt},
    {MMAC_EV_HALT_NIC, msysHandleEvHaltNic},
    {MMAC_EV_OID_PNP_SET_POWER, msysHandleEvOidPnP},
    {MMAC_EV_CHANGE_OWNERSHIP, msysHandleEvChangeOwnership},
    {MMAC_EV_REGAIN_OWNERSHIP, msysHandleEvRegainOwnership},
    {MMAC_EV_RESTORE_HAP_INTA, msysHandleEvRestoreHapInta},
    {MMAC_EV_INIT_HANDSHAKE_AFTER_RESUME_NIC, prvMsysInitHandshakeAfterResumeNic},
    {MMAC_EV_NIC_ERROR, msysHandleEvNicError},
    {MMAC_EV_RADIO_OFF, msysHandleEvRadioOff},
    {MMAC_EV_RADIO_ON, msysHandleEvRadioOn},
    {MMAC_EV_UX_ALIVE, msysHandleEvUxAlive},
    {MMAC_EV_OID_UCODE_NMI, msysHandleEvOidUcodeNmi},
    {MMAC_EV_RESET_WD_EXPIRED, prvMsysHandleEvResetWdExpired},
};
const ULONG g_msysHangTableRows = sizeof g_msysHangTable / sizeof g_msysHangTable[0];

// Clears the hang reasons, so the next status check reports no hang, and stores a regular
// PHY-level record without an NVM reread as the default for the next reset request.
NTSTATUS prvMsysClearStatus(MSYS_CONTEXT* sys) {
    if (sys->header.ordTbl == nullptr || sys->header.mib == nullptr) return STATUS_UNSUCCESSFUL;
    mibOrdTblSet(sys->header.ordTbl, MIB_ORD_MMAC_HANG_REASONS, 0);
    const MMAC_RESET_INFO reset{RESET_LEVEL_PHY, RESET_KIND_REGULAR, 0};
    return mibOrdVarLenTblSetLocked(sys->header.mib, MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset);
}

// Turns the stored reset record into a NIC configuration, flags and a watchdog time. Failures of
// the configuration are traced, not returned: MMAC_EV_NIC_ALIVE is pending in either case and
// carries the reset on. A RESET_KIND_NO with a NIC present defers the configuration until the
// firmware has answered.
NTSTATUS prvMsysResetRequest(MSYS_CONTEXT* sys, CURRENT_FLOW* flow) {
    TESK_CONTEXT* tesk = teskOf(sys);
    teskSetNicPmEnabled(tesk, 1);
    // Zeroed first because the result of the read is not checked; a failed read then gives a zero
    // record instead of stack contents.
    MMAC_RESET_INFO reset{};
    mibOrdVarLenTblGetLocked(sys->header.mib, MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset);
    ULONG flags = NIC_CONFIG_ASYNC_LOAD | NIC_CONFIG_RX_IRQ_ALIVE;
    if (sys->state == MSYS_STATE_NO_NIC) flags |= NIC_CONFIG_INIT;
    if (reset.rereadNvm == 1) flags |= NIC_CONFIG_READ_NVM;
    // Restored from the registry at each reset because RESET_KIND_NO sets the ordinal to 0;
    // without this, one such reset would leave the NIC polling off for good.
    mibOrdTblSet(sys->header.ordTbl, MIB_ORD_WATCHDOG_ENABLED, regValue(sys, MMAC_REG_WATCH_DOG_ENABLED));
    mibOrdTblSet(sys->header.ordTbl, MIB_ORD_RESET_NVM_FLAG, reset.rereadNvm);
    ULONG configuration = NIC_CFG_D0;
    ULONG watchdog = kWatchdogRegularMs;
    sys->suspendAfterDisable = 0;
    bool deferred = false;
    switch (reset.kind) {
        case RESET_KIND_NO:
            watchdog = kWatchdogNoMs;
            mibOrdTblSet(sys->header.ordTbl, MIB_ORD_WATCHDOG_ENABLED, 0);
            flags |= NIC_CONFIG_SUSPEND;
            // The command must reach the firmware before the NIC stops: the
            // stop waits for its answer, at most the watchdog's time.
            if (sys->state != MSYS_STATE_NO_NIC) {
                // Both fields are set before the command is sent, since its callback may run at
                // once and does nothing while suspendAfterDisable is 0.
                sys->suspendFlags = flags;
                sys->suspendAfterDisable = 1;
                deferred = prvMsysNicDisableSv(sys, flow) == STATUS_SUCCESS;
                // Without a command there is no answer to wait for, so the stop falls back to the
                // immediate configuration at the end.
                if (!deferred) {
                    LOG_TRACE();
                    sys->suspendAfterDisable = 0;
                }
            }
            break;
        case RESET_KIND_REDUCED:
        case RESET_KIND_REDUCED_CALIB:
            configuration = NIC_CFG_D0R;
            break;
        case RESET_KIND_TIMING:
            configuration = NIC_CFG_D0T;
            break;
        case RESET_KIND_WOW:
            configuration = NIC_CFG_D3;
            break;
        default:
            break;
    }
    // Must come after the switch and the INIT flag above, which both test the state from before
    // the reset.
    sys->state = MSYS_STATE_RESET;
    // For a deferred stop the watchdog is 10 ms: an answer after 2 ms makes the callback post the
    // same event with no delay, and a silent firmware is covered when the 10 ms run out. Other
    // kinds allow 3000 ms. It is posted before the configuration starts, so the load is covered
    // from its beginning.
    if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_NIC_ALIVE, 0, nullptr, 0, watchdog, 0) != STATUS_SUCCESS) LOG_TRACE();
    if (!deferred && teskNicConfig(tesk, configuration, flags) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

// Asks for the NIC by setting a bit and reading it back: the bit stays clear while the engine
// refuses, so success means only that the question was answered, and the caller must look at
// *owned. Callers have to preset *owned to 0, because a MAC type that fits neither branch leaves
// it untouched.
NTSTATUS prvMsysAcquireOwnership(UCHAR* owned, MSYS_CONTEXT* sys) {
    const ULONG t = macType(sys);
    // These types share the NIC with no engine, so the host owns it without a register access and
    // the ownership ordinal is not changed.
    if (t == MAC_TYPE_QNL || t == MAC_TYPE_FRV) {
        *owned = 1;
        sys->nicOwned = 1;
        return STATUS_SUCCESS;
    }
    if (!hasEngine(t)) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    TESK_CONTEXT* tesk = teskOf(sys);
    teskExSetRegBits(tesk, kRegMacControl, kHostOwnsNic);
    ULONG v = 0;
    teskExDirectReadReg(tesk, kRegMacControl, &v, __func__);
    *owned = (v & kHostOwnsNic) ? 1 : 0;
    sys->nicOwned = *owned;
    // The ordinal is the inverse of the flag: 0 means the host owns the NIC, 1 that it does not.
    if (mibOrdTblSet(sys->header.ordTbl, MIB_ORD_NIC_OWNERSHIP, *owned ? 0 : 1) != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Does nothing for a type without an engine, so nicOwned keeps its value there.
NTSTATUS prvMsysReleaseOwnership(MSYS_CONTEXT* sys) {
    const ULONG t = macType(sys);
    if (!hasEngine(t)) return STATUS_SUCCESS;
    teskExClearRegBits(teskOf(sys), kRegMacControl, kHostOwnsNic);
    sys->nicOwned = 0;
    const NTSTATUS s = mibOrdTblSet(sys->header.ordTbl, MIB_ORD_NIC_OWNERSHIP, 1);
    UTIL_ASSERT(s == STATUS_SUCCESS);
    return s;
}

// Sets the wake bit, then asks for ownership up to 15 times, 10 microseconds apart. Running out of
// tries still returns success with *owned at 0; only a failure of the ownership call itself is an
// error.
NTSTATUS prvMsysWakeUX(TESK_CONTEXT* tesk, MSYS_CONTEXT* sys, UCHAR* owned) {
    if (*owned) return STATUS_SUCCESS;
    teskExSetRegBits(tesk, kRegMacControl, kWakeEngine);
    for (int i = 0; i < 15 && !*owned; ++i) {
        KeStallExecutionProcessor(10);
        if (prvMsysAcquireOwnership(owned, sys) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS prvMsysEnableEngineInterrupt(MSYS_CONTEXT* sys) {
    TESK_CONTEXT* tesk = teskOf(sys);
    teskExIsrEnable(tesk, kEngineIrqCause);
    return teskExDirectWriteRegEx(tesk, kRegEngineIrq, kEngineIrqOn, __func__);
}

// Starts the resume of a NIC the host owns; the move to D0 follows in msysHandleEvResumeNic, which
// is posted whether or not the NIC is alive.
NTSTATUS prvMsysResumeWithNic(MSYS_CONTEXT* sys, CURRENT_FLOW* flow) {
    if (sys->state != MSYS_STATE_START) sys->state = MSYS_STATE_RESUME;
    sys->suspendWithWake = 0;
    UCHAR alive = 0;
    teskExIsNicAlive(teskOf(sys), &alive);
    // Only a NIC that still runs can be taken through the D3 resume; one that does not is
    // initialised by the posted event.
    if (alive) teskNicConfig(teskOf(sys), NIC_CFG_D3, NIC_CONFIG_RESUME);
    return cfCreateAndPostEvent(flow, MMAC_EV_RESUME_NIC, 0, nullptr, 0);
}
