// The OS's supplicant against the AP's authenticator, directly (no driver,
// no air): two implementations written apart from 802.11 must agree on
// every key, and the authenticator must treat a station that fails as a
// real one does.
#include <gtest/gtest.h>

#include <algorithm>

#include "air/apauthenticator.h"
#include "crypto/crypto.h"
#include "host/supplicant.h"
#include "sim/sim.h"
#include "support/sim_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr air::Mac kAp{0x02, 0xAA, 0x00, 0x00, 0x00, 0x01}, kSta{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
constexpr uint64_t kMs = 10000;
constexpr uint64_t kHopMs = 1;  // each frame's way to the other side

const Bytes kRsnElement{0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC,
                        0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
const Bytes kWpaElement{0xDD, 0x16, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01,
                        0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02};

// EAPOL-Key key information bits.
constexpr uint16_t kPairwise = 0x0008, kInstall = 0x0040, kAck = 0x0080, kMic = 0x0100, kSecure = 0x0200,
                   kEncrypted = 0x1000;
constexpr size_t kReplayAt = 9, kNonceAt = 17, kIvAt = 49, kMicAt = 81, kDataAt = 99;

uint64_t replay_of(const Bytes& pdu) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | pdu[kReplayAt + i];
    return v;
}
void set_replay(Bytes& pdu, uint64_t v) {
    for (size_t i = 8; i-- > 0; v >>= 8) pdu[kReplayAt + i] = static_cast<uint8_t>(v);
}
// The MIC field made anew under the PTK's KCK.
Bytes with_mic(Bytes pdu, const Bytes& ptk) {
    std::fill_n(pdu.begin() + kMicAt, 16, 0);
    const unsigned version = pdu[6] & 0x07;
    const auto mic = host::eapol_key_mic(version, std::span<const uint8_t, 16>(ptk.data(), 16), pdu);
    std::copy(mic.begin(), mic.end(), pdu.begin() + kMicAt);
    return pdu;
}
// An authenticator's EAPOL-Key PDU (RSN: descriptor 2, version 2; WPA: 254,
// version 1), its MIC under `ptk` unless that is empty.
Bytes key_pdu(bool rsn, uint16_t info, uint64_t replay, const Bytes& nonce, const Bytes& data, const Bytes& ptk,
              uint16_t keyLength = 0) {
    info = static_cast<uint16_t>(info | (rsn ? 2 : 1));
    Bytes p(kDataAt + data.size(), 0);
    p[0] = rsn ? 2 : 1;
    p[1] = 3;
    p[2] = static_cast<uint8_t>((kDataAt - 4 + data.size()) >> 8);
    p[3] = static_cast<uint8_t>(kDataAt - 4 + data.size());
    p[4] = rsn ? 2 : 254;
    p[5] = static_cast<uint8_t>(info >> 8);
    p[6] = static_cast<uint8_t>(info);
    p[7] = static_cast<uint8_t>(keyLength >> 8);
    p[8] = static_cast<uint8_t>(keyLength);
    set_replay(p, replay);
    std::copy(nonce.begin(), nonce.end(), p.begin() + kNonceAt);
    p[97] = static_cast<uint8_t>(data.size() >> 8);
    p[98] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), p.begin() + kDataAt);
    return ptk.empty() ? p : with_mic(p, ptk);
}
// The PTK of a handshake between kAp and kSta under the test passphrase.
Bytes ptk_of(bool rsn, const Bytes& anonce, const Bytes& snonce) {
    const auto pmk = host::psk_pmk("correct horse", "wavrex-home");
    return host::pairwise_transient_key(pmk, kAp, kSta, std::span<const uint8_t, 32>(anonce.data(), 32),
                                        std::span<const uint8_t, 32>(snonce.data(), 32), rsn ? 48 : 64);
}
Bytes nonce_of(const Bytes& pdu) { return Bytes(pdu.begin() + kNonceAt, pdu.begin() + kNonceAt + 32); }

