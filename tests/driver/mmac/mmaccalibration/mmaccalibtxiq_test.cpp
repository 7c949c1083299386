// The TX IQ calibration of the engine families on the adapter model: the
// image rejection the model's quadrature modulators show after a run, at
// the calibrated channels and the rest of their band, against the same
// units uncalibrated and with corrections gone wrong.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <vector>

#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "mmac/mmaccalibration/mmaccalibfixedpoint.h"
#include "mmac/mmaccalibration/mmaccalibtxiq.h"
#include "mmac/mmacal/mmacevents.h"
#include "sim/registry.h"
#include "support/lower_mac_fixture.h"

namespace {

// The mask has one bit for each calibration slot. start() writes it to the "CalibrationActive"
// registry value, so this one leaves only the TX IQ slot calibrating.
constexpr ULONG kTxIqOnly = 1u << CALIB_SLOT_TX_IQ;
constexpr dev::Family kEngineFamilies[] = {dev::Family::LNQ, dev::Family::DORSEL, dev::Family::SXK,
                                           dev::Family::FRV, dev::Family::VLN84, dev::Family::VLNA4};
// These two lists are the channels that must reach 35 dBc. The list for a calibrated channel's
// band is picked by whether its number is above 14.
const std::vector<uint16_t> kChannels24 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
const std::vector<uint16_t> kChannels5 = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112,
                                          116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165};

}  // namespace

class CalibTxIqTest : public LowerMacTest {
protected:
    // Brings the lower MAC up with only the TX IQ slot calibrating, on a unit of its own.
    bool start(dev::Family f, uint64_t seed, ULONG mask = kTxIqOnly) {
        // The board, the unit's seed and the registry value all go in before init(), because the
        // calibration that follows works on that unit with that mask. If init() fails, the
        // function returns false without waiting for the setup.
        board(f);
        device().set_unit_seed(seed);
        sim::registry_set_integer(handle(), "CalibrationActive", mask);
        if (init() != STATUS_SUCCESS) return false;
        return run_until_setup_complete();
    }
    MCALIB_MANAGER_CONTEXT* manager() {
        // The context is looked up by service name in the running instance, so a pointer from
        // before a stop() must not be used again. Fetch it anew after each start().
        return reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), MCALIB_NAME));
    }
    std::vector<unsigned> chains() {
        // The device is asked about chains 0 to 2, and the indices come back in ascending order
        // with absent chains left out.
        std::vector<unsigned> v;
        for (unsigned c = 0; c < 3; ++c)
            if (device().tx_chain_present(c)) v.push_back(c);
        return v;
    }
    // The calibrated (channel, chain) of the family.
    std::vector<std::pair<uint16_t, unsigned>> calibrated(dev::Family f) {
        // Each calibrated channel is paired with each present chain. The search before the insert
        // drops repeats, since a channel that the device lists twice would otherwise be measured
        // twice. For FRV only channel 7 counts.
        std::vector<std::pair<uint16_t, unsigned>> v;
        for (uint16_t ch : device().txiq_channels()) {
            if (f == dev::Family::FRV && ch != 7) continue;
            for (unsigned c : chains())
                if (std::find(v.begin(), v.end(), std::make_pair(ch, c)) == v.end()) v.emplace_back(ch, c);
        }
        return v;
    }
    // This asks the unit's modulator what it would reject with a given correction, leaving the one
    // the driver applied in place. Band and frequency are derived from the channel number, so a
    // pair from another channel or chain can be tried here.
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
    // Each unit adds at most one value to each list, its worst entry for that kind of correction.
    // The medians at the end therefore run over units of all the families, not over single
    // channels.
    std::vector<double> uncalibrated, flipped, swapped, crossed;
    // The vector is taken by value so that sorting leaves the caller's order alone. With an even
    // count the upper of the two middle values is returned, for example index 60 of 120. The list
    // must not be empty.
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
            // 200 stands for "no value yet" and lies above the levels expected here, so the first
            // std::min replaces it. A kind that never applied to this unit still holds 200 after
            // the loop and is then left out of its median.
            double worst = 200, flip = 200, swap = 200, cross = 200;
            for (const auto& [ch, c] : calibrated(f)) {
                const auto pair = device().txiq_applied(ch, c);
                ASSERT_TRUE(pair.has_value()) << ch << "/" << c;
                EXPECT_GE(device().tx_image_rejection(ch, c), 40.0) << "channel " << ch << " chain " << c;
                // An empty correction shows the bare modulator, which gives the uncalibrated level
                // of the very same unit without a second start.
                worst = std::min(worst, irr_with(ch, c, dev::TxIqCorrection{}));
                // Only the phase changes sign and the gain stays as applied, so the loss comes
                // from the sign alone.
                flip = std::min(flip, irr_with(ch, c, {-pair->phase, pair->gain}));
                // The neighbour wraps round: chain 0 borrows from chain 1, and chain 2 from chain
                // 0. Where the neighbour is absent, there is nothing to swap and the entry is
                // skipped.
                const unsigned other = (c + 1) % 3;
                if (device().tx_chain_present(other)) swap = std::min(swap, irr_with(ch, c, *device().txiq_applied(ch, other)));
                // Only channels above 14 can borrow the 2.4 GHz pair. It is taken from channel 7
                // on the same chain, so the band is the only thing that is wrong.
                if (ch > 14) cross = std::min(cross, irr_with(ch, c, *device().txiq_applied(7, c)));
                for (uint16_t near : ch > 14 ? kChannels5 : kChannels24)
                    EXPECT_GE(device().tx_image_rejection(near, c), 35.0) << "channel " << near << " chain " << c
                                                                          << " (calibrated " << ch << ")";
            }
            EXPECT_GE(worst, 20.0);
            // This is pushed before the single-entry families are skipped, so they still count in
            // the uncalibrated median.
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

