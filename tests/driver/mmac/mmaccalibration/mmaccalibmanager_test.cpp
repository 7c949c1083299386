// The calibration manager in the lower MAC on the adapter model: the
// start-up cycle of every family (the RF asked for and given back, the slots
// in order, each reading one MIB word through the access layer), the
// watchdog's end, refused and stray answers, periodic events during a wait,
// the radio going off in a cycle, the reset cycles by image; and the
// frameworks: the MAC x PHY table, the slot matrix, the TX-power operations
// and the forwarded events.
#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/dbgflags.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "mmac/mmacsys/mmacsys.h"
#include "sim/registry.h"
#include "support/lower_mac_fixture.h"
#include "tesk/eeprom.h"
#include "tesk/teskrun.h"

extern ULONG g_teskHwVariant;

namespace {

struct CalibSeen {
    ULONG id;
    std::vector<uint8_t> payload;
};
std::vector<CalibSeen> g_calibSeen;
NTSTATUS calibTestRecord(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    const auto* p = static_cast<const uint8_t*>(e->payload);
    // The calibration's requests only ({5, 0} and {6, 0}), not the other services'.
    const bool coex = e->id == MMAC_EV_COEX_INTERNAL_REQUEST_RF || e->id == MMAC_EV_COEX_INTERNAL_RELEASE_RF;
    if (coex && (p == nullptr || e->length < 1 || (p[0] != 5 && p[0] != 6))) return STATUS_SUCCESS;
    g_calibSeen.push_back({e->id, p != nullptr ? std::vector<uint8_t>(p, p + e->length) : std::vector<uint8_t>{}});
    return STATUS_SUCCESS;
}

constexpr ULONG kLowerMacUp = 0x20030001;
constexpr ULONG kAllSlots = 0x7FFF;

}  // namespace

class CalibManagerTest : public LowerMacTest {
protected:
    void SetUp() override {
        LowerMacTest::SetUp();
        g_calibSeen.clear();
    }
    // Brings the lower MAC up with `mask` as CalibrationActive (none: the
    // default), recording what the manager posts.
    bool start(dev::Family f, std::optional<ULONG> mask = std::nullopt, bool untilUp = true) {
        board(f);
        if (mask) sim::registry_set_integer(handle(), "CalibrationActive", *mask);
        if (init() != STATUS_SUCCESS) return false;
        record();
        return !untilUp || run_until_setup_complete();
    }
    // Recorded under services that have none of these events: the system
    // service's index, and the last service's for the completion (the system
    // service's own event).
    void record() {
        for (ULONG id : {MMAC_EV_COEX_INTERNAL_REQUEST_RF, MMAC_EV_COEX_INTERNAL_RELEASE_RF, MMAC_EV_UCODE_CALIBRATION})
            fpRegisterEvent(fp(), id, 1, calibTestRecord);
        fpRegisterEvent(fp(), MMAC_EV_NIC_CALIBRATION_COMPLETE, fpGetNumOfRegisteredServices(fp()), calibTestRecord);
    }
    MCALIB_MANAGER_CONTEXT* manager() {
        return reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), MCALIB_NAME));
    }
    std::vector<ULONG> seenIds() {
        std::vector<ULONG> v;
        for (const auto& s : g_calibSeen) v.push_back(s.id);
        return v;
    }
    bool up() {
        for (const auto& s : hmacup::statuses)
            if (s.status == kLowerMacUp) return true;
        return false;
    }
    std::vector<ULONG> enabledSlots() {
        std::vector<ULONG> v;
        for (ULONG n = 0; n < MCALIB_SLOT_COUNT; ++n)
            if (manager()->enabled[n]) v.push_back(n);
        return v;
    }
    NTSTATUS post(ULONG id, PVOID payload = nullptr, ULONG length = 0) {
        return fpStartFlowWithEvent(fp(), id, FP_EVENT_SYNC, payload, length);  // the handler's result
    }
};

