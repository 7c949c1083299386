// The driver's encoders against the adapter model's reading of each dialect:
// a family-independent record is translated by the driver and read back as the
// firmware would; the fields must match those of the record.
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "common/utilities/wlanstatus.h"
#include "device/dialect.h"
#include "support/driver_test.h"
#include "tesk/mhiff.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each byte is the low eight bits of one draw. The generator comes in by reference, so successive
// records continue one sequence, and a fixed seed gives the same records on every run.
Bytes random_bytes(std::mt19937& g, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(g());
    return b;
}
// Little-endian read, so the bytes 34 12 (hex) give 0x1234. There is no bounds check here or in
// the two helpers below: the offset plus the field's width must lie within the buffer.
uint16_t u16(const Bytes& b, size_t o) { return static_cast<uint16_t>(b[o] | b[o + 1] << 8); }
uint32_t u32(const Bytes& b, size_t o) {
    // The top byte is widened to unsigned before its shift. As a promoted int, a value of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | static_cast<uint32_t>(b[o + 3]) << 24;
}
// Returns the field as an array by value, so that a whole address or key can be compared in one
// expectation.
template <size_t N>
std::array<uint8_t, N> arr(const Bytes& b, size_t o) {
    std::array<uint8_t, N> a{};
    std::memcpy(a.data(), b.data() + o, N);
    return a;
}

// One row ties a dialect to its encoders and to the wire length each command has there. The
// lengths describe the encoder's output; the records going in have the same size for every
// dialect.
struct Form {
    dev::Dialect dialect;
    MHIFF_TRANSLATE_FN rxon, addSta, tx;
    USHORT rxonLen, addStaLen, txLen;
};
// Tarvik has no RXON encoder of its own: it uses Pirka's, with the same 44 bytes. Its other two
// commands differ from Pirka's in length.
const Form kForms[] = {
    {dev::Dialect::Pirka, mhiffBuildPirkaRxOnCommand, mhiffBuildPirkaAddStaCommand,
     mhiffBuildPirkaTxCommand, 44, 64, 52},
    {dev::Dialect::Tarvik, mhiffBuildPirkaRxOnCommand, mhiffBuildTarvikAddStaCommand,
     mhiffBuildTarvikTxCommand, 44, 68, 56},
    {dev::Dialect::Velnor, mhiffBuildVelnorRxOnCommand, mhiffBuildVelnorAddStaCommand,
     mhiffBuildVelnorTxCommand, 52, 92, 56},
};

// The buffer is zeroed and exactly as long as the command, so a byte the encoder skips reads as
// zero. The encoder gets no record size, so the caller must pass a record of the full size. A
// failed status is recorded, but the buffer is still returned and decoded.
Bytes encode(MHIFF_TRANSLATE_FN fn, const Bytes& record, USHORT length) {
    Bytes wire(length, 0);
    EXPECT_EQ(fn(record.data(), wire.data(), length), STATUS_SUCCESS);
    return wire;
}

class MhiffRoundTripTest : public DriverTest {};

// Types 2 to 6 share one dialect, and 7 is the first value without one. An unknown type gives an
// empty optional, not a default dialect.
TEST_F(MhiffRoundTripTest, DialectsOfMacTypes) {
    EXPECT_EQ(dev::dialect_of_mac_type(0), dev::Dialect::Pirka);
    EXPECT_EQ(dev::dialect_of_mac_type(1), dev::Dialect::Tarvik);
    for (uint32_t m = 2; m <= 6; ++m) EXPECT_EQ(dev::dialect_of_mac_type(m), dev::Dialect::Velnor);
    EXPECT_FALSE(dev::dialect_of_mac_type(7).has_value());
}

