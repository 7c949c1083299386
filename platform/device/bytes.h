// Little-endian reads and writes of the adapter model's memories and packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dev {

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Into a byte vector, at an offset that must lie inside it.
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b.at(at + 1);
    put16(b.data() + at, v);
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b.at(at + 3);
    put32(b.data() + at, v);
}
inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    b.at(at + 3);
    return le32(b.data() + at);
}

}  // namespace dev
