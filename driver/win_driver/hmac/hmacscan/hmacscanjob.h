// The scan service's jobs: the request the lower MAC scans one band with, the
// channel lists and dwell times that go into it, the probe request built for
// it, the hand-over and the channel notifications, and the statistics that
// order the channels (SSID statistics, channel maps, per-channel results).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fp/flowprocessor.h"
#include "wvx/dot11.h"
#include "wvx/ndis.h"

struct HSCN_CONTEXT;  // the scan context (hmacscan.h)
struct MIB_ORD_TBL;

constexpr ULONG HSCN_JOB_SIZE = 4096;
constexpr ULONG HSCN_MAX_CHANNELS = 32;
constexpr ULONG HSCN_MAX_SSIDS = 20;
constexpr ULONG HSCN_REQUEST_FIXED = 1296;  // the request up to its probe request
constexpr ULONG HSCN_REQUEST_HEAD = 1300;   // what the hand-over adds to the probe length, and the records copy
constexpr ULONG HSCN_CHANNELS_24 = 14;
constexpr ULONG HSCN_CHANNELS_52 = 166;
constexpr ULONG HSCN_SSID_SLOTS = 20;
constexpr UCHAR HSCN_ORDER_EMPTY = 20;
constexpr ULONG HSCN_RECORD_INTERVALS = 20;

constexpr ULONG HSCN_POOL_TAG_ROAMING_JOB = PoolTag("_S04");
constexpr ULONG HSCN_POOL_TAG_JOB = PoolTag("_S05");
constexpr ULONG HSCN_POOL_TAG_FRAGMENT = PoolTag("_S06");
constexpr ULONG HSCN_POOL_TAG_BSS_ITERATOR = PoolTag("_G22");

// Bands of a job, of a trigger and of the statistics.
constexpr ULONG HSCN_BAND_24 = 0;
constexpr ULONG HSCN_BAND_52 = 1;
constexpr ULONG HSCN_BAND_BOTH = 2;

// Job flags (the wrap's and the job builder's).
constexpr ULONG HSCN_JOB_ACTIVE_ONLY = 0x01;
constexpr ULONG HSCN_JOB_NORMAL = 0x02;
constexpr ULONG HSCN_JOB_PROBE_SSIDS = 0x04;
constexpr ULONG HSCN_JOB_SINGLE_CHANNEL = 0x08;
constexpr ULONG HSCN_JOB_PRESET_CHANNEL = 0x20;
constexpr ULONG HSCN_JOB_ASSOCIATED = 0x40;

// ScanMode bits.
constexpr ULONG HSCN_MODE_FORCE_PASSIVE = 0x01;
constexpr ULONG HSCN_MODE_FORCE_ACTIVE = 0x02;
constexpr ULONG HSCN_MODE_LP_ENABLED = 0x04;
constexpr ULONG HSCN_MODE_FORCE_RX_ANT_SELECT = 0x08;
constexpr ULONG HSCN_MODE_FORCE_TX_ANT_SELECT = 0x10;
constexpr ULONG HSCN_MODE_FORCE_RX_ANT_SWITCH = 0x20;
constexpr ULONG HSCN_MODE_FORCE_AT_ANY_CASE = 0x40;

// Channel-entry type: bit 0 active, bit n (1..20) probe SSID n.
constexpr ULONG HSCN_TYPE_ACTIVE = 0x1;

// Dwell times and time budget (ms).
constexpr ULONG HSCN_ACTIVE_DWELL_24 = 23, HSCN_ACTIVE_DWELL_PER_SSID_24 = 3;
constexpr ULONG HSCN_ACTIVE_DWELL_52 = 12, HSCN_ACTIVE_DWELL_PER_SSID_52 = 2;
constexpr ULONG HSCN_PASSIVE_BASE_24 = 20, HSCN_PASSIVE_BASE_52 = 10;
constexpr ULONG HSCN_PASSIVE_NO_BSS = 100;
constexpr ULONG HSCN_BEACON_INTERVAL_CAP = 100;
constexpr ULONG HSCN_PASSIVE_MIN = 20;  // passive channels only above this dwell
constexpr ULONG HSCN_CHANNEL_OVERHEAD = 5;
constexpr ULONG HSCN_JOB_OVERHEAD = 750;
constexpr ULONG HSCN_PAN_OVERHEAD = 300;
constexpr ULONG HSCN_UNKNOWN_DTIM = 2;

