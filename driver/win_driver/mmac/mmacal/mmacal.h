// The lower MAC ("mmacFP" with its "MMAC MIB"): bring-up and its service list,
// the entry points of the miniport and of the upper MAC's pass-through
// functions, the callbacks of the NIC layer, the up-calls into the upper MAC
// and the host-command send path.
#pragma once

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/packetqueue.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "tesk/mhiff.h"
#include "tesk/rfdqueue.h"
#include "tesk/tfdqueue.h"

struct ADAPTER_CONTEXT;

// ---- The MMAC MIB -------------------------------------------------------------------------------
constexpr ULONG MMAC_MIB_ORD_COUNT = 1541;        // fixed ordinals 0 .. 1540 reachable through the entries
// The table also holds the ordinals this driver numbers itself (1600 on),
// which only the lower MAC's services use.
constexpr ULONG MMAC_MIB_ORD_TABLE_COUNT = 1908;
constexpr ULONG MMAC_MIB_VAR_LEN_ORD_COUNT = 53;  // var-len ordinals 0 .. 52
constexpr ULONG MMAC_MIB_CMD_COUNT = 255;         // card-family command ids
// The scheduler's TID contexts hold pointers: on 64-bit builds the transmit
// field is longer by this much, and every field behind it moves on.
constexpr ULONG MMAC_STA_FLD_TX_GROWTH = sizeof(void*) == 8 ? 6480 : 0;
// The receive field (3) holds 18 reassembly contexts of pointers: on i386 it
// fits the 6704 bytes before field 4; on x86-64 it is larger, and the fields
// behind it (and the record) move up by what it needs beyond them.
constexpr ULONG MMAC_STA_FLD_RX_BYTES_I386 = 6704;
#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr ULONG MMAC_STA_FLD_RX_SHIFT = 0;
#else
constexpr ULONG MMAC_STA_FLD_RX_SHIFT =
    ((static_cast<ULONG>(sizeof(MMAC_STA_RX_FIELD)) + 7) & ~7u) - MMAC_STA_FLD_RX_BYTES_I386;
#endif
// How far the fields behind the receive field move on 64-bit builds.
constexpr ULONG MMAC_STA_FLD_GROWTH = MMAC_STA_FLD_TX_GROWTH + MMAC_STA_FLD_RX_SHIFT;
// The security field (4) holds key pointers: on i386 it is its 1704 bytes; on
// x86-64 it is larger, and the fields behind it move up by the difference.
constexpr ULONG MMAC_STA_FLD_SECURITY_BYTES_I386 = 1704;
#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr ULONG MMAC_STA_FLD_SECURITY_SHIFT = 0;
#else
constexpr ULONG MMAC_STA_FLD_SECURITY_SHIFT =
    ((static_cast<ULONG>(sizeof(MMAC_STA_SECURITY)) + 7) & ~7u) - MMAC_STA_FLD_SECURITY_BYTES_I386;
#endif
constexpr ULONG MMAC_STA_FLD_TAIL_GROWTH = MMAC_STA_FLD_GROWTH + MMAC_STA_FLD_SECURITY_SHIFT;
constexpr ULONG MMAC_STA_RECORD_SIZE = 25200 + MMAC_STA_FLD_TAIL_GROWTH;
// Events of "mmacFP": ids 1 .. 517.
constexpr ULONG MMAC_NUM_EVENTS = 518;