struct Peers : SimTest {
    bool rsn = true;
    std::unique_ptr<air::Authenticator> ap;
    std::unique_ptr<host::Supplicant> sta;
    // What each side did.
    std::vector<std::pair<air::Mac, air::ApKey>> ap_pairwise;
    std::vector<air::ApKey> ap_group;
    std::vector<uint16_t> deauths;
    std::vector<host::SupplicantKey> sta_keys;
    std::vector<Bytes> to_sta, to_ap;  // every PDU each way, in order
    uint64_t group_counter = 0;
    // The air between them: a frame to the station is lost while this holds.
    std::function<bool(const Bytes&)> lose_to_sta = [](const Bytes&) { return false; };

    void make(bool wpa2, const std::string& ap_pass = "correct horse", const std::string& sta_pass = "correct horse",
              const Bytes* bss_element = nullptr) {
        rsn = wpa2;
        air::Authenticator::Settings s;
        s.rsn = wpa2;
        s.passphrase = ap_pass;
        s.ssid = "wavrex-home";
        s.bssid = kAp;
        s.element = wpa2 ? kRsnElement : kWpaElement;
        s.seed = 7;
        air::Authenticator::Hooks h;
        h.send = [this](const air::Mac& to, Bytes pdu) {
            EXPECT_EQ(to, kSta);
            to_sta.push_back(pdu);
            if (lose_to_sta(pdu)) return;
            sim::schedule_device(sim::now() + kHopMs * kMs, [this, pdu] { deliver_to_sta(pdu); });
        };
        h.deauthenticate = [this](const air::Mac&, uint16_t why) { deauths.push_back(why); };
        h.install_pairwise = [this](const air::Mac& m, const air::ApKey& k) { ap_pairwise.emplace_back(m, k); };
        h.install_group = [this](const air::ApKey& k) { ap_group.push_back(k); };
        h.group_counter = [this] { return group_counter; };
        h.later = [](uint64_t delay, std::function<void()> fn) { sim::schedule_device(sim::now() + delay, std::move(fn)); };
        ap = std::make_unique<air::Authenticator>(s, h);
        host::SupplicantConfig c;
        c.rsn = wpa2;
        c.passphrase = sta_pass;
        c.ssid = "wavrex-home";
        c.own = kSta;
        c.bssid = kAp;
        c.element = s.element;
        c.bss_element = bss_element ? *bss_element : s.element;  // what the beacons said
        c.seed = 11;
        sta = std::make_unique<host::Supplicant>(c);
        ap->start();
    }
    void deliver_to_sta(const Bytes& pdu) {
        auto out = sta->receive(pdu);
        for (auto& k : out.install) sta_keys.push_back(k);
        for (auto& s : out.send) {
            to_ap.push_back(s.pdu);
            sim::schedule_device(sim::now() + kHopMs * kMs, [this, s] {
                // The send completes, then its key goes in; the frame reaches the AP.
                if (s.install_after_send) sta_keys.push_back(*s.install_after_send);
                ap->receive(kSta, s.pdu);
            });
        }
    }
    // The association request carried `element`; run until nothing is left to do.
    void associate(const Bytes& element) {
        ap->associated(kSta, element);
        sim::run_until_idle(10000);
    }
    void associate() { associate(rsn ? kRsnElement : kWpaElement); }

