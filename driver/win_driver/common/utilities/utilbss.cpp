// The BSS entry's field constructor and destructor, and its PHY type.
#include <cstring>

#include "common/mib/mibvaltbl.h"
#include "hmac/hmacal/hmacbssentry.h"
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
            mibOrdTblGet(ordinals, MIB_ORD_ERP_DEFAULT, &erp);
            *type = erp != 0 ? kErp : kHrDsss;
        }
    } else {
        UTIL_ASSERT(false);
        *type = 0xFFFFFFFF;
    }
    return STATUS_SUCCESS;
}