// Fields of the lower MAC's station records (ids and byte offsets).
enum MMAC_STA_FLD_ID : ULONG {
    MIB_STA_FLD_MAIN = 0,
    MIB_STA_FLD_ICNCT = 1,
    MIB_STA_FLD_TX = 2,
    MIB_STA_FLD_RX = 3,
    MIB_STA_FLD_SECURITY = 4,
    MIB_STA_FLD_TPT = 5,
    MIB_STA_FLD_RX_STATS = 6,
    MIB_STA_FLD_LINK_QUALITY = 7,
    MMAC_STA_FLD_COUNT = 8,
};
constexpr ULONG MMAC_STA_FLD_MAIN_OFFSET = 0;
constexpr ULONG MMAC_STA_FLD_ICNCT_OFFSET = 2464;
constexpr ULONG MMAC_STA_FLD_TX_OFFSET = 2472;
constexpr ULONG MMAC_STA_FLD_RX_OFFSET = 15736 + MMAC_STA_FLD_TX_GROWTH;
constexpr ULONG MMAC_STA_FLD_SECURITY_OFFSET = 22440 + MMAC_STA_FLD_GROWTH;
constexpr ULONG MMAC_STA_FLD_TPT_OFFSET = 24144 + MMAC_STA_FLD_TAIL_GROWTH;
constexpr ULONG MMAC_STA_FLD_RX_STATS_OFFSET = 24152 + MMAC_STA_FLD_TAIL_GROWTH;
constexpr ULONG MMAC_STA_FLD_LINK_QUALITY_OFFSET = 24184 + MMAC_STA_FLD_TAIL_GROWTH;
static_assert(sizeof(MMAC_STA_RX_FIELD) <= MMAC_STA_FLD_SECURITY_OFFSET - MMAC_STA_FLD_RX_OFFSET);
static_assert(sizeof(MMAC_STA_SECURITY) <= MMAC_STA_FLD_TPT_OFFSET - MMAC_STA_FLD_SECURITY_OFFSET);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(MMAC_STA_FLD_SECURITY_OFFSET == 22440 && MMAC_STA_RECORD_SIZE == 25200);
#endif
// Ended by MIB_FLD_END.
extern const MIB_FLD_DESCRIPTOR MMAC_STA_FLD_TABLE[MMAC_STA_FLD_COUNT + 1];

// Var-len ordinals of the lower MAC read here.
constexpr ULONG MIB_VORD_FW_VERSION = 0;
constexpr ULONG MIB_VORD_FW_VERSION_1 = 1;
constexpr ULONG MIB_VORD_RXON = 6;
constexpr ULONG MIB_VORD_RXON_SENT = 7;
constexpr ULONG MIB_ORD_ANTENNA_STATUS = 1480;

// Service counts by MAC type.
constexpr ULONG MMAC_SERVICES_QNL = 21;
constexpr ULONG MMAC_SERVICES_TVK = 22;
constexpr ULONG MMAC_SERVICES_VLN = 25;  // MAC types 2 to 5
constexpr ULONG MMAC_SERVICES_FRV = 24;
constexpr ULONG MMAC_SERVICES_MAX = 25;

// Pool tag of the constructor array.
constexpr ULONG MMAC_SERVICES_ARRAY_TAG = PoolTag("_a01");
// The lower MAC's service constructors in registration order, from the pool
// under MMAC_SERVICES_ARRAY_TAG; the flow processor calls them in turn.
using MMAC_REGISTERED_SERVICES_ARRAY = FP_SERVICE_CONSTRUCTOR*;

// ---- Bring-up -----------------------------------------------------------------------------------
// Builds the lower MAC of the adapter; on failure nothing of it is left and
// the adapter context holds neither the lower MAC nor the NIC object.
NTSTATUS mmacAlMpInitialize(MDC_CONTEXT* collector, ADAPTER_CONTEXT* adapter,
                            NDIS_HANDLE configurationHandle, NDIS_RESOURCE_LIST* resources);
NTSTATUS mmacFillRegisteredServicesArray(FP_SERVICE_CONSTRUCTOR** constructors, FLOW_PROCESSOR* fp,
                                         ULONG* numServices);
void prvMmacAlForceAppStr(MIB* mib);

// ---- Entry points (lower MAC's flow processor first) ---------------------------------------------
NTSTATUS mmacAlMpQueryInformation(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer, ULONG length,
                                  ULONG* bytesWritten, ULONG* bytesNeeded);
NTSTATUS mmacAlMpSetInformation(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer, ULONG length,
                                ULONG* bytesRead, ULONG* bytesNeeded);
