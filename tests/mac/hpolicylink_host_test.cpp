// Link monitoring in the whole driver: the 200-ms tick's signal, transmit
// rate and packet-error-rate triggers, the triggers of other services and
// roaming prevention, as the roaming machine is told of them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hcnct_fixture.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "host/wlanservice.h"
#include "mmac/mmacal/mmacordinals.h"
#include "standins.h"
#include "standins/hpolicyparts.h"
#include "wvx/ndisoid.h"

namespace {

constexpr ULONG kRssi = 1u << MATCHING_RSSI, kTxRate = 1u << MATCHING_ESTIMATED_TX_RATE,
                kPer = 1u << MATCHING_PACKET_ERROR_RATE, kQos = 1u << MATCHING_QOS;

class LinkMonitorTest : public cnct::CnctHostTest {
protected:
    MIB_BSS_KEY key_{};
    void SetUp() override {
        CnctHostTest::SetUp();
        hpolicystandin::reset();
        start(dev::Family::VLN84);
        host::WlanService os(host_);
        ASSERT_EQ(os.set_extsta(), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(beacon());
        host_.run(5);
        key_ = rxhost::key_of(spec_);
        const ULONG id = policy()->header.serviceIndex;
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_ROAM_TRIGGER_TIMER, id, hPolicyRoamTriggerTimerEvent);
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_SET_ROAMING_TRIGGER, id, hPolicySetRoamingTriggerEv);
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_REMOVE_ROAMING_TRIGGER, id, hPolicySetRoamingTriggerEv);
        policy()->perFirstSample = 1;
        policy()->perThreshold = 20;
        policy()->roamRssiThreshold = -72;
        policy()->minTxRateThresholdA = policy()->minTxRateThresholdB = policy()->minTxRateThresholdG = 0;
    }
    void TearDown() override {
        CnctHostTest::TearDown();
        hpolicystandin::reset();
        standins::reset();
    }
    POLICY_MANAGER_CONTEXT* policy() {
        return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HPOLICY_SERVICE_NAME));
    }
    MIB* mib() { return fpGetMib(ctx_->upperMac); }
    HMAC_BSS_ENTRY* active(bool on) {
        MIB_LOCK_SET set{};
        set.bssTbl = mib()->bssTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        if (on)
            mibBssTblSetActive(mib()->bssTbl, &key_);
        else
            mibBssTblUnSetActive(mib()->bssTbl);
        PVOID record = nullptr, field = nullptr;
        ULONG type = 0;
        if (mibBssTblGetByBssKey(mib()->bssTbl, &key_, &type, &record) != STATUS_SUCCESS ||
            mibBssTblGetFld(mib()->bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS)
            field = nullptr;
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
        if (e != nullptr) hPolicyMatchBlock(e)->values[MATCHING_ESTIMATED_TX_RATE] = 54;  // above every threshold
        return e;
    }
    void counters(ULONG tx, ULONG retries) {
        mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_TX_UNICAST_SUCCESS_COUNT, tx);
        mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_DOT11_RETRY_COUNT, retries);
    }
    // The roaming event a post told the machine, from the idle machine: a
    // trigger starts a refresh, its removal is ignored.
    ULONG told(ULONG id, PVOID data = nullptr, ULONG length = 0) {
        policy()->roamState = ROAM_STATE_IDLE;
        post(id, data, length);
        return policy()->roamState == ROAM_STATE_IDLE ? ULONG{ROAM_EVENT_REMOVE_ROAM_TRIGGER}
                                                      : ULONG{ROAM_EVENT_ROAM_TRIGGER};
    }
    ULONG tick() { return told(HMAC_EV_ROAM_TRIGGER_TIMER); }
};

TEST_F(LinkMonitorTest, NoActiveEntryNothingHappens) {
    active(false);
    policy()->activeRoamTriggers = kRssi | kQos;
    EXPECT_EQ(tick(), ULONG{ROAM_EVENT_REMOVE_ROAM_TRIGGER});  // the machine stays idle
    EXPECT_EQ(policy()->activeRoamTriggers, kRssi | kQos);
}

