// The QoS service: construction, start, its two handler sets, the station
// records, the OIDs, the QoS timer, the roam trigger and the reconnect time.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacqos/hmacqos.h"
#include "hmac/hmacqos/hqosts.h"
#include "mmac/mmacal/mmacordinals.h"
#include "wvx/ndisoid.h"

// Builds the QoS context and drives it through events that are registered in stages.
// hqosAddService allocates the context and subscribes only to the init event; hqosHandleInitEvent
// then binds the MIB tables, reads the registry settings and registers the handlers that do not
// depend on a connection. hqosHandleAttemptToConnect, itself one of those, adds or removes the
// connection-time handlers according to the BSS mode. The handlers share the context: the station
// table is walked under its spin lock, while flags such as connEventsRegistered and
// qosTimerRunning make repeated starts and stops harmless. Direct-link work is passed on to the
// prvhDls functions.
const UCHAR g_hqosUpToAc[HQOS_NUM_TIDS] = {HQOS_AC_BE,   HQOS_AC_BK,   HQOS_AC_BK,   HQOS_AC_BE,   HQOS_AC_VI,
                                           HQOS_AC_VI,   HQOS_AC_VO,   HQOS_AC_VO,   HQOS_AC_NONE, HQOS_AC_NONE,
                                           HQOS_AC_NONE, HQOS_AC_NONE, HQOS_AC_NONE, HQOS_AC_NONE, HQOS_AC_NONE,
                                           HQOS_AC_NONE, HQOS_AC_VO};
// Each value lies in a different access category of the table above: 0 is BE, 2 is BK, 5 is VI and
// 7 is VO. A change in one table has to be checked against the other.
const UCHAR g_hqosAcToUp[HQOS_NUM_AC] = {0, 2, 5, 7};

namespace {

constexpr ULONG kIterTag = PoolTag("_Q02");
// Compared with the first ULONG of the reset-start payload; this value keeps the enabled QoS
// protocols across the reset.
constexpr ULONG kResetKeepProtocols = 1;
constexpr ULONG kMissedBeaconsBlock = 256;
constexpr UCHAR kNtfyMissedBeacons = 0xA2;
constexpr USHORT kNtfySequenceFlag = 0x8000;
constexpr ULONG kMissedBeaconsCount = 100;
constexpr ULONG kSlsQueueDepth = 3;
constexpr ULONG kRoamTriggerQos = 2;

// Registered at start: always.
constexpr FP_EVENT_TABLE_ROW kAlways[] = {
    {HMAC_EV_RESET_COMPLETE, hqosHandleResetComplete},
    {HMAC_EV_TX_QOS_CLASSIFICATION, hqosHandleTxQosClassification},
};
// Registered at start with QoS enabled.
constexpr FP_EVENT_TABLE_ROW kStanding[] = {
    {HMAC_EV_ATTEMPT_TO_CONNECT, hqosHandleAttemptToConnect},
    {HMAC_EV_BSS_ENTRY_CHANGED, hqosHandleBssEntryChanged},
    {HMAC_EV_SUSPEND, hqosHandleSuspend},
    {HMAC_EV_SUSPEND_LINK, hqosHandleSuspendLink},
    {HMAC_EV_OID_ZELVO_IBSS_QOS_STYLE, hqosHandleOidZelvoIbssQosStyle},
    {HMAC_EV_ENCRYPTION_READY, hqosHandleEncryptionReady},
    {HMAC_EV_OID_DOT11_QOS_PARAMS, hqosHandleOidDot11QosParams},
    {HMAC_EV_DOT11_RESET_REQUEST_START, hqosHandleEvtResetStart},
    {HMAC_EV_OID_SV_QOS_PER_STA_PER_TID_DATA, hqosHandleOidSvQosPerStaPerTidData},
    {HMAC_EV_OID_QOS_ROAM_TRIG, hqosHandleEvtOidQosRoamTrig},
    {HMAC_EV_OID_DOT11_QOS_ADDTS_REQUEST, hqosHandleOidAddtsRequest},
    {HMAC_EV_OID_DOT11_QOS_DELTS_REQUEST, hqosHandleOidDeltsRequest},
    {HMAC_EV_OID_ADDBA, hqosHandleEvtOidAddba},
    {HMAC_EV_OID_ZWLAN_HT_ADDBA, hqosHandleEvtOidHTAddba},
    {HMAC_EV_OID_DELBA, hqosHandleEvtOidDelba},
    {HMAC_EV_OID_ZWLAN_RECIPIENT_DELBA_REQ, hqosHandleEvtOidRecipientDelbaReq},
    {HMAC_EV_OID_ZWLAN_INITIATOR_DELBA_REQ, hqosHandleEvtInitiatorDelbaReqOid},
    {HMAC_EV_OID_ZWLAN_RX_BACK_DISABLED, hqosHandleEvtOidRxBackDisabled},
};
// The connection-time set: registered together; removed together but for the
// last four.
constexpr FP_EVENT_TABLE_ROW kConnection[] = {
    {HMAC_EV_RX_ACTION_QOS, hqosHandleActionQosReceived},
    {HMAC_EV_RX_ACTION_DLS, hqosHandleActionDlsReceived},
    {HMAC_EV_RX_ACTION_BLOCK_ACK, hqosHandleActionBackReceived},
    {HMAC_EV_LEGACY_DELBA, hqosHandleEvtLegacyDelba},
    {HMAC_EV_DELBA, hqosHandleEvtDelba},
    {HMAC_EV_ADDBA, hqosHandleEvtAddba},
    {HMAC_EV_HT_ADDBA_SEND, hqosHandleEvtHTAddbaSend},
    {HMAC_EV_ACTIVE_ENTRY_CHANGED, hqosHandleActiveBeaconChanged},
    {HMAC_EV_ACTION_ON_ASSOC, hqosHandleActionOnAssocRespReceived},
    {HMAC_EV_ASSOCIATION_SUCCESS, hqosHandleAssociationSuccess},
    {HMAC_EV_TX_ASSOC_REQ_FILL, hqosHandleAssocReqFill},
    {HMAC_EV_TX_REASSOC_REQ_FILL, hqosHandleReAssocReqFill},
    {HMAC_EV_ACTION_QOS_FILL, hqosHandleActionQosFill},
    {HMAC_EV_QOS_TIMER, hqosHandleEvtQosTimer},
    {HMAC_EV_BEACON_FILL, hqosHandleBeaconFill},
    {HMAC_EV_PROBE_RESP_FILL, hqosHandleBeaconFill},
    {HMAC_EV_CONNECTION_TERMINATED, hqosHandleConnectionTerminated},
    {HMAC_EV_LINK_DOWN, hqosHandleLinkDown},
    {HMAC_EV_CCX_ACTION_FRAME, hqosHandleCcxActionFrame},
    {HMAC_EV_TX_COMPLETE_DATA, hqosHandleTxCompleteData},
    {HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT, hqosHandleQosTrafficInactiveTimeout},
    {HMAC_EV_RX_DATA_FRAME, hqosHandleRxDataFrame},
    {HMAC_EV_SUSPEND_STREAMS, hqosHandleSuspendStreams},
    // These stay registered once registered.
    {HMAC_EV_CCX_FRAME_DATA, hqosHandleCcxFrameData},
    {HMAC_EV_TX_MGMT_COMPLETE, hqosHandleMgmtCompleteEvent},
    {HMAC_EV_OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, hqosHandleUapsdDeepSleepOid},
    {HMAC_EV_UCODE_STATISTICS, hqosHandleEvUcodeStatistics},
};
// Counts the rows from HMAC_EV_CCX_FRAME_DATA to the end of kConnection. Removal drops this many
// from the row count, so it must change with the table, and a row that has to be removed belongs
// above that group.
constexpr ULONG kConnectionKept = 4;

// The row count is deduced from the array type, so a table can grow without a separate count to
// maintain. A pointer does not compile here.
template <size_t N>
constexpr ULONG prvRows(const FP_EVENT_TABLE_ROW (&)[N]) {
    return static_cast<ULONG>(N);
}

// Reads one registry row. A failed read yields the fallback even if the call has already written
// to v, so callers need no error path of their own.
ULONG prvReg(HQOS_CONTEXT* c, ULONG row, ULONG fallback) {
    ULONG v = fallback;
    if (mibRegTblGet(c->regTbl, row, &v) != STATUS_SUCCESS) return fallback;
    return v;
}

// Shared argument check of the handlers; each one that uses it returns STATUS_WLAN_BAD_PARAMETER
// on false, before the context is touched.
bool prvArgs(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) {
        LOG_TRACE();
        return false;
    }
    return true;
}

