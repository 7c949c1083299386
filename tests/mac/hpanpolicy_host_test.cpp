// The soft access point's policy manager: its state table row by row (state,
// event) -> state and what it posts in order (radio requests, requests to the
// PAN connection service, medium answers, indication requests), the soft
// access point disabled in the lower MAC, temporal deactivation, and the
// diagnostic view.
#include <cstdio>
#include <string>

#include "common/utilities/util.h"
#include "support/pan_policy_fixture.h"

namespace panpol {
namespace {

// All ones marks an expectation the row leaves unchecked. Zero cannot play that part, because rows
// do expect zero, as with stopAfter = 0 once a pending stop is served.
constexpr ULONG kAny = 0xFFFFFFFF;
// run() writes this id into the service before each row, so a scan completion carrying 7 ends the
// scan the policy waits for, while kScanId + 1 belongs to another scan.
constexpr ULONG kScanId = 7;
constexpr ULONG kNoSsid = 1u << 31;
constexpr NTSTATUS kUnsuccessful = STATUS_UNSUCCESSFUL;
// tdReasons is a bit mask in which each reason's enum value is its bit number, so several
// requesters can hold the medium at once and each is cleared on its own.
constexpr ULONG kConnect = 1u << HPAN_POLICY_TD_REASON_CONNECT;
constexpr ULONG kForced = 1u << HPAN_POLICY_TD_REASON_FORCED_SCAN;
constexpr ULONG kPeriodic = 1u << HPAN_POLICY_TD_REASON_PERIODIC_SCAN;

// Codes without a word here come out as decimal numbers. The policy's own codes 99 and 100 take
// that way and appear in the tables as "ind:99" and "ind:100".
std::string codeName(ULONG code) {
    switch (code) {
        case NDIS_STATUS_LINK_STATE: return "link";
        case NDIS_STATUS_DOT11_CONNECTION_START: return "start";
        case NDIS_STATUS_DOT11_CONNECTION_COMPLETION: return "complete";
        case NDIS_STATUS_DOT11_DISASSOCIATION: return "disassoc";
        case NDIS_STATUS_DOT11_PHY_STATE_CHANGED: return "phy";
        case NDIS_STATUS_DOT11_SCAN_CONFIRM: return "scan";
        default: return std::to_string(code);
    }
}

// A post as a short word: its event and the payload fields that matter.
std::string signature(ULONG id, const Bytes& p) {
    // The argument is a byte offset, so w(4) is the second 32-bit word of the payload.
    const auto w = [&](size_t at) { return PanPolicyFixture::word(p, at); };
    switch (id) {
        case HMAC_EV_SET_INFORMATION:
            // The payload is checked here rather than in the rows: 12 bytes, the request in the
            // first word, 2 in the second, then kind 11 for a request and 12 for a release.
            // Anything else becomes "rf?", which no row expects, so a wrong payload fails every
            // row that wants "rf+" or "rf-".
            if (p.size() == 12 && w(0) == HPAN_POLICY_COEX_REQUEST_RF && w(4) == 2 && p[8] == 11 && p[9] == 0) return "rf+";
            if (p.size() == 12 && w(0) == HPAN_POLICY_COEX_RELEASE_RF && w(4) == 2 && p[8] == 12 && p[9] == 0) return "rf-";
            return "rf?";
        case HMAC_EV_INDICATE: {
            const std::string name = codeName(w(0));
            // For these three codes the second word is part of the expectation: "ind:link/2" is
            // link state 2 and "ind:complete/1" a completion with status 1. The other codes show
            // only their name, so a difference in their second word is not noticed.
            if (w(0) == NDIS_STATUS_LINK_STATE || w(0) == NDIS_STATUS_DOT11_CONNECTION_COMPLETION ||
                w(0) == NDIS_STATUS_DOT11_DISASSOCIATION)
                return "ind:" + name + "/" + std::to_string(w(4));
            return "ind:" + name;
        }
        // The first word is 1 in the rows that take the access point off the air temporarily
        // ("term:1/0") and 0 in those that stop it for good. The second is the radio-busy flag, as
        // in "term:0/1".
        case HMAC_EV_PAN_TERMINATE_CONNECTION: return "term:" + std::to_string(w(0)) + "/" + std::to_string(w(4));
        // Only the size is checked, not which network the key names.
        case HMAC_EV_PAN_ATTEMPT_TO_CONNECT: return p.size() == sizeof(MIB_BSS_KEY) ? "attempt" : "attempt?";
        case HMAC_EV_DOT11_RESET_COMPLETED:
            return "reset:" + std::to_string(w(0)) + "/" + std::to_string(w(4)) + "/" + std::to_string(w(8));
        case HMAC_EV_PAN_RADIO_OFF: return "radio-off";
        case HMAC_EV_PAN_TD_MEDIUM_CLEAR: return "td-clear";
        case HMAC_EV_PAN_TD_MEDIUM_BUSY: return "td-busy";
        case HMAC_EV_CLEAR_MEDIUM_INDICATION: return "clear";
        case HMAC_EV_PAN_MEDIUM_BUSY: return "busy";
        case HMAC_EV_PAN_CLIENT_ASSOCIATION: return "clients";
        case HMAC_EV_CREATE_CP_BEACON: return "cp-beacon";
        // An event without a word keeps its number, so an unexpected post still breaks the
        // comparison and the failure output shows its id.
        default: return std::to_string(id);
    }
}

// Drives the policy one table row at a time. run() puts the service, the BSS table and the
// ordinals into the row's starting condition, sends one event, and compares the resulting state
// and the recorded posts with the row. Rows therefore do not depend on each other, and one can be
// added or moved without replaying the path that leads to its state, as long as the assignments by
// index below each table are moved with it.
class PanPolicyTest : public PanPolicyFixture {
protected:
    // The tables fill this by position and leave out the tail, so the order of the fields is part
    // of every row: a trailing "1, 0, 0, true" means stopPending, reasons, connectPending, record.
    // A new field belongs at the end, or the values of existing rows shift into their neighbours.
    // Values far down the list are set by row index after the table instead.
    struct Row {
        const char* name;
        ULONG from;
        ULONG event;  // an OID when it is 523 or 524
        // Counted in 32-bit words and sent as four times as many bytes. Rows for the OS's connect
        // and disconnect leave it empty, because run() does not use it for them.
        std::vector<ULONG> payload;
        ULONG to;
        // The complete list in order. A missing, extra or swapped post fails the row, and an empty
        // list states that the event posts nothing.
        std::vector<std::string> posts;
        // The state of the service and the table before the event.
        ULONG stopPending = 0;
        ULONG reasons = 0;
        ULONG connectPending = 0;
        // Asks for a BSS record carrying the desired SSID. panActive brings a record by itself, so
        // record matters alone only for a network that is known but not running.
        bool record = false;
        bool panActive = false;
        ULONG clients = 0;
        // Temporal deactivation is on unless a row turns it off, as the two "disabled" rows do.
        ULONG td = 1;
        ULONG extSta = 0;
        // Checked when not kAny.
        NTSTATUS status = static_cast<NTSTATUS>(kAny);
        ULONG connStatus = kAny;
        ULONG reasonsAfter = kAny;
        ULONG stopAfter = kAny;
        ULONG connectPendingAfter = kAny;
    };

