// NVM images of every card family, as the factory writes them: MAC address,
// SKU, versions, radio configuration, channel groups and, on the later
// families, the section links the driver follows for indirect addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "device/family.h"

namespace dev {

class Adapter;

struct ChannelRecord {
    uint8_t flags;  // NVM_CHANNEL_* bits
    uint8_t power;  // low 5 bits used
};
// A channel's flags: usable at all, actively (probe requests, a station's
// own transmissions), with radar detection, and for an access point of the
// adapter's own (the soft access point).
constexpr uint8_t NVM_CHANNEL_VALID = 0x01;
constexpr uint8_t NVM_CHANNEL_ACTIVE = 0x08;
constexpr uint8_t NVM_CHANNEL_RADAR = 0x10;
constexpr uint8_t NVM_CHANNEL_AP = 0x40;

// Channel numbers of the five 20 MHz groups and the two 40 MHz groups, in NVM order.
const std::vector<uint8_t>& nvm_group_channels(int group);     // group 0..4
std::vector<uint8_t> nvm_fat_channels(int band, int mac_type);  // band 0..1

struct NvmParams {
    std::array<uint8_t, 6> mac{0x02, 0x57, 0x56, 0x10, 0x20, 0x30};
    uint8_t sku = 0x30;
    uint16_t nvm_version = 0x0100;
    uint16_t hw_version = 0x0231;
    uint16_t radio_config = 0x0011;
    std::string pba = "G12345-07";
    bool channel_data = true;
    // Records per group; empty: the defaults of the group.
    std::vector<ChannelRecord> groups[5];
    std::vector<ChannelRecord> fat[2];
    uint32_t seed = 1;  // the filler of everything else
    // Section 4's TX power calibration block and section 3's band-edge block
    // (families with section links); empty: a block of version 0 (no
    // calibration) and a band-edge block of zeros (not valid).
    std::vector<uint8_t> txpower_block, band_edge;
};

// The factory record of a channel of a group (0..4).
ChannelRecord nvm_default_record(int group, uint8_t channel);
// The flags of one channel of a 20 MHz group set in the params: the group's
// other channels keep what they had (their factory records when none was set).
void nvm_set_channel_flags(NvmParams& params, int group, uint8_t channel, uint8_t flags);

// Byte offsets of the fields in the first image of a family.
struct NvmLayout {
    uint32_t mac = 42;
    uint32_t pba;
    uint32_t version = 136;
    uint32_t sku = 138;
    uint32_t hw_version = 140;
    uint32_t radio_config = 144;
    uint32_t channel_word;  // u32, non-zero when the image carries channel data
    uint32_t groups[5];
    uint32_t fat[2];        // 0: the family has no 40 MHz data
    uint32_t sections[7];   // byte offset of sections 1-7 (0: no section links)
    uint32_t band_edge;     // the band-edge block in section 3 (0: none)
};
constexpr uint32_t kNvmTxPowerBlockBytes = 1372, kNvmBandEdgeBytes = 26;
NvmLayout nvm_layout(Family family);

// The first image, exactly as long as the driver's cache of it; the words the
// driver does not read (the last one, the last two on FRV) are 0.
std::vector<uint8_t> build_nvm_image(Family family, const NvmParams& params = {});
// The second image where the family has one (empty otherwise).
std::vector<uint8_t> build_nvm_second_image(Family family, uint32_t seed = 2);

// Puts the images into the adapter's NVM: from word 0 of an EEPROM, or into
// the next free OTP block (the second image after the blocks).
void program_nvm(Adapter& adapter, const std::vector<uint8_t>& first,
                 const std::vector<uint8_t>& second = {});

}  // namespace dev