    std::vector<const host::SupplicantKey*> sta_pairwise() const {
        std::vector<const host::SupplicantKey*> out;
        for (const auto& k : sta_keys)
            if (k.pairwise) out.push_back(&k);
        return out;
    }
    const host::SupplicantKey* sta_group() const {
        for (auto it = sta_keys.rbegin(); it != sta_keys.rend(); ++it)
            if (!it->pairwise) return &*it;
        return nullptr;
    }
    // The authenticator's log: how many records of this message, direction and note.
    size_t logged(bool sent, bool group, uint8_t message, const std::string& note = "") const {
        const auto& l = ap->log();
        return static_cast<size_t>(std::count_if(l.begin(), l.end(), [&](const air::Authenticator::Record& r) {
            return r.sent == sent && r.group == group && r.message == message && r.note == note;
        }));
    }
    void expect_keys_agree() {
        ASSERT_EQ(ap_pairwise.size(), 1u);
        ASSERT_EQ(sta_pairwise().size(), 1u);
        EXPECT_EQ(ap_pairwise[0].second.key, sta_pairwise()[0]->key);
        EXPECT_EQ(ap_pairwise[0].second.cipher == air::Cipher::Ccmp, sta_pairwise()[0]->ccmp);
        EXPECT_EQ(sta_pairwise()[0]->key.size(), rsn ? 16u : 32u);
        ASSERT_TRUE(sta_group());
        EXPECT_EQ(ap->group()->key, sta_group()->key);
        EXPECT_EQ(ap->group()->index, sta_group()->index);
    }
};

struct Versions : Peers, testing::WithParamInterface<bool> {};

TEST_P(Versions, TheHandshakesCompleteWithTheSameKeysOnBothSides) {
    make(GetParam());
    group_counter = 41;  // the AP's group key has sent 41 frames: the station's RSC
    associate();
    expect_keys_agree();
    EXPECT_TRUE(ap->authorized(kSta));
    EXPECT_EQ(sta_group()->rsc, 41u);
    EXPECT_EQ(sta_group()->index, 1);
    EXPECT_TRUE(deauths.empty());
    // WPA2: four messages, the GTK in message 3. WPA: the GTK in a group handshake after message 4.
    EXPECT_EQ(to_sta.size(), rsn ? 2u : 3u);
    EXPECT_EQ(to_ap.size(), rsn ? 2u : 3u);
    EXPECT_EQ(logged(false, true, 2), rsn ? 0u : 1u);
    // The descriptor type each side sent.
    for (const Bytes& p : to_sta) EXPECT_EQ(p[4], rsn ? 2 : 254);
    for (const Bytes& p : to_ap) EXPECT_EQ(p[4], rsn ? 2 : 254);
}

// Rekeying: a group handshake each time, the index 1 -> 2 -> 1, the AP
// sending under the new GTK only once the station has it (RSC 0).
TEST_P(Versions, ARekeyTakesTheOtherIndex) {
    make(GetParam());
    associate();
    const size_t groups = ap_group.size();
    for (uint8_t index : {2, 1}) {
        ap->rekey();
        EXPECT_EQ(ap_group.size(), groups) << "in use before the station has it";
        sim::run_until_idle(10000);
        ASSERT_EQ(ap_group.size(), groups + 1);
        EXPECT_EQ(ap_group.back().index, index);
        EXPECT_EQ(ap_group.back().key, sta_group()->key);
        EXPECT_EQ(sta_group()->index, index);
        EXPECT_EQ(sta_group()->rsc, 0u);
        ap_group.pop_back();
    }
    EXPECT_EQ(logged(false, true, 2), rsn ? 2u : 3u);
    EXPECT_EQ(sta_pairwise().size(), 1u);
    EXPECT_TRUE(deauths.empty());
}

