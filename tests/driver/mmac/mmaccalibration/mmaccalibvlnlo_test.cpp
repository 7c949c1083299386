// The LO leakage calibration of the Velnor, Lynt and Feravo radios on the
// adapter model: the carrier the model's transmitters leave after a run at
// every calibrated channel, chain and gain step, against the same units
// uncalibrated and with tables gone wrong; what the run sends and puts back.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "mmac/mmaccalibration/mmaccalibscripts.h"
#include "mmac/mmaccalibration/mmaccalibtxiq.h"
#include "sim/registry.h"
#include "support/lower_mac_fixture.h"

namespace {

constexpr ULONG kLoOnly = 1u << CALIB_SLOT_LO_LEAKAGE;
constexpr uint16_t kLoChannelsOfTable[] = {56, 104, 116, 128, 140, 157, 7};
constexpr dev::Family kLoFamilies[] = {dev::Family::VLN84, dev::Family::LNQ, dev::Family::FRV};

// One calibrated point: a table row (Velnor/Lynt: channel index; Feravo:
// power step), a chain and a gain step.
struct LoPoint {
    unsigned row, chain, step;
    uint16_t channel() const { return row < 7 && chainsOfRow ? kLoChannelsOfTable[row] : 7; }
    bool chainsOfRow;
};
std::vector<LoPoint> loPoints(dev::Family f) {
    std::vector<LoPoint> v;
    const bool feravo = f == dev::Family::FRV;
    for (unsigned c = 0; c < (feravo ? 1u : 3u); ++c)
        for (unsigned r = 0; r < (feravo ? 4u : 7u); ++r)
            for (unsigned k = 0; k < 12; ++k) v.push_back({r, c, k, !feravo});
    return v;
}
// The gain code a transmission of the point sends with.
uint16_t loCode(dev::Family f, const LoPoint& p) {
    return static_cast<uint16_t>((f == dev::Family::FRV ? p.row << 4 : 0x10) | p.step);
}
// The table entry of a point in the run's table.
std::pair<int, int> loEntry(dev::Family f, const std::vector<uint8_t>& t, unsigned row, unsigned chain, unsigned step) {
    const size_t at = f == dev::Family::FRV ? 24 * step + 6 * row + 2 * chain : 72 * row + 6 * step + 2 * chain;
    return {static_cast<int8_t>(t[at]), static_cast<int8_t>(t[at + 1])};
}
// The low four bits of the gain the fine correction is measured at.
unsigned loGainAStep(dev::Family f, const LoPoint& p) {
    const bool b5 = p.channel() > 14;
    switch (f) {
        case dev::Family::FRV: return p.row == 3 ? 2 : 3;
        case dev::Family::LNQ: return b5 ? (p.chain == 0 ? 4 : 0) : 3;
        default: return b5 ? 6 : 2;
    }
}
double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

class CalibLoTest : public LowerMacTest {
protected:
    bool start(dev::Family f, uint64_t seed, ULONG mask = kLoOnly) {
        stop();
        standins::reset();
        hmacup::reset();
        board(f);
        device().set_unit_seed(seed);
        sim::registry_set_integer(handle(), "CalibrationActive", mask);
        if (init() != STATUS_SUCCESS) return false;
        return run_until_setup_complete();
    }
};

// After a run the carrier the model's transmitters leave is at most -35
// dBc at every calibrated channel, chain and gain step, and at least 12 dB
// below the uncalibrated carrier wherever that is above -35 dBc; tables gone
// wrong (chains swapped, channels or power steps swapped, the gain step's
// scaling left out) leave it measurably worse.
TEST_F(CalibLoTest, ResidualCarrierOnSeededUnits) {
    for (const dev::Family f : kLoFamilies) {
        std::vector<double> good, swappedChains, swappedRows, unscaled;
        for (uint64_t unit = 1; unit <= 6; ++unit) {
            SCOPED_TRACE(std::string(dev::family_info(f).name) + " unit " + std::to_string(unit));
            ASSERT_TRUE(start(f, 0x7700 + unit));
            const auto& table = device().lo_table();
            ASSERT_FALSE(table.empty());
            const auto& rf = device().rf_unit();
            const bool feravo = f == dev::Family::FRV;
            for (const LoPoint& p : loPoints(f)) {
                const uint16_t ch = p.channel(), code = loCode(f, p);
                const double after = device().lo_residual_dbc(ch, p.chain, code);
                const double before = device().lo_residual_dbc(ch, p.chain, code, false);
                EXPECT_LE(after, -35.0) << "row " << p.row << " chain " << p.chain << " step " << p.step;
                if (before > -35.0) {
                    EXPECT_LE(after, before - 12.0) << "row " << p.row << " chain " << p.chain << " step " << p.step;
                }
                good.push_back(after);
                const dev::Band band = dev::band_of_channel(ch);
                auto with = [&](std::pair<int, int> e) {
                    return rf.lo.residual_dbc(rf.txiq, p.chain, band, dev::rf_channel_mhz(band, ch), code, feravo, e.first,
                                              e.second);
                };
                if (!feravo) swappedChains.push_back(with(loEntry(f, table, p.row, (p.chain + 1) % 3, p.step)));
                // Rows in reverse order (Velnor/Lynt: 56 with 7, the other band).
                const unsigned other = feravo ? 3 - p.row : 6 - p.row;
                if (other != p.row) swappedRows.push_back(with(loEntry(f, table, other, p.chain, p.step)));
                // Every step given the entry of the step measured at (gain A's).
                unscaled.push_back(with(loEntry(f, table, p.row, p.chain, loGainAStep(f, p))));
            }
        }
        SCOPED_TRACE(dev::family_info(f).name);
        // The worst point of each wrong table against the run's worst.
        const double m = worst(good);
        if (!swappedChains.empty()) {
            EXPECT_GE(worst(swappedChains), m + 6.0);
        }
        EXPECT_GE(worst(swappedRows), m + 6.0);
        EXPECT_GE(worst(unscaled), m + 6.0);
    }
}

namespace {

// The payloads of a command; of 0xB0 only the LO leakage tables (kind 9):
// the crystal trim before the cycle goes as 0xB0 too.
std::vector<std::vector<uint8_t>> loPayloads(const std::vector<dev::Adapter::Command>& log, uint8_t id) {
    constexpr uint8_t kHcCalibration = 0xB0, kLoTableKind = 9;
    std::vector<std::vector<uint8_t>> v;
    for (const auto& c : log)
        if (c.id == id && (id != kHcCalibration || (!c.payload.empty() && c.payload[0] == kLoTableKind)))
            v.push_back(c.payload);
    return v;
}
// The MIB words and radio registers the set-up changes, read from the model.
struct LoSnapshot {
    std::vector<uint32_t> mib0, mib2;
    std::vector<uint16_t> radio;
    bool operator==(const LoSnapshot&) const = default;
};
LoSnapshot loSnapshot(const dev::Adapter& a) {
    static const uint16_t kM[] = {0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B, 0xD20B, 0x8000, 0xD205, 0xD212,
                                  0xD213, 0xD214, 0x4304, 0xD208, 0xD209, 0xD20A, 0xD21C, 0xD206, 0xD207, 0xD270};
    static const uint16_t kR[] = {0xB5, 0x11A, 0x181, 0x04, 0x0F, 0x83, 0xE8, 0x14E, 0x92,
                                  0xF7, 0x15D, 0x06, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x05};
    LoSnapshot s;
    for (uint16_t id : kM) s.mib0.push_back(a.calib_mib(0, id));
    for (uint16_t id : {0, 1, 2}) s.mib2.push_back(a.calib_mib(2, id));
    for (uint16_t r : kR) s.radio.push_back(a.radio_reg16(r));
    return s;
}

}  // namespace

// Each family's run: the measure commands (Velnor, Lynt) or 0xD200 writes
// (Feravo), the results command, the table kept where the TX IQ scripts
// read it, and every word and register the set-up changed as before.
TEST_F(CalibLoTest, TheRunOfEachFamily) {
    struct Case {
        dev::Family family;
        size_t measureCommands, d200Writes, tunes, resultBytes, tableAt;
    };
    const Case cases[] = {{dev::Family::VLN84, 189, 0, 21, 508, CALIB_LO_TABLE_AT},
                          {dev::Family::LNQ, 189, 0, 21, 508, CALIB_LO_TABLE_AT},
                          {dev::Family::FRV, 0, 36, 4, 292, CALIB_LO_FERAVO_TABLE_AT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(dev::family_info(c.family).name);
        stop();
        standins::reset();
        hmacup::reset();
        board(c.family);
        device().set_unit_seed(0x7711);
        const LoSnapshot before = loSnapshot(device());
        sim::registry_set_integer(handle(), "CalibrationActive", kLoOnly);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_setup_complete());
        const auto& log = device().command_log();
        const LoSnapshot after = loSnapshot(device());
        for (size_t i = 0; i < before.mib0.size(); ++i) EXPECT_EQ(after.mib0[i], before.mib0[i]) << "word " << i;
        EXPECT_EQ(after.mib2, before.mib2);
        for (size_t i = 0; i < before.radio.size(); ++i) EXPECT_EQ(after.radio[i], before.radio[i]) << "register " << i;
        const auto measures = loPayloads(log, 0x8C);
        EXPECT_EQ(measures.size(), c.measureCommands);
        if (!measures.empty()) {
            EXPECT_EQ(measures[0], (std::vector<uint8_t>{0x45, 2, 0xFF, 0, 0x20, 0, 0, 0, 0, 0, 201, 0}));
            EXPECT_EQ(measures[80][0], 0x89);
            EXPECT_EQ(measures.back()[0], 0x31);
        }
        size_t d200 = 0;
        for (const auto& p : loPayloads(log, 0x22))
            if (p.size() == 12 && (p[0] | p[1] << 8) == 1 && (p[4] | p[5] << 8) == 0xD200 && p[6] == 1) ++d200;
        EXPECT_EQ(d200, c.d200Writes);
        EXPECT_EQ(loPayloads(log, 0x9A).size(), c.tunes);
        const auto results = loPayloads(log, 0xB0);
        ASSERT_FALSE(results.empty());
        ASSERT_EQ(results[0].size(), c.resultBytes);
        EXPECT_EQ(std::vector<uint8_t>(results[0].begin(), results[0].begin() + 4), (std::vector<uint8_t>{9, 0, 1, 1}));
        // The table as the slot keeps it and as the TX IQ scripts read it.
        auto* m = reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), MCALIB_NAME));
        ASSERT_NE(m, nullptr);
        MCALIB_SLOT* slot = m->slots[CALIB_SLOT_LO_LEAKAGE];
        ASSERT_NE(slot, nullptr);
        const auto* lo = static_cast<const uint8_t*>(mmacCeGetOtherCalibData(slot, CALIB_SLOT_LO_LEAKAGE));
        ASSERT_NE(lo, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(lo + c.tableAt, lo + c.tableAt + c.resultBytes - 4),
                  std::vector<uint8_t>(results[0].begin() + 4, results[0].end()));
        EXPECT_EQ(device().lo_table(), std::vector<uint8_t>(results[0].begin() + 4, results[0].end()));
        // The TX IQ scripts' look-ups: channel index 5, fine step 7 (Feravo: power step 2).
        UCHAR entry[6] = {};
        if (c.family == dev::Family::FRV) {
            calibFeravoTxIqGetLoEntry(slot, 6, 0x27, entry);
            EXPECT_EQ(std::vector<uint8_t>(entry, entry + 6), std::vector<uint8_t>(lo + c.tableAt + 24 * 7 + 6 * 2, lo + c.tableAt + 24 * 7 + 6 * 2 + 6));
        } else {
            calibLyntTxIqGetLoEntry(slot, 5, 7, entry);
            EXPECT_EQ(std::vector<uint8_t>(entry, entry + 6), std::vector<uint8_t>(lo + c.tableAt + 72 * 5 + 6 * 7, lo + c.tableAt + 72 * 5 + 6 * 7 + 6));
        }
        if (c.family == dev::Family::FRV) {  // chains 1 and 2 never written
            for (size_t k = 0; k < 48; ++k) {
                const uint8_t* e = lo + c.tableAt + 6 * k;
                EXPECT_EQ(e[2] | e[3] | e[4] | e[5], 0) << "entry " << k;
            }
        }
    }
}

