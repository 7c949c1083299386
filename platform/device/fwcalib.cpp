// The firmware's access to the PHY MIB words and the radio registers for the
// calibrations: the forms of HC_WRITE_MIB, HC_READ_MIB and HC_RADIO_REG told
// apart by their flag byte, count and length, the words per flag space and
// the 8- and 16-bit register banks with seeded power-on values.
#include <cmath>
#include <string_view>
#include <string>

#include "device/adapter.h"
#include "device/bytes.h"
#include "sim/sim.h"

namespace dev {

namespace {

// Both command layouts begin with four bytes ahead of their entries: a MIB command has a 16-bit
// count, the flag byte and a zero, a radio command has the op, an 8-bit count and a 16-bit zero.
constexpr size_t kHead = 4;
constexpr uint8_t kOpWrite = 1, kOpRead = 2, kOpFrontEnd = 3, kOpMasked = 5;
constexpr uint8_t kKindWrite = 2, kKindRead = 3, kKindMasked = 0;
constexpr uint8_t kKindWritePhy0 = 10, kKindReadPhy0 = 11, kKindMaskedPhy0 = 14;
constexpr uint8_t kStatusOk = 1;
constexpr size_t kMaskedBytes = 8, kFrontEndBytes = 12;
// The bank number is mixed into the seed, so address 6 of the 8-bit bank and address 6 of the
// 16-bit bank do not share a power-on value.
constexpr uint32_t kBankMib = 1, kBankRadio8 = 2, kBankRadio16 = 3;

// Rounds up to a multiple of four: 10 becomes 12, and 8 stays 8.
size_t round4(size_t n) { return (n + 3) & ~size_t{3}; }

// The TX IQ loopback's MIB words (flag space 0, read-backs in space 4).
constexpr uint16_t kMibLoopbackMode = 0xD200, kMibLoopbackLevel = 0xD205, kMibPhase = 0xD206, kMibQGain = 0xD207,
                   kMibLoWord = 0xD208, kMibChains = 0xD21B, kMibReadI = 0xD220, kMibReadQ = 0xD221;
constexpr uint8_t kSpaceReadBack = 4;
// 8388607, the largest positive value of a signed 24-bit word. Measurements are clamped to plus
// and minus this before they are cut to 24 bits.
constexpr int32_t kFullScale24 = (1 << 23) - 1;
constexpr double kReadNoise = 0.001;     // of the tone's magnitude
constexpr double kCarrierInTone = 0.02;  // the correlator's leak of the carrier into the tone's bin
constexpr uint8_t kCalibTypeTxIq = 11, kCalibTypeGain = 17;

// Flips the sign bit, then subtracts its weight. With 9 bits, 0x1FF gives 0xFF - 0x100 = -1 and
// 0x0FF gives 0x1FF - 0x100 = 255. Bits above the field are dropped first, so callers may pass a
// shifted word unmasked. The width must stay between 1 and 31, as the mask shifts by it.
int32_t sext(uint32_t v, unsigned bits) {
    const uint32_t m = 1u << (bits - 1);
    v &= (1u << bits) - 1;
    return static_cast<int32_t>(v ^ m) - static_cast<int32_t>(m);
}

// The firmware's pair tables: calibration channels, chains per entry row.
constexpr uint16_t kLyntChannels[] = {56, 104, 116, 128, 140, 157, 7};
constexpr uint16_t kDorselChannels[] = {48, 112, 132, 153, 7};
constexpr uint16_t kSorikChannels[] = {34, 64, 100, 140, 7};
// The LO leakage tables of Velnor and Lynt (7 channels x 12 steps x 3
// chains) and Feravo (12 steps x 4 power steps x 3 chains), {x, y} bytes.
constexpr size_t kLoLyntBytes = 504, kLoFeravoBytes = 288, kLoSteps = 12;
constexpr uint16_t kMibLoAttenuation = 0xD20B;
constexpr double kLoReadScale = 2.0e6;   // a full-scale tone's carrier at unit gain, in LSB
constexpr double kLoReadFloor = 30.0, kLoReadNoise = 0.002;

}  // namespace

// Tells the forms apart by exact length, since no byte names them. The answer is empty when no
// form fits, and otherwise holds at least one entry because a count of zero is refused. The
// callers change no state before this has succeeded.
std::optional<Adapter::MibAccess> Adapter::decode_mib(uint8_t id, std::span<const uint8_t> p) {
    if (p.size() < kHead) return std::nullopt;
    const size_t n = le16(p.data());
    const uint8_t flags = p[2];
    if (n == 0 || p[3] != 0) return std::nullopt;
    MibAccess a{MibForm::Read, static_cast<uint8_t>(flags & ~kMibFlagForm), {}};
    const uint8_t* b = p.data() + kHead;
    if (id == kHcReadMib) {
        const bool single = n == 1 && p.size() == 8;
        // Ids take two bytes each and the command is padded to a multiple of four: three ids make
        // 4 + 6 = 10 bytes, sent as 12.
        if (!(flags & kMibFlagForm) || (!single && p.size() != round4(kHead + 2 * n))) return std::nullopt;
        for (size_t i = 0; i < n; ++i) a.entries.emplace_back(le16(b + 2 * i), 0);
        return a;
    }
    if (id != kHcWriteMib) return std::nullopt;
    if (flags & kMibFlagForm) {
        // The lengths of the two write forms never meet for a count of one or more: one entry is 8
        // bytes here and 12 in the 32-bit form, two entries are 12 and 16.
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
    // A block is one 16-bit first id, n 32-bit values for consecutive ids, and a closing 16-bit
    // zero: 4 + 2 + 4n + 2 bytes. With n = 1 this is 12 bytes, the same as the eight-byte-entry
    // form below, so that form is reached from two entries on.
    if (p.size() == 8 + 4 * n) {
        // One entry reads the same in both forms (the PNC form's value word
        // and its zero word are the block's u32 and its closing word).
        a.form = n == 1 ? MibForm::Pnc : MibForm::Block32;
        const uint16_t first = le16(b);
        // The ids count up from the first and wrap at 16 bits.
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

// The caller's MAC type decides what is accepted: phy0 selects another set of kind bytes, and wide
// admits the 8-byte entries of the 16-bit registers. Count and length must agree exactly, as in
// decode_mib.
std::optional<Adapter::RadioAccess> Adapter::decode_radio(std::span<const uint8_t> p, bool phy0, bool wide) {
    if (p.size() < kHead || le16(p.data() + 2) != 0) return std::nullopt;
    const uint8_t op = p[0];
    const size_t n = p[1];
    const uint8_t* b = p.data() + kHead;
    RadioAccess a{RadioOp::Write8, {}, 0};
    if (op == kOpFrontEnd) {
        // The front-end form carries one control word and a zero word after it. It yields no
        // entries, which radio_reg_command allows for when it works out the delay.
        if (p.size() != kFrontEndBytes || n != 1 || le32(b + 4) != 0) return std::nullopt;
        a.op = RadioOp::FrontEnd;
        a.control = le32(b);
        return a;
    }
    if (op == kOpMasked) {
        const uint8_t kind = phy0 ? kKindMaskedPhy0 : kKindMasked;
        if (p.size() != kMaskedBytes || n != 1 || b[0] != kind) return std::nullopt;
        a.op = RadioOp::Masked;
        // On MAC type 0 the value is forced to zero, so a masked write there clears the bits the
        // mask selects. Elsewhere the third byte supplies their new state.
        a.entries.push_back({b[1], static_cast<uint16_t>(phy0 ? 0 : b[2]), b[3]});
        return a;
    }
    if ((op != kOpWrite && op != kOpRead) || n == 0) return std::nullopt;
    // Four bytes per entry means 8-bit registers, eight bytes means 16-bit ones. As n is at least
    // 1 here, a length cannot fit both.
    if (p.size() == kHead + 4 * n) {
        const uint8_t kind = op == kOpWrite ? (phy0 ? kKindWritePhy0 : kKindWrite) : (phy0 ? kKindReadPhy0 : kKindRead);
        a.op = op == kOpWrite ? RadioOp::Write8 : RadioOp::Read8;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* e = b + 4 * i;
            // One bad entry refuses the whole command, so a write is never half applied. A read
            // must leave its value byte zero.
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
    // The bank sits at bit 40, above the 32-bit address, so no two pairs of bank and address start
    // from the same number.
    uint64_t z = unit_seed_ ^ (static_cast<uint64_t>(bank) << 40) ^ address;
    // These are the mixing steps of SplitMix64. The result depends on nothing but seed, bank and
    // address, so an unwritten register reads the same each time without being stored.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(z ^ (z >> 31)) & mask;
}

uint32_t Adapter::calib_mib(uint8_t space, uint16_t id) const {
    // Flag space and id share one key: id 0xD220 in space 4 is 0x4D220. Writers of calib_mib_ must
    // build the key the same way, or the word will not be found here.
    const uint32_t key = static_cast<uint32_t>(space) << 16 | id;
    if (auto it = calib_mib_.find(key); it != calib_mib_.end()) return it->second;
    // Words are 32 bits wide from MAC type 2 on and 16 bits below that. write_mib_command applies
    // the same mask, so stored and power-on values have the same range.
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
        // Words of space 0 are also kept as ordinary PHY MIB values, cut to 16 bits there, and
        // logged in the order of the command.
        if (a->space == 0) {
            phy_mib_[id] = static_cast<uint16_t>(value);
            phy_mib_log_.emplace_back(id, static_cast<uint16_t>(value));
        }
    }
    // Sets the delay afresh for this command, and the loop below adds to it. Four entries with the
    // mode word among them cost four access times plus one kLoopbackTicks.
    answer_delay_ = calib_access_ticks_ * a->entries.size();
    // A second pass, because a measurement reads level, gains and chains from calib_mib_. All
    // entries are stored by now, so the mode word may stand before the words it depends on.
    if (a->space == 0) {
        for (const auto& [id, value] : a->entries) {
            if (id != kMibLoopbackMode) continue;
            // The generic framework's loopback, Feravo's LO leakage
            // measurement, else the TX IQ loopback.
            if (info_.mac_type == 0)
                generic_loopback_measure(value);
            else if (info_.mac_type == 6 && value == 1)
                lo_measure(0);
            else
                loopback_measure(value);
            // Charged for each write of the mode word, also when its value starts no measurement.
            answer_delay_ += kLoopbackTicks;
        }
    }
    return true;
}

// The answer is a 16-bit count, the words with their low byte first, and a status byte. Two ids on
// a wide part make 2 + 8 + 1 = 11 bytes. A refused command leaves the answer as it was.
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

// Writes change the register banks and leave the answer alone. Reads fall out of the switch and
// build the answer below it.
bool Adapter::radio_reg_command(std::span<const uint8_t> p, std::vector<uint8_t>& answer) {
    const bool wide = info_.mac_type >= 2;
    const auto a = decode_radio(p, info_.mac_type == 0, wide);
    if (!a) return false;
    // The front-end form has no entries but still costs one access.
    answer_delay_ = calib_access_ticks_ * std::max<size_t>(1, a->entries.size());
    switch (a->op) {
        case RadioOp::FrontEnd:
            fe_control_ = a->control;
            return true;
        case RadioOp::Masked: {
            const auto& e = a->entries[0];
            const uint8_t address = static_cast<uint8_t>(e.address);
            // The old value comes from radio_reg8, so a register not written before keeps its
            // power-on bits outside the mask. Old 0xA5 with mask 0x0F and value 0x03 becomes 0xA3.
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
        // Wide parts return two bytes per register even for the 8-bit bank, where the second one
        // is zero.
        if (wide) answer.push_back(static_cast<uint8_t>(v >> 8));
    }
    answer.push_back(kStatusOk);
    return true;
}

// ---- TX IQ: the loopback and the results ------------------------------------------------------------

bool Adapter::tx_chain_present(unsigned chain) const {
    if (chain >= kRfChains) return false;
    const std::string_view name(info_.name);
    // Tested by name, ahead of the MAC type: this part's single transmit chain is chain 1, where
    // the other one-chain parts use chain 0.
    if (name == "VLNA4") return chain == 1;
    if (info_.mac_type == 3 || info_.mac_type == 6) return chain == 0;  // Sorik, Feravo: one chain
    return info_.mac_type >= 2;
}

// The order of the channels is the row order of the stored pair table. The empty list for other
// MAC types makes calibration_command refuse a table and txiq_applied report no correction.
std::span<const uint16_t> Adapter::txiq_channels() const {
    switch (info_.mac_type) {
        case 3: return kSorikChannels;
        case 5: return kDorselChannels;
        case 2:
        case 4:
        case 6: return kLyntChannels;
        default: return {};
    }
}

// The chain's TX gain in dB from its gain register, as the radio's table has it.
double Adapter::tx_gain_db(unsigned chain) const {
    static constexpr uint16_t kLyntRegister[kRfChains] = {6, 8, 9}, kDorselRegister[kRfChains] = {442, 654, 655};
    double db = 0;
    switch (info_.mac_type) {
        // The low three bits attenuate in steps of 2 dB, from 0 down to -14 dB.
        case 3: db = -2.0 * (radio_reg16(0x15) & 7); break;
        // A 5-bit code at bit 3, 4 dB a step, with 12 meaning 0 dB: the range is -48 to 76 dB
        // before the unit's offset.
        case 5: db = 4.0 * ((radio_reg16(kDorselRegister[chain]) >> 3 & 0x1F) - 12.0); break;
        default: {
            const uint16_t code = radio_reg16(kLyntRegister[chain]);
            // Bits 4-5 count 10 dB steps and bits 0-3 count 3 dB steps: code 0x26 gives 20 + 18 -
            // 28 = 10 dB.
            db = 10.0 * (code >> 4 & 3) + 3.0 * (code & 0xF) - 28.0;
        }
    }
    return db + rf_.txiq.gain_offset_db(chain, calib_band_);
}

// Sets the channel and band that later loopback and LO measurements run on. A refused command
// keeps the previous tuning.
bool Adapter::tune_command(std::span<const uint8_t> p) {
    if (p.size() != 8 || le32(p.data() + 4) != 0) return false;
    const bool b24 = (le16(p.data()) & 1) != 0;
    const uint16_t channel = le16(p.data() + 2);
    if (b24 ? (channel < 1 || channel > 14) : (channel < 34 || channel > 196)) return false;  // 183-196: 4.9 GHz
    calib_channel_ = channel;
    calib_band_ = b24 ? Band::B24 : Band::B5;
    return true;
}

bool Adapter::calibration_command(std::span<const uint8_t> p) {
    if (info_.mac_type == 0) return generic_calibration_command(p);
    if (p.size() < 4) return false;
    // The engine's results carry the header {type, 0, 1, 1}; the host-driven
    // results (RX IQ, crystal, a saved firmware result) have their own.
    if (p[0] != kCalibTypeTxIq && p[0] != kCalibTypeGain && p[0] != kCalibTypeLo) return true;
    // From here on a malformed result is refused before anything is stored, so the previous table
    // stays in force.
    if (p[1] != 0 || p[2] != 1 || p[3] != 1) return false;
    // The table size follows from rows and chains. Pairs for seven channels and three chains take
    // 4 + 4 * 7 * 3 = 88 bytes, and for five channels and one chain 24.
    const size_t rows = txiq_channels().size(), chains = info_.mac_type == 3 ? 1 : kRfChains;
    if (p[0] == kCalibTypeTxIq) {
        if (rows == 0 || p.size() != 4 + 4 * rows * chains) return false;
        txiq_pairs_.assign(p.begin() + 4, p.end());
    } else if (p[0] == kCalibTypeGain) {
        if (rows == 0 || info_.mac_type == 3 || info_.mac_type == 5 || p.size() != 4 + 2 * rows * chains) return false;
        txiq_gains_.assign(p.begin() + 4, p.end());
    } else if (p[0] == kCalibTypeLo) {
        const size_t bytes = info_.mac_type == 6 ? kLoFeravoBytes : kLoLyntBytes;
        // Other MAC types accept this result without keeping it.
        if (info_.mac_type == 2 || info_.mac_type == 4 || info_.mac_type == 6) {
            if (p.size() != 4 + bytes) return false;
            lo_table_.assign(p.begin() + 4, p.end());
        }
    }
    return true;
}

void Adapter::loopback_measure(uint32_t word) {
    // The mode word must be odd and between 3 and 9. Other values return without touching the
    // read-back words, which then still hold the last measurement.
    if (info_.mac_type < 2 || (word & 1) == 0 || word < 3 || word > 9) return;
    // Words 3, 5, 7 and 9 become modes 1 to 4, the index into the tone tables below. Entry 0 of
    // those tables is a filler.
    const unsigned mode = (word - 1) / 2;
    // Queued read-backs take precedence over the model and are used up one per measurement, first
    // in first out, with no noise added.
    if (!loopback_readbacks_.empty()) {
        const auto [i, q] = loopback_readbacks_.front();
        loopback_readbacks_.pop_front();
        ++loopback_count_;
        calib_mib_[static_cast<uint32_t>(kSpaceReadBack) << 16 | kMibReadI] = static_cast<uint32_t>(i) & 0xFFFFFF;
        calib_mib_[static_cast<uint32_t>(kSpaceReadBack) << 16 | kMibReadQ] = static_cast<uint32_t>(q) & 0xFFFFFF;
        return;
    }
    static constexpr double kToneI[] = {0, 1, 1, 1, 0}, kToneQ[] = {0, 1, -1, 0, 1};
    // A unit tone at 0 dB of TX gain reads this magnitude at full level.
    const double scale = info_.mac_type == 5 ? 17067.0 : info_.mac_type == 3 ? 300000.0 : 426667.0;
    // The level byte scales the reading from 0.5 at 0 to 1.0 at 255.
    const double level = 0.5 + (calib_mib(0, kMibLoopbackLevel) & 0xFF) / 510.0;
    const uint32_t chains = calib_mib(0, kMibChains) & 7;
    const double mhz = rf_channel_mhz(calib_band_, calib_channel_);
    std::complex<double> y;
    for (unsigned c = 0; c < kRfChains; ++c) {
        // A chain counts when it is both selected and present. The contributions of several chains
        // add up as vectors, so their phases matter.
        if (!(chains >> c & 1) || !tx_chain_present(c)) continue;
        // One word packs the phases as signed 9-bit fields and another the gains as unsigned
        // 10-bit fields. Chain 2 has its phase at bits 18-26 and its gain at bits 20-29.
        const TxIqCorrection corr{sext(calib_mib(0, kMibPhase) >> (9 * c), 9), calib_mib(0, kMibQGain) >> (10 * c) & 0x3FF};
        const uint32_t lo = calib_mib(0, static_cast<uint16_t>(kMibLoWord + c));
        // Each chain has its own LO word, with signed 9-bit x in bits 0-8 and y in bits 9-17.
        const std::complex<double> lo_corr = rf_.lo.dac_step(c) * std::complex<double>(sext(lo, 9), sext(lo >> 9, 9));
        const std::complex<double> env =
            rf_.txiq.modulate(c, calib_band_, mhz, kToneI[mode], kToneQ[mode], corr, lo_corr, kCarrierInTone);
        const double a = std::abs(env);
        // A zero envelope has no direction, and the division by its magnitude below would fail.
        if (a == 0) continue;
        // The gain is an amplitude ratio, hence the division by 20: 20 dB is a factor of 10.
        // Compression works on the magnitude alone, and env / a puts the phase back.
        const double out = TxIqPath::compress(a * std::pow(10.0, tx_gain_db(c) / 20.0));
        y += env / a * out * std::polar(1.0, rf_.txiq.loopback_phase(c, calib_band_));
    }
    y *= scale * level;
    // The running count gives each measurement its own noise, while the same unit repeating the
    // same sequence gets the same readings.
    const uint64_t key = unit_seed_ ^ (++loopback_count_ * 0x9E3779B97F4A7C15ull);
    // The noise goes on two axes, so each takes 1/sqrt(2) of it to keep the total at kReadNoise of
    // the magnitude.
    const double sigma = kReadNoise * std::abs(y) / std::sqrt(2.0);
    y += std::complex<double>(sigma * rf_normal(key), sigma * rf_normal(key ^ 0xA5A5A5A5u));
    auto word24 = [](double v) {
        // Clamped before the cut to 24 bits, as an overrange value would otherwise wrap to the
        // other sign: 9000000 reads 0x7FFFFF. A reading of -1 is 0xFFFFFF, with the top byte of
        // the word left zero.
        const auto n = static_cast<int32_t>(std::clamp(std::lround(v), -static_cast<long>(kFullScale24),
                                                       static_cast<long>(kFullScale24)));
        return static_cast<uint32_t>(n) & 0xFFFFFF;
    };
    calib_mib_[static_cast<uint32_t>(kSpaceReadBack) << 16 | kMibReadI] = word24(y.real());
    calib_mib_[static_cast<uint32_t>(kSpaceReadBack) << 16 | kMibReadQ] = word24(y.imag());
}

// Picks the calibrated channel nearest to the given one within its band. The exact size check
// comes first, so the offset computed below stays inside the table.
std::optional<TxIqCorrection> Adapter::txiq_applied(uint16_t channel, unsigned chain) const {
    const auto table = txiq_channels();
    const size_t chains = info_.mac_type == 3 ? 1 : kRfChains;
    if (table.empty() || chain >= chains || txiq_pairs_.size() != 4 * table.size() * chains) return std::nullopt;
    const Band band = band_of_channel(channel);
    std::optional<size_t> best;
    for (size_t i = 0; i < table.size(); ++i) {
        if (band_of_channel(table[i]) != band) continue;
        const int d = std::abs(int(table[i]) - int(channel));
        // The strict comparison keeps the earlier row on a tie: channel 110 lies 6 from both 104
        // and 116 and takes 104.
        if (!best || d < std::abs(int(table[*best]) - int(channel))) best = i;
    }
    if (!best) return std::nullopt;
    // Rows run by channel, then by chain, four bytes each: row 2, chain 1 of three chains starts
    // at byte 4 * (2 * 3 + 1) = 28.
    const uint8_t* e = txiq_pairs_.data() + 4 * (*best * chains + chain);
    const uint16_t first = le16(e), second = le16(e + 2);
    if (first == 0 && second == 0) return std::nullopt;  // never calibrated
    // The firmware takes the fields' bits of the two words.
    return TxIqCorrection{sext(first, 9), static_cast<uint32_t>(second & 0x3FF)};
}

double Adapter::tx_image_rejection(uint16_t channel, unsigned chain) const {
    const Band band = band_of_channel(channel);
    // With no stored correction the default one is used.
    return rf_.txiq.image_rejection(chain, band, rf_channel_mhz(band, channel),
                                    txiq_applied(channel, chain).value_or(TxIqCorrection{}));
}

// ---- LO leakage: the measurement and the applied table ---------------------------------------------

bool Adapter::lo_measure_command(std::span<const uint8_t> p) {
    if ((info_.mac_type != 2 && info_.mac_type != 4) || p.size() != 12 || p[1] != 2 || le16(p.data() + 2) != 0xFF ||
        le16(p.data() + 10) != 201)
        return false;
    static constexpr uint8_t kChainBit[kRfChains] = {0x04, 0x08, 0x10};
    // Measures one chain per command, the lowest selected: 0x0C names chains 0 and 1 and measures
    // chain 0.
    for (unsigned c = 0; c < kRfChains; ++c)
        if (p[0] & kChainBit[c]) {
            lo_measure(c);
            answer_delay_ = calib_access_ticks_ + kLoopbackTicks;
            return true;
        }
    return false;
}

// Runs on the channel set by tune_command and leaves its result in the same two read-back words as
// loopback_measure, so a result has to be read before the next measurement of either kind.
void Adapter::lo_measure(unsigned chain) {
    static constexpr uint16_t kGainRegister[kRfChains] = {6, 8, 9};
    const bool feravo = info_.mac_type == 6;
    const double mhz = rf_channel_mhz(calib_band_, calib_channel_);
    std::complex<double> z;
    // An absent chain leaves z at zero, and the reading is then noise alone.
    if (tx_chain_present(chain)) {
        const uint16_t code = radio_reg16(kGainRegister[chain]);
        const uint32_t word = calib_mib(0, static_cast<uint16_t>(kMibLoWord + chain));
        // One byte per chain in units of 1/32: 32 is a factor of 1.0, and chain 2 has its byte at
        // bits 16-23.
        const double attenuation = (calib_mib(0, kMibLoAttenuation) >> (8 * chain) & 0xFF) / 32.0;
        z = rf_.lo.carrier(rf_.txiq, chain, calib_band_, mhz, code, feravo, sext(word, 9), sext(word >> 9, 9)) *
            LoLeakagePath::output_gain(code, feravo) * attenuation * kLoReadScale *
            std::polar(1.0, rf_.lo.loopback_rotation(chain, calib_band_));
    }
    const auto k = rf_.lo.cross_coupling(chain);
    // Both parts are worked out from the old z, because the new pair is complete before it is
    // assigned.
    z = {z.real() + k[0] * z.imag(), z.imag() + k[1] * z.real()};
    const uint64_t key = unit_seed_ ^ (++loopback_count_ * 0x9E3779B97F4A7C15ull) ^ 0x10;
    // A fixed floor plus a share of the signal: a magnitude of 10000 gives 30 + 20 = 50.
    const double sigma = kLoReadFloor + kLoReadNoise * std::abs(z);
    z += std::complex<double>(sigma * rf_normal(key), sigma * rf_normal(key ^ 0x5A5A5A5Au));
    auto word24 = [](double v) {
        return static_cast<uint32_t>(static_cast<int32_t>(std::clamp(
                   std::lround(v), -static_cast<long>(kFullScale24), static_cast<long>(kFullScale24)))) &
               0xFFFFFF;
    };
    calib_mib_[static_cast<uint32_t>(kSpaceReadBack) << 16 | kMibReadI] = word24(z.real());
    calib_mib_[static_cast<uint32_t>(kSpaceReadBack) << 16 | kMibReadQ] = word24(z.imag());
}

std::pair<int, int> Adapter::lo_applied(uint16_t channel, unsigned chain, uint16_t gain_code) const {
    // The table has 12 gain steps, so codes 12 to 15 use the last one.
    const size_t step = std::min<size_t>(gain_code & 0xF, kLoSteps - 1);
    if (chain >= kRfChains) return {0, 0};
    size_t at = 0;
    if (info_.mac_type == 6) {
        if (lo_table_.size() != kLoFeravoBytes || band_of_channel(channel) != Band::B24) return {0, 0};
        // A step holds 4 power steps of 3 chains of 2 bytes, 24 in all. The highest offset is 24 *
        // 11 + 6 * 3 + 4 = 286, whose pair ends the 288-byte table.
        at = 24 * step + 6 * (gain_code >> 4 & 3) + 2 * chain;
    } else {
        if (lo_table_.size() != kLoLyntBytes) return {0, 0};
        const Band band = band_of_channel(channel);
        std::optional<size_t> best;
        for (size_t i = 0; i < std::size(kLyntChannels); ++i) {
            if (band_of_channel(kLyntChannels[i]) != band) continue;
            if (!best || std::abs(int(kLyntChannels[i]) - int(channel)) < std::abs(int(kLyntChannels[*best]) - int(channel)))
                best = i;
        }
        if (!best) return {0, 0};
        // A channel holds 12 steps of 3 chains of 2 bytes, 72 in all. The highest offset is 72 * 6
        // + 6 * 11 + 4 = 502, the last pair of 504 bytes.
        at = 72 * *best + 6 * step + 2 * chain;
    }
    return {static_cast<int8_t>(lo_table_[at]), static_cast<int8_t>(lo_table_[at + 1])};
}

double Adapter::lo_residual_dbc(uint16_t channel, unsigned chain, uint16_t gain_code, bool applied) const {
    const Band band = band_of_channel(channel);
    // Passing applied as false gives the leakage with a zero correction, for comparison with the
    // stored table.
    const auto [x, y] = applied ? lo_applied(channel, chain, gain_code) : std::pair<int, int>{0, 0};
    return rf_.lo.residual_dbc(rf_.txiq, chain, band, rf_channel_mhz(band, channel), gain_code, info_.mac_type == 6, x, y);
}

}  // namespace dev

namespace dev {

// Built on first use and kept, so later frames meet the same unit. The chain mask is a bit per
// chain: 0x2 is chain 1 alone.
TxPowerUnit& Adapter::tx_power() {
    if (!tx_power_) {
        const Family f = config_.family;
        const auto radio = f == Family::SXK ? TxPowerUnit::Radio::Sorik : TxPowerUnit::Radio::Velnor;
        const uint8_t chains = f == Family::SXK ? 0x1 : f == Family::VLNA4 ? 0x2 : 0x7;
        tx_power_ = std::make_unique<TxPowerUnit>(unit_seed_, radio, chains, f == Family::VLNA4);
    }
    return *tx_power_;
}

// The detector words (bytes 11-19) and the rate byte (10) of a Velnor TX
// response, for a frame that went on the air on the RXON's channel.
void Adapter::tx_power_response(const Frame& f, std::vector<uint8_t>& r) {
    constexpr size_t kRateByteAt = 10, kWordsAt = 11, kMinResponse = 20;
    // The three words of three bytes end at byte 19, hence the minimum of 20. A frame that was
    // refused or expired leaves the response untouched.
    if (!fw_.rxon || f.refused || f.expired || r.size() < kMinResponse) return;
    const int band = (fw_.rxon->flags & kRxonFlagBand24) != 0 ? 0 : 1;
    // The rate used on the air goes first, then the rate of the TX command, and 0 when there is
    // neither.
    const uint32_t rate = f.air_rate != 0 ? f.air_rate : f.tx ? f.tx->rate : 0;
    const auto t = tx_power().transmit(band, fw_.rxon->channel, rate, f.frame.size(),
                                       static_cast<double>(temperature_) - 273.15);
    r[kRateByteAt] = t.rate_byte;
    for (size_t c = 0; c < 3; ++c)
        for (size_t k = 0; k < 3; ++k) r[kWordsAt + 3 * c + k] = static_cast<uint8_t>(t.words[c] >> (8 * k));
}

// ---- the receiver ------------------------------------------------------------------------------

RfReceiver& Adapter::receiver() {
    if (!receiver_) {
        // The family's receive chains: two on the one-stream parts.
        const uint8_t mt = info_.mac_type;
        // The name is a plain character pointer, so the std::string is needed to compare the text
        // and not the addresses.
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
    // An unwritten register counts as 0 here and not as its power-on value, unlike in radio_reg16,
    // so no gain code applies until something writes the register.
    auto r16 = [this](uint16_t a) { auto it = radio16_.find(a); return it == radio16_.end() ? 0 : it->second; };
    auto r8 = [this](uint8_t a) { auto it = radio8_.find(a); return it == radio8_.end() ? 0 : it->second; };
    // Keeps bits 0-1 and moves bit 6 down to bit 2: 0x42 gives 2 + 4 = 6.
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

// Touches flags just to refuse a command. Ids it does not handle pass through with flags
// unchanged.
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
        // The results come 40 ms later, and a processor release in between raises
        // boot_generation_, so a run started before it reports nothing.
        const uint64_t generation = boot_generation_;
        sim::schedule_device(sim::now() + kUcodeRunTicks, [this, alive, generation] {
            if (auto a = alive.lock(); !a || !*a || generation != boot_generation_ || !firmware_running_) return;
            // The result goes out ahead of the completion, so it has been sent by the time the
            // host is told the run is over.
            notify(kNtfyResult, receiver().ucode_result());
            notify(kNtfyComplete, std::vector<uint8_t>(4, 0));
        });
    } else if (id == kHcCalibration && !p.empty() && p[0] == kResultSaved) {
        // Another unit's state is not taken: the command is refused.
        if (!receiver().restore(p)) flags = kResponseRefused;
    } else if (id == kHcSensitivity) {
        // Twelve 16-bit words, of which the first must be 1. It is passed on with the others.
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
