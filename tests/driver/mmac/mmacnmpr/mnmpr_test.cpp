// The clock-sync and statistics service with the adapter model: both
// machines by state and transition, the OIDs' checks, the report's
// arithmetic from scripted counters and firmware statistics, the pause after
// cleared statistics, and the beacon samples of the associated BSS.
#include <gtest/gtest.h>

#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/medium.h"
#include "common/fp/eventmap.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacsys/mmacsys.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacnmpr/mnmpr.h"
#include "support/connection_fixture.h"
#include "support/rx_fixture.h"
#include "support/hmacpt_upcalls_double.h"

namespace {

constexpr uint8_t kNmprHcStatistics = 0x9C;
constexpr uint64_t kNmprMs = 10000;  // 100-ns units

class NmprTest : public ConnectionTest {
protected:
    void startNmpr(uint32_t stats = 1, uint32_t clock = 1, bool associate = true,
                   dev::Family f = dev::Family::VLN84) {
        start(f, {{"EnableNmprStats", stats}, {"EnableNmprClkSyn", clock}});
        setup();
        // The firmware's own statistics stay away unless a test sends them.
        device().set_statistics_period(3600 * 1000 * kNmprMs);
        if (associate) {
            connect(spec_);
            // The driver's address is the one the firmware's RXON filters on.
            ASSERT_TRUE(device().firmware().rxon.has_value());
            const auto me = device().firmware().rxon->node;
            ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_CURRENT_ADDRESS, 6, me.data()), STATUS_SUCCESS);
            ASSERT_EQ(post(MMAC_EV_GET_MAC_ADDRESS), STATUS_SUCCESS);
        }
        hmacup::reset();
        // The upper MAC takes each received MSDU at once.
        hmacup::onReceive = [this](PVOID array) {
            auto* q = static_cast<PACKET_QUEUE*>(array);
            for (PACKET_NODE* n = packetQueueGetHead(q); n != nullptr; n = n->next) {
                auto* head = reinterpret_cast<MMAC_RX_PACKET_HEAD*>(n);
                if ((head->indication->frame[0] & 0x0C) == 0x08) ++indicated_data_;
                head->result->done = 1;
            }
        };
        device().clear_logs();
    }
    void TearDown() override {
        hmacup::onReceive = nullptr;
        ConnectionTest::TearDown();
    }
    NMPR_CONTEXT* nmpr() { return reinterpret_cast<NMPR_CONTEXT*>(fpGetServiceByName(fp(), MNMPR_NAME)); }
    bool handles(ULONG event) {
        for (EVENT_REGISTRATION* r = emGetRegistrations(fp()->eventMap, event); r != nullptr; r = r->next)
            if (r->serviceIndex == nmpr()->header.serviceIndex && r->enabled) return true;
        return false;
    }
    bool clockMode() { return (context.tesk->config.flags & TESK_CFG_CLK_SYNC) != 0; }
    NTSTATUS statsSet(ULONG enabled, ULONG period, ULONG length = sizeof(NMPR_STATS_STATUS), ULONG* needed = nullptr) {
        NMPR_STATS_STATUS q{enabled, 0, period};
        return set(OID_ZELVO_NMPR_STATS_STATUS, &q, length, needed);
    }
    NTSTATUS clockSet(ULONG enabled, ULONG length = sizeof(NMPR_CLOCK_SYNC_STATUS), ULONG* needed = nullptr) {
        NMPR_CLOCK_SYNC_STATUS q{enabled, 0};
        return set(OID_ZELVO_NMPR_CLOCK_SYNC_STATUS, &q, length, needed);
    }
    NTSTATUS get(ULONG oid, void* buffer, ULONG length, ULONG* written, ULONG* needed) {
        return mmacAlMpQueryInformation(fp(), oid, buffer, length, written, needed);
    }
    std::vector<std::vector<UCHAR>> indications(ULONG code) {
        std::vector<std::vector<UCHAR>> v;
        for (const auto& s : hmacup::statuses)
            if (s.status == code) v.push_back(s.bytes);
        return v;
    }
    static uint32_t at(const std::vector<UCHAR>& b, size_t offset) {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + offset, sizeof v);
        return v;
    }
    // Every counter the snapshot reads, word w set to f(w).
    template <typename F>
    void script(F f) {
        for (ULONG w = NMPR_SNAP_ORDINALS; w < NMPR_SNAPSHOT_WORDS; ++w) set_ordinal(mNmprSnapshotOrdinal(w), f(w));
    }
    void firmware(uint32_t rxA, uint32_t rxB, uint32_t busy) {
        device().set_statistics_word(16 / 4, rxA);
        device().set_statistics_word(96 / 4, rxB);
        device().set_statistics_word(432 / 4, busy);
    }
    ULONG slot() { return (stored(MIB_VORD_RXON_SENT).flags & 0x10) != 0 ? 9 : 20; }
    // Whether the firmware took the frame (its RXON filter may not).
    bool inject(const std::vector<uint8_t>& frame) {
        dev::Adapter::AirRx rx;
        rx.frame = frame;
        rx.channel = spec_.channel;
        const bool taken = device().air_receive(rx);
        settle(1000);
        return taken;
    }
    beacon::Spec spec_;
    size_t indicated_data_ = 0;
};

