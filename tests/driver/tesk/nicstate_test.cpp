// The NIC state machine with the firmware model: bring-up to Active with
// synchronous and asynchronous loading on every wire dialect, host commands
// through teskSendCommand in interrupt and polled mode, suspend, reset and
// the error paths (firmware error, hardware error, bad or missing alive).
#include <vector>

#include "sim/interrupts.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/eeprom.h"
#include "tesk/isr.h"
#include "tesk/mhiff.h"
#include "tesk/nicdbg.h"
#include "tesk/nicstate.h"
#include "tesk/teskrun.h"
#include "tesk_fixture.h"

namespace {

std::vector<uint8_t> g_notified;
std::vector<uint16_t> g_done;  // sequences of completed commands

void OnNotify(PVOID, PVOID packet) { g_notified.push_back(static_cast<HOST_CMD_HDR*>(packet)->id); }
void OnDone(PVOID, const HOST_CMD_HDR* r, TFD_CMD_SLOT_WORDS*) {
    g_done.push_back(static_cast<uint16_t>(r->slot | r->queue << 8));
}

int g_flow;  // any non-null flow word

constexpr ULONG kSync = NIC_CONFIG_INIT | NIC_CONFIG_READ_NVM;
constexpr ULONG kAsync = NIC_CONFIG_INIT | NIC_CONFIG_READ_NVM | NIC_CONFIG_ASYNC_LOAD |
                         NIC_CONFIG_RX_IRQ_ALIVE;

class NicStateTest : public TeskTest {
protected:
    void SetUp() override {
        TeskTest::SetUp();
        g_notified.clear();
        g_done.clear();
    }
    void TearDown() override {
        DbgFlags = DBG_FLAGS_DEFAULT;
        TeskTest::TearDown();
    }
    void start(dev::Family family, bool msi = false) {
        dev::Config c;
        c.family = family;
        c.msi = msi;
        plug(c);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        tesk_->callbacks.notifyCallback = OnNotify;
    }
    NIC_STATE_ID state() const { return prvTeskGetNicStateId(tesk_); }
    // Configures and lets the machine run until it settles.
    NTSTATUS config(ULONG flags, ULONG index = NIC_CFG_D0) {
        const NTSTATUS s = teskNicConfig(tesk_, index, flags);
        sim::run_until_idle(1000);
        return s;
    }
    NTSTATUS send(UCHAR id) {
        const UCHAR payload[2] = {id, 0x5A};
        HOST_CMD hc{id, sizeof payload, payload, 0, &g_flow};
        return teskSendCommand(tesk_, &hc, nullptr, OnDone);
    }
    size_t count(UCHAR id) const {
        size_t n = 0;
        for (uint8_t i : g_notified) n += i == id;
        return n;
    }
};

struct Dialect {
    const char* name;
    dev::Family family;
};
const Dialect kDialects[] = {{"MAC type 0", dev::Family::QNL},
                             {"MAC type 1", dev::Family::TVK},
                             {"MAC type 2", dev::Family::VLN84},
                             {"MAC type 4", dev::Family::LNQ}};

TEST_F(NicStateTest, SynchronousLoadingIsActiveWhenTheCallReturns) {
    for (const Dialect& d : kDialects) {
        SCOPED_TRACE(d.name);
        start(d.family);
        EXPECT_EQ(state(), NIC_STATE_STDBY);
        // Neither interrupt-driven loading nor alive: everything inside the call.
        ASSERT_EQ(teskNicConfig(tesk_, NIC_CFG_D0, kSync), STATUS_SUCCESS);
        EXPECT_EQ(state(), NIC_STATE_ACTIVE);
        EXPECT_TRUE(nicIsActive(tesk_));
        EXPECT_EQ(adapter().alives_sent(), 1u);
        EXPECT_EQ(count(NTFY_ALIVE), 1u);
        EXPECT_EQ(adapter().boot_failures(), 0u);
        EXPECT_EQ(adapter().dma_faults(), 0u);
        // The logs the alive named are where the device debug object looks.
        EXPECT_EQ(tesk_->nicDbg->errorLogAddress, dev::Adapter::kErrorLogAddress);
        EXPECT_EQ(tesk_->nicDbg->eventLogAddress, dev::Adapter::kEventLogAddress);
        halt();
        g_notified.clear();
    }
}

TEST_F(NicStateTest, AsynchronousLoadingStepsThroughTheLoadInterruptsAndTheAlive) {
    for (const Dialect& d : kDialects) {
        SCOPED_TRACE(d.name);
        start(d.family);
        ASSERT_EQ(teskNicConfig(tesk_, NIC_CFG_D0, kAsync), STATUS_SUCCESS);
        EXPECT_EQ(state(), NIC_STATE_INSTLOAD);
        ASSERT_TRUE(sim::run_until([&] { return state() == NIC_STATE_DATALOAD; }, 100));
        ASSERT_TRUE(sim::run_until([&] { return state() == NIC_STATE_START; }, 100));
        EXPECT_EQ(count(NTFY_ALIVE), 0u);
        ASSERT_TRUE(sim::run_until([&] { return state() == NIC_STATE_ACTIVE; }, 100));
        EXPECT_EQ(count(NTFY_ALIVE), 1u);
        EXPECT_GE(sim::interrupt_stats(handle()).dpcs, 3u);  // two loads, the alive
        // Both sections reached the adapter's memories.
        bool inst = false, data = false;
        for (const auto& l : adapter().loads()) {
            inst = inst || (!l.boot && l.device_address == 0);
            data = data || (!l.boot && l.device_address == dev::kDataMemoryBase);
        }
        EXPECT_TRUE(inst && data);
        halt();
        g_notified.clear();
    }
}

TEST_F(NicStateTest, SynchronousLoadingWithInterruptDrivenAlive) {
    start(dev::Family::VLNA4);
    ASSERT_EQ(teskNicConfig(tesk_, NIC_CFG_D0, kSync | NIC_CONFIG_RX_IRQ_ALIVE), STATUS_SUCCESS);
    EXPECT_EQ(state(), NIC_STATE_START);
    ASSERT_TRUE(sim::run_until([&] { return state() == NIC_STATE_ACTIVE; }, 100));
}

const InterruptMode kModes[] = {{"line", dev::Family::TVK, false},
                       {"msi", dev::Family::SXK, true},
                       {"cause table", dev::Family::FRV, false},
                       {"own format", dev::Family::QNL, false}};

TEST_F(NicStateTest, CommandsCompleteInOrderInEveryInterruptMode) {
    for (const InterruptMode& m : kModes) {
        SCOPED_TRACE(m.name);
        start(m.family, m.msi);
        ASSERT_EQ(config(kAsync), STATUS_SUCCESS);
        ASSERT_TRUE(nicIsActive(tesk_));
        EXPECT_EQ((tesk_->config.flags & TESK_CFG_MSI) != 0, m.msi);
        const ULONG q = TESK_CMD_QUEUE(&tesk_->config);
        for (UCHAR id : {0x10, 0x18, 0x19}) ASSERT_EQ(send(id), STATUS_SUCCESS);
        // Interrupt mode: the flow word is not kept for the completion.
        EXPECT_EQ(tesk_->callbacks.currentCommandFlow, nullptr);
        ASSERT_TRUE(sim::run_until([] { return g_done.size() == 3; }, 100));
        for (USHORT i = 0; i < 3; ++i) EXPECT_EQ(g_done[i], static_cast<uint16_t>(q << 8 | i));
        ASSERT_EQ(adapter().command_log().size(), 3u);
        EXPECT_EQ(adapter().command_log()[2].id, 0x19);
        EXPECT_GT(tesk_->config.intCount, 0u);  // counted in the service routine
        halt();
        g_done.clear();
    }
}

TEST_F(NicStateTest, PolledCommandCompletesInsideTheCall) {
    start(dev::Family::VLN84);
    ASSERT_EQ(config(kAsync), STATUS_SUCCESS);
    ASSERT_EQ(teskSetMode(tesk_, 1), STATUS_SUCCESS);
    EXPECT_TRUE(tesk_->config.flags & TESK_CFG_POLLED);
    const uint64_t dpcs = sim::interrupt_stats(handle()).dpcs;
    ASSERT_EQ(send(0x13), STATUS_SUCCESS);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(tesk_->callbacks.currentCommandFlow, &g_flow);  // kept in polled mode
    // Notifications other than the alive are dropped while polled.
    adapter().notify(0x77, {0});
    UCHAR dispatched = 1;
    NdisStallExecution(20);
    ASSERT_EQ(teskExRxPoll(tesk_, &dispatched), STATUS_SUCCESS);
    EXPECT_EQ(dispatched, 0u);
    EXPECT_EQ(count(0x77), 0u);
    // No response: seven walks, each after a wait of up to 5 ms (the first
    // finds the cause of the notification above), then the time-out; the
    // command stays queued.
    adapter().set_withhold_responses(true);
    const uint64_t t0 = sim::now();
    EXPECT_EQ(send(0x14), STATUS_WLAN_HOST_CMD_TIMEOUT);
    EXPECT_GE(sim::now() - t0, 6 * 5000 * 10u);
    UCHAR status[2];
    ASSERT_EQ(teskQueueStatus(tesk_, TESK_CMD_QUEUE(&tesk_->config), status), STATUS_SUCCESS);
    EXPECT_EQ(status[1], 1u);
    EXPECT_EQ(sim::interrupt_stats(handle()).dpcs, dpcs);
    // Back in interrupt mode the command flow is cleared.
    ASSERT_EQ(teskSetMode(tesk_, 0), STATUS_SUCCESS);
    EXPECT_EQ(tesk_->callbacks.currentCommandFlow, nullptr);
}

TEST_F(NicStateTest, NothingIsQueuedWhileTheNicIsNotActive) {
    start(dev::Family::TVK);
    EXPECT_EQ(send(0x10), STATUS_WLAN_NIC_NOT_ACTIVE);
    const UCHAR none = 0;
    HOST_CMD hc{0x10, 1, &none, 0, &g_flow};
    EXPECT_EQ(teskExSendCommand(tesk_, 4, &hc, nullptr, OnDone), STATUS_WLAN_NIC_NOT_ACTIVE);
    ASSERT_EQ(teskNicConfig(tesk_, NIC_CFG_D0, kAsync), STATUS_SUCCESS);
    EXPECT_EQ(send(0x10), STATUS_WLAN_NIC_NOT_ACTIVE);  // still loading
    sim::run_until_idle(1000);
    EXPECT_TRUE(adapter().command_log().empty());
    // A command needs a flow word.
    HOST_CMD noFlow{0x10, 1, &none, 0, nullptr};
    EXPECT_EQ(teskSendCommand(tesk_, &noFlow, nullptr, OnDone), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(adapter().command_log().empty());
}

// A data frame handed down flat and copied into the slot buffer.
struct Frame {
    std::vector<UCHAR> bytes = std::vector<UCHAR>(60, 0x5A);
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST packet{};
    TX_FRAME_NODE node{};
    TX_FRAME_DESC desc{};
};
void fill(Frame& f, ULONG macType) {
    UCHAR cmd[TX_CMD_SIZE] = {};
    cmd[0] = static_cast<UCHAR>(f.bytes.size() + 4);  // on the air with its FCS
    cmd[52] = 0x0D;                                  // 6 Mbit/s
    auto build = macType == 0 ? mhiffBuildPirkaTxCommand
                 : macType == 1 ? mhiffBuildTarvikTxCommand
                                : mhiffBuildVelnorTxCommand;
    const USHORT length = macType == 0 ? 52 : 56;
    ASSERT_EQ(build(cmd, f.desc.txCommand, length), STATUS_SUCCESS);
    f.bytes[0] = 0x48;  // null data
    f.desc.txCommandLength = length;
    const ULONG n = static_cast<ULONG>(f.bytes.size());
    f.mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, f.bytes.data(), f.bytes.data(), n, 0};
    f.nb.CurrentMdl = f.nb.MdlChain = &f.mdl;
    f.nb.DataLength = n;
    f.packet.FirstNetBuffer = &f.nb;
    f.node.packet = &f.packet;
    f.desc.node = &f.node;
    f.desc.flow = &g_flow;
    f.desc.frameLength = static_cast<USHORT>(f.bytes.size());
    f.desc.copy = 1;
    f.desc.pushWritePointer = 1;
}
std::vector<UCHAR> g_frameFlags;
void OnFrame(PVOID, const HOST_CMD_HDR* r, TFD_CMD_SLOT_WORDS*) { g_frameFlags.push_back(r->flags); }

TEST_F(NicStateTest, FramesGoOutInInterruptAndPolledMode) {
    start(dev::Family::TVK);
    g_frameFlags.clear();
    Frame f;
    fill(f, 1);
    EXPECT_EQ(teskSendFragment(tesk_, 0, &f.desc, nullptr, OnFrame), STATUS_WLAN_NIC_NOT_ACTIVE);
    ASSERT_EQ(config(kAsync), STATUS_SUCCESS);
    ready_to_send(0);
    ASSERT_EQ(teskSendFragment(tesk_, 0, &f.desc, nullptr, OnFrame), STATUS_SUCCESS);
    EXPECT_EQ(f.desc.flow, nullptr);  // interrupt mode clears it
    ASSERT_TRUE(sim::run_until([] { return g_frameFlags.size() == 1; }, 100));
    ASSERT_EQ(adapter().frame_log().size(), 1u);
    EXPECT_EQ(adapter().frame_log()[0].frame, f.bytes);

    ASSERT_EQ(teskSetMode(tesk_, 1), STATUS_SUCCESS);
    f.desc.flow = &g_flow;
    ASSERT_EQ(teskSendFragment(tesk_, 0, &f.desc, nullptr, OnFrame), STATUS_SUCCESS);
    EXPECT_EQ(g_frameFlags.size(), 2u);  // reported inside the call
    EXPECT_EQ(g_frameFlags[1], 0u);
    // Without a report: other packets keep coming, and after 20 ms the
    // frame is given back flushed.
    adapter().set_withhold_responses(true);
    for (int i = 0; i < 40; ++i) {
        const uint64_t at = sim::now() + i * 10000ull;
        sim::schedule_device(at, [this] { adapter().notify(0x77, {0}); });
    }
    ASSERT_EQ(teskSendFragment(tesk_, 0, &f.desc, nullptr, OnFrame), STATUS_SUCCESS);
    ASSERT_EQ(g_frameFlags.size(), 3u);
    EXPECT_EQ(g_frameFlags[2], HOST_CMD_FLAG_FLUSHED);
    f.desc.flow = nullptr;
    EXPECT_EQ(teskSendFragment(tesk_, 0, &f.desc, nullptr, OnFrame), STATUS_UNSUCCESSFUL);
    sim::run_until_idle(100);
}

TEST_F(NicStateTest, FirmwareErrorReadsTheLogsAndIndicatesTheError) {
    start(dev::Family::VLN84);
    ASSERT_EQ(config(kAsync), STATUS_SUCCESS);
    adapter().set_error_log(1, {0x00000010, 0x0000BEEF, 1, 2, 3, 4, 5});
    adapter().firmware_error();
    sim::run_until_idle(1000);
    EXPECT_EQ(state(), NIC_STATE_ERROR);
    EXPECT_EQ(count(NTFY_NIC_ERROR), 1u);
    // The error log the alive pointed at was read: count, then the entry.
    EXPECT_EQ(tesk_->nicDbg->dumpCount, 1u);
    EXPECT_EQ(tesk_->nicDbg->errorSlots[0].words[0], 1u);
    EXPECT_EQ(tesk_->nicDbg->errorSlots[0].words[1], 0x10u);
    EXPECT_EQ(tesk_->nicDbg->errorSlots[0].words[2], 0xBEEFu);
    EXPECT_TRUE(tesk_->nicDbg->csrFlags & 1);
    EXPECT_EQ(send(0x10), STATUS_WLAN_NIC_NOT_ACTIVE);
    // A reset (no INIT, RESUME or SUSPEND flag) from Error starts the firmware again.
    ASSERT_EQ(config(NIC_CONFIG_ASYNC_LOAD | NIC_CONFIG_RX_IRQ_ALIVE), STATUS_SUCCESS);
    EXPECT_EQ(state(), NIC_STATE_ACTIVE);
    EXPECT_EQ(adapter().alives_sent(), 2u);
    ASSERT_EQ(send(0x10), STATUS_SUCCESS);
    EXPECT_TRUE(sim::run_until([] { return g_done.size() == 1; }, 100));
}

TEST_F(NicStateTest, HardwareErrorDumpsTheRegistersOnly) {
    start(dev::Family::TVK);
    ASSERT_EQ(config(kAsync), STATUS_SUCCESS);
    adapter().hardware_error();
    sim::run_until_idle(1000);
    EXPECT_EQ(state(), NIC_STATE_ERROR);
    EXPECT_EQ(count(NTFY_NIC_ERROR), 1u);
    EXPECT_TRUE(tesk_->nicDbg->csrFlags & 1);
    EXPECT_EQ(tesk_->nicDbg->dumpCount, 0u);
}

TEST_F(NicStateTest, FirmwareErrorCanStopTheSystem) {
    start(dev::Family::TVK);
    ASSERT_EQ(config(kAsync), STATUS_SUCCESS);
    DbgFlags |= 0x01000000;
    EXPECT_DEATH(
        {
            adapter().firmware_error();
            sim::run_until_idle(1000);
        },
        "STOP: 0x5002DEAD");
}

TEST_F(NicStateTest, ABadAliveInStartIsNotHandled) {
    start(dev::Family::VLN84);
    adapter().set_alive_status(0);
    ASSERT_EQ(config(kAsync), STATUS_SUCCESS);
    EXPECT_EQ(adapter().alives_sent(), 1u);
    EXPECT_EQ(state(), NIC_STATE_START);
    EXPECT_EQ(count(NTFY_ALIVE), 1u);  // still handed on to the lower MAC
    EXPECT_FALSE(nicIsActive(tesk_));
}

TEST_F(NicStateTest, SynchronousFailuresReachTheCaller) {
    struct Case {
        const char* name;
        ULONG flags;
        NIC_STATE_ID state;
        size_t errorIndications;
    } cases[] = {
        // The alive is polled inside the call: a missing one fails the wait.
        {"polled alive", kSync, NIC_STATE_ERROR, 0},
        // Interrupt-driven alive: the call ends in Start, waiting for it.
        {"interrupt alive", kSync | NIC_CONFIG_RX_IRQ_ALIVE, NIC_STATE_START, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(dev::Family::TVK);
        adapter().set_alive_withheld(true);
        const NTSTATUS s = config(c.flags);
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(s, c.state == NIC_STATE_ERROR ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        EXPECT_EQ(count(NTFY_NIC_ERROR), c.errorIndications);
        EXPECT_TRUE(adapter().firmware_running());
        halt();
        g_notified.clear();
    }
}

TEST_F(NicStateTest, AnImageTheFirmwareRefusesNeverComesAlive) {
    start(dev::Family::VLN84);
    // With this debug switch the memories are zeroed instead of loaded.
    DbgFlags |= 0x10;
    EXPECT_EQ(config(kSync | NIC_CONFIG_RX_IRQ_ALIVE), STATUS_SUCCESS);
    EXPECT_EQ(adapter().boot_failures(), 1u);
    EXPECT_EQ(adapter().alives_sent(), 0u);
    EXPECT_EQ(state(), NIC_STATE_START);
}

TEST_F(NicStateTest, EventSelectionAndUnsupportedEvents) {
    start(dev::Family::TVK);
    // Flags 0 ask for a reset, which Stdby does not take.
    EXPECT_EQ(teskNicConfig(tesk_, NIC_CFG_D0, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(state(), NIC_STATE_STDBY);
    EXPECT_EQ(nicHandleEvent(tesk_, NIC_EVENT_RESET), STATUS_WLAN_NIC_EVENT_FAILED);
    ASSERT_EQ(config(kAsync), STATUS_SUCCESS);
    ASSERT_EQ(state(), NIC_STATE_ACTIVE);
    // Suspend wins over resume.
    ASSERT_EQ(config(NIC_CONFIG_SUSPEND | NIC_CONFIG_RESUME | NIC_CONFIG_STOP_DMA), STATUS_SUCCESS);
    EXPECT_EQ(state(), NIC_STATE_STDBY);
    EXPECT_EQ(adapter().reg(0x1C00), 0u);  // the receive DMA was stopped
    EXPECT_EQ(adapter().reg(CSR_INT_MASK) & tesk_->isr->familyMask, 0u);
    EXPECT_EQ(nicHandleEvent(tesk_, NIC_EVENT_ALIVE), STATUS_WLAN_NIC_EVENT_FAILED);
    // Resume of an adapter out of reset goes straight back to Active.
    ASSERT_EQ(config(NIC_CONFIG_RESUME), STATUS_SUCCESS);
    EXPECT_EQ(state(), NIC_STATE_ACTIVE);
}

TEST_F(NicStateTest, ResetFromActiveLoadsAgain) {
    start(dev::Family::LNQ);
    ASSERT_EQ(config(kAsync), STATUS_SUCCESS);
    ASSERT_EQ(config(NIC_CONFIG_ASYNC_LOAD | NIC_CONFIG_RX_IRQ_ALIVE | NIC_CONFIG_PWR_MAIN), STATUS_SUCCESS);
    EXPECT_EQ(state(), NIC_STATE_ACTIVE);
    EXPECT_EQ(adapter().alives_sent(), 2u);
    EXPECT_EQ(tesk_->isr->inProgress, 0u);  // the exclusive section was released
    // A handler that never leaves keeps the section: polled mode and the reset
    // report it instead of going on as if they held it.
    tesk_->isr->inProgress = ISR_CAUSE_WAKEUP;
    EXPECT_EQ(teskSetMode(tesk_, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(config(NIC_CONFIG_ASYNC_LOAD | NIC_CONFIG_RX_IRQ_ALIVE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(state(), NIC_STATE_ERROR);
    EXPECT_EQ(count(NTFY_NIC_ERROR), 1u);
    tesk_->isr->inProgress = 0;
}

// The NVM's long polls run at passive level when the configuration comes in
// there, the state lock given up for them; the cache is filled either way.
TEST_F(NicStateTest, TheNvmIsReadAtPassiveLevel) {
    start(dev::Family::LNQ);
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ASSERT_EQ(config(kSync), STATUS_SUCCESS);
    EXPECT_GT(adapter().nvm_accesses(), 0u);
    EXPECT_EQ(adapter().nvm_accesses_at_raised_irql(), 0u);
    EXPECT_EQ(tesk_->eeprom->firstValid, 1);
    // A reset that rereads the NVM too.
    ASSERT_EQ(config(NIC_CONFIG_READ_NVM | NIC_CONFIG_PWR_MAIN), STATUS_SUCCESS);
    EXPECT_EQ(state(), NIC_STATE_ACTIVE);
    EXPECT_EQ(adapter().nvm_accesses_at_raised_irql(), 0u);
}

TEST_F(NicStateTest, ShutdownSuspendsOnAuxiliaryPower) {
    start(dev::Family::TVK);
    ASSERT_EQ(config(kAsync), STATUS_SUCCESS);
    ASSERT_EQ(teskShutdown(tesk_), STATUS_SUCCESS);
    EXPECT_EQ(state(), NIC_STATE_STDBY);
    EXPECT_EQ(adapter().prph(PRPH_APMG_PS_CTRL) & 0x03000000, 0x02000000u);
}

TEST_F(NicStateTest, DumpRecordNamesTheState) {
    start(dev::Family::TVK);
    ASSERT_EQ(config(kAsync), STATUS_SUCCESS);
    ULONG record[6] = {};
    USHORT length = 0;
    ASSERT_EQ(prvTeskDataCollectorCb(tesk_, record, sizeof record, &length, 3), STATUS_SUCCESS);
    EXPECT_EQ(length, 24u);
    EXPECT_EQ(record[2], static_cast<ULONG>(NIC_STATE_ACTIVE));
    EXPECT_EQ(record[1], tesk_->isr->currentMask);
    // One handler identity per state.
    const ULONG active = record[4];
    ASSERT_EQ(teskShutdown(tesk_), STATUS_SUCCESS);
    ASSERT_EQ(prvTeskDataCollectorCb(tesk_, record, sizeof record, &length, 3), STATUS_SUCCESS);
    EXPECT_EQ(record[2], static_cast<ULONG>(NIC_STATE_STDBY));
    EXPECT_NE(record[4], active);
}

}  // namespace
