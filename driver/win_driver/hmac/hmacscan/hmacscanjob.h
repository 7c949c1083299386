// The scan service's jobs: the request the lower MAC scans one band with, the
// channel lists and dwell times that go into it, the probe request built for
// it, the hand-over and the channel notifications, and the statistics that
// order the channels (SSID statistics, channel maps, per-channel results).
#pragma once

#include <cstddef>
#include <cstdint>


#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/mib/mibvaltbl.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtlist.h"
#include "hmac/hmacscan/hmacscan.h"

struct MIB_ORD_TBL;
struct TEXT_BUFFER;

constexpr ULONG HSCN_POOL_TAG_BSS_ITERATOR = PoolTag("_G22");

// Job flags (the wrap's and the job builder's).
constexpr ULONG HSCN_JOB_ACTIVE_ONLY = 0x01;
constexpr ULONG HSCN_JOB_NORMAL = 0x02;
constexpr ULONG HSCN_JOB_PROBE_SSIDS = 0x04;
constexpr ULONG HSCN_JOB_SINGLE_CHANNEL = 0x08;
constexpr ULONG HSCN_JOB_PRESET_CHANNEL = 0x20;
constexpr ULONG HSCN_JOB_ASSOCIATED = 0x40;

// Dwell times and the time budget (ms).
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

// The scan ordinals' defaults and the freshness table's settings (ms).
constexpr ULONG HSCN_MAX_OUT_OF_CHANNEL_DEFAULT = 600;
constexpr ULONG HSCN_SUSPEND_TIME_DEFAULT = 100;
constexpr ULONG HSCN_SHORT_OUT_OF_CHANNEL = 40, HSCN_SHORT_SUSPEND = 3000;
constexpr ULONG HSCN_MEDIUM_OUT_OF_CHANNEL = 120, HSCN_MEDIUM_SUSPEND = 1000;

// The supported-channel query (kinds MIB_CH_SEL_ACTIVE for active passes,
// MIB_CH_SEL_PASSIVE for passive ones, MIB_CH_SEL_USABLE for roaming jobs and
// under FORCE_PASSIVE) and its map (map[channel] = 1).
constexpr ULONG HSCN_SUPPORTED_QUERY_BYTES = 307040;
constexpr ULONG HSCN_SUPPORTED_MAP = 255;

// Probe-request creation: the options of the creation request's word.
constexpr USHORT HSCN_PROBE_OPTION_24 = 5;
constexpr USHORT HSCN_PROBE_OPTION_52 = 9;
constexpr USHORT HSCN_PROBE_OPTION_SCAN = 0x1;
constexpr ULONG HSCN_FILL_WINDOW_STEP = 10;
// The longest probe request a job carries: the hand-over reads probe length +
// 1300 bytes of the request, which must stay inside the job.
constexpr ULONG HSCN_PROBE_MAX = HSCN_JOB_SIZE - offsetof(HSCN_SCAN_JOB, request) - HSCN_SCAN_REQ_OID_BASE;

// Notifications (their body follows a 4-byte header).
constexpr ULONG HSCN_NTFY_HEADER = 4;
constexpr UCHAR HSCN_NTFY_BAND_24 = 1;  // band byte of a channel result
constexpr ULONG HSCN_WEV_SCAN_START = 22, HSCN_WEV_SCAN_RESULT = 23, HSCN_WEV_SCAN_COMPLETE = 24;
constexpr ULONG HSCN_WEV_VERSION = 4;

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

// Event 119: the management frame service's record of a scanned channel.
using HSCN_CHANNEL_RESULT_INFO = HMFM_SCAN_CHANNEL_RESULT;

