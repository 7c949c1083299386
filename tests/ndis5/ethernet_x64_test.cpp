// The Ethernet frames the NDIS 5 packet layer makes of received 802.11 data
// and A-MSDU subframes, and its internal frames, read back by tshark (link
// type 1) in one capture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "miniport/ndis5x/mpdl5.h"
#include "ndis5/ndis5_fixture.h"
#include "support/tshark.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Three distinct, locally administered unicast addresses, so a swapped or misplaced address shows
// up in the capture.
const Bytes kAp = {0x02, 0xA0, 0x00, 0x00, 0x00, 0x01};
const Bytes kSta = {0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
const Bytes kPeer = {0x02, 0x33, 0x00, 0x00, 0x00, 0x07};

// A minimal IPv4/UDP datagram with a right header checksum.
Bytes ipv4() {
    // The total length of 28 is the 20-byte header and 8 bytes of UDP. The checksum bytes stay 0
    // while the header is summed.
    Bytes ip = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    uint32_t sum = 0;
    // Adds the header as big-endian 16-bit words, folds any carry back in and stores the
    // complement: the words add up to 0x9931, so the checksum is 0x66CE.
    for (size_t i = 0; i < ip.size(); i += 2) sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    // Source port 12345, destination port 53, length 8 for a bare header, and checksum 0, which in
    // IPv4 means none was computed.
    const Bytes udp = {0x30, 0x39, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00};
    ip.insert(ip.end(), udp.begin(), udp.end());
    return ip;
}

// An IPX header (checksum 0xFFFF, its own length).
Bytes ipx() {
    Bytes x(30, 0);
    x[0] = x[1] = 0xFF;
    x[3] = 30;
    x[5] = 4;  // packet type
    return x;
}

// An LLC/SNAP header whose last OUI byte picks the encapsulation, 0x00 for RFC 1042 and 0xF8 for
// the bridge tunnel. The type follows with its high byte first.
Bytes snap(uint8_t last, uint16_t type) { return {0xAA, 0xAA, 0x03, 0x00, 0x00, last, uint8_t(type >> 8), uint8_t(type)}; }
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A data frame from the AP (FromDS): DA = station, BSSID, SA = peer.
Bytes fromAp(const Bytes& body) {
    // Frame control and duration take 4 bytes, the addresses 18 and the sequence control 2. That
    // makes the 24-byte header that rxConvert skips, so a QoS field or a fourth address here would
    // need a change there.
    Bytes f = {0x08, 0x02, 0, 0};
    f = cat(cat(cat(f, kSta), kAp), kPeer);
    f.push_back(0x10);
    f.push_back(0);
    return cat(f, body);
}

// Returns void because ASSERT_NE leaves the function with a plain return.
void writePcap(const std::string& path, const std::vector<Bytes>& frames) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Written in the host's byte order, which a reader detects from the magic number. On a
    // little-endian machine 0x00040002 is major version 2, minor 4, and the last word is link type
    // 1, Ethernet.
    const uint32_t head[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
    std::fwrite(head, sizeof head, 1, f);
    uint32_t t = 0;
    for (const Bytes& b : frames) {
        // Frames get timestamps one second apart, and equal captured and original lengths, so none
        // counts as truncated.
        const uint32_t rec[4] = {++t, 0, uint32_t(b.size()), uint32_t(b.size())};
        std::fwrite(rec, sizeof rec, 1, f);
        std::fwrite(b.data(), 1, b.size(), f);
    }
    std::fclose(f);
}

// The frame is passed by value because the conversion works on this copy. Pointer and length go in
// describing the 802.11 body and come back describing the Ethernet frame, which is copied out
// before the local buffer goes away. The frame must have at least its 24 header bytes, or the
// length would wrap.
Bytes rxConvert(Bytes frame) {
    USHORT length = static_cast<USHORT>(frame.size() - 24);
    UCHAR* p = frame.data() + 24;
    EXPECT_EQ(mpdlRxSwapToFromDsAddresses(&p, &length, frame.data(), 0), STATUS_SUCCESS);
    return Bytes(p, p + length);
}

// An A-MSDU subframe {DA, SA, length, body} (unpadded).
Bytes subframe(const Bytes& body) {
    Bytes s = cat(kSta, kPeer);
    s.push_back(uint8_t(body.size() >> 8));
    s.push_back(uint8_t(body.size()));
    return cat(s, body);
}

Bytes amsduConvert(Bytes sub) {
    UCHAR* out = nullptr;
    ULONG length = 0;
    EXPECT_EQ(mpdlCreatePayloadFromAMSDU(sub.data(), ULONG(sub.size()), &out, &length), STATUS_SUCCESS);
    // A failed conversion yields an empty frame, so the test goes on to report it instead of
    // reading through null.
    return out != nullptr ? Bytes(out, out + length) : Bytes{};
}

}  // namespace

