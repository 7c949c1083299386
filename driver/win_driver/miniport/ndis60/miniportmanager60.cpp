// The NDIS 6.0 binding: driver entry, adapter initialisation and halt, the PAN
// port, the miniport state machine and the run-time entry points.
#include "miniport/ndis60/miniportmanager60.h"
#include "miniport/ndis60/miniportprv60.h"

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/drvsettings.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/osregistry.h"
#include "common/utilities/util.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/utilphy.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacsys/hmacsys.h"
#include "mmac/mmacal/mmacal.h"
#include "tesk/teskrun.h"

// Connects NDIS to the upper and lower MAC through one ADAPTER_CONTEXT per adapter. Initialisation
// builds the layers in order, reports the adapter's attributes and leaves it paused; restart opens
// it for sends and halt takes everything down. The miniport state, changed under the adapter lock,
// decides whether sends are accepted, while pending counters in the upper MAC's ordinal table
// track lists still owned on either side. Pause waits for those counters to reach zero, so each
// path that takes or gives back lists must keep them exact and then check for a waiting pause.
NDIS_HANDLE g_miniportDriverHandle = nullptr;

namespace {

// The driver-global context NDIS hands back to the initialise handler.
UCHAR g_miniportDriverContext;

constexpr ULONG NATIVE_802_11_MEDIUM = 16;
constexpr ULONG PHYSICAL_MEDIUM_NATIVE_802_11 = 9;
constexpr ULONG PHYSICAL_MEDIUM_OTHER = 19;
constexpr ULONG DOT11_MTU = 2308;
constexpr ULONG MAC_OPTIONS = 0x4D;  // copy lookahead, no pending transfers, no loopback, 802.1p
constexpr ULONG SUPPORTED_PACKET_FILTERS = 0x03FF002F;
constexpr ULONG MAX_MULTICAST_LIST = 32;
constexpr USHORT IF_TYPE_IEEE80211 = 71;
constexpr ULONG NET_IF_ACCESS_BROADCAST = 2;
constexpr ULONG NET_IF_CONNECTION_DEDICATED = 1;
constexpr ULONG MEDIA_CONNECT_STATE_CONNECTED = 1;
constexpr ULONG MEDIA_DUPLEX_STATE_HALF = 1;
constexpr ULONG LINK_SPEED_UNIT = 100;  // OID_GEN_LINK_SPEED answers in 100 bit/s
constexpr ULONG OP_MODE_CAPABILITY = 0x80000004;  // network monitor, extensible station
constexpr ULONG STATISTICS_RECORD_SIZE = 152;
constexpr ULONG PAUSE_POLLS = 10;
constexpr ULONG PAUSE_POLL_US = 10;
constexpr ULONG HALT_SETTLE_US = 200000;

// Native 802.11 authentication and cipher numbers.
constexpr ULONG AUTH_OPEN = 1, AUTH_SHARED = 2, AUTH_WPA = 3, AUTH_WPA_PSK = 4, AUTH_RSNA = 6,
                AUTH_RSNA_PSK = 7;
constexpr ULONG CIPHER_NONE = 0, CIPHER_WEP40 = 1, CIPHER_TKIP = 2, CIPHER_CCMP = 4,
                CIPHER_WEP104 = 5, CIPHER_WEP = 0x101, CIPHER_VENDOR = 0x80010002;

// Initialisation reports this table twice, for unicast and for multicast in infrastructure
// networks. The attributes hold a pointer to it, so it has static storage.
DOT11_AUTH_CIPHER_PAIR kInfraPairs[] = {
    {AUTH_OPEN, CIPHER_NONE},      {AUTH_OPEN, CIPHER_WEP40},      {AUTH_OPEN, CIPHER_WEP104},
    {AUTH_OPEN, CIPHER_WEP},       {AUTH_SHARED, CIPHER_WEP40},    {AUTH_SHARED, CIPHER_WEP104},
    {AUTH_SHARED, CIPHER_WEP},     {AUTH_WPA, CIPHER_TKIP},        {AUTH_WPA, CIPHER_CCMP},
    {AUTH_WPA_PSK, CIPHER_TKIP},   {AUTH_WPA_PSK, CIPHER_CCMP},    {AUTH_RSNA, CIPHER_TKIP},
    {AUTH_RSNA, CIPHER_CCMP},      {AUTH_RSNA_PSK, CIPHER_TKIP},   {AUTH_RSNA_PSK, CIPHER_CCMP},
    {AUTH_OPEN, CIPHER_VENDOR},
};
// Ad hoc networks get a shorter list: of the WPA and RSNA methods only RSNA-PSK with CCMP is
// offered.
DOT11_AUTH_CIPHER_PAIR kAdHocPairs[] = {
    {AUTH_OPEN, CIPHER_NONE},   {AUTH_OPEN, CIPHER_WEP40},   {AUTH_OPEN, CIPHER_WEP104},
    {AUTH_OPEN, CIPHER_WEP},    {AUTH_SHARED, CIPHER_WEP40}, {AUTH_SHARED, CIPHER_WEP104},
    {AUTH_SHARED, CIPHER_WEP},  {AUTH_RSNA_PSK, CIPHER_CCMP},
};
constexpr ULONG kInfraPairCount = sizeof(kInfraPairs) / sizeof(kInfraPairs[0]);
constexpr ULONG kAdHocPairCount = sizeof(kAdHocPairs) / sizeof(kAdHocPairs[0]);
// Adding or removing a pair stops the build until these numbers are changed too, so the advertised
// set cannot change by accident.
static_assert(kInfraPairCount == 16 && kAdHocPairCount == 8);

DOT11_EXTSTA_ATTRIBUTES g_extStaAttributes = {
    {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_ATTRIBUTES_REVISION_1, DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_1},
    20,  // scan SSID list
    1,   // desired BSSID list
    1,   // desired SSID list
    16,  // excluded MAC address list
    4,   // privacy exemption list
    32,  // key mapping table
    4,   // default key table
    13,  // WEP key maximum length
    16,  // PMKID cache
    32,  // per-station default key tables
    0,   // strictly ordered service class
    1,   // QoS protocol flags: WMM
    0,   // safe mode
    0, nullptr,
    kInfraPairCount, kInfraPairs,
    kInfraPairCount, kInfraPairs,
    kAdHocPairCount, kAdHocPairs,
    kAdHocPairCount, kAdHocPairs,
};

ADAPTER_CONTEXT* prvContext(NDIS_HANDLE handle) { return static_cast<ADAPTER_CONTEXT*>(handle); }

// The 2 is the number of values that follow and must match them. The point tells failure sites
// apart when several share one event code.
void prvEvent(NDIS_HANDLE adapter, ULONG code, ULONG point) {
    NdisWriteErrorLogEntry(adapter, code, 2, MINIPORT_EVENT_WORD, point);
}

// One of the initialisation's self-queries through the driver's own OID
// path. The answer is zeroed first and again after a failure, so that a
// partly filled buffer never reaches NDIS.
void prvSelfQuery(ADAPTER_CONTEXT* c, NDIS_OID oid, PVOID buffer, ULONG length) {
    NdisZeroMemory(buffer, length);
    // The request lives on this stack frame, so the OID path must be finished with it on return.
    // Any status but success counts as no answer.
    NDIS_OID_REQUEST request;
    NdisZeroMemory(&request, sizeof request);
    request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1,
                      NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    request.RequestType = NdisRequestQueryInformation;
    request.PortNumber = 0;
    request.DATA.QUERY_INFORMATION.Oid = oid;
    request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
    if (adl60OidRequest(c, &request) != NDIS_STATUS_SUCCESS) {
        LOG_TRACE();
        NdisZeroMemory(buffer, length);
    }
}

// Only SupportedStatistics is used, but the query needs room for the whole record: 4 bytes of
// header, 4 of flags and 144 of counters, 152 in total.
struct STATISTICS_ANSWER {
    NDIS_OBJECT_HEADER Header;
    ULONG SupportedStatistics;
    UCHAR rest[STATISTICS_RECORD_SIZE - 8];
};
static_assert(sizeof(STATISTICS_ANSWER) == STATISTICS_RECORD_SIZE);

// Asks the driver itself for link speed, addresses, statistics and power capabilities, so adlInit
// and both MAC layers must have succeeded before. The structure keeps a pointer to the caller's
// pnp, which must stay valid until the attributes have been handed to NDIS.
NDIS_STATUS prvSetGeneralAttributes(ADAPTER_CONTEXT* c, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* g,
                                    NDIS_PNP_CAPABILITIES* pnp) {
    NdisZeroMemory(g, sizeof *g);
    g->Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                 NDIS_MINIPORT_ADAPTER_ATTRIBUTES_REVISION_1,
                 static_cast<USHORT>(sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES))};
    ULONG panEnabled = 0;
    USHORT length = sizeof panEnabled;
    // A failed read is not fatal: the adapter is then reported as a native 802.11 device, as if
    // PAN were off.
    if (hmacAlPtQueryOrdinal(c->upperMac, MIB_ORD_PAN_ENABLED, 0, &panEnabled, &length) !=
        STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        panEnabled = 0;
    }
    g->MediaType = NATIVE_802_11_MEDIUM;
    g->PhysicalMediumType = panEnabled != 0 ? PHYSICAL_MEDIUM_OTHER : PHYSICAL_MEDIUM_NATIVE_802_11;
    g->MtuSize = DOT11_MTU;

    // Eight bytes although the OID's classic answer is a 32-bit number: prvSelfQuery clears the
    // buffer, so a four-byte answer leaves the upper half zero and the multiplication below is
    // done in 64 bits.
    ULONGLONG linkSpeed = 0;
    prvSelfQuery(c, OID_GEN_LINK_SPEED, &linkSpeed, sizeof linkSpeed);
    UCHAR permanent[6];
    prvSelfQuery(c, OID_DOT11_PERMANENT_ADDRESS, permanent, sizeof permanent);
    UCHAR current[6];
    prvSelfQuery(c, OID_DOT11_CURRENT_ADDRESS, current, sizeof current);
    STATISTICS_ANSWER statistics;
    prvSelfQuery(c, OID_GEN_STATISTICS, &statistics, sizeof statistics);
    prvSelfQuery(c, OID_PNP_CAPABILITIES, pnp, sizeof *pnp);

    // An answer of 540000 units of 100 bit/s becomes 54,000,000 bit/s. A failed query gives 0.
    g->MaxXmitLinkSpeed = linkSpeed * LINK_SPEED_UNIT;
    g->MaxRcvLinkSpeed = linkSpeed * LINK_SPEED_UNIT;
    g->XmitLinkSpeed = 0;
    g->RcvLinkSpeed = 0;
    g->MediaConnectState = MEDIA_CONNECT_STATE_CONNECTED;
    g->MediaDuplexState = MEDIA_DUPLEX_STATE_HALF;
    g->LookaheadSize = DOT11_MTU;
    g->PowerManagementCapabilities = pnp;
    g->MacOptions = MAC_OPTIONS;
    g->SupportedPacketFilters = SUPPORTED_PACKET_FILTERS;
    g->MaxMulticastListSize = MAX_MULTICAST_LIST;
    g->MacAddressLength = 6;
    NdisMoveMemory(g->PermanentMacAddress, permanent, 6);
    NdisMoveMemory(g->CurrentMacAddress, current, 6);
    g->AccessType = NET_IF_ACCESS_BROADCAST;
    g->DirectionType = 0;
    g->ConnectionType = NET_IF_CONNECTION_DEDICATED;
    g->IfType = IF_TYPE_IEEE80211;
    g->IfConnectorPresent = TRUE;
    g->SupportedStatistics = statistics.SupportedStatistics;
    g->SupportedOidList = const_cast<NDIS_OID*>(ADL_SUPPORTED_OID_LIST);
    g->SupportedOidListLength = ADL_SUPPORTED_OID_COUNT * sizeof(NDIS_OID);
    return NdisMSetMiniportAttributes(c->adapterHandle,
                                      reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(g));
}

