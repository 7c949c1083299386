// The lower MAC's diagnostic service ("MMAC SV SERVICE"): test tools reach the
// adapter's registers, memories, PCI configuration and NVM through it, send
// raw host commands, read and write ordinals by their stable numbering, reset
// the driver, configure the receiver and send test frames.
#pragma once

#include <cstddef>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/util.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "tesk/mhiff.h"
#include "tesk/tfdqueue.h"

constexpr char MSV_NAME[] = "MMAC SV SERVICE";
constexpr ULONG MSV_POOL_TAG = PoolTag("_s02");
constexpr ULONG MSV_STA_POOL_TAG = PoolTag("_s03");
constexpr ULONG MSV_TX_POOL_TAG = PoolTag("_s04");

// One response slot per transmit queue.
constexpr ULONG MSV_SLOTS = 20;
constexpr ULONG MSV_RESPONSE_BYTES = 2560;
enum MSV_SLOT_STATE : ULONG {
    MSV_SLOT_FREE = 0,
    MSV_SLOT_READY = 1,
    MSV_SLOT_PENDING = 2,
};

struct SV_RESPONSE_SLOT {
    UCHAR data[MSV_RESPONSE_BYTES];  // the response from its header on
    ULONG length;
};

// Received-frame quality counters, as OID_SV_SNR returns them.
#pragma pack(push, 1)
struct MSV_QUALITY {
    ULONGLONG signalSum;
    ULONGLONG noiseSum;
    ULONGLONG goodFrames;
    ULONGLONG badFrames;
    ULONGLONG lastGoodTime;
};
#pragma pack(pop)
static_assert(sizeof(MSV_QUALITY) == 40);

struct MSV_TX_PACKET;

struct MSV_CONTEXT {
    SERVICE_HEADER header;
    NDIS_SPIN_LOCK lock;  // the slots and the quality counters
    ULONG slotState[MSV_SLOTS];
    SV_RESPONSE_SLOT slots[MSV_SLOTS];
    UCHAR linkAddress[6];
    MSV_QUALITY quality;
    MSV_TX_PACKET* txPackets;  // test frames in flight
};

inline MSV_CONTEXT* msvContext(SERVICE_HEADER* service) { return reinterpret_cast<MSV_CONTEXT*>(service); }

// ---- OID buffers ------------------------------------------------------------------------
#pragma pack(push, 1)
struct SV_DIRECT_ACCESS {
    ULONG value;
    ULONG offset;
};
static_assert(sizeof(SV_DIRECT_ACCESS) == 8);

// The tail behind a data area: the length used and where.
struct SV_ACCESS_TAIL {
    ULONG length;
    ULONG address;
};
static_assert(sizeof(SV_ACCESS_TAIL) == 8);

struct SV_COMMAND {
    ULONG queue;
    ULONG id;       // low byte used
    ULONG length;   // low 16 bits used
    ULONG wantsResponse;
    UCHAR payload[MSV_RESPONSE_BYTES];
};
static_assert(sizeof(SV_COMMAND) == 2576);
static_assert(offsetof(SV_COMMAND, payload) == 16);

struct SV_RESPONSE {
    ULONG result;
    UCHAR data[MSV_RESPONSE_BYTES];
    ULONG length;
    ULONG queue;
};
static_assert(sizeof(SV_RESPONSE) == 2572);
static_assert(offsetof(SV_RESPONSE, length) == 2564);

struct SV_RESET_RECORD {
    ULONG kind;
    ULONG words[2];
};
static_assert(sizeof(SV_RESET_RECORD) == 12);

struct SV_OBJ_ADDR {
    ULONG result;
    ULONG type;
};
static_assert(sizeof(SV_OBJ_ADDR) == 8);

constexpr ULONG SV_ORDINAL_DATA = 3840;
struct SV_ORDINAL {
    UCHAR data[SV_ORDINAL_DATA];
    ULONG length;
    ULONG id;
};
static_assert(sizeof(SV_ORDINAL) == 3848);
static_assert(offsetof(SV_ORDINAL, id) == 3844);

struct SV_TX_MAX_POWER {
    ULONG value;
    ULONG band;
    ULONG channel;
};
static_assert(sizeof(SV_TX_MAX_POWER) == 12);

