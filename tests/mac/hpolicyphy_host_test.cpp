// The PHY manager on the whole driver: the POLICY_PHY machine and its
// indications, the software radio through OID_DOT11_NIC_POWER_STATE with the
// lower MAC's confirmation, the postponed radio-off while the management
// engine owns the adapter, the current PHY and the conversions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/utilphy.h"
#include "common/utilities/wlanstatus.h"
#include "engine/engine.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "hmac/hmacyrn/hmacyrn.h"
#include "host/wlanservice.h"
#include "hpolicy_fixture.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacrx/mmacrx.h"
#include "sim/oidpath.h"
#include "standins/hmacstandins.h"
#include "wvx/ndisoid.h"

namespace {

using ::testing::ElementsAre;
using cnct::Bytes;

class PhyHostTest : public hpolicytest::PolicyFixture {
protected:
    void boot(const std::vector<std::pair<const char*, uint32_t>>& registry = {},
              dev::Family family = dev::Family::VLN84) {
        PolicyFixture::boot(registry, family);
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_PHY_STATE_CHANGE_INDICATION, kRecorder, recorder);
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_SW_RF_KILL_STATE_CHANGE, kRecorder, recorder);
    }
    // The PHY-state indications posted since `from`: {hardware, software} each.
    std::vector<std::pair<UCHAR, UCHAR>> indications(size_t from = 0) const {
        std::vector<std::pair<UCHAR, UCHAR>> v;
        for (size_t i = from; i < seen.size(); ++i) {
            if (seen[i].id != HMAC_EV_PHY_STATE_CHANGE_INDICATION) continue;
            HMAC_PHY_STATE_BLOCK b{};
            EXPECT_EQ(seen[i].payload.size(), sizeof b);
            std::memcpy(&b, seen[i].payload.data(), sizeof b);
            EXPECT_EQ(b.phyId, POLICY_PHY_ID_ANY);
            EXPECT_EQ(b.header.Size, 12);
            v.push_back({b.hardwareState, b.softwareState});
        }
        return v;
    }
    NTSTATUS dispatch(ULONG event, ULONG* mask) {
        NTSTATUS result = STATUS_SUCCESS;
        step([&](CURRENT_FLOW* f) {
            result = hPolicySetPolicyPhyEvent(event, policy(), f, mask);
            return STATUS_SUCCESS;
        });
        return result;
    }
    NDIS_STATUS power(UCHAR on) { return host_.set(OID_DOT11_NIC_POWER_STATE, &on, 1); }
    UCHAR powerState() {
        UCHAR on = 0xEE;
        EXPECT_EQ(host_.query(OID_DOT11_NIC_POWER_STATE, &on, 1), NDIS_STATUS_SUCCESS);
        return on;
    }
    // The engine model on the link (its handshake, its operation parameters:
    // piping), asking for the radio (16: the host lets go, ownership 1) and
    // giving it back (18: the host regains the NIC and sets it up again).
    eng::Engine& engine() { return *adapter_->engine(); }
    void engineLink() {
        eng::Engine::Service s;
        s.on = true;
        s.op_params.assign(YRN_OP_PARAMS_LENGTH, 0);
        engine().serve(s);
        const UCHAR all = YRN_RESET_ALL;
        ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_YRN_RESET_2, 0, const_cast<UCHAR*>(&all), 1),
                  STATUS_SUCCESS);
        host_.run(3000);
        ASSERT_EQ(yrnState(), ULONG{YRN_STATE_PIPING_ENABLED});
    }
    ULONG yrnState() {
        auto* y = reinterpret_cast<HYRN_SERVICE*>(fpGetServiceByName(ctx_->upperMac, "HMAC_YrnService"));
        return hYrnCntrlGetState(y->control);
    }
    void engineTakesTheRadio() {
        engine().ask_for_radio();
        host_.run(100);
        ASSERT_EQ(yrnState(), ULONG{YRN_STATE_HOST_PASSIVE});
        ASSERT_EQ(lowerOrdinal(MIB_ORD_NIC_OWNERSHIP), 1u);
        engine().set_holds(true, eng::EngineHandover::Never);
    }
    void engineGivesItBack() { engine().release_radio(); }
    ULONG lowerOrdinal(ULONG n) {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->lowerMac)->ordTbl, n, &v);
        return v;
    }
};

