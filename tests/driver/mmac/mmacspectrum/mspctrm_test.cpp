// The spectrum service's channel table: its fill from the NVM, the defaults
// and the registry lists, the channel masks, the TX power limits and the
// channel-table OIDs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "common/utilities/wlanstatus.h"
#include "support/spectrum_fixture.h"

namespace {

using dev::Family;

// Records the test writes into the NVM: distinct flags and powers whose top
// bits must be dropped.
dev::NvmParams marked_nvm(Family f) {
    // Odd records get 0x40 added to their flags and group 3 gets 0x10, so neighbouring records
    // differ. The powers carry 0xE0 or 0xA0 on top: group 1, record 2 is written as 0xE7 and must
    // come back as 7. The 40 MHz lists depend on the MAC type, hence the family argument.
    dev::NvmParams p;
    for (int g = 0; g < 5; ++g)
        for (size_t i = 0; i < dev::nvm_group_channels(g).size(); ++i)
            p.groups[g].push_back({static_cast<uint8_t>(0x0B | (i % 2 ? 0x40 : 0) | (g == 3 ? 0x10 : 0)),
                                   static_cast<uint8_t>(0xE0 | ((g * 5 + i) & 0x1F))});
    const int mt = dev::family_info(f).mac_type;
    for (int b = 0; b < 2; ++b)
        for (size_t i = 0; i < dev::nvm_fat_channels(b, mt).size(); ++i)
            p.fat[b].push_back({static_cast<uint8_t>(0x01 | (i % 2 ? 0x08 : 0)), static_cast<uint8_t>(0xA0 | (3 + i))});
    return p;
}

// The japan flag decides whether the registry asks for the legacy channels 34, 38, 42 and 46.
struct FillCase {
    Family family;
    bool japan;
};

class SpectrumFill : public SpectrumTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(SpectrumFill, TheNvmGroupsAsWrittenTheirPairingsAndTheSku) {
    const FillCase& k = GetParam();
    dev::NvmParams nvm = marked_nvm(k.family);
    nvm.sku = 0x5C;
    Registry r;
    if (k.japan) r.integers.push_back({"JPNLegacyChannels", 1});
    start_spectrum(k.family, nvm, r);
    const int mt = dev::family_info(k.family).mac_type;

    // Every record of the five groups, its power cut to 5 bits; the Japanese
    // legacy channels only when asked for.
    std::set<std::pair<ULONG, ULONG>> written;
    for (int g = 0; g < 5; ++g) {
        // Group 0 holds the 2.4 GHz channels and goes to band 0; groups 1 to 4 share band 1.
        const ULONG band = g == 0 ? 0 : 1;
        const auto& channels = dev::nvm_group_channels(g);
        for (size_t i = 0; i < channels.size(); ++i) {
            const uint8_t ch = channels[i];
            const MIB_CH_ENTRY& e = entry(band, ch);
            const bool legacy = ch == 34 || ch == 38 || ch == 42 || ch == 46;
            // A legacy channel that was not asked for must have its whole NVM word at zero. It is
            // also left out of the written set, so the sweep below checks its flags again.
            if (legacy && !k.japan) {
                EXPECT_EQ(e.eeprom, 0u) << "channel " << int(ch);
                continue;
            }
            written.insert({band, ch});
            const auto& rec = nvm.groups[g][i];
            const MSPCTRM_EEPROM_INFO info = eeprom(e);
            EXPECT_EQ(info.flags, rec.flags) << "band " << band << " channel " << int(ch);
            EXPECT_EQ(info.power, rec.power & 0x1F) << "band " << band << " channel " << int(ch);
            EXPECT_EQ(info.byte2, 0);
            EXPECT_EQ(head(e.current).channel, ch);
            EXPECT_EQ(head(e.current).flags, rec.flags);
            EXPECT_EQ(head(e.current).currentPower, rec.power & 0x1F);
            EXPECT_EQ(head(e.current).eepromPower, rec.power & 0x1F);
        }
    }
    // The sweep over both bands finds records that landed on a wrong channel, which the loop over
    // the groups alone would miss.
    for (ULONG band = 0; band < 2; ++band)
        for (ULONG ch = 0; ch < 255; ++ch)
            if (!written.count({band, ch})) { EXPECT_EQ(eeprom(entry(band, ch)).flags, 0) << band << "/" << ch; }

