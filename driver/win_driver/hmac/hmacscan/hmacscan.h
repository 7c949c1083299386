// "HMAC SCAN SERVICE": decides when the station scans and drives every scan of
// the upper MAC (background scans on a timer, the operating system's scan
// requests, refresh and roaming scans of the policy manager). Its logic is one
// state machine whose state is the current state function; a single
// dispatcher calls it for every state-machine event under the service lock.
// This header holds the scan context and the records it is made of, the scan
// request handed to the lower MAC, and the operations the job builder and the
// diagnostic view share with the state machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fp/flowprocessor.h"
#include "wvx/dot11.h"
#include "wvx/ndis.h"

constexpr char HSCN_SERVICE_NAME[] = "HMAC SCAN SERVICE";
constexpr ULONG HSCN_CONTEXT_TAG = PoolTag("_S03");

// ---- Limits ----------------------------------------------------------------------------
constexpr ULONG HSCN_MAX_CHANNELS = 32;   // per job
constexpr ULONG HSCN_MAX_SSIDS = 20;      // probe SSIDs per job, SSID statistics slots
constexpr ULONG HSCN_CHANNELS_24 = 14;    // entries of a 2.4 GHz part (index = channel)
constexpr ULONG HSCN_CHANNELS_52 = 166;   // entries of a 5.2 GHz part (index = channel)
constexpr ULONG HSCN_LAST_SCAN_KINDS = 4;
constexpr ULONG HSCN_INTERVAL_RING = 20;
constexpr ULONG HSCN_REQUEST_COPY_BYTES = 1300;  // the request bytes a last-scan record keeps
constexpr ULONG HSCN_CHANNEL_RESULT_BYTES = 16;  // kept of the last channel-result body
constexpr UCHAR HSCN_ORDER_EMPTY = 20;           // an empty entry of the SSID order array

// Bands of jobs, notifications and statistics.
constexpr ULONG HSCN_BAND_24 = 0;
constexpr ULONG HSCN_BAND_52 = 1;
constexpr ULONG HSCN_BAND_BOTH = 2;

// ScanMode bits.
constexpr ULONG HSCN_MODE_FORCE_PASSIVE = 0x01;
constexpr ULONG HSCN_MODE_FORCE_ACTIVE = 0x02;
constexpr ULONG HSCN_MODE_LP_ENABLED = 0x04;
constexpr ULONG HSCN_MODE_FORCE_RX_ANT_SELECT = 0x08;
constexpr ULONG HSCN_MODE_FORCE_TX_ANT_SELECT = 0x10;
constexpr ULONG HSCN_MODE_FORCE_RX_ANT_SWITCH = 0x20;
constexpr ULONG HSCN_MODE_FORCE_AT_ANY_CASE = 0x40;
constexpr ULONG HSCN_MODE_BITS = 7;

// coexState.
constexpr ULONG HSCN_COEX_RF_NOT_REQUESTED = 0;
constexpr ULONG HSCN_COEX_RF_ACTIVE = 1;
constexpr ULONG HSCN_COEX_RF_BUSY = 2;

// Bits of mediumGrants and mediumAnswers.
constexpr ULONG HSCN_MEDIUM_COEX = 1;
constexpr ULONG HSCN_MEDIUM_PAN = 2;
constexpr ULONG HSCN_MEDIUM_ALL = HSCN_MEDIUM_COEX | HSCN_MEDIUM_PAN;

// Bit of MIB_ORD_MEDIA_IN_USE while an operating-system scan is served.
constexpr ULONG HSCN_MEDIA_IN_USE_OS_SCAN = 0x2;

// The scan-complete notification's status of a coexistence abort.
constexpr UCHAR HSCN_NIC_STATUS_COEX_ABORT = 9;

// Timers (ms).
constexpr ULONG HSCN_CHAIN_MODE_DELAY_MS = 60000;
constexpr ULONG HSCN_ABORT_WATCHDOG_MS = 500;
constexpr ULONG HSCN_ABORT_WATCHDOG_VARIANT_MS = 2000;  // under the hardware-variant flag
constexpr ULONG HSCN_WATCHDOG_VARIANT_FACTOR = 4;
// The scan watchdog (ms) for a timeout, and the abort watchdog, as the
// hardware-variant flag makes them.
ULONG hscnScanWatchdogMs(ULONG timeoutMs);
ULONG hscnAbortWatchdogMs();

