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
#include "common/fp/flowmemoryallocator.h"
#include "common/mib/mib.h"
#include "common/mib/mibchtbl.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmaccalibration/mmaccaltxpower.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "mmac/mmacspectrum/mspctrm.h"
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
        if (badBandEdge_) p.band_edge[0] = 0xFF;  // not valid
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
        const int frames = converge(channel);
        mostFrames_ = std::max(mostFrames_, frames == 0 ? 99 : frames);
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

    MIB_CH_CURRENT_INFO* info(uint16_t channel) {
        MIB_CH_CURRENT_INFO* i = nullptr;
        EXPECT_EQ(mibChTlbGetChannelCurrentInfo(mib()->chTbl, static_cast<ULONG>(bandOf(channel)),
                                                static_cast<UCHAR>(channel), &i),
                  STATUS_SUCCESS);
        return i;
    }
    VLN_TX_POWER_RECORD* record(uint16_t channel, ULONG chain, ULONG k) { return vlnRecord(info(channel), chain, k); }
    size_t commands(uint8_t id) {
        size_t n = 0;
        for (const auto& c : device().command_log()) n += c.id == id;
        return n;
    }
    // An OID request through its event; the handler's status.
    NTSTATUS oid(ULONG event, USHORT method, void* buffer, ULONG length, ULONG* done = nullptr, ULONG* needed = nullptr) {
        ULONG d = 0, n = 0;
        OID_REQUEST_BLOCK b{};
        b.buffer = buffer;
        b.length = length;
        b.bytesDone = done != nullptr ? done : &d;
        b.bytesNeeded = needed != nullptr ? needed : &n;
        b.requestType = method;
        const NTSTATUS s = fpStartFlowWithEvent(fp(), event, FP_EVENT_SYNC, &b, sizeof b);
        sim::advance(kSettle);
        return s;
    }
    // Chain 0's gains for an index on a channel, by the gain table.
    std::pair<UCHAR, UCHAR> gains(LONG index, uint16_t channel) {
        UCHAR r = 0, d = 0;
        vlnPowerIndexToGains(index, static_cast<ULONG>(bandOf(channel)), ctx()->familyCode, &r, &d);
        return {r, d};
    }

    MCALIB_MANAGER_CONTEXT* manager_ = nullptr;
    std::vector<uint8_t> block_;
    int celsius_ = 25;
    bool badBandEdge_ = false;
    int mostFrames_ = 0;  // the longest cycle seen by errorAfterLoop, in TX completes (99: not ended)
};

