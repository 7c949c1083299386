// The Lynt TX IQ calibration: seven calibration channels, three chains (only
// chain 1 on the one-transmit-chain card), per chain a one-pass TX gain
// estimate and a secant search of the phase and Q-gain corrections, the 21
// pairs and gain records sent in two commands, all inside a calibration
// configuration bracket. The Feravo and Velnor scripts are this tree with
// their own variant; the measurement arithmetic is every family's.
#include <cstring>

#include "common/utilities/log.h"
#include "mmac/mmaccalibration/mmaccalibfixedpoint.h"
#include "mmac/mmaccalibration/mmaccalibscripts.h"
#include "mmac/mmaccalibration/mmaccalibtxiq.h"

// clang-format off
const LONG TXIQ_LOG1000_TABLE[160] = {-1, 0, 301, 477, 602, 698, 778, 845, 903, 954, 1000, 1041, 1079, 1113, 1146, 1176, 1204, 1230, 1255, 1278, 1301, 1322, 1342, 1361, 1380, 1397, 1414, 1431, 1447, 1462, 1477, 1491, 1505, 1518, 1531, 1544, 1556, 1568, 1579, 1591, 1602, 1612, 1623, 1633, 1643, 1653, 1662, 1672, 1681, 1690, 1698, 1707, 1716, 1724, 1732, 1740, 1748, 1755, 1763, 1770, 1778, 1785, 1792, 1799, 1806, 1812, 1819, 1826, 1832, 1838, 1845, 1851, 1857, 1863, 1869, 1875, 1880, 1886, 1892, 1897, 1903, 1908, 1913, 1919, 1924, 1929, 1934, 1939, 1944, 1949, 1954, 1959, 1963, 1968, 1973, 1977, 1982, 1986, 1991, 1995, 2000, 2004, 2008, 2012, 2017, 2021, 2025, 2029, 2033, 2037, 2041, 2045, 2049, 2053, 2056, 2060, 2064, 2068, 2071, 2075, 2079, 2082, 2086, 2089, 2093, 2096, 2100, 2103, 2107, 2110, 2113, 2117, 2120, 2123, 2127, 2130, 2133, 2136, 2139, 2143, 2146, 2149, 2152, 2155, 2158, 2161, 2164, 2167, 2170, 2173, 2176, 2178, 2181, 2184, 2187, 2190, 2193, 2195, 2198, 2201};
// Entry n is 1024 times log10(n), cut to an integer: entry 2 is 308, entry 10 is 1024 and entry
// 100 is 2048. Entry 0 is -1 because zero has no logarithm, and the last valid index is 166.
const LONG TXIQ_LOG1024_TABLE[167] = {-1, 0, 308, 488, 616, 715, 796, 865, 924, 977, 1024, 1066, 1105, 1140, 1173, 1204, 1233, 1259, 1285, 1309, 1332, 1353, 1374, 1394, 1413, 1431, 1448, 1465, 1481, 1497, 1512, 1527, 1541, 1554, 1568, 1581, 1593, 1605, 1617, 1629, 1640, 1651, 1662, 1672, 1682, 1692, 1702, 1712, 1721, 1730, 1739, 1748, 1757, 1765, 1773, 1782, 1790, 1798, 1805, 1813, 1820, 1828, 1835, 1842, 1849, 1856, 1863, 1869, 1876, 1882, 1889, 1895, 1901, 1908, 1914, 1920, 1925, 1931, 1937, 1943, 1948, 1954, 1959, 1965, 1970, 1975, 1980, 1986, 1991, 1996, 2001, 2006, 2010, 2015, 2020, 2025, 2029, 2034, 2039, 2043, 2048, 2052, 2056, 2061, 2065, 2069, 2073, 2078, 2082, 2086, 2090, 2094, 2098, 2102, 2106, 2110, 2114, 2117, 2121, 2125, 2129, 2132, 2136, 2140, 2143, 2147, 2150, 2154, 2157, 2161, 2164, 2168, 2171, 2174, 2178, 2181, 2184, 2188, 2191, 2194, 2197, 2200, 2203, 2207, 2210, 2213, 2216, 2219, 2222, 2225, 2228, 2231, 2234, 2237, 2240, 2242, 2245, 2248, 2251, 2254, 2257, 2259, 2262, 2265, 2268, 2270, 2273};
// clang-format on

