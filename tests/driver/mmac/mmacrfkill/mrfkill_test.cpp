// RF-kill service over the real lower MAC and the adapter model: the hardware
// switch, the critical temperature, software radio requests and their
// acknowledgement, the management engine's toggle and "RadioEnable".
#include <gtest/gtest.h>

#include "common/utilities/wlanstatus.h"
#include "mmac/mmacled/mmacled.h"
#include "mmac/mmacrfkill/mmacrfkill.h"
#include "mmac/mmacsys/mmacsys.h"
#include "sim/registry.h"
#include "support/radio_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;

class RfKillTest : public RadioTest {
protected:
    MRFKILL_CONTEXT* rf() { return reinterpret_cast<MRFKILL_CONTEXT*>(fpGetServiceByName(fp(), MRFKILL_NAME)); }
    NTSTATUS software_radio(USHORT on) {
        const NTSTATUS s = set(OID_ZWLAN_SW_POWER_STATE, &on, sizeof on);
        settle();
        return s;
    }
    NTSTATUS engine_toggle(ULONG c) {
        const NTSTATUS s = set(OID_YRN_HW_RF_TOGGLE, &c, sizeof c);
        settle();
        return s;
    }
    ULONG gp1() { return reg(MRFKILL_REG_GP1); }
    std::optional<uint32_t> registry(const char* name) {
        const sim::RegistryValue* v = sim::registry_value(handle(), name);
        if (v == nullptr) return std::nullopt;
        return v->integer;
    }
};

TEST_F(RfKillTest, SwitchOffAndOnThroughTheModel) {
    for (dev::Family family : {dev::Family::LNQ, dev::Family::QNL}) {
        SCOPED_TRACE(static_cast<int>(family));
        start(family);
        record(MMAC_EV_COEX_INTERNAL_REQUEST_RF, kRecorderBeforeCoex);
        const ULONG toggle = gp1() & GP1_RADIO_OFF_TOGGLE;
        device().set_radio_switch_off(true);
        settle();
        EXPECT_EQ(status_payloads(ZELVO_EVENT_HARDWARE_RADIO_SWITCH), (std::vector<Bytes>{{0, 1}}));
        EXPECT_EQ(ordinal(MIB_ORD_RADIO_OFF), 1u);
        EXPECT_EQ(status_payloads(MRFKILL_STATUS_PHY_STATE), (std::vector<Bytes>{{0, 1}}));
        EXPECT_NE(gp1() & GP1_RADIO_OFF_TOGGLE, toggle);
        EXPECT_EQ(reg(MRFKILL_REG_RADIO_OFF), family == dev::Family::QNL ? 0u : MRFKILL_RADIO_OFF_VALUE);
        EXPECT_EQ(indicated(ADL_SV_STATUS_SET_LED_OFF).size(), 1u);

        hmacup::reset();
        device().set_radio_switch_off(false);
        settle(20000);
        EXPECT_EQ(payloads(MMAC_EV_COEX_INTERNAL_REQUEST_RF), (std::vector<Bytes>{{9, 1}}));
        EXPECT_EQ(ordinal(MIB_ORD_RADIO_OFF), 0u);
        EXPECT_EQ(status_payloads(MRFKILL_STATUS_PHY_STATE), (std::vector<Bytes>{{1, 1}}));
        const auto blink = status_payloads(ADL_SV_STATUS_SET_LED_BLINK);
        ASSERT_FALSE(blink.empty());
        EXPECT_EQ(blink.back(), (Bytes{1, 0, 0, 0}));  // the unassociated blink
        stop();
        hmacup::reset();
        seen().clear();
    }
}

// The switch's own "off" reported a second time is no hardware change.
TEST_F(RfKillTest, TheSameHardwareBitsTwiceAreASoftwareSwitchStatus) {
    start(dev::Family::LNQ);
    card_state(CARD_STATE_HW_OFF | CARD_STATE_IN_PLACE);
    card_state(CARD_STATE_HW_OFF | CARD_STATE_IN_PLACE);
    EXPECT_EQ(status_payloads(ZELVO_EVENT_HARDWARE_RADIO_SWITCH).size(), 1u);
    EXPECT_EQ(status_payloads(ZELVO_EVENT_SOFTWARE_RADIO_SWITCH), (std::vector<Bytes>{{1}}));
}

// A notification too short for its card-state word changes nothing.
TEST_F(RfKillTest, AShortCardStateNotificationIsIgnored) {
    start(dev::Family::LNQ);
    card_state(CARD_STATE_HW_OFF, 2);
    EXPECT_TRUE(status_payloads(ZELVO_EVENT_HARDWARE_RADIO_SWITCH).empty());
    EXPECT_EQ(rf()->causes, 0u);
    EXPECT_EQ(ordinal(MIB_ORD_RADIO_OFF), 0u);
}

