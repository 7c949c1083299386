// An independent BSS played through the lower MAC's OID entry on the adapter
// model: the start's RXON, timing and beacon as the firmware decoded them,
// the template's limits, termination, resets, and the peers learnt from
// their beacons with their liveness and the ad hoc power save.
#include "common/fp/eventmap.h"
#include "mmac/mmacal/mmactxfield.h"
#include "support/ibss_fixture.h"

#include "common/utilities/wlanstatus.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "standins.h"

namespace {

constexpr UCHAR kHcRxon = 0x10;

}  // namespace

TEST_F(IbssTest, AStartConfiguresTheFirmwareForTheIndependentBss) {
    start(dev::Family::VLN84);
    setup();
    start_ibss(250000, 100);
    const auto& fw = device().firmware();
    // The full RXON goes first with the group and beacon filter bits, then
    // the timing, the RXON with the associated bit and the beacon; the
    // calibration's default antennas (event 348) then re-select the chains:
    // the three again.
    std::vector<uint8_t> order;
    for (const auto& c : device().command_log())
        if (c.id == kHcRxon || c.id == HC_RXON_TIMING || c.id == HC_TX_BEACON) order.push_back(c.id);
    EXPECT_EQ(order, (std::vector<uint8_t>{kHcRxon, HC_RXON_TIMING, kHcRxon, HC_TX_BEACON, HC_RXON_TIMING, kHcRxon,
                                           HC_TX_BEACON}));
    const auto rxons = commands(kHcRxon);
    ASSERT_EQ(rxons.size(), 3u);
    const auto first = dev::read_rxon(dev::Dialect::Velnor, rxons[0]->payload);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->device_type, MICNCT_DEVICE_IBSS);
    EXPECT_EQ(first->filter, 0x44u);
    EXPECT_EQ(first->bssid, kBssid);
    EXPECT_EQ(first->node, kAddress);
    EXPECT_EQ(first->channel, 6);
    // 2.4 GHz, automatic, short preamble (no ERP element), long slot.
    EXPECT_EQ(first->flags & 0x3Fu, 0x01u | 0x04u | 0x20u);
    EXPECT_EQ(first->cck_basic, 0x03);
    EXPECT_EQ(first->ofdm_basic, 0x03);
    ASSERT_TRUE(fw.rxon.has_value());
    EXPECT_EQ(fw.rxon->filter, 0x64u);
    ASSERT_TRUE(fw.timing.has_value());
    EXPECT_EQ(fw.timing->timestamp, 250000u);
    EXPECT_EQ(fw.timing->beacon_interval, 100);
    EXPECT_EQ(fw.timing->beacon_init, 57200u);  // 102400 - 250000 mod 102400
    EXPECT_EQ(fw.timing->listen_interval, 10);
    EXPECT_EQ(ordinal(MIB_ORD_BEACON_INTERVAL), 100u);

    ASSERT_TRUE(fw.beacon.has_value());
    EXPECT_EQ(fw.beacon->tx.tx_flags & MICNCT_BEACON_TX_FLAGS, MICNCT_BEACON_TX_FLAGS);
    EXPECT_EQ(fw.beacon->tx.life_time, MICNCT_BEACON_LIFE_TIME);
    UCHAR broadcast = 0;
    ASSERT_EQ(utilGetBCastByInterface(0, mib()->ordTbl, &broadcast), STATUS_SUCCESS);
    EXPECT_EQ(fw.beacon->tx.station_id, broadcast);
    EXPECT_EQ(fw.beacon->tx.rate & 0xFF, MICNCT_RATE_1M);  // the lowest CCK basic rate
    ASSERT_EQ(fw.beacon->frame.size(), 24u + 12 + 29);
    // The rates as the BSS has them: 1, 2 Mbit/s and 6, 9 Mbit/s basic.
    const std::vector<uint8_t> rates(fw.beacon->frame.begin() + 24 + 12 + 6, fw.beacon->frame.begin() + 24 + 12 + 12);
    EXPECT_EQ(rates, (std::vector<uint8_t>{1, 4, 0x82, 0x84, 0x0B, 0x16}));
    const std::vector<uint8_t> extended(fw.beacon->frame.end() - 10, fw.beacon->frame.end());
    EXPECT_EQ(extended, (std::vector<uint8_t>{50, 8, 0x8C, 0x92, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C}));

    const auto done = indicated(MICNCT_IND_PHY_CONFIG_RESP);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].bytes, (std::vector<UCHAR>{0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ibss()->state, MMAC_ICNCT_ASSOCIATED);
}

