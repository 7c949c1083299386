// The NDIS library subset the driver calls.
#pragma once

#include "wvx/kernel.h"

extern "C++" {

struct NDIS_OBJECT_HEADER {
    UCHAR Type;
    UCHAR Revision;
    USHORT Size;
};
static_assert(sizeof(NDIS_OBJECT_HEADER) == 4);

// ---- Memory -------------------------------------------------------------------
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtualAddress, UINT length, ULONG tag);
void NdisFreeMemory(PVOID virtualAddress, UINT length, UINT memoryFlags);

inline void NdisZeroMemory(PVOID p, SIZE_T n) { __builtin_memset(p, 0, n); }
inline void NdisMoveMemory(PVOID d, const void* s, SIZE_T n) { __builtin_memmove(d, s, n); }

// Shared memory for the adapter's DMA: a host address and the bus address the
// adapter uses for it (never equal to the host pointer).
void NdisMAllocateSharedMemory(NDIS_HANDLE miniportAdapterHandle, ULONG length, BOOLEAN cached,
                               PVOID* virtualAddress, NDIS_PHYSICAL_ADDRESS* physicalAddress);
void NdisMFreeSharedMemory(NDIS_HANDLE miniportAdapterHandle, ULONG length, BOOLEAN cached,
                           PVOID virtualAddress, NDIS_PHYSICAL_ADDRESS physicalAddress);

// ---- Spin locks ------------------------------------------------------------------
struct NDIS_SPIN_LOCK {
    KSPIN_LOCK SpinLock;
    KIRQL OldIrql;
};

void NdisAllocateSpinLock(NDIS_SPIN_LOCK* lock);
void NdisFreeSpinLock(NDIS_SPIN_LOCK* lock);
void NdisAcquireSpinLock(NDIS_SPIN_LOCK* lock);
void NdisReleaseSpinLock(NDIS_SPIN_LOCK* lock);
void NdisDprAcquireSpinLock(NDIS_SPIN_LOCK* lock);
void NdisDprReleaseSpinLock(NDIS_SPIN_LOCK* lock);

// ---- Time, stall and sleep ----------------------------------------------------------
void NdisGetCurrentSystemTime(LARGE_INTEGER* systemTime);
void NdisStallExecution(UINT microseconds);
// Passive-level wait: a scheduling point.
void NdisMSleep(ULONG microseconds);

// ---- Timer objects ------------------------------------------------------------------
using NDIS_TIMER_FUNCTION = void (*)(PVOID systemSpecific1, PVOID functionContext,
                                     PVOID systemSpecific2, PVOID systemSpecific3);

constexpr UCHAR NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS = 0x97;
constexpr UCHAR NDIS_TIMER_CHARACTERISTICS_REVISION_1 = 1;

struct NDIS_TIMER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    ULONG AllocationTag;
    NDIS_TIMER_FUNCTION TimerFunction;
    PVOID FunctionContext;
};
constexpr USHORT NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 =
    static_cast<USHORT>(offsetof(NDIS_TIMER_CHARACTERISTICS, FunctionContext) + sizeof(PVOID));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 == 16);
#endif

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE ndisHandle,
                                    NDIS_TIMER_CHARACTERISTICS* timerCharacteristics,
                                    NDIS_HANDLE* timerObject);
// dueTime < 0: relative, in 100-ns units; > 0: absolute system time.
// Returns TRUE when the timer was already queued (it is restarted).
BOOLEAN NdisSetTimerObject(NDIS_HANDLE timerObject, LARGE_INTEGER dueTime,
                           LONG millisecondsPeriod, PVOID functionContext);
// Returns TRUE when the timer was still queued and has been removed.
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE timerObject);
void NdisFreeTimerObject(NDIS_HANDLE timerObject);


// ---- Strings ------------------------------------------------------------------------
using NDIS_STRING = UNICODE_STRING;

// Allocates a Unicode copy of a NUL-terminated ANSI text; on failure the
// Buffer is null. Free it with NdisFreeString.
void NdisInitializeString(NDIS_STRING* destination, const UCHAR* source);
void NdisFreeString(NDIS_STRING string);

// ---- Configuration (the adapter's registry key) ---------------------------------------
constexpr UCHAR NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT = 0xA9;
constexpr UCHAR NDIS_CONFIGURATION_OBJECT_REVISION_1 = 1;

struct NDIS_CONFIGURATION_OBJECT {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE NdisHandle;  // the miniport adapter handle
    ULONG Flags;
};
constexpr USHORT NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 =
    static_cast<USHORT>(offsetof(NDIS_CONFIGURATION_OBJECT, Flags) + sizeof(ULONG));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 == 12);
#endif

enum NDIS_PARAMETER_TYPE : int {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4,
};

struct BINARY_DATA {
    USHORT Length;
    PVOID Buffer;
};

struct NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
        BINARY_DATA BinaryData;
    } ParameterData;
};

NDIS_STATUS NdisOpenConfigurationEx(NDIS_CONFIGURATION_OBJECT* configObject,
                                    NDIS_HANDLE* configurationHandle);
