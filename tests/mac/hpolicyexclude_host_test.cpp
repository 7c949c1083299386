// The exclusion list on the whole driver: entries the adapter heard, failures
// counted towards the limits, aging by the beacons heard, the operating
// system's permanent exclusions, listing, clearing and the diagnostic records.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/utilities/utilhang.h"
#include "hpolicy_fixture.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "host/wlanservice.h"
#include "standins.h"
#include "standins/hpolicyparts.h"
#include "wvx/ndisoid.h"

namespace {

using cnct::Bytes;

class ExcludeHostTest : public hpolicytest::PolicyFixture {
protected:
    beacon::Spec spec(uint8_t last, const std::string& ssid = "home") const {
        beacon::Spec s = spec_;
        s.bssid[5] = last;
        s.ssid = ssid;
        return s;
    }
    // The AP's beacon heard; its entry.
    HMAC_BSS_ENTRY* heard(const beacon::Spec& s) {
        EXPECT_TRUE(hear(beacon::frame(s)));
        host_.run(5);
        return entry(s);
    }
    HMAC_BSS_ENTRY* entry(const beacon::Spec& s) {
        HMAC_BSS_ENTRY* e = nullptr;
        const MIB_BSS_KEY key = rxhost::key_of(s);
        prvhPolicyGetBssEntryByKey(policy(), &key, &e, nullptr);
        return e;
    }
    BOOLEAN add(const beacon::Spec& s, ULONG reasons, EXCLUDE_LIST_ENTRY* out = nullptr) {
        BOOLEAN changed = FALSE;
        const MIB_BSS_KEY key = rxhost::key_of(s);
        EXPECT_EQ(step([&](CURRENT_FLOW* f) {
                      return excludeListAddExcludeReasons(list(), f, &key, reasons, &changed, out);
                  }),
                  STATUS_SUCCESS);
        return changed;
    }
    BOOLEAN remove(const beacon::Spec& s, ULONG reasons) {
        BOOLEAN changed = FALSE;
        const MIB_BSS_KEY key = rxhost::key_of(s);
        step([&](CURRENT_FLOW* f) {
            excludeListRemoveExcludeReasons(list(), f, &key, reasons, &changed);
            return STATUS_SUCCESS;
        });
        return changed;
    }
    BOOLEAN osExclude(const beacon::Spec& s) {
        BOOLEAN changed = FALSE;
        EXPECT_EQ(step([&](CURRENT_FLOW* f) {
                      return excludeListAddOsExcludeByMacAddress(list(), f, s.bssid.data(), &changed);
                  }),
                  STATUS_SUCCESS);
        return changed;
    }
    EXCLUDE_LIST_BUFFER listed(ULONG mask) {
        EXCLUDE_LIST_BUFFER b;
        std::memset(&b, 0xA5, sizeof b);
        excludeListGetListByExcludeReasons(list(), mask, &b);
        return b;
    }
    // The private statuses indicated since `from`: {status, data}.
    static std::vector<std::pair<ULONG, Bytes>> privates(size_t from) {
        std::vector<std::pair<ULONG, Bytes>> v;
        const auto& all = sim::status_indications();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION || all[i].buffer.size() < 4) continue;
            const auto& b = all[i].buffer;
            v.push_back({ULONG(b[0] | b[1] << 8), Bytes(b.begin() + 4, b.end())});
        }
        return v;
    }
    static size_t told(size_t from) {
        size_t n = 0;
        for (const auto& [status, data] : privates(from)) n += status == (ZELVO_EVENT_EXCLUDE_LIST_CHANGED & 0xFFFF);
        return n;
    }
    static LONG allowance(HMAC_BSS_ENTRY* e) { return hPolicyMatchBlock(e)->values[MATCHING_EXCLUDE]; }
    static bool excluded(HMAC_BSS_ENTRY* e) {
        return (e->noMatch & matchingBit(MATCHING_EXCLUDE)) != 0 && allowance(e) == 0 &&
               hPolicyMatchBlock(e)->priority == HPOLICY_PRIORITY_REJECTED;
    }
};

