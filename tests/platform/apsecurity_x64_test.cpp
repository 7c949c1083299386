// The access point's data protection: what it sends opens under platform/crypto
// with the counters 1, 2, 3 and the Michael MIC of the standard; what a
// station sends it is taken or dropped as a real AP does (replays per TID,
// retransmissions not counted as replays, a forged MIC or ICV, an unknown
// key index, unprotected data once the station has its key, 802.1X frames
// excepted), the TKIP Michael MIC checked over the whole fragmented MSDU.
#include <gtest/gtest.h>

#include "air/apsecurity.h"
#include "crypto/crypto.h"

#include <cstring>

namespace crypto = wvx::crypto;

namespace {

using Bytes = std::vector<uint8_t>;

const air::Mac kSta{0x02, 0x57, 0x56, 0x10, 0x20, 0x30}, kAp{0x02, 0x57, 0x56, 0x5E, 0x00, 0x01},
    kPeer{0x02, 0x57, 0x56, 0xEE, 0x00, 0x01};
const Bytes kTk{0x5A, 0x1F, 0x93, 0x04, 0xC7, 0x6E, 0x21, 0xB8, 0x3D, 0xF0, 0x48, 0x95, 0x0A, 0xE3, 0x76, 0x2C};
const Bytes kApMic{1, 2, 3, 4, 5, 6, 7, 8}, kStaMic{9, 10, 11, 12, 13, 14, 15, 16};
const Bytes kLlc{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};

Bytes key_of(air::Cipher c) {
    if (c == air::Cipher::Wep) return {0x0B, 0xAD, 0xC0, 0xFF, 0xEE};
    Bytes k = kTk;
    if (c == air::Cipher::Tkip) {
        k.insert(k.end(), kApMic.begin(), kApMic.end());
        k.insert(k.end(), kStaMic.begin(), kStaMic.end());
    }
    return k;
}

// A station's data MPDU to the DS (QoS with `tid`, or without for -1).
Bytes to_ds(int tid, uint16_t sequence, const Bytes& body, uint8_t fragment = 0, bool more = false) {
    Bytes f(24, 0);
    f[0] = tid >= 0 ? 0x88 : 0x08;
    f[1] = static_cast<uint8_t>(air::kFcToDs | (more ? air::kFcMoreFragments : 0));
    std::copy(kAp.begin(), kAp.end(), f.begin() + 4);
    std::copy(kSta.begin(), kSta.end(), f.begin() + 10);
    std::copy(kPeer.begin(), kPeer.end(), f.begin() + 16);
    const uint16_t sc = static_cast<uint16_t>(sequence << 4 | fragment);
    f[22] = static_cast<uint8_t>(sc);
    f[23] = static_cast<uint8_t>(sc >> 8);
    if (tid >= 0) {
        f.push_back(static_cast<uint8_t>(tid));
        f.push_back(0);
    }
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Bytes body(const char* text) {
    Bytes b = kLlc;
    b.insert(b.end(), text, text + std::strlen(text));
    return b;
}

// The station's side of the cipher: a whole MSDU (TKIP: with its Michael MIC).
Bytes seal(air::Cipher c, const Bytes& mpdu, uint64_t counter, bool forge = false, uint8_t id = 0) {
    const Bytes k = key_of(c);
    const std::span<const uint8_t, 16> tk(k.data(), 16);
    if (c == air::Cipher::Ccmp) {
        Bytes f = crypto::ccmpEncrypt(mpdu, tk, counter, id);
        if (forge) f.back() ^= 1;
        return f;
    }
    if (c == air::Cipher::Wep) {
        Bytes f = crypto::wepEncrypt(mpdu, k, {static_cast<uint8_t>(counter), 0, 0}, id);
        if (forge) f.back() ^= 1;
        return f;
    }
    const size_t h = crypto::headerLength(mpdu);
    Bytes m = mpdu;
    auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(kStaMic.data(), 8), crypto::address(mpdu, 3),
                                   crypto::address(mpdu, 2), crypto::frameTid(mpdu),
                                   Bytes(mpdu.begin() + static_cast<long>(h), mpdu.end()));
    if (forge) mic[3] ^= 1;
    m.insert(m.end(), mic.begin(), mic.end());
    return crypto::tkipEncrypt(m, tk, counter, id);
}

class ApSecurityTest : public ::testing::TestWithParam<air::Cipher> {
protected:
    void SetUp() override {
        sec_.set_pairwise(kSta, {GetParam(), 0, key_of(GetParam())});
    }
    air::ApSecurity sec_;
};

TEST_P(ApSecurityTest, WhatItSendsOpensWithCountersFromOne) {
    const air::Cipher c = GetParam();
    const Bytes k = key_of(c);
    for (uint64_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        Bytes f(24, 0);
        f[0] = 0x08;
        f[1] = air::kFcFromDs;
        std::copy(kSta.begin(), kSta.end(), f.begin() + 4);
        std::copy(kAp.begin(), kAp.end(), f.begin() + 10);
        std::copy(kPeer.begin(), kPeer.end(), f.begin() + 16);
        const Bytes b = body("from the AP");
        f.insert(f.end(), b.begin(), b.end());
        const Bytes p = sec_.protect(f);
        ASSERT_TRUE(p[1] & air::kFcProtected);
        const std::span<const uint8_t, 16> tk(k.data(), 16);
        std::optional<Bytes> open;
        if (c == air::Cipher::Ccmp) {
            EXPECT_EQ(crypto::extendedIvCounter(p, true), n);
            open = crypto::ccmpDecrypt(p, tk);
        } else if (c == air::Cipher::Tkip) {
            EXPECT_EQ(crypto::extendedIvCounter(p, false), n);
            open = crypto::tkipDecrypt(p, tk);
            ASSERT_TRUE(open.has_value());
            const auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(kApMic.data(), 8), kSta, kPeer, 0, b);
            EXPECT_EQ(Bytes(open->end() - 8, open->end()), Bytes(mic.begin(), mic.end()));
            open->resize(open->size() - 8);
        } else {
            open = crypto::wepDecrypt(p, k);
        }
        ASSERT_TRUE(open.has_value());
        EXPECT_EQ(*open, f);
    }
    // No key for a group it was not given: in the clear.
    Bytes g(24, 0);
    g[0] = 0x08;
    std::fill_n(g.begin() + 4, 6, 0xFF);
    EXPECT_FALSE(sec_.protect(g)[1] & air::kFcProtected);
}

