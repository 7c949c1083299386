// The coexistence service over the real lower MAC and the adapter model's
// firmware and Bluetooth radio: envelopes as the firmware decoded them, the
// answers the requesters get, the priority table byte for byte, the system
// mode's switch, the OIDs and the diagnostic records.
#include <gtest/gtest.h>

#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/util.h"
#include "common/utilities/utilhang.h"
#include "mmac/mmaccoexistence/mmaccoex.h"
#include "mmac/mmacal/mmacrxon.h"
#include "sim/registry.h"
#include "support/radio_fixture.h"

namespace {

using Bt = dev::Adapter::BluetoothActivity;
using Registry = std::vector<std::pair<const char*, uint32_t>>;

constexpr ULONG kConnectionActive = 0x600300A2, kConnectionBusy = 0x600300A3;
constexpr ULONG kScanActive = 0x600300A4, kScanBusy = 0x600300A5, kScanAgain = 0x600300A6;
constexpr ULONG kModeChange = 0x600300A7;

class CoexTest : public RadioTest {
protected:
    // Coexistence on; the start's envelopes closed and the logs cleared.
    void start_enabled(dev::Family f = dev::Family::VLN84, Registry extra = {}) {
        extra.push_back({"CoexistenceEnabled", 1});
        start(f, extra);
        ASSERT_EQ(post(MMAC_EV_COEX_CLOSE_ALL_ENVELOPES), STATUS_SUCCESS);
        settle();
        device().clear_logs();
        hmacup::reset();
    }
    COEX_CONTEXT* coex() { return reinterpret_cast<COEX_CONTEXT*>(fpGetServiceByName(fp(), MCOEX_NAME)); }
    NTSTATUS request(UCHAR type, UCHAR subKind = 0) {
        const COEX_RF_REQUEST r{type, subKind};
        return set(OID_ZWLAN_COEX_REQUEST_RF, &r, sizeof r);
    }
    NTSTATUS release(UCHAR type) {
        const COEX_RF_REQUEST r{type, 0};
        return set(OID_ZWLAN_COEX_RELEASE_RF, &r, sizeof r);
    }
    // HC_COEX_ENVELOPE as the firmware received them: {open, envelope}.
    std::vector<std::pair<int, int>> envelopes() {
        std::vector<std::pair<int, int>> v;
        for (const auto* c : commands(HC_COEX_ENVELOPE)) {
            EXPECT_EQ(c->payload.size(), 4u);
            if (c->payload.size() >= 2) v.emplace_back(c->payload[0], c->payload[1]);
        }
        return v;
    }
    bool open(int e) { return device().firmware().coex_open[static_cast<size_t>(e)]; }
    size_t count_status(ULONG status) const { return indicated(status).size(); }
    void associated(bool on) {
        RXON_CMD r{};
        ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VORD_RXON_SENT, sizeof r, &r), STATUS_SUCCESS);
        r.filterFlags = on ? (r.filterFlags | RXON_FILTER_ASSOCIATED) : (r.filterFlags & ~RXON_FILTER_ASSOCIATED);
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON_SENT, sizeof r, &r), STATUS_SUCCESS);
    }
    // Bluetooth busy from now for `ms` at `priority`.
    void bluetooth(uint64_t ms, uint8_t priority = 6, uint64_t from = 0) {
        device().set_bluetooth({Bt{from, ms, priority, 0}});
        settle(100);
    }
    std::vector<uint8_t> last_table() {
        const auto sent = commands(HC_COEX_PRIORITY_TABLE);
        return sent.empty() ? std::vector<uint8_t>{} : sent.back()->payload;
    }
};

