// The station's link-quality table on the air: with the station-rate flag
// each attempt of a frame goes at the next entry of the table the frame
// started with, and the TX response tells the rate control which table and
// position it was (Velnor: the start position and the table's sequence;
// Tarvik: the first attempt's rate word only). Completions of the current
// table are counted per position, never as a mismatch.
#include <gtest/gtest.h>

#include "air/medium.h"
#include "device/bytes.h"
#include "mmac/mmaclinkquality/rsmgr.h"
#include "support/tx_fixture.h"

namespace {

// The AP's MAC: it leaves the first `deaf` attempts of every frame unanswered.
struct Ap : air::Station {
    air::Medium* medium = nullptr;
    unsigned deaf = 0, heard = 0;
    void joined(air::Medium* m) override { medium = m; }
    void hear(const air::Frame& f) override {
        if (!air::wants_ack(f.bytes) || medium == nullptr) return;
        if (!std::equal(txf::kBssid.begin(), txf::kBssid.end(), f.bytes.begin() + 4)) return;
        const bool retry = (f.bytes[1] & air::kFcRetry) != 0;
        heard = retry ? heard + 1 : 0;
        if (heard < deaf) return;
        medium->send_at(air::ack_for(f, -50, "ap").time, air::ack_for(f, -50, "ap"), this);
    }
};

class LqAirTest : public TxTest {
protected:
    void TearDown() override {
        device().attach_air(nullptr);
        TxTest::TearDown();
    }
    // The rate control's record of the AP's station.
    RS_STATION station() {
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        PVOID record = nullptr, lq = nullptr;
        RS_STATION s{};
        if (mibStaTblGet(mib()->staTbl, txf::kBssid.data(), 0, &record, nullptr) == STATUS_SUCCESS &&
            mibStaTblGetFld(mib()->staTbl, MIB_STA_FLD_LINK_QUALITY, record, &lq) == STATUS_SUCCESS)
            s = *static_cast<const RS_STATION*>(lq);
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        return s;
    }
    // The data attempts the adapter put on the air.
    std::vector<air::Frame> attempts() const {
        std::vector<air::Frame> v;
        for (const air::Frame& f : medium_.log())
            if (f.from == "adapter" && f.bytes.size() >= 24 && (f.bytes[0] & 0x0C) == 0x08) v.push_back(f);
        return v;
    }
    air::Medium medium_{9};
};

struct LqFamilyCase {
    const char* name;
    dev::Family family;
};

class LqAirFamilies : public LqAirTest, public ::testing::WithParamInterface<LqFamilyCase> {};

// Frames acknowledged on their third attempt: each attempt goes at its
// entry of the table the frame started with; unless the frame made the
// search step (a new table), positions 0 and 1 count a failure and 2 a
// success. No completion counts as another table's.
TEST_P(LqAirFamilies, CompletionsCountAtTheirTablePositions) {
    associate(GetParam().family);
    const UCHAR id = station().stationId;
    ASSERT_NE(id, RS_STATION_UNUSED);
    const dev::Adapter::FirmwareTables& fw = device().firmware();
    Ap ap;
    ap.deaf = 2;
    medium_.join(ap);
    device().attach_air(&medium_);
    unsigned counted = 0;
    for (unsigned frame = 0; frame < 6; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(fw.link_quality.contains(id));
        const auto table = fw.link_quality.at(id);
        const RS_STATION before = station();
        medium_.clear_log();
        auto& p = packet(txf::Header{}, 200);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        settle(40000);
        ASSERT_EQ(completions(p), std::vector<ULONG>{0u});
        const auto tries = attempts();
        ASSERT_EQ(tries.size(), 3u);
        for (size_t i = 0; i < tries.size(); ++i) {
            const auto rate = dev::phy_rate(table.rates[i], false);
            ASSERT_TRUE(rate.has_value());
            EXPECT_EQ(tries[i].ht, rate->modulation == dev::Modulation::Ht) << i;
            EXPECT_EQ(tries[i].ht ? tries[i].mcs : tries[i].rate_500k, tries[i].ht ? rate->mcs : rate->rate_500k) << i;
        }
        const RS_STATION after = station();
        EXPECT_EQ(after.counters.mismatches, before.counters.mismatches);
        if (fw.link_quality.at(id).rates != table.rates) continue;  // the search stepped
        ++counted;
        EXPECT_EQ(after.statistics[0].failures, before.statistics[0].failures + 1);
        EXPECT_EQ(after.statistics[1].failures, before.statistics[1].failures + 1);
        EXPECT_EQ(after.statistics[2].successes, before.statistics[2].successes + 1);
    }
    EXPECT_GT(counted, 0u);
    medium_.leave(ap);
}

INSTANTIATE_TEST_SUITE_P(Families, LqAirFamilies,
                         ::testing::Values(LqFamilyCase{"Velnor", dev::Family::VLN84},
                                           LqFamilyCase{"Tarvik", dev::Family::TVK}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
