// The lower MAC's PAN connection service on the adapter model, driven as the
// upper MAC drives it (its internal OIDs through the set-information entry):
// the first RXON of the PAN context, activation's command stream, clients,
// deactivation, and the commands' layouts.
#include "support/pan_lower_fixture.h"

namespace {

// Statuses reach the upper MAC as raw bytes, so these are the ULONGs 0 and 1 in little-endian
// order, ready to compare with what told() returns.
const std::vector<UCHAR> kPanZero{0, 0, 0, 0}, kPanOne{1, 0, 0, 0};

TEST_F(PanLowerTest, SetupThenActivationSendTheContextsCommandsInOrder) {
    start_pan();
    // The first RXON of the PAN context (not associated) answered the setup.
    EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_IDLE);
    // The 0x20 filter bit tells the unassociated RXON from the associated one. It must be clear
    // after setup and set only once the activation has gone through.
    ASSERT_TRUE(device().firmware().pan_rxon.has_value());
    EXPECT_EQ(device().firmware().pan_rxon->filter & 0x20u, 0u);

    ASSERT_EQ(activate(), STATUS_SUCCESS);
    // The expected list checks both order and number: an extra command of one of these kinds fails
    // it as surely as a missing one. The unassociated RXON comes first and the associated one only
    // after the station, timing, beacon and slots have gone out.
    EXPECT_EQ(ids({kHcPanRxon, kHcPanApsd, kHcPanAddSta, HC_PAN_RXON_TIMING, HC_TX_BEACON, HC_PAN_PARAMS}),
              (std::vector<uint8_t>{kHcPanRxon, kHcPanApsd, kHcPanAddSta, HC_PAN_RXON_TIMING, HC_TX_BEACON, HC_PAN_PARAMS,
                                    kHcPanRxon, kHcPanApsd,
                                    // the calibration's default antennas (event 348): the chains re-selected
                                    kHcPanApsd, kHcPanAddSta}));
    const auto rxons = commands(kHcPanRxon);
    // The RXON that answered the setup is not among these two, because start_pan() leaves the
    // command log empty. Index 0 is therefore the activation's unassociated RXON and index 1 the
    // associated one.
    ASSERT_EQ(rxons.size(), 2u);
    EXPECT_EQ(panLe32(rxons[0]->payload, kPanFilterAt) & 0x20u, 0u);
    EXPECT_EQ(panLe32(rxons[1]->payload, kPanFilterAt) & 0x24u, 0x24u);
    EXPECT_EQ(rxons[1]->payload[24], MPAN_DEVICE_TYPE_AP);
    EXPECT_TRUE(std::equal(kPan.begin(), kPan.end(), rxons[1]->payload.begin() + 8));
    EXPECT_EQ(rxons[1]->payload[40], 6);
    // 2.4 GHz, short slot from the configuration, the PAN's bit.
    EXPECT_EQ(panLe32(rxons[1]->payload, kPanFlagsAt) & 0xFFFFu, 0x8000u | 0x1 | 0x4 | 0x10);
    ASSERT_TRUE(device().firmware().pan_rxon.has_value());
    EXPECT_EQ(device().firmware().pan_rxon->filter & 0x20u, 0x20u);

    const auto timing = commands(HC_PAN_RXON_TIMING);
    ASSERT_EQ(timing.size(), 1u);
    ASSERT_EQ(timing[0]->payload.size(), 20u);
    // The next beacon is what remains of the current interval. 100 TU are 102400 us; 250000 %
    // 102400 is 45200, so 57200 us are left. Byte 18 carries the DTIM period and byte 19 half the
    // interval, 100 >> 1 = 50.
    EXPECT_EQ(panLe32(timing[0]->payload, 12), 102400u - 250000u % 102400u);
    EXPECT_EQ(timing[0]->payload[18], 2);
    EXPECT_EQ(timing[0]->payload[19], 50);
    const auto params = commands(HC_PAN_PARAMS);
    ASSERT_EQ(params.size(), 1u);
    // Byte 0 is the sharing mode and byte 3 the slot count. Four bytes per slot follow, the
    // little-endian duration before the owner: 60 TU for owner 0, the station, then 40 TU for
    // owner 1, the PAN.
    EXPECT_EQ((std::vector<uint8_t>(params[0]->payload.begin(), params[0]->payload.begin() + 12)),
              (std::vector<uint8_t>{8, 0, 0, 2, 60, 0, 0, 0, 40, 0, 1, 0}));

