// The Feravo TX IQ calibration: the Lynt script tree on channel 7 and chain 0
// only, never asking for the one-transmit-chain card, with its own MIB and
// radio set-up, gain search rules and LO table look-up by gain code.
#include "mmac/mmaccalibration/mmaccalibtxiq.h"

namespace {
constexpr ULONG kFrvLoEntryBytes = 6, kFrvLoFirstEntry = 24, kFrvFineMask = 0xF, kFrvCoarseShift = 4,
                kFrvCoarseMask = 3, kFrvPerFine = 4;
constexpr ULONG kFrvConfigAt32 = 511;
}  // namespace

const LNQ_TXIQ_VARIANT g_lnqTxIqFeravo = {
    kLnqKindFeravo, calibFeravoTxIqTop, calibFeravoTxIqInit, calibFeravoTxIqCalibConfig, calibFeravoTxIqSaveRestore,
    calibFeravoTxIqSetupMib, calibFeravoTxIqSetupRadio, calibFeravoTxIqFindTxGain, calibFeravoTxIqChannel,
    calibFeravoTxIqSearchFirst, calibFeravoTxIqSearchSecond, calibFeravoTxIqMeasure, calibFeravoTxIqSelectChain,
    calibFeravoTxIqApplyLo, {7, 7, 7, 7, 7, 7, 7}, 16, {7, 0}, {0, 0}, kFrvConfigAt32, LNQ_TXIQ_MIB0};

// The entry of the gain code's fine and coarse parts; the channel does not count.
ULONG calibFeravoTxIqGetLoEntry(MCALIB_SLOT* slot, ULONG, ULONG gainCode, UCHAR out[6]) {
    const ULONG fine = gainCode & kFrvFineMask, coarse = (gainCode >> kFrvCoarseShift) & kFrvCoarseMask;
    calibTxIqLoBytes(slot, (kFrvLoFirstEntry + kFrvPerFine * fine + coarse) * kFrvLoEntryBytes, out, kFrvLoEntryBytes);
    return 0;
}

void calibFeravoTxIqBuildResultCmd(MCALIB_SLOT* slot) { lnqTxIqBuildCommands(slot, false); }
void calibFeravoTxIqBuildGainCmd(MCALIB_SLOT* slot) { lnqTxIqBuildCommands(slot, true); }

ULONG calibFeravoTxIqTop(MCALIB_SLOT* slot) { return lnqTxIqTop(slot, g_lnqTxIqFeravo); }
ULONG calibFeravoTxIqInit(MCALIB_SLOT* slot) { return lnqTxIqInit(slot, g_lnqTxIqFeravo); }
ULONG calibFeravoTxIqCalibConfig(MCALIB_SLOT* slot) { return lnqTxIqCalibConfig(slot, g_lnqTxIqFeravo); }
ULONG calibFeravoTxIqSaveRestore(MCALIB_SLOT* slot) { return lnqTxIqSaveRestore(slot, g_lnqTxIqFeravo); }
ULONG calibFeravoTxIqSetupMib(MCALIB_SLOT* slot) { return lnqTxIqSetupMib(slot, g_lnqTxIqFeravo); }
ULONG calibFeravoTxIqSetupRadio(MCALIB_SLOT* slot) { return lnqTxIqSetupRadio(slot, g_lnqTxIqFeravo); }
ULONG calibFeravoTxIqFindTxGain(MCALIB_SLOT* slot) { return lnqTxIqFindTxGain(slot, g_lnqTxIqFeravo); }
ULONG calibFeravoTxIqChannel(MCALIB_SLOT* slot) { return lnqTxIqChannel(slot, g_lnqTxIqFeravo); }
ULONG calibFeravoTxIqSearchFirst(MCALIB_SLOT* slot) { return lnqTxIqSearch(slot, g_lnqTxIqFeravo, true); }
ULONG calibFeravoTxIqSearchSecond(MCALIB_SLOT* slot) { return lnqTxIqSearch(slot, g_lnqTxIqFeravo, false); }
ULONG calibFeravoTxIqMeasure(MCALIB_SLOT* slot) { return lnqTxIqMeasure(slot, g_lnqTxIqFeravo); }
ULONG calibFeravoTxIqSelectChain(MCALIB_SLOT* slot) { return lnqTxIqSelectChain(slot, g_lnqTxIqFeravo); }
ULONG calibFeravoTxIqApplyLo(MCALIB_SLOT* slot) { return lnqTxIqApplyLo(slot, g_lnqTxIqFeravo); }