namespace {

// One word of a MIB write command, with the space taken from the command's flag byte and shared by
// all entries of that command.
struct MibWrite {
    uint8_t space;
    uint16_t id;
    uint32_t value;
};
// The MIB words and radio registers the commands wrote, in order.
std::vector<MibWrite> mibWrites(const std::vector<dev::Adapter::Command>& log, size_t from = 0) {
    // Command 0x22 carries a 16-bit entry count, a byte with the space and bit 0x08, and from
    // offset 4 entries of a 2-byte id and a 4-byte value, low bytes first. For example 01 00 08 00
    // 0B D2 43 43 43 00 gives space 0, id 0xD20B, value 0x434343. Commands without bit 0x08 are
    // passed over.
    std::vector<MibWrite> v;
    for (size_t k = from; k < log.size(); ++k) {
        const auto& c = log[k];
        const auto& p = c.payload;
        if (c.id != 0x22 || p.size() < 4 || !(p[2] & 0x08)) continue;
        const size_t n = p[0] | p[1] << 8;
        // A payload too short for its own count is skipped whole, so the entry loop never reads
        // past its end.
        if (p.size() < 4 + 6 * n) continue;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* e = p.data() + 4 + 6 * i;
            v.push_back({static_cast<uint8_t>(p[2] & ~0x08), static_cast<uint16_t>(e[0] | e[1] << 8),
                         static_cast<uint32_t>(e[2] | e[3] << 8 | e[4] << 16 | uint32_t(e[5]) << 24)});
        }
    }
    return v;
}
std::vector<std::pair<uint16_t, uint16_t>> radioWrites(const std::vector<dev::Adapter::Command>& log, size_t from = 0) {
    // Command 0x24 counts here only if its first byte is 1. The second byte is the entry count,
    // and each 8-byte entry from offset 4 starts with a 16-bit register and a 16-bit value. An
    // entry starting 06 00 28 00 is register 6 set to 40; its last four bytes are ignored.
    std::vector<std::pair<uint16_t, uint16_t>> v;
    for (size_t k = from; k < log.size(); ++k) {
        const auto& p = log[k].payload;
        // The length test comes before the bytes are read, and the final comparison demands an
        // exact size, unlike mibWrites(), which accepts trailing bytes.
        if (log[k].id != 0x24 || p.size() < 4 || p[0] != 1 || p.size() != 4 + 8 * size_t(p[1])) continue;
        for (size_t i = 0; i < p[1]; ++i)
            v.emplace_back(p[4 + 8 * i] | p[5 + 8 * i] << 8, p[6 + 8 * i] | p[7 + 8 * i] << 8);
    }
    return v;
}
std::vector<std::vector<uint8_t>> payloadsOf(const std::vector<dev::Adapter::Command>& log, uint8_t id) {
    std::vector<std::vector<uint8_t>> v;
    for (const auto& c : log)
        if (c.id == id) v.push_back(c.payload);
    return v;
}
// The TX IQ runs' calibration commands (types 11 and 17): the crystal trim
// before a cycle goes with the same command id.
std::vector<std::vector<uint8_t>> txIqResultsOf(const std::vector<dev::Adapter::Command>& log) {
    std::vector<std::vector<uint8_t>> v;
    // The range is a temporary that lives until the loop ends and belongs to nobody else, so its
    // payloads can be moved out. The test for an empty payload must come before p[0] is read.
    for (auto& p : payloadsOf(log, 0xB0))
        if (!p.empty() && (p[0] == 11 || p[0] == 17)) v.push_back(std::move(p));
    return v;
}
// There is no bounds check, so the caller must know that at + 3 lies inside the payload. The top
// byte is widened to unsigned before its shift, because a value of 0x80 or more would reach an
// int's sign bit.
uint32_t le32At(const std::vector<uint8_t>& p, size_t at) {
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24;
}

