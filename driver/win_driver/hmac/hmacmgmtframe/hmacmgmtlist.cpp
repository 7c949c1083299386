// The BSS table's flush, its clean-up after a scanned channel and its
// emptying on radio off.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtlist.h"

namespace {

constexpr ULONG kIteratorTag = PoolTag("_M03");
constexpr ULONGLONG kSecond = 10000000;  // 100 ns
constexpr ULONGLONG kCleanUpAgeSeconds = 120;
constexpr ULONG kCleanUpMisses = 3;

ULONGLONG prvNow() {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

HMAC_BSS_ENTRY* prvEntry(MIB_BSS_TBL* t, PVOID record) {
    PVOID field = nullptr;
    if (mibBssTblGetFld(t, HMAC_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

// Deletes the records of `port` the choice picks, under the table lock with
// the service's lock.
template <typename Pick>
NTSTATUS prvDeleteWhere(HMFM_CONTEXT* c, ULONG port, Pick pick) {
    MIB* mib = c->header.mib;
    MIB_LOCK_SET set{};
    set.extraLock = c->lock;
    set.bssTbl = c->header.bssTbl;
    if (mib == nullptr || imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MIB_RECORD_ITERATOR* it = nullptr;
    NTSTATUS s = mibBssTblGetAllRecords(set.bssTbl, 0, port, &it, kIteratorTag);
    if (s == STATUS_SUCCESS && it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            HMAC_BSS_ENTRY* e = prvEntry(set.bssTbl, record);
            if (e == nullptr || !pick(set.bssTbl, record, e)) continue;
            const MIB_BSS_KEY key = e->key;
            mibBssTblDelete(set.bssTbl, &key, nullptr);
        }
        mibRecordIteratorFree(it);
    }
    UtilUpdateApCountOrdinal(set.bssTbl, c->header.ordTbl);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS pHmfmFlushBssTable(HMFM_CONTEXT* c, bool keep) {
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    return prvDeleteWhere(c, MIB_BSS_PORT_ANY, [keep](MIB_BSS_TBL* t, PVOID record, HMAC_BSS_ENTRY*) {
        return !keep || (!mibBssTblIsActiveRecord(t, record) && !mibBssTblIsCandidateRecord(t, record));
    });
}

NTSTATUS hmfmEvBssTableCleanUp(HMFM_CONTEXT* c, ULONG band, UCHAR channel) {
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONGLONG now = prvNow();
    return prvDeleteWhere(c, MIB_BSS_PORT_DEFAULT, [&](MIB_BSS_TBL* t, PVOID record, HMAC_BSS_ENTRY* e) {
        if (mibBssTblIsActiveRecord(t, record) || mibBssTblIsCandidateRecord(t, record)) return false;
        if (e->key.band != band || e->channel != channel) return false;
        const ULONGLONG seconds = now >= e->updateTime ? (now - e->updateTime) / kSecond : 0;
        if (seconds <= kCleanUpAgeSeconds && e->missCount <= kCleanUpMisses) {
            ++e->missCount;
            return false;
        }
        return true;
    });
}

NTSTATUS hmfmDot11FlushBssListEvent(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->id != HMAC_EV_OID_DOT11_FLUSH_BSS_LIST || e->payload == nullptr)
        return STATUS_UNSUCCESSFUL;
    auto* r = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    if (!adlIsSet(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    return pHmfmFlushBssTable(reinterpret_cast<HMFM_CONTEXT*>(s), true);
}

NTSTATUS hmfmEvResetWdExpired(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    return pHmfmFlushBssTable(reinterpret_cast<HMFM_CONTEXT*>(s), false);
}

NTSTATUS hmfmEvHmacScanChannelResult(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(HMFM_SCAN_CHANNEL_RESULT))
        return STATUS_UNSUCCESSFUL;
    HMFM_SCAN_CHANNEL_RESULT r;
    std::memcpy(&r, e->payload, sizeof r);
    if (r.noCleanUp != 0) return STATUS_SUCCESS;
    return hmfmEvBssTableCleanUp(reinterpret_cast<HMFM_CONTEXT*>(s), r.band, r.channel);
}

NTSTATUS hmfmEvPhyStateChanged(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    return prvDeleteWhere(reinterpret_cast<HMFM_CONTEXT*>(s), MIB_BSS_PORT_ANY,
                          [](MIB_BSS_TBL*, PVOID, HMAC_BSS_ENTRY*) { return true; });
}

// ---- OID_DOT11_ENUM_BSS_LIST ----------------------------------------------------------------
namespace {

constexpr NTSTATUS kStatusNoBuffer = static_cast<NTSTATUS>(0xE0020001u);
constexpr ULONG kBssModeMax = 5;

// The listing filter: a soft access point lists its own kinds; a station
// lists the active record always and no record that missed its beacons.
bool hmfmIsBssEntryCompliant(MIB_BSS_TBL* t, ULONG portFlag, PVOID record, const HMAC_BSS_ENTRY* e) {
    if (portFlag == HMFM_PORT_PAN) return e->mode == 3 || e->mode == 4;
    if (mibBssTblIsActiveRecord(t, record)) return true;
    return (e->noMatch & HMAC_BSS_NO_MATCH_MISSED_BEACONS) == 0;
}

// The body the entry lists (the last update's) and the copy whose WPS
// elements follow it.
void prvChosenBodies(const HMAC_BSS_ENTRY* e, const UCHAR** body, ULONG* length, const UCHAR** other,
                     ULONG* otherLength) {
    const bool probeLast = e->probeLength != 0 && e->probeTime == e->updateTime;
    *body = probeLast ? e->probeBody : e->beaconBody;
    *length = probeLast ? e->probeLength : e->beaconLength;
    *other = probeLast ? e->beaconBody : e->probeBody;
    *otherLength = probeLast ? e->beaconLength : e->probeLength;
}

// Walks the WPS elements of a body; returns their bytes, copying them to
// `out` when given.
ULONG prvWpsElements(const UCHAR* body, ULONG length, UCHAR* out) {
    ULONG n = 0;
    for (ULONG at = HMFM_FIXED_FIELDS; length > at && length - at >= UTIL_IE_HEADER;) {
        const UCHAR* el = body + at;
        const ULONG total = UTIL_IE_HEADER + el[1];
        if (total > length - at) break;
        at += total;
        ULONG slot = 0;
        if (el[0] != UTIL_IE_ID_VENDOR || hmfmGetEnumIe(el, &slot) != STATUS_SUCCESS || slot != UTIL_IE_SLOT_WPS)
            continue;
        if (out != nullptr) std::memcpy(out + n, el, total);
        n += total;
    }
    return n;
}

ULONG prvHmfmCalcBssEntrySize(const HMAC_BSS_ENTRY* e) {
    const UCHAR *body = nullptr, *other = nullptr;
    ULONG length = 0, otherLength = 0;
    prvChosenBodies(e, &body, &length, &other, &otherLength);
    if (length < HMFM_FIXED_FIELDS) return DOT11_BSS_ENTRY_FIXED;
    return DOT11_BSS_ENTRY_FIXED + length - HMFM_FIXED_FIELDS + prvWpsElements(other, otherLength, nullptr);
}

NTSTATUS prvHmfmFillDot11BssEntry(HMFM_CONTEXT* c, const HMAC_BSS_ENTRY* e, UCHAR* out, ULONG room, ULONG* used) {
    if (room < sizeof(DOT11_BSS_ENTRY)) return STATUS_BUFFER_OVERFLOW;
    const UCHAR *body = nullptr, *other = nullptr;
    ULONG length = 0, otherLength = 0;
    prvChosenBodies(e, &body, &length, &other, &otherLength);
    if (length < HMFM_FIXED_FIELDS) return STATUS_UNSUCCESSFUL;
    if (e->mode > kBssModeMax) return STATUS_UNSUCCESSFUL;
    const ULONG size = prvHmfmCalcBssEntrySize(e);
    if (room < size) return STATUS_BUFFER_OVERFLOW;
    DOT11_BSS_ENTRY d{};
    ULONG type = 0;
    utilGetBssEntryPhyType(const_cast<HMAC_BSS_ENTRY*>(e), c->header.ordTbl, &type);
    d.uPhyId = type == 4 ? 2 : type == 5 ? 0 : type == 6 ? 1 : 7;
    d.uChCenterFrequency = utilChannelToFrequency(e->channel) / 1000;
    std::memcpy(d.dot11BSSID, e->key.bssid, 6);
    d.dot11BSSType = e->mode == HMAC_BSS_MODE_IBSS ? dot11_BSS_type_independent : dot11_BSS_type_infrastructure;
    d.lRSSI = e->linkRssi;
    d.uLinkQuality = e->linkQuality;
    d.bInRegDomain = 1;
    std::memcpy(&d.ullTimestamp, body, 8);
    std::memcpy(&d.usBeaconPeriod, body + 8, 2);
    std::memcpy(&d.usCapabilityInformation, body + 10, 2);
    d.ullHostTimestamp = e->updateTime;
    d.uBufferLength = size - DOT11_BSS_ENTRY_FIXED;
    std::memcpy(out, &d, DOT11_BSS_ENTRY_FIXED);
    UCHAR* elements = out + DOT11_BSS_ENTRY_FIXED;
    std::memcpy(elements, body + HMFM_FIXED_FIELDS, length - HMFM_FIXED_FIELDS);
    prvWpsElements(other, otherLength, elements + length - HMFM_FIXED_FIELDS);
    *used = size;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS hmfmEvOidDot11EnumBssList(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* ev) {
    if (s == nullptr || ev == nullptr || ev->id != HMAC_EV_OID_DOT11_ENUM_BSS_LIST || ev->payload == nullptr)
        return STATUS_UNSUCCESSFUL;
    auto* c = reinterpret_cast<HMFM_CONTEXT*>(s);
    auto* r = static_cast<OID_REQUEST_BLOCK*>(ev->payload);
    if (!adlIsMethod(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->bytesWritten == nullptr || r->bytesNeeded == nullptr) return kStatusNoBuffer;
    const ULONG room = r->outputLength;
    *r->bytesWritten = 0;
    *r->bytesNeeded = 0;
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    // Nothing is written into a buffer too short for the list's header.
    if (room < sizeof(DOT11_BYTE_ARRAY)) return STATUS_WLAN_LENGTH_MISMATCH;
    auto* out = static_cast<UCHAR*>(r->buffer);
    std::memset(out, 0, room);
    DOT11_BYTE_ARRAY head{};
    head.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_BSS_ENTRY_BYTE_ARRAY_REVISION_1, sizeof(DOT11_BYTE_ARRAY)};
    const ULONG portFlag = r->port == HMFM_PORT_PAN ? HMFM_PORT_PAN : 0;
    MIB* mib = c->header.mib;
    MIB_LOCK_SET set{};
    set.bssTbl = c->header.bssTbl;
    if (mib == nullptr || imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MIB_RECORD_ITERATOR* it = nullptr;
    mibBssTblGetAllRecords(set.bssTbl, 0, portFlag == HMFM_PORT_PAN ? MIB_BSS_PORT_PAN : MIB_BSS_PORT_DEFAULT, &it,
                           kIteratorTag);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG total = 0;
    PVOID record = nullptr;
    if (it != nullptr) {
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            HMAC_BSS_ENTRY* e = prvEntry(set.bssTbl, record);
            if (e != nullptr && hmfmIsBssEntryCompliant(set.bssTbl, portFlag, record, e))
                total += prvHmfmCalcBssEntrySize(e);
        }
    }
    ULONG written = 0;
    if (total > room - DOT11_BYTE_ARRAY_HEADER) {
        status = STATUS_BUFFER_OVERFLOW;
    } else if (it != nullptr) {
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS && status == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            HMAC_BSS_ENTRY* e = prvEntry(set.bssTbl, record);
            if (e == nullptr || !hmfmIsBssEntryCompliant(set.bssTbl, portFlag, record, e)) continue;
            ULONG used = 0;
            status = prvHmfmFillDot11BssEntry(c, e, out + DOT11_BYTE_ARRAY_HEADER + written,
                                              room - DOT11_BYTE_ARRAY_HEADER - written, &used);
            written += used;
        }
    }
    if (it != nullptr) mibRecordIteratorFree(it);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    head.uNumOfBytes = status == STATUS_SUCCESS ? written : 0;
    head.uTotalNumOfBytes = total;
    std::memcpy(out, &head, DOT11_BYTE_ARRAY_HEADER);
    if (status == STATUS_SUCCESS) {
        *r->bytesWritten = DOT11_BYTE_ARRAY_HEADER + written;
    } else if (status == STATUS_BUFFER_OVERFLOW) {
        // The exact size the whole list needs.
        *r->bytesNeeded = DOT11_BYTE_ARRAY_HEADER + total;
    }
    return status;
}