// Every family's start-up cycle with every slot its framework handles: the
// RF asked for ({5, 0}), the slots run in order (one read each), the RF
// given back ({6, 0}), the completion, then the lower MAC up.
TEST_F(CalibManagerTest, TheStartUpCycleOfEveryFamily) {
    for (const dev::Family f : dev::kAllFamilies) {
        SCOPED_TRACE(dev::family_info(f).name);
        stop();
        standins::reset();
        hmacup::reset();
        g_calibSeen.clear();
        ASSERT_TRUE(start(f, kAllSlots));
        MCALIB_MANAGER_CONTEXT* m = manager();
        ASSERT_NE(m, nullptr);
        // The slots that ran are the enabled ones with a handler, in order;
        // every one reads its word but the engine's built slots (TX IQ; LO
        // leakage but on Sorik and Dorsel: calibrations of their own), the
        // generic TX IQ slot, the Velnor family's TX power slot (its own,
        // reading nothing) and the receiver's host-driven slots (chain noise
        // and sensitivity wait for an association, RX IQ reads the EEPROM).
        const ULONG framework = mcalibGetFrameworkType(m);
        const bool loBuilt = f != dev::Family::SXK && f != dev::Family::DORSEL;
        std::vector<ULONG> handled;
        for (ULONG n = 0; n < MCALIB_SLOT_COUNT; ++n) {
            const bool receiver = n == CALIB_SLOT_CHAIN_NOISE || n == CALIB_SLOT_SENSITIVITY ||
                                  (n == CALIB_SLOT_RX_IQ && framework <= CALIB_FW_TVK);
            if (m->enabled[n] && m->slots[n] != nullptr && m->slots[n]->handler != nullptr && !receiver &&
                !(n == CALIB_SLOT_TX_IQ && (m->slots[n]->usesCe || m->slots[n]->handler == &mcalibTxIqCalibrate)) &&
                !(n == CALIB_SLOT_LO_LEAKAGE && m->slots[n]->usesCe && loBuilt) &&
                m->slots[n]->handler != mcalibVlnTxPowerPeriodical)
                handled.push_back(n);
        }
        EXPECT_FALSE(handled.empty());
        EXPECT_EQ(standins::control().calibReads, handled);
        const std::vector<ULONG> order = {MMAC_EV_COEX_INTERNAL_REQUEST_RF, MMAC_EV_COEX_INTERNAL_RELEASE_RF,
                                          MMAC_EV_UCODE_CALIBRATION, MMAC_EV_NIC_CALIBRATION_COMPLETE};
        ASSERT_EQ(seenIds(), order);
        EXPECT_EQ(g_calibSeen[0].payload, (std::vector<uint8_t>{5, 0}));
        EXPECT_EQ(g_calibSeen[1].payload, (std::vector<uint8_t>{6, 0}));
        EXPECT_EQ(m->state, MCALIB_STATE_DONE);
        EXPECT_TRUE(mcalibIsToDoCalibEmpty(m));
        EXPECT_EQ(m->flags & MCALIB_FLAG_NIC_CYCLE, 0u);
        // Each read went to the model, in slot order.
        std::vector<ULONG> read;
        for (const auto& c : device().command_log())
            if (c.id == 0x23 && c.payload.size() == 8 && (c.payload[4] | c.payload[5] << 8) >> 8 == 1)
                read.push_back((c.payload[4] | c.payload[5] << 8) - 0x100u);
        EXPECT_EQ(read, handled);
    }
}

TEST_F(CalibManagerTest, InitMarksTheResultsUncalibratedAndTheDefaultIsTheTxPowerSlot) {
    ASSERT_TRUE(start(dev::Family::LNQ));
    for (ULONG o : g_mcalibResultOrdinals) EXPECT_EQ(ordinal(o), MCALIB_RESULT_UNSET) << o;
    EXPECT_EQ(enabledSlots(), (std::vector<ULONG>{CALIB_SLOT_TX_POWER}));
    EXPECT_EQ(standins::control().calibReads, (std::vector<ULONG>{CALIB_SLOT_TX_POWER}));
    EXPECT_EQ(mcalibSetOrdinalIfUnset(mib()->ordTbl, 1003, 7), STATUS_SUCCESS);
    EXPECT_EQ(mcalibSetOrdinalIfUnset(mib()->ordTbl, 1003, 8), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(1003), 7u);  // the first result stays
}

TEST_F(CalibManagerTest, NoSlotsEndsTheCycleAtOnce) {
    ASSERT_TRUE(start(dev::Family::LNQ, 0));
    EXPECT_EQ(manager()->firstSlot, MCALIB_NO_SLOT);
    EXPECT_TRUE(enabledSlots().empty());
    EXPECT_TRUE(standins::control().calibReads.empty());
    EXPECT_EQ(seenIds(), (std::vector<ULONG>{MMAC_EV_COEX_INTERNAL_REQUEST_RF, MMAC_EV_COEX_INTERNAL_RELEASE_RF,
                                             MMAC_EV_UCODE_CALIBRATION, MMAC_EV_NIC_CALIBRATION_COMPLETE}));
}

