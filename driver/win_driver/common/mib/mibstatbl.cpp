/*
 * Keeps station records: finds them by port and MAC address or by index, adds them at a pooled or
 * a fixed index, and deletes them. A lookup builds a key, asks the key index for a record index
 * and hands out that record's data. An add stores the key in the record's header, enters it in the
 * key index and runs the field constructors. A table must be constructed and then initialized
 * before stations can be added. The headers, key index, pool and default index change together,
 * and no function here takes the locker itself.
 */
#include "mibstatbl.h"

#include "mibrectbl.h"

namespace {

// Both ports' broadcast stations share this address; the port in the key tells them apart.
const UCHAR kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The whole struct is zeroed first because mibStaTblAddBcast compares keys as raw bytes, so the
// reserved bytes must match too.
MIB_STA_KEY prvKey(ULONG port, const UCHAR* mac) {
    MIB_STA_KEY k;
    std::memset(&k, 0, sizeof k);
    k.port = port;
    std::memcpy(k.mac, mac, sizeof k.mac);
    return k;
}

// The port must match exactly. MIB_STA_PORT_ANY is never stored, so callers that accept it have to
// try the real ports one by one. Use the index only when this returns true.
bool prvLookup(MIB_STA_TBL* t, ULONG port, const UCHAR* mac, USHORT* index) {
    return prvRecFind(t, prvKey(port, mac), index) == STATUS_SUCCESS;
}

void prvHandOut(MIB_STA_TBL* t, ULONG i, PVOID* record, UCHAR* index) {
    *record = prvRecData(t, i);
    // Indices of a 32-record table fit a UCHAR, so the narrowing loses nothing.
    if (index != nullptr) *index = static_cast<UCHAR>(i);
}

// Marks record i in use and runs the constructors with the station's identity.
void prvStart(MIB_STA_TBL* t, ULONG i) {
    // The identity is read back from the header, so the key must be stored there before this runs.
    MIB_STA_IDENTITY id;
    std::memset(&id, 0, sizeof id);
    id.port = t->headers[i].key.port;
    std::memcpy(id.mac, t->headers[i].key.mac, sizeof id.mac);
    id.index = i;
    prvRecStart(t, i, &id);
}

// Drops the references to record i and then finishes it. Callers deal with the key index
// themselves: they rebuild it afterwards, or clear it before a bulk delete.
NTSTATUS prvDeleteAt(MIB_STA_TBL* t, ULONG i, PVOID context) {
    NTSTATUS status = STATUS_SUCCESS;
    // A default index left pointing here would make mibStaTblGet hand out a deleted record for
    // unknown addresses.
    if (t->defaultIndex == i) t->defaultIndex = MIB_STA_NO_DEFAULT;
    // Only an index drawn from the pool goes back. The access point and broadcast records are
    // added with the flag at 0, otherwise their reserved indices could be handed to ordinary
    // peers. Clearing the flag keeps an index from being returned twice.
    if (t->headers[i].poolOwned) {
        status = resourceMgrFree(t->pool, static_cast<USHORT>(i));
        t->headers[i].poolOwned = 0;
    }
    // The OR is zero only when both steps succeeded. After two failures it may equal neither code,
    // so test it against STATUS_SUCCESS only.
    return status | prvRecFinish(t, i, context);
}

// A new record at index i, drawn from the pool.
NTSTATUS prvAddFromPool(MIB_STA_TBL* t, USHORT i, const MIB_STA_KEY& key, UCHAR makeDefault,
                        UCHAR* isNew, PVOID* record, UCHAR* index) {
    // The header is filled first: the key insert is given only the index, and prvStart copies the
    // identity from the stored key.
    MIB_STA_REC_HEADER& h = t->headers[i];
    h.poolOwned = 1;
    h.key = key;
    const NTSTATUS status = prvRecInsertKey(t, i);
    prvStart(t, i);
    *isNew = 1;
    prvHandOut(t, i, record, index);
    if (makeDefault) t->defaultIndex = i;
    return status;
}

// Shared entry checks of the add functions, using their parameter names directly. The two output
// pointers are tested before they are cleared, and the outputs are cleared before the other
// checks, so a refusal there leaves a null record and isNew 0. The port limit keeps
// MIB_STA_PORT_ANY out of stored keys.
#define STA_ADD_ARGS_CHECK()                                                        \
    MIB_REFUSE_IF(record == nullptr || isNew == nullptr, STATUS_UNSUCCESSFUL);      \
    *record = nullptr;                                                              \
    *isNew = 0;                                                                     \
    MIB_REFUSE_IF(!prvRecReady(table) || mac == nullptr || port > MIB_STA_PORT_PAN, \
                  STATUS_UNSUCCESSFUL)

}  // namespace