TEST_F(MhiffRoundTripTest, RxonAddStaAndTxReadBackAsBuilt) {
    // The fixed seed makes a failing round repeatable. Random contents let a swapped or shifted
    // field show up, which a record of equal bytes would hide.
    std::mt19937 g(8);
    for (int round = 0; round < 50; ++round) {
        for (const Form& f : kForms) {
            SCOPED_TRACE(static_cast<int>(f.dialect));
            const Bytes rxon = random_bytes(g, RXON_CMD_SIZE);
            // The numbers used in the expectations are offsets in the driver's record, not on the
            // wire. The reader must therefore undo the dialect's layout for the values to agree.
            // The assertion on the optional stops the test before an empty result is dereferenced.
            const auto rv = dev::read_rxon(f.dialect, encode(f.rxon, rxon, f.rxonLen));
            ASSERT_TRUE(rv.has_value());
            EXPECT_EQ(rv->node, arr<6>(rxon, 0));
            EXPECT_EQ(rv->bssid, arr<6>(rxon, 8));
            EXPECT_EQ(rv->bssid2, arr<6>(rxon, 16));
            EXPECT_EQ(rv->rx_chain, u16(rxon, 26));
            EXPECT_EQ(rv->ofdm_basic, rxon[28]);
            EXPECT_EQ(rv->cck_basic, rxon[29]);
            EXPECT_EQ(rv->association_id, u16(rxon, 30));
            EXPECT_EQ(rv->flags, u32(rxon, 32));
            EXPECT_EQ(rv->channel, u16(rxon, 40));

            const Bytes sta = random_bytes(g, ADD_STA_CMD_SIZE);
            const auto sv = dev::read_add_sta(f.dialect, encode(f.addSta, sta, f.addStaLen));
            ASSERT_TRUE(sv.has_value());
            EXPECT_EQ(sv->mode, sta[0]);
            EXPECT_EQ(sv->address_block, arr<12>(sta, 4));
            // The key is compared as one block of 32 bytes, record bytes 16 to 47. The next field
            // checked starts at 72, so a change to the bytes between goes unnoticed here.
            EXPECT_EQ(sv->key, arr<32>(sta, 16));
            EXPECT_EQ(sv->station_flags, u32(sta, 72));
            EXPECT_EQ(sv->station_flags_mask, u32(sta, 76));
            EXPECT_EQ(sv->tid_word, u16(sta, 80));
            EXPECT_EQ(sv->rate_word, u16(sta, 82));
            EXPECT_EQ(sv->ba_add_tid, sta[84]);
            EXPECT_EQ(sv->ba_remove_tid, sta[85]);
            EXPECT_EQ(sv->ba_ssn, u16(sta, 86));

            const Bytes tx = random_bytes(g, TX_CMD_SIZE);
            const auto tv = dev::read_tx(f.dialect, encode(f.tx, tx, f.txLen));
            ASSERT_TRUE(tv.has_value());
            EXPECT_EQ(tv->frame_length, u16(tx, 0));
            EXPECT_EQ(tv->next_fragment_length, u16(tx, 58));
            EXPECT_EQ(tv->tx_flags, u32(tx, 4));
            EXPECT_EQ(tv->station_id, tx[8]);
            EXPECT_EQ(tv->tid, tx[9]);
            EXPECT_EQ(tv->security, tx[10]);
            EXPECT_EQ(tv->key, arr<16>(tx, 12));
            EXPECT_EQ(tv->life_time, u32(tx, 36));
            EXPECT_EQ(tv->retry_a, tx[44]);
            EXPECT_EQ(tv->retry_b, tx[45]);
            EXPECT_EQ(tv->timeout, u16(tx, 46));
            EXPECT_EQ(tv->word_e, u16(tx, 48));
            // Three record bytes that both layouts pack into the control word, at different
            // places. Just the low three bits of byte 62 count.
            const uint32_t a = tx[60], b = tx[62] & 7u, c = tx[64];
            if (f.dialect == dev::Dialect::Pirka) {
                EXPECT_EQ(tv->rate, tx[52]);
                EXPECT_EQ(tv->tkip_mic, arr<8>(tx, 28));
                // The word at 60 fills bits 8 to 23, so its high byte is ORed with byte 68 in bits
                // 16 to 23. With c 0x12, the word 0x0134, byte 68 0x40 and b 5, the result is
                // 0x05413412.
                EXPECT_EQ(tv->control, c | (static_cast<uint32_t>(u16(tx, 60)) << 8) |
                                           (static_cast<uint32_t>(tx[68]) << 16) | (b << 24));
            } else {
                // The expected rate gains bit 9 when bit 8 is clear and the low byte is even or at
                // least 0x10. So 0x0A becomes 0x20A, while 0x0D and 0x10A stay as they are.
                uint32_t rate = u32(tx, 52);
                const uint32_t code = rate & 0xFF;
                if ((rate & 0x100) == 0 && (code >= 0x10 || code % 2 == 0)) rate |= 0x200;
                EXPECT_EQ(tv->rate, rate);
                // The low three bits of c give way to b, and a goes into the second byte. With c
                // 0xFF, b 2 and a 0x10 this is 0x10FA.
                EXPECT_EQ(tv->control, (c & 0xF8) | b | (a << 8));
            }
        }
    }
}