// The hang reason of an abort the lower MAC never answered.
constexpr ULONG HSCN_HANG_REASON_ABORT = 0x2;

// Results of the scan-complete event (113).
constexpr ULONG HSCN_RESULT_COMPLETED = 0;
constexpr ULONG HSCN_RESULT_ABORTED = 1;
constexpr ULONG HSCN_RESULT_REFUSED = 2;
// Kinds of the scan-complete event.
constexpr ULONG HSCN_KIND_OS = 1;
constexpr ULONG HSCN_KIND_ROAMING = 2;
constexpr ULONG HSCN_KIND_BACKGROUND = 3;

// Kinds of the policy manager's scan trigger (event 115).
constexpr ULONG HSCN_TRIGGER_REFRESH = 0;
constexpr ULONG HSCN_TRIGGER_POLICY = 2;

// Radio-resource kinds of OID_ZWLAN_COEX_REQUEST_RF / _RELEASE_RF.
constexpr UCHAR HSCN_COEX_KIND_FORCED = 1;
constexpr UCHAR HSCN_COEX_KIND_SCAN = 2;
constexpr UCHAR HSCN_COEX_KIND_REOPEN = 3;
constexpr UCHAR HSCN_COEX_KIND_RELEASE = 4;

// ---- Records ------------------------------------------------------------------------------
#pragma pack(push, 1)

// One channel of a scan request.
struct HSCN_CHANNEL_ENTRY {
    UCHAR channel;
    UCHAR reserved1[3];
    ULONG type;  // bit 0 active; bit n (1..20): send probe SSID n here
    UCHAR zero;
    UCHAR valid;  // 1 when filled; 0 once the channel's results arrived
    USHORT activeDwell;   // ms
    USHORT passiveDwell;  // ms
    UCHAR reserved2[2];
};
static_assert(sizeof(HSCN_CHANNEL_ENTRY) == 16);
static_assert(offsetof(HSCN_CHANNEL_ENTRY, type) == 4);
static_assert(offsetof(HSCN_CHANNEL_ENTRY, valid) == 9);
static_assert(offsetof(HSCN_CHANNEL_ENTRY, activeDwell) == 10);
static_assert(offsetof(HSCN_CHANNEL_ENTRY, passiveDwell) == 12);
constexpr ULONG HSCN_CHANNEL_TYPE_ACTIVE = 0x1;

// What the lower MAC receives with OID_ZWLAN_SCAN_REQ; inside a job the probe
// request frame follows it (the job's probe area).
struct HSCN_SCAN_REQUEST {
    ULONG reserved0;
    ULONG reserved4;
    ULONG band;         // HSCN_BAND_24 or HSCN_BAND_52
    ULONG suspendTime;  // beacon-time format when associated, else 0
    UCHAR channelCount;
    UCHAR reserved17[3];
    HSCN_CHANNEL_ENTRY channels[HSCN_MAX_CHANNELS];
    UCHAR ssidCount;
    UCHAR reserved533[3];
    DOT11_SSID ssids[HSCN_MAX_SSIDS];  // entry n - 1 is probe SSID n
    UCHAR fromOs;
    UCHAR forced;
    UCHAR noConfirm;  // 1 for every job of a request but the one whose completion confirms it
    UCHAR reserved1259;
    ULONG fragmentRatio;
    UCHAR fragmented;
    UCHAR bothPasses;
    UCHAR reserved1266[2];
    ULONG maxOutOfChannel;  // ms
    ULONG lastFragmentDwell;  // ms
    ULONG beaconInterval;
    USHORT probeLength;
    UCHAR reserved1282[2];
    ULONG rxChainMode;
    USHORT activeAllowed;
    UCHAR reserved1290[2];
    ULONG roaming;
};
static_assert(offsetof(HSCN_SCAN_REQUEST, band) == 8);
static_assert(offsetof(HSCN_SCAN_REQUEST, suspendTime) == 12);
static_assert(offsetof(HSCN_SCAN_REQUEST, channelCount) == 16);
static_assert(offsetof(HSCN_SCAN_REQUEST, channels) == 20);
static_assert(offsetof(HSCN_SCAN_REQUEST, ssidCount) == 532);
static_assert(offsetof(HSCN_SCAN_REQUEST, ssids) == 536);
static_assert(offsetof(HSCN_SCAN_REQUEST, fromOs) == 1256);
static_assert(offsetof(HSCN_SCAN_REQUEST, forced) == 1257);
static_assert(offsetof(HSCN_SCAN_REQUEST, noConfirm) == 1258);
static_assert(offsetof(HSCN_SCAN_REQUEST, fragmentRatio) == 1260);
static_assert(offsetof(HSCN_SCAN_REQUEST, fragmented) == 1264);
static_assert(offsetof(HSCN_SCAN_REQUEST, bothPasses) == 1265);
static_assert(offsetof(HSCN_SCAN_REQUEST, maxOutOfChannel) == 1268);
static_assert(offsetof(HSCN_SCAN_REQUEST, lastFragmentDwell) == 1272);
static_assert(offsetof(HSCN_SCAN_REQUEST, beaconInterval) == 1276);
static_assert(offsetof(HSCN_SCAN_REQUEST, probeLength) == 1280);
static_assert(offsetof(HSCN_SCAN_REQUEST, rxChainMode) == 1284);
static_assert(offsetof(HSCN_SCAN_REQUEST, activeAllowed) == 1288);
static_assert(offsetof(HSCN_SCAN_REQUEST, roaming) == 1292);
static_assert(sizeof(HSCN_SCAN_REQUEST) == 1296);
// OID_ZWLAN_SCAN_REQ's length is the probe request's length plus this.
constexpr ULONG HSCN_SCAN_REQ_OID_BASE = 1300;

