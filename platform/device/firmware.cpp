// The firmware model's start and its faults: the images the DMA engines put
// into instruction and data memory are checked as the boot code would, the
// alive notification follows a good start, and tests can make the firmware
// or the hardware fail.
#include "device/adapter.h"
#include "device/bytes.h"
#include "device/fwimage.h"
#include "sim/sim.h"

namespace dev {

namespace {

constexpr uint8_t kNotifyAlive = 0x01;
constexpr uint32_t kCauseSwError = 0x02000000;
constexpr uint32_t kCauseHwError = 0x20000000;
constexpr size_t kLogBytes = 0x400;


}  // namespace

void Adapter::processor_released() {
    const uint64_t generation = ++boot_generation_;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kAliveDelay, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a && generation == boot_generation_) firmware_start();
    });
}

void Adapter::firmware_start() {
    auto image_at = [this](uint32_t address, fw::Kind kind) -> std::optional<fw::Header> {
        const std::vector<uint8_t> head = memory(address, fw::kHeaderSize);
        const uint32_t length = head[12] | head[13] << 8 | head[14] << 16 | uint32_t(head[15]) << 24;
        const uint32_t room = address >= kDataMemoryBase ? info_.data_bytes : info_.inst_bytes;
        if (length < fw::kHeaderSize || length > room) return std::nullopt;
        std::optional<fw::Header> h = fw::parse(memory(address, length));
        if (!h || h->mac_type != info_.mac_type || h->kind != kind) return std::nullopt;
        return h;
    };
    const std::optional<fw::Header> inst = image_at(0, fw::Kind::Instructions);
    const std::optional<fw::Header> data = image_at(kDataMemoryBase, fw::Kind::Data);
    if (!inst || !data || inst->configuration != data->configuration) {
        ++boot_failures_;
        return;
    }
    settle_activity();
    firmware_running_ = true;
    note_activity();
    fw_ = {};  // a restarted firmware knows no RXON and no station
    // It starts its statistics from zero; a restart says so in its first report.
    air_counters_ = {};
    statistics_cleared_ = alives_ > 0;
    beacon_watch_update();
    ct_kill_in_force_.reset();  // nor the host's CT-kill thresholds
    power_save_ = false;        // nor a power table: awake until one comes
    dtim_period_ = 1;
    scan_run_.reset();
    ++scan_generation_;
    measure_run_.reset();  // and no measurement
    measure_held_.clear();
    hd_thresholds_.reset();
    phy_mib_.clear();  // nor PHY MIB values, nor a PNC table, and no capture runs
    calib_mib_.clear();  // the MIB words and radio registers at their power-on values
    radio8_.clear();
    radio16_.clear();
    fe_control_ = 0;
    pnc_table_.reset();
    ++pnc_generation_;
    ++measure_generation_;
    // The firmware keeps its logs in data memory and starts them empty.
    write_memory(kErrorLogAddress, std::vector<uint8_t>(kLogBytes, 0));
    write_memory(kEventLogAddress, std::vector<uint8_t>(kLogBytes, 0));
    if (alive_withheld_) return;
    std::vector<uint8_t> body(32, 0);
    put32(body, 0, inst->version);
    body[12] = inst->configuration;  // image type
    put32(body, 16, kEventLogAddress);
    put32(body, 20, kErrorLogAddress);
    put32(body, 24, static_cast<uint32_t>(sim::now() / 10));  // microseconds
    // Status bit 1: the radio switch is off.
    put32(body, 28, switch_off_ ? alive_status_ | 0x2 : alive_status_ & ~0x2u);
    ++alives_;
    notify(kNotifyAlive, body);
    reported_card_state_ = switch_off_ ? 0x1 : 0;
    firmware_statistics_period_ = 0;  // a restarted firmware has no association
    schedule_statistics(++statistics_generation_);
}

void Adapter::firmware_error() {
    if (memory32(kErrorLogAddress) == 0)
        set_error_log(1, {0x00000005, 0x00001A2C, 0x00000000, 0x00000011, 0x00000022,
                          0x00000000, static_cast<uint32_t>(sim::now() / 10)});
    if (memory32(kEventLogAddress) == 0) set_event_log(2, 0, {0x00000101, 10, 0x00000102, 20});
    settle_activity();
    firmware_running_ = false;
    raise(kCauseSwError);
}

void Adapter::hardware_error() { raise(kCauseHwError); }

}  // namespace dev
