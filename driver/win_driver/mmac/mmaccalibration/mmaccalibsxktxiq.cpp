// The Sorik TX IQ calibration: one chain, five calibration channels, no gain
// search (the radio gain register at 0), the LO correction of the gain index
// the radio reports applied before every measurement, two passes of a secant
// step on each correction, five pairs sent in one command.
#include <cstring>

#include "mmac/mmaccalibration/mmaccalibfixedpoint.h"
#include "mmac/mmaccalibration/mmaccalibtxiq.h"

namespace {

// Runs in a fixed order: save the registers, visit the five channels, send the result pairs,
// restore the registers. A script is entered again after each operation that returns from it, so
// whatever must survive lives in the script variables or the slot data, not in C++ locals. For
// each channel Top seeds the two corrections, Channel sets up the hardware and runs the search
// passes, and each pass steers Measure, which hands its magnitude back through kTxIqMagnitude. The
// slot data must exist beforehand; the LO table of another slot supplies the correction that
// Measure applies first.
constexpr ULONG kSxkChannels = 5, kSxkMib0 = 17, kSxkMib1 = 3, kSxkRadio = 4;
#pragma pack(push, 1)
// Packed so that the offsets are fixed: 17 words take 68 bytes, 3 more end at 80, four radio
// values end at 88 and five 4-byte results end at 108. The first three arrays hold their values in
// the order of the save id lists below.
struct SXK_TXIQ_DATA {
    ULONG mib0[kSxkMib0];
    ULONG mib1[kSxkMib1];
    USHORT radio[kSxkRadio];
    SXK_TXIQ_RESULT results[kSxkChannels];
};
#pragma pack(pop)
static_assert(offsetof(SXK_TXIQ_DATA, radio) == 80 && offsetof(SXK_TXIQ_DATA, results) == 88 &&
              sizeof(SXK_TXIQ_DATA) == 108);

constexpr ULONG kSxkChannel[kSxkChannels] = {34, 64, 100, 140, 7};
constexpr ULONG kSxkPassCount = 2, kSxkStep = 5, kSxkGainValue = 0;
constexpr ULONG kSxkLoGains = 8, kSxkLoGainMask = 7;
constexpr USHORT kSxkGainRegister = 0x15;
constexpr USHORT kSxkSaveMib0[kSxkMib0] = {0xD21C, 0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B, 0xD20B,
                                           0x8000, 0xD205, 0xD212, 0xD213, 0xD214, 0x4304, 0xD206, 0xD207};
constexpr USHORT kSxkSaveMib1[kSxkMib1] = {2, 3, 4};
constexpr USHORT kSxkSaveRadio[kSxkRadio] = {0x19, 0x18, 0x14, 0x15};
struct SxkWrite {
    USHORT id;
    ULONG value;
    ULONG flagByte;
};
// Words 2, 3 and 4 carry flag 2 and the others 0, the same flags under which SaveRestore reads and
// writes them back.
constexpr SxkWrite kSxkSetupMib[] = {
    {2, 7, 2},          {3, 255, 2},    {4, 255, 2},    {0xD20D, 1, 0},  {0xD211, 0, 0},  {0xD210, 0, 0},
    {0xD202, 0x1F4000FF, 0}, {0xD201, 3, 0}, {0xD203, 2, 0}, {0xD21B, 1, 0}, {0xD20B, 32, 0}, {0x8000, 3, 0},
    {0xD205, 0, 0},     {0xD212, 0, 0}, {0xD213, 0, 0}, {0xD214, 0, 0},  {0x4304, 1023, 0}};
constexpr USHORT kSxkSetupRadio[3][2] = {{0x19, 0x240}, {0x18, 4}, {0x14, 0xBF}};
constexpr ULONG kSxkRouteB = 2;

SXK_TXIQ_DATA* prvSxkData(MCALIB_SLOT* slot) { return static_cast<SXK_TXIQ_DATA*>(slot->slotData); }

}  // namespace

