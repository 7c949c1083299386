/*
 * Keeps one reference-counted log block for the whole driver, holding a ring of trace points, a
 * text area and a level for each module. The first logAlloc builds the block and the last logFree
 * destroys it; between them logTrace fills the ring, which logMinidumpProvider writes out newest
 * first into a crash dump. Failed assertions and fatal checks also end up in the ring unless
 * DbgFlags makes them stop the system. Callers must hold a reference while they use the block.
 */
#include "log.h"

#include <cstring>

#include "osmem.h"
#include "util.h"

ULONG DbgFlags;

namespace {

// Null whenever no reference is held; most functions here then return without doing anything.
LOG_BLOCK* g_log;

// The position is the module number: the same index selects the level entry and the byte pair in
// the level string.
const char* const kModuleNames[LOG_NUM_MODULES] = {
    "MINIPORT",     "ADL",          "MPDL",         "MEM",          "SYNC",
    "REG",          "FP",           "MIB",          "UTIL",         "TESK",
    "TESKEX",       "TESKSM",       "TESKDBG",      "TESKTX",       "TESKRX",
    "TESKAPM",      "TESKIMG",      "TESKEEPROM",   "TESKISR",      "TESKNAL",
    "MMACAL",       "MMACSYS",      "MMACSPECTRUM", "MMACSCAN",     "MMACPOWER",
    "MMACCNCT",     "MMACTX",       "MMACRX",       "MMACSCHED",    "MMACSV",
    "MMACRFKILL",   "MMACICNCT",    "MMACLINKQ",    "MMACSECURITY", "MMACCALIB",
    "MMACRDR",      "MMACLEDS",     "MMACWOW",      "MMACSLIDEWND", "MMACMEASURE",
    "MMACSECTX",    "MMACSECRX",    "MMACNMPR",     "MMACHAP",      "MMACHD",
    "MMACPAPD",     "MMACPNC",      "MMACBF",       "MMACCOEX",     "MMACPANCNCT",
    "HMACAL",       "HMACSYS",      "HMACTGH",      "HMACCCX-S36",  "HMACPOLICY",
    "HMACCNCT",     "HMACTX",       "HMACRX",       "HMACSCAN",     "HMACMGMTFRM",
    "HMACSV",       "HMACICNCT",    "HMACSECURITY", "HMACQOS",      "HMACLINKQ",
    "HMACSPECTRUM", "HMACTGK",      "HMACCCX-CNCT", "HMACSECTX",    "HMACSECRX",
    "HMACEOU",      "HMACCCX",      "HMACYRN",      "HMACHD",       "HMACBCS",
    "HMACPANCNCT",  "PANPOLICY",    "POLICYUTIL",   "PAN_CLIENT",   "PAN_SECURITY",
    "RSSI",         "ROAMING",      "STATE_CHANGE",
};

void prvResetTextCursor(LOG_BLOCK* log) {
    ULONG line = log->textQueue != nullptr ? log->textQueue->writeIndex : 0;
    log->textCursor = log->text + LOG_TEXT_LINE_HEADER + line * LOG_TEXT_LINE_BYTES;
}

}  // namespace

// Adapters start and halt on several threads at once: the first reference
// creates the block and the last one frees it, under one lock.
namespace {
// Guards g_log and its reference count; the block's own lock guards the ring and the text area.
KSPIN_LOCK g_logLock;
}  // namespace

