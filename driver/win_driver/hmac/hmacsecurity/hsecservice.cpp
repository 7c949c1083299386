// The security service: construction, start, its registrations, the BSS
// lookups and lock helpers the machine's callers share, the OID rule.
#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacsecurity/hsecprv.h"
#include "mmac/mmacrx/mmacrx.h"

namespace {

// Builds the security service, fills its context from the MIB and the registry, and gives the
// event handlers their way into the security machine. hSecurityAddService registers for the init
// event alone; its handler loads the settings and then registers the rest. A dispatch opens a BSS
// record under the table's write lock, hands it to hSecSaSetEvt and releases it, unless a handler
// already has. The lookups follow one rule: success leaves the lock held for the caller, failure
// leaves nothing to release. OID completion, suspend and halt handling, and key requests to the
// lower MAC share the same context.
void prvhSecurityRemoveService(SERVICE_HEADER* s) {
    HSEC_CONTEXT* c = prvhSecContext(s);
    // The lock lies inside the context, so it has to be freed before the memory around it is
    // zeroed.
    NdisFreeSpinLock(&c->lock);
    // Keys and challenges do not outlive the service.
    std::memset(c, 0, sizeof *c);
    OS_MEM_FREE(c, sizeof *c, 0);
}

// Registered at start, in this order (the left column of the table, then the right).
constexpr FP_EVENT_TABLE_ROW kHandlers[] = {
    {HMAC_EV_SUSPEND, hSecHandleEvtSuspend},
    {HMAC_EV_RESUME, hSecHandleEvtResume},
    {HMAC_EV_RESET_COMPLETE, hSecHandleEvtResetComplete},
    {HMAC_EV_HALT, hSecHandleEvtHalt},
    {HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, hSecHandleEvtTerminateConnection},
    {HMAC_EV_CONNECTION_TERMINATED, hSecHandleEvtTerminateConnection},
    {HMAC_EV_AUTHENTICATION_MODE, hSecHandleEvtAuthenticationMode},
    {HMAC_EV_OID_802_11_CAPABILITY, hSecHandleEvtCapability},
    {HMAC_EV_OID_802_11_RELOAD_DEFAULTS, hSecHandleEvtReloadDefaults},
    {HMAC_EV_PMKID, hSecHandleEvtPmkid},
    {HMAC_EV_OID_ZELVO_CISCO_MIXED_CELLS_MODE, hSecHandleEvtMixedCells},
    {HMAC_EV_OID_ZELVO_CISCO_CCKM, hSecHandleEvtCckm},
    {HMAC_EV_OID_DOT11_DESIRED_BSS_TYPE, hSecHandleEvtDesiredBssType},
    {HMAC_EV_OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, hSecHandleEvtEnabledAuthenticationAlgorithm},
    {HMAC_EV_OID_ZELVO_CISCO_LEAP_ROGUE_MODE, hSecHandleEvtInfrastructureMode},
    {HMAC_EV_CLEAR_APPS_DATA, hSecHandleClearAppsData},
    {HMAC_EV_OID_SV_BSS_TBL_FLD_SECURITY, hSecHandleEvtSvBssTbl},
    {HMAC_EV_IS_SECURITY_DEFINED, hSecHandleEvtIsSecurityDefined},
    {HMAC_EV_PLOV_TEST_VIEW, hSecHandleEvtPlovView},
    {HMAC_EV_OID_SV_KEY_TBL, hSecHandleEvtSvKeyTbl},
    {HMAC_EV_MH_OID_CCX_MIXED_CELLS, hSecHandleEvtMixedCells},
    {HMAC_EV_MH_OID_CCX_8021X, hSecHandleEvt8021x},
    {HMAC_EV_MH_OID_CCX_8021X_RESULT, hSecHandleEvt8021xResult},
    {HMAC_EV_BSS_ENTRY_CHANGED, hSecHandleEvtBssEntryChanged},
    {HMAC_EV_POLICY_SCAN_COMPLETE_NOTIFY, hSecHandleEvtScanComplete},
    {HMAC_EV_POLICY_UPDATED, hSecHandleEvtPolicyUpdated},
    {HMAC_EV_ATTEMPT_TO_CONNECT, hSecHandleEvtAttemptToConnect},
    {HMAC_EV_TX_AUTH_REQ_FILL, hSecHandleEvtAuthReqFill},
    {HMAC_EV_RX_AUTH_RESP, hSecHandleEvtAuthRespReceived},
    {HMAC_EV_ASSOCIATION_FAILURE, hSecHandleEvtAssocFailure},
    {HMAC_EV_TX_ASSOC_REQ_FILL, hSecHandleEvtAssocReqFill},
    {HMAC_EV_TX_REASSOC_REQ_FILL, hSecHandleEvtAssocReqFill},
    {HMAC_EV_ACTION_ON_ASSOC, hSecHandleEvtActionOnAssoc},
    {HMAC_EV_ASSOCIATION_SUCCESS, hSecHandleEvtAssociationSuccess},
    {HMAC_EV_RX_DISASSOC, hSecHandleEvtDeauth},
    {HMAC_EV_TX_DEAUTH_REQ_FILL, hSecHandleEvtDeauth},
    {HMAC_EV_RX_DEAUTH, hSecHandleEvtDeauth},
    {HMAC_EV_TX_DISASSOC_REQ_FILL, hSecHandleEvtDeauth},
    {HMAC_EV_TX_MSDU, hSecHandleEvtTxMsdu},
    {HMAC_EV_BEACON_FILL, hSecHandleEvtBeaconFill},
    {HMAC_EV_PROBE_RESP_FILL, hSecHandleEvtBeaconFill},
    {HMAC_EV_OID_DOT11_PRIVACY_EXEMPTION_LIST, hSecHandleEvtOidDOT11PrivacyExemptionList},
    {HMAC_EV_OID_DOT11_EXCLUDE_UNENCRYPTED, hSecHandleEvtOidDOT11ExcludeUnencrypted},
    {HMAC_EV_RX_DATA, hSecHandleEvtRxData},
    {HMAC_EV_OID_DOT11_CIPHER_DEFAULT_KEY_ID, hSecHandleDot11CipherDefaultKeyId},
    {HMAC_EV_OID_DOT11_CIPHER_DEFAULT_KEY, hSecHandleDot11CipherDefaultKey},
    {HMAC_EV_OID_DOT11_CIPHER_KEY_MAPPING_KEY, hSecHandleDot11CipherKeyMappingKey},
    {HMAC_EV_OID_DOT11_UNICAST_USE_GROUP_ENABLED, hSecHandleDot11UnicastUseGroupEnabled},
    {HMAC_EV_REINITIALIZE_TABLES, hSecHandleEvtReinitializeTables},
    {HMAC_EV_OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, hSecHandleEvtEnabledUnicastCipherAlgorithm},
    {HMAC_EV_OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, hSecHandleEvtEnabledMulticastCipherAlgorithm},
    {HMAC_EV_IS_KEY_ABSENT, hSecHandleEvtIsKeyAbsent},
    {HMAC_EV_OID_DOT11_STATISTICS, hSecHandleDot11Statistics},
    {HMAC_EV_DOT11_STATISTICS_RESET, hSecHandleDot11StatisticsReset},
    {HMAC_EV_ACTION_DLS_FILL, hSecHandleEvtActionDlsFill},
    {HMAC_EV_STATION_TABLE_CHANGED, hSecHandleEvtDeauth},
    {HMAC_EV_FAKE_OPEN_NONE_SET_KEYS, hSecHandleEvtFakeOpenNoneSetKeys},
    {HMAC_EV_OID_DOT11_DESIRED_SSID_LIST, hSecHandleEvtDesiredSsidList},
    {HMAC_EV_OID_DOT11_SAFE_MODE_ENABLED, hSecurityDot11HandleSafeModeEnabledEvent},
};

// Served only from an entry into RSNA mode until the next exit.
constexpr FP_EVENT_TABLE_ROW kRsnaHandlers[] = {
    {HMAC_EV_PMKID, hSecHandleEvtPmkid},
    {HMAC_EV_OID_DOT11_PMKID_LIST, hSecHandleEvtPmkid},
    {HMAC_EV_MH_OID_CCX_ADD_KRK, hSecHandleEvtKrk},
    {HMAC_EV_MH_OID_CCX_REMOVE_KRK, hSecHandleEvtKrk},
    {HMAC_EV_LINK_DOWN, hSecHandleEvtLinkDown},
    {HMAC_EV_TKIP_MIC_FAILURE, hSecHandleEvtTkipMicFailure},
};

template <size_t N>
constexpr ULONG prvRows(const FP_EVENT_TABLE_ROW (&)[N]) {
    // The count comes from the array's type, so a row added to a table is registered without a
    // second number to maintain.
    return static_cast<ULONG>(N);
}

// DesiredCipher (an encryption status) to the DOT11 cipher.
ULONG prvDesiredCipher(ULONG v) {
    // Neighbouring values share a cipher: 6 and 7 both give CCMP. A value outside 0 to 9, and 3,
    // give 0xFFFFFFFF.
    switch (v) {
    case 0:
    case 2: return HSEC_CIPHER_WEP;
    case 1: return HSEC_CIPHER_NONE;
    case 4:
    case 5: return HSEC_CIPHER_TKIP;
    case 6:
    case 7: return HSEC_CIPHER_CCMP;
    case 8:
    case 9: return HSEC_CIPHER_CKIP;
    default: return 0xFFFFFFFF;
    }
}

// Turns a failed read into false, so that the init handler can chain its reads and stop at the
// first one that fails.
bool prvRead(HSEC_CONTEXT* c, ULONG row, ULONG* v) { return mibRegTblGet(c->pRegTbl, row, v) == STATUS_SUCCESS; }

// The scramble table: 128 hex digits, else no table (stored keys then load nothing).
void prvReadScrambleTable(HSEC_CONTEXT* c) {
    char* text = nullptr;
    ULONG length = 0;
    // The table counts as invalid until its last byte is decoded. An early return, even from the
    // middle of the loop, therefore leaves it marked unusable although some entries have been
    // written.
    c->scrambleValid = 0;
    // Two digits make one entry, so the text must hold at least twice the number of entries.
    // Digits beyond that are ignored.
    if (mibRegStrTblGet(c->regStrTbl, HMAC_REG_STR_KEY_SCRAMBLE_TABLE, &text, &length) != STATUS_SUCCESS ||
        text == nullptr || length < 2 * HSEC_SCRAMBLE_ENTRIES)
        return;
    for (ULONG i = 0; i < HSEC_SCRAMBLE_ENTRIES; ++i) {
        // Entry i takes the digits at 2i and 2i + 1; entry 3 reads characters 6 and 7.
        const int b = prvhSecHexByte(text + 2 * i);
        if (b < 0) return;
        c->scramble[i] = static_cast<UCHAR>(b);
    }
    c->scrambleValid = 1;
}

}  // namespace

