// The receiver's calibrations on the adapter model: the firmware-run
// calibration with its saved result (re-sent on the next cycle, refused by
// another unit), the unanswered and short cases; the chain-noise rules (codes,
// strongest and connected chains, the forced chain); the sensitivity table
// (initial values, sent once, a restarted counter); the host-driven RX IQ
// layouts; missed beacons; the crystal trim by layout; the test tool's
// query of a slot's data.
#include <cstring>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/wlanstatus.h"
#include "device/nvm_image.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaccalibration/mmaccalibengine.h"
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
        hmacup::reset();  // a restart waits for its own setup's completion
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
    void set_ordinal(ULONG n, ULONG v) { ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, n, v), STATUS_SUCCESS); }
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
        if (bytes != 0) {
            EXPECT_EQ(all.back().payload.size(), bytes);
        }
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

// The engine families' copies and verification into the results command.
TEST(CalibRxIqCopies, EngineFamilies) {
    MCALIB_SLOT slot{};
    auto ce = std::make_unique<CE_CONTEXT>();
    slot.ceContext = ce.get();
    auto pair = [&](ULONG i) {
        RX_IQ_PAIR p;
        std::memcpy(&p, ce->scratch + 4 + 4 * i, sizeof p);
        return std::pair<int, int>(p.first, p.second);
    };
    // Format 0: nothing copied, every pair replaced by the verification.
    std::vector<UCHAR> block(938, 0);
    calibLyntRxIqCopyEeprom(&slot, block.data());
    mcalibLyntVerifyResults(&slot);
    for (ULONG i = 0; i < 84; ++i) ASSERT_EQ(pair(i), (std::pair<int, int>(255, 0))) << i;
    // Dorsel: groups at 602, 650, 698, 746 and 890; never 794 and 842.
    *ce = CE_CONTEXT{};
    block[0] = 1;
    for (int g = 0; g < 7; ++g)
        for (int k = 0; k < 12; ++k) block[602 + 48 * g + 4 * k] = static_cast<UCHAR>(200 + g);
    calibDorselRxIqCopyEeprom(&slot, block.data());
    const int dorsel[5] = {200, 201, 202, 203, 206};
    for (int g = 0; g < 5; ++g) EXPECT_EQ(pair(12 * g + 5).first, dorsel[g]) << g;
    EXPECT_EQ(pair(60).first, 0);
    // Velnor, old format 3: the 336 bytes at 1034 as they are.
    *ce = CE_CONTEXT{};
    std::vector<UCHAR> old(1372 + 938, 0);
    old[0] = 3;
    for (int i = 0; i < 336; ++i) old[1034 + i] = static_cast<UCHAR>(i * 7 + 1);
    calibVlnRxIqCopyOldEeprom(&slot, old.data());
    EXPECT_EQ(0, std::memcmp(ce->scratch + 4, old.data() + 1034, 336));
    // Sorik, format 1: group 4 from entry 0, groups 1 and 2 from entry 2 (P0, P1, P0, P1).
    *ce = CE_CONTEXT{};
    std::fill(old.begin(), old.end(), 0);
    old[0] = 1;
    for (int e = 0; e < 4; ++e)
        for (int p = 0; p < 3; ++p) old[1034 + 12 * e + 4 * p] = static_cast<UCHAR>(10 * e + p);
    calibSxkRxIqCopyEeprom(&slot, old.data());
    const int firsts[5][4] = {{10, 11, 10, 11}, {20, 21, 20, 21}, {20, 21, 20, 21}, {30, 31, 30, 31}, {0, 1, 0, 1}};
    for (int g = 0; g < 5; ++g)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(pair(4 * g + k).first, firsts[g][k]) << g << " " << k;
    // The ranges: 180..330 and -60..60 kept, outside replaced.
    *ce = CE_CONTEXT{};
    const RX_IQ_PAIR in[4] = {{180, -60}, {330, 60}, {179, 61}, {331, -61}};
    std::memcpy(ce->scratch + 4, in, sizeof in);
    mcalibSorikVerifyResults(&slot);
    EXPECT_EQ(pair(0), (std::pair<int, int>(180, -60)));
    EXPECT_EQ(pair(1), (std::pair<int, int>(330, 60)));
    EXPECT_EQ(pair(2), (std::pair<int, int>(255, 0)));
    EXPECT_EQ(pair(3), (std::pair<int, int>(255, 0)));
}