// Returns the request block only when the payload is large enough to hold one. The block's own
// pointers (buffer, bytesDone, bytesNeeded) are not checked, so each OID handler tests those it
// uses.
OID_REQUEST_BLOCK* prvOid(FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(e->payload);
}

// Reports a buffer that is too short: nothing done, and the length that would do. Either output
// pointer may be null and is then skipped.
void prvLengthFailure(OID_REQUEST_BLOCK* b, ULONG needed) {
    if (b->bytesDone != nullptr) *b->bytesDone = 0;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = needed;
}

// Serves both as the service's destructor and as the cleanup of a construction that failed
// halfway. It therefore tests the station table and the queue for null, and relies on the context
// having been zeroed and its lock allocated beforehand.
void hqosRemoveService(SERVICE_HEADER* s) {
    HQOS_CONTEXT* c = hqosContext(s);
    if (c->staTbl != nullptr) {
        hqosLock(c);
        // The streams' classifiers go with their records.
        MIB_RECORD_ITERATOR* it = nullptr;
        if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_ANY, &it, kIterTag) == STATUS_SUCCESS && it != nullptr) {
            PVOID rec = nullptr;
            // The inner s is the iteration status and hides the service parameter of the same
            // name, which is no longer needed here.
            for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &rec); s == STATUS_SUCCESS && rec != nullptr;
                 s = mibRecordIteratorMoveNext(it, &rec))
                hqosTsFreeStation(static_cast<QOS_STA_RECORD*>(rec));
            mibRecordIteratorFree(it);
        }
        // Runs after the walk above because hqosTsFreeStation needs the records still in the
        // table. There is no flow during destruction, hence the null.
        prvhqosStaQosDataClean(c, nullptr, true);
        hqosUnlock(c);
        mibStaTblFree(c->staTbl);
    }
    if (c->slsQueue != nullptr) cyclicQueueFree(&c->slsQueue);
    // Freed only after the last hqosUnlock, and before the context that contains it.
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof *c, 0);
}

// Parses a string of digits: one user priority for each DSCP, then a classifier count, then that
// many classifier numbers. All outputs are cleared first, so a missing or short string leaves
// every DSCP at priority 0 and no classifiers.
void prvParseClassMap(HQOS_CONTEXT* c) {
    std::memset(c->dscpToUp, 0, sizeof c->dscpToUp);
    c->classifierCount = 0;
    std::memset(c->classifierOrder, 0, sizeof c->classifierOrder);
    char* text = nullptr;
    ULONG length = 0;
    if (mibRegStrTblGet(c->regStrTbl, HMAC_REG_STR_QOS_CLASS_MAP, &text, &length) != STATUS_SUCCESS || text == nullptr)
        return;
    // The string's own length, within what the table says it holds.
    ULONG n = 0;
    while (n < length && text[n] != 0) ++n;
    // The string must hold at least one character beyond the DSCP digits, the count. This also
    // keeps the subtraction for room below from wrapping.
    if (n <= HQOS_DSCP_COUNT) return;
    for (ULONG i = 0; i < HQOS_DSCP_COUNT; ++i) c->dscpToUp[i] = static_cast<UCHAR>(text[i] - '0');
    // The cast to UCHAR turns a character below '0' into a large number, which the next line cuts
    // to the maximum.
    ULONG count = static_cast<UCHAR>(text[HQOS_DSCP_COUNT] - '0');
    if (count > HQOS_MAX_CLASSIFIERS) count = HQOS_MAX_CLASSIFIERS;
    // Only the digits the string holds.
    const ULONG room = n - HQOS_DSCP_COUNT - 1;
    // If "312" follows the DSCP digits, the count digit is 3 but room is 2, so count becomes 2 and
    // the order is 1, 2.
    if (count > room) count = room;
    c->classifierCount = static_cast<UCHAR>(count);
    for (ULONG i = 0; i < count; ++i) c->classifierOrder[i] = static_cast<UCHAR>(text[HQOS_DSCP_COUNT + 1 + i] - '0');
}

