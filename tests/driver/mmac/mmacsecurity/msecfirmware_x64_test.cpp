// The adapter model's ciphers under the whole driver: keys installed through
// the key OID, protected frames from the air decrypted by the firmware (the
// driver's own copy of the key spoilt, so that only the firmware's can
// have opened them), reported failed or not decrypted on demand, and
// forgeries and replays through the firmware's receiver dropped with their
// counters. Frames built by platform/crypto (OpenSSL, TKIP and Michael from
// the standard).
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "mmac/mmacsecurity/mmacsecprv.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "support/rx_fixture.h"

namespace crypto = wvx::crypto;

namespace {

using Bytes = std::vector<uint8_t>;
using Mode = dev::Adapter::RxDecrypt;

const Bytes kTk{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const Bytes kTxMic{1, 2, 3, 4, 5, 6, 7, 8}, kRxMic{9, 10, 11, 12, 13, 14, 15, 16};
const Bytes kWep104{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, kWep40{0xA1, 0xB2, 0xC3, 0xD4, 0xE5};

struct Case {
    const char* name;
    ULONG algorithm;
    Bytes key;
    dev::Family family = dev::Family::VLN84;
};

class FirmwareRxTest : public RxTest {
protected:
    MMAC_SECURITY_CONTEXT* sec() {
        return reinterpret_cast<MMAC_SECURITY_CONTEXT*>(fpGetServiceByName(fp(), MSEC_NAME));
    }
    void install(const Case& c) {
        Bytes key = c.key;
        if (c.algorithm == MSEC_ALG_TKIP) {
            key.insert(key.end(), kTxMic.begin(), kTxMic.end());
            key.insert(key.end(), kRxMic.begin(), kRxMic.end());
        }
        KEY_SET_REQUEST r{};
        std::memcpy(r.keyMaterial, key.data(), key.size());
        r.algorithm = c.algorithm;
        r.keyLength = static_cast<ULONG>(key.size());
        std::memcpy(r.peerAddress, spec_.bssid.data(), 6);
        ASSERT_EQ(set(OID_ZWLAN_KEY_SET, &r, sizeof r), STATUS_SUCCESS);
        settle();
        sim::advance(5);
        ASSERT_NE(device().station_keys(0), nullptr);
        ASSERT_TRUE(device().station_keys(0)->unicast.has_value());
    }
    // The driver's copy of the key spoilt: its software decryption fails,
    // its Michael check (its own MIC key) still holds.
    void spoil_drivers_key() {
        MIB_LOCK_SET set;
        MMAC_STA_SECURITY* s = nullptr;
        ASSERT_EQ(prvmSecurityGetSecforStaAndLockMib(sec(), &set, spec_.bssid.data(), 0, nullptr, &s), STATUS_SUCCESS);
        auto* m = reinterpret_cast<uint8_t*>(&s->keys[MSEC_UNICAST_CURRENT].KeyMaterial);
        for (size_t i = 0; i < 16; ++i) m[i] ^= 0x5A;
        for (size_t i = 44; i < 54; ++i) m[i] ^= 0x5A;  // TKIP: the receive phase-1 key
        mSecurityUnLockMib(sec(), &set);
    }
    const MSEC_STATISTICS& unicast() { return sec()->statistics[0]; }
    // The AP's MSDU, protected as the cipher has it (TKIP with its Michael MIC), at `counter`.
    std::pair<Bytes, Bytes> protect(const Case& c, uint16_t sequence, uint64_t counter, bool forge = false) {
        rx::Frame f = from_ap();
        f.sequence = sequence;
        const Bytes p = f.bytes();
        const std::span<const uint8_t, 16> tk(c.key.data(), 16);
        Bytes sealed;
        if (c.algorithm == MSEC_ALG_CCMP) {
            sealed = crypto::ccmpEncrypt(p, tk, counter, 0);
        } else if (c.algorithm == MSEC_ALG_TKIP) {
            const size_t h = crypto::headerLength(p);
            auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(kRxMic.data(), 8), crypto::address(p, 1),
                                           crypto::address(p, 3), crypto::frameTid(p), Bytes(p.begin() + h, p.end()));
            Bytes withMic = p;
            withMic.insert(withMic.end(), mic.begin(), mic.end());
            sealed = crypto::tkipEncrypt(withMic, tk, counter, 0);
        } else {
            sealed = crypto::wepEncrypt(p, c.key, {static_cast<uint8_t>(counter), 0x22, 0x33}, 0);
        }
        if (forge) sealed.back() ^= 0x01;  // the CCMP MIC, the TKIP or WEP ICV
        return {p, sealed};
    }
    Bytes last_unprotected() const {
        Bytes got = indicated_.back().data;
        got[1] &= ~0x40;
        return got;
    }
};

// Each cipher on a family of each receive notification: 0xC3 (Velnor,
// Tarvik) and 0x1B (Pirka).
class FirmwareRxCipherTest : public FirmwareRxTest, public ::testing::WithParamInterface<Case> {
protected:
    dev::Family family() const override { return GetParam().family; }
};

TEST_P(FirmwareRxCipherTest, DecryptedByTheFirmwareFailedOrLeftToTheHost) {
    const Case& c = GetParam();
    install(c);
    spoil_drivers_key();
    // Decrypted by the firmware: indicated though the driver could not have opened it.
    auto [p1, s1] = protect(c, 0x100, 1);
    ASSERT_TRUE(radio(s1));
    ASSERT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(last_unprotected(), p1);
    EXPECT_EQ(unicast().decryptSuccesses, 1u);
    // Reported failed: dropped, counted.
    device().set_rx_decrypt(Mode::Failed);
    ASSERT_TRUE(radio(protect(c, 0x101, 2).second));
    EXPECT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(unicast().decryptFailures, 1u);
    // Reported not decrypted: left to the driver, whose key is spoilt.
    device().set_rx_decrypt(Mode::NotDecrypted);
    ASSERT_TRUE(radio(protect(c, 0x102, 3).second));
    EXPECT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(unicast().decryptFailures, 2u);
    // A forged MIC or ICV the firmware finds: dropped.
    device().set_rx_decrypt(Mode::Normal);
    ASSERT_TRUE(radio(protect(c, 0x103, 4, true).second));
    EXPECT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(unicast().decryptFailures, 3u);
    // The next good one passes.
    auto [p5, s5] = protect(c, 0x104, 5);
    ASSERT_TRUE(radio(s5));
    ASSERT_EQ(indicated_.size(), 2u);
    EXPECT_EQ(last_unprotected(), p5);
}

// Through the firmware's receiver: a replayed PN dropped as a CCMP replay
// (the firmware decrypts it, the driver checks its counter).
TEST_F(FirmwareRxTest, AReplayedCcmpPnIsDropped) {
    const Case c{"Ccmp", MSEC_ALG_CCMP, kTk};
    install(c);
    ASSERT_TRUE(radio(protect(c, 0x100, 7).second));
    ASSERT_TRUE(radio(protect(c, 0x101, 7).second));
    EXPECT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(unicast().ccmpReplays, 1u);
}

// TKIP: a frame the firmware decrypted with a forged Michael MIC is dropped
// and reported upward; a replayed TSC is dropped; a frame of an IV32 the
// firmware's phase-1 key is not for is left to the driver.
TEST_F(FirmwareRxTest, TkipForgedMichaelReplayAndANewIv32) {
    const Case c{"Tkip", MSEC_ALG_TKIP, kTk};
    install(c);
    auto forged = [&](uint16_t sequence, uint64_t tsc) {
        rx::Frame f = from_ap();
        f.sequence = sequence;
        Bytes p = f.bytes();
        for (uint8_t b : kRxMic) p.push_back(static_cast<uint8_t>(~b));  // not the Michael MIC
        return crypto::tkipEncrypt(p, std::span<const uint8_t, 16>(kTk.data(), 16), tsc, 0);
    };
    hmacup::statuses.clear();
    ASSERT_TRUE(radio(forged(0x100, 1)));
    EXPECT_TRUE(indicated_.empty());
    EXPECT_EQ(indicated(0x60030060).size(), 1u);
    EXPECT_EQ(unicast().tkipLocalMicFailures, 1u);
    ASSERT_TRUE(radio(protect(c, 0x101, 2).second));
    ASSERT_TRUE(radio(protect(c, 0x102, 2).second));
    EXPECT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(unicast().tkipReplays, 1u);
    // IV32 1: not the firmware's phase-1 key; the driver decrypts it.
    spoil_drivers_key();
    ASSERT_TRUE(radio(protect(c, 0x103, uint64_t{1} << 16).second));
    EXPECT_EQ(indicated_.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, FirmwareRxCipherTest,
                         ::testing::Values(Case{"Ccmp", MSEC_ALG_CCMP, kTk}, Case{"Tkip", MSEC_ALG_TKIP, kTk},
                                           Case{"Wep104", MSEC_ALG_WEP, kWep104}, Case{"Wep40", MSEC_ALG_WEP, kWep40},
                                           Case{"CcmpPirka", MSEC_ALG_CCMP, kTk, dev::Family::QNL},
                                           Case{"TkipPirka", MSEC_ALG_TKIP, kTk, dev::Family::QNL},
                                           Case{"TkipTarvik", MSEC_ALG_TKIP, kTk, dev::Family::TVK}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
