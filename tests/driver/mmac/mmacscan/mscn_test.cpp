// The lower MAC's scan service: the upper MAC's scan request as the adapter
// model of each dialect reads the scan command, the chain selections, the
// APSD command around the scan, the firmware's refusal and the abort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "mmac/mmacscan/mscn.h"
#include "support/scan_request.h"
#include "support/spectrum_fixture.h"

namespace {

using dev::Family;

using scanreq::Entry;
using scanreq::probe_request;
using scanreq::scan_request;

// Fixture for the scan tests: requests go in through the OID, and the checks read what the
// simulated device recorded or the driver stored. Call settle() between the two, since the command
// and its answer are handled after the OID returns.
class ScanTest : public SpectrumTest {
protected:
    // The request is taken by value, so a test can build one and send it several times unchanged.
    NTSTATUS scan(std::vector<uint8_t> request) {
        return set_oid(OID_ZWLAN_SCAN_REQ, request.data(), static_cast<ULONG>(request.size()));
    }
    // Needs at least one scan recorded by the device; with none, back() has nothing to refer to.
    const dev::ScanView& last_scan() { return device().firmware().scans.back(); }
    // The offset counts from the start of the command, while the timing array starts at byte 12:
    // 0x14 reads array bytes 8 to 11. Offsets below 12 or above 24 would read outside those
    // sixteen bytes.
    uint32_t head_word(const dev::ScanView& v, size_t at) {  // bytes 12 to 27 of the command
        uint32_t w = 0;
        std::memcpy(&w, v.timing.data() + at - 12, 4);
        return w;
    }
    // A failed read is reported but does not end the test; the zeroed structure is then returned.
    MSCN_CHAIN_SELECT chain_select() {
        MSCN_CHAIN_SELECT s{};
        EXPECT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VORD_SCAN_CHAIN_SELECT, sizeof s, &s), STATUS_SUCCESS);
        return s;
    }
    // Edits the stored copy of the last RXON; no command is sent. Flags are cleared before they
    // are set, so a bit given in both ends up set. Filter bits are only added, so an association
    // set here lasts until something else rewrites the record.
    void sent_rxon(ULONG setFlags, ULONG clearFlags, ULONG setFilter = 0) {
        RXON_CMD r = stored(MIB_VORD_RXON_SENT);
        r.flags = (r.flags & ~clearFlags) | setFlags;
        r.filterFlags |= setFilter;
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON_SENT, sizeof r, &r), STATUS_SUCCESS);
    }
    // Marks the power records of a channel's current information.
    void mark_power(ULONG band, UCHAR channel) {
        // Forty records of 12 bytes start at byte 8, and each gets its own pair of values: record
        // 3 holds 0x4C and 0x83. The first value is a multiple of 4, so its low two bits are clear
        // and the bits the driver adds there show up in the command.
        auto* b = reinterpret_cast<uint8_t*>(&entry(band, channel).current);
        for (int i = 0; i < 40; ++i) {
            b[8 + 12 * i] = static_cast<uint8_t>(0x40 + 4 * i);
            b[9 + 12 * i] = static_cast<uint8_t>(0x80 + i);
        }
    }
};

// One row of the build test: the first four fields set up the driver and the request, while rate
// and flags are what the command must then carry.
struct BuildCase {
    Family family;
    ULONG band;
    bool widthBit;  // the last RXON's bit 0x2000000
    ULONG filterMode;
    uint8_t rate;
    ULONG flags;
};