// ---- Small shared helpers ---------------------------------------------------------------------------
bool prvhSecIsBroadcast(const UCHAR* a) { return std::memcmp(a, HSEC_BROADCAST, 6) == 0; }
bool prvhSecIsZero(const UCHAR* a) { return std::memcmp(a, HSEC_ZERO_ADDRESS, 6) == 0; }
// Three cipher values stand for WEP: the two with a fixed key length and the general one.
// Comparing with just one of them would miss the others.
bool prvhSecIsWep(ULONG cipher) {
    return cipher == HSEC_CIPHER_WEP40 || cipher == HSEC_CIPHER_WEP104 || cipher == HSEC_CIPHER_WEP;
}
USHORT prvhSecCapability(const HMAC_BSS_ENTRY* e) {
    USHORT v = 0;
    // The field starts after the 8-byte time stamp and the 2-byte interval, at offset 10. It is
    // copied out of the byte array, which avoids an unaligned USHORT read.
    std::memcpy(&v, e->fixedFields + HSEC_CAPABILITY_OFFSET, sizeof v);
    return v;
}
// Takes both letter cases: "aF" gives 10 * 16 + 15 = 175. A character that is no hex digit returns
// -1 at once, so a terminator in first place keeps the second character from being read.
int prvhSecHexByte(const char* two) {
    int v = 0;
    for (int i = 0; i < 2; ++i) {
        const char ch = two[i];
        const int d = ch >= '0' && ch <= '9'   ? ch - '0'
                      : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                      : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                               : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}
bool hSecExtStaOperational(HSEC_CONTEXT* c) {
    ULONG v = 0;
    // A failed read counts as not operational.
    return mibOrdTblGet(c->pFixedOrdTbl, MIB_ORD_EXTSTA_STATE, &v) == STATUS_SUCCESS && v != 0;
}
// A spin lock raises the processor to DISPATCH_LEVEL and cannot be taken twice by the same holder.
// Code between this and hSecUnlock must not wait or lock again.
void hSecLock(HSEC_CONTEXT* c) { NdisAcquireSpinLock(&c->lock); }
void hSecUnlock(HSEC_CONTEXT* c) { NdisReleaseSpinLock(&c->lock); }

// Checks an event before its payload is used as an OID request: payload present, long enough, and
// of the expected event id. The result points into the event itself, so it must not be used after
// the event is gone. Null means the event is not such a request.
OID_REQUEST_BLOCK* hSecOidRequest(FP_EVENT* e, ULONG eventId) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK) || e->id != eventId)
        return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(e->payload);
}

