// The transmit utilities: air times against the rate table and against the
// symbol counts of IEEE 802.11n, the TID context of a frame, lifetimes and
// the errors of bad arguments.
#include <cmath>
#include <cstring>

#include "mmac/mmactx/mmactx.h"
#include "support/driver_test.h"

namespace {

class TxUtil : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        mTxUtilInitRateTables();
    }
};

// 802.11n data bits per OFDM symbol, by MCS 0-15, for 20 and 40 MHz.
constexpr ULONG kNdbps20[16] = {26, 52, 78, 104, 156, 208, 234, 260, 52, 104, 156, 208, 312, 416, 468, 520};
constexpr ULONG kNdbps40[16] = {54,  108, 162, 216, 324, 432, 486, 540,
                                108, 216, 324, 432, 648, 864, 972, 1080};

ULONG ceilDiv(ULONG a, ULONG b) { return (a + b - 1) / b; }

}  // namespace

TEST_F(TxUtil, LegacyRatesAndHeaderColumns) {
    struct Row {
        ULONG code;
        ULONG header24, header26;
    } rows[] = {{10, 192, 208}, {20, 96, 104}, {55, 34, 36}, {110, 17, 18}, {13, 32, 36}, {15, 24, 24},
                {5, 16, 20},    {7, 12, 12},   {9, 8, 12},   {11, 8, 8},    {1, 4, 8},    {3, 4, 4}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        ULONG us = 0;
        ASSERT_EQ(mTxUtilGetMacHdrDuration(r.code, 24, &us), STATUS_SUCCESS);
        EXPECT_EQ(us, r.header24);
        ASSERT_EQ(mTxUtilGetMacHdrDuration(r.code, 26, &us), STATUS_SUCCESS);
        EXPECT_EQ(us, r.header26);
    }
    ULONG us = 0;
    EXPECT_NE(mTxUtilGetMacHdrDuration(3, 30, &us), STATUS_SUCCESS);
    // Payload times: OFDM by symbols, CCK by bits (5.5 Mbit/s in two halves).
    ASSERT_EQ(mTxUtilCalcPayloadDuration(100, 13, 1, &us), STATUS_SUCCESS);
    EXPECT_EQ(us, ceilDiv(800, 24) * 4);
    ASSERT_EQ(mTxUtilCalcPayloadDuration(100, 55, 0, &us), STATUS_SUCCESS);
    EXPECT_EQ(us, (800u / 11) * 2);
    ASSERT_EQ(mTxUtilCalcPayloadDuration(100, 110, 0, &us), STATUS_SUCCESS);
    EXPECT_EQ(us, 800u / 11);
}

TEST_F(TxUtil, FragmentAirTimes) {
    // 1500 payload bytes at 54 Mbit/s with their header and FCS, acknowledged.
    const ULONG length = 24 + 8 + 1500 + 4;
    ULONG data = 0, protection = 0, response = 0;
    ASSERT_EQ(mTxUtilCalcFragDuration(length, 3, 3, 3, TX_FLAG_ACK, 0, &data, &protection, &response),
              STATUS_SUCCESS);
    EXPECT_EQ(data, ceilDiv(8 * length - 32 + 22, 216) * 4);
    EXPECT_EQ(protection, 0u);
    EXPECT_EQ(response, ceilDiv(32, 216) * 4 + 16 + 28 + 24);
    // RTS and CTS-to-self at 24 Mbit/s.
    ASSERT_EQ(mTxUtilCalcFragDuration(length, 3, 9, 9, TX_FLAG_RTS, 0, &data, &protection, &response),
              STATUS_SUCCESS);
    EXPECT_EQ(protection, 28u + 2 * (28 + 16) + 32);
    ASSERT_EQ(mTxUtilCalcFragDuration(length, 3, 9, 9, TX_FLAG_CTS, 0, &data, &protection, &response),
              STATUS_SUCCESS);
    EXPECT_EQ(protection, 28u + 16 + 28);
    // A block-ack request waits for the block ack; CCK with the short preamble.
    ASSERT_EQ(mTxUtilCalcFragDuration(length, 3, 13, 13, TX_FLAG_BAR, 0, nullptr, nullptr, &response),
              STATUS_SUCCESS);
    EXPECT_EQ(response, ceilDiv(32, 216) * 4 + 16 + 228);
    ASSERT_EQ(mTxUtilCalcFragDuration(length, 110, 20, 20, TX_FLAG_ACK, 1, &data, nullptr, &response),
              STATUS_SUCCESS);
    EXPECT_EQ(data, 8 * (length - 4) / 11);
    EXPECT_EQ(response, 32u / 11 + 10 + 96 + 56);
    EXPECT_NE(mTxUtilCalcFragDuration(4, 3, 3, 3, 0, 0, &data, nullptr, nullptr), STATUS_SUCCESS);
}