namespace {

// Readings are 24 bits wide, so bit 23 is their sign.
constexpr ULONG kLnqReadSign = 23;
constexpr ULONG kLnqPassCount = 2, kLnqStep = 10;
// Six bytes per entry and twelve entries per channel make 72 bytes per channel in the LO table.
constexpr ULONG kLnqLoEntryBytes = 6, kLnqLoPerChannel = 12;
constexpr ULONG kLnqFineMask = 0xF;
constexpr ULONG kLnqGainCmdAt = 128;  // the gain command's place in scratch, after the results command
constexpr ULONG kLnqResultBytes = CALIB_TXIQ_HEADER_BYTES + LNQ_TXIQ_ENTRIES * sizeof(LNQ_TXIQ_RESULT);
constexpr ULONG kLnqGainBytes = CALIB_TXIQ_HEADER_BYTES + LNQ_TXIQ_ENTRIES * sizeof(LNQ_TXIQ_GAIN);
// A header of 4 plus 21 pairs of 4 bytes is 88, and 4 plus 21 records of 2 bytes is 46. The gain
// command starts at 128 and ends at 174, so the two do not overlap in scratch.
static_assert(kLnqResultBytes == 88 && kLnqGainBytes == 46 && kLnqGainCmdAt + kLnqGainBytes <= CE_SCRATCH_BYTES);
// The calibration configuration's words (offsets in the payload) by start flag.
constexpr ULONG kLnqConfigAt[] = {20, 24, 44, 48};
// Matched by position with kLnqConfigAt: offset 24 goes from 0 at the start to 511 at the end,
// offset 48 from 8 to 0, and the other two hold the same value both times.
constexpr ULONG kLnqConfigStart[] = {511, 0, 8, 8}, kLnqConfigEnd[] = {511, 511, 8, 0};
constexpr ULONG kLnqConfigAt32 = 32;
// The gain search: target slope and tolerance, the small-slope bound.
constexpr LONG kLnqTarget = 50000, kLnqTolerance = 12500, kLnqNoSignal = 312;
// The ratio limit is the last index of the 160-entry log table. With factor 5 and divisor 1000 a
// table entry becomes 5 times log10 of the ratio, cut to an integer.
constexpr ULONG kLnqRatioMax = 159, kLnqLogDivisor = 1000, kLnqLogFactor = 5;
constexpr ULONG kLnqMarkerSetup = 0x4B4B4B, kLnqMarkerUp = 67, kLnqMarkerUpWord = 0x434343,
                kLnqMarkerDownWord = 0x525252;
// Bit position of each chain's field: 9 bits apart in the phase word, 10 bits apart in the gain
// word.
constexpr ULONG kLnqFieldFirst[TXIQ_CHAINS] = {0, 9, 18}, kLnqFieldSecond[TXIQ_CHAINS] = {0, 10, 20};
constexpr USHORT kLnqTxGainRegister[TXIQ_CHAINS] = {6, 8, 9};
constexpr ULONG kLnqRouteC[TXIQ_CHAINS] = {10, 20, 33}, kLnqRouteC1x2 = 17;
constexpr ULONG kLnqRouteA[TXIQ_CHAINS] = {1, 2, 4}, kLnqRouteB[TXIQ_CHAINS] = {1, 2, 0};
constexpr ULONG kLnqRouteA1x2 = 2, kLnqRouteB1x2 = 0;
constexpr ULONG kLnqChainSelectBase = 0x48;
constexpr USHORT kLnqChainSelectRegister = 5;
constexpr ULONG kLnqBit7 = 0x80, kLnqBelowBit7 = 0x7F;

// The MIB set-up block (the band-dependent 0xD211 and 0xD210 filled in per variant).
constexpr ULONG kLnqSetupPairs = 16, kLnqSetupD211 = 2, kLnqSetupD210 = 3;
// Matched by index with kLnqSetupValues. A variant writes just the leading setupCount pairs, and
// entries 2 and 3 take the band's values, so the order must not change.
constexpr USHORT kLnqSetupIds[kLnqSetupPairs] = {0xD204, 0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B,
                                                 0x8000, 0xD205, 0xD20B, 0xD212, 0xD213, 0xD214, 0x4304, 0xD270};
constexpr ULONG kLnqSetupValues[kLnqSetupPairs] = {0, 1, 0, 7, 0x1F6800FF, 3, 2, 3, 3, 0, kLnqMarkerSetup, 0, 0, 0, 0x3FF, 0};
constexpr ULONG kLnqRadioPairs = 11;
constexpr USHORT kLnqRadioIds[kLnqRadioPairs] = {181, 282, 385, 4, 15, 6, 8, 9, 10, 11, 12};
constexpr USHORT kLnqRadioValues[kLnqRadioPairs] = {0, 0, 0, 44, 1, 21, 21, 21, 1, 1, 1};
// The band registers, by band flag.
constexpr USHORT kLnqBandFirst[2] = {131, 146}, kLnqBandSecond[2] = {232, 247}, kLnqBandThird[2] = {334, 349};
// The saved values lie in the order of this list, which serves both saving and restoring. Each id
// of kLnqSetupIds is in it, so an id added to the set-up has to be added here too.
constexpr USHORT kLnqSaveMib0[LNQ_TXIQ_MIB0] = {0xD21C, 0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203,
                                                0xD21B, 0xD20B, 0x8000, 0xD205, 0xD212, 0xD213, 0xD214,
                                                0x4304, 0xD206, 0xD207, 0xD204, 0xD270};
constexpr USHORT kLnqSaveMib1[LNQ_TXIQ_MIB1] = {0, 1, 2};
// Holds the band registers of both bands, because one save covers channels of either band.
constexpr USHORT kLnqSaveRadio[LNQ_TXIQ_RADIO] = {181, 282, 385, 5, 4, 6, 8, 9, 10, 11, 12, 131, 146, 232, 247, 334, 349, 15};

// Locals.
enum : ULONG { kLnqOneByTwo, kLnqValue };
// Numbers of script locals. Values needed after a script has returned and been entered again live
// there and not in C++ locals.
enum : ULONG { kGainF, kGainC, kGainG, kGainLow, kGainHigh, kGainSlope, kGainRatio, kGainK, kGainOneByTwo };
enum : ULONG { kLoBytes = 0 };  // six sign-extended bytes, then three combined words
enum : ULONG { kLoWords = 6 };

LNQ_TXIQ_DATA* prvLnqData(MCALIB_SLOT* slot) { return static_cast<LNQ_TXIQ_DATA*>(slot->slotData); }

// Turns a ratio into gain steps: ratio 4 gives 602 * 5 / 1000 = 3. The ratio must be 1 to 159,
// since entry 0 is -1 and would become huge as unsigned.
ULONG prvLnqLog(ULONG ratio) { return static_cast<ULONG>(TXIQ_LOG1000_TABLE[ratio]) * kLnqLogFactor / kLnqLogDivisor; }

ULONG prvLnqClampRatio(ULONG ratio) {
    if (ratio < kLnqRatioMax + 1) return ratio;
    return kLnqRatioMax;
}

}  // namespace

// ---- The arithmetic every family's search uses ----------------------------------------------------

LONG calibTxIqMagnitude(ULONG a, ULONG b) {
    MCALIB_INT64 x{}, y{}, xx{}, yy{}, sum{};
    // 0xFFFFFF becomes -1 here. A square can reach 2 to the 46th, hence the 64-bit arithmetic that
    // follows.
    mcalib64FromS32(mcalibSignExtendValue(a & 0xFFFFFF, kLnqReadSign), &x);
    mcalib64FromS32(mcalibSignExtendValue(b & 0xFFFFFF, kLnqReadSign), &y);
    mcalib64Mul(&x, &x, &xx);
    mcalib64Mul(&y, &y, &yy);
    mcalib64Add(&xx, &yy, &sum);
    ULONG out = 0;
    mcalibScaledSqrt64(sum.low, sum.high, 1, &out);
    return static_cast<LONG>(out);
}