// What each family saves and must find again after the run (independent of the scripts' tables).
struct SaveTables {
    // mib0 holds ids in MIB space 0, but mib1 holds ids in space 2, as snapshot() reads them.
    std::vector<uint16_t> mib0, mib1, radio;
};
// The order matters for SXK: ARunAfterOneCutOffKeepsTheFirstSave lays out the slot's save area by
// these lists, so they must follow the order in which the run saves.
SaveTables saveTables(dev::Family f) {
    // 0xD270 has to stay last, because the VLN84 and VLNA4 table is made by cutting off the final
    // element.
    const std::vector<uint16_t> lynt0 = {0xD21C, 0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B, 0xD20B, 0x8000,
                                         0xD205, 0xD212, 0xD213, 0xD214, 0x4304, 0xD206, 0xD207, 0xD204, 0xD270};
    const std::vector<uint16_t> lyntRadio = {181, 282, 385, 5, 4, 6, 8, 9, 10, 11, 12, 131, 146, 232, 247, 334, 349, 15};
    switch (f) {
        case dev::Family::DORSEL:
            return {{0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B, 0xD20B, 0x8000, 0xD205, 0xD212, 0xD213, 0xD214,
                     0xD20C, 0xD215, 0x4304, 0xD208, 0xD21C, 0xD206, 0xD207, 0xD200, 0xD209, 0xD20A, 0x4001, 0xD204},
                    {0, 1, 2},
                    {447, 420, 483, 474, 45, 150, 448, 480, 46, 47, 2, 6, 442, 654, 655, 667, 712,
                     686, 731, 845, 847, 781, 804, 829, 734, 689, 848, 687, 688, 732, 733, 481, 482, 6}};
        case dev::Family::SXK:
            return {{0xD21C, 0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B, 0xD20B, 0x8000, 0xD205, 0xD212, 0xD213,
                     0xD214, 0x4304, 0xD206, 0xD207},
                    {2, 3, 4},
                    {0x19, 0x18, 0x14, 0x15}};
        case dev::Family::VLN84:
        case dev::Family::VLNA4:
            return {std::vector<uint16_t>(lynt0.begin(), lynt0.end() - 1), {0, 1, 2}, lyntRadio};
        default: return {lynt0, {0, 1, 2}, lyntRadio};
    }
}

// Values are stored in table order without their ids, so two snapshots can be compared only if
// they were taken with the same family's tables.
struct Snapshot {
    std::vector<uint32_t> mib0, mib1;
    std::vector<uint16_t> radio;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const dev::Adapter& a, const SaveTables& t) {
    Snapshot s;
    for (uint16_t id : t.mib0) s.mib0.push_back(a.calib_mib(0, id));
    for (uint16_t id : t.mib1) s.mib1.push_back(a.calib_mib(2, id));
    for (uint16_t r : t.radio) s.radio.push_back(a.radio_reg16(r));
    return s;
}

}  // namespace

