// The CCX service: construction, the access points' CCX versions, the
// (re)association elements, the association response, the cell power limit at
// connection start, the information OIDs and the legacy BSSID-list elements.
#include "hmac/hmacccx/hmacccx.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtlist.h"
#include "hmac/hmacspectrum/hmeasureutil.h"
#include "hmac/hmactgh/hmactgh.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "wvx/ndisoid.h"

namespace {

NTSTATUS hccxHandleHaltEvent(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    return s == nullptr ? STATUS_WLAN_BAD_PARAMETER : STATUS_SUCCESS;
}
NTSTATUS hccxHandleCleanup(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) { return hccxHandleHaltEvent(s, flow, e); }

// Routes each event to its handler. Some handlers serve several events and tell them apart by
// event->id, as hccxHandleCcxSet and hccxHandleKeepAlive do. HMAC_EV_INIT is not in the table
// because hccxAddService registers it separately.
constexpr FP_EVENT_TABLE_ROW kCcxHandlers[] = {
    {HMAC_EV_HALT, hccxHandleHaltEvent},
    {HMAC_EV_CLEANUP, hccxHandleCleanup},
    {HMAC_EV_NIC_SETUP_COMPLETE, hccxHandleSetupComplete},
    {HMAC_EV_RESET_COMPLETE, hccxHandleResetComplete},
    {HMAC_EV_TX_ASSOC_REQ_FILL, hCcxHandleAssocReqFill},
    {HMAC_EV_TX_REASSOC_REQ_FILL, hCcxHandleAssocReqFill},
    {HMAC_EV_OID_ZELVO_GET_CISCO_VERSION, hccxHandleGetCiscoVersion},
    {HMAC_EV_OID_ZELVO_CISCO_ENCRYPT_EAP_PKTS, hccxHandleCcxSet},
    {HMAC_EV_OID_ZELVO_CISCO_CWMIN_CWMAX, hccxHandleCcxSet},
    {HMAC_EV_OID_ZELVO_CISCO_TPC, hccxHandleCcxSet},
    {HMAC_EV_OID_ZELVO_CISCO_ASSISTED_ROAMING, hccxHandleCcxSet},
    {HMAC_EV_OID_ZELVO_CISCO_CCX_VERSION, hccxHandleCcxSet},
    {HMAC_EV_OID_ZELVO_CISCO_QoS_PARAMETER_SET_IE, hccxHandleCcxSet},
    {HMAC_EV_OID_ZELVO_GET_CURRENT_POWER, hccxHandleGetTxPower},
    {HMAC_EV_OID_ZELVO_GET_POWER_LEVEL, hccxHandleGetPowerLevel},
    {HMAC_EV_RX_DATA_FRAME, hccxHandleRxDataFrame},
    {HMAC_EV_CCX_FRAME_DATA, hccxHandleCcxFrameData},
    {HMAC_EV_BSS_ENTRY_CHANGED, hccxHandleBssEntryChange},
    {HMAC_EV_RX_ASSOC_RESP, hccxHandleAssocResp},
    {HMAC_EV_RX_REASSOC_RESP, hccxHandleAssocResp},
    {HMAC_EV_CONNECTION_TERMINATED, hccxHandleConnectionTerminated},
    {HMAC_EV_SUSPEND, hccxHandleConnectionTerminated},
    {HMAC_EV_ASSOCIATION_SUCCESS, hccxHandleKeepAlive},
    {HMAC_EV_KEEP_ALIVE, hccxHandleKeepAlive},
    {HMAC_EV_OID_SET_CLIENTNAME_TO_CISCOAP, hccxHandleMachineNameSet},
    {HMAC_EV_OID_GET_CISCOACU_PARAMS, hccxHandleGetCiscoAcuParams},
    {HMAC_EV_ATTEMPT_TO_CONNECT, hCcxHandleAttemptToConnect},
    {HMAC_EV_OID_ZELVO_CCX_SDK_SEND_PACKET, hccxHandleCcxSet},
    {HMAC_EV_CCX_PACKET_SEND_COMPLETE, hccxHandleCcxPacketSendComplete},
    {HMAC_EV_OID_ZELVO_CCX_SDK_KEEP_ALIVE_REFRESH, hccxHandleCcxKeepAliveRefreshEvent},
    {HMAC_EV_S62_SDK_OVERRIDE_WATCHDOG, hCcxHandleS62SdkOverrideWatchdog},
    {HMAC_EV_OID_ZELVO_CCX_SDK_LAST_BCN_TIME, hCcxHandleGetLastBeaconTimeEvent},
    {HMAC_EV_OID_ZELVO_CCX_SDK_TSF, hCcxHandleGetSdkTsfEvent},
    {HMAC_EV_OID_SV_TX_FILTER_MODE, hCcxHandleOidSvTxFilterMode},
};
// A row added or removed stops the build until this number is changed too.
static_assert(sizeof kCcxHandlers / sizeof kCcxHandlers[0] == 34);

bool prvCcxArgs(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) { return s != nullptr && flow != nullptr && e != nullptr; }

// The OID request block of an OID event, null without one.
OID_REQUEST_BLOCK* prvCcxRequest(FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(e->payload);
}
bool prvCcxIsQuery(USHORT t) { return t == ZELVO_DEC_GET || t == ZELVO_NDIS_GET; }
bool prvCcxIsSet(USHORT t) { return t == ZELVO_DEC_SET || t == ZELVO_NDIS_SET; }
bool prvCcxIsMethod(USHORT t) { return t == 6 || t == 7; }

// The common start of an answer: counters zeroed, the buffer long enough.
NTSTATUS prvCcxAnswerRoom(OID_REQUEST_BLOCK* r, ULONG bytes) {
    // Handlers that use this helper write their answer only after it has returned STATUS_SUCCESS,
    // so an early failure leaves both counters at zero.
    if (r->bytesDone == nullptr || r->bytesNeeded == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // A short buffer is answered with the size to retry with: a 12-byte answer asked for with 8
    // bytes sets bytesNeeded to 12 and returns the length mismatch.
    if (r->length < bytes) {
        *r->bytesNeeded = bytes;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    return STATUS_SUCCESS;
}

ULONG prvCcxReg(HCCX_CONTEXT* c, ULONG row, ULONG fallback) {
    ULONG v = fallback;
    // The fallback is returned explicitly, so the result does not depend on what a failed read
    // left in v.
    if (mibRegTblGet(c->regTbl, row, &v) != STATUS_SUCCESS) return fallback;
    return v;
}

bool prvCcxLowerOrdinal(HCCX_CONTEXT* c, ULONG ordinal, ULONG* value) {
    ULONG v = 0;
    USHORT length = sizeof v;
    if (hmacAlPtQueryOrdinal(c->header.fp, ordinal, 0, &v, &length) != STATUS_SUCCESS) return false;
    *value = v;
    return true;
}

// The active (or the candidate) entry and its CCX field under the BSS table
// lock; null (the lock released) without one.
HMAC_BSS_ENTRY* prvCcxLockEntry(HCCX_CONTEXT* c, MIB_LOCK_SET* set, bool candidate, HCCX_BSS_FIELD** ccx) {
    *set = MIB_LOCK_SET{};
    // On success the table stays locked for writing, and the caller must call prvCcxUnlock. On
    // null the lock has been released or was never taken, and the caller must not unlock. The
    // returned entry and the CCX field point into the table, so they may be used only until the
    // unlock.
    set->bssTbl = c->bssTbl;
    if (c->bssTbl == nullptr || imibAquireTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS)
        return nullptr;
    PVOID record = nullptr, entry = nullptr, field = nullptr;
    // The candidate is the entry the connection attempt is working with, the active one that of
    // the current link. The callers choose by whether they run before or after the association.
    const NTSTATUS s = candidate ? mibBssTblGetCandidate(c->bssTbl, &record) : mibBssTblGetActive(c->bssTbl, &record);
    if (s != STATUS_SUCCESS || record == nullptr ||
        mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_POLICY, record, &entry) != STATUS_SUCCESS || entry == nullptr ||
        mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_CCX, record, &field) != STATUS_SUCCESS || field == nullptr) {
        imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__);
        return nullptr;
    }
    // The CCX field is optional for the caller, but a record without one was already refused
    // above.
    if (ccx != nullptr) *ccx = static_cast<HCCX_BSS_FIELD*>(field);
    return static_cast<HMAC_BSS_ENTRY*>(entry);
}
void prvCcxUnlock(HCCX_CONTEXT* c, MIB_LOCK_SET* set) { imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__); }