NTSTATUS prvSetLowerOrdinal(HQOS_CONTEXT* c, ULONG ordinal, ULONG value) {
    return hmacAlPtSetOrdinal(c->header.fp, ordinal, 0, &value, sizeof value);
}

// Registers the whole connection table once. The flag makes a second connection attempt without a
// removal in between a no-op, so the handlers are not registered twice.
void prvRegisterConnectionSet(HQOS_CONTEXT* c) {
    if (c->connEventsRegistered) return;
    utilRegisterEventTable(&c->header, kConnection, prvRows(kConnection));
    c->connEventsRegistered = 1;
}

void prvRemoveConnectionSet(HQOS_CONTEXT* c) {
    if (!c->connEventsRegistered) return;
    // Passes a shortened row count: the table has 27 rows, so the first 23 are unregistered and
    // the last four stay.
    utilUnregisterEventTable(&c->header, kConnection, prvRows(kConnection) - kConnectionKept);
    c->connEventsRegistered = 0;
}

}  // namespace

// An NDIS spin lock is not recursive and holds the processor at DISPATCH_LEVEL. Code between
// hqosLock and hqosUnlock must not wait, touch pageable memory or call anything that takes this
// lock again.
void hqosLock(HQOS_CONTEXT* c) { NdisAcquireSpinLock(&c->lock); }
void hqosUnlock(HQOS_CONTEXT* c) { NdisReleaseSpinLock(&c->lock); }

// ---- Construction and start ---------------------------------------------------------------------
NTSTATUS hqosAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof *c, 0, HQOS_CONTEXT_TAG);
    UTIL_ASSERT(c != nullptr);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The zeroes are needed by hqosRemoveService, which takes a null staTbl or slsQueue as not yet
    // built. They also supply the terminator that the shortened strncpy below may not write.
    std::memset(c, 0, sizeof *c);
    std::strncpy(c->header.name, HQOS_SERVICE_NAME, sizeof c->header.name - 1);
    c->header.destructor = hqosRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = id;
    // Must come before the first path that calls hqosRemoveService, because that function always
    // frees this lock.
    NdisAllocateSpinLock(&c->lock);
    c->staTbl = mibStaTblConstruct();
    if (c->staTbl == nullptr) {
        UTIL_ASSERT(false);
        hqosRemoveService(&c->header);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS s = mibStaTblInitialize(c->staTbl, sizeof(QOS_STA_RECORD), HQOS_STA_TBL_NAME);
    if (s == STATUS_SUCCESS) s = cyclicQueueAlloc(&c->slsQueue);
    if (s != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        hqosRemoveService(&c->header);
        return s;
    }
    c->slsQueue->capacity = kSlsQueueDepth;
    UTIL_ASSERT(fpInitializeTimerForEvent(fp, HMAC_EV_QOS_TIMER) == STATUS_SUCCESS);
    UTIL_ASSERT(fpInitializeTimerForEvent(fp, HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT) == STATUS_SUCCESS);
    // Only the init event is registered here; the other registrations wait for
    // hqosHandleInitEvent, which has the registry table to decide them.
    fpRegisterEvent(fp, HMAC_EV_INIT, id, hqosHandleInitEvent);
    *out = &c->header;
    return STATUS_SUCCESS;
}

// Second half of the construction. A missing MIB or table ends it before any handler is
// registered, so the handlers can use the table pointers without testing them.
HQOS_HANDLER(hqosHandleInitEvent) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    c->qosState = HQOS_STATE_NONE;
    c->mib = fpGetMib(service->fp);
    if (c->mib == nullptr || mibGetRegTbl(c->mib, &c->regTbl) != STATUS_SUCCESS ||
        mibGetRegStrTbl(c->mib, &c->regStrTbl) != STATUS_SUCCESS || mibGetBssTbl(c->mib, &c->bssTbl) != STATUS_SUCCESS ||
        mibGetOrdTbl(c->mib, &c->ordTbl) != STATUS_SUCCESS || mibGetOrdVarLenTbl(c->mib, &c->varLenTbl) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    c->fixedTid = HQOS_FIXED_TID_NONE;
    const ULONG fixed = prvReg(c, HMAC_REG_FIXED_TID, HQOS_FIXED_TID_NONE);
    // Only values below HQOS_FIXED_TID_NONE are taken; anything else in the registry leaves the
    // fixed TID switched off.
    if (fixed < HQOS_FIXED_TID_NONE) c->fixedTid = fixed;
    c->minPhyRateCheckPeriod = prvReg(c, HMAC_REG_TU_TS_TIME_CHECK_MIN_PHY_RATE, 5000);
    prvParseClassMap(c);
    c->numTspecs = 0;
    mibOrdTblSet(c->ordTbl, MIB_ORD_NUM_OF_TSPECS, 0);
    prvHqosResetWirelessMediaTimeData(c);
    c->numBaAgreements = 0;
    mibOrdTblSet(c->ordTbl, MIB_ORD_NUM_OF_BA_AGREEMENTS, 0);
    c->psAllowed = 1;
    c->enabledQosProtocols = HQOS_QOS_PROTOCOL_WMM;
    const ULONG rxBa = prvReg(c, HMAC_REG_RX_ADDBA_DISABLE, 0);
    // The registry value is a bit map with one bit per TID: 0x41 sets rxBaDisabled for TIDs 0 and
    // 6 and clears it for the others.
    for (ULONG t = 0; t < HQOS_NUM_TIDS; ++t) c->rxBaDisabled[t] = (rxBa >> t) & 1;
    std::memset(c->apAddress, 0, sizeof c->apAddress);
    utilRegisterEventTable(service, kAlways, prvRows(kAlways));
    ULONG tge = 0;
    c->ibssQosStyle = 0;
    // Without this bit, or when the row cannot be read, only the kAlways rows are registered.
    // hqosHandleAttemptToConnect is then never called by event, so the connection-time set is not
    // registered either.
    if (mibRegTblGet(c->regTbl, HMAC_REG_TGE_ENABLE_BITS, &tge) == STATUS_SUCCESS && (tge & HQOS_TGE_QOS) != 0) {
        utilRegisterEventTable(service, kStanding, prvRows(kStanding));
        ULONG ibss = 0;
        // Bit 1 takes precedence over bit 0: a registry value of 3 gives style 2, 1 gives 1, and 0
        // or 4 gives 0.
        if (mibRegTblGet(c->regTbl, HMAC_REG_IBSS_QOS_ENABLED, &ibss) == STATUS_SUCCESS)
            c->ibssQosStyle = (ibss & 2) ? 2 : (ibss & 1) ? 1 : 0;
    }
    mibOrdTblSet(c->ordTbl, MIB_ORD_LAST_QOS_FRAME_TIME, 0);
    return prvhDlsInit(c, flow);
}

