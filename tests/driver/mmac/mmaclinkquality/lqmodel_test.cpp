// The rate tables of the link-quality service as the adapter model takes
// them (Velnor and Tarvik): the new station's table and its bounds, the
// broadcast station's single rate, registry fixed rates, the antenna set,
// suspension and radio off, completions that change nothing, the D3 pin and
// the thermal limits.
#include <gtest/gtest.h>

#include "device/airtime.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmaclinkquality/lqstations.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmaclinkquality/tlcrates.h"
#include "support/tx_fixture.h"
#include "wvx/ndisoid.h"

namespace {

constexpr uint8_t kHcLinkQuality = 0x4E, kHcTx = 0x1C;
constexpr ULONG kD0 = 1, kD3 = 4;

struct FamilyCase {
    const char* name;
    dev::Family family;
    bool sequenced;  // the table carries its LQ sequence (MAC types 2-6)
};

class LqModelTest : public TxTest, public ::testing::WithParamInterface<FamilyCase> {
protected:
    using Registry = std::vector<std::pair<const char*, uint32_t>>;
    using Table = dev::Adapter::FirmwareTables::LinkQuality;

    UCHAR station_id(const std::array<uint8_t, 6>& mac) {
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        PVOID record = nullptr;
        UCHAR index = 0xFF;
        if (mibStaTblGet(mib()->staTbl, mac.data(), 0, &record, &index) != STATUS_SUCCESS) index = 0xFF;
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        return index;
    }
    UCHAR ap() { return station_id(txf::kBssid); }
    UCHAR broadcast() {
        static constexpr std::array<uint8_t, 6> kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        return station_id(kBroadcast);
    }
    // The tables the firmware took for a station since the logs were cleared.
    unsigned tables_sent(UCHAR id) {
        unsigned n = 0;
        for (const auto& c : device().command_log())
            if (c.id == kHcLinkQuality && !c.payload.empty() && c.payload[0] == id) ++n;
        return n;
    }
    // The last table sent for a station since the logs were cleared, as the
    // firmware reads it.
    std::optional<Table> last_sent(UCHAR id) {
        std::optional<Table> t;
        for (const auto& c : device().command_log())
            if (c.id == kHcLinkQuality && !c.payload.empty() && c.payload[0] == id)
                t = dev::Adapter::FirmwareTables::read_link_quality(c.payload, GetParam().sequenced);
        return t;
    }
    const Table& table(UCHAR id) {
        static const Table kNone{};
        const auto& t = device().firmware().link_quality;
        const auto it = t.find(id);
        EXPECT_NE(it, t.end()) << "no table for station " << int(id);
        return it == t.end() ? kNone : it->second;
    }
    // A copy of the station's rate-control state.
    RS_STATION station(UCHAR id) {
        RS_STATION copy{};
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        PVOID record = nullptr;
        if (mibStaTblGetByIdx(mib()->staTbl, id, &record) == STATUS_SUCCESS)
            if (const RS_STATION* s = lqStationOf(mib(), record)) copy = *s;
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        return copy;
    }
    static std::optional<dev::PhyRate> rate(uint32_t word) { return dev::phy_rate(word, false); }
    static bool is(uint32_t word, dev::Modulation m, uint8_t rate_500k) {
        const auto r = rate(word);
        return r && r->modulation == m && r->rate_500k == rate_500k;
    }
    NTSTATUS set_power(ULONG state) { return set(OID_PNP_SET_POWER, &state, sizeof state); }
    NTSTATUS thermal(UCHAR streams, UCHAR ht) {
        UCHAR payload[4] = {streams, ht, 0, 0};
        const NTSTATUS s = post(MMAC_EV_MPM_TT, payload, sizeof payload);
        settle();
        return s;
    }
    // A unicast data frame to the AP whose completion feeds the rate control.
    void send_data() {
        auto& p = packet(txf::Header{}, 200);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        settle(20000);
    }
};

// A station joined on a legacy BSS gets one table: its index, the LQ
// sequence on MAC types 2-6, no MIMO entries, the aggregation bound of the
// long limit, 31 frames, and 1 Mbit/s CCK in the last entry; every entry is
// a legacy rate the BSS has.
TEST_P(LqModelTest, ANewStationGetsOneTable) {
    associate(GetParam().family);
    const UCHAR id = ap();
    ASSERT_LT(id, 32);
    EXPECT_EQ(tables_sent(id), 1u);
    const Table& t = table(id);
    EXPECT_EQ(t.mimo_end, 0);
    EXPECT_EQ(t.agg_time_us, 4000);
    EXPECT_EQ(t.agg_frames, 31);
    EXPECT_NE(t.single_stream_antennas, 0);
    EXPECT_TRUE(is(t.rates[15], dev::Modulation::Dsss, 2)) << std::hex << t.rates[15];
    for (size_t i = 0; i < t.rates.size(); ++i) {
        const auto r = rate(t.rates[i]);
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_NE(r->modulation, dev::Modulation::Ht) << i;
    }
    if (!GetParam().sequenced) {
        EXPECT_EQ(t.sequence, 0);
    }
}

// The aggregation bound: the short limit without the long setting, 1600 us
// on an HT RXON when the join's 1520 mode is 4, the long limit otherwise.
TEST_P(LqModelTest, TheAggregationBoundOfTheTable) {
    struct Case {
        const char* what;
        Registry registry;
        bool ht;
        UCHAR join1520;
        uint16_t expected;
    };
    const Case cases[] = {
        {"short limit", {{"tlcAggSetLong", 0}}, false, 0, 2000},
        {"long limit", {}, false, 0, 4000},
        {"HT RXON", {{"BandType", 2}, {"IEEE11nMode", 1}}, true, 0, 4000},
        {"HT RXON, the join's 1520 mode 4", {{"BandType", 2}, {"IEEE11nMode", 1}}, true, 4, 1600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(GetParam().family, c.registry);
        setup();
        if (c.ht) {
            // The connection's steps, with the join's 1520 mode of the case.
            const beacon::Spec spec = beacon::ht_bss();
            hand_down_beacon(spec);
            JOIN_REQUEST j = join_request(spec, MCNCT_BSS_INFRA, 1, 1);
            j.join1520 = c.join1520;
            ASSERT_EQ(set(OID_ZWLAN_JOIN_REQ, &j, sizeof j), STATUS_SUCCESS);
            settle();
            ASSERT_EQ(add_link(spec.bssid, 1), STATUS_SUCCESS);
            settle();
            ASSERT_EQ(post_join(5), STATUS_SUCCESS);
            settle();
        } else {
            connect(beacon::Spec{});
        }
        const Table& t = table(ap());
        EXPECT_EQ(t.agg_time_us, c.expected);
        TearDown();
        SetUp();
    }
}

// The broadcast station of an RXON that is not associated sends at one
// rate: 1 Mbit/s CCK on 2.4 GHz (6 Mbit/s OFDM where CCK is not allowed).
TEST_P(LqModelTest, TheBroadcastStationKeepsOneRate) {
    start(GetParam().family);
    setup();
    const UCHAR id = broadcast();
    ASSERT_LT(id, 32);
    const Table& t = table(id);
    for (size_t i = 0; i < t.rates.size(); ++i)
        EXPECT_TRUE(is(t.rates[i], dev::Modulation::Dsss, 2) || is(t.rates[i], dev::Modulation::Ofdm, 12))
            << i << ": " << std::hex << t.rates[i];
    std::set<uint32_t> codes;
    for (uint32_t w : t.rates) codes.insert(w & RATE_WORD_CODE_MASK);
    EXPECT_EQ(codes.size(), 1u);
}

// A registry fixed rate fills the table with it (the last entry the lowest
// rate of its modulation) and completions run no search: the firmware gets
// no further table however the frames fare.
TEST_P(LqModelTest, AFixedRateTakesNoStep) {
    constexpr uint32_t k24Mbit = 9;                                // the OFDM PLCP code of 24 Mbit/s
    constexpr uint32_t kAntennaA = (1u << RATE_WORD_ANT_SHIFT) >> 8;  // the flags are bits 8-31 of the word
    associate(GetParam().family, {{"tlcFixedRate", k24Mbit}, {"tlcFixedRateFlags", kAntennaA}});
    const UCHAR id = ap();
    const Table& t = table(id);
    for (size_t i = 0; i < 15; ++i) EXPECT_TRUE(is(t.rates[i], dev::Modulation::Ofdm, 48)) << i << ": " << std::hex << t.rates[i];
    EXPECT_TRUE(is(t.rates[15], dev::Modulation::Ofdm, 12));
    device().clear_logs();
    for (int i = 0; i < 40; ++i) send_data();
    EXPECT_EQ(tables_sent(id), 0u);
}

// Without a fixed rate the same completions do step the search: the
// control of the test above.
TEST_P(LqModelTest, CompletionsStepTheSearch) {
    associate(GetParam().family);
    const UCHAR id = ap();
    device().clear_logs();
    for (int i = 0; i < 40; ++i) send_data();
    EXPECT_GT(tables_sent(id), 0u);
}

// Completions that say nothing of a rate change nothing: a TX response
// of status 2 (neither sent nor failed after retries), a frame the firmware
// refused (completed 0xC001000C), a probe response. No table goes to the
// firmware and the station's statistics stay as they were; only the status
// 2 counts as a completion seen. The control: CompletionsStepTheSearch.
TEST_P(LqModelTest, CompletionsOfNoRateOutcomeChangeNothing) {
    enum class Kind { Status2, Refused, ProbeResponse };
    const struct {
        const char* what;
        Kind kind;
        ULONG counted;
    } cases[] = {{"status 2", Kind::Status2, 40}, {"refused", Kind::Refused, 0}, {"probe response", Kind::ProbeResponse, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        associate(GetParam().family);
        const UCHAR id = ap();
        ASSERT_LT(id, 32);
        const auto* lq = reinterpret_cast<LQ_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), LQ_MANAGER_NAME));
        ASSERT_NE(lq, nullptr);
        const RS_STATION before = station(id);
        const ULONG completions = lq->txCompleteCount;
        device().clear_logs();
        for (int i = 0; i < 40; ++i) {
            switch (c.kind) {
            case Kind::Status2:
                device().push_tx_status(2);
                send_data();
                break;
            case Kind::Refused:
                device().refuse_command(kHcTx);
                send_data();
                break;
            case Kind::ProbeResponse: {
                txf::Header h;
                h.fc = 0x0050;
                h.a3 = system_double::kAddress;
                ASSERT_EQ(send_one(packet(h, 60)), STATUS_SUCCESS);
                settle(20000);
                break;
            }
            }
        }
        const RS_STATION after = station(id);
        EXPECT_EQ(tables_sent(id), 0u);
        EXPECT_EQ(std::memcmp(before.statistics, after.statistics, sizeof before.statistics), 0);
        EXPECT_EQ(std::memcmp(&before.counters, &after.counters, sizeof before.counters), 0);
        EXPECT_EQ(lq->txCompleteCount - completions, c.counted);
        // The frames did reach the firmware (and a probe response the air).
        size_t frames = 0;
        for (const auto& f : device().frame_log())
            if (!f.frame.empty() && f.frame[0] == (c.kind == Kind::ProbeResponse ? 0x50 : 0x08)) ++frames;
        EXPECT_GE(frames, 40u);
        TearDown();
        SetUp();
    }
}

