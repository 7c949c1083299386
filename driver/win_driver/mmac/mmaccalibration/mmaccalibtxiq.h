// The TX IQ calibration scripts of the engine families: per calibration
// channel and chain a TX gain estimate and a secant search of the chain's
// phase and Q-gain corrections at which the firmware's loopback measures
// equal magnitudes in two modes; results kept in the slot and sent to the
// firmware, every changed MIB word and radio register saved and put back.
#pragma once

#include "mmac/mmaccalibration/mmaccalibscript.h"

// The calibration types of the results commands.
constexpr UCHAR CALIB_TYPE_TX_IQ = 11, CALIB_TYPE_TX_IQ_GAIN = 17;
constexpr ULONG CALIB_TXIQ_HEADER_BYTES = 4;
// The calibration-engine MIB words and read-backs.
constexpr USHORT TXIQ_MIB_MODE = 0xD200, TXIQ_MIB_LEVEL = 0xD205, TXIQ_MIB_PHASE = 0xD206, TXIQ_MIB_GAIN = 0xD207,
                 TXIQ_MIB_LO0 = 0xD208, TXIQ_MIB_MARKER = 0xD20B, TXIQ_MIB_ROUTE_A = 0xD21B,
                 TXIQ_MIB_ROUTE_B = 0xD21C, TXIQ_MIB_READ_I = 0xD220, TXIQ_MIB_READ_Q = 0xD221,
                 TXIQ_MIB_ROUTE_C = 2, TXIQ_MIB_LO_BYTES = 0x8200;
constexpr ULONG TXIQ_FLAGS_PHY = 0, TXIQ_FLAGS_LO_BYTES = 1, TXIQ_FLAGS_ROUTE = 2, TXIQ_FLAGS_READ = 4;
// The test levels of the gain search in each 10-bit field (240 and 270).
constexpr ULONG TXIQ_LEVEL_LOW = 0x0F03C0F0, TXIQ_LEVEL_HIGH = 0x10E4390E;
constexpr ULONG TXIQ_SECOND_START = 255;
constexpr ULONG TXIQ_CHAINS = 3;
constexpr ULONG TXIQ_LO_PAIR_FIELD_HI = 8, TXIQ_LO_Q_LO = 9, TXIQ_LO_Q_HI = 17;
// The LO leakage calibration's slot.
constexpr ULONG TXIQ_LO_SLOT = CALIB_SLOT_LO_LEAKAGE;

#pragma pack(push, 1)
struct LNQ_TXIQ_RESULT {
    int16_t first;
    int16_t second;
};
struct LNQ_TXIQ_GAIN {
    UCHAR code;
    UCHAR marker;
};
#pragma pack(pop)
static_assert(sizeof(LNQ_TXIQ_RESULT) == 4 && sizeof(LNQ_TXIQ_GAIN) == 2);
using DORSEL_TXIQ_RESULT = LNQ_TXIQ_RESULT;
using SXK_TXIQ_RESULT = LNQ_TXIQ_RESULT;

constexpr ULONG LNQ_TXIQ_CHANNELS = 7, LNQ_TXIQ_ENTRIES = LNQ_TXIQ_CHANNELS * TXIQ_CHAINS;
constexpr ULONG LNQ_TXIQ_MIB0 = 19, LNQ_TXIQ_MIB1 = 3, LNQ_TXIQ_RADIO = 18;

// The Lynt slot data area (Velnor and Feravo keep theirs in the same place).
#pragma pack(push, 1)
struct LNQ_TXIQ_DATA {
    ULONG mib0[LNQ_TXIQ_MIB0];
    ULONG mib1[LNQ_TXIQ_MIB1];
    USHORT radio[LNQ_TXIQ_RADIO];
    LNQ_TXIQ_RESULT results[LNQ_TXIQ_ENTRIES];
    LNQ_TXIQ_GAIN gains[LNQ_TXIQ_ENTRIES];
};
#pragma pack(pop)
static_assert(offsetof(LNQ_TXIQ_DATA, mib1) == 76 && offsetof(LNQ_TXIQ_DATA, radio) == 88 &&
              offsetof(LNQ_TXIQ_DATA, results) == 124 && offsetof(LNQ_TXIQ_DATA, gains) == 208 &&
              sizeof(LNQ_TXIQ_DATA) == 250);
