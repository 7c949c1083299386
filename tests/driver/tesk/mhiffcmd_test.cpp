// Host commands in each dialect's wire form: golden byte vectors built from a
// record whose byte i holds i + 1, so every wire byte names its source.
#include <cstring>
#include <vector>

#include "common/utilities/lebytes.h"
#include "common/utilities/wlanstatus.h"
#include "support/driver_test.h"
#include "tesk/mhiff.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Builds records whose bytes name their own position, runs them through the translators and
// compares the result with vectors assembled by hand from byte ranges. A range helper uses the
// same one-based numbering, so range 5 to 10 stands for record offsets 4 to 9. Values wrap after
// 255 in both, which keeps them in step for records longer than that. The scan, beacon and
// measurement tests build the embedded frame command with the family's own frame translator, so
// they check where it lands and leave its inner layout to the frame-command test.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<UCHAR>(i + 1);
    return b;
}

// Appends the bytes first..last (inclusive) of the pattern.
void run(Bytes& out, int first, int last) {
    // The cast wraps just as the pattern does: position 256 becomes 0 and 257 becomes 1.
    for (int v = first; v <= last; ++v) out.push_back(static_cast<UCHAR>(v));
}
void zeros(Bytes& out, size_t n) { out.insert(out.end(), n, 0); }

// The output is exactly as long as the length passed in, and it starts as zeros. A field the
// translator skips therefore compares as 0.
Bytes translate(MHIFF_TRANSLATE_FN fn, const Bytes& in, USHORT length) {
    Bytes out(length, 0);
    EXPECT_EQ(fn(in.data(), out.data(), length), STATUS_SUCCESS);
    return out;
}

class MhiffCmdTest : public DriverTest {};

TEST_F(MhiffCmdTest, RxonAndRxonAssoc) {
    const Bytes rxon = pattern(RXON_CMD_SIZE);
    Bytes p;
    // The Pirka form is the front of the record, cut at 44 bytes, while Velnor carries all 52
    // bytes unchanged.
    run(p, 1, 44);
    EXPECT_EQ(translate(mhiffBuildPirkaRxOnCommand, rxon, 44), p);
    EXPECT_EQ(translate(mhiffBuildVelnorRxOnCommand, rxon, 52), rxon);

    const Bytes assoc = pattern(RXON_ASSOC_CMD_SIZE);
    Bytes pa, ta;
    run(pa, 1, 12);
    // Tarvik drops record bytes 11-12, 15-16 and everything after 18, then pads: 10 + 2 + 2 + 2
    // gives the 16 bytes of its form.
    run(ta, 1, 10);
    ta.push_back(13);
    ta.push_back(14);
    ta.push_back(17);
    ta.push_back(18);
    zeros(ta, 2);
    EXPECT_EQ(translate(mhiffBuildPirkaRxOnAssocCommand, assoc, 12), pa);
    EXPECT_EQ(translate(mhiffBuildTarvikRxOnAssocCommand, assoc, 16), ta);
    EXPECT_EQ(translate(mhiffBuildVelnorRxOnAssocCommand, assoc, 24), assoc);
}

TEST_F(MhiffCmdTest, AddStaAndLinkQuality) {
    const Bytes sta = pattern(ADD_STA_CMD_SIZE);
    Bytes p;
    p.push_back(1);
    // Record bytes 2 to 4 reach the wire as zeros, and bytes 49 to 72 are left out. That gives 4 +
    // 44 + 8 + 8 = 64 bytes for Pirka; Tarvik adds four zeros to reach 68.
    zeros(p, 3);
    run(p, 5, 48);
    run(p, 73, 80);
    run(p, 81, 88);
    Bytes t = p;
    zeros(t, 4);
    EXPECT_EQ(translate(mhiffBuildPirkaAddStaCommand, sta, 64), p);
    EXPECT_EQ(translate(mhiffBuildTarvikAddStaCommand, sta, 68), t);
    EXPECT_EQ(translate(mhiffBuildVelnorAddStaCommand, sta, 92), sta);

    const Bytes lq = pattern(LINK_QUALITY_CMD_SIZE);
    Bytes tl;
    tl.push_back(1);
    // Tarvik clears the second byte and the last four; the rate words in between keep the offsets
    // they have in the record.
    tl.push_back(0);
    run(tl, 3, 84);
    zeros(tl, 4);
    EXPECT_EQ(translate(mhiffBuildTarvikLinkQualityCommand, lq, 88), tl);
    EXPECT_EQ(translate(mhiffBuildVelnorLinkQualityCommand, lq, 88), lq);
}

