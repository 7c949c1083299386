// The receiver's calibrations on the adapter model: the firmware-run
// calibration with its saved result (re-sent on the next cycle, refused by
// another unit), the unanswered and short cases; the chain-noise rules (codes,
// strongest and connected chains, the forced chain); the sensitivity table
// (initial values, sent once, a restarted counter); the host-driven RX IQ
// layouts; missed beacons.
#include <cstring>
#include <vector>

#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaccalibration/mmaccalibrx.h"
#include "sim/registry.h"
#include "support/lower_mac_fixture.h"
#include "tesk/teskrun.h"

namespace {

std::vector<std::vector<uint8_t>> g_rxComplete;
NTSTATUS rxRecordComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    const auto* p = static_cast<const uint8_t*>(e->payload);
    g_rxComplete.push_back(p != nullptr ? std::vector<uint8_t>(p, p + e->length) : std::vector<uint8_t>{});
    return STATUS_SUCCESS;
}

constexpr uint8_t kUcode = 0x65, kCalibration = 0xB0, kSensitivity = 0xA8;

}  // namespace

class CalibRxTest : public LowerMacTest {
protected:
    void SetUp() override {
        LowerMacTest::SetUp();
        g_rxComplete.clear();
    }
    bool start(dev::Family f, ULONG mask, ULONG ucode = 0) {
        board(f);
        sim::registry_set_integer(handle(), "CalibrationActive", mask);
        sim::registry_set_integer(handle(), "CalibrationActiveUcode", ucode);
        if (init() != STATUS_SUCCESS) return false;
        fpRegisterEvent(fp(), MMAC_EV_NIC_CALIBRATION_COMPLETE, fpGetNumOfRegisteredServices(fp()), rxRecordComplete);
        return run_until_setup_complete();
    }
    MCALIB_MANAGER_CONTEXT* manager() {
        return reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), MCALIB_NAME));
    }
    std::vector<dev::Adapter::Command> sent(uint8_t id) {
        std::vector<dev::Adapter::Command> v;
        for (const auto& c : device().command_log())
            if (c.id == id) v.push_back(c);
        return v;
    }
    // The RXON the lower MAC last sent: associated or not, on a channel.
    void rxonSent(bool associated, USHORT channel = 6, bool band24 = true) {
        UCHAR r[MCALIB_RXON_SENT_BYTES] = {};
        const ULONG flags = band24 ? MCALIB_RXON_FLAG_BAND24 : 0, filter = associated ? MCALIB_RXON_FILTER_ASSOCIATED : 0;
        std::memcpy(r + MCALIB_RXON_FLAGS_AT, &flags, 4);
        std::memcpy(r + MCALIB_RXON_FILTER_AT, &filter, 4);
        std::memcpy(r + MCALIB_RXON_CHANNEL_AT, &channel, 2);
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON_SENT, sizeof r, r), STATUS_SUCCESS);
    }
    NTSTATUS post(ULONG id, PVOID payload = nullptr, ULONG length = 0) {
        return fpStartFlowWithEvent(fp(), id, FP_EVENT_SYNC, payload, length);
    }
    // Runs `f` in a flow of the lower MAC (a handler of an otherwise unused event).
    template <typename F>
    NTSTATUS inFlow(F f) {
        static F* body;
        body = &f;
        fpRegisterEvent(fp(), MMAC_EV_OID_UCODE_NMI, 1, [](SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
            return (*body)(flow);
        });
        const NTSTATUS s = post(MMAC_EV_OID_UCODE_NMI);
        fpUnregisterEvent(fp(), MMAC_EV_OID_UCODE_NMI, 1);
        return s;
    }
};

