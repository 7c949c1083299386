// The rate control's forms of a rate (search descriptor, firmware rate word,
// 16-entry rate table), its configuration records, the per-station search
// context, and the rate walks, table fill and search columns that work on it.
#pragma once

#include <cstddef>

#include "mmac/mmaclinkquality/tptstats.h"
#include "wvx/kernel.h"
#include "wvx/types.h"

// ---- Columns and rate descriptors --------------------------------------------------------

using TLC_COLUMN = UCHAR;
constexpr TLC_COLUMN TLC_COLUMN_ANT_MASK = 0x07;
constexpr TLC_COLUMN TLC_ANT_A = 0x01;
constexpr TLC_COLUMN TLC_ANT_B = 0x02;
constexpr TLC_COLUMN TLC_ANT_C = 0x04;
constexpr TLC_COLUMN TLC_ANT_AB = TLC_ANT_A | TLC_ANT_B;
constexpr TLC_COLUMN TLC_ANT_ABC = TLC_ANT_A | TLC_ANT_B | TLC_ANT_C;
constexpr TLC_COLUMN TLC_COLUMN_KIND_MASK = 0x70;
constexpr TLC_COLUMN TLC_COLUMN_LEGACY = 0x00;
constexpr TLC_COLUMN TLC_COLUMN_SISO = 0x10;
constexpr TLC_COLUMN TLC_COLUMN_MIMO2 = 0x20;
constexpr TLC_COLUMN TLC_COLUMN_MIMO3 = 0x40;
constexpr UCHAR TLC_COLUMN_KIND_SHIFT = 4;
constexpr TLC_COLUMN TLC_COLUMN_SGI = 0x80;
constexpr TLC_COLUMN TLC_NO_COLUMN = 0;

// Low byte the column, high byte the index inside the kind.
using TLC_RATE = USHORT;
constexpr UCHAR TLC_NO_INDEX = 0xFF;
constexpr TLC_RATE TLC_NO_RATE = static_cast<TLC_RATE>(TLC_NO_INDEX << 8);
constexpr UCHAR TLC_LEGACY_RATES = 12;
constexpr UCHAR TLC_OFDM_RATES = 8;
constexpr UCHAR TLC_FIRST_CCK_INDEX = 8;
constexpr UCHAR TLC_CCK_11M_INDEX = 11;
constexpr UCHAR TLC_CCK_5_5M_INDEX = 10;
constexpr UCHAR TLC_OFDM_12M_INDEX = 2;
constexpr UCHAR TLC_HT_RATES = 8;  // MCS indexes per stream count
constexpr UCHAR TLC_MAX_MCS = 23;
constexpr USHORT TLC_LEGACY_OFDM_MASK = 0x00FF;
constexpr USHORT TLC_LEGACY_CCK_MASK = 0x0F00;
constexpr USHORT TLC_LEGACY_MASK = 0x0FFF;
constexpr ULONG TLC_GLOBAL_HT_INDEX = 12;  // global index of MCS 0

constexpr TLC_RATE tlcMakeRate(TLC_COLUMN column, UCHAR index) {
    return static_cast<TLC_RATE>(column | index << 8);
}
constexpr TLC_COLUMN tlcRateColumn(TLC_RATE rate) { return static_cast<TLC_COLUMN>(rate & 0xFF); }
constexpr UCHAR tlcRateIndex(TLC_RATE rate) { return static_cast<UCHAR>(rate >> 8); }
constexpr bool tlcIsNoRate(TLC_RATE rate) {
    return tlcRateColumn(rate) == TLC_NO_COLUMN || tlcRateIndex(rate) >= TLC_NO_INDEX;
}
constexpr bool tlcColumnIsHt(TLC_COLUMN column) { return (column & TLC_COLUMN_KIND_MASK) != 0; }
constexpr bool tlcRateIsCck(TLC_RATE rate) {
    return !tlcColumnIsHt(tlcRateColumn(rate)) && tlcRateIndex(rate) >= TLC_FIRST_CCK_INDEX;
}

// ---- Firmware rate words -----------------------------------------------------------------

// The firmware's 32-bit rate format (link-quality command, transmit response, current-rate ordinal).
using RATE_WORD = ULONG;

