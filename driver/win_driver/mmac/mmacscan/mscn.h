// The lower MAC's scan service ("MMAC SCAN SERVICE"): the upper MAC's scan
// request into the firmware's scan command, the receive and transmit chains
// the firmware scans with, the abort, and the APSD command around each scan.
#pragma once

#include <cstddef>

#include "common/mib/mib.h"
#include "mmac/mmacal/mmacal.h"

constexpr char MSCN_NAME[] = "MMAC SCAN SERVICE";
constexpr ULONG MSCN_POOL_TAG = PoolTag("_s0F");

constexpr ULONG HC_SCAN_ABORT = 0x81;
constexpr ULONG MSCN_IND_SCAN_REQ = 0x60050020;       // ADL_SV_STATUS_SCAN_REQ
constexpr ULONG MSCN_IND_SCAN_REFUSED = 0xE0030011;
// Smaller than SCAN_REQUEST (0x510, or 1296 bytes), so a buffer of this size cannot hold a whole
// request.
constexpr ULONG MSCN_IND_SCAN_REQ_BYTES = 800;
constexpr ULONG MSCN_SCAN_ACCEPTED = 1;

// Ordinals of the scan.
constexpr ULONG MIB_VORD_SCAN_CHAIN_SELECT = 50;
constexpr ULONG MIB_ORD_SCAN_LAST_TX_CHAIN_24 = 1430;
constexpr ULONG MIB_ORD_SCAN_LAST_TX_CHAIN_52 = 1431;
constexpr ULONG MIB_ORD_SCAN_LAST_RX_CHAIN_24 = 1432;
constexpr ULONG MIB_ORD_SCAN_LAST_RX_CHAIN_52 = 1433;

// Sizes the array inside SCAN_REQUEST, so changing it moves every later field and trips the offset
// asserts.
constexpr ULONG MSCN_MAX_CHANNELS = 32;
constexpr ULONG MSCN_CHAINS = 3;

// Probe rates and the flags, filter and transmit bits of the command.
constexpr UCHAR MSCN_RATE_1M = 0x0A;
constexpr UCHAR MSCN_RATE_6M = 0x0D;
constexpr ULONG MSCN_FLAGS_24 = 0x5;
// The antenna flags share no bits with MSCN_FLAGS_24 or each other and can be ORed in: 0x5 | 0x80
// | 0x100 gives 0x185.
constexpr ULONG MSCN_FLAG_ANTENNA_FIXED = 0x80;
constexpr ULONG MSCN_FLAG_ANTENNA_A = 0x100;
constexpr ULONG MSCN_FLAG_ANTENNA_B = 0x200;
constexpr ULONG MSCN_FILTER = 0x44;
constexpr ULONG MSCN_FILTER_PROMISCUOUS = 0x01;
constexpr ULONG MSCN_TX_FLAGS = 0x2000;
constexpr ULONG MSCN_LIFE_TIME = 0xFFFFFFFF;
constexpr ULONG MSCN_RXON_FLAG_6M_PROBE = 0x2000000;
constexpr ULONG MSCN_SCAN_MODE_SINGLE_CHAIN = 0x20;

#pragma pack(push, 1)

struct SCAN_REQUEST_CHANNEL {
    UCHAR channel;
    UCHAR reserved1[3];
    ULONG scanType;  // bit 0: active
    UCHAR reserved2;
    // Being listed is not enough: an entry within the channel array still needs this set to 1 to
    // be scanned.
    UCHAR include;   // 1: scan this channel
    USHORT activeDwell;
    USHORT passiveDwell;
    UCHAR reserved3[2];
};
static_assert(sizeof(SCAN_REQUEST_CHANNEL) == 16);
static_assert(offsetof(SCAN_REQUEST_CHANNEL, include) == 9);
static_assert(offsetof(SCAN_REQUEST_CHANNEL, activeDwell) == 0xA);

struct SCAN_REQUEST_SSID {
    ULONG length;
    UCHAR ssid[MSCN_SSID_MAX];
};
static_assert(sizeof(SCAN_REQUEST_SSID) == 36);

