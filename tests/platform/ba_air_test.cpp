// Block ack on the air, the driver the originator: the adapter model's
// aggregation queue sends what waits in its window as A-MPDUs and reads
// each member's outcome from the HT access point's BlockAck; the access
// point as recipient answers ADDBA requests, keeps its scoreboard and
// reordering buffer, and ends agreements.
#include <gtest/gtest.h>

#include "ba_air_fixture.h"
#include "support/sim_test.h"

using namespace baair;

namespace {

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The status words of a TX response (the u16 behind them: the window start).
struct Response {
    std::vector<uint8_t> statuses, slots;
    uint16_t start = 0;
};
Response parse(const Report& r, uint8_t macType) {
    Response out;
    const size_t at = macType >= 2 ? 32 : 20;
    const size_t n = r.body.empty() ? 0 : r.body[0];
    if (r.body.size() < at + 4 * n + 2) return out;
    for (size_t i = 0; i < n; ++i) {
        out.statuses.push_back(r.body[at + 4 * i]);
        out.slots.push_back(r.body[at + 4 * i + 2]);
    }
    out.start = le16(&r.body[at + 4 * n]);
    return out;
}

}  // namespace

// What waits in the window goes as one A-MPDU; the BlockAck the access
// point sends acknowledges it all; the TX response lists the members (in
// their slots), the notification tells the BlockAck (on Velnor with the
// counts of what went and was acknowledged); the recipient delivers in order.
TEST_F(BaAirTest, TheWindowGoesAsOneAmpduAnsweredByTheBlockAck) {
    for (dev::Family family : {dev::Family::VLN84, dev::Family::TVK}) {
        SCOPED_TRACE(dev::family_info(family).name);
        start(family);
        agree(0, 100);
        configure(100, 64, 64, 0);
        burst(100, 5, 0);
        ASSERT_TRUE(sim::run_until([] { return !notifications().empty(); }, 10));
        sim::advance(1);
        const auto sent = ampdus();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].sequences, (std::vector<uint16_t>{100, 101, 102, 103, 104}));
        EXPECT_TRUE(sent[0].last_flag_on_last);
        ASSERT_EQ(block_acks().size(), 1u);
        EXPECT_EQ(block_acks()[0], std::make_pair(uint16_t{100 << 4}, uint64_t{0x1F}));
        ASSERT_EQ(responses().size(), 1u);
        const Response r = parse(responses()[0], macType());
        EXPECT_EQ(r.statuses, std::vector<uint8_t>(5, 0));
        EXPECT_EQ(r.slots, (std::vector<uint8_t>{100, 101, 102, 103, 104}));
        EXPECT_EQ(r.start, 105);
        EXPECT_EQ(completed().size(), 5u);
        ASSERT_EQ(notifications().size(), 1u);
        const std::vector<uint8_t>& n = notifications()[0].body;
        EXPECT_EQ(notifications()[0].id, 0xC5);
        EXPECT_EQ(le16(&n[20]), queue());
        EXPECT_EQ(le16(&n[22]), 105);
        // Tarvik's ends at the window start; Velnor's counts what went and was acknowledged.
        ASSERT_EQ(n.size(), macType() >= 2 ? dev::Adapter::kBaNotificationBytes : 24u);
        EXPECT_TRUE(std::equal(kBssid.begin(), kBssid.end(), n.begin()));
        EXPECT_EQ(n[8], kStation);
        EXPECT_EQ(n[9], 0);
        EXPECT_EQ(le16(&n[10]), 100 << 4);
        EXPECT_EQ(le64(&n[12]), 0x1Fu);
        if (macType() >= 2) {
            EXPECT_EQ(n[24], 5);
            EXPECT_EQ(n[25], 5);
        }
        EXPECT_EQ(delivered(), (std::vector<uint16_t>{100, 101, 102, 103, 104}));
        EXPECT_EQ(tesk_->tfdQueueMgr->queues[queue()]->count, 0u);
        TearDown();
        SetUp();
    }
}

