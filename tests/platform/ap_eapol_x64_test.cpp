// A passphrase AP on the air with a station that runs the OS's supplicant:
// the 4-way (and WPA's group) handshake after the association, the port
// closed to other data until message 4, then only protected data taken;
// tshark, given the passphrase, follows the handshake and opens the data.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include "air/accesspoint.h"
#include "air/apauthenticator.h"
#include "air/capture.h"
#include "air/medium.h"
#include "crypto/crypto.h"
#include "host/supplicant.h"
#include "support/sim_test.h"
#include "support/tshark.h"

namespace {

using air::AccessPoint;
using air::ApConfig;
using Bytes = std::vector<uint8_t>;
namespace crypto = wvx::crypto;

constexpr air::Mac kMe{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
constexpr uint8_t kLlcEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
// Local experimental EtherType: tshark shows the body as data.
constexpr uint8_t kLlcData[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
const std::string kPassphrase = "correct horse";

air::Mac mac_at(const Bytes& b, size_t at) {
    air::Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}

// A station: it acknowledges what is sent to it, hands EAPOL to its
// supplicant and sends the answers (protected once it has its key), and
// opens the AP's protected data with the keys the supplicant gave.
struct Station : air::Station {
    air::Medium& medium;
    air::Mac bssid;
    host::Supplicant supplicant;
    std::optional<host::SupplicantKey> pairwise, group;
    uint64_t pn = 0;
    uint16_t sequence = 0;
    std::vector<Bytes> opened;  // the AP's data bodies, in the clear
    Station(air::Medium& m, const air::Mac& b, host::SupplicantConfig c) : medium(m), bssid(b), supplicant(std::move(c)) {
        medium.join(*this);
    }
    ~Station() override { medium.leave(*this); }

    void hear(const air::Frame& f) override {
        const Bytes& b = f.bytes;
        if (b.size() < 24 || (mac_at(b, 4) != kMe && !(b[4] & 1))) return;
        if (air::wants_ack(b) && mac_at(b, 4) == kMe) {
            air::Frame ack = air::ack_for(f, -50, "station");
            const uint64_t at = ack.time;
            medium.send_at(at, std::move(ack), this);
        }
        if ((b[0] & 0x0C) != 0x08 || b.size() < 24 + 8) return;
        std::optional<Bytes> plain = b;
        if (b[1] & air::kFcProtected) {
            const auto& k = (b[4] & 1) ? group : pairwise;
            if (!k) return;
            const std::span<const uint8_t, 16> tk(k->key.data(), 16);
            plain = k->ccmp ? crypto::ccmpDecrypt(b, tk) : crypto::tkipDecrypt(b, tk);
            if (!plain) return;
            if (!k->ccmp) plain->resize(plain->size() - 8);  // the Michael MIC (one fragment)
        }
        const size_t h = crypto::headerLength(*plain);
        const Bytes body(plain->begin() + static_cast<long>(h), plain->end());
        if (!std::equal(kLlcEapol, kLlcEapol + 8, body.begin())) return opened.push_back(body);
        const auto out = supplicant.receive(std::span(body).subspan(8));
        for (const auto& k : out.install) group = k;
        for (const auto& s : out.send)
            sim::schedule_device(sim::now() + 10000, [this, s] {
                Bytes b2(kLlcEapol, kLlcEapol + 8);
                b2.insert(b2.end(), s.pdu.begin(), s.pdu.end());
                // Built in the clear, then the key installed before it goes:
                // the AP may answer while it is still on the air.
                Bytes f = data_frame(b2);
                if (s.install_after_send) pairwise = s.install_after_send;
                transmit(std::move(f));
            });
    }
    // A frame to the BSSID under the next sequence number, its body after the header.
    Bytes header(uint8_t subtype, uint8_t flags, const Bytes& body) {
        Bytes f(24, 0);
        f[0] = subtype;
        f[1] = flags;
        std::copy(bssid.begin(), bssid.end(), f.begin() + 4);
        std::copy(kMe.begin(), kMe.end(), f.begin() + 10);
        std::copy(bssid.begin(), bssid.end(), f.begin() + 16);
        f[22] = static_cast<uint8_t>(++sequence << 4);
        f[23] = static_cast<uint8_t>(sequence >> 4);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    void transmit(Bytes f) {
        air::Frame fr;
        fr.channel = 6;
        fr.mhz = 2437;
        fr.rate_500k = 2;
        fr.bytes = std::move(f);
        fr.from = "station";
        medium.send(std::move(fr), this);
    }
    // To-DS data to the BSSID, protected under the pairwise key once there is one (unless `clear`).
    void send_data(const Bytes& body, bool clear = false) { transmit(data_frame(body, clear)); }
    Bytes data_frame(const Bytes& body, bool clear = false) {
        Bytes f = header(0x08, air::kFcToDs, body);
        if (pairwise && !clear) {
            const std::span<const uint8_t, 16> tk(pairwise->key.data(), 16);
            if (pairwise->ccmp) {
                f = crypto::ccmpEncrypt(f, tk, ++pn, 0);
            } else {
                const auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(pairwise->key.data() + 24, 8), bssid,
                                                     kMe, 0, body);
                f.insert(f.end(), mic.begin(), mic.end());
                f = crypto::tkipEncrypt(f, tk, ++pn, 0);
            }
        }
        return f;
    }
    void send_management(uint8_t subtype, const Bytes& body) {
        transmit(header(subtype, 0, body));
    }
};

class ApEapol : public SimTest, public testing::WithParamInterface<air::Security> {};

// The OS's supplicant of a station of the AP: its request carries the AP's own suites.
host::SupplicantConfig supplicant_of(const ApConfig& c, const AccessPoint& ap) {
    host::SupplicantConfig sc;
    sc.rsn = c.security == air::Security::Wpa2;
    sc.passphrase = kPassphrase;
    sc.ssid = c.ssid;
    sc.own = kMe;
    sc.bssid = c.bssid;
    sc.element = ap.security_element();
    return sc;
}
// Open system authentication, then the association request with the supplicant's element.
void join(Station& sta, const ApConfig& c, const Bytes& element) {
    sta.send_management(0xB0, {0, 0, 1, 0, 0, 0});
    sim::advance(20);
    Bytes assoc{0x31, 0x04, 10, 0, 0, static_cast<uint8_t>(c.ssid.size())};  // ESS, privacy, short preamble and slot
    assoc.insert(assoc.end(), c.ssid.begin(), c.ssid.end());
    for (uint8_t b : {1, 4, 0x82, 0x84, 0x8B, 0x96}) assoc.push_back(b);
    assoc.insert(assoc.end(), element.begin(), element.end());
    sta.send_management(0x00, assoc);
}

TEST_P(ApEapol, TheHandshakeOpensThePortToProtectedDataOnly) {
    if (!air::Authenticator::built()) GTEST_SKIP() << "no ciphers on this platform";
    const bool rsn = GetParam() == air::Security::Wpa2;
    const std::string path = testing::TempDir() + "ap_eapol_" + std::to_string(getpid()) + (rsn ? "_2" : "_1") + ".pcap";
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        air::Medium medium(9);
        medium.attach_capture(&w);
        ApConfig c;
        c.beacon_interval = 1000;
        c.security = GetParam();
        c.passphrase = kPassphrase;
        AccessPoint ap(medium, c);
        ap.start();
        const host::SupplicantConfig sc = supplicant_of(c, ap);
        Station sta(medium, c.bssid, sc);
        sim::advance(1100);  // a beacon for tshark
        join(sta, c, sc.element);
        // Data before the handshake is done: the port is closed.
        Bytes ip(kLlcData, kLlcData + 8);
        for (int i = 0; i < 40; ++i) ip.push_back(static_cast<uint8_t>(i));
        sim::advance(1);
        sta.send_data(ip);
        sim::advance(200);
        ASSERT_EQ(ap.state(kMe), AccessPoint::State::Associated);
        ASSERT_TRUE(sta.pairwise) << "no 4-way handshake";
        ASSERT_TRUE(sta.group);
        EXPECT_TRUE(ap.authenticator()->authorized(kMe));
        EXPECT_TRUE(ap.msdus().empty()) << "data taken before message 4";
        EXPECT_EQ(sta.group->key, ap.authenticator()->group()->key);

        // After it: protected data is taken, data in the clear is not.
        sta.send_data(ip);
        sim::advance(20);
        ASSERT_EQ(ap.msdus().size(), 1u);
        const unsigned clear = ap.own_protection()->counts().unprotected;
        sta.send_data(ip, true);
        sim::advance(20);
        EXPECT_EQ(ap.msdus().size(), 1u);
        EXPECT_EQ(ap.own_protection()->counts().unprotected, clear + 1);
        // Its data both ways: unicast under the PTK, group-addressed under the GTK.
        ap.send_data(kMe, c.bssid, ip);
        ap.send_group_data(c.bssid, ip, 0);
        sim::advance(20);
        EXPECT_EQ(sta.opened.size(), 2u);
        EXPECT_EQ(sta.supplicant.counts().bad_mic, 0u);
        ap.stop();
    }
    REQUIRE_TSHARK();
    const std::string keys = "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" + kPassphrase + ":wavrex\"'";
    const auto eapol = tshark::fields(path, {"wlan_rsna_eapol.keydes.msgnr", "eapol.keydes.type"}, keys + " -Y eapol");
    std::vector<std::string> numbers;
    for (const auto& r : eapol) {
        ASSERT_EQ(r.size(), 2u);
        numbers.push_back(r[0]);
        EXPECT_EQ(r[1], rsn ? "2" : "254");
    }
    EXPECT_EQ(numbers, rsn ? (std::vector<std::string>{"1", "2", "3", "4"})
                           : (std::vector<std::string>{"1", "2", "3", "4", "1", "2"}));
    // Every protected data frame with a body opens under the keys tshark derives itself.
    const auto data = tshark::fields(path, {"frame.number", "llc.type"}, keys + " -Y 'wlan.fc.protected==1 && wlan.fc.type==2'");
    size_t open = 0;
    for (const auto& r : data) open += r.size() == 2 && !r[1].empty();
    EXPECT_EQ(open, data.size());
    EXPECT_EQ(open, rsn ? 3u : 5u);  // the station's data, the AP's both, (WPA) the group handshake
    for (const std::string& p : tshark::dissect(path, keys).problems) ADD_FAILURE() << p;
    std::remove(path.c_str());
}

// The AP installs the PTK at message 4, not after message 2: message 4 lost,
// the station (its key installed once message 4 went) answers message 3's
// repeats under the PTK; the AP cannot open them and gives up (15).
TEST_P(ApEapol, AMessage4UnderThePtkDoesNotOpenBeforeTheApHasIt) {
    if (!air::Authenticator::built()) GTEST_SKIP() << "no ciphers on this platform";
    air::Medium medium(9);
    ApConfig c;
    c.security = GetParam();
    c.passphrase = kPassphrase;
    ApConfig::Event drop;
    drop.kind = ApConfig::Event::Kind::DropEapol;
    drop.message = 4;
    c.timeline = {drop};
    AccessPoint ap(medium, c);
    ap.start();
    const host::SupplicantConfig sc = supplicant_of(c, ap);
    Station sta(medium, c.bssid, sc);
    sim::advance(10);
    join(sta, c, sc.element);
    sim::advance(600);
    EXPECT_TRUE(sta.pairwise);
    EXPECT_FALSE(ap.authenticator()->authorized(kMe));
    EXPECT_EQ(ap.own_protection()->counts().no_key, 2u) << "the two repeated message 4s";
    EXPECT_NE(ap.state(kMe), AccessPoint::State::Associated) << "deauthenticated (15)";
    ap.stop();
}

INSTANTIATE_TEST_SUITE_P(Security, ApEapol, testing::Values(air::Security::Wpa2, air::Security::Wpa),
                         [](const testing::TestParamInfo<air::Security>& i) {
                             return i.param == air::Security::Wpa2 ? "Wpa2" : "Wpa";
                         });

// TKIP countermeasures (802.11-2016 12.5.2.4) at a WPA AP: a station keyed
// by the handshakes, its MIC failure reports and its forged frames.
class ApCountermeasures : public SimTest {
public:
    void SetUp() override {
        SimTest::SetUp();
        if (!air::Authenticator::built()) GTEST_SKIP() << "no ciphers on this platform";
        c_.beacon_interval = 1000;
        c_.security = air::Security::Wpa;
        c_.passphrase = kPassphrase;
        // The time line's forged frame, 3 s in (once keyed, before any test's own failures).
        ApConfig::Event forge;
        forge.at_ms = kForgeMs;
        forge.kind = ApConfig::Event::Kind::ForgeMic;
        c_.timeline = {forge};
        medium_ = std::make_unique<air::Medium>(9);
        ap_ = std::make_unique<AccessPoint>(*medium_, c_);
        ap_->start();
        host::SupplicantConfig sc;
        sc.rsn = false;
        sc.passphrase = kPassphrase;
        sc.ssid = c_.ssid;
        sc.own = kMe;
        sc.bssid = c_.bssid;
        sc.element = ap_->security_element();
        sta_ = std::make_unique<Station>(*medium_, c_.bssid, sc);
        associate();
        ASSERT_TRUE(ap_->authenticator()->authorized(kMe)) << "no handshake";
    }
    void TearDown() override {
        if (ap_) ap_->stop();
        sta_.reset();
        ap_.reset();
        medium_.reset();
        SimTest::TearDown();
    }
    // Authenticated and associated anew: a new handshake from message 1, no key kept.
    void associate() {
        sta_->supplicant.associated(c_.bssid, ap_->security_element(), ap_->security_element());
        sta_->pairwise.reset();
        sta_->group.reset();
        EXPECT_EQ(authenticate(), air::status::kSuccess);
        Bytes assoc{0x31, 0x04, 10, 0, 0, static_cast<uint8_t>(c_.ssid.size())};  // ESS, privacy, short preamble and slot
        assoc.insert(assoc.end(), c_.ssid.begin(), c_.ssid.end());
        for (uint8_t b : {1, 4, 0x82, 0x84, 0x8B, 0x96}) assoc.push_back(b);
        const Bytes element = ap_->security_element();
        assoc.insert(assoc.end(), element.begin(), element.end());
        sta_->send_management(0x00, assoc);
        sim::advance(200);
    }
    // Open system authentication: the status of the AP's answer (none: 0xFFFF).
    uint16_t authenticate() {
        const size_t from = medium_->log().size();
        sta_->send_management(0xB0, {0, 0, 1, 0, 0, 0});
        sim::advance(20);
        for (size_t i = from; i < medium_->log().size(); ++i) {
            const Bytes& b = medium_->log()[i].bytes;
            if (b.size() >= 30 && b[0] == 0xB0 && mac_at(b, 4) == kMe) return static_cast<uint16_t>(b[28] | b[29] << 8);
        }
        return 0xFFFF;
    }
    // The supplicant's next MIC failure report, spoilt on demand.
    Bytes make_report(bool spoil = false) {
        auto r = sta_->supplicant.mic_failure_report(true);
        EXPECT_TRUE(r);
        if (!r) return {};
        if (spoil) (*r)[90] ^= 0x01;  // inside the Key MIC field
        return *r;
    }
    // As the station sends it: protected under the PTK.
    void send_report(const Bytes& pdu) {
        Bytes body(kLlcEapol, kLlcEapol + 8);
        body.insert(body.end(), pdu.begin(), pdu.end());
        sta_->send_data(body);
        sim::advance(20);
    }
    void report() { send_report(make_report()); }
    // The reasons of the AP's deauthentications of us since `from`.
    std::vector<uint16_t> deauthentications(size_t from) const {
        std::vector<uint16_t> reasons;
        for (size_t i = from; i < medium_->log().size(); ++i) {
            const Bytes& b = medium_->log()[i].bytes;
            if (b.size() >= 26 && b[0] == 0xC0 && mac_at(b, 4) == kMe && mac_at(b, 10) == c_.bssid)
                reasons.push_back(static_cast<uint16_t>(b[24] | b[25] << 8));
        }
        return reasons;
    }

    static constexpr uint64_t kForgeMs = 3000;
    ApConfig c_;
    std::unique_ptr<air::Medium> medium_;
    std::unique_ptr<AccessPoint> ap_;
    std::unique_ptr<Station> sta_;
};

// Two failures 59 s apart start them, 61 s apart do not: the station is
// deauthenticated (14), authentication is refused (1) for 60 s, then taken.
TEST_F(ApCountermeasures, TwoReportsWithinSixtySecondsStartThem) {
    struct Case {
        uint64_t gap_ms;
        bool start;
    };
    for (const Case k : {Case{61000, false}, Case{59000, true}}) {
        SCOPED_TRACE(k.gap_ms);
        if (ap_->state(kMe) != AccessPoint::State::Associated) associate();
        ASSERT_TRUE(ap_->authenticator()->authorized(kMe));
        const size_t from = medium_->log().size();
        const size_t failures = ap_->mic_failures().size();
        report();
        sim::advance(k.gap_ms);
        ASSERT_EQ(ap_->state(kMe), AccessPoint::State::Associated);
        report();
        ASSERT_EQ(ap_->mic_failures().size(), failures + 2) << "a report not taken";
        EXPECT_TRUE(ap_->mic_failures().back().reported);
        EXPECT_EQ(ap_->mic_failures().back().started, k.start);
        EXPECT_EQ(ap_->countermeasures(), k.start);
        if (!k.start) {
            EXPECT_TRUE(deauthentications(from).empty());
            sim::advance(k.gap_ms);  // the next case's first failure pairs with nothing
            continue;
        }
        EXPECT_EQ(deauthentications(from), std::vector<uint16_t>{air::reason::kMicFailure});
        EXPECT_EQ(ap_->state(kMe), AccessPoint::State::Unauthenticated);
        EXPECT_EQ(authenticate(), air::status::kUnspecified);
        sim::advance(AccessPoint::kCountermeasureMs - 100);
        EXPECT_EQ(authenticate(), air::status::kUnspecified);
        EXPECT_EQ(ap_->refused_in_countermeasures(), 2u);
        sim::advance(200);
        EXPECT_FALSE(ap_->countermeasures());
        associate();
        EXPECT_EQ(ap_->state(kMe), AccessPoint::State::Associated);
        EXPECT_TRUE(ap_->authenticator()->authorized(kMe)) << "no handshake after the countermeasures";
    }
}

// A report is a station's only when its MIC holds under the PTK and its
// request counter is new; a third failure while they run starts nothing.
TEST_F(ApCountermeasures, OnlySoundReportsCount) {
    send_report(make_report(true));
    EXPECT_TRUE(ap_->mic_failures().empty());
    EXPECT_EQ(ap_->authenticator()->log().back().note, "bad MIC");
    const Bytes first = make_report();
    send_report(first);
    ASSERT_EQ(ap_->mic_failures().size(), 1u);
    // The same request again (its counter not above the last): dropped.
    send_report(first);
    EXPECT_EQ(ap_->authenticator()->log().back().note, "replay");
    ASSERT_EQ(ap_->mic_failures().size(), 1u);
    report();
    ASSERT_EQ(ap_->mic_failures().size(), 2u);
    EXPECT_TRUE(ap_->mic_failures().back().started);
    // Countermeasures running: a failure is logged and starts nothing.
    ap_->mic_failure(kMe, true);
    EXPECT_TRUE(ap_->mic_failures().back().blocking);
    EXPECT_FALSE(ap_->mic_failures().back().started);
}

// The AP's own Michael failures count as reports do; the forged frame of its
// time line fails Michael alone (its ICV holds).
TEST_F(ApCountermeasures, ItsOwnMichaelFailuresAndTheForgedFrame) {
    // The station's frame with a spoilt Michael MIC, under its PTK.
    const auto forged = [this] {
        Bytes body(kLlcData, kLlcData + 8);
        body.insert(body.end(), 20, 0x5A);
        Bytes f = sta_->header(0x08, air::kFcToDs, body);
        const auto& k = *sta_->pairwise;
        auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(k.key.data() + 24, 8), c_.bssid, kMe, 0, body);
        mic[7] ^= 0x80;
        f.insert(f.end(), mic.begin(), mic.end());
        sta_->transmit(crypto::tkipEncrypt(f, std::span<const uint8_t, 16>(k.key.data(), 16), ++sta_->pn, 0));
        sim::advance(20);
    };
    forged();
    ASSERT_EQ(ap_->mic_failures().size(), 1u);
    EXPECT_FALSE(ap_->mic_failures()[0].reported);
    EXPECT_TRUE(ap_->msdus().empty());
    // The time line's forged frame: it decrypts (ICV good), Michael fails.
    const size_t from = medium_->log().size();
    const size_t opened = sta_->opened.size();
    sim::advance(kForgeMs);
    EXPECT_EQ(sta_->opened.size(), opened + 1) << "its ICV does not hold";
    bool seen = false;
    for (size_t i = from; i < medium_->log().size(); ++i) {
        const Bytes& b = medium_->log()[i].bytes;
        if (b.size() < 24 || (b[0] & 0x0C) != 0x08 || !(b[1] & air::kFcProtected) || mac_at(b, 4) != kMe) continue;
        const auto& k = *sta_->pairwise;
        const auto plain = crypto::tkipDecrypt(b, std::span<const uint8_t, 16>(k.key.data(), 16));
        ASSERT_TRUE(plain);
        const size_t h = crypto::headerLength(*plain);
        ASSERT_GE(plain->size(), h + 8);
        const auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(k.key.data() + 16, 8), kMe, c_.bssid, 0,
                                             std::span<const uint8_t>(plain->data() + h, plain->size() - h - 8));
        EXPECT_FALSE(std::equal(mic.begin(), mic.end(), plain->end() - 8)) << "the MIC holds";
        seen = true;
    }
    EXPECT_TRUE(seen);
    forged();
    ASSERT_EQ(ap_->mic_failures().size(), 2u);
    EXPECT_TRUE(ap_->mic_failures()[1].started);
    EXPECT_EQ(ap_->state(kMe), AccessPoint::State::Unauthenticated);
}