// The interval is split for the family's timing unit as the connection
// service splits it: 1024 TU in a unit of 1024 gives 512, a unit of 1 one TU.
TEST_F(IbssTest, TheIntervalIsSplitForTheTimingUnit) {
    struct Case {
        ULONG unit;
        USHORT interval, programmed;
    };
    for (const Case& c : {Case{1024, 1024, 512}, Case{1024, 100, 100}, Case{1, 100, 1}, Case{4096, 1024, 1024}}) {
        SCOPED_TRACE(c.unit);
        start(dev::Family::VLN84);
        setup();
        set_ordinal(MIB_ORD_TIMING_UNIT, c.unit);
        start_ibss(0, c.interval);
        ASSERT_TRUE(device().firmware().timing.has_value());
        EXPECT_EQ(device().firmware().timing->beacon_interval, c.programmed);
        EXPECT_EQ(device().firmware().timing->beacon_init, c.programmed * 1024u);
        EXPECT_EQ(ordinal(MIB_ORD_BEACON_INTERVAL), c.interval);
        stop();
    }
}

TEST_F(IbssTest, TimingAndTheTemplatesRoom) {
    start(dev::Family::VLN84);
    setup();
    // An interval of 0 is taken as 100.
    start_ibss(0, 0);
    ASSERT_TRUE(device().firmware().timing.has_value());
    EXPECT_EQ(device().firmware().timing->beacon_interval, 100);
    EXPECT_EQ(device().firmware().timing->beacon_init, 102400u);
    EXPECT_EQ(ordinal(MIB_ORD_BEACON_INTERVAL), 100u);
    // 24 + body: 2312 bytes are taken and sent; 2313 are refused.
    device().clear_logs();
    std::vector<UCHAR> big = body(0, 100, {});
    while (big.size() < 2312 - 24) {
        const size_t n = std::min<size_t>(255, 2312 - 24 - big.size() - 2);
        big.push_back(221);
        big.push_back(static_cast<UCHAR>(n));
        big.insert(big.end(), n, 0x11);
    }
    ASSERT_EQ(big.size(), 2312u - 24);
    EXPECT_EQ(update_template(big), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(commands(HC_TX_BEACON).size(), 1u);
    EXPECT_EQ(device().firmware().beacon->frame.size(), 2312u);
    big.push_back(0);
    EXPECT_EQ(update_template(big), STATUS_UNSUCCESSFUL);
    settle();
    EXPECT_EQ(commands(HC_TX_BEACON).size(), 1u);
}

TEST_F(IbssTest, AnInfrastructureJoinOnlyResetsThePowerSaveOrdinals) {
    start(dev::Family::VLN84);
    setup();
    set_ordinal(MIB_ORD_IBSS_PS_STATE, 5);
    set_ordinal(MIB_ORD_IBSS_AWAKE_STA_MASK, 3);
    beacon::Spec spec;
    hand_down_beacon(spec);  // the connection service's part of the join
    JOIN_REQUEST j = join_request(spec);
    ConnectionTest::set(OID_ZWLAN_JOIN_REQ, &j, sizeof j);
    settle();
    EXPECT_EQ(ordinal(MIB_ORD_IBSS_PS_STATE), MICNCT_PS_NONE);
    EXPECT_EQ(ordinal(MIB_ORD_IBSS_AWAKE_STA_MASK), 0u);
    EXPECT_EQ(ibss()->state, MMAC_ICNCT_UNASSOCIATED);
    EXPECT_TRUE(commands(HC_TX_BEACON).empty());
}

TEST_F(IbssTest, TerminationLeavesTheBss) {
    start(dev::Family::VLN84);
    setup();
    start_ibss();
    hmacup::reset();
    ASSERT_EQ(ConnectionTest::set(OID_ZWLAN_TERMINATION_REQ, nullptr, 0), STATUS_SUCCESS);
    settle();
    ASSERT_TRUE(device().firmware().rxon.has_value());
    EXPECT_EQ(device().firmware().rxon->filter & RXON_FILTER_ASSOCIATED, 0u);
    const auto left = indicated(MICNCT_IND_PHY_CONFIG_RESP);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].bytes, (std::vector<UCHAR>{0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(ibss()->join.bssType, MICNCT_BSS_INFRASTRUCTURE);
    EXPECT_EQ(ibss()->state, MMAC_ICNCT_UNASSOCIATED);
}

// A refused associated RXON still joins; the upper MAC learns it from the status word.
TEST_F(IbssTest, ARefusedAssociatedRxonIsReported) {
    start(dev::Family::VLN84);
    setup();
    ASSERT_EQ(update_template(body(0, 100, {defaultElements()})), STATUS_SUCCESS);
    JOIN_REQUEST j = ibss_join();
    ASSERT_EQ(ConnectionTest::set(OID_ZWLAN_JOIN_REQ, &j, sizeof j), STATUS_SUCCESS);
    // The full one is already out; the associated one is refused, and so is
    // the calibration's re-selection of the chains (event 348) after it.
    device().refuse_command(kHcRxon, 4);
    settle();
    const auto done = indicated(MICNCT_IND_PHY_CONFIG_RESP);
    ASSERT_FALSE(done.empty());
    for (const auto& d : done) EXPECT_EQ(d.bytes, (std::vector<UCHAR>{0x01, 0, 0, 0xC0, 0, 0, 0, 0}));
    // Not joined: the peers' beacons are not taken.
    EXPECT_EQ(ibss()->state, MMAC_ICNCT_WAITING_FOR_ASSOCIATION);
    ASSERT_EQ(peer_beacon(kPeerA, defaultElements()), STATUS_SUCCESS);
    EXPECT_FALSE(has_record(kPeerA));
}

TEST_F(IbssTest, PeersComeFromTheirBeacons) {
    start(dev::Family::VLN84);
    setup();
    start_ibss();
    device().clear_logs();
    hmacup::reset();
    ASSERT_EQ(peer_beacon(kPeerA, defaultElements()), STATUS_SUCCESS);
    const auto adds = commands(HC_ADD_STA);
    ASSERT_EQ(adds.size(), 1u);
    const auto sta = dev::read_add_sta(dev::Dialect::Velnor, adds[0]->payload);
    ASSERT_TRUE(sta.has_value());
    EXPECT_TRUE(std::equal(kPeerA.begin(), kPeerA.end(), sta->address_block.begin()));
    EXPECT_EQ(sta->rate_word & 0x3FF, 0x20A);  // 1 Mbit/s, CCK
    const UCHAR id = sta->address_block[8];
    EXPECT_TRUE(device().firmware().stations.contains(id));
    auto c = changes();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].peers, 1u);
    EXPECT_EQ(c[0].removed, 0u);
    EXPECT_TRUE(std::equal(kPeerA.begin(), kPeerA.end(), c[0].mac));
    const auto b = body(1000, 100, {defaultElements()});
    ASSERT_EQ(c[0].bodyLength, b.size());
    EXPECT_EQ(std::memcmp(c[0].body, b.data(), b.size()), 0);

    // The same peer again: no new command, no status.
    ASSERT_EQ(peer_beacon(kPeerA, defaultElements()), STATUS_SUCCESS);
    EXPECT_EQ(commands(HC_ADD_STA).size(), 1u);
    // Another BSS's beacon is not ours.
    ASSERT_EQ(peer_beacon(kPeerB, defaultElements(), {0x02, 0x99, 0, 0, 0, 9}), STATUS_SUCCESS);
    EXPECT_FALSE(has_record(kPeerB));
    EXPECT_EQ(changes().size(), 1u);
    EXPECT_EQ(ibss()->peers, 1u);
}

