// The flow processor: the event framework every service of a MAC layer runs on.
// A flow takes one event, calls every enabled handler registered for it in
// ascending service index, then the events those handlers posted, in FIFO
// order, to completion on the caller's thread.
#pragma once

#include "wvx/ndis.h"

struct FLOW_PROCESSOR;
struct CURRENT_FLOW;
struct FP_EVENT;
struct SERVICE_HEADER;
struct EVENT_MAP;
struct SERVICE_CONTAINER;
struct FLOW_MEMORY_ALLOCATOR;
struct EVENT_QUEUE;
struct MDC_CONTEXT;
struct TESK_CONTEXT;

// The MIB and its tables (owned by the MIB).
struct MIB;
struct MIB_BSS_TBL;
struct MIB_STA_TBL;
struct MIB_KEY_TBL;
struct MIB_ORD_TBL;
struct MIB_ORD_VAR_LEN_TBL;
struct MIB_REG_TBL;
struct MIB_REG_STR_TBL;
struct MIB_CH_TBL;
struct MIB_MHIFF_TBL;

using FP_EVENT_HANDLER = NTSTATUS (*)(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                      FP_EVENT* event);
using FP_SERVICE_CONSTRUCTOR = NTSTATUS (*)(FLOW_PROCESSOR* fp, ULONG serviceIndex,
                                            SERVICE_HEADER** service);
using FP_SERVICE_DESTRUCTOR = void (*)(SERVICE_HEADER* service);
// Allocates the array of constructors (OsMemAlloc, not from a lookaside list);
// ownership passes to fpInitialize.
using FP_SERVICE_ARRAY_BUILDER = NTSTATUS (*)(FP_SERVICE_CONSTRUCTOR** constructors,
                                              FLOW_PROCESSOR* fp, ULONG* numServices);

constexpr ULONG FP_NAME_LEN = 32;
constexpr ULONG FP_SERVICE_NAME_LEN = 32;
constexpr ULONG FP_MAP_END = 0xFFFFFFFF;

// Event flags exactly 1: from such an event on, the first non-zero handler
// result ends the flow and is returned to its starter.
constexpr ULONG FP_EVENT_SYNC = 1;
// The start event of both MAC layers.
constexpr ULONG FP_EV_INIT = 4;

struct OID_EVENT_MAP_ENTRY {
    ULONG oid;
    ULONG eventId;      // port 0
    ULONG eventIdPort1; // port 1 (the PAN port)
};
static_assert(sizeof(OID_EVENT_MAP_ENTRY) == 12);

struct STATUS_EVENT_MAP_ENTRY {
    ULONG status;
    ULONG eventId;
};
static_assert(sizeof(STATUS_EVENT_MAP_ENTRY) == 8);

struct FLOW_PROCESSOR {
    char name[FP_NAME_LEN];
    PVOID adapterContext;  // first word: miniport adapter handle; second: configuration handle
    MDC_CONTEXT* dumpCollector;
    TESK_CONTEXT* tesk;
    MIB* mib;
    EVENT_MAP* eventMap;
    SERVICE_CONTAINER* services;
    ULONG numServices;
    ULONG numEvents;  // valid event ids are 1 .. numEvents - 1
    volatile LONG activeFlows;
    const OID_EVENT_MAP_ENTRY* oidMap;
    const STATUS_EVENT_MAP_ENTRY* statusMap;
    volatile ULONG delayedPostingEnabled;
    volatile ULONG resetDisabled;
    volatile ULONG acceptingFlows;
};

struct FP_INIT_PARAMS {
    ULONG numEvents;
    FP_SERVICE_ARRAY_BUILDER buildServiceArray;
    PVOID adapterContext;
    TESK_CONTEXT* tesk;
    MIB* mib;
    const OID_EVENT_MAP_ENTRY* oidMap;
    const STATUS_EVENT_MAP_ENTRY* statusMap;
    MDC_CONTEXT* dumpCollector;
};

struct SERVICE_HEADER {
    ULONG serviceIndex;  // 1-based
    char name[FP_SERVICE_NAME_LEN];
    FP_SERVICE_DESTRUCTOR destructor;
    FLOW_PROCESSOR* fp;
    MIB_BSS_TBL* bssTbl;
    MIB_STA_TBL* staTbl;
    MIB_KEY_TBL* keyTbl;
    MIB_ORD_TBL* ordTbl;
    MIB_ORD_VAR_LEN_TBL* ordVarLenTbl;
    MIB_REG_TBL* regTbl;
    MIB_REG_STR_TBL* regStrTbl;
    MIB_CH_TBL* chTbl;
    MIB_MHIFF_TBL* mhiffTbl;
    MIB* mib;
};

struct FP_EVENT {
    ULONG id;
    ULONG flags;
    PVOID payload;
    ULONG length;
    FP_EVENT* next;
};

struct CURRENT_FLOW {
    FLOW_PROCESSOR* fp;
    FLOW_MEMORY_ALLOCATOR* memory;
    EVENT_QUEUE* queue;
    SERVICE_HEADER* runningService;
};

struct FP_EVENT_TABLE_ROW {
    ULONG eventId;
    FP_EVENT_HANDLER handler;
};