constexpr ULONG RATE_WORD_CODE_MASK = 0x000000FF;
constexpr ULONG RATE_WORD_HT = 0x00000100;
constexpr ULONG RATE_WORD_CCK = 0x00000200;
constexpr ULONG RATE_WORD_GREEN_FIELD = 0x00000400;
constexpr ULONG RATE_WORD_40MHZ = 0x00000800;
constexpr ULONG RATE_WORD_SGI = 0x00002000;
constexpr ULONG RATE_WORD_ANT_SHIFT = 14;
constexpr ULONG RATE_WORD_ANT_MASK = 0x0001C000;
constexpr ULONG RATE_WORD_MATCH_MASK = 0x0001FFFF;  // bits 0-16
constexpr ULONG TLC_MIMO_MIN_MCS = 8;                // first two-stream MCS

// ---- Expected throughput -----------------------------------------------------------------

constexpr UCHAR TLC_TPT_LEGACY = 0;
constexpr UCHAR TLC_TPT_SISO = 1;
constexpr UCHAR TLC_TPT_SISO_SGI = 2;
constexpr UCHAR TLC_TPT_MIMO2 = 3;
constexpr UCHAR TLC_TPT_MIMO2_SGI = 4;
constexpr UCHAR TLC_TPT_MIMO3 = 5;
constexpr UCHAR TLC_TPT_MIMO3_SGI = 6;
constexpr UCHAR TLC_TPT_TABLES = 7;
constexpr USHORT TLC_TPT_INVALID = 0xFFFF;

// ---- Configuration and peer records -------------------------------------------------------

#pragma pack(push, 1)

struct RS_THRESHOLDS {
    UCHAR srMinFail;
    UCHAR srMinPass;
    UCHAR srForceDecrease;     // percent
    UCHAR srAllowIncrease;     // percent
    UCHAR htSrNoDecrease;      // percent
    UCHAR legacySrNoDecrease;  // percent
    USHORT stayInColTimeout;   // ms
    USHORT legacyFlushStatsMs;
    USHORT htFlushStatsMs;
    USHORT legacyFlushStatsPackets;
    USHORT htFlushStatsPackets;
    USHORT legacyStayInColPass;
    USHORT legacyStayInColFail;
    USHORT htStayInColPass;
    USHORT htStayInColFail;
    UCHAR retryPerRate;
    UCHAR retryPerHtRate;
    UCHAR lostBackPolicy;
    UCHAR reserved0;
    USHORT aggShortLimit;  // microseconds
    USHORT aggLongLimit;
    UCHAR aggMode;
    UCHAR reserved1;
};
static_assert(sizeof(RS_THRESHOLDS) == 34);
static_assert(offsetof(RS_THRESHOLDS, stayInColTimeout) == 6);
static_assert(offsetof(RS_THRESHOLDS, htStayInColFail) == 22);
static_assert(offsetof(RS_THRESHOLDS, retryPerRate) == 24);
static_assert(offsetof(RS_THRESHOLDS, lostBackPolicy) == 26);
static_assert(offsetof(RS_THRESHOLDS, aggShortLimit) == 28);
static_assert(offsetof(RS_THRESHOLDS, aggMode) == 32);

constexpr ULONG RS_LOAD_THRESHOLD_TIDS = 8;

struct RS_AGG_CONTROLS {
    UCHAR autoAggregation;
    UCHAR loadThreshold[RS_LOAD_THRESHOLD_TIDS];  // by TID 0..7
    UCHAR maxAgreements;
    UCHAR activeAgreements;
    UCHAR reserved0;
    USHORT addbaHysteresisMs;
    USHORT loadWindowMs;
    UCHAR aggAllowed;
    UCHAR reserved1;
    USHORT blockAckTimeout;
};
static_assert(sizeof(RS_AGG_CONTROLS) == 20);
static_assert(offsetof(RS_AGG_CONTROLS, maxAgreements) == 9);
static_assert(offsetof(RS_AGG_CONTROLS, addbaHysteresisMs) == 12);
static_assert(offsetof(RS_AGG_CONTROLS, aggAllowed) == 16);
static_assert(offsetof(RS_AGG_CONTROLS, blockAckTimeout) == 18);

// Control and peer HT flags.
constexpr UCHAR RS_HT_SGI_20MHZ = 0x01;
constexpr UCHAR RS_HT_SGI_40MHZ = 0x02;
constexpr UCHAR RS_HT_GREEN_FIELD = 0x04;
constexpr UCHAR RS_HT_40MHZ = 0x08;
constexpr UCHAR RS_HT_PASSED_THROUGH = 0x10;

