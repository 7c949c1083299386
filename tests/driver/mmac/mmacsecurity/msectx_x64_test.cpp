// Protected frames on the way to the adapter: the TX command's security
// fields and the IV or CCMP header against platform/crypto's (OpenSSL, and
// TKIP and Michael from the standard), the counters per key, and a protected
// frame without a key dropped rather than sent in the clear.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "mmac/mmacsecurity/mmacsecprv.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "support/tx_fixture.h"

namespace crypto = wvx::crypto;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kTxFlagCcmp = 0x400000;

class SecureTxTest : public TxTest {
protected:
    Bytes tk_ = Bytes{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    MMAC_SECURITY_CONTEXT* sec() {
        return reinterpret_cast<MMAC_SECURITY_CONTEXT*>(fpGetServiceByName(fp(), MSEC_NAME));
    }
    void install(ULONG algorithm, const Bytes& key) {
        KEY_SET_REQUEST r{};
        std::memcpy(r.keyMaterial, key.data(), key.size());
        r.algorithm = algorithm;
        r.keyLength = static_cast<ULONG>(key.size());
        std::memcpy(r.peerAddress, txf::kBssid.data(), 6);
        r.flags = MSEC_REQ_FLAG_DEFAULT_TX;
        ASSERT_EQ(set(OID_ZWLAN_KEY_SET, &r, sizeof r), STATUS_SUCCESS);
        settle();
    }
    // The TKIP pairwise key: the temporal key, then the Michael keys of our frames and the AP's.
    const Bytes txMic{1, 2, 3, 4, 5, 6, 7, 8}, rxMic{9, 10, 11, 12, 13, 14, 15, 16};
    void installTkip() {
        Bytes key = tk_;
        key.insert(key.end(), txMic.begin(), txMic.end());
        key.insert(key.end(), rxMic.begin(), rxMic.end());
        install(MSEC_ALG_TKIP, key);
    }
    MMAC_KEY_RECORD* unicast() {
        MIB_LOCK_SET set;
        MMAC_STA_SECURITY* s = nullptr;
        if (prvmSecurityGetSecforStaAndLockMib(sec(), &set, txf::kBssid.data(), 0, nullptr, &s) != STATUS_SUCCESS)
            return nullptr;
        mSecurityUnLockMib(sec(), &set);
        return &s->keys[MSEC_UNICAST_CURRENT];
    }
    static txf::Header protectedHeader() {
        txf::Header h;
        h.fc = 0x4108;
        return h;
    }
    std::span<const uint8_t, 16> tk() const { return std::span<const uint8_t, 16>(tk_.data(), 16); }
};

TEST_F(SecureTxTest, CcmpFramesCarryTheStandardsHeaderAndCountOnePerFrame) {
    associate();
    install(MSEC_ALG_CCMP, tk_);
    for (uint64_t pn = 1; pn <= 3; ++pn) {
        SCOPED_TRACE(pn);
        txf::recorded().clear();
        auto& p = packet(protectedHeader(), 100);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        settle();
        ASSERT_EQ(lists().size(), 1u);
        const txf::SentFragment& f = lists()[0].fragments[0];
        EXPECT_EQ(f.descriptor.txRecord.securityControl, 2);
        EXPECT_NE(f.descriptor.txRecord.txFlags & kTxFlagCcmp, 0u);
        EXPECT_EQ(Bytes(f.descriptor.txRecord.key, f.descriptor.txRecord.key + 16), tk_);
        // The header OpenSSL's CCMP puts in front of the same MPDU with this PN.
        Bytes plain = p.frame;
        plain[1] &= ~0x40;
        const Bytes want = crypto::ccmpEncrypt(plain, tk(), pn, 0);
        const size_t h = crypto::headerLength(plain);
        ASSERT_GE(f.frame.size(), h + 8);
        EXPECT_EQ(Bytes(f.frame.begin() + h, f.frame.begin() + h + 8), Bytes(want.begin() + h, want.begin() + h + 8));
        // Behind it the MSDU as given, for the firmware to encrypt.
        EXPECT_EQ(Bytes(f.frame.begin() + h + 8, f.frame.end()), Bytes(plain.begin() + h, plain.end()));
        EXPECT_EQ(crypto::extendedIvCounter(f.frame, true), pn);
    }
}

// A protected frame with no key to send it under is dropped, with one failed
// completion, never sent in the clear.
TEST_F(SecureTxTest, AProtectedFrameWithoutAKeyIsDropped) {
    associate();
    auto& p = packet(protectedHeader(), 64);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    settle();
    EXPECT_TRUE(lists().empty());
    const auto c = completions(p);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NE(c[0], 0u);
}

// The key changes between the MSDU and the MPDU steps (a deletion, or a
// record of a cipher it cannot send, taking effect in between): the frame is
// dropped by its scheduler with one failed completion, nothing of it on the
// air, never sent in the clear.
MMAC_KEY_RECORD* gKeyBetweenSteps = nullptr;
void (*gChangeBetweenSteps)(MMAC_KEY_RECORD*) = nullptr;
NTSTATUS changeKeyBetweenSteps(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
    if (gKeyBetweenSteps != nullptr && gChangeBetweenSteps != nullptr) gChangeBetweenSteps(gKeyBetweenSteps);
    return STATUS_SUCCESS;
}

TEST_F(SecureTxTest, AKeyGoneBeforeTheMpduStepDropsTheFrame) {
    struct Row {
        const char* what;
        void (*change)(MMAC_KEY_RECORD*);
        ULONG payload;  // above the threshold: three fragments
    };
    const Row rows[] = {
        {"deleted", [](MMAC_KEY_RECORD* k) { mSecurityRetireKey(k); }, 100},
        {"deleted, three fragments", [](MMAC_KEY_RECORD* k) { mSecurityRetireKey(k); }, 600},
        {"no length", [](MMAC_KEY_RECORD* k) { k->KeyLength = 0; }, 100},
        {"unknown cipher", [](MMAC_KEY_RECORD* k) { k->Cipher = 0x7F; }, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        associate();
        install(MSEC_ALG_CCMP, tk_);
        set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 300 - 42);
        gKeyBetweenSteps = unicast();
        ASSERT_NE(gKeyBetweenSteps, nullptr);
        gChangeBetweenSteps = row.change;
        // Under the transmit service's index: before the security service's MPDU step.
        fpRegisterEvent(fp(), MMAC_EV_MPDU_PARAMS, tx()->header.serviceIndex, changeKeyBetweenSteps);
        const size_t onAir = device().air_log().size();
        auto& p = packet(protectedHeader(), row.payload);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        settle();
        gChangeBetweenSteps = nullptr;
        gKeyBetweenSteps = nullptr;
        ASSERT_EQ(lists().size(), 1u);
        EXPECT_EQ(lists()[0].fragments.size(), row.payload > 300 ? 3u : 1u);
        const auto c = completions(p);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_NE(c[0], 0u);
        for (size_t i = onAir; i < device().air_log().size(); ++i)
            EXPECT_NE(device().air_log()[i].frame.at(0) & 0x0C, 0x08) << "a data frame went on the air";
        TearDown();
        SetUp();
    }
}

// Three TKIP fragments at IV16 0xFFFE: IV32 moves up first, the fragments
// carry IV16 0, 1, 2; each per-packet key is the standard's mixing; the
// Michael MIC follows the last fragment.
TEST_F(SecureTxTest, ThreeTkipFragmentsAtIv16FffeShareOneIv32) {
    associate();
    installTkip();
    MMAC_KEY_RECORD* k = unicast();
    ASSERT_NE(k, nullptr);
    k->TSC = {0xFFFE, 0};
    set_ordinal(MIB_ORD_FRAGMENTATION_THRESHOLD, 300 - 42);
    auto& p = packet(protectedHeader(), 600);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(lists().size(), 1u);
    const auto& frags = lists()[0].fragments;
    ASSERT_EQ(frags.size(), 3u);
    const crypto::Mac ta = system_double::kAddress;
    const auto p1 = crypto::tkipPhase1(tk(), ta, 1);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const txf::SentFragment& f = frags[i];
        EXPECT_EQ(f.descriptor.txRecord.securityControl, 3);
        EXPECT_EQ(crypto::extendedIvCounter(f.frame, false), (uint64_t{1} << 16) | i);
        const auto rc4Key = crypto::tkipPhase2(tk(), p1, static_cast<uint16_t>(i));
        EXPECT_EQ(Bytes(f.descriptor.txRecord.key, f.descriptor.txRecord.key + 16), Bytes(rc4Key.begin(), rc4Key.end()));
    }
    const Bytes msdu = p.msdu();
    const auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(txMic.data(), 8), txf::kDest, ta, 0, msdu);
    const MMAC_FRAG_DESC& last = frags[2].descriptor;
    EXPECT_EQ(last.securityExtensionLength, 8);
    EXPECT_EQ(Bytes(last.securityExtension, last.securityExtension + 8), Bytes(mic.begin(), mic.end()));
    EXPECT_EQ(k->TSC.high, 1u);
    EXPECT_EQ(k->TSC.low, 3u);
}