// After convergence every chain of 20 seeded units per family emits within
// 1 dB of its target on every channel of the list, at 25 and 70 degrees,
// with either generation of factory data; every cycle ends.
TEST_F(TxPowerTest, TheLoopBringsEveryChainWithinOneDecibel) {
    for (dev::Family f : {dev::Family::VLN84, dev::Family::VLNA4, dev::Family::SXK})
        for (int gen : {2, 1})
            for (uint64_t unit = 1; unit <= 20; ++unit) {
                SCOPED_TRACE(testing::Message() << dev::family_info(f).name << " gen " << gen << " unit " << unit);
                ASSERT_TRUE(startUnit(f, unit, gen));
                EXPECT_LE(worstOverChannels(f), 1.0);
            }
    EXPECT_LT(mostFrames_, 99);  // every cycle ended (round limit, or a compensation's restart)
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

// The gain table by family code and band, and the index clamp (the Sorik
// radio's 5 GHz floor of 4 outside test-tool calibration).
TEST(TxPowerLoop, GainsAndClamp) {
    struct Case {
        ULONG code, band;
        LONG index;
        UCHAR radio, dsp;
    };
    for (const Case k : {Case{0x84, 0, -3, 59, 110}, Case{0x84, 1, 5, 58, 104}, Case{0x84, 0, 83, 0, 92},
                         Case{0x84, 0, 90, 0, 92}, Case{0x94, 0, 7, 3, 104}, Case{0x94, 1, 0, 0, 248},
                         Case{0x94, 1, 15, 0, 104}, Case{0x94, 1, 17, 1, 104}, Case{0x94, 1, 95, 32, 104}}) {
        SCOPED_TRACE(testing::Message() << std::hex << k.code << " band " << k.band << " index " << std::dec << k.index);
        UCHAR r = 0xEE, d = 0xEE;
        vlnPowerIndexToGains(k.index, k.band, k.code, &r, &d);
        EXPECT_EQ(r, k.radio);
        EXPECT_EQ(d, k.dsp);
    }
    BareTxPower b;
    b.c->familyCode = VLN_FAMILY_CODE_SXK;
    b.c->currentBand = VLN_BAND_52;
    EXPECT_EQ(vlnClampPowerIndex(b.c.get(), 1), 4);
    b.c->controlFlags |= TXPWR_FLAG_SV_CALIB;
    EXPECT_EQ(vlnClampPowerIndex(b.c.get(), 1), 1);
    b.c->currentBand = VLN_BAND_24;
    b.c->controlFlags = 0;
    EXPECT_EQ(vlnClampPowerIndex(b.c.get(), 1), 1);
    EXPECT_EQ(vlnClampPowerIndex(b.c.get(), -2), 0);
    EXPECT_EQ(vlnClampPowerIndex(b.c.get(), 84), 83);
}

// Generation 1: the power-to-detector table from the polynomial, a dip
// flattened (its readings gone from the detector-to-power table) and kept
// inside the 40 entries; the nearest filled entry, the lower reading first.
TEST(TxPowerLoop, TheGenerationOneTables) {
    BareTxPower b;
    b.c->lastChain = 0;
    // reading(x) = 250 - 8 x (x in dB): falling with the power, 40 steps of 4 counts per half dB.
    LONGLONG* k = b.c->gen1Accumulators[0];
    k[0] = k[1] = k[2] = 0;
    k[3] = -8LL << 20;
    k[4] = 250LL << 20;
    mcalibVlnBuildVpTable(b.c.get());
    EXPECT_EQ(b.c->lowestTableIndex[0], 1);
    EXPECT_EQ(b.c->powerToVdet[0][0], 246);   // 0.5 dB
    EXPECT_EQ(b.c->powerToVdet[0][39], 90);   // 20 dB
    EXPECT_EQ(b.c->vdetToPower[0][90], 40);
    LONG p = 0;
    origVlnFindMeasuredPower(b.c.get(), 0, 92, &p);  // 90 and 94 are 2 away: the lower first
    EXPECT_EQ(p, 40);
    origVlnFindMeasuredPower(b.c.get(), 0, 93, &p);  // 94 is nearer
    EXPECT_EQ(p, 39);
    // A model that turns at low power (the reading falls again below 2 dB):
    // reading(x) = 200 + 20 x - 3 x^2 peaks at 3.3 dB.
    k[2] = -3LL << 20;
    k[3] = 20LL << 20;
    k[4] = 200LL << 20;
    mcalibVlnBuildVpTable(b.c.get());
    for (ULONG n = 1; n < VLN_VP_TABLE; ++n)
        EXPECT_GE(b.c->powerToVdet[0][n - 1], b.c->powerToVdet[0][n]) << n;  // flattened: never rising with the power
    EXPECT_EQ(b.c->vdetToPower[0][b.c->powerToVdet[0][0]] == 1, false);  // the dip's readings are not filed
}

// The temperature correction of generation 1: (calibration - T) x 11 / 100,
// none under the no-compensation mark.
TEST(TxPowerLoop, GenerationOneTemperature) {
    BareTxPower b;
    VLN_GEN1_GROUP g{};
    g.calibTemperature = 28;
    EXPECT_EQ(correctPowerIndexByTemperature(b.c.get(), &g, 70), -4);  // -42 x 11 / 100 = -4.62
    EXPECT_EQ(correctPowerIndexByTemperature(b.c.get(), &g, 0), 3);
    b.c->controlFlags |= TXPWR_FLAG_NO_TEMP_COMP;
    EXPECT_EQ(correctPowerIndexByTemperature(b.c.get(), &g, 70), 0);
}

// ---- The operations on the model -------------------------------------------------------------------

// Generation 1 rebuilds its tables when the die has moved 5 degrees since
// the last rebuild, not at 4; the rebuilt table follows the temperature.
TEST_F(TxPowerTest, GenerationOneRebuildsAtFiveDegrees) {
    ASSERT_TRUE(startUnit(dev::Family::VLN84, 7, 1));
    setCelsius(25);
    rxon(kAway);
    rxon(36);  // a channel change forces the next rebuild
    frame(36);
    // Later rounds on the same channel: a power change of it sends a table.
    int max = 12;
    auto roundAt = [&](int celsius) {
        setCelsius(celsius);
        info(36)->rest[0] = static_cast<UCHAR>(max++);
        VLN_POWER_CHANGE change{36, {}, 1, 0};
        ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_CHANNEL_POWER_CHANGE, FP_EVENT_SYNC, &change, sizeof change),
                  STATUS_SUCCESS);
        sim::advance(kSettle);
        ASSERT_NE(ctx()->controlFlags & TXPWR_FLAG_TABLE_SENT, 0u);
        frame(36);
    };
    roundAt(25);
    ASSERT_EQ(ctx()->gen1Temperature, 25);
    std::vector<USHORT> at25(ctx()->powerToVdet[0], ctx()->powerToVdet[0] + VLN_VP_TABLE);
    roundAt(29);
    EXPECT_EQ(ctx()->gen1Temperature, 25);
    roundAt(30);
    EXPECT_EQ(ctx()->gen1Temperature, 30);
    EXPECT_NE(std::vector<USHORT>(ctx()->powerToVdet[0], ctx()->powerToVdet[0] + VLN_VP_TABLE), at25);
}


