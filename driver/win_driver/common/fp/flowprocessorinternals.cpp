/*
 * Builds, wires up and tears down a flow processor, the object that ties a numbered list of
 * services to an event map and to the MIB tables they share. fpConstruct yields a zeroed shell,
 * and fpInitialize fills it from the owner's parameters and constructs the services in index
 * order. Delayed posting is gated by a flag that is tested under the event map's lock and cleared
 * under it once a map exists. The remaining functions forward registrations to the event map, find
 * services, and translate OIDs and status codes to event ids.
 */
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "eventmap.h"
#include "flowmemoryallocator.h"
#include "flowprocessor.h"
#include "servicecontainer.h"

namespace {

// Copies at most size - 1 characters and then terminates, so "abcd" with a size of 4 becomes
// "abc". A null src gives an empty string. The size must be at least 1, because the terminator is
// written in any case.
void prvCopyName(char* dst, const char* src, ULONG size) {
    ULONG i = 0;
    if (src != nullptr)
        for (; i + 1 < size && src[i] != '\0'; ++i) dst[i] = src[i];
    dst[i] = '\0';
}

// Runs after the service's constructor has returned, so whatever the constructor stored in these
// fields is overwritten.
void prvFillHeader(FLOW_PROCESSOR* fp, SERVICE_HEADER* s, ULONG index) {
    s->fp = fp;
    s->serviceIndex = index;
    s->mib = fp->mib;
    s->bssTbl = nullptr;
    s->staTbl = nullptr;
    s->keyTbl = nullptr;
    s->ordTbl = nullptr;
    s->ordVarLenTbl = nullptr;
    s->regTbl = nullptr;
    s->regStrTbl = nullptr;
    s->chTbl = nullptr;
    s->mhiffTbl = nullptr;
    if (fp->mib == nullptr) return;
    // The results are ignored on purpose of the design below: a getter succeeds with null for a
    // table the MIB was built without. A service must therefore test a table pointer before using
    // it. The pointers are snapshots and do not follow a table that is attached to the MIB later.
    mibGetBssTbl(fp->mib, &s->bssTbl);
    mibGetStaTbl(fp->mib, &s->staTbl);
    mibGetKeyTbl(fp->mib, &s->keyTbl);
    mibGetOrdTbl(fp->mib, &s->ordTbl);
    mibGetOrdVarLenTbl(fp->mib, &s->ordVarLenTbl);
    mibGetRegTbl(fp->mib, &s->regTbl);
    mibGetRegStrTbl(fp->mib, &s->regStrTbl);
    mibGetChTbl(fp->mib, &s->chTbl);
    mibGetMhiffTbl(fp->mib, &s->mhiffTbl);
}

}  // namespace

FLOW_PROCESSOR* fpConstruct(const char* name) {
    FLOW_PROCESSOR* fp = nullptr;
    OS_MEM_ALLOC(&fp, sizeof(FLOW_PROCESSOR), 0, PoolTag("_U14"));
    if (fp == nullptr) {
        LOG_TRACE();
        return nullptr;
    }
    // The zeroes matter to fpDestruct, which tells from a null eventMap or services how far
    // fpInitialize got.
    NdisZeroMemory(fp, sizeof *fp);
    prvCopyName(fp->name, name, FP_NAME_LEN);
    OsInitLookasideList(FMA_RECORD_SIZE, PoolTag("ZelA"), 32);
    OsInitLookasideList(FP_FLOW_RECORD_SIZE, PoolTag("ZelB"), 64);
    OsInitLookasideList(FP_FLOW_MEMORY_POOL_SIZE, PoolTag("ZelC"), 32);
    return fp;
}

