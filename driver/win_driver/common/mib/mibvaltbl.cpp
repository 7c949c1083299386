/*
 * Implements the tables that hold values by number: fixed words, variable-length buffers, registry
 * integers and strings, and per-command entries. Each is constructed, then initialized with a
 * count, and accepts indices 0 to count, so its arrays have count + 1 elements. The accessors go
 * through a shared or inline bounds check before touching storage. Fixed words use atomic
 * operations in place of a lock, while the variable-length table has a locker that its accessors
 * do not take. The free functions work out block sizes from the stored count, so it must match
 * what was allocated.
 */
#include "mibvaltbl.h"

#include "common/utilities/osregistry.h"
#include "mibprv.h"
#include "mibrecord.h"

namespace {

// A zeroed array of count + 1 elements (the tables accept indices 0 to count).
template <class T>
NTSTATUS prvAllocInclusive(T** out, ULONG count, ULONG tag) {
    // For a count of 5 this allocates 6 elements. The largest ULONG is refused first, because
    // count + 1 would wrap to 0 and pass as an empty array.
    ULONG bytes = 0;
    MIB_REFUSE_IF(count == 0xFFFFFFFF || !prvMibArrayBytes(count + 1, sizeof(T), &bytes),
                  STATUS_UNSUCCESSFUL);
    MIB_ALLOC_ZEROED(out, bytes, tag);
    if (*out == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(*out != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The size is computed again from count, so the caller must pass the same count the array was
// allocated with. Null is accepted, which lets a partly initialized table be freed.
template <class T>
void prvFreeInclusive(T* p, ULONG count) {
    if (p != nullptr) OS_MEM_FREE(p, (count + 1) * sizeof(T), 0);
}

// The word of an ordinal, or null (refused) when the ordinal is above the count.
ULONG* prvOrdWord(MIB_ORD_TBL* table, ULONG ordinal) {
    MIB_REFUSE_IF(table == nullptr || table->values == nullptr || ordinal > table->count,
                  nullptr);
    return &table->values[ordinal];
}

// The interlocked functions take a signed LONG. It has the same width as ULONG, so the stored bits
// are unchanged by the cast.
inline volatile LONG* prvAsLong(ULONG* w) { return reinterpret_cast<volatile LONG*>(w); }

// An ordinal is a lone word read and written whole by flows on several
// processors: atomic loads and stores (plain moves), no lock.
inline ULONG prvLoad(const ULONG* w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }

// Reads the word again after the update, so under concurrent use the result may already include
// another processor's change. Do not treat it as the exact outcome of the caller's own step.
inline NTSTATUS prvReadBack(ULONG* w, ULONG* result) {
    if (result != nullptr) *result = prvLoad(w);
    return STATUS_SUCCESS;
}

// Returns null when the table is not initialized or the ordinal is above the count; callers turn
// that into STATUS_UNSUCCESSFUL.
MIB_ORD_VAR_LEN_SLOT* prvVarLenSlot(MIB_ORD_VAR_LEN_TBL* table, ULONG ordinal) {
    MIB_REFUSE_IF(table == nullptr || table->slots == nullptr || ordinal > table->count,
                  nullptr);
    return &table->slots[ordinal];
}

// The value pointer lies MIB_REC_LINK_BYTES into its block, so both the address and the size are
// adjusted back to the whole block. The slot is left empty and can be filled or released again.
void prvVarLenRelease(MIB_ORD_VAR_LEN_SLOT* slot) {
    if (slot->value != nullptr)
        OS_MEM_FREE(slot->value - MIB_REC_LINK_BYTES, slot->capacity + MIB_REC_LINK_BYTES, 0);
    slot->value = nullptr;
    slot->capacity = 0;
    slot->length = 0;
}

// Stores `length` bytes of source (zeros when source is null); the buffer only
// grows, a shorter value reuses it.
NTSTATUS prvVarLenStore(MIB_ORD_VAR_LEN_SLOT* slot, ULONG length, const void* source,
                        ULONG tag) {
    // After a 20-byte value, one of 8 bytes reuses the buffer and the capacity stays 20; one of 30
    // replaces it. The old buffer is released before the new one is allocated, so the source must
    // not point into this slot, and a failed allocation leaves the slot empty and the old value
    // gone.
    if (length > slot->capacity) {
        prvVarLenRelease(slot);
        // Keeps length + MIB_REC_LINK_BYTES from wrapping to a small block that the copy below
        // would overrun.
        MIB_REFUSE_IF(length > 0xFFFFFFFF - MIB_REC_LINK_BYTES, STATUS_UNSUCCESSFUL);
        UCHAR* block = nullptr;
        OS_MEM_ALLOC(&block, length + MIB_REC_LINK_BYTES, 0, tag);
        if (block == nullptr) {
            LOG_TRACE();
            UTIL_ASSERT(block != nullptr);
            return STATUS_UNSUCCESSFUL;
        }
        // The block starts with the address of its slot and the value follows. Slots must
        // therefore stay where they are while they hold a buffer.
        PVOID link = slot;
        std::memcpy(block, &link, sizeof link);
        slot->value = block + MIB_REC_LINK_BYTES;
        slot->capacity = length;
    }
    // A length of 0 on a slot without a buffer allocates nothing, so value may still be null here
    // and must not be touched.
    if (length != 0) {
        if (source != nullptr)
            std::memcpy(slot->value, source, length);
        else
            std::memset(slot->value, 0, length);
    }
    // The length is set last and may be smaller than the capacity; readers go by length to tell
    // whether there is a value.
    slot->length = length;
    return STATUS_SUCCESS;
}

// An id above the count asserts only where the caller asks for it; the length
// and set accessors refuse it with a trace (callers probe ids).
NTSTATUS prvMhiffEntry(MIB_MHIFF_TBL* table, ULONG commandId, ULONG row,
                       MIB_MHIFF_ENTRY** entry, bool assertAboveCount) {
    // A null row means that initialization has not run or failed before reaching it.
    if (table == nullptr || row >= MIB_MHIFF_ROWS || table->rows[row] == nullptr) {
        logAssertFailed(__func__, __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    if (commandId > table->count) {
        if (assertAboveCount)
            logAssertFailed(__func__, __LINE__);
        else
            LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *entry = &table->rows[row][commandId];
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Fixed ordinals ------------------------------------------------------------------------

MIB_ORD_TBL* mibOrdTblConstruct() { return prvMibConstruct<MIB_ORD_TBL>(PoolTag("_U21")); }

NTSTATUS mibOrdTblInitialize(MIB_ORD_TBL* table, ULONG count, const char* name) {
    MIB_REFUSE_IF(table == nullptr, STATUS_UNSUCCESSFUL);
    prvMibCopyName(table->name, name);
    NTSTATUS status = prvAllocInclusive(&table->values, count, PoolTag("_U19"));
    // The count is set only on success. After a failure values is null, and prvOrdWord refuses
    // access on that.
    if (status == STATUS_SUCCESS) table->count = count;
    return status;
}

void mibOrdTblFree(MIB_ORD_TBL* table) {
    if (table == nullptr) return;
    prvFreeInclusive(table->values, table->count);
    OS_MEM_FREE(table, sizeof(MIB_ORD_TBL), 0);
}

// Ordinal equal to the count is valid. On refusal *value is left as it was, so check the status
// before using it.
NTSTATUS mibOrdTblGetAny(MIB_ORD_TBL* table, ULONG ordinal, ULONG* value) {
    ULONG* w = prvOrdWord(table, ordinal);
    MIB_REFUSE_IF(w == nullptr || value == nullptr, STATUS_UNSUCCESSFUL);
    *value = prvLoad(w);
    return STATUS_SUCCESS;
}

NTSTATUS mibOrdTblSetAny(MIB_ORD_TBL* table, ULONG ordinal, ULONG value) {
    ULONG* w = prvOrdWord(table, ordinal);
    MIB_REFUSE_IF(w == nullptr, STATUS_UNSUCCESSFUL);
    // The store is whole but relaxed: a reader that sees the new value cannot conclude that other
    // memory written before it is visible too.
    __atomic_store_n(w, value, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

NTSTATUS mibOrdTblInterlockedIncrementAny(MIB_ORD_TBL* table, ULONG ordinal, ULONG amount,
                                       ULONG* result) {
    ULONG* w = prvOrdWord(table, ordinal);
    MIB_REFUSE_IF(w == nullptr, STATUS_UNSUCCESSFUL);
    // The add is atomic, so concurrent increments are not lost. The returned old value is dropped
    // and the result is read separately.
    InterlockedExchangeAdd(prvAsLong(w), static_cast<LONG>(amount));
    return prvReadBack(w, result);
}

// A plain read, add and write. Two flows doing this to the same ordinal at once can lose an
// update, so the caller must be the only writer or serialize the writers.
NTSTATUS mibOrdTblUnlockedIncrementAny(MIB_ORD_TBL* table, ULONG ordinal, ULONG amount,
                                    ULONG* result) {
    ULONG* w = prvOrdWord(table, ordinal);
    MIB_REFUSE_IF(w == nullptr, STATUS_UNSUCCESSFUL);
    *w += amount;
    return prvReadBack(w, result);
}

NTSTATUS mibOrdTblInterlockedDecrement(MIB_ORD_TBL* table, ULONG ordinal, ULONG amount,
                                       ULONG* result) {
    ULONG* w = prvOrdWord(table, ordinal);
    MIB_REFUSE_IF(w == nullptr, STATUS_UNSUCCESSFUL);
    // For example, -1 arrives as 0xFFFFFFFF and trips this check.
    UTIL_ASSERT(amount <= 0x0EFFFFFF);  // a negative amount passed as unsigned
    InterlockedExchangeAdd(prvAsLong(w), -static_cast<LONG>(amount));
    return prvReadBack(w, result);
}

// Counts down by one but never below zero. Unlike the other interlocked functions, the result
// comes from the exchange itself and not from a later read. A result of 0 means either that this
// call took the last count or that the word was already 0.
NTSTATUS mibOrdTblInterlockedDecrementIfNonZero(MIB_ORD_TBL* table, ULONG ordinal, ULONG* result) {
    ULONG* w = prvOrdWord(table, ordinal);
    MIB_REFUSE_IF(w == nullptr, STATUS_UNSUCCESSFUL);
    volatile LONG* word = prvAsLong(w);
    // Exchanging 0 for 0 changes nothing and serves as an atomic read.
    LONG seen = InterlockedCompareExchange(word, 0, 0);
    while (seen != 0) {
        // Writes only if the word still holds the value seen. If seen is 2 and another processor
        // has just made it 1, the exchange returns 1, nothing is written, and the next round tries
        // 1 to 0. If the word has dropped to 0, the loop ends without a write.
        const LONG before = InterlockedCompareExchange(word, seen - 1, seen);
        if (before == seen) {
            --seen;
            break;
        }
        seen = before;
    }
    if (result != nullptr) *result = static_cast<ULONG>(seen);
    return STATUS_SUCCESS;
}

// Like the unlocked increment, this needs a single writer. It does not stop at zero: taking 1 from
// 0 wraps to 0xFFFFFFFF.
NTSTATUS mibOrdTblUnlockedDecrement(MIB_ORD_TBL* table, ULONG ordinal, ULONG amount,
                                    ULONG* result) {
    ULONG* w = prvOrdWord(table, ordinal);
    MIB_REFUSE_IF(w == nullptr, STATUS_UNSUCCESSFUL);
    *w -= amount;
    return prvReadBack(w, result);
}

NTSTATUS mibOrdTblInterlockedBitSet(MIB_ORD_TBL* table, ULONG ordinal, ULONG mask,
                                    ULONG* result) {
    ULONG* w = prvOrdWord(table, ordinal);
    MIB_REFUSE_IF(w == nullptr, STATUS_UNSUCCESSFUL);
    // Sets the mask's bits and leaves the others, so flows owning different bits can share one
    // word: 0x5 with mask 0x2 becomes 0x7.
    InterlockedOr(prvAsLong(w), static_cast<LONG>(mask));
    return prvReadBack(w, result);
}

NTSTATUS mibOrdTblInterlockedBitClear(MIB_ORD_TBL* table, ULONG ordinal, ULONG mask,
                                      ULONG* result) {
    ULONG* w = prvOrdWord(table, ordinal);
    MIB_REFUSE_IF(w == nullptr, STATUS_UNSUCCESSFUL);
    // The mask names the bits to clear, hence the inversion: 0x7 with mask 0x2 is ANDed with
    // 0xFFFFFFFD and becomes 0x5.
    InterlockedAnd(prvAsLong(w), static_cast<LONG>(~mask));
    return prvReadBack(w, result);
}

// ---- Variable-length ordinals -----------------------------------------------------------

MIB_ORD_VAR_LEN_TBL* mibOrdVarLenTblConstruct() {
    return prvMibConstruct<MIB_ORD_VAR_LEN_TBL>(PoolTag("_U22"));
}

NTSTATUS mibOrdVarLenTblInitialize(MIB_ORD_VAR_LEN_TBL* table, ULONG count, const char* name) {
    MIB_REFUSE_IF(table == nullptr, STATUS_UNSUCCESSFUL);
    prvMibCopyName(table->name, name);
    NTSTATUS status = prvAllocInclusive(&table->slots, count, PoolTag("_U1A"));
    if (status != STATUS_SUCCESS) return status;
    // Set before the locker is created, so that if the locker fails, mibOrdVarLenTblFree still
    // knows how many slots to release.
    table->count = count;
    return mibTblLockerConstructAndInit(&table->locker, MIB_LOCK_RANK_ORD_VAR_LEN_TBL);
}

void mibOrdVarLenTblFree(MIB_ORD_VAR_LEN_TBL* table) {
    if (table == nullptr) return;
    if (table->slots != nullptr) {
        // The bound is inclusive to match the count + 1 slots. The buffers must go before the
        // array that holds their pointers.
        for (ULONG i = 0; i <= table->count; ++i) prvVarLenRelease(&table->slots[i]);
        prvFreeInclusive(table->slots, table->count);
    }
    mibTblLockerFree(table->locker);
    OS_MEM_FREE(table, sizeof(MIB_ORD_VAR_LEN_TBL), 0);
}

// Hands out a pointer to the table's own buffer, not a copy. It stays valid until a longer value
// replaces the buffer or the table is freed. An empty slot gives success with a null value, so
// check both.
NTSTATUS mibOrdVarLenTblGet(MIB_ORD_VAR_LEN_TBL* table, ULONG ordinal, PVOID* value) {
    MIB_REFUSE_IF(value == nullptr, STATUS_UNSUCCESSFUL);
    *value = nullptr;
    MIB_ORD_VAR_LEN_SLOT* slot = prvVarLenSlot(table, ordinal);
    if (slot == nullptr) return STATUS_UNSUCCESSFUL;
    if (slot->length != 0) *value = slot->value;
    return STATUS_SUCCESS;
}

// A null source empties the slot whatever the length says. To get a zero-filled value of a given
// length, use mibOrdVarLenTblReset.
NTSTATUS mibOrdVarLenTblSet(MIB_ORD_VAR_LEN_TBL* table, ULONG ordinal, ULONG length,
                            const void* source) {
    MIB_ORD_VAR_LEN_SLOT* slot = prvVarLenSlot(table, ordinal);
    if (slot == nullptr) return STATUS_UNSUCCESSFUL;
    if (source == nullptr) {
        slot->length = 0;  // emptied; the buffer is kept for the next value
        return STATUS_SUCCESS;
    }
    return prvVarLenStore(slot, length, source, PoolTag("_U1B"));
}

// The null source makes prvVarLenStore write zeros, so the slot then holds a real value of that
// length, which mibOrdVarLenTblGet returns unless the length is 0.
NTSTATUS mibOrdVarLenTblReset(MIB_ORD_VAR_LEN_TBL* table, ULONG ordinal, ULONG length) {
    MIB_ORD_VAR_LEN_SLOT* slot = prvVarLenSlot(table, ordinal);
    if (slot == nullptr) return STATUS_UNSUCCESSFUL;
    return prvVarLenStore(slot, length, nullptr, PoolTag("_U1C"));
}

// ---- Registry values ----------------------------------------------------------------------
// Filled from the registry with the parameter-table readers when the owner
// gives rows; a table without rows stays 0.
static_assert(sizeof(MIB_REG_STR_ENTRY) == sizeof(REGISTRY_STRING_VALUE) &&
              offsetof(MIB_REG_STR_ENTRY, length) == offsetof(REGISTRY_STRING_VALUE, length));

MIB_REG_TBL* mibRegTblConstruct() { return prvMibConstruct<MIB_REG_TBL>(PoolTag("_U23")); }

NTSTATUS mibRegTblInitialize(MIB_REG_TBL* table, ULONG count, NDIS_HANDLE configuration,
                             const char* name, const REGISTRY_PARAM_ENTRY* rows) {
    MIB_REFUSE_IF(table == nullptr, STATUS_UNSUCCESSFUL);
    prvMibCopyName(table->name, name);
    NTSTATUS status = prvAllocInclusive(&table->values, count, PoolTag("_U1D"));
    if (status != STATUS_SUCCESS) return status;
    table->count = count;
    // The array length, count + 1, is passed along with the row count, so rows must supply count
    // entries. If the read fails, the values stay allocated and the owner still has to free the
    // table.
    return rows == nullptr ? STATUS_SUCCESS
                           : OsReadRegistryTable(configuration, table->values, count + 1, rows, count);
}

void mibRegTblFree(MIB_REG_TBL* table) {
    if (table == nullptr) return;
    prvFreeInclusive(table->values, table->count);
    OS_MEM_FREE(table, sizeof(MIB_REG_TBL), 0);
}

NTSTATUS mibRegTblGet(MIB_REG_TBL* table, ULONG index, ULONG* value) {
    MIB_REFUSE_IF(table == nullptr || table->values == nullptr || value == nullptr ||
                      index > table->count,
                  STATUS_UNSUCCESSFUL);
    *value = table->values[index];
    return STATUS_SUCCESS;
}

// Changes only the copy in memory; nothing is written back to the registry. It is a plain store,
// without the atomic access the fixed ordinals use.
NTSTATUS mibRegTblSetInt(MIB_REG_TBL* table, ULONG index, ULONG value) {
    MIB_REFUSE_IF(table == nullptr || table->values == nullptr || index > table->count,
                  STATUS_UNSUCCESSFUL);
    table->values[index] = value;
    return STATUS_SUCCESS;
}

MIB_REG_STR_TBL* mibRegStrTblConstruct() {
    return prvMibConstruct<MIB_REG_STR_TBL>(PoolTag("_U24"));
}

NTSTATUS mibRegStrTblInitialize(MIB_REG_STR_TBL* table, ULONG count, NDIS_HANDLE configuration,
                                const char* name, const REGISTRY_STRING_PARAM_ENTRY* rows) {
    MIB_REFUSE_IF(table == nullptr, STATUS_UNSUCCESSFUL);
    prvMibCopyName(table->name, name);
    NTSTATUS status = prvAllocInclusive(&table->entries, count, PoolTag("_U1E"));
    if (status != STATUS_SUCCESS) return status;
    table->count = count;
    if (rows == nullptr) return STATUS_SUCCESS;
    // The cast relies on the two entry types having the same layout, which the static_assert above
    // checks by size and by the offset of length. Change both types together.
    return OsReadRegistryStringTable(configuration, rows,
                                     reinterpret_cast<REGISTRY_STRING_VALUE*>(table->entries),
                                     count + 1, count);
}

void mibRegStrTblFree(MIB_REG_STR_TBL* table) {
    if (table == nullptr) return;
    prvFreeInclusive(table->entries, table->count);
    OS_MEM_FREE(table, sizeof(MIB_REG_STR_TBL), 0);
}

// The text is not copied, so the pointer must not be used after the table is freed.
NTSTATUS mibRegStrTblGet(MIB_REG_STR_TBL* table, ULONG index, char** text, ULONG* length) {
    MIB_REFUSE_IF(table == nullptr || table->entries == nullptr || text == nullptr ||
                      length == nullptr || index > table->count,
                  STATUS_UNSUCCESSFUL);
    *text = table->entries[index].text;
    *length = table->entries[index].length;
    return STATUS_SUCCESS;
}

// ---- Card-family command table --------------------------------------------------------------

MIB_MHIFF_TBL* mibMhiffTblConstruct() { return prvMibConstruct<MIB_MHIFF_TBL>(PoolTag("_U25")); }

NTSTATUS mibMhiffTblInitialize(MIB_MHIFF_TBL* table, ULONG count, const char* name) {
    MIB_REFUSE_IF(table == nullptr, STATUS_UNSUCCESSFUL);
    prvMibCopyName(table->name, name);
    for (ULONG row = 0; row < MIB_MHIFF_ROWS; ++row) {
        NTSTATUS status = prvAllocInclusive(&table->rows[row], count, PoolTag("_U1F"));
        if (status != STATUS_SUCCESS) return status;
        // Set after each row, not after the loop: if a later row fails, mibMhiffTblFree needs the
        // count to size the rows already allocated, and the missing ones are null.
        table->count = count;
    }
    return STATUS_SUCCESS;
}

void mibMhiffTblFree(MIB_MHIFF_TBL* table) {
    if (table == nullptr) return;
    for (ULONG row = 0; row < MIB_MHIFF_ROWS; ++row)
        prvFreeInclusive(table->rows[row], table->count);
    OS_MEM_FREE(table, sizeof(MIB_MHIFF_TBL), 0);
}

// This accessor asserts on an id above the count, so use it only for ids known to be in range. The
// entry returned is the table's own, and writes through it change the table.
NTSTATUS mibMhiffTblGetEntry(MIB_MHIFF_TBL* table, ULONG commandId, ULONG row,
                             MIB_MHIFF_ENTRY** entry) {
    MIB_REFUSE_IF(entry == nullptr, STATUS_UNSUCCESSFUL);
    *entry = nullptr;
    return prvMhiffEntry(table, commandId, row, entry, true);
}

NTSTATUS mibMhiffTblGetCmdLen(MIB_MHIFF_TBL* table, ULONG commandId, ULONG row,
                              USHORT* length) {
    MIB_REFUSE_IF(length == nullptr, STATUS_UNSUCCESSFUL);
    MIB_MHIFF_ENTRY* e = nullptr;
    NTSTATUS status = prvMhiffEntry(table, commandId, row, &e, false);
    // On failure *length keeps its old value, so a caller that probes ids must look at the status
    // first.
    if (status == STATUS_SUCCESS) *length = e->cmdLen;
    return status;
}

NTSTATUS mibMhiffTblSet(MIB_MHIFF_TBL* table, ULONG commandId, ULONG row,
                        const MIB_MHIFF_ENTRY* entry) {
    MIB_REFUSE_IF(entry == nullptr, STATUS_UNSUCCESSFUL);
    MIB_MHIFF_ENTRY* e = nullptr;
    NTSTATUS status = prvMhiffEntry(table, commandId, row, &e, false);
    // The entry is copied whole, so the caller's struct need not outlive the call and any fields
    // set earlier are replaced.
    if (status == STATUS_SUCCESS) *e = *entry;
    return status;
}