// Answers a completed reset with the setup-complete event. It is registered whether or not QoS is
// enabled, so that event does not depend on the QoS setting.
HQOS_HANDLER(hqosHandleResetComplete) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// ---- Connection-time set ----------------------------------------------------------------------------
void prvhqosUpdateBssQosScore(HMAC_BSS_ENTRY* e) {
    constexpr ULONG kQosBase = 0x3FFF, kCapacityWeight = 3, kCapacityAt = 5, kCapabilityAt = 10;
    e->flags &= ~HMAC_BSS_FLAG_QOS_SCORE_STALE;
    e->qosAdmissionScore = 0;
    // The capability field follows the 8-byte timestamp and the 2-byte beacon interval, and is
    // little-endian.
    const USHORT capability = static_cast<USHORT>(e->fixedFields[kCapabilityAt] | e->fixedFields[kCapabilityAt + 1] << 8);
    IE_DESC* wmm = &e->ieMap[UTIL_IE_SLOT_WMM];
    // QoS counts as present if the capability bit is set or if a WMM information or parameter
    // element is found; any one of the three is enough.
    const bool qos = (capability & HQOS_CAP_QOS) != 0 || hQosWmmHasWmmIeWithSubType(wmm, HQOS_WMM_INFO, nullptr) ||
                     hQosWmmHasWmmIeWithSubType(wmm, HQOS_WMM_PARAM, nullptr);
    if (!qos) return;
    e->qosAdmissionScore = kQosBase;
    const UCHAR* load = utilGetIePtrAtIeDescOffset(e->ieMap, utilIeSlotOfId(HQOS_IE_QBSS_LOAD), 0);
    // load[1] is the element's length byte. Checking it before the capacity bytes keeps a
    // truncated element from being read past its end; the BSS then keeps the base score.
    if (load == nullptr || load[1] < HQOS_QBSS_LOAD_BODY_MIN) return;
    const ULONG capacity = static_cast<ULONG>(load[kCapacityAt] | load[kCapacityAt + 1] << 8);
    // A capacity of 31250 gives 16383 + 3 * 15625 = 63258. The shift drops the lowest bit, so
    // 31251 scores the same.
    e->qosAdmissionScore += kCapacityWeight * (capacity >> 1);
}

// The BSS entry of the key an event carries, under the BSS table's lock
// (`access`): `use` runs on it. STATUS_UNSUCCESSFUL when there is none.
template <typename Use>
NTSTATUS prvWithEventBssEntry(HQOS_CONTEXT* c, const FP_EVENT* event, ULONG access, Use use) {
    // The payload must hold a full key, which is copied out before the table lock is taken.
    if (event->payload == nullptr || event->length < sizeof(MIB_BSS_KEY)) return STATUS_WLAN_BAD_PARAMETER;
    MIB_BSS_KEY key;
    std::memcpy(&key, event->payload, sizeof key);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, access, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    const NTSTATUS s = mibBssTblGetFieldByBssKey(c->bssTbl, &key, MIB_BSS_FLD_POLICY, &field);
    // The entry pointer is valid only while the table lock is held, so use must take what it needs
    // and not keep the pointer. It must also not write to the entry unless access is
    // MIB_ACCESS_WRITE.
    if (s == STATUS_SUCCESS && field != nullptr) use(static_cast<HMAC_BSS_ENTRY*>(field));
    imibReleaseTblLock(c->mib, &set, access, __func__);
    if (s != STATUS_SUCCESS || field == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

HQOS_HANDLER(hqosHandleBssEntryChanged) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    return prvWithEventBssEntry(hqosContext(service), event, MIB_ACCESS_WRITE, prvhqosUpdateBssQosScore);
}

// Chooses the connection-time handlers for the BSS about to be joined: an ESS always gets them,
// any other mode only when ibssQosStyle is not 0. It then resets the per-connection state: U-APSD
// off, here and in the lower layer, and the roam trigger armed again.
HQOS_HANDLER(hqosHandleAttemptToConnect) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    ULONG mode = 0;
    const NTSTATUS s =
        prvWithEventBssEntry(c, event, MIB_ACCESS_READ, [&mode](const HMAC_BSS_ENTRY* e) { mode = e->mode; });
    if (s != STATUS_SUCCESS) return s;
    if (mode == HMAC_BSS_MODE_ESS) {
        prvRegisterConnectionSet(c);
    } else if (c->ibssQosStyle == 0) {
        // Handlers may still be registered from an earlier connection, so they are taken away here
        // rather than just not added.
        prvRemoveConnectionSet(c);
    } else {
        prvRegisterConnectionSet(c);
    }
    c->uapsdEnabled = 0;
    c->roamTriggerArmed = 1;
    return prvSetLowerOrdinal(c, MIB_ORD_APSD_ENABLED, 0);
}

