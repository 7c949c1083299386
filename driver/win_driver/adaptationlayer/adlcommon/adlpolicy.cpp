// Legacy 802.11 OIDs of the connection policy: radio state, power mode, BSSID,
// infrastructure mode, SSID and disassociation, answered through their
// Native 802.11 counterparts.
#include "adllegacy.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "miniport/ndis60/miniportmanager60.h"

// ---- Value maps -------------------------------------------------------------------------
NTSTATUS prvAdlDot11PowerLevelToLegacy(ULONG level, ULONG* mode) {
    // The two deepest levels share one legacy mode, so a round trip may change the level: level 16
    // reads as mode 1, and setting mode 1 gives level 24. On failure the output is left unwritten.
    switch (level) {
        case 0: *mode = 0; return STATUS_SUCCESS;   // CAM
        case 8: *mode = 2; return STATUS_SUCCESS;   // fast PSP
        case 16:
        case 24: *mode = 1; return STATUS_SUCCESS;  // max PSP
        default: return STATUS_WLAN_BAD_REQUEST;
    }
}

NTSTATUS prvAdlLegacyPowerModeToDot11(ULONG mode, ULONG* level) {
    switch (mode) {
        case 0: *level = 0; return STATUS_SUCCESS;
        case 1: *level = 24; return STATUS_SUCCESS;
        case 2: *level = 8; return STATUS_SUCCESS;
        default: return STATUS_WLAN_BAD_REQUEST;
    }
}

// Looks the answer up by BSS type: type 2 (independent) gives legacy mode 0. Type 0 reads as mode
// 3, which the reverse map refuses in a set.
NTSTATUS prvAdlDot11BssTypeToLegacy(ULONG type, ULONG* mode) {
    static const ULONG kModes[4] = {3, 1, 0, 2};  // -, infrastructure, independent, any
    // Must come before the lookup, since the table has only entries 0 to 3.
    if (type > 3) return STATUS_UNSUCCESSFUL;  // not a BSS type the upper MAC answers
    *mode = kModes[type];
    return STATUS_SUCCESS;
}

NTSTATUS prvAdlLegacyInfrastructureToDot11(ULONG mode, ULONG* type) {
    static const ULONG kTypes[3] = {2, 1, 3};  // IBSS, infrastructure, automatic
    if (mode > 2) return STATUS_WLAN_BAD_REQUEST;
    *type = kTypes[mode];
    return STATUS_SUCCESS;
}

// ---- Handlers -----------------------------------------------------------------------------
NTSTATUS adlOidHandler_Dot11HWPhyState(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    constexpr ULONG n = 2;
    NTSTATUS s;
    // On false, s already holds the final answer and is returned as it is, without adlLegacyEnd.
    if (!adlLegacyEnter(context, b, n, &s)) return s;
    if (!adlIsGet(b->requestType)) return adlLegacyEnd(b, n, STATUS_UNSUCCESSFUL);
    UCHAR on = 0;
    s = adlLegacyIssue(context, b, OID_DOT11_HARDWARE_PHY_STATE, &on, 1);
    // The caller's word is written only on success, and any nonzero state byte becomes exactly 1.
    if (s == STATUS_SUCCESS) adlWrite16(b->buffer, on != 0 ? 1 : 0);
    return adlLegacyEnd(b, n, s);
}

NTSTATUS adlOidHandler_80211PowerMode(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    // The Native-to-legacy map goes first, the legacy-to-Native map second. Both have the same
    // signature, so the compiler would not notice a swap.
    return adlLegacyWordHandler(context, b, OID_DOT11_POWER_MGMT_REQUEST, prvAdlDot11PowerLevelToLegacy,
                                prvAdlLegacyPowerModeToDot11);
}

namespace {

constexpr ULONG kAssocInfoFirst = 344;       // list head and one association entry
constexpr ULONG kAssocInfoEntries = 4;       // u32 number of entries
constexpr ULONG kAssocInfoFirstBssid = 22;   // first entry at 16, its BSSID after the peer's address

}  // namespace

