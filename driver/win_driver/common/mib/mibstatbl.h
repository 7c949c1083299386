// The station table: one record per peer station, keyed by (port, MAC). In
// the lower MAC the record index is the firmware's station id: 0 is the
// access point, the last indices the ports' broadcast stations, and the pool
// hands out the indices in between.
#pragma once

#include "mibhash.h"
#include "miblock.h"
#include "mibrecord.h"
#include "mibresmgr.h"
#include "mibvaltbl.h"

constexpr ULONG MIB_STA_NUM_RECORDS = 32;
constexpr ULONG MIB_STA_NUM_SLOTS = MIB_STA_NUM_RECORDS + 1;
constexpr ULONG MIB_STA_HASH_SLOTS = 97;
constexpr ULONG MIB_STA_HASH_MODULUS2 = 47;
constexpr ULONG MIB_STA_RESERVED_INDICES = 3;  // the access point and two broadcast stations
constexpr ULONG MIB_STA_NO_DEFAULT = 0xFFFFFFFF;
constexpr UCHAR MIB_STA_AP_INDEX = 0;

constexpr ULONG MIB_STA_PORT_DEFAULT = 0;
constexpr ULONG MIB_STA_PORT_PAN = 1;
constexpr ULONG MIB_STA_PORT_ANY = 2;  // lookups only, never stored

struct MIB_STA_KEY {
    ULONG port;
    UCHAR mac[6];
    UCHAR reserved[2];
};
static_assert(sizeof(MIB_STA_KEY) == 12);

struct MIB_STA_REC_HEADER {
    ULONG length;  // 0 = free, else the stride
    MIB_STA_KEY key;
    UCHAR poolOwned;  // the index came from the pool and goes back on delete
    PVOID data;
};

// The context handed to the field constructors.
struct MIB_STA_IDENTITY {
    ULONG port;
    UCHAR mac[6];
    UCHAR reserved[2];
    ULONG index;
};
static_assert(sizeof(MIB_STA_IDENTITY) == 16);

struct MIB_STA_TBL {
    MIB_TBL_LOCKER* locker;
    ULONG count;
    ULONG stride;
    UCHAR* buffer;
    MIB_STA_REC_HEADER* headers;
    MIB_FLD_ACCESSOR* accessor;
    MIB_HASH* keyIndex;
    RESOURCE_MGR* pool;
    char name[MIB_NAME_LEN];
    ULONG defaultIndex;  // MIB_STA_NO_DEFAULT = none
};

// The caller holds the table's locker.
MIB_STA_TBL* mibStaTblConstruct();
NTSTATUS mibStaTblInitialize(MIB_STA_TBL* table, ULONG recordSize, const char* name);
NTSTATUS mibStaTblResetIndexPool(MIB_STA_TBL* table, ULONG stationCount);
NTSTATUS mibStaTblSetFldAccesor(MIB_STA_TBL* table, MIB_FLD_ACCESSOR* accessor);
NTSTATUS mibStaTblGet(MIB_STA_TBL* table, const UCHAR* mac, ULONG port, PVOID* record,
                      UCHAR* index);
NTSTATUS mibStaTblGetByIdx(MIB_STA_TBL* table, UCHAR index, PVOID* record);
NTSTATUS mibStaTblGetRecKeys(MIB_STA_TBL* table, const void* record, UCHAR* mac);
NTSTATUS mibStaTblAdd(MIB_STA_TBL* table, const UCHAR* mac, UCHAR makeDefault, ULONG port,
                      UCHAR* isNew, PVOID* record, UCHAR* index);
NTSTATUS mibStaTblAddByIdx(MIB_STA_TBL* table, const UCHAR* mac, UCHAR makeDefault, ULONG port,
                           UCHAR wantedIndex, UCHAR* isNew, PVOID* record, UCHAR* index);
NTSTATUS mibStaTblAddAP(MIB_STA_TBL* table, const UCHAR* mac, UCHAR makeDefault, ULONG port,
                        UCHAR* isNew, PVOID* record, UCHAR* index);
NTSTATUS mibStaTblAddBcast(MIB_STA_TBL* table, UCHAR index, ULONG port, PVOID* record);
NTSTATUS mibStaTblGetAllRecords(MIB_STA_TBL* table, ULONG port, MIB_RECORD_ITERATOR** iterator,
                                ULONG poolTag);
// Every record in use, in slot order, without an iterator: *slot starts at 0
// and moves past each record returned; STATUS_WLAN_STA_NOT_FOUND after the
// last. The caller holds the table's locker throughout the walk.
NTSTATUS mibStaTblGetNextRecord(MIB_STA_TBL* table, ULONG* slot, PVOID* record);
NTSTATUS mibStaTblGetFld(MIB_STA_TBL* table, ULONG fieldId, PVOID record, PVOID* address);
NTSTATUS mibStaTblDelete(MIB_STA_TBL* table, const UCHAR* mac, PVOID context, ULONG port);
NTSTATUS mibStaTblDeleteAllRecords(MIB_STA_TBL* table, PVOID context, ULONG port);
void mibStaTblFree(MIB_STA_TBL* table);

ULONG staTblKeyCompare(PVOID owner, const void* key, ULONG keyLength, USHORT recordIndex);
