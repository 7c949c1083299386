// The medium's reach across 2.4 GHz channels: a receiver that says where it
// listens also hears frames of the channels up to four away, weakened by the
// overlap of a 20 MHz transmit spectral mask with its own channel (2, 6, 14,
// 23 dB), as a copy on its own channel; what that leaves below the
// sensitivity, a channel farther away or another band it does not hear. A
// receiver that does not say gets every frame as sent, as before.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "air/accesspoint.h"
#include "air/medium.h"
#include "support/sim_test.h"

namespace {

struct MadjEar : air::Station {
    std::optional<air::Tuning> tuning;
    std::vector<air::Frame> frames;
    void hear(const air::Frame& f) override { frames.push_back(f); }
    std::optional<air::Tuning> tuned() const override { return tuning; }
};

air::Frame madj_frame(uint16_t channel, int8_t dbm, bool band24 = true) {
    air::Frame f;
    f.channel = channel;
    f.band24 = band24;
    f.mhz = air::channel_mhz(band24, channel);
    f.dbm = dbm;
    f.bytes.assign(24, 0);
    f.bytes[0] = 0x08;
    for (size_t i = 4; i < 10; ++i) f.bytes[i] = 0xFF;
    return f;
}

class MediumAdjacentTest : public SimTest {};

TEST_F(MediumAdjacentTest, NearbyChannelsHearAWeakenedCopy) {
    struct Case {
        const char* what;
        uint16_t sent_on;
        int8_t dbm;
        uint16_t tuned_to;
        bool band24;
        std::optional<int> heard_dbm;  // none: not heard
    };
    const Case cases[] = {
        {"its own channel", 6, -40, 6, true, -40},
        {"one channel away", 6, -40, 7, true, -42},
        {"one below", 6, -40, 5, true, -42},
        {"two away", 6, -40, 8, true, -46},
        {"three away", 6, -40, 3, true, -54},
        {"four away", 6, -40, 10, true, -63},
        {"five away: not heard", 6, -40, 11, true, std::nullopt},
        {"a weak frame one away", 6, -88, 7, true, -90},
        {"a weak frame two away: below the sensitivity", 6, -88, 8, true, std::nullopt},
        {"channel 14 is 12 MHz above 13: not a 5 MHz step", 13, -40, 14, true, std::nullopt},
        {"5 GHz channels do not overlap", 36, -40, 40, false, std::nullopt},
        {"another band", 1, -40, 1, false, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        air::Medium medium;
        MadjEar ear, untuned;
        ear.tuning = air::Tuning{k.tuned_to, k.band24};
        medium.join(ear);
        medium.join(untuned);
        medium.send(madj_frame(k.sent_on, k.dbm, k.sent_on <= 14));
        ASSERT_EQ(untuned.frames.size(), 1u);  // as sent, whatever the channel
        EXPECT_EQ(untuned.frames[0].mhz, air::channel_mhz(k.sent_on <= 14, k.sent_on));
        EXPECT_EQ(untuned.frames[0].attenuation_db, 0);
        ASSERT_EQ(ear.frames.size(), k.heard_dbm ? 1u : 0u);
        if (k.heard_dbm) {
            const air::Frame& f = ear.frames[0];
            EXPECT_EQ(f.dbm, *k.heard_dbm);
            EXPECT_EQ(f.attenuation_db, k.dbm - *k.heard_dbm);
            EXPECT_EQ(f.channel, k.tuned_to);
            EXPECT_EQ(f.mhz, air::channel_mhz(true, k.tuned_to));
        }
        // The log and the capture keep the frame as it was sent.
        ASSERT_EQ(medium.log().size(), 1u);
        EXPECT_EQ(medium.log()[0].channel, k.sent_on);
        medium.leave(untuned);
        medium.leave(ear);
    }
}

// An access point judges a frame by its own link level, lowered as much as
// the copy was: four channels away (23 dB) it acknowledges at a link of
// -69 dBm (-92 as heard), not at -70, and never five channels away. One
// channel away it answers a probe on its own channel, which the prober
// hears weakened in turn.
TEST_F(MediumAdjacentTest, AnAccessPointNearbyAnswersWhileItsLinkAllows) {
    struct Case {
        uint16_t channel;
        int8_t link;
        bool acknowledges;
    };
    for (const Case& k : {Case{10, -69, true}, Case{10, -70, false}, Case{11, -30, false}, Case{6, -91, true}}) {
        SCOPED_TRACE(k.channel * 1000 + k.link);
        air::Medium medium;
        air::ApConfig c;
        c.channel = k.channel;
        c.dbm = k.link;
        air::AccessPoint ap(medium, c);
        ap.start();
        air::Frame data = madj_frame(6, -30);
        std::copy(c.bssid.begin(), c.bssid.end(), data.bytes.begin() + 4);
        data.bytes[10] = 0x02;
        EXPECT_EQ(medium.acknowledged(data), k.acknowledges);
    }
    air::Medium medium;
    air::ApConfig c;
    c.channel = 7;
    c.dbm = -50;
    air::AccessPoint ap(medium, c);
    ap.start();
    MadjEar prober;
    prober.tuning = air::Tuning{6, true};
    medium.join(prober);
    // A probe request for any network from the prober on channel 6.
    air::Frame probe = madj_frame(6, -30);
    probe.bytes[0] = 0x40;
    for (size_t i = 16; i < 22; ++i) probe.bytes[i] = 0xFF;
    for (size_t i = 10; i < 16; ++i) probe.bytes[i] = static_cast<uint8_t>(2 * i);
    probe.bytes.insert(probe.bytes.end(), {0, 0, 1, 1, 0x82});
    medium.send(probe, &prober);
    sim::advance_us(50000);
    size_t answers = 0;
    for (const air::Frame& f : prober.frames)
        if (f.bytes.size() >= 24 && f.bytes[0] == 0x50) {
            ++answers;
            EXPECT_EQ(f.channel, 6);
            EXPECT_EQ(f.attenuation_db, 2);
            EXPECT_EQ(f.dbm, -52);
        }
    EXPECT_GE(answers, 1u);  // retried: the prober acknowledges nothing
    bool onItsChannel = false;
    for (const air::Frame& f : medium.log())
        onItsChannel = onItsChannel || (f.bytes.size() >= 24 && f.bytes[0] == 0x50 && f.channel == 7);
    EXPECT_TRUE(onItsChannel);
    medium.leave(prober);
}

// The rate of a control response (802.11-2016 10.6.6.5): the highest basic
// rate of the eliciting frame's class not above its rate (an HT frame's MCS
// by its non-HT reference rate), else the highest mandatory one; an ACK goes
// at it.
TEST(ControlResponse, TheRateOfEachElicitingFrame) {
    const std::vector<uint8_t> none, ofdmBasic{0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C},
        cckBasic{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    const struct {
        bool ht;
        uint8_t mcs, rate_500k;
        const std::vector<uint8_t>& rates;
        uint8_t expected;
    } cases[] = {
        {true, 0, 0, none, 12},       {true, 1, 0, none, 24},       {true, 2, 0, none, 24},
        {true, 3, 0, none, 48},       {true, 4, 0, none, 48},       {true, 7, 0, none, 48},
        {true, 9, 0, none, 24},       {true, 1, 0, ofdmBasic, 24},  {true, 7, 0, ofdmBasic, 48},
        {false, 0, 108, none, 48},    {false, 0, 18, none, 12},     {false, 0, 36, none, 24},
        {false, 0, 22, none, 4},      {false, 0, 11, none, 4},      {false, 0, 2, none, 2},
        {false, 0, 22, cckBasic, 22}, {false, 0, 108, cckBasic, 48}, {false, 0, 72, ofdmBasic, 48},
    };
    for (const auto& c : cases) {
        air::Frame f;
        f.ht = c.ht;
        f.mcs = c.mcs;
        f.rate_500k = c.rate_500k;
        f.bytes.assign(24, 0);
        f.bytes[0] = 0x08;
        EXPECT_EQ(air::control_response_rate(f, c.rates), c.expected)
            << (c.ht ? "MCS " : "rate/500k ") << int(c.ht ? c.mcs : c.rate_500k);
        EXPECT_EQ(air::ack_for(f, -50, "x", c.rates).rate_500k, c.expected);
    }
}

// A QoS data frame sent with the Ack Policy No Ack asks for no ACK (three
// and four addresses); Normal Ack and non-QoS data do; nor does the AP
// answer it.
class NoAckTest : public SimTest {};
TEST_F(NoAckTest, NoAckDataIsNotAcknowledged) {
    const air::Mac bssid{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, station{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
    const auto qos = [&](uint8_t policy, bool fourAddresses) {
        std::vector<uint8_t> b(fourAddresses ? 30 : 24, 0);
        b[0] = 0x88;
        b[1] = fourAddresses ? 0x03 : 0x01;
        std::copy(bssid.begin(), bssid.end(), b.begin() + 4);
        std::copy(station.begin(), station.end(), b.begin() + 10);
        b.push_back(static_cast<uint8_t>(policy << 5 | 5));  // TID 5
        b.push_back(0);
        b.resize(b.size() + 40, 0x5A);
        return b;
    };
    EXPECT_TRUE(air::wants_ack(qos(0, false)));
    EXPECT_FALSE(air::wants_ack(qos(1, false)));
    EXPECT_FALSE(air::wants_ack(qos(1, true)));
    EXPECT_TRUE(air::wants_ack(qos(0, true)));
    std::vector<uint8_t> plain = qos(1, false);
    plain[0] = 0x08;  // no QoS control: the byte after the header is data
    EXPECT_TRUE(air::wants_ack(plain));

    air::Medium medium(5);
    air::ApConfig c;
    c.bssid = bssid;
    air::AccessPoint ap(medium, c);
    ap.start();
    for (uint8_t policy : {0, 1}) {
        air::Frame f;
        f.channel = c.channel;
        f.mhz = air::channel_mhz(true, c.channel);
        f.bytes = qos(policy, false);
        EXPECT_EQ(medium.acknowledged(f, nullptr), policy == 0) << int(policy);
    }
    ap.stop();
}

}  // namespace
