// The MIB: the state a MAC layer's services share, as a set of tables built
// on the owner's request.
#pragma once

#include "mibbsstbl.h"
#include "mibchtbl.h"
#include "mibkeytbl.h"
#include "miblock.h"
#include "mibrecord.h"
#include "mibstatbl.h"
#include "mibvaltbl.h"

struct MIB {
    char name[MIB_NAME_LEN];
    MIB_BSS_TBL* bssTbl;
    MIB_STA_TBL* staTbl;
    MIB_ORD_TBL* ordTbl;
    MIB_ORD_VAR_LEN_TBL* ordVarLenTbl;
    MIB_REG_TBL* regTbl;
    MIB_REG_STR_TBL* regStrTbl;
    MIB_CH_TBL* chTbl;
    MIB_KEY_TBL* keyTbl;
    MIB_MHIFF_TBL* mhiffTbl;
};

// Filled by the owner; a count or record size of 0 leaves that table out.
struct MIB_INIT_PARAMS {
    char name[MIB_NAME_LEN];
    NDIS_HANDLE configuration;
    // Rows in regRows / regStrRows; each table keeps count + 1 values (ids 0 to count).
    ULONG regCount;
    ULONG regStrCount;
    ULONG ordCount;
    ULONG ordVarLenCount;
    ULONG mhiffCount;
    ULONG bssRecordSize;
    ULONG staRecordSize;
    ULONG keyRecordSize;
    const REGISTRY_PARAM_ENTRY* regRows;
    const REGISTRY_STRING_PARAM_ENTRY* regStrRows;
    const MIB_FLD_DESCRIPTOR* bssFields;
    const MIB_FLD_DESCRIPTOR* staFields;
    const MIB_FLD_DESCRIPTOR* keyFields;
    ULONG chTblFlag;
};

MIB* mibConstruct();
NTSTATUS mibInitialize(MIB* mib, const MIB_INIT_PARAMS* params);
void mibDestruct(MIB* mib);

NTSTATUS mibGetBssTbl(MIB* mib, MIB_BSS_TBL** table);
NTSTATUS mibGetStaTbl(MIB* mib, MIB_STA_TBL** table);
NTSTATUS mibGetOrdTbl(MIB* mib, MIB_ORD_TBL** table);
NTSTATUS mibGetOrdVarLenTbl(MIB* mib, MIB_ORD_VAR_LEN_TBL** table);
NTSTATUS mibGetRegTbl(MIB* mib, MIB_REG_TBL** table);
NTSTATUS mibGetRegStrTbl(MIB* mib, MIB_REG_STR_TBL** table);
NTSTATUS mibGetChTbl(MIB* mib, MIB_CH_TBL** table);
NTSTATUS mibGetKeyTbl(MIB* mib, MIB_KEY_TBL** table);
NTSTATUS mibGetMhiffTbl(MIB* mib, MIB_MHIFF_TBL** table);

// Under a lock set of the var-len table alone. The get copies at most the
// stored length.
NTSTATUS mibOrdVarLenTblGetLocked(MIB* mib, ULONG ordinal, ULONG length, PVOID destination);
NTSTATUS mibOrdVarLenTblSetLocked(MIB* mib, ULONG ordinal, ULONG length, const void* source);
