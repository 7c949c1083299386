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

// The record (136 bytes in the upper MAC's MIB) in two fields: the key's
// information (bytes 0 to 7) and the key data (from byte 8).
constexpr ULONG MIB_KEY_RECORD_SIZE = 136;
constexpr ULONG MIB_KEY_FLD_INFO = 0;
constexpr ULONG MIB_KEY_FLD_KEY = 1;
constexpr ULONG MIB_KEY_INFO_OFFSET = 0;
constexpr ULONG MIB_KEY_INFO_LEN = 8;
constexpr ULONG MIB_KEY_KEY_OFFSET = MIB_KEY_INFO_OFFSET + MIB_KEY_INFO_LEN;
// The key table's field descriptors, by field id, for MIB_INIT_PARAMS.keyFields.
inline constexpr MIB_FLD_DESCRIPTOR MIB_KEY_FLD_DESCRIPTORS[] = {
    {MIB_KEY_INFO_OFFSET, nullptr, nullptr},
    {MIB_KEY_KEY_OFFSET, nullptr, nullptr},
    {MIB_FLD_END, nullptr, nullptr},
};
static_assert(sizeof MIB_KEY_FLD_DESCRIPTORS / sizeof MIB_KEY_FLD_DESCRIPTORS[0] ==
              MIB_KEY_FLD_KEY + 2);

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
