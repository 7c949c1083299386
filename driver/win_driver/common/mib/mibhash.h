// Double-hashing index from a key to a record index. It holds only 16-bit
// record indices and asks its owner whether the record at an index has a key.
// It has no delete: owners clear it and insert their records again.
#pragma once

#include "wvx/ndis.h"

constexpr USHORT MIB_HASH_EMPTY_SLOT = 0xFFFF;

// 1 when the owner's record at recordIndex has the key, else 0.
using MIB_HASH_COMPARE_FN = ULONG (*)(PVOID owner, const void* key, ULONG keyLength,
                                      USHORT recordIndex);

struct MIB_HASH_PARAMS {
    ULONG recordCount;  // also the limit of probes per operation
    ULONG modulus;      // number of slots
    ULONG modulus2;     // the probe step is (hash mod modulus2) + 1
    MIB_HASH_COMPARE_FN compare;
    PVOID owner;
};

struct MIB_HASH {
    USHORT* slots;
    ULONG recordCount;
    ULONG modulus;
    ULONG modulus2;
    MIB_HASH_COMPARE_FN compare;
    PVOID owner;
};

// sum of byte[i] * 7^i, wrapping at 2^32.
ULONG hashCompute(const void* key, ULONG keyLength);

NTSTATUS hashConstructAndInit(const MIB_HASH_PARAMS* params, MIB_HASH** index);
NTSTATUS hashInsert(MIB_HASH* index, const void* key, ULONG keyLength, USHORT recordIndex);
NTSTATUS hashFind(const MIB_HASH* index, const void* key, ULONG keyLength, USHORT* recordIndex);
NTSTATUS prvHashClear(MIB_HASH* index);
void hashFree(MIB_HASH* index);