struct RS_FORCED_CONTROLS {
    USHORT legacyRateMask;  // bit n = legacy index n
    USHORT reserved0;
    ULONG htRateMask;       // MCS bits, one byte per stream count
    UCHAR controlFlags;     // RS_HT_*
    UCHAR streams;          // bits 4-6
    UCHAR reserved1[2];
};
static_assert(sizeof(RS_FORCED_CONTROLS) == 12);
static_assert(offsetof(RS_FORCED_CONTROLS, htRateMask) == 4);
static_assert(offsetof(RS_FORCED_CONTROLS, controlFlags) == 8);

// Last byte of the peer controls.
constexpr UCHAR RS_PEER_CLASS_MASK = 0x03;
constexpr UCHAR RS_PEER_AGG_ROW_MASK = 0x0C;
constexpr UCHAR RS_PEER_AGG_NONE = 0x00;
constexpr UCHAR RS_PEER_AGG_SHORT = 0x04;
constexpr UCHAR RS_PEER_AGG_LONG = 0x08;
constexpr UCHAR RS_PEER_STREAMS_MASK = 0x70;  // bit 4 one stream, 5 two, 6 three
constexpr ULONG RS_PEER_STREAM_KINDS = 3;

struct RS_PEER_CONTROLS {
    USHORT legacyRates;  // bits 0-7 OFDM, 8-11 CCK
    USHORT reserved0;
    UCHAR mcs[RS_PEER_STREAM_KINDS];  // SISO, MIMO2, MIMO3
    UCHAR reserved1;
    UCHAR htFlags;  // RS_HT_*
    UCHAR last;     // RS_PEER_CLASS_*, RS_PEER_AGG_*, RS_PEER_STREAMS_MASK
    UCHAR reserved2[2];
};
static_assert(sizeof(RS_PEER_CONTROLS) == 12);
static_assert(offsetof(RS_PEER_CONTROLS, mcs) == 4);
static_assert(offsetof(RS_PEER_CONTROLS, htFlags) == 8);
static_assert(offsetof(RS_PEER_CONTROLS, last) == 9);

#pragma pack(pop)

struct RS_LINK_PARAMS {
    UCHAR validTxAnt;         // TLC_ANT_* mask
    UCHAR invalidAntConfigs;  // bit n-1: antenna combination n must not be used
    RATE_WORD fixedRate;
    UCHAR fixedRateSet;
};

constexpr ULONG RS_RATE_TABLE_ENTRIES = 16;

struct RS_RATE_TABLE {
    RATE_WORD rate[RS_RATE_TABLE_ENTRIES];
    UCHAR mimoEnd;  // one past the last entry using two or more streams
    UCHAR singleStreamAnt;
    UCHAR dualStreamAnt;
    UCHAR changed;
};
static_assert(sizeof(RS_RATE_TABLE) == 68);

struct RS_TRIGGER_THRESHOLDS {
    USHORT entry0Successes;
    USHORT entry0Failures;
    USHORT totalSuccesses;
    USHORT totalFailures;
};

struct RS_TRIGGER_STATE {
    ULONG lastTriggerMs;
    UCHAR timeTrigger;  // 1 while the search stays in a column
};

// ---- Search context ----------------------------------------------------------------------

constexpr ULONG TLC_MAX_COLUMNS = 17;

struct TLC_COLUMN_ENTRY {
    UCHAR tptTable;  // TLC_TPT_*
    TLC_COLUMN column;
    UCHAR enabled;
};

constexpr ULONG TLC_TEST_WINDOW = 12;  // after the 12 windows of the current column
constexpr ULONG TLC_WINDOWS = 13;

constexpr UCHAR TLC_SEARCH_IN_PROGRESS = 0x01;  // the table starts with the test rate
constexpr UCHAR TLC_SEARCH_AIM_ABOVE = 0x02;

constexpr ULONG TLC_STATE_IDLE = 0;
constexpr ULONG TLC_STATE_RUNNING = 1;
constexpr ULONG TLC_STAGE_IMPROVE = 0;
constexpr ULONG TLC_STAGE_EVALUATE = 1;
constexpr ULONG TLC_STAGE_STAY = 2;
constexpr ULONG TLC_DEFERRED_RESET = 2;
constexpr ULONG TLC_DEFERRED_AGGREGATION = 3;
constexpr ULONG TLC_DEFERRED_NONE = 4;