// Every row of the machine: next state and how many PHYs it indicates (three
// PHYs enabled; the data names OFDM).
TEST_F(PhyHostTest, MachineTable) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    ASSERT_EQ(c->enabledPhyMask, POLICY_PHY_BITS_ALL);
    enum : ULONG {
        On = POLICY_PHY_EVENT_SW_RADIO_SET_ON,
        Off = POLICY_PHY_EVENT_SW_RADIO_SET_OFF,
        StOn = POLICY_PHY_EVENT_RADIO_STATE_ON,
        StOff = POLICY_PHY_EVENT_RADIO_STATE_OFF,
        Sw = POLICY_PHY_EVENT_RADIO_SWITCH,
        One = POLICY_PHY_EVENT_SINGLE_PHY_CHANGED,
        RIdle = POLICY_PHY_STATE_IDLE,
        ROn = POLICY_PHY_STATE_RADIO_ON,
        HOnSOff = POLICY_PHY_STATE_HW_ON_SW_OFF,
        HOffSOn = POLICY_PHY_STATE_HW_OFF_SW_ON,
        HOffSOff = POLICY_PHY_STATE_HW_OFF_SW_OFF,
        WOn = POLICY_PHY_STATE_WAIT_RADIO_ON,
        WHOnSOff = POLICY_PHY_STATE_HW_ON_SW_OFF_WAIT_RADIO_OFF,
        WHOffSOn = POLICY_PHY_STATE_HW_OFF_SW_ON_WAIT_RADIO_OFF,
        WHOffSOff = POLICY_PHY_STATE_HW_OFF_SW_OFF_WAIT_RADIO_OFF,
    };
    struct Case {
        ULONG state, event, next;
        size_t indicated;
        ULONG changedAfter;  // what is left to indicate
    };
    const Case cases[] = {
        {ROn, Off, WHOnSOff, 3, 0},        {ROn, Sw, WHOffSOn, 0, 0x70},      {ROn, One, ROn, 1, 0},
        {ROn, On, ROn, 0, 0},              {ROn, StOff, ROn, 0, 0},
        {HOnSOff, On, WOn, 0, 0x10},       {HOnSOff, Sw, HOffSOff, 3, 0},     {HOnSOff, One, HOnSOff, 1, 0},
        {HOffSOn, Off, HOffSOff, 1, 0},    {HOffSOn, Sw, WOn, 0, 0x70},       {HOffSOn, One, HOffSOn, 1, 0},
        {HOffSOff, On, HOffSOn, 1, 0},     {HOffSOff, Sw, HOnSOff, 3, 0},     {HOffSOff, One, HOffSOff, 1, 0},
        {WOn, Off, WHOnSOff, 0, 0x10},     {WOn, Sw, WHOffSOn, 0, 0x70},      {WOn, StOn, ROn, 0, 0},
        {WOn, One, WOn, 0, 0x10},          {WOn, StOff, WOn, 0, 0},
        {WHOnSOff, On, WOn, 0, 0x10},      {WHOnSOff, Sw, WHOffSOff, 0, 0x70}, {WHOnSOff, StOff, HOnSOff, 0, 0},
        {WHOnSOff, One, WHOnSOff, 0, 0x10},
        {WHOffSOn, Off, WHOffSOff, 0, 0x10}, {WHOffSOn, Sw, WOn, 0, 0x70},     {WHOffSOn, StOff, HOffSOn, 0, 0},
        {WHOffSOn, One, WHOffSOn, 0, 0x10},
        {WHOffSOff, On, WHOffSOn, 0, 0x10}, {WHOffSOff, Sw, WHOnSOff, 0, 0x70}, {WHOffSOff, StOff, HOffSOff, 0, 0},
        {WHOffSOff, One, WHOffSOff, 0, 0x10},
        // The reset rows, in every state; IDLE has only them.
        {RIdle, POLICY_PHY_EVENT_RESET_ON, ROn, 3, 0},
        {RIdle, Off, RIdle, 0, 0},
        {WOn, POLICY_PHY_EVENT_RESET_OFF, HOffSOff, 3, 0},
        {ROn, POLICY_PHY_EVENT_RESET_HW_OFF_SW_ON, HOffSOn, 3, 0},
        {WHOffSOff, POLICY_PHY_EVENT_RESET_HW_ON_SW_OFF, HOnSOff, 3, 0},
    };
    for (const Case& k : cases) {
        c->phyState = k.state;
        c->changedPhyMask = 0;
        ULONG mask = POLICY_PHY_BIT_OFDM;
        const size_t from = seen.size();
        EXPECT_EQ(dispatch(k.event, &mask), STATUS_SUCCESS) << k.state << "/" << k.event;
        EXPECT_EQ(c->phyState, k.next) << k.state << "/" << k.event;
        EXPECT_EQ(indications(from).size(), k.indicated) << k.state << "/" << k.event;
        EXPECT_EQ(c->changedPhyMask, k.changedAfter) << k.state << "/" << k.event;
    }
    // Changes that come while waiting are indicated together on the confirmation.
    c->phyState = WOn;
    c->changedPhyMask = 0;
    ULONG erp = POLICY_PHY_BIT_ERP, ofdm = POLICY_PHY_BIT_OFDM;
    dispatch(One, &erp);
    dispatch(One, &ofdm);
    size_t from = seen.size();
    dispatch(StOn, nullptr);
    EXPECT_EQ(indications(from).size(), 2u);
    // An event of 10 or more is refused; a failing action restores the state.
    EXPECT_EQ(dispatch(POLICY_PHY_EVENT_MAX, &ofdm), STATUS_UNSUCCESSFUL);
    c->phyState = ROn;
    EXPECT_EQ(dispatch(Off, nullptr), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(c->phyState, ULONG{ROn});
}