ULONG staTblKeyCompare(PVOID owner, const void* key, ULONG keyLength, USHORT recordIndex) {
    return prvRecKeyCompare<MIB_STA_TBL>(owner, key, keyLength, recordIndex);
}

MIB_STA_TBL* mibStaTblConstruct() { return prvMibConstruct<MIB_STA_TBL>(PoolTag("_U2D")); }

NTSTATUS mibStaTblInitialize(MIB_STA_TBL* table, ULONG recordSize, const char* name) {
    // A table that already has a buffer is refused, so a second call cannot replace live records.
    MIB_REFUSE_IF(table == nullptr || table->buffer != nullptr, STATUS_UNSUCCESSFUL);
    // Index 0 is a real station, so "none" needs a value outside the table.
    table->defaultIndex = MIB_STA_NO_DEFAULT;
    NTSTATUS status = prvRecAllocSlots(table, MIB_STA_NUM_RECORDS, recordSize, PoolTag("_U2B"),
                                       PoolTag("_U2C"));
    if (status != STATUS_SUCCESS) return status;
    prvMibCopyName(table->name, name);
    // The pool gets 32 - 3 = 29 indices starting at 1, that is 1 to 29. Index 0 and the last two,
    // 30 and 31, stay reserved.
    return prvRecBuild(table, MIB_STA_NUM_SLOTS,
                       MIB_REC_INDEX_SHAPE{MIB_STA_HASH_SLOTS, MIB_STA_HASH_MODULUS2,
                                           MIB_STA_NUM_RECORDS - MIB_STA_RESERVED_INDICES, 1,
                                           MIB_LOCK_RANK_STA_TBL, staTblKeyCompare});
}

// Sizes the pool for a given number of stations: 16 gives 16 - 3 = 13 indices, 1 to 13, leaving 14
// and 15 for broadcast. Indices held by live records are not carried over to the new pool, so call
// this before stations are added from it.
NTSTATUS mibStaTblResetIndexPool(MIB_STA_TBL* table, ULONG stationCount) {
    MIB_REFUSE_IF(!prvRecReady(table), STATUS_UNSUCCESSFUL);
    // Room for at least one peer, and no index beyond the table.
    MIB_REFUSE_IF(stationCount <= MIB_STA_RESERVED_INDICES || stationCount > table->count,
                  STATUS_UNSUCCESSFUL);
    RESOURCE_MGR* pool = nullptr;
    NTSTATUS status = resourceMgrConstructAndInit(
        static_cast<USHORT>(stationCount - MIB_STA_RESERVED_INDICES), 1, &pool);
    if (status != STATUS_SUCCESS) return status;  // the old pool stays
    // The old pool is destroyed only once its replacement exists, so the table is never left
    // without one.
    resourceMgrDestruct(table->pool);
    table->pool = pool;
    return STATUS_SUCCESS;
}

NTSTATUS mibStaTblSetFldAccesor(MIB_STA_TBL* table, MIB_FLD_ACCESSOR* accessor) {
    return prvRecSetAccessor(table, accessor);
}

