// The verifier's MIB lock-order check on plain spin locks.
#include "sim/lock_order.h"

#include "support/sim_test.h"
#include "wvx/kernel.h"
#include "wvx/verifier.h"

namespace {

// Takes and releases spin locks through the ordinary kernel calls and checks what the verifier
// makes of the ranks attached to them. SetUp ranks the three array locks and leaves plain_
// unranked. TearDown sets the ranks back to 0 before the base class finishes, because a rank still
// set is reported by the teardown check.
class LockOrderTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        for (ULONG i = 0; i < 3; ++i) {
            KeInitializeSpinLock(&locks_[i]);
            VfAnnotateMibLockRank(&locks_[i], i + 2);
        }
        KeInitializeSpinLock(&plain_);
    }
    void TearDown() override {
        for (auto& l : locks_) VfAnnotateMibLockRank(&l, 0);
        SimTest::TearDown();
    }
    KSPIN_LOCK locks_[3];  // ranks 2, 3, 4
    KSPIN_LOCK plain_;
};

TEST_F(LockOrderTest, InOrderAndReversedIsClean) {
    // Created before the first acquire so that it sees every event; plain_ leaves none, having no
    // rank.
    sim::RankedLockRecorder rec;
    sim::VerifierCapture cap;
    KIRQL a, b, c, p;
    KeAcquireSpinLock(&plain_, &p);  // unranked locks do not take part
    KeAcquireSpinLock(&locks_[0], &a);
    KeAcquireSpinLock(&locks_[2], &c);  // skipping a rank is fine
    KeReleaseSpinLock(&locks_[2], c);
    // Rank 4 has been released by now, so rank 3 is taken with only rank 2 held. The order is
    // judged against locks still held, not those taken earlier.
    KeAcquireSpinLock(&locks_[1], &b);
    KeReleaseSpinLock(&locks_[1], b);
    KeReleaseSpinLock(&locks_[0], a);
    KeReleaseSpinLock(&plain_, p);
    EXPECT_TRUE(cap.reports().empty());
    using E = sim::RankedLockEvent;
    EXPECT_EQ(rec.events(), (std::vector<E>{{2, true}, {4, true}, {4, false}, {3, true},
                                            {3, false}, {2, false}}));
    EXPECT_EQ(sim::mib_lock_rank(&locks_[1]), 3u);
    EXPECT_EQ(sim::mib_lock_rank(&plain_), 0u);
}

TEST_F(LockOrderTest, LowerRankUnderHigherIsReported) {
    sim::VerifierCapture cap;
    KIRQL a, b;
    KeAcquireSpinLock(&locks_[2], &b);
    // Rank 2 is requested while rank 4 is held. The report does not stop the acquire, so both
    // locks are released as usual.
    KeAcquireSpinLock(&locks_[0], &a);
    EXPECT_TRUE(cap.saw("mib-lock-order"));
    KeReleaseSpinLock(&locks_[0], a);
    KeReleaseSpinLock(&locks_[2], b);
}

TEST_F(LockOrderTest, ReleaseOutOfReverseOrderIsReported) {
    sim::VerifierCapture cap;
    KIRQL a, b;
    KeAcquireSpinLock(&locks_[0], &a);
    KeAcquireSpinLock(&locks_[1], &b);
    KeReleaseSpinLock(&locks_[0], a);
    EXPECT_TRUE(cap.saw("mib-lock-release-order"));
    KeReleaseSpinLock(&locks_[1], b);
}

TEST_F(LockOrderTest, ARankLeftAtTheEndIsReported) {
    KSPIN_LOCK extra;
    KeInitializeSpinLock(&extra);
    VfAnnotateMibLockRank(&extra, 5);
    // Three ranks come from SetUp and one from the extra lock.
    EXPECT_EQ(sim::ranked_locks(), 4u);
    {
        sim::VerifierCapture cap;
        sim::check_teardown();
        EXPECT_TRUE(cap.saw("mib-lock-rank-leak"));
    }
    // TearDown clears only the array's ranks, so this local lock must lose its own before it goes
    // out of scope.
    VfAnnotateMibLockRank(&extra, 0);
}

}  // namespace
