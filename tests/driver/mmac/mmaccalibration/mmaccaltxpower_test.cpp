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
        block_ = a.tx_power().factory_block(gen);
        if (edit) edit(block_);
        p.txpower_block = block_;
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