    EXPECT_EQ(told(MMAC_STATUS_PAN_ACTIVATION_STATUS), (std::vector<std::vector<UCHAR>>{kPanZero}));
    EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_ACTIVATED);
    // This ordinal stays 0 for as long as the PAN runs. A deactivation or a failed activation must
    // put it back to 1, which the tests of those paths check.
    EXPECT_EQ(ordinal(MIB_ORD_SCAN_DONE_FLAG), 0u);
}

TEST_F(PanLowerTest, AConfigurationWhileIdleIsAnsweredAtItsRxonsCompletion) {
    start_pan();
    PAN_CONFIGURATION k = config();
    EXPECT_EQ(set(OID_ZWLAN_PAN_CONFIGURATION, &k, sizeof k), STATUS_SUCCESS);
    settle(20000);
    EXPECT_EQ(commands(kHcPanRxon).size(), 1u);
    EXPECT_EQ(told(MMAC_STATUS_PAN_CONFIG_DONE), (std::vector<std::vector<UCHAR>>{kPanZero}));
    // A configuration of the wrong size or slot count is refused and sends nothing.
    device().clear_logs();
    EXPECT_EQ(set(OID_ZWLAN_PAN_CONFIGURATION, &k, sizeof k - 1), STATUS_WLAN_LENGTH_MISMATCH);
    k.numberOfSlots = 11;
    // The size is right again here, so the slot count alone causes the refusal. Both faults give
    // the same status.
    EXPECT_EQ(set(OID_ZWLAN_PAN_CONFIGURATION, &k, sizeof k), STATUS_WLAN_LENGTH_MISMATCH);
    settle(20000);
    EXPECT_TRUE(commands(kHcPanRxon).empty());
}

// Requests outside their states are taken with 0 and do nothing.
TEST_F(PanLowerTest, RequestsOutsideTheirStatesChangeNothing) {
    start_pan();
    ULONG flag = 1;
    for (ULONG oid : {OID_ZWLAN_PAN_ADD_CLIENT, OID_ZWLAN_PAN_DEL_CLIENT, OID_ZWLAN_PAN_MODIFY_CLIENT,
                      OID_ZWLAN_PAN_DE_ACTIVATION, OID_ZWLAN_PAN_BEACON_TEMPLATE}) {
        SCOPED_TRACE(oid);
        // One buffer serves all five requests: it starts with the client's address, which the
        // deactivation's ULONG flag replaces in its first four bytes.
        UCHAR buffer[16] = {};
        std::memcpy(buffer, kPanClient.data(), 6);
        if (oid == OID_ZWLAN_PAN_DE_ACTIVATION) std::memcpy(buffer, &flag, 4);
        EXPECT_EQ(set(oid, buffer, sizeof buffer), STATUS_SUCCESS);
    }
    settle(20000);
    // The log can be checked without clearing it first because start_pan() leaves it empty,
    // although the setup itself sends an RXON.
    EXPECT_TRUE(device().command_log().empty());
    EXPECT_TRUE(hmacup::statuses.empty());
    EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_IDLE);
    // A second activation while running.
    ASSERT_EQ(activate(), STATUS_SUCCESS);
    // The first activation fills both logs, so they are emptied here; whatever shows up afterwards
    // could only come from the second request.
    device().clear_logs();
    hmacup::reset();
    EXPECT_EQ(activate(), STATUS_SUCCESS);
    EXPECT_TRUE(device().command_log().empty());
    EXPECT_TRUE(hmacup::statuses.empty());
}

// PanEnabled 0 or a connection priority without the PAN: setup is answered
// at once and the context never reaches the device.
TEST_F(PanLowerTest, WithoutThePanSetupIsAnsweredAtOnce) {
    // Three ways to be without the PAN: switched off, or enabled with connection priority 0 or 4.
    // Each row needs an adapter of its own, started with its registry values and stopped at the
    // end of the loop.
    for (const auto& registry : std::vector<std::vector<std::pair<const char*, uint32_t>>>{
             {{"PanEnabled", 0}}, {{"PanEnabled", 1}, {"ConnectionPriority", 0}},
             {{"PanEnabled", 1}, {"ConnectionPriority", 4}}}) {
        SCOPED_TRACE(registry.size());
        start(dev::Family::VLN84, registry);
        device().clear_logs();
        setup();
        // The state stays at SETUP instead of moving on to IDLE. The activation below is still
        // taken with success, but it sends no RXON and no activation status follows.
        EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_SETUP);
        EXPECT_TRUE(commands(kHcPanRxon).empty());
        EXPECT_EQ(activate(), STATUS_SUCCESS);
        EXPECT_TRUE(commands(kHcPanRxon).empty());
        EXPECT_TRUE(told(MMAC_STATUS_PAN_ACTIVATION_STATUS).empty());
        stop();
    }
}

