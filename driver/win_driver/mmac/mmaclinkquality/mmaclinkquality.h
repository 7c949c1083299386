// The link-quality service of the lower MAC: transmit-rate control. On
// MAC types 1 to 6 the rate-scaling manager and the rate search choose each
// station's rate table, sent to the firmware as HC_LINK_QUALITY; on MAC
// type 0 the host-driven rate scaling.
#pragma once

#include <cstddef>

#include "common/fp/flowprocessor.h"
#include "mmac/mmaclinkquality/mmactptcalculator.h"
#include "mmac/mmaclinkquality/mmactxrxstat.h"
#include "mmac/mmaclinkquality/mmacsniffer.h"
#include "mmac/mmaclinkquality/rsmgr.h"
#include "tesk/mhiff.h"

constexpr char LQ_MANAGER_NAME[] = "MMAC LINK QUALITY MGR";
constexpr ULONG LQ_MANAGER_TAG = 0x39306D5F;  // "_m09"
constexpr ULONG LQ_CMD_CACHE_ENTRIES = 32;
constexpr ULONG LQ_TRAFFIC_COUNTERS = 8;
// The eight words of traffic and medium time the link-quality service keeps.
using TRAFFIC_COUNTERS = ULONG[LQ_TRAFFIC_COUNTERS];
constexpr ULONG LQ_DAEMON_MIN_MS = 50;
constexpr ULONG LQ_DAEMON_MAX_MS = 5000;
constexpr ULONG LQ_DAEMON_PACKETS = 1500;  // the daemon runs about every 1500 transmitted packets

struct LQ_CMD_CACHE_ENTRY {
    LINK_QUALITY_CMD body;
    UCHAR pending;
};
// The last link-quality command of each station (by station index).
using LQ_CMD_CACHE = LQ_CMD_CACHE_ENTRY[LQ_CMD_CACHE_ENTRIES];

constexpr LONGLONG LQ_TIME_NONE = -1;

// The answer of OID_ZWLAN_GET_ZPAN_LINK_SPEED: the PAN clients' speeds.
constexpr ULONG ZPAN_LINK_SPEED_ENTRIES = 8;
#pragma pack(push, 1)
struct ZPAN_LINK_SPEED_ENTRY {
    UCHAR address[6];
    USHORT reserved;
    ULONG linkSpeed;     // 100 bit/s
    ULONG maxLinkSpeed;  // 100 bit/s
};
struct ZPAN_LINK_SPEEDS {
    ULONG count;
    ZPAN_LINK_SPEED_ENTRY entry[ZPAN_LINK_SPEED_ENTRIES];
};
#pragma pack(pop)
static_assert(sizeof(ZPAN_LINK_SPEED_ENTRY) == 16);
static_assert(sizeof(ZPAN_LINK_SPEEDS) == 132);
static_assert(offsetof(ZPAN_LINK_SPEEDS, entry) == 4);
static_assert(offsetof(ZPAN_LINK_SPEED_ENTRY, linkSpeed) == 8);

struct LQ_MANAGER_CONTEXT {
    SERVICE_HEADER header;
    PVOID nicLayer;
    RS_MANAGER rsManager;
    TPT_MGR_CONTEXT hostRateScale;  // MAC type 0
    SMART_SNIFFER_CONTEXT* smartSniffer;  // its own lock inside
    DOT11_LQ_COLLECTOR dot11Collector;
    volatile LONG lqSendSuspended;
    KSPIN_LOCK suspendLock;
    TRAFFIC_COUNTERS trafficCounters;
    ULONG daemonPeriodMs;
    ULONG snifferPerPacket;
    ULONG beaconMissThreshold;
    ULONG txCompleteKind131Count;
    LONG lastRxRssiDbm;
    ULONG macType;
    ULONG txCompleteCount;
    ULONG txChainCount;
    ULONG invalidAntConfigs[2];
    ULONG aggFrameLimit;
    LQ_CMD_CACHE lqCmdCache;
    UCHAR band5[2];  // by interface: its last RXON is on 5 GHz, where its peers have no CCK rate
    // Link-speed reporting, in units of 100 bit/s: [0] the HT maximum, [1] the legacy one.
    ULONG maxLinkSpeed[2];
    ULONG reportedLinkSpeed;
    ULONG peakLinkSpeed;
    LONGLONG reportedLinkSpeedTime;  // LQ_TIME_NONE: the next query reports afresh
    LONGLONG unassocQueryTime;       // the first query while not associated, or LQ_TIME_NONE
    // The CPU-throughput estimate, under cpuTptLock.
    KSPIN_LOCK cpuTptLock;
    ULONG cpuTptPreviousTx;
    ULONG cpuTptPreviousRx;
    LONGLONG cpuTptPreviousTime;
    ULONG cpuTptWindowMs;
    ULONG cpuTptUpper;  // kbit/s
    ULONG cpuTptLower;
    UCHAR highTputMode;
};

