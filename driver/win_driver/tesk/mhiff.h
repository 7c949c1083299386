// Card-family command translation: the family's command table in the lower
// MAC's MIB, the family presets of the lower MAC's ordinals, and the lookups
// the send and receive paths use.
#pragma once

#include <cstddef>

#include "common/mib/mibvaltbl.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacrxtypes.h"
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
constexpr ULONG HC_STATISTICS = 0x9C;  // the firmware's unsolicited statistics come with this id too
constexpr ULONG NTFY_STATISTICS = 0x9D;
constexpr ULONG HC_CARD_STATE = 0xA0;
constexpr ULONG HC_BEACON_NOTIFICATION_THRESHOLD = 0xA3;  // u32 missed beacons; no family translates it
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
constexpr ULONG MIB_ORD_TX_DESC_PRESET = MIB_ORD_MGMT_FRAME_LIFETIME;  // the same ordinal as the families preset it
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
constexpr ULONG CHANNEL_SWITCH_CMD_SIZE = 404;
constexpr ULONG MEASURE_CMD_SIZE = 432;

// TX flags of the frame command.
constexpr ULONG TX_FLAG_RTS_BY_LENGTH = 0x1;
constexpr ULONG TX_FLAG_RTS = 0x2;
constexpr ULONG TX_FLAG_CTS = 0x4;
constexpr ULONG TX_FLAG_PROTECTION = TX_FLAG_RTS | TX_FLAG_CTS;
constexpr ULONG TX_FLAG_ACK = 0x8;
constexpr ULONG TX_FLAG_STA_RATE = 0x10;
constexpr ULONG TX_FLAG_BAR = 0x40;
constexpr ULONG TX_FLAG_PROTECTION_ASKED = 0x80;
constexpr ULONG TX_FLAG_CLEARED_PER_MPDU = 0x0F00;
constexpr ULONG TX_FLAG_BT_IGNORE = 0x1000;
constexpr ULONG TX_FLAG_DEVICE_SEQUENCE = 0x2000;
constexpr ULONG TX_FLAG_MORE_FRAGMENTS = 0x4000;
constexpr ULONG TX_FLAG_8000 = 0x8000;
constexpr ULONG TX_FLAG_PROBE_RESPONSE = 0x10000;
constexpr ULONG TX_FLAG_BA_SESSION = 0x80000;
constexpr ULONG TX_FLAG_HEADER_PADDED = 0x100000;  // the firmware's check wants it on QoS data
constexpr ULONG TX_FLAG_PAN_PS_DELIVERY = 0x22000008;

// The frame command's rate word.
constexpr ULONG TX_RATE_CODE_MASK = 0xFF;
constexpr ULONG TX_RATE_HT = 0x100;
constexpr ULONG TX_RATE_CCK = 0x200;
constexpr ULONG TX_RATE_HT_OPTION_A = 0x400;
constexpr ULONG TX_RATE_40MHZ_A = 0x800;
constexpr ULONG TX_RATE_40MHZ_B = 0x1000;
constexpr ULONG TX_RATE_40MHZ = TX_RATE_40MHZ_A | TX_RATE_40MHZ_B;
constexpr ULONG TX_RATE_HT_OPTION_B = 0x2000;
constexpr ULONG TX_RATE_HT_OPTIONS = TX_RATE_HT_OPTION_A | TX_RATE_HT_OPTION_B;
constexpr ULONG TX_RATE_ANT_A = 0x4000;
constexpr ULONG TX_RATE_ANT_B = 0x8000;
constexpr ULONG TX_RATE_ANT_C = 0x10000;
constexpr ULONG TX_RATE_ANT_AB = TX_RATE_ANT_A | TX_RATE_ANT_B;
constexpr ULONG TX_RATE_ANT_ABC = TX_RATE_ANT_AB | TX_RATE_ANT_C;
constexpr ULONG TX_RATE_FIRST_NON_OFDM_CODE = 0x10;  // OFDM rate codes are odd and below

// Security control byte of the frame command.
constexpr UCHAR TX_SEC_CIPHER_MASK = 0x07;
constexpr UCHAR TX_SEC_CIPHER_NONE = 0;
constexpr UCHAR TX_SEC_CIPHER_WEP = 1;
constexpr UCHAR TX_SEC_CIPHER_TKIP = 3;
constexpr UCHAR TX_SEC_WEP_104 = 0x08;
constexpr UCHAR TX_TID_MASK = 0x0F;