// The first element of the slot with the id and at least `minimum` bytes of body.
const UCHAR* prvCcxElement(IE_DESC* table, UCHAR id, UCHAR minimum) {
    // Several ids can share a slot, so the id is compared again for each node. The minimum counts
    // body bytes only, without the 2-byte header: a value that ends at offset 9 needs a minimum of
    // 8.
    const ULONG slot = utilIeSlotOfId(id);
    for (const IE_DESC_NODE* n = table[slot].head; n != nullptr; n = n->next)
        if (n->ie != nullptr && n->ie[0] == id && n->ie[1] >= minimum) return n->ie;
    return nullptr;
}

// The application's association record (MIB_VORD_ASSOC_EXTRA_IES): its byte, when it holds one.
bool prvCcxAppRecordByte(HCCX_CONTEXT* c, ULONG at, UCHAR* value, bool* tableMissing) {
    *tableMissing = c->varLenTbl == nullptr;
    if (c->varLenTbl == nullptr) return false;
    // The local record reaches exactly as far as the power byte. An offset passed in "at" must
    // therefore not exceed CCX_APP_RECORD_POWER_AT; the callers pass 0 and that constant.
    UCHAR record[CCX_APP_RECORD_POWER_AT + 1] = {};
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->varLenTbl;
    // A lock failure is reported as a missing table, so the callers fail the request and do not
    // mistake it for an application that set no record.
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) {
        *tableMissing = true;
        return false;
    }
    PVOID v = nullptr;
    bool have = false;
    if (mibOrdVarLenTblGet(c->varLenTbl, MIB_VORD_ASSOC_EXTRA_IES, &v) == STATUS_SUCCESS && v != nullptr &&
        mibRecordGetLength(v) > at) {
        std::memcpy(record, v, sizeof record);
        have = true;
    }
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    // The byte is handed out after the release, from the local copy. *value is left alone if the
    // record is absent or too short.
    if (have) *value = record[at];
    return have;
}

NTSTATUS prvhCcxSetTxPower(HCCX_CONTEXT* c, ULONG band, UCHAR channel, UCHAR limit) {
    // The band and channel go along with the limit, so the lower MAC gets a limit for one channel.
    // The fields are filled by position and must follow the order of POWER_CONSTRAINT_REQUEST.
    POWER_CONSTRAINT_REQUEST r{band, channel, CCX_POWER_KIND, limit, 0};
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_POWER_CONSTRAINTS, &r, sizeof r, &read, &needed);
}

USHORT prvCcxGet16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
// Writes the low 16 bits, low byte first, and drops the rest. Negative numbers passed as ULONG
// come out in two's complement: -90 is stored as A6 FF.
void prvCcxPut16(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------------
NTSTATUS hccxAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HCCX_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof *c, 0, CCX_CONTEXT_TAG);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The table pointers stay null until hccxHandleInitEvent fills them in. The cleared name
    // buffer also gives the strncpy below its terminating zero, since that copies at most one byte
    // less than the buffer.
    std::memset(c, 0, sizeof *c);
    std::strncpy(c->header.name, CCX_SERVICE_NAME, sizeof c->header.name - 1);
    c->header.destructor = hccxRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = id;
    // Only the init event is registered here. The other handlers need the MIB tables, and those
    // are fetched when that event arrives.
    fpRegisterEvent(fp, HMAC_EV_INIT, id, hccxHandleInitEvent);
    // A missing keep-alive timer is logged and the service is still created.
    if (fpInitializeTimerForEvent(fp, HMAC_EV_KEEP_ALIVE) != STATUS_SUCCESS) LOG_TRACE();
    *out = &c->header;
    return STATUS_SUCCESS;
}

void hccxRemoveService(SERVICE_HEADER* s) {
    if (s == nullptr) return;
    // The header is part of the context, so freeing the context frees both, and s must not be used
    // afterwards. The size matches the one allocated in hccxAddService.
    OS_MEM_FREE(ccxContext(s), sizeof(HCCX_CONTEXT), 0);
}

void hccxBssFieldCtor(PVOID field, PVOID) {
    if (field == nullptr) return;
    auto* f = static_cast<HCCX_BSS_FIELD*>(field);
    // Unknown is a value of its own here, not zero, so a new entry is not mistaken for an access
    // point that announced version 0.
    f->version = f->eleven = CCX_UNKNOWN;
}

