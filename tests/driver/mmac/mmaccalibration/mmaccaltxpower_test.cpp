// TX power control of the Velnor and Sorik radios in the lower MAC on the
// adapter model: the power each chain emits after the detector loop against
// the target the test works out itself from the rate back-offs, the channel
// table and the factory's data; what makes it measurably worse; the loop's
// step limiter and states; the calibration block's checks; the commands.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/mib/mibchtbl.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmaccalibration/mmaccaltxpower.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "support/lower_mac_fixture.h"
#include "tesk/mhiff.h"

namespace {

constexpr ULONG kTxPwrSuccess = 0x60050042;
constexpr uint32_t kRate6M = 13;  // OFDM 6 Mbit/s: rate position 0
constexpr size_t kFrameBytes = 1500;
// Back-offs of the rate positions as the hardware documentation gives them (half dB).
constexpr int kSaturationBackoff[26] = {10, 10, 10, 10, 10, 13, 17, 20, 10, 10, 10, 10, 10,
                                        13, 17, 20, 10, 10, 10, 10, 10, 13, 17, 20, 10, 10};
constexpr int kRateBackoff[26] = {0, 0, 0, 0, 0, 0, 0, 0, 6, 6, 6, 6, 6, 6, 6, 6, 9, 9, 9, 9, 9, 9, 9, 9, 0, 6};
constexpr uint64_t kSettle = 5000;  // 0.5 ms: the commands reach the firmware
constexpr uint64_t kQuiet = 200000;  // 20 ms  // 2 ms: the commands reach the firmware
constexpr uint16_t kChannels[] = {1, 6, 11, 36, 64, 100, 140, 165};
constexpr uint16_t kAway = 2;  // a channel off the list

int bandOf(uint16_t channel) { return channel <= 14 ? 0 : 1; }

}  // namespace