// A known peer's beacon with other rates: its record takes them and rate
// control a new table from them, which the firmware holds for the peer's
// station (the rates it sends to the peer at). Here the peer drops its CCK
// rates: the new table has none.
TEST_F(IbssTest, APeersNewRatesReachRateControl) {
    start(dev::Family::VLN84);
    setup();
    start_ibss();
    settle();
    device().clear_logs();
    ASSERT_EQ(peer_beacon(kPeerA, defaultElements()), STATUS_SUCCESS);
    settle();
    const auto adds = commands(HC_ADD_STA);
    ASSERT_EQ(adds.size(), 1u);
    const UCHAR id = dev::read_add_sta(dev::Dialect::Velnor, adds[0]->payload)->address_block[8];
    const auto cck = [](const auto& table) {
        unsigned n = 0;
        for (uint32_t rate : table.rates) n += (rate & 0x200) != 0;
        return n;
    };
    ASSERT_TRUE(device().firmware().link_quality.contains(id));
    ASSERT_GT(cck(device().firmware().link_quality.at(id)), 0u) << "a table of the first rates, CCK among them";

    device().clear_logs();
    const std::vector<UCHAR> ofdmOnly = {0, 4, 'a', 'd', 'h', 'c', 1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60,
                                         0x6C, 3, 1, 6, 6, 2, 0, 0};
    EXPECT_EQ(peer_beacon(kPeerA, ofdmOnly), STATUS_SUCCESS) << "the beacon's flow ends well";
    settle();
    EXPECT_TRUE(commands(HC_ADD_STA).empty()) << "the same peer";
    EXPECT_FALSE(commands(HC_LINK_QUALITY).empty()) << "a new table";
    ASSERT_TRUE(device().firmware().link_quality.contains(id));
    EXPECT_EQ(cck(device().firmware().link_quality.at(id)), 0u);
}