// Defaults of the scan ordinals and the freshness table's settings (ms).
constexpr ULONG HSCN_MAX_OUT_OF_CHANNEL_DEFAULT = 600;
constexpr ULONG HSCN_SUSPEND_TIME_DEFAULT = 100;
constexpr ULONG HSCN_SHORT_OUT_OF_CHANNEL = 40, HSCN_SHORT_SUSPEND = 3000;
constexpr ULONG HSCN_MEDIUM_OUT_OF_CHANNEL = 120, HSCN_MEDIUM_SUSPEND = 1000;

// Supported-channel query.
constexpr ULONG HSCN_SUPPORTED_QUERY_BYTES = 307040;
constexpr ULONG HSCN_SUPPORTED_KIND_PASSIVE = 0;
constexpr ULONG HSCN_SUPPORTED_KIND_ACTIVE = 1;
constexpr ULONG HSCN_SUPPORTED_KIND_ROAMING = 2;
constexpr ULONG HSCN_SUPPORTED_MAP = 255;

// Probe-request creation (options of the creation request's word).
constexpr USHORT HSCN_PROBE_OPTION_24 = 5;
constexpr USHORT HSCN_PROBE_OPTION_52 = 9;
constexpr USHORT HSCN_PROBE_OPTION_SCAN = 0x1;
constexpr ULONG HSCN_FILL_WINDOW_STEP = 10;

// Notifications.
constexpr ULONG HSCN_NTFY_HEADER = 4;
constexpr UCHAR HSCN_NTFY_BAND_24 = 1;  // band byte of a channel result
constexpr UCHAR HSCN_COMPLETE_COEX_ABORT = 9;
constexpr ULONG HSCN_WEV_SCAN_START = 22, HSCN_WEV_SCAN_RESULT = 23, HSCN_WEV_SCAN_COMPLETE = 24;
constexpr ULONG HSCN_WEV_VERSION = 4;

// Abort watchdog (ms) and the hardware variant's factors.
constexpr ULONG HSCN_ABORT_WATCHDOG = 500, HSCN_ABORT_WATCHDOG_VARIANT = 2000;
constexpr ULONG HSCN_WATCHDOG_VARIANT_FACTOR = 4;

#pragma pack(push, 1)

struct HSCN_CHANNEL_ENTRY {
    UCHAR channel;
    UCHAR reserved1[3];
    ULONG type;
    UCHAR zero;
    UCHAR valid;  // 1 when filled, 0 once the channel's results arrived
    USHORT activeDwell;
    USHORT passiveDwell;
    UCHAR reserved2[2];
};
static_assert(sizeof(HSCN_CHANNEL_ENTRY) == 16);
static_assert(offsetof(HSCN_CHANNEL_ENTRY, type) == 4 && offsetof(HSCN_CHANNEL_ENTRY, valid) == 9);
static_assert(offsetof(HSCN_CHANNEL_ENTRY, activeDwell) == 10 && offsetof(HSCN_CHANNEL_ENTRY, passiveDwell) == 12);