// An answer that never comes: five expiries of 500 ms, state 7, and during
// bring-up the hang-recovery reason; a stray answer for another slot in the
// meantime is refused and leaves the watchdog running.
TEST_F(CalibManagerTest, TheWatchdogEndsAnUnansweredCommand) {
    board(dev::Family::LNQ).set_withhold_command(0x23);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    ASSERT_TRUE(sim::run_until([&] { return manager() != nullptr && manager()->state == MCALIB_STATE_WAITING; }, 2000));
    const uint64_t waitingFrom = sim::now();
    MCALIB_MANAGER_CONTEXT* m = manager();
    // A stray answer (slot 5 is not current).
    HOST_CMD_HDR answer{0x23, 0, 0, 0};
    MCALIB_HC_CB_PAYLOAD stray{5, &answer, 0};
    EXPECT_EQ(post(MMAC_EV_CALIB_HOST_CMD_CB, &stray, sizeof stray), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m->state, MCALIB_STATE_WAITING);
    // A periodic event during the wait only marks its slot due.
    ULONG slot = CALIB_SLOT_TX_POWER;
    m->due[CALIB_SLOT_TX_POWER] = 0;
    EXPECT_EQ(post(MMAC_EV_CALIB_PERIODIC_60S, &slot, sizeof slot), STATUS_SUCCESS);
    EXPECT_EQ(m->due[CALIB_SLOT_TX_POWER], 1);
    EXPECT_EQ(m->state, MCALIB_STATE_WAITING);
    ASSERT_TRUE(sim::run_until([&] { return m->state == MCALIB_STATE_WATCHDOG_ERROR; }, 4000));
    const uint64_t ms = (sim::now() - waitingFrom) / 10000;
    EXPECT_GE(ms, 2400u);
    EXPECT_LE(ms, 2600u);
    EXPECT_NE(ordinal(MIB_ORD_MMAC_HANG_REASONS) & MMAC_HANG_CALIB_CMD_TIMEOUT, 0u);
}

// Outside bring-up the watchdog's end is the normal end of the cycle.
TEST_F(CalibManagerTest, AfterBringUpTheWatchdogEndReleasesTheRf) {
    ASSERT_TRUE(start(dev::Family::LNQ, kAllSlots));
    MCALIB_MANAGER_CONTEXT* m = manager();
    device().set_withhold_command(0x23);
    g_calibSeen.clear();
    ULONG slot = CALIB_SLOT_TX_POWER;
    ASSERT_EQ(post(MMAC_EV_CALIB_PERIODIC_60S, &slot, sizeof slot), STATUS_SUCCESS);
    EXPECT_EQ(m->state, MCALIB_STATE_WAITING);
    ASSERT_TRUE(sim::run_until([&] { return m->state == MCALIB_STATE_WATCHDOG_ERROR; }, 4000));
    sim::advance(10);
    EXPECT_EQ(seenIds(), (std::vector<ULONG>{MMAC_EV_COEX_INTERNAL_RELEASE_RF, MMAC_EV_UCODE_CALIBRATION,
                                             MMAC_EV_NIC_CALIBRATION_COMPLETE}));
    EXPECT_EQ(ordinal(MIB_ORD_MMAC_HANG_REASONS) & MMAC_HANG_CALIB_CMD_TIMEOUT, 0u);
}

