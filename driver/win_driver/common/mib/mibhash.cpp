/*
 * Finds record indices by key with open addressing and double hashing. Insertion and lookup walk
 * the same slot sequence for a key; insertion takes the first empty slot, so lookup may stop at
 * the first empty one it meets. Emptying a single slot would break the sequences that pass through
 * it, which is why the index is only cleared as a whole.
 */
#include "mibhash.h"

#include "mibprv.h"

namespace {

struct Probe {
    ULONG slot;
    ULONG step;  // already reduced modulo the slot count
};

inline Probe prvFirstProbe(const MIB_HASH* index, ULONG h) {
    // With modulus 1031, modulus2 509 and hash 2000, the slot is 969 and the step 473 + 1 = 474,
    // so the next slot is 1443 - 1031 = 412. The + 1 keeps the step from being zero while modulus2
    // is below modulus.
    return Probe{h % index->modulus, ((h % index->modulus2) + 1) % index->modulus};
}

inline void prvNextProbe(const MIB_HASH* index, Probe* p) {
    p->slot += p->step;
    // Slot and step are both below modulus, so one subtraction is enough.
    if (p->slot >= index->modulus) p->slot -= index->modulus;
}

ULONG prvSlotBytes(ULONG modulus) { return modulus * sizeof(USHORT); }

}  // namespace

ULONG hashCompute(const void* key, ULONG keyLength) {
    const auto* b = static_cast<const UCHAR*>(key);
    ULONG h = 0;
    ULONG power = 1;
    for (ULONG i = 0; i < keyLength; ++i) {
        // Bytes 1, 2, 3 give 1 + 14 + 147 = 162; an empty key gives 0.
        h += b[i] * power;
        power *= 7;
    }
    return h;
}

NTSTATUS hashConstructAndInit(const MIB_HASH_PARAMS* params, MIB_HASH** index) {
    MIB_REFUSE_IF(params == nullptr || index == nullptr, STATUS_UNSUCCESSFUL);
    *index = nullptr;
    MIB_REFUSE_IF(params->modulus == 0 || params->modulus2 == 0 || params->modulus > 0x10000 ||
                      params->compare == nullptr,
                  STATUS_UNSUCCESSFUL);
    MIB_HASH* h = nullptr;
    MIB_ALLOC_ZEROED(&h, sizeof(MIB_HASH), PoolTag("_U13"));
    if (h == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    OS_MEM_ALLOC(&h->slots, prvSlotBytes(params->modulus), 0, PoolTag("_U14"));
    if (h->slots == nullptr) {
        LOG_TRACE();
        OS_MEM_FREE(h, sizeof(MIB_HASH), 0);
        return STATUS_UNSUCCESSFUL;
    }
    h->recordCount = params->recordCount;
    h->modulus = params->modulus;
    h->modulus2 = params->modulus2;
    h->compare = params->compare;
    h->owner = params->owner;
    // Needs slots and modulus set. Zeroed slots would not do, since 0 is a valid record index.
    prvHashClear(h);
    *index = h;
    return STATUS_SUCCESS;
}

// Keys are not compared here, so inserting one twice takes two slots; owners must look the key up
// first.
NTSTATUS hashInsert(MIB_HASH* index, const void* key, ULONG keyLength, USHORT recordIndex) {
    MIB_REFUSE_IF(index == nullptr || (key == nullptr && keyLength != 0), STATUS_UNSUCCESSFUL);
    // This value would read back as an empty slot.
    MIB_REFUSE_IF(recordIndex == MIB_HASH_EMPTY_SLOT, STATUS_UNSUCCESSFUL);
    Probe p = prvFirstProbe(index, hashCompute(key, keyLength));
    for (ULONG k = 0; k < index->recordCount; ++k, prvNextProbe(index, &p)) {
        if (index->slots[p.slot] == MIB_HASH_EMPTY_SLOT) {
            index->slots[p.slot] = recordIndex;
            return STATUS_SUCCESS;
        }
    }
    LOG_TRACE();
    UTIL_ASSERT(!"hash index full on the probe sequence");
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS hashFind(const MIB_HASH* index, const void* key, ULONG keyLength, USHORT* recordIndex) {
    MIB_REFUSE_IF(index == nullptr || recordIndex == nullptr ||
                      (key == nullptr && keyLength != 0),
                  STATUS_UNSUCCESSFUL);
    Probe p = prvFirstProbe(index, hashCompute(key, keyLength));
    for (ULONG k = 0; k < index->recordCount; ++k, prvNextProbe(index, &p)) {
        const USHORT r = index->slots[p.slot];
        if (r == MIB_HASH_EMPTY_SLOT) break;
        if (index->compare(index->owner, key, keyLength, r) == 1) {
            *recordIndex = r;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS prvHashClear(MIB_HASH* index) {
    MIB_REFUSE_IF(index == nullptr, STATUS_UNSUCCESSFUL);
    for (ULONG i = 0; i < index->modulus; ++i) index->slots[i] = MIB_HASH_EMPTY_SLOT;
    return STATUS_SUCCESS;
}

void hashFree(MIB_HASH* index) {
    if (index == nullptr) return;
    OS_MEM_FREE(index->slots, prvSlotBytes(index->modulus), 0);
    OS_MEM_FREE(index, sizeof(MIB_HASH), 0);
}