LOG_BLOCK* logAlloc() {
    KIRQL irql;
    KeAcquireSpinLock(&g_logLock, &irql);
    if (g_log == nullptr) {
        LOG_BLOCK* log = nullptr;
        OS_MEM_ALLOC(&log, sizeof(LOG_BLOCK), 0, PoolTag("_U2F"));
        if (log == nullptr) {
            KeReleaseSpinLock(&g_logLock, irql);
            return nullptr;
        }
        NdisZeroMemory(log, sizeof(LOG_BLOCK));
        if (cyclicQueueAlloc(&log->textQueue) != STATUS_SUCCESS) {
            OS_MEM_FREE(log, sizeof(LOG_BLOCK), 0);
            KeReleaseSpinLock(&g_logLock, irql);
            return nullptr;
        }
        log->textQueue->capacity = LOG_TEXT_LINES;
        for (ULONG i = 0; i < LOG_NUM_MODULES; ++i) {
            // Blanks go in first, so a short name such as "FP" is followed by 12 of them and no
            // terminator.
            std::memset(log->modules[i].name, ' ', LOG_MODULE_NAME_LEN);
            size_t n = std::strlen(kModuleNames[i]);
            std::memcpy(log->modules[i].name, kModuleNames[i],
                        n < LOG_MODULE_NAME_LEN ? n : LOG_MODULE_NAME_LEN);
            log->modules[i].level = LOG_DEFAULT_LEVEL;
        }
        NdisAllocateSpinLock(&log->lock);
        prvResetTextCursor(log);
        // Published only when complete, so that logTrace, which does not take g_logLock, finds the
        // inner lock already initialised.
        g_log = log;
    }
    LOG_BLOCK* log = g_log;
    ++log->refCount;
    KeReleaseSpinLock(&g_logLock, irql);
    return log;
}

// Drops one reference. Only the last one detaches the block, and does so under the lock, so that a
// later logAlloc builds a new block; the freeing itself follows after the lock is released.
void logFree() {
    KIRQL irql;
    KeAcquireSpinLock(&g_logLock, &irql);
    LOG_BLOCK* log = g_log;
    if (log == nullptr || log->refCount > 1) {
        if (log != nullptr) --log->refCount;
        KeReleaseSpinLock(&g_logLock, irql);
        return;
    }
    g_log = nullptr;
    KeReleaseSpinLock(&g_logLock, irql);
    cyclicQueueFree(&log->textQueue);
    NdisFreeSpinLock(&log->lock);
    OS_MEM_FREE(log, sizeof(LOG_BLOCK), 0);
}

LOG_BLOCK* logGetBlock() { return g_log; }

// Stores the function pointer and not the text, so the name must outlive the ring; __func__ does.
// The result is always 0.
ULONG logTrace(const char* function, ULONG line) {
    LOG_BLOCK* log = g_log;
    if (log == nullptr) return 0;  // before the first adapter or after the last
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    NdisAcquireSpinLock(&log->lock);
    // Wrapping happens before the write, so ringIndex can rest at 1024 after the last slot is
    // filled. Readers of the ring must allow for that value.
    if (log->ringIndex >= LOG_RING_ENTRIES) log->ringIndex = 0;
    LOG_TRACE_ENTRY& e = log->ring[log->ringIndex];
    e.function = function;
    e.line = line;
    // System time counts 100 ns units, so dividing by 10000 gives milliseconds; the low 32 bits
    // wrap after about 49.7 days.
    e.time = static_cast<ULONG>(now.QuadPart / 10000);
    ++log->ringIndex;
    NdisReleaseSpinLock(&log->lock);
    return 0;
}

// Takes two hex digits per module, in module order: "0703" sets module 0 to 7 and module 1 to 3,
// and later modules keep their levels. It also hooks the trace ring into the minidump collector,
// even when the conversion reports failure.
void logSetModuleLevelsFromString(MDC_CONTEXT* collector, const char* text, ULONG length) {
    LOG_BLOCK* log = g_log;
    if (text == nullptr || log == nullptr) return;
    const ULONG pairs = length / 2;
    // Bounds the conversion to the 83 bytes of levels; a longer string changes nothing.
    if (pairs > LOG_NUM_MODULES) return;
    UCHAR levels[LOG_NUM_MODULES];
    if (utilHexStringToBytes(text, static_cast<USHORT>(length), levels)) {
        for (ULONG j = 0; j < pairs; ++j) log->modules[j].level = levels[j];
    }
    if (collector != nullptr) {
        collector->slots[MDC_SLOT_TRACE_RING].callback = logMinidumpProvider;
        collector->slots[MDC_SLOT_TRACE_RING].userData = log;
    }
}

UCHAR logGetModuleLevel(ULONG module) {
    if (module >= LOG_NUM_MODULES || g_log == nullptr) return 0;
    return g_log->modules[module].level;
}

void logSetModuleLevel(ULONG module, UCHAR level) {
    if (module >= LOG_NUM_MODULES || g_log == nullptr) return;
    g_log->modules[module].level = level;
}

