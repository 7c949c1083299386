// Card-family command translation: the family's command table in the lower
// MAC's MIB, the family presets of the lower MAC's ordinals, and the lookups
// the send and receive paths use.
#pragma once

#include "common/mib/mibvaltbl.h"
#include "wvx/ndis.h"

struct MIB;
struct TESK_CONTEXT;

// MAC and PHY types: the family's wire dialect and radio.
constexpr ULONG MAC_TYPE_QNL = 0;
constexpr ULONG MAC_TYPE_TVK = 1;
constexpr ULONG MAC_TYPE_VLN = 2;
constexpr ULONG MAC_TYPE_SXK = 3;
constexpr ULONG MAC_TYPE_LNQ = 4;
constexpr ULONG MAC_TYPE_DORSEL = 5;
constexpr ULONG MAC_TYPE_FRV = 6;
constexpr ULONG MAC_TYPE_UNKNOWN = 7;
constexpr ULONG PHY_TYPE_QNL = 0;
constexpr ULONG PHY_TYPE_TVK = 1;
constexpr ULONG PHY_TYPE_VLN = 2;
constexpr ULONG PHY_TYPE_SXK = 3;
constexpr ULONG PHY_TYPE_FRV = 4;
constexpr ULONG PHY_TYPE_LNQ = 5;
constexpr ULONG PHY_TYPE_DORSEL = 7;
constexpr ULONG PHY_TYPE_UNKNOWN = 9;

// Rows of the command table.
constexpr ULONG MHIFF_ROW_COMMAND = 0;
constexpr ULONG MHIFF_ROW_RESPONSE = 1;

// Command and notification ids that have a family entry somewhere.
constexpr ULONG HC_RXON = 0x10;
constexpr ULONG HC_RXON_ASSOC = 0x11;
constexpr ULONG HC_ADD_STA = 0x18;
constexpr ULONG HC_TX = 0x1C;
constexpr ULONG HC_RATE_SCALING = 0x47;
constexpr ULONG HC_LINK_QUALITY = 0x4E;
constexpr ULONG HC_COEX_PRIORITY_TABLE = 0x5A;
constexpr ULONG HC_CHANNEL_SWITCH = 0x72;
constexpr ULONG HC_MEASURE = 0x74;
constexpr ULONG HC_POWER_TABLE = 0x77;
constexpr ULONG HC_SCAN = 0x80;
constexpr ULONG NTFY_BEACON = 0x90;
constexpr ULONG HC_TX_BEACON = 0x91;
constexpr ULONG HC_TX_ANT_CONFIG = 0x98;
constexpr ULONG NTFY_STATISTICS = 0x9D;
constexpr ULONG HC_CT_KILL_CONFIG = 0xA4;
constexpr ULONG HC_RX_GAINS = 0xB1;
constexpr ULONG HC_PAN_RXON = 0xB3;
constexpr ULONG HC_PAN_RXON_ASSOC = 0xB6;
constexpr ULONG NTFY_RX_PHY = 0xC0;
constexpr ULONG NTFY_RX_FRAME = 0xC3;
constexpr ULONG HC_DBM_CONFIG = 0xF2;
constexpr ULONG HC_UCODE_DBG_BREAKPOINTS = 0xF5;

// Lower-MAC ordinals preset per family.
constexpr ULONG MIB_ORD_MAC_TYPE = 957;
constexpr ULONG MIB_ORD_PHY_TYPE = 958;
constexpr ULONG MIB_ORD_CMD_QUEUE = 968;
constexpr ULONG MIB_ORD_SNIFFER_TAG_FRAME = 1374;
constexpr ULONG MIB_ORD_SNIFFER_TAG_PHY = 1375;
constexpr ULONG MIB_ORD_SNIFFER_TAG_MPDU = 1376;
constexpr ULONG MIB_ORD_BCN_TIME_REM_MASK = 1385;
constexpr ULONG MIB_ORD_BCN_TIME_CNT_MASK = 1386;
constexpr ULONG MIB_ORD_BCN_TIME_CNT_SHIFT = 1387;
constexpr ULONG MIB_ORD_MEASURE_CLOCK_A = 1388;
constexpr ULONG MIB_ORD_MEASURE_CLOCK_B = 1389;
constexpr ULONG MIB_ORD_MEASURE_NOISE_FLAG = 1390;
constexpr ULONG MIB_ORD_MAX_STATIONS = 1391;
constexpr ULONG MIB_ORD_TIMING_UNIT = 1392;
constexpr ULONG MIB_ORD_BCN_TIME_MASK = 1393;
constexpr ULONG MIB_ORD_SCAN_CMD_PRESET_A = 1394;
constexpr ULONG MIB_ORD_SCAN_CMD_PRESET_B = 1395;
constexpr ULONG MIB_ORD_NUM_RX_CHAINS = 1396;
constexpr ULONG MIB_ORD_NUM_TX_CHAINS = 1397;
constexpr ULONG MIB_ORD_VALID_RX_CHAINS = 1398;
constexpr ULONG MIB_ORD_VALID_TX_CHAINS = 1399;
constexpr ULONG MIB_ORD_DEVICE_KEY_SLOTS = 1400;
constexpr ULONG MIB_ORD_MGMT_FRAME_LIFETIME = 1401;  // microseconds, 0xFFFFFFFF unlimited
constexpr ULONG MIB_ORD_MAX_RX_BA_SESSIONS = 1402;
constexpr ULONG MIB_ORD_HT_CAP_1416 = 1416;
constexpr ULONG MIB_ORD_TEMP_CALIB_REF = 1429;
constexpr ULONG MIB_ORD_NVM_VERSION_THRESHOLD = 1466;
constexpr ULONG MIB_ORD_CHAIN_MASKS = 1519;
constexpr ULONG MIB_ORD_TEMP_CALIB_RESULT = 1532;
constexpr ULONG MIB_ORD_CT_KILL_EXIT_TEMP = 1534;
constexpr ULONG MIB_ORD_LED_BLINK_SCALE = 1535;

