// The adapter power manager: its states, the clock-up, reset and suspend
// sequences as the adapter sees them, and its failures.
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/apm.h"
#include "tesk_fixture.h"

namespace {

// Tests here send events through post() and read the result back through state(). init() alone
// leaves the power manager in APM_STATE_DEVU, so a test has to post APM_EVENT_INIT itself before
// the adapter is clocked up.
class ApmTest : public TeskTest {
protected:
    // Uses EXPECT because the ASSERT macros can only return from a void function. A failed init()
    // is therefore reported here and the caller still goes on.
    APM_CONTEXT* start(const dev::Config& c) {
        plug(c);
        EXPECT_EQ(init(), STATUS_SUCCESS);
        return tesk_->apm;
    }
    APM_CONTEXT* start(dev::Family f) {
        dev::Config c;
        c.family = f;
        return start(c);
    }
    NTSTATUS post(ULONG event) { return apmHandleEvent(tesk_->apm, event); }
    APM_STATE_ID state() { return apmGetStateId(tesk_->apm); }
};

TEST_F(ApmTest, InitClocksTheAdapterUpPerFamily) {
    // r100, r20c, r240 and r000 are the values registers 0x100, 0x20C, 0x240 and 0x000 must hold
    // after INIT, and clkEn is the one for periphery register 0x3004. The expected values that do
    // not depend on the family stand directly in the loop.
    struct Case {
        dev::Family family;
        uint32_t r100, r20c, r240, r000;
        uint32_t clkEn;
    } cases[] = {
        // Register 0x000 bit 25 (0x2000000) is the management engine's (TVK,
        // VLN84, LNQ): set while it is ready to take its interrupts.
        {dev::Family::QNL, 0x00800000, 0x01000000, 0xFFFF0000, 0, 0xA00},
        {dev::Family::TVK, 0x20800000, 0, 0xFFFF0000, 0x2080000, 0xA00},
        {dev::Family::VLN84, 0x20800000, 0x880300, 0xFFFF0000, 0x2080000, 0x200},
        {dev::Family::FRV, 0x20800000, 0x880300, 0xFFFF0000, 0x80000, 0x200},
        {dev::Family::LNQ, 0x20800000, 0, 0xFFFF0000, 0x2080000, 0x200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(adapter_name(c.family));
        start(c.family);
        EXPECT_EQ(state(), APM_STATE_DEVU);
        ASSERT_EQ(post(APM_EVENT_INIT), STATUS_SUCCESS);
        EXPECT_EQ(state(), APM_STATE_DEVHLT);
        EXPECT_TRUE(adapter().clock_ready());
        EXPECT_EQ(adapter().pci_byte(0x41), 0) << "PCI retry time-out zeroed";
        EXPECT_EQ(adapter().reg(0x100), c.r100);
        EXPECT_EQ(adapter().reg(0x20C), c.r20c);
        EXPECT_EQ(adapter().reg(0x240), c.r240);
        EXPECT_EQ(adapter().reg(0x000), c.r000);
        EXPECT_EQ(adapter().prph(0x3004), c.clkEn);
        EXPECT_EQ(adapter().prph(0x3010), 0x800u);
        // INIT stops at DEVHLT with the clock running but the processor still held; it takes
        // APM_EVENT_START to release it.
        EXPECT_FALSE(adapter().processor_running());
        EXPECT_EQ(adapter().mac_access_violations(), 0u);
        halt();
    }
}

// The steps run on one adapter without a restart between them, so each row starts from the state
// the row above left. Inserting or moving a row changes what the later ones test. A refused event
// must leave the state as it was.
TEST_F(ApmTest, StateTable) {
    start(dev::Family::VLN84);
    struct Step {
        ULONG event;
        NTSTATUS result;
        APM_STATE_ID after;
    } steps[] = {
        {APM_EVENT_RESET, STATUS_WLAN_NOT_HANDLED, APM_STATE_DEVU},  // INIT comes first
        {APM_EVENT_START, STATUS_WLAN_NOT_HANDLED, APM_STATE_DEVU},
        {APM_EVENT_SUSPEND, STATUS_SUCCESS, APM_STATE_DEVU},
        {APM_EVENT_INIT, STATUS_SUCCESS, APM_STATE_DEVHLT},
        {APM_EVENT_INIT, STATUS_WLAN_NOT_HANDLED, APM_STATE_DEVHLT},
        {APM_EVENT_RESET, STATUS_SUCCESS, APM_STATE_DEVHLT},
        {APM_EVENT_START, STATUS_SUCCESS, APM_STATE_DEVRUN},
        {APM_EVENT_START, STATUS_WLAN_NOT_HANDLED, APM_STATE_DEVRUN},
        {APM_EVENT_RESET, STATUS_SUCCESS, APM_STATE_DEVHLT},
        {APM_EVENT_START, STATUS_SUCCESS, APM_STATE_DEVRUN},
        {APM_EVENT_SUSPEND, STATUS_SUCCESS, APM_STATE_DEVU},
        {APM_EVENT_RESUME, STATUS_SUCCESS, APM_STATE_DEVRUN},
        {APM_EVENT_RESUME, STATUS_WLAN_NOT_HANDLED, APM_STATE_DEVRUN},
        {APM_EVENT_SUSPEND, STATUS_SUCCESS, APM_STATE_DEVU},
    };
    int i = 0;
    for (const Step& s : steps) {
        EXPECT_EQ(post(s.event), s.result) << "step " << i;
        EXPECT_EQ(state(), s.after) << "step " << i;
        ++i;
    }
    // Only the two accepted RESET steps count, one from DEVHLT and one from DEVRUN. The refused
    // RESET, the suspends and the resume add nothing while the debug options of the suspend test
    // are off.
    EXPECT_EQ(adapter().soft_resets(), 2u);
}

TEST_F(ApmTest, StartReleasesTheProcessorAndResetHoldsItAgain) {
    start(dev::Family::TVK);
    ASSERT_EQ(post(APM_EVENT_INIT), STATUS_SUCCESS);
    ASSERT_EQ(post(APM_EVENT_START), STATUS_SUCCESS);
    EXPECT_TRUE(adapter().processor_running());
    ASSERT_EQ(post(APM_EVENT_RESET), STATUS_SUCCESS);
    EXPECT_FALSE(adapter().processor_running());
    EXPECT_EQ(adapter().soft_resets(), 1u);
    EXPECT_TRUE(adapter().clock_ready()) << "clocked up again after the reset";
    // Both bits of the mask must be set. INIT alone leaves 0x2080000 on this family, which has
    // 0x80000 but not 0x400000, so the second bit shows that the value comes from the reset path.
    EXPECT_EQ(adapter().reg(0x000) & 0x480000, 0x480000u);
    EXPECT_EQ(adapter().mac_access_violations(), 0u);
}

TEST_F(ApmTest, QnlResetPulsesThePeripheryResetBit) {
    start(dev::Family::QNL);
    ASSERT_EQ(post(APM_EVENT_INIT), STATUS_SUCCESS);
    ASSERT_EQ(post(APM_EVENT_RESET), STATUS_SUCCESS);
    // The count covers INIT and RESET together, so one pulse means that INIT made none. The next
    // check shows the bit was released again and not left set.
    EXPECT_EQ(adapter().prph_300c_pulses(), 1u);
    EXPECT_EQ(adapter().prph(0x300C) & 0x4000000, 0u);
    EXPECT_EQ(adapter().prph(0x301C), 0xFFFFFFFFu);
}

TEST_F(ApmTest, LinkControlBitTwoIsMirroredAtInitAndReset) {
    for (uint16_t link : {uint16_t{0x0040}, uint16_t{0x0042}}) {
        dev::Config c;
        c.family = dev::Family::SXK;
        c.link_control = link;
        start(c);
        // The register is seeded with the opposite of what the link control bit asks for, so INIT
        // has to change it. With link 0x0042 it goes from 0 to 0x2, with 0x0040 from 0x3 to 0x1;
        // bit 0x1 keeps its seeded value in both cases.
        adapter().set_reg(0x03C, (link & 0x2) ? 0 : 0x3);
        ASSERT_EQ(post(APM_EVENT_INIT), STATUS_SUCCESS);
        EXPECT_EQ(adapter().reg(0x03C), (link & 0x2) ? 0x2u : 0x1u);
        // Seeded again, since the value INIT left would otherwise satisfy the check after RESET
        // even if RESET never wrote the register.
        adapter().set_reg(0x03C, (link & 0x2) ? 0 : 0x3);
        ASSERT_EQ(post(APM_EVENT_RESET), STATUS_SUCCESS);
        EXPECT_EQ(adapter().reg(0x03C), (link & 0x2) ? 0x2u : 0x1u);
        halt();
    }
}

TEST_F(ApmTest, SuspendDropsTheClockWithTheDebugOptions) {
    start(dev::Family::VLN84);
    ASSERT_EQ(post(APM_EVENT_INIT), STATUS_SUCCESS);
    // These two options are what make this suspend differ from those in the state table, which
    // pass without a soft reset.
    DbgFlags |= 0x40 | 0x40000;
    ASSERT_EQ(post(APM_EVENT_SUSPEND), STATUS_SUCCESS);
    EXPECT_FALSE(adapter().clock_ready());
    EXPECT_EQ(adapter().soft_resets(), 1u);
    EXPECT_EQ(adapter().reg(0x024) & 0x4, 0u);
}

TEST_F(ApmTest, FailuresKeepTheState) {
    {
        dev::Config c;
        c.family = dev::Family::VLN84;
        start(c);
        adapter().set_clock_stuck(true);
        // The clock never becomes ready, so INIT fails and the state stays DEVU. That is what lets
        // the same event be posted again once the clock works, with no new init() in between.
        EXPECT_EQ(post(APM_EVENT_INIT), STATUS_WLAN_NOT_HANDLED);
        EXPECT_EQ(state(), APM_STATE_DEVU);
        adapter().set_clock_stuck(false);
        ASSERT_EQ(post(APM_EVENT_INIT), STATUS_SUCCESS);
        ASSERT_EQ(post(APM_EVENT_START), STATUS_SUCCESS);
        // RESET has to stop the bus master before it resets. When that step fails the event is
        // abandoned, the state stays DEVRUN and the reset counter does not move.
        adapter().set_stop_master_stuck(true);
        EXPECT_EQ(post(APM_EVENT_RESET), STATUS_WLAN_NOT_HANDLED);
        EXPECT_EQ(state(), APM_STATE_DEVRUN);
        EXPECT_EQ(adapter().soft_resets(), 0u) << "no reset without the bus master stopped";
        halt();
    }
    {
        start(dev::Family::TVK);
        DbgFlags |= 0x1;
        // In this PCI byte the low four bits are the completion code, where anything but zero
        // means a failed self-test. 0x02 therefore fails INIT, while 0x80 below only has the
        // capability bit with code 0 and passes.
        adapter().set_pci_byte(0x0F, 0x02);  // self-test code
        EXPECT_EQ(post(APM_EVENT_INIT), STATUS_WLAN_NOT_HANDLED);
        adapter().set_pci_byte(0x0F, 0x80);  // self-test capable, no code
        EXPECT_EQ(post(APM_EVENT_INIT), STATUS_SUCCESS);
        DbgFlags &= ~0x1u;
        halt();
    }
    {
        start(dev::Family::TVK);
        // INIT zeroes PCI byte 0x41, which lies above a limit of 0x40, so it fails at that step. A
        // limit of 0xF0 lets the write through and moves the failure on to the link control read.
        adapter().set_pci_limit(0x40);  // retry time-out byte not writable
        EXPECT_EQ(post(APM_EVENT_INIT), STATUS_WLAN_NOT_HANDLED);
        EXPECT_EQ(state(), APM_STATE_DEVU);
        adapter().set_pci_limit(0xF0);  // link control not readable
        EXPECT_EQ(post(APM_EVENT_INIT), STATUS_WLAN_NOT_HANDLED);
        EXPECT_EQ(state(), APM_STATE_DEVU);
    }
}

}  // namespace
