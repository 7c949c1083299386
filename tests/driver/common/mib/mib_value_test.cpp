// The MIB object and its value tables.
#include "common/utilities/log.h"
#include "mib_fixture.h"

namespace {

// Builds MIBs from parameter blocks and checks the tables inside them: registry, ordinal,
// variable-length and command values. A test fills the counts it needs, calls make and then works
// on the tables directly. For the indexed tables a count is the highest valid index, so count N
// accepts N and refuses N + 1. Variable-length values sit in buffers the table owns, so reading
// one through its pointer needs the table lock, while the functions ending in Locked take the MIB
// and return with no lock held. Pool counters are compared beside the results, so a leaked or
// surplus block fails a test.
class MibValueTest : public MibTest {};

// Asks for each kind of table used in these tests at once. The failing-build test depends on that:
// if a table were left out here, the allocation it refuses for that table would never be requested
// and the build would succeed.
MIB_INIT_PARAMS everything() {
    MIB_INIT_PARAMS p = MibTest::params("ALL MIB");
    p.regCount = 8;
    p.regStrCount = 4;
    p.ordCount = 16;
    p.ordVarLenCount = 8;
    p.mhiffCount = 255;
    p.bssRecordSize = 100;
    p.staRecordSize = 100;
    p.keyRecordSize = 136;
    p.chTblFlag = 1;
    return p;
}

TEST_F(MibValueTest, AnEmptyParameterBlockBuildsOnlyTheNamedMib) {
    // Taken before the build, because the last check counts only the allocations made from here
    // on.
    const uint64_t before = sim::pool_allocations();
    MIB* m = make(params(""));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "unknown");
    // A non-null junk pointer, so the null seen below proves that the getter wrote it. A missing
    // table is reported as success with a null pointer, so callers have to test the pointer and
    // not just the status.
    MIB_ORD_TBL* ord = reinterpret_cast<MIB_ORD_TBL*>(1);
    EXPECT_EQ(mibGetOrdTbl(m, &ord), STATUS_SUCCESS);
    EXPECT_EQ(ord, nullptr);
    EXPECT_EQ(sim::pool_stats(PoolTag("_U20")).outstanding_blocks, 1);
    destroy(m);
    EXPECT_EQ(sim::pool_stats(PoolTag("_U20")).outstanding_blocks, 0);
    // The MIB block, plus the iterator list's reserve taken once.
    EXPECT_EQ(sim::pool_allocations() - before, 1u + MIB_ITERATOR_LOOKASIDE_RESERVE);
}

TEST_F(MibValueTest, TablesCarryThePrefixAndTheMibName) {
    MIB_INIT_PARAMS p = everything();
    // An all-zero name falls back to "unknown", and the table names are formed from that fallback
    // rather than from the empty string.
    std::memset(p.name, 0, sizeof p.name);
    MIB* unnamed = make(p);
    EXPECT_STREQ(unnamed->ordTbl->name, "OrdTbl unknown");
    EXPECT_STREQ(unnamed->keyTbl->name, "keyTbl unknown");

    std::strcpy(p.name, "MMAC MIB");
    MIB* m = make(p);
    EXPECT_STREQ(m->name, "MMAC MIB");
    EXPECT_STREQ(m->regTbl->name, "RegTbl MMAC MIB");
    EXPECT_STREQ(m->regStrTbl->name, "RegStrTbl MMAC MIB");
    EXPECT_STREQ(m->mhiffTbl->name, "MhiffTbl MMAC MIB");
    EXPECT_STREQ(m->bssTbl->name, "BssTbl MMAC MIB");
    EXPECT_STREQ(m->staTbl->name, "StaTbl MMAC MIB");
    EXPECT_STREQ(m->ordVarLenTbl->name, "OrdVarLenTbl MMAC MIB");

    // The name fills 31 characters and is kept whole in the MIB. A table name is cut to 31
    // characters including its prefix: "OrdVarLenTbl " takes 13, which leaves 18 for "A MIB NAME
    // OF 31 C".
    std::strcpy(p.name, "A MIB NAME OF 31 CHARACTERS....");
    MIB* longName = make(p);
    EXPECT_STREQ(longName->name, "A MIB NAME OF 31 CHARACTERS....");
    EXPECT_STREQ(longName->ordVarLenTbl->name, "OrdVarLenTbl A MIB NAME OF 31 C");
}

