// The lower MAC's IBSS connection service ("MMAC IBSS CONN MGR"): the
// firmware's configuration for an independent BSS (RXON of device type 4, its
// timing and the beacon template), the peers learnt from their beacons, their
// liveness and the ad hoc power save.
#pragma once

#include <cstddef>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/utilframe.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "tesk/mhiff.h"
#include "tesk/tfdqueue.h"

constexpr char MICNCT_NAME[] = "MMAC IBSS CONN MGR";
constexpr ULONG MICNCT_POOL_TAG = PoolTag("_i01");
constexpr ULONG MICNCT_ADD_TAG = PoolTag("_i02");
constexpr ULONG MICNCT_REMOVE_TAG = PoolTag("_i03");

enum MICNCT_STATE : ULONG {
    MMAC_ICNCT_UNASSOCIATED = 0,
    MMAC_ICNCT_WAITING_FOR_ASSOCIATION = 1,
    MMAC_ICNCT_RESET = 2,
    MMAC_ICNCT_ASSOCIATED = 3,
};
// While the hold mark is set, no peer command goes out and no station change is indicated.
enum MICNCT_HOLD : ULONG {
    MICNCT_HOLD_NONE = 0,
    MICNCT_HOLD_RESET = 1,
    MICNCT_HOLD_RADIO_OFF = 2,
};

constexpr ULONG MICNCT_BSS_INDEPENDENT = 2;
constexpr ULONG MICNCT_BSS_INFRASTRUCTURE = 1;
constexpr UCHAR MICNCT_DEVICE_IBSS = 4;
constexpr ULONG MICNCT_TEMPLATE_BYTES = 2312;
constexpr ULONG MICNCT_DAEMON_MS = 500;
constexpr ULONG MICNCT_LIVENESS_TICKS = 10;
constexpr USHORT MICNCT_LISTEN_INTERVAL = 10;
constexpr USHORT MICNCT_DEFAULT_INTERVAL = 100;
constexpr ULONG MICNCT_REMOVALS = 32;
constexpr ULONG MICNCT_REMOVE_STA_BYTES = 12;

// Statuses to the upper MAC.
constexpr ULONG MICNCT_IND_PHY_CONFIG_RESP = 0x20030011;
constexpr ULONG MICNCT_IND_BEACON_TX_STATUS = 0x20030013;
constexpr ULONG MICNCT_IND_STATION_TABLE_CHANGED = 0x20030014;

// Host commands of the service.
constexpr UCHAR HC_ATIM = 0x93;

// Ordinals of ad hoc power save and of the IBSS's rates.
constexpr ULONG MIB_ORD_ATIM_WINDOW = 1334;
constexpr ULONG MIB_VORD_EXCLUDED_MAC_LIST = 42;
constexpr ULONG MICNCT_PS_NONE = 0xFFFFFFFF;

// Transmit flags of the beacon and its life time.
constexpr ULONG MICNCT_BEACON_TX_FLAGS = 0x12010;
constexpr ULONG MICNCT_BEACON_LIFE_TIME = 0xFFFFFFFF;
constexpr UCHAR MICNCT_RATE_1M = 0x0A;
constexpr UCHAR MICNCT_RATE_6M = 0x0D;

// Basic rates a peer names none of: CCK on 2.4 GHz, OFDM on 5 GHz.
constexpr UCHAR MICNCT_PEER_CCK_BASIC = 0x03;
constexpr UCHAR MICNCT_PEER_OFDM_BASIC = 0x15;

// Station flags of a new peer.
constexpr ULONG MICNCT_PEER_FLAGS = 0x10;

#pragma pack(push, 1)
// The beacon command (TX_BEACON_CMD) is in tesk/mhiff.h.

// What a peer's station record holds beyond the connection service's part.
struct ICNCT_STA_MAIN {
    ADD_STA_CMD command;
    UCHAR rates[4];  // 0, 0, the peer's OFDM rate bits, its CCK rate bits
    ULONG htRates;
    UCHAR htFlag;
    UCHAR reserved1[11];
    UCHAR body[MICNCT_TEMPLATE_BYTES];  // its last beacon's fixed fields and elements
    ULONG bodyLength;
    ULONG reserved2;
    ULONGLONG timeAdded;
    UCHAR bssid[6];
};
static_assert(offsetof(ICNCT_STA_MAIN, rates) == 92);
static_assert(offsetof(ICNCT_STA_MAIN, htFlag) == 100);
static_assert(offsetof(ICNCT_STA_MAIN, body) == 112);
static_assert(offsetof(ICNCT_STA_MAIN, bodyLength) == 2424);
static_assert(offsetof(ICNCT_STA_MAIN, timeAdded) == 2432);
static_assert(offsetof(ICNCT_STA_MAIN, bssid) == 2440);
static_assert(sizeof(ICNCT_STA_MAIN) <= 2464);

