// The record machinery the BSS, station and key tables share. A table type
// has, by these names: locker, count, stride, buffer, headers (each header
// with length, key and data), accessor, keyIndex, pool.
#pragma once

#include "mibhash.h"
#include "miblock.h"
#include "mibprv.h"
#include "mibrecord.h"
#include "mibresmgr.h"

template <class Table>
inline PVOID prvRecData(Table* t, ULONG i) {
    return t->headers[i].data;
}

template <class Table>
inline bool prvRecInUse(const Table* t, ULONG i) {
    return t->headers[i].length != 0;
}

// Links slot i and header i for i = 0 to slots - 1; the links never change.
template <class Table>
void prvRecLink(Table* t, ULONG slots) {
    for (ULONG i = 0; i < slots; ++i) {
        UCHAR* slot = t->buffer + static_cast<size_t>(i) * t->stride;
        PVOID header = &t->headers[i];
        std::memcpy(slot, &header, sizeof header);
        t->headers[i].data = slot + MIB_REC_LINK_BYTES;
    }
}

// The index (0 to count) of a record slot of this table, or false.
template <class Table>
bool prvRecIndexOf(const Table* t, const void* record, ULONG* index) {
    if (record == nullptr) return false;
    const UCHAR* r = static_cast<const UCHAR*>(record);
    if (r < t->buffer + MIB_REC_LINK_BYTES) return false;
    const size_t offset = static_cast<size_t>(r - t->buffer - MIB_REC_LINK_BYTES);
    if (offset % t->stride != 0 || offset / t->stride > t->count) return false;
    *index = static_cast<ULONG>(offset / t->stride);
    return true;
}

// Compare callback of the key index: the key of the record at the index.
template <class Table>
ULONG prvRecKeyCompare(PVOID owner, const void* key, ULONG keyLength, USHORT index) {
    const Table* t = static_cast<const Table*>(owner);
    MIB_REFUSE_IF(t == nullptr || index >= t->count, 0);
    const auto& stored = t->headers[index].key;
    return keyLength == sizeof stored && std::memcmp(&stored, key, keyLength) == 0 ? 1 : 0;
}

template <class Table, class Key>
NTSTATUS prvRecFind(const Table* t, const Key& key, USHORT* index) {
    static_assert(sizeof(Key) == sizeof(t->headers[0].key));
    return hashFind(t->keyIndex, &key, sizeof key, index);
}

template <class Table>
NTSTATUS prvRecInsertKey(Table* t, ULONG i) {
    return hashInsert(t->keyIndex, &t->headers[i].key, sizeof t->headers[i].key,
                      static_cast<USHORT>(i));
}

// Clears the key index and inserts every record in use, in index order.
template <class Table>
NTSTATUS prvRecRebuildIndex(Table* t) {
    NTSTATUS status = prvHashClear(t->keyIndex);
    for (ULONG i = 0; i < t->count; ++i)
        if (prvRecInUse(t, i)) status |= prvRecInsertKey(t, i);
    return status;
}

// Marks record i in use, zeroes its data and runs the field constructors.
template <class Table>
void prvRecStart(Table* t, ULONG i, PVOID context) {
    t->headers[i].length = t->stride;
    NdisZeroMemory(prvRecData(t, i), t->stride - MIB_REC_LINK_BYTES);
    mibFldAccessorCallAllFldConstr(t->accessor, prvRecData(t, i), context);
}

// Runs the field destructors of record i and marks it free.
template <class Table>
NTSTATUS prvRecFinish(Table* t, ULONG i, PVOID context) {
    mibFldAccessorCallAllFldDestr(t->accessor, prvRecData(t, i), context);
    return mibRecordDelete(prvRecData(t, i));
}

// A snapshot of the records in use that `match` accepts; none is `noneStatus`.
template <class Table, class Match>
NTSTATUS prvRecCollect(Table* t, ULONG poolTag, MIB_RECORD_ITERATOR** out, NTSTATUS noneStatus,
                 Match match) {
    MIB_REFUSE_IF(out == nullptr, STATUS_UNSUCCESSFUL);
    *out = nullptr;
    MIB_RECORD_ITERATOR* it = mibRecordIteratorConstruct(poolTag);
    if (it == nullptr) return STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; i < t->count && it->count < MIB_ITERATOR_MAX_RECORDS; ++i) {
        if (!prvRecInUse(t, i) || !match(t->headers[i])) continue;
        it->entries[it->count].record = prvRecData(t, i);
        it->entries[it->count].index = static_cast<USHORT>(i);
        ++it->count;
    }
    if (it->count == 0) {
        mibRecordIteratorFree(it);
        return noneStatus;
    }
    it->cursor = 0;
    *out = it;
    return STATUS_SUCCESS;
}