HQOS_HANDLER(hqosHandleSuspend) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    return prvhDlsSuspend(hqosContext(service), flow);
}

HQOS_HANDLER(hqosHandleSuspendLink) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    ULONG setup = 0;
    USHORT length = sizeof setup;
    // Before the setup is complete, or when the ordinal cannot be read, there is nothing to clean
    // and the event counts as handled.
    if (hmacAlPtQueryOrdinal(service->fp, MIB_ORD_SETUP_COMPLETE, 0, &setup, &length) != STATUS_SUCCESS ||
        setup == 0)
        return STATUS_SUCCESS;
    hqosLock(c);
    prvhqosStaQosDataClean(c, flow, true);
    hqosUnlock(c);
    return STATUS_SUCCESS;
}

// Drops the stations' QoS data, stops the direct links and forgets the AP. The stop's status is
// kept and returned last, so the address is cleared even if stopping fails.
HQOS_HANDLER(hqosHandleLinkDown) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    hqosLock(c);
    prvhqosStaQosDataClean(c, flow, true);
    hqosUnlock(c);
    const NTSTATUS s = prvhDlsStop(c, flow);
    std::memset(c->apAddress, 0, sizeof c->apAddress);
    return s;
}

HQOS_HANDLER(hqosHandleSuspendStreams) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    if (!hmacAlIsNicSetupComplete(service->fp)) return STATUS_SUCCESS;
    hqosLock(c);
    QOS_STA_RECORD* ap = prvhqosFindSta(c, c->apAddress);
    hqosUnlock(c);
    if (ap == nullptr) return STATUS_SUCCESS;
    UCHAR done[HQOS_NUM_TIDS] = {};
    UCHAR peer[6];
    std::memcpy(peer, c->apAddress, sizeof peer);
    for (ULONG t = HQOS_TSID_FIRST; t <= HQOS_TSID_LAST; ++t)
        if (!done[t]) hqosDeleteTspecAndSendDelTs(c, flow, false, t, HQOS_TS_REASON_REFUSED, peer, ap, done);
    return STATUS_SUCCESS;
}

HQOS_HANDLER(hqosHandleActionDlsReceived) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    // Only the record's size is checked here. The frame body goes on with its own length, and the
    // DLS code has to check the body against it.
    if (event->payload == nullptr || event->length < sizeof(MGMT_ACTION_RX_RECORD)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* r = static_cast<const MGMT_ACTION_RX_RECORD*>(event->payload);
    return prvhDlsProcessActionFrame(hqosContext(service), flow, r->body, r->bodyLength);
}

// ---- Reconnect time -------------------------------------------------------------------------------
HQOS_HANDLER(hqosHandleEncryptionReady) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    if (c->linkLossTime != 0) {
        LARGE_INTEGER now;
        NdisGetCurrentSystemTime(&now);
        const ULONGLONG t = static_cast<ULONGLONG>(now.QuadPart);
        // System time counts in units of 100 ns, so dividing by 10000 gives milliseconds: a
        // difference of 25000000 is 2500 ms. If the clock was set back in the meantime, the result
        // is 0 instead of a wrapped difference.
        c->lastReconnectMs = t > c->linkLossTime ? static_cast<ULONG>((t - c->linkLossTime) / 10000) : 0;
    } else {
        c->lastReconnectMs = 0;
    }
    // Zero means that no loss is recorded. Clearing it keeps a later encryption-ready event, such
    // as one without a link loss, from measuring from the old time.
    c->linkLossTime = 0;
    return prvhDlsStart(c, flow);
}

HQOS_HANDLER(hqosHandleEvtResetStart) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    ULONG first = 0;
    // A missing or short payload leaves first at 0, which resets the protocols to WMM like any
    // value other than kResetKeepProtocols.
    if (event->payload != nullptr && event->length >= sizeof first) std::memcpy(&first, event->payload, sizeof first);
    if (first != kResetKeepProtocols) c->enabledQosProtocols = HQOS_QOS_PROTOCOL_WMM;
    return STATUS_SUCCESS;
}

// ---- OIDs ----------------------------------------------------------------------------------------------
HQOS_HANDLER(hqosHandleOidDot11QosParams) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    if (event->id != HMAC_EV_OID_DOT11_QOS_PARAMS) return STATUS_UNSUCCESSFUL;
    OID_REQUEST_BLOCK* b = prvOid(event);
    if (b == nullptr || b->buffer == nullptr || b->bytesNeeded == nullptr) return STATUS_BUFFER_OVERFLOW;
    const bool get = adlIsGet(b->requestType), set = adlIsSet(b->requestType);
    const bool method = b->requestType == ZELVO_NDIS_METHOD || b->requestType == ZELVO_DEC_METHOD;
    if (!get && !set && !method) return STATUS_WLAN_BAD_REQUEST;
    if ((get || set) && b->bytesDone == nullptr) return STATUS_BUFFER_OVERFLOW;
    *b->bytesNeeded = HQOS_DOT11_QOS_PARAMS_BYTES;
    if (b->length < HQOS_DOT11_QOS_PARAMS_BYTES) {
        prvLengthFailure(b, HQOS_DOT11_QOS_PARAMS_BYTES);
        // The status depends on the direction: a set with a short buffer is a length mismatch,
        // while the other request types report an overflow. Both carry the needed length.
        return set ? STATUS_WLAN_LENGTH_MISMATCH : STATUS_BUFFER_OVERFLOW;
    }
    if (method) return STATUS_UNSUCCESSFUL;
    ULONG extsta = 0;
    // If the ordinal cannot be read, extsta stays 0 and the request goes on.
    mibOrdTblGet(c->ordTbl, MIB_ORD_EXTSTA_STATE, &extsta);
    if (extsta == 1) return HQOS_STATUS_INVALID_STATE;
    auto* p = static_cast<HQOS_DOT11_QOS_PARAMS*>(b->buffer);
    if (set) {
        c->enabledQosProtocols = p->enabledQosProtocols;
        *b->bytesDone = HQOS_DOT11_QOS_PARAMS_BYTES;
        return STATUS_SUCCESS;
    }
    p->type = NDIS_OBJECT_TYPE_DEFAULT;
    p->revision = 1;
    p->size = HQOS_DOT11_QOS_PARAMS_BYTES;
    p->enabledQosProtocols = c->enabledQosProtocols;
    return STATUS_SUCCESS;
}

