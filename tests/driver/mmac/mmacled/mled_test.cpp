// LED service over the real lower MAC: the blink rate of the traffic, the
// pending command sent after the firmware's statistics, the unassociated
// blink, and who drives the LED as the adapter model's time line shows it.
#include <gtest/gtest.h>

#include "mmac/mmacled/mmacled.h"
#include "support/radio_fixture.h"

namespace {

using Step = dev::Adapter::LedStep;

class LedTest : public RadioTest {
protected:
    void statistics() {
        device().notify(NTFY_STATISTICS, std::vector<uint8_t>(480, 0));
        settle();
    }
    void hang_check(ULONG traffic) {
        set_ordinal(MIB_ORD_LED_TRAFFIC_COUNT, traffic);
        ASSERT_EQ(post(MMAC_EV_CHECK_FOR_HANG), STATUS_SUCCESS);
        settle();
    }
    std::vector<Step> commands() const {
        std::vector<Step> v;
        for (const Step& s : const_cast<LedTest*>(this)->device().led_timeline())
            if (s.command) v.push_back(s);
        return v;
    }
    std::vector<Step> register_steps() const {
        std::vector<Step> v;
        for (const Step& s : const_cast<LedTest*>(this)->device().led_timeline())
            if (!s.command) v.push_back(s);
        return v;
    }
    void associate() {
        beacon::Spec spec;
        connect(spec);
        settle(20000);
    }
};

TEST_F(LedTest, BlinkRateOfTheTraffic) {
    struct Case {
        ULONG traffic, scale;
        UCHAR on, off;
    };
    const Case cases[] = {
        {20500, 51, 133, 133},           // 41000 bytes: the last row (167) scaled by 51/64
        {10239, 64, 11, 0},              // 20478 bytes: below 10240, solid
        {10240, 64, 167, 167},
        {40 * 1024 * 1024, 64, 25, 25},  // above 300 Mbit
        {200 * 1024 * 1024 / 8 + 1, 64, 40, 40},
    };
    for (const Case& c : cases) {
        LEDS_CMD leds{};
        prvmLedGetBlinkRate(c.traffic, c.scale, &leds);
        EXPECT_EQ(leds.on, c.on) << c.traffic;
        EXPECT_EQ(leds.off, c.off) << c.traffic;
        EXPECT_EQ(leds.interval, 1000u);
    }
}

// Associated: the traffic blink goes out after the next statistics
// notification, once per change of class; the register is given back to the
// firmware (bit 5 clear) before the command.
TEST_F(LedTest, TrafficBlinkAfterStatisticsOncePerClass) {
    start(dev::Family::VLN84);
    associate();
    statistics();  // the blink of the association itself
    device().clear_logs();
    set_ordinal(MIB_ORD_LED_BLINK_SCALE, 51);
    hang_check(41000);
    EXPECT_TRUE(commands().empty());  // waits for the firmware's statistics
    statistics();
    hang_check(41000);
    statistics();
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, MLED_LED_ID);
    EXPECT_EQ(sent[0].on, 133);
    EXPECT_EQ(sent[0].off, 133);
    EXPECT_FALSE(sent[0].register_drives);
    hang_check(20478);
    statistics();
    ASSERT_EQ(commands().size(), 2u);
    EXPECT_EQ(commands()[1].on, 11);  // solid: LedTimeOn, LedTimeOff
    EXPECT_EQ(commands()[1].off, 0);
}

// The unassociated blink: MAC types 1 to 6 step the register (0x78 lit, 0x38
// dark), MAC type 0 sends an HC_LEDS of 250000 us for each step; mode 3 is
// 4750 ms on and 250 ms off.
TEST_F(LedTest, UnassociatedBlinkByRegisterOrCommand) {
    struct Case {
        dev::Family family;
        ULONG mode;
        uint64_t onMs, offMs;
    };
    for (const Case& c : {Case{dev::Family::VLN84, 3, 4750, 250}, Case{dev::Family::VLN84, 1, 250, 4750},
                          Case{dev::Family::QNL, 1, 250, 4750}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.family)) + " mode " + std::to_string(c.mode));
        start(c.family, {{"LedMode", c.mode}});
        sim::advance(6000);  // one whole cycle after the start's blink
        device().clear_logs();
        sim::advance(2 * (c.onMs + c.offMs));
        std::vector<std::pair<uint64_t, bool>> lit;  // time, lit
        if (c.family == dev::Family::QNL) {
            for (const Step& s : commands()) {
                EXPECT_EQ(s.interval, MLED_ONOFF_INTERVAL);
                EXPECT_EQ(s.id, MLED_LED_ID);
                EXPECT_EQ(s.on + s.off, 1);
                lit.emplace_back(s.time, s.on == 1);
            }
        } else {
            EXPECT_TRUE(commands().empty());
            for (const Step& s : register_steps()) {
                EXPECT_TRUE(s.register_drives);
                lit.emplace_back(s.time, s.lit);
            }
        }
        ASSERT_GE(lit.size(), 3u);
        for (size_t i = 1; i < lit.size(); ++i) {
            EXPECT_NE(lit[i].second, lit[i - 1].second);
            const uint64_t ms = (lit[i].first - lit[i - 1].first) / 10000;
            EXPECT_EQ(ms, lit[i - 1].second ? c.onMs : c.offMs) << i;
        }
        stop();
    }
}

// After the register drove the unassociated blink, the first traffic command
// is preceded by the write that gives the LED back.
TEST_F(LedTest, TheRegisterIsGivenBackBeforeTheNextCommand) {
    start(dev::Family::LNQ);
    sim::advance(300);
    ASSERT_FALSE(register_steps().empty());
    device().clear_logs();
    associate();
    statistics();
    const auto& line = device().led_timeline();
    auto command = std::find_if(line.begin(), line.end(), [](const Step& s) { return s.command; });
    ASSERT_NE(command, line.end());
    EXPECT_FALSE(command->register_drives);
    ASSERT_NE(command, line.begin());
    const Step& before = *(command - 1);
    EXPECT_FALSE(before.command);
    EXPECT_FALSE(before.register_drives);
}

}  // namespace
