// Scan, channel-switch and measurement commands in each dialect's wire form:
// golden byte vectors from records whose byte i holds i + 1, and the refusal
// of a scan whose appended parts do not fit its total length.
#include <cstring>
#include <vector>

#include "common/utilities/lebytes.h"
#include "common/utilities/wlanstatus.h"
#include "support/driver_test.h"
#include "tesk/mhiff.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Values wrap after 255, so in the larger records byte 255 holds 0 and byte 256 holds 1. run()
// wraps in the same way, which keeps the two comparable.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<UCHAR>(i + 1);
    return b;
}
// Both ends are included, and the numbers are record offsets plus one: run(e, 5, 10) stands for
// record bytes 4 to 9.
void run(Bytes& out, int first, int last) {
    for (int v = first; v <= last; ++v) out.push_back(static_cast<UCHAR>(v));
}
void zeros(Bytes& out, size_t n) { out.insert(out.end(), n, 0); }
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// wireSize sizes the buffer while length is what the translator is told. For a scan they differ:
// length is the fixed part, such as 764, and the buffer must have room for the probe and channel
// list as well.
Bytes translate(MHIFF_TRANSLATE_FN fn, const void* in, size_t wireSize, USHORT length) {
    Bytes out(wireSize, 0);
    EXPECT_EQ(fn(in, out.data(), length), STATUS_SUCCESS);
    return out;
}

// Holds one valid scan that the tests vary. scan_ points into probe_ and channels_ and does not
// own them, so a copy of scan_ shares those bytes and must not outlive the fixture.
class MhiffScanTest : public DriverTest {
protected:
    static constexpr USHORT kTotal = 0x400;
    Bytes probe_{0x40, 0x00, 0xAA, 0xBB, 0xCC};
    Bytes channels_ = pattern(24);
    SCAN_CMD scan_{};

    void SetUp() override {
        DriverTest::SetUp();
        const Bytes head = pattern(SCAN_CMD_HEAD_SIZE);
        std::memcpy(scan_.head, head.data(), head.size());
        // The first 16 bits of the head are the command's total length. 0x400 leaves slack on
        // purpose: 764 + 5 + 24 = 793 bytes are used and 231 must stay zero.
        leWrite16(scan_.head + 0, kTotal);
        leWrite32(scan_.head + 0x1C, 3);      // chain C chosen
        leWrite32(scan_.head + 0x20, 0x05);   // allowed TX chains
        leWrite32(scan_.head + 0x24, 0x03);   // RX chains used
        leWrite32(scan_.head + 0x28, 0x02);   // allowed RX chains
        // The frame command starts at 0x2C in the head and its rate word is 52 bytes into it. The
        // antenna bit is later merged into this same word.
        leWrite32(scan_.head + 0x2C + 52, 0x0D);  // probe rate code
        scan_.probe = probe_.data();
        scan_.probeLength = static_cast<USHORT>(probe_.size());
        scan_.channels = channels_.data();
        scan_.channelLength = static_cast<USHORT>(channels_.size());
    }

    // The probe's frame command as the family carries it, antenna bit included.
    Bytes probeTx(MHIFF_TRANSLATE_FN tx, USHORT txLength, ULONG antenna) const {
        // Works on a copy, so the antenna bit never reaches scan_. The expected bytes come from
        // the family's own frame translator, which ties the embedded command to the form used when
        // it is sent alone.
        Bytes rec(scan_.head + 0x2C, scan_.head + 0x2C + TX_CMD_SIZE);
        leWrite32(rec.data() + 52, leRead32(rec.data() + 52) | antenna);
        return translate(tx, rec.data(), txLength, txLength);
    }

    Bytes expected(USHORT fixed, UCHAR flag, USHORT chainWord, const Bytes& tx) const {
        // Wire byte 3 carries record byte 2, whose pattern value is 3, because the flag byte takes
        // its place at wire byte 2.
        Bytes e{0x00, 0x04, flag, 3};
        run(e, 5, 10);
        e.push_back(static_cast<UCHAR>(chainWord));
        e.push_back(static_cast<UCHAR>(chainWord >> 8));
        // Record bytes 12 to 27 end the part before the frame command. The chain settings at 0x1C
        // to 0x2B are not sent as they are; the chain word and the antenna bit stand for them.
        run(e, 13, 28);
        append(e, tx);
        e.insert(e.end(), scan_.head + 0x78, scan_.head + 0x320);
        // 28 bytes of lead, the frame command and the 680 bytes from 0x78 to 0x320 must give the
        // fixed length: 28 + 52 + 680 = 760 for Pirka, 28 + 56 + 680 = 764 for the others.
        EXPECT_EQ(e.size(), fixed);
        append(e, probe_);
        append(e, channels_);
        zeros(e, kTotal - e.size());
        return e;
    }
};