// Beacons whose transmitter is a group address add no peer: a flood of them
// leaves the table's room to the real peers.
TEST_F(IbssTest, GroupTransmittersAreNoPeers) {
    start(dev::Family::VLN84);
    setup();
    start_ibss();
    device().clear_logs();
    for (uint8_t i = 0; i < 13; ++i) {
        const std::array<uint8_t, 6> forged{0x01, 0x00, 0x5E, 0x00, 0x00, i};
        ASSERT_EQ(peer_beacon(forged, defaultElements()), STATUS_SUCCESS);
        EXPECT_FALSE(has_record(forged));
    }
    EXPECT_TRUE(commands(HC_ADD_STA).empty());
    ASSERT_EQ(peer_beacon(kPeerA, defaultElements()), STATUS_SUCCESS);
    EXPECT_TRUE(has_record(kPeerA));
    EXPECT_EQ(commands(HC_ADD_STA).size(), 1u);
    EXPECT_EQ(ibss()->peers, 1u);
}

// A peer whose add-station answer carries no status is not counted: it goes
// up as removed, as a refused one does.
TEST_F(IbssTest, AnAddStationAnswerWithoutItsStatusAddsNoPeer) {
    start(dev::Family::VLN84);
    setup();
    start_ibss();
    hmacup::reset();
    device().set_header_only_answer(HC_ADD_STA);
    ASSERT_EQ(peer_beacon(kPeerA, defaultElements()), STATUS_SUCCESS);
    const auto c = changes();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].removed, 1u);
    EXPECT_EQ(ibss()->peers, 0u);
}

