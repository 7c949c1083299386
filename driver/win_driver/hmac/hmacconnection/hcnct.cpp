// The connection manager's object, its registrations, the attempt to connect,
// medium clearing, the join, the link, the post-join step, the HT checks and
// elements, the addressing of outgoing frames, the frame-class filter, reset,
// halt and resume.
#include "hmac/hmacconnection/hcnct.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnctprv.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmactx/hmactx.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "tesk/mhiff.h"

namespace {

constexpr ULONG kLinkInfrastructure = 1;
constexpr ULONG kLinkPibss = 4;
// Subtracted from the RSSI stored in a BSS entry to get dBm: a stored 40 gives 40 - 95 = -55.
constexpr ULONG kRssiFloorDbm = 95;
// The two pairwise cipher values with which hcnctPrvIsHtConnectionAllowed accepts an HT
// connection.
constexpr ULONG kUnicastNone = 0, kUnicastCcmp = 4;
constexpr UCHAR kSmPowerSaveDisabledBss = 2;
constexpr UCHAR kHtOpNonGreenfieldBit = 0x10;  // second data byte of the HT operation element
constexpr ULONG kWevAttempt = 0, kWevAttemptValue = 3;
constexpr ULONG kConnectionPriorityPibss = 4;

}  // namespace

// ---- Small helpers ------------------------------------------------------------------------------
ULONG hcnctOrd(HCNCT_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    if (mibOrdTblGet(c->ordTable, ordinal, &v) != STATUS_SUCCESS) LOG_TRACE();
    return v;
}
NTSTATUS hcnctSetOrd(HCNCT_CONTEXT* c, ULONG ordinal, ULONG value) {
    const NTSTATUS s = mibOrdTblSet(c->ordTable, ordinal, value);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}
// Asks the lower MAC for the ordinal, while hcnctOrd reads the table of this layer. The value is
// cleared first, which matters to callers that ignore the status.
NTSTATUS hcnctLowerOrd(HCNCT_CONTEXT* c, ULONG ordinal, ULONG* value) {
    *value = 0;
    USHORT length = sizeof *value;
    return hmacAlPtQueryOrdinal(c->header.fp, ordinal, 0, value, &length);
}
// The registry table is missing until hcnctInit has run; a call before that fails with the value
// at 0.
NTSTATUS hcnctReg(HCNCT_CONTEXT* c, ULONG row, ULONG* value) {
    *value = 0;
    return c->regTable == nullptr ? STATUS_UNSUCCESSFUL : mibRegTblGet(c->regTable, row, value);
}
NTSTATUS hcnctRequest(HCNCT_CONTEXT* c, ULONG oid, PVOID buffer, ULONG length) {
    ULONG read = 0, needed = 0;
    const NTSTATUS s = hmacAlPtSetInformation(c->header.fp, oid, buffer, length, &read, &needed);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}
NTSTATUS hcnctIndicate(HCNCT_CONTEXT* c, ULONG status) {
    return hmacAlMpIndicateStatusExWithPort(c->header.fp, status, nullptr, 0, __func__, __LINE__, 0);
}

// Locks only the tables that are asked for, in one call, and fails without holding anything if one
// of them has not been fetched yet. The same set must go to hcnctUnlock. Code that already holds
// these locks must release them before it calls a function that locks for itself, as the attempt
// to connect does before hcnctPrvReassociation.
NTSTATUS hcnctLock(HCNCT_CONTEXT* c, MIB_LOCK_SET* set, bool bss, bool varLen, const char* caller) {
    std::memset(set, 0, sizeof *set);
    if (bss) set->bssTbl = c->bssTable;
    if (varLen) set->ordVarLenTbl = c->varLenTable;
    if ((bss && c->bssTable == nullptr) || (varLen && c->varLenTable == nullptr)) return STATUS_UNSUCCESSFUL;
    return imibAquireTblLock(c->mib, set, MIB_ACCESS_WRITE, caller);
}
void hcnctUnlock(HCNCT_CONTEXT* c, MIB_LOCK_SET* set, const char* caller) {
    imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, caller);
}
// The caller must hold the BSS table lock. The pointer leads into the table, so whatever is needed
// after the unlock has to be copied first; afterwards the pointer is good for a null test at most.
HMAC_BSS_ENTRY* hcnctPrvGetBssEntry(HCNCT_CONTEXT* c, const MIB_BSS_KEY* key) {
    PVOID field = nullptr;
    if (mibBssTblGetFieldByBssKey(c->bssTable, key, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}
bool hcnctHasActive(HCNCT_CONTEXT* c) {
    PVOID record = nullptr;
    return mibBssTblGetActive(c->bssTable, &record) == STATUS_SUCCESS && record != nullptr;
}

// The data is copied into flow memory before the event is posted, which is why callers can pass a
// record from their own stack. With length 0 the event goes out with a null payload.
NTSTATUS hcnctPost(CURRENT_FLOW* flow, ULONG event, const void* data, ULONG length) {
    PVOID copy = nullptr;
    if (length != 0) {
        copy = cfAllocate(flow, length);
        if (copy == nullptr) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        std::memcpy(copy, data, length);
    }
    return cfCreateAndPostEvent(flow, event, 0, copy, length);
}

NTSTATUS hcnctPostClearMedium(CURRENT_FLOW* flow, ULONG kind, ULONG band, UCHAR channel) {
    CLEAR_MEDIUM_REQUEST r{};
    r.kind = kind;
    r.band = band;
    r.channel = channel;
    return hcnctPost(flow, HMAC_EV_BSS_CLEAR_MEDIUM, &r, sizeof r);
}

// One pending per event id: a new one replaces the old.
NTSTATUS hcnctPostTimer(CURRENT_FLOW* flow, ULONG event, ULONG ms) {
    cfCancelDelayedEvent(flow, event);
    return cfCreateAndPostDelayedEvent(flow, event, 0, nullptr, 0, ms, 0);
}

// The destination is the BSSID of currentKey, so the key has to be set before a frame is
// requested. The body is copied and the caller keeps its own buffer. This only asks for the frame:
// the header addresses are written later, when hcnctHandleEvMgmtFill handles the fill event.
NTSTATUS hcnctSendFrame(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, UCHAR frameControl, const void* body, ULONG length) {
    auto* r = static_cast<MGMT_FRAME_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_REQUEST)));
    UCHAR* copy = length != 0 ? static_cast<UCHAR*>(cfAllocate(flow, length)) : nullptr;
    if (r == nullptr || (length != 0 && copy == nullptr)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(r, 0, sizeof *r);
    r->frameControl = frameControl;
    std::memcpy(r->destination, c->currentKey.bssid, sizeof r->destination);
    if (length != 0) {
        std::memcpy(copy, body, length);
        r->body = copy;
        r->bodyLength = length;
    }
    return cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, r, sizeof *r);
}

NTSTATUS hcnctPrvAuthFrame(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, USHORT algorithm, USHORT sequence) {
    const HCNCT_AUTH_BODY body{algorithm, sequence};
    return hcnctSendFrame(c, flow, HMFM_AUTH, &body, sizeof body);
}

// The answer comes back as a PHY configuration response, and hcnctHandleEvPhyConfigResp reads from
// the states what it completes. A caller must therefore set the states before the call: waiting
// for post-join for a connection or a resume, restoring after a reset.
NTSTATUS hcnctPrvSendPostJoinReq(HCNCT_CONTEXT* c) {
    USHORT aid = c->associationId;
    return hcnctRequest(c, OID_ZWLAN_POST_JOIN_REQ, &aid, sizeof aid) == STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                         : STATUS_UNSUCCESSFUL;
}

// Stable means fully down or fully up. Each combination in between belongs to a step that still
// waits for an answer, and a termination has to wait for that step.
bool hcnctIsStableStateForTermination(const HCNCT_CONTEXT* c) {
    if (c->authState == HCNCT_AUTH_IDLE) {
        UTIL_ASSERT(c->linkState == HCNCT_LINK_IDLE);
        return true;
    }
    return c->authState == HCNCT_AUTH_AUTHENTICATED && c->linkState == HCNCT_LINK_ASSOCIATED;
}