TEST_F(MhiffScanTest, FixedPartProbeAndChannelListPerDialect) {
    // Pirka: no chain word, no antenna bit.
    EXPECT_EQ(translate(mhiffBuildPirkaScanCommand, &scan_, kTotal, 760),
              expected(760, 0, 0, probeTx(mhiffBuildPirkaTxCommand, 52, 0)));
    // Tarvik knows antennas A and B only: chain 3 falls back to A.
    EXPECT_EQ(translate(mhiffBuildTarvikScanCommand, &scan_, kTotal, 764),
              expected(764, 0, 0x13F, probeTx(mhiffBuildTarvikTxCommand, 56, 0x4000)));
    // Velnor: antenna C, and the flag byte set while the request byte is 0.
    EXPECT_EQ(translate(mhiffBuildVelnorScanCommand, &scan_, kTotal, 764),
              expected(764, 1, 0x13F, probeTx(mhiffBuildVelnorTxCommand, 56, 0x10000)));
    scan_.requestByte = 7;
    // A non-zero request byte clears the flag, so Velnor's wire byte 2 says whether there was no
    // request and does not carry the request's value.
    EXPECT_EQ(translate(mhiffBuildVelnorScanCommand, &scan_, kTotal, 764)[2], 0);
}

TEST_F(MhiffScanTest, ProbeAntennaFollowsTheChosenChain) {
    struct Case {
        ULONG chain, tarvik, velnor;
    };
    // Chain 0 and the out-of-range 9 fall back to antenna A like chain 1, so an odd setting still
    // selects exactly one antenna.
    const Case cases[] = {{0, 0x4000, 0x4000}, {1, 0x4000, 0x4000}, {2, 0x8000, 0x8000},
                          {3, 0x4000, 0x10000}, {9, 0x4000, 0x4000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chain);
        leWrite32(scan_.head + 0x1C, c.chain);
        const Bytes t = translate(mhiffBuildTarvikScanCommand, &scan_, kTotal, 764);
        const Bytes v = translate(mhiffBuildVelnorScanCommand, &scan_, kTotal, 764);
        // The frame command begins at wire 28 and its rate word is 12 bytes in. The mask 0x1C000
        // covers all three antenna bits, so a second bit set by mistake would show up.
        EXPECT_EQ(leRead32(t.data() + 28 + 12) & 0x1C000, c.tarvik);
        EXPECT_EQ(leRead32(v.data() + 28 + 12) & 0x1C000, c.velnor);
        // The caller's record keeps its rate word.
        EXPECT_EQ(leRead32(scan_.head + 0x2C + 52), 0x0Du);
    }
}

TEST_F(MhiffScanTest, AppendedPartsMustFitTheTotalLength) {
    struct Case {
        const char* name;
        USHORT total, probeLength, channelLength;
        bool nullProbe;
        NTSTATUS status;
    };
    // For Velnor the fixed part is 764 bytes, so 793 is the smallest total that holds both parts
    // and 792 must fail. A total of 100 would wrap if 764 were subtracted from it unsigned, so it
    // has to be caught by comparison.
    const Case cases[] = {
        {"exact fit", 764 + 5 + 24, 5, 24, false, STATUS_SUCCESS},
        {"one byte over", 764 + 5 + 23, 5, 24, false, STATUS_WLAN_BAD_PARAMETER},
        {"total below the fixed part", 100, 0, 0, false, STATUS_WLAN_BAD_PARAMETER},
        {"probe length without a probe", kTotal, 5, 24, true, STATUS_WLAN_BAD_PARAMETER},
        {"channel list beyond its buffer", 0xFFFF, 0, 4104, false, STATUS_WLAN_BAD_PARAMETER},
    };
    // The long list really exists in memory. Its 764 + 4104 bytes would also fit a total of
    // 0xFFFF, so the refusal must come from a limit on the list itself.
    Bytes bigList(4104, 0x11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SCAN_CMD s = scan_;
        leWrite16(s.head + 0, c.total);
        s.probeLength = c.probeLength;
        s.channelLength = c.channelLength;
        if (c.channelLength > channels_.size()) s.channels = bigList.data();
        if (c.nullProbe) s.probe = nullptr;
        // One byte more than the largest 16-bit total, so even a wrongly accepted scan would stay
        // inside the buffer.
        Bytes wire(0x10000, 0);
        EXPECT_EQ(mhiffBuildVelnorScanCommand(&s, wire.data(), 764), c.status);
        if (c.status != STATUS_SUCCESS) {
            // A refused scan leaves the wire buffer untouched, so all the lengths must be checked
            // before the first byte is written.
            EXPECT_EQ(wire, Bytes(0x10000, 0));
        }
    }
}