// A refused answer or the radio going off in a start-up cycle abandons it
// (every slot left to start over), and a slot that fails (an answer too short
// to read) still ends it: the RF back, the completion, bring-up goes on.
TEST_F(CalibManagerTest, AFailingCycleStillEndsBringUp) {
    struct Case {
        const char* what;
        std::function<void(dev::Adapter&)> fault;
    };
    const Case cases[] = {
        {"refused", [](dev::Adapter& a) { a.refuse_command(0x23, 100); }},
        {"too short", [](dev::Adapter& a) { a.set_header_only_answer(0x23); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        standins::reset();
        hmacup::reset();
        g_calibSeen.clear();
        c.fault(board(dev::Family::DORSEL));
        sim::registry_set_integer(handle(), "CalibrationActive", 0x32);  // slots 1, 4, 5
        ASSERT_EQ(init(), STATUS_SUCCESS);
        record();
        ASSERT_TRUE(run_until_setup_complete());
        MCALIB_MANAGER_CONTEXT* m = manager();
        EXPECT_EQ(seenIds(), (std::vector<ULONG>{MMAC_EV_COEX_INTERNAL_REQUEST_RF, MMAC_EV_COEX_INTERNAL_RELEASE_RF,
                                                 MMAC_EV_UCODE_CALIBRATION, MMAC_EV_NIC_CALIBRATION_COMPLETE}));
        EXPECT_EQ(m->due[1], 1) << "the failed slot is left due";
        EXPECT_EQ(m->state, MCALIB_STATE_IDLE);
    }
}

TEST_F(CalibManagerTest, TheRadioGoingOffAbandonsTheCycle) {
    board(dev::Family::LNQ).set_withhold_command(0x23);
    sim::registry_set_integer(handle(), "CalibrationActive", 0x14);  // slots 2 and 4
    ASSERT_EQ(init(), STATUS_SUCCESS);
    ASSERT_TRUE(sim::run_until([&] { return manager() != nullptr && manager()->state == MCALIB_STATE_WAITING; }, 2000));
    MCALIB_MANAGER_CONTEXT* m = manager();
    ASSERT_EQ(m->currentSlot, CALIB_SLOT_TX_POWER);
    device().set_withhold_command(-1);
    ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, MIB_ORD_RADIO_OFF, 1), STATUS_SUCCESS);
    HOST_CMD_HDR answer{0x23, 0, 0, 0};
    MCALIB_HC_CB_PAYLOAD p{CALIB_SLOT_TX_POWER, &answer, 0};
    EXPECT_EQ(post(MMAC_EV_CALIB_HOST_CMD_CB, &p, sizeof p), STATUS_SUCCESS);
    EXPECT_EQ(m->state, MCALIB_STATE_IDLE);
    // Resume steps of kind 3: both slots due again, slot 4 from its kind-3 step.
    EXPECT_EQ(m->due[CALIB_SLOT_TX_POWER], 1);
    EXPECT_EQ(m->due[CALIB_SLOT_LO_LEAKAGE], 1);
    EXPECT_TRUE(std::find(standins::control().calibReads.begin(), standins::control().calibReads.end(),
                          CALIB_SLOT_LO_LEAKAGE) == standins::control().calibReads.end());
}

// A reset that keeps the calibration context (kind 3), by image: 2 and 5
// skip the firmware-run step; 4, 5 and 6 recalibrate (1527 = 0) and report
// success, the others skip calibration (1527 = 1) and end at once.
TEST_F(CalibManagerTest, TheResetCycleByImage) {
    ASSERT_TRUE(start(dev::Family::LNQ, 0x06));  // two stand-in slots: filter, TX power
    MCALIB_MANAGER_CONTEXT* m = manager();
    struct Case {
        ULONG image;
        UCHAR skip;
        ULONG skipped;
        bool recalibrates;
    };
    for (const Case c : {Case{1, 0, 1, false}, Case{2, 1, 1, false}, Case{4, 0, 0, true}, Case{5, 1, 0, true},
                         Case{6, 0, 0, true}}) {
        SCOPED_TRACE(c.image);
        ASSERT_EQ(post(MMAC_EV_RESET_INIT), STATUS_SUCCESS);
        EXPECT_EQ(m->state, MCALIB_STATE_RESET);
        const MMAC_RESET_INFO reset{3, c.image, 0};
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset), STATUS_SUCCESS);
        standins::control().calibReads.clear();
        hmacup::reset();
        ASSERT_EQ(post(MMAC_EV_NIC_CALIBRATION_RF_ACTIVE), STATUS_SUCCESS);
        sim::advance(10);
        EXPECT_EQ(m->ucodeSkip, c.skip);
        EXPECT_EQ(ordinal(MIB_ORD_CALIB_SKIPPED), c.skipped);
        EXPECT_EQ(m->state, MCALIB_STATE_DONE);
        EXPECT_EQ(standins::control().calibReads.size(), c.recalibrates ? 2u : 0u);
        bool success = false;
        for (const auto& s : hmacup::statuses) success |= s.status == 0x60050031;
        EXPECT_EQ(success, c.recalibrates);
    }
}

