// Internal helpers of the MIB.
#pragma once

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"

// A refused argument: the assertion convention marks it, and the call fails
// rather than go on with it (assertions only trace by default).
#define MIB_REFUSE_IF(cond, status)                   \
    do {                                              \
        if (cond) {                                   \
            logAssertFailed(__func__, __LINE__);      \
            return (status);                          \
        }                                             \
    } while (0)

// Copies a name of at most 31 characters, always terminated.
inline void prvMibCopyName(char (&dst)[32], const char* src) {
    std::memset(dst, 0, sizeof dst);
    if (src == nullptr) return;
    for (size_t i = 0; i < sizeof dst - 1 && src[i] != '\0'; ++i) dst[i] = src[i];
}

// Bytes of `count` elements of `size` bytes, false when that does not fit a ULONG.
inline bool prvMibArrayBytes(ULONG count, ULONG size, ULONG* bytes) {
    const ULONGLONG total = static_cast<ULONGLONG>(count) * size;
    if (total > 0xFFFFFFFFull) return false;
    *bytes = static_cast<ULONG>(total);
    return true;
}

// A zeroed pool block into *out, or null.
#define MIB_ALLOC_ZEROED(out, bytes, tag)                      \
    do {                                                       \
        OS_MEM_ALLOC((out), (bytes), 0, (tag));                \
        if (*(out) != nullptr) NdisZeroMemory(*(out), (bytes)); \
    } while (0)

// A zeroed table object, or null (traced and asserted).
template <class Table>
Table* prvMibConstruct(ULONG tag) {
    Table* t = nullptr;
    MIB_ALLOC_ZEROED(&t, sizeof(Table), tag);
    if (t == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(t != nullptr);
    }
    return t;
}

// Clears memory that held secrets; the compiler may not drop it as a dead store.
inline void prvMibWipe(void* p, size_t n) {
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}