// The host-driven handlers on the model: Tarvik's 244 bytes from the new
// layout, the generic family's 84 bytes and its ordinals; a Tarvik handler
// called at step 2 fails and leaves the step.
TEST_F(CalibRxTest, HostDrivenRxIqCommands) {
    ASSERT_TRUE(start(dev::Family::TVK, 1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_RX_IQ));
    MCALIB_MANAGER_CONTEXT* m = manager();
    MCALIB_SLOT* slot = m->slots[CALIB_SLOT_RX_IQ];
    ASSERT_NE(slot, nullptr);
    const USHORT format = 5;
    ASSERT_EQ(teskExWriteEeprom(m->tesk, 364, 2, &format), STATUS_SUCCESS);
    UCHAR entries[96] = {};
    entries[0] = static_cast<UCHAR>(-10);
    entries[1] = 7;
    entries[24] = 3;  // entry 1, pair 0
    ASSERT_EQ(teskExWriteEeprom(m->tesk, 368, sizeof entries, entries), STATUS_SUCCESS);
    slot->step = 0;
    ULONG r = 0;
    inFlow([&](CURRENT_FLOW* flow) {
        r = mcalibTVKRxIqCalibrate(slot, flow);
        return STATUS_SUCCESS;
    });
    sim::advance(10);
    EXPECT_EQ(r, MCALIB_PENDING);
    auto sentIq = sent(kCalibration);
    ASSERT_FALSE(sentIq.empty());
    const auto& p = sentIq.back().payload;
    ASSERT_EQ(p.size(), 244u);
    EXPECT_EQ((std::vector<uint8_t>(p.begin(), p.begin() + 4)), (std::vector<uint8_t>{4, 0, 0, 0}));
    EXPECT_EQ((std::vector<uint8_t>(p.begin() + 4, p.begin() + 8)), (std::vector<uint8_t>{245, 0, 7, 0}));
    EXPECT_EQ((std::vector<uint8_t>(p.begin() + 52, p.begin() + 56)), (std::vector<uint8_t>{245, 0, 7, 0}));  // group 1: entry 0
    EXPECT_EQ(p[100], 255 + 3 - 256);  // group 2: entry 1, {258, 0}
    slot->step = 2;
    inFlow([&](CURRENT_FLOW* flow) {
        r = mcalibTVKRxIqCalibrate(slot, flow);
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(r, MCALIB_FAILED);
    EXPECT_EQ(slot->step, 2u);
    slot->step = 0;
    stop();

    ASSERT_TRUE(start(dev::Family::QNL, 1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_RX_IQ));
    m = manager();
    slot = m->slots[CALIB_SLOT_RX_IQ];
    const USHORT present = 1, group0 = 0x05FB;
    ASSERT_EQ(teskExWriteEeprom(m->tesk, 320, 2, &present), STATUS_SUCCESS);
    ASSERT_EQ(teskExWriteEeprom(m->tesk, 340, 2, &group0), STATUS_SUCCESS);
    slot->step = 0;
    inFlow([&](CURRENT_FLOW* flow) {
        r = mcalibRxIqCalibrate(slot, flow);
        return STATUS_SUCCESS;
    });
    sim::advance(10);
    EXPECT_EQ(r, MCALIB_PENDING);
    EXPECT_EQ(static_cast<LONG>(ordinal(MIB_ORD_RX_IQ_LOW_BYTE)), -5);
    EXPECT_EQ(ordinal(MIB_ORD_RX_IQ_HIGH_BYTE), 133u);
    sentIq = sent(kCalibration);
    ASSERT_FALSE(sentIq.empty());
    const auto& g = sentIq.back().payload;
    ASSERT_EQ(g.size(), 84u);
    const std::vector<uint8_t> want{133, 0, 0xFB, 0xFF};
    EXPECT_EQ((std::vector<uint8_t>(g.begin() + 4, g.begin() + 8)), want);
    EXPECT_EQ((std::vector<uint8_t>(g.begin() + 48, g.begin() + 52)), want);
    EXPECT_EQ(g[0], 4);
    slot->step = 0;
}

// The gain codes written after the evaluation: scaled by 1000/1500 to
// register 13, unscaled on Dorsel to the split registers (bit 2 in bit 6);
// the saved MIB words restored and event 348 posted.
TEST_F(CalibRxTest, ChainNoiseGainWrite) {
    struct Case {
        dev::Family family;
        uint16_t reg13, regDB, reg30B;
    };
    // Noise A 50, B 47, C 53: d = +3 and -3.
    for (const Case& c : {Case{dev::Family::VLN84, 6 << 3 | 2, 0, 0}, Case{dev::Family::DORSEL, 0, 3, 0x40 | 3}}) {
        SCOPED_TRACE(dev::family_info(c.family).name);
        stop();
        ASSERT_TRUE(start(c.family, 1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_CHAIN_NOISE));
        MCALIB_MANAGER_CONTEXT* m = manager();
        CHAIN_NOISE_STATE* st = mcalibChainNoiseState(m);
        ASSERT_NE(st, nullptr);
        st->detectOnly = 0;
        st->state = CHAIN_NOISE_COLLECTING;
        st->savedMib4400 = 0x11;
        st->savedMib4401 = 0x22;
        rxonSent(true, 6);
        ULONG record[MCALIB_STATS_WORDS] = {};
        record[MCALIB_STAT_FLAGS] = 6u << 16;
        record[MCALIB_STAT_VALID] = 1;
        const ULONG noise[3] = {50, 47, 53};
        for (int i = 0; i < 3; ++i) {
            record[MCALIB_STAT_SILENCE + i] = noise[i];
            record[MCALIB_STAT_SIGNAL + i] = 60;
        }
        for (int k = 0; k < CHAIN_NOISE_SAMPLES; ++k)
            inFlow([&](CURRENT_FLOW* flow) { return vlnChainNoiseHandleStatCommand(m, flow, record); });
        sim::advance(10);
        EXPECT_EQ(st->state, CHAIN_NOISE_DONE);
        EXPECT_EQ(device().radio_register16(13), c.reg13);
        EXPECT_EQ(device().radio_register16(0xDB), c.regDB);
        EXPECT_EQ(device().radio_register16(0x30B), c.reg30B);
        EXPECT_EQ(device().phy_mib(0x4400), 0x11);
        EXPECT_EQ(device().phy_mib(0x4401), 0x22);
        EXPECT_EQ(ordinal(MIB_ORD_ANTENNA_STATUS), 7u);
        // A resume re-applies the stored word without collecting.
        const uint16_t applied = st->gainWord;
        ASSERT_NE(applied, 0);
        MCALIB_SLOT* slot = m->slots[CALIB_SLOT_CHAIN_NOISE];
        EXPECT_EQ(slot->resumeStep[MCALIB_CYCLE_SUSPEND], 6u);
        slot->step = 6;
        st->valuesRead = 1;
        inFlow([&](CURRENT_FLOW* flow) { return static_cast<NTSTATUS>(mcalibVlnChainNoiseCalibrate(slot, flow)); });
        EXPECT_EQ(st->state, CHAIN_NOISE_DONE);
        slot->step = 0;
    }
}

// Tarvik: 20 samples, the quietest connected chain the reference (code 0),
// differences of 5 and 2 giving 7 and 5, into registers 0x0B and 0x0C.
TEST_F(CalibRxTest, ChainNoiseTarvik) {
    ASSERT_TRUE(start(dev::Family::TVK, 1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_CHAIN_NOISE));
    MCALIB_MANAGER_CONTEXT* m = manager();
    CHAIN_NOISE_STATE_TVK* st = mcalibChainNoiseStateTvk(m);
    ASSERT_NE(st, nullptr);
    st->state = CHAIN_NOISE_COLLECTING;
    st->radio11 = 0xC0;
    st->radio12 = 0xF8;
    rxonSent(true, 6);
    ULONG record[MCALIB_STATS_WORDS] = {};
    record[MCALIB_STAT_FLAGS] = 6u << 16;
    record[MCALIB_STAT_VALID] = 1;
    const ULONG noise[3] = {45, 50, 47};
    for (int i = 0; i < 3; ++i) {
        record[MCALIB_STAT_SILENCE + i] = noise[i];
        record[MCALIB_STAT_SIGNAL + i] = 60;
    }
    for (int k = 0; k < CHAIN_NOISE_SAMPLES; ++k)
        inFlow([&](CURRENT_FLOW* flow) { return chainNoiseHandleStatCommand(m, flow, record); });
    EXPECT_EQ(st->state, CHAIN_NOISE_COLLECTING);  // 16 are not enough
    for (int k = CHAIN_NOISE_SAMPLES; k < CHAIN_NOISE_SAMPLES_TVK; ++k)
        inFlow([&](CURRENT_FLOW* flow) { return chainNoiseHandleStatCommand(m, flow, record); });
    sim::advance(10);
    EXPECT_EQ(st->state, CHAIN_NOISE_DONE);
    EXPECT_EQ(st->gainCode[0], 0);
    EXPECT_EQ(st->gainCode[1], 7);
    EXPECT_EQ(st->gainCode[2], 5);
    EXPECT_EQ(device().radio_register8(0x0B), 0xC0 | 7 << 3 | 0);
    EXPECT_EQ(device().radio_register8(0x0C), 0xF8 | 5);
}

// With chain noise off the first associated RXON gives the default antennas
// (7, Feravo 3) and event 348 once.
TEST_F(CalibRxTest, DefaultAntennasOnce) {
    for (const auto& [f, antennas] : {std::pair{dev::Family::VLN84, 7u}, {dev::Family::FRV, 3u}}) {
        const dev::Family family = f;
        SCOPED_TRACE(dev::family_info(family).name);
        stop();
        ASSERT_TRUE(start(family, 1u << CALIB_SLOT_TX_POWER));
        MCALIB_MANAGER_CONTEXT* m = manager();
        EXPECT_EQ(ordinal(MIB_ORD_ANTENNA_STATUS), 0u);
        ASSERT_EQ(inFlow([&](CURRENT_FLOW* flow) {
                      return family == dev::Family::FRV ? prvmFeravoChainNoiseDefaultAntennas(m, flow)
                                                        : prvmVlnChainNoiseDefaultAntennas(m, flow);
                  }),
                  STATUS_SUCCESS);
        EXPECT_EQ(ordinal(MIB_ORD_ANTENNA_STATUS), antennas);
        mibOrdTblSet(mib()->ordTbl, MIB_ORD_ANTENNA_STATUS, 5);
        inFlow([&](CURRENT_FLOW* flow) { return prvmVlnChainNoiseDefaultAntennas(m, flow); });
        EXPECT_EQ(ordinal(MIB_ORD_ANTENNA_STATUS), 5u);  // set: left alone
    }
}

// The crystal's two trim values: the new layout (592, 594) for the PHY types
// 5-8 whatever the block's version, otherwise the old one (1024, 1026) below
// version 4; radio off, nothing goes out.
TEST_F(CalibRxTest, CrystalTrimByLayout) {
    ASSERT_TRUE(start(dev::Family::VLN84, 1u << CALIB_SLOT_TX_POWER));
    MCALIB_MANAGER_CONTEXT* m = manager();
    std::vector<UCHAR> block(MCALIB_EEPROM_CALIB_BYTES, 0);
    block[MCALIB_XTAL_NEW_AT] = 0x11;
    block[MCALIB_XTAL_NEW_AT + 2] = 0x12;
    block[MCALIB_XTAL_OLD_AT] = 0x21;
    block[MCALIB_XTAL_OLD_AT + 2] = 0x22;
    struct Case {
        ULONG phy;
        UCHAR version;
        UCHAR first, second;
    };
    for (const Case& c : {Case{6, 3, 0x11, 0x12}, Case{8, 9, 0x11, 0x12}, Case{4, 3, 0x21, 0x22},
                          Case{4, 4, 0x11, 0x12}, Case{9, 2, 0x21, 0x22}}) {
        SCOPED_TRACE(testing::Message() << "phy " << c.phy << " version " << int(c.version));
        block[0] = c.version;
        // Section 4, where the image's link puts it.
        const ULONG at = dev::nvm_layout(dev::Family::VLN84).sections[3];
        ASSERT_NE(at, 0u);
        ASSERT_EQ(teskExWriteEeprom(m->tesk, at, static_cast<ULONG>(block.size()), block.data()), STATUS_SUCCESS);
        set_ordinal(MIB_ORD_PHY_TYPE, c.phy);
        const size_t before = sent(HC_CALIBRATION).size();
        EXPECT_EQ(inFlow([&](CURRENT_FLOW* flow) { return mcalibXtalCalib(m, flow); }), STATUS_SUCCESS);
        sim::advance(10);
        const auto all = sent(HC_CALIBRATION);
        ASSERT_EQ(all.size(), before + 1);
        const std::vector<uint8_t> want{MCALIB_XTAL_TYPE, 0, 0, 0, c.first, c.second};
        EXPECT_EQ(all.back().payload, want);
    }
    set_ordinal(MIB_ORD_RADIO_OFF, 1);
    const size_t before = sent(HC_CALIBRATION).size();
    EXPECT_EQ(inFlow([&](CURRENT_FLOW* flow) { return mcalibXtalCalib(m, flow); }), STATUS_SUCCESS);
    sim::advance(10);
    EXPECT_EQ(sent(HC_CALIBRATION).size(), before);
}

// The test tool's query of a slot's data: a block too short for the header
// or for header and data is refused with the length it needs; a slot not
// active or past 14 is a bad parameter; a slot with no results yet reads as
// zeros of the framework's length.
TEST_F(CalibRxTest, CalibDataQuery) {
    ASSERT_TRUE(start(dev::Family::VLN84, 1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_FILTER));
    ASSERT_EQ(mcalibGetFrameworkType(manager()), CALIB_FW_VLN);
    struct Case {
        ULONG slot;
        ULONG length;
        NTSTATUS status;
        ULONG needed;
    };
    const ULONG header = sizeof(MCALIB_KWT_CALIB_DATA);
    for (const Case& c : {Case{CALIB_SLOT_FILTER, header - 1, STATUS_WLAN_BAD_PARAMETER, header},
                          Case{CALIB_SLOT_FILTER, header + 3, STATUS_WLAN_LENGTH_MISMATCH, header + 4},
                          Case{CALIB_SLOT_FILTER, header + 4, STATUS_SUCCESS, header + 4},
                          Case{CALIB_SLOT_TX_IQ, header + 84, STATUS_WLAN_BAD_PARAMETER, 0},
                          Case{15, header + 84, STATUS_WLAN_BAD_PARAMETER, 0}}) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << " length " << c.length);
        std::vector<UCHAR> buffer(64, 0xEE);
        MCALIB_KWT_CALIB_DATA request{0, c.slot, 0};
        std::memcpy(buffer.data(), &request, sizeof request);
        ULONG done = 0, needed = 0;
        OID_REQUEST_BLOCK b{};
        b.buffer = buffer.data();
        b.length = c.length;
        b.bytesDone = &done;
        b.bytesNeeded = &needed;
        EXPECT_EQ(post(MMAC_EV_OID_SV_KWT_GET_CALIB_DATA, &b, sizeof b), c.status);
        EXPECT_EQ(needed, c.needed);
        if (c.status != STATUS_SUCCESS) continue;
        EXPECT_EQ(done, header + 4);
        MCALIB_KWT_CALIB_DATA answer{};
        std::memcpy(&answer, buffer.data(), sizeof answer);
        EXPECT_EQ(answer.framework, CALIB_FW_VLN);
        EXPECT_EQ(answer.length, 4u);
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + header, buffer.begin() + header + 4), std::vector<UCHAR>(4, 0));
        EXPECT_EQ(buffer[header + 4], 0xEE);
    }
}

