// The upper MAC's management-engine service ("HMAC_YrnService", service 19)
// and its control machine: the handshake with the engine, the address phase,
// who owns the radio, the two watchdogs. Messages reach the engine through
// the lower MAC's message channel (the OID_YRN_* pass-through sets) and come
// back as its statuses (events 439 to 441).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fp/flowprocessor.h"
#include "mmac/mmachap/mmachap.h"
#include "wvx/kernel.h"

struct MIB;
struct MIB_REG_TBL;
struct MIB_BSS_TBL;
struct MIB_ORD_TBL;
struct YRN_CNTRL_CTX;

// ---- messages ------------------------------------------------------------------
// Short-message opcodes (byte 1 of the 2-byte message); those the channel
// uses itself are in mmachap.h.
constexpr UCHAR YRN_SHORT_MSG_UX_ALIVE = 1;
constexpr UCHAR YRN_SHORT_MSG_OWNERSHIP_REQUEST = 13;
constexpr UCHAR YRN_SHORT_MSG_OWNERSHIP_DENIED = 15;
constexpr UCHAR YRN_SHORT_MSG_OWNERSHIP_ASKED = 16;
constexpr UCHAR YRN_SHORT_MSG_OWNERSHIP_RELEASED = 18;
constexpr UCHAR YRN_SHORT_MSG_UX_GOES_DOWN = 20;
constexpr UCHAR YRN_SHORT_MSG_U2H_WD = 22;
constexpr UCHAR YRN_SHORT_MSG_HOST_ALIVE = 23;
constexpr UCHAR YRN_SHORT_MSG_HOST_ALIVE_ACK = 24;
constexpr UCHAR YRN_SHORT_MSG_UX_ALIVE_ACK = 25;
constexpr UCHAR YRN_SHORT_MSG_RF_KILL_STATE = 32;
constexpr UCHAR YRN_SHORT_MSG_IP_REFRESH = 33;
constexpr UCHAR YRN_SHORT_MSG_UX_PARAM = 34;
constexpr UCHAR YRN_SHORT_MSG_HOST_ACTIVE = 35;
constexpr UCHAR YRN_SHORT_MSG_ADAPTER_SETTINGS = 36;

// Long-message types and their lengths.
constexpr ULONG YRN_LONG_MSG_UX_OP_PARAMS = 3;
constexpr ULONG YRN_LONG_MSG_CONNECTION_INFO = 8;
constexpr ULONG YRN_LONG_MSG_CONNECTION_TERMINATED = 12;
constexpr ULONG YRN_LONG_MSG_PACKET = 36;
constexpr ULONG YRN_LONG_MSG_CB_ACTION_DATA = 48;
constexpr ULONG YRN_LONG_MSG_CB_STATUS_QUERY = 49;
constexpr ULONG YRN_LONG_MSG_CB_STATUS_ACTION = 50;
constexpr ULONG YRN_LONG_MSG_CB_STATUS = 51;
constexpr ULONG YRN_LONG_MSG_HOST_ADDRESSES = 52;
constexpr ULONG YRN_LONG_MSG_HOST_BLOCK = 53;
constexpr ULONG YRN_LONG_MSG_UX_OP_PARAMS_64 = 64;
constexpr ULONG YRN_LONG_MSG_UX_OP_PARAMS_65 = 65;
constexpr ULONG YRN_OP_PARAMS_LENGTH = 1056;
constexpr ULONG YRN_OP_PARAMS_64_LENGTH = 1800;
constexpr ULONG YRN_OP_PARAMS_65_LENGTH = 1896;
constexpr ULONG YRN_PACKET_MAX_LENGTH = 2342;
constexpr ULONG YRN_CB_STATUS_ACTION_LENGTH = 12;
constexpr ULONG YRN_HOST_BLOCK_LENGTH = 256;
constexpr ULONG YRN_HOST_ADDRESSES_LENGTH = 12;
// Where the filter configurations sit in the operation parameters.
constexpr ULONG YRN_OP_PARAMS_CB_OFFSET = 12;
constexpr ULONG YRN_OP_PARAMS_OOB_OFFSET = 996;
constexpr ULONG YRN_OP_PARAMS_64_OOB_OFFSET = 1740;

// YRN_RESET_REQUEST bits.
constexpr UCHAR YRN_RESET_SM = 1;
constexpr UCHAR YRN_RESET_HAP = 2;
constexpr UCHAR YRN_RESET_HANDSHAKE = 4;
constexpr UCHAR YRN_RESET_ALL = YRN_RESET_SM | YRN_RESET_HAP | YRN_RESET_HANDSHAKE;

