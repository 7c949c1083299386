// The inter-layer action list: decided indications reach the host in list order.
#include "common/utilities/interlayeractionutil.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "driver/common/fp/fp_fixture.h"
#include "sim/indications.h"

namespace {

// Turns lists of action nodes into host status indications and compares what the simulator
// recorded. The add helper allocates a node, fills its payload and appends it to a list owned by
// the test; utilInterLayerActionPerformActions then indicates the type 0 nodes in list order and
// empties the list. With no flow the nodes come from the pool and performing the list frees them,
// while with a flow they use its memory and no pool block.
class InterLayerActionTest : public FpTest {
protected:
    INTERLAYER_ACTION_NODE* add(LINKED_LIST* list, CURRENT_FLOW* flow, ULONG status,
                                const std::vector<uint8_t>& payload, ULONG type = 0) {
        INTERLAYER_ACTION_NODE* n = utilInterLayerActionAllocateNode(
            flow, static_cast<ULONG>(payload.size()), type, status, 0x1234);
        EXPECT_NE(n, nullptr);
        if (n == nullptr) return nullptr;
        // The payload room was sized at allocation. The check is needed because data() of an empty
        // vector may be null, which memcpy does not allow even for zero bytes.
        if (!payload.empty()) std::memcpy(utilInterLayerActionPayload(n), payload.data(), payload.size());
        utilInterLayerActionAddNode(list, n);
        return n;
    }
    std::vector<ULONG> codes() const {
        std::vector<ULONG> out;
        for (auto& s : sim::status_indications()) out.push_back(static_cast<ULONG>(s.code));
        return out;
    }
};

TEST_F(InterLayerActionTest, HeapNodesAreIndicatedInOrderAndFreedOnce) {
    ASSERT_EQ(build(), STATUS_SUCCESS);
    LINKED_LIST list{};
    INTERLAYER_ACTION_NODE* first = add(&list, nullptr, NDIS_STATUS_DOT11_CONNECTION_START, {1, 2, 3, 4});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->fromHeap, 1u);
    EXPECT_EQ(first->extra, 0x1234u);
    add(&list, nullptr, ZELVO_EVENT_ROAMING, {});
    // Type 1 gives no indication, yet the node is one of the 4 pool blocks counted below and must
    // be freed with the others.
    add(&list, nullptr, NDIS_STATUS_DOT11_ROAMING_START, {7}, 1);  // not an indication: skipped
    add(&list, nullptr, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, {5, 6});
    EXPECT_EQ(sim::pool_stats(PoolTag("_U3E")).outstanding_blocks, 4);

    EXPECT_EQ(utilInterLayerActionPerformActions(fp, &list), STATUS_SUCCESS);
    EXPECT_EQ(codes(), (std::vector<ULONG>{0x40030004, 0x40010012, 0x40030005}));
    const auto& s = sim::status_indications();
    EXPECT_EQ(s[0].buffer, (std::vector<uint8_t>{1, 2, 3, 4}));
    // This node was added without a payload but arrives with four bytes, 0x25 in little-endian
    // order, so the buffer is made while performing the action.
    EXPECT_EQ(s[1].buffer, (std::vector<uint8_t>{0x25, 0, 0, 0}));
    EXPECT_EQ(s[2].buffer, (std::vector<uint8_t>{5, 6}));
    for (auto& i : s) EXPECT_EQ(i.port, 0u);
    EXPECT_EQ(sim::pool_stats(PoolTag("_U3E")).outstanding_blocks, 0);

    // The list no longer reaches the freed nodes: performing again does nothing.
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(utilInterLayerActionPerformActions(fp, &list), STATUS_SUCCESS);
    EXPECT_EQ(sim::status_indications().size(), 3u);
}

TEST_F(InterLayerActionTest, FlowMemoryNodesGoWithTheFlow) {
    initialRegistrations = {{1, 5}};
    ASSERT_EQ(build(), STATUS_SUCCESS);
    // The key {1, 5} matches the registration above, so starting event 5 runs this inside a flow.
    script[{1, 5}] = [this](CURRENT_FLOW* flow, FP_EVENT*) {
        LINKED_LIST list{};
        INTERLAYER_ACTION_NODE* n = add(&list, flow, NDIS_STATUS_DOT11_SCAN_CONFIRM, {});
        EXPECT_EQ(n->fromHeap, 0u);
        add(&list, flow, NDIS_STATUS_DOT11_DISASSOCIATION, {0xAA, 0xBB});
        // The list is a local variable, so it has to be performed before the handler returns.
        return utilInterLayerActionPerformActions(cfGetFlowProcessor(flow), &list);
    };
    EXPECT_EQ(fpStartFlowWithEvent(fp, 5, FP_EVENT_SYNC, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(codes(), (std::vector<ULONG>{0x40030000, 0x40030008}));
    EXPECT_TRUE(sim::status_indications()[0].buffer.empty());  // no payload: no buffer
    EXPECT_EQ(sim::pool_stats(PoolTag("_U3E")).allocations, 0u);
}

TEST_F(InterLayerActionTest, NoNodeWithoutMemory) {
    // One failure for each attempt the allocator makes; with fewer, a retry would succeed.
    sim::fail_pool_allocations(OS_MEM_ALLOC_TRIES, PoolTag("_U3E"));
    EXPECT_EQ(utilInterLayerActionAllocateNode(nullptr, 8, 0, 0x40030004, 0), nullptr);
    // Only 15 bytes remain below the 32-bit limit, less than the node's own fields need, so the
    // total size would wrap to a small number if it were not checked.
    EXPECT_EQ(utilInterLayerActionAllocateNode(nullptr, 0xFFFFFFF0, 0, 0x40030004, 0), nullptr);
    EXPECT_EQ(utilInterLayerActionPerformActions(fp, nullptr), STATUS_WLAN_BAD_PARAMETER);
}

}  // namespace