TEST_F(MhiffCmdTest, TxCommand) {
    const Bytes tx = pattern(TX_CMD_SIZE);
    // Each value is a record offset plus one: 0x35 at wire byte 12 comes from offset 52. The word
    // passes through the CCK marking unchanged, because 0x35 is no CCK code. Both families must
    // produce this same vector.
    const Bytes vt = {
        0x01, 0x02, 0x3B, 0x3C, 0x05, 0x06, 0x07, 0x08, 0, 0, 0, 0,  // length, next fragment, flags
        0x35, 0x36, 0x37, 0x38,                                        // rate word
        0x09, 0x0B, 0x39, 0,                                           // station, security, byte 56
        0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14,                // key
        0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C,
        0x47, 0x3D, 0, 0,                                              // control word
        0x25, 0x26, 0x27, 0x28,                                        // life time
        0, 0, 0, 0, 0, 0x2D, 0x2E, 0x0A,                               // retries, TID
        0x2F, 0x30, 0x31, 0x32,                                        // timeout, word E
    };
    // Pirka takes a single rate byte in place of the rate word and packs station, TID and security
    // behind it. It also carries the eight MIC bytes, which the longer form leaves out.
    const Bytes p = {
        0x01, 0x02, 0x3B, 0x3C, 0x05, 0x06, 0x07, 0x08,
        0x35, 0x09, 0x0A, 0x0B,                                        // rate code, station, TID, security
        0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14,
        0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C,
        0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24,                // TKIP MIC
        0x41, 0x3D, 0x7F, 0x07,                                        // control word
        0x25, 0x26, 0x27, 0x28,
        0x29, 0x2A, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32,
    };
    EXPECT_EQ(translate(mhiffBuildTarvikTxCommand, tx, 56), vt);
    EXPECT_EQ(translate(mhiffBuildVelnorTxCommand, tx, 56), vt);
    EXPECT_EQ(translate(mhiffBuildPirkaTxCommand, tx, 52), p);
}

TEST_F(MhiffCmdTest, TheCckBitIsSetOnLegacyCckCodesOnly) {
    // The marker is 0x200, added for the codes 10, 55 and 110, which count units of 100 kbit/s.
    // The last row holds 0x14, or 20, the code for 2 Mbit/s, but 0x100 marks the word as HT, so
    // the same number means an MCS and stays unmarked.
    const struct {
        ULONG in, out;
    } cases[] = {
        {0x0000000A, 0x0000020A},  // 1 Mbit/s
        {0x00000037, 0x00000237},  // 5.5 Mbit/s
        {0x0000006E, 0x0000026E},  // 11 Mbit/s
        {0x0000000D, 0x0000000D},  // 6 Mbit/s OFDM
        {0x00000003, 0x00000003},  // 54 Mbit/s OFDM
        {0x00000107, 0x00000107},  // HT MCS 7
        {0x00004114, 0x00004114},  // HT on antenna A
    };
    for (const auto& c : cases) {
        Bytes tx(TX_CMD_SIZE, 0);
        // The rate word is at offset 52 in the record and at byte 12 in the wire command read back
        // below.
        std::memcpy(tx.data() + 52, &c.in, 4);
        const Bytes out = translate(mhiffBuildVelnorTxCommand, tx, 56);
        ULONG rate = 0;
        std::memcpy(&rate, out.data() + 12, 4);
        EXPECT_EQ(rate, c.out) << std::hex << c.in;
    }
}

TEST_F(MhiffCmdTest, NullArgumentsAreRefused) {
    const MHIFF_TRANSLATE_FN all[] = {
        mhiffBuildPirkaRxOnCommand,        mhiffBuildVelnorRxOnCommand,
        mhiffBuildPirkaRxOnAssocCommand,   mhiffBuildTarvikRxOnAssocCommand,
        mhiffBuildVelnorRxOnAssocCommand,  mhiffBuildPirkaAddStaCommand,
        mhiffBuildTarvikAddStaCommand,     mhiffBuildVelnorAddStaCommand,
        mhiffBuildTarvikLinkQualityCommand, mhiffBuildVelnorLinkQualityCommand,
        mhiffBuildPirkaTxCommand,          mhiffBuildTarvikTxCommand,
        mhiffBuildVelnorTxCommand,
    };
    // The buffer is larger than the 88 bytes announced, and it serves as source or target
    // depending on which argument is null.
    Bytes buf(128, 0);
    for (MHIFF_TRANSLATE_FN fn : all) {
        EXPECT_EQ(fn(nullptr, buf.data(), 88), STATUS_WLAN_BAD_PARAMETER);
        EXPECT_EQ(fn(buf.data(), nullptr, 88), STATUS_WLAN_BAD_PARAMETER);
    }
}

}  // namespace

