// The firmware's side of Bluetooth coexistence: the priority table it keeps,
// the envelopes the host opens and closes, and a Bluetooth radio on a time
// line that takes the radio from the envelopes it outranks.
#include <algorithm>
#include <cstring>

#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {
constexpr uint8_t kHcCoexPriorityTable = 0x5A, kNtfyCoex = 0x5B;  // envelopes: every other id
constexpr size_t kTableBytes = 68, kEnvelopeBytes = 4, kEnvelopes = 16;
constexpr uint32_t kRfActive = 1, kRfBusy = 0;
// The firmware answers an opened envelope after arbitrating with Bluetooth.
constexpr uint64_t kAnswerDelay = 500 * 10;  // 100-ns units: 500 us
constexpr uint64_t kMs = 10000;
constexpr uint32_t kScanEnvelopes = 1u << 1 | 1u << 2 | 1u << 7 | 1u << 8;
}  // namespace

// The envelope's first priority in the table held; none held (or a disabled
// table): every Bluetooth activity outranks it.
uint8_t Adapter::coex_priority(size_t envelope) const {
    if (!fw_.coex_table || fw_.coex_table->flags == 0) return 0;
    return fw_.coex_table->entries[envelope].first;
}

std::optional<uint8_t> Adapter::bluetooth_priority() const {
    if (bt_running_.empty()) return std::nullopt;
    return *std::max_element(bt_running_.begin(), bt_running_.end());
}

bool Adapter::bluetooth_holds_radio() const {
    if (bt_running_.empty()) return false;
    for (size_t e = 0; e < kEnvelopes; ++e)
        if (fw_.coex_open[e] && fw_.coex_granted[e]) return false;
    return true;
}

void Adapter::coex_notify(uint32_t state, uint32_t mask) {
    mask &= ~coex_withheld_;
    if (mask == 0 || !firmware_running_) return;
    std::vector<uint8_t> body(8, 0);
    put32(body, 0, state);
    put32(body, 4, mask);
    coex_log_.push_back({sim::now(), state, mask});
    notify(kNtfyCoex, body);
}

// False when the firmware does not take the command.
bool Adapter::coex_command(uint8_t id, std::span<const uint8_t> p) {
    const Dialect d = *dialect_of_mac_type(info_.mac_type);
    if (id == kHcCoexPriorityTable) {
        // The older families have no priority table.
        if (d != Dialect::Velnor || p.size() < kTableBytes) return false;
        FirmwareTables::CoexTable t;
        t.flags = p[0];
        for (size_t e = 0; e < kEnvelopes; ++e)
            t.entries[e] = {p[4 + 4 * e], p[5 + 4 * e], p[7 + 4 * e]};
        fw_.coex_table = t;
        return true;
    }
    if (p.size() < kEnvelopeBytes || p[1] >= kEnvelopes || p[0] > 1) return false;
    const size_t e = p[1];
    if (p[0] == 0) {
        fw_.coex_open[e] = fw_.coex_granted[e] = false;
        if (!bluetooth_holds_radio()) tx_kick();
        return true;
    }
    fw_.coex_open[e] = true;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(sim::now() + kAnswerDelay, [this, alive, e] {
        if (auto a = alive.lock(); a && *a) coex_answer(e);
    });
    return true;
}

// Granted when Bluetooth is idle or below the envelope; otherwise busy now and
// granted when the activity ends.
void Adapter::coex_answer(size_t e) {
    if (!fw_.coex_open[e]) return;
    const std::optional<uint8_t> bt = bluetooth_priority();
    const bool granted = !bt || *bt < coex_priority(e);
    fw_.coex_granted[e] = granted;
    coex_notify(granted ? kRfActive : kRfBusy, 1u << e);
    if (granted) tx_kick();
}

void Adapter::set_bluetooth(std::vector<BluetoothActivity> timeline) {
    bt_timeline_ = std::move(timeline);
    const uint64_t generation = ++bt_generation_;
    bt_running_.clear();
    const uint64_t now = sim::now();
    std::weak_ptr<bool> alive = alive_;
    for (size_t i = 0; i < bt_timeline_.size(); ++i)
        sim::schedule_device(now + bt_timeline_[i].start_ms * kMs, [this, alive, i, generation] {
            if (auto a = alive.lock(); a && *a) bluetooth_begin(i, generation);
        });
}

void Adapter::bluetooth_begin(size_t index, uint64_t generation) {
    if (generation != bt_generation_ || index >= bt_timeline_.size()) return;
    const BluetoothActivity& b = bt_timeline_[index];
    bt_running_.push_back(b.priority);
    uint32_t busy = 0, taken = 0;
    for (size_t e = 0; e < kEnvelopes; ++e) {
        if (!fw_.coex_open[e] || coex_priority(e) > b.priority) continue;
        busy |= 1u << e;
        if (fw_.coex_granted[e]) taken |= 1u << e;
        fw_.coex_granted[e] = false;
    }
    coex_notify(kRfBusy, busy);
    // A scan that loses the radio ends as a coexistence abort.
    if ((taken & kScanEnvelopes) != 0) coexistence_abort_scan();
    const uint64_t now = sim::now();
    const uint8_t priority = b.priority;
    std::weak_ptr<bool> alive = alive_;
    sim::schedule_device(now + b.duration_ms * kMs, [this, alive, priority, generation] {
        if (auto a = alive.lock(); a && *a) bluetooth_end(priority, generation);
    });
    if (b.repeat_ms != 0)
        sim::schedule_device(now + b.repeat_ms * kMs, [this, alive, index, generation] {
            if (auto a = alive.lock(); a && *a) bluetooth_begin(index, generation);
        });
}

void Adapter::bluetooth_end(uint8_t priority, uint64_t generation) {
    if (generation != bt_generation_) return;
    if (auto it = std::find(bt_running_.begin(), bt_running_.end(), priority); it != bt_running_.end())
        bt_running_.erase(it);
    if (!bt_running_.empty()) return;
    uint32_t given = 0;
    for (size_t e = 0; e < kEnvelopes; ++e)
        if (fw_.coex_open[e] && !fw_.coex_granted[e]) {
            fw_.coex_granted[e] = true;
            given |= 1u << e;
        }
    coex_notify(kRfActive, given);
    tx_kick();
}

}  // namespace dev
