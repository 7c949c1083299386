// CCKM fast reassociation: the CCKM request element of a reassociation
// request (its MIC is HMAC-MD5 keyed with the KRK) and a failed reassociation.
#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacsecurity/hsecprv.h"

namespace {

// Two SA handlers follow the same lock order: each checks its record, releases it, searches the
// extra association elements, and then takes the BSS table again. The fill handler copies what it
// needs from the record, computes the MIC over the frame's own security element, and appends the
// result. The failure handler keeps the KRK while request numbers are low, then wipes it and
// dispatches its removal on the reopened record. Both stand back when the extra elements already
// carry a CCKM element.
constexpr UCHAR kCckmElement = 156, kCckmLength = 24;
constexpr UCHAR kCckmOui[4] = {0x00, 0x40, 0x96, 0x00};
constexpr UCHAR kWpaOui[4] = {0x00, 0x50, 0xF2, 0x01};
constexpr ULONG kScratch = 1024;
constexpr ULONG kTimestampBytes = 8, kMicBytes = 8, kKrkKeyBytes = 32;
// Compared with the number to be sent next: at 4 a failed reassociation leaves the KRK alone, at 5
// it is wiped.
constexpr UCHAR kLastKeptRequest = 4;
constexpr ULONG kExtraIesLengthAt = 16, kExtraIesAt = 20;

#pragma pack(push, 1)
// Packed to its layout on the air: 2 + 4 + 8 + 4 + 8 = 26 bytes, of which the length byte counts
// 24.
struct HSEC_CCKM_ELEMENT {
    UCHAR id;
    UCHAR length;
    UCHAR oui[4];
    UCHAR timestamp[kTimestampBytes];
    ULONG requestNumber;
    UCHAR mic[kMicBytes];
};
#pragma pack(pop)
static_assert(sizeof(HSEC_CCKM_ELEMENT) == 2 + kCckmLength);

// CCX is on and the extra association elements already carry a CCKM element.
bool prvExtraCckm(HSEC_CONTEXT* c) {
    // Starts at 0 because the lookup's status is not looked at: a value left untouched counts as
    // CCX off.
    ULONG ccx = 0;
    mibOrdTblGet(c->pFixedOrdTbl, MIB_ORD_CCX_ENABLED, &ccx);
    if (ccx != 1) return false;
    MIB_LOCK_SET set{};
    if (hSecLockOrdVarTbl(c, MIB_ACCESS_READ, &set) != STATUS_SUCCESS) return false;
    PVOID value = nullptr;
    bool found = false;
    if (mibOrdVarLenTblGet(c->pOrdVarTbl, MIB_VORD_ASSOC_EXTRA_IES, &value) == STATUS_SUCCESS && value != nullptr) {
        const auto* b = static_cast<const UCHAR*>(value);
        ULONG total = 0, length = 0;
        std::memcpy(&total, b, sizeof total);
        // With total 46 and length 26 the elements fill bytes 20 to 45. One with length byte 24
        // moves the walk to 26, where no further header fits, so it ends.
        std::memcpy(&length, b + kExtraIesLengthAt, sizeof length);
        // The stored total bounds the walk.
        if (total >= kExtraIesAt && length <= total - kExtraIesAt)
            for (ULONG at = 0; at + UTIL_IE_HEADER <= length && !found; at += UTIL_IE_HEADER + b[kExtraIesAt + at + 1])
                found = b[kExtraIesAt + at] == kCckmElement;
    }
    // Held until the walk is over, since the value is read in place in the table.
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_READ, __func__);
    return found;
}

// The request's RSN element, else its first WPA element.
const UCHAR* prvSecurityElement(MGMT_FRAME_FILL_CONTEXT* fill, ULONG authType) {
    if (authType == HSEC_AUTH_RSNA || authType == HSEC_AUTH_RSNA_PSK)
        return utilGetFirstIePtrInIeDesc(&fill->frame.ieTable[UTIL_IE_SLOT_RSN]);
    // The WPA slot is searched first, so a WPA element there wins over one among the other vendor
    // elements.
    constexpr ULONG kSlots[] = {UTIL_IE_SLOT_WPA, UTIL_IE_SLOT_VENDOR_OTHER};
    for (ULONG slot : kSlots) {
        IE_DESC* list = &fill->frame.ieTable[slot];
        for (UCHAR* e = utilGetFirstIePtrInIeDesc(list); e != nullptr; e = utilMoveToNextIePtrItemInIeDesc(list))
            if (e[0] == UTIL_IE_ID_VENDOR && e[1] >= sizeof kWpaOui && std::memcmp(e + 2, kWpaOui, sizeof kWpaOui) == 0)
                return e;
    }
    // Null makes the fill handler leave the CCKM element out.
    return nullptr;
}

}  // namespace