// Each family's run on the model: its tunes, the result commands, the
// calibration configuration bracket, and every saved MIB word and radio
// register as before the run.
TEST_F(CalibTxIqTest, TheRunOfEachFamily) {
    for (const dev::Family f : kEngineFamilies) {
        SCOPED_TRACE(dev::family_info(f).name);
        stop();
        standins::reset();
        hmacup::reset();
        board(f);
        device().set_unit_seed(0x7201);
        // Taken after the board and seed are set but before init(), so it holds the values from
        // before the driver touched anything.
        const Snapshot before = snapshot(device(), saveTables(f));
        sim::registry_set_integer(handle(), "CalibrationActive", kTxIqOnly | (1u << CALIB_SLOT_TX_POWER));
        ASSERT_EQ(init(), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_setup_complete());
        const auto& log = device().command_log();
        EXPECT_TRUE(snapshot(device(), saveTables(f)) == before);
        // Tunes: {flags (bit 0: 2.4 GHz), channel}.
        std::vector<std::pair<uint16_t, uint16_t>> tunes;
        for (const auto& p : payloadsOf(log, 0x9A)) tunes.emplace_back(p[0] | p[1] << 8, p[2] | p[3] << 8);
        // One tune for each of seven channels, in this order. The same order numbers the entries
        // of the result command further down.
        const std::vector<std::pair<uint16_t, uint16_t>> lynt = {{0, 56}, {0, 104}, {0, 116}, {0, 128}, {0, 140}, {0, 157}, {1, 7}};
        const auto calibrations = txIqResultsOf(log);
        const auto configs = payloadsOf(log, 0x65);
        auto header = [](const std::vector<uint8_t>& p) { return std::vector<uint8_t>(p.begin(), p.begin() + 4); };
        switch (f) {
            case dev::Family::DORSEL: {
                std::vector<std::pair<uint16_t, uint16_t>> want;
                // Five channels for each of three chains make 15 tunes. Channel 7 is the one in
                // the 2.4 GHz band, hence its flag of 1.
                for (int chain = 0; chain < 3; ++chain)
                    for (uint16_t ch : {48, 112, 132, 153, 7}) want.emplace_back(ch == 7 ? 1 : 0, ch);
                EXPECT_EQ(tunes, want);
                ASSERT_EQ(calibrations.size(), 1u);
                EXPECT_EQ(calibrations[0].size(), 64u);
                EXPECT_EQ(header(calibrations[0]), (std::vector<uint8_t>{11, 0, 1, 1}));
                EXPECT_TRUE(configs.empty());
                // The chain loop is outside: the gain registers of chain 0, then 1, then 2.
                std::vector<uint16_t> gainRegisters;
                // Only a change of register is recorded, so the many gain writes in a row to one
                // chain collapse into one element. A channel loop outside the chain loop would
                // make the sequence alternate more often and fail.
                for (const auto& [r, v] : radioWrites(log))
                    if ((r == 442 || r == 654 || r == 655) && (gainRegisters.empty() || gainRegisters.back() != r))
                        gainRegisters.push_back(r);
                EXPECT_EQ(gainRegisters, (std::vector<uint16_t>{442, 654, 655, 442, 654, 655}));  // the last three: the restore
                break;
            }
            case dev::Family::SXK:
                EXPECT_EQ(tunes, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 34}, {0, 64}, {0, 100}, {0, 140}, {1, 7}}));
                ASSERT_EQ(calibrations.size(), 1u);
                EXPECT_EQ(calibrations[0].size(), 24u);
                EXPECT_EQ(header(calibrations[0]), (std::vector<uint8_t>{11, 0, 1, 1}));
                break;
            default: {
                if (f == dev::Family::FRV)
                    EXPECT_EQ(tunes, (std::vector<std::pair<uint16_t, uint16_t>>{{1, 7}}));
                else
                    EXPECT_EQ(tunes, lynt);
                ASSERT_EQ(calibrations.size(), 2u);
                // The 88 bytes are the 4-byte header and 21 pairs of 4 bytes, which is what lets
                // the loop below read up to entry 20.
                EXPECT_EQ(calibrations[0].size(), 88u);
                EXPECT_EQ(header(calibrations[0]), (std::vector<uint8_t>{11, 0, 1, 1}));
                EXPECT_EQ(calibrations[1].size(), 46u);
                EXPECT_EQ(header(calibrations[1]), (std::vector<uint8_t>{17, 0, 1, 1}));
                ASSERT_EQ(configs.size(), 2u);
                // The first configuration opens the bracket and the second closes it. Of the four
                // words compared, those at offsets 24 and 48 differ: 0 and 8 at first, then 511
                // and 0.
                for (const auto& [p, want] : {std::pair{configs[0], std::vector<uint32_t>{511, 0, 8, 8}},
                                              std::pair{configs[1], std::vector<uint32_t>{511, 511, 8, 0}}}) {
                    ASSERT_EQ(p.size(), 92u);
                    EXPECT_EQ((std::vector<uint32_t>{le32At(p, 20), le32At(p, 24), le32At(p, 44), le32At(p, 48)}), want);
                    EXPECT_EQ(le32At(p, 32), f == dev::Family::FRV ? 511u : 0u);
                }
                bool d270 = false;
                // A single write to this id in any space is enough. The expected families are
                // those whose save table keeps 0xD270.
                for (const MibWrite& w : mibWrites(log)) d270 |= w.id == 0xD270;
                EXPECT_EQ(d270, f == dev::Family::LNQ || f == dev::Family::FRV);
                // The 1x2 card calibrates chain 1 only, Feravo channel 7's chain 0; all 21 entries go.
                for (size_t e = 0; e < 21; ++e) {
                    // Entries are numbered channel index times 3 plus chain. Channel 7 is the
                    // seventh tune, index 6, so its chain 0 is 6 * 3 + 0 = 18, and e % 3 == 1
                    // picks chain 1 of each channel.
                    const bool fresh = f == dev::Family::VLNA4 ? e % 3 == 1 : f == dev::Family::FRV ? e == 18 : true;
                    const uint32_t pair = le32At(calibrations[0], 4 + 4 * e);
                    // Entries that were not calibrated are still sent, as zero, so a nonzero pair
                    // marks a fresh result.
                    EXPECT_EQ(pair != 0, fresh) << "entry " << e;
                }
            }
        }
    }
}

