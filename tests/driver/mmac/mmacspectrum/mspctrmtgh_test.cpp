// The spectrum service's 802.11d and 802.11h duties against the adapter model:
// the country element, quiet periods, the channel switch and its notification,
// DFS replacement channels, closed channels; and the radar service's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacradar/mrdr.h"
#include "support/spectrum_fixture.h"

namespace {

using dev::Family;

// The upper MAC's 802.11h side: it answers the lower MAC's channel-switch
// status with the notify OID, whose band is the table's (0 = 2.4 GHz).
void answer_switch_statuses(FLOW_PROCESSOR* fp, size_t* seen) {
    // The caller owns the cursor, which moves past skipped statuses too, so a later call with the
    // same variable goes on where this one stopped instead of answering a status twice.
    for (; *seen < hmacup::statuses.size(); ++*seen) {
        const hmacup::Status& s = hmacup::statuses[*seen];
        // Shorter bodies are passed over, which keeps the two copies below inside the buffer.
        if (s.status != MSPCTRM_IND_CHANNEL_SWITCH || s.bytes.size() < 8) continue;
        uint16_t band = 0, channel = 0;
        std::memcpy(&band, s.bytes.data(), 2);
        std::memcpy(&channel, s.bytes.data() + 2, 2);
        uint8_t notify[5] = {};
        // The status and the table number the bands the opposite way: 1 in a status is 2.4 GHz,
        // which is table band 0. A status of band 0, channel 40 is therefore answered with table
        // band 1 in the first four bytes and 40 in the fifth.
        const ULONG tableBand = band == 1 ? 0 : 1;
        std::memcpy(notify, &tableBand, 4);
        notify[4] = static_cast<uint8_t>(channel);
        ULONG done = 0, needed = 0;
        EXPECT_EQ(mmacAlMpSetInformation(fp, OID_ZWLAN_CHANNEL_SWITCH_NOTIFY, notify, sizeof notify, &done, &needed),
                  STATUS_SUCCESS);
    }
}

// None of these helpers starts the service, so a test calls start_spectrum first, and associate
// before anything that needs a beacon interval. The parameterized fixtures further down derive
// from this class to share the helpers.
class SpectrumTgh : public SpectrumTest {
protected:
    // What the band's channels look like, to compare before and after.
    std::vector<uint8_t> band_state(ULONG band) {
        // Ten bytes per channel, always in channel order, so two snapshots compare equal only if
        // none of the sampled bytes changed in any of the 255 entries.
        std::vector<uint8_t> v;
        for (ULONG ch = 0; ch < 255; ++ch) {
            const MIB_CH_ENTRY& e = entry(band, ch);
            const auto* b = reinterpret_cast<const uint8_t*>(&e);
            // Raw offsets into MIB_CH_ENTRY: the first five bytes, then the four at 1216. They
            // have to follow the structure if its layout changes, or the snapshot silently samples
            // something else.
            v.insert(v.end(), b, b + 5);
            v.insert(v.end(), b + 1216, b + 1220);
            v.push_back(head(e.currentFat).flags);
        }
        return v;
    }
    // The association the RXON fill reads the beacon interval from.
    void associate(uint16_t interval = 100) {
        // The beacon has to be in place before the fill event is posted, because the fill takes
        // the interval from it. A failing ASSERT in here leaves only this helper; the calling test
        // carries on.
        beacon::Spec spec;
        spec.interval = interval;
        refresh_beacon(spec);
        edit([](RXON_CMD& r) { r.filterFlags |= RXON_FILTER_ASSOCIATED; });
        ASSERT_EQ(post(MMAC_EV_RX_ON_CMD_FILL), STATUS_SUCCESS);
    }
    void sent_flags(ULONG set, ULONG clear = 0) {
        RXON_CMD r = stored(MIB_VORD_RXON_SENT);
        r.flags = (r.flags & ~clear) | set;
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON_SENT, sizeof r, &r), STATUS_SUCCESS);
    }
    NTSTATUS request_switch(ULONG band, UCHAR channel, UCHAR offset, UCHAR count, ULONG beaconTime, ULONG force = 0,
                            ULONG length = sizeof(MSPCTRM_SWITCH_RECORD)) {
        // The length is passed apart from the record so that a test can claim fewer bytes than the
        // structure has. Fields not set here go down as zero.
        MSPCTRM_SWITCH_RECORD r{};
        r.channel = channel;
        r.count = count;
        r.secondaryOffset = offset;
        r.beaconTime = beaconTime;
        r.band = band;
        r.force = force;
        return set_oid(OID_ZWLAN_CHANNEL_SWITCH, &r, length);
    }
    // The device's beacon time: beacons since the count's shift (the
    // family's preset), microseconds below it.
    uint32_t beacon_time(uint64_t us, uint32_t intervalTu) {
        // A time unit is 1024 microseconds, so 100 of them make 102400. A time of 513000 us is
        // then 5 whole beacons and 1000 us, giving 5 shifted up, or'ed with 1000. The 64-bit
        // constant keeps the product and the division out of 32-bit arithmetic.
        const uint64_t interval = intervalTu * 1024ull;
        return static_cast<uint32_t>((us / interval) << ordinal(MIB_ORD_BCN_TIME_CNT_SHIFT) | (us % interval));
    }
};

