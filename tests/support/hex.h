// Hex text of test vectors, both ways.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace testhex {

// "00a1ff" -> {0x00, 0xA1, 0xFF} (pairs of digits; a trailing odd one is ignored).
inline std::vector<uint8_t> hex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}
// Lower-case hex digits, two a byte.
inline std::string to_hex(std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s.push_back(d[v >> 4]);
        s.push_back(d[v & 15]);
    }
    return s;
}

}  // namespace testhex