// The default tables as the firmware receives them, written out from the
// product's table: mode 0 (flags 0x8D) and mode 1 (0x89).
const std::vector<uint8_t> kMode0Table = {
    0x8D, 0, 0, 0,                                   //
    4, 3, 0, 0, 4, 3, 0, 3, 4, 3, 0, 3, 4, 3, 0, 3,  // 0-3
    4, 3, 0, 0, 4, 3, 0, 7, 4, 3, 0, 0, 4, 3, 0, 3,  // 4-7
    4, 3, 0, 3, 4, 3, 0, 0, 6, 3, 0, 7, 4, 3, 0, 0,  // 8-11
    6, 6, 0, 3, 4, 3, 0, 7, 4, 3, 0, 0, 4, 3, 0, 0,  // 12-15
};
const std::vector<uint8_t> kMode1Table = {
    0x89, 0, 0, 0,                                   //
    1, 1, 0, 0, 4, 3, 0, 3, 3, 3, 0, 3, 5, 5, 0, 3,  // 0-3
    4, 4, 0, 0, 5, 4, 0, 7, 4, 4, 0, 0, 4, 4, 0, 3,  // 4-7
    4, 4, 0, 3, 4, 4, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0,  // 8-11
    6, 6, 0, 3, 5, 4, 0, 7, 1, 1, 0, 0, 1, 1, 0, 0,  // 12-15
};

// Off (the default): a connection request is answered in its own flow, a
// release sends nothing, ownership reads 1, and the table is 68 zero bytes.
TEST_F(CoexTest, DisabledGrantsAtOnceAndSendsAZeroTable) {
    start(dev::Family::VLN84);
    ASSERT_EQ(request(MCOEX_REQ_CONNECTION), STATUS_SUCCESS);
    ASSERT_EQ(count_status(kConnectionActive), 1u);  // before any time passed
    EXPECT_EQ(indicated(kConnectionActive)[0].bytes, (std::vector<UCHAR>{0}));
    ASSERT_EQ(release(MCOEX_REL_CONNECTION), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_COEX_RADIO_OWNERSHIP), 1u);
    EXPECT_EQ(ordinal(MIB_ORD_COEX_ENABLED), 0u);
    ASSERT_EQ(post(MMAC_EV_COEX_TABLE_SETUP), STATUS_SUCCESS);
    settle();
    EXPECT_TRUE(envelopes().empty());
    EXPECT_EQ(last_table(), std::vector<uint8_t>(68, 0));
    ASSERT_TRUE(device().firmware().coex_table.has_value());
    EXPECT_EQ(device().firmware().coex_table->flags, 0);
}

// Each request type opens its envelope with the firmware (the scans by
// whether the sent RXON is associated); the release closes it.
TEST_F(CoexTest, RequestTypeOpensItsEnvelope) {
    struct Case {
        UCHAR type, subKind;
        bool assoc;
        int envelope;
        UCHAR releaseType;
    };
    const Case cases[] = {
        {1, 0, false, 1, 4},  {1, 0, true, 7, 4},   {2, 0, false, 2, 4}, {2, 0, true, 8, 4},
        {7, 0, false, 5, 8},  {9, 2, false, 10, 10}, {11, 0, false, 13, 12},
        {13, 0, false, 12, 14},
    };
    start_enabled();
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.assoc ? " associated" : ""));
        associated(c.assoc);
        device().clear_logs();
        ASSERT_EQ(request(c.type, c.subKind), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(envelopes(), (std::vector<std::pair<int, int>>{{1, c.envelope}}));
        EXPECT_TRUE(open(c.envelope));
        EXPECT_EQ(ordinal(MIB_ORD_COEX_RADIO_OWNERSHIP), 1u);  // granted
        ASSERT_EQ(release(c.releaseType), STATUS_SUCCESS);
        settle();
        EXPECT_FALSE(open(c.envelope));
        EXPECT_EQ(envelopes().back(), (std::pair<int, int>{0, c.envelope}));
        EXPECT_EQ(ordinal(MIB_ORD_COEX_RADIO_OWNERSHIP), 0u);
    }
    associated(false);
    // A re-open without an open scan envelope opens nothing.
    device().clear_logs();
    EXPECT_EQ(request(MCOEX_REQ_SCAN_REOPEN), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(envelopes().empty());
}

