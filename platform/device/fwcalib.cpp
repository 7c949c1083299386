// The firmware's access to the PHY MIB words and the radio registers for the
// calibrations: the forms of HC_WRITE_MIB, HC_READ_MIB and HC_RADIO_REG told
// apart by their flag byte, count and length, the words per flag space and
// the 8- and 16-bit register banks with seeded power-on values.
#include <string>

#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {

constexpr size_t kHead = 4;
constexpr uint8_t kOpWrite = 1, kOpRead = 2, kOpFrontEnd = 3, kOpMasked = 5;
constexpr uint8_t kKindWrite = 2, kKindRead = 3, kKindMasked = 0;
constexpr uint8_t kKindWritePhy0 = 10, kKindReadPhy0 = 11, kKindMaskedPhy0 = 14;
constexpr uint8_t kStatusOk = 1;
constexpr size_t kMaskedBytes = 8, kFrontEndBytes = 12;
constexpr uint32_t kBankMib = 1, kBankRadio8 = 2, kBankRadio16 = 3;

size_t round4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

std::optional<Adapter::MibAccess> Adapter::decode_mib(uint8_t id, std::span<const uint8_t> p) {
    if (p.size() < kHead) return std::nullopt;
    const size_t n = le16(p.data());
    const uint8_t flags = p[2];
    if (n == 0 || p[3] != 0) return std::nullopt;
    MibAccess a{MibForm::Read, static_cast<uint8_t>(flags & ~kMibFlagForm), {}};
    const uint8_t* b = p.data() + kHead;
    if (id == kHcReadMib) {
        const bool single = n == 1 && p.size() == 8;
        if (!(flags & kMibFlagForm) || (!single && p.size() != round4(kHead + 2 * n))) return std::nullopt;
        for (size_t i = 0; i < n; ++i) a.entries.emplace_back(le16(b + 2 * i), 0);
        return a;
    }
    if (id != kHcWriteMib) return std::nullopt;
    if (flags & kMibFlagForm) {
        if (p.size() == kHead + 4 * n) {
            a.form = MibForm::Write16;
            for (size_t i = 0; i < n; ++i) a.entries.emplace_back(le16(b + 4 * i), le16(b + 4 * i + 2));
        } else if (p.size() == round4(kHead + 6 * n)) {
            a.form = MibForm::Write32;
            for (size_t i = 0; i < n; ++i) a.entries.emplace_back(le16(b + 6 * i), le32(b + 6 * i + 2));
        } else {
            return std::nullopt;
        }
        return a;
    }
    if (p.size() == 8 + 4 * n) {
        // One entry reads the same in both forms (the PNC form's value word
        // and its zero word are the block's u32 and its closing word).
        a.form = n == 1 ? MibForm::Pnc : MibForm::Block32;
        const uint16_t first = le16(b);
        for (size_t i = 0; i < n; ++i) a.entries.emplace_back(static_cast<uint16_t>(first + i), le32(b + 2 + 4 * i));
        if (le16(b + 2 + 4 * n) != 0) return std::nullopt;
        return a;
    }
    if (p.size() == kHead + 8 * n) {
        a.form = MibForm::Pnc;
        for (size_t i = 0; i < n; ++i) a.entries.emplace_back(le16(b + 8 * i), le16(b + 8 * i + 2));
        return a;
    }
    return std::nullopt;
}

std::optional<Adapter::RadioAccess> Adapter::decode_radio(std::span<const uint8_t> p, bool phy0, bool wide) {
    if (p.size() < kHead || le16(p.data() + 2) != 0) return std::nullopt;
    const uint8_t op = p[0];
    const size_t n = p[1];
    const uint8_t* b = p.data() + kHead;
    RadioAccess a{RadioOp::Write8, {}, 0};
    if (op == kOpFrontEnd) {
        if (p.size() != kFrontEndBytes || n != 1 || le32(b + 4) != 0) return std::nullopt;
        a.op = RadioOp::FrontEnd;
        a.control = le32(b);
        return a;
    }
    if (op == kOpMasked) {
        const uint8_t kind = phy0 ? kKindMaskedPhy0 : kKindMasked;
        if (p.size() != kMaskedBytes || n != 1 || b[0] != kind) return std::nullopt;
        a.op = RadioOp::Masked;
        a.entries.push_back({b[1], static_cast<uint16_t>(phy0 ? 0 : b[2]), b[3]});
        return a;
    }
    if ((op != kOpWrite && op != kOpRead) || n == 0) return std::nullopt;
    if (p.size() == kHead + 4 * n) {
        const uint8_t kind = op == kOpWrite ? (phy0 ? kKindWritePhy0 : kKindWrite) : (phy0 ? kKindReadPhy0 : kKindRead);
        a.op = op == kOpWrite ? RadioOp::Write8 : RadioOp::Read8;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* e = b + 4 * i;
            if (e[0] != kind || e[3] != 0 || (op == kOpRead && e[2] != 0)) return std::nullopt;
            a.entries.push_back({e[1], e[2], 0});
        }
        return a;
    }
    if (wide && p.size() == kHead + 8 * n) {
        a.op = op == kOpWrite ? RadioOp::Write16 : RadioOp::Read16;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* e = b + 8 * i;
            if (le32(e + 4) != 0 || (op == kOpRead && le16(e + 2) != 0)) return std::nullopt;
            a.entries.push_back({le16(e), le16(e + 2), 0});
        }
        return a;
    }
    return std::nullopt;
}

