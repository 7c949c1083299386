// What the record tables share: record slots and headers, snapshot iterators
// and field accessors.
#pragma once

#include "wvx/ndis.h"

// Every record slot begins with a pointer to the record's header; the record
// data follows it.
constexpr ULONG MIB_REC_LINK_BYTES = sizeof(PVOID);
constexpr ULONG MIB_REC_ALIGN = 64;
// Largest record a table accepts (keeps every table size within a ULONG).
constexpr ULONG MIB_REC_MAX_SIZE = 0x100000;

// Slot stride for records of `recordSize` bytes: the next multiple of 64 above
// the record and its header link.
constexpr ULONG mibRecordStride(ULONG recordSize) {
    const ULONG s = recordSize + MIB_REC_LINK_BYTES;
    return s - s % MIB_REC_ALIGN + MIB_REC_ALIGN;
}

// Every record header begins with this word: 0 = slot free, else the stride.
struct MIB_REC_HEADER {
    ULONG length;
};

// ---- Iterators ----------------------------------------------------------------------
constexpr ULONG MIB_ITERATOR_MAX_RECORDS = 512;
constexpr ULONG MIB_ITERATOR_LOOKASIDE_TAG = PoolTag("ZelF");
constexpr ULONG MIB_ITERATOR_LOOKASIDE_RESERVE = 32;

#pragma pack(push, 4)
struct MIB_RECORD_ITERATOR_ENTRY {
    PVOID record;
    USHORT index;
};
#pragma pack(pop)

// A snapshot of records taken by a table query.
struct MIB_RECORD_ITERATOR {
    MIB_RECORD_ITERATOR_ENTRY entries[MIB_ITERATOR_MAX_RECORDS];
    ULONG cursor;
    ULONG count;
};
#if defined(__i386__)
static_assert(sizeof(MIB_RECORD_ITERATOR) == 4104);
#endif
static_assert(sizeof(MIB_RECORD_ITERATOR) <= 8192, "served by an exact-size lookaside list");

// ---- Field accessors ------------------------------------------------------------------
using MIB_FLD_FN = void (*)(PVOID field, PVOID context);

// One row of an owner's field table; the row number is the field id.
struct MIB_FLD_DESCRIPTOR {
    ULONG offset;  // MIB_FLD_END ends the table
    MIB_FLD_FN constructor;
    MIB_FLD_FN destructor;
};
#if defined(__i386__)
static_assert(sizeof(MIB_FLD_DESCRIPTOR) == 12);
#endif
constexpr ULONG MIB_FLD_END = 0xFFFFFFFF;
constexpr ULONG MIB_FLD_MAX_ROWS = 255;

struct MIB_FLD_ACCESSOR {
    ULONG count;
    MIB_FLD_DESCRIPTOR* rows;
};

// Length word of a record's header (or of a var-len ordinal value's slot).
ULONG mibRecordGetLength(const void* record);
NTSTATUS mibRecordDelete(PVOID record);

MIB_RECORD_ITERATOR* mibRecordIteratorConstruct(ULONG poolTag);
NTSTATUS mibRecordIteratorMoveFirst(MIB_RECORD_ITERATOR* iterator, PVOID* record);
NTSTATUS mibRecordIteratorMoveNext(MIB_RECORD_ITERATOR* iterator, PVOID* record);
ULONG mibRecordIteratorGetCount(const MIB_RECORD_ITERATOR* iterator);
NTSTATUS mibRecordIteratorFree(MIB_RECORD_ITERATOR* iterator);

MIB_FLD_ACCESSOR* mibFldAccessorConstruct();
NTSTATUS mibFldAccessorInitialize(MIB_FLD_ACCESSOR* accessor, const MIB_FLD_DESCRIPTOR* rows);
void mibFldAccessorFree(MIB_FLD_ACCESSOR* accessor);
NTSTATUS mibFldAccessorGetFld(const MIB_FLD_ACCESSOR* accessor, ULONG fieldId, PVOID record,
                              PVOID* address);
void mibFldAccessorCallAllFldConstr(const MIB_FLD_ACCESSOR* accessor, PVOID record,
                                    PVOID context);
void mibFldAccessorCallAllFldDestr(const MIB_FLD_ACCESSOR* accessor, PVOID record,
                                   PVOID context);
