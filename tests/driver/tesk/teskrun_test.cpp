// The NIC layer's queries, settings and extended interface.
#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "tesk/eeprom.h"
#include "tesk/isr.h"
#include "tesk/nicstate.h"
#include "tesk/teskrun.h"
#include "tesk_fixture.h"

namespace {

// Tests here begin with an initialised object whose rings and clocks have not been started. A
// failed assertion in start() returns from that helper only, not from the test. To start a second
// family, call halt() first.
class TeskRunTest : public TeskTest {
protected:
    void start(dev::Family family) {
        plug(family);
        ASSERT_EQ(init(), STATUS_SUCCESS);
    }
};

TEST_F(TeskRunTest, MibIsTheWholeConfigurationRecord) {
    start(dev::Family::QNL);
    // One word longer than the record; the marker in the extra word must survive, which proves
    // that the copy stops at 34 words.
    ULONG words[TESK_CONFIG_WORDS + 1];
    words[TESK_CONFIG_WORDS] = 0xABCDEF01;
    ASSERT_EQ(teskGetMib(tesk_, words), STATUS_SUCCESS);
    EXPECT_EQ(TESK_CONFIG_WORDS, 34u);
    EXPECT_EQ(words[2], 6u);  // transmit queues of the oldest family
    EXPECT_EQ(words[0], tesk_->config.flags);
    EXPECT_EQ(words[TESK_CONFIG_WORDS], 0xABCDEF01u);
    ULONG tfd = 0, rfd = 0;
    ASSERT_EQ(teskGetQueueSizes(tesk_, &tfd, &rfd), STATUS_SUCCESS);
    // 256 is 2 to the power of 8, the default that the configuration record holds for
    // tfdQueueSize; this query returns entries, not the exponent.
    EXPECT_EQ(tfd, 256u);
    EXPECT_EQ(rfd, 256u);
    EXPECT_EQ(teskGetMib(tesk_, nullptr), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(teskGetMib(nullptr, words), STATUS_WLAN_BAD_PARAMETER);
}

TEST_F(TeskRunTest, PciConfigurationAccessStaysBelow4095) {
    start(dev::Family::TVK);
    struct Case {
        // Offset plus length may reach 4095 at most: 4094 + 1 passes, 4094 + 2 does not.
        // 0xFFFFFFFF + 2 wraps to 1 in 32 bits and must still be refused, as must a length of
        // zero.
        ULONG offset, length;
        NTSTATUS expected;
    } cases[] = {{4094, 1, STATUS_SUCCESS},
                 {4094, 2, STATUS_WLAN_BAD_REQUEST},
                 {4095, 1, STATUS_WLAN_BAD_REQUEST},
                 {0xFFFFFFFF, 2, STATUS_WLAN_BAD_REQUEST},
                 {0, 0, STATUS_WLAN_BAD_REQUEST},
                 {0, 4, STATUS_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "/" << c.length);
        UCHAR buffer[4] = {};
        EXPECT_EQ(teskExReadPciConfig(tesk_, c.offset, c.length, buffer), c.expected);
        // Writes back the bytes just read, so the identifier at offset 0 is unchanged for the
        // check below.
        EXPECT_EQ(teskExWritePciConfig(tesk_, c.offset, c.length, buffer), c.expected);
    }
    // Cleared first because only two of its four bytes are filled.
    ULONG id = 0;
    ASSERT_EQ(teskExReadPciConfig(tesk_, 0, 2, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 0x5756u);
    // The request is within range but the bus delivers one byte of two, which has its own status,
    // distinct from a bad range.
    adapter().set_pci_limit(1);  // short transfer
    EXPECT_EQ(teskExReadPciConfig(tesk_, 0, 2, &id), STATUS_WLAN_DEVICE_ACCESS_FAILED);
}

TEST_F(TeskRunTest, HostInterruptTimeoutOnTheLaterFamiliesOnly) {
    start(dev::Family::TVK);
    EXPECT_EQ(teskExSetHostInterruptTimeout(tesk_, 255), STATUS_SUCCESS);
    EXPECT_EQ(adapter().reg(CSR_INT_COALESCING), 255u);
    // 255 is the largest value accepted; a refused one must leave the register as it was.
    EXPECT_EQ(teskExSetHostInterruptTimeout(tesk_, 256), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter().reg(CSR_INT_COALESCING), 255u);
    halt();
    start(dev::Family::QNL);
    // The oldest family reports success yet leaves the register alone, so the status does not tell
    // whether a timeout took effect. The adapter is a new one, so 0 is not a leftover.
    EXPECT_EQ(teskExSetHostInterruptTimeout(tesk_, 255), STATUS_SUCCESS);
    EXPECT_EQ(adapter().reg(CSR_INT_COALESCING), 0u);
}

// The load has hysteresis: 800 per second keeps whichever state came before, so the steps depend
// on their order.
TEST_F(TeskRunTest, InterruptLoadFollowsTheThresholds) {
    start(dev::Family::TVK);
    // Defaults: dense above 1000 interrupts per second, calm below 750.
    struct Step {
        ULONG interrupts;
        ULONG ms;
        UCHAR dense;
    } steps[] = {{500, 1000, 0},   // 500/s
                 {1200, 1000, 1},  // above the upper threshold
                 {800, 1000, 1},   // between: stays dense
                 {700, 1000, 0},   // below the lower threshold
                 {800, 1000, 0},   // between: stays calm
                 {5, 0, 0}};       // no millisecond passed: rate 0
    UCHAR dense = 0;
    // Sets the baseline of count and time; the rate is measured from one query to the next, so its
    // own answer is not checked.
    ASSERT_EQ(teskGetInterruptLoad(tesk_, &dense), STATUS_SUCCESS);
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.interrupts << " in " << s.ms << " ms");
        // The counter is raised directly, without real interrupts, and keeps growing across steps;
        // only the difference counts, such as 1200 in 1000 ms for 1200 per second.
        tesk_->config.intCount += s.interrupts;
        sim::advance(s.ms);
        ASSERT_EQ(teskGetInterruptLoad(tesk_, &dense), STATUS_SUCCESS);
        EXPECT_EQ(dense, s.dense);
    }
}

TEST_F(TeskRunTest, SettingsAndObjects) {
    start(dev::Family::VLN84);
    ASSERT_EQ(teskSetNicPmEnabled(tesk_, 0), STATUS_SUCCESS);
    EXPECT_FALSE(tesk_->config.flags & TESK_CFG_NIC_PM);
    ASSERT_EQ(teskSetNicPmEnabled(tesk_, 1), STATUS_SUCCESS);
    EXPECT_TRUE(tesk_->config.flags & TESK_CFG_NIC_PM);
    ASSERT_EQ(teskExSetClkSyncMode(tesk_, 1), STATUS_SUCCESS);
    EXPECT_TRUE(tesk_->config.flags & TESK_CFG_CLK_SYNC);
    TESK_OBJ_ADDR a{TESK_OBJ_TFD_QUEUE_MGR, nullptr};
    ASSERT_EQ(teskExGetObjAddr(tesk_, &a), STATUS_SUCCESS);
    EXPECT_EQ(a.address, tesk_->tfdQueueMgr);
    a = {TESK_OBJ_RFD_QUEUE, nullptr};
    teskExGetObjAddr(tesk_, &a);
    EXPECT_EQ(a.address, tesk_->rfdQueue);
    // An unknown object number with a non-null address, so that the null afterwards proves the
    // call cleared it.
    a = {7, tesk_};
    teskExGetObjAddr(tesk_, &a);
    EXPECT_EQ(a.address, nullptr);
    UCHAR alive = 1;
    ASSERT_EQ(teskExIsNicAlive(tesk_, &alive), STATUS_SUCCESS);
    EXPECT_EQ(alive, 0u);  // held in reset until the firmware is started
    // Filled with ones so that the zero expected in the first word must have been written by the
    // call.
    ULONG status[4] = {1, 1, 1, 1};
    adapter().set_reg(0x048, 0x1234);
    ASSERT_EQ(teskNicStatus(tesk_, status), STATUS_SUCCESS);
    EXPECT_EQ(status[0], 0u);
    EXPECT_EQ(status[1], 0x1234u);
    EXPECT_FALSE(teskIsDbmEnabled(tesk_));
    TX_QUEUE_CONFIG qc{};
    // This family has 20 queues, numbered 0 to 19, so 20 is the first invalid one. The two calls
    // refuse it with different statuses.
    EXPECT_EQ(teskQueueConfig(tesk_, 20, &qc), STATUS_UNSUCCESSFUL);
    UCHAR qs[2];
    EXPECT_EQ(teskQueueStatus(tesk_, 20, qs), STATUS_WLAN_BAD_REQUEST);
}

TEST_F(TeskRunTest, NvmForwardersReadTheCache) {
    start(dev::Family::LNQ);
    // Fills the cache that the queries below read from; both images must be valid before they are
    // queried.
    ASSERT_EQ(teskExRefreshEeprom(tesk_, 1), STATUS_SUCCESS);
    EXPECT_TRUE(tesk_->eeprom->firstValid);
    EXPECT_TRUE(tesk_->eeprom->secondValid);  // this family has a second image
    UCHAR first[4] = {}, second[4] = {};
    ASSERT_EQ(teskExQueryEeprom(tesk_, 0, 4, first), STATUS_SUCCESS);
    // Words are stored low byte first, so bytes 0 and 1 form word 0.
    EXPECT_EQ(first[0] | first[1] << 8, adapter().nvm().word(0));
    EXPECT_EQ(first[2] | first[3] << 8, adapter().nvm().word(1));
    ASSERT_EQ(teskExQueryEeprom_High(tesk_, 0, 4, second), STATUS_SUCCESS);
    EXPECT_EQ(teskExQueryEeprom(tesk_, 0xFFFFFF, 4, first), STATUS_UNSUCCESSFUL);
    const UCHAR word[2] = {0x12, 0x34};
    ASSERT_EQ(teskExWriteEeprom(tesk_, 0x40, 2, word), STATUS_SUCCESS);
    // Reads back without another refresh, so a write must also update what queries return.
    ASSERT_EQ(teskExQueryEeprom(tesk_, 0x40, 2, first), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(first, word, 2), 0);
    // Every inner failure is reported as one status, writes too.
    EXPECT_EQ(teskExWriteEeprom(tesk_, 0xFFFFFF, 2, word), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(teskExWriteEeprom_High(tesk_, 0xFFFFFF, 2, word), STATUS_UNSUCCESSFUL);
}

}  // namespace