NTSTATUS adlOidHandler_80211Bssid(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    constexpr ULONG n = 6;
    NTSTATUS s;
    if (!adlLegacyEnter(context, b, n, &s)) return s;
    if (adlIsSet(b->requestType)) {
        UCHAR list[ADL_BSSID_LIST] = {};
        // A set names one BSSID, which travels as a list with a single entry right after the list
        // head.
        adlWriteListHead(list, ADL_BSSID_LIST, 1);
        std::memcpy(list + ADL_LIST_HEAD, b->buffer, 6);
        return adlLegacyEnd(b, n,
                            adlLegacyIssue(context, b, OID_DOT11_DESIRED_BSSID_LIST, list, sizeof list));
    }
    if (!adlIsGet(b->requestType)) return adlLegacyEnd(b, n, STATUS_UNSUCCESSFUL);

    // The stack buffer holds one association, 16 + 328 bytes. Only a heap buffer is recorded in
    // owned, so the stack buffer is never passed to the free.
    UCHAR first[kAssocInfoFirst];
    UCHAR* answer = first;
    ULONG size = sizeof first;
    UCHAR* owned = nullptr;
    ULONG done = 0, needed = 0;
    // A round either ends the loop or grows the buffer: with size 344 and needed 672, the next try
    // has 672 bytes. An overflow that asks for no more than it had ends the loop.
    for (;;) {
        std::memset(answer, 0, size);
        s = adlLegacyIssue(context, b, OID_DOT11_ENUM_ASSOCIATION_INFO, answer, size, 0, 0, &done,
                           &needed);
        // A bigger buffer, as long as the answer asks for more than it had.
        if (s != NDIS_STATUS_BUFFER_OVERFLOW || needed <= size) break;
        UCHAR* bigger = nullptr;
        OS_MEM_ALLOC(&bigger, needed, 0, PoolTag("_U04"));
        // The old buffer, its size and owned stay as they were, so the free at the end still
        // matches. The caller sees this failure as not associated, like every other one.
        if (bigger == nullptr) {
            s = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // Freed with its own size, so this has to happen before size takes the new value.
        if (owned != nullptr) OS_MEM_FREE(owned, size, 0);
        owned = answer = bigger;
        size = needed;
    }
    // Only what the answer wrote is read: the first entry's BSSID.
    if (s != STATUS_SUCCESS || done < kAssocInfoFirstBssid + 6 || done > size ||
        adlRead32(answer + kAssocInfoEntries) == 0) {
        // A whole BSSID needs 22 + 6 = 28 bytes written. A shorter answer, an empty list and any
        // failed query all end here, and the caller's buffer stays untouched.
        s = STATUS_WLAN_NIC_NOT_ACTIVE;  // not associated
    } else {
        std::memcpy(b->buffer, answer + kAssocInfoFirstBssid, 6);
    }
    // Comes after the copy, because answer may point into this buffer.
    if (owned != nullptr) OS_MEM_FREE(owned, size, 0);
    return adlLegacyEnd(b, n, s);
}

// The applications' data goes before the BSS type changes.
NTSTATUS adlOidHandler_80211InfrastructureMode(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    return adlLegacyWordHandler(context, b, OID_DOT11_DESIRED_BSS_TYPE, prvAdlDot11BssTypeToLegacy,
                                prvAdlLegacyInfrastructureToDot11, OID_ZWLAN_CLEAR_APPS_DATA);
}

NTSTATUS adlOidHandler_80211Ssid(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    constexpr ULONG n = sizeof(DOT11_SSID);
    NTSTATUS s;
    if (!adlLegacyEnter(context, b, n, &s)) return s;
    if (adlIsGet(b->requestType)) {
        s = adlLegacyIssue(context, b, OID_ZWLAN_SSID_GET, b->buffer, b->length);
        // Whatever the reason for a failed query, the caller is told that the adapter is not
        // active.
        return adlLegacyEnd(b, n, s == STATUS_SUCCESS ? s : STATUS_WLAN_NIC_NOT_ACTIVE);
    }
    if (!adlIsSet(b->requestType)) return adlLegacyEnd(b, n, STATUS_UNSUCCESSFUL);

    DOT11_SSID ssid;
    std::memcpy(&ssid, b->buffer, sizeof ssid);
    // Checked on the local copy before the record is handed to either MAC.
    if (ssid.uSSIDLength > DOT11_SSID_MAX_LENGTH) return adlLegacyEnd(b, n, STATUS_WLAN_BAD_PARAMETER);
    // The lower MAC takes the legacy record as it came.
    ULONG read = 0, needed = 0;
    // The status is not looked at; the handler's answer comes from the list set and the connect
    // below.
    hmacAlPtSetInformation(context->upperMac, OID_DOT11_DESIRED_SSID_LIST, &ssid, sizeof ssid, &read,
                           &needed);
    // A placeholder SSID connects only when a real one is desired already.
    bool connect = true;
    UCHAR list[ADL_SSID_LIST] = {};
    // The desired list has to be read before the set below replaces it. This request is itself a
    // set, so the query type is passed explicitly.
    if (utilIsDummySsid(&ssid)) {
        adlLegacyIssue(context, b, OID_DOT11_DESIRED_SSID_LIST, list, sizeof list,
                       adlLegacyGetType(b));
        DOT11_SSID current;
        std::memcpy(&current, list + ADL_LIST_HEAD, sizeof current);
        // The list starts zeroed, so a query that writes nothing leaves a count of 0 and no
        // connect follows.
        if (adlRead32(list + 4) == 0 || utilIsDummySsid(&current)) connect = false;
    }
    // The same buffer carried the query's answer, which must not leak into the new list.
    std::memset(list, 0, sizeof list);
    adlWriteListHead(list, ADL_SSID_LIST, 1);
    std::memcpy(list + ADL_LIST_HEAD, &ssid, sizeof ssid);
    s = adlLegacyIssue(context, b, OID_DOT11_DESIRED_SSID_LIST, list, sizeof list);
    // The connect is asked for only after the new list was accepted.
    if (s == STATUS_SUCCESS && connect)
        s = adlLegacyIssue(context, b, OID_DOT11_CONNECT_REQUEST, nullptr, 0);
    return adlLegacyEnd(b, n, s);
}

NTSTATUS adlOidHandler_80211Disassociate(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    NTSTATUS s;
    if (!adlLegacyEnter(context, b, 0, &s)) return s;
    if (!adlIsSet(b->requestType)) return adlLegacyEnd(b, 0, STATUS_UNSUCCESSFUL);
    ULONG* word = nullptr;
    OS_MEM_ALLOC(&word, sizeof(ULONG), 0, PoolTag("_U05"));
    // The data word is optional: if its allocation fails, the disconnect is still issued, with no
    // data and length 0.
    if (word != nullptr) adlWrite32(word, OID_802_11_DISASSOCIATE);
    s = adlLegacyIssue(context, b, OID_DOT11_DISCONNECT_REQUEST, word,
                       word != nullptr ? sizeof(ULONG) : 0, ZELVO_NDIS_SET);
    if (word != nullptr) OS_MEM_FREE(word, sizeof(ULONG), 0);
    return adlLegacyEnd(b, 0, s);
}
