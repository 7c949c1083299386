// The smart sniffer of the lower MAC's link-quality service: the traffic
// between chosen address pairs ("links") counted per direction from every
// frame heard and every own transmission, reported every 200 ms to each of
// its two clients (0 the upper MAC's link quality, 1 the direct-link
// selection). One spin lock serialises the request, receive, transmit and
// indication flows over the context.
#pragma once

#include <cstddef>

#include "common/fp/flowprocessor.h"
#include "mmac/mmactx/mmactx.h"
#include "tesk/mhiff.h"

constexpr ULONG SNIFFER_POOL_LINKS = 32;
constexpr ULONG SNIFFER_BUCKETS = 64;
constexpr ULONG SNIFFER_CLIENTS = 2;
constexpr ULONG SNIFFER_CLIENT0_MAX_LINKS = 9;
constexpr ULONG SNIFFER_HISTORY = 20;
constexpr UCHAR SNIFFER_HISTORY_FULL = 0x80;
constexpr ULONG SNIFFER_SEQ_SLOTS = 17;  // TIDs 0-15, 16 for frames without a QoS TID
constexpr USHORT SNIFFER_SEQ_NONE = 0xFFFF;
constexpr ULONG SNIFFER_INDICATE_MS = 200;
constexpr ULONG SNIFFER_STATUS_STATISTICS = 0x60030090;
constexpr ULONG SNIFFER_BUFFER_TAG = 0x38306D5F;  // "_m08"
constexpr ULONG SNIFFER_FLAG_BAND_SET = 0x1, SNIFFER_FLAG_BAND_CLEARED = 0x2, SNIFFER_FLAG_RUNNING = 0x4;
constexpr ULONG SNIFFER_RX_FILTER_REQUESTER = 1;

#pragma pack(push, 1)
// What a link reports (direction A->B: sent by address A, the first of the
// start request that created the link).
struct SNIFFER_LINK_REPORT {
    ULONG measurementTime;  // 100 ns, since the link's period start
    ULONG framesAB, retriesAB, framesBA, retriesBA;
    ULONG missedAB, missedBA;
    ULONG bytesAB, bytesBA;
    ULONG airTimeAB, airTimeBA;  // microseconds
    ULONG rateAB, rateBA;        // Mbit/s
    ULONG rssiAB, rssiBA;
    ULONG qos;
    UCHAR addressA[6];
    UCHAR addressB[6];
};
// The statistics indication's head; the reports follow.
struct SNIFFER_INDICATION_HEAD {
    ULONG client;
    ULONG idleTime;  // microseconds
    ULONG band;      // 1: 5 GHz
    UCHAR channel;
    UCHAR count;
    UCHAR reserved[2];
};
// OID_ZWLAN_SNIFFER_STATS_START / _STOP / _STOP_ALL.
struct SNIFFER_LINK_REQUEST {
    ULONG client;
    UCHAR addressA[6];
    UCHAR addressB[6];
};
#pragma pack(pop)
static_assert(sizeof(SNIFFER_LINK_REPORT) == 76);
static_assert(offsetof(SNIFFER_LINK_REPORT, bytesAB) == 28);
static_assert(offsetof(SNIFFER_LINK_REPORT, airTimeAB) == 36);
static_assert(offsetof(SNIFFER_LINK_REPORT, qos) == 60);
static_assert(offsetof(SNIFFER_LINK_REPORT, addressA) == 64);
static_assert(sizeof(SNIFFER_INDICATION_HEAD) == 16);
static_assert(offsetof(SNIFFER_INDICATION_HEAD, count) == 13);
static_assert(sizeof(SNIFFER_LINK_REQUEST) == 16);
constexpr ULONG SNIFFER_BAND_CHANNEL_BYTES = 5;  // u32 band, u8 channel
constexpr ULONG SNIFFER_BAND_CHANNEL_MAX = 12;

struct SNIFFER_LINK {
    SNIFFER_LINK* next;
    UCHAR key[12];  // the two addresses, the larger first
    ULONG linkId;
    ULONG owners;  // bit n: client n
    SNIFFER_LINK_REPORT report;
    UCHAR historyCount[2];  // A->B, B->A: next index, SNIFFER_HISTORY_FULL once 20 were taken
    UCHAR rateHistory[2][SNIFFER_HISTORY];
    UCHAR rssiHistory[2][SNIFFER_HISTORY];
    USHORT lastSeq[2][SNIFFER_SEQ_SLOTS];
    alignas(8) ULONGLONG periodStart;
    UCHAR inUse;
};
static_assert(sizeof(SNIFFER_LINK) == 272);

struct SMART_SNIFFER_CONTEXT {
    SNIFFER_LINK pool[SNIFFER_POOL_LINKS];
    ULONG freeCount;
    SNIFFER_LINK* buckets[SNIFFER_BUCKETS];
    ULONG linkCount;
    ULONG nextLinkId;
    ULONG flags;
    ULONGLONG busyTime;     // microseconds
    ULONGLONG periodStart;  // system time, 100 ns
    UCHAR linksPerClient[SNIFFER_CLIENTS];
    KSPIN_LOCK lock;
};

struct LQ_MANAGER_CONTEXT;
void snifferInit(SMART_SNIFFER_CONTEXT* s);
// Client's ownership of link (a, b) added, under the context lock.
NTSTATUS mSnifferStatsAddPair(SMART_SNIFFER_CONTEXT* s, ULONG client, const UCHAR* a, const UCHAR* b);
// The handlers' operations (the link-quality service's context and flow).
NTSTATUS mSmartSnifferEvOidSSnifferManageLinks(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSmartSnifferEvOidSSnifferBandChannel(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSmartSnifferEvUpdateSnifferStats(LQ_MANAGER_CONTEXT* c, FP_EVENT* event);
NTSTATUS mSmartSnifferEvSSnifferIndicate(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow);
// An own transmission's completion with its medium time (microseconds).
void mSmartSnifferUpdate(LQ_MANAGER_CONTEXT* c, const MMAC_FRAG_DESC* descriptor, const TX_RESPONSE* response,
                         ULONG mediumTime);
// The link-quality service's handlers of the sniffer's events.
NTSTATUS mLinkQualEvOidSSnifferManageLinks(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualEvOidSSnifferBandChannel(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualEvUpdateSnifferStats(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mLinkQualEvSSnifferIndicate(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