// A member the access point missed goes again, with the retry bit, alone
// behind the window start; the notification moves the window only past
// what is acknowledged; the recipient holds the later MSDUs until the hole
// is filled. Sequence numbers wrap at 4096.
TEST_F(BaAirTest, ALostMemberGoesAgainAndTheWindowWaitsForIt) {
    start(dev::Family::VLN84);
    agree(5, 4094);
    configure(4094, 64, 64, 5);
    ap_->block_ack().lose(0);
    burst(4094, 4, 5);  // 4094, 4095, 0, 1
    ASSERT_TRUE(sim::run_until([] { return notifications().size() >= 2; }, 10));
    sim::advance(1);
    const auto sent = ampdus();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sequences, (std::vector<uint16_t>{4094, 4095, 0, 1}));
    EXPECT_EQ(sent[1].sequences, std::vector<uint16_t>{0});
    EXPECT_EQ(sent[1].retried, std::vector<bool>{true});
    ASSERT_EQ(block_acks().size(), 2u);
    EXPECT_EQ(block_acks()[0].second, 0b1011u);
    EXPECT_EQ(block_acks()[1].second, 0b1111u);
    // The TX response comes once, for the first A-MPDU; the window start stays at the lost member.
    ASSERT_EQ(responses().size(), 1u);
    EXPECT_EQ(parse(responses()[0], 2).start, 0);
    const std::vector<uint8_t>& first = notifications()[0].body;
    EXPECT_EQ(le16(&first[22]), 0);
    EXPECT_EQ(first[24], 4);
    EXPECT_EQ(first[25], 3);
    const std::vector<uint8_t>& second = notifications()[1].body;
    EXPECT_TRUE(std::equal(kBssid.begin(), kBssid.end(), second.begin()));  // the window done, still its receiver
    EXPECT_EQ(le16(&second[22]), 2);
    EXPECT_EQ(second[24], 1);
    EXPECT_EQ(second[25], 1);
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{4094, 4095, 0, 1}));
    EXPECT_EQ(tesk_->tfdQueueMgr->queues[queue()]->count, 0u);
}

// Nobody answers: every member goes 1 + retry limit times, then is given up
// and the window moves past it; the single frame's status says it failed.
TEST_F(BaAirTest, UnansweredMembersAreGivenUpAfterTheirRetryLimit) {
    start(dev::Family::VLN84);
    agree(0, 10);
    configure(10, 64, 64, 0);
    ap_->stop();
    burst(10, 2, 0, 2);
    ASSERT_TRUE(sim::run_until([] { return notifications().size() >= 3; }, 10));
    sim::advance(2);
    const auto sent = ampdus();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& a : sent) EXPECT_EQ(a.sequences, (std::vector<uint16_t>{10, 11}));
    EXPECT_EQ(sent[2].retried, (std::vector<bool>{true, true}));
    EXPECT_TRUE(block_acks().empty());
    ASSERT_EQ(notifications().size(), 3u);
    EXPECT_EQ(le16(&notifications()[1].body[22]), 10);
    EXPECT_EQ(le16(&notifications()[2].body[22]), 12);
    EXPECT_EQ(notifications()[2].body[25], 0);
    size_t given_up = 0;
    for (const auto& f : adapter().frame_log())
        if (f.queue == queue()) given_up += f.status == 0x83 && f.retries == 2;
    EXPECT_EQ(given_up, 2u);
    // One frame alone, unanswered: its status word says so; withheld, no notification follows.
    adapter().set_withhold_ba_notifications(true);
    notifications().clear();
    responses().clear();
    mpdu(12, 0, true, 0);
    ASSERT_TRUE(sim::run_until([] { return !responses().empty(); }, 10));
    EXPECT_EQ(responses()[0].body[0], 1);
    EXPECT_EQ(responses()[0].body[32], 0x83);
    sim::advance(2);
    EXPECT_TRUE(notifications().empty());
}

// The window bounds what an A-MPDU holds: with window 4 and the first
// member lost, the frames behind the window wait until it moves. Where the
// queue context has a frame limit (Tarvik), it cuts what the window holds
// into A-MPDUs of 3.
TEST_F(BaAirTest, WindowAndFrameLimitBoundTheAmpdu) {
    start(dev::Family::VLN84);
    agree(0, 0);
    configure(0, 4, 64, 0);
    ap_->block_ack().lose(0);
    burst(0, 6, 0);
    ASSERT_TRUE(sim::run_until([&] { return delivered().size() == 6; }, 10));
    auto sent = ampdus();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].sequences, (std::vector<uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(sent[1].sequences, std::vector<uint16_t>{0});
    EXPECT_EQ(sent[2].sequences, (std::vector<uint16_t>{4, 5}));
    TearDown();
    SetUp();
    start(dev::Family::TVK);
    agree(0, 6);
    configure(6, 64, 3, 0);
    burst(6, 6, 0);
    ASSERT_TRUE(sim::run_until([&] { return delivered().size() == 6; }, 10));
    sent = ampdus();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sequences, (std::vector<uint16_t>{6, 7, 8}));
    EXPECT_EQ(sent[1].sequences, (std::vector<uint16_t>{9, 10, 11}));
}