HCCX_HANDLER(hccxHandleInitEvent) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HCCX_CONTEXT* c = ccxContext(service);
    c->mib = fpGetMib(service->fp);
    // All four tables must be there. On failure the handler returns before the event table is
    // registered, so no other CCX handler can run with a null table from here.
    if (c->mib == nullptr || mibGetBssTbl(c->mib, &c->bssTbl) != STATUS_SUCCESS ||
        mibGetRegTbl(c->mib, &c->regTbl) != STATUS_SUCCESS || mibGetOrdTbl(c->mib, &c->ordTbl) != STATUS_SUCCESS ||
        mibGetOrdVarLenTbl(c->mib, &c->varLenTbl) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG hd = 0;
    const NTSTATUS s = mibRegTblGet(c->regTbl, HMAC_REG_HD_ENABLED, &hd);
    if (s != STATUS_SUCCESS) return s;
    // The value byte of our second version element is worked out once. hCcxHandleAssocReqFill puts
    // it into the requests it fills.
    c->elevenValue = static_cast<UCHAR>(CCX_ELEVEN_VALUE | (hd == 1 ? CCX_ELEVEN_HD_BITS : 0));
    // The feature set is required, and setup fails without it. The two SDK settings below are
    // optional and fall back to 0.
    if (mibRegTblGet(c->regTbl, HMAC_REG_CCX_V4_FEATURE_SET, &c->featureSet) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    c->sdkOverride = prvCcxReg(c, HMAC_REG_CCX_V4_SDK_OVERRIDE, 0);
    c->sdkActive = prvCcxReg(c, HMAC_REG_CCX_SDK_ACTIVE, 0);
    // The setting now lives in two places. The receive and association paths test c->sdkActive,
    // while hccxHandleCcxFrameData reads this ordinal.
    mibOrdTblSet(c->ordTbl, MIB_ORD_CCX_ENABLED, c->sdkActive);
    // The watchdog event is posted only while the SDK is in use, so its timer is set up only then.
    if (c->sdkActive == 1 && fpInitializeTimerForEvent(service->fp, HMAC_EV_S62_SDK_OVERRIDE_WATCHDOG) != STATUS_SUCCESS)
        LOG_TRACE();
    c->appElements = 0;
    c->txFilterMode = 0;
    c->idleSeconds = 0;
    // Registration comes last, when the tables and settings that the handlers read are in place.
    utilRegisterEventTable(service, kCcxHandlers, sizeof kCcxHandlers / sizeof kCcxHandlers[0]);
    return STATUS_SUCCESS;
}

HCCX_HANDLER(hccxHandleResetComplete) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// ---- The access points' CCX versions -----------------------------------------------------------
void prvhCcxSetVersionSupportedByAp(const HMAC_BSS_ENTRY* entry, HCCX_BSS_FIELD* field) {
    // Both values start over as unknown, so an access point that no longer sends the elements
    // loses the versions noted earlier. If an element is repeated, the last one counts.
    field->version = field->eleven = CCX_UNKNOWN;
    for (const IE_DESC_NODE* n = entry->ieMap[CCX_VERSION_SLOT].head; n != nullptr; n = n->next) {
        const UCHAR* ie = n->ie;
        // {221, 5, OUI, type, value}: a shorter one carries no value.
        if (ie == nullptr || ie[0] != UTIL_IE_ID_VENDOR || ie[1] < CCX_VERSION_ELEMENT_LENGTH - UTIL_IE_HEADER ||
            std::memcmp(ie + UTIL_IE_HEADER, CCX_OUI, sizeof CCX_OUI) != 0)
            continue;
        // After the id, the length and three OUI bytes, the type sits at offset 5 and its value
        // follows.
        if (ie[5] == CCX_TYPE_VERSION) field->version = ie[CCX_VENDOR_VALUE_AT];
        if (ie[5] == CCX_TYPE_ELEVEN) field->eleven = ie[CCX_VENDOR_VALUE_AT];
    }
    // The second value counts only next to a version of at least CCX_MIN_VERSION_FOR_ELEVEN.
    // Without a version element, or with an older version, it is set back to unknown.
    if (field->eleven != CCX_UNKNOWN &&
        (field->version == CCX_UNKNOWN || field->version < CCX_MIN_VERSION_FOR_ELEVEN))
        field->eleven = CCX_UNKNOWN;
}

HCCX_HANDLER(hccxHandleBssEntryChange) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(MIB_BSS_KEY)) return STATUS_WLAN_BAD_PARAMETER;
    HCCX_CONTEXT* c = ccxContext(service);
    MIB_BSS_KEY key;
    // The event carries just the key and no pointer to the entry, so the record is looked up again
    // under the lock. It may be gone by then, and the handler reports failure in that case.
    std::memcpy(&key, event->payload, sizeof key);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (c->bssTbl == nullptr || imibAquireTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr, entry = nullptr, field = nullptr;
    ULONG type = 0;
    // Both fields are taken from the same record: the entry supplies the stored elements, and the
    // CCX field receives the versions found in them.
    NTSTATUS s = mibBssTblGetByBssKey(c->bssTbl, &key, &type, &record);
    if (s == STATUS_SUCCESS && record != nullptr &&
        mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_POLICY, record, &entry) == STATUS_SUCCESS &&
        mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_CCX, record, &field) == STATUS_SUCCESS && entry != nullptr &&
        field != nullptr)
        prvhCcxSetVersionSupportedByAp(static_cast<HMAC_BSS_ENTRY*>(entry), static_cast<HCCX_BSS_FIELD*>(field));
    else
        s = STATUS_UNSUCCESSFUL;
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
    return s;
}