// The last counters of a key: the frame that would take the counter to
// 2^48 - 1 (its next step a wrap to 0) is not sent, with a failed completion,
// and the counter stays; TKIP and CCMP alike.
TEST_F(SecureTxTest, NoFrameGoesUnderAnExhaustedCounter) {
    Bytes tkip = tk_;
    tkip.resize(32, 0x5A);
    for (const auto& [algorithm, key] : {std::pair{ULONG{MSEC_ALG_CCMP}, tk_}, std::pair{ULONG{MSEC_ALG_TKIP}, tkip}}) {
        SCOPED_TRACE(algorithm);
        associate();
        install(algorithm, key);
        MMAC_KEY_RECORD* k = unicast();
        ASSERT_NE(k, nullptr);
        k->TSC = {0xFFFE, 0xFFFFFFFF};
        auto& last = packet(protectedHeader(), 100);
        ASSERT_EQ(send_one(last), STATUS_SUCCESS);
        settle();
        ASSERT_EQ(lists().size(), 1u);
        EXPECT_EQ(crypto::extendedIvCounter(lists()[0].fragments[0].frame, algorithm == MSEC_ALG_CCMP),
                  0xFFFFFFFFFFFEull);
        EXPECT_EQ(lists()[0].fragments[0].descriptor.packetFlags & MTX_PKT_SECURITY_DROP, 0u);
        txf::recorded().clear();
        auto& refused = packet(protectedHeader(), 100);
        ASSERT_EQ(send_one(refused), STATUS_SUCCESS);
        settle();
        for (const auto& l : lists()) {
            for (const auto& f : l.fragments) {
                EXPECT_NE(f.descriptor.packetFlags & MTX_PKT_SECURITY_DROP, 0u);
            }
        }
        const std::vector<ULONG> done = completions(refused);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_NE(done[0], 0u);
        EXPECT_EQ(k->TSC.high, 0xFFFFFFFFu);
        EXPECT_EQ(k->TSC.low, 0xFFFFu);
        TearDown();
        SetUp();
    }
}

