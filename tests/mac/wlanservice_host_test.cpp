// The operating system's WLAN service on the whole driver: the BSS list read
// as a method request, again with the bytes the driver says it needs, and
// decoded into what the OS shows of the networks the driver heard.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "hmac/hmacal/hmacevents.h"
#include "host/wlanservice.h"
#include "support/host_fixture.h"
#include "sim/registry.h"

namespace {

class WlanServiceHostTest : public HostedDriverTest {
protected:
    // The list's other BSSs are heard while associated: the receive filter's
    // beacons bit, which the driver sets with ForceBcnAware.
    void configure() override { sim::registry_set_integer(sim::test_adapter_handle(), "ForceBcnAware", 1); }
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


namespace {

// What reached the upper MAC's connection events: the OID and its bytes.
struct Reached {
    ULONG oid;
    std::vector<uint8_t> bytes;
};
std::vector<Reached> g_reached;
NDIS_STATUS g_refusal = NDIS_STATUS_SUCCESS;  // the unicast cipher set's answer

NTSTATUS RecordOid(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return STATUS_SUCCESS;
    OID_REQUEST_BLOCK b;
    std::memcpy(&b, e->payload, sizeof b);
    const auto* p = static_cast<const uint8_t*>(b.buffer);
    g_reached.push_back({b.oid, p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + b.length)});
    return b.oid == OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM ? g_refusal : STATUS_SUCCESS;
}

// The connection's sets reach the driver in the system's order with the
// encoder's bytes, each named on the host's time line with its answer; the
// first refused one ends them.
TEST_F(WlanServiceHostTest, AConnectionsSetsGoInOrderUntilOneIsRefused) {
    for (ULONG e : {HMAC_EV_OID_DOT11_DESIRED_BSS_TYPE, HMAC_EV_OID_DOT11_DESIRED_SSID_LIST,
                    HMAC_EV_OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
                    HMAC_EV_OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
                    HMAC_EV_OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, HMAC_EV_OID_DOT11_DESIRED_BSSID_LIST,
                    HMAC_EV_OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, HMAC_EV_OID_DOT11_CONNECT_REQUEST,
                    HMAC_EV_OID_DOT11_DISCONNECT_REQUEST})
        fpRegisterEvent(ctx_->upperMac, e, HMAC_NUM_SERVICES, RecordOid);
    host::WlanService os(host_);
    ASSERT_EQ(os.set_extsta(), NDIS_STATUS_SUCCESS);
    host::ConnectRequest r;
    r.ssid = spec_.ssid;
    r.desiredBssids = std::vector<host::MacAddress>{spec_.bssid};
    r.excludedAddresses = std::vector<host::MacAddress>{};

    g_reached.clear();
    g_refusal = NDIS_STATUS_INVALID_DATA;
    const host::WlanService::Connection refused = os.connect(r);
    EXPECT_EQ(refused.status, NDIS_STATUS_INVALID_DATA);
    ASSERT_EQ(refused.steps.size(), 5u);  // the reset, then three sets and the refused one
    EXPECT_EQ(refused.steps.front().oid, OID_DOT11_RESET_REQUEST);
    EXPECT_EQ(refused.steps.front().status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(refused.steps.back().oid, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM);
    EXPECT_EQ(g_reached.size(), 4u) << "nothing after the refusal";

    g_reached.clear();
    g_refusal = NDIS_STATUS_SUCCESS;
    const size_t from = host_.timeline().size();
    const host::WlanService::Connection c = os.connect(r);
    EXPECT_EQ(os.disconnect(), NDIS_STATUS_SUCCESS);
    const std::vector<Reached> kWant = {
        {OID_DOT11_DESIRED_BSS_TYPE, host::WlanService::bss_type(dot11_BSS_type_infrastructure)},
        {OID_DOT11_DESIRED_SSID_LIST, host::WlanService::ssid_list({spec_.ssid})},
        {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, host::WlanService::algorithm_list({host::dot11::kAuthOpenSystem})},
        {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, host::WlanService::algorithm_list({host::dot11::kCipherNone})},
        {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, host::WlanService::algorithm_list({host::dot11::kCipherNone})},
        {OID_DOT11_DESIRED_BSSID_LIST, host::WlanService::address_list({spec_.bssid})},
        {OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, host::WlanService::address_list({})},
        {OID_DOT11_CONNECT_REQUEST, {}},
        {OID_DOT11_DISCONNECT_REQUEST, {}},
    };
    ASSERT_EQ(g_reached.size(), kWant.size());
    for (size_t i = 0; i < kWant.size(); ++i) {
        EXPECT_EQ(g_reached[i].oid, kWant[i].oid) << i;
        EXPECT_EQ(g_reached[i].bytes, kWant[i].bytes) << host::oid_name(kWant[i].oid);
    }
    ASSERT_EQ(c.steps.size(), 9u);
    EXPECT_EQ(c.status, NDIS_STATUS_SUCCESS);
    std::string line;
    for (size_t i = from; i < host_.timeline().size(); ++i) line += host_.timeline()[i].text + "\n";
    EXPECT_NE(line.find("OID set OID_DOT11_DESIRED_SSID_LIST (48 bytes)\nOID set OID_DOT11_DESIRED_SSID_LIST -> "
                        "NDIS_STATUS_SUCCESS"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("OID set OID_DOT11_CONNECT_REQUEST (0 bytes)"), std::string::npos);
    EXPECT_NE(line.find("OID set OID_DOT11_DISCONNECT_REQUEST -> NDIS_STATUS_SUCCESS"), std::string::npos);
}

}  // namespace
