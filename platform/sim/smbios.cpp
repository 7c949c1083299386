/*
 * Encodes SMBIOS structures as byte vectors, joins them into one table behind a closing end
 * marker, and describes that table with a legacy entry point. smbios_structure does the encoding
 * for the system information and the end marker alike. A finished table then goes either into a
 * flat dump or into simulated physical memory. The table and its structure count travel
 * separately, so both must come from the same list of structures.
 */
#include "sim/smbios.h"

#include "sim/physmem.h"

namespace sim {

std::vector<uint8_t> smbios_structure(uint8_t type, uint16_t handle,
                                      const std::vector<uint8_t>& formatted,
                                      const std::vector<std::string>& strings) {
    // The length byte counts the 4-byte header and the formatted area but not the strings, so
    // formatted may hold at most 251 bytes. System information gives 4 + 23 = 27.
    std::vector<uint8_t> s{type, static_cast<uint8_t>(4 + formatted.size()),
                           static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8)};
    s.insert(s.end(), formatted.begin(), formatted.end());
    for (const std::string& t : strings) {
        s.insert(s.end(), t.begin(), t.end());
        s.push_back(0);
    }
    if (strings.empty()) s.push_back(0);  // an empty string set is two NULs
    s.push_back(0);
    return s;
}

std::vector<uint8_t> smbios_system_information(const std::string& manufacturer,
                                               const std::string& product, uint16_t handle) {
    // Manufacturer string 1, product 2, version and serial none, UUID 16
    // bytes (all 0xFF: not settable), wake-up type 6 (power switch), SKU and family none.
    std::vector<uint8_t> f{1, 2, 0, 0};
    f.insert(f.end(), 16, 0xFF);
    f.insert(f.end(), {6, 0, 0});
    return smbios_structure(1, handle, f, {manufacturer, product});
}

std::vector<uint8_t> smbios_table(const std::vector<std::vector<uint8_t>>& structures) {
    std::vector<uint8_t> t;
    for (const auto& s : structures) t.insert(t.end(), s.begin(), s.end());
    // Encodes as 7F 04 FF FE 00 00: a bare header, then the two NULs of an empty string set.
    const std::vector<uint8_t> end = smbios_structure(127, 0xFEFF, {}, {});
    t.insert(t.end(), end.begin(), end.end());
    return t;
}

uint16_t smbios_count(const std::vector<std::vector<uint8_t>>& structures) {
    return static_cast<uint16_t>(structures.size() + 1);
}

std::vector<uint8_t> smbios_legacy_entry(uint32_t table_address, uint16_t table_length,
                                         uint16_t structure_count, uint8_t bcd_revision) {
    SMBIOS_LEGACY_ENTRY entry{{'_', 'D', 'M', 'I', '_'}, 0, table_length, table_address,
                              structure_count, bcd_revision};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    uint8_t sum = 0;
    for (size_t i = 0; i < sizeof entry; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    // The checksum field was 0 while summing, so the negated sum brings the total to 0 modulo 256:
    // a sum of 0xF0 stores 0x10. bytes points into entry, so the copy returned below includes it.
    entry.checksum = static_cast<uint8_t>(-sum);
    return std::vector<uint8_t>(bytes, bytes + sizeof entry);
}

std::vector<uint8_t> smbios_dump(const std::vector<uint8_t>& table, uint16_t structure_count) {
    std::vector<uint8_t> d = smbios_legacy_entry(0x20, static_cast<uint16_t>(table.size()), structure_count);
    d.resize(0x20, 0);
    d.insert(d.end(), table.begin(), table.end());
    return d;
}

void install_smbios(const std::vector<uint8_t>& table, uint16_t structure_count,
                    const SmbiosPlacement& where) {
    std::vector<uint8_t> bios(kBiosAreaLength, 0);
    // A non-zero declared_length changes only what the entry point claims; the bytes written below
    // do not depend on it.
    const uint16_t length = where.declared_length ? where.declared_length
                                                  : static_cast<uint16_t>(table.size());
    const std::vector<uint8_t> entry = smbios_legacy_entry(where.table_address, length, structure_count);
    for (size_t i = 0; i < entry.size() && where.entry_offset + i < bios.size(); ++i)
        bios[where.entry_offset + i] = entry[i];
    physical_fill(kBiosAreaBase, bios);
    // 0x7FFE0C40 gives page 0x7FFE0000 and offset 0xC40. Table bytes that would pass the end of
    // the window are dropped.
    const uint64_t page = where.table_address & ~0xFFFull;
    std::vector<uint8_t> window(0x10000, 0);
    for (size_t i = 0; i < table.size() && where.table_address - page + i < window.size(); ++i)
        window[where.table_address - page + i] = table[i];
    physical_fill(page, window);
}

}  // namespace sim