TEST_F(PanLowerTest, AClientIsAddedAnnouncedReusedAndDeleted) {
    start_pan();
    ASSERT_EQ(activate(), STATUS_SUCCESS);
    device().clear_logs();
    hmacup::reset();
    ASSERT_EQ(client(OID_ZWLAN_PAN_ADD_CLIENT), STATUS_SUCCESS);
    const auto adds = commands(kHcPanAddSta);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0]->payload[0], ADD_STA_MODE_ADD);
    EXPECT_TRUE(std::equal(kPanClient.begin(), kPanClient.end(), adds[0]->payload.begin() + 4));
    EXPECT_EQ(panLe32(adds[0]->payload, 72) & 0x2000u, 0x2000u);
    // The index in the add command identifies the client from here on: both status reports carry
    // it, and it selects the client's bit in the power-save mask. With index 3, for example, that
    // bit is 1 << 3 = 0x8.
    const UCHAR index = adds[0]->payload[12];
    EXPECT_TRUE(has_client(kPanClient));
    EXPECT_EQ(told(MMAC_STATUS_PAN_CLIENT_ADDED), (std::vector<std::vector<UCHAR>>{clientStatus(0, kPanClient, index)}));
    // A set bit means the client is awake. It is set as soon as the client is added and must go
    // with the record, or a later station given the same index would inherit it.
    EXPECT_NE(ordinal(MIB_ORD_PAN_PS_STA_MASK) & (1u << index), 0u);

    // Again: the record is reused, nothing goes to the device.
    device().clear_logs();
    hmacup::reset();
    ASSERT_EQ(client(OID_ZWLAN_PAN_ADD_CLIENT), STATUS_SUCCESS);
    EXPECT_TRUE(commands(kHcPanAddSta).empty());
    EXPECT_TRUE(told(MMAC_STATUS_PAN_CLIENT_ADDED).empty());

    ASSERT_EQ(client(OID_ZWLAN_PAN_DEL_CLIENT), STATUS_SUCCESS);
    const auto removes = commands(HC_REMOVE_STA);
    ASSERT_EQ(removes.size(), 1u);
    // The removal is 12 bytes long: a leading 1 filled up to four bytes, the six-byte address and
    // two zero bytes. The station is named by its address, not by its index.
    std::vector<uint8_t> expected{1, 0, 0, 0};
    expected.insert(expected.end(), kPanClient.begin(), kPanClient.end());
    expected.insert(expected.end(), {0, 0});
    EXPECT_EQ(removes[0]->payload, expected);
    EXPECT_EQ(told(MMAC_STATUS_PAN_CLIENT_DELETED), (std::vector<std::vector<UCHAR>>{clientStatus(1, kPanClient, index)}));
    EXPECT_FALSE(has_client(kPanClient));
    EXPECT_EQ(ordinal(MIB_ORD_PAN_PS_STA_MASK) & (1u << index), 0u);

    // Without a record: delete does nothing, modify fails with the lookup.
    device().clear_logs();
    hmacup::reset();
    EXPECT_EQ(client(OID_ZWLAN_PAN_DEL_CLIENT), STATUS_SUCCESS);
    PAN_MODIFY_CLIENT m{};
    std::memcpy(m.mac, kPanClient.data(), 6);
    EXPECT_NE(set(OID_ZWLAN_PAN_MODIFY_CLIENT, &m, sizeof m), STATUS_SUCCESS);
    EXPECT_TRUE(device().command_log().empty());
    EXPECT_TRUE(hmacup::statuses.empty());
}