// The CCA thresholds the firmware gets before a cycle, per framework: Tarvik's
// five, the generic framework's two, none for the others; the model's PHY
// MIB holds them.
TEST_F(CalibRxTest, CcaThresholdsPerFramework) {
    using Writes = std::vector<std::pair<uint16_t, uint16_t>>;
    const Writes tvk{{0x106D, 0}, {0x106E, 0}, {0x1081, 255}, {0x1018, 0}, {0x1019, 0}};
    const Writes generic{{0xD220, 255}, {0xD222, 0}};
    bool sawTvk = false, sawGeneric = false;
    for (const dev::Family f : dev::kAllFamilies) {
        SCOPED_TRACE(dev::family_info(f).name);
        stop();
        ASSERT_TRUE(start(f, 1u << CALIB_SLOT_TX_POWER));
        MCALIB_MANAGER_CONTEXT* m = manager();
        const ULONG framework = mcalibGetFrameworkType(m);
        const Writes& want = framework == CALIB_FW_TVK ? tvk : framework == CALIB_FW_GENERIC ? generic : Writes{};
        sawTvk |= framework == CALIB_FW_TVK;
        sawGeneric |= framework == CALIB_FW_GENERIC;
        const size_t before = device().phy_mib_writes().size();
        EXPECT_EQ(inFlow([&](CURRENT_FLOW* flow) { return mcalibInitCcaThreshold(m, flow); }), STATUS_SUCCESS);
        sim::advance(20);
        const Writes& log = device().phy_mib_writes();
        EXPECT_EQ(Writes(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), want);
        for (const auto& [id, value] : want) EXPECT_EQ(device().phy_mib(id), value);
    }
    EXPECT_TRUE(sawTvk);
    EXPECT_TRUE(sawGeneric);
}