// Fills in the byte counts by outcome and returns the status unchanged, so a handler can end with
// this call. Success reports done in both counts. A length error reports nothing done and the size
// required, for example 0 and 20 for a 20-byte list. With other errors both counts keep their
// values. Either count pointer may be null.
NTSTATUS hSecOidComplete(OID_REQUEST_BLOCK* r, NTSTATUS status, ULONG done, ULONG needed) {
    const bool length = status == STATUS_BUFFER_OVERFLOW || status == STATUS_WLAN_LENGTH_MISMATCH;
    if (status == STATUS_SUCCESS) {
        if (r->bytesDone != nullptr) *r->bytesDone = done;
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = done;
    } else if (length) {
        if (r->bytesDone != nullptr) *r->bytesDone = 0;
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = needed;
    }
    return status;
}

// ---- Construction and start ---------------------------------------------------------------------------
NTSTATUS hSecurityAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof *c, 0, PoolTag("_S08"));
    UTIL_ASSERT(c != nullptr);
    // Nothing has been registered yet and the output pointer is still untouched, so the caller has
    // nothing to undo.
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(c, 0, sizeof *c);
    // One byte less than the field is copied. The context was zeroed above, so a long name still
    // ends in a zero.
    std::strncpy(c->header.name, HSEC_SERVICE_NAME, sizeof c->header.name - 1);
    // The service is released through this pointer, which frees the context as a whole; the header
    // is the start of it.
    c->header.destructor = prvhSecurityRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = id;
    NdisAllocateSpinLock(&c->lock);
    // Only the init event is registered here. The tables the other handlers use are not known
    // until init has run.
    fpRegisterEvent(fp, HMAC_EV_INIT, id, hSecHandleEvtInit);
    *out = &c->header;
    return STATUS_SUCCESS;
}

