// Stand-in for the CCX service ("HMAC_CCXService"), the two steps others
// need of it:
//  - a received data frame whose body is an IAPP frame (it starts with the
//    LLC/SNAP header AA AA 03 00 40 96 00 00, at least the 24-byte IAPP
//    header) goes on as event 107 with {indication, MAC header, body, body
//    length}, for the policy manager and the QoS service;
//  - the AP's CCX version: the BSS entry's CCX field starts as 255/255; on
//    each change of the entry its CCX version element (00-40-96 type 3) gives
//    byte 0, its type-11 element byte 1, which returns to 255 unless the
//    version is 4 or more.
// And its fill of a legacy BSSID-list item for one SSID of a multiple-SSID
// element: the sub-entry's SSID, then the entry's elements in slot order
// (those that fit), the privacy bit from the capability.
#include <cstring>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/utilframe.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacmgmtframe/hmacmgmtlist.h"
#include "hmac/hmacrx/hmacrx.h"
#include "standins/hmacstandins.h"

namespace {

constexpr UCHAR kCcxUnknown = 0xFF;
constexpr UCHAR kCcxTypeVersion = 3, kCcxTypeEleven = 11;
constexpr UCHAR kCcxMinVersionForEleven = 4;
constexpr ULONG kCcxVersionSlot = 39;
constexpr ULONG kCcxElementValueAt = 6;  // id, length, OUI, type, value

USHORT prvFc(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }

// 24 bytes, 30 with both DS bits; a QoS data frame's QoS control, and the HT control with the order bit.
ULONG prvMacHeaderLength(const UCHAR* h) {
    constexpr USHORT kToDs = 0x0100, kFromDs = 0x0200, kOrder = 0x8000, kTypeMask = 0x000C, kData = 0x0008,
                     kQos = 0x0080;
    const USHORT fc = prvFc(h);
    ULONG n = (fc & (kToDs | kFromDs)) == (kToDs | kFromDs) ? 30 : 24;
    if ((fc & kTypeMask) == kData && (fc & kQos) != 0) n += (fc & kOrder) != 0 ? 6 : 2;
    return n;
}

NTSTATUS prvOnRxDataFrame(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (e->payload == nullptr || e->length != sizeof(HRX_FRAME_RECORD)) return STATUS_UNSUCCESSFUL;
    HRX_FRAME_RECORD in;
    std::memcpy(&in, e->payload, sizeof in);
    if (in.frame == nullptr || in.length < 24) return STATUS_SUCCESS;
    const ULONG header = prvMacHeaderLength(in.frame);
    if (in.length < header || in.length - header < UTIL_IAPP_HEADER ||
        std::memcmp(in.frame + header, UTIL_IAPP_SNAP, sizeof UTIL_IAPP_SNAP) != 0)
        return STATUS_SUCCESS;
    auto* r = static_cast<MGMT_ACTION_RX_RECORD*>(cfAllocate(flow, sizeof(MGMT_ACTION_RX_RECORD)));
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    r->indication = in.indication;
    r->frame = in.frame;
    r->body = in.frame + header;
    r->bodyLength = in.length - header;
    return cfCreateAndPostEvent(flow, HMAC_EV_CCX_FRAME_DATA, 0, r, sizeof *r);
}

NTSTATUS prvOnBssEntryChanged(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(MIB_BSS_KEY)) return STATUS_SUCCESS;
    MIB_BSS_KEY key;
    std::memcpy(&key, e->payload, sizeof key);
    MIB* mib = fpGetMib(s->fp);
    if (mib == nullptr || mib->bssTbl == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set{};
    set.bssTbl = mib->bssTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr, ccxField = nullptr, entryField = nullptr;
    ULONG type = 0;
    if (mibBssTblGetByBssKey(mib->bssTbl, &key, &type, &record) == STATUS_SUCCESS &&
        mibBssTblGetFld(mib->bssTbl, MIB_BSS_FLD_CCX, record, &ccxField) == STATUS_SUCCESS &&
        mibBssTblGetFld(mib->bssTbl, MIB_BSS_FLD_POLICY, record, &entryField) == STATUS_SUCCESS) {
        auto* ccx = static_cast<UCHAR*>(ccxField);
        const auto* entry = static_cast<const HMAC_BSS_ENTRY*>(entryField);
        ccx[0] = ccx[1] = kCcxUnknown;
        for (const IE_DESC_NODE* n = entry->ieMap[kCcxVersionSlot].head; n != nullptr; n = n->next) {
            const UCHAR* ie = n->ie;
            if (ie == nullptr || ie[1] < kCcxElementValueAt + 1 - UTIL_IE_HEADER) continue;
            if (ie[5] == kCcxTypeVersion) ccx[0] = ie[kCcxElementValueAt];
            if (ie[5] == kCcxTypeEleven) ccx[1] = ie[kCcxElementValueAt];
        }
        if (ccx[1] != kCcxUnknown && (ccx[0] == kCcxUnknown || ccx[0] < kCcxMinVersionForEleven)) ccx[1] = kCcxUnknown;
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS hccxAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    const NTSTATUS s = hmacStandinAdd(fp, id, out);
    if (s != STATUS_SUCCESS) return s;
    fpRegisterEvent(fp, HMAC_EV_RX_DATA_FRAME, id, prvOnRxDataFrame);
    fpRegisterEvent(fp, HMAC_EV_BSS_ENTRY_CHANGED, id, prvOnBssEntryChanged);
    return STATUS_SUCCESS;
}

void hccxBssFieldCtor(PVOID field, PVOID) {
    if (field == nullptr) return;
    auto* ccx = static_cast<UCHAR*>(field);
    ccx[0] = ccx[1] = kCcxUnknown;
}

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