// ---- Flow processor -----------------------------------------------------------
FLOW_PROCESSOR* fpConstruct(const char* name);
NTSTATUS fpInitialize(FLOW_PROCESSOR* fp, const FP_INIT_PARAMS* params);
void fpDestruct(FLOW_PROCESSOR* fp);

void fpRegisterEvent(FLOW_PROCESSOR* fp, ULONG eventId, ULONG serviceIndex,
                     FP_EVENT_HANDLER handler);
void fpUnregisterEvent(FLOW_PROCESSOR* fp, ULONG eventId, ULONG serviceIndex);
void utilRegisterEventTable(SERVICE_HEADER* service, const FP_EVENT_TABLE_ROW* table,
                            ULONG rows);
void utilUnregisterEventTable(SERVICE_HEADER* service, const FP_EVENT_TABLE_ROW* table,
                              ULONG rows);

NTSTATUS fpStartFlowWithEvent(FLOW_PROCESSOR* fp, ULONG eventId, ULONG flags, PVOID payload,
                              ULONG length);
void fpWaitForActiveFlows(FLOW_PROCESSOR* fp);

void fpEnableReset(FLOW_PROCESSOR* fp);
void fpDisableReset(FLOW_PROCESSOR* fp);
ULONG fpIsResetDisabled(FLOW_PROCESSOR* fp);

ULONG fpGetNumOfRegisteredServices(FLOW_PROCESSOR* fp);
const char* fpGetServiceName(FLOW_PROCESSOR* fp, ULONG index);
SERVICE_HEADER* fpGetServiceByName(FLOW_PROCESSOR* fp, const char* name);
PVOID fpGetMiniportAdapterContext(FLOW_PROCESSOR* fp);
NDIS_HANDLE fpGetMiniportAdapterHandle(FLOW_PROCESSOR* fp);
NDIS_HANDLE fpGetMiniportConfigHandle(FLOW_PROCESSOR* fp);
TESK_CONTEXT* fpGetTesk(FLOW_PROCESSOR* fp);
MIB* fpGetMib(FLOW_PROCESSOR* fp);

NTSTATUS fpGetEventIdForOid(FLOW_PROCESSOR* fp, ULONG oid, ULONG port, ULONG* eventId);
NTSTATUS fpGetEventIdForStatus(FLOW_PROCESSOR* fp, ULONG status, ULONG* eventId);

// ---- Timed events --------------------------------------------------------------
NTSTATUS fpInitializeTimerForEvent(FLOW_PROCESSOR* fp, ULONG eventId);
NTSTATUS fpPostDelayedEvent(FLOW_PROCESSOR* fp, FP_EVENT* event, ULONG delayMs, ULONG periodic);
NTSTATUS fpPostDelayedEventEx(FLOW_PROCESSOR* fp, ULONG eventId, ULONG flags, PVOID payload,
                              ULONG length, ULONG delayMs, ULONG periodic);
void fpCancelDelayedEvent(FLOW_PROCESSOR* fp, ULONG eventId);
NTSTATUS fpCancelAllTimers(FLOW_PROCESSOR* fp);

// ---- Flows -----------------------------------------------------------------------
CURRENT_FLOW* cfConstruct(FLOW_PROCESSOR* fp);
void cfDestruct(CURRENT_FLOW* flow);
NTSTATUS cfStartFlowWithEvent(CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS cfPumpTheEventQueue(CURRENT_FLOW* flow);
void cfPostEvent(CURRENT_FLOW* flow, FP_EVENT* event);
FP_EVENT* cfCreateEvent(CURRENT_FLOW* flow, ULONG eventId, ULONG flags, PVOID payload,
                        ULONG length);
NTSTATUS cfCreateAndPostEvent(CURRENT_FLOW* flow, ULONG eventId, ULONG flags, PVOID payload,
                              ULONG length);
NTSTATUS cfCloneEvent(CURRENT_FLOW* flow, FP_EVENT** out, const FP_EVENT* source);
PVOID cfAllocate(CURRENT_FLOW* flow, ULONG length);
FLOW_PROCESSOR* cfGetFlowProcessor(CURRENT_FLOW* flow);
NTSTATUS cfPostDelayedEvent(CURRENT_FLOW* flow, FP_EVENT* event, ULONG delayMs, ULONG periodic);
NTSTATUS cfCreateAndPostDelayedEvent(CURRENT_FLOW* flow, ULONG eventId, ULONG flags,
                                     PVOID payload, ULONG length, ULONG delayMs,
                                     ULONG periodic);
void cfCancelDelayedEvent(CURRENT_FLOW* flow, ULONG eventId);

// Block sizes of the per-flow records, registered as exact-size lookaside
// lists (the 32-bit sizes where the record fits them).
constexpr ULONG FP_FLOW_RECORD_SIZE = sizeof(CURRENT_FLOW) <= 20 ? 20 : sizeof(CURRENT_FLOW);
constexpr ULONG FP_FLOW_MEMORY_POOL_SIZE = 8192;
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(FP_FLOW_RECORD_SIZE == 20);
#endif
