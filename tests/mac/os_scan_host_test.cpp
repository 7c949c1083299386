// The operating system's view of a scan on the whole driver, with the
// simulator's embedded access points on the air: each network with its
// fields as the OS reads them from the BSS list, none the adapter cannot
// hear (an unsupported channel, below the sensitivity), the hidden network
// nameless unless the scan names it.
#include <gtest/gtest.h>

#include <memory>

#include "air/accesspoint.h"
#include "air/medium.h"
#include "host/wlanservice.h"
#include "support/driver_test.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"

namespace {

class OsScanTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        sim::set_miniport_host(&host_);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        adapter_->attach_air(&medium_);
        aps_ = apfile::default_aps();
        air::ApConfig far = aps_[1];
        far.name = "far";
        far.bssid[5] = 0x10;
        far.ssid = "far-away";
        far.dbm = -93;
        air::ApConfig ch14 = aps_[0];
        ch14.name = "ch14";
        ch14.bssid[5] = 0x11;
        ch14.channel = 14;
        air::ApConfig ch184 = aps_[4];
        ch184.name = "ch184";
        ch184.bssid[5] = 0x12;
        ch184.channel = 184;
        for (const air::ApConfig& c : aps_) start(c);
        for (const air::ApConfig& c : {far, ch14, ch184}) start(c);
        ASSERT_NE(rxhost::start(host_, *adapter_), nullptr);
    }
    void TearDown() override {
        for (auto& ap : on_air_) ap->stop();
        host_.halt();
        host_.unload();
        adapter_->attach_air(nullptr);
        adapter_.reset();
        DriverTest::TearDown();
    }
    void start(const air::ApConfig& c) {
        on_air_.push_back(std::make_unique<air::AccessPoint>(medium_, c));
        on_air_.back()->start();
    }
    // A scan and the list it left; fails the test without a confirm.
    std::vector<host::BssInfo> scan(const std::vector<std::string>& ssids) {
        host::WlanService os(host_);
        EXPECT_EQ(os.set_extsta(), NDIS_STATUS_SUCCESS);
        const host::WlanService::Scan s = os.scan(ssids);
        EXPECT_EQ(s.request, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(s.confirmed);
        EXPECT_EQ(s.confirms, 1u);
        EXPECT_EQ(s.confirm, NDIS_STATUS_SUCCESS);
        const host::WlanService::List l = os.bss_list();
        EXPECT_EQ(l.status, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(l.list.ok) << l.list.error;
        return l.list.entries;
    }
    static const host::BssInfo* find(const std::vector<host::BssInfo>& list, const air::Mac& bssid) {
        for (const host::BssInfo& e : list)
            if (e.bssid == bssid) return &e;
        return nullptr;
    }

    air::Medium medium_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::vector<air::ApConfig> aps_;
    std::vector<std::unique_ptr<air::AccessPoint>> on_air_;
};

TEST_F(OsScanTest, EachAudibleNetworkWithItsFieldsAndNoOther) {
    const std::vector<host::BssInfo> list = scan({});
    const struct {
        host::Security security;
        const char* phy;
    } want[] = {
        {host::Security::Open, "b"},      {host::Security::Open, "g"},
        {host::Security::Wep, "g"},       {host::Security::Wpa2, "g/HT20"},
        {host::Security::Open, "a"},      {host::Security::Wpa2, "a/HT40"},
    };
    ASSERT_EQ(aps_.size(), std::size(want));
    for (size_t i = 0; i < aps_.size(); ++i) {
        const air::ApConfig& c = aps_[i];
        SCOPED_TRACE(c.name);
        const host::BssInfo* e = find(list, c.bssid);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ssid, c.hidden ? "" : c.ssid);
        EXPECT_EQ(e->channel, c.channel);
        EXPECT_EQ(e->mhz, c.band24 ? 2407u + 5 * c.channel : 5000u + 5 * c.channel);
        EXPECT_EQ(e->dsChannel, c.ds ? c.channel : -1);  // 5 GHz APs send no DS parameter set
        EXPECT_EQ(e->rssi, c.dbm);
        EXPECT_EQ(e->beaconPeriod, c.beacon_interval);
        EXPECT_EQ(e->bssType, dot11_BSS_type_infrastructure);
        EXPECT_EQ(e->security, want[i].security);
        EXPECT_EQ(e->phy(), want[i].phy);
    }
    EXPECT_EQ(list.size(), aps_.size());  // not the far one, nor those on channels 14 and 184
}

TEST_F(OsScanTest, TheHiddenNetworkByNameWhenTheScanNamesIt) {
    const air::ApConfig& hidden = aps_[5];
    ASSERT_TRUE(hidden.hidden);
    const std::vector<host::BssInfo> list = scan({hidden.ssid});
    const host::BssInfo* e = find(list, hidden.bssid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ssid, hidden.ssid);
}

// On this family the BSS table files a frame carrying a DS parameter set
// under the 2.4 GHz band, whatever band it came on: the entry still gets the
// frame's signal level.
TEST_F(OsScanTest, AFiveGigahertzNetworkSendingADsElementKeepsItsLevel) {
    air::ApConfig c = aps_[4];
    c.name = "ds-5g";
    c.bssid[5] = 0x13;
    c.ssid = "wavrex-5g-ds";
    c.channel = 40;
    c.ds = true;
    c.dbm = -64;
    start(c);
    const std::vector<host::BssInfo> list = scan({});
    const host::BssInfo* e = find(list, c.bssid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dsChannel, 40);
    EXPECT_EQ(e->rssi, -64);
}

}  // namespace
