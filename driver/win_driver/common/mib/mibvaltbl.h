// The MIB's value tables: fixed u32 ordinals, variable-length ordinals,
// registry values and the card-family command table.
#pragma once

#include "miblock.h"
#include "wvx/ndis.h"

constexpr ULONG MIB_NAME_LEN = 32;

// Rows of the registry parameter tables (the registry reader's own types).
struct REGISTRY_PARAM_ENTRY;
struct REGISTRY_STRING_PARAM_ENTRY;

// ---- Fixed ordinals: ordinals 0 to count inclusive, no locker -------------------------
struct MIB_ORD_TBL {
    char name[MIB_NAME_LEN];
    ULONG count;
    ULONG* values;  // count + 1 words
};

// ---- Variable-length ordinals ------------------------------------------------------------
// Laid out like a record header: the value buffer's link points here, so that
// mibRecordGetLength on a value gives the current length.
struct MIB_ORD_VAR_LEN_SLOT {
    ULONG length;    // 0 = empty
    ULONG capacity;
    UCHAR* value;    // MIB_REC_LINK_BYTES after the start of its block
};

struct MIB_ORD_VAR_LEN_TBL {
    MIB_TBL_LOCKER* locker;
    ULONG count;
    MIB_ORD_VAR_LEN_SLOT* slots;  // count + 1
    char name[MIB_NAME_LEN];
};

// ---- Registry values ----------------------------------------------------------------------
struct MIB_REG_TBL {
    char name[MIB_NAME_LEN];
    ULONG count;
    ULONG* values;  // count + 1
};

constexpr ULONG MIB_REG_STR_TEXT_LEN = 256;
struct MIB_REG_STR_ENTRY {
    char text[MIB_REG_STR_TEXT_LEN];
    ULONG length;
};
static_assert(sizeof(MIB_REG_STR_ENTRY) == 260);

struct MIB_REG_STR_TBL {
    char name[MIB_NAME_LEN];
    ULONG count;
    MIB_REG_STR_ENTRY* entries;  // count + 1
};

// ---- Card-family command table --------------------------------------------------------------
// Translates a command record into the family's wire form (row 0) or a wire
// payload into its internal record (row 1).
using MHIFF_TRANSLATE_FN = NTSTATUS (*)(const void* source, PVOID destination,
                                        USHORT familyLength);
// Checks a translated record; clearing *send drops the command without an error.
using MHIFF_CHECK_FN = NTSTATUS (*)(const void* record, PVOID argument, ULONG* send);

struct MIB_MHIFF_ENTRY {
    USHORT cmdLen;
    MHIFF_TRANSLATE_FN translate;
    MHIFF_CHECK_FN check;
};
#if defined(__i386__)
static_assert(sizeof(MIB_MHIFF_ENTRY) == 12);
#endif

constexpr ULONG MIB_MHIFF_ROWS = 2;  // 0: host to device, 1: device to host

struct MIB_MHIFF_TBL {
    char name[MIB_NAME_LEN];
    ULONG count;
    MIB_MHIFF_ENTRY* rows[MIB_MHIFF_ROWS];  // each count + 1 entries, by command id
};