// A peer's liveness (station field MIB_STA_FLD_ICNCT).
struct ICNCT_PEER_LIVENESS {
    ULONG phase;  // 0 counting, 1 expired
    LONG ticks;
};
static_assert(sizeof(ICNCT_PEER_LIVENESS) == 8);

// The payload of MICNCT_IND_STATION_TABLE_CHANGED.
struct ICNCT_STATION_CHANGE {
    ULONG peers;
    UCHAR mac[6];
    USHORT reserved;
    ULONG removed;
    UCHAR body[MICNCT_TEMPLATE_BYTES];
    ULONG bodyLength;
};
static_assert(sizeof(ICNCT_STATION_CHANGE) == 2332);
static_assert(offsetof(ICNCT_STATION_CHANGE, removed) == 12);
static_assert(offsetof(ICNCT_STATION_CHANGE, bodyLength) == 2328);

// The ATIM command: the awake stations' ids.
struct ICNCT_ATIM_CMD {
    UCHAR count;
    UCHAR reserved[3];
    UCHAR ids[32];
};
static_assert(sizeof(ICNCT_ATIM_CMD) == 36);

// The operating system's MAC address list (excluded peers).
struct ICNCT_MAC_LIST_HEAD {
    UCHAR type;
    UCHAR revision;
    USHORT size;
    ULONG entries;
    ULONG totalEntries;
};
static_assert(sizeof(ICNCT_MAC_LIST_HEAD) == 12);

// The operating system's association-info list and entries.
struct ICNCT_ASSOC_LIST_HEAD {
    UCHAR type;
    UCHAR revision;
    USHORT size;
    ULONG entries;
    ULONG totalEntries;
    ULONG reserved;
};
static_assert(sizeof(ICNCT_ASSOC_LIST_HEAD) == 16);
struct ICNCT_ASSOC_INFO {
    UCHAR peer[6];
    UCHAR bssid[6];
    USHORT capability;
    USHORT listenInterval;
    UCHAR rates[255];
    UCHAR reserved1;
    USHORT associationId;
    USHORT reserved2;
    ULONG state;
    ULONG powerMode;
    ULONG reserved3;
    ULONGLONG upTime;
    ULONGLONG txSuccesses;
    ULONGLONG txFailures;
    ULONGLONG rxSuccesses;
    ULONGLONG rxFailures;
};
static_assert(sizeof(ICNCT_ASSOC_INFO) == 328);
static_assert(offsetof(ICNCT_ASSOC_INFO, associationId) == 272);
static_assert(offsetof(ICNCT_ASSOC_INFO, state) == 276);
static_assert(offsetof(ICNCT_ASSOC_INFO, upTime) == 288);
static_assert(offsetof(ICNCT_ASSOC_INFO, rxFailures) == 320);
#pragma pack(pop)

constexpr UCHAR MICNCT_OS_OBJECT_DEFAULT = 0x80;
constexpr USHORT MICNCT_ASSOC_LIST_MIN_SIZE = 344;
constexpr ULONG MICNCT_ASSOC_STATE_ASSOCIATED = 3;
constexpr NTSTATUS MICNCT_STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);


struct MICNCT_CONTEXT {
    SERVICE_HEADER header;
    MIB* mib;
    MIB_STA_TBL* staTbl;
    MIB_ORD_VAR_LEN_TBL* varLenTbl;
    MIB_ORD_TBL* ordTbl;
    MIB_REG_TBL* regTbl;
    ULONG state;
    ULONG hold;
    JOIN_REQUEST join;
    RXON_TIMING_CMD timing;
    TX_BEACON_CMD beacon;
    UCHAR templ[MICNCT_TEMPLATE_BYTES];
    USHORT templLength;
    MGMT_FRAME templDesc;
    ULONG peers;
    ULONGLONG tsf;
    NDIS_SPIN_LOCK lock;
    // The peers of the remove-station commands out, in sending order (their
    // answers come back in that order and carry no address).
    UCHAR removing[MICNCT_REMOVALS][6];
    ULONG removingFirst;
    ULONG removingCount;
};

