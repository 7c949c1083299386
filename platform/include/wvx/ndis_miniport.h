// The NDIS 6 miniport interface: driver registration, the adapter's
// attributes, initialise, pause and restart parameters, ports and their
// notifications, and the completions a miniport reports.
#pragma once

#include "wvx/dot11.h"
#include "wvx/nbl.h"
#include "wvx/ndis.h"
#include "wvx/ndis_hw.h"
#include "wvx/ndisoid.h"

extern "C++" {

// The system's object for a loaded driver; only its address matters here.
struct DRIVER_OBJECT {
    PVOID DriverExtension;
};

using NDIS_HALT_ACTION = ULONG;
// The action codes are plain ULONG constants rather than an enum, so their width stays at four
// bytes whatever compiler builds the driver. A switch over them gets no help from the compiler
// when a case is left out.
constexpr NDIS_HALT_ACTION NdisHaltDeviceDisabled = 0;
constexpr NDIS_HALT_ACTION NdisHaltDeviceInstanceDeInitialized = 1;
constexpr NDIS_HALT_ACTION NdisHaltDevicePoweredDown = 2;
// The device has already left the bus when this is the reason, so a halt handler can still free
// memory and handles but cannot count on register reads or on the hardware answering.
constexpr NDIS_HALT_ACTION NdisHaltDeviceSurpriseRemoved = 3;

using NDIS_SHUTDOWN_ACTION = ULONG;
constexpr NDIS_SHUTDOWN_ACTION NdisShutdownPowerOff = 0;
// A bug check calls the shutdown handler while the system is going down at raised IRQL. The
// handler can quiet the hardware there, but must not wait, take locks or free resources.
constexpr NDIS_SHUTDOWN_ACTION NdisShutdownBugCheck = 1;

// ---- Initialise, pause and restart parameters -----------------------------------------
// The pause and restart parameters have no object type of their own: their
// headers carry NDIS_OBJECT_TYPE_DEFAULT.
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS = 0x81;
// Revision numbers go into the object header together with the object type and the structure size.
// NDIS uses the three to tell which layout it is looking at, so a revision and its size constant
// have to change together.
constexpr UCHAR NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1 = 1;
constexpr UCHAR NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1 = 1;
constexpr UCHAR NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1 = 1;

// Declared without a body because this header only holds pointers to these types. Code that
// includes nothing more can pass the pointers on but cannot dereference them or take a sizeof.
struct NDIS_PORT_AUTHORIZATION_PARAMETERS;
struct NDIS_PCI_DEVICE_CUSTOM_PROPERTIES;
struct NDIS_RESTART_ATTRIBUTES;

struct NDIS_MINIPORT_INIT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    // Points to a variable-length list: its Count field gives the number of descriptors, while the
    // declared array has one. A loop must run to Count, and sizeof on the list type covers the
    // first descriptor only.
    NDIS_RESOURCE_LIST* AllocatedResources;
    NDIS_HANDLE IMDeviceInstanceContext;
    NDIS_HANDLE MiniportAddDeviceContext;
    ULONG IfIndex;
    // The explicit alignment holds even on a 32-bit ABI that would align 64-bit integers inside a
    // struct to 4. On 64-bit builds IfIndex ends at 36, so four bytes of padding bring this field
    // to 40.
    alignas(8) ULONGLONG NetLuid;
    NDIS_PORT_AUTHORIZATION_PARAMETERS* DefaultPortAuthStates;
    NDIS_PCI_DEVICE_CUSTOM_PROPERTIES* PciDeviceCustomProperties;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
// These checks pin the binary layout shared with NDIS. With 4-byte pointers, the header and Flags
// take 8 bytes, three pointer-sized fields and IfIndex reach 24, NetLuid ends at 32, and two more
// pointers give 40. A reordered or resized field stops the build instead of shifting what is read
// at run time.
static_assert(sizeof(NDIS_MINIPORT_INIT_PARAMETERS) == 40);
static_assert(offsetof(NDIS_MINIPORT_INIT_PARAMETERS, AllocatedResources) == 8);
static_assert(offsetof(NDIS_MINIPORT_INIT_PARAMETERS, NetLuid) == 24);
static_assert(offsetof(NDIS_MINIPORT_INIT_PARAMETERS, PciDeviceCustomProperties) == 36);
#else
static_assert(sizeof(NDIS_MINIPORT_INIT_PARAMETERS) == 64);
static_assert(offsetof(NDIS_MINIPORT_INIT_PARAMETERS, AllocatedResources) == 8);
static_assert(offsetof(NDIS_MINIPORT_INIT_PARAMETERS, NetLuid) == 40);
static_assert(offsetof(NDIS_MINIPORT_INIT_PARAMETERS, PciDeviceCustomProperties) == 56);
#endif

// Pausing is finished only once outstanding sends are completed and received lists handed up have
// come back. A handler that cannot finish at once returns NDIS_STATUS_PENDING and later calls
// NdisMPauseComplete.
struct NDIS_MINIPORT_PAUSE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG PauseReason;
};
static_assert(sizeof(NDIS_MINIPORT_PAUSE_PARAMETERS) == 12);
static_assert(offsetof(NDIS_MINIPORT_PAUSE_PARAMETERS, PauseReason) == 8);