// ---- 802.11d ------------------------------------------------------------------------------------
TEST_F(SpectrumTgh, CountryBodiesThatChangeNothing) {
    start_spectrum(Family::VLN84);
    // Taken once, before the three bodies, and compared after the last: neither the refused ones
    // nor the accepted one may leave a trace in the 5 GHz band.
    const std::vector<uint8_t> before = band_state(1);
    EXPECT_EQ(country(1, 36, {'D', 'E', ' '}), STATUS_UNSUCCESSFUL);  // no triplet
    // The triplet for 36 behind the regulatory one is well formed, yet it is not applied either:
    // the call succeeds and the band stays as it was.
    EXPECT_EQ(country(1, 36, {'D', 'E', ' ', 201, 4, 20, 36, 4, 20, 0}), STATUS_SUCCESS);  // regulatory triplet first
    // A body whose triplets run past the buffer.
    std::vector<uint8_t> b(16, 0);
    const ULONG band = 1;
    std::memcpy(b.data(), &band, 4);
    // The element's length byte claims 15 bytes: three of country string and four triplets. With
    // the 7 bytes in front that makes 22, more than the 16 of the buffer, and 22 is what the call
    // reports as needed.
    b[6] = 15;
    std::memcpy(b.data() + 7, "DE ", 3);
    b[10] = 36;
    b[11] = 4;
    b[12] = 20;
    ULONG needed = 0;
    EXPECT_EQ(set_oid(OID_ZWLAN_COUNTRY_IE, b.data(), static_cast<ULONG>(b.size()), nullptr, &needed),
              STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 22u);
    EXPECT_EQ(band_state(1), before);
}

// Mode 1 clears every channel's flags before the element is applied; each
// of them is recomputed, the band's last channels (14, 196) included.
TEST_F(SpectrumTgh, Mode1RecomputesEveryChannelItCleared) {
    // An NVM that allows channels 14 and 196.
    dev::NvmParams nvm;
    // A record carries no channel number, so its place in the group decides which channel it
    // describes; the pushes must keep the order of nvm_group_channels. Channels 14 and 196 get the
    // same flags, 0x0B, as channels 1 to 11.
    for (int g = 0; g < 2; ++g)
        for (uint8_t ch : dev::nvm_group_channels(g))
            nvm.groups[g].push_back(ch == 14 || ch == 196 ? dev::ChannelRecord{0x0B, 15}
                                    : g == 0 && ch <= 11  ? dev::ChannelRecord{0x0B, 16}
                                    : g == 0              ? dev::ChannelRecord{0x01, 16}
                                                          : dev::ChannelRecord{0, 0});
    start_spectrum(Family::VLN84, nvm, {{{"IEEE11dMode", 1}}, {}});
    struct Case {
        ULONG band;
        UCHAR channel;
        std::vector<uint8_t> element;
    };
    // Each element stops short of the channel under test: 1 to 13 leaves out 14, and four channels
    // from 36 (36, 40, 44, 48) leave out 196.
    for (const Case& k : {Case{0, 14, {'J', 'P', ' ', 1, 13, 20, 0}}, Case{1, 196, {'J', 'P', ' ', 36, 4, 17, 0}}}) {
        SCOPED_TRACE(static_cast<int>(k.channel));
        const UCHAR flags = eeprom(entry(k.band, k.channel)).flags;
        // If the NVM did not make the channel usable, the comparison below could pass on a channel
        // that was cleared and never recomputed.
        ASSERT_NE(flags & MIB_CH_FLAG_USABLE, 0);
        EXPECT_EQ(country(k.band, k.channel == 14 ? 1 : 36, k.element), STATUS_SUCCESS);
        // Not listed: usable as the NVM says, without active scanning.
        EXPECT_EQ(head(entry(k.band, k.channel).current).flags,
                  static_cast<UCHAR>(flags & ~MIB_CH_FLAG_ACTIVE_SCAN));
        EXPECT_EQ(head(entry(k.band, k.channel).current).channel, k.channel);
    }
}