#pragma pack(push, 1)

// The family-independent HC_TX record the transmit path fills for every MPDU
// (the translators read it up to byte 69).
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
    ULONG rate;               // TX_RATE_*
    UCHAR rateTableByte;
    UCHAR reserved57;
    USHORT nextFrameLength;
    USHORT nextFrameStation;     // control byte A (and its high byte)
    UCHAR nextFrameSecurity;     // control byte B
    UCHAR reserved63;
    ULONG nextFrameTxFlags;      // its low byte: control byte C
    ULONG nextFrameRate;         // its low byte: control byte D
};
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

// TX_CMD: the frame command as the scan, beacon and measurement records embed
// it, the HC_TX record and four bytes no family carries.
struct TX_CMD {
    HC_TX_RECORD record;
    UCHAR reserved72[4];
};
static_assert(sizeof(TX_CMD) == TX_CMD_SIZE);

// The frame command on the wire: Pirka form.
struct PIRKA_TX_CMD {
    USHORT length;
    USHORT nextFrameLength;
    ULONG txFlags;
    UCHAR rateCode;           // the rate word's low byte
    UCHAR stationId;
    UCHAR tid;
    UCHAR securityControl;
    UCHAR key[16];
    UCHAR micBytes[8];
    ULONG control;            // C | A word << 8 | D << 16 | (B & 7) << 24
    ULONG lifetime;
    UCHAR ofdmRates;
    UCHAR cckRates;
    UCHAR rtsRetryLimit;
    UCHAR dataRetryLimit;
    USHORT pmFrameTimeout;
    USHORT burstDuration;
};
static_assert(sizeof(PIRKA_TX_CMD) == 52);
static_assert(offsetof(PIRKA_TX_CMD, rateCode) == 8);
static_assert(offsetof(PIRKA_TX_CMD, key) == 12);
static_assert(offsetof(PIRKA_TX_CMD, micBytes) == 28);
static_assert(offsetof(PIRKA_TX_CMD, control) == 36);
static_assert(offsetof(PIRKA_TX_CMD, lifetime) == 40);
static_assert(offsetof(PIRKA_TX_CMD, ofdmRates) == 44);
static_assert(offsetof(PIRKA_TX_CMD, rtsRetryLimit) == 46);
static_assert(offsetof(PIRKA_TX_CMD, pmFrameTimeout) == 48);

// The frame command on the wire: Tarvik and Velnor form.
struct VELNOR_TX_CMD {
    USHORT length;
    USHORT nextFrameLength;
    ULONG txFlags;
    ULONG reserved8;
    ULONG rate;               // TX_RATE_*, the CCK bit set by the translator
    UCHAR stationId;
    UCHAR securityControl;
    UCHAR rateTableByte;
    UCHAR reserved19;
    UCHAR key[16];
    USHORT control;           // (C & 0xF8) | (B & 7) | A << 8
    USHORT reserved38;
    ULONG lifetime;
    UCHAR reserved44[5];
    UCHAR rtsRetryLimit;
    UCHAR dataRetryLimit;
    UCHAR tid;
    USHORT pmFrameTimeout;
    USHORT burstDuration;
};
static_assert(sizeof(VELNOR_TX_CMD) == 56);
static_assert(offsetof(VELNOR_TX_CMD, rate) == 12);
static_assert(offsetof(VELNOR_TX_CMD, stationId) == 16);
static_assert(offsetof(VELNOR_TX_CMD, key) == 20);
static_assert(offsetof(VELNOR_TX_CMD, control) == 36);
static_assert(offsetof(VELNOR_TX_CMD, lifetime) == 40);
static_assert(offsetof(VELNOR_TX_CMD, rtsRetryLimit) == 49);
static_assert(offsetof(VELNOR_TX_CMD, tid) == 51);
static_assert(offsetof(VELNOR_TX_CMD, pmFrameTimeout) == 52);

// RXON on the Pirka and Tarvik wire: the record up to the HT dual-stream mask.
constexpr ULONG PIRKA_RXON_CMD_SIZE = offsetof(RXON_CMD, htTripleBasicMcs);
static_assert(PIRKA_RXON_CMD_SIZE == 44);

