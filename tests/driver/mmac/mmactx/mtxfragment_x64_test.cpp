// Fragmentation over thresholds and header lengths: the payload each fragment
// carries, sequence control, More-Fragments and the trailer-only fragment;
// every fragment, as the adapter sends it, dissected by tshark, and the
// fragments together giving back the MSDU.
#include <unistd.h>
#include <string>

#include "air/capture.h"
#include "support/tshark.h"
#include "support/tx_fixture.h"

namespace {

using txf::Header;

// One row gives a threshold, a frame control word and the MAC header length that word implies.
struct Case {
    ULONG threshold;  // offered to the chain (the ordinal plus the FCS)
    uint16_t fc;
    // Must agree with fc: 24 bytes, plus 2 for a QoS subtype, 6 for a fourth address and 4 when
    // bit 0x8000 is set on QoS data. For 0x8388 that is 24 + 2 + 6 + 4 = 36.
    ULONG header;
};

std::string hex(uint16_t v) {
    // The longest result, "0xffff", takes 7 bytes with its terminator.
    char b[8];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// A trailer as the security service would add one on every frame.
ULONG& trailer() {
    // One static shared by reference: the test sets the length here and AddTrailer reads it when
    // the event arrives.
    static ULONG n = 0;
    return n;
}
NTSTATUS AddTrailer(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    // The event payload holds a pointer to the descriptor, not the descriptor itself.
    MMAC_FRAG_DESC* d = *static_cast<MMAC_FRAG_DESC**>(e->payload);
    d->trailerLength = static_cast<USHORT>(trailer());
    return STATUS_SUCCESS;
}

}  // namespace

TEST_F(TxTest, FragmentsOverThresholdsAndHeaders) {
    REQUIRE_TSHARK();
    associate();
    const Case cases[] = {
        {256, 0x0108, 24}, {257, 0x0108, 24}, {300, 0x0188, 26}, {511, 0x8188, 30},
        {400, 0x0388, 32}, {1001, 0x8388, 36}, {1400, 0x0188, 26},
    };
    const ULONG payload = 1500;
    const std::string path = ::testing::TempDir() + "fragments_" + std::to_string(getpid()) + ".pcap";
    std::vector<std::vector<uint8_t>> msdus;
    size_t expectedFrames = 0;
    {
        // The writer lives in this inner block so that it is destroyed before tshark opens the
        // file.
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        uint64_t t = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.threshold);
            SCOPED_TRACE(c.fc);
            txf::recorded().clear();
            set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, c.threshold - 4);
            Header h;
            h.fc = c.fc;
            h.tid = 5;
            h.a4 = {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
            auto& p = packet(h, payload, 0, {20, 100, 700});
            ASSERT_EQ(send_one(p), STATUS_SUCCESS);
            ASSERT_EQ(lists().size(), 1u);
            const auto& frags = lists()[0].fragments;
            // An odd threshold is rounded down to even, so 257 must split exactly like 256.
            const ULONG limit = c.threshold & ~1u;
            // The first fragment gives up 8 bytes more than the later ones, besides the header and
            // the 4-byte FCS; payloadLength leaves those 8 out. For 256 and a 24-byte header,
            // first is 220 and later is 228.
            const ULONG first = limit - (c.header + 8 + 4);
            const ULONG later = limit - (c.header + 4);
            // Rounds the rest up to whole fragments: (1280 + 227) / 228 = 6, so n is 7. The
            // unsigned subtraction needs first to be no larger than payload, which every row
            // keeps.
            const ULONG n = 1 + (payload - first + later - 1) / later;
            ASSERT_EQ(frags.size(), n);
            const USHORT sequence = sequence_control(frags[0]) & 0xFFF0;
            std::vector<uint8_t> body;
            for (ULONG i = 0; i < n; ++i) {
                const auto& f = frags[i];
                // The last fragment takes what is left: 1500 - 220 - 5 * 228 = 140.
                const ULONG carried = i == 0 ? first : (i + 1 < n ? later : payload - first - (n - 2) * later);
                EXPECT_EQ(static_cast<ULONG>(f.descriptor.payloadLength), carried) << i;
                // The low four bits are the fragment number, so the OR works only while n stays at
                // 16 or below.
                EXPECT_EQ(sequence_control(f), sequence | i) << i;
                EXPECT_EQ((fc(f) & MTX_FC_MORE_FRAGMENTS) != 0, i + 1 < n) << i;
                EXPECT_EQ((f.descriptor.txRecord.txFlags & TX_FLAG_MORE_FRAGMENTS) != 0, i + 1 < n) << i;
                EXPECT_EQ(f.descriptor.lastFragment, i + 1 == n ? 1 : 0) << i;
                EXPECT_LE(f.frame.size() + 4, limit) << i;
                // Only the MAC header is stripped, so the 8 extra bytes of the first fragment stay
                // in the body compared with msdu().
                body.insert(body.end(), f.frame.begin() + c.header, f.frame.end());
                w.write(t += 10000, air::RadioInfo{}, f.frame);
            }
            EXPECT_EQ(body, p.msdu());
            msdus.push_back(p.msdu());
            expectedFrames += n;
        }
    }
    const tshark::Dissection d = tshark::dissect(path);
    EXPECT_TRUE(d.problems.empty()) << (d.problems.empty() ? "" : d.problems.front());
    const auto rows = tshark::fields(path, {"wlan.fc.ds", "wlan.ra", "wlan.ta", "wlan.seq", "wlan.frag",
                                            "wlan.fc.frag", "wlan.qos.tid", "wlan.qos.ack"});
    ASSERT_EQ(rows.size(), expectedFrames);
    // Runs on across the cases, because the rows come in the order the frames were written.
    size_t row = 0;
    for (const Case& c : cases) {
        const ULONG limit = c.threshold & ~1u;
        const ULONG first = limit - (c.header + 12), later = limit - (c.header + 4);
        const ULONG n = 1 + (payload - first + later - 1) / later;
        for (ULONG i = 0; i < n; ++i, ++row) {
            const auto& r = rows[row];
            SCOPED_TRACE(row);
            EXPECT_EQ(r[0], (c.fc & 0x300) == 0x300 ? "0x03" : "0x01");
            EXPECT_EQ(r[1], "00:1a:2b:3c:4d:5e");
            EXPECT_EQ(r[2], "02:57:56:00:00:01");
            EXPECT_EQ(r[4], std::to_string(i));
            EXPECT_EQ(r[5], i + 1 < n ? "1" : "0");
            // Only QoS frames have these fields; stoul would throw on an empty one.
            if (c.fc & 0x80) {
                EXPECT_EQ(r[6], "5");
                EXPECT_EQ(std::stoul(r[7], nullptr, 16), 0u);  // normal acknowledgement
            }
        }
    }
}