// On the air an A-MPDU needs an HT rate and company: a frame alone on its
// first turn, and every frame at a legacy rate, goes as a single MPDU
// awaiting its ACK, answered by a single frame's response (status 1, no
// notification); the recipient still delivers in order.
TEST_F(BaAirTest, AloneOrAtALegacyRateAFrameGoesAsASingleMpdu) {
    for (const uint16_t rate : {uint16_t{0x0107}, uint16_t{0x000D}}) {
        SCOPED_TRACE(rate);
        start(dev::Family::VLN84);
        agree(0, 100);
        configure(100, 64, 64, 0);
        mpdu_flags_ = kTxFlagAck;
        mpdu_rate_ = rate;
        const unsigned n = rate == 0x000D ? 3 : 1;
        burst(100, n, 0);
        ASSERT_TRUE(sim::run_until([&] { return delivered().size() == n && responses().size() == n; }, 10));
        sim::advance(1);
        EXPECT_TRUE(ampdus().empty());
        EXPECT_TRUE(block_acks().empty());
        const auto sent = singles();
        ASSERT_EQ(sent.size(), n);
        for (const air::Frame& f : sent) EXPECT_EQ(f.ht, rate != 0x000D);
        for (const Report& r : responses()) {
            ASSERT_GE(r.body.size(), 36u);
            EXPECT_EQ(r.body[0], 1);
            EXPECT_EQ(r.body[32], 1);
        }
        EXPECT_TRUE(notifications().empty());
        EXPECT_EQ(tesk_->tfdQueueMgr->queues[queue()]->count, 0u);
        TearDown();
        SetUp();
    }
}

// With the station-rate flag an A-MPDU goes at the station's table's first
// rate as it is at its turn (MCS 3 here), bounded by the table's frame limit
// (byte 15) and PPDU time (byte 12: 1200 us hold two frames of 1500 bytes).
// Members the channel loses are missing from the BlockAck: at -80 dBm no
// MCS 7 member arrives, and no BlockAck answers.
TEST_F(BaAirTest, TheStationsTableRatesAndBoundsAnAmpdu) {
    start(dev::Family::VLN84);
    agree(0, 0);
    configure(0, 64, 64, 0);
    mpdu_flags_ = kTxFlagAck | kTxFlagStaRate;
    link_quality(0x4103, 3, 0);
    burst(0, 7, 0);
    ASSERT_TRUE(sim::run_until([&] { return delivered().size() == 7; }, 10));
    auto sent = ampdus();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sequences, (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(sent[1].sequences, (std::vector<uint16_t>{3, 4, 5}));
    for (const air::Frame& f : medium_.log())
        if (f.from == "adapter" && f.ampdu_reference != 0) {
            EXPECT_TRUE(f.ht && f.mcs == 3);
        }
    medium_.clear_log();
    link_quality(0x4103, 31, 1200);
    for (uint16_t sn = 7; sn < 11; ++sn) mpdu(sn, 0, sn == 10, 3, 1500);
    ASSERT_TRUE(sim::run_until([&] { return delivered().size() == 11; }, 10));
    sent = ampdus();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sequences, (std::vector<uint16_t>{7, 8}));
    EXPECT_EQ(sent[1].sequences, (std::vector<uint16_t>{9, 10}));
    TearDown();
    SetUp();
    mpdu_flags_ = 0;
    air::ApConfig faint;
    faint.dbm = -80;
    start(dev::Family::VLN84, faint);
    agree(0, 0);
    configure(0, 64, 64, 0);
    burst(0, 4, 0, 1);
    ASSERT_TRUE(sim::run_until([] { return notifications().size() >= 2; }, 10));
    sim::advance(1);
    EXPECT_EQ(ampdus().size(), 2u);
    EXPECT_TRUE(block_acks().empty());
    EXPECT_TRUE(delivered().empty());
}

