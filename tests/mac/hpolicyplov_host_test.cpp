// The policy's diagnostic views (the BSS table, the roaming information) and
// its structured reply, in the whole driver, on a BSS table of the test's own:
// golden pages, the candidate choice and order, the trigger texts, the
// roaming block, and the reply's lengths and records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hpolicy_fixture.h"

namespace {

// MATCHING_RSSI is criterion 5: its bit prints as 0x00000020 in the table view. These indexes
// select a slot in matchingWeights and in an entry's match values, so the same constant serves for
// both weight and score.
constexpr ULONG kRssi = MATCHING_RSSI, kThroughput = MATCHING_ESTIMATED_THROUGHPUT, kTxRate = MATCHING_ESTIMATED_TX_RATE;
// System time counts in units of 100 ns, so one second is 10,000,000 of them.
constexpr LONGLONG kSecond = 10000000;

// One row of the BSS table as a test writes it. The struct is filled by position, so a new member
// belongs at the end with a default, or the short rows would shift. rssi is the signal in dBm,
// while rssiValue is the score of the RSSI criterion; they are separate inputs and neither is
// derived from the other.
struct Bss {
    UCHAR id;
    std::string ssid;
    UCHAR channel;
    LONG rssi;
    LONG txRate, throughput, rssiValue;
    LONG priority;
    ULONG band = 0;
    ULONG noMatch = 0;
};

class PlovTest : public hpolicytest::PolicyFixture {
protected:
    // Every context field that a golden page prints is pinned here, so the pages do not depend on
    // what boot() or the registry defaults leave. The table is emptied first, since boot() may
    // leave records that would add rows.
    void SetUp() override {
        PolicyFixture::SetUp();
        boot({{"DiagnosticOidsEnabled", 1}});
        clearTable();
        POLICY_MANAGER_CONTEXT* c = policy();
        c->roamRssiThreshold = -75;
        c->roamRssiDelta = 5;
        // The rate thresholds are held in tenths of a Mbps. The BSS table view prints them raw
        // (120, 55, 240), the roaming view divides by ten in integers, so 55 appears as 5.
        c->minTxRateThresholdA = 120;
        c->minTxRateThresholdB = 55;
        c->minTxRateThresholdG = 240;
        c->txRateMeasurementPeriodSec = 5;
        c->missedBeaconsThreshold = 8;
        c->perThreshold = 20;
        c->packetErrorRate = 3;
        // This mask, not roamTriggerMask below, fills the RoamTrigMask column and the trigger
        // field of the reply. The two are set differently so that a mix-up would show:
        // roamTriggerMask also has the missed-beacons bit.
        c->activeRoamTriggers = matchingBit(MATCHING_RSSI);
        c->lastRoamTrigger = 0;
        c->roamIdleTimeoutSec = 60;
        // Zero stands for no association yet, which keeps the "Roaming is BLOCKED" line out of a
        // page unless a test sets a time.
        c->lastAssociationTime = 0;
        // With all weights but two at zero, a weighted score can be checked by hand: home-1 has 50
        // * 2 = 100 for RSSI and 30 * 1 = 30 for throughput.
        for (LONG& w : c->matchingWeights) w = 0;
        c->matchingWeights[kRssi] = 2;
        c->matchingWeights[kThroughput] = 1;
        c->apSelectionMask = matchingBit(kRssi) | matchingBit(kThroughput);
        c->roamTriggerMask = matchingBit(kRssi) | matchingBit(MATCHING_MISSED_BEACONS);
        std::memset(&c->neighborList, 0, sizeof c->neighborList);
        std::memset(&c->directedRoamList, 0, sizeof c->directedRoamList);
        activePolicy(0);
    }
    MIB* mib() { return fpGetMib(ctx_->upperMac); }
    // Replaces the whole active policy. Flags of 0 make a usable policy, POLICY_FLAG_UNDEFINED one
    // the roaming view treats as unusable. A failed ASSERT leaves only this helper, and the
    // calling test runs on.
    void activePolicy(ULONG flags) {
        CONNECTION_POLICY p{};
        p.flags = flags;
        p.infrastructureMode = POLICY_MODE_INFRASTRUCTURE;
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_ACTIVE_POLICY, sizeof p, &p), STATUS_SUCCESS);
    }
    // Entries differ by the last BSSID byte, which tests later read back as the entry's id. Band 0
    // is 2.4 GHz and band 1 is 5 GHz. The name must fit the key's SSID array, since its length is
    // copied as given.
    static MIB_BSS_KEY key(UCHAR id, const std::string& ssid, ULONG band) {
        MIB_BSS_KEY k{};
        const UCHAR bssid[6] = {0x02, 0x57, 0x56, 0xB0, 0x00, id};
        std::memcpy(k.bssid, bssid, 6);
        k.band = band;
        k.ssidLength = static_cast<ULONG>(ssid.size());
        std::memcpy(k.ssid, ssid.data(), ssid.size());
        return k;
    }
    // Runs f with the BSS table held for writing. A return or a failed ASSERT inside f leaves only
    // f, so the lock is still released afterwards. If the lock cannot be had, f does not run at
    // all.
    template <typename F>
    void locked(F f) {
        MIB_LOCK_SET set{};
        set.bssTbl = mib()->bssTbl;
        ASSERT_EQ(imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
        f(mib()->bssTbl);
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
    }
    // Creates the record and fills its policy field under one lock, so the driver never sees a
    // half-filled entry. The returned pointer refers into the table and is valid only while the
    // record exists, so it must not be used after clearTable(). It is null, with a test failure
    // noted, when the record or field could not be had.
    HMAC_BSS_ENTRY* add(const Bss& b, bool active = false) {
        const MIB_BSS_KEY k = key(b.id, b.ssid, b.band);
        HMAC_BSS_ENTRY* e = nullptr;
        locked([&](MIB_BSS_TBL* t) {
            UCHAR isNew = 0;
            PVOID record = nullptr, field = nullptr;
            if (mibBssTblAdd(t, &k, 0, MIB_BSS_PORT_DEFAULT, &isNew, &record) != STATUS_SUCCESS ||
                mibBssTblGetFld(t, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS)
                return;
            e = static_cast<HMAC_BSS_ENTRY*>(field);
            // The policy field carries its own copy of the key beside the one the table searches
            // by. RecordsAndListImages relies on this: it spoils the copy and leaves the record
            // findable.
            e->key = k;
            e->channel = b.channel;
            e->linkRssi = b.rssi;
            e->mode = HMAC_BSS_MODE_ESS;
            e->ofdmClass = b.band == 1 ? 1 : 0;
            e->noMatch = b.noMatch;
            HPOLICY_MATCH_BLOCK* m = hPolicyMatchBlock(e);
            // Criteria that a row does not name must read as zero, whatever the new record held
            // before.
            std::memset(m, 0, sizeof *m);
            m->values[kTxRate] = b.txRate;
            m->values[kThroughput] = b.throughput;
            m->values[kRssi] = b.rssiValue;
            // The priority is stored as given and not computed from the scores. The hidden network
            // of home() has 30 * 2 + 5 = 65 by its scores but is listed with 150.
            m->priority = b.priority;
            if (active) mibBssTblSetActive(t, &k);
        });
        EXPECT_NE(e, nullptr);
        return e;
    }
    // The active mark goes before the records, so no mark is left naming a deleted entry.
    void clearTable() {
        locked([](MIB_BSS_TBL* t) {
            mibBssTblUnSetActive(t);
            mibBssTblDeleteAllRecords(t, MIB_BSS_PORT_ANY, nullptr);
        });
    }
    // Only the mark is removed; the records stay, and the view can still list them as networks.
    void disconnect() {
        locked([](MIB_BSS_TBL* t) { mibBssTblUnSetActive(t); });
    }
    // The home fixture: home-1 active, home-2 a CCX neighbour, a rejected
    // entry, and a hidden 5 GHz network of the best priority.
    HMAC_BSS_ENTRY* home() {
        HMAC_BSS_ENTRY* a = add({1, "home-1", 1, -50, 54, 30, 50, 130}, true);
        add({2, "home-2", 11, -60, 48, 20, 40, 100});
        // A set noMatch bit and a priority of -1 make this the rejected entry: missing from the
        // candidates, but present in the table view, in the list of available networks and in the
        // reply.
        add({3, "far", 6, -90, 1, 1, 10, -1, 0, 0x20});
        // Its priority of 150 beats the active entry's 130, which shows that the active row comes
        // first for being active and not for its priority.
        add({4, "", 36, -70, 6, 5, 30, 150, 1});
        S51_NEIGHBOR_LIST& n = policy()->neighborList;
        n.count = 1;
        n.entries[0].key = key(2, "home-2", 0);
        // This limit appears as (-80  ) in the home-2 row, where entries that are not in the
        // neighbour list have a blank column.
        n.entries[0].minRssi = -80;
        return a;
    }
    NTSTATUS status_ = 0;
    // Asks the policy's handler for one page directly and returns the text written so far as the
    // page counts it. The event carries the address of a pointer to the page, not the page itself,
    // hence the extra variable. The handler's result goes to status_, which the next call
    // overwrites, so check it before asking for another view.
    std::string view(ULONG index, ULONG capacity = 16384) {
        std::vector<char> text(capacity, 0);
        PLOV_PAGE page{{text.data(), 0, capacity}, index, nullptr};
        PLOV_PAGE* pointer = &page;
        status_ = step([&](CURRENT_FLOW* flow) {
            FP_EVENT e{HMAC_EV_PLOV_TEST_VIEW, 0, &pointer, sizeof pointer, nullptr};
            return hPolicyPlovEvent(&policy()->header, flow, &e);
        });
        return std::string(text.data(), page.text.used);
    }
    // SetUp does not pin this level, so the expected page takes it from the same registry table as
    // the driver.
    ULONG roamAggressiveness() {
        ULONG level = 0;
        mibRegTblGet(policy()->regTbl, HMAC_REG_ROAM_AGGRESSIVENESS, &level);
        return level;
    }
    static std::string head() {
        return "SSID                 BSSID                RSSI [dBm]    Roam Prior   TX rate  Throughput  State    Roam "
               "     \n"
               "                                          (S51minRssi)  Delta        [Mbps]   [Mbps]               "
               "Priority  \n";
    }
    // The roaming view's lines below the candidates, for the fixture's context.
    std::string details(const std::string& txRate, const std::string& per) {
        // The two arguments are the current figures, which need a connected BSS; callers pass
        // empty strings when there is none. The text is compared byte for byte, so trailing blanks
        // count.
        return "==================== ROAMING TRIGGERS DETAILS ======================\n"
               "RSSI:              threshold = -75 , delta = 5 \n"
               "\n"
               "TX rate:           " +
               txRate + "A/B/G thresholds = 12 / 5 / 24 [Mbps]\nPacket Error Rate: threshold = 20" + per +
               "\n"
               "==================== ROAMING AGGRESSIVENESS ======================\n"
               "Level: " +
               std::to_string(roamAggressiveness()) +
               "): \n"
               "rssi:-75 dBm\n"
               "tx rate measurement period: 5 sec \n"
               "consecutive missed beacons: 8 \n"
               "AP selection chicken bits (enabled): MATCHING_RSSI MATCHING_ESTIMATED_THROUGHPUT \n"
               "Roaming trigger chicken bits (enabled): MATCHING_RSSI MATCHING_MISSED_BEACONS \n"
               "Roaming trigger bits (enabled): MATCHING_RSSI \n";
    }
    static LONGLONG now() {
        LARGE_INTEGER t{};
        NdisGetCurrentSystemTime(&t);
        return t.QuadPart;
    }
};

// An SSID is padded to 20 characters and followed by one blank, so an empty name still fills the
// column: 21 blanks before the closing bracket.
const std::string kHidden = "(   " + std::string(20, ' ') + " )";
const std::string kRowHome1 =
    "(   home-1               )(02:57:56:B0:00:01  )(  -50 )(          )(0            )(54       )(30          )"
    "(ACTIVE   )(130        )\n"
    "Priority params:  MATCHING_RSSI=100         ,MATCHING_ESTIMATED_THROUGHPUT=30          \n";

TEST_F(PlovTest, RoamingViewGoldenPage) {
    HMAC_BSS_ENTRY* active = home();
    // 20 seconds of the 60-second idle time have passed, which gives the "40 sec remained" below.
    policy()->lastAssociationTime = static_cast<ULONGLONG>(now() - 20 * kSecond);
    const std::string page = view(10);
    EXPECT_EQ(status_, STATUS_SUCCESS);
    // The threshold depends on the active entry, so it is asked of the policy and then brought
    // from tenths to whole Mbps as the view does.
    const ULONG threshold = prvhPolicyGetTxRateThreshold(policy(), active) / 10;
    // The Roam Delta column is the row's priority less the active one's: 150 - 130 = 20 for the
    // hidden network and 100 - 130 = -30 for home-2.
    const std::string expected =
        "Currently connected to:   home-1  (02:57:56:B0:00:01)\n"
        "Last roaming trigger: FIRST WLAN CONNECTION \n"
        "Active roam triggers: MATCHING_RSSI \n"
        "Roaming is BLOCKED: 40 sec remained\n"
        "==================== ROAMING CANDIDATES (descending priority) ======================\n" +
        head() + kRowHome1 +
        // The hidden network first (150), then home-2 (100, a neighbour); the rejected entry never.
        kHidden + "(02:57:56:B0:00:04  )(  -70 )(          )(20           )(6        )(5           )"
        "(         )(150        )\n"
        "Priority params:  MATCHING_RSSI=60          ,MATCHING_ESTIMATED_THROUGHPUT=5           \n"
        "(   home-2               )(02:57:56:B0:00:02  )(  -60 )(-80  ) (-30          )(48       )(20          )"
        "(         )(100        )\n"
        "Priority params:  MATCHING_RSSI=80          ,MATCHING_ESTIMATED_THROUGHPUT=20          \n" +
        details("current thershold = " + std::to_string(threshold) + " [Mbps], ", ", current = 3");
    EXPECT_EQ(page, expected);
}

TEST_F(PlovTest, BssTableViewGoldenPage) {
    home();
    const std::string page = view(1);
    EXPECT_EQ(status_, STATUS_SUCCESS);
    const std::string sep(97, '=');
    // Unlike the roaming view, this one keeps table order and includes the rejected entry with its
    // noMatch bits. The last column repeats on each row because it comes from the policy's context
    // and not from the entry.
    const std::string expected =
        sep + "\n" +
        "== Roaming threshold is: -75\n"
        "== minTxRateThresholdA is: 120\n"
        "== minTxRateThresholdB is: 55\n"
        "== minTxRateThresholdG is: 240\n"
        "== txRateMeasurementPeriodSec is: 5\n"
        "== consecutiveMissedBeaconsThreshold is: 8\n"
        "== BSSID                   SSID                       Active Chnl AvgRssi   NoMatch  RoamTrigMask\n" +
        sep + "\n" +
        " 02:57:56:B0:00:01,    home-1                          ,  \t1,  \t  1,  \t-50,  \t0x00000000,  \t0x00000020\n"
        " 02:57:56:B0:00:02,    home-2                          ,  \t0,  \t 11,  \t-60,  \t0x00000000,  \t0x00000020\n"
        " 02:57:56:B0:00:03,    far                             ,  \t0,  \t  6,  \t-90,  \t0x00000020,  \t0x00000020\n"
        " 02:57:56:B0:00:04,                                    ,  \t0,  \t 36,  \t-70,  \t0x00000000,  \t0x00000020\n";
    EXPECT_EQ(page, expected);
}

// Not usable and not connected: every entry of the table, in table order,
// rejected ones too, each at once; no current figures.
TEST_F(PlovTest, AnUnusablePolicyListsEveryNetworkNotConnected) {
    home();
    disconnect();
    // The unusable policy changes the heading to AVAILABLE NETWORKS and lifts the filter. Being
    // disconnected alone does not: AnEmptyTableAndOtherViews still gets the ROAMING CANDIDATES
    // heading.
    activePolicy(POLICY_FLAG_UNDEFINED);
    const std::string page = view(10);
    EXPECT_EQ(status_, STATUS_SUCCESS);
    // Without an active entry there is nothing to compare with, so the delta is 0 in each row.
    // home-2 keeps its -80, since the neighbour list does not depend on a connection.
    const std::string expected =
        "Currently NOT connected\n"
        "==================== AVAILABLE NETWORKS ======================\n" +
        head() +
        "(   home-1               )(02:57:56:B0:00:01  )(  -50 )(          )(0            )(54       )(30          )"
        "(         )(130        )\n"
        "Priority params:  MATCHING_RSSI=100         ,MATCHING_ESTIMATED_THROUGHPUT=30          \n"
        "(   home-2               )(02:57:56:B0:00:02  )(  -60 )(-80  ) (0            )(48       )(20          )"
        "(         )(100        )\n"
        "Priority params:  MATCHING_RSSI=80          ,MATCHING_ESTIMATED_THROUGHPUT=20          \n"
        "(   far                  )(02:57:56:B0:00:03  )(  -90 )(          )(0            )(1        )(1           )"
        "(         )(-1         )\n"
        "Priority params:  MATCHING_RSSI=20          ,MATCHING_ESTIMATED_THROUGHPUT=1           \n" +
        kHidden + "(02:57:56:B0:00:04  )(  -70 )(          )(0            )(6        )(5           )"
        "(         )(150        )\n"
        "Priority params:  MATCHING_RSSI=60          ,MATCHING_ESTIMATED_THROUGHPUT=5           \n" +
        details("", "");
    EXPECT_EQ(page, expected);
}

// More than ten candidates: the first ten of the table, by descending
// priority (equal ones in table order); the rejected never; the active one
// first and once.
TEST_F(PlovTest, TheTopTenOfTheTableSortedActiveFirst) {
    // Entries 12 and 13 have the best priorities, 200 and 300, yet stay out: the ten are taken in
    // table order before sorting. Entries 3 and 6 share 70 to show that equal ones keep their
    // order.
    const LONG priorities[] = {40, -1, 70, 10, 90, 70, 20, 100, 30, 60, 50, 200, 300};
    for (UCHAR i = 0; i < sizeof priorities / sizeof priorities[0]; ++i)
        add({static_cast<UCHAR>(i + 1), "net", 1, -60, 1, 1, 1, priorities[i]}, i == 8);
    const std::string page = view(10);
    std::vector<int> order;
    // The leading bracket pair occurs only in candidate rows. The "Currently connected to" line
    // has a blank before its BSSID, so the active entry is not counted twice.
    const std::string row = ")(02:57:56:B0:00:";
    for (size_t at = page.find(row); at != std::string::npos; at = page.find(row, at + 1))
        order.push_back(std::stoi(page.substr(at + row.size(), 2), nullptr, 16));
    // Entries 1..11 but 2 (rejected) are the ten; 9 (priority 30) is active.
    EXPECT_EQ(order, (std::vector<int>{9, 8, 5, 3, 6, 10, 11, 1, 7, 4}));
    // Deltas against the active entry: 100 - 30 and 10 - 30.
    EXPECT_NE(page.find("(02:57:56:B0:00:08  )(  -60 )(          )(70           )"), std::string::npos) << page;
    EXPECT_NE(page.find("(02:57:56:B0:00:04  )(  -60 )(          )(-20          )"), std::string::npos) << page;
    EXPECT_NE(page.find("(02:57:56:B0:00:09  )(  -60 )(          )(0            )"), std::string::npos) << page;
}

TEST_F(PlovTest, TriggerAndCriteriaTexts) {
    home();
    // The texts treat a bit without a name in three ways: alone among the triggers it gives
    // UNKNOWN (bit 20), beside named bits it is dropped (bit 25), and alone in the selection mask
    // it reads as everything disabled (bit 19).
    struct Case {
        ULONG last, active, selection;
        const char* lines;
    } cases[] = {
        {0, 0, matchingBit(kRssi),
         "Last roaming trigger: FIRST WLAN CONNECTION \nActive roam triggers: NO ROAMING TRIGGER \n"},
        {matchingBit(MATCHING_MISSED_BEACONS), 1u << 20, matchingBit(kRssi),
         "Last roaming trigger: MATCHING_MISSED_BEACONS \nActive roam triggers: UNKNOWN \n"},
        {matchingBit(0) | matchingBit(kRssi) | (1u << 25), matchingBit(MATCHING_WRONG_CHANNEL_FAILURE), 1u << 19,
         "Last roaming trigger: MATCHING_SECURITY MATCHING_RSSI \n"
         "Active roam triggers: MATCHING_WRONG_CHANNEL_FAILURE \n"},
    };
    for (const Case& k : cases) {
        policy()->lastRoamTrigger = k.last;
        policy()->activeRoamTriggers = k.active;
        policy()->apSelectionMask = k.selection;
        const std::string page = view(10);
        EXPECT_NE(page.find(k.lines), std::string::npos) << page;
        if (k.selection == (1u << 19)) {
            EXPECT_NE(page.find("AP selection chicken bits (enabled): EVERYTHING'S DISABLED \n"), std::string::npos);
        }
    }
}

TEST_F(PlovTest, RoamingIsBlockedUntilTheIdleTimeHasPassed) {
    home();
    // The limit is inclusive: at exactly 60 seconds the line is still printed with 0 left, and it
    // goes away at 61.
    struct Case {
        LONGLONG ago;  // seconds since the association, -1: none yet
        const char* line;
    } cases[] = {{0, "Roaming is BLOCKED: 60 sec remained\n"},
                 {60, "Roaming is BLOCKED: 0 sec remained\n"},
                 {61, nullptr},
                 {-1, nullptr}};
    for (const Case& k : cases) {
        policy()->lastAssociationTime = k.ago < 0 ? 0 : static_cast<ULONGLONG>(now() - k.ago * kSecond);
        const std::string page = view(10);
        if (k.line != nullptr) {
            EXPECT_NE(page.find(k.line), std::string::npos) << k.ago << page;
        } else {
            EXPECT_EQ(page.find("Roaming is BLOCKED"), std::string::npos) << k.ago << page;
        }
    }
}

TEST_F(PlovTest, AnEmptyTableAndOtherViews) {
    // The BSS table view: nothing; the roaming view: all but candidates.
    EXPECT_EQ(view(1), "");
    // The failure status does not mean an empty page: the roaming view below reports the same
    // status yet writes its headings and details.
    EXPECT_EQ(status_, STATUS_UNSUCCESSFUL);
    const std::string roam = view(10);
    EXPECT_EQ(status_, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(roam, "Currently NOT connected\n"
                    "==================== ROAMING CANDIDATES (descending priority) ======================\n" +
                        head() + details("", ""));
    home();
    // Other view numbers are passed over without error, so a caller cannot tell them from an empty
    // page by the status.
    for (ULONG other : {0u, 2u, 4u, 5u, 9u}) {
        EXPECT_EQ(view(other), "") << other;
        EXPECT_EQ(status_, STATUS_SUCCESS);
    }
    // A page too small: cut, never overrun.
    const std::string cut = view(10, 40);
    // 39 characters come back from a page of 40 bytes; the last byte is not counted as text.
    EXPECT_EQ(cut, std::string("Currently connected to:   home-1  (02:5"));
}

// ---- The structured reply -------------------------------------------------------------------------
constexpr ULONG kHeader = 1950, kRecord = 243, kMinimum = 2193;

// A reply's outcome and raw bytes. The smallest reply is the 1950-byte header and room for one
// record of 243, 2193 in all, and each record present adds another 243.
struct Reply {
    NTSTATUS status;
    ULONG done, needed;
    std::vector<UCHAR> b;
    // The fields are packed and many start at odd offsets, such as a record's SSID length at 7, so
    // they are copied out and not read through a cast pointer.
    ULONG u32(size_t at) const {
        ULONG v;
        std::memcpy(&v, &b[at], 4);
        return v;
    }
    LONG i32(size_t at) const { return static_cast<LONG>(u32(at)); }
};

class PlovReplyTest : public PlovTest {
protected:
    Reply reply(ULONG length) {
        Reply r{};
        // A filler that is neither zero nor a likely field value tells bytes the handler wrote as
        // zero from bytes it left alone.
        r.b.assign(length, 0xAA);
        // The request holds pointers into r, so r has to stay in place until step() returns.
        OID_REQUEST_BLOCK q{OID_SV_BSS_TBL_FLD_POLICY, r.b.data(), length, 0, &r.done, nullptr, &r.needed, 0, 0};
        r.status = step([&](CURRENT_FLOW* flow) {
            FP_EVENT e{HMAC_EV_OID_SV_BSS_TBL_FLD_POLICY, 0, &q, sizeof q, nullptr};
            return hPolicyOidSvBssTblEvent(&policy()->header, flow, &e);
        });
        return r;
    }
};

TEST_F(PlovReplyTest, LengthsForNoneOneAndThreeRecords) {
    // A buffer that is too short is told only the size for one record more than it holds, not the
    // full size. With three records, 2193 bytes lead to 2436, then 2436 to 2679, and 2922 finally
    // fits. Below 2193 no needed size is given. An empty table reports failure but still writes
    // its 2193 bytes.
    struct Case {
        ULONG records, length;
        NTSTATUS status;
        ULONG done, needed;
    } cases[] = {
        {0, 2192, NDIS_STATUS_INVALID_LENGTH, 0, 0},
        {0, 2193, STATUS_UNSUCCESSFUL, 2193, 2193},
        {1, 2192, NDIS_STATUS_INVALID_LENGTH, 0, 0},
        {1, 2193, NDIS_STATUS_INVALID_LENGTH, 0, 2436},
        {1, 2436, STATUS_SUCCESS, 2436, 2436},
        {3, 2193, NDIS_STATUS_INVALID_LENGTH, 0, 2436},
        {3, 2436, NDIS_STATUS_INVALID_LENGTH, 0, 2679},
        {3, 2921, NDIS_STATUS_INVALID_LENGTH, 0, 2922},
        {3, 2922, STATUS_SUCCESS, 2922, 2922},
        {3, 4000, STATUS_SUCCESS, 2922, 2922},
    };
    for (const Case& k : cases) {
        clearTable();
        for (UCHAR i = 0; i < k.records; ++i) add({static_cast<UCHAR>(i + 1), "net", 1, -60, 1, 1, 1, 10});
        const Reply r = reply(k.length);
        SCOPED_TRACE(testing::Message() << k.records << " records, " << k.length << " bytes");
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.done, k.done);
        EXPECT_EQ(r.needed, k.needed);
        // Nothing was reported written, so there is no content to check. The empty table passes
        // this point, as its failure status comes with 2193 bytes.
        if (k.done == 0) continue;
        EXPECT_EQ(r.u32(0), k.records);
        EXPECT_EQ(r.b[4] | r.b[5] << 8, 4);
        // What is reported written is written: the room behind the records is zero.
        for (ULONG i = kHeader + k.records * kRecord; i < k.done; ++i) ASSERT_EQ(r.b[i], 0) << i;
        if (k.done < k.length) {
            EXPECT_EQ(r.b[k.done], 0xAA) << "nothing beyond";
        }
    }
}

TEST_F(PlovReplyTest, RecordsAndListImages) {
    home();
    // An SSID longer than an SSID can be: given as none.
    locked([](MIB_BSS_TBL* t) {
        MIB_BSS_KEY k = key(2, "home-2", 0);
        PVOID field = nullptr;
        ASSERT_EQ(mibBssTblGetFieldByBssKey(t, &k, MIB_BSS_FLD_POLICY, &field), STATUS_SUCCESS);
        // 33 is one more than an SSID may have. Only the entry's own copy is changed, after the
        // lookup, and the reply must then give length 0 and a blank name for home-2.
        static_cast<HMAC_BSS_ENTRY*>(field)->key.ssidLength = 33;
    });
    policy()->activeRoamTriggers = 0x220;
    policy()->matchingWeights[MATCHING_QOS] = -3;
    policy()->directedRoamList.count = 2;
    policy()->directedRoamList.resetArmed = 1;
    policy()->directedRoamList.entries[1].channel = 149;
    // The pointer is set on purpose, so that the zero expected at byte 10 shows it is withheld
    // from the reply.
    policy()->neighborList.currentAp = &policy()->neighborList.entries[0];
    const Reply r = reply(kMinimum + 4 * kRecord);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.u32(0), 4u);
    // The neighbour list (no current-AP pointer given), then the directed-roam list.
    EXPECT_EQ(r.b[6], 0);
    EXPECT_EQ(r.u32(10), 0u);
    EXPECT_EQ(r.u32(14), 1u);
    EXPECT_EQ(std::memcmp(&r.b[18], key(2, "home-2", 0).bssid, 6), 0);
    // Each list image takes 972 bytes: the neighbour list runs from 6 to 978 and the directed-roam
    // list from 978 to 1950, where the records begin. In both, the count is at 8 and the 64-byte
    // entries start at 12, so 18 + 57 is the first neighbour's minRssi.
    EXPECT_EQ(static_cast<signed char>(r.b[18 + 57]), -80);
    EXPECT_EQ(r.b[978], 1);
    EXPECT_EQ(r.u32(986), 2u);
    EXPECT_EQ(r.b[990 + 64 + 48], 149);
    struct Expect {
        UCHAR active, id;
        ULONG ssidLength;
        const char* ssid;
        LONG rssi, txRate, throughput, rssiValue;
        ULONG noMatch;
        LONG priority;
        ULONG phy, channel;
    } records[] = {
        {1, 1, 6, "home-1", -50, 54, 30, 50, 0, 130, 1, 1},
        {0, 2, 0, "", -60, 48, 20, 40, 0, 100, 1, 11},
        {0, 3, 3, "far", -90, 1, 1, 10, 0x20, -1, 1, 6},
        {0, 4, 0, "", -70, 6, 5, 30, 0, 150, 0, 36},
    };
    for (size_t i = 0; i < 4; ++i) {
        const Expect& x = records[i];
        // Records are packed in table order, rejected ones included. In each, the BSSID takes
        // bytes 1 to 6, so byte 6 is the id from key().
        const size_t at = kHeader + i * kRecord;
        SCOPED_TRACE(i);
        EXPECT_EQ(r.b[at], x.active);
        EXPECT_EQ(r.b[at + 6], x.id);
        EXPECT_EQ(r.u32(at + 7), x.ssidLength);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.b[at + 11]), 32), std::string(x.ssid).append(32 - std::strlen(x.ssid), '\0'));
        EXPECT_EQ(r.i32(at + 43), x.rssi);
        EXPECT_EQ(r.i32(at + 47), x.txRate);
        EXPECT_EQ(r.i32(at + 51), x.throughput);
        for (size_t z = at + 55; z < at + 71; ++z) EXPECT_EQ(r.b[z], 0) << z;
        EXPECT_EQ(r.u32(at + 71), x.noMatch);
        // The triggers and the weights belong to the policy as a whole, so the same figures are
        // expected in every record.
        EXPECT_EQ(r.u32(at + 75), 0x220u);
        EXPECT_EQ(r.i32(at + 79), x.priority);
        // {value, weight} per criterion.
        EXPECT_EQ(r.i32(at + 83 + 8 * kRssi), x.rssiValue);
        EXPECT_EQ(r.i32(at + 83 + 8 * kRssi + 4), 2);
        EXPECT_EQ(r.i32(at + 83 + 8 * kThroughput), x.throughput);
        EXPECT_EQ(r.i32(at + 83 + 8 * MATCHING_QOS + 4), -3);
        EXPECT_EQ(r.i32(at + 83 + 8 * kTxRate), x.txRate);
        // The bytes from 83 to 235 leave room for 19 pairs. The figure behind them is 1 for the
        // 2.4 GHz entries and 0 for the 5 GHz one.
        EXPECT_EQ(r.u32(at + 235), x.phy);
        EXPECT_EQ(r.u32(at + 239), x.channel);
    }
}

