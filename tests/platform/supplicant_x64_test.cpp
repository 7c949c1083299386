// The OS's supplicant held to published vectors (RFC 6070 PBKDF2, the
// 802.11 PSK mapping and PRF, RFC 3394 key wrap) and to real handshakes
// recorded between real access points and stations; tshark is the oracle
// of the group key.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/crypto.h"
#include "host/supplicant.h"
#include "support/hex.h"
#include "support/captures.h"
#include "support/pcap_file.h"
#include "support/tshark.h"

namespace {

using host::Bytes;

using testhex::hex;
using testhex::to_hex;
std::span<const uint8_t> text(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SupplicantKeys, Pbkdf2HoldsToRfc6070) {
    struct Row {
        std::string password, salt;
        unsigned iterations;
        size_t length;
        const char* key;
    };
    const Row rows[] = {
        {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(to_hex(host::pbkdf2_sha1(r.password, text(r.salt), r.iterations, r.length)), r.key) << r.password;
}

TEST(SupplicantKeys, PskMappingAndPrfHoldToThe80211Vectors) {
    // The PSK mapping's test vectors (passphrase, SSID -> PSK).
    EXPECT_EQ(to_hex(host::psk_pmk("password", "IEEE")),
              "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e");
    EXPECT_EQ(to_hex(host::psk_pmk("ThisIsAPassword", "ThisIsASSID")),
              "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af");
    EXPECT_EQ(to_hex(host::psk_pmk(std::string(32, 'a'), std::string(32, 'Z'))),
              "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62");
    // The PRF's first test vector: key 0x0b x 20, "prefix", "Hi There", 512 bits.
    EXPECT_EQ(to_hex(host::prf_sha1(Bytes(20, 0x0b), "prefix", text("Hi There"), 64)),
              "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
              "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a");
}

TEST(SupplicantKeys, AesUnwrapHoldsToRfc3394AndRefusesATamperedKey) {
    const Bytes kek = hex("000102030405060708090a0b0c0d0e0f");
    Bytes wrapped = hex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
    const auto plain = host::aes_unwrap(std::span<const uint8_t, 16>(kek.data(), 16), wrapped);
    ASSERT_TRUE(plain);
    EXPECT_EQ(to_hex(*plain), "00112233445566778899aabbccddeeff");
    wrapped[9] ^= 0x01;
    EXPECT_FALSE(host::aes_unwrap(std::span<const uint8_t, 16>(kek.data(), 16), wrapped));
    EXPECT_FALSE(host::aes_unwrap(std::span<const uint8_t, 16>(kek.data(), 16), Bytes(20, 0)));  // not whole blocks
}

// ---- Real captures ----

const std::string kCaptures = captures::folder() + "/";
constexpr size_t kMicAt = 81, kNonceAt = 17, kReplayAt = 9;

// The 802.1X PDU of an EAPOL data frame (as long as its header says).
Bytes eapol(const Bytes& frame) {
    const size_t header = (frame[0] & 0x80) ? 26 : 24;
    static const uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
    if (frame.size() < header + 8 + 4 || !std::equal(kLlc, kLlc + 8, frame.begin() + static_cast<long>(header)))
        return {};
    const size_t at = header + 8, length = 4 + (frame[at + 2] << 8 | frame[at + 3]);
    if (frame.size() < at + length) return {};
    return Bytes(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + length));
}
std::array<uint8_t, 6> mac(const Bytes& frame, size_t at) {
    std::array<uint8_t, 6> m{};
    std::copy_n(frame.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}
std::array<uint8_t, 32> nonce(const Bytes& pdu) {
    std::array<uint8_t, 32> n{};
    std::copy_n(pdu.begin() + kNonceAt, 32, n.begin());
    return n;
}

// The RSN (WPA2) or WPA element of the first beacon `from` sent, whole.
Bytes announced(const std::vector<Bytes>& frames, const std::array<uint8_t, 6>& from, bool rsn) {
    static const uint8_t kWpa[4] = {0x00, 0x50, 0xF2, 0x01};
    for (const Bytes& f : frames) {
        if (f.size() < 36 || f[0] != 0x80 || mac(f, 10) != from) continue;
        for (size_t at = 36; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2 + f[at + 1]) {
            const bool wpa = f[at] == 221 && f[at + 1] >= 4 && std::equal(kWpa, kWpa + 4, f.begin() + static_cast<long>(at + 2));
            if ((rsn && f[at] == 48) || (!rsn && wpa))
                return Bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + 2 + f[at + 1]));
        }
    }
    return {};
}

struct Handshake {
    std::string file, passphrase, ssid;
    std::array<int, 4> frames;  // messages 1 to 4, 1-based frame numbers
    bool rsn;
    unsigned version;
    // Whether our message 2 and our message 4 are the capture's to the byte
    // (where its key length and nonce fields are what we send).
    bool same2, same4;
};
const Handshake kHandshakes[] = {
        // wpa.cap's station sends its SNonce again in message 4.
    {"wpa.cap", "biscotte", "test", {2, 4, 6, 8}, false, 1, true, false},
    {"wpa2.eapol.cap", "12345678", "Harkonen", {2, 3, 4, 5}, true, 2, false, false},
    {"wpa2-psk-linksys.cap", "dictionary", "linksys", {50, 51, 53, 54}, true, 2, true, true},
};

class SupplicantCapture : public testing::TestWithParam<Handshake> {
protected:
    void SetUp() override {
        const Handshake& h = GetParam();
        REQUIRE_CAPTURE(kCaptures + h.file);
        frames_ = pcapfile::frames_80211(kCaptures + h.file);
        ASSERT_GE(frames_.size(), static_cast<size_t>(h.frames[3]));
        for (int i = 0; i < 4; ++i) {
            msg_[i] = eapol(frames_[h.frames[i] - 1]);
            ASSERT_GE(msg_[i].size(), 99u) << "message " << i + 1;
        }
        const Bytes& first = frames_[h.frames[0] - 1];
        aa_ = mac(first, 10);   // the authenticator sends message 1
        spa_ = mac(first, 4);
    }
    Bytes ptk() const {
        const Handshake& h = GetParam();
        const auto pmk = host::psk_pmk(h.passphrase, h.ssid);
        const auto an = nonce(msg_[0]), sn = nonce(msg_[1]);
        return host::pairwise_transient_key(pmk, aa_, spa_, an, sn, h.rsn ? 48 : 64);
    }
    static bool mic_holds(unsigned version, const Bytes& ptk, Bytes pdu) {
        Bytes mic(pdu.begin() + kMicAt, pdu.begin() + kMicAt + 16);
        std::fill_n(pdu.begin() + kMicAt, 16, 0);
        const auto m = host::eapol_key_mic(version, std::span<const uint8_t, 16>(ptk.data(), 16), pdu);
        return std::equal(m.begin(), m.end(), mic.begin());
    }
    std::vector<Bytes> frames_;
    Bytes msg_[4];
    std::array<uint8_t, 6> aa_{}, spa_{};
};

// The PTK derived from the capture's nonces and addresses gives the MICs
// the real peers sent; any byte flipped spoils it.
TEST_P(SupplicantCapture, ThePtkOfItsNoncesGivesItsMics) {
    const Bytes p = ptk();
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(mic_holds(GetParam().version, p, msg_[i])) << "message " << i + 1;
        for (size_t at : {size_t{1}, kReplayAt + 7, size_t{kNonceAt}, msg_[i].size() - 1}) {
            Bytes spoilt = msg_[i];
            spoilt[at] ^= 0x01;
            EXPECT_FALSE(mic_holds(GetParam().version, p, spoilt)) << "message " << i + 1 << " byte " << at;
        }
    }
    // Another passphrase: no MIC holds.
    const Handshake& h = GetParam();
    const auto wrong = host::psk_pmk(h.passphrase + "x", h.ssid);
    const auto an = nonce(msg_[0]), sn = nonce(msg_[1]);
    EXPECT_FALSE(mic_holds(h.version, host::pairwise_transient_key(wrong, aa_, spa_, an, sn, h.rsn ? 48 : 64), msg_[1]));
}

