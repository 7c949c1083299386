// The connection service's RXON: start-up in each dialect, the state machine,
// the send sequence and the associated form, seen in the adapter model's
// firmware tables and in what reaches the upper MAC.
#include "support/connection_fixture.h"

#include "common/utilities/wlanstatus.h"
#include "device/dialect.h"

namespace {

// Follows the service's RXON from start-up to the associated state, and checks what the firmware
// model holds and what the upper MAC hears. The order matters: start(), then ordinals or a refusal
// to be armed, then setup(), which sends the first full RXON, then connect(). After that, edit()
// changes only the stored RXON; posting MMAC_EV_RX_ON_CMD_UPDATED makes the service send it. A
// second stored record, the sent copy, must match what the firmware accepted. Each start case
// pairs a family with the id of its broadcast station.
struct StartCase {
    dev::Family family;
    uint8_t broadcastId;
};

}  // namespace

class ConnectionStart : public ConnectionTest, public testing::WithParamInterface<StartCase> {};

TEST_P(ConnectionStart, TheFirstRxonBringsTheInitialRecordAndTheBroadcastStation) {
    start(GetParam().family);
    setup();
    const auto& fw = device().firmware();
    ASSERT_TRUE(fw.rxon.has_value());
    const dev::RxonView& r = *fw.rxon;
    EXPECT_EQ(r.node, kAddress);
    EXPECT_EQ(r.device_type, 3);
    EXPECT_EQ(r.filter, 0x04u);
    EXPECT_EQ(r.ofdm_basic, 0xFF);
    EXPECT_EQ(r.cck_basic, 0x0F);
    EXPECT_EQ(r.flags & 0x07u, 0x05u);
    // No channel ordinal is set in this test, so 11 is the service's own choice on 2.4 GHz; on 5
    // GHz it is 36, and an ordinal set before setup() replaces it.
    EXPECT_EQ(r.channel, 11);
    // The broadcast station at the last id: 1 Mbit/s CCK, flag 0x4 in the
    // command only.
    ASSERT_EQ(fw.stations.size(), 1u);
    // The size check above must stop the test first if the table is empty, since begin() is
    // dereferenced here.
    const auto& [id, station] = *fw.stations.begin();
    EXPECT_EQ(id, GetParam().broadcastId);
    EXPECT_EQ(station.rate_word & 0x3FF, 0x20A);
    EXPECT_EQ(station.station_flags & 0x4u, 0x4u);
    PVOID record = nullptr;
    ASSERT_EQ(mibStaTblGetByIdx(mib()->staTbl, GetParam().broadcastId, &record), STATUS_SUCCESS);
    PVOID field = nullptr;
    ASSERT_EQ(mibStaTblGetFld(mib()->staTbl, MIB_STA_FLD_MAIN, record, &field), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<MCNCT_STA_MAIN*>(field)->command.stationFlags & 0x4u, 0u);
    // One setup-complete flow, and nothing reported to the upper MAC.
    EXPECT_EQ(setupCompletes(), 1);
    EXPECT_EQ(service()->state, MCNCT_STATE_UNASSOCIATED);
    EXPECT_TRUE(indicated(MCNCT_IND_PHY_CONFIG_RESP).empty());
    // The sent copy is what the firmware got.
    EXPECT_EQ(stored(MIB_VORD_RXON_SENT).channel, 11);
}

// The last argument names each instance after its family. The names must be unique and hold only
// characters that a test name allows.
INSTANTIATE_TEST_SUITE_P(Dialects, ConnectionStart,
                         testing::Values(StartCase{dev::Family::QNL, 24}, StartCase{dev::Family::TVK, 31},
                                         StartCase{dev::Family::VLN84, 15}),
                         [](const auto& info) { return std::string(dev::family_info(info.param.family).name); });

