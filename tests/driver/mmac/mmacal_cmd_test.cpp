// The host-command send path through the card-family table, seen in the
// adapter model's command log.
#include <cstring>
#include <vector>

#include "common/utilities/wlanstatus.h"
#include "device/dialect.h"
#include "mmac/mmacal/mmacutil.h"
#include "support/lower_mac_fixture.h"
#include "tesk/nicstate.h"
#include "tesk/teskrun.h"

namespace {

// Sends host commands to a modelled card and compares the card's command log with the completions
// that OnDone collects in g_done. start() brings up a board of one family, waits for its setup,
// empties the log and builds flow_, which send() puts into its request. A send is followed by
// settle(), since the log and g_done are read after simulated time has passed. The tests cover the
// length and translation a family applies, commands it lacks, and the checks and states that stop
// a send.
struct Done {
    PVOID userData;
    UCHAR id;
    ULONG_PTR callerWord;
    PVOID flow;
};
// Global because OnDone is a plain callback. start() empties it, so entries from an earlier test
// or family are not counted again.
std::vector<Done> g_done;
// Keeps the id by value instead of the response pointer. slot->wordA is the word the caller put in
// its HOST_CMD, for example 0x1234 from send().
void OnDone(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    g_done.push_back({userData, response->id, slot->wordA, slot->wordB});
}

// Success with *send at 0 means "do not send, but do not fail": the caller gets STATUS_SUCCESS and
// the command log stays empty.
NTSTATUS Veto(const void*, PVOID, ULONG* send) {
    *send = 0;
    return STATUS_SUCCESS;
}
// An error from a check comes back unchanged as the result of the send, and *send does not matter
// then.
NTSTATUS Refuse(const void*, PVOID, ULONG*) { return STATUS_WLAN_BAD_REQUEST; }

constexpr UCHAR kTestCommand = 0xF0;

}  // namespace

class LowerMacSend : public LowerMacTest {
protected:
    // A failing ASSERT leaves only this helper, not the test, so flow_ can still be null when
    // TearDown runs.
    void start(dev::Family f) {
        g_done.clear();
        board(f);
        ASSERT_EQ(init(), STATUS_SUCCESS);  // the system service starts the NIC
        ASSERT_TRUE(run_until_setup_complete());
        ASSERT_TRUE(nicIsActive(context.tesk));
        // Drops what bringing up the card has logged, so that entry 0 and the log's size belong to
        // the test's own sends.
        device().clear_logs();
        flow_ = cfConstruct(fp());
        ASSERT_NE(flow_, nullptr);
    }
    // The flow was built from fp(), so it goes before the base class takes the lower MAC down. It
    // is null when a test has destroyed it already.
    void TearDown() override {
        if (flow_ != nullptr) cfDestruct(flow_);
        flow_ = nullptr;
        LowerMacTest::TearDown();
    }
    // The request lives on this frame only.
    NTSTATUS send(UCHAR id, USHORT length, const void* payload, PVOID check = nullptr, ULONG word = 0x1234) {
        HOST_CMD cmd{id, length, payload, word, flow_};
        // The fixture is the user data that OnDone gets back. A null check argument means that the
        // row's check function is not called.
        return mmacAlSendCommandEx(fp(), &cmd, check, this, OnDone, "test");
    }
    void settle() { sim::advance_us(500); }
    // Writes the row for kTestCommand. A second call replaces the check of the first, which is how
    // one test goes from Veto to Refuse.
    void install(HOST_CMD_COMPLETION_CB, MHIFF_CHECK_FN check) {
        MIB_MHIFF_ENTRY e{};
        e.cmdLen = 8;
        e.translate = mhiffNoTranslationSendAsIs;
        e.check = check;
        ASSERT_EQ(mibMhiffTblSet(mib()->mhiffTbl, kTestCommand, 0, &e), STATUS_SUCCESS);
    }
    CURRENT_FLOW* flow_ = nullptr;
};

// Length 0 leaves the size to the family: the same record arrives as 44 bytes on QNL and as 52 on
// VLN84.
TEST_F(LowerMacSend, AnRxonOfLengthZeroTakesTheFamilysLength) {
    for (auto [family, length] : {std::pair{dev::Family::QNL, 44u}, std::pair{dev::Family::VLN84, 52u}}) {
        SCOPED_TRACE(dev::family_info(family).name);
        start(family);
        UCHAR record[RXON_CMD_SIZE] = {0x02, 0x57, 0x56, 0, 0, 1};
        record[28] = 0x15;
        record[29] = 0x0F;
        record[32] = 0x01;
        record[40] = 6;
        ASSERT_EQ(send(HC_RXON, 0, record), STATUS_SUCCESS);
        settle();
        ASSERT_EQ(device().command_log().size(), 1u);
        const auto& c = device().command_log()[0];
        EXPECT_EQ(c.id, HC_RXON);
        EXPECT_EQ(c.payload.size(), length);
        // The record is decoded with the family's own dialect, so the same channel and node checks
        // serve both lengths.
        const auto d = dev::dialect_of_mac_type(dev::family_info(family).mac_type);
        ASSERT_TRUE(d.has_value());
        const auto r = dev::read_rxon(*d, c.payload);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->channel, 6);
        EXPECT_EQ(r->node[5], 1);
        // The completion came with the caller's word and a flow, after the
        // request had left scope.
        ASSERT_EQ(g_done.size(), 1u);
        EXPECT_EQ(g_done[0].userData, this);
        EXPECT_EQ(g_done[0].id, HC_RXON);
        EXPECT_EQ(g_done[0].callerWord, 0x1234u);
        // The flow must go before stop(), and the null keeps TearDown from destroying it twice.
        // The next start() builds a new one.
        cfDestruct(flow_);
        flow_ = nullptr;
        stop();
        g_done.clear();
    }
}