struct TLC_SEARCH_CONTEXT {
    ULONG state;
    KSPIN_LOCK lock;
    KIRQL lockIrql;
    ULONG stage;
    TLC_COLUMN_ENTRY columns[TLC_MAX_COLUMNS];
    UCHAR columnCount;
    UCHAR currentColumn;
    UCHAR testColumn;
    TLC_RATE currentRate;
    TLC_RATE testRate;
    SR_WINDOW windows[TLC_WINDOWS];
    UCHAR searchFlags;
    ULONG stayStartMs;
    ULONG lastFlushMs;
    USHORT stayTotalSuccess;
    USHORT stayTotalFail;
    USHORT stayTotalSamples;
    RS_RATE_TABLE result;
    ULONG deferredEvent;
    TLC_RATE deferredRate;
    RS_PEER_CONTROLS peer;
    const RS_THRESHOLDS* thresholds;
    const RS_LINK_PARAMS* link;
    RS_TRIGGER_THRESHOLDS* triggers;
    RS_TRIGGER_STATE* triggerState;
};

// ---- Conversions -------------------------------------------------------------------------

// A word naming no rate (MCS above 23, an unknown legacy code) gives TLC_NO_RATE.
TLC_RATE tlcUtilRateWordToRate(ULONG rateWord);
// 0 for a descriptor naming no rate.
ULONG tlcUtilRateToRateWord(TLC_RATE rate, BOOLEAN is40MHz, BOOLEAN greenField);
ULONG tlcUtilRateToGlobalIndex(TLC_RATE rate);
UCHAR tlcUtilGetIndexForTxRate(const ULONG* table, ULONG rateWord);

// ---- Antennas ----------------------------------------------------------------------------

UCHAR tlcUtilGetFirstAntennaOn(UCHAR mask);
UCHAR tlcUtilGetColumnFirstAntenna(TLC_COLUMN column);
UCHAR tlcUtilRotateAntenna(UCHAR mask);
UCHAR tlcUtilGetDualStreamAnt(UCHAR validMask);
UCHAR tlcUtilGetHighestStreamBit(UCHAR streamMask);

// ---- Rate navigation, expected throughput, table fill ----------------------------------

ULONG prvTptCalcGetRateMask(const TLC_SEARCH_CONTEXT* tpt, TLC_RATE rate);
TLC_RATE prvTptCalcGetLowerRate(const TLC_SEARCH_CONTEXT* tpt, TLC_RATE rate, BOOLEAN fallToLegacy);
TLC_RATE prvTptCalcGetHigherRate(const TLC_SEARCH_CONTEXT* tpt, TLC_RATE rate);
TLC_RATE prvTptCalcGetLowestRate(const TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN column);
TLC_RATE prvTptCalcGetHighestRate(const TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN column);
BOOLEAN prvTptCalcIsRateAbove(TLC_RATE a, TLC_RATE b);
TLC_RATE prvTptCalcGetDefaultRate(const TLC_SEARCH_CONTEXT* tpt);
TLC_RATE tptCalcGetMaxValidRate(const TLC_SEARCH_CONTEXT* tpt, BOOLEAN* is40MHz);
// The 12-entry legacy table or the 8-entry HT row; nullptr when there is none.
const USHORT* prvTptCalcGetExpectedTptTable(const TLC_SEARCH_CONTEXT* tpt,
                                            const TLC_COLUMN_ENTRY* column);
USHORT prvTptCalcGetExpectedTpt(const TLC_SEARCH_CONTEXT* tpt, BOOLEAN legacy, const USHORT* table,
                                ULONG index);
ULONG prvTptCalcToggleAntenna(const TLC_SEARCH_CONTEXT* tpt, ULONG rateWord);
void prvTptCalcFillRateTable(TLC_SEARCH_CONTEXT* tpt, TLC_RATE start);

// Control-response words for a received frame: out first the OFDM-side word,
// out second the CCK word when CCK responses apply, else the same OFDM word.
void tlcUtilGetRxRateWords(ULONG rxRateWord, USHORT basicRateMask, BOOLEAN cck, ULONG* first,
                           ULONG* second);

constexpr ULONG TLC_RATE_TEXT_LENGTH = 40;  // room for the longest text and its terminator
// Writes a NUL-terminated text, truncated to the buffer.
void tlcUtilRateWordToText(ULONG rateWord, char* buffer, ULONG length);

// ---- Search columns ----------------------------------------------------------------------

