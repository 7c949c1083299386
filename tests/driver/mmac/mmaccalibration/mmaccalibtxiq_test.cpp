// The TX IQ calibration of the engine families on the adapter model: the
// image rejection the model's quadrature modulators show after a run, at
// the calibrated channels and the rest of their band, against the same
// units uncalibrated and with corrections gone wrong.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "mmac/mmaccalibration/mmaccalibtxiq.h"
#include "sim/registry.h"
#include "support/lower_mac_fixture.h"

namespace {

constexpr ULONG kTxIqOnly = 1u << CALIB_SLOT_TX_IQ;
constexpr dev::Family kEngineFamilies[] = {dev::Family::LNQ, dev::Family::DORSEL, dev::Family::SXK,
                                           dev::Family::FRV, dev::Family::VLN84, dev::Family::VLNA4};
const std::vector<uint16_t> kChannels24 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
const std::vector<uint16_t> kChannels5 = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112,
                                          116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165};

}  // namespace

class CalibTxIqTest : public LowerMacTest {
protected:
    // Brings the lower MAC up with only the TX IQ slot calibrating, on a unit of its own.
    bool start(dev::Family f, uint64_t seed, ULONG mask = kTxIqOnly) {
        board(f);
        device().set_unit_seed(seed);
        sim::registry_set_integer(handle(), "CalibrationActive", mask);
        if (init() != STATUS_SUCCESS) return false;
        return run_until_setup_complete();
    }
    MCALIB_MANAGER_CONTEXT* manager() {
        return reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), MCALIB_NAME));
    }
    std::vector<unsigned> chains() {
        std::vector<unsigned> v;
        for (unsigned c = 0; c < 3; ++c)
            if (device().tx_chain_present(c)) v.push_back(c);
        return v;
    }
    // The calibrated (channel, chain) of the family.
    std::vector<std::pair<uint16_t, unsigned>> calibrated(dev::Family f) {
        std::vector<std::pair<uint16_t, unsigned>> v;
        for (uint16_t ch : device().txiq_channels()) {
            if (f == dev::Family::FRV && ch != 7) continue;
            for (unsigned c : chains())
                if (std::find(v.begin(), v.end(), std::make_pair(ch, c)) == v.end()) v.emplace_back(ch, c);
        }
        return v;
    }
    double irr_with(uint16_t channel, unsigned chain, const dev::TxIqCorrection& c) {
        const dev::Band band = dev::band_of_channel(channel);
        return device().rf_unit().txiq.image_rejection(chain, band, dev::rf_channel_mhz(band, channel), c);
    }
};

// After the run every calibrated (channel, chain) rejects the image by 40
// dBc and the band's other channels by 35; the same units uncalibrated lie
// at 20-33 dBc; the run's corrections gone wrong (the phase correction's
// sign flipped, two chains' fields swapped, the 2.4 GHz pair used at 5 GHz)
// leave the image at the level of no calibration, below 30 dBc on the
// typical unit.
TEST_F(CalibTxIqTest, ImageRejectionOnTwentyUnitsPerFamily) {
    std::vector<double> uncalibrated, flipped, swapped, crossed;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (const dev::Family f : kEngineFamilies) {
        for (uint64_t unit = 1; unit <= 20; ++unit) {
            SCOPED_TRACE(std::string(dev::family_info(f).name) + " unit " + std::to_string(unit));
            stop();
            standins::reset();
            hmacup::reset();
            ASSERT_TRUE(start(f, 0x7100 + unit));
            double worst = 200, flip = 200, swap = 200, cross = 200;
            for (const auto& [ch, c] : calibrated(f)) {
                const auto pair = device().txiq_applied(ch, c);
                ASSERT_TRUE(pair.has_value()) << ch << "/" << c;
                EXPECT_GE(device().tx_image_rejection(ch, c), 40.0) << "channel " << ch << " chain " << c;
                worst = std::min(worst, irr_with(ch, c, dev::TxIqCorrection{}));
                flip = std::min(flip, irr_with(ch, c, {-pair->phase, pair->gain}));
                const unsigned other = (c + 1) % 3;
                if (device().tx_chain_present(other)) swap = std::min(swap, irr_with(ch, c, *device().txiq_applied(ch, other)));
                if (ch > 14) cross = std::min(cross, irr_with(ch, c, *device().txiq_applied(7, c)));
                for (uint16_t near : ch > 14 ? kChannels5 : kChannels24)
                    EXPECT_GE(device().tx_image_rejection(near, c), 35.0) << "channel " << near << " chain " << c
                                                                          << " (calibrated " << ch << ")";
            }
            EXPECT_GE(worst, 20.0);
            uncalibrated.push_back(worst);
            // A single calibrated entry (Feravo) cannot show a wrong pair reliably.
            if (calibrated(f).size() < 2) continue;
            for (auto [v, kind] : {std::pair{flip, &flipped}, std::pair{swap, &swapped}, std::pair{cross, &crossed}}) {
                if (v != 200) kind->push_back(v);
            }
        }
    }
    EXPECT_LE(median(uncalibrated), 33.0);
    EXPECT_LT(median(flipped), 30.0);
    EXPECT_LT(median(swapped), 30.0);
    EXPECT_LT(median(crossed), 30.0);
}
