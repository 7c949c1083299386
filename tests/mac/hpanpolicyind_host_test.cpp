// The PAN port's indications in bytes, as the operating system gets them on
// port 1 through the NDIS 6 edge.
#include <string>

#include "support/pan_policy_fixture.h"
#include "wvx/dot11status.h"

namespace panpol {
namespace {

// Each test posts HMAC_EV_INDICATE requests, or lets a disconnect produce them, and then reads
// from told() what arrived at the operating system. codes() checks the order, and at() and byte
// ranges check the contents of each buffer. The offsets are written out as numbers on purpose:
// they pin the layout the OS reads, so a changed structure shows up here.
class PanIndicationTest : public PanPolicyFixture {
protected:
    // The request is always four words, the code first and p0 second. What p0 means depends on the
    // code: a status for a completion, the link state, or the policy's reason for a
    // disassociation.
    void request(ULONG code, ULONG p0 = 0) {
        ULONG r[4] = {code, p0, 0, 0};
        post(HMAC_EV_INDICATE, r, sizeof r);
    }
    void ssid(const std::string& name) {
        DOT11_SSID& s = policy()->desiredSsid;
        // Clears the whole structure first, so no characters of a longer former name remain behind
        // a shorter one. The name must fit the 32 octets of an SSID, since the copy does not
        // check.
        s = DOT11_SSID{};
        s.uSSIDLength = static_cast<ULONG>(name.size());
        std::memcpy(s.ucSSID, name.data(), name.size());
    }
    std::vector<ULONG> codes() const {
        std::vector<ULONG> v;
        // Status codes are signed on the OS side; the cast lets them compare with the ULONG lists.
        for (const auto& i : told()) v.push_back(static_cast<ULONG>(i.code));
        return v;
    }
    static ULONG at(const Bytes& b, size_t offset) { return word(b, offset); }
};

TEST_F(PanIndicationTest, AConnectionCompletionCarriesTheNetworksBeaconAndPhy) {
    boot();
    ssid("wavrex-pan1");  // 11 octets
    request(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 0);
    auto t = told();
    // One request becomes three indications, and the order is part of the check: the association
    // completes first, then the connection, then the link comes up.
    ASSERT_EQ(codes(), (std::vector<ULONG>{NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                                           NDIS_STATUS_DOT11_CONNECTION_COMPLETION, NDIS_STATUS_LINK_STATE}));
    const Bytes& a = t[0].buffer;
    // 88 bytes of fixed part, 23 of beacon elements and 4 for one PHY entry make 115.
    ASSERT_EQ(a.size(), 115u);
    // The size in the header is that of the fixed part, 88, and not the 115 bytes of the whole
    // buffer.
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), (Bytes{0x80, 1, 88, 0}));
    EXPECT_EQ(Bytes(a.begin() + 4, a.begin() + 10), Bytes(policy()->panAddress, policy()->panAddress + 6));
    EXPECT_EQ(at(a, 12), 0u);  // status
    EXPECT_EQ(at(a, 36), 88u);  // beacon offset
    // Each element has two bytes of id and length in front: 2 + 11 for the SSID and 2 + 8 for the
    // rates.
    EXPECT_EQ(at(a, 40), 23u);  // SSID element 13, rates element 10
    EXPECT_EQ(Bytes(a.begin() + 88, a.begin() + 101),
              (Bytes{0, 11, 'w', 'a', 'v', 'r', 'e', 'x', '-', 'p', 'a', 'n', '1'}));
    EXPECT_EQ(Bytes(a.begin() + 101, a.begin() + 111), (Bytes{1, 8, 0x02, 0x04, 0x0B, 0x16, 0x0C, 0x12, 0x18, 0x24}));
    EXPECT_EQ(at(a, 52), 1u);  // open system
    // The PHY list follows the beacon elements directly, at 88 + 23 = 111, and is 4 bytes long.
    EXPECT_EQ(at(a, 64), 111u);
    EXPECT_EQ(at(a, 68), 4u);
    EXPECT_EQ(at(a, 111), 2u);
    EXPECT_EQ(a[73], 1);       // port authorized
    EXPECT_EQ(at(a, 76), 2u);  // DS information
    EXPECT_EQ(t[1].buffer, (Bytes{0x80, 1, 8, 0, 0, 0, 0, 0}));
    ASSERT_EQ(t[2].buffer.size(), 40u);
    EXPECT_EQ(at(t[2].buffer, 4), 1u);  // connected
    EXPECT_EQ(at(t[2].buffer, 8), 1u);  // full duplex
    EXPECT_EQ(at(t[2].buffer, 36), 3u);
}

TEST_F(PanIndicationTest, AFailedConnectionCarriesNoPhyList) {
    boot();
    ssid("wavrex-pan1");
    request(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 1);
    auto t = told();
    ASSERT_EQ(t.size(), 3u);
    const Bytes& a = t[0].buffer;
    // The elements stay and only the 4-byte PHY entry is gone, 115 - 4 = 111. Its offset and
    // length must then both be zero rather than point at the end of the buffer.
    ASSERT_EQ(a.size(), 111u);
    EXPECT_EQ(at(a, 12), 1u);
    EXPECT_EQ(at(a, 64), 0u);
    EXPECT_EQ(at(a, 68), 0u);
    EXPECT_EQ(at(t[1].buffer, 4), 1u);
    EXPECT_EQ(at(t[2].buffer, 4), 2u);  // disconnected
}