// A client the device refuses (status 4) is deleted again: its removal goes
// out in a flow of its own and the upper MAC hears of the failure.
// The firmware's refusals of a client's station: status 4, the refused flag,
// status 2 of a full table (the family's table, the broadcast stations of
// both contexts among its entries).
TEST_F(PanLowerTest, ARefusedClientIsRemovedAndReported) {
    // Each row arms the adapter model to turn down the next client in a different way. The last
    // one sets the capacity to the number of stations already present, so that one more no longer
    // fits.
    const struct {
        const char* name;
        std::function<void(dev::Adapter&)> refuse;
    } kRefusals[] = {
        {"status 4", [](dev::Adapter& a) { a.refuse_station(kPanClient); }},
        {"refused flag", [](dev::Adapter& a) { a.refuse_command(kHcPanAddSta); }},
        {"table full", [](dev::Adapter& a) { a.set_station_capacity(a.firmware().stations.size()); }},
    };
    for (const auto& r : kRefusals) {
        SCOPED_TRACE(r.name);
        start_pan();
        ASSERT_EQ(activate(), STATUS_SUCCESS);
        // The refusal must be armed after the activation, which adds a station with the same
        // command. Armed earlier, the flag or the full table would hit that station instead of the
        // client.
        r.refuse(device());
        device().clear_logs();
        hmacup::reset();
        // The request itself succeeds even though the device refuses the station. The failure
        // arrives only through the client-added status, which carries MPAN_STATUS_FAILED and the
        // index that was tried.
        ASSERT_EQ(client(OID_ZWLAN_PAN_ADD_CLIENT), STATUS_SUCCESS);
        const auto adds = commands(kHcPanAddSta);
        ASSERT_EQ(adds.size(), 1u);
        const UCHAR index = adds[0]->payload[12];
        EXPECT_EQ(told(MMAC_STATUS_PAN_CLIENT_ADDED),
                  (std::vector<std::vector<UCHAR>>{clientStatus(MPAN_STATUS_FAILED, kPanClient, index)}));
        EXPECT_EQ(commands(HC_REMOVE_STA).size(), 1u);
        EXPECT_FALSE(has_client(kPanClient));
        EXPECT_FALSE(device().firmware().stations.contains(index));
        stop();
    }
}

// The deactivation's answer says whether a client record is left.
TEST_F(PanLowerTest, DeactivationRemovesTheClientsOnlyWhenAsked) {
    // With flag 1 the client's record goes and the answer is 1; with flag 0 the record stays and
    // the answer is 0. Either way a single RXON without the 0x20 bit takes the context out of
    // operation.
    for (ULONG flag : {1u, 0u}) {
        SCOPED_TRACE(flag);
        start_pan();
        ASSERT_EQ(activate(), STATUS_SUCCESS);
        ASSERT_EQ(client(OID_ZWLAN_PAN_ADD_CLIENT), STATUS_SUCCESS);
        hmacup::reset();
        device().clear_logs();
        ASSERT_EQ(deactivate(flag), STATUS_SUCCESS);
        EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_IDLE);
        ASSERT_EQ(commands(kHcPanRxon).size(), 1u);
        EXPECT_EQ(panLe32(commands(kHcPanRxon)[0]->payload, kPanFilterAt) & 0x20u, 0u);
        EXPECT_EQ(told(MMAC_STATUS_PAN_DEACTIVATION_DONE), (std::vector<std::vector<UCHAR>>{flag ? kPanOne : kPanZero}));
        EXPECT_EQ(has_client(kPanClient), flag == 0);
        EXPECT_EQ(ordinal(MIB_ORD_SCAN_DONE_FLAG), 1u);
        stop();
    }
}

// A refused RXON during activation fails it; the power save comes back.
TEST_F(PanLowerTest, ARefusedActivationRxonFailsTheActivation) {
    start_pan();
    // Arming this after start_pan() spares the setup's own RXON, so the activation's first RXON is
    // the one refused.
    device().refuse_command(kHcPanRxon, 1);
    ASSERT_EQ(activate(), STATUS_SUCCESS);
    // The bytes are STATUS_UNSUCCESSFUL, 0xC0000001, in little-endian order. The activation
    // request has already returned success, so this status is the only way the upper MAC learns of
    // the failure.
    EXPECT_EQ(told(MMAC_STATUS_PAN_ACTIVATION_STATUS),
              (std::vector<std::vector<UCHAR>>{{0x01, 0x00, 0x00, 0xC0}}));
    EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_IDLE);
    EXPECT_EQ(ordinal(MIB_ORD_SCAN_DONE_FLAG), 1u);
}