// An MSDU trailer that does not fit beside the last payload bytes goes into a
// fragment of its own.
TEST_F(TxTest, ATrailerThatDoesNotFitGetsAFragmentOfItsOwn) {
    associate();
    SERVICE_HEADER* security = fpGetServiceByName(fp(), "MmacSecurityService");
    ASSERT_NE(security, nullptr);
    trailer() = 8;
    fpRegisterEvent(fp(), MMAC_EV_MSDU_PARAMS, security->serviceIndex, AddTrailer);
    set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 300 - 4);
    // Fills two fragments exactly: 300 - (24 + 8 + 4) = 264 and 300 - (24 + 4) = 272, leaving no
    // room for the 8-byte trailer.
    auto& p = packet(Header{}, 264 + 272);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    ASSERT_EQ(lists().size(), 1u);
    const auto& f = lists()[0].fragments;
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].descriptor.payloadLength, 264);
    EXPECT_EQ(f[1].descriptor.payloadLength, 272);
    EXPECT_EQ(f[2].descriptor.payloadLength, 0);
    // The trailer counts in the on-air length, beside header and FCS, but not in payloadLength.
    EXPECT_EQ(f[2].descriptor.onAirLength, 24u + 4 + 8);
    EXPECT_EQ(f[2].descriptor.txRecord.length, 24 + 4 + 8);
    EXPECT_EQ(hex(fc(f[2]) & MTX_FC_MORE_FRAGMENTS), "0x0");
    fpUnregisterEvent(fp(), MMAC_EV_MSDU_PARAMS, security->serviceIndex);
}