// One SSID statistics slot.
struct HSCN_SSID_STATS_ENTRY {
    UCHAR valid;
    UCHAR reserved1[3];
    DOT11_SSID ssid;
    ULONGLONG lastAssociation;  // system time
    ULONG band;
    UCHAR channel;
    UCHAR zero;
    UCHAR reserved54[2];
    UCHAR associationCount;
    UCHAR reserved57[7];
};
static_assert(sizeof(HSCN_SSID_STATS_ENTRY) == 64);
static_assert(offsetof(HSCN_SSID_STATS_ENTRY, ssid) == 4);
static_assert(offsetof(HSCN_SSID_STATS_ENTRY, lastAssociation) == 40);
static_assert(offsetof(HSCN_SSID_STATS_ENTRY, band) == 48);
static_assert(offsetof(HSCN_SSID_STATS_ENTRY, channel) == 52);
static_assert(offsetof(HSCN_SSID_STATS_ENTRY, associationCount) == 56);

// An entry of a channel map (and the link layout the sorted lists share).
struct HSCN_CHANNEL_MAP_ENTRY {
    ULONG reserved0;
    LONG bssCount;
    UCHAR reserved8[12];
    int16_t next;  // -1 ends the list
    UCHAR reserved22[2];
};
static_assert(sizeof(HSCN_CHANNEL_MAP_ENTRY) == 24);
static_assert(offsetof(HSCN_CHANNEL_MAP_ENTRY, next) == 20);

struct HSCN_CHANNEL_MAP {
    USHORT head24;
    USHORT head52;
    HSCN_CHANNEL_MAP_ENTRY entries24[HSCN_CHANNELS_24];
    HSCN_CHANNEL_MAP_ENTRY entries52[HSCN_CHANNELS_52];
};
static_assert(sizeof(HSCN_CHANNEL_MAP) == 4 + 180 * 24);

#pragma pack(pop)

// The last scan of one band and kind (directed: one channel; full: others).
struct HSCN_LAST_SCAN_RECORD {
    UCHAR request[HSCN_REQUEST_COPY_BYTES];
    ULONG watchdogMs;
    ULONGLONG handoverTime;                   // system time, 0 before the first
    ULONGLONG intervals[HSCN_INTERVAL_RING];  // 100 ns between consecutive hand-overs
    ULONG ringIndex;
};
// Indices of the four records.
constexpr ULONG HSCN_LAST_24_FULL = 0;
constexpr ULONG HSCN_LAST_24_DIRECTED = 1;
constexpr ULONG HSCN_LAST_52_FULL = 2;
constexpr ULONG HSCN_LAST_52_DIRECTED = 3;