TEST_F(PanLowerTest, RadioOffAndOnGiveIdleAndAConfigurationAnswer) {
    start_pan();
    ASSERT_EQ(activate(), STATUS_SUCCESS);
    ASSERT_EQ(post(MMAC_EV_RADIO_OFF), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_RF_KILL);
    hmacup::reset();
    device().clear_logs();
    ASSERT_EQ(post(MMAC_EV_RADIO_ON), STATUS_SUCCESS);
    settle(20000);
    // Unlike a reset, a radio cycle does not restart a running PAN: it comes back idle with one
    // RXON. The configuration answer arrives although no configuration was requested.
    EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_IDLE);
    EXPECT_EQ(commands(kHcPanRxon).size(), 1u);
    EXPECT_EQ(told(MMAC_STATUS_PAN_CONFIG_DONE), (std::vector<std::vector<UCHAR>>{kPanZero}));
}

// ---- The commands' layouts, from the assemblers ----------------------------------------------------
struct TimingCase {
    ULONGLONG timeStamp;
    // The first is the PAN's configured interval, the second the station's, taken from
    // MIB_ORD_BEACON_INTERVAL. A station interval other than zero takes precedence; both are in
    // TU.
    USHORT interval, stationInterval;
    USHORT programmed;
    // Microseconds from timeStamp to the next multiple of the programmed interval.
    ULONG next;
};
TEST_F(PanLowerTest, TimingFollowsTheIntervalInEffect) {
    start_pan();
    // A timestamp exactly on a beacon gives a whole interval, 102400, and not 0. With no interval
    // at all the result is 0, which needs a case of its own because the remainder would divide by
    // zero. In the last row the station's 200 TU win over the PAN's 100: 204800 - 1000 = 203800.
    for (const TimingCase& t : {TimingCase{250000, 100, 0, 100, 102400 - 250000 % 102400},
                                TimingCase{0, 100, 100, 100, 102400}, TimingCase{5, 0, 0, 0, 0},
                                TimingCase{1000, 100, 200, 200, 204800 - 1000}}) {
        SCOPED_TRACE(t.stationInterval);
        pan()->config.timeStamp = t.timeStamp;
        pan()->config.beaconInterval = t.interval;
        pan()->config.dtimPeriod = 3;
        set_ordinal(MIB_ORD_BEACON_INTERVAL, t.stationInterval);
        MPAN_RXON_TIMING_CMD cmd;
        prvmPanCnctAssembleRxOnTimingCmd(pan(), &cmd);
        EXPECT_EQ(cmd.timeStamp, t.timeStamp);
        EXPECT_EQ(cmd.beaconInterval, t.programmed);
        EXPECT_EQ(cmd.nextBeacon, t.next);
        EXPECT_EQ(cmd.dtimPeriod, 3);
        EXPECT_EQ(cmd.halfInterval, t.programmed >> 1);
    }
}

TEST_F(PanLowerTest, ParametersShareTheAirFromTwoSlotsOn) {
    start_pan();
    for (ULONG n = 1; n <= HPAN_MAX_BW_SLOTS; ++n) {
        SCOPED_TRACE(n);
        pan()->config.numberOfSlots = n;
        // The configuration puts a slot's owner before its duration, the reverse of the command's
        // order. With n = 3 the last slot is {0, 12}, which must come out as duration 12 and owner
        // 0. A single slot leaves nothing to share, so its mode is 0.
        for (ULONG i = 0; i < n; ++i) pan()->config.slots[i] = {i % 2, 10 + i};
        MPAN_PARAMS_CMD cmd;
        prvmPanCnctAssemblePanParamsCmd(pan(), &cmd);
        EXPECT_EQ(cmd.mode, n >= 2 ? 8 : 0);
        EXPECT_EQ(cmd.slotCount, n);
        EXPECT_EQ(cmd.slots[n - 1].duration, 10 + n - 1);
        EXPECT_EQ(cmd.slots[n - 1].owner, (n - 1) % 2);
    }
}

