/*
 * Keeps BSS records in slots of one buffer and finds them through a hash index over a packed key
 * of band, BSSID and SSID. Each slot has a header with its key, type, port and data pointer, and a
 * header length of 0 marks a deleted record. The active, PAN active and candidate marks point
 * straight at headers, so deleting a record must also drop its marks. Adding takes a slot from the
 * pool, then indexes the key, then starts the record; lookup, indexing and iteration are shared
 * helpers.
 */
#include "mibbsstbl.h"

#include "mibrectbl.h"

namespace {

// Turns the caller's key into the stored form. The band is cut to its low byte, so 0x101 is packed
// as 1.
MIB_BSS_STORED_KEY prvPack(const MIB_BSS_KEY* key) {
    MIB_BSS_STORED_KEY k;
    // Packed keys are compared as raw bytes, so padding and unused SSID bytes have to be zero or
    // equal keys would differ.
    std::memset(&k, 0, sizeof k);
    k.band = static_cast<UCHAR>(key->band);
    std::memcpy(k.bssid, key->bssid, sizeof k.bssid);
    // An SSID length of 0 or above the maximum is stored as no SSID at all, which makes such keys
    // equal when band and BSSID agree.
    if (key->ssidLength >= 1 && key->ssidLength <= MIB_SSID_MAX_LEN) {
        k.ssidLength = key->ssidLength;
        std::memcpy(k.ssid, key->ssid, key->ssidLength);
    }
    return k;
}

void prvUnpack(const MIB_BSS_STORED_KEY& k, MIB_BSS_KEY* key) {
    std::memset(key, 0, sizeof *key);
    std::memcpy(key->bssid, k.bssid, sizeof key->bssid);
    key->band = k.band;
    // The length is bounded again before it is used as a copy size; a key without an SSID comes
    // back with length 0 and zeroed SSID bytes.
    key->ssidLength = k.ssidLength <= MIB_SSID_MAX_LEN ? k.ssidLength : 0;
    std::memcpy(key->ssid, k.ssid, key->ssidLength);
}

// Takes the larger of the real header size and the reserved room, so the headers still fit should
// the structure outgrow that room.
constexpr ULONG prvHeaderRoom() {
    return sizeof(MIB_BSS_REC_HEADER) > MIB_BSS_HEADER_ROOM ? sizeof(MIB_BSS_REC_HEADER)
                                                           : MIB_BSS_HEADER_ROOM;
}

// One block for the slots and the headers after them, at least 4 MB.
bool prvBufferBytes(ULONG stride, ULONG* bytes) {
    // Multiplied in 64 bits so that a result too large for a ULONG is seen and refused instead of
    // wrapping. A need of 1 MB is raised to the 4 MB minimum, while a need of 6 MB stays as it is.
    const ULONGLONG need = static_cast<ULONGLONG>(MIB_BSS_NUM_SLOTS) * (stride + prvHeaderRoom());
    if (need > 0xFFFFFFFFull) return false;
    *bytes = need > MIB_BSS_MIN_BUFFER ? static_cast<ULONG>(need) : MIB_BSS_MIN_BUFFER;
    return true;
}

bool prvFind(MIB_BSS_TBL* t, const MIB_BSS_KEY* key, USHORT* index) {
    return prvRecFind(t, prvPack(key), index) == STATUS_SUCCESS;
}

// A deleted record drops every mark that pointed at it, so that a later record
// in the same slot is never taken for the marked BSS.
void prvDropMarks(MIB_BSS_TBL* t, const MIB_BSS_REC_HEADER* h) {
    if (t->active == h) t->active = nullptr;
    if (t->panActive == h) t->panActive = nullptr;
    if (t->candidate == h) t->candidate = nullptr;
}

// Releases the slot, drops its marks and finishes the record, but leaves the hash index alone: the
// caller has to rebuild or clear it. The statuses are combined with OR so that every step runs
// after an earlier failure. The result is good for a comparison with STATUS_SUCCESS, not for
// telling which step failed.
NTSTATUS prvDeleteAt(MIB_BSS_TBL* t, ULONG i, PVOID context) {
    NTSTATUS status = resourceMgrFree(t->pool, static_cast<USHORT>(i));
    prvDropMarks(t, &t->headers[i]);
    status |= prvRecFinish(t, i, context);
    return status;
}

// A key that is not in the table leaves the previous mark in place.
NTSTATUS prvSetMark(MIB_BSS_TBL* t, MIB_BSS_REC_HEADER** mark, const MIB_BSS_KEY* key) {
    MIB_REFUSE_IF(!prvRecReady(t) || key == nullptr, STATUS_UNSUCCESSFUL);
    USHORT i;
    if (!prvFind(t, key, &i)) return STATUS_UNSUCCESSFUL;
    *mark = &t->headers[i];
    return STATUS_SUCCESS;
}

// The marked header, or null (and the mark cleared) when unmarked or deleted.
MIB_BSS_REC_HEADER* prvMarked(MIB_BSS_REC_HEADER** mark) {
    if (*mark != nullptr && (*mark)->length == 0) *mark = nullptr;
    return *mark;
}

NTSTATUS prvGetMark(MIB_BSS_TBL* t, MIB_BSS_REC_HEADER** mark, PVOID* record) {
    MIB_REFUSE_IF(record == nullptr, STATUS_UNSUCCESSFUL);
    *record = nullptr;
    // The callers pass a null mark along with a null table, so the table has to be tested before
    // prvMarked reads through the mark.
    MIB_REFUSE_IF(t == nullptr, STATUS_UNSUCCESSFUL);
    MIB_BSS_REC_HEADER* h = prvMarked(mark);
    if (h == nullptr) return STATUS_UNSUCCESSFUL;
    *record = h->data;
    return STATUS_SUCCESS;
}

// Resolves the mark to its record and then the field within that record. The address is null if
// nothing is marked.
NTSTATUS prvGetMarkFld(MIB_BSS_TBL* t, MIB_BSS_REC_HEADER** mark, ULONG fieldId,
                       PVOID* address) {
    MIB_REFUSE_IF(address == nullptr, STATUS_UNSUCCESSFUL);
    PVOID record = nullptr;
    *address = nullptr;
    NTSTATUS status = prvGetMark(t, mark, &record);
    if (status != STATUS_SUCCESS) return status;
    return prvRecGetFld(t, fieldId, record, address);
}

}  // namespace