// A refused command mid-run ends it with every word and register put back.
TEST_F(CalibLoTest, ARefusedRunRestoresWhatItChanged) {
    for (const dev::Family f : kLoFamilies) {
        SCOPED_TRACE(dev::family_info(f).name);
        stop();
        standins::reset();
        hmacup::reset();
        board(f);
        device().set_unit_seed(0x7712);
        const LoSnapshot before = loSnapshot(device());
        sim::registry_set_integer(handle(), "CalibrationActive", kLoOnly);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        ASSERT_TRUE(sim::run_until([&] { return device().command_log().size() > 150; }, 2000));
        device().refuse_command(0x23);
        ASSERT_TRUE(run_until_setup_complete());
        EXPECT_TRUE(loPayloads(device().command_log(), 0xB0).empty());  // the run failed
        EXPECT_TRUE(loSnapshot(device()) == before);
    }
}

// The plain functions: the C/D computation in 64 bits with its zero
// determinant, the readings' scaling, the setting word's fields.
TEST(CalibLoArithmetic, CdReadingsAndSettings) {
    // Readings linear in the setting: I = 100 + 30x + 5y, Q = -40 + 4x + 25y around the centre, step 10.
    auto at = [](int x, int y) { return std::pair<LONG, LONG>{100 + 30 * x + 5 * y, -40 + 4 * x + 25 * y}; };
    const auto p1 = at(10, 10), p2 = at(10, -10), p3 = at(-10, -10);
    LONG C = 0, D = 0;
    EXPECT_EQ(CalcC_D(p1.first, p2.first, p3.first, p1.second, p2.second, p3.second, 10, &C, &D), 0u);
    // The null: 30x + 5y = -100, 4x + 25y = 40 -> x = -2700 / 730, y = 1600 / 730.
    EXPECT_NEAR(-D / 1000.0, -2700.0 / 730, 0.002);
    EXPECT_NEAR(-C / 1000.0, 1600.0 / 730, 0.002);
    // Near-full-scale readings overflow 32-bit products: 64 bits keep them.
    const LONG big = 260000;
    EXPECT_EQ(CalcC_D(big, big - 20000, big - 40000, -big, -big + 15000, -big + 5000, 10, &C, &D), 0u);
    EXPECT_NE(C | D, 0);
    // |det| below 1000: zero.
    C = D = 7;
    EXPECT_EQ(CalcC_D(10, 9, 8, 5, 6, 7, 10, &C, &D), 1u);
    EXPECT_EQ(C, 0);
    EXPECT_EQ(D, 0);
    struct R {
        ULONG raw;
        LONG scaled;
    };
    for (const R r : {R{8040, 256}, R{0xFFFFFF, 0}, R{0xFF001F68, 256}, R{0x800000, -267099}, R{0xFFFFE098, -256}})
        EXPECT_EQ(calibLoScaleReading(r.raw), r.scaled) << std::hex << r.raw;
    EXPECT_EQ(mmacCeBuild2FieldValue(static_cast<ULONG>(-10), 0, 8, 10, 9, 17), 0x15F6u);
    EXPECT_EQ(mmacCeBuild2FieldValue(10, 0, 8, static_cast<ULONG>(-10), 9, 17), 0x3EC0Au);
}