UCHAR prvTptCalcColumnTptTable(TLC_COLUMN column);
void prvTptCalcAddColumn(TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN column, UCHAR* count);
void prvTptCalcLegacySearchCycle(TLC_SEARCH_CONTEXT* tpt, BOOLEAN fromFallback);
void prvTptCalcSisoSearchCycle(TLC_SEARCH_CONTEXT* tpt);
void prvTptCalcMimo2SearchCycle(TLC_SEARCH_CONTEXT* tpt);
void prvTptCalcMimo3SearchCycle(TLC_SEARCH_CONTEXT* tpt);
void prvTptCalcBuildSearchCycle(TLC_SEARCH_CONTEXT* tpt, BOOLEAN fromFallback);
BOOLEAN prvTptCalcFindTestColumn(TLC_SEARCH_CONTEXT* tpt);
// examined: the column looked at (TLC_NO_COLUMN when none).
TLC_RATE prvTptCalcGetTestWindowRate(TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN* examined);
void prvTptCalcPruneColumns(TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN losing);
// Fresh windows and column cycle for the current rate, and its rate table.
void prvTptCalcRestartRateScaling(TLC_SEARCH_CONTEXT* tpt, BOOLEAN fromFallback, BOOLEAN keepWindow);

// ---- Rate search -------------------------------------------------------------------------

// Dispatch events and results.
constexpr ULONG TLC_EV_TRIGGER = 0;
constexpr ULONG TLC_EV_DONE = 1;
constexpr ULONG TLC_EV_RESET = 2;
constexpr ULONG TLC_EV_AGGREGATION = 3;
constexpr ULONG TLC_EV_NONE = 4;
constexpr ULONG TLC_RESULT_IDLE = 0;     // the result table was copied out
constexpr ULONG TLC_RESULT_RUNNING = 3;  // nothing copied
constexpr ULONG RS_CHANGED = 4;          // stations need a reset

// Relations of a candidate's actual throughput to the reference's.
constexpr ULONG TLC_REL_EQUAL = 0;
constexpr ULONG TLC_REL_WORSE = 1;
constexpr ULONG TLC_REL_BETTER = 2;
constexpr ULONG TLC_REL_FEW_SAMPLES = 3;
constexpr ULONG TLC_REL_NONE = 4;

enum TLC_ACTION : UCHAR { TLC_ACTION_STAY, TLC_ACTION_INCREASE, TLC_ACTION_DECREASE };

struct TLC_TPT_RECORD {
    TLC_RATE rate;
    ULONG expected;
    ULONG successes;
    ULONG samples;
};

struct TLC_ADJACENT_RESULT {
    TLC_ACTION action;
    BOOLEAN probing;
    BOOLEAN forced;
    TLC_RATE lower;   // TLC_NO_RATE when none in the column
    TLC_RATE higher;
};

void tptCalcInit(TLC_SEARCH_CONTEXT* tpt, const RS_THRESHOLDS* thresholds, const RS_LINK_PARAMS* link,
                 RS_TRIGGER_THRESHOLDS* triggers, RS_TRIGGER_STATE* triggerState,
                 const RS_PEER_CONTROLS* peer);
ULONG tptCalcUpdateControlParams(TLC_SEARCH_CONTEXT* tpt, const RS_PEER_CONTROLS* peer);
ULONG tptCalcTriggerRateScaling(TLC_SEARCH_CONTEXT* tpt, const TPT_RATE_STATS* statistics,
                                RS_RATE_TABLE* out);
ULONG tptCalcChangeAggregationState(TLC_SEARCH_CONTEXT* tpt, BOOLEAN enable, RS_RATE_TABLE* out);
ULONG tptCalcResetRateScaling(TLC_SEARCH_CONTEXT* tpt, LONG rssiDbm, UCHAR antenna, RS_RATE_TABLE* out);
ULONG tptCalcGetCurrTPT(const TLC_SEARCH_CONTEXT* tpt);
ULONG tptCalcSMDispatch(TLC_SEARCH_CONTEXT* tpt, ULONG event, const void* argument, RS_RATE_TABLE* out);
void prvTptCalcSetSrTriggers(TLC_SEARCH_CONTEXT* tpt);
void prvTptCalcSetStayTriggers(TLC_SEARCH_CONTEXT* tpt);
ULONG prvTptCalcGetActualTptRelations(const TLC_SEARCH_CONTEXT* tpt, BOOLEAN useTestWindow,
                                      const TLC_TPT_RECORD* reference, TLC_TPT_RECORD* candidate);
TLC_ADJACENT_RESULT prvTptCalcTestAdjacentRatesTpt(const TLC_SEARCH_CONTEXT* tpt);
// The decision table of the adjacent-rate test by the higher and lower rates' relations.
TLC_ACTION prvTptCalcRelationAction(ULONG higher, ULONG lower, BOOLEAN* probing);
// The start rate of a reset for an RSSI.
TLC_RATE prvTptCalcGetStartRate(const TLC_SEARCH_CONTEXT* tpt, LONG rssiDbm, UCHAR antenna);
// Milliseconds of system time.
ULONG tlcUtilNowMs();