// The information buffer of OID_ZWLAN_SCAN_REQ; the probe request follows it.
struct SCAN_REQUEST {
    UCHAR reserved1[8];
    ULONG band;  // 0 = 2.4 GHz, 1 = 5 GHz
    ULONG time;
    UCHAR channelCount;
    UCHAR reserved2[3];
    // 32 entries of 16 bytes starting at 0x14 end at 0x214, exactly where ssidCount must be.
    SCAN_REQUEST_CHANNEL channels[MSCN_MAX_CHANNELS];
    UCHAR ssidCount;
    UCHAR reserved3[3];
    // Starts at 0x218; the 36-byte entries must fill 720 bytes, so 20 of them, for byte4E9 to land
    // on its offset after reserved4.
    SCAN_REQUEST_SSID ssids[MSCN_MAX_SSIDS];
    UCHAR reserved4;
    UCHAR byte4E9;
    UCHAR reserved5[10];
    ULONG timeTu;
    UCHAR reserved6[8];
    USHORT probeLength;
    UCHAR reserved7[2];
    ULONG singleChain;
    USHORT word508;
    // Pads the fixed part to 0x510, which is where the probe request begins; a size change here
    // would shift where it is read.
    UCHAR reserved8[6];
};
static_assert(offsetof(SCAN_REQUEST, band) == 0x008);
static_assert(offsetof(SCAN_REQUEST, time) == 0x00C);
static_assert(offsetof(SCAN_REQUEST, channelCount) == 0x010);
static_assert(offsetof(SCAN_REQUEST, channels) == 0x014);
static_assert(offsetof(SCAN_REQUEST, ssidCount) == 0x214);
static_assert(offsetof(SCAN_REQUEST, ssids) == 0x218);
static_assert(offsetof(SCAN_REQUEST, byte4E9) == 0x4E9);
static_assert(offsetof(SCAN_REQUEST, timeTu) == 0x4F4);
static_assert(offsetof(SCAN_REQUEST, probeLength) == 0x500);
static_assert(offsetof(SCAN_REQUEST, singleChain) == 0x504);
static_assert(offsetof(SCAN_REQUEST, word508) == 0x508);
static_assert(sizeof(SCAN_REQUEST) == 0x510);


// SCAN_CMD_HEAD, the fixed head of the scan command, is in tesk/mhiff.h.

struct SCAN_CHANNEL_ENTRY {
    // Differs from SCAN_REQUEST_CHANNEL in size (12 bytes against 16), field order and channel
    // width, so entries must be converted field by field, not copied.
    ULONG scanType;
    USHORT channel;
    UCHAR power0;  // with bits 0 and 1 set
    UCHAR power1;
    USHORT activeDwell;
    USHORT passiveDwell;
};
static_assert(sizeof(SCAN_CHANNEL_ENTRY) == 12);

#pragma pack(pop)

// MIB_VORD_SCAN_CHAIN_SELECT: RX chains on 2.4 and 5 GHz, TX chain on 2.4 and 5 GHz.
struct MSCN_CHAIN_SELECT {
    ULONG chains[4];
};
static_assert(sizeof(MSCN_CHAIN_SELECT) == 16);

struct MSCN_CHAIN {
    USHORT rx24;
    USHORT rx52;
    USHORT tx24;
    USHORT tx52;
    ULONG bit;
    UCHAR letter;
};

// Declared ahead because the selector's type takes a context pointer while the context itself
// stores such a selector.
struct MSCN_CONTEXT;
using MSCN_CHAIN_SELECT_FN = NTSTATUS (*)(MSCN_CONTEXT* service, CURRENT_FLOW* flow,
                                          const SCAN_REQUEST* request, BOOLEAN associated,
                                          SCAN_CMD_HEAD* record);

struct MSCN_CONTEXT {
    // Must stay the first member: handlers receive a SERVICE_HEADER pointer, which converts to the
    // context only while both share an address.
    SERVICE_HEADER header;
    ULONG filterMode;
    ULONG scanMode;
    ULONG chainSelection;
    ULONG quietTime;
    MSCN_CHAIN chains[MSCN_CHAINS];
    // Must point to a selector before it is called; both functions declared below match its
    // signature.
    MSCN_CHAIN_SELECT_FN selectChains;
};

NTSTATUS prvMscanBasicChainSelect(MSCN_CONTEXT* service, CURRENT_FLOW* flow, const SCAN_REQUEST* request,
                                  BOOLEAN associated, SCAN_CMD_HEAD* record);
NTSTATUS prvMscanAdvancedChainSelect(MSCN_CONTEXT* service, CURRENT_FLOW* flow, const SCAN_REQUEST* request,
                                     BOOLEAN associated, SCAN_CMD_HEAD* record);

NTSTATUS mscnHandleEvInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mscnHandleEvOidScanReq(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mscnHandleEvOidScanAbort(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mscnHandleEvOidScanComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// Receives neither service nor flow, so any context it needs has to travel through userData.
void prvMscnHandleScanReqRsp(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);