// The operating system's radio-off: one indication per enabled PHY at once,
// nothing more when the lower MAC confirms; the radio-on waits for the lower
// MAC's report before it indicates.
TEST_F(PhyHostTest, SoftwareRadioOffAndOn) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    ASSERT_EQ(c->phyState, ULONG{POLICY_PHY_STATE_RADIO_ON});
    ASSERT_EQ(c->swRadioPhyMask, POLICY_PHY_BITS_ALL);
    EXPECT_EQ(powerState(), 1);
    size_t from = seen.size();
    ASSERT_EQ(power(0), NDIS_STATUS_SUCCESS);
    host_.run(200);
    EXPECT_EQ(indications(from), (std::vector<std::pair<UCHAR, UCHAR>>{{1, 0}, {1, 0}, {1, 0}}));
    EXPECT_EQ(c->phyState, ULONG{POLICY_PHY_STATE_HW_ON_SW_OFF});
    EXPECT_EQ(c->swRadioPhyMask, 0u);
    EXPECT_EQ(ordinal(MIB_ORD_PHY_SW_POWER_MASK), 0u);
    EXPECT_EQ(lowerOrdinal(MIB_ORD_RADIO_OFF), 1u);
    EXPECT_EQ(powerState(), 0);
    from = seen.size();
    ASSERT_EQ(power(1), NDIS_STATUS_SUCCESS);
    host_.run(200);
    EXPECT_EQ(c->phyState, ULONG{POLICY_PHY_STATE_RADIO_ON});
    EXPECT_EQ(indications(from), (std::vector<std::pair<UCHAR, UCHAR>>{{1, 1}, {1, 1}, {1, 1}}));
    EXPECT_EQ(lowerOrdinal(MIB_ORD_RADIO_OFF), 0u);
    EXPECT_EQ(c->swRadioPhyMask, POLICY_PHY_BITS_ALL);
    // Once more on: nothing changes, nothing is indicated.
    from = seen.size();
    ASSERT_EQ(power(1), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(indications(from).empty());
    // The radio on for one PHY only, then for all: a single-PHY change.
    c->swRadioPhyMask = POLICY_PHY_BIT_HRDSSS;
    from = seen.size();
    ASSERT_EQ(power(1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(indications(from).size(), 2u);
    EXPECT_EQ(c->phyState, ULONG{POLICY_PHY_STATE_RADIO_ON});
}

// This family's default NVM has no software radio control: the lower MAC
// refuses the radio-off. Nothing changes (mask, ordinal, machine, no
// indication) and the OS's set fails with the lower MAC's status, also when
// the refused radio-off was postponed for the management engine.
TEST_F(PhyHostTest, RefusedRadioOffChangesNothing) {
    boot({}, dev::Family::QNL);
    POLICY_MANAGER_CONTEXT* c = policy();
    ASSERT_EQ(c->phyState, ULONG{POLICY_PHY_STATE_RADIO_ON});
    const ULONG mask = c->swRadioPhyMask;
    ASSERT_NE(mask, 0u);
    ASSERT_EQ(powerState(), 1);
    auto unchanged = [&](const char* where) {
        EXPECT_EQ(c->phyState, ULONG{POLICY_PHY_STATE_RADIO_ON}) << where;
        EXPECT_EQ(c->swRadioPhyMask, mask) << where;
        EXPECT_EQ(ordinal(MIB_ORD_PHY_SW_POWER_MASK), mask) << where;
        EXPECT_EQ(lowerOrdinal(MIB_ORD_RADIO_OFF), 0u) << where;
        EXPECT_EQ(powerState(), 1) << where;
    };
    size_t from = seen.size();
    size_t completions = sim::oid_completions().size();
    EXPECT_EQ(power(0), NDIS_STATUS_NOT_SUPPORTED);
    host_.run(61000);  // past the pending-OID watchdog: nothing more completes
    EXPECT_TRUE(indications(from).empty());
    EXPECT_EQ(sim::oid_completions().size(), completions);
    unchanged("direct");

    mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_NIC_OWNERSHIP, 1);
    from = seen.size();
    ASSERT_EQ(power(0), NDIS_STATUS_PENDING);
    mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_NIC_OWNERSHIP, 0);
    ASSERT_EQ(hmacStandinEngineGiveBack(ctx_->upperMac), STATUS_SUCCESS);
    host_.run(200);
    ASSERT_EQ(sim::oid_completions().size(), completions + 1);
    EXPECT_EQ(sim::oid_completions().back().status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ordinal(MIB_ORD_PHY_OID_PENDING), 0u);
    EXPECT_TRUE(indications(from).empty());
    unchanged("postponed");
}