// CT kill: the exit tick (a GP1 bit-3 toggle) after CTkillTimeout, once or on
// its period; the model leaves the critical state at the first tick below
// the exit temperature.
TEST_F(RfKillTest, CtKillExitTicks) {
    struct Case {
        ULONG periodic;
        unsigned ticksAfter16s;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 3}}) {
        SCOPED_TRACE(c.periodic);
        start(dev::Family::LNQ, {{"CTkillExitTryPeriodic", c.periodic}});
        device().set_temperature(405);
        settle();
        EXPECT_EQ(device().reported_card_state() & CARD_STATE_CT_KILL, CARD_STATE_CT_KILL);
        EXPECT_EQ(rf()->causes & MRFKILL_CAUSE_CT_KILL, MRFKILL_CAUSE_CT_KILL);
        EXPECT_EQ(ordinal(MIB_ORD_RADIO_OFF), 1u);
        sim::advance(4990);
        EXPECT_EQ(device().ct_kill_exit_ticks(), 0u);
        sim::advance(20);
        EXPECT_EQ(device().ct_kill_exit_ticks(), 1u);
        EXPECT_EQ(gp1() & GP1_CT_KILL_EXIT, GP1_CT_KILL_EXIT);
        sim::advance(11000);
        EXPECT_EQ(device().ct_kill_exit_ticks(), c.ticksAfter16s);
        stop();
    }
}

// The firmware's critical temperature and exit temperature are those of the
// driver's HC_CT_KILL_CONFIG as its family reads them: the exit temperature
// from MIB 1534 (the throttling's 367 K on LNQ, the preset's 110 degrees
// Celsius elsewhere); the critical one from MIB 1532, whose presets where
// the calibration has not run (0, 0x80000000, 400 degrees Celsius) set none,
// so the firmware keeps its own 387 K.
TEST_F(RfKillTest, CtKillFollowsTheThresholdsTheDriverConfigured) {
    struct Case {
        dev::Family family;
        uint32_t enter, exit;  // kelvin, as the model takes them
    };
    for (const Case& c : {Case{dev::Family::TVK, 387, 383}, Case{dev::Family::VLN84, 387, 383},
                          Case{dev::Family::SXK, 387, 383}, Case{dev::Family::LNQ, 387, 367}}) {
        SCOPED_TRACE(static_cast<int>(c.family));
        start(c.family, {{"CTkillExitTryPeriodic", 1}});
        ASSERT_TRUE(device().ct_kill_config().has_value());
        EXPECT_EQ(device().ct_kill_enter(), c.enter);
        EXPECT_EQ(device().ct_kill_exit(), c.exit);
        device().set_temperature(c.enter - 1);
        settle();
        EXPECT_EQ(ordinal(MIB_ORD_RADIO_OFF), 0u);
        device().set_temperature(c.enter);
        settle();
        EXPECT_EQ(ordinal(MIB_ORD_RADIO_OFF), 1u);
        device().set_temperature(c.exit);
        sim::advance(5010);  // a tick at the exit temperature: still critical
        EXPECT_EQ(device().reported_card_state() & CARD_STATE_CT_KILL, CARD_STATE_CT_KILL);
        device().set_temperature(c.exit - 1);
        sim::advance(5000);
        settle(20000);
        EXPECT_EQ(device().reported_card_state() & CARD_STATE_CT_KILL, 0u);
        EXPECT_EQ(ordinal(MIB_ORD_RADIO_OFF), 0u);
        stop();
    }
}

TEST_F(RfKillTest, CtKillEndsAtATickBelowTheExitTemperature) {
    start(dev::Family::LNQ, {{"CTkillExitTryPeriodic", 1}});
    device().set_temperature(405);
    settle();
    device().set_temperature(370);
    sim::advance(5010);  // a tick, still too hot
    EXPECT_EQ(device().reported_card_state() & CARD_STATE_CT_KILL, CARD_STATE_CT_KILL);
    device().set_temperature(360);
    sim::advance(5000);
    settle(20000);
    EXPECT_EQ(device().reported_card_state() & CARD_STATE_CT_KILL, 0u);
    EXPECT_EQ(rf()->causes, 0u);
    EXPECT_EQ(ordinal(MIB_ORD_RADIO_OFF), 0u);
}