NTSTATUS mmacAlMpQueryInformationWithPort(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer,
                                          ULONG length, ULONG* bytesWritten, ULONG* bytesNeeded,
                                          ULONG port);
NTSTATUS mmacAlMpSetInformationWithPort(FLOW_PROCESSOR* fp, ULONG oid, PVOID buffer, ULONG length,
                                        ULONG* bytesRead, ULONG* bytesNeeded, ULONG port);
// A method carries its buffer with both lengths: the handler reads the
// input length and writes at most the output length.
NTSTATUS mmacAlMpMethodInformationWithPort(FLOW_PROCESSOR* fp, ULONG oid, PVOID methodId,
                                           PVOID buffer, ULONG* bytesRead, ULONG* bytesNeeded,
                                           ULONG inputLength, ULONG outputLength,
                                           ULONG* bytesWritten, ULONG port);
NTSTATUS mmacAlMpReturnPacket(FLOW_PROCESSOR* fp, PVOID packet);
NTSTATUS mmacAlMpSendPackets(FLOW_PROCESSOR* fp, PACKET_QUEUE* packets, ULONG callerWord);
BOOLEAN mmacAlMpCheckForHang(FLOW_PROCESSOR* fp);
void mmacAlMpHalt(FLOW_PROCESSOR* fp);
NTSTATUS mmacAlMpShutdown(FLOW_PROCESSOR* fp);
NTSTATUS mmacAlMpReset(FLOW_PROCESSOR* fp);
NTSTATUS mmacAlMpDevicePnPEventNotify(FLOW_PROCESSOR* fp, ULONG pnpEvent, PVOID buffer,
                                      ULONG length);
NTSTATUS mmacAlMpCleanup(FLOW_PROCESSOR* fp);
void mmacAlMpDestruct(FLOW_PROCESSOR* fp);
NTSTATUS mmacAlMpQueryOrdinal(FLOW_PROCESSOR* fp, USHORT ordinal, ULONG varLen, PVOID destination,
                              USHORT* length);
NTSTATUS mmacAlMpSetOrdinal(FLOW_PROCESSOR* fp, USHORT ordinal, ULONG varLen, const void* source,
                            USHORT length);

// PnP events of mmacAlMpDevicePnPEventNotify.
constexpr ULONG MMAC_PNP_SURPRISE_REMOVED = 2;
constexpr ULONG MMAC_PNP_POWER_PROFILE_CHANGED = 5;

// ---- Up-calls into the upper MAC ------------------------------------------------------------------
NTSTATUS mmacAlIndicateStatus(FLOW_PROCESSOR* fp, ULONG status, PVOID buffer, ULONG length);
NTSTATUS mmacAlIndicateResetComplete(FLOW_PROCESSOR* fp, ULONG status);
NTSTATUS mmacAlIndicateSendComplete(FLOW_PROCESSOR* fp, PVOID packet, ULONG status);
NTSTATUS mmacAlIndicateReceivePacket(FLOW_PROCESSOR* fp, PVOID packetArray);

// Firmware notifications reach the upper MAC as this plus their id.
constexpr ULONG MMAC_STATUS_NOTIFICATION_BASE = 0x60040000;

// ---- Callbacks of the NIC layer ------------------------------------------------------------------
void mmacAlCbReceiveComplete(PVOID fp, TESK_RX_RECORD* frame);
void mmacAlCbNotification(PVOID fp, PVOID notification);
void mmacAlCbHapInterrupt(PVOID fp);
// The block-ack sequence notification of packetLength bytes, counted from its header.
void mmacAlCbBaNotification(PVOID fp, PVOID notification, ULONG packetLength);

// Payload of MMAC_EV_UCODE_BA_SSN.
struct MMAC_BA_SSN_RECORD {
    ULONG kind;  // 2
    const void* body;  // the notification after its 4-byte header
    ULONG length;      // bytes of the notification behind that header
    UCHAR reserved[8];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MMAC_BA_SSN_RECORD) == 20);
#endif

