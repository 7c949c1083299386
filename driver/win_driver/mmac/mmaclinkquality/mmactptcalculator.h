// The host-driven rate scaling of MAC type 0: the firmware sends each frame at
// the rate of its command, so the driver keeps a throughput calculator per
// peer (one success-ratio window per legacy rate), moves the peer's rate one
// ladder step at a time from the transmit completions, keeps the firmware's
// fallback table (HC_RATE_SCALING) in line with the ladder in use, and fills
// the rate fields of every frame's transmit command.
#pragma once

#include <cstddef>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "mmac/mmaclinkquality/tptstats.h"
#include "mmac/mmactx/mmactx.h"

struct LQ_MANAGER_CONTEXT;
struct OID_REQUEST_BLOCK;

// Rate indexes 0-7: OFDM 6 to 54 Mbit/s; 8-11: CCK 1, 2, 5.5, 11 Mbit/s.
constexpr ULONG TPT_RATES = 12;
constexpr UCHAR TPT_FIRST_CCK = 8;
constexpr UCHAR TPT_RATE_NONE = 255;
constexpr UCHAR TPT_INDEX_6M = 0, TPT_INDEX_54M = 7, TPT_INDEX_1M = 8;
constexpr UCHAR TPT_MODE_ANT_B = 0x1, TPT_MODE_5GHZ = 0x2, TPT_MODE_NONE = 255;
constexpr ULONG TPT_ANT_A = 0x1, TPT_ANT_B = 0x2;
constexpr ULONG TPT_RATE_WORD_CCK = 0x200;
constexpr ULONG TPT_RATE_WORD_ANT_A = 0x4000, TPT_RATE_WORD_ANT_B = 0x8000;
constexpr ULONG TPT_CALCULATOR_TAG = PoolTag("_m07");
constexpr ULONG TPT_CALCULATOR_SIZE = 356;  // on 32-bit builds

// Registry values of the lower MAC read here.
constexpr ULONG TPT_CONNECTION_PRIORITY_PIBSS = 4;
constexpr ULONG TPT_PEER_HEX_DIGITS = 12;

// Lower-MAC ordinals read here (the receive path's per-chain signal words).
constexpr ULONG MIB_ORD_RX_PHY_INFO_1 = 1436;
constexpr ULONG MIB_ORD_RX_PHY_INFO_2 = 1437;

// Decisions of tptCalcDecide.
constexpr ULONG TPT_DECIDE_UP = 0, TPT_DECIDE_DOWN = 1, TPT_DECIDE_STAY = 2;

// The firmware's fallback table, the 52-byte payload of HC_RATE_SCALING.
#pragma pack(push, 1)
struct RATE_SCALING_ENTRY {
    UCHAR rateCode;
    UCHAR reserved;
    UCHAR tries;     // attempts at this rate
    UCHAR fallback;  // the rate index used once they are spent
};
struct RATE_SCALING_TABLE {
    UCHAR selector;  // sent as 0 and as 1
    UCHAR reserved[3];
    RATE_SCALING_ENTRY entry[TPT_RATES];
};
#pragma pack(pop)
static_assert(sizeof(RATE_SCALING_ENTRY) == 4);
static_assert(sizeof(RATE_SCALING_TABLE) == 52);
static_assert(offsetof(RATE_SCALING_TABLE, entry) == 4);
constexpr ULONG RATE_SCALING_ENTRY_BYTES = sizeof(RATE_SCALING_ENTRY) * TPT_RATES;  // 48

// Var-len ordinals of the lower MAC kept here.
constexpr ULONG MIB_VORD_RATE_SCALING_TABLE = 51;
constexpr ULONG MIB_VORD_RATE_SCALING_SENT = 52;

enum TPT_LADDER_ID : ULONG { TPT_LADDER_MIXED = 0, TPT_LADDER_OFDM = 1, TPT_LADDER_CCK = 2, TPT_LADDERS = 3 };
struct RATE_LADDER {
    UCHAR down[TPT_RATES];
    UCHAR up[TPT_RATES];
};
extern const RATE_LADDER TPT_LADDERS_TABLE[TPT_LADDERS];
// The fallback indexes the firmware table takes for each ladder.
extern const UCHAR TPT_LADDER_FALLBACKS[TPT_LADDERS][TPT_RATES];
extern const UCHAR TPT_RATE_CODES[TPT_RATES];

