// The software ciphers against a second implementation: random WEP, TKIP
// and CCMP frames protected through platform/crypto (OpenSSL, and TKIP and
// Michael from the standard) decrypt in the driver, and a flipped bit of what
// the ICV or MIC covers fails; RC4, AES and CKIP's MMH against OpenSSL.
#include <gtest/gtest.h>

#include <random>

#include "common/utilities/wlanstatus.h"
#include "crypto/crypto.h"
#include "driver/mmac/mmacsecurity/cipher_vectors.h"
#include "driver/mmac/mmacsecurity/ckip_reference.h"
#include "support/driver_test.h"

namespace crypto = wvx::crypto;
using cv::Bytes;
using cv::toHex;

namespace {

class CipherRoundTripTest : public DriverTest {
protected:
    std::mt19937 rng{0x5EC0DE};
    Bytes random(size_t n) {
        Bytes b(n);
        for (auto& v : b) v = static_cast<uint8_t>(rng());
        return b;
    }
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

    // An unprotected data MPDU: QoS or not, any DS bits (address 4 with both),
    // HT control when a QoS frame has Order, random QoS control bits.
    Bytes mpdu(size_t bodyLength, bool qos) {
        uint16_t fc = qos ? 0x0088 : 0x0008;
        fc |= static_cast<uint16_t>(below(4) << 8);                   // ToDS, FromDS
        if (below(2)) fc |= 0x0800;                                   // Retry
        if (below(2)) fc |= 0x1000;                                   // power management
        if (below(3) == 0) fc |= 0x8000;                              // Order
        Bytes f = {static_cast<uint8_t>(fc), static_cast<uint8_t>(fc >> 8), 0x2C, 0x00};
        const Bytes addrs = random(18);
        f.insert(f.end(), addrs.begin(), addrs.end());
        const Bytes sc = random(2);
        f.insert(f.end(), sc.begin(), sc.end());
        if ((fc & 0x0300) == 0x0300) {
            const Bytes a4 = random(6);
            f.insert(f.end(), a4.begin(), a4.end());
        }
        if (qos) {
            f.push_back(static_cast<uint8_t>(below(256)));  // TID and ack policy, EOSP, A-MSDU present
            f.push_back(static_cast<uint8_t>(below(256)));
            if (fc & 0x8000) f.insert(f.end(), {0x01, 0x02, 0x03, 0x04});  // HT control
        }
        const Bytes body = random(bodyLength);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    size_t bodyLength() {
        static const size_t edges[] = {0, 1, 15, 16, 17, 2303, 2304};
        return below(3) == 0 ? edges[below(7)] : below(2305);
    }
};

// Decrypts a copy in the driver; the plaintext is checked against `plain` on success.
template <typename Decrypt>
NTSTATUS driverDecrypt(const Bytes& protectedMpdu, size_t header, Decrypt decrypt, Bytes* out = nullptr) {
    Bytes f = protectedMpdu;
    const NTSTATUS s = decrypt(f.data() + header, static_cast<ULONG>(f.size() - header), f.data());
    if (out) *out = f;
    return s;
}

TEST_F(CipherRoundTripTest, WepFrames) {
    for (int n = 0; n < 200; ++n) {
        const Bytes plain = mpdu(bodyLength(), below(2));
        const bool longKey = below(2);
        const Bytes k = random(longKey ? 13 : 5);
        const MMAC_KEY_RECORD key = cv::keyRecord(k, longKey ? MSEC_CIPHER_WEP104 : MSEC_CIPHER_WEP40);
        const Bytes iv = random(3);
        const Bytes sealed = crypto::wepEncrypt(plain, k, {iv[0], iv[1], iv[2]}, static_cast<uint8_t>(below(4)));
        const size_t h = crypto::headerLength(sealed);
        auto dec = [&](UCHAR* p, ULONG l, const UCHAR* hd) { return secManagerRc4Decrypt(p, l, hd, &key); };
        Bytes out;
        ASSERT_EQ(driverDecrypt(sealed, h, dec, &out), STATUS_SUCCESS) << n;
        ASSERT_EQ(toHex(out.data() + h + 4, plain.size() - h), toHex(plain.data() + h, plain.size() - h)) << n;
        // The IV (it seeds the key), the body or the ICV flipped: the ICV fails.
        Bytes bad = sealed;
        bad[h + below(sealed.size() - h)] ^= static_cast<uint8_t>(1u << below(8));
        if (bad[h + 3] == sealed[h + 3]) {  // the key id octet is not covered
            EXPECT_EQ(driverDecrypt(bad, h, dec), STATUS_UNSUCCESSFUL) << n;
        }
    }
}

TEST_F(CipherRoundTripTest, TkipFramesAndMichael) {
    for (int n = 0; n < 200; ++n) {
        const bool qos = below(2);
        Bytes plain = mpdu(bodyLength(), qos);
        const size_t h = crypto::headerLength(plain);
        const Bytes key32 = random(32);
        std::array<uint8_t, 16> tk;
        std::copy(key32.begin(), key32.begin() + 16, tk.begin());
        // The MSDU's MIC from both sides.
        const Bytes msdu(plain.begin() + static_cast<long>(h), plain.end());
        const auto da = crypto::address(plain, 1), sa = crypto::address(plain, 2);
        const uint8_t priority = crypto::frameTid(plain);
        const auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(key32.data() + 16, 8), da, sa, priority, msdu);
        uint8_t driverMic[8];
        mSecurityTkipCalculateMichael(key32.data() + 16, da.data(), sa.data(), priority, msdu.data(),
                                      static_cast<ULONG>(msdu.size()), driverMic);
        ASSERT_EQ(toHex(driverMic, 8), toHex(mic.data(), 8)) << n;
        // IV32 near the key's, IV16 anywhere (0xFFFF included).
        const uint32_t iv32 = static_cast<uint32_t>(rng()) & 0xFFFF;
        const uint16_t iv16 = below(4) == 0 ? 0xFFFF : static_cast<uint16_t>(rng());
        const uint64_t tsc = (uint64_t(iv32) << 16) | iv16;
        const Bytes sealed = crypto::tkipEncrypt(plain, tk, tsc, static_cast<uint8_t>(below(4)));
        ASSERT_EQ(crypto::extendedIvCounter(sealed, false), tsc);
        MMAC_KEY_RECORD key = cv::keyRecord(key32, MSEC_CIPHER_TKIP);
        MSEC_TKIP_MATERIAL& m = key.KeyMaterial.tkip;
        const auto ta = crypto::address(sealed, 2);
        mSecurityTkipKeyMixingPhase1(m.rxPhase1, &key, ta.data(), iv32 > 0 ? iv32 - 1 : 0);
        m.rxPhase1Iv32 = iv32 > 0 ? iv32 - 1 : 0;
        const MSEC_TKIP_TSC pending = {iv16, iv32};
        auto dec = [&](UCHAR* p, ULONG l, const UCHAR* hd) {
            m.pendingTsc[mSecurityFrameTid(hd)] = pending;
            return mSecurityTkipDecrypt(p, l, hd, &key);
        };
        Bytes out;
        ASSERT_EQ(driverDecrypt(sealed, h, dec, &out), STATUS_SUCCESS) << n;
        ASSERT_EQ(toHex(out.data() + h + 8, msdu.size()), toHex(msdu)) << n;
        // A newer IV32 marked the key; its Michael then moves the receive phase-1 key.
        EXPECT_EQ(m.rxPhase1Changed, iv32 > 0 ? 1 : 0);
        EXPECT_EQ(mSecurityTkipCommitRxPhase1(&key, ta.data(), pending), iv32 > 0);
        EXPECT_EQ(m.rxPhase1Iv32, iv32);
        Bytes bad = sealed;
        bad[h + 8 + below(sealed.size() - h - 8)] ^= static_cast<uint8_t>(1u << below(8));
        EXPECT_EQ(driverDecrypt(bad, h, dec), STATUS_UNSUCCESSFUL) << n;
        // A wrong TSC gives a wrong per-packet key.
        MSEC_TKIP_TSC saved = pending;
        auto decOther = [&](UCHAR* p, ULONG l, const UCHAR* hd) {
            m.pendingTsc[mSecurityFrameTid(hd)] = {static_cast<ULONG>((saved.iv16 + 1) & 0xFFFF), saved.iv32};
            return mSecurityTkipDecrypt(p, l, hd, &key);
        };
        EXPECT_EQ(driverDecrypt(sealed, h, decOther), STATUS_UNSUCCESSFUL) << n;
    }
}

TEST_F(CipherRoundTripTest, CcmpFrames) {
    for (int n = 0; n < 300; ++n) {
        const Bytes plain = mpdu(bodyLength(), below(2));
        const Bytes k = random(16);
        std::array<uint8_t, 16> tk;
        std::copy(k.begin(), k.end(), tk.begin());
        const uint64_t pn = (uint64_t(rng()) << 16 | rng()) & 0xFFFFFFFFFFFFull;
        const Bytes sealed = crypto::ccmpEncrypt(plain, tk, pn, static_cast<uint8_t>(below(4)));
        ASSERT_EQ(crypto::extendedIvCounter(sealed, true), pn);
        const size_t h = crypto::headerLength(sealed);
        const MMAC_KEY_RECORD key = cv::keyRecord(k, MSEC_CIPHER_CCMP);
        auto dec = [&](UCHAR* p, ULONG l, const UCHAR* hd) { return mSecurityCcmpDecrypt(p, l, hd, &key); };
        Bytes out;
        ASSERT_EQ(driverDecrypt(sealed, h, dec, &out), STATUS_SUCCESS)
            << n << " fc " << toHex(sealed.data(), 2) << " header " << h;
        ASSERT_EQ(toHex(out.data() + h + 8, plain.size() - h), toHex(plain.data() + h, plain.size() - h)) << n;
        // Flipped: a bit of the AAD's fields (addresses, fragment number, TID),
        // of the PN, of the payload or of the MIC.
        auto anyBit = [&] { return static_cast<uint8_t>(1u << below(8)); };
        auto lowBit = [&] { return static_cast<uint8_t>(1u << below(4)); };
        std::vector<std::pair<size_t, uint8_t>> covered = {
            {4, anyBit()}, {9, anyBit()}, {10, anyBit()}, {15, anyBit()}, {16, anyBit()},
            {21, anyBit()}, {22, lowBit()}, {h, anyBit()}, {h + 1, anyBit()}, {h + 4, anyBit()},
            {h + 7, anyBit()}, {sealed.size() - 1, anyBit()}};
        if (sealed.size() > h + 16) covered.push_back({h + 8 + below(sealed.size() - h - 16), anyBit()});
        if ((sealed[1] & 3) == 3) covered.push_back({24 + below(6), anyBit()});
        if (sealed[0] & 0x80) covered.push_back({(sealed[1] & 3) == 3 ? 30 : 24, lowBit()});
        for (auto [at, bit] : covered) {
            Bytes bad = sealed;
            bad[at] ^= bit;
            EXPECT_EQ(driverDecrypt(bad, h, dec), STATUS_UNSUCCESSFUL) << n << " bit at " << at;
        }
    }
}

// The QoS control's other bits (ack policy No-Ack, EOSP, A-MSDU present)
// and Order are masked in the AAD: an AP's group frame sent No-Ack decrypts.
TEST_F(CipherRoundTripTest, CcmpAadMasksQosControlAndOrder) {
    const Bytes k = cv::hex("000102030405060708090a0b0c0d0e0f");
    std::array<uint8_t, 16> tk;
    std::copy(k.begin(), k.end(), tk.begin());
    const MMAC_KEY_RECORD key = cv::keyRecord(k, MSEC_CIPHER_CCMP);
    for (uint8_t qc0 : {0x05, 0x25, 0x35, 0xB5}) {
        for (bool order : {false, true}) {
            Bytes plain = cv::hex("8802" "2c00" "ffffffffffff" "020304050607" "020304050607" "1000");
            if (order) plain[1] |= 0x80;
            plain.push_back(qc0);
            plain.push_back(0x00);
            if (order) plain.insert(plain.end(), {0, 0, 0, 0});
            const Bytes body = random(100);
            plain.insert(plain.end(), body.begin(), body.end());
            const Bytes sealed = crypto::ccmpEncrypt(plain, tk, 77, 1);
            const size_t h = crypto::headerLength(sealed);
            auto dec = [&](UCHAR* p, ULONG l, const UCHAR* hd) { return mSecurityCcmpDecrypt(p, l, hd, &key); };
            EXPECT_EQ(driverDecrypt(sealed, h, dec), STATUS_SUCCESS) << int(qc0) << " order " << order;
            // The AAD carries the TID alone and FC without Order.
            const Bytes aad = crypto::ccmpAad(sealed);
            EXPECT_EQ(aad.size(), 24u);
            EXPECT_EQ(aad[1] & 0x80, 0);
            EXPECT_EQ(aad[22], 0x05);
            EXPECT_EQ(aad[23], 0x00);
        }
    }
}

TEST_F(CipherRoundTripTest, Rc4AndAesAgainstOpenssl) {
    for (int n = 0; n < 100; ++n) {
        const Bytes key = random(1 + below(32));
        const size_t length = below(3000);
        const Bytes data = random(length);
        const Bytes expect = crypto::rc4(key, data);
        MSEC_RC4_STATE s;
        ASSERT_EQ(mSecurityGenerateKeyStream(key.data(), static_cast<ULONG>(key.size()), &s), STATUS_SUCCESS);
        Bytes out = data;
        for (size_t at = 0; at < length;) {
            const size_t piece = std::min(length - at, 1 + below(40));
            mSecurityActivateRc4(out.data() + at, static_cast<ULONG>(piece), &s);
            at += piece;
        }
        ASSERT_EQ(toHex(out), toHex(expect)) << n;

        const Bytes k = random(16), block = random(16);
        MSEC_AES_KEY aes;
        mSecurityAesExpandKey(k.data(), &aes);
        uint8_t enc[16];
        mSecurityAesEncrypt(&aes, block.data(), enc);
        const auto ref = crypto::aesEncryptBlock(std::span<const uint8_t, 16>(k.data(), 16),
                                                 std::span<const uint8_t, 16>(block.data(), 16));
        ASSERT_EQ(toHex(enc, 16), toHex(ref.data(), 16)) << n;
        uint8_t crc[4];
        mSecurityComputeCrc32(data.data(), static_cast<ULONG>(length), crc);
        const uint32_t c = crypto::crc32(data);
        ASSERT_EQ(toHex(crc, 4), toHex(reinterpret_cast<const uint8_t*>(&c), 4)) << n;
    }
}

// CKIP's MMH against a piecewise second computation (ckip_reference.h).
std::string referenceMmh(const Bytes& key, const Bytes& data) {
    const Bytes mic = ckipref::mmh(key, data);
    return toHex(mic.data(), 4);
}

TEST_F(CipherRoundTripTest, CkipMmhAgainstAPiecewiseReference) {
    for (int n = 0; n < 100; ++n) {
        const Bytes key = random(16);
        const Bytes data = random(below(600));
        MSEC_MMH_STATE s;
        mSecurityMmhInit(&s, key.data());
        for (size_t at = 0; at < data.size();) {
            const size_t piece = std::min(data.size() - at, 1 + below(9));
            mSecurityMmhUpdate(&s, data.data() + at, static_cast<ULONG>(piece));
            at += piece;
        }
        uint8_t mic[4];
        mSecurityMmhFinal(&s, mic);
        ASSERT_EQ(toHex(mic, 4), referenceMmh(key, data)) << n << " length " << data.size();
    }
}

// The CKIP MICs of a frame: what goes in, in order (receive: DA = address 1,
// SA = address 3; transmit: DA = address 3, SA = address 2), and pinned values.
TEST_F(CipherRoundTripTest, CkipMicsOfAFrame) {
    const Bytes k = cv::hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    MMAC_KEY_RECORD key = cv::keyRecord(k, MSEC_CIPHER_CKIP104);
    key.KeyFlags |= MSEC_KEY_FLAG_CKIP_MIC;
    const Bytes header = cv::hex("0801" "2c00" "0a0b0c0d0e0f" "101112131415" "202122232425" "3000");
    const Bytes payload = cv::seq(45);
    // Transmit: the packet's payload behind a 32-byte header area, in pieces.
    Bytes packetData(32, 0xEE);
    packetData.insert(packetData.end(), payload.begin(), payload.end());
    cv::Packet packet(packetData, {5, 30, 3, 1});
    const uint8_t etherType[2] = {0x08, 0x00};
    uint8_t txMic[4];
    ASSERT_EQ(mSecurityCkipCalculateTxMMH(&key, header.data(), 0x01020304, etherType, &packet.list, 32, txMic),
              STATUS_SUCCESS);
    Bytes txInput = cv::hex("202122232425" "101112131415");
    txInput.push_back(0);
    txInput.push_back(static_cast<uint8_t>(payload.size() + 18));
    txInput.insert(txInput.end(), {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0x08, 0x00});
    txInput.insert(txInput.end(), payload.begin(), payload.end());
    EXPECT_EQ(toHex(txMic, 4), referenceMmh(k, txInput));
    EXPECT_EQ(toHex(txMic, 4), "0a7327e4");
    // Receive: the body from the CKIP MIC header to the end.
    Bytes body = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x02};
    body.insert(body.end(), txMic, txMic + 4);
    body.insert(body.end(), {0x01, 0x02, 0x03, 0x04, 0x08, 0x00});
    body.insert(body.end(), payload.begin(), payload.end());
    uint8_t rxMic[4], received[4];
    ULONG sequence = 0;
    ASSERT_EQ(mSecurityCkipCalculateRxMMH(&key, header.data(), body.data(), static_cast<ULONG>(body.size()), rxMic,
                                          received, &sequence), STATUS_SUCCESS);
    Bytes rxInput = cv::hex("0a0b0c0d0e0f" "202122232425");
    rxInput.push_back(0);
    rxInput.push_back(static_cast<uint8_t>(body.size()));
    rxInput.insert(rxInput.end(), {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x02});
    rxInput.insert(rxInput.end(), body.begin() + 12, body.end());
    EXPECT_EQ(toHex(rxMic, 4), referenceMmh(k, rxInput));
    EXPECT_EQ(toHex(received, 4), toHex(txMic, 4));
    EXPECT_EQ(sequence, 0x01020304u);
    // A body too short for the MIC header fails.
    EXPECT_EQ(mSecurityCkipCalculateRxMMH(&key, header.data(), body.data(), 17, rxMic, nullptr, nullptr),
              STATUS_UNSUCCESSFUL);
    // A packet shorter than its header area fails.
    EXPECT_EQ(mSecurityCkipCalculateTxMMH(&key, header.data(), 0, etherType, &packet.list, 200, txMic),
              STATUS_UNSUCCESSFUL);
    // The permuted key of a pinned IV and direction.
    uint8_t perm[16];
    mSecurityCkipPermuteKey(k.data(), cv::hex("a1b2c3").data(), 1, perm);
    EXPECT_EQ(toHex(perm, 16), "a1b2c3aa454f0b00d528c78ca6414299");
}

// The per-packet key permutation against a second one written from the
// algorithm over platform/crypto's TKIP S-box: random keys, IVs and directions.
TEST_F(CipherRoundTripTest, CkipPermutedKeysAgainstTheReference) {
    for (int n = 0; n < 200; ++n) {
        const Bytes key = random(16), iv = random(3);
        const uint8_t direction = static_cast<uint8_t>(below(4));
        uint8_t got[16];
        mSecurityCkipPermuteKey(key.data(), iv.data(), direction, got);
        const auto want = ckipref::permute(key, iv, direction);
        ASSERT_EQ(toHex(got, 16), toHex(want.data(), 16)) << n;
    }
    // The S-box it takes is the published one (the table's first and last entries).
    EXPECT_EQ(crypto::tkipSbox(0x0000), 0xC6A5 ^ 0xA5C6);
    EXPECT_EQ(crypto::tkipSbox(0x00FF), 0x2C3A ^ 0xA5C6);
}

}  // namespace
