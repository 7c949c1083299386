// The NDIS 5.1 binding: the driver entry and the miniport's thirteen handlers.
// The adapter is an 802.3 medium to NDIS; requests go to the adaptation
// layer's NDIS 5 entry, sends and returns to the upper MAC, life-cycle calls
// to both MAC layers, interrupts and shutdown to the NIC layer.
#include "miniport/ndis5x/miniport5.h"

#include <cstring>

#include "common/fp/flowprocessor.h"
#include "common/utilities/dbgflags.h"
#include "common/utilities/drvsettings.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/osmem.h"
#include "common/utilities/osregistry.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "miniport/ndis5x/adl5.h"
#include "mmac/mmacal/mmacal.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

namespace {

// Registers the driver with NDIS and turns the handler calls into calls on the layers that do the
// work. MiniportInitialize builds one ADAPTER_CONTEXT and gives it to NDIS, which passes it back
// as the context argument; the handlers that use it check it for null and forward. Memory and log
// services come up first, then the settings, the minidump collector, the adaptation layer, the
// upper MAC and the lower MAC. A step that fails from the context allocation on goes through
// prvUnwind, while a running adapter is taken down by MiniportHalt in its own order.
constexpr ULONG kStartPoint = 231;
// In microseconds, so the pause in MiniportHalt is 200 ms.
constexpr ULONG kHaltSettleUs = 200000;
// System time counts in 100 ns units; 10,000 of them make one millisecond.
constexpr ULONG k100nsPerMs = 10000;
constexpr UCHAR kNdisMajor = 5, kNdisMinor = 1;

ADAPTER_CONTEXT* prvContext(NDIS_HANDLE h) { return static_cast<ADAPTER_CONTEXT*>(h); }

// The 2 is the number of ULONG values that follow it. The second, point, differs at each call
// site, so a log entry tells which step was reached.
void prvEvent(NDIS_HANDLE adapter, ULONG code, ULONG point) {
    NdisWriteErrorLogEntry(adapter, code, 2, MINIPORT_EVENT_WORD, point);
}

// The lock raises the IRQL to DISPATCH_LEVEL, so this must not be called from the ISR, and
// adapterLock must have been initialised.
void prvSetState(ADAPTER_CONTEXT* c, MINIPORT_STATE state) {
    KIRQL old;
    KeAcquireSpinLock(&c->adapterLock, &old);
    c->miniportState = state;
    KeReleaseSpinLock(&c->adapterLock, old);
}

// Empty because teardown is per adapter and happens in MiniportHalt.
void prvUnload(PVOID) {}

// Undoes what initialisation built, from any of its steps on.
void prvUnwind(ADAPTER_CONTEXT* c) {
    mdcDeRegisterMinidumpCallback();
    if (c != nullptr) {
        // The context was zeroed at allocation, so a MAC that was not yet built is passed as null.
        // Both go before the context that holds their pointers.
        miniportReleaseMacs(&c->upperMac, &c->lowerMac);
        // The adaptation layer's context too: nothing else frees it.
        adlFree(c);
        OS_MEM_FREE(c, sizeof(ADAPTER_CONTEXT), 0);
    }
    // Reverse order of logAlloc and OsMemInitialize, so the memory layer outlives the frees above.
    logFree();
    OsMemRelease();
}

}  // namespace

// ---- Driver entry ----------------------------------------------------------------------

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath) {
    // Length counts bytes, not characters.
    if (registryPath == nullptr || registryPath->Length > MINIPORT_MAX_REGISTRY_PATH) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    NDIS_HANDLE wrapper = nullptr;
    NdisInitializeWrapper(&wrapper, driverObject, registryPath, nullptr);
    NDIS51_MINIPORT_CHARACTERISTICS c;
    // Handlers not assigned below stay null, which tells NDIS that the miniport does not supply
    // them.
    NdisZeroMemory(&c, sizeof c);
    c.MajorNdisVersion = kNdisMajor;
    c.MinorNdisVersion = kNdisMinor;
    c.CheckForHangHandler = MiniportCheckForHang;
    c.HaltHandler = MiniportHalt;
    c.HandleInterruptHandler = MiniportHandleInterrupt;
    c.InitializeHandler = MiniportInitialize;
    c.ISRHandler = MiniportIsr;
    c.QueryInformationHandler = MiniportQueryInformation;
    c.ResetHandler = MiniportReset;
    c.SetInformationHandler = MiniportSetInformation;
    c.ReturnPacketHandler = MiniportReturnPacket;
    c.SendPacketsHandler = MiniportSendPackets;
    c.CancelSendPacketsHandler = MiniportCancelSendPackets;
    c.PnPEventNotifyHandler = MiniportPnPEventNotify;
    c.AdapterShutdownHandler = MiniportShutdown;
    const NDIS_STATUS status = NdisMRegisterMiniport(wrapper, &c, sizeof c);
    if (status != NDIS_STATUS_SUCCESS) {
        // The wrapper handle has to be released when registration fails; after success it stays,
        // as the unload handler is registered on it.
        NdisTerminateWrapper(wrapper, nullptr);
        return status;
    }
    NdisMRegisterUnloadHandler(wrapper, prvUnload);
    return STATUS_SUCCESS;
}

