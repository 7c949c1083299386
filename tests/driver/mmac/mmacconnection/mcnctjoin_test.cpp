// A connection played as the upper MAC plays it, through the lower MAC's OID
// entry: the join's RXON, the stations, the timing, post-join, refresh and
// termination, seen in the adapter model's firmware tables.
#include "support/connection_fixture.h"

#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"

namespace {

const std::array<uint8_t, 6> kPeer{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

}  // namespace

TEST_F(ConnectionTest, AConnectionToAnErpBss) {
    start(dev::Family::VLN84);
    setup();
    beacon::Spec spec;
    spec.erp = 0x02;  // use protection
    spec.rates = {0x82, 0x84, 0x0B, 0x16, 0x0C, 0x12, 0x18, 0x24};  // basic 1, 2 Mbit/s only
    hand_down_beacon(spec);
    JOIN_REQUEST j = join_request(spec);
    ASSERT_EQ(set(OID_ZWLAN_JOIN_REQ, &j, sizeof j), STATUS_SUCCESS);
    settle();
    const auto& fw = device().firmware();
    ASSERT_TRUE(fw.rxon.has_value());
    EXPECT_EQ(fw.rxon->bssid, spec.bssid);
    EXPECT_EQ(fw.rxon->channel, 6);
    EXPECT_EQ(fw.rxon->filter, 0x04u);
    // 2.4 GHz, protection, short slot and preamble from the beacon.
    EXPECT_EQ(fw.rxon->flags & 0x3Fu, 0x05u | 0x08u | 0x10u | 0x20u);
    EXPECT_EQ(fw.rxon->ofdm_basic, 0x15);  // no OFDM basic rate
    EXPECT_EQ(fw.rxon->cck_basic, 0x03);
    ASSERT_EQ(fw.stations.size(), 1u);  // the broadcast station again
    EXPECT_EQ(indicated(MCNCT_IND_PHY_CONFIG_RESP).size(), 1u);

    ASSERT_EQ(add_link(spec.bssid, 1), STATUS_SUCCESS);
    settle();
    ASSERT_TRUE(fw.stations.contains(0));
    const auto adds = indicated(MCNCT_IND_ADD_LINK_RESP);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].bytes, (std::vector<UCHAR>{1, 0, 0, 0}));

    device().clear_logs();
    ASSERT_EQ(post_join(7), STATUS_SUCCESS);
    settle();
    ASSERT_TRUE(fw.timing.has_value());
    EXPECT_EQ(fw.timing->timestamp, spec.tsf);
    EXPECT_EQ(fw.timing->beacon_interval, 100);
    EXPECT_EQ(fw.timing->beacon_init, 102400u - spec.tsf % 102400u);
    EXPECT_EQ(fw.timing->listen_interval, 10);
    EXPECT_EQ(fw.rxon->filter, 0x24u);
    EXPECT_EQ(fw.rxon->association_id, 7);
    EXPECT_EQ(service()->state, MCNCT_STATE_ASSOCIATED);
    EXPECT_EQ(count(HC_ADD_STA), 0u);  // no broadcast station while associated
    EXPECT_TRUE(fw.stations.contains(0));

    // A refresh turning protection off goes out in the short form.
    device().clear_logs();
    spec.erp = 0x00;
    refresh_beacon(spec);
    ASSERT_EQ(set(OID_ZWLAN_BSS_TABLE_ACTIVE_ENTRY_CHANGED, spec.bssid.data(), 6), STATUS_SUCCESS);
    settle();
    // With the chains chosen by the antenna status (set once associated) the
    // short form may go twice; never the full RXON.
    EXPECT_GE(count(HC_RXON_ASSOC), 1u);
    EXPECT_EQ(count(HC_RXON), 0u);
    EXPECT_EQ(fw.rxon->flags & 0x08u, 0u);
    EXPECT_TRUE(fw.stations.contains(0));

    // Termination: unassociated, stations cleared, broadcast back.
    ASSERT_EQ(set(OID_ZWLAN_TERMINATION_REQ, nullptr, 0), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(fw.rxon->filter, 0x04u);
    EXPECT_EQ(service()->state, MCNCT_STATE_UNASSOCIATED);
    PVOID record = nullptr;
    UCHAR index = 0;
    EXPECT_NE(mibStaTblGet(mib()->staTbl, spec.bssid.data(), 0, &record, &index), STATUS_SUCCESS);
    ASSERT_EQ(fw.stations.size(), 1u);
    EXPECT_EQ(fw.stations.begin()->first, 15);
}