// The EEPROM's calibration version on framework 3: below 4 the TX-power
// record is marked (no temperature compensation); version 4, or a section
// the EEPROM cache cannot give whole, leaves it unmarked.
TEST_F(CalibManagerTest, TheEepromVersionMark) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    MCALIB_MANAGER_CONTEXT* m = manager();
    ULONG* control = mcalibVlnTxPowerControlFlags(m->slots[CALIB_SLOT_TX_POWER]);
    ASSERT_NE(control, nullptr);
    EEP_CONTEXT* eep = context.tesk->eeprom;
    const ULONG size = eep->firstSize;
    // Section 4's place in the image (the cache is written untranslated).
    const ULONG at = dev::nvm_layout(dev::Family::VLN84).sections[3];
    ASSERT_NE(at, 0u);
    struct Case {
        const char* what;
        UCHAR version;
        bool whole, marked;
    };
    for (const Case c : {Case{"version 3", 3, true, true}, Case{"version 4", 4, true, false},
                         Case{"a short read", 3, false, false}}) {
        SCOPED_TRACE(c.what);
        *control &= ~TXPWR_FLAG_NO_TEMP_COMP;
        ASSERT_EQ(teskExWriteEeprom(context.tesk, at, 1, &c.version), STATUS_SUCCESS);
        UCHAR section[MCALIB_EEPROM_CALIB_BYTES];
        ASSERT_EQ(teskExQueryEeprom(context.tesk, MCALIB_EEPROM_CALIB_SECTION, sizeof section, section), STATUS_SUCCESS);
        ASSERT_EQ(section[0], c.version);
        // The section's last byte beyond the cache.
        if (!c.whole) eep->firstSize = at + MCALIB_EEPROM_CALIB_BYTES - 1;
        EXPECT_EQ(teskExQueryEeprom(context.tesk, MCALIB_EEPROM_CALIB_SECTION, sizeof section, section) == STATUS_SUCCESS,
                  c.whole);
        EXPECT_EQ(post(MMAC_EV_DATA_BUFFER_AND_EEPROM_VALID), STATUS_SUCCESS);
        eep->firstSize = size;
        EXPECT_EQ((*control & TXPWR_FLAG_NO_TEMP_COMP) != 0, c.marked);
    }
}

// The resume steps on gated hardware: nothing changes unless the alive word
// says calibrate (bits 0-1 = 1) or DbgFlags ungates it.
TEST_F(CalibManagerTest, TheGateOfTheResumeSteps) {
    ASSERT_TRUE(start(dev::Family::VLN84, 0x14));
    MCALIB_MANAGER_CONTEXT* m = manager();
    const ULONG saved = DbgFlags;
    struct Case {
        ULONG variant, alive, dbg;
        bool changes;
    };
    for (const Case c : {Case{0, 0, 0, true}, Case{1, 0, 0, false}, Case{1, 2, 0, false}, Case{1, 1, 0, true},
                         Case{1, 0, DBGFLAG_UNGATED_CALIB, true}}) {
        SCOPED_TRACE(testing::Message() << c.variant << " " << c.alive << " " << c.dbg);
        g_teskHwVariant = c.variant;
        DbgFlags = saved | c.dbg;
        ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, MIB_ORD_ALIVE_WORD_1406, c.alive), STATUS_SUCCESS);
        std::memset(m->due, 0, MCALIB_SLOT_COUNT);
        mcalibSetResumeSteps(m, MCALIB_CYCLE_RESET);
        EXPECT_EQ(m->due[CALIB_SLOT_LO_LEAKAGE] == 1, c.changes);
        if (c.changes) {
            EXPECT_EQ(m->slots[CALIB_SLOT_LO_LEAKAGE]->step, 0u);  // an engine slot: steps 0
        }
    }
    DbgFlags = saved;
    g_teskHwVariant = 0;
    std::memset(m->due, 0, MCALIB_SLOT_COUNT);
}

// ---- Frameworks ---------------------------------------------------------------------------------

