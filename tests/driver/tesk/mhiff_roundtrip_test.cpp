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

Bytes random_bytes(std::mt19937& g, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(g());
    return b;
}
uint16_t u16(const Bytes& b, size_t o) { return static_cast<uint16_t>(b[o] | b[o + 1] << 8); }
uint32_t u32(const Bytes& b, size_t o) {
    return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | static_cast<uint32_t>(b[o + 3]) << 24;
}
template <size_t N>
std::array<uint8_t, N> arr(const Bytes& b, size_t o) {
    std::array<uint8_t, N> a{};
    std::memcpy(a.data(), b.data() + o, N);
    return a;
}

struct Form {
    dev::Dialect dialect;
    MHIFF_TRANSLATE_FN rxon, addSta, tx;
    USHORT rxonLen, addStaLen, txLen;
};
const Form kForms[] = {
    {dev::Dialect::Pirka, mhiffBuildPirkaRxOnCommand, mhiffBuildPirkaAddStaCommand,
     mhiffBuildPirkaTxCommand, 44, 64, 52},
    {dev::Dialect::Tarvik, mhiffBuildPirkaRxOnCommand, mhiffBuildTarvikAddStaCommand,
     mhiffBuildTarvikTxCommand, 44, 68, 56},
    {dev::Dialect::Velnor, mhiffBuildVelnorRxOnCommand, mhiffBuildVelnorAddStaCommand,
     mhiffBuildVelnorTxCommand, 52, 92, 56},
};

Bytes encode(MHIFF_TRANSLATE_FN fn, const Bytes& record, USHORT length) {
    Bytes wire(length, 0);
    EXPECT_EQ(fn(record.data(), wire.data(), length), STATUS_SUCCESS);
    return wire;
}

class MhiffRoundTripTest : public DriverTest {};

TEST_F(MhiffRoundTripTest, DialectsOfMacTypes) {
    EXPECT_EQ(dev::dialect_of_mac_type(0), dev::Dialect::Pirka);
    EXPECT_EQ(dev::dialect_of_mac_type(1), dev::Dialect::Tarvik);
    for (uint32_t m = 2; m <= 6; ++m) EXPECT_EQ(dev::dialect_of_mac_type(m), dev::Dialect::Velnor);
    EXPECT_FALSE(dev::dialect_of_mac_type(7).has_value());
}

TEST_F(MhiffRoundTripTest, RxonAddStaAndTxReadBackAsBuilt) {
    std::mt19937 g(8);
    for (int round = 0; round < 50; ++round) {
        for (const Form& f : kForms) {
            SCOPED_TRACE(static_cast<int>(f.dialect));
            const Bytes rxon = random_bytes(g, RXON_CMD_SIZE);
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
            const uint32_t a = tx[60], b = tx[62] & 7u, c = tx[64];
            if (f.dialect == dev::Dialect::Pirka) {
                EXPECT_EQ(tv->rate, tx[52]);
                EXPECT_EQ(tv->tkip_mic, arr<8>(tx, 28));
                EXPECT_EQ(tv->control, c | (static_cast<uint32_t>(u16(tx, 60)) << 8) |
                                           (static_cast<uint32_t>(tx[68]) << 16) | (b << 24));
            } else {
                uint32_t rate = u32(tx, 52);
                const uint32_t code = rate & 0xFF;
                if ((rate & 0x100) == 0 && (code >= 0x10 || code % 2 == 0)) rate |= 0x200;
                EXPECT_EQ(tv->rate, rate);
                EXPECT_EQ(tv->control, (c & 0xF8) | b | (a << 8));
            }
        }
    }
}

TEST_F(MhiffRoundTripTest, ShortPayloadsAreNotRead) {
    const Bytes shortWire(40, 0);
    for (const Form& f : kForms) {
        EXPECT_FALSE(dev::read_rxon(f.dialect, shortWire).has_value());
        EXPECT_FALSE(dev::read_add_sta(f.dialect, shortWire).has_value());
        EXPECT_FALSE(dev::read_tx(f.dialect, shortWire).has_value());
    }
}

}  // namespace
