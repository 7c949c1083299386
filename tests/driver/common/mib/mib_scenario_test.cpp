// A scripted run over both MAC layers' MIBs under lock sets, checked against
// a model of what each table holds and against the verifier's record of the
// lock order.
#include <map>
#include <string>

#include "mib_fixture.h"

namespace {

class MibScenarioTest : public MibTest {};

// Maps an id to a distinct key: n % 300 picks the BSSID, n / 300 the SSID and n % 2 the band. Ids
// 5 and 305 share BSSID and band and differ only in SSID, "net-0" against "net-1", so a lookup
// that ignored the SSID would mix them up.
MIB_BSS_KEY bssKey(unsigned n) {
    MIB_BSS_KEY k{};
    auto m = mac(n % 300, 0x02);
    std::memcpy(k.bssid, m.data(), 6);
    k.band = n % 2;
    const std::string ssid = "net-" + std::to_string(n / 300);
    k.ssidLength = static_cast<ULONG>(ssid.size());
    std::memcpy(k.ssid, ssid.data(), ssid.size());
    return k;
}

// Every record carries the id it was added for.
void stamp(PVOID r, unsigned id) { std::memcpy(r, &id, sizeof id); }
unsigned stampOf(PVOID r) {
    unsigned id;
    std::memcpy(&id, r, sizeof id);
    return id;
}

// The ranks a lock-set walk took and gave back must nest in the fixed order.
void expectOrdered(const std::vector<sim::RankedLockEvent>& events) {
    // A stack of the ranks now held. An acquire must be strictly above the top, which also rejects
    // taking the same rank twice, and a release must match the top.
    std::vector<ULONG> held;
    for (const auto& e : events) {
        if (e.acquired) {
            ASSERT_TRUE(held.empty() || e.rank > held.back()) << "rank " << e.rank;
            held.push_back(e.rank);
        } else {
            ASSERT_FALSE(held.empty());
            ASSERT_EQ(e.rank, held.back()) << "released out of reverse order";
            held.pop_back();
        }
    }
    EXPECT_TRUE(held.empty());
}

TEST_F(MibScenarioTest, AddFindMarkIterateAndDeleteUnderLockSets) {
    MIB* up = make(upperParams());
    MIB* low = make(lowerParams());
    NDIS_SPIN_LOCK serviceLock;
    NdisAllocateSpinLock(&serviceLock);
    // Created after both MIBs, so the recorded events come from the steps below and can be
    // compared with lockerEvents.
    sim::RankedLockRecorder rec;
    sim::VerifierCapture cap;

    // The model: for each table, the ids it should hold and the record each one was given. A
    // record must keep its address for as long as it is in the table.
    std::map<unsigned, PVOID> bss, sta, keys;
    // ~0u stands for no active BSS; real ids stay below 700.
    unsigned activeId = ~0u;
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so a failing step can be repeated. The
    // low 8 bits are dropped because they repeat after short periods.
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    size_t lockerEvents = 0;

    for (int step = 0; step < 6000; ++step) {
        MIB_LOCK_SET set{};
        if (next(4) == 0) set.extraLock = &serviceLock;
        // Ops 0 to 3 work on the BSS table, 4 and 5 on stations, 6 and 7 on keys plus a var-len
        // entry, 8 and 9 on the lower MAC. The set is filled in before any table is touched, and
        // it names every table the step uses.
        const uint32_t op = next(10);
        MIB* mib = up;
        if (op <= 3) {
            set.bssTbl = up->bssTbl;
            if (op == 3) set.staTbl = up->staTbl;  // a BSS and its station together
        } else if (op <= 5) {
            set.staTbl = up->staTbl;
            set.keyTbl = up->keyTbl;
        } else if (op <= 7) {
            set.keyTbl = up->keyTbl;
            set.ordVarLenTbl = up->ordVarLenTbl;
        } else {
            // The MIB passed to acquire and release has to be the one that owns the tables in the
            // set.
            mib = low;
            set.staTbl = low->staTbl;
            set.ordVarLenTbl = low->ordVarLenTbl;
            set.chTbl = low->chTbl;
        }
        ASSERT_EQ(imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
        // Two events for each named table, one acquire and one release: a lower MAC step adds 6.
        // The extra lock is not counted.
        for (const void* t : {static_cast<const void*>(set.bssTbl), static_cast<const void*>(set.staTbl),
                              static_cast<const void*>(set.keyTbl),
                              static_cast<const void*>(set.ordVarLenTbl),
                              static_cast<const void*>(set.chTbl)})
            lockerEvents += t != nullptr ? 2 : 0;
        UCHAR isNew = 0;
        PVOID r = nullptr;
        if (op <= 3) {
            // 700 possible ids for a table of 512 leave room for adds that are refused because the
            // table is full.
            const unsigned id = next(700);
            const MIB_BSS_KEY k = bssKey(id);
            switch (next(5)) {
            case 0:
            case 1: {
                const NTSTATUS s = mibBssTblAdd(up->bssTbl, &k, 1, id % 2, &isNew, &r);
                // A known key is tested before the full table, because adding it again must return
                // its record even when no slot is free.
                if (bss.count(id)) {
                    ASSERT_EQ(s, STATUS_SUCCESS);
                    ASSERT_EQ(isNew, 0);
                    ASSERT_EQ(r, bss[id]);
                } else if (bss.size() == 512) {
                    ASSERT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
                } else {
                    ASSERT_EQ(s, STATUS_SUCCESS);
                    ASSERT_EQ(isNew, 1);
                    stamp(r, id);
                    bss[id] = r;
                }
                break;
            }
            case 2:
                if (mibBssTblDelete(up->bssTbl, &k, nullptr) == STATUS_SUCCESS) {
                    ASSERT_EQ(bss.erase(id), 1u);
                    // Deleting the active BSS also removes the mark, so the model forgets it too.
                    if (id == activeId) activeId = ~0u;
                } else {
                    ASSERT_EQ(bss.count(id), 0u);
                }
                break;
            case 3:
                // An unknown key makes the call fail, and the earlier mark must survive; the model
                // therefore changes only on success.
                if (mibBssTblSetActive(up->bssTbl, &k) == STATUS_SUCCESS) activeId = id;
                break;
            default: {
                MIB_RECORD_ITERATOR* it = nullptr;
                size_t n = 0;
                // A failed query hands out no iterator, so n stays 0 and must match a model with
                // no BSS on that band.
                if (mibBssTblGetByBand(up->bssTbl, id % 2, &it, PoolTag("Test")) == STATUS_SUCCESS) {
                    for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &r); s == STATUS_SUCCESS;
                         s = mibRecordIteratorMoveNext(it, &r)) {
                        // The band is the id's parity, so the stamp alone tells whether a record
                        // belongs to the result.
                        ASSERT_EQ(stampOf(r) % 2, id % 2);
                        ++n;
                    }
                    mibRecordIteratorFree(it);
                }
                size_t expect = 0;
                for (auto& [bid, rec] : bss) expect += bid % 2 == id % 2;
                ASSERT_EQ(n, expect);
            }
            }
            // Every record in the model is found by its key, and the mark holds.
            if (step % 50 == 0)
                for (auto& [bid, rec] : bss) {
                    const MIB_BSS_KEY bk = bssKey(bid);
                    ASSERT_EQ(mibBssTblGetByBssKey(up->bssTbl, &bk, nullptr, &r), STATUS_SUCCESS);
                    ASSERT_EQ(r, rec);
                }
            // The mark is checked after every BSS step, since any add or delete could disturb it.
            PVOID active = nullptr;
            const NTSTATUS s = mibBssTblGetActive(up->bssTbl, &active);
            if (activeId == ~0u) {
                ASSERT_NE(s, STATUS_SUCCESS);
            } else {
                ASSERT_EQ(s, STATUS_SUCCESS);
                ASSERT_EQ(stampOf(active), activeId);
            }
        } else if (op <= 5) {
            const unsigned id = next(40);
            UCHAR idx;
            if (next(3) != 0) {
                const NTSTATUS s = mibStaTblAdd(up->staTbl, mac(id).data(), 0, 1, &isNew, &r, &idx);
                if (s == STATUS_SUCCESS && isNew) {
                    stamp(r, id);
                    sta[id] = r;
                }
                // The model is updated first, so one check covers three outcomes: an id already
                // present and one just added both expect success, and an id still missing means
                // the table had no room.
                ASSERT_EQ(s, sta.count(id) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
            } else {
                const NTSTATUS s = mibStaTblDelete(up->staTbl, mac(id).data(), nullptr, 1);
                // erase returns 1 only for an id the model held, so this line compares the result
                // and updates the model together.
                ASSERT_EQ(s == STATUS_SUCCESS, sta.erase(id) == 1);
            }
            for (auto& [sid, rec] : sta) {
                // The stations were added on port 1 and are looked up with 2, which matches either
                // port.
                ASSERT_EQ(mibStaTblGet(up->staTbl, mac(sid).data(), 2, &r, nullptr), STATUS_SUCCESS);
                ASSERT_EQ(r, rec);
            }
        } else if (op <= 7) {
            // 45 ids against at most 32 keys, so some adds find the table full.
            const unsigned id = next(45);
            if (next(3) != 0) {
                const NTSTATUS s = mibKeyTblAdd(up->keyTbl, mac(id).data(), &isNew, &r);
                if (s == STATUS_SUCCESS && isNew) {
                    stamp(r, id);
                    keys[id] = r;
                }
                ASSERT_EQ(s, keys.count(id) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
                ASSERT_LE(keys.size(), 32u);
            } else {
                const NTSTATUS s = mibKeyTblDelete(up->keyTbl, mac(id).data(), nullptr);
                ASSERT_EQ(s == STATUS_SUCCESS, keys.erase(id) == 1);
            }
            for (auto& [kid, rec] : keys) {
                ASSERT_EQ(mibKeyTblGet(up->keyTbl, mac(kid).data(), &r), STATUS_SUCCESS);
                ASSERT_EQ(r, rec);
            }
            const ULONG v = static_cast<ULONG>(keys.size());
            // The key count is stored while both lockers are still held, so the two tables change
            // as one step.
            ASSERT_EQ(mibOrdVarLenTblSet(up->ordVarLenTbl, 3, sizeof v, &v), STATUS_SUCCESS);
        } else {
            const UCHAR ch = static_cast<UCHAR>(1 + next(14));
            MIB_CH_CURRENT_INFO info{};
            info.flags = static_cast<UCHAR>(next(2) ? MIB_CH_FLAG_USABLE : 0);
            ULONG lost;
            ASSERT_EQ(mibChTlbSetChannelCurrentInfo(low->chTbl, 0, ch, &info, &lost), STATUS_SUCCESS);
            PVOID list[MIB_CH_NUM_CHANNELS];
            UCHAR count;
            ASSERT_EQ(mibChTlbGetChannelsByType(low->chTbl, 0, MIB_CH_SEL_USABLE, &count, list),
                      STATUS_SUCCESS);
            // Channel numbers are drawn from 1 to 14 only, which bounds the usable list.
            ASSERT_LE(count, 14);
            ASSERT_EQ(mibOrdVarLenTblSet(low->ordVarLenTbl, 8, 1, &count), STATUS_SUCCESS);
        }
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        // Checked on every step, so a leaked lock or IRQL fails where it happens and not at the
        // end of the run.
        ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        ASSERT_EQ(sim::held_spin_locks(), 0u);
    }
    EXPECT_GT(bss.size(), 300u);  // the run reached a well-filled table
    EXPECT_TRUE(cap.reports().empty());
    expectOrdered(rec.events());
    EXPECT_EQ(rec.events().size(), lockerEvents);  // each named locker taken and given back
    NdisFreeSpinLock(&serviceLock);
}

}  // namespace