// Given to the hash index as its comparison callback in mibBssTblInitialize, so owner must be a
// MIB_BSS_TBL.
ULONG bssTblKeyCompare(PVOID owner, const void* key, ULONG keyLength, USHORT recordIndex) {
    return prvRecKeyCompare<MIB_BSS_TBL>(owner, key, keyLength, recordIndex);
}

MIB_BSS_TBL* mibBssTblConstruct() { return prvMibConstruct<MIB_BSS_TBL>(PoolTag("_U0F")); }

NTSTATUS mibBssTblInitialize(MIB_BSS_TBL* table, ULONG recordSize, const char* name) {
    // An existing buffer means the table was already initialized; a second run would lose that
    // buffer.
    MIB_REFUSE_IF(table == nullptr || table->buffer != nullptr, STATUS_UNSUCCESSFUL);
    MIB_REFUSE_IF(recordSize == 0 || recordSize > MIB_REC_MAX_SIZE, STATUS_UNSUCCESSFUL);
    const ULONG stride = mibRecordStride(recordSize);
    ULONG bytes = 0;
    MIB_REFUSE_IF(!prvBufferBytes(stride, &bytes), STATUS_UNSUCCESSFUL);
    // If a later step fails, the buffer stays attached to the table and mibBssTblFree releases it.
    MIB_ALLOC_ZEROED(&table->buffer, bytes, PoolTag("_U0E"));
    if (table->buffer == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    table->count = MIB_BSS_NUM_RECORDS;
    table->stride = stride;
    // The headers begin right after the last slot, in the room prvBufferBytes added. With 10 slots
    // of 512 bytes, for example, they would start at byte 5120.
    table->headers = reinterpret_cast<MIB_BSS_REC_HEADER*>(table->buffer +
                                                           MIB_BSS_NUM_SLOTS * stride);
    prvMibCopyName(table->name, name);
    return prvRecBuild(table, MIB_BSS_NUM_SLOTS,
                       MIB_REC_INDEX_SHAPE{MIB_BSS_HASH_SLOTS, MIB_BSS_HASH_MODULUS2,
                                           MIB_BSS_NUM_RECORDS, 0, MIB_LOCK_RANK_BSS_TBL,
                                           bssTblKeyCompare});
}

NTSTATUS mibBssTblSetFldAccesor(MIB_BSS_TBL* table, MIB_FLD_ACCESSOR* accessor) {
    return prvRecSetAccessor(table, accessor);
}

// Finds or creates the record for a key, and isNew tells the caller which of the two happened.
// Both outputs are cleared before the table and key are checked, so a refused call does not leave
// old values behind.
NTSTATUS mibBssTblAdd(MIB_BSS_TBL* table, const MIB_BSS_KEY* key, ULONG type, ULONG port,
                      UCHAR* isNew, PVOID* record) {
    MIB_REFUSE_IF(record == nullptr || isNew == nullptr, STATUS_UNSUCCESSFUL);
    *record = nullptr;
    *isNew = 0;
    MIB_REFUSE_IF(!prvRecReady(table) || key == nullptr, STATUS_UNSUCCESSFUL);
    const MIB_BSS_STORED_KEY k = prvPack(key);
    USHORT i;
    if (prvRecFind(table, k, &i) == STATUS_SUCCESS) {
        // For a known key the type is replaced, not merged, and the port keeps the value from the
        // first add.
        table->headers[i].type = type;
        *record = table->headers[i].data;
        return STATUS_SUCCESS;
    }
    if (resourceMgrAllocate(table->pool, &i) != STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The key must be in the header before prvRecInsertKey runs, since that call receives only the
    // slot index.
    MIB_BSS_REC_HEADER& h = table->headers[i];
    h.port = port;
    h.type = type;
    h.key = k;
    NTSTATUS status = prvRecInsertKey(table, i);
    if (status != STATUS_SUCCESS) {
        // Never hand out a record that no lookup finds: refuse the add.
        resourceMgrFree(table->pool, i);
        return status;
    }
    // The record is started only after the index has accepted its key, so a refused add has
    // nothing to finish.
    prvRecStart(table, i, nullptr);
    *isNew = 1;
    *record = h.data;
    return STATUS_SUCCESS;
}

// The record returned is the table's own and not a copy, so it must not be used after the record
// is deleted. The type is optional and may be null.
NTSTATUS mibBssTblGetByBssKey(MIB_BSS_TBL* table, const MIB_BSS_KEY* key, ULONG* type,
                              PVOID* record) {
    MIB_REFUSE_IF(record == nullptr, STATUS_UNSUCCESSFUL);
    *record = nullptr;
    MIB_REFUSE_IF(!prvRecReady(table) || key == nullptr, STATUS_UNSUCCESSFUL);
    USHORT i;
    if (!prvFind(table, key, &i)) return STATUS_UNSUCCESSFUL;
    if (type != nullptr) *type = table->headers[i].type;
    *record = table->headers[i].data;
    return STATUS_SUCCESS;
}

NTSTATUS mibBssTblGetFieldByBssKey(MIB_BSS_TBL* table, const MIB_BSS_KEY* key, ULONG fieldId,
                                   PVOID* address) {
    MIB_REFUSE_IF(address == nullptr, STATUS_UNSUCCESSFUL);
    *address = nullptr;
    PVOID record = nullptr;
    NTSTATUS status = mibBssTblGetByBssKey(table, key, nullptr, &record);
    if (status != STATUS_SUCCESS) return status;
    return prvRecGetFld(table, fieldId, record, address);
}

NTSTATUS mibBssTblDelete(MIB_BSS_TBL* table, const MIB_BSS_KEY* key, PVOID context) {
    MIB_REFUSE_IF(!prvRecReady(table) || key == nullptr, STATUS_UNSUCCESSFUL);
    USHORT i;
    if (!prvFind(table, key, &i)) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = prvDeleteAt(table, i, context);
    // The index is rebuilt even when the delete reported an error, because prvDeleteAt does not
    // remove the key from it.
    return status | prvRecRebuildIndex(table);
}

// Matches band and BSSID and ignores the SSID, so two records that differ only in their SSID are
// both collected.
NTSTATUS mibBssTblGetByPartialKey(MIB_BSS_TBL* table, const MIB_BSS_KEY* key,
                                  MIB_RECORD_ITERATOR** iterator, ULONG poolTag) {
    MIB_REFUSE_IF(!prvRecReady(table) || key == nullptr, STATUS_UNSUCCESSFUL);
    const MIB_BSS_STORED_KEY k = prvPack(key);
    return prvRecCollect(table, poolTag, iterator, STATUS_UNSUCCESSFUL,
                         [&k](const MIB_BSS_REC_HEADER& h) {
                             return h.key.band == k.band &&
                                    std::memcmp(h.key.bssid, k.bssid, sizeof k.bssid) == 0;
                         });
}

// The band is compared without being packed first: a value above 255 matches no record here,
// although the key functions would cut it to its low byte.
NTSTATUS mibBssTblGetByBand(MIB_BSS_TBL* table, ULONG band, MIB_RECORD_ITERATOR** iterator,
                            ULONG poolTag) {
    MIB_REFUSE_IF(!prvRecReady(table), STATUS_UNSUCCESSFUL);
    return prvRecCollect(table, poolTag, iterator, STATUS_UNSUCCESSFUL,
                         [band](const MIB_BSS_REC_HEADER& h) { return h.key.band == band; });
}

NTSTATUS mibBssTblGetAllRecords(MIB_BSS_TBL* table, ULONG typeMask, ULONG port,
                                MIB_RECORD_ITERATOR** iterator, ULONG poolTag) {
    MIB_REFUSE_IF(!prvRecReady(table), STATUS_UNSUCCESSFUL);
    return prvRecCollect(table, poolTag, iterator, STATUS_UNSUCCESSFUL,
                         [typeMask, port](const MIB_BSS_REC_HEADER& h) {
                             // A mask of 0 accepts every type; otherwise one shared bit is enough.
                             // Mask 0x6 accepts type 0x2 and rejects type 0x1.
                             return (typeMask == 0 || (h.type & typeMask) != 0) &&
                                    (port == MIB_BSS_PORT_ANY || h.port == port);
                         });
}

// Walks the headers on each call, as no running count is read here. A table that is not ready
// counts as empty.
ULONG mibBssTblGetNumOfRecords(MIB_BSS_TBL* table, ULONG port) {
    MIB_REFUSE_IF(!prvRecReady(table), 0);
    ULONG n = 0;
    for (ULONG i = 0; i < table->count; ++i)
        if (prvRecInUse(table, i) &&
            (port == MIB_BSS_PORT_ANY || table->headers[i].port == port))
            ++n;
    return n;
}

// Deletes the records of one port, or of all ports with MIB_BSS_PORT_ANY, and passes context on to
// each delete.
NTSTATUS mibBssTblDeleteAllRecords(MIB_BSS_TBL* table, ULONG port, PVOID context) {
    MIB_REFUSE_IF(!prvRecReady(table), STATUS_UNSUCCESSFUL);
    // The default port owns the active and candidate marks and the PAN port its own. Any other
    // value, MIB_BSS_PORT_ANY included, clears all three.
    if (port == MIB_BSS_PORT_DEFAULT) {
        table->active = nullptr;
        table->candidate = nullptr;
    } else if (port == MIB_BSS_PORT_PAN) {
        table->panActive = nullptr;
    } else {
        table->active = table->panActive = table->candidate = nullptr;
    }
    prvHashClear(table->keyIndex);
    // An empty table is reported as STATUS_UNSUCCESSFUL, but by now the marks and the index have
    // been cleared. If records exist and none has the given port, the call goes on and indexes
    // them again.
    if (mibBssTblGetNumOfRecords(table, MIB_BSS_PORT_ANY) == 0) return STATUS_UNSUCCESSFUL;
    // Every record is either deleted or indexed again, whatever fails on the way.
    NTSTATUS status = STATUS_SUCCESS;
    // The index was emptied above, so survivors must be inserted again. With three records, one of
    // them on the given port, one is deleted and two are put back.
    for (ULONG i = 0; i < table->count; ++i) {
        if (!prvRecInUse(table, i)) continue;
        if (port == MIB_BSS_PORT_ANY || table->headers[i].port == port)
            status |= prvDeleteAt(table, i, context);
        else
            status |= prvRecInsertKey(table, i);
    }
    return status;
}

NTSTATUS mibBssTblSetActive(MIB_BSS_TBL* table, const MIB_BSS_KEY* key) {
    return prvSetMark(table, table ? &table->active : nullptr, key);
}
NTSTATUS mibBssTblSetPanActive(MIB_BSS_TBL* table, const MIB_BSS_KEY* key) {
    return prvSetMark(table, table ? &table->panActive : nullptr, key);
}
NTSTATUS mibBssTblSetCandidate(MIB_BSS_TBL* table, const MIB_BSS_KEY* key) {
    return prvSetMark(table, table ? &table->candidate : nullptr, key);
}

// Removes only the mark; the record itself stays in the table. It succeeds even if nothing was
// marked, and the other two unset functions behave alike.
NTSTATUS mibBssTblUnSetActive(MIB_BSS_TBL* table) {
    MIB_REFUSE_IF(table == nullptr, STATUS_UNSUCCESSFUL);
    table->active = nullptr;
    return STATUS_SUCCESS;
}
NTSTATUS mibBssTblUnSetPanActive(MIB_BSS_TBL* table) {
    MIB_REFUSE_IF(table == nullptr, STATUS_UNSUCCESSFUL);
    table->panActive = nullptr;
    return STATUS_SUCCESS;
}
NTSTATUS mibBssTblUnSetCandidate(MIB_BSS_TBL* table) {
    MIB_REFUSE_IF(table == nullptr, STATUS_UNSUCCESSFUL);
    table->candidate = nullptr;
    return STATUS_SUCCESS;
}

// The conditional avoids taking a member's address through a null table; prvGetMark then refuses
// the call and sets the record to null.
NTSTATUS mibBssTblGetActive(MIB_BSS_TBL* table, PVOID* record) {
    return prvGetMark(table, table ? &table->active : nullptr, record);
}
NTSTATUS mibBssTblGetPanActive(MIB_BSS_TBL* table, PVOID* record) {
    return prvGetMark(table, table ? &table->panActive : nullptr, record);
}
NTSTATUS mibBssTblGetCandidate(MIB_BSS_TBL* table, PVOID* record) {
    return prvGetMark(table, table ? &table->candidate : nullptr, record);
}

// Compares the whole packed key, so band, BSSID and SSID must all agree. Without an active BSS the
// answer is 0.
ULONG mibBssTblIsActiveKey(MIB_BSS_TBL* table, const MIB_BSS_KEY* key) {
    MIB_REFUSE_IF(table == nullptr || key == nullptr, 0);
    const MIB_BSS_REC_HEADER* h = prvMarked(&table->active);
    if (h == nullptr) return 0;
    const MIB_BSS_STORED_KEY k = prvPack(key);
    return std::memcmp(&h->key, &k, sizeof k) == 0 ? 1 : 0;
}

// The key is rebuilt from its packed form, so it shows the band and SSID as prvPack stored them.
NTSTATUS mibBssTblGetActiveKey(MIB_BSS_TBL* table, MIB_BSS_KEY* key) {
    MIB_REFUSE_IF(table == nullptr || key == nullptr, STATUS_UNSUCCESSFUL);
    const MIB_BSS_REC_HEADER* h = prvMarked(&table->active);
    if (h == nullptr) return STATUS_UNSUCCESSFUL;
    prvUnpack(h->key, key);
    return STATUS_SUCCESS;
}

// Compares addresses, not contents: the caller must pass the pointer the table handed out, and a
// copy of the active record gives FALSE.
BOOLEAN mibBssTblIsActiveRecord(MIB_BSS_TBL* table, const void* record) {
    MIB_REFUSE_IF(table == nullptr, FALSE);
    const MIB_BSS_REC_HEADER* h = prvMarked(&table->active);
    return h != nullptr && record != nullptr && h->data == record;
}

BOOLEAN mibBssTblIsCandidateRecord(MIB_BSS_TBL* table, const void* record) {
    MIB_REFUSE_IF(table == nullptr, FALSE);
    const MIB_BSS_REC_HEADER* h = prvMarked(&table->candidate);
    return h != nullptr && record != nullptr && h->data == record;
}

NTSTATUS mibBssTblGetFld(MIB_BSS_TBL* table, ULONG fieldId, PVOID record, PVOID* address) {
    return prvRecGetFld(table, fieldId, record, address);
}

NTSTATUS mibBssTblGetActiveFld(MIB_BSS_TBL* table, ULONG fieldId, PVOID* address) {
    return prvGetMarkFld(table, table ? &table->active : nullptr, fieldId, address);
}

NTSTATUS mibBssTblGetCandidateFld(MIB_BSS_TBL* table, ULONG fieldId, PVOID* address) {
    return prvGetMarkFld(table, table ? &table->candidate : nullptr, fieldId, address);
}

// Also accepts a table whose initialization failed or never ran. The headers lie inside the
// buffer, so deleting the records and the teardown must come before the buffer is freed.
void mibBssTblFree(MIB_BSS_TBL* table) {
    if (table == nullptr) return;
    if (prvRecReady(table)) mibBssTblDeleteAllRecords(table, MIB_BSS_PORT_ANY, nullptr);
    prvRecTeardown(table);
    ULONG bytes = 0;
    // The size is not stored but computed again from the stride, which gives the same number as at
    // allocation as long as the stride is unchanged.
    if (table->buffer != nullptr && prvBufferBytes(table->stride, &bytes))
        OS_MEM_FREE(table->buffer, bytes, 0);
    OS_MEM_FREE(table, sizeof(MIB_BSS_TBL), 0);
}
