// Interlocked S-lists: the head's sequence counts every change past 16 bits
// (a 16-bit one repeats after 65536 operations, within reach of a preempted
// pop), the depth follows pushes, pops and flushes, entries come back LIFO.
#include <gtest/gtest.h>

#include "wvx/kernel.h"

TEST(SListTest, TheSequenceOutgrowsSixteenBitsAndTheDepthFollows) {
    SLIST_HEADER head;
    InitializeSListHead(&head);
    SLIST_ENTRY a{}, b{};
    for (unsigned i = 0; i < 40000; ++i) {
        InterlockedPushEntrySList(&head, &a);
        ASSERT_EQ(InterlockedPopEntrySList(&head), &a);
    }
    EXPECT_EQ(head.Sequence, 80000u);
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
    InterlockedPushEntrySList(&head, &a);
    InterlockedPushEntrySList(&head, &b);
    EXPECT_EQ(QueryDepthSList(&head), 2);
    EXPECT_EQ(InterlockedPopEntrySList(&head), &b);
    EXPECT_EQ(QueryDepthSList(&head), 1);
    InterlockedPushEntrySList(&head, &b);
    EXPECT_EQ(InterlockedFlushSList(&head), &b);
    EXPECT_EQ(b.Next, &a);
    EXPECT_EQ(QueryDepthSList(&head), 0);
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
}