// A run refused in its middle puts back what it had changed before it fails.
TEST_F(CalibTxIqTest, ARefusedRunRestoresWhatItChanged) {
    const dev::Family f = dev::Family::LNQ;
    board(f);
    device().set_unit_seed(0x7202);
    const Snapshot before = snapshot(device(), saveTables(f));
    sim::registry_set_integer(handle(), "CalibrationActive", kTxIqOnly);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    // The command count is used to land inside the run, after it has begun changing registers and
    // before it sends its results. If the scripts come to send a different number of commands,
    // this threshold has to be chosen again.
    ASSERT_TRUE(sim::run_until([&] { return device().command_log().size() > 1500; }, 2000));
    // 0x22 is the command that mibWrites() decodes, so the refusal falls on a MIB write. The setup
    // must still complete although the calibration fails.
    device().refuse_command(0x22);
    ASSERT_TRUE(run_until_setup_complete());
    EXPECT_TRUE(txIqResultsOf(device().command_log()).empty());  // the run failed
    // Makes sure the tables really read something, since two empty snapshots would compare equal
    // and prove nothing.
    EXPECT_FALSE(snapshot(device(), saveTables(f)) == Snapshot{});
    EXPECT_TRUE(snapshot(device(), saveTables(f)) == before);
}

// Sorik without an LO leakage slot writes 0xD208 = 0 before every measurement.
TEST_F(CalibTxIqTest, SorikWithoutLoLeakageWritesNoLoCorrection) {
    ASSERT_TRUE(start(dev::Family::SXK, 0x7203));
    size_t measurements = 0;
    // Set by a zero written to 0xD208 and cleared after each measurement, which is a write to
    // 0xD200. One zero at the start is therefore not enough, and a later nonzero value cancels it.
    bool zeroSince = false;
    for (const MibWrite& w : mibWrites(device().command_log())) {
        if (w.space != 0) continue;
        if (w.id == 0xD208) zeroSince = w.value == 0;
        if (w.id == 0xD200) {
            EXPECT_TRUE(zeroSince) << "measurement " << measurements;
            zeroSince = false;
            ++measurements;
        }
    }
    // The exact count also keeps the test from passing on a log without measurements, where the
    // loop would check nothing.
    EXPECT_EQ(measurements, 80u);
}