// Treats the difference between the two modes as a line through the points e + h and e - h and
// returns where it crosses zero. With h = 10, pa = 30, pb = 10, ma = 10 and mb = 20 the
// differences are 20 and -10, and the correction 10 * 10 / 30 = 3.33 rounds to 3, giving e - 3.
LONG calibTxIqInterpolate(LONG h, LONG pa, LONG pb, LONG ma, LONG mb, LONG e) {
    MCALIB_INT64 a{}, b{}, c{}, d{}, dp{}, dm{}, num{}, den{}, q7{}, t{};
    mcalib64FromS32(pa, &a);
    mcalib64FromS32(pb, &b);
    mcalib64FromS32(ma, &c);
    mcalib64FromS32(mb, &d);
    mcalib64Sub(&a, &b, &dp);
    mcalib64Sub(&c, &d, &dm);
    mcalib64Sub(&dp, &dm, &den);
    // Equal differences at both points give no slope, so the old value stays and a division by
    // zero is avoided.
    if (den.low == 0 && den.high == 0) return e;  // pa + mb = ma + pb
    mcalib64Add(&dp, &dm, &t);
    MCALIB_INT64 scale{};
    // Seven fractional bits are carried through the division for the rounding. The product is a
    // 32-bit one, so h must stay below 2 to the 24th.
    mcalib64FromS32(h * 128, &scale);
    mcalib64Mul(&t, &scale, &num);
    mcalib64Div(&num, &den, &q7);
    // Rounded to the integer, halves away from zero.
    const bool negative = static_cast<LONG>(q7.high) < 0;
    // The rounding works on the size alone: -192, which is -1.5, becomes 192, plus 64 is 256,
    // shifted is 2, and the sign comes back as -2.
    if (negative) mcalib64Neg(&q7);
    MCALIB_INT64 half{}, r{};
    mcalib64FromS32(64, &half);
    mcalib64Add(&q7, &half, &t);
    mcalib64Shr(&t, 7, &r);
    if (negative) mcalib64Neg(&r);
    MCALIB_INT64 ev{}, out{};
    mcalib64FromS32(e, &ev);
    mcalib64Sub(&ev, &r, &out);
    MCALIB_INT64 lo{}, hi{};
    mcalib64FromS32(-0x7FFFFFFF - 1, &lo);
    mcalib64FromS32(0x7FFFFFFF, &hi);
    // Clamped while still in 64 bits; a plain cast would wrap a result outside the 32-bit range.
    if (mcalib64Compare(&out, &lo) < 0) return -0x7FFFFFFF - 1;
    if (mcalib64Compare(&out, &hi) > 0) return 0x7FFFFFFF;
    return static_cast<LONG>(out.low);
}

// Saturates to the 16 bits of the result record: 40000 is stored as 32767 and not wrapped to a
// negative value.
int16_t calibTxIqStoreValue(LONG v) {
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<int16_t>(v);
}

// Issues the save or the restore of one register area. With yielded at 1 an access was started and
// the calling script must return this function's value; at 0 nothing was due and the script goes
// on to its next step.
ULONG calibTxIqSaveStep(CeScript& s, ULONG mode, ULONG area, const USHORT* ids, PVOID values, ULONG count,
                        ULONG flagByte, ULONG* yielded) {
    MCALIB_SLOT* slot = s.slot();
    const bool radio = area == CE_RADIO_SAVE_AREA;
    *yielded = 0;
    if (mode & CE_MODE_SAVE) {
        if (slot->savedFlag[area]) return 0;  // the values found before an earlier, unfinished run stay
        *yielded = 1;
        return radio ? s.readRadios(ids, static_cast<USHORT*>(values), count, mode)
                     : s.readMibs(ids, static_cast<ULONG*>(values), count, flagByte, mode);
    }
    // Nothing saved, nothing to put back.
    if (!slot->savedFlag[area]) return 0;
    // The flag drops before the write-back is issued, because nothing later in the restore clears
    // it: calibTxIqSavedStep acts on a save alone.
    if (radio)
        mmacCeClearRadioSavedFlag(slot);
    else
        mmacCeClearSavedFlag(slot, area);
    *yielded = 1;
    return radio ? s.writeRadios(ids, static_cast<const USHORT*>(values), count, mode)
                 : s.writeMibs(ids, static_cast<const ULONG*>(values), count, flagByte, mode);
}

// Runs as a step of its own after the read, so the area counts as saved once the values are there
// and not when the read is merely issued.
void calibTxIqSavedStep(CeScript& s, ULONG mode, ULONG area) {
    if (!(mode & CE_MODE_SAVE)) return;
    if (area == CE_RADIO_SAVE_AREA)
        mmacCeSetRadioSavedFlag(s.slot());
    else
        mmacCeSetSavedFlag(s.slot(), area);
}

// The output is zeroed first, so missing LO data or an offset too far out gives zeros.
void calibTxIqLoBytes(MCALIB_SLOT* slot, ULONG offset, UCHAR* out, ULONG bytes) {
    std::memset(out, 0, bytes);
    const auto* lo = static_cast<const UCHAR*>(mmacCeGetOtherCalibData(slot, TXIQ_LO_SLOT));
    // Written as a subtraction so that a large offset cannot overflow a sum; bytes must not be
    // larger than MCALIB_SLOT_DATA_BYTES.
    if (lo == nullptr || offset > MCALIB_SLOT_DATA_BYTES - bytes) return;
    std::memcpy(out, lo + offset, bytes);
}

// Channel index 2 with gain index 3 is entry 27, which starts 162 bytes after the table's
// beginning.
ULONG calibLyntTxIqGetLoEntry(MCALIB_SLOT* slot, ULONG channelIndex, ULONG gainIndex, UCHAR out[6]) {
    calibTxIqLoBytes(slot, CALIB_LO_TABLE_AT + (kLnqLoPerChannel * channelIndex + gainIndex) * kLnqLoEntryBytes, out,
                     kLnqLoEntryBytes);
    return 0;
}

// ---- The script tree -----------------------------------------------------------------------------

