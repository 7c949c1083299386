// The calibration engine on the lower MAC and the adapter model, with
// scripts written for the test run as the LO leakage slot's script: the
// wait rule, op 0, frames, blocks resuming in their chosen branch, the
// reads' sign extension and multiple forms, ce_rfKill, the bounds of the
// block and parameter copies, and a failed run putting back what it changed.
#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "mmac/mmaccalibration/mmaccalibscript.h"
#include "mmac/mmaccalibration/mmaccalibtxiq.h"
#include "sim/registry.h"
#include "support/lower_mac_fixture.h"

namespace {

constexpr ULONG kEngineSlot = CALIB_SLOT_LO_LEAKAGE;
std::vector<ULONG> g_ceSeen;  // what the test scripts record
ULONG g_ceFlags = 0, g_ceOp = 0, g_ceDepthTo = 0;
std::vector<ULONG> g_ceRfKills;

NTSTATUS ceRecordRfKill(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    ULONG value = 0xFFFFFFFF;
    if (e->payload != nullptr && e->length >= sizeof(OID_REQUEST_BLOCK)) {
        const auto* r = static_cast<const OID_REQUEST_BLOCK*>(e->payload);
        if (r->buffer != nullptr && r->length == sizeof(ULONG) && r->requestType == ZELVO_DEC_SET)
            std::memcpy(&value, r->buffer, sizeof value);
    }
    g_ceRfKills.push_back(e->length == sizeof(OID_REQUEST_BLOCK) ? value : 0xEEEEEEEE);
    return STATUS_SUCCESS;
}

// One op with the test's flags, then the end.
ULONG ceOneOp(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (s.step()) {
        if (g_ceOp == CE_OP_IS_VLN_1X2) return s.yield(CE_OP_IS_VLN_1X2, mmacCeToParam(&s.local(0)), 0, 0, 0, g_ceFlags);
        return s.yield(CE_OP_WRITE_MIB, 0x8000, 3, 0, 0, g_ceFlags);
    }
    return s.end();
}
ULONG ceOpZero(MCALIB_SLOT* slot) {
    CeScript s(slot);
    g_ceSeen.push_back(s.ce()->resumeStep[s.ce()->frameDepth][0]);
    for (int i = 0; i < 3; ++i)
        if (s.step()) return s.yield(CE_OP_UNUSED);
    return s.end();
}
ULONG ceNothing(MCALIB_SLOT* slot) {
    CeScript s(slot);
    g_ceSeen.push_back(1);
    return s.end();
}
// Pushes itself until the depth asked for.
ULONG ceDeep(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (s.step() && s.ce()->frameDepth < g_ceDepthTo) return s.run(ceDeep, s.ce()->frameDepth + 1);
    if (s.step()) g_ceSeen.push_back(s.ce()->frameDepth);
    return s.end();
}
// A loop of three iterations over a conditional whose condition turns
// false inside its first branch, and a loop variable set to its exit
// value inside the body: each resume stays in the branch and the body.
ULONG ceBlocks(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (s.step()) s.var(0) = 0;
    if (s.block()) {
        while (s.loop(s.var(0) < 3)) {
            if (s.block()) {
                if (s.branch(s.var(1) == 0)) {
                    if (s.step()) {
                        s.var(1) = 1;  // the condition no longer holds
                        g_ceSeen.push_back(100 + s.var(0));
                        return s.writeMib(0x8000, 1, 0);
                    }
                    if (s.step()) {
                        g_ceSeen.push_back(110 + s.var(0));
                        return s.writeMib(0x8000, 2, 0);
                    }
                } else {
                    if (s.step()) {
                        s.var(1) = 0;  // it holds again
                        g_ceSeen.push_back(200 + s.var(0));
                        return s.writeMib(0x8000, 3, 0);
                    }
                    if (s.step()) {
                        g_ceSeen.push_back(210 + s.var(0));
                        return s.writeMib(0x8000, 4, 0);
                    }
                }
                s.leave();
            }
            if (s.step()) {
                const ULONG saved = s.var(0);
                s.var(0) = 99;  // the exit value, inside the body: the body still ends
                g_ceSeen.push_back(300 + saved);
                s.var(2) = saved;
                return s.writeMib(0x8000, 5, 0);
            }
            if (!s.update()) return s.fail();
            s.var(0) = s.var(2) + 1;
        }
    }
    return s.end();
}
// The reads of radio registers 0x300-0x302: one, several into a buffer,
// several through pointers; and MIB 0x8000-0x8002 through pointers.
const USHORT kCeRegisters[] = {0x300, 0x301, 0x302};
ULONG ceReads(MCALIB_SLOT* slot) {
    CeScript s(slot);
    ULONG_PTR* pointers = reinterpret_cast<ULONG_PTR*>(&s.local(10));
    if (s.step()) return s.readRadio(0x300, &s.local(0));
    if (s.step()) return s.readRadios(kCeRegisters, reinterpret_cast<USHORT*>(&s.local(1)), 3);
    if (s.step()) {
        for (ULONG i = 0; i < 3; ++i) pointers[i] = mmacCeToParam(&s.local(4 + i));
        const ULONG_PTR ids = mmacCeSetIdBlock(slot, 0, mmacCeToParam(kCeRegisters), sizeof kCeRegisters, 0);
        return s.yield(CE_OP_READ_MULTIPLE_RADIO, ids, mmacCeToParam(pointers), 3);
    }
    if (s.step()) {
        for (ULONG i = 0; i < 3; ++i) pointers[i] = mmacCeToParam(&s.local(7 + i));
        const USHORT mibs[] = {0x8000, 0x8001, 0x8002};
        const ULONG_PTR ids = mmacCeSetIdBlock(slot, 0, mmacCeToParam(mibs), sizeof mibs, 0);
        return s.yield(CE_OP_READ_MULTIPLE_MIB, ids, mmacCeToParam(pointers), 3, 0);
    }
    if (s.step())
        for (ULONG i = 0; i < 10; ++i) g_ceSeen.push_back(s.local(i));
    return s.end();
}
ULONG ceRfKill(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (s.step()) return s.yield(CE_OP_RF_KILL, 1);
    if (s.step()) return s.yield(CE_OP_RF_KILL, 1);
    return s.end();
}
// A sub-script that records its parameters: they travel in a block whose
// address is a full pointer.
ULONG ceParams(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (s.step())
        for (ULONG i = 0; i < 3; ++i) g_ceSeen.push_back(s.param(i));
    return s.end();
}
ULONG ceCallsWithParams(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (s.step()) return s.run(ceParams, 7, 8, 0xFFFFFFFE);
    return s.end();
}
// Copies the test asks for beyond their destination.
ULONG ceTooManyParams(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (s.step()) return s.yield(CE_OP_RUN_FUNC_REF, 0, mmacCeToParam(s.ce()->paramBlock[0]), CE_PARAMS + 1, 0, 0, ceParams);
    return s.end();
}
ULONG ceBlockTooLong(MCALIB_SLOT* slot) {
    CeScript s(slot);
    static const ULONG kWords[CE_BLOCK_WORDS + 4] = {};
    if (s.step()) {
        mmacCeSetValueBlock(slot, 1, mmacCeToParam(kWords), sizeof kWords, 0);
        return s.writeMib(0x8000, 1, 0);
    }
    return s.end();
}
ULONG ceEepromTooLong(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (s.step()) return s.yield(CE_OP_READ_EEPROM, 0, CE_SCRATCH_BYTES + 1, mmacCeToParam(s.ce()->scratch));
    return s.end();
}

}  // namespace