TEST_F(TxUtil, HtRatesUseTheirStreamsAndWidth) {
    // MCS 15 at 20 MHz: MCS 7's 260 bits a symbol with half the bits, 4 us more preamble.
    const ULONG L = 1000;
    EXPECT_EQ(prvTxUtilCalcHtPpduDuration(0x100 | 15, L), 36u + 4 + 6 + 4 * (1 + ((8 * L + 22) / 2) / 260));
    // MCS 32: 24 bits a symbol.
    EXPECT_EQ(prvTxUtilCalcHtPpduDuration(0x100 | 0x20, L), 36u + 6 + 4 * (1 + (8 * L + 22) / 24));
    EXPECT_EQ(prvTxUtilCalcHtPpduDuration(0x100 | 0x400 | 7, L), 24u + 6 + 4 * (1 + (8 * L + 22) / 260));
}

// Independently of the driver's reciprocals: the symbol count is the standard's
// ceil((8L + 22) / N_DBPS) for every MCS, both widths and every length, and the
// short guard interval's term ceil(3.6 s).
TEST_F(TxUtil, SymbolCountsMatchTheStandard) {
    for (ULONG mcs = 0; mcs < 16; ++mcs) {
        for (ULONG width = 0; width < 2; ++width) {
            const ULONG rate = 0x100 | mcs | (width ? 0x800 : 0);
            const ULONG ndbps = width ? kNdbps40[mcs] : kNdbps20[mcs];
            const ULONG preamble = 36 + (mcs >= 8 ? 4 : 0) + 6;
            for (ULONG L = 0; L < 4096; ++L) {
                const ULONG symbols = ceilDiv(8 * L + 22, ndbps);
                const ULONG got = prvTxUtilCalcHtPpduDuration(rate, L);
                if (got != preamble + 4 * symbols) {
                    ADD_FAILURE() << "MCS " << mcs << " width " << width << " L " << L;
                    return;
                }
            }
        }
    }
    for (ULONG L = 0; L < 4096; ++L)
        ASSERT_EQ(prvTxUtilCalcHtPpduDuration(0x120, L), 36u + 6 + 4 * ceilDiv(8 * L + 22, 24)) << L;
    // Short guard interval: for s symbols, ceil(18 s / 5) microseconds.
    for (ULONG L = 0; L < 4096; ++L) {
        const ULONG s = ceilDiv(8 * L + 22, 26);
        ASSERT_EQ(prvTxUtilCalcHtPpduDuration(0x2100, L), 36u + 6 + ceilDiv(18 * s, 5)) << L;
    }
    for (ULONG s = 1; s < 8192; ++s) {
        // Lengths whose symbol count is s at MCS 0 exist for every s; the term itself:
        const ULONG term = (s * 0xE666 + 0x3FFF) >> 14;
        ASSERT_EQ(term, ceilDiv(18 * s, 5)) << s;
    }
}

TEST_F(TxUtil, TidContextOfAFrame) {
    struct Case {
        std::vector<uint8_t> header;
        ULONG interfaceId;
        ULONG tid;
        bool moreData;
    };
    auto data = [](uint16_t fc, uint8_t a0, uint8_t qos) {
        std::vector<uint8_t> h(32, 0);
        h[0] = static_cast<uint8_t>(fc);
        h[1] = static_cast<uint8_t>(fc >> 8);
        h[4] = a0;
        h[24] = qos;
        return h;
    };
    const Case cases[] = {
        {data(0x0050, 0x02, 0), 0, 16, false},   // management
        {data(0x0288, 0x02, 5), 0, 5, false},    // QoS data
        {data(0x0208, 0x02, 5), 0, 0, false},    // plain data
        {data(0x0288, 0x01, 5), 1, 17, true},    // PAN group frame
        {data(0x0288, 0x01, 5), 0, 5, false},    // the same on the station interface
        {data(0x0288, 0xFF, 5), 1, 17, true},    // FF:00:00:00:00:01 is a group address
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> h = c.header;
        EXPECT_EQ(mTxUtilGetFrameTid(h.data(), c.interfaceId), c.tid);
        EXPECT_EQ((h[1] & 0x20) != 0, c.moreData);
    }
}

TEST_F(TxUtil, LifetimesAndBadArguments) {
    MMAC_FRAG_DESC d{};
    d.lifetime = MTX_LIFETIME_UNLIMITED;
    EXPECT_EQ(mTxUtilFinalProcessTtl(&d, 123456789), 0xFFFFFFFFll);
    d.lifetime = 1000;     // 1 ms
    d.timeStamp = 50000;   // 5 ms after start
    EXPECT_EQ(mTxUtilFinalProcessTtl(&d, 50000 + 4000), 600);
    EXPECT_LT(mTxUtilFinalProcessTtl(&d, 50000 + 20000), 0);
    EXPECT_EQ(mTxUtilGetAcQueue(nullptr, 0), MTX_QUEUE_NONE);
    EXPECT_EQ(mTxUtilGetAcQueueLocked(nullptr, 4), MTX_QUEUE_NONE);
    // A fragment shorter than its header and FCS.
    d = MMAC_FRAG_DESC{};
    d.hcTxLength = 56;
    d.bufferLength = 56 + 10;
    d.macHeaderLength = 24;
    EXPECT_NE(mmacTxUtilCalcFragDurationAndNominalLength(&d, 0), STATUS_SUCCESS);
    EXPECT_NE(mmacTxUtilCalcFragDurationAndNominalLength(nullptr, 0), STATUS_SUCCESS);
}
