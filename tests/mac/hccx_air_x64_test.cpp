// The CCX services through the whole driver, joined to an access point on the
// air that speaks CCX: the association request's CCX elements (as tshark
// decodes them), the AP's IAPP radio measurement requests with the reports
// the AP decodes and checks against what it asked, and its link tests.
#include <gtest/gtest.h>

#include <algorithm>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/iappspoofer.h"
#include "hmac/hmacal/hmacevents.h"
#include "host/vowevents.h"
#include "sim/registry.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "sim/datapath.h"
#include "support/air_host_fixture.h"
#include "support/tshark.h"

namespace {

using CcxAirMac = std::array<uint8_t, 6>;
using CcxAirKind = air::ApConfig::Event::Kind;
using CcxAirRequest = air::ApConfig::Event::CcxRequest;
using CcxAirRecord = air::AccessPoint::IappRecord;
constexpr uint8_t kCcxAirChannel = 1;

class CcxAirTest : public AirHostTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        start_air("wvx_ccx_");
        // The operating system gives each received list back to the miniport.
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG f) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, f);
        });
        config_.name = "rm-1";
        config_.ssid = "wavrex-ccx";
        config_.channel = kCcxAirChannel;
        config_.ccx_version = 4;
        config_.ccx_keep_alive = 10;
        config_.ccx_cell_power = 14;
        config_.ccx_radio_management = 0;
    }
    CcxAirMac me() const { return adapter_->firmware().rxon->node; }
    // A time-line event of the AP played now to this station; the records it logged since.
    std::vector<CcxAirRecord> play(air::ApConfig::Event e, uint64_t runMs = 300) {
        const size_t from = ap_->iapp_log().size();
        e.station = me();
        ap_->play(e);
        host_.run(runMs);
        return {ap_->iapp_log().begin() + static_cast<long>(from), ap_->iapp_log().end()};
    }
    static air::ApConfig::Event measure(std::vector<CcxAirRequest> requests, uint8_t delay = 1) {
        air::ApConfig::Event e;
        e.kind = CcxAirKind::CcxMeasure;
        e.ccx.requests = std::move(requests);
        e.ccx.delay = delay;
        return e;
    }
    static std::vector<CcxAirRecord::Measurement> reports(const std::vector<CcxAirRecord>& log) {
        std::vector<CcxAirRecord::Measurement> v;
        for (const CcxAirRecord& r : log) {
            EXPECT_TRUE(r.problem.empty()) << r.problem;
            if (r.measurement) v.push_back(*r.measurement);
        }
        return v;
    }
};

TEST_F(CcxAirTest, AssociationOffersTheCcxElements) {
    ASSERT_TRUE(connect());
    ASSERT_EQ(ap_->state(me()), air::AccessPoint::State::Associated);
    // The association request as the adapter sent it: version 4, and the radio
    // management capability to an AP that has it.
    const dev::Adapter::Frame* request = nullptr;
    for (const auto& f : adapter_->frame_log())
        if (f.frame.size() > 24 && f.frame[0] == 0x00) request = &f;
    ASSERT_NE(request, nullptr);
    const std::vector<uint8_t>& b = request->frame;
    const auto has = [&](std::vector<uint8_t> e) { return std::search(b.begin(), b.end(), e.begin(), e.end()) != b.end(); };
    EXPECT_TRUE(has({221, 5, 0x00, 0x40, 0x96, 0x03, 0x04}));
    EXPECT_TRUE(has({221, 6, 0x00, 0x40, 0x96, 0x01, 0x01, 0x00}));
    // The AP's cell power (14 dBm) caps the channel's power; the other channels keep theirs.
    MIB* lower = fpGetMib(ctx_->lowerMac);
    auto power = [&](ULONG channel) {
        return mspctrmPrvHead(&lower->chTbl->bands[0][channel].current)->currentPower;
    };
    EXPECT_EQ(power(kCcxAirChannel), 14);
    EXPECT_GT(power(11), 14);
    flush();
    REQUIRE_TSHARK();
    const auto rows = tshark::fields(pcap_, {"wlan.tag.oui"}, "-Y wlan.fc.type_subtype==0");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0][0].find("16534"), std::string::npos) << rows[0][0];  // 00:40:96
}

