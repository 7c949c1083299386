// The upper MAC's scan service: its states, the operating system's scan
// request, the medium, aborts, completion and its small OIDs, in the whole
// driver with the lower MAC's scan answered by doubles.
#include "mac/scan_fixture.h"
#include "support/pan_policy_state.h"

#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "tesk/tesk.h"

namespace {
// The scan's coexistence envelopes (1, 2, 7, 8).
constexpr uint32_t kScanEnvelopes = 1u << 1 | 1u << 2 | 1u << 7 | 1u << 8;
}  // namespace

namespace {

constexpr ULONG kNicOwnership = 1537;  // the lower MAC's: the management engine owns the radio
constexpr NDIS_STATUS kSvScanComplete = 0x60050021;  // the diagnostic status of a finished scan

std::vector<UCHAR> with(std::vector<UCHAR> b, size_t at, ULONG v) {
    std::memcpy(&b[at], &v, 4);
    return b;
}
constexpr size_t kSsidCountAt = offsetof(DOT11_SCAN_REQUEST_V2, uNumOfdot11SSIDs);
constexpr size_t kSsidOffsetAt = offsetof(DOT11_SCAN_REQUEST_V2, udot11SSIDsOffset);
constexpr size_t kIeOffsetAt = offsetof(DOT11_SCAN_REQUEST_V2, uIEsOffset);

// Each check in its place: the first that fails answers, with the bytes
// needed where the length is short, and nothing is scanned or confirmed.
TEST_F(ScanTest, TheRequestIsCheckedInItsOrder) {
    ScanTest::Request twoSsids;
    twoSsids.ssids = {"a", "b"};
    const std::vector<UCHAR> plain = build({});  // 56 + 36 + 32
    std::vector<UCHAR> oneOfTwo = build(twoSsids);
    oneOfTwo.resize(oneOfTwo.size() - 36);
    ScanTest::Request elements;
    elements.ies = std::vector<UCHAR>(8, 0);
    ScanTest::Request longList;  // entries 28 + 12 and 28 bytes: 4 beyond the 2 x 32 counted
    longList.phys = {{dot11_phy_type_any, std::vector<UCHAR>(12, 1)}, {dot11_phy_type_any, {}}};
    std::vector<UCHAR> shortWalk = build(longList);
    shortWalk.resize(56 + 36 + 64);
    ScanTest::Request noSsid;
    noSsid.ssids.clear();
    ScanTest::Request noSsidBadType = noSsid;
    noSsidBadType.scanType = 4;
    ScanTest::Request badBss;
    badBss.bssType = 0;
    ScanTest::Request badScan;
    badScan.scanType = 4;
    ScanTest::Request ht;
    ht.phys = {{dot11_phy_type_ht, {}}};
    ScanTest::Request ofdm;
    ofdm.phys = {{dot11_phy_type_any, {1, 2, 3, 4}}, {dot11_phy_type_ofdm, {}}};
    struct Case {
        const char* name;
        std::vector<UCHAR> buffer;
        USHORT type;
        NDIS_STATUS status;
        ULONG needed;  // checked when not 0
    };
    // No protocol in the wireless mode (the policy manager's start may have set one).
    setOrdinal(MIB_ORD_WIRELESS_MODE_PROTOCOL, 0);
    const Case cases[] = {
        {"a query", plain, ZELVO_NDIS_GET, STATUS_UNSUCCESSFUL, 0},
        {"no buffer", {}, ZELVO_NDIS_SET, NDIS_STATUS_BUFFER_OVERFLOW, 0},
        {"55 bytes", std::vector<UCHAR>(plain.begin(), plain.begin() + 55), ZELVO_NDIS_SET, NDIS_STATUS_INVALID_LENGTH, 56},
        {"two SSIDs counted, one there", oneOfTwo, ZELVO_NDIS_SET, NDIS_STATUS_INVALID_LENGTH, 56 + 72 + 32},
        {"counts beyond 32 bits", with(plain, kSsidCountAt, 0x08000000), ZELVO_NDIS_SET, NDIS_STATUS_INVALID_DATA, 0},
        {"SSIDs beyond the buffer", with(plain, kSsidOffsetAt, 200), ZELVO_NDIS_SET, NDIS_STATUS_INVALID_LENGTH,
         56 + 200 + 36},
        {"elements beyond the buffer", with(build(elements), kIeOffsetAt, 100), ZELVO_NDIS_SET,
         NDIS_STATUS_INVALID_LENGTH, 56 + 100 + 8},
        {"PHY entries walked past the end", shortWalk, ZELVO_NDIS_SET, NDIS_STATUS_INVALID_LENGTH, 56 + 36 + 68},
        {"no SSID before the scan type", build(noSsidBadType), ZELVO_NDIS_SET, NDIS_STATUS_INVALID_DATA, 0},
        {"BSS type 0", build(badBss), ZELVO_NDIS_SET, NDIS_STATUS_INVALID_DATA, 0},
        {"scan type 4", build(badScan), ZELVO_NDIS_SET, STATUS_NOT_SUPPORTED, 0},
        {"an HT entry", build(ht), ZELVO_NDIS_SET, NDIS_STATUS_UNSUPPORTED_MEDIA, 0},
        {"OFDM without a protocol", build(ofdm), ZELVO_NDIS_SET, NDIS_STATUS_UNSUPPORTED_MEDIA, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = oid(c.buffer, c.type);
        EXPECT_EQ(a.status, c.status);
        if (c.needed != 0) {
            EXPECT_EQ(a.needed, c.needed);
        }
        host_.run(5);
        EXPECT_EQ(state(), HSCN_STATE_IDLE);
        EXPECT_EQ(confirms(), 0u);
    }
    // The management engine's radio, a request kept for later: the medium is in use.
    ULONG one = 1;
    ASSERT_EQ(mmacAlMpSetOrdinal(lower, kNicOwnership, 0, &one, sizeof one), STATUS_SUCCESS);
    EXPECT_EQ(request(badScan).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(request().status, NDIS_STATUS_DOT11_MEDIA_IN_USE);
    ULONG zero = 0;
    ASSERT_EQ(mmacAlMpSetOrdinal(lower, kNicOwnership, 0, &zero, sizeof zero), STATUS_SUCCESS);
    setOrdinal(MIB_ORD_DEFERRED_SCAN_REQ_LEN, 60);
    EXPECT_EQ(request().status, NDIS_STATUS_DOT11_MEDIA_IN_USE);
    setOrdinal(MIB_ORD_DEFERRED_SCAN_REQ_LEN, 59);  // too short to count
    // With the protocol set, OFDM fits both bands; the bytes read are the length asked for.
    setOrdinal(MIB_ORD_WIRELESS_MODE_PROTOCOL, 2);
    ofdm.ssids = {"a", "b"};
    ofdm.ies = {221, 1, 0};
    ofdm.ids = {0, 1};
    const Answer ok = request(ofdm);
    EXPECT_EQ(ok.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ok.read, 56u + 72 + 64 + 3 + 2);
    EXPECT_EQ(state(), HSCN_STATE_WAIT_MEDIUM);
}

// A radio that is off answers with the power state, after the checks of the request itself.
TEST_F(ScanTest, ARequestWithTheRadioOffIsInTheWrongPowerState) {
    HMAC_PHY_STATE_BLOCK off{};
    HMAC_STATUS_INDICATION ind{0x60030043, &off, sizeof off};
    post(HMAC_EV_PHY_STATE_CHANGE, &ind, sizeof ind);
    EXPECT_EQ(state(), HSCN_STATE_STAND_BY);
    ScanTest::Request badScan;
    badScan.scanType = 4;
    EXPECT_EQ(request(badScan).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(request().status, NDIS_STATUS_DOT11_POWER_STATE_INVALID);
    EXPECT_EQ(confirms(), 0u);
}

}  // namespace

namespace {

// Each state with a request forced or not: answered at once, kept for later
// or served; in every case one confirm for the accepted request.
TEST_F(ScanTest, AnOsRequestInEachStateIsConfirmedOnce) {
    struct Case {
        const char* name;
        std::function<void()> into;
        bool forced;
        size_t confirmsAtOnce;
        ULONG stateAfter;
        bool scansForIt;
    };
    auto standby = [this] { post(HMAC_EV_BSS_CLEAR_MEDIUM); };
    auto idle = [] {};
    auto build = [this] { prvHscnSetStateMachineFuncEx(scan, nullptr, prvHscnStateBuild); };
    auto waitMedium = [this] {
        adapter_->set_coex_withheld(kScanEnvelopes);  // the firmware does not answer
        backgroundTrigger();
        host_.run(5);
    };
    auto pend = [this] { toPend(); };
    auto abort = [this] {
        toPend();
        post(HMAC_EV_SCAN_WATCHDOG);
    };
    const Case cases[] = {
        {"STAND BY", standby, false, 1, HSCN_STATE_STAND_BY, false},
        {"STAND BY forced", standby, true, 0, HSCN_STATE_STAND_BY, true},
        {"IDLE", idle, false, 0, HSCN_STATE_PEND, true},
        {"BUILD", build, false, 1, HSCN_STATE_BUILD, false},
        {"BUILD forced", build, true, 0, HSCN_STATE_PEND, true},
        {"WAIT MEDIUM", waitMedium, false, 1, HSCN_STATE_WAIT_MEDIUM, false},
        {"WAIT MEDIUM forced", waitMedium, true, 0, HSCN_STATE_PEND, true},
        {"PEND", pend, false, 1, HSCN_STATE_PEND, false},
        {"PEND forced", pend, true, 0, HSCN_STATE_ABORT, true},
        {"ABORT", abort, false, 1, HSCN_STATE_ABORT, false},
        {"ABORT forced", abort, true, 0, HSCN_STATE_ABORT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        scan->mustScan = 0;  // as after a first scan: only the scan type forces
        c.into();
        const ULONG before = state();
        const size_t releasesBefore = coexrec::releases().size();
        adapter_->set_coex_withheld(0);
        sim::clear_status_indications();
        scanRequests.clear();
        EXPECT_EQ(request(c.forced ? forced() : Request()).status, NDIS_STATUS_SUCCESS);
        host_.run(1);
        EXPECT_EQ(confirms(), c.confirmsAtOnce);
        EXPECT_EQ(state(), c.stateAfter);
        if (before == HSCN_STATE_WAIT_MEDIUM && c.forced) {
            EXPECT_GT(coexrec::releases().size(), releasesBefore);  // the RF given back first
        }
        // A request kept in STAND BY runs once the service leaves it.
        if (before == HSCN_STATE_STAND_BY) post(HMAC_EV_ASSOCIATION_FAILURE);
        finish();
        EXPECT_EQ(confirms(), 1u);
        EXPECT_EQ(osJobs() > 0, c.scansForIt);
        EXPECT_EQ(ordinal(MIB_ORD_MEDIA_IN_USE) & HSCN_MEDIA_IN_USE_OS_SCAN, 0u);
    }
}

// A forced request in PEND aborts the running job and runs after the abort;
// a second forced one before that finds the medium in use.
TEST_F(ScanTest, AForcedRequestWaitsForTheAbortItCauses) {
    toPend();
    scanRequests.clear();
    EXPECT_EQ(request(forced()).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(aborts, 1u);
    EXPECT_EQ(state(), HSCN_STATE_ABORT);
    EXPECT_EQ(request(forced()).status, NDIS_STATUS_DOT11_MEDIA_IN_USE);
    EXPECT_TRUE(scanRequests.empty());
    complete();  // the abort's end
    EXPECT_EQ(lastResult(), static_cast<long>(HSCN_RESULT_ABORTED));
    host_.run(5);
    ASSERT_FALSE(scanRequests.empty());
    EXPECT_EQ(scanRequests[0].fromOs, 1);
    EXPECT_EQ(scanRequests[0].forced, 1);
    finish();
    EXPECT_EQ(confirms(), 1u);
    // The medium is in use while an operating-system scan is served.
    request();
    host_.run(5);
    ASSERT_EQ(state(), HSCN_STATE_PEND);
    EXPECT_NE(ordinal(MIB_ORD_MEDIA_IN_USE) & HSCN_MEDIA_IN_USE_OS_SCAN, 0u);
    EXPECT_EQ(request(forced()).status, NDIS_STATUS_DOT11_MEDIA_IN_USE);
    post(HMAC_EV_SCAN_WATCHDOG);
    EXPECT_EQ(request(forced()).status, STATUS_UNSUCCESSFUL);  // in ABORT
}

}  // namespace

namespace {

// The medium: coexistence and the soft access point both answer; any refusal
// or silence ends the scan refused (result 2) with the RF given back.
TEST_F(ScanTest, TheMediumDecidesWhetherTheScanRuns) {
    struct Case {
        const char* name;
        ULONG coex;  // the firmware's answer: 0xA4 granted, 0xA5 Bluetooth busy, 0 none
        ULONG pan;   // the PAN policy manager's: 499 idle, 500 on the air without temporal deactivation, 0 on the air with it
        uint64_t waitMs;
        ULONG stateAfter;
    };
    const Case cases[] = {
        {"both clear", 0x600300A4, 499, 5, HSCN_STATE_PEND},
        {"RF busy", 0x600300A5, 499, 5, HSCN_STATE_IDLE},
        {"soft access point busy", 0x600300A4, 500, 5, HSCN_STATE_IDLE},
        {"soft access point silent", 0x600300A4, 0, 1499, HSCN_STATE_WAIT_MEDIUM},
        {"coexistence silent", 0, 499, 1499, HSCN_STATE_WAIT_MEDIUM},
        {"coexistence silent past its timeout", 0, 499, 1500, HSCN_STATE_IDLE},
    };
    registry = {{"CoexistenceScanTimeout", 1500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.coex == 0) adapter_->set_coex_withheld(kScanEnvelopes);
        if (c.coex == 0x600300A5) adapter_->set_bluetooth({{0, 1000, 5, 0}});  // above the scan's priority
        if (c.pan != HMAC_EV_PAN_TD_MEDIUM_CLEAR) {
            ASSERT_TRUE(panpolicy::onTheAir(fp, c.pan == HMAC_EV_PAN_TD_MEDIUM_BUSY ? 0 : 1));
        }
        ASSERT_EQ(backgroundTrigger(), STATUS_SUCCESS);
        host_.run(c.waitMs);
        EXPECT_EQ(state(), c.stateAfter);
        ASSERT_FALSE(coexrec::requests().empty());
        EXPECT_EQ(coexrec::requests()[0], (std::pair<UCHAR, UCHAR>{HSCN_COEX_KIND_SCAN, 0}));
        if (c.stateAfter == HSCN_STATE_IDLE) {
            EXPECT_EQ(lastResult(), static_cast<long>(HSCN_RESULT_REFUSED));
            EXPECT_EQ(scanRequests.size(), 0u);
            ASSERT_FALSE(coexrec::releases().empty());
            EXPECT_EQ(coexrec::releases().back(), (std::pair<UCHAR, UCHAR>{HSCN_COEX_KIND_RELEASE, 0}));
        }
    }
}

// A job ended by a coexistence abort (status 9) drops the jobs left, keeps
// the RF and arms no background scan; the lower MAC's ordinal 1524 at 1
// re-opens the envelope ({3, 0}).
TEST_F(ScanTest, ACoexistenceAbortDropsTheScan) {
    for (ULONG reopen : {0u, 1u}) {
        SCOPED_TRACE(reopen);
        TearDown();
        SetUp();
        ASSERT_EQ(mmacAlMpSetOrdinal(lower, MIB_ORD_COEX_1524, 0, &reopen, sizeof reopen), STATUS_SUCCESS);
        request();
        toPend();  // (the request's scan)
        const size_t releases = coexrec::releases().size();
        const size_t jobs = scanRequests.size();
        coexrec::requests().clear();
        fpCancelDelayedEvent(fp, HMAC_EV_SCAN_TRIGGER);  // the one armed at start
        adapter_->set_bluetooth({{0, 60000, 5, 0}});      // Bluetooth takes the radio
        host_.run(1);
        complete(HSCN_NIC_STATUS_COEX_ABORT);
        host_.run(5);
        EXPECT_EQ(state(), HSCN_STATE_IDLE);
        EXPECT_EQ(scanRequests.size(), jobs);  // the second band's job is dropped
        EXPECT_EQ(confirms(), 1u);
        EXPECT_EQ(coexrec::releases().size(), releases);
        EXPECT_EQ(coexrec::requests().size(), reopen);
        if (reopen == 1) {
            EXPECT_EQ(coexrec::requests()[0], (std::pair<UCHAR, UCHAR>{HSCN_COEX_KIND_REOPEN, 0}));
        }
        seen.clear();
        host_.run(59000);  // (the coexistence answer's timeout, 60 s, would reschedule)
        EXPECT_EQ(count(HMAC_EV_SCAN_TRIGGER), 0u);
    }
}

// Coexistence reporting RF active on its own in IDLE starts a forced scan.
TEST_F(ScanTest, CoexistenceOnItsOwnStartsAForcedScan) {
    scan->lowPriorityOverride = 1;  // background scans not allowed
    post(HMAC_EV_COEX_RF_ACTIVE_TO_STATE);
    host_.run(5);
    EXPECT_EQ(state(), HSCN_STATE_PEND);
    EXPECT_EQ(scanRequests.size(), 1u);
    EXPECT_EQ(scan->coexState, HSCN_COEX_RF_ACTIVE);
}

// A clear-medium request is answered (medium cleared, event 80 {2, 0, 0}) at
// once in IDLE, and in PEND only once the abort it causes has completed.
TEST_F(ScanTest, AClearMediumRequestIsAnsweredWhenTheRadioIsFree) {
    auto answered = [this] {
        const Seen* r = last(HMAC_EV_DOT11_RESET_COMPLETED);
        if (r == nullptr || count(HMAC_EV_MEDIUM_CLEARED) == 0) return false;
        HSCN_RESET_ANSWER a;
        std::memcpy(&a, r->payload.data(), sizeof a);
        return a.bits == HSCN_RESET_BIT_SCAN && a.result == 0 && a.port == 0;
    };
    post(HMAC_EV_BSS_CLEAR_MEDIUM);
    EXPECT_TRUE(answered());
    EXPECT_EQ(state(), HSCN_STATE_STAND_BY);
    post(HMAC_EV_ASSOCIATION_FAILURE);  // back to IDLE
    ASSERT_EQ(state(), HSCN_STATE_IDLE);
    toPend();
    seen.clear();
    post(HMAC_EV_BSS_CLEAR_MEDIUM);
    EXPECT_EQ(aborts, 1u);
    EXPECT_EQ(state(), HSCN_STATE_ABORT);
    EXPECT_FALSE(answered());
    complete();
    EXPECT_TRUE(answered());
    EXPECT_EQ(state(), HSCN_STATE_STAND_BY);
    EXPECT_EQ(lastResult(), static_cast<long>(HSCN_RESULT_ABORTED));
}

}  // namespace

namespace {

HMAC_STATUS_INDICATION gPhyInd;
HMAC_PHY_STATE_BLOCK gPhy;
// A PHY-state event's payload with both radio bytes.
const HMAC_STATUS_INDICATION* phyState(UCHAR hw, UCHAR sw) {
    gPhy = {};
    gPhy.hardwareState = hw;
    gPhy.softwareState = sw;
    gPhyInd = {0x60030043, &gPhy, sizeof gPhy};
    return &gPhyInd;
}

// Whatever stops the running job aborts it; the abort's completion goes on
// with what was built meanwhile.
TEST_F(ScanTest, WhatAbortsARunningJob) {
    struct Case {
        const char* name;
        std::function<void()> cause;
        size_t jobsAfter;  // jobs handed over once the abort completed
    };
    const Case cases[] = {
        {"the watchdog", [this] {
             for (int i = 0; i < 2000 && state() == HSCN_STATE_PEND; ++i) host_.run(10);
         }, 1},  // the job left goes on
        {"a refresh trigger", [this] { trigger(HSCN_TRIGGER_REFRESH, 0, 0, {{HSCN_BAND_24, 6}}); }, 1},
        {"a coexistence mode change", [this] { post(HMAC_EV_MMAC_COEX_SYSTEM_MODE); }, 1},
        {"the soft access point's clear medium", [this] { post(HMAC_EV_PAN_CLEAR_MEDIUM); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        toPend();
        scanRequests.clear();
        c.cause();
        EXPECT_EQ(aborts, 1u);
        EXPECT_EQ(state(), HSCN_STATE_ABORT);
        complete();
        host_.run(5);
        EXPECT_EQ(scanRequests.size(), c.jobsAfter);
        if (c.jobsAfter == 0) {
            EXPECT_EQ(lastResult(), static_cast<long>(HSCN_RESULT_ABORTED));
        } else {
            EXPECT_EQ(state(), HSCN_STATE_PEND);
        }
        if (std::string(c.name) == "a refresh trigger" && !scanRequests.empty()) {
            EXPECT_EQ(scanRequests[0].channelCount, 1);
            EXPECT_EQ(scanRequests[0].channels[0].channel, 6);
        }
    }
}

// Radio off during an operating-system scan: the request is confirmed and
// the medium free again; a request kept for later is confirmed too.
TEST_F(ScanTest, RadioOffConfirmsTheRequestsItDrops) {
    request();
    host_.run(5);
    ASSERT_EQ(state(), HSCN_STATE_PEND);
    post(HMAC_EV_PHY_STATE_CHANGE, phyState(1, 0), sizeof(HMAC_STATUS_INDICATION));
    EXPECT_EQ(state(), HSCN_STATE_STAND_BY);
    EXPECT_EQ(confirms(), 1u);
    EXPECT_EQ(ordinal(MIB_ORD_MEDIA_IN_USE) & HSCN_MEDIA_IN_USE_OS_SCAN, 0u);
    EXPECT_GE(completes, 1u);
    // Radio on: scanning again; a forced request kept during the abort, then radio off.
    post(HMAC_EV_PHY_STATE_CHANGE, phyState(1, 1), sizeof(HMAC_STATUS_INDICATION));
    EXPECT_EQ(state(), HSCN_STATE_IDLE);
    toPend();
    sim::clear_status_indications();
    EXPECT_EQ(request(forced()).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_DEFERRED_SCAN_REQ_LEN), build(forced()).size());
    post(HMAC_EV_PHY_STATE_CHANGE, phyState(0, 1), sizeof(HMAC_STATUS_INDICATION));
    EXPECT_EQ(ordinal(MIB_ORD_DEFERRED_SCAN_REQ_LEN), 0u);
    EXPECT_EQ(confirms(), 1u);
    host_.run(1000);
    EXPECT_EQ(confirms(), 1u);
}

// An abort the lower MAC never answers asks for recovery (hang reason 2)
// after 500 ms (2000 ms on the hardware variant), also when the abort itself
// failed; the host's reset then brings the scans back.
TEST_F(ScanTest, AnUnansweredAbortEndsInARecovery) {
    struct Case {
        const char* name;
        ULONG variant;
        NTSTATUS abortAnswer;
        uint64_t watchdogMs;
    };
    const Case cases[] = {
        {"ignored", 0, STATUS_SUCCESS, 500},
        {"failed", 0, STATUS_UNSUCCESSFUL, 500},
        {"hardware variant", 1, STATUS_SUCCESS, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        toPend();
        g_teskHwVariant = c.variant;
        abortAnswer = c.abortAnswer;
        post(HMAC_EV_SCAN_WATCHDOG);
        ASSERT_EQ(state(), HSCN_STATE_ABORT);
        sim::advance(c.watchdogMs - 1);
        EXPECT_EQ(ordinal(MIB_ORD_HMAC_HANG_REASONS) & HSCN_HANG_REASON_ABORT, 0u);
        sim::advance(1);
        EXPECT_NE(ordinal(MIB_ORD_HMAC_HANG_REASONS) & HSCN_HANG_REASON_ABORT, 0u);
        g_teskHwVariant = 0;
    }
    abortAnswer = STATUS_SUCCESS;
    EXPECT_TRUE(host_.check_for_hang());
    host_.reset();
    host_.run(2000);
    EXPECT_EQ(host_.reset_completions(), 1u);
    EXPECT_EQ(state(), HSCN_STATE_IDLE);
    scanRequests.clear();
    toPend();
    EXPECT_EQ(scanRequests.size(), 1u);
}

// A hand-over the lower MAC refuses ends the scan refused: one confirm,
// result 2, the RF given back, the next background scan armed, IDLE.
TEST_F(ScanTest, AFailedHandOverEndsTheScanRefused) {
    for (bool second : {false, true}) {
        SCOPED_TRACE(second ? "second job" : "first job");
        TearDown();
        SetUp();
        if (!second) scanReqAnswer = STATUS_UNSUCCESSFUL;
        request();
        host_.run(5);
        if (second) {
            ASSERT_EQ(state(), HSCN_STATE_PEND);
            scanReqAnswer = STATUS_UNSUCCESSFUL;
            complete();
        }
        EXPECT_EQ(state(), HSCN_STATE_IDLE);
        EXPECT_EQ(confirms(), 1u);
        EXPECT_EQ(lastResult(), static_cast<long>(HSCN_RESULT_REFUSED));
        EXPECT_FALSE(coexrec::releases().empty());
        EXPECT_EQ(ordinal(MIB_ORD_MEDIA_IN_USE) & HSCN_MEDIA_IN_USE_OS_SCAN, 0u);
        seen.clear();
        host_.run(64000);
        EXPECT_EQ(count(HMAC_EV_SCAN_TRIGGER), 1u);
        EXPECT_EQ(confirms(), 1u);
    }
}

// Notifications short of their body: a complete still ends its job (the
// missing status reads 0); a refusal of the firmware (event 114) ends the
// scan at once, without waiting for the watchdog.
TEST_F(ScanTest, ShortCompletesAndRefusalsEndTheScan) {
    request();
    host_.run(5);
    ASSERT_EQ(state(), HSCN_STATE_PEND);
    notify(HMAC_EV_UCODE_SCAN_COMPLETE, {});
    EXPECT_EQ(state(), HSCN_STATE_PEND);
    EXPECT_EQ(scanRequests.size(), 2u);
    notify(HMAC_EV_UCODE_SCAN_COMPLETE, {0});
    EXPECT_EQ(state(), HSCN_STATE_IDLE);
    EXPECT_EQ(confirms(), 1u);
    EXPECT_EQ(lastResult(), static_cast<long>(HSCN_RESULT_COMPLETED));

    sim::clear_status_indications();
    request();
    host_.run(5);
    ASSERT_EQ(state(), HSCN_STATE_PEND);
    HMAC_STATUS_INDICATION refused{0xE0030011, nullptr, 0};
    post(HMAC_EV_MMAC_SCAN_REQ_RESPONSE, &refused, sizeof refused);
    EXPECT_EQ(state(), HSCN_STATE_IDLE);
    EXPECT_EQ(confirms(), 1u);
    EXPECT_EQ(lastResult(), static_cast<long>(HSCN_RESULT_REFUSED));
    host_.run(20000);
    EXPECT_EQ(aborts, 0u);
}

}  // namespace

namespace {

// The next background scan's interval from the policy, the association, the
// power source and level, the traffic load and freshness, and the overrides.
TEST_F(ScanTest, TheBackgroundIntervalTable) {
    struct Case {
        const char* name;
        bool policyDefined;
        bool infrastructure;
        bool associated;
        USHORT power;
        UCHAR level;
        ULONG traffic;    // registry Traffic
        ULONG freshness;
        ULONG mode;       // ScanMode
        int64_t sinceUpS;  // seconds since the NIC came up, -1: as it is
        UCHAR osRequested;
        ULONG reason;
        ULONG fixAssociated, fixDisassociated;
        int64_t intervalMs;  // -1: no timer
    };
    const Case cases[] = {
        {"undefined policy", false, false, false, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 64000},
        {"undefined, on battery, level 4", false, false, false, 0, 4, 0, 0, 0, -1, 0, 0, 0, 0, 120000},
        {"undefined, on battery, level 5", false, false, false, 0, 5, 0, 0, 0, -1, 0, 0, 0, 0, 180000},
        {"undefined, associated, level 5", false, false, true, 0, 5, 0, 0, 0, -1, 0, 0, 0, 0, 64000},
        {"associated, no traffic", true, true, true, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 64000},
        {"associated, load 1, freshness 0", true, true, true, 1, 0, 10, 0, 0, -1, 0, 0, 0, 0, 120000},
        {"associated, load 2, freshness 1", true, true, true, 1, 0, 50, 1, 0, -1, 0, 0, 0, 0, 120000},
        {"associated, load 2, freshness 0", true, true, true, 1, 0, 50, 0, 0, -1, 0, 0, 0, 0, 64000},
        {"associated IBSS, load 1", true, false, true, 1, 0, 10, 0, 0, -1, 0, 0, 0, 0, 64000},
        {"associated, low power at level 5", true, true, true, 1, 5, 0, 0, HSCN_MODE_LP_ENABLED, -1, 0, 0, 0, 0, 128000},
        {"defined, not associated, mains", true, true, false, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 5000},
        {"defined, on battery, just up", true, true, false, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 5000},
        {"defined, on battery, 90 s up", true, true, false, 0, 0, 0, 0, 0, 90, 0, 0, 0, 0, 22000},
        {"defined, on battery, long up", true, true, false, 0, 0, 0, 0, 0, 200, 0, 0, 0, 0, 64000},
        {"a request waiting", false, false, false, 1, 0, 0, 0, 0, -1, 1, 0, 0, 0, 0},
        {"reason 1", false, false, false, 1, 0, 0, 0, 0, -1, 0, 1, 0, 0, 500},
        {"fixed, not associated", false, false, false, 1, 0, 0, 0, 0, -1, 0, 1, 9000, 7000, 7000},
        {"fixed, associated", true, true, true, 1, 0, 0, 0, 0, -1, 0, 0, 9000, 7000, 9000},
    };
    post(HMAC_EV_BSS_CLEAR_MEDIUM);  // STAND BY: a trigger starts nothing
    ASSERT_EQ(state(), HSCN_STATE_STAND_BY);
    MIB* mib = fpGetMib(fp);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CONNECTION_POLICY policy{};
        policy.flags = c.policyDefined ? 0 : 1;
        policy.infrastructureMode = c.infrastructure ? POLICY_MODE_INFRASTRUCTURE : 0;
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib, MIB_VORD_ACTIVE_POLICY, sizeof policy, &policy), STATUS_SUCCESS);
        ASSERT_EQ(mibRegTblSetInt(mib->regTbl, HMAC_REG_TRAFFIC, c.traffic), STATUS_SUCCESS);
        powerSource = c.power;
        powerLevel = c.level;
        scan->associated = c.associated;
        scan->freshness = c.freshness;
        scan->scanMode = c.mode;
        scan->osRequestedScan = c.osRequested;
        scan->fixAssociatedScanFreq = c.fixAssociated;
        scan->fixDisassociatedScanFreq = c.fixDisassociated;
        LARGE_INTEGER now;
        NdisGetCurrentSystemTime(&now);
        if (c.sinceUpS >= 0) scan->resetTimes[0] = static_cast<ULONGLONG>(now.QuadPart) - c.sinceUpS * 10000000ull;
        fpCancelDelayedEvent(fp, HMAC_EV_SCAN_TRIGGER);
        CURRENT_FLOW* flow = cfConstruct(fp);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(prvHscnReschedule(scan, flow, c.reason), STATUS_SUCCESS);
        cfDestruct(flow);
        EXPECT_EQ(scan->osRequestedScan, 0);
        seen.clear();
        const uint64_t t0 = sim::now_ms();
        host_.run(static_cast<uint64_t>(c.intervalMs) + 1);
        const Seen* t = last(HMAC_EV_SCAN_TRIGGER);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(static_cast<int64_t>(t->ms - t0), c.intervalMs);
    }
    // Without the power state there is no next scan.
    powerStateFails = true;
    fpCancelDelayedEvent(fp, HMAC_EV_SCAN_TRIGGER);
    CURRENT_FLOW* flow = cfConstruct(fp);
    EXPECT_EQ(prvHscnReschedule(scan, flow, 0), STATUS_UNSUCCESSFUL);
    cfDestruct(flow);
    seen.clear();
    host_.run(200000);
    EXPECT_EQ(count(HMAC_EV_SCAN_TRIGGER), 0u);
}

}  // namespace

namespace {

// Media streaming: no background scan while it is on, an operating-system
// scan still runs; the OID's buffer checks; the streaming ends at radio off.
// (Its media-connect statuses are not among the statuses the NDIS 6
// adaptation layer passes on.)
TEST_F(ScanTest, MediaStreamingHoldsTheBackgroundScans) {
    auto streaming = [this](std::vector<UCHAR> b, USHORT type) {
        return oid(std::move(b), type, OID_DOT11_MEDIA_STREAMING_ENABLED);
    };
    EXPECT_EQ(streaming({}, ZELVO_NDIS_GET).status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(streaming({}, ZELVO_NDIS_GET).needed, 1u);
    EXPECT_EQ(streaming({}, ZELVO_NDIS_SET).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(streaming({1}, ZELVO_NDIS_METHOD).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(streaming({1}, ZELVO_NDIS_SET).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(streaming({1}, ZELVO_NDIS_SET).status, NDIS_STATUS_SUCCESS);
    std::vector<UCHAR> value{0};
    OID_REQUEST_BLOCK b{};
    ULONG done = 0, needed = 0;
    b = {OID_DOT11_MEDIA_STREAMING_ENABLED, value.data(), 1, 1, &done, &done, &needed, ZELVO_NDIS_GET, 0};
    EXPECT_EQ(hmacAlMpOidRequest(ctx_, &b), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(value[0], 1);
    // The armed trigger is gone; a trigger only arms the next one.
    seen.clear();
    host_.run(70000);
    EXPECT_EQ(count(HMAC_EV_SCAN_TRIGGER), 0u);
    backgroundTrigger();
    host_.run(5);
    EXPECT_EQ(state(), HSCN_STATE_IDLE);
    EXPECT_TRUE(scanRequests.empty());
    request();
    finish();
    EXPECT_EQ(osJobs(), 2u);
    // Off again: indicated and rescheduled; radio off ends a stream that is on.
    sim::clear_status_indications();
    EXPECT_EQ(streaming({0}, ZELVO_NDIS_SET).status, NDIS_STATUS_SUCCESS);
    seen.clear();
    host_.run(64000);
    EXPECT_EQ(count(HMAC_EV_SCAN_TRIGGER), 1u);
    finish();
    streaming({1}, ZELVO_NDIS_SET);
    post(HMAC_EV_PHY_STATE_CHANGE, phyState(0, 0), sizeof(HMAC_STATUS_INDICATION));
    EXPECT_EQ(scan->mediaStreaming, 0);
}

// The low-priority override (event 125) holds background scans but not the
// operating system's; its payload is checked.
TEST_F(ScanTest, TheLowPriorityOverrideHoldsOnlyBackgroundScans) {
#pragma pack(push, 1)
    struct Override {
        ULONG bits;
        UCHAR set;
    };
#pragma pack(pop)
    const Override on{0x4, 1}, off{0x4, 0};
    EXPECT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE, FP_EVENT_SYNC, nullptr, 0),
              STATUS_WLAN_BAD_PARAMETER);
    post(HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE, &on, sizeof on);
    EXPECT_EQ(scan->lowPriorityOverride, 0x4u);
    backgroundTrigger();
    host_.run(5);
    EXPECT_TRUE(scanRequests.empty());
    request();
    finish();
    EXPECT_EQ(osJobs(), 2u);
    post(HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE, &off, sizeof off);
    EXPECT_EQ(scan->lowPriorityOverride, 0u);
    scanRequests.clear();
    toPend();
}

// Flushing the BSS list makes the next request forced; scan-when-associated
// off holds scanning, on brings it back; the diagnostic switch takes effect
// at the next configuration.
TEST_F(ScanTest, TheScanSwitches) {
    scan->mustScan = 0;
    EXPECT_EQ(oid({}, ZELVO_NDIS_SET, OID_DOT11_FLUSH_BSS_LIST).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(scan->mustScan, 1);
    toPend();
    request();  // not forced by its type
    EXPECT_EQ(state(), HSCN_STATE_ABORT);
    finish();
    EXPECT_EQ(scan->mustScan, 0);  // cleared by the scan completed in PEND

    const ULONG off = 0, on = 1;
    auto bytes = [](ULONG v) {
        std::vector<UCHAR> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    EXPECT_EQ(oid(bytes(off), ZELVO_NDIS_SET, OID_ZELVO_SCAN_WHEN_ASSOC).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), HSCN_STATE_STAND_BY);
    EXPECT_EQ(scan->scanWhenAssociated, 0u);
    EXPECT_EQ(oid(bytes(on), ZELVO_NDIS_SET, OID_ZELVO_SCAN_WHEN_ASSOC).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), HSCN_STATE_IDLE);

    const Answer shortOne = oid({0, 0}, ZELVO_NDIS_SET, OID_SV_SCAN_ENABLED);
    EXPECT_EQ(shortOne.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(shortOne.needed, 4u);
    EXPECT_EQ(oid(bytes(off), ZELVO_NDIS_SET, OID_SV_SCAN_ENABLED).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(scan->scanEnabled, 1u);  // not yet
    post(HMAC_EV_BSS_CLEAR_MEDIUM);
    post(HMAC_EV_DOT11_STATISTICS_RESET);
    EXPECT_EQ(scan->scanEnabled, 0u);
    EXPECT_EQ(state(), HSCN_STATE_STAND_BY);
    post(HMAC_EV_ASSOCIATION_FAILURE);
    EXPECT_EQ(state(), HSCN_STATE_STAND_BY);
}

// Events a state does not handle: 0x10003 from the state, 0 in WAIT MEDIUM,
// and never the end of a synchronous flow.
TEST_F(ScanTest, UnhandledEvents) {
    FP_EVENT e{HMAC_EV_ASSOCIATION_SUCCESS, 0, nullptr, 0, nullptr};
    CURRENT_FLOW* flow = cfConstruct(fp);
    EXPECT_EQ(prvHscnStateIdle(scan, flow, &e), STATUS_WLAN_NOT_HANDLED);
    EXPECT_EQ(prvHscnStatePend(scan, flow, &e), STATUS_WLAN_NOT_HANDLED);
    EXPECT_EQ(prvHscnStateWaitForMedium(scan, flow, &e), STATUS_SUCCESS);
    cfDestruct(flow);
    ASSERT_EQ(state(), HSCN_STATE_IDLE);
    // The policy manager refuses the event without its record; the scan's
    // "not handled" is never what the flow ends with.
    EXPECT_NE(fpStartFlowWithEvent(fp, HMAC_EV_ASSOCIATION_SUCCESS, FP_EVENT_SYNC, nullptr, 0), STATUS_WLAN_NOT_HANDLED);
}

}  // namespace

namespace {

ULONG gFailingBand = 0;
FLOW_PROCESSOR* gLower = nullptr;
// The supported channels of the lower MAC, but none for one band.
NTSTATUS supportedChannelsButOneBand(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    const auto* b = static_cast<const OID_REQUEST_BLOCK*>(e->payload);
    ULONG band = 0;
    if (b->buffer != nullptr && b->length >= 4) std::memcpy(&band, b->buffer, 4);
    if (band == gFailingBand) return STATUS_UNSUCCESSFUL;
    return mSpctrmHandleEvtOidSupportedChannels(fpGetServiceByName(gLower, MSPCTRM_NAME), flow, e);
}

// A request for both bands whose confirming band has no channel: the job
// built for the other band confirms it, once.
TEST_F(ScanTest, ARequestWhoseConfirmingJobWasNotBuiltIsConfirmedOnce) {
    for (ULONG band : {HSCN_BAND_24, HSCN_BAND_52}) {
        SCOPED_TRACE(band);
        TearDown();
        SetUp();
        gFailingBand = band;
        gLower = lower;
        replaceLower(MMAC_EV_OID_SUPPORTED_CHANNELS, supportedChannelsButOneBand);
        EXPECT_EQ(request().status, NDIS_STATUS_SUCCESS);
        finish();
        ASSERT_EQ(osJobs(), 1u);
        EXPECT_NE(scanRequests[0].band, band);
        EXPECT_EQ(scanRequests[0].noConfirm, 0);
        EXPECT_EQ(confirms(), 1u);
    }
}

}  // namespace

namespace {

// The end of a scan as the rest of the driver sees it: completed in PEND
// (event 122, the diagnostic status, the completed counter, the next
// background scan at its interval) or in ABORT (the aborted counter).
TEST_F(ScanTest, TheEndOfAScan) {
    watch({HMAC_EV_SCAN_STATE_PEND});
    const ULONG completed = ordinal(MIB_ORD_SCAN_COMPLETED_COUNT), aborted = ordinal(MIB_ORD_SCAN_ABORTED_COUNT);
    toPend();
    complete();
    complete();
    EXPECT_EQ(state(), HSCN_STATE_IDLE);
    EXPECT_EQ(lastResult(), static_cast<long>(HSCN_RESULT_COMPLETED));
    EXPECT_EQ(count(HMAC_EV_SCAN_STATE_PEND), 1u);
    EXPECT_EQ(indications(kSvScanComplete), 1u);
    EXPECT_EQ(ordinal(MIB_ORD_SCAN_COMPLETED_COUNT), completed + 1);
    seen.clear();
    const uint64_t t0 = sim::now_ms();
    host_.run(64000);
    const Seen* next = last(HMAC_EV_SCAN_TRIGGER);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->ms - t0, 64000u);
    host_.run(5);
    ASSERT_EQ(state(), HSCN_STATE_PEND);
    post(HMAC_EV_PAN_CLEAR_MEDIUM);  // drops the jobs left, aborts the running one
    complete();
    EXPECT_EQ(ordinal(MIB_ORD_SCAN_ABORTED_COUNT), aborted + 1);
    EXPECT_EQ(ordinal(MIB_ORD_SCAN_COMPLETED_COUNT), completed + 1);
}

// Suspend in PEND drops the scan (its request confirmed) and holds
// scanning; resume answers the reset barrier (event 10) and scans again
// 500 ms later.
TEST_F(ScanTest, SuspendAndResume) {
    watch({HMAC_EV_SETUP_COMPLETE});
    request();
    host_.run(5);
    ASSERT_EQ(state(), HSCN_STATE_PEND);
    post(HMAC_EV_SUSPEND);
    EXPECT_EQ(state(), HSCN_STATE_STAND_BY);
    EXPECT_EQ(confirms(), 1u);
    EXPECT_EQ(scan->suspended, 1);
    host_.run(20000);
    EXPECT_EQ(aborts, 0u);  // the watchdog went with the job
    seen.clear();
    scanRequests.clear();
    post(HMAC_EV_RESUME);
    EXPECT_EQ(count(HMAC_EV_SETUP_COMPLETE), 1u);
    EXPECT_EQ(state(), HSCN_STATE_IDLE);
    host_.run(499);
    EXPECT_EQ(count(HMAC_EV_SCAN_TRIGGER), 0u);
    host_.run(10);
    EXPECT_EQ(count(HMAC_EV_SCAN_TRIGGER), 1u);
    EXPECT_FALSE(scanRequests.empty());
}

}  // namespace

namespace {

// While associated under a policy, freshness and traffic load decide
// whether a scan may run, and set the time out of channel and the suspend
// time it runs with; the operating system's requests are refused where
// background scans are allowed short.
TEST_F(ScanTest, FreshnessAndLoadDecideWhileAssociated) {
    struct Case {
        const char* name;
        ULONG freshness;
        ULONG traffic;  // registry Traffic: load 0 below 10, 1 below 50, else 2
        bool fromOs;
        ULONG mode;
        bool scans;
        ULONG outOfChannel, suspend;
    };
    const Case cases[] = {
        {"idle link", 0, 0, false, 0, true, 600, 100},
        {"light load", 0, 10, false, 0, true, 40, 3000},
        {"light load, the OS asks", 0, 10, true, 0, false, 40, 3000},
        {"light load, freshness 1", 1, 10, false, 0, true, 120, 1000},
        {"heavy load, freshness 2, the OS asks", 2, 50, true, 0, true, 600, 100},
        {"heavy load", 0, 50, false, 0, false, 600, 100},
        {"heavy load, at any case", 0, 50, false, HSCN_MODE_FORCE_AT_ANY_CASE, true, 600, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        MIB* mib = fpGetMib(fp);
        CONNECTION_POLICY policy{};
        policy.flags = 0;
        policy.infrastructureMode = POLICY_MODE_INFRASTRUCTURE;
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib, MIB_VORD_ACTIVE_POLICY, sizeof policy, &policy), STATUS_SUCCESS);
        ASSERT_EQ(mibRegTblSetInt(mib->regTbl, HMAC_REG_TRAFFIC, c.traffic), STATUS_SUCCESS);
        scan->associated = 1;
        scan->mustScan = 0;
        scan->freshness = c.freshness;
        scan->scanMode = c.mode;
        sim::clear_status_indications();
        if (c.fromOs) {
            EXPECT_EQ(request().status, NDIS_STATUS_SUCCESS);
        } else {
            backgroundTrigger();
        }
        if (c.mode == 0) {
            EXPECT_EQ(ordinal(MIB_ORD_SCAN_MAX_OUT_OF_CHANNEL), c.outOfChannel);
            EXPECT_EQ(ordinal(MIB_ORD_SCAN_SUSPEND_TIME), c.suspend);
        }
        host_.run(5);
        EXPECT_EQ(!scanRequests.empty(), c.scans);
        if (c.fromOs && !c.scans) {
            EXPECT_EQ(confirms(), 1u);  // confirmed at once
        }
    }
}

}  // namespace

namespace {

// An operational mode blocks scanning until its clear; association success
// and termination move the service as the connection goes.
TEST_F(ScanTest, BlockersAndTheConnection) {
    const ULONG mode = 0x10;
    request();
    host_.run(5);
    ASSERT_EQ(state(), HSCN_STATE_PEND);
    post(HMAC_EV_CURRENT_OPERATIONAL_MODE_SET, &mode, sizeof mode);
    EXPECT_EQ(state(), HSCN_STATE_STAND_BY);
    EXPECT_EQ(confirms(), 1u);
    post(HMAC_EV_ASSOCIATION_FAILURE);
    EXPECT_EQ(state(), HSCN_STATE_STAND_BY);  // still blocked
    post(HMAC_EV_CURRENT_OPERATIONAL_MODE_SET_2, &mode, sizeof mode);
    EXPECT_EQ(state(), HSCN_STATE_IDLE);
    EXPECT_EQ(scan->blockers, 0u);
    // The connection: clear medium, association success (scans when associated), termination.
    post(HMAC_EV_BSS_CLEAR_MEDIUM);
    post(HMAC_EV_ASSOCIATION_SUCCESS);
    EXPECT_EQ(state(), HSCN_STATE_IDLE);
    EXPECT_EQ(scan->associated, 1);
    post(HMAC_EV_CONNECTION_TERMINATED);
    EXPECT_EQ(scan->associated, 0);
    post(HMAC_EV_BSS_CLEAR_MEDIUM);
    scan->scanWhenAssociated = 0;
    post(HMAC_EV_ASSOCIATION_SUCCESS);
    EXPECT_EQ(state(), HSCN_STATE_STAND_BY);
    post(HMAC_EV_CONNECTION_TERMINATED);
    EXPECT_EQ(state(), HSCN_STATE_IDLE);
}

}  // namespace