// A 10 s period with 20972 OFDM false alarms: count x 204800 passes 2^32 (it
// would wrap to 98304, "too few"); the sum is too many, so A and B rise.
TEST_F(CalibRxTest, SensitivityLongPeriod) {
    ASSERT_TRUE(start(dev::Family::VLN84, 1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_SENSITIVITY));
    MCALIB_MANAGER_CONTEXT* m = manager();
    rxonSent(false);
    ASSERT_EQ(inFlow([&](CURRENT_FLOW* flow) { return mcalibVlnInitSensitivity(m, flow); }), STATUS_SUCCESS);
    rxonSent(true);
    SENSITIVITY_STATE* st = mcalibSensitivityState(m);
    ASSERT_NE(st, nullptr);
    const ULONG a = st->ofdmAutoCorrA, b = st->ofdmAutoCorrB;
    ULONG record[MCALIB_STATS_WORDS] = {};
    record[MCALIB_STAT_VALID] = 1;
    record[MCALIB_STAT_PERIOD] = 10000000;
    for (int i = 0; i < 3; ++i) record[MCALIB_STAT_ENERGY + i] = 40;
    record[MCALIB_STAT_OFDM_ERR1] = 20972;
    record[MCALIB_STAT_CCK_ERR1] = 1000;  // in range for 10 s
    inFlow([&](CURRENT_FLOW* flow) { return mcalibVlnSensitivityHandleStatCommand(m, flow, record); });
    EXPECT_GT(st->ofdmAutoCorrA, a);
    EXPECT_GT(st->ofdmAutoCorrB, b);
}