TEST_F(MhiffRoundTripTest, ShortPayloadsAreNotRead) {
    // 40 bytes is less than the shortest command in the table, the 44-byte RXON, so each reader
    // has to refuse it.
    const Bytes shortWire(40, 0);
    for (const Form& f : kForms) {
        EXPECT_FALSE(dev::read_rxon(f.dialect, shortWire).has_value());
        EXPECT_FALSE(dev::read_add_sta(f.dialect, shortWire).has_value());
        EXPECT_FALSE(dev::read_tx(f.dialect, shortWire).has_value());
    }
}

struct CompositeForm {
    dev::Dialect dialect;
    MHIFF_TRANSLATE_FN scan, channelSwitch, measure;
    USHORT scanLen, switchLen, measureLen;
    // Offset in the channel-switch record of the data that follows the common 16 bytes on the
    // wire. Each dialect has its own area, switchLen - 16 bytes long: 16 to 63, 64 to 195 and 196
    // to 403. They adjoin without overlapping.
    size_t switchArea;
};
const CompositeForm kComposites[] = {
    {dev::Dialect::Pirka, mhiffBuildPirkaScanReqCommand, mhiffBuildPirkaChanSwitchCommand,
     mhiffBuildPirkaMeasureCommand, 760, 64, 408, 16},
    {dev::Dialect::Tarvik, mhiffBuildTarvikScanReqCommand, mhiffBuildTarvikChanSwitchCommand,
     mhiffBuildTarvikMeasureCommand, 764, 148, 412, 64},
    {dev::Dialect::Velnor, mhiffBuildVelnorScanReqCommand, mhiffBuildVelnorChanSwitchCommand,
     mhiffBuildTarvikMeasureCommand, 764, 224, 412, 196},
};