// Dorsel with CalibrationActiveUcode 1: the 92-byte command at the cycle's
// end, 40 ms of firmware time, its 3964-byte result kept whole; the next cycle
// re-sends it (0xB0) instead of calibrating, and the firmware takes it back.
TEST_F(CalibRxTest, TheFirmwareRunResultIsSavedAndResent) {
    ASSERT_TRUE(start(dev::Family::DORSEL, 1u << CALIB_SLOT_TX_POWER, 1));
    MCALIB_MANAGER_CONTEXT* m = manager();
    const auto ucode = sent(kUcode);
    ASSERT_EQ(ucode.size(), 1u);
    ASSERT_EQ(ucode[0].payload.size(), 92u);
    std::vector<uint8_t> want(92, 0);
    for (int i = 0; i < 4; ++i) want[i] = 0xFF;
    want[4] = want[8] = 1;
    want[40] = 1;
    EXPECT_EQ(ucode[0].payload, want);
    EXPECT_EQ(m->ucodeResultsSaved, 1u);
    ASSERT_EQ(g_rxComplete.size(), 1u);
    const std::vector<uint8_t> result = device().receiver().ucode_result();
    ASSERT_NE(m->ucodeResult[0].buffer, nullptr);
    EXPECT_EQ(0, std::memcmp(m->ucodeResult[0].buffer, result.data(), result.size()));
    // The next cycle's firmware-run step: the result goes back, no new calibration.
    const UCHAR coex[2] = {MCALIB_COEX_RELEASE_RF, 0};
    ASSERT_EQ(post(MMAC_EV_UCODE_CALIBRATION, const_cast<UCHAR*>(coex), 2), STATUS_SUCCESS);
    sim::advance(10);
    EXPECT_EQ(sent(kUcode).size(), 1u);
    const auto back = sent(kCalibration);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.back().payload, result);
    EXPECT_TRUE(device().receiver().restored());
    EXPECT_EQ(g_rxComplete.size(), 2u);
    // Another unit's state is not restored.
    device().set_unit_seed(0x1234);
    ASSERT_EQ(post(MMAC_EV_UCODE_CALIBRATION, const_cast<UCHAR*>(coex), 2), STATUS_SUCCESS);
    sim::advance(10);
    EXPECT_FALSE(device().receiver().restored());
    // A kind-3 reset forgets the result.
    ASSERT_EQ(post(MMAC_EV_RESET_INIT), STATUS_SUCCESS);
    const MMAC_RESET_INFO reset{3, 4, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset), STATUS_SUCCESS);
    post(MMAC_EV_NIC_CALIBRATION_RF_ACTIVE);
    EXPECT_EQ(m->ucodeResultsSaved, 0u);
}

// What ends the step without a result: 0x100 (nothing to run), a command the
// firmware never answers (the watchdog's whole time), a result too short to
// be one (refused, nothing kept) and a complete without a result (ignored).
TEST_F(CalibRxTest, TheFirmwareRunStepEndsWithoutAResult) {
    ASSERT_TRUE(start(dev::Family::DORSEL, 1u << CALIB_SLOT_TX_POWER, MCALIB_UCODE_SKIP_ALL));
    EXPECT_TRUE(sent(kUcode).empty());
    EXPECT_EQ(g_rxComplete.size(), 1u);
    stop();
    g_rxComplete.clear();

    board(dev::Family::DORSEL).refuse_command(kUcode);
    sim::registry_set_integer(handle(), "CalibrationActive", 1u << CALIB_SLOT_TX_POWER);
    sim::registry_set_integer(handle(), "CalibrationActiveUcode", 1);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    fpRegisterEvent(fp(), MMAC_EV_NIC_CALIBRATION_COMPLETE, fpGetNumOfRegisteredServices(fp()), rxRecordComplete);
    ASSERT_TRUE(sim::run_until([&] { return !sent(kUcode).empty(); }, 2000));
    const uint64_t from = sim::now();
    ASSERT_TRUE(sim::run_until([&] { return !g_rxComplete.empty(); }, 4000));
    const uint64_t ms = (sim::now() - from) / 10000;
    EXPECT_GE(ms, 2400u);
    EXPECT_LE(ms, 2600u);
    MCALIB_MANAGER_CONTEXT* m = manager();
    EXPECT_EQ(m->ucodeResultsSaved, 0u);
    EXPECT_TRUE(run_until_setup_complete());

    g_rxComplete.clear();
    std::vector<uint8_t> shortResult(100, 0);
    shortResult[0] = MCALIB_UCODE_RESULT_TYPE_SAVED;
    shortResult[1] = 0xEE;
    device().notify(NTFY_CALIBRATION_RESULT, shortResult);
    sim::advance(10);
    EXPECT_EQ(static_cast<const UCHAR*>(m->ucodeResult[0].buffer)[1], 0);
    m->ucodeResultReceived = 0;
    device().notify(NTFY_CALIBRATION_COMPLETE, std::vector<uint8_t>(4, 0));
    sim::advance(10);
    EXPECT_TRUE(g_rxComplete.empty());
}