// The group check: a group whose maximum is below 20 dBm invalidates the
// block unless it is not calibrated (channel 0); an EEPROM calibration
// channel outside its band does too. The defaults (59, and 67 at positions
// 24 and 25) leave index and target as they were.
TEST_F(TxPowerTest, TheCalibrationBlockChecks) {
    constexpr size_t kGroup1 = 4 + 28 * 1;  // chain 0, group 1
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> edit;
        bool valid;
    };
    const Case cases[] = {
        {"as measured", nullptr, true},
        {"maximum 39, calibrated", [](std::vector<uint8_t>& b) { b[kGroup1 + 24] = 39; }, false},
        {"maximum 39, channel 0", [](std::vector<uint8_t>& b) { b[kGroup1 + 24] = 39, b[kGroup1 + 25] = 0; }, true},
        {"2.4 GHz group on channel 255", [](std::vector<uint8_t>& b) { b[4 + 25] = 255; }, false},
        {"2.4 GHz group on channel 36", [](std::vector<uint8_t>& b) { b[4 + 25] = 36; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(startUnit(dev::Family::VLN84, 1, 2, c.edit));
        EXPECT_EQ(ctx()->calibDataValid, c.valid ? 1 : 0);
    }
    const VLN_TX_POWER_RECORD before = *record(6, 1, 0);
    ASSERT_EQ(vlnTxPowerCalibUpdateChannelDefaults(manager_->slots[CALIB_SLOT_TX_POWER]), STATUS_SUCCESS);
    const auto defaults = gains(59, 6), low = gains(67, 6);
    for (ULONG chain = 0; chain < 3; ++chain) {
        EXPECT_EQ(record(6, chain, 0)->radioGain, defaults.first);
        EXPECT_EQ(record(6, chain, 0)->dspGain, defaults.second);
        EXPECT_EQ(record(6, chain, 25)->radioGain, low.first);
        EXPECT_EQ(record(6, chain, 25)->dspGain, low.second);
    }
    EXPECT_EQ(record(6, 1, 0)->index, before.index);
    EXPECT_EQ(record(6, 1, 0)->target, before.target);
}

// Positions 24 and 25 run 8 steps below the index of their target; the
// band-edge block limits 2.4 GHz channels 1-13 only while it is valid.
TEST_F(TxPowerTest, LowRatePositionsAndTheBandEdge) {
    ASSERT_TRUE(startUnit(dev::Family::VLN84, 2));
    rxon(1);
    // Position 24 has the back-offs of position 0, 25 those of position 8.
    for (ULONG chain = 0; chain < 3; ++chain) {
        EXPECT_EQ(record(36, chain, 24)->baseIndex, vlnClampPowerIndex(ctx(), record(36, chain, 0)->baseIndex + 8));
        EXPECT_EQ(record(36, chain, 25)->baseIndex, vlnClampPowerIndex(ctx(), record(36, chain, 8)->baseIndex + 8));
    }
    const auto edge = device().tx_power().band_edge_block();
    const int unlimited = std::min(2 * static_cast<int8_t>(info(1)->rest[0]) - kRateBackoff[0],
                                   groupMax(1, 0) - kSaturationBackoff[0]);
    ASSERT_GT(unlimited, 2 * edge[1]);  // the edge limits channel 1 of this unit
    EXPECT_EQ(record(1, 0, 0)->target, 2 * edge[1]);
    EXPECT_EQ(record(1, 0, 24)->target, unlimited);  // not at the low rates
    // A band-edge block whose first byte is 0xFF is not valid: no limit.
    badBandEdge_ = true;
    ASSERT_TRUE(startUnit(dev::Family::VLN84, 2));
    EXPECT_EQ(record(1, 0, 0)->target, unlimited);
}

// An RXON for the channel in use sends only its power table (no cycle
// starts); a power change for another channel rewrites that channel's
// records, sends nothing and leaves the TX power ordinals.
TEST_F(TxPowerTest, RxonAndPowerChangeOfTheChannelInUse) {
    ASSERT_TRUE(startUnit(dev::Family::VLN84, 3));
    rxon(36);
    ASSERT_NE(converge(36), 0);
    const size_t before = commands(HC_TX_POWER_TABLE);
    // An RXON cut before its channel is refused whole: no table goes out.
    RXON_CMD cut = rxonFor(36);
    fpStartFlowWithEvent(fp(), MMAC_EV_RX_ON_SENT, FP_EVENT_SYNC, &cut, offsetof(RXON_CMD, channel));
    sim::advance(kSettle);
    EXPECT_EQ(commands(HC_TX_POWER_TABLE), before);
    rxon(36);
    EXPECT_EQ(commands(HC_TX_POWER_TABLE), before + 1);
    EXPECT_EQ(ctx()->controlFlags & TXPWR_FLAG_TABLE_SENT, 0u);
    const ULONG current = ordinal(MIB_ORD_TX_POWER_CURRENT), limit = ordinal(MIB_ORD_TX_POWER_HW_LIMIT);
    info(11)->rest[0] = 10;  // channel 11's maximum falls to 10 dBm
    VLN_POWER_CHANGE change{11, {}, 0, 0};
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_CHANNEL_POWER_CHANGE, FP_EVENT_SYNC, &change, sizeof change), STATUS_SUCCESS);
    sim::advance(kSettle);
    EXPECT_EQ(record(11, 0, 0)->target, 20);
    EXPECT_EQ(commands(HC_TX_POWER_TABLE), before + 1);
    EXPECT_EQ(ordinal(MIB_ORD_TX_POWER_CURRENT), current);
    EXPECT_EQ(ordinal(MIB_ORD_TX_POWER_HW_LIMIT), limit);
    // The channel in use: its table goes out at once and a cycle starts.
    info(36)->rest[0] = 12;
    change = {36, {}, 1, 0};
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_CHANNEL_POWER_CHANGE, FP_EVENT_SYNC, &change, sizeof change), STATUS_SUCCESS);
    sim::advance(kSettle);
    EXPECT_EQ(commands(HC_TX_POWER_TABLE), before + 2);
    EXPECT_EQ(ordinal(MIB_ORD_TX_POWER_CURRENT), 12u);
    EXPECT_NE(ctx()->controlFlags & TXPWR_FLAG_TABLE_SENT, 0u);
}