// The gain searches by the slope between the two test levels' magnitudes
// (the model reads back the magnitudes the case gives): the gain code
// written to the chain's gain register and the marker word 0xD20B.
TEST_F(CalibTxIqTest, TheGainSearchByFamily) {
    struct Case {
        dev::Family family;
        CE_SCRIPT search;
        ULONG chain, channel;
        // The second test level's magnitude minus the first's.
        LONG slope;
        ULONG code;       // the gain register's value
        uint32_t marker;  // 0xD20B after (0: not written)
    };
    const ULONG kUp = 0x434343, kDown = 0x525252;
    const dev::Family L = dev::Family::LNQ, D = dev::Family::DORSEL, F = dev::Family::FRV, V = dev::Family::VLN84;
    // Many cases sit on either side of a limit. For LNQ on chain 0 at channel 56, slope 62500
    // gives code 0 and no marker, while 62501 gives 11 and kDown. Others hold the slope and vary
    // the place: 312 gives 40 there, but 24 on chain 1 or at channel 7.
    const Case cases[] = {
        {L, calibLyntTxIqFindTxGain, 0, 56, 0, 16, 0},       {L, calibLyntTxIqFindTxGain, 1, 56, 312, 24, kUp},
        {L, calibLyntTxIqFindTxGain, 0, 56, 312, 40, kUp},   {L, calibLyntTxIqFindTxGain, 0, 7, 312, 24, kUp},
        {L, calibLyntTxIqFindTxGain, 0, 56, 37500, 0, 0},    {L, calibLyntTxIqFindTxGain, 0, 56, 62500, 0, 0},
        {L, calibLyntTxIqFindTxGain, 0, 56, 62501, 11, kDown}, {L, calibLyntTxIqFindTxGain, 0, 56, 100000, 10, kDown},
        {L, calibLyntTxIqFindTxGain, 1, 56, 100000, 0, 0},   {L, calibLyntTxIqFindTxGain, 0, 56, -1000, 22, 0},
        {L, calibLyntTxIqFindTxGain, 1, 56, -1000, 0, 0},    {L, calibLyntTxIqFindTxGain, 0, 7, -1000, 0, 0},
        {D, calibDorselTxIqFindTxGain, 0, 48, 0, 82, 0},     {D, calibDorselTxIqFindTxGain, 0, 48, 1900, 82, 0},
        {D, calibDorselTxIqFindTxGain, 0, 48, 2100, 82, 0},  {D, calibDorselTxIqFindTxGain, 0, 48, 5000, 82, 0},
        {D, calibDorselTxIqFindTxGain, 1, 48, 12, 42, 0},    {D, calibDorselTxIqFindTxGain, 2, 48, 1, 42, 0},
        {D, calibDorselTxIqFindTxGain, 0, 48, 1000, 90, 0},  {D, calibDorselTxIqFindTxGain, 0, 48, -5, 66, 0},
        {F, calibFeravoTxIqFindTxGain, 0, 7, 0, 1, 0},       {F, calibFeravoTxIqFindTxGain, 0, 7, 1, 11, kUp},
        {F, calibFeravoTxIqFindTxGain, 0, 7, 50000, 1, 0},   {F, calibFeravoTxIqFindTxGain, 0, 7, 100000, 0, 0},
        {F, calibFeravoTxIqFindTxGain, 0, 7, 500000, 1, 0},  {F, calibFeravoTxIqFindTxGain, 0, 7, -1000, 5, 0},
        {V, calibVlnTxIqFindTxGain, 0, 7, 50000, 18, 0},     {V, calibVlnTxIqFindTxGain, 0, 56, 50000, 50, 0},
        {V, calibVlnTxIqFindTxGain, 1, 56, -1000, 35, 0},    {V, calibVlnTxIqFindTxGain, 0, 7, -1000, 3, 0},
        {V, calibVlnTxIqFindTxGain, 2, 7, 1, 21, kUp},       {V, calibVlnTxIqFindTxGain, 0, 7, 500000, 17, 0},
    };
    // The driver is restarted only when the family changes, so cases of one family should stay
    // together in the table.
    std::optional<dev::Family> current;
    MCALIB_MANAGER_CONTEXT* m = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << dev::family_info(c.family).name << " chain " << c.chain << " channel "
                                        << c.channel << " slope " << c.slope);
        if (current != c.family) {
            stop();
            standins::reset();
            hmacup::reset();
            // The LO leakage slot (a stand-in) hosts the search.
            ASSERT_TRUE(start(c.family, 0x7204, (1u << CALIB_SLOT_LO_LEAKAGE) | (1u << CALIB_SLOT_TX_POWER)));
            // The earlier context went away with stop(), so the pointer is fetched again.
            m = manager();
            current = c.family;
        }
        const LONG low = 100000;
        // The second number of each read-back is 0, so the magnitude is simply the first. A slope
        // of -1000 reads back 100000 and then 99000.
        device().set_loopback_readbacks({{low, 0}, {low + c.slope, 0}});
        // Cleared for each case, since a marker left by the case before would hide that this one
        // wrote none.
        device().set_calib_mib(0, 0xD20B, 0);
        MCALIB_SLOT* slot = m->slots[CALIB_SLOT_LO_LEAKAGE];
        slot->currentScript = c.search;
        // With all other slots cleared, only the hosting slot is due and nothing else calibrates
        // in between.
        std::memset(m->due, 0, MCALIB_SLOT_COUNT);
        m->due[CALIB_SLOT_LO_LEAKAGE] = 1;
        // The previous case left the state at MCALIB_STATE_DONE. Without this line the wait below
        // would be satisfied at once, before the search had run.
        m->state = MCALIB_STATE_RUNNING;
        SetCalibEngineCalibFunc(m, CALIB_SLOT_LO_LEAKAGE);
        CE_CONTEXT* ce = m->ceContext;
        // These are the search script's inputs, which the test supplies because no enclosing
        // script runs here. The band is 1 for channels above 14 and 0 otherwise.
        ce->scriptVars[kTxIqChain] = c.chain;
        ce->scriptVars[kTxIqChannel] = c.channel;
        ce->scriptVars[kTxIqBand] = c.channel > 14;
        ce->scriptVars[kTxIqGain] = 10;  // Dorsel's start code
        ULONG id = CALIB_SLOT_LO_LEAKAGE;
        fpStartFlowWithEvent(fp(), MMAC_EV_CALIB_WAIT, FP_EVENT_SYNC, &id, sizeof id);
        ASSERT_TRUE(sim::run_until([&] { return m->state == MCALIB_STATE_DONE; }, 500));
        // The second row is for Dorsel and the first for the other families; the comparison used
        // as an index yields 1 or 0.
        const uint16_t registers[2][3] = {{6, 8, 9}, {442, 654, 655}};
        EXPECT_EQ(device().radio_reg16(registers[c.family == D][c.chain]), c.code);
        EXPECT_EQ(device().calib_mib(0, 0xD20B), c.marker);
    }
}

