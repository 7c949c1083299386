// Receive chains, MIMO power save, antenna forcing and U-APSD of the
// connection service.
#include "support/connection_fixture.h"

#include "common/utilities/wlanstatus.h"

namespace {

// An HT BSS on 5 GHz with two spatial streams.
beacon::Spec HtBss() { return beacon::ht_bss(); }

// Registry values for an HT start with 40 MHz allowed on 5 GHz. With mimoPs 0 the service changes
// the power save mode by itself; 2 pins it to dynamic, which the ordinal shows as 1.
std::vector<std::pair<const char*, uint32_t>> HtRegistry(uint32_t mimoPs = 0) {
    return {{"BandType", 2}, {"IEEE11nMode", 1}, {"ChannelWidth52", 1}, {"MIMOPowerSaveMode", mimoPs}};
}

}  // namespace

// Adds an associated HT link to the connection fixture, with two ways to disturb its receive
// chains: the thermal event and the power save OID. Tests that need other registry values leave
// out connected() and call start() and setup() themselves.
class ConnectionChains : public ConnectionTest {
protected:
    // Associates with the HT BSS on 5 GHz, then clears the command log and the recorded
    // indications, so that the tests count only what follows the association.
    void connected(uint32_t mimoPs = 0) {
        start(dev::Family::VLN84, HtRegistry(mimoPs));
        setup();
        connect(HtBss(), 1, 1);
        ASSERT_EQ(service()->state, MCNCT_STATE_ASSOCIATED);
        device().clear_logs();
        hmacup::reset();
    }
    // The third payload byte is the number of chains allowed. Settling here lets the callers check
    // the results at once.
    void thermal(UCHAR chains) {
        UCHAR payload[4] = {0, 0, chains, 0};
        ASSERT_EQ(post(MMAC_EV_MPM_TT, payload, sizeof payload), STATUS_SUCCESS);
        settle();
    }
    // Returns the OID's own status without settling; a caller that expects a command or an
    // indication must call settle() first.
    NTSTATUS mimo_ps(ULONG mode) { return set(OID_ZWLAN_SEND_MIMO_PS_HT_ACTION, &mode, sizeof mode); }
};

// Three events that could move the mode are played in turn: the end of the antenna calibration, a
// one-chain thermal limit and the change to awake. The same limit takes an automatic mode from 1
// to 0 in the next test; here the ordinal must stay at 1 and the upper MAC must hear nothing.
TEST_F(ConnectionChains, AFixedMimoPowerSaveModeNeverChanges) {
    connected(2);  // dynamic
    EXPECT_EQ(ordinal(MIB_ORD_MIMO_PS_MODE), 1u);
    ASSERT_EQ(post(MMAC_EV_DISCONN_ANT_CALIB_DONE), STATUS_SUCCESS);
    thermal(1);
    ULONG awake = 1;
    set_ordinal(MIB_ORD_CAM_MIMO, 1);
    ASSERT_EQ(post(MMAC_EV_CAM_POWER_STATE, &awake, sizeof awake), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(ordinal(MIB_ORD_MIMO_PS_MODE), 1u);
    EXPECT_TRUE(indicated(MCNCT_IND_MIMO_PS_HT_ACTION).empty());
}

TEST_F(ConnectionChains, AThermalLimitOfOneChainMakesThePowerSaveStatic) {
    connected();
    ASSERT_EQ(post(MMAC_EV_DISCONN_ANT_CALIB_DONE), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(ordinal(MIB_ORD_MIMO_PS_MODE), 1u);  // dynamic: three chains, not awake
    // The calibration has already moved the mode once. Clearing here leaves only the effects of
    // the thermal limit to be counted.
    device().clear_logs();
    hmacup::reset();
    thermal(1);
    EXPECT_EQ(ordinal(MIB_ORD_MIMO_PS_MODE), 0u);
    const auto ps = indicated(MCNCT_IND_MIMO_PS_HT_ACTION);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].bytes, (std::vector<UCHAR>{0, 0, 0, 0}));
    EXPECT_EQ(count(HC_RXON_ASSOC), 1u);
    EXPECT_EQ(count(HC_RXON), 0u);
    ASSERT_TRUE(device().firmware().rxon.has_value());
    // Bits 10 and 11 of the chain word hold a chain count, which must now equal the thermal limit
    // of 1.
    EXPECT_EQ((device().firmware().rxon->rx_chain >> 10) & 3u, 1u);
}