static_assert(sizeof(LNQ_TXIQ_DATA) <= MCALIB_SLOT_DATA_BYTES);

// The script variables of a run (scriptVars).
enum TXIQ_VAR : ULONG {
    kTxIqChIndex, kTxIqChain, kTxIqChannel, kTxIqBand, kTxIqGain, kTxIqMarker, kTxIqPassCount, kTxIqPass, kTxIqStep,
    kTxIqFirst, kTxIqSecond, kTxIqMagnitude, kTxIqPlusA, kTxIqPlusB, kTxIqMinusA, kTxIqMinusB, kTxIqMeasI, kTxIqMeasQ,
    kTxIqGainReadback
};

// The magnitude of two 24-bit read-backs.
LONG calibTxIqMagnitude(ULONG a, ULONG b);
// One secant step towards equal magnitudes of the two modes (64-bit).
LONG calibTxIqInterpolate(LONG h, LONG pa, LONG pb, LONG ma, LONG mb, LONG e);
// The low 16 bits a result entry keeps, the value saturated to its range.
int16_t calibTxIqStoreValue(LONG v);
// The shared save and restore step of every family: save reads an area
// whose flag is clear, then sets it; restore writes back an area whose
// flag is set, then clears it. Returns 1 when it yielded.
ULONG calibTxIqSaveStep(CeScript& s, ULONG mode, ULONG area, const USHORT* ids, PVOID values, ULONG count,
                        ULONG flagByte, ULONG* yielded);
// The area's flag once its read has completed (the step after the save).
void calibTxIqSavedStep(CeScript& s, ULONG mode, ULONG area);
// Copies the LO entry of slot 4's data area at `offset` (zeros without it).
void calibTxIqLoBytes(MCALIB_SLOT* slot, ULONG offset, UCHAR* out, ULONG bytes);

// ---- Lynt, Feravo and Velnor: one script tree told apart by its variant ------------------------
enum LNQ_TXIQ_KIND : ULONG { kLnqKindLynt, kLnqKindFeravo, kLnqKindVelnor };
struct LNQ_TXIQ_VARIANT {
    LNQ_TXIQ_KIND kind;
    CE_SCRIPT top, init, calibConfig, saveRestore, setupMib, setupRadio, findTxGain, channel, searchFirst,
        searchSecond, measure, selectChain, applyLo;
    ULONG channels[LNQ_TXIQ_CHANNELS];
    ULONG setupCount;                 // pairs of the MIB set-up block
    ULONG d211[2], d210[2];           // by band flag
    ULONG configOffset32;             // the calibration configuration's word at offset 32
    ULONG mib0Count;                  // ids of the first MIB save table
};
ULONG lnqTxIqTop(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v);
ULONG lnqTxIqInit(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v);
ULONG lnqTxIqCalibConfig(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v);
ULONG lnqTxIqSaveRestore(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v);
ULONG lnqTxIqSetupMib(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v);
ULONG lnqTxIqSetupRadio(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v);
ULONG lnqTxIqFindTxGain(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v);
ULONG lnqTxIqChannel(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v);
ULONG lnqTxIqSearch(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v, bool first);
ULONG lnqTxIqMeasure(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v);
ULONG lnqTxIqSelectChain(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v);
ULONG lnqTxIqApplyLo(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v);
void lnqTxIqBuildCommands(MCALIB_SLOT* slot, bool gains);
extern const LNQ_TXIQ_VARIANT g_lnqTxIqLynt;

