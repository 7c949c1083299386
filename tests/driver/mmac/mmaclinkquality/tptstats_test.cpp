// Success-ratio windows, transmit statistics per table position and the
// sliding windows, on hand-worked cases.
#include <gtest/gtest.h>

#include <vector>

#include "mmac/mmaclinkquality/tptstats.h"
#include "sim/sim.h"

namespace {

// The window holds 64 results in history, with the newest in bit 0, and the ratio packs the sample
// count into the high half and the successes into the low half. A 65th sample pushes out the
// oldest, so 64 successes and then one failure leave a count of 64 with 63 successes.
TEST(SrWindow, SamplesRatiosAndMinimums) {
    SR_WINDOW w{};
    for (int i = 0; i < 64; ++i) srMgrAddSample(&w, 1);
    EXPECT_EQ(srMgrAddSample(&w, 0), 64);
    EXPECT_EQ(srMgrGetSuccessRatio(&w), 64u << 16 | 63u);

    SR_WINDOW m{};
    srMgrAddMultipleSamples(&m, 3, 0);
    EXPECT_EQ(srMgrGetSuccessRatio(&m), 3u << 16 | 3u);
    srMgrReset(&m);
    // 80 samples go into 64 places, so half of what remains are successes. Each pair puts the
    // success in before the failure, which leaves bit 0 clear and gives 0xAA in each byte.
    srMgrAddMultipleSamples(&m, 40, 40);  // the alternating pattern, then 8 pairs
    EXPECT_EQ(srMgrGetSuccessRatio(&m), 64u << 16 | 32u);
    EXPECT_EQ(m.history, 0xAAAAAAAAAAAAAAAAull);
    srMgrReset(&m);
    // The lone success goes in first and is shifted up by three failures, which puts it in bit 3.
    srMgrAddMultipleSamples(&m, 1, 3);  // success, failure, then the trailing failures newest
    EXPECT_EQ(m.history, 0b1000ull);

    SR_WINDOW s{};
    // 7 successes and 2 failures are below both minimums, 8 and 3. One more success reaches the
    // first minimum and is enough by itself, as the failures stay at 2.
    srMgrAddMultipleSamples(&s, 7, 2);
    // Starting from 0xFFFF shows that a refusal writes zeros to the output instead of leaving it
    // untouched.
    SR_RATIO out{0xFFFF, 0xFFFF};
    EXPECT_FALSE(srMgrGetRatioIfEnough(&s, 8, 3, &out));
    EXPECT_EQ(out.successes, 0);
    EXPECT_EQ(out.count, 0);
    srMgrAddSample(&s, 1);
    EXPECT_TRUE(srMgrGetRatioIfEnough(&s, 8, 3, &out));
    EXPECT_EQ(out.successes, 8);
    EXPECT_EQ(out.count, 10);
}

// Bundles the accumulator, the per-position statistics and the station counters that the collect
// calls share, so each test can feed completions, aggregate frames and block acks in order and
// then read the totals.
struct Stats {
    TPT_AGG_ACCUMULATOR acc{};
    TPT_RATE_STATS st[TPT_STATS_ENTRIES]{};
    TPT_STATION_COUNTERS counters{};
    explicit Stats(UCHAR macType1 = 0, UCHAR policy = 0) {
        // The third argument is the inverse of macType1, so both change together. The default
        // setup is tested with firmware counts, the MAC type 1 setup with bitmaps.
        tptStatsInit(&acc, macType1, macType1 ? 0 : 1);
        tptStatsSetLostBackPolicy(&acc, policy);
    }
    // The default lq equals stationLq, so a completion belongs to the current table and is counted
    // unless a test passes differing values.
    void single(UCHAR position, UCHAR transmissions, bool ok, UCHAR lq = 3, ULONG stationLq = 3,
                ULONG rateWord = 0) {
        RS_TX_INFO info{};
        info.transmissions = transmissions;
        info.failed = ok ? 0 : 1;
        info.tablePosition = position;
        info.lqSequence = lq;
        info.rateWord = rateWord;
        tptStatsCollectSingleTXComplete(&acc, &info, stationLq, st, &counters);
    }
    void aggFrame(USHORT id, USHORT start, USHORT seq, UCHAR position = 2) {
        RS_AGG_TX_INFO info{};
        info.aggregateId = id;
        // The sequence number sits above the four fragment bits of an 802.11 sequence control
        // field, hence the shift by 4 here and in blockAck.
        info.startSequence = static_cast<USHORT>(start << 4);
        info.sequenceControl = static_cast<USHORT>(seq << 4);
        info.tablePosition = position;
        tptStatsCollectAggTXResponse(&acc, &info, st, &counters);
    }
    void blockAck(USHORT start, ULONGLONG bitmap, UCHAR fwCount, UCHAR acked) {
        RS_BA_INFO info{static_cast<USHORT>(start << 4), bitmap, fwCount, acked};
        tptStatsCollectBackResponse(&acc, &info, st, &counters);
    }
    // The result has 17 elements: the 16 table positions and then the total.
    std::vector<USHORT> failures() const {
        std::vector<USHORT> v;
        for (const auto& e : st) v.push_back(e.failures);
        return v;
    }
};

TEST(TptStats, SingleFrameCompletions) {
    Stats s;
    s.single(0, 4, true);  // three failed attempts at 0, 1, 2, the fourth at 3
    EXPECT_EQ(s.failures(), (std::vector<USHORT>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(s.st[3].successes, 1);
    EXPECT_EQ(s.st[TPT_TOTAL].successes, 1);

    Stats later;
    later.single(2, 3, true);  // attempts at 2, 3, success at 4
    EXPECT_EQ(later.st[2].failures, 1);
    EXPECT_EQ(later.st[3].failures, 1);
    EXPECT_EQ(later.st[4].successes, 1);

    Stats failed;
    failed.single(1, 2, false);
    EXPECT_EQ(failed.st[1].failures, 1);
    EXPECT_EQ(failed.st[2].failures, 1);
    EXPECT_EQ(failed.st[TPT_TOTAL].failures, 2);
    // Two failed attempts belong to one frame, so failedFrames rises by one while the total
    // failures rise by two.
    EXPECT_EQ(failed.counters.failedFrames, 1);

    Stats none;
    RS_TX_INFO info{};
    // With zero transmissions no position is charged. The total still rises by extraFailures plus
    // one, here 2 + 1 = 3.
    info.extraFailures = 2;
    info.lqSequence = 3;
    tptStatsCollectSingleTXComplete(&none.acc, &info, 3, none.st, &none.counters);
    EXPECT_EQ(none.st[TPT_TOTAL].failures, 3);
    EXPECT_EQ(none.st[0].failures, 0);
}

TEST(TptStats, PositionsAndRetriesBeyondTheTableLandInTheLastEntry) {
    Stats s;
    s.single(14, 4, false);
    EXPECT_EQ(s.st[14].failures, 1);
    EXPECT_EQ(s.st[15].failures, 3);
    Stats longRun;
    longRun.single(0, 255, true);
    EXPECT_EQ(longRun.st[14].failures, 1);
    // 255 transmissions ending in success mean 254 failures. Positions 0 to 14 take one each, and
    // the other 239 gather in entry 15 together with the success.
    EXPECT_EQ(longRun.st[15].failures, 254 - 15);
    EXPECT_EQ(longRun.st[15].successes, 1);
    EXPECT_EQ(longRun.st[TPT_TOTAL].failures, 254);
    Stats device;
    device.single(200, 1, true);  // a position the table has not
    EXPECT_EQ(device.st[15].successes, 1);
}

TEST(TptStats, CompletionsOfAnotherTableOnlyCountAsMismatch) {
    Stats s;
    s.single(0, 2, true, /*lq=*/2, /*stationLq=*/3);
    EXPECT_EQ(s.counters.mismatches, 1);
    EXPECT_EQ(s.failures(), std::vector<USHORT>(17, 0));
    EXPECT_EQ(s.st[TPT_TOTAL].successes, 0);

    // MAC type 1 matches the first rate in bits 0-16.
    Stats t1(1);
    // For MAC type 1 stationLq carries the expected rate word and lq is left at 0. The bits set in
    // 0x00F04105 above bit 16 are ignored, so it matches 0x4105, while 0x4104 differs in bit 0 and
    // is a mismatch.
    t1.single(0, 1, true, 0, 0x4105, 0x00F04105);
    EXPECT_EQ(t1.st[0].successes, 1);
    t1.single(0, 1, true, 0, 0x4105, 0x4104);
    EXPECT_EQ(t1.counters.mismatches, 1);
}

TEST(TptStats, LostAggregateCountsByPolicy) {
    for (UCHAR policy : {0, 1}) {
        SCOPED_TRACE(int(policy));
        Stats s(0, policy);
        for (USHORT i = 0; i < 10; ++i) s.aggFrame(7, 100, 100 + i);
        s.aggFrame(8, 110, 110);  // a new aggregate: the first never got its response
        // Policy 1 charges the position with all ten lost frames, policy 0 with a single failure.
        // The total gets ten either way.
        EXPECT_EQ(s.st[2].failures, policy ? 10 : 1);
        EXPECT_EQ(s.st[TPT_TOTAL].failures, 10);
        EXPECT_EQ(s.counters.lostBlockAcks, 1);
        EXPECT_EQ(s.acc.frameCount, 1);
        s.single(0, 1, true);  // a completion flushes the pending one too
        EXPECT_EQ(s.counters.lostBlockAcks, 2);
        EXPECT_EQ(s.acc.frameCount, 0);
        // Flushing clears the pending frames but must keep the configured policy.
        EXPECT_EQ(s.acc.lostBackPolicy, policy);
    }
}

TEST(TptStats, BlockAckResponsesWithFirmwareCounts) {
    Stats s;
    for (USHORT i = 0; i < 10; ++i) s.aggFrame(1, 100, 100 + i);
    // The bitmap is 0 and yet 7 frames succeed, so the firmware's counts decide here: 10 sent less
    // 7 acknowledged gives 3 failures.
    s.blockAck(100, 0, 10, 7);
    EXPECT_EQ(s.st[2].successes, 7);
    EXPECT_EQ(s.st[2].failures, 3);
    EXPECT_EQ(s.acc.frameCount, 0);

    // More acknowledged than sent: the smaller count, no wrap to 65533 failures.
    for (USHORT i = 0; i < 10; ++i) s.aggFrame(2, 100, 100 + i);
    s.blockAck(100, 0, 8, 12);
    EXPECT_EQ(s.st[2].successes, 15);
    EXPECT_EQ(s.st[2].failures, 3);
    EXPECT_EQ(s.st[TPT_TOTAL].failures, 3);

    // Two frames on their first turn went with three answered before: the
    // firmware's counts (5 sent, 3 acknowledged) decide, not the two responses.
    s.aggFrame(3, 110, 110);
    s.aggFrame(3, 110, 111);
    s.blockAck(107, 0, 5, 3);
    EXPECT_EQ(s.st[2].successes, 18);
    EXPECT_EQ(s.st[2].failures, 5);

    // The previous response already emptied the accumulator, so this one counts as a mismatch and
    // adds no successes.
    s.blockAck(100, 0, 10, 10);  // nothing pending
    EXPECT_EQ(s.counters.mismatches, 1);
    EXPECT_EQ(s.st[2].successes, 18);
}

// The sent bitmap is relative to the aggregate's start and the response's bitmap to its own, so
// one must be shifted before they are compared. With a response start of 102, its bits 0 and 1
// mean frames 102 and 103, which are bits 2 and 3 of the sent bitmap, so two frames are
// acknowledged. At a distance of 64 or more nothing overlaps.
TEST(TptStats, MacType1BitmapsAlignedToTheResponse) {
    const struct {
        const char* name;
        USHORT baStart;
        ULONGLONG bitmap;
        USHORT acked;
    } cases[] = {
        {"same start", 100, 0b1011, 3},
        {"response two later", 102, 0b11, 2},
        {"response two earlier", 98, 0b111100, 4},
        {"64 or more apart", 164, ~0ull, 0},
        {"64 or more before", 36, ~0ull, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stats s(1);
        for (USHORT i = 0; i < 4; ++i) s.aggFrame(1, 100, 100 + i);
        // The frame has no bit but still raises frameCount to 5, so it ends up as a failure in
        // each case.
        s.aggFrame(1, 100, 170);  // offset 70: outside the window, no bit
        EXPECT_EQ(s.acc.sentBitmap, 0xFull);
        EXPECT_EQ(s.acc.frameCount, 5);
        s.blockAck(c.baStart, c.bitmap, 0, 0);
        EXPECT_EQ(s.st[2].successes, c.acked);
        EXPECT_EQ(s.st[2].failures, 5 - c.acked);
    }
}

class SlidingWindowTest : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    // With limits of 1, the first sample already yields a throughput.
    const SLIDING_WINDOW_LIMITS limits{1, 1};
};

TEST_F(SlidingWindowTest, OldestSampleDropsWhenFull) {
    SLIDING_WINDOW w{};
    ASSERT_EQ(slidingWindowInit(&w, 2), STATUS_SUCCESS);
    EXPECT_EQ(w.ratio, -1);
    EXPECT_EQ(w.throughput, -1);
    slidingWindowCollectData(&limits, &w, 100, 0);
    slidingWindowCollectData(&limits, &w, 100, 1);
    // Status 0 is a success. The third sample drops the first, leaving one failure and one
    // success: a ratio of 6400, where 12800 stands for 100 percent. Adding 64 before dividing by
    // 128 rounds the throughput to the nearest whole number.
    slidingWindowCollectData(&limits, &w, 100, 0);
    EXPECT_EQ(slidingWindowGetCount(&w), 2u);
    EXPECT_EQ(w.successCount, 1u);
    EXPECT_EQ(w.ratio, 6400);
    EXPECT_EQ(w.throughput, (6400 * 100 + 64) / 128);
    EXPECT_EQ(w.collectCalls, 3u);

    // Three samples of non-zero status 5 overfill the window of two, so no success remains.
    // bulkNonZero counts all three, while collectCalls rises by one for the whole call.
    slidingWindowCollectMultipleData(&limits, &w, 100, 5, 3);
    EXPECT_EQ(w.successCount, 0u);
    EXPECT_EQ(w.ratio, 0);
    EXPECT_EQ(w.bulkNonZero, 3u);
    EXPECT_EQ(w.collectCalls, 4u);

    ASSERT_EQ(slidingWindowClear(&w), STATUS_SUCCESS);
    EXPECT_EQ(slidingWindowGetCount(&w), 0u);
    EXPECT_EQ(w.ratio, -1);
    // Clearing drops the samples and sets the ratio back to -1, but the call counter runs on.
    EXPECT_EQ(w.collectCalls, 4u);
    EXPECT_EQ(slidingWindowDestruct(&w), STATUS_SUCCESS);
    EXPECT_EQ(slidingWindowGetCount(&w), 0u);
}

TEST_F(SlidingWindowTest, ThroughputNeedsEnoughSamples) {
    SLIDING_WINDOW w{};
    ASSERT_EQ(slidingWindowInit(&w, 8), STATUS_SUCCESS);
    const SLIDING_WINDOW_LIMITS strict{3, 3};
    slidingWindowCollectData(&strict, &w, 200, 0);
    slidingWindowCollectData(&strict, &w, 200, 1);
    EXPECT_EQ(w.ratio, 6400);
    EXPECT_EQ(w.throughput, -1);
    // Two more successes make three of four, so the ratio is 12800 * 3 / 4 = 9600. Three successes
    // reach a limit of 3 although there is one failure, so throughput becomes valid.
    slidingWindowCollectMultipleData(&strict, &w, 200, 0, 2);
    EXPECT_EQ(w.ratio, 9600);
    EXPECT_EQ(w.throughput, (9600 * 200 + 64) / 128);
    slidingWindowDestruct(&w);
}

TEST_F(SlidingWindowTest, AgeOfTheNewestSample) {
    SLIDING_WINDOW w{};
    ASSERT_EQ(slidingWindowInit(&w, 4), STATUS_SUCCESS);
    // The 99 must be overwritten: an empty window reports success with an age of 0.
    ULONG us = 99;
    EXPECT_EQ(slidingWindowGetTimeSinceLastSample(&w, &us), STATUS_SUCCESS);
    EXPECT_EQ(us, 0u);
    slidingWindowCollectData(&limits, &w, 100, 0);
    sim::advance(3);
    slidingWindowCollectData(&limits, &w, 100, 0);
    // The age runs from the second sample, so the advance between the two samples does not count.
    sim::advance_us(1500);
    EXPECT_EQ(slidingWindowGetTimeSinceLastSample(&w, &us), STATUS_SUCCESS);
    EXPECT_EQ(us, 1500u);
    slidingWindowDestruct(&w);
}

TEST_F(SlidingWindowTest, InitFailsWithoutItsSampleBuffer) {
    SLIDING_WINDOW w{};
    // The filter fails just the allocations with this tag, and it is removed right after the call
    // so that later ones succeed again.
    sim::fail_pool_allocations_where([](ULONG tag, size_t) { return tag == PoolTag("_m06"); });
    EXPECT_EQ(slidingWindowInit(&w, 4), STATUS_INSUFFICIENT_RESOURCES);
    sim::fail_pool_allocations_where({});
    EXPECT_EQ(w.queue, nullptr);
    EXPECT_EQ(slidingWindowClear(nullptr), STATUS_UNSUCCESSFUL);
}

}  // namespace