// A BlockAckReq is answered by the recipient's BlockAck, not by an ACK: the
// adapter ends it acknowledged on the first attempt. Without an agreement
// the access point discards it and it runs to its retry limit.
TEST_F(BaAirTest, ABlockAckReqEndsOnTheRecipientsBlockAck) {
    for (const bool agreed : {true, false}) {
        SCOPED_TRACE(agreed ? "agreement" : "none");
        start(dev::Family::VLN84);
        if (agreed) agree(0, 100);
        std::vector<uint8_t> bar = block_ack_request(0, 100);
        bar.resize(20);
        send_frame(3, bar, 16, kTxFlagAck | kTxFlagBar, 4);
        ASSERT_TRUE(sim::run_until([&] { return !responses().empty(); }, 50));
        sim::advance(1);
        const dev::Adapter::Frame* f = nullptr;
        for (const auto& x : adapter().frame_log())
            if (x.queue == 3) f = &x;
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->status, agreed ? 1u : 0x83u);
        EXPECT_EQ(f->retries, agreed ? 0 : 4);
        EXPECT_EQ(block_acks().size(), agreed ? 1u : 0u);
        TearDown();
        SetUp();
    }
}

// ---- the access point as recipient, with frames the test puts on the air ---------------

namespace {


class RecipientTest : public SimTest {
protected:
    // The access point, and kOwn in this state with it.
    void make(air::ApConfig c = {}, air::AccessPoint::State state = air::AccessPoint::State::Associated) {
        c.bssid = kBssid;
        c.channel = 1;
        ap_ = std::make_unique<air::AccessPoint>(medium_, c);
        ap_->start();
        listener_.medium = &medium_;
        medium_.join(listener_);
        if (state != air::AccessPoint::State::Unauthenticated) {
            ASSERT_TRUE(associate(medium_, *ap_, &listener_, c.ssid, state == air::AccessPoint::State::Associated));
        }
        listener_.frames.clear();
    }
    void TearDown() override {
        drop();
        SimTest::TearDown();
    }
    void drop() {
        medium_.leave(listener_);
        ap_.reset();
    }
    void put(std::vector<uint8_t> bytes, uint32_t reference = 0, bool last = false) {
        air::Frame f;
        f.channel = 1;
        f.rate_500k = 12;
        f.bytes = std::move(bytes);
        f.ampdu_reference = reference;
        f.ampdu_last = last;
        f.from = "originator";
        medium_.send(std::move(f), &listener_);
        sim::advance(1);
    }
    std::vector<uint8_t> qos(uint16_t sn, uint8_t tid) {
        std::vector<uint8_t> b(kQosHeader, 0);
        b[0] = 0x88;
        b[1] = 0x01;
        std::copy(kBssid.begin(), kBssid.end(), b.begin() + 4);
        std::copy(kOwn.begin(), kOwn.end(), b.begin() + 10);
        b[22] = static_cast<uint8_t>(sn << 4);
        b[23] = static_cast<uint8_t>(sn >> 4);
        b[24] = tid;
        b.push_back(static_cast<uint8_t>(sn));
        return b;
    }
    // The action frames of category 3 it sent: {action, body behind it}.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> actions() const {
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
        for (const air::Frame& f : listener_.frames)
            if (f.bytes.size() > 26 && f.bytes[0] == 0xD0 && f.bytes[24] == 3)
                out.emplace_back(f.bytes[25], std::vector<uint8_t>(f.bytes.begin() + 26, f.bytes.end()));
        return out;
    }
    std::vector<uint16_t> delivered() const {
        std::vector<uint16_t> out;
        for (const auto& m : ap_->block_ack().delivered()) out.push_back(m.sequence);
        return out;
    }
    uint64_t last_bitmap(uint16_t* start = nullptr) const {
        for (auto it = listener_.frames.rbegin(); it != listener_.frames.rend(); ++it)
            if (it->bytes.size() >= 28 && it->bytes[0] == 0x94) {
                if (start != nullptr) *start = le16(&it->bytes[18]) >> 4;
                return le64(&it->bytes[20]);
            }
        return ~uint64_t{0};
    }

    air::Medium medium_{3};
    StationMac listener_;  // the originator: everything the access point sends, as heard on the air
    std::unique_ptr<air::AccessPoint> ap_;
};

}  // namespace

