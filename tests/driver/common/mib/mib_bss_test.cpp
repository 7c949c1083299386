// The BSS table.
#include <string>

#include "mib_fixture.h"

namespace {

// Exercises the BSS table from outside: adding, finding, listing, marking and deleting records,
// and building and destroying their fields. The fixture makes a fresh MIB for each test, keeps its
// table in t_, and wraps adding, lookup and iterator clean-up. The field callbacks can reach the
// running test's log only through the global g_log, so SetUp points it there before a record can
// exist. In the queries port 2 stands for ports 0 and 1 together, and a type mask of 0 matches any
// type. Several tests fill the table to its limit of 512 records.
MIB_BSS_KEY bssKey(unsigned n, const std::string& ssid = "net", ULONG band = 0,
                   ULONG ssidLength = 0xFFFFFFFF) {
    MIB_BSS_KEY k{};
    auto m = mac(n, 0x02);
    std::memcpy(k.bssid, m.data(), 6);
    k.band = band;
    // The default 0xFFFFFFFF means that the length comes from the string. An explicit length may
    // disagree with the string, which is how a test asks for lengths such as 0 or 40.
    k.ssidLength = ssidLength != 0xFFFFFFFF ? ssidLength : static_cast<ULONG>(ssid.size());
    // At most 32 bytes are copied. The tail keeps the zeros from the initializer, and the
    // whole-structure memcmp in MarksFollowTheirRecords relies on that.
    std::memcpy(k.ssid, ssid.data(), ssid.size() < 32 ? ssid.size() : 32);
    return k;
}

// Address of a key that lives to the end of the full expression.
const MIB_BSS_KEY* P(const MIB_BSS_KEY& k) { return &k; }

// Keeps the callbacks in call order with the context each one received, so a test can check both
// how many ran and who triggered them.
struct FieldLog {
    std::vector<std::pair<char, PVOID>> calls;  // 'c' constructor, 'd' destructor, with context
};
// The callbacks are plain functions without access to the fixture, hence a global. It is valid
// only while the fixture whose SetUp set it is alive.
FieldLog* g_log;
void fldCtor(PVOID, PVOID ctx) { g_log->calls.push_back({'c', ctx}); }
void fldDtor(PVOID, PVOID ctx) { g_log->calls.push_back({'d', ctx}); }
// Field 0 sits at offset 0 without callbacks and field 1 at offset 100 with both. One record
// therefore logs one 'c' when it is added and one 'd' when it is destroyed.
const MIB_FLD_DESCRIPTOR kBssFields[] = {
    {0, nullptr, nullptr}, {100, fldCtor, fldDtor}, {MIB_FLD_END, nullptr, nullptr}};

class BssTest : public MibTest {
protected:
    void SetUp() override {
        MibTest::SetUp();
        g_log = &log_;
        MIB_INIT_PARAMS p = upperParams();
        p.bssFields = kBssFields;
        m_ = make(p);
        t_ = m_->bssTbl;
    }
    // Adds a key and checks the status against the expected one. isNew starts as 0xEE, so a flag
    // the table failed to write shows up as neither 0 nor 1.
    PVOID add(const MIB_BSS_KEY& k, ULONG type = 1, ULONG port = 0, UCHAR* isNewOut = nullptr,
              NTSTATUS expected = STATUS_SUCCESS) {
        UCHAR isNew = 0xEE;
        PVOID r = nullptr;
        EXPECT_EQ(mibBssTblAdd(t_, &k, type, port, &isNew, &r), expected);
        if (isNewOut != nullptr) *isNewOut = isNew;
        return r;
    }
    // Drops the status: a miss shows as nullptr, so the result compares directly with the record
    // pointer from add.
    PVOID find(const MIB_BSS_KEY& k) {
        PVOID r = nullptr;
        mibBssTblGetByBssKey(t_, &k, nullptr, &r);
        return r;
    }
    // Takes over the iterator: copies the record pointers out, then frees it, so the caller must
    // not use it again. A null iterator, as a failed query leaves, gives an empty list.
    std::vector<PVOID> records(MIB_RECORD_ITERATOR* it) {
        std::vector<PVOID> out;
        for (ULONG i = 0; it != nullptr && i < it->count; ++i) {
            PVOID r = it->entries[i].record;  // a packed member: copy, do not bind
            out.push_back(r);
        }
        mibRecordIteratorFree(it);
        return out;
    }
    // A fixture member, so it still exists when TearDown destroys the MIB and the destructors of
    // leftover records append to it.
    FieldLog log_;
    MIB* m_ = nullptr;
    MIB_BSS_TBL* t_ = nullptr;
};

TEST_F(BssTest, ShapeOfTheUpperMacTable) {
    EXPECT_EQ(t_->count, 512u);
    EXPECT_EQ(t_->stride, 6400u);
    // One block of at least 4 MB holds the 513 slots and their headers.
    EXPECT_EQ(sim::pool_stats(PoolTag("_U0E")).outstanding_bytes, 0x400000);
    // The headers follow the slots directly: 513 * 6400 = 3283200 bytes, which leaves 911104 bytes
    // of the 4 MB block for them.
    EXPECT_EQ(reinterpret_cast<UCHAR*>(t_->headers), t_->buffer + 513 * 6400);
}

TEST_F(BssTest, OneBssidWithTwoSsidsGivesTwoRecordsFoundByPartialKey) {
    PVOID a = add(bssKey(1, "home")), b = add(bssKey(1, "guest"));
    add(bssKey(2, "home"));
    add(bssKey(1, "home", 1));  // the same BSSID on the other band
    EXPECT_NE(a, b);
    MIB_RECORD_ITERATOR* it = nullptr;
    // The SSID in the key plays no part here. BSSID and band select the records, so "home" and
    // "guest" both match while the record on band 1 stays out.
    EXPECT_EQ(mibBssTblGetByPartialKey(t_, P(bssKey(1, "anything")), &it, PoolTag("Test")),
              STATUS_SUCCESS);
    EXPECT_EQ(records(it), (std::vector<PVOID>{a, b}));
    // The iterator still holds the pointer that records() has just freed, so the null check that
    // follows proves a miss overwrites it.
    EXPECT_EQ(mibBssTblGetByPartialKey(t_, P(bssKey(9)), &it, PoolTag("Test")), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(mibBssTblGetByBand(t_, 1, &it, PoolTag("Test")), STATUS_SUCCESS);
    EXPECT_EQ(records(it).size(), 1u);
}

TEST_F(BssTest, SsidLengthsOutsideOneTo32StoreNoSsid) {
    PVOID r = add(bssKey(5, "abc", 0, 0));
    // The record was stored with "abc" and length 0. Keys with length 0 or 40 reach it whatever
    // their SSID bytes, because both lengths count as no SSID; the last lookup has the valid
    // length 3 and misses.
    EXPECT_EQ(find(bssKey(5, "xyz", 0, 40)), r);  // length 40: no SSID either
    EXPECT_EQ(find(bssKey(5, "", 0, 0)), r);
    EXPECT_EQ(find(bssKey(5, "abc")), nullptr);
}

TEST_F(BssTest, AddingAnExistingKeyReplacesTheTypeButNotThePort) {
    UCHAR isNew;
    PVOID r = add(bssKey(3), 0x1, 1, &isNew);
    EXPECT_EQ(isNew, 1);
    // The second add asks for type 0x4 and port 0. It returns the same record with the new type,
    // but the counts below still find it on port 1.
    EXPECT_EQ(add(bssKey(3), 0x4, 0, &isNew), r);
    EXPECT_EQ(isNew, 0);
    ULONG type = 0;
    PVOID got = nullptr;
    EXPECT_EQ(mibBssTblGetByBssKey(t_, P(bssKey(3)), &type, &got), STATUS_SUCCESS);
    EXPECT_EQ(type, 0x4u);
    EXPECT_EQ(mibBssTblGetNumOfRecords(t_, 1), 1u);
    EXPECT_EQ(mibBssTblGetNumOfRecords(t_, 0), 0u);
}

TEST_F(BssTest, QueriesByTypeMaskAndPort) {
    PVOID a = add(bssKey(1), 0x1, 0), b = add(bssKey(2), 0x2, 0), c = add(bssKey(3), 0x3, 1);
    // A record matches a non-zero mask when it has that bit: 0x2 selects b (0x2) and c (0x3). Mask
    // 0x1 on port 1 gives c alone, as a is on port 0.
    struct Case {
        ULONG mask, port;
        std::vector<PVOID> expect;
    } cases[] = {{0, 2, {a, b, c}}, {0x2, 2, {b, c}}, {0, 0, {a, b}}, {0x1, 1, {c}}, {0x4, 2, {}}};
    for (const Case& cs : cases) {
        MIB_RECORD_ITERATOR* it = nullptr;
        const NTSTATUS s = mibBssTblGetAllRecords(t_, cs.mask, cs.port, &it, PoolTag("Test"));
        // A query without matches is a failure, not a success with an empty list.
        EXPECT_EQ(s, cs.expect.empty() ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        EXPECT_EQ(records(it), cs.expect) << cs.mask << "/" << cs.port;
    }
    EXPECT_EQ(mibBssTblGetNumOfRecords(t_, 2), 3u);
}

TEST_F(BssTest, FieldsAreBuiltOnAddAndDestroyedWithTheDeletersContext) {
    // Never read; its address merely serves as a context value that can be recognised in the log.
    int ctx;
    PVOID r = add(bssKey(1));
    EXPECT_EQ(log_.calls, (std::vector<std::pair<char, PVOID>>{{'c', nullptr}}));
    PVOID f = nullptr;
    EXPECT_EQ(mibBssTblGetFieldByBssKey(t_, P(bssKey(1)), 1, &f), STATUS_SUCCESS);
    // The field pointer is the record's address plus the descriptor's offset of 100, not a copy of
    // the field.
    EXPECT_EQ(f, static_cast<UCHAR*>(r) + 100);
    EXPECT_EQ(mibBssTblGetFieldByBssKey(t_, P(bssKey(2)), 1, &f), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(mibBssTblGetFld(t_, 2, r, &f), STATUS_UNSUCCESSFUL);  // no such field
    EXPECT_EQ(mibBssTblDelete(t_, P(bssKey(1)), &ctx), STATUS_SUCCESS);
    EXPECT_EQ(log_.calls.back(), (std::pair<char, PVOID>{'d', &ctx}));
    EXPECT_EQ(mibBssTblDelete(t_, P(bssKey(1)), &ctx), STATUS_UNSUCCESSFUL);
}

TEST_F(BssTest, MarksFollowTheirRecords) {
    PVOID a = add(bssKey(1)), b = add(bssKey(2));
    EXPECT_EQ(mibBssTblSetActive(t_, P(bssKey(1))), STATUS_SUCCESS);
    EXPECT_EQ(mibBssTblSetCandidate(t_, P(bssKey(2))), STATUS_SUCCESS);
    EXPECT_EQ(mibBssTblSetPanActive(t_, P(bssKey(2))), STATUS_SUCCESS);
    EXPECT_EQ(mibBssTblSetActive(t_, P(bssKey(7))), STATUS_UNSUCCESSFUL);
    PVOID r = nullptr;
    EXPECT_EQ(mibBssTblGetActive(t_, &r), STATUS_SUCCESS);
    EXPECT_EQ(r, a);
    EXPECT_TRUE(mibBssTblIsActiveRecord(t_, a));
    EXPECT_FALSE(mibBssTblIsActiveRecord(t_, b));
    EXPECT_TRUE(mibBssTblIsCandidateRecord(t_, b));
    EXPECT_EQ(mibBssTblIsActiveKey(t_, P(bssKey(1))), 1u);
    // The whole key is compared: the same BSSID with another SSID is not the active one.
    EXPECT_EQ(mibBssTblIsActiveKey(t_, P(bssKey(1, "other"))), 0u);
    MIB_BSS_KEY k;
    // The 0xAA fill makes the memcmp below fail if a byte of the key is left unwritten, including
    // the unused tail of the SSID.
    std::memset(&k, 0xAA, sizeof k);
    EXPECT_EQ(mibBssTblGetActiveKey(t_, &k), STATUS_SUCCESS);
    MIB_BSS_KEY expect = bssKey(1);
    EXPECT_EQ(std::memcmp(&k, &expect, sizeof k), 0);
    PVOID f = nullptr;
    EXPECT_EQ(mibBssTblGetCandidateFld(t_, 1, &f), STATUS_SUCCESS);
    EXPECT_EQ(f, static_cast<UCHAR*>(b) + 100);
    // Record b carries the candidate and the PAN mark. Removing the first must leave the second,
    // which the PAN lookup below confirms.
    EXPECT_EQ(mibBssTblUnSetCandidate(t_), STATUS_SUCCESS);
    EXPECT_EQ(mibBssTblGetCandidateFld(t_, 1, &f), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(mibBssTblGetPanActive(t_, &r), STATUS_SUCCESS);
    EXPECT_EQ(r, b);

    // After the active record is deleted its mark is gone, and stays gone.
    EXPECT_EQ(mibBssTblDelete(t_, P(bssKey(1)), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(mibBssTblGetActive(t_, &r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(mibBssTblGetActive(t_, &r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibBssTblGetActiveKey(t_, &k), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibBssTblGetActiveFld(t_, 1, &f), STATUS_UNSUCCESSFUL);
}

TEST_F(BssTest, AMarkNeverPassesToANewRecordInTheDeletedSlot) {
    // The table has to be full. With free indices left, the add after the delete could take
    // another slot and the test would prove nothing.
    for (unsigned n = 0; n < 512; ++n) add(bssKey(n));
    ASSERT_EQ(mibBssTblSetActive(t_, P(bssKey(0))), STATUS_SUCCESS);
    PVOID old = find(bssKey(0));
    ASSERT_EQ(mibBssTblDelete(t_, P(bssKey(0)), nullptr), STATUS_SUCCESS);
    PVOID reused = add(bssKey(1000));  // the only free index: the deleted one
    ASSERT_EQ(reused, old);
    PVOID r = nullptr;
    EXPECT_EQ(mibBssTblGetActive(t_, &r), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(mibBssTblIsActiveRecord(t_, reused));
}

TEST_F(BssTest, DeleteAllOfThePanPortKeepsTheDefaultPortAndItsMarks) {
    PVOID a = add(bssKey(1), 1, 0), b = add(bssKey(2), 1, 0);
    add(bssKey(3), 1, 1);
    add(bssKey(4), 1, 1);
    mibBssTblSetActive(t_, P(bssKey(1)));
    mibBssTblSetCandidate(t_, P(bssKey(2)));
    mibBssTblSetPanActive(t_, P(bssKey(3)));
    int ctx;
    // Drops the four constructor entries, so the log then holds just the two destructor calls for
    // the records of port 1.
    log_.calls.clear();
    EXPECT_EQ(mibBssTblDeleteAllRecords(t_, 1, &ctx), STATUS_SUCCESS);
    EXPECT_EQ(log_.calls, (std::vector<std::pair<char, PVOID>>{{'d', &ctx}, {'d', &ctx}}));
    EXPECT_EQ(find(bssKey(1)), a);
    EXPECT_EQ(find(bssKey(2)), b);
    EXPECT_EQ(find(bssKey(3)), nullptr);
    PVOID r;
    EXPECT_EQ(mibBssTblGetActive(t_, &r), STATUS_SUCCESS);
    EXPECT_EQ(mibBssTblGetCandidate(t_, &r), STATUS_SUCCESS);
    EXPECT_EQ(mibBssTblGetPanActive(t_, &r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibBssTblGetNumOfRecords(t_, 2), 2u);

    // Port 2 empties both ports in one call; here that removes the two records left on port 0.
    EXPECT_EQ(mibBssTblDeleteAllRecords(t_, 2, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(mibBssTblGetNumOfRecords(t_, 2), 0u);
    // An empty table: failure, and the port's marks are cleared all the same.
    add(bssKey(5));
    mibBssTblSetActive(t_, P(bssKey(5)));
    mibBssTblDelete(t_, P(bssKey(5)), nullptr);
    EXPECT_EQ(mibBssTblDeleteAllRecords(t_, 0, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibBssTblGetActive(t_, &r), STATUS_UNSUCCESSFUL);
}

// Every record handed out stays findable by its key: in a full table and
// after deletes, for keys that spread differently over the index.
TEST_F(BssTest, EveryRecordStaysFindableFullAndAfterDeletes) {
    // Each key function must give distinct keys for 0 to 512 and for the refills from 1000
    // upwards. A repeated key would return an existing record and the table would not fill.
    struct Case {
        const char* what;
        MIB_BSS_KEY (*key)(unsigned);
    } cases[] = {
        {"sequential BSSIDs", [](unsigned n) { return bssKey(n); }},
        {"one BSSID, many SSIDs", [](unsigned n) { return bssKey(1, "ssid-" + std::to_string(n)); }},
        {"two bands", [](unsigned n) { return bssKey(n / 2, "x", n % 2); }},
        // Keys whose hashes differ by multiples of the slot count collide at the start.
        {"same start slot",
         [](unsigned n) {
             MIB_BSS_KEY k{};
             k.band = 0;
             k.bssid[0] = static_cast<UCHAR>(n & 0xFF);  // band is byte 0, BSSID byte 0 weighs 7
             k.bssid[1] = static_cast<UCHAR>(n >> 8);
             k.ssidLength = 1;
             k.ssid[0] = static_cast<UCHAR>((n * 31) & 0xFF);
             return k;
         }},
    };
    for (const Case& c : cases) {
        std::vector<PVOID> recs;
        for (unsigned n = 0; n < 512; ++n) {
            recs.push_back(add(c.key(n)));
            ASSERT_NE(recs.back(), nullptr) << c.what << " " << n;
        }
        // The 513th key finds no free record index, hence a different status from a key that the
        // hash index cannot place.
        add(c.key(512), 1, 0, nullptr, STATUS_INSUFFICIENT_RESOURCES);
        for (unsigned n = 0; n < 512; ++n) ASSERT_EQ(find(c.key(n)), recs[n]) << c.what << " " << n;
        for (unsigned n = 0; n < 512; n += 3)
            ASSERT_EQ(mibBssTblDelete(t_, P(c.key(n)), nullptr), STATUS_SUCCESS) << c.what;
        // A lookup stops at an empty slot, so a delete that merely emptied its slot could cut off
        // keys stored further along the same probe sequence. The 341 surviving records must still
        // be found.
        for (unsigned n = 0; n < 512; ++n)
            ASSERT_EQ(find(c.key(n)), n % 3 == 0 ? nullptr : recs[n]) << c.what << " " << n;
        // Refills the 171 freed places with new keys. The count of 512 afterwards shows that none
        // of them landed on an existing record.
        for (unsigned n = 0; n < 512; n += 3) ASSERT_NE(add(c.key(n + 1000)), nullptr) << c.what;
        for (unsigned n = 0; n < 512; n += 3) ASSERT_NE(find(c.key(n + 1000)), nullptr) << c.what;
        EXPECT_EQ(mibBssTblGetNumOfRecords(t_, 2), 512u);
        // The cases share one table, so the next one needs it empty.
        EXPECT_EQ(mibBssTblDeleteAllRecords(t_, 2, nullptr), STATUS_SUCCESS);
    }
}

TEST_F(BssTest, AnAddWhoseKeyCannotBeIndexedIsRefused) {
    // Occupy every slot of the index behind the table's back.
    for (ULONG s = 0; s < t_->keyIndex->modulus; ++s) t_->keyIndex->slots[s] = 511;
    const ULONG before = t_->pool->handedOut;
    log_.calls.clear();
    // Here the pool has free indices but the hash insert finds no slot, so the add must fail after
    // it has taken an index and give that index back.
    PVOID r = add(bssKey(1), 1, 0, nullptr, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(t_->pool->handedOut, before);  // the index went back
    EXPECT_EQ(mibBssTblGetNumOfRecords(t_, 2), 0u);
    EXPECT_TRUE(log_.calls.empty());
    // Removes the fake entries before TearDown destroys the MIB.
    prvHashClear(t_->keyIndex);
}

TEST_F(BssTest, FreeDestroysTheRemainingRecords) {
    add(bssKey(1));
    add(bssKey(2));
    log_.calls.clear();
    // Destroys the MIB early, so that the log can still be checked, and takes it off the fixture's
    // list so TearDown does not destroy it again. m_ and t_ dangle from here on.
    destroy(m_);
    EXPECT_EQ(log_.calls.size(), 2u);
}

}  // namespace