// What a word or register holds before anything wrote it: the unit's own.
uint32_t Adapter::power_on_value(uint32_t bank, uint32_t address, uint32_t mask) const {
    uint64_t z = unit_seed_ ^ (static_cast<uint64_t>(bank) << 40) ^ address;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(z ^ (z >> 31)) & mask;
}

uint32_t Adapter::calib_mib(uint8_t space, uint16_t id) const {
    const uint32_t key = static_cast<uint32_t>(space) << 16 | id;
    if (auto it = calib_mib_.find(key); it != calib_mib_.end()) return it->second;
    return power_on_value(kBankMib, key, info_.mac_type >= 2 ? 0xFFFFFFFFu : 0xFFFFu);
}

uint16_t Adapter::radio_reg8(uint8_t address) const {
    if (auto it = radio8_.find(address); it != radio8_.end()) return it->second;
    return static_cast<uint16_t>(power_on_value(kBankRadio8, address, 0xFF));
}

uint16_t Adapter::radio_reg16(uint16_t address) const {
    if (auto it = radio16_.find(address); it != radio16_.end()) return it->second;
    return static_cast<uint16_t>(power_on_value(kBankRadio16, address, 0xFFFF));
}

bool Adapter::write_mib_command(std::span<const uint8_t> p) {
    const auto a = decode_mib(kHcWriteMib, p);
    if (!a) return false;
    const uint32_t mask = info_.mac_type >= 2 ? 0xFFFFFFFFu : 0xFFFFu;
    for (const auto& [id, value] : a->entries) {
        calib_mib_[static_cast<uint32_t>(a->space) << 16 | id] = value & mask;
        if (a->space == 0) {
            phy_mib_[id] = static_cast<uint16_t>(value);
            phy_mib_log_.emplace_back(id, static_cast<uint16_t>(value));
        }
    }
    answer_delay_ = calib_access_ticks_ * a->entries.size();
    return true;
}