NTSTATUS mibStaTblGet(MIB_STA_TBL* table, const UCHAR* mac, ULONG port, PVOID* record,
                      UCHAR* index) {
    MIB_REFUSE_IF(record == nullptr, STATUS_UNSUCCESSFUL);
    *record = nullptr;
    MIB_REFUSE_IF(!prvRecReady(table) || mac == nullptr, STATUS_UNSUCCESSFUL);
    USHORT i;
    bool found;
    if (port == MIB_STA_PORT_DEFAULT) {
        // A station with a record of its own (the AP, a direct-link peer) is
        // its own: duplicates are told apart per transmitter, and a frame to
        // the AP must not go out as a peer's. Every other unicast address on
        // the default port is the default record's.
        found = prvLookup(table, MIB_STA_PORT_DEFAULT, mac, &i);
        // The low bit of the first byte marks a group address. A multicast or broadcast address
        // therefore never falls back to the default record.
        if (!found && table->defaultIndex != MIB_STA_NO_DEFAULT && (mac[0] & 0x01) == 0) {
            prvHandOut(table, table->defaultIndex, record, index);
            return STATUS_SUCCESS;
        }
    } else if (port == MIB_STA_PORT_ANY) {
        // The default port wins when both ports know the address. Here an unknown address fails
        // and does not fall back to the default record.
        found = prvLookup(table, MIB_STA_PORT_DEFAULT, mac, &i) ||
                prvLookup(table, MIB_STA_PORT_PAN, mac, &i);
    } else {
        found = prvLookup(table, port, mac, &i);
    }
    if (!found) return STATUS_UNSUCCESSFUL;
    prvHandOut(table, i, record, index);
    return STATUS_SUCCESS;
}

// Whether a station occupies the slot is not tested here, so success does not prove that one does.
NTSTATUS mibStaTblGetByIdx(MIB_STA_TBL* table, UCHAR index, PVOID* record) {
    MIB_REFUSE_IF(record == nullptr, STATUS_UNSUCCESSFUL);
    *record = nullptr;
    MIB_REFUSE_IF(!prvRecReady(table), STATUS_UNSUCCESSFUL);
    if (index > table->count) return STATUS_UNSUCCESSFUL;
    *record = prvRecData(table, index);
    return STATUS_SUCCESS;
}

// Maps a record pointer back to its index and copies out the address only; the port is not
// returned.
NTSTATUS mibStaTblGetRecKeys(MIB_STA_TBL* table, const void* record, UCHAR* mac) {
    ULONG i;
    if (table == nullptr || record == nullptr || mac == nullptr ||
        !prvRecIndexOf(table, record, &i))
        return STATUS_WLAN_BAD_PARAMETER;
    std::memcpy(mac, table->headers[i].key.mac, sizeof table->headers[i].key.mac);
    return STATUS_SUCCESS;
}

