// The upper MAC's system service.
#include "hmac/hmacsys/hmacsys.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacal/hmacprv.h"
#include "hmac/hmacsys/hmacsysprv.h"
#include "miniport/ndis60/miniportmanager60.h"

namespace {

// Delay before a refused ownership request is posted again; the retry goes through
// hsysHandleEvChangeOwnership like the first attempt.
constexpr ULONG kOwnershipRetryMs = 1000;
// Same value as NdisDeviceStateD3: NDIS counts D0 as 1, so D3 is 4, not 3.
constexpr ULONG kPowerD3 = 4;
constexpr ULONG kOwnershipTakeAndStart = 0;
constexpr ULONG kOwnershipTakeAndResume = 1;
constexpr ULONG kOwnershipTakeWhenPossible = 2;
constexpr ULONG kModeNetworkMonitor = 0x80000000;
constexpr ULONG kModeExtensibleStation = 4;
// Payload of the two mode events: 2 when the mode came in through the operation-mode OID, 1 when
// prvHsysMonitorMode caused the change.
constexpr ULONG kModeSourceOs = 2;
constexpr ULONG kModeSourcePrivate = 1;
constexpr ULONG kOperationModeBytes = 8;
constexpr ULONG kDumpKindPendingOid = 1;
constexpr ULONG kDumpKindStatus = 2;
// Fixed size of the pending-OID dump record; a shorter request is padded with zeros and a longer
// one is cut.
constexpr ULONG kDumpPendingOidBytes = 140;
constexpr ULONG kDumpFlagResetInProgress = 0x4;
// Each slice flag has its own hex digit in the ordinal, while the OID buffer carries each one as a
// separate ULONG.
constexpr ULONG kSliceFlag1 = 0x1;
constexpr ULONG kSliceFlag2 = 0x10;
constexpr ULONG kSliceFlag3 = 0x100;
constexpr ULONG kTestBufferBytes = 28;
constexpr ULONG kTestHeaderBytes = 8;
// 28 - 8 = 20 bytes, the most that a test indication may carry out of the caller's buffer.
constexpr ULONG kTestBodyBytes = kTestBufferBytes - kTestHeaderBytes;
constexpr ULONG kTestUnit = 16;
constexpr ULONG kTestAuthentication = 1;
constexpr ULONG kTestRssi = 2;
constexpr ULONG kPhyMaskHtFeature = 0x40;
constexpr ULONG kPhyMask5GhzOnly = 0x20;
// One leading byte plus 256 bytes for the version text.
constexpr ULONG kInterfaceVersionBytes = 257;
constexpr char kInterfaceVersion[] = "$Id: WIFICommon 17305 2009-03-19 17:25:26Z build $";
constexpr USHORT kIsvAssociated = 128;
constexpr USHORT kIsvNotAssociated = 64;
constexpr ULONG kSliceAnswerBytes = 16;
constexpr ULONG kFeatureWords = 8;

// The status record of the dump (the system service's fields).
struct HSYS_DUMP_STATUS {
    // Filled by prvHsysDumpCb. The d3, d0 and completion times are system up time in milliseconds
    // as read by prvNowMs, while lastResetTime is copied from the adapter.
    ULONG hangCount;
    ULONG hangReasons;
    ULONG d3Time;
    ULONG d0Time;
    ULONG lastResetTime;
    ULONG resetCompletionTime;
    ULONG flags;
};

// The cast relies on the header being the first member of HSYS_CONTEXT; moving it would break
// every handler and hsysFree, which get only the header.
HSYS_CONTEXT* prvCtx(SERVICE_HEADER* s) { return reinterpret_cast<HSYS_CONTEXT*>(s); }

ULONG prvNowMs() {
    ULONG ms = 0;
    mpdlGetSystemUpTime(&ms);
    return ms;
}

// The read's status is dropped: v starts at 0, so an ordinal that cannot be read counts as 0,
// which callers take as "no reasons" or "not in use".
ULONG prvOrd(SERVICE_HEADER* s, ULONG ordinal) {
    ULONG v = 0;
    mibOrdTblGet(s->ordTbl, ordinal, &v);
    return v;
}

ULONG prvRegistry(SERVICE_HEADER* s, ULONG index) {
    ULONG v = 0;
    mibRegTblGet(s->regTbl, index, &v);
    return v;
}

ADAPTER_CONTEXT* prvAdapter(SERVICE_HEADER* s) {
    return static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(s->fp));
}

// Returns a pointer into the event's payload, not a copy, so it is good only while the event is.
// Only the block's size is checked here; the caller must still check the pointers inside it.
OID_REQUEST_BLOCK* prvBlock(FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK))
        return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(e->payload);
}

// Needs both a successful lookup and a record, so a missing table, a failed lookup and an empty
// slot all read as "not connected".
bool prvHasActiveBss(SERVICE_HEADER* s) {
    PVOID record = nullptr;
    return s->bssTbl != nullptr && mibBssTblGetActive(s->bssTbl, &record) == STATUS_SUCCESS &&
           record != nullptr;
}

bool prvHasCandidateBss(SERVICE_HEADER* s) {
    PVOID record = nullptr;
    return s->bssTbl != nullptr && mibBssTblGetCandidate(s->bssTbl, &record) == STATUS_SUCCESS &&
           record != nullptr;
}

// ---- Status clear and life cycle ----------------------------------------------------------------
void prvHsysClearStatus(HSYS_CONTEXT* c) {
    SERVICE_HEADER* s = &c->header;
    // This wipes the hang reasons, so a caller that still has to act on them must read them first,
    // as hsysHandleEvSetupComplete does.
    mibOrdTblSet(s->ordTbl, MIB_ORD_HMAC_HANG_REASONS, 0);
    const ULONG resetInfo[3] = {1, 0, 0};
    mibOrdVarLenTblSetLocked(s->mib, MIB_VORD_HMAC_RESET_INFO, sizeof(resetInfo), resetInfo);
    mibOrdTblSet(s->ordTbl, MIB_ORD_ISV_SLICE_LENGTH, HSYS_SLICE_LENGTH_DEFAULT);
    mibOrdTblSet(s->ordTbl, MIB_ORD_ISV_SLICE_FLAGS, HSYS_SLICE_FLAGS_DEFAULT);
    // radioOn is written under the lock here and in hsysHandleEvPhyStateChanged. Only a registry
    // value of exactly 1 counts as on, and every status clear falls back to that value, dropping
    // the last reported PHY state.
    NdisAcquireSpinLock(&c->lock);
    c->radioOn = prvRegistry(s, HMAC_REG_RADIO_ENABLE) == 1 ? 1 : 0;
    NdisReleaseSpinLock(&c->lock);
}