bool Adapter::read_mib_command(std::span<const uint8_t> p, std::vector<uint8_t>& answer) {
    const auto a = decode_mib(kHcReadMib, p);
    if (!a) return false;
    const bool wide = info_.mac_type >= 2;
    answer.clear();
    answer.push_back(static_cast<uint8_t>(a->entries.size()));
    answer.push_back(static_cast<uint8_t>(a->entries.size() >> 8));
    for (const auto& e : a->entries) {
        const uint32_t v = calib_mib(a->space, e.first);
        for (size_t k = 0; k < (wide ? 4u : 2u); ++k) answer.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
    answer.push_back(kStatusOk);
    answer_delay_ = calib_access_ticks_ * a->entries.size();
    return true;
}

bool Adapter::radio_reg_command(std::span<const uint8_t> p, std::vector<uint8_t>& answer) {
    const bool wide = info_.mac_type >= 2;
    const auto a = decode_radio(p, info_.mac_type == 0, wide);
    if (!a) return false;
    answer_delay_ = calib_access_ticks_ * std::max<size_t>(1, a->entries.size());
    switch (a->op) {
        case RadioOp::FrontEnd:
            fe_control_ = a->control;
            return true;
        case RadioOp::Masked: {
            const auto& e = a->entries[0];
            const uint8_t address = static_cast<uint8_t>(e.address);
            radio8_[address] = static_cast<uint8_t>((radio_reg8(address) & ~e.mask) | (e.value & e.mask));
            return true;
        }
        case RadioOp::Write8:
            for (const auto& e : a->entries) radio8_[static_cast<uint8_t>(e.address)] = static_cast<uint8_t>(e.value);
            return true;
        case RadioOp::Write16:
            for (const auto& e : a->entries) radio16_[e.address] = e.value;
            return true;
        case RadioOp::Read8:
        case RadioOp::Read16:
            break;
    }
    answer = {0, static_cast<uint8_t>(a->entries.size())};
    for (const auto& e : a->entries) {
        const uint16_t v = a->op == RadioOp::Read8 ? radio_reg8(static_cast<uint8_t>(e.address)) : radio_reg16(e.address);
        answer.push_back(static_cast<uint8_t>(v));
        if (wide) answer.push_back(static_cast<uint8_t>(v >> 8));
    }
    answer.push_back(kStatusOk);
    return true;
}

// ---- the receiver ------------------------------------------------------------------------------

RfReceiver& Adapter::receiver() {
    if (!receiver_) {
        // The family's receive chains: two on the one-stream parts.
        const uint8_t mt = info_.mac_type;
        const bool two = mt == 0 || info_.name == std::string("VLNA4") || info_.name == std::string("SXK") ||
                         info_.name == std::string("FRV");
        receiver_ = std::make_unique<RfReceiver>(unit_seed_, two ? 0x3 : 0x7);
    }
    return *receiver_;
}

// The chains' gain correction: register 13 (chain B bits 0-2, C bits 3-5),
// on Dorsel 0xDB and 0x30B (a code's bit 2 in bit 6), on Tarvik the 8-bit
// 0x0B (A bits 0-2, B bits 3-5) and 0x0C (C bits 0-2).
void Adapter::receiver_gain_codes() {
    RfReceiver& r = receiver();
    auto r16 = [this](uint16_t a) { auto it = radio16_.find(a); return it == radio16_.end() ? 0 : it->second; };
    auto r8 = [this](uint8_t a) { auto it = radio8_.find(a); return it == radio8_.end() ? 0 : it->second; };
    auto split = [](uint16_t v) { return static_cast<uint8_t>((v & 3) | (v >> 6 & 1) << 2); };
    if (info_.mac_type == 1) {
        r.set_gain_code(0, r8(0x0B) & 7);
        r.set_gain_code(1, r8(0x0B) >> 3 & 7);
        r.set_gain_code(2, r8(0x0C) & 7);
    } else if (info_.mac_type == 5) {
        r.set_gain_code(1, split(r16(0xDB)));
        r.set_gain_code(2, split(r16(0x30B)));
    } else if (info_.mac_type >= 2) {
        r.set_gain_code(1, r16(13) & 7);
        r.set_gain_code(2, r16(13) >> 3 & 7);
    }
}

void Adapter::receiver_command(uint8_t id, const std::vector<uint8_t>& p, uint8_t& flags) {
    constexpr uint8_t kHcUcodeCalibration = 0x65, kHcCalibration = 0xB0, kHcSensitivity = 0xA8;
    constexpr uint8_t kNtfyResult = 0x66, kNtfyComplete = 0x67, kResultSaved = 8;
    constexpr uint64_t kUcodeRunTicks = 40 * 10000;  // 40 ms of device time
    if (id == kHcUcodeCalibration) {
        if (p.size() != 92) {
            flags = kResponseRefused;
            return;
        }
        std::weak_ptr<bool> alive = alive_;
        const uint64_t generation = boot_generation_;
        sim::schedule_device(sim::now() + kUcodeRunTicks, [this, alive, generation] {
            if (auto a = alive.lock(); !a || !*a || generation != boot_generation_ || !firmware_running_) return;
            notify(kNtfyResult, receiver().ucode_result());
            notify(kNtfyComplete, std::vector<uint8_t>(4, 0));
        });
    } else if (id == kHcCalibration && !p.empty() && p[0] == kResultSaved) {
        // Another unit's state is not taken: the command is refused.
        if (!receiver().restore(p)) flags = kResponseRefused;
    } else if (id == kHcSensitivity) {
        if (p.size() != 24 || le16(p.data()) != 1) {
            flags = kResponseRefused;
            return;
        }
        std::array<uint16_t, 12> w{};
        for (size_t i = 0; i < w.size(); ++i) w[i] = le16(p.data() + 2 * i);
        receiver().set_sensitivity(w);
    }
}

}  // namespace dev
