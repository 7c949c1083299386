// What a completion counts: the totals and per-TID ordinals of frames the
// adapter sent, acknowledged or gave up; the per-fragment RTS, retry and
// multiple-retry counts and the retry percentage from completions with chosen
// responses; the block-ack completion with its BlockAckReq request, internal
// frames and the aborted status.
#include <cstring>

#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "support/tx_fixture.h"

namespace {

using txf::Header;
using txf::qos;

constexpr ULONG kUnsuccessful = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
constexpr ULONG kAborted = 0xC001000C;
constexpr ULONG kLinkTest = 0x44;

}  // namespace

class CompletionTest : public TxTest {
protected:
    std::vector<dev::Adapter::Frame> data_frames() {
        std::vector<dev::Adapter::Frame> v;
        for (const auto& f : device().frame_log())
            if (f.queue != device().command_queue()) v.push_back(f);
        return v;
    }
    // The mean back-off the MIB's table gives for an access category and retries.
    ULONG backoff(ULONG ac, ULONG retries) {
        MMAC_BACKOFF_TIMES t{};
        MMAC_AC_QUEUE_MAP map{};
        EXPECT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VORD_BACKOFF_TIMES, sizeof t, &t), STATUS_SUCCESS);
        EXPECT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VORD_AC_QUEUE_MAP, sizeof map, &map), STATUS_SUCCESS);
        return t.t[map.queue[ac]][retries < MMAC_BACKOFF_ATTEMPTS ? retries : MMAC_BACKOFF_ATTEMPTS - 1];
    }
    // A descriptor of a one-fragment packet as the chain leaves it, from the pool.
    MMAC_FRAG_DESC* descriptor(txf::Packet& p, ULONG txFlags = 0) {
        MMAC_FRAG_DESC* d = nullptr;
        OS_MEM_ALLOC(&d, sizeof(MMAC_FRAG_DESC), 0, MTX_FRAGMENT_TAG);
        std::memset(d, 0, sizeof *d);
        mhiffGetCmdLen(mib(), HC_TX, 0, &d->hcTxLength);
        const ULONG header = mTxMacHeaderLength(static_cast<USHORT>(p.frame[0] | p.frame[1] << 8));
        std::memcpy(d->inlineBuffer + d->hcTxLength, p.frame.data(), header);
        d->bufferLength = static_cast<USHORT>(d->hcTxLength + header);
        d->macHeaderLength = header;
        d->node = &p.node;
        d->onAirLength = static_cast<ULONG>(p.frame.size()) + 4;
        d->txRecord.length = static_cast<USHORT>(d->onAirLength);
        d->txRecord.txFlags = txFlags;
        d->txRecord.rtsRetryLimit = 7;
        d->tidIndex = 0;
        p.node.txRecord.fragmentCount = 1;
        p.node.txRecord.fragmentBitmap = 1;
        return d;
    }
    NTSTATUS complete(MMAC_FRAG_DESC* d, const TX_RESPONSE* response, ULONG status) {
        MSCD_TX_COMPLETE c{};
        c.descriptor = d;
        c.response = reinterpret_cast<const UCHAR*>(response);
        c.status = status;
        std::memcpy(c.receiver, d->inlineBuffer + d->hcTxLength + 4, 6);
        return post(MMAC_EV_TX_COMPLETE, &c, sizeof c);
    }
    NTSTATUS complete_block_ack(MMAC_FRAG_DESC* d, const TX_RESPONSE* response, ULONG status, ULONG bar = 0,
                                ULONG tid = 0) {
        MTX_SCHED_ACK_TX_COMPLETE c{};
        c.descriptor = d;
        c.response = reinterpret_cast<const UCHAR*>(response);
        c.status = status;
        std::memcpy(c.receiver, d->inlineBuffer + d->hcTxLength + 4, 6);
        c.barRequest = bar;
        c.tid = tid;
        return post(MMAC_EV_SCHED_ACK_TX_COMPLETE, &c, sizeof c);
    }
    static TX_RESPONSE response(UCHAR retries, UCHAR rtsFailures, ULONG status, ULONG airTime = 100) {
        TX_RESPONSE r{};
        r.frameCount = 1;
        r.word4 = static_cast<USHORT>(rtsFailures | retries << 8);  // RTS failures, then retries
        r.dword20 = airTime;
        r.status = status;
        return r;
    }
};