// The signal trigger: the threshold at or above the link's RSSI; the default
// trigger mask keeps the signal and silences transmit rate and error rate.
TEST_F(LinkMonitorTest, SignalTriggerAndTheDefaultMask) {
    HMAC_BSS_ENTRY* e = active(true);
    ASSERT_NE(e, nullptr);
    const ULONG defaultMask = policy()->roamTriggerMask;
    EXPECT_NE(defaultMask & kRssi, 0u);
    EXPECT_EQ(defaultMask & (kTxRate | kPer), 0u);
    struct Case {
        LONG rssi;
        ULONG event;
        ULONG triggers;
    };
    const Case cases[] = {{-71, ROAM_EVENT_REMOVE_ROAM_TRIGGER, 0},
                          {-72, ROAM_EVENT_ROAM_TRIGGER, kRssi},
                          {-80, ROAM_EVENT_ROAM_TRIGGER, kRssi},
                          {-50, ROAM_EVENT_REMOVE_ROAM_TRIGGER, 0}};
    for (const Case& k : cases) {
        e->linkRssi = k.rssi;
        EXPECT_EQ(tick(), k.event) << k.rssi;
        EXPECT_EQ(policy()->activeRoamTriggers, k.triggers) << k.rssi;
    }
    // A transmit rate below every threshold is masked off by default.
    policy()->minTxRateThresholdG = policy()->minTxRateThresholdB = 540;
    hPolicyMatchBlock(e)->values[MATCHING_ESTIMATED_TX_RATE] = 1;
    EXPECT_EQ(tick(), ULONG{ROAM_EVENT_REMOVE_ROAM_TRIGGER});
    policy()->roamTriggerMask = ~0u;
    EXPECT_EQ(tick(), ULONG{ROAM_EVENT_ROAM_TRIGGER});
    EXPECT_EQ(policy()->activeRoamTriggers, kTxRate);
    // A threshold capped by the best common rate: 54 Mbit/s is 540.
    EXPECT_EQ(prvhPolicyGetTxRateThreshold(policy(), e), 540u);
    policy()->minTxRateThresholdG = policy()->minTxRateThresholdB = 2000;
    EXPECT_EQ(prvhPolicyGetTxRateThreshold(policy(), e), 540u);
}

// The error rate: never on the first tick, 20 s intervals, at least 10
// frames; counters that went backwards start a new baseline.
TEST_F(LinkMonitorTest, PacketErrorRateIntervals) {
    active(true)->linkRssi = -40;
    policy()->roamTriggerMask = ~0u;
    counters(1000, 900);
    EXPECT_EQ(tick(), ULONG{ROAM_EVENT_REMOVE_ROAM_TRIGGER});  // the baseline only
    EXPECT_EQ(policy()->perBaselineTx, 1000u);
    struct Case {
        ULONG waitMs, tx, retries;
        ULONG triggers, per;
    };
    const Case cases[] = {
        {10000, 2000, 1900, 0, 0},       // within 20 s: not sampled
        {10100, 1100, 930, kPer, 30},    // 30 of 100 frames
        {20000, 1109, 939, 0, 100},      // 9 frames: no trigger whatever the rate
        {20000, 1109, 939, 0, 100},      // none sent: the baseline stays
        {20000, 5, 1, 0, 100},           // a statistics reset: a new baseline
        {20000, 105, 11, 0, 10},         // 10 of 100 from the new baseline
        {20000, 205, 41, kPer, 30},
    };
    for (const Case& k : cases) {
        host_.run(k.waitMs);
        counters(k.tx, k.retries);
        tick();
        EXPECT_EQ(policy()->activeRoamTriggers & kPer, k.triggers) << k.tx;
        EXPECT_EQ(policy()->packetErrorRate, k.per) << k.tx;
    }
}

TEST_F(LinkMonitorTest, TriggersOfOtherServicesAndPrevention) {
    HMAC_BSS_ENTRY* e = active(true);
    e->linkRssi = -40;
    ULONG criterion = MATCHING_QOS;
    EXPECT_EQ(told(HMAC_EV_SET_ROAMING_TRIGGER, &criterion, sizeof criterion), ULONG{ROAM_EVENT_ROAM_TRIGGER});
    EXPECT_EQ(policy()->activeRoamTriggers, kQos);
    // It survives the tick unless the mask clears it.
    policy()->roamTriggerMask = ~0u;
    EXPECT_EQ(tick(), ULONG{ROAM_EVENT_ROAM_TRIGGER});
    policy()->roamTriggerMask = ~kQos;
    EXPECT_EQ(tick(), ULONG{ROAM_EVENT_REMOVE_ROAM_TRIGGER});
    criterion = MATCHING_QOS + 32;  // modulo 32
    post(HMAC_EV_SET_ROAMING_TRIGGER, &criterion, sizeof criterion);
    EXPECT_EQ(policy()->activeRoamTriggers, kQos);
    EXPECT_EQ(told(HMAC_EV_REMOVE_ROAMING_TRIGGER, &criterion, sizeof criterion),
              ULONG{ROAM_EVENT_REMOVE_ROAM_TRIGGER});
    EXPECT_EQ(policy()->activeRoamTriggers, 0u);
    // Another event id, and no active entry.
    FP_EVENT wrong{HMAC_EV_ROAMING_PREVENT, 0, &criterion, sizeof criterion, nullptr};
    EXPECT_EQ(hPolicySetRoamingTriggerEv(&policy()->header, nullptr, &wrong), NDIS_STATUS_INVALID_DATA);
    active(false);
    EXPECT_EQ(post(HMAC_EV_SET_ROAMING_TRIGGER, &criterion, sizeof criterion), STATUS_UNSUCCESSFUL);
    // Prevention counts up and down, never below 0.
    for (ULONG v : {1u, 1u, 0u}) post(HMAC_EV_ROAMING_PREVENT, &v, sizeof v);
    EXPECT_EQ(policy()->roamPreventCount, 1u);
    for (ULONG v : {0u, 0u}) post(HMAC_EV_ROAMING_PREVENT, &v, sizeof v);
    EXPECT_EQ(policy()->roamPreventCount, 0u);
}

}  // namespace