// RXON_ASSOC_CMD on the wire (Velnor carries the record unchanged).
struct PIRKA_RXON_ASSOC_CMD {
    ULONG flags;
    ULONG filterFlags;
    UCHAR ofdmBasicRates;
    UCHAR cckBasicRates;
    USHORT reserved10;        // the record's bytes 10 and 11
};
static_assert(sizeof(PIRKA_RXON_ASSOC_CMD) == 12);
static_assert(offsetof(PIRKA_RXON_ASSOC_CMD, reserved10) == offsetof(RXON_ASSOC_CMD, reserved1));
struct TVK_RXON_ASSOC_CMD {
    ULONG flags;
    ULONG filterFlags;
    UCHAR ofdmBasicRates;
    UCHAR cckBasicRates;
    UCHAR htSingleBasicMcs;
    UCHAR htDualBasicMcs;
    USHORT rxChain;
    USHORT reserved14;
};
static_assert(sizeof(TVK_RXON_ASSOC_CMD) == 16);
static_assert(offsetof(TVK_RXON_ASSOC_CMD, htSingleBasicMcs) == 10);
static_assert(offsetof(TVK_RXON_ASSOC_CMD, rxChain) == 12);

// The station record the firmware keeps (the Velnor form).
struct ADD_STA_CMD {
    UCHAR mode;
    UCHAR reserved1[3];
    UCHAR address[6];
    USHORT reserved2;
    UCHAR stationId;
    UCHAR modifyMask;
    USHORT reserved3;
    UCHAR key[32];
    UCHAR keyMore[24];
    ULONG stationFlags;
    ULONG stationFlagsMask;
    USHORT tidWord;
    USHORT rateWord;
    UCHAR baAddTid;
    UCHAR baRemoveTid;
    USHORT baStartSequence;
    USHORT sleepTxCount;  // frames the firmware releases to a sleeping station
    USHORT reserved4;
};
static_assert(sizeof(ADD_STA_CMD) == ADD_STA_CMD_SIZE);
static_assert(offsetof(ADD_STA_CMD, sleepTxCount) == 88);
// Its first byte: a new station, or a change of one the firmware holds.
constexpr UCHAR ADD_STA_MODE_ADD = 0;
constexpr UCHAR ADD_STA_MODE_MODIFY = 1;
static_assert(offsetof(ADD_STA_CMD, stationId) == 12);
static_assert(offsetof(ADD_STA_CMD, stationFlags) == 72);
static_assert(offsetof(ADD_STA_CMD, rateWord) == 82);
static_assert(offsetof(ADD_STA_CMD, baStartSequence) == 86);

// The Pirka and Tarvik station command (Tarvik's wire has 4 more zero bytes).
struct PIRKA_ADD_STA_CMD {
    UCHAR mode;
    UCHAR reserved1[3];
    UCHAR address[6];
    USHORT reserved2;
    UCHAR stationId;
    UCHAR modifyMask;
    USHORT reserved3;
    UCHAR key[32];
    ULONG stationFlags;
    ULONG stationFlagsMask;
    USHORT tidWord;
    USHORT rateWord;
    UCHAR baAddTid;
    UCHAR baRemoveTid;
    USHORT baStartSequence;
};
static_assert(sizeof(PIRKA_ADD_STA_CMD) == 64);
static_assert(offsetof(PIRKA_ADD_STA_CMD, stationFlags) == 48);
static_assert(offsetof(PIRKA_ADD_STA_CMD, tidWord) == 56);
static_assert(offsetof(PIRKA_ADD_STA_CMD, baStartSequence) == 62);