// The element covers channel 36 alone, and the call names 40 as its channel. So 36 keeps its NVM
// flags because it is listed, 40 keeps active scanning although it is not, and 44 stays usable but
// turns passive.
TEST_F(SpectrumTgh, PassiveScanningOffTheElementOnlyUnderMode1) {
    start_spectrum(Family::VLN84, {}, {{{"IEEE11dMode", 1}}, {}});
    // Channel 44 must scan actively to begin with, or its passive state after the element would
    // prove nothing.
    ASSERT_EQ(head(entry(1, 44).current).flags & MIB_CH_FLAG_ACTIVE_SCAN, MIB_CH_FLAG_ACTIVE_SCAN);
    EXPECT_EQ(country(1, 40, {'D', 'E', ' ', 36, 1, 17, 0}), STATUS_SUCCESS);
    EXPECT_EQ(head(entry(1, 36).current).flags, eeprom(entry(1, 36)).flags);
    EXPECT_NE(head(entry(1, 40).current).flags & MIB_CH_FLAG_ACTIVE_SCAN, 0);
    EXPECT_EQ(head(entry(1, 44).current).flags & MIB_CH_FLAG_ACTIVE_SCAN, 0);
    EXPECT_NE(head(entry(1, 44).current).flags & MIB_CH_FLAG_USABLE, 0);
    // The element withdrawn, then the connection's end: everything back.
    EXPECT_EQ(country(1, 40, {}), STATUS_SUCCESS);
    EXPECT_EQ(head(entry(1, 44).current).flags, eeprom(entry(1, 44)).flags);
    EXPECT_EQ(entry(1, 36).tgd, 0u);
    // Applied a second time so that the end of the connection has something to undo; the empty
    // element above has already restored the table.
    EXPECT_EQ(country(1, 40, {'D', 'E', ' ', 36, 1, 17, 0}), STATUS_SUCCESS);
    EXPECT_EQ(set_oid(OID_ZWLAN_CONNECTION_TERMINATED, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(head(entry(1, 44).current).flags, eeprom(entry(1, 44)).flags);
    EXPECT_EQ(entry(1, 36).tgd, 0u);
}

// ---- 802.11h: quiet periods -------------------------------------------------------------------------
TEST_F(SpectrumTgh, QuietElementsBecomeTheQuietCommand) {
    start_spectrum(Family::VLN84);
    associate(100);
    MSPCTRM_QUIET_RECORD q{};
    // The values after 40 and 6 are count, period, duration and offset. For this one the start is
    // 513000 us plus (2 * 100 + 3) * 1024, which is 720872 us, or 7 beacons and 4072 us. The
    // period of 1 becomes one beacon and 0 us, the duration of 10 stays below a beacon at 10240
    // us.
    q.elements[0] = {40, 6, 2, 1, 10, 3};
    q.elements[1] = {40, 6, 1, 4, 20, 0};
    q.elements[2] = {40, 6, 7, 2, 5, 90};
    q.count = 3;
    const uint64_t beaconUs = 5 * 102400 + 1000;
    q.beaconTime = beacon_time(beaconUs, 100);
    ASSERT_EQ(set_oid(OID_ZWLAN_TGH_QUIET_IE, &q, sizeof q), STATUS_SUCCESS);
    settle();
    ASSERT_TRUE(device().firmware().quiet.has_value());
    const dev::QuietView& v = *device().firmware().quiet;
    EXPECT_EQ(v.count, 3u);
    for (int i = 0; i < 3; ++i) {
        const auto& e = q.elements[i];
        EXPECT_EQ(v.periods[i].start, beacon_time(beaconUs + (e.count * 100u + e.offset) * 1024u, 100)) << i;
        EXPECT_EQ(v.periods[i].period, beacon_time(100u * e.period * 1024u, 100)) << i;
        EXPECT_EQ(v.periods[i].duration, beacon_time(e.duration * 1024u, 100)) << i;
    }
    // More than three would run past the command: refused, nothing sent.
    q.count = 4;
    // Counted after the accepted request, so the refused one shows as a count that does not grow.
    const size_t sent = count(0x71);
    EXPECT_EQ(set_oid(OID_ZWLAN_TGH_QUIET_IE, &q, sizeof q), STATUS_WLAN_BAD_PARAMETER);
    settle();
    EXPECT_EQ(count(0x71), sent);
}

// Long intervals and counts pass 32 bits of microseconds: the times are
// computed in 64 bits.
TEST_F(SpectrumTgh, QuietTimesOfALongBeaconIntervalDoNotWrap) {
    start_spectrum(Family::VLN84);
    associate(20000);
    MSPCTRM_QUIET_RECORD q{};
    // 255 intervals of 20000 time units are 5222400000 us, beyond the 4294967295 that 32 bits
    // hold. With the beacon time and the offset of 10 the start is 5324811240 us, which is 260
    // beacons and 11240 us.
    q.elements[0] = {40, 6, 255, 255, 1000, 10};
    q.count = 1;
    const uint64_t beaconUs = 5 * 20000ull * 1024 + 1000;
    q.beaconTime = beacon_time(beaconUs, 20000);
    ASSERT_EQ(set_oid(OID_ZWLAN_TGH_QUIET_IE, &q, sizeof q), STATUS_SUCCESS);
    settle();
    ASSERT_TRUE(device().firmware().quiet.has_value());
    const dev::QuietView& v = *device().firmware().quiet;
    EXPECT_EQ(v.periods[0].start, beacon_time(beaconUs + (255 * 20000ull + 10) * 1024, 20000));
    EXPECT_EQ(v.periods[0].period, beacon_time(255 * 20000ull * 1024, 20000));
    EXPECT_EQ(v.periods[0].duration, beacon_time(1000 * 1024, 20000));
}

// ---- 802.11h: channel switch ---------------------------------------------------------------------------
struct SwitchCase {
    Family family;
    UCHAR channel;
    UCHAR offset;
    // What the command's flags must hold under the mask 0x06400000; the remaining flag bits are
    // compared with the sent RXON.
    ULONG widthBits;
};

class SpectrumSwitch : public SpectrumTgh, public ::testing::WithParamInterface<SwitchCase> {};

// The test runs in two stages. The command is checked while the switch is still pending, then time
// is advanced so that the device switches and its notification moves the RXONs. The order matters:
// the refused and the forced request in between need the pending state.
TEST_P(SpectrumSwitch, AsTheModelReadsItThenTheNotificationMovesTheRxon) {
    const SwitchCase& k = GetParam();
    start_spectrum(k.family);
    setup();
    associate(100);
    // The sent RXON: associated on channel 36, 40 MHz allowed.
    edit([](RXON_CMD& r) { r.flags &= ~RXON_FLG_BAND_24G; r.channel = 36; });
    RXON_CMD r = stored(MIB_VORD_RXON_SENT);
    // Two of the three bits under the mask are set beforehand, so a case expecting 0 shows that
    // the driver clears them and not merely that they were never there.
    r.flags = (r.flags & ~(RXON_FLG_BAND_24G | 0x06400000u)) | 0x04000000 | 0x02000000;
    r.channel = 36;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON_SENT, sizeof r, &r), STATUS_SUCCESS);
    // The TX power service's per-chain data of the new channel.
    auto* power = reinterpret_cast<uint8_t*>(&entry(1, k.channel).current);
    for (int chain = 0; chain < 3; ++chain)
        for (int i = 0; i < 33; ++i) {
            // Each chain has 33 entries of 12 bytes, hence the stride of 396 after an 8-byte head.
            // The first byte tells both chain and index: entry 2 of chain 1 lies at 8 + 396 + 24 =
            // 428 and holds 0x42. An entry copied from the wrong place shows up in the comparison
            // below.
            power[8 + 396 * chain + 12 * i] = static_cast<uint8_t>(0x40 * chain + i);
            power[8 + 396 * chain + 12 * i + 1] = static_cast<uint8_t>(0x80 | i);
        }
    const uint64_t beaconUs = 3 * 102400 + 500;
    ASSERT_EQ(request_switch(1, k.channel, k.offset, 5, beacon_time(beaconUs, 100)), STATUS_SUCCESS);
    settle(100);
    ASSERT_TRUE(device().firmware().channel_switch.has_value());
    const dev::ChannelSwitchView& v = *device().firmware().channel_switch;
    EXPECT_EQ(v.byte_0, 0);  // 5 GHz
    EXPECT_EQ(v.word_2, k.channel);
    EXPECT_EQ(v.dword_4 & 0x06400000u, k.widthBits);
    EXPECT_EQ(v.dword_4 & ~0x06400000u, r.flags & ~0x06400000u);
    EXPECT_EQ(v.dword_8, r.filterFlags);
    // The switch time is the request's beacon time plus the count in beacon intervals: 3 beacons
    // and 500 us plus 5 beacons gives 8 beacons and 500 us.
    EXPECT_EQ(v.dword_12, beacon_time(beaconUs + 5 * 102400, 100));
    // The power table's layout depends on the MAC type. Type 0 has 12 entries of four bytes, led
    // by a rate code and filled from chain 0. Type 1 has 33 entries of four bytes for chains 0 and
    // 1. The others have 26 entries of eight bytes for three chains, with a zero closing each
    // half.
    const int mt = dev::family_info(k.family).mac_type;
    if (mt == 0) {
        const uint8_t rates[12] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(v.power[4 * i], rates[i]);
            EXPECT_EQ(v.power[4 * i + 1], i);
            EXPECT_EQ(v.power[4 * i + 2], 0x80 | i);
            EXPECT_EQ(v.power[4 * i + 3], 0);
        }
    } else if (mt == 1) {
        for (int i = 0; i < 33; ++i) {
            const uint8_t want[4] = {uint8_t(i), uint8_t(0x40 + i), uint8_t(0x80 | i), uint8_t(0x80 | i)};
            EXPECT_TRUE(std::equal(want, want + 4, v.power.begin() + 4 * i)) << i;
        }
    } else {
        for (int i = 0; i < 26; ++i) {
            const uint8_t want[8] = {uint8_t(i), uint8_t(0x40 + i), uint8_t(0x80 + i), 0,
                                     uint8_t(0x80 | i), uint8_t(0x80 | i), uint8_t(0x80 | i), 0};
            EXPECT_TRUE(std::equal(want, want + 8, v.power.begin() + 8 * i)) << i;
        }
    }
    // A second request while this one is pending fails, unless forced.
    EXPECT_EQ(request_switch(1, k.channel, 0, 5, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(request_switch(1, k.channel, k.offset, 5, beacon_time(beaconUs, 100), 1), STATUS_SUCCESS);

    // The device switches; the notification moves both RXONs, the old 5 GHz
    // channel turns passive and the upper MAC learns the new channel.
    hmacup::reset();
    sim::advance_us(20000);
    ASSERT_EQ(device().firmware().rxon->channel, k.channel);
    EXPECT_EQ(stored(MIB_VORD_RXON_SENT).channel, k.channel);
    EXPECT_EQ(stored().channel, k.channel);
    EXPECT_EQ(head(entry(1, 36).current).flags & MIB_CH_FLAG_ACTIVE_SCAN, 0);
    const auto up = indicated(MSPCTRM_IND_CHANNEL_SWITCH);
    ASSERT_EQ(up.size(), 2u);
    // The status has its own band numbering, where 0 is 5 GHz, followed by the 16-bit channel.
    // answer_switch_statuses turns that 0 into table band 1.
    const std::vector<UCHAR> body = {0, 0, k.channel, 0, 0, 0, 0, 0};
    EXPECT_EQ(up[0].bytes, body);
    size_t seen = 0;
    answer_switch_statuses(fp(), &seen);
    EXPECT_EQ(spectrum()->currentChannel, k.channel);
    // Nothing pending any more.
    EXPECT_EQ(request_switch(1, 36, 0, 1, 0), STATUS_SUCCESS);
    sim::advance_us(20000);
}

// Offset 3 on channel 40 gives 0x04400000 for TVK and FRV but no width bits for QNL. Offset 1 on
// channel 44 gives 0x04000000 for LNQ, and offset 2 gives none for VLN84.
INSTANTIATE_TEST_SUITE_P(Dialects, SpectrumSwitch,
                         ::testing::Values(SwitchCase{Family::QNL, 40, 3, 0}, SwitchCase{Family::TVK, 40, 3, 0x04400000},
                                           SwitchCase{Family::VLN84, 40, 2, 0}, SwitchCase{Family::LNQ, 44, 1, 0x04000000},
                                           SwitchCase{Family::FRV, 40, 3, 0x04400000}),
                         [](const auto& i) { return std::string(dev::family_info(i.param.family).name); });

TEST_F(SpectrumTgh, SwitchRefusalsAndAStatusInTheNotification) {
    start_spectrum(Family::VLN84);
    associate(100);
    // A short record, a channel the table does not allow.
    EXPECT_EQ(request_switch(1, 44, 0, 1, 0, 0, 207), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(request_switch(1, 50, 0, 1, 0), STATUS_UNSUCCESSFUL);
    // A channel number past the table's last entry.
    EXPECT_EQ(request_switch(1, 255, 0, 1, 0), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(count(0x72), 0u);
    // The device refuses the switch: nothing moves.
    const RXON_CMD before = stored(MIB_VORD_RXON_SENT);
    // The status stays set for the rest of the test. A switch that the device reports with it
    // moves neither RXON and sends nothing up, but the request still counts as pending.
    device().set_switch_status(5);
    hmacup::reset();
    ASSERT_EQ(request_switch(1, 44, 0, 1, 0), STATUS_SUCCESS);
    sim::advance_us(20000);
    EXPECT_EQ(stored(MIB_VORD_RXON_SENT).channel, before.channel);
    EXPECT_EQ(device().firmware().rxon->channel, before.channel);
    EXPECT_TRUE(indicated(MSPCTRM_IND_CHANNEL_SWITCH).empty());
    // Still pending: a later one needs force.
    EXPECT_EQ(request_switch(1, 44, 0, 1, 0), STATUS_UNSUCCESSFUL);
    // A failed send (the command queue full: the device answers nothing) is
    // reported and leaves nothing pending.
    device().set_withhold_responses(true);
    NTSTATUS s = STATUS_SUCCESS;
    // Force is needed on every round, since a pending switch would otherwise fail the request
    // before the queue is full. The loop ends at the first failure; the limit of 300 only stops it
    // if the queue never fills.
    for (int i = 0; i < 300 && s == STATUS_SUCCESS; ++i) s = request_switch(1, 44, 0, 1, 0, 1);
    EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
    // The requests accepted before the failing one do not keep the state either: a failed send
    // clears it.
    EXPECT_EQ(spectrum()->switchState.pending, 0u);
    sim::advance_us(20000);
}

// The device's switch notification is followed only for the switch asked
// for, to a channel of the table, and only when its body is all there.
TEST_F(SpectrumTgh, ANotificationIsCheckedBeforeItMovesTheRxon) {
    start_spectrum(Family::VLN84);
    associate(100);
    const RXON_CMD before = stored(MIB_VORD_RXON_SENT);
    // The band is in the status's numbering, 0 for 5 GHz. The body is built at full size and cut
    // afterwards, so a 4-byte one still carries a complete band and channel and only its length
    // can be the reason to ignore it.
    auto notify = [&](USHORT band, USHORT channel, size_t bytes = 8) {
        std::vector<uint8_t> b(8, 0);
        std::memcpy(b.data(), &band, 2);
        std::memcpy(b.data() + 2, &channel, 2);
        b.resize(bytes);
        device().notify(0x73, b);
        settle();
    };
    hmacup::reset();
    notify(0, 44);  // nothing asked for
    notify(1, 11);
    EXPECT_EQ(stored(MIB_VORD_RXON_SENT).channel, before.channel);
    EXPECT_EQ(stored().channel, before.channel);
    // While a switch is pending: a short body, a channel past the table, an
    // unknown band, a channel the table does not allow.
    device().set_switch_status(5);  // the device's own notification changes nothing
    ASSERT_EQ(request_switch(1, 44, 0, 1, 0), STATUS_SUCCESS);
    sim::advance_us(20000);
    notify(0, 48, 4);
    // 300 cut down to a byte is 44, the very channel asked for, so this also catches a check made
    // after the number has been narrowed.
    notify(0, 300);
    notify(7, 48);
    notify(0, 50);
    EXPECT_EQ(stored(MIB_VORD_RXON_SENT).channel, before.channel);
    EXPECT_EQ(stored().channel, before.channel);
    EXPECT_TRUE(indicated(MSPCTRM_IND_CHANNEL_SWITCH).empty());
    EXPECT_EQ(spectrum()->switchState.pending, 1u);
    // The one that fits moves both.
    notify(0, 48);
    // The request named 44, but the RXONs take 48: the pending state decides whether a
    // notification is followed, and the channel comes from the notification itself.
    EXPECT_EQ(stored(MIB_VORD_RXON_SENT).channel, 48);
    EXPECT_EQ(stored().channel, 48);
    EXPECT_EQ(indicated(MSPCTRM_IND_CHANNEL_SWITCH).size(), 1u);
    EXPECT_EQ(spectrum()->switchState.pending, 0u);
}

TEST_F(SpectrumTgh, AnRxonFillWithoutAssociationClearsThePendingSwitch) {
    start_spectrum(Family::TVK);
    associate(100);
    ASSERT_EQ(request_switch(1, 44, 0, 1, 0), STATUS_SUCCESS);
    // Shows that the first switch is pending, without which the success after the fill would say
    // nothing.
    EXPECT_EQ(request_switch(1, 48, 0, 1, 0), STATUS_UNSUCCESSFUL);
    edit([](RXON_CMD& r) { r.filterFlags &= ~RXON_FILTER_ASSOCIATED; });
    ASSERT_EQ(post(MMAC_EV_RX_ON_CMD_FILL), STATUS_SUCCESS);
    EXPECT_NE(stored().flags & 0x8000, 0u);
    // Sent without force, so it can only succeed because the fill has dropped the pending switch.
    EXPECT_EQ(request_switch(1, 48, 0, 1, 0), STATUS_SUCCESS);
    sim::advance_us(20000);
}

// ---- DFS --------------------------------------------------------------------------------------------
struct DfsCase {
    const char* name;
    uint8_t radarFlags;  // flags of every 5 GHz record of groups 3 to 5
    UCHAR channel;
    // The channel asked about is fit for use and comes back unchanged.
    bool kept;
    // No channel without radar is left, so the query has to report failure in the record.
    bool none;
};

class SpectrumDfs : public SpectrumTgh, public ::testing::WithParamInterface<DfsCase> {};

TEST_P(SpectrumDfs, ReplacementChannel) {
    const DfsCase& k = GetParam();
    dev::NvmParams nvm;
    // The indexes count from zero, so 2 to 4 are groups 3 to 5. Channel 36 gets 0x03 in every
    // case, which leaves the radar cases one channel to move to.
    for (int g = 2; g < 5; ++g)
        for (uint8_t ch : dev::nvm_group_channels(g))
            nvm.groups[g].push_back({static_cast<uint8_t>(ch == 36 ? 0x03 : k.radarFlags), 15});
    start_spectrum(Family::VLN84, nvm);
    // Takes away the last channel free of radar. It works on the running table and so has to come
    // after start_spectrum.
    if (k.none) entry(1, 36).current.flags |= MSPCTRM_FLAG_RADAR;
    // The result starts as 0xFFFF, so the 0 expected later can only have been written by the
    // query.
    MSPCTRM_DFS_RECORD d{1, 0xFFFF, k.channel};
    ULONG written = 0;
    // The OID succeeds even when there is no replacement; the outcome is in the record's result
    // field.
    ASSERT_EQ(query(OID_ZWLAN_DFS_CHANNEL, &d, sizeof d, &written), STATUS_SUCCESS);
    if (k.none) {
        EXPECT_EQ(d.result, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
        return;
    }
    EXPECT_EQ(d.result, 0u);
    if (k.kept) {
        EXPECT_EQ(d.channel, k.channel);
        return;
    }
    const UCHAR f = head(entry(1, d.channel).current).flags;
    EXPECT_EQ(f & 0x03, 0x03) << int(d.channel);
    EXPECT_EQ(f & MSPCTRM_FLAG_RADAR, 0) << int(d.channel);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpectrumDfs,
                         ::testing::Values(DfsCase{"Usable", 0x03, 36, true, false},
                                           DfsCase{"RadarChannelReplaced", 0x13, 52, false, false},
                                           DfsCase{"IbssRadarChannelReplaced", 0x13, 100, false, false},
                                           DfsCase{"NoneLeft", 0x13, 52, false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SpectrumTgh, DfsRequestsRefused) {
    start_spectrum(Family::VLN84);
    MSPCTRM_DFS_RECORD d{2, 0, 36};
    EXPECT_EQ(query(OID_ZWLAN_DFS_CHANNEL, &d, sizeof d), STATUS_WLAN_BAD_PARAMETER);
    d = {1, 0, 255};
    EXPECT_EQ(query(OID_ZWLAN_DFS_CHANNEL, &d, sizeof d), STATUS_WLAN_BAD_PARAMETER);
    // This record would be valid for a query. The OID is refused here because it is being set.
    d = {1, 0, 36};
    EXPECT_EQ(set_oid(OID_ZWLAN_DFS_CHANNEL, &d, sizeof d), STATUS_WLAN_BAD_PARAMETER);
}

// ---- Closed channels ----------------------------------------------------------------------------------
struct CloseCase {
    uint32_t minutes;
    bool reopens;
};

class SpectrumClosedChannels : public SpectrumTgh, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(SpectrumClosedChannels, ReopenAtTheFirstTimeoutAfterTheCloseTime) {
    start_spectrum(Family::VLN84, {}, {{{"RadarCloseChanTime", GetParam().minutes}}, {}});
    setup();
    sim::advance_us(3500000);  // the closure falls between two timeouts
    LARGE_INTEGER t;
    NdisGetCurrentSystemTime(&t);
    // One channel is closed in each band, 6 and 100, with the same time stamp, so that the end of
    // the test can tell the band that reopens from the one that does not.
    for (ULONG band : {0u, 1u}) {
        std::vector<uint8_t> b(24, 0);
        const ULONG kind = 5;
        std::memcpy(b.data(), &band, 4);
        std::memcpy(b.data() + 4, &kind, 4);
        b[9] = band == 0 ? 6 : 100;
        std::memcpy(b.data() + 16, &t.QuadPart, 8);
        ASSERT_EQ(set_oid(OID_ZWLAN_SUPPORTED_CHANNELS, b.data(), static_cast<ULONG>(b.size())), STATUS_SUCCESS);
    }
    // System time counts in units of 100 ns, so this is 30 minutes after the closure. The case
    // with 0 minutes uses the same moment, to show that its channel is still closed well after it.
    const uint64_t close = static_cast<uint64_t>(t.QuadPart) + 18000000000ull;
    auto now = [] {
        LARGE_INTEGER n;
        NdisGetCurrentSystemTime(&n);
        return static_cast<uint64_t>(n.QuadPart);
    };
    auto open = [this] { return entry(1, 100).tgh.words[0] == 0 && entry(1, 100).tgh.words[1] == 0; };
    while (now() + 200000000ull < close && !open()) sim::advance_us(10000000);
    uint64_t reopened = 0;
    // The coarse loop stops within 20 seconds of the close time. These 400 steps of 0.1 s cover 40
    // seconds, which reaches past the close time and the timeout that follows it. A channel that
    // opened too early ends the search at once and fails the lower bound below.
    for (int step = 0; step < 400 && reopened == 0; ++step) {
        sim::advance_us(100000);
        if (open()) reopened = now();
    }
    if (!GetParam().reopens) {
        EXPECT_EQ(reopened, 0u);
        return;
    }
    ASSERT_NE(reopened, 0u);
    EXPECT_GE(reopened, close);
    // The upper bound is 10 seconds for the next timeout plus 0.1 s, the size of one search step.
    EXPECT_LE(reopened, close + 100000000ull + 1000000ull);
    EXPECT_NE(head(entry(1, 100).current).flags & MIB_CH_FLAG_USABLE, 0);
    EXPECT_NE(entry(0, 6).tgh.words[0] | entry(0, 6).tgh.words[1], 0u);  // band 0 is never reopened
}

INSTANTIATE_TEST_SUITE_P(Minutes, SpectrumClosedChannels, ::testing::Values(CloseCase{30, true}, CloseCase{0, false}),
                         [](const auto& i) { return "Minutes" + std::to_string(i.param.minutes); });

// ---- Radar service ------------------------------------------------------------------------------------
TEST_F(SpectrumTgh, RadarThresholds) {
    start_spectrum(Family::TVK);
    open_diagnostics();  // diagnostic OIDs: the administrator's setting
    MRDR_THRESHOLDS t{};
    ULONG written = 0, needed = 0;
    ASSERT_EQ(query(OID_SV_RADAR_THRESHOLD, &t, sizeof t, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 12u);
    for (USHORT v : t.threshold) EXPECT_EQ(v, 6);
    // Eight bytes cannot hold the six 16-bit thresholds; the call reports the 12 it needs.
    EXPECT_EQ(query(OID_SV_RADAR_THRESHOLD, &t, 8, &written, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 12u);
    MRDR_THRESHOLDS s{{1, 2, 3, 4, 5, 9}};
    EXPECT_EQ(set_oid(OID_SV_RADAR_THRESHOLD, &s, sizeof s), STATUS_SUCCESS);
    ASSERT_EQ(query(OID_SV_RADAR_THRESHOLD, &t, sizeof t), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&t, &s, sizeof t), 0);
}

// The radar service's RXON check asserted (a trace point of its own) since the
// ring was cleared.
void clear_trace_ring() {
    LOG_BLOCK* log = logGetBlock();
    // Emptied entries have a null function name, which radar_asserts skips before it compares
    // strings.
    for (LOG_TRACE_ENTRY& e : log->ring) e = {};
}
size_t radar_asserts() {
    LOG_BLOCK* log = logGetBlock();
    size_t n = 0;
    for (const LOG_TRACE_ENTRY& e : log->ring)
        if (e.function != nullptr && std::strcmp(e.function, "mRdrHandleEvtFillRxOnCmd") == 0) ++n;
    return n;
}

struct RadarCase {
    const char* name;
    uint32_t radarMode;
    uint32_t tghFlags;
    UCHAR deviceType;
    bool band24;
    bool asserts;
};

class SpectrumRadar : public SpectrumTgh, public ::testing::WithParamInterface<RadarCase> {};

TEST_P(SpectrumRadar, RxonCheck) {
    const RadarCase& k = GetParam();
    start_spectrum(Family::VLN84, {}, {{{"RadarMode", k.radarMode}, {"TGhFtrFlags", k.tghFlags}}, {}});
    edit([&](RXON_CMD& r) {
        r.deviceType = k.deviceType;
        r.flags = k.band24 ? (r.flags | RXON_FLG_BAND_24G) : (r.flags & ~RXON_FLG_BAND_24G);
    });
    // Cleared after the start and the edit and right before the fill, so that entries left by the
    // start-up are not counted.
    clear_trace_ring();
    // The fill succeeds in every case: the radar check leaves a trace entry but does not stop the
    // RXON.
    ASSERT_EQ(post(MMAC_EV_RX_ON_CMD_FILL), STATUS_SUCCESS);
    EXPECT_EQ(radar_asserts() > 0, k.asserts);
}

// 16383 is 0x3FFF, every bit below 0x4000, so the two type 4 cases differ in whether that one bit
// is set. Type 3 asserts on 5 GHz without it, in modes 1 and 2 but not in mode 0, while type 5
// does not assert even with all 16 bits set.
INSTANTIATE_TEST_SUITE_P(Modes, SpectrumRadar,
                         ::testing::Values(RadarCase{"Infrastructure5GHz", 1, 16383, 3, false, true},
                                           RadarCase{"Infrastructure24GHz", 1, 16383, 3, true, false},
                                           RadarCase{"Mode0", 0, 16383, 3, false, false},
                                           RadarCase{"Mode2", 2, 16383, 3, false, true},
                                           RadarCase{"PeerIbss", 1, 0xFFFF, 5, false, false},
                                           RadarCase{"Type4WithoutFlag", 1, 0x3FFF, 4, false, false},
                                           RadarCase{"Type4WithFlag", 1, 0x4000, 4, false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