template <class Table>
NTSTATUS prvRecGetFld(Table* t, ULONG fieldId, PVOID record, PVOID* address) {
    MIB_REFUSE_IF(address == nullptr, STATUS_UNSUCCESSFUL);
    *address = nullptr;
    MIB_REFUSE_IF(t == nullptr, STATUS_UNSUCCESSFUL);
    if (t->accessor == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(t->accessor != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    return mibFldAccessorGetFld(t->accessor, fieldId, record, address);
}

// The table owns its accessor; a new one replaces (and frees) the old.
template <class Table>
NTSTATUS prvRecSetAccessor(Table* t, MIB_FLD_ACCESSOR* accessor) {
    MIB_REFUSE_IF(t == nullptr, STATUS_UNSUCCESSFUL);
    if (t->accessor != accessor) mibFldAccessorFree(t->accessor);
    t->accessor = accessor;
    return STATUS_SUCCESS;
}

struct MIB_REC_INDEX_SHAPE {
    ULONG hashSlots;
    ULONG hashModulus2;
    USHORT poolCount;
    USHORT poolFirst;
    ULONG lockRank;
    MIB_HASH_COMPARE_FN compare;
};

// After the buffer and headers exist: links them, builds the key index, the
// index pool and the locker.
template <class Table>
NTSTATUS prvRecBuild(Table* t, ULONG slots, const MIB_REC_INDEX_SHAPE& shape) {
    prvRecLink(t, slots);
    MIB_HASH_PARAMS hp{t->count, shape.hashSlots, shape.hashModulus2, shape.compare, t};
    NTSTATUS status = hashConstructAndInit(&hp, &t->keyIndex);
    if (status == STATUS_SUCCESS)
        status = resourceMgrConstructAndInit(shape.poolCount, shape.poolFirst, &t->pool);
    if (status == STATUS_SUCCESS) status = mibTblLockerConstructAndInit(&t->locker, shape.lockRank);
    if (status != STATUS_SUCCESS) {
        LOG_TRACE();
        UTIL_ASSERT(status == STATUS_SUCCESS);
    }
    return status;
}

// Frees what Build made, and the accessor.
template <class Table>
void prvRecTeardown(Table* t) {
    mibTblLockerFree(t->locker);
    resourceMgrDestruct(t->pool);
    hashFree(t->keyIndex);
    mibFldAccessorFree(t->accessor);
    t->locker = nullptr;
    t->pool = nullptr;
    t->keyIndex = nullptr;
    t->accessor = nullptr;
}

// Tables whose slots and headers are two blocks: count + 1 of each, zeroed.
template <class Table>
NTSTATUS prvRecAllocSlots(Table* t, ULONG count, ULONG recordSize, ULONG bufferTag,
                          ULONG headerTag) {
    MIB_REFUSE_IF(recordSize == 0 || recordSize > MIB_REC_MAX_SIZE, STATUS_UNSUCCESSFUL);
    const ULONG stride = mibRecordStride(recordSize);
    MIB_ALLOC_ZEROED(&t->buffer, (count + 1) * stride, bufferTag);
    if (t->buffer == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    t->stride = stride;
    MIB_ALLOC_ZEROED(&t->headers, (count + 1) * sizeof(t->headers[0]), headerTag);
    if (t->headers == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    t->count = count;
    return STATUS_SUCCESS;
}

template <class Table>
void prvRecFreeSlots(Table* t, ULONG count) {
    if (t->headers != nullptr) OS_MEM_FREE(t->headers, (count + 1) * sizeof(t->headers[0]), 0);
    if (t->buffer != nullptr) OS_MEM_FREE(t->buffer, (count + 1) * t->stride, 0);
    t->headers = nullptr;
    t->buffer = nullptr;
}

template <class Table>
bool prvRecReady(const Table* t) {
    return t != nullptr && t->buffer != nullptr && t->headers != nullptr &&
           t->keyIndex != nullptr && t->pool != nullptr;
}