TEST_F(CalibRxTest, TheAnalogBlockAndMissedBeacons) {
    ASSERT_TRUE(start(dev::Family::VLN84, 1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_SENSITIVITY));
    MCALIB_MANAGER_CONTEXT* m = manager();
    for (const auto& [n, bytes] : {std::pair<UCHAR, size_t>{24, 50}, {25, 0}, {0, 0}}) {
        SCOPED_TRACE(int(n));
        UCHAR block[MCALIB_ANALOG_MIB_BYTES] = {n};
        ASSERT_EQ(teskExWriteEeprom(m->tesk, MCALIB_ANALOG_MIB_AT, sizeof block, block), STATUS_SUCCESS);
        const size_t before = sent(HC_ANALOG_MIB).size();
        const NTSTATUS s = inFlow([&](CURRENT_FLOW* flow) { return mcalibOverrideAnalogMib(m, flow); });
        sim::advance(10);
        EXPECT_EQ(s, n == 25 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        const auto all = sent(HC_ANALOG_MIB);
        EXPECT_EQ(all.size() - before, bytes != 0 ? 1u : 0u);
        if (bytes != 0) EXPECT_EQ(all.back().payload.size(), bytes);
    }
    // 5 missed beacons change nothing; 6 restart the sensitivity (its table goes out again).
    rxonSent(false);
    SENSITIVITY_STATE* st = mcalibSensitivityState(m);
    ASSERT_NE(st, nullptr);
    st->cckAutoCorr = 180;
    for (const auto& [missed, restarted] : {std::pair<uint32_t, bool>{5, false}, {6, true}}) {
        std::vector<uint8_t> n(4, 0);
        std::memcpy(n.data(), &missed, 4);
        device().notify(NTFY_MISSED_BEACONS, n);
        sim::advance(10);
        EXPECT_EQ(st->cckAutoCorr == 125, restarted) << missed;
    }
}

// The 3-bit sign-magnitude codes of a noise difference.
TEST(CalibChainNoiseCodes, SignMagnitude) {
    const std::pair<LONG, UCHAR> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {-1, 5}, {-2, 6}, {-5, 7}};
    for (const auto& [d, code] : cases) EXPECT_EQ(mcalibChainNoiseCode(d), code) << d;
}

// A Velnor evaluation on hand-made records: the strongest chain (A/B ties
// keep A, C ties take C), 15 below connected and 16 below not, the records
// that do not count, the forced chain of 0xA4 with its event-log entry.
TEST_F(CalibRxTest, ChainNoiseEvaluation) {
    struct Case {
        dev::Family family;
        uint8_t signal[3];
        ULONG mask;
    };
    const Case cases[] = {
        {dev::Family::VLN84, {60, 60, 40}, 0x3},  // A/B tie: A strongest, C 20 below
        {dev::Family::VLN84, {60, 45, 60}, 0x7},  // C ties the maximum; B 15 below
        {dev::Family::VLN84, {60, 44, 60}, 0x5},  // B 16 below
        {dev::Family::VLNA4, {60, 30, 60}, 0x3},  // 0xA4: never C; B forced on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(dev::family_info(c.family).name);
        stop();
        ASSERT_TRUE(start(c.family, 1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_CHAIN_NOISE));
        MCALIB_MANAGER_CONTEXT* m = manager();
        CHAIN_NOISE_STATE* st = mcalibChainNoiseState(m);
        ASSERT_NE(st, nullptr);
        st->detectOnly = 1;
        st->state = CHAIN_NOISE_COLLECTING;
        rxonSent(true, 6);
        ULONG record[MCALIB_STATS_WORDS] = {};
        record[MCALIB_STAT_FLAGS] = 6u << 16 | MCALIB_STAT_BAND_BIT;
        record[MCALIB_STAT_VALID] = 1;
        for (int i = 0; i < 3; ++i) record[MCALIB_STAT_SIGNAL + i] = c.signal[i];
        NTSTATUS s = STATUS_SUCCESS;
        // Ignored: word 53 zero, another channel.
        ULONG ignored[MCALIB_STATS_WORDS];
        std::memcpy(ignored, record, sizeof record);
        ignored[MCALIB_STAT_VALID] = 0;
        inFlow([&](CURRENT_FLOW* flow) { return vlnChainNoiseHandleStatCommand(m, flow, ignored); });
        ignored[MCALIB_STAT_VALID] = 1;
        ignored[MCALIB_STAT_FLAGS] = 11u << 16;
        inFlow([&](CURRENT_FLOW* flow) { return vlnChainNoiseHandleStatCommand(m, flow, ignored); });
        EXPECT_EQ(st->sampleCount, 0);
        for (int k = 0; k < CHAIN_NOISE_SAMPLES; ++k)
            s |= inFlow([&](CURRENT_FLOW* flow) { return vlnChainNoiseHandleStatCommand(m, flow, record); });
        EXPECT_EQ(s, STATUS_SUCCESS);
        EXPECT_EQ(st->state, CHAIN_NOISE_DONE);
        EXPECT_EQ(ordinal(MIB_ORD_ANTENNA_STATUS), c.mask);
        // Detect-only touches no register.
        for (const auto& cmd : device().command_log()) EXPECT_NE(cmd.id, HC_RADIO_REG);
    }
}