// Delays (ms).
constexpr ULONG YRN_UX_ALIVE_TIMEOUT_MS = 5000;
constexpr ULONG YRN_WD_PERIOD_MS = 180000;
constexpr ULONG YRN_WD_SILENCE_MS = 175000;
constexpr ULONG YRN_RETRY_MS = 500;
constexpr ULONG YRN_SHRD_ADDRESS_AFTER_ACK_MS = 1000;
constexpr ULONG YRN_SHRD_ADDRESS_GUARD_MS = 90000;
constexpr ULONG YRN_RING_FULL_RESET_COUNT = 5;
constexpr ULONG YRN_RING_FULL_RESET_MS = 5000;

// Ownership values of HMAC_EV_CHANGE_OWNERSHIP.
constexpr ULONG YRN_OWNERSHIP_TO_ENGINE = 3;
// Ownership-transition kinds (the value when the host takes the radio).
constexpr ULONG YRN_TRANSITION_RESTART = 0;
constexpr ULONG YRN_TRANSITION_RESUME = 1;
constexpr ULONG YRN_TRANSITION_REGAIN = 2;

// The 3-byte start record (status 0x60030095).
struct YRN_START_RECORD {
    UCHAR linkEnabled;
    UCHAR hostActive;
    UCHAR restart;
};
static_assert(sizeof(YRN_START_RECORD) == 3);

// Long message 8: what the engine is told of the association.
#pragma pack(push, 1)
struct YRN_CONNECTION_INFO {
    ULONG ssidLength;
    UCHAR ssid[32];
    ULONG security[2];
    UCHAR resent;  // 1: sent again because operation parameters came while connected
    UCHAR reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(YRN_CONNECTION_INFO) == 48);
static_assert(offsetof(YRN_CONNECTION_INFO, ssid) == 4 && offsetof(YRN_CONNECTION_INFO, security) == 36 &&
              offsetof(YRN_CONNECTION_INFO, resent) == 44);

// ---- what the filters read of a packet -----------------------------------------------------------
constexpr ULONG YRN_ETHER_IPV4 = 0x0800;
constexpr ULONG YRN_ETHER_IPV6 = 0x86DD;
constexpr ULONG YRN_ETHER_ARP = 0x0806;
constexpr ULONG YRN_ETHER_VLAN = 0x8100;
constexpr ULONG YRN_ETHER_IPX = 0x8137;
constexpr ULONG YRN_ETHER_AARP = 0x80F3;
constexpr ULONG YRN_IP_PROTO_ICMP = 1;
constexpr ULONG YRN_IP_PROTO_TCP = 6;
constexpr ULONG YRN_IP_PROTO_UDP = 17;
constexpr ULONG YRN_IP_PROTO_ICMPV6 = 58;
// Address offsets in the IP headers, and their lengths.
constexpr ULONG YRN_IPV4_SOURCE = 12;
constexpr ULONG YRN_IPV4_DESTINATION = 16;
constexpr ULONG YRN_IPV6_SOURCE = 8;
constexpr ULONG YRN_IPV6_DESTINATION = 24;
constexpr ULONG YRN_IPV4_ADDRESS = 4;
constexpr ULONG YRN_IPV6_ADDRESS = 16;
inline USHORT hYrnBe16(const UCHAR* p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }

// ---- out-of-band receive filters ------------------------------------------------------------
constexpr ULONG YRN_OOB_FIXED_LENGTH = 60;
constexpr ULONG YRN_OOB_PROGRAMMABLE_LENGTH = 156;
constexpr ULONG YRN_OOB_KIND_FIXED = 0;
constexpr ULONG YRN_OOB_KIND_PROGRAMMABLE = 1;
// Flags F of the fixed filter.
constexpr ULONG YRN_OOB_F_ARP_REQUEST = 0x00002000;
constexpr ULONG YRN_OOB_F_NEIGHBOR_SOLICITATION = 0x00004000;
constexpr ULONG YRN_OOB_F_ARP_REPLY = 0x00008000;
constexpr ULONG YRN_OOB_F_ENABLED = 0x00020000;
constexpr ULONG YRN_OOB_F_ALL_TO_ENGINE = 0x00080000;
constexpr ULONG YRN_OOB_F_ADDRESS_CHECK = 0x00400000;
constexpr ULONG YRN_OOB_F_ICMP = 0x02000000;
constexpr ULONG YRN_OOB_F_IPV6 = 0x40000000;
// Also-to-host bits H (ports and VLAN entries by their index from the first).
constexpr ULONG YRN_OOB_H_SOURCE_PORT0 = 6;
constexpr ULONG YRN_OOB_H_ARP_REQUEST = 0x1000;
constexpr ULONG YRN_OOB_H_ARP_REPLY = 0x2000;
constexpr ULONG YRN_OOB_H_NEIGHBOR_SOLICITATION = 0x8000;
constexpr ULONG YRN_OOB_H_VLAN0 = 16;
constexpr ULONG YRN_OOB_H_ICMP = 0x200000;
// Port enables P: bit 2k (UDP) / 2k+1 (TCP) for Dk, from bit 12 for Sk, 24+k address match.
constexpr ULONG YRN_OOB_P_SOURCE0 = 12;
constexpr ULONG YRN_OOB_P_ADDRESS0 = 24;
constexpr USHORT YRN_OOB_VLAN_VALID = 0x8000;
constexpr USHORT YRN_OOB_VLAN_ID_MASK = 0x0FFF;
constexpr ULONG YRN_OOB_PORT_PAIRS = 6;
constexpr ULONG YRN_OOB_VLAN_ENTRIES = 4;