    // Empties the PAN port's part of the BSS table under the write lock, first taking off the
    // PAN-active mark, so that no record of one row can match the SSID of the next. The ASSERT
    // leaves only this helper when the lock fails; run() would carry on with the old table, though
    // the test is already marked failed.
    void clearTable() {
        MIB* mib = fpGetMib(fp());
        MIB_LOCK_SET set{};
        // The set names the BSS table as the one table to lock, and the same set must go to the
        // release below.
        set.bssTbl = mib->bssTbl;
        ASSERT_EQ(imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
        mibBssTblUnSetPanActive(mib->bssTbl);
        mibBssTblDeleteAllRecords(mib->bssTbl, MIB_BSS_PORT_PAN, nullptr);
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    }

    // Everything an event's outcome may depend on is written anew for each row, including the
    // values that are zero, since all rows of a test share one booted policy. A field that starts
    // to influence a transition needs its reset here, or rows begin to depend on their order.
    void run(const Row& r) {
        SCOPED_TRACE(r.name);
        clearTable();
        HPAN_POLICY_SERVICE* s = policy();
        // Puts the service into the state directly instead of sending the events that normally
        // lead there. The fields are written afterwards, so the row's values are the ones that
        // stand when the event arrives.
        hPanPolicySetStateEx(s, nullptr, r.from, __func__);
        s->stopPending = r.stopPending;
        s->tdReasons = r.reasons;
        s->connectPending = r.connectPending;
        s->tdEnabled = r.td;
        s->scanId = kScanId;
        s->disassocReason = 0;
        // The ten characters spell "wavrex-pan", the name given to record() below. The two must
        // stay equal, or the rows that expect "attempt" would take the course of the row without a
        // matching record.
        s->desiredSsid = DOT11_SSID{10, {'w', 'a', 'v', 'r', 'e', 'x', '-', 'p', 'a', 'n'}};
        s->desiredSsidFlags = 0;
        setOrdinal(MIB_ORD_PAN_CLIENT_COUNT, r.clients);
        setOrdinal(MIB_ORD_PAN_EXTSTA_STATE, r.extSta);
        setOrdinal(MIB_ORD_PAN_CONNECTION_STATUS, 0);
        if (r.record || r.panActive) record("wavrex-pan", 6, r.panActive);
        // Must come after all the preparation, so that anything posted while setting the state or
        // adding the record is not counted as the event's doing.
        seen_.clear();
        NTSTATUS status;
        // The two OS requests go through the fixture's own helpers, and their result is the status
        // checked below. All other events are posted directly.
        if (r.event == HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST) {
            status = connect();
        } else if (r.event == HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST) {
            status = disconnect();
        } else {
            std::vector<ULONG> payload = r.payload;
            // An empty payload is sent as a null pointer with length 0. The three words of a PHY
            // state block give 12 bytes.
            status = post(r.event, payload.empty() ? nullptr : payload.data(), static_cast<ULONG>(payload.size() * 4));
        }
        // Comparing names instead of numbers makes a failure readable. The std::string on one side
        // makes this a comparison of text; two plain char pointers would be compared by address.
        EXPECT_EQ(HPAN_POLICY_STATE_NAMES[state()], std::string(HPAN_POLICY_STATE_NAMES[r.to]));
        std::vector<std::string> got;
        for (const auto& [id, p] : seen_) got.push_back(signature(id, p));
        EXPECT_EQ(got, r.posts);
        // The default is kAny converted to the signed status type, so the test for "not checked"
        // needs the same conversion.
        if (r.status != static_cast<NTSTATUS>(kAny)) {
            EXPECT_EQ(status, r.status);
        }
        if (r.connStatus != kAny) {
            EXPECT_EQ(ordinal(MIB_ORD_PAN_CONNECTION_STATUS), r.connStatus);
        }
        if (r.reasonsAfter != kAny) {
            EXPECT_EQ(s->tdReasons, r.reasonsAfter);
        }
        if (r.stopAfter != kAny) {
            EXPECT_EQ(s->stopPending, r.stopAfter);
        }
        if (r.connectPendingAfter != kAny) {
            EXPECT_EQ(s->connectPending, r.connectPendingAfter);
        }
    }
    // Builds the PHY change payload as words, the form Row wants. Three words hold exactly the 12
    // bytes the block's header announces, and the vector has to grow if the block ever does.
    static std::vector<ULONG> phy(UCHAR hardware, UCHAR software) {
        HMAC_PHY_STATE_BLOCK b{{NDIS_OBJECT_TYPE_DEFAULT, 1, 12}, 0, hardware, software, 0};
        std::vector<ULONG> v(3);
        std::memcpy(v.data(), &b, sizeof b);
        return v;
    }
};

using S = HPAN_POLICY_STATE;
// The posts of a complete stop with disassociation reason 0: link down, disassociation, reset
// completion, and the release of the radio last. Suspend and halt give the same sequence with
// reason 3, so those rows spell it out.
const std::vector<std::string> kStopped{"ind:link/2", "ind:disassoc/0", "reset:4/0/1", "rf-"};

TEST_F(PanPolicyTest, TheStatesAnswerTheirEvents) {
    boot();
    ASSERT_EQ(state(), HPAN_POLICY_STATE_IDLE);
    // Here "off" is the hardware switch off with the software state on; the view test below uses
    // the opposite pair. Either one being off is enough for RF KILL.
    const std::vector<ULONG> on = phy(1, 1), off = phy(0, 1);
    // Rows for one state and event differ by the condition before it. RF active in REQUEST_RF
    // shows four outcomes: a pending stop with a plain record goes to IDLE without an attempt,
    // with a PAN-active record it also posts "term:0/1", no pending stop and a record gives
    // "attempt" and ACTIVATION, and no record at all gives the full stop. The array is not const
    // because the checks below are added by index.
    Row rows[] = {
        {"idle: a disconnect succeeds and changes nothing", S::HPAN_POLICY_STATE_IDLE,
         HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST, {}, S::HPAN_POLICY_STATE_IDLE, {}},
        {"idle: a connect asks the radio arbiter (kind 11)", S::HPAN_POLICY_STATE_IDLE,
         HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST, {}, S::HPAN_POLICY_STATE_REQUEST_RF, {"rf+"}},
        {"idle: an activation result is illegal", S::HPAN_POLICY_STATE_IDLE, HMAC_EV_PAN_ACTIVATION_DONE, {},
         S::HPAN_POLICY_STATE_IDLE, {}},
        {"idle: a station connection takes the medium", S::HPAN_POLICY_STATE_IDLE, HMAC_EV_BSS_CLEAR_MEDIUM, {0, 0, 6},
         S::HPAN_POLICY_STATE_IDLE_MEDIUM_BUSY, {"clear"}},
        {"idle: a station's link loss does not", S::HPAN_POLICY_STATE_IDLE, HMAC_EV_BSS_CLEAR_MEDIUM, {3, 0, 6},
         S::HPAN_POLICY_STATE_IDLE, {}},
        {"medium busy: a connect is kept", S::HPAN_POLICY_STATE_IDLE_MEDIUM_BUSY,
         HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST, {}, S::HPAN_POLICY_STATE_IDLE_MEDIUM_BUSY, {}},
        {"medium busy: the last reason gone serves it", S::HPAN_POLICY_STATE_IDLE_MEDIUM_BUSY,
         HMAC_EV_ASSOCIATION_SUCCESS, {}, S::HPAN_POLICY_STATE_REQUEST_RF, {"rf+"}, 0, kConnect, 1},
        {"medium busy: a reason left keeps it", S::HPAN_POLICY_STATE_IDLE_MEDIUM_BUSY, HMAC_EV_CONNECTION_TERMINATED,
         {}, S::HPAN_POLICY_STATE_IDLE_MEDIUM_BUSY, {}, 0, kConnect | kForced, 1},
        {"medium busy: a disconnect is illegal", S::HPAN_POLICY_STATE_IDLE_MEDIUM_BUSY,
         HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST, {}, S::HPAN_POLICY_STATE_IDLE_MEDIUM_BUSY, {}},
        {"medium busy: a reset completion ends it", S::HPAN_POLICY_STATE_IDLE_MEDIUM_BUSY, HMAC_EV_RESET_COMPLETE, {0},
         S::HPAN_POLICY_STATE_IDLE, {}, 0, kConnect},
        {"request RF: a disconnect waits for the arbiter", S::HPAN_POLICY_STATE_REQUEST_RF,
         HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST, {}, S::HPAN_POLICY_STATE_REQUEST_RF, {"reset:4/0/1"}},
        {"request RF: RF active serves the stop, no activation", S::HPAN_POLICY_STATE_REQUEST_RF,
         HMAC_EV_PAN_COEX_RF_ACTIVE, {}, S::HPAN_POLICY_STATE_IDLE, {"ind:link/2", "ind:disassoc/0", "reset:4/0/1"},
         1, 0, 0, true},
        {"request RF: the stop of a PAN-active record carries the radio-busy flag", S::HPAN_POLICY_STATE_REQUEST_RF,
         HMAC_EV_PAN_COEX_RF_ACTIVE, {}, S::HPAN_POLICY_STATE_IDLE, {"term:0/1"}, 1, 0, 0, true, true},
        {"request RF: RF active starts the record", S::HPAN_POLICY_STATE_REQUEST_RF, HMAC_EV_PAN_COEX_RF_ACTIVE, {},
         S::HPAN_POLICY_STATE_ACTIVATION, {"attempt", "ind:start"}, 0, 0, 0, true},
        {"request RF: no matching record, no connection start", S::HPAN_POLICY_STATE_REQUEST_RF,
         HMAC_EV_PAN_COEX_RF_ACTIVE, {}, S::HPAN_POLICY_STATE_IDLE, kStopped},
        {"request RF: RF busy releases, then a failed completion", S::HPAN_POLICY_STATE_REQUEST_RF,
         HMAC_EV_PAN_COEX_RF_BUSY, {}, S::HPAN_POLICY_STATE_IDLE, {"rf-", "ind:complete/1"}, 1},
        {"request RF: a second connect is illegal", S::HPAN_POLICY_STATE_REQUEST_RF,
         HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST, {}, S::HPAN_POLICY_STATE_REQUEST_RF, {}},
        {"activation: a failure releases, then a failed completion", S::HPAN_POLICY_STATE_ACTIVATION,
         HMAC_EV_PAN_ACTIVATION_FAILED, {}, S::HPAN_POLICY_STATE_IDLE, {"rf-", "ind:complete/1"}},
        {"activation: done with a stop pending deactivates, no completion", S::HPAN_POLICY_STATE_ACTIVATION,
         HMAC_EV_PAN_ACTIVATION_DONE, {}, S::HPAN_POLICY_STATE_DEACTIVATION, {"term:0/1"}, 1, 0, 0, true, true},
        {"activation: done", S::HPAN_POLICY_STATE_ACTIVATION, HMAC_EV_PAN_ACTIVATION_DONE, {},
         S::HPAN_POLICY_STATE_ACTIVATED, {"ind:complete/0"}, 0, 0, 0, true, true},
        {"activation: a disconnect is kept", S::HPAN_POLICY_STATE_ACTIVATION, HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST,
         {}, S::HPAN_POLICY_STATE_ACTIVATION, {}},
        {"activated: the OS's disconnect", S::HPAN_POLICY_STATE_ACTIVATED, HMAC_EV_PAN_OID_DOT11_DISCONNECT_REQUEST, {},
         S::HPAN_POLICY_STATE_DEACTIVATION, {"term:0/0"}, 0, 0, 0, true, true, 0, 1, 1},
        {"activated: radio off", S::HPAN_POLICY_STATE_ACTIVATED, HMAC_EV_PHY_STATE_CHANGE_INDICATION, off,
         S::HPAN_POLICY_STATE_RF_KILL, {"ind:phy", "radio-off", "ind:link/2", "ind:disassoc/4"}, 0, 0, 0, true, true,
         0, 1, 1},
        {"activated: suspend", S::HPAN_POLICY_STATE_ACTIVATED, HMAC_EV_SUSPEND, {}, S::HPAN_POLICY_STATE_IDLE,
         {"ind:link/2", "ind:disassoc/3", "reset:4/0/1", "rf-"}, 0, 0, 0, true, true, 0, 1, 1},
        {"request RF: halt", S::HPAN_POLICY_STATE_REQUEST_RF, HMAC_EV_HALT, {}, S::HPAN_POLICY_STATE_IDLE,
         {"ind:link/2", "ind:disassoc/3", "reset:4/0/1", "rf-"}},
        {"deactivation: done", S::HPAN_POLICY_STATE_DEACTIVATION, HMAC_EV_PAN_DEACTIVATION_DONE, {},
         S::HPAN_POLICY_STATE_IDLE, kStopped, 0, 0, 0, true, true, 0, 1, 1},
        {"rf kill: radio on", S::HPAN_POLICY_STATE_RF_KILL, HMAC_EV_PHY_STATE_CHANGE_INDICATION, on,
         S::HPAN_POLICY_STATE_IDLE, {"ind:phy"}},
        {"rf kill: a connect is illegal", S::HPAN_POLICY_STATE_RF_KILL, HMAC_EV_PAN_OID_DOT11_CONNECT_REQUEST, {},
         S::HPAN_POLICY_STATE_RF_KILL, {}},
        {"rf kill: a scan has the medium", S::HPAN_POLICY_STATE_RF_KILL, HMAC_EV_SCAN_COEX_REQUEST_RF, {0, 3},
         S::HPAN_POLICY_STATE_RF_KILL, {"td-clear"}},
        {"td activation: done with clients", S::HPAN_POLICY_STATE_TD_ACTIVATION, HMAC_EV_PAN_ACTIVATION_DONE, {},
         S::HPAN_POLICY_STATE_ACTIVATED, {"ind:100", "ind:link/1", "clients"}, 0, 0, 0, true, true, 3},
        {"td activation: a failure stops", S::HPAN_POLICY_STATE_TD_ACTIVATION, HMAC_EV_PAN_ACTIVATION_FAILED, {},
         S::HPAN_POLICY_STATE_IDLE, {"ind:link/2", "ind:disassoc/0", "rf-"}},
    };
    // These indexes count rows from 0, so inserting a row in the middle of the table means
    // shifting every one that follows it.
    rows[0].status = rows[1].status = STATUS_SUCCESS;
    // The three OS requests the table calls illegal: a disconnect while the medium is busy, a
    // second connect during the radio request, and a connect under RF kill. Each has to report
    // failure and leave the state alone.
    rows[8].status = rows[16].status = rows[27].status = kUnsuccessful;
    rows[21].connStatus = kAny;
    rows[22].connStatus = HPAN_POLICY_STOP_RADIO_OFF;
    rows[23].connStatus = rows[24].connStatus = rows[25].connStatus = HPAN_POLICY_STOP_BY_OS;
    // Rows 10 and 11 are two halves of one sequence. The disconnect only sets stopPending, and the
    // arbiter's answer then finds it set, stops instead of activating, and clears it.
    rows[10].stopAfter = 1;
    rows[11].stopAfter = 0;
    // A reset completion drops the reasons altogether, where the other rows of this state remove
    // one at a time: kConnect | kForced in row 7 loses only the connection and so stays busy.
    rows[9].reasonsAfter = 0;
    // The connect is remembered here and is the starting condition of row 6, which turns it into a
    // radio request as soon as the last reason goes.
    rows[5].connectPendingAfter = 1;
    rows[6].connectPendingAfter = 0;  // served once
    for (const Row& r : rows) run(r);
}

// Temporal deactivation: who gets the medium, when the access point goes off
// the air and when it comes back.
TEST_F(PanPolicyTest, TheStationPortsRequestsTakeTheAccessPointOffTheAirAndBack) {
    boot();
    const ULONG a = S::HPAN_POLICY_STATE_ACTIVATED, w = S::HPAN_POLICY_STATE_TD_WAIT_FOR_REACTIVATE;
    // Going off the air temporarily posts a termination with first word 1 and then the policy's
    // own indication 99. There is no link-down or disassociation, unlike a real stop.
    const std::vector<std::string> off{"term:1/0", "ind:99"};
    // The first payload word selects the case. For a scan, 0 is forced, 1 roaming and 2 periodic,
    // with the scan's id after it; for a medium request, 0 is a connection, 1 an IBSS start, 3 and
    // 4 terminations and 6 a reset. Scans are answered with "td-clear" or "td-busy", medium
    // requests with "clear" or "busy", so a row also shows that the right requester is answered.
    Row rows[] = {
        {"disabled: a station connection is refused", a, HMAC_EV_BSS_CLEAR_MEDIUM, {0, 0, 6}, a, {"busy"}},
        {"disabled: a forced scan is refused", a, HMAC_EV_SCAN_COEX_REQUEST_RF, {0, kScanId}, a, {"td-busy"}},
        {"a periodic scan with clients is refused", a, HMAC_EV_SCAN_COEX_REQUEST_RF, {2, kScanId}, a, {"td-busy"}},
        {"a periodic scan without clients", a, HMAC_EV_SCAN_COEX_REQUEST_RF, {2, kScanId},
         S::HPAN_POLICY_STATE_TD_DISCONNECT, off},
        {"a forced scan with clients", a, HMAC_EV_SCAN_COEX_REQUEST_RF, {0, kScanId},
         S::HPAN_POLICY_STATE_TD_DISCONNECT, off},
        {"a roaming scan with clients", a, HMAC_EV_SCAN_COEX_REQUEST_RF, {1, kScanId},
         S::HPAN_POLICY_STATE_TD_DISCONNECT, off},
        {"a station connection", a, HMAC_EV_BSS_CLEAR_MEDIUM, {0, 0, 6}, S::HPAN_POLICY_STATE_TD_DISCONNECT, off},
        {"an IBSS start is refused", a, HMAC_EV_BSS_CLEAR_MEDIUM, {1, 0, 6}, a, {"busy"}},
        {"a station's termination is granted", a, HMAC_EV_BSS_CLEAR_MEDIUM, {3, 0, 6}, a, {"clear"}},
        {"an IBSS termination is granted", a, HMAC_EV_BSS_CLEAR_MEDIUM, {4, 0, 6}, a, {"clear"}},
        {"a Dot11 reset is granted", a, HMAC_EV_BSS_CLEAR_MEDIUM, {6, 0, 6}, a, {"clear"}},
        {"off the air: the reasons are granted", S::HPAN_POLICY_STATE_TD_DISCONNECT, HMAC_EV_PAN_DEACTIVATION_DONE, {},
         w, {"clear", "td-clear"}},
        {"another scan's completion keeps the reasons", w, HMAC_EV_SCAN_COMPLETE, {0, kScanId + 1, 0}, w, {}},
        {"the scan's completion, the connection still pending", w, HMAC_EV_SCAN_COMPLETE, {0, kScanId, 0}, w, {}},
        {"then the connection's result brings it back", w, HMAC_EV_ASSOCIATION_SUCCESS, {},
         S::HPAN_POLICY_STATE_TD_ACTIVATION, {"attempt"}},
        {"the connection's result, the scan still running", w, HMAC_EV_ASSOCIATION_FAILURE, {}, w, {}},
        {"then the scan's completion brings it back", w, HMAC_EV_SCAN_COMPLETE, {0, kScanId, 0},
         S::HPAN_POLICY_STATE_TD_ACTIVATION, {"attempt"}},
        {"off the air: a station connection has the medium at once", w, HMAC_EV_BSS_CLEAR_MEDIUM, {0, 0, 6}, w,
         {"clear"}},
        {"off the air: a scan has it at once", w, HMAC_EV_SCAN_COEX_REQUEST_RF, {2, kScanId}, w, {"td-clear"}},
        {"going down for good: a station connection waits", S::HPAN_POLICY_STATE_DEACTIVATION,
         HMAC_EV_BSS_CLEAR_MEDIUM, {0, 0, 6}, S::HPAN_POLICY_STATE_DEACTIVATION, {}},
        {"and is granted when the access point is down", S::HPAN_POLICY_STATE_DEACTIVATION,
         HMAC_EV_PAN_DEACTIVATION_DONE, {}, S::HPAN_POLICY_STATE_IDLE,
         {"ind:link/2", "ind:disassoc/0", "reset:4/0/1", "clear", "rf-"}},
        {"reactivated with a reason come meanwhile", S::HPAN_POLICY_STATE_TD_ACTIVATION, HMAC_EV_PAN_ACTIVATION_DONE, {},
         S::HPAN_POLICY_STATE_TD_DISCONNECT, {"ind:100", "ind:link/1", "term:1/0", "ind:99"}},
    };
    rows[0].td = rows[1].td = 0;
    // A refused request must leave no reason behind. With one left over, the policy would wait for
    // the end of something that never began.
    rows[0].reasonsAfter = rows[1].reasonsAfter = 0;
    // The same two clients stand in all three rows: they hold off a periodic scan, but not a
    // forced or a roaming one.
    rows[2].clients = rows[4].clients = rows[5].clients = 2;
    rows[3].reasonsAfter = kPeriodic;
    // Roaming and forced scans share one reason bit, so afterwards the mask does not tell them
    // apart.
    rows[4].reasonsAfter = rows[5].reasonsAfter = kForced;
    rows[6].reasonsAfter = kConnect;
    // With both reasons set, going off the air answers both requesters, the connection with
    // "clear" and the scan with "td-clear".
    rows[11].reasons = kForced | kConnect;
    rows[12].reasons = kForced;
    rows[12].reasonsAfter = kForced;
    // Rows 13 to 16 run the two endings in both orders. From kForced | kConnect the scan's
    // completion leaves kConnect and the connection's result leaves kForced; only the event that
    // empties the mask posts "attempt".
    rows[13].reasons = kForced | kConnect;
    rows[13].reasonsAfter = kConnect;
    rows[14].reasons = kConnect;
    rows[15].reasons = kForced | kConnect;
    rows[15].reasonsAfter = kForced;
    rows[16].reasons = kForced;
    // Coming back needs a record with the desired SSID, because the attempt to connect is made to
    // that record's key.
    rows[14].record = rows[16].record = true;
    rows[17].reasons = kForced;
    rows[17].reasonsAfter = kForced | kConnect;
    // The request is kept as a reason without an answer while the access point goes down; row 20
    // starts from that mask and grants it before the radio is released.
    rows[19].reasonsAfter = kConnect;
    rows[20].reasons = kConnect;
    rows[20].record = rows[20].panActive = true;
    // The scan's reason is already there when the reactivation finishes, so the clients' link
    // comes up and goes off the air again within one event.
    rows[21].reasons = kForced;
    rows[21].record = rows[21].panActive = true;
    for (const Row& r : rows) run(r);
}

// A soft access point the lower MAC does not run: NIC set-up leaves the policy
// in set-up, the OS's connect and disconnect fail, nothing is indicated.
TEST_F(PanPolicyTest, WithoutTheSoftAccessPointTheRequestsFail) {
    boot(false);
    EXPECT_EQ(state(), HPAN_POLICY_STATE_SETUP);
    EXPECT_EQ(connect(), kUnsuccessful);
    EXPECT_EQ(disconnect(), kUnsuccessful);
    // The resume event itself succeeds, yet it must not lift the policy out of SETUP, which is why
    // the connect is tried again afterwards.
    EXPECT_EQ(post(HMAC_EV_RESUME), STATUS_SUCCESS);
    EXPECT_EQ(state(), HPAN_POLICY_STATE_SETUP);
    EXPECT_EQ(connect(), kUnsuccessful);
    const ULONG code = NDIS_STATUS_DOT11_SCAN_CONFIRM;
    ULONG request[4] = {code, 0, 0, 0};
    // The PAN port does pass this code to the OS when the access point runs, so silence here comes
    // from the policy being in set-up and not from the choice of code.
    post(HMAC_EV_INDICATE, request, sizeof request);
    EXPECT_TRUE(told().empty());  // nor of the PHY changes the resume brought
}

// View 21 prints the state and the radio states of the last PHY change; the
// dump record carries the state at byte 14.
TEST_F(PanPolicyTest, TheViewAndTheDumpShowTheState) {
    boot();
    const std::vector<ULONG> off = phy(1, 0);
    post(HMAC_EV_PHY_STATE_CHANGE_INDICATION, off.data(), 12);
    EXPECT_EQ(state(), HPAN_POLICY_STATE_RF_KILL);
    char text[512] = {};
    PLOV_PAGE page{};
    page.text = {text, 0, sizeof text};
    page.viewIndex = 21;
    PLOV_PAGE* p = &page;
    // The event's payload is the pointer itself, hence its address and sizeof p. The page and the
    // text buffer live on this stack frame and have to outlast the post.
    post(HMAC_EV_PLOV_PAN_POLICY_VIEW, &p, sizeof p);
    EXPECT_STREQ(text,
                 "HMAC PAN POLICY VIEW\n\n---------------------------------------------------------------------\n"
                 "Pan Policy state: RF KILL\n\nHW Phy State: ON\nSW Phy State: OFF\n");
    UCHAR record[32] = {};
    // Called directly rather than through an event, with a buffer larger than the two bytes looked
    // at.
    EXPECT_EQ(prvhPanPolicyDataCollectorCb(policy(), record, sizeof record, nullptr, 0), STATUS_SUCCESS);
    // Joins two bytes with the low one first; the shift binds tighter than the OR, so record[15]
    // alone is moved up.
    EXPECT_EQ(record[14] | record[15] << 8, HPAN_POLICY_STATE_RF_KILL);
}

}  // namespace
}  // namespace panpol
