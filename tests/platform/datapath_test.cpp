// The simulated NDIS data path's verifier: every list sent is completed
// exactly once, and an indicated list is not touched before NDIS returns it.
#include <vector>

#include "sim/datapath.h"
#include "support/sim_test.h"
#include "wvx/ndis.h"

namespace {

// Gives each test a pool and packets made from it. The tests free their own lists; TearDown then
// frees the MDLs and the pool, which must outlive those lists.
class DataPathTest : public SimTest {
protected:
    NDIS_HANDLE adapter = sim::test_adapter_handle();
    NDIS_HANDLE pool = nullptr;
    // The MDLs from packet() all describe this one buffer, so a write here changes the contents of
    // each packet.
    std::vector<UCHAR> data = std::vector<UCHAR>(10, 0x5A);
    std::vector<MDL*> mdls;

    void SetUp() override {
        SimTest::SetUp();
        NET_BUFFER_LIST_POOL_PARAMETERS p{};
        p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                    NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
        // NdisAllocateNetBufferAndNetBufferList needs a pool whose lists come with a net buffer.
        p.fAllocateNetBuffer = TRUE;
        p.PoolTag = PoolTag("TstP");
        pool = NdisAllocateNetBufferListPool(adapter, &p);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override {
        for (MDL* m : mdls) NdisFreeMdl(m);
        NdisFreeNetBufferListPool(pool);
        SimTest::TearDown();
    }
    NET_BUFFER_LIST* packet() {
        MDL* m = NdisAllocateMdl(adapter, data.data(), static_cast<UINT>(data.size()));
        // Freeing a list does not free its MDL, so it is kept here for TearDown.
        mdls.push_back(m);
        return NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, m, 0, data.size());
    }
};

TEST_F(DataPathTest, CompletionsAndIndicationsAreChecked) {
    sim::VerifierCapture cap;
    NET_BUFFER_LIST* a = packet();
    NET_BUFFER_LIST* b = packet();
    a->Next = b;
    sim::host_sends(a);
    // Cuts the chain, as completing a with b still linked would complete both.
    a->Next = nullptr;
    NdisMSendNetBufferListsComplete(adapter, a, 0);
    EXPECT_EQ(sim::sends_outstanding(), 1u);
    NdisMSendNetBufferListsComplete(adapter, a, 0);
    EXPECT_TRUE(cap.saw("nbl-completed-twice"));
    NdisMSendNetBufferListsComplete(adapter, b, 0);
    EXPECT_EQ(sim::sends_outstanding(), 0u);

    std::vector<NET_BUFFER_LIST*> returned;
    // With Later the list stays with NDIS until run_ready, which leaves time to touch it in
    // between.
    sim::set_receive_return(sim::ReturnMode::Later,
                            [&](NET_BUFFER_LIST* l, ULONG) { returned.push_back(l); });
    KIRQL old;
    // The dispatch-level receive flag promises that the caller runs at DISPATCH_LEVEL, so the IRQL
    // is raised to match.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisMIndicateReceiveNetBufferLists(adapter, a, 0, 1, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    KeLowerIrql(old);
    ASSERT_EQ(sim::receive_indications().size(), 1u);
    EXPECT_EQ(sim::receive_indications()[0].frame.size(), 10u);
    EXPECT_EQ(sim::receives_outstanding(), 1u);
    NET_BUFFER_LIST_STATUS(a) = 5;  // touched while NDIS holds it
    sim::run_ready();
    EXPECT_TRUE(cap.saw("nbl-touched-while-indicated"));
    EXPECT_EQ(returned, std::vector<NET_BUFFER_LIST*>{a});
    NdisFreeNetBufferList(a);
    NdisFreeNetBufferList(b);
}

// A long run stays flat: the host keeps the records of the last indications
// only, numbered on from the first, and reading one let go is a report.
TEST_F(DataPathTest, ReceiveRecordsOfALongRunAreLetGo) {
    sim::VerifierCapture cap;
    // With Inside the list comes back before the indication call returns, so the loop can indicate
    // the same one again.
    sim::set_receive_return(sim::ReturnMode::Inside, [](NET_BUFFER_LIST*, ULONG) {});
    NET_BUFFER_LIST* a = packet();
    constexpr size_t kRun = sim::ReceiveLog::kKept + 10;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (size_t i = 0; i < kRun; ++i) {
        // Marks each frame with its number. A record must hold its own copy of the bytes, because
        // the next pass overwrites this one.
        data[0] = static_cast<UCHAR>(i);
        NdisMIndicateReceiveNetBufferLists(adapter, a, static_cast<NDIS_PORT_NUMBER>(i % 3), 1,
                                           NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    }
    KeLowerIrql(old);
    const sim::ReceiveLog& log = sim::receive_indications();
    EXPECT_EQ(log.size(), kRun);
    // size() counts the whole run, but only the last kKept records remain. Ten more were
    // indicated, so 0 to 9 are gone and 10 is the oldest.
    EXPECT_EQ(log.first(), 10u);
    EXPECT_EQ(sim::receives_outstanding(), 0u);
    for (size_t i : {log.first(), kRun - 1}) {
        EXPECT_EQ(log[i].frame.size(), data.size());
        // For record 10 the mark is 10 and the port 10 % 3 = 1.
        EXPECT_EQ(log[i].frame[0], static_cast<UCHAR>(i));
        EXPECT_EQ(log[i].port, static_cast<NDIS_PORT_NUMBER>(i % 3));
    }
    EXPECT_EQ(log.back().list, a);
    EXPECT_FALSE(cap.saw("indication-released"));
    // Index 9 is the newest record let go: reading it gives an empty frame and raises the report,
    // so the check that there was none comes first.
    EXPECT_TRUE(log[9].frame.empty());
    EXPECT_TRUE(cap.saw("indication-released"));
    NdisFreeNetBufferList(a);
}

}  // namespace