// A mode set through the OID outranks the automatic choice: after mode 3 is set, the one-chain
// limit that would otherwise give 0 leaves the ordinal at 3 and adds no second indication.
// Termination must clear mimoPsActionSent again.
TEST_F(ConnectionChains, TheMimoPowerSaveOidStopsAutomaticChangesUntilTermination) {
    connected();
    ASSERT_EQ(post(MMAC_EV_DISCONN_ANT_CALIB_DONE), STATUS_SUCCESS);
    settle();
    hmacup::reset();
    EXPECT_EQ(mimo_ps(1), STATUS_SUCCESS);  // the current mode: nothing
    EXPECT_TRUE(indicated(MCNCT_IND_MIMO_PS_HT_ACTION).empty());
    // The OID takes the ordinal's numbering, not the registry's: 2 is dynamic in the registry but
    // is refused here, where dynamic is 1.
    EXPECT_EQ(mimo_ps(2), STATUS_UNSUCCESSFUL);  // no such mode
    EXPECT_EQ(mimo_ps(3), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(indicated(MCNCT_IND_MIMO_PS_HT_ACTION).size(), 1u);
    EXPECT_EQ(ordinal(MIB_ORD_MIMO_PS_MODE), 3u);
    EXPECT_EQ((device().firmware().rxon->rx_chain >> 12) & 3u, 3u);  // MIMO reception on all chains
    thermal(1);
    EXPECT_EQ(ordinal(MIB_ORD_MIMO_PS_MODE), 3u);
    EXPECT_EQ(indicated(MCNCT_IND_MIMO_PS_HT_ACTION).size(), 1u);
    ASSERT_EQ(set(OID_ZWLAN_TERMINATION_REQ, nullptr, 0), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(service()->mimoPsActionSent, 0u);
}

// A word with no chain bits is a request for the default, not for zero chains. The service fills
// in bits 1 to 3 (0xE), and the query returns the filled word instead of the 0 that was written.
TEST_F(ConnectionChains, AnRlcWordWithoutChainsTakesAllThree) {
    start(dev::Family::VLN84);
    setup();
    open_diagnostics();
    ULONG words[2] = {0, 0};
    ULONG done = 0, needed = 0;
    // Called directly and not through set(), because the test also checks done: 8 bytes, two words
    // of four.
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_SV_RLC_PARAMETERS, words, sizeof words, &done, &needed),
              STATUS_SUCCESS);
    settle();
    EXPECT_EQ(ordinal(MIB_ORD_RLC_ALL_CHAINS), 1u);
    EXPECT_EQ(ordinal(MIB_ORD_RX_CHAIN_STATE) & 0xEu, 0xEu);
    EXPECT_EQ(done, 8u);
    ASSERT_EQ(mmacAlMpQueryInformation(fp(), OID_SV_RLC_PARAMETERS, words, sizeof words, &done, &needed),
              STATUS_SUCCESS);
    EXPECT_EQ(words[0] & 0xEu, 0xEu);
    EXPECT_EQ(words[1], 0u);
}

// The three values differ only in which bits they set: 0x093 has bits 0, 1, 4 and 7, 0x125 has
// bits 0, 2, 5 and 8, and 0x24F has bits 0 to 3, 6 and 9.
TEST_F(ConnectionChains, ForcedAntennasSetTheChainWordOrTheAntennaBits) {
    struct Case {
        ULONG diversity;
        USHORT chains;
    };
    for (const Case& c : {Case{1, 0x093}, Case{3, 0x125}, Case{2, 0x24F}}) {
        SCOPED_TRACE(c.diversity);
        stop();
        start(dev::Family::VLN84);
        // Must come between start() and setup(), since setup() sends the RXON that carries the
        // forced antennas.
        set_ordinal(MIB_ORD_DIVERSITY_11G, c.diversity);
        setup();
        ASSERT_TRUE(device().firmware().rxon.has_value());
        // The mask keeps bits 0 to 9 and leaves out the chain counts above them, which forcing is
        // not tested for.
        EXPECT_EQ(device().firmware().rxon->rx_chain & 0x3FF, c.chains);
        EXPECT_EQ(ordinal(MIB_ORD_ANTENNA_FORCED), 1u);
    }
    // MAC type 0 carries them in the flags.
    stop();
    start(dev::Family::QNL);
    set_ordinal(MIB_ORD_DIVERSITY_11G, 2);
    setup();
    ASSERT_TRUE(device().firmware().rxon.has_value());
    EXPECT_EQ(device().firmware().rxon->flags & 0x380u, 0x380u);
}

TEST_F(ConnectionChains, TheInitialApsdCommandTriggersOnTidSeven) {
    start(dev::Family::VLN84, {{"TGeEnableBits", 0x10}, {"ApsdTriggerMode", 3}, {"ApsdTriggerQueues", 0xF}});
    APSD_CMD a{};
    // Read straight after start(): the command is already built from the registry before any RXON
    // goes out.
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VORD_APSD_CONFIG, sizeof a, &a), STATUS_SUCCESS);
    EXPECT_EQ(a.triggerTid, 7u);
    EXPECT_EQ(a.deliveryAcs, 0xFu);
    EXPECT_EQ(a.tidsWithoutApsd, 0u);
    EXPECT_EQ(a.word24, 3000u);
    // Each RXON takes an APSD command with it.
    setup();
    EXPECT_EQ(count(HC_RXON), 1u);
    EXPECT_EQ(count(HC_APSD), 1u);
}

