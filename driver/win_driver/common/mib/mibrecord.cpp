/*
 * Reaches a record's header from its data pointer, walks snapshots of records and turns field ids
 * into addresses. A record is in use while its header's length word is nonzero, and the walks test
 * that word again at each step because a captured record may have been freed since. Table queries
 * fill the iterators; the code here moves through them and frees them. No lock is taken here, so
 * callers must keep the table stable themselves.
 */
#include "mibrecord.h"

#include "mibprv.h"

namespace {

// The header of a record, through the link in front of it.
inline MIB_REC_HEADER* prvHeaderOf(const void* record) {
    PVOID link;
    // The link sits directly before the data, so this works only on the data pointer of a linked
    // slot, not on a pointer into the record.
    std::memcpy(&link, static_cast<const UCHAR*>(record) - MIB_REC_LINK_BYTES, sizeof link);
    return static_cast<MIB_REC_HEADER*>(link);
}

// A slot freed and taken again since the capture counts as in use, so a walk returns it with its
// new contents.
inline bool prvInUse(const void* record) {
    return record != nullptr && mibRecordGetLength(record) != 0;
}

// From the cursor on, the first captured record that is still in use.
NTSTATUS prvIteratorSettle(MIB_RECORD_ITERATOR* it, PVOID* record) {
    // The cursor stays on the record returned. With three entries and the second freed since the
    // capture, a walk from cursor 1 stops at 2; if the third is free too, the cursor ends at 3 and
    // the move fails.
    for (; it->cursor < it->count; ++it->cursor) {
        PVOID r = it->entries[it->cursor].record;
        if (prvInUse(r)) {
            *record = r;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

// Every row's routine of one kind, in row order; rows without one are skipped.
void prvCallAll(const MIB_FLD_ACCESSOR* accessor, PVOID record, PVOID context,
                MIB_FLD_FN MIB_FLD_DESCRIPTOR::*routine) {
    if (accessor == nullptr || record == nullptr) return;
    for (ULONG i = 0; i < accessor->count; ++i) {
        const MIB_FLD_DESCRIPTOR& row = accessor->rows[i];
        // The member pointer selects the constructor or the destructor, so one loop serves both.
        if (row.*routine != nullptr) (row.*routine)(static_cast<UCHAR*>(record) + row.offset, context);
    }
}

}  // namespace

// 0 means a free slot, and is also the answer for a null record or a null link.
ULONG mibRecordGetLength(const void* record) {
    MIB_REFUSE_IF(record == nullptr, 0);
    const MIB_REC_HEADER* h = prvHeaderOf(record);
    return h == nullptr ? 0 : h->length;
}

NTSTATUS mibRecordDelete(PVOID record) {
    MIB_REFUSE_IF(record == nullptr, STATUS_UNSUCCESSFUL);
    MIB_REC_HEADER* h = prvHeaderOf(record);
    MIB_REFUSE_IF(h == nullptr, STATUS_UNSUCCESSFUL);
    // Only the length word changes. The data stays until the slot is started again, and the key
    // index and index pool are left for the caller to update.
    h->length = 0;
    return STATUS_SUCCESS;
}

MIB_RECORD_ITERATOR* mibRecordIteratorConstruct(ULONG poolTag) {
    MIB_RECORD_ITERATOR* it = nullptr;
    OS_MEM_ALLOC(&it, sizeof(MIB_RECORD_ITERATOR), 1, poolTag);
    if (it == nullptr) {
        LOG_TRACE();
        return nullptr;
    }
    // Only the entries a query captures are ever read (cursor and count bound
    // every walk): the header is cleared, the 4 KB of entries are not.
    it->cursor = 0;
    it->count = 0;
    return it;
}

NTSTATUS mibRecordIteratorMoveFirst(MIB_RECORD_ITERATOR* iterator, PVOID* record) {
    MIB_REFUSE_IF(record == nullptr, STATUS_UNSUCCESSFUL);
    *record = nullptr;
    if (iterator == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(iterator != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    if (iterator->count == 0) return STATUS_UNSUCCESSFUL;
    iterator->cursor = 0;
    return prvIteratorSettle(iterator, record);
}

NTSTATUS mibRecordIteratorMoveNext(MIB_RECORD_ITERATOR* iterator, PVOID* record) {
    MIB_REFUSE_IF(record == nullptr, STATUS_UNSUCCESSFUL);
    *record = nullptr;
    if (iterator == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(iterator != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    // A single-entry snapshot has no next record, and its cursor stays put. After a walk has run
    // off the end, further calls fail without moving the cursor.
    if (iterator->count <= 1 || iterator->cursor >= iterator->count) return STATUS_UNSUCCESSFUL;
    ++iterator->cursor;
    return prvIteratorSettle(iterator, record);
}

// Counts the records captured, including those freed since, so a walk may return fewer.
ULONG mibRecordIteratorGetCount(const MIB_RECORD_ITERATOR* iterator) {
    MIB_REFUSE_IF(iterator == nullptr, 0);
    return iterator->count;
}

NTSTATUS mibRecordIteratorFree(MIB_RECORD_ITERATOR* iterator) {
    if (iterator != nullptr) OS_MEM_FREE(iterator, sizeof(MIB_RECORD_ITERATOR), 1);
    return STATUS_SUCCESS;
}

MIB_FLD_ACCESSOR* mibFldAccessorConstruct() {
    MIB_FLD_ACCESSOR* a = nullptr;
    MIB_ALLOC_ZEROED(&a, sizeof(MIB_FLD_ACCESSOR), PoolTag("_U26"));
    if (a == nullptr) LOG_TRACE();
    return a;
}

NTSTATUS mibFldAccessorInitialize(MIB_FLD_ACCESSOR* accessor, const MIB_FLD_DESCRIPTOR* rows) {
    MIB_REFUSE_IF(accessor == nullptr || rows == nullptr, STATUS_UNSUCCESSFUL);
    // The end marker is not counted. 255 rows and a marker give n = 255 and pass; 256 rows without
    // one stop the scan at n = 256, which is refused.
    ULONG n = 0;
    while (n <= MIB_FLD_MAX_ROWS && rows[n].offset != MIB_FLD_END) ++n;
    if (n > MIB_FLD_MAX_ROWS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // A table with no rows is accepted: rows stays null and every field lookup is refused.
    if (n != 0) {
        const ULONG bytes = n * sizeof(MIB_FLD_DESCRIPTOR);
        OS_MEM_ALLOC(&accessor->rows, bytes, 0, PoolTag("_U27"));
        if (accessor->rows == nullptr) {
            LOG_TRACE();
            UTIL_ASSERT(accessor->rows != nullptr);
            return STATUS_UNSUCCESSFUL;
        }
        // The accessor keeps its own copy, so the caller's table need not outlive this call.
        std::memcpy(accessor->rows, rows, bytes);
    }
    accessor->count = n;
    return STATUS_SUCCESS;
}

void mibFldAccessorFree(MIB_FLD_ACCESSOR* accessor) {
    if (accessor == nullptr) return;
    // The block size is worked out from count, so count must not change once the rows are
    // allocated.
    if (accessor->rows != nullptr)
        OS_MEM_FREE(accessor->rows, accessor->count * sizeof(MIB_FLD_DESCRIPTOR), 0);
    OS_MEM_FREE(accessor, sizeof(MIB_FLD_ACCESSOR), 0);
}

// The address is the record plus the row's offset: with the key table's rows, field 1 lies at
// record + 8. Whether the record is in use is not checked.
NTSTATUS mibFldAccessorGetFld(const MIB_FLD_ACCESSOR* accessor, ULONG fieldId, PVOID record,
                              PVOID* address) {
    MIB_REFUSE_IF(address == nullptr, STATUS_UNSUCCESSFUL);
    *address = nullptr;
    MIB_REFUSE_IF(accessor == nullptr || record == nullptr || accessor->rows == nullptr ||
                      fieldId >= accessor->count,
                  STATUS_UNSUCCESSFUL);
    *address = static_cast<UCHAR*>(record) + accessor->rows[fieldId].offset;
    return STATUS_SUCCESS;
}

void mibFldAccessorCallAllFldConstr(const MIB_FLD_ACCESSOR* accessor, PVOID record,
                                    PVOID context) {
    prvCallAll(accessor, record, context, &MIB_FLD_DESCRIPTOR::constructor);
}

// Destructors run in the same row order as constructors, not in reverse, so a destructor may find
// the fields of earlier rows already torn down.
void mibFldAccessorCallAllFldDestr(const MIB_FLD_ACCESSOR* accessor, PVOID record,
                                   PVOID context) {
    prvCallAll(accessor, record, context, &MIB_FLD_DESCRIPTOR::destructor);
}