// Entries are two bytes, low byte first, eight per channel: channel index 2 with gain index 3
// starts at byte (8 * 2 + 3) * 2 = 38. Without LO data the bytes are zeros and the entry is 0.
ULONG calibSxkTxIqGetLoEntry(MCALIB_SLOT* slot, ULONG channelIndex, ULONG gainIndex, USHORT* out) {
    UCHAR b[sizeof(USHORT)];
    calibTxIqLoBytes(slot, (kSxkLoGains * channelIndex + gainIndex) * sizeof(USHORT), b, sizeof b);
    *out = static_cast<USHORT>(b[0] | b[1] << 8);
    return 0;
}

ULONG calibSxkTxIqTop(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (!s.ok() || slot->slotData == nullptr) return MCALIB_FAILED;
    // Registered in the context before the first save and the first set-up write.
    if (s.step()) s.ce()->restoreScript = calibSxkTxIqSaveRestore;
    if (s.step()) {
        s.var(kTxIqGain) = kSxkGainValue;
        s.var(kTxIqPassCount) = kSxkPassCount;
        s.var(kTxIqStep) = kSxkStep;
        return s.run(calibSxkTxIqSaveRestore, CE_MODE_SAVE);
    }
    if (s.step()) s.var(kTxIqChIndex) = 0;
    if (s.block()) {
        while (s.loop(s.var(kTxIqChIndex) < kSxkChannels)) {
            if (s.step()) {
                // Seeded here and not in Channel, so the two passes of one channel build on each
                // other while no channel starts from its neighbour's result.
                s.svar(kTxIqFirst) = 0;
                s.svar(kTxIqSecond) = TXIQ_SECOND_START;
                // Channels above 14 are tuned with band 1, so in this list only channel 7, the
                // last, uses band 0.
                const ULONG channel = kSxkChannel[s.var(kTxIqChIndex) % kSxkChannels];
                return s.tune(channel > 14 ? 1 : 0, channel, 0);
            }
            if (s.step()) return s.run(calibSxkTxIqChannel, s.var(kTxIqChIndex));
            if (!s.update()) return s.fail();
            s.var(kTxIqChIndex) += 1;
        }
    }
    // Sent once the loop has filled all five pairs, and before the registers are put back.
    if (s.step()) return s.run(calibSxkTxIqInit, CE_PARAM_NONE);
    if (s.step()) return s.run(calibSxkTxIqSaveRestore, CE_MODE_RESTORE);
    return s.end();
}

ULONG calibSxkTxIqSaveRestore(MCALIB_SLOT* slot) {
    CeScript s(slot);
    SXK_TXIQ_DATA* d = prvSxkData(slot);
    if (!s.ok() || d == nullptr) return MCALIB_FAILED;
    const ULONG mode = s.param(0);
    ULONG yielded = 0;
    // Each area takes two steps. The first moves the values and returns if a transfer was started;
    // the second updates the flag, so an area counts as saved only after its read has completed.
    // An area with nothing to move falls straight through.
    if (s.step()) {
        const ULONG r = calibTxIqSaveStep(s, mode, 0, kSxkSaveMib0, d->mib0, kSxkMib0, TXIQ_FLAGS_PHY, &yielded);
        if (yielded) return r;
    }
    if (s.step()) calibTxIqSavedStep(s, mode, 0);
    if (s.step()) {
        const ULONG r = calibTxIqSaveStep(s, mode, 1, kSxkSaveMib1, d->mib1, kSxkMib1, TXIQ_FLAGS_ROUTE, &yielded);
        if (yielded) return r;
    }
    if (s.step()) calibTxIqSavedStep(s, mode, 1);
    if (s.step()) {
        const ULONG r = calibTxIqSaveStep(s, mode, CE_RADIO_SAVE_AREA, kSxkSaveRadio, d->radio, kSxkRadio, 0, &yielded);
        if (yielded) return r;
    }
    if (s.step()) calibTxIqSavedStep(s, mode, CE_RADIO_SAVE_AREA);
    return s.end();
}