// A country's new limits reach every channel in one flow, and flow memory
// comes back only when the flow ends: the changes of all the channels fit the
// flow's first pool, and the channel in use still sends its table.
TEST_F(TxPowerTest, APowerChangeOfEveryChannelInOneFlow) {
    ASSERT_TRUE(startUnit(dev::Family::VLN84, 3));
    rxon(36);
    ASSERT_NE(converge(36), 0);
    const size_t before = commands(HC_TX_POWER_TABLE);
    CURRENT_FLOW* flow = cfConstruct(fp());
    ASSERT_NE(flow, nullptr);
    int changes = 0;
    for (ULONG band : {0u, 1u})
        for (ULONG channel = 1; channel <= 165; ++channel) {
            MIB_CH_CURRENT_INFO* i = nullptr;
            if (mibChTlbGetChannelCurrentInfo(mib()->chTbl, band, static_cast<UCHAR>(channel), &i) != STATUS_SUCCESS ||
                i == nullptr || channel == 36)
                continue;
            i->rest[0] = 10;
            VLN_POWER_CHANGE change{static_cast<UCHAR>(channel), {}, band, 0};
            // A channel the radio has no calibration entry for is refused.
            changes += onChannelVlnPowerChange(manager_->slots[CALIB_SLOT_TX_POWER], flow, &change) == STATUS_SUCCESS;
        }
    info(36)->rest[0] = 12;
    VLN_POWER_CHANGE change{36, {}, 1, 0};
    EXPECT_EQ(onChannelVlnPowerChange(manager_->slots[CALIB_SLOT_TX_POWER], flow, &change), STATUS_SUCCESS);
    EXPECT_GT(changes, 30);
    EXPECT_EQ(flow->memory->pool->next, nullptr);
    cfDestruct(flow);
    sim::advance(kSettle);
    EXPECT_EQ(commands(HC_TX_POWER_TABLE), before + 1);
    EXPECT_EQ(ordinal(MIB_ORD_TX_POWER_CURRENT), 12u);
}

