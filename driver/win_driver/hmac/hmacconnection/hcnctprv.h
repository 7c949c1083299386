// The connection manager's helpers shared by its files.
#pragma once

#include "common/mib/miblock.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacspectrum/hmeasureutil.h"

// Lets the connection manager's source files share one HCNCT_CONTEXT and its two state fields,
// authState and linkState. Event handlers receive the service header, the current flow and the
// event; hcnctCtx turns the header into the context. They then move the states, post follow-up
// events into the flow or send requests to the lower MAC. A termination travels as a record: it is
// stored in pendingTermination under the context's lock and handed out again by the hcnctPost
// helpers. Data from the BSS table is reached between hcnctLock and hcnctUnlock.
struct MGMT_FRAME_FILL_CONTEXT;

constexpr ULONG HCNCT_CHANNEL_KIND_ACTIVE = 2;

// The cast holds only while the SERVICE_HEADER lies at the very start of HCNCT_CONTEXT, so nothing
// may be placed before it.
inline HCNCT_CONTEXT* hcnctCtx(SERVICE_HEADER* s) { return reinterpret_cast<HCNCT_CONTEXT*>(s); }
// Either half is enough. HCNCT_LINK_SUSPEND_DEAUTH does not count, so a suspend still sending its
// deauthentication frame is not yet suspended here.
inline bool hcnctSuspended(const HCNCT_CONTEXT* c) {
    return c->authState == HCNCT_AUTH_SUSPENDED || c->linkState == HCNCT_LINK_SUSPENDED;
}
// Writes both halves together because tests such as the one for an association look at the pair.
// It checks no transition, so the caller decides whether the move is allowed.
inline void hcnctSetStates(HCNCT_CONTEXT* c, ULONG auth, ULONG link) {
    c->authState = auth;
    c->linkState = link;
}

// Returns the value itself, so the caller gets no status; where a failed read must stop the work,
// use the table call directly, as hcnctPrvLinkDown does.
ULONG hcnctOrd(HCNCT_CONTEXT* c, ULONG ordinal);
NTSTATUS hcnctSetOrd(HCNCT_CONTEXT* c, ULONG ordinal, ULONG value);
// The value comes back through the pointer and counts only after STATUS_SUCCESS.
NTSTATUS hcnctLowerOrd(HCNCT_CONTEXT* c, ULONG ordinal, ULONG* value);
NTSTATUS hcnctReg(HCNCT_CONTEXT* c, ULONG row, ULONG* value);
// A request without data passes a null buffer and length 0, as the termination request does.
NTSTATUS hcnctRequest(HCNCT_CONTEXT* c, ULONG oid, PVOID buffer, ULONG length);
NTSTATUS hcnctIndicate(HCNCT_CONTEXT* c, ULONG status);

// Lock sets: the BSS table, with the variable-length table when asked.
NTSTATUS hcnctLock(HCNCT_CONTEXT* c, MIB_LOCK_SET* set, bool bss, bool varLen, const char* caller);
// Pairs with a successful hcnctLock on the same set; after a failed one it is not called. Entry
// pointers taken from the table must not be used past this point.
void hcnctUnlock(HCNCT_CONTEXT* c, MIB_LOCK_SET* set, const char* caller);
// The entry of the key (the BSS table's lock held); null when none.
HMAC_BSS_ENTRY* hcnctPrvGetBssEntry(HCNCT_CONTEXT* c, const MIB_BSS_KEY* key);
bool hcnctHasActive(HCNCT_CONTEXT* c);

// A MAC address from 12 hex digits, first byte first (trailing NULs aside); anything else fails.
NTSTATUS hcnctParseMac(const char* text, ULONG length, UCHAR* out);
// Posts the event with a copy of the data in the flow's memory.
NTSTATUS hcnctPost(CURRENT_FLOW* flow, ULONG event, const void* data, ULONG length);
NTSTATUS hcnctPostClearMedium(CURRENT_FLOW* flow, ULONG kind, ULONG band, UCHAR channel);
// The delayed event can be withdrawn before it fires with cfCancelDelayedEvent and the same event
// id.
NTSTATUS hcnctPostTimer(CURRENT_FLOW* flow, ULONG event, ULONG ms);
// A management frame to currentKey's BSSID (a body copied into the flow).
NTSTATUS hcnctSendFrame(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, UCHAR frameControl, const void* body, ULONG length);
NTSTATUS hcnctPrvAuthFrame(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, USHORT algorithm, USHORT sequence);
NTSTATUS hcnctPrvDeauthFrame(HCNCT_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS hcnctPrvSendAssocFailureEv(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG reason);
NTSTATUS hcnctPrvSendPostJoinReq(HCNCT_CONTEXT* c);
// Harmless to repeat: once the media status reads disconnected it reports nothing more.
NTSTATUS hcnctPrvLinkDown(HCNCT_CONTEXT* c, CURRENT_FLOW* flow);
// Sends out pendingTermination and resets it, so the record must be filled in before the call.
NTSTATUS hcnctPostConnectionTerminated(HCNCT_CONTEXT* c, CURRENT_FLOW* flow);
// Turns a held termination into a terminate event and drops the pending flag.
NTSTATUS hcnctPostPendingTermination(HCNCT_CONTEXT* c, CURRENT_FLOW* flow);
// Called with the context's lock held, as in hcnctPostConnectionTerminated.
void hcnctResetPending(HCNCT_CONTEXT* c);
NTSTATUS hcnctPrvMediumClearedTerminate(HCNCT_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS hcnctPrvTerminationComplete(HCNCT_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS hcnctPrvIsHtConnectionAllowed(HCNCT_CONTEXT* c, CURRENT_FLOW* flow, const HMAC_BSS_ENTRY* entry,
                                       UCHAR* htFlag);
NTSTATUS hcnctPrvFillHtIeFromRegistry(HCNCT_CONTEXT* c, ULONG flags, HCNCT_HT_IE* element);
// The entry belongs to the BSS table, so keep that table locked during the call; the DLS fill does
// so and writes the result after unlocking.
USHORT hcnctPrvFillCapability(HCNCT_CONTEXT* c, const HMAC_BSS_ENTRY* entry, USHORT present);
NTSTATUS hcnctInit(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
void hcnctRegisterPerConnection(HCNCT_CONTEXT* c);
void hcnctUnregisterPerConnection(HCNCT_CONTEXT* c);

// Handlers of the exchange (hcnctauth.cpp).
NTSTATUS hcnctHandleEvTxAuthReqFill(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvTxAssocReqFill(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvAssocReqFillComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvReassocReqFillComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvTxMgmtComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvRxAuthResp(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvRxAssocResp(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvActionOnAssocComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvTimerExpired(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
// Termination and the connection OIDs (hcnctterm.cpp).
NTSTATUS hcnctHandleEvPrepareToTerminateConnection(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvTerminateConnection(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvRxDisassocReq(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvDiscnctMissedBcons(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvHtChannelModeChanged(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvSuspendLink(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvPhyStateChanged(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvResetWdExpired(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvIndicateDisconnect(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvDeauthFrameWatchdog(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvTxDisassocReqFill(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvTxDeauthReqFill(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvActionDlsFill(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvtActionFrameRecieved(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvOidMediaConnectStatus(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvOidAssociationInfo(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvEnumAssociationInfoBSS(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvOidfPreambleMode(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleEvOid11nMode(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleOid11nChannelMode52(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleOid11nChannelMode24(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
NTSTATUS hcnctHandleOid11nFatChannelIntolerant(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*);