// Copies the whole text area and then rewinds the queue under the same lock, so each snapshot
// starts a fresh collection. The destination must hold LOG_TEXT_AREA bytes.
void logGetBufferSnapshot(ULONG* head, ULONG* count, void* destination) {
    LOG_BLOCK* log = g_log;
    if (head == nullptr || count == nullptr || destination == nullptr || log == nullptr) return;
    NdisAcquireSpinLock(&log->lock);
    *head = log->textQueue != nullptr ? log->textQueue->writeIndex : 0xFFFFFFFF;
    *count = log->textQueue != nullptr ? log->textQueue->count : 0;
    std::memcpy(destination, log->text, LOG_TEXT_AREA);
    cyclicQueueReset(log->textQueue);
    prvResetTextCursor(log);
    NdisReleaseSpinLock(&log->lock);
}

// Writes a record count followed by one record per trace point, each with four words and the
// terminated function name. It takes no lock, as it runs inside the bug check callback.
NTSTATUS logMinidumpProvider(PVOID logBlock, PVOID buffer, ULONG length, USHORT* written,
                             ULONG) {
    auto* log = static_cast<LOG_BLOCK*>(logBlock);
    if (length < 4 || log == nullptr || buffer == nullptr) return STATUS_SUCCESS;
    // The byte count goes back in 16 bits: never fill past what it can say.
    if (length > 0xFFFF) length = 0xFFFF;
    auto* out = static_cast<UCHAR*>(buffer);
    ULONG records = 0;
    std::memcpy(out, &records, 4);
    ULONG total = 4;

    // The walk goes backwards from the newest entry and ends before the slot due to be overwritten
    // next. With ringIndex 5 it visits 4 to 0, then 1023 to 6; with 0 or 1024 it visits 1023 to 1.
    const ULONG stop = log->ringIndex >= LOG_RING_ENTRIES ? 0 : log->ringIndex;
    ULONG i = (log->ringIndex == 0 || log->ringIndex >= LOG_RING_ENTRIES) ? LOG_RING_ENTRIES - 1
                                                                          : log->ringIndex - 1;
    while (i != stop) {
        const LOG_TRACE_ENTRY& e = log->ring[i];
        if (e.line != 0) {
            ULONG nameLen = 0;
            if (e.function != nullptr)
                while (nameLen < 255 && e.function[nameLen] != '\0') ++nameLen;
            // The terminator is counted: "logFree" gives n = 8 and a record of 24 bytes.
            const ULONG n = nameLen + 1;
            const ULONG recordLength = n + 16;
            // A record that does not fit is skipped without ending the walk, so an older one with
            // a shorter name may still go in.
            if (total + recordLength < length) {
                const ULONG words[4] = {recordLength, e.time, e.line, n};
                std::memcpy(out + total, words, sizeof words);
                if (nameLen != 0) std::memcpy(out + total + 16, e.function, nameLen);
                out[total + 16 + nameLen] = 0;
                ++records;
                total += recordLength;
            }
        }
        i = (i + LOG_RING_ENTRIES - 1) % LOG_RING_ENTRIES;
    }
    // The count at the start is only known now and replaces the zero written first.
    std::memcpy(out, &records, 4);
    if (written != nullptr) *written = static_cast<USHORT>(total);
    return STATUS_SUCCESS;
}

void logAssertFailed(const char* function, ULONG line) {
    if (DbgFlags & DBG_FLAG_ASSERT_BUGCHECK)
        KeBugCheckEx(BUGCHECK_ASSERTION, line, reinterpret_cast<ULONG_PTR>(function), 0, 0);
    logTrace(function, line);
}

// With DBG_FLAG_FATAL_CONTINUE set, the second trace leaves two entries for the same line, which
// tells a survived fatal check from a plain trace point.
void logFatalCheckFailed(const char* function, ULONG line) {
    logTrace(function, line);
    if (DbgFlags & DBG_FLAG_FATAL_CONTINUE) {
        logTrace(function, line);
        return;
    }
    KeBugCheckEx(BUGCHECK_FATAL, line, reinterpret_cast<ULONG_PTR>(function), 0, 0);
}