void NdisCloseConfiguration(NDIS_HANDLE configurationHandle);
// The parameter block belongs to NDIS and lives until the handle is closed.
// An integer value read as a string comes back with its own (integer) type;
// a string read as an integer is converted (decimal, or hexadecimal for
// NdisParameterHexInteger) and fails when it is not a number.
void NdisReadConfiguration(NDIS_STATUS* status, NDIS_CONFIGURATION_PARAMETER** parameterValue,
                           NDIS_HANDLE configurationHandle, NDIS_STRING* keyword,
                           NDIS_PARAMETER_TYPE parameterType);
void NdisWriteConfiguration(NDIS_STATUS* status, NDIS_HANDLE configurationHandle,
                            NDIS_STRING* keyword, NDIS_CONFIGURATION_PARAMETER* parameterValue);
// The "NetworkAddress" value as bytes (two hexadecimal digits each); the
// bytes belong to NDIS and live until the handle is closed.
void NdisReadNetworkAddress(NDIS_STATUS* status, PVOID* networkAddress,
                            UINT* networkAddressLength, NDIS_HANDLE configurationHandle);

// ---- System event log ---------------------------------------------------------------
using NDIS_ERROR_CODE = ULONG;
// The error values follow as ULONG arguments.
void NdisWriteErrorLogEntry(NDIS_HANDLE miniportAdapterHandle, NDIS_ERROR_CODE errorCode,
                            ULONG numberOfErrorValues, ...);

// ---- Status indications ---------------------------------------------------------------
using NDIS_PORT_NUMBER = ULONG;

constexpr UCHAR NDIS_OBJECT_TYPE_STATUS_INDICATION = 0x98;
constexpr UCHAR NDIS_STATUS_INDICATION_REVISION_1 = 1;

struct NDIS_STATUS_INDICATION {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE SourceHandle;
    NDIS_PORT_NUMBER PortNumber;
    NDIS_STATUS StatusCode;
    ULONG Flags;
    NDIS_HANDLE DestinationHandle;
    PVOID RequestId;
    PVOID StatusBuffer;
    ULONG StatusBufferSize;
    GUID Guid;
    PVOID NdisReserved[4];
};
constexpr USHORT NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 =
    static_cast<USHORT>(offsetof(NDIS_STATUS_INDICATION, NdisReserved) + 4 * sizeof(PVOID));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 == 68);
#endif

void NdisMIndicateStatusEx(NDIS_HANDLE miniportAdapterHandle,
                           NDIS_STATUS_INDICATION* statusIndication);

// General and Native 802.11 status codes.
constexpr NDIS_STATUS NDIS_STATUS_MEDIA_CONNECT = 0x4001000B;
constexpr NDIS_STATUS NDIS_STATUS_MEDIA_DISCONNECT = 0x4001000C;
constexpr NDIS_STATUS NDIS_STATUS_MEDIA_SPECIFIC_INDICATION = 0x40010012;
constexpr NDIS_STATUS NDIS_STATUS_LINK_STATE = 0x40010017;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_SCAN_CONFIRM = 0x40030000;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ASSOCIATION_START = 0x40030002;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION = 0x40030003;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CONNECTION_START = 0x40030004;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CONNECTION_COMPLETION = 0x40030005;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ROAMING_START = 0x40030006;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ROAMING_COMPLETION = 0x40030007;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_DISASSOCIATION = 0x40030008;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_TKIPMIC_FAILURE = 0x40030009;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST = 0x4003000A;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_PHY_STATE_CHANGED = 0x4003000B;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_LINK_QUALITY = 0x4003000C;

// ---- I/O work items ----------------------------------------------------------------
// The routine runs at PASSIVE_LEVEL on a system thread.
using NDIS_IO_WORKITEM_ROUTINE = void (*)(PVOID workItemContext, NDIS_HANDLE ndisIoWorkItemHandle);
NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE ndisObjectHandle);
void NdisQueueIoWorkItem(NDIS_HANDLE ndisIoWorkItemHandle, NDIS_IO_WORKITEM_ROUTINE routine,
                         PVOID workItemContext);
void NdisFreeIoWorkItem(NDIS_HANDLE ndisIoWorkItemHandle);

// ---- Reset completion -------------------------------------------------------------
void NdisMResetComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status,
                        BOOLEAN addressingReset);

// ---- Link state ------------------------------------------------------------------
constexpr UCHAR NDIS_LINK_STATE_REVISION_1 = 1;
struct NDIS_LINK_STATE {
    NDIS_OBJECT_HEADER Header;
    ULONG MediaConnectState;
    ULONG MediaDuplexState;
    alignas(8) ULONGLONG XmitLinkSpeed;  // bit/s
    alignas(8) ULONGLONG RcvLinkSpeed;
    ULONG PauseFunctions;
    ULONG AutoNegotiationFlags;
};
static_assert(sizeof(NDIS_LINK_STATE) == 40);
static_assert(offsetof(NDIS_LINK_STATE, XmitLinkSpeed) == 16);

}  // extern "C++"
