// The 802.11h service's checks: which spectrum-management action bodies it
// takes (the others are dropped or answered with the error bit), the
// measurement services' channel checks against the lower MAC's channel table
// of an adapter's NVM (36 to 48 usable, 52 on passive with radar detection,
// 38 and 145 not usable at all), and the IBSS DFS roles of the running
// driver's service driven step by step.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "air/medium.h"
#include "hmac/hmacspectrum/hmeasureutil.h"
#include "hmac/hmactgh/hmactgh.h"
#include "common/mib/mibchtbl.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "support/driver_test.h"
#include "support/rx_host.h"
#include "adaptationlayer/adlcommon/adloids.h"

namespace {

struct TghValidityRow {
    const char* what;
    std::vector<UCHAR> body;
    bool valid;
};

TEST(TghActionValidity, BodiesTakenAndRefused) {
    const std::vector<UCHAR> basic{38, 14, 1, 0, 0, 52, 0, 0, 0, 0, 0, 0, 0, 0, 50, 0};
    auto request = [](std::vector<UCHAR> elements) {
        std::vector<UCHAR> b{0, 0, 7};
        b.insert(b.end(), elements.begin(), elements.end());
        return b;
    };
    auto with = [&basic](size_t at, UCHAR v) {
        std::vector<UCHAR> e = basic;
        e[at] = v;
        return e;
    };
    std::vector<UCHAR> two = basic;
    two.insert(two.end(), basic.begin(), basic.end());
    std::vector<UCHAR> cut = basic;
    cut.pop_back();
    const std::vector<TghValidityRow> rows{
        {"basic request", request(basic), true},
        {"two requests", request(two), true},
        {"mode-only request element (size 5)", request({38, 3, 1, 0, 1}), true},
        {"enable with request and report bits", request(with(3, 0x0E)), true},
        {"request bit without enable", request(with(3, 0x04)), false},
        {"reserved mode bit (parallel)", request(with(3, 0x01)), false},
        {"type 3", request(with(4, 3)), false},
        {"element of another size", request({38, 5, 1, 0, 0, 52, 0, 0}), false},
        {"element running past the body", request(cut), false},
        {"another element id", request(with(0, 39)), false},
        {"category 1", {1, 0, 7, 38, 3, 1, 0, 0}, false},
        {"three bytes", {0, 2, 7}, false},
        {"TPC request", {0, 2, 7, 34, 0}, true},
        {"TPC request element of length 2", {0, 2, 7, 34, 2, 0, 0}, false},
        {"TPC report", {0, 3, 7, 35, 2, 12, 22}, true},
        {"TPC report cut short", {0, 3, 7, 35, 2, 12}, false},
        {"basic report", {0, 1, 7, 39, 15, 1, 0, 0, 52, 0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 8}, true},
        {"late report (mode only)", {0, 1, 7, 39, 3, 1, 1, 0}, true},
        {"RPI report of basic size, mode 1", {0, 1, 7, 39, 15, 1, 1, 2, 52, 0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 8}, false},
        {"report mode 8", {0, 1, 7, 39, 3, 1, 8, 0}, false},
        {"channel switch", {0, 4, 37, 3, 1, 100, 5}, true},
        {"channel switch mode 2", {0, 4, 37, 3, 2, 100, 5}, false},
        {"channel switch with offset", {0, 4, 37, 3, 1, 100, 5, 62, 1, 1}, true},
        {"channel switch of 9 bytes", {0, 4, 37, 3, 1, 100, 5, 62, 1}, false},
        {"extended channel switch", {0, 5, 60, 4, 1, 1, 100, 5}, true},
        {"extended channel switch of length 3", {0, 5, 60, 3, 1, 100, 5}, false},
        {"action 6", {0, 6, 7, 0}, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(prvhTGhCheckActionFrameIsValid(r.body.data(), static_cast<ULONG>(r.body.size())), r.valid) << r.what;
    EXPECT_FALSE(prvhTGhCheckActionFrameIsValid(nullptr, 8));
}

class TghServiceTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        sim::set_miniport_host(&host_);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        adapter_->attach_air(&medium_);
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
        fp_ = ctx_->upperMac;
    }
    void TearDown() override {
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        adapter_->attach_air(nullptr);
        adapter_.reset();
        DriverTest::TearDown();
    }
    // A check made in a flow of the upper MAC, as its services make it.
    template <typename Check>
    NTSTATUS inFlow(Check check) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        CURRENT_FLOW* flow = cfConstruct(fp_);
        const NTSTATUS s = flow != nullptr ? check(flow) : STATUS_UNSUCCESSFUL;
        if (flow != nullptr) cfDestruct(flow);
        KeLowerIrql(old);
        return s;
    }

    air::Medium medium_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    FLOW_PROCESSOR* fp_ = nullptr;
};

