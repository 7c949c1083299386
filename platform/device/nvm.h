// The adapter's NVM engine: a serial EEPROM or a one-time-programmable memory
// (OTP) of 16-bit words with ECC status, reached through registers 0x02C
// (word access), 0x030 (presence, write busy), 0x034 (kind, OTP mode, status)
// and 0x0F4 (OTP enable, shadow refresh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "device/family.h"

namespace dev {

enum class NvmKind { Eeprom, Otp };
enum class Ecc { None, Corrected, Uncorrectable };

class Nvm {
public:
    // Status bits of register 0x034.
    static constexpr uint32_t kKindOtp = 0x10000;
    static constexpr uint32_t kShadowMode = 0x20000;
    static constexpr uint32_t kWriteError = 0x80000;
    static constexpr uint32_t kCorrected = 0x100000;
    static constexpr uint32_t kUncorrectable = 0x200000;
    static constexpr uint32_t kEepromWords = 8192;
    static constexpr uint32_t kBlockWords = 1024;

    Nvm(const FamilyInfo& info, NvmKind kind, uint32_t presence);

    NvmKind kind() const { return kind_; }
    const FamilyInfo& info() const { return info_; }
    uint32_t size_words() const { return static_cast<uint32_t>(words_.size()); }
    uint16_t word(uint32_t address) const;
    void set_word(uint32_t address, uint16_t value);
    // Word address of the second image: after the OTP blocks, or 1024 in an EEPROM.
    uint32_t second_image_word() const;
    // Word address of the OTP's last word (the link of its last block).
    uint32_t otp_last_word() const;

    // Factory programming. An EEPROM image is written from word 0 (and the
    // second image from its word); an OTP image goes into the next free block
    // with its link word, as the driver's commit would put it.
    void write_eeprom(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second = {});
    void program_otp_block(const std::vector<uint8_t>& image);
    void program_otp_second(const std::vector<uint8_t>& image);
    unsigned otp_programmed_blocks() const;

    // Fault injection. Every read of `address` reports `ecc` until cleared
    // with Ecc::None. The next `attempts` programmings of `address` report
    // the status bits (kWriteError, kCorrected, kUncorrectable).
    void inject_read_ecc(uint32_t address, Ecc ecc);
    void inject_write_status(uint32_t address, uint32_t status_bits, unsigned attempts);
    void set_presence(uint32_t presence) { presence_ = presence & 7; }
    // Word reads never complete (the ready bit stays clear).
    void set_read_stuck(bool on) { read_stuck_ = on; }

    unsigned word_reads() const { return reads_; }
    unsigned word_writes() const { return writes_; }
    unsigned shadow_refreshes() const { return refreshes_; }
    // Accesses the hardware would not have served: OTP without clock or
    // enable, a write while one is in progress, programming in shadow mode.
    unsigned protocol_errors() const { return protocol_errors_; }

    // Register side.
    uint32_t read_reg(uint32_t offset, uint64_t now);
    void write_reg(uint32_t offset, uint32_t value, uint64_t now, bool clock_ready);
    // Soft reset of the adapter: engine state, not the memory.
    void reset();

private:
    bool otp_enable_needed() const;
    void put(uint32_t base, const std::vector<uint8_t>& bytes, size_t max_words);
    void access(uint32_t value, uint64_t now, bool clock_ready);

    FamilyInfo info_;
    NvmKind kind_;
    uint32_t presence_;
    std::vector<uint16_t> words_;
    std::vector<uint16_t> shadow_;
    uint32_t shadow_start_ = 0;
    std::map<uint32_t, Ecc> read_ecc_;
    struct WriteFault {
        uint32_t bits;
        unsigned attempts;
    };
    std::map<uint32_t, WriteFault> write_faults_;

    uint32_t reg02c_ = 0;
    uint64_t ready_at_ = 0;
    uint32_t reg030_ = 0;  // bits 7-8
    uint64_t busy_until_ = 0;
    uint32_t reg034_ = 0;
    uint32_t reg0f4_ = 0;
    uint64_t refresh_done_at_ = 0;
    bool refresh_pending_ = false;
    bool read_stuck_ = false;

    unsigned reads_ = 0, writes_ = 0, refreshes_ = 0, protocol_errors_ = 0;
};

}  // namespace dev