// ---- (Re)association requests ------------------------------------------------------------------
HCCX_HANDLER(hCcxHandleAssocReqFill) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HCCX_CONTEXT* c = ccxContext(service);
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload);
    if (fill == nullptr || event->length < sizeof *fill || fill->frame.bodyEnd == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG safe = 0;
    mibOrdTblGet(c->ordTbl, MIB_ORD_SAFE_MODE_ENABLED, &safe);
    // In safe mode the request goes out without CCX elements, and that is no error.
    if (safe != 0) return STATUS_SUCCESS;
    UCHAR appByte = 0;
    bool tableMissing = false;
    const bool app = prvCcxAppRecordByte(c, 0, &appByte, &tableMissing);
    if (tableMissing) return STATUS_UNSUCCESSFUL;
    // The flag is cleared for each request that gets this far, so that an earlier association with
    // application elements does not affect how hccxHandleAssocResp treats this one.
    c->appElements = 0;
    // With the SDK active and a record of at least one byte, the application's elements take the
    // place of ours. Nothing is added here, and the flag tells the response handler to leave the
    // keep-alive period alone.
    if (c->sdkActive == 1 && app) {
        c->appElements = 1;
        return STATUS_SUCCESS;
    }
    ULONG keepAlive = 0;
    // Zero from the lower MAC is treated like a failed read, and the registry value is announced
    // in its place.
    if (!prvCcxLowerOrdinal(c, MIB_ORD_KEEP_ALIVE_PERIOD, &keepAlive) || keepAlive == 0)
        keepAlive = prvCcxReg(c, HMAC_REG_KEEP_ALIVE_PERIOD, 0);
    UCHAR name[CCX_CLIENT_NAME_BYTES];
    // If no name was stored, named is false and the element's name area is left as
    // utilAddAiroNetIe built it.
    const bool named =
        mibOrdVarLenTblGetLocked(c->mib, MIB_VORD_CCX_CLIENT_NAME, sizeof name, name) == STATUS_SUCCESS;
    MIB_LOCK_SET set;
    HCCX_BSS_FIELD* ccx = nullptr;
    // The request is meant for the access point about to be joined, so the candidate entry is used
    // here and not the active one.
    HMAC_BSS_ENTRY* entry = prvCcxLockEntry(c, &set, true, &ccx);
    if (entry == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = STATUS_SUCCESS;
    if (ccx->version != CCX_UNKNOWN && c->featureSet != CCX_FEATURE_NO_VERSION_ELEMENTS) {
        const UCHAR version[CCX_VERSION_ELEMENT_LENGTH] = {UTIL_IE_ID_VENDOR, 5, 0x00, 0x40, 0x96, CCX_TYPE_VERSION,
                                                           CCX_OWN_VERSION};
        const UCHAR eleven[CCX_VERSION_ELEMENT_LENGTH] = {UTIL_IE_ID_VENDOR, 5, 0x00, 0x40, 0x96, CCX_TYPE_ELEVEN,
                                                          c->elevenValue};
        // The second element is added only if the first one went in, so the frame does not carry
        // it without a version in front.
        s = hmfmAddIeToFill(flow, fill, version);
        if (s == STATUS_SUCCESS) s = hmfmAddIeToFill(flow, fill, eleven);
    }
    // This needs the entry's stored elements, so it runs under the table lock. The returned
    // pointer is used to patch the new element in the frame, which is why the writes below can
    // wait until after the unlock.
    UCHAR* aironet = s == STATUS_SUCCESS ? utilAddAiroNetIe(flow, entry->ieMap, &fill->frame) : nullptr;
    prvCcxUnlock(c, &set);
    // Null with a good status means that no Aironet element was added. There is nothing to patch,
    // and the request is still valid.
    if (s != STATUS_SUCCESS || aironet == nullptr) return s;
    if ((c->featureSet & CCX_FEATURE_NO_KEEP_ALIVE) == 0) aironet[CCX_AIRONET_KEEP_ALIVE_AT] = static_cast<UCHAR>(keepAlive);
    // The element's own length decides whether the name fits. A shorter element is left unchanged,
    // because the copy would run over whatever follows it.
    if (named && aironet[1] >= CCX_AIRONET_NAME_MIN_LENGTH)
        std::memcpy(aironet + CCX_AIRONET_NAME_AT, name, sizeof name);
    return STATUS_SUCCESS;
}

// ---- The association response ------------------------------------------------------------------
HCCX_HANDLER(hccxHandleAssocResp) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HCCX_CONTEXT* c = ccxContext(service);
    auto* r = static_cast<MGMT_FRAME_RX_RECORD*>(event->payload);
    if (r == nullptr || event->length < sizeof *r) return STATUS_WLAN_BAD_PARAMETER;
    // Each element's own length first: 149 carries its value at 6..9, 133 its keep-alive at 5.
    if (const UCHAR* e149 = prvCcxElement(r->ieTable, CCX_IE_149, CCX_IE_149_VALUE_AT + 4 - UTIL_IE_HEADER))
        std::memcpy(&c->element149, e149 + CCX_IE_149_VALUE_AT, sizeof c->element149);
    // The application put its own elements into the request, so the period in the response is not
    // applied here. Element 149 was already noted above, because hccxHandleGetCiscoAcuParams
    // reports it in both cases.
    if (c->appElements) return STATUS_SUCCESS;
    // Without a usable Aironet element the period stays 0 and is still handed down, so the period
    // of a previous access point does not live on.
    ULONG period = 0;
    if (const UCHAR* a = prvCcxElement(r->ieTable, UTIL_IE_ID_AIRONET, CCX_AIRONET_KEEP_ALIVE_AT + 1 - UTIL_IE_HEADER))
        period = a[CCX_AIRONET_KEEP_ALIVE_AT];
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(service->fp, OID_ZWLAN_KEEP_ALIVE_UPDATED, &period, sizeof period, &read, &needed);
}

// ---- Connection start: the cell power limit ---------------------------------------------------
UCHAR hccxCellPowerLimit(HMAC_BSS_ENTRY* entry) {
    // The first element with the right length, OUI and type decides, and later ones are ignored. A
    // limit byte of 17 is returned as 17, one with the negative bit set becomes 0, and without a
    // matching element the result is CCX_NO_POWER_LIMIT. The caller holds the table lock, because
    // the stored elements are walked here.
    const ULONG slot = utilIeSlotOfId(CCX_IE_CELL_POWER);
    for (const IE_DESC_NODE* n = entry->ieMap[slot].head; n != nullptr; n = n->next) {
        const UCHAR* e = n->ie;
        if (e == nullptr || e[0] != CCX_IE_CELL_POWER || e[1] != CCX_CELL_POWER_LENGTH) continue;
        if (e[2] != 0x00 || e[3] != 0x40 || e[4] != 0x96 || e[5] != 0x00) continue;
        const UCHAR limit = e[CCX_CELL_POWER_AT];
        return (limit & CCX_CELL_POWER_NEGATIVE) != 0 ? 0 : limit;
    }
    return CCX_NO_POWER_LIMIT;
}

HCCX_HANDLER(hCcxHandleAttemptToConnect) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HCCX_CONTEXT* c = ccxContext(service);
    UCHAR appLimit = 0;
    bool tableMissing = false;
    // The record's power byte is read before the BSS table is locked, so the two table locks are
    // not held together.
    const bool app = prvCcxAppRecordByte(c, CCX_APP_RECORD_POWER_AT, &appLimit, &tableMissing);
    if (tableMissing) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    HMAC_BSS_ENTRY* entry = prvCcxLockEntry(c, &set, true, nullptr);
    if (entry == nullptr) return STATUS_UNSUCCESSFUL;
    // A limit in the application's record wins over the access point's element, even when it is
    // the higher of the two.
    const UCHAR limit = app ? appLimit : hccxCellPowerLimit(entry);
    // Band and channel are copied out before the unlock, so the request to the lower MAC is made
    // without holding the table.
    const ULONG band = entry->key.band;
    const UCHAR channel = entry->channel;
    prvCcxUnlock(c, &set);
    // The limit is sent on every attempt, also when the access point gave none. CCX_NO_POWER_LIMIT
    // then goes down in its place, so an earlier cell's limit is not simply left standing.
    return prvhCcxSetTxPower(c, band, channel, limit);
}