NTSTATUS mibStaTblAdd(MIB_STA_TBL* table, const UCHAR* mac, UCHAR makeDefault, ULONG port,
                      UCHAR* isNew, PVOID* record, UCHAR* index) {
    STA_ADD_ARGS_CHECK();
    USHORT i;
    // A known station gets its existing record with isNew 0, and makeDefault is not looked at.
    if (prvLookup(table, port, mac, &i)) {
        prvHandOut(table, i, record, index);
        return STATUS_SUCCESS;
    }
    if (resourceMgrAllocate(table->pool, &i) != STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    return prvAddFromPool(table, i, prvKey(port, mac), makeDefault, isNew, record, index);
}

NTSTATUS mibStaTblAddByIdx(MIB_STA_TBL* table, const UCHAR* mac, UCHAR makeDefault, ULONG port,
                           UCHAR wantedIndex, UCHAR* isNew, PVOID* record, UCHAR* index) {
    // The index is mandatory here because a station already in the table keeps its own index,
    // which may differ from wantedIndex. The caller has to compare the two.
    MIB_REFUSE_IF(index == nullptr, STATUS_UNSUCCESSFUL);
    STA_ADD_ARGS_CHECK();
    USHORT i;
    if (prvLookup(table, port, mac, &i)) {
        prvHandOut(table, i, record, index);
        return STATUS_SUCCESS;
    }
    // Draw until the wanted index turns up; every other one goes back at once.
    for (ULONG exchanges = 0;; ++exchanges) {
        if (resourceMgrAllocate(table->pool, &i) != STATUS_SUCCESS)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (i == wantedIndex) break;
        // The pool is first-in first-out, so returning an index rotates it. With 1, 2, 3 free and
        // 3 wanted, 1 and 2 go to the back and the third draw yields 3. The remaining order is
        // then 1, 2.
        resourceMgrFree(table->pool, i);
        // Bounds the search when the wanted index is reserved or taken. With a count of 32 it
        // gives up at the 35th mismatch, more draws than the 29 indices a full pool holds.
        if (exchanges >= table->count + 2) return STATUS_UNSUCCESSFUL;
    }
    return prvAddFromPool(table, i, prvKey(port, mac), makeDefault, isNew, record, index);
}

NTSTATUS mibStaTblAddAP(MIB_STA_TBL* table, const UCHAR* mac, UCHAR makeDefault, ULONG port,
                        UCHAR* isNew, PVOID* record, UCHAR* index) {
    STA_ADD_ARGS_CHECK();
    const ULONG ap = MIB_STA_AP_INDEX;
    USHORT i;
    if (prvLookup(table, port, mac, &i)) {
        // The access point must sit at index 0. If the same key was added earlier at another
        // index, the call fails and leaves that record as it is.
        if (i != ap) {
            LOG_TRACE();
            UTIL_ASSERT(i == ap);
            return STATUS_UNSUCCESSFUL;
        }
        prvHandOut(table, ap, record, index);
        // Unlike mibStaTblAdd, this honours makeDefault for a record that already exists.
        if (makeDefault) table->defaultIndex = ap;
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (prvRecInUse(table, ap)) {
        // Another station still holds index 0: delete it properly first, so
        // that its fields are destroyed and its key leaves the index.
        status = prvDeleteAt(table, ap, nullptr) | prvRecRebuildIndex(table);
        if (status != STATUS_SUCCESS) return status;
    }
    MIB_STA_REC_HEADER& h = table->headers[ap];
    h.key = prvKey(port, mac);
    // Index 0 never came from the pool, so a delete must not return it there.
    h.poolOwned = 0;
    status = prvRecInsertKey(table, ap);
    // The record is not started yet, so a failed insert leaves isNew 0 and no constructors run.
    if (status != STATUS_SUCCESS) return status;
    prvStart(table, ap);
    *isNew = 1;
    prvHandOut(table, ap, record, index);
    if (makeDefault) table->defaultIndex = ap;
    return STATUS_SUCCESS;
}

NTSTATUS mibStaTblAddBcast(MIB_STA_TBL* table, UCHAR index, ULONG port, PVOID* record) {
    MIB_REFUSE_IF(record == nullptr, STATUS_UNSUCCESSFUL);
    *record = nullptr;
    MIB_REFUSE_IF(!prvRecReady(table) || index >= table->count || port > MIB_STA_PORT_PAN,
                  STATUS_UNSUCCESSFUL);
    // With the key built up front, a repeated call for the same port and index is recognized and
    // simply returns the live record.
    const MIB_STA_KEY key = prvKey(port, kBroadcastMac);
    MIB_STA_REC_HEADER& h = table->headers[index];
    if (prvRecInUse(table, index)) {
        // Renaming another station's live record would lose it from the index.
        MIB_REFUSE_IF(std::memcmp(&h.key, &key, sizeof key) != 0, STATUS_UNSUCCESSFUL);
        *record = h.data;
        return STATUS_SUCCESS;
    }
    h.key = key;
    h.poolOwned = 0;
    NTSTATUS status = prvRecInsertKey(table, index);
    if (status != STATUS_SUCCESS) return status;
    prvStart(table, index);
    *record = h.data;
    return STATUS_SUCCESS;
}

NTSTATUS mibStaTblGetAllRecords(MIB_STA_TBL* table, ULONG port, MIB_RECORD_ITERATOR** iterator,
                                ULONG poolTag) {
    MIB_REFUSE_IF(!prvRecReady(table), STATUS_UNSUCCESSFUL);
    return prvRecCollect(table, poolTag, iterator, STATUS_WLAN_STA_NOT_FOUND,
                         [port](const MIB_STA_REC_HEADER& h) {
                             return port == MIB_STA_PORT_ANY || h.key.port == port;
                         });
}

NTSTATUS mibStaTblGetNextRecord(MIB_STA_TBL* table, ULONG* slot, PVOID* record) {
    MIB_REFUSE_IF(slot == nullptr || record == nullptr, STATUS_UNSUCCESSFUL);
    *record = nullptr;
    MIB_REFUSE_IF(!prvRecReady(table), STATUS_UNSUCCESSFUL);
    // With records at 0 and 3, the first call returns 0 and leaves *slot at 1, the second returns
    // 3 and leaves 4, and the third reports the end. Since *slot is already past the returned
    // record, deleting that record does not disturb the walk.
    for (ULONG i = *slot; i < table->count; ++i) {
        if (!prvRecInUse(table, i)) continue;
        *record = prvRecData(table, i);
        *slot = i + 1;
        return STATUS_SUCCESS;
    }
    *slot = table->count;
    return STATUS_WLAN_STA_NOT_FOUND;
}

NTSTATUS mibStaTblGetFld(MIB_STA_TBL* table, ULONG fieldId, PVOID record, PVOID* address) {
    return prvRecGetFld(table, fieldId, record, address);
}

NTSTATUS mibStaTblDelete(MIB_STA_TBL* table, const UCHAR* mac, PVOID context, ULONG port) {
    MIB_REFUSE_IF(!prvRecReady(table) || mac == nullptr, STATUS_UNSUCCESSFUL);
    USHORT i;
    // MIB_STA_PORT_ANY matches nothing here; the caller must name the port the station was added
    // with.
    if (!prvLookup(table, port, mac, &i)) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = prvDeleteAt(table, i, context);
    return status | prvRecRebuildIndex(table);
}

NTSTATUS mibStaTblDeleteAllRecords(MIB_STA_TBL* table, PVOID context, ULONG port) {
    MIB_REFUSE_IF(!prvRecReady(table), STATUS_UNSUCCESSFUL);
    // Deleting only the PAN port's stations keeps the default. If the default is itself one of
    // them, prvDeleteAt clears it.
    if (port != MIB_STA_PORT_PAN) table->defaultIndex = MIB_STA_NO_DEFAULT;
    // The index is emptied once and the surviving records are entered again during the walk, which
    // avoids a rebuild after each deletion.
    prvHashClear(table->keyIndex);
    for (ULONG i = 0; i < table->count; ++i) {
        if (!prvRecInUse(table, i)) continue;
        if (port == MIB_STA_PORT_ANY || table->headers[i].key.port == port)
            prvDeleteAt(table, i, context);
        else
            prvRecInsertKey(table, i);
    }
    return STATUS_SUCCESS;
}

void mibStaTblFree(MIB_STA_TBL* table) {
    if (table == nullptr) return;
    if (prvRecReady(table)) {
        // Two passes cover all records, since only these two ports are ever stored. They run
        // before the teardown, while the table is still complete enough to finish each record.
        mibStaTblDeleteAllRecords(table, nullptr, MIB_STA_PORT_DEFAULT);
        mibStaTblDeleteAllRecords(table, nullptr, MIB_STA_PORT_PAN);
    }
    prvRecTeardown(table);
    prvRecFreeSlots(table, MIB_STA_NUM_RECORDS);
    OS_MEM_FREE(table, sizeof(MIB_STA_TBL), 0);
}