NDIS_STATUS prvSetNativeAttributes(ADAPTER_CONTEXT* c,
                                   NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* n) {
    NdisZeroMemory(n, sizeof *n);
    n->Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES,
                 NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_1,
                 static_cast<USHORT>(sizeof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES))};
    n->OpModeCapability = OP_MODE_CAPABILITY;
    // The NIC layer must exist by now for real numbers; otherwise both counts are reported as
    // zero.
    MiniportGetNicBufferCounts(c, &n->NumOfTXBuffers, &n->NumOfRXBuffers);
    n->MultiDomainCapabilityImplemented = FALSE;
    if (utilUpdatePhyAttributes(c, n) != STATUS_SUCCESS) LOG_TRACE();  // no PHYs reported
    n->ExtSTAAttributes = &g_extStaAttributes;
    return NdisMSetMiniportAttributes(c->adapterHandle,
                                      reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(n));
}

// Tears down what a failed initialisation built, in the order the layers need.
void prvUnwind(ADAPTER_CONTEXT* c) {
    mdcDeRegisterMinidumpCallback();
    if (c != nullptr) {
        // Reverse order of setup: the port is deactivated before its number is freed.
        if (c->panPortActive) prvDeActivatePanPort(c);
        if (c->panPortNumber != 0) prvFreePanPort(c);
        miniportReleaseMacs(&c->upperMac, &c->lowerMac);
        adlFree(c);
        OS_MEM_FREE(c, sizeof(ADAPTER_CONTEXT), 0);
    }
    logFree();
    OsMemRelease();
}

}  // namespace