namespace {

TEST_F(MhiffCmdTest, BeaconCommandIsTheFrameCommandThenTemplateAndFrame) {
    // The record opens with a four-byte template part, and the frame command follows at offset 4.
    // On the wire the order is reversed: frame command, template part, then the beacon frame.
    Bytes rec(TX_BEACON_CMD_SIZE, 0);
    rec[0] = 0x34;
    rec[1] = 0x12;
    rec[2] = 0x56;
    for (ULONG i = 0; i < TX_CMD_SIZE; ++i) rec[4 + i] = static_cast<UCHAR>(i + 1);
    const UCHAR frame[5] = {0x80, 0x00, 0x00, 0x00, 0xFF};
    std::memcpy(&rec[TX_BEACON_FRAME_OFFSET], frame, 5);
    rec[TX_BEACON_LENGTH_OFFSET] = 5;
    // The fixed length is the family's frame command plus the four template bytes: 52 + 4 = 56 for
    // Pirka and 56 + 4 = 60 for the others.
    const struct {
        MHIFF_TRANSLATE_FN beacon, tx;
        USHORT fixed, txLen;
    } forms[] = {{mhiffBuildPirkaTxBeaconCommand, mhiffBuildPirkaTxCommand, 56, 52},
                 {mhiffBuildTarvikTxBeaconCommand, mhiffBuildTarvikTxCommand, 60, 56},
                 {mhiffBuildVelnorTxBeaconCommand, mhiffBuildVelnorTxCommand, 60, 56}};
    for (const auto& f : forms) {
        // The length passed to the builder covers the fixed part only, yet the frame is written
        // behind it, so the buffer must have room for both. The three extra bytes let the last
        // assertion notice a write past the five-byte frame.
        Bytes out(f.fixed + 5 + 3, 0);
        ASSERT_EQ(f.beacon(rec.data(), out.data(), f.fixed), STATUS_SUCCESS);
        const Bytes tx(rec.begin() + 4, rec.begin() + 4 + TX_CMD_SIZE);
        // The plain frame translator supplies the expected front part, so the beacon form must
        // treat the embedded command exactly like a separate one.
        const Bytes head = translate(f.tx, tx, f.txLen);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
        EXPECT_EQ(out[f.txLen], 0x34);
        EXPECT_EQ(out[f.txLen + 1], 0x12);
        EXPECT_EQ(out[f.txLen + 2], 0x56);
        EXPECT_EQ(out[f.txLen + 3], 0);
        EXPECT_EQ(std::memcmp(&out[f.fixed], frame, 5), 0);
        EXPECT_EQ(out[f.fixed + 5], 0);
    }
}

// Scan, channel-switch and measurement commands; a scan is refused when its
// appended parts do not fit its total length.
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes translateTo(MHIFF_TRANSLATE_FN fn, const void* in, size_t wireSize, USHORT length) {
    Bytes out(wireSize, 0);
    EXPECT_EQ(fn(in, out.data(), length), STATUS_SUCCESS);
    return out;
}

// Holds one valid scan request that tests adjust. The scan record stores pointers to the probe and
// channel vectors, so these must not be resized while it is in use.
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
        // The named fields overwrite the pattern, so this has to follow the copy. The total,
        // 0x400, leaves room behind every family's fixed part and the 29 appended bytes.
        leWrite16(scan_.head + 0, kTotal);
        leWrite32(scan_.head + 0x1C, 3);      // chain C chosen
        leWrite32(scan_.head + 0x20, 0x05);   // allowed TX chains
        leWrite32(scan_.head + 0x24, 0x03);   // RX chains used
        leWrite32(scan_.head + 0x28, 0x02);   // allowed RX chains
        leWrite32(scan_.head + 0x2C + 52, 0x0D);  // probe rate code
        scan_.probe = probe_.data();
        scan_.probeLength = static_cast<USHORT>(probe_.size());
        scan_.channels = channels_.data();
        scan_.channelLength = static_cast<USHORT>(channels_.size());
    }

    // The probe's frame command as the family carries it, antenna bit included.
    Bytes probeTx(MHIFF_TRANSLATE_FN tx, USHORT txLength, ULONG antenna) const {
        // Works on a copy of the embedded command, because the antenna bit belongs only in the
        // wire form and the fixture's record must stay as it was.
        Bytes rec(scan_.head + 0x2C, scan_.head + 0x2C + TX_CMD_SIZE);
        leWrite32(rec.data() + 52, leRead32(rec.data() + 52) | antenna);
        return translateTo(tx, rec.data(), txLength, txLength);
    }

    // Builds the wire image by hand. Byte 3 holds the value 3, which comes from record offset 2,
    // since wire byte 2 is taken by the flag. The chain word replaces record bytes 11 and 12.
    Bytes expected(USHORT fixed, UCHAR flag, USHORT chainWord, const Bytes& tx) const {
        Bytes e{0x00, 0x04, flag, 3};
        run(e, 5, 10);
        e.push_back(static_cast<UCHAR>(chainWord));
        e.push_back(static_cast<UCHAR>(chainWord >> 8));
        run(e, 13, 28);
        append(e, tx);
        // The rest of the head is 0x320 - 0x78 = 680 bytes. With 28 bytes in front, that gives 28
        // + 52 + 680 = 760 for Pirka and 764 for the 56-byte frame form.
        e.insert(e.end(), scan_.head + 0x78, scan_.head + 0x320);
        EXPECT_EQ(e.size(), fixed);
        append(e, probe_);
        append(e, channels_);
        // The image is filled up to the announced total. For the 764-byte form, 764 + 5 + 24 =
        // 793, so 231 zeros follow; a larger fixture must still stay below kTotal, or this
        // subtraction wraps.
        zeros(e, kTotal - e.size());
        return e;
    }
};