// The ADDBA response: the request's token, TID and (bounded) buffer size,
// its timeout or the configured one; refusals with the configured status,
// 37 from a non-HT access point or for delayed block ack, 38 for TID 8.
TEST_F(RecipientTest, AddbaResponsesFollowTheRequestAndTheConfiguration) {
    struct Case {
        const char* name;
        bool ht;
        uint16_t status, buffer;
        std::optional<uint16_t> timeout;
        uint8_t tid;
        uint16_t requested;
        bool immediate;
        uint16_t want_status, want_buffer, want_timeout;
    } cases[] = {
        {"accepted", true, 0, 64, {}, 0, 32, true, 0, 32, 500},
        {"buffer bounded", true, 0, 16, {}, 3, 64, true, 0, 16, 500},
        {"any buffer", true, 0, 64, {}, 6, 0, true, 0, 64, 500},
        {"own timeout", true, 0, 64, 0, 0, 64, true, 0, 64, 0},
        {"configured refusal", true, 37, 64, {}, 0, 64, true, 37, 64, 500},
        {"not HT", false, 0, 64, {}, 0, 64, true, 37, 64, 500},
        {"delayed", true, 0, 64, {}, 0, 64, false, 37, 64, 500},
        {"TID 8", true, 0, 64, {}, 8, 64, true, 38, 64, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        listener_.frames.clear();
        air::ApConfig config;
        if (c.ht) config.ht = air::ApConfig::Ht{};
        config.ba.status = c.status;
        config.ba.buffer = c.buffer;
        config.ba.timeout = c.timeout;
        make(config);
        put(addba_request(42, c.tid, c.requested, 500, 77, c.immediate));
        const auto a = actions();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].first, 1);  // ADDBA response
        const std::vector<uint8_t>& b = a[0].second;
        ASSERT_EQ(b.size(), 7u);
        EXPECT_EQ(b[0], 42);
        EXPECT_EQ(le16(&b[1]), c.want_status);
        const uint16_t params = le16(&b[3]);
        EXPECT_EQ((params >> 2) & 0xF, c.tid);
        EXPECT_EQ(params & 2, 2);
        EXPECT_EQ(params >> 6, c.want_buffer);
        EXPECT_EQ(le16(&b[5]), c.want_timeout);
        EXPECT_EQ(ap_->block_ack().agreement(kOwn, c.tid) != nullptr, c.want_status == 0);
        drop();
    }
}

// Block-ack frames are class 3: from a station not associated the
// recipient takes none (no agreement, no response, no BlockAck); the ADDBA
// request and the data get the access point's answer to a class 3 frame,
// a deauthentication from state 1, a disassociation from state 2 (reason 7).
TEST_F(RecipientTest, OnlyAnAssociatedStationsBlockAckFramesAreTaken) {
    using State = air::AccessPoint::State;
    for (const auto& [state, answer] : {std::pair{State::Unauthenticated, uint8_t{0xC0}},
                                        std::pair{State::Authenticated, uint8_t{0xA0}}}) {
        SCOPED_TRACE(static_cast<int>(state));
        sim::reset();
        air::ApConfig config;
        config.ht = air::ApConfig::Ht{};
        make(config, state);
        for (const std::vector<uint8_t>& f : {addba_request(9, 0, 64, 0, 10), block_ack_request(0, 10)}) {
            put(f);
            sim::advance(50);
        }
        put(qos(10, 0), 1, true);
        sim::advance(50);
        EXPECT_EQ(ap_->block_ack().agreement(kOwn, 0), nullptr);
        EXPECT_TRUE(actions().empty());
        EXPECT_EQ(last_bitmap(), ~uint64_t{0});  // no BlockAck
        unsigned answers = 0;
        for (const air::Frame& f : listener_.frames)
            if (f.bytes.size() >= 26 && f.bytes[0] == answer) {
                ++answers;
                EXPECT_EQ(le16(&f.bytes[24]), 7);
            }
        EXPECT_GE(answers, 1u);
        EXPECT_EQ(ap_->state(kOwn), State::Unauthenticated == state ? State::Unauthenticated : State::Authenticated);
        drop();
    }
}

