// The access point against independent references: a real station's
// open-system authentication and association (a capture of real
// equipment) answered as the real AP answered it, shared key with WEP
// through the platform's ciphers, and tshark reading the exchange.
#include <gtest/gtest.h>

#include <unistd.h>


#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/medium.h"
#include "crypto/crypto.h"
#include "support/captures.h"
#include "support/pcap_file.h"
#include "support/sim_test.h"
#include "support/tshark.h"

namespace {

using air::AccessPoint;
using air::ApConfig;
using Bytes = std::vector<uint8_t>;
using State = AccessPoint::State;

uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
air::Mac mac_at(const Bytes& b, size_t at) {
    air::Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}
std::optional<Bytes> element(const Bytes& f, size_t at, uint8_t id) {
    for (; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2 + f[at + 1])
        if (f[at] == id) return Bytes(f.begin() + static_cast<long>(at + 2), f.begin() + static_cast<long>(at + 2 + f[at + 1]));
    return std::nullopt;
}

std::vector<Bytes> read_pcap(const std::string& path) { return pcapfile::frames_80211(path); }

struct Client : air::Station {
    air::Medium& medium;
    air::Mac address;
    std::vector<air::Frame> frames;
    Client(air::Medium& m, air::Mac a) : medium(m), address(a) { medium.join(*this); }
    ~Client() override { medium.leave(*this); }
    void hear(const air::Frame& f) override {
        frames.push_back(f);
        if (air::wants_ack(f.bytes) && mac_at(f.bytes, 4) == address) {
            air::Frame ack = air::ack_for(f, -50, "client");
            const uint64_t at = ack.time;
            medium.send_at(at, std::move(ack), this);
        }
    }
    void send(Bytes bytes) {
        air::Frame f;
        f.channel = 6;
        f.mhz = 2437;
        f.rate_500k = 2;
        f.bytes = std::move(bytes);
        f.from = "client";
        medium.send(std::move(f), this);
        sim::advance(30);
    }
    std::vector<Bytes> got(uint8_t fc) const {
        std::vector<Bytes> v;
        for (const air::Frame& f : frames)
            if (f.bytes.size() >= 24 && f.bytes[0] == fc && mac_at(f.bytes, 4) == address) v.push_back(f.bytes);
        return v;
    }
};

// A frame header from `me` to the AP (frame control, sequence control's high byte).
Bytes to_ap(const ApConfig& c, const air::Mac& me, uint8_t fc, uint8_t sequence) {
    Bytes f(24, 0);
    f[0] = fc;
    std::copy(c.bssid.begin(), c.bssid.end(), f.begin() + 4);
    std::copy(me.begin(), me.end(), f.begin() + 10);
    std::copy(c.bssid.begin(), c.bssid.end(), f.begin() + 16);
    f[22] = sequence;
    return f;
}

// Open-system authentication and an association request for "wavrex".
void open_and_associate(Client& sta, const ApConfig& c, const air::Mac& me, uint16_t capability) {
    Bytes auth = to_ap(c, me, 0xB0, 0);
    for (uint8_t b : {0, 0, 1, 0, 0, 0}) auth.push_back(b);
    sta.send(auth);
    Bytes assoc = to_ap(c, me, 0x00, 0x10);
    assoc.push_back(static_cast<uint8_t>(capability));
    assoc.push_back(static_cast<uint8_t>(capability >> 8));
    for (uint8_t b : {10, 0, 0, 6, 0x77 /* "wavrex" */, 0x61, 0x76, 0x72, 0x65, 0x78, 1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C,
                      0x12, 0x18, 0x24})
        assoc.push_back(b);
    sta.send(assoc);
}

class ApReferenceTest : public SimTest {};

// The real station's authentication and association requests, answered
// as the real AP of the capture answered them: the same status, AID,
// capability and rates.
TEST_F(ApReferenceTest, ARealStationsRequestsAreAnsweredAsTheRealApDid) {
    const std::string file = captures::path("wep.open.system.authentication.cap");
    REQUIRE_CAPTURE(file);
    const auto cap = read_pcap(file);
    ASSERT_EQ(cap.size(), 9u);
    const Bytes &beacon = cap[0], &authRequest = cap[1], &authResponse = cap[3], &assocRequest = cap[5],
                &assocResponse = cap[7];
    air::Medium medium(3);
    ApConfig c;
    c.bssid = mac_at(beacon, 10);
    const Bytes ssid = *element(beacon, 36, 0);
    c.ssid.assign(ssid.begin(), ssid.end());
    c.rates = *element(beacon, 36, 1);
    c.security = air::Security::Wep;
    c.capability = static_cast<uint16_t>(le16(beacon, 34) & ~0x0011);  // beyond ESS and privacy
    c.beacon_interval = 1000;
    AccessPoint ap(medium, c);
    ap.start();
    Client sta(medium, mac_at(authRequest, 10));
    sta.send(authRequest);
    ASSERT_EQ(sta.got(0xB0).size(), 1u);
    const Bytes ours = sta.got(0xB0)[0];
    EXPECT_EQ(Bytes(ours.begin() + 24, ours.end()), Bytes(authResponse.begin() + 24, authResponse.end()));
    sta.send(assocRequest);
    ASSERT_EQ(sta.got(0x10).size(), 1u);
    const Bytes r = sta.got(0x10)[0];
    EXPECT_EQ(le16(r, 24), le16(assocResponse, 24));                   // capability
    EXPECT_EQ(le16(r, 26), le16(assocResponse, 26));                   // status 0
    EXPECT_EQ(le16(r, 28) & 0x3FFF, le16(assocResponse, 28) & 0x3FFF);  // AID 1
    EXPECT_EQ(le16(r, 28) & 0xC000, 0xC000);
    EXPECT_EQ(element(r, 30, 1), element(assocResponse, 30, 1));
    EXPECT_EQ(ap.state(sta.address), State::Associated);
    // Each request acknowledged, as the real AP did.
    size_t acks = 0;
    for (const air::Frame& f : medium.log()) acks += air::is_ack_to(f, sta.address);
    EXPECT_EQ(acks, 2u);
}

// Shared key: frame 3 protected with the configured WEP key and the
// challenge of frame 2 succeeds (frame 4, status 0); under another key it fails (15).
TEST_F(ApReferenceTest, SharedKeyWithWep) {
    const Bytes key{0x01, 0x02, 0x03, 0x04, 0x05};
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right);
        air::Medium medium(4);
        ApConfig c;
        c.auth = ApConfig::Auth::SharedKey;
        c.wep_key = key;
        c.security = air::Security::Wep;
        c.beacon_interval = 1000;
        AccessPoint ap(medium, c);
        ap.set_wep_decrypt([](const Bytes& mpdu, const Bytes& k) { return wvx::crypto::wepDecrypt(mpdu, k); });
        ap.start();
        const air::Mac me{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
        Client sta(medium, me);
        Bytes f1(24, 0);
        f1[0] = 0xB0;
        std::copy(c.bssid.begin(), c.bssid.end(), f1.begin() + 4);
        std::copy(me.begin(), me.end(), f1.begin() + 10);
        std::copy(c.bssid.begin(), c.bssid.end(), f1.begin() + 16);
        Bytes f3 = f1;
        for (uint8_t b : {1, 0, 1, 0, 0, 0}) f1.push_back(b);
        sta.send(f1);
        ASSERT_EQ(sta.got(0xB0).size(), 1u);
        const auto challenge = element(sta.got(0xB0)[0], 30, 16);
        ASSERT_TRUE(challenge.has_value());
        f3[22] = 0x10;
        for (uint8_t b : {1, 0, 3, 0, 0, 0, 16, 128}) f3.push_back(b);
        f3.insert(f3.end(), challenge->begin(), challenge->end());
        const Bytes other{0x05, 0x04, 0x03, 0x02, 0x01};
        sta.send(wvx::crypto::wepEncrypt(f3, right ? key : other, {0x10, 0x20, 0x30}, 0));
        ASSERT_EQ(sta.got(0xB0).size(), 2u);
        const Bytes f4 = sta.got(0xB0)[1];
        EXPECT_EQ(le16(f4, 24), 1);
        EXPECT_EQ(le16(f4, 26), 4);
        EXPECT_EQ(le16(f4, 28), right ? 0 : 15);
        EXPECT_EQ(f4[1] & air::kFcProtected, 0);
        EXPECT_EQ(ap.state(me), right ? State::Authenticated : State::Unauthenticated);
    }
}