// A scan job: one band's request for the lower MAC, and its probe request.
constexpr ULONG HSCN_JOB_SIZE = 4096;
struct HSCN_SCAN_JOB {
    HSCN_SCAN_JOB* link;  // the job queue
    ULONG totalTime;       // ms, drives the scan watchdog
    ULONG measurementTime;  // ms, lower-MAC ordinal 1331 at hand-over
    HSCN_SCAN_REQUEST request;
    UCHAR probe[HSCN_JOB_SIZE - sizeof(HSCN_SCAN_JOB*) - 8 - sizeof(HSCN_SCAN_REQUEST)];
};
static_assert(sizeof(HSCN_SCAN_JOB) == HSCN_JOB_SIZE);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(HSCN_SCAN_JOB, request) == 12);
static_assert(sizeof(HSCN_SCAN_JOB::probe) == 2788);
#endif
constexpr ULONG HSCN_JOB_TAG_ROAMING = PoolTag("_S04");
constexpr ULONG HSCN_JOB_TAG_NORMAL = PoolTag("_S05");
constexpr ULONG HSCN_JOB_TAG_FRAGMENT = PoolTag("_S06");

// ---- The scan context ------------------------------------------------------------------------
struct HSCN_CONTEXT;
using HSCN_STATE_FN = NTSTATUS (*)(HSCN_CONTEXT* context, CURRENT_FLOW* flow, FP_EVENT* event);

// State indices (what the dump callback and the view report).
enum HSCN_STATE_INDEX : ULONG {
    HSCN_STATE_STAND_BY = 0,
    HSCN_STATE_IDLE = 1,
    HSCN_STATE_BUILD = 2,
    HSCN_STATE_PEND = 3,
    HSCN_STATE_ABORT = 4,
    HSCN_STATE_WAIT_MEDIUM = 5,
    HSCN_STATE_UNKNOWN = 6,
};

struct HSCN_CONTEXT {
    SERVICE_HEADER header;
    ULONG scanEnabled;
    ULONG scanMode;
    ULONG scanWhenAssociated;
    ULONG ccxFeatureSet;
    ULONG freshness;
    USHORT fixPassiveDwellBase;
    ULONG fixAssociatedScanFreq;
    ULONG fixDisassociatedScanFreq;
    ULONG fragScan;
    UCHAR mustScan;
    UCHAR triggeredJob;
    UCHAR clearMediumPending;
    UCHAR radioOff;
    UCHAR nicReady;
    UCHAR associated;
    UCHAR suspended;
    UCHAR osRequestedScan;
    UCHAR roamingRequestedScan;
    UCHAR mediaStreaming;
    ULONG coexState;
    ULONG blockers;
    UCHAR chainModeAllowed;
    ULONGLONG resetTimes[2];  // [1]: the last scan completion
    ULONGLONG osRequestTime;
    ULONG lowPriorityOverride;
    ULONG mediumGrants;
    ULONG mediumAnswers;
    UCHAR ssidStatsLength;
    UCHAR lastChannelGroupLength;
    HSCN_SSID_STATS_ENTRY ssidStats[HSCN_MAX_SSIDS];
    UCHAR ssidOrder[HSCN_MAX_SSIDS];
    HSCN_CHANNEL_MAP mapA;  // channels where networks with a known SSID were seen
    HSCN_CHANNEL_MAP mapB;  // other networks
    LONG pendingFills;
    HSCN_SCAN_JOB* currentJob;
    HSCN_SCAN_JOB* queueHead;
    HSCN_SCAN_JOB* queueTail;
    NDIS_SPIN_LOCK queueLock;
    HSCN_STATE_FN stateFn;
    NDIS_SPIN_LOCK lock;
    ULONG firstFillId;
    ULONG lastFillId;
    ULONG coexTimeout;  // ms
    ULONG scanSeqId;
    HSCN_LAST_SCAN_RECORD lastScan[HSCN_LAST_SCAN_KINDS];
    UCHAR lastChannelResult[HSCN_CHANNEL_RESULT_BYTES];
};

