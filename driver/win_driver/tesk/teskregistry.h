// The registry parameter table reader the NIC layer reads its table with.
#pragma once

#include "wvx/ndis.h"

struct REGISTRY_PARAM_ENTRY {
    ULONG index;     // position of the value in the destination array
    char name[32];   // NUL-terminated value name
    ULONG fixedWhenLocked;
    ULONG defaultValue;
    ULONG maximum;
    ULONG minimum;
};
static_assert(sizeof(REGISTRY_PARAM_ENTRY) == 52);
static_assert(offsetof(REGISTRY_PARAM_ENTRY, defaultValue) == 40);

// A bad or missing value takes its row's default.
NTSTATUS OsReadRegistryTable(NDIS_HANDLE configurationHandle, ULONG* destination,
                             const REGISTRY_PARAM_ENTRY* rows, ULONG rowCount);