class ScanBuild : public ScanTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(ScanBuild, TheCommandAsTheFirmwareReadsIt) {
    const BuildCase& k = GetParam();
    start_spectrum(k.family, {}, {{{"ScanFilterMode", k.filterMode}}, {}});
    // The two presets differ so that the power values in the command show which one was used.
    set_ord(MIB_ORD_SCAN_CMD_PRESET_A, 3);
    set_ord(MIB_ORD_SCAN_CMD_PRESET_B, 7);
    set_ord(MIB_ORD_DIVERSITY_11G, 0);
    set_ord(MIB_ORD_DIVERSITY_11A, 0);
    sent_rxon(k.widthBit ? MSCN_RXON_FLAG_6M_PROBE : 0, k.widthBit ? 0 : MSCN_RXON_FLAG_6M_PROBE);
    // Three channels with different roles: a is active and included, b is active but left out, x
    // is passive and included. Only a and x may appear in the command.
    const UCHAR a = k.band == 0 ? 1 : 36, b = k.band == 0 ? 6 : 40, x = k.band == 0 ? 11 : 44;
    mark_power(k.band, a);
    mark_power(k.band, x);
    std::vector<std::string> ssids;
    // Two names more than the command has room for: the request must still succeed, with the last
    // two dropped. Lengths of 5 and 6 characters also check that each length is taken from its own
    // name.
    for (int i = 0; i < 22; ++i) ssids.push_back("net-" + std::to_string(i));
    const std::vector<uint8_t> probe = probe_request();
    hmacup::reset();
    ASSERT_EQ(scan(scan_request(k.band, {{a, 1, 1, 30, 110}, {b, 1, 0, 30, 110}, {x, 0, 1, 20, 120}}, ssids, probe)),
              STATUS_SUCCESS);
    settle();
    ASSERT_EQ(device().firmware().scans.size(), 1u);
    const dev::ScanView& v = last_scan();
    // The fixed part is 4 bytes longer when the MAC type is not 0. The 24 bytes added below are
    // the two included channels at 12 bytes each, so a wrongly included b would show in the total.
    const size_t fixed = dev::family_info(k.family).mac_type == 0 ? 760 : 764;
    EXPECT_EQ(v.total_length, fixed + probe.size() + 24);
    EXPECT_EQ(v.channel_count, 2);
    EXPECT_EQ(v.quiet_time, 5);
    EXPECT_EQ(v.word_6, 1);
    EXPECT_EQ(v.word_8, k.band == 1 ? 0x0777 : 0);
    EXPECT_EQ(head_word(v, 0x0C), 30u * 1024);
    EXPECT_EQ(head_word(v, 0x10), 0x11223344u);
    // The mask keeps bits 0 to 9, which hold the antenna bits 0x380 as well as the low flags.
    EXPECT_EQ(head_word(v, 0x14) & 0x3FF, k.flags);
    EXPECT_EQ(head_word(v, 0x18), k.filterMode == 1 ? 0x45u : 0x44u);
    EXPECT_EQ(v.probe, probe);
    EXPECT_EQ(v.probe_tx.frame_length, probe.size());
    EXPECT_EQ(v.probe_tx.tx_flags & 0x2000, 0x2000u);
    EXPECT_EQ(v.probe_tx.life_time, 0xFFFFFFFFu);
    EXPECT_EQ(v.probe_tx.rate & 0xFF, k.rate);
    EXPECT_EQ(v.probe_tx.station_id, ordinal(MIB_ORD_MAX_STATIONS) - 1);
    // The first 20 SSIDs, in request order.
    for (int j = 0; j < 20; ++j) {
        EXPECT_EQ(v.ssids[j][0], 0);
        EXPECT_EQ(v.ssids[j][1], ssids[j].size());
        EXPECT_EQ(std::string(v.ssids[j].begin() + 2, v.ssids[j].begin() + 2 + ssids[j].size()), ssids[j]);
    }
    // The included channels with their power from the preset's record.
    const int preset = k.rate == MSCN_RATE_1M ? 3 : 7;
    ASSERT_EQ(v.channels.size(), 2u);
    EXPECT_EQ(v.channels[0].channel, a);
    EXPECT_EQ(v.channels[0].scan_type, 1u);
    EXPECT_EQ(v.channels[0].active_dwell, 30);
    EXPECT_EQ(v.channels[0].passive_dwell, 110);
    EXPECT_EQ(v.channels[1].channel, x);
    EXPECT_EQ(v.channels[1].scan_type, 0u);
    for (const auto& c : v.channels) {
        EXPECT_EQ(c.power_a, (0x40 + 4 * preset) | 3);
        EXPECT_EQ(c.power_b, 0x80 + preset);
    }
    // What the diagnostic tools get: the command's first 800 bytes.
    const auto up = indicated(MSCN_IND_SCAN_REQ);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].bytes.size(), 800u);
    // Only the active channel's probe went on the air, at its frequency.
    ASSERT_EQ(device().air_log().size(), 1u);
    EXPECT_EQ(device().air_log()[0].mhz, k.band == 0 ? 2412 : 5180);
}