#pragma pack(push, 1)
struct YRN_OOB_FIXED_CONFIG {
    UCHAR address[16];  // arrives reversed; network order once loaded with the address check
    ULONG flags;
    ULONG portEnables;
    ULONG alsoToHost;
    USHORT destinationPorts[YRN_OOB_PORT_PAIRS];
    USHORT sourcePorts[YRN_OOB_PORT_PAIRS];
    USHORT vlans[YRN_OOB_VLAN_ENTRIES];
};
static_assert(sizeof(YRN_OOB_FIXED_CONFIG) == YRN_OOB_FIXED_LENGTH);
static_assert(offsetof(YRN_OOB_FIXED_CONFIG, flags) == 16 && offsetof(YRN_OOB_FIXED_CONFIG, portEnables) == 20 &&
              offsetof(YRN_OOB_FIXED_CONFIG, alsoToHost) == 24 &&
              offsetof(YRN_OOB_FIXED_CONFIG, destinationPorts) == 28 &&
              offsetof(YRN_OOB_FIXED_CONFIG, sourcePorts) == 40 && offsetof(YRN_OOB_FIXED_CONFIG, vlans) == 52);

struct YRN_OOB_PORT_ENTRY {
    UCHAR sourcePort[2];       // network order, 0 = any
    UCHAR destinationPort[2];  // network order, 0 = any
    UCHAR flags;
    UCHAR unused;
};
struct YRN_OOB_IPV6_ENTRY {
    UCHAR tail[3];  // the destination address's last three bytes
    UCHAR flags;
};
struct YRN_OOB_MULTICAST_ENTRY {
    UCHAR address[6];
    UCHAR flags;
};
constexpr ULONG YRN_OOB_PORT_ENTRIES = 14;
constexpr ULONG YRN_OOB_IPV6_ENTRIES = 4;
constexpr ULONG YRN_OOB_MULTICAST_ENTRIES = 5;
struct YRN_OOB_PROGRAMMABLE_CONFIG {
    YRN_OOB_PORT_ENTRY ports[YRN_OOB_PORT_ENTRIES];
    UCHAR icmpv6;
    UCHAR unused1[3];
    YRN_OOB_IPV6_ENTRY ipv6[YRN_OOB_IPV6_ENTRIES];
    YRN_OOB_MULTICAST_ENTRY multicast[YRN_OOB_MULTICAST_ENTRIES];
    UCHAR unused2;
    UCHAR ipv4Address[4];  // network order, 0 = any
    UCHAR arpIcmp;
    UCHAR unused3[11];
};
#pragma pack(pop)
static_assert(sizeof(YRN_OOB_PORT_ENTRY) == 6 && sizeof(YRN_OOB_IPV6_ENTRY) == 4 &&
              sizeof(YRN_OOB_MULTICAST_ENTRY) == 7);
static_assert(sizeof(YRN_OOB_PROGRAMMABLE_CONFIG) == YRN_OOB_PROGRAMMABLE_LENGTH);
static_assert(offsetof(YRN_OOB_PROGRAMMABLE_CONFIG, icmpv6) == 84 &&
              offsetof(YRN_OOB_PROGRAMMABLE_CONFIG, ipv6) == 88 &&
              offsetof(YRN_OOB_PROGRAMMABLE_CONFIG, multicast) == 104 &&
              offsetof(YRN_OOB_PROGRAMMABLE_CONFIG, ipv4Address) == 140 &&
              offsetof(YRN_OOB_PROGRAMMABLE_CONFIG, arpIcmp) == 144);
