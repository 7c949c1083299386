/*
 * Copies a failing device's firmware logs, registers and data memory into one driver-side context,
 * and programs the debug monitor's buffer and masks. nicDbgAlloc must create the context and
 * nicDbgInit attach device access and configuration before a dump or monitor update can run; the
 * log dumps also need the addresses stored by nicDbgUpdateLogsAddr. The dumps fill the context,
 * and the collector callback later serves records from those copies without reading the device.
 * The context owns its copies and the monitor buffer until nicDbgFree.
 */
#include "tesk/nicdbg.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/nal.h"
#include "tesk/tesk.h"
#include "wvx/ndis.h"

namespace {

constexpr ULONG kTeskWord = 0x4B534554;  // "TESK"
constexpr ULONG kLogWindowFirst = 0x800000;
constexpr ULONG kLogWindowLast = 0x807FFF;
// One count word plus 9 entries of 7 words makes 1 + 9 * 7 = 64 words, which fits in the 71 words
// read from the device.
constexpr ULONG kErrorEntryWords = 7;
constexpr ULONG kMaxErrorEntries = 9;
constexpr ULONG kEventHeaderBytes = 16;
constexpr UCHAR kDbmFill = 0x35;
constexpr ULONG kDataMemoryBase = 0x800000;

// Debug-monitor periphery registers.
constexpr ULONG PRPH_DBM_CTRL = 0x3C00;
constexpr ULONG PRPH_DBM_END_THRESHOLD = 0x3C04;
constexpr ULONG PRPH_DBM_SAMPLE_PERIOD = 0x3C08;
constexpr ULONG PRPH_DBM_START_MSK = 0x3C0C;
constexpr ULONG PRPH_DBM_SAMPLE_MSK = 0x3C10;
constexpr ULONG PRPH_DBM_END_MSK = 0x3C14;
constexpr ULONG PRPH_DBM_DATA_SELECT = 0x3C18;
constexpr ULONG PRPH_DBM_MC_MSK = 0x3C24;
constexpr ULONG PRPH_DBM_BUF_START = 0x3C3C;
constexpr ULONG PRPH_DBM_BUF_END = 0x3C40;
constexpr ULONG CSR_DBM_TULI_TEST = 0x45C;

// Registers of the type-1 dump record.
constexpr ULONG kDumpRegisters[31] = {
    0x000, 0x004, 0x008, 0x00C, 0x010, 0x018, 0x020, 0x024, 0x028, 0x02C, 0x030,
    0x03C, 0x040, 0x048, 0x050, 0x054, 0x060, 0x074, 0x080, 0x084, 0x094, 0x098,
    0x0A0, 0x100, 0x110, 0x200, 0x20C, 0x214, 0x228, 0x22C, 0x240};

// Returns the first address past the family's data memory, so the size is this value minus
// kDataMemoryBase: 0x8000 bytes for QNL, 0x14000 for LNQ and DORSEL.
ULONG prvNicDbgDataEnd(ULONG flags) {
    switch (flags & TESK_FAMILY_MASK) {
        case TESK_FAMILIES_QNL: return 0x808000;
        case TESK_FAMILIES_TVK: return 0x80A000;
        case TESK_FAMILIES_LNQ:
        case TESK_FAMILIES_DORSEL: return 0x814000;
        default: return 0x80C000;
    }
}

ULONG prvNicDbgNowMs() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time counts 100 ns units, so 10000 of them make a millisecond. The cast keeps the low
    // 32 bits, which wrap after about 49.7 days.
    return static_cast<ULONG>(now.QuadPart / 10000);
}

void prvNicDbgLog(NICDBG_CONTEXT* dbg, ULONG value) {
    NdisWriteErrorLogEntry(dbg->adapterHandle, NICDBG_EVENT_FIRMWARE_ERROR, 2, kTeskWord, value);
}

}  // namespace