// Reads or changes the IBSS QoS style. A new style does not touch the registered handlers; it
// takes effect at the next hqosHandleAttemptToConnect.
HQOS_HANDLER(hqosHandleOidZelvoIbssQosStyle) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    OID_REQUEST_BLOCK* b = prvOid(event);
    if (b == nullptr || b->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (b->length < sizeof(ULONG)) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (adlIsGet(b->requestType)) {
        if (b->bytesDone == nullptr) return STATUS_UNSUCCESSFUL;
        std::memcpy(b->buffer, &c->ibssQosStyle, sizeof(ULONG));
        *b->bytesDone = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    ULONG v = 0;
    std::memcpy(&v, b->buffer, sizeof v);
    // A value above 2 is ignored, yet the request still succeeds, so the caller cannot tell from
    // the status that nothing changed.
    if (v <= 2) c->ibssQosStyle = v;
    return STATUS_SUCCESS;
}

HQOS_HANDLER(hqosHandleUapsdDeepSleepOid) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    OID_REQUEST_BLOCK* b = prvOid(event);
    if (b == nullptr || b->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (b->length < sizeof(ULONG)) {
        prvLengthFailure(b, sizeof(ULONG));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ULONG v = 0;
    std::memcpy(&v, b->buffer, sizeof v);
    // An unchanged mode ends here, without another power management request or a call to the lower
    // layer.
    if (v == c->uapsdDeepSleep) return STATUS_SUCCESS;
    c->uapsdDeepSleep = v;
    prvhqosSendPowerMgmtOid(c);
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(service->fp, OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, b->buffer, b->length, &read,
                                  &needed);
}

// The private station table for the diagnostic tool: {u32 n, u32 0, the n
// records, the classifier arrays}; the records' classifier pointers become
// offsets into the answer (never kernel addresses).
HQOS_HANDLER(hqosHandleOidSvQosPerStaPerTidData) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    OID_REQUEST_BLOCK* b = prvOid(event);
    if (b == nullptr || b->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* out = static_cast<UCHAR*>(b->buffer);
    // Clears the whole answer first. This also provides the zero second word of the header and the
    // zero count returned when there are no records.
    std::memset(out, 0, b->length);
    MIB_RECORD_ITERATOR* it = nullptr;
    // The lock is held across both passes. The first measures and the second copies, so a station
    // or classifier added in between would make the copy run past the measured length.
    hqosLock(c);
    if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_ANY, &it, kIterTag) != STATUS_SUCCESS || it == nullptr) {
        hqosUnlock(c);
        // With no records the answer is just the zero count, for which four bytes are enough.
        if (b->length <= 3) return STATUS_WLAN_LENGTH_MISMATCH;
        if (b->bytesDone != nullptr) *b->bytesDone = sizeof(ULONG);
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // The needed length, in 64 bits: no count wraps it.
    ULONGLONG needed = 8;
    ULONG n = 0;
    PVOID rec = nullptr;
    for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &rec); s == STATUS_SUCCESS && rec != nullptr;
         s = mibRecordIteratorMoveNext(it, &rec)) {
        const auto* r = static_cast<const QOS_STA_RECORD*>(rec);
        ++n;
        needed += sizeof(QOS_STA_RECORD);
        for (const QOS_TID_DATA& t : r->tid)
            for (const QOS_TS_RECORD& ts : t.ts)
                if (ts.tclas != nullptr) needed += static_cast<ULONGLONG>(ts.tclasCount) * HQOS_TCLAS_BYTES;
    }
    // The first test keeps the length within the 32-bit output fields; a larger one is reported as
    // 0xFFFFFFFF. Nothing has been written to the answer yet except zeroes.
    if (needed > 0xFFFFFFFFull || needed > b->length) {
        hqosUnlock(c);
        mibRecordIteratorFree(it);
        prvLengthFailure(b, needed > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(needed));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    std::memcpy(out, &n, sizeof n);
    // Two write positions run in parallel: at steps through the records from byte 8, and arrays
    // starts right behind the last record. With n = 2 the first classifier array lies at 8 plus
    // two record sizes.
    ULONG at = 8;
    ULONG arrays = 8 + n * static_cast<ULONG>(sizeof(QOS_STA_RECORD));
    for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &rec); s == STATUS_SUCCESS && rec != nullptr;
         s = mibRecordIteratorMoveNext(it, &rec)) {
        const auto* r = static_cast<const QOS_STA_RECORD*>(rec);
        auto* copy = reinterpret_cast<QOS_STA_RECORD*>(out + at);
        // The record is copied whole, classifier pointers included, so the replacement of those
        // pointers has to follow the copy.
        std::memcpy(copy, r, sizeof *r);
        for (ULONG t = 0; t < HQOS_NUM_TIDS; ++t)
            for (ULONG k = 0; k < 2; ++k) {
                const QOS_TS_RECORD& ts = r->tid[t].ts[k];
                // A stream without classifiers keeps its null pointer in the copy, which reads as
                // offset 0. No real array can have that offset, since the header lies there.
                if (ts.tclas == nullptr) continue;
                const ULONG bytes = ts.tclasCount * HQOS_TCLAS_BYTES;
                std::memcpy(out + arrays, ts.tclas, bytes);
                // The array's offset in the answer, in the pointer's place.
                const uintptr_t offset = arrays;
                static_assert(sizeof offset == sizeof copy->tid[t].ts[k].tclas);
                std::memcpy(&copy->tid[t].ts[k].tclas, &offset, sizeof offset);
                arrays += bytes;
            }
        at += sizeof(QOS_STA_RECORD);
    }
    hqosUnlock(c);
    mibRecordIteratorFree(it);
    if (b->bytesDone != nullptr) *b->bytesDone = static_cast<ULONG>(needed);
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = static_cast<ULONG>(needed);
    return STATUS_SUCCESS;
}