class Ndis5Ethernet : public Ndis5Test {};

TEST_F(Ndis5Ethernet, ReceivedFramesReadAsTsharkSeesThem) {
    REQUIRE_TSHARK();
    struct Row {
        const char* what;
        Bytes ethernet;
        // tshark: eth.type (Ethernet II) or eth.len (802.3), the SNAP type, and ip.src or ipx.len.
        std::string type, len, pid, ip, ipxLen;
    };
    UCHAR* internal = nullptr;
    ULONG internalLength = 0;
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The source address comes first and the destination second, as the last row's expected
    // addresses show.
    ASSERT_EQ(mpdlConstructInternalDataPacket(kSta.data(), kAp.data(), data.data(), ULONG(data.size()), 0,
                                              &internal, &internalLength),
              STATUS_SUCCESS);
    Bytes internalFrame(internal, internal + internalLength);
    mpdlFreeInternalDataPacket(internal, internalLength);
    // The 14 bytes added are the two addresses and the length field.
    EXPECT_EQ(internalFrame.size(), data.size() + 14);

    // RFC 1042 IPv4 and both bridge-tunnel frames lose their SNAP header and carry the protocol as
    // the Ethernet type. RFC 1042 IPX keeps its SNAP header, so the length field reads 8 + 30 =
    // 38. An empty string means tshark finds no such field.
    std::vector<Row> rows = {
        {"RFC 1042, IPv4: Ethernet II", rxConvert(fromAp(cat(snap(0, 0x0800), ipv4()))), "0x0800", "", "", "10.0.0.1", ""},
        {"bridge tunnel, IPv4: Ethernet II", rxConvert(fromAp(cat(snap(0xF8, 0x0800), ipv4()))), "0x0800", "", "", "10.0.0.1", ""},
        {"RFC 1042, IPX: SNAP kept, length field", rxConvert(fromAp(cat(snap(0, 0x8137), ipx()))), "", "38", "0x8137", "", "30"},
        {"bridge tunnel, IPX: Ethernet II", rxConvert(fromAp(cat(snap(0xF8, 0x8137), ipx()))), "0x8137", "", "", "", "30"},
        {"A-MSDU subframe, RFC 1042 IPv4", amsduConvert(subframe(cat(snap(0, 0x0800), ipv4()))), "0x0800", "", "", "10.0.0.1", ""},
        {"A-MSDU subframe, RFC 1042 IPX", amsduConvert(subframe(cat(snap(0, 0x8137), ipx()))), "", "38", "0x8137", "", "30"},
        {"internal frame: 802.3 length", internalFrame, "", "10", "", "", ""},
    };
    std::vector<Bytes> frames;
    for (const Row& r : rows) frames.push_back(r.ethernet);
    const std::string pcap = testing::TempDir() + "ndis5_ethernet.pcap";
    writePcap(pcap, frames);
    const auto got = tshark::fields(pcap, {"eth.dst", "eth.src", "eth.type", "eth.len", "llc.type", "ip.src", "ipx.len"});
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        ASSERT_EQ(got[i].size(), 7u) << r.what;
        // The internal frame must stay the last row: it goes from the station to the AP, while the
        // others go from the peer to the station.
        const bool internalRow = i + 1 == rows.size();
        EXPECT_EQ(got[i][0], internalRow ? "02:a0:00:00:00:01" : "02:57:56:00:00:01") << r.what;
        EXPECT_EQ(got[i][1], internalRow ? "02:57:56:00:00:01" : "02:33:00:00:00:07") << r.what;
        EXPECT_EQ(got[i][2], r.type) << r.what;
        EXPECT_EQ(got[i][3], r.len) << r.what;
        EXPECT_EQ(got[i][4], r.pid) << r.what;
        EXPECT_EQ(got[i][5], r.ip) << r.what;
        EXPECT_EQ(got[i][6], r.ipxLen) << r.what;
    }
    const auto d = tshark::dissect(pcap);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(d.problems.empty()) << d.problems.front();
}