// The supplicant, as the capture's station (its SNonce and element), answers
// the real AP's messages 1 and 3 with messages whose MICs the real AP's PTK
// gives (where the capture's key length fields are ours, byte for byte),
// and hands out the pairwise key after message 4, once.
TEST_P(SupplicantCapture, ItAnswersTheRealAccessPoint) {
    const Handshake& h = GetParam();
    host::SupplicantConfig c;
    c.rsn = h.rsn;
    c.passphrase = h.passphrase;
    c.ssid = h.ssid;
    c.own = spa_;
    c.bssid = aa_;
    c.element.assign(msg_[1].begin() + 99, msg_[1].end());  // message 2's key data: the station's element
    c.snonce = nonce(msg_[1]);
    c.bss_element = announced(frames_, aa_, h.rsn);  // message 3 must repeat it
    ASSERT_FALSE(c.bss_element.empty());
    host::Supplicant s(c);
    const Bytes p = ptk();

    auto out = s.receive(msg_[0]);
    ASSERT_EQ(out.send.size(), 1u);
    EXPECT_TRUE(mic_holds(h.version, p, out.send[0].pdu));
    if (h.same2) {
        EXPECT_EQ(to_hex(out.send[0].pdu), to_hex(msg_[1]));
    }
    EXPECT_FALSE(out.send[0].install_after_send);

    out = s.receive(msg_[2]);
    ASSERT_EQ(out.send.size(), 1u) << "message 3 not taken";
    EXPECT_TRUE(mic_holds(h.version, p, out.send[0].pdu));
    if (h.same4) {
        EXPECT_EQ(to_hex(out.send[0].pdu), to_hex(msg_[3]));
    }
    ASSERT_TRUE(out.send[0].install_after_send);
    const host::SupplicantKey& k = *out.send[0].install_after_send;
    EXPECT_TRUE(k.pairwise);
    EXPECT_EQ(k.ccmp, h.rsn);
    EXPECT_EQ(to_hex(k.key), to_hex(std::span(p).subspan(32)));
    EXPECT_EQ(k.peer, aa_);
    EXPECT_EQ(out.install.size(), h.rsn ? 1u : 0u);  // WPA: its GTK comes in a group handshake

    // The same message 3 again is a replay; a spoilt one a bad MIC.
    EXPECT_TRUE(s.receive(msg_[2]).send.empty());
    EXPECT_EQ(s.counts().replays, 1u);
    Bytes later = msg_[2];
    later[kReplayAt + 7] += 1;  // a later counter, so that the MIC is what refuses it
    later[kNonceAt + 40] ^= 0x01;  // in the key IV
    EXPECT_TRUE(s.receive(later).send.empty());
    EXPECT_EQ(s.counts().bad_mic, 1u);

    // A MIC failure report: Request, Error, Secure and MIC (and Pairwise), its
    // MIC under the real AP's PTK, the replay counter counting on.
    for (bool pairwise : {true, false}) {
        SCOPED_TRACE(pairwise);
        const auto report = s.mic_failure_report(pairwise);
        ASSERT_TRUE(report);
        ASSERT_EQ(report->size(), size_t{kMicAt + 16 + 2});
        const unsigned keyInfo = (*report)[5] << 8 | (*report)[6];
        EXPECT_EQ(keyInfo, (h.version | 0x0100 | 0x0200 | 0x0400 | 0x0800 | (pairwise ? 0x0008 : 0)));
        EXPECT_TRUE(mic_holds(h.version, p, *report));
        EXPECT_GT(to_hex(Bytes(report->begin() + kReplayAt, report->begin() + kReplayAt + 8)),
                  to_hex(Bytes(msg_[2].begin() + kReplayAt, msg_[2].begin() + kReplayAt + 8)));
    }
    host::Supplicant fresh(c);
    EXPECT_FALSE(fresh.mic_failure_report(true));
}