TEST_F(ConnectionTest, AConnectionToAnHtBssOnFiveGigahertz) {
    start(dev::Family::VLN84, {{"BandType", 2}, {"IEEE11nMode", 1}, {"ChannelWidth52", 1}});
    setup();
    ASSERT_EQ(ordinal(MIB_ORD_HT_MODE), 1u);
    // The channel table offers the 40 MHz pair (the spectrum service's part).
    beacon::Spec spec;
    spec.channel = 36;
    spec.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    spec.extended_rates.clear();
    spec.ht = beacon::Ht{};
    spec.ht->secondary = 1 | 4;  // above, any width
    spec.wmm = true;
    connect(spec, 1, 1);
    const auto& fw = device().firmware();
    ASSERT_TRUE(fw.rxon.has_value());
    EXPECT_EQ(fw.rxon->flags & 0x1u, 0u);
    EXPECT_NE(fw.rxon->flags & 0x10u, 0u);  // short slot on 5 GHz
    EXPECT_EQ(fw.rxon->channel, 36);
    EXPECT_EQ(fw.rxon->ofdm_basic, 0x15);
    EXPECT_NE(fw.rxon->flags & 0x04000000u, 0u);  // 40 MHz: the pair the table offers
    ASSERT_TRUE(fw.stations.contains(0));
    // The AP is HT: its flags and rate word from the elements.
    const dev::AddStaView& ap = fw.stations.at(0);
    EXPECT_NE(ap.station_flags & 0x200000u, 0u);  // a 40 MHz station
    EXPECT_EQ(ap.station_flags & 0x4u, 0u);
    EXPECT_EQ((ap.station_flags >> 19) & 3u, 3u);  // A-MPDU exponent
    EXPECT_EQ((ap.station_flags >> 23) & 7u, 5u);  // spacing
    EXPECT_NE(ap.rate_word & 0x2000u, 0u);         // short GI
    EXPECT_EQ(ordinal(MIB_ORD_BSS_RATES_2), 0x00FFFFu);
}

TEST_F(ConnectionTest, ARefusedStationIsReportedAndDeletedOnce) {
    for (UCHAR status : {UCHAR(2), UCHAR(4)}) {
        SCOPED_TRACE(int(status));
        stop();
        start(dev::Family::VLN84);
        setup();
        connect(beacon::Spec{});
        hmacup::reset();
        deleteStations() = 0;
        if (status == 2)
            device().set_station_capacity(device().firmware().stations.size());
        else
            device().refuse_station(kPeer);
        ASSERT_EQ(add_link(kPeer, 0), STATUS_SUCCESS);
        settle();
        const auto adds = indicated(MCNCT_IND_ADD_LINK_RESP);
        ASSERT_EQ(adds.size(), 1u);
        EXPECT_EQ(adds[0].bytes[0], status);
        EXPECT_EQ(deleteStations(), 1);
        PVOID record = nullptr;
        UCHAR index = 0;
        // Its record is gone (the AP's default record still answers the port's unicast look-ups).
        EXPECT_NE(mibStaTblGet(mib()->staTbl, kPeer.data(), MIB_STA_PORT_ANY, &record, &index), STATUS_SUCCESS);
    }
}

// An add-station answer without its status byte reports nothing: neither an
// added link nor a refusal.
TEST_F(ConnectionTest, AnAddStationAnswerWithoutItsStatusReportsNothing) {
    start(dev::Family::VLN84);
    setup();
    connect(beacon::Spec{});
    hmacup::reset();
    deleteStations() = 0;
    device().set_header_only_answer(HC_ADD_STA);
    ASSERT_EQ(add_link(kPeer, 0), STATUS_SUCCESS);
    settle();
    EXPECT_TRUE(indicated(MCNCT_IND_ADD_LINK_RESP).empty());
    EXPECT_EQ(deleteStations(), 0);
}

