// The access point as block-ack originator against a scripted recipient on
// the medium: the agreement from the ADDBA response, what each A-MPDU
// carries (retransmissions first, with the retry bit), the window moved by
// the recipient's BlockAck, an MPDU given up after its retry limit and the
// BlockAckReq that follows, and the DELBAs.
#include <gtest/gtest.h>

#include <algorithm>

#include "air/apbaoriginator.h"
#include "air/medium.h"
#include "support/sim_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
const air::Mac kAp{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const air::Mac kStation{0x02, 0x57, 0x56, 0x10, 0x20, 0x30};
constexpr uint8_t kTid = 5;

uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// The station: it answers ADDBA requests (status, buffer, the token echoed)
// and each A-MPDU's end with a compressed BlockAck of the members it heard.
struct Recipient : air::Station {
    air::Medium& medium;
    uint16_t status = 0, buffer = 64;
    int token_offset = 0;  // answer with another token
    std::vector<air::Frame> heard;
    std::vector<uint16_t> ampdu;  // sequence numbers heard in the current A-MPDU
    explicit Recipient(air::Medium& m) : medium(m) { medium.join(*this); }
    ~Recipient() override { medium.leave(*this); }
    void send_later(Bytes f) {
        sim::schedule_device(sim::now() + 160, [this, f = std::move(f)] {
            air::Frame a;
            a.channel = 6;
            a.rate_500k = 48;
            a.bytes = f;
            medium.send(std::move(a), this);
        });
    }
    Bytes header(uint8_t fc) const {
        Bytes f{fc, 0, 0, 0};
        f.insert(f.end(), kAp.begin(), kAp.end());
        f.insert(f.end(), kStation.begin(), kStation.end());
        return f;
    }
    void hear(const air::Frame& f) override {
        if (f.dbm < air::kSensitivityDbm) {
            if (f.ampdu_last) answer_ampdu();
            return;
        }
        heard.push_back(f);
        const Bytes& b = f.bytes;
        if (b[0] == 0xD0 && b[24] == 3 && b[25] == 0) {  // ADDBA request
            Bytes r = header(0xD0);
            r.insert(r.end(), kAp.begin(), kAp.end());
            r.push_back(0);
            r.push_back(0);
            const uint16_t p = static_cast<uint16_t>((u16(b, 27) & 0x3F) | buffer << 6);
            r.insert(r.end(), {3, 1, static_cast<uint8_t>(b[26] + token_offset), static_cast<uint8_t>(status),
                               static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8),
                               b[29], b[30]});
            send_later(r);
        }
        if (f.ampdu_reference != 0) {
            ampdu.push_back(static_cast<uint16_t>(u16(b, 22) >> 4));
            if (f.ampdu_last) answer_ampdu();
        }
    }
    void answer_ampdu() {
        if (ampdu.empty()) return;
        const uint16_t start = ampdu.front();  // the oldest comes first
        uint64_t bitmap = 0;
        for (uint16_t s : ampdu)
            if (((s - start) & 0xFFF) < 64) bitmap |= 1ull << ((s - start) & 0xFFF);
        ampdu.clear();
        Bytes a = header(0x94);
        const uint16_t control = static_cast<uint16_t>(0x0004 | kTid << 12), ssc = static_cast<uint16_t>(start << 4);
        a.insert(a.end(), {static_cast<uint8_t>(control), static_cast<uint8_t>(control >> 8), static_cast<uint8_t>(ssc),
                           static_cast<uint8_t>(ssc >> 8)});
        for (int i = 0; i < 8; ++i) a.push_back(static_cast<uint8_t>(bitmap >> (8 * i)));
        send_later(a);
    }
};

class BaOriginatorTest : public SimTest {
protected:
    air::Medium medium_{1};
    Recipient station_{medium_};
    air::BaOriginatorConfig config() const {
        air::BaOriginatorConfig c;
        c.bssid = kAp;
        c.peer = kStation;
        c.tid = kTid;
        c.start = 4094;  // the window crosses the sequence-number wrap
        c.retry_limit = 2;
        return c;
    }
    // The A-MPDU members that went on the air since `from`: sequence, retry bit, faded.
    struct Member {
        uint16_t sequence;
        bool retry, faded, last;
        bool operator==(const Member&) const = default;
    };
    std::vector<Member> members(size_t from) const {
        std::vector<Member> v;
        const auto& log = medium_.log();
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].ampdu_reference != 0)
                v.push_back({static_cast<uint16_t>(u16(log[i].bytes, 22) >> 4), (log[i].bytes[1] & 0x08) != 0,
                             log[i].dbm < air::kSensitivityDbm, log[i].ampdu_last});
        return v;
    }
    void step() { sim::advance_us(500); }
};

