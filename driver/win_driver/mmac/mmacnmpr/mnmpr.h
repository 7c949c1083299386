// The clock-synchronisation and statistics service ("MmacNmprService"): for
// a platform application, while the station is associated to an
// infrastructure BSS, a periodic report of the firmware's statistics, the
// per-TID transmit counters and the transmit queues (ZELVO_EVENT_NMPR_STATISTICS),
// and a pair {receive time stamp, beacon timestamp} for every beacon of the
// BSS (ZELVO_EVENT_NMPR_CLOCK_SYNC). Each is switched by a private OID and
// gated by a registry value.
#pragma once

#include "common/mib/mib.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmactx/mmactx.h"

constexpr char MNMPR_NAME[] = "MmacNmprService";
constexpr ULONG MNMPR_POOL_TAG = PoolTag("_n01");

// The statistics machine.
constexpr ULONG STATS_STOP = 0, STATS_START = 1, STATS_TEMP_STOP = 2;
constexpr ULONG STATS_TRANS_ORDINAL_RESET_REQUEST = 0, STATS_TRANS_ORDINAL_RESET_COMPLETE = 1,
                STATS_TRANS_RXON_SENT_ASSOC_BSS = 2, STATS_TRANS_RXON_SENT_UNASSOC = 3,
                STATS_TRANS_MINIPORT_RESET_INIT = 4, STATS_TRANS_MINIPORT_HALT = 5,
                STATS_TRANS_NMPR_SERVICE_INIT = 6, STATS_TRANS_OID_STATS_START = 7,
                STATS_TRANS_OID_STATS_STOP = 8;
// The clock-synchronisation machine.
constexpr ULONG CLK_SYN_STOP = 0, CLK_SYN_START = 1, CLK_SYN_TEMP_STOP = 2;
constexpr ULONG CLK_SYNC_TRANS_RXON_SENT_ASSOC_BSS = 0, CLK_SYNC_TRANS_RXON_SENT_UNASSOC = 1,
                CLK_SYNC_TRANS_MINIPORT_RESET_INIT = 2, CLK_SYNC_TRANS_MINIPORT_HALT = 3,
                CLK_SYNC_TRANS_NMPR_SERVICE_INIT = 4, CLK_SYNC_TRANS_OID_CLK_SYNC_START = 5,
                CLK_SYNC_TRANS_OID_CLK_SYNC_STOP = 6;

constexpr ULONG NMPR_MIN_PERIOD_MS = 200;
constexpr ULONG NMPR_PERIOD_SLACK_MS = 10;   // statistics this much early still count; the timer fires this late
constexpr ULONG NMPR_STATS_FORMAT = 0xA003;
constexpr ULONG NMPR_CLOCK_SYNC_FORMAT = 0xC003;
constexpr UCHAR NMPR_RSP_FAILED = 0x40;      // command response flags
constexpr ULONG NMPR_UCODE_STATS_CLEARED = 0x1;  // word 0 of the statistics: the firmware cleared them
constexpr ULONG NMPR_SLOT_SHORT_US = 9, NMPR_SLOT_LONG_US = 20;
constexpr ULONG NMPR_RXON_SHORT_SLOT = 0x10;     // RXON flags
constexpr ULONG NMPR_RXON_FILTER_ASSOCIATED = 0x20;
constexpr UCHAR NMPR_DEVICE_STATION = 3;
constexpr UCHAR NMPR_DEVICE_PAN_A = 7, NMPR_DEVICE_PAN_B = 8;
constexpr ULONG NMPR_ROWS = 9;  // TIDs 0-7 and the ninth queue (management, TID context 16)

// The snapshot: [0] the firmware's busy slots times the slot time, [1] its
// two receive counters, [2..68] the lower MAC's counters below.
constexpr ULONG NMPR_SNAPSHOT_WORDS = 69;
constexpr ULONG NMPR_SNAP_BUSY = 0, NMPR_SNAP_FIRMWARE_RX = 1, NMPR_SNAP_BACKOFF = 2,
                NMPR_SNAP_RX_FRAGMENTED_BYTES = 3, NMPR_SNAP_RX_FLAGGED = 4, NMPR_SNAP_RX_AIR_TIME = 5,
                NMPR_SNAP_ORDINALS = 2;
struct NMPR_STATS_SNAPSHOT {
    ULONG word[NMPR_SNAPSHOT_WORDS];
};
static_assert(sizeof(NMPR_STATS_SNAPSHOT) == 276);

#pragma pack(push, 1)
// The firmware statistics in the family-independent layout: the three
// counters read here.
struct NMPR_UCODE_STATS {
    ULONG flags;              // NMPR_UCODE_STATS_CLEARED
    UCHAR reserved4[12];
    ULONG rxCounterA;         // byte 16
    UCHAR reserved20[76];
    ULONG rxCounterB;         // byte 96
    UCHAR reserved100[332];
    ULONG busySlots;          // byte 432
    UCHAR reserved436[44];
};
static_assert(sizeof(NMPR_UCODE_STATS) == STATISTICS_RECORD_SIZE);
static_assert(offsetof(NMPR_UCODE_STATS, rxCounterA) == 16);
static_assert(offsetof(NMPR_UCODE_STATS, rxCounterB) == 96);
static_assert(offsetof(NMPR_UCODE_STATS, busySlots) == 432);

