/*
 * Builds and checks the firmware images of the card families. make_image writes a header and a
 * payload computed from its arguments, so the same family, configuration, kind and size give the
 * same bytes each time. embedded_image picks the size from the tables and calls it, while parse
 * reads the header back and accepts the image only if length and checksum agree. Both sides use
 * crc32 over the bytes behind the header.
 */
#include "device/fwimage.h"
#include "device/bytes.h"

#include <array>

namespace dev::fw {

namespace {

// Instruction and data sizes by MAC type and configuration (0: absent).
constexpr uint32_t kSizes[kMacTypes][kConfigurations][2] = {
    {{79992, 32768}, {0, 0}, {81300, 32768}, {81284, 32768}},            // QNL
    {{93780, 40960}, {0, 0}, {0, 0}, {92268, 40960}},                    // TVK
    {{128392, 49152}, {65328, 49152}, {0, 0}, {127496, 49152}},          // VLN
    {{117844, 49152}, {61048, 49152}, {0, 0}, {117048, 49152}},          // SXK
    {{128044, 81920}, {68580, 81920}, {0, 0}, {125728, 81920}},          // LNQ
    {{137764, 81920}, {68180, 81920}, {0, 0}, {135396, 81920}},          // DORSEL
    {{128184, 49152}, {63912, 49152}, {0, 0}, {0, 0}},                   // FRV
};

const char* const kFileNames[kConfigurations][2] = {
    {"mu_d0_inst.bin", "mu_d0_data.bin"},
    {"mu_d0r_inst.bin", "mu_d0r_data.bin"},
    {"mu_d0t_inst.bin", "mu_d0t_data.bin"},
    {"mu_d3_inst.bin", "mu_d3_data.bin"},
};

// Built on the first call and kept, so later checksums only look entries up.
const std::array<uint32_t, 256>& crc_table() {
    static const std::array<uint32_t, 256> t = [] {
        std::array<uint32_t, 256> r{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // The reflected form shifts right and tests the low bit, which is why crc32 also
            // consumes the low byte first.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            r[i] = c;
        }
        return r;
    }();
    return t;
}


}  // namespace

// With no data the two inversions cancel and the result is 0.
uint32_t crc32(const uint8_t* data, size_t length) {
    const auto& t = crc_table();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) c = t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t embedded_size(int mac_type, int configuration, Kind kind) {
    // Boot is refused here because the size table has only an instruction and a data column;
    // boot_size covers it.
    if (mac_type < 0 || mac_type >= kMacTypes || configuration < 0 ||
        configuration >= kConfigurations || kind == Kind::Boot)
        return 0;
    return kSizes[mac_type][configuration][static_cast<int>(kind)];
}

uint32_t boot_size(int mac_type) { return mac_type == 0 ? 900 : mac_type == 1 ? 788 : 0; }

// Major in byte 1, minor in byte 0: MAC type 2 gives 12 << 8 | 3 = 0x0C03.
uint32_t version(int mac_type) { return static_cast<uint32_t>((10 + mac_type) << 8 | 3); }

std::vector<uint8_t> make_image(int mac_type, int configuration, Kind kind, uint32_t size) {
    if (size < kHeaderSize) size = kHeaderSize;
    std::vector<uint8_t> img(size, 0);
    // The seed must not be 0, since the xorshift below would then yield only zeros.
    uint32_t x = 0x2545F491u ^ static_cast<uint32_t>(mac_type * 131 + configuration * 17 +
                                                     static_cast<int>(kind) * 7 + 1);
    for (size_t i = kHeaderSize; i < img.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        img[i] = static_cast<uint8_t>(x);
    }
    put32(img, 0, kMagic);
    put16(img, 4, kHeaderSize);
    img[6] = static_cast<uint8_t>(mac_type);
    img[7] = static_cast<uint8_t>(kind);
    img[8] = static_cast<uint8_t>(configuration);
    put32(img, 12, size);
    put32(img, 16, version(mac_type));
    put32(img, 20, 0x26011512u + static_cast<uint32_t>(mac_type));
    // Taken once the payload is filled. The header lies outside the checksum, so parse compares
    // its magic, header size and length separately.
    put32(img, 24, crc32(img.data() + kHeaderSize, img.size() - kHeaderSize));
    return img;
}

std::vector<uint8_t> embedded_image(int mac_type, int configuration, Kind kind) {
    uint32_t size = kind == Kind::Boot ? boot_size(mac_type)
                                       : embedded_size(mac_type, configuration, kind);
    if (size == 0) return {};
    // Boot images are built as configuration 0, whichever configuration was asked for.
    return make_image(mac_type, kind == Kind::Boot ? 0 : configuration, kind, size);
}

std::optional<Header> parse(const std::vector<uint8_t>& image) {
    if (image.size() < kHeaderSize) return std::nullopt;
    Header h{};
    h.magic = get32(image, 0);
    h.header_size = static_cast<uint16_t>(image[4] | image[5] << 8);
    h.mac_type = image[6];
    h.kind = static_cast<Kind>(image[7]);
    h.configuration = image[8];
    h.length = get32(image, 12);
    h.version = get32(image, 16);
    h.stamp = get32(image, 20);
    h.crc = get32(image, 24);
    // The length must match exactly, so a truncated image and one with trailing bytes are both
    // refused.
    if (h.magic != kMagic || h.header_size != kHeaderSize || h.length != image.size() ||
        h.crc != crc32(image.data() + kHeaderSize, image.size() - kHeaderSize))
        return std::nullopt;
    return h;
}

const char* file_name(int configuration, Kind kind) {
    if (kind == Kind::Boot) return "mu_d0_boot.bin";
    // The configuration must be 0 to 3 here; it is not checked.
    return kFileNames[configuration][static_cast<int>(kind)];
}

}  // namespace dev::fw