TEST_F(MibValueTest, EveryFailedBuildStepFailsAndLeavesNothingAfterDestruct) {
    const char* tags[] = {"_U23", "_U1D", "_U24", "_U1E", "_U25", "_U1F", "_U0F", "_U0E",
                          "_U13", "_U14", "_U29", "_U2A", "_U28", "_U2D", "_U2B", "_U2C",
                          "_U17", "_U15", "_U16", "_U21", "_U19", "_U22", "_U1A", "_U10"};
    for (const char* tag : tags) {
        MIB* m = mibConstruct();
        ASSERT_NE(m, nullptr);
        // The filter refuses every allocation with this tag, not just the next one, so a retry
        // inside the allocator cannot rescue the build step.
        sim::fail_pool_allocations_where([t = tagOf(tag)](ULONG tg, size_t) { return tg == t; });
        const MIB_INIT_PARAMS p = everything();
        EXPECT_NE(mibInitialize(m, &p), STATUS_SUCCESS) << tag;
        // The filter stays active until replaced, so it is lifted before the next pass constructs
        // its MIB.
        sim::fail_pool_allocations_where({});
        // Destruct receives a MIB whose build stopped part way, at a different step for each tag,
        // and has to release exactly what exists by then.
        mibDestruct(m);
        // The iterator reserve stays allocated across the passes, so a clean result is that many
        // blocks and not zero.
        EXPECT_TRUE(sim::outstanding_allocations().size() == MIB_ITERATOR_LOOKASIDE_RESERVE)
            << tag << ": " << sim::outstanding_allocations().size();
    }
}

TEST_F(MibValueTest, AnAccessorThatCannotBeBuiltLeavesTheTableWithoutOne) {
    // MIB_FLD_END closes the list and is not counted, which is why the accessor built from these
    // two entries reports a count of 1.
    static const MIB_FLD_DESCRIPTOR fields[] = {{0, nullptr, nullptr}, {MIB_FLD_END, nullptr, nullptr}};
    MIB_INIT_PARAMS p = everything();
    p.keyFields = fields;
    // Losing the accessor does not fail the build: the key table exists and only its accessor is
    // null, so users of a table must check that pointer.
    failNext(PoolTag("_U27"));
    MIB* m = make(p);
    EXPECT_EQ(m->keyTbl->accessor, nullptr);
    p.staFields = fields;
    MIB* m2 = make(p);
    ASSERT_NE(m2->staTbl->accessor, nullptr);
    EXPECT_EQ(m2->staTbl->accessor->count, 1u);
}