// Brings the context from zeroed memory to its working defaults. Each failed lookup or registry
// read returns before the event table is registered, so a half-filled context is not served to the
// other handlers.
HSEC_HANDLER(hSecHandleEvtInit) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    prvhSecFillSaCells(c);
    std::memset(c->globalKey, 0, sizeof c->globalKey);
    std::memset(&c->fifthKey, 0, sizeof c->fifthKey);
    std::memset(&c->perClientKey, 0, sizeof c->perClientKey);
    c->pMib = fpGetMib(service->fp);
    if (c->pMib == nullptr) return STATUS_UNSUCCESSFUL;
    // The pointers are kept for the life of the service and used by the handlers without another
    // test. That is why both the status and, below, the pointer itself must be good.
    if (mibGetBssTbl(c->pMib, &c->pBssTbl) != STATUS_SUCCESS || mibGetKeyTbl(c->pMib, &c->pKeyTbl) != STATUS_SUCCESS ||
        mibGetOrdVarLenTbl(c->pMib, &c->pOrdVarTbl) != STATUS_SUCCESS ||
        mibGetRegTbl(c->pMib, &c->pRegTbl) != STATUS_SUCCESS ||
        mibGetRegStrTbl(c->pMib, &c->regStrTbl) != STATUS_SUCCESS ||
        mibGetOrdTbl(c->pMib, &c->pFixedOrdTbl) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    if (c->pBssTbl == nullptr || c->pKeyTbl == nullptr || c->pOrdVarTbl == nullptr || c->pRegTbl == nullptr ||
        c->regStrTbl == nullptr || c->pFixedOrdTbl == nullptr)
        return STATUS_UNSUCCESSFUL;
    ULONG v = 0, cipher = 0, actualAuth = 0, actualUcast = 0, actualMcast = 0, fakeKeyId = 0;
    ULONG mixed = 0, pmkid = 0, cckm = 0, safe = 0, fake = 0;
    // All of these settings are required. The chain stops at the first failed read, and two values
    // go straight into the context, so those may be set even when init fails.
    if (!prvRead(c, HMAC_REG_MIXED_CELLS_ENABLED, &mixed) || !prvRead(c, HMAC_REG_PMKID_ENTRIES, &pmkid) ||
        !prvRead(c, HMAC_REG_CCX_CCKM, &cckm) || !prvRead(c, HMAC_REG_DESIRED_CIPHER, &v) ||
        !prvRead(c, HMAC_REG_DESIRED_KEY_LENGTH, &c->desiredKeyLength) ||
        !prvRead(c, HMAC_REG_DESIRED_DEFAULT_KEY_ID, &c->desiredDefaultKeyId) ||
        !prvRead(c, HMAC_REG_VISTA_SAFE_MODE_PACKET_PROC, &safe) ||
        !prvRead(c, HMAC_REG_FAKE_OPEN_NONE_ENABLED, &fake) ||
        !prvRead(c, HMAC_REG_FAKE_OPEN_NONE_ACTUAL_AUTH_TYPE, &actualAuth) ||
        !prvRead(c, HMAC_REG_FAKE_OPEN_NONE_ACTUAL_UCAST_CIPHER, &actualUcast) ||
        !prvRead(c, HMAC_REG_FAKE_OPEN_NONE_ACTUAL_MCAST_CIPHER, &actualMcast) ||
        !prvRead(c, HMAC_REG_FAKE_OPEN_NONE_CIPHER_DEFAULT_KEY_ID, &fakeKeyId))
        return STATUS_UNSUCCESSFUL;
    c->ccx.bMixedCellsEnabled = mixed != 0 ? 1 : 0;
    c->pmkidLimit = static_cast<UCHAR>(pmkid);
    c->ccx.bCckmEnabled = cckm != 0 ? 1 : 0;
    // One registry value seeds both cipher lists with a single entry, and the operating system's
    // side of fakeOpenNone with the same. For example, 4 gives one-entry lists holding TKIP.
    cipher = prvDesiredCipher(v);
    c->unicastList = {1, {cipher}};
    c->multicastList = {1, {cipher}};
    c->fakeOpenNone.osUnicastCipher = cipher;
    c->fakeOpenNone.osMulticastList = {1, {cipher}};
    c->safeModePacketProc = safe != 0 ? 1 : 0;
    c->fakeOpenNone.FakeOpenNoneEnabled = fake;
    c->fakeOpenNone.actualAuthType = actualAuth;
    c->fakeOpenNone.actualUnicastCipher = actualUcast;
    c->fakeOpenNone.actualMulticastCipher = actualMcast;
    c->fakeOpenNone.cipherDefaultKeyId = fakeKeyId;
    c->eBssType = dot11_BSS_type_infrastructure;
    c->authList = HSEC_DOT11_AUTH_OPEN;
    c->lastAuthType = HSEC_AUTH_OPEN;
    // Has to come before the stored keys are loaded, because they depend on a valid scramble
    // table.
    prvReadScrambleTable(c);
    // Skipped when no cipher is wanted or the key length is zero. It runs after the cipher lists
    // and the default key id are set, so the loading finds them in place.
    if (cipher != HSEC_CIPHER_NONE && c->desiredKeyLength != 0) hSecLoadStoredKeys(c, flow);
    // Both timers are prepared before the handlers are registered, so they are ready when an event
    // first needs them.
    fpInitializeTimerForEvent(service->fp, HMAC_EV_TKIP_COUNTERMEASURE_BLOCKING_TIMER);
    fpInitializeTimerForEvent(service->fp, HMAC_EV_TKIP_COUNTERMEASURE_DISASSOCIATION_TIMER);
    std::memset(&c->tkipCntMeasure, 0, sizeof c->tkipCntMeasure);
    // Registered once the lookups and required reads have succeeded, so these handlers can rely on
    // the table pointers.
    utilRegisterEventTable(service, kHandlers, prvRows(kHandlers));
    hSecFlushPmkidCache(c);
    c->versionMajor = 1;
    c->versionMinor = 0;
    c->ulDefaultKeyId = 0;
    c->firstPmkidRequest = 1;
    c->bUnicastUseGroupEnabled = 1;
    c->bDot11ExcludeUnencrypted = 0;
    return STATUS_SUCCESS;
}