// ---- Station records ----------------------------------------------------------------------------------
QOS_STA_RECORD* prvhqosFindSta(HQOS_CONTEXT* c, const UCHAR* address) {
    PVOID r = nullptr;
    UCHAR index = 0;
    if (mibStaTblGet(c->staTbl, address, MIB_STA_PORT_DEFAULT, &r, &index) != STATUS_SUCCESS) return nullptr;
    return static_cast<QOS_STA_RECORD*>(r);
}

// Finds the station's record or adds one. When adding fails, unused QoS data is cleaned and the
// add is tried once more, but only if the cleaning reports a nonzero result. On failure *record is
// null and created is left unwritten.
NTSTATUS prvFindOrAddSta(HQOS_CONTEXT* c, const UCHAR* address, QOS_STA_RECORD** record, UCHAR* created) {
    if (record == nullptr || address == nullptr) return STATUS_UNSUCCESSFUL;
    *record = nullptr;
    UCHAR isNew = 0, index = 0;
    PVOID r = nullptr;
    NTSTATUS s = mibStaTblAdd(c->staTbl, address, 0, MIB_STA_PORT_DEFAULT, &isNew, &r, &index);
    if (s != STATUS_SUCCESS && prvhqosStaQosDataClean(c, nullptr, false) != 0)
        s = mibStaTblAdd(c->staTbl, address, 0, MIB_STA_PORT_DEFAULT, &isNew, &r, &index);
    if (s != STATUS_SUCCESS || r == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    auto* q = static_cast<QOS_STA_RECORD*>(r);
    if (isNew) {
        // Only a new record is cleared; doing so to an existing one would lose its streams and
        // their classifier pointers.
        std::memset(q, 0, sizeof *q);
        std::memcpy(q->peerAddress, address, sizeof q->peerAddress);
    }
    *record = q;
    if (created != nullptr) *created = isNew;
    return STATUS_SUCCESS;
}

// Directions 0 and 3 share slot 1, and every other value uses slot 0.
ULONG prvhqosDirToSlot(ULONG direction) { return direction == 0 || direction == 3 ? 1 : 0; }

NTSTATUS prvhqosGetStreamDirection(const QOS_STA_RECORD* record, ULONG tid, ULONG* slot) {
    if (record == nullptr || slot == nullptr || tid >= HQOS_NUM_TIDS) return STATUS_UNSUCCESSFUL;
    // Slot 1 is tried first, so it wins when both slots of the TID are in use.
    constexpr ULONG kSlotOrder[2] = {1, 0};
    for (ULONG k : kSlotOrder)
        if (record->tid[tid].ts[k].state != QOS_TS_STATE_IDLE) {
            *slot = k;
            return STATUS_SUCCESS;
        }
    return STATUS_UNSUCCESSFUL;
}

// ---- QoS timer --------------------------------------------------------------------------------------------
NTSTATUS hqosSetQosTimer(HQOS_CONTEXT* c, CURRENT_FLOW* flow, ULONG periodTu, ULONG on) {
    if (on) {
        if (c->qosTimerRunning || periodTu == 0) return STATUS_SUCCESS;
        const NTSTATUS s = cfCreateAndPostDelayedEvent(flow, HMAC_EV_QOS_TIMER, 0, nullptr, 0, periodTu * 1000 >> 10, 1);
        // Set only after the event has been posted, so a failed start can be tried again by the
        // next call.
        if (s == STATUS_SUCCESS) c->qosTimerRunning = 1;
        return s;
    }
    if (c->qosTimerRunning) {
        cfCancelDelayedEvent(flow, HMAC_EV_QOS_TIMER);
        c->qosTimerRunning = 0;
    }
    return STATUS_SUCCESS;
}

// A tick: the pending ADDBA requests' countdowns, then the streams' actions;
// with nothing left pending the timer ends.
HQOS_HANDLER(hqosHandleEvtQosTimer) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    ULONG addbaTu = 0;
    if (mibRegTblGet(c->regTbl, HMAC_REG_TU_ADDBA_FAILURE_TIMEOUT, &addbaTu) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    ULONG pending = 0;
    hqosLock(c);
    MIB_RECORD_ITERATOR* it = nullptr;
    // A timeout of 0 switches off the ADDBA countdowns only; the streams' tick below still runs.
    if (addbaTu != 0 && mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_ANY, &it, kIterTag) == STATUS_SUCCESS &&
        it != nullptr) {
        PVOID rec = nullptr;
        for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &rec); s == STATUS_SUCCESS && rec != nullptr;
             s = mibRecordIteratorMoveNext(it, &rec))
            for (ULONG t = 0; t < HQOS_NUM_TIDS; ++t)
                prvTSTimerActionBaTimeout(c, flow, static_cast<QOS_STA_RECORD*>(rec), t, &pending);
        mibRecordIteratorFree(it);
    }
    hqosUnlock(c);
    // Called after the lock is released, unlike the ADDBA countdowns, which run with it held. Both
    // add to the same pending count, so either kind of work keeps the timer alive.
    hqosTsTimerTick(c, flow, &pending);
    return pending == 0 ? hqosSetQosTimer(c, flow, 0, 0) : STATUS_SUCCESS;
}