struct TPT_CALCULATOR {
    SLIDING_WINDOW windows[TPT_RATES];
    UCHAR mode;         // TPT_MODE_*: bit 0 antenna B, bit 1 5 GHz
    UCHAR currentRate;  // rate index
    UCHAR reserved[2];
    const UCHAR* expectedTpt;  // the band's row, none while mode is unset
    ULONG needsReseed;
    ULONG lastRateMasks;  // OFDM mask | CCK mask << 8 of the last frame
    ULONG lastRateWord;   // 0: none yet
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(TPT_CALCULATOR) == TPT_CALCULATOR_SIZE);
#endif

// The rate sets of one destination: `rates` {OFDM basic, CCK basic, OFDM
// supported, CCK supported} and `sup` (those the driver may use).
struct TPT_RATE_SETS {
    UCHAR rates[4];
    UCHAR sup[8];
};

struct TPT_MGR_CONTEXT {
    ULONG band5GHz;
    ULONG modulationClass;
    MIB* mib;
    MIB_REG_TBL* regTbl;
    MIB_STA_TBL* staTbl;
    MIB_ORD_TBL* ordTbl;
    MIB_ORD_VAR_LEN_TBL* ordVarLenTbl;
    UCHAR bssid[6];
    UCHAR reserved[2];
    LQ_MANAGER_CONTEXT* owner;
    const UCHAR* downLadder;
    const UCHAR* upLadder;
    ULONG srMinFail, srMinPass;
    ULONG srNoDecrease, srForceDecrease, srAllowIncrease;  // percent x 128
    ULONG antennaLimit;
    ULONG validAntennas;
    ULONG retriesPerRate;
    ULONG flushAgeUs;
    ULONG supportedTxRates;
    KSPIN_LOCK lock;
    KIRQL irql;
    ULONG defaultLinkSpeed, defaultIbssLinkSpeed;  // 100 bit/s
    ULONG lowPower;
    // Beside the fields above: the window size read at start, the rate sets
    // of the last supported-rates step, and a ladder change whose command
    // waits for the locks to be released.
    ULONG windowSize;
    TPT_RATE_SETS last;
    ULONG commandPending;
};

// ---- The calculator -------------------------------------------------------------------

NTSTATUS mTptCalcAlloc(TPT_MGR_CONTEXT* m, TPT_CALCULATOR** out);
void mTptCalcDestruct(TPT_CALCULATOR* calc);
ULONG tptCalcDecide(LONG tpt, LONG tptUpper, LONG tptLower);
ULONG tptCalcBuildRateWord(UCHAR mode, UCHAR rateIndex);
// The rate index and mode of a rate word (mode TPT_MODE_NONE without exactly one antenna bit).
NTSTATUS mTptCalcFromMcsToTable(const TPT_MGR_CONTEXT* m, ULONG rateWord, UCHAR* rateIndex, UCHAR* mode);
void tptCalcGetNeighbourRates(const TPT_MGR_CONTEXT* m, UCHAR rateIndex, UCHAR* lower, UCHAR* higher);
// Whether the mode's antenna and the rate are usable; `noAntenna` / `antennaRefused` say why not.
bool tptCalcIsRateUsable(const TPT_MGR_CONTEXT* m, UCHAR mode, UCHAR rateIndex, bool* noAntenna = nullptr,
                         bool* antennaRefused = nullptr);
NTSTATUS tptCalcClearWindows(TPT_CALCULATOR* calc);
// Records a completion: the retry chain of `table` from `rateIndex` for
// `attempts` attempts, then the completion's sample (0 success); out the
// final attempt's rate index.
void mTptCalcTxComplete(const TPT_MGR_CONTEXT* m, TPT_CALCULATOR* calc, const RATE_SCALING_TABLE* table,
                        UCHAR rateIndex, ULONG attempts, ULONG value, UCHAR* finalRate);