// Port-entry flags.
constexpr UCHAR YRN_OOB_PORT_ALSO_HOST = 0x01;
constexpr UCHAR YRN_OOB_PORT_VALID = 0x02;
constexpr UCHAR YRN_OOB_PORT_NEEDS_IPV6 = 0x04;
constexpr UCHAR YRN_OOB_PORT_NEEDS_IPV4 = 0x08;
constexpr UCHAR YRN_OOB_PORT_TCP = 0x10;
constexpr UCHAR YRN_OOB_PORT_UDP = 0x20;
// IPv6-entry flags.
constexpr UCHAR YRN_OOB_IPV6_ALSO_HOST = 0x01;
constexpr UCHAR YRN_OOB_IPV6_VALID = 0x02;
// Multicast-entry flags.
constexpr UCHAR YRN_OOB_MCAST_ENGINE = 0x01;
constexpr UCHAR YRN_OOB_MCAST_ALSO_HOST = 0x02;
constexpr UCHAR YRN_OOB_MCAST_VALID = 0x04;
// The ICMPv6 byte.
constexpr UCHAR YRN_OOB_ICMPV6_ENGINE = 0x01;
constexpr UCHAR YRN_OOB_ICMPV6_ALSO_HOST = 0x02;
// The ARP and ICMP byte.
constexpr UCHAR YRN_OOB_AI_ICMP = 0x01;
constexpr UCHAR YRN_OOB_AI_ICMP_ALSO_HOST = 0x02;
constexpr UCHAR YRN_OOB_AI_ARP_REQUEST = 0x04;
constexpr UCHAR YRN_OOB_AI_ARP_REQUEST_ALSO_HOST = 0x08;
constexpr UCHAR YRN_OOB_AI_ARP_REPLY = 0x10;
constexpr UCHAR YRN_OOB_AI_ARP_REPLY_ALSO_HOST = 0x20;

struct PACKET_HEADER_INFO;
struct YRN_OOB_FILTERS;
// One run of the programmable filter.
struct YRN_OOB_RUN {
    const PACKET_HEADER_INFO* info;
    const YRN_OOB_FILTERS* filters;
    UCHAR done;
    UCHAR engine;
    UCHAR also;
    UCHAR ipMatch;  // 0 none, 1 IPv4, 2 IPv6
};
using YRN_OOB_STAGE = void (*)(YRN_OOB_RUN* run);
constexpr ULONG YRN_OOB_STAGES = 3;
struct YRN_OOB_FILTERS {
    ULONG kind;
    YRN_OOB_FIXED_CONFIG fixed;
    YRN_OOB_PROGRAMMABLE_CONFIG programmable;
    YRN_OOB_STAGE stages[YRN_OOB_STAGES];  // multicast, network, transport
    USHORT ipv6Mask;  // bit j: port entry j requires the IPv6 address match
};