    // 40 MHz: control channels from their records (pairing 1, or 4 for the
    // 2.4 GHz channels 5 to 9), extensions four channels above (pairing 3);
    // a later control record wins over an extension.
    for (ULONG band = 0; band < 2; ++band) {
        std::map<ULONG, std::pair<dev::ChannelRecord, uint8_t>> expected;
        // For MAC type 0 the map stays empty, so the loop below then requires each 40 MHz word to
        // be zero.
        if (mt != 0) {
            const auto controls = dev::nvm_fat_channels(static_cast<int>(band), mt);
            for (size_t i = 0; i < controls.size(); ++i) {
                const uint8_t c = controls[i];
                const bool both = band == 0 && c >= 5 && c <= 9;
                // The order of the writes matters, because each control also claims the channel
                // four above. When 4 comes before 8, channel 8 is first an extension and is then
                // replaced by its own record as both. Control 9 claims 13, which lies outside 5 to
                // 9 and stays an extension.
                expected[c] = {nvm.fat[band][i], both ? MSPCTRM_PAIR_BOTH : MSPCTRM_PAIR_CONTROL};
                expected[c + 4] = {nvm.fat[band][i], MSPCTRM_PAIR_EXTENSION};
            }
        }
        for (ULONG ch = 0; ch < 255; ++ch) {
            const MSPCTRM_EEPROM_INFO f = eeprom_fat(entry(band, ch));
            const auto it = expected.find(ch);
            if (it == expected.end()) {
                EXPECT_EQ(entry(band, ch).eepromFat, 0u) << band << "/" << ch;
                continue;
            }
            EXPECT_EQ(f.flags, it->second.first.flags) << band << "/" << ch;
            EXPECT_EQ(f.power, it->second.first.power & 0x1F) << band << "/" << ch;
            EXPECT_EQ(f.pairing, it->second.second) << band << "/" << ch;
            EXPECT_EQ(head(entry(band, ch).currentFat).flags, it->second.first.flags);
        }
    }
    if (mt == 4 || mt == 5) {
        EXPECT_EQ(eeprom_fat(entry(0, 8)).pairing, MSPCTRM_PAIR_BOTH);
        EXPECT_EQ(eeprom_fat(entry(0, 13)).pairing, MSPCTRM_PAIR_EXTENSION);
    }

