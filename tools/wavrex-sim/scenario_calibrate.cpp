// wavrex-sim --scenario calibrate: per card family, the whole driver loaded
// with CalibrationActive = the slot mask (default: every slot the family's
// framework handles), its start-up cycle and one periodic cycle, a row per
// slot (its result, its quality on the model, its time) and the cycle's
// total (the RF held, the calibration commands). The TX IQ row of an engine
// family gives the worst image rejection over the calibrated (channel,
// chain) and the same unit's uncalibrated; --dump-txiq prints each entry. The LO leakage row
// (Velnor, Lynt, Feravo) gives the worst carrier over the calibrated channel, chain and gain
// step, and uncalibrated; --dump-lo prints each point. With --withhold CMD the
// firmware keeps the first answer of that command: the watchdog's end.
// With chain noise (slot 10) or sensitivity (slot 14) on, an associated
// phase follows: 30 beacon periods with an access point on the air (with
// --interference a burst through periods 10-19), a row for each of the two:
// the antennas found against the model's and the chains' noise imbalance,
// the false alarms per period against the band and the tables sent.
#include "scenario_calibrate.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <string>
#include <vector>

#include "air/accesspoint.h"
#include "air/medium.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "scenario_run.h"
#include "sim/registry.h"
#include "standins.h"
#include "support/rx_host.h"

namespace {

std::FILE* g_calOut = stdout;

void calSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void calSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_calOut, format, a);
    va_end(a);
}

constexpr uint8_t kHcReadMib = 0x23, kHcFirst = 0x22, kHcLast = 0x24, kHcSensitivity = 0xA8;
constexpr uint8_t kHcCalibrationCommands[] = {0x65, 0x9A, 0xB0};
constexpr uint16_t kStandinMibBase = 0x0100;
constexpr double kTicksPerMs = 10000.0;
constexpr uint64_t kRfLimitMs = 5000;  // the coexistence timer
const char* const kSlotNames[MCALIB_SLOT_COUNT] = {
    "slot 0",      "filter",      "TX power", "DC offset", "LO leakage", "TX IQ",    "RX IQ",          "voltage",
    "temperature", "cross-talk", "chain noise", "slot 11", "slot 12",    "TX atten", "sensitivity"};

class Calibrate {
public:
    Calibrate(const CalibrateScenarioOptions& o, dev::Family f) : options_(o), family_(f) {}

