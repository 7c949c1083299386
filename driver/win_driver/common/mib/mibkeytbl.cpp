/*
 * Stores key records in a fixed set of slots and finds them by a six-byte MAC address. The pool
 * hands out slot numbers, the slot's header holds the address, and the hash index leads from the
 * address to the slot, so these three must change together. Adding and deleting keep them in step,
 * and deletion rebuilds the index because the hash cannot remove one entry. Record bytes are wiped
 * on deletion and when the table is freed.
 */
#include "mibkeytbl.h"

#include "mibrectbl.h"

namespace {

bool prvFind(MIB_KEY_TBL* t, const UCHAR* mac, USHORT* index) {
    // Callers pass a bare pointer, which must have six readable bytes; the copy gives prvRecFind a
    // true array.
    UCHAR key[6];
    std::memcpy(key, mac, sizeof key);
    return prvRecFind(t, key, index) == STATUS_SUCCESS;
}

// Key records hold key material: nothing of it stays behind a free slot.
void prvWipeRecord(MIB_KEY_TBL* t, ULONG i) {
    // The length is the stride less the link bytes, so the wipe does not cover the whole stride.
    prvMibWipe(prvRecData(t, i), t->stride - MIB_REC_LINK_BYTES);
}

}  // namespace

ULONG mibKeyTblCompare(PVOID owner, const void* key, ULONG keyLength, USHORT recordIndex) {
    return prvRecKeyCompare<MIB_KEY_TBL>(owner, key, keyLength, recordIndex);
}

MIB_KEY_TBL* mibKeyTblConstruct() { return prvMibConstruct<MIB_KEY_TBL>(PoolTag("_U17")); }

NTSTATUS mibKeyTblInitialize(MIB_KEY_TBL* table, ULONG recordSize, const char* name) {
    // A non-null buffer marks a table that already has its slots; allocating again would lose
    // them.
    MIB_REFUSE_IF(table == nullptr || table->buffer != nullptr, STATUS_UNSUCCESSFUL);
    NTSTATUS status = prvRecAllocSlots(table, MIB_KEY_NUM_RECORDS, recordSize, PoolTag("_U15"),
                                       PoolTag("_U16"));
    if (status != STATUS_SUCCESS) return status;
    prvMibCopyName(table->name, name);
    return prvRecBuild(table, MIB_KEY_NUM_SLOTS,
                       MIB_REC_INDEX_SHAPE{MIB_KEY_HASH_SLOTS, MIB_KEY_HASH_MODULUS2,
                                           MIB_KEY_POOL_COUNT, MIB_KEY_POOL_FIRST,
                                           MIB_LOCK_RANK_KEY_TBL, mibKeyTblCompare});
}

NTSTATUS mibKeyTblSetFldAccesor(MIB_KEY_TBL* table, MIB_FLD_ACCESSOR* accessor) {
    return prvRecSetAccessor(table, accessor);
}

// Adding an address that is already present succeeds with isNew 0 and hands back the existing
// record unchanged. A full pool gives its own status, so callers can tell it from a refused
// argument.
NTSTATUS mibKeyTblAdd(MIB_KEY_TBL* table, const UCHAR* mac, UCHAR* isNew, PVOID* record) {
    MIB_REFUSE_IF(record == nullptr || isNew == nullptr, STATUS_UNSUCCESSFUL);
    *record = nullptr;
    *isNew = 0;
    MIB_REFUSE_IF(!prvRecReady(table) || mac == nullptr, STATUS_UNSUCCESSFUL);
    USHORT i;
    if (prvFind(table, mac, &i)) {
        *record = prvRecData(table, i);
        return STATUS_SUCCESS;
    }
    if (resourceMgrAllocate(table->pool, &i) != STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The header key must be in place before the insert, which is given only the slot number.
    std::memcpy(table->headers[i].key, mac, sizeof table->headers[i].key);
    NTSTATUS status = prvRecInsertKey(table, i);
    if (status != STATUS_SUCCESS) {
        // A record no lookup finds could never be deleted: undo it.
        resourceMgrFree(table->pool, i);
        return status;
    }
    // The record starts only once it is indexed, so the undo above has just the slot to give back.
    prvRecStart(table, i, nullptr);
    *isNew = 1;
    *record = prvRecData(table, i);
    return STATUS_SUCCESS;
}

NTSTATUS mibKeyTblGet(MIB_KEY_TBL* table, const UCHAR* mac, PVOID* record) {
    MIB_REFUSE_IF(record == nullptr, STATUS_UNSUCCESSFUL);
    *record = nullptr;
    MIB_REFUSE_IF(!prvRecReady(table) || mac == nullptr, STATUS_UNSUCCESSFUL);
    USHORT i;
    if (!prvFind(table, mac, &i)) return STATUS_UNSUCCESSFUL;
    *record = prvRecData(table, i);
    return STATUS_SUCCESS;
}

// Every step runs even if an earlier one fails, and the statuses are combined with OR. The result
// is zero only if all succeeded; otherwise it may mix several codes, so compare it with
// STATUS_SUCCESS alone.
NTSTATUS mibKeyTblDelete(MIB_KEY_TBL* table, const UCHAR* mac, PVOID context) {
    MIB_REFUSE_IF(!prvRecReady(table) || mac == nullptr, STATUS_UNSUCCESSFUL);
    USHORT i;
    if (!prvFind(table, mac, &i)) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = resourceMgrFree(table->pool, i);
    status |= prvRecFinish(table, i, context);
    // Comes after prvRecFinish, which is still given the record with its contents intact.
    prvWipeRecord(table, i);
    return status | prvRecRebuildIndex(table);
}

NTSTATUS mibKeyTblGetAllRecords(MIB_KEY_TBL* table, MIB_RECORD_ITERATOR** iterator,
                                ULONG poolTag) {
    MIB_REFUSE_IF(!prvRecReady(table), STATUS_UNSUCCESSFUL);
    return prvRecCollect(table, poolTag, iterator, STATUS_UNSUCCESSFUL,
                         [](const MIB_KEY_REC_HEADER&) { return true; });
}

NTSTATUS mibKeyTblGetFld(MIB_KEY_TBL* table, ULONG fieldId, PVOID record, PVOID* address) {
    return prvRecGetFld(table, fieldId, record, address);
}

// Reserves the slot rather than just finding it: the slot leaves the pool, but no key is written
// or indexed here, so a lookup by address does not lead to it yet.
NTSTATUS mibKeyTblFindEmptyRecord(MIB_KEY_TBL* table, MIB_KEY_REC_HEADER** header,
                                  USHORT* index) {
    MIB_REFUSE_IF(!prvRecReady(table) || header == nullptr || index == nullptr,
                  STATUS_UNSUCCESSFUL);
    *header = nullptr;
    USHORT i;
    if (resourceMgrAllocate(table->pool, &i) != STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    *header = &table->headers[i];
    *index = i;
    return STATUS_SUCCESS;
}

void mibKeyTblFree(MIB_KEY_TBL* table) {
    if (table == nullptr) return;
    // Records still in use are dropped without their destructors, but their
    // key material does not go back to the pool.
    if (table->buffer != nullptr) prvMibWipe(table->buffer, MIB_KEY_NUM_SLOTS * table->stride);
    // Both helpers work through the table, so its own block is freed last.
    prvRecTeardown(table);
    prvRecFreeSlots(table, MIB_KEY_NUM_RECORDS);
    OS_MEM_FREE(table, sizeof(MIB_KEY_TBL), 0);
}