TEST_F(CcxAirTest, RadioMeasurementRequestsAnsweredAsTheApAsked) {
    ASSERT_TRUE(connect());
    struct Row {
        const char* name;
        std::vector<CcxAirRequest> requests;
        uint8_t mode, type;
        size_t length;  // of the report frame, 0: not checked
    };
    const std::vector<Row> rows = {
        {"off channel for 510 TU: refused", {{21, 0, 1, 6, 0, 510}}, 0x04, 1, 34},
        {"type 9: one 34-byte report", {{22, 0, 9, kCcxAirChannel, 0, 50}}, 0x02, 9, 34},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto got = reports(play(measure(r.requests)));
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].elements.size(), 1u);
        EXPECT_EQ(got[0].elements[0].token, r.requests[0].token);
        EXPECT_EQ(got[0].elements[0].mode, r.mode);
        EXPECT_EQ(got[0].elements[0].type, r.type);
        EXPECT_TRUE(got[0].elements[0].body.empty());
        if (r.length != 0) {
            EXPECT_EQ(got[0].length, r.length);
        }
    }
    // On its own channel: measured by the adapter, reported with the measured window.
    const auto load = reports(play(measure({{24, 0, 1, kCcxAirChannel, 0, 50}, {25, 1, 2, kCcxAirChannel, 0, 50}}), 800));
    ASSERT_EQ(load.size(), 1u);
    ASSERT_EQ(load[0].elements.size(), 2u);
    for (const CcxAirRecord::ReportElement& e : load[0].elements) {
        SCOPED_TRACE(e.type);
        EXPECT_EQ(e.mode, 0x01) << "two kinds in parallel";
        ASSERT_GE(e.body.size(), 4u);
        EXPECT_EQ(e.body[0], kCcxAirChannel);
        EXPECT_NEAR(e.body[2] | e.body[3] << 8, 50, 1) << "the measured duration (TU)";
    }
    EXPECT_EQ(load[0].elements[0].token, 24);
    EXPECT_EQ(load[0].elements[0].body.size(), 5u);
    EXPECT_EQ(load[0].elements[1].token, 25);
    ASSERT_EQ(load[0].elements[1].body.size(), 12u);
    unsigned density = 0;
    for (size_t i = 4; i < 12; ++i) density += load[0].elements[1].body[i];
    EXPECT_NEAR(density, 255, 8) << "the noise histogram's densities";
    // The beacon table: the AP itself among the BSSes, its beacon interval and capability.
    const auto table = reports(play(measure({{23, 0, 3, kCcxAirChannel, 2, 0}})));
    ASSERT_EQ(table.size(), 1u);
    bool found = false;
    for (const CcxAirRecord::ReportElement& e : table[0].elements) {
        EXPECT_EQ(e.token, 23);
        EXPECT_EQ(e.type, 3);
        if (e.body.size() < 28) continue;
        const CcxAirMac bssid{e.body[6], e.body[7], e.body[8], e.body[9], e.body[10], e.body[11]};
        if (bssid != config_.bssid) continue;
        found = true;
        EXPECT_EQ(e.body[0], kCcxAirChannel);
        EXPECT_EQ(e.body[24] | e.body[25] << 8, config_.beacon_interval);
        EXPECT_EQ(e.body[26] | e.body[27] << 8, air::capability_field(config_));
    }
    EXPECT_TRUE(found) << "the beacon table names the AP";
}

TEST_F(CcxAirTest, LinkTestsEchoedToTheAp) {
    ASSERT_TRUE(connect());
    for (uint16_t length : {100, 400, 2304}) {
        SCOPED_TRACE(length);
        air::ApConfig::Event e;
        e.kind = CcxAirKind::LinkTest;
        e.length = length;
        const auto log = play(e, 50);
        std::vector<CcxAirRecord::LinkTest> answers;
        for (const CcxAirRecord& r : log) {
            EXPECT_TRUE(r.problem.empty()) << r.problem;
            if (r.link_test) answers.push_back(*r.link_test);
        }
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].length, length);
    }
}

}  // namespace

namespace {

// Idle, the station keeps the association alive with a null data frame each
// period the AP's Aironet element names.
class CcxAirKeepAlive : public CcxAirTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(CcxAirKeepAlive, NullFramesEachPeriodWhileIdle) {
    config_.ccx_keep_alive = GetParam();
    ASSERT_TRUE(connect());
    const unsigned before = ap_->null_frames(me());
    constexpr unsigned kIdleS = 20;
    host_.run(kIdleS * 1000);
    const unsigned sent = ap_->null_frames(me()) - before;
    EXPECT_GE(sent, kIdleS / GetParam() - 1);
    EXPECT_LE(sent, kIdleS / GetParam() + 1);
    EXPECT_EQ(ap_->state(me()), air::AccessPoint::State::Associated);
}

INSTANTIATE_TEST_SUITE_P(Periods, CcxAirKeepAlive, ::testing::Values(uint8_t{5}, uint8_t{10}));

}  // namespace