// The pointer sits between the 4-byte header and Flags, so the layout differs by ABI. On 64-bit
// the pointer starts at 8, Flags at 16, and four bytes of tail padding round the 20 bytes up to
// 24.
struct NDIS_MINIPORT_RESTART_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    NDIS_RESTART_ATTRIBUTES* RestartAttributes;
    ULONG Flags;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NDIS_MINIPORT_RESTART_PARAMETERS) == 12);
static_assert(offsetof(NDIS_MINIPORT_RESTART_PARAMETERS, Flags) == 8);
#else
static_assert(sizeof(NDIS_MINIPORT_RESTART_PARAMETERS) == 24);
static_assert(offsetof(NDIS_MINIPORT_RESTART_PARAMETERS, Flags) == 16);
#endif

// ---- Driver registration --------------------------------------------------------------
using MINIPORT_INITIALIZE_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniportAdapterHandle,
                                                    NDIS_HANDLE miniportDriverContext,
                                                    NDIS_MINIPORT_INIT_PARAMETERS* parameters);
using MINIPORT_HALT_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext, NDIS_HALT_ACTION action);
using MINIPORT_UNLOAD_HANDLER = void (*)(DRIVER_OBJECT* driverObject);
using MINIPORT_PAUSE_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniportAdapterContext,
                                               NDIS_MINIPORT_PAUSE_PARAMETERS* parameters);
using MINIPORT_RESTART_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniportAdapterContext,
                                                 NDIS_MINIPORT_RESTART_PARAMETERS* parameters);
using MINIPORT_OID_REQUEST_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniportAdapterContext,
                                                     NDIS_OID_REQUEST* request);
using MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext,
                                                        NET_BUFFER_LIST* lists,
                                                        NDIS_PORT_NUMBER port, ULONG sendFlags);
using MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext,
                                                          NET_BUFFER_LIST* lists,
                                                          ULONG returnFlags);
using MINIPORT_CANCEL_SEND_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext, PVOID cancelId);
using MINIPORT_CHECK_FOR_HANG_HANDLER = BOOLEAN (*)(NDIS_HANDLE miniportAdapterContext);
using MINIPORT_RESET_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniportAdapterContext,
                                               BOOLEAN* addressingReset);
// Declared ahead of its definition near the end of this header because the PnP notification
// handler type just below needs the name for a pointer parameter.
struct NET_DEVICE_PNP_EVENT;
using MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext,
                                                          NET_DEVICE_PNP_EVENT* event);
using MINIPORT_SHUTDOWN_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext,
                                           NDIS_SHUTDOWN_ACTION action);
using MINIPORT_CANCEL_OID_REQUEST_HANDLER = void (*)(NDIS_HANDLE miniportAdapterContext,
                                                     PVOID requestId);
using MINIPORT_SET_OPTIONS_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE driverHandle,
                                                     NDIS_HANDLE driverContext);

constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS = 0x8A;
constexpr UCHAR NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 = 1;

// The set-options, initialise and unload handlers work at driver level. The other twelve receive
// the adapter context, which is the pointer the miniport supplied in its registration attributes,
// so that context must stay valid until halt is done.
struct NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    // Four single-byte version fields fill offsets 4 to 7, right after the header, which puts
    // Flags at 8 with no padding. The NDIS version here states which interface version the
    // miniport is written to, separate from the driver's own version.
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UCHAR MajorDriverVersion;
    UCHAR MinorDriverVersion;
    ULONG Flags;
    MINIPORT_SET_OPTIONS_HANDLER SetOptionsHandler;
    MINIPORT_INITIALIZE_HANDLER InitializeHandlerEx;
    MINIPORT_HALT_HANDLER HaltHandlerEx;
    MINIPORT_UNLOAD_HANDLER UnloadHandler;
    MINIPORT_PAUSE_HANDLER PauseHandler;
    MINIPORT_RESTART_HANDLER RestartHandler;
    // A request that cannot be answered at once is left pending and completed later. Until then
    // the request structure still belongs to the miniport and must be completed exactly once.
    MINIPORT_OID_REQUEST_HANDLER OidRequestHandler;
    // The handler returns nothing, so a refusal travels in the status of each list. The miniport
    // holds the whole chain until it completes the lists back to NDIS, including those refused
    // with NDIS_STATUS_PAUSED.
    MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER SendNetBufferListsHandler;
    // Gives back lists the miniport indicated earlier as received. Their buffers may be reused
    // only after they arrive here, and a pause has to wait for them.
    MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER ReturnNetBufferListsHandler;
    MINIPORT_CANCEL_SEND_HANDLER CancelSendHandler;
    MINIPORT_CHECK_FOR_HANG_HANDLER CheckForHangHandlerEx;
    MINIPORT_RESET_HANDLER ResetHandlerEx;
    MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER DevicePnPEventNotifyHandler;
    MINIPORT_SHUTDOWN_HANDLER ShutdownHandlerEx;
    MINIPORT_CANCEL_OID_REQUEST_HANDLER CancelOidRequestHandler;
};
// Goes into the Size field of the header. Since it is sizeof the whole record, adding a handler
// changes the size announced under revision 1, and the checks below then fail.
constexpr USHORT NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 =
    sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS);
#if UINTPTR_MAX == 0xFFFFFFFFu
// Fifteen handler pointers follow the fixed part: 12 + 15 * 4 = 72 with 4-byte pointers. On
// 64-bit, Flags ends at 12, padding moves the first pointer to 16, and 16 + 15 * 8 = 136.
static_assert(sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS) == 72);
static_assert(offsetof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, SetOptionsHandler) == 12);
#else
static_assert(sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS) == 136);
static_assert(offsetof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, SetOptionsHandler) == 16);
#endif

// On success the handle is written through the last parameter. It is what
// NdisMDeregisterMiniportDriver takes, so the driver has to keep it until unload. After a failed
// registration there is nothing to deregister.
NDIS_STATUS NdisMRegisterMiniportDriver(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath,
                                        NDIS_HANDLE miniportDriverContext,
                                        NDIS_MINIPORT_DRIVER_CHARACTERISTICS* characteristics,
                                        NDIS_HANDLE* ndisMiniportDriverHandle);
void NdisMDeregisterMiniportDriver(NDIS_HANDLE ndisMiniportDriverHandle);

// ---- Adapter attributes -----------------------------------------------------------------
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES = 0x9E;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES = 0x9F;
constexpr UCHAR NDIS_MINIPORT_ADAPTER_ATTRIBUTES_REVISION_1 = 1;

// Attribute flags are single bits meant to be combined with OR: a bus-mastering hardware device
// carries 0x01 | 0x40 = 0x41.
constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE = 0x00000001;
constexpr ULONG NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER = 0x00000040;
constexpr ULONG NdisInterfacePci = 5;

