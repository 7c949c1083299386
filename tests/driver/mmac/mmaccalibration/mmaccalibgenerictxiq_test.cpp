// The generic framework's TX IQ calibration on the adapter model: the image
// rejection the model's modulator shows with the pairs the run sent, the
// run's shape in the commands it sends, and its ends.
#include <algorithm>
#include <functional>
#include <string>
#include <cstring>
#include <vector>

#include "device/bytes.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "sim/registry.h"
#include "support/lower_mac_fixture.h"

namespace {

constexpr ULONG kGenTxIqOnly = 1u << CALIB_SLOT_TX_IQ;
constexpr uint8_t kGenHcWriteMib = 0x22, kGenHcReadMib = 0x23, kGenHcTune = 0x9A, kGenHcCalibration = 0xB0;
const std::vector<uint16_t> kGenChannels24 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
const std::vector<uint16_t> kGenChannels5 = {184, 188, 192, 196, 36,  40,  44,  48,  52,  56,  60,  64, 100, 104,
                                             108, 112, 116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165};
const std::vector<uint16_t> kGenGroupChannels = {7, 196, 48, 116, 149};

}  // namespace

class CalibGenericTxIqTest : public LowerMacTest {
protected:
    // The words and registers the run changes and must give back, with their values before it.
    struct Saved {
        uint8_t space;
        uint16_t id;  // a radio register when space is 0xFF
        uint32_t value;
    };
    std::vector<Saved> saved_;
    bool start(uint64_t seed, std::function<void()> before = {}) {
        stop();
        standins::reset();
        hmacup::reset();
        board(dev::Family::QNL);
        device().set_unit_seed(seed);
        saved_.clear();
        for (uint16_t id : {0xD217, 0xD218, 0xD23D, 0xD23C, 0xD208, 0xD209, 0xD20A, 0xD206, 0x903E, 0xD200, 0xD205})
            saved_.push_back({0, id, device().calib_mib(0, id)});
        for (uint16_t id : {0x0000, 0x0001}) saved_.push_back({2, id, device().calib_mib(2, id)});
        for (uint16_t r : {0x00, 0x01, 0x03}) saved_.push_back({0xFF, r, device().radio_reg8(static_cast<uint8_t>(r))});
        if (before) before();
        sim::registry_set_integer(handle(), "CalibrationActive", kGenTxIqOnly);
        if (init() != STATUS_SUCCESS) return false;
        return run_until_setup_complete();
    }
    MCALIB_MANAGER_CONTEXT* manager() {
        return reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), MCALIB_NAME));
    }
    ULONG ordinal(ULONG n) {
        ULONG v = 0;
        mibOrdTblGet(manager()->ordTbl, n, &v);
        return v;
    }
    // What the run left changed of the saved state (the pair and mode words
    // are the calibration's own and stay as the run left them).
    std::vector<std::string> changed() {
        std::vector<std::string> v;
        for (const Saved& w : saved_) {
            if (w.space == 0 && (w.id == 0xD206 || w.id == 0x903E || w.id == 0xD200 || w.id == 0xD205)) continue;
            const uint32_t now = w.space == 0xFF ? device().radio_reg8(static_cast<uint8_t>(w.id)) : device().calib_mib(w.space, w.id);
            if (now != w.value) v.push_back(std::to_string(w.space) + ":" + std::to_string(w.id));
        }
        return v;
    }
    std::vector<dev::Adapter::Command> sent(uint8_t id) {
        std::vector<dev::Adapter::Command> v;
        for (const auto& c : device().command_log())
            if (c.id == id) v.push_back(c);
        return v;
    }
};


// Over seeded units every group channel and every channel of its band
// rejects the image by 35 dB after the run, and the group channels by 8 dB
// more than the same unit uncalibrated; the pair with both signs wrong is
// 6 dB worse than the pair sent.
TEST_F(CalibGenericTxIqTest, ImageRejectionOverSeededUnits) {
    for (uint64_t unit = 1; unit <= 8; ++unit) {
        SCOPED_TRACE("unit " + std::to_string(unit));
        ASSERT_TRUE(start(0x7800 + unit));
        ASSERT_EQ(device().generic_txiq_pairs().size(), 20u);
        for (uint16_t ch : kGenGroupChannels) {
            const auto pair = device().generic_txiq_applied(ch);
            ASSERT_TRUE(pair.has_value());
            const double irr = device().generic_tx_image_rejection(ch);
            EXPECT_GE(irr, 35.0) << ch;
            EXPECT_GE(irr, device().generic_tx_image_rejection(ch, 0, 128) + 8.0) << ch;
            EXPECT_LE(device().generic_tx_image_rejection(ch, -pair->first, 256 - pair->second), irr - 6.0) << ch;
        }
        for (const auto* band : {&kGenChannels24, &kGenChannels5})
            for (uint16_t ch : *band) EXPECT_GE(device().generic_tx_image_rejection(ch), 35.0) << ch;
        EXPECT_TRUE(changed().empty());
    }
}