class CalibFrameworkTest : public CalibManagerTest {
protected:
    // A manager of its own on the lower MAC's MIB, the MAC and PHY type set.
    struct Own {
        MCALIB_MANAGER_CONTEXT m{};
        UCHAR enabled[MCALIB_SLOT_COUNT]{}, due[MCALIB_SLOT_COUNT]{};
        MCALIB_SLOT* slots[MCALIB_SLOT_COUNT]{};
        CE_CONTEXT* ce = nullptr;
        ~Own() {
            for (MCALIB_SLOT* s : slots)
                mcalibFreeSlot(s);
            delete ce;
        }
    };
    void own(Own& o, ULONG mac, ULONG phy) {
        ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, MIB_ORD_MAC_TYPE, mac), STATUS_SUCCESS);
        ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, MIB_ORD_PHY_TYPE, phy), STATUS_SUCCESS);
        o.ce = new CE_CONTEXT{};
        o.m.header.mib = mib();
        o.m.header.fp = fp();
        o.m.mib = mib();
        o.m.ordTbl = mib()->ordTbl;
        o.m.regTbl = mib()->regTbl;
        o.m.slotCount = MCALIB_SLOT_COUNT;
        o.m.enabled = o.enabled;
        o.m.due = o.due;
        o.m.slots = o.slots;
        o.m.ceContext = o.ce;
        o.m.firstSlot = o.m.currentSlot = MCALIB_NO_SLOT;
    }
};

TEST_F(CalibFrameworkTest, TheMacByPhyTable) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    // By MAC type (rows) and PHY type (columns); 8 = unsupported.
    const ULONG want[8][10] = {
        {0, 8, 8, 8, 8, 8, 8, 8, 8, 8}, {8, 1, 8, 8, 8, 8, 8, 8, 8, 8}, {8, 1, 3, 4, 8, 8, 8, 8, 8, 8},
        {8, 8, 8, 4, 8, 8, 8, 8, 8, 8}, {8, 8, 8, 8, 8, 5, 5, 8, 8, 8}, {8, 8, 8, 8, 8, 8, 8, 6, 6, 8},
        {8, 8, 8, 8, 7, 8, 8, 8, 8, 8}, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8},
    };
    for (ULONG mac = 0; mac < 8; ++mac)
        for (ULONG phy = 0; phy < 10; ++phy) {
            Own o;
            own(o, mac, phy);
            EXPECT_EQ(mcalibGetFrameworkType(&o.m), want[mac][phy]) << mac << " " << phy;
            const bool wide = mac >= 2 && mac <= 6 && phy < 9;
            EXPECT_EQ(o.m.flags, wide ? MCALIB_FLAG_CE_FAMILY | MCALIB_FLAG_WIDE_VALUES : 0u) << mac << " " << phy;
        }
}

