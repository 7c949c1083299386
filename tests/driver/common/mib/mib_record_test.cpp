// Record strides, snapshot iterators and field accessors.
#include "mib_fixture.h"

namespace {

class RecordTest : public MibTest {};

// The stride is record size plus link, moved up to the next multiple of 64 that is strictly
// greater. A record of 136 plus its link lies between 128 and 192, so it takes 192; a sum of
// exactly 64 goes on to 128.
TEST_F(RecordTest, StrideIsTheNextMultipleOf64AboveRecordAndLink) {
    const ULONG link = MIB_REC_LINK_BYTES;
    struct Case {
        ULONG size;
        ULONG stride;
    } cases[] = {
        {6360, 6400}, {25200, 25216}, {136, 192}, {1, 64},
        {64 - link, 128},  // record and link fill 64 bytes exactly: a whole further 64
        {65 - link, 128},
    };
    for (const Case& c : cases) EXPECT_EQ(mibRecordStride(c.size), c.stride) << c.size;
    // The record data never runs past its slot.
    for (ULONG s = 1; s < 300; ++s) EXPECT_GE(mibRecordStride(s) - link, s);
#if defined(__i386__)
    // 384 is right only while the link takes fewer than 8 bytes, so this number is checked on
    // 32-bit x86 alone.
    EXPECT_EQ(mibRecordStride(376), 384u);
#endif
}

// Records of a key table, for iterator tests.
class IteratorTest : public MibTest {
protected:
    void SetUp() override {
        MibTest::SetUp();
        MIB_INIT_PARAMS p = params("T");
        p.keyRecordSize = 136;
        t_ = make(p)->keyTbl;
    }
    // Adds the key for station n and returns its record. The helpers here use EXPECT because an
    // ASSERT needs a function that returns void.
    PVOID add(unsigned n) {
        UCHAR isNew;
        PVOID r = nullptr;
        EXPECT_EQ(mibKeyTblAdd(t_, mac(n).data(), &isNew, &r), STATUS_SUCCESS);
        return r;
    }
    void del(unsigned n) { EXPECT_EQ(mibKeyTblDelete(t_, mac(n).data(), nullptr), STATUS_SUCCESS); }
    // The caller owns the snapshot and gives it back with mibRecordIteratorFree.
    MIB_RECORD_ITERATOR* all() {
        MIB_RECORD_ITERATOR* it = nullptr;
        EXPECT_EQ(mibKeyTblGetAllRecords(t_, &it, PoolTag("Test")), STATUS_SUCCESS);
        return it;
    }
    // Starts with MoveFirst, so the same iterator can be walked again after the table has changed.
    // The first status other than success ends the walk.
    std::vector<PVOID> walk(MIB_RECORD_ITERATOR* it) {
        std::vector<PVOID> out;
        PVOID r = nullptr;
        for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &r); s == STATUS_SUCCESS;
             s = mibRecordIteratorMoveNext(it, &r))
            out.push_back(r);
        return out;
    }
    MIB_KEY_TBL* t_ = nullptr;
};

