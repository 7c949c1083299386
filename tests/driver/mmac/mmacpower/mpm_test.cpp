// Power service and thermal throttling over the real lower MAC: the power
// tables as the adapter model's firmware decodes them, the votes, blocks and
// deep-sleep requests, and the temperature's minimum level and rate limits.
#include <gtest/gtest.h>

#include <cstring>

#include "mmac/mmacconnection/mcnctordinals.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacpower/mmacpower.h"
#include "support/radio_fixture.h"
#include "tesk/tesk.h"

namespace {

class PowerTest : public RadioTest {
protected:
    MPM_CONTEXT* mpm() { return reinterpret_cast<MPM_CONTEXT*>(fpGetServiceByName(fp(), MPM_NAME)); }
    // A joined BSS whose beacon has this DTIM period.
    void join_dtim(uint8_t period) {
        beacon::Spec spec;
        spec.tim = {0, period, 0, 0};
        refresh_beacon(spec);
        ULONG unused = 0;
        ASSERT_EQ(set(OID_ZWLAN_BSS_TABLE_ACTIVE_ENTRY_CHANGED, &unused, sizeof unused), STATUS_SUCCESS);
        settle();
    }
    NTSTATUS mode(ULONG m) {
        const NTSTATUS s = set_u32(OID_DOT11_POWER_MGMT_REQUEST, m);
        settle();
        return s;
    }
    NTSTATUS vote(UCHAR allow, ULONG requester) {
        POWER_MGMT_STATE_REQUEST r{allow, allow, 0, requester};
        const NTSTATUS s = set(OID_ZWLAN_POWER_MGMT_STATE, &r, sizeof r);
        settle();
        return s;
    }
    const dev::Adapter::PowerTableView& table() {
        EXPECT_TRUE(device().power_table().has_value());
        static const dev::Adapter::PowerTableView none{};
        return device().power_table() ? *device().power_table() : none;
    }
    bool nic_may_sleep() { return (context.tesk->config.flags & TESK_CFG_NIC_PM) != 0; }
    void temperature(ULONG kelvin) {
        set_ordinal(MIB_ORD_TEMPERATURE, kelvin);
        ASSERT_EQ(post(MMAC_EV_TEMPERATURE_CHANGED), STATUS_SUCCESS);
        settle();
    }
};

TEST_F(PowerTest, Mode24InScheme1WithDtim3SendsTheReducedIntervals) {
    start(dev::Family::VLN84);
    join_dtim(3);
    ASSERT_EQ(mode(24), STATUS_SUCCESS);
    const auto& t = table();
    EXPECT_EQ(t.sleep, (std::array<uint32_t, 5>{2, 4, 6, 9, 9}));
    EXPECT_NE(t.flags & MPM_FLAG_POWER_SAVE, 0);
    EXPECT_NE(t.flags & MPM_FLAG_SLEEP_OVER_DTIM, 0);
    EXPECT_NE(t.flags & MPM_FLAG_FAST_PD, 0);  // level 5, FastPDEnabled 1
    EXPECT_EQ(t.rx_timeout, 25600u);
    EXPECT_EQ(t.tx_timeout, 25600u);
    EXPECT_EQ(ordinal(1369), 9u);  // the last interval
}

// The same input twice: the second update finds the table already sent.
TEST_F(PowerTest, TheSameModeTwiceSendsOneTable) {
    start(dev::Family::VLN84);
    ASSERT_EQ(mode(16), STATUS_SUCCESS);
    ASSERT_EQ(mode(16), STATUS_SUCCESS);
    EXPECT_EQ(count(HC_POWER_TABLE_ID), 1u);
}

TEST_F(PowerTest, AVetoSendsLevelZeroAndFreezesUntilAllAllow) {
    start(dev::Family::VLN84);
    ASSERT_EQ(mode(8), STATUS_SUCCESS);
    EXPECT_EQ(table().rx_timeout, 204800u);  // level 1
    ASSERT_EQ(vote(0, 4), STATUS_SUCCESS);
    EXPECT_EQ(table().flags & MPM_FLAG_POWER_SAVE, 0);
    EXPECT_EQ(table().sleep, (std::array<uint32_t, 5>{0, 0, 0, 0, 0}));
    const unsigned sent = device().power_tables();
    ASSERT_EQ(mode(24), STATUS_SUCCESS);  // frozen: nothing goes out
    EXPECT_EQ(device().power_tables(), sent);
    ASSERT_EQ(mode(8), STATUS_SUCCESS);
    ASSERT_EQ(vote(1, 4), STATUS_SUCCESS);
    EXPECT_NE(table().flags & MPM_FLAG_POWER_SAVE, 0);
    EXPECT_EQ(table().tx_timeout, 512000u);  // level 1 again
    // The allow vote unfroze the service: the next mode goes out.
    ASSERT_EQ(mode(24), STATUS_SUCCESS);
    EXPECT_EQ(table().rx_timeout, 25600u);  // level 5
}

// A requester that vetoes and then allows again (the network monitor on and
// off) leaves the service free to follow the next inputs.
TEST_F(PowerTest, AVoteThatAllowsLeavesLaterModesFree) {
    start(dev::Family::VLN84);
    ASSERT_EQ(vote(0, 2), STATUS_SUCCESS);
    ASSERT_EQ(vote(1, 2), STATUS_SUCCESS);
    const unsigned sent = device().power_tables();
    ASSERT_EQ(mode(24), STATUS_SUCCESS);
    EXPECT_EQ(device().power_tables(), sent + 1);
    EXPECT_EQ(table().rx_timeout, 25600u);  // level 5
}

// The requester picks a bit of the veto sets: only requesters 1 to 5 have one.
TEST_F(PowerTest, ARequesterOutsideOneToFiveIsRefused) {
    start(dev::Family::VLN84);
    for (ULONG requester : {0u, 6u, 32u, 40u, 0xFFFFFFFFu}) {
        POWER_MGMT_STATE_REQUEST r{0, 0, 0, requester};
        EXPECT_EQ(set(OID_ZWLAN_POWER_MGMT_STATE, &r, sizeof r), STATUS_WLAN_BAD_REQUEST) << requester;
    }
    EXPECT_EQ(mpm()->vetoA, MPM_VETO_ALL_ALLOW);
    EXPECT_EQ(mpm()->vetoB, MPM_VETO_ALL_ALLOW);
}

TEST_F(PowerTest, ConnectionPriority4SendsNoTableEver) {
    start(dev::Family::VLN84, {{"ConnectionPriority", 4}});
    ASSERT_EQ(mode(24), STATUS_SUCCESS);
    ASSERT_EQ(vote(1, 2), STATUS_SUCCESS);
    temperature(380);
    EXPECT_EQ(count(HC_POWER_TABLE_ID), 0u);
}

// Keep-alive beacons: (1000 / beacon interval) x period, on all but MAC type 0,
// whose table has no such word (32 bytes).
TEST_F(PowerTest, KeepAliveBeaconsExceptOnMacType0) {
    struct Case {
        dev::Family family;
        std::optional<uint32_t> beacons;
    };
    for (const Case& c : {Case{dev::Family::VLN84, 50u}, Case{dev::Family::QNL, std::nullopt}}) {
        SCOPED_TRACE(static_cast<int>(c.family));
        start(c.family);
        set_ordinal(MIB_ORD_BEACON_INTERVAL, 200);
        ASSERT_EQ(set_u32(OID_ZWLAN_KEEP_ALIVE_UPDATED, 10), STATUS_SUCCESS);
        ASSERT_EQ(mode(16), STATUS_SUCCESS);
        EXPECT_EQ(table().keep_alive_beacons, c.beacons);
        stop();
    }
}

// A level-0 table forbids the adapter's sleep when the firmware took it; a
// higher level allows it before it is sent.
TEST_F(PowerTest, LevelZeroCompletionForbidsSleepHigherLevelsAllowItFirst) {
    start(dev::Family::VLN84);
    ASSERT_EQ(mode(8), STATUS_SUCCESS);
    EXPECT_TRUE(nic_may_sleep());
    device().set_withhold_responses(true);
    ASSERT_EQ(mode(0), STATUS_SUCCESS);
    EXPECT_TRUE(nic_may_sleep());  // not yet: the firmware has not answered
    device().set_withhold_responses(false);
    ASSERT_EQ(mode(8), STATUS_SUCCESS);
    ASSERT_EQ(mode(0), STATUS_SUCCESS);
    EXPECT_FALSE(nic_may_sleep());
}

TEST_F(PowerTest, DeepSleepOneSendsLevel3AndFreezes) {
    start(dev::Family::VLN84);
    // The connection service, which acts on it after the power service,
    // refuses it while not associated.
    set_u32(OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, 1);
    settle();
    EXPECT_EQ(table().rx_timeout, 51200u);
    EXPECT_EQ(table().tx_timeout, 102400u);  // level 3
    const unsigned sent = device().power_tables();
    ASSERT_EQ(mode(24), STATUS_SUCCESS);
    EXPECT_EQ(device().power_tables(), sent);
    EXPECT_EQ(mpm()->osPowerMode, 24u);  // kept for the next update
}

// A TIM element too short to hold its DTIM period counts as none.
TEST_F(PowerTest, ATimTooShortForItsPeriodCountsAsNone) {
    start(dev::Family::VLN84);
    beacon::Spec spec;
    spec.tim = {0};
    refresh_beacon(spec);
    EXPECT_EQ(prvMpmReadDtimPeriod(mib()), 0u);
    spec.tim = {0, 3};
    refresh_beacon(spec);
    EXPECT_EQ(prvMpmReadDtimPeriod(mib()), 3u);
}

// ---- thermal throttling ----------------------------------------------------------------

// The diagnostic BSS view: the firmware version as text, then the transmit
// settings, the level in use and the channel at their places; a view buffer
// without room for it is refused and keeps what it had.
TEST_F(PowerTest, TheBssViewShowsTheSettingsAndTheLevelInUse) {
    start(dev::Family::VLN84);
    ASSERT_EQ(mode(16), STATUS_SUCCESS);
    set_ordinal(MIB_ORD_RTS_THRESHOLD, 2347);
    set_ordinal(MIB_ORD_DOT11_CURRENT_CHANNEL, 6);
    set_ordinal(MIB_ORD_DOT11_CURRENT_FREQUENCY, 2437);
    const ULONG version = 0x0C03;  // 12.3
    ASSERT_EQ(mibOrdVarLenTblSet(fpGetMib(fp())->ordVarLenTbl, MIB_VORD_FW_VERSION, sizeof version, &version),
              STATUS_SUCCESS);
    UCHAR area[sizeof(MPM_BSS_VIEW) + 8] = {};
    UTIL_LINEAR_BUFFER b{0, area, sizeof area, 8, {}};
    NdisAllocateSpinLock(&b.lock);
    UTIL_LINEAR_BUFFER* ref = &b;
    ASSERT_EQ(post(MMAC_EV_PLOV_BSS_VIEW, &ref, sizeof ref), STATUS_SUCCESS);
    EXPECT_EQ(b.used, sizeof area);
    MPM_BSS_VIEW v;
    std::memcpy(&v, area + 8, sizeof v);
    EXPECT_STREQ(v.firmwareVersion, "C.3");
    EXPECT_EQ(v.rtsThreshold, 2347u);
    EXPECT_EQ(v.level, mpm()->level);
    EXPECT_EQ(v.channel, 6u);
    EXPECT_EQ(v.frequency, 2437u);
    // No room left: refused, the buffer as it was.
    EXPECT_NE(post(MMAC_EV_PLOV_BSS_VIEW, &ref, sizeof ref), STATUS_SUCCESS);
    EXPECT_EQ(b.used, sizeof area);
    NdisFreeSpinLock(&b.lock);
}

class ThrottlingTest : public PowerTest {};

// The state machine (MAC type 4 by default): each step's state, the limits it
// posted (with the payload their receivers read), and the minimum level.
TEST_F(ThrottlingTest, StateMachineSteps) {
    start(dev::Family::LNQ);
    record(MMAC_EV_MPM_TT, kRecorderLinkQuality);
    struct Step {
        ULONG kelvin;
        TT_STATE state;
        std::vector<UCHAR> limits;  // empty: none posted
        ULONG minimum;
    };
    const Step steps[] = {
        {385, TI_1, {1, 1, 0xFF}, 5}, {385, TI_2, {1, 0, 1}, 5}, {388, CT_KILL, {}, 5},
        {368, CT_KILL, {}, 5},        {367, TI_0, {0xFF, 1, 0xFF}, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.kelvin);
        seen().clear();
        temperature(s.kelvin);
        EXPECT_EQ(mpm()->tt.value[TT_AT_STATE], static_cast<ULONG>(s.state));
        const auto posted = payloads(MMAC_EV_MPM_TT);
        if (s.limits.empty())
            EXPECT_TRUE(posted.empty());
        else
            EXPECT_EQ(posted, std::vector<std::vector<UCHAR>>{s.limits});
        EXPECT_EQ(mpm()->thermalMinimum, s.minimum);
        // The connection service applied the third limit as it received it.
        if (s.state == TI_2) {
            EXPECT_EQ(ordinal(MIB_ORD_MAX_RX_CHAINS), 1u);
        }
    }
}

// The minimum level 5 sends the level-5 table at once and says so; its end
// says so again.
TEST_F(ThrottlingTest, MinimumLevel5SendsItsTableAndIndicatesTheLimit) {
    start(dev::Family::LNQ);
    temperature(385);
    EXPECT_EQ(table().rx_timeout, 25600u);
    EXPECT_NE(table().flags & MPM_FLAG_POWER_SAVE, 0);
    temperature(367);
    EXPECT_EQ(table().flags & MPM_FLAG_POWER_SAVE, 0);
    const auto limits = status_payloads(ZELVO_EVENT_THERMAL_THROTTLING);
    ASSERT_EQ(limits.size(), 2u);
    EXPECT_EQ(limits[0], (std::vector<UCHAR>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(limits[1], (std::vector<UCHAR>(8, 0)));
}

// After an allow vote thermal protection still reaches the firmware.
TEST_F(ThrottlingTest, MinimumLevel5AfterAnAllowVoteSendsItsTable) {
    start(dev::Family::LNQ);
    ASSERT_EQ(vote(1, 3), STATUS_SUCCESS);
    temperature(385);
    EXPECT_EQ(mpm()->thermalMinimum, 5u);
    EXPECT_EQ(table().rx_timeout, 25600u);
    EXPECT_NE(table().flags & MPM_FLAG_POWER_SAVE, 0);
}

TEST_F(ThrottlingTest, TMdisableIgnoresTemperatures) {
    start(dev::Family::LNQ, {{"TMdisable", 1}});
    temperature(385);
    temperature(390);
    EXPECT_EQ(mpm()->tt.value[TT_AT_STATE], static_cast<ULONG>(TI_0));
    EXPECT_EQ(mpm()->thermalMinimum, 0u);
}

// The plain mapping (families outside advancedTT); at the hottest readings
// the strongest throttling applies.
TEST_F(ThrottlingTest, PlainHandlerSteps) {
    start(dev::Family::VLN84);
    const std::pair<ULONG, ULONG> steps[] = {{370, 3}, {364, 3}, {363, 2}, {357, 0}, {383, 5},
                                             {369, 5}, {368, 3}, {400, 5}, {300, 0}};
    for (const auto& [kelvin, minimum] : steps) {
        temperature(kelvin);
        EXPECT_EQ(mpm()->thermalMinimum, minimum) << kelvin;
    }
}

// The firmware's critical temperature moves the machine in and out of CT kill.
TEST_F(ThrottlingTest, CardStateBit2SetAndCleared) {
    start(dev::Family::LNQ);
    card_state(0x14);
    EXPECT_EQ(ordinal(MIB_ORD_TEMPERATURE), 387u);
    EXPECT_EQ(mpm()->tt.value[TT_AT_STATE], static_cast<ULONG>(CT_KILL));
    card_state(0x10);
    EXPECT_EQ(ordinal(MIB_ORD_TEMPERATURE), 367u);
    EXPECT_EQ(mpm()->tt.value[TT_AT_STATE], static_cast<ULONG>(TI_0));
}

}  // namespace