    EXPECT_EQ(indicated(MSPCTRM_IND_PHY_READY).size(), 1u);
    EXPECT_EQ(ordinal(MIB_ORD_SKU_CAPABILITIES), 0x5Cu);
    // Each NVM event ends with the status and the stored RXON on the band's first channel.
    for (bool band24 : {true, false}) {
        // The reset makes the count of one below belong to this round's event alone. The stored
        // RXON is put on channel 6, which is neither 1 nor 36, so the expected channel cannot be a
        // leftover; the band flag selects which of the two is due.
        hmacup::reset();
        edit([band24](RXON_CMD& x) {
            x.channel = 6;
            x.flags = band24 ? (x.flags | RXON_FLG_BAND_24G) : (x.flags & ~RXON_FLG_BAND_24G);
        });
        ASSERT_EQ(post(MMAC_EV_EEPROM_READY), STATUS_SUCCESS);
        EXPECT_EQ(indicated(MSPCTRM_IND_PHY_READY).size(), 1u);
        EXPECT_EQ(stored().channel, band24 ? 1 : 36);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SpectrumFill,
                         ::testing::Values(FillCase{Family::QNL, false}, FillCase{Family::TVK, true},
                                           FillCase{Family::VLN84, false}, FillCase{Family::LNQ, true},
                                           FillCase{Family::DORSEL, false}),
                         [](const auto& i) {
                             // GoogleTest needs a distinct name for each case, made of letters,
                             // digits and underscores, so the family name gets a suffix for the
                             // Japanese cases.
                             return std::string(dev::family_info(i.param.family).name) +
                                    (i.param.japan ? "_japan" : "");
                         });

TEST_F(SpectrumTest, WithoutChannelDataTheDefaultsAndTheirMasks) {
    dev::NvmParams nvm;
    nvm.channel_data = false;
    // The two limits differ so that a swap of the bands would show: 19 is expected on band 0 and
    // 21 on band 1.
    start_spectrum(Family::VLN84, nvm, {{{"Band52LimitTxPower", 21}, {"Band24LimitTxPower", 19}}, {}});
    std::map<std::pair<ULONG, ULONG>, UCHAR> expected;
    for (ULONG ch = 1; ch <= 11; ++ch) expected[{0, ch}] = 0x0B;
    for (ULONG ch = 12; ch <= 13; ++ch) expected[{0, ch}] = 0x01;
    for (ULONG ch = 36; ch <= 48; ch += 4) expected[{1, ch}] = 0x03;
    for (ULONG ch = 100; ch <= 140; ch += 4) expected[{1, ch}] = 0x01;
    // This range has its own loop because 145 does not continue the steps of four from 140, which
    // would lead to 144. It yields 145, 149, 153, 157, 161 and 165.
    for (ULONG ch = 145; ch <= 165; ch += 4) expected[{1, ch}] = 0x01;
    for (ULONG band = 0; band < 2; ++band)
        for (ULONG ch = 0; ch < 255; ++ch) {
            const auto it = expected.find({band, ch});
            const MSPCTRM_EEPROM_INFO info = eeprom(entry(band, ch));
            EXPECT_EQ(info.flags, it == expected.end() ? 0 : it->second) << band << "/" << ch;
            if (it != expected.end()) { EXPECT_EQ(info.power, band == 0 ? 19 : 21); }
        }
    // 0x7FF has its eleven low bits set, one for each of the channels 1 to 11 with flags 0x0B.
    // Channels 12 and 13, with flags 0x01, add no bit.
    EXPECT_EQ(registry_integer("ChannelMaskBand24B"), 0x7FFu);
    EXPECT_EQ(registry_integer("ChannelMaskBand24G"), 0x7FFu);
    EXPECT_EQ(registry_integer("ChannelMaskBand52"), 0x200000AAu);
    EXPECT_EQ(registry_integer("ChannelMaskBand52J"), 0u);
}

// The two strings are the registry values as a user would type them; the two vectors are the
// channels that must be usable afterwards.
struct ListCase {
    const char* list52;
    const char* list24;
    std::vector<ULONG> channels52;
    std::vector<ULONG> channels24;
};

class SpectrumRegistryLists : public SpectrumTest, public ::testing::WithParamInterface<ListCase> {};

// Below the family's NVM threshold (QNL: version 47) the registry lists decide.
TEST_P(SpectrumRegistryLists, WholeNumbersUntilTheFirstZero) {
    const ListCase& k = GetParam();
    dev::NvmParams nvm;
    nvm.nvm_version = 46;
    start_spectrum(Family::QNL, nvm, {{}, {{"Band52LimitChannels", k.list52}, {"Band24LimitChannels", k.list24}}});
    for (ULONG band = 0; band < 2; ++band) {
        const auto& want = band == 0 ? k.channels24 : k.channels52;
        for (ULONG ch = 0; ch < 255; ++ch) {
            const bool listed = std::find(want.begin(), want.end(), ch) != want.end();
            // The comparison runs in both directions: a listed channel must be usable and an
            // unlisted one must not be.
            EXPECT_EQ((head(entry(band, ch).current).flags & MIB_CH_FLAG_USABLE) != 0, listed) << band << "/" << ch;
        }
    }
    // The masks are checked only for the cases that leave no channel at all, where each of the
    // four must be zero.
    if (k.channels52.empty() && k.channels24.empty()) {
        EXPECT_EQ(registry_integer("ChannelMaskBand24B"), 0u);
        EXPECT_EQ(registry_integer("ChannelMaskBand24G"), 0u);
        EXPECT_EQ(registry_integer("ChannelMaskBand52"), 0u);
        EXPECT_EQ(registry_integer("ChannelMaskBand52J"), 0u);
    }
}

// In the first case the 0 ends the list, so 40 stays closed. In the second, neither 300 nor x7
// opens a channel of its own or ends the list, as 44 is still reached, and tabs, spaces and a
// trailing comma serve as separators; 15 is passed over while 14 counts. In the last, the leading
// 0 keeps channel 1 out.
INSTANTIATE_TEST_SUITE_P(
    Lists, SpectrumRegistryLists,
    ::testing::Values(ListCase{"36,0,40", "1", {36}, {1}},
                      ListCase{"300,36 x7, 44", "12\t13 15 14,", {36, 44}, {12, 13, 14}},
                      ListCase{"", "", {}, {}},
                      ListCase{"0", "0,1", {}, {}}));

TEST_F(SpectrumTest, RegistryListFlagsByChannel) {
    dev::NvmParams nvm;
    nvm.nvm_version = 46;
    start_spectrum(Family::QNL, nvm,
                   {{{"Band52LimitTxPower", 12}}, {{"Band52LimitChannels", "36,52,48,183"}, {"Band24LimitChannels", "11,12"}}});
    // The list only chooses the channels; their flags follow from the channel number. 36 and 48
    // get 0x03 while 52 and 183 get 0x01, and at 2.4 GHz the step lies between 11 and 12.
    EXPECT_EQ(eeprom(entry(1, 36)).flags, 0x03);
    EXPECT_EQ(eeprom(entry(1, 48)).flags, 0x03);
    EXPECT_EQ(eeprom(entry(1, 52)).flags, 0x01);
    EXPECT_EQ(eeprom(entry(1, 183)).flags, 0x01);
    EXPECT_EQ(eeprom(entry(1, 52)).power, 12);
    EXPECT_EQ(eeprom(entry(0, 11)).flags, 0x0B);
    EXPECT_EQ(eeprom(entry(0, 12)).flags, 0x01);
}

// The channel numbers the table holds are channel centres of their band as
// IEEE 802.11 numbers them, and a 40 MHz control channel's extension lies
// 20 MHz above it.
uint32_t ieee_mhz(ULONG band, ULONG ch) {
    // Channel 6 gives 2407 + 30 = 2437 MHz. Channel 14 is the exception to the 5 MHz raster: the
    // formula would give 2477 instead of 2484.
    if (band == 0) return ch == 14 ? 2484 : 2407 + 5 * ch;
    // Channels from 183 up count from 4000 MHz, so 183 is 4915 MHz; counted from 5000 it would be
    // 5915. Channel 36 is 5180 MHz.
    return ch >= 183 ? 4000 + 5 * ch : 5000 + 5 * ch;
}
// The bounds are centres, not band edges, and both ends are included: legacy channel 34 at 5170
// MHz and channel 183 at 4915 MHz sit exactly on a lower bound. Channel 145 at 5725 MHz falls in
// the range ending at 5730, and 149 at 5745 MHz in the next. Channel 0 gives 2407 or 5000 MHz and
// is refused.
bool ieee_centre(ULONG band, uint32_t mhz) {
    if (band == 0) return (mhz >= 2412 && mhz <= 2472) || mhz == 2484;
    return (mhz >= 4915 && mhz <= 4980) || (mhz >= 5030 && mhz <= 5080) || (mhz >= 5170 && mhz <= 5330) ||
           (mhz >= 5490 && mhz <= 5730) || (mhz >= 5735 && mhz <= 5835);
}

TEST_F(SpectrumTest, ChannelsAreIeeeChannelCentresAndPairsSpan40MHz) {
    // The legacy channels are switched on so that their centres are checked as well.
    start_spectrum(Family::LNQ, {}, {{{"JPNLegacyChannels", 1}}, {}});
    for (ULONG band = 0; band < 2; ++band)
        for (ULONG ch = 0; ch < 255; ++ch) {
            const MIB_CH_ENTRY& e = entry(band, ch);
            if (e.eeprom != 0 || e.eepromFat != 0) { EXPECT_TRUE(ieee_centre(band, ieee_mhz(band, ch))) << band << "/" << ch; }
            if (eeprom_fat(e).pairing == MSPCTRM_PAIR_CONTROL || eeprom_fat(e).pairing == MSPCTRM_PAIR_BOTH) {
                const MSPCTRM_EEPROM_INFO ext = eeprom_fat(entry(band, ch + 4));
                // The partner may itself be a control channel: 1 pairs with 5, which is marked as
                // both. Four channel numbers at 5 MHz each make the 20 MHz checked next.
                EXPECT_TRUE(ext.pairing == MSPCTRM_PAIR_EXTENSION || ext.pairing == MSPCTRM_PAIR_BOTH) << ch;
                EXPECT_EQ(ieee_mhz(band, ch + 4) - ieee_mhz(band, ch), 20u);
            }
        }
    for (int g = 0; g < 5; ++g)
        for (uint8_t ch : dev::nvm_group_channels(g)) EXPECT_TRUE(mSpctrmIsValidChannel(g == 0 ? 0 : 1, ch));
}

// ---- TX power ------------------------------------------------------------------------------
// The factory NVM: channel 36 at 15, its 40 MHz part at 14; 2.4 GHz at 16.
struct PowerCase {
    const char* name;
    // The action runs between the start of the service and the two power checks, so it can chain
    // several requests and hold expectations of its own.
    std::function<void(SpectrumTest&)> apply;
    UCHAR current36;
    UCHAR currentFat36;
};

class SpectrumTxPower : public SpectrumTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(SpectrumTxPower, OfChannel36) {
    start_spectrum(Family::VLN84);
    // The expected numbers of the cases are worked out from 15 and 14, so the test stops here if
    // the NVM powers differ.
    ASSERT_EQ(head(entry(1, 36).current).eepromPower, 15);
    ASSERT_EQ(head(entry(1, 36).currentFat).eepromPower, 14);
    GetParam().apply(*this);
    EXPECT_EQ(head(entry(1, 36).current).currentPower, GetParam().current36);
    EXPECT_EQ(head(entry(1, 36).currentFat).currentPower, GetParam().currentFat36);
}

// The 40 MHz power follows the 20 MHz result and is then capped by its own NVM power. Half of 15
// is 7.5, cut to 7, and 7 is below the cap of 14. Full power gives 15, and 14 at 40 MHz. A
// reduction of 4 gives 11 for both, not 10 at 40 MHz. A reduction of 20 exceeds 15 and must end at
// 0 instead of wrapping round.
INSTANTIATE_TEST_SUITE_P(
    Limits, SpectrumTxPower,
    ::testing::Values(
        PowerCase{"Half", [](SpectrumTest& t) { EXPECT_EQ(t.set_percentage(50), STATUS_SUCCESS); }, 7, 7},
        PowerCase{"Full40MHzCapped", [](SpectrumTest& t) { EXPECT_EQ(t.set_percentage(100), STATUS_SUCCESS); }, 15, 14},
        PowerCase{"ReductionAboveThePower", [](SpectrumTest& t) { EXPECT_EQ(t.constrain(1, 36, 1, 20), STATUS_SUCCESS); }, 0, 0},
        PowerCase{"Reduction", [](SpectrumTest& t) { EXPECT_EQ(t.constrain(1, 36, 1, 4), STATUS_SUCCESS); }, 11, 11},
        PowerCase{"CcxLimit", [](SpectrumTest& t) { EXPECT_EQ(t.constrain(1, 36, 0, 9), STATUS_SUCCESS); }, 9, 9},
        // 255 lifts the limit: not a power of -1 dBm (which the AP's power capability check refuses).
        PowerCase{"CcxLimitLifted",
                  [](SpectrumTest& t) {
                      // The limit of 9 has to be set first so that there is something to lift.
                      // Afterwards both powers must be back at 15 and 14.
                      EXPECT_EQ(t.constrain(1, 36, 0, 9), STATUS_SUCCESS);
                      EXPECT_EQ(t.constrain(1, 36, 0, 255), STATUS_SUCCESS);
                      t.set_percentage(100);
                  },
                  15, 14},
        PowerCase{"CcxLimitOtherChannel", [](SpectrumTest& t) { EXPECT_EQ(t.constrain(1, 40, 0, 9), STATUS_SUCCESS); t.set_percentage(100); }, 15, 14},
        PowerCase{"HighDensityOverCcx",
                  [](SpectrumTest& t) {
                      // The CCX limit of 5 is lower than the high-density value of 12, yet 12 is
                      // expected. The high-density constraint takes the place of the CCX limit;
                      // the smaller of the two is not what counts.
                      EXPECT_EQ(t.constrain(1, 36, 0, 5), STATUS_SUCCESS);
                      MSPCTRM_HD_CONSTRAINT hd{1, 12, {}, 1, 36};
                      EXPECT_EQ(t.post_event(MMAC_EV_TX_POWER_HD_CONSTRAINT_CHANGED, &hd, sizeof hd), STATUS_SUCCESS);
                  },
                  12, 12},
        PowerCase{"CountryPowerOnTheCurrentChannel",
                  [](SpectrumTest& t) {
                      // The bytes are laid out as in an IEEE 802.11 country element: the country
                      // string, first channel 36, four channels, at most 11 dBm and a padding
                      // byte. Channel 36 is therefore held to 11 instead of 15.
                      EXPECT_EQ(t.country(1, 36, {'D', 'E', ' ', 36, 4, 11, 0}), STATUS_SUCCESS);
                  },
                  11, 11},
        PowerCase{"CountryPowerLessTheReduction",
                  [](SpectrumTest& t) {
                      // The reduction comes first and must survive the country information: 11 - 3
                      // = 8.
                      EXPECT_EQ(t.constrain(1, 36, 1, 3), STATUS_SUCCESS);
                      EXPECT_EQ(t.country(1, 36, {'D', 'E', ' ', 36, 4, 11, 0}), STATUS_SUCCESS);
                  },
                  8, 8},
        PowerCase{"NoneWhileTheAliveFlagIsHeld",
                  [](SpectrumTest& t) {
                      // The ordinal must be set before the request. The request still succeeds,
                      // but the powers stay at 15 and 14 where the same percentage gives 7 in the
                      // first case.
                      t.set_ord(969, 0x0101);
                      EXPECT_EQ(t.set_percentage(50), STATUS_SUCCESS);
                  },
                  15, 14}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SpectrumTest, PercentageAbove100IsRefusedAndTheWordKept) {
    start_spectrum(Family::TVK);
    // An accepted value goes in first, so the query after the refusal can show that 60 was kept.
    // 101 is the smallest percentage above the permitted range.
    ASSERT_EQ(set_percentage(60), STATUS_SUCCESS);
    MSPCTRM_POWER_CONTROL bad{7, 101};
    EXPECT_EQ(set_oid(OID_ZELVO_TX_POWER_CONTROL, &bad, sizeof bad), static_cast<NTSTATUS>(0xC0010015));
    MSPCTRM_POWER_CONTROL got{};
    ULONG written = 0;
    EXPECT_EQ(query(OID_ZELVO_TX_POWER_CONTROL, &got, sizeof got, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(got.percentage, 60);
    ULONG needed = 0;
    // Three bytes are one short of the four-byte record; the call must report the full size it
    // needs.
    EXPECT_EQ(query(OID_ZELVO_TX_POWER_CONTROL, &got, 3, nullptr, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 4u);
}

TEST_F(SpectrumTest, OnePowerChangePerUsableChannel) {
    start_spectrum(Family::VLN84);
    ASSERT_EQ(set_percentage(80), STATUS_SUCCESS);
    // Multisets keep duplicates, so a channel reported twice would make the comparison fail. The
    // order of the reports does not matter.
    std::multiset<std::pair<ULONG, UCHAR>> got(powerChanges().begin(), powerChanges().end());
    std::multiset<std::pair<ULONG, UCHAR>> want;
    for (ULONG band = 0; band < 2; ++band)
        for (ULONG ch = 0; ch < 255; ++ch)
            if (head(entry(band, ch).current).flags & MIB_CH_FLAG_USABLE) want.insert({band, static_cast<UCHAR>(ch)});
    // Without this check two empty collections would compare equal and the test would pass without
    // a single report.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

// ---- OIDs -----------------------------------------------------------------------------------
struct SupportedCase {
    ULONG kind;
    ULONG band;
    UCHAR channel;
    ULONG partSize;  // 0: a list whose length follows the count
};

class SpectrumSupportedChannels : public SpectrumTest, public ::testing::WithParamInterface<SupportedCase> {};

TEST_P(SpectrumSupportedChannels, AnswerFitsOrNothingIsWritten) {
    const SupportedCase& k = GetParam();
    start_spectrum(Family::VLN84);
    // A channel closed by radar: not in the open list of kind 10.
    MIB_CH_TGH_INFO closed{{0x1234, 0}};
    // The request is a 16-byte head followed by the part: the band at offset 0, the kind at 4, the
    // channel in byte 9 and the data from 16 on. Here the part is 8 bytes long.
    std::vector<uint8_t> tgh(16 + 8, 0);
    const ULONG band1 = 1, kindTgh = 5;
    std::memcpy(tgh.data(), &band1, 4);
    std::memcpy(tgh.data() + 4, &kindTgh, 4);
    tgh[9] = 100;
    std::memcpy(tgh.data() + 16, &closed, 8);
    ULONG done = 0;
    ASSERT_EQ(set_oid(OID_ZWLAN_SUPPORTED_CHANNELS, tgh.data(), static_cast<ULONG>(tgh.size()), &done), STATUS_SUCCESS);
    // The count covers the part alone; the 16 bytes of the head are not included.
    EXPECT_EQ(done, 8u);

    const MIB_CH_ENTRY& e = entry(k.band, k.channel);
    std::vector<std::vector<uint8_t>> parts;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&e);
    // The expected bytes are taken straight from the live channel entry, so the answer is compared
    // byte for byte with what the service holds. The single-part kinds each take a fixed slice of
    // the entry.
    switch (k.kind) {
        case 4: parts.push_back({bytes, bytes + 1204}); break;
        case 5: parts.push_back({bytes + 1208, bytes + 1216}); break;
        case 6: parts.push_back({bytes + 1220, bytes + 1224}); break;
        case 11: parts.push_back({bytes + 2428, bytes + 2432}); break;
        case 10:
            for (ULONG ch = 0; ch < 255; ++ch) {
                const MIB_CH_ENTRY& x = entry(k.band, ch);
                // An open channel needs its lowest flag set and both radar words zero. Channel 100
                // of band 1 drops out, since its first word was set to 0x1234 above.
                if ((eeprom(x).flags & 1) && x.tgh.words[0] == 0 && x.tgh.words[1] == 0) {
                    const auto* b = reinterpret_cast<const uint8_t*>(&x);
                    parts.push_back({b, b + sizeof x});
                }
            }
            break;
        default:  // active channels
            for (ULONG ch = 0; ch < 255; ++ch) {
                const MIB_CH_ENTRY& x = entry(k.band, ch);
                // Both bits must be set: flags 0x0B masked with 0x09 give 0x09 and pass, while
                // 0x03 gives 0x01 and does not. These list items hold the first 1204 bytes, not
                // the whole entry as in kind 10.
                if ((head(x.current).flags & 0x09) == 0x09) {
                    const auto* b = reinterpret_cast<const uint8_t*>(&x);
                    parts.push_back({b, b + 1204});
                }
            }
    }
    ULONG data = 0;
    for (const auto& p : parts) data += static_cast<ULONG>(p.size());
    std::vector<uint8_t> head16(16, 0);
    std::memcpy(head16.data(), &k.band, 4);
    std::memcpy(head16.data() + 4, &k.kind, 4);
    head16[9] = k.channel;

    // One byte short: refused with the length it needs, nothing written.
    std::vector<uint8_t> small(16 + data - 1, 0xEE);
    std::copy(head16.begin(), head16.end(), small.begin());
    // 77 is a marker, so the zero checked below must have been written by the call.
    ULONG written = 77, needed = 0;
    EXPECT_EQ(query(OID_ZWLAN_SUPPORTED_CHANNELS, small.data(), static_cast<ULONG>(small.size()), &written, &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 16 + data);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(std::all_of(small.begin() + 16, small.end(), [](uint8_t b) { return b == 0xEE; }));

    std::vector<uint8_t> buffer(16 + data, 0);
    std::copy(head16.begin(), head16.end(), buffer.begin());
    EXPECT_EQ(query(OID_ZWLAN_SUPPORTED_CHANNELS, buffer.data(), static_cast<ULONG>(buffer.size()), &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 16 + data);  // never more than the buffer
    // The parts must follow the head without gaps and in ascending channel order, the order in
    // which they were gathered.
    size_t at = 16;
    for (const auto& p : parts) {
        EXPECT_TRUE(std::equal(p.begin(), p.end(), buffer.begin() + static_cast<long>(at)));
        at += p.size();
    }
    // For the lists, byte 8 of the head gives the number of items. At most 255 channels are
    // gathered, so the count fits in one byte.
    if (k.partSize == 0) { EXPECT_EQ(buffer[8], parts.size()); }
}

// Kind 5 asks for channel 100, which the test has just closed, so its answer carries 0x1234 and
// not plain zeros. Kind 10 runs on band 1 for the same reason: there the closed channel has to be
// missing.
INSTANTIATE_TEST_SUITE_P(Kinds, SpectrumSupportedChannels,
                         ::testing::Values(SupportedCase{4, 1, 36, 1204}, SupportedCase{5, 1, 100, 8},
                                           SupportedCase{6, 0, 6, 4}, SupportedCase{11, 1, 40, 4},
                                           SupportedCase{10, 1, 0, 0}, SupportedCase{1, 0, 0, 0}),
                         [](const auto& i) { return "Kind" + std::to_string(i.param.kind); });

TEST_F(SpectrumTest, SupportedChannelSetsNeedTheirPart) {
    start_spectrum(Family::TVK);
    // The buffer is one byte short of the 1204 that kind 4 requires. The same buffer then serves
    // for kind 5, where 7 of 8 bytes are announced; both times the needed length includes the
    // head.
    std::vector<uint8_t> b(16 + 1203, 0);
    const ULONG band = 1, kind = 4;
    std::memcpy(b.data(), &band, 4);
    std::memcpy(b.data() + 4, &kind, 4);
    b[9] = 36;
    ULONG needed = 0;
    EXPECT_EQ(set_oid(OID_ZWLAN_SUPPORTED_CHANNELS, b.data(), static_cast<ULONG>(b.size()), nullptr, &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 16u + 1204);
    const ULONG tgh = 5;
    std::memcpy(b.data() + 4, &tgh, 4);
    EXPECT_EQ(set_oid(OID_ZWLAN_SUPPORTED_CHANNELS, b.data(), 16 + 7, nullptr, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 16u + 8);
}

TEST_F(SpectrumTest, DiagnosticTableAndReload) {
    start_spectrum(Family::TVK);
    open_diagnostics();  // diagnostic OIDs: the administrator's setting
    std::vector<uint8_t> table(1240360);
    ULONG written = 0, needed = 0;
    // Only the announced length is one byte short; the vector has the full size.
    EXPECT_EQ(query(OID_SV_CHANNEL_TBL, table.data(), 1240359, &written, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 1240360u);
    EXPECT_EQ(query(OID_SV_CHANNEL_TBL, table.data(), 1240360, &written, &needed), STATUS_SUCCESS);
    EXPECT_EQ(written, 1240360u);
    // The table begins with a pointer, and the answer must show zeros in its place. The bands
    // follow from byte 40 on and must equal the live table.
    EXPECT_TRUE(std::all_of(table.begin(), table.begin() + sizeof(PVOID), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::memcmp(table.data() + 40, &mib()->chTbl->bands, sizeof mib()->chTbl->bands), 0);

    ULONG one = 1;
    EXPECT_EQ(set_oid(OID_SV_RELOAD_CHANNELS, &one, 3, nullptr, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 4u);
    // A reload loses what radar closed.
    entry(1, 100).tgh.words[0] = 5;
    // The radar mark was written directly into the table, so its loss shows that the reload
    // replaced the entry. The flags are checked as well, because a table that was merely emptied
    // would also have lost the mark.
    EXPECT_EQ(set_oid(OID_SV_RELOAD_CHANNELS, &one, 4), STATUS_SUCCESS);
    EXPECT_EQ(entry(1, 100).tgh.words[0], 0u);
    EXPECT_NE(eeprom(entry(1, 100)).flags, 0);
}

TEST_F(SpectrumTest, DiagnosticPowerTarget) {
    start_spectrum(Family::VLN84);
    open_diagnostics();  // diagnostic OIDs: the administrator's setting
    MSPCTRM_POWER_TARGET t{9, 36, 1, 0};
    ULONG needed = 0;
    EXPECT_EQ(set_oid(OID_SV_POWER_TARGET_CONTROL, &t, 3, nullptr, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(set_oid(OID_SV_POWER_TARGET_CONTROL, &t, sizeof t), STATUS_SUCCESS);
    // Only the named channel may be reported, in contrast to a percentage change, which reports
    // each usable channel.
    ASSERT_EQ(powerChanges().size(), 1u);
    EXPECT_EQ(powerChanges()[0], std::make_pair(ULONG{1}, UCHAR{36}));
    // The power starts at 0, so the 15 checked below comes from the service; channel and band tell
    // it which entry is meant.
    MSPCTRM_POWER_TARGET q{0, 36, 1, 0};
    ULONG written = 0;
    EXPECT_EQ(query(OID_SV_POWER_TARGET_CONTROL, &q, sizeof q, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(q.power, 15);
}

}  // namespace

namespace {

// The system service's network-monitor channel and channel list, which read
// the spectrum service's lists and channel table.
TEST_F(SpectrumTest, NetworkMonitorChannelAndChannelList) {
    start_spectrum(dev::Family::VLN84);
    ULONG masks[2] = {};
    ULONG written = 0, needed = 0;
    ASSERT_EQ(query(OID_ZELVO_ISV_CHANNEL_LIST, masks, sizeof masks, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 8u);
    ULONG want24 = 0, want52 = 0;
    // Channel 1 is bit 0, so channels 1 to 13 give 0x1FFF.
    for (ULONG ch = 1; ch <= 14; ++ch)
        if (head(entry(0, ch).current).flags & 1) want24 |= 1u << (ch - 1);
    // A channel's bit is its position in this list, not its number: 34 is bit 0, 36 is bit 1 and
    // 165 is bit 28. The order must therefore stay as it is. The 29 entries fit in one ULONG.
    const UCHAR list52[] = {34,  36,  38,  40,  42,  44,  46,  48,  52,  56,  60,  64,  100, 104, 108,
                            112, 116, 120, 124, 128, 132, 136, 140, 145, 149, 153, 157, 161, 165};
    for (size_t i = 0; i < sizeof list52; ++i)
        if (head(entry(1, list52[i]).current).flags & 1) want52 |= 1u << i;
    EXPECT_EQ(masks[1], want24);
    EXPECT_EQ(masks[0], want52);
    EXPECT_EQ(masks[1], 0x1FFFu);  // the factory NVM: 1 to 13

    // The band counts the other way round from entry(): 1 in these records is the table's band 0.
    struct Case {
        ULONG band, channel, index;
        bool accepted;
    };
    // Band 1 is 2.4 GHz here. Channel 6 pairs both ways; 40 is an extension
    // (below only); 36 is no 2.4 GHz channel; index 3 is none.
    const Case cases[] = {{1, 6, 1, true}, {0, 40, 1, false}, {0, 40, 2, true}, {1, 36, 0, false},
                          {1, 6, 3, false}, {0, 44, 0, true}};
    for (const Case& k : cases) {
        ULONG record[3] = {k.band, k.channel, k.index};
        // The ordinals are read before the request, since a refused record must leave all three at
        // their previous values.
        ULONG before[3] = {ordinal(1370), ordinal(1371), ordinal(1373)};
        EXPECT_EQ(set_oid(OID_ZELVO_ISV_PMODE_BAND_CHANNEL_EX, record, sizeof record) == STATUS_SUCCESS, k.accepted)
            << k.band << "/" << k.channel << "/" << k.index;
        ULONG got[3] = {};
        ASSERT_EQ(query(OID_ZELVO_ISV_PMODE_BAND_CHANNEL_EX, got, sizeof got), STATUS_SUCCESS);
        const ULONG* want = k.accepted ? record : before;
        EXPECT_EQ(std::vector<ULONG>(got, got + 3), std::vector<ULONG>(want, want + 3));
    }
    ULONG record[3] = {1, 6, 1};
    // The lengths 11 and 7 are each one byte short of a record of three or two ULONGs. The shorter
    // record has no index, and the index ordinal must read 0 after it is accepted.
    EXPECT_EQ(set_oid(OID_ZELVO_ISV_PMODE_BAND_CHANNEL_EX, record, 11, nullptr, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 12u);
    EXPECT_EQ(set_oid(OID_ZELVO_ISV_PMODE_BAND_CHANNEL, record, 7, nullptr, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 8u);
    EXPECT_EQ(set_oid(OID_ZELVO_ISV_PMODE_BAND_CHANNEL, record, 8), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(1373), 0u);
}

}  // namespace