// The run: the five tunes in order (2.4 GHz channel 7 first), 5 groups x 2
// passes x 8 measurements in modes 1, 2, 1, 2, 3, 4, 3, 4, each of five
// exchanges; the test set-up written once; the 24-byte result.
TEST_F(CalibGenericTxIqTest, TheShapeOfTheRun) {
    ASSERT_TRUE(start(0x7811));
    EXPECT_EQ(manager()->state, MCALIB_STATE_DONE);
    std::vector<std::pair<uint16_t, uint16_t>> tunes;
    for (const auto& c : sent(kGenHcTune)) tunes.emplace_back(dev::le16(c.payload.data()), dev::le16(c.payload.data() + 2));
    EXPECT_EQ(tunes, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 7}, {0, 196}, {0, 48}, {0, 116}, {0, 149}}));
    std::vector<uint16_t> modes;
    size_t setups = 0;
    for (const auto& c : sent(kGenHcWriteMib)) {
        const uint16_t id = dev::le16(c.payload.data() + 4), v = dev::le16(c.payload.data() + 6);
        if (id == 0xD200) modes.push_back(v);
        if (id == 0xD217 && v == 1) ++setups;
    }
    ASSERT_EQ(modes.size(), 80u);
    for (size_t k = 0; k < modes.size(); ++k) EXPECT_EQ(modes[k], (std::vector<uint16_t>{3, 5, 3, 5, 7, 9, 7, 9})[k % 8]) << k;
    EXPECT_EQ(setups, 1u);  // later groups keep the set-up, only their band's is written
    size_t reads = 0;
    for (const auto& c : sent(kGenHcReadMib)) reads += dev::le16(c.payload.data() + 4) >> 8 == 0x90;
    EXPECT_EQ(reads, 80u * 4);
    const auto results = sent(kGenHcCalibration);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].payload.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(results[0].payload.begin(), results[0].payload.begin() + 4),
              (std::vector<uint8_t>{3, 0, 0, 0}));
    for (ULONG g = 0; g < 5; ++g) {
        EXPECT_EQ(static_cast<int16_t>(dev::le16(results[0].payload.data() + 4 + 4 * g)), static_cast<int32_t>(ordinal(1158 + g)));
        EXPECT_EQ(static_cast<int16_t>(dev::le16(results[0].payload.data() + 6 + 4 * g)), static_cast<int32_t>(ordinal(1164 + g)));
    }
    EXPECT_TRUE(changed().empty());
}

// Readings given in place of the physics: every measurement reads the same,
// so D+ = D- (taken as D- + 1) and every estimate steps the value by -s;
// the values carry from group to group. X at 0x7E7961 is negative, at
// 0x7E7960 positive (the last power kept).
TEST_F(CalibGenericTxIqTest, EqualDifferencesAndTheSignPoint) {
    struct Case {
        int32_t x;
        ULONG power;
    };
    for (const Case c : {Case{0x7E7961, 16777216u - 0x7E7961}, Case{0x7E7960, 0x7E7960}}) {
        SCOPED_TRACE(c.x);
        ASSERT_TRUE(start(0x7812, [&] {
            device().set_loopback_readbacks(std::deque<std::pair<int32_t, int32_t>>(80, {c.x, 0}));
        }));
        EXPECT_EQ(ordinal(1169), c.power);
        const auto results = sent(kGenHcCalibration);
        ASSERT_EQ(results.size(), 1u);
        for (int g = 0; g < 5; ++g) {
            EXPECT_EQ(static_cast<int16_t>(dev::le16(results[0].payload.data() + 4 + 4 * g)), -20 * (g + 1)) << g;
            EXPECT_EQ(static_cast<int16_t>(dev::le16(results[0].payload.data() + 6 + 4 * g)), 128 - 20 * (g + 1)) << g;
        }
    }
}

// A reading refused in the middle of the first measurement (status byte 0)
// ends the slot as failed with nothing left waiting, and the radio's state
// is back as before the run. The run's 10th to 12th MIB reads are those of
// 0x9001, 0x9002 and 0x9003 (after the nine reads of the saved state).
TEST_F(CalibGenericTxIqTest, ARefusedReadingFailsAndRestores) {
    for (const int nth : {10, 11, 12}) {
        SCOPED_TRACE(nth);
        int reads = 0;
        ASSERT_TRUE(start(0x7813, [&] {
            device().set_calib_answer_filter([&](uint8_t id, std::vector<uint8_t>& answer, uint8_t&) {
                if (id == kGenHcReadMib && ++reads == nth && !answer.empty()) answer.back() = 0;
            });
        }));
        // The cycle ended (abandoned, the slot left due), not waiting.
        EXPECT_EQ(manager()->state, MCALIB_STATE_IDLE);
        EXPECT_EQ(manager()->due[CALIB_SLOT_TX_IQ], 1);
        EXPECT_EQ(device().loopback_measurements(), 1u);
        EXPECT_TRUE(sent(kGenHcCalibration).empty());
        EXPECT_TRUE(changed().empty());
    }
}