// The views and the reply through the operating system's path, with the
// diagnostic OIDs allowed: the diagnostic service's stand-in posts the view.
TEST_F(PlovTest, ThroughTheDiagnosticOids) {
    home();
    const UCHAR header[16] = {0x10, 0x11};
    ASSERT_EQ(host_.set(OID_SV_PLOV, const_cast<UCHAR*>(header), sizeof header), NDIS_STATUS_SUCCESS);
    // The view number goes into the first four bytes of the buffer, and the text comes back behind
    // a 16-byte header, which written includes.
    for (ULONG index : {1u, 10u}) {
        std::vector<UCHAR> b(16 + 8192, 0);
        std::memcpy(b.data(), &index, sizeof index);
        ULONG written = 0;
        ASSERT_EQ(host_.query(OID_SV_PLOV, b.data(), static_cast<ULONG>(b.size()), &written), NDIS_STATUS_SUCCESS);
        const std::string text(reinterpret_cast<char*>(b.data()) + 16, written - 16);
        // The page must equal the one from the direct event. This holds because
        // lastAssociationTime is 0 here: a line with the remaining seconds could change between
        // the two calls.
        EXPECT_EQ(text, view(index)) << index;
    }
    std::vector<UCHAR> b(kMinimum + 4 * kRecord, 0);
    ULONG written = 0;
    ASSERT_EQ(host_.query(OID_SV_BSS_TBL_FLD_POLICY, b.data(), static_cast<ULONG>(b.size()), &written),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, kMinimum + 4 * kRecord);
    EXPECT_EQ(b[0], 4);
}

}  // namespace