// A radio-off while the management engine owns the adapter waits for it:
// pending, no mask changed, resets held; applied when the engine gives the
// adapter back, the request completed once. Otherwise the watchdog fails it.
// The engine model takes the radio and gives it back.
TEST_F(PhyHostTest, RadioOffWaitsForTheManagementEngine) {
    boot();
    engineLink();
    POLICY_MANAGER_CONTEXT* c = policy();
    for (bool giveBack : {true, false}) {
        ASSERT_EQ(power(1), NDIS_STATUS_SUCCESS);
        host_.run(200);
        ASSERT_EQ(c->phyState, ULONG{POLICY_PHY_STATE_RADIO_ON}) << giveBack;
        engineTakesTheRadio();
        const size_t from = seen.size();
        const size_t completions = sim::oid_completions().size();
        const size_t asked = count(HMAC_EV_SW_RF_KILL_STATE_CHANGE);
        EXPECT_EQ(power(0), NDIS_STATUS_PENDING) << giveBack;
        EXPECT_EQ(c->swRadioPhyMask, POLICY_PHY_BITS_ALL);
        EXPECT_EQ(ordinal(MIB_ORD_PHY_OID_PENDING), 1u);
        EXPECT_TRUE(indications(from).empty());
        EXPECT_EQ(count(HMAC_EV_SW_RF_KILL_STATE_CHANGE), asked + 1);
        const cnct::Seen* ask = last(HMAC_EV_SW_RF_KILL_STATE_CHANGE);
        ASSERT_NE(ask, nullptr);
        HMAC_STATUS_INDICATION request{};
        std::memcpy(&request, ask->payload.data(), sizeof request);
        EXPECT_EQ(request.status, POLICY_SW_RF_KILL_STATUS);
        EXPECT_EQ(request.length, 1u);
        if (giveBack) {
            engineGivesItBack();
            host_.run(200);
            EXPECT_EQ(c->swRadioPhyMask, 0u);
            EXPECT_EQ(ordinal(MIB_ORD_PHY_OID_PENDING), 0u);
            // The NIC set up again indicates the radio as it was, then the
            // postponed radio-off applies.
            using P = std::pair<UCHAR, UCHAR>;
            EXPECT_THAT(indications(from), ElementsAre(P{1, 1}, P{1, 1}, P{1, 1}, P{1, 0}, P{1, 0}, P{1, 0}));
            ASSERT_EQ(sim::oid_completions().size(), completions + 1);
            EXPECT_EQ(sim::oid_completions().back().status, NDIS_STATUS_SUCCESS);
            // Nothing at 60 s: the watchdog was cancelled.
            host_.run(61000);
            EXPECT_EQ(sim::oid_completions().size(), completions + 1);
        } else {
            host_.run(59000);
            EXPECT_EQ(sim::oid_completions().size(), completions);
            host_.run(2000);
            ASSERT_EQ(sim::oid_completions().size(), completions + 1);
            EXPECT_EQ(sim::oid_completions().back().status, NDIS_STATUS_FAILURE);
            EXPECT_EQ(ordinal(MIB_ORD_PHY_OID_PENDING), 0u);
            EXPECT_EQ(c->swRadioPhyMask, POLICY_PHY_BITS_ALL);
            // The reset NDIS started for the pending request ends once the
            // NIC is back.
            engineGivesItBack();
            host_.run(3000);
        }
        EXPECT_EQ(lowerOrdinal(MIB_ORD_NIC_OWNERSHIP), 0u) << giveBack;
    }
}