// ---- Operations ---------------------------------------------------------------------------------
MIB_ORD_TBL* mibOrdTblConstruct();
NTSTATUS mibOrdTblInitialize(MIB_ORD_TBL* table, ULONG count, const char* name);
void mibOrdTblFree(MIB_ORD_TBL* table);
// Get, set and the increments are inline for an ordinal the table holds (the
// data path's counters); the rest, refusals included, are out of line.
NTSTATUS mibOrdTblGetAny(MIB_ORD_TBL* table, ULONG ordinal, ULONG* value);
NTSTATUS mibOrdTblSetAny(MIB_ORD_TBL* table, ULONG ordinal, ULONG value);
NTSTATUS mibOrdTblInterlockedIncrementAny(MIB_ORD_TBL* table, ULONG ordinal, ULONG amount, ULONG* result);
NTSTATUS mibOrdTblUnlockedIncrementAny(MIB_ORD_TBL* table, ULONG ordinal, ULONG amount, ULONG* result);
inline bool mibOrdTblHolds(const MIB_ORD_TBL* table, ULONG ordinal) {
    return table != nullptr && table->values != nullptr && ordinal <= table->count;
}
inline NTSTATUS mibOrdTblGet(MIB_ORD_TBL* table, ULONG ordinal, ULONG* value) {
    if (!mibOrdTblHolds(table, ordinal) || value == nullptr) return mibOrdTblGetAny(table, ordinal, value);
    *value = __atomic_load_n(&table->values[ordinal], __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}
inline NTSTATUS mibOrdTblSet(MIB_ORD_TBL* table, ULONG ordinal, ULONG value) {
    if (!mibOrdTblHolds(table, ordinal)) return mibOrdTblSetAny(table, ordinal, value);
    __atomic_store_n(&table->values[ordinal], value, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}
inline NTSTATUS mibOrdTblInterlockedIncrement(MIB_ORD_TBL* table, ULONG ordinal, ULONG amount, ULONG* result) {
    if (!mibOrdTblHolds(table, ordinal)) return mibOrdTblInterlockedIncrementAny(table, ordinal, amount, result);
    ULONG* w = &table->values[ordinal];
    InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(w), static_cast<LONG>(amount));
    if (result != nullptr) *result = __atomic_load_n(w, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}
inline NTSTATUS mibOrdTblUnlockedIncrement(MIB_ORD_TBL* table, ULONG ordinal, ULONG amount, ULONG* result) {
    if (!mibOrdTblHolds(table, ordinal)) return mibOrdTblUnlockedIncrementAny(table, ordinal, amount, result);
    ULONG* w = &table->values[ordinal];
    *w += amount;
    if (result != nullptr) *result = __atomic_load_n(w, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}
NTSTATUS mibOrdTblInterlockedDecrement(MIB_ORD_TBL* table, ULONG ordinal, ULONG amount,
                                       ULONG* result);
// Decrements by 1 unless the value is 0, in one interlocked step (a counter
// that several processors count down never wraps); *result is the value left.
NTSTATUS mibOrdTblInterlockedDecrementIfNonZero(MIB_ORD_TBL* table, ULONG ordinal, ULONG* result);
NTSTATUS mibOrdTblUnlockedDecrement(MIB_ORD_TBL* table, ULONG ordinal, ULONG amount,
                                    ULONG* result);
NTSTATUS mibOrdTblInterlockedBitSet(MIB_ORD_TBL* table, ULONG ordinal, ULONG mask,
                                    ULONG* result);
NTSTATUS mibOrdTblInterlockedBitClear(MIB_ORD_TBL* table, ULONG ordinal, ULONG mask,
                                      ULONG* result);

MIB_ORD_VAR_LEN_TBL* mibOrdVarLenTblConstruct();
NTSTATUS mibOrdVarLenTblInitialize(MIB_ORD_VAR_LEN_TBL* table, ULONG count, const char* name);
void mibOrdVarLenTblFree(MIB_ORD_VAR_LEN_TBL* table);
// The caller holds the table's locker for these and while it uses the value.
NTSTATUS mibOrdVarLenTblGet(MIB_ORD_VAR_LEN_TBL* table, ULONG ordinal, PVOID* value);
NTSTATUS mibOrdVarLenTblSet(MIB_ORD_VAR_LEN_TBL* table, ULONG ordinal, ULONG length,
                            const void* source);
NTSTATUS mibOrdVarLenTblReset(MIB_ORD_VAR_LEN_TBL* table, ULONG ordinal, ULONG length);

MIB_REG_TBL* mibRegTblConstruct();
NTSTATUS mibRegTblInitialize(MIB_REG_TBL* table, ULONG count, NDIS_HANDLE configuration,
                             const char* name, const REGISTRY_PARAM_ENTRY* rows);
void mibRegTblFree(MIB_REG_TBL* table);
NTSTATUS mibRegTblGet(MIB_REG_TBL* table, ULONG index, ULONG* value);
NTSTATUS mibRegTblSetInt(MIB_REG_TBL* table, ULONG index, ULONG value);

MIB_REG_STR_TBL* mibRegStrTblConstruct();
NTSTATUS mibRegStrTblInitialize(MIB_REG_STR_TBL* table, ULONG count, NDIS_HANDLE configuration,
                                const char* name, const REGISTRY_STRING_PARAM_ENTRY* rows);
void mibRegStrTblFree(MIB_REG_STR_TBL* table);
NTSTATUS mibRegStrTblGet(MIB_REG_STR_TBL* table, ULONG index, char** text, ULONG* length);

MIB_MHIFF_TBL* mibMhiffTblConstruct();
NTSTATUS mibMhiffTblInitialize(MIB_MHIFF_TBL* table, ULONG count, const char* name);
void mibMhiffTblFree(MIB_MHIFF_TBL* table);
NTSTATUS mibMhiffTblGetEntry(MIB_MHIFF_TBL* table, ULONG commandId, ULONG row,
                             MIB_MHIFF_ENTRY** entry);
NTSTATUS mibMhiffTblGetCmdLen(MIB_MHIFF_TBL* table, ULONG commandId, ULONG row,
                              USHORT* length);
NTSTATUS mibMhiffTblSet(MIB_MHIFF_TBL* table, ULONG commandId, ULONG row,
                        const MIB_MHIFF_ENTRY* entry);
