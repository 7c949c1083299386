// The Velnor TX IQ calibration: the Lynt script tree with its own MIB set-up
// (no 0xD270), radio set-up, save table and a gain search of the Feravo
// kind; the calibration configuration, chain selection, LO look-up and the
// results commands are Lynt's own scripts.
#include "mmac/mmaccalibration/mmaccalibtxiq.h"

const LNQ_TXIQ_VARIANT g_lnqTxIqVelnor = {
    kLnqKindVelnor, calibVlnTxIqTop, calibLyntTxIqInit, calibLyntTxIqCalibConfig, calibVlnTxIqSaveRestore,
    calibVlnTxIqSetupMib, calibVlnTxIqSetupRadio, calibVlnTxIqFindTxGain, calibVlnTxIqChannel,
    calibVlnTxIqSearchFirst, calibVlnTxIqSearchSecond, calibVlnTxIqMeasure, calibLyntTxIqSelectChain,
    calibLyntTxIqApplyLo, {56, 104, 116, 128, 140, 157, 7}, 15, {7, 0}, {7, 0}, 0, LNQ_TXIQ_MIB0 - 1};

ULONG calibVlnTxIqTop(MCALIB_SLOT* slot) { return lnqTxIqTop(slot, g_lnqTxIqVelnor); }
ULONG calibVlnTxIqSaveRestore(MCALIB_SLOT* slot) { return lnqTxIqSaveRestore(slot, g_lnqTxIqVelnor); }
ULONG calibVlnTxIqSetupMib(MCALIB_SLOT* slot) { return lnqTxIqSetupMib(slot, g_lnqTxIqVelnor); }
ULONG calibVlnTxIqSetupRadio(MCALIB_SLOT* slot) { return lnqTxIqSetupRadio(slot, g_lnqTxIqVelnor); }
ULONG calibVlnTxIqFindTxGain(MCALIB_SLOT* slot) { return lnqTxIqFindTxGain(slot, g_lnqTxIqVelnor); }
ULONG calibVlnTxIqChannel(MCALIB_SLOT* slot) { return lnqTxIqChannel(slot, g_lnqTxIqVelnor); }
ULONG calibVlnTxIqSearchFirst(MCALIB_SLOT* slot) { return lnqTxIqSearch(slot, g_lnqTxIqVelnor, true); }
ULONG calibVlnTxIqSearchSecond(MCALIB_SLOT* slot) { return lnqTxIqSearch(slot, g_lnqTxIqVelnor, false); }
ULONG calibVlnTxIqMeasure(MCALIB_SLOT* slot) { return lnqTxIqMeasure(slot, g_lnqTxIqVelnor); }
