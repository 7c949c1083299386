// Frames that overlap in time on one channel collide at a receiver: of the
// two, the one 10 dB stronger there survives (capture), closer in level
// both are lost; an earlier frame already handed over is lost() again. A
// receiver's own transmission never counts, other channels do not meet
// (2.4 GHz neighbours do, weakened). An AP's frame ruined at the adapter
// goes unacknowledged: the AP retries it, the driver counts an FCS error.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "air/accesspoint.h"
#include "air/medium.h"
#include "device/dialect.h"
#include "support/rx_fixture.h"
#include "support/sim_test.h"

namespace {

// A receiver that takes part in collisions: the level is the frame's own.
struct CollEar : air::Station {
    air::Tuning tuning{6, true};
    std::vector<air::Frame> heard, lost_frames;
    void hear(const air::Frame& f) override { heard.push_back(f); }
    void lost(const air::Frame& f) override { lost_frames.push_back(f); }
    std::optional<air::Tuning> tuned() const override { return tuning; }
    std::optional<int> received_dbm(const air::Frame& f) const override {
        if (f.mhz != air::channel_mhz(tuning.band24, tuning.channel)) return std::nullopt;
        return f.dbm;
    }
};

air::Frame coll_frame(uint16_t channel, int8_t dbm, uint8_t tag) {
    air::Frame f;
    f.channel = channel;
    f.band24 = channel <= 14;
    f.mhz = air::channel_mhz(f.band24, channel);
    f.rate_500k = 12;  // 6 Mbit/s: 124 bytes and the FCS take 196 us
    f.dbm = dbm;
    f.bytes.assign(124, tag);
    f.bytes[0] = 0x08;
    return f;
}

class MediumCollisionTest : public SimTest {};

TEST_F(MediumCollisionTest, OverlappingFramesCollideUnlessOneIsTenDbStronger) {
    struct Case {
        const char* what;
        uint16_t channel1, channel2;
        int8_t dbm1, dbm2;
        uint64_t after_us;  // the second frame's start after the first's
        bool first_kept, second_heard;
        bool second_from_receiver = false;
    };
    const Case cases[] = {
        {"one after the other", 6, 6, -50, -50, 196, true, true},
        {"overlapping at one level", 6, 6, -50, -50, 100, false, false},
        {"overlapping by 1 us", 6, 6, -50, -50, 195, false, false},
        {"the first 10 dB stronger: captured", 6, 6, -40, -50, 100, true, false},
        {"the first 9 dB stronger: both lost", 6, 6, -41, -50, 100, false, false},
        {"the second 10 dB stronger: it takes over", 6, 6, -60, -50, 100, false, true},
        {"the second 9 dB stronger: both lost", 6, 6, -59, -50, 100, false, false},
        {"the second below the sensitivity: handed over, the station judges it", 6, 6, -50, -93, 100, true, true},
        {"the first below the sensitivity: the second meets nothing", 6, 6, -93, -50, 100, true, true},
        {"another 5 GHz channel (not heard there)", 36, 40, -50, -50, 100, true, false},
        {"one 2.4 GHz channel away: 2 dB weaker, still within 10", 6, 7, -50, -50, 100, false, false},
        {"five 2.4 GHz channels away (not heard)", 6, 11, -50, -50, 100, true, false},
        {"the receiver sends the second itself", 6, 6, -50, -50, 100, true, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        air::Medium medium;
        CollEar ear, a, b;
        ear.tuning = {k.channel1, k.channel1 <= 14};
        a.tuning = b.tuning = ear.tuning;
        medium.join(ear);
        medium.join(a);
        medium.join(b);
        const uint64_t start = sim::now();
        medium.send(coll_frame(k.channel1, k.dbm1, 1), &a);
        sim::advance_us(k.after_us);
        medium.send(coll_frame(k.channel2, k.dbm2, 2), k.second_from_receiver ? &ear : &b);
        sim::advance_us(1000);
        const bool firstHeard = k.dbm1 >= air::kSensitivityDbm;
        size_t ones = 0, twos = 0;
        for (const air::Frame& f : ear.heard) (f.bytes[1] == 1 ? ones : twos) += 1;
        EXPECT_EQ(ones, 1u);
        EXPECT_EQ(twos, k.second_heard ? 1u : 0u);
        // Lost: the first, which it had been handed, and only that.
        const bool lost = firstHeard && !k.first_kept;
        ASSERT_EQ(ear.lost_frames.size(), lost ? 1u : 0u);
        if (lost) {
            EXPECT_EQ(ear.lost_frames[0].time, start);
            EXPECT_EQ(ear.lost_frames[0].bytes[1], 1);
        }
        // The first's sender heard the second whole: its own frame is not heard there.
        if (k.second_from_receiver) {
            ASSERT_EQ(a.heard.size(), 1u);
            EXPECT_TRUE(a.lost_frames.empty());
        }
        // The air carries both, as sent.
        EXPECT_EQ(medium.log().size(), 2u);
        medium.leave(b);
        medium.leave(a);
        medium.leave(ear);
    }
}

// A third frame over two that already collided: it meets both; a receiver
// that says no level hears every frame whole; a medium busy for a station
// until the last frame that reaches it ends, never for its own.
TEST_F(MediumCollisionTest, ThreeFramesAndCarrierSense) {
    air::Medium medium;
    CollEar ear, a, b, c;
    struct Plain : air::Station {
        size_t heard = 0;
        void hear(const air::Frame&) override { ++heard; }
    } plain;
    for (air::Station* s : {static_cast<air::Station*>(&ear), static_cast<air::Station*>(&a),
                            static_cast<air::Station*>(&b), static_cast<air::Station*>(&c),
                            static_cast<air::Station*>(&plain)})
        medium.join(*s);
    const uint64_t start = sim::now();
    medium.send(coll_frame(6, -50, 1), &a);
    EXPECT_EQ(medium.busy_until(ear), start + 1960);
    EXPECT_LE(medium.busy_until(a), sim::now());  // its own
    sim::advance_us(50);
    medium.send(coll_frame(6, -50, 2), &b);
    sim::advance_us(50);
    // 10 dB above each of the two on the air: it takes over.
    medium.send(coll_frame(6, -38, 3), &c);
    EXPECT_EQ(medium.busy_until(ear), start + 1000 + 1960);
    sim::advance_us(1000);
    ASSERT_EQ(ear.heard.size(), 2u);
    EXPECT_EQ(ear.heard[0].bytes[1], 1);
    EXPECT_EQ(ear.heard[1].bytes[1], 3);
    ASSERT_EQ(ear.lost_frames.size(), 1u);  // the second was never handed over
    EXPECT_EQ(plain.heard, 3u);
    EXPECT_LE(medium.busy_until(ear), sim::now());
    for (air::Station* s : {static_cast<air::Station*>(&plain), static_cast<air::Station*>(&c),
                            static_cast<air::Station*>(&b), static_cast<air::Station*>(&a),
                            static_cast<air::Station*>(&ear)})
        medium.leave(*s);
}

// The AP sends data to the adapter; a hidden station's frame overlaps it at
// the adapter. Within 10 dB the frame is ruined there: the model hands it to
// the ring with a bad CRC (an FCS error, not indicated) and sends no ACK, so
// the AP retries, and the retry is acknowledged and indicated once. 10 dB
// weaker the interferer is captured over: one attempt.
class CollisionAtTheAdapterTest : public RxTest {
protected:
    void TearDown() override {
        device().attach_air(nullptr);
        RxTest::TearDown();
    }
    std::unique_ptr<air::Medium> medium_;
};

TEST_F(CollisionAtTheAdapterTest, ARuinedFrameGoesUnacknowledgedAndTheApRetries) {
    struct Case {
        int8_t interferer_dbm;
        unsigned attempts;
    };
    const auto& rxon = *device().firmware().rxon;
    const bool band24 = (rxon.flags & dev::kRxonFlagBand24) != 0;
    medium_ = std::make_unique<air::Medium>(3);
    air::Medium& medium = *medium_;
    device().attach_air(&medium);
    air::ApConfig c;
    c.bssid = rxon.bssid;
    c.channel = rxon.channel;
    c.band24 = band24;
    c.dbm = -50;
    c.beacon_interval = 1000;
    air::AccessPoint ap(medium, c);
    ap.start();
    // It does not listen before it sends (the AP's frame is hidden from it).
    struct Hidden : air::Station {
        void hear(const air::Frame&) override {}
    } hidden;
    medium.join(hidden);
    const std::shared_ptr<void> leave(nullptr, [&](void*) { medium.leave(hidden); });
    for (const Case k : {Case{-50, 2}, Case{-59, 2}, Case{-60, 1}}) {
        SCOPED_TRACE(int{k.interferer_dbm});
        rxService()->stats = {};
        indicated_.clear();
        const size_t logged = medium.log().size();
        // 1000 bytes: the interferer's short frame starts and ends within it
        // (it cannot meet the adapter's ACK at the AP).
        std::vector<uint8_t> body{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
        body.resize(1000, 0x5A);
        ap.send_data(me_, c.bssid, body);
        sim::advance_us(20);
        air::Frame noise = coll_frame(rxon.channel, k.interferer_dbm, 9);
        noise.band24 = band24;
        noise.mhz = air::channel_mhz(band24, rxon.channel);
        noise.rate_500k = 108;
        noise.bytes[4] = 0xFF;  // a group frame: nobody answers it
        medium.send(noise, &hidden);
        settle(20000);
        std::vector<air::Frame> data, acks;
        for (size_t i = logged; i < medium.log().size(); ++i) {
            const air::Frame& f = medium.log()[i];
            if (f.from == c.name && f.bytes.size() >= 24 && (f.bytes[0] & 0x0C) == 0x08) data.push_back(f);
            if (f.from == "adapter" && air::is_ack_to(f, c.bssid)) acks.push_back(f);
        }
        ASSERT_EQ(data.size(), k.attempts);
        ASSERT_LT(air::frame_end(medium.log()[logged + 1]), air::frame_end(data[0]));
        EXPECT_EQ(data.back().bytes[1] & air::kFcRetry, k.attempts > 1 ? air::kFcRetry : 0);
        ASSERT_EQ(acks.size(), 1u);  // to the last attempt only
        EXPECT_GT(acks[0].time, air::frame_end(data.back()));
        EXPECT_EQ(ap.failed_frames(), 0u);
        EXPECT_EQ(indicated_.size(), 1u);
        EXPECT_EQ(rxService()->stats.phy[0].fcsErrors, k.attempts - 1);
    }
}

}  // namespace