struct NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    // NDIS hands this pointer back as miniportAdapterContext in the adapter-level handlers, so it
    // has to be set before any of them can find the adapter's state.
    NDIS_HANDLE MiniportAdapterContext;
    ULONG AttributeFlags;
    // Zero leaves the interval between hang checks at the NDIS default rather than turning the
    // checks off.
    UINT CheckForHangTimeInSeconds;
    ULONG InterfaceType;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) == 20);
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, InterfaceType) == 16);
#else
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) == 32);
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, InterfaceType) == 24);
#endif

constexpr ULONG NDIS_MAX_PHYS_ADDRESS_LENGTH = 32;

// The three wake-up fields hold device power states: the lowest state from which that kind of
// event can still wake the system. Zero, the unspecified state, means that kind of wake-up is not
// supported.
struct NDIS_PNP_CAPABILITIES {
    ULONG Flags;
    ULONG MinMagicPacketWakeUp;
    ULONG MinPatternWakeUp;
    ULONG MinLinkChangeWakeUp;
};
static_assert(sizeof(NDIS_PNP_CAPABILITIES) == 16);

// A wake-up pattern: this header, the mask right after it, the pattern at its offset.
struct NDIS_PM_PACKET_PATTERN {
    ULONG Priority;
    ULONG Reserved;
    // Counts mask bytes, where each mask bit stands for one pattern byte. A 16-byte mask therefore
    // covers up to 128 pattern bytes and occupies offsets 24 to 39, so the pattern cannot start
    // before offset 40.
    ULONG MaskSize;
    ULONG PatternOffset;
    ULONG PatternSize;
    ULONG PatternFlags;
};
static_assert(sizeof(NDIS_PM_PACKET_PATTERN) == 24);
// The value is one more than the digit in the name, because the enumeration starts with
// unspecified at 0 and D0 at 1. Writing 3 would mean D2.
constexpr ULONG NDIS_DEVICE_STATE_D3 = 4;

struct NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG MediaType;
    ULONG PhysicalMediumType;
    ULONG MtuSize;
    // MtuSize ends at 20, so the alignment inserts four bytes and the speeds start at 24 on both
    // ABIs. Without alignas, an ABI that aligns 64-bit integers to 4 would place them at 20 and
    // shift the rest.
    alignas(8) ULONGLONG MaxXmitLinkSpeed;
    alignas(8) ULONGLONG XmitLinkSpeed;
    alignas(8) ULONGLONG MaxRcvLinkSpeed;
    alignas(8) ULONGLONG RcvLinkSpeed;
    ULONG MediaConnectState;
    ULONG MediaDuplexState;
    ULONG LookaheadSize;
    NDIS_PNP_CAPABILITIES* PowerManagementCapabilities;
    ULONG MacOptions;
    ULONG SupportedPacketFilters;
    ULONG MaxMulticastListSize;
    // Tells how many leading bytes of the two address arrays count; an 802.11 address uses 6 of
    // the 32. The arrays keep their full size regardless, so the fields after them never move.
    USHORT MacAddressLength;
    UCHAR PermanentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    PVOID RecvScaleCapabilities;
    ULONG AccessType;
    ULONG DirectionType;
    ULONG ConnectionType;
    USHORT IfType;
    BOOLEAN IfConnectorPresent;
    ULONG SupportedStatistics;
    ULONG SupportedPauseFunctions;
    ULONG DataBackFillSize;
    ULONG ContextBackFillSize;
    NDIS_OID* SupportedOidList;
    // To get the number of OIDs, divide by sizeof(NDIS_OID): a list of 40 four-byte OIDs is
    // reported as 160. Passing the element count instead would cut the list to a quarter.
    ULONG SupportedOidListLength;  // bytes
    ULONG AutoNegotiationFlags;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) == 200);
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, SupportedOidList) == 188);
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, RecvScaleCapabilities) == 152);
#else
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) == 216);
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, SupportedOidList) == 200);
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, RecvScaleCapabilities) == 160);
#endif
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, MaxXmitLinkSpeed) == 24);
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, LookaheadSize) == 64);