TEST_P(ApSecurityTest, WhatAStationSendsIsTakenOrDroppedAsARealApDoes) {
    const air::Cipher c = GetParam();
    const bool counters = c != air::Cipher::Wep;
    auto counts = [&] { return sec_.counts(); };
    // Taken: the header back, Protected clear, IV, ICV and MIC gone.
    const Bytes plain = to_ds(0, 10, body("one"));
    const auto opened = sec_.open(seal(c, plain, 5));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
    // Its retransmission: a duplicate, not a replay.
    Bytes again = seal(c, plain, 5);
    again[1] |= air::kFcRetry;
    EXPECT_FALSE(sec_.open(again).has_value());
    EXPECT_EQ(counts().duplicates, 1u);
    // The same counter again, a new sequence number: a replay (WEP keeps none).
    EXPECT_EQ(sec_.open(seal(c, to_ds(0, 11, body("two")), 5)).has_value(), !counters);
    EXPECT_EQ(counts().replays, counters ? 1u : 0u);
    // Another TID keeps its own counter: a lower one is taken there.
    EXPECT_TRUE(sec_.open(seal(c, to_ds(3, 12, body("three")), 2)).has_value());
    EXPECT_EQ(counts().replays, counters ? 1u : 0u);
    // A forged MIC (TKIP Michael, CCM tag, WEP ICV).
    EXPECT_FALSE(sec_.open(seal(c, to_ds(0, 13, body("four")), 9, true)).has_value());
    EXPECT_EQ(c == air::Cipher::Wep ? counts().icv : counts().mic, 1u);
    // A key index it does not hold.
    EXPECT_FALSE(sec_.open(seal(c, to_ds(0, 14, body("five")), 10, false, 2)).has_value());
    EXPECT_EQ(counts().no_key, 1u);
    // In the clear: dropped, but for 802.1X.
    EXPECT_FALSE(sec_.open(to_ds(-1, 15, body("six"))).has_value());
    EXPECT_EQ(counts().unprotected, 1u);
    Bytes eapol = kLlc;
    eapol[6] = 0x88;
    eapol[7] = 0x8E;
    EXPECT_TRUE(sec_.open(to_ds(-1, 16, eapol)).has_value());
    // Cut short of its IV or CCMP header: dropped.
    Bytes cut = to_ds(-1, 17, {});
    cut[1] |= air::kFcProtected;
    cut.resize(cut.size() + 2);
    EXPECT_FALSE(sec_.open(cut).has_value());
    // A station without a key sends in the clear.
    sec_.remove_pairwise(kSta);
    EXPECT_TRUE(sec_.open(to_ds(-1, 18, body("open"))).has_value());
    EXPECT_EQ(counts().opened, counters ? 2u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ApSecurityTest,
                         ::testing::Values(air::Cipher::Wep, air::Cipher::Tkip, air::Cipher::Ccmp),
                         [](const auto& i) {
                             return std::string(i.param == air::Cipher::Wep    ? "Wep"
                                                : i.param == air::Cipher::Tkip ? "Tkip"
                                                                               : "Ccmp");
                         });

// TKIP: Michael over the whole MSDU, its fragments each under a TSC of their
// own; checked at the last fragment, which loses the MIC.
TEST(ApSecurityTkip, TheMichaelMicCoversTheFragmentedMsdu) {
    air::ApSecurity sec;
    sec.set_pairwise(kSta, {air::Cipher::Tkip, 0, key_of(air::Cipher::Tkip)});
    const Bytes msdu = body("a fragmented MSDU, long enough for two");
    auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(kStaMic.data(), 8), kPeer, kSta, 0, msdu);
    Bytes data = msdu;
    data.insert(data.end(), mic.begin(), mic.end());
    const size_t half = 20;
    const Bytes first(data.begin(), data.begin() + half), second(data.begin() + half, data.end());
    const std::span<const uint8_t, 16> tk(kTk.data(), 16);
    for (bool forge : {false, true}) {
        SCOPED_TRACE(forge);
        Bytes tail = second;
        if (forge) tail.back() ^= 1;
        const uint16_t seq = forge ? 21 : 20;
        const uint64_t tsc = forge ? 3 : 1;
        const auto a = sec.open(crypto::tkipEncrypt(to_ds(-1, seq, first, 0, true), tk, tsc, 0));
        ASSERT_TRUE(a.has_value());
        const auto b = sec.open(crypto::tkipEncrypt(to_ds(-1, seq, tail, 1, false), tk, tsc + 1, 0));
        ASSERT_EQ(b.has_value(), !forge);
        if (!forge) {
            EXPECT_EQ(Bytes(b->begin() + 24, b->end()), Bytes(second.begin(), second.end() - 8));
        }
    }
    EXPECT_EQ(sec.counts().mic, 1u);
}

}  // namespace