TEST_F(IteratorTest, ASnapshotOfOne) {
    PVOID a = add(1);
    MIB_RECORD_ITERATOR* it = all();
    PVOID r = nullptr;
    EXPECT_EQ(mibRecordIteratorGetCount(it), 1u);
    EXPECT_EQ(mibRecordIteratorMoveFirst(it, &r), STATUS_SUCCESS);
    EXPECT_EQ(r, a);
    // The table's first record has index 1, not 0.
    EXPECT_EQ(it->entries[it->cursor].index, 1);
    // Running off the end also clears the out pointer, so no stale record is left in it.
    EXPECT_EQ(mibRecordIteratorMoveNext(it, &r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r, nullptr);
    mibRecordIteratorFree(it);
}

TEST_F(IteratorTest, RecordsDeletedAfterTheSnapshotAreSkippedAndAddedOnesNotSeen) {
    PVOID a = add(1), b = add(2), c = add(3);
    MIB_RECORD_ITERATOR* it = all();
    del(2);
    // Key 4 came after the capture and must stay out of the walk whichever slot it was given.
    add(4);
    EXPECT_EQ(walk(it), (std::vector<PVOID>{a, c}));
    del(1);
    del(3);
    PVOID r;
    // With every captured record deleted, even the first move fails. The iterator is still valid
    // and still has to be freed.
    EXPECT_EQ(mibRecordIteratorMoveFirst(it, &r), STATUS_UNSUCCESSFUL);
    mibRecordIteratorFree(it);
    (void)b;
}

// An iterator block comes back from its list with the entries of an earlier
// snapshot in it: a query sees only what it captured.
TEST_F(IteratorTest, AReusedIteratorShowsOnlyItsOwnSnapshot) {
    PVOID a = add(1);
    add(2);
    add(3);
    // Puts a block that held three entries back on the list, where the next query can pick it up.
    // That query must then count 1, not 3.
    mibRecordIteratorFree(all());
    del(2);
    del(3);
    MIB_RECORD_ITERATOR* it = all();
    EXPECT_EQ(mibRecordIteratorGetCount(it), 1u);
    EXPECT_EQ(walk(it), std::vector<PVOID>{a});
    mibRecordIteratorFree(it);
}

TEST_F(IteratorTest, AQueryThatMatchesNothingHandsOutNothing) {
    // A non-null start value shows that the query itself clears the pointer when it finds nothing.
    MIB_RECORD_ITERATOR* it = reinterpret_cast<MIB_RECORD_ITERATOR*>(1);
    EXPECT_EQ(mibKeyTblGetAllRecords(t_, &it, PoolTag("Test")), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(it, nullptr);
    PVOID r;
    // Both moves accept a null iterator and fail, so walking the result of a failed query ends at
    // once.
    EXPECT_EQ(mibRecordIteratorMoveFirst(nullptr, &r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibRecordIteratorMoveNext(nullptr, &r), STATUS_UNSUCCESSFUL);
}

TEST_F(IteratorTest, IteratorsComeFromTheirLookasideList) {
    const auto* list = OsMemLookasideEntryForSize(sizeof(MIB_RECORD_ITERATOR));
    ASSERT_NE(list, nullptr);
    add(1);
    // Counted after the add, so only iterator blocks can raise the number. Each snapshot is freed
    // before the next is taken, so one block serves all 40 rounds.
    const uint64_t before = sim::pool_allocations();
    for (int i = 0; i < 40; ++i) mibRecordIteratorFree(all());
    EXPECT_LE(sim::pool_allocations() - before, 1u);  // the list's first block
}

// ---- Field accessors --------------------------------------------------------------------------

std::vector<std::pair<char, ULONG>>* g_calls;
// Logs a letter and the low 12 bits of the field address. With a record aligned to 4096 bytes
// those bits are the field's offset.
void ctorA(PVOID f, PVOID) { g_calls->push_back({'A', static_cast<ULONG>(reinterpret_cast<uintptr_t>(f) & 0xFFF)}); }
void ctorB(PVOID f, PVOID) { g_calls->push_back({'B', static_cast<ULONG>(reinterpret_cast<uintptr_t>(f) & 0xFFF)}); }
void dtorC(PVOID f, PVOID) { g_calls->push_back({'c', static_cast<ULONG>(reinterpret_cast<uintptr_t>(f) & 0xFFF)}); }

TEST_F(RecordTest, ConstructorsAndDestructorsRunInRowOrderSkippingNull) {
    std::vector<std::pair<char, ULONG>> calls;
    g_calls = &calls;
    // Row 1 has no constructor and row 0 no destructor, so each pass has one row to skip:
    // constructors run at 0 and 32, destructors at 16 and 32.
    static const MIB_FLD_DESCRIPTOR rows[] = {
        {0, ctorA, nullptr}, {16, nullptr, dtorC}, {32, ctorB, dtorC}, {MIB_FLD_END, nullptr, nullptr}};
    MIB_FLD_ACCESSOR* a = mibFldAccessorConstruct();
    ASSERT_EQ(mibFldAccessorInitialize(a, rows), STATUS_SUCCESS);
    EXPECT_EQ(a->count, 3u);
    // The logged offsets depend on this alignment; elsewhere the low 12 bits would include the
    // record's own position.
    alignas(4096) static UCHAR record[64];
    mibFldAccessorCallAllFldConstr(a, record, nullptr);
    EXPECT_EQ(calls, (std::vector<std::pair<char, ULONG>>{{'A', 0}, {'B', 32}}));
    calls.clear();
    mibFldAccessorCallAllFldDestr(a, record, nullptr);
    EXPECT_EQ(calls, (std::vector<std::pair<char, ULONG>>{{'c', 16}, {'c', 32}}));
    PVOID f = nullptr;
    EXPECT_EQ(mibFldAccessorGetFld(a, 2, record, &f), STATUS_SUCCESS);
    EXPECT_EQ(f, record + 32);
    EXPECT_EQ(mibFldAccessorGetFld(a, 3, record, &f), STATUS_UNSUCCESSFUL);  // not below the count
    EXPECT_EQ(f, nullptr);
    mibFldAccessorFree(a);
}

TEST_F(RecordTest, DescriptorTablesOfNoRowsAndOfTooManyRows) {
    // A table with only the end row is valid: it has no fields, so even field 0 is out of range.
    static const MIB_FLD_DESCRIPTOR endOnly[] = {{MIB_FLD_END, nullptr, nullptr}};
    MIB_FLD_ACCESSOR* a = mibFldAccessorConstruct();
    ASSERT_EQ(mibFldAccessorInitialize(a, endOnly), STATUS_SUCCESS);
    EXPECT_EQ(a->count, 0u);
    UCHAR record[8];
    mibFldAccessorCallAllFldConstr(a, record, nullptr);  // calls nothing
    PVOID f;
    EXPECT_EQ(mibFldAccessorGetFld(a, 0, record, &f), STATUS_UNSUCCESSFUL);
    mibFldAccessorFree(a);

    // 256 rows with no end row among them. Initialisation has to give up at its limit instead of
    // searching past the array, and it leaves the count at 0.
    std::vector<MIB_FLD_DESCRIPTOR> many(256, MIB_FLD_DESCRIPTOR{4, nullptr, nullptr});
    a = mibFldAccessorConstruct();
    EXPECT_EQ(mibFldAccessorInitialize(a, many.data()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a->count, 0u);
    many[255].offset = MIB_FLD_END;  // 255 rows and the end row
    // An accessor that failed to initialise can be initialised again.
    EXPECT_EQ(mibFldAccessorInitialize(a, many.data()), STATUS_SUCCESS);
    EXPECT_EQ(a->count, 255u);
    mibFldAccessorFree(a);
}

TEST_F(RecordTest, FieldAccessOnATableWithoutAccessorFails) {
    // No staFields are given, so the station table has no accessor. The record itself is valid,
    // and the lookup still fails and clears the pointer.
    MIB_INIT_PARAMS p = params("T");
    p.staRecordSize = 376;
    MIB* m = make(p);
    UCHAR isNew, idx;
    PVOID r = nullptr, f = reinterpret_cast<PVOID>(1);
    ASSERT_EQ(mibStaTblAdd(m->staTbl, mac(1).data(), 0, 0, &isNew, &r, &idx), STATUS_SUCCESS);
    EXPECT_EQ(mibStaTblGetFld(m->staTbl, 0, r, &f), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(f, nullptr);
}

}  // namespace