// Any of the attribute blocks; the header says which.
union NDIS_MINIPORT_ADAPTER_ATTRIBUTES {
    // The registration and general blocks also begin with this header, so reading it through the
    // union is enough to select the member. The union is as large as its largest block; the size
    // in the header must describe the block actually filled in.
    NDIS_OBJECT_HEADER Header;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES RegistrationAttributes;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES GeneralAttributes;
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Native_802_11_Attributes;
};

// Called more than once during initialisation, with one block per call. Registration attributes go
// first, since NDIS needs the adapter context and flags before the miniport claims hardware
// resources; the general attributes follow once the hardware's capabilities and address are known.
NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE miniportAdapterHandle,
                                       NDIS_MINIPORT_ADAPTER_ATTRIBUTES* attributes);

// ---- Ports -----------------------------------------------------------------------------
constexpr UCHAR NDIS_PORT_CHARACTERISTICS_REVISION_1 = 1;
// All 64 bits set, so it is also the largest possible value. Compare against it before doing
// arithmetic or taking a maximum over speeds.
constexpr ULONGLONG NDIS_LINK_SPEED_UNKNOWN = ~0ull;

struct NDIS_PORT_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    // Filled in by NDIS when NdisMAllocatePort succeeds, so the caller reads the new port's number
    // from here. Port 0 is the default port, which exists without being allocated.
    NDIS_PORT_NUMBER PortNumber;
    ULONG Flags;
    ULONG Type;
    ULONG MediaConnectState;
    alignas(8) ULONGLONG XmitLinkSpeed;
    alignas(8) ULONGLONG RcvLinkSpeed;
    ULONG Direction;
    ULONG SendControlState;
    ULONG RcvControlState;
    ULONG SendAuthorizationState;
    ULONG RcvAuthorizationState;
};
static_assert(sizeof(NDIS_PORT_CHARACTERISTICS) == 64);
static_assert(offsetof(NDIS_PORT_CHARACTERISTICS, XmitLinkSpeed) == 24);
static_assert(offsetof(NDIS_PORT_CHARACTERISTICS, RcvAuthorizationState) == 56);

// A link in a chain of ports, ended by a null Next. The four pointers take 16 or 32 bytes, and the
// 64-byte characteristics are embedded after them rather than pointed to.
struct NDIS_PORT {
    NDIS_PORT* Next;
    PVOID NdisReserved;
    PVOID MiniportReserved;
    PVOID ProtocolReserved;
    NDIS_PORT_CHARACTERISTICS PortCharacteristics;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NDIS_PORT) == 80);
static_assert(offsetof(NDIS_PORT, PortCharacteristics) == 16);
#else
static_assert(sizeof(NDIS_PORT) == 96);
static_assert(offsetof(NDIS_PORT, PortCharacteristics) == 32);
#endif

using NET_PNP_EVENT_CODE = ULONG;
// The two events read their buffer differently: activation passes a chain of NDIS_PORT structures,
// deactivation an array of port numbers.
constexpr NET_PNP_EVENT_CODE NetEventPortActivation = 10;
constexpr NET_PNP_EVENT_CODE NetEventPortDeactivation = 11;

struct NET_PNP_EVENT {
    NET_PNP_EVENT_CODE NetEvent;
    PVOID Buffer;
    ULONG BufferLength;
    // The four reserved arrays hold 16 pointer-sized values, 64 or 128 bytes, and make up most of
    // the structure. Zero the whole structure before filling in the event so they do not carry
    // stack contents.
    ULONG_PTR NdisReserved[4];
    ULONG_PTR TransportReserved[4];
    ULONG_PTR TdiReserved[4];
    ULONG_PTR TdiClientReserved[4];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NET_PNP_EVENT) == 76);
static_assert(offsetof(NET_PNP_EVENT, BufferLength) == 8);
#else
static_assert(sizeof(NET_PNP_EVENT) == 152);
static_assert(offsetof(NET_PNP_EVENT, BufferLength) == 16);
#endif