// A WPA2 AP with 802.1X and a PMK cache: a request naming the PMKID of the
// station's cached PMK gets the 4-way handshake under that PMK; one naming
// none gets EAP-Request/Identity, unanswered, then deauthentication 23.
class ApDot1x : public SimTest {};

TEST_F(ApDot1x, ACachedPmkidSkipsEap) {
    if (!air::Authenticator::built()) GTEST_SKIP() << "no ciphers on this platform";
    std::array<uint8_t, 32> pmk{};
    for (size_t i = 0; i < pmk.size(); ++i) pmk[i] = static_cast<uint8_t>(0xA0 + i);
    air::Medium medium(9);
    ApConfig c;
    c.beacon_interval = 1000;
    c.security = air::Security::Wpa2;
    c.dot1x = true;
    c.pmk_cache.push_back({kMe, pmk});
    ASSERT_EQ(air::ap_config_problem(c), "");
    AccessPoint ap(medium, c);
    ap.start();
    // Two implementations of the PMKID: the OS's and the AP's.
    const auto id = host::pmkid(pmk, c.bssid, kMe);
    EXPECT_EQ(id, air::Authenticator::pmkid(pmk, c.bssid, kMe));
    const Bytes beacon = ap.security_element();
    ASSERT_GE(beacon.size(), 20u);
    EXPECT_EQ(Bytes(beacon.begin() + 16, beacon.begin() + 20), (Bytes{0x00, 0x0F, 0xAC, 0x01})) << "AKM 802.1X";
    struct Case {
        const char* what;
        bool named;  // the request names the cached PMK's PMKID (else another)
    };
    for (const Case k : {Case{"cached", true}, Case{"unknown", false}}) {
        SCOPED_TRACE(k.what);
        // The request's element: the beacon's suites, then one PMKID.
        Bytes element = beacon;
        element.push_back(1);
        element.push_back(0);
        auto named = id;
        if (!k.named) named[0] ^= 0xFF;
        element.insert(element.end(), named.begin(), named.end());
        element[1] = static_cast<uint8_t>(element.size() - 2);
        host::SupplicantConfig sc;
        sc.rsn = true;
        sc.pmk = pmk;
        sc.ssid = c.ssid;
        sc.own = kMe;
        sc.bssid = c.bssid;
        sc.element = element;
        Station sta(medium, c.bssid, sc);
        const size_t from = medium.log().size();
        join(sta, c, element);
        sim::advance(1000);
        unsigned identities = 0;
        std::vector<uint16_t> deauth;
        for (size_t i = from; i < medium.log().size(); ++i) {
            const Bytes& b = medium.log()[i].bytes;
            if (b.size() < 26 || mac_at(b, 4) != kMe) continue;
            if (b[0] == 0xC0) deauth.push_back(static_cast<uint16_t>(b[24] | b[25] << 8));
            // EAPOL EAP-Packet, EAP Request (1), type Identity (1).
            static constexpr uint8_t kIdentity[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E, 2, 0, 0, 5, 1};
            if ((b[0] & 0x0C) == 0x08 && b.size() >= 24 + sizeof kIdentity + 4 &&
                std::equal(kIdentity, kIdentity + sizeof kIdentity, b.begin() + 24) && b[24 + sizeof kIdentity + 3] == 1)
                ++identities;
        }
        if (k.named) {
            EXPECT_TRUE(ap.authenticator()->authorized(kMe)) << "no 4-way handshake under the cached PMK";
            EXPECT_TRUE(sta.pairwise);
            EXPECT_EQ(identities, 0u);
            EXPECT_TRUE(deauth.empty());
        } else {
            EXPECT_FALSE(ap.authenticator()->authorized(kMe));
            EXPECT_FALSE(sta.pairwise);
            EXPECT_EQ(identities, c.eapol_attempts);
            EXPECT_EQ(deauth, std::vector<uint16_t>{air::reason::kDot1xFailed});
            EXPECT_EQ(ap.state(kMe), AccessPoint::State::Unauthenticated);
        }
    }
    ap.stop();
}