// The seven values of a period (and their running totals).
struct NMPR_PERIOD_VALUES {
    ULONG rxFlagged;          // D[4]
    ULONG firmwareRx;         // D[1]
    ULONG rxFragmentedBytes;  // D[3]
    ULONG rxAirTimeUs;        // D[5], the received frames' air time
    ULONG backoffUs;          // D[2]
    ULONG busyUs;             // D[0], lowered to fit the period
    ULONG periodUs;
};
static_assert(sizeof(NMPR_PERIOD_VALUES) == 28);

// A TID's row (and its running totals).
struct NMPR_STATS_ROW {
    ULONG framesSent;         // D[6+j]
    ULONG bytes;              // D[15+j] + D[24+j]: bytes sent and bytes given up
    ULONG block1296;          // D[51+j]
    ULONG framesFailed;       // D[42+j]
    ULONG attempts;           // D[33+j]
    ULONG mediumTimeUs;       // D[60+j]
};
static_assert(sizeof(NMPR_STATS_ROW) == 24);

struct NMPR_STATS_REPORT {
    ULONGLONG time;  // system time, 100 ns
    NMPR_PERIOD_VALUES totals;
    NMPR_STATS_ROW rowTotals[NMPR_ROWS];
    NMPR_PERIOD_VALUES period;
    NMPR_STATS_ROW rows[NMPR_ROWS];
    MTX_QUEUE_STATISTICS queues;
    UCHAR reserved[128];
};
static_assert(sizeof(NMPR_STATS_REPORT) == 696);
static_assert(offsetof(NMPR_STATS_REPORT, totals) == 8);
static_assert(offsetof(NMPR_STATS_REPORT, rowTotals) == 36);
static_assert(offsetof(NMPR_STATS_REPORT, period) == 252);
static_assert(offsetof(NMPR_STATS_REPORT, period.busyUs) == 272);
static_assert(offsetof(NMPR_STATS_REPORT, period.periodUs) == 276);
static_assert(offsetof(NMPR_STATS_REPORT, rows) == 280);
static_assert(offsetof(NMPR_STATS_REPORT, queues) == 496);
static_assert(offsetof(NMPR_STATS_REPORT, reserved) == 568);

struct NMPR_CLOCK_SYNC_SAMPLE {
    ULONGLONG receiveStamp;  // the performance counter when the frame came
    ULONGLONG timestamp;     // the beacon's timestamp field
};
static_assert(sizeof(NMPR_CLOCK_SYNC_SAMPLE) == 16);

struct NMPR_STATS_STATUS {
    ULONG enabled;
    ULONG format;
    ULONG periodMs;
};
static_assert(sizeof(NMPR_STATS_STATUS) == 12);

struct NMPR_CLOCK_SYNC_STATUS {
    ULONG enabled;
    ULONG format;
};
static_assert(sizeof(NMPR_CLOCK_SYNC_STATUS) == 8);
#pragma pack(pop)

// The context; its size on this platform follows the header and lock sizes.
struct NMPR_CONTEXT {
    SERVICE_HEADER header;
    MIB* mib;
    MIB_ORD_TBL* ordTbl;
    MIB_ORD_VAR_LEN_TBL* ordVarLenTbl;
    MIB_REG_TBL* regTbl;
    ULONG statsEnabledByRegistry;
    ULONG clockSyncEnabledByRegistry;
    ULONG statsState;
    ULONG statsPeriodMs;
    NMPR_STATS_REPORT report;
    LONGLONG lastStatsTime;
    NMPR_STATS_SNAPSHOT baseline;
    NMPR_STATS_SNAPSHOT current;
    ULONG statsRequestWord;
    ULONG resetPending;
    NDIS_SPIN_LOCK statsLock;
    ULONG clockSyncState;
    NDIS_SPIN_LOCK clockSyncLock;
};

// The lower-MAC ordinal each snapshot word 2..68 reads.
ULONG mNmprSnapshotOrdinal(ULONG word);

NTSTATUS mNmprAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
void mNmprRemoveService(SERVICE_HEADER* service);
NTSTATUS prvmNmprInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mNmprHandleSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mNmprHandleHalt(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mNmprHandleResetInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mNmprHandleResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mNmprOidsProcess(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mNmprHandleRxOnSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mNmprHandleUCodeStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mNmprIndicateStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mNmprHandleOrdResetRequest(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mNmprHandleOrdResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mNmprHandleStatsTimer(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mNmprHandleMsduReady(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvmNmprSetStatsState(NMPR_CONTEXT* c, ULONG transition, CURRENT_FLOW* flow);
NTSTATUS prvmNmprSetClkSyncState(NMPR_CONTEXT* c, ULONG transition);
