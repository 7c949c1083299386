// Table lockers and lock sets, and the verifier's view of their order.
#include "mib_fixture.h"

namespace {

using E = sim::RankedLockEvent;

// SetUp turns the channel table on as well, so one MIB owns all five table lockers and a test can
// build any lock set from it.
class LockSetTest : public MibTest {
protected:
    void SetUp() override {
        MibTest::SetUp();
        MIB_INIT_PARAMS p = upperParams();
        p.chTblFlag = 1;
        m_ = make(p);
    }
    MIB* m_ = nullptr;
};

TEST_F(LockSetTest, ASetTakesOnlyTheLockersItNames) {
    // Ranks are listed in the order they must be taken, which is also the order the expected event
    // list is built from.
    struct Case {
        MIB_LOCK_SET set;
        std::vector<ULONG> ranks;
    };
    MIB_LOCK_SET none{}, varLen{}, key{}, bssStaCh{}, all{};
    varLen.ordVarLenTbl = m_->ordVarLenTbl;
    key.keyTbl = m_->keyTbl;
    bssStaCh.bssTbl = m_->bssTbl;
    bssStaCh.staTbl = m_->staTbl;
    bssStaCh.chTbl = m_->chTbl;
    // The initialisers follow the field order of the struct, so the leading nullptr is the extra
    // lock and the tables come after it in rank order, 2 to 6.
    all = {nullptr, m_->bssTbl, m_->staTbl, m_->keyTbl, m_->ordVarLenTbl, m_->chTbl};
    Case cases[] = {{none, {}}, {varLen, {5}}, {key, {4}}, {bssStaCh, {2, 3, 6}},
                    {all, {2, 3, 4, 5, 6}}};
    for (Case& c : cases) {
        sim::RankedLockRecorder rec;
        sim::VerifierCapture cap;
        ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(imibAquireTblLock(m_, &c.set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
        EXPECT_EQ(sim::held_spin_locks(), c.ranks.size());
        // The first spin lock raises the IRQL to DISPATCH_LEVEL, while an empty set must leave it
        // where it was.
        EXPECT_EQ(KeGetCurrentIrql(), c.ranks.empty() ? PASSIVE_LEVEL : DISPATCH_LEVEL);
        imibReleaseTblLock(m_, &c.set, MIB_ACCESS_WRITE, __func__);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the caller's level again
        // Acquires go up in rank and releases come back down: {2, 3, 6} expects +2 +3 +6 -6 -3 -2.
        std::vector<E> expect;
        for (ULONG r : c.ranks) expect.push_back({r, true});
        for (auto it = c.ranks.rbegin(); it != c.ranks.rend(); ++it) expect.push_back({*it, false});
        EXPECT_EQ(rec.events(), expect);
        EXPECT_TRUE(cap.reports().empty());
    }
}

TEST_F(LockSetTest, TheExtraSpinLockIsTakenFirstAndKeepsTheCallersIrql) {
    NDIS_SPIN_LOCK own;
    NdisAllocateSpinLock(&own);
    MIB_LOCK_SET set{};
    set.extraLock = &own;
    set.staTbl = m_->staTbl;
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    imibAquireTblLock(m_, &set, MIB_ACCESS_READ, __func__);
    // Each lock saves the IRQL it was taken at. APC_LEVEL here and DISPATCH_LEVEL in the station
    // locker prove that the extra lock came first; the other order would swap the two values. It
    // must also be released last, since it alone can bring APC_LEVEL back.
    EXPECT_EQ(own.OldIrql, APC_LEVEL);
    EXPECT_EQ(m_->staTbl->locker->irql, DISPATCH_LEVEL);
    imibReleaseTblLock(m_, &set, MIB_ACCESS_READ, __func__);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KeLowerIrql(old);
    NdisFreeSpinLock(&own);
}

TEST_F(LockSetTest, TakingAnEarlierLockerWhileHoldingALaterOneIsReported) {
    sim::VerifierCapture cap;
    MIB_LOCK_SET later{}, earlier{};
    later.chTbl = m_->chTbl;
    earlier.bssTbl = m_->bssTbl;
    // The channel table has the highest rank, so asking for the BSS table while holding it goes
    // down in rank. The report does not stop the acquire, so both sets still have to be released.
    imibAquireTblLock(m_, &later, MIB_ACCESS_WRITE, __func__);
    imibAquireTblLock(m_, &earlier, MIB_ACCESS_WRITE, __func__);
    EXPECT_TRUE(cap.saw("mib-lock-order"));
    imibReleaseTblLock(m_, &earlier, MIB_ACCESS_WRITE, __func__);
    imibReleaseTblLock(m_, &later, MIB_ACCESS_WRITE, __func__);
}

TEST_F(LockSetTest, ReleasingLockersOutOfReverseOrderIsReported) {
    sim::VerifierCapture cap;
    // The lockers are driven directly, because imibReleaseTblLock walks a set in reverse order by
    // itself and could not produce this sequence.
    mibTblLockerEnterWrite(m_->staTbl->locker, __func__);
    mibTblLockerEnterWrite(m_->keyTbl->locker, __func__);
    mibTblLockerLeaveWrite(m_->staTbl->locker, __func__);
    EXPECT_TRUE(cap.saw("mib-lock-release-order"));
    mibTblLockerLeaveWrite(m_->keyTbl->locker, __func__);
}

// Rank belongs to the kind of table, not to the MIB, so going from one MIB's station table to
// another's channel table still climbs and nothing is reported.
TEST_F(LockSetTest, EachMibHasItsOwnLockersInTheSameOrder) {
    MIB* lower = make(lowerParams());
    sim::VerifierCapture cap;
    // The upper MAC's station table, then the lower MAC's channel table.
    MIB_LOCK_SET up{}, down{};
    up.staTbl = m_->staTbl;
    down.chTbl = lower->chTbl;
    imibAquireTblLock(m_, &up, MIB_ACCESS_READ, __func__);
    imibAquireTblLock(lower, &down, MIB_ACCESS_READ, __func__);
    imibReleaseTblLock(lower, &down, MIB_ACCESS_READ, __func__);
    imibReleaseTblLock(m_, &up, MIB_ACCESS_READ, __func__);
    EXPECT_TRUE(cap.reports().empty());
    EXPECT_EQ(sim::mib_lock_rank(&lower->staTbl->locker->lock), ULONG{MIB_LOCK_RANK_STA_TBL});
    EXPECT_EQ(sim::mib_lock_rank(&lower->chTbl->locker->lock), ULONG{MIB_LOCK_RANK_CH_TBL});
}

// A failed call must leave no lock behind, because the caller has nothing it could release.
TEST_F(LockSetTest, NullArgumentsTakeNothing) {
    MIB_LOCK_SET set{};
    set.bssTbl = m_->bssTbl;
    EXPECT_EQ(imibAquireTblLock(nullptr, &set, 0, __func__), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(imibAquireTblLock(m_, nullptr, 0, __func__), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::held_spin_locks(), 0u);
    EXPECT_EQ(mibTblLockerEnterWrite(nullptr, __func__), STATUS_UNSUCCESSFUL);
}

TEST_F(LockSetTest, FreedLockersAreForgottenByTheVerifier) {
    const size_t withUpper = sim::ranked_locks();
    EXPECT_EQ(withUpper, 5u);  // BSS, station, key, var-len and channel tables
    MIB* lower = make(lowerParams());
    // The lower MAC's MIB adds three lockers: station, var-len and channel.
    EXPECT_EQ(sim::ranked_locks(), withUpper + 3);
    destroy(lower);
    EXPECT_EQ(sim::ranked_locks(), withUpper);
}

}  // namespace
