// The firmware images of our adapter model: for every card family an image
// set of instruction and data images per NIC configuration (and a boot image
// for the two oldest families), with a small header the firmware checks.
//
// Header (32 bytes, little-endian): u32 magic "WVFW", u16 header size 32,
// u8 MAC type, u8 kind (0 instructions, 1 data, 2 boot), u8 configuration,
// 3 bytes 0, u32 image length (header included), u32 firmware version word
// (byte 0 minor, byte 1 major), u32 build stamp, u32 CRC-32 of the bytes
// after the header, u32 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dev::fw {

enum class Kind : uint8_t { Instructions = 0, Data = 1, Boot = 2 };

constexpr uint32_t kMagic = 0x57465657;  // "WVFW"
constexpr uint32_t kHeaderSize = 32;
constexpr int kConfigurations = 4;  // D0, D0R, D0T, D3
constexpr int kMacTypes = 7;

struct Header {
    uint32_t magic;
    uint16_t header_size;
    uint8_t mac_type;
    Kind kind;
    uint8_t configuration;
    uint32_t length;
    uint32_t version;
    uint32_t stamp;
    uint32_t crc;
};

// CRC-32 (IEEE 802.3, reflected, initial and final value 0xFFFFFFFF).
uint32_t crc32(const uint8_t* data, size_t length);

// Size of the embedded image of a family set, 0 when the configuration is absent.
uint32_t embedded_size(int mac_type, int configuration, Kind kind);
uint32_t boot_size(int mac_type);  // 0: no boot image
uint32_t version(int mac_type);

// An image of `size` bytes (at least the header): header, then a payload
// that is a function of the family, configuration and kind.
std::vector<uint8_t> make_image(int mac_type, int configuration, Kind kind, uint32_t size);
// The image the driver embeds for the family (empty when absent).
std::vector<uint8_t> embedded_image(int mac_type, int configuration, Kind kind);

// The header of an image, when the bytes hold a well-formed one whose length
// and checksum match.
std::optional<Header> parse(const std::vector<uint8_t>& image);

// File name of an external image ("mu_d0_inst.bin" ... "mu_d0_boot.bin").
const char* file_name(int configuration, Kind kind);

}  // namespace dev::fw