// Reordering through the air: 101, 102, 100 reach the AP's upper side as
// 100, 101, 102; old and duplicate MPDUs are dropped; a jump of the
// buffer size or more releases what lies before the new start, holes too;
// a BlockAckReq behind the start changes nothing, ahead releases in order.
TEST_F(RecipientTest, TheReorderingBufferDeliversInOrderOnce) {
    air::ApConfig config;
    config.ht = air::ApConfig::Ht{};
    config.ba.buffer = 8;
    make(config);
    put(addba_request(1, 2, 8, 0, 100));
    put(qos(101, 2), 1);
    put(qos(102, 2), 1);
    put(qos(100, 2), 1, true);
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{100, 101, 102}));
    uint16_t start = 0;
    EXPECT_EQ(last_bitmap(&start), 0b111u);
    EXPECT_EQ(start, 100);
    put(qos(101, 2), 2);  // a duplicate
    put(qos(99, 2), 2);   // old
    put(qos(104, 2), 2, true);
    EXPECT_EQ(delivered().size(), 3u);
    EXPECT_EQ(last_bitmap(), 0b10111u);
    // 104 waits behind the hole at 103; 112 is a jump of the buffer size.
    put(qos(112, 2), 3, true);
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{100, 101, 102, 104}));
    EXPECT_EQ(last_bitmap(&start), 0x80u);
    EXPECT_EQ(start, 105);
    put(qos(110, 2), 4, true);
    EXPECT_EQ(last_bitmap(), 0xA0u);
    put(block_ack_request(2, 104));  // behind the start
    EXPECT_EQ(delivered().size(), 4u);
    EXPECT_EQ(last_bitmap(&start), 0xA0u);
    EXPECT_EQ(start, 105);
    put(block_ack_request(2, 111));  // releases 110, skips the holes
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{100, 101, 102, 104, 110}));
    put(block_ack_request(2, 113));
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{100, 101, 102, 104, 110, 112}));
    EXPECT_EQ(last_bitmap(&start), 0u);
    EXPECT_EQ(start, 113);
}

// Under loss what the reordering buffer releases reaches the access
// point's own data path (its MSDUs), in sequence order and once: a lost
// member sent again behind newer ones fills its hole; one given up is
// skipped when the BlockAckReq moves the window past it.
TEST_F(RecipientTest, ReleasedMsdusReachTheAccessPointInOrderUnderLoss) {
    air::ApConfig config;
    config.ht = air::ApConfig::Ht{};
    make(config);
    put(addba_request(1, 0, 64, 0, 200));
    ap_->block_ack().lose(201);
    ap_->block_ack().lose(203);
    for (uint16_t sn = 200; sn < 205; ++sn) put(qos(sn, 0), 1, sn == 204);
    const auto taken = [&] {
        std::vector<uint8_t> v;
        for (const air::Msdu& m : ap_->msdus())
            if (m.tid == 0 && m.body.size() == 1) v.push_back(m.body[0]);
        return v;
    };
    EXPECT_EQ(taken(), std::vector<uint8_t>{200});
    put(qos(201, 0), 2, true);  // again, alone
    EXPECT_EQ(taken(), (std::vector<uint8_t>{200, 201, 202}));
    put(qos(202, 0), 3, true);  // a duplicate
    put(block_ack_request(0, 204));  // 203 given up
    EXPECT_EQ(taken(), (std::vector<uint8_t>{200, 201, 202, 204}));
    put(qos(205, 0), 4, true);
    EXPECT_EQ(taken(), (std::vector<uint8_t>{200, 201, 202, 204, 205}));
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{200, 201, 202, 204, 205}));
}

// The agreement ends: after its timeout without a frame of it (reason 39),
// when the timeline ends it (37), both with the recipient's DELBA (initiator
// 0, the TID); the originator's DELBA ends it silently. Each end hands up
// what was buffered first.
TEST_F(RecipientTest, AgreementsEndWithADelba) {
    air::ApConfig config;
    config.ht = air::ApConfig::Ht{};
    config.ba.timeout = 10;  // TU
    make(config);
    put(addba_request(1, 4, 64, 0, 0));
    put(qos(1, 4), 1, true);  // waits for 0
    sim::advance_us(10 * 1024 - 1500);
    put(qos(2, 4));           // a frame of it: the timeout starts again
    sim::advance_us(10 * 1024 - 2000);
    EXPECT_NE(ap_->block_ack().agreement(kOwn, 4), nullptr);
    sim::advance(2);
    ASSERT_EQ(ap_->block_ack().agreement(kOwn, 4), nullptr);
    auto a = actions();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].first, 2);
    EXPECT_EQ(le16(&a[1].second[0]), 4 << 12);
    EXPECT_EQ(le16(&a[1].second[2]), 39);
    EXPECT_EQ(delivered(), (std::vector<uint16_t>{1, 2}));

    ap_->config().ba.timeout.reset();
    put(addba_request(2, 4, 64, 0, 50));
    EXPECT_TRUE(ap_->block_ack().end(kOwn, 4));
    EXPECT_FALSE(ap_->block_ack().end(kOwn, 4));
    a = actions();
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(le16(&a[3].second[2]), 37);

    put(addba_request(3, 6, 64, 0, 9));
    std::vector<uint8_t> delba(24, 0);
    delba[0] = 0xD0;
    std::copy(kBssid.begin(), kBssid.end(), delba.begin() + 4);
    std::copy(kOwn.begin(), kOwn.end(), delba.begin() + 10);
    std::copy(kBssid.begin(), kBssid.end(), delba.begin() + 16);
    for (uint8_t b : {3, 2, 0x00, 0x68, 37, 0}) delba.push_back(b);  // initiator, TID 6
    put(delba);
    EXPECT_EQ(ap_->block_ack().agreement(kOwn, 6), nullptr);
    EXPECT_EQ(actions().size(), 5u);  // the response only
}