ULONG lnqTxIqTop(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v) {
    // A return from an s.step() block hands control back while the access or called script runs,
    // and the next entry goes on behind it. C++ locals are rebuilt on each entry, so lasting state
    // is kept in s.var and s.local.
    CeScript s(slot);
    if (!s.ok() || slot->slotData == nullptr) return MCALIB_FAILED;
    const bool feravo = v.kind == kLnqKindFeravo;
    if (s.step()) s.ce()->restoreScript = v.saveRestore;
    if (s.step()) return s.run(v.calibConfig, 1);
    if (s.step()) {
        s.var(kTxIqPassCount) = kLnqPassCount;
        s.var(kTxIqStep) = kLnqStep;
        return s.run(v.saveRestore, CE_MODE_SAVE);
    }
    if (s.step()) return s.fem(0);
    if (!feravo && s.step()) return s.isVln1x2(&s.local(kLnqOneByTwo));
    // Feravo starts at the last index, so its loop makes a single pass.
    if (s.step()) s.var(kTxIqChIndex) = feravo ? LNQ_TXIQ_CHANNELS - 1 : 0;
    if (s.block()) {
        while (s.loop(s.var(kTxIqChIndex) <= LNQ_TXIQ_CHANNELS - 1)) {
            if (s.step()) {
                s.var(kTxIqChannel) = v.channels[s.var(kTxIqChIndex) % LNQ_TXIQ_CHANNELS];
                // Channels above 14 belong to the 5 GHz band, which is flag 1.
                s.var(kTxIqBand) = s.var(kTxIqChannel) > 14 ? 1 : 0;
                if (!feravo) return s.tune(s.var(kTxIqBand), s.var(kTxIqChannel), 0);
            }
            if (s.block()) {
                // Feravo tunes and calibrates on 2.4 GHz only.
                if (s.branch(!feravo || s.var(kTxIqBand) == 0)) {
                    if (feravo && s.step()) return s.tune(s.var(kTxIqBand), s.var(kTxIqChannel), 0);
                    if (s.step()) s.var(kTxIqChain) = 0;
                    if (s.block()) {
                        while (s.loop(s.var(kTxIqChain) <= TXIQ_CHAINS - 1)) {
                            if (s.block()) {
                                const ULONG chain = s.var(kTxIqChain);
                                // Feravo calibrates chain 0 alone. The others calibrate each
                                // chain, or just chain 1 when the card was found to have one
                                // transmit chain.
                                const bool calibrated = feravo ? chain == 0 : s.local(kLnqOneByTwo) == 0 || chain == 1;
                                if (s.branch(calibrated)) {
                                    if (s.step()) return s.run(v.setupMib, CE_PARAM_NONE);
                                    if (s.step()) return s.run(v.setupRadio, CE_PARAM_NONE);
                                    if (s.step()) {
                                        // Each chain starts its search from the same point and not
                                        // from the previous chain's result.
                                        s.svar(kTxIqFirst) = 0;
                                        s.svar(kTxIqSecond) = TXIQ_SECOND_START;
                                        return s.run(v.findTxGain, CE_PARAM_NONE);
                                    }
                                    // Needs the gain and the marker that findTxGain left in the
                                    // script variables, so it has to come after it.
                                    if (s.step()) return s.run(v.channel, s.var(kTxIqChIndex));
                                }
                                s.leave();
                            }
                            // The counter moves on only after update() has accepted the pass; a
                            // refusal ends the script as failed.
                            if (!s.update()) return s.fail();
                            s.var(kTxIqChain) += 1;
                        }
                    }
                }
                s.leave();
            }
            if (!s.update()) return s.fail();
            s.var(kTxIqChIndex) += 1;
        }
    }
    // Sent once, after the last channel. Entries of skipped chains go out as they stand in the
    // slot data.
    if (s.step()) return s.run(v.init, CE_PARAM_NONE);
    if (s.step()) return s.run(v.saveRestore, CE_MODE_RESTORE);
    // Comes after the restore, so the registers are put back while the calibration configuration
    // is still in force.
    if (s.step()) return s.run(v.calibConfig, 0);
    return s.end();
}

ULONG lnqTxIqCalibConfig(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    if (s.step()) {
        CE_CONTEXT* ce = s.ce();
        // Payload offsets not written below go out as zero and not as leftovers of an earlier
        // command.
        std::memset(ce->hcPayload, 0, sizeof ce->hcPayload);
        const ULONG* values = s.param(0) ? kLnqConfigStart : kLnqConfigEnd;
        for (ULONG i = 0; i < sizeof kLnqConfigAt / sizeof kLnqConfigAt[0]; ++i)
            std::memcpy(ce->hcPayload + kLnqConfigAt[i], &values[i], sizeof(ULONG));
        std::memcpy(ce->hcPayload + kLnqConfigAt32, &v.configOffset32, sizeof(ULONG));
        return s.calibConfig();
    }
    return s.end();
}

// The same steps serve saving and restoring, with the mode as the one difference. Each area has
// one step for the access and one for its flag.
ULONG lnqTxIqSaveRestore(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v) {
    CeScript s(slot);
    LNQ_TXIQ_DATA* d = prvLnqData(slot);
    if (!s.ok() || d == nullptr) return MCALIB_FAILED;
    const ULONG mode = s.param(0);
    ULONG yielded = 0;
    if (s.step()) {
        const ULONG r = calibTxIqSaveStep(s, mode, 0, kLnqSaveMib0, d->mib0, v.mib0Count, TXIQ_FLAGS_PHY, &yielded);
        if (yielded) return r;
    }
    if (s.step()) calibTxIqSavedStep(s, mode, 0);
    if (s.step()) {
        const ULONG r = calibTxIqSaveStep(s, mode, 1, kLnqSaveMib1, d->mib1, LNQ_TXIQ_MIB1, TXIQ_FLAGS_ROUTE, &yielded);
        if (yielded) return r;
    }
    if (s.step()) calibTxIqSavedStep(s, mode, 1);
    if (s.step()) {
        const ULONG r = calibTxIqSaveStep(s, mode, CE_RADIO_SAVE_AREA, kLnqSaveRadio, d->radio, LNQ_TXIQ_RADIO, 0, &yielded);
        if (yielded) return r;
    }
    if (s.step()) calibTxIqSavedStep(s, mode, CE_RADIO_SAVE_AREA);
    return s.end();
}