// With the defaults, five counted failures (or two 802.1X failures) exclude;
// each failure lowers the allowance by one and reports a change.
TEST_F(ExcludeHostTest, CountedFailuresExcludeAtTheirLimit) {
    boot();
    struct Case {
        const char* name;
        ULONG reason;
        int failures;  // the one that excludes
    };
    const Case cases[] = {
        {"association failures", EXCLUDE_REASON_ASSOC_FAILED, 5},
        {"other counted failure", 0x00400000, 5},
        {"802.1X failures", EXCLUDE_REASON_1X_FAILED, 2},
    };
    uint8_t last = 1;
    for (const Case& k : cases) {
        const beacon::Spec s = spec(last++);
        HMAC_BSS_ENTRY* e = heard(s);
        ASSERT_NE(e, nullptr) << k.name;
        EXPECT_EQ(allowance(e), 7) << k.name;  // a heard entry's full allowance
        for (int i = 1; i <= k.failures; ++i) {
            EXCLUDE_LIST_ENTRY out{};
            EXPECT_TRUE(add(s, k.reason, &out)) << k.name << " " << i;
            if (i < k.failures) {
                EXPECT_FALSE(excluded(e)) << k.name << " " << i;
                EXPECT_EQ(allowance(e), 7 - i) << k.name << " " << i;
                EXPECT_EQ(out.reasons, k.reason) << k.name;
            } else {
                EXPECT_TRUE(excluded(e)) << k.name;
                EXPECT_EQ(out.reasons, k.reason | EXCLUDE_REASON_LIMIT) << k.name;
                EXPECT_EQ(std::memcmp(out.bssid, s.bssid.data(), 6), 0);
                EXPECT_EQ(out.ssidLength, 4u);
                EXPECT_EQ(std::memcmp(out.ssid, "home", 4), 0);
            }
        }
        ULONG failures = 0;
        BOOLEAN isExcluded = FALSE;
        const MIB_BSS_KEY key = rxhost::key_of(s);
        excludeListGetExcludeState(list(), &key, 1, &failures, &isExcluded);
        EXPECT_EQ(failures, ULONG(k.failures)) << k.name;
        EXPECT_TRUE(isExcluded) << k.name;
        excludeListGetExcludeState(list(), &key, 0, &failures, &isExcluded);
        EXPECT_FALSE(isExcluded) << k.name;  // only the application's reasons count unless strict
        // Removing the limit bit resets both counts and the allowance.
        EXPECT_TRUE(remove(s, EXCLUDE_REASONS_FAILURES)) << k.name;
        EXPECT_EQ(e->exclude1xFailures + e->excludeFailures, 0u) << k.name;
        EXPECT_EQ(allowance(e), 7) << k.name;
        EXPECT_EQ(e->noMatch & matchingBit(MATCHING_EXCLUDE), 0u) << k.name;
    }
    // A reason that excludes by itself changes the list once; a second add of
    // it changes nothing.
    const beacon::Spec app = spec(9);
    HMAC_BSS_ENTRY* e = heard(app);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(add(app, 0x8));
    EXPECT_TRUE(excluded(e));
    EXPECT_FALSE(add(app, 0x8));
    // Removing a failure bit that was never set keeps the exclusion.
    EXPECT_FALSE(remove(app, EXCLUDE_REASON_ASSOC_FAILED));
    EXPECT_TRUE(excluded(e));
    // Reasons for a BSS that is not in the table are dropped.
    add(spec(0x77), 0x8);
    EXPECT_EQ(listed(0xFFFFFFFF).count, 1u);
}

// A non-permanent exclusion ages out on the first beacon heard more than
// ExcludeEntryMaxAge after its last reason; a permanent one never does.
TEST_F(ExcludeHostTest, ReasonsAgeOutWhileTheBssIsHeard) {
    boot({{"ExcludeEntryMaxAge", 2}});
    EXPECT_EQ(list()->maxEntryAgeMs, 2000u);
    const beacon::Spec soft = spec(1), os = spec(2);
    HMAC_BSS_ENTRY* e = heard(soft);
    HMAC_BSS_ENTRY* p = heard(os);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(add(soft, 0x4));
    EXPECT_TRUE(osExclude(os));
    EXPECT_TRUE(excluded(e));
    EXPECT_TRUE(excluded(p));
    host_.run(1900);
    heard(soft);
    EXPECT_TRUE(excluded(e));  // not yet past the age
    host_.run(200);
    EXPECT_TRUE(excluded(e));  // past it, but not heard since
    const size_t before = sim::status_indications().size();
    heard(soft);
    EXPECT_FALSE(excluded(e));
    EXPECT_EQ(e->excludeReasons, 0u);
    EXPECT_EQ(allowance(e), 7);
    heard(os);
    EXPECT_TRUE(excluded(p));
    // ExcludeEnable is 0 by default: nothing told.
    EXPECT_EQ(told(before), 0u);
}