// The first four fields go into the PAN's configuration, the next two describe the station's last
// RXON, and the final one is the flag word the PAN's RXON must end up with.
struct FlagsCase {
    ULONG band, shortPreamble, shortSlot, protection;
    bool stationAssociated;
    ULONG stationFlags;
    ULONG flags;
};
TEST_F(PanLowerTest, RxonFlagsFollowBandConfigurationAndTheStationPort) {
    start_pan();
    // In band 1 the bits 0x10 and 0x20 are set even with short slot and preamble off, and
    // protection adds no 0x8: 0x8030. In band 0 they follow the configuration: 0x803D with
    // everything on, 0x8005 with everything off. The last row asks for both short forms, but the
    // associated station has neither, giving 0x800D.
    for (const FlagsCase& f : {
             FlagsCase{1, 0, 0, 1, false, 0, 0x8000 | 0x10 | 0x20},
             FlagsCase{0, 1, 1, 1, false, 0, 0x8000 | 0x1 | 0x4 | 0x8 | 0x10 | 0x20},
             FlagsCase{0, 0, 0, 0, false, 0, 0x8000 | 0x1 | 0x4},
             // The station port associated without short preamble or slot: the PAN loses them and takes its 0x8.
             FlagsCase{0, 1, 1, 0, true, 0x1 | 0x4 | 0x8, 0x8000 | 0x1 | 0x4 | 0x8},
         }) {
        SCOPED_TRACE(f.flags);
        RXON_CMD station{};
        station.flags = f.stationFlags;
        station.filterFlags = f.stationAssociated ? RXON_FILTER_ASSOCIATED : 0;
        // The candidate is built from the station RXON stored in the MIB, so writing it there
        // stands in for a real association. Its flags count only with the associated filter bit;
        // without it, the second row keeps its short slot and preamble despite station flags of 0.
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON_SENT, sizeof station, &station), STATUS_SUCCESS);
        PAN_CONFIGURATION k = config(f.band, f.band ? 36 : 6);
        k.shortPreamble = f.shortPreamble, k.shortSlot = f.shortSlot, k.protection = f.protection;
        pan()->config = k;
        ASSERT_EQ(mPanCnctUpdateRxOnCandFromPanConfig(pan(), nullptr, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(stored(MIB_VORD_PAN_RXON).flags, f.flags);
    }
}