inline MICNCT_CONTEXT* micnctContext(SERVICE_HEADER* s) { return reinterpret_cast<MICNCT_CONTEXT*>(s); }

// ---- Shared by the service's files ----------------------------------------------------------
NTSTATUS micnctPrvLock(MICNCT_CONTEXT* c, MIB_LOCK_SET* set, BOOLEAN stations, BOOLEAN varLen);
void micnctPrvUnlock(MICNCT_CONTEXT* c, MIB_LOCK_SET* set);
ULONG micnctPrvOrd(MICNCT_CONTEXT* c, ULONG ordinal);
ICNCT_STA_MAIN* micnctPrvMain(MICNCT_CONTEXT* c, PVOID record);
ICNCT_PEER_LIVENESS* micnctPrvLiveness(MICNCT_CONTEXT* c, PVOID record);
BOOLEAN micnctPrvIsGroup(const UCHAR* mac);
// The stored last RXON sent, under the var-len lock; null when missing.
const RXON_CMD* micnctPrvRxonSent(MICNCT_CONTEXT* c);

void prvmICnctRegisterEvents(MICNCT_CONTEXT* c);
// The network-monitor settings of an IBSS-device RXON outside an IBSS: the
// short slot follows the band (set on 5 GHz, clear on 2.4 GHz), the current
// antenna, then the sniffer's mode, band and channel.
NTSTATUS prvmICnctAddRxOnSnifferData(MICNCT_CONTEXT* c, RXON_CMD* rxon);
void prvmICnctUnregisterEvents(MICNCT_CONTEXT* c);

// Peers (the caller holds nothing unless said).
NTSTATUS prvmICnctParseBeacon(MICNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* header, ULONG headerLength,
                              ULONG frameLength);
NTSTATUS prvmICnctAddStation(MICNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* mac, ULONG rateMask);
NTSTATUS prvmICnctRemoveStation(MICNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* mac, BOOLEAN locked,
                                BOOLEAN* sendRemove);
NTSTATUS prvmICnctSendRemove(MICNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* mac);
// Counts the peer count down once per non-group record (the caller holds the station lock).
void prvmICnctRemoveAllMibStations(MICNCT_CONTEXT* c);
// Add-station descriptors of every non-group record, in flow memory (the caller holds the locks).
NTSTATUS prvmICnctAddAllMibStationTblToUCode(MICNCT_CONTEXT* c, CURRENT_FLOW* flow, HOST_CMD* array, ULONG count);
void prvmICnctAddStationCB(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);
// Drops every peer locally: awake mask 0, records deleted, count 0, maximal rate reset.
NTSTATUS prvmICnctDropAllPeers(MICNCT_CONTEXT* c, CURRENT_FLOW* flow);
// Sends the ATIM command for the awake mask (posted as an event when `post`).
NTSTATUS prvmICnctAtimUpdate(MICNCT_CONTEXT* c, CURRENT_FLOW* flow);

// ---- Handlers -------------------------------------------------------------------------------
NTSTATUS mICnctEvInit(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
void mICnctInit(MICNCT_CONTEXT* c);
NTSTATUS mICnctEvStartRequest(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvStationTableDaemon(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvUpdateBeacon(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvSetup(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvBeaconStatusNotification(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvOidAntennaDiversity(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvRadioOff(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvRadioOn(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvResetInit(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvResume(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvRxOnCmdUpdated(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvTerminateConnection(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvOidPowerMgmtState(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctDot11EnumAssociationInfo(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctDot11SetExcludedMacAddressList(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctPlovStaTbl(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvDeleteStation(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvRxOnCmdFill(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvMsduReady(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvAtimRequestUpdated(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);
NTSTATUS mICnctEvUcodeIndicationWhoIsAwake(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e);

// The timing record from the join request's interval and the TSF; returns the interval kept.
USHORT prvmICnctUpdateTimingHC(MICNCT_CONTEXT* c, USHORT atimWindow, ULONG timingUnit);