TEST_F(IbssTest, APeerWithoutRatesGetsTheBandsBasicRates) {
    struct Case {
        USHORT band;
        USHORT channel;
        UCHAR ofdm, cck;
    };
    for (const Case& k : {Case{0, 6, 0, 0x03}, Case{1, 36, 0x15, 0}}) {
        SCOPED_TRACE(k.band);
        start(dev::Family::VLN84);
        setup();
        start_ibss(0, 100, k.channel, k.band);
        ASSERT_EQ(peer_beacon(kPeerA, {0, 4, 'a', 'd', 'h', 'c'}), STATUS_SUCCESS);
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        ASSERT_EQ(imibAquireTblLock(mib(), &set, MIB_ACCESS_READ, "test"), STATUS_SUCCESS);
        PVOID record = nullptr;
        UCHAR index = 0;
        ASSERT_EQ(mibStaTblGet(mib()->staTbl, kPeerA.data(), 0, &record, &index), STATUS_SUCCESS);
        ICNCT_STA_MAIN* m = micnctPrvMain(ibss(), record);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->rates[2], k.ofdm);
        EXPECT_EQ(m->rates[3], k.cck);
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        stop();
    }
}

TEST_F(IbssTest, RefusedAndExcludedPeers) {
    start(dev::Family::VLN84);
    setup();
    start_ibss();
    // Excluded: never added, no command, no status.
    std::vector<UCHAR> list(12 + 6, 0);
    list[0] = 0x80;
    list[1] = 1;
    list[4] = 1;
    std::copy(kPeerB.begin(), kPeerB.end(), list.begin() + 12);
    ASSERT_EQ(ConnectionTest::set(OID_ZWLAN_DOT11_SET_EXCLUDED_MAC_ADDRESS_LIST, list.data(),
                                  static_cast<ULONG>(list.size())),
              STATUS_SUCCESS);
    device().clear_logs();
    hmacup::reset();
    ASSERT_EQ(peer_beacon(kPeerB, defaultElements()), STATUS_SUCCESS);
    EXPECT_FALSE(has_record(kPeerB));
    EXPECT_TRUE(commands(HC_ADD_STA).empty());
    EXPECT_TRUE(changes().empty());

    // The firmware refuses the station: its record goes, the upper MAC hears of a removal.
    device().refuse_station(kPeerA);
    ASSERT_EQ(peer_beacon(kPeerA, defaultElements()), STATUS_SUCCESS);
    settle();
    EXPECT_FALSE(has_record(kPeerA));
    const auto c = changes();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].removed, 1u);
    EXPECT_EQ(c[0].peers, 0u);
    EXPECT_EQ(c[0].bodyLength, 0u);
}

TEST_F(IbssTest, ASilentPeerIsRemovedAtTheTwelfthDaemonRun) {
    start(dev::Family::VLN84);
    setup();
    start_ibss();
    // The daemon runs every 500 ms from the start; the beacon arrives 100 ms after it.
    sim::advance(100);
    ASSERT_EQ(peer_beacon(kPeerA, defaultElements()), STATUS_SUCCESS);
    ASSERT_TRUE(has_record(kPeerA));
    sim::advance(11 * 500);
    EXPECT_TRUE(has_record(kPeerA));
    // A frame after the 11th run starts its count again.
    ASSERT_EQ(peer_data(kPeerA), STATUS_SUCCESS);
    device().clear_logs();
    hmacup::reset();
    sim::advance(11 * 500);
    EXPECT_TRUE(has_record(kPeerA));
    EXPECT_TRUE(commands(HC_REMOVE_STA).empty());
    sim::advance(500);
    settle();
    EXPECT_FALSE(has_record(kPeerA));
    ASSERT_EQ(commands(HC_REMOVE_STA).size(), 1u);
    const auto c = changes();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].removed, 1u);
    EXPECT_TRUE(std::equal(kPeerA.begin(), kPeerA.end(), c[0].mac));
    EXPECT_EQ(ibss()->peers, 0u);
}

