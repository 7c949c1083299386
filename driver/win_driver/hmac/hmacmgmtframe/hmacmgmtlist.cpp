// The BSS table's flush, its clean-up after a scanned channel and its
// emptying on radio off.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/log.h"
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