// The reset event follows the lower MAC; a combination that contradicts it is
// refused and the state kept.
TEST_F(PhyHostTest, ResetEventRefusesContradictions) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    MIB_ORD_TBL* lower = fpGetMib(ctx_->lowerMac)->ordTbl;
    struct Case {
        ULONG radioOff, card, owned, sw;
        NTSTATUS result;
        ULONG state;
    };
    const Case cases[] = {
        {0, 0, 0, POLICY_PHY_BITS_ALL, STATUS_SUCCESS, POLICY_PHY_STATE_RADIO_ON},
        {1, 0, 0, POLICY_PHY_BITS_ALL, STATUS_UNSUCCESSFUL, POLICY_PHY_STATE_WAIT_RADIO_ON},
        {1, 0, 1, POLICY_PHY_BITS_ALL, STATUS_SUCCESS, POLICY_PHY_STATE_RADIO_ON},
        {1, 1, 0, POLICY_PHY_BITS_ALL, STATUS_SUCCESS, POLICY_PHY_STATE_HW_OFF_SW_ON},
        {0, 1, 0, POLICY_PHY_BITS_ALL, STATUS_UNSUCCESSFUL, POLICY_PHY_STATE_WAIT_RADIO_ON},
        {1, 0, 0, 0, STATUS_SUCCESS, POLICY_PHY_STATE_HW_ON_SW_OFF},
        {1, 1, 0, 0, STATUS_SUCCESS, POLICY_PHY_STATE_HW_OFF_SW_OFF},
    };
    const ULONG saved = c->swRadioPhyMask;
    for (const Case& k : cases) {
        mibOrdTblSet(lower, MIB_ORD_RADIO_OFF, k.radioOff);
        mibOrdTblSet(lower, MIB_ORD_CARD_RADIO_STATE, k.card);
        mibOrdTblSet(lower, MIB_ORD_NIC_OWNERSHIP, k.owned);
        c->swRadioPhyMask = k.sw;
        c->phyState = POLICY_PHY_STATE_WAIT_RADIO_ON;
        const size_t from = seen.size();
        NTSTATUS result = 0;
        step([&](CURRENT_FLOW* f) {
            result = prvhPolicyPhySetResetEvent(c, f);
            return STATUS_SUCCESS;
        });
        EXPECT_EQ(result, k.result) << k.radioOff << k.card << k.owned << k.sw;
        EXPECT_EQ(c->phyState, k.state) << k.radioOff << k.card << k.owned << k.sw;
        EXPECT_EQ(indications(from).size(), k.result == STATUS_SUCCESS ? 3u : 0u);
    }
    mibOrdTblSet(lower, MIB_ORD_RADIO_OFF, 0);
    mibOrdTblSet(lower, MIB_ORD_CARD_RADIO_STATE, 0);
    mibOrdTblSet(lower, MIB_ORD_NIC_OWNERSHIP, 0);
    c->swRadioPhyMask = saved;
}