// Frames through the adapter: each completion adds the adapter's attempts
// and air time, the back-off of its attempts, and, by outcome, failed bytes
// or success and bytes, to the totals and to its TID context's ordinals;
// data bodies feed the LED; link-test frames set the link-test ordinals.
TEST_F(CompletionTest, OrdinalsOfFramesTheAdapterSent) {
    associate();
    Header action;
    action.fc = 0x00D0;
    struct Case {
        const char* name;
        Header h;
        ULONG flags;
        bool silent;
    };
    const Case cases[] = {
        {"acknowledged QoS data", qos(5), 0, false},
        {"given-up data", Header{}, 0, true},
        {"management", action, 0, false},
        {"link-test data", Header{}, kLinkTest, false},
    };
    const ULONG totals[] = {MIB_ORD_TX_ATTEMPT_COUNT, MIB_ORD_TX_AIR_TIME_TOTAL, MIB_ORD_TX_FAILED_BYTES,
                            MIB_ORD_TX_BACKOFF_TIME_TOTAL, MIB_ORD_LED_TRAFFIC_COUNT, MIB_ORD_LINK_TEST_COUNT};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device().set_silent(txf::kBssid, c.silent);
        device().clear_logs();
        txf::recorded().clear();
        auto& p = packet(c.h, 40, c.flags);
        const ULONG tid = c.h.fc == 0x0188 ? 5 : (c.h.fc & 0xC) == 0 ? TID_CONTEXT_MGMT : 0;
        std::vector<ULONG> before;
        for (ULONG o : totals) before.push_back(ordinal(o));
        auto perTid = [&](ULONG base) { return ordinal(base + tid); };
        // The air time of TIDs 0-16 is the medium time the upper MAC reads.
        const ULONG airOrdinal = tid < MIB_ORD_TID_MEDIUM_TIME_COUNT ? MIB_ORD_TID_MEDIUM_TIME + tid
                                                                    : MIB_ORD_TX_TID_AIR_TIME_BASE + tid;
        const ULONG tidBefore[] = {perTid(MIB_ORD_TX_TID_ATTEMPTS_BASE), ordinal(airOrdinal),
                                   perTid(MIB_ORD_TX_TID_FAILED_BYTES_BASE), perTid(MIB_ORD_TX_TID_FAILED_BASE),
                                   perTid(MIB_ORD_TX_TID_SUCCESS_BASE), perTid(MIB_ORD_TX_TID_BYTES_BASE)};
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        settle(c.silent ? 100000 : 2000);
        const auto f = data_frames();
        ASSERT_EQ(f.size(), 1u);
        ASSERT_EQ(lists().size(), 1u);
        const MMAC_FRAG_DESC& d = lists()[0].fragments[0].descriptor;
        ASSERT_EQ(d.tidIndex, tid);
        const ULONG onAir = d.onAirLength, attempts = f[0].retries + 1u, air = f[0].air_time;
        EXPECT_EQ(completions(p), std::vector<ULONG>{c.silent ? kUnsuccessful : 0u});
        EXPECT_EQ(f[0].retries, c.silent ? 15 : 0);

        EXPECT_EQ(ordinal(MIB_ORD_TX_ATTEMPT_COUNT), before[0] + attempts);
        EXPECT_EQ(ordinal(MIB_ORD_TX_AIR_TIME_TOTAL), before[1] + air);
        EXPECT_GT(air, 0u);
        EXPECT_EQ(ordinal(MIB_ORD_TX_FAILED_BYTES), before[2] + (c.silent ? onAir : 0));
        EXPECT_EQ(ordinal(MIB_ORD_TX_BACKOFF_TIME_TOTAL), before[3] + backoff(d.accessCategory, f[0].retries));
        const bool body = (c.h.fc & 0xC) == 8;  // sent or not
        EXPECT_EQ(ordinal(MIB_ORD_LED_TRAFFIC_COUNT), before[4] + (body ? d.txRecord.length : 0));
        EXPECT_EQ(ordinal(MIB_ORD_LINK_TEST_COUNT), before[5] + (c.flags == kLinkTest ? 1 : 0));

        EXPECT_EQ(perTid(MIB_ORD_TX_TID_ATTEMPTS_BASE), tidBefore[0] + attempts);
        EXPECT_EQ(ordinal(airOrdinal), tidBefore[1] + air);
        EXPECT_EQ(perTid(MIB_ORD_TX_TID_FAILED_BYTES_BASE), tidBefore[2] + (c.silent ? onAir : 0));
        EXPECT_EQ(perTid(MIB_ORD_TX_TID_FAILED_BASE), tidBefore[3] + (c.silent ? 1 : 0));
        EXPECT_EQ(perTid(MIB_ORD_TX_TID_SUCCESS_BASE), tidBefore[4] + (c.silent ? 0 : 1));
        EXPECT_EQ(perTid(MIB_ORD_TX_TID_BYTES_BASE), tidBefore[5] + (c.silent ? 0 : onAir));
    }
    device().set_silent(txf::kBssid, false);
}