// The link-quality table: a header, 16 rate words (the frame command's
// encoding, entry 0 first) and a tail.
constexpr ULONG LINK_QUALITY_RATES = 16;
constexpr UCHAR LQ_FLAGS_SEQUENCE_SHIFT = 1;  // flags bits 1-3: the LQ sequence
constexpr UCHAR LQ_FLAGS_SEQUENCE_MASK = 0x0E;
constexpr UCHAR LQ_BYTE14_VALUE = 3;
struct LINK_QUALITY_CMD {
    UCHAR stationIndex;
    UCHAR reserved1;          // not carried on Tarvik
    USHORT reserved2;
    UCHAR flags;
    UCHAR mimoEnd;
    UCHAR singleStreamAnt;
    UCHAR dualStreamAnt;
    ULONG reserved8;
    USHORT aggTimeLimit;      // microseconds
    UCHAR byte14;
    UCHAR aggFrameLimit;
    ULONG reserved16;
    ULONG rates[LINK_QUALITY_RATES];
    ULONG tail;               // not carried on Tarvik
};
static_assert(sizeof(LINK_QUALITY_CMD) == LINK_QUALITY_CMD_SIZE);
static_assert(offsetof(LINK_QUALITY_CMD, flags) == 4);
static_assert(offsetof(LINK_QUALITY_CMD, aggTimeLimit) == 12);
static_assert(offsetof(LINK_QUALITY_CMD, aggFrameLimit) == 15);
static_assert(offsetof(LINK_QUALITY_CMD, rates) == 20);
static_assert(offsetof(LINK_QUALITY_CMD, tail) == 84);

// Beacon command record: template word and byte, the frame command, the frame.
constexpr ULONG TX_BEACON_FRAME_OFFSET = 80;
constexpr ULONG TX_BEACON_FRAME_ROOM = 2312;
constexpr ULONG TX_BEACON_LENGTH_OFFSET = 2392;
constexpr ULONG TX_BEACON_CMD_SIZE = 2394;
struct TX_BEACON_CMD {
    USHORT templateWord;
    UCHAR templateByte;
    UCHAR reserved1;
    TX_CMD tx;
    UCHAR frame[TX_BEACON_FRAME_ROOM];
    USHORT frameLength;
    USHORT reserved2;
};
static_assert(offsetof(TX_BEACON_CMD, tx) == 4);
static_assert(offsetof(TX_BEACON_CMD, frame) == TX_BEACON_FRAME_OFFSET);
static_assert(offsetof(TX_BEACON_CMD, frameLength) == TX_BEACON_LENGTH_OFFSET);
// The beacon command on the wire after the family's frame command; the
// beacon frame follows it.
struct TX_BEACON_WIRE_TAIL {
    USHORT templateWord;
    UCHAR templateByte;
    UCHAR reserved;
};
static_assert(sizeof(TX_BEACON_WIRE_TAIL) == 4);

// HC_CHANNEL_SWITCH, family-independent; only the running family's area is filled.
constexpr ULONG MSPCTRM_PIRKA_RATES = 12;
constexpr ULONG MSPCTRM_TARVIK_ELEMENTS = 33;
constexpr ULONG MSPCTRM_VELNOR_ELEMENTS = 26;
struct MSPCTRM_PIRKA_POWER {
    UCHAR rate;
    UCHAR power0;
    UCHAR power1;
    UCHAR reserved;
};
struct MSPCTRM_TARVIK_POWER {
    UCHAR power0A;
    UCHAR power0B;
    UCHAR power1A;
    UCHAR power1B;
};
struct MSPCTRM_VELNOR_POWER {
    UCHAR power0[4];  // chains A, B, C, 0
    UCHAR power1[4];
};
struct CHANNEL_SWITCH_HEADER {
    UCHAR band;  // 1 = 2.4 GHz, 0 = 5.2 GHz
    UCHAR reserved;
    USHORT channel;
    ULONG flags;
    ULONG filterFlags;
    ULONG switchTime;
};
static_assert(sizeof(CHANNEL_SWITCH_HEADER) == 16);
struct CHANNEL_SWITCH_CMD {
    CHANNEL_SWITCH_HEADER header;
    MSPCTRM_PIRKA_POWER pirka[MSPCTRM_PIRKA_RATES];
    MSPCTRM_TARVIK_POWER tarvik[MSPCTRM_TARVIK_ELEMENTS];
    MSPCTRM_VELNOR_POWER velnor[MSPCTRM_VELNOR_ELEMENTS];
};
static_assert(offsetof(CHANNEL_SWITCH_CMD, pirka) == 16);
static_assert(offsetof(CHANNEL_SWITCH_CMD, tarvik) == 64);
static_assert(offsetof(CHANNEL_SWITCH_CMD, velnor) == 196);
static_assert(sizeof(CHANNEL_SWITCH_CMD) == CHANNEL_SWITCH_CMD_SIZE);
// Its wire forms: the header, then the family's own area.
struct PIRKA_CHANNEL_SWITCH_CMD {
    CHANNEL_SWITCH_HEADER header;
    MSPCTRM_PIRKA_POWER power[MSPCTRM_PIRKA_RATES];
};
struct TVK_CHANNEL_SWITCH_CMD {
    CHANNEL_SWITCH_HEADER header;
    MSPCTRM_TARVIK_POWER power[MSPCTRM_TARVIK_ELEMENTS];
};
struct VELNOR_CHANNEL_SWITCH_CMD {
    CHANNEL_SWITCH_HEADER header;
    MSPCTRM_VELNOR_POWER power[MSPCTRM_VELNOR_ELEMENTS];
};
static_assert(sizeof(PIRKA_CHANNEL_SWITCH_CMD) == 64);
static_assert(sizeof(TVK_CHANNEL_SWITCH_CMD) == 148);
static_assert(sizeof(VELNOR_CHANNEL_SWITCH_CMD) == 224);