// ---- Information OIDs --------------------------------------------------------------------------
HCCX_HANDLER(hccxHandleGetPowerLevel) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HCCX_CONTEXT* c = ccxContext(service);
    OID_REQUEST_BLOCK* r = prvCcxRequest(event);
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The answer is three LONGs, 12 bytes. CCX_POWER_LEVEL_BYTES must cover them, since the copy
    // at the end goes by the size of the array.
    const NTSTATUS room = prvCcxAnswerRoom(r, CCX_POWER_LEVEL_BYTES);
    if (room != STATUS_SUCCESS) return room;
    // The defaults are the answer unless all the steps below succeed. A missing candidate, a
    // failed allocation or a failed channel query does not fail the request.
    LONG minimum = CCX_POWER_LEVEL_MIN_DEFAULT, maximum = CCX_POWER_LEVEL_MAX_DEFAULT;
    ULONG band = 0;
    UCHAR channel = 0;
    MIB_LOCK_SET set;
    bool have = false;
    if (HMAC_BSS_ENTRY* e = prvCcxLockEntry(c, &set, true, nullptr)) {
        band = e->key.band;
        channel = e->channel;
        have = true;
        prvCcxUnlock(c, &set);
    }
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, HMEAS_CURRENT_BUFFER));
    if (have && buffer != nullptr &&
        hMeasureUtilQueryChannels(service->fp, band, HMEAS_SEL_CURRENT, channel, buffer, HMEAS_CURRENT_BUFFER) ==
            STATUS_SUCCESS) {
        // The query leaves its request header at the front of the buffer, and the entry for the
        // channel follows it.
        const UCHAR* entry = buffer + sizeof(CHANNEL_INFO_REQUEST);
        // The power bytes are signed. The cast turns 0xFE into -2; widened as an unsigned byte it
        // would be reported as 254.
        minimum = static_cast<signed char>(entry[HMEAS_ENTRY_MIN_POWER]);
        maximum = static_cast<signed char>(entry[HMEAS_ENTRY_MAX_POWER]);
    }
    const LONG answer[3] = {static_cast<LONG>(CCX_POWER_LEVEL_KIND), minimum, maximum};
    std::memcpy(r->buffer, answer, sizeof answer);
    *r->bytesDone = sizeof answer;
    return STATUS_SUCCESS;
}

HCCX_HANDLER(hccxHandleGetCiscoVersion) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = prvCcxRequest(event);
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const NTSTATUS room = prvCcxAnswerRoom(r, CCX_VERSION_ANSWER_BYTES);
    if (room != STATUS_SUCCESS) return room;
    auto* b = static_cast<UCHAR*>(r->buffer);
    // The version takes two bytes, low byte first, and the third byte is zero.
    prvCcxPut16(b, CCX_OWN_VERSION);
    b[2] = 0;
    *r->bytesDone = CCX_VERSION_ANSWER_BYTES;
    return STATUS_SUCCESS;
}

HCCX_HANDLER(hccxHandleGetTxPower) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = prvCcxRequest(event);
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const NTSTATUS room = prvCcxAnswerRoom(r, sizeof(ULONG));
    if (room != STATUS_SUCCESS) return room;
    ULONG power = 0;
    if (!prvCcxLowerOrdinal(ccxContext(service), MIB_ORD_TX_POWER_CURRENT, &power)) return STATUS_UNSUCCESSFUL;
    // A reading above the cap is not cut to the cap but replaced by the default maximum.
    if (power > CCX_CURRENT_POWER_CAP) power = CCX_POWER_LEVEL_MAX_DEFAULT;
    std::memcpy(r->buffer, &power, sizeof power);
    *r->bytesDone = sizeof power;
    return STATUS_SUCCESS;
}

HCCX_HANDLER(hccxHandleCcxSet) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = prvCcxRequest(event);
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Other request types are accepted without any effect, and the request block is left
    // untouched.
    if (!prvCcxIsSet(r->requestType)) return STATUS_SUCCESS;
    // The other settings routed here are accepted and ignored. Only the SDK's packet is acted
    // upon.
    if (event->id != HMAC_EV_OID_ZELVO_CCX_SDK_SEND_PACKET) return STATUS_SUCCESS;
    // The send's own status: a packet the service could not send is not reported sent.
    const NTSTATUS s = hccxHandleOidCcxSdkSendPacket(ccxContext(service), flow, static_cast<const UCHAR*>(r->buffer),
                                                     r->buffer != nullptr ? r->length : 0);
    if (s == STATUS_SUCCESS && r->bytesDone != nullptr) *r->bytesDone = r->length;
    return s;
}

