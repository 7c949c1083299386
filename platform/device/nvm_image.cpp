/*
 * Builds byte images of an adapter's NVM for a family and writes them into the adapter. The layout
 * function turns the family's MAC type and image size into byte offsets. The builder covers the
 * whole image with seeded filler, then overwrites the fields at those offsets and blanks the tail
 * last, so the order of its steps matters. In the layout an offset of 0 means the family lacks
 * that part, and the builder skips it. An empty record list stands for the group's defaults, and a
 * list of the wrong length throws.
 */
#include "device/nvm_image.h"

#include <stdexcept>

#include "device/adapter.h"
#include "device/bytes.h"

namespace dev {

namespace {

// Section 4 (the TX power calibration block, 1372 bytes) starts behind section
// 3's band-edge block; sections 5-7 follow it. An image of 2560 bytes keeps
// it clear of the analog MIB override block (direct, 0x3CE, 50 bytes): the
// section starts behind that block.
constexpr uint32_t kSectionBytes[7] = {0x0E0, 0x100, 0x180, 0x250, 0x7B0, 0x7C0, 0x7D0};
// Section 4 at 0x400 plus 1372 bytes ends at 0x95C, just below section 5 at 0x960; in the narrower
// table 0x250 leads to 0x7AC, below 0x7B0.
constexpr uint32_t kWideSectionBytes[7] = {0x0E0, 0x100, 0x180, 0x400, 0x960, 0x970, 0x980};
constexpr uint32_t kWideImageBytes = 2560;
constexpr uint32_t kBandEdgeInSection3 = 0xA8;
constexpr uint32_t kSectionLinks = 200;

// The position of a channel here is the position of its record in the image, so reordering a list
// moves records. Channels 7, 8, 11 and 12 are in two groups, so a channel number alone does not
// identify a record.
const std::vector<uint8_t> kGroups[5] = {
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
    {183, 184, 185, 187, 188, 189, 192, 196, 7, 8, 11, 12, 16},
    {34, 36, 38, 40, 42, 44, 46, 48, 52, 56, 60, 64},
    {100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140},
    {145, 149, 153, 157, 161, 165},
};

// Flags of 0 leave the valid bit clear, so the channel is unusable; 0x01 is valid without the
// active bit, 0x11 valid with radar detection.
ChannelRecord default_record(int group, uint8_t channel) {
    switch (group) {
        case 0:
            if (channel <= 11) return {0x0B, 16};
            if (channel <= 13) return {0x01, 16};
            return {0, 0};
        case 1:
            return {0, 0};
        case 2:
            if (channel >= 36 && channel <= 48 && channel % 4 == 0) return {0x0B, 15};
            if (channel >= 52) return {0x11, 15};  // radar detection, passive
            return {0, 0};
        case 3:
            return {0x11, 15};
        default:
            return channel == 145 ? ChannelRecord{0, 0} : ChannelRecord{0x0B, 15};
    }
}


// A record takes two bytes, flags first; at() throws when a group would run past the end of the
// image.
void put_records(std::vector<uint8_t>& img, uint32_t at, const std::vector<ChannelRecord>& r) {
    for (size_t i = 0; i < r.size(); ++i) {
        img.at(at + 2 * i) = r[i].flags;
        img.at(at + 2 * i + 1) = r[i].power;
    }
}

// A linear congruential generator modulo 2^32: the same seed gives the same bytes. The top byte is
// taken because the low bits of such a generator repeat after short periods.
void fill(std::vector<uint8_t>& img, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (auto& b : img) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
}

}  // namespace

const std::vector<uint8_t>& nvm_group_channels(int group) { return kGroups[group]; }

ChannelRecord nvm_default_record(int group, uint8_t channel) { return default_record(group, channel); }

void nvm_set_channel_flags(NvmParams& params, int group, uint8_t channel, uint8_t flags) {
    if (group < 0 || group > 4) throw std::invalid_argument("channel group");
    std::vector<ChannelRecord>& r = params.groups[group];
    // An empty list is expanded to the full defaults first, so that index i below matches the
    // channel at index i of the group.
    if (r.empty())
        for (uint8_t ch : kGroups[group]) r.push_back(default_record(group, ch));
    for (size_t i = 0; i < kGroups[group].size(); ++i)
        if (kGroups[group][i] == channel) {
            r.at(i).flags = flags;
            return;
        }
    throw std::invalid_argument("channel not in the group");
}

// The length of this list is also the record count the builder demands for a 40 MHz group.
std::vector<uint8_t> nvm_fat_channels(int band, int mac_type) {
    if (band == 0) {
        std::vector<uint8_t> c;
        for (uint8_t ch = 1; ch <= (mac_type == 4 || mac_type == 5 ? 9 : 7); ++ch) c.push_back(ch);
        return c;
    }
    return {36, 44, 52, 60, 100, 108, 116, 124, 132, 149, 157};
}

NvmLayout nvm_layout(Family family) {
    const int mt = family_info(family).mac_type;
    // Value initialisation zeroes the offsets without a default; the early return below relies on
    // it to report no section links and no band-edge block.
    NvmLayout l{};
    l.mac = 42;
    l.version = 136;
    l.sku = 138;
    l.hw_version = 140;
    l.radio_config = 144;
    l.pba = mt == 0 ? 119 : 173;
    if (mt <= 1) {
        l.channel_word = 192;
        const uint32_t g[5] = {198, 228, 256, 282, 306};
        for (int i = 0; i < 5; ++i) l.groups[i] = g[i];
        l.fat[0] = mt == 1 ? 320 : 0;
        l.fat[1] = mt == 1 ? 336 : 0;
        return l;
    }
    const uint32_t s = kSectionBytes[2];  // section 3: the channel data
    l.channel_word = s + 2;
    const uint32_t g[5] = {0x08, 0x26, 0x42, 0x5C, 0x74};
    for (int i = 0; i < 5; ++i) l.groups[i] = s + g[i];
    // Nine records from 0x80 end at 0x92, where the other band starts; seven from 0x82 end at
    // 0x90. That band's eleven records then end at 0xA8, exactly where the band-edge block begins.
    l.fat[0] = s + ((mt == 4 || mt == 5) ? 0x80 : 0x82);
    l.fat[1] = s + 0x92;
    const uint32_t* sections = family_info(family).nvm_first_bytes >= kWideImageBytes ? kWideSectionBytes : kSectionBytes;
    for (int i = 0; i < 7; ++i) l.sections[i] = sections[i];
    l.band_edge = s + kBandEdgeInSection3;
    return l;
}

std::vector<uint8_t> build_nvm_image(Family family, const NvmParams& p) {
    const FamilyInfo& info = family_info(family);
    const NvmLayout l = nvm_layout(family);
    std::vector<uint8_t> img(info.nvm_first_bytes);
    // The family is mixed into the seed, so two families built with the same parameters still get
    // different filler.
    fill(img, p.seed + static_cast<uint32_t>(family) * 7919u);
    img[0] = 0xA5;
    img[1] = 0x5A;  // signature of an image that may be read in mode 1
    for (int i = 0; i < 6; ++i) img[l.mac + i] = p.mac[i];
    // The field is exactly nine bytes: a longer string is cut, a shorter one padded with zeros,
    // and one of nine characters has no terminator.
    for (int i = 0; i < 9; ++i)
        img[l.pba + i] = i < static_cast<int>(p.pba.size()) ? static_cast<uint8_t>(p.pba[i]) : 0;
    put16(img, l.version, p.nvm_version);
    img[l.sku] = p.sku;
    img[l.sku + 1] = 0;
    put16(img, l.hw_version, p.hw_version);
    put16(img, l.radio_config, p.radio_config);
    // The links hold word addresses, hence the halving: section 3 at byte 0x180 is stored as 0xC0.
    if (l.sections[0] != 0)
        for (int i = 0; i < 7; ++i) put16(img, kSectionLinks + 2 * i, static_cast<uint16_t>(l.sections[i] / 2));
    // Only this word changes when channel data is switched off; the records below are written
    // either way.
    put32(img, l.channel_word, p.channel_data ? 1 : 0);
    for (int g = 0; g < 5; ++g) {
        std::vector<ChannelRecord> r = p.groups[g];
        if (r.empty())
            for (uint8_t ch : kGroups[g]) r.push_back(default_record(g, ch));
        if (r.size() != kGroups[g].size()) throw std::invalid_argument("channel group size");
        put_records(img, l.groups[g], r);
    }
    for (int b = 0; b < 2; ++b) {
        if (l.fat[b] == 0) continue;
        std::vector<ChannelRecord> r = p.fat[b];
        const size_t n = nvm_fat_channels(b, info.mac_type).size();
        if (r.empty()) r.assign(n, ChannelRecord{0x01, 14});
        if (r.size() != n) throw std::invalid_argument("40 MHz group size");
        put_records(img, l.fat[b], r);
    }
    if (l.sections[3] != 0) {
        std::vector<uint8_t> block = p.txpower_block, edge = p.band_edge;
        block.resize(kNvmTxPowerBlockBytes, 0);
        edge.resize(kNvmBandEdgeBytes, 0);
        // A block that does not fit whole is left out, never written in part.
        if (l.sections[3] + block.size() <= img.size()) std::copy(block.begin(), block.end(), img.begin() + l.sections[3]);
        std::copy(edge.begin(), edge.end(), img.begin() + l.band_edge);
    }
    // The analog MIB override block: a count of 2-byte entries (at most 24), then the entries.
    constexpr uint32_t kAnalogBlock = 0x3CE, kAnalogEntries = 4;
    if (img.size() >= kAnalogBlock + 50) img[kAnalogBlock] = kAnalogEntries;
    // Words the driver never reads back are blank.
    const size_t blank = family == Family::FRV ? 4 : 2;
    for (size_t i = img.size() - blank; i < img.size(); ++i) img[i] = 0;
    return img;
}

// Holds nothing but filler; a family with a second size of 0 gets an empty vector.
std::vector<uint8_t> build_nvm_second_image(Family family, uint32_t seed) {
    std::vector<uint8_t> img(family_info(family).nvm_second_bytes);
    fill(img, seed * 31u + static_cast<uint32_t>(family));
    return img;
}

void program_nvm(Adapter& adapter, const std::vector<uint8_t>& first,
                 const std::vector<uint8_t>& second) {
    Nvm& nvm = adapter.nvm();
    if (nvm.kind() == NvmKind::Eeprom) {
        nvm.write_eeprom(first, second);
        return;
    }
    nvm.program_otp_block(first);
    // An empty second image takes no OTP space, whereas the EEPROM path hands it on as it is.
    if (!second.empty()) nvm.program_otp_second(second);
}

}  // namespace dev