// Each (state, transition): the state after it and which of the statistics
// handlers are registered (the four besides the timer; the timer).
TEST_F(NmprTest, StatisticsMachine) {
    startNmpr();
    NMPR_CONTEXT* c = nmpr();
    const ULONG others[] = {MMAC_EV_UCODE_STATISTICS, MMAC_EV_INDICATE_STATISTICS, MMAC_EV_ORD_RESET_REQUEST,
                            MMAC_EV_ORD_RESET_COMPLETE};
    auto reach = [&](ULONG state) {
        if (c->statsState != STATS_STOP) prvmNmprSetStatsState(c, STATS_TRANS_OID_STATS_STOP, nullptr);
        if (state != STATS_STOP) prvmNmprSetStatsState(c, STATS_TRANS_OID_STATS_START, nullptr);
        if (state == STATS_TEMP_STOP) prvmNmprSetStatsState(c, STATS_TRANS_MINIPORT_RESET_INIT, nullptr);
        ASSERT_EQ(c->statsState, state);
    };
    // Expected next state per transition 0..8; S stop, R start, T temp stop.
    constexpr ULONG S = STATS_STOP, R = STATS_START, T = STATS_TEMP_STOP;
    const ULONG table[3][9] = {
        {S, S, S, S, S, S, S, R, S},
        {T, R, R, S, T, S, S, R, S},
        {T, R, R, S, T, S, S, T, S},
    };
    for (ULONG from = 0; from < 3; ++from)
        for (ULONG t = 0; t < 9; ++t) {
            SCOPED_TRACE(testing::Message() << "state " << from << " transition " << t);
            reach(from);
            EXPECT_EQ(prvmNmprSetStatsState(c, t, nullptr), STATUS_SUCCESS);
            const ULONG to = table[from][t];
            EXPECT_EQ(c->statsState, to);
            for (ULONG e : others) EXPECT_EQ(handles(e), to != S) << e;
            EXPECT_EQ(handles(MMAC_EV_STATS_TIMER), to == R);
        }
}