// On failure the event map, the container and the services already stored stay attached to fp, and
// fpDestruct releases them. The caller keeps ownership of everything passed in through p.
NTSTATUS fpInitialize(FLOW_PROCESSOR* fp, const FP_INIT_PARAMS* p) {
    if (fp == nullptr || p == nullptr) return STATUS_UNSUCCESSFUL;
    fp->numEvents = p->numEvents;
    fp->adapterContext = p->adapterContext;
    fp->tesk = p->tesk;
    fp->mib = p->mib;
    fp->oidMap = p->oidMap;
    fp->statusMap = p->statusMap;
    fp->dumpCollector = p->dumpCollector;
    fp->delayedPostingEnabled = 1;

    FP_SERVICE_CONSTRUCTOR* constructors = nullptr;
    fp->numServices = 0;
    // Starts as a failure so that each early jump to done reports one; only the path through all
    // services changes it.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (p->buildServiceArray == nullptr ||
        p->buildServiceArray(&constructors, fp, &fp->numServices) != STATUS_SUCCESS) {
        LOG_TRACE();
        goto done;
    }
    // The map comes before the services, so a constructor that calls fpRegisterEvent through fp
    // already finds it.
    fp->eventMap = emConstruct(fp, fp->numEvents, fp->numServices);
    if (fp->eventMap == nullptr) goto done;
    fp->services = scConstruct(fp->numServices);
    if (fp->services == nullptr) goto done;
    // Service indexes start at 1 while the array starts at 0: with three services, constructors 0,
    // 1 and 2 build services 1, 2 and 3.
    for (ULONG i = 1; i <= fp->numServices; ++i) {
        SERVICE_HEADER* service = nullptr;
        NTSTATUS s = constructors[i - 1] != nullptr ? constructors[i - 1](fp, i, &service)
                                                    : STATUS_UNSUCCESSFUL;
        // Success without a service object is treated like a failure, and the services after this
        // one are not constructed. Their slots stay null.
        if (s != STATUS_SUCCESS || service == nullptr) {
            UTIL_ASSERT(s == STATUS_SUCCESS && service != nullptr);
            goto done;
        }
        prvFillHeader(fp, service, i);
        scSetService(fp->services, i, service);
    }
    // Set only once the last service is in its slot; after a failure it keeps the zero from
    // fpConstruct.
    fp->acceptingFlows = 1;
    status = STATUS_SUCCESS;
done:
    // The array belongs to this function as soon as the builder has returned it, even if the
    // builder then reports failure. Its size is computed from numServices, so the builder must
    // allocate exactly that many entries and no constructor may change the count. Three entries of
    // 8 bytes are freed as 24.
    if (constructors != nullptr)
        OS_MEM_FREE(constructors,
                    fp->numServices * static_cast<ULONG>(sizeof(FP_SERVICE_CONSTRUCTOR)), 0);
    return status;
}

// Posts test the flag under the map lock: once it is cleared there, no post
// can arm a timer behind the cancel sweep.
void prvStopDelayedPosting(FLOW_PROCESSOR* fp) {
    // Without a map there is no lock to take, and fpPostDelayedEvent refuses a null map anyway.
    if (fp->eventMap == nullptr) {
        fp->delayedPostingEnabled = 0;
        return;
    }
    NdisAcquireSpinLock(&fp->eventMap->lock);
    fp->delayedPostingEnabled = 0;
    NdisReleaseSpinLock(&fp->eventMap->lock);
}

// Accepts a processor whose initialization stopped halfway. The MIB, the OID and status maps and
// the adapter context belong to the owner and are not freed here.
void fpDestruct(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return;
    prvStopDelayedPosting(fp);
    if (fp->eventMap != nullptr) emCancelAllTimersSync(fp->eventMap);
    fpWaitForActiveFlows(fp);
    fp->acceptingFlows = 0;
    if (fp->services != nullptr) {
        for (ULONG i = 1; i <= fp->numServices; ++i) {
            SERVICE_HEADER* s = scGetService(fp->services, i);
            // A slot is null when fpInitialize stopped before reaching it. Services go in
            // ascending index order, the same order in which they were built.
            if (s == nullptr || s->destructor == nullptr) {
                UTIL_ASSERT(s != nullptr && s->destructor != nullptr);
                continue;
            }
            s->destructor(s);
        }
    }
    // The event map must outlive the destructors, since a destructor may still unregister its
    // events through fp.
    emDestruct(fp->eventMap);
    scDestruct(fp->services);
    OS_MEM_FREE(fp, sizeof(FLOW_PROCESSOR), 0);
}

void fpRegisterEvent(FLOW_PROCESSOR* fp, ULONG id, ULONG service, FP_EVENT_HANDLER handler) {
    UTIL_ASSERT(fp != nullptr);
    if (fp != nullptr) emRegisterEvent(fp->eventMap, id, service, handler);
}

void fpUnregisterEvent(FLOW_PROCESSOR* fp, ULONG id, ULONG service) {
    UTIL_ASSERT(fp != nullptr);
    if (fp != nullptr) emUnregisterEvent(fp->eventMap, id, service);
}