// An operating system's exclusion holds: for an entry heard after the list was
// set, and when another reason of the same BSS goes.
TEST_F(ExcludeHostTest, OperatingSystemExclusionsStay) {
    boot();
    const beacon::Spec s = spec(3);
    EXPECT_FALSE(osExclude(s));  // nothing of it in the table: no BSS changed
    HMAC_BSS_ENTRY* e = heard(s);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(excluded(e));
    EXPECT_FALSE(add(s, EXCLUDE_REASON_ASSOC_FAILED) && !excluded(e));
    EXPECT_TRUE(excluded(e));
    EXPECT_FALSE(remove(s, EXCLUDE_REASON_ASSOC_FAILED));
    EXPECT_TRUE(excluded(e));
    // Clearing by SSID leaves the operating system's reason, by reason 0x100 lifts it.
    BOOLEAN changed = TRUE;
    DOT11_SSID ssid{4, {'h', 'o', 'm', 'e'}};
    excludeListClearListBySSID(list(), nullptr, &ssid, 0xFFFFFFFF, &changed);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(excluded(e));
    EXPECT_EQ(list()->count, 1u);
    excludeListClearListByExcludeReasons(list(), nullptr, EXCLUDE_REASON_OS, &changed);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(excluded(e));
    EXPECT_EQ(list()->count, 0u);
    EXPECT_EQ(list()->head, nullptr);
}