TEST_F(PanLowerTest, RateBitsFollowTheModulation) {
    start_pan();
    struct Case {
        ULONG modulation;
        UCHAR ofdm, cck;
    };
    // Type 0 allows only the four CCK rates, type 1 only the eight OFDM rates, and type 2 both
    // sets.
    for (const Case& m : {Case{0, 0, 0x0F}, Case{1, 0xFF, 0}, Case{2, 0xFF, 0x0F}}) {
        SCOPED_TRACE(m.modulation);
        PAN_CONFIGURATION k = config();
        k.modulationType = m.modulation;
        pan()->config = k;
        ASSERT_EQ(mPanCnctUpdateRxOnCandFromPanConfig(pan(), nullptr, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(stored(MIB_VORD_PAN_RXON).ofdmBasicRates, m.ofdm);
        EXPECT_EQ(stored(MIB_VORD_PAN_RXON).cckBasicRates, m.cck);
    }
}

TEST_F(PanLowerTest, TheBeaconGoesAtTheLowestBasicRateOrTheBandsDefault) {
    start_pan();
    ASSERT_EQ(activate(), STATUS_SUCCESS);
    struct Case {
        ULONG band, bssRates, code;
    };
    // With no BSS rates the band decides: code 10 in band 0, 13 in band 1. Otherwise the rate bit
    // is translated into its code, 0x0200 into 20 and 0x04 into 5.
    for (const Case& r : {Case{0, 0, 10}, Case{1, 0, 13}, Case{0, 0x0200, 20}, Case{1, 0x04, 5}}) {
        SCOPED_TRACE(r.code);
        pan()->config = config(r.band, r.band ? 36 : 6);
        ASSERT_EQ(mPanCnctUpdateRxOnCandFromPanConfig(pan(), nullptr, FALSE), STATUS_SUCCESS);
        set_ordinal(MIB_ORD_BSS_RATES, r.bssRates);
        TX_BEACON_CMD cmd{};
        MHIFF_TX_CHECK_ARG check{};
        ASSERT_EQ(prvmPanCnctAssembleTxBeaconCmd(pan(), &cmd, &check), STATUS_SUCCESS);
        EXPECT_EQ(cmd.tx.record.rate, r.code | 0x8000u);
        EXPECT_EQ(cmd.tx.record.txFlags, MPAN_BEACON_TX_FLAGS);
        EXPECT_EQ(cmd.tx.record.lifetime, 0xFFFFFFFFu);
        // The template's head and tail are not part of the frame and must not be counted in its
        // length. The template's first byte, which places the TIM, is passed on in templateWord.
        EXPECT_EQ(cmd.frameLength, beaconTemplate().size() - PAN_BEACON_TEMPLATE_HEAD - PAN_BEACON_TEMPLATE_TAIL);
        EXPECT_EQ(cmd.templateWord, beaconTemplate()[0]);
    }
    // Without a template there is no beacon.
    OS_MEM_FREE(pan()->beaconTemplate, pan()->templateSize, 0);
    // The assembler recognizes a missing template by the null pointer; left as it was, the pointer
    // would lead it into freed memory.
    pan()->beaconTemplate = nullptr;
    TX_BEACON_CMD cmd{};
    MHIFF_TX_CHECK_ARG check{};
    EXPECT_EQ(prvmPanCnctAssembleTxBeaconCmd(pan(), &cmd, &check), STATUS_UNSUCCESSFUL);
}

// A reset while running: the RXON is rebuilt at reset complete, activation
// runs again, all clients are re-added (eight, the upper MAC's most) and the
// reset is answered at the associated RXON's completion.
TEST_F(PanLowerTest, AResetWhileRunningReactivatesAndReAddsTheClients) {
    start_pan();
    const int answers = resetAnswers();
    ASSERT_EQ(activate(), STATUS_SUCCESS);
    std::vector<std::array<uint8_t, 6>> clients;
    for (uint8_t i = 0; i < 8; ++i) {
        clients.push_back({0x02, 0xC1, 0, 0, 0, uint8_t(0x10 + i)});
        ASSERT_EQ(client(OID_ZWLAN_PAN_ADD_CLIENT, clients.back()), STATUS_SUCCESS);
    }
    ASSERT_EQ(post(MMAC_EV_RESET_INIT), STATUS_SUCCESS);
    // Reset init only records that a reactivation is due. The commands follow at reset complete,
    // which is why the logs are cleared between the two events.
    EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_REACTIVATION);
    device().clear_logs();
    hmacup::reset();
    // Cleared just before the reset completes, so that answers from the setup are not counted
    // toward this reset.
    setupCompletes() = 0;
    ASSERT_EQ(post(MMAC_EV_RESET_COMPLETE), STATUS_SUCCESS);
    settle(20000);
    EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_ACTIVATED);
    EXPECT_EQ(setupCompletes(), answers);
    // Clients are counted by address because the activation sends the same command for a station
    // that is not a client; counting commands alone would give too many.
    size_t readded = 0;
    for (const auto* c : commands(kHcPanAddSta))
        for (const auto& mac : clients) readded += std::equal(mac.begin(), mac.end(), c->payload.begin() + 4);
    EXPECT_EQ(readded, clients.size());
    for (const auto& mac : clients) EXPECT_TRUE(has_client(mac));
    // The upper MAC did not ask for this activation, so a successful one is not reported to it.
    EXPECT_TRUE(told(MMAC_STATUS_PAN_ACTIVATION_STATUS).empty());
}

// A reactivation whose RXON the device refuses still answers the reset and
// tells the upper MAC; the service is idle again.
TEST_F(PanLowerTest, AFailedReactivationStillAnswersTheReset) {
    start_pan();
    const int answers = resetAnswers();
    ASSERT_EQ(activate(), STATUS_SUCCESS);
    ASSERT_EQ(post(MMAC_EV_RESET_INIT), STATUS_SUCCESS);
    hmacup::reset();
    setupCompletes() = 0;
    device().refuse_command(kHcPanRxon, 1);
    ASSERT_EQ(post(MMAC_EV_RESET_COMPLETE), STATUS_SUCCESS);
    settle(20000);
    EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_IDLE);
    EXPECT_EQ(setupCompletes(), answers);
    // The failure has an indication of its own, apart from the activation status, and the reset is
    // still answered as often as a successful one.
    EXPECT_EQ(indicated(MMAC_STATUS_PAN_REACTIVATION_FAILURE).size(), 1u);
}