TEST_F(CalibFrameworkTest, TheSlotMatrixByFramework) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    struct Case {
        ULONG mac, phy;
        std::vector<ULONG> enabled;  // of all 15 asked for
        MCALIB_SLOT_HANDLER txPower;
        ULONG filterSteps[4];
        bool filterEngine;
    };
    const Case cases[] = {
        {0, 0, {0, 1, 2, 3, 4, 5, 6, 8, 11, 12}, mcalibTxPowerPeriodical, {24, 24, 24, 24}, false},
        {1, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, mcalibTvkTxPowerPeriodical, {20, 0, 20, 20}, false},
        {2, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, mcalibVlnTxPowerPeriodical, {0, 0, 0, 0}, true},
        {3, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, mcalibVlnTxPowerPeriodical, {0, 0, 0, 0}, true},
        {4, 5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, mcalibLnqTxPowerPeriodical, {0, 0, 0, 0}, true},
        {5, 7, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, mcalibLnqTxPowerPeriodical, {0, 0, 0, 0}, true},
        {6, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, mcalibFeravoTxPowerPeriodical, {0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "MAC " << c.mac << " PHY " << c.phy);
        Own o;
        own(o, c.mac, c.phy);
        ASSERT_EQ(mcalibRegisterCalibrations(&o.m, kAllSlots), STATUS_SUCCESS);
        std::vector<ULONG> enabled;
        for (ULONG n = 0; n < MCALIB_SLOT_COUNT; ++n) {
            ASSERT_NE(o.slots[n], nullptr) << n;  // allocated even when disabled
            EXPECT_EQ(o.slots[n]->slotId, n);
            EXPECT_EQ(o.slots[n]->completion, mcalibHcCbCreateFlow);
            if (o.enabled[n]) enabled.push_back(n);
        }
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_EQ(o.m.firstSlot, 0u);
        const MCALIB_SLOT* tx = o.slots[CALIB_SLOT_TX_POWER];
        EXPECT_EQ(tx->handler, c.txPower);
        EXPECT_EQ(tx->periodic, 1);
        EXPECT_EQ(tx->periodMs, 60000u);
        EXPECT_EQ(tx->periodicEvent, 374u);
        const MCALIB_SLOT* filter = o.slots[CALIB_SLOT_FILTER];
        EXPECT_EQ(filter->usesCe, c.filterEngine ? 1 : 0);
        EXPECT_EQ(filter->handler == mcalibCeSlotHandler, c.filterEngine);
        for (ULONG k = 0; k < 4; ++k) EXPECT_EQ(filter->resumeStep[k], c.filterSteps[k]);
        for (ULONG n = 0; n < MCALIB_SLOT_COUNT; ++n) EXPECT_EQ(o.slots[n]->periodic, n == CALIB_SLOT_TX_POWER ? 1 : 0);
        if (tx->slotPrivate != nullptr && o.m.txPowerOps.Kill != nullptr) o.m.txPowerOps.Kill(o.slots[CALIB_SLOT_TX_POWER]);
    }
    // Engine slots: the top script, the cycle script of kinds 0, 2 and 3.
    Own o;
    own(o, 2, 2);
    ASSERT_EQ(mcalibRegisterCalibrations(&o.m, 1u << CALIB_SLOT_LO_LEAKAGE), STATUS_SUCCESS);
    const MCALIB_SLOT* lo = o.slots[CALIB_SLOT_LO_LEAKAGE];
    EXPECT_EQ(lo->topScript, calibVlnLoTop);
    EXPECT_EQ(lo->currentScript, calibVlnLoTop);
    EXPECT_EQ(lo->cycleScript[0], calibVlnLoInit);
    EXPECT_EQ(lo->cycleScript[1], calibVlnLoTop);
    EXPECT_EQ(lo->cycleScript[2], calibVlnLoInit);
    EXPECT_EQ(lo->cycleScript[3], calibVlnLoInit);
    EXPECT_EQ(lo->ceContext, o.ce);
    EXPECT_EQ(o.ce->script[0], calibVlnLoTop);  // the current slot's script loaded
}

TEST_F(CalibFrameworkTest, MasksAndUnsupportedFrameworks) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    {
        Own o;
        own(o, 0, 0);
        ASSERT_EQ(mcalibRegisterCalibrations(&o.m, 0x40), STATUS_SUCCESS);
        EXPECT_EQ(o.m.firstSlot, CALIB_SLOT_RX_IQ);
        EXPECT_EQ(o.slots[CALIB_SLOT_RX_IQ]->handler, mcalibRxIqCalibrate);
        for (ULONG n = 0; n < MCALIB_SLOT_COUNT; ++n)
            if (n != CALIB_SLOT_RX_IQ) {
                EXPECT_EQ(o.slots[n], nullptr) << n;
            }
    }
    {
        Own o;
        own(o, 0, 0);
        ASSERT_EQ(mcalibRegisterCalibrations(&o.m, 0x80), STATUS_SUCCESS);
        EXPECT_NE(o.slots[CALIB_SLOT_VOLTAGE], nullptr);
        EXPECT_EQ(o.enabled[CALIB_SLOT_VOLTAGE], 0);
        EXPECT_EQ(o.m.firstSlot, MCALIB_NO_SLOT);
    }
    // Framework 4 (MAC 2, PHY 3): the Velnor operations, the Sorik scripts.
    {
        Own o;
        own(o, 2, 3);
        ASSERT_EQ(mcalibRegisterCalibrations(&o.m, 1u << CALIB_SLOT_FILTER), STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(&o.m.txPowerOps, &g_mcalibVlnTxPowerOps, sizeof(TX_POWER_OPS)), 0);
        EXPECT_EQ(o.slots[CALIB_SLOT_FILTER]->topScript, calibSxkFilterTop);
        EXPECT_EQ(o.slots[CALIB_SLOT_FILTER]->cycleScript[0], calibSxkFilterTop);
    }
    for (auto [mac, phy] : {std::pair<ULONG, ULONG>{7, 0}, {0, 9}, {3, 0}}) {
        Own o;
        own(o, mac, phy);
        EXPECT_EQ(mcalibRegisterCalibrations(&o.m, kAllSlots), STATUS_UNSUCCESSFUL) << mac << " " << phy;
        for (MCALIB_SLOT* s : o.slots) EXPECT_EQ(s, nullptr);
    }
}

