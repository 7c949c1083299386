// The adapter's radio side: the hardware switch, the software radio bit of
// the driver-to-firmware register GP1, the die temperature with its critical
// limit, the firmware's statistics, the LED, and the power commands as the
// firmware decodes them.
#include <algorithm>

#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {
constexpr uint8_t kHcLeds = 0x48;
constexpr uint8_t kHcPowerTable = 0x77;
constexpr uint8_t kHcStatistics = 0x9C;
constexpr uint8_t kHcCardState = 0xA0;
constexpr uint8_t kHcCtKillConfig = 0xA4;
constexpr uint8_t kHcWowlanPatterns = 0xE0;
constexpr uint8_t kHcWowlanWakeupFilter = 0xE1;
constexpr uint8_t kNotifyCardState = 0xA1;

constexpr uint32_t kGp1SwOff = 0x2;
constexpr uint32_t kGp1CtKillExit = 0x8;
constexpr uint32_t kStateHwOff = 0x1, kStateSwOff = 0x2, kStateCtKill = 0x4, kStateInPlace = 0x10;
constexpr uint32_t kStateBits = kStateHwOff | kStateSwOff | kStateCtKill;

constexpr uint32_t kLedToRegister = 0x20;
constexpr uint32_t kLedLit = 0x40;

constexpr size_t kPowerTableLong = 36, kPowerTableShort = 32;
constexpr uint16_t kPowerSaveOn = 0x1;  // power table flags bit 0
constexpr size_t kCtKillBytes = 12;
constexpr size_t kPatternSlots = 5, kPatternBytes = 148, kPatternsBytes = kPatternSlots * kPatternBytes + 4;
constexpr size_t kPatternMask = 16, kPatternBody = 128;
constexpr uint64_t kStatisticsDelay = 1000;  // 100 us after the command
constexpr uint32_t kFilterAssociatedRxon = 0x20;  // RXON filter: associated
constexpr uint64_t kTuUs = 1024;
}  // namespace

std::vector<Adapter::WowlanPattern> Adapter::WowlanPatternsView::used() const {
    std::vector<WowlanPattern> v;
    for (size_t i = 0; i < slots.size() && i < count; ++i) v.push_back(slots[i]);
    return v;
}

// ---- the card state ---------------------------------------------------------------------

void Adapter::report_card_state() {
    if (!firmware_running_) return;
    const uint32_t now = (switch_off_ ? kStateHwOff : 0) |
                         ((regs_[0x054 / 4] & kGp1SwOff) != 0 ? kStateSwOff : 0) |
                         (ct_killed_ ? kStateCtKill : 0);
    if (now == (reported_card_state_ & kStateBits)) return;
    reported_card_state_ = now | (in_place_radio_ ? kStateInPlace : 0);
    ++card_state_notifications_;
    std::vector<uint8_t> body(4);
    put32(body, 0, reported_card_state_);
    notify(kNotifyCardState, body);
}

namespace {
constexpr uint32_t kCelsiusToKelvin = 273;
// A die temperature the sensor can report at all: 0 to 150 degrees Celsius.
constexpr uint32_t kLowestKelvin = 273, kHighestKelvin = 423;
enum class ThresholdUnit { Kelvin, Celsius, SensorCounts };
// A threshold word in the unit the family's firmware reads it, in kelvin;
// `own` where the word is not set (0, bit 31: no calibration result), is
// counts of a sensor the firmware cannot compare with the die, or lies
// outside what the die can reach.
uint32_t threshold_kelvin(uint32_t word, ThresholdUnit unit, uint32_t own) {
    if (word == 0 || (word & 0x80000000u) != 0 || unit == ThresholdUnit::SensorCounts) return own;
    if (word > kHighestKelvin) return own;
    const uint32_t kelvin = unit == ThresholdUnit::Celsius ? word + kCelsiusToKelvin : word;
    return kelvin < kLowestKelvin || kelvin > kHighestKelvin ? own : kelvin;
}
// The exit word: kelvin where the driver's throttling machine runs by
// default (MAC type 4), degrees Celsius on the others.
ThresholdUnit exit_unit(const FamilyInfo& f) {
    return f.mac_type == 4 ? ThresholdUnit::Kelvin : ThresholdUnit::Celsius;
}
// The critical word: the temperature sensor's reading at the critical
// temperature; degrees Celsius except on Tarvik (MAC type 1) and Sorik
// (MAC type 3), whose sensors read in counts of their own.
ThresholdUnit enter_unit(const FamilyInfo& f) {
    return f.mac_type == 1 || f.mac_type == 3 ? ThresholdUnit::SensorCounts : ThresholdUnit::Celsius;
}
}  // namespace

uint32_t Adapter::ct_kill_enter() const {
    return ct_kill_in_force_ ? threshold_kelvin(ct_kill_in_force_->enter, enter_unit(info_), kCtKillKelvin)
                             : kCtKillKelvin;
}

uint32_t Adapter::ct_kill_exit() const {
    return ct_kill_in_force_ ? threshold_kelvin(ct_kill_in_force_->exit, exit_unit(info_), kCtKillExitKelvin)
                             : kCtKillExitKelvin;
}

void Adapter::set_radio_switch_off(bool off) {
    switch_off_ = off;
    report_card_state();
}

void Adapter::radio_gp1_changed(uint32_t before) {
    const uint32_t after = regs_[0x054 / 4];
    // The CT-kill exit tick: the firmware looks at the temperature again.
    if (((before ^ after) & kGp1CtKillExit) != 0) {
        ++ct_kill_ticks_;
        if (ct_killed_ && temperature_ < ct_kill_exit()) {
            ct_killed_ = false;
            report_card_state();
        }
    }
}

