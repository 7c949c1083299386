// The key table.
#include <algorithm>

#include "common/mib/mibhash.h"
#include "mib_fixture.h"

namespace {

// Tests the key table, which keeps one key record for each MAC address and holds 32 of them. The
// fixture builds an upper MAC MIB with the table's own field descriptors; add and get work by MAC,
// and indexOf turns a record pointer back into its slot number. Indices run from 1 to 32 and come
// from a first-in, first-out pool, while a hash index finds a record by its MAC. The tests follow
// both through full tables, deletes and failed adds.
class KeyTest : public MibTest {
protected:
    void SetUp() override {
        MibTest::SetUp();
        MIB_INIT_PARAMS p = upperParams();
        p.keyFields = MIB_KEY_FLD_DESCRIPTORS;
        t_ = make(p)->keyTbl;
    }
    PVOID add(const std::vector<UCHAR>& m, UCHAR* isNewOut = nullptr,
              NTSTATUS expected = STATUS_SUCCESS) {
        // Neither 0 nor 1, so a flag that the table leaves unwritten is noticed.
        UCHAR isNew = 0xEE;
        PVOID r = nullptr;
        EXPECT_EQ(mibKeyTblAdd(t_, m.data(), &isNew, &r), expected);
        if (isNewOut != nullptr) *isNewOut = isNew;
        return r;
    }
    PVOID get(const std::vector<UCHAR>& m) {
        PVOID r = nullptr;
        mibKeyTblGet(t_, m.data(), &r);
        return r;
    }
    // Valid for records of this table alone. With a stride of 192, a record 384 bytes into the
    // buffer has index 2.
    ULONG indexOf(PVOID r) {
        return static_cast<ULONG>((static_cast<UCHAR*>(r) - t_->buffer) / t_->stride);
    }
    MIB_KEY_TBL* t_ = nullptr;
};

TEST_F(KeyTest, TheSameMacGivesTheSameRecord) {
    UCHAR isNew;
    PVOID r = add(mac(1), &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(add(mac(1), &isNew), r);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(get(mac(1)), r);
    // The two fields: the information in bytes 0 to 7, the key from byte 8.
    PVOID f = nullptr;
    EXPECT_EQ(mibKeyTblGetFld(t_, MIB_KEY_FLD_INFO, r, &f), STATUS_SUCCESS);
    EXPECT_EQ(f, r);
    EXPECT_EQ(mibKeyTblGetFld(t_, MIB_KEY_FLD_KEY, r, &f), STATUS_SUCCESS);
    EXPECT_EQ(f, static_cast<UCHAR*>(r) + 8);
    EXPECT_EQ(mibKeyTblGet(t_, mac(2).data(), &f), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibKeyTblDelete(t_, mac(2).data(), nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(KeyTest, IndicesAreReusedFirstInFirstOutAndThe33rdKeyIsRefused) {
    EXPECT_EQ(t_->stride, 192u);
    for (unsigned n = 1; n <= 3; ++n) EXPECT_EQ(indexOf(add(mac(n))), n);
    ASSERT_EQ(mibKeyTblDelete(t_, mac(2).data(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(indexOf(add(mac(4))), 4u);  // not the index just returned
    // These 29 keys take indices 5 to 32 and then 2, which went to the back of the queue when it
    // was returned. With 1, 3 and 4 in use, the table then holds 32 keys.
    for (unsigned n = 5; n <= 33; ++n) ASSERT_NE(add(mac(n)), nullptr);
    EXPECT_EQ(indexOf(get(mac(33))), 2u);  // the returned index, last
    add(mac(34), nullptr, STATUS_INSUFFICIENT_RESOURCES);  // 32 keys in the table
    MIB_KEY_REC_HEADER* h = nullptr;
    USHORT i;
    EXPECT_EQ(mibKeyTblFindEmptyRecord(t_, &h, &i), STATUS_INSUFFICIENT_RESOURCES);
}

// MACs whose hashes start at one slot and step by 3: with 57 slots their probe
// sequences would share only 19 slots.
std::vector<std::vector<UCHAR>> stepThreeMacs(size_t n) {
    std::vector<std::vector<UCHAR>> out;
    // The limit is 2^24 because mac() carries just the low 24 bits of its number; beyond it the
    // addresses would repeat.
    for (unsigned c = 0; out.size() < n && c < 0x1000000; ++c) {
        std::vector<UCHAR> m = mac(c);
        const ULONG h = hashCompute(m.data(), 6);
        // The step is 1 + h % 17, so remainder 2 gives step 3. As 57 = 3 * 19, an index of that
        // size would have no slot for the 20th of these keys. One hash value in 969 (17 * 57)
        // qualifies.
        if (h % 17 == 2 && h % 57 == 5) out.push_back(m);
    }
    return out;
}

TEST_F(KeyTest, EveryKeyStaysFindableWhateverItsProbeStep) {
    struct Case {
        const char* what;
        std::vector<std::vector<UCHAR>> macs;
    } cases[] = {
        {"step 3 from one slot", stepThreeMacs(32)},
        {"sequential", [] {
             std::vector<std::vector<UCHAR>> v;
             for (unsigned n = 0; n < 32; ++n) v.push_back(mac(n));
             return v;
         }()},
    };
    for (const Case& c : cases) {
        // Guards against the search above running out of addresses, which would weaken the case
        // unnoticed.
        ASSERT_EQ(c.macs.size(), 32u);
        std::vector<PVOID> recs;
        for (const auto& m : c.macs) {
            recs.push_back(add(m));
            ASSERT_NE(recs.back(), nullptr) << c.what << " " << recs.size();
        }
        for (size_t i = 0; i < 32; ++i) ASSERT_EQ(get(c.macs[i]), recs[i]) << c.what << " " << i;
        for (size_t i = 0; i < 32; i += 4) ASSERT_EQ(mibKeyTblDelete(t_, c.macs[i].data(), nullptr), 0);
        // The eight deletes must not break the probe sequences of the 24 keys that stay.
        for (size_t i = 0; i < 32; ++i) ASSERT_EQ(get(c.macs[i]), i % 4 ? recs[i] : nullptr) << c.what;
        for (size_t i = 0; i < 32; i += 4) ASSERT_NE(add(c.macs[i]), nullptr) << c.what;
        for (size_t i = 0; i < 32; ++i) {
            // Checks that re-added and untouched keys can still be found for deletion, and leaves
            // the shared table empty for the next case.
            ASSERT_EQ(mibKeyTblDelete(t_, c.macs[i].data(), nullptr), STATUS_SUCCESS) << c.what;
        }
    }
}

TEST_F(KeyTest, AnAddWhoseMacCannotBeIndexedIsUndone) {
    // Any occupied slot stops the insert; 33 lies outside the valid indices 1 to 32, so no real
    // record is meant.
    for (ULONG s = 0; s < t_->keyIndex->modulus; ++s) t_->keyIndex->slots[s] = 33;
    add(mac(1), nullptr, STATUS_UNSUCCESSFUL);
    // The index taken for the record went back to the pool, and the failing query below shows that
    // no record was left in use.
    EXPECT_EQ(t_->pool->handedOut, 0u);
    MIB_RECORD_ITERATOR* it = nullptr;
    EXPECT_EQ(mibKeyTblGetAllRecords(t_, &it, PoolTag("Test")), STATUS_UNSUCCESSFUL);
    prvHashClear(t_->keyIndex);
    // The same MAC succeeds once the index has room, so the failed add left nothing in its way.
    EXPECT_NE(add(mac(1)), nullptr);
}

TEST_F(KeyTest, DeletedKeysLeaveNoKeyMaterialBehind) {
    PVOID r = add(mac(1));
    PVOID key = nullptr;
    ASSERT_EQ(mibKeyTblGetFld(t_, MIB_KEY_FLD_KEY, r, &key), STATUS_SUCCESS);
    // Fills the key field, bytes 8 to 135 of the 136-byte record, with a pattern to search for
    // after the delete.
    std::memset(key, 0x5A, 128);
    ASSERT_EQ(mibKeyTblDelete(t_, mac(1).data(), nullptr), STATUS_SUCCESS);
    // The slot belongs to the table's buffer, so it can still be read after the delete. The search
    // covers the whole stride except the last MIB_REC_LINK_BYTES.
    const auto* b = static_cast<const UCHAR*>(r);
    EXPECT_EQ(std::count(b, b + t_->stride - MIB_REC_LINK_BYTES, 0x5A), 0);
}

TEST_F(KeyTest, AnEmptyRecordComesFromThePool) {
    MIB_KEY_REC_HEADER* h = nullptr;
    USHORT i = 0;
    EXPECT_EQ(mibKeyTblFindEmptyRecord(t_, &h, &i), STATUS_SUCCESS);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(h, &t_->headers[1]);
    // Index 1 was taken out of the pool by the call above, not just looked at, so the next add
    // gets 2.
    EXPECT_EQ(indexOf(add(mac(1))), 2u);
}

}  // namespace