// Software off and on: the statuses, GP1 bit 1, the firmware's answer, and
// the 30 ms wake-ups until the firmware acknowledged the "on".
TEST_F(RfKillTest, SoftwareOffAndOnWithTheRenotifyUntilAcknowledged) {
    start(dev::Family::LNQ);
    ASSERT_EQ(software_radio(0), STATUS_SUCCESS);
    EXPECT_EQ(gp1() & GP1_SW_RADIO_OFF, GP1_SW_RADIO_OFF);
    EXPECT_EQ(device().reported_card_state() & CARD_STATE_SW_OFF, CARD_STATE_SW_OFF);
    EXPECT_EQ(ordinal(MIB_ORD_RADIO_OFF), 1u);
    EXPECT_EQ(status_payloads(MRFKILL_STATUS_SW_RFKILL), (std::vector<Bytes>{{1, 0, 0, 0}}));
    USHORT on = 1;
    ASSERT_EQ(query(OID_ZWLAN_SW_POWER_STATE, &on, sizeof on), STATUS_SUCCESS);
    EXPECT_EQ(on, 0);

    hmacup::reset();
    device().set_card_state_silent(true);
    const unsigned wakes = device().mac_access_wakes();
    (void)wakes;
    device().trace_accesses(true);
    ASSERT_EQ(software_radio(1), STATUS_SUCCESS);
    EXPECT_EQ(status_payloads(MRFKILL_STATUS_SW_RFKILL), (std::vector<Bytes>{{0, 0, 0, 0}}));
    EXPECT_EQ(rf()->swEnableAcked, 0u);
    auto requests = [this] {
        size_t n = 0;
        for (const auto& a : device().accesses())
            if (a.write && !a.periphery && a.offset == 0x024 && (a.value & 0x8) != 0) ++n;
        return n;
    };
    const size_t before = requests();
    sim::advance(95);  // three re-notifies
    EXPECT_GE(requests(), before + 3);
    device().set_card_state_silent(false);
    sim::advance(35);
    settle(20000);
    EXPECT_EQ(rf()->swEnableAcked, 1u);
    EXPECT_EQ(device().reported_card_state() & CARD_STATE_SW_OFF, 0u);
    EXPECT_EQ(ordinal(MIB_ORD_RADIO_OFF), 0u);
    const size_t acked = requests();
    sim::advance(100);
    EXPECT_LE(requests(), acked + 1);  // no more re-notifies
}

TEST_F(RfKillTest, SoftwareOffIsKeptAcrossAReset) {
    start(dev::Family::LNQ);
    ASSERT_EQ(software_radio(0), STATUS_SUCCESS);
    const MMAC_RESET_INFO reset{RESET_LEVEL_PHY, RESET_KIND_REDUCED, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset), STATUS_SUCCESS);
    ASSERT_EQ(mmacAlMpReset(fp()), STATUS_SUCCESS);
    sim::advance(500);
    EXPECT_EQ(rf()->causes & MRFKILL_CAUSE_SW, MRFKILL_CAUSE_SW);
    EXPECT_EQ(gp1() & GP1_SW_RADIO_OFF, GP1_SW_RADIO_OFF);
    EXPECT_EQ(ordinal(MIB_ORD_RADIO_OFF), 1u);
}

