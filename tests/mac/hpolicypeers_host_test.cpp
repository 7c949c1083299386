// Link monitoring on the whole driver: the peers of an independent network
// reach the connection status and the indication machine.
#include <gtest/gtest.h>

#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "hpolicy_fixture.h"

namespace {

class LinkHostTest : public hpolicytest::PolicyFixture {};

TEST_F(LinkHostTest, IndependentNetworkPeersComeAndGo) {
    boot();
    // Registered at an independent network's association success; the test's own here.
    fpRegisterEvent(ctx_->upperMac, HMAC_EV_STATION_TABLE_CHANGED, policy()->header.serviceIndex,
                    hPolicyStationTableChangedEvent);
    struct Case {
        ULONG removed;
        ULONG status;
        ULONG crad;
        size_t dataAt;  // where the event's data starts in the record
    };
    for (const Case& k : {Case{0, 0, CRAD_EVENT_STATION_TABLE_CHANGED_ADD, 0},
                          Case{1, 2, CRAD_EVENT_STATION_TABLE_CHANGED_REMOVE, 4}}) {
        UCHAR record[64] = {};
        for (size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<UCHAR>(i + 1);
        std::memcpy(record + 12, &k.removed, 4);
        mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_CONNECTION_STATUS, 0x55);
        hpolicystandin::cradEvents().clear();
        // As the lower MAC's status reaches the upper MAC: the record behind the indication.
        HMAC_STATUS_INDICATION ind{0x20030014, record, sizeof record};
        fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_STATION_TABLE_CHANGED, 0, &ind, sizeof ind);
        host_.run(5);
        EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), k.status);
        ASSERT_EQ(hpolicystandin::cradEvents().size(), 1u);
        const auto& r = hpolicystandin::cradEvents()[0];
        EXPECT_EQ(r.event, k.crad);
        ASSERT_FALSE(r.data.empty());
        EXPECT_EQ(r.data[0], record[k.dataAt]);
    }
    // A record too short to say which is refused, nothing changed.
    UCHAR shortRecord[12] = {};
    hpolicystandin::cradEvents().clear();
    mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_CONNECTION_STATUS, 0x55);
    HMAC_STATUS_INDICATION ind{0x20030014, shortRecord, sizeof shortRecord};
    fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_STATION_TABLE_CHANGED, 0, &ind, sizeof ind);
    host_.run(5);
    EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), 0x55u);
    EXPECT_TRUE(hpolicystandin::cradEvents().empty());
}

}  // namespace