ULONG lnqTxIqSetupMib(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    if (s.step()) return s.writeMib(0, 0, TXIQ_FLAGS_ROUTE);
    if (s.step()) return s.writeMib(1, 0, TXIQ_FLAGS_ROUTE);
    if (s.step()) return s.writeMib(TXIQ_MIB_ROUTE_C, kLnqRouteC[0], TXIQ_FLAGS_ROUTE);
    if (s.step()) {
        // Remembers the marker that the pairs below write to 0xD20B. lnqTxIqChannel records its
        // low byte, 0x4B, unless the gain search puts another marker here.
        s.var(kTxIqMarker) = kLnqMarkerSetup;
        // A copy is patched, so the shared table stays the same for each variant and band.
        ULONG values[kLnqSetupPairs];
        std::memcpy(values, kLnqSetupValues, sizeof values);
        const ULONG band = s.var(kTxIqBand) ? 1 : 0;
        values[kLnqSetupD211] = v.d211[band];
        values[kLnqSetupD210] = v.d210[band];
        return s.writeMibs(kLnqSetupIds, values, v.setupCount, TXIQ_FLAGS_PHY);
    }
    return s.end();
}

ULONG lnqTxIqSetupRadio(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    const ULONG band = s.var(kTxIqBand) ? 1 : 0;
    const USHORT bandRegister[3] = {kLnqBandFirst[band], kLnqBandSecond[band], kLnqBandThird[band]};
    // Has to outlast the return between reading a register and writing it back changed.
    ULONG& value = s.local(kLnqValue);
    // Lynt handles the first band register before the main list and the other two after it. Bit 7
    // of the first is set on 5 GHz and cleared on 2.4 GHz.
    if (v.kind == kLnqKindLynt && s.block()) {
        if (s.branch(band == 1)) {
            if (s.step()) return s.readRadio(bandRegister[0], &value);
            if (s.step()) return s.writeRadio(bandRegister[0], value | kLnqBit7);
        } else {
            if (s.step()) return s.readRadio(bandRegister[0], &value);
            // The mask keeps bits 0 to 6, so anything above bit 7 is cleared as well.
            if (s.step()) return s.writeRadio(bandRegister[0], value & kLnqBelowBit7);
        }
        s.leave();
    }
    if (s.step()) return s.writeRadios(kLnqRadioIds, kLnqRadioValues, kLnqRadioPairs);
    // One bit per chain joins the base: chain 0 gives 0x49, chain 1 gives 0x4A and chain 2 gives
    // 0x4C.
    if (s.step()) return s.writeRadio(kLnqChainSelectRegister, kLnqChainSelectBase | (1u << (s.var(kTxIqChain) % TXIQ_CHAINS)));
    if (v.kind == kLnqKindLynt) {
        for (ULONG r = 1; r < 3; ++r) {
            if (s.step()) return s.readRadio(bandRegister[r], &value);
            if (s.step()) return s.writeRadio(bandRegister[r], value & kLnqBelowBit7);
        }
    } else if (v.kind == kLnqKindFeravo) {
        for (ULONG r = 0; r < 3; ++r)
            if (s.step()) return s.writeRadio(bandRegister[r], 0);
    } else if (s.block()) {
        // Velnor: all three read, bit 7 set on 2.4 GHz and cleared on 5 GHz.
        if (s.branch(band != 1)) {
            for (ULONG r = 0; r < 3; ++r) {
                if (s.step()) return s.readRadio(bandRegister[r], &value);
                if (s.step()) return s.writeRadio(bandRegister[r], value | kLnqBit7);
            }
        } else {
            for (ULONG r = 0; r < 3; ++r) {
                if (s.step()) return s.readRadio(bandRegister[r], &value);
                if (s.step()) return s.writeRadio(bandRegister[r], value & kLnqBelowBit7);
            }
        }
        s.leave();
    }
    return s.end();
}