// tshark reads the exchange: nothing malformed, the statuses, the AID, the
// deauthentication's reason, an ACK after each frame to a present station
// and the retries of the frames to one that left.
TEST_F(ApReferenceTest, TsharkReadsTheExchange) {
    REQUIRE_TSHARK();
    const std::string path = testing::TempDir() + "apconnect_" + std::to_string(getpid()) + ".pcap";
    const air::Mac me{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        air::Medium medium(6);
        medium.attach_capture(&w);
        ApConfig c;
        c.beacon_interval = 1000;
        c.ht = ApConfig::Ht{};
        AccessPoint ap(medium, c);
        ap.start();
        auto sta = std::make_unique<Client>(medium, me);
        open_and_associate(*sta, c, me, 0x0421);
        sta.reset();  // gone: the deauthentication goes unacknowledged
        ap.deauthenticate(me, air::reason::kLeaving);
        sim::advance(100);
    }
    const auto d = tshark::dissect(path);
    for (const auto& p : d.problems) ADD_FAILURE() << p;
    const auto rows = tshark::fields(path, {"wlan.fc.type_subtype", "wlan.ra", "wlan.fixed.status_code",
                                            "wlan.fixed.aid", "wlan.fixed.reason_code", "wlan.fc.retry", "wlan.seq",
                                            "wlan.ht.capabilities"});
    std::vector<std::string> kinds;
    for (const auto& r : rows) kinds.push_back(r[0]);
    // auth, ACK, auth, ACK; assoc request, ACK, response, ACK; 7 deauthentications.
    const std::vector<std::string> expected{"0x000b", "0x001d", "0x000b", "0x001d", "0x0000", "0x001d",
                                            "0x0001", "0x001d", "0x000c", "0x000c", "0x000c", "0x000c",
                                            "0x000c", "0x000c", "0x000c"};
    ASSERT_EQ(kinds, expected);
    EXPECT_EQ(std::stoi(rows[2][2], nullptr, 0), 0);
    EXPECT_EQ(std::stoi(rows[6][2], nullptr, 0), 0);
    EXPECT_EQ(std::stoi(rows[6][3], nullptr, 0), 1);  // tshark shows the AID without bits 14 and 15
    EXPECT_FALSE(rows[6][7].empty());  // its HT capabilities
    for (size_t i = 8; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::stoi(rows[i][4], nullptr, 0), 3);
        const bool retry = rows[i][5] == "1" || rows[i][5] == "True";  // as tshark's version shows it
        EXPECT_EQ(retry, i > 8);
        EXPECT_EQ(rows[i][6], rows[8][6]);
    }
}

