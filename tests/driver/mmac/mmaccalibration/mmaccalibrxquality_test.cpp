// The receiver's calibrations measured on seeded units of the adapter model,
// associated with an access point beaconing on the air and statistics each
// beacon: the antenna status equals the antennas connected, the gain codes
// halve the chains' noise imbalance (the codes' opposite sign would widen
// it), and the false alarms come into the sensitivity's band.
#include <cmath>

#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaccalibration/mmaccalibrx.h"
#include "mmac/mmacrx/mmacrx.h"
#include "air/accesspoint.h"
#include "air/medium.h"
#include "support/connection_fixture.h"

namespace {

constexpr ULONG kQualitySlots = 1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_CHAIN_NOISE | 1u << CALIB_SLOT_SENSITIVITY;
constexpr unsigned kQualityUnits = 20;
constexpr uint64_t kBeaconUs = 102400;

// The spread of the connected chains' noise around chain A, in dB.
double qualityImbalance(const dev::RfReceiver& r, uint8_t connected) {
    double worst = 0;
    for (unsigned c = 1; c < dev::RfReceiver::kChains; ++c)
        if (connected >> c & 1) worst = std::fmax(worst, std::fabs(r.noise_db(c) - r.noise_db(0)));
    return worst;
}

}  // namespace

class CalibRxQualityTest : public ConnectionTest {
protected:
    // One unit: seeded, `connected` antennas, associated for `periods` beacons.
    void associate(dev::Family f, uint64_t seed, uint8_t connected, unsigned periods) {
        start(f, {{"CalibrationActive", kQualitySlots}});
        device().set_unit_seed(seed);
        // The network's access point beacons on the air each 100 TU.
        device().attach_air(&medium_);
        ap_ = std::make_unique<air::AccessPoint>(medium_, air::ApConfig{});
        ap_->start();
        // The upper MAC takes back each beacon indicated.
        hmacup::onReceive = [](PVOID array) {
            for (PACKET_NODE* n = packetQueueGetHead(static_cast<PACKET_QUEUE*>(array)); n != nullptr; n = n->next)
                reinterpret_cast<MMAC_RX_PACKET_HEAD*>(n)->result->done = 1;
        };
        device().receiver().set_connected(connected);
        setup();
        // The rates at the thresholds the receiver starts with.
        initialOfdm_ = device().receiver().ofdm_false_alarm_rate(kBeaconUs);
        initialCck_ = device().receiver().cck_false_alarm_rate(kBeaconUs);
        beacon::Spec spec;
        connect(spec);
        sim::advance_us(periods * kBeaconUs);
    }
    void TearDown() override {
        detach();
        ConnectionTest::TearDown();
    }
    void detach() {
        if (!ap_) return;
        hmacup::onReceive = nullptr;
        device().attach_air(nullptr);
        ap_.reset();
    }
    MCALIB_MANAGER_CONTEXT* manager() {
        return reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), MCALIB_NAME));
    }
    double initialOfdm_ = 0, initialCck_ = 0;
    air::Medium medium_{7};
    std::unique_ptr<air::AccessPoint> ap_;
};

TEST_F(CalibRxQualityTest, ChainNoiseOnSeededUnits) {
    for (const dev::Family f : {dev::Family::VLN84, dev::Family::DORSEL, dev::Family::VLNA4}) {
        SCOPED_TRACE(dev::family_info(f).name);
        double before = 0, after = 0, flipped = 0;
        for (unsigned u = 0; u < kQualityUnits; ++u) {
            SCOPED_TRACE(u);
            const bool three = f != dev::Family::VLNA4;
            // Every third unit has no antenna on chain B.
            const uint8_t all = three ? 0x7 : 0x3;
            const uint8_t connected = u % 3 == 2 ? static_cast<uint8_t>(all & ~0x2) : all;
            detach();
            stop();
            associate(f, 0x1000 + u, connected, 20);
            CHAIN_NOISE_STATE* st = mcalibChainNoiseState(manager());
            ASSERT_NE(st, nullptr);
            ASSERT_EQ(st->state, CHAIN_NOISE_DONE);
            // 0xA4 forces chain B on (with an event-log entry).
            const ULONG want = f == dev::Family::VLNA4 ? 0x3 : connected;
            EXPECT_EQ(ordinal(MIB_ORD_ANTENNA_STATUS), want);
            dev::RfReceiver& r = device().receiver();
            after += qualityImbalance(r, connected);
            for (unsigned c = 1; c < 3; ++c) r.set_gain_code(c, 0);
            before += qualityImbalance(r, connected);
            for (unsigned c = 1; c < 3; ++c) r.set_gain_code(c, static_cast<uint8_t>(st->gainCode[c] ^ 4));
            flipped += qualityImbalance(r, connected);
        }
        EXPECT_LE(after, before / 2);
        EXPECT_GT(flipped, before);
    }
}

// OFDM's thresholds move both ways each period; CCK's come down at once
// from too many but rise back only on a change in the silence or after 100
// periods of too few, so only its upper bound is reached within the run.
TEST_F(CalibRxQualityTest, FalseAlarmsComeIntoTheBand) {
    // The band: count x 204800 between time x 5 and time x 50.
    const double low = kBeaconUs * 5.0 / 204800, high = kBeaconUs * 50.0 / 204800;
    for (unsigned u = 0; u < kQualityUnits; ++u) {
        SCOPED_TRACE(u);
        detach();
        stop();
        associate(dev::Family::VLN84, 0x2000 + u, 0x7, 40);
        dev::RfReceiver& r = device().receiver();
        ASSERT_TRUE(r.sensitivity().has_value());
        EXPECT_GT(initialCck_, high);
        EXPECT_GE(r.ofdm_false_alarm_rate(kBeaconUs), low);
        EXPECT_LE(r.ofdm_false_alarm_rate(kBeaconUs), high);
        EXPECT_LE(r.cck_false_alarm_rate(kBeaconUs), high);
        SENSITIVITY_STATE* st = mcalibSensitivityState(manager());
        ASSERT_NE(st, nullptr);
        EXPECT_EQ((*r.sensitivity())[6], st->ofdmAutoCorrA);
        EXPECT_GE(st->cckAutoCorr, 125u);
        EXPECT_LE(st->cckAutoCorr, 200u);
    }
}

// A burst of interference raises the OFDM rate far above the band; the
// thresholds follow it (both rates at most the band's top within 20 periods)
// and, once it has passed, OFDM's come down into the band again.
TEST_F(CalibRxQualityTest, FalseAlarmsAfterABurst) {
    const double low = kBeaconUs * 5.0 / 204800, high = kBeaconUs * 50.0 / 204800;
    for (unsigned u = 0; u < 5; ++u) {
        SCOPED_TRACE(u);
        detach();
        stop();
        associate(dev::Family::VLN84, 0x3000 + u, 0x7, 40);
        dev::RfReceiver& r = device().receiver();
        r.set_interference(true);
        EXPECT_GT(r.ofdm_false_alarm_rate(kBeaconUs), high);
        sim::advance_us(20 * kBeaconUs);
        EXPECT_LE(r.ofdm_false_alarm_rate(kBeaconUs), high);
        EXPECT_LE(r.cck_false_alarm_rate(kBeaconUs), high);
        r.set_interference(false);
        EXPECT_LT(r.ofdm_false_alarm_rate(kBeaconUs), low);
        sim::advance_us(20 * kBeaconUs);
        EXPECT_GE(r.ofdm_false_alarm_rate(kBeaconUs), low);
        EXPECT_LE(r.ofdm_false_alarm_rate(kBeaconUs), high);
    }
}