TEST_F(ConnectionTest, AStationRemovedBeforeItsAnswerIsNeitherReportedNorDeletedAgain) {
    start(dev::Family::VLN84);
    setup();
    connect(beacon::Spec{});
    hmacup::reset();
    deleteStations() = 0;
    device().refuse_station(kPeer);
    ASSERT_EQ(add_link(kPeer, 0), STATUS_SUCCESS);
    ASSERT_EQ(remove_link(kPeer, 0), STATUS_SUCCESS);
    settle();
    EXPECT_TRUE(indicated(MCNCT_IND_ADD_LINK_RESP).empty());
    EXPECT_EQ(deleteStations(), 0);
}

TEST_F(ConnectionTest, LinksAreRemovedOnlyForKnownPeers) {
    start(dev::Family::VLN84);
    setup();
    beacon::Spec spec;
    connect(spec);
    ASSERT_EQ(add_link(kPeer, 0), STATUS_SUCCESS);
    settle();
    // A peer beside the AP: the AP keeps the default record, each is found as itself.
    EXPECT_EQ(mib()->staTbl->defaultIndex, MIB_STA_AP_INDEX);
    PVOID record = nullptr;
    UCHAR index = 0xFF;
    ASSERT_EQ(mibStaTblGet(mib()->staTbl, spec.bssid.data(), MIB_STA_PORT_DEFAULT, &record, &index), STATUS_SUCCESS);
    EXPECT_EQ(index, MIB_STA_AP_INDEX);
    ASSERT_EQ(mibStaTblGet(mib()->staTbl, kPeer.data(), MIB_STA_PORT_DEFAULT, &record, &index), STATUS_SUCCESS);
    EXPECT_NE(index, MIB_STA_AP_INDEX);
    device().clear_logs();
    EXPECT_EQ(remove_link(spec.bssid, 1), STATUS_UNSUCCESSFUL);  // the AP
    EXPECT_EQ(remove_link({0x02, 9, 9, 9, 9, 9}, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count(HC_REMOVE_STA), 0u);
    EXPECT_EQ(remove_link(kPeer, 0), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(count(HC_REMOVE_STA), 1u);
    EXPECT_TRUE(device().firmware().stations.contains(0));
    EXPECT_EQ(device().firmware().stations.size(), 2u);  // the AP and the broadcast station
}

TEST_F(ConnectionTest, AnIbssJoinIsLeftToTheIbssService) {
    start(dev::Family::VLN84);
    setup();
    device().clear_logs();
    const ULONG state = service()->state;
    JOIN_REQUEST j = join_request(beacon::Spec{}, MCNCT_BSS_IBSS);
    j.beaconInterval = 100;
    j.phy = 2;
    const UCHAR bssid[6] = {0x02, 0x1B, 0x55, 0x00, 0x00, 0x07};
    std::memcpy(j.bssid, bssid, sizeof bssid);
    EXPECT_EQ(set(OID_ZWLAN_JOIN_REQ, &j, sizeof j), STATUS_SUCCESS);
    settle();
    // Every RXON that went out is the IBSS service's; the connection service's state stays.
    for (const auto& c : device().command_log()) {
        if (c.id != HC_RXON) continue;
        const auto r = dev::read_rxon(dev::Dialect::Velnor, c.payload);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->device_type, 4);
    }
    EXPECT_EQ(service()->state, state);
}

TEST_F(ConnectionTest, OidBuffersAreCheckedBeforeUse) {
    start(dev::Family::VLN84);
    setup();
    open_diagnostics();  // one of them is a diagnostic OID
    struct Case {
        ULONG oid;
        ULONG needed;
    };
    const Case cases[] = {{OID_ZWLAN_JOIN_REQ, 192}, {OID_ZWLAN_ADD_LINK, 7},      {OID_ZWLAN_POST_JOIN_REQ, 2},
                          {OID_ZWLAN_HT_ACTION_RCVD, 16}, {OID_ZWLAN_PREAMBLE_MODE, 2},
                          {OID_ZWLAN_SEND_MIMO_PS_HT_ACTION, 4}, {OID_ZWLAN_APSD, 56},
                          {OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, 4}, {OID_SV_RLC_PARAMETERS, 8},
                          {OID_ZWLAN_BEACON_ORDINAL_UPDATED, 4 + sizeof(PARSED_BEACON)}};
    UCHAR buffer[1] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        ULONG needed = 0;
        EXPECT_EQ(set(c.oid, buffer, 1, &needed), STATUS_WLAN_LENGTH_MISMATCH);
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(set(c.oid, nullptr, 0), STATUS_WLAN_BAD_REQUEST);
    }
}