TEST_F(MhiffScanTest, FixedPartProbeAndChannelListPerDialect) {
    // Pirka: no chain word, no antenna bit.
    EXPECT_EQ(translateTo(mhiffBuildPirkaScanReqCommand, &scan_, kTotal, 760),
              expected(760, 0, 0, probeTx(mhiffBuildPirkaTxCommand, 52, 0)));
    // Tarvik knows antennas A and B only: chain 3 falls back to A.
    EXPECT_EQ(translateTo(mhiffBuildTarvikScanReqCommand, &scan_, kTotal, 764),
              expected(764, 0, 0x13F, probeTx(mhiffBuildTarvikTxCommand, 56, 0x4000)));
    // Velnor: antenna C, and the flag byte set while the request byte is 0.
    EXPECT_EQ(translateTo(mhiffBuildVelnorScanReqCommand, &scan_, kTotal, 764),
              expected(764, 1, 0x13F, probeTx(mhiffBuildVelnorTxCommand, 56, 0x10000)));
    // A nonzero request byte clears the flag that the previous call expected as 1.
    scan_.requestByte = 7;
    EXPECT_EQ(translateTo(mhiffBuildVelnorScanReqCommand, &scan_, kTotal, 764)[2], 0);
}

TEST_F(MhiffScanTest, ProbeAntennaFollowsTheChosenChain) {
    struct Case {
        ULONG chain, tarvik, velnor;
    };
    // Chains 1 and 2 map to antennas A and B in both families. Only Velnor maps chain 3 to C, and
    // the values 0 and 9 fall back to A.
    const Case cases[] = {{0, 0x4000, 0x4000}, {1, 0x4000, 0x4000}, {2, 0x8000, 0x8000},
                          {3, 0x4000, 0x10000}, {9, 0x4000, 0x4000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chain);
        leWrite32(scan_.head + 0x1C, c.chain);
        const Bytes t = translateTo(mhiffBuildTarvikScanReqCommand, &scan_, kTotal, 764);
        const Bytes v = translateTo(mhiffBuildVelnorScanReqCommand, &scan_, kTotal, 764);
        // The embedded frame command starts at wire byte 28 and its rate word 12 bytes further.
        // The mask 0x1C000 keeps the three antenna bits, so the test also fails if more than one
        // is set.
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
    // The total has to cover 764 fixed bytes plus both parts: 793 fits and 792 does not. The
    // 4104-byte list would need only 4868 bytes of the announced 0xFFFF, so its refusal is due to
    // the limit on the list itself.
    const Case cases[] = {
        {"exact fit", 764 + 5 + 24, 5, 24, false, STATUS_SUCCESS},
        {"one byte over", 764 + 5 + 23, 5, 24, false, STATUS_WLAN_BAD_PARAMETER},
        {"total below the fixed part", 100, 0, 0, false, STATUS_WLAN_BAD_PARAMETER},
        {"probe length without a probe", kTotal, 5, 24, true, STATUS_WLAN_BAD_PARAMETER},
        {"channel list beyond its buffer", 0xFFFF, 0, 4104, false, STATUS_WLAN_BAD_PARAMETER},
    };
    Bytes bigList(4104, 0x11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SCAN_CMD s = scan_;
        leWrite16(s.head + 0, c.total);
        s.probeLength = c.probeLength;
        s.channelLength = c.channelLength;
        // The long length needs a list that really has that many bytes, so that a builder reading
        // it stays inside valid memory.
        if (c.channelLength > channels_.size()) s.channels = bigList.data();
        if (c.nullProbe) s.probe = nullptr;
        // 0x10000 bytes exceed any total a 16-bit length can announce, so zero filling cannot run
        // off the end.
        Bytes wire(0x10000, 0);
        EXPECT_EQ(mhiffBuildVelnorScanReqCommand(&s, wire.data(), 764), c.status);
        if (c.status != STATUS_SUCCESS) {
            // A refused scan must leave the output untouched, so the lengths have to be checked
            // before anything is written.
            EXPECT_EQ(wire, Bytes(0x10000, 0));
        }
    }
}

TEST_F(MhiffScanTest, ChannelSwitchCarriesTheHeaderAndTheFamilyArea) {
    const Bytes rec = pattern(CHANNEL_SWITCH_CMD_SIZE);
    Bytes p, t, v;
    // All families share the first 16 bytes and then take their own area of the record: 48 bytes
    // for Pirka, 132 for Tarvik and 208 for Velnor, which gives the lengths 64, 148 and 224.
    for (Bytes* b : {&p, &t, &v}) run(*b, 1, 16);
    run(p, 17, 64);
    run(t, 65, 196);
    run(v, 197, 404);
    EXPECT_EQ(translateTo(mhiffBuildPirkaChanSwitchCommand, rec.data(), 64, 64), p);
    EXPECT_EQ(translateTo(mhiffBuildTarvikChanSwitchCommand, rec.data(), 148, 148), t);
    EXPECT_EQ(translateTo(mhiffBuildVelnorChanSwitchCommand, rec.data(), 224, 224), v);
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
        // Bytes 1-2 and 27-28 of the record are sent as zeros. The part before the frame command
        // is 156 bytes in both forms.
        zeros(e, 2);
        run(e, 3, 26);
        zeros(e, 2);
        run(e, 29, 156);
        // Only this part varies in size. With 200 bytes behind it, 156 + 52 + 200 = 408 for Pirka
        // and 156 + 56 + 200 = 412 for Tarvik.
        append(e, translateTo(f.tx, rec.data() + 156, f.txLength, f.txLength));
        run(e, 233, 432);
        ASSERT_EQ(e.size(), f.length);
        EXPECT_EQ(translateTo(f.measure, rec.data(), f.length, f.length), e);
    }
}