TEST_F(NmprTest, ClockSyncMachine) {
    startNmpr();
    NMPR_CONTEXT* c = nmpr();
    auto reach = [&](ULONG state) {
        if (c->clockSyncState != CLK_SYN_STOP) prvmNmprSetClkSyncState(c, CLK_SYNC_TRANS_OID_CLK_SYNC_STOP);
        if (state != CLK_SYN_STOP) prvmNmprSetClkSyncState(c, CLK_SYNC_TRANS_OID_CLK_SYNC_START);
        if (state == CLK_SYN_TEMP_STOP) prvmNmprSetClkSyncState(c, CLK_SYNC_TRANS_MINIPORT_RESET_INIT);
        ASSERT_EQ(c->clockSyncState, state);
    };
    constexpr ULONG S = CLK_SYN_STOP, R = CLK_SYN_START, T = CLK_SYN_TEMP_STOP;
    const ULONG table[3][7] = {
        {S, S, S, S, S, R, S},
        {R, S, T, S, S, R, S},
        {R, S, T, S, S, T, S},
    };
    for (ULONG from = 0; from < 3; ++from)
        for (ULONG t = 0; t < 7; ++t) {
            SCOPED_TRACE(testing::Message() << "state " << from << " transition " << t);
            reach(from);
            EXPECT_EQ(prvmNmprSetClkSyncState(c, t), STATUS_SUCCESS);
            const ULONG to = table[from][t];
            EXPECT_EQ(c->clockSyncState, to);
            // Temporarily stopped, the frame handler stays but the hardware stamps nothing.
            EXPECT_EQ(handles(MMAC_EV_RX_MSDU_READY), to != S);
            EXPECT_EQ(clockMode(), to == R);
        }
}