// ---- engine-programmed packet filters ----------------------------------------------------------
constexpr ULONG YRN_CB_RULES = 32;
constexpr ULONG YRN_CB_DEFAULT_RULE = 31;
constexpr ULONG YRN_CB_COUNTERS = 32;
constexpr ULONG YRN_CB_V1_LENGTH = 984;
constexpr ULONG YRN_CB_V2_LENGTH = 1728;
// Configuration, by generation: where each part starts and a rule's length.
struct YRN_CB_LAYOUT {
    ULONG rxControl, rxRules, txControl, txRules, counterControl, counterValues, masks, ruleLength;
};
constexpr YRN_CB_LAYOUT YRN_CB_V1_LAYOUT = {4, 36, 408, 440, 812, 844, 972, 12};
constexpr YRN_CB_LAYOUT YRN_CB_V2_LAYOUT = {4, 36, 780, 812, 1556, 1588, 1716, 24};
// Flags W.
constexpr ULONG YRN_CB_W_RX = 0x1;
constexpr ULONG YRN_CB_W_TX = 0x2;
constexpr ULONG YRN_CB_W_RX_TIE = 0x8;
constexpr ULONG YRN_CB_W_TX_TIE = 0x10;
constexpr ULONG YRN_CB_W_REPORT_SHIFT = 5;
constexpr ULONG YRN_CB_W_REPORT_MASK = 0x3;
constexpr ULONG YRN_CB_W_RX_IPV6 = 0x00000F00;
constexpr ULONG YRN_CB_W_TX_IPV6 = 0x000F0000;
constexpr ULONG YRN_CB_W_GATE_SHIFT = 24;
constexpr ULONG YRN_CB_W_GATE_MASK = 0x1F;
constexpr ULONG YRN_CB_W_GATING = 0x80000000;
// Control byte of a slot.
constexpr UCHAR YRN_CB_CTL_ACTION = 0x01;
constexpr UCHAR YRN_CB_CTL_REPORT1 = 0x02;
constexpr UCHAR YRN_CB_CTL_STOP = 0x04;
constexpr UCHAR YRN_CB_CTL_REPORT3 = 0x08;
constexpr UCHAR YRN_CB_CTL_V2_NO_ACTION = YRN_CB_CTL_REPORT1 | YRN_CB_CTL_REPORT3 | 0x20;
// Counter control byte.
constexpr UCHAR YRN_CB_COUNTER_ENABLED = 0x01;
constexpr UCHAR YRN_CB_COUNTER_TX = 0x02;
constexpr UCHAR YRN_CB_COUNTER_SLOT_BIT = 0x04;
// Type byte: kind, address condition, port condition.
constexpr UCHAR YRN_CB_KIND_TCP = 0, YRN_CB_KIND_UDP = 1, YRN_CB_KIND_IP = 2, YRN_CB_KIND_ANY = 3;
constexpr UCHAR YRN_CB_ADDR_SOURCE = 1, YRN_CB_ADDR_DESTINATION = 2;
constexpr UCHAR YRN_CB_PORT_SOURCE_RANGE = 1, YRN_CB_PORT_DESTINATION_RANGE = 2, YRN_CB_PORT_PAIR = 3;
// Report modes.
constexpr ULONG YRN_CB_REPORT_CLEAR_ALL = 0;
constexpr ULONG YRN_CB_REPORT_CLEAR_REPORTED = 1;

struct YRN_CB_RULE {
    ULONG valid;
    ULONG active;
    ULONG ipv4;
    ULONG pass;
    ULONG report1;
    ULONG report3;
    ULONG counterBound;
    ULONG counterIndex;
    UCHAR type;
    UCHAR address[16];  // network order, masked
    UCHAR mask[16];
    ULONG invert;
    UCHAR protocol;
    ULONG protocolCheck;
    UCHAR tcpFlags;
    UCHAR tcpMask;
    USHORT highPort;
    USHORT lowPort;
};
struct YRN_CB_RULE_SET {
    ULONG enabled;
    YRN_CB_RULE rules[YRN_CB_RULES];
    ULONG inUse;
    ULONG tie;
    ULONG capacity;
};
struct YRN_CB_COUNTER {
    ULONG enabled;
    ULONG limit;
    ULONG count;
};
// The status words and per-packet word sets, in the order the messages carry them.
enum YRN_CB_WORD : ULONG { YRN_CB_WORD_COUNTER, YRN_CB_WORD_TX, YRN_CB_WORD_RX, YRN_CB_WORDS };
struct YRN_CB_FILTERS {
    ULONG enabled;
    ULONG generation;  // 0 first, 1 second, 2 second with programmable out-of-band filters
    ULONG status[YRN_CB_WORDS];
    ULONG reportMode;
    ULONG words1[YRN_CB_WORDS];
    ULONG words2[YRN_CB_WORDS];
    YRN_CB_RULE_SET rx;
    YRN_CB_RULE_SET tx;
    ULONG gateMask;
    YRN_CB_COUNTER counters[YRN_CB_COUNTERS];
};

// Long message 51.
#pragma pack(push, 1)
struct YRN_CB_STATUS {
    ULONG status[YRN_CB_WORDS];
    USHORT counts[YRN_CB_COUNTERS];
};
// Long message 48: the match report.
constexpr ULONG YRN_CB_ACTION_DATA_LENGTH = 2344;
constexpr ULONG YRN_CB_REPORT_PACKET_ROOM = 2304;
struct YRN_CB_ACTION_DATA {
    ULONG status[YRN_CB_WORDS];
    ULONG words1[YRN_CB_WORDS];
    ULONG words2[YRN_CB_WORDS];
    ULONG packetLength;
    UCHAR packet[YRN_CB_REPORT_PACKET_ROOM];
};
#pragma pack(pop)
static_assert(sizeof(YRN_CB_STATUS) == 76 && offsetof(YRN_CB_STATUS, counts) == 12);
static_assert(sizeof(YRN_CB_ACTION_DATA) == YRN_CB_ACTION_DATA_LENGTH);
static_assert(offsetof(YRN_CB_ACTION_DATA, words1) == 12 && offsetof(YRN_CB_ACTION_DATA, words2) == 24 &&
              offsetof(YRN_CB_ACTION_DATA, packetLength) == 36 && offsetof(YRN_CB_ACTION_DATA, packet) == 40);
