// SMBIOS fixtures: structures, a structure table, the legacy "_DMI_" entry
// point, and their installation in the simulated physical space where the
// BIOS keeps them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The legacy entry point, little-endian like the host.
#pragma pack(push, 1)
struct SMBIOS_LEGACY_ENTRY {
    uint8_t anchor[5];  // "_DMI_"
    uint8_t checksum;   // the 15 bytes add up to 0
    uint16_t table_length;
    uint32_t table_address;  // physical
    uint16_t structure_count;
    uint8_t bcd_revision;
};
#pragma pack(pop)
static_assert(sizeof(SMBIOS_LEGACY_ENTRY) == 15);
static_assert(offsetof(SMBIOS_LEGACY_ENTRY, checksum) == 5);
static_assert(offsetof(SMBIOS_LEGACY_ENTRY, table_length) == 6);
static_assert(offsetof(SMBIOS_LEGACY_ENTRY, table_address) == 8);
static_assert(offsetof(SMBIOS_LEGACY_ENTRY, structure_count) == 12);
static_assert(offsetof(SMBIOS_LEGACY_ENTRY, bcd_revision) == 14);
static_assert(std::endian::native == std::endian::little);

// One structure: {type, formatted length, handle}, the rest of its formatted
// area, then its strings (each NUL-terminated) and the closing NUL.
std::vector<uint8_t> smbios_structure(uint8_t type, uint16_t handle,
                                      const std::vector<uint8_t>& formatted,
                                      const std::vector<std::string>& strings);
// Type 1 (system information, 27 bytes formatted) naming a manufacturer and a product.
std::vector<uint8_t> smbios_system_information(const std::string& manufacturer,
                                               const std::string& product = "Wavrex Test Board",
                                               uint16_t handle = 1);
// The structures in order, closed by the end-of-table structure (type 127).
std::vector<uint8_t> smbios_table(const std::vector<std::vector<uint8_t>>& structures);
// Number of structures in a table made by smbios_table (the end marker included).
uint16_t smbios_count(const std::vector<std::vector<uint8_t>>& structures);
// The 15-byte legacy entry point with its checksum.
std::vector<uint8_t> smbios_legacy_entry(uint32_t table_address, uint16_t table_length,
                                         uint16_t structure_count, uint8_t bcd_revision = 0x26);
// A dump in the layout DMI decoders read from a file: the entry point at
// offset 0, naming the table at offset 0x20.
std::vector<uint8_t> smbios_dump(const std::vector<uint8_t>& table, uint16_t structure_count);

struct SmbiosPlacement {
    uint32_t entry_offset = 0xA50;         // in the BIOS area, on a 16-byte boundary
    uint32_t table_address = 0x7FFE0C40;   // physical
    // Table length written into the entry point; 0 = the table's own length.
    uint16_t declared_length = 0;
};
// Fills the BIOS area (64 KB at 0xF0000) with the entry point and the 64 KB
// window from the table's 4-KB page with the table.
void install_smbios(const std::vector<uint8_t>& table, uint16_t structure_count,
                    const SmbiosPlacement& where = {});

}  // namespace sim