// The loop's states on readings the test writes: a chain without a reading
// waits and comes back; a measurement at positions 24-25, past 25, or at a
// target below 10 dBm is not used; a reading that never matches gives up at
// the sixth unfinished round; a finished cycle reports its round count.
TEST_F(TxPowerTest, TheLoopsStates) {
    ASSERT_TRUE(startUnit(dev::Family::VLN84, 4));
    rxon(kAway);
    rxon(36);
    const auto measured = device().tx_power().transmit(1, 36, kRate6M, kFrameBytes, celsius_);
    auto words = measured.words;
    words[2] = 0;
    complete(words, measured.rate_byte);
    EXPECT_EQ(ctx()->chainState[2], TXPWR_CHAIN_NO_READING);
    ASSERT_NE(converge(36), 0);
    EXPECT_EQ(ctx()->chainState[2], TXPWR_CHAIN_ACTIVE);  // back, then the cycle reset it
    // Not used: the flag clears, nothing else happens.
    struct Unused {
        const char* what;
        uint8_t rateByte;
        int target0;
    };
    for (const Unused u : {Unused{"position 24", 24 << 1 | 1, -1}, Unused{"position 25", 25 << 1 | 1, -1},
                           Unused{"position 40", 40 << 1 | 1, -1}, Unused{"target 19", 1, 19}}) {
        SCOPED_TRACE(u.what);
        rxon(kAway);
        rxon(36);
        if (u.target0 >= 0) record(36, 0, 0)->target = static_cast<int8_t>(u.target0);
        const size_t tables = commands(HC_TX_POWER_TABLE);
        const auto statuses = successes().size();
        complete(measured.words, u.rateByte);
        EXPECT_EQ(ctx()->controlFlags & TXPWR_FLAG_TABLE_SENT, 0u);
        EXPECT_EQ(commands(HC_TX_POWER_TABLE), tables);
        EXPECT_EQ(successes().size(), statuses);
    }
    // A chain that reads far too much power, round after round.
    rxon(kAway);
    rxon(36);
    const uint32_t hot = static_cast<uint32_t>(-(200 << 12)) & 0xFFFFFF;  // reading 55
    for (int round = 1; round <= 5; ++round) {
        complete({hot, hot, hot}, 1);
        EXPECT_EQ(ctx()->chainState[0], TXPWR_CHAIN_ACTIVE) << round;
    }
    complete({hot, hot, hot}, 1);
    for (ULONG chain = 0; chain < 3; ++chain) EXPECT_EQ(ctx()->chainState[chain], TXPWR_CHAIN_GAVE_UP);
    const auto statuses = successes().size();
    complete({hot, hot, hot}, 1);
    ASSERT_EQ(successes().size(), statuses + 1);
    EXPECT_EQ(successes().back(), 6);
}

