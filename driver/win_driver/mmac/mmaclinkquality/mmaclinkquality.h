// The link-quality service of the lower MAC: transmit-rate control. On
// MAC types 1 to 6 the rate-scaling manager and the rate search choose each
// station's rate table, sent to the firmware as HC_LINK_QUALITY; on MAC
// type 0 the host-driven rate scaling.
#pragma once

#include "common/fp/flowprocessor.h"
#include "mmac/mmaclinkquality/rsmgr.h"
#include "tesk/mhiff.h"

constexpr char LQ_MANAGER_NAME[] = "MMAC LINK QUALITY MGR";
constexpr ULONG LQ_MANAGER_TAG = 0x39306D5F;  // "_m09"
constexpr ULONG LQ_CMD_CACHE_ENTRIES = 32;
constexpr ULONG LQ_TRAFFIC_COUNTERS = 8;
constexpr ULONG LQ_DAEMON_MIN_MS = 50;
constexpr ULONG LQ_DAEMON_MAX_MS = 5000;
constexpr ULONG LQ_DAEMON_PACKETS = 1500;  // the daemon runs about every 1500 transmitted packets

struct LQ_CMD_CACHE_ENTRY {
    LINK_QUALITY_CMD body;
    UCHAR pending;
};

struct LQ_MANAGER_CONTEXT {
    SERVICE_HEADER header;
    PVOID nicLayer;
    RS_MANAGER rsManager;
    PVOID hostRateScale;
    PVOID smartSniffer;
    PVOID dot11Collector;
    volatile LONG lqSendSuspended;
    KSPIN_LOCK suspendLock;
    ULONG trafficCounters[LQ_TRAFFIC_COUNTERS];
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
    LQ_CMD_CACHE_ENTRY lqCmdCache[LQ_CMD_CACHE_ENTRIES];
    UCHAR band5[2];  // by interface: its last RXON is on 5 GHz, where its peers have no CCK rate
};

NTSTATUS mLinkQualAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
void mLinkQualRemoveService(SERVICE_HEADER* service);
NTSTATUS mLinkQualSendLQCmd(SERVICE_HEADER* service, CURRENT_FLOW* flow, const LINK_QUALITY_CMD* body);
// The RS_STATION of the station with `address` on the interface of `keyType`.
NTSTATUS prvmLinkQualGetTlcContextByAddr(SERVICE_HEADER* service, const UCHAR* address, ULONG keyType,
                                         RS_STATION** out);
// The station's peer controls from its main record and the configuration.
void prvmLinkQualGetStaTlcControlParams(LQ_MANAGER_CONTEXT* context, const void* stationMain, ULONG port,
                                        RS_PEER_CONTROLS* peer);

// Handlers of the services not built yet that this service registers.
NTSTATUS mLinkQualPirkaEvTxRateSelection(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvmLinkQualPirkaEvNewStationAdded(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualPirkaEvRxOnCommandSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualEvSetBeaconNotificationThreshold(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// OID_ZWLAN_LINK_SPEED: the access point station's rate, in 100 bit/s.
NTSTATUS mLinkQualEvLinkSpeed(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualOidAddBa(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualOidDelba(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// The statistics collector's average of transmitted packets per second over the window.
NTSTATUS dot11CollectorGetAverageTxPackets(LQ_MANAGER_CONTEXT* context, ULONG windowMs, ULONG* average);
