// The running firmware's activity counter, card state and error reports.
#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {
constexpr uint8_t kCmdCardState = 0xA0;
constexpr uint8_t kNotifyNicError = 0x02;
}  // namespace

// ---- activity ------------------------------------------------------------------------

uint32_t Adapter::activity() const {
    // While stopped or frozen the count stands at its base; otherwise whole steps since
    // activity_since_ are added.
    if (!firmware_running_ || activity_frozen_) return activity_base_;
    return activity_base_ + static_cast<uint32_t>((sim::now() - activity_since_) / kActivityStep);
}

void Adapter::settle_activity() {
    // The base must be taken first, as activity() still needs the old start time.
    activity_base_ = activity();
    activity_since_ = sim::now();
}

void Adapter::set_activity_frozen(bool on) {
    // Settling under the old flag keeps the steps counted before a freeze, and leaves the frozen
    // time out after a thaw.
    settle_activity();
    activity_frozen_ = on;
}

// ---- commands the firmware keeps state from ---------------------------------------------

void Adapter::keep_command_state(uint8_t id, const std::vector<uint8_t>& payload) {
    // A shorter payload changes neither the state nor the count.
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

}  // namespace dev