// ---- Roam trigger ------------------------------------------------------------------------------------------
NTSTATUS hqosTriggerRoaming(HQOS_CONTEXT* c, CURRENT_FLOW* flow) {
    auto* v = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (v == nullptr) return STATUS_UNSUCCESSFUL;
    *v = kRoamTriggerQos;
    const NTSTATUS s = cfCreateAndPostEvent(flow, HMAC_EV_SET_ROAMING_TRIGGER, 0, v, sizeof *v);
    if (s == STATUS_SUCCESS) c->roamTriggerArmed = 0;
    return s;
}

// Withdraws the trigger with the same value that hqosTriggerRoaming posts. It leaves
// roamTriggerArmed alone, so removal by itself does not allow a new trigger.
NTSTATUS hqosRemoveRoamingTrigger(HQOS_CONTEXT*, CURRENT_FLOW* flow) {
    auto* v = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (v == nullptr) return STATUS_UNSUCCESSFUL;
    *v = kRoamTriggerQos;
    return cfCreateAndPostEvent(flow, HMAC_EV_REMOVE_ROAMING_TRIGGER, 0, v, sizeof *v);
}

// Builds a missed-beacons notification by hand and posts it as a status indication. The layout is
// a 4-byte length word, a 4-byte header and four ULONGs.
HQOS_HANDLER(hqosHandleEvtOidQosRoamTrig) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    auto* block = static_cast<UCHAR*>(cfAllocate(flow, kMissedBeaconsBlock));
    if (block == nullptr) return STATUS_WLAN_NO_MEMORY;
    std::memset(block, 0, kMissedBeaconsBlock);
    // The 4 header bytes plus the 16 body bytes; the length word does not count itself.
    const ULONG lengthWord = 20;
    std::memcpy(block, &lengthWord, sizeof lengthWord);
    UCHAR* header = block + sizeof lengthWord;
    header[0] = kNtfyMissedBeacons;
    const USHORT sequence = kNtfySequenceFlag;
    std::memcpy(header + 2, &sequence, sizeof sequence);
    const ULONG body[4] = {kMissedBeaconsCount, kMissedBeaconsCount, kMissedBeaconsCount, 0};
    std::memcpy(header + 4, body, sizeof body);
    auto* indication = static_cast<HMAC_STATUS_INDICATION*>(cfAllocate(flow, sizeof(HMAC_STATUS_INDICATION)));
    if (indication == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    indication->status = 0;
    // The indication starts at the header, past the length word.
    indication->buffer = header;
    indication->length = kMissedBeaconsBlock;
    return cfCreateAndPostEvent(flow, HMAC_EV_CONSEC_MISSED_BCONS, 0, indication, sizeof *indication);
}

// ---- CCX traffic-stream metrics request ---------------------------------------------------------------------
namespace {
// An LLC/SNAP header: AA AA 03, a three-byte OUI and a two-byte protocol number. A frame must
// match all eight bytes to be looked at further.
constexpr UCHAR kIappSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
constexpr ULONG kIappMinBody = 52;  // more than 51 bytes
constexpr UCHAR kIappTypeRm = 0x32, kIappSubtypeRequest = 0x81, kElementTsm = 0x27, kTsmRequestType = 7;
constexpr ULONG kTsmFieldsEnd = 52;  // the 16-bit fields run to byte 51

void prvSwap16(UCHAR* at) {
    const UCHAR t = at[0];
    at[0] = at[1];
    at[1] = t;
}
// Reads little-endian, so a field sent in network order must go through prvSwap16 first: the bytes
// 00 27 become 27 00 and then read as 0x0027.
USHORT prvGet16(const UCHAR* at) { return static_cast<USHORT>(at[0] | at[1] << 8); }
}  // namespace

// Recognizes a traffic-stream metrics request and converts its 16-bit fields in place. Frames that
// are not such a request are not errors: apart from bad arguments or a short event, every path
// returns success.
HQOS_HANDLER(hqosHandleCcxFrameData) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    // The shape of the event payload, declared locally. The body is reached through a pointer, so
    // its length has to be checked separately from the event's.
    struct Record {
        PVOID info;
        UCHAR* header;
        UCHAR* body;
        ULONG bodyLength;
    };
    if (event->payload == nullptr || event->length < sizeof(Record)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* r = static_cast<const Record*>(event->payload);
    UCHAR* b = r->body;
    // Every field read lies inside the body.
    if (b == nullptr || r->bodyLength < kIappMinBody || r->bodyLength < kTsmFieldsEnd) return STATUS_SUCCESS;
    // Tested before any swap, so a frame of another kind is left as it was received. The word at
    // 24 is compared with 0, which reads the same in either byte order.
    if (std::memcmp(b, kIappSnap, sizeof kIappSnap) != 0 || b[10] != kIappTypeRm || b[11] != kIappSubtypeRequest ||
        prvGet16(b + 24) != 0)
        return STATUS_SUCCESS;
    constexpr ULONG kHeaderFields[4] = {8, 26, 28, 30};
    // Swaps the body itself, not a copy. The reads at 26 and 30 below depend on it, and a second
    // pass over the same body would undo it.
    for (ULONG at : kHeaderFields) prvSwap16(b + at);
    const USHORT up = prvGet16(b + 30);
    if (prvGet16(b + 26) != kElementTsm) return STATUS_SUCCESS;
    // User priorities run from 0 to 7, so a larger value is logged and the frame dropped.
    if (up >= 8) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    if (b[33] != kTsmRequestType) return STATUS_SUCCESS;
    // Covers the eight fields at 36, 38 and so on up to 50. The last swap touches byte 51, which
    // the length check at the top guarantees to be present.
    for (ULONG at = 36; at + 2 <= kTsmFieldsEnd; at += 2) prvSwap16(b + at);
    // No stream is ever admitted: the metrics fields have no stream to go to.
    return STATUS_SUCCESS;
}