// The test tool's OIDs: the control's 8 bytes (7: 8 needed, 0xC0010014), its
// query, modes 1 and 2; the activation's 4 bytes, its methods, refused
// outside calibration (0xC0010011) and for a value other than 1
// (0xC0010015); an activation sends the main table and the report holds what
// the table carries.
TEST_F(TxPowerTest, TheTestToolsOids) {
    ASSERT_TRUE(startUnit(dev::Family::VLN84, 5));
    rxon(36);
    ULONG control[2] = {1, 1}, done = 0, needed = 0;
    EXPECT_EQ(oid(MMAC_EV_OID_SV_TX_PWR_CALIB_CONTROL, ZELVO_DEC_SET, control, 7, &done, &needed), TXPWR_STATUS_BUFFER_SHORT);
    EXPECT_EQ(needed, 8u);
    EXPECT_EQ(oid(MMAC_EV_OID_SV_TX_PWR_CALIB_CONTROL, ZELVO_DEC_SET, control, 8, &done), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->controlFlags & (TXPWR_FLAG_SV_CALIB | TXPWR_FLAG_ACTIVE | TXPWR_FLAG_SV_FIXED),
              TXPWR_FLAG_SV_CALIB | TXPWR_FLAG_ACTIVE | TXPWR_FLAG_SV_FIXED);
    EXPECT_EQ(record(36, 0, 3)->target, 2 * static_cast<int8_t>(info(36)->rest[0]));  // no back-off in mode 1
    ULONG query[2] = {};
    EXPECT_EQ(oid(MMAC_EV_OID_SV_TX_PWR_CALIB_CONTROL, ZELVO_DEC_GET, query, 8, &done), STATUS_SUCCESS);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(query[0], 1u);
    control[1] = 2;
    EXPECT_EQ(oid(MMAC_EV_OID_SV_TX_PWR_CALIB_CONTROL, ZELVO_DEC_SET, control, 8), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->controlFlags & (TXPWR_FLAG_SV_FIXED | TXPWR_FLAG_SV_MODE2), TXPWR_FLAG_SV_MODE2);
    ULONG value = 1;
    EXPECT_EQ(oid(MMAC_EV_OID_SV_TX_PWR_CALIB_ACTIVATE, ZELVO_DEC_SET, &value, 3, &done, &needed), TXPWR_STATUS_BUFFER_SHORT);
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(oid(MMAC_EV_OID_SV_TX_PWR_CALIB_ACTIVATE, ZELVO_DEC_GET, &value, 4), static_cast<NTSTATUS>(0xC00000BB));
    value = 2;
    EXPECT_EQ(oid(MMAC_EV_OID_SV_TX_PWR_CALIB_ACTIVATE, ZELVO_DEC_SET, &value, 4), TXPWR_STATUS_BAD_VALUE);
    value = 1;
    const size_t tables = commands(HC_TX_POWER_TABLE);
    EXPECT_EQ(oid(MMAC_EV_OID_SV_TX_PWR_CALIB_ACTIVATE, ZELVO_DEC_SET, &value, 4), STATUS_SUCCESS);
    EXPECT_EQ(commands(HC_TX_POWER_TABLE), tables + 1);
    VLN_REPORT report{};
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VORD_TX_POWER_CALIB_REPORT, sizeof report, &report), STATUS_SUCCESS);
    EXPECT_EQ(report.mode, 2);
    EXPECT_EQ(report.channel, 36);
    EXPECT_EQ(report.band, 1);
    const auto& table = device().tx_power().table();
    ASSERT_TRUE(table.has_value());
    for (int k = 0; k < 26; ++k)
        for (int chain = 0; chain < 3; ++chain) {
            EXPECT_EQ(report.positions[k].chains[chain].radioGain, table->radio[k][chain]) << k << " " << chain;
            EXPECT_EQ(report.positions[k].chains[chain].dspGain, table->dsp[k][chain]) << k << " " << chain;
        }
    control[0] = 0;
    EXPECT_EQ(oid(MMAC_EV_OID_SV_TX_PWR_CALIB_CONTROL, ZELVO_DEC_SET, control, 8), STATUS_SUCCESS);
    EXPECT_EQ(oid(MMAC_EV_OID_SV_TX_PWR_CALIB_ACTIVATE, ZELVO_DEC_SET, &value, 4), TXPWR_STATUS_NOT_CALIBRATING);
}

