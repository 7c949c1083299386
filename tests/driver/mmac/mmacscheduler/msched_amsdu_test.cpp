// A-MSDU aggregation on the simulated adapter: which packets of a TID context
// leave as one A-MSDU, that the packets it carries complete exactly once with
// its outcome and leave nothing behind, and that an aggregate that cannot be
// allocated leaves the queue as it was.
#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "support/amsdu_fixture.h"

namespace {

using txf::qos;
constexpr ULONG kUnsuccessful = static_cast<ULONG>(STATUS_UNSUCCESSFUL);

}  // namespace

// Whether the queued packets of one TID leave as one A-MSDU: the setting,
// the station entry's word, the number of packets and their kind decide.
TEST_F(AmsduTest, WhenPacketsLeaveAsOneAmsdu) {
    struct Case {
        const char* what;
        ULONG enabled, allowed;
        std::vector<txf::Header> headers;
        size_t frames;  // sent
        bool amsdu;     // the first one an A-MSDU
    };
    txf::Header plain;  // non-QoS data: no QoS control to announce an A-MSDU
    const Case cases[] = {
        {"three QoS packets", 1, 1, {qos(0), qos(0), qos(0)}, 1, true},
        {"a single packet", 1, 1, {qos(0)}, 1, false},
        {"A-MSDU off", 0, 1, {qos(0), qos(0), qos(0)}, 3, false},
        {"the station does not allow it", 1, 0, {qos(0), qos(0), qos(0)}, 3, false},
        {"non-QoS data", 1, 1, {plain, plain}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        associate_amsdu(c.enabled, c.allowed);
        std::vector<txf::Packet*> list;
        for (const txf::Header& h : c.headers) list.push_back(&packet(h, 60));
        ASSERT_EQ(send(list), STATUS_SUCCESS);
        settle();
        const auto f = data_frames();
        ASSERT_EQ(f.size(), c.frames);
        EXPECT_EQ(is_amsdu(f[0]), c.amsdu);
        // The AP gets each MSDU once, aggregated or not.
        const auto got = ap_msdus();
        ASSERT_EQ(got.size(), list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(got[i].body, list[i]->msdu()) << i;
            EXPECT_EQ(std::memcmp(got[i].destination.data(), txf::kDest.data(), 6), 0) << i;
            EXPECT_EQ(completions(*list[i]), std::vector<ULONG>{0u}) << i;
        }
        stop();
    }
}

// The packets an A-MSDU carries complete once, when it does, with its
// status; the aggregate's buffer, node, MDL and list are freed and the TID
// context counts nothing more.
TEST_F(AmsduTest, ItsPacketsCompleteOnceWithItsOutcome) {
    struct Case {
        const char* what;
        uint8_t txStatus;  // the adapter's answer for the A-MSDU
        ULONG completion;
    };
    for (const Case& c : {Case{"acknowledged", 0x01, 0u}, Case{"given up", 0x83, kUnsuccessful}}) {
        SCOPED_TRACE(c.what);
        associate_amsdu();
        // One aggregate first: the lookaside lists keep a block each from then on.
        std::vector<txf::Packet*> first{&packet(qos(5), 50), &packet(qos(5), 50)};
        ASSERT_EQ(send(first), STATUS_SUCCESS);
        settle();
        hmacup::sendCompletions.clear();
        device().clear_logs();
        const auto warm = resources();
        device().push_tx_status(c.txStatus);
        auto& a = packet(qos(5), 100);
        auto& b = packet(qos(5), 101);
        auto& d = packet(qos(5), 5);
        ASSERT_EQ(send({&a, &b, &d}), STATUS_SUCCESS);
        settle();
        const auto f = data_frames();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_TRUE(is_amsdu(f[0]));
        for (txf::Packet* p : {&a, &b, &d}) EXPECT_EQ(completions(*p), std::vector<ULONG>{c.completion});
        EXPECT_EQ(hmacup::sendCompletions.size(), 3u);  // nothing for the aggregate itself
        EXPECT_EQ(resources(), warm);
        TID_CONTEXT* t = tid_context(txf::kBssid, 5);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(mmacTidContextGetTotalPacketCount(t), 0u);
        EXPECT_EQ(mmacTidContextGetTotalByteCount(t), 0u);
        stop();
    }
}

// An A-MSDU whose packet cannot be allocated takes nothing: the packets stay
// queued, in order and counted; the next extraction sends them.
TEST_F(AmsduTest, AFailedAllocationLeavesTheQueueAsItWas) {
    associate_amsdu();
    TID_CONTEXT* t = tid_context(txf::kBssid, 0);
    ASSERT_NE(t, nullptr);
    auto& a = packet(qos(0), 100);
    auto& b = packet(qos(0), 100);
    auto& c = packet(qos(0), 100);
    sim::fail_pool_allocations_where([](ULONG tag, size_t) { return tag == MSCD_POOL_TAG; });
    ASSERT_EQ(send({&a, &b, &c}), STATUS_SUCCESS);
    settle();
    sim::fail_pool_allocations_where({});
    EXPECT_TRUE(data_frames().empty());
    EXPECT_TRUE(hmacup::sendCompletions.empty());
    EXPECT_EQ(mmacTidContextGetQueuedPacketCount(t), 3u);
    EXPECT_EQ(mmacTidContextGetTotalPacketCount(t), 3u);
    EXPECT_EQ(mmacTidContextGetTotalByteCount(t), 3u * (26 + 8 + 100));
    EXPECT_EQ(t->queue.head, reinterpret_cast<PACKET_NODE*>(&a.node));
    EXPECT_EQ(t->queue.tail, reinterpret_cast<PACKET_NODE*>(&c.node));
    // A fourth packet triggers the TID again: all four leave as one A-MSDU.
    auto& d = packet(qos(0), 100);
    ASSERT_EQ(send_one(d), STATUS_SUCCESS);
    settle();
    const auto f = data_frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(is_amsdu(f[0]));
    const auto got = ap_msdus();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].body, a.msdu());
    EXPECT_EQ(got[3].body, d.msdu());
    for (txf::Packet* p : {&a, &b, &c, &d}) EXPECT_EQ(completions(*p), std::vector<ULONG>{0u});
    EXPECT_EQ(mmacTidContextGetTotalPacketCount(t), 0u);
}
