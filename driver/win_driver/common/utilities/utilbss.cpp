// The BSS entry's field constructor and destructor, its PHY type, and the
// placeholder open network.
#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/mib/mibvaltbl.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacmib.h"
#include "osmem.h"
#include "wvx/ndisoid.h"
#include "util.h"
#include "log.h"
#include "wlanstatus.h"

// Meant for a fresh field: utilInitIeDescTable zeroes the lists without freeing nodes, so running
// this on an entry already in use would lose the ones it holds. utilBssEntryDtor is the
// counterpart.
void utilBssEntryCtor(PVOID field, PVOID) {
    auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
    if (e == nullptr) return;
    utilInitIeDescTable(e->ieMap);
    e->linkRssi = HMAC_BSS_NO_RSSI;
}

// Frees the list nodes only. The element bytes they point at, such as those inside beaconBody, are
// not released here.
void utilBssEntryDtor(PVOID field, PVOID) {
    auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
    if (e != nullptr) utilClearIeDescTable(e->ieMap);
}

// The band decides first, then ofdmClass: in band 0, class 0 gives HR-DSSS, class 1 gives ERP, and
// other classes take the answer from the wireless-mode ordinal. A band that is neither returns
// STATUS_SUCCESS with type 0xFFFFFFFF, so callers must look at the value as well as the status.
NTSTATUS utilGetBssEntryPhyType(HMAC_BSS_ENTRY* e, MIB_ORD_TBL* ordinals, ULONG* type) {
    if (e == nullptr || ordinals == nullptr || type == nullptr) return STATUS_UNSUCCESSFUL;
    // These values match Windows' DOT11_PHY_TYPE enumeration and must not be renumbered.
    constexpr ULONG kOfdm = 4, kHrDsss = 5, kErp = 6;
    if (e->key.band == UTIL_BAND_5GHZ) {
        *type = kOfdm;
    } else if (e->key.band == 0) {
        if (e->ofdmClass == 0) {
            *type = kHrDsss;
        } else if (e->ofdmClass == 1) {
            *type = kErp;
        } else {
            // Starts at 0 so that HR-DSSS is the answer unless the call stores something nonzero;
            // its status is not looked at.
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

namespace {

// The placeholder's rates: eight in the supported-rates element, the rest in
// the extended one; the position after them.
UCHAR* prvDummyRates(UCHAR* w) {
    ULONG rest = 0;
    // Only the id is set here; the length byte is read back from w[1] after the call to find the
    // next element. Eight rates make w[1] 8, so the second element starts 10 bytes on. rest
    // carries the leftover rates into it.
    w[0] = UTIL_IE_ID_SUPPORTED_RATES;
    utilSupportedRatesToIe(w, UTIL_DUMMY_BSS_RATES, 0, 1, &rest);
    w += UTIL_IE_HEADER + w[1];
    w[0] = UTIL_IE_ID_EXTENDED_RATES;
    utilSupportedRatesToIe(w, rest, 0, 1, nullptr);
    return w + UTIL_IE_HEADER + w[1];
}

// memcpy because w may be unaligned. The bytes go out in host order, which on Windows is the
// little-endian order 802.11 uses.
void prvPutU16(UCHAR* w, USHORT v) { std::memcpy(w, &v, sizeof v); }

}  // namespace

// Writes the SSID element and then the rates at *position, moves *position behind them and adds
// the bytes written to *length. Since it adds, the caller must seed *length with what already
// precedes the elements. Room is not checked: a 5-byte SSID takes 7 bytes before the rates.
NTSTATUS utilDummyBssAddIEs(UCHAR** position, const DOT11_SSID* ssid, ULONG* length) {
    if (position == nullptr || *position == nullptr || ssid == nullptr || length == nullptr ||
        ssid->uSSIDLength > DOT11_SSID_MAX_LENGTH)
        return STATUS_UNSUCCESSFUL;
    UCHAR* w = *position;
    w[0] = UTIL_IE_ID_SSID;
    w[1] = static_cast<UCHAR>(ssid->uSSIDLength);
    std::memcpy(w + UTIL_IE_HEADER, ssid->ucSSID, ssid->uSSIDLength);
    w = prvDummyRates(w + UTIL_IE_HEADER + ssid->uSSIDLength);
    *length += static_cast<ULONG>(w - *position);
    *position = w;
    return STATUS_SUCCESS;
}

// Gives the placeholder entry the frames a real association would have left: request and response
// go to the variable-length ordinals, the beacon into the entry itself. All three are built under
// one write lock on both tables.
NTSTATUS utilUpdateDummyBssInfo(FLOW_PROCESSOR* fp, MIB* mib, MIB_BSS_TBL* bssTbl, MIB_ORD_VAR_LEN_TBL* varLenTbl,
                                const MIB_BSS_KEY* key) {
    if (fp == nullptr || mib == nullptr || bssTbl == nullptr || varLenTbl == nullptr || key == nullptr)
        return STATUS_UNSUCCESSFUL;
    UCHAR address[6] = {};
    ULONG written = 0, needed = 0;
    const NTSTATUS q = hmacAlPtQueryInformation(fp, OID_DOT11_CURRENT_ADDRESS, address, sizeof address, &written,
                                                &needed);
    UTIL_ASSERT(q == STATUS_SUCCESS);
    UCHAR* work = nullptr;
    // Allocated before the lock is taken; each exit from here on has to free it.
    OS_MEM_ALLOC(&work, UTIL_DUMMY_BSS_WORK, 0, PoolTag("_U38"));
    if (work == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MIB_LOCK_SET set{};
    set.bssTbl = bssTbl;
    set.ordVarLenTbl = varLenTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) {
        LOG_TRACE();
        OS_MEM_FREE(work, UTIL_DUMMY_BSS_WORK, 0);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    auto* e = mibBssTblGetFieldByBssKey(bssTbl, key, MIB_BSS_FLD_POLICY, &field) == STATUS_SUCCESS
                  ? static_cast<HMAC_BSS_ENTRY*>(field)
                  : nullptr;
    DOT11_SSID ssid{};
    if (e != nullptr) {
        // An oversized length is kept but no bytes are copied, so the check below can still report
        // the mismatch.
        ssid.uSSIDLength = e->key.ssidLength;
        std::memcpy(ssid.ucSSID, e->key.ssid, ssid.uSSIDLength <= DOT11_SSID_MAX_LENGTH ? ssid.uSSIDLength : 0);
    }
    if (e == nullptr) {
        LOG_TRACE();
    } else if (ssid.uSSIDLength > DOT11_SSID_MAX_LENGTH) {
        LOG_TRACE();
        status = STATUS_WLAN_LENGTH_MISMATCH;
    } else {
        // Each record is {u32 body length, body}.
        constexpr ULONG kHead = sizeof(ULONG);
        // The body is built first and its length put in front afterwards, once the elements have
        // shown how long it is.
        UCHAR* body = work + kHead;
        ULONG length = 0;
        // The association request: capability, listen interval, SSID, rates.
        prvPutU16(body, UTIL_DUMMY_BSS_CAPABILITY);
        prvPutU16(body + 2, UTIL_DUMMY_BSS_LISTEN_INTERVAL);
        UCHAR* w = body + 4;
        length = 4;
        utilDummyBssAddIEs(&w, &ssid, &length);
        std::memcpy(work, &length, kHead);
        status = mibOrdVarLenTblSet(varLenTbl, MIB_VORD_ASSOC_REQ_FRAME, kHead + length, work);
        // The association response: capability, status 0, association id, rates.
        prvPutU16(body, UTIL_DUMMY_BSS_CAPABILITY);
        prvPutU16(body + 2, 0);
        prvPutU16(body + 4, UTIL_DUMMY_BSS_AID);
        length = static_cast<ULONG>(prvDummyRates(body + 6) - body);
        std::memcpy(work, &length, kHead);
        if (status == STATUS_SUCCESS)
            status = mibOrdVarLenTblSet(varLenTbl, MIB_VORD_ASSOC_RESP_FRAME, kHead + length, work);
        // The beacon: now, interval 100, capability, SSID, rates. The element
        // map leaves the old beacon's bytes and takes the new ones.
        if (status == STATUS_SUCCESS) {
            // Nodes pointing into beaconBody must go before it is wiped and refilled; elements
            // stored elsewhere stay listed. Counting down keeps the positions still to be visited
            // valid, as a removal only shifts later ones. Each list is passed as a one-slot table,
            // hence slot 0.
            for (IE_DESC& list : e->ieMap)
                for (ULONG i = list.count; i-- > 0;) {
                    const UCHAR* ie = utilGetIePtrAtIeDescOffset(&list, 0, i);
                    if (ie >= e->beaconBody && ie < e->beaconBody + sizeof e->beaconBody)
                        utilRemoveAnIePtrAtIeDescOffset(&list, i);
                }
            std::memset(e->beaconBody, 0, sizeof e->beaconBody);
            LARGE_INTEGER now;
            NdisGetCurrentSystemTime(&now);
            std::memcpy(e->beaconBody, &now.QuadPart, 8);
            prvPutU16(e->beaconBody + 8, UTIL_DUMMY_BSS_BEACON_INTERVAL);
            prvPutU16(e->beaconBody + 10, UTIL_DUMMY_BSS_CAPABILITY);
            w = e->beaconBody + sizeof e->fixedFields;
            length = sizeof e->fixedFields;
            utilDummyBssAddIEs(&w, &ssid, &length);
            e->beaconLength = length;
            std::memcpy(e->fixedFields, e->beaconBody, sizeof e->fixedFields);
            // Steps from element to element by the length byte: a length of 8 moves on 10. The
            // null flow makes the nodes come from OS memory, which suits an entry that outlives a
            // single flow.
            for (ULONG at = sizeof e->fixedFields; at < length; at += UTIL_IE_HEADER + e->beaconBody[at + 1]) {
                UCHAR* ie = e->beaconBody + at;
                utilAppendAnIePtrIntoIeDesc(nullptr, &e->ieMap[utilIeSlotOfId(ie[0])], ie);
            }
        }
        // Any storing error is reduced to STATUS_UNSUCCESSFUL; the length mismatch is set in
        // another branch and keeps its own code.
        if (status != STATUS_SUCCESS) {
            LOG_TRACE();
            status = STATUS_UNSUCCESSFUL;
        }
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    OS_MEM_FREE(work, UTIL_DUMMY_BSS_WORK, 0);
    return status;
}