// On 2.4 GHz the width bit moves the probe from 1 to 6 Mbit/s; the 5 GHz rows expect 6 Mbit/s with
// or without it. Flags 0x05 belong to the 2.4 GHz rows, and 0x80 | 0x100 to the QNL rows.
INSTANTIATE_TEST_SUITE_P(
    Dialects, ScanBuild,
    ::testing::Values(BuildCase{Family::QNL, 0, false, 0, MSCN_RATE_1M, 0x05 | 0x80 | 0x100},
                      BuildCase{Family::TVK, 0, true, 1, MSCN_RATE_6M, 0x05},
                      BuildCase{Family::VLN84, 0, false, 0, MSCN_RATE_1M, 0x05},
                      BuildCase{Family::LNQ, 1, false, 1, MSCN_RATE_6M, 0x00},
                      BuildCase{Family::QNL, 1, true, 0, MSCN_RATE_6M, 0x80 | 0x100}),
    [](const auto& i) {
        // Test names must be unique within the suite, and QNL occurs twice, so the band is part of
        // the name.
        return std::string(dev::family_info(i.param.family).name) + (i.param.band ? "_5GHz" : "_24GHz") +
               (i.param.widthBit ? "_6M" : "");
    });

TEST_F(ScanTest, RequestsRefusedWithNothingSent) {
    start_spectrum(Family::VLN84);
    const std::vector<uint8_t> probe = probe_request();
    EXPECT_EQ(scan(scan_request(0, {{1, 1, 1, 30, 110}}, {}, {})), STATUS_UNSUCCESSFUL);  // no probe
    // 33 characters is one more than an SSID may have.
    EXPECT_EQ(scan(scan_request(0, {{1, 1, 1, 30, 110}}, {std::string(33, 'x')}, probe)), STATUS_WLAN_BAD_PARAMETER);
    std::vector<Entry> many(33, Entry{1, 1, 1, 30, 110});
    auto tooMany = scan_request(0, many, {}, probe);
    // The count is written straight into the request, so it says 33 and matches the entries that
    // follow.
    tooMany[offsetof(SCAN_REQUEST, channelCount)] = 33;
    EXPECT_EQ(scan(tooMany), STATUS_WLAN_BAD_PARAMETER);
    auto cut = scan_request(0, {{1, 1, 1, 30, 110}}, {}, probe);
    cut.resize(cut.size() - 1);  // the probe runs past the buffer
    EXPECT_EQ(scan(cut), STATUS_WLAN_BAD_PARAMETER);
    // Let pending work finish first, or a command sent late would escape the two counts.
    settle();
    EXPECT_EQ(count(HC_SCAN), 0u);
    EXPECT_EQ(count(0xA9), 0u);
}

// MAC type 0, diversity: the antenna alternates from scan to scan while not
// associated, and is the firmware's choice while associated.
TEST_F(ScanTest, BasicSelectionAlternatesTheAntenna) {
    start_spectrum(Family::QNL);
    set_ord(MIB_ORD_DIVERSITY_11G, 0);
    const auto req = scan_request(0, {{6, 1, 1, 30, 110}}, {}, probe_request());
    std::vector<uint32_t> antennas;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(scan(req), STATUS_SUCCESS);
        settle();
        // Bits 7 to 9 hold the antenna choice: 0x180 is 0x80 with antenna 1, 0x280 is 0x80 with
        // antenna 2. Shifting right by 8 gives the number that the stored selection must match.
        antennas.push_back(head_word(last_scan(), 0x14) & 0x380);
        EXPECT_EQ(chain_select().chains[0], (antennas.back() >> 8) & 3);
    }
    EXPECT_EQ(antennas, (std::vector<uint32_t>{0x180, 0x280, 0x180}));
    sent_rxon(0, 0, RXON_FILTER_ASSOCIATED);
    ASSERT_EQ(scan(req), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(head_word(last_scan(), 0x14) & 0x380, 0u);
    EXPECT_EQ(chain_select().chains[0], 0u);
}

// Two chains, single-chain scans: reception and transmission both go round robin.
TEST_F(ScanTest, AdvancedSelectionRoundRobin) {
    start_spectrum(Family::TVK, {}, {{{"ScanMode", 0x20}}, {}});
    set_ord(MIB_ORD_NUM_RX_CHAINS, 2);
    const auto req = scan_request(0, {{6, 1, 1, 30, 110}}, {}, probe_request());
    std::vector<uint32_t> rx, tx, air;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(scan(req), STATUS_SUCCESS);
        settle();
        // Reception is a chain mask in bits 4 to 6, transmission one in bits 14 to 16 of the rate
        // word, so 0x8000 and 2 both mean chain B. The stored selection keeps them in chains[0]
        // and chains[2].
        rx.push_back((last_scan().rx_chain >> 4) & 7);
        tx.push_back(last_scan().probe_tx.rate & 0x1C000);
        const MSCN_CHAIN_SELECT s = chain_select();
        EXPECT_EQ(s.chains[0], rx.back());
        air.push_back(s.chains[2]);
    }
    EXPECT_EQ(rx, (std::vector<uint32_t>{2, 1, 2}));           // B, A, B
    EXPECT_EQ(tx, (std::vector<uint32_t>{0x8000, 0x4000, 0x8000}));
    EXPECT_EQ(air, (std::vector<uint32_t>{2, 1, 2}));
}

