// Rate and channel utilities, checked against the 802.11 rate sets, the
// 802.11n MCS table and the 802.11 channelisation.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/mib/mib.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "support/driver_test.h"

namespace {

// Checks rate conversions between firmware codes, table indexes, mask bits, rates-element bytes
// and Mbit/s, then channel numbers, rate-table words, fragmentation, random ranges and beacon
// times. One legacy table drives the conversions in several directions, so a wrong entry shows up
// in more than one place. The packed legacy mask recurs throughout: from the low byte up it holds
// basic OFDM, basic CCK, other OFDM and other CCK rates. Outputs are often preset to values that
// no correct result has, which tells a written result from an untouched one. The beacon-time tests
// need a MIB whose format ordinals are set before any conversion, and their own fixture supplies
// it.
class UtilRatesTest : public SimTest {};

// One expected row per legacy rate. The bit is counted within its own group, so 0x01 means 6
// Mbit/s for OFDM but 1 Mbit/s for CCK; it has no meaning without the ofdm field.
struct LegacyRate {
    ULONG code;
    ULONG half_mbps;  // in 500 kbit/s, as the 802.11 rates element has it
    ULONG index;
    bool ofdm;
    UCHAR bit;
};
// 802.11 (clause 17 OFDM, clause 16/18 DSSS/CCK) rates and the firmware's codes.
const LegacyRate kLegacy[] = {
    {13, 12, 0, true, 0x01}, {15, 18, 1, true, 0x02},  {5, 24, 2, true, 0x04},
    {7, 36, 3, true, 0x08},  {9, 48, 4, true, 0x10},   {11, 72, 5, true, 0x20},
    {1, 96, 6, true, 0x40},  {3, 108, 7, true, 0x80},  {10, 2, 8, false, 0x01},
    {20, 4, 9, false, 0x02}, {55, 11, 10, false, 0x04}, {110, 22, 11, false, 0x08},
};

TEST_F(UtilRatesTest, LegacyCodesConvertToIndexMaskAndRate) {
    for (const LegacyRate& r : kLegacy) {
        // No legacy index is 99, so a conversion that fails to write its output cannot pass by
        // accident.
        ULONG index = 99;
        utilUCodeRateToIndex(r.code, &index);
        EXPECT_EQ(index, r.index) << r.code;
        EXPECT_EQ(utilUCodeRateToLegacyIndex(r.code), r.index) << r.code;
        EXPECT_EQ(utilIsOfdmUCodeRate(r.code) != 0, r.ofdm) << r.code;
        UCHAR ofdm = 9, bit = 0;
        utilGetRateMaskBit(r.code, &ofdm, &bit);
        EXPECT_EQ(ofdm != 0, r.ofdm) << r.code;
        EXPECT_EQ(bit, r.bit) << r.code;
        // The mask holds one bit, and its position is the offset the supported-rate lookups take.
        // For 24 Mbit/s, 0x10 gives offset 4 and the lookup gives 48 half-Mbit/s units.
        const ULONG offset = static_cast<ULONG>(__builtin_ctz(bit));
        EXPECT_EQ(r.ofdm ? UCodeOfdmMaskOffestToSupportedRate(offset)
                         : UCodeCckMaskOffestToSupportedRate(offset),
                  r.half_mbps)
            << r.code;
        // Mbit/s, 5.5 truncated to 5.
        const ULONG mbps = r.half_mbps / 2;
        EXPECT_EQ(utilUCodeRateToMbps(r.code), mbps) << r.code;
        UTIL_RATE_RECORD rec{};
        // The first argument 1 restricts the search to legacy rates. 5.5 Mbit/s is therefore found
        // under its truncated value, 5.
        ASSERT_EQ(utilFromIntToRate(1, mbps, &rec), STATUS_SUCCESS);
        // The record keeps OFDM in the low byte and CCK in the byte above. 5.5 Mbit/s, CCK bit
        // 0x04, must come back as 0x400.
        EXPECT_EQ(rec.legacyMask, r.ofdm ? ULONG{r.bit} : ULONG{r.bit} << 8) << r.code;
        ULONG code = 0;
        // With a single bit in the mask the highest rate is that rate itself, which closes the
        // circle back to the firmware code.
        ASSERT_EQ(utilGetHighestUCodeRate(r.bit, r.ofdm, &code), STATUS_SUCCESS);
        EXPECT_EQ(code, r.code);
    }
    // Code 14 belongs to no row of the table. Index 0 is a valid result, so the function has to
    // write the invalid marker over it.
    ULONG index = 0;
    utilUCodeRateToIndex(14, &index);
    EXPECT_EQ(index, UTIL_INVALID_RATE_INDEX);
    // CCK has four rates at offsets 0 to 3; offset 4 is the first one past them and gives 0.
    EXPECT_EQ(UCodeCckMaskOffestToSupportedRate(4), 0);
}

TEST_F(UtilRatesTest, HtCodesConvertToIndexAndLegacyEquivalent) {
    // HT codes are 0x100 plus the MCS number. Their indexes follow the twelve legacy ones, so MCS
    // 0 is index 12 and MCS 23 is index 35.
    for (ULONG m = 0; m < 24; ++m) {
        ULONG index = 0;
        utilUCodeRateToIndex(0x100 | m, &index);
        EXPECT_EQ(index, 12 + m);
    }
    // These are nominal legacy equivalents, not the 802.11n data rates: MCS 7 counts as 60 here,
    // not 65. Two and three streams multiply the one-stream value, so MCS 15 gives 120 and MCS 23
    // gives 180.
    const ULONG one[8] = {6, 12, 18, 24, 36, 48, 54, 60};
    const ULONG two[8] = {12, 24, 36, 48, 72, 96, 108, 120};
    const ULONG three[8] = {18, 36, 54, 72, 108, 144, 162, 180};
    for (ULONG m = 0; m < 8; ++m) {
        EXPECT_EQ(utilUCodeRateToMbps(0x100 + m), one[m]);
        EXPECT_EQ(utilUCodeRateToMbps(0x108 + m), two[m]);
        EXPECT_EQ(utilUCodeRateToMbps(0x110 + m), three[m]);
    }
    UCHAR ofdm = 0, bit = 0;
    // The bit comes from the MCS number, not from the equivalent rate. MCS 5 gives 1 << 5 = 0x20,
    // although its equivalent of 48 Mbit/s has bit 0x40 as a legacy rate.
    utilGetRateMaskBit(0x100 | 5, &ofdm, &bit);
    EXPECT_TRUE(ofdm);
    EXPECT_EQ(bit, 0x20);
    // MCS 24 is the first past three streams and must not run on to index 36.
    ULONG index = 0;
    utilUCodeRateToIndex(0x100 | 24, &index);
    EXPECT_EQ(index, UTIL_INVALID_RATE_INDEX);
}

TEST_F(UtilRatesTest, HighestAndLowestCodeOfAGroupMask) {
    ULONG code = 0;
    // The second argument selects the group, 1 for OFDM and 0 for CCK. 0x15 holds 6, 12 and 24
    // Mbit/s, so the highest is 24, code 9.
    EXPECT_EQ(utilGetHighestUCodeRate(0x15, 1, &code), STATUS_SUCCESS);
    EXPECT_EQ(code, 9u);  // 24 Mbit/s
    EXPECT_EQ(utilGetLowestBasicUCodeRate(0x14, 1, &code), STATUS_SUCCESS);
    EXPECT_EQ(code, 5u);  // 12 Mbit/s
    EXPECT_EQ(utilGetLowestBasicUCodeRate(0x0A, 0, &code), STATUS_SUCCESS);
    EXPECT_EQ(code, 20u);  // 2 Mbit/s
    // A mask without a usable rate is a failure. The upper four bits name OFDM rates only, so 0xF0
    // is as good as empty for CCK.
    EXPECT_EQ(utilGetHighestUCodeRate(0, 1, &code), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(utilGetHighestUCodeRate(0xF0, 0, &code), STATUS_UNSUCCESSFUL);
}

TEST_F(UtilRatesTest, IntToRateMasks) {
    // Expected masks for one Mbit/s value. Several MCS can share it: 24 is MCS 3 and MCS 9, hence
    // 0x8 | 0x200 = 0x208.
    struct Case {
        ULONG mbps;
        ULONG legacy, ht;
        NTSTATUS legacy_only_status;
    };
    const Case cases[] = {
        {1, 0x100, 0, STATUS_SUCCESS},      {5, 0x400, 0, STATUS_SUCCESS},
        {6, 0x1, 0x1, STATUS_SUCCESS},      {12, 0x4, 0x102, STATUS_SUCCESS},
        {24, 0x10, 0x208, STATUS_SUCCESS},  {54, 0x80, 0x40, STATUS_SUCCESS},
        {60, 0, 0x80, STATUS_UNSUCCESSFUL}, {120, 0, 0x8000, STATUS_UNSUCCESSFUL},
        {7, 0, 0, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        UTIL_RATE_RECORD r{0xAAAA, 0xBBBB};
        // With first argument 0 both masks are written and the call succeeds even when nothing
        // matches; 7 Mbit/s gives two zero masks.
        EXPECT_EQ(utilFromIntToRate(0, c.mbps, &r), STATUS_SUCCESS);
        EXPECT_EQ(r.legacyMask, c.legacy) << c.mbps;
        EXPECT_EQ(r.htMask, c.ht) << c.mbps;
        r = {0xAAAA, 0xBBBB};
        // In legacy-only mode a value without a legacy rate is an error. 60 Mbit/s exists only as
        // MCS 7, so it succeeds above and fails here.
        EXPECT_EQ(utilFromIntToRate(1, c.mbps, &r), c.legacy_only_status) << c.mbps;
        EXPECT_EQ(r.htMask, 0xBBBBu) << c.mbps;  // untouched
    }
}

// Builds an information element: id, length, then the rate bytes. The length counts the rates
// alone, without the two header bytes.
std::vector<UCHAR> element(std::initializer_list<UCHAR> rates, UCHAR id = 1) {
    std::vector<UCHAR> e{id, static_cast<UCHAR>(rates.size())};
    e.insert(e.end(), rates);
    return e;
}

TEST_F(UtilRatesTest, RatesElementToMask) {
    ULONG mask = 0;
    UCHAR flag = 0;
    // Bit 7 of a rate byte marks it basic and the low seven bits count 500 kbit/s. 0x84 is thus 2
    // Mbit/s, basic, and lands in the second mask byte, while plain 12 is 6 Mbit/s and lands in
    // the third.
    auto e = element({0x82, 0x84, 12});  // 1 and 2 basic, 6 not
    ASSERT_EQ(utilGetRateMaskFromRatesIe(e.data(), &mask, &flag), STATUS_SUCCESS);
    EXPECT_EQ(mask, 0x00010300u);
    EXPECT_FALSE(flag);

    auto x = element({0x8B, 0x96, 0xB0, 0x6C, 0x07, 0xFF}, 50);  // + HT selector, unknown
    // The mask is deliberately not cleared between the calls: rates are added to what is there, so
    // a second element extends the first. 1, 2 and 6 Mbit/s from the first element are still in
    // the expected value.
    ASSERT_EQ(utilGetRateMaskFromRatesIe(x.data(), &mask, &flag), STATUS_SUCCESS);
    EXPECT_EQ(mask, 0x00810F10u);  // 5.5, 11 and 24 basic; 54 not
    EXPECT_TRUE(flag);             // the selector is a basic value without a rate
    EXPECT_EQ(utilGetRateMaskFromRatesIe(nullptr, &mask, &flag), STATUS_UNSUCCESSFUL);
}

TEST_F(UtilRatesTest, RatesElementRoundTrip) {
    // first_count is the length expected in the first element; what is left over must fit the
    // second.
    struct Case {
        ULONG mask;
        UCHAR mix;
        ULONG first_count;
    };
    const Case cases[] = {
        {0x0FFF0000, 1, 8},  // twelve rates, none basic: 8 and 4
        {0x0C0A0315, 1, 8},  // some basic in both groups
        {0x0FFF0000, 0, 4},  // no mixing: CCK first, OFDM in the second element
        {0x00EA0015, 0, 8},  // OFDM only
        {0x00000300, 1, 2},
    };
    for (const Case& c : cases) {
        // Two header bytes and at most eight rates, the size of a full element.
        UCHAR first[2 + 8], second[2 + 8];
        first[0] = UTIL_IE_SUPPORTED_RATES;
        second[0] = UTIL_IE_EXTENDED_RATES;
        ULONG rest = 0, rest2 = 0;
        // Rates that do not go into this element come back in rest, in the same mask layout, ready
        // to be the input of the next call.
        utilSupportedRatesToIe(first, c.mask, 0, c.mix, &rest);
        EXPECT_EQ(first[1], c.first_count) << std::hex << c.mask;
        utilSupportedRatesToIe(second, rest, 0, c.mix, &rest2);
        EXPECT_EQ(rest2, 0u) << std::hex << c.mask;
        // Cleared once, before both elements are read, because the reader adds to the mask.
        // Clearing it in between would lose the first element's rates.
        ULONG back = 0;
        UCHAR flag = 0;
        utilGetRateMaskFromRatesIe(first, &back, &flag);
        utilGetRateMaskFromRatesIe(second, &back, &flag);
        EXPECT_EQ(back, c.mask) << std::hex << c.mask;
        EXPECT_FALSE(flag);
    }
    // The first element of the full set holds 1, 2, 5.5, 11, 6, 9, 12 and 18 Mbit/s.
    UCHAR e[10];
    // CCK rates come first, then OFDM in rising order, until eight are placed. 24, 36, 48 and 54
    // Mbit/s remain, which are bits 4 to 7 of the third mask byte: 0x00F00000.
    ULONG rest = 0;
    utilSupportedRatesToIe(e, 0x0FFF0000, 0, 1, &rest);
    EXPECT_EQ(std::vector<UCHAR>(e + 2, e + 10),
              (std::vector<UCHAR>{2, 4, 11, 22, 12, 18, 24, 36}));
    EXPECT_EQ(rest, 0x00F00000u);
}

TEST_F(UtilRatesTest, RateInMaskAndCompatibility) {
    const ULONG mask = 0x00010300;  // 1, 2 basic; 6
    // In these rows kind 0 finds CCK rates, and OFDM ones too when ofdm_too is set; kind 1 finds
    // OFDM rates but not CCK. The basic flag of the rate byte is ignored: 0x8C matches 6 Mbit/s,
    // which the mask holds as not basic. The membership flag decides whether the HT selector 0xFF
    // is accepted.
    struct Case {
        ULONG kind;
        UCHAR ofdm_too, membership, rate;
        bool in;
    };
    const Case cases[] = {
        {0, 0, 0, 0x82, true}, {0, 0, 0, 12, false}, {0, 1, 0, 12, true}, {2, 1, 0, 0x8C, true},
        {1, 0, 0, 12, true},   {1, 0, 0, 2, false},  {0, 0, 0, 0xFF, false}, {0, 0, 1, 0xFF, true},
        {0, 1, 0, 0x96, false},
    };
    for (const Case& c : cases) {
        UCHAR in = FALSE;
        ASSERT_EQ(utilIsRateInMask(mask, c.membership, c.kind, c.ofdm_too, c.rate, &in),
                  STATUS_SUCCESS);
        EXPECT_EQ(in != 0, c.in) << c.kind << " " << int(c.rate);
    }
    UCHAR in = 7;
    utilIsRateInMask(mask, 0, 5, 1, 0x82, &in);  // unknown kind: unchanged
    EXPECT_EQ(in, 7);

    // Only basic rates have to be supported. 24 Mbit/s (0x30) is missing from the mask but not
    // basic, so the element passes; basic 5.5 (0x8B) in the next one makes it incompatible.
    auto ok = element({0x82, 0x84, 0x0C, 0x30});
    auto bad = element({0x82, 0x8B});
    UCHAR compatible = 0;
    UTIL_RATES_COMPATIBILITY q{mask, 0, 0, 0, ok.data(), &compatible};
    EXPECT_EQ(utilAreRatesCompatible(&q), STATUS_SUCCESS);
    EXPECT_TRUE(compatible);
    q.ratesIe = bad.data();
    EXPECT_EQ(utilAreRatesCompatible(&q), STATUS_SUCCESS);
    EXPECT_FALSE(compatible);
    q.ratesIe = nullptr;
    EXPECT_EQ(utilAreRatesCompatible(&q), STATUS_WLAN_BAD_PARAMETER);

    UCHAR ht = 9;
    // 0xFF is the HT selector with its basic flag set, and its presence alone makes HT mandatory.
    auto with = element({0x82, 0xFF});
    EXPECT_EQ(utilIsMandatoryHtRates(with.data(), &ht), STATUS_SUCCESS);
    EXPECT_TRUE(ht);
    EXPECT_EQ(utilIsMandatoryHtRates(ok.data(), &ht), STATUS_SUCCESS);
    EXPECT_FALSE(ht);
}

TEST_F(UtilRatesTest, HighestRates) {
    ULONG mbps = 0;
    // With both masks empty the answer is 54, not 0. Callers cannot use a zero result to detect
    // missing masks.
    EXPECT_EQ(utilGetMaxRate(0, 0, &mbps), STATUS_SUCCESS);
    EXPECT_EQ(mbps, 54u);
    utilGetMaxRate(0x08000000, 0, &mbps);
    EXPECT_EQ(mbps, 11u);
    utilGetMaxRate(0x00100300, 0, &mbps);
    EXPECT_EQ(mbps, 24u);
    // Legacy and HT candidates are compared by their nominal rate: 54 from the legacy mask loses
    // to 60 from MCS 7.
    utilGetMaxRate(0x00FF0F00, 0x00FF, &mbps);
    EXPECT_EQ(mbps, 60u);
    utilGetMaxRate(0, 0x8000, &mbps);
    EXPECT_EQ(mbps, 120u);
    EXPECT_EQ(utilGetMaxCommonRateMbps(0x0F0F00FF, 0x03000010, 0xFF, 0x0F, &mbps), STATUS_SUCCESS);
    EXPECT_EQ(mbps, 24u);  // OFDM 24 beats CCK 2 and MCS 3 (24)
    // One side has only CCK and the other only OFDM, so nothing is common and the result is 0,
    // unlike the 54 that utilGetMaxRate gives for empty masks.
    utilGetMaxCommonRateMbps(0x0F000000, 0x000000FF, 0, 0, &mbps);
    EXPECT_EQ(mbps, 0u);
    // The same bits mean different rates in each group: 0x0A is 2 and 11 Mbit/s for CCK, but 9 and
    // 18 for OFDM.
    EXPECT_EQ(utilGetHighestRateMbps(0x0A, 0, 0), 11u);
    EXPECT_EQ(utilGetHighestRateMbps(0x0A, 1, 0), 18u);
    for (auto [map, bit] : {std::pair{1u, 0u}, {2u, 1u}, {6u, 2u}, {8u, 3u}, {0xFu, 3u}})
        EXPECT_EQ(utilFindHighestBitInBitmap(map), bit);
}

TEST_F(UtilRatesTest, PhyRatesFollowThe80211nMcsTable) {
    // IEEE 802.11n data rates in 0.1 Mbit/s for one stream, MCS 0 to 7:
    // 20 MHz, 20 MHz short GI, 40 MHz, 40 MHz short GI.
    const ULONG published[8][4] = {
        {65, 72, 135, 150},     {130, 144, 270, 300},   {195, 217, 405, 450},
        {260, 289, 540, 600},   {390, 433, 810, 900},   {520, 578, 1080, 1200},
        {585, 650, 1215, 1350}, {650, 722, 1350, 1500},
    };
    // MCS 8 to 23 (two and three equal-modulation streams), 20 MHz short GI.
    const ULONG published_sgi20[16] = {144, 289, 433, 578, 867, 1156, 1300, 1444,
                                       217, 433, 650, 867, 1300, 1733, 1950, 2167};
    for (ULONG m = 0; m < 24; ++m) {
        for (ULONG col = 0; col < 4; ++col) {
            const ULONG streams = m / 8 + 1;
            // Rates scale with the number of streams, as the other three columns are exact in
            // tenths. The short GI column at 20 MHz is rounded, so multiplying it drifts: 72.2 x 3
            // is 216.6, while the table has 216.7.
            ULONG tenths = published[m % 8][col] * streams;
            if (col == 1 && m >= 8) tenths = published_sgi20[m - 8];
            // Whole Mbit/s, halves rounded down, in 100 bit/s.
            const ULONG expected = (tenths + 4) / 10 * 10000;
            // Columns 2 and 3 are the 40 MHz ones and the odd columns use short GI. For MCS 0 at
            // 20 MHz, 65 tenths give (65 + 4) / 10 = 6, hence 60000.
            EXPECT_EQ(utilGetPhyRateByIndex(12 + m, col >= 2, col % 2), expected)
                << "MCS " << m << " column " << col;
        }
    }
    EXPECT_EQ(utilGetPhyRateByIndex(19, 1, 1), 1500000u);
    EXPECT_EQ(utilGetPhyRateByIndex(35, 0, 1), 2170000u);
    // Width and guard interval do not change a legacy rate: index 7 remains 54 Mbit/s. Index 10
    // keeps its half, 55000, where the Mbit/s conversion truncates to 5.
    EXPECT_EQ(utilGetPhyRateByIndex(7, 1, 1), 540000u);
    EXPECT_EQ(utilGetPhyRateByIndex(10, 0, 0), 55000u);
    // Index 36 is the first past MCS 23 and gives 0.
    EXPECT_EQ(utilGetPhyRateByIndex(36, 0, 0), 0u);
}

TEST_F(UtilRatesTest, ChannelsFollowThe80211Channelisation) {
    // Channel starting frequencies: 2407 MHz (2.4 GHz band, channel 14 at
    // 2484), 5000 MHz (5 GHz), 4000 MHz (4.9 GHz); centre = start + 5 x n.
    for (ULONG ch = 1; ch <= 13; ++ch) {
        // Frequencies are in kHz; channel 1 is 2412000.
        EXPECT_EQ(utilChannelToFrequency(ch), (2407 + 5 * ch) * 1000) << ch;
        EXPECT_EQ(utilFrequencyToChannel((2407 + 5 * ch) * 1000), ch);
    }
    // Channel 14 lies off the 5 MHz raster, which would put it at 2477 MHz, and needs its own case
    // in both directions.
    EXPECT_EQ(utilChannelToFrequency(14), 2484000u);
    EXPECT_EQ(utilFrequencyToChannel(2484000), 14u);
    for (ULONG ch : {36u, 40u, 44u, 48u, 52u, 64u, 100u, 140u, 149u, 165u, 34u, 38u, 42u, 46u}) {
        EXPECT_EQ(utilChannelToFrequency(ch), (5000 + 5 * ch) * 1000) << ch;
        EXPECT_EQ(utilFrequencyToChannel((5000 + 5 * ch) * 1000), ch);
        EXPECT_TRUE(utilIs5GHzChannel(ch));
    }
    // Channels from 183 up use the 4000 MHz start, so 184 is 4920 MHz and not 5920. They still
    // count as 5 GHz channels.
    for (ULONG ch : {183u, 184u, 185u, 187u, 188u, 189u, 192u, 196u}) {
        EXPECT_EQ(utilChannelToFrequency(ch), (4000 + 5 * ch) * 1000) << ch;
        EXPECT_EQ(utilFrequencyToChannel((4000 + 5 * ch) * 1000), ch);
        EXPECT_TRUE(utilIs5GHzChannel(ch));
    }
    for (ULONG ch : {0u, 15u, 33u, 166u, 182u, 197u, 255u}) EXPECT_EQ(utilChannelToFrequency(ch), 0u) << ch;
    // Frequencies that name no supported channel give 0. 4900000 is on the raster but would be
    // channel 180, which is not in the set.
    for (ULONG khz : {0u, 2406999u, 1000u, 2500000u, 4900000u, 5000000u})
        EXPECT_EQ(utilFrequencyToChannel(khz), 0u) << khz;
    EXPECT_FALSE(utilIs5GHzChannel(1));
    EXPECT_FALSE(utilIs5GHzChannel(14));
}

TEST_F(UtilRatesTest, RateIdsBandsAndNetworkTypes) {
    const USHORT accepted[] = {2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108};
    // Tries each value up to 129, so a rate accepted by mistake between the listed ones is
    // noticed. An accepted rate is its own id.
    for (USHORT r = 0; r < 130; ++r) {
        USHORT id = 0;
        const bool ok = std::find(std::begin(accepted), std::end(accepted), r) != std::end(accepted);
        EXPECT_EQ(utilGetIdByRate(nullptr, r, &id), ok ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED) << r;
        if (ok) {
            EXPECT_EQ(id, r);
        }
    }
    struct Band {
        ULONG band, flag, a, b;
    };
    for (const Band& c : {Band{0, 1, 3, 2}, Band{0, 0, 1, 1}, Band{1, 0, 2, 0}, Band{2, 0, 4, 2}}) {
        ULONG a = 0, b = 0;
        utilBandToPhyCodes(c.band, c.flag, &a, &b);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
    }
    struct Type {
        ULONG type, kind;
        UCHAR code;
        UTIL_NETWORK_TYPES list;
    };
    // The last two rows are combinations without a mapping. Their expected values equal the
    // presets, so both outputs must stay untouched.
    for (const Type& c : {Type{2, 1, 5, {3, {1, 3, 2}}}, Type{2, 0, 7, {3, {1, 3, 2}}},
                          Type{1, 0, 1, {1, {2}}}, Type{0, 0, 2, {1, {1}}}, Type{0, 1, 4, {1, {3}}},
                          Type{0, 2, 6, {2, {1, 3}}}, Type{3, 0, 0xEE, {9, {9, 9, 9}}},
                          Type{0, 3, 0xEE, {9, {9, 9, 9}}}}) {
        UCHAR code = 0xEE;
        UTIL_NETWORK_TYPES list{9, {9, 9, 9}};
        utilMapTypeKindToCode(c.type, c.kind, &code, &list);
        EXPECT_EQ(code, c.code) << c.type << "/" << c.kind;
        // Compares the unused list entries as well. The preset fills them with 9 and the expected
        // rows hold 0 there, so a mapping must clear the entries past its count.
        EXPECT_EQ(std::memcmp(&list, &c.list, sizeof list), 0) << c.type << "/" << c.kind;
    }
}

TEST_F(UtilRatesTest, RateTableIndexes) {
    struct Case {
        // mode and second are inputs, w the twelve expected words. The per-rate offset shows as a
        // difference between words: with c = 17 in the first row, 10 + 17 = 27 and 60 + 17 = 77.
        // Without the flag bit c is 4 + 5 = 9, so 123 becomes 132.
        UCHAR mode, second;
        ULONG code, flags;
        ULONG w[12];
    };
    const Case cases[] = {
        // 24 Mbit/s (index 4), flag bit 0: c = 4 + 8 + 5 = 17.
        {1, 0, 9, 1, {5, 10, 27, 86, 7, 60, 77, 0, 0, 0, 0, 0}},
        {0, 1, 9, 0, {9, 123, 132, 0, 178, 178, 187, 150, 0, 153, 0, 162}},
        // MCS 5 at 40 MHz with short GI: e = 6.
        {0, 0, 0x2505, 0, {8, 819, 825, 0, 178, 896, 902, 150, 869, 153, 871, 877}},
        {1, 1, 0x0105, 0, {6, 228, 234, 0, 7, 253, 259, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        UTIL_RATE_TABLE_INDEXES r;
        // Filling with 0xFF proves that the expected zeros are written. The two input fields live
        // in the same record and must be set after this.
        std::memset(&r, 0xFF, sizeof r);
        r.mode = c.mode;
        r.secondStream = c.second;
        utilGetRateTableIndexes(c.code, c.flags, &r);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(r.w[i], c.w[i]) << std::hex << c.code << " w" << i + 1;
    }
}

TEST_F(UtilRatesTest, Numbers) {
    // The count is the length divided by the maximum, rounded up, and the piece is the length
    // divided by the count, rounded down. 1000 over 400 gives 3 pieces of 333.
    struct Frag {
        USHORT length, maximum, piece;
        ULONG count;
    };
    const Frag frags[] = {
        {1000, 400, 333, 3}, {800, 400, 400, 2},  // a multiple of the maximum: no extra piece
        {400, 400, 400, 1},  {399, 400, 399, 1}, {0, 400, 0, 1},
        {100, 0, 100, 1},    // no maximum: one piece, no division by zero
        {65535, 1, 1, 65535},
    };
    for (const Frag& f : frags) {
        USHORT piece = 0;
        ULONG count = 0;
        utilCalcFragmentation(f.length, &piece, &count, f.maximum);
        EXPECT_EQ(count, f.count) << f.length << "/" << f.maximum;
        EXPECT_EQ(piece, f.piece) << f.length << "/" << f.maximum;
    }

    EXPECT_EQ(utilRandomRange(5, 5), 5u);  // empty range, no division by zero
    EXPECT_EQ(utilRandomRange(9, 3), 9u);
    std::vector<bool> seen(10);
    for (int i = 0; i < 200; ++i) {
        const ULONG v = utilRandomRange(10, 20);
        // The range includes its low end and excludes its high end. These checks must stop the
        // test, since v - 10 indexes a ten-element vector below.
        ASSERT_GE(v, 10u);
        ASSERT_LT(v, 20u);
        seen[v - 10] = true;
        sim::advance(16);  // next tick
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 10);

    // The second argument counts the samples including the new one: (10 x 3 + 50) / 4 = 20. A
    // count of 1 gives the sample itself, and 0 gives 0 without dividing.
    EXPECT_EQ(utilRunningAverage(10, 0, 50), 0u);
    EXPECT_EQ(utilRunningAverage(10, 1, 50), 50u);
    EXPECT_EQ(utilRunningAverage(10, 4, 50), 20u);
}

// A lower-MAC MIB with its fixed ordinals (the beacon-time format at 1385 to 1387).
class BeaconTimeTest : public DriverTest {
protected:
    MIB* make(ULONG ordinals) {
        MIB* m = mibConstruct();
        EXPECT_NE(m, nullptr);
        // Zeroed first, so the name stays terminated after a copy of at most size - 1 characters.
        MIB_INIT_PARAMS p{};
        std::strncpy(p.name, "MMAC MIB", sizeof p.name - 1);
        p.ordCount = ordinals;
        EXPECT_EQ(mibInitialize(m, &p), STATUS_SUCCESS);
        mibs_.push_back(m);
        return m;
    }
    // Sets the remainder mask, the count mask and the count's shift. The three must agree with
    // each other, and a test may call this again to switch the format.
    static void format(MIB* m, ULONG rem, ULONG cnt, ULONG shift) {
        MIB_ORD_TBL* t = nullptr;
        mibGetOrdTbl(m, &t);
        mibOrdTblSet(t, 1385, rem);
        mibOrdTblSet(t, 1386, cnt);
        mibOrdTblSet(t, 1387, shift);
    }
    // The MIBs go before the base class tears down the environment they were made in.
    void TearDown() override {
        for (MIB* m : mibs_) mibDestruct(m);
        DriverTest::TearDown();
    }

private:
    std::vector<MIB*> mibs_;
};

TEST_F(BeaconTimeTest, BeaconTimeInTheDeviceFormat) {
    MIB* mib = make(1400);
    // The low 22 bits hold microseconds within the beacon interval and the upper 10 count
    // intervals.
    format(mib, 0x3FFFFF, 0xFFC00000, 22);
    const ULONG interval = 100 * 1024;  // 100 TU in microseconds
    // 307700 us is three intervals of 102400 and 500 left over. Below one interval, as in the next
    // check, the count is 0 and the time passes through.
    EXPECT_EQ(utiluSec2BeaconInterval(3 * interval + 500, 100, mib), (3u << 22) + 500);
    EXPECT_EQ(utiluSec2BeaconInterval(499, 100, mib), 499u);
    // Remainders past the interval carry into the count.
    EXPECT_EQ(utilAddBeaconTime((1u << 22) + 100000, (2u << 22) + 5000, 100, mib), (4u << 22) + 2600);
    // 100 + 5000 stays below 102400, so nothing carries and the counts simply add to 3.
    EXPECT_EQ(utilAddBeaconTime((1u << 22) + 100, (2u << 22) + 5000, 100, mib), (3u << 22) + 5100);
    // The count wraps within its own bits.
    EXPECT_EQ(utilAddBeaconTime(0xFFC00000u, 1u << 22, 100, mib), 0u);

    // Another family's format.
    format(mib, 0xFFFFFF, 0xFF000000, 24);
    EXPECT_EQ(utiluSec2BeaconInterval(2 * interval + 7, 100, mib), (2u << 24) + 7);
    EXPECT_EQ(utiluSec2BeaconInterval(1000, 0, mib), 0u);  // no interval, no division by zero
}

TEST_F(BeaconTimeTest, AFailedOrdinalReadGivesZero) {
    MIB* short_table = make(1386);  // no shift ordinal
    format(short_table, 0x3FFFFF, 0xFFC00000, 22);
    // With the full format this time has a count of 3. If an ordinal cannot be read the result is
    // 0, not a value built from the ordinals that could.
    EXPECT_EQ(utiluSec2BeaconInterval(3 * 102400, 100, short_table), 0u);
    MIB* no_table = make(0);
    EXPECT_EQ(utilAddBeaconTime(1, 2, 100, no_table), 0u);
    EXPECT_EQ(utiluSec2BeaconInterval(1, 100, nullptr), 0u);
}

}  // namespace