TEST_F(NmprTest, OidChecks) {
    startNmpr();
    struct Case {
        const char* name;
        ULONG oid;
        bool query;
        ULONG length;
        ULONG value;
        NTSTATUS status;
        ULONG needed;
    };
    const Case cases[] = {
        {"stats set, 11 bytes", OID_ZELVO_NMPR_STATS_STATUS, false, 11, 1, NDIS_STATUS_INVALID_LENGTH, 12},
        {"stats query, 11 bytes", OID_ZELVO_NMPR_STATS_STATUS, true, 11, 0, NDIS_STATUS_INVALID_LENGTH, 12},
        {"stats set 2", OID_ZELVO_NMPR_STATS_STATUS, false, 12, 2, NDIS_STATUS_INVALID_DATA, 0},
        {"clock set, 7 bytes", OID_ZELVO_NMPR_CLOCK_SYNC_STATUS, false, 7, 1, NDIS_STATUS_INVALID_LENGTH, 8},
        {"clock query, 7 bytes", OID_ZELVO_NMPR_CLOCK_SYNC_STATUS, true, 7, 0, NDIS_STATUS_INVALID_LENGTH, 8},
        {"clock set 2", OID_ZELVO_NMPR_CLOCK_SYNC_STATUS, false, 8, 2, NDIS_STATUS_INVALID_DATA, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        UCHAR buffer[16] = {};
        std::memcpy(buffer, &k.value, sizeof k.value);
        ULONG written = 0xFFFF, needed = 0xFFFF;
        const NTSTATUS s = k.query ? get(k.oid, buffer, k.length, &written, &needed)
                                   : mmacAlMpSetInformation(fp(), k.oid, buffer, k.length, &written, &needed);
        EXPECT_EQ(s, k.status);
        if (k.status == NDIS_STATUS_INVALID_LENGTH) {
            EXPECT_EQ(written, 0u);
            EXPECT_EQ(needed, k.needed);
        }
        // Nothing started.
        EXPECT_EQ(nmpr()->statsState, STATS_STOP);
        EXPECT_EQ(nmpr()->clockSyncState, CLK_SYN_STOP);
    }
    // A start with 50 ms keeps 200 ms; the queries answer the records.
    ASSERT_EQ(statsSet(1, 50), STATUS_SUCCESS);
    ASSERT_EQ(clockSet(1), STATUS_SUCCESS);
    NMPR_STATS_STATUS q{};
    ULONG written = 0, needed = 0;
    ASSERT_EQ(get(OID_ZELVO_NMPR_STATS_STATUS, &q, sizeof q, &written, &needed), STATUS_SUCCESS);
    EXPECT_EQ(written, 12u);
    EXPECT_EQ(q.enabled, 1u);
    EXPECT_EQ(q.format, 0xA003u);
    EXPECT_EQ(q.periodMs, 200u);
    NMPR_CLOCK_SYNC_STATUS k{};
    ASSERT_EQ(get(OID_ZELVO_NMPR_CLOCK_SYNC_STATUS, &k, sizeof k, &written, &needed), STATUS_SUCCESS);
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(k.enabled, 1u);
    EXPECT_EQ(k.format, 0xC003u);
    // A clock-sync start switches the hardware's stamps on.
    EXPECT_TRUE(clockMode());
    ASSERT_EQ(clockSet(0), STATUS_SUCCESS);
    EXPECT_FALSE(clockMode());
}

TEST_F(NmprTest, OidsNeedTheRegistryAndAnAssociation) {
    startNmpr(1, 1, false);
    EXPECT_EQ(statsSet(1, 300), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(clockSet(1), STATUS_UNSUCCESSFUL);
    connect(spec_);
    EXPECT_EQ(statsSet(1, 300), STATUS_SUCCESS);
}

TEST_F(NmprTest, OidsOffInTheRegistryAreNotSupported) {
    startNmpr(0, 0);
    EXPECT_EQ(statsSet(1, 300), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(clockSet(1), NDIS_STATUS_NOT_SUPPORTED);
}

// Two periods of scripted counters: D values at their offsets, the rows, the
// running totals, the busy time lowered to fit the period (its total takes
// the lowered value), and statistics too early dropped.
TEST_F(NmprTest, TheReportFromScriptedCounters) {
    startNmpr();
    NMPR_UCODE_STATS stored{};
    mibOrdVarLenTblGetLocked(mib(), MIB_VORD_UCODE_STATS, sizeof stored, &stored);
    const ULONG slotUs = slot();
    script([](ULONG w) { return 1000 * w; });
    ASSERT_EQ(statsSet(1, 50), STATUS_SUCCESS);
    const ULONG base0 = stored.busySlots * slotUs, base1 = stored.rxCounterA + stored.rxCounterB;

    // Period 1: the snapshot grows by w (most words) and by chosen times.
    auto period1 = [](ULONG w) -> ULONG {
        if (w == NMPR_SNAP_BACKOFF) return 50000;
        if (w == NMPR_SNAP_RX_AIR_TIME) return 30000;
        if (w >= 60) return 4000;  // medium time, nine rows: 36000
        return w;
    };
    script([&](ULONG w) { return 1000 * w + period1(w); });
    firmware(7, 11, 10000 + stored.busySlots);
    sim::advance_us(185000);
    device().send_statistics();
    settle(1000);
    EXPECT_TRUE(indications(ZELVO_EVENT_NMPR_STATISTICS).empty()) << "185 ms after the start";
    sim::advance_us(9000);
    device().send_statistics();
    settle(1000);
    auto reports = indications(ZELVO_EVENT_NMPR_STATISTICS);
    ASSERT_EQ(reports.size(), 1u);
    const std::vector<UCHAR> r = reports[0];
    ASSERT_EQ(r.size(), 696u);
    const ULONG length = at(r, 276);
    EXPECT_GE(length, 195000u);
    EXPECT_LT(length, 197000u);
    const ULONG busy = 10000 * slotUs;
    const ULONG excess = busy + 50000 + 30000 + 36000 > length ? busy + 50000 + 30000 + 36000 - length : 0;
    ASSERT_GT(excess, 0u);
    ASSERT_LT(excess, busy);
    EXPECT_EQ(at(r, 252), period1(4));
    EXPECT_EQ(at(r, 256), 7 + 11 - base1);
    EXPECT_EQ(at(r, 260), period1(3));
    EXPECT_EQ(at(r, 264), 30000u);
    EXPECT_EQ(at(r, 268), 50000u);
    EXPECT_EQ(at(r, 272), busy - base0 - excess);
    for (ULONG j = 0; j < 9; ++j) {
        SCOPED_TRACE(j);
        const size_t o = 280 + 24 * j;
        EXPECT_EQ(at(r, o), period1(6 + j));
        EXPECT_EQ(at(r, o + 4), period1(15 + j) + period1(24 + j));
        EXPECT_EQ(at(r, o + 8), period1(51 + j));
        EXPECT_EQ(at(r, o + 12), period1(42 + j));
        EXPECT_EQ(at(r, o + 16), period1(33 + j));
        EXPECT_EQ(at(r, o + 20), 4000u);
        // After one period the row totals are the rows.
        EXPECT_EQ(std::memcmp(r.data() + 36 + 24 * j, r.data() + o, 24), 0);
    }
    // The seven totals, the busy one with the value as reported.
    EXPECT_EQ(std::memcmp(r.data() + 8, r.data() + 252, 28), 0);
    for (size_t o = 568; o < 696; ++o) EXPECT_EQ(r[o], 0) << o;

    // Period 2: the busy time alone exceeds what it could be lowered by: sent as it is.
    script([&](ULONG w) { return 1000 * w + period1(w) + (w == NMPR_SNAP_BACKOFF ? 300000 : 1); });
    firmware(8, 11, 10100 + stored.busySlots);
    hmacup::reset();
    sim::advance_us(215000);  // the timer's command brought no statistics of its own
    device().send_statistics();
    settle(1000);
    reports = indications(ZELVO_EVENT_NMPR_STATISTICS);
    ASSERT_EQ(reports.size(), 1u);
    const std::vector<UCHAR> r2 = reports[0];
    EXPECT_EQ(at(r2, 268), 300000u);
    EXPECT_EQ(at(r2, 272), 100 * slotUs);
    EXPECT_EQ(at(r2, 256), 1u);
    EXPECT_EQ(at(r2, 280), 1u);
    // Running totals: both periods.
    EXPECT_EQ(at(r2, 8 + 16), 50000u + 300000u);
    EXPECT_EQ(at(r2, 8 + 20), at(r, 272) + 100 * slotUs);
    EXPECT_EQ(at(r2, 8 + 24), at(r, 276) + at(r2, 276));
    EXPECT_EQ(at(r2, 36), period1(6) + 1);
    // The statistics command of the cycle went out after the first report.
    EXPECT_GE(count(kNmprHcStatistics), 1u);
}

// The transmit service's queue totals land at 496 as they came.
TEST_F(NmprTest, QueueTotalsAt496) {
    startNmpr();
    ASSERT_EQ(statsSet(1, 200), STATUS_SUCCESS);
    MTX_QUEUE_STATISTICS q{};
    for (ULONG i = 0; i < 8; ++i) q.packets[i] = i + 1, q.bytes[i] = 100 * (i + 1);
    q.mgmtPackets = 9;
    q.mgmtBytes = 900;
    ASSERT_EQ(post(MMAC_EV_INDICATE_STATISTICS, &q, sizeof q), STATUS_SUCCESS);
    const auto reports = indications(ZELVO_EVENT_NMPR_STATISTICS);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(std::memcmp(reports[0].data() + 496, &q, sizeof q), 0);
    // Stopped, the totals make no report.
    ASSERT_EQ(statsSet(0, 0), STATUS_SUCCESS);
    ASSERT_EQ(post(MMAC_EV_INDICATE_STATISTICS, &q, sizeof q), STATUS_SUCCESS);
    EXPECT_EQ(indications(ZELVO_EVENT_NMPR_STATISTICS).size(), 1u);
}

// Cleared statistics hold the timer's commands back until normal ones come.
TEST_F(NmprTest, ClearedStatisticsPauseTheCommands) {
    startNmpr();
    ASSERT_EQ(statsSet(1, 200), STATUS_SUCCESS);
    sim::advance_us(200000);
    device().send_statistics();
    settle(1000);
    ASSERT_EQ(indications(ZELVO_EVENT_NMPR_STATISTICS).size(), 1u);
    device().send_statistics(true);
    settle(1000);
    EXPECT_EQ(nmpr()->resetPending, 1u);
    device().clear_logs();
    sim::advance_us(500000);  // the timer fired
    EXPECT_EQ(count(kNmprHcStatistics), 0u);
    device().send_statistics();
    settle(1000);
    EXPECT_EQ(nmpr()->resetPending, 0u);
    // Accepted, reported, and the cycle's command follows the timer again.
    EXPECT_EQ(indications(ZELVO_EVENT_NMPR_STATISTICS).size(), 2u);
    sim::advance_us(220000);
    EXPECT_EQ(count(kNmprHcStatistics), 1u);
}

std::vector<uint8_t> nmprQosData(const std::array<uint8_t, 6>& to, const std::array<uint8_t, 6>& bssid) {
    // QoS data from the DS: address 2 and 3 the BSSID; subtype 8 as a beacon has.
    std::vector<uint8_t> f = {0x88, 0x02, 0, 0};
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), {0x10, 0x00, 0x00, 0x00});  // sequence, QoS control
    f.insert(f.end(), {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00});
    f.insert(f.end(), 20, 0x5A);
    return f;
}

// Beacons of the BSS give {receive stamp, timestamp}; the stamp's offset
// from the timestamp stays within the receive latency; other BSSs' beacons
// and QoS data give nothing.
TEST_F(NmprTest, ClockSyncSamplesTheBssBeaconsOnly) {
    startNmpr();
    ASSERT_EQ(clockSet(1), STATUS_SUCCESS);
    constexpr uint64_t kOffsetUs = 5000000;
    std::vector<int64_t> offsets;
    for (int i = 0; i < 3; ++i) {
        beacon::Spec b = spec_;
        b.tsf = sim::now() / 10 + kOffsetUs;
        ASSERT_TRUE(inject(beacon::frame(b)));
        sim::advance_us(37000 + 1000 * i);
    }
    beacon::Spec other = spec_;
    other.bssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    inject(beacon::frame(other));
    const size_t before = indicated_data_;
    ASSERT_TRUE(inject(nmprQosData(device().firmware().rxon->node, spec_.bssid)));
    ASSERT_EQ(indicated_data_, before + 1) << "the QoS data reached the upper MAC";
    const auto samples = indications(ZELVO_EVENT_NMPR_CLOCK_SYNC);
    ASSERT_EQ(samples.size(), 3u);
    for (const auto& s : samples) {
        ASSERT_EQ(s.size(), sizeof(NMPR_CLOCK_SYNC_SAMPLE));
        NMPR_CLOCK_SYNC_SAMPLE v;
        std::memcpy(&v, s.data(), sizeof v);
        offsets.push_back(static_cast<int64_t>(v.timestamp) - static_cast<int64_t>(v.receiveStamp / 10));
    }
    for (int64_t o : offsets) {
        // The stamp is taken when the frame reaches the host: later than the beacon left.
        EXPECT_LE(o, static_cast<int64_t>(kOffsetUs));
        EXPECT_GT(o, static_cast<int64_t>(kOffsetUs) - 1000);
        EXPECT_LE(std::abs(o - offsets[0]), 50);
    }
    // Stopped: nothing more.
    ASSERT_EQ(clockSet(0), STATUS_SUCCESS);
    inject(beacon::frame(spec_));
    EXPECT_EQ(indications(ZELVO_EVENT_NMPR_CLOCK_SYNC).size(), 3u);
}

// The firmware's statistics as they reach the lower MAC.
std::vector<std::vector<uint8_t>> g_nmprNotifications;
NTSTATUS nmprRecordStatistics(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    const UCHAR* n = nullptr;
    if (e->payload == nullptr || e->length < sizeof n) return STATUS_SUCCESS;
    std::memcpy(&n, e->payload, sizeof n);
    if (n != nullptr) g_nmprNotifications.emplace_back(n, n + mUtilDeliveredLength(n));
    return STATUS_SUCCESS;
}

uint32_t nmprWord(const std::vector<uint8_t>& notification, size_t word) {
    uint32_t v = 0;
    std::memcpy(&v, notification.data() + 4 + 4 * word, sizeof v);  // behind the header
    return v;
}

// The adapter's own counters in bytes 16, 96 and 432: frames it took, by
// modulation, and the time any frame held its channel in slots; a restart
// begins them again and says so in its first report.
TEST_F(NmprTest, TheFirmwareReportsItsOwnAirCounters) {
    startNmpr();
    g_nmprNotifications.clear();
    fpRegisterEvent(fp(), MMAC_EV_UCODE_STATISTICS, 1, nmprRecordStatistics);
    device().send_statistics();
    settle(1000);
    ASSERT_EQ(g_nmprNotifications.size(), 1u);
    const uint32_t ofdm0 = nmprWord(g_nmprNotifications[0], 4), cck0 = nmprWord(g_nmprNotifications[0], 24),
                   busy0 = nmprWord(g_nmprNotifications[0], 108);
    EXPECT_EQ(nmprWord(g_nmprNotifications[0], 0) & 1, 0u);
    // The snapshot's word 5 is the lower MAC's own count of received air time: it grows with each frame taken.
    ULONG airBefore = 0, airAfter = 0;
    mibOrdTblGet(mib()->ordTbl, mNmprSnapshotOrdinal(NMPR_SNAP_RX_AIR_TIME), &airBefore);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(inject(beacon::frame(spec_)));
    mibOrdTblGet(mib()->ordTbl, MIB_ORD_RX_AIR_TIME_TOTAL, &airAfter);
    EXPECT_EQ(mNmprSnapshotOrdinal(NMPR_SNAP_RX_AIR_TIME), MIB_ORD_RX_AIR_TIME_TOTAL);
    EXPECT_GT(airAfter, airBefore) << "three beacons' air time";
    for (int i = 0; i < 2; ++i) {
        dev::Adapter::AirRx rx;
        rx.frame = beacon::frame(spec_);
        rx.channel = spec_.channel;
        rx.cck = true;
        rx.rate_code = 10;
        ASSERT_TRUE(device().air_receive(rx));
        settle(1000);
    }
    dev::Adapter::AirRx bad;
    bad.frame = beacon::frame(spec_);
    bad.channel = spec_.channel;
    bad.bad_crc = true;
    device().air_receive(bad);
    settle(1000);
    // Heard frames hold the channel whoever they are for; another channel's do not.
    air::Frame f;
    f.channel = spec_.channel;
    f.mhz = 2437;
    f.rate_500k = 12;
    f.bytes = nmprQosData({0x02, 9, 9, 9, 9, 9}, {0x02, 8, 8, 8, 8, 8});
    f.duration_us = 1800;
    device().air_heard(f);
    f.duration_us = 900;
    device().air_heard(f);
    f.channel = 11;
    f.mhz = 2462;
    device().air_heard(f);
    settle(1000);
    device().send_statistics();
    settle(1000);
    ASSERT_EQ(g_nmprNotifications.size(), 2u);
    const auto& n = g_nmprNotifications[1];
    EXPECT_EQ(nmprWord(n, 4) - ofdm0, 3u);
    EXPECT_EQ(nmprWord(n, 24) - cck0, 2u);
    EXPECT_EQ(nmprWord(n, 108) - busy0, 2700u / slot());

    // Suspended, D3 and D0: the restarted firmware's first report is a
    // cleared one, its counters begun again; the next is not.
    ULONG read = 0, needed = 0, d3 = 4, d0 = 1;
    MSYS_SUSPEND_RECORD plain{0, 0};
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_ZWLAN_SUSPEND_REQUEST, &plain, sizeof plain, &read, &needed),
              STATUS_SUCCESS);
    sim::run_until_idle(100);
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_PNP_SET_POWER, &d3, sizeof d3, &read, &needed), STATUS_SUCCESS);
    sim::run_until_idle(100);
    const unsigned alives = device().alives_sent();
    g_nmprNotifications.clear();
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_PNP_SET_POWER, &d0, sizeof d0, &read, &needed), STATUS_SUCCESS);
    sim::run_until_idle(2000);
    ASSERT_GT(device().alives_sent(), alives);
    device().send_statistics();
    device().send_statistics();
    settle(1000);
    ASSERT_GE(g_nmprNotifications.size(), 2u);
    EXPECT_EQ(nmprWord(g_nmprNotifications[0], 0) & 1, 1u);
    EXPECT_EQ(nmprWord(g_nmprNotifications[0], 4), 0u);
    EXPECT_EQ(nmprWord(g_nmprNotifications[0], 108), 0u);
    EXPECT_EQ(nmprWord(g_nmprNotifications.back(), 0) & 1, 0u);
}

}  // namespace