// Measures the magnitude at a low and a high level with a starting gain, takes the difference as
// the slope, and moves the gain to bring the slope near kLnqTarget. This is one correction from
// one measurement; the new slope is not measured again.
ULONG lnqTxIqFindTxGain(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    // f is the fine part and c the coarse part of the gain word 16 * c + f. As references into
    // script storage, changes to them outlast a return.
    LONG& f = s.slocal(kGainF);
    LONG& c = s.slocal(kGainC);
    LONG& slope = s.slocal(kGainSlope);
    const ULONG chain = s.var(kTxIqChain) % TXIQ_CHAINS;
    const ULONG channel = s.var(kTxIqChannel);
    const bool high = channel > 14;
    if (s.step()) {
        switch (v.kind) {
            case kLnqKindLynt: f = 0, c = 0; break;
            case kLnqKindFeravo: c = 0, f = high ? 2 : 1; break;
            // On 5 GHz this starts from the gain word 16 * 3 + 2 = 50, on 2.4 GHz from 18.
            case kLnqKindVelnor: f = 2, c = high ? 3 : 1; break;
        }
        s.local(kGainG) = static_cast<ULONG>(16 * c + f);
    }
    if (s.step()) return s.writeRadio(kLnqTxGainRegister[chain], s.local(kGainG));
    // The LO correction is looked up by the gain, so it is applied again whenever a new gain is to
    // be measured.
    if (s.step()) return s.run(v.applyLo, s.local(kGainG));
    if (s.step()) return s.writeMib(TXIQ_MIB_GAIN, TXIQ_LEVEL_LOW, TXIQ_FLAGS_PHY);
    if (s.step()) return s.writeMib(TXIQ_MIB_PHASE, 0, TXIQ_FLAGS_PHY);
    if (s.step()) return s.run(v.selectChain, chain, 4, 255);
    if (s.step()) return s.readMib(TXIQ_MIB_READ_I, &s.var(kTxIqMeasI), TXIQ_FLAGS_READ);
    if (s.step()) return s.readMib(TXIQ_MIB_READ_Q, &s.var(kTxIqMeasQ), TXIQ_FLAGS_READ);
    if (s.step()) {
        s.slocal(kGainLow) = calibTxIqMagnitude(s.var(kTxIqMeasI), s.var(kTxIqMeasQ));
        return s.writeMib(TXIQ_MIB_GAIN, TXIQ_LEVEL_HIGH, TXIQ_FLAGS_PHY);
    }
    if (s.step()) return s.writeMib(TXIQ_MIB_PHASE, 0, TXIQ_FLAGS_PHY);
    if (s.step()) return s.run(v.selectChain, chain, 4, 255);
    if (s.step()) return s.readMib(TXIQ_MIB_READ_I, &s.var(kTxIqMeasI), TXIQ_FLAGS_READ);
    if (s.step()) return s.readMib(TXIQ_MIB_READ_Q, &s.var(kTxIqMeasQ), TXIQ_FLAGS_READ);
    if (s.step()) {
        s.slocal(kGainHigh) = calibTxIqMagnitude(s.var(kTxIqMeasI), s.var(kTxIqMeasQ));
        slope = s.slocal(kGainHigh) - s.slocal(kGainLow);
    }
    if (v.kind == kLnqKindLynt && s.step()) {
        // Compared as unsigned, so this takes slopes from 0 to 311. A negative slope turns into a
        // large number and is left to the next step.
        if (static_cast<ULONG>(slope) < static_cast<ULONG>(kLnqNoSignal)) c += 1;
    }
    // A negative slope means the high level gave the smaller magnitude. No ratio can be taken from
    // that, so a fixed gain is used, and both scaling branches below are passed by.
    if (s.step() && slope < 0) {
        switch (v.kind) {
            case kLnqKindLynt:
                LOG_TRACE();
                if (high && chain == 0)
                    c = 1, f = 6;
                else
                    c = 0, f = 0;
                break;
            case kLnqKindFeravo:
                LOG_TRACE();
                f = 5, c = high ? 2 : 0;
                break;
            case kLnqKindVelnor: f = 3, c = high ? 2 : 0; break;
        }
    }
    if (s.block()) {
        // Below 37500 the gain goes up, above 62500 it goes down, and in between these branches
        // leave it alone. Leaving out slope 0 also avoids dividing by it.
        if (s.branch(slope > 0 && slope < kLnqTarget - kLnqTolerance)) {
            if (s.step()) {
                // A slope of 10000 gives ratio 5, whose table entry 698 becomes k = 3, so f rises
                // by 3.
                ULONG ratio = static_cast<ULONG>(kLnqTarget / slope);
                if (ratio >= kLnqRatioMax + 1) LOG_TRACE();
                ratio = prvLnqClampRatio(ratio);
                s.local(kGainRatio) = ratio;
                s.local(kGainK) = prvLnqLog(ratio);
                f += static_cast<LONG>(s.local(kGainK));
                // 67 is 0x43, the byte repeated in the word written next, so the gain record and
                // the register carry the same marker.
                s.var(kTxIqMarker) = kLnqMarkerUp;
                return s.writeMib(TXIQ_MIB_MARKER, kLnqMarkerUpWord, TXIQ_FLAGS_PHY);
            }
            if (s.step()) {
                switch (v.kind) {
                    case kLnqKindLynt:
                        // Lynt comes here with f = k, so 11 is reached just at the top ratio of
                        // 159; a coarse setting with f = 8 then takes its place.
                        if (static_cast<ULONG>(f) >= 11) f = 8, c = (chain != 0 || !high) ? 1 : 2;
                        break;
                    case kLnqKindFeravo:
                        // Feravo is held at 11, while Velnor below drops back to 5 once it is past
                        // 10.
                        if (static_cast<ULONG>(f) > 11) f = 11;
                        break;
                    case kLnqKindVelnor:
                        if (static_cast<ULONG>(f) > 10) f = 5;
                        break;
                }
            }
        }
        s.leave();
    }
    if (s.block()) {
        if (s.branch(slope > kLnqTarget + kLnqTolerance)) {
            if (s.step()) {
                ULONG ratio = static_cast<ULONG>(slope / kLnqTarget);
                if (ratio >= kLnqRatioMax + 1) LOG_TRACE();
                ratio = prvLnqClampRatio(ratio);
                const ULONG k = prvLnqLog(ratio);
                s.local(kGainRatio) = ratio;
                s.local(kGainK) = k;
                if (v.kind == kLnqKindLynt) {
                    // Lynt turns the gain down for chain 0 on 5 GHz alone; in the other cases c
                    // and f stay as they are.
                    if (chain == 0 && high) {
                        c = 0;
                        if (k < 3) {
                            f = 11 - static_cast<LONG>(k);
                            return s.writeMib(TXIQ_MIB_MARKER, kLnqMarkerDownWord, TXIQ_FLAGS_PHY);
                        }
                        f = 14 - static_cast<LONG>(k);
                    }
                } else {
                    // A slope of 200000 gives ratio 4 and k = 3; Velnor's starting f of 2 would
                    // fall to -1 and becomes 1.
                    f -= static_cast<LONG>(k);
                    if (f < 0) f = 1;
                }
            }
        }
        s.leave();
    }
    if (s.step()) s.local(kGainG) = static_cast<ULONG>(16 * c + f);
    if (s.step()) return s.writeRadio(kLnqTxGainRegister[chain], s.local(kGainG));
    // The card type changes the route of chain 1 alone, so the other chains skip the question.
    if (s.step() && chain == 1 && v.kind != kLnqKindFeravo) return s.isVln1x2(&s.local(kGainOneByTwo));
    if (s.step()) {
        const ULONG route = chain == 1 ? (s.local(kGainOneByTwo) ? kLnqRouteC1x2 : kLnqRouteC[1]) : kLnqRouteC[chain];
        return s.writeMib(TXIQ_MIB_ROUTE_C, route, TXIQ_FLAGS_ROUTE);
    }
    // Published for lnqTxIqMeasure, which picks the LO entry by it, and for the gain record that
    // lnqTxIqChannel stores.
    if (s.step()) s.var(kTxIqGain) = s.local(kGainG);
    return s.end();
}

// Searches the second correction once and then the first in kTxIqPassCount passes, each starting
// from the value the last one left.
ULONG lnqTxIqChannel(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v) {
    CeScript s(slot);
    LNQ_TXIQ_DATA* d = prvLnqData(slot);
    if (!s.ok() || d == nullptr) return MCALIB_FAILED;
    if (s.step()) {
        s.var(kTxIqChIndex) = s.param(0);
        return s.run(v.searchSecond, CE_PARAM_NONE);
    }
    if (s.step()) s.var(kTxIqPass) = 0;
    if (s.block()) {
        while (s.loop(s.var(kTxIqPass) < s.var(kTxIqPassCount))) {
            if (s.step()) return s.run(v.searchFirst, CE_PARAM_NONE);
            if (!s.update()) return s.fail();
            s.var(kTxIqPass) += 1;
        }
    }
    if (s.step()) {
        // Three entries per channel: channel index 2 with chain 1 is entry 7 of the 21.
        const ULONG e = (s.var(kTxIqChIndex) % LNQ_TXIQ_CHANNELS) * TXIQ_CHAINS + s.var(kTxIqChain) % TXIQ_CHAINS;
        d->results[e] = {calibTxIqStoreValue(s.svar(kTxIqFirst)), calibTxIqStoreValue(s.svar(kTxIqSecond))};
        d->gains[e] = {static_cast<UCHAR>(s.var(kTxIqGain)), static_cast<UCHAR>(s.var(kTxIqMarker))};
    }
    return s.end();
}