    int run() {
        const char* name = dev::family_info(family_).name;
        adapter_ = rxhost::plug(family_);
        if (options_.unit) adapter_->set_unit_seed(*options_.unit);
        // What the host-driven TX IQ run saves and must give back, as found before it.
        for (const uint16_t id : {0xD217, 0xD218, 0xD23D, 0xD23C, 0xD208, 0xD209, 0xD20A})
            before_.push_back({0, id, adapter_->calib_mib(0, id)});
        for (const uint16_t id : {0x0000, 0x0001}) before_.push_back({2, id, adapter_->calib_mib(2, id)});
        for (const uint8_t r : {0x00, 0x01, 0x03}) before_.push_back({kRadioSpace, r, adapter_->radio_reg8(r)});
        sim::registry_set_integer(sim::test_adapter_handle(), "CalibrationActive", options_.slots.value_or(0x7FFF));
        if (options_.withhold >= 0) adapter_->set_withhold_next(options_.withhold);
        adapter_->set_calib_access_ticks(dev::Adapter::kCalibAccessTicks);
        standins::control().calibReads.clear();
        standins::control().calibReadTimes.clear();
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            calSay("calibrate %s: the driver did not start", name);
            host_.unload();
            return 1;
        }
        auto* m = reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->lowerMac, MCALIB_NAME));
        if (m == nullptr) {
            calSay("calibrate %s: no calibration service", name);
            host_.halt();
            host_.unload();
            return 1;
        }
        bool ok = true;
        if (options_.withhold >= 0) {
            const bool failed = sim::run_until([&] { return m->state == MCALIB_STATE_WATCHDOG_ERROR; }, 5000);
            calSay("calibrate %s: command 0x%02x withheld: state %u after %u watchdog expiries of %u ms%s", name,
                   options_.withhold, m->state, MCALIB_WATCHDOG_RETRIES, MCALIB_WATCHDOG_MS,
                   failed ? " (the command failed; hang recovery asked)" : "");
            // The recovery: the reset, its calibration cycle, the lower MAC back.
            bool recovered = false;
            for (int i = 0; failed && !recovered && i < 100; ++i) {
                host_.run(100);  // the host's hang check asks for the reset
                recovered = m->state == MCALIB_STATE_DONE;
            }
            host_.run(500);
            calSay("calibrate %s: %s", name, recovered ? "recovered: the reset's cycle complete" : "not recovered");
            ok = failed && recovered;
        } else {
            std::string slots;
            std::vector<ULONG> handled;
            size_t standingIn = 0;
            const ULONG framework = mcalibGetFrameworkType(m);
            for (ULONG n = 0; n < MCALIB_SLOT_COUNT; ++n)
                if (m->enabled[n] && m->slots[n] != nullptr && m->slots[n]->handler != nullptr) {
                    // The Velnor family's TX power slot is built and the receiver's
                    // host-driven slots too: they read no stand-in word.
                    const bool receiver = n == CALIB_SLOT_CHAIN_NOISE || n == CALIB_SLOT_SENSITIVITY ||
                                          (n == CALIB_SLOT_RX_IQ && framework <= CALIB_FW_TVK);
                    if (m->slots[n]->handler != mcalibVlnTxPowerPeriodical && !receiver) {
                        handled.push_back(n);
                        if (!engineBuilt(m, n)) ++standingIn;
                    }
                    slots += " " + std::to_string(n);
                }
            calSay("calibrate %s: framework %u, slots%s", name, mcalibGetFrameworkType(m), slots.c_str());
            // The start-up cycle runs on once the miniport is up.
            sim::run_until([&] { return m->state == MCALIB_STATE_DONE && standins::control().calibReads.size() >= standingIn; },
                           2000);
            ok = report(m, handled, 0, "start-up") && ok;
            // One periodic cycle: the TX power slot's timer.
            const size_t from = standins::control().calibReads.size();
            host_.run(MCALIB_PERIOD_60S_MS + 100);
            const bool ownTxPower = m->slots[CALIB_SLOT_TX_POWER] != nullptr &&
                                    m->slots[CALIB_SLOT_TX_POWER]->handler == mcalibVlnTxPowerPeriodical;
            ok = report(m, ownTxPower ? std::vector<ULONG>{} : std::vector<ULONG>{CALIB_SLOT_TX_POWER}, from, "periodic") &&
                 ok;
            if (m->enabled[CALIB_SLOT_CHAIN_NOISE] || m->enabled[CALIB_SLOT_SENSITIVITY]) ok = associated(m) && ok;
        }
        host_.pause();
        host_.halt();
        host_.unload();
        return ok ? 0 : 1;
    }
    size_t frames() const { return 0; }

