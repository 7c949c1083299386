// The machine's physical address space outside the adapter, as the host
// fills it (the BIOS area and its tables). MmMapIoSpace maps from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// Where the BIOS area starts and how long it is.
constexpr uint64_t kBiosAreaBase = 0xF0000;
constexpr uint64_t kBiosAreaLength = 0x10000;

// Puts bytes at a physical address; ranges never filled do not exist.
void physical_fill(uint64_t address, const std::vector<uint8_t>& bytes);
// Mappings made and not yet unmapped.
size_t io_space_mappings();
// The next `count` mappings fail (no system address space).
void fail_io_space_mappings(int count);

}  // namespace sim