// ---- Initialisation and halt -------------------------------------------------------------

NDIS_STATUS MiniportInitialize(NDIS_STATUS* openErrorStatus, UINT* selectedMediumIndex, NDIS_MEDIUM* mediumArray,
                               UINT mediumArraySize, NDIS_HANDLE adapterHandle,
                               NDIS_HANDLE wrapperConfigurationContext) {
    prvEvent(adapterHandle, MINIPORT_EVENT_START, kStartPoint);
    // Nothing is allocated yet, so this exit and the one for a missing medium return without
    // prvUnwind.
    if (mediumArray == nullptr || selectedMediumIndex == nullptr || openErrorStatus == nullptr) {
        prvEvent(adapterHandle, MINIPORT_EVENT_NO_PARAMETERS, 235);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // Finds the first 802.3 entry. In an array of two whose second entry is 802.3 the loop stops
    // at 1, and 1 goes back to NDIS; with no match it runs to mediumArraySize, which is no valid
    // index and so means not found.
    UINT medium = 0;
    while (medium < mediumArraySize && mediumArray[medium] != NdisMedium802_3) ++medium;
    if (medium == mediumArraySize) {
        *selectedMediumIndex = MINIPORT5_NO_MEDIUM;
        return NDIS_STATUS_UNSUPPORTED_MEDIA;
    }
    *selectedMediumIndex = medium;

    // Both must precede the first OS_MEM_ALLOC; from here on a failure has to go through
    // prvUnwind.
    OsMemInitialize();
    logAlloc();
    ADAPTER_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(ADAPTER_CONTEXT), 0, ADAPTER_CONTEXT_TAG);
    if (c == nullptr) {
        prvEvent(adapterHandle, MINIPORT_EVENT_NO_RESOURCES, 265);
        prvUnwind(nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(c, 0, sizeof *c);
    KeInitializeSpinLock(&c->adapterLock);
    prvSetState(c, MINIPORT_STATE_INITIALIZING);
    c->adapterHandle = adapterHandle;
    c->configurationHandle = wrapperConfigurationContext;

    // From here NDIS passes c to the handlers. The call must come before hardware resources are
    // claimed, so it precedes the start of the lower MAC, which registers the interrupt. The
    // deserialize attribute means that NDIS does not serialise the handlers, so sends, requests
    // and interrupts may overlap.
    NdisMSetAttributesEx(adapterHandle, c, CHECK_FOR_HANG_SECONDS, MINIPORT5_ATTRIBUTES, NdisInterfacePci);

    ULONG values[MINIPORT_REG_COUNT] = {};
    REGISTRY_STRING_VALUE strings[MINIPORT_REG_STRING_COUNT] = {};
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG code = 0, point = 0;
    // Only records the failure. The break after each call leaves the do block, and the shared exit
    // below logs one event and unwinds.
    auto fail = [&](ULONG eventCode, ULONG step, NDIS_STATUS s) {
        code = eventCode;
        point = step;
        status = s;
    };
    MDC_CONTEXT* collector = nullptr;
    do {
        if (OsReadRegistryStringTable(wrapperConfigurationContext, g_miniportRegistryStringRows, strings,
                                      MINIPORT_REG_STRING_COUNT, MINIPORT_REG_STRING_COUNT) != STATUS_SUCCESS) {
            fail(MINIPORT_EVENT_FAILED, 306, STATUS_UNSUCCESSFUL);
            break;
        }
        if (OsReadRegistryTable(wrapperConfigurationContext, values, MINIPORT_REG_COUNT, g_miniportRegistryRows,
                                MINIPORT_REG_COUNT) != STATUS_SUCCESS) {
            fail(MINIPORT_EVENT_FAILED, 322, STATUS_UNSUCCESSFUL);
            break;
        }
        // Must precede mdcGetContext, whose collector goes to the log setup and the lower MAC.
        if (mdcInitialize() != STATUS_SUCCESS) {
            fail(MINIPORT_EVENT_NO_RESOURCES, 330, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }
        mdcGetContext(&collector);
        DbgFlags = values[MINIPORT_REG_DBG_FLAGS];
        // Only the value 1 switches this on; 2, for example, counts as off.
        KWTModeEnabled = values[MINIPORT_REG_KWT_MODE_ENABLED] == 1 ? 1 : 0;
        logSetModuleLevelsFromString(collector, strings[MINIPORT_REG_LOG_LEVEL].text,
                                     strings[MINIPORT_REG_LOG_LEVEL].length);
        utilInitialize();
        if (adlInit(c) != NDIS_STATUS_SUCCESS) {
            fail(MINIPORT_EVENT_NO_RESOURCES, 351, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }
        c->driverBuild = DRIVER_BUILD;
        c->driverVersion = DRIVER_VERSION;
        if (hmacAlMpInitialize(adapterHandle, c, wrapperConfigurationContext) != STATUS_SUCCESS) {
            // Cleared so that prvUnwind does not pass on a pointer left by a failed start.
            c->upperMac = nullptr;
            fail(MINIPORT_EVENT_NO_RESOURCES, 376, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }
        // No resource list: the NIC layer queries the resources and registers
        // its line interrupt itself.
        if (mmacAlMpInitialize(collector, c, wrapperConfigurationContext, nullptr) != STATUS_SUCCESS) {
            c->lowerMac = nullptr;
            fail(MINIPORT_EVENT_NO_RESOURCES, 387, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }
        if (mdcRegisterMinidumpCallback(values[MINIPORT_REG_MINIDUMP_CALLBACK_SUPPORTED] == 1 ? 1 : 0) !=
            STATUS_SUCCESS) {
            fail(MINIPORT_EVENT_NO_RESOURCES, 398, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }
    } while (false);

    if (status != NDIS_STATUS_SUCCESS) {
        prvEvent(adapterHandle, code, point);
        prvUnwind(c);
        return status;
    }
    // Set only after every step has succeeded; until then the state is INITIALIZING.
    prvSetState(c, MINIPORT_STATE_RUNNING);
    return NDIS_STATUS_SUCCESS;
}

// Must run at PASSIVE_LEVEL, as NdisMSleep requires. Both MACs are halted first, upper before
// lower; after the pause, cleanup and destruction each take the lower one first, the reverse of
// the order they were built in. The context is freed after the last destruct because it holds both
// pointers.
void MiniportHalt(NDIS_HANDLE context) {
    ADAPTER_CONTEXT* c = prvContext(context);
    if (c != nullptr) {
        hmacAlMpHalt(c->upperMac);
        mmacAlMpHalt(c->lowerMac);
        NdisMSleep(kHaltSettleUs);
        mmacAlMpCleanup(c->lowerMac);
        hmacAlMpCleanup(c->upperMac);
        mdcDeRegisterMinidumpCallback();
        adlFree(c);
        mmacAlMpDestruct(c->lowerMac);
        c->lowerMac = nullptr;
        hmacAlMpDestruct(c->upperMac);
        c->upperMac = nullptr;
        OS_MEM_FREE(c, sizeof(ADAPTER_CONTEXT), 0);
    }
    logFree();
    OsMemRelease();
}

// May run at raised IRQL, for instance after a bug check, so nothing that waits or needs a lower
// level belongs here. It frees no context, unlike MiniportHalt.
void MiniportShutdown(NDIS_HANDLE context) {
    ADAPTER_CONTEXT* c = prvContext(context);
    if (c == nullptr) return;
    mmacAlMpShutdown(c->lowerMac);
    teskShutdown(c->tesk);
    mdcDeRegisterMinidumpCallback();
}

// ---- Hang check and reset ------------------------------------------------------------------

BOOLEAN MiniportCheckForHang(NDIS_HANDLE context) {
    if (DbgFlags & DBG_FLAG_NO_HANG_CHECK) return FALSE;
    ADAPTER_CONTEXT* c = prvContext(context);
    if (c == nullptr) return TRUE;
    // Both layers are asked before the results are combined, so the lower check runs even when the
    // upper one already reports a hang. A TRUE result makes NDIS call MiniportReset.
    const BOOLEAN upper = hmacAlMpCheckForHang(c->upperMac);
    const BOOLEAN lower = mmacAlMpCheckForHang(c->lowerMac);
    return upper || lower ? TRUE : FALSE;
}

// Counts the call even when resets are disabled. The lower MAC is reset only if the upper one
// succeeded, and the watchdog is armed only on the path that returns PENDING, where NDIS waits for
// a completion.
NDIS_STATUS MiniportReset(BOOLEAN* addressingReset, NDIS_HANDLE context) {
    ADAPTER_CONTEXT* c = prvContext(context);
    if (addressingReset == nullptr || c == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ++c->resetCount;
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    // Keeps the low 32 bits of the milliseconds, so the value wraps after 4294967296 ms, about
    // 49.7 days.
    c->lastResetTime = static_cast<ULONG>(now.QuadPart / k100nsPerMs);
    c->oidPending = 0;
    if (fpIsResetDisabled(c->upperMac)) return NDIS_STATUS_SUCCESS;
    *addressingReset = TRUE;
    NTSTATUS s = hmacAlMpReset(c->upperMac);
    if (s == STATUS_SUCCESS) s = mmacAlMpReset(c->lowerMac);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    // The upper MAC completes it (NdisMResetComplete); its watchdog covers
    // a completion that does not come.
    hmacAlPostResetWD(c->upperMac);
    return NDIS_STATUS_PENDING;
}

// ---- Interrupts --------------------------------------------------------------------------------

void MiniportIsr(BOOLEAN* interruptRecognised, BOOLEAN* queueHandleInterrupt, NDIS_HANDLE context) {
    ADAPTER_CONTEXT* c = prvContext(context);
    UTIL_ASSERT(c != nullptr);
    if (c == nullptr) {
        // FALSE in both tells NDIS that the interrupt is not this adapter's, which matters on a
        // shared line, and that no DPC is wanted.
        if (interruptRecognised != nullptr) *interruptRecognised = FALSE;
        if (queueHandleInterrupt != nullptr) *queueHandleInterrupt = FALSE;
        return;
    }
    teskIsr(c->tesk, interruptRecognised, queueHandleInterrupt);
}

// The deferred half of MiniportIsr: NDIS calls it at DISPATCH_LEVEL when the ISR asked for it
// through queueHandleInterrupt.
void MiniportHandleInterrupt(NDIS_HANDLE context) {
    ADAPTER_CONTEXT* c = prvContext(context);
    if (c != nullptr) teskInterruptDpc(c->tesk);
}

// ---- Requests ------------------------------------------------------------------------------------

namespace {

NDIS_STATUS prvRequest(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* done, ULONG* needed,
                       USHORT type) {
    ADAPTER_CONTEXT* c = prvContext(context);
    if (c == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    ULONG methodBytes = 0;
    // The block and methodBytes live on this stack frame and are valid only until adlOidRequest
    // returns. done and needed are the caller's own pointers, so results reach NDIS directly.
    OID_REQUEST_BLOCK block{oid, buffer, length, 0, done, &methodBytes, needed, type, 0};
    return adlOidRequest(c, &block);
}

}  // namespace

NDIS_STATUS MiniportQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                     ULONG* bytesWritten, ULONG* bytesNeeded) {
    return prvRequest(context, oid, buffer, length, bytesWritten, bytesNeeded, ZELVO_NDIS_GET);
}

NDIS_STATUS MiniportSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, ULONG* bytesRead,
                                   ULONG* bytesNeeded) {
    return prvRequest(context, oid, buffer, length, bytesRead, bytesNeeded, ZELVO_NDIS_SET);
}

// ---- Sends and returns ---------------------------------------------------------------------------

void MiniportSendPackets(NDIS_HANDLE context, NDIS_PACKET** packets, UINT count) {
    ADAPTER_CONTEXT* c = prvContext(context);
    if (c == nullptr) return;
    // The current packet starts as packets[0], or as null when the array is null or empty.
    SEND_LIST_RECORD record{packets, count != 0 && packets != nullptr ? packets[0] : nullptr, 0, count, 0, 0, 0};
    hmacAlMpSendPackets(c->upperMac, record);
}

void MiniportReturnPacket(NDIS_HANDLE context, NDIS_PACKET* packet) {
    ADAPTER_CONTEXT* c = prvContext(context);
    if (c == nullptr) return;
    // Reads the pointer that mpdlSetPacketContext keeps in the packet.
    auto* head = static_cast<HMAC_RX_PACKET*>(mpdlGetPacketContext(packet));
    if (head == nullptr) {
        LOG_TRACE();
        return;
    }
    // The indication's end and the return race on the word: whoever comes
    // second hands the packet back.
    InterlockedCompareExchange(&head->state, HMAC_RX_STATE_RETURNED, HMAC_RX_STATE_INDICATING);
    // If the word was INDICATING it is now RETURNED, and nothing more is done here: the end of the
    // indication hands the packet back. INDICATED or UPPER_RETURN means that this call does it.
    const LONG state = head->state;
    if (state == HMAC_RX_STATE_INDICATED || state == HMAC_RX_STATE_UPPER_RETURN) {
        hmacAlMpReturnPacket(c->upperMac, packet);
    } else if (state != HMAC_RX_STATE_RETURNED) {
        LOG_TRACE();
        UTIL_ASSERT(false);
    }
}

// Ignores the cancel id; no packet is looked up or withdrawn here.
void MiniportCancelSendPackets(NDIS_HANDLE, PVOID) {}

void MiniportPnPEventNotify(NDIS_HANDLE context, NDIS_DEVICE_PNP_EVENT event, PVOID buffer, ULONG length) {
    ADAPTER_CONTEXT* c = prvContext(context);
    if (c != nullptr) mmacAlMpDevicePnPEventNotify(c->lowerMac, event, buffer, length);
}