// tshark reads the scheduled-APSD ADDTS (802.11e) and the AP's answer: the
// request's TS Info with APSD and Schedule set; the response's status 0, its
// TSPEC and a Schedule element of 12 bytes (802.11-2016 9.4.2.34: Schedule
// Info 2, Service Start Time 4, Service Interval 4, the interval between schedules 2).
// This tshark wants 14 and flags the element, reading none of its fields: that
// flag is the one problem it finds; the fields are checked in bytes in
// ApAdmission.AScheduledApsdStreamGetsItsSchedule.
TEST_F(ApReferenceTest, TsharkReadsTheScheduleOfAScheduledApsdStream) {
    REQUIRE_TSHARK();
    const std::string path = testing::TempDir() + "apschedule_" + std::to_string(getpid()) + ".pcap";
    const air::Mac me{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        air::Medium medium(6);
        medium.attach_capture(&w);
        ApConfig c;
        c.beacon_interval = 1000;
        c.qos = true;
        c.edca.ac[3].acm = true;
        AccessPoint ap(medium, c);
        ap.start();
        Client sta(medium, me);
        open_and_associate(sta, c, me, 0x0221);  // ESS, short preamble, QoS
        ASSERT_EQ(ap.state(me), State::Associated);
        sim::advance(1500);
        // TSID 9 uplink, EDCA, APSD, UP 6, Schedule; 64 kbit/s of 200 bytes,
        // minimum service interval 20 ms, surplus 0x2631.
        Bytes addts = to_ap(c, me, 0xD0, 0x20);
        for (uint8_t b : {1, 0, 3, 13, 55}) addts.push_back(b);
        Bytes t(55, 0);
        t[0] = 9 << 1 | 0x80;
        t[1] = 0x04 | 6 << 3;
        t[2] = 0x01;
        t[3] = 200;
        t[4] = 0x80;
        t[7] = 0x20;
        t[8] = 0x4E;  // 20000 us
        t[31] = 0x00;
        t[32] = 0xFA;  // 64000 bit/s
        t[51] = 0x31;
        t[52] = 0x26;
        addts.insert(addts.end(), t.begin(), t.end());
        sta.send(addts);
        sim::advance(100);
    }
    const auto d = tshark::dissect(path);
    ASSERT_EQ(d.problems.size(), 1u);
    EXPECT_NE(d.problems[0].find("Tag Length 12 wrong"), std::string::npos) << d.problems[0];
    const auto rows = tshark::fields(path, {"wlan.fixed.action_code", "wlan.ts_info.apsd", "wlan.ts_info.sched",
                                            "wlan.fixed.status_code", "wlan.ts_info.tsid", "wlan.tag.number",
                                            "wlan.tag.length"},
                                     "-Y 'wlan.fixed.category_code == 1'");
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), 7u);
    ASSERT_EQ(rows[1].size(), 7u);
    EXPECT_EQ(std::stoi(rows[0][0], nullptr, 0), 0);  // the request
    EXPECT_EQ(std::stoi(rows[0][1], nullptr, 0), 1);
    EXPECT_EQ(std::stoi(rows[0][2], nullptr, 0), 1);
    EXPECT_EQ(rows[0][5], "13");
    EXPECT_EQ(std::stoi(rows[1][0], nullptr, 0), 1);  // the response
    EXPECT_EQ(std::stoi(rows[1][3], nullptr, 0), 0);
    EXPECT_EQ(std::stoi(rows[1][4], nullptr, 0), 9);
    EXPECT_EQ(rows[1][5], "13,15");
    EXPECT_EQ(rows[1][6], "55,12");
}

}  // namespace