// Stores the caller's ULONG in the ordinal that hsysHandleEvInit seeds from the registry. The two
// byte-count pointers are optional here, unlike in hsysHandleEvOid, so each is tested before use.
NTSTATUS hsysHandleEvWevEnabled(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvBlock(e);
    if (b == nullptr || b->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (b->length < sizeof(ULONG)) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ULONG v;
    // Copied bytewise, so the caller's buffer needs no particular alignment; the other handlers
    // read their payloads the same way.
    std::memcpy(&v, b->buffer, sizeof(v));
    mibOrdTblSet(s->ordTbl, MIB_ORD_WEV_ENABLED, v);
    if (b->bytesDone != nullptr) *b->bytesDone = sizeof(v);
    return STATUS_SUCCESS;
}

// This handler is not in kHandlers: it is registered only when the init event runs, under the
// index held in the service header.
void prvhsysWevEnabledInit(SERVICE_HEADER* s) {
    fpRegisterEvent(s->fp, HMAC_EV_OID_ZELVO_WEV_ENABLED, s->serviceIndex, hsysHandleEvWevEnabled);
}

NTSTATUS hsysHandleEvInit(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    HSYS_CONTEXT* c = prvCtx(s);
    // Cleared before anything else so that a reset left open earlier cannot make
    // hsysHandleEvResetInit refuse the next one.
    c->resetInProgress = 0;
    prvHsysClearStatus(c);
    mibOrdTblSet(s->ordTbl, MIB_ORD_WEV_ENABLED, prvRegistry(s, HMAC_REG_WEV_ENABLED));
    prvhsysWevEnabledInit(s);
    return STATUS_SUCCESS;
}

// There is nothing to undo at halt; the service's resources are released in hsysFree.
NTSTATUS hsysHandleEvHalt(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    return s == nullptr || flow == nullptr ? STATUS_WLAN_BAD_PARAMETER : STATUS_SUCCESS;
}

// ---- Hang check -------------------------------------------------------------------------------
NTSTATUS hsysHandleEvCheckStatus(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    // The payload holds the address of the answer byte, not the byte itself, hence the check
    // against the size of a pointer.
    if (e->payload == nullptr || e->length < sizeof(UCHAR*)) return STATUS_WLAN_BAD_REQUEST;
    UCHAR* answer;
    std::memcpy(&answer, e->payload, sizeof(answer));
    if (answer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    HSYS_CONTEXT* c = prvCtx(s);
    *answer = 0;
    // The filters below change only this local copy; the ordinal keeps all its reasons for the
    // dump and for the reset handlers.
    ULONG reasons = prvOrd(s, MIB_ORD_HMAC_HANG_REASONS);
    // With this debug flag only reason bit 0x8 can still report a hang: reasons 0x0A shrink to
    // 0x08, and 0x02 to nothing.
    if ((DbgFlags & DBG_FLAG_HANG_FILTER_A) != 0) reasons &= 0x8;
    ULONG lower = 0;
    // With this flag the upper MAC's reasons are dropped when the lower MAC has reasons of its
    // own. A failed read of the lower ordinal leaves them in force.
    if ((DbgFlags & DBG_FLAG_HANG_FILTER_B) != 0 &&
        hmacPrvReadLowerOrdinal(s->fp, MIB_ORD_MMAC_HANG_REASONS, &lower) && lower != 0)
        reasons = 0;
    if ((reasons & HSYS_HANG_REASONS_MASK) != 0) {
        *answer = 1;
        // Counts the checks that reported a hang, not separate hangs: the same reasons count again
        // at each check until they are cleared.
        ++c->hangCount;
        NDIS_HANDLE adapter = fpGetMiniportAdapterHandle(s->fp);
        // Two entries share one event code: the first carries the fixed line value, the second the
        // reasons that led to the verdict.
        NdisWriteErrorLogEntry(adapter, HSYS_HANG_EVENT_CODE, 2, HSYS_HANG_WORD, HSYS_HANG_LINE);
        NdisWriteErrorLogEntry(adapter, HSYS_HANG_EVENT_CODE, 2, HSYS_HANG_WORD, reasons);
    }
    return STATUS_SUCCESS;
}

// ---- Resets -----------------------------------------------------------------------------------
NTSTATUS hsysHandleEvResetInit(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    HSYS_CONTEXT* c = prvCtx(s);
    // Only one reset runs at a time. The flag is dropped by hsysHandleEvResetComplete,
    // hsysHandleEvSetupComplete or the watchdog, whichever ends the reset, and by a new init
    // event.
    if (c->resetInProgress != 0) return STATUS_HSYS_RESET_IN_PROGRESS;
    c->resetInProgress = 1;
    // A reset asked for by an OID already has its reason recorded, and hsysHandleEvSetupComplete
    // uses that bit to complete the OID. Other resets get the general reset reason here.
    if ((prvOrd(s, MIB_ORD_HMAC_HANG_REASONS) & HSYS_HANG_REASON_OID_RESET) == 0)
        utilHmacDriverHangEx(s->ordTbl, s->fp, HSYS_HANG_REASON_RESET, __func__);
    return STATUS_SUCCESS;
}

// Handles the lower MAC's verdict. "No hardware reset" and failure both end the reset here, while
// success only starts the count of services that hsysHandleEvSetupComplete works down.
NTSTATUS hsysHandleEvResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(ULONG)) return STATUS_WLAN_BAD_REQUEST;
    HSYS_CONTEXT* c = prvCtx(s);
    ULONG status;
    std::memcpy(&status, e->payload, sizeof(status));
    // Without a hardware reset there are no services to wait for, so the state is cleared, the
    // watchdog stopped and NDIS told at once.
    if (static_cast<NTSTATUS>(status) == STATUS_HSYS_NO_HW_RESET) {
        c->resetCompletionTime = prvNowMs();
        c->resetInProgress = 0;
        prvHsysClearStatus(c);
        cfCancelDelayedEvent(flow, HMAC_EV_RESET_WATCHDOG);
        hmacAlMpResetCompleteEx(s->fp, NDIS_STATUS_SUCCESS, FALSE);
        return STATUS_HSYS_NO_HW_RESET;
    }
    if (status != STATUS_SUCCESS) {
        LOG_TRACE();
        // The lower MAC gave the reset up: NDIS learns it now, not from the
        // watchdog (whose verdict would also silence the hang check for good),
        // and the hang check then reports the NIC.
        if (c->resetInProgress != 0) {
            c->resetCompletionTime = prvNowMs();
            c->resetInProgress = 0;
            cfCancelDelayedEvent(flow, HMAC_EV_RESET_WATCHDOG);
            hmacAlMpResetCompleteEx(s->fp, static_cast<NDIS_STATUS>(status), FALSE);
        }
        // The hang reasons are left standing on this path, as prvHsysClearStatus is not called;
        // that is what lets the next hang check report.
        return STATUS_HSYS_RESET_FAILED;
    }
    // Must be set before the services send their setup-complete events, as each of those lowers it
    // by one.
    c->servicesStillResetting = static_cast<LONG>(fpGetNumOfRegisteredServices(s->fp));
    return STATUS_SUCCESS;
}