struct NET_PNP_EVENT_NOTIFICATION {
    NDIS_OBJECT_HEADER Header;
    NDIS_PORT_NUMBER PortNumber;
    NET_PNP_EVENT NetPnPEvent;
    ULONG Flags;
};
static_assert(offsetof(NET_PNP_EVENT_NOTIFICATION, NetPnPEvent) == 8);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NET_PNP_EVENT_NOTIFICATION) == 88);
static_assert(offsetof(NET_PNP_EVENT_NOTIFICATION, Flags) == 84);
#else
static_assert(sizeof(NET_PNP_EVENT_NOTIFICATION) == 168);
static_assert(offsetof(NET_PNP_EVENT_NOTIFICATION, Flags) == 160);
#endif

NDIS_STATUS NdisMAllocatePort(NDIS_HANDLE miniportAdapterHandle,
                              NDIS_PORT_CHARACTERISTICS* portCharacteristics);
// A port that was activated has to be deactivated through NdisMNetPnPEvent before it is freed, the
// reverse of allocate and then activate.
NDIS_STATUS NdisMFreePort(NDIS_HANDLE miniportAdapterHandle, NDIS_PORT_NUMBER portNumber);
NDIS_STATUS NdisMNetPnPEvent(NDIS_HANDLE miniportAdapterHandle,
                             NET_PNP_EVENT_NOTIFICATION* notification);

// ---- Native 802.11 extensible-station attributes -------------------------------------------
struct DOT11_AUTH_CIPHER_PAIR {
    ULONG AuthAlgoId;
    ULONG CipherAlgoId;
};

constexpr UCHAR DOT11_EXTSTA_ATTRIBUTES_REVISION_1 = 1;

struct DOT11_EXTSTA_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG uScanSSIDListSize;
    ULONG uDesiredBSSIDListSize;
    ULONG uDesiredSSIDListSize;
    ULONG uExcludedMacAddressListSize;
    ULONG uPrivacyExemptionListSize;
    ULONG uKeyMappingTableSize;
    ULONG uDefaultKeyTableSize;
    ULONG uWEPKeyValueMaxLength;
    ULONG uPMKIDCacheSize;
    ULONG uMaxNumPerSTADefaultKeyTables;
    // Three one-byte fields occupy offsets 44 to 46, and one byte of padding brings the next ULONG
    // to 48 on both ABIs.
    BOOLEAN bStrictlyOrderedServiceClassImplemented;
    UCHAR ucSupportedQoSProtocolFlags;
    BOOLEAN bSafeModeImplemented;
    ULONG uNumSupportedCountryOrRegionStrings;
    PVOID pSupportedCountryOrRegionStrings;
    // From here each count is paired with the pointer after it, and the count is in array
    // elements, not bytes. On 64-bit each count is followed by four bytes of padding: this one is
    // at 64 and its pointer at 72.
    ULONG uInfraNumSupportedUcastAlgoPairs;
    DOT11_AUTH_CIPHER_PAIR* pInfraSupportedUcastAlgoPairs;
    ULONG uInfraNumSupportedMcastAlgoPairs;
    DOT11_AUTH_CIPHER_PAIR* pInfraSupportedMcastAlgoPairs;
    ULONG uAdhocNumSupportedUcastAlgoPairs;
    DOT11_AUTH_CIPHER_PAIR* pAdhocSupportedUcastAlgoPairs;
    ULONG uAdhocNumSupportedMcastAlgoPairs;
    DOT11_AUTH_CIPHER_PAIR* pAdhocSupportedMcastAlgoPairs;
};
constexpr USHORT DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_1 = sizeof(DOT11_EXTSTA_ATTRIBUTES);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(DOT11_EXTSTA_ATTRIBUTES) == 88);
static_assert(offsetof(DOT11_EXTSTA_ATTRIBUTES, pAdhocSupportedMcastAlgoPairs) == 84);
#else
static_assert(sizeof(DOT11_EXTSTA_ATTRIBUTES) == 128);
static_assert(offsetof(DOT11_EXTSTA_ATTRIBUTES, pAdhocSupportedMcastAlgoPairs) == 120);
#endif
static_assert(offsetof(DOT11_EXTSTA_ATTRIBUTES, uNumSupportedCountryOrRegionStrings) == 48);