TEST_F(IbssTest, ThePowerSaveOidClearsIdlePeersAndSendsTheAtim) {
    for (ULONG window : {0u, 10u}) {
        SCOPED_TRACE(window);
        start(dev::Family::VLN84, {{"RecommendedAtimWindow", window}});
        setup();
        start_ibss();
        ASSERT_EQ(peer_beacon(kPeerA, defaultElements()), STATUS_SUCCESS);
        ASSERT_EQ(peer_beacon(kPeerB, defaultElements()), STATUS_SUCCESS);
        const auto adds = commands(HC_ADD_STA);
        ASSERT_GE(adds.size(), 2u);
        const UCHAR idA = adds[adds.size() - 2]->payload[12], idB = adds.back()->payload[12];
        // Both awake; B has frames queued (its queue's count, without packets).
        set_ordinal(MIB_ORD_IBSS_AWAKE_STA_MASK, 1u << idA | 1u << idB);
        PACKET_QUEUE* queued = nullptr;
        {
            MIB_LOCK_SET set{};
            set.staTbl = mib()->staTbl;
            ASSERT_EQ(imibAquireTblLock(mib(), &set, MIB_ACCESS_READ, "test"), STATUS_SUCCESS);
            PVOID record = nullptr, tx = nullptr;
            UCHAR index = 0;
            ASSERT_EQ(mibStaTblGet(mib()->staTbl, kPeerB.data(), 0, &record, &index), STATUS_SUCCESS);
            ASSERT_EQ(mibStaTblGetFld(mib()->staTbl, MIB_STA_FLD_TX, record, &tx), STATUS_SUCCESS);
            queued = &static_cast<MMAC_STA_TX_FIELD*>(tx)->tid[0].queue;
            queued->count = 3;
            imibReleaseTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        }
        device().clear_logs();
        UCHAR request[8] = {1, 1, 0, 0, 2, 0, 0, 0};
        ASSERT_EQ(ConnectionTest::set(OID_ZWLAN_IBSS_POWER_MGMT_STATE, request, sizeof request), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(ordinal(MIB_ORD_IBSS_AWAKE_STA_MASK), 1u << idB);
        const auto atims = commands(HC_ATIM);
        if (window == 0) {
            EXPECT_TRUE(atims.empty());
        } else {
            ASSERT_EQ(atims.size(), 1u);
            EXPECT_EQ(atims[0]->payload, (std::vector<uint8_t>{1, 0, 0, 0, idB}));
            ASSERT_TRUE(device().firmware().atim.has_value());
            EXPECT_EQ(*device().firmware().atim, (std::vector<uint8_t>{idB}));
        }
        queued->count = 0;
        stop();
    }
}

TEST_F(IbssTest, AssociationInfoAndTheBroadcastOnlyExclusion) {
    start(dev::Family::VLN84);
    setup();
    start_ibss();
    ASSERT_EQ(peer_beacon(kPeerA, defaultElements()), STATUS_SUCCESS);
    ASSERT_EQ(peer_beacon(kPeerB, defaultElements()), STATUS_SUCCESS);
    // Only the broadcast address: stored, nothing deleted.
    std::vector<UCHAR> list(12 + 6, 0xFF);
    list[0] = 0x80;
    list[1] = 1;
    list[2] = 18;
    list[3] = 0;
    list[4] = 1;
    list[5] = list[6] = list[7] = 0;
    list[8] = 1;
    list[9] = list[10] = list[11] = 0;
    ASSERT_EQ(ConnectionTest::set(OID_ZWLAN_DOT11_SET_EXCLUDED_MAC_ADDRESS_LIST, list.data(),
                                  static_cast<ULONG>(list.size())),
              STATUS_SUCCESS);
    EXPECT_TRUE(has_record(kPeerA));
    EXPECT_TRUE(has_record(kPeerB));

    auto query = [&](ULONG length, ULONG* done, ULONG* needed) {
        std::vector<UCHAR> buffer(length, 0);
        buffer[0] = 0x80;
        buffer[1] = 1;
        buffer[2] = static_cast<UCHAR>(344 & 0xFF);
        buffer[3] = static_cast<UCHAR>(344 >> 8);
        return mmacAlMpQueryInformation(fp(), OID_ZWLAN_DOT11_ENUM_ASSOCIATION_INFO, buffer.data(), length, done,
                                        needed);
    };
    ULONG done = 0, needed = 0;
    EXPECT_EQ(query(16 + 328 * 2, &done, &needed), STATUS_SUCCESS);
    EXPECT_EQ(done, 16u + 328 * 2);
    EXPECT_EQ(needed, 16u + 328 * 2);
    EXPECT_EQ(query(16 + 328 * 2 - 1, &done, &needed), static_cast<NTSTATUS>(0x80000005));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(needed, 16u + 328 * 2);
}

namespace {

// Posts `event` with every other service's handler of it disabled, so what
// follows is the IBSS service's own answer.
NTSTATUS PostToIbssOnly(FLOW_PROCESSOR* fp, ULONG ibssIndex, ULONG event) {
    EVENT_REGISTRATION* list = fp->eventMap->lists[event];
    std::vector<EVENT_REGISTRATION*> disabled;
    for (EVENT_REGISTRATION* r = list; r != nullptr; r = r->next)
        if (r->serviceIndex != ibssIndex && r->enabled) {
            r->enabled = 0;
            disabled.push_back(r);
        }
    const NTSTATUS s = fpStartFlowWithEvent(fp, event, FP_EVENT_SYNC, nullptr, 0);
    for (EVENT_REGISTRATION* r : disabled) r->enabled = 1;
    return s;
}

}  // namespace

TEST_F(IbssTest, AResetReaddsThePeersAndTheRadioOffOnlyAnswers) {
    start(dev::Family::VLN84);
    setup();
    start_ibss();
    ASSERT_EQ(peer_beacon(kPeerA, defaultElements()), STATUS_SUCCESS);
    ASSERT_EQ(ibss()->peers, 1u);
    // A regular reset (the connection service reads its kind); the other
    // services' reset answers are held back, so the counts are the IBSS
    // service's.
    const ULONG regular[3] = {1, 0, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_MMAC_RESET_INFO, sizeof regular, regular), STATUS_SUCCESS);
    device().clear_logs();
    setupCompletes() = 0;
    ASSERT_EQ(post(MMAC_EV_RESET_INIT), STATUS_SUCCESS);
    EXPECT_EQ(PostToIbssOnly(fp(), ibss()->header.serviceIndex, MMAC_EV_RESET_COMPLETE), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(ibss()->state, MMAC_ICNCT_ASSOCIATED);
    std::vector<uint8_t> order;
    for (const auto& c : device().command_log())
        if (c.id == kHcRxon || c.id == HC_ADD_STA || c.id == HC_RXON_TIMING || c.id == HC_TX_BEACON)
            order.push_back(c.id);
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], kHcRxon);
    EXPECT_NE(std::find(order.begin(), order.end(), HC_TX_BEACON), order.end());
    bool peerAdded = false;
    for (const auto* c : commands(HC_ADD_STA))
        if (std::equal(kPeerA.begin(), kPeerA.end(), c->payload.begin() + 4)) peerAdded = true;
    EXPECT_TRUE(peerAdded);
    EXPECT_EQ(ibss()->peers, 1u);
    EXPECT_EQ(setupCompletes(), 1);  // through the IBSS service's RXON update alone

    // With the radio off: hold 2, no RXON, the reset only answered.
    device().clear_logs();
    set_ordinal(MIB_ORD_RADIO_OFF_MCNCT, 1);
    setupCompletes() = 0;
    ASSERT_EQ(post(MMAC_EV_RESET_INIT), STATUS_SUCCESS);
    EXPECT_EQ(PostToIbssOnly(fp(), ibss()->header.serviceIndex, MMAC_EV_RESET_COMPLETE), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(ibss()->hold, MICNCT_HOLD_RADIO_OFF);
    EXPECT_EQ(setupCompletes(), 1);  // the IBSS service's own answer
    bool ibssRxon = false;
    for (const auto* c : commands(kHcRxon)) {
        const auto r = dev::read_rxon(dev::Dialect::Velnor, c->payload);
        if (r && r->device_type == MICNCT_DEVICE_IBSS) ibssRxon = true;
    }
    EXPECT_FALSE(ibssRxon);
}