// The per-fragment counts of chosen responses: RTS successes while the RTS
// failures stay below the RTS limit or the frame got through, RTS failures
// whenever there were any; retries into the ACK failures; a packet sent after
// two retries counts as retried, multiply retried and in the 802.11
// multiple-retry ordinal; an aborted frame counts in none of them.
TEST_F(CompletionTest, RtsAndRetriesOfAFragment) {
    associate();
    set_ordinal(MIB_ORD_ASSOC_PHY_ID, 0);
    struct Case {
        const char* name;
        ULONG txFlags;
        UCHAR retries, rtsFailures;
        ULONG responseStatus, status;
        ULONG rtsSuccess, rtsFailure, retried, multiple;
    };
    const Case cases[] = {
        {"two retries, sent", TX_FLAG_RTS, 2, 0, 1, 0, 1, 0, 1, 1},
        {"RTS failures below the limit, sent", TX_FLAG_RTS, 1, 3, 1, 0, 1, 1, 1, 0},
        {"RTS failures at the limit, given up", TX_FLAG_RTS, 0, 7, 0x83, kUnsuccessful, 0, 1, 0, 0},
        {"RTS failures below the limit, given up", TX_FLAG_RTS, 3, 2, 0x83, kUnsuccessful, 1, 1, 0, 0},
        {"no RTS", 0, 0, 4, 1, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MTX_PHY_STATS phy = tx()->statistics.phy[0];
        const ULONG multiple = ordinal(MIB_ORD_DOT11_MULTIPLE_RETRY_COUNT);
        auto& p = packet(Header{}, 20);
        const TX_RESPONSE r = response(c.retries, c.rtsFailures, c.responseStatus);
        ASSERT_EQ(complete(descriptor(p, c.txFlags), &r, c.status), STATUS_SUCCESS);
        EXPECT_EQ(completions(p), std::vector<ULONG>{c.status});
        const MTX_PHY_STATS& now = tx()->statistics.phy[0];
        EXPECT_EQ(now.counters[7] - phy.counters[7], c.rtsSuccess);
        EXPECT_EQ(now.counters[8] - phy.counters[8], c.rtsFailure);
        EXPECT_EQ(now.counters[9] - phy.counters[9], c.retries);  // ACK failures
        EXPECT_EQ(now.counters[3] - phy.counters[3], c.retried);
        EXPECT_EQ(now.counters[4] - phy.counters[4], c.multiple);
        EXPECT_EQ(ordinal(MIB_ORD_DOT11_MULTIPLE_RETRY_COUNT) - multiple, c.multiple);
        EXPECT_EQ(p.node.txRecord.retries, c.retries);
    }
    // Aborted by the adapter: the packet fails, nothing is counted for it.
    const MTX_STATISTICS before = tx()->statistics;
    const ULONG failed = ordinal(MIB_ORD_DOT11_FAILED_COUNT);
    auto& p = packet(Header{}, 20);
    const TX_RESPONSE r = response(2, 2, 1);
    ASSERT_EQ(complete(descriptor(p, TX_FLAG_RTS), &r, kAborted), STATUS_SUCCESS);
    EXPECT_EQ(completions(p), std::vector<ULONG>{kAborted});
    EXPECT_EQ(std::memcmp(&before.phy, &tx()->statistics.phy, sizeof before.phy), 0);
    EXPECT_EQ(ordinal(MIB_ORD_DOT11_FAILED_COUNT), failed);
}

// The retry percentage: retried x 100 / (sent + retried), left as it was
// while both counts are 0.
TEST_F(CompletionTest, RetryPercentUnchangedWhileBothCountsAreZero) {
    associate();
    set_ordinal(MIB_ORD_DOT11_TRANSMITTED_FRAME_COUNT, 0);
    set_ordinal(MIB_ORD_DOT11_RETRY_COUNT, 0);
    set_ordinal(MIB_ORD_TX_RETRY_PERCENT, 77);
    auto& lost = packet(Header{}, 20);
    const TX_RESPONSE given = response(0, 0, 0x83);
    ASSERT_EQ(complete(descriptor(lost), &given, kUnsuccessful), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_TX_RETRY_PERCENT), 77u);
    set_ordinal(MIB_ORD_DOT11_RETRY_COUNT, 3);
    auto& sent = packet(Header{}, 20);
    const TX_RESPONSE ok = response(0, 0, 1);
    ASSERT_EQ(complete(descriptor(sent), &ok, 0), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_DOT11_TRANSMITTED_FRAME_COUNT), 1u);
    EXPECT_EQ(ordinal(MIB_ORD_TX_RETRY_PERCENT), 75u);
}