// What the lower MAC gets with OID_ZWLAN_SCAN_REQ (probe length + 1300 bytes).
struct HSCN_SCAN_REQUEST {
    ULONG reserved0;
    ULONG reserved1;
    ULONG band;
    ULONG suspendTime;  // device beacon-time format when associated
    UCHAR channelCount;
    UCHAR reserved2[3];
    HSCN_CHANNEL_ENTRY channels[HSCN_MAX_CHANNELS];
    UCHAR ssidCount;
    UCHAR reserved3[3];
    DOT11_SSID ssids[HSCN_MAX_SSIDS];  // probe SSID n is ssids[n - 1]
    UCHAR fromOs;
    UCHAR forced;
    UCHAR noConfirm;
    UCHAR reserved4;
    ULONG fragmentRatio;
    UCHAR fragmented;
    UCHAR bothPasses;
    UCHAR reserved5[2];
    ULONG maxOutOfChannelTime;
    ULONG lastFragmentDwell;
    ULONG beaconInterval;
    USHORT probeLength;
    UCHAR reserved6[2];
    ULONG rxChainMode;
    USHORT activeAllowed;
    UCHAR reserved7[2];
    ULONG roaming;
};
static_assert(sizeof(HSCN_SCAN_REQUEST) == HSCN_REQUEST_FIXED);
static_assert(offsetof(HSCN_SCAN_REQUEST, band) == 8 && offsetof(HSCN_SCAN_REQUEST, suspendTime) == 12);
static_assert(offsetof(HSCN_SCAN_REQUEST, channelCount) == 16 && offsetof(HSCN_SCAN_REQUEST, channels) == 20);
static_assert(offsetof(HSCN_SCAN_REQUEST, ssidCount) == 532 && offsetof(HSCN_SCAN_REQUEST, ssids) == 536);
static_assert(offsetof(HSCN_SCAN_REQUEST, fromOs) == 1256 && offsetof(HSCN_SCAN_REQUEST, forced) == 1257);
static_assert(offsetof(HSCN_SCAN_REQUEST, noConfirm) == 1258 && offsetof(HSCN_SCAN_REQUEST, fragmentRatio) == 1260);
static_assert(offsetof(HSCN_SCAN_REQUEST, fragmented) == 1264 && offsetof(HSCN_SCAN_REQUEST, bothPasses) == 1265);
static_assert(offsetof(HSCN_SCAN_REQUEST, maxOutOfChannelTime) == 1268);
static_assert(offsetof(HSCN_SCAN_REQUEST, lastFragmentDwell) == 1272);
static_assert(offsetof(HSCN_SCAN_REQUEST, beaconInterval) == 1276 && offsetof(HSCN_SCAN_REQUEST, probeLength) == 1280);
static_assert(offsetof(HSCN_SCAN_REQUEST, rxChainMode) == 1284 && offsetof(HSCN_SCAN_REQUEST, activeAllowed) == 1288);
static_assert(offsetof(HSCN_SCAN_REQUEST, roaming) == 1292);

#pragma pack(pop)

// A job: the queue link, its time budget and the request with its probe
// request behind it, in one 4096-byte block.
struct HSCN_SCAN_JOB {
    HSCN_SCAN_JOB* link;
    ULONG totalTime;        // ms, drives the scan watchdog
    ULONG measurementTime;  // ms, lower-MAC ordinal 1331 at hand-over
    HSCN_SCAN_REQUEST request;
    UCHAR probeRequest[HSCN_JOB_SIZE - sizeof(void*) - 8 - sizeof(HSCN_SCAN_REQUEST)];
};
static_assert(sizeof(HSCN_SCAN_JOB) == HSCN_JOB_SIZE);
static_assert(offsetof(HSCN_SCAN_JOB, probeRequest) == offsetof(HSCN_SCAN_JOB, request) + HSCN_REQUEST_FIXED);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(HSCN_SCAN_JOB, totalTime) == 4 && offsetof(HSCN_SCAN_JOB, request) == 12);
static_assert(sizeof(HSCN_SCAN_JOB::probeRequest) == 2788);
#endif
// The longest probe request a job carries: the hand-over reads probe length +
// 1300 bytes from the request, which must stay inside the job.
constexpr ULONG HSCN_PROBE_MAX = HSCN_JOB_SIZE - offsetof(HSCN_SCAN_JOB, request) - HSCN_REQUEST_HEAD;