TEST_F(ExcludeHostTest, ListingAndClearing) {
    boot();
    const beacon::Spec both = spec(1), soft = spec(2, "other"), osOnly = spec(3);
    heard(both);
    heard(soft);
    EXPECT_TRUE(add(both, 0x2));
    EXPECT_TRUE(osExclude(both) == FALSE);  // already excluded
    EXPECT_TRUE(add(soft, EXCLUDE_REASON_ASSOC_FAILED));
    osExclude(osOnly);
    // Every reason: the address with both kinds once, with both sets.
    EXCLUDE_LIST_BUFFER b = listed(0xFFFFFFFF);
    ASSERT_EQ(b.count, 3u);
    EXPECT_EQ(std::memcmp(b.entries[0].bssid, both.bssid.data(), 6), 0);
    EXPECT_EQ(b.entries[0].reasons, 0x102u);
    EXPECT_EQ(b.entries[0].band, 0u);
    EXPECT_EQ(b.entries[1].reasons, EXCLUDE_REASON_ASSOC_FAILED);
    EXPECT_EQ(b.entries[1].ssidLength, 5u);
    EXPECT_EQ(std::memcmp(b.entries[2].bssid, osOnly.bssid.data(), 6), 0);
    EXPECT_EQ(b.entries[2].band, EXCLUDE_PERMANENT_BAND);
    EXPECT_EQ(b.entries[2].ssidLength, 0u);
    EXPECT_EQ(b.entries[2].reasons, EXCLUDE_REASON_OS);
    for (size_t i = 3; i < EXCLUDE_LIST_MAX_ENTRIES; ++i) EXPECT_EQ(b.entries[i].reasons, 0u);
    // The operating system's reason only: both addresses as permanent entries.
    b = listed(EXCLUDE_REASON_OS);
    ASSERT_EQ(b.count, 2u);
    EXPECT_EQ(std::memcmp(b.entries[0].bssid, both.bssid.data(), 6), 0);
    EXPECT_EQ(b.entries[0].band, EXCLUDE_PERMANENT_BAND);
    EXPECT_EQ(b.entries[0].reasons, EXCLUDE_REASON_OS);
    EXPECT_EQ(std::memcmp(b.entries[1].bssid, osOnly.bssid.data(), 6), 0);
    // Marks are cleared: listing again gives the same.
    EXPECT_EQ(listed(0xFFFFFFFF).count, 3u);
    // Clearing by address, then everything; the clear record has no data.
    BOOLEAN changed = FALSE;
    excludeListClearListByMacAddress(list(), nullptr, both.bssid.data(), 0x2, &changed);
    EXPECT_FALSE(changed);  // 0x100 still excludes it
    excludeListClearListByMacAddress(list(), nullptr, both.bssid.data(), 0xFFFFFFFF, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(listed(0xFFFFFFFF).count, 2u);
    excludeListClearListByExcludeReasons(list(), nullptr, 0xFFFFFFFF, &changed);
    EXPECT_TRUE(changed);  // the permanent osOnly went
    EXPECT_EQ(listed(0xFFFFFFFF).count, 0u);
}

TEST_F(ExcludeHostTest, ListIsCutAtFortyEightEntries) {
    boot();
    for (uint8_t i = 0; i < 50; ++i) osExclude(spec(i));
    EXPECT_EQ(list()->count, 50u);
    const EXCLUDE_LIST_BUFFER b = listed(EXCLUDE_REASON_OS);
    EXPECT_EQ(b.count, EXCLUDE_LIST_MAX_ENTRIES);
    EXPECT_EQ(b.entries[47].bssid[5], 47);
    // The operating system's query reports 48 addresses.
    std::vector<uint8_t> out(12 + 6 * 50);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(host_.query(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, out.data(), static_cast<ULONG>(out.size()), &written,
                          &needed),
              NDIS_STATUS_SUCCESS);
    ULONG entries = 0;
    std::memcpy(&entries, out.data() + 4, 4);
    EXPECT_EQ(entries, 48u);
    EXPECT_EQ(written, 12u + 6 * 48);
}

// The operating system's excluded addresses become permanent entries of band 2.
TEST_F(ExcludeHostTest, ExcludedMacAddressListSetsThePermanentReason) {
    boot();
    const beacon::Spec a = spec(1), b = spec(2);
    HMAC_BSS_ENTRY* e = heard(a);
    ASSERT_NE(e, nullptr);
    Bytes l(12 + 12);
    POLICY_LIST_HEAD h{{NDIS_OBJECT_TYPE_DEFAULT, 1, 20}, 2, 2};
    std::memcpy(l.data(), &h, sizeof h);
    std::memcpy(l.data() + 12, a.bssid.data(), 6);
    std::memcpy(l.data() + 18, b.bssid.data(), 6);
    // The list is taken in the initial state only.
    ASSERT_EQ(mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_EXTSTA_STATE, 0), STATUS_SUCCESS);
    ASSERT_EQ(host_.set(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, l.data(), static_cast<ULONG>(l.size())),
              NDIS_STATUS_SUCCESS);
    host_.run(5);
    EXPECT_TRUE(excluded(e));
    EXCLUDE_LIST_BUFFER got = listed(EXCLUDE_REASON_OS);
    ASSERT_EQ(got.count, 2u);
    for (const EXCLUDE_LIST_ENTRY& x : {got.entries[0], got.entries[1]}) {
        EXPECT_EQ(x.band, EXCLUDE_PERMANENT_BAND);
        EXPECT_EQ(x.reasons, EXCLUDE_REASON_OS);
    }
    // A new list replaces the old one.
    h.numOfEntries = h.totalNumOfEntries = 1;
    std::memcpy(l.data(), &h, sizeof h);
    std::memcpy(l.data() + 12, b.bssid.data(), 6);
    ASSERT_EQ(host_.set(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, l.data(), 18), NDIS_STATUS_SUCCESS);
    host_.run(5);
    EXPECT_FALSE(excluded(e));
    EXPECT_EQ(listed(EXCLUDE_REASON_OS).count, 1u);
}