// An RXON while associated keeps the thresholds; an unassociated one puts
// back the initial ones and sends their table again.
TEST_F(CalibRxTest, SensitivityResetByAnUnassociatedRxon) {
    ASSERT_TRUE(start(dev::Family::VLN84, 1u << CALIB_SLOT_TX_POWER | 1u << CALIB_SLOT_SENSITIVITY));
    MCALIB_MANAGER_CONTEXT* m = manager();
    rxonSent(false);
    ASSERT_EQ(inFlow([&](CURRENT_FLOW* flow) { return mcalibVlnInitSensitivity(m, flow); }), STATUS_SUCCESS);
    sim::advance(10);
    const std::vector<uint8_t> initial = sent(kSensitivity).back().payload;
    SENSITIVITY_STATE* st = mcalibSensitivityState(m);
    ASSERT_NE(st, nullptr);
    // Too many false alarms in one associated period: higher thresholds, a new table.
    rxonSent(true);
    ULONG record[MCALIB_STATS_WORDS] = {};
    record[MCALIB_STAT_VALID] = 1;
    record[MCALIB_STAT_PERIOD] = 102400;
    for (int i = 0; i < 3; ++i) record[MCALIB_STAT_ENERGY + i] = 40;
    record[MCALIB_STAT_OFDM_ERR1] = 1000;
    record[MCALIB_STAT_CCK_ERR1] = 1000;
    inFlow([&](CURRENT_FLOW* flow) { return mcalibVlnSensitivityHandleStatCommand(m, flow, record); });
    sim::advance(10);
    const ULONG a = st->ofdmAutoCorrA, cck = st->cckAutoCorr;
    ASSERT_GT(a, 90u);
    ASSERT_GT(cck, 125u);
    ASSERT_NE(sent(kSensitivity).back().payload, initial);
    for (const bool associated : {true, false}) {
        SCOPED_TRACE(associated);
        UCHAR rxon[MCALIB_RXON_SENT_BYTES] = {};
        const ULONG filter = associated ? MCALIB_RXON_FILTER_ASSOCIATED : 0;
        std::memcpy(rxon + MCALIB_RXON_FILTER_AT, &filter, 4);
        const size_t before = sent(kSensitivity).size();
        EXPECT_EQ(inFlow([&](CURRENT_FLOW* flow) { return mcalibVlnEvRxOnCmdSensitivity(m, rxon, flow); }),
                  STATUS_SUCCESS);
        sim::advance(10);
        EXPECT_EQ(st->ofdmAutoCorrA, associated ? a : 90u);
        EXPECT_EQ(st->cckAutoCorr, associated ? cck : 125u);
        EXPECT_EQ(sent(kSensitivity).size(), before + (associated ? 0 : 1));
        if (!associated) {
            EXPECT_EQ(sent(kSensitivity).back().payload, initial);
        }
    }
}
