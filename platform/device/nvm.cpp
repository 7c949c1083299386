/*
 * Simulates a device's non-volatile memory, EEPROM or OTP, as an array of 16-bit words behind four
 * registers. The setup methods place images straight into the words, while register traffic goes
 * through write_reg() and, for single words, on to access(). An operation takes effect at once and
 * only notes when it is to look finished; read_reg() compares that with the time the caller passes
 * in. Breaches of the access protocol are counted but the operation still goes ahead. OTP write
 * errors and ECC outcomes collect in register 0x034.
 */
#include "device/nvm.h"

#include <stdexcept>

namespace dev {

namespace {

constexpr uint64_t kReadTime = 20;      // 2 us in 100-ns units
constexpr uint64_t kWriteTime = 200;    // 20 us
constexpr uint64_t kRefreshTime = 500;  // 50 us
constexpr uint32_t kReady = 0x1;
constexpr uint32_t kWriteCommand = 0x2;
constexpr uint32_t kWriteBusy = 0x200;          // register 0x030 bit 9
constexpr uint32_t kOtpEnable = 0x1;            // register 0x0F4 bit 0
constexpr uint32_t kRefreshStart = 0x80000000;  // register 0x0F4
constexpr uint32_t kRefreshDone = 0x2;

}  // namespace

Nvm::Nvm(const FamilyInfo& info, NvmKind kind, uint32_t presence)
    : info_(info), kind_(kind), presence_(presence & 7) {
    if (kind == NvmKind::Otp && info.otp_blocks == 0)
        throw std::invalid_argument(std::string("family ") + info.name + " has no OTP");
    if (kind == NvmKind::Eeprom) {
        // Blank EEPROM words read as all ones and blank OTP words as zero, which the bit-setting
        // OTP writes and the count of programmed blocks build on.
        words_.assign(kEepromWords, 0xFFFF);
    } else {
        words_.assign(info.otp_blocks * kBlockWords + info.nvm_second_bytes / 2, 0);
    }
    shadow_.assign(kBlockWords, 0);
    reset();
}

// Touches the registers only: the stored words, the shadow, the injected outcomes and the counters
// survive.
void Nvm::reset() {
    reg02c_ = 0;
    reg030_ = 0;
    reg034_ = kind_ == NvmKind::Otp ? kKindOtp : 0;
    reg0f4_ = 0;
    refresh_pending_ = false;
}

// Reads beyond the memory give 0xFFFF, and set_word() ignores writes there.
uint16_t Nvm::word(uint32_t address) const {
    return address < words_.size() ? words_[address] : 0xFFFF;
}

void Nvm::set_word(uint32_t address, uint16_t value) {
    if (address < words_.size()) words_[address] = value;
}

uint32_t Nvm::second_image_word() const {
    return kind_ == NvmKind::Otp ? info_.otp_blocks * kBlockWords : kBlockWords;
}

uint32_t Nvm::otp_last_word() const { return info_.otp_blocks * kBlockWords - 1; }

// Packs bytes low one first; an odd last byte gets a zero high half, so {1, 2, 3} becomes 0x0201,
// 0x0003. What exceeds max_words or the memory is dropped silently.
void Nvm::put(uint32_t base, const std::vector<uint8_t>& bytes, size_t max_words) {
    for (size_t i = 0; i < bytes.size() && i / 2 < max_words; i += 2)
        set_word(base + static_cast<uint32_t>(i / 2),
                 static_cast<uint16_t>(bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0)));
}

void Nvm::write_eeprom(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second) {
    if (kind_ != NvmKind::Eeprom) throw std::logic_error("write_eeprom on an OTP");
    put(0, first, words_.size());
    // Written last, so the second image wins where a long first one reaches into it.
    put(second_image_word(), second, words_.size());
}

unsigned Nvm::otp_programmed_blocks() const {
    unsigned n = 0;
    // A block counts as programmed when its first word, the link, is not zero.
    for (uint32_t b = 0; b < info_.otp_blocks; ++b)
        if (words_[b * kBlockWords] != 0) ++n;
    return n;
}

void Nvm::program_otp_block(const std::vector<uint8_t>& image) {
    if (kind_ != NvmKind::Otp) throw std::logic_error("program_otp_block on an EEPROM");
    unsigned block = otp_programmed_blocks();
    if (block >= info_.otp_blocks) throw std::logic_error("OTP full");
    // One word of the block goes to the link. A longer image is accepted as long as the excess is
    // all zero.
    if (image.size() > (kBlockWords - 1) * 2) {
        for (size_t i = (kBlockWords - 1) * 2; i < image.size(); ++i)
            if (image[i] != 0) throw std::invalid_argument("image beyond an OTP block");
    }
    uint32_t base = block * kBlockWords;
    // The link names the start of the next block. The last block has none, so it points at the
    // last OTP word: of four blocks, the first links to kBlockWords and the fourth to 4 *
    // kBlockWords - 1.
    uint32_t link = block + 1 == info_.otp_blocks ? otp_last_word() : base + kBlockWords;
    words_[base] = static_cast<uint16_t>(link);
    put(base + 1, image, kBlockWords - 1);
}

void Nvm::program_otp_second(const std::vector<uint8_t>& image) {
    if (kind_ != NvmKind::Otp) throw std::logic_error("program_otp_second on an EEPROM");
    put(second_image_word(), image, words_.size());
}

void Nvm::inject_read_ecc(uint32_t address, Ecc ecc) {
    if (ecc == Ecc::None)
        read_ecc_.erase(address);
    else
        read_ecc_[address] = ecc;
}