// OID_DOT11_CURRENT_PHY_ID: an id below the PHY count or any; the lower MAC
// learns the PHY type. The lower MAC's statuses set it too.
TEST_F(PhyHostTest, CurrentPhyId) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    ASSERT_EQ(c->phyCount, 3u);
    ULONG id = 0xEE;
    ASSERT_EQ(host_.query(OID_DOT11_CURRENT_PHY_ID, &id, 4), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(id, 0u);
    struct Case {
        ULONG id;
        NDIS_STATUS status;
    };
    for (const Case& k : {Case{2, NDIS_STATUS_SUCCESS}, Case{3, NDIS_STATUS_INVALID_DATA},
                          Case{POLICY_PHY_ID_ANY, NDIS_STATUS_SUCCESS}, Case{1, NDIS_STATUS_SUCCESS}}) {
        ULONG v = k.id;
        EXPECT_EQ(host_.set(OID_DOT11_CURRENT_PHY_ID, &v, 4), k.status) << k.id;
    }
    EXPECT_EQ(c->currentPhyId, 1u);
    EXPECT_EQ(c->currentPhyType, utilPhyTable.attributes[1].PhyType);
    EXPECT_EQ(lowerOrdinal(MIB_ORD_CURRENT_PHY_ID), utilPhyTable.attributes[1].PhyType);
    ULONG v = 0;
    EXPECT_EQ(host_.set(OID_DOT11_CURRENT_PHY_ID, &v, 3), NDIS_STATUS_INVALID_LENGTH);
    // The lower MAC's status 0x600300AA: a u32 in its buffer; none is refused.
    ULONG two = 2;
    HMAC_STATUS_INDICATION ind{0x600300AA, &two, sizeof two};
    EXPECT_EQ(post(HMAC_EV_CURRENT_PHY_ID, &ind, sizeof ind), STATUS_SUCCESS);
    EXPECT_EQ(c->currentPhyId, 2u);
    ind.buffer = nullptr;
    EXPECT_EQ(post(HMAC_EV_CURRENT_PHY_ID, &ind, sizeof ind), NDIS_STATUS_INVALID_DATA);
    // The power state of the current PHY only.
    c->swRadioPhyMask = 1u << utilPhyTable.attributes[0].PhyType;
    EXPECT_EQ(powerState(), 0);
    c->currentPhyId = POLICY_PHY_ID_ANY;
    EXPECT_EQ(powerState(), 1);
}