TEST_F(CalibFrameworkTest, TheNullOperationsOfEachFamily) {
    auto nulls = [](const TX_POWER_OPS& ops) {
        std::vector<ULONG> v;
        const auto* p = reinterpret_cast<void* const*>(&ops);
        for (ULONG i = 0; i < TX_POWER_OP_COUNT; ++i)
            if (p[i] == nullptr) v.push_back(i);
        return v;
    };
    EXPECT_EQ(nulls(*mcalibTxPowerOpsOf(0)), (std::vector<ULONG>{15}));
    EXPECT_EQ(nulls(*mcalibTxPowerOpsOf(1)), (std::vector<ULONG>{14, 15}));
    EXPECT_EQ(nulls(*mcalibTxPowerOpsOf(3)), (std::vector<ULONG>{10, 14, 15}));
    EXPECT_EQ(nulls(*mcalibTxPowerOpsOf(4)), (std::vector<ULONG>{10, 14, 15}));
    EXPECT_EQ(nulls(*mcalibTxPowerOpsOf(5)), (std::vector<ULONG>{10, 14}));
    EXPECT_EQ(mcalibTxPowerOpsOf(6), mcalibTxPowerOpsOf(5));
    EXPECT_EQ(nulls(*mcalibTxPowerOpsOf(7)), (std::vector<ULONG>{10, 11, 14, 15}));
    EXPECT_EQ(mcalibTxPowerOpsOf(2), nullptr);
    EXPECT_EQ(mcalibTxPowerOpsOf(8), nullptr);
}

// The forwarded events with the TX power slot: the channel power capability
// (a 28-byte record), the periodic control declined to the diagnostic service.
TEST_F(CalibFrameworkTest, ForwardedEvents) {
    ASSERT_TRUE(start(dev::Family::VLN84));
    UCHAR record[MCALIB_CHANNEL_POWER_BYTES] = {};
    ULONG done = 99, needed = 99;
    OID_REQUEST_BLOCK block{};
    block.buffer = record;
    block.length = 27;
    block.bytesDone = &done;
    block.bytesNeeded = &needed;
    EXPECT_EQ(post(MMAC_EV_GET_CHANNEL_POWER_CAPABILITY, &block, sizeof block), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 28u);
    EXPECT_EQ(done, 0u);
    block.length = 28;
    EXPECT_EQ(post(MMAC_EV_GET_CHANNEL_POWER_CAPABILITY, &block, sizeof block), STATUS_SUCCESS);
    EXPECT_EQ(done, 28u);
    EXPECT_EQ(needed, 0u);
    block.bytesNeeded = nullptr;
    EXPECT_EQ(post(MMAC_EV_GET_CHANNEL_POWER_CAPABILITY, &block, sizeof block), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(post(MMAC_EV_OID_SV_CALIB_PERIODIC_CONTROL), static_cast<NTSTATUS>(0x00010003));
}

TEST_F(CalibManagerTest, TheDiagnosticStartOnlyWhenDoneAndOnHostDrivenFrameworks) {
    ASSERT_TRUE(start(dev::Family::QNL, 0x04));
    MCALIB_MANAGER_CONTEXT* m = manager();
    UCHAR due[5] = {0, 0, 1, 0, 0};
    ULONG needed = 0;
    OID_REQUEST_BLOCK block{};
    block.buffer = due;
    block.length = 4;
    block.bytesNeeded = &needed;
    EXPECT_EQ(post(MMAC_EV_SV_CALIB_START, &block, sizeof block), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 5u);
    block.length = 5;
    standins::control().calibReads.clear();
    hmacup::reset();
    ASSERT_EQ(m->state, MCALIB_STATE_DONE);
    EXPECT_EQ(post(MMAC_EV_SV_CALIB_START, &block, sizeof block), STATUS_SUCCESS);
    sim::advance(10);
    EXPECT_EQ(standins::control().calibReads, (std::vector<ULONG>{CALIB_SLOT_TX_POWER}));
    bool success = false;
    for (const auto& s : hmacup::statuses) success |= s.status == 0x60050031;
    EXPECT_TRUE(success);
    m->state = MCALIB_STATE_RUNNING;
    EXPECT_EQ(post(MMAC_EV_SV_CALIB_START, &block, sizeof block), STATUS_UNSUCCESSFUL);
    m->state = MCALIB_STATE_DONE;
}