class CalibEngineTest : public LowerMacTest {
protected:
    void SetUp() override {
        LowerMacTest::SetUp();
        g_ceSeen.clear();
        g_ceRfKills.clear();
        g_mmacCeRfKillDone = 0;
    }
    // VLN84 up with the TX power and LO leakage slots (the latter an engine slot).
    void up(ULONG mask = 0x14) {
        board(dev::Family::VLN84);
        sim::registry_set_integer(handle(), "CalibrationActive", mask);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_setup_complete());
        m = reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), MCALIB_NAME));
        ASSERT_NE(m, nullptr);
    }
    // Makes the script the slot's and runs it through the manager, as the
    // slot's calibration wait would; returns the manager's state right after.
    ULONG kick(CE_SCRIPT script, ULONG n = kEngineSlot) {
        MCALIB_SLOT* slot = m->slots[n];
        slot->currentScript = script;
        std::memset(m->due, 0, MCALIB_SLOT_COUNT);
        m->due[n] = 1;
        m->state = MCALIB_STATE_RUNNING;
        SetCalibEngineCalibFunc(m, n);
        ULONG id = n;
        fpStartFlowWithEvent(fp(), MMAC_EV_CALIB_WAIT, FP_EVENT_SYNC, &id, sizeof id);
        return m->state;
    }
    bool finish(uint64_t ms = 2000) {
        return sim::run_until([&] { return m->state == MCALIB_STATE_DONE; }, ms);
    }
    bool failed(ULONG n = kEngineSlot) { return m->due[n] == 1 && m->state != MCALIB_STATE_WAITING; }
    MCALIB_MANAGER_CONTEXT* m = nullptr;
};