class TxPowerTest : public LowerMacTest {
protected:
    // Brings up a unit with the factory block of generation `gen` (its
    // bytes changed by `edit` first).
    bool startUnit(dev::Family f, uint64_t seed, int gen = 2,
                   const std::function<void(std::vector<uint8_t>&)>& edit = nullptr) {
        stop();
        standins::reset();
        hmacup::reset();
        dev::Adapter& a = plug(f);
        a.set_unit_seed(seed);
        dev::NvmParams p;
        block_ = a.tx_power().factory_block(gen);  // the targets follow the unit's true data
        p.txpower_block = block_;
        if (edit) edit(p.txpower_block);
        p.band_edge = a.tx_power().band_edge_block();
        nicstart::program_factory_nvm(a, p);
        if (init() != STATUS_SUCCESS || !run_until_setup_complete()) return false;
        sim::advance(kQuiet);  // the bring-up's own RXONs are over
        // The die's temperature, as the statistics give it to the driver.
        standins::control().temperature = [this] { return static_cast<ULONG>(273 + celsius_); };
        manager_ = reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), MCALIB_NAME));
        if (manager_ == nullptr) return false;
        // Only the calibration service hears the test's RXONs and TX completes.
        for (ULONG s = 0; s <= fpGetNumOfRegisteredServices(fp()); ++s)
            if (s != manager_->header.serviceIndex)
                for (ULONG e : {MMAC_EV_TX_COMPLETE, MMAC_EV_RX_ON_SENT}) fpUnregisterEvent(fp(), e, s);
        return true;
    }
    VLN_TX_POWER_CONTEXT* ctx() { return vlnContextOf(manager_->slots[CALIB_SLOT_TX_POWER]); }
    void setCelsius(int c) {
        celsius_ = c;
        device().set_temperature(static_cast<uint32_t>(273 + c));
        ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, MIB_ORD_TEMPERATURE, static_cast<ULONG>(273 + c)), STATUS_SUCCESS);
    }
    RXON_CMD rxonFor(uint16_t channel, bool associated = false) {
        RXON_CMD r{};
        r.channel = channel;
        r.flags = bandOf(channel) == 0 ? 1u : 0u;
        r.filterFlags = associated ? 0x20u : 0u;
        r.deviceType = 1;
        return r;
    }
    // The RXON as the connection service leaves it: kept as sent, then the event.
    void rxon(uint16_t channel) {
        RXON_CMD r = rxonFor(channel);
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON_SENT, sizeof r, &r), STATUS_SUCCESS);
        fpStartFlowWithEvent(fp(), MMAC_EV_RX_ON_SENT, FP_EVENT_SYNC, &r, sizeof r);
        sim::advance(kSettle);
    }
    // One frame: the model transmits it, the driver hears its TX complete.
    dev::TxPowerUnit::Transmission frame(uint16_t channel, uint32_t rate = kRate6M) {
        auto t = device().tx_power().transmit(bandOf(channel), channel, rate, kFrameBytes, celsius_);
        complete(t.words, t.rate_byte);
        return t;
    }
    void complete(const std::array<uint32_t, 3>& words, uint8_t rateByte, ULONG status = 0) {
        TX_RESPONSE r{};
        r.value32 = words[0];
        r.value36 = words[1];
        r.value40 = words[2];
        r.byte44 = rateByte;
        MSCD_TX_COMPLETE done{};
        done.response = reinterpret_cast<const UCHAR*>(&r);
        done.status = status;
        fpStartFlowWithEvent(fp(), MMAC_EV_TX_COMPLETE, FP_EVENT_SYNC, &done, sizeof done);
        sim::advance(kSettle);
    }
    std::vector<uint8_t> successes() {
        std::vector<uint8_t> rounds;
        for (const auto& s : hmacup::statuses)
            if (s.status == kTxPwrSuccess) rounds.push_back(s.bytes.empty() ? 0xFF : s.bytes[0]);
        return rounds;
    }
    // Frames until the cycle ends (at most `limit`): the rounds it took, 0 if it did not end.
    int converge(uint16_t channel, int limit = 12) {
        const size_t before = successes().size();
        for (int n = 1; n <= limit; ++n) {
            frame(channel);
            if (successes().size() > before && (ctx()->controlFlags & TXPWR_FLAG_TABLE_SENT) == 0) return n;
        }
        return 0;
    }
    // The target of rate position k on a channel, from the back-off tables,
    // the channel table's maximum, the band-edge block and the factory block.
    double targetDbm(uint16_t channel, int chain, int k) {
        MIB_CH_CURRENT_INFO* info = nullptr;
        EXPECT_EQ(mibChTlbGetChannelCurrentInfo(mib()->chTbl, static_cast<ULONG>(bandOf(channel)),
                                                static_cast<UCHAR>(channel), &info),
                  STATUS_SUCCESS);
        const int max = static_cast<int8_t>(info->rest[0]);
        int t = 2 * max - kRateBackoff[k];
        // Generation 1 knows no band-edge limit.
        if (block_[0] >= 4 && bandOf(channel) == 0 && channel <= 13 && k < 24) {
            const auto edge = device().tx_power().band_edge_block();
            t = std::min(t, 2 * edge[2 * (channel - 1) + 1]);
        }
        return std::min(t, groupMax(channel, chain) - kSaturationBackoff[k]) / 2.0;
    }
    int groupMax(uint16_t channel, int chain) {
        const bool gen2 = block_[0] >= 4;
        const int groups = gen2 ? 7 : 5;
        auto recordAt = [&](int g) {
            return gen2 ? 4 + 28 * (7 * chain + g) : 64 + 64 * (5 * chain + g);
        };
        const int maxAt = gen2 ? 24 : 60, channelAt = gen2 ? 25 : 61;
        int group = 0;
        if (bandOf(channel) == 1) {
            const int mhz = dev::TxPowerUnit::channel_mhz(1, channel);
            group = gen2 ? 0 : groups - 1;
            for (int g = 1; g < groups && group == 0; ++g) {
                const int c = block_[static_cast<size_t>(recordAt(g) + channelAt)];
                if (c != 0 && dev::TxPowerUnit::channel_mhz(1, static_cast<uint16_t>(c)) >= mhz) group = g;
            }
            for (int g = groups - 1; g >= 1 && group == 0; --g)
                if (block_[static_cast<size_t>(recordAt(g) + channelAt)] != 0) group = g;
            if (!gen2) {
                group = groups - 1;
                for (int g = 1; g < groups; ++g)
                    if (dev::TxPowerUnit::channel_mhz(1, block_[static_cast<size_t>(recordAt(g) + channelAt)]) >= mhz) {
                        group = g;
                        break;
                    }
            }
        }
        return block_[static_cast<size_t>(recordAt(group) + maxAt)];
    }
    std::vector<int> chainsOf(dev::Family f) {
        return f == dev::Family::SXK ? std::vector<int>{0} : f == dev::Family::VLNA4 ? std::vector<int>{1} : std::vector<int>{0, 1, 2};
    }
    // The largest |emitted - target| over the chains after the loop on a channel.
    double errorAfterLoop(dev::Family f, uint16_t channel) {
        rxon(channel);
        converge(channel);
        const auto t = device().tx_power().transmit(bandOf(channel), channel, kRate6M, kFrameBytes, celsius_);
        double worst = 0;
        for (int c : chainsOf(f)) worst = std::max(worst, std::fabs(t.dbm[static_cast<size_t>(c)] - targetDbm(channel, c, 0)));
        return worst;
    }
    // The worst error over the channel list at 25 and then 70 degrees.
    double worstOverChannels(dev::Family f, bool hotOnly = false) {
        double worst = 0;
        for (int celsius : {25, 70}) {
            if (hotOnly && celsius == 25) continue;
            setCelsius(celsius);
            for (uint16_t ch : kChannels) {
                worst = std::max(worst, errorAfterLoop(f, ch));
                rxon(kAway);  // away, so that the next channel is a change
            }
        }
        return worst;
    }

    MCALIB_MANAGER_CONTEXT* manager_ = nullptr;
    std::vector<uint8_t> block_;
    int celsius_ = 25;
};