TEST_F(LowerMacSend, TranslatedIntoTheFamilyLengthAndSentWithTheCallers) {
    start(dev::Family::TVK);
    // The buffer has 24 bytes but the send declares 12, and 12 are what the card must receive.
    UCHAR assoc[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(send(HC_RXON_ASSOC, 12, assoc), STATUS_SUCCESS);
    UCHAR remove[12] = {1, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x42, 0x43};
    ASSERT_EQ(send(HC_REMOVE_STA, 12, remove), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(device().command_log().size(), 2u);
    EXPECT_EQ(device().command_log()[0].payload.size(), 12u);
    const auto& r = device().command_log()[1].payload;
    EXPECT_EQ(std::vector<UCHAR>(remove, remove + 12), r);
}

// The remove-station command hands the address of its MAC back to the
// completion whole, on 64 bits too.
TEST_F(LowerMacSend, TheRemoveStationCompletionGetsTheAddressOfItsMac) {
    start(dev::Family::TVK);
    UCHAR payload[sizeof(MMAC_REMOVE_STA)] = {};
    const UCHAR mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    ASSERT_EQ(mUtilRemoveStaCmd(this, payload, flow_, OnDone, mac), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(device().command_log().size(), 1u);
    EXPECT_EQ(device().command_log()[0].id, HC_REMOVE_STA);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].id, HC_REMOVE_STA);
    // The expected word is an address inside this test's payload, so the buffer has to live until
    // the completion has run.
    EXPECT_EQ(g_done[0].callerWord,
              reinterpret_cast<ULONG_PTR>(payload + offsetof(MMAC_REMOVE_STA, mac)));
}

// The status does not tell the caller that nothing was sent. Code that waits for the completion of
// such a command would wait for good.
TEST_F(LowerMacSend, ACommandTheFamilyLacksCountsAsSentAndNeverCompletes) {
    start(dev::Family::TVK);
    UCHAR table[64] = {};
    EXPECT_EQ(send(HC_RATE_SCALING, sizeof table, table), STATUS_SUCCESS);
    settle();
    EXPECT_TRUE(device().command_log().empty());
    EXPECT_TRUE(g_done.empty());
}

TEST_F(LowerMacSend, ChecksFlowsAndNicStateStopTheSend) {
    start(dev::Family::VLN84);
    UCHAR payload[8] = {1};
    // Only its address matters: a non-null argument makes the send call the row's check.
    int argument = 0;
    install(OnDone, Veto);
    EXPECT_EQ(send(kTestCommand, 8, payload, &argument), STATUS_SUCCESS);
    install(OnDone, Refuse);
    EXPECT_EQ(send(kTestCommand, 8, payload, &argument), STATUS_WLAN_BAD_REQUEST);
    HOST_CMD noFlow{kTestCommand, 8, payload, 0, nullptr};
    EXPECT_EQ(mmacAlSendCommandEx(fp(), &noFlow, nullptr, nullptr, OnDone, "test"), STATUS_UNSUCCESSFUL);
    HOST_CMD cmd{kTestCommand, 8, payload, 0, flow_};
    EXPECT_EQ(mmacAlSendCommandEx(nullptr, &cmd, nullptr, nullptr, OnDone, "test"), STATUS_UNSUCCESSFUL);
    // Without a check argument the check is not asked.
    EXPECT_EQ(send(kTestCommand, 8, payload), STATUS_SUCCESS);
    settle();
    // Of the five sends above, the vetoed one, the refused one, the one without a flow and the one
    // without a flow processor leave no trace; the last one is logged.
    EXPECT_EQ(device().command_log().size(), 1u);
    ASSERT_EQ(teskNicConfig(context.tesk, NIC_CFG_D0, NIC_CONFIG_SUSPEND | NIC_CONFIG_STOP_DMA), STATUS_SUCCESS);
    EXPECT_EQ(send(kTestCommand, 8, payload), STATUS_WLAN_NIC_NOT_ACTIVE);
    settle();
    EXPECT_EQ(device().command_log().size(), 1u);
    // Still the completion of the one command that was sent: the send to the stopped NIC added
    // none.
    EXPECT_EQ(g_done.size(), 1u);
}