TEST(PhyConversions, ModulationBandAndPhyBits) {
    struct Case {
        ULONG modulation, band, bits;
    };
    const Case pairs[] = {{0, 0, 0x20}, {1, 0, 0x40}, {1, 1, 0x10}, {1, 2, 0x50}, {2, 0, 0x60}, {2, 2, 0x70}};
    for (const Case& k : pairs) {
        ULONG bits = 0;
        EXPECT_EQ(prvhPolicyModulationAndBandToPhyBitMask(k.modulation, k.band, &bits), STATUS_SUCCESS);
        EXPECT_EQ(bits, k.bits);
        ULONG m = 9, b = 9;
        prvhPolicyDot11PhyBitToModulationAndBand(k.bits, 0, &m, &b);
        EXPECT_EQ((std::pair{m, b}), (std::pair{k.modulation, k.band})) << k.bits;
    }
    for (const auto& [m, b] : {std::pair{0u, 1u}, std::pair{0u, 2u}, std::pair{2u, 1u}, std::pair{3u, 3u}}) {
        ULONG bits = 0;
        EXPECT_EQ(prvhPolicyModulationAndBandToPhyBitMask(m, b, &bits), STATUS_UNSUCCESSFUL);
    }
    // OFDM with HR/DSSS alone: by the mask before.
    struct Previous {
        ULONG previous, modulation, band;
    };
    for (const Previous& p : {Previous{0x40, 1, 1}, Previous{0x70, 1, 1}, Previous{0x10, 3, 3}, Previous{0x20, 3, 3},
                              Previous{0, 2, 2}}) {
        ULONG m = 9, b = 9;
        prvhPolicyDot11PhyBitToModulationAndBand(0x30, p.previous, &m, &b);
        EXPECT_EQ((std::pair{m, b}), (std::pair{p.modulation, p.band})) << p.previous;
    }
    ULONG m = 9, b = 9;
    prvhPolicyDot11PhyBitToModulationAndBand(0x08, 0, &m, &b);
    EXPECT_EQ((std::pair{m, b}), (std::pair{3u, 3u}));
}

TEST_F(PhyHostTest, DesiredActiveAndSupportedPhyLists) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    auto idOf = [](ULONG type) { return prvhPolicyDot11PhyTypeToPhyId(type); };
    auto list = [](std::vector<ULONG> ids) {
        Bytes b(12 + 4 * ids.size());
        POLICY_LIST_HEAD h{{NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(b.size())},
                           static_cast<ULONG>(ids.size()), static_cast<ULONG>(ids.size())};
        std::memcpy(b.data(), &h, sizeof h);
        if (!ids.empty()) std::memcpy(b.data() + 12, ids.data(), 4 * ids.size());
        return b;
    };
    struct Case {
        std::vector<ULONG> ids;
        NTSTATUS status;
        ULONG band, modulation;
    };
    const ULONG ofdm = idOf(dot11_phy_type_ofdm), hr = idOf(dot11_phy_type_hrdsss), erp = idOf(dot11_phy_type_erp);
    const Case cases[] = {
        {{ofdm, hr}, STATUS_SUCCESS, 2, 2},
        {{ofdm, hr, erp}, STATUS_SUCCESS, 2, 2},
        {{ofdm}, STATUS_SUCCESS, 1, 1},
        {{hr}, STATUS_SUCCESS, 0, 0},
        {{erp}, STATUS_SUCCESS, 0, 1},
        {{hr, erp}, STATUS_SUCCESS, 0, 2},
        {{POLICY_PHY_ID_ANY}, STATUS_SUCCESS, 2, 2},  // the MIB's pair
        {{}, NDIS_STATUS_UNSUPPORTED_MEDIA, 0, 0},
        {{3}, NDIS_STATUS_UNSUPPORTED_MEDIA, 0, 0},
    };
    for (const Case& k : cases) {
        c->desiredPhyBand = c->desiredPhyModulation = 9;
        const Bytes b = list(k.ids);
        EXPECT_EQ(prvhPolicyDesiredPhyIdListToBandModulation(c, b.data(), static_cast<ULONG>(b.size())), k.status);
        if (k.status == STATUS_SUCCESS)
            EXPECT_EQ((std::pair{c->desiredPhyBand, c->desiredPhyModulation}), (std::pair{k.band, k.modulation}));
        else
            EXPECT_EQ(c->desiredPhyBand, 9u);
    }
    // A count beyond the buffer is refused.
    Bytes shortList = list({ofdm, hr});
    EXPECT_EQ(prvhPolicyDesiredPhyIdListToBandModulation(c, shortList.data(), 16), NDIS_STATUS_INVALID_LENGTH);
    // Supported PHY types: 20 bytes, 7 in total.
    UCHAR types[20] = {};
    ULONG needed = 0;
    ASSERT_EQ(prvhPolicyGetSupportedPhyTypeList(c, types, sizeof types, &needed), STATUS_SUCCESS);
    ULONG words[5];
    std::memcpy(words, types, sizeof words);
    EXPECT_EQ(needed, 20u);
    EXPECT_EQ((std::vector<ULONG>(words, words + 5)), (std::vector<ULONG>{3, 7, 4, 5, 6}));
    EXPECT_EQ(prvhPolicyGetSupportedPhyTypeList(c, types, 19, &needed), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(prvhPolicyGetSupportedPhyTypeList(c, nullptr, 20, &needed), NDIS_STATUS_INVALID_DATA);
    // The active list needs an applied policy with an active entry.
    UCHAR active[24];
    EXPECT_EQ(prvhPolicyActiveBandModulationToActivePhyIdList(c, active, sizeof active, &needed),
              static_cast<NTSTATUS>(0xC0000184u));
}