// After convergence every chain of 20 seeded units per family emits within
// 1 dB of its target on every channel of the list, at 25 and 70 degrees,
// with either generation of factory data.
TEST_F(TxPowerTest, TheLoopBringsEveryChainWithinOneDecibel) {
    for (dev::Family f : {dev::Family::VLN84, dev::Family::VLNA4, dev::Family::SXK})
        for (int gen : {2, 1})
            for (uint64_t unit = 1; unit <= 20; ++unit) {
                SCOPED_TRACE(testing::Message() << dev::family_info(f).name << " gen " << gen << " unit " << unit);
                ASSERT_TRUE(startUnit(f, unit, gen));
                EXPECT_LE(worstOverChannels(f), 1.0);
            }
}

// What the loop cannot make up for: no calibration data (the defaults),
// the records of two chains swapped, generation-2 data read as generation 1;
// and without temperature compensation the hot unit is further off.
TEST_F(TxPowerTest, WrongDataIsMeasurablyWorse) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> edit;
        double atLeast;
    };
    const Case cases[] = {
        {"no calibration data", [](std::vector<uint8_t>& b) { b[0] = 0; }, 3.0},
        {"chains 0 and 1 swapped",
         [](std::vector<uint8_t>& b) {
             std::swap_ranges(b.begin() + 4, b.begin() + 4 + 7 * 28, b.begin() + 4 + 7 * 28);
         },
         2.0},
        {"generation 2 read as generation 1", [](std::vector<uint8_t>& b) { b[0] = 3; }, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double worst = 0;
        for (uint64_t unit = 1; unit <= 5; ++unit) {
            ASSERT_TRUE(startUnit(dev::Family::VLN84, unit, 2, c.edit));
            worst = std::max(worst, worstOverChannels(dev::Family::VLN84));
        }
        EXPECT_GE(worst, c.atLeast);
    }
    double on = 0, off = 0;
    for (uint64_t unit = 1; unit <= 5; ++unit) {
        ASSERT_TRUE(startUnit(dev::Family::VLN84, unit));
        on = std::max(on, worstOverChannels(dev::Family::VLN84, true));
        ASSERT_TRUE(startUnit(dev::Family::VLN84, unit));
        ctx()->controlFlags |= TXPWR_FLAG_NO_TEMP_COMP;
        off = std::max(off, worstOverChannels(dev::Family::VLN84, true));
    }
    EXPECT_GT(off, on);
}

// ---- The model's arithmetic on a context of its own ------------------------------------------------

namespace {

struct BareTxPower {
    BareTxPower() : c(std::make_unique<VLN_TX_POWER_CONTEXT>()) {
        std::memset(c.get(), 0, sizeof *c);
        c->firstChain = 0;
        c->lastChain = 2;
        c->controlFlags = TXPWR_FLAG_ACTIVE;
        slot.slotPrivate = c.get();
        resetVlnTxPowCalibData(c.get());
    }
    // Chain 0's interpolated points: index, power (quarter dB), normalised reading and power.
    void points(const std::array<int, 6>& index, const std::array<int, 6>& power, const std::array<int, 6>& vdet) {
        for (int p = 0; p < 6; ++p) {
            c->interpolated[0].index[p] = static_cast<UCHAR>(index[p]);
            c->interpolated[0].power[p] = power[p];
            c->interpolated[0].vdet[p] = vdet[p];
            c->normalisedPower[0][p] = power[p];
        }
    }
    std::unique_ptr<VLN_TX_POWER_CONTEXT> c;
    MCALIB_SLOT slot{};
};

}  // namespace