// Registers each row under the service's own index, so s->fp and s->serviceIndex must be set by
// then. Inside a constructor prvFillHeader has not run yet, and the constructor has to set both
// itself.
void utilRegisterEventTable(SERVICE_HEADER* s, const FP_EVENT_TABLE_ROW* table, ULONG rows) {
    if (s == nullptr || table == nullptr) return;
    for (ULONG i = 0; i < rows; ++i)
        fpRegisterEvent(s->fp, table[i].eventId, s->serviceIndex, table[i].handler);
}

// Needs the same index that was used to register, since an entry is addressed by event id and
// service index together.
void utilUnregisterEventTable(SERVICE_HEADER* s, const FP_EVENT_TABLE_ROW* table, ULONG rows) {
    if (s == nullptr || table == nullptr) return;
    for (ULONG i = 0; i < rows; ++i) fpUnregisterEvent(s->fp, table[i].eventId, s->serviceIndex);
}

// Polls once per millisecond and has no time limit. It must not be called from within a flow that
// is itself counted in activeFlows, because the count could then not reach zero.
void fpWaitForActiveFlows(FLOW_PROCESSOR* fp) {
    // An interlocked read: flows end on other processors.
    while (InterlockedCompareExchange(&fp->activeFlows, 0, 0) != 0) utilDelayUSec(1000);
}

// A plain flag and not a counter: one enable undoes any number of disables.
void fpEnableReset(FLOW_PROCESSOR* fp) { fp->resetDisabled = 0; }
void fpDisableReset(FLOW_PROCESSOR* fp) { fp->resetDisabled = 1; }
ULONG fpIsResetDisabled(FLOW_PROCESSOR* fp) { return fp->resetDisabled; }

// Gives the size of the container, which includes slots still empty after a failed fpInitialize.
ULONG fpGetNumOfRegisteredServices(FLOW_PROCESSOR* fp) {
    UTIL_ASSERT(fp != nullptr);
    return fp != nullptr && fp->services != nullptr ? fp->services->count : 0;
}

const char* fpGetServiceName(FLOW_PROCESSOR* fp, ULONG index) {
    SERVICE_HEADER* s = fp != nullptr ? scGetService(fp->services, index) : nullptr;
    UTIL_ASSERT(s != nullptr);
    return s != nullptr ? s->name : nullptr;
}

// Searches in index order and returns the first service that matches; empty slots are passed over.
SERVICE_HEADER* fpGetServiceByName(FLOW_PROCESSOR* fp, const char* name) {
    if (fp == nullptr || name == nullptr) return nullptr;
    for (ULONG i = 1; i <= fp->numServices; ++i) {
        SERVICE_HEADER* s = scGetService(fp->services, i);
        if (s == nullptr) continue;
        // The length is counted with a bound because a name that fills all FP_SERVICE_NAME_LEN
        // characters may have no terminator.
        size_t n = 0;
        while (n < FP_SERVICE_NAME_LEN && s->name[n] != '\0') ++n;
        if (std::strncmp(name, s->name, n) == 0) return s;
    }
    return nullptr;
}

PVOID fpGetMiniportAdapterContext(FLOW_PROCESSOR* fp) {
    UTIL_ASSERT(fp != nullptr);
    return fp != nullptr ? fp->adapterContext : nullptr;
}

// Reads the adapter context as an array of handles. The owner's context structure must therefore
// begin with the adapter handle, followed directly by the configuration handle that
// fpGetMiniportConfigHandle reads.
NDIS_HANDLE fpGetMiniportAdapterHandle(FLOW_PROCESSOR* fp) {
    UTIL_ASSERT(fp != nullptr && fp->adapterContext != nullptr);
    if (fp == nullptr || fp->adapterContext == nullptr) return nullptr;
    return static_cast<NDIS_HANDLE*>(fp->adapterContext)[0];
}

NDIS_HANDLE fpGetMiniportConfigHandle(FLOW_PROCESSOR* fp) {
    UTIL_ASSERT(fp != nullptr && fp->adapterContext != nullptr);
    if (fp == nullptr || fp->adapterContext == nullptr) return nullptr;
    return static_cast<NDIS_HANDLE*>(fp->adapterContext)[1];
}