// Waits for the answer with 0x4 even at once; 0x2 on a row that waits does not.
TEST_F(CalibEngineTest, TheWaitRule) {
    up();
    struct Case {
        ULONG op, flags, stateAfter;
    };
    for (const Case c : {Case{CE_OP_IS_VLN_1X2, 0, MCALIB_STATE_DONE}, Case{CE_OP_IS_VLN_1X2, CE_FLAG_WAIT, MCALIB_STATE_WAITING},
                         Case{CE_OP_WRITE_MIB, 0, MCALIB_STATE_WAITING}, Case{CE_OP_WRITE_MIB, CE_FLAG_NO_WAIT, MCALIB_STATE_DONE}}) {
        SCOPED_TRACE(testing::Message() << c.op << " flags " << c.flags);
        g_ceOp = c.op;
        g_ceFlags = c.flags;
        EXPECT_EQ(kick(ceOneOp), c.stateAfter);
        sim::advance(5);
    }
    // The write without waiting still reached the device.
    EXPECT_EQ(device().calib_mib(0, 0x8000), 3u);
}

TEST_F(CalibEngineTest, OpZeroAndAnEmptyScript) {
    up();
    const size_t commands = device().command_log().size();
    EXPECT_EQ(kick(ceOpZero), MCALIB_STATE_DONE);
    EXPECT_EQ(g_ceSeen, (std::vector<ULONG>{0, 1, 2, 3}));  // re-entered at once, each time one step on
    EXPECT_EQ(device().command_log().size(), commands);
    g_ceSeen.clear();
    EXPECT_EQ(kick(ceNothing), MCALIB_STATE_DONE);
    EXPECT_EQ(g_ceSeen, (std::vector<ULONG>{1}));
    // The run's end clears the context (the first slot's script loaded again).
    CE_CONTEXT zero{};
    zero.script[0] = m->ceContext->script[0];
    EXPECT_EQ(std::memcmp(m->ceContext, &zero, sizeof zero), 0);
}

TEST_F(CalibEngineTest, TwentyFramesRunATwentyFirstFails) {
    up();
    g_ceDepthTo = CE_FRAMES - 1;
    EXPECT_EQ(kick(ceDeep), MCALIB_STATE_DONE);
    EXPECT_EQ(g_ceSeen.size(), CE_FRAMES);
    EXPECT_EQ(g_ceSeen.front(), CE_FRAMES - 1);
    g_ceSeen.clear();
    g_ceDepthTo = CE_FRAMES;
    kick(ceDeep);
    EXPECT_TRUE(failed());
    EXPECT_TRUE(g_ceSeen.empty());
}

TEST_F(CalibEngineTest, BlocksResumeInTheirBranchAndBody) {
    up();
    kick(ceBlocks);
    ASSERT_TRUE(finish());
    EXPECT_EQ(g_ceSeen, (std::vector<ULONG>{100, 110, 300, 201, 211, 301, 102, 112, 302}));
}