// The wake-on-WLAN table as the firmware decoded it: twice the channel
// maximum, the eight levels, and per level and rate the gains of the index
// moved by how far the level lies below the rate's target; the capability
// query refuses a record number past the last chain's.
TEST_F(TxPowerTest, TheWakeOnWlanTableAndTheCapabilityQuery) {
    ASSERT_TRUE(startUnit(dev::Family::VLN84, 6));
    // The table is for the channel in use when the suspend starts (the
    // connection service re-sends its RXON first).
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_WOW_CONFIG, FP_EVENT_SYNC, nullptr, 0), STATUS_SUCCESS);
    sim::advance(kSettle);
    const auto& wow = device().tx_power().wow_table();
    ASSERT_TRUE(wow.has_value());
    ASSERT_EQ(wow->size(), 208u);
    const auto ch = static_cast<uint16_t>(ctx()->currentChannel);
    const int max = static_cast<int8_t>(info(ch)->rest[0]);
    EXPECT_EQ((*wow)[0] | (*wow)[1] << 8, 2 * max);
    EXPECT_EQ((*wow)[6] | (*wow)[7] << 8, 0);  // generation 2
    for (int e = 0; e < 8; ++e) {
        EXPECT_EQ((*wow)[8 + e], 4 * (e + 1));
        for (int r = 0; r < 12; ++r) {
            const VLN_TX_POWER_RECORD* rec = record(ch, 0, static_cast<ULONG>(r));
            const auto g = gains(vlnClampPowerIndex(ctx(), rec->index + rec->target - std::min(2 * max, 4 * (e + 1))), ch);
            EXPECT_EQ((*wow)[16 + 24 * e + 2 * r], g.first) << e << " " << r;
            EXPECT_EQ((*wow)[16 + 24 * e + 2 * r + 1], g.second) << e << " " << r;
        }
    }
    VLN_GET_POWER_REQUEST q{};
    q.band = 1;
    q.channel = 36;
    q.record = 33 + 5;  // chain 1, position 5
    ULONG done = 0;
    EXPECT_EQ(oid(MMAC_EV_GET_CHANNEL_POWER_CAPABILITY, ZELVO_DEC_GET, &q, sizeof q, &done), STATUS_SUCCESS);
    EXPECT_EQ(q.radioGain, record(36, 1, 5)->radioGain);
    EXPECT_EQ(q.dspGain, record(36, 1, 5)->dspGain);
    q.record = 99;
    EXPECT_EQ(oid(MMAC_EV_GET_CHANNEL_POWER_CAPABILITY, ZELVO_DEC_GET, &q, sizeof q), TXPWR_STATUS_BAD_VALUE);
}
