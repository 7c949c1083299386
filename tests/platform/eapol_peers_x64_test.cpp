// The OS's supplicant against the AP's authenticator, directly (no driver,
// no air): two implementations written apart from 802.11 must agree on
// every key, and the authenticator must treat a station that fails as a
// real one does.
#include <gtest/gtest.h>

#include <algorithm>

#include "air/apauthenticator.h"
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
