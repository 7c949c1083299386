// The operating system's WLAN service on the whole driver: the BSS list read
// as a method request, again with the bytes the driver says it needs, and
// decoded into what the OS shows of the networks the driver heard.
#include <gtest/gtest.h>

#include "host/wlanservice.h"
#include "support/host_fixture.h"

namespace {

class WlanServiceHostTest : public HostedDriverTest {
protected:
    void beacon_on_air(const beacon::Spec& s, int8_t dbm) {
        dev::Adapter::AirRx rx;
        rx.frame = beacon::frame(s);
        rx.channel = s.channel;
        rx.dbm = dbm;
        ASSERT_TRUE(adapter_->air_receive(rx));
        host_.run(2);
    }
};

TEST_F(WlanServiceHostTest, TheBssListIsReadAgainWithTheBytesNeededAndDecoded) {
    host::WlanService os(host_);
    ASSERT_EQ(os.set_extsta(), NDIS_STATUS_SUCCESS);
    beacon::Spec a = spec_;
    beacon::Spec b = spec_;
    b.bssid[5] ^= 1;
    b.ssid = "second";
    b.capability |= host::kCapabilityPrivacy;
    beacon_on_air(a, -48);
    beacon_on_air(b, -61);

    const host::WlanService::List l = os.bss_list(16);
    ASSERT_EQ(l.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l.reads, 2u);  // the first 16 bytes hold the header only
    ASSERT_TRUE(l.list.ok) << l.list.error;
    ASSERT_GE(l.list.entries.size(), 2u);
    for (const beacon::Spec* s : {&a, &b}) {
        bool found = false;
        for (const host::BssInfo& e : l.list.entries) {
            if (e.bssid != s->bssid) continue;
            found = true;
            EXPECT_EQ(e.ssid, s->ssid);
            EXPECT_EQ(e.channel, s->channel);
            EXPECT_EQ(e.mhz, 2407u + 5 * s->channel);
            EXPECT_EQ(e.beaconPeriod, s->interval);
            EXPECT_EQ(e.security, s == &b ? host::Security::Wep : host::Security::Open);
        }
        EXPECT_TRUE(found) << s->ssid;
    }
}

}  // namespace