HCCX_HANDLER(hccxHandleMachineNameSet) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = prvCcxRequest(event);
    if (r == nullptr || r->bytesDone == nullptr || r->bytesNeeded == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    // The checks run in a fixed order that decides the status the caller sees: unknown type,
    // missing buffer, short buffer, and only then a request that is not a set. A query with a
    // short buffer therefore gets the length mismatch, and one with enough room gets
    // STATUS_UNSUCCESSFUL.
    if (!prvCcxIsSet(r->requestType) && !prvCcxIsQuery(r->requestType) && !prvCcxIsMethod(r->requestType))
        return STATUS_WLAN_BAD_REQUEST;
    if (r->buffer == nullptr) return STATUS_BUFFER_OVERFLOW;
    if (r->length < CCX_CLIENT_NAME_BYTES) {
        *r->bytesNeeded = CCX_CLIENT_NAME_BYTES;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (!prvCcxIsSet(r->requestType)) return STATUS_UNSUCCESSFUL;
    // The stored name is what hCcxHandleAssocReqFill puts into the Aironet element, so a new name
    // shows up with the next association request.
    const NTSTATUS s =
        mibOrdVarLenTblSetLocked(ccxContext(service)->mib, MIB_VORD_CCX_CLIENT_NAME, CCX_CLIENT_NAME_BYTES, r->buffer);
    if (s != STATUS_SUCCESS) return s;
    *r->bytesDone = CCX_CLIENT_NAME_BYTES;
    return STATUS_SUCCESS;
}

HCCX_HANDLER(hccxHandleGetCiscoAcuParams) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HCCX_CONTEXT* c = ccxContext(service);
    OID_REQUEST_BLOCK* r = prvCcxRequest(event);
    if (r == nullptr || r->bytesDone == nullptr || r->bytesNeeded == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    if (prvCcxIsSet(r->requestType) || prvCcxIsMethod(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (!prvCcxIsQuery(r->requestType)) return STATUS_WLAN_BAD_REQUEST;
    // A missing buffer and a short one get the same answer here, STATUS_BUFFER_OVERFLOW with the
    // full size in bytesNeeded.
    if (r->buffer == nullptr || r->length < CCX_ACU_BYTES) {
        *r->bytesNeeded = CCX_ACU_BYTES;
        return STATUS_BUFFER_OVERFLOW;
    }
    ULONG snr = 0;
    mibOrdTblGet(c->ordTbl, MIB_ORD_LINK_SNR, &snr);
    auto* b = static_cast<UCHAR*>(r->buffer);
    MIB_LOCK_SET set;
    HCCX_BSS_FIELD* ccx = nullptr;
    HMAC_BSS_ENTRY* e = prvCcxLockEntry(c, &set, false, &ccx);
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    // Without a known CCX version there is nothing to report about this access point. The lock has
    // to be released on this path as well.
    if (ccx->version == CCX_UNKNOWN) {
        prvCcxUnlock(c, &set);
        return STATUS_UNSUCCESSFUL;
    }
    // Clears the part in front of the noise word, so a name shorter than its area is followed by
    // zeros and not by old buffer contents. The two words behind it are written further down.
    std::memset(b, 0, CCX_ACU_NOISE_AT);
    // The access point's name area, only as far as its element holds it.
    if (const UCHAR* a = prvCcxElement(e->ieMap, UTIL_IE_ID_AIRONET, 1)) {
        // The length byte leaves out the 2-byte header, while CCX_AIRONET_NAME_AT counts from the
        // start of the element. If the total ends 10 bytes past that offset, 10 bytes are copied;
        // what exceeds CCX_CLIENT_NAME_BYTES is cut.
        const ULONG total = a[1] + UTIL_IE_HEADER;
        if (total > CCX_AIRONET_NAME_AT) {
            const ULONG n = total - CCX_AIRONET_NAME_AT;
            std::memcpy(b, a + CCX_AIRONET_NAME_AT, n < CCX_CLIENT_NAME_BYTES ? n : CCX_CLIENT_NAME_BYTES);
        }
    }
    // This is the last read from the entry. After the unlock e must not be used any more.
    const LONG rssi = static_cast<LONG>(e->rssi) - CCX_RSSI_BIAS;
    prvCcxUnlock(c, &set);
    // The value was noted by hccxHandleAssocResp. If the latest response did not carry element
    // 149, this is still the one from an earlier response.
    std::memcpy(b + CCX_ACU_149_AT, &c->element149, sizeof c->element149);
    // The noise is derived as signal minus SNR: -60 with an SNR of 30 gives -90, stored as A6 FF.
    // If the SNR could not be read it counts as 0, and noise equals signal.
    prvCcxPut16(b + CCX_ACU_NOISE_AT, static_cast<ULONG>(rssi - static_cast<LONG>(snr)));
    prvCcxPut16(b + CCX_ACU_RSSI_AT, static_cast<ULONG>(rssi));
    *r->bytesDone = CCX_ACU_BYTES;
    return STATUS_SUCCESS;
}

namespace {
// The 64-bit time of the active entry's last beacon: its receive time or its time stamp.
NTSTATUS prvCcxBeaconTime(SERVICE_HEADER* service, FP_EVENT* event, bool receiveTime) {
    HCCX_CONTEXT* c = ccxContext(service);
    OID_REQUEST_BLOCK* r = prvCcxRequest(event);
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (!prvCcxIsQuery(r->requestType)) return STATUS_WLAN_BAD_REQUEST;
    // CCX_TIME_BYTES must cover a full ULONGLONG, because the copy below writes sizeof t bytes.
    const NTSTATUS room = prvCcxAnswerRoom(r, CCX_TIME_BYTES);
    if (room != STATUS_SUCCESS) return room;
    MIB_LOCK_SET set;
    HMAC_BSS_ENTRY* e = prvCcxLockEntry(c, &set, false, nullptr);
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    // The 64-bit value is read under the lock, so an update of the entry cannot change it halfway
    // through the read.
    const ULONGLONG t = receiveTime ? e->updateTime : e->beaconTsf;
    prvCcxUnlock(c, &set);
    std::memcpy(r->buffer, &t, sizeof t);
    *r->bytesDone = sizeof t;
    return STATUS_SUCCESS;
}
}  // namespace

HCCX_HANDLER(hCcxHandleGetLastBeaconTimeEvent) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    // Answers with updateTime, the time kept for the entry's last update.
    return prvCcxBeaconTime(service, event, true);
}

HCCX_HANDLER(hCcxHandleGetSdkTsfEvent) {
    if (!prvCcxArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    // Answers with beaconTsf, the time stamp carried by the beacon itself.
    return prvCcxBeaconTime(service, event, false);
}

// ---- Legacy BSSID-list elements ----------------------------------------------------------------
NTSTATUS prvhCcxCopyIe(UCHAR* buffer, ULONG* position, const UCHAR* element) {
    if (buffer == nullptr || position == nullptr || element == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG n = element[1];
    // The whole element must fit, header included. With 10 bytes left under the limit, a body of 8
    // just fits and a body of 9 is refused. On refusal neither the buffer nor the position
    // changes, so the caller can go on with another element.
    if (*position + n + UTIL_IE_HEADER > CCX_BSSID_LIST_LIMIT) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(buffer + *position, element, n + UTIL_IE_HEADER);
    *position += n + UTIL_IE_HEADER;
    return STATUS_SUCCESS;
}

namespace {

constexpr UCHAR kCcxRsnOui[3] = {0x00, 0x0F, 0xAC}, kCcxWpaOui[3] = {0x00, 0x50, 0xF2};
constexpr UCHAR kCcxIdRsn = 48;
// The zero is a placeholder for the length, which prvCcxBuildCipherElement writes when the element
// is complete.
constexpr UCHAR kCcxWpaHead[6] = {UTIL_IE_ID_VENDOR, 0, 0x00, 0x50, 0xF2, 0x01};

// Ties one bit of the profile's pairwise or key-management field to the four bytes written for it
// in the element. Rows are written in table order, so the order of a table is the order of the
// suites on offer.
struct CcxSuite {
    ULONG bit;
    UCHAR oui[3];
    UCHAR type;
};
// The RSN rows use bits 0x100 to 0x4000 and the WPA rows 0x1 to 0x80 of the same 16-bit field. One
// profile can therefore select different ciphers for the two elements.
constexpr CcxSuite kCcxRsnPairwise[] = {
    {0x100, {0x00, 0x0F, 0xAC}, 1},  {0x200, {0x00, 0x0F, 0xAC}, 5},  {0x400, {0x00, 0x0F, 0xAC}, 2},
    {0x800, {0x00, 0x0F, 0xAC}, 4},  {0x1000, {0x00, 0x40, 0x96}, 1}, {0x2000, {0x00, 0x40, 0x96}, 0},
    {0x4000, {0x00, 0x40, 0x96}, 2},
};
constexpr CcxSuite kCcxWpaPairwise[] = {
    {0x1, {0x00, 0x50, 0xF2}, 0},  {0x2, {0x00, 0x50, 0xF2}, 1},  {0x4, {0x00, 0x50, 0xF2}, 5},
    {0x8, {0x00, 0x50, 0xF2}, 2},  {0x10, {0x00, 0x50, 0xF2}, 4}, {0x20, {0x00, 0x40, 0x96}, 1},
    {0x40, {0x00, 0x40, 0x96}, 0}, {0x80, {0x00, 0x40, 0x96}, 2},
};
constexpr CcxSuite kCcxRsnAkm[] = {{0x20, {0x00, 0x40, 0x96}, 0}, {0x4, {0x00, 0x0F, 0xAC}, 1}, {0x8, {0x00, 0x0F, 0xAC}, 2}};
constexpr CcxSuite kCcxWpaAkm[] = {{0x10, {0x00, 0x40, 0x96}, 0}, {0x1, {0x00, 0x50, 0xF2}, 1}, {0x2, {0x00, 0x50, 0xF2}, 2}};
// Group codes 0 to 4 index this table and go with the RSN or WPA OUI. Codes 5 to 7 index the next
// table, less 5, and go with the CCX OUI.
constexpr UCHAR kCcxGroupTypes[5] = {0, 1, 5, 2, 4};
constexpr UCHAR kCcxGroupCcx[3] = {1, 0, 2};  // codes 5, 6, 7
constexpr UCHAR kCcxGroupSpecialBit = 0x8;

struct CcxProfile {
    ULONG k;  // key-management bits
    ULONG p;  // pairwise bits
    ULONG g;  // group code
};
CcxProfile prvCcxProfile(const UCHAR* d) {
    // The fields are packed across byte borders. With d[1] = 0x10, d[2] = 0, d[3] = 0x80 and d[4]
    // = 0x04, k is 0x08, p is 0x800 and g is 4. The high half of d[4] belongs to p, the low half
    // to g.
    return {static_cast<ULONG>(d[1] >> 1) & 0x3F,
            static_cast<ULONG>((d[2] & 0x0F) << 12 | d[3] << 4 | d[4] >> 4), static_cast<ULONG>(d[4] & 0x0F)};
}

void prvCcxPutSuite(UCHAR* at, const UCHAR* oui, UCHAR type) {
    std::memcpy(at, oui, 3);
    at[3] = type;
}

// One RSN or WPA element of the profile into `out` (at most 255 bytes of body): its total length.
ULONG prvCcxBuildCipherElement(const CcxProfile& f, bool rsn, UCHAR* out, bool* ccxPairwise) {
    // n is the write position and, at the end, the total length. For k = 8, p = 0x800 and g = 4
    // the RSN element has a header of 2, a version of 2, a group suite of 4, then a count of 2 and
    // a suite of 4 for pairwise and again for key management: 20 bytes, with a length byte of 18.
    ULONG n = 0;
    if (rsn) {
        out[n++] = kCcxIdRsn;
        out[n++] = 0;
    } else {
        std::memcpy(out, kCcxWpaHead, sizeof kCcxWpaHead);
        n = sizeof kCcxWpaHead;
    }
    prvCcxPut16(out + n, 1);
    n += 2;
    const UCHAR* base = rsn ? kCcxRsnOui : kCcxWpaOui;
    // The special bit is tested first, so codes 8 to 15 do not reach the tables. Of the rest, code
    // 4 gives type 4 of the base OUI, and code 6 gives index 1 of kCcxGroupCcx, type 0 of the CCX
    // OUI.
    if ((f.g & kCcxGroupSpecialBit) != 0)
        prvCcxPutSuite(out + n, base, rsn ? 0 : 1);
    else if (f.g < sizeof kCcxGroupTypes)
        prvCcxPutSuite(out + n, base, kCcxGroupTypes[f.g]);
    else
        prvCcxPutSuite(out + n, CCX_OUI, kCcxGroupCcx[f.g - sizeof kCcxGroupTypes]);
    n += 4;
    const CcxSuite* pairwise = rsn ? kCcxRsnPairwise : kCcxWpaPairwise;
    const ULONG pairwiseRows = rsn ? sizeof kCcxRsnPairwise / sizeof(CcxSuite) : sizeof kCcxWpaPairwise / sizeof(CcxSuite);
    // Room is left for the count, which is known only after the loop has written the selected
    // suites.
    ULONG countAt = n, count = 0;
    n += 2;
    for (ULONG i = 0; i < pairwiseRows; ++i) {
        if ((f.p & pairwise[i].bit) == 0) continue;
        prvCcxPutSuite(out + n, pairwise[i].oui, pairwise[i].type);
        n += 4;
        ++count;
        // The flag is only ever set here, not cleared, so a caller that builds both elements
        // learns whether either of them offers a CCX cipher.
        if (std::memcmp(pairwise[i].oui, CCX_OUI, 3) == 0) *ccxPairwise = true;
    }
    prvCcxPut16(out + countAt, count);
    const CcxSuite* akm = rsn ? kCcxRsnAkm : kCcxWpaAkm;
    countAt = n;
    count = 0;
    n += 2;
    // Both key-management tables have three rows, and this bound has to change along with them.
    for (ULONG i = 0; i < 3; ++i) {
        if ((f.k & akm[i].bit) == 0) continue;
        prvCcxPutSuite(out + n, akm[i].oui, akm[i].type);
        n += 4;
        ++count;
    }
    prvCcxPut16(out + countAt, count);
    // The length byte leaves out the id and itself, so it is set last, when n is final.
    out[1] = static_cast<UCHAR>(n - UTIL_IE_HEADER);
    return n;
}

}  // namespace

NTSTATUS prvhCcxRsnaAndWpaIeAdd(const UCHAR* profile, UCHAR* buffer, ULONG* position, ULONG* privacy, UCHAR* ckip) {
    const CcxProfile f = prvCcxProfile(profile);
    *privacy = 0;
    *ckip = 0;
    // Without key-management bits no element is written, and the group code and pairwise bits must
    // form a listed pair. Code 0 with bit 1 means no privacy. Code 1 with bit 2 sets privacy, and
    // code 5 with bit 32 sets privacy and the CKIP byte as well. An unlisted pair is logged and
    // leaves both at zero.
    if (f.k == 0) {
        struct Pair {
            ULONG g, p;
        };
        static constexpr Pair kPairs[] = {{0, 1}, {1, 2}, {2, 4}, {5, 32}, {6, 64}, {7, 128}};
        for (const Pair& pair : kPairs) {
            if (pair.g != f.g || pair.p != f.p) continue;
            if (pair.g == 0) return STATUS_SUCCESS;
            *privacy = 1;
            *ckip = f.g >= 5 ? CCX_AIRONET_CKIP : 0;
            return STATUS_SUCCESS;
        }
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    *privacy = 1;
    bool ccxPairwise = false;
    NTSTATUS s = STATUS_SUCCESS;
    // 2 + 2 + 4 + 2 + 7 * 4 + 2 + 3 * 4 = 52 bytes at most (WPA: 56).
    UCHAR element[64];
    // 0x2C is the union of the RSN key-management bits 0x20, 0x4 and 0x8, and 0x13 below that of
    // the WPA bits 0x10, 0x1 and 0x2. A profile with bits from both groups gets both elements, RSN
    // first.
    if ((f.k & 0x2C) != 0) {
        prvCcxBuildCipherElement(f, true, element, &ccxPairwise);
        s = prvhCcxCopyIe(buffer, position, element);
    }
    if (s == STATUS_SUCCESS && (f.k & 0x13) != 0) {
        prvCcxBuildCipherElement(f, false, element, &ccxPairwise);
        s = prvhCcxCopyIe(buffer, position, element);
    }
    *ckip = ccxPairwise ? CCX_AIRONET_CKIP : 0;
    return s;
}

// Appends elements to a list item from *length onwards, in a fixed order: the SSID, the access
// point's stored elements, the cipher elements built from the profile, the Aironet element and a
// closing vendor element. It then makes the item's capability and Privacy word agree with the
// profile. The fixed part of the item must already be filled in, and *length receives the new end.
NTSTATUS hCcxFillBssidListIes(const HMAC_BSS_ENTRY* entry, NDIS_WLAN_BSSID_EX* item, const UCHAR* profile,
                              ULONG* length, ULONG room) {
    if (entry == nullptr || item == nullptr || profile == nullptr || length == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    constexpr ULONG kSsidAt = 5;  // the profile's SSID length, the SSID after it
    // These are slots of the element map, not element ids. The ciphers are left to
    // prvhCcxRsnaAndWpaIeAdd, which builds them from the profile.
    constexpr ULONG kCopySlots[] = {2, 3, 4, 5, 6, 7, 8, 11, 18, 21, 23, 25};
    constexpr ULONG kVendorFirst = 37, kVendorLast = 48;
    auto* base = reinterpret_cast<UCHAR*>(item);
    // The list's own limit (prvhCcxCopyIe), and never past the caller's room.
    ULONG at = *length;
    auto copy = [&](const UCHAR* e) {
        // An element that does not fit is left out whole and the fill goes on, so a shorter one
        // after it can still get in. The result is therefore a list of complete elements, not
        // necessarily of all of them.
        if (e == nullptr || at + e[1] + UTIL_IE_HEADER > room) return;
        prvhCcxCopyIe(base, &at, e);
    };
    UCHAR ssid[UTIL_IE_HEADER + DOT11_SSID_MAX_LENGTH];
    // The length byte in the profile is capped at the size of the local SSID buffer before it is
    // used for the copy.
    const UCHAR ssidLength = profile[kSsidAt] <= DOT11_SSID_MAX_LENGTH ? profile[kSsidAt] : DOT11_SSID_MAX_LENGTH;
    ssid[0] = UTIL_IE_ID_SSID;
    ssid[1] = ssidLength;
    std::memcpy(ssid + UTIL_IE_HEADER, profile + kSsidAt + 1, ssidLength);
    // The SSID is taken from the profile and not from the access point's stored elements.
    copy(ssid);
    for (ULONG slot : kCopySlots)
        for (const IE_DESC_NODE* n = entry->ieMap[slot].head; n != nullptr; n = n->next) copy(n->ie);
    for (ULONG slot = kVendorFirst; slot <= kVendorLast; ++slot)
        for (const IE_DESC_NODE* n = entry->ieMap[slot].head; n != nullptr; n = n->next) copy(n->ie);
    ULONG privacy = 0;
    UCHAR ckip = 0;
    // The cipher elements are built in a buffer of their own, starting at position 0. That way
    // they pass through the same room check as the others and do not go straight into the item.
    UCHAR cipher[CCX_BSSID_LIST_ITEM_MAX];
    ULONG cipherLength = 0;
    prvhCcxRsnaAndWpaIeAdd(profile, cipher, &cipherLength, &privacy, &ckip);
    // Steps from element to element by their own length bytes. A single 20-byte element has a
    // length byte of 18, so i goes from 0 to 20 and the loop ends.
    for (ULONG i = 0; i < cipherLength; i += cipher[i + 1] + UTIL_IE_HEADER) copy(cipher + i);
    if (const IE_DESC_NODE* n = entry->ieMap[UTIL_IE_SLOT_AIRONET].head; n != nullptr && n->ie != nullptr) {
        // The element is patched in a local copy, because the entry is const and belongs to the
        // BSS table. 2 + 255 bytes hold the longest element that a one-byte length can describe.
        UCHAR aironet[UTIL_IE_HEADER + 255];
        std::memcpy(aironet, n->ie, n->ie[1] + UTIL_IE_HEADER);
        // The CKIP byte is overwritten even when ckip is 0, so the item shows what the profile
        // uses and not what the access point announced. Elements too short to have that byte are
        // copied unchanged.
        if (aironet[1] + UTIL_IE_HEADER > CCX_AIRONET_CKIP_AT) aironet[CCX_AIRONET_CKIP_AT] = ckip;
        copy(aironet);
    }
    // The closing element hands the profile's first byte on to the reader of the list.
    const UCHAR trailing[7] = {UTIL_IE_ID_VENDOR, 5, 0x00, 0x50, 0xF2, 0x05, profile[0]};
    if (at + sizeof trailing < CCX_BSSID_LIST_ITEM_MAX) copy(trailing);
    *length = at;
    // The item's capability copy and its Privacy word.
    UCHAR* capability = base + NDIS_WLAN_BSSID_EX_FIXED + 10;
    // The capability field lies 10 bytes into the fixed fields, after an 8-byte time stamp and a
    // 2-byte beacon interval. It is read and written bytewise, low byte first, so its alignment
    // does not matter.
    USHORT cap = prvCcxGet16(capability);
    // The privacy bit is set or cleared to match the profile, whatever the access point sent. The
    // other capability bits are kept.
    cap = static_cast<USHORT>(privacy ? (cap | HMFM_CAP_PRIVACY) : (cap & ~HMFM_CAP_PRIVACY));
    prvCcxPut16(capability, cap);
    std::memcpy(base + offsetof(NDIS_WLAN_BSSID_EX, Privacy), &privacy, sizeof privacy);
    return STATUS_SUCCESS;
}
