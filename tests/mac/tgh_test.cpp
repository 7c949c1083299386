// The 802.11h service's checks: which spectrum-management action bodies it
// takes (the others are dropped or answered with the error bit), and the
// measurement services' channel checks against the lower MAC's channel table
// of an adapter's NVM (36 to 48 usable, 52 on passive with radar detection,
// 38 and 145 not usable at all).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "air/medium.h"
#include "hmac/hmacspectrum/hmeasureutil.h"
#include "hmac/hmactgh/hmactgh.h"
#include "support/driver_test.h"
#include "support/rx_host.h"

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

class TghChannelCheckTest : public DriverTest {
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

TEST_F(TghChannelCheckTest, ChannelListsOfTheLowerMac) {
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

}  // namespace