// Resumes: a recalibrating reset (cycle kind 1) measures again; the other
// kinds (0, 2, 3) resume with the results script, which only sends the table.
TEST_F(CalibLoTest, ResumesMeasureAgainOnlyOnARecalibration) {
    ASSERT_TRUE(start(dev::Family::VLN84, 0x7713));
    auto count = [&](uint8_t id) { return loPayloads(device().command_log(), id).size(); };
    ASSERT_EQ(count(0x8C), 189u);
    ASSERT_EQ(count(0xB0), 1u);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_RESET_INIT, FP_EVENT_SYNC, nullptr, 0), STATUS_SUCCESS);
    const MMAC_RESET_INFO reset{3, 4, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset), STATUS_SUCCESS);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_NIC_CALIBRATION_RF_ACTIVE, FP_EVENT_SYNC, nullptr, 0), STATUS_SUCCESS);
    ASSERT_TRUE(sim::run_until([&] { return count(0xB0) == 2; }, 2000));
    EXPECT_EQ(count(0x8C), 2 * 189u);
    auto* m = reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), MCALIB_NAME));
    ASSERT_TRUE(sim::run_until([&] { return m->state == MCALIB_STATE_DONE; }, 2000));
    for (const ULONG kind : {MCALIB_CYCLE_RESET, MCALIB_CYCLE_SUSPEND, MCALIB_CYCLE_ABORTED, MCALIB_CYCLE_RECAL}) {
        mcalibSetResumeSteps(m, kind);
        EXPECT_EQ(m->slots[CALIB_SLOT_LO_LEAKAGE]->currentScript,
                  kind == MCALIB_CYCLE_RECAL ? &calibVlnLoTop : &calibVlnLoInit) << kind;
        m->due[CALIB_SLOT_LO_LEAKAGE] = 0;
    }
}