struct SV_SET_DATA_HEAD {
    ULONG type;
    ULONG length;
};
static_assert(sizeof(SV_SET_DATA_HEAD) == 8);

struct SV_CRYSTAL_TIME {
    ULONG first;   // microseconds
    ULONG second;  // microseconds
    ULONG status;
    ULONG interval;  // the poll interval of the waits (microseconds)
};
static_assert(sizeof(SV_CRYSTAL_TIME) == 16);

// The payload of MMAC_EV_CHANNEL_POWER_CHANGE.
struct SV_CHANNEL_POWER_CHANGE {
    UCHAR channel;
    UCHAR reserved1[3];
    ULONG band;
    UCHAR value;
    UCHAR reserved2[3];
};
static_assert(sizeof(SV_CHANNEL_POWER_CHANGE) == 12);
static_assert(offsetof(SV_CHANNEL_POWER_CHANGE, value) == 8);
#pragma pack(pop)

// Sizes of the access OIDs' data areas by MAC type.
constexpr ULONG SV_MEMORY_DATA_QNL = 81920;
constexpr ULONG SV_MEMORY_DATA = 98304;
constexpr ULONG SV_PCI_DATA = 4096;
constexpr ULONG SV_NVM_DATA_QNL = 1024;
constexpr ULONG SV_NVM_DATA = 8192;
constexpr ULONG SV_BURN_HEAD = 12;
constexpr ULONG SV_OTP_STATISTICS_BYTES = 116;

// Set-data types the security service takes.
constexpr ULONG SV_SET_DATA_FIRST = 0xFFF10000;
constexpr ULONG SV_SET_DATA_LAST = 0xFFF1FFFF;
constexpr ULONG SV_SET_DATA_KEY = 0xFFF10001;
constexpr ULONG SV_SET_DATA_KEY2 = 0xFFF10002;
constexpr ULONG SV_SET_DATA_EXTRA = 7;  // bytes taken beyond the stated length

// Device memory the trace and clock OIDs write.
constexpr ULONG SV_TRACE_STOP_ADDRESS = 0xA03C00;
constexpr ULONG SV_TRACE_STOP_VALUE = 0x80001100;
constexpr ULONG SV_CLOCKS_ADDRESS = 0xA01CEC;

// Crystal start-up timing registers and bits.
constexpr ULONG SV_CRYSTAL_STATUS_REG = 0x228;
constexpr ULONG SV_CRYSTAL_PRESENT = 0x8;
constexpr ULONG SV_CRYSTAL_READY = 0x40;
constexpr ULONG SV_CRYSTAL_CONTROL_REG = 0x24;
constexpr ULONG SV_CRYSTAL_START = 0x8;
constexpr ULONG SV_CRYSTAL_CLOCK = 0x1;
constexpr ULONG SV_CRYSTAL_TIMEOUT_US = 15000;

// The reset kind of OID_SV_RESET_DRIVER that raises no hang.
constexpr ULONG SV_RESET_KIND_NO_HANG = 3;
constexpr ULONG SV_HANG_REASON_DIAGNOSTIC = 0x8;

// Object types of OID_SV_DRV_OBJ_ADDR that name the flow processor or a service.
constexpr ULONG SV_OBJ_FLOW_PROCESSOR = 2;

// ---- Handlers -----------------------------------------------------------------------------
NTSTATUS msvAlloc(FLOW_PROCESSOR* fp, ULONG serviceIndex, MSV_CONTEXT** out);
void msvFree(SERVICE_HEADER* service);
NTSTATUS msvInit(MSV_CONTEXT* context);