constexpr ULONG YRN_CB_STATUS_LENGTH = sizeof(YRN_CB_STATUS);

// The service object (pool tag "_A02").
struct HYRN_SERVICE {
    SERVICE_HEADER header;
    UCHAR started;
    MIB* mib;
    MIB_REG_TBL* regTbl;
    MIB_BSS_TBL* bssTbl;
    MIB_ORD_TBL* ordTbl;
    YRN_CNTRL_CTX* control;
    UCHAR connected;
    UCHAR hostActive;
    YRN_CONNECTION_INFO connectionInfo;
    UCHAR currentAddress[6];
    UCHAR permanentAddress[6];
    UCHAR bssid[6];
    YRN_CB_FILTERS cbFilters;
    YRN_OOB_FILTERS oobFilters;
    UCHAR radioState;  // bit 0: software radio switch, 1 = off
    ULONGLONG lastEngineMessage;  // 100-ns system time
    ULONG transitionKind;
    ULONG ringFullCount;
    ULONGLONG ringFullFirst;  // 100-ns system time
    UCHAR settingsCode;
};
constexpr UCHAR YRN_RADIO_OFF = 1;

// What a failed send hands the control machine.
struct YRN_ACTION_FAILED_INFO {
    FP_EVENT* event;
    ULONG length;
    ULONG delayMs;
};

// The control machine's record for long messages 49 and 50.
struct YRN_CB_STATUS_ACTION_RECORD {
    UCHAR answer;
    const void* request;  // the received HAP_LONG_MSG_REQUEST
};

// ---- the control machine ---------------------------------------------------------
enum YRN_STATE : ULONG {
    YRN_STATE_IDLE = 0,
    YRN_STATE_SENDING_ADDRESS = 1,
    YRN_STATE_WAITING_FOR_OWNERSHIP = 2,
    YRN_STATE_PIPING_ENABLED = 3,
    YRN_STATE_HOST_PASSIVE = 4,
    YRN_STATE_STAND_ALONE = 5,
    YRN_NUM_STATES = 6,
};
constexpr ULONG YRN_NUM_SLOTS = 26;

using YRN_SLOT_HANDLER = NTSTATUS (*)(HYRN_SERVICE* service, CURRENT_FLOW* flow, PVOID data, ULONG* next);

struct YRN_CNTRL_STATE_TABLE {
    ULONG id;
    ULONG step;  // the address-phase step (YRN_STATE_SENDING_ADDRESS)
    YRN_SLOT_HANDLER slots[YRN_NUM_SLOTS];
};

struct YRN_CNTRL_CTX {
    KSPIN_LOCK lock;
    KIRQL irql;
    YRN_CNTRL_STATE_TABLE* current;
    YRN_CNTRL_STATE_TABLE states[YRN_NUM_STATES];
};

// Slots, 0-based (slot n of the table is index n - 1).
enum YRN_SLOT : ULONG {
    YRN_SLOT_UX_ALIVE, YRN_SLOT_HOST_ALIVE_ACK, YRN_SLOT_UX_ALIVE_TIMEOUT, YRN_SLOT_SHARED_DATA_ACK,
    YRN_SLOT_OWNERSHIP_DENIED, YRN_SLOT_OWNERSHIP_RELEASED, YRN_SLOT_OWNERSHIP_ASKED, YRN_SLOT_UX_GOES_DOWN,
    YRN_SLOT_HOST2UX_WD, YRN_SLOT_UX2HOST_WD_TIMEOUT, YRN_SLOT_UX2HOST_WD, YRN_SLOT_ASSOCIATION_SUCCESS,
    YRN_SLOT_CONNECTION_TERMINATION, YRN_SLOT_HANDSHAKE, YRN_SLOT_RX_PACKET, YRN_SLOT_TX_PACKET,
    YRN_SLOT_UX_TX_PACKET, YRN_SLOT_OP_PARAMS, YRN_SLOT_CB_STATUS_ACTION, YRN_SLOT_RF_KILL,
    YRN_SLOT_ADAPTER_SETTINGS, YRN_SLOT_SUSPEND, YRN_SLOT_RESET, YRN_SLOT_ACTION_FAILED, YRN_SLOT_IP_REFRESH,
    YRN_SLOT_SHORT_MSG_ACK,
};
static_assert(YRN_SLOT_SHORT_MSG_ACK + 1 == YRN_NUM_SLOTS);