// The MIC input is laid out in scratch as station, BSSID, security element, timestamp and request
// number. The caller provides the buffer and wipes it.
NTSTATUS hSecCckmMic(const UCHAR* krk, const UCHAR* station, const UCHAR* bssid, const UCHAR* element,
                     const UCHAR* timestamp, ULONG requestNumber, UCHAR* scratch, ULONG room, UCHAR* mic) {
    const ULONG elementBytes = UTIL_IE_HEADER + ULONG{element[1]};
    // A security element with length byte 20 takes 22 bytes, so n is 6 + 6 + 22 + 8 + 4 = 46. The
    // longest possible one gives 281, well below kScratch.
    const ULONG n = 6 + 6 + elementBytes + kTimestampBytes + sizeof requestNumber;
    if (n > room) return STATUS_UNSUCCESSFUL;
    ULONG at = 0;
    std::memcpy(scratch + at, station, 6), at += 6;
    std::memcpy(scratch + at, bssid, 6), at += 6;
    std::memcpy(scratch + at, element, elementBytes), at += elementBytes;
    std::memcpy(scratch + at, timestamp, kTimestampBytes), at += kTimestampBytes;
    // Least significant byte first: 0x01020304 is hashed as 04 03 02 01.
    for (ULONG i = 0; i < 4; ++i) scratch[at++] = static_cast<UCHAR>(requestNumber >> (8 * i));
    // The 16 KRK bytes followed by 16 zero bytes.
    UCHAR key[kKrkKeyBytes] = {};
    std::memcpy(key, krk, 16);
    UCHAR digest[HSEC_MD5_BYTES];
    const NTSTATUS s = hSecHmacMd5(key, sizeof key, scratch, at, digest);
    std::memcpy(mic, digest, kMicBytes);
    // Key and digest are wiped whether or not the HMAC succeeded; the status was saved before.
    std::memset(key, 0, sizeof key);
    std::memset(digest, 0, sizeof digest);
    return s;
}

NTSTATUS prvhSecCckmAssocReqFill(CURRENT_FLOW* flow, SA_DISPATCH_RECORD* r, PVOID extra) {
    if (r == nullptr || r->context == nullptr || r->security == nullptr || r->entry == nullptr || extra == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(extra);
    HSEC_CONTEXT* c = r->context;
    // The extra elements are read outside the BSS table.
    hSecReleaseRecord(r);
    if (prvExtraCckm(c)) return STATUS_SUCCESS;
    // What is needed of the record, under the table again; the request number
    // advances past the one sent.
    if (imibAquireTblLock(c->pMib, &r->lockSet, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_SUCCESS;
    const ULONG requestNumber = r->security->cckmRequestNumber;
    // The cast wraps the counter to one byte, so 255 is followed by 0.
    r->security->cckmRequestNumber = static_cast<UCHAR>(requestNumber + 1);
    const ULONG authType = r->security->authType;
    UCHAR bssid[6], timestamp[kTimestampBytes];
    // Address and timestamp are copied because the record is not used again once the lock is
    // released.
    std::memcpy(bssid, r->address, 6);
    std::memcpy(timestamp, r->entry->fixedFields, kTimestampBytes);
    imibReleaseTblLock(c->pMib, &r->lockSet, MIB_ACCESS_WRITE, __func__);
    UCHAR* scratch = nullptr;
    OS_MEM_ALLOC(&scratch, kScratch, 0, PoolTag("_S07"));
    if (scratch == nullptr) return STATUS_WLAN_NO_MEMORY;
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    auto* element = static_cast<HSEC_CCKM_ELEMENT*>(cfAllocate(flow, sizeof(HSEC_CCKM_ELEMENT)));
    const UCHAR* security = prvSecurityElement(fill, authType);
    if (element != nullptr && security != nullptr) {
        UCHAR krk[16];
        hSecLock(c);
        // Copied under the context lock, so a KRK being replaced by an OID is not read half old
        // and half new.
        std::memcpy(krk, c->ccx.cckmKrk.material, sizeof krk);
        hSecUnlock(c);
        element->id = kCckmElement;
        element->length = kCckmLength;
        std::memcpy(element->oui, kCckmOui, sizeof kCckmOui);
        std::memcpy(element->timestamp, timestamp, kTimestampBytes);
        element->requestNumber = requestNumber;
        // Header offset 10 is the transmitter address of an 802.11 management frame, here the
        // station itself.
        s = hSecCckmMic(krk, fill->frame.header + 10, bssid, security, timestamp, requestNumber, scratch, kScratch,
                        element->mic);
        std::memset(krk, 0, sizeof krk);
        // Appended after the MIC is in place, so a failed computation adds nothing to the frame.
        if (s == STATUS_SUCCESS) s = hmfmAddIeToFill(flow, fill, reinterpret_cast<UCHAR*>(element));
    }
    std::memset(scratch, 0, kScratch);
    OS_MEM_FREE(scratch, kScratch, 0);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    // The association goes on without the element.
    return STATUS_SUCCESS;
}

NTSTATUS prvhSecCckmReassocFailure(CURRENT_FLOW* flow, SA_DISPATCH_RECORD* r, PVOID) {
    if (r == nullptr || r->context == nullptr || r->security == nullptr || r->entry == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = r->context;
    const UCHAR next = r->security->cckmRequestNumber;
    // Kept by value: the entry belongs to the record released below, and the key is needed to find
    // the BSS again.
    const MIB_BSS_KEY key = r->entry->key;
    // The extra elements are read outside the BSS table; the same BSS is taken again for the dispatch.
    hSecReleaseRecord(r);
    if (prvExtraCckm(c) || next <= kLastKeptRequest) return STATUS_SUCCESS;
    hSecWipeKrk(c);
    SA_DISPATCH_RECORD again;
    // The BSS may have left the table meanwhile; the KRK is wiped by then, and there is nothing to
    // dispatch to.
    if (hSecOpenRecord(c, flow, &key, 0, &again) != STATUS_SUCCESS) return STATUS_SUCCESS;
    again.flow = r->flow;
    *r = again;
    return hSecSaSetEvt(flow, SA_EVENT_REMOVE_KRK, r, nullptr);
}