TEST_F(TghServiceTest, ChannelListsOfTheLowerMac) {
    struct Row {
        ULONG band;
        UCHAR channel;
        ULONG selector;
        UCHAR valid;
    };
    const std::vector<Row> rows{
        {HMEAS_BAND_24, 6, HMEAS_SEL_VALID, 1},   {HMEAS_BAND_24, 14, HMEAS_SEL_VALID, 0},
        {HMEAS_BAND_52, 36, HMEAS_SEL_VALID, 1},  {HMEAS_BAND_52, 52, HMEAS_SEL_VALID, 1},
        {HMEAS_BAND_52, 100, HMEAS_SEL_VALID, 1}, {HMEAS_BAND_52, 38, HMEAS_SEL_VALID, 0},
        {HMEAS_BAND_52, 145, HMEAS_SEL_VALID, 0}, {HMEAS_BAND_52, 6, HMEAS_SEL_VALID, 0},
        {HMEAS_BAND_52, 36, HMEAS_SEL_ACTIVE, 1}, {HMEAS_BAND_52, 52, HMEAS_SEL_ACTIVE, 0},
        {HMEAS_BAND_52, 36, HMEAS_SEL_IBSS, 1},   {HMEAS_BAND_52, 52, HMEAS_SEL_IBSS, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "band " << r.band << " channel " << int(r.channel) << " selector "
                                        << r.selector);
        UCHAR valid = 0xEE;
        EXPECT_EQ(inFlow([&](CURRENT_FLOW* flow) {
                      return hMeasureUtilCheckValidChannel(fp_, flow, r.band, r.channel, r.selector, &valid);
                  }),
                  STATUS_SUCCESS);
        EXPECT_EQ(valid, r.valid);
    }
    // As a switch target: the valid list; a query the lower MAC fails (band 7) answers "not valid".
    struct Target {
        UCHAR channel;
        ULONG band;
        UCHAR valid;
    };
    for (const Target& t : std::vector<Target>{{100, HMEAS_BAND_52, 1}, {38, HMEAS_BAND_52, 0}, {36, 7, 0}}) {
        UCHAR valid = 0xEE;
        EXPECT_EQ(inFlow([&](CURRENT_FLOW* flow) {
                      return hMeasureUtilCheckChannelForSwitch(fp_, flow, t.channel, t.band, &valid);
                  }),
                  STATUS_SUCCESS)
            << int(t.channel);
        EXPECT_EQ(valid, t.valid) << int(t.channel) << " band " << t.band;
    }
}