// The body of the probe-request creation request.
struct HSCN_PROBE_FILL_CONTEXT {
    HSCN_SCAN_REQUEST* request;
    ULONG fillId;
    UCHAR ssidCount;
    DOT11_SSID ssids[HSCN_MAX_SSIDS];
    UCHAR fromOs;
    UCHAR forced;
    ULONG roaming;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HSCN_PROBE_FILL_CONTEXT) == 740);
static_assert(offsetof(HSCN_PROBE_FILL_CONTEXT, ssids) == 12 && offsetof(HSCN_PROBE_FILL_CONTEXT, fromOs) == 732);
static_assert(offsetof(HSCN_PROBE_FILL_CONTEXT, forced) == 733 && offsetof(HSCN_PROBE_FILL_CONTEXT, roaming) == 736);
#endif

// Event 119.
struct HSCN_CHANNEL_RESULT_INFO {
    UCHAR channel;
    UCHAR reserved[3];
    ULONG band;
    ULONG roaming;
};
static_assert(sizeof(HSCN_CHANNEL_RESULT_INFO) == 12);

// Event 115's payload: kind, forced, then (kind 0) band and channel at 16 and
// 20, or (kind 2) byte 5 roaming entries of 16 bytes from 16.
constexpr ULONG HSCN_TRIGGER_REFRESH = 0;
constexpr ULONG HSCN_TRIGGER_POLICY = 2;
struct HSCN_ROAMING_ENTRY {
    ULONG band;
    UCHAR channel;
    UCHAR reserved[11];
};
static_assert(sizeof(HSCN_ROAMING_ENTRY) == 16);
struct HSCN_SCAN_TRIGGER {
    ULONG kind;
    UCHAR forced;
    UCHAR count;  // kind 0: directed probes; kind 2: roaming entries
    UCHAR reserved[10];
    HSCN_ROAMING_ENTRY entries[1];  // kind 0: entries[0] holds the band and channel
};
static_assert(offsetof(HSCN_SCAN_TRIGGER, entries) == 16);
static_assert(offsetof(HSCN_SCAN_TRIGGER, entries[0].channel) == 20);
constexpr ULONG HSCN_TRIGGER_HEAD = offsetof(HSCN_SCAN_TRIGGER, entries);

// ---- Statistics ------------------------------------------------------------------------------
struct HSCN_SSID_STATS_ENTRY {
    UCHAR valid;
    UCHAR reserved0[3];
    DOT11_SSID ssid;
    ULONGLONG time;  // system time of the last association
    ULONG band;
    UCHAR channel;
    UCHAR zero;
    UCHAR reserved1[2];
    UCHAR count;
    UCHAR reserved2[7];
};
static_assert(sizeof(HSCN_SSID_STATS_ENTRY) == 64);
static_assert(offsetof(HSCN_SSID_STATS_ENTRY, time) == 40 && offsetof(HSCN_SSID_STATS_ENTRY, band) == 48);
static_assert(offsetof(HSCN_SSID_STATS_ENTRY, channel) == 52 && offsetof(HSCN_SSID_STATS_ENTRY, count) == 56);

// A channel list of both bands: the 2.4 GHz part holds channels 1..14 at
// index channel - 1, the 5.2 GHz part channels 0..165 at index channel.
constexpr int16_t HSCN_LIST_END = -1;
struct HSCN_CHANNEL_MAP_ENTRY {
    ULONG reserved0;
    LONG count;  // BSS entries seen on the channel
    UCHAR reserved1[12];
    int16_t next;
    UCHAR reserved2[2];
};
static_assert(sizeof(HSCN_CHANNEL_MAP_ENTRY) == 24);
struct HSCN_CHANNEL_MAP {
    int16_t head24;
    int16_t head52;
    HSCN_CHANNEL_MAP_ENTRY part24[HSCN_CHANNELS_24];
    HSCN_CHANNEL_MAP_ENTRY part52[HSCN_CHANNELS_52];
};
static_assert(sizeof(HSCN_CHANNEL_MAP) == 4 + 180 * 24);