// The rate decision on the current window (after checkAvailableRate).
NTSTATUS tptCalcSelectRate(const TPT_MGR_CONTEXT* m, TPT_CALCULATOR* calc);
NTSTATUS mTptCalcFlushOldSamples(const TPT_MGR_CONTEXT* m, TPT_CALCULATOR* calc);
const UCHAR* tptCalcExpectedRow(UCHAR mode);
// Air time of `bytes` at a rate index, microseconds.
ULONG tptCalcGetRateAirTime(ULONG bytes, UCHAR rateIndex);

// ---- The manager (the caller holds the MIB lock set of the station table and the
// ---- variable-length ordinals where a station or a calculator is used) ----------------

NTSTATUS mRateScaleAlloc(TPT_MGR_CONTEXT* m);
NTSTATUS mTptMgrInit(TPT_MGR_CONTEXT* m, MIB* mib, LQ_MANAGER_CONTEXT* owner);
void tptMgrSetDefaultLinkSpeeds(TPT_MGR_CONTEXT* m, ULONG linkSpeed, ULONG ibssLinkSpeed);
NTSTATUS mTptMgrDestruct(TPT_MGR_CONTEXT* m);
// The service's entry points into the manager (start, end, halt, completions, RXON).
NTSTATUS mRateScaleInit(TPT_MGR_CONTEXT* m, MIB* mib, LQ_MANAGER_CONTEXT* owner);
NTSTATUS mRateScaleDestruct(TPT_MGR_CONTEXT* m);
void mRateScaleHalt(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow);
// The supported rates of a destination and the ladder they need (a change
// leaves the firmware table's command pending). Under the context spin lock.
NTSTATUS mTtptMgtGetTxSupportedRates(TPT_MGR_CONTEXT* m, PVOID station, const UCHAR* destination,
                                     bool stationRates, TPT_RATE_SETS* out);
NTSTATUS getPeerAddress(TPT_MGR_CONTEXT* m, UCHAR* address);
NTSTATUS getPeerTptCalculator(TPT_MGR_CONTEXT* m, const UCHAR* address, bool refresh, PVOID* station,
                              TPT_CALCULATOR** calc);
// Seeds mode and rate (the lowest supported rate with `lowest`). Under the context spin lock.
NTSTATUS mTptCalcUpdateBandModulation(TPT_MGR_CONTEXT* m, TPT_CALCULATOR* calc, PVOID station, bool lowest);
NTSTATUS mTptCalcInit(TPT_MGR_CONTEXT* m, PVOID station, ULONG needsReseed);
// Sends the pending HC_RATE_SCALING (twice); call without the MIB locks.
NTSTATUS prvmTptMgrSendRateScalingCommand(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow);

NTSTATUS mTptMgrTxComplete(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, const MMAC_FRAG_DESC* descriptor,
                           const TX_RESPONSE* response, NTSTATUS status, const UCHAR* destination, ULONG* airTime,
                           BOOLEAN* handled);
NTSTATUS mTptMgrRxOnUpdated(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, const void* rxon);
NTSTATUS mRateScaleTxComplete(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, const MMAC_FRAG_DESC* descriptor,
                              const TX_RESPONSE* response, NTSTATUS status, const UCHAR* destination, ULONG* airTime,
                              BOOLEAN* handled);
NTSTATUS mRateScaleRxOnCommandSent(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, const void* rxon);
NTSTATUS mTptMgrNewStationAdded(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, const UCHAR* key);
NTSTATUS mTptMgrFlushOldSamples(TPT_MGR_CONTEXT* m);

// Link speeds, units of 100 bit/s; the caller holds the MIB lock set.
NTSTATUS mRateScaleGetMaxRate(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, ULONG* speed);
NTSTATUS mRateScaleGetLinkSpeed(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, UCHAR deviceType, BOOLEAN useMaximum,
                                ULONG* speed);
NTSTATUS tptMgrGetIbssLinkSpeed(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, BOOLEAN useMaximum, ULONG* speed);

// Per frame and the device power state.
NTSTATUS mRateScaleTxRateSelection(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, MMAC_FRAG_DESC* descriptor);
NTSTATUS mRateScaleOidPnpSetPower(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow, OID_REQUEST_BLOCK* request);
NTSTATUS mRateScaleWowConfig(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow);
NTSTATUS tptMgrSetLowestRate(TPT_MGR_CONTEXT* m, CURRENT_FLOW* flow);