NTSTATUS msvHandleSvOidNicMemoryAccess(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidSendCommand(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidGetResponse(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidReset(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidObjAddr(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidCalibration(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidRxHdr(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidOrdinal(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidTxMaxPower(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidSetData(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidUcodeTraceStopSampling(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidClocksInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidReadEeprom(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidForcePowerMgmnt(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidMeasureCrystalInitTime(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidPlov(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleEvReset(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
void prvMsvHostCmdComplete(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);

// The lower-MAC event of a text view (MMAC_EV_NONE: none; 0xC0010015 past the last view).
NTSTATUS msvPLOVmapViewToEvent(ULONG viewIndex, ULONG* eventId);

// ---- Shared by the service's files --------------------------------------------------------
// The OID request of an event with its common checks: every pointer present
// (else 0xC0010015), both counts zeroed.
NTSTATUS msvPrvRequest(FP_EVENT* event, OID_REQUEST_BLOCK** block);
// Exactly `size` bytes, else 0xC0010014 with the size as bytes needed.
NTSTATUS msvPrvExact(OID_REQUEST_BLOCK* block, ULONG size);
// At least `size` bytes, else 0xC0010014 with the size as bytes needed.
NTSTATUS msvPrvAtLeast(OID_REQUEST_BLOCK* block, ULONG size);
ULONG msvPrvMacType(MSV_CONTEXT* context);
// The bytes the device delivered with a response or notification, its header
// included (the receive buffer's length word sits before the header).
ULONG msvPrvDelivered(const void* header);
TESK_CONTEXT* msvPrvTesk(MSV_CONTEXT* context);

// ---- Station, receiver, test frames and device statistics ------------------------------------
constexpr ULONG MIB_ORD_SV_TX_PARAM_3 = 988;
// Device statistics: the summary, the accumulated and the last raw block.
constexpr ULONG MIB_VORD_UCODE_STATS_SUMMARY = 26;
constexpr ULONG MIB_VORD_UCODE_STATS_TOTAL = 27;
constexpr ULONG MIB_ORD_UCODE_STAT_1517 = 1517;
constexpr ULONG MIB_ORD_UCODE_STAT_1518 = 1518;
// Ordinals 1365-1368 mirror accumulated words 110-113.
constexpr ULONG MIB_ORD_UCODE_STAT_1365 = 1365;
constexpr ULONG SV_STATS_MIRRORED = 4;
constexpr ULONG SV_STATS_MIRROR_WORD = 110;
constexpr ULONG SV_STATS_WORDS = 120;
constexpr ULONG SV_SUMMARY_WORDS = 60;
static_assert(SV_STATS_WORDS * 4 == STATISTICS_RECORD_SIZE);
// Header word of a statistics block.
constexpr ULONG SV_STATS_CLEARED = 0x1;      // the firmware cleared its counters
constexpr ULONG SV_STATS_BAND_24G = 0x2;
constexpr ULONG SV_STATS_CHANNEL_SHIFT = 16;
constexpr ULONG SV_STATS_NO_PREVIOUS = 0x10000;  // a stored header below: no block yet
// The upper MAC's statistics event.
constexpr ULONG MSV_STATUS_UCODE_STATISTICS = 0x60030080;
// Averages the frame-quality query takes on MAC types 1-6.
constexpr ULONG MIB_ORD_SNR = 1453;
constexpr ULONG MIB_ORD_MMAC_LINK_RSSI_AVG = 1487;

#pragma pack(push, 1)
// OID_SV_STA_CONFIGURATION: 16 words on MAC type 0, 20 on the others.
struct SV_STA_CONFIG {
    ULONG band;           // 0 2.4 GHz, 1 5 GHz
    ULONG cckOnly;        // 0 sets RXON_FLG_CCK_ONLY
    ULONG channel;
    ULONG reserved12;
    ULONG shortSlot;
    ULONG shortPreamble;
    ULONG reserved24;
    ULONG flag10000;
    ULONG flag8000;
    ULONG antenna;        // the RX chain word; MAC type 0: 0 diversity, 1 or 2 an antenna
    ULONG tggProtect;
    ULONG auto24;         // 0 clear, 1 set, 2 set on 2.4 GHz with cckOnly 1 or 2
    ULONG txParam[4];     // forced transmit parameters 1-4
    ULONG channelMode;    // MAC types 1-6 from here on; also forced parameter 5
    ULONG extBelow;
    ULONG flag800;
    ULONG flags3000;      // set: bits 0x3000; query: the whole flags word
};
static_assert(sizeof(SV_STA_CONFIG) == 80);
static_assert(offsetof(SV_STA_CONFIG, antenna) == 36);
static_assert(offsetof(SV_STA_CONFIG, txParam) == 48);
static_assert(offsetof(SV_STA_CONFIG, channelMode) == 64);
constexpr ULONG SV_STA_CONFIG_QNL = offsetof(SV_STA_CONFIG, channelMode);

struct SV_SET_STA {
    UCHAR mac[6];
    UCHAR reserved6[2];
    ULONG mode;  // 0 the own address, 1 the linked station
    UCHAR stationIndex;
    UCHAR reserved13[3];
};
static_assert(sizeof(SV_SET_STA) == 16);
static_assert(offsetof(SV_SET_STA, stationIndex) == 12);

struct SV_SET_STA_FLAGS {
    UCHAR mac[6];  // all 0xFF: the broadcast station, otherwise the linked one
    UCHAR reserved6[2];
    ULONG flags;
    ULONG mask;
};
static_assert(sizeof(SV_SET_STA_FLAGS) == 16);

// OID_SV_TX_CMD: the internal HC_TX record, its length, the frame's.
constexpr ULONG SV_TX_RECORD_AREA = 128;
struct SV_TX_CMD {
    UCHAR record[SV_TX_RECORD_AREA];
    ULONG recordLength;  // low 16 bits
    ULONG frameLength;
    UCHAR frame[4];
};
static_assert(sizeof(SV_TX_CMD) == 140);
static_assert(offsetof(SV_TX_CMD, frame) == 136);

// Payload of MMAC_EV_RX_ON_CMD_UPDATED_SV.
struct SV_RXON_UPDATE {
    ULONG words[3];
};
static_assert(sizeof(SV_RXON_UPDATE) == 12);
#pragma pack(pop)

// RXON flag bits only the station configuration names.
constexpr ULONG SV_RXON_FLAG_ANTENNA_SELECT = 0x80;
constexpr ULONG SV_RXON_FLAG_ANTENNA_1 = 0x100;
constexpr ULONG SV_RXON_FLAG_ANTENNA_2 = 0x200;
constexpr ULONG SV_RXON_FLAG_800 = 0x800;
constexpr ULONG SV_RXON_FLAGS_3000 = 0x3000;
constexpr ULONG SV_RXON_FLAG_8000 = 0x8000;
constexpr ULONG SV_RXON_FLAG_10000 = 0x10000;
constexpr ULONG SV_RXON_FLAG_MODE_MIXED = 0x2000000;

// Values of the connection priority switch and the registry value each sets.
constexpr ULONG SV_PRIORITY_SWITCH_1 = 1;
constexpr ULONG SV_PRIORITY_SWITCH_2 = 2;
constexpr ULONG SV_PRIORITY_REGISTRY_1 = 1;
constexpr ULONG SV_PRIORITY_REGISTRY_2 = 4;

// The test frame in flight: the NIC layer's descriptor and the transmit node
// it names, whose packet (never handed to NDIS) describes the frame behind
// the record with one MDL; the caller's record.
struct MSV_TX_PACKET {
    TX_FRAME_DESC desc;
    TX_FRAME_NODE node;
    NET_BUFFER_LIST packet;
    NET_BUFFER buffer;
    MDL* mdl;
    MSV_TX_PACKET* next;  // the service's list of packets in flight
    MSV_CONTEXT* owner;
    ULONG accessCategory;
    ULONG hwQueue;
    ULONG tid;
    ULONG recordLength;
    UCHAR record[SV_TX_RECORD_AREA];
    ULONG allocated;  // bytes, the frame included
    ULONG frameLength;
    UCHAR frame[1];
};
constexpr ULONG SV_TX_AC = 3;
constexpr ULONG SV_TX_TID = 17;

// Statistics, forced transmit parameters: the state the service starts with;
// registers the handlers of this half.
NTSTATUS msvPrvInitStation(MSV_CONTEXT* context);
NTSTATUS msvInitStatistics(MIB* mib);
// Frees test frames still in flight (the NIC layer has stopped).
void msvPrvFreeTxPackets(MSV_CONTEXT* context);

NTSTATUS msvHandleSvOidStaConfig(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidSetSta(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidSetStaFlags(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleEvRxOnState(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleEvSNR(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidTxCmd(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleSvOidConnectionPrioritySwitch(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleEvUpdateConnPrioritySwitchState(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleEvAddLink(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleMpduCRC(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleEvRxOnUpdate(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS msvHandleEvNicStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
void prvMsvAddStaHostCommandCb(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);
void mmacSvSendCompleteCb(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);