// HC_MEASURE: the header fields (bytes 2 to 25 carried, 26 and 27 not), the
// body, the frame command and the tail, which follows the family's frame
// command on the wire.
constexpr ULONG MEASURE_PARAMS_BYTES = 24;
constexpr ULONG MEASURE_BODY_BYTES = 128;
constexpr ULONG MEASURE_TAIL_BYTES = 200;
template <typename Tx>
struct MEASURE_CMD_OF {
    USHORT reserved0;
    UCHAR params[MEASURE_PARAMS_BYTES];
    USHORT reserved26;
    UCHAR body[MEASURE_BODY_BYTES];
    Tx tx;
    UCHAR tail[MEASURE_TAIL_BYTES];
};
using MEASURE_CMD = MEASURE_CMD_OF<TX_CMD>;
using PIRKA_MEASURE_CMD = MEASURE_CMD_OF<PIRKA_TX_CMD>;
using VELNOR_MEASURE_CMD = MEASURE_CMD_OF<VELNOR_TX_CMD>;  // Tarvik and Velnor
static_assert(sizeof(MEASURE_CMD) == MEASURE_CMD_SIZE);
static_assert(offsetof(MEASURE_CMD, body) == 28);
static_assert(offsetof(MEASURE_CMD, tx) == 156);
static_assert(offsetof(MEASURE_CMD, tail) == 232);
static_assert(sizeof(PIRKA_MEASURE_CMD) == 408);
static_assert(offsetof(PIRKA_MEASURE_CMD, tail) == 208);
static_assert(sizeof(VELNOR_MEASURE_CMD) == 412);
static_assert(offsetof(VELNOR_MEASURE_CMD, tail) == 212);

#pragma pack(pop)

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
constexpr ULONG MSCN_MAX_SSIDS = 20;
constexpr ULONG MSCN_SSID_MAX = 32;
#pragma pack(push, 1)
struct MSCN_SSID_ELEMENT {
    UCHAR id;
    UCHAR length;
    UCHAR ssid[MSCN_SSID_MAX];
};
static_assert(sizeof(MSCN_SSID_ELEMENT) == 34);

struct SCAN_CMD_HEAD {
    USHORT totalLength;
    UCHAR channelCount;
    UCHAR reserved1;
    USHORT quietTime;
    USHORT one;
    USHORT word508;
    UCHAR reserved2[2];
    ULONG timeUs;
    ULONG time;
    ULONG flags;
    ULONG filterFlags;
    ULONG txChain;
    ULONG allowedTxChains;
    ULONG rxChains;
    ULONG allowedRxChains;
    TX_CMD tx;  // the probe's frame command
    MSCN_SSID_ELEMENT ssids[MSCN_MAX_SSIDS];
};
static_assert(offsetof(SCAN_CMD_HEAD, quietTime) == 0x004);
static_assert(offsetof(SCAN_CMD_HEAD, word508) == 0x008);
static_assert(offsetof(SCAN_CMD_HEAD, timeUs) == 0x00C);
static_assert(offsetof(SCAN_CMD_HEAD, flags) == 0x014);
static_assert(offsetof(SCAN_CMD_HEAD, filterFlags) == 0x018);
static_assert(offsetof(SCAN_CMD_HEAD, txChain) == 0x01C);
static_assert(offsetof(SCAN_CMD_HEAD, rxChains) == 0x024);
static_assert(offsetof(SCAN_CMD_HEAD, tx) == SCAN_CMD_TX_OFFSET);
static_assert(offsetof(SCAN_CMD_HEAD, ssids) == SCAN_CMD_SSID_OFFSET);
static_assert(sizeof(SCAN_CMD_HEAD) == SCAN_CMD_HEAD_SIZE);

