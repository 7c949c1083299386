// Statistics of the rate controls: success-ratio windows of the rate search,
// per-table-position transmit counts, and the time-stamped sliding windows of
// the host-driven rate scaling.
#pragma once

#include "common/utilities/cyclicqueue.h"
#include "wvx/types.h"

// ---- Success-ratio windows ---------------------------------------------------------------

constexpr UCHAR SR_WINDOW_SAMPLES = 64;

struct SR_WINDOW {
    ULONGLONG history;  // newest sample in bit 0; 1 = success
    UCHAR count;        // samples recorded, at most SR_WINDOW_SAMPLES
    UCHAR successes;    // 1 bits among the last count samples
};

// The ratio word: count << 16 | successes.
constexpr ULONG SR_RATIO_COUNT_SHIFT = 16;

struct SR_RATIO {
    USHORT successes;
    USHORT count;
};

UCHAR srMgrAddSample(SR_WINDOW* window, UCHAR sample);
void srMgrAddMultipleSamples(SR_WINDOW* window, USHORT successes, USHORT failures);
ULONG srMgrGetSuccessRatio(const SR_WINDOW* window);
// True when successes >= minSuccesses or failures >= minFailures; out is zeroed otherwise.
BOOLEAN srMgrGetRatioIfEnough(const SR_WINDOW* window, UCHAR minSuccesses, UCHAR minFailures,
                              SR_RATIO* out);
void srMgrReset(SR_WINDOW* window);
void srMgrCopy(SR_WINDOW* destination, const SR_WINDOW* source);

// ---- Transmit statistics ---------------------------------------------------------------

constexpr ULONG TPT_TABLE_POSITIONS = 16;
constexpr UCHAR TPT_LAST_POSITION = 15;
constexpr ULONG TPT_TOTAL = 16;  // the 17th entry
constexpr ULONG TPT_STATS_ENTRIES = 17;
constexpr UCHAR TPT_POSITION_BY_RATE = 16;  // position still to be looked up by rate
constexpr ULONG TPT_RATE_WORD_MATCH_MASK = 0x1FFFF;  // rate code, flags and antennas

struct TPT_RATE_STATS {
    USHORT successes;
    USHORT failures;
};

struct TPT_STATION_COUNTERS {
    USHORT failedFrames;   // single frames that failed
    USHORT lostBlockAcks;  // aggregates flushed without a block-ack response
    USHORT mismatches;     // completions of another table, responses without an aggregate
};

struct TPT_AGG_ACCUMULATOR {
    UCHAR lqSequence;
    USHORT aggregateId;
    USHORT startSequence;  // sequence control (number << 4)
    ULONGLONG sentBitmap;  // MAC type 1: bit n = frame start + n sent
    UCHAR frameCount;
    UCHAR firstIndex;
    // Kept across resets.
    UCHAR isMacType1;
    UCHAR notMacType1;
    UCHAR lostBackPolicy;  // non-zero: a lost aggregate counts all its frames at its position
};

struct RS_TX_INFO {
    UCHAR tid;
    UCHAR transmissions;  // retries + 1
    UCHAR extraFailures;  // used only when transmissions is 0
    ULONG failed;         // 0 success
    ULONG rateWord;
    UCHAR tablePosition;  // TPT_POSITION_BY_RATE: look up by rate
    UCHAR lqSequence;
};

struct RS_AGG_TX_INFO {
    UCHAR tid;
    USHORT aggregateId;
    USHORT startSequence;
    USHORT sequenceControl;
    UCHAR lqSequence;
    ULONG rateWord;
    UCHAR tablePosition;
    USHORT status;
};

struct RS_BA_INFO {
    USHORT startSequence;
    ULONGLONG bitmap;
    UCHAR frameCount;    // as the firmware counted them; 0 on MAC type 1
    UCHAR acknowledged;
};

void tptStatsInit(TPT_AGG_ACCUMULATOR* accumulator, UCHAR isMacType1, UCHAR notMacType1);
void tptStatsSetLostBackPolicy(TPT_AGG_ACCUMULATOR* accumulator, UCHAR value);
void tptStatsClearStatstics(TPT_RATE_STATS* statistics, TPT_STATION_COUNTERS* counters);
void tptStatsAggReset(TPT_AGG_ACCUMULATOR* accumulator);
// stationLq: the station's LQ sequence (MAC types 2-6) or its first rate word (MAC type 1).
void tptStatsCollectSingleTXComplete(TPT_AGG_ACCUMULATOR* accumulator, const RS_TX_INFO* info,
                                     ULONG stationLq, TPT_RATE_STATS* statistics,
                                     TPT_STATION_COUNTERS* counters);
void tptStatsCollectAggTXResponse(TPT_AGG_ACCUMULATOR* accumulator, const RS_AGG_TX_INFO* info,
                                  TPT_RATE_STATS* statistics, TPT_STATION_COUNTERS* counters);
void tptStatsCollectBackResponse(TPT_AGG_ACCUMULATOR* accumulator, const RS_BA_INFO* info,
                                 TPT_RATE_STATS* statistics, TPT_STATION_COUNTERS* counters);

// ---- Sliding windows -------------------------------------------------------------------

constexpr LONG SLIDING_WINDOW_FULL_RATIO = 12800;  // 100 % in 1/128 %
constexpr LONG SLIDING_WINDOW_NONE = -1;

struct SLIDING_WINDOW_SAMPLE {
    ULONGLONG time;  // system time, 100 ns units
    ULONG value;     // 0 success
};

struct SLIDING_WINDOW {
    CYCLIC_QUEUE* queue;
    SLIDING_WINDOW_SAMPLE* samples;
    ULONG successCount;
    LONG ratio;
    LONG throughput;
    ULONG collectCalls;
    ULONG bulkNonZero;
};

// What the host-driven rate scaling asks of a window before it prices it.
struct SLIDING_WINDOW_LIMITS {
    ULONG minFailures;
    ULONG minSuccesses;
};

NTSTATUS slidingWindowInit(SLIDING_WINDOW* window, ULONG capacity);
NTSTATUS slidingWindowDestruct(SLIDING_WINDOW* window);
NTSTATUS slidingWindowClear(SLIDING_WINDOW* window);
void slidingWindowCollectData(const SLIDING_WINDOW_LIMITS* context, SLIDING_WINDOW* window,
                              ULONG expected, ULONG value);
void slidingWindowCollectMultipleData(const SLIDING_WINDOW_LIMITS* context, SLIDING_WINDOW* window,
                                      ULONG expected, ULONG value, ULONG count);
NTSTATUS slidingWindowGetTimeSinceLastSample(const SLIDING_WINDOW* window, ULONG* microseconds);
ULONG slidingWindowGetCount(const SLIDING_WINDOW* window);