struct HSCN_CHANNEL_STATS_ENTRY {
    ULONG reserved0;
    ULONG results;
    ULONGLONG lastResultTime;
    int16_t next;
    UCHAR reserved1[6];
};
static_assert(sizeof(HSCN_CHANNEL_STATS_ENTRY) == 24 && offsetof(HSCN_CHANNEL_STATS_ENTRY, next) == 16);
// Var-len ordinal MIB_VORD_CHANNEL_SCAN_STATS.
struct HSCN_CHANNEL_STATS {
    int16_t head24;
    int16_t head52;
    ULONG reserved;
    HSCN_CHANNEL_STATS_ENTRY part24[HSCN_CHANNELS_24];
    HSCN_CHANNEL_STATS_ENTRY part52[HSCN_CHANNELS_52];
};
static_assert(sizeof(HSCN_CHANNEL_STATS) == 4328);
constexpr ULONG MIB_VORD_CHANNEL_SCAN_STATS = 11;

// The SSID statistics and the two channel maps (fields of the scan context).
struct HSCN_STATS {
    HSCN_SSID_STATS_ENTRY ssids[HSCN_SSID_SLOTS];
    UCHAR order[HSCN_SSID_SLOTS];  // slot indices, most recent first
    HSCN_CHANNEL_MAP mapA;         // channels of networks with a known SSID
    HSCN_CHANNEL_MAP mapB;         // the others
};

// The last scan of one band and kind.
constexpr ULONG HSCN_RECORD_DIRECTED_24 = 0, HSCN_RECORD_FULL_24 = 1;
constexpr ULONG HSCN_RECORD_DIRECTED_52 = 2, HSCN_RECORD_FULL_52 = 3;
constexpr ULONG HSCN_RECORDS = 4;
struct HSCN_LAST_SCAN_RECORD {
    UCHAR request[HSCN_REQUEST_HEAD];  // the first bytes of the request handed over
    ULONG watchdogTimeout;             // ms
    ULONGLONG handOverTime;            // system time, 0 before the first
    ULONGLONG intervals[HSCN_RECORD_INTERVALS];  // between hand-overs, 100 ns
    ULONG ringIndex;
};
// The request part of a record.
inline const HSCN_SCAN_REQUEST* hscnRecordRequest(const HSCN_LAST_SCAN_RECORD* r) {
    return reinterpret_cast<const HSCN_SCAN_REQUEST*>(r->request);
}

// ---- The job queue (the job's link word) ---------------------------------------------------------
struct HSCN_JOB_QUEUE {
    HSCN_SCAN_JOB* head;
    HSCN_SCAN_JOB* tail;
    ULONG count;
    NDIS_SPIN_LOCK lock;
};
void hscnJobQueueInit(HSCN_JOB_QUEUE* queue);
void hscnJobQueueAppend(HSCN_JOB_QUEUE* queue, HSCN_SCAN_JOB* job);
HSCN_SCAN_JOB* hscnJobQueueRemoveHead(HSCN_JOB_QUEUE* queue);
HSCN_SCAN_JOB* hscnJobQueuePeek(HSCN_JOB_QUEUE* queue);
ULONG hscnJobQueueCount(HSCN_JOB_QUEUE* queue);
void hscnJobQueueFree(HSCN_JOB_QUEUE* queue);  // frees every queued job (init state after)

// A zeroed job from the pool (tag: roaming, normal or fragment), and its release.
HSCN_SCAN_JOB* hscnAllocJob(ULONG poolTag);
void hscnFreeJob(HSCN_SCAN_JOB* job);
// "directed" (exactly one channel) or "full" record of a request's band.
ULONG hscnRecordIndex(const HSCN_SCAN_REQUEST* request);

// ---- Job building ------------------------------------------------------------------------------
// The operating system's request as the scan service hands it on: the
// validated DOT11_SCAN_REQUEST_V2 and its length.
struct HSCN_OS_REQUEST {
    const UCHAR* buffer;
    ULONG length;
};

struct HSCN_LAST_CONN {
    ULONG band;
    UCHAR channel;
};

ULONG hscnActiveDwell(ULONG band, ULONG ssids);

