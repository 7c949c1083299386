// The records of the link quality's diagnostic requests: the rate-scaling
// thresholds, the TLC parameters, the block-ack history of every station and
// the text of the BSS peer's link-quality table.
#pragma once

#include <cstddef>

#include "wvx/types.h"

#pragma pack(push, 1)
// OID_SV_TLC_THRESHOLDS: six words, a set takes the low byte of each.
struct SV_RS_THRESHOLDS {
    ULONG srMinFail;
    ULONG srMinPass;
    ULONG htSrNoDecrease;
    ULONG legacySrNoDecrease;
    ULONG srForceDecrease;
    ULONG srAllowIncrease;
};

// OID_SV_TLC_PARAMETERS.
struct SV_TLC_PARAMS {
    ULONG shortGi;           // bits 0-1: short GI at 20 and 40 MHz
    ULONG validTxAnt;        // a set: 0 keeps the antennas
    ULONG streams;           // bits 0-2: one, two, three streams
    ULONG greenField;
    ULONG wide40;            // bit 0: 40 MHz allowed
    ULONG retryPerRate;
    ULONG retryPerHtRate;
    ULONG htFlushStatsMs;
    ULONG fixedRateLow;      // rate word bits 0-7
    USHORT fixedRateMiddle;  // bits 8-23
    UCHAR fixedRateHigh;     // bits 24-31
    UCHAR reserved39;
    ULONG legacyRateMask;
    ULONG htRateMask;
    ULONG htStayInColPass;
    ULONG htStayInColFail;
    ULONG htFlushStatsPackets;
    ULONG txCompleteKind131Count;  // query only
    ULONG aggShortLimit;           // microseconds, at least 100
    ULONG aggLongLimit;
    ULONG aggLongInUse;
    ULONG reserved76;
    ULONG autoAggregation;
    UCHAR loadThreshold[8];  // by TID
    ULONG reserved92;
    ULONG peerTpt;   // query only: the BSS peer's
    ULONG peerRate;
    USHORT lostBackCountedAsOne;
    UCHAR reserved106[34];
};

constexpr ULONG SV_BA_HISTORY_TIDS = 8;
constexpr ULONG SV_BA_HISTORY_STATIONS = 32;
struct SV_BA_HISTORY_STATION {
    UCHAR history[SV_BA_HISTORY_TIDS][4];  // established, ended, remote ADDBA, remote DELBA
};
// OID_SV_OID_BA_HISTORY.
struct SV_BA_HISTORY {
    ULONG count;
    SV_BA_HISTORY_STATION station[SV_BA_HISTORY_STATIONS];
};

constexpr ULONG SV_LINK_QUAL_TEXT_ENTRIES = 16;
constexpr ULONG SV_LINK_QUAL_TEXT_CHARS = 32;
// OID_SV_LINK_QUAL_CMD: the head of the BSS peer's HC_LINK_QUALITY body and its table as text.
struct SV_LINK_QUAL_TEXT {
    UCHAR stationIndex;
    UCHAR reserved1;
    USHORT zero;
    UCHAR body4[4];   // flags, mimoEnd, single- and dual-stream antennas
    UCHAR body8[4];
    UCHAR body12[4];  // aggregation time limit, 3, frame limit
    UCHAR body16[4];
    char text[SV_LINK_QUAL_TEXT_ENTRIES][SV_LINK_QUAL_TEXT_CHARS];
};
#pragma pack(pop)

static_assert(sizeof(SV_RS_THRESHOLDS) == 24);
static_assert(sizeof(SV_TLC_PARAMS) == 140);
static_assert(offsetof(SV_TLC_PARAMS, fixedRateLow) == 32);
static_assert(offsetof(SV_TLC_PARAMS, fixedRateMiddle) == 36);
static_assert(offsetof(SV_TLC_PARAMS, fixedRateHigh) == 38);
static_assert(offsetof(SV_TLC_PARAMS, legacyRateMask) == 40);
static_assert(offsetof(SV_TLC_PARAMS, txCompleteKind131Count) == 60);
static_assert(offsetof(SV_TLC_PARAMS, aggShortLimit) == 64);
static_assert(offsetof(SV_TLC_PARAMS, aggLongInUse) == 72);
static_assert(offsetof(SV_TLC_PARAMS, autoAggregation) == 80);
static_assert(offsetof(SV_TLC_PARAMS, loadThreshold) == 84);
static_assert(offsetof(SV_TLC_PARAMS, peerTpt) == 96);
static_assert(offsetof(SV_TLC_PARAMS, peerRate) == 100);
static_assert(offsetof(SV_TLC_PARAMS, lostBackCountedAsOne) == 104);
static_assert(sizeof(SV_BA_HISTORY) == 1028);
static_assert(sizeof(SV_LINK_QUAL_TEXT) == 532);
static_assert(offsetof(SV_LINK_QUAL_TEXT, body4) == 4);
static_assert(offsetof(SV_LINK_QUAL_TEXT, text) == 20);