NTSTATUS nicDbgAlloc(NICDBG_CONTEXT** out, NDIS_HANDLE adapterHandle, ULONG dbmBufferSize) {
    if (out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *out = nullptr;
    NICDBG_CONTEXT* dbg = nullptr;
    OS_MEM_ALLOC(&dbg, sizeof(NICDBG_CONTEXT), 0, PoolTag("_U54"));
    if (dbg == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The zeroes matter: nicDbgFree and the dumps read a null eventCopy or memCopy as not
    // allocated, and a dumpCount of 0 selects the first error slot.
    NdisZeroMemory(dbg, sizeof(NICDBG_CONTEXT));
    dbg->adapterHandle = adapterHandle;
    if (dbmBufferSize != 0) {
        // The 128-byte alignment keeps the low address bits zero, so the shift by 4 in
        // nicDbgUpdateDbmConfig loses nothing of the start address.
        OsAllocSharedMemoryAligned(adapterHandle, dbmBufferSize, 128, 0, &dbg->dbmBuffer);
        if (dbg->dbmBuffer.virtualAddress == nullptr) {
            LOG_TRACE();
            // *out is still null at this point, so the caller never sees the half-built context.
            nicDbgFree(dbg, adapterHandle);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        dbg->dbmConfigured = 1;
    }
    *out = dbg;
    return STATUS_SUCCESS;
}

NTSTATUS nicDbgInit(NICDBG_CONTEXT* dbg, NAL_CONTEXT* nal, TESK_CONFIG* config,
                    MDC_CONTEXT* collector) {
    if (dbg == nullptr || nal == nullptr || config == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    dbg->nal = nal;
    dbg->config = config;
    dbg->csrFlags = 0;
    // The collector is optional. Its slot stores dbg, which the callback casts back, so the
    // pointer must stay valid for as long as the slot can be called.
    if (collector != nullptr) {
        collector->slots[MDC_SLOT_NICDBG].callback = prvNicDbgDataCollectorCb;
        collector->slots[MDC_SLOT_NICDBG].userData = dbg;
    }
    return STATUS_SUCCESS;
}

void nicDbgFree(NICDBG_CONTEXT* dbg, NDIS_HANDLE adapterHandle) {
    if (dbg == nullptr) return;
    OsFreeSharedMemory(adapterHandle, &dbg->dbmBuffer);
    // The stored lengths are the allocation sizes, so they must change together with their
    // pointers.
    if (dbg->eventCopy != nullptr) OS_MEM_FREE(dbg->eventCopy, dbg->eventCopyLength, 0);
    if (dbg->memCopy != nullptr) OS_MEM_FREE(dbg->memCopy, dbg->memCopyLength, 0);
    OS_MEM_FREE(dbg, sizeof(NICDBG_CONTEXT), 0);
}

NTSTATUS nicDbgUpdateLogsAddr(NICDBG_CONTEXT* dbg, ULONG errorLogAddress, ULONG eventLogAddress) {
    if (dbg == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Both addresses are checked before either is stored, so a bad pair leaves the previous one in
    // use.
    if (errorLogAddress < kLogWindowFirst || errorLogAddress > kLogWindowLast ||
        eventLogAddress < kLogWindowFirst || eventLogAddress > kLogWindowLast) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    dbg->errorLogAddress = errorLogAddress;
    dbg->eventLogAddress = eventLogAddress;
    return STATUS_SUCCESS;
}

NTSTATUS nicDbgUpdateDbmConfig(NICDBG_CONTEXT* dbg) {
    if (dbg == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (!dbg->dbmConfigured) return STATUS_SUCCESS;
    const TESK_CONFIG* c = dbg->config;
    const ULONG length = dbg->dbmBuffer.requestedLength;
    std::memset(dbg->dbmBuffer.alignedVirtualAddress, kDbmFill, length);
    // TVK takes the buffer bounds in 16-byte units, the other families in bytes: a start of
    // 0x12345680 is written as 0x1234568 on TVK.
    const ULONG shift = (c->flags & TESK_FAMILY_TVK) ? 4 : 0;
    const ULONGLONG start = dbg->dbmBuffer.alignedPhysicalAddress;
    // Control is cleared first and gets its configured value last, so the bounds, masks and
    // thresholds are in place by then.
    nalWritePrph(dbg->nal, PRPH_DBM_CTRL, 0);
    nalWritePrph(dbg->nal, PRPH_DBM_BUF_START, static_cast<ULONG>(start >> shift));
    nalWritePrph(dbg->nal, PRPH_DBM_BUF_END, static_cast<ULONG>((start + length) >> shift));
    nalDirectWriteReg(dbg->nal, CSR_DBM_TULI_TEST, c->dbmTuliTestCtl);
    nalWritePrph(dbg->nal, PRPH_DBM_DATA_SELECT, c->dbmDataSelectCtl);
    nalWritePrph(dbg->nal, PRPH_DBM_MC_MSK, c->dbmMcMsk);
    nalWritePrph(dbg->nal, PRPH_DBM_SAMPLE_MSK, c->dbmSampleMsk);
    nalWritePrph(dbg->nal, PRPH_DBM_START_MSK, c->dbmStartMsk);
    nalWritePrph(dbg->nal, PRPH_DBM_END_MSK, c->dbmEndMsk);
    nalWritePrph(dbg->nal, PRPH_DBM_END_THRESHOLD, c->dbmEndThreshold);
    nalWritePrph(dbg->nal, PRPH_DBM_SAMPLE_PERIOD, c->dbmSamplePeriod);
    nalWritePrph(dbg->nal, PRPH_DBM_CTRL, c->dbmSampleCtl);
    return STATUS_SUCCESS;
}

void nicDbgDumpErrorLog(NICDBG_CONTEXT* dbg) {
    if (dbg == nullptr) return;
    ULONG log[NICDBG_ERROR_LOG_WORDS];
    nalReadMemBlock(dbg->nal, dbg->errorLogAddress, log, sizeof log);
    prvNicDbgLog(dbg, 281);
    const ULONG count = log[0];
    // This bounds the index into log: with 9 entries the last one is 1 + 8 * 7 + 6 = 63. A larger
    // count writes no entries to the system log, but the raw words are still kept below.
    if (count <= kMaxErrorEntries) {
        for (ULONG e = 0; e < count; ++e)
            for (ULONG w = 0; w < kErrorEntryWords; ++w) {
                prvNicDbgLog(dbg, 309);
                prvNicDbgLog(dbg, log[1 + e * kErrorEntryWords + w]);
            }
    }
    // Slot 0 keeps the first dump for good, and later ones overwrite slot 1. dumpCount is raised
    // after this choice, so it is still 0 for the first dump.
    NICDBG_ERROR_SLOT& slot = dbg->errorSlots[dbg->dumpCount == 0 ? 0 : 1];
    std::memcpy(slot.words, log, sizeof log);
    slot.timeMs = prvNicDbgNowMs();
    ++dbg->dumpCount;
}

void nicDbgDumpEventLog(NICDBG_CONTEXT* dbg) {
    if (dbg == nullptr) return;
    ULONG header[4];
    nalReadMemBlock(dbg->nal, dbg->eventLogAddress, header, sizeof header);
    const ULONG perEntry = header[1] != 0 ? 3 : 2;
    // The entry count comes from the device: the log must lie inside its data memory.
    const ULONGLONG first = static_cast<ULONGLONG>(dbg->eventLogAddress) + kEventHeaderBytes;
    // The product is formed in 64 bits, so a huge device count cannot wrap to a small length. 100
    // entries of 3 words give 1200 bytes.
    const ULONGLONG bytes = static_cast<ULONGLONG>(header[0]) * perEntry * 4;
    // The first test keeps the subtraction in the second from going below zero. For QNL with the
    // log at 0x800100, entries start at 0x800110 and 0x7EF0 bytes remain.
    if (first > prvNicDbgDataEnd(dbg->config->flags) ||
        bytes > prvNicDbgDataEnd(dbg->config->flags) - first) {
        LOG_TRACE();
        return;
    }
    const ULONG length = static_cast<ULONG>(bytes);
    if (length == 0) return;
    ULONG* entries = nullptr;
    OS_MEM_ALLOC(&entries, length, 0, PoolTag("_U55"));
    if (entries == nullptr) {
        LOG_TRACE();
        return;
    }
    nalReadMemBlock(dbg->nal, static_cast<ULONG>(first), entries, length);
    // The first event log kept is never replaced; later dumps leave the copy, its length and its
    // words per entry alone.
    if ((DbgFlags & DBG_FLAG_KEEP_EVENT_LOG) && dbg->eventCopy == nullptr) {
        OS_MEM_ALLOC(&dbg->eventCopy, length, 0, PoolTag("_U56"));
        if (dbg->eventCopy != nullptr) {
            std::memcpy(dbg->eventCopy, entries, length);
            dbg->eventCopyLength = length;
            dbg->eventWordsPerEntry = perEntry;
        }
    }
    OS_MEM_FREE(entries, length, 0);
}

void nicDbgDumpCsr(NICDBG_CONTEXT* dbg) {
    if (dbg == nullptr) return;
    dbg->csrFlags |= 1;
    for (ULONG i = 0; i < NICDBG_CSR_WORDS; ++i) dbg->csr[i] = nalReadReg(dbg->nal, i * 4);
}

void nicDbgDumpMem(NICDBG_CONTEXT* dbg) {
    if (dbg == nullptr) return;
    const ULONG length = prvNicDbgDataEnd(dbg->config->flags) - kDataMemoryBase;
    // The buffer is allocated on the first dump that has the flag set, then reused, so later dumps
    // overwrite the earlier words.
    if ((DbgFlags & DBG_FLAG_DUMP_MEMORY) && dbg->memCopy == nullptr) {
        OS_MEM_ALLOC(&dbg->memCopy, length, 0, PoolTag("_U57"));
        if (dbg->memCopy != nullptr) dbg->memCopyLength = length;
    }
    if (dbg->memCopy == nullptr) return;  // nothing to keep the words in
    for (ULONG i = 0; i < length / 4; ++i)
        dbg->memCopy[i] = nalReadMem(dbg->nal, kDataMemoryBase + 4 * i);
}

NTSTATUS prvNicDbgDataCollectorCb(PVOID object, PVOID buffer, ULONG size, USHORT* usedOut,
                                  ULONG recordType) {
    auto* dbg = static_cast<NICDBG_CONTEXT*>(object);
    // *usedOut is both input and output: records are appended after the bytes already used, and
    // the new total is handed back. A null pointer means starting at offset 0.
    ULONG used = usedOut != nullptr ? *usedOut : 0;
    auto* out = static_cast<UCHAR*>(buffer);
    if (dbg == nullptr || out == nullptr) {
        if (usedOut != nullptr) *usedOut = 0;
        return STATUS_SUCCESS;
    }
    if (recordType == 1) {
        // Without a register snapshot nothing is appended.
        if (!(dbg->csrFlags & 1)) return STATUS_SUCCESS;
        for (ULONG reg : kDumpRegisters) {
            // A record that does not fit ends the loop, so no record is cut in half. All 31
            // registers take 248 bytes.
            if (used + 8 > size) break;
            const ULONG record[2] = {reg, dbg->csr[reg / 4]};
            std::memcpy(out + used, record, sizeof record);
            used += 8;
        }
    } else if (recordType == 2) {
        // Slot 1 holds data only from the second dump on, and dumpCount keeps growing past 2,
        // hence the clamp.
        const ULONG slots = dbg->dumpCount < 2 ? dbg->dumpCount : 2;
        for (ULONG s = 0; s < slots; ++s) {
            if (used + sizeof(NICDBG_ERROR_SLOT) > size) break;
            std::memcpy(out + used, &dbg->errorSlots[s], sizeof(NICDBG_ERROR_SLOT));
            used += sizeof(NICDBG_ERROR_SLOT);
        }
    } else {
        used = 0;
    }
    if (usedOut != nullptr) *usedOut = static_cast<USHORT>(used);
    return STATUS_SUCCESS;
}