// A registry fixed rate that names no rate is ignored: the search runs as
// without it (a table of such a rate would be refused by the firmware).
TEST_P(LqModelTest, AFixedRateNamingNoRateIsIgnored) {
    associate(GetParam().family, {{"tlcFixedRate", 0x77}});
    const UCHAR id = ap();
    ASSERT_LT(id, 32);
    EXPECT_TRUE(is(table(id).rates[15], dev::Modulation::Dsss, 2)) << std::hex << table(id).rates[15];
    device().clear_logs();
    for (int i = 0; i < 40; ++i) send_data();
    EXPECT_GT(tables_sent(id), 0u);
}

// Payloads shorter than their records change nothing: a new station of 11
// bytes (12 take the table), thermal limits of one byte, an RXON of 51.
TEST_P(LqModelTest, ShortPayloadsChangeNothing) {
    associate(GetParam().family);
    const UCHAR id = ap();
    ASSERT_LT(id, 32);
    UCHAR station[12] = {};
    std::memcpy(station, txf::kBssid.data(), 6);
    device().clear_logs();
    post(MMAC_EV_NEW_STATION_ADDED, station, 11);
    settle();
    EXPECT_EQ(tables_sent(id), 0u);
    post(MMAC_EV_NEW_STATION_ADDED, station, sizeof station);
    settle();
    EXPECT_EQ(tables_sent(id), 1u);  // the control
    device().clear_logs();
    UCHAR limits[1] = {1};
    EXPECT_NE(post(MMAC_EV_MPM_TT, limits, sizeof limits), STATUS_SUCCESS);
    UCHAR rxon[52] = {};
    post(MMAC_EV_RX_ON_SENT, rxon, 51);
    settle();
    EXPECT_EQ(tables_sent(id), 0u);
}