extern const char* const g_hyrnStateNames[YRN_NUM_STATES];

NTSTATUS hYrnCntrlAlloc(YRN_CNTRL_CTX** out);
NTSTATUS hYrnCntrlInit(YRN_CNTRL_CTX* control);
void hYrnCntrlFree(YRN_CNTRL_CTX* control);
// The control lock around the service's own fields that flows on several
// processors write (time stamps, counters, connection information, flags).
void hYrnCntrlLock(YRN_CNTRL_CTX* control);
void hYrnCntrlUnlock(YRN_CNTRL_CTX* control);
// The current state's id (under the lock), for tests and the dump.
ULONG hYrnCntrlGetState(YRN_CNTRL_CTX* control);
void hStateIdleInit(YRN_CNTRL_STATE_TABLE* table);
void hStateSndAddrInit(YRN_CNTRL_STATE_TABLE* table);
void hStateWaitForOwnershipInit(YRN_CNTRL_STATE_TABLE* table);
void hStatePipingEnabledInit(YRN_CNTRL_STATE_TABLE* table);
void hStateHostPassiveInit(YRN_CNTRL_STATE_TABLE* table);
void hStateStandAloneInit(YRN_CNTRL_STATE_TABLE* table);

NTSTATUS hyrnControlRcvUxAlive(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvHostAliveAck(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlUxAliveTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvSharedDataAck(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvOwnershipDenied(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvOwnershipReleased(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvOwnershipAsked(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvUxGoesDown(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlHost2UxWdTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlUx2HostWdTimeOut(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRcvUx2HostWd(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlAssociationSuccess(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlConnectionTermination(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hYrnCntrlInitiateHandshake(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlRxPacketRcv(HYRN_SERVICE* s, PVOID packet, CURRENT_FLOW* flow);
NTSTATUS hyrnControlTxPacketRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID descriptor);
NTSTATUS hyrnControlUxTxPacket(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID request);
NTSTATUS hyrnControlRcvUxOpParams(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID request);
NTSTATUS hyrnControlRcvCbStatusAction(HYRN_SERVICE* s, CURRENT_FLOW* flow, YRN_CB_STATUS_ACTION_RECORD* record);
NTSTATUS hyrnControlRfKillStateChange(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID radioState);
NTSTATUS hyrnControlAdapterSettingsUpdated(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hYrnCntrlSuspend(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hYrnCntrlResetSM(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hYrnCntrlActionFailed(HYRN_SERVICE* s, CURRENT_FLOW* flow, YRN_ACTION_FAILED_INFO* info);
NTSTATUS hyrnControlIpRefresh(HYRN_SERVICE* s, CURRENT_FLOW* flow);
NTSTATUS hyrnControlShortMsgRcvAck(HYRN_SERVICE* s, CURRENT_FLOW* flow);

// ---- the service -------------------------------------------------------------------
NTSTATUS hYrnAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
void hYrnRemoveService(SERVICE_HEADER* service);

// What the service shares with its machine.
// The adapter-settings code of band b, protocol p (the old code for other pairs).
UCHAR hYrnSettingsCode(ULONG band, ULONG protocol, UCHAR old);
// Recomputes the code from the upper MAC's two wireless-mode ordinals.
void hYrnUpdateSettingsCode(HYRN_SERVICE* s);
ULONGLONG hYrnNow();
// A pass-through set to the lower MAC.
NTSTATUS hYrnSetLower(HYRN_SERVICE* s, ULONG oid, PVOID buffer, ULONG length);
// Posts event `id` with a copy of `data` in flow memory.
NTSTATUS hYrnPost(CURRENT_FLOW* flow, ULONG id, ULONG flags, const void* data, ULONG length);
// Posts HMAC_EV_YRN_SND_SHORT_MSG with {parameter, opcode}.
NTSTATUS hYrnPostShort(CURRENT_FLOW* flow, UCHAR parameter, UCHAR opcode);
// Posts HMAC_EV_YRN_SND_LONG_MSG: the request and its data travel in one
// payload, so that a delayed retry carries the data along.
NTSTATUS hYrnPostLong(CURRENT_FLOW* flow, ULONG type, const void* data, ULONG length);

// ---- packet piping ---------------------------------------------------------------------------
// The transmit descriptor's flags: a frame from the engine, and the value
// that has the transmit path complete a packet unsent.
constexpr ULONG YRN_TX_FROM_ENGINE = 0x200;
constexpr ULONG YRN_TX_STOPPED = 0x400;
// The engine's frames as data-frame requests: flags, and the SNAP header added.
constexpr ULONG YRN_TX_ENGINE_FRAME_FLAGS = 0x202;
constexpr ULONG YRN_TX_ENGINE_FRAME_SNAP = 0x4;
constexpr ULONG YRN_ETHERNET_HEADER = 14;
constexpr ULONG YRN_SNAP_HEADER = 8;
constexpr USHORT YRN_ETHER_TYPE_MIN = 512;

UCHAR hYrnDontSendPacketToNdis(PVOID packet);
NTSTATUS hYrnDropRxPacket(PVOID packet, CURRENT_FLOW* flow);
// The received 802.11 frame of `first` (its first buffer) in Ethernet form;
// `out` has room for `packetLength` bytes.
NTSTATUS prvhYrnConstructMsgToUx(PVOID firstBuffer, ULONG packetLength, UCHAR* out, ULONG* outLength);
NTSTATUS prvhYrnCntrlStatesRxPacketRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID packet);
NTSTATUS prvhYrnCntrlStatesTxPacketRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID descriptor);
NTSTATUS prvhYrnCntrlStatesUxTxPacket(HYRN_SERVICE* s, CURRENT_FLOW* flow, const HAP_LONG_MSG_REQUEST* request);

// ---- out-of-band receive filters --------------------------------------------------------------
void hYrnOobFiltersDisable(YRN_OOB_FILTERS* filters);
void hYrnOobFiltersLoad(const UCHAR* configuration, YRN_OOB_FILTERS* filters);
void hYrnOobFiltersLoadProgrammable(const UCHAR* configuration, YRN_OOB_FILTERS* filters);
void hYrnOobFiltersSetup(YRN_OOB_FIXED_CONFIG* fixed);
void hYrnOobFiltersIsEnabled(const YRN_OOB_FIXED_CONFIG* fixed, UCHAR* enabled);
// `vlanId`: the 802.1Q tag's VLAN id of a tagged packet, read within its
// buffer by the caller (-1 when it is not there).
void hYrnOobFiltersProcessRxPacket(const YRN_OOB_FIXED_CONFIG* fixed, const PACKET_HEADER_INFO* info, LONG vlanId,
                                   UCHAR* toEngine, UCHAR* toHost);
void prvhYrnOobFiltersProcessRxPacket(const YRN_OOB_FIXED_CONFIG* fixed, const PACKET_HEADER_INFO* info,
                                      LONG vlanId, UCHAR* match, UCHAR* also);
void hYrnOobFiltersProcessProgrammable(const YRN_OOB_FILTERS* filters, const PACKET_HEADER_INFO* info,
                                       UCHAR* toEngine, UCHAR* toHost);

// ---- engine-programmed packet filters -----------------------------------------------------------
void hYrnCbFiltersInit(YRN_CB_FILTERS* filters);
void hYrnCbFiltersIsEnabled(const YRN_CB_FILTERS* filters, UCHAR* enabled);
// Checks before a set-up: a configuration the rules cannot be built from
// whole is refused and nothing is changed.
NTSTATUS hYrnCbFiltersSetup(const UCHAR* configuration, YRN_CB_FILTERS* filters);
NTSTATUS hYrnCbFiltersSetupV40(const UCHAR* configuration, YRN_CB_FILTERS* filters);
void hYrnCbFiltersProcessRxPacket(YRN_CB_FILTERS* filters, const PACKET_HEADER_INFO* info, UCHAR* reportPacket,
                                  UCHAR* reportWords, UCHAR* verdict);
void hYrnCbFiltersProcessTxPacket(YRN_CB_FILTERS* filters, const PACKET_HEADER_INFO* info, UCHAR* reportPacket,
                                  UCHAR* reportWords, UCHAR* verdict);
UCHAR prvhYrnCbFiltersComparePacket(const YRN_CB_RULE* rule, const PACKET_HEADER_INFO* info);
NTSTATUS prvhYrnCtrlStatesSendUXActionData(YRN_CB_FILTERS* filters, PVOID packet, CURRENT_FLOW* flow,
                                           UCHAR reportPacket, UCHAR reportWords);
void hYrnCbFiltersUpdateGlobalCbStatus(YRN_CB_FILTERS* filters);
void hYrnCbFiltersMaskGlobalStatusAndCounters(YRN_CB_FILTERS* filters, const ULONG* masks, UCHAR resetCounters);
void hYrnCbFiltersGetStats(const YRN_CB_FILTERS* filters, YRN_CB_STATUS* out);
NTSTATUS prvhYrnCntrlStatesGetCbStatusRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, const YRN_CB_STATUS_ACTION_RECORD* record);
