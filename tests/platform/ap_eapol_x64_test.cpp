// A passphrase AP on the air with a station that runs the OS's supplicant:
// the 4-way (and WPA's group) handshake after the association, the port
// closed to other data until message 4, then only protected data taken;
// tshark, given the passphrase, follows the handshake and opens the data.
#include <gtest/gtest.h>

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
                send_data(b2);
                if (s.install_after_send) pairwise = s.install_after_send;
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
    void send_data(const Bytes& body, bool clear = false) {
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
        transmit(std::move(f));
    }
    void send_management(uint8_t subtype, const Bytes& body) {
        transmit(header(subtype, 0, body));
    }
};

class ApEapol : public SimTest, public testing::WithParamInterface<air::Security> {};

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
        host::SupplicantConfig sc;
        sc.rsn = rsn;
        sc.passphrase = kPassphrase;
        sc.ssid = c.ssid;
        sc.own = kMe;
        sc.bssid = c.bssid;
        sc.element = ap.security_element();  // the request carries the AP's own suites
        Station sta(medium, c.bssid, sc);
        sim::advance(1100);  // a beacon for tshark
        sta.send_management(0xB0, {0, 0, 1, 0, 0, 0});
        sim::advance(20);
        Bytes assoc{0x21, 0x04, 10, 0, 0, static_cast<uint8_t>(c.ssid.size())};
        assoc.insert(assoc.end(), c.ssid.begin(), c.ssid.end());
        for (uint8_t b : {1, 4, 0x82, 0x84, 0x8B, 0x96}) assoc.push_back(b);
        assoc.insert(assoc.end(), sc.element.begin(), sc.element.end());
        sta.send_management(0x00, assoc);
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

INSTANTIATE_TEST_SUITE_P(Security, ApEapol, testing::Values(air::Security::Wpa2, air::Security::Wpa),
                         [](const testing::TestParamInfo<air::Security>& i) {
                             return i.param == air::Security::Wpa2 ? "Wpa2" : "Wpa";
                         });

}  // namespace