// The valid antennas are the card's chains limited by the setting: one the
// card lacks fails the start (Tarvik has chains A and B, Velnor all three).
class LqAntennaTest : public TxTest {};

TEST_F(LqAntennaTest, AnAntennaTheCardLacksFailsTheStart) {
    const struct {
        dev::Family family;
        uint32_t antennas;
        bool starts;
    } cases[] = {{dev::Family::TVK, 4, false}, {dev::Family::TVK, 2, true}, {dev::Family::VLN84, 4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.family) << " antennas " << c.antennas);
        board(c.family);
        sim::registry_set_integer(handle(), "tlcValidAntenna", c.antennas);
        const bool started = init() == STATUS_SUCCESS && run_until_setup_complete();
        EXPECT_EQ(started, c.starts);
        TearDown();
        SetUp();
    }
}

// Suspended or with the radio off, the service caches no table; the first
// table after the resume is the one the firmware gets.
TEST_P(LqModelTest, NothingIsSentWhileSuspendedOrRadioOff) {
    for (ULONG event : {ULONG(MMAC_EV_SUSPEND), ULONG(MMAC_EV_RADIO_OFF)}) {
        SCOPED_TRACE(event);
        associate(GetParam().family);
        const UCHAR id = ap();
        ASSERT_EQ(post(event), STATUS_SUCCESS);
        device().clear_logs();
        for (int i = 0; i < 40; ++i) send_data();
        EXPECT_EQ(set_power(kD3), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(tables_sent(id), 0u);
        TearDown();
        SetUp();
    }
}

// D3 pins the lowest rate of the band (1 Mbit/s CCK on 2.4 GHz) for the
// station port before the adapter sleeps; D0 gives the search back. The
// request needs its 4 bytes.
TEST_P(LqModelTest, D3PinsTheLowestRateAndD0RestoresTheSearch) {
    associate(GetParam().family);
    const UCHAR id = ap();
    device().clear_logs();
    ASSERT_EQ(set_power(kD3), STATUS_SUCCESS);
    settle();
    const auto pinned = last_sent(id);
    ASSERT_TRUE(pinned.has_value());
    for (size_t i = 0; i < pinned->rates.size(); ++i)
        EXPECT_TRUE(is(pinned->rates[i], dev::Modulation::Dsss, 2)) << i << ": " << std::hex << pinned->rates[i];
    device().clear_logs();
    ASSERT_EQ(set_power(kD0), STATUS_SUCCESS);
    settle();
    const auto restored = last_sent(id);
    ASSERT_TRUE(restored.has_value());
    EXPECT_FALSE(is(restored->rates[0], dev::Modulation::Dsss, 2)) << std::hex << restored->rates[0];
    ULONG state = kD3;
    ULONG done = 0, needed = 0;
    EXPECT_EQ(mmacAlMpSetInformation(fp(), OID_PNP_SET_POWER, &state, 3, &done, &needed), 0xC0010014);
    EXPECT_EQ(needed, 4u);
}

// Thermal limits on an HT link once the search took an HT rate: {1, 0}
// leaves legacy rates only; {0, 0} leaves no rate in the forced masks, so
// the station's own legacy rates stay (never an HT one); HT without a
// stream is refused.
TEST_P(LqModelTest, ThermalLimits) {
    start(GetParam().family, {{"BandType", 2}, {"IEEE11nMode", 1}});
    setup();
    connect(beacon::ht_bss(), 1, 1);
    const UCHAR id = ap();
    const auto has_ht = [&] {
        for (uint32_t w : table(id).rates)
            if (const auto r = rate(w); r && r->modulation == dev::Modulation::Ht) return true;
        return false;
    };
    for (int i = 0; i < 150 && !has_ht(); ++i) send_data();
    ASSERT_TRUE(has_ht()) << "the search never took an HT rate";
    for (const UCHAR streams : {UCHAR(1), UCHAR(0)}) {
        SCOPED_TRACE(int(streams));
        EXPECT_EQ(thermal(streams, 0), STATUS_SUCCESS);
        for (size_t i = 0; i < 16; ++i) {
            const auto r = rate(table(id).rates[i]);
            ASSERT_TRUE(r.has_value()) << i;
            EXPECT_NE(r->modulation, dev::Modulation::Ht) << i;
        }
    }
    EXPECT_NE(thermal(0, 1), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Families, LqModelTest,
                         ::testing::Values(FamilyCase{"Velnor", dev::Family::VLN84, true},
                                           FamilyCase{"Tarvik", dev::Family::TVK, false}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
