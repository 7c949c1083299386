// Device debug dumps: the firmware's error and event logs, the register
// window and data memory copied into the driver when the firmware fails, the
// error log written to the system event log, the last snapshots kept for the
// bug-check dump, and the device's debug monitor (DBM).
#pragma once

#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/osmem.h"
#include "wvx/ndis.h"

struct NAL_CONTEXT;
struct TESK_CONFIG;

constexpr ULONG NICDBG_ERROR_LOG_WORDS = 71;
constexpr ULONG NICDBG_CSR_WORDS = 256;
constexpr ULONG MDC_SLOT_NICDBG = MDC_SLOT_TESK_DEBUG;
constexpr ULONG NICDBG_EVENT_FIRMWARE_ERROR = 0x6000138A;

struct NICDBG_ERROR_SLOT {
    ULONG words[NICDBG_ERROR_LOG_WORDS];
    ULONG timeMs;
};
static_assert(sizeof(NICDBG_ERROR_SLOT) == 72 * 4);

struct NICDBG_CONTEXT {
    NDIS_HANDLE adapterHandle;
    ULONG errorLogAddress;
    ULONG eventLogAddress;
    OS_SHARED_MEMORY_DESC dbmBuffer;
    ULONG dbmConfigured;
    NAL_CONTEXT* nal;
    TESK_CONFIG* config;
    NICDBG_ERROR_SLOT errorSlots[2];  // the first dump, the latest later one
    ULONG dumpCount;
    ULONG csr[NICDBG_CSR_WORDS];      // registers 0x000-0x3FC
    ULONG csrFlags;                   // bit 0: the register snapshot was taken
    ULONG* eventCopy;
    ULONG eventCopyLength;
    ULONG eventWordsPerEntry;
    ULONG* memCopy;
    ULONG memCopyLength;
};

NTSTATUS nicDbgAlloc(NICDBG_CONTEXT** dbg, NDIS_HANDLE adapterHandle, ULONG dbmBufferSize);
NTSTATUS nicDbgInit(NICDBG_CONTEXT* dbg, NAL_CONTEXT* nal, TESK_CONFIG* config,
                    MDC_CONTEXT* collector);
void nicDbgFree(NICDBG_CONTEXT* dbg, NDIS_HANDLE adapterHandle);
NTSTATUS nicDbgUpdateLogsAddr(NICDBG_CONTEXT* dbg, ULONG errorLogAddress, ULONG eventLogAddress);
NTSTATUS nicDbgUpdateDbmConfig(NICDBG_CONTEXT* dbg);
void nicDbgDumpErrorLog(NICDBG_CONTEXT* dbg);
void nicDbgDumpEventLog(NICDBG_CONTEXT* dbg);
void nicDbgDumpCsr(NICDBG_CONTEXT* dbg);
void nicDbgDumpMem(NICDBG_CONTEXT* dbg);
NTSTATUS prvNicDbgDataCollectorCb(PVOID dbg, PVOID buffer, ULONG size, USHORT* used,
                                  ULONG recordType);