// ---- Device PnP events ----------------------------------------------------------------
constexpr ULONG NdisDevicePnPEventSurpriseRemoved = 2;
constexpr ULONG NdisDevicePnPEventPowerProfileChanged = 5;

constexpr UCHAR NET_DEVICE_PNP_EVENT_REVISION_1 = 1;

struct NET_DEVICE_PNP_EVENT {
    NDIS_OBJECT_HEADER Header;
    NDIS_PORT_NUMBER PortNumber;
    ULONG DevicePnPEvent;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
    // A byte array needs no alignment, so on 64-bit it starts at 28, directly after the length,
    // and ends at 44 before tail padding to 48. Declaring it as two pointers would move it to 32.
    UCHAR NdisReserved[2 * sizeof(PVOID)];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NET_DEVICE_PNP_EVENT) == 28);
static_assert(offsetof(NET_DEVICE_PNP_EVENT, InformationBufferLength) == 16);
static_assert(offsetof(NET_DEVICE_PNP_EVENT, NdisReserved) == 20);
#else
static_assert(sizeof(NET_DEVICE_PNP_EVENT) == 48);
static_assert(offsetof(NET_DEVICE_PNP_EVENT, InformationBufferLength) == 24);
static_assert(offsetof(NET_DEVICE_PNP_EVENT, NdisReserved) == 28);
#endif

// Send flag: the caller runs at dispatch level.
constexpr ULONG NDIS_SEND_FLAGS_DISPATCH_LEVEL = 0x00000001;
// A send refused because the miniport is not running.
constexpr NDIS_STATUS NDIS_STATUS_PAUSED = static_cast<NDIS_STATUS>(0xC023002Au);

// ---- Completions -----------------------------------------------------------------------
void NdisMPauseComplete(NDIS_HANDLE miniportAdapterHandle);
// Unlike the pause completion, this carries a status, because a restart can fail whereas a pause
// cannot. It is called only when the restart handler returned NDIS_STATUS_PENDING.
void NdisMRestartComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status);


// The answer of OID_GEN_STATISTICS.
constexpr UCHAR NDIS_STATISTICS_INFO_REVISION_1 = 1;
// Each bit vouches for one counter in SupportedStatistics. A miniport reporting directed frames
// and bytes received sets 0x1 | 0x8 = 0x9; counters whose bit is clear are not to be taken as real
// zeros.
constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_RCV = 0x1;
constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_RCV = 0x2;
constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_BYTES_RCV = 0x8;
constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_RCV_DISCARDS = 0x10;
constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_RCV_ERROR = 0x20;
constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_XMIT = 0x80;
constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_BYTES_XMIT = 0x200;
constexpr ULONG NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR = 0x400;
struct NDIS_STATISTICS_INFO {
    NDIS_OBJECT_HEADER Header;
    ULONG SupportedStatistics;
    // The header and the flags fill exactly 8 bytes, so the 64-bit counters start aligned without
    // alignas. Eighteen counters follow: 8 + 18 * 8 = 152 on both ABIs.
    ULONGLONG ifInDiscards;
    ULONGLONG ifInErrors;
    ULONGLONG ifHCInOctets;
    ULONGLONG ifHCInUcastPkts;
    ULONGLONG ifHCInMulticastPkts;
    ULONGLONG ifHCInBroadcastPkts;
    ULONGLONG ifHCOutOctets;
    ULONGLONG ifHCOutUcastPkts;
    ULONGLONG ifHCOutMulticastPkts;
    ULONGLONG ifHCOutBroadcastPkts;
    ULONGLONG ifOutErrors;
    ULONGLONG ifOutDiscards;
    ULONGLONG ifHCInUcastOctets;
    ULONGLONG ifHCInMulticastOctets;
    ULONGLONG ifHCInBroadcastOctets;
    ULONGLONG ifHCOutUcastOctets;
    ULONGLONG ifHCOutMulticastOctets;
    ULONGLONG ifHCOutBroadcastOctets;
};
static_assert(sizeof(NDIS_STATISTICS_INFO) == 152);
static_assert(offsetof(NDIS_STATISTICS_INFO, ifInDiscards) == 8);

}  // extern "C++"
