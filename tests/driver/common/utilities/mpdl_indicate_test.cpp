// Send completion and receive indication of the NDIS-version layer against the
// adapter's miniport state and the upper MAC's pending counters.
#include <vector>

#include "common/utilities/mpdl.h"
#include "common/utilities/wlanstatus.h"
#include "sim/datapath.h"
#include "support/adapter_fixture.h"

namespace {

// Drives the indication and completion calls with real packets and watches three places at once:
// what the simulated NDIS received, the pending counters and the fields of the list or receive
// context. The packets share one 64-byte data member as their memory, so their contents don't
// matter here, only their lists.
class MpdlIndicateTest : public MiniportAdapterTest {
protected:
    NDIS_HANDLE owner = nullptr, pool = nullptr;
    std::vector<UCHAR> data = std::vector<UCHAR>(64, 0x11);

    void SetUp() override {
        MiniportAdapterTest::SetUp();
        ASSERT_EQ(mpdlAllocateBufferAndPacketPools(adapter.adapterHandle, &owner, &pool, 0, 0,
                                                   PoolTag("ZelP")),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        // The pool was allocated with the adapter's handle, so it is released while the adapter
        // still exists.
        mpdlFreePacketPool(pool, 1);
        MiniportAdapterTest::TearDown();
    }
    NET_BUFFER_LIST* packet() {
        MDL* mdl = nullptr;
        // EXPECT is used because the ASSERT macros return without a value, which does not compile
        // in a function that returns a pointer.
        EXPECT_EQ(mpdlAllocateBuffer(&mdl, adapter.adapterHandle, data.data(),
                                     static_cast<ULONG>(data.size())),
                  STATUS_SUCCESS);
        NET_BUFFER_LIST* list = nullptr;
        EXPECT_EQ(mpdlAllocatePacket(&list, pool, mdl, static_cast<ULONG>(data.size())),
                  STATUS_SUCCESS);
        return list;
    }
    // The receive path calls in at dispatch level.
    NTSTATUS indicate(FLOW_PROCESSOR* fp, NET_BUFFER_LIST* list, DOT11_EXTSTA_RECV_CONTEXT* rx,
                      ULONG low) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS s = mpdlIndicateReceivePacket(fp, list, rx, low);
        // The old level is restored before returning, so the test's own checks run at the level
        // they started from.
        KeLowerIrql(old);
        return s;
    }
};

// One row of the receive table: the miniport state and resources flag going in, and whether NDIS
// should see the list, with which flags, and where the pending counter ends.
struct RxCase {
    const char* name;
    ULONG state;
    ULONG lowResources;
    bool indicated;
    ULONG flags;
    ULONG pendingAfter;  // from 7
};

class MpdlReceiveTest : public MpdlIndicateTest, public testing::WithParamInterface<RxCase> {};

TEST_P(MpdlReceiveTest, IndicatedOnlyWhileRunning) {
    const RxCase& c = GetParam();
    adapter.miniportState = c.state;
    // A start value of 7 makes each outcome visible. A list that NDIS keeps raises it to 8. A
    // low-resources indication leaves it at 7, since the list is not handed over, and so does a
    // refusal.
    setOrdinal(MIB_ORD_PENDING_RECEIVES, 7);
    std::vector<NET_BUFFER_LIST*> returned;
    // Returns are held back until run_ready(), so the counter is read while NDIS still has the
    // list. The callback captures a local vector by reference and must therefore run before the
    // test ends.
    sim::set_receive_return(sim::ReturnMode::Later,
                            [&](NET_BUFFER_LIST* l, ULONG) { returned.push_back(l); });
    NET_BUFFER_LIST* list = packet();
    DOT11_EXTSTA_RECV_CONTEXT rx{};
    // These fields start non-zero so that both outcomes can be told apart: cleared or converted
    // after an indication, untouched after a refusal.
    rx.lRSSI = 40;
    rx.uSizeMediaSpecificInfo = 9;
    rx.pvMediaSpecificInfo = &rx;
    rx.ullTimestamp = 1234;
    rx.uChCenterFrequency = 2437000;

    NTSTATUS s = indicate(&upperMac, list, &rx, c.lowResources);
    EXPECT_EQ(ordinal(MIB_ORD_PENDING_RECEIVES), c.pendingAfter);
    if (!c.indicated) {
        EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(sim::receive_indications().empty());
        // Refused: the receive context is left as it was, ready for a retry.
        EXPECT_EQ(rx.lRSSI, 40);
        EXPECT_EQ(rx.uSizeMediaSpecificInfo, 9u);
        EXPECT_EQ(rx.ullTimestamp, 1234u);
    } else {
        EXPECT_EQ(s, STATUS_SUCCESS);
        ASSERT_EQ(sim::receive_indications().size(), 1u);
        const sim::ReceiveIndication& r = sim::receive_indications()[0];
        EXPECT_EQ(r.list, list);
        EXPECT_EQ(r.port, 0u);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.mediaSpecific, &rx);
        EXPECT_EQ(list->SourceHandle, adapter.adapterHandle);
        EXPECT_EQ(rx.Header.Type, 0x80);
        EXPECT_EQ(rx.Header.Revision, 1);
        EXPECT_EQ(rx.Header.Size, 48);
        // The raw signal value is turned into dBm by subtracting 95: 40 - 95 = -55. The conversion
        // happens in place, so doing it before a refusal would subtract twice on a retry.
        EXPECT_EQ(rx.lRSSI, -55);
        EXPECT_EQ(rx.uSizeMediaSpecificInfo, 0u);
        EXPECT_EQ(rx.pvMediaSpecificInfo, nullptr);
        EXPECT_EQ(rx.ullTimestamp, 0u);
        EXPECT_EQ(rx.uChCenterFrequency, 2437000u);  // the receive path's own fields stay
    }
    sim::run_ready();
    // NDIS keeps (and later returns) only what it was given without the resources flag.
    const bool kept = c.indicated && !(c.flags & NDIS_RECEIVE_FLAGS_RESOURCES);
    EXPECT_EQ(returned.size(), kept ? 1u : 0u);
    // The return callback only records the list, so the test still owns it in every case and frees
    // it once.
    mpdlFreePacket(list, 1);
}

