// The station table.
#include "mib_fixture.h"

namespace {

// A multicast address, with the low bit of its first byte set, that is not the broadcast address.
const UCHAR kGroup[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

// The field callbacks are plain functions and cannot reach the fixture, so SetUp points these
// globals at its vectors before any record is built.
std::vector<MIB_STA_IDENTITY>* g_built;
std::vector<PVOID>* g_destroyed;
void staCtor(PVOID, PVOID ctx) { g_built->push_back(*static_cast<MIB_STA_IDENTITY*>(ctx)); }
void staDtor(PVOID field, PVOID) { g_destroyed->push_back(field); }
// The single field lies at offset 0, so the pointer given to the destructor equals the record
// pointer and tests can compare the two directly.
const MIB_FLD_DESCRIPTOR kStaFields[] = {{0, staCtor, staDtor}, {MIB_FLD_END, nullptr, nullptr}};

class StaTest : public MibTest {
protected:
    void SetUp() override {
        MibTest::SetUp();
        g_built = &built_;
        g_destroyed = &destroyed_;
        MIB_INIT_PARAMS p = lowerParams();
        p.staFields = kStaFields;
        t_ = make(p)->staTbl;
    }
    struct Added {
        NTSTATUS status;
        PVOID record;
        UCHAR index;
        UCHAR isNew;
    };
    // The 0xEE values show whether the call wrote its outputs. By default the station goes on port
    // 0 and does not become the default record.
    Added add(const std::vector<UCHAR>& m, ULONG port = 0, UCHAR makeDefault = 0) {
        Added a{0, nullptr, 0xEE, 0xEE};
        a.status = mibStaTblAdd(t_, m.data(), makeDefault, port, &a.isNew, &a.record, &a.index);
        return a;
    }
    Added addAP(const std::vector<UCHAR>& m, UCHAR makeDefault = 1) {
        Added a{0, nullptr, 0xEE, 0xEE};
        a.status = mibStaTblAddAP(t_, m.data(), makeDefault, 0, &a.isNew, &a.record, &a.index);
        return a;
    }
    // (record, index) of a lookup; index 0xEE when not found.
    std::pair<PVOID, UCHAR> get(const UCHAR* m, ULONG port) {
        // The status is dropped: a miss shows as a null record and an untouched index.
        PVOID r = nullptr;
        UCHAR i = 0xEE;
        mibStaTblGet(t_, m, port, &r, &i);
        return {r, i};
    }
    // Returns the slot's record whether or not a station occupies it, so it can also be used to
    // inspect empty slots.
    PVOID byIdx(UCHAR i) {
        PVOID r = nullptr;
        mibStaTblGetByIdx(t_, i, &r);
        return r;
    }
    PVOID bcast(UCHAR index, ULONG port, NTSTATUS expected = STATUS_SUCCESS) {
        PVOID r = nullptr;
        EXPECT_EQ(mibStaTblAddBcast(t_, index, port, &r), expected);
        return r;
    }
    std::vector<MIB_STA_IDENTITY> built_;
    std::vector<PVOID> destroyed_;
    MIB_STA_TBL* t_ = nullptr;
};

// Index 0 is the access point, 1 to 29 come from the pool, and 30 and 31 are the broadcast records
// of ports 1 and 0. Together they make 32.
TEST_F(StaTest, ThirtyTwoStationsApPoolAndBroadcastIndexes) {
    EXPECT_EQ(t_->stride, 25216u);
    Added ap = addAP(mac(100));
    EXPECT_EQ(ap.status, STATUS_SUCCESS);
    EXPECT_EQ(ap.index, 0);
    EXPECT_EQ(ap.isNew, 1);
    for (unsigned n = 1; n <= 29; ++n) {
        Added a = add(mac(n));
        ASSERT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.index, n);  // the pool hands out 1 to 29 in order
    }
    // The pool is empty here although 30 and 31 are unused, because those are kept for broadcast.
    EXPECT_EQ(add(mac(30)).status, STATUS_INSUFFICIENT_RESOURCES);
    // The broadcast index of a port is station count - port - 1.
    PVOID b0 = bcast(31, 0), b1 = bcast(30, 1);
    EXPECT_EQ(b0, byIdx(31));
    EXPECT_EQ(b1, byIdx(30));
    EXPECT_EQ(bcast(31, 0), b0);  // again: the same record
    const UCHAR ff[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Both broadcast records share one MAC address; only the port tells them apart.
    EXPECT_EQ(get(ff, 1), (std::pair<PVOID, UCHAR>{b1, 30}));
    // The constructors saw each station's identity.
    ASSERT_EQ(built_.size(), 32u);
    EXPECT_EQ(built_[0].index, 0u);
    EXPECT_EQ(std::vector<UCHAR>(built_[0].mac, built_[0].mac + 6), mac(100));
    EXPECT_EQ(built_[5].index, 5u);
    // The last record built is port 1's broadcast: 32 - 1 - 1 = 30. The total of 32 also shows
    // that the refused add and the repeated broadcast add ran no constructor.
    EXPECT_EQ(built_.back().port, 1u);
    EXPECT_EQ(built_.back().index, 30u);
    EXPECT_EQ(std::vector<UCHAR>(built_.back().mac, built_.back().mac + 6),
              std::vector<UCHAR>(ff, ff + 6));
}

// A station of the default port with a record of its own (a direct-link
// peer beside the AP) is found as itself: its duplicates are its own, and it
// never stands in for the AP.
TEST_F(StaTest, TheDefaultRecordAnswersEveryOtherUnicastLookupOnTheDefaultPort) {
    Added ap = addAP(mac(100));
    Added peer = add(mac(7));
    PVOID b0 = bcast(31, 0);
    // Station 55 was never added, so the default record answers for it.
    EXPECT_EQ(get(mac(55).data(), 0), (std::pair<PVOID, UCHAR>{ap.record, 0}));
    EXPECT_EQ(get(mac(7).data(), 0), (std::pair<PVOID, UCHAR>{peer.record, 1}));
    EXPECT_EQ(get(mac(100).data(), 0), (std::pair<PVOID, UCHAR>{ap.record, 0}));
    const UCHAR ff[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(get(ff, 0), (std::pair<PVOID, UCHAR>{b0, 31}));  // a group address is looked up
    // The default record answers for unicast addresses only, so an unknown group address is simply
    // not found.
    EXPECT_EQ(get(kGroup, 0).first, nullptr);
    // Deleting the default record makes port-0 lookups search by MAC again.
    EXPECT_EQ(mibStaTblDelete(t_, mac(100).data(), nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(t_->defaultIndex, MIB_STA_NO_DEFAULT);
    EXPECT_EQ(get(mac(7).data(), 0), (std::pair<PVOID, UCHAR>{peer.record, 1}));
    EXPECT_EQ(get(mac(55).data(), 0).first, nullptr);
}

TEST_F(StaTest, EitherPortFindsAPanClient) {
    // Stored on port 1. Port value 2 means either port and is valid for a lookup.
    Added client = add(mac(9), 1);
    EXPECT_EQ(get(mac(9).data(), 2), (std::pair<PVOID, UCHAR>{client.record, client.index}));
    // No default record has been set, so port 0 gives a plain miss.
    EXPECT_EQ(get(mac(9).data(), 0).first, nullptr);
    Added same = add(mac(9), 0);  // the same MAC on the default port is another station
    EXPECT_NE(same.record, client.record);
    EXPECT_EQ(get(mac(9).data(), 2).first, same.record);  // the default port first
    // The port is part of the key: the earlier client is found again even though port 0 now has
    // the same MAC.
    EXPECT_EQ(add(mac(9), 1).isNew, 0);
    EXPECT_EQ(add(mac(9), 2).status, STATUS_UNSUCCESSFUL);  // "either port" is never stored
}

TEST_F(StaTest, AddByIndexTakesTheWantedPoolIndexOrFailsKeepingThePool) {
    add(mac(1));  // index 1
    Added a{0, nullptr, 0, 0};
    a.status = mibStaTblAddByIdx(t_, mac(2).data(), 0, 0, 5, &a.isNew, &a.record, &a.index);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.index, 5);
    // 1 and 5 are taken, 0 belongs to the access point and 30 to broadcast. A refused index must
    // not use up another one, so the pool count stays at 2.
    for (UCHAR wanted : {UCHAR{1}, UCHAR{5}, UCHAR{0}, UCHAR{30}}) {  // held, or outside the pool
        a.status = mibStaTblAddByIdx(t_, mac(3).data(), 0, 0, wanted, &a.isNew, &a.record, &a.index);
        EXPECT_EQ(a.status, STATUS_UNSUCCESSFUL) << int(wanted);
        EXPECT_EQ(t_->pool->handedOut, 2u);
    }
    // Index 6 is free, so the missing out pointer is the only reason to fail. The index must not
    // be lost either.
    EXPECT_EQ(mibStaTblAddByIdx(t_, mac(3).data(), 0, 0, 6, &a.isNew, &a.record, nullptr),
              STATUS_UNSUCCESSFUL);  // no out index
    // All 27 free indices are still there.
    for (int n = 0; n < 27; ++n) ASSERT_EQ(add(mac(100 + n)).status, STATUS_SUCCESS);
    EXPECT_EQ(add(mac(200)).status, STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(StaTest, ANewAccessPointOverAnotherAtIndexZeroDeletesTheOldOne) {
    Added first = addAP(mac(100));
    ASSERT_EQ(destroyed_.size(), 0u);
    Added second = addAP(mac(200));
    EXPECT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(second.isNew, 1);
    // The new access point takes over slot 0, so the address stays the same and the destructor log
    // is what shows that the old record was torn down.
    EXPECT_EQ(second.record, first.record);
    EXPECT_EQ(destroyed_, std::vector<PVOID>{first.record});  // the old record's fields
    // Only the new access point is found by its key.
    EXPECT_EQ(get(mac(100).data(), 1).first, nullptr);
    // With the default still set, port 0 would answer for the old MAC with the new access point
    // and hide whether the old key is gone.
    t_->defaultIndex = MIB_STA_NO_DEFAULT;
    EXPECT_EQ(get(mac(100).data(), 0).first, nullptr);
    EXPECT_EQ(get(mac(200).data(), 0).first, second.record);
    // Added again: the same record, not new.
    EXPECT_EQ(addAP(mac(200)).isNew, 0);
    // Adding the same access point again destroys nothing.
    EXPECT_EQ(destroyed_.size(), 1u);
}

TEST_F(StaTest, AnAccessPointAlreadyAtAnotherIndexIsRefused) {
    // This puts the MAC at pool index 1. Giving it slot 0 as well would leave two records with one
    // key, so the add is refused and slot 0 keeps length 0.
    add(mac(100));
    EXPECT_EQ(addAP(mac(100)).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibRecordGetLength(byIdx(0)), 0u);
}

TEST_F(StaTest, ABroadcastAddNeverRenamesAnotherStationsRecord) {
    Added peer = add(mac(1));  // index 1
    // Slot 1 holds a unicast station. A broadcast add there must fail and leave that station's key
    // alone.
    EXPECT_EQ(bcast(1, 0, STATUS_UNSUCCESSFUL), nullptr);
    EXPECT_EQ(get(mac(1).data(), 0).first, peer.record);
    bcast(31, 0);
    // Slot 31 already holds port 0's broadcast key, and the port is part of the key, so port 1
    // cannot share it.
    EXPECT_EQ(bcast(31, 1, STATUS_UNSUCCESSFUL), nullptr);  // the other port's key
}

TEST_F(StaTest, DeletesByPortAndEmptyTables) {
    MIB_RECORD_ITERATOR* it = reinterpret_cast<MIB_RECORD_ITERATOR*>(1);
    // An empty result has its own status and clears the iterator, while deleting everything from
    // an empty table counts as success.
    EXPECT_EQ(mibStaTblGetAllRecords(t_, 2, &it, PoolTag("Test")), STATUS_WLAN_STA_NOT_FOUND);
    EXPECT_EQ(it, nullptr);
    EXPECT_EQ(mibStaTblDeleteAllRecords(t_, nullptr, 2), STATUS_SUCCESS);
    addAP(mac(100));
    add(mac(1), 1);
    add(mac(2), 1);
    add(mac(3), 0);
    EXPECT_EQ(mibStaTblGetAllRecords(t_, 1, &it, PoolTag("Test")), STATUS_SUCCESS);
    EXPECT_EQ(mibRecordIteratorGetCount(it), 2u);
    mibRecordIteratorFree(it);
    EXPECT_EQ(mibStaTblDeleteAllRecords(t_, nullptr, 1), STATUS_SUCCESS);
    EXPECT_EQ(t_->defaultIndex, 0u);  // the PAN port's delete keeps the default
    EXPECT_EQ(get(mac(1).data(), 2).first, nullptr);
    // Cleared so that the next lookup has to find station 3 itself; otherwise the access point
    // would answer for it.
    t_->defaultIndex = MIB_STA_NO_DEFAULT;
    EXPECT_NE(get(mac(3).data(), 0).first, nullptr);
    EXPECT_EQ(mibStaTblDeleteAllRecords(t_, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(mibStaTblGetAllRecords(t_, 2, &it, PoolTag("Test")), STATUS_WLAN_STA_NOT_FOUND);
    // Every pool index came back.
    EXPECT_EQ(t_->pool->handedOut, 0u);
    EXPECT_EQ(mibStaTblDelete(t_, mac(3).data(), nullptr, 0), STATUS_UNSUCCESSFUL);
}

// The in-place walk sees what the snapshot of every port sees, in its order,
// the hole a delete left skipped; an empty table ends at once.
TEST_F(StaTest, TheInPlaceWalkMatchesTheSnapshotOfEveryPort) {
    // The caller holds the walk's position in slot and starts it at 0. No iterator is allocated,
    // so there is nothing to free.
    ULONG slot = 0;
    PVOID record = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(mibStaTblGetNextRecord(t_, &slot, &record), STATUS_WLAN_STA_NOT_FOUND);
    EXPECT_EQ(record, nullptr);
    addAP(mac(100));
    add(mac(1), 1);
    add(mac(2), 0);
    add(mac(3), 1);
    // Leaves a hole between stations 1 and 3 that both walks have to step over.
    ASSERT_EQ(mibStaTblDelete(t_, mac(2).data(), nullptr, 0), STATUS_SUCCESS);
    std::vector<PVOID> snapshot, walked;
    MIB_RECORD_ITERATOR* it = nullptr;
    ASSERT_EQ(mibStaTblGetAllRecords(t_, MIB_STA_PORT_ANY, &it, PoolTag("Test")), STATUS_SUCCESS);
    for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS; s = mibRecordIteratorMoveNext(it, &record))
        snapshot.push_back(record);
    mibRecordIteratorFree(it);
    slot = 0;
    while (mibStaTblGetNextRecord(t_, &slot, &record) == STATUS_SUCCESS) walked.push_back(record);
    EXPECT_EQ(snapshot.size(), 3u);
    EXPECT_EQ(walked, snapshot);
    // Asking again after the end still reports the end and does not start over.
    EXPECT_EQ(mibStaTblGetNextRecord(t_, &slot, &record), STATUS_WLAN_STA_NOT_FOUND);
    EXPECT_EQ(mibStaTblGetNextRecord(t_, nullptr, &record), STATUS_UNSUCCESSFUL);
}

TEST_F(StaTest, ThePoolFollowsTheAdaptersStationCount) {
    // With 16 stations the pool shrinks to 1 to 13, and the broadcast indexes become 16 - 0 - 1 =
    // 15 and 16 - 1 - 1 = 14.
    EXPECT_EQ(mibStaTblResetIndexPool(t_, 16), STATUS_SUCCESS);
    for (unsigned n = 1; n <= 13; ++n) EXPECT_EQ(add(mac(n)).index, n);
    EXPECT_EQ(add(mac(14)).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NE(bcast(15, 0), nullptr);
    EXPECT_NE(bcast(14, 1), nullptr);
    // 3 and 33 lie outside the counts the table accepts.
    EXPECT_EQ(mibStaTblResetIndexPool(t_, 3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibStaTblResetIndexPool(t_, 33), STATUS_UNSUCCESSFUL);
    // Makes the new pool's allocation fail. The old pool must not be given up until the new one
    // exists, or the table would be left without one.
    failNext(PoolTag("_U2A"));
    RESOURCE_MGR* old = t_->pool;
    EXPECT_NE(mibStaTblResetIndexPool(t_, 25), STATUS_SUCCESS);
    EXPECT_EQ(t_->pool, old);  // a failed resize keeps the pool in use
}

TEST_F(StaTest, OutOfRangeIndexesAreRefused) {
    // Stations use indexes 0 to 31, but the table has one more slot and can read it, so 33 is the
    // first index refused.
    EXPECT_NE(byIdx(32), nullptr);  // the last slot exists
    PVOID r = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(mibStaTblGetByIdx(t_, 33, &r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r, nullptr);
    // Index 32 can be read but is not a broadcast index, and port 2 is for lookups only.
    EXPECT_EQ(bcast(32, 0, STATUS_UNSUCCESSFUL), nullptr);
    EXPECT_EQ(bcast(255, 0, STATUS_UNSUCCESSFUL), nullptr);
    EXPECT_EQ(bcast(31, 2, STATUS_UNSUCCESSFUL), nullptr);
}

TEST_F(StaTest, RecordKeysAreTheMacAddress) {
    Added a = add(mac(42), 1);
    UCHAR m[6] = {};
    EXPECT_EQ(mibStaTblGetRecKeys(t_, a.record, m), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(m, m + 6), mac(42));
    EXPECT_EQ(mibStaTblGetRecKeys(t_, nullptr, m), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(mibStaTblGetRecKeys(t_, a.record, nullptr), STATUS_WLAN_BAD_PARAMETER);
    // A pointer one byte into a record is refused: it has to be the exact start of one.
    EXPECT_EQ(mibStaTblGetRecKeys(t_, static_cast<UCHAR*>(a.record) + 1, m),
              STATUS_WLAN_BAD_PARAMETER);
}

// Every station stays findable with the table full and after deletes.
TEST_F(StaTest, EveryStationStaysFindable) {
    // Three address patterns, each filling the pool. 2 * n keeps the low bit of the first byte
    // clear, so every address is unicast. 97 * n wraps at 256, so n = 3 gives 35, but the byte
    // before it holds n and keeps the addresses distinct.
    struct Case {
        const char* what;
        std::vector<UCHAR> (*mac)(unsigned);
        ULONG port;
    } cases[] = {
        {"sequential", [](unsigned n) { return mac(n); }, 0},
        {"first byte only", [](unsigned n) { return std::vector<UCHAR>{UCHAR(2 * n), 0, 0, 0, 0, 0}; }, 1},
        {"last byte steps of 97",
         [](unsigned n) { return std::vector<UCHAR>{0, 0, 0, 0, UCHAR(n), UCHAR(97 * n)}; }, 0},
    };
    for (const Case& c : cases) {
        std::vector<PVOID> recs;
        for (unsigned n = 0; n < 29; ++n) recs.push_back(add(c.mac(n), c.port).record);
        bcast(31, 0);
        bcast(30, 1);
        for (unsigned n = 0; n < 29; ++n) ASSERT_EQ(get(c.mac(n).data(), c.port).first, recs[n]) << c.what;
        for (unsigned n = 0; n < 29; n += 2)
            ASSERT_EQ(mibStaTblDelete(t_, c.mac(n).data(), nullptr, c.port), STATUS_SUCCESS);
        for (unsigned n = 0; n < 29; ++n)
            ASSERT_EQ(get(c.mac(n).data(), c.port).first, n % 2 ? recs[n] : nullptr) << c.what << n;
        // Port 2 clears both ports, broadcast records included, so the next pattern starts with an
        // empty table and all 29 pool indexes.
        EXPECT_EQ(mibStaTblDeleteAllRecords(t_, nullptr, 2), STATUS_SUCCESS);
    }
}

}  // namespace