// A row of a family command table.
struct MHIFF_CMD_ROW {
    ULONG commandId;
    ULONG row;
    ULONG length;
    MHIFF_TRANSLATE_FN translate;
    MHIFF_CHECK_FN check;
};
#if defined(__i386__)
static_assert(sizeof(MHIFF_CMD_ROW) == 20);
#endif

// A row of the family presets: one ordinal's value per family column.
constexpr ULONG MHIFF_FAMILY_COUNT = 8;
constexpr ULONG MHIFF_PRESET_UNSET = 0xFFFFFFFE;  // the column keeps the MIB's default
struct MHIFF_ORD_PRESET {
    ULONG ordinal;
    ULONG values[MHIFF_FAMILY_COUNT];
};
static_assert(sizeof(MHIFF_ORD_PRESET) == 36);

// What a family initialiser writes; exposed for the tests of the tables.
struct MHIFF_FAMILY {
    ULONG macType;
    const MHIFF_CMD_ROW* commands;
    ULONG commandCount;
    ULONG presetColumn;  // its column of the presets
    ULONG presetCount;
};
// The family of masked family flags (mask 0x140FE), or null.
const MHIFF_FAMILY* mhiffFamilyForFlags(ULONG maskedFlags);

NTSTATUS mhiffInitializeCardSpecifics(MIB* mib, TESK_CONTEXT* tesk);
NTSTATUS mhiffTranslateCmd(MIB* mib, UCHAR commandId, ULONG row, const void* source,
                           PVOID destination);
NTSTATUS mhiffCheckCommand(MIB* mib, UCHAR commandId, const void* record, PVOID argument,
                           ULONG row, ULONG* send);
NTSTATUS mhiffGetCmdLen(MIB* mib, ULONG commandId, ULONG row, USHORT* length);
NTSTATUS mhiffGetMacType(MIB* mib, ULONG* macType);
NTSTATUS mhiffGetPhyType(MIB* mib, ULONG* phyType);
// Offset of the 802.11 frame in an NTFY_RX_FRAME payload of payloadLength bytes;
// 0 when it does not lie inside the payload.
UCHAR mhiffGetFrameDataOffset(MIB* mib, const UCHAR* payload, ULONG payloadLength);