// The PTK held for receive only (message 2 taken, message 4 not yet): what
// the AP sends the station stays in the clear, a repeated message 4 the
// station protected opens; message 4's key then protects both ways and the
// station's counters go on.
TEST(ApSecurityReceiveOnly, ARepeatedMessage4OpensUnderThePtkBeforeItIsInstalled) {
    for (const air::Cipher c : {air::Cipher::Ccmp, air::Cipher::Tkip}) {
        air::ApSecurity sec;
        sec.set_receive_pairwise(kSta, {c, 0, key_of(c)});
        Bytes down(24, 0);
        down[0] = 0x08;
        down[1] = air::kFcFromDs;
        std::copy(kSta.begin(), kSta.end(), down.begin() + 4);
        std::copy(kAp.begin(), kAp.end(), down.begin() + 10);
        std::copy(kPeer.begin(), kPeer.end(), down.begin() + 16);
        Bytes eapol = kLlc;
        eapol[6] = 0x88;
        eapol[7] = 0x8E;
        down.insert(down.end(), eapol.begin(), eapol.end());
        EXPECT_EQ(sec.protect(down), down) << "message 3 again goes in the clear";
        const Bytes message4 = to_ds(-1, 1, eapol);
        const auto opened = sec.open(seal(c, message4, 1));
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, message4);
        sec.set_pairwise(kSta, {c, 0, key_of(c)});
        EXPECT_TRUE(sec.protect(down)[1] & air::kFcProtected);
        EXPECT_TRUE(sec.open(seal(c, to_ds(-1, 2, body("data")), 2)).has_value());
        EXPECT_EQ(sec.counts().opened, 2u);
    }
}