// The software radio of each PHY at start: RadioEnable 0 leaves every PHY off.
TEST_F(PhyHostTest, RadioEnableZeroStartsWithEveryPhyOff) {
    boot({{"RadioEnable", 0}});
    EXPECT_EQ(policy()->swRadioPhyMask, 0u);
    EXPECT_EQ(ordinal(MIB_ORD_PHY_SW_POWER_MASK), 0u);
    EXPECT_EQ(powerState(), 0);
}

// The operating system's service turns the software radio and picks the
// current PHY; a radio-off the driver pends while the engine owns the adapter
// is waited for until its completion. (Run alone, as the first load of the
// driver in the process, the power state is that of the registered PHY.)
TEST_F(PhyHostTest, TheOsServiceTurnsTheRadioAndPicksThePhy) {
    boot();
    host::WlanService os(host_);
    EXPECT_EQ(os.radio(), std::optional<bool>(true));
    host::WlanService::Radio r = os.set_radio(false);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(r.pended);
    EXPECT_EQ(os.radio(), std::optional<bool>(false));
    ASSERT_EQ(os.set_radio(true).status, NDIS_STATUS_SUCCESS);
    host_.run(200);
    EXPECT_EQ(os.radio(), std::optional<bool>(true));

    engineLink();
    engineTakesTheRadio();
    const uint64_t asked = sim::now();
    constexpr uint64_t kHeldMs = 5000, kTicksPerMs = 10000;
    bool given = false;
    os.on_step = [&] {
        if (given || sim::now() - asked < kHeldMs * kTicksPerMs) return;
        given = true;
        engineGivesItBack();
    };
    r = os.set_radio(false);
    os.on_step = nullptr;
    EXPECT_TRUE(given);
    EXPECT_TRUE(r.pended);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_GE(r.completedAt - asked, kHeldMs * kTicksPerMs);
    EXPECT_LT(r.completedAt - asked, (kHeldMs + 1000) * kTicksPerMs);
    EXPECT_EQ(os.radio(), std::optional<bool>(false));

    // The PHY ids the adapter registered: one past the last is refused.
    const ULONG phys = policy()->phyCount;
    ASSERT_GE(phys, 2u);
    EXPECT_EQ(os.set_phy_id(1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(os.phy_id(), std::optional<ULONG>(1));
    EXPECT_EQ(os.set_phy_id(phys), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(os.phy_id(), std::optional<ULONG>(1));
    // The time line names both OIDs.
    size_t named = 0;
    for (const auto& e : host_.timeline())
        named += e.text.find("OID set OID_DOT11_NIC_POWER_STATE") != std::string::npos ||
                 e.text.find("OID set OID_DOT11_CURRENT_PHY_ID") != std::string::npos;
    EXPECT_EQ(named, 2u * 5);  // each set's request and answer
}

}  // namespace
