// Index pool and double-hashing index.
#include <algorithm>
#include <set>

#include "common/mib/mibhash.h"
#include "common/mib/mibresmgr.h"
#include "mib_fixture.h"

namespace {

// Tests the two building blocks beneath the tables: the double-hashing index that maps key bytes
// to record indices, and the pool that hands those indices out. The index stores no keys; it asks
// its owner through a compare callback, which Owner supplies here. A key with hash h starts at
// slot h % m and steps by 1 + h % m2, where m and m2 are the second and third parameters. The pool
// is a first-in, first-out queue over a range of USHORT values that refuses returns it is not
// waiting for.
class HashTest : public MibTest {};

// An owner for the index: record i has the one-byte key keys[i].
struct Owner {
    std::vector<std::vector<UCHAR>> keys;
    // Answers 1 when record index has exactly this key. An index beyond the list counts as no
    // match, so tests that look only at slot placement can use an Owner without keys.
    static ULONG compare(PVOID owner, const void* key, ULONG len, USHORT index) {
        auto* o = static_cast<Owner*>(owner);
        if (index >= o->keys.size()) return 0;
        const auto& k = o->keys[index];
        return k.size() == len && std::memcmp(k.data(), key, len) == 0 ? 1 : 0;
    }
};

TEST_F(HashTest, HashIsTheSumOfBytesTimesPowersOfSeven) {
    const UCHAR five = 0x05, oneOne[2] = {1, 1};
    EXPECT_EQ(hashCompute(nullptr, 0), 0u);
    EXPECT_EQ(hashCompute(&five, 1), 5u);
    EXPECT_EQ(hashCompute(oneOne, 2), 8u);
    // Powers of 7 wrap at 2^32: 7^12 = 13841287201, less 3 * 2^32.
    UCHAR k[13] = {};
    k[12] = 1;
    // Only the last byte is non-zero, so the hash is 7^12 reduced to 32 bits, 956385313.
    EXPECT_EQ(hashCompute(k, 13), 13841287201ull - 3 * 4294967296ull);
}

TEST_F(HashTest, ProbeSequencesFollowStartAndStep) {
    Owner o;
    // With m = 97 and m2 = 47, key 97 starts at 97 % 97 = 0 and steps by 1 + 97 % 47 = 4, giving
    // 0, 4, 8. Key 0 shares that start but steps by 1, so the two sequences part after the first
    // slot.
    MIB_HASH_PARAMS p{32, 97, 47, Owner::compare, &o};
    struct Case {
        UCHAR key;  // a one-byte key hashes to its value
        std::vector<ULONG> slots;
    } cases[] = {{0, {0, 1, 2}}, {97, {0, 4, 8}}, {50, {50, 54, 58}}};
    for (const Case& c : cases) {
        // A new index for each case, since slots filled by one case would shift the probes of the
        // next.
        MIB_HASH* h = nullptr;
        ASSERT_EQ(hashConstructAndInit(&p, &h), STATUS_SUCCESS);
        // Inserting a key again takes the next slot of its probe sequence.
        for (USHORT r = 0; r < 3; ++r) ASSERT_EQ(hashInsert(h, &c.key, 1, r), STATUS_SUCCESS);
        for (USHORT r = 0; r < 3; ++r) EXPECT_EQ(h->slots[c.slots[r]], r) << int(c.key);
        hashFree(h);
    }
}

TEST_F(HashTest, FindStopsAtAnEmptySlotAndClearEmptiesAll) {
    Owner o{{{1}, {2}, {3}}};
    MIB_HASH_PARAMS p{3, 7, 5, Owner::compare, &o};
    MIB_HASH* h = nullptr;
    ASSERT_EQ(hashConstructAndInit(&p, &h), STATUS_SUCCESS);
    for (USHORT r = 0; r < 3; ++r) ASSERT_EQ(hashInsert(h, o.keys[r].data(), 1, r), STATUS_SUCCESS);
    USHORT r = 0;
    const UCHAR two = 2, nine = 9;
    EXPECT_EQ(hashFind(h, &two, 1, &r), STATUS_SUCCESS);
    EXPECT_EQ(r, 1);
    // Key 9 starts at 9 % 7 = 2, where record 1 has key 2 and does not match. The step is 1 + 9 %
    // 5 = 5, so the next slot is 7 % 7 = 0, which is empty and ends the search.
    EXPECT_EQ(hashFind(h, &nine, 1, &r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(prvHashClear(h), STATUS_SUCCESS);
    EXPECT_EQ(hashFind(h, &two, 1, &r), STATUS_UNSUCCESSFUL);
    hashFree(h);
}

TEST_F(HashTest, InsertFailsWhenItsProbesMeetNoFreeSlot) {
    Owner o;
    // 9 slots: a step of 3 reaches only 3 of them.
    MIB_HASH_PARAMS p{9, 9, 5, Owner::compare, &o};
    MIB_HASH* h = nullptr;
    ASSERT_EQ(hashConstructAndInit(&p, &h), STATUS_SUCCESS);
    const UCHAR key = 2;  // start 2, step 3: slots 2, 5, 8
    for (USHORT r = 0; r < 3; ++r) ASSERT_EQ(hashInsert(h, &key, 1, r), STATUS_SUCCESS);
    // The fourth probe returns to slot 2, so the insert fails although six of the nine slots are
    // free. A table must choose a slot count that its steps do not divide.
    EXPECT_EQ(hashInsert(h, &key, 1, 3), STATUS_UNSUCCESSFUL);
    hashFree(h);
}

TEST_F(HashTest, ConstructRefusesParametersThatCannotWork) {
    Owner o;
    // Non-null at first, so the check below shows that a refused construction clears the output.
    MIB_HASH* h = reinterpret_cast<MIB_HASH*>(1);
    // Both values serve as divisors when a slot or a step is computed, so zero has to be refused
    // at construction.
    MIB_HASH_PARAMS zeroM{4, 0, 3, Owner::compare, &o};
    MIB_HASH_PARAMS zeroM2{4, 7, 0, Owner::compare, &o};
    EXPECT_EQ(hashConstructAndInit(&zeroM, &h), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(hashConstructAndInit(&zeroM2, &h), STATUS_UNSUCCESSFUL);
    failNext( PoolTag("_U14"));
    MIB_HASH_PARAMS ok{4, 7, 3, Owner::compare, &o};
    EXPECT_EQ(hashConstructAndInit(&ok, &h), STATUS_UNSUCCESSFUL);
}

// ---- Index pool -----------------------------------------------------------------------

std::vector<USHORT> drain(RESOURCE_MGR* p, int n) {
    std::vector<USHORT> out;
    for (int i = 0; i < n; ++i) {
        USHORT x = 0;
        if (resourceMgrAllocate(p, &x) != STATUS_SUCCESS) break;
        out.push_back(x);
    }
    return out;
}

TEST_F(HashTest, PoolHandsOutFirstInFirstOut) {
    RESOURCE_MGR* p = nullptr;
    ASSERT_EQ(resourceMgrConstructAndInit(3, 1, &p), STATUS_SUCCESS);
    EXPECT_EQ(drain(p, 3), (std::vector<USHORT>{1, 2, 3}));
    USHORT x;
    EXPECT_EQ(resourceMgrAllocate(p, &x), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(resourceMgrFree(p, 2), STATUS_SUCCESS);
    EXPECT_EQ(drain(p, 1), std::vector<USHORT>{2});
    // Returned in the order 1, 3 and handed out again in that order.
    EXPECT_EQ(resourceMgrFree(p, 1), STATUS_SUCCESS);
    EXPECT_EQ(resourceMgrFree(p, 3), STATUS_SUCCESS);
    EXPECT_EQ(drain(p, 2), (std::vector<USHORT>{1, 3}));
    // A reset is accepted while all three indices are out, and it moves the range to start at 10.
    // The fourth request of the drain fails, so the pool still has three.
    EXPECT_EQ(resourceMgrReset(p, 10), STATUS_SUCCESS);
    EXPECT_EQ(drain(p, 4), (std::vector<USHORT>{10, 11, 12}));
    resourceMgrDestruct(p);
}

TEST_F(HashTest, PoolRefusesReturnsItDidNotHandOut) {
    RESOURCE_MGR* p = nullptr;
    ASSERT_EQ(resourceMgrConstructAndInit(3, 1, &p), STATUS_SUCCESS);
    EXPECT_EQ(resourceMgrFree(p, 1), STATUS_UNSUCCESSFUL);  // nothing handed out
    // Leaves 3 waiting in the pool, which the refused return of 3 below depends on.
    EXPECT_EQ(drain(p, 2), (std::vector<USHORT>{1, 2}));
    EXPECT_EQ(resourceMgrFree(p, 0), STATUS_UNSUCCESSFUL);  // below the range
    EXPECT_EQ(resourceMgrFree(p, 4), STATUS_UNSUCCESSFUL);  // above it
    EXPECT_EQ(resourceMgrFree(p, 3), STATUS_UNSUCCESSFUL);  // in range but never out
    EXPECT_EQ(resourceMgrFree(p, 1), STATUS_SUCCESS);
    EXPECT_EQ(resourceMgrFree(p, 1), STATUS_UNSUCCESSFUL);  // a double return
    // Each index is handed out once: 3, then 1 again, then nothing more.
    EXPECT_EQ(drain(p, 3), (std::vector<USHORT>{3, 1}));
    resourceMgrDestruct(p);
}

TEST_F(HashTest, PoolConstructionFailures) {
    RESOURCE_MGR* p = nullptr;
    // The two failing allocations give different statuses, so a caller can tell them apart.
    failNext( PoolTag("_U29"));
    EXPECT_EQ(resourceMgrConstructAndInit(4, 0, &p), STATUS_UNSUCCESSFUL);
    failNext( PoolTag("_U2A"));
    EXPECT_EQ(resourceMgrConstructAndInit(4, 0, &p), STATUS_INSUFFICIENT_RESOURCES);
    // Two indices from 0xFFFF would need 0x10000, which does not fit a USHORT.
    EXPECT_EQ(resourceMgrConstructAndInit(2, 0xFFFF, &p), STATUS_UNSUCCESSFUL);  // past 0xFFFF
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(resourceMgrReset(nullptr, 0), STATUS_UNSUCCESSFUL);
}

}  // namespace