TEST_F(MhiffScanTest, ChannelSwitchCarriesTheHeaderAndTheFamilyArea) {
    const Bytes rec = pattern(CHANNEL_SWITCH_CMD_SIZE);
    Bytes p, t, v;
    // The 16-byte header is common. Behind it each family takes its own area of the record: bytes
    // 16 to 63, 64 to 195 or 196 to 403, which makes 64, 148 and 224 bytes on the wire.
    for (Bytes* b : {&p, &t, &v}) run(*b, 1, 16);
    run(p, 17, 64);
    run(t, 65, 196);
    run(v, 197, 404);
    EXPECT_EQ(translate(mhiffBuildPirkaChannelSwitchCommand, rec.data(), 64, 64), p);
    EXPECT_EQ(translate(mhiffBuildTarvikChannelSwitchCommand, rec.data(), 148, 148), t);
    EXPECT_EQ(translate(mhiffBuildVelnorChannelSwitchCommand, rec.data(), 224, 224), v);
}

TEST_F(MhiffScanTest, MeasureCarriesTheFrameCommandInTheFamilyForm) {
    const Bytes rec = pattern(MEASURE_CMD_SIZE);
    struct Form {
        MHIFF_TRANSLATE_FN measure, tx;
        USHORT length, txLength;
    };
    const Form forms[] = {{mhiffBuildPirkaMeasureCommand, mhiffBuildPirkaTxCommand, 408, 52},
                          {mhiffBuildTarvikMeasureCommand, mhiffBuildTarvikTxCommand, 412, 56}};
    for (const Form& f : forms) {
        Bytes e;
        // The record holds 1 and 2 here, and 27 and 28 at the second gap, but the wire must show
        // zeros in both places.
        zeros(e, 2);
        run(e, 3, 26);
        zeros(e, 2);
        run(e, 29, 156);
        // The frame command starts at offset 156 in both record and wire, but takes 76 bytes in
        // the record and 52 or 56 on the wire. The rest therefore moves up, to wire 208 for Pirka
        // and 212 for Tarvik.
        append(e, translate(f.tx, rec.data() + 156, f.txLength, f.txLength));
        run(e, 233, 432);
        ASSERT_EQ(e.size(), f.length);
        EXPECT_EQ(translate(f.measure, rec.data(), f.length, f.length), e);
    }
}

TEST_F(MhiffScanTest, NullArgumentsAreRefused) {
    UCHAR wire[1024] = {};
    const Bytes rec = pattern(MEASURE_CMD_SIZE);
    const struct {
        MHIFF_TRANSLATE_FN fn;
        USHORT length;
        // Each entry needs a valid record, so that in the second call the missing output is the
        // sole reason to refuse.
        const void* record;
    } cases[] = {{mhiffBuildPirkaScanCommand, 760, &scan_},
                 {mhiffBuildTarvikScanCommand, 764, &scan_},
                 {mhiffBuildVelnorScanCommand, 764, &scan_},
                 {mhiffBuildPirkaChannelSwitchCommand, 64, rec.data()},
                 {mhiffBuildTarvikChannelSwitchCommand, 148, rec.data()},
                 {mhiffBuildVelnorChannelSwitchCommand, 224, rec.data()},
                 {mhiffBuildPirkaMeasureCommand, 408, rec.data()},
                 {mhiffBuildTarvikMeasureCommand, 412, rec.data()}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.fn(nullptr, wire, c.length), STATUS_WLAN_BAD_PARAMETER);
        EXPECT_EQ(c.fn(c.record, nullptr, c.length), STATUS_WLAN_BAD_PARAMETER);
    }
    // The calls with a null record had a real output buffer, and they must not have cleared or
    // filled any of it.
    for (UCHAR b : wire) ASSERT_EQ(b, 0);
}

}  // namespace