// Every change is told to the application while ExcludeEnable is 1, and
// logged as a diagnostic record while the log is on.
TEST_F(ExcludeHostTest, ChangesAreToldAndLogged) {
    boot({{"ExcludeEnable", 1}});
    ASSERT_EQ(mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_WEV_ENABLED, 1), STATUS_SUCCESS);
    const beacon::Spec s = spec(5);
    heard(s);
    const size_t before = sim::status_indications().size();
    // A counted failure through the policy's association failure.
    HMAC_BSS_ENTRY* e = entry(s);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(add(s, EXCLUDE_REASON_ASSOC_FAILED));
    step([&](CURRENT_FLOW*) {
        hPolicyNotifyAppExcludeListChange(policy(), nullptr, TRUE);
        return STATUS_SUCCESS;
    });
    std::vector<Bytes> wev;
    for (const auto& [status, data] : privates(before))
        if (status == ADL_STATUS_WEV_LOG) wev.push_back(data);
    ASSERT_EQ(wev.size(), 1u);
    ASSERT_EQ(wev[0].size(), sizeof(UTIL_WEV_RECORD) + sizeof(EXCLUDE_WEV_RECORD));
    UTIL_WEV_RECORD head;
    EXCLUDE_WEV_RECORD r;
    std::memcpy(&head, wev[0].data(), sizeof head);
    std::memcpy(&r, wev[0].data() + sizeof head, sizeof r);
    EXPECT_EQ(head.eventCode, EXCLUDE_WEV_ADD);
    EXPECT_EQ(head.eventValue, EXCLUDE_WEV_SUBTYPE);
    EXPECT_EQ(std::memcmp(r.bssid, s.bssid.data(), 6), 0);
    EXPECT_EQ(std::memcmp(r.ssid, "home\0\0", 6), 0);
    EXPECT_EQ(r.channel, spec_.channel);
    EXPECT_EQ(r.reasons, EXCLUDE_REASON_ASSOC_FAILED);
    EXPECT_EQ(told(before), 1u);
}

// Scoring carries the allowance of every heard entry: 7 x 500000 with the
// defaults, above the SSID and RSSI parts.
TEST_F(ExcludeHostTest, PrioritiesCarryTheAllowance) {
    boot();
    const beacon::Spec s = spec(6);
    HMAC_BSS_ENTRY* e = heard(s);
    ASSERT_NE(e, nullptr);
    e->linkRssi = -50;
    CONNECTION_POLICY p{};
    prvhPolicyInitUndefPolicy(&p);
    p.flags = 0;
    p.ssid.uSSIDLength = 4;
    std::memcpy(p.ssid.ucSSID, "home", 4);
    ASSERT_EQ(prvhPolicyUpdateBssEntryMatchingPriority(policy(), &p, e, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(prvhPolicyCalcBssEntryPriority(policy(), e, nullptr), 3501700);
    add(s, EXCLUDE_REASON_ASSOC_FAILED);
    EXPECT_EQ(prvhPolicyCalcBssEntryPriority(policy(), e, nullptr), 3001700);
}

// An AP refusing with status 6 after two counted failures is a borderline AP:
// its entry goes so that the next scan rebuilds it; the fourth time in a row
// it is excluded.
TEST_F(ExcludeHostTest, BorderlineApIsDroppedThenExcluded) {
    boot();
    const beacon::Spec s = spec(7);
    const MIB_BSS_KEY key = rxhost::key_of(s);
    MIB_BSS_TBL* table = policy()->bssTbl;
    for (int round = 1; round <= 4; ++round) {
        HMAC_BSS_ENTRY* e = heard(s);
        ASSERT_NE(e, nullptr) << round;
        add(s, EXCLUDE_REASON_ASSOC_FAILED);
        add(s, EXCLUDE_REASON_ASSOC_FAILED);
        ASSERT_EQ(mibBssTblSetCandidate(table, &key), STATUS_SUCCESS);
        UCHAR failure[8] = {0, 0, 0, 0, 6, 0, 0, 0};
        ASSERT_EQ(post(HMAC_EV_ASSOCIATION_FAILURE, failure, sizeof failure), STATUS_SUCCESS);
        if (round < 4) {
            EXPECT_EQ(entry(s), nullptr) << round;  // deleted by the policy's borderline handling
            EXPECT_EQ(policy()->borderlineCount, ULONG(round));
        } else {
            ASSERT_NE(entry(s), nullptr);
            EXPECT_NE(entry(s)->excludeReasons & EXCLUDE_REASON_BORDERLINE, 0u);
            EXPECT_TRUE(excluded(entry(s)));
            EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), 0x80000004u);
            EXPECT_EQ(policy()->borderlineCount, 0u);
        }
    }
}

}  // namespace