// Without software radio control (MAC types 0 and 1, NVM byte 138 bit 0
// clear) a software set changes nothing and says so; a disassociation keeps
// answering success for the other services that act on it.
TEST_F(RfKillTest, NoSoftwareControlRefusesTheSetAndKeepsDisassociation) {
    dev::NvmParams p;
    p.sku = 0x30;  // bit 0 clear
    board(dev::Family::TVK, p);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    ASSERT_TRUE(run_until_setup_complete());
    ASSERT_EQ(rf()->swControlDisabled, 1);
    hmacup::reset();
    EXPECT_EQ(software_radio(0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(rf()->causes, 0u);
    EXPECT_EQ(gp1() & GP1_SW_RADIO_OFF, 0u);
    EXPECT_TRUE(status_payloads(MRFKILL_STATUS_SW_RFKILL).empty());
    ULONG unused = 0;
    EXPECT_EQ(set(OID_ZWLAN_80211_DISASSOC, &unused, sizeof unused), STATUS_SUCCESS);
    EXPECT_EQ(rf()->causes, 0u);
}

// The ownership change's kind is the OID's buffer: only kind 3 (the engine
// keeps the NIC) marks it engine-owned and tells the operating system that
// the radio is off and which state its PHY is in; the other kinds (0 to 2)
// leave the NIC to the host, and give it back when the engine had kept it.
TEST_F(RfKillTest, OwnershipChangeKinds) {
    struct Case {
        ULONG kind;
        bool keptBefore;  // kind 3 went first
        ULONG owned;
        bool indicated;
    };
    const Case cases[] = {{0, false, 0, false}, {1, false, 0, false}, {2, false, 0, false},
                          {3, false, 1, true},  {0, true, 0, false},  {1, true, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << (c.keptBefore ? " after kind 3" : ""));
        start(dev::Family::LNQ);
        if (c.keptBefore) {
            ASSERT_EQ(set_u32(OID_YRN_CHANGE_OWNERSHIP, 3), STATUS_SUCCESS);
            settle();
            ASSERT_EQ(ordinal(MIB_ORD_NIC_OWNERSHIP), 1u);
        }
        hmacup::reset();
        // Kinds 0 and 1 also restart or resume the NIC (the system service's
        // part, and its answer); only the RF-kill service's part is looked at.
        const NTSTATUS s = set_u32(OID_YRN_CHANGE_OWNERSHIP, c.kind);
        if (c.kind >= 2) {
            EXPECT_EQ(s, STATUS_SUCCESS);
        }
        settle();
        EXPECT_EQ(ordinal(MIB_ORD_NIC_OWNERSHIP), c.owned);
        if (c.indicated) {
            EXPECT_EQ(status_payloads(MRFKILL_STATUS_ENGINE_SWITCH), (std::vector<Bytes>{{0, 0}}));
            EXPECT_EQ(status_payloads(MRFKILL_STATUS_ENGINE_PHY_STATE), (std::vector<Bytes>{{0, 1}}));
        } else {
            EXPECT_TRUE(status_payloads(MRFKILL_STATUS_ENGINE_SWITCH).empty());
            EXPECT_TRUE(status_payloads(MRFKILL_STATUS_ENGINE_PHY_STATE).empty());
        }
        stop();
        hmacup::reset();
    }
}

// While the engine owns the NIC a coexistence radio-off is noted and
// indicated but touches neither GP1 nor the firmware.
TEST_F(RfKillTest, CoexistenceRadioOffLeavesAnEngineOwnedNicAlone) {
    start(dev::Family::LNQ);
    ASSERT_EQ(set_u32(OID_YRN_CHANGE_OWNERSHIP, 3), STATUS_SUCCESS);
    settle();
    const ULONG before = gp1();
    const auto cards = count(HC_CARD_STATE);
    ASSERT_EQ(post(MMAC_EV_COEX_SW_RF_OFF), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(rf()->causes & MRFKILL_CAUSE_SW, MRFKILL_CAUSE_SW);
    EXPECT_EQ(gp1() & GP1_SW_RADIO_OFF, before & GP1_SW_RADIO_OFF);
    EXPECT_EQ(count(HC_CARD_STATE), cards);
}

// The engine's "on" undoes only its own "off".
TEST_F(RfKillTest, AnEngineOnWithoutItsOwnOffIsIgnored) {
    start(dev::Family::LNQ);
    card_state(CARD_STATE_HW_OFF | CARD_STATE_IN_PLACE);
    hmacup::reset();
    ASSERT_EQ(engine_toggle(CARD_STATE_IN_PLACE), STATUS_SUCCESS);
    EXPECT_EQ(rf()->causes & MRFKILL_CAUSE_HW_SWITCH, MRFKILL_CAUSE_HW_SWITCH);
    EXPECT_EQ(ordinal(MIB_ORD_RADIO_OFF), 1u);
    EXPECT_TRUE(status_payloads(ZELVO_EVENT_HARDWARE_RADIO_SWITCH).empty());
}

// "RadioEnable": written by the work item when the firmware reports the
// software radio off, and at halt, so that a reload starts software-off.
TEST_F(RfKillTest, RadioEnableReachesTheRegistryAndTheReloadStartsOff) {
    start(dev::Family::LNQ);
    card_state(CARD_STATE_SW_OFF | CARD_STATE_IN_PLACE);
    sim::advance(5);  // the work item
    EXPECT_EQ(registry("RadioEnable"), 0u);
    stop();
    hmacup::reset();
    board(dev::Family::LNQ);  // the adapter of a new load; the registry stays
    ASSERT_EQ(init(), STATUS_SUCCESS);
    sim::advance(100);
    EXPECT_EQ(rf()->causes & MRFKILL_CAUSE_SW, MRFKILL_CAUSE_SW);
    EXPECT_EQ(gp1() & GP1_SW_RADIO_OFF, GP1_SW_RADIO_OFF);
}

}  // namespace
