// Registry parameter tables: static rows with name, default and range, read
// into a component's value arrays at initialisation, and the writers that
// store a value back.
#pragma once

#include "wvx/ndis.h"

constexpr ULONG REGISTRY_NAME_LEN = 32;
constexpr ULONG REGISTRY_STRING_LEN = 256;

// A numeric row.
struct REGISTRY_PARAM_ENTRY {
    ULONG index;                    // position of the value in the destination array
    char name[REGISTRY_NAME_LEN];   // NUL-terminated value name
    ULONG fixedWhenLocked;          // kept at its default by a locked configuration
    ULONG defaultValue;
    ULONG maximum;
    ULONG minimum;
};
static_assert(sizeof(REGISTRY_PARAM_ENTRY) == 52);
static_assert(offsetof(REGISTRY_PARAM_ENTRY, defaultValue) == 40);

// A string row.
struct REGISTRY_STRING_PARAM_ENTRY {
    ULONG index;
    char name[REGISTRY_NAME_LEN];
    ULONG fixedWhenLocked;
    char defaultValue[REGISTRY_STRING_LEN];  // NUL-terminated
    ULONG defaultLength;                     // bytes including the NUL (1 for an empty default)
};
static_assert(sizeof(REGISTRY_STRING_PARAM_ENTRY) == 300);
static_assert(offsetof(REGISTRY_STRING_PARAM_ENTRY, defaultLength) == 296);

// A string slot of a destination array: ANSI text, or the 6 raw bytes of
// "NetworkAddress".
struct REGISTRY_STRING_VALUE {
    char text[REGISTRY_STRING_LEN];
    ULONG length;  // bytes, without a terminator
};
static_assert(sizeof(REGISTRY_STRING_VALUE) == 260);

// Longest string value taken from the registry, in UTF-16 characters.
constexpr ULONG REGISTRY_STRING_MAX_CHARS = 255;
constexpr ULONG REGISTRY_NETWORK_ADDRESS_LEN = 6;

// A bad or missing value takes its row's default; nothing is reported. The
// destination holds destinationCount values; a row whose index is not below it
// is skipped (traced).
NTSTATUS OsReadRegistryTable(NDIS_HANDLE configurationHandle, ULONG* destination,
                             ULONG destinationCount, const REGISTRY_PARAM_ENTRY* rows,
                             ULONG rowCount);
// Fails only when a Unicode-to-ANSI conversion fails: the configuration
// handle has then been closed and the rows after it are not read.
NTSTATUS OsReadRegistryStringTable(NDIS_HANDLE configurationHandle,
                                   const REGISTRY_STRING_PARAM_ENTRY* rows,
                                   REGISTRY_STRING_VALUE* destination,
                                   ULONG destinationCount, ULONG rowCount);

NDIS_STATUS OsWriteRegistryInteger(NDIS_HANDLE configurationHandle, NDIS_STRING* name,
                                   ULONG value);
NDIS_STATUS OsWriteRegistryString(NDIS_HANDLE configurationHandle, NDIS_STRING* name,
                                  const char* text);