TEST_F(MhiffRoundTripTest, ScanChannelSwitchAndMeasureReadBackAsBuilt) {
    std::mt19937 g(124);
    for (int round = 0; round < 30; ++round) {
        for (const CompositeForm& f : kComposites) {
            SCOPED_TRACE(static_cast<int>(f.dialect));
            // Scan: the model finds the probe by the frame command's length and the
            // channel list by the channel count.
            const Bytes head = random_bytes(g, SCAN_CMD_HEAD_SIZE);
            SCAN_CMD scan{};
            std::memcpy(scan.head, head.data(), head.size());
            // Up to 19 channels of 12 bytes and up to 99 probe bytes. Either part can be empty, so
            // the encoder also meets a scan without a probe or without channels.
            const uint8_t count = static_cast<uint8_t>(g() % 20);
            const Bytes probe = random_bytes(g, g() % 100);
            const Bytes list = random_bytes(g, 12u * count);
            const uint16_t total = static_cast<uint16_t>(f.scanLen + probe.size() + list.size());
            // The random head must agree with the parts attached to it, so total length, channel
            // count and probe length are overwritten. The total can reach 764 + 99 + 228 = 1091
            // and needs both bytes; the probe length fits in one, and its high byte is cleared.
            scan.head[0] = static_cast<uint8_t>(total);
            scan.head[1] = static_cast<uint8_t>(total >> 8);
            scan.head[2] = count;
            scan.head[0x2C] = static_cast<uint8_t>(probe.size());
            scan.head[0x2D] = 0;
            // The command merely points at the probe and the list, so both vectors have to live
            // until the encoder has run.
            scan.probe = probe.data();
            scan.probeLength = static_cast<USHORT>(probe.size());
            scan.channels = list.data();
            scan.channelLength = static_cast<USHORT>(list.size());
            scan.requestByte = static_cast<UCHAR>(g() % 2);
            Bytes h(scan.head, scan.head + SCAN_CMD_HEAD_SIZE);
            // encode() does not fit here: the buffer must hold the whole command, while the
            // encoder is told the length of the fixed part alone and appends probe and channels
            // behind it.
            Bytes wire(total, 0);
            ASSERT_EQ(f.scan(&scan, wire.data(), f.scanLen), STATUS_SUCCESS);
            const auto sv = dev::read_scan(f.dialect, wire);
            ASSERT_TRUE(sv.has_value());
            EXPECT_EQ(sv->total_length, total);
            EXPECT_EQ(sv->channel_count, count);
            EXPECT_EQ(sv->quiet_time, u16(h, 4));
            EXPECT_EQ(sv->word_6, u16(h, 6));
            EXPECT_EQ(sv->word_8, u16(h, 8));
            EXPECT_EQ(sv->timing, arr<16>(h, 12));
            EXPECT_EQ(sv->probe_tx.frame_length, probe.size());
            EXPECT_EQ(sv->probe_tx.station_id, h[0x2C + 8]);
            EXPECT_EQ(sv->probe_tx.life_time, u32(h, 0x2C + 36));
            for (size_t i = 0; i < 20; ++i) EXPECT_EQ(sv->ssids[i], arr<34>(h, 0x78 + 34 * i));
            EXPECT_EQ(sv->probe, probe);
            // Fatal on a mismatch, because the loop below indexes the decoded list by the expected
            // count.
            ASSERT_EQ(sv->channels.size(), count);
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(sv->channels[i].scan_type, u32(list, 12 * i));
                EXPECT_EQ(sv->channels[i].channel, u16(list, 12 * i + 4));
                EXPECT_EQ(sv->channels[i].power_a, list[12 * i + 6]);
                EXPECT_EQ(sv->channels[i].power_b, list[12 * i + 7]);
                EXPECT_EQ(sv->channels[i].active_dwell, u16(list, 12 * i + 8));
                EXPECT_EQ(sv->channels[i].passive_dwell, u16(list, 12 * i + 10));
            }
            const uint32_t txChain = u32(h, 0x20) & 7, rxUsed = u16(h, 0x24);
            const uint32_t rxAllowed = u32(h, 0x28) & 7, chain = u32(h, 0x1C);
            const uint32_t rate = u32(h, 0x2C + 52);
            if (f.dialect == dev::Dialect::Pirka) {
                EXPECT_EQ(sv->rx_chain, 0);
                EXPECT_EQ(sv->probe_tx.rate, rate & 0xFF);
            } else {
                // Bit 0 is set, bits 1 to 3 hold the union of both chain masks, the used chains
                // start at bit 4 and the allowed ones at bit 7. With txChain 1, rxAllowed 3 and
                // rxUsed 2 this gives 0x1A7.
                EXPECT_EQ(sv->rx_chain, static_cast<uint16_t>(1 | (txChain | rxAllowed) << 1 |
                                                              rxUsed << 4 | rxAllowed << 7));
                // One antenna bit is added to those already in the rate: 0x8000 for chain value 2,
                // 0x10000 for 3 on Velnor, otherwise 0x4000. The comparison is limited to bits 14
                // to 16, which hold these three.
                uint32_t antenna = chain == 2 ? 0x8000 : 0x4000;
                if (f.dialect == dev::Dialect::Velnor && chain == 3) antenna = 0x10000;
                EXPECT_EQ(sv->probe_tx.rate & 0x1C000, (rate | antenna) & 0x1C000);
            }
            // The flag is the inverse of the request byte, and exists on Velnor alone; the other
            // dialects read back 0 whatever the request says.
            EXPECT_EQ(sv->flag,
                      f.dialect == dev::Dialect::Velnor && scan.requestByte == 0 ? 1 : 0);

            const Bytes cs = random_bytes(g, CHANNEL_SWITCH_CMD_SIZE);
            const auto cv = dev::read_channel_switch(f.dialect, encode(f.channelSwitch, cs, f.switchLen));
            ASSERT_TRUE(cv.has_value());
            EXPECT_EQ(cv->byte_0, cs[0]);
            EXPECT_EQ(cv->byte_1, cs[1]);
            EXPECT_EQ(cv->word_2, u16(cs, 2));
            EXPECT_EQ(cv->dword_4, u32(cs, 4));
            EXPECT_EQ(cv->dword_8, u32(cs, 8));
            EXPECT_EQ(cv->dword_12, u32(cs, 12));
            // The rest of the wire command must equal the dialect's own area of the record. Taking
            // another dialect's area would fail here, since the areas hold different random bytes.
            EXPECT_EQ(cv->power, Bytes(cs.begin() + static_cast<std::ptrdiff_t>(f.switchArea),
                                       cs.begin() + static_cast<std::ptrdiff_t>(f.switchArea +
                                                                                f.switchLen - 16)));

            const Bytes m = random_bytes(g, MEASURE_CMD_SIZE);
            const auto mv = dev::read_measure(f.dialect, encode(f.measure, m, f.measureLen));
            ASSERT_TRUE(mv.has_value());
            EXPECT_EQ(mv->bytes_2, arr<4>(m, 2));
            EXPECT_EQ(mv->word_6, u16(m, 6));
            for (size_t i = 0; i < 4; ++i) EXPECT_EQ(mv->dwords_8[i], u32(m, 8 + 4 * i));
            EXPECT_EQ(mv->word_24, u16(m, 24));
            EXPECT_EQ(mv->body, arr<128>(m, 28));
            // The measure record embeds a frame command at 156, right behind the 128-byte body,
            // and the tail resumes at 232. Two of its fields are enough to show that it was
            // translated at the right place.
            EXPECT_EQ(mv->tx.frame_length, u16(m, 156));
            EXPECT_EQ(mv->tx.life_time, u32(m, 156 + 36));
            EXPECT_EQ(mv->tail, arr<200>(m, 232));
        }
    }
}

TEST_F(MhiffRoundTripTest, ScanShorterThanItsProbeOrChannelListIsNotRead) {
    for (const CompositeForm& f : kComposites) {
        Bytes wire(f.scanLen, 0);
        // The fixed part alone is a complete scan as long as both counts are zero. This is the
        // baseline: each refusal below comes from the one byte changed after it.
        EXPECT_TRUE(dev::read_scan(f.dialect, wire).has_value());
        wire[3] = 1;  // one channel entry that is not there
        EXPECT_FALSE(dev::read_scan(f.dialect, wire).has_value());
        // Cleared again so that the next refusal is due to the probe length alone.
        wire[3] = 0;
        wire[28] = 1;  // a probe byte that is not there
        EXPECT_FALSE(dev::read_scan(f.dialect, wire).has_value());
        // One byte short is enough for a refusal; these two commands have a fixed length and no
        // count to consult.
        EXPECT_FALSE(dev::read_channel_switch(f.dialect, Bytes(f.switchLen - 1, 0)).has_value());
        EXPECT_FALSE(dev::read_measure(f.dialect, Bytes(f.measureLen - 1, 0)).has_value());
    }
}

}  // namespace
