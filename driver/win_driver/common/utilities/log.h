// The trace ring, the trace modules' levels and the assertion convention.
#pragma once

#include "common/utilities/dbgflags.h"
#include "cyclicqueue.h"
#include "minidumpdatacollector.h"
#include "wvx/ndis.h"

constexpr ULONG LOG_NUM_MODULES = 83;
constexpr ULONG LOG_MODULE_NAME_LEN = 14;
constexpr ULONG LOG_RING_ENTRIES = 1024;
constexpr ULONG LOG_TEXT_AREA = 49152;
constexpr ULONG LOG_TEXT_LINES = 256;
constexpr ULONG LOG_TEXT_LINE_BYTES = 200;
constexpr ULONG LOG_TEXT_LINE_HEADER = 35;
constexpr UCHAR LOG_DEFAULT_LEVEL = 7;

constexpr ULONG BUGCHECK_ASSERTION = 0xDEAD1234;
constexpr ULONG BUGCHECK_FATAL = 0xDEADDEAD;

struct LOG_MODULE_ENTRY {
    char name[LOG_MODULE_NAME_LEN];  // blank-padded, not terminated at 14 characters
    UCHAR level;
};

struct LOG_TRACE_ENTRY {
    const char* function;
    ULONG line;
    ULONG time;  // system time in ms, low 32 bits
};

struct LOG_BLOCK {
    LOG_MODULE_ENTRY modules[LOG_NUM_MODULES];
    NDIS_SPIN_LOCK lock;
    ULONG refCount;
    char* textCursor;
    CYCLIC_QUEUE* textQueue;
    char text[LOG_TEXT_AREA];
    LOG_TRACE_ENTRY ring[LOG_RING_ENTRIES];
    ULONG ringIndex;
};

// Driver-wide debug flags, copied from the registry at adapter initialisation.
extern ULONG DbgFlags;

LOG_BLOCK* logAlloc();
void logFree();
LOG_BLOCK* logGetBlock();
// Trace points, assertions and fatal checks mark the unusual paths: cold, so
// that the code around them is laid out for the usual one.
[[gnu::cold]] ULONG logTrace(const char* function, ULONG line);
void logSetModuleLevelsFromString(MDC_CONTEXT* collector, const char* text, ULONG length);
UCHAR logGetModuleLevel(ULONG module);
void logSetModuleLevel(ULONG module, UCHAR level);
void logGetBufferSnapshot(ULONG* head, ULONG* count, void* destination);
NTSTATUS logMinidumpProvider(PVOID logBlock, PVOID buffer, ULONG length, USHORT* written,
                             ULONG kind);

// Assertion: bug check 0xDEAD1234 with DBG_FLAG_ASSERT_BUGCHECK, else a trace point.
[[gnu::cold]] void logAssertFailed(const char* function, ULONG line);
// Fatal check: trace; returns (after a second trace point) with
// DBG_FLAG_FATAL_CONTINUE, else bug check 0xDEADDEAD.
[[gnu::cold]] void logFatalCheckFailed(const char* function, ULONG line);

#define LOG_TRACE() logTrace(__func__, __LINE__)

#define UTIL_ASSERT(cond)                                      \
    do {                                                       \
        if (!(cond)) logAssertFailed(__func__, __LINE__);      \
    } while (0)

// Returns `status` from the calling function when the condition fails.
#define UTIL_FATAL_CHECK(cond, status)                         \
    do {                                                       \
        if (!(cond)) {                                         \
            logFatalCheckFailed(__func__, __LINE__);           \
            return (status);                                   \
        }                                                      \
    } while (0)