// A wrong passphrase: each message 2 fails its MIC and is dropped without a
// word; message 1 goes three times, 100 ms apart, then deauthentication 15.
TEST_P(Versions, AWrongPassphraseEndsInDeauthentication15) {
    make(GetParam(), "correct horse", "battery staple");
    const uint64_t start = sim::now();
    associate();
    EXPECT_EQ(logged(true, false, 1) + logged(true, false, 1, "again"), 3u);
    EXPECT_EQ(logged(true, false, 1, "again"), 2u);
    EXPECT_EQ(logged(false, false, 2, "bad MIC"), 3u);
    EXPECT_EQ(logged(true, false, 3), 0u);
    ASSERT_EQ(deauths, (std::vector<uint16_t>{air::reason::kFourWayTimeout}));
    EXPECT_EQ(sim::now() - start, 300 * kMs);
    // Each message 1 under its own replay counter, the same ANonce.
    ASSERT_EQ(to_sta.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(to_sta[i][16], i + 1);
    EXPECT_TRUE(std::equal(to_sta[0].begin() + 17, to_sta[0].begin() + 49, to_sta[2].begin() + 17));
    EXPECT_TRUE(ap_pairwise.empty());
    EXPECT_TRUE(sta_pairwise().empty());
    EXPECT_FALSE(ap->authorized(kSta));
}

// Message 4 lost: message 3 again, message 4 again; one pairwise key each side.
TEST_P(Versions, ALostMessage4BringsMessage3AgainAndOneInstall) {
    make(GetParam());
    ap->drop_next(4);
    associate();
    EXPECT_EQ(logged(false, false, 4, "lost"), 1u);
    EXPECT_EQ(logged(true, false, 3, "again"), 1u);
    EXPECT_EQ(logged(false, false, 4), 1u);
    expect_keys_agree();  // one pairwise key on each side
    EXPECT_EQ(sta->counts().message3, 2u);
    EXPECT_TRUE(deauths.empty());
}

// Message 3 replayed after the handshake: discarded, nothing sent or installed.
TEST_P(Versions, AReplayedMessage3IsDiscarded) {
    make(GetParam());
    associate();
    const Bytes message3 = to_sta[1];
    const size_t sent = to_ap.size(), keys = sta_keys.size();
    deliver_to_sta(message3);
    EXPECT_EQ(sta->counts().replays, 1u);
    EXPECT_EQ(to_ap.size(), sent);
    EXPECT_EQ(sta_keys.size(), keys);
}

// Message 2's element unlike the association request's: deauthentication 17, no message 3.
TEST_P(Versions, Message2sElementUnlikeTheRequestsEndsInDeauthentication17) {
    make(GetParam());
    Bytes other = rsn ? kRsnElement : kWpaElement;
    other.back() ^= 0x01;  // the request said other capabilities (WPA: another suite)
    associate(other);
    EXPECT_EQ(deauths, (std::vector<uint16_t>{air::reason::kElementDiffers}));
    EXPECT_EQ(logged(false, false, 2, "element"), 1u);
    EXPECT_EQ(logged(true, false, 3), 0u);
    EXPECT_TRUE(ap_pairwise.empty());
    // No element in the request at all: the same.
    deauths.clear();
    associate(Bytes{});
    EXPECT_EQ(deauths, (std::vector<uint16_t>{air::reason::kElementDiffers}));
}

// A station that stops answering in the group handshake: group message 1
// three times, then deauthentication 16; the new GTK goes into use.
TEST_P(Versions, AnUnansweredGroupHandshakeEndsInDeauthentication16) {
    make(GetParam());
    associate();
    lose_to_sta = [](const Bytes&) { return true; };
    const size_t before = logged(true, true, 1);
    ap->rekey();
    sim::run_until_idle(10000);
    EXPECT_EQ(logged(true, true, 1) - before, 1u);
    EXPECT_EQ(logged(true, true, 1, "again"), 2u);
    EXPECT_EQ(deauths, (std::vector<uint16_t>{air::reason::kGroupKeyTimeout}));
    EXPECT_EQ(ap_group.back().index, 2);
    EXPECT_FALSE(ap->authorized(kSta));
}

// Message 3's element unlike the beacon's (a downgrade): the station
// discards it, sends no message 4 and installs nothing; the AP gives up (15).
TEST_P(Versions, Message3sElementUnlikeTheBeaconsIsDiscarded) {
    Bytes beacon = GetParam() ? kRsnElement : kWpaElement;
    beacon[beacon.size() - 1] ^= 0x01;
    make(GetParam(), "correct horse", "correct horse", &beacon);
    associate();
    EXPECT_EQ(sta->counts().element, 3u);  // each message 3
    EXPECT_EQ(logged(false, false, 4), 0u);
    EXPECT_TRUE(sta_keys.empty());
    EXPECT_EQ(deauths, (std::vector<uint16_t>{air::reason::kFourWayTimeout}));
}

// Message 3 counts on from the message 1 it answers: one under message 1's
// replay counter is a replay, its MIC good as it may be; the true one after it is taken.
TEST_P(Versions, AMessage3UnderItsMessage1sCounterIsAReplay) {
    make(GetParam());
    std::optional<Bytes> message3;
    lose_to_sta = [&](const Bytes& p) {
        if (message3 || !(p[6] & kInstall)) return false;
        message3 = p;
        return true;
    };
    ap->associated(kSta, rsn ? kRsnElement : kWpaElement);
    sim::run_until([&] { return message3.has_value(); }, 1000);
    ASSERT_TRUE(message3);
    ASSERT_EQ(to_ap.size(), 1u);
    Bytes forged = *message3;
    set_replay(forged, replay_of(to_sta[0]));
    forged = with_mic(forged, ptk_of(rsn, nonce_of(to_sta[0]), nonce_of(to_ap[0])));
    deliver_to_sta(forged);
    EXPECT_EQ(sta->counts().replays, 1u);
    EXPECT_EQ(sta->counts().message3, 0u);
    EXPECT_EQ(to_ap.size(), 1u) << "no message 4";
    EXPECT_TRUE(sta->ptk().empty());
    deliver_to_sta(*message3);
    sim::run_until_idle(10000);
    EXPECT_EQ(sta->counts().message3, 1u);
    expect_keys_agree();
    EXPECT_TRUE(deauths.empty());
}

// A group message 1 is taken only with its GTK under the KEK (RSN: the
// Encrypted bit) and of its cipher's size: a longer one is refused, not cut to size.
TEST_P(Versions, AGroupMessageIsTakenOnlyWithAHiddenGtkOfItsSize) {
    make(GetParam());
    associate();
    const Bytes ptk = sta->ptk();
    ASSERT_FALSE(ptk.empty());
    const Bytes kek(ptk.begin() + 16, ptk.begin() + 32);
    const size_t size = rsn ? 16 : 32;  // CCMP, TKIP
    struct Case {
        const char* name;
        bool hidden;
        size_t gtk;
        bool taken;
    };
    std::vector<Case> cases = {{"hidden, of its size", true, size, true},
                               {"longer", true, size + 16, false},
                               {"shorter", true, size - 8, false}};
    if (rsn) cases.push_back({"in the clear", false, size, false});
    uint64_t replay = replay_of(to_sta.back());
    uint8_t fill = 0x30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes gtk(c.gtk, ++fill);
        const Bytes iv(16, 0x5A);
        Bytes data;
        uint16_t info = kMic | kSecure | kAck;
        if (rsn) {
            // The GTK KDE, index 2, padded to whole 8-byte blocks.
            data = {0xDD, static_cast<uint8_t>(6 + gtk.size()), 0x00, 0x0F, 0xAC, 0x01, 0x02, 0x00};
            data.insert(data.end(), gtk.begin(), gtk.end());
            if (data.size() % 8) data.push_back(0xDD);
            while (data.size() % 8) data.push_back(0);
            if (c.hidden) {
                data = wvx::crypto::aesKeyWrap(std::span<const uint8_t, 16>(kek.data(), 16), data);
                info |= kEncrypted;
            }
        } else {
            // RC4 under the IV and the KEK, its first 256 bytes skipped; index 2.
            Bytes key = iv;
            key.insert(key.end(), kek.begin(), kek.end());
            data = wvx::crypto::rc4KeyStream(key, 256, gtk.size());
            for (size_t i = 0; i < gtk.size(); ++i) data[i] ^= gtk[i];
            info |= 2 << 4;
        }
        Bytes pdu = key_pdu(rsn, info, ++replay, Bytes(32, 0), data, {}, rsn ? 0 : static_cast<uint16_t>(gtk.size()));
        if (!rsn) std::copy(iv.begin(), iv.end(), pdu.begin() + kIvAt);
        const size_t keys = sta_keys.size(), sent = to_ap.size();
        deliver_to_sta(with_mic(pdu, ptk));
        if (c.taken) {
            ASSERT_EQ(sta_keys.size(), keys + 1);
            EXPECT_EQ(sta_keys.back().key, gtk);
            EXPECT_EQ(sta_keys.back().index, 2);
            EXPECT_EQ(to_ap.size(), sent + 1) << "group message 2";
        } else {
            EXPECT_EQ(sta_keys.size(), keys);
            EXPECT_EQ(to_ap.size(), sent);
        }
    }
}