// What the handlers share: the RSSI of a reset, the pending link-quality
// commands sent (`only` one station index, or all), and the reset of every
// initialised station of a key type (LQ_ANY_KEY_TYPE: all) with its commands sent.
constexpr ULONG LQ_ANY_KEY_TYPE = 0xFFFFFFFF;
RS_RSSI_DATA prvmLinkQualGetRSSIData(LQ_MANAGER_CONTEXT* context);
void prvmLinkQualSendPending(LQ_MANAGER_CONTEXT* context, CURRENT_FLOW* flow, ULONG only = LQ_CMD_CACHE_ENTRIES);
NTSTATUS prvmLinkQualResetAllStations(LQ_MANAGER_CONTEXT* context, ULONG keyType, CURRENT_FLOW* flow,
                                      const RS_RSSI_DATA* rssi);
// The HC_LINK_QUALITY body of the station's current table (`sequence` in its flags).
void prvmLinkQualFillLqCmd(LQ_MANAGER_CONTEXT* context, const RS_STATION* station, UCHAR sequence,
                           LINK_QUALITY_CMD* body);

// The diagnostic and antenna requests (MAC types 1 to 6).
NTSTATUS mLinkQualSvSettings(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualEvOidSetTxAntennas(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualAntenaStatus(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualInitKwtSta(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualKwtFixedRate(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

NTSTATUS mLinkQualAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
void mLinkQualRemoveService(SERVICE_HEADER* service);
NTSTATUS mLinkQualSendLQCmd(SERVICE_HEADER* service, CURRENT_FLOW* flow, const LINK_QUALITY_CMD* body);
// The RS_STATION of the station with `address` on the interface of `keyType`.
NTSTATUS prvmLinkQualGetTlcContextByAddr(SERVICE_HEADER* service, const UCHAR* address, ULONG keyType,
                                         RS_STATION** out);
// The station's peer controls from its main record and the configuration.
void prvmLinkQualGetStaTlcControlParams(LQ_MANAGER_CONTEXT* context, const void* stationMain, ULONG port,
                                        RS_PEER_CONTROLS* peer);

// The block-ack requests and reports of the upper MAC and the scheduler.
NTSTATUS mLinkQualOidAddBa(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualOidDelba(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualOidRemoteBA(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualEvBAStatus(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// Asks the scheduler for an agreement of the TID with the peer.
NTSTATUS prvmLinkQualPostAddba(CURRENT_FLOW* flow, UCHAR tid, const UCHAR* peer, USHORT blockAckTimeout);

// Link speed and link-quality reporting.
NTSTATUS mLinkQualEvLinkSpeed(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualEvZwlanLinkSpeed(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualEvGetMaxLinkSpeed(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualGetZpanLinkSpeed(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualEvSetBeaconNotificationThreshold(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualEvuCodeIndicationStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualEvConsiderPMDisabled(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// The reporting state at start: the CPU-throughput estimate's configuration and
// periodic event, and the maximum link speeds from the registry.
NTSTATUS prvmLinkQualInitReporting(LQ_MANAGER_CONTEXT* context, CURRENT_FLOW* flow);
// The BSS peer: the registry's peer with ConnectionPriority 4, else the sent RXON's
// BSSID (STATUS_UNSUCCESSFUL when not associated). The caller holds the
// variable-length-ordinal lock.
NTSTATUS prvmLinkQualGetPeerAddress(SERVICE_HEADER* service, UCHAR* address);
ULONG prvmLinkQualCalcRssiPercentage(LONG rssiDbm);
// The fastest PHY-rate index of a legacy word (OFDM bits in bytes 0 and 2, CCK
// in 1 and 3) and an MCS word (a byte per stream count).
ULONG prvmLinkQualGetBestRateIndex(ULONG legacy, ULONG mcs, UCHAR is40MHz, UCHAR shortGi);
// The reported speed after a computed one: a rise at once, a fall held for 5000 ms.
ULONG prvmLinkQualHoldLinkSpeed(LQ_MANAGER_CONTEXT* context, ULONG value, LONGLONG now);
// The CPU-throughput thresholds as configured (a lower one not below the upper becomes 3/4 of it).
void prvmLinkQualSetCpuTptThresholds(LQ_MANAGER_CONTEXT* context, ULONG upper, ULONG lower);
// kbit/s moved between two samples of the byte counters (0 within one millisecond).
ULONG prvmLinkQualCpuTptKbps(ULONG deltaBytes, LONGLONG elapsed100ns);

// The host-driven rate scaling's handlers (MAC type 0).
NTSTATUS mLinkQualPirkaEvTxRateSelection(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualPirkaEvTxComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvmLinkQualPirkaEvNewStationAdded(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualPirkaEvRxOnCommandSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualPirkaEvOidPnpSetPower(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualPirkaEvWowConfig(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