TESK_CONTEXT* fpGetTesk(FLOW_PROCESSOR* fp) {
    UTIL_ASSERT(fp != nullptr);
    return fp != nullptr ? fp->tesk : nullptr;
}

MIB* fpGetMib(FLOW_PROCESSOR* fp) {
    UTIL_ASSERT(fp != nullptr);
    return fp != nullptr ? fp->mib : nullptr;
}

// Scans the owner's table up to the row whose oid is FP_MAP_END, so a table without that row would
// be read past its end. The first matching row wins, and eventId is left untouched when none
// matches.
NTSTATUS fpGetEventIdForOid(FLOW_PROCESSOR* fp, ULONG oid, ULONG port, ULONG* eventId) {
    UTIL_ASSERT(fp != nullptr && fp->oidMap != nullptr);
    if (fp == nullptr || fp->oidMap == nullptr || eventId == nullptr) return STATUS_NOT_SUPPORTED;
    for (const OID_EVENT_MAP_ENTRY* e = fp->oidMap; e->oid != FP_MAP_END; ++e) {
        // Port 1 has its own event id in the row; every other port number shares eventId.
        if (e->oid == oid) {
            *eventId = port == 1 ? e->eventIdPort1 : e->eventId;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_SUPPORTED;
}

// Follows the same rules as the OID lookup, with an FP_MAP_END row closing the table, but makes no
// distinction by port.
NTSTATUS fpGetEventIdForStatus(FLOW_PROCESSOR* fp, ULONG status, ULONG* eventId) {
    UTIL_ASSERT(fp != nullptr && fp->statusMap != nullptr);
    if (fp == nullptr || fp->statusMap == nullptr || eventId == nullptr) return STATUS_NOT_SUPPORTED;
    for (const STATUS_EVENT_MAP_ENTRY* e = fp->statusMap; e->status != FP_MAP_END; ++e) {
        if (e->status == status) {
            *eventId = e->eventId;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_SUPPORTED;
}

// ---- Timed events ----------------------------------------------------------------
NTSTATUS fpInitializeTimerForEvent(FLOW_PROCESSOR* fp, ULONG id) {
    if (fp == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return emInitializeTimerForEvent(fp->eventMap, id);
}

NTSTATUS fpPostDelayedEvent(FLOW_PROCESSOR* fp, FP_EVENT* event, ULONG delayMs, ULONG periodic) {
    if (event == nullptr || fp == nullptr || fp->eventMap == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    EVENT_MAP* map = fp->eventMap;
    NdisAcquireSpinLock(&map->lock);
    // STATUS_UNSUCCESSFUL can mean that fpDestruct or fpCancelAllTimers has switched posting off.
    // Neither turns it on again; fpInitialize is what sets the flag.
    const NTSTATUS s = fp->delayedPostingEnabled ? emSetTimerForEvent(map, event, delayMs, periodic)
                                                 : STATUS_UNSUCCESSFUL;
    NdisReleaseSpinLock(&map->lock);
    return s;
}

NTSTATUS fpPostDelayedEventEx(FLOW_PROCESSOR* fp, ULONG id, ULONG flags, PVOID payload,
                              ULONG length, ULONG delayMs, ULONG periodic) {
    // Valid ids run from 1 to numEvents - 1, so with numEvents at 10 the last one is 9.
    UTIL_ASSERT(fp != nullptr && id != 0 && id < fp->numEvents);
    // A null payload forces the length to 0, whatever the caller passed, so the event never claims
    // bytes it does not have.
    FP_EVENT event{id, flags, payload, payload != nullptr ? length : 0, nullptr};
    return fpPostDelayedEvent(fp, &event, delayMs, periodic);
}

void fpCancelDelayedEvent(FLOW_PROCESSOR* fp, ULONG id) {
    if (fp == nullptr || fp->eventMap == nullptr) return;
    EVENT_MAP* map = fp->eventMap;
    NdisAcquireSpinLock(&map->lock);
    emCancelTimerForEvent(map, id);
    NdisReleaseSpinLock(&map->lock);
}

// Does more than cancel: delayed posting stays off afterwards, so later posts are refused. The
// lock is released again before the sweep starts.
NTSTATUS fpCancelAllTimers(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return STATUS_UNSUCCESSFUL;
    prvStopDelayedPosting(fp);
    return emCancelAllTimersSync(fp->eventMap);
}