TEST_F(ConnectionTest, OnFiveGigahertzTheFirstRxonTakesChannel36AndSixMegabits) {
    start(dev::Family::VLN84, {{"BandType", 1}});
    setup();
    const auto& fw = device().firmware();
    ASSERT_TRUE(fw.rxon.has_value());
    EXPECT_EQ(fw.rxon->flags & 0x1u, 0u);
    EXPECT_EQ(fw.rxon->channel, 36);
    ASSERT_EQ(fw.stations.size(), 1u);
    // The rate code for 6 Mbit/s OFDM, without the 0x200 bit that the CCK rate has on 2.4 GHz.
    EXPECT_EQ(fw.stations.begin()->second.rate_word & 0x3FF, 13);
}

TEST_F(ConnectionTest, SetupTakesTheChannelOrdinal) {
    start(dev::Family::VLN84);
    // Set before setup(), because the first RXON goes out there and takes its channel from this
    // ordinal.
    set_ordinal(MIB_ORD_DOT11_CURRENT_CHANNEL, 6);
    setup();
    ASSERT_TRUE(device().firmware().rxon.has_value());
    EXPECT_EQ(device().firmware().rxon->channel, 6);
}

// The start-up RXON completes the setup and reports nothing. One sent later by an update event
// gives the upper MAC two indications of eight zero bytes each, and the setup must not complete a
// second time.
TEST_F(ConnectionTest, LaterFullRxonsReportThePhyConfiguration) {
    start(dev::Family::TVK);
    setup();
    ASSERT_EQ(post(MMAC_EV_RX_ON_CMD_UPDATED), STATUS_SUCCESS);
    settle();
    const auto phy = indicated(MCNCT_IND_PHY_CONFIG_RESP);
    const auto sv = indicated(MCNCT_IND_SV_RXON_SUCCESS);
    ASSERT_EQ(phy.size(), 1u);
    ASSERT_EQ(sv.size(), 1u);
    EXPECT_EQ(phy[0].bytes, std::vector<UCHAR>(8, 0));
    EXPECT_EQ(sv[0].bytes, std::vector<UCHAR>(8, 0));
    EXPECT_EQ(setupCompletes(), 1);
}

// A refused first RXON leaves the service in the setup state. The next update then sends a full
// RXON again, and its success completes the setup just as the first would have done.
TEST_F(ConnectionTest, ARefusedRxonIndicatesNothingAndTheNextUpdateResendsIt) {
    start(dev::Family::VLN84);
    // The refusal is used up by the RXON from setup(): the one after it is accepted.
    device().refuse_command(HC_RXON);
    setup();
    EXPECT_EQ(setupCompletes(), 0);
    EXPECT_EQ(service()->state, MCNCT_STATE_SETUP);
    EXPECT_TRUE(indicated(MCNCT_IND_PHY_CONFIG_RESP).empty());
    EXPECT_TRUE(indicated(MCNCT_IND_SV_RXON_SUCCESS).empty());
    ASSERT_EQ(post(MMAC_EV_RX_ON_CMD_UPDATED), STATUS_SUCCESS);
    setupCompletes() = 0;
    settle();
    // One refused command and one resent.
    EXPECT_EQ(count(HC_RXON), 2u);
    EXPECT_EQ(setupCompletes(), 1);
    EXPECT_EQ(service()->state, MCNCT_STATE_UNASSOCIATED);
    EXPECT_TRUE(device().firmware().rxon.has_value());
}