// Sensitivity on Velnor: the initial table (0x94 B 105/220), a period with
// nothing new sends nothing, a restarted counter counts its new value.
TEST_F(CalibRxTest, SensitivityTable) {
    for (const auto& [family, b, b2] : {std::tuple{dev::Family::VLN84, 120, 240}, {dev::Family::SXK, 105, 220}}) {
        SCOPED_TRACE(dev::family_info(family).name);
        stop();
        ASSERT_TRUE(start(family, 1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_SENSITIVITY));
        MCALIB_MANAGER_CONTEXT* m = manager();
        rxonSent(false);
        ASSERT_EQ(inFlow([&](CURRENT_FLOW* flow) { return mcalibVlnInitSensitivity(m, flow); }), STATUS_SUCCESS);
        sim::advance(10);
        auto tables = sent(kSensitivity);
        ASSERT_EQ(tables.size(), 1u);
        const std::vector<uint8_t>& t = tables[0].payload;
        auto word = [&](int i) { return t[2 * i] | t[2 * i + 1] << 8; };
        const int want[12] = {1, 95, 95, b, b2, 170, 90, 170, 190, 390, 125, 62};
        for (int i = 0; i < 12; ++i) EXPECT_EQ(word(i), want[i]) << i;
        // In range: the first period after the reset follows a "too many"
        // state (the reset's 0), so the CCK energy threshold drops by 8 once;
        // identical periods after it send nothing.
        rxonSent(true);
        ULONG record[MCALIB_STATS_WORDS] = {};
        record[MCALIB_STAT_VALID] = 1;
        record[MCALIB_STAT_PERIOD] = 102400;  // 100 TU in microseconds
        for (int i = 0; i < 3; ++i) record[MCALIB_STAT_ENERGY + i] = 40;
        size_t afterFirst = 0;
        for (int k = 0; k < 4; ++k) {
            record[MCALIB_STAT_OFDM_ERR1] += 12;  // 12 x 204800 inside [5, 50] x 102400
            record[MCALIB_STAT_CCK_ERR1] += 12;
            inFlow([&](CURRENT_FLOW* flow) { return mcalibVlnSensitivityHandleStatCommand(m, flow, record); });
            sim::advance(10);
            if (k == 0) afterFirst = sent(kSensitivity).size();
        }
        EXPECT_EQ(afterFirst, 2u);
        EXPECT_EQ(sent(kSensitivity).size(), afterFirst);
        EXPECT_EQ(word(1), 95);
        auto last = sent(kSensitivity).back().payload;
        EXPECT_EQ(last[2] | last[3] << 8, 87);
        // A counter restarted at 3: three, not a wrap: too few, A lowered only to its floor 90.
        SENSITIVITY_STATE* st = mcalibSensitivityState(m);
        record[MCALIB_STAT_OFDM_ERR1] = 3;
        inFlow([&](CURRENT_FLOW* flow) { return mcalibVlnSensitivityHandleStatCommand(m, flow, record); });
        EXPECT_EQ(st->prevOfdmErr1, 3u);
        EXPECT_EQ(st->ofdmAutoCorrA, 90u);
        EXPECT_EQ(st->ofdmAutoCorrB, static_cast<ULONG>(b == 105 ? 105 : 120));
        // Word 54 = 0 changes nothing.
        record[MCALIB_STAT_PERIOD] = 0;
        EXPECT_EQ(inFlow([&](CURRENT_FLOW* flow) { return mcalibVlnSensitivityHandleStatCommand(m, flow, record); }),
                  STATUS_UNSUCCESSFUL);
    }
}

// The host-driven RX IQ layouts.
TEST(CalibRxIqLayouts, TarvikAndGeneric) {
    UCHAR entries[96] = {};
    entries[0] = static_cast<UCHAR>(-10);
    entries[1] = 7;
    RX_IQ_PAIR group[RX_IQ_GROUP_PAIRS] = {};
    ASSERT_EQ(prvmMap12ModesTo3Modes(0, 0, group, entries), STATUS_SUCCESS);
    EXPECT_EQ(group[0].first, 245);
    EXPECT_EQ(group[0].second, 7);
    EXPECT_EQ(group[1].first, 255);
    EXPECT_EQ(prvmMap12ModesTo3Modes(0, 0, nullptr, entries), STATUS_UNSUCCESSFUL);
    // Old layout: P0, P1, P2, P0, P1, P1, P2, P0, P2, P0, P1, P2.
    UCHAR old[48] = {};
    for (int p = 0; p < 3; ++p) old[4 * p] = static_cast<UCHAR>(200 + p);
    ASSERT_EQ(prvmMap12ModesTo3ModesOLDEEPROM(0, old, group, 0), STATUS_SUCCESS);
    const int order[12] = {0, 1, 2, 0, 1, 1, 2, 0, 2, 0, 1, 2};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(group[k].first, 200 + order[k]) << k;
}
