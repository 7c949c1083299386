// The scan service's diagnostic page and its part of the BSS-table views, on
// the whole driver: the page before any scan, after a directed scan (golden
// text), a full record's settings and intervals, SSIDs by their length and
// chain values beyond the names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mac/hscn_scan_fixture.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "mmac/mmacscan/mscn.h"
#include "sim/registry.h"
#include "tesk/tesk.h"

namespace {

// Each test puts the scan service into a known state, has its view handler write into a PLOV_PAGE
// and compares the result with text assembled here from head(), noScan() and this separator.
// ScanViewTest calls the handlers directly; ScanViewOidTest goes through the host's OID path,
// where a 16-byte header stored by an earlier set comes back in front of the text. A last-scan
// record fills only when a job is handed over, so tests that need one first build a request and
// then call handOver().
const std::string kSep(85, '=');

class ScanViewTest : public ScanJobTest {
protected:
    void SetUp() override {
        ScanJobTest::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone, so without this
        // check the lines below would use a driver that never came up.
        if (HasFatalFailure()) return;
        g_teskHwVariant = 0;
        // The two directions read the same number differently: a receive value is a mask, so 3 is
        // AB, while a transmit value is a chain's number, so 3 is C.
        chains(3, 2, 1, 3);  // AB, B; A, C
    }
    // Writes the lower MAC's chain ordinal, from which the page takes its chain lines. The
    // arguments are receive first, then transmit, though the page prints transmit first.
    void chains(ULONG rx24, ULONG rx52, ULONG tx24, ULONG tx52) {
        MSCN_CHAIN_SELECT s{{rx24, rx52, tx24, tx52}};
        ASSERT_EQ(mibOrdVarLenTblSetLocked(fpGetMib(ctx_->lowerMac), MIB_VORD_SCAN_CHAIN_SELECT, sizeof s, &s),
                  STATUS_SUCCESS);
    }
    std::string page() {
        std::vector<char> text(16384, 0);
        PLOV_PAGE p{{text.data(), 0, static_cast<ULONG>(text.size())}, 16, nullptr};
        PLOV_PAGE* pointer = &p;
        FP_EVENT e{};
        e.id = HMAC_EV_PLOV_VIEW_337;
        // The event carries the address of a pointer to the page, not the page itself, and its
        // length is that of the pointer.
        e.payload = &pointer;
        e.length = sizeof pointer;
        EXPECT_EQ(prvHscnPlovScanView(c, flow, &e), STATUS_SUCCESS);
        // The text's length comes from the count the handler keeps in the page, not from a
        // terminator.
        return std::string(text.data(), p.text.used);
    }
    // chainLines must end with its own newline, because the HMAC rule follows it directly.
    static std::string head(const std::string& state, const std::string& chainLines) {
        return " SCAN VIEW\n"
               "================================= MMAC SCAN INFORMATION =============================\n" +
               chainLines +
               "==================================HMAC SCAN INFORMATION =============================\n"
               "Hmac scan state: " +
               state + "\n";
    }
    static std::string noScan(const char* kind, const char* band) {
        return std::string("Last ") + kind + " scan on band " + band + "\nNo scan performed until now\n" + kSep + "\n";
    }
    // Hands the first queued job over.
    void handOver() {
        ASSERT_EQ(prvHscnIssueScanReq(c, flow), STATUS_SUCCESS);
        host_.run(5);
    }
};

TEST_F(ScanViewTest, BeforeTheFirstScanEveryRecordSaysSo) {
    const std::string expected =
        head("IDLE", "Last Tx chains: 2.4GHz: A, 5.2GHz: C\nLast Rx chain 2.4GHz: AB, 5.2GHz: B\n") +
        "Scan Enabled: YES, ScanWhenAssociated : YES, fragScan: YES\n"
        "scanMode: \n"
        "OsRequestedScan: NO, RoamingRequestedScan: NO\n" +
        kSep + "\n" + noScan("directed", "2.4GHz") + noScan("full", "2.4GHz") + noScan("directed", "5.2GHz") +
        noScan("full", "5.2GHz");
    // Comparing the whole page also fixes the order of the four records and shows that nothing
    // follows the last one; the later tests search only for pieces.
    EXPECT_EQ(page(), expected);
}

TEST_F(ScanViewTest, SettingsAndChainsBeyondTheirNames) {
    // Each flag that is set prints its name followed by a comma, the last one included.
    c->scanMode = HSCN_MODE_FORCE_PASSIVE | HSCN_MODE_FORCE_TX_ANT_SELECT | HSCN_MODE_FORCE_AT_ANY_CASE;
    c->scanEnabled = 0;
    c->osRequestedScan = 1;
    // The page derives the state's name from this handler pointer, so assigning it is enough and
    // no event has to drive the service there.
    c->stateFn = prvHscnStateWaitForMedium;
    // Receive 7 still has a name, ABC. The other three have none and print as unsigned decimals,
    // which the top bit proves: 0x80000000 must read 2147483648, not a negative number.
    chains(9, 7, 4, 0x80000000u);
    const std::string p = page();
    EXPECT_NE(p.find("Last Tx chains: 2.4GHz: 4, 5.2GHz: 2147483648\nLast Rx chain 2.4GHz: 9, 5.2GHz: ABC\n"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("Hmac scan state: WAIT MEDIUM\nScan Enabled: NO, "), std::string::npos);
    EXPECT_NE(p.find("\nscanMode: FORCE_PASSIVE,FORCE_TX_ANT_SELECT,FORCE_AT_ANY_CASE,\n"), std::string::npos);
    EXPECT_NE(p.find("OsRequestedScan: YES, RoamingRequestedScan: NO\n"), std::string::npos);
}

TEST_F(ScanViewTest, ADirectedScanPrintsItsOneChannel) {
    Bytes t = trigger(HSCN_TRIGGER_REFRESH, {{HSCN_BAND_24, 6}});
    ASSERT_EQ(prvHscnBuildScanReqRefresh(c, flow, t.data(), static_cast<ULONG>(t.size())), STATUS_SUCCESS);
    pump();
    handOver();
    sim::advance(2000);
    const HSCN_LAST_SCAN_RECORD& r = c->lastScan[HSCN_LAST_24_DIRECTED];
    // The table has two channels to a row, so a single channel leaves the right half as 40 blanks.
    // The header and ssidCount rows are 85 wide like the separator (14 + 70 + 1 for the latter),
    // but the channel row is 117, its left probe column being 43 wide instead of 11.
    const std::string record = "Last directed scan on band 2.4GHz\n"
                               "Scan timeout: " +
                               std::to_string(r.watchdogMs) +
                               " (ms). Time from last scan: 2 (sec)\n"
                               "bFromOid: NO\n"
                               "bForced: NO\n" +
                               kSep +
                               "\n"
                               "| ID  | TYPE    | DWELL TIME | Probe OPT |#| ID  | TYPE    | DWELL TIME | Probe OPT |\n"
                               "| 6   | ACTIVE  | 23         | " +
                               std::string(40, ' ') + "  |#|" + std::string(40, ' ') +
                               "|\n"
                               "| ssidCount: 0" +
                               std::string(70, ' ') + "|\n" + kSep + "\n";
    // The expected text takes its timeout from the record and would match any value, so the sum is
    // checked separately; 23 is the dwell time in the channel row. The scan has not been
    // completed, so currentJob is still the job handed over.
    EXPECT_EQ(r.watchdogMs, 23u + 5 + 750 + c->currentJob->measurementTime);
    const std::string p = page();
    EXPECT_NE(p.find(record), std::string::npos) << p;
    // The others still have none.
    EXPECT_NE(p.find(noScan("full", "2.4GHz")), std::string::npos);
}

TEST_F(ScanViewTest, AFullRecordWithItsIntervalsAndSsidsByLength) {
    setOrdinal(MIB_ORD_WIRELESS_MODE_BAND, 0);
    // 32 bytes is the longest SSID, so it fills its column without padding: 10 + 32 + 42 + 1 makes
    // the row's 85. "ab" needs 30 more blanks to reach the same width.
    const std::string ssid32(32, 'x');
    Bytes q = osRequest({ssid32, "ab"}, {dot11_phy_type_any});
    // An interval needs two hand-overs: the first leaves only a start time, the second gives the
    // distance to it.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(buildNormal(&q, true), STATUS_SUCCESS);
        handOver();
        completeCurrent();
        sim::advance(3000);
    }
    const std::string p = page();
    const HSCN_SCAN_REQUEST& r = *reinterpret_cast<const HSCN_SCAN_REQUEST*>(c->lastScan[HSCN_LAST_24_FULL].request);
    EXPECT_NE(p.find("Last full scan on band 2.4GHz\nScan timeout: "), std::string::npos);
    EXPECT_NE(p.find("bFromOid: YES\nbForced: NO\nsuspendTime: 0, maxOutOfChTime: 0, FragRatio: 0, IsFragmented: 0, "
                     "LastFragDwellTime: 0, rxChainMode: 0\n"),
              std::string::npos)
        << p;
    // One interval: the 3 s between the two hand-overs (and the time the first scan took).
    const size_t at = p.find("Scan intervals (ms): ");
    // Has to be fatal, since substr() throws when given npos as its start.
    ASSERT_NE(at, std::string::npos);
    const std::string line = p.substr(at, p.find('\n', at) - at);
    // The record counts in 100 ns units, so 3 s is 30,000,000 there and 3000 after the division.
    const ULONGLONG interval = c->lastScan[HSCN_LAST_24_FULL].intervals[0] / 10000;
    EXPECT_GE(interval, 3000u);
    EXPECT_EQ(line, "Scan intervals (ms): " + std::to_string(interval) + " (most new)");
    EXPECT_NE(p.find("channelCount: " + std::to_string(r.channelCount) + "\n"), std::string::npos);
    // The wildcard, then the two: the 32 bytes whole.
    EXPECT_NE(p.find("| ssidCount: 3" + std::string(70, ' ') + "|\n| Length | SSID" + std::string(69, ' ') +
                     "|\n| 0      |" + std::string(32, ' ') + std::string(42, ' ') + "|\n| 32     |" + ssid32 +
                     std::string(42, ' ') + "|\n| 2      |ab" + std::string(30 + 42, ' ') + "|\n"),
              std::string::npos)
        << p;
}

TEST_F(ScanViewTest, TheBssTableViewsGetTheLastScanTime) {
    c->resetTimes[1] = 0x1122334455667788ull;
    std::vector<UCHAR> area(64, 0);
    // Room for the root words and 8 bytes more, which is exactly one scan time. The first view
    // uses it up, so the second has to fail for lack of space.
    UTIL_LINEAR_BUFFER collect{0, area.data(), PLOV_BSS_TBL_ROOT_WORDS * sizeof(PVOID) + 8, 0, {}};
    NdisAllocateSpinLock(&collect.lock);
    PVOID root = nullptr;
    ASSERT_EQ(prvPLOVallocFromBuffer(&collect, PLOV_BSS_TBL_ROOT_WORDS * sizeof(PVOID), &root), STATUS_SUCCESS);
    // The handler reaches the root words through the owner, so the root must be allocated and
    // entered here before any view runs.
    collect.owner = reinterpret_cast<ULONG_PTR>(root);
    std::vector<char> text(64);
    PLOV_PAGE p{{text.data(), 0, 64}, 11, &collect};
    PLOV_PAGE* pointer = &p;
    FP_EVENT e{};
    e.payload = &pointer;
    e.length = sizeof pointer;
    auto* words = static_cast<PVOID*>(root);
    EXPECT_EQ(hScanHandlePlovBssTblBasic1(&c->header, flow, &e), STATUS_SUCCESS);
    ASSERT_NE(words[PLOV_BSS_TBL_ROOT_SCAN], nullptr);
    ULONGLONG t = 0;
    std::memcpy(&t, words[PLOV_BSS_TBL_ROOT_SCAN], sizeof t);
    EXPECT_EQ(t, 0x1122334455667788ull);
    // The scan service fills only its own slot of the root and leaves the table's alone.
    EXPECT_EQ(words[PLOV_BSS_TBL_ROOT_TABLE], nullptr);
    // No room left; then no scratch buffer or no page at all.
    EXPECT_EQ(hScanHandlePlovBssTblBasic2(&c->header, flow, &e), STATUS_UNSUCCESSFUL);
    p.collect = nullptr;
    EXPECT_EQ(hScanHandlePlovBssTblBasic2(&c->header, flow, &e), STATUS_WLAN_BAD_PARAMETER);
    e.payload = nullptr;
    EXPECT_EQ(hScanHandlePlovBssTblBasic1(&c->header, flow, &e), STATUS_WLAN_BAD_PARAMETER);
    NdisFreeSpinLock(&collect.lock);
}

// The diagnostic service's stand-in: the views through OID_SV_PLOV.
class ScanViewOidTest : public ScanViewTest {
protected:
    void configure() override {
        sim::registry_set_integer(sim::test_adapter_handle(), "DiagnosticOidsEnabled", 1);
    }
    // The view's index goes in at the start of the buffer, and the answer overwrites it with the
    // 16-byte header and then the text; capacity counts the text alone. A failure and a view
    // without text both return an empty string, so callers must look at the status too.
    std::string view(ULONG index, NDIS_STATUS* status, ULONG capacity = 8192) {
        std::vector<UCHAR> b(16 + capacity, 0);
        std::memcpy(b.data(), &index, sizeof index);
        ULONG written = 0;
        *status = host_.query(OID_SV_PLOV, b.data(), static_cast<ULONG>(b.size()), &written);
        // An answer shorter than the header would make the unsigned written - 16 wrap around.
        if (*status != NDIS_STATUS_SUCCESS || written < 16) return {};
        EXPECT_EQ(std::memcmp(b.data(), header_, 16), 0);
        return std::string(reinterpret_cast<char*>(b.data()) + 16, written - 16);
    }
    UCHAR header_[16] = {};
};

TEST_F(ScanViewOidTest, TheScanViewAndTheBssTableViewsThroughTheOid) {
    // Sixteen different bytes, A0 to AF, so a shifted or partly copied header cannot compare equal
    // in view().
    for (int i = 0; i < 16; ++i) header_[i] = static_cast<UCHAR>(0xA0 + i);
    ASSERT_EQ(host_.set(OID_SV_PLOV, header_, sizeof header_), NDIS_STATUS_SUCCESS);
    NDIS_STATUS s = 0;
    // The service's own page: it stays in STAND BY here.
    const std::string scan = view(16, &s);
    ASSERT_EQ(s, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(scan.rfind(" SCAN VIEW\n", 0), 0u) << scan;
    EXPECT_NE(scan.find("Hmac scan state: STAND BY\nScan Enabled: NO, "), std::string::npos) << scan;
    // The BSS-table views with the last scan's end (none yet: the clock's age).
    for (ULONG index : {11u, 12u}) {
        const std::string t = view(index, &s);
        ASSERT_EQ(s, NDIS_STATUS_SUCCESS) << index;
        EXPECT_NE(t.find("Number of completed scans: 0\nLast scan ended "), std::string::npos) << t;
    }
    // Another view: the header, no text; beyond the views: refused.
    EXPECT_EQ(view(3, &s), "");
    // The empty string alone would not tell a view without text from a refused one.
    EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
    view(22, &s);
    EXPECT_EQ(s, static_cast<NDIS_STATUS>(STATUS_WLAN_BAD_REQUEST));
    // A page cut at its capacity is still an answer.
    const std::string cut = view(16, &s, 11);
    EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
    EXPECT_LE(cut.size(), 11u);
    // The 11 bytes hold just the title line with its newline, so the comparison with the earlier
    // page meets no value that may have changed since.
    EXPECT_EQ(scan.rfind(cut, 0), 0u) << cut;
}

}  // namespace
