// The card families of the adapter model and what distinguishes them in
// hardware: revision register, memories, NVM, boot loader.
#pragma once

#include <cstdint>

namespace dev {

enum class Family : uint8_t { QNL, TVK, VLN84, VLNA4, SXK, LNQ, DORSEL, FRV };

constexpr Family kAllFamilies[] = {Family::QNL, Family::TVK,    Family::VLN84, Family::VLNA4,
                                   Family::SXK, Family::LNQ,    Family::DORSEL, Family::FRV};

struct FamilyInfo {
    const char* name;
    uint8_t mac_type;         // 0..6
    uint8_t revision_nibble;  // bits 4-7 of the hardware revision register
    uint8_t revision_step;    // bits 0-3 of it by default
    uint32_t inst_bytes;      // instruction memory, from device address 0
    uint32_t data_bytes;      // data memory, from device address 0x800000
    uint32_t nvm_first_bytes;   // first NVM image
    uint32_t nvm_second_bytes;  // second NVM image, 0 = none
    uint32_t otp_blocks;        // 0: the NVM can only be an EEPROM
    bool boot_loader;           // has the boot state machine (and a boot image)
    bool tvk_dma;               // firmware DMA through the channel registers at 0x19xx/0x1Exx
    bool shadow_write_ptrs;     // the write pointers 0x460 and 0x1BC8 are shadow registers
};

const FamilyInfo& family_info(Family f);

constexpr uint32_t kDataMemoryBase = 0x800000;

}  // namespace dev