TEST_F(ConnectionTest, TheBeaconOidWritesOnlyTheBeaconOrdinals) {
    start(dev::Family::VLN84);
    setup();
    beacon::OidBuffer b(beacon::Spec{}, MIB_VORD_RXON);
    ASSERT_TRUE(b.copied());
    const RXON_CMD before = stored();
    EXPECT_EQ(set(OID_ZWLAN_BEACON_ORDINAL_UPDATED, b.data(), b.length()), STATUS_UNSUCCESSFUL);
    const RXON_CMD after = stored();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST_F(ConnectionTest, AResetWhileAssociatedRestoresTheFirmwaresStations) {
    start(dev::Family::VLN84);
    setup();
    beacon::Spec spec;
    connect(spec);
    ASSERT_EQ(add_link(kPeer, 0), STATUS_SUCCESS);
    settle();
    const auto before = device().firmware().stations;
    hmacup::reset();
    const ULONG level = 1;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_MMAC_RESET_INFO, sizeof level, &level), STATUS_SUCCESS);
    ASSERT_EQ(post(MMAC_EV_RESET_COMPLETE), STATUS_SUCCESS);
    settle();
    const auto& after = device().firmware().stations;
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [id, s] : before) EXPECT_TRUE(after.contains(id)) << int(id);
    // Each restored station (the AP and the peer) answered and reported.
    EXPECT_EQ(indicated(MCNCT_IND_ADD_LINK_RESP).size(), 2u);
    EXPECT_EQ(service()->state, MCNCT_STATE_UNASSOCIATED);
}

// The maximal TX rate follows the AP's rates and goes back to the own rates
// when the stations are cleared.
TEST_F(ConnectionTest, TheMaximalRateFollowsTheStations) {
    start(dev::Family::VLN84);
    setup();
    beacon::Spec spec;
    spec.extended_rates.clear();  // up to 18 Mbit/s
    connect(spec);
    UTIL_RATE_RECORD r{};
    ASSERT_EQ(utilFromIntToRate(1, 18, &r), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_MAX_RATE_1), r.legacyMask);
    ASSERT_EQ(set(OID_ZWLAN_TERMINATION_REQ, nullptr, 0), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(utilFromIntToRate(1, 54, &r), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_MAX_RATE_1), r.legacyMask);
}

// A legacy-only MAC (type 0) joined to an HT AP on 2.4 GHz: the AP's MCS set
// and the own HT word (the upper MAC sets it on every MAC type) take no part
// in the maximal rate, which stays a legacy rate; the post-join goes on to
// the associated RXON. Before, the minimum came out as an HT rate without a
// legacy code and the post-join stopped short of the RXON.
TEST_F(ConnectionTest, ALegacyOnlyMacJoinsAnHtApAtItsLegacyRates) {
    struct Case {
        const char* what;
        std::vector<uint8_t> rates, extended;
        ULONG mbps;
    };
    const Case cases[] = {
        {"all ERP rates", {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}, {0x30, 0x48, 0x60, 0x6C}, 54},
        {"up to 18 Mbit/s", {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}, {}, 18},
    };
    start(dev::Family::QNL);
    setup();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        beacon::Spec spec;
        spec.channel = 1;
        spec.rates = k.rates;
        spec.extended_rates = k.extended;
        spec.ht = beacon::Ht{};
        spec.ht->primary = 1;
        spec.ht->secondary = 0;
        spec.ht->mcs = {0xFF, 0xFF, 0xFF};
        connect(spec);
        const auto& fw = device().firmware();
        ASSERT_TRUE(fw.rxon.has_value());
        EXPECT_EQ(fw.rxon->filter, 0x24u);  // associated
        EXPECT_EQ(fw.rxon->association_id, 5);
        EXPECT_EQ(service()->state, MCNCT_STATE_ASSOCIATED);
        UTIL_RATE_RECORD r{};
        ASSERT_EQ(utilFromIntToRate(1, k.mbps, &r), STATUS_SUCCESS);
        EXPECT_EQ(ordinal(MIB_ORD_MAX_RATE_1), r.legacyMask);
        ASSERT_EQ(set(OID_ZWLAN_TERMINATION_REQ, nullptr, 0), STATUS_SUCCESS);
        settle();
    }
}