// The 40 MHz word of a control channel: valid with its extension where the
// word's fourth byte allows it (1 above, 3 below, 4 either side).
TEST_F(TghServiceTest, FortyMhzWordAgainstTheSecondaryOffset) {
    MIB_CH_TBL* table = fpGetMib(ctx_->lowerMac)->chTbl;
    struct Row {
        UCHAR flags, position, offset, valid;
    };
    for (const Row& r : {Row{1, 1, 1, 1}, Row{1, 1, 3, 0}, Row{1, 3, 1, 0}, Row{1, 3, 3, 1}, Row{1, 4, 1, 1},
                         Row{1, 4, 3, 1}, Row{0, 4, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << "flags " << int(r.flags) << " position " << int(r.position) << " offset "
                                        << int(r.offset));
        MSPCTRM_EEPROM_INFO word{r.flags, 15, 0, r.position};
        ASSERT_EQ(mibChTlbSetChannelEepromInfoFat(table, HMEAS_BAND_52, 36, &word), STATUS_SUCCESS);
        UCHAR valid = 0xEE;
        EXPECT_EQ(inFlow([&](CURRENT_FLOW* flow) {
                      return hMeasureUtilCheckValidFatChannel(fp_, flow, HMEAS_BAND_52, 36, r.offset, &valid);
                  }),
                  STATUS_SUCCESS);
        EXPECT_EQ(valid, r.valid);
    }
}

// Owner: the creator's element, map and quiet element, the beacons' countdowns;
// member: the owner's leaving, radar (a basic report with the radar bit on
// the IBSS's channel, nothing else), the switch time-out's taking of the role.
TEST_F(TghServiceTest, IbssDfsRoles) {
    auto* c = reinterpret_cast<TGH_CONTEXT*>(fpGetServiceByName(fp_, TGH_SERVICE_NAME));
    ASSERT_NE(c, nullptr);
    UCHAR own[6] = {};
    host_.query(OID_DOT11_CURRENT_ADDRESS, own, sizeof own);
    HMAC_BSS_ENTRY entry{};
    entry.channel = 36;
    entry.mode = HMAC_BSS_MODE_IBSS;
    c->TGhFtrFlags |= TGH_FTR_IBSS_CREATOR_QUIET;
    ASSERT_EQ(inFlow([&](CURRENT_FLOW* flow) { return hTGhIbssCreate(c, flow, &entry); }), STATUS_SUCCESS);
    IBSS_DFS_RECORD& r = c->ibss;
    EXPECT_EQ(r.state, IBSS_DFS_STATE_OWNER);
    EXPECT_EQ(r.dfsAdvertised, 0) << "36 needs no DFS on this adapter";
    EXPECT_EQ(std::memcmp(r.dfsElement + 2, own, 6), 0);
    // The IBSS channels of 5 GHz (flag 0x02): 36 to 48 and 149 to 165, each unmeasured.
    const std::vector<UCHAR> channels{36, 40, 44, 48, 149, 153, 157, 161, 165};
    EXPECT_EQ(r.dfsElement[0], 41);
    ASSERT_EQ(r.dfsElement[1], 2 * channels.size() + 7);
    for (size_t i = 0; i < channels.size(); ++i) {
        EXPECT_EQ(r.dfsElement[IBSS_DFS_HEAD + 2 * i], channels[i]);
        EXPECT_EQ(r.dfsElement[IBSS_DFS_HEAD + 2 * i + 1], 0x10);
    }
    ASSERT_EQ(r.quietCount, 1u);
    EXPECT_EQ(r.quiet[0].count, 10);
    // Per beacon: quiet 10 down to 1 then 10 again; the switch element 5 down to 1 then gone.
    TGH_SWITCH_ELEMENT sw{};
    prvhTGhIbssCreateChannelSwitchIe(c, &sw);
    EXPECT_EQ(sw.id, TGH_IE_CHANNEL_SWITCH);
    EXPECT_EQ(sw.count, 5);
    std::vector<int> quiet, counts;
    for (int i = 0; i < 10; ++i) {
        UCHAR refresh = 0;
        ASSERT_EQ(hTGhIbssBeaconTxStatus(c, 0, &refresh), STATUS_SUCCESS);
        EXPECT_EQ(refresh, 1);
        quiet.push_back(r.quiet[0].count);
        counts.push_back(r.switchActive ? r.switchElement.count : 0);
    }
    EXPECT_EQ(quiet, (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 10}));
    EXPECT_EQ(counts, (std::vector<int>{4, 3, 2, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.switchElement.id, 0);

    // Member of a peer's IBSS; the owner leaves: the role is taken, the
    // owner again after three beacons sent.
    ASSERT_EQ(inFlow([&](CURRENT_FLOW* flow) { return hTGhIbssJoin(c, flow, &entry); }), STATUS_SUCCESS);
    EXPECT_EQ(r.state, IBSS_DFS_STATE_MEMBER);
    const UCHAR owner[6] = {0x02, 0xAA, 0, 0, 0, 1};
    std::memcpy(r.dfsElement + 2, owner, 6);
    UCHAR refresh = 0;
    const UCHAR other[6] = {0x02, 0xAA, 0, 0, 0, 2};
    hTGhIbssStationTableChanged(c, other, 1, &refresh);
    EXPECT_EQ(r.state, IBSS_DFS_STATE_MEMBER);
    hTGhIbssStationTableChanged(c, owner, 1, &refresh);
    EXPECT_EQ(r.state, IBSS_DFS_STATE_OWNER_TAKEN);
    EXPECT_EQ(refresh, 1);
    EXPECT_EQ(std::memcmp(r.dfsElement + 2, own, 6), 0);
    for (int i = 0; i < 2; ++i) hTGhIbssBeaconTxStatus(c, 1, &refresh);
    EXPECT_EQ(r.state, IBSS_DFS_STATE_OWNER_TAKEN);
    hTGhIbssBeaconTxStatus(c, 1, &refresh);
    EXPECT_EQ(r.state, IBSS_DFS_STATE_OWNER);

    // Radar reports from a peer, as a member: only the basic one with the
    // radar bit on the IBSS's channel counts.
    r.state = IBSS_DFS_STATE_MEMBER;
    struct Row {
        const char* what;
        UCHAR type, channel, map;
        bool radar;
    };
    for (const Row& row : {Row{"basic without radar", 0, 36, 0x00, false}, Row{"CCA of 8", 1, 36, 0x08, false},
                           Row{"basic, radar on 40", 0, 40, 0x08, false}, Row{"basic, radar", 0, 36, 0x08, true}}) {
        SCOPED_TRACE(row.what);
        r.state = IBSS_DFS_STATE_MEMBER;
        UCHAR body[20] = {0, 1, 5, 39, 15, 1, 0, row.type, row.channel};
        body[19] = row.map;
        UCHAR header[24] = {0xD0};
        std::memcpy(header + 4, own, 6);
        HMAC_RX_INDICATION indication{};
        indication.phyInfo.channel = 36;
        const MGMT_ACTION_RX_RECORD frame{&indication, header, body, sizeof body};
        inFlow([&](CURRENT_FLOW* flow) { return hTGhParseActionFrame(c, flow, &frame, &entry); });
        EXPECT_EQ(r.state, row.radar ? IBSS_DFS_STATE_RADAR_WAIT : IBSS_DFS_STATE_MEMBER);
    }
    // No switch from the owner within its time: the role by time-out, which
    // three beacons sent do not undo.
    hTGhIbssChanSwitchTimeout(c, &refresh);
    EXPECT_EQ(r.state, IBSS_DFS_STATE_OWNER_TAKEN);
    for (int i = 0; i < 3; ++i) hTGhIbssBeaconTxStatus(c, 1, &refresh);
    EXPECT_EQ(r.state, IBSS_DFS_STATE_OWNER_TAKEN);
}

}  // namespace
