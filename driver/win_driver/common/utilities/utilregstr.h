// String twins of numeric registry settings: a registry value stored as text
// under the name of a numeric setting overrides the number when it is a
// decimal number within a limit.
#pragma once

#include "common/mib/mibvaltbl.h"

struct MIB;

// Parses an unsigned decimal number; a character outside '0'..'9' or a value
// above 2^32 - 1 leaves *value unchanged. An empty string gives 0.
void utilDecStrToUint(const char* text, ULONG* value);

// Applies one twin: nothing for an absent or empty entry; otherwise the parsed
// number (0 when the text is not a number) when it is not above the limit; a
// number beyond 32 bits is refused.
void utilApplyRegStrOverride(const MIB_REG_STR_ENTRY* entry, ULONG limit, ULONG* destination);

// One row of a layer's override list: string id -> numeric id, upper limit.
struct UTIL_REG_STR_OVERRIDE {
    ULONG stringId;
    ULONG numericId;
    ULONG limit;
};

// Applies a layer's list, in order, over its MIB's registry tables. A missing
// MIB or table is an assertion and applies nothing; rows outside a table (its
// count + 1 slots) are skipped.
NTSTATUS utilApplyRegStrOverrides(MIB* mib, const UTIL_REG_STR_OVERRIDE* rows, ULONG count);