INSTANTIATE_TEST_SUITE_P(Captures, SupplicantCapture, testing::ValuesIn(kHandshakes),
                         [](const testing::TestParamInfo<Handshake>& i) {
                             std::string n = i.param.ssid;
                             n.erase(std::remove_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(ch); }), n.end());
                             return n;
                         });

// linksys's first message 3 unwraps to the GTK that opens the AP's broadcast
// frame 280, the one tshark opens with that capture's passphrase.
TEST(SupplicantLinksys, Message3sGtkIsTheOneThatOpensTheBroadcast) {
    REQUIRE_CAPTURE(kCaptures + "wpa2-psk-linksys.cap");
    const auto frames = pcapfile::frames_80211(kCaptures + "wpa2-psk-linksys.cap");
    ASSERT_GE(frames.size(), 280u);
    const Bytes m1 = eapol(frames[49]), m2 = eapol(frames[50]), m3 = eapol(frames[52]);
    host::SupplicantConfig c;
    c.passphrase = "dictionary";
    c.ssid = "linksys";
    c.own = mac(frames[49], 4);
    c.bssid = mac(frames[49], 10);
    c.element.assign(m2.begin() + 99, m2.end());
    c.snonce = nonce(m2);
    host::Supplicant s(c);
    s.receive(m1);
    const auto out = s.receive(m3);
    ASSERT_EQ(out.install.size(), 1u);
    const host::SupplicantKey& gtk = out.install[0];
    EXPECT_FALSE(gtk.pairwise);
    EXPECT_TRUE(gtk.ccmp);
    EXPECT_EQ(gtk.peer, (std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    const Bytes& broadcast = frames[279];
    ASSERT_EQ(broadcast[4], 0xFF);
    const auto opened = wvx::crypto::ccmpDecrypt(broadcast, std::span<const uint8_t, 16>(gtk.key.data(), 16));
    ASSERT_TRUE(opened) << "the GTK does not open frame 280";
    EXPECT_EQ((broadcast[27] >> 6), gtk.index);  // the key id of its CCMP header

    REQUIRE_TSHARK();
    const auto rows = tshark::fields(kCaptures + "wpa2-psk-linksys.cap", {"frame.number", "wlan.analysis.gtk"},
                                     "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"dictionary:linksys\"' "
                                     "-Y frame.number==280");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 2u);
    EXPECT_EQ(rows[0][1], to_hex(gtk.key));
}

}  // namespace