// The time line ends an agreement: a DELBA of its reason to each originator
// of its TID, what was held released first; other TIDs keep theirs.
TEST_F(RecipientTest, TheTimeLineEndsAnAgreement) {
    air::ApConfig config;
    config.ht = air::ApConfig::Ht{};
    air::ApConfig::Event e;
    e.kind = air::ApConfig::Event::Kind::Delba;
    e.at_ms = 500;
    e.tid = 4;
    e.reason = air::BaRecipient::kReasonTimeout;
    config.timeline.push_back(e);
    make(config);
    put(addba_request(1, 4, 64, 0, 0));
    put(addba_request(2, 5, 64, 0, 0));
    put(qos(1, 4), 1, true);  // waits for 0
    EXPECT_TRUE(delivered().empty());
    sim::advance(600);
    EXPECT_EQ(ap_->block_ack().agreement(kOwn, 4), nullptr);
    EXPECT_NE(ap_->block_ack().agreement(kOwn, 5), nullptr);
    const auto a = actions();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2].first, 2);
    EXPECT_EQ(le16(&a[2].second[0]), 4 << 12);
    EXPECT_EQ(le16(&a[2].second[2]), 39);
    EXPECT_EQ(delivered(), std::vector<uint16_t>{1});
}

namespace {

// A block-ack action frame or control frame from kOwn to the access point.
std::vector<uint8_t> from_station(std::vector<uint8_t> body, bool control = false) {
    std::vector<uint8_t> f(control ? 16 : 24, 0);
    f[0] = control ? 0x94 : 0xD0;
    std::copy(kBssid.begin(), kBssid.end(), f.begin() + 4);
    std::copy(kOwn.begin(), kOwn.end(), f.begin() + 10);
    if (!control) std::copy(kBssid.begin(), kBssid.end(), f.begin() + 16);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::vector<uint8_t> le(std::initializer_list<uint16_t> words) {
    std::vector<uint8_t> b;
    for (uint16_t w : words) {
        b.push_back(static_cast<uint8_t>(w));
        b.push_back(static_cast<uint8_t>(w >> 8));
    }
    return b;
}

}  // namespace

// As originator the time line asks each associated station for an
// agreement from its next sequence number; only the answer with the
// request's token counts; a BlockAckReq of its next sequence number goes
// only where the agreement stands (the BlockAck answering it is kept); its
// DELBA says it is the initiator; the station's DELBA ends one too.
TEST_F(RecipientTest, TheTimeLineAsksForAgreementsAsOriginator) {
    using K = air::ApConfig::Event::Kind;
    air::ApConfig config;
    config.ht = air::ApConfig::Ht{};
    const auto event = [](uint64_t at, K kind, uint8_t tid) {
        air::ApConfig::Event e;
        e.at_ms = at;
        e.kind = kind;
        e.tid = tid;
        return e;
    };
    air::ApConfig::Event addba = event(100, K::Addba, 5);
    addba.buffer = 32;
    addba.timeout = 200;
    air::ApConfig::Event delba = event(300, K::Delba, 5);
    delba.reason = air::BaRecipient::kReasonEnd;
    config.timeline = {addba, event(100, K::Addba, 6), event(200, K::Bar, 5), event(200, K::Bar, 6), delba};
    make(config);
    sim::advance(150);
    auto a = actions();
    ASSERT_EQ(a.size(), 2u);
    const std::vector<uint8_t> request = a[0].second;
    ASSERT_EQ(request.size(), 7u);
    EXPECT_EQ(a[0].first, 0);
    EXPECT_EQ(le16(&request[1]), 0x0002 | 5 << 2 | 32 << 6);
    EXPECT_EQ(le16(&request[3]), 200);
    const air::AccessPoint::Originated* o5 = ap_->originated(kOwn, 5);
    ASSERT_NE(o5, nullptr);
    EXPECT_EQ(o5->token, request[0]);
    EXPECT_EQ(le16(&request[5]), o5->start << 4);
    // Its request took the number before the start.
    for (const air::Frame& f : listener_.frames)
        if (f.bytes.size() > 26 && f.bytes[0] == 0xD0 && f.bytes[25] == 0 && f.bytes[26] == request[0]) {
            EXPECT_EQ((le16(&f.bytes[22]) >> 4) + 1, o5->start);
        }
    EXPECT_FALSE(o5->established());

    const uint16_t params5 = 0x0002 | 5 << 2 | 16 << 6;
    std::vector<uint8_t> wrong{3, 1, static_cast<uint8_t>(request[0] + 7)};
    const auto rest = le({0, params5, 100});
    wrong.insert(wrong.end(), rest.begin(), rest.end());
    put(from_station(wrong));
    EXPECT_FALSE(ap_->originated(kOwn, 5)->status.has_value());
    wrong[2] = request[0];
    put(from_station(wrong));
    ASSERT_TRUE(ap_->originated(kOwn, 5)->established());
    EXPECT_EQ(ap_->originated(kOwn, 5)->buffer, 16);
    EXPECT_EQ(ap_->originated(kOwn, 5)->timeout, 100);
    std::vector<uint8_t> refusal{3, 1, a[1].second[0]};
    const auto refused = le({37, 0x0002 | 6 << 2 | 64 << 6, 0});
    refusal.insert(refusal.end(), refused.begin(), refused.end());
    put(from_station(refusal));
    EXPECT_EQ(ap_->originated(kOwn, 6)->status, 37);

    uint16_t last = 0;  // the sequence number of its last unicast frame
    for (const air::Frame& f : listener_.frames)
        if (f.bytes.size() >= 24 && (f.bytes[0] & 0x0C) != 0x04 && std::equal(kOwn.begin(), kOwn.end(), f.bytes.begin() + 4))
            last = le16(&f.bytes[22]) >> 4;
    listener_.frames.clear();
    sim::advance(250 - sim::now_ms());
    std::vector<air::Frame> bars;
    for (const air::Frame& f : listener_.frames)
        if (f.bytes[0] == 0x84) bars.push_back(f);
    ASSERT_EQ(bars.size(), 1u);  // TID 6 was refused
    const std::vector<uint8_t>& bar = bars[0].bytes;
    ASSERT_EQ(bar.size(), 20u);
    EXPECT_TRUE(std::equal(kOwn.begin(), kOwn.end(), bar.begin() + 4));
    EXPECT_TRUE(std::equal(kBssid.begin(), kBssid.end(), bar.begin() + 10));
    EXPECT_EQ(le16(&bar[16]), 0x0004 | 5 << 12);
    const uint16_t barStart = le16(&bar[18]) >> 4;
    // Its next number: past its last unicast frame (group frames take numbers too).
    EXPECT_GT(barStart, last);
    EXPECT_GT(barStart, o5->start);
    EXPECT_EQ(ap_->originated(kOwn, 5)->bars, 1u);
    std::vector<uint8_t> blockAck = le({0x0004 | 5 << 12, static_cast<uint16_t>(barStart << 4)});
    for (int i = 0; i < 8; ++i) blockAck.push_back(0);
    put(from_station(blockAck, true));
    ASSERT_TRUE(ap_->originated(kOwn, 5)->block_ack.has_value());
    EXPECT_EQ(ap_->originated(kOwn, 5)->block_ack->first, barStart);
    EXPECT_EQ(ap_->originated(kOwn, 5)->block_ack->second, 0u);

    // The station as recipient ends TID 6's (initiator bit clear).
    std::vector<uint8_t> theirs{3, 2};
    const auto d = le({6 << 12, 39});
    theirs.insert(theirs.end(), d.begin(), d.end());
    put(from_station(theirs));
    EXPECT_EQ(ap_->originated(kOwn, 6), nullptr);
    sim::advance(350 - sim::now_ms());
    EXPECT_EQ(ap_->originated(kOwn, 5), nullptr);
    a = actions();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].first, 2);
    EXPECT_EQ(le16(&a[0].second[0]), 0x0800 | 5 << 12);
    EXPECT_EQ(le16(&a[0].second[2]), 37);
}