// The scan's answers: the first grant 0xA4, after Bluetooth took the radio
// 0xA6; busy before the first grant 0xA5, once, and the scan error flag.
TEST_F(CoexTest, ScanAnswers) {
    start_enabled();
    ASSERT_EQ(request(MCOEX_REQ_SCAN_2), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(count_status(kScanActive), 1u);
    bluetooth(20, 5);  // above the scan's priority 4
    EXPECT_EQ(device().coex_notifications().back().state, 0u);
    settle(30000);
    EXPECT_EQ(count_status(kScanAgain), 1u);
    ASSERT_EQ(release(MCOEX_REL_SCAN), STATUS_SUCCESS);

    hmacup::reset();
    bluetooth(50, 5);
    ASSERT_EQ(request(MCOEX_REQ_SCAN_1), STATUS_SUCCESS);
    settle(10000);
    EXPECT_EQ(count_status(kScanBusy), 1u);
    EXPECT_EQ(count_status(kScanActive), 0u);
    ULONG lost = 0;
    ASSERT_EQ(query(OID_ZELVO_COEX_SCAN_ERROR_CODE, &lost, sizeof lost), STATUS_SUCCESS);
    EXPECT_EQ(lost, 1u);
    settle(50000);  // Bluetooth done
    EXPECT_EQ(count_status(kScanBusy), 1u);
    EXPECT_EQ(count_status(kScanAgain), 1u);
    // Bluetooth below the envelope's priority leaves the scan alone.
    hmacup::reset();
    bluetooth(20, 2);
    settle(30000);
    EXPECT_EQ(count_status(kScanBusy) + count_status(kScanAgain), 0u);
}

// A granted connection that loses the radio is told 0xA3 once and goes idle.
TEST_F(CoexTest, ConnectionBusyWhileActiveOnce) {
    start_enabled();
    ASSERT_EQ(request(MCOEX_REQ_CONNECTION), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(count_status(kConnectionActive), 1u);
    device().set_bluetooth({Bt{0, 10, 6, 30}});  // every 30 ms
    settle(100000);
    ASSERT_EQ(count_status(kConnectionBusy), 1u);
    EXPECT_EQ(indicated(kConnectionBusy)[0].bytes, (std::vector<UCHAR>{0}));
    EXPECT_EQ(count_status(kConnectionActive), 1u);
    EXPECT_EQ(coex()->connectState, MCOEX_IDLE);
    EXPECT_GE(device().coex_notifications().size(), 6u);  // busy and back, three times
}

// Busy, then busy again within the 250 ms retry wait (a second Bluetooth
// activity of higher priority starts): a lower-MAC hang that the hang check
// reports to the host; past the retry wait the second busy finds the request
// timed out, unanswered.
TEST_F(CoexTest, ConnectionBusyTwiceIsAHang) {
    struct Case {
        uint64_t secondAtMs;
        bool hang;
    };
    for (const Case c : {Case{100, true}, Case{300, false}}) {
        SCOPED_TRACE(c.secondAtMs);
        start_enabled();
        device().set_bluetooth({Bt{0, 400, 5, 0}, Bt{c.secondAtMs, 50, 6, 0}});
        ASSERT_EQ(request(MCOEX_REQ_CONNECTION), STATUS_SUCCESS);
        settle((c.secondAtMs - 1) * 1000);
        EXPECT_EQ(coex()->connectState, c.hang ? MCOEX_RETRY_WAIT : MCOEX_TIMED_OUT);
        EXPECT_EQ(mmacAlMpCheckForHang(fp()), FALSE);
        settle(2000);
        EXPECT_EQ((ordinal(MIB_ORD_MMAC_HANG_REASONS) & MCOEX_HANG_REASON) != 0, c.hang);
        EXPECT_EQ(mmacAlMpCheckForHang(fp()) != FALSE, c.hang);
        EXPECT_EQ(count_status(kConnectionActive) + count_status(kConnectionBusy), 0u);
        stop();
    }
}

// A request whose time-out passed is never answered, though the firmware
// grants the envelope later; the envelope stays open until the release.
TEST_F(CoexTest, TimedOutRequestsStayUnanswered) {
    struct Case {
        UCHAR type, releaseType;
        int envelope;
        ULONG grant;
    };
    for (const Case c : {Case{MCOEX_REQ_CONNECTION, MCOEX_REL_CONNECTION, 5, kConnectionActive},
                         Case{MCOEX_REQ_PAN, MCOEX_REL_PAN, 13, 0x600300A8}}) {
        SCOPED_TRACE(c.type);
        start_enabled();
        bluetooth(6000, 7);
        ASSERT_EQ(request(c.type), STATUS_SUCCESS);
        settle(7000000);  // past Bluetooth and the 5 s time-out
        EXPECT_EQ(device().coex_notifications().back().state, 1u);
        EXPECT_EQ(count_status(c.grant), 0u);
        EXPECT_TRUE(open(c.envelope));
        ASSERT_EQ(release(c.releaseType), STATUS_SUCCESS);
        settle();
        EXPECT_FALSE(open(c.envelope));
        stop();
    }
}

// The scan's release closes 8, then 7, 2, 1; with none open it fails.
TEST_F(CoexTest, ScanReleaseOrder) {
    start_enabled();
    for (bool assoc : {false, true}) {
        associated(assoc);
        ASSERT_EQ(request(MCOEX_REQ_SCAN_1), STATUS_SUCCESS);
        ASSERT_EQ(request(MCOEX_REQ_SCAN_2), STATUS_SUCCESS);
    }
    settle();
    device().clear_logs();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(release(MCOEX_REL_SCAN), STATUS_SUCCESS);
    EXPECT_EQ(release(MCOEX_REL_SCAN), STATUS_UNSUCCESSFUL);
    settle();
    EXPECT_EQ(envelopes(), (std::vector<std::pair<int, int>>{{0, 8}, {0, 7}, {0, 2}, {0, 1}}));
}

// Two requests count the envelope twice; one release closes it.
TEST_F(CoexTest, TwoRequestsOneRelease) {
    start_enabled();
    ASSERT_EQ(request(MCOEX_REQ_CONNECTION), STATUS_SUCCESS);
    ASSERT_EQ(request(MCOEX_REQ_CONNECTION), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(coex()->envelopeOpen[MCOEX_ENV_CONNECTION], 2);
    ASSERT_EQ(release(MCOEX_REL_CONNECTION), STATUS_SUCCESS);
    ASSERT_EQ(release(MCOEX_REL_CONNECTION), STATUS_SUCCESS);  // nothing left to close
    settle();
    EXPECT_EQ(envelopes(), (std::vector<std::pair<int, int>>{{1, 5}, {1, 5}, {0, 5}}));
    EXPECT_FALSE(open(MCOEX_ENV_CONNECTION));
}

// The default tables byte for byte; a forced vector of 8 characters sets
// entries 0 and 1 from its characters less 1 and zeroes the others.
TEST_F(CoexTest, DefaultTablesAndForcedVector) {
    struct Case {
        uint32_t mode;
        const char* vector;
        std::vector<uint8_t> expected;
    };
    std::vector<uint8_t> forced(68, 0);
    forced[0] = 0x8D;
    const std::string v = "23456789";
    for (size_t i = 0; i < v.size(); ++i) forced[4 + i] = static_cast<uint8_t>(v[i] - 1);
    for (const Case& c : {Case{0, "", kMode0Table}, Case{1, "", kMode1Table}, Case{0, "23456789", forced}}) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.vector);
        sim::registry_set_string(handle(), "CoexistenceForcedVector", c.vector);
        start_enabled(dev::Family::VLN84, {{"CoexistenceSystemMode", c.mode}});
        ASSERT_EQ(post(MMAC_EV_COEX_TABLE_SETUP), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(last_table(), c.expected);
        EXPECT_EQ(coex()->forcedVectorSet, *c.vector ? 1u : 0u);
        ASSERT_TRUE(device().firmware().coex_table.has_value());
        EXPECT_EQ(device().firmware().coex_table->entries[5].first, c.expected[4 + 4 * 5]);
        stop();
    }
    // The families without the table never receive it.
    sim::registry_set_string(handle(), "CoexistenceForcedVector", "");
    start_enabled(dev::Family::TVK);
    ASSERT_EQ(post(MMAC_EV_COEX_TABLE_SETUP), STATUS_SUCCESS);
    settle();
    EXPECT_TRUE(last_table().empty());
}

// The priorities OID: a query needs 48 bytes, a set exactly 54.
TEST_F(CoexTest, PrioritiesOid) {
    start_enabled();
    open_diagnostics();
    UCHAR buffer[64] = {};
    ULONG done = 0, needed = 0;
    EXPECT_EQ(query(ADL_OID_SV_COEX_PRIORITIES, buffer, 47, &done, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 48u);
    ASSERT_EQ(query(ADL_OID_SV_COEX_PRIORITIES, buffer, 48, &done, &needed), STATUS_SUCCESS);
    EXPECT_EQ(done, 48u);
    EXPECT_EQ((std::vector<UCHAR>(buffer + 15, buffer + 18)), (std::vector<UCHAR>{4, 3, 7}));  // entry 5
    for (ULONG length : {53u, 55u}) {
        needed = 0;
        EXPECT_EQ(set(ADL_OID_SV_COEX_PRIORITIES, buffer, length, &needed), NDIS_STATUS_INVALID_LENGTH);
        EXPECT_EQ(needed, 54u);
    }
    EXPECT_TRUE(commands(HC_COEX_PRIORITY_TABLE).empty());
    COEX_PRIORITIES_SET s{};
    s.kind = 1;
    for (ULONG e = 0; e < 16; ++e) s.entries[e] = {static_cast<UCHAR>(e), static_cast<UCHAR>(e + 1), 2};
    ASSERT_EQ(set(ADL_OID_SV_COEX_PRIORITIES, &s, sizeof s), STATUS_SUCCESS);
    settle();
    std::vector<uint8_t> expected = {0x8D, 0, 0, 0};
    for (uint8_t e = 0; e < 16; ++e) expected.insert(expected.end(), {e, static_cast<uint8_t>(e + 1), 0, 2});
    EXPECT_EQ(last_table(), expected);
    // Entry 12 alone; a value out of 1..6 changes nothing.
    COEX_PRIORITIES_SET one{};
    for (ULONG v : {3u, 9u}) {
        one.kind = 0;
        one.entry12 = v;
        ASSERT_EQ(set(ADL_OID_SV_COEX_PRIORITIES, &one, sizeof one), STATUS_SUCCESS);
    }
    settle();
    EXPECT_EQ(last_table()[4 + 4 * 12], 3);
    EXPECT_EQ(last_table()[5 + 4 * 12], 3);
}

// A mode change while a scan runs: 0xA7, the switch at the scan's release,
// the new mode's table and the radio-on grant's 0x50 with the new mode.
TEST_F(CoexTest, ModeSwitchWaitsForTheScan) {
    start_enabled();
    ASSERT_EQ(request(MCOEX_REQ_SCAN_2), STATUS_SUCCESS);
    settle();
    device().clear_logs();
    ULONG mode = 1;
    ASSERT_EQ(set(OID_ZELVO_COEX_SYSTEM_MODE, &mode, sizeof mode), STATUS_SUCCESS);
    EXPECT_EQ(count_status(kModeChange), 1u);
    EXPECT_EQ(coex()->mode, 0u);
    EXPECT_TRUE(commands(HC_COEX_PRIORITY_TABLE).empty());
    ASSERT_EQ(release(MCOEX_REL_SCAN), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(coex()->mode, 1u);
    EXPECT_EQ(last_table(), kMode1Table);
    ASSERT_EQ(count_status(0x50), 1u);
    EXPECT_EQ(indicated(0x50)[0].bytes, (std::vector<UCHAR>{1, 0, 0, 0}));
    ULONG read = 0;
    ASSERT_EQ(query(OID_ZELVO_COEX_SYSTEM_MODE, &read, sizeof read), STATUS_SUCCESS);
    EXPECT_EQ(read, 1u);
    ULONG needed = 0;
    EXPECT_EQ(set(OID_ZELVO_COEX_SYSTEM_MODE, &mode, 2, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 4u);
}

// A coexistence notification shorter than its two words changes nothing.
TEST_F(CoexTest, ShortNotificationChangesNothing) {
    start_enabled();
    bluetooth(1000, 6);
    ASSERT_EQ(request(MCOEX_REQ_CONNECTION), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(coex()->connectState, MCOEX_RETRY_WAIT);
    device().notify(NTFY_COEX, {1, 0, 0, 0, 0x20, 0, 0});  // 7 bytes
    settle();
    EXPECT_EQ(coex()->connectState, MCOEX_RETRY_WAIT);
    EXPECT_EQ(count_status(kConnectionActive), 0u);
    device().notify(NTFY_COEX, {1, 0, 0, 0, 0x20, 0, 0, 0});
    settle();
    EXPECT_EQ(count_status(kConnectionActive), 1u);
}

// Bring-up with coexistence on completes on every family: the radio-on and
// calibration envelopes open, the calibration's closes again; in mode 1 the
// radio comes on without an envelope.
TEST_F(CoexTest, BringUpCompletesWithCoexistence) {
    for (dev::Family f : {dev::Family::QNL, dev::Family::TVK, dev::Family::VLN84, dev::Family::VLNA4,
                          dev::Family::SXK, dev::Family::LNQ, dev::Family::DORSEL, dev::Family::FRV}) {
        for (uint32_t mode : {0u, 1u}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(f)) + " mode " + std::to_string(mode));
            hmacup::reset();
            board(f);
            sim::registry_set_integer(handle(), "CoexistenceEnabled", 1);
            sim::registry_set_integer(handle(), "CoexistenceSystemMode", mode);
            ASSERT_EQ(init(), STATUS_SUCCESS);
            ASSERT_TRUE(run_until_setup_complete());
            std::vector<std::pair<int, int>> expected = {{1, 10}, {1, 3}, {0, 3}};
            if (mode == 1) expected = {{1, 3}, {0, 3}};
            EXPECT_EQ(envelopes(), expected);
            EXPECT_EQ(open(10), mode == 0);
            stop();
        }
    }
}

// The view and the crash-dump record.
TEST_F(CoexTest, ViewAndDumpRecord) {
    start_enabled();
    ASSERT_EQ(request(MCOEX_REQ_CONNECTION), STATUS_SUCCESS);
    settle();
    UCHAR area[sizeof(COEX_VIEW)] = {};
    UTIL_LINEAR_BUFFER b{0, area, sizeof area, 0, {}};
    NdisAllocateSpinLock(&b.lock);
    UTIL_LINEAR_BUFFER* ref = &b;
    ASSERT_EQ(post(MMAC_EV_PLOV_COEX_VIEW, &ref, sizeof ref), STATUS_SUCCESS);
    NdisFreeSpinLock(&b.lock);
    COEX_VIEW v;
    std::memcpy(&v, area, sizeof v);
    EXPECT_EQ(v.enabled, 1u);
    EXPECT_EQ(v.ownership, 1u);
    EXPECT_EQ(v.states[3], MCOEX_ACTIVE);
    EXPECT_EQ(v.envelopeOpen[5], 1u);
    EXPECT_EQ(v.entries[5].flags, 7);

    const MDC_SLOT slot = collector.slots[MDC_SLOT_COEX];
    ASSERT_NE(slot.callback, nullptr);
    UCHAR dump[80];
    std::memset(dump, 0xEE, sizeof dump);
    USHORT written = 0;
    EXPECT_EQ(slot.callback(slot.userData, dump, 79, &written, 0), STATUS_SUCCESS);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(dump[0], 0xEE);
    ASSERT_EQ(slot.callback(slot.userData, dump, 80, &written, 0), STATUS_SUCCESS);
    EXPECT_EQ(written, 80);
    COEX_DUMP d;
    std::memcpy(&d, dump, sizeof d);
    EXPECT_EQ(d.enabled, 1u);
    EXPECT_EQ(d.envelopes, 16u);
    EXPECT_EQ(d.envelopeOpen[5], 1u);
}

}  // namespace