// Block-ack completions: the frame's outcome, counted once; failed bytes only
// for a failure status with its second byte set; a BlockAckReq asked for
// starts at the frame's sequence number + 1; an internal frame is freed at
// once; no response record is refused and the descriptor still freed.
TEST_F(CompletionTest, BlockAckCompletions) {
    associate();
    struct Case {
        const char* name;
        ULONG responseStatus, status;
        ULONG failedBytes, failed, sent, aborted;
    };
    const Case cases[] = {
        {"sent", 0x0001, 0, 0, 0, 1, 0},
        {"given up, second byte set", 0x0183, kUnsuccessful, 1, 1, 0, 0},
        {"given up, second byte clear", 0x0083, kUnsuccessful, 0, 1, 0, 0},
        {"aborted", 0x0001, kAborted, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG failedBytes = ordinal(MIB_ORD_TX_FAILED_BYTES), air = ordinal(MIB_ORD_TX_AIR_TIME_TOTAL),
                    fragments = ordinal(MIB_ORD_TX_FRAGMENT_STAT), failed = ordinal(MIB_ORD_DOT11_FAILED_COUNT),
                    sent = ordinal(MIB_ORD_DOT11_TRANSMITTED_FRAME_COUNT),
                    retryTotal = ordinal(MIB_ORD_TX_RETRY_TOTAL), aborted = ordinal(MIB_ORD_TX_ABORTED_COUNT);
        auto& p = packet(qos(2), 30);
        MMAC_FRAG_DESC* d = descriptor(p);
        const ULONG onAir = d->onAirLength;
        const TX_RESPONSE r = response(0, 0, c.responseStatus, 321);
        ASSERT_EQ(complete_block_ack(d, &r, c.status), STATUS_SUCCESS);
        EXPECT_EQ(completions(p), std::vector<ULONG>{c.status});
        EXPECT_EQ(ordinal(MIB_ORD_TX_FAILED_BYTES) - failedBytes, c.failedBytes * onAir);
        EXPECT_EQ(ordinal(MIB_ORD_TX_AIR_TIME_TOTAL) - air, 321u);
        EXPECT_EQ(ordinal(MIB_ORD_TX_FRAGMENT_STAT) - fragments, 1u);
        EXPECT_EQ(ordinal(MIB_ORD_DOT11_FAILED_COUNT) - failed, c.failed);
        EXPECT_EQ(ordinal(MIB_ORD_DOT11_TRANSMITTED_FRAME_COUNT) - sent, c.sent);
        EXPECT_EQ(ordinal(MIB_ORD_TX_RETRY_TOTAL) - retryTotal, c.sent * onAir);
        EXPECT_EQ(ordinal(MIB_ORD_TX_ABORTED_COUNT) - aborted, c.aborted);
    }

    // A BlockAckReq asked for: SSN = the frame's sequence number + 1 (the
    // recipient lets go of the frame given up, and of nothing after it).
    device().clear_logs();
    auto& p = packet(qos(2), 30);
    MMAC_FRAG_DESC* d = descriptor(p);
    const USHORT sequenceControl = 0x0450;
    std::memcpy(d->inlineBuffer + d->hcTxLength + 22, &sequenceControl, 2);
    const TX_RESPONSE r = response(0, 0, 1);
    ASSERT_EQ(complete_block_ack(d, &r, 0, MTX_SEND_BAR_REQUESTED, 2), STATUS_SUCCESS);
    settle();
    const auto f = data_frames();
    ASSERT_EQ(f.size(), 1u);
    ASSERT_EQ(f[0].frame.size(), 20u);
    EXPECT_EQ(f[0].frame[0], 0x84);
    EXPECT_EQ(f[0].frame[16] | f[0].frame[17] << 8, 2 << 12 | 4);
    EXPECT_EQ(f[0].frame[18] | f[0].frame[19] << 8, 0x0460);

    // An internal frame on this road is freed at once (the verifier sees the block go).
    const ULONG internal = ordinal(MIB_ORD_TX_INTERNAL_FRAME_COUNT);
    MTX_FRAME_BLOCK* block = nullptr;
    OS_MEM_ALLOC(&block, sizeof(MTX_FRAME_BLOCK), 0, MTX_FRAME_BLOCK_TAG);
    std::memset(block, 0, sizeof *block);
    block->node.internalFrame = MTX_INTERNAL_FRAME;
    block->descriptor.node = reinterpret_cast<HTX_NODE*>(&block->node);
    block->descriptor.withFrame = 1;
    ASSERT_EQ(complete_block_ack(&block->descriptor, &r, 0), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_TX_INTERNAL_FRAME_COUNT), internal + 1);

    // No response record: refused, the descriptor freed, the packet left alone.
    auto& q = packet(qos(2), 30);
    ASSERT_EQ(complete_block_ack(descriptor(q), nullptr, 0), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_TRUE(completions(q).empty());
    stop();
}