// ---- Event payloads -------------------------------------------------------------------------
#pragma pack(push, 1)
struct HSCN_SCAN_COMPLETE_INFO {  // event 113
    ULONG kind;
    ULONG sequenceId;
    ULONG result;
};
static_assert(sizeof(HSCN_SCAN_COMPLETE_INFO) == 12);
struct HSCN_MEDIUM_REQUEST {  // event 127
    ULONG priority;  // 0 forced, 1 roaming, 2 other
    ULONG sequenceId;
};
static_assert(sizeof(HSCN_MEDIUM_REQUEST) == 8);
struct HSCN_SCAN_TRIGGER {  // event 115 (the policy manager's; 16-byte entries follow)
    ULONG kind;
    UCHAR forced;
    UCHAR count;  // kind 0: directed probes; kind 2: roaming channel entries
    UCHAR reserved6[10];
};
static_assert(sizeof(HSCN_SCAN_TRIGGER) == 16);
struct HSCN_TRIGGER_CHANNEL {  // kind 0 at byte 16; kind 2 from byte 16, 16 bytes apart
    ULONG band;
    UCHAR channel;
    UCHAR reserved[11];
};
static_assert(sizeof(HSCN_TRIGGER_CHANNEL) == 16);
constexpr ULONG HSCN_COEX_TRIGGER_BYTES = 24;  // the coexistence trigger's payload
struct HSCN_RESET_ANSWER {  // event 80
    ULONG bits;
    ULONG result;
    ULONG port;
};
static_assert(sizeof(HSCN_RESET_ANSWER) == 12);
constexpr ULONG HSCN_RESET_BIT_SCAN = 0x2;
struct HSCN_COEX_RF_REQUEST {  // OID_ZWLAN_COEX_REQUEST_RF / _RELEASE_RF
    UCHAR kind;
    UCHAR zero;
};
static_assert(sizeof(HSCN_COEX_RF_REQUEST) == 2);
#pragma pack(pop)

// ---- The service ----------------------------------------------------------------------------
NTSTATUS hscnAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
NTSTATUS hscnInit(HSCN_CONTEXT* context);
void hscnFree(SERVICE_HEADER* service);
NTSTATUS hscnHandleStateMachineEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

// The state functions.
NTSTATUS prvHscnStateStdby(HSCN_CONTEXT* context, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvHscnStateIdle(HSCN_CONTEXT* context, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvHscnStateBuild(HSCN_CONTEXT* context, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvHscnStateWaitForMedium(HSCN_CONTEXT* context, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvHscnStatePend(HSCN_CONTEXT* context, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvHscnStateAbort(HSCN_CONTEXT* context, CURRENT_FLOW* flow, FP_EVENT* event);
// The index of the current state (HSCN_STATE_UNKNOWN for an unknown function)
// and the view's name of an index ("" beyond the six).
ULONG hscnStateIndex(const HSCN_CONTEXT* context);
const char* hscnStateName(ULONG index);
void prvHscnSetStateMachineFuncEx(HSCN_CONTEXT* context, CURRENT_FLOW* flow, HSCN_STATE_FN state);

// ---- The job queue (its own spin lock) ------------------------------------------------------
void hscnQueuePush(HSCN_CONTEXT* context, HSCN_SCAN_JOB* job);
HSCN_SCAN_JOB* hscnQueuePop(HSCN_CONTEXT* context);
HSCN_SCAN_JOB* hscnQueueFirst(HSCN_CONTEXT* context);
bool hscnQueueIsEmpty(HSCN_CONTEXT* context);
void hscnFreeJob(HSCN_SCAN_JOB* job);

// ---- Operations of the state machine the job builder and the view call -----------------------
// Asks coexistence and the soft access point for the medium (event 127), WAIT MEDIUM.
NTSTATUS prvHscnRequestMedium(HSCN_CONTEXT* context, CURRENT_FLOW* flow, BOOLEAN forced);
// NDIS_STATUS_DOT11_SCAN_CONFIRM with status 0.
NTSTATUS prvHscnIndicateScanConfirm(HSCN_CONTEXT* context, CURRENT_FLOW* flow);
// OID_ZWLAN_COEX_REQUEST_RF {3, 0}.
NTSTATUS prvHscnCoexReopenEnvelope(HSCN_CONTEXT* context, CURRENT_FLOW* flow);
// Event 113 with kind, sequence id and result.
NTSTATUS prvHscnPostScanCompleteEx(HSCN_CONTEXT* context, CURRENT_FLOW* flow, ULONG result);
void prvHscnResetJobQueue(HSCN_CONTEXT* context, CURRENT_FLOW* flow);
bool prvHscnIsScanAllowed(HSCN_CONTEXT* context, CURRENT_FLOW* flow, bool fromOs);