// The limiter: the first correction of a cycle is not limited, each next is
// at most one step smaller than the one before, two single-step reversals
// end at the better of the two settings.
TEST(TxPowerLoop, TheStepLimiter) {
    struct Case {
        const char* what;
        LONG last;
        int correction, oscillations;
        LONG nowGap, lastGap;  // |expected - measured| of this and of the last correction
        int step, oscillationsAfter;
    };
    const Case cases[] = {
        {"first correction", VLN_NO_CORRECTION, -7, 0, 0, 0, -7, 0},
        {"capped one below the last", -4, -9, 0, 0, 0, -3, 0},
        {"smaller than the cap", -7, 5, 0, 0, 0, 5, 0},
        {"after a single step: one step", 1, 5, 0, 0, 0, 1, 0},
        {"first reversal counts", 1, -3, 0, 0, 0, -1, 1},
        {"second reversal, now better: stay", -1, 2, 1, 1, 3, 0, 2},
        {"second reversal, before better: back", -1, 2, 1, 3, 1, 1, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        BareTxPower b;
        b.c->lastCorrection[0] = k.last;
        b.c->oscillations[0] = k.oscillations;
        b.c->lastExpectedVdet[0] = 100;
        b.c->lastMeasuredVdet[0] = 100 + k.lastGap;
        TX_POWER_MEASUREMENT m{};
        m.correction[0] = static_cast<int8_t>(k.correction);
        m.expectedVdet[0] = 50;
        m.vdet[0] = 50 + k.nowGap;
        txPowerLimitCorrectionStep(&m, b.c.get(), 0);
        EXPECT_EQ(m.correction[0], k.step);
        EXPECT_EQ(b.c->oscillations[0], k.oscillationsAfter);
    }
}

// Target to index: a target on a point's normalised power is that point's
// index; between points the 19-bit interpolation; every normalised power 0
// fails (the index would be left unset); two equal powers around it fail.
TEST(TxPowerLoop, TargetToIndex) {
    BareTxPower b;
    TX_POWER_CORRECTION_ENTRY e{1, 0, 5180};
    b.points({40, 30, 24, 18, 12, 4}, {20, 40, 52, 64, 76, 90}, {240, 230, 210, 180, 140, 90});
    LONG index = -1;
    ASSERT_EQ(vlnGetVlnCorrectionClosestPowerIndex(&b.slot, 26, &e, 0, 0, &index), 1u);  // 52 quarter dB
    EXPECT_EQ(index, 24);
    ASSERT_EQ(vlnGetVlnCorrectionClosestPowerIndex(&b.slot, 29, &e, 0, 0, &index), 1u);  // 58: midway 24..18
    EXPECT_EQ(index, 21);
    // The temperature moves the normalised target: 25 degrees x -4 / 32 = -3 (truncated) quarter dB.
    b.c->interpolated[0].powerCoefficient = -4;
    ASSERT_EQ(vlnGetVlnCorrectionClosestPowerIndex(&b.slot, 26, &e, 0, 25, &index), 1u);  // 55
    EXPECT_EQ(index, 23);  // 24 + (55 - 52) x -6 / 12 = 22.5, rounded half up
    BareTxPower zero;
    index = 77;
    EXPECT_EQ(vlnGetVlnCorrectionClosestPowerIndex(&zero.slot, 26, &e, 0, 0, &index), 0u);
    EXPECT_EQ(index, 77);
    b.points({40, 30, 24, 18, 12, 4}, {20, 20, 52, 64, 76, 90}, {240, 230, 210, 180, 140, 90});
    b.c->interpolated[0].powerCoefficient = 0;
    EXPECT_EQ(vlnGetVlnCorrectionClosestPowerIndex(&b.slot, 5, &e, 0, 0, &index), 0u);  // below points 0 and 1, equal
}

// Reading to measured power: between the points that bracket it, a reading
// below every point's on the segment of points 4 and 5; the temperature is
// signed (below 0 the normalisation goes the other way) and the products wide.
TEST(TxPowerLoop, ReadingToMeasuredPower) {
    BareTxPower b;
    b.points({40, 30, 24, 18, 12, 4}, {20, 40, 52, 64, 76, 90}, {240, 230, 210, 180, 140, 90});
    struct Case {
        const char* what;
        LONG vdet, temperature;
        int k26;
        LONG power;  // half dB
    };
    const Case cases[] = {
        {"on point 3", 180, 0, 0, 32},
        {"between points 3 and 4", 160, 0, 0, 35},
        {"below every point: points 4 and 5", 60, 0, 0, 49},
        {"above every point: points 0 and 1", 250, 0, 0, 0},
        {"minus 20 degrees", 160, -20, -32, 36},   // d = 160 - 5 = 155
        {"plus 40 degrees", 160, 40, -32, 33},     // d = 160 + 10 = 170
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        b.c->temperature = k.temperature;
        b.c->interpolated[0].vdetCoefficient = static_cast<int8_t>(k.k26);
        LONG p = -999;
        vlnVlnFindMeasuredPower(b.c.get(), 0, k.vdet, &p);
        EXPECT_EQ(p, k.power);
    }
}