NTSTATUS hsysHandleEvSetupComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    HSYS_CONTEXT* c = prvCtx(s);
    // The reset ends when the count reaches 1, not 0: with five registered services it goes 4, 3,
    // 2, 1 and the fourth event does the work below. The interlocked decrement lets exactly one
    // caller see the 1.
    if (InterlockedDecrement(&c->servicesStillResetting) != 1) return STATUS_SUCCESS;
    // Read before prvHsysClearStatus zeroes the ordinal; both completions below depend on these
    // bits.
    const ULONG reasons = prvOrd(s, MIB_ORD_HMAC_HANG_REASONS);
    prvHsysClearStatus(c);
    // The flag is already down if the watchdog fired first; NDIS then has its answer and is not
    // told again.
    if (c->resetInProgress != 0) {
        c->resetInProgress = 0;
        cfCancelDelayedEvent(flow, HMAC_EV_RESET_WATCHDOG);
        if ((reasons & HSYS_HANG_REASONS_MASK) != 0)
            hmacAlMpResetComplete(s->fp, NDIS_STATUS_SUCCESS);
    }
    // Tested apart from resetInProgress: the OID request still has to be completed even if the
    // watchdog has ended the reset itself.
    if ((reasons & HSYS_HANG_REASON_OID_RESET) != 0)
        adlOidRequestComplete(prvAdapter(s), 0, NDIS_STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

// Runs when the reset did not finish in time. The hang check is silenced first, then the upper
// MAC's flows and the lower MAC are told, and last NDIS gets the timeout status.
NTSTATUS hsysHandleEvResetWatchdog(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    HSYS_CONTEXT* c = prvCtx(s);
    ADAPTER_CONTEXT* adapter = prvAdapter(s);
    MiniportSetNoHang(adapter);
    fpStartFlowWithEvent(s->fp, HMAC_EV_RESET_WD_EXPIRED_CNCT, 0, nullptr, 0);
    fpStartFlowWithEvent(s->fp, HMAC_EV_RESET_WD_EXPIRED_MGMT, 0, nullptr, 0);
    ULONG done = 0, needed = 0;
    // A refusal by the lower MAC is only traced, because NDIS is waiting for the reset and has to
    // be answered either way.
    if (hmacAlPtSetInformation(s->fp, OID_ZWLAN_RESET_WATCHDOG_EXPIRED, nullptr, 0, &done,
                               &needed) != STATUS_SUCCESS)
        LOG_TRACE();
    c->resetInProgress = 0;
    hmacAlMpResetComplete(s->fp, STATUS_HSYS_RESET_TIMEOUT);
    return STATUS_SUCCESS;
}

NTSTATUS hsysHandleEvMmacResumeDone(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    // The resume events get the lower MAC's record only if it is complete; otherwise they go out
    // with no payload rather than a short one.
    const bool hasRecord = e->payload != nullptr && e->length >= sizeof(HMAC_STATUS_INDICATION);
    PVOID p = hasRecord ? e->payload : nullptr;
    const ULONG l = hasRecord ? sizeof(HMAC_STATUS_INDICATION) : 0;
    // RESUME_INIT is queued ahead of RESUME. If the first post fails, the second is not tried.
    if (cfCreateAndPostEvent(flow, HMAC_EV_RESUME_INIT, 0, p, l) != STATUS_SUCCESS ||
        cfCreateAndPostEvent(flow, HMAC_EV_RESUME, 0, p, l) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// ---- PHY state and link --------------------------------------------------------------------------
NTSTATUS hsysHandleEvPhyStateChanged(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    HSYS_CONTEXT* c = prvCtx(s);
    UCHAR on = 0;
    // Three events share this handler. HMAC_EV_PHY_STATE_CHANGED records the radio as off without
    // looking at its payload; the other two must bring a status indication holding a PHY state
    // block.
    if (e->id != HMAC_EV_PHY_STATE_CHANGED) {
        const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
        if (ind == nullptr || e->length < sizeof(*ind) || ind->buffer == nullptr ||
            ind->length < sizeof(HMAC_PHY_STATE_BLOCK))
            return STATUS_WLAN_BAD_PARAMETER;
        const auto* phy = static_cast<const HMAC_PHY_STATE_BLOCK*>(ind->buffer);
        // Both switches must be on: hardware 1 with software 0 gives radio off.
        on = phy->hardwareState == 1 && phy->softwareState == 1 ? 1 : 0;
    }
    NdisAcquireSpinLock(&c->lock);
    c->radioOn = on;
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS hsysHandleEvLinkDown(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    ULONG mode = HMAC_NETMON_OFF;
    // The monitor mode is kept by the lower MAC, so it is asked each time; if it cannot be read,
    // nothing is indicated.
    if (!hmacPrvReadLowerOrdinal(s->fp, MIB_ORD_NETMON_MODE, &mode)) return STATUS_UNSUCCESSFUL;
    // In a network monitor mode a link loss is answered with a media-connect indication, so the
    // stack goes on seeing the medium as connected.
    if (mode != HMAC_NETMON_OFF)
        hmacAlMpIndicateStatusExWithPort(s->fp, HSYS_STATUS_MEDIA_CONNECT, nullptr, 0, __func__,
                                         __LINE__, 0);
    return STATUS_SUCCESS;
}

// ---- Ownership of the radio --------------------------------------------------------------------
NTSTATUS prvSetLower(SERVICE_HEADER* s, ULONG oid, PVOID buffer, ULONG length) {
    ULONG done = 0, needed = 0;
    return hmacAlPtSetInformation(s->fp, oid, buffer, length, &done, &needed);
}

// The ULONG selects the direction: 0 and 1 take the radio and retry, 2 takes it with a single try,
// and any other value gives it to the other owner.
NTSTATUS hsysHandleEvChangeOwnership(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(ULONG)) return STATUS_WLAN_BAD_REQUEST;
    HSYS_CONTEXT* c = prvCtx(s);
    ULONG v;
    std::memcpy(&v, e->payload, sizeof(v));
    // A refusal is not reported to the sender: the event is queued again after kOwnershipRetryMs,
    // and this repeats for as long as the lower MAC refuses.
    if (v == kOwnershipTakeAndStart || v == kOwnershipTakeAndResume) {
        if (prvSetLower(s, OID_YRN_CHANGE_OWNERSHIP, &v, sizeof(v)) != STATUS_SUCCESS)
            cfCreateAndPostDelayedEvent(flow, HMAC_EV_CHANGE_OWNERSHIP, 0, &v, sizeof(v),
                                        kOwnershipRetryMs, 0);
        return STATUS_SUCCESS;
    }
    if (v == kOwnershipTakeWhenPossible) {
        const NTSTATUS st = prvSetLower(s, OID_YRN_CHANGE_OWNERSHIP, &v, sizeof(v));
        // Cleared whatever the lower MAC answered, so that prvHsysSetPower forwards power changes
        // again.
        c->meOwnsRadio = 0;
        return st;
    }
    // Set before the lower MAC is asked. While it is set, prvHsysSetPower does not pass power
    // changes down.
    c->meOwnsRadio = 1;
    fpDisableReset(s->fp);
    const NTSTATUS st = prvSetLower(s, OID_YRN_CHANGE_OWNERSHIP, &v, sizeof(v));
    // The lower MAC is suspended only once it has accepted the change; after a refusal it keeps
    // running.
    if (st == STATUS_SUCCESS) {
        HMAC_SUSPEND_RECORD r{0, 1};
        prvSetLower(s, OID_ZWLAN_SUSPEND_REQUEST, &r, sizeof(r));
    } else {
        LOG_TRACE();
    }
    return st;
}

// ---- Operation mode ---------------------------------------------------------------------------------
// The mode events carry who set the mode; an event holds its payload until it
// is handled, so it lives in flow memory.
NTSTATUS prvPostModeSource(CURRENT_FLOW* flow, ULONG event, ULONG source) {
    // Released with the flow, so there is no free here even if posting fails.
    auto* p = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *p = source;
    return cfCreateAndPostEvent(flow, event, 0, p, sizeof *p);
}

NTSTATUS hsysHandleEvCurrentOperationalModeEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow,
                                                 FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvBlock(e);
    if (b == nullptr) {
        UTIL_ASSERT(b != nullptr);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // From here on bytesNeeded may be written without a test, while bytesDone stays optional and
    // is tested each time.
    if (b->buffer == nullptr || b->bytesNeeded == nullptr) return NDIS_STATUS_BUFFER_OVERFLOW;
    ULONG* done = b->bytesDone;
    const bool get = adlIsGet(b->requestType), set = adlIsSet(b->requestType);
    if (!get && !set) return STATUS_NOT_SUPPORTED;
    // The structure is two ULONGs. A short get and a short set fail with different statuses, and
    // both report the 8 bytes needed.
    if (b->length < kOperationModeBytes) {
        *b->bytesNeeded = kOperationModeBytes;
        if (done != nullptr) *done = 0;
        return get ? NDIS_STATUS_BUFFER_OVERFLOW : STATUS_WLAN_LENGTH_MISMATCH;
    }
    NTSTATUS st;
    if (get) {
        st = hmacAlPtQueryInformation(s->fp, b->oid, b->buffer, b->length, done, b->bytesNeeded);
    } else {
        // The mode may change only while the extensible station state is not 1 and the medium is
        // unused; neither the lower MAC nor any service has been told at this point.
        if (prvOrd(s, MIB_ORD_EXTSTA_STATE) == 1) return STATUS_HSYS_EXTSTA_BUSY;
        if (prvOrd(s, MIB_ORD_MEDIA_IN_USE) != 0) return STATUS_HSYS_MEDIA_IN_USE;
        ULONG mode;
        // The mode is the second ULONG, at offset 4; the first is passed down without being looked
        // at.
        std::memcpy(&mode, static_cast<UCHAR*>(b->buffer) + sizeof(ULONG), sizeof(mode));
        NTSTATUS own = STATUS_SUCCESS;
        if (mode == kModeNetworkMonitor)
            own = prvPostModeSource(flow, HMAC_EV_CURRENT_OPERATIONAL_MODE_SET, kModeSourceOs);
        else if (mode == kModeExtensibleStation)
            own = prvPostModeSource(flow, HMAC_EV_CURRENT_OPERATIONAL_MODE_SET_2, kModeSourceOs);
        else
            own = STATUS_HSYS_BAD_MODE;
        // The set goes down even if the mode is unknown or its event could not be posted. The OR
        // gives success (0) only if both parts succeeded; if one failed, its status comes through
        // unchanged.
        st = own | hmacAlPtSetInformation(s->fp, b->oid, b->buffer, b->length, done,
                                          b->bytesNeeded);
    }
    // The byte counts are rewritten from the final status, so whatever the lower MAC left there
    // does not reach the caller.
    if (st == STATUS_SUCCESS) {
        if (done != nullptr) *done = kOperationModeBytes;
        *b->bytesNeeded = kOperationModeBytes;
    } else if (st == NDIS_STATUS_BUFFER_OVERFLOW || st == STATUS_WLAN_LENGTH_MISMATCH) {
        if (done != nullptr) *done = 0;
        *b->bytesNeeded = kOperationModeBytes;
    } else {
        if (done != nullptr) *done = 0;
        *b->bytesNeeded = 0;
    }
    return st;
}

// ---- Power -----------------------------------------------------------------------------------------
void prvHsysSetPowerDown(SERVICE_HEADER* s) {
    // The order matters: the medium is cleared and the services suspended while the lower MAC
    // still runs, and its own suspend request comes last.
    fpStartFlowWithEvent(s->fp, HMAC_EV_CLEAR_MEDIUM, 0, nullptr, 0);
    fpStartFlowWithEvent(s->fp, HMAC_EV_SUSPEND, 0, nullptr, 0);
    // Zeroed first, so a failed query leaves wowlanArmed at 0 and the wake-up steps are skipped.
    HMAC_SUSPEND_RECORD r{};
    ULONG written = 0, needed = 0;
    hmacAlPtQueryInformation(s->fp, OID_ZWLAN_WOWLAN_ACTIVE, &r, sizeof(r), &written, &needed);
    if (r.wowlanArmed == 1) {
        fpStartFlowWithEvent(s->fp, HMAC_EV_SUSPEND_STREAMS, 0, nullptr, 0);
        prvSetLower(s, OID_ZWLAN_WOW_PM_DISABLE, nullptr, 0);
    }
    // The record read above goes on to the link suspend and to the lower MAC, so both act on the
    // same wake-up state.
    fpStartFlowWithEvent(s->fp, HMAC_EV_SUSPEND_LINK, 0, &r, sizeof(r));
    prvSetLower(s, OID_ZWLAN_SUSPEND_REQUEST, &r, sizeof(r));
}

NTSTATUS prvHsysSetPower(HSYS_CONTEXT* c, CURRENT_FLOW* flow, OID_REQUEST_BLOCK* b) {
    SERVICE_HEADER* s = &c->header;
    // The length must match exactly; a longer buffer is refused as well.
    if (b->buffer == nullptr || b->length != sizeof(ULONG)) {
        *b->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ULONG state;
    std::memcpy(&state, b->buffer, sizeof(state));
    // While the other owner has the radio, no power change is sent to the lower MAC. D3 posts the
    // suspend event and drops the flag, so the next power change takes the normal path below.
    if (c->meOwnsRadio != 0) {
        if (state == kPowerD3) {
            cfCreateAndPostEvent(flow, HMAC_EV_YRN_SUSPEND, 0, nullptr, 0);
            c->meOwnsRadio = 0;
        } else {
            LOG_TRACE();
        }
        return STATUS_SUCCESS;
    }
    // Resets are disabled before the lower MAC hears of D3 and enabled again only after it has
    // been told of another state, so none is let in while the device powers down.
    if (state == kPowerD3) {
        fpDisableReset(s->fp);
        c->d3Time = prvNowMs();
    } else {
        c->d0Time = prvNowMs();
    }
    const NTSTATUS st = hmacAlPtSetInformation(s->fp, OID_PNP_SET_POWER, b->buffer, b->length,
                                               b->bytesDone, b->bytesNeeded);
    // A failure is only traced. The suspend or resume work still runs and the request succeeds, as
    // NDIS does not expect a miniport to fail a power change.
    if (st != STATUS_SUCCESS) LOG_TRACE();
    if (state == kPowerD3)
        prvHsysSetPowerDown(s);
    else
        fpEnableReset(s->fp);
    return STATUS_SUCCESS;
}

// ---- Monitor modes -----------------------------------------------------------------------------------
NTSTATUS prvHsysMonitorMode(SERVICE_HEADER* s, CURRENT_FLOW* flow, OID_REQUEST_BLOCK* b) {
    // Serves both OIDs: disable ignores the buffer and leaves n at "off".
    const bool enable = b->oid == OID_ZELVO_ISV_PMODE_ENABLE;
    ULONG n = HMAC_NETMON_OFF;
    if (enable) {
        if (b->buffer == nullptr || b->length < sizeof(ULONG)) {
            *b->bytesNeeded = sizeof(ULONG);
            return STATUS_WLAN_LENGTH_MISMATCH;
        }
        std::memcpy(&n, b->buffer, sizeof(n));
        if (n > HMAC_NETMON_MONITOR_2) return STATUS_UNSUCCESSFUL;
    }
    // Monitor modes are refused while an active BSS exists, and also if there is no BSS table to
    // ask.
    if (s->bssTbl == nullptr || prvHasActiveBss(s)) return STATUS_UNSUCCESSFUL;
    ULONG cur = HMAC_NETMON_OFF;
    if (!hmacPrvReadLowerOrdinal(s->fp, MIB_ORD_NETMON_MODE, &cur)) return STATUS_UNSUCCESSFUL;
    // Only these two values count as monitoring; any other accepted value is treated like "off"
    // when the mode events are chosen.
    const auto monitor = [](ULONG m) {
        return m == HMAC_NETMON_MONITOR_0 || m == HMAC_NETMON_MONITOR_2;
    };
    // A mode event is posted only when the change crosses between monitoring and not monitoring.
    // MONITOR_0 to MONITOR_2 posts none, yet the lower MAC still gets the new value.
    if (n != cur) {
        if (monitor(n) && !monitor(cur))
            prvPostModeSource(flow, HMAC_EV_CURRENT_OPERATIONAL_MODE_SET, kModeSourcePrivate);
        else if (!monitor(n) && monitor(cur))
            prvPostModeSource(flow, HMAC_EV_CURRENT_OPERATIONAL_MODE_SET_2, kModeSourcePrivate);
    }
    const NTSTATUS st =
        hmacAlPtSetInformation(s->fp, b->oid, b->buffer, b->length, b->bytesDone, b->bytesNeeded);
    if (st == STATUS_SUCCESS)
        hmacAlMpIndicateStatusExWithPort(
            s->fp, enable ? HSYS_STATUS_MEDIA_CONNECT : HSYS_STATUS_MEDIA_DISCONNECT, nullptr, 0,
            __func__, __LINE__, 0);
    return st;
}

// ---- OID answers ------------------------------------------------------------------------------------
NTSTATUS prvAnswer(OID_REQUEST_BLOCK* b, const void* data, ULONG length) {
    // Copies the whole answer or nothing; a short buffer gets the size needed. bytesDone and
    // bytesNeeded are used untested because hsysHandleEvOid has already refused a block without
    // them.
    if (b->buffer == nullptr || b->length < length) {
        *b->bytesNeeded = length;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    std::memcpy(b->buffer, data, length);
    *b->bytesDone = length;
    return STATUS_SUCCESS;
}

NTSTATUS prvAnswerU32(OID_REQUEST_BLOCK* b, ULONG v) { return prvAnswer(b, &v, sizeof(v)); }

// The set's buffer must hold `length` bytes.
bool prvSetFits(OID_REQUEST_BLOCK* b, ULONG length) {
    if (b->buffer != nullptr && b->length >= length) return true;
    *b->bytesNeeded = length;
    return false;
}

NTSTATUS prvHsysTest(SERVICE_HEADER* s, OID_REQUEST_BLOCK* b) {
    // The layout is a length at offset 0, a type at 4 and 20 body bytes from 8. The body is
    // indicated straight out of the caller's buffer.
    if (b->buffer == nullptr || b->length != kTestBufferBytes) {
        *b->bytesNeeded = kTestBufferBytes;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    const auto* p = static_cast<UCHAR*>(b->buffer);
    ULONG length, type;
    std::memcpy(&length, p, sizeof(length));
    std::memcpy(&type, p + sizeof(ULONG), sizeof(type));
    PVOID body = const_cast<UCHAR*>(p + kTestHeaderBytes);
    if (type == kTestAuthentication) {
        // Length 28 gives 4 bytes, 44 gives 4 + 16 = 20, and 60 would give 36 but is capped at 20.
        // Lengths below 28 give 0, tested first because the unsigned subtraction would wrap.
        ULONG n = length < kTestBufferBytes ? 0 : 4 + kTestUnit * ((length - kTestBufferBytes) / kTestUnit);
        if (n > kTestBodyBytes) n = kTestBodyBytes;  // never past the body
        hmacAlMpIndicateStatusExWithPort(s->fp, HSYS_STATUS_TEST_AUTH, body, n, __func__, __LINE__,
                                         0);
    } else if (type == kTestRssi) {
        hmacAlMpIndicateStatusExWithPort(s->fp, HSYS_STATUS_TEST_RSSI, body, sizeof(ULONG),
                                         __func__, __LINE__, 0);
    } else {
        return STATUS_WLAN_BAD_REQUEST;
    }
    *b->bytesDone = b->length;
    return STATUS_SUCCESS;
}

NTSTATUS prvHsysQuery(HSYS_CONTEXT* c, OID_REQUEST_BLOCK* b) {
    SERVICE_HEADER* s = &c->header;
    switch (b->oid) {
    case OID_GEN_SUPPORTED_LIST:
        // Stops the build if the OID table and the announced byte count drift apart, since the
        // copy below trusts that count.
        static_assert(ADL_SUPPORTED_OID_COUNT * sizeof(NDIS_OID) == HSYS_SUPPORTED_LIST_BYTES);
        return prvAnswer(b, ADL_SUPPORTED_OID_LIST, HSYS_SUPPORTED_LIST_BYTES);
    case OID_GEN_XMIT_OK:
        return prvAnswerU32(b, prvOrd(s, MIB_ORD_TX_OK_COUNT));
    case OID_GEN_RCV_OK:
        return prvAnswerU32(b, prvOrd(s, MIB_ORD_RX_OK_COUNT));
    case OID_GEN_XMIT_ERROR:
        return prvAnswerU32(b, 0);
    case OID_802_11_RSSI:
        // The RSSI lives in the BSS entry, which the BSS-table service fills.
        if (prvHasActiveBss(s)) return STATUS_NOT_SUPPORTED;
        // With no active BSS the fixed "no RSSI" value is returned as a success, not an error.
        return prvAnswerU32(b, static_cast<ULONG>(HSYS_NO_RSSI));
    case OID_PNP_QUERY_POWER:
        return STATUS_SUCCESS;
    case OID_ZELVO_FEATURES_SUPPORTED: {
        ULONG mask = 0;
        if (!hmacPrvReadLowerOrdinal(s->fp, MIB_ORD_HW_PHY_MASK, &mask)) return STATUS_UNSUCCESSFUL;
        // Two words depend on the PHY mask: 0x40 adds the top bit of the third word, and 0x20
        // makes the seventh 1 instead of 2. A mask of 0x60 gives 0x7FFFFF and 1.
        const ULONG words[kFeatureWords] = {4096, 32, (mask & kPhyMaskHtFeature) ? 0x7FFFFFu : 0x3FFFFFu,
                                            7,    7,  3, (mask & kPhyMask5GhzOnly) ? 1u : 2u, 7};
        return prvAnswer(b, words, sizeof(words));
    }
    case OID_ZELVO_IS_ZELVO_CARD:
        return prvAnswerU32(b, 1);
    case OID_ZELVO_GET_OKF_VERSION: {
        const USHORT v[2] = {255, 255};
        return prvAnswer(b, v, sizeof(v));
    }
    case OID_ZELVO_CURR_RSSI:
        return prvAnswerU32(b, prvOrd(s, MIB_ORD_LINK_RSSI_AVG));
    case OID_ZELVO_CURR_RSSI_ACTIVE_AP:
        return prvAnswerU32(b, prvOrd(s, MIB_ORD_LINK_RSSI));
    case OID_ZELVO_APP_DRV_INTERFACE_VERSION: {
        // Byte 0 is 1, the text with its terminator starts at byte 1, and the rest stays zero. All
        // 257 bytes are returned, so a buffer that fits only the text is refused.
        UCHAR v[kInterfaceVersionBytes] = {1};
        std::memcpy(v + 1, kInterfaceVersion, sizeof(kInterfaceVersion));
        return prvAnswer(b, v, sizeof(v));
    }
    case OID_ZELVO_ISV_ASSOCIATION_STATUS: {
        const USHORT v = prvHasActiveBss(s) ? kIsvAssociated : kIsvNotAssociated;
        return prvAnswer(b, &v, sizeof(v));
    }
    case OID_ZELVO_ISV_PMODE_PACKET_SLICE: {
        const ULONG flags = prvOrd(s, MIB_ORD_ISV_SLICE_FLAGS);
        // The flags are unpacked to 0 or 1 each: a stored 0x101 is returned as 1, 0, 1 after the
        // length.
        const ULONG v[4] = {prvOrd(s, MIB_ORD_ISV_SLICE_LENGTH), (flags & kSliceFlag1) ? 1u : 0u,
                            (flags & kSliceFlag2) ? 1u : 0u, (flags & kSliceFlag3) ? 1u : 0u};
        return prvAnswer(b, v, sizeof(v));
    }
    case OID_ZELVO_ADAPTER_STATISTICS:
        return prvHsysReadOrdinal(s, b);
    case OID_ZELVO_ISV_CURRENT_BAND_CHANNEL:
    case OID_ZELVO_ISV_CURRENT_BAND_CHANNEL_EX:
        // Band and channel live in the BSS entry, which the BSS-table service fills.
        if (!prvHasActiveBss(s) && !prvHasCandidateBss(s)) return STATUS_UNSUCCESSFUL;
        return STATUS_NOT_SUPPORTED;
    default:
        return STATUS_WLAN_UNSUPPORTED;
    }
}

NTSTATUS prvHsysSet(HSYS_CONTEXT* c, CURRENT_FLOW* flow, OID_REQUEST_BLOCK* b) {
    SERVICE_HEADER* s = &c->header;
    switch (b->oid) {
    case OID_PNP_SET_POWER:
        return prvHsysSetPower(c, flow, b);
    case OID_802_11_TEST:
        return prvHsysTest(s, b);
    case OID_ZELVO_ISV_PMODE_PACKET_SLICE: {
        if (!prvSetFits(b, kSliceAnswerBytes)) return STATUS_WLAN_LENGTH_MISMATCH;
        ULONG v[4];
        std::memcpy(v, b->buffer, sizeof(v));
        mibOrdTblSet(s->ordTbl, MIB_ORD_ISV_SLICE_LENGTH, v[0]);
        // Any nonzero word sets its flag, so {100, 1, 0, 5} stores length 100 and flags 0x101, and
        // a later query returns {100, 1, 0, 1}.
        mibOrdTblSet(s->ordTbl, MIB_ORD_ISV_SLICE_FLAGS,
                     (v[1] ? kSliceFlag1 : 0) | (v[2] ? kSliceFlag2 : 0) | (v[3] ? kSliceFlag3 : 0));
        *b->bytesDone = b->length;
        return STATUS_SUCCESS;
    }
    case OID_ZELVO_ISV_PMODE_ENABLE:
    case OID_ZELVO_ISV_PMODE_DISABLE:
        return prvHsysMonitorMode(s, flow, b);
    case OID_ZELVO_ADAPTER_STATISTICS:
        // Clears the statistics of both MACs. The bitwise OR, unlike a logical one, runs both
        // calls even if one fails, and the result is success only if both succeeded.
        return prvHsysClearExtOrdinals(s) | hmacAlPtSetInformation(s->fp, b->oid, b->buffer,
                                                                   b->length, b->bytesDone,
                                                                   b->bytesNeeded);
    default:
        return STATUS_WLAN_UNSUPPORTED;
    }
}

// Common entry for the plain OIDs: it checks the block once and zeroes both counts, and the query
// and set helpers rely on that.
NTSTATUS hsysHandleEvOid(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    OID_REQUEST_BLOCK* b = prvBlock(e);
    if (b == nullptr || b->bytesDone == nullptr || b->bytesNeeded == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    *b->bytesDone = 0;
    *b->bytesNeeded = 0;
    HSYS_CONTEXT* c = prvCtx(s);
    NTSTATUS st;
    if (adlIsGet(b->requestType)) {
        st = prvHsysQuery(c, b);
    } else if (adlIsSet(b->requestType)) {
        st = prvHsysSet(c, flow, b);
        // A successful set reports its whole input as used, replacing any count the lower MAC
        // wrote.
        if (st == STATUS_SUCCESS) *b->bytesDone = b->length;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    return st;
}

// ---- Dump --------------------------------------------------------------------------------------------
NTSTATUS prvHsysDumpCb(PVOID userData, PVOID buffer, ULONG maxLength, USHORT* written, ULONG kind) {
    // Always returns success, so one missing record does not stop the dump; *written is touched
    // only when a record was really copied.
    auto* c = static_cast<HSYS_CONTEXT*>(userData);
    if (c == nullptr || buffer == nullptr) return STATUS_SUCCESS;
    ADAPTER_CONTEXT* adapter = prvAdapter(&c->header);
    if (kind == kDumpKindPendingOid) {
        ADL_CONTEXT* adl = adapter != nullptr ? adapter->adlContext : nullptr;
        // The record needs an OID request that is still pended and room for the full 140 bytes;
        // otherwise it is left out.
        if (adl == nullptr || adl->pended == nullptr || maxLength < kDumpPendingOidBytes)
            return STATUS_SUCCESS;
        // The smaller size keeps the copy within both the request and the record, and the memset
        // before it zeroes any tail.
        const ULONG n = sizeof(NDIS_OID_REQUEST) < kDumpPendingOidBytes ? sizeof(NDIS_OID_REQUEST)
                                                                        : kDumpPendingOidBytes;
        std::memset(buffer, 0, kDumpPendingOidBytes);
        std::memcpy(buffer, adl->pended, n);
        if (written != nullptr) *written = kDumpPendingOidBytes;
    } else if (kind == kDumpKindStatus) {
        if (maxLength < sizeof(HSYS_DUMP_STATUS)) return STATUS_SUCCESS;
        HSYS_DUMP_STATUS r{};
        r.hangCount = c->hangCount;
        mibOrdTblGet(c->header.ordTbl, MIB_ORD_HMAC_HANG_REASONS, &r.hangReasons);
        r.d3Time = c->d3Time;
        r.d0Time = c->d0Time;
        r.lastResetTime = adapter != nullptr ? adapter->lastResetTime : 0;
        r.resetCompletionTime = c->resetCompletionTime;
        // The flag shows that the dump was taken in the middle of a reset.
        r.flags = c->resetInProgress != 0 ? kDumpFlagResetInProgress : 0;
        std::memcpy(buffer, &r, sizeof(r));
        if (written != nullptr) *written = sizeof(r);
    }
    return STATUS_SUCCESS;
}

// ---- Construction ---------------------------------------------------------------------------------------
constexpr FP_EVENT_TABLE_ROW kHandlers[] = {
    {HMAC_EV_INIT, hsysHandleEvInit},
    {HMAC_EV_MMAC_RESUME_DONE, hsysHandleEvMmacResumeDone},
    {HMAC_EV_SETUP_COMPLETE, hsysHandleEvSetupComplete},
    {HMAC_EV_RESET_INIT, hsysHandleEvResetInit},
    {HMAC_EV_RESET_COMPLETE, hsysHandleEvResetComplete},
    {HMAC_EV_CHECK_STATUS, hsysHandleEvCheckStatus},
    {HMAC_EV_HALT, hsysHandleEvHalt},
    {HMAC_EV_CHANGE_OWNERSHIP, hsysHandleEvChangeOwnership},
    {HMAC_EV_RESET_WATCHDOG, hsysHandleEvResetWatchdog},
    {HMAC_EV_OID_DOT11_CURRENT_OPERATION_MODE, hsysHandleEvCurrentOperationalModeEvent},
    {HMAC_EV_OID_DOT11_RESET_REQUEST, hsysHandleEvOidDot11ResetRequest},
    {HMAC_EV_DOT11_RESET_REQUEST_START, hsysHandleEvOidDot11ResetRequestStart},
    {HMAC_EV_DOT11_RESET_COMPLETED, hsysHandleEvDot11ResetCompleted},
    {HMAC_EV_LINK_DOWN, hsysHandleEvLinkDown},
    {HMAC_EV_PHY_STATE_CHANGED, hsysHandleEvPhyStateChanged},
    {HMAC_EV_PHY_STATE_CHANGE, hsysHandleEvPhyStateChanged},
    {HMAC_EV_PHY_STATE_CHANGED_OWNERSHIP, hsysHandleEvPhyStateChanged},
    {HMAC_EV_OID_GEN_SUPPORTED_LIST, hsysHandleEvOid},
    {HMAC_EV_OID_GEN_RCV_OK, hsysHandleEvOid},
    {HMAC_EV_OID_GEN_XMIT_OK, hsysHandleEvOid},
    {HMAC_EV_OID_GEN_XMIT_ERROR, hsysHandleEvOid},
    {HMAC_EV_OID_PNP_SET_POWER, hsysHandleEvOid},
    {HMAC_EV_OID_PNP_QUERY_POWER, hsysHandleEvOid},
    {HMAC_EV_OID_802_11_TEST, hsysHandleEvOid},
    {HMAC_EV_OID_802_11_RSSI, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_GET_OKF_VERSION, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_IS_ZELVO_CARD, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_FEATURES_SUPPORTED, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_CURR_RSSI, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_CURR_RSSI_ACTIVE_AP, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_ISV_ASSOCIATION_STATUS, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_ISV_PMODE_PACKET_SLICE, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_ISV_PMODE_ENABLE, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_ISV_PMODE_DISABLE, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_ISV_CURRENT_BAND_CHANNEL, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_ISV_CURRENT_BAND_CHANNEL_EX, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_ADAPTER_STATISTICS, hsysHandleEvOid},
    {421, hsysHandleEvOid},
    {HMAC_EV_OID_ZELVO_APP_DRV_INTERFACE_VERSION, hsysHandleEvOid},
};

// Events that are posted with a delay need a timer of their own; a new delayed event of this
// service belongs in this list.
constexpr ULONG kTimers[] = {HMAC_EV_CHANGE_OWNERSHIP, HMAC_EV_RESET_WATCHDOG,
                             HMAC_EV_DOT11_RESET_TIMEOUT, HMAC_EV_PAN_DOT11_RESET_TIMEOUT};

// Serves as the service's destructor and as the clean-up of a half-built context in
// hsysAddService, so it has to cope with work items that were never allocated.
void hsysFree(SERVICE_HEADER* s) {
    HSYS_CONTEXT* c = prvCtx(s);
    // The binding deregisters (frees) the collector before it destroys the MAC
    // layers: only the live one, if any, still holds the slot.
    MDC_CONTEXT* dump = nullptr;
    mdcGetContext(&dump);
    // The slot is cleared only if it still points to this context, so a slot filled by another
    // instance is left alone. Left in place, it would lead the dump callback to freed memory.
    if (dump != nullptr && dump->slots[MDC_SLOT_HMAC_SYSTEM].userData == c)
        dump->slots[MDC_SLOT_HMAC_SYSTEM] = {nullptr, nullptr};
    for (NDIS_HANDLE& w : c->resetWorkItems)
        if (w != nullptr) NdisFreeIoWorkItem(w);
    if (c->cleanupWorkItem != nullptr) NdisFreeIoWorkItem(c->cleanupWorkItem);
    // The lock and the work items live in the context, so they go before the memory that holds
    // them.
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof(HSYS_CONTEXT), 0);
}

void hsysInit(FLOW_PROCESSOR* fp, ULONG id) {
    for (const FP_EVENT_TABLE_ROW& r : kHandlers) fpRegisterEvent(fp, r.eventId, id, r.handler);
    // A timer that cannot be set up is only traced; the service still starts.
    for (ULONG t : kTimers)
        if (fpInitializeTimerForEvent(fp, t) != STATUS_SUCCESS) LOG_TRACE();
}

}  // namespace

HSYS_CONTEXT* hsysAlloc() {
    HSYS_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(HSYS_CONTEXT), 0, PoolTag("_S0F"));
    // Zeroing matters beyond the counters: hsysFree takes a null handle to mean "not allocated".
    if (c != nullptr) std::memset(c, 0, sizeof(*c));
    return c;
}

NTSTATUS hsysAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSYS_CONTEXT* c = hsysAlloc();
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(c->header.name, HSYS_SERVICE_NAME, sizeof(HSYS_SERVICE_NAME));
    // The destructor and the lock are set up before the first step that can fail, so hsysFree can
    // be called from any later point.
    c->header.destructor = hsysFree;
    NdisAllocateSpinLock(&c->lock);
    NDIS_HANDLE adapter = fpGetMiniportAdapterHandle(fp);
    // All three work items are allocated here, so nothing has to be allocated in the middle of a
    // reset; if any is missing, the whole service is given up.
    for (NDIS_HANDLE& w : c->resetWorkItems) w = NdisAllocateIoWorkItem(adapter);
    c->cleanupWorkItem = NdisAllocateIoWorkItem(adapter);
    if (c->resetWorkItems[0] == nullptr || c->resetWorkItems[1] == nullptr ||
        c->cleanupWorkItem == nullptr) {
        hsysFree(&c->header);
        return STATUS_UNSUCCESSFUL;
    }
    // Events are registered only after every allocation has succeeded, so the failure path above
    // leaves no handler behind for a freed context.
    hsysInit(fp, id);
    // The collector is optional; without it the service runs but adds no records to a dump.
    if (fp->dumpCollector != nullptr)
        fp->dumpCollector->slots[MDC_SLOT_HMAC_SYSTEM] = {prvHsysDumpCb, c};
    *out = &c->header;
    return STATUS_SUCCESS;
}