TEST_F(PanIndicationTest, StartsStopsAndTheOwnCodes) {
    boot();
    ssid("wavrex-pan");
    request(NDIS_STATUS_DOT11_CONNECTION_START);
    request(NDIS_STATUS_LINK_STATE, 2);
    request(NDIS_STATUS_DOT11_DISASSOCIATION, HPAN_POLICY_DISASSOC_REQUESTED);
    request(NDIS_STATUS_DOT11_DISASSOCIATION, HPAN_POLICY_DISASSOC_SUSPEND);
    request(NDIS_STATUS_DOT11_DISASSOCIATION, HPAN_POLICY_DISASSOC_RADIO_OFF);
    request(HPAN_POLICY_IND_TEMPORAL_DISCONNECT);
    request(HPAN_POLICY_IND_REACTIVATED);
    request(NDIS_STATUS_DOT11_LINK_QUALITY);
    auto t = told();
    // The own codes 99 and 100 and the link quality reach no OS.
    ASSERT_EQ(codes(), (std::vector<ULONG>{NDIS_STATUS_DOT11_CONNECTION_START, NDIS_STATUS_DOT11_ASSOCIATION_START,
                                           NDIS_STATUS_LINK_STATE, NDIS_STATUS_DOT11_DISASSOCIATION,
                                           NDIS_STATUS_DOT11_DISASSOCIATION, NDIS_STATUS_DOT11_DISASSOCIATION}));
    ASSERT_EQ(t[0].buffer.size(), 52u);
    EXPECT_EQ(at(t[0].buffer, 4), 1u);  // infrastructure
    Bytes start(52, 0);
    start[0] = 0x80;
    start[1] = 1;
    start[2] = 52;
    start[4] = 1;
    // Comparing the complete buffer also proves that every byte outside the header and the BSS
    // type is zero.
    EXPECT_EQ(t[0].buffer, start);
    const Bytes& s = t[1].buffer;
    ASSERT_EQ(s.size(), 56u);
    EXPECT_EQ(Bytes(s.begin() + 4, s.begin() + 10), Bytes(policy()->panAddress, policy()->panAddress + 6));
    EXPECT_EQ(at(s, 12), 10u);
    EXPECT_EQ(std::string(s.begin() + 16, s.begin() + 26), "wavrex-pan");
    ASSERT_EQ(t[2].buffer.size(), 40u);
    EXPECT_EQ(at(t[2].buffer, 4), 2u);
    for (size_t i = 3; i < 6; ++i) {
        ASSERT_EQ(t[i].buffer.size(), 24u);
        EXPECT_EQ(Bytes(t[i].buffer.begin() + 4, t[i].buffer.begin() + 10),
                  Bytes(policy()->panAddress, policy()->panAddress + 6));
    }
    // The policy's three reasons shrink to two values for the OS: its own request is 7, while
    // suspend and radio off both arrive as 0.
    EXPECT_EQ(at(t[3].buffer, 12), 7u);  // disconnected by the OS
    EXPECT_EQ(at(t[4].buffer, 12), 0u);
    EXPECT_EQ(at(t[5].buffer, 12), 0u);
}

// The whole road: the OS's disconnect while the access point runs ends in link
// state disconnected and a disassociation with reason 7.
TEST_F(PanIndicationTest, TheOperatingSystemsDisconnectIsIndicatedWithReason7) {
    boot();
    record("wavrex-pan", 6, true);
    hPanPolicySetStateEx(policy(), nullptr, HPAN_POLICY_STATE_ACTIVATED, __func__);
    // Marks the access point as running; the stop has to bring this back to 0, which is checked at
    // the end.
    setOrdinal(MIB_ORD_PAN_EXTSTA_STATE, 1);
    ASSERT_EQ(disconnect(), STATUS_SUCCESS);
    EXPECT_EQ(state(), HPAN_POLICY_STATE_DEACTIVATION);
    // The test plays the connection service here. Without this event the policy stays in
    // DEACTIVATION and the OS hears nothing of the stop.
    post(HMAC_EV_PAN_DEACTIVATION_DONE);
    EXPECT_EQ(state(), HPAN_POLICY_STATE_IDLE);
    auto t = told();
    ASSERT_EQ(codes(), (std::vector<ULONG>{NDIS_STATUS_LINK_STATE, NDIS_STATUS_DOT11_DISASSOCIATION}));
    EXPECT_EQ(at(t[0].buffer, 4), 2u);
    EXPECT_EQ(at(t[1].buffer, 12), 7u);
    EXPECT_EQ(ordinal(MIB_ORD_PAN_EXTSTA_STATE), 0u);
    // The reason indicated to the OS is also what remains as the connection status.
    EXPECT_EQ(ordinal(MIB_ORD_PAN_CONNECTION_STATUS), 7u);
}

}  // namespace
}  // namespace panpol