// The two magnitudes at value + h and at value - h, in the axis' two modes.
ULONG lnqTxIqSearch(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v, bool first) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    // Read again on each entry. Neither correction changes before the last step, so the four
    // measuring points stay the same throughout.
    const LONG x = s.svar(kTxIqFirst), y = s.svar(kTxIqSecond), h = s.svar(kTxIqStep);
    const ULONG modeA = first ? 1 : 3, modeB = first ? 2 : 4, level = first ? 0 : 255;
    const LONG xp = first ? x + h : x, xm = first ? x - h : x, yp = first ? y : y + h, ym = first ? y : y - h;
    if (s.step()) return s.run(v.measure, xp, yp, modeA, level);
    // Each step first puts away the magnitude of the measurement before it, since the next
    // measurement overwrites it.
    if (s.step()) {
        s.svar(kTxIqPlusA) = s.svar(kTxIqMagnitude);
        return s.run(v.measure, xp, yp, modeB, level);
    }
    if (s.step()) {
        s.svar(kTxIqPlusB) = s.svar(kTxIqMagnitude);
        return s.run(v.measure, xm, ym, modeA, level);
    }
    if (s.step()) {
        s.svar(kTxIqMinusA) = s.svar(kTxIqMagnitude);
        return s.run(v.measure, xm, ym, modeB, level);
    }
    if (s.step()) {
        s.svar(kTxIqMinusB) = s.svar(kTxIqMagnitude);
        LONG& value = first ? s.svar(kTxIqFirst) : s.svar(kTxIqSecond);
        value = calibTxIqInterpolate(h, s.svar(kTxIqPlusA), s.svar(kTxIqPlusB), s.svar(kTxIqMinusA),
                                     s.svar(kTxIqMinusB), first ? x : y);
    }
    return s.end();
}

// Puts both corrections and the LO correction in place before the chain is selected, then reads
// the two halves and reduces them to a magnitude. The caller must fetch kTxIqMagnitude before it
// measures again.
ULONG lnqTxIqMeasure(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v) {
    enum : ULONG { kFirst, kSecond, kMode, kLevel };
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    const ULONG chain = s.var(kTxIqChain) % TXIQ_CHAINS;
    // A value of 5 on chain 2 is written as 5 << 18, with zeros in the lower chains' fields.
    if (s.step()) return s.writeMib(TXIQ_MIB_PHASE, s.param(kFirst) << kLnqFieldFirst[chain], TXIQ_FLAGS_PHY);
    if (s.step()) return s.writeMib(TXIQ_MIB_GAIN, s.param(kSecond) << kLnqFieldSecond[chain], TXIQ_FLAGS_PHY);
    if (s.step()) return s.run(v.applyLo, s.var(kTxIqGain));
    if (s.step()) return s.run(v.selectChain, chain, s.param(kMode), s.param(kLevel));
    if (s.step()) return s.readMib(TXIQ_MIB_READ_I, &s.var(kTxIqMeasI), TXIQ_FLAGS_READ);
    if (s.step()) return s.readMib(TXIQ_MIB_READ_Q, &s.var(kTxIqMeasQ), TXIQ_FLAGS_READ);
    if (s.step()) s.svar(kTxIqMagnitude) = calibTxIqMagnitude(s.var(kTxIqMeasI), s.var(kTxIqMeasQ));
    return s.end();
}

ULONG lnqTxIqSelectChain(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v) {
    enum : ULONG { kChain, kMode, kLevel };
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    const ULONG chain = s.param(kChain) % TXIQ_CHAINS;
    // Not yet answered in the entry that asks the question below; the later entries, which do the
    // writes, read the answer here.
    const bool one = s.local(kLnqOneByTwo) != 0;
    if (v.kind != kLnqKindFeravo && s.step()) return s.isVln1x2(&s.local(kLnqOneByTwo));
    if (s.step()) return s.writeMib(TXIQ_MIB_ROUTE_A, one ? kLnqRouteA1x2 : kLnqRouteA[chain], TXIQ_FLAGS_PHY);
    if (s.step()) return s.writeMib(TXIQ_MIB_ROUTE_B, one ? kLnqRouteB1x2 : kLnqRouteB[chain], TXIQ_FLAGS_PHY);
    if (s.step()) return s.writeMib(TXIQ_MIB_ROUTE_C, one ? kLnqRouteC1x2 : kLnqRouteC[chain], TXIQ_FLAGS_ROUTE);
    if (s.step()) return s.writeMib(TXIQ_MIB_LEVEL, s.param(kLevel), TXIQ_FLAGS_PHY);
    // Mode 4 is written as 9. This is the last write, made once the routes and the level are in
    // place.
    if (s.step()) return s.writeMib(TXIQ_MIB_MODE, 2 * s.param(kMode) + 1, TXIQ_FLAGS_PHY);
    return s.end();
}

