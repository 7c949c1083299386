// The running firmware's activity counter, card state and error reports, and
// the management engine that shares the NIC with the host on MAC types 1 to 5.
#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {
constexpr uint8_t kCmdCardState = 0xA0;
constexpr uint8_t kNotifyNicError = 0x02;
constexpr uint32_t kHostAsksForNic = 0x10;  // register 0x088
constexpr uint32_t kEngineIrqEnable = 7;    // register 0x080
constexpr uint32_t kCauseEngine = 0x40000000;
}  // namespace

// ---- activity ------------------------------------------------------------------------

uint32_t Adapter::activity() const {
    if (!firmware_running_ || activity_frozen_) return activity_base_;
    return activity_base_ + static_cast<uint32_t>((sim::now() - activity_since_) / kActivityStep);
}

void Adapter::settle_activity() {
    activity_base_ = activity();
    activity_since_ = sim::now();
}

void Adapter::set_activity_frozen(bool on) {
    settle_activity();
    activity_frozen_ = on;
}

// ---- commands the firmware keeps state from ---------------------------------------------

void Adapter::keep_command_state(uint8_t id, const std::vector<uint8_t>& payload) {
    if (id == kCmdCardState && payload.size() >= 4) {
        card_state_ = le32(payload.data());
        ++card_state_commands_;
    }
}

void Adapter::nic_error(const uint32_t (&words)[5]) {
    std::vector<uint8_t> body(20);
    for (int i = 0; i < 5; ++i) put32(body, 4 * i, words[i]);
    notify(kNotifyNicError, body);
}

// ---- the management engine ----------------------------------------------------------------

void Adapter::set_engine_holds(bool holds, EngineHandover how, uint64_t later) {
    engine_holds_ = holds;
    engine_how_ = how;
    engine_later_ = later;
    if (holds) regs_[0] &= ~kHostOwns;
}

void Adapter::engine_write_000(uint32_t value) {
    const uint32_t old = regs_[0];
    // Bit 22 is latched only when the engine grants it; bit 25 is the engine's.
    uint32_t v = (value & ~kEngineReady) | (old & kEngineReady);
    if (engine_holds_) v &= ~kHostOwns;
    regs_[0] = v;
    if ((value & kWakeEngine) && !engine_awake_) {
        std::weak_ptr<bool> alive = alive_;
        sim::schedule_device(sim::now() + kEngineWake, [this, alive] {
            if (auto a = alive.lock(); !a || !*a) return;
            engine_awake_ = true;
            regs_[0] |= kEngineReady;
        });
    }
}

void Adapter::engine_signal(uint32_t value) {
    if (value != kHostAsksForNic) return;
    ++engine_requests_;
    if (!engine_holds_) return;
    switch (engine_how_) {
        case EngineHandover::WhenAsked:
            engine_release();
            break;
        case EngineHandover::Later: {
            std::weak_ptr<bool> alive = alive_;
            sim::schedule_device(sim::now() + engine_later_, [this, alive] {
                if (auto a = alive.lock(); !a || !*a) return;
                engine_release();
            });
            break;
        }
        case EngineHandover::Never:
            break;
    }
}

void Adapter::engine_release() {
    if (!engine_holds_) return;
    engine_holds_ = false;
    // The engine tells the host through its interrupt when the host enabled it.
    if (regs_[0x080 / 4] == kEngineIrqEnable) raise(kCauseEngine);
}

}  // namespace dev