TEST_F(BaOriginatorTest, LostMpdusGoAgainBehindTheNewerOnesAndAGivenUpOneIsPassedWithABar) {
    air::BaOriginatorConfig c = config();
    c.loss = {{4095, 1}, {1, 2}};  // 4095 lost once; 1 on both its attempts
    air::BaOriginator ap(medium_, c);
    EXPECT_FALSE(ap.send_ampdu(4));  // no agreement yet
    ap.request();
    step();
    ASSERT_TRUE(ap.established());
    EXPECT_EQ(ap.window(), 64u);

    size_t mark = medium_.log().size();
    ASSERT_TRUE(ap.send_ampdu(3));
    step();
    EXPECT_EQ(members(mark), (std::vector<Member>{{4094, false, false, false}, {4095, false, true, false},
                                                  {0, false, false, true}}));
    EXPECT_EQ(ap.window_start(), 4095u);  // 4094 acknowledged, 4095 waits

    mark = medium_.log().size();
    ASSERT_TRUE(ap.send_ampdu(2));
    step();
    EXPECT_EQ(members(mark), (std::vector<Member>{{4095, true, false, false}, {1, false, true, false},
                                                  {2, false, false, true}}));
    EXPECT_EQ(ap.window_start(), 1u);
    EXPECT_EQ(ap.bars(), 0u);

    // 1 fails its second attempt too: given up, then the BAR moves the station past it.
    mark = medium_.log().size();
    ASSERT_TRUE(ap.send_ampdu(0));
    step();
    EXPECT_EQ(members(mark), (std::vector<Member>{{1, true, true, true}}));
    EXPECT_EQ(ap.given_up(), 1u);
    ASSERT_EQ(ap.bars(), 1u);
    const air::Frame& bar = medium_.log().back();
    ASSERT_EQ(bar.bytes.size(), 20u);
    EXPECT_EQ(bar.bytes[0], 0x84);
    EXPECT_EQ(u16(bar.bytes, 16), 0x0004 | kTid << 12);
    EXPECT_EQ(u16(bar.bytes, 18) >> 4, 3u);
    EXPECT_EQ(ap.window_start(), 3u);
    EXPECT_FALSE(ap.send_ampdu(0));  // nothing waits
    EXPECT_EQ(ap.sent(), 7u);
    EXPECT_EQ(ap.retransmitted(), 2u);
}

// Without a script the members' losses come from the link's channel: at a
// level where MCS 7 loses about half of them, some of each A-MPDU fade
// (and go again), at -40 dBm none.
TEST_F(BaOriginatorTest, MembersAreLostByTheChannel) {
    for (const int8_t dbm : {-40, -63}) {
        air::BaOriginatorConfig c = config();
        c.dbm = dbm;
        c.retry_limit = 10;
        air::BaOriginator ap(medium_, c);
        ap.request();
        step();
        ASSERT_TRUE(ap.established());
        const size_t mark = medium_.log().size();
        for (int i = 0; i < 10; ++i) {
            ap.send_ampdu(4);
            step();
        }
        const std::vector<Member> m = members(mark);
        const auto faded = std::count_if(m.begin(), m.end(), [](const Member& x) { return x.faded; });
        if (dbm == -40) {
            EXPECT_EQ(faded, 0);
        } else {
            EXPECT_GT(faded, static_cast<long>(m.size() / 5));
            EXPECT_LT(faded, static_cast<long>(m.size() * 4 / 5));
            EXPECT_GT(ap.retransmitted(), 0u);
        }
    }
}

TEST_F(BaOriginatorTest, OnlyAnAcceptingAnswerToTheLastRequestMakesTheAgreement) {
    struct Row {
        const char* what;
        uint16_t status, buffer;
        int token_offset;
        bool established;
    };
    const Row rows[] = {
        {"accepted, buffer 32", 0, 32, 0, true},
        {"declined", 37, 64, 0, false},
        {"buffer 0", 0, 0, 0, false},
        {"another dialog token", 0, 64, 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        station_.status = r.status;
        station_.buffer = r.buffer;
        station_.token_offset = r.token_offset;
        air::BaOriginator ap(medium_, config());
        ap.request();
        step();
        EXPECT_EQ(ap.established(), r.established);
        if (r.established) {
            EXPECT_EQ(ap.window(), r.buffer);
        }
    }
}

TEST_F(BaOriginatorTest, DelbasEndTheAgreement) {
    air::BaOriginator ap(medium_, config());
    ap.request();
    step();
    ASSERT_TRUE(ap.established());
    // The station's DELBA (recipient, reason 39).
    Bytes d = station_.header(0xD0);
    d.insert(d.end(), kAp.begin(), kAp.end());
    d.insert(d.end(), {0, 0, 3, 2, 0x00, static_cast<uint8_t>(kTid << 4), 39, 0});
    air::Frame f;
    f.channel = 6;
    f.bytes = d;
    medium_.send(f, &station_);
    EXPECT_FALSE(ap.established());
    ASSERT_TRUE(ap.peer_delba().has_value());
    EXPECT_EQ(*ap.peer_delba(), 39u);
    // Its own: initiator bit set.
    ap.request();
    step();
    ap.send_delba(36);
    const Bytes& own = medium_.log().back().bytes;
    ASSERT_EQ(own.size(), 30u);
    EXPECT_EQ(own[25], 2u);
    EXPECT_EQ(u16(own, 26), 0x0800 | kTid << 12);
    EXPECT_EQ(u16(own, 28), 36u);
    EXPECT_FALSE(ap.established());
}

}  // namespace
