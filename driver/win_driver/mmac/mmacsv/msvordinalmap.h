// The diagnostic ordinal map: a stable 16-bit identifier for the ordinals of
// both MACs' MIBs, read by the diagnostic ordinal OIDs of both MACs and by the
// lower MAC's statistics clear.
#pragma once

#include "wvx/ndis.h"

// Which MIB an entry names.
constexpr ULONG SV_ORDINAL_MIB_MMAC = 0;
constexpr ULONG SV_ORDINAL_MIB_HMAC = 1;
// Ordinal numbers that name no ordinal: an identifier without data, and the
// test identifier (beyond every MIB table).
constexpr ULONG SV_ORDINAL_NONE = 0xFFFFFFFF;
constexpr ULONG SV_ORDINAL_TEST = 0xFAFAFAFA;

struct SV_ORDINAL_ENTRY {
    ULONG mib;      // SV_ORDINAL_MIB_*
    ULONG varLen;   // 1: a variable-length ordinal
    ULONG ordinal;  // or SV_ORDINAL_NONE / SV_ORDINAL_TEST
};
static_assert(sizeof(SV_ORDINAL_ENTRY) == 12);
static_assert(offsetof(SV_ORDINAL_ENTRY, varLen) == 4 && offsetof(SV_ORDINAL_ENTRY, ordinal) == 8);

struct SV_ORDINAL_GROUP {
    const SV_ORDINAL_ENTRY* entries;
    ULONG count;
};

constexpr ULONG SV_ORDINAL_GROUPS = 18;
constexpr ULONG SV_ORDINAL_ENTRIES = 1493;
extern const SV_ORDINAL_GROUP SV_ORDINAL_MAP[SV_ORDINAL_GROUPS];

// The entry of an identifier: bits 8-15 the group (a group byte of 0xF0 or
// more uses only its low four bits), bits 0-7 the entry. A group of 18 or
// more, or an entry beyond its group, gives 0xC0010015 and no entry.
NTSTATUS ordinalGetData(ULONG id, const SV_ORDINAL_ENTRY** entry);