// An IBSS-device RXON outside an IBSS takes the network monitor's settings:
// the short slot follows the band, the antenna the band's diversity asks for,
// then the sniffer's mode, band and channel.
TEST_F(IbssTest, AnIbssDeviceRxonOutsideAnIbssTakesTheSnifferSettings) {
    start(dev::Family::VLN84);
    setup();
    constexpr ULONG kBand24 = 0x1, kCck = 0x2, kShortSlot = 0x10, kSniffer = 0x48000;
    struct Case {
        ULONG netmon, band, channel, flagsIn, flagsOut, filterOut;
        USHORT channelOut;
    };
    const Case cases[] = {
        {3, 1, 11, kBand24 | kShortSlot, kBand24, 0, 6},             // no sniffer: the slot follows 2.4 GHz
        {3, 1, 11, 0, kShortSlot, 0, 6},                              // and 5 GHz
        {1, 2, 0, kBand24, kBand24 | kSniffer, 0x03, 6},              // a monitor
        {0, 1, 11, 0, kBand24 | kShortSlot | kSniffer, 0x5F, 11},     // a sniffer on 2.4 GHz channel 11
        {2, 0, 36, kBand24 | kCck, kShortSlot | kSniffer, 0x5F, 36},  // on 5 GHz channel 36
        {0, 2, 11, kBand24, kBand24, 0, 6},                           // no band
        {0, 1, 0, kBand24, kBand24, 0, 6},                            // no channel
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << k.netmon << ", band " << k.band << ", channel " << k.channel);
        mibOrdTblSet(mib()->ordTbl, MIB_ORD_NETMON_MODE, k.netmon);
        mibOrdTblSet(mib()->ordTbl, MIB_ORD_SNIFFER_BAND_MCNCT, k.band);
        mibOrdTblSet(mib()->ordTbl, MIB_ORD_SNIFFER_CHANNEL_MCNCT, k.channel);
        RXON_CMD rxon{};
        rxon.flags = k.flagsIn;
        rxon.channel = 6;
        ASSERT_EQ(prvmICnctAddRxOnSnifferData(ibss(), &rxon), STATUS_SUCCESS);
        EXPECT_EQ(rxon.flags & (kBand24 | kCck | kShortSlot | kSniffer), k.flagsOut);
        EXPECT_EQ(rxon.filterFlags, k.filterOut);
        EXPECT_EQ(rxon.channel, k.channelOut);
    }
    // The antenna: a fixed one asked for 5 GHz is forced in the chain word.
    mibOrdTblSet(mib()->ordTbl, MIB_ORD_NETMON_MODE, 3);
    mibOrdTblSet(mib()->ordTbl, MIB_ORD_DIVERSITY_11A, 1);
    RXON_CMD rxon{};
    ASSERT_EQ(prvmICnctAddRxOnSnifferData(ibss(), &rxon), STATUS_SUCCESS);
    EXPECT_EQ(rxon.rxChain & 0x3FF, 0x093);
    EXPECT_EQ(ordinal(MIB_ORD_ANTENNA_FORCED), 1u);
}
