// Queues, lists, sample statistics and record routines.
#include <cstring>
#include <vector>

#include "common/utilities/cyclicqueue.h"
#include "common/utilities/linkedListUtil.h"
#include "common/utilities/osmem.h"
#include "common/utilities/packetqueue.h"
#include "common/utilities/samplestatistics.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "support/sim_test.h"

namespace {

// Checks the intrusive containers, the sliding average and the sort, move and swap routines. The
// containers link nodes that the tests own on the stack, so a node must outlive its stay in a list
// and can be in one list at a time. Packet queue tests read the order back through ids(), which
// also verifies the links. The statistics tests go through init, samples, optional reset and
// destruct, and use failed allocations to reach the error path.
class QueuesTest : public SimTest {};

// node must stay the first member, because ids() casts a node pointer straight to a Packet
// pointer.
struct Packet {
    PACKET_NODE node;
    int id;
};

// Walks from head to tail and checks every back link, the tail and the count on the way. For an
// empty queue prev stays null, so the tail must be null too. It uses EXPECT because a gtest ASSERT
// cannot be used in a function that returns a value.
std::vector<int> ids(PACKET_QUEUE* q) {
    std::vector<int> out;
    PACKET_NODE* prev = nullptr;
    for (PACKET_NODE* n = q->head; n != nullptr; prev = n, n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(reinterpret_cast<Packet*>(n)->id);
    }
    EXPECT_EQ(q->tail, prev);
    EXPECT_EQ(q->count, out.size());
    return out;
}

TEST_F(QueuesTest, PacketQueueAppendPopRemoveAndFind) {
    Packet p[4] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}};
    PACKET_QUEUE q;
    ASSERT_EQ(packetQueueInit(&q), STATUS_SUCCESS);
    // Starts non-null so that the check below proves the pop wrote null. Popping an empty queue is
    // a success, so callers must test the pointer and not the status.
    PACKET_NODE* out = &p[0].node;
    EXPECT_EQ(packetQueuePopFront(&q, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, nullptr);
    for (Packet& x : p) {
        std::memset(&x.node, 0x77, sizeof x.node);  // stale links are cleared on append
        ASSERT_EQ(packetQueueAppend(&q, &x.node), STATUS_SUCCESS);
    }
    EXPECT_EQ(ids(&q), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(packetQueueFind(&q, &p[2].node), &p[2].node);

    EXPECT_EQ(packetQueueRemove(&q, &p[2].node), STATUS_SUCCESS);  // middle
    EXPECT_EQ(packetQueueFind(&q, &p[2].node), nullptr);
    EXPECT_EQ(packetQueueRemove(&q, &p[3].node), STATUS_SUCCESS);  // tail
    EXPECT_EQ(ids(&q), (std::vector<int>{0, 1}));

    EXPECT_EQ(packetQueuePopFront(&q, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, &p[0].node);
    EXPECT_EQ(out->next, nullptr);
    // Only the links and this one word are cleared; words[1] still carries the 0x77 fill from
    // before the append.
    EXPECT_EQ(out->words[PACKET_NODE_CLEARED_WORD], 0u);
    EXPECT_EQ(out->words[1], static_cast<ULONG_PTR>(0x7777777777777777ull));
    EXPECT_EQ(packetQueueGetHead(&q), &p[1].node);
    EXPECT_EQ(packetQueueRemove(&q, &p[1].node), STATUS_SUCCESS);  // the only node
    EXPECT_EQ(ids(&q), std::vector<int>{});
    // An empty queue accepts the removal of an unlinked node as a success, while a queue that
    // holds nodes refuses it, as the next test shows.
    EXPECT_EQ(packetQueueRemove(&q, &p[1].node), STATUS_SUCCESS);  // empty: unchanged
    EXPECT_EQ(q.count, 0u);

    EXPECT_EQ(packetQueueAppend(nullptr, &p[0].node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(packetQueueAppend(&q, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(packetQueuePopFront(&q, nullptr), STATUS_UNSUCCESSFUL);
}

// Removing a node that is no longer (or never was) in the queue is refused and
// leaves the queued nodes alone.
TEST_F(QueuesTest, PacketQueueRefusesANodeNotLinked) {
    Packet p[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
    PACKET_QUEUE q;
    packetQueueInit(&q);
    packetQueueAppend(&q, &p[0].node);
    packetQueueAppend(&q, &p[1].node);
    ASSERT_EQ(packetQueueRemove(&q, &p[0].node), STATUS_SUCCESS);
    EXPECT_EQ(packetQueueRemove(&q, &p[0].node), STATUS_UNSUCCESSFUL);  // twice
    EXPECT_EQ(ids(&q), std::vector<int>{1});
    // With both links null the node looks like the sole member of a queue, so the queue's own head
    // has to be consulted.
    std::memset(&p[2].node, 0, sizeof p[2].node);
    EXPECT_EQ(packetQueueRemove(&q, &p[2].node), STATUS_UNSUCCESSFUL);  // never queued
    // p[1] is queued but does not point back to p[2], so looking at p[2]'s links alone would
    // wrongly accept it.
    p[2].node.prev = &p[1].node;  // stale links of a node that left another queue
    EXPECT_EQ(packetQueueRemove(&q, &p[2].node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ids(&q), std::vector<int>{1});
}

TEST_F(QueuesTest, PacketQueueMergeToFront) {
    Packet p[4] = {{{}, 0}, {{}, 1}, {{}, 2}, {{}, 3}};
    PACKET_QUEUE* dst = nullptr;
    PACKET_QUEUE* src = nullptr;
    ASSERT_EQ(packetQueueAlloc(&dst), STATUS_SUCCESS);
    ASSERT_EQ(packetQueueAlloc(&src), STATUS_SUCCESS);

    EXPECT_EQ(packetQueueMergeToFront(dst, src), STATUS_SUCCESS);  // empty source
    EXPECT_EQ(ids(dst), std::vector<int>{});
    packetQueueAppend(src, &p[0].node);
    packetQueueAppend(src, &p[1].node);
    EXPECT_EQ(packetQueueMergeToFront(dst, src), STATUS_SUCCESS);  // empty destination
    EXPECT_EQ(ids(dst), (std::vector<int>{0, 1}));
    EXPECT_EQ(ids(src), std::vector<int>{});

    PACKET_NODE* n;
    // Both nodes are taken out first so they can be appended to the source again.
    packetQueuePopFront(dst, &n);
    packetQueuePopFront(dst, &n);
    packetQueueAppend(dst, &p[2].node);
    packetQueueAppend(dst, &p[3].node);
    packetQueueAppend(src, &p[0].node);
    packetQueueAppend(src, &p[1].node);
    EXPECT_EQ(packetQueueMergeToFront(dst, src), STATUS_SUCCESS);
    // The source goes in front and both keep their inner order: 0, 1 ahead of 2, 3.
    EXPECT_EQ(ids(dst), (std::vector<int>{0, 1, 2, 3}));
    // Four nodes are still linked here. They live on the stack, so freeing the queue must leave
    // them alone.
    EXPECT_EQ(packetQueueFree(dst), STATUS_SUCCESS);
    EXPECT_EQ(packetQueueFree(src), STATUS_SUCCESS);
}

TEST_F(QueuesTest, LinkedListRemovalFixesHeadAndTail) {
    LINKED_LIST list{};
    LINKED_LIST_NODE n[3];
    for (auto& x : n) linkedListUtilAddNode(&list, &x);
    EXPECT_EQ(list.count, 3u);
    // Removal returns the successor of the removed node, which lets a caller go on walking; for
    // the tail that is null.
    EXPECT_EQ(linkedListUtilRemoveNode(&list, &n[1]), &n[2]);
    EXPECT_EQ(n[0].next, &n[2]);
    EXPECT_EQ(n[2].prev, &n[0]);
    EXPECT_EQ(linkedListUtilRemoveNode(&list, &n[2]), nullptr);
    EXPECT_EQ(list.tail, &n[0]);
    EXPECT_EQ(linkedListUtilRemoveNode(&list, &n[0]), nullptr);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0u);

    // A node removed already is refused: the list keeps its nodes and count.
    linkedListUtilAddNode(&list, &n[0]);
    linkedListUtilAddNode(&list, &n[1]);
    EXPECT_EQ(linkedListUtilRemoveNode(&list, &n[0]), &n[1]);
    // Null is also the answer for removing the tail, so only the unchanged list and count show the
    // refusal.
    EXPECT_EQ(linkedListUtilRemoveNode(&list, &n[0]), nullptr);
    EXPECT_EQ(list.head, &n[1]);
    EXPECT_EQ(list.tail, &n[1]);
    EXPECT_EQ(list.count, 1u);
}

TEST_F(QueuesTest, LockedListTakesTheCallersLock) {
    UTIL_LIST list;
    utilListInit(&list);
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    UTIL_LIST_NODE a, b;
    // The list functions acquire and release the lock themselves, so the caller must not hold it.
    // The checks at the end confirm that no lock is held and the IRQL is back at PASSIVE_LEVEL.
    utilListAppendLocked(&list, &a, &lock);
    utilListAppendLocked(&list, &b, &lock);
    EXPECT_EQ(utilListGetCount(&list), 2);
    EXPECT_EQ(utilListPopFrontLocked(&list, &lock), &a);
    EXPECT_EQ(utilListPopFrontLocked(&list, &lock), &b);
    // A tail left behind would make the next append link to a node that is already gone.
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(utilListPopFrontLocked(&list, &lock), nullptr);
    EXPECT_EQ(sim::held_spin_locks(), 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(QueuesTest, SampleStatisticsAverageTheLastWindow) {
    struct Case {
        ULONG window;
        std::vector<LONG> samples;
        std::vector<LONG> averages;
    };
    // Until the window is full the sum is divided by the samples seen so far. With window 2, the
    // samples 10, 20, 30 give 10 / 1, 30 / 2 and 50 / 2. For -1 and -2 the quotient -3 / 2 becomes
    // -1, where rounding down would give -2. Window 0 stands for 50, so 4 and 8 average to 6.
    const Case cases[] = {
        {2, {10, 20, 30}, {10, 15, 25}},
        {1, {5, -7, 9}, {5, -7, 9}},
        {3, {-1, -2}, {-1, -1}},  // truncation toward zero
        {0, {4, 8}, {4, 6}},
    };
    for (const Case& c : cases) {
        SAMPLE_STATISTICS s;
        ASSERT_EQ(utilSampleStatisticsInit(&s, c.window), STATUS_SUCCESS);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            ASSERT_EQ(utilSampleStatisticsCalcAverage(&s, c.samples[i]), STATUS_SUCCESS);
            EXPECT_EQ(s.average, c.averages[i]) << "window " << c.window << " sample " << i;
        }
        EXPECT_EQ(utilSampleStatisticsDestruct(&s), STATUS_SUCCESS);
    }
}

TEST_F(QueuesTest, SampleStatisticsWindowResetAndMissingMemory) {
    SAMPLE_STATISTICS s;
    // 0 and 51 lie outside the accepted range and are replaced by 50, the largest window, which is
    // itself accepted.
    for (ULONG w : {0u, 51u, 50u}) {
        utilSampleStatisticsInit(&s, w);
        EXPECT_EQ(s.window, 50u);
        EXPECT_EQ(s.queue->capacity, 50u);
        utilSampleStatisticsDestruct(&s);
    }
    utilSampleStatisticsInit(&s, 2);
    utilSampleStatisticsCalcAverage(&s, 100);
    // Had the 100 stayed in the window, the next average would be 104 / 2 = 52 instead of 4.
    EXPECT_EQ(utilSampleStatisticsReset(&s), STATUS_SUCCESS);
    utilSampleStatisticsCalcAverage(&s, 4);
    EXPECT_EQ(s.average, 4);
    utilSampleStatisticsDestruct(&s);
    EXPECT_EQ(s.queue, nullptr);
    EXPECT_EQ(s.samples, nullptr);

    // Failing as many times as the allocator tries uses up its retries. Init still returns
    // success, so the shortage first shows when a sample is added; destruct must cope with the
    // incomplete object.
    sim::fail_pool_allocations(OS_MEM_ALLOC_TRIES, PoolTag("_U36"));
    EXPECT_EQ(utilSampleStatisticsInit(&s, 4), STATUS_SUCCESS);
    EXPECT_EQ(utilSampleStatisticsCalcAverage(&s, 1), STATUS_WLAN_BAD_PARAMETER);
    utilSampleStatisticsDestruct(&s);
    EXPECT_EQ(utilSampleStatisticsCalcAverage(nullptr, 1), STATUS_WLAN_BAD_PARAMETER);
}

LONG compare_int(const void* a, const void* b) {
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}
// Adapts utilSwapBuffers, which needs a size, to the two-argument callback of the sort.
void swap_int(void* a, void* b) { utilSwapBuffers(a, b, sizeof(int)); }

TEST_F(QueuesTest, RecordRoutines) {
    int v[] = {3, 1, 4, 1, 5, 9, 2, 6};
    // A first argument of 1 sorts ascending and 0 descending; the second is the number of records.
    utilBubbleSort(1, 8, v, sizeof v[0], compare_int, swap_int);
    EXPECT_EQ(std::vector<int>(v, v + 8), (std::vector<int>{1, 1, 2, 3, 4, 5, 6, 9}));
    utilBubbleSort(0, 8, v, sizeof v[0], compare_int, swap_int);
    EXPECT_EQ(std::vector<int>(v, v + 8), (std::vector<int>{9, 6, 5, 4, 3, 2, 1, 1}));

    char s[] = "abcdefgh";
    // Copying front to back would reread bytes already overwritten and give "abababah".
    utilMemMove(s + 2, s, 5);  // overlapping, forward in memory
    EXPECT_STREQ(s, "ababcdeh");
    // Here the source lies above the destination, so copying must run front to back: "bcdeh" lands
    // at the start and the old "deh" remains behind it.
    utilMemMove(s, s + 3, 5);  // overlapping, backward in memory
    EXPECT_STREQ(s, "bcdehdeh");
}

}  // namespace