// Only the running state lets a list through. The restarted row also asks for low resources, which
// shows that this flag does not get round the state check.
INSTANTIATE_TEST_SUITE_P(
    States, MpdlReceiveTest,
    testing::Values(
        RxCase{"running", MINIPORT_STATE_RUNNING, 0, true, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL, 8},
        RxCase{"running_low_resources", MINIPORT_STATE_RUNNING, 1, true,
               NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES, 7},
        RxCase{"pausing", MINIPORT_STATE_PAUSING, 0, false, 0, 7},
        RxCase{"paused", MINIPORT_STATE_PAUSED, 0, false, 0, 7},
        RxCase{"restarted", MINIPORT_STATE_RESTARTED, 1, false, 0, 7}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(MpdlIndicateTest, NoAdapterContextIsRefused) {
    // Zero-initialised, so it has no adapter behind it. This case and the null pointer must both
    // be refused before any adapter state is read.
    FLOW_PROCESSOR bare{};
    NET_BUFFER_LIST* list = packet();
    DOT11_EXTSTA_RECV_CONTEXT rx{};
    EXPECT_EQ(indicate(&bare, list, &rx, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(indicate(nullptr, list, &rx, 0), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(sim::receive_indications().empty());
    mpdlFreePacket(list, 1);
}

TEST_F(MpdlIndicateTest, ChainOfThreeCompletesEachListOnceAndCountsThemOff) {
    NET_BUFFER_LIST* l[3] = {packet(), packet(), packet()};
    l[0]->Next = l[1];
    l[1]->Next = l[2];
    // Registers the whole chain as sent by the host, so that sends_outstanding() can fall to 0
    // only when all three lists have been completed.
    sim::host_sends(l[0]);
    setOrdinal(MIB_ORD_PENDING_SENDS, 3);
    SEND_LIST_RECORD record{};
    // The record must agree with the chain: both pointers at its head and a count equal to the
    // number of linked lists.
    record.first = record.current = l[0];
    record.count = 3;
    record.status = NDIS_STATUS_FAILURE;
    // Matches the raised level below and is what puts the dispatch-level flag on each completion.
    record.dispatchLevel = 1;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(mpdlMpListSendComplete(&upperMac, &record), STATUS_SUCCESS);
    KeLowerIrql(old);
    EXPECT_EQ(record.completed, 3u);
    EXPECT_EQ(ordinal(MIB_ORD_PENDING_SENDS), 0u);
    EXPECT_EQ(sim::sends_outstanding(), 0u);
    // Stops the test here on a wrong count, because the loop below indexes three entries.
    ASSERT_EQ(sim::send_completions().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // One list per completion, each unlinked from the chain first.
        EXPECT_EQ(sim::send_completions()[i].list, l[i]);
        EXPECT_EQ(sim::send_completions()[i].status, NDIS_STATUS_FAILURE);
        EXPECT_EQ(sim::send_completions()[i].flags, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
        EXPECT_EQ(l[i]->Next, nullptr);
    }

    // A counter already at 0 stays there.
    NET_BUFFER_LIST* extra = packet();
    sim::host_sends(extra);
    mpdlMpPacketSendComplete(&upperMac, extra, NDIS_STATUS_SUCCESS, 0);
    // The counter is unsigned, so taking one from 0 would wrap to a huge number of pending sends.
    EXPECT_EQ(ordinal(MIB_ORD_PENDING_SENDS), 0u);
    EXPECT_EQ(extra->Status, NDIS_STATUS_SUCCESS);

    // Nothing to complete: nothing reaches NDIS.
    mpdlMpPacketSendComplete(&upperMac, nullptr, NDIS_STATUS_SUCCESS, 0);
    EXPECT_EQ(mpdlMpListSendComplete(&upperMac, nullptr), STATUS_SUCCESS);
    // Three from the chain plus the extra one: neither null call added a completion.
    EXPECT_EQ(sim::send_completions().size(), 4u);
    // Completion hands the lists back without freeing them, so the test releases all four.
    for (NET_BUFFER_LIST* p : {l[0], l[1], l[2], extra}) mpdlFreePacket(p, 1);
}

}  // namespace