// One secant step, in 64 bits; the magnitude of 24-bit read-backs.
TEST(CalibTxIqArithmetic, InterpolateAndMagnitude) {
    struct Case {
        LONG h, pa, pb, ma, mb, e, want;
    };
    for (const Case c : {Case{5, 7, 0, -3, 0, 100, 98}, Case{5, 20, 0, -30, 0, 100, 101}, Case{5, 9, 4, 6, 1, 100, 100},
                         Case{10, 11800000, 0, 5000000, 0, 255, 255 - 25}, Case{10, 0, 11863283, 11863283, 1, 0, 0},
                         Case{10, 11863283, 0, 11000000, 0, -7, -7 - 265}}) {
        SCOPED_TRACE(testing::Message() << c.pa << " " << c.pb << " " << c.ma << " " << c.mb);
        // The step is h * (d1 + d2) / (d1 - d2), with d1 = pa - pb and d2 = ma - mb, and is
        // subtracted from e. In the first case d1 = 7 and d2 = -3, so 5 * 4 / 10 = 2 and 100
        // becomes 98.
        EXPECT_EQ(calibTxIqInterpolate(c.h, c.pa, c.pb, c.ma, c.mb, c.e), c.want);
        // The same step in floating point, rounded half away from zero.
        const double d1 = double(c.pa) - c.pb, d2 = double(c.ma) - c.mb;
        // Equal differences would divide by zero. The third case has d1 = d2 = 5 and expects e
        // back unchanged.
        if (d1 != d2) {
            EXPECT_EQ(c.want, c.e - std::lround(c.h * (d1 + d2) / (d1 - d2)));
        }
    }
    for (auto [i, q] : {std::pair<ULONG, ULONG>{0x7FFFFF, 0x7FFFFF}, {0x800000, 0}, {0xFFFFFF, 0xFFFFFE}, {3, 4},
                        {0xFF000005, 0x0C}}) {
        // Only the low 24 bits count, with bit 23 as the sign: 0xFFFFFF is -1, and 0xFF000005 with
        // 0x0C is 5 and 12, magnitude 13. The tolerance of 1 allows for an integer result.
        const double a = mcalibSignExtendValue(i & 0xFFFFFF, 23), b = mcalibSignExtendValue(q & 0xFFFFFF, 23);
        EXPECT_NEAR(calibTxIqMagnitude(i, q), std::hypot(a, b), 1.0) << i << " " << q;
    }
    // A search value past 16 bits is stored saturated, never with its sign wrapped.
    for (const auto& [v, want] : {std::pair<LONG, int16_t>{-5, -5}, {32767, 32767}, {0x18000, 32767}, {40000, 32767},
                                 {-32768, -32768}, {-0x18000, -32768}, {-40000, -32768}})
        EXPECT_EQ(calibTxIqStoreValue(v), want) << v;
}