// A CCKM AP: after the first association's 4-way handshake, reassociation
// requests carrying the CCKM element are checked (MIC under the KRK, the
// request number above the last, the time stamp within the window); the
// MICs here are OpenSSL's. A good one is answered with the AP's element, the
// PTK from the BTK (the OS's derivation gives the same) and the group key
// handshake under it, no 4-way handshake.
class ApCckm : public ApCountermeasures {
public:
    static Bytes apcckmHmac(const Bytes& key, const Bytes& data) {
        Bytes d(16);
        unsigned n = 0;
        HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), d.data(), &n);
        return d;
    }
    // A reassociation request with this WPA element and a CCKM element of
    // the request number and time stamp (its MIC spoilt on demand): the
    // AP's response's status and its CCKM element's body (empty: none).
    std::pair<uint16_t, Bytes> apcckmReassociate(const Bytes& wpa, uint32_t rn, uint64_t ts, bool spoil = false) {
        Bytes input(kMe.begin(), kMe.end());
        input.insert(input.end(), c_.bssid.begin(), c_.bssid.end());
        input.insert(input.end(), wpa.begin(), wpa.end());
        Bytes fields;
        for (int i = 0; i < 8; ++i) fields.push_back(static_cast<uint8_t>(ts >> (8 * i)));
        for (int i = 0; i < 4; ++i) fields.push_back(static_cast<uint8_t>(rn >> (8 * i)));
        input.insert(input.end(), fields.begin(), fields.end());
        Bytes mic = apcckmHmac(krk_, input);
        if (spoil) mic[3] ^= 0x10;
        Bytes body{0x31, 0x04, 10, 0};  // ESS, privacy, short preamble and slot
        body.insert(body.end(), c_.bssid.begin(), c_.bssid.end());  // the current AP
        body.push_back(0);
        body.push_back(static_cast<uint8_t>(c_.ssid.size()));
        body.insert(body.end(), c_.ssid.begin(), c_.ssid.end());
        for (uint8_t b : {1, 4, 0x82, 0x84, 0x8B, 0x96}) body.push_back(b);
        body.insert(body.end(), wpa.begin(), wpa.end());
        body.insert(body.end(), {156, 24, 0x00, 0x40, 0x96, 0x00});
        body.insert(body.end(), fields.begin(), fields.end());
        body.insert(body.end(), mic.begin(), mic.begin() + 8);
        const size_t from = medium_->log().size();
        sta_->send_management(0x20, body);
        sim::advance(50);
        for (size_t i = from; i < medium_->log().size(); ++i) {
            const Bytes& b = medium_->log()[i].bytes;
            if (b.size() < 30 || b[0] != 0x30 || mac_at(b, 4) != kMe) continue;
            Bytes element;
            for (size_t at = 30; at + 2 <= b.size() && at + 2 + b[at + 1] <= b.size(); at += 2 + b[at + 1])
                if (b[at] == 156) element.assign(b.begin() + static_cast<long>(at + 2), b.begin() + static_cast<long>(at + 2 + b[at + 1]));
            return {static_cast<uint16_t>(b[26] | b[27] << 8), element};
        }
        return {0xFFFF, {}};
    }
    const Bytes krk_ = Bytes{0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
};