NTSTATUS mhiffNoTranslationSendAsIs(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffCmdNotSupported(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffCheckAcceptAlways(const void* record, PVOID argument, ULONG* send);

// Sizes of the family-independent command records.
constexpr ULONG RXON_CMD_SIZE = 52;
constexpr ULONG RXON_ASSOC_CMD_SIZE = 24;
constexpr ULONG ADD_STA_CMD_SIZE = 92;
constexpr ULONG LINK_QUALITY_CMD_SIZE = 88;
constexpr ULONG TX_CMD_SIZE = 76;

// The family-independent HC_TX record the transmit path fills for every MPDU
// (the translators read it up to byte 69; the embedded copies of the scan
// and beacon commands keep the whole 76 bytes).
#pragma pack(push, 1)
struct HC_TX_RECORD {
    USHORT length;            // bytes of the frame that follow the command
    USHORT reserved2;
    ULONG txFlags;            // TX_FLAG_*
    UCHAR stationId;
    UCHAR tid;
    UCHAR securityControl;
    UCHAR reserved11;
    UCHAR key[16];
    UCHAR micBytes[8];
    ULONG lifetime;           // microseconds, 0xFFFFFFFF unlimited
    UCHAR ofdmRates;          // beacon commands
    UCHAR cckRates;
    USHORT reserved42;
    UCHAR rtsRetryLimit;
    UCHAR dataRetryLimit;
    USHORT pmFrameTimeout;
    USHORT burstDuration;
    USHORT reserved50;
    ULONG rate;
    UCHAR rateTableByte;
    UCHAR reserved57;
    USHORT nextFrameLength;
    USHORT nextFrameStation;     // control byte A (and its high byte)
    UCHAR nextFrameSecurity;     // control byte B
    UCHAR reserved63;
    ULONG nextFrameTxFlags;      // its low byte: control byte C
    ULONG nextFrameRate;         // its low byte: control byte D
};
#pragma pack(pop)
static_assert(sizeof(HC_TX_RECORD) == 72);
static_assert(offsetof(HC_TX_RECORD, key) == 12);
static_assert(offsetof(HC_TX_RECORD, lifetime) == 36);
static_assert(offsetof(HC_TX_RECORD, rtsRetryLimit) == 44);
static_assert(offsetof(HC_TX_RECORD, pmFrameTimeout) == 46);
static_assert(offsetof(HC_TX_RECORD, rate) == 52);
static_assert(offsetof(HC_TX_RECORD, rateTableByte) == 56);
static_assert(offsetof(HC_TX_RECORD, nextFrameLength) == 58);
static_assert(offsetof(HC_TX_RECORD, nextFrameStation) == 60);
static_assert(offsetof(HC_TX_RECORD, nextFrameSecurity) == 62);
static_assert(offsetof(HC_TX_RECORD, nextFrameTxFlags) == 64);
static_assert(offsetof(HC_TX_RECORD, nextFrameRate) == 68);

// Command translators: (internal record, wire buffer, family length).
NTSTATUS mhiffBuildPirkaRxOnCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildVelnorRxOnCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildPirkaRxOnAssocCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildTarvikRxOnAssocCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildVelnorRxOnAssocCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildPirkaAddStaCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildTarvikAddStaCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildVelnorAddStaCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildTarvikLinkQualityCommand(const void* source, PVOID destination,
                                            USHORT length);
NTSTATUS mhiffBuildVelnorLinkQualityCommand(const void* source, PVOID destination,
                                            USHORT length);
NTSTATUS mhiffBuildPirkaTxCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildTarvikTxCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildVelnorTxCommand(const void* source, PVOID destination, USHORT length);

// Scan command record: the fixed head the families copy from, then the
// references to the probe request and the channel list.
constexpr ULONG SCAN_CMD_HEAD_SIZE = 0x320;
constexpr ULONG SCAN_CMD_TX_OFFSET = 0x2C;
constexpr ULONG SCAN_CMD_SSID_OFFSET = 0x78;
constexpr ULONG SCAN_CMD_SSID_BYTES = 680;
constexpr ULONG SCAN_CHANNEL_LIST_ROOM = 4096;
struct SCAN_CMD {
    UCHAR head[SCAN_CMD_HEAD_SIZE];
    const UCHAR* probe;
    USHORT probeLength;
    const UCHAR* channels;
    USHORT channelLength;
    UCHAR requestByte;  // 0 selects the Velnor scan flag
};
#if defined(__i386__)
static_assert(sizeof(SCAN_CMD) == 0x330);
static_assert(offsetof(SCAN_CMD, probe) == 0x320);
static_assert(offsetof(SCAN_CMD, probeLength) == 0x324);
static_assert(offsetof(SCAN_CMD, channels) == 0x328);
static_assert(offsetof(SCAN_CMD, channelLength) == 0x32C);
static_assert(offsetof(SCAN_CMD, requestByte) == 0x32E);
#endif
constexpr ULONG CHANNEL_SWITCH_CMD_SIZE = 404;
constexpr ULONG MEASURE_CMD_SIZE = 432;
NTSTATUS mhiffBuildPirkaScanReqCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildTarvikScanReqCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildVelnorScanReqCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildPirkaChanSwitchCommand(const void* source, PVOID destination,
                                             USHORT length);
NTSTATUS mhiffBuildTarvikChanSwitchCommand(const void* source, PVOID destination,
                                              USHORT length);
NTSTATUS mhiffBuildVelnorChanSwitchCommand(const void* source, PVOID destination,
                                              USHORT length);
NTSTATUS mhiffBuildPirkaMeasureCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildTarvikMeasureCommand(const void* source, PVOID destination, USHORT length);

// Sizes of the family-independent notification records.
constexpr ULONG TX_RESPONSE_SIZE = 56;
constexpr ULONG BEACON_STATUS_RECORD_SIZE = 68;
constexpr ULONG RX_PHY_INFO_SIZE = 80;
constexpr ULONG RX_PHY_RECORD_SIZE = 168;
constexpr ULONG RX_FRAME_DESC_SIZE = 100;
constexpr ULONG STATISTICS_RECORD_SIZE = 480;
constexpr ULONG RX_PHY_DATA_MAX = 20;
// Wire head of the received-frame notifications, before the PHY data.
constexpr ULONG RX_WIRE_HEAD_SIZE = 60;

// Received-frame descriptor: points into the receive buffer.
struct RX_FRAME_DESC {
    UCHAR phyCount;
    UCHAR reserved1[3];
    UCHAR* phyData;  // wire offset 60: the PHY data, then the 802.11 frame
    UCHAR wireByte2;
    UCHAR wireByte3;
    USHORT frameLength;
    UCHAR reserved2[4];
    UCHAR phyInfo[RX_PHY_INFO_SIZE];
    ULONG rxStatus;  // the word after the frame
};
#if defined(__i386__)
static_assert(sizeof(RX_FRAME_DESC) == RX_FRAME_DESC_SIZE);
static_assert(offsetof(RX_FRAME_DESC, rxStatus) == 96);
#endif
static_assert(offsetof(RX_FRAME_DESC, frameLength) % 2 == 0);

// Response and notification parsers: (wire payload, internal record, payload
// length). The length is what the device delivered: a count or offset read from
// the payload is bounded by it, and fields beyond it read as 0.
NTSTATUS mhiffBuildPirkaTxResSpecifics(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildTarvikTxResSpecifics(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildVelnorTxResSpecifics(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildPirkaBeaconNotification(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildTarvikBeaconNotification(const void* source, PVOID destination,
                                            USHORT length);
NTSTATUS mhiffBuildVelnorBeaconNotification(const void* source, PVOID destination,
                                            USHORT length);
NTSTATUS mhiffBuildTarvikRxPhyNotification(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildVelnorRxPhyNotification(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildTarvikRxFrameNotification(const void* source, PVOID destination,
                                             USHORT length);
NTSTATUS mhiffBuildVelnorRxFrameNotification(const void* source, PVOID destination,
                                             USHORT length);
NTSTATUS mhiffParsePirkaStatisticsNotification(const void* source, PVOID destination,
                                               USHORT length);
NTSTATUS mhiffParseTarvikStatisticsNotification(const void* source, PVOID destination,
                                                USHORT length);

// Translates a row-1 payload of payloadLength bytes into its internal record.
NTSTATUS mhiffTranslateNotification(MIB* mib, UCHAR id, const void* payload, ULONG payloadLength,
                                    PVOID record);

// Command checks: (translated record, check argument, send flag). A refusal is
// STATUS_WLAN_BAD_REQUEST.
NTSTATUS mhiffCheckPirkaRxOnCommand(const void* record, PVOID argument, ULONG* send);
NTSTATUS mhiffCheckTarvikRxOnCommand(const void* record, PVOID argument, ULONG* send);
NTSTATUS mhiffCheckVelnorRxOnCommand(const void* record, PVOID argument, ULONG* send);
NTSTATUS mhiffCheckVelnorLinkQualityCommand(const void* record, PVOID argument, ULONG* send);

// Check argument of frame commands: the last RXON sent and the frame's header.
struct MHIFF_TX_CHECK_ARG {
    const UCHAR* rxon;
    const UCHAR* header;  // at least 26 bytes for a QoS data frame, else 24
};
NTSTATUS mhiffCheckPirkaTxCommand(const void* record, PVOID argument, ULONG* send);
NTSTATUS mhiffCheckTarvikTxCommand(const void* record, PVOID argument, ULONG* send);
NTSTATUS mhiffCheckVelnorTxCommand(const void* record, PVOID argument, ULONG* send);

// Beacon command record: template word and byte, the frame command, the frame.
constexpr ULONG TX_BEACON_FRAME_OFFSET = 80;
constexpr ULONG TX_BEACON_FRAME_ROOM = 2312;
constexpr ULONG TX_BEACON_LENGTH_OFFSET = 2392;
constexpr ULONG TX_BEACON_CMD_SIZE = 2394;
NTSTATUS mhiffBuildPirkaTxBeaconCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildTarvikTxBeaconCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildVelnorTxBeaconCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffCheckPirkaTxBeaconCommand(const void* record, PVOID argument, ULONG* send);
NTSTATUS mhiffCheckTarvikTxBeaconCommand(const void* record, PVOID argument, ULONG* send);
NTSTATUS mhiffCheckVelnorTxBeaconCommand(const void* record, PVOID argument, ULONG* send);