// The key that is installed, installed again (a retransmitted message 3 or
// group message 1): the transmit counter goes on and the replay counters
// stay. Another key starts both afresh.
TEST_F(SecureTxTest, TheInstalledKeyInstalledAgainKeepsItsCounters) {
    associate();
    install(MSEC_ALG_CCMP, tk_);
    auto pn = [&] {
        txf::recorded().clear();
        auto& p = packet(protectedHeader(), 60);
        EXPECT_EQ(send_one(p), STATUS_SUCCESS);
        settle();
        return lists().empty() ? 0 : crypto::extendedIvCounter(lists()[0].fragments[0].frame, true);
    };
    EXPECT_EQ(pn(), 1u);
    EXPECT_EQ(pn(), 2u);
    MMAC_KEY_RECORD* k = unicast();
    ASSERT_NE(k, nullptr);
    k->RSC[0] = {0x1234, 7};
    install(MSEC_ALG_CCMP, tk_);
    k = unicast();
    EXPECT_EQ(pn(), 3u);
    EXPECT_EQ(k->RSC[0].low, 0x1234u);
    EXPECT_EQ(k->RSC[0].high, 7u);
    Bytes other = tk_;
    other[0] ^= 1;
    install(MSEC_ALG_CCMP, other);
    k = unicast();
    EXPECT_EQ(pn(), 1u);
    EXPECT_EQ(k->RSC[0].high, 0u);
}

// Michael's DA and SA by the DS bits, as the receiver reckons them: toward
// the AP (DA address 3, SA address 2), between IBSS members (DA address 1, SA
// address 2), from the DS (DA address 1, SA address 3).
TEST_F(SecureTxTest, MichaelTakesTheAddressesOfTheDsBits) {
    associate();
    installTkip();
    struct Row {
        uint16_t fc;
        int da, sa;  // address numbers
    };
    for (const Row& row : {Row{0x4108, 3, 2}, Row{0x4008, 1, 2}, Row{0x4208, 1, 3}}) {
        SCOPED_TRACE(row.fc);
        txf::recorded().clear();
        txf::Header h;
        h.fc = row.fc;
        auto& p = packet(h, 80);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        settle();
        ASSERT_EQ(lists().size(), 1u);
        const MMAC_FRAG_DESC& d = lists()[0].fragments[0].descriptor;
        const auto address = [&](int n) { return n == 1 ? h.a1 : n == 2 ? h.a2 : h.a3; };
        const auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(txMic.data(), 8), address(row.da),
                                             address(row.sa), 0, p.msdu());
        EXPECT_EQ(Bytes(d.securityExtension, d.securityExtension + 8), Bytes(mic.begin(), mic.end()));
    }
}

}  // namespace