// Payload of MMAC_EV_SEND_PACKET_ARRAY.
struct MMAC_SEND_PACKET_ARRAY {
    PACKET_QUEUE* packets;
    ULONG callerWord;
};

// ---- Crash-dump data -----------------------------------------------------------------------------
constexpr ULONG MMAC_DUMP_RECORD_VERSIONS = 1;
constexpr ULONG MMAC_DUMP_RECORD_CHAINS = 2;
constexpr ULONG MMAC_DUMP_RECORD_RXON = 4;
#pragma pack(push, 1)
// Record 1: the driver's build and version and the firmware's version bytes.
struct MMAC_DUMP_VERSIONS {
    ULONG driverBuild;
    ULONG driverVersion;
    UCHAR fwMajor;   // the firmware version's second byte
    UCHAR fwMinor;   // its first byte
    UCHAR fwSecond;  // the first byte of the second version ordinal
    UCHAR reserved;
};
// Record 2: the receive and transmit chains and the antenna status.
struct MMAC_DUMP_CHAINS {
    ULONG numRxChains;
    ULONG numTxChains;
    ULONG validRxChains;
    ULONG validTxChains;
    ULONG antennaStatus;
};
#pragma pack(pop)
static_assert(sizeof(MMAC_DUMP_VERSIONS) == 12);
static_assert(offsetof(MMAC_DUMP_VERSIONS, driverVersion) == 4);
static_assert(offsetof(MMAC_DUMP_VERSIONS, fwMajor) == 8);
static_assert(offsetof(MMAC_DUMP_VERSIONS, fwSecond) == 10);
static_assert(sizeof(MMAC_DUMP_CHAINS) == 20);
static_assert(offsetof(MMAC_DUMP_CHAINS, antennaStatus) == 16);
NTSTATUS mmacAlDataCollectorCb(PVOID service, PVOID buffer, ULONG bufferLength, USHORT* written,
                               ULONG recordType);

// ---- Host-command send path ----------------------------------------------------------------------
// The firmware's PHY MIB and radio-register commands.
constexpr UCHAR HC_WRITE_MIB = 0x22;
constexpr UCHAR HC_READ_MIB = 0x23;
constexpr UCHAR HC_RADIO_REG = 0x24;
NTSTATUS mmacAlSendCommandEx(FLOW_PROCESSOR* fp, HOST_CMD* cmd, PVOID checkArgument,
                             PVOID userData, HOST_CMD_COMPLETION_CB callback,
                             const char* callerName);

// Notification ids the lower MAC maps (the others are the NIC layer's).
constexpr UCHAR NTFY_COEX = 0x5B;
constexpr UCHAR NTFY_CALIBRATION_RESULT = 0x66;
constexpr UCHAR NTFY_CALIBRATION_COMPLETE = 0x67;
constexpr UCHAR NTFY_CHANNEL_SWITCH = 0x73;
constexpr UCHAR NTFY_MEASURE = 0x75;
constexpr UCHAR NTFY_PM_DEBUG_INFO = 0x7A;
constexpr UCHAR NTFY_PM_DEBUG_INFO_2 = 0x7B;
constexpr UCHAR NTFY_UNHANDLED_7C = 0x7C;
constexpr UCHAR NTFY_PNC = 0x8B;
constexpr UCHAR NTFY_WHO_IS_AWAKE = 0x94;
constexpr UCHAR NTFY_QUIET = 0x96;
constexpr UCHAR NTFY_MEASURE_ABORT = 0x99;
constexpr UCHAR NTFY_UNSOLICITED_STATISTICS = HC_STATISTICS;
constexpr UCHAR NTFY_CARD_STATE = 0xA1;
constexpr UCHAR NTFY_MISSED_BEACONS = 0xA2;
constexpr UCHAR NTFY_BF = 0xBB;
constexpr UCHAR NTFY_RX_HDR = 0xC4;

// ---- Tables --------------------------------------------------------------------------------------
extern const OID_EVENT_MAP_ENTRY g_mmacOidEventMap[];
extern const STATUS_EVENT_MAP_ENTRY g_mmacStatusEventMap[];