// Associated, the short form carries what it can; anything else sends
// nothing and fails.
TEST_F(ConnectionTest, WhileAssociatedEditsGoOutAsTheFamilysShortForm) {
    // One change to the stored RXON, with shortForm telling whether the associated command has
    // room for it. The lambdas capture nothing, so they convert to plain function pointers.
    struct Edit {
        const char* what;
        void (*apply)(RXON_CMD&);
        bool shortForm;
    };
    // The flag and BSSID edits toggle bits instead of setting them, so the record really changes
    // whatever the beacon put there.
    const Edit edits[] = {
        {"flag", [](RXON_CMD& r) { r.flags ^= RXON_FLG_TGG_PROTECT; }, true},
        {"filter", [](RXON_CMD& r) { r.filterFlags |= 0x02; }, true},
        {"basic rates", [](RXON_CMD& r) { r.ofdmBasicRates = 0x05; }, true},
        {"HT basic", [](RXON_CMD& r) { r.htSingleBasicMcs = 0x01; }, true},
        {"acquisition", [](RXON_CMD& r) { r.acquisition = 0x1234; }, true},
        {"channel", [](RXON_CMD& r) { r.channel = 1; }, false},
        {"BSSID", [](RXON_CMD& r) { r.bssid[5] ^= 1; }, false},
        {"device type", [](RXON_CMD& r) { r.deviceType = 4; }, false},
    };
    // Three families by eight edits make 24 runs, each with its own start and association, so no
    // edit builds on an earlier one.
    for (dev::Family f : {dev::Family::QNL, dev::Family::TVK, dev::Family::VLN84}) {
        for (const Edit& e : edits) {
            SCOPED_TRACE(std::string(dev::family_info(f).name) + ": " + e.what);
            stop();
            hmacup::reset();
            start(f);
            setup();
            beacon::Spec spec;
            connect(spec);
            ASSERT_EQ(service()->state, MCNCT_STATE_ASSOCIATED);
            // The baseline for the station check below: the short form must leave the firmware's
            // station table as it was.
            const size_t stations = device().firmware().stations.size();
            ASSERT_GE(stations, 1u);
            // Clears away the commands and indications of the association itself, leaving those of
            // the edit to be counted.
            device().clear_logs();
            hmacup::reset();
            edit(e.apply);
            // An edit that cannot be carried already fails in the status of the event; settling
            // afterwards shows that nothing was queued all the same.
            const NTSTATUS s = post(MMAC_EV_RX_ON_CMD_UPDATED);
            settle();
            // Holds for both kinds of edit: while associated, the service never falls back to the
            // full RXON.
            EXPECT_EQ(count(HC_RXON), 0u);
            if (e.shortForm) {
                EXPECT_EQ(s, STATUS_SUCCESS);
                EXPECT_EQ(count(HC_RXON_ASSOC), 1u);
                EXPECT_EQ(indicated(MCNCT_IND_SV_RXON_SUCCESS).size(), 1u);
                EXPECT_EQ(device().firmware().stations.size(), stations);
            } else {
                EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
                EXPECT_EQ(count(HC_RXON_ASSOC), 0u);
            }
        }
    }
}

TEST_F(ConnectionTest, TheFlagOfAnAssociatedEditReachesTheFirmware) {
    start(dev::Family::VLN84);
    setup();
    connect(beacon::Spec{});
    // Sets the flag and does not toggle it, since both checks below need it on.
    edit([](RXON_CMD& r) { r.flags |= RXON_FLG_TGG_PROTECT; });
    ASSERT_EQ(post(MMAC_EV_RX_ON_CMD_UPDATED), STATUS_SUCCESS);
    settle();
    ASSERT_TRUE(device().firmware().rxon.has_value());
    EXPECT_NE(device().firmware().rxon->flags & RXON_FLG_TGG_PROTECT, 0u);
    EXPECT_NE(stored(MIB_VORD_RXON_SENT).flags & RXON_FLG_TGG_PROTECT, 0u);
}

// The sent copy changes only with a command that went out.
TEST_F(ConnectionTest, AFailedBuildLeavesTheSentCopyAsTheFirmwareGotIt) {
    start(dev::Family::VLN84);
    setup();
    connect(beacon::Spec{});
    const RXON_CMD before = stored(MIB_VORD_RXON_SENT);
    // Changes the stored record only; a new channel does not fit the short form, so the update
    // that follows has to fail.
    edit([](RXON_CMD& r) { r.channel = 3; });
    EXPECT_EQ(post(MMAC_EV_RX_ON_CMD_UPDATED), STATUS_UNSUCCESSFUL);
    const RXON_CMD after = stored(MIB_VORD_RXON_SENT);
    // Compares the whole record, so that no other field of the sent copy may move either.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}
