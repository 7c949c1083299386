/*
 * Builds capture records as byte vectors in memory and hands them to stdio. The PcapWriter
 * constructor opens the output and writes the global header once; each write() then appends a
 * record header, the bytes from radiotap_header() and the frame. Multi-byte fields go through
 * put16 and put32, so the output is little-endian on any host. A failed open leaves file_ null,
 * which turns later writes into no-ops. fcs32 stands apart: write() neither computes nor appends a
 * checksum.
 */
#include "air/capture.h"

namespace air {

namespace {

void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, static_cast<uint16_t>(x));
    put16(v, static_cast<uint16_t>(x >> 16));
}

constexpr uint32_t kPresentFlags = 1u << 1, kPresentRate = 1u << 2, kPresentChannel = 1u << 3,
                   kPresentSignal = 1u << 5, kPresentMcs = 1u << 19, kPresentAmpdu = 1u << 20;
constexpr uint16_t kAmpduLastKnown = 0x0004, kAmpduIsLast = 0x0008;

}  // namespace

std::vector<uint8_t> radiotap_header(const RadioInfo& in) {
    std::vector<uint8_t> h = {0, 0, 0, 0};  // version, pad, length (filled below)
    uint32_t present = kPresentFlags | kPresentChannel | kPresentSignal;
    if (in.has_mcs) present |= kPresentMcs; else present |= kPresentRate;
    if (in.ampdu_reference != 0) present |= kPresentAmpdu;
    put32(h, present);
    h.push_back(in.fcs_included ? 0x10 : 0x00);               // flags
    // The byte is pushed either way, so the channel field keeps its alignment; with an MCS the
    // rate's present bit stays clear.
    if (!in.has_mcs) h.push_back(in.rate_500k); else h.push_back(0);  // rate or padding
    uint16_t cflags = in.channel_flags;
    if (cflags == 0) {
        const bool g24 = in.frequency_mhz < 3000;
        cflags = g24 ? 0x0080 : 0x0100;                        // 2 GHz or 5 GHz
        // Rates up to 22 (11 Mbit/s) count as CCK except 12 and 18, the OFDM rates 6 and 9 Mbit/s.
        // At 2412 MHz, rate 22 gives 0x00A0 and rate 12 gives 0x00C0.
        cflags |= (g24 && !in.has_mcs && in.rate_500k <= 22 && in.rate_500k != 12 &&
                   in.rate_500k != 18)
                      ? 0x0020   // CCK
                      : 0x0040;  // OFDM
    }
    put16(h, in.frequency_mhz);  // at offset 10, aligned to 2
    put16(h, cflags);
    h.push_back(static_cast<uint8_t>(in.signal_dbm));
    if (in.has_mcs) {
        // known: bandwidth, MCS, guard interval
        h.push_back(0x07);
        h.push_back(static_cast<uint8_t>((in.bw40 ? 1 : 0) | (in.short_gi ? 0x04 : 0)));
        h.push_back(in.mcs);
    }
    if (in.ampdu_reference != 0) {
        while (h.size() % 4 != 0) h.push_back(0);  // the field is aligned to 4
        put32(h, in.ampdu_reference);
        put16(h, static_cast<uint16_t>(kAmpduLastKnown | (in.ampdu_last ? kAmpduIsLast : 0)));
        h.push_back(0);  // delimiter CRC (not known)
        h.push_back(0);
    }
    // The length is known only now, since optional fields and padding vary it: 15 bytes for a
    // plain legacy frame, 28 with both MCS and A-MPDU.
    h[2] = static_cast<uint8_t>(h.size());
    h[3] = static_cast<uint8_t>(h.size() >> 8);
    return h;
}

uint32_t fcs32(const uint8_t* d, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= d[i];
        // The subtraction makes a mask of all ones when the low bit is set, else zero, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

PcapWriter::PcapWriter(const std::string& path) {
    // "-" is standard output.
    file_ = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return;
    std::vector<uint8_t> g;
    put32(g, 0xA1B2C3D4u);  // microsecond time stamps
    put16(g, 2);
    put16(g, 4);
    put32(g, 0);
    put32(g, 0);
    put32(g, 65535);
    put32(g, 127);          // IEEE 802.11 with radiotap
    std::fwrite(g.data(), 1, g.size(), file_);
}

PcapWriter::~PcapWriter() {
    // Standard output belongs to the process, so it is flushed but left open.
    if (file_ == stdout)
        std::fflush(file_);
    else if (file_ != nullptr)
        std::fclose(file_);
}

void PcapWriter::write(uint64_t time, const RadioInfo& info, const uint8_t* frame, size_t length) {
    if (file_ == nullptr) return;
    std::vector<uint8_t> rec;
    std::vector<uint8_t> rt = radiotap_header(info);
    // From 100-ns units to microseconds, rounding down: time 12345678 becomes 1234567 us, stored
    // as 1 s and 234567 us.
    const uint64_t us = time / 10;
    put32(rec, static_cast<uint32_t>(us / 1000000));
    put32(rec, static_cast<uint32_t>(us % 1000000));
    const uint32_t caplen = static_cast<uint32_t>(rt.size() + length);
    put32(rec, caplen);
    // Captured and original length are equal because frames are stored whole; both include the
    // radiotap header.
    put32(rec, caplen);
    rec.insert(rec.end(), rt.begin(), rt.end());
    rec.insert(rec.end(), frame, frame + length);
    std::fwrite(rec.data(), 1, rec.size(), file_);
    // Flushing per record lets a reader follow the capture while it is still being written.
    std::fflush(file_);
    ++frames_;
}

}  // namespace air