private:
    // The rows of one cycle: each slot's read and its answer; the cycle from
    // its first calibration command to its last answer.
    bool report(MCALIB_MANAGER_CONTEXT* m, const std::vector<ULONG>& expected, size_t from, const char* kind) {
        const auto& reads = standins::control().calibReads;
        const auto& times = standins::control().calibReadTimes;
        const auto& log = adapter_->command_log();
        uint64_t first = UINT64_MAX, lastAnswer = 0;
        size_t commands = 0;
        bool ok = true;
        // The engine's built runs (LO leakage, TX IQ) lie between the stand-in reads before and after them.
        auto wanted = [&](ULONG n) { return std::find(expected.begin(), expected.end(), n) != expected.end(); };
        const bool lo = wanted(CALIB_SLOT_LO_LEAKAGE) && engineBuilt(m, CALIB_SLOT_LO_LEAKAGE);
        const bool txiq = wanted(CALIB_SLOT_TX_IQ) && engineBuilt(m, CALIB_SLOT_TX_IQ);
        const ULONG firstEngine = lo ? CALIB_SLOT_LO_LEAKAGE : CALIB_SLOT_TX_IQ;
        uint64_t engineFrom = 0, engineTo = UINT64_MAX;
        bool enginePrinted = !lo && !txiq;
        size_t ran = 0;
        for (size_t i = from; i < reads.size(); ++i) {
            const ULONG slot = reads[i];
            uint64_t sent = 0;
            for (const auto& c : log)
                if (c.id == kHcReadMib && c.payload.size() >= 6 && c.time <= times[i] &&
                    static_cast<ULONG>(c.payload[4] | c.payload[5] << 8) == kStandinMibBase + slot)
                    sent = c.time;
            if (slot < firstEngine) engineFrom = std::max<uint64_t>(engineFrom, times[i]);
            if (slot > CALIB_SLOT_TX_IQ) engineTo = std::min(engineTo, sent);
            first = std::min(first, sent);
            lastAnswer = std::max<uint64_t>(lastAnswer, times[i]);
            if (!enginePrinted && slot > CALIB_SLOT_TX_IQ) {
                ran += engineRows(m, lo, txiq, engineFrom, engineTo, first, lastAnswer);
                enginePrinted = true;
            }
            calSay("  slot %u %s: result %u, -, %.2f ms", slot, kSlotNames[slot], m->due[slot], (times[i] - sent) / kTicksPerMs);
            ++ran;
        }
        if (!enginePrinted) ran += engineRows(m, lo, txiq, engineFrom, engineTo, first, lastAnswer);
        for (const auto& c : log)
            if (c.time >= first && c.time <= lastAnswer && calibrationCommand(c)) ++commands;
        if (ran != expected.size()) {
            calSay("calibrate %s: %s cycle ran %zu of %zu slots", dev::family_info(family_).name, kind, ran, expected.size());
            ok = false;
        }
        const double held = first == UINT64_MAX ? 0 : (lastAnswer - first) / kTicksPerMs;
        if (held >= kRfLimitMs) ok = false;
        calSay("calibrate %s: %s cycle %s in %.2f ms (RF held %.2f ms, %zu commands)", dev::family_info(family_).name,
               kind, ok && m->state == MCALIB_STATE_DONE ? "complete" : "INCOMPLETE", held, held, commands);
        return ok && m->state == MCALIB_STATE_DONE;
    }

    static bool calibrationCommand(const dev::Adapter::Command& c) {
        return (c.id >= kHcFirst && c.id <= kHcLast) ||
               std::find(std::begin(kHcCalibrationCommands), std::end(kHcCalibrationCommands), c.id) !=
                   std::end(kHcCalibrationCommands);
    }
    // The slots whose calibration is built: TX IQ (the engine's and the generic
    // framework's), and the engine's LO leakage of Velnor, Lynt and Feravo.
    bool engineBuilt(MCALIB_MANAGER_CONTEXT* m, ULONG n) const {
        if (m->slots[n] == nullptr) return false;
        if (n == CALIB_SLOT_TX_IQ) return m->slots[n]->usesCe || m->slots[n]->handler == &mcalibTxIqCalibrate;
        return m->slots[n]->usesCe && n == CALIB_SLOT_LO_LEAKAGE && family_ != dev::Family::SXK &&
               family_ != dev::Family::DORSEL;
    }
    static bool isLoResult(const dev::Adapter::Command& c) {
        return c.id == dev::Adapter::kHcCalibration && !c.payload.empty() && c.payload[0] == dev::Adapter::kCalibTypeLo;
    }
    static bool isLoMeasurement(const dev::Adapter::Command& c) {
        return c.id == dev::Adapter::kHcCalibMeasure ||
               (c.id == kHcFirst && c.payload.size() == 12 && (c.payload[0] | c.payload[1] << 8) == 1 &&
                (c.payload[4] | c.payload[5] << 8) == 0xD200 && c.payload[6] == 1 && c.payload[2] == 0x08);
    }
    // The engine rows: the LO leakage run ends with its results command, the TX IQ run follows.
    size_t engineRows(MCALIB_MANAGER_CONTEXT* m, bool lo, bool txiq, uint64_t from, uint64_t to, uint64_t& first,
                      uint64_t& last) {
        size_t rows = 0;
        uint64_t loEnd = from;
        uint64_t loMeasurements = 0;
        if (lo) {
            for (const auto& c : adapter_->command_log())
                if (c.time >= from && c.time <= to && isLoResult(c)) loEnd = c.time;
            for (const auto& c : adapter_->command_log())
                if (c.time >= from && c.time <= loEnd && isLoMeasurement(c)) ++loMeasurements;
            rows += loRow(m, from, loEnd, loMeasurements, first, last);
        }
        if (txiq) rows += txiqRow(m, lo ? loEnd + 1 : from, to, loMeasurements, first, last);
        return rows;
    }
    // The widest span of calibration commands (but the stand-ins' reads) in [from, to].
    std::pair<uint64_t, uint64_t> span(uint64_t from, uint64_t to) {
        uint64_t start = UINT64_MAX, end = 0;
        for (const auto& c : adapter_->command_log())
            if (c.time >= from && c.time <= to && calibrationCommand(c) &&
                !(c.id == kHcReadMib && c.payload.size() >= 6 && (c.payload[4] | c.payload[5] << 8) >> 8 == kStandinMibBase >> 8)) {
                start = std::min(start, c.time);
                end = std::max(end, c.time);
            }
        if (start == UINT64_MAX) start = end = from;
        return {start, end};
    }
    // The LO leakage row: the worst carrier over the calibrated table rows,
    // chains and gain steps with the table applied, and with none.
    size_t loRow(MCALIB_MANAGER_CONTEXT* m, uint64_t from, uint64_t to, uint64_t measurements, uint64_t& first,
                 uint64_t& last) {
        static constexpr uint16_t kChannels[] = {56, 104, 116, 128, 140, 157, 7};
        const auto [start, end] = span(from, to);
        first = std::min(first, start);
        last = std::max(last, end);
        const bool feravo = family_ == dev::Family::FRV;
        double worst = -200, worstUncalibrated = -200;
        for (unsigned chain = 0; chain < (feravo ? 1u : dev::kRfChains); ++chain) {
            if (!adapter_->tx_chain_present(chain)) continue;
            for (unsigned row = 0; row < (feravo ? 4u : 7u); ++row)
                for (uint16_t k = 0; k < 12; ++k) {
                    const uint16_t ch = feravo ? 7 : kChannels[row];
                    const uint16_t code = static_cast<uint16_t>((feravo ? row << 4 : 0x10) | k);
                    const double after = adapter_->lo_residual_dbc(ch, chain, code);
                    const double before = adapter_->lo_residual_dbc(ch, chain, code, false);
                    worst = std::max(worst, after);
                    worstUncalibrated = std::max(worstUncalibrated, before);
                    if (options_.dumpLo) {
                        const auto [x, y] = adapter_->lo_applied(ch, chain, code);
                        calSay("    lo channel %u chain %u gain 0x%02x: setting %d/%d, leakage %.1f dBc (uncalibrated %.1f dBc)",
                               ch, chain, code, x, y, after, before);
                    }
                }
        }
        calSay("  slot %u %s: result %u, leakage max %.1f dBc (uncalibrated %.1f dBc), %.2f ms (%llu measurements)",
               CALIB_SLOT_LO_LEAKAGE, kSlotNames[CALIB_SLOT_LO_LEAKAGE], m->due[CALIB_SLOT_LO_LEAKAGE], worst,
               worstUncalibrated, (end - start) / kTicksPerMs, static_cast<unsigned long long>(measurements));
        return 1;
    }

    // The TX IQ row: the run's time, the worst image rejection over the
    // calibrated (channel, chain) and the same unit's uncalibrated; widens
    // the cycle's span by the run. Returns 1 (a slot ran).
    size_t txiqRow(MCALIB_MANAGER_CONTEXT* m, uint64_t from, uint64_t to, uint64_t loMeasurements, uint64_t& first,
                   uint64_t& last) {
        const auto [start, end] = span(from, to);
        first = std::min(first, start);
        last = std::max(last, end);
        double worst = 200, worstUncalibrated = 200;
        if (family_ == dev::Family::QNL) {
            // The generic framework's five groups, one pair each.
            for (const uint16_t ch : {7, 196, 48, 116, 149}) {
                const auto pair = adapter_->generic_txiq_applied(ch);
                const double irr = adapter_->generic_tx_image_rejection(ch), none = adapter_->generic_tx_image_rejection(ch, 0, 128);
                worst = std::min(worst, irr);
                worstUncalibrated = std::min(worstUncalibrated, none);
                if (options_.dumpTxIq)
                    calSay("    txiq channel %u: pair %d/%d, image rejection %.1f dBc (uncalibrated %.1f dBc)", ch,
                           pair ? pair->first : 0, pair ? pair->second : 128, irr, none);
            }
        }
        std::string restored;
        if (family_ == dev::Family::QNL) {
            for (const Saved& w : before_) {
                const uint32_t now = w.space == kRadioSpace ? adapter_->radio_reg8(static_cast<uint8_t>(w.id))
                                                            : adapter_->calib_mib(w.space, w.id);
                if (now == w.value) continue;
                char item[32];
                std::snprintf(item, sizeof item, w.space == kRadioSpace ? " radio %02X" : " %X:%04X", w.space == kRadioSpace ? w.id : w.space, w.id);
                restored += item;
            }
            restored = restored.empty() ? ", restored" : ", changed:" + restored;
        }
        const auto channels = adapter_->txiq_channels();
        for (size_t i = 0; i < channels.size(); ++i) {
            // Feravo calibrates its last channel only.
            if (family_ == dev::Family::FRV && i + 1 != channels.size()) continue;
            for (unsigned chain = 0; chain < dev::kRfChains; ++chain) {
                if (!adapter_->tx_chain_present(chain)) continue;
                const uint16_t ch = channels[i];
                const dev::Band band = dev::band_of_channel(ch);
                const auto pair = adapter_->txiq_applied(ch, chain);
                const double irr = adapter_->tx_image_rejection(ch, chain);
                const double none = adapter_->rf_unit().txiq.image_rejection(chain, band, dev::rf_channel_mhz(band, ch), {});
                worst = std::min(worst, irr);
                worstUncalibrated = std::min(worstUncalibrated, none);
                if (options_.dumpTxIq)
                    calSay("    txiq channel %u chain %u: pair %d/%u, image rejection %.1f dBc (uncalibrated %.1f dBc)", ch,
                           chain, pair ? pair->phase : 0, pair ? pair->gain : 256, irr, none);
            }
        }
        calSay("  slot %u %s: result %u, image rejection min %.1f dBc (uncalibrated %.1f dBc), %.2f ms (%llu measurements)%s",
               CALIB_SLOT_TX_IQ, kSlotNames[CALIB_SLOT_TX_IQ], m->due[CALIB_SLOT_TX_IQ], worst, worstUncalibrated,
               (end - start) / kTicksPerMs,
               static_cast<unsigned long long>(adapter_->loopback_measurements() - loMeasurements), restored.c_str());
        return 1;
    }

    // The spread of the connected chains' noise around the first connected one, in dB.
    double imbalance() {
        const dev::RfReceiver& r = adapter_->receiver();
        double worst = 0;
        int first = -1;
        for (unsigned c = 0; c < dev::RfReceiver::kChains; ++c) {
            if (!(r.connected() >> c & 1)) continue;
            if (first < 0) first = static_cast<int>(c);
            else worst = std::fmax(worst, std::fabs(r.noise_db(c) - r.noise_db(static_cast<unsigned>(first))));
        }
        return worst;
    }
    bool associated(MCALIB_MANAGER_CONTEXT* m) {
        const char* name = dev::family_info(family_).name;
        constexpr uint64_t kPeriodUs = 102400;
        constexpr unsigned kPeriods = 30;
        dev::RfReceiver& r = adapter_->receiver();
        const uint8_t chains = adapter_->info().mac_type >= 4 ? 0x3 : 0x7;
        r.set_connected(options_.antennas.value_or(chains));
        const double before = imbalance();
        air::Medium medium{7};
        adapter_->attach_air(&medium);
        air::AccessPoint ap(medium, air::ApConfig{});
        ap.start();
        const size_t tables0 = std::count_if(adapter_->command_log().begin(), adapter_->command_log().end(),
                                             [](const auto& c) { return c.id == kHcSensitivity; });
        beacon::Spec spec;
        const bool joined = rxhost::join(host_, ctx_, *adapter_, spec, [](const char*, NTSTATUS s) { return s == STATUS_SUCCESS; }, &ap);
        if (!joined) {
            calSay("calibrate %s: not associated with the access point", name);
            adapter_->attach_air(nullptr);
            return false;
        }
        for (unsigned p = 0; p < kPeriods; ++p) {
            if (options_.interference) r.set_interference(p >= 10 && p < 20);
            host_.run(kPeriodUs / 1000);
        }
        r.set_interference(false);
        bool ok = true;
        if (m->enabled[CALIB_SLOT_CHAIN_NOISE]) {
            ULONG status = 0;
            mibOrdTblGet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_ANTENNA_STATUS, &status);
            const double after = imbalance();
            calSay("  slot 10 chain noise: result %u, antennas 0x%x (model 0x%x), noise imbalance %.1f dB (before %.1f dB)",
                   m->due[CALIB_SLOT_CHAIN_NOISE], status, r.connected(), after, before);
            // Within half of before, or within half a gain step (1.5 dB) where little was to mend.
            ok = ok && (after <= before / 2 || after <= 0.75) && m->due[CALIB_SLOT_CHAIN_NOISE] == 0 &&
                 status == r.connected();
        }
        if (m->enabled[CALIB_SLOT_SENSITIVITY]) {
            const size_t tables = std::count_if(adapter_->command_log().begin(), adapter_->command_log().end(),
                                                [](const auto& c) { return c.id == kHcSensitivity; }) - tables0;
            // Per period in the band's units: count x 204800 against time x 5 and time x 50.
            const double unit = kPeriodUs / 204800.0;
            const double ofdm = r.ofdm_false_alarm_rate(kPeriodUs) / unit, cck = r.cck_false_alarm_rate(kPeriodUs) / unit;
            calSay("  slot 14 sensitivity: false alarms OFDM %.0f CCK %.0f per period (band 5-50), %zu tables", ofdm, cck,
                   tables);
            // The band is shown, not required: the thresholds move a step a period and CCK's rise
            // back waits for a change in the silence or 100 periods of too few.
            ok = ok && tables >= 1;
        }
        host_.run(5);
        adapter_->attach_air(nullptr);
        return ok;
    }

    struct Saved {
        uint8_t space;  // kRadioSpace: a radio register
        uint16_t id;
        uint32_t value;
    };
    static constexpr uint8_t kRadioSpace = 0xFF;
    std::vector<Saved> before_;
    CalibrateScenarioOptions options_;
    dev::Family family_;
    std::unique_ptr<dev::Adapter> adapter_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

}  // namespace

int wavrexCalibrateScenario(const CalibrateScenarioOptions& options, std::FILE* out) {
    g_calOut = out;
    int code = 0;
    for (const dev::Family f : dev::kAllFamilies) {
        if (options.family && *options.family != f) continue;
        const int c = scenario::run(out, "", [&] { return Calibrate(options, f); });
        if (c != 0 && (code == 0 || c == scenario::kExitVerifier)) code = c;
    }
    return code;
}