// A reset during the deactivation drops its RXON: the deactivation ends
// there, answered, and the setup path runs.
TEST_F(PanLowerTest, AResetEndsADeactivationInProgress) {
    start_pan();
    ASSERT_EQ(activate(), STATUS_SUCCESS);
    // Holding back the responses leaves the deactivation's RXON outstanding, which keeps the
    // service in the DEACTIVATION state while the events below arrive.
    device().set_withhold_responses(true);
    ULONG flag = 1;
    ASSERT_EQ(set(OID_ZWLAN_PAN_DE_ACTIVATION, &flag, sizeof flag), STATUS_SUCCESS);
    settle(20000);
    ASSERT_EQ(pan()->state, MPAN_CNCT_STATE_DEACTIVATION);
    hmacup::reset();
    // Suspend, radio off and reset init change nothing meanwhile.
    for (ULONG e : {ULONG(MMAC_EV_SUSPEND), ULONG(MMAC_EV_RADIO_OFF), ULONG(MMAC_EV_RESET_INIT)}) post(e);
    EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_DEACTIVATION);
    // Responses must flow again before the reset completes, because the setup path sends an RXON
    // and reaches IDLE only when that is answered.
    device().set_withhold_responses(false);
    ASSERT_EQ(post(MMAC_EV_RESET_COMPLETE), STATUS_SUCCESS);
    settle(20000);
    // No client was ever added, so no record is left and the answer is 1.
    EXPECT_EQ(told(MMAC_STATUS_PAN_DEACTIVATION_DONE), (std::vector<std::vector<UCHAR>>{kPanOne}));
    EXPECT_EQ(pan()->state, MPAN_CNCT_STATE_IDLE);
}

// Templates whose frame does not fit their buffer, is longer than a beacon
// can be, or whose TIM lies outside the frame are refused and send nothing.
TEST_F(PanLowerTest, BadTemplatesAreRefused) {
    start_pan();
    ASSERT_EQ(activate(), STATUS_SUCCESS);
    const auto good = beaconTemplate();
    struct Case {
        const char* what;
        // Damages a copy of the good template in one respect, so that each refusal has a single
        // cause.
        std::function<void(std::vector<UCHAR>&)> spoil;
        NTSTATUS status;
    };
    // Bytes 8 and 9 hold the frame length, low byte first. "Too long" sets them to 0x0909 = 2313
    // and enlarges the buffer to match, so only the limit on a beacon's length can refuse it.
    // "Head only" ends before that field, and 0xF0 in byte 0 places the TIM at 240, beyond the
    // frame.
    const Case cases[] = {
        {"good", [](std::vector<UCHAR>&) {}, STATUS_SUCCESS},
        {"short buffer", [](std::vector<UCHAR>& t) { t.resize(t.size() - 3); }, STATUS_WLAN_LENGTH_MISMATCH},
        {"head only", [](std::vector<UCHAR>& t) { t.resize(8); }, STATUS_WLAN_LENGTH_MISMATCH},
        {"TIM outside", [](std::vector<UCHAR>& t) { t[0] = 0xF0; }, STATUS_WLAN_LENGTH_MISMATCH},
        {"too long", [](std::vector<UCHAR>& t) { t[8] = 0x09, t[9] = 0x09, t.resize(2313 + 12, 0); },
         STATUS_WLAN_LENGTH_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = good;
        c.spoil(t);
        device().clear_logs();
        EXPECT_EQ(set(OID_ZWLAN_PAN_BEACON_TEMPLATE, t.data(), static_cast<ULONG>(t.size())), c.status);
        settle(20000);
        // The good row shows that a beacon does go out under these conditions, which gives the
        // zero counts of the other rows their meaning.
        EXPECT_EQ(commands(HC_TX_BEACON).size(), c.status == STATUS_SUCCESS ? 1u : 0u);
    }
}

TEST_F(PanLowerTest, AnUnknownCommandKindIsIgnored) {
    start_pan();
    MPAN_CMD_ROW row{};
    // No command has kind 9. The call must still report success, so that an unknown row does not
    // fail the flow that contains it.
    row.kind = 9;
    EXPECT_EQ(mPanCnctSendUcodeCommands(pan(), nullptr, &row), STATUS_SUCCESS);
    EXPECT_TRUE(device().command_log().empty());
}

}  // namespace