TEST_F(MhiffScanTest, NullArgumentsAreRefused) {
    UCHAR wire[1024] = {};
    // One record serves the channel-switch and measurement builders alike, since at 432 bytes it
    // is longer than the 404 the former use.
    const Bytes rec = pattern(MEASURE_CMD_SIZE);
    const struct {
        MHIFF_TRANSLATE_FN fn;
        USHORT length;
        const void* record;
    } cases[] = {{mhiffBuildPirkaScanReqCommand, 760, &scan_},
                 {mhiffBuildTarvikScanReqCommand, 764, &scan_},
                 {mhiffBuildVelnorScanReqCommand, 764, &scan_},
                 {mhiffBuildPirkaChanSwitchCommand, 64, rec.data()},
                 {mhiffBuildTarvikChanSwitchCommand, 148, rec.data()},
                 {mhiffBuildVelnorChanSwitchCommand, 224, rec.data()},
                 {mhiffBuildPirkaMeasureCommand, 408, rec.data()},
                 {mhiffBuildTarvikMeasureCommand, 412, rec.data()}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.fn(nullptr, wire, c.length), STATUS_WLAN_BAD_PARAMETER);
        EXPECT_EQ(c.fn(c.record, nullptr, c.length), STATUS_WLAN_BAD_PARAMETER);
    }
    // The buffer is shared by all the calls, so a single pass at the end shows that no refusal
    // wrote to it.
    for (UCHAR b : wire) ASSERT_EQ(b, 0);
}

}  // namespace
