// The access point's stations as IEEE 802.11-2016 has them: authentication,
// each check of a (re)association in its order, the class of a frame
// against the station's state, data kept and echoed, ACKs SIFS after each
// frame addressed to it, its retries, loss, inactivity and its time line.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "air/accesspoint.h"
#include "air/medium.h"
#include "support/sim_test.h"

namespace {

using air::AccessPoint;
using air::ApConfig;
using Bytes = std::vector<uint8_t>;
using State = AccessPoint::State;

const air::Mac kSta{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
const air::Mac kSta2{0x02, 0x57, 0x56, 0x00, 0x00, 0x02};
const air::Mac kBssid = ApConfig{}.bssid;
const air::Mac kOtherBssid{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
air::Mac mac_at(const Bytes& b, size_t at) {
    air::Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}

Bytes header(uint8_t fc, const air::Mac& from, const air::Mac& bssid = kBssid, uint16_t seq = 1) {
    Bytes f(24, 0);
    f[0] = fc;
    std::copy(bssid.begin(), bssid.end(), f.begin() + 4);
    std::copy(from.begin(), from.end(), f.begin() + 10);
    std::copy(bssid.begin(), bssid.end(), f.begin() + 16);
    f[22] = static_cast<uint8_t>(seq << 4);
    f[23] = static_cast<uint8_t>(seq >> 4);
    return f;
}

Bytes auth(uint16_t algorithm, uint16_t sequence, const air::Mac& from = kSta) {
    Bytes f = header(0xB0, from);
    put16(f, algorithm);
    put16(f, sequence);
    put16(f, 0);
    return f;
}

struct Request {
    uint16_t capability = 0x0421;  // ESS, short preamble, short slot
    uint16_t listen = 10;
    std::string ssid = "wavrex";
    Bytes rates{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
    Bytes extended{0x30, 0x48, 0x60, 0x6C};
    bool reassociation = false;
    Bytes elements;  // after the rates, whole
};

Bytes assoc(const Request& r, const air::Mac& from = kSta) {
    Bytes f = header(r.reassociation ? 0x20 : 0x00, from);
    put16(f, r.capability);
    put16(f, r.listen);
    if (r.reassociation) f.insert(f.end(), kBssid.begin(), kBssid.end());
    f.push_back(0);
    f.push_back(static_cast<uint8_t>(r.ssid.size()));
    f.insert(f.end(), r.ssid.begin(), r.ssid.end());
    f.push_back(1);
    f.push_back(static_cast<uint8_t>(r.rates.size()));
    f.insert(f.end(), r.rates.begin(), r.rates.end());
    if (!r.extended.empty()) {
        f.push_back(50);
        f.push_back(static_cast<uint8_t>(r.extended.size()));
        f.insert(f.end(), r.extended.begin(), r.extended.end());
    }
    f.insert(f.end(), r.elements.begin(), r.elements.end());
    return f;
}

// LLC/SNAP with the local experimental ether type, then the payload.
Bytes data(const air::Mac& from, const air::Mac& to, uint16_t seq, Bytes payload = {1, 2, 3, 4}) {
    Bytes f = header(0x08, from, kBssid, seq);
    f[1] = air::kFcToDs;
    std::copy(to.begin(), to.end(), f.begin() + 16);
    for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5}) f.push_back(b);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The element of a management frame's body from `at` on.
std::optional<Bytes> element(const Bytes& f, size_t at, uint8_t id) {
    for (; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2 + f[at + 1])
        if (f[at] == id) return Bytes(f.begin() + static_cast<long>(at + 2), f.begin() + static_cast<long>(at + 2 + f[at + 1]));
    return std::nullopt;
}

// A station on the air: it sends frames to the AP, hears everything and
// acknowledges what is addressed to it (unless deaf).
struct Client : air::Station {
    air::Medium& medium;
    air::Mac address;
    bool acks = true;
    int64_t ack_shift = 0;  // sim ticks added to the ACK's start (SIFS after the frame)
    std::vector<air::Frame> frames;
    Client(air::Medium& m, air::Mac a) : medium(m), address(a) { medium.join(*this); }
    ~Client() override { medium.leave(*this); }
    void hear(const air::Frame& f) override {
        frames.push_back(f);
        if (acks && air::wants_ack(f.bytes) && mac_at(f.bytes, 4) == address) {
            air::Frame ack = air::ack_for(f, -50, "client");
            const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(ack.time) + ack_shift);
            medium.send_at(at, std::move(ack), this);
        }
    }
    void send(Bytes bytes, uint16_t channel = 6) {
        air::Frame f;
        f.channel = channel;
        f.mhz = air::channel_mhz(true, channel);
        f.rate_500k = 2;  // 1 Mbit/s, the lowest basic rate, as management frames go
        f.bytes = std::move(bytes);
        f.from = "client";
        medium.send(std::move(f), this);
    }
    // Frames of this type and subtype from the AP to it.
    std::vector<air::Frame> got(uint8_t fc) const {
        std::vector<air::Frame> v;
        for (const air::Frame& f : frames)
            if (f.bytes.size() >= 24 && f.bytes[0] == fc && mac_at(f.bytes, 4) == address) v.push_back(f);
        return v;
    }
};

class ApConnectTest : public SimTest {
protected:
    void TearDown() override {
        clients_.clear();
        ap_.reset();
        SimTest::TearDown();
    }
    AccessPoint& start(ApConfig c = {}) {
        c.beacon_interval = 1000;  // beacons out of the way
        ap_ = std::make_unique<AccessPoint>(medium_, std::move(c));
        ap_->start();
        return *ap_;
    }
    Client& client(air::Mac a = kSta) {
        clients_.push_back(std::make_unique<Client>(medium_, a));
        return *clients_.back();
    }
    // Sends and lets the AP answer.
    void exchange(Client& c, Bytes f) {
        c.send(std::move(f));
        sim::advance(30);
    }
    // With the privacy bit when the AP runs privacy.
    void associate(Client& c) {
        Request r;
        if (ap_->config().security != air::Security::Open) r.capability |= 0x0010;
        exchange(c, auth(0, 1, c.address));
        exchange(c, assoc(r, c.address));
        ASSERT_EQ(ap_->state(c.address), State::Associated);
    }

    air::Medium medium_{5};
    std::unique_ptr<AccessPoint> ap_;
    std::vector<std::unique_ptr<Client>> clients_;
};

// ---- authentication ------------------------------------------------------------------

struct AuthCase {
    const char* name;
    ApConfig::Auth accepts;
    uint16_t algorithm, sequence;
    uint16_t status;       // in the answer, whose sequence is the request's + 1
    State after;
};

class Authentication : public ApConnectTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(Authentication, AnsweredWithTheStandardsStatus) {
    const AuthCase& k = GetParam();
    ApConfig c;
    c.auth = k.accepts;
    c.answer_ms = 0;  // at once, once the request and its ACK are over
    start(c);
    Client& sta = client();
    exchange(sta, auth(k.algorithm, k.sequence));
    const auto answers = sta.got(0xB0);
    ASSERT_EQ(answers.size(), 1u);
    const Bytes& r = answers[0].bytes;
    EXPECT_EQ(mac_at(r, 10), kBssid);
    EXPECT_EQ(mac_at(r, 16), kBssid);
    EXPECT_EQ(le16(r, 24), k.algorithm);
    EXPECT_EQ(le16(r, 26), k.sequence + 1);
    EXPECT_EQ(le16(r, 28), k.status);
    EXPECT_EQ(ap_->state(kSta), k.after);
    // The answer follows the ACK to the request, never overlaps it.
    const auto ack = std::find_if(sta.frames.begin(), sta.frames.end(), [](const air::Frame& f) { return air::is_ack_to(f, kSta); });
    ASSERT_NE(ack, sta.frames.end());
    EXPECT_GE(answers[0].time, air::frame_end(*ack));
    // Shared key's frame 2 carries the 128-byte challenge; nothing else does.
    const bool challenge = k.algorithm == 1 && k.sequence == 1 && k.status == 0;
    EXPECT_EQ(r.size(), challenge ? 24u + 6 + 2 + 128 : 30u);
    if (challenge) {
        EXPECT_EQ(element(r, 30, 16).value_or(Bytes{}).size(), air::kChallengeBytes);
    }
}

using A = ApConfig::Auth;
INSTANTIATE_TEST_SUITE_P(
    Cases, Authentication,
    ::testing::Values(AuthCase{"OpenSystem", A::Open, 0, 1, 0, State::Authenticated},
                      AuthCase{"SharedKeyNotConfigured", A::Open, 1, 1, 13, State::Unauthenticated},
                      AuthCase{"UnknownAlgorithm", A::Open, 2, 1, 13, State::Unauthenticated},
                      AuthCase{"OpenBadSequence", A::Open, 0, 3, 14, State::Unauthenticated},
                      AuthCase{"OpenNotAccepted", A::SharedKey, 0, 1, 13, State::Unauthenticated},
                      AuthCase{"SharedKeyChallenge", A::SharedKey, 1, 1, 0, State::Unauthenticated},
                      AuthCase{"SharedKeyUnprotectedFrame3", A::Both, 1, 3, 15, State::Unauthenticated},
                      AuthCase{"SharedKeyBadSequence", A::Both, 1, 2, 14, State::Unauthenticated}),
    [](const auto& i) { return std::string(i.param.name); });

// Frame 3 comes protected; without a cipher to check it (or with the
// wrong key) it fails with 15, and the challenge is spent.
TEST_F(ApConnectTest, SharedKeyFrame3ThatDoesNotDecryptFails) {
    ApConfig c;
    c.auth = A::SharedKey;
    c.wep_key = {1, 2, 3, 4, 5};
    start(c);
    ap_->set_wep_decrypt([](const Bytes&, const Bytes&) { return std::optional<Bytes>{}; });
    Client& sta = client();
    exchange(sta, auth(1, 1));
    Bytes f3 = header(0xB0, kSta, kBssid, 2);
    f3[1] = air::kFcProtected;
    f3.resize(24 + 4 + 6 + 130 + 4, 0x5A);
    exchange(sta, f3);
    const auto answers = sta.got(0xB0);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(le16(answers[1].bytes, 26), 4);
    EXPECT_EQ(le16(answers[1].bytes, 28), 15);
    EXPECT_EQ(ap_->state(kSta), State::Unauthenticated);
}

// A retransmission of a request it took (retry bit, same sequence control)
// is acknowledged but not answered again.
TEST_F(ApConnectTest, ARetransmittedRequestIsAnsweredOnce) {
    start();
    Client& sta = client();
    exchange(sta, auth(0, 1));
    Bytes again = auth(0, 1);
    again[1] |= air::kFcRetry;
    exchange(sta, again);
    EXPECT_EQ(sta.got(0xB0).size(), 1u);
    EXPECT_EQ(ap_->acks_sent(), 2u);
}

// ---- (re)association: each check in its order ------------------------------------------

struct AssocCase {
    const char* name;
    bool authenticate;  // state 2 first, else the request comes from state 1
    Request request;
    ApConfig config;
    int status;  // -1: no response, a deauthentication with reason 6
};

Request with(std::function<void(Request&)> f) {
    Request r;
    f(r);
    return r;
}
ApConfig config(std::function<void(ApConfig&)> f) {
    ApConfig c;
    f(c);
    return c;
}

class Association : public ApConnectTest, public ::testing::WithParamInterface<AssocCase> {};

TEST_P(Association, ChecksInOrder) {
    const AssocCase& k = GetParam();
    start(k.config);
    Client& other = client(kSta2);  // a station associated before, for the limit
    const auto configured = ap_->config().assoc_status;
    ap_->config().assoc_status.reset();
    associate(other);
    ap_->config().assoc_status = configured;
    Client& sta = client();
    if (k.authenticate) exchange(sta, auth(0, 1));
    exchange(sta, assoc(k.request));
    const uint8_t response = k.request.reassociation ? 0x30 : 0x10;
    if (k.status < 0) {
        EXPECT_TRUE(sta.got(response).empty());
        const auto deauth = sta.got(0xC0);
        ASSERT_EQ(deauth.size(), 1u);
        EXPECT_EQ(le16(deauth[0].bytes, 24), 6);
        return;
    }
    const auto answers = sta.got(response);
    ASSERT_EQ(answers.size(), 1u);
    const Bytes& r = answers[0].bytes;
    EXPECT_EQ(le16(r, 24) & 0x0001, 1);  // ESS
    EXPECT_EQ(le16(r, 26), k.status);
    if (k.status == 0) {
        EXPECT_EQ(le16(r, 28), 0xC002);  // the second station: AID 2, bits 14 and 15 set
        EXPECT_EQ(ap_->aid(kSta), 2);
        EXPECT_EQ(element(r, 30, 1), Bytes(k.config.rates.begin(), k.config.rates.begin() + 8));
        EXPECT_EQ(element(r, 30, 50), Bytes(k.config.rates.begin() + 8, k.config.rates.end()));
        EXPECT_EQ(element(r, 30, 45).has_value(), k.config.ht.has_value());
        EXPECT_EQ(element(r, 30, 61).has_value(), k.config.ht.has_value());
        EXPECT_EQ(ap_->state(kSta), State::Associated);
    } else {
        EXPECT_EQ(le16(r, 28), 0);
        EXPECT_EQ(ap_->state(kSta), State::Authenticated);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Association,
    ::testing::Values(
        AssocCase{"Accepted", true, {}, {}, 0},
        AssocCase{"Reassociation", true, with([](Request& r) { r.reassociation = true; }), {}, 0},
        AssocCase{"WithHt", true, {}, config([](ApConfig& c) { c.ht = ApConfig::Ht{}; }), 0},
        // Class 2 from state 1 comes first, whatever else is wrong.
        AssocCase{"NotAuthenticated", false, with([](Request& r) { r.ssid = "other"; }), {}, -1},
        AssocCase{"OtherSsid", true, with([](Request& r) { r.ssid = "other"; r.capability = 0; }), {}, 1},
        AssocCase{"EssBitClear", true, with([](Request& r) { r.capability = 0x0002; r.rates = {0x0C}; }), {}, 10},
        AssocCase{"BasicRateMissing", true,
                  with([](Request& r) { r.rates = {0x02, 0x04, 0x0B}; r.extended = {}; r.listen = 500; }),
                  config([](ApConfig& c) { c.listen_interval_max = 20; }), 18},
        AssocCase{"ListenIntervalTooLarge", true, with([](Request& r) { r.listen = 21; }),
                  config([](ApConfig& c) { c.listen_interval_max = 20; c.max_stations = 1; }), 51},
        AssocCase{"Full", true, {}, config([](ApConfig& c) { c.max_stations = 1; c.assoc_status = 12; }), 17},
        AssocCase{"ConfiguredStatus", true, {}, config([](ApConfig& c) { c.assoc_status = 17; }), 17},
        // The capability bits against the AP's own configuration.
        AssocCase{"PrivacyMissing", true, {}, config([](ApConfig& c) { c.security = air::Security::Wep; }), 10},
        AssocCase{"PrivacyOnAnOpenBss", true, with([](Request& r) { r.capability = 0x0431; }), {}, 10},
        AssocCase{"PrivacyMatching", true, with([](Request& r) { r.capability = 0x0431; }),
                  config([](ApConfig& c) { c.security = air::Security::Wep; }), 0},
        AssocCase{"LongPreambleInAShortPreambleBss", true, with([](Request& r) { r.capability = 0x0401; }),
                  config([](ApConfig& c) { c.short_preamble_only = true; }), 10},
        AssocCase{"LongSlotInAShortSlotBss", true, with([](Request& r) { r.capability = 0x0021; }),
                  config([](ApConfig& c) { c.short_slot_only = true; }), 10},
        AssocCase{"LongPreambleWhereAllowed", true, with([](Request& r) { r.capability = 0x0001; }), {}, 0}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- the ESS: a reassociation elsewhere ends the association it names ------------------

TEST_F(ApConnectTest, AReassociationElsewhereInTheEssEndsTheOldAssociation) {
    start();
    ApConfig c;
    c.bssid = kOtherBssid;
    c.beacon_interval = 1000;
    AccessPoint second(medium_, c);
    second.start();
    Client& sta = client();
    associate(sta);
    // To the second AP, naming a Current AP.
    auto to_second = [](Bytes f) {
        std::copy(kOtherBssid.begin(), kOtherBssid.end(), f.begin() + 4);
        std::copy(kOtherBssid.begin(), kOtherBssid.end(), f.begin() + 16);
        return f;
    };
    auto reassociate = [&](const air::Mac& current) {
        Request r;
        r.reassociation = true;
        Bytes f = to_second(assoc(r));
        std::copy(current.begin(), current.end(), f.begin() + 28);
        exchange(sta, f);
    };
    exchange(sta, to_second(auth(0, 1)));
    // A Current AP the DS does not know: the first AP keeps the station.
    reassociate({0x02, 0x00, 0x00, 0x00, 0x00, 0x09});
    ASSERT_EQ(second.state(kSta), State::Associated);
    EXPECT_EQ(ap_->state(kSta), State::Associated);
    // Naming the first AP: its association ends, with no frame to the station.
    reassociate(kBssid);
    EXPECT_EQ(second.state(kSta), State::Associated);
    EXPECT_EQ(ap_->state(kSta), State::Unauthenticated);
    EXPECT_TRUE(sta.got(0xA0).empty());
    EXPECT_TRUE(sta.got(0xC0).empty());
    // Data to the first AP afterwards is class 3 from state 1: deauthentication, reason 7.
    exchange(sta, data(kSta, kSta2, 9));
    const auto deauth = sta.got(0xC0);
    ASSERT_EQ(deauth.size(), 1u);
    EXPECT_EQ(mac_at(deauth[0].bytes, 10), kBssid);
    EXPECT_EQ(le16(deauth[0].bytes, 24), 7);
    EXPECT_EQ(second.state(kSta), State::Associated);
    second.stop();
}

// ---- the class of a frame against the station's state --------------------------------

struct ClassCase {
    const char* name;
    int steps;  // 0: state 1, 1: authenticated, 2: associated
    uint8_t fc;
    uint8_t answer;   // the frame the AP answers with (0: none)
    uint16_t reason;
    State after;
};

class FrameClass : public ApConnectTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(FrameClass, AnsweredAsTheStateAsks) {
    const ClassCase& k = GetParam();
    start();
    Client& sta = client();
    if (k.steps >= 1) exchange(sta, auth(0, 1));
    if (k.steps >= 2) exchange(sta, assoc(Request{}));
    Bytes f = k.fc == 0x08 ? data(kSta, kSta2, 7) : header(k.fc, kSta, kBssid, 7);
    if (k.fc == 0xA0 || k.fc == 0xC0) put16(f, 8);
    if (k.fc == 0xD0) f.insert(f.end(), {0x03, 0x00, 0x01, 0x00, 0x00});  // an ADDBA request's start
    exchange(sta, f);
    std::vector<air::Frame> answers;
    for (uint8_t fc : {0xA0, 0xC0})
        for (const air::Frame& a : sta.got(fc)) answers.push_back(a);
    if (k.answer == 0) {
        EXPECT_TRUE(answers.empty());
    } else {
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].bytes[0], k.answer);
        EXPECT_EQ(le16(answers[0].bytes, 24), k.reason);
    }
    EXPECT_EQ(ap_->state(kSta), k.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameClass,
    ::testing::Values(ClassCase{"DataFromState1", 0, 0x08, 0xC0, 7, State::Unauthenticated},
                      ClassCase{"DataFromState2", 1, 0x08, 0xA0, 7, State::Authenticated},
                      ClassCase{"DataFromState3", 2, 0x08, 0, 0, State::Associated},
                      ClassCase{"ActionFromState1", 0, 0xD0, 0xC0, 7, State::Unauthenticated},
                      ClassCase{"ActionFromState2", 1, 0xD0, 0xA0, 7, State::Authenticated},
                      ClassCase{"DisassociationFromState1", 0, 0xA0, 0xC0, 6, State::Unauthenticated},
                      ClassCase{"DisassociationFromState3", 2, 0xA0, 0, 0, State::Authenticated},
                      ClassCase{"DeauthenticationFromState3", 2, 0xC0, 0, 0, State::Unauthenticated}),
    [](const auto& i) { return std::string(i.param.name); });

// Frames for another BSS, to another receiver or from a group address change nothing.
TEST_F(ApConnectTest, OtherBssFramesAreIgnored) {
    start();
    Client& sta = client();
    Bytes f = auth(0, 1);
    std::copy(kOtherBssid.begin(), kOtherBssid.end(), f.begin() + 16);
    exchange(sta, f);
    exchange(sta, header(0xB0, kSta, kOtherBssid));
    const air::Mac group{0x03, 0x57, 0x56, 0x00, 0x00, 0x01};
    exchange(sta, auth(0, 1, group));  // no station sends from a group address
    EXPECT_TRUE(sta.got(0xB0).empty());
    EXPECT_EQ(ap_->state(group), State::Unauthenticated);
    EXPECT_EQ(ap_->state(kSta), State::Unauthenticated);
}

// An associated station's MSDUs are kept; with echo each comes back
// From-DS, from the destination it was sent to, under the AP's own
// sequence numbers (not the station's).
TEST_F(ApConnectTest, DataIsKeptAndEchoedFromTheDs) {
    ApConfig c;
    c.echo = true;
    start(c);
    Client& sta = client();
    associate(sta);
    const uint16_t last = static_cast<uint16_t>(le16(sta.got(0x10).back().bytes, 22) >> 4);
    const air::Mac peer{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    exchange(sta, data(kSta, peer, 100, {9, 8, 7}));
    Bytes dup = data(kSta, peer, 100, {9, 8, 7});
    dup[1] |= air::kFcRetry;
    exchange(sta, dup);  // a retransmission: kept once
    ASSERT_EQ(ap_->msdus().size(), 1u);
    EXPECT_EQ(ap_->msdus()[0].source, kSta);
    EXPECT_EQ(ap_->msdus()[0].destination, peer);
    const auto echoes = sta.got(0x08);
    ASSERT_EQ(echoes.size(), 1u);
    const Bytes& e = echoes[0].bytes;
    EXPECT_EQ(e[1] & 0x03, air::kFcFromDs);
    EXPECT_EQ(mac_at(e, 10), kBssid);
    EXPECT_EQ(mac_at(e, 16), peer);
    EXPECT_EQ(le16(e, 22) >> 4, (last + 1) & 0xFFF);
    EXPECT_EQ(Bytes(e.begin() + 24, e.end()), Bytes(ap_->msdus()[0].body));
}

// ---- ACKs, retries, loss ------------------------------------------------------------

// An ACK to the transmitter SIFS after the frame's end, at the control
// response rate; none for a group frame, none when its MAC is silent.
TEST_F(ApConnectTest, AcknowledgesSifsAfterTheFrame) {
    for (const bool band24 : {true, false}) {
        ApConfig c;
        c.band24 = band24;
        c.channel = band24 ? 6 : 36;
        c.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
        start(c);
        Client& sta = client();
        air::Frame f;
        f.channel = c.channel;
        f.band24 = band24;
        f.mhz = air::channel_mhz(band24, c.channel);
        f.rate_500k = 108;  // 54 Mbit/s
        f.bytes = auth(0, 1);
        const uint64_t sent = sim::now();
        medium_.send(f, &sta);
        sim::advance(1);
        std::vector<air::Frame> acks;
        for (const air::Frame& a : sta.frames)
            if (air::is_ack_to(a, kSta)) acks.push_back(a);
        ASSERT_EQ(acks.size(), 1u);
        const uint64_t end = sent + 10ull * air::airtime_us(108, f.bytes.size() + 4);
        EXPECT_EQ(acks[0].time, end + (band24 ? 100u : 160u));
        EXPECT_EQ(acks[0].rate_500k, 48);  // 24 Mbit/s, the highest mandatory rate not above 54
        EXPECT_EQ(acks[0].bytes.size(), air::kAckFrameBytes);
        clients_.clear();
        ap_.reset();
        medium_.clear_log();
    }
    ApConfig c;
    c.silent.ack = true;
    start(c);
    Client& sta = client();
    exchange(sta, auth(0, 1));
    Bytes group = header(0xD0, kSta, kBssid);
    std::fill(group.begin() + 4, group.begin() + 10, 0xFF);
    exchange(sta, group);
    for (const air::Frame& a : sta.frames) EXPECT_NE(a.bytes[0], air::kFcAck);
    EXPECT_EQ(sta.got(0xB0).size(), 1u);  // answered all the same
}

// A frame the station does not acknowledge goes 7 times in all, the retry
// bit from the second on, the same sequence control; then it is given up.
TEST_F(ApConnectTest, UnacknowledgedFramesAreRetried) {
    start();
    Client& sta = client();
    sta.acks = false;
    exchange(sta, auth(0, 1));
    const auto answers = sta.got(0xB0);
    ASSERT_EQ(answers.size(), air::kApAttempts);
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ((answers[i].bytes[1] & air::kFcRetry) != 0, i > 0) << i;
        EXPECT_EQ(le16(answers[i].bytes, 22), le16(answers[0].bytes, 22));
        if (i > 0) {
            EXPECT_GT(answers[i].time, answers[i - 1].time);
        }
    }
    EXPECT_EQ(ap_->failed_frames(), 1u);
    // An acknowledged frame goes once.
    sta.acks = true;
    sta.frames.clear();
    exchange(sta, auth(0, 1));
    EXPECT_EQ(sta.got(0xB0).size(), 1u);
    EXPECT_EQ(ap_->failed_frames(), 1u);
}

// An ACK counts only when it starts between SIFS and the ACK timeout after
// the frame's end (OFDM: SIFS 10 us at 2.4 GHz, a 9 us slot, aRxPHYStartDelay
// 25 us): one too early or too late leaves the frame to its retries.
TEST_F(ApConnectTest, AnAckCountsOnlyWithinItsWindow) {
    struct Case {
        const char* name;
        int64_t start_us;  // after the frame's end
        bool taken;
    };
    const Case cases[] = {{"before SIFS", 5, false},
                          {"at SIFS", 10, true},
                          {"late in the window", 42, true},
                          {"after the timeout", 50, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ApConfig c;
        c.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};  // OFDM only
        start(c);
        Client& sta = client();
        sta.ack_shift = 10 * (k.start_us - 10);
        exchange(sta, auth(0, 1));
        EXPECT_EQ(sta.got(0xB0).size(), k.taken ? 1u : air::kApAttempts);
        EXPECT_EQ(ap_->failed_frames(), k.taken ? 0u : 1u);
        clients_.clear();
        ap_.reset();
        medium_.clear_log();
    }
}

// Loss both ways, drawn from the medium's seed: the same seed loses the
// same frames; what is lost is on the log but nobody hears it, and the
// retries carry the exchange through.
TEST_F(ApConnectTest, SeededLossBothWays) {
    const auto run = [&](uint64_t seed) {
        air::Medium m(seed);
        ApConfig c;
        c.loss = 40;
        c.beacon_interval = 1000;
        AccessPoint ap(m, c);
        ap.start();
        Client sta(m, kSta);
        std::vector<bool> lost;
        for (uint16_t i = 0; i < 12; ++i) {
            Bytes f = auth(0, 1);
            f[22] = static_cast<uint8_t>(i << 4);
            sta.send(f);
            sim::advance(30);
        }
        size_t fromStation = 0;
        for (const air::Frame& f : m.log()) {
            lost.push_back(f.lost);
            if (f.from == "client") ++fromStation;
        }
        EXPECT_GT(std::count(lost.begin(), lost.end(), true), 0);  // some of the AP's frames
        EXPECT_LT(ap.heard().size(), fromStation);                 // some of the station's
        EXPECT_GT(ap.state(kSta), State::Unauthenticated);         // and yet it got through
        return lost;
    };
    const auto first = run(7);
    EXPECT_EQ(run(7), first);
    EXPECT_NE(run(8), first);
}

// ---- inactivity and the time line ----------------------------------------------------

TEST_F(ApConnectTest, SilentStationsAreDeauthenticatedForInactivity) {
    ApConfig c;
    c.inactivity_s = 2;
    start(c);
    Client& quiet = client();
    Client& talker = client(kSta2);
    associate(quiet);
    associate(talker);
    const uint64_t t0 = sim::now();
    sim::advance(1500);
    exchange(talker, data(kSta2, kSta, 3));
    sim::advance(600);
    ASSERT_EQ(quiet.got(0xC0).size(), 1u);
    EXPECT_EQ(le16(quiet.got(0xC0)[0].bytes, 24), 4);
    EXPECT_LE(quiet.got(0xC0)[0].time - t0, 2000u * 10000);
    EXPECT_EQ(ap_->state(kSta), State::Unauthenticated);
    EXPECT_EQ(ap_->state(kSta2), State::Associated);
    sim::advance(2000);
    EXPECT_EQ(ap_->state(kSta2), State::Unauthenticated);
}

TEST_F(ApConnectTest, TheTimeLineScriptsWhatTheApDoes) {
    using K = ApConfig::Event::Kind;
    ApConfig c;
    c.beacon_interval = 100;
    auto event = [](uint64_t at, K kind) {
        ApConfig::Event e;
        e.at_ms = at;
        e.kind = kind;
        return e;
    };
    ApConfig::Event disassoc = event(200, K::Disassociate);
    disassoc.reason = 8;
    ApConfig::Event deauth = event(300, K::Deauthenticate);
    ApConfig::Event beaconsOff = event(400, K::Beacons), beaconsOn = event(700, K::Beacons);
    beaconsOff.on = false;
    ApConfig::Event level = event(800, K::Level);
    level.dbm = -70;
    ApConfig::Event gone = event(900, K::Presence), back = event(1200, K::Presence);
    gone.on = false;
    c.timeline = {disassoc, deauth, beaconsOff, beaconsOn, level, gone, back};
    ap_ = std::make_unique<AccessPoint>(medium_, c);
    ap_->start();
    Client& sta = client();
    associate(sta);
    sim::advance(250 - sim::now_ms());
    EXPECT_EQ(ap_->state(kSta), State::Authenticated);
    ASSERT_EQ(sta.got(0xA0).size(), 1u);
    EXPECT_EQ(le16(sta.got(0xA0)[0].bytes, 24), 8);
    sim::advance(100);
    ASSERT_EQ(sta.got(0xC0).size(), 1u);
    EXPECT_EQ(le16(sta.got(0xC0)[0].bytes, 24), 3);
    const auto beacons = [&](uint64_t from_ms, uint64_t to_ms) {
        size_t n = 0;
        for (const air::Frame& f : sta.frames)
            if (f.bytes[0] == 0x80 && f.time >= from_ms * 10000 && f.time < to_ms * 10000) ++n;
        return n;
    };
    sim::advance(1400 - sim::now_ms());
    EXPECT_EQ(beacons(400, 700), 0u);
    EXPECT_GT(beacons(700, 900), 0u);
    EXPECT_EQ(beacons(900, 1200), 0u);
    EXPECT_GT(beacons(1200, 1400), 0u);
    for (const air::Frame& f : sta.frames)
        if (f.bytes[0] == 0x80) {
            EXPECT_EQ(f.dbm, f.time >= 800 * 10000 ? -70 : -50);
        }
    // Away, it hears and acknowledges nothing.
    const unsigned acks = ap_->acks_sent();
    ap_->config().timeline.clear();
    ApConfig::Event away = event(0, K::Presence);
    away.on = false;
    ap_->config().timeline = {away};
    ap_->start();
    sim::advance(1);
    exchange(sta, auth(0, 1));
    EXPECT_EQ(ap_->acks_sent(), acks);
    EXPECT_EQ(ap_->state(kSta), State::Unauthenticated);
}

// An AP that appears later is silent and deaf before; a fade takes the level
// down step by step to where it ends.
TEST_F(ApConnectTest, AnApAppearsAtItsTimeAndItsLevelFades) {
    using K = ApConfig::Event::Kind;
    ApConfig c;
    ApConfig::Event appear, fade;
    appear.at_ms = 500;
    appear.kind = K::Appear;
    fade.at_ms = 1000;
    fade.kind = K::Fade;
    fade.dbm = -80;
    fade.over_ms = 1000;
    c.timeline = {appear, fade};
    ap_ = std::make_unique<AccessPoint>(medium_, c);
    ap_->start();
    Client& sta = client();
    sim::advance(400);
    exchange(sta, auth(0, 1));
    EXPECT_EQ(ap_->state(kSta), State::Unauthenticated);  // not there yet: no answer, no ACK
    EXPECT_EQ(ap_->acks_sent(), 0u);
    sim::advance(2500 - sim::now_ms());
    int last = 0;
    std::vector<int> levels;
    for (const air::Frame& f : sta.frames) {
        if (f.bytes[0] != 0x80) continue;
        EXPECT_GE(f.time, 500u * 10000) << "a beacon before the AP appeared";
        if (f.time < 1000 * 10000) {
            EXPECT_EQ(f.dbm, -50);
        }
        if (f.time >= 2000 * 10000) {
            EXPECT_EQ(f.dbm, -80);
        }
        if (f.time >= 1000 * 10000 && f.time < 2000 * 10000) levels.push_back(f.dbm);
        last = f.dbm;
    }
    EXPECT_EQ(last, -80);
    ASSERT_GE(levels.size(), 8u);  // a beacon every 100 TU through the fade
    EXPECT_TRUE(std::is_sorted(levels.rbegin(), levels.rend())) << "the level only falls";
    EXPECT_GT(levels.front(), -60);
    EXPECT_LT(levels.back(), -70);
    exchange(sta, auth(0, 1));
    EXPECT_EQ(ap_->state(kSta), State::Authenticated);  // there now
}

}  // namespace

namespace {

// The BSS load element (id 11) of a beacon: stations, utilisation.
std::pair<uint16_t, uint8_t> bss_load_of(const Bytes& beacon) {
    for (size_t at = 36; at + 2 <= beacon.size(); at += 2u + beacon[at + 1]) {
        if (beacon[at] == 11 && beacon[at + 1] >= 5 && at + 7 <= beacon.size())
            return {le16(beacon, at + 2), beacon[at + 4]};
    }
    ADD_FAILURE() << "no BSS load element";
    return {0, 0};
}

// As a real AP keeps it: the stations associated at each beacon and the
// share of the interval before it that the channel was busy (255 = all).
TEST_F(ApConnectTest, TheBssLoadFollowsTheStationsAndTheBusyMedium) {
    ApConfig c;
    c.qos = true;
    c.bss_load.stations = 7;  // not taken: the AP counts its own
    start(c);
    Client& sta = client();
    const uint64_t interval = 1000ull * 1024 * 10;  // simulated ticks of a 1000-TU interval
    sim::advance(1100);
    associate(sta);
    // 50 frames of 8 ms each on the channel (another BSS's, 1000 bytes at 1 Mbit/s), then a quiet interval.
    const uint64_t first = (sim::now() / interval + 1) * interval;
    for (int i = 0; i < 50; ++i) {
        air::Frame f;
        f.channel = 6;
        f.mhz = air::channel_mhz(true, 6);
        f.rate_500k = 2;
        f.bytes = header(0x08, kSta2, kOtherBssid);
        f.bytes.resize(996, 0);
        f.from = "neighbour";
        medium_.send_at(first + 10000ull * (20 * i + 10), std::move(f), nullptr);
    }
    sim::advance(3 * 1024 + 100);
    std::vector<std::pair<uint16_t, uint8_t>> loads;
    for (const air::Frame& f : sta.frames)
        if (f.bytes.size() > 36 && f.bytes[0] == 0x80) loads.push_back(bss_load_of(f.bytes));
    ASSERT_GE(loads.size(), 4u);
    EXPECT_EQ(loads[0], (std::pair<uint16_t, uint8_t>{0, 0}));  // nothing associated, nothing sent yet
    const auto busy = loads[loads.size() - 2], quiet = loads.back();
    EXPECT_EQ(busy.first, 1u);
    // 50 × 8.192 ms of 1024 ms (and the last beacon, about a millisecond): 102 of 255.
    EXPECT_GE(busy.second, 100u);
    EXPECT_LE(busy.second, 104u);
    EXPECT_EQ(quiet.first, 1u);
    EXPECT_LE(quiet.second, 2u);  // the last beacon alone
}

// ---- traffic-stream admission ------------------------------------------------------------

// A TSPEC body: TSID, direction, EDCA, UP; 64 kbit/s of 200-byte packets, surplus 0x2631.
Bytes tspec_body(uint8_t tsid, uint8_t direction, uint8_t up, uint32_t mean = 64000) {
    Bytes t(55, 0);
    const uint16_t info = static_cast<uint16_t>(tsid << 1 | direction << 5 | 1 << 7 | up << 11);
    t[0] = static_cast<uint8_t>(info);
    t[1] = static_cast<uint8_t>(info >> 8);
    t[3] = 200;
    t[4] = 0x80;
    for (int i = 0; i < 4; ++i) t[31 + i] = static_cast<uint8_t>(mean >> (8 * i));
    t[51] = 0x31;
    t[52] = 0x26;
    return t;
}
// The same with its nominal MSDU size and mean data rate as given.
Bytes sized(Bytes t, uint16_t nominal, uint32_t mean) {
    t[3] = static_cast<uint8_t>(nominal);
    t[4] = static_cast<uint8_t>(nominal >> 8 | (nominal != 0 ? 0x80 : 0));
    for (int i = 0; i < 4; ++i) t[31 + i] = static_cast<uint8_t>(mean >> (8 * i));
    return t;
}
uint8_t direction_of_body(const Bytes& t) { return static_cast<uint8_t>(t[0] >> 5 & 0x03); }
uint32_t le32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24);
}
const Bytes kWmmHead{0x00, 0x50, 0xF2, 0x02};

enum class Form { Tge, Wmm, WmmSa };
// The ADDTS request's body in each form: 802.11e (category 1, the TSPEC
// element), WMM (category 17, token, status 0, the WMM TSPEC element) and
// WMM-SA (category 1, every element a WMM one: subtype 2 the TSPEC).
Bytes addts(Form form, const Bytes& tspec, uint8_t token = 7) {
    Bytes f = header(0xD0, kSta);
    f.push_back(form == Form::Wmm ? 17 : 1);
    f.push_back(0);
    f.push_back(token);
    if (form == Form::Wmm) f.push_back(0);
    if (form == Form::Tge) {
        f.insert(f.end(), {13, 55});
    } else {
        f.insert(f.end(), {221, 61});
        f.insert(f.end(), kWmmHead.begin(), kWmmHead.end());
        f.insert(f.end(), {2, 1});
    }
    f.insert(f.end(), tspec.begin(), tspec.end());
    return f;
}

class ApAdmission : public ApConnectTest {
protected:
    Client* sta = nullptr;
    // The AP speaks 802.11e and WMM; the station associates as a QoS station
    // (QoS capability and the WMM information element), unless `qos` is false.
    void open(ApConfig c, bool qos = true) {
        c.answer_ms = 0;
        c.qos = c.wmm = true;
        c.edca.ac[2].acm = c.edca.ac[3].acm = true;
        start(c);
        sta = &client();
        Request r;
        if (qos) {
            r.capability |= 0x0200;
            r.elements = {221, 7, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00};
        }
        exchange(*sta, auth(0, 1, sta->address));
        exchange(*sta, assoc(r, sta->address));
        ASSERT_EQ(ap_->state(sta->address), State::Associated);
        ASSERT_EQ(ap_->qos_station(sta->address), qos);
    }
    // The AP's answer to a request (the body after the 24-byte header).
    Bytes ask(Bytes request) {
        const size_t before = sta->got(0xD0).size();
        exchange(*sta, std::move(request));
        const auto got = sta->got(0xD0);
        if (got.size() == before) return {};
        return Bytes(got.back().bytes.begin() + 24, got.back().bytes.end());
    }
};

// The medium time the standard's way: 40 packets/s x (230 bytes at 6 Mbit/s,
// 332 us + SIFS + an ACK of 44 us) x 9777/8192 = 18713 us/s: 585 x 32 us.
TEST_F(ApAdmission, EachFormAnsweredInItsOwnWithTheMediumTime) {
    open({});
    struct Case {
        Form form;
        uint8_t tsid;
        uint8_t category;
        size_t tspecAt;  // in the answer's body
    };
    const Case cases[] = {{Form::Tge, 9, 1, 7}, {Form::Wmm, 6, 17, 12}, {Form::WmmSa, 10, 1, 13}};
    for (const Case& k : cases) {
        const Bytes a = ask(addts(k.form, tspec_body(k.tsid, 0, 6)));
        ASSERT_GE(a.size(), k.tspecAt + 55) << k.tsid;
        EXPECT_EQ(a[0], k.category);
        EXPECT_EQ(a[1], 1);  // ADDTS response
        EXPECT_EQ(a[2], 7);  // the request's token
        if (k.form == Form::Wmm) {
            EXPECT_EQ(a[3], 0);
            EXPECT_EQ(Bytes(a.begin() + 6, a.begin() + 12), (Bytes{0x00, 0x50, 0xF2, 0x02, 2, 1}));
        } else {
            EXPECT_EQ(le16(a, 3), 0);
            if (k.form == Form::Tge) {
                EXPECT_EQ(Bytes(a.begin() + 5, a.begin() + 7), (Bytes{13, 55}));
            } else {
                EXPECT_EQ(Bytes(a.begin() + 5, a.begin() + 13), (Bytes{221, 61, 0x00, 0x50, 0xF2, 0x02, 2, 1}));
            }
        }
        EXPECT_EQ(a[k.tspecAt] >> 1 & 0x0F, k.tsid);
        EXPECT_EQ(le16(a, k.tspecAt + 53), 585);
    }
    ASSERT_EQ(ap_->streams().size(), 3u);
    EXPECT_EQ(ap_->streams()[1].format, AccessPoint::TsFormat::Wmm);
    EXPECT_EQ(ap_->streams()[2].format, AccessPoint::TsFormat::WmmSa);
}

// What it refuses and how: by the form's status (WMM: 1 invalid, 3 refused).
TEST_F(ApAdmission, RefusalsDelaysAndSuggestions) {
    struct Case {
        const char* name;
        Form form;
        Bytes tspec;
        uint32_t budget;  // VO's
        std::vector<uint16_t> script;
        uint16_t status;  // 802.11e and WMM-SA: the code; WMM: the byte
    };
    const Case cases[] = {
        {"TSID 7 in 802.11e", Form::Tge, tspec_body(7, 0, 6), 31250, {}, 38},
        {"TSID 9 in WMM", Form::Wmm, tspec_body(9, 0, 6), 31250, {}, 1},
        {"a direct link's stream, admitted", Form::Tge, tspec_body(9, 2, 6), 31250, {}, 0},
        {"no nominal MSDU size under admission control", Form::Tge, sized(tspec_body(9, 0, 6), 0, 64000), 31250,
         {}, 38},
        {"no mean data rate under admission control, WMM", Form::Wmm, sized(tspec_body(6, 0, 6), 200, 0), 31250, {},
         1},
        {"no sizes where no admission control applies", Form::Tge, sized(tspec_body(9, 0, 0), 0, 0), 0, {}, 0},
        // 585 units one way: a bidirectional stream needs 1170.
        {"bidirectional, charged both ways", Form::Tge, tspec_body(9, 3, 6), 1000, {}, 39},
        {"bidirectional within the budget", Form::Tge, tspec_body(9, 3, 6), 1170, {}, 0},
        {"no time left", Form::Tge, tspec_body(9, 0, 6), 0, {}, 37},
        {"no time left, WMM", Form::Wmm, tspec_body(6, 0, 6), 0, {}, 3},
        {"half the time", Form::WmmSa, tspec_body(9, 0, 6), 300, {}, 39},
        {"scripted delay", Form::Tge, tspec_body(9, 0, 6), 31250, {47}, 47},
        {"scripted refusal", Form::WmmSa, tspec_body(9, 0, 6), 31250, {37}, 37},
        {"VI within its budget, VO without", Form::Tge, tspec_body(9, 0, 5), 0, {}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        clients_.clear();
        ap_.reset();
        ApConfig c;
        c.admission.budget[3] = k.budget;
        c.admission.budget[2] = 31250;
        c.admission.script = k.script;
        open(c);
        const Bytes a = ask(addts(k.form, k.tspec));
        ASSERT_GE(a.size(), 5u);
        EXPECT_EQ(k.form == Form::Wmm ? a[3] : le16(a, 3), k.status);
        EXPECT_EQ(ap_->streams().size(), k.status == 0 ? 1u : 0u);
        if (k.status == 47) {
            // The TS delay element (300 TU) before the TSPEC.
            EXPECT_EQ(Bytes(a.begin() + 5, a.begin() + 7), (Bytes{43, 4}));
            EXPECT_EQ(le32(a, 7), 300u);
        }
        if (k.status == 39 && k.form == Form::WmmSa) {
            // The suggestion fits the 300 units left: a lower mean rate.
            const size_t t = 13;
            EXPECT_LE(le16(a, t + 53), 300);
            EXPECT_GT(le16(a, t + 53), 250);
            EXPECT_LT(le32(a, t + 31), 64000u);
        }
        if (k.status == 0 && direction_of_body(k.tspec) == 3) {
            EXPECT_EQ(ap_->streams()[0].medium, 1170);
        }
    }
}

// A station associated without QoS or WMM gets no stream, in any form.
TEST_F(ApAdmission, AStationWithoutQosIsRefused) {
    open({}, false);
    for (Form form : {Form::Tge, Form::Wmm, Form::WmmSa}) {
        const Bytes a = ask(addts(form, tspec_body(form == Form::Wmm ? 6 : 9, 0, 6)));
        ASSERT_GE(a.size(), 5u);
        EXPECT_EQ(form == Form::Wmm ? a[3] : le16(a, 3), form == Form::Wmm ? 3 : 37);
    }
    EXPECT_TRUE(ap_->streams().empty());
}

// A scheduled-APSD stream (APSD and Schedule set) is admitted with a
// Schedule element after the TSPEC, in the request's form: its TSID and
// direction, the first service period at the next TBTT, the minimum service
// interval, a beacon interval to check conformance. APSD alone asks for no
// schedule; WMM has no Schedule element.
TEST_F(ApAdmission, AScheduledApsdStreamGetsItsSchedule) {
    struct Case {
        const char* name;
        Form form;
        uint8_t tsid;
        bool apsd, schedule;
        Bytes head;  // the element's header (none: no schedule)
    };
    const Case cases[] = {
        {"802.11e", Form::Tge, 9, true, true, {15, 12}},
        {"WMM-SA", Form::WmmSa, 10, true, true, {221, 18, 0x00, 0x50, 0xF2, 0x02, 9, 1}},
        {"APSD alone", Form::Tge, 11, true, false, {}},
        {"Schedule alone", Form::Tge, 12, false, true, {}},
        {"WMM", Form::Wmm, 6, true, true, {}},
    };
    open({});
    sim::advance(1500);  // the TSF past its first beacon interval
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Bytes t = tspec_body(k.tsid, 1, 6);
        if (k.apsd) t[1] |= 0x04;
        if (k.schedule) t[2] |= 0x01;
        for (int i = 0; i < 4; ++i) t[7 + i] = static_cast<uint8_t>(20000 >> (8 * i));  // minimum service interval
        const uint64_t tsf = ap_->tsf();
        const Bytes a = ask(addts(k.form, t));
        const size_t at = k.form == Form::Wmm ? 12 + 55 : k.form == Form::Tge ? 7 + 55 : 13 + 55;
        ASSERT_GE(a.size(), at);
        EXPECT_EQ(k.form == Form::Wmm ? a[3] : le16(a, 3), 0);
        // What follows the TSPEC: the schedule (when asked for), then the metrics element or nothing.
        if (k.head.empty()) {
            EXPECT_TRUE(a.size() == at || (a[at] == 221 && a[at + 2] == 0x00 && a[at + 3] == 0x40)) << a.size();
            continue;
        }
        ASSERT_EQ(a.size(), at + k.head.size() + 12);
        EXPECT_EQ(Bytes(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at + k.head.size())), k.head);
        const size_t b = at + k.head.size();
        EXPECT_EQ(le16(a, b), k.tsid << 1 | 1 << 5);
        const uint32_t interval = 1000 * 1024;  // the fixture's beacon interval
        EXPECT_EQ(le32(a, b + 2), static_cast<uint32_t>((tsf / interval + 1) * interval));
        EXPECT_EQ(le32(a, b + 6), 20000u);
        EXPECT_EQ(le16(a, b + 10), 1000);
    }
}

// Streams end both ways: the station's DELTS and the AP's, in the stream's form.
TEST_F(ApAdmission, DeltsEitherWayInTheStreamsForm) {
    open({});
    ask(addts(Form::Tge, tspec_body(9, 0, 6)));
    ask(addts(Form::Wmm, tspec_body(6, 0, 6)));
    ask(addts(Form::WmmSa, tspec_body(10, 0, 6)));
    ASSERT_EQ(ap_->streams().size(), 3u);
    // The station's 802.11e DELTS of TSID 9.
    Bytes d = header(0xD0, kSta);
    const Bytes t9 = tspec_body(9, 0, 6);
    d.insert(d.end(), {1, 2, t9[0], t9[1], t9[2], 36, 0});
    exchange(*sta, d);
    ASSERT_EQ(ap_->streams().size(), 2u);
    const size_t before = sta->got(0xD0).size();
    ap_->end_stream(kSta, 6, 37);
    ap_->end_stream(kSta, 10, 39);
    sim::advance(30);
    EXPECT_TRUE(ap_->streams().empty());
    const auto got = sta->got(0xD0);
    ASSERT_EQ(got.size(), before + 2);
    const Bytes wmm(got[before].bytes.begin() + 24, got[before].bytes.end());
    ASSERT_EQ(wmm.size(), 67u);
    EXPECT_EQ(Bytes(wmm.begin(), wmm.begin() + 4), (Bytes{17, 2, 0, 0})) << "WMM's token and status, no reason";
    EXPECT_EQ(wmm[12] >> 1 & 0x0F, 6);
    const Bytes sa(got[before + 1].bytes.begin() + 24, got[before + 1].bytes.end());
    ASSERT_EQ(sa.size(), 15u);
    EXPECT_EQ(Bytes(sa.begin(), sa.begin() + 10), (Bytes{1, 2, 221, 9, 0x00, 0x50, 0xF2, 0x02, 10, 1}));
    EXPECT_EQ(sa[10] >> 1 & 0x0F, 10);
    EXPECT_EQ(le16(sa, 13), 39);
}

// The time line's DELTS ends the stream of its TSID (reason as given).
TEST_F(ApAdmission, TheTimeLinesDeltsEndsTheStream) {
    ApConfig c;
    ApConfig::Event e;
    e.at_ms = 500;
    e.kind = ApConfig::Event::Kind::Delts;
    e.tid = 9;
    e.reason = 39;
    c.timeline = {e};
    open(c);
    ask(addts(Form::Tge, tspec_body(9, 0, 6)));
    ASSERT_EQ(ap_->streams().size(), 1u);
    const size_t before = sta->got(0xD0).size();
    sim::advance(600);
    EXPECT_TRUE(ap_->streams().empty());
    const auto got = sta->got(0xD0);
    ASSERT_EQ(got.size(), before + 1);
    const Bytes d(got.back().bytes.begin() + 24, got.back().bytes.end());
    ASSERT_EQ(d.size(), 7u);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 2);
    EXPECT_EQ(d[2] >> 1 & 0x0F, 9);
    EXPECT_EQ(le16(d, 5), 39);
}

// A stream silent for its inactivity interval ends with a DELTS (39); its QoS
// data of the stream's priority keeps it.
TEST_F(ApAdmission, AnInactiveStreamEnds) {
    open({});
    Bytes t = tspec_body(9, 0, 6);
    const uint32_t inactivity = 200000;  // us
    for (int i = 0; i < 4; ++i) t[15 + i] = static_cast<uint8_t>(inactivity >> (8 * i));
    ask(addts(Form::Tge, t));
    ASSERT_EQ(ap_->streams().size(), 1u);
    for (int i = 0; i < 3; ++i) {  // QoS data of UP 6 every 100 ms
        sim::advance(100);
        Bytes q = data(kSta, kSta2, static_cast<uint16_t>(10 + i));
        q[0] = 0x88;
        q.insert(q.begin() + 24, {6, 0});
        exchange(*sta, q);
    }
    EXPECT_EQ(ap_->streams().size(), 1u);
    const size_t before = sta->got(0xD0).size();
    sim::advance(250);
    EXPECT_TRUE(ap_->streams().empty());
    const auto got = sta->got(0xD0);
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(le16(got.back().bytes, 24 + 5), 39);
}

}  // namespace