// A requested run (the diagnostic start) after the start-up run: tuned to
// the RXON channel only, its passes there, the current pair reported for
// all five groups; the radio state it restores is the one saved by the first run after service start.
TEST_F(CalibGenericTxIqTest, ARequestedRunCalibratesTheRxonChannel) {
    ASSERT_TRUE(start(0x7814));
    MCALIB_MANAGER_CONTEXT* m = manager();
    ASSERT_EQ(m->state, MCALIB_STATE_DONE);
    // The state found now differs from the first run's: a later restore must not take it.
    device().set_calib_mib(0, 0xD218, 0x1234);
    RXON_CMD rxon{};
    rxon.channel = 40;  // 5 GHz: band bit clear
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON_SENT, sizeof rxon, &rxon), STATUS_SUCCESS);
    const size_t from = device().command_log().size();
    const uint64_t measured = device().loopback_measurements();
    UCHAR due[MCALIB_SV_START_BYTES_GENERIC] = {};
    OID_REQUEST_BLOCK block{};
    block.buffer = due;
    block.length = sizeof due;
    m->due[CALIB_SLOT_TX_IQ] = 1;
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_SV_CALIB_START, FP_EVENT_SYNC, &block, sizeof block), STATUS_SUCCESS);
    sim::run_until([&] { return m->state == MCALIB_STATE_DONE && m->due[CALIB_SLOT_TX_IQ] == 0; }, 1000);
    ASSERT_EQ(m->due[CALIB_SLOT_TX_IQ], 0);
    EXPECT_EQ(device().loopback_measurements() - measured, 16u);
    std::vector<std::pair<uint16_t, uint16_t>> tunes;
    const dev::Adapter::Command* result = nullptr;
    const auto& log = device().command_log();
    for (size_t k = from; k < log.size(); ++k) {
        if (log[k].id == kGenHcTune) tunes.emplace_back(dev::le16(log[k].payload.data()), dev::le16(log[k].payload.data() + 2));
        if (log[k].id == kGenHcCalibration) result = &log[k];
    }
    EXPECT_EQ(tunes, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 40}}));
    ASSERT_NE(result, nullptr);
    for (ULONG g = 0; g < 5; ++g) {
        EXPECT_EQ(static_cast<int16_t>(dev::le16(result->payload.data() + 4 + 4 * g)), static_cast<int32_t>(ordinal(1157)));
        EXPECT_EQ(static_cast<int16_t>(dev::le16(result->payload.data() + 6 + 4 * g)), static_cast<int32_t>(ordinal(1163)));
    }
    EXPECT_GE(device().generic_tx_image_rejection(40, static_cast<int16_t>(ordinal(1157)), static_cast<int16_t>(ordinal(1163))), 35.0);
    EXPECT_EQ(device().calib_mib(0, 0xD218), saved_[1].value);
}

// The resume kinds but recalibration enter at the restore: no tune and no
// measurement, the saved state written back and the stored pairs sent
// again as they were; kind 1 starts over at step 0. The slot is entered as
// the manager's wait completion does, one step on.
TEST_F(CalibGenericTxIqTest, ResumeKindsReSendOrRecalibrate) {
    for (const ULONG kind : {MCALIB_CYCLE_RESET, MCALIB_CYCLE_RECAL, MCALIB_CYCLE_SUSPEND, MCALIB_CYCLE_ABORTED}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(start(0x7815));
        MCALIB_MANAGER_CONTEXT* m = manager();
        MCALIB_SLOT* slot = m->slots[CALIB_SLOT_TX_IQ];
        const auto first = sent(kGenHcCalibration);
        ASSERT_EQ(first.size(), 1u);
        mcalibSetResumeSteps(m, kind);
        ASSERT_EQ(slot->step, kind == MCALIB_CYCLE_RECAL ? 0u : 25u);
        if (kind == MCALIB_CYCLE_RECAL) continue;  // a full run, as at start-up
        // The radio state changed since: the restore must put the saved one back.
        device().set_calib_mib(0, 0xD217, 0x4321);
        const uint64_t measured = device().loopback_measurements();
        const size_t tunes = sent(kGenHcTune).size();
        std::memset(m->due, 0, MCALIB_SLOT_COUNT);
        m->due[CALIB_SLOT_TX_IQ] = 1;
        m->state = MCALIB_STATE_RUNNING;
        --slot->step;
        ULONG id = CALIB_SLOT_TX_IQ;
        fpStartFlowWithEvent(fp(), MMAC_EV_CALIB_WAIT, FP_EVENT_SYNC, &id, sizeof id);
        sim::run_until([&] { return m->due[CALIB_SLOT_TX_IQ] == 0; }, 1000);
        ASSERT_EQ(m->due[CALIB_SLOT_TX_IQ], 0);
        const auto again = sent(kGenHcCalibration);
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(device().loopback_measurements(), measured);
        EXPECT_EQ(sent(kGenHcTune).size(), tunes);
        EXPECT_EQ(again[1].payload, first[0].payload);
        EXPECT_TRUE(changed().empty());
    }
}