TEST_F(ApCckm, TheReassociationElementIsChecked) {
    // The fixture's AP had no CCKM: this one has, the station associates with it afresh.
    ap_->stop();
    ap_.reset();
    c_.timeline.clear();
    ApConfig::Cckm k;
    std::copy(krk_.begin(), krk_.end(), k.krk.begin());
    for (size_t i = 0; i < k.btk.size(); ++i) k.btk[i] = static_cast<uint8_t>(0x40 + i);
    c_.cckm = k;
    ASSERT_EQ(air::ap_config_problem(c_), "");
    ap_ = std::make_unique<AccessPoint>(*medium_, c_);
    ap_->start();
    const Bytes wpa = ap_->security_element();
    ASSERT_GE(wpa.size(), 24u);
    EXPECT_EQ(Bytes(wpa.end() - 4, wpa.end()), (Bytes{0x00, 0x40, 0x96, 0x00})) << "AKM CCKM";
    associate();
    ASSERT_TRUE(ap_->authenticator()->authorized(kMe));
    Bytes psk = wpa;  // the same element naming PSK
    static constexpr uint8_t kApcckmPsk[4] = {0x00, 0x50, 0xF2, 0x02};
    std::copy_n(kApcckmPsk, 4, psk.end() - 4);
    using V = AccessPoint::CckmVerdict;
    struct Case {
        const char* what;
        uint32_t rn;
        int64_t age_us;  // the time stamp's age at the AP (negative: from its future)
        bool spoil, pskElement;
        V verdict;
    };
    const Case cases[] = {
        {"bad MIC", 2, 1000, true, false, V::BadMic},
        {"good", 2, 1000, false, false, V::Accepted},
        {"the same number again", 2, 1000, false, false, V::OldRequest},
        {"a time stamp 2 s old", 3, 2000000, false, false, V::StaleTimestamp},
        {"a time stamp from the future", 3, -5000, false, false, V::StaleTimestamp},
        {"no CCKM in the WPA element", 3, 1000, false, true, V::NoCckmAkm},
        {"a higher number", 5, 1000, false, false, V::Accepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t messages = ap_->authenticator()->log().size();
        const auto [status, element] =
            apcckmReassociate(c.pskElement ? psk : wpa, c.rn, static_cast<uint64_t>(static_cast<int64_t>(ap_->tsf()) - c.age_us), c.spoil);
        ASSERT_FALSE(ap_->cckm_log().empty());
        EXPECT_EQ(ap_->cckm_log().back().verdict, c.verdict);
        EXPECT_EQ(ap_->cckm_log().back().request, c.rn);
        if (c.verdict != V::Accepted) {
            EXPECT_EQ(status, air::status::kUnspecified);
            EXPECT_TRUE(element.empty());
            EXPECT_NE(ap_->state(kMe), AccessPoint::State::Associated);
            continue;
        }
        EXPECT_EQ(status, air::status::kSuccess);
        // OUI and type, RN, key index 0, RSC 0, MIC over our address, the AP's element and those fields.
        ASSERT_EQ(element.size(), 25u);
        EXPECT_EQ(Bytes(element.begin(), element.begin() + 17),
                  (Bytes{0x00, 0x40, 0x96, 0x00, static_cast<uint8_t>(c.rn), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        Bytes covered(kMe.begin(), kMe.end());
        covered.insert(covered.end(), wpa.begin(), wpa.end());
        covered.insert(covered.end(), element.begin() + 4, element.begin() + 17);
        const Bytes answer = apcckmHmac(krk_, covered);
        EXPECT_EQ(Bytes(element.begin() + 17, element.end()), Bytes(answer.begin(), answer.begin() + 8));
        // No 4-way handshake: the PTK of both derivations, then group message 1 under it.
        const Bytes ptk = AccessPoint::cckm_ptk(k.btk, c.rn, c_.bssid);
        EXPECT_EQ(ptk, host::cckm_ptk(k.btk, c.rn, c_.bssid));
        EXPECT_TRUE(ap_->authenticator()->authorized(kMe));
        bool message1 = false, group1 = false;
        for (size_t i = messages; i < ap_->authenticator()->log().size(); ++i) {
            const auto& r = ap_->authenticator()->log()[i];
            message1 = message1 || (r.sent && !r.group && r.message == 1);
            group1 = group1 || (r.sent && r.group && r.message == 1);
        }
        EXPECT_FALSE(message1);
        EXPECT_TRUE(group1);
    }
}

}  // namespace