// The fixed part of the scan command on the wire, per frame-command form.
template <typename Tx>
struct SCAN_CMD_WIRE_OF {
    USHORT totalLength;
    UCHAR velnorScanFlag;     // Velnor: 1 when the request byte is 0
    UCHAR channelCount;
    USHORT quietTime;
    USHORT one;
    USHORT word508;
    USHORT rxChain;           // Tarvik and Velnor: the receive-chain word
    ULONG timeUs;
    ULONG time;
    ULONG flags;
    ULONG filterFlags;
    Tx tx;
    MSCN_SSID_ELEMENT ssids[MSCN_MAX_SSIDS];
};
using PIRKA_SCAN_CMD = SCAN_CMD_WIRE_OF<PIRKA_TX_CMD>;
using VELNOR_SCAN_CMD = SCAN_CMD_WIRE_OF<VELNOR_TX_CMD>;  // Tarvik and Velnor
static_assert(offsetof(PIRKA_SCAN_CMD, tx) == 28);
static_assert(sizeof(PIRKA_SCAN_CMD) == 760);
static_assert(offsetof(VELNOR_SCAN_CMD, ssids) == 84);
static_assert(sizeof(VELNOR_SCAN_CMD) == 764);
#pragma pack(pop)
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
constexpr ULONG RX_PHY_INFO_SIZE = MMAC_RX_PHY_INFO_SIZE;
constexpr ULONG RX_PHY_RECORD_SIZE = 168;
constexpr ULONG RX_FRAME_DESC_SIZE = 100;
constexpr ULONG STATISTICS_RECORD_SIZE = 480;
constexpr ULONG RX_PHY_DATA_MAX = 20;
// Wire head of the received-frame notifications, before the PHY data.
constexpr ULONG RX_WIRE_HEAD_SIZE = 60;

#pragma pack(push, 1)

// The family-independent transmit response (fields the Parts leave unnamed
// keep their offset in the name).
struct TX_RESPONSE {
    ULONG frameCount;
    USHORT word4;
    UCHAR byte6;
    UCHAR reserved7;
    ULONG dword8;
    UCHAR velnorValid;        // 1: the Velnor-only fields are valid
    UCHAR nibble13;
    UCHAR bits14;
    UCHAR nibble15;
    UCHAR nibble16;
    UCHAR reserved17;
    USHORT word18;
    ULONG dword20;
    ULONG status;             // the first frame's status
    USHORT statusHigh;        // upper half of the first status word
    USHORT word30;
    ULONG value32;
    ULONG value36;
    ULONG value40;
    UCHAR byte44;
    UCHAR reserved45[3];
    ULONG dword48;
    USHORT word52;
    USHORT afterStatus;       // the word after the status words
};
static_assert(sizeof(TX_RESPONSE) == TX_RESPONSE_SIZE);
static_assert(offsetof(TX_RESPONSE, velnorValid) == 12);
static_assert(offsetof(TX_RESPONSE, word18) == 18);
static_assert(offsetof(TX_RESPONSE, status) == 24);
static_assert(offsetof(TX_RESPONSE, value32) == 32);
static_assert(offsetof(TX_RESPONSE, byte44) == 44);
static_assert(offsetof(TX_RESPONSE, afterStatus) == 54);

struct TX_RESPONSE_VALUE24 {
    UCHAR bytes[3];           // a 24-bit little-endian value
};

// The transmit response on the wire, with one status word.
struct PIRKA_TX_RESPONSE {
    USHORT word0;
    UCHAR byte2;
    UCHAR byte3;
    ULONG dword4;
    ULONG status;             // bits 23-31: the Pirka retry field
};
static_assert(sizeof(PIRKA_TX_RESPONSE) == 12);
constexpr ULONG PIRKA_TX_STATUS_FIELD_SHIFT = 23;
constexpr ULONG PIRKA_TX_STATUS_FIELD_MASK = 0x1FF;