void Nvm::inject_write_status(uint32_t address, uint32_t status_bits, unsigned attempts) {
    write_faults_[address] = WriteFault{status_bits & (kWriteError | kCorrected | kUncorrectable),
                                        attempts};
}

bool Nvm::otp_enable_needed() const { return info_.otp_blocks == 4 || info_.otp_blocks == 7; }

uint32_t Nvm::read_reg(uint32_t offset, uint64_t now) {
    switch (offset) {
        case 0x02C: {
            uint32_t v = reg02c_ & ~kReady;
            // Ready is worked out at each read and never stored; a stuck read never shows it.
            if (now >= ready_at_ && !read_stuck_) v |= kReady;
            else v &= 0xFFFF;  // no data before the access is done
            return v;
        }
        case 0x030:
            return presence_ | reg030_ | (now < busy_until_ ? kWriteBusy : 0);
        case 0x034:
            return reg034_;
        case 0x0F4: {
            uint32_t v = reg0f4_;
            if (refresh_pending_ && now >= refresh_done_at_) v |= kRefreshDone;
            return v;
        }
        default:
            return 0;
    }
}

void Nvm::write_reg(uint32_t offset, uint32_t value, uint64_t now, bool clock_ready) {
    switch (offset) {
        case 0x02C:
            access(value, now, clock_ready);
            break;
        case 0x030:
            // Only bits 7 and 8 are kept; presence and write-busy are added on reading.
            reg030_ = value & 0x180;
            break;
        case 0x034: {
            // Bits 20 and 21 clear when written as 1; the rest is plain.
            uint32_t sticky = reg034_ & (kCorrected | kUncorrectable) & ~value;
            // The write-error bit takes the written value, so unlike the two ECC bits it is
            // cleared by writing 0.
            reg034_ = (value & (kKindOtp | kShadowMode | kWriteError)) | sticky;
            break;
        }
        case 0x0F4:
            if (value & kRefreshStart) {
                uint32_t start = (value >> 16) & 0x1FFF;
                shadow_start_ = start;
                // The block is copied at the start of the refresh, so later writes to the words do
                // not reach the shadow, though the done bit appears only 50 us on.
                for (uint32_t i = 0; i < kBlockWords; ++i)
                    shadow_[i] = kind_ == NvmKind::Otp ? word(start + i) : 0;
                if (!clock_ready) ++protocol_errors_;
                ++refreshes_;
                refresh_pending_ = true;
                refresh_done_at_ = now + kRefreshTime;
                reg0f4_ = value & kOtpEnable;
            } else {
                // A write without the start bit withdraws the done indication but keeps the
                // shadow's contents.
                reg0f4_ = value & kOtpEnable;
                refresh_pending_ = false;
            }
            break;
        default:
            break;
    }
}

void Nvm::access(uint32_t value, uint64_t now, bool clock_ready) {
    // Bits 2 to 15 hold the word address, so 0x0010 selects word 4.
    const uint32_t address = (value & 0xFFFC) >> 2;
    const bool otp = (reg034_ & kKindOtp) != 0;
    const bool shadow = otp && (reg034_ & kShadowMode) != 0;
    if (otp && !clock_ready) ++protocol_errors_;
    // Shadow reads do not touch the OTP array, so they need no enable.
    if (otp && !shadow && otp_enable_needed() && !(reg0f4_ & kOtpEnable)) ++protocol_errors_;

    if (value & kWriteCommand) {
        if (now < busy_until_) ++protocol_errors_;
        if (shadow) ++protocol_errors_;
        const uint16_t data = static_cast<uint16_t>(value >> 16);
        ++writes_;
        busy_until_ = now + kWriteTime;
        reg02c_ = value & 0xFFFE;
        // A write is waited for by the busy bit of register 0x030, so this register shows ready
        // straight away.
        ready_at_ = now;
        if (!otp) {
            set_word(address, data);
            return;
        }
        uint16_t old = word(address);
        uint32_t status = 0;
        // OTP bits only go from 0 to 1, so asking for a 0 where a 1 stands is an error. Writing
        // 0x000F over 0x00F0 stores 0x00FF and sets the error bit; writing 0x00FF there does not.
        if (static_cast<uint16_t>(old | data) != data) status |= kWriteError;
        set_word(address, static_cast<uint16_t>(old | data));
        auto f = write_faults_.find(address);
        if (f != write_faults_.end()) {
            status |= f->second.bits;
            // Each OTP write to the address uses up one attempt: with two injected, the third
            // write goes without the added status.
            if (--f->second.attempts == 0) write_faults_.erase(f);
        }
        reg034_ |= status;
        return;
    }

    ++reads_;
    // In shadow mode the address counts from the start of the shadow, and beyond its end reads 0.
    uint16_t data = shadow ? (address < shadow_.size() ? shadow_[address] : 0) : word(address);
    if (otp) {
        // The shadow keeps the ECC outcome of the OTP word it was read from.
        auto e = read_ecc_.find(shadow ? shadow_start_ + address : address);
        if (e != read_ecc_.end())
            reg034_ |= e->second == Ecc::Corrected ? kCorrected : kUncorrectable;
    }
    // Data goes in the upper half, the address stays in the lower. Bit 0 is left clear for
    // read_reg() to set once the read time has passed.
    reg02c_ = (static_cast<uint32_t>(data) << 16) | (value & 0xFFFC);
    ready_at_ = now + kReadTime;
}

}  // namespace dev