TEST_F(MibValueTest, FixedOrdinalsZeroToCountInclusive) {
    MIB_INIT_PARAMS p = params("T");
    p.ordCount = 10;
    MIB* m = make(p);
    MIB_ORD_TBL* t = nullptr;
    mibGetOrdTbl(m, &t);
    // A non-zero start value, so reading 0 below shows that a fresh ordinal is zeroed.
    ULONG v = 99;
    // Ordinal 10 is valid with ordCount 10, so the array has to hold 11 values.
    EXPECT_EQ(mibOrdTblGet(t, 10, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(mibOrdTblSet(t, 10, 0x1234), STATUS_SUCCESS);
    EXPECT_EQ(mibOrdTblGet(t, 10, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 0x1234u);
    // Beyond the count: refused, nothing read or written past the array.
    v = 7;
    EXPECT_EQ(mibOrdTblGet(t, 11, &v), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(mibOrdTblSet(t, 11, 1), STATUS_UNSUCCESSFUL);
    // The largest ordinal catches a bound check that adds one before comparing: the sum would wrap
    // to 0 and pass.
    EXPECT_EQ(mibOrdTblInterlockedIncrement(t, 0xFFFFFFFF, 1, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibOrdTblUnlockedDecrement(t, 11, 1, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibOrdTblInterlockedBitSet(t, 12, 1, nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(MibValueTest, OrdinalArithmeticReadsBackTheUpdatedValue) {
    MIB_INIT_PARAMS p = params("T");
    p.ordCount = 4;
    MIB* m = make(p);
    MIB_ORD_TBL* t = m->ordTbl;
    ULONG v = 0;
    // The interlocked and unlocked forms work on the same cell, so the results chain: 0 + 5 = 5,
    // then 5 + 3 = 8, then 8 - 2 = 6.
    EXPECT_EQ(mibOrdTblInterlockedIncrement(t, 1, 5, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(mibOrdTblUnlockedIncrement(t, 1, 3, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 8u);
    EXPECT_EQ(mibOrdTblInterlockedDecrement(t, 1, 2, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 6u);
    // The plain decrement has no floor: 6 - 7 wraps to 0xFFFFFFFF.
    EXPECT_EQ(mibOrdTblUnlockedDecrement(t, 1, 7, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    // The argument names the bits to remove, not those to keep: 0xFFFFFFFF without 0xFFFF0000
    // leaves 0x0000FFFF.
    EXPECT_EQ(mibOrdTblInterlockedBitClear(t, 1, 0xFFFF0000, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 0x0000FFFFu);
    // The result pointer is optional. The value is read back separately: 0x0000FFFF with
    // 0x80000000 set gives 0x8000FFFF.
    EXPECT_EQ(mibOrdTblInterlockedBitSet(t, 1, 0x80000000, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(mibOrdTblGet(t, 1, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 0x8000FFFFu);
    // The floored decrement: 2 to 1 to 0, then 0 stays 0; beyond the count refused.
    EXPECT_EQ(mibOrdTblSet(t, 2, 2), STATUS_SUCCESS);
    for (ULONG left : {1u, 0u, 0u}) {
        // Reset in each pass, so that the second 0 must have been written by the call and is not
        // left over from the first.
        v = 7;
        EXPECT_EQ(mibOrdTblInterlockedDecrementIfNonZero(t, 2, &v), STATUS_SUCCESS);
        EXPECT_EQ(v, left);
    }
    EXPECT_EQ(mibOrdTblInterlockedDecrementIfNonZero(t, 2, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(mibOrdTblGet(t, 2, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(mibOrdTblInterlockedDecrementIfNonZero(t, 5, &v), STATUS_UNSUCCESSFUL);
}

class VarLenTest : public MibTest {
protected:
    void SetUp() override {
        MibTest::SetUp();
        MIB_INIT_PARAMS p = params("T");
        p.ordVarLenCount = 4;
        mib_ = make(p);
        t_ = mib_->ordVarLenTbl;
    }
    // The value under the table's locker, copied out.
    std::vector<UCHAR> value(ULONG n) {
        // Zeroed first, so the set names just this one table and the other members stay null.
        MIB_LOCK_SET set{};
        set.ordVarLenTbl = t_;
        imibAquireTblLock(mib_, &set, MIB_ACCESS_READ, __func__);
        PVOID v = nullptr;
        std::vector<UCHAR> out;
        // A refused ordinal and an empty one both come back as an empty vector, so tests that care
        // about the difference check the status themselves.
        if (mibOrdVarLenTblGet(t_, n, &v) == STATUS_SUCCESS && v != nullptr) {
            const auto* b = static_cast<const UCHAR*>(v);
            // The pointer leads into the table's own buffer, so the bytes are copied before the
            // lock is released; afterwards a set could change them.
            out.assign(b, b + mibRecordGetLength(v));
        }
        imibReleaseTblLock(mib_, &set, MIB_ACCESS_READ, __func__);
        return out;
    }
    MIB* mib_ = nullptr;
    MIB_ORD_VAR_LEN_TBL* t_ = nullptr;
};

TEST_F(VarLenTest, ABufferOnlyGrowsAndIsReusedByShorterValues) {
    const UCHAR a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(mibOrdVarLenTblSetLocked(mib_, 4, 8, a), STATUS_SUCCESS);  // ordinal == count
    EXPECT_EQ(value(4), std::vector<UCHAR>(a, a + 8));
    // Counted after the first set, which had to allocate. The three sets that follow must leave
    // this number unchanged.
    const uint64_t allocs = sim::pool_allocations();
    // Starts at the sixth byte, giving 6, 7, 8. The length drops to 3 while the capacity stays 8.
    EXPECT_EQ(mibOrdVarLenTblSetLocked(mib_, 4, 3, a + 5), STATUS_SUCCESS);
    EXPECT_EQ(value(4), (std::vector<UCHAR>{6, 7, 8}));
    // A null source empties the value and keeps the buffer for the next one.
    EXPECT_EQ(mibOrdVarLenTblSetLocked(mib_, 4, 8, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(value(4).empty());
    EXPECT_EQ(mibOrdVarLenTblSetLocked(mib_, 4, 8, a), STATUS_SUCCESS);
    EXPECT_EQ(sim::pool_allocations(), allocs);
    EXPECT_EQ(t_->slots[4].capacity, 8u);
}

TEST_F(VarLenTest, AGrowthWhoseAllocationFailsLeavesTheOrdinalEmpty) {
    const UCHAR a[16] = {9};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib_, 1, 4, a), STATUS_SUCCESS);
    // Going from 4 to 16 bytes needs a new buffer. When that fails the old 4-byte value is lost
    // too, so a failed set must not be taken to mean that nothing changed.
    failNext(PoolTag("_U1B"));
    EXPECT_EQ(mibOrdVarLenTblSetLocked(mib_, 1, 16, a), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(value(1).empty());
    // Marker bytes, to show that a refused read leaves the caller's buffer alone.
    UCHAR out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(mibOrdVarLenTblGetLocked(mib_, 1, 4, out), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out[0], 0xEE);
}

TEST_F(VarLenTest, ResetMakesZeroBytes) {
    const UCHAR a[4] = {1, 2, 3, 4};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib_, 2, 4, a), STATUS_SUCCESS);
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = t_;
    // Reset takes the table and not the MIB, so the caller does the locking, with write access
    // because the value changes.
    imibAquireTblLock(mib_, &set, MIB_ACCESS_WRITE, __func__);
    // 6 bytes do not fit the 4-byte buffer, so a new one is needed; it is counted under its own
    // pool tag, different from the one refused in the growth test.
    EXPECT_EQ(mibOrdVarLenTblReset(t_, 2, 6), STATUS_SUCCESS);
    imibReleaseTblLock(mib_, &set, MIB_ACCESS_WRITE, __func__);
    EXPECT_EQ(value(2), std::vector<UCHAR>(6, 0));
    EXPECT_EQ(sim::pool_stats(PoolTag("_U1C")).outstanding_blocks, 1);
}

TEST_F(VarLenTest, GetLockedCopiesAtMostTheStoredLength) {
    const UCHAR a[4] = {1, 2, 3, 4};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib_, 3, 4, a), STATUS_SUCCESS);
    std::vector<UCHAR> out(64, 0xEE);
    // Asking for more than is stored still succeeds: 4 bytes are copied, the other 60 keep their
    // marker, and the call does not report the shorter length.
    EXPECT_EQ(mibOrdVarLenTblGetLocked(mib_, 3, 64, out.data()), STATUS_SUCCESS);
    std::vector<UCHAR> expect(64, 0xEE);
    std::memcpy(expect.data(), a, 4);
    EXPECT_EQ(out, expect);
    // A smaller request cuts the value: bytes 1 and 2 land at 10 and 11, and 12 is untouched.
    EXPECT_EQ(mibOrdVarLenTblGetLocked(mib_, 3, 2, out.data() + 10), STATUS_SUCCESS);
    EXPECT_EQ(out[10], 1);
    EXPECT_EQ(out[12], 0xEE);
    EXPECT_EQ(mibOrdVarLenTblGetLocked(mib_, 3, 4, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibOrdVarLenTblGetLocked(mib_, 0, 4, out.data()), STATUS_UNSUCCESSFUL);  // empty
    // The refused calls above must also have let go of the lock.
    EXPECT_EQ(sim::held_spin_locks(), 0u);
}

TEST_F(VarLenTest, OrdinalsAboveTheCountAreRefused) {
    const UCHAR a[4] = {};
    UCHAR out[4];
    EXPECT_EQ(mibOrdVarLenTblSetLocked(mib_, 5, 4, a), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibOrdVarLenTblGetLocked(mib_, 5, 4, out), STATUS_UNSUCCESSFUL);
    // Junk again: a refused lookup clears the pointer, unlike mibOrdTblGet, which leaves the
    // caller's value as it was.
    PVOID v = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(mibOrdVarLenTblGet(t_, 0xFFFFFFFF, &v), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(mibOrdVarLenTblReset(t_, 5, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::held_spin_locks(), 0u);
}

TEST_F(MibValueTest, RegistryValuesAreReadAndSetInMemoryWithinTheCount) {
    MIB_INIT_PARAMS p = params("T");
    p.regCount = 3;
    p.regStrCount = 2;
    MIB* m = make(p);
    MIB_REG_TBL* r = nullptr;
    MIB_REG_STR_TBL* s = nullptr;
    mibGetRegTbl(m, &r);
    mibGetRegStrTbl(m, &s);
    ULONG v = 1;
    EXPECT_EQ(mibRegTblSetInt(r, 3, 0xABCD), STATUS_SUCCESS);
    EXPECT_EQ(mibRegTblGet(r, 3, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 0xABCDu);
    EXPECT_EQ(mibRegTblGet(r, 4, &v), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibRegTblSetInt(r, 4, 1), STATUS_UNSUCCESSFUL);
    char* text = nullptr;
    ULONG len = 9;
    EXPECT_EQ(mibRegStrTblGet(s, 2, &text, &len), STATUS_SUCCESS);
    // The caller gets a pointer into the table entry and not a copy, so it is valid only as long
    // as the table is.
    EXPECT_EQ(text, s->entries[2].text);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(mibRegStrTblGet(s, 3, &text, &len), STATUS_UNSUCCESSFUL);
}

// Only its address matters here: the test stores it in an entry and compares it after reading the
// entry back.
NTSTATUS translate(const void*, PVOID, USHORT) { return STATUS_SUCCESS; }

TEST_F(MibValueTest, CommandTableByIdAndRow) {
    MIB* m = make(lowerParams());
    MIB_MHIFF_TBL* t = nullptr;
    mibGetMhiffTbl(m, &t);
    USHORT len = 7;
    EXPECT_EQ(mibMhiffTblGetCmdLen(t, 0x10, 0, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 0);  // never set
    const MIB_MHIFF_ENTRY e{44, translate, nullptr};
    EXPECT_EQ(mibMhiffTblSet(t, 255, 1, &e), STATUS_SUCCESS);
    EXPECT_EQ(mibMhiffTblGetCmdLen(t, 255, 1, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 44);
    // The two rows of one id are independent: setting row 1 to 44 leaves row 0 at 0.
    EXPECT_EQ(mibMhiffTblGetCmdLen(t, 255, 0, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 0);
    MIB_MHIFF_ENTRY* got = nullptr;
    EXPECT_EQ(mibMhiffTblGetEntry(t, 255, 1, &got), STATUS_SUCCESS);
    EXPECT_EQ(got->translate, translate);
    // Above the count or a third row: refused.
    EXPECT_EQ(mibMhiffTblGetCmdLen(t, 256, 0, &len), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibMhiffTblSet(t, 256, 0, &e), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibMhiffTblGetEntry(t, 256, 0, &got), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(mibMhiffTblSet(t, 1, 2, &e), STATUS_UNSUCCESSFUL);

    // An id above the count is a refusal, not an assertion: no bug check even
    // when assertions stop the system.
    const ULONG flags = DbgFlags;
    DbgFlags |= DBG_FLAG_ASSERT_BUGCHECK;
    EXPECT_EQ(mibMhiffTblGetCmdLen(t, 256, 0, &len), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibMhiffTblSet(t, 0xFFFFFFFF, 1, &e), STATUS_UNSUCCESSFUL);
    // DbgFlags is global and would leak into later tests. The checks above are EXPECT and not
    // ASSERT, so a failure cannot skip this line.
    DbgFlags = flags;
    EXPECT_EQ(sim::last_bugcheck(), nullptr);
}

}  // namespace
