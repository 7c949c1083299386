// The soft access point's host side through the NDIS 6 host: the maker's
// application by the tunnel, the operating system on port 1, the port-1
// indications decoded from their bytes.
#include "host/softapapp.h"
#include "support/pan_policy_fixture.h"

namespace panpol {
namespace {

// Runs a booted driver from its outer interfaces and checks both the policy's own state and the
// text decoded from what it indicates upward. Each test boots first, then notes the size of the
// shared indication log before the step of interest, so that indications(from) decodes only what
// came after that mark.
class SoftApAppTest : public PanPolicyFixture {};

TEST_F(SoftApAppTest, TheApplicationsNetworkAndTheOperatingSystemsConnectReachThePolicy) {
    boot();
    host::SoftApApp app(host_);
    EXPECT_EQ(app.interface_type(), 1u);
    EXPECT_EQ(host::SoftApApp(host_, 0).interface_type(), 0u);
    const host::SoftApApp::AppResult added = app.add_network("wavrex-pan");
    // The request's status and the application's result code are separate outcomes, so both are
    // checked.
    ASSERT_EQ(added.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(added.resultCode, 0u);
    EXPECT_EQ(app.band_channel(0, 11).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_PAN_CHANNEL), 11u);
    ASSERT_EQ(app.set_ssid("wavrex-pan"), NDIS_STATUS_SUCCESS);
    // The length bounds the copy, so the comparison doesn't rely on a terminator in ucSSID.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(policy()->desiredSsid.ucSSID), policy()->desiredSsid.uSSIDLength),
              "wavrex-pan");
    ASSERT_EQ(app.connect(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(state(), HPAN_POLICY_STATE_REQUEST_RF);
    // Marked after connect(), which keeps any indication logged up to then out of the count of one
    // below.
    const size_t from = sim::status_indications().size();
    EXPECT_EQ(app.scan(), NDIS_STATUS_SUCCESS);
    host_.run(50);
    const auto told = app.indications(from);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].text(), "scan confirm");
}

TEST_F(SoftApAppTest, TheDecodersReadTheIndicationsBytes) {
    boot();
    DOT11_SSID& s = policy()->desiredSsid;
    s = DOT11_SSID{};
    // Ten characters, without the terminator.
    s.uSSIDLength = 10;
    std::memcpy(s.ucSSID, "wavrex-pan", 10);
    const size_t from = sim::status_indications().size();
    ULONG r[4] = {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 0, 0, 0};
    post(HMAC_EV_INDICATE, r, sizeof r);
    // Only the status word changes from 0 to 1. Each post yields three texts in order,
    // association, connection and link, so the two posts give six; status 1 turns "PHY 2" into "no
    // PHY" and the link to disconnected.
    r[1] = 1;
    post(HMAC_EV_INDICATE, r, sizeof r);
    std::vector<std::string> texts;
    for (const auto& i : host::SoftApApp(host_).indications(from)) texts.push_back(i.text());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "association completion, status 0, SSID \"wavrex-pan\", beacon 22 bytes, PHY 2",
                         "connection completion, status 0", "link connected",
                         "association completion, status 1, SSID \"wavrex-pan\", beacon 22 bytes, no PHY",
                         "connection completion, status 1", "link disconnected"}));
}

}  // namespace
}  // namespace panpol