// ---- Driver entry ----------------------------------------------------------------------

NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath) {
    // Refused before anything is registered, so there is nothing to undo.
    if (registryPath == nullptr || registryPath->Length > MINIPORT_MAX_REGISTRY_PATH) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c;
    NdisZeroMemory(&c, sizeof c);
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
                NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1};
    c.MajorNdisVersion = 6;
    c.MinorNdisVersion = 0;
    c.MajorDriverVersion = 0;
    // Only the low byte of the build number fits here; the full number is stored in the adapter
    // context during initialisation.
    c.MinorDriverVersion = static_cast<UCHAR>(DRIVER_BUILD);
    c.Flags = 0;
    c.SetOptionsHandler = nullptr;
    c.InitializeHandlerEx = MiniportInitializeEx;
    c.HaltHandlerEx = MiniportHaltEx;
    c.UnloadHandler = MiniportUnload;
    c.PauseHandler = MiniportPause;
    c.RestartHandler = MiniportRestart;
    c.OidRequestHandler = MiniportOidRequest;
    c.SendNetBufferListsHandler = MiniportSendNetBufferList;
    c.ReturnNetBufferListsHandler = MiniportReturnNetBufferLists;
    c.CancelSendHandler = MiniportCancelSend;
    c.CheckForHangHandlerEx = MiniportCheckForHangEx;
    c.ResetHandlerEx = MiniportResetEx;
    c.DevicePnPEventNotifyHandler = MiniportDevicePnPEventNotify;
    c.ShutdownHandlerEx = MiniportShutdownEx;
    c.CancelOidRequestHandler = MiniportCancelOidRequest;
    // On success NDIS stores the handle that MiniportUnload later needs. Callbacks may arrive from
    // this point on, so the table must be complete before the call.
    return NdisMRegisterMiniportDriver(driverObject, registryPath, &g_miniportDriverContext, &c,
                                       &g_miniportDriverHandle);
}

void MiniportUnload(DRIVER_OBJECT*) {
    NdisMDeregisterMiniportDriver(g_miniportDriverHandle);
    g_miniportDriverHandle = nullptr;
}

// The OID handler NDIS calls: the adaptation layer's entry.
NDIS_STATUS MiniportOidRequest(NDIS_HANDLE adapterContext, NDIS_OID_REQUEST* request) {
    return adl60OidRequest(prvContext(adapterContext), request);
}

// ---- Initialise and halt -------------------------------------------------------------------