struct TVK_TX_RESPONSE {
    UCHAR frameCount;
    UCHAR byte1;
    USHORT word2;
    ULONG dword4;
    USHORT word8;
    USHORT reserved10;
    TX_RESPONSE_VALUE24 value12;
    TX_RESPONSE_VALUE24 value15;
    USHORT reserved18;
    ULONG status[1];          // frameCount words, then a u16
};
static_assert(sizeof(TVK_TX_RESPONSE) == 24);
static_assert(offsetof(TVK_TX_RESPONSE, status) == 20);

struct VELNOR_TX_RESPONSE {
    UCHAR frameCount;
    UCHAR byte1;
    USHORT word2;
    ULONG dword4;
    USHORT word8;
    UCHAR byte10;
    TX_RESPONSE_VALUE24 value11;
    TX_RESPONSE_VALUE24 value14;
    TX_RESPONSE_VALUE24 value17;
    ULONG dword20;
    USHORT word24;
    USHORT word26;
    UCHAR nibbles28;          // bits 0-3, bits 4-6
    UCHAR nibbles29;          // bits 4-7, bits 0-3
    USHORT word30;
    ULONG status[1];          // frameCount words, then a u16
};
static_assert(sizeof(VELNOR_TX_RESPONSE) == 36);
static_assert(offsetof(VELNOR_TX_RESPONSE, dword20) == 20);
static_assert(offsetof(VELNOR_TX_RESPONSE, status) == 32);

// The beacon notification: the TX response of its head and three words.
struct BEACON_STATUS_RECORD {
    TX_RESPONSE response;
    ULONG words[3];
};
static_assert(sizeof(BEACON_STATUS_RECORD) == BEACON_STATUS_RECORD_SIZE);
template <typename Head>
struct BEACON_NOTIFICATION_OF {
    Head head;
    ULONG words[3];
};
static_assert(sizeof(BEACON_NOTIFICATION_OF<PIRKA_TX_RESPONSE>) == 24);
static_assert(sizeof(BEACON_NOTIFICATION_OF<TVK_TX_RESPONSE>) == 36);
static_assert(sizeof(BEACON_NOTIFICATION_OF<VELNOR_TX_RESPONSE>) == 48);

// The family-independent summary of a received frame's PHY information is the
// receive path's record.
using RX_PHY_INFO = MMAC_RX_PHY_INFO;
constexpr ULONG RX_CHAINS = 3;  // A, B, C
static_assert(sizeof(RX_PHY_INFO) == RX_PHY_INFO_SIZE);
static_assert(offsetof(RX_PHY_INFO, channel) == 12);
static_assert(offsetof(RX_PHY_INFO, phyFlags) == 14);
static_assert(offsetof(RX_PHY_INFO, rateCode) == 16);
static_assert(offsetof(RX_PHY_INFO, timeStamp) == 24);
static_assert(offsetof(RX_PHY_INFO, chainSignal) == 36);
static_assert(offsetof(RX_PHY_INFO, agcWord) == 48);
static_assert(offsetof(RX_PHY_INFO, chainSecondary) == 52);
static_assert(offsetof(RX_PHY_INFO, antenna) == 64);
static_assert(offsetof(RX_PHY_INFO, chainDerived) == 68);

// A chain's pair of bytes in the wire head.
struct RX_WIRE_CHAIN {
    UCHAR value;
    UCHAR second;
};
// The 60-byte head of NTFY_RX_PHY and NTFY_RX_FRAME.
constexpr UCHAR TVK_RX_CHAIN_ENABLE_A = 0x10;  // bits of the low byte of word16
struct RX_WIRE_HEAD {
    UCHAR phyCount;           // NTFY_RX_PHY
    UCHAR framePhyCount;      // NTFY_RX_FRAME
    UCHAR byte2;
    UCHAR byte3;
    ULONG dword4;
    ULONG dword8;
    ULONG dword12;
    USHORT word16;            // Tarvik: low byte bits 4-6 enable chains A-C
    USHORT word18;
    union {
        struct {
            USHORT field;
            USHORT agc;       // bits 7-13: AGC; bits 0-6: the AGC word
            RX_WIRE_CHAIN chains[RX_CHAINS];
            UCHAR reserved[22];
        } tarvik;
        struct {
            ULONG field;      // bits 13-15
            ULONG agc;        // bits 9-15: AGC; bits 0-8: the AGC word
            RX_WIRE_CHAIN chains[RX_CHAINS];
            UCHAR reserved[18];
        } velnor;
    };
    UCHAR byte52;
    UCHAR byte53;
    USHORT reserved54;
    USHORT frameLength;
    USHORT reserved58;
};
static_assert(sizeof(RX_WIRE_HEAD) == RX_WIRE_HEAD_SIZE);
static_assert(offsetof(RX_WIRE_HEAD, tarvik.chains) == 24);
static_assert(offsetof(RX_WIRE_HEAD, velnor.agc) == 24);
static_assert(offsetof(RX_WIRE_HEAD, velnor.chains) == 28);
static_assert(offsetof(RX_WIRE_HEAD, byte52) == 52);
static_assert(offsetof(RX_WIRE_HEAD, frameLength) == 56);

