/*
 * Loads a whole capture into memory and cuts it into 802.11 frames. The file header settles the
 * byte order and link type once for all records. One offset then walks the records, and each frame
 * loses its link-layer header before it is kept.
 */
#include "support/pcap_file.h"

#include <fstream>
#include <iterator>

namespace pcapfile {
namespace {

constexpr uint32_t kMagicUs = 0xA1B2C3D4, kMagicNs = 0xA1B23C4D;
constexpr uint32_t kLinkIeee80211 = 105, kLinkPrism = 119, kLinkRadiotap = 127;
constexpr size_t kFileHeader = 24, kRecordHeader = 16;

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint32_t swap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }

}  // namespace

std::vector<std::vector<uint8_t>> frames_80211(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < kFileHeader) return {};
    const uint32_t magic = le32(b, 0);
    // File bytes A1 B2 C3 D4 read low byte first give 0xD4C3B2A1, which matches only when swapped;
    // word() then swaps the header fields too.
    const bool swapped = magic == swap32(kMagicUs) || magic == swap32(kMagicNs);
    if (!swapped && magic != kMagicUs && magic != kMagicNs) return {};
    const auto word = [&](size_t at) { return swapped ? swap32(le32(b, at)) : le32(b, at); };
    const uint32_t link = word(20);
    if (link != kLinkIeee80211 && link != kLinkPrism && link != kLinkRadiotap) return {};
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = kFileHeader; at + kRecordHeader <= b.size();) {
        const size_t captured = word(at + 8);
        at += kRecordHeader;
        // The loop condition keeps at within the file, so the subtraction cannot wrap, whatever
        // length the record claims.
        if (captured > b.size() - at) break;  // a cut record ends the file
        std::vector<uint8_t> f(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + captured));
        at += captured;
        // Prism: its message length (little-endian, at 4); radiotap: its length (at 2).
        size_t skip = 0;
        if (link == kLinkPrism && f.size() >= 8) skip = le32(f, 4);
        if (link == kLinkRadiotap && f.size() >= 4) skip = f[2] | f[3] << 8;
        // The offset is already past this record, so only this frame is dropped.
        if (skip > f.size()) continue;
        f.erase(f.begin(), f.begin() + static_cast<long>(skip));
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace pcapfile
