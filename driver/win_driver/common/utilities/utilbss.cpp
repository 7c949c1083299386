// The BSS entry's field constructor and destructor, and its PHY type.
#include <cstring>

#include "common/mib/mibvaltbl.h"
#include "hmac/hmacal/hmacmib.h"
#include "util.h"
#include "log.h"
#include "wlanstatus.h"

void utilBssEntryCtor(PVOID field, PVOID) {
    auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
    if (e == nullptr) return;
    utilInitIeDescTable(e->ieMap);
    e->linkRssi = HMAC_BSS_NO_RSSI;
}

void utilBssEntryDtor(PVOID field, PVOID) {
    auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
    if (e != nullptr) utilClearIeDescTable(e->ieMap);
}

NTSTATUS utilGetBssEntryPhyType(HMAC_BSS_ENTRY* e, MIB_ORD_TBL* ordinals, ULONG* type) {
    if (e == nullptr || ordinals == nullptr || type == nullptr) return STATUS_UNSUCCESSFUL;
    constexpr ULONG kOfdm = 4, kHrDsss = 5, kErp = 6;
    if (e->key.band == UTIL_BAND_5GHZ) {
        *type = kOfdm;
    } else if (e->key.band == 0) {
        if (e->ofdmClass == 0) {
            *type = kHrDsss;
        } else if (e->ofdmClass == 1) {
            *type = kErp;
        } else {
            ULONG erp = 0;
            mibOrdTblGet(ordinals, MIB_ORD_WIRELESS_MODE_PROTOCOL, &erp);
            *type = erp != 0 ? kErp : kHrDsss;
        }
    } else {
        UTIL_ASSERT(false);
        *type = 0xFFFFFFFF;
    }
    return STATUS_SUCCESS;
}

NTSTATUS utilDummyBssAddIEs(UCHAR** position, const DOT11_SSID* ssid, ULONG* length) {
    if (position == nullptr || *position == nullptr || ssid == nullptr || length == nullptr ||
        ssid->uSSIDLength > DOT11_SSID_MAX_LENGTH)
        return STATUS_UNSUCCESSFUL;
    UCHAR* w = *position;
    w[0] = UTIL_IE_ID_SSID;
    w[1] = static_cast<UCHAR>(ssid->uSSIDLength);
    std::memcpy(w + UTIL_IE_HEADER, ssid->ucSSID, ssid->uSSIDLength);
    w += UTIL_IE_HEADER + ssid->uSSIDLength;
    // Eight rates in the supported-rates element, the rest in the extended one.
    ULONG rest = 0;
    w[0] = UTIL_IE_ID_SUPPORTED_RATES;
    utilSupportedRatesToIe(w, UTIL_DUMMY_BSS_RATES, 0, 1, &rest);
    w += UTIL_IE_HEADER + w[1];
    w[0] = UTIL_IE_ID_EXTENDED_RATES;
    utilSupportedRatesToIe(w, rest, 0, 1, nullptr);
    w += UTIL_IE_HEADER + w[1];
    *length += static_cast<ULONG>(w - *position);
    *position = w;
    return STATUS_SUCCESS;
}