// A message 3 refused after its MIC holds (no element; RSN: key data that
// does not unwrap) leaves the PTK taken before: the AP's next group key
// handshake, under that PTK, still goes through.
TEST_P(Versions, ARefusedMessage3LeavesTheTakenPtk) {
    make(GetParam());
    associate();
    const Bytes ptk = sta->ptk();
    ASSERT_FALSE(ptk.empty());
    struct Case {
        const char* name;
        Bytes data;
        bool encrypted;
    };
    std::vector<Case> cases = {{"no element", {}, rsn}};
    if (rsn) cases.push_back({"key data that does not unwrap", Bytes(24, 0x77), true});
    uint64_t replay = replay_of(to_sta.back());
    uint8_t fill = 0x40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A message 1 of a new ANonce; its answer gives the SNonce, and so the PTK.
        const Bytes anonce(32, ++fill);
        const auto out = sta->receive(key_pdu(rsn, kPairwise | kAck, ++replay, anonce, {}, {}, rsn ? 0 : 32));
        ASSERT_EQ(out.send.size(), 1u);
        const Bytes candidate = ptk_of(rsn, anonce, nonce_of(out.send[0].pdu));
        const uint16_t info = static_cast<uint16_t>(kPairwise | kInstall | kAck | kMic |
                                                    (rsn ? kSecure : 0) | (c.encrypted ? kEncrypted : 0));
        const auto refused = sta->receive(key_pdu(rsn, info, ++replay, anonce, c.data, candidate, rsn ? 0 : 32));
        EXPECT_TRUE(refused.send.empty());
        EXPECT_EQ(sta->ptk(), ptk);
    }
    const size_t groups = logged(false, true, 2);
    ap->rekey();
    sim::run_until_idle(10000);
    EXPECT_EQ(logged(false, true, 2), groups + 1);
    ASSERT_TRUE(sta_group());
    EXPECT_EQ(sta_group()->key, ap->group()->key);
    EXPECT_TRUE(deauths.empty());
}

INSTANTIATE_TEST_SUITE_P(Eapol, Versions, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Wpa2" : "Wpa"; });

// A message 4 with a bad MIC is dropped without a word (no deauthentication,
// its replay counter not used up): the true one after it is taken.
TEST_F(Peers, ASpoiltMessage4IsDroppedWithoutAWord) {
    make(true);
    ap->associated(kSta, kRsnElement);
    sim::run_until([&] { return to_ap.size() == 2; }, 1000);
    ASSERT_EQ(to_ap.size(), 2u);
    Bytes spoilt = to_ap[1];  // the station's message 4, on its way
    spoilt[90] ^= 0x01;       // in the MIC
    ap->receive(kSta, spoilt);
    EXPECT_EQ(logged(false, false, 4, "bad MIC"), 1u);
    sim::run_until_idle(10000);
    expect_keys_agree();
    EXPECT_EQ(logged(true, false, 3, "again"), 0u);
    EXPECT_TRUE(deauths.empty());
}

}  // namespace