NTSTATUS prvHscnBuildScanReqNormal(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const HSCN_OS_REQUEST* request,
                                   BOOLEAN hidden);
NTSTATUS prvHscnBuildScanReqRefresh(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const HSCN_SCAN_TRIGGER* trigger,
                                    ULONG length);
NTSTATUS prvHscnBuildScanReqRoaming(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const HSCN_SCAN_TRIGGER* trigger,
                                    ULONG length);
NTSTATUS prvHscnBuildScanJobWrap(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_LAST_CONN last, ULONG flags,
                                 const HSCN_OS_REQUEST* request, BOOLEAN confirming, BOOLEAN hidden);
NTSTATUS prvHscnBuildScanJob(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job, ULONG flags,
                             const HSCN_OS_REQUEST* request, BOOLEAN hidden);
NTSTATUS prvHscnFragmentScanJob(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job);
NTSTATUS prvHscnCalcSuspendTime(HSCN_CONTEXT* c, HSCN_SCAN_JOB* job);
NTSTATUS prvHscnGetLastConnInfo(HSCN_CONTEXT* c, HSCN_LAST_CONN* last, BOOLEAN* oneBand);
NTSTATUS prvHscnGetScanRequestSettings(HSCN_CONTEXT* c, const HSCN_OS_REQUEST* request, HSCN_LAST_CONN* last,
                                       ULONG* common, ULONG* f24, ULONG* f52, BOOLEAN* oneBand);
// Supported channels of a band for a pass kind: map[channel] = 1.
NTSTATUS prvHscnGetSupportedMap(HSCN_CONTEXT* c, CURRENT_FLOW* flow, ULONG band, ULONG kind,
                                UCHAR map[HSCN_SUPPORTED_MAP]);

// ---- Queue, probe request, hand-over and notifications ------------------------------------------
NTSTATUS prvhScnStoreAndPostScanReq(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job);
// Event 292: stores the built probe request in its job ("store").
NTSTATUS prvHscnProbeRequestFillCompleteEventNoProcess(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e);
// Event 292 in BUILD: stores it and, when the last one is in, requests the medium.
NTSTATUS prvHscnProbeRequestFillCompleteEventProcess(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS prvHscnIssueScanReq(HSCN_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvHscnIssueScanAbort(HSCN_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvHscnNicChannelStart(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS prvHscnNicChannelResult(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e);
// Event 121: ends the current job; returns the notification's status (9: a
// coexistence abort).
ULONG prvHscnNicScanComplete(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e);

// ---- Statistics and policy -----------------------------------------------------------------------
NTSTATUS prvHscnConfig(HSCN_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvHscnResetStats(HSCN_CONTEXT* c);
NTSTATUS prvHscnInitScanTimesOrds(HSCN_CONTEXT* c);  // ordinals 43 and 44 := 600 and 100
NTSTATUS prvHscnUpdateLastConnInfo(HSCN_CONTEXT* c);
NTSTATUS prvHscnUpdateChannelMaps(HSCN_CONTEXT* c);
NTSTATUS prvHscnSortAllChannels(HSCN_CONTEXT* c);
NTSTATUS prvHscnGetTrafficLoad(HSCN_CONTEXT* c, ULONG* load);
// allowed; *maxOutOfChannel and *suspend get the row's times (600 and 100 by default).
BOOLEAN prvHscnLookupFreshnessControlTbl(ULONG freshness, ULONG load, BOOLEAN fromOs, BOOLEAN infrastructure,
                                         ULONG* maxOutOfChannel, ULONG* suspend);

// ---- The scan view -------------------------------------------------------------------------------
struct UTIL_TEXT_BUFFER;
// The SCAN VIEW page, with the current state's name.
NTSTATUS prvHscnPlovScanView(HSCN_CONTEXT* c, UTIL_TEXT_BUFFER* text, const char* stateName);
// Events 332 and 333: the last scan's completion time into the view record.
NTSTATUS hScanHandlePlovBssTblBasic1(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hScanHandlePlovBssTblBasic2(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
