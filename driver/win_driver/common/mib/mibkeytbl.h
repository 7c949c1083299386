// The key table: one record per peer MAC address for the upper MAC's
// security service.
#pragma once

#include "mibhash.h"
#include "miblock.h"
#include "mibrecord.h"
#include "mibresmgr.h"
#include "mibvaltbl.h"

constexpr ULONG MIB_KEY_NUM_RECORDS = 34;
constexpr ULONG MIB_KEY_NUM_SLOTS = MIB_KEY_NUM_RECORDS + 1;
// A prime: every probe step reaches every slot, so an insert always finds a
// free one among the first record-count probes.
constexpr ULONG MIB_KEY_HASH_SLOTS = 59;
constexpr ULONG MIB_KEY_HASH_MODULUS2 = 17;
constexpr USHORT MIB_KEY_POOL_COUNT = MIB_KEY_NUM_RECORDS - 2;  // records 1 to 32
constexpr USHORT MIB_KEY_POOL_FIRST = 1;

struct MIB_KEY_REC_HEADER {
    ULONG length;   // 0 = free, else the stride
    UCHAR key[6];   // the peer's MAC address
    PVOID data;
};

struct MIB_KEY_TBL {
    MIB_TBL_LOCKER* locker;
    ULONG count;
    ULONG stride;
    UCHAR* buffer;
    MIB_KEY_REC_HEADER* headers;
    MIB_FLD_ACCESSOR* accessor;
    MIB_HASH* keyIndex;
    RESOURCE_MGR* pool;
    char name[MIB_NAME_LEN];
};

// The caller holds the table's locker.
MIB_KEY_TBL* mibKeyTblConstruct();
NTSTATUS mibKeyTblInitialize(MIB_KEY_TBL* table, ULONG recordSize, const char* name);
NTSTATUS mibKeyTblSetFldAccesor(MIB_KEY_TBL* table, MIB_FLD_ACCESSOR* accessor);
NTSTATUS mibKeyTblAdd(MIB_KEY_TBL* table, const UCHAR* mac, UCHAR* isNew, PVOID* record);
NTSTATUS mibKeyTblGet(MIB_KEY_TBL* table, const UCHAR* mac, PVOID* record);
NTSTATUS mibKeyTblDelete(MIB_KEY_TBL* table, const UCHAR* mac, PVOID context);
NTSTATUS mibKeyTblGetAllRecords(MIB_KEY_TBL* table, MIB_RECORD_ITERATOR** iterator,
                                ULONG poolTag);
NTSTATUS mibKeyTblGetFld(MIB_KEY_TBL* table, ULONG fieldId, PVOID record, PVOID* address);
NTSTATUS mibKeyTblFindEmptyRecord(MIB_KEY_TBL* table, MIB_KEY_REC_HEADER** header,
                                  USHORT* index);
void mibKeyTblFree(MIB_KEY_TBL* table);

ULONG mibKeyTblCompare(PVOID owner, const void* key, ULONG keyLength, USHORT recordIndex);
