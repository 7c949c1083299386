// The calibration-engine scripts beside TX IQ: the LO leakage scripts of
// the Velnor, Lynt and Feravo radios, and the save and restore script every
// script object carries, bound to the object's three lists.
#pragma once

#include "mmac/mmaccalibration/mmaccalibscript.h"

constexpr UCHAR HC_CALIB_MEASURE = 0x8C;
constexpr UCHAR CALIB_TYPE_LO_LEAKAGE = 9;

// One list of a save and restore script and where its values are kept in
// the slot's data area (32-bit words for MIB lists, 16-bit for registers).
struct CALIB_SAVE_LIST {
    const USHORT* ids;
    ULONG count;
    ULONG offset;
};
// MIB words of access flags 0 (with a tail kept elsewhere, under the same
// saved flag), of access flags 2, and radio registers.
struct CALIB_SAVE_LISTS {
    CALIB_SAVE_LIST mib0, mib0Tail, mib2, radio;
};
// Mode 8 saves each list whose saved flag is clear, then sets it; mode 16
// writes back each list whose flag is set, then clears it.
ULONG calibSaveRestoreRegs(MCALIB_SLOT* slot, const CALIB_SAVE_LISTS& lists);

// The LO leakage results tables in the slot's data area.
constexpr ULONG CALIB_LO_TABLE_AT = 140, CALIB_LO_TABLE_BYTES = 504;
constexpr ULONG CALIB_LO_FERAVO_TABLE_AT = 144, CALIB_LO_FERAVO_TABLE_BYTES = 288;

// The C/D computation (64-bit): C and D of an iteration's readings; 1 when
// the determinant is 0 (C = D = 0).
ULONG CalcC_D(LONG a, LONG b, LONG c, LONG d, LONG e, LONG f, LONG g, LONG* outC, LONG* outD);
ULONG CalcC_DLyntLo(LONG a, LONG b, LONG c, LONG d, LONG e, LONG f, LONG g, LONG* outC, LONG* outD);
// A 24-bit reading scaled by 256 / 8040 (bit 23 the sign).
LONG calibLoScaleReading(ULONG raw);
void calibLyntLoBuildMeasureCmd(MCALIB_SLOT* slot, ULONG chain);
// The set-up values of list M for a band, chain and (Feravo) power step.
void calibVlnLoSetMibValues(ULONG band, ULONG chain, ULONG power, ULONG* values);
void calibLyntLoSetMibValues(ULONG band, ULONG chain, ULONG power, ULONG* values);
void calibFeravoLoSetMibValues(ULONG band, ULONG chain, ULONG power, ULONG* values);
// Register 05's value: the chain's bit with 0x48.
USHORT calibVlnLoSetChainMask(ULONG chain);
// Stores the 12 gain steps of a table row (Feravo: power step) and chain
// from the run's X, Y, FX and FY.
void calibVlnLoStoreResults(MCALIB_SLOT* slot, ULONG row, ULONG chain);
void calibLyntLoStoreResults(MCALIB_SLOT* slot, ULONG row, ULONG chain);
void calibFeravoLoStoreResults(MCALIB_SLOT* slot, ULONG row, ULONG chain);

#define CALIB_LO_SCRIPTS(X)                                                                           \
    X(calibVlnLoSendResults) X(calibFeravoLoSendResults) X(calibVlnLoIterChannels)                   \
    X(calibLyntLoIterChannels) X(calibFeravoLoIterChannels) X(calibVlnLoSingleIteration)             \
    X(calibLyntLoSingleIteration) X(calibFeravoLoSingleIteration) X(calibVlnLoMeasure)               \
    X(calibFeravoLoMeasure) X(calibVlnLoStartMeasure) X(calibFeravoLoStartMeasure)                   \
    X(calibVlnLoSaveRestoreRegs) X(calibLyntLoSaveRestoreRegs) X(calibFeravoLoSaveRestoreRegs)
#define CALIB_LO_DECLARE(name) ULONG name(MCALIB_SLOT* slot);
CALIB_LO_SCRIPTS(CALIB_LO_DECLARE)
#undef CALIB_LO_DECLARE
