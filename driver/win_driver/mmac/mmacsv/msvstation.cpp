// The diagnostic service's station, receiver and test-frame requests and the
// device statistics it accumulates for the other services.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacsv/msv.h"

NTSTATUS msvPrvInitStation(MSV_CONTEXT* c) {
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    static const ULONG kZero[SV_STATS_WORDS] = {};
    NTSTATUS s = mibOrdVarLenTblSetLocked(mib, MIB_VORD_UCODE_STATS_SUMMARY, SV_SUMMARY_WORDS * 4, kZero);
    s |= mibOrdVarLenTblSetLocked(mib, MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS * 4, kZero);
    s |= mibOrdVarLenTblSetLocked(mib, MIB_VORD_UCODE_STATS, SV_STATS_WORDS * 4, kZero);
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_UCODE_STAT_1517, 0);
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_UCODE_STAT_1518, 2);
    static constexpr ULONG kForced[] = {MIB_ORD_SV_TX_PARAM_1, MIB_ORD_SV_TX_PARAM_2, MIB_ORD_SV_TX_PARAM_3,
                                        MIB_ORD_SV_TX_PARAM_4, MIB_ORD_SV_TX_PARAM_5};
    for (ULONG o : kForced) s |= mibOrdTblSet(mib->ordTbl, o, SV_TX_PARAM_NOT_FORCED);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