// The model's modulator against a sampled tone: the power at the image
// frequency over the power at the tone's is what the IRR formula says.
TEST(RfUnitTxIq, ImageRejectionOfASampledTone) {
    const dev::TxIqPath path(0x1234);
    for (unsigned chain = 0; chain < 3; ++chain)
        for (const auto& [band, ch] : {std::pair{dev::Band::B24, 7u}, std::pair{dev::Band::B5, 100u}}) {
            const double mhz = dev::rf_channel_mhz(band, ch);
            for (const dev::TxIqCorrection corr : {dev::TxIqCorrection{}, dev::TxIqCorrection{-20, 250}}) {
                std::complex<double> tone, image;
                // The samples cover exactly one period, so over the sum the tone cancels out of
                // the image's bin and the image out of the tone's. A partial period would leak one
                // into the other and miss the 1e-6 tolerance.
                const int n = 64;
                for (int k = 0; k < n; ++k) {
                    const double w = 2 * 3.14159265358979323846 * k / n;
                    const std::complex<double> y = path.modulate(chain, band, mhz, std::cos(w), std::sin(w), corr, {}, 0);
                    // Cosine and sine inputs make a tone at +w, whose image lies at -w.
                    // Multiplying by the opposite rotation turns each into a constant that adds up
                    // over the period.
                    tone += y * std::polar(1.0, -w);
                    image += y * std::polar(1.0, w);
                }
                // std::norm is the squared magnitude, hence the factor 10 and not 20. Both sums
                // have the same number of samples, so their scale cancels.
                const double measured = 10 * std::log10(std::norm(tone) / std::norm(image));
                EXPECT_NEAR(path.image_rejection(chain, band, mhz, corr), measured, 1e-6) << chain << " " << ch;
            }
        }
}

// A run after one cut off behind its save finds the saved flags set: it
// reads nothing and puts back the values the earlier run saved.
TEST_F(CalibTxIqTest, ARunAfterOneCutOffKeepsTheFirstSave) {
    ASSERT_TRUE(start(dev::Family::SXK, 0x7205, kTxIqOnly | (1u << CALIB_SLOT_TX_POWER)));
    MCALIB_MANAGER_CONTEXT* m = manager();
    MCALIB_SLOT* slot = m->slots[CALIB_SLOT_TX_IQ];
    const SaveTables t = saveTables(dev::Family::SXK);
    // The save area holds the space 0 words, then the space 2 words, then the radio registers
    // packed as 16-bit values. For SXK that is 17 + 3 words, so the radio values begin behind word
    // 19.
    auto* words = static_cast<ULONG*>(slot->slotData);
    // Each place gets its own made-up value, so a restore that mixes up two registers, or one that
    // uses the device's real values, shows in the checks at the end.
    for (size_t i = 0; i < t.mib0.size() + t.mib1.size(); ++i) words[i] = 0x1000 + static_cast<ULONG>(i);
    auto* radio = reinterpret_cast<USHORT*>(words + t.mib0.size() + t.mib1.size());
    for (size_t i = 0; i < t.radio.size(); ++i) radio[i] = static_cast<USHORT>(0x20 + i);
    // This is the state a run leaves if it is cut off after saving and before restoring.
    for (ULONG& f : slot->savedFlag) f = 1;
    // The first, complete run is in the log as well, so only commands from here on belong to the
    // run under test.
    const size_t from = device().command_log().size();
    slot->currentScript = calibSxkTxIqTop;
    std::memset(m->due, 0, MCALIB_SLOT_COUNT);
    m->due[CALIB_SLOT_TX_IQ] = 1;
    m->state = MCALIB_STATE_RUNNING;
    SetCalibEngineCalibFunc(m, CALIB_SLOT_TX_IQ);
    ULONG id = CALIB_SLOT_TX_IQ;
    fpStartFlowWithEvent(fp(), MMAC_EV_CALIB_WAIT, FP_EVENT_SYNC, &id, sizeof id);
    ASSERT_TRUE(sim::run_until([&] { return m->state == MCALIB_STATE_DONE; }, 1000));
    for (size_t k = from; k < device().command_log().size(); ++k) {
        const auto& c = device().command_log()[k];
        // Only multiple reads are forbidden, because the run may still read single words while it
        // measures.
        EXPECT_FALSE(c.id == 0x23 && c.payload.size() > 8) << "a multiple read";
        EXPECT_FALSE(c.id == 0x24 && c.payload.size() > 4 && c.payload[0] == 2 && c.payload[1] > 1) << "a multiple read";
    }
    for (size_t i = 0; i < t.mib0.size(); ++i) EXPECT_EQ(device().calib_mib(0, t.mib0[i]), 0x1000 + i);
    for (size_t i = 0; i < t.mib1.size(); ++i) EXPECT_EQ(device().calib_mib(2, t.mib1[i]), 0x1000 + t.mib0.size() + i);
    for (size_t i = 0; i < t.radio.size(); ++i) EXPECT_EQ(device().radio_reg16(t.radio[i]), 0x20 + i);
    // A finished run clears its flags, so the next one saves afresh instead of restoring these old
    // values.
    EXPECT_EQ(slot->savedFlag[0] + slot->savedFlag[1] + slot->savedFlag[2], 0u);
}