// 12 hex digits, first byte first; anything else fails.
NTSTATUS hcnctParseMac(const char* text, ULONG length, UCHAR* out) {
    if (text == nullptr) return STATUS_UNSUCCESSFUL;
    while (length > 0 && text[length - 1] == 0) --length;
    // Zero characters at the end were trimmed above, so a string stored with its terminator still
    // counts as 12.
    if (length != 12) return STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; i < 12; ++i) {
        const char ch = text[i];
        UCHAR v = 0;
        if (ch >= '0' && ch <= '9') v = static_cast<UCHAR>(ch - '0');
        else if (ch >= 'a' && ch <= 'f') v = static_cast<UCHAR>(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F') v = static_cast<UCHAR>(ch - 'A' + 10);
        else return STATUS_UNSUCCESSFUL;
        // An even digit writes the high half of the byte and clears the low half, and the odd one
        // after it fills the low half: '1' gives 0x10, then 'A' gives 0x1A. A bad digit later in
        // the text leaves the earlier bytes already written, so out is meaningful only on success.
        out[i / 2] = static_cast<UCHAR>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
    }
    return STATUS_SUCCESS;
}

// Initialisation and resume call this with the service's spin lock held, because the pending
// termination is shared with the paths that test it under that lock.
void hcnctResetPending(HCNCT_CONTEXT* c) {
    std::memset(&c->pendingTermination, 0, sizeof c->pendingTermination);
    c->pendingTermination.reason = CNCT_REASON_NONE;
    c->terminationPending = 0;
}