TEST_F(ScanTest, DiversityNamingAChainOutsideTheMasksChangesNothing) {
    start_spectrum(Family::FRV);  // chains A and B only
    set_ord(MIB_ORD_DIVERSITY_11A, 2);
    ASSERT_EQ(scan(scan_request(1, {{36, 1, 1, 30, 110}}, {}, probe_request())), STATUS_SUCCESS);
    settle();
    // Mask 3 is chain A (1) plus chain B (2).
    EXPECT_EQ((last_scan().rx_chain >> 4) & 7, 3);  // every valid RX chain
}

TEST_F(ScanTest, ApsdAroundTheScanAndTheDoneFlag) {
    start_spectrum(Family::VLN84);
    sent_rxon(0, 0, RXON_FILTER_ASSOCIATED);
    set_ord(MIB_ORD_APSD_ENABLED, 1);
    // Drops the commands logged during start-up, so the searches below find the ones belonging to
    // this scan.
    device().clear_logs();
    ASSERT_EQ(scan(scan_request(0, {{6, 1, 1, 30, 110}}, {}, probe_request())), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(ordinal(MIB_ORD_SCAN_DONE_FLAG), 0u);
    const auto& log = device().command_log();
    const auto apsd = std::find_if(log.begin(), log.end(), [](const auto& c) { return c.id == 0xA9; });
    const auto scanCmd = std::find_if(log.begin(), log.end(), [](const auto& c) { return c.id == HC_SCAN; });
    ASSERT_NE(apsd, log.end());
    ASSERT_NE(scanCmd, log.end());
    // Power save must be switched off before the scan command goes out, so the positions in the
    // log are compared.
    EXPECT_LT(apsd - log.begin(), scanCmd - log.begin());
    EXPECT_EQ(dev::read_apsd(apsd->payload)->words[0] & 1, 0u);  // off during the scan
    ASSERT_EQ(set_oid(OID_ZWLAN_SCAN_COMPLETE, nullptr, 0), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(ordinal(MIB_ORD_SCAN_DONE_FLAG), 1u);
    ASSERT_TRUE(device().firmware().apsd.has_value());
    EXPECT_EQ(device().firmware().apsd->words[0] & 1, 1u);  // back on
}

TEST_F(ScanTest, RefusalAndAbort) {
    start_spectrum(Family::TVK);
    const auto req = scan_request(0, {{6, 1, 1, 30, 110}}, {}, probe_request());
    device().set_scan_status(0);
    hmacup::reset();
    // The request itself succeeds even when the firmware refuses the scan; the refusal arrives
    // later as an indication carrying the command's id.
    ASSERT_EQ(scan(req), STATUS_SUCCESS);
    settle();
    const auto refused = indicated(MSCN_IND_SCAN_REFUSED);
    ASSERT_EQ(refused.size(), 1u);
    ASSERT_EQ(refused[0].bytes.size(), 4u);
    EXPECT_EQ(refused[0].bytes[0], HC_SCAN);
    EXPECT_TRUE(device().air_log().empty());
    // A flushed answer carries no status: nothing goes up.
    device().set_scan_status(1);
    device().refuse_command(HC_SCAN);
    // Forget the earlier refusal, so that what is indicated next comes from this scan alone.
    hmacup::reset();
    ASSERT_EQ(scan(req), STATUS_SUCCESS);
    settle();
    EXPECT_TRUE(indicated(MSCN_IND_SCAN_REFUSED).empty());
    // An answer without its status word is no acceptance.
    device().set_header_only_answer(HC_SCAN);
    hmacup::reset();
    ASSERT_EQ(scan(req), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(indicated(MSCN_IND_SCAN_REFUSED).size(), 1u);
    device().set_header_only_answer(-1);
    ASSERT_EQ(set_oid(OID_ZWLAN_SCAN_ABORT, nullptr, 0), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(count(HC_SCAN_ABORT), 1u);
}

}  // namespace