ULONG calibSxkTxIqChannel(MCALIB_SLOT* slot) {
    CeScript s(slot);
    SXK_TXIQ_DATA* d = prvSxkData(slot);
    if (!s.ok() || d == nullptr) return MCALIB_FAILED;
    if (s.step()) {
        s.var(kTxIqChIndex) = s.param(0);
        return s.run(calibSxkTxIqSetupMib, CE_PARAM_NONE);
    }
    if (s.step()) return s.run(calibSxkTxIqSetupRadio, CE_PARAM_NONE);
    // The set-up block does not write this word, so it is set here for each channel; it is the
    // first entry of the save list.
    if (s.step()) return s.writeMib(TXIQ_MIB_ROUTE_B, kSxkRouteB, TXIQ_FLAGS_PHY);
    if (s.step()) s.var(kTxIqPass) = 0;
    if (s.block()) {
        while (s.loop(s.var(kTxIqPass) < s.var(kTxIqPassCount))) {
            if (s.step()) return s.run(calibSxkTxIqSearchPass, CE_PARAM_NONE);
            if (!s.update()) return s.fail();
            s.var(kTxIqPass) += 1;
        }
    }
    // Both corrections are saturated to 16 bits, so a search that ran away is stored as the limit
    // and does not wrap.
    if (s.step())
        d->results[s.var(kTxIqChIndex) % kSxkChannels] = {calibTxIqStoreValue(s.svar(kTxIqFirst)),
                                                          calibTxIqStoreValue(s.svar(kTxIqSecond))};
    return s.end();
}

ULONG calibSxkTxIqSetupMib(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    // The loop starts from its first element on every entry and step() lets only the write that is
    // due through, so the 17 writes go out one by one in table order.
    for (const SxkWrite& w : kSxkSetupMib)
        if (s.step()) return s.writeMib(w.id, w.value, w.flagByte);
    return s.end();
}

ULONG calibSxkTxIqSetupRadio(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    for (const auto& w : kSxkSetupRadio)
        if (s.step()) return s.writeRadio(w[0], w[1]);
    // ApplyLo reads this register back before each measurement to choose the LO entry.
    if (s.step()) return s.writeRadio(kSxkGainRegister, s.var(kTxIqGain));
    return s.end();
}

ULONG calibSxkTxIqSearchPass(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    // Read again on every entry. Once the first half has stored its new kTxIqFirst, x is that new
    // value for the second half, while y stays the old centre until the last step.
    const LONG x = s.svar(kTxIqFirst), y = s.svar(kTxIqSecond), h = s.svar(kTxIqStep);
    auto interpolate = [&s](LONG e) {
        return calibTxIqInterpolate(s.svar(kTxIqStep), s.svar(kTxIqPlusA), s.svar(kTxIqPlusB), s.svar(kTxIqMinusA),
                                    s.svar(kTxIqMinusB), e);
    };
    if (s.step()) return s.writeMib(TXIQ_MIB_LEVEL, 0, TXIQ_FLAGS_PHY);
    // From the seeds 0 and 255 with step 5, the first half measures at 5 and -5 with the second
    // correction at 255; the second half then measures at 260 and 250. Each position is measured
    // in two modes.
    if (s.step()) return s.run(calibSxkTxIqMeasure, x + h, y, 1);
    if (s.step()) {
        s.svar(kTxIqPlusA) = s.svar(kTxIqMagnitude);
        return s.run(calibSxkTxIqMeasure, x + h, y, 2);
    }
    if (s.step()) {
        s.svar(kTxIqPlusB) = s.svar(kTxIqMagnitude);
        return s.run(calibSxkTxIqMeasure, x - h, y, 1);
    }
    if (s.step()) {
        s.svar(kTxIqMinusA) = s.svar(kTxIqMagnitude);
        return s.run(calibSxkTxIqMeasure, x - h, y, 2);
    }
    if (s.step()) {
        // The last of the four magnitudes must be stored before interpolate() runs, because the
        // lambda takes all four from the script variables.
        s.svar(kTxIqMinusB) = s.svar(kTxIqMagnitude);
        s.svar(kTxIqFirst) = interpolate(x);
        return s.writeMib(TXIQ_MIB_LEVEL, 255, TXIQ_FLAGS_PHY);
    }
    if (s.step()) return s.run(calibSxkTxIqMeasure, x, y + h, 3);
    if (s.step()) {
        s.svar(kTxIqPlusA) = s.svar(kTxIqMagnitude);
        return s.run(calibSxkTxIqMeasure, x, y + h, 4);
    }
    if (s.step()) {
        s.svar(kTxIqPlusB) = s.svar(kTxIqMagnitude);
        return s.run(calibSxkTxIqMeasure, x, y - h, 3);
    }
    if (s.step()) {
        s.svar(kTxIqMinusA) = s.svar(kTxIqMagnitude);
        return s.run(calibSxkTxIqMeasure, x, y - h, 4);
    }
    if (s.step()) {
        s.svar(kTxIqMinusB) = s.svar(kTxIqMagnitude);
        s.svar(kTxIqSecond) = interpolate(y);
    }
    return s.end();
}