// Var-len ordinal MIB_VORD_CHANNEL_SCAN_STATS: results per channel, with the
// lists of least recently scanned channels. The 2.4 GHz part holds channels
// 1..14 at index channel - 1, the 5.2 GHz part channels 0..165 at index
// channel (as in the channel maps).
constexpr int16_t HSCN_LIST_END = -1;
struct HSCN_CHANNEL_STATS_ENTRY {
    ULONG reserved0;
    ULONG results;
    ULONGLONG lastResultTime;
    int16_t next;
    UCHAR reserved1[6];
};
static_assert(sizeof(HSCN_CHANNEL_STATS_ENTRY) == 24 && offsetof(HSCN_CHANNEL_STATS_ENTRY, next) == 16);
struct HSCN_CHANNEL_STATS {
    USHORT head24;
    USHORT head52;
    ULONG reserved;
    HSCN_CHANNEL_STATS_ENTRY entries24[HSCN_CHANNELS_24];
    HSCN_CHANNEL_STATS_ENTRY entries52[HSCN_CHANNELS_52];
};
static_assert(sizeof(HSCN_CHANNEL_STATS) == 4328);
// Runs f(statistics) under the var-len table lock (read or write access);
// STATUS_UNSUCCESSFUL when the table or its value is missing.
template <typename F>
NTSTATUS hscnWithChannelStats(HSCN_CONTEXT* c, ULONG access, F f) {
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    if (set.ordVarLenTbl == nullptr || imibAquireTblLock(c->header.mib, &set, access, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    PVOID value = nullptr;
    NTSTATUS s = mibOrdVarLenTblGet(set.ordVarLenTbl, MIB_VORD_CHANNEL_SCAN_STATS, &value);
    if (s == STATUS_SUCCESS && (value == nullptr || mibRecordGetLength(value) < sizeof(HSCN_CHANNEL_STATS)))
        s = STATUS_UNSUCCESSFUL;
    if (s == STATUS_SUCCESS) f(*static_cast<HSCN_CHANNEL_STATS*>(value));
    imibReleaseTblLock(c->header.mib, &set, access, __func__);
    return s;
}

constexpr UCHAR HSCN_IE_ID_TIM = 5;
constexpr ULONG HSCN_CONNECTION_PRIORITY_NO_SCAN = 4;
// Reset kinds of MIB_VORD_HMAC_RESET_INFO's first word.
constexpr ULONG HSCN_RESET_TYPE_NONE = 0;
constexpr ULONG HSCN_RESET_TYPE_KEEP = 1;
constexpr ULONG HSCN_RESET_TYPE_PRIORITY = 3;
constexpr ULONG DOT11_PHY_TYPE_INFO_FIXED = offsetof(DOT11_PHY_TYPE_INFO, ucChannelListBuffer);

constexpr ULONG HSCN_POLICY_BSS_IBSS = 0;  // the active policy's BSS type of an independent network

// ---- Helpers ---------------------------------------------------------------------------------
ULONGLONG hscnNow();
bool hscnSsidEqual(DOT11_SSID a, DOT11_SSID b);
ULONG hscnOrdinal(HSCN_CONTEXT* c, ULONG ordinal);  // an upper-MAC ordinal, 0 when unreadable
NTSTATUS hscnMmacOrdinal(HSCN_CONTEXT* c, ULONG ordinal, ULONG* value);
// Index of a channel in a band's part of the maps and statistics; -1 for a
// channel outside the part.
int hscnChannelIndex(ULONG band, ULONG channel);
ULONG hscnIndexChannel(ULONG band, ULONG index);
inline LONG hscnEntryCount(const HSCN_CHANNEL_MAP_ENTRY& e) { return e.bssCount; }
inline LONG hscnEntryCount(const HSCN_CHANNEL_STATS_ENTRY& e) { return static_cast<LONG>(e.results); }
HSCN_SCAN_JOB* hscnAllocJob(ULONG poolTag);  // zeroed
// The last-scan record of a request's band and kind (directed: one channel).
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
// The request's fixed part, copied; false when the buffer is shorter.
bool hscnRequestHead(const HSCN_OS_REQUEST* request, DOT11_SCAN_REQUEST_V2* head);
void prvHscnFillChannelEntry(HSCN_CONTEXT* c, HSCN_CHANNEL_ENTRY* entry, HSCN_SCAN_JOB* job, ULONG active,
                             UCHAR channel, ULONG mask, ULONG passive, BOOLEAN preferActive, ULONG dtim,
                             ULONG beaconInterval);
NTSTATUS prvHscnAddActiveChannels(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job, ULONG mask,
                                  BOOLEAN associated, BOOLEAN forced, ULONG passive, BOOLEAN* presetKept);
NTSTATUS prvHscnAddPassiveChannels(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job, ULONG mask,
                                   BOOLEAN associated, BOOLEAN forced, BOOLEAN* presetKept);
NTSTATUS prvHscnSendScanJob(HSCN_CONTEXT* c, CURRENT_FLOW* flow, HSCN_SCAN_JOB* job);
void prvGetLastConnectedAndProbeSSID(HSCN_CONTEXT* c, DOT11_SSID* lastConnected, DOT11_SSID* probe);

// One job per band of a normal or operating-system scan (request: the
// validated request or null).
NTSTATUS prvHscnBuildScanReqNormal(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const DOT11_SCAN_REQUEST_V2* request,
                                   ULONG requestLength, BOOLEAN hidden);
// The one-channel job and the roaming jobs of a trigger (event 115's payload).
NTSTATUS prvHscnBuildScanReqRefresh(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* trigger, ULONG length);
NTSTATUS prvHscnBuildScanReqRoaming(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* trigger, ULONG length);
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
// The map of a supported-channel answer; an answer of no channel fails.
NTSTATUS prvHscnBuildSupportedMap(const UCHAR* answer, ULONG length, UCHAR map[HSCN_SUPPORTED_MAP]);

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
NTSTATUS prvHscnResetStats(HSCN_CONTEXT* c, CURRENT_FLOW* flow);  // the caller holds the var-len lock
NTSTATUS prvHscnInitScanTimesOrds(HSCN_CONTEXT* c);  // ordinals 43 and 44 := 600 and 100
NTSTATUS prvHscnUpdateLastConnInfo(HSCN_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvHscnUpdateSsidStats(HSCN_CONTEXT* c, const HSCN_SSID_STATS_ENTRY* record);
NTSTATUS prvHscnUpdateChannelMaps(HSCN_CONTEXT* c);
NTSTATUS prvHscnSortAllChannels(HSCN_CONTEXT* c);
constexpr ULONG HSCN_LOAD_QOS = 5;
constexpr ULONG HSCN_QOS_WINDOW_MS = 10000;
ULONG prvHscnGetTrafficLoad(HSCN_CONTEXT* c, CURRENT_FLOW* flow);  // 0, 1, 2 or 5
// *maxOutOfChannelMs and *suspendMs get the row's times (600 and 100 by default).
void prvHscnLookupFreshnessControlTbl(ULONG freshness, ULONG load, bool fromOs, bool infrastructure, bool* allowed,
                                      ULONG* maxOutOfChannelMs, ULONG* suspendMs);
// Publishes the stored channel result (event 119) when a new channel's starts.
NTSTATUS prvHscnEvNicChannelResultPublish(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR body[16]);

// ---- The scan view -------------------------------------------------------------------------------
// Event 337: the SCAN VIEW page into the text buffer the payload's first word points to.
NTSTATUS prvHscnPlovScanView(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e);
// The page itself.
NTSTATUS hscnWriteScanView(HSCN_CONTEXT* c, TEXT_BUFFER* text);
// Events 332 and 333: the last scan's completion time into the view record.
NTSTATUS hScanHandlePlovBssTblBasic1(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
NTSTATUS hScanHandlePlovBssTblBasic2(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e);
