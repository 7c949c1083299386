// Stand-in for the CCX service's fill of a legacy BSSID-list item for one SSID
// of a multiple-SSID element: the sub-entry's SSID, then the entry's elements
// in slot order (those that fit), the privacy bit from the capability.
#include <cstring>

#include "hmac/hmacmgmtframe/hmacmgmtlist.h"

NTSTATUS hCcxFillBssidListIes(const HMAC_BSS_ENTRY* entry, NDIS_WLAN_BSSID_EX* item, const UCHAR* subEntry,
                              ULONG* length, ULONG room) {
    if (entry == nullptr || item == nullptr || subEntry == nullptr || length == nullptr) return STATUS_UNSUCCESSFUL;
    constexpr ULONG kSkip = 5;  // the sub-entry's bytes before its SSID's length
    auto* base = reinterpret_cast<UCHAR*>(item);
    auto put = [&](UCHAR id, const UCHAR* body, ULONG n) {
        if (*length + UTIL_IE_HEADER + n > room) return;
        base[*length] = id;
        base[*length + 1] = static_cast<UCHAR>(n);
        std::memcpy(base + *length + UTIL_IE_HEADER, body, n);
        *length += UTIL_IE_HEADER + n;
    };
    put(UTIL_IE_ID_SSID, subEntry + kSkip + 1, subEntry[kSkip]);
    for (ULONG s = 0; s < UTIL_IE_SLOTS; ++s)
        for (const IE_DESC_NODE* n = entry->ieMap[s].head; n != nullptr; n = n->next)
            if (n->ie != nullptr && n->ie[0] != UTIL_IE_ID_SSID) put(n->ie[0], n->ie + UTIL_IE_HEADER, n->ie[1]);
    USHORT capability = 0;
    std::memcpy(&capability, entry->fixedFields + 10, sizeof capability);
    const ULONG privacy = (capability & HMFM_CAP_PRIVACY) ? 1 : 0;
    std::memcpy(base + offsetof(NDIS_WLAN_BSSID_EX, Privacy), &privacy, sizeof privacy);
    return STATUS_SUCCESS;
}