ULONG calibSxkTxIqMeasure(MCALIB_SLOT* slot) {
    enum : ULONG { kFirst, kSecond, kMode };
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    if (s.step()) return s.run(calibSxkTxIqApplyLo, CE_PARAM_NONE);
    if (s.step()) return s.writeMib(TXIQ_MIB_PHASE, s.param(kFirst), TXIQ_FLAGS_PHY);
    if (s.step()) return s.writeMib(TXIQ_MIB_GAIN, s.param(kSecond), TXIQ_FLAGS_PHY);
    // Modes 1 to 4 become 3, 5, 7 and 9, so bit 0 is set in each. This is written after both
    // corrections and before the read-backs.
    if (s.step()) return s.writeMib(TXIQ_MIB_MODE, 2 * s.param(kMode) + 1, TXIQ_FLAGS_PHY);
    if (s.step()) return s.readMib(TXIQ_MIB_READ_I, &s.var(kTxIqMeasI), TXIQ_FLAGS_READ);
    if (s.step()) return s.readMib(TXIQ_MIB_READ_Q, &s.var(kTxIqMeasQ), TXIQ_FLAGS_READ);
    if (s.step()) s.svar(kTxIqMagnitude) = calibTxIqMagnitude(s.var(kTxIqMeasI), s.var(kTxIqMeasQ));
    return s.end();
}

ULONG calibSxkTxIqApplyLo(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    if (s.step()) return s.readRadio(kSxkGainRegister, &s.var(kTxIqGainReadback));
    if (s.step()) {
        USHORT e = 0;
        // The mask keeps the gain index within the eight entries of a channel, whatever the upper
        // bits of the register hold.
        calibSxkTxIqGetLoEntry(slot, s.var(kTxIqChIndex) % kSxkChannels, s.var(kTxIqGainReadback) & kSxkLoGainMask, &e);
        // The entry holds two signed bytes, so 0xFE means -2. The low byte goes to bits 0 to 8 of
        // the word and the high byte to bits 9 to 17.
        const auto i = static_cast<ULONG>(mcalibSignExtendValue(e & 0xFF, 7));
        const auto q = static_cast<ULONG>(mcalibSignExtendValue(e >> 8, 7));
        return s.writeMib(TXIQ_MIB_LO0, mmacCeBuild2FieldValue(i, 0, TXIQ_LO_PAIR_FIELD_HI, q, TXIQ_LO_Q_LO, TXIQ_LO_Q_HI),
                          TXIQ_FLAGS_PHY);
    }
    return s.end();
}

// Four header bytes and five 4-byte pairs make 24 bytes. The descriptor points into scratch, so
// scratch must keep its contents until sendHc has taken the command. Without a context or slot
// data the old descriptor is left as it was.
void calibSxkTxIqBuildResultCmd(MCALIB_SLOT* slot) {
    CE_CONTEXT* ce = mmacCeContextOf(slot);
    const SXK_TXIQ_DATA* d = prvSxkData(slot);
    if (ce == nullptr || d == nullptr) return;
    const UCHAR header[CALIB_TXIQ_HEADER_BYTES] = {CALIB_TYPE_TX_IQ, 0, 1, 1};
    std::memcpy(ce->scratch, header, sizeof header);
    std::memcpy(ce->scratch + CALIB_TXIQ_HEADER_BYTES, d->results, sizeof d->results);
    ce->hcDescriptor = HOST_CMD{HC_CALIBRATION, CALIB_TXIQ_HEADER_BYTES + sizeof d->results, ce->scratch, 0, nullptr};
}

ULONG calibSxkTxIqInit(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (!s.ok() || slot->slotData == nullptr) return MCALIB_FAILED;
    if (s.step()) {
        calibSxkTxIqBuildResultCmd(slot);
        return s.sendHc();
    }
    return s.end();
}