// A software radio change reaches the firmware when it runs next.
void Adapter::radio_woken() {
    if (!card_state_silent_) report_card_state();
}

void Adapter::set_temperature(uint32_t kelvin) {
    temperature_ = kelvin;
    if (!ct_killed_ && kelvin >= ct_kill_enter()) {
        ct_killed_ = true;
        report_card_state();
    }
}

void Adapter::ramp_temperature(uint32_t to, uint64_t step) { ramp_step(to, step, ++ramp_generation_); }

void Adapter::ramp_step(uint32_t to, uint64_t step, uint64_t generation) {
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + step, [this, alive, to, step, generation] {
        if (auto a = alive.lock(); !a || !*a || generation != ramp_generation_ || temperature_ == to) return;
        set_temperature(temperature_ < to ? temperature_ + 1 : temperature_ - 1);
        if (temperature_ != to) ramp_step(to, step, generation);
    });
}

// ---- statistics -----------------------------------------------------------------------------

// The report follows the command's answer (send_statistics, fwibss.cpp, formats it).
void Adapter::statistics_after_command() {
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kStatisticsDelay, [this, alive] {
        if (auto a = alive.lock(); !a || !*a || !firmware_running_) return;
        send_statistics();
    });
}

void Adapter::set_statistics_period(uint64_t period) {
    statistics_period_ = period;
    schedule_statistics(++statistics_generation_);
}

void Adapter::schedule_statistics(uint64_t generation) {
    const uint64_t period = statistics_interval();
    if (period == 0) return;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + period, [this, alive, generation] {
        if (auto a = alive.lock(); !a || !*a || generation != statistics_generation_) return;
        if (firmware_running_) send_statistics();
        schedule_statistics(generation);
    });
}

// Associated, the firmware reports its statistics once a beacon interval.
void Adapter::statistics_update() {
    const bool associated = firmware_running_ && fw_.rxon && (fw_.rxon->filter & kFilterAssociatedRxon) != 0;
    const uint64_t period = associated && fw_.timing && fw_.timing->beacon_interval != 0
                                ? fw_.timing->beacon_interval * kTuUs * 10
                                : 0;
    if (period == firmware_statistics_period_) return;
    firmware_statistics_period_ = period;
    if (statistics_period_ == 0) schedule_statistics(++statistics_generation_);
}

// ---- the LED --------------------------------------------------------------------------------

void Adapter::radio_led_register(uint32_t value) {
    LedStep s;
    s.time = sim::now();
    s.register_drives = (value & kLedToRegister) != 0;
    s.lit = s.register_drives && (value & kLedLit) != 0;
    led_.push_back(s);
}

// ---- commands ---------------------------------------------------------------------------------

bool Adapter::keep_radio_command(uint8_t id, const std::vector<uint8_t>& p, uint8_t& flags) {
    auto refuse = [&flags] { flags = kResponseRefused; };
    switch (id) {
        case kHcPowerTable: {
            const size_t want = info_.mac_type == 0 ? kPowerTableShort : kPowerTableLong;
            if (p.size() != want) {
                refuse();
                break;
            }
            PowerTableView v;
            v.flags = static_cast<uint16_t>(p[0] | p[1] << 8);
            v.keep_alive_seconds = p[2];
            v.debug = p[3];
            v.rx_timeout = le32(p.data() + 4);
            v.tx_timeout = le32(p.data() + 8);
            for (size_t i = 0; i < v.sleep.size(); ++i) v.sleep[i] = le32(p.data() + 12 + 4 * i);
            if (want == kPowerTableLong) v.keep_alive_beacons = le32(p.data() + 32);
            power_table_ = v;
            ++power_tables_;
            set_power_save((v.flags & kPowerSaveOn) != 0);
            break;
        }
        case kHcCtKillConfig:
            if (p.size() == kCtKillBytes)
                ct_kill_ = ct_kill_in_force_ = CtKillView{le32(p.data()), le32(p.data() + 4), le32(p.data() + 8)};
            else
                refuse();
            break;
        case kHcWowlanPatterns: {
            if (p.size() != kPatternsBytes) {
                refuse();
                break;
            }
            WowlanPatternsView v;
            for (size_t i = 0; i < kPatternSlots; ++i) {
                const uint8_t* e = p.data() + i * kPatternBytes;
                WowlanPattern& w = v.slots[i];
                w.mask_size = e[kPatternMask + kPatternBody];
                w.length = e[kPatternMask + kPatternBody + 1];
                w.mask.assign(e, e + std::min<size_t>(w.mask_size, kPatternMask));
                w.pattern.assign(e + kPatternMask, e + kPatternMask + std::min<size_t>(w.length, kPatternBody));
            }
            v.count = le32(p.data() + kPatternSlots * kPatternBytes);
            wowlan_patterns_ = v;
            break;
        }
        case kHcWowlanWakeupFilter:
            if (p.size() == 4)
                wakeup_filter_ = le32(p.data());
            else
                refuse();
            break;
        case kHcLeds:
            if (p.size() == 8) {
                LedStep s;
                s.time = sim::now();
                s.command = true;
                s.register_drives = (regs_[0x094 / 4] & kLedToRegister) != 0;
                s.interval = le32(p.data());
                s.id = p[4];
                s.off = p[5];
                s.on = p[6];
                led_.push_back(s);
            }
            break;
        case kHcCardState: {
            // The firmware looks at GP1 again once it has answered.
            std::weak_ptr<bool> alive = alive_;
            sim::schedule_device(sim::now() + kStatisticsDelay, [this, alive] {
                if (auto a = alive.lock(); a && *a && !card_state_silent_) report_card_state();
            });
            break;
        }
        case kHcStatistics:
            return true;
        default:
            break;
    }
    return false;
}

}  // namespace dev