// ---- Registrations -----------------------------------------------------------------------------
namespace {

NTSTATUS hcnctHandleEvAttemptToConnect(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvResetInit(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvResetComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvMgmtFill(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvRxCnctPort(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctRegisterToConctPort(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvTxProbeReqFill(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvClearMediumIndication(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvPanMediumBusy(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvPhyConfigResp(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvAddLinkResp(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvTxPacketHdr(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvSuspend(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }
NTSTATUS hcnctHandleEvResume(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvHalt(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);

// Registered at initialisation in every mode.
const FP_EVENT_TABLE_ROW kInitRows[] = {
    {HMAC_EV_ATTEMPT_TO_CONNECT, hcnctHandleEvAttemptToConnect},
    {HMAC_EV_RESET_INIT, hcnctHandleEvResetInit},
    {HMAC_EV_RESET_COMPLETE, hcnctHandleEvResetComplete},
    {HMAC_EV_DISCNCT_MISSED_BCONS, hcnctHandleEvDiscnctMissedBcons},
    {HMAC_EV_HT_CHANNEL_MODE_CHANGED, hcnctHandleEvHtChannelModeChanged},
    {HMAC_EV_OID_GEN_MEDIA_CONNECT_STATUS, hcnctHandleEvOidMediaConnectStatus},
    {HMAC_EV_OID_802_11_ASSOCIATION_INFORMATION, hcnctHandleEvOidAssociationInfo},
    {HMAC_EV_RX_CNCT_PORT, hcnctHandleEvRxCnctPort},
    {HMAC_EV_CONNECTION_TERMINATED, hcnctRegisterToConctPort},
    {HMAC_EV_DEAUTH_FRAME_WATCHDOG, hcnctHandleEvDeauthFrameWatchdog},
    {HMAC_EV_RX_ACTION_HT, hcnctHandleEvtActionFrameRecieved},
    {HMAC_EV_PROBE_REQ_FILL, hcnctHandleEvTxProbeReqFill},
    {HMAC_EV_INDICATE_DISCONNECT, hcnctHandleEvIndicateDisconnect},
    {HMAC_EV_RESET_WD_EXPIRED_CNCT, hcnctHandleEvResetWdExpired},
};
// Registered at initialisation in modes 1 and 2 only.
const FP_EVENT_TABLE_ROW kInitConnectedModeRows[] = {
    {HMAC_EV_TERMINATE_CONNECTION, hcnctHandleEvTerminateConnection},
    {HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, hcnctHandleEvPrepareToTerminateConnection},
    {HMAC_EV_MGMT_FILL, hcnctHandleEvMgmtFill},
    {HMAC_EV_ENUM_ASSOCIATION_INFO_BSS, hcnctHandleEvEnumAssociationInfoBSS},
    {HMAC_EV_OID_ZELVO_11N_MODE, hcnctHandleEvOid11nMode},
    {HMAC_EV_OID_ZELVO_11N_CHANNEL_MODE_52, hcnctHandleOid11nChannelMode52},
    {HMAC_EV_OID_ZELVO_11N_CHANNEL_MODE_24, hcnctHandleOid11nChannelMode24},
    {HMAC_EV_OID_ZELVO_11N_FAT_CHANNEL_INTOLERANT, hcnctHandleOid11nFatChannelIntolerant},
};
// Registered per connection (modes 1 and 2); all but 512 leave for another mode.
const FP_EVENT_TABLE_ROW kConnectionRows[] = {
    {HMAC_EV_TERMINATE_CONNECTION, hcnctHandleEvTerminateConnection},
    {HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, hcnctHandleEvPrepareToTerminateConnection},
    {HMAC_EV_MEDIUM_CLEARED, hcnctHandleEvClearMediumIndication},
    {HMAC_EV_FLUSH_COMPLETE, hcnctHandleEvClearMediumIndication},
    {HMAC_EV_CLEAR_MEDIUM_INDICATION, hcnctHandleEvClearMediumIndication},
    {HMAC_EV_PHY_CONFIG_RESP, hcnctHandleEvPhyConfigResp},
    {HMAC_EV_ADD_LINK_RESP, hcnctHandleEvAddLinkResp},
    {HMAC_EV_TX_AUTH_REQ_FILL, hcnctHandleEvTxAuthReqFill},
    {HMAC_EV_TX_ASSOC_REQ_FILL, hcnctHandleEvTxAssocReqFill},
    {HMAC_EV_TX_REASSOC_REQ_FILL, hcnctHandleEvTxAssocReqFill},
    {HMAC_EV_ASSOC_REQ_FILL_COMPLETE, hcnctHandleEvAssocReqFillComplete},
    {HMAC_EV_REASSOC_REQ_FILL_COMPLETE, hcnctHandleEvReassocReqFillComplete},
    {HMAC_EV_TX_DISASSOC_REQ_FILL, hcnctHandleEvTxDisassocReqFill},
    {HMAC_EV_TX_DEAUTH_REQ_FILL, hcnctHandleEvTxDeauthReqFill},
    {HMAC_EV_ACTION_DLS_FILL, hcnctHandleEvActionDlsFill},
    {HMAC_EV_RX_AUTH_RESP, hcnctHandleEvRxAuthResp},
    {HMAC_EV_RX_ASSOC_RESP, hcnctHandleEvRxAssocResp},
    {HMAC_EV_RX_REASSOC_RESP, hcnctHandleEvRxAssocResp},
    {HMAC_EV_ACTION_ON_ASSOC_COMPLETE, hcnctHandleEvActionOnAssocComplete},
    {HMAC_EV_RX_DEAUTH, hcnctHandleEvRxDisassocReq},
    {HMAC_EV_RX_DISASSOC, hcnctHandleEvRxDisassocReq},
    {HMAC_EV_TX_MGMT_COMPLETE, hcnctHandleEvTxMgmtComplete},
    {HMAC_EV_TX_PACKET_HDR, hcnctHandleEvTxPacketHdr},
    {HMAC_EV_MGMT_FILL, hcnctHandleEvMgmtFill},
    {HMAC_EV_CNCT_AUTH_RESP_TIMEOUT, hcnctHandleEvTimerExpired},
    {HMAC_EV_CNCT_ASSOC_RESP_TIMEOUT, hcnctHandleEvTimerExpired},
    {HMAC_EV_CNCT_CONNECT_TIMEOUT, hcnctHandleEvTimerExpired},
    {HMAC_EV_SUSPEND, hcnctHandleEvSuspend},
    {HMAC_EV_SUSPEND_LINK, hcnctHandleEvSuspendLink},
    {HMAC_EV_RESUME, hcnctHandleEvResume},
    {HMAC_EV_HALT, hcnctHandleEvHalt},
    {HMAC_EV_PHY_STATE_CHANGED, hcnctHandleEvPhyStateChanged},
    {HMAC_EV_PHY_STATE_CHANGE, hcnctHandleEvPhyStateChanged},
    {HMAC_EV_PHY_STATE_CHANGED_OWNERSHIP, hcnctHandleEvPhyStateChanged},
    {HMAC_EV_OID_ZELVO_PREAMBLE_MODE, hcnctHandleEvOidfPreambleMode},
    {HMAC_EV_RX_CNCT_PORT, hcnctHandleEvRxCnctPort},
};
// Takes the array by reference, so the row count follows the table when rows are added, and a
// plain pointer does not compile.
template <ULONG N>
constexpr ULONG prvCount(const FP_EVENT_TABLE_ROW (&)[N]) { return N; }

// The service's delayed events. hcnctAddService sets up a timer for each of them before any
// handler can post one.
constexpr ULONG kTimers[] = {HMAC_EV_CNCT_AUTH_RESP_TIMEOUT, HMAC_EV_CNCT_ASSOC_RESP_TIMEOUT,
                             HMAC_EV_CNCT_CONNECT_TIMEOUT, HMAC_EV_DEAUTH_FRAME_WATCHDOG,
                             HMAC_EV_INDICATE_DISCONNECT};

}  // namespace

void hcnctRegisterPerConnection(HCNCT_CONTEXT* c) {
    utilRegisterEventTable(&c->header, kConnectionRows, prvCount(kConnectionRows));
    // Registered outside the table, so hcnctUnregisterPerConnection, which works from the table,
    // does not remove it.
    fpRegisterEvent(c->header.fp, HMAC_EV_PAN_MEDIUM_BUSY, c->header.serviceIndex, hcnctHandleEvPanMediumBusy);
}
// Several events, such as HMAC_EV_RX_CNCT_PORT and HMAC_EV_MGMT_FILL, are both in the connection
// table and in one of the initialisation tables. Removing the connection rows takes those away as
// well, so the initialisation tables are registered again afterwards.
void hcnctUnregisterPerConnection(HCNCT_CONTEXT* c) {
    utilUnregisterEventTable(&c->header, kConnectionRows,
                             prvCount(kConnectionRows));
    // The initialisation's own registrations stay.
    utilRegisterEventTable(&c->header, kInitRows, prvCount(kInitRows));
    // This flag keeps the mode found at initialisation. connectionMode cannot be used here,
    // because the attempt to connect has overwritten it with the mode of the chosen entry.
    if (c->initConnectedMode)
        utilRegisterEventTable(&c->header, kInitConnectedModeRows,
                               prvCount(kInitConnectedModeRows));
}

// ---- Construction and initialisation -------------------------------------------------------------
namespace {

// Copies out four words: both states, the saved link state and the mode. If the room is under 16
// bytes, nothing is written, the written count is left alone and the result is still success.
NTSTATUS prvHcnctDataCollectorCb(PVOID context, PVOID buffer, ULONG room, USHORT* written, ULONG) {
    auto* c = static_cast<HCNCT_CONTEXT*>(context);
    const ULONG record[4] = {c != nullptr ? c->authState : 0, c != nullptr ? c->linkState : 0,
                             c != nullptr ? c->savedLinkState : 0, c != nullptr ? c->connectionMode : 0};
    if (c == nullptr || buffer == nullptr || written == nullptr || room < sizeof record) return STATUS_SUCCESS;
    std::memcpy(buffer, record, sizeof record);
    *written = sizeof record;
    return STATUS_SUCCESS;
}

// Priorities 1 and 2 both give infrastructure and 4 gives PIBSS. Others, such as 0 or 3, give no
// mode, and then the connected-mode rows are not registered.
ULONG prvModeOfPriority(ULONG priority) {
    if (priority == 1 || priority == 2) return HCNCT_MODE_INFRASTRUCTURE;
    if (priority == kConnectionPriorityPibss) return HCNCT_MODE_PIBSS;
    return HCNCT_MODE_NONE;
}
bool prvConnectedMode(const HCNCT_CONTEXT* c) {
    return c->connectionMode == HCNCT_MODE_INFRASTRUCTURE || c->connectionMode == HCNCT_MODE_PIBSS;
}

}  // namespace

// Runs on HMAC_EV_INIT and again from hcnctHandleEvResetComplete after a full reset, so each step
// has to work a second time on a context that has been in use.
NTSTATUS hcnctInit(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
    c->mib = fpGetMib(s->fp);
    if (c->mib == nullptr || mibGetBssTbl(c->mib, &c->bssTable) != STATUS_SUCCESS ||
        mibGetOrdTbl(c->mib, &c->ordTable) != STATUS_SUCCESS ||
        mibGetOrdVarLenTbl(c->mib, &c->varLenTable) != STATUS_SUCCESS ||
        mibGetRegTbl(c->mib, &c->regTable) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // The table pointers are stored in the service header as well, from which prvJoinDone takes
    // the string table.
    s->mib = c->mib;
    s->bssTbl = c->bssTable;
    s->ordTbl = c->ordTable;
    s->ordVarLenTbl = c->varLenTable;
    s->regTbl = c->regTable;
    // The result is not checked, because the string table is optional: without it prvJoinDone
    // falls back to the default peer address.
    mibGetRegStrTbl(c->mib, &s->regStrTbl);
    // 1 stands for disconnected here; prvAssociationComplete writes 0 just before it indicates the
    // connection.
    hcnctSetOrd(c, MIB_ORD_MEDIA_CONNECT_STATUS, 1);
    c->scanMediumCleared = c->txFlushed = c->panMediumCleared = 0;
    NdisAcquireSpinLock(&c->lock);
    hcnctResetPending(c);
    NdisReleaseSpinLock(&c->lock);
    ULONG priority = 0;
    const NTSTATUS r = hcnctReg(c, HMAC_REG_CONNECTION_PRIORITY, &priority);
    if (r != STATUS_SUCCESS) return r;
    c->connectionMode = prvModeOfPriority(priority);
    // Until an association completes, the connected MAC address reads as all zeros;
    // prvAssociationComplete replaces it with the BSSID.
    const UCHAR zero[6] = {};
    // The call is made inside UTIL_ASSERT, so the macro has to evaluate its argument in each
    // build. The same holds for the other calls wrapped this way, here and in the HT element.
    UTIL_ASSERT(mibOrdVarLenTblSetLocked(c->mib, MIB_VORD_CNCT_MAC_ADDRESS, sizeof zero, zero) == STATUS_SUCCESS);
    UTIL_ASSERT(hcnctSetOrd(c, MIB_ORD_SAFE_MODE_ENABLED, 0) == STATUS_SUCCESS);
    ULONG intolerant = 0;
    UTIL_ASSERT(hcnctReg(c, HMAC_REG_FAT_CHANNEL_INTOLERANT, &intolerant) == STATUS_SUCCESS);
    hcnctSetOrd(c, MIB_ORD_FAT_CHANNEL_INTOLERANT, intolerant);
    utilRegisterEventTable(s, kInitRows, prvCount(kInitRows));
    c->initConnectedMode = prvConnectedMode(c) ? 1 : 0;
    if (c->initConnectedMode)
        utilRegisterEventTable(s, kInitConnectedModeRows,
                               prvCount(kInitConnectedModeRows));
    // After a reset an earlier delayed event may still be waiting. It is cancelled first, so that
    // a single one is pending and its time counts from this initialisation.
    cfCancelDelayedEvent(flow, HMAC_EV_INDICATE_DISCONNECT);
    return cfCreateAndPostDelayedEvent(flow, HMAC_EV_INDICATE_DISCONNECT, 0, nullptr, 0, HCNCT_INDICATE_DISCONNECT_MS, 1);
}

void hcnctRemoveService(SERVICE_HEADER* s) {
    if (s == nullptr) return;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof(HCNCT_CONTEXT), 0);
}

namespace {
void prvRemove(SERVICE_HEADER* s) { hcnctRemoveService(s); }
}  // namespace

// Sets up just enough for the service to receive events: the zeroed context, its lock, the timers,
// the dump callback and two registrations. The other handlers are registered by hcnctInit, once
// the tables and the mode are known. The out pointer is written only on success.
NTSTATUS hcnctAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    HCNCT_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(HCNCT_CONTEXT), 0, HCNCT_CONTEXT_TAG);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(c, 0, sizeof *c);
    c->header.serviceIndex = id;
    c->header.fp = fp;
    std::strncpy(c->header.name, HCNCT_SERVICE_NAME, sizeof c->header.name - 1);
    c->header.destructor = prvRemove;
    NdisAllocateSpinLock(&c->lock);
    fpRegisterEvent(fp, HMAC_EV_INIT, id, hcnctInit);
    c->terminationPending = 0;
    for (ULONG t : kTimers)
        if (fpInitializeTimerForEvent(fp, t) != STATUS_SUCCESS) LOG_TRACE();
    if (fp->dumpCollector != nullptr) fp->dumpCollector->slots[MDC_SLOT_HMAC_CONNECTION] = {prvHcnctDataCollectorCb, c};
    // Also in the initialisation table, but registered here as well, so a probe request can reach
    // the handler before HMAC_EV_INIT. The handler recognises that case by the missing ordinal
    // table.
    fpRegisterEvent(fp, HMAC_EV_PROBE_REQ_FILL, id, hcnctHandleEvTxProbeReqFill);
    *out = &c->header;
    return STATUS_SUCCESS;
}

// ---- Attempt to connect ------------------------------------------------------------------------
namespace {

// The extra elements stored for another BSSID than the candidate's go.
NTSTATUS prvCheckExtraIes(HCNCT_CONTEXT* c) {
    PVOID value = nullptr;
    if (mibOrdVarLenTblGet(c->varLenTable, MIB_VORD_ASSOC_EXTRA_IES, &value) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (value == nullptr) return STATUS_SUCCESS;
    const ULONG length = mibRecordGetLength(value);
    PVOID record = nullptr;
    if (mibBssTblGetCandidate(c->bssTable, &record) != STATUS_SUCCESS || record == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    PVOID field = nullptr;
    if (mibBssTblGetFld(c->bssTable, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS || field == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    // The blob begins with a ULONG, and the BSSID the elements are meant for follows at bytes 4 to
    // 9. It must therefore be at least 10 bytes long before the compare may read it.
    const auto* e = static_cast<const HMAC_BSS_ENTRY*>(field);
    // A blob too short to name its BSSID names none.
    const bool same = length >= sizeof(ULONG) + 6 && std::memcmp(static_cast<UCHAR*>(value) + sizeof(ULONG), e->key.bssid, 6) == 0;
    if (!same) mibOrdVarLenTblSet(c->varLenTable, MIB_VORD_ASSOC_EXTRA_IES, 0, nullptr);
    return STATUS_SUCCESS;
}

// Works on a copy of the entry, so it needs no table lock. The record starts zeroed and the SSID
// is cut to the room in it, so a shorter SSID is followed by zeros.
void prvHcnctWevAtc(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, const HMAC_BSS_ENTRY* e) {
    HCNCT_WEV_ATTEMPT r{};
    std::memcpy(r.bssid, e->key.bssid, sizeof r.bssid);
    const ULONG n = e->key.ssidLength < sizeof r.ssid ? e->key.ssidLength : sizeof r.ssid;
    std::memcpy(r.ssid, e->key.ssid, n);
    r.channel = e->channel;
    r.rssi = e->linkRssi;
    utilIndicateWev(c->header.fp, flow, c->ordTable, &r, sizeof r, kWevAttempt, kWevAttemptValue);
}

// Handles an attempt made while an active entry exists. Only two starting points are accepted:
// fully associated, where the current key is kept as the previous one, or fully idle. In between,
// another attempt is still waiting for an answer and this one is refused.
NTSTATUS hcnctPrvReassociation(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key) {
    if (hcnctSuspended(c)) return STATUS_SUCCESS;
    if (c->authState == HCNCT_AUTH_AUTHENTICATED && c->linkState == HCNCT_LINK_ASSOCIATED)
        c->previousKey = c->currentKey;
    else if (c->authState != HCNCT_AUTH_IDLE || c->linkState != HCNCT_LINK_IDLE)
        return STATUS_UNSUCCESSFUL;
    c->currentKey = *key;
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const HMAC_BSS_ENTRY* e = hcnctPrvGetBssEntry(c, key);
    if (e != nullptr) c->channel = e->channel;
    hcnctUnlock(c, &set, __func__);
    if (e == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    // The states are set before the request is posted, because hcnctHandleEvClearMediumIndication
    // drops indications that arrive when nothing is waiting for them.
    hcnctSetStates(c, HCNCT_AUTH_WAIT_MEDIUM, HCNCT_LINK_IDLE);
    return hcnctPostClearMedium(flow, CLEAR_MEDIUM_REASSOCIATE, key->band, c->channel);
}

NTSTATUS hcnctHandleEvAttemptToConnect(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(MIB_BSS_KEY)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (hcnctSuspended(c)) return STATUS_SUCCESS;
    MIB_BSS_KEY key;
    std::memcpy(&key, e->payload, sizeof key);
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, true, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (prvCheckExtraIes(c) != STATUS_SUCCESS) {
        hcnctUnlock(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    // Cleared for each attempt and set below only if the target is the entry that is already
    // active. prvAssociationComplete clears it again.
    c->activeEntryHeld = 0;
    // An active entry turns the attempt into a reassociation. The key is first checked to be in
    // the table, and the lock is released before hcnctPrvReassociation, which takes it again
    // itself.
    if (hcnctHasActive(c)) {
        ULONG type = 0;
        PVOID record = nullptr;
        if (mibBssTblGetByBssKey(c->bssTable, &key, &type, &record) != STATUS_SUCCESS) {
            hcnctUnlock(c, &set, __func__);
            return STATUS_UNSUCCESSFUL;
        }
        if (mibBssTblIsActiveKey(c->bssTable, &key)) c->activeEntryHeld = 1;
        hcnctUnlock(c, &set, __func__);
        return hcnctPrvReassociation(c, flow, &key);
    }
    c->currentKey = key;
    const HMAC_BSS_ENTRY* entry = hcnctPrvGetBssEntry(c, &key);
    if (entry == nullptr) {
        hcnctUnlock(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    // From here the mode is that of the chosen entry and no longer the one derived from the
    // connection priority.
    c->connectionMode = entry->mode;
    c->channel = entry->channel;
    // Copied so that the attempt can be reported after the lock has been released.
    const HMAC_BSS_ENTRY copy = *entry;
    hcnctUnlock(c, &set, __func__);
    prvHcnctWevAtc(c, flow, &copy);
    // The entry belongs to a mode this service does not run, so it takes back its per-connection
    // handlers and leaves the attempt alone, with success as the result.
    if (!prvConnectedMode(c)) {
        hcnctUnregisterPerConnection(c);
        return STATUS_SUCCESS;
    }
    UTIL_ASSERT(c->terminationPending == 0);
    // Registered before the medium is asked for, because the three indications that answer the
    // request are rows of this table.
    hcnctRegisterPerConnection(c);
    if (c->authState != HCNCT_AUTH_IDLE) return STATUS_UNSUCCESSFUL;
    c->authState = HCNCT_AUTH_WAIT_MEDIUM;
    return hcnctPostClearMedium(flow, CLEAR_MEDIUM_CONNECT, key.band, c->channel);
}

// ---- Medium clearing and join ------------------------------------------------------------------
NTSTATUS hcnctPrvMediumCleared(HCNCT_CONTEXT* c, CURRENT_FLOW* flow);

// Gathers three signals that may come in any order: the transmit flush, the PAN side and the scan
// side. Only the one that completes the set goes on to hcnctPrvMediumCleared. Connecting and
// terminating share this gate, so the first test accepts the waiting states of both and ignores
// indications at other times.
NTSTATUS hcnctHandleEvClearMediumIndication(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (hcnctSuspended(c)) return STATUS_SUCCESS;
    if (c->authState != HCNCT_AUTH_WAIT_MEDIUM && c->authState != HCNCT_AUTH_LINK_LOST &&
        c->linkState != HCNCT_LINK_CLEARING && c->linkState != HCNCT_LINK_SUSPEND_DEAUTH)
        return STATUS_SUCCESS;
    switch (e->id) {
    case HMAC_EV_FLUSH_COMPLETE: c->txFlushed = 1; break;
    case HMAC_EV_CLEAR_MEDIUM_INDICATION: c->panMediumCleared = 1; break;
    case HMAC_EV_MEDIUM_CLEARED: {
        // Starts at 1 so that an event without a readable payload does not count as cleared; only
        // a word of 0 does.
        ULONG word = 1;
        UTIL_ASSERT(e->payload != nullptr && e->length >= sizeof word);
        if (e->payload != nullptr && e->length >= sizeof word) std::memcpy(&word, e->payload, sizeof word);
        if (word == 0) c->scanMediumCleared = 1;
        break;
    }
    default: return STATUS_UNSUCCESSFUL;
    }
    if (!c->txFlushed || !c->panMediumCleared || !c->scanMediumCleared) return STATUS_SUCCESS;
    // All three flags are reset before going on, so the next clearing has to collect a full set of
    // its own.
    c->txFlushed = c->panMediumCleared = c->scanMediumCleared = 0;
    return hcnctPrvMediumCleared(c, flow);
}

NTSTATUS hcnctHandleEvPanMediumBusy(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    // The attempt is over: a service left waiting for the medium would refuse the next one.
    if (c->authState == HCNCT_AUTH_WAIT_MEDIUM) {
        hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
        c->txFlushed = c->panMediumCleared = c->scanMediumCleared = 0;
    }
    // The failure is reported whatever the state was; only an attempt still waiting for the medium
    // also has its states and flags reset.
    return hcnctPrvSendAssocFailureEv(c, flow, HCNCT_FAIL_PAN_BUSY);
}

// Decides what the cleared medium was wanted for. A link being cleared or lost continues with the
// termination, a waiting attempt builds its join request from the BSS entry, and in other states
// nothing happens. The answer to the join comes later, through hcnctHandleEvPhyConfigResp.
NTSTATUS hcnctPrvMediumCleared(HCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    if (hcnctSuspended(c)) return STATUS_SUCCESS;
    if (c->linkState == HCNCT_LINK_CLEARING || c->authState == HCNCT_AUTH_LINK_LOST)
        return hcnctPrvMediumClearedTerminate(c, flow);
    if (c->authState != HCNCT_AUTH_WAIT_MEDIUM) return STATUS_SUCCESS;
    ULONG priority = 0;
    if (hcnctReg(c, HMAC_REG_CONNECTION_PRIORITY, &priority) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // An active entry at this point means the join is a move from one access point to another,
    // which the lower MAC has to be told before the join request.
    const bool active = hcnctHasActive(c);
    const HMAC_BSS_ENTRY* entry = hcnctPrvGetBssEntry(c, &c->currentKey);
    if (entry == nullptr) {
        hcnctUnlock(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    JOIN_REQUEST j{};
    j.channel = entry->channel;
    j.band = static_cast<USHORT>(c->currentKey.band);
    j.phy = static_cast<USHORT>(entry->ofdmClass);
    std::memcpy(j.bssid, c->currentKey.bssid, sizeof j.bssid);
    j.bssType = c->connectionMode == HCNCT_MODE_PIBSS ? kLinkPibss : kLinkInfrastructure;
    j.join1520 = entry->unicastCipher;
    j.htAllowed = entry->htPresent;
    // Both sides are made signed before the subtraction, because the result is normally negative:
    // 40 gives -55. The ordinal then carries it as a 32-bit word, 0xFFFFFFC9.
    const LONG rssi = static_cast<LONG>(entry->rssi) - static_cast<LONG>(kRssiFloorDbm);
    const HMAC_BSS_ENTRY* copy = entry;
    // From here on the join uses the values copied into j; the pointer into the table is no longer
    // protected.
    hcnctUnlock(c, &set, __func__);
    if (active && hcnctRequest(c, OID_ZWLAN_REASSOCIATION, nullptr, 0) != STATUS_SUCCESS) {
        // The join cannot follow: the attempt ends as a join failure would.
        hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
        hcnctPrvSendAssocFailureEv(c, flow, HCNCT_FAIL_ADD_LINK);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG rssiWord = static_cast<ULONG>(rssi);
    if (hmacAlPtSetOrdinal(c->header.fp, MIB_ORD_BSS_RSSI, 0, &rssiWord, sizeof rssiWord) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // Set before the join is requested, so that a response to it finds the state it is matched
    // against.
    c->authState = HCNCT_AUTH_WAIT_JOIN;
    if (priority != kConnectionPriorityPibss) {
        // The entry is read again under the lock: the table may change between flows.
        if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        copy = hcnctPrvGetBssEntry(c, &c->currentKey);
        // The HT check also makes a request of its own for the channel, so it works on a snapshot
        // and runs after the lock is released. It can only clear htAllowed: an entry without HT
        // stays without it.
        HMAC_BSS_ENTRY* snapshot = copy != nullptr ? static_cast<HMAC_BSS_ENTRY*>(cfAllocate(flow, sizeof(HMAC_BSS_ENTRY))) : nullptr;
        if (snapshot != nullptr) std::memcpy(snapshot, copy, sizeof *snapshot);
        hcnctUnlock(c, &set, __func__);
        if (snapshot == nullptr || hcnctPrvIsHtConnectionAllowed(c, flow, snapshot, &j.htAllowed) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
    }
    if (hcnctRequest(c, OID_ZWLAN_JOIN_REQ, &j, sizeof j) != STATUS_SUCCESS) {
        // A join that cannot be requested ends the attempt with the join's reason.
        hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
        hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_ADD_LINK);
        hcnctPrvSendAssocFailureEv(c, flow, HCNCT_FAIL_ADD_LINK);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---- PHY configuration, link, post-join --------------------------------------------------------
// The buffer of OID_ZWLAN_ADD_LINK: the peer and whether it is the access point.
using ADD_LINK_REQUEST = MCNCT_LINK_OID;

// The join has succeeded and the peer is added next. A PIBSS connection takes the peer's address
// from the registry, or the default one if none is stored. A stored text that is not 12 hex digits
// does not fall back to the default but ends the attempt. An infrastructure connection links to
// the BSSID.
NTSTATUS prvJoinDone(HCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    ADD_LINK_REQUEST link{};
    if (c->connectionMode == HCNCT_MODE_PIBSS) {
        char* text = nullptr;
        ULONG length = 0;
        if (c->header.regStrTbl == nullptr ||
            mibRegStrTblGet(c->header.regStrTbl, HMAC_REG_STR_PIBSS_PEER_MAC_ADDRESS, &text, &length) != STATUS_SUCCESS ||
            text == nullptr) {
            std::memcpy(link.mac, HCNCT_PIBSS_DEFAULT_PEER, sizeof link.mac);
        } else if (hcnctParseMac(text, length, link.mac) != STATUS_SUCCESS) {
            // No peer to link to: the attempt ends as a refused link would.
            LOG_TRACE();
            hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
            hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_ADD_LINK);
            hcnctPrvSendAssocFailureEv(c, flow, HCNCT_FAIL_ADD_LINK);
            return STATUS_UNSUCCESSFUL;
        }
        // The keep-alive period is set to 0 for a PIBSS link only. The infrastructure branch
        // leaves the ordinal as it is.
        UCHAR zero = 0;
        hmacAlPtSetOrdinal(c->header.fp, MIB_ORD_KEEP_ALIVE_PERIOD, 0, &zero, sizeof zero);
        if (utilUpdateDummyBssInfo(c->header.fp, c->mib, c->bssTable, c->varLenTable, &c->currentKey) != STATUS_SUCCESS)
            LOG_TRACE();
        link.kind = 0;
    } else {
        std::memcpy(link.mac, c->currentKey.bssid, sizeof link.mac);
        link.kind = 1;
    }
    // Set before the request, as hcnctHandleEvAddLinkResp refuses a response in any other state.
    c->authState = HCNCT_AUTH_WAIT_ADD_LINK;
    return hcnctRequest(c, OID_ZWLAN_ADD_LINK, &link, sizeof link);
}

// The last step of a connection, reached from the post-join response and, after a resume that kept
// the link, by the same way. The entry becomes active and the link associated under the table
// lock, then the rest of the driver and the system are told. Keep that order: those who are told
// may look up the active entry at once.
NTSTATUS prvAssociationComplete(HCNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, true, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (mibBssTblSetActive(c->bssTable, &c->currentKey) != STATUS_SUCCESS) {
        hcnctUnlock(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    c->linkState = HCNCT_LINK_ASSOCIATED;
    hcnctUnlock(c, &set, __func__);
    NdisAcquireSpinLock(&c->lock);
    // A termination asked for during the attempt was held back until the link reached a stable
    // state. It is posted now instead of the success, so nobody is told of a connection that is
    // about to end.
    const bool pending = c->terminationPending != 0;
    NdisReleaseSpinLock(&c->lock);
    if (pending) return hcnctPostPendingTermination(c, flow);
    ASSOCIATION_SUCCESS_RECORD r{};
    r.reassociation = c->reassociation;
    NTSTATUS s = hcnctPost(flow, HMAC_EV_ASSOCIATION_SUCCESS, &r, sizeof r);
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    c->associationTime = static_cast<ULONGLONG>(now.QuadPart);
    hcnctSetOrd(c, MIB_ORD_ASSOCIATION_COUNT, hcnctOrd(c, MIB_ORD_ASSOCIATION_COUNT) + 1);
    // The frame-class filter is needed only while not associated: in this state both of its tests
    // pass. hcnctRegisterToConctPort puts it back when the connection has ended.
    fpUnregisterEvent(c->header.fp, HMAC_EV_RX_CNCT_PORT, c->header.serviceIndex);
    // Written before the indication below, so a query made in answer to the indication already
    // reads connected.
    if (hcnctSetOrd(c, MIB_ORD_MEDIA_CONNECT_STATUS, 0) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    c->activeEntryHeld = 0;
    hcnctIndicate(c, NDIS_STATUS_MEDIA_CONNECT);
    if (mibOrdVarLenTblSetLocked(c->mib, MIB_VORD_CNCT_MAC_ADDRESS, 6, c->currentKey.bssid) != STATUS_SUCCESS)
        s = STATUS_UNSUCCESSFUL;
    return s;
}

// The response does not say which request it answers, so the states decide: a join, the post-join
// step, a termination or a restore after a reset. The order of the tests matters for
// PHY_CONFIG_REINDICATE, which is looked at only when no step is waiting. A response with a
// nonzero status moves nothing on.
NTSTATUS hcnctHandleEvPhyConfigResp(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (hcnctSuspended(c) || c->linkState == HCNCT_LINK_RESETTING) return STATUS_SUCCESS;
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    if (ind == nullptr || e->length < sizeof *ind || ind->buffer == nullptr || ind->length < sizeof(PHY_CONFIG_RESPONSE))
        return STATUS_SUCCESS;
    PHY_CONFIG_RESPONSE r;
    std::memcpy(&r, ind->buffer, sizeof r);
    if (r.status != 0) return STATUS_SUCCESS;
    if (c->authState == HCNCT_AUTH_WAIT_JOIN) return prvJoinDone(c, flow);
    if (c->authState == HCNCT_AUTH_AUTHENTICATED && c->linkState == HCNCT_LINK_WAIT_POST_JOIN)
        return prvAssociationComplete(c, flow);
    if (c->authState == HCNCT_AUTH_TERMINATING && c->linkState == HCNCT_LINK_TERMINATING)
        return hcnctPrvTerminationComplete(c, flow);
    if (c->linkState == HCNCT_LINK_RESTORING) {
        // The association outlived the reset. The setup is reported as complete, and then a
        // termination that had been held back meanwhile is posted.
        c->linkState = HCNCT_LINK_ASSOCIATED;
        NTSTATUS st = cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
        if (c->terminationPending) st = hcnctPostPendingTermination(c, flow);
        return st;
    }
    if (r.kind == PHY_CONFIG_REINDICATE) return hcnctIndicate(c, NDIS_STATUS_MEDIA_CONNECT);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS hcnctHandleEvAddLinkResp(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (hcnctSuspended(c) || c->linkState == HCNCT_LINK_RESETTING || c->linkState == HCNCT_LINK_RESTORING)
        return STATUS_SUCCESS;
    if (c->authState != HCNCT_AUTH_WAIT_ADD_LINK) return STATUS_UNSUCCESSFUL;
    // Only a status of 1 counts as an added link. Starting from 0, a missing or short answer is
    // treated like a refusal.
    ULONG status = 0;
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    if (ind != nullptr && e->length >= sizeof *ind && ind->buffer != nullptr && ind->length >= sizeof status)
        std::memcpy(&status, ind->buffer, sizeof status);
    if (status != 1) {
        hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
        hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_ADD_LINK);
        hcnctPrvSendAssocFailureEv(c, flow, HCNCT_FAIL_ADD_LINK);
        return STATUS_UNSUCCESSFUL;
    }
    // A PIBSS link has no authentication or association frames, so it goes straight to the
    // post-join step with the states an infrastructure connection reaches after its exchange.
    if (c->connectionMode == HCNCT_MODE_PIBSS) {
        hcnctSetStates(c, HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_WAIT_POST_JOIN);
        return hcnctPrvSendPostJoinReq(c);
    }
    cfCreateAndPostEvent(flow, HMAC_EV_ADD_LINK_RESP_DONE, 0, nullptr, 0);
    c->authState = HCNCT_AUTH_SEQ1_QUEUED;
    MIB_LOCK_SET set;
    if (hcnctLock(c, &set, true, false, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const HMAC_BSS_ENTRY* entry = hcnctPrvGetBssEntry(c, &c->currentKey);
    // The algorithm is copied under the lock; after the unlock the entry is only tested for null.
    const USHORT algorithm = entry != nullptr ? entry->authAlgorithm : 0;
    hcnctUnlock(c, &set, __func__);
    if (entry == nullptr || hcnctPrvAuthFrame(c, flow, algorithm, 1) != STATUS_SUCCESS) {
        // Frame 1 cannot be requested: the attempt ends as an undelivered frame 1 would.
        hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
        hcnctSetOrd(c, MIB_ORD_CONNECTION_STATUS, HCNCT_STATUS_FAILED);
        hcnctPrvSendAssocFailureEv(c, flow, HCNCT_FAIL_AUTH_TX);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---- HT ----------------------------------------------------------------------------------------
NTSTATUS hcnctHandleEvTxProbeReqFill(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (c->ordTable == nullptr) return STATUS_SUCCESS;  // not initialised yet
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    const USHORT option = hmfmRequestWord(fill->frame.word).option;
    // The HT element is added only to probe requests whose option asks for it, and further only
    // with a connection priority other than 0 and HT switched on in the lower MAC. Each of the
    // other cases returns success and leaves the frame unchanged.
    if ((option & HCNCT_PROBE_OPTION_HT) == 0) return STATUS_SUCCESS;
    ULONG priority = 0, htMode = 0;
    if (hcnctReg(c, HMAC_REG_CONNECTION_PRIORITY, &priority) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (priority == 0) return STATUS_SUCCESS;
    if (hcnctLowerOrd(c, MIB_ORD_HT_MODE, &htMode) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (htMode == 0) return STATUS_SUCCESS;
    auto* ie = static_cast<HCNCT_HT_IE*>(cfAllocate(flow, sizeof(HCNCT_HT_IE)));
    if (ie == nullptr || hcnctPrvFillHtIeFromRegistry(c, option, ie) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    return hmfmAddIeToFill(flow, fill, reinterpret_cast<UCHAR*>(ie));
}

}  // namespace

// Builds the HT capabilities element from three sources: the registry rows, the lower MAC's
// ordinals and this layer's ordinals. The capability bits are collected in a local and stored at
// the end. The flags matter only for the band, which selects the 40 MHz setting to read.
NTSTATUS hcnctPrvFillHtIeFromRegistry(HCNCT_CONTEXT* c, ULONG flags, HCNCT_HT_IE* ie) {
    std::memset(ie, 0, sizeof *ie);
    ie->id = UTIL_IE_ID_HT_CAPABILITIES;
    ie->length = HCNCT_HT_IE_LENGTH;
    ULONG v = 0;
    USHORT cap = 0;
    const auto reg = [c](ULONG row) {
        ULONG value = 0;
        UTIL_ASSERT(hcnctReg(c, row, &value) == STATUS_SUCCESS);
        return value;
    };
    const auto lower = [c](ULONG ordinal) {
        ULONG value = 0;
        UTIL_ASSERT(hcnctLowerOrd(c, ordinal, &value) == STATUS_SUCCESS);
        return value;
    };
    if (reg(HMAC_REG_AMSDU_8K) == 1) cap |= HCNCT_HT_CAP_AMSDU_7935;
    if (reg(HMAC_REG_GREEN_FIELD_CAPABLE) & 1) cap |= HCNCT_HT_CAP_GREENFIELD;
    // The mask keeps the three bits the density has in this byte. The factor is added below in two
    // bits of its own, so the first is an assignment and the second an or.
    ie->ampdu = static_cast<UCHAR>((reg(HMAC_REG_MPDU_DENSITY) & 7) << HCNCT_HT_AMPDU_DENSITY_SHIFT);
    cap |= static_cast<USHORT>((lower(MIB_ORD_MIMO_PS_MODE) & 3) << HCNCT_HT_CAP_SM_PS_SHIFT);
    ie->ampdu |= static_cast<UCHAR>(reg(HMAC_REG_RX_AMPDU_FACTOR) & 3);
    v = lower((flags & HCNCT_HT_FLAG_24GHZ) ? MIB_ORD_HT_CHANNEL_MODE_24 : MIB_ORD_HT_CHANNEL_MODE_52);
    if (v != 0) cap |= HCNCT_HT_CAP_40MHZ;
    cap |= static_cast<USHORT>((reg(HMAC_REG_RX_STBC) & 3) << HCNCT_HT_CAP_RX_STBC_SHIFT);
    const ULONG sgi = reg(HMAC_REG_SHORT_GI_CAPABILITIES);
    if (sgi & 1) cap |= HCNCT_HT_CAP_SGI_20;
    const ULONG rates = lower(MIB_ORD_HT_RATES);
    // The rate word is a bit map with MCS 0 in bit 0, spread over the first three bytes of the
    // element: 0x0000FFFF gives 0xFF, 0xFF, 0x00, which is MCS 0 to 15.
    ie->mcs[0] = static_cast<UCHAR>(rates);
    ie->mcs[1] = static_cast<UCHAR>(rates >> 8);
    ie->mcs[2] = static_cast<UCHAR>(rates >> 16);
    // Byte 4 of the map begins with MCS 32, which exists only at 40 MHz, so it stays 0 otherwise.
    // The short guard interval follows the same rule: a registry value of 3 announces it for both
    // widths, but without 40 MHz only for 20.
    if (cap & HCNCT_HT_CAP_40MHZ) {
        ie->mcs[4] = static_cast<UCHAR>(hcnctOrd(c, MIB_ORD_HT_POLICY));
        if (sgi & 2) cap |= HCNCT_HT_CAP_SGI_40;
    }
    if (hcnctOrd(c, MIB_ORD_FAT_CHANNEL_INTOLERANT) != 0) cap |= HCNCT_HT_CAP_40_INTOLERANT;
    ie->capability = cap;
    return STATUS_SUCCESS;
}

// Each condition can only take HT away. The flag the caller passed in is left alone when all of
// them hold and cleared when one fails, and a refusal is still a success: the join goes on without
// HT. An error is returned only when the lower MAC's rates cannot be read.
NTSTATUS hcnctPrvIsHtConnectionAllowed(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, const HMAC_BSS_ENTRY* e, UCHAR* ht) {
    ULONG rates = 0;
    if (hcnctLowerOrd(c, MIB_ORD_HT_RATES, &rates) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Only an open network or CCMP qualifies, as 802.11n does not allow its rates together with
    // WEP or TKIP.
    bool allowed = e->unicastCipher == kUnicastNone || e->unicastCipher == kUnicastCcmp;
    // At least one rate must be common to both sides within the first two bytes, MCS 0 to 15. For
    // example, 0x00FF here and a first byte of 0x01 in the entry share MCS 0.
    allowed = allowed && (((rates & 0xFF) & e->ht.mcs[0]) != 0 || (((rates >> 8) & 0xFF) & e->ht.mcs[1]) != 0);
    allowed = allowed && hcnctOrd(c, MIB_ORD_SAFE_MODE_ENABLED) == 0;
    allowed = allowed && e->ht.smPowerSave != kSmPowerSaveDisabledBss;
    const UCHAR* op = e->ieMap[UTIL_IE_SLOT_HT_INFORMATION].head != nullptr ? e->ieMap[UTIL_IE_SLOT_HT_INFORMATION].head->ie
                                                                             : nullptr;
    // A BSS without an HT operation element is refused. The length is tested before the second
    // data byte is read, because the element comes from a received frame.
    allowed = allowed && op != nullptr && op[1] >= 2 && (op[UTIL_IE_HEADER + 1] & kHtOpNonGreenfieldBit) == 0;
    if (allowed) {
        UCHAR valid = 0;
        // The channel is checked last, so the request is made only for an entry that has passed
        // the other tests.
        const NTSTATUS s = hMeasureUtilCheckValidChannel(c->header.fp, flow, e->key.band, e->ht.primaryChannel,
                                                         HCNCT_CHANNEL_KIND_ACTIVE, &valid);
        allowed = s == STATUS_SUCCESS && valid != 0;
    }
    if (!allowed) *ht = 0;
    return STATUS_SUCCESS;
}

USHORT hcnctPrvFillCapability(HCNCT_CONTEXT* c, const HMAC_BSS_ENTRY* e, USHORT present) {
    USHORT bss = 0;
    // The capability field follows the 8-byte timestamp and the 2-byte beacon interval, hence
    // offset 10. It is copied bytewise because the fixed fields are a byte array without
    // guaranteed alignment.
    std::memcpy(&bss, e->fixedFields + 10, sizeof bss);
    // The caller's bits are added to those of the BSS, then the mask removes what this station
    // does not send. A preamble mode of 1 takes the short preamble bit out afterwards, even if the
    // BSS announces it.
    USHORT cap = static_cast<USHORT>((bss | present) & HCNCT_CAPABILITY_MASK);
    ULONG preamble = 0;
    hcnctLowerOrd(c, MIB_ORD_PREAMBLE_MODE, &preamble);
    if (preamble == 1) cap &= static_cast<USHORT>(~HCNCT_CAPABILITY_SHORT_PREAMBLE);
    return cap;
}

// ---- Addressing, class filter ------------------------------------------------------------------
namespace {

NTSTATUS hcnctHandleEvTxPacketHdr(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(HTX_HEADER_CONFIG))
        return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    auto* h = static_cast<HTX_HEADER_CONFIG*>(e->payload);
    // Frames of the PAN side are addressed elsewhere and pass untouched.
    if (h->panFrame != 0) return STATUS_SUCCESS;
    if (h->header == nullptr || h->room < sizeof(UTIL_MGMT_HEADER)) return STATUS_UNSUCCESSFUL;
    const UCHAR direct = h->directLink;
    // PIBSS frames and infrastructure frames marked for the direct link are addressed alike. Of
    // the remaining infrastructure frames only the internal ones are addressed here; the others
    // return with their header unchanged.
    if (c->connectionMode == HCNCT_MODE_PIBSS || (c->connectionMode == HCNCT_MODE_INFRASTRUCTURE && direct == 1))
        return mpdlTxSetDsAddresses(h->header, c->currentKey.bssid, h->destination, 1, 0);
    if (c->connectionMode != HCNCT_MODE_INFRASTRUCTURE) return STATUS_UNSUCCESSFUL;
    if (h->internal == 1) return mpdlTxSetDsAddresses(h->header, c->currentKey.bssid, h->destination, 0, 1);
    return STATUS_SUCCESS;
}

NTSTATUS hcnctHandleEvMgmtFill(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (fill->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    UCHAR own[6] = {};
    ULONG written = 0, needed = 0;
    // Without our address the frame would go out from address 0: it is not sent.
    if (hmacAlPtQueryInformation(c->header.fp, OID_DOT11_CURRENT_ADDRESS, own, sizeof own, &written, &needed) !=
            STATUS_SUCCESS ||
        written != sizeof own) {
        fill->refused = 1;
        return STATUS_UNSUCCESSFUL;
    }
    UTIL_MGMT_HEADER h;
    // The header is copied to an aligned local, changed and copied back, so the frame buffer needs
    // no alignment and the fields other than the three addresses keep their values.
    std::memcpy(&h, fill->frame.header, sizeof h);
    std::memcpy(h.address1, fill->destination, sizeof h.address1);
    std::memcpy(h.address2, own, sizeof h.address2);
    std::memcpy(h.address3, c->currentKey.bssid, sizeof h.address3);
    std::memcpy(fill->frame.header, &h, sizeof h);
    return STATUS_SUCCESS;
}

constexpr ULONG kClass2 = 2, kClass3 = 3;

// The indication's "handled" byte drops the frame.
NTSTATUS hcnctHandleEvRxCnctPort(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(HMAC_RX_INDICATION))
        return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    auto* ind = static_cast<HMAC_RX_INDICATION*>(e->payload);
    if (ind->panPort == 1 || ind->frame == nullptr || ind->length < sizeof(USHORT)) return STATUS_SUCCESS;
    USHORT fc = 0;
    std::memcpy(&fc, ind->frame, sizeof fc);
    const ULONG cls = UtilGetClassType(fc);
    if (cls == kClass3 && c->linkState != HCNCT_LINK_ASSOCIATED) ind->notForIndication = 1;
    if (cls == kClass2 && c->authState != HCNCT_AUTH_AUTHENTICATED) ind->notForIndication = 1;
    return STATUS_SUCCESS;
}

NTSTATUS hcnctRegisterToConctPort(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr) return STATUS_UNSUCCESSFUL;
    // Only the presence of a payload counts; its content is not read. The filter had been removed
    // when the association completed and is needed again from now on.
    if (e->payload != nullptr) fpRegisterEvent(s->fp, HMAC_EV_RX_CNCT_PORT, s->serviceIndex, hcnctHandleEvRxCnctPort);
    return STATUS_SUCCESS;
}

// ---- Reset, halt, resume -----------------------------------------------------------------------
constexpr ULONG kResetPhyAndMac = 3;

// When the reset information cannot be read, the type is taken as 1, a reset that leaves the
// association in place.
ULONG prvResetType(HCNCT_CONTEXT* c) {
    ULONG info[3] = {};
    const NTSTATUS s = mibOrdVarLenTblGetLocked(c->mib, MIB_VORD_HMAC_RESET_INFO, sizeof info, info);
    UTIL_ASSERT(s == STATUS_SUCCESS);
    return s == STATUS_SUCCESS ? info[0] : 1;
}

NTSTATUS hcnctHandleEvResetInit(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (!prvConnectedMode(c)) return STATUS_SUCCESS;
    // Saved before the state is overwritten, because hcnctHandleEvResetComplete decides from it
    // whether there is an association to restore.
    c->savedLinkState = c->linkState;
    if (prvResetType(c) == kResetPhyAndMac) {
        // Only a reset of both PHY and MAC takes the link down. If the connection priority is
        // being switched as well, the saved state and the key are forgotten, so nothing of the old
        // connection remains.
        hcnctPrvLinkDown(c, flow);
        if (hcnctOrd(c, MIB_ORD_CONN_PRIORITY_SWITCH) != 0) {
            c->savedLinkState = 0;
            std::memset(&c->currentKey, 0, sizeof c->currentKey);
        }
    }
    // Set last, after the link has been taken down in its real state. While it stands, PHY
    // configuration and add-link responses are ignored.
    c->linkState = HCNCT_LINK_RESETTING;
    return STATUS_SUCCESS;
}

NTSTATUS hcnctHandleEvResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    if (prvConnectedMode(c) && (c->linkState == HCNCT_LINK_IDLE || c->linkState == HCNCT_LINK_RESETTING)) {
        const ULONG type = prvResetType(c);
        if (type != kResetPhyAndMac && c->savedLinkState == HCNCT_LINK_ASSOCIATED) {
            // The association is kept and only the post-join step is repeated.
            // HMAC_EV_SETUP_COMPLETE is not posted here: hcnctHandleEvPhyConfigResp does that when
            // the answer arrives, so the reset does not finish before the link is back.
            c->linkState = HCNCT_LINK_RESTORING;
            return hcnctPrvSendPostJoinReq(c);
        }
        if (type != kResetPhyAndMac) {
            // There was no finished association to restore, so an attempt the reset cut off is
            // given up. A termination that was held back is posted now that the states are stable.
            hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
            NTSTATUS st = cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
            if (c->terminationPending) st = hcnctPostPendingTermination(c, flow);
            return st;
        }
        // After a full reset the service starts over, with its tables, its mode and its
        // registrations taken anew, and then reports its setup below like the modes that had
        // nothing to do.
        hcnctInit(s, flow, e);
    }
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// Changes the two states and nothing else: no frame is sent, no timer is cancelled and no memory
// is freed.
NTSTATUS hcnctHandleEvHalt(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    hcnctSetStates(hcnctCtx(s), HCNCT_AUTH_SUSPENDED, HCNCT_LINK_SUSPENDED);
    return STATUS_SUCCESS;
}

NTSTATUS hcnctHandleEvResume(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    HCNCT_CONTEXT* c = hcnctCtx(s);
    hcnctSetStates(c, HCNCT_AUTH_SUSPENDED, HCNCT_LINK_SUSPENDED);
    // Stays 0 when the event carries no readable word, so a link is treated as kept only if the
    // event says so.
    ULONG keeps = 0;
    const auto* ind = e != nullptr ? static_cast<const HMAC_STATUS_INDICATION*>(e->payload) : nullptr;
    if (ind != nullptr && e->length >= sizeof *ind && ind->buffer != nullptr && ind->length >= sizeof keeps)
        std::memcpy(&keeps, ind->buffer, sizeof keeps);
    if (keeps != 0) {
        // The lower MAC kept the link, so authentication and association are not repeated. The
        // states are those of a connection waiting for post-join, and the answer runs through
        // prvAssociationComplete like a new connection.
        hcnctSetStates(c, HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_WAIT_POST_JOIN);
        return hcnctPrvSendPostJoinReq(c);
    }
    // The link was not kept, so a termination still pending from before has nothing left to end.
    // It is dropped before the states go to idle and the next attempt can start.
    NdisAcquireSpinLock(&c->lock);
    hcnctResetPending(c);
    NdisReleaseSpinLock(&c->lock);
    hcnctSetStates(c, HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE);
    return STATUS_SUCCESS;
}

}  // namespace
