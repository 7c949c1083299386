// What the link-quality service's handlers share of the station table: the
// lock set (the station table, with the variable-length ordinals where the
// sent RXON is read too), a record's rate-control and main fields, and the
// walk over the in-use records of one key type in table order.
#pragma once

#include "common/mib/mib.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmaclinkquality/rsmgr.h"

struct LqTableLock {
    MIB* mib;
    MIB_LOCK_SET set{};
    LqTableLock(MIB* m, bool withOrdinals) : mib(m) {
        set.staTbl = mib->staTbl;
        if (withOrdinals) set.ordVarLenTbl = mib->ordVarLenTbl;
        imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    }
    ~LqTableLock() { imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__); }
    LqTableLock(const LqTableLock&) = delete;
    LqTableLock& operator=(const LqTableLock&) = delete;
};

inline RS_STATION* lqStationOf(MIB* mib, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibStaTblGetFld(mib->staTbl, MIB_STA_FLD_LINK_QUALITY, record, &field) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<RS_STATION*>(field);
}

inline const MCNCT_STA_MAIN* lqMainOf(MIB* mib, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibStaTblGetFld(mib->staTbl, MIB_STA_FLD_MAIN, record, &field) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<const MCNCT_STA_MAIN*>(field);
}

// step(index, record, header) for every in-use record of the key type; a step
// returning false ends the walk. The caller holds the station-table lock.
template <typename Step>
void lqForEachStation(MIB* mib, ULONG keyType, Step step) {
    for (ULONG i = 0; i < mib->staTbl->count && i <= 0xFF; ++i) {
        const MIB_STA_REC_HEADER* header = mib->staTbl->headers + i;
        if (header->length == 0 || header->key.port != keyType) continue;
        PVOID record = nullptr;
        if (mibStaTblGetByIdx(mib->staTbl, static_cast<UCHAR>(i), &record) != STATUS_SUCCESS || record == nullptr)
            continue;
        if (!step(static_cast<UCHAR>(i), record, header)) return;
    }
}