namespace {

// The IAPP answers (subtype 0x81 of type 0x32 or 0x41) the adapter sent since frame `from`.
size_t ccxAirAnswersSent(const dev::Adapter& a, size_t from) {
    static constexpr uint8_t kSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
    size_t n = 0;
    const auto& log = a.frame_log();
    for (size_t i = from; i < log.size(); ++i) {
        const std::vector<uint8_t>& f = log[i].frame;
        if (f.size() < 24 + 12 || (f[0] & 0x0C) != 0x08) continue;
        const size_t h = (f[0] & 0x80) ? 26 : 24;
        if (f.size() < h + 12 || !std::equal(kSnap, kSnap + 8, f.begin() + static_cast<long>(h))) continue;
        n += (f[h + 10] == 0x32 || f[h + 10] == 0x41) && f[h + 11] == 0x81;
    }
    return n;
}

TEST_F(CcxAirTest, ASpoofingStationsRequestsGoUnanswered) {
    ASSERT_TRUE(connect());
    const air::Mac spoofer{0x02, 0x5B, 0x00, 0x00, 0x00, 0x66};
    air::IappSpoofer s(medium_, spoofer, {config_.channel, true}, -40);
    // A link test, and a measurement request the station would answer with a refusal at once.
    std::vector<uint8_t> linkTest(76, 0x5A);
    linkTest[0] = 0;
    linkTest[1] = 1;
    const std::vector<uint8_t> request = {0x01, 0x02, 1, 0, 38, 0, 8, 0, 31, 0, 0, 1, 6, 0, 0xFE, 0x01};
    const size_t from = adapter_->frame_log().size();
    s.send_iapp(me(), config_.bssid, air::AccessPoint::iapp(0x41, 0x01, me(), config_.bssid, linkTest));
    s.send_iapp(me(), config_.bssid, air::AccessPoint::iapp(0x32, 0x01, me(), config_.bssid, request));
    host_.run(300);
    EXPECT_EQ(s.sent(), 2u);
    EXPECT_EQ(ccxAirAnswersSent(*adapter_, from), 0u);
    // The same from the AP: both answered.
    air::ApConfig::Event e;
    e.kind = CcxAirKind::LinkTest;
    e.length = 100;
    play(e, 50);
    play(measure({{31, 0, 1, 6, 0, 510}}), 300);
    EXPECT_EQ(ccxAirAnswersSent(*adapter_, from), 2u);
}

}  // namespace

namespace {

// An SDK application's request measured by the adapter, its results one report.
TEST_F(CcxAirTest, SdkRequestMeasuredAndReported) {
    sim::registry_set_integer(sim::test_adapter_handle(), "CcxSdkActive", 1);
    sim::registry_set_integer(sim::test_adapter_handle(), "CCXv4SDKOverride", 0x2000);
    ASSERT_TRUE(connect());
    // {u16 count; entries {u16 token, u16 0, u32 type, u8 channel, u8 0, u16 duration}}.
    std::vector<uint8_t> b = {2, 0};
    for (const auto& [token, type] : {std::pair<uint8_t, uint8_t>{41, 1}, {42, 2}})
        b.insert(b.end(), {token, 0, 0, 0, type, 0, 0, 0, kCcxAirChannel, 0, 50, 0});
    ULONG done = 0, needed = 0;
    OID_REQUEST_BLOCK r{};
    r.oid = OID_ZELVO_CCX_SDK_RM_REQUEST;
    r.buffer = b.data();
    r.length = static_cast<ULONG>(b.size());
    r.bytesDone = &done;
    r.bytesNeeded = &needed;
    r.requestType = ZELVO_NDIS_SET;
    sim::clear_status_indications();
    ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_OID_ZELVO_CCX_SDK_RM_REQUEST, 0, &r, sizeof r), STATUS_SUCCESS);
    host_.run(800);
    std::vector<std::vector<uint8_t>> got;
    for (const auto& s : sim::status_indications()) {
        if (s.code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) continue;
        const auto c = host::vow_code(s.buffer);
        if (c && *c == ZELVO_EVENT_CCX_SDK_RM_REPORT) got.push_back(s.buffer);
    }
    ASSERT_EQ(got.size(), 1u);
    const std::vector<uint8_t>& f = got[0];
    const size_t at = PROPRIETARY_INDICATION_HEAD;
    ASSERT_EQ(f.size(), at + 2 + 16 + 24);
    EXPECT_EQ(f[at], 2);
    EXPECT_EQ(f[at + 2], 0) << "done";
    EXPECT_EQ(f[at + 2 + 4], 41);
    EXPECT_NEAR(f[at + 2 + 12] | f[at + 2 + 13] << 8, 50, 1) << "the measured duration";
    EXPECT_EQ(f[at + 18 + 4], 42);
    unsigned density = 0;
    for (size_t i = 0; i < 8; ++i) density += f[at + 18 + 14 + i];
    EXPECT_NEAR(density, 255, 8);
}

}  // namespace