// NTFY_RX_PHY's family-independent record.
struct RX_PHY_RECORD {
    UCHAR phyDataLength;
    UCHAR config;             // wire byte 2
    UCHAR phyData[RX_PHY_DATA_MAX];
    UCHAR reserved[2];
    RX_PHY_INFO phyInfo;
    RX_WIRE_HEAD raw;         // the wire head unchanged
    UCHAR reserved2[4];
};
static_assert(sizeof(RX_PHY_RECORD) == RX_PHY_RECORD_SIZE);
static_assert(offsetof(RX_PHY_RECORD, phyInfo) == 24);
static_assert(offsetof(RX_PHY_RECORD, raw) == 104);

// A per-chain value of the statistics: its first byte.
struct STATISTICS_CHAIN_VALUE {
    UCHAR value;
    UCHAR reserved[3];
};
// The statistics record: the spans the Pirka form feeds and the newer ones
// between them (0 on MAC type 0).
struct STATISTICS_RECORD {
    UCHAR common0[64];
    UCHAR newer64[20];
    UCHAR common84[60];
    UCHAR newer144[20];
    UCHAR common164[20];
    UCHAR newer184[16];
    STATISTICS_CHAIN_VALUE chainSnr[3];  // A, B, C
    UCHAR newer212[76];
    UCHAR common288[36];
    UCHAR newer324[68];
    UCHAR common392[4];
    UCHAR newer396[4];
    UCHAR common400[56];
    UCHAR newer456[24];
};
static_assert(sizeof(STATISTICS_RECORD) == STATISTICS_RECORD_SIZE);
static_assert(offsetof(STATISTICS_RECORD, common84) == 84);
static_assert(offsetof(STATISTICS_RECORD, common164) == 164);
static_assert(offsetof(STATISTICS_RECORD, chainSnr) == 200);
static_assert(offsetof(STATISTICS_RECORD, common288) == 288);
static_assert(offsetof(STATISTICS_RECORD, common392) == 392);
static_assert(offsetof(STATISTICS_RECORD, common400) == 400);
struct PIRKA_STATISTICS {
    UCHAR common0[64];
    UCHAR common84[60];
    UCHAR common164[20];
    UCHAR common288[36];
    UCHAR common392[4];
    UCHAR common400[56];
};
static_assert(sizeof(PIRKA_STATISTICS) == 240);

#pragma pack(pop)

// Received-frame descriptor: points into the receive buffer.
struct RX_FRAME_DESC {
    UCHAR phyCount;
    UCHAR reserved1[3];
    UCHAR* phyData;  // wire offset 60: the PHY data, then the 802.11 frame
    UCHAR wireByte2;
    UCHAR wireByte3;
    USHORT frameLength;
    UCHAR reserved2[4];
    RX_PHY_INFO phyInfo;
    ULONG rxStatus;  // the word after the frame
};
#if defined(__i386__)
static_assert(sizeof(RX_FRAME_DESC) == RX_FRAME_DESC_SIZE);
static_assert(offsetof(RX_FRAME_DESC, phyInfo) == 16);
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

// Beacon command translators and checks.
NTSTATUS mhiffBuildPirkaTxBeaconCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildTarvikTxBeaconCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffBuildVelnorTxBeaconCommand(const void* source, PVOID destination, USHORT length);
NTSTATUS mhiffCheckPirkaTxBeaconCommand(const void* record, PVOID argument, ULONG* send);
NTSTATUS mhiffCheckTarvikTxBeaconCommand(const void* record, PVOID argument, ULONG* send);
NTSTATUS mhiffCheckVelnorTxBeaconCommand(const void* record, PVOID argument, ULONG* send);