NDIS_STATUS MiniportInitializeEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE,
                                 NDIS_MINIPORT_INIT_PARAMETERS* parameters) {
    prvEvent(MiniportAdapterHandle, MINIPORT_EVENT_START, MINIPORT_EVENT_START_POINT);
    // Checked before the memory layer and the log are started, which is why this return needs no
    // unwind.
    if (parameters == nullptr) {
        prvEvent(MiniportAdapterHandle, MINIPORT_EVENT_NO_PARAMETERS, 185);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    OsMemInitialize();
    logAlloc();

    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG eventCode = 0;
    ULONG point = 0;
    // Only records the failure; each use must be followed by a break, or initialisation would
    // carry on.
    auto fail = [&](ULONG code, ULONG where, NDIS_STATUS s) {
        eventCode = code;
        point = where;
        status = s;
    };

    ADAPTER_CONTEXT* c = nullptr;
    ULONG* values = nullptr;
    REGISTRY_STRING_VALUE* strings = nullptr;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES* registration = nullptr;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* general = nullptr;
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* native = nullptr;
    NDIS_PNP_CAPABILITIES pnp;
    NdisZeroMemory(&pnp, sizeof pnp);
    NDIS_HANDLE configuration = nullptr;
    MDC_CONTEXT* collector = nullptr;

    do {
        OS_MEM_ALLOC(&c, sizeof(ADAPTER_CONTEXT), 0, ADAPTER_CONTEXT_TAG);
        if (c == nullptr) { fail(MINIPORT_EVENT_NO_RESOURCES, 202, STATUS_INSUFFICIENT_RESOURCES); break; }
        // The unwind relies on this zeroing: null MAC pointers and zero PAN fields mean there is
        // nothing of that kind to release.
        NdisZeroMemory(c, sizeof *c);
        OS_MEM_ALLOC(&values, MINIPORT_REG_COUNT * sizeof(ULONG), 0, MINIPORT_REG_VALUES_TAG);
        if (values == nullptr) { fail(MINIPORT_EVENT_NO_RESOURCES, 211, STATUS_INSUFFICIENT_RESOURCES); break; }
        NdisZeroMemory(values, MINIPORT_REG_COUNT * sizeof(ULONG));
        OS_MEM_ALLOC(&strings, MINIPORT_REG_STRING_COUNT * sizeof(REGISTRY_STRING_VALUE), 0,
                     MINIPORT_REG_STRINGS_TAG);
        if (strings == nullptr) { fail(MINIPORT_EVENT_NO_RESOURCES, 219, STATUS_INSUFFICIENT_RESOURCES); break; }
        NdisZeroMemory(strings, MINIPORT_REG_STRING_COUNT * sizeof(REGISTRY_STRING_VALUE));
        OS_MEM_ALLOC(&registration, sizeof *registration, 0, MINIPORT_REG_ATTRIBUTES_TAG);
        if (registration == nullptr) { fail(MINIPORT_EVENT_NO_RESOURCES, 227, STATUS_INSUFFICIENT_RESOURCES); break; }

        // Stored early because later steps, the attribute calls and the PAN port among them, reach
        // NDIS through this handle.
        c->adapterHandle = MiniportAdapterHandle;
        c->adapterLock = 0;
        MiniportChangeState(c, MINIPORT_STATE_INITIALIZING);

        NdisZeroMemory(registration, sizeof *registration);
        registration->Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                                NDIS_MINIPORT_ADAPTER_ATTRIBUTES_REVISION_1,
                                static_cast<USHORT>(sizeof *registration)};
        // From here on NDIS passes this pointer to the other handlers as their adapter context.
        // The registration attributes have to be set before the general ones further down.
        registration->MiniportAdapterContext = c;
        registration->AttributeFlags =
            NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE | NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER;
        registration->CheckForHangTimeInSeconds = CHECK_FOR_HANG_SECONDS;
        registration->InterfaceType = NdisInterfacePci;
        if (NdisMSetMiniportAttributes(MiniportAdapterHandle, reinterpret_cast<NDIS_MINIPORT_ADAPTER_ATTRIBUTES*>(
                                                          registration)) != NDIS_STATUS_SUCCESS) {
            fail(MINIPORT_EVENT_REFUSED, 262, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }

        NDIS_CONFIGURATION_OBJECT object;
        NdisZeroMemory(&object, sizeof object);
        object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                         NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
        object.NdisHandle = MiniportAdapterHandle;
        object.Flags = 0;
        if (NdisOpenConfigurationEx(&object, &configuration) != NDIS_STATUS_SUCCESS) {
            configuration = nullptr;
            fail(MINIPORT_EVENT_REFUSED, 279, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }
        if (configuration == nullptr) { fail(MINIPORT_EVENT_REFUSED, 286, STATUS_UNSUCCESSFUL); break; }
        // Lent to the layers for the time of initialisation only. The common exit closes the
        // handle and clears this field.
        c->configurationHandle = configuration;

        if (OsReadRegistryStringTable(configuration, g_miniportRegistryStringRows, strings,
                                      MINIPORT_REG_STRING_COUNT, MINIPORT_REG_STRING_COUNT) != STATUS_SUCCESS) {
            configuration = nullptr;  // the reader closed it
            c->configurationHandle = nullptr;
            fail(MINIPORT_EVENT_FAILED, 299, STATUS_UNSUCCESSFUL);
            break;
        }
        if (OsReadRegistryTable(configuration, values, MINIPORT_REG_COUNT, g_miniportRegistryRows,
                            MINIPORT_REG_COUNT) !=
            STATUS_SUCCESS) {
            // Unlike the failure above, the handle is still open here and is closed by the common
            // exit.
            fail(MINIPORT_EVENT_FAILED, 314, STATUS_UNSUCCESSFUL);
            break;
        }

        if (mdcInitialize() != STATUS_SUCCESS) { fail(MINIPORT_EVENT_REFUSED, 321, STATUS_INSUFFICIENT_RESOURCES); break; }
        mdcGetContext(&collector);

        // The debug settings and log levels are applied before any MAC layer is built, so they are
        // in force during its construction.
        DbgFlags = values[MINIPORT_REG_DBG_FLAGS];
        KWTModeEnabled = values[MINIPORT_REG_KWT_MODE_ENABLED] == 1 ? 1 : 0;
        logSetModuleLevelsFromString(collector, strings[MINIPORT_REG_LOG_LEVEL].text,
                                     strings[MINIPORT_REG_LOG_LEVEL].length);
        utilInitialize();

        if (adlInit(c) != NDIS_STATUS_SUCCESS) { fail(MINIPORT_EVENT_NO_RESOURCES, 345, STATUS_INSUFFICIENT_RESOURCES); break; }
        c->driverBuild = DRIVER_BUILD;
        c->driverVersion = DRIVER_VERSION;

        // The adaptation layer and the upper MAC come before the lower MAC. A failed build has
        // already undone itself, so the pointer is cleared to keep the unwind from releasing it
        // again.
        if (hmacAlMpInitialize(MiniportAdapterHandle, c, configuration) != STATUS_SUCCESS) {
            c->upperMac = nullptr;
            fail(MINIPORT_EVENT_NO_RESOURCES, 365, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }
        if (mmacAlMpInitialize(collector, c, configuration, parameters->AllocatedResources) !=
            STATUS_SUCCESS) {
            c->lowerMac = nullptr;
            fail(MINIPORT_EVENT_NO_RESOURCES, 377, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }
        if (mdcRegisterMinidumpCallback(values[MINIPORT_REG_MINIDUMP_CALLBACK_SUPPORTED] == 1 ? 1 : 0) !=
            STATUS_SUCCESS) {
            fail(MINIPORT_EVENT_NO_RESOURCES, 385, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }

        OS_MEM_ALLOC(&general, sizeof *general, 0, MINIPORT_GEN_ATTRIBUTES_TAG);
        if (general == nullptr) { fail(MINIPORT_EVENT_NO_RESOURCES, 399, STATUS_INSUFFICIENT_RESOURCES); break; }
        // Queries go through the driver's own OID path, which is why the attributes are set only
        // after both MAC layers are up.
        if (prvSetGeneralAttributes(c, general, &pnp) != NDIS_STATUS_SUCCESS) {
            fail(MINIPORT_EVENT_FAILED, 502, STATUS_UNSUCCESSFUL);
            break;
        }
        OS_MEM_ALLOC(&native, sizeof *native, 0, MINIPORT_NATIVE_ATTRIBUTES_TAG);
        if (native == nullptr) { fail(MINIPORT_EVENT_NO_RESOURCES, 511, STATUS_INSUFFICIENT_RESOURCES); break; }
        if (prvSetNativeAttributes(c, native) != NDIS_STATUS_SUCCESS) {
            fail(MINIPORT_EVENT_FAILED, 540, STATUS_UNSUCCESSFUL);
            break;
        }

        c->panPortNumber = 0;
        c->panPortActive = 0;
        NDIS_PORT port;
        NdisZeroMemory(&port, sizeof port);
        if (prvAllocatePanPort(&port, c) != NDIS_STATUS_SUCCESS) {
            fail(MINIPORT_EVENT_REFUSED, 554, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }
        // Number and active mark are each stored only after their step succeeded. If activation
        // fails, the unwind frees the port without trying to deactivate it.
        c->panPortNumber = port.PortCharacteristics.PortNumber;
        NET_PNP_EVENT_NOTIFICATION notification;
        NdisZeroMemory(&notification, sizeof notification);
        if (prvActivatePanPort(&port, &notification, c) != NDIS_STATUS_SUCCESS) {
            fail(MINIPORT_EVENT_REFUSED, 571, STATUS_INSUFFICIENT_RESOURCES);
            break;
        }
        c->panPortActive = 1;
    } while (false);

    // Reached on success and failure alike. The null tests cover the steps that were never
    // reached, and the handle is null when the string reader already closed it.
    if (general != nullptr) OS_MEM_FREE(general, sizeof *general, 0);
    if (native != nullptr) OS_MEM_FREE(native, sizeof *native, 0);
    if (values != nullptr) OS_MEM_FREE(values, MINIPORT_REG_COUNT * sizeof(ULONG), 0);
    if (strings != nullptr)
        OS_MEM_FREE(strings, MINIPORT_REG_STRING_COUNT * sizeof(REGISTRY_STRING_VALUE), 0);
    if (registration != nullptr) OS_MEM_FREE(registration, sizeof *registration, 0);
    if (configuration != nullptr) NdisCloseConfiguration(configuration);
    if (c != nullptr) c->configurationHandle = nullptr;

    if (status == NDIS_STATUS_SUCCESS) {
        // An NDIS 6 adapter starts out paused. Traffic begins only when NDIS calls
        // MiniportRestart.
        MiniportChangeState(c, MINIPORT_STATE_PAUSED);
        return NDIS_STATUS_SUCCESS;
    }
    // Logged with the code and point of the failure before the unwind, which frees the context.
    prvEvent(MiniportAdapterHandle, eventCode, point);
    prvUnwind(c);
    return status;
}

// Takes the adapter down in phases: both layers are halted, given time to settle, cleaned up, and
// only then destroyed. The PAN port and the adaptation layer go between cleanup and destruction,
// while the context and both MAC objects still exist.
void MiniportHaltEx(NDIS_HANDLE adapterContext, NDIS_HALT_ACTION) {
    ADAPTER_CONTEXT* c = prvContext(adapterContext);
    if (c == nullptr) {
        LOG_TRACE();
        logFree();
        OsMemRelease();
        return;
    }
    hmacAlMpHalt(c->upperMac);
    mmacAlMpHalt(c->lowerMac);
    // Waits 200 ms, since NdisMSleep counts in microseconds, and needs PASSIVE_LEVEL.
    NdisMSleep(HALT_SETTLE_US);
    // Cleanup and destruction run lower MAC first, the reverse of the order in which
    // initialisation built the layers.
    mmacAlMpCleanup(c->lowerMac);
    hmacAlMpCleanup(c->upperMac);
    if (c->panPortActive) prvDeActivatePanPort(c);
    // Tested separately from the active mark: a port whose deactivation failed still has its
    // number freed.
    if (c->panPortNumber != 0) prvFreePanPort(c);
    mdcDeRegisterMinidumpCallback();
    adlFree(c);
    mmacAlMpDestruct(c->lowerMac);
    c->lowerMac = nullptr;
    hmacAlMpDestruct(c->upperMac);
    c->upperMac = nullptr;
    OS_MEM_FREE(c, sizeof(ADAPTER_CONTEXT), 0);
    logFree();
    OsMemRelease();
}

// ---- PAN port ---------------------------------------------------------------------------

NDIS_STATUS prvAllocatePanPort(NDIS_PORT* port, ADAPTER_CONTEXT* c) {
    NdisZeroMemory(port, sizeof *port);
    NDIS_PORT_CHARACTERISTICS& pc = port->PortCharacteristics;
    pc.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_PORT_CHARACTERISTICS_REVISION_1,
                 static_cast<USHORT>(sizeof(NDIS_PORT_CHARACTERISTICS))};
    pc.Flags = 0;
    pc.Type = 0;
    pc.MediaConnectState = 0;
    pc.XmitLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    pc.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    // NDIS writes the new port number into these characteristics. The caller reads it from there,
    // and the activation that follows uses the same structure.
    const NDIS_STATUS s = NdisMAllocatePort(c->adapterHandle, &pc);
    if (s != NDIS_STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// The notification itself carries port number 0; the port being activated is described by the
// NDIS_PORT in the event buffer. The caller must keep both structures alive during the call.
NDIS_STATUS prvActivatePanPort(NDIS_PORT* port, NET_PNP_EVENT_NOTIFICATION* n, ADAPTER_CONTEXT* c) {
    NdisZeroMemory(n, sizeof *n);
    n->Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(sizeof(NET_PNP_EVENT_NOTIFICATION))};
    n->PortNumber = 0;
    n->NetPnPEvent.NetEvent = NetEventPortActivation;
    n->NetPnPEvent.Buffer = port;
    n->NetPnPEvent.BufferLength = sizeof(NDIS_PORT);
    const NDIS_STATUS s = NdisMNetPnPEvent(c->adapterHandle, n);
    if (s != NDIS_STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NDIS_STATUS prvDeActivatePanPort(ADAPTER_CONTEXT* c) {
    NET_PNP_EVENT_NOTIFICATION n;
    NdisZeroMemory(&n, sizeof n);
    n.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(sizeof(NET_PNP_EVENT_NOTIFICATION))};
    n.PortNumber = 0;
    // Deactivation takes port numbers rather than an NDIS_PORT, so the buffer is this one local
    // number.
    NDIS_PORT_NUMBER number = c->panPortNumber;
    n.NetPnPEvent.NetEvent = NetEventPortDeactivation;
    n.NetPnPEvent.Buffer = &number;
    n.NetPnPEvent.BufferLength = sizeof number;
    const NDIS_STATUS s = NdisMNetPnPEvent(c->adapterHandle, &n);
    if (s == NDIS_STATUS_SUCCESS)
        c->panPortActive = 0;
    else
        LOG_TRACE();
    return s;
}

NDIS_STATUS prvFreePanPort(ADAPTER_CONTEXT* c) {
    const NDIS_STATUS s = NdisMFreePort(c->adapterHandle, c->panPortNumber);
    if (s != NDIS_STATUS_SUCCESS) LOG_TRACE();
    // Cleared even when NDIS refuses, so the same port is not freed a second time.
    c->panPortNumber = 0;
    return s;
}

// ---- Run-time entry points ---------------------------------------------------------------

void MiniportSendNetBufferList(NDIS_HANDLE adapterContext, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER,
                               ULONG sendFlags) {
    // Sends are accepted only in the running state with an upper MAC present. Otherwise every list
    // is completed on the spot, because NDIS expects each list it hands over to come back exactly
    // once.
    ADAPTER_CONTEXT* c = prvContext(adapterContext);
    if (c == nullptr || lists == nullptr) {
        UTIL_ASSERT(c != nullptr && lists != nullptr);
        return;
    }
    SEND_LIST_RECORD record;
    NdisZeroMemory(&record, sizeof record);
    ULONG count = 0;
    // The status is preset to success and the chain counted while it still belongs to this
    // function. After the hand-over to the upper MAC the links may no longer be followed.
    for (NET_BUFFER_LIST* l = lists; l != nullptr; l = NET_BUFFER_LIST_NEXT_NBL(l)) {
        NET_BUFFER_LIST_STATUS(l) = NDIS_STATUS_SUCCESS;
        ++count;
    }
    record.first = lists;
    record.current = lists;
    record.count = count;
    record.dispatchLevel = static_cast<UCHAR>(sendFlags & NDIS_SEND_FLAGS_DISPATCH_LEVEL);

    MIB_ORD_TBL* ordinals = MiniportUpperOrdinals(c->upperMac);
    // State test and guard increment happen under one hold of the lock, and MiniportPause changes
    // the state under the same lock. Either this send sees the pause and gives the lists back, or
    // the pause sees a pending count above zero.
    prvLock(c);
    const bool running = c->miniportState == MINIPORT_STATE_RUNNING;
    if (!running || c->upperMac == nullptr) {
        prvUnlock(c);
        // Completed outside the adapter lock, at the caller's level; without
        // an upper MAC to take them, failed.
        const NDIS_STATUS status = running ? NDIS_STATUS_FAILURE : NDIS_STATUS_PAUSED;
        const ULONG flags = record.dispatchLevel ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
        NET_BUFFER_LIST* l = lists;
        while (l != nullptr) {
            // Read before the completion, since the list belongs to NDIS again afterwards. Each
            // list is unlinked and completed singly.
            NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(l);
            NET_BUFFER_LIST_NEXT_NBL(l) = nullptr;
            NET_BUFFER_LIST_STATUS(l) = status;
            NdisMSendNetBufferListsComplete(c->adapterHandle, l, flags);
            l = next;
        }
        return;
    }
    // The guard keeps a concurrent pause waiting until the lists are counted.
    mibOrdTblInterlockedIncrement(ordinals, MIB_ORD_PENDING_SENDS, 1, nullptr);
    prvUnlock(c);
    // With three lists the counter goes from 1 for the guard to 4. It comes back to zero only when
    // all three are completed and the guard is dropped.
    mibOrdTblInterlockedIncrement(ordinals, MIB_ORD_PENDING_SENDS, count, nullptr);
    hmacAlMpSendPackets(c->upperMac, record);
    // Drops the guard. This may be the decrement that reaches zero, because lists can be completed
    // during the send call, so a waiting pause is checked next.
    mibOrdTblInterlockedDecrementIfNonZero(ordinals, MIB_ORD_PENDING_SENDS, nullptr);
    MiniportCheckPauseComplete(c);
}

// Gives receive lists back after the protocols are done with them. An atomic exchange on each
// list's state settles whether this side or the indicating side reclaims it, since a return can
// overtake the end of the indication.
void MiniportReturnNetBufferLists(NDIS_HANDLE adapterContext, NET_BUFFER_LIST* lists, ULONG) {
    ADAPTER_CONTEXT* c = prvContext(adapterContext);
    if (c == nullptr || lists == nullptr) return;
    MIB_ORD_TBL* ordinals = MiniportUpperOrdinals(c->upperMac);
    // NDIS may chain the lists of several indications: each is returned alone.
    NET_BUFFER_LIST* list = lists;
    while (list != nullptr) {
        // Read first: once returned to the upper MAC, the list may be reused and its link changed.
        NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(list);
        NET_BUFFER_LIST_NEXT_NBL(list) = nullptr;
        auto* node = static_cast<HMAC_RX_PACKET*>(mpdlGetPacketContext(list));
        // The value the exchange found: while the indication is still under
        // way this side marks the list returned and the indication reclaims
        // it; once it is over (or for a list that always comes back through
        // the upper MAC) the upper MAC reclaims it. A list found already
        // returned is counted as a bad state, not reclaimed twice.
        LONG state = HMAC_RX_STATE_RETURNED;  // no descriptor: a bad state too
        if (node != nullptr)
            state = InterlockedCompareExchange(&node->state, HMAC_RX_STATE_RETURNED, HMAC_RX_STATE_INDICATING);
        if (state == HMAC_RX_STATE_INDICATED || state == HMAC_RX_STATE_UPPER_RETURN) {
            hmacAlMpReturnPacket(c->upperMac, list);
        } else if (state != HMAC_RX_STATE_INDICATING) {
            UTIL_ASSERT(false);
            mibOrdTblInterlockedIncrement(ordinals, MIB_ORD_RETURN_BAD_STATE_COUNT, 1, nullptr);
        }
        // The count drops once for each list returned, whichever side reclaims it, because it
        // measures what NDIS still holds.
        mibOrdTblInterlockedDecrementIfNonZero(ordinals, MIB_ORD_PENDING_RECEIVES, nullptr);
        list = next;
    }
    MiniportCheckPauseComplete(c);
}

// Sends are never cancelled.
void MiniportCancelSend(NDIS_HANDLE, PVOID) {}

void MiniportCancelOidRequest(NDIS_HANDLE, PVOID) {}

// Waits briefly for outstanding lists, then falls back to asynchronous completion. The state
// becomes pausing at once, which turns away new sends, so the counters can only drain on the send
// side.
NDIS_STATUS MiniportPause(NDIS_HANDLE adapterContext, NDIS_MINIPORT_PAUSE_PARAMETERS*) {
    ADAPTER_CONTEXT* c = prvContext(adapterContext);
    MIB_ORD_TBL* ordinals = MiniportUpperOrdinals(c->upperMac);
    prvLock(c);
    if (c->miniportState == MINIPORT_STATE_PAUSED) {
        prvUnlock(c);
        return NDIS_STATUS_SUCCESS;
    }
    prvChangeStateLocked(c, MINIPORT_STATE_PAUSING);
    // At most ten rounds with a requested sleep of 10 microseconds each. The lock is held at the
    // top of each round and again after the loop.
    for (ULONG poll = 0; poll < PAUSE_POLLS; ++poll) {
        const ULONG sends = prvGetOrdinal(ordinals, MIB_ORD_PENDING_SENDS);
        const ULONG receives = prvGetOrdinal(ordinals, MIB_ORD_PENDING_RECEIVES);
        if (sends == 0 && receives == 0) {
            // The counters were read under the same hold of the lock, so no send can slip in
            // between the check and this change.
            prvChangeStateLocked(c, MINIPORT_STATE_PAUSED);
            prvUnlock(c);
            return NDIS_STATUS_SUCCESS;
        }
        prvUnlock(c);
        // The flush runs a lower-MAC flow that sends a host command: never
        // under the adapter lock. Sends are flushed too: a frame held in a
        // queue (a peer asleep, a queue stuck) would keep the pause for ever.
        if (receives != 0 || sends != 0) {
            ULONG read = 0;
            ULONG needed = 0;
            hmacAlPtSetInformation(c->upperMac, OID_ZWLAN_TX_FLUSH, nullptr, 0, &read, &needed);
        }
        // Sleeping requires PASSIVE_LEVEL and gives the completions a chance to run, so it happens
        // with the adapter lock released.
        NdisMSleep(PAUSE_POLL_US);
        prvLock(c);
    }
    // Still owning lists: the pause completes when the last one comes back.
    mibOrdTblInterlockedIncrement(ordinals, MIB_ORD_PAUSE_TIMEOUT_COUNT, 1, nullptr);
    // Marks that a pause is waiting, for the send and return paths that call
    // MiniportCheckPauseComplete after lowering a counter. Set before the lock is dropped and the
    // check repeated; in the other order, a last list coming back in between would go unnoticed.
    InterlockedExchange(&c->pausePending, 1);
    prvUnlock(c);
    MiniportCheckPauseComplete(c);  // the last list may have come back meanwhile
    return NDIS_STATUS_PENDING;
}

NDIS_STATUS MiniportRestart(NDIS_HANDLE adapterContext, NDIS_MINIPORT_RESTART_PARAMETERS*) {
    ADAPTER_CONTEXT* c = prvContext(adapterContext);
    // Sends are accepted only once the state is running, so those arriving while the upper MAC
    // restarts are completed with NDIS_STATUS_PAUSED.
    MiniportChangeState(c, MINIPORT_STATE_RESTARTED);
    hmacAlMpRestart(c->upperMac);
    MiniportChangeState(c, MINIPORT_STATE_RUNNING);
    return NDIS_STATUS_SUCCESS;
}

// Resets the upper MAC first, then the lower one, and normally returns pending. The completion
// arrives through another path, so the pending mark, the watchdog and the addressing flag are all
// set before the lower MAC is started.
NDIS_STATUS MiniportResetEx(NDIS_HANDLE adapterContext, BOOLEAN* addressingReset) {
    ADAPTER_CONTEXT* c = prvContext(adapterContext);
    if (c == nullptr || addressingReset == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time is in 100 ns units, so dividing by 10000 gives milliseconds. Kept in 32 bits,
    // the value wraps after about 49.7 days.
    c->lastResetTime = static_cast<ULONG>(now.QuadPart / 10000);
    ++c->resetCount;
    if (fpIsResetDisabled(c->upperMac)) return NDIS_STATUS_SUCCESS;
    *addressingReset = TRUE;
    // Pending before the MAC layers start: their completion may come on
    // another processor, or inside the calls, before they return.
    InterlockedExchange(&c->resetPending, 1);
    NTSTATUS s = hmacAlMpReset(c->upperMac);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        // The lower MAC has not been touched yet and the watchdog is not armed, so withdrawing the
        // pending mark is all there is to undo.
        InterlockedExchange(&c->resetPending, 0);
        return s;
    }
    // Armed before the lower MAC's reset: every completion cancels it, and one
    // that came first would otherwise leave it to fail a reset that worked.
    hmacAlPostResetWD(c->upperMac);
    s = mmacAlMpReset(c->lowerMac);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        // Returned to NDIS, which then holds nothing pending; the upper MAC
        // began its reset: end it as one without a hardware reset (which also
        // cancels the watchdog), or it refuses every later reset.
        InterlockedExchange(&c->resetPending, 0);
        hmacAlPtResetComplete(c->upperMac, STATUS_HSYS_NO_HW_RESET);
        return s;
    }
    return NDIS_STATUS_PENDING;
}

// NDIS calls this periodically and answers TRUE with a reset. Both layers are asked before any
// suppression is considered, so their own checks run each time, even when the result is then
// ignored.
BOOLEAN MiniportCheckForHangEx(NDIS_HANDLE adapterContext) {
    ADAPTER_CONTEXT* c = prvContext(adapterContext);
    const BOOLEAN upper = hmacAlMpCheckForHang(c->upperMac);
    const BOOLEAN lower = mmacAlMpCheckForHang(c->lowerMac);
    prvLock(c);
    const bool noHang = c->noHang != 0;
    prvUnlock(c);
    // The debug flag and the adapter's noHang setting override everything below, including an
    // earlier failed reset.
    if ((DbgFlags & DBG_FLAG_NO_HANG_CHECK) != 0 || noHang) return FALSE;
    // A NIC whose last reset failed is reported until a reset brings it back.
    if (InterlockedCompareExchange(&c->resetFailed, 0, 0) != 0) return TRUE;
    return (upper || lower) ? TRUE : FALSE;
}

void MiniportDevicePnPEventNotify(NDIS_HANDLE adapterContext, NET_DEVICE_PNP_EVENT* event) {
    ADAPTER_CONTEXT* c = prvContext(adapterContext);
    if (c == nullptr || event == nullptr) return;
    mmacAlMpDevicePnPEventNotify(c->lowerMac, event->DevicePnPEvent, event->InformationBuffer,
                                 event->InformationBufferLength);
}

// Two separate paths: a bug check does the bare minimum, while an ordinary shutdown quiets the
// lower MAC and then the NIC before it records the state. The context and the layers are not freed
// in either case.
void MiniportShutdownEx(NDIS_HANDLE adapterContext, NDIS_SHUTDOWN_ACTION action) {
    ADAPTER_CONTEXT* c = prvContext(adapterContext);
    if (c == nullptr) return;
    if (action == NdisShutdownBugCheck) {
        // HIGH_LEVEL, the system stopping: no NDIS call, lock, allocation or
        // flow; the NIC is only quieted. The dump collector stays registered:
        // the bug check's dump still asks it for its data.
        if (c->tesk != nullptr) teskBugCheckShutdown(c->tesk);
        return;
    }
    mmacAlMpShutdown(c->lowerMac);
    if (c->tesk != nullptr) teskShutdown(c->tesk);
    MiniportChangeState(c, MINIPORT_STATE_SHUTDOWN);
    mdcDeRegisterMinidumpCallback();
}

void MiniportGetNicBufferCounts(ADAPTER_CONTEXT* c, ULONG* transmitCount, ULONG* receiveCount) {
    *transmitCount = 0;
    *receiveCount = 0;
    // Evaluated left to right, so the NIC layer is asked only when it exists. The outputs are
    // cleared before this test, so both pointers must be valid even when the context is null.
    if (c == nullptr || c->tesk == nullptr || teskGetQueueSizes(c->tesk, transmitCount, receiveCount) !=
                                                  STATUS_SUCCESS)
        LOG_TRACE();
}