TEST_F(CalibEngineTest, ReadsSignExtendAndTheMultipleForms) {
    up();
    device().set_radio_reg16(0x300, 0x8001);
    device().set_radio_reg16(0x301, 0x7FFF);
    device().set_radio_reg16(0x302, 0xFFFF);
    device().set_calib_mib(0, 0x8000, 0x80000001);
    device().set_calib_mib(0, 0x8001, 5);
    device().set_calib_mib(0, 0x8002, 0xFFFFFFFF);
    kick(ceReads);
    ASSERT_TRUE(finish());
    // One read: from bit 15; the buffer form: the 16-bit values as they are;
    // the pointer form: sign-extended (radio) and whole (MIB).
    const ULONG one = 0xFFFF8001;
    ASSERT_EQ(g_ceSeen.size(), 10u);
    EXPECT_EQ(g_ceSeen[0], one);
    EXPECT_EQ(g_ceSeen[1], 0x7FFF8001u);
    EXPECT_EQ(g_ceSeen[2] & 0xFFFF, 0xFFFFu);
    EXPECT_EQ((std::vector<ULONG>(g_ceSeen.begin() + 4, g_ceSeen.begin() + 7)),
              (std::vector<ULONG>{one, 0x7FFF, 0xFFFFFFFF}));
    EXPECT_EQ((std::vector<ULONG>(g_ceSeen.begin() + 7, g_ceSeen.end())), (std::vector<ULONG>{0x80000001, 5, 0xFFFFFFFF}));
}

TEST_F(CalibEngineTest, RfKillOncePerLoad) {
    up();
    fpRegisterEvent(fp(), MMAC_EV_SW_POWER_STATE, fpGetNumOfRegisteredServices(fp()), ceRecordRfKill);
    EXPECT_EQ(kick(ceRfKill), MCALIB_STATE_DONE);
    EXPECT_EQ(g_ceRfKills, (std::vector<ULONG>{0}));
    EXPECT_EQ(g_mmacCeRfKillDone, 1u);
}

TEST_F(CalibEngineTest, HelpersOfTheScripts) {
    up();
    EXPECT_EQ(mmacCeGetOtherCalibData(m->slots[kEngineSlot], CALIB_SLOT_LO_LEAKAGE), m->slots[kEngineSlot]->slotData);
    EXPECT_EQ(mmacCeGetOtherCalibData(m->slots[kEngineSlot], CALIB_SLOT_RX_IQ), nullptr);  // not registered
    EXPECT_EQ(mmacCeGetOtherCalibData(m->slots[kEngineSlot], 15), nullptr);
    // The second field wins where they overlap; masks.
    struct Case {
        ULONG a, loA, hiA, b, loB, hiB, value;
    };
    for (const Case c : {Case{0x1FF, 0, 8, 0x1FF, 9, 17, 0x3FFFF}, Case{0xFF, 0, 7, 0x0, 4, 11, 0x0F},
                         Case{0xFFFFFFFF, 0, 31, 0x5, 8, 10, 0xFFFFFDFF}, Case{(ULONG)-3, 0, 8, (ULONG)-2, 9, 17, 0x3FDFD}})
        EXPECT_EQ(mmacCeBuild2FieldValue(c.a, c.loA, c.hiA, c.b, c.loB, c.hiB), c.value) << c.a << " " << c.b;
    EXPECT_EQ(BuildMask(0, 31), 0xFFFFFFFFu);
    EXPECT_EQ(BuildMask(4, 3), 0xFFFFFFFFu);
    EXPECT_EQ(BuildMask(4, 7), 0xF0u);
    // 60 words without the terminator: 59.
    const ULONG w = 1;
    EXPECT_EQ(copyParamsToContext(m->slots[kEngineSlot], w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w,
                                  w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w,
                                  w, w, w, w, w, w, w, w, w, w, w, w),
              CE_BLOCK_WORDS - 1);
    EXPECT_EQ(copyParamsToContext(m->slots[kEngineSlot], 5u, 6u, CE_ARGS_END), 2u);
}

// Parameters travel as wide as a pointer; copies beyond their destination
// fail the run instead of writing past it.
TEST_F(CalibEngineTest, ParametersAndTheBoundsOfCopies) {
    static_assert(sizeof(CE_PENDING_OP::p2) == sizeof(void*));
    up();
    EXPECT_EQ(kick(ceCallsWithParams), MCALIB_STATE_DONE);
    EXPECT_EQ(g_ceSeen, (std::vector<ULONG>{7, 8, 0xFFFFFFFE}));
    for (CE_SCRIPT bad : {ceTooManyParams, ceBlockTooLong, ceEepromTooLong}) {
        kick(bad);
        EXPECT_TRUE(failed());
    }
}