// Registers or removes the RSNA-only table as a whole. Both directions use the same rows, so what
// was registered is exactly what is removed.
void hSecRegisterRsnaHandlers(HSEC_CONTEXT* c, bool on) {
    if (on)
        utilRegisterEventTable(&c->header, kRsnaHandlers, prvRows(kRsnaHandlers));
    else
        utilUnregisterEventTable(&c->header, kRsnaHandlers, prvRows(kRsnaHandlers));
}

// ---- BSS lookups ------------------------------------------------------------------------------------------
NTSTATUS hSecLockGetBSSEntry(HSEC_CONTEXT* c, const MIB_BSS_KEY* key, UCHAR candidate, ULONG, MIB_LOCK_SET* set,
                             HMAC_BSS_ENTRY** entry, BSS_SECURITY_RECORD** security) {
    // On success the write lock stays held and the set describes it: the caller must release it
    // with that set. Write access is taken even for callers that only read.
    if (c == nullptr || set == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *set = MIB_LOCK_SET{};
    set->bssTbl = c->pBssTbl;
    if (imibAquireTblLock(c->pMib, set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    ULONG type = 0;
    // A key takes precedence. The candidate flag counts only without a key and chooses between the
    // candidate and the active BSS.
    NTSTATUS s = key != nullptr ? mibBssTblGetByBssKey(c->pBssTbl, key, &type, &record)
                 : candidate    ? mibBssTblGetCandidate(c->pBssTbl, &record)
                                : mibBssTblGetActive(c->pBssTbl, &record);
    PVOID policy = nullptr, sec = nullptr;
    // The record is usable only when both its policy and its security field are found; one without
    // the other is treated like a missing BSS.
    if (s == STATUS_SUCCESS && record != nullptr &&
        mibBssTblGetFld(c->pBssTbl, MIB_BSS_FLD_POLICY, record, &policy) == STATUS_SUCCESS &&
        mibBssTblGetFld(c->pBssTbl, MIB_BSS_FLD_SECURITY, record, &sec) == STATUS_SUCCESS && policy != nullptr &&
        sec != nullptr) {
        // Either output may be null when the caller needs only one. The pointers lead into the
        // table and hold only while the lock is held.
        if (entry != nullptr) *entry = static_cast<HMAC_BSS_ENTRY*>(policy);
        if (security != nullptr) *security = static_cast<BSS_SECURITY_RECORD*>(sec);
        return STATUS_SUCCESS;
    }
    // A failed lookup gives the lock back here, so the caller must not release it again.
    imibReleaseTblLock(c->pMib, set, MIB_ACCESS_WRITE, __func__);
    return STATUS_UNSUCCESSFUL;
}

// Prepares a dispatch record: clears it, takes the lock and looks up the BSS. On success it has to
// be paired with hSecReleaseRecord.
NTSTATUS hSecOpenRecord(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key, UCHAR candidate,
                        SA_DISPATCH_RECORD* r) {
    *r = SA_DISPATCH_RECORD{};
    r->flow = flow;
    r->context = c;
    const NTSTATUS s = hSecLockGetBSSEntry(c, key, candidate, 0, &r->lockSet, &r->entry, &r->security);
    if (s != STATUS_SUCCESS) {
        // Marks the lock as not held, which makes a later hSecReleaseRecord on this record
        // harmless.
        r->lockReleased = 1;
        return s;
    }
    // The address starts as the BSSID. hSecDispatchTo replaces it when the event concerns another
    // station.
    std::memcpy(r->address, r->entry->key.bssid, 6);
    return STATUS_SUCCESS;
}

// The candidate is tried only when the active BSS cannot be opened. The second call clears the
// record first, so nothing from the failed attempt remains, and the lock is not held between the
// two.
NTSTATUS hSecOpenActiveOrCandidate(HSEC_CONTEXT* c, CURRENT_FLOW* flow, SA_DISPATCH_RECORD* r) {
    if (hSecOpenRecord(c, flow, nullptr, 0, r) == STATUS_SUCCESS) return STATUS_SUCCESS;
    return hSecOpenRecord(c, flow, nullptr, 1, r);
}

// May be called more than once: the flag lets only the first call release the lock. A handler that
// has released it during dispatch has the same effect.
void hSecReleaseRecord(SA_DISPATCH_RECORD* r) {
    if (r->lockReleased) return;
    imibReleaseTblLock(r->context->pMib, &r->lockSet, MIB_ACCESS_WRITE, __func__);
    r->lockReleased = 1;
}

NTSTATUS hSecDispatchTo(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG saEvent, const MIB_BSS_KEY* key, UCHAR candidate,
                        PVOID extra, const UCHAR* address) {
    SA_DISPATCH_RECORD r;
    if (hSecOpenRecord(c, flow, key, candidate, &r) != STATUS_SUCCESS) {
        // No such BSS: what the event changed stays, the event is dropped.
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // Done after opening, which has just written the BSSID to this field; before it, the address
    // would be overwritten.
    if (address != nullptr) std::memcpy(r.address, address, 6);
    const NTSTATUS s = hSecSaSetEvt(flow, saEvent, &r, extra);
    // Runs whether the machine succeeded or failed, so a handler error does not leave the table
    // locked.
    hSecReleaseRecord(&r);
    return s;
}

// The same path as hSecDispatchTo for events that name no BSS. Without an active or candidate BSS
// the event is dropped and reported as success.
NTSTATUS hSecDispatchActiveOrCandidate(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG saEvent, PVOID extra) {
    SA_DISPATCH_RECORD r;
    if (hSecOpenActiveOrCandidate(c, flow, &r) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    const NTSTATUS s = hSecSaSetEvt(flow, saEvent, &r, extra);
    hSecReleaseRecord(&r);
    return s;
}

// Sends one event to the BSS records found by the walk, in two passes: collect the keys, then
// dispatch.
NTSTATUS hSecDispatchAll(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG saEvent, PVOID extra) {
    // The keys first, under the lock; each record is then dispatched by key,
    // since a handler may release the table.
    constexpr ULONG kMaxWalk = 64;
    // The keys are copies, because pointers to records could not be trusted once the lock is
    // released. The walk stops at 64, the size of this array.
    MIB_BSS_KEY keys[kMaxWalk];
    ULONG n = 0;
    MIB_LOCK_SET set{};
    set.bssTbl = c->pBssTbl;
    if (imibAquireTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibBssTblGetAllRecords(c->pBssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, PoolTag("_S08")) == STATUS_SUCCESS &&
        it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS && n < kMaxWalk;
             m = mibRecordIteratorMoveNext(it, &record)) {
            PVOID field = nullptr;
            // A record without a policy has no key to copy. The walk ends there, and the keys
            // collected so far are still dispatched.
            if (mibBssTblGetFld(c->pBssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS || field == nullptr)
                break;
            keys[n++] = static_cast<HMAC_BSS_ENTRY*>(field)->key;
        }
        // Freed while the table is still locked, since the iterator belongs to its records.
        mibRecordIteratorFree(it);
    }
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    for (ULONG i = 0; i < n; ++i) {
        // Takes the lock anew for each key. A record that has disappeared since the first pass
        // counts as success, and the loop goes on.
        const NTSTATUS s = hSecDispatchTo(c, flow, saEvent, &keys[i], 0, extra);
        // The first handler error ends the loop, so the records after it do not get the event.
        if (s != STATUS_SUCCESS) return s;
    }
    return STATUS_SUCCESS;
}

// Reads the mode of the active BSS only. Without one it fails and leaves the output as it was.
NTSTATUS hSecGetBssSaMode(HSEC_CONTEXT* c, ULONG* mode) {
    MIB_LOCK_SET set;
    BSS_SECURITY_RECORD* s = nullptr;
    if (hSecLockGetBSSEntry(c, nullptr, 0, 0, &set, nullptr, &s) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *mode = s->saMode;
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}

NTSTATUS hSecGetActivePolicy(HSEC_CONTEXT* c, CONNECTION_POLICY* p) {
    // Cleared first, so the caller does not find stack contents in the policy if the read fails.
    std::memset(p, 0, sizeof *p);
    return mibOrdVarLenTblGetLocked(c->pMib, MIB_VORD_ACTIVE_POLICY, sizeof *p, p);
}

// A failed read becomes STATUS_WLAN_BAD_REQUEST and the output is not written, so callers must
// test the status before they use the mode.
NTSTATUS hSecGetInfrastructureMode(HSEC_CONTEXT* c, ULONG* mode) {
    CONNECTION_POLICY p;
    if (hSecGetActivePolicy(c, &p) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    *mode = p.infrastructureMode;
    return STATUS_SUCCESS;
}

// Writes an address in either case: the BSSID of the active BSS, or broadcast when there is none.
// With no status to return, broadcast is the caller's sign that no BSS is active.
void hSecGetAPMac(HSEC_CONTEXT* c, UCHAR* address) {
    MIB_LOCK_SET set;
    HMAC_BSS_ENTRY* e = nullptr;
    if (hSecLockGetBSSEntry(c, nullptr, 0, 0, &set, &e, nullptr) != STATUS_SUCCESS) {
        std::memcpy(address, HSEC_BROADCAST, 6);
        return;
    }
    std::memcpy(address, e->key.bssid, 6);
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
}

// ---- Life cycle events ------------------------------------------------------------------------------------
HSEC_HANDLER(hSecHandleEvtResetComplete) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The service has nothing of its own to do after a reset and answers with the setup event,
    // without a payload.
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

HSEC_HANDLER(hSecHandleEvtSuspend) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    // Comes before the policy checks, because countermeasures have to be suspended in whichever
    // mode is active.
    hSecCountermeasureSuspend(c, flow);
    CONNECTION_POLICY p;
    if (hSecGetActivePolicy(c, &p) != STATUS_SUCCESS) return STATUS_SUCCESS;
    // Only an ad hoc network with RSNA-PSK drops its temporal keys on suspend. In the other modes
    // they are left alone.
    if (p.infrastructureMode != POLICY_MODE_INDEPENDENT || p.authMode != HSEC_AUTH_RSNA_PSK) return STATUS_SUCCESS;
    // Both invalidations run even when the first fails. If both fail, the status of the group call
    // is returned.
    const NTSTATUS group = prvhSecInvalidateAllTemporalKeys(c, false);
    const NTSTATUS pairwise = prvhSecInvalidateAllTemporalKeys(c, true);
    return group != STATUS_SUCCESS ? group : pairwise;
}

HSEC_HANDLER(hSecHandleEvtResume) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return hSecCountermeasureResume(prvhSecContext(service), flow);
}

HSEC_HANDLER(hSecHandleEvtHalt) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The delayed event is cancelled only while blocking is active; otherwise the init handler has
    // left this flag at zero and no such timer is pending.
    if (prvhSecContext(service)->tkipCntMeasure.bBlockingActive)
        cfCancelDelayedEvent(flow, HMAC_EV_TKIP_COUNTERMEASURE_BLOCKING_TIMER);
    return STATUS_SUCCESS;
}

// ---- Requests to the lower MAC ----------------------------------------------------------------------------
NTSTATUS prvhSecLowerKeySet(HSEC_CONTEXT* c, const void* request, ULONG length) {
    KEY_SET_REQUEST r;
    static_assert(sizeof r == 72);
    // The request must be exactly 72 bytes. This is tested before the copy, which reads that many
    // bytes from the caller's buffer.
    if (length != sizeof r) return STATUS_UNSUCCESSFUL;
    std::memcpy(&r, request, sizeof r);
    ULONG read = 0, needed = 0;
    const NTSTATUS s = hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_KEY_SET, &r, sizeof r, &read, &needed);
    // Wiped before the status is looked at, so key material is cleared after a failed request too.
    std::memset(&r, 0, sizeof r);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// Asks the lower MAC to remove one key, named by index, peer address and flags. Starting from a
// zeroed request means that fields not set here go down as zero. The status is logged on failure
// and returned for the caller to act on.
NTSTATUS prvhSecLowerKeyDel(HSEC_CONTEXT* c, ULONG index, const UCHAR* address, ULONG flags) {
    KEY_DEL_REQUEST r{};
    static_assert(sizeof r == 20);
    r.keyIndex = index;
    std::memcpy(r.peerAddress, address, 6);
    r.flags = flags;
    ULONG read = 0, needed = 0;
    const NTSTATUS s = hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_KEY_DEL, &r, sizeof r, &read, &needed);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// ---- Encryption offload -----------------------------------------------------------------------------------
namespace {
// Shared by the two offload handlers below; they differ only in the value, 1 for on and 0 for off.
// A failed write goes back to the dispatcher as a handler failure, which puts the association at
// ENCR_NOT_READY.
NTSTATUS prvSecMode(SA_DISPATCH_RECORD* r, ULONG value) {
    if (r == nullptr || r->context == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return hmacAlPtSetOrdinal(r->context->header.fp, MIB_ORD_SEC_MODE_1522, 0, &value, sizeof value);
}
}  // namespace
// Has the signature of a machine handler so that the transition rows can name it directly; the
// flow and the extra argument are not needed.
NTSTATUS hSecSaEnableEncryptionOffload(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) { return prvSecMode(r, 1); }
NTSTATUS hSecSaDisableEncryptionOffload(CURRENT_FLOW*, SA_DISPATCH_RECORD* r, PVOID) { return prvSecMode(r, 0); }