#define CALIB_TXIQ_SCRIPTS(X)                                                                          \
    X(calibLyntTxIqCalibConfig) X(calibLyntTxIqSaveRestore) X(calibLyntTxIqSetupMib)                   \
    X(calibLyntTxIqSetupRadio) X(calibLyntTxIqFindTxGain) X(calibLyntTxIqSearchFirst)                   \
    X(calibLyntTxIqSearchSecond) X(calibLyntTxIqChannel) X(calibLyntTxIqMeasure)                        \
    X(calibLyntTxIqSelectChain) X(calibLyntTxIqApplyLo)                                                 \
    X(calibFeravoTxIqCalibConfig) X(calibFeravoTxIqSaveRestore) X(calibFeravoTxIqSetupMib)             \
    X(calibFeravoTxIqSetupRadio) X(calibFeravoTxIqFindTxGain) X(calibFeravoTxIqSearchFirst)             \
    X(calibFeravoTxIqSearchSecond) X(calibFeravoTxIqChannel) X(calibFeravoTxIqMeasure)                  \
    X(calibFeravoTxIqSelectChain) X(calibFeravoTxIqApplyLo)                                             \
    X(calibVlnTxIqSaveRestore) X(calibVlnTxIqSetupMib) X(calibVlnTxIqSetupRadio) X(calibVlnTxIqFindTxGain) \
    X(calibVlnTxIqChannel) X(calibVlnTxIqSearchFirst) X(calibVlnTxIqSearchSecond) X(calibVlnTxIqMeasure) \
    X(calibDorselTxIqSaveRestore) X(calibDorselTxIqSetupMib) X(calibDorselTxIqSetupRadio)              \
    X(calibDorselTxIqFindTxGain) X(calibDorselTxIqSearchFirst) X(calibDorselTxIqSearchSecond)           \
    X(calibDorselTxIqChannel) X(calibDorselTxIqMeasure) X(calibDorselTxIqSelectChain)                   \
    X(calibDorselTxIqApplyLo)                                                                           \
    X(calibSxkTxIqSaveRestore) X(calibSxkTxIqChannel) X(calibSxkTxIqSetupMib) X(calibSxkTxIqSetupRadio) \
    X(calibSxkTxIqApplyLo) X(calibSxkTxIqSearchPass) X(calibSxkTxIqMeasure)
#define CALIB_TXIQ_DECLARE(name) ULONG name(MCALIB_SLOT* slot);
CALIB_TXIQ_SCRIPTS(CALIB_TXIQ_DECLARE)
#undef CALIB_TXIQ_DECLARE

// The commands' builders and LO look-ups of each family.
void calibLyntTxIqBuildResultCmd(MCALIB_SLOT* slot);
void calibLyntTxIqBuildGainCmd(MCALIB_SLOT* slot);
void calibFeravoTxIqBuildResultCmd(MCALIB_SLOT* slot);
void calibFeravoTxIqBuildGainCmd(MCALIB_SLOT* slot);
void calibDorselTxIqBuildResultCmd(MCALIB_SLOT* slot);
void calibSxkTxIqBuildResultCmd(MCALIB_SLOT* slot);
ULONG calibLyntTxIqGetLoEntry(MCALIB_SLOT* slot, ULONG channelIndex, ULONG gainIndex, UCHAR out[6]);
ULONG calibFeravoTxIqGetLoEntry(MCALIB_SLOT* slot, ULONG channelIndex, ULONG gainCode, UCHAR out[6]);
ULONG calibDorselTxIqGetLoEntry(MCALIB_SLOT* slot, ULONG channelIndex, ULONG gainIndex, ULONG chain, USHORT* out);
ULONG calibSxkTxIqGetLoEntry(MCALIB_SLOT* slot, ULONG channelIndex, ULONG gainIndex, USHORT* out);
// The base-10 logarithm tables of the gain searches.
extern const LONG TXIQ_LOG1000_TABLE[160];
extern const LONG TXIQ_LOG1024_TABLE[167];