ULONG lnqTxIqApplyLo(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT& v) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    if (s.step()) {
        UCHAR b[kLnqLoEntryBytes];
        if (v.kind == kLnqKindFeravo)
            calibFeravoTxIqGetLoEntry(slot, s.var(kTxIqChIndex), s.param(0), b);
        else
            calibLyntTxIqGetLoEntry(slot, s.var(kTxIqChIndex), s.param(0) & kLnqFineMask, b);
        // The bytes are signed: 0xFE becomes -2, kept as an unsigned word with the same bits.
        for (ULONG i = 0; i < kLnqLoEntryBytes; ++i) s.local(kLoBytes + i) = static_cast<ULONG>(mcalibSignExtendValue(b[i], 7));
        // Joins bytes 0 and 1, 2 and 3, 4 and 5 into three words, with the first byte of a pair in
        // the low field.
        for (ULONG k = 0; k < 3; ++k)
            s.local(kLoWords + k) = mmacCeBuild2FieldValue(s.local(2 * k), 0, TXIQ_LO_PAIR_FIELD_HI, s.local(2 * k + 1),
                                                          TXIQ_LO_Q_LO, TXIQ_LO_Q_HI);
    }
    // Nine writes, each in its own step: for each pair the combined word, then its two bytes
    // separately.
    for (ULONG k = 0; k < 3; ++k) {
        if (s.step()) return s.writeMib(TXIQ_MIB_LO0 + k, s.local(kLoWords + k), TXIQ_FLAGS_PHY);
        if (s.step()) return s.writeMib(TXIQ_MIB_LO_BYTES + 2 * k, s.local(2 * k), TXIQ_FLAGS_LO_BYTES);
        if (s.step()) return s.writeMib(TXIQ_MIB_LO_BYTES + 2 * k + 1, s.local(2 * k + 1), TXIQ_FLAGS_LO_BYTES);
    }
    return s.end();
}

// Builds one of the two commands and points the context's single descriptor at it, so a command
// must be sent before the next one is built.
void lnqTxIqBuildCommands(MCALIB_SLOT* slot, bool gains) {
    CE_CONTEXT* ce = mmacCeContextOf(slot);
    const LNQ_TXIQ_DATA* d = prvLnqData(slot);
    if (ce == nullptr || d == nullptr) return;
    UCHAR* p = ce->scratch + (gains ? kLnqGainCmdAt : 0);
    const UCHAR header[CALIB_TXIQ_HEADER_BYTES] = {gains ? CALIB_TYPE_TX_IQ_GAIN : CALIB_TYPE_TX_IQ, 0, 1, 1};
    std::memcpy(p, header, sizeof header);
    if (gains)
        std::memcpy(p + CALIB_TXIQ_HEADER_BYTES, d->gains, sizeof d->gains);
    else
        std::memcpy(p + CALIB_TXIQ_HEADER_BYTES, d->results, sizeof d->results);
    ce->hcDescriptor = HOST_CMD{HC_CALIBRATION, static_cast<USHORT>(gains ? kLnqGainBytes : kLnqResultBytes), p, 0, nullptr};
}

void calibLyntTxIqBuildResultCmd(MCALIB_SLOT* slot) { lnqTxIqBuildCommands(slot, false); }
void calibLyntTxIqBuildGainCmd(MCALIB_SLOT* slot) { lnqTxIqBuildCommands(slot, true); }

// Sends the corrections first and the gain records second, each built in the step that sends it. A
// missing data area fails before anything is sent.
ULONG lnqTxIqInit(MCALIB_SLOT* slot, const LNQ_TXIQ_VARIANT&) {
    CeScript s(slot);
    if (!s.ok() || slot->slotData == nullptr) return MCALIB_FAILED;
    if (s.step()) {
        lnqTxIqBuildCommands(slot, false);
        return s.sendHc();
    }
    if (s.step()) {
        lnqTxIqBuildCommands(slot, true);
        return s.sendHc();
    }
    return s.end();
}

// ---- The Lynt scripts ------------------------------------------------------------------------------

const LNQ_TXIQ_VARIANT g_lnqTxIqLynt = {
    kLnqKindLynt, calibLyntTxIqTop, calibLyntTxIqInit, calibLyntTxIqCalibConfig, calibLyntTxIqSaveRestore,
    calibLyntTxIqSetupMib, calibLyntTxIqSetupRadio, calibLyntTxIqFindTxGain, calibLyntTxIqChannel,
    calibLyntTxIqSearchFirst, calibLyntTxIqSearchSecond, calibLyntTxIqMeasure, calibLyntTxIqSelectChain,
    calibLyntTxIqApplyLo, {56, 104, 116, 128, 140, 157, 7}, kLnqSetupPairs, {0, 7}, {7, 7}, 0, LNQ_TXIQ_MIB0};

// Scripts are started with the slot alone, so these wrappers bind the shared script bodies to the
// Lynt variant, whose table in turn names these same wrappers.
ULONG calibLyntTxIqTop(MCALIB_SLOT* slot) { return lnqTxIqTop(slot, g_lnqTxIqLynt); }
ULONG calibLyntTxIqInit(MCALIB_SLOT* slot) { return lnqTxIqInit(slot, g_lnqTxIqLynt); }
ULONG calibLyntTxIqCalibConfig(MCALIB_SLOT* slot) { return lnqTxIqCalibConfig(slot, g_lnqTxIqLynt); }
ULONG calibLyntTxIqSaveRestore(MCALIB_SLOT* slot) { return lnqTxIqSaveRestore(slot, g_lnqTxIqLynt); }
ULONG calibLyntTxIqSetupMib(MCALIB_SLOT* slot) { return lnqTxIqSetupMib(slot, g_lnqTxIqLynt); }
ULONG calibLyntTxIqSetupRadio(MCALIB_SLOT* slot) { return lnqTxIqSetupRadio(slot, g_lnqTxIqLynt); }
ULONG calibLyntTxIqFindTxGain(MCALIB_SLOT* slot) { return lnqTxIqFindTxGain(slot, g_lnqTxIqLynt); }
ULONG calibLyntTxIqChannel(MCALIB_SLOT* slot) { return lnqTxIqChannel(slot, g_lnqTxIqLynt); }
ULONG calibLyntTxIqSearchFirst(MCALIB_SLOT* slot) { return lnqTxIqSearch(slot, g_lnqTxIqLynt, true); }
ULONG calibLyntTxIqSearchSecond(MCALIB_SLOT* slot) { return lnqTxIqSearch(slot, g_lnqTxIqLynt, false); }
ULONG calibLyntTxIqMeasure(MCALIB_SLOT* slot) { return lnqTxIqMeasure(slot, g_lnqTxIqLynt); }
ULONG calibLyntTxIqSelectChain(MCALIB_SLOT* slot) { return lnqTxIqSelectChain(slot, g_lnqTxIqLynt); }
ULONG calibLyntTxIqApplyLo(MCALIB_SLOT* slot) { return lnqTxIqApplyLo(slot, g_lnqTxIqLynt); }