// Both OIDs are tried before and after connecting. The refused requests use the same buffers as
// the accepted ones, so the contents cannot be the cause of the refusal.
TEST_F(ConnectionChains, ApsdOidsOnlyWhileAssociated) {
    start(dev::Family::VLN84);
    setup();
    MCNCT_APSD_OID apsd{};
    apsd.enabled = 1;
    apsd.qosInfo = 0x0E;  // TID 7
    apsd.period = 20000;
    ULONG mode = 1;
    EXPECT_EQ(set(OID_ZWLAN_APSD, &apsd, sizeof apsd), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(set(OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, &mode, sizeof mode), STATUS_UNSUCCESSFUL);
    connect(beacon::Spec{});
    set_ordinal(MIB_ORD_APSD_ENABLED, 1);
    device().clear_logs();
    EXPECT_EQ(set(OID_ZWLAN_APSD, &apsd, sizeof apsd), STATUS_SUCCESS);
    settle();
    ASSERT_TRUE(device().firmware().apsd.has_value());
    EXPECT_EQ(device().firmware().apsd->words[0], 0x3u);
    // Word 4 is the trigger TID derived from qosInfo 0x0E; word 5 is the period exactly as the OID
    // gave it.
    EXPECT_EQ(device().firmware().apsd->words[4], 7u);
    EXPECT_EQ(device().firmware().apsd->words[5], 20000u);
    EXPECT_EQ(set(OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, &mode, sizeof mode), STATUS_SUCCESS);
    settle();
    // Deep sleep turns the first word from 0x3 into 0x11: bit 0 stays, bit 1 goes and bit 4 comes.
    EXPECT_EQ(device().firmware().apsd->words[0], 0x11u);
    EXPECT_EQ(ordinal(MIB_ORD_APSD_DEEP_SLEEP), 1u);
}

// The refreshed beacon changes both the primary channel and the HT operation field. The stored
// RXON must take the new channel 40 but keep its old protection bits.
TEST_F(ConnectionChains, APrimaryChannelChangeMovesOnlyTheChannel) {
    connected();
    beacon::Spec spec = HtBss();
    spec.ht->primary = 40;
    spec.ht->operation = 2;
    refresh_beacon(spec);
    // Taken after the beacon refresh, so that the comparison covers the OID alone.
    const RXON_CMD before = stored();
    // The short form cannot carry the new channel: the update that follows fails.
    set(OID_ZWLAN_BSS_TABLE_ACTIVE_ENTRY_CHANGED, spec.bssid.data(), 6);
    const RXON_CMD after = stored();
    EXPECT_EQ(after.channel, 40);
    EXPECT_EQ(after.flags & RXON_FLG_HT_PROTECTION_MASK, before.flags & RXON_FLG_HT_PROTECTION_MASK);
}

// HT action frames from the AP: the channel width it uses and its SM power
// save, each read from its field of the OID's record.
TEST_F(ConnectionChains, HtActionFramesChangeTheApsWidthAndPowerSave) {
    connected();
    const beacon::Spec spec = HtBss();
    // Looks the AP up by address on each call, so every check reads the record as the last action
    // left it.
    const auto ap = [&]() {
        PVOID record = nullptr;
        UCHAR index = 0;
        EXPECT_EQ(mibStaTblGet(mib()->staTbl, spec.bssid.data(), MIB_STA_PORT_DEFAULT, &record, &index),
                  STATUS_SUCCESS);
        PVOID field = nullptr;
        EXPECT_EQ(mibStaTblGetFld(mib()->staTbl, MIB_STA_FLD_MAIN, record, &field), STATUS_SUCCESS);
        return static_cast<MCNCT_STA_MAIN*>(field);
    };
    // Sends one received HT action frame as the OID's record. Category 7 is HT, with action 0 for
    // the channel width and action 1 for SM power save. A length of 3 covers category, action and
    // one body byte.
    const auto action = [&](UCHAR category, UCHAR act, UCHAR body, ULONG length) {
        MCNCT_HT_ACTION_OID a{};
        std::memcpy(a.mac, spec.bssid.data(), sizeof a.mac);
        a.category = category;
        a.action = act;
        a.body = body;
        a.frameLength = length;
        return set(OID_ZWLAN_HT_ACTION_RCVD, &a, sizeof a);
    };
    ASSERT_NE(ap(), nullptr);
    // The test sends the opposite of the present width, so the change shows whichever width the
    // association chose.
    const UCHAR width = ap()->ht.fatInUse;
    EXPECT_EQ(action(7, 0, UCHAR(width ^ 1), 3), STATUS_SUCCESS);
    EXPECT_EQ(ap()->ht.fatInUse, width ^ 1);
    EXPECT_EQ(ordinal(MIB_ORD_TX_CHANNEL_WIDTH), ULONG(width ^ 1));
    EXPECT_EQ(action(7, 0, 2, 3), STATUS_UNSUCCESSFUL);  // no such width
    struct Case {
        UCHAR body;
        USHORT mode;
    };
    // Bit 0 of the body switches power save on and bit 1 makes it dynamic: 0x01 gives static (0),
    // 0x03 dynamic (1) and 0x00 disabled (3).
    for (const Case& c : {Case{0x01, 0}, Case{0x03, 1}, Case{0x00, 3}}) {
        SCOPED_TRACE(int(c.body));
        EXPECT_EQ(action(7, 1, c.body, 3), STATUS_SUCCESS);
        EXPECT_EQ(ap()->ht.smPowerSave, c.mode);
    }
    EXPECT_EQ(action(7, 1, 0x01, 4), STATUS_SUCCESS);  // the long form changes nothing
    // The loop ended with body 0x00, so 3 is still stored; had the long form been applied, body
    // 0x01 would have made it 0.
    EXPECT_EQ(ap()->ht.smPowerSave, 3);
    EXPECT_EQ(action(7, 1, 0x01, 5), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(action(4, 0, 0, 3), STATUS_UNSUCCESSFUL);  // not an HT action
}

// 40 MHz transmission needs every condition at once: the AP's 40 MHz
// capability and a secondary offset, the width allowed for the band, on
// 2.4 GHz an HT MAC type, and an extension channel the channel table holds.
TEST_F(ConnectionTest, FortyMegahertzOnlyWhenEveryConditionHolds) {
    struct Case {
        const char* what;
        dev::Family family;
        bool fiveGhz;
        uint32_t width;      // the band's ChannelWidth registry value
        uint16_t capability; // the AP's HT capability
        uint8_t primary;
        uint8_t secondary;   // 0 none, 1 above, 3 below
        bool forty;
    };
    // Each row that expects false differs from an all-held row in a single field, so a failure
    // points to one condition. For example, capability 0x006C is 0x006E without bit 1, and primary
    // 36 with the secondary below needs channel 32, which the table lacks.
    const Case cases[] = {
        {"5 GHz, all held", dev::Family::VLN84, true, 1, 0x006E, 36, 1, true},
        {"5 GHz, below", dev::Family::VLN84, true, 1, 0x006E, 40, 3, true},
        {"no 40 MHz capability", dev::Family::VLN84, true, 1, 0x006C, 36, 1, false},
        {"no secondary offset", dev::Family::VLN84, true, 1, 0x006E, 36, 0, false},
        {"width not allowed", dev::Family::VLN84, true, 0, 0x006E, 36, 1, false},
        {"extension outside the table", dev::Family::VLN84, true, 1, 0x006E, 36, 3, false},
        {"2.4 GHz, all held", dev::Family::VLN84, false, 1, 0x006E, 6, 1, true},
        {"2.4 GHz, width not allowed", dev::Family::VLN84, false, 0, 0x006E, 6, 1, false},
        {"2.4 GHz, not an HT MAC type", dev::Family::TVK, false, 1, 0x006E, 6, 1, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Every row gets a fresh start, because the family and the registry values are taken only
        // there.
        stop();
        hmacup::reset();
        start(k.family, {{"BandType", 2},
                         {"IEEE11nMode", 1},
                         {k.fiveGhz ? "ChannelWidth52" : "ChannelWidth24", k.width}});
        setup();
        beacon::Spec spec;
        spec.channel = k.primary;
        // A 5 GHz beacon must not carry the CCK rates of the default spec. 0x8C is 6 Mbit/s (12
        // units of 500 kbit/s) with the basic bit 0x80.
        if (k.fiveGhz) {
            spec.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
            spec.extended_rates.clear();
        }
        spec.ht = beacon::Ht{};
        spec.ht->capability = k.capability;
        spec.ht->primary = k.primary;
        spec.ht->secondary = k.secondary;
        spec.wmm = true;
        connect(spec, k.fiveGhz ? 1 : 0, 1);
        const auto& fw = device().firmware();
        ASSERT_TRUE(fw.rxon.has_value());
        // Bit 26 of the RXON flags marks 40 MHz operation; it is read from what the firmware
        // received, not from the stored record.
        EXPECT_EQ((fw.rxon->flags & 0x04000000u) != 0, k.forty);
    }
}
