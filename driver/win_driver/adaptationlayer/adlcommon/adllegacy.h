// What the legacy 802.11 handlers share: the length convention, the requests
// they issue to the upper MAC and the little-endian records they build.
#pragma once

#include <cstring>

#include "adloid.h"

struct ADAPTER_CONTEXT;

// Clears the caller's counts and checks its buffer against the n bytes the
// handler needs. False when the request is answered already (*status).
bool adlLegacyBegin(OID_REQUEST_BLOCK* block, ULONG n, NTSTATUS* status);
// The handlers' common start: a context and a block, then adlLegacyBegin.
bool adlLegacyEnter(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block, ULONG n, NTSTATUS* status);
// The counts after the answer, in legacy terms. Returns the status.
NTSTATUS adlLegacyEnd(OID_REQUEST_BLOCK* block, ULONG n, NTSTATUS status);
// A short set buffer for a size known only after its first bytes were read.
NTSTATUS adlLegacyTooShort(OID_REQUEST_BLOCK* block, ULONG n);

// A copy of the caller's request for another OID, buffer and length, counted
// into scratch words; type 0 keeps the caller's request type.
NTSTATUS adlLegacyIssue(ADAPTER_CONTEXT* context, const OID_REQUEST_BLOCK* caller, ULONG oid,
                        PVOID buffer, ULONG length, USHORT type = 0, ULONG outputLength = 0,
                        ULONG* done = nullptr, ULONG* needed = nullptr);
// The get type of the caller's family (private or public).
USHORT adlLegacyGetType(const OID_REQUEST_BLOCK* caller);

// A legacy u32 answered through a Native u32 OID: get converts the answer,
// set converts the value (a value outside the map issues nothing).
using ADL_WORD_MAP = NTSTATUS (*)(ULONG from, ULONG* to);
NTSTATUS adlLegacyWordHandler(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block, ULONG oid,
                              ADL_WORD_MAP toLegacy, ADL_WORD_MAP toDot11, ULONG oidBeforeSet = 0);
ADL_CONTEXT* adlLegacyContext(ADAPTER_CONTEXT* context);

inline ULONG adlRead32(const void* p) {
    const UCHAR* b = static_cast<const UCHAR*>(p);
    return static_cast<ULONG>(b[0]) | static_cast<ULONG>(b[1]) << 8 |
           static_cast<ULONG>(b[2]) << 16 | static_cast<ULONG>(b[3]) << 24;
}
inline ULONGLONG adlRead64(const void* p) {
    const UCHAR* b = static_cast<const UCHAR*>(p);
    return static_cast<ULONGLONG>(adlRead32(b)) | static_cast<ULONGLONG>(adlRead32(b + 4)) << 32;
}
inline void adlWrite16(void* p, USHORT v) {
    UCHAR* b = static_cast<UCHAR*>(p);
    b[0] = static_cast<UCHAR>(v);
    b[1] = static_cast<UCHAR>(v >> 8);
}
inline void adlWrite32(void* p, ULONG v) {
    UCHAR* b = static_cast<UCHAR*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<UCHAR>(v >> (8 * i));
}
inline void adlWriteHeader(void* p, USHORT size) {
    UCHAR* b = static_cast<UCHAR*>(p);
    b[0] = 0x80;  // the default object type
    b[1] = 1;
    adlWrite16(b + 2, size);
}

// Native 802.11 list records: {header, u32 entries, u32 total, entries}.
constexpr ULONG ADL_LIST_HEAD = 12;
constexpr ULONG ADL_ALGORITHM_LIST = 16;
constexpr ULONG ADL_BSSID_LIST = 20;
constexpr ULONG ADL_SSID_LIST = 48;
inline void adlWriteListHead(void* p, USHORT size, ULONG entries) {
    adlWriteHeader(p, size);
    adlWrite32(static_cast<UCHAR*>(p) + 4, entries);
    adlWrite32(static_cast<UCHAR*>(p) + 8, entries);
}
