// The BSS table: one record per BSS the upper MAC knows of, keyed by band,
// BSSID and SSID, with the active, PAN-active and candidate marks.
#pragma once

#include "mibhash.h"
#include "miblock.h"
#include "mibrecord.h"
#include "mibresmgr.h"
#include "mibvaltbl.h"

constexpr ULONG MIB_BSS_NUM_RECORDS = 512;
constexpr ULONG MIB_BSS_NUM_SLOTS = MIB_BSS_NUM_RECORDS + 1;  // the last is never handed out
// A prime above the record count: every probe step reaches every slot, and a
// probe sequence of record-count steps always meets a free slot, so every
// record stays findable.
constexpr ULONG MIB_BSS_HASH_SLOTS = 1031;
constexpr ULONG MIB_BSS_HASH_MODULUS2 = 509;
constexpr ULONG MIB_BSS_MIN_BUFFER = 0x400000;
constexpr ULONG MIB_BSS_HEADER_ROOM = 68;  // header bytes reserved per slot in the buffer

constexpr ULONG MIB_BSS_PORT_DEFAULT = 0;
constexpr ULONG MIB_BSS_PORT_PAN = 1;
constexpr ULONG MIB_BSS_PORT_ANY = 2;
constexpr ULONG MIB_SSID_MAX_LEN = 32;

// The form in which callers pass keys.
struct MIB_BSS_KEY {
    UCHAR bssid[6];
    UCHAR reserved[2];
    ULONG band;
    ULONG ssidLength;
    UCHAR ssid[MIB_SSID_MAX_LEN];
};
static_assert(sizeof(MIB_BSS_KEY) == 48);
static_assert(offsetof(MIB_BSS_KEY, band) == 8 && offsetof(MIB_BSS_KEY, ssid) == 16);

// The form kept in the record header and hashed.
#pragma pack(push, 1)
struct MIB_BSS_STORED_KEY {
    UCHAR band;
    UCHAR bssid[6];
    ULONG ssidLength;
    UCHAR ssid[MIB_SSID_MAX_LEN];
};
#pragma pack(pop)
static_assert(sizeof(MIB_BSS_STORED_KEY) == 43);
static_assert(offsetof(MIB_BSS_STORED_KEY, ssidLength) == 7);

struct MIB_BSS_REC_HEADER {
    ULONG length;  // 0 = free, else the stride
    MIB_BSS_STORED_KEY key;
    ULONG port;
    PVOID data;
    ULONG type;
};
#if defined(__i386__)
static_assert(sizeof(MIB_BSS_REC_HEADER) <= MIB_BSS_HEADER_ROOM);
#endif

struct MIB_BSS_TBL {
    MIB_TBL_LOCKER* locker;
    ULONG count;
    ULONG stride;
    UCHAR* buffer;  // the slots, then the headers
    MIB_BSS_REC_HEADER* headers;
    MIB_BSS_REC_HEADER* active;
    MIB_BSS_REC_HEADER* panActive;
    MIB_BSS_REC_HEADER* candidate;
    MIB_FLD_ACCESSOR* accessor;
    MIB_HASH* keyIndex;
    RESOURCE_MGR* pool;
    char name[MIB_NAME_LEN];
};

// The caller holds the table's locker around every call and the use of what
// it hands out.
MIB_BSS_TBL* mibBssTblConstruct();
NTSTATUS mibBssTblInitialize(MIB_BSS_TBL* table, ULONG recordSize, const char* name);
NTSTATUS mibBssTblSetFldAccesor(MIB_BSS_TBL* table, MIB_FLD_ACCESSOR* accessor);
NTSTATUS mibBssTblAdd(MIB_BSS_TBL* table, const MIB_BSS_KEY* key, ULONG type, ULONG port,
                      UCHAR* isNew, PVOID* record);
NTSTATUS mibBssTblGetByBssKey(MIB_BSS_TBL* table, const MIB_BSS_KEY* key, ULONG* type,
                              PVOID* record);
NTSTATUS mibBssTblGetFieldByBssKey(MIB_BSS_TBL* table, const MIB_BSS_KEY* key, ULONG fieldId,
                                   PVOID* address);
NTSTATUS mibBssTblDelete(MIB_BSS_TBL* table, const MIB_BSS_KEY* key, PVOID context);
NTSTATUS mibBssTblGetByPartialKey(MIB_BSS_TBL* table, const MIB_BSS_KEY* key,
                                  MIB_RECORD_ITERATOR** iterator, ULONG poolTag);
NTSTATUS mibBssTblGetByBand(MIB_BSS_TBL* table, ULONG band, MIB_RECORD_ITERATOR** iterator,
                            ULONG poolTag);
NTSTATUS mibBssTblGetAllRecords(MIB_BSS_TBL* table, ULONG typeMask, ULONG port,
                                MIB_RECORD_ITERATOR** iterator, ULONG poolTag);
ULONG mibBssTblGetNumOfRecords(MIB_BSS_TBL* table, ULONG port);
NTSTATUS mibBssTblDeleteAllRecords(MIB_BSS_TBL* table, ULONG port, PVOID context);

NTSTATUS mibBssTblSetActive(MIB_BSS_TBL* table, const MIB_BSS_KEY* key);
NTSTATUS mibBssTblSetPanActive(MIB_BSS_TBL* table, const MIB_BSS_KEY* key);
NTSTATUS mibBssTblSetCandidate(MIB_BSS_TBL* table, const MIB_BSS_KEY* key);
NTSTATUS mibBssTblUnSetActive(MIB_BSS_TBL* table);
NTSTATUS mibBssTblUnSetPanActive(MIB_BSS_TBL* table);
NTSTATUS mibBssTblUnSetCandidate(MIB_BSS_TBL* table);
NTSTATUS mibBssTblGetActive(MIB_BSS_TBL* table, PVOID* record);
NTSTATUS mibBssTblGetPanActive(MIB_BSS_TBL* table, PVOID* record);
NTSTATUS mibBssTblGetCandidate(MIB_BSS_TBL* table, PVOID* record);
ULONG mibBssTblIsActiveKey(MIB_BSS_TBL* table, const MIB_BSS_KEY* key);
NTSTATUS mibBssTblGetActiveKey(MIB_BSS_TBL* table, MIB_BSS_KEY* key);
BOOLEAN mibBssTblIsActiveRecord(MIB_BSS_TBL* table, const void* record);
BOOLEAN mibBssTblIsCandidateRecord(MIB_BSS_TBL* table, const void* record);

NTSTATUS mibBssTblGetFld(MIB_BSS_TBL* table, ULONG fieldId, PVOID record, PVOID* address);
NTSTATUS mibBssTblGetActiveFld(MIB_BSS_TBL* table, ULONG fieldId, PVOID* address);
NTSTATUS mibBssTblGetCandidateFld(MIB_BSS_TBL* table, ULONG fieldId, PVOID* address);
void mibBssTblFree(MIB_BSS_TBL* table);

ULONG bssTblKeyCompare(PVOID owner, const void* key, ULONG keyLength, USHORT recordIndex);
