// Responses and notifications of every dialect read into their records; counts
// and lengths from the device are bounded by the delivered payload.
#include <cstring>
#include <vector>

#include "common/utilities/wlanstatus.h"
#include "support/driver_test.h"
#include "tesk/mhiff.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Byte i holds i + 1, so an expected value tells which wire bytes it came from: 0x0403 is the
// 16-bit value at wire offset 2, and 0x08070605 the word at offset 4.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<UCHAR>(i + 1);
    return b;
}
// The top byte is widened before its shift because a byte of 0x80 or more, shifted left by 24 as a
// plain int, would run into the sign bit.
ULONG u32(const UCHAR* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
USHORT u16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// Adds no state: the translators are plain functions from wire bytes to a record, so each test
// builds both buffers itself. Records mostly start filled with 0xEE, so that a field the
// translator leaves alone does not pass for a zero.
class MhiffRspTest : public DriverTest {};

TEST_F(MhiffRspTest, TxResponseOfEachDialect) {
    Bytes v = pattern(44);
    v[0] = 1;
    Bytes r(TX_RESPONSE_SIZE, 0xEE);
    ASSERT_EQ(mhiffBuildVelnorTxResSpecifics(v.data(), r.data(), 44), STATUS_SUCCESS);
    EXPECT_EQ(u32(&r[0]), 1u);
    EXPECT_EQ(u16(&r[4]), 0x0403);
    EXPECT_EQ(r[6], 0x02);
    EXPECT_EQ(u32(&r[8]), 0x08070605u);
    EXPECT_EQ(r[12], 1);
    // Two packed wire bytes are spread over four record bytes. Byte 28 (0x1D) gives its low nibble
    // 0xD here and bits 4 to 6, which are 1, to the next one; byte 29 (0x1E) gives its high nibble
    // first and then its low one.
    EXPECT_EQ(r[13], 0x1D & 0xF);
    EXPECT_EQ(r[14], (0x1D >> 4) & 7);
    EXPECT_EQ(r[15], 0x1E >> 4);
    EXPECT_EQ(r[16], 0x1E & 0xF);
    EXPECT_EQ(u16(&r[18]), 0x201F);
    EXPECT_EQ(u32(&r[20]), 0x0A09u);
    EXPECT_EQ(u32(&r[24]), 0x2221u);
    EXPECT_EQ(u16(&r[28]), 0x2423);
    EXPECT_EQ(u16(&r[30]), 0x1A19);
    // Three-byte wire values widened to a word: offsets 11, 14 and 17 supply the low 24 bits of
    // this field and the next two, and the top byte must come out as zero.
    EXPECT_EQ(u32(&r[32]), 0x0E0D0Cu);
    EXPECT_EQ(u32(&r[36]), 0x11100Fu);
    EXPECT_EQ(u32(&r[40]), 0x141312u);
    EXPECT_EQ(r[44], 0x0B);
    EXPECT_EQ(u32(&r[48]), 0x18171615u);
    EXPECT_EQ(u16(&r[52]), 0x1C1B);
    EXPECT_EQ(u16(&r[54]), 0x2625);  // after one status word: wire 36

    v[0] = 2;
    ASSERT_EQ(mhiffBuildVelnorTxResSpecifics(v.data(), r.data(), 44), STATUS_SUCCESS);
    // The field follows as many four-byte status words as the count says, so it sits at wire
    // offset 32 + 4 * count: 36 for one word, 40 for two.
    EXPECT_EQ(u16(&r[54]), 0x2A29);  // wire 40
    v[0] = 0;
    ASSERT_EQ(mhiffBuildVelnorTxResSpecifics(v.data(), r.data(), 44), STATUS_SUCCESS);
    // A count of zero gives zero, not the bytes at wire 32. The record still holds 0x2A29 from the
    // call before, so the zero has to be written.
    EXPECT_EQ(u16(&r[54]), 0);
    // A count reaching beyond the payload reads nothing past it.
    v[0] = 200;
    ASSERT_EQ(mhiffBuildVelnorTxResSpecifics(v.data(), r.data(), 44), STATUS_SUCCESS);
    // The count is passed on unchanged even when it is impossible. Only the field placed by it is
    // dropped, since 32 + 4 * 200 = 832 lies far beyond the 44 delivered bytes.
    EXPECT_EQ(u32(&r[0]), 200u);
    EXPECT_EQ(u16(&r[54]), 0);

    // Tarvik's form is shorter: with one status word its trailing field sits at wire 24, so the 26
    // bytes end exactly behind it.
    Bytes t = pattern(26);
    t[0] = 1;
    ASSERT_EQ(mhiffBuildTarvikTxResSpecifics(t.data(), r.data(), 26), STATUS_SUCCESS);
    EXPECT_EQ(u32(&r[0]), 1u);
    EXPECT_EQ(r[12], 0);
    EXPECT_EQ(u32(&r[24]), 0x1615u);
    EXPECT_EQ(u16(&r[28]), 0x1817);
    EXPECT_EQ(u32(&r[32]), 0x0F0E0Du);
    EXPECT_EQ(u32(&r[36]), 0x121110u);
    // Tarvik fills two of the three 24-bit fields. Velnor put 0x141312 in this one of the same
    // record, so zero shows that the old value is cleared.
    EXPECT_EQ(u32(&r[40]), 0u);
    EXPECT_EQ(u16(&r[54]), 0x1A19);

    const Bytes p = {0x34, 0x12, 0x56, 0x78, 1, 2, 3, 4, 0x00, 0x00, 0x80, 0xBF};
    ASSERT_EQ(mhiffBuildPirkaTxResSpecifics(p.data(), r.data(), 12), STATUS_SUCCESS);
    // The twelve Pirka bytes are used up by the fields checked below, yet the record must still
    // report a count of 1, as the other dialects do for a single frame.
    EXPECT_EQ(u32(&r[0]), 1u);
    EXPECT_EQ(u16(&r[4]), 0x1234);
    EXPECT_EQ(r[6], 0x56);
    EXPECT_EQ(u32(&r[8]), 0x78u);
    EXPECT_EQ(u32(&r[20]), 0x04030201u);
    EXPECT_EQ(u32(&r[24]), 0xBF800000u);
    // The word at wire 8 is used twice: whole at record offset 24, and here as its top nine bits,
    // 0x17F.
    EXPECT_EQ(u32(&r[32]), (0xBF800000u >> 23) & 0x1FF);
}

TEST_F(MhiffRspTest, BeaconNotificationsCarryThreeWordsAfterTheHead) {
    // The head is the wire offset where the three words begin. In each case length minus head is
    // 12, for example 48 - 36, so the words end exactly at the end of the payload.
    const struct {
        MHIFF_TRANSLATE_FN fn;
        ULONG length, head;
    } cases[] = {{mhiffBuildPirkaBeaconNotification, 24, 12},
                 {mhiffBuildTarvikBeaconNotification, 36, 24},
                 {mhiffBuildVelnorBeaconNotification, 48, 36}};
    for (const auto& c : cases) {
        Bytes w = pattern(c.length);
        w[0] = 1;
        Bytes r(BEACON_STATUS_RECORD_SIZE, 0xEE);
        ASSERT_EQ(c.fn(w.data(), r.data(), static_cast<USHORT>(c.length)), STATUS_SUCCESS);
        // The words land at record offset 56 whatever the dialect, so a reader of the record needs
        // no knowledge of the head's size.
        for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(u32(&r[56 + 4 * i]), u32(&w[c.head + 4 * i]));
        // Wire bytes 1 to 3 hold 2, 3 and 4, so a full word of 1 shows that they do not leak into
        // the count.
        EXPECT_EQ(u32(&r[0]), 1u);
    }
}

TEST_F(MhiffRspTest, RxPhyOfTarvikAndVelnor) {
    Bytes w(100, 0);
    // The count of 35 is within the 40 PHY bytes delivered after the 60-byte head, so it is the
    // record's room for 20 that limits the copy here.
    w[0] = 35;  // more PHY data than the record holds
    w[2] = 0x77;
    for (int i = 0; i < 40; ++i) w[60 + i] = static_cast<UCHAR>(0xA0 + i);
    // Chain A (90) and chain C (80) are given stronger values than chain B (60), so a translator
    // that ignored the enable bits would pick the wrong maximum.
    w[16] = 0x20;  // Tarvik: only chain B enabled
    w[24] = 90;
    w[26] = 60;
    w[28] = 80;
    w[22] = 0x00;
    w[23] = 0x0A;  // AGC = (0x0A00 >> 7) & 0x7F = 20
    Bytes r(RX_PHY_RECORD_SIZE, 0xEE);
    ASSERT_EQ(mhiffBuildTarvikRxPhyNotification(w.data(), r.data(), 100), STATUS_SUCCESS);
    EXPECT_EQ(r[0], 20);
    EXPECT_EQ(r[1], 0x77);
    EXPECT_EQ(std::memcmp(&r[2], &w[60], 20), 0);
    const UCHAR* info = &r[24];
    // Strongest enabled chain minus AGC plus 51: 60 - 20 + 51 = 91.
    EXPECT_EQ(info[0], static_cast<UCHAR>(60 - 20 + 51));
    EXPECT_EQ(info[1], 20);
    // These three words are AGC minus the chain's value plus 44. The disabled chains A and C give
    // 20 - 0 + 44 = 64, and chain B gives 20 - 60 + 44 = 4.
    EXPECT_EQ(u32(info + 68), static_cast<ULONG>(20 - 0 + 44));    // chain A counts as 0
    EXPECT_EQ(u32(info + 72), static_cast<ULONG>(20 - 60 + 44));
    EXPECT_EQ(u32(info + 76), static_cast<ULONG>(20 - 0 + 44));
    // The whole 60-byte wire head is also kept unchanged in the record, from offset 104.
    EXPECT_EQ(std::memcmp(&r[104], w.data(), 60), 0);

    // Velnor: all three chains, AGC from bits 9-15 of the word at 24.
    Bytes v(70, 0);
    v[0] = 4;
    v[24] = 0x00;
    v[25] = 0x1E;  // word 0x1E00: AGC (>> 9) = 15, AGC word 0x000
    // Each chain has a pair of bytes here. The first of a pair competes for the maximum, which is
    // 90 from the middle chain, giving 90 - 15 + 51 = 126; the second goes into the per-chain
    // words, as in 15 - 5 + 44 = 54.
    v[28] = 70;
    v[29] = 5;
    v[30] = 90;
    v[31] = 6;
    v[32] = 80;
    v[33] = 7;
    ASSERT_EQ(mhiffBuildVelnorRxPhyNotification(v.data(), r.data(), 70), STATUS_SUCCESS);
    EXPECT_EQ(r[0], 4);
    EXPECT_EQ(info[0], static_cast<UCHAR>(90 - 15 + 51));
    EXPECT_EQ(u32(info + 68), static_cast<ULONG>(15 - 5 + 44));
    EXPECT_EQ(u32(info + 52), 5u);

    // A PHY count beyond the delivered bytes is cut to them.
    v[0] = 18;
    ASSERT_EQ(mhiffBuildVelnorRxPhyNotification(v.data(), r.data(), 70), STATUS_SUCCESS);
    // 18 would fit the record's 20 bytes, so the limit at work is the payload: 70 delivered bytes
    // less the 60-byte head leave 10.
    EXPECT_EQ(r[0], 10);
}

TEST_F(MhiffRspTest, RxFrameDescriptorIsBoundedByThePayload) {
    // The parts lie one behind the other: 60 bytes of head, 4 of PHY data, 24 of frame and 4 of
    // status, 92 in all. The start of each part depends on the lengths before it.
    Bytes w(60 + 4 + 24 + 4, 0);
    w[1] = 4;
    w[56] = 24;  // frame length
    const UCHAR status[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(&w[60 + 4 + 24], status, 4);
    RX_FRAME_DESC d{};
    ASSERT_EQ(mhiffBuildVelnorRxFrameNotification(w.data(), &d, static_cast<USHORT>(w.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(d.phyCount, 4);
    // The descriptor points into the payload and copies nothing, so it is valid only as long as
    // the wire buffer lives.
    EXPECT_EQ(d.phyData, w.data() + 60);
    EXPECT_EQ(d.frameLength, 24);
    EXPECT_EQ(d.rxStatus, 0x44332211u);

    // Lengths from the device that reach past the payload.
    w[56] = 0xFF;
    w[57] = 0xFF;
    ASSERT_EQ(mhiffBuildTarvikRxFrameNotification(w.data(), &d, static_cast<USHORT>(w.size())),
              STATUS_SUCCESS);
    // A claimed 65535 bytes are cut to 92 - 60 - 4 = 28. That takes in the four status bytes as
    // well, so no status is left to read and the earlier 0x44332211 must give way to zero.
    EXPECT_EQ(d.frameLength, w.size() - 60 - 4);
    EXPECT_EQ(d.rxStatus, 0u);
    w[1] = 200;
    ASSERT_EQ(mhiffBuildTarvikRxFrameNotification(w.data(), &d, static_cast<USHORT>(w.size())),
              STATUS_SUCCESS);
    // The PHY count is bounded first, from 200 to the 32 bytes behind the head. Nothing then
    // remains for the frame, whose length becomes 0 instead of going negative.
    EXPECT_EQ(d.phyCount, w.size() - 60);
    EXPECT_EQ(d.frameLength, 0);
}

TEST_F(MhiffRspTest, StatisticsOfEachDialect) {
    const Bytes p = pattern(240);
    Bytes r(STATISTICS_RECORD_SIZE, 0xEE);
    ASSERT_EQ(mhiffParsePirkaStatisticsNotification(p.data(), r.data(), 240), STATUS_SUCCESS);
    // Pirka's 240 bytes are a shorter set that is spread over the common record. The copied runs
    // of 64, 60, 20, 36, 4 and 56 bytes add up to 240, so no wire byte is lost.
    EXPECT_EQ(std::memcmp(&r[0], &p[0], 64), 0);
    // The record has 20 bytes here that Pirka does not deliver. They must read as zero and not
    // keep the 0xEE fill.
    EXPECT_EQ(Bytes(r.begin() + 64, r.begin() + 84), Bytes(20, 0));
    EXPECT_EQ(std::memcmp(&r[84], &p[64], 60), 0);
    EXPECT_EQ(std::memcmp(&r[164], &p[124], 20), 0);
    EXPECT_EQ(std::memcmp(&r[288], &p[144], 36), 0);
    EXPECT_EQ(std::memcmp(&r[392], &p[180], 4), 0);
    EXPECT_EQ(std::memcmp(&r[400], &p[184], 56), 0);
    EXPECT_EQ(r[456], 0);

    Bytes t(480);
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<UCHAR>(i * 7);
    ASSERT_EQ(mhiffParseTarvikStatisticsNotification(t.data(), r.data(), 480), STATUS_SUCCESS);
    // Tarvik's wire form is already the record's layout, so all 480 bytes must match, including
    // places that the Pirka call has just zeroed.
    EXPECT_EQ(r, t);
}

TEST_F(MhiffRspTest, NullArgumentsAreRefused) {
    const MHIFF_TRANSLATE_FN all[] = {
        mhiffBuildPirkaTxResSpecifics,         mhiffBuildTarvikTxResSpecifics,
        mhiffBuildVelnorTxResSpecifics,        mhiffBuildPirkaBeaconNotification,
        mhiffBuildTarvikBeaconNotification,    mhiffBuildVelnorBeaconNotification,
        mhiffBuildTarvikRxPhyNotification,     mhiffBuildVelnorRxPhyNotification,
        mhiffBuildTarvikRxFrameNotification,   mhiffBuildVelnorRxFrameNotification,
        mhiffParsePirkaStatisticsNotification, mhiffParseTarvikStatisticsNotification,
    };
    Bytes buf(480, 0);
    // Either pointer being null must be refused before anything is read or written, so one length
    // of 60 can serve for all the dialects.
    for (MHIFF_TRANSLATE_FN fn : all) {
        EXPECT_EQ(fn(nullptr, buf.data(), 60), STATUS_WLAN_BAD_PARAMETER);
        EXPECT_EQ(fn(buf.data(), nullptr, 60), STATUS_WLAN_BAD_PARAMETER);
    }
}

}  // namespace
