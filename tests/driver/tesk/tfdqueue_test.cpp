// Host-command queue: the header and the TFD in both descriptor formats, the
// fill limit, slot reuse across the 256-entry ring, in-order completion,
// flush, status and the stuck-queue check.
#include <cstring>
#include <vector>

#include "tesk/tfdqueue.h"
#include "tesk_fixture.h"

namespace {

// Drives the host-command queue directly, with the test standing in for the adapter's answers. A
// test brings up one family through start(), queues commands with send() and answers them with
// respond() or a flush. The queue then calls OnDone, which appends a record to g_done for the test
// to inspect. Since g_done is shared by the whole program, SetUp empties it, and the order of its
// records is the order of completion.
struct Done {
    PVOID user;
    HOST_CMD_HDR hdr;
    TFD_CMD_SLOT_WORDS words;
};
std::vector<Done> g_done;

// Copies the header and the slot words by value, so the checks made later don't depend on what the
// queue does with its own storage after the callback.
void OnDone(PVOID user, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* words) {
    g_done.push_back({user, *response, *words});
}

// The top byte is widened before its shift because a value of 0x80 or more would otherwise reach
// the sign bit of int.
uint32_t le32(const UCHAR* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

class TfdQueueTest : public TeskTest {
protected:
    void SetUp() override {
        TeskTest::SetUp();
        g_done.clear();
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed step
    // therefore doesn't stop the test, and the result can be null.
    TFD_QUEUE* start(dev::Family family) {
        plug(family);
        EXPECT_EQ(init(), STATUS_SUCCESS);
        mgr_ = tesk_->tfdQueueMgr;
        nalSetRegBits(tesk_->nal, 0x024, 0x4);  // clock up: registers above 0x400 need it
        EXPECT_EQ(nalCsrWaitRegBits(tesk_->nal, 0x024, 0x1, 0x1, 25000), STATUS_SUCCESS);
        TFD_QUEUE* q = nullptr;
        EXPECT_EQ(tfdQueueMgrGetQueue(mgr_, mgr_->cmdQueue, &q), STATUS_SUCCESS);
        return q;
    }
    // The id doubles as the user pointer. The caller value comes back as wordA in the completion,
    // which the flush test relies on.
    NTSTATUS send(TFD_QUEUE* q, UCHAR id, const void* payload, USHORT length, ULONG caller = 0) {
        HOST_CMD cmd{id, length, payload, caller, reinterpret_cast<PVOID>(0x1234)};
        return tfdQueueSendCommand(mgr_, q, &cmd, reinterpret_cast<PVOID>(uintptr_t(id)), OnDone);
    }
    // The slot byte stays 0 whichever command is oldest, so the runs of successful responses below
    // depend on matching by id and order, not by slot. The 0x77 pointer returns as wordB.
    NTSTATUS respond(TFD_QUEUE* q, UCHAR id) {
        HOST_CMD_HDR r{id, 0, 0, static_cast<UCHAR>(q->id)};
        return tfdQueueSendComplete(q, &r, reinterpret_cast<PVOID>(0x77));
    }
    TFD_QUEUE_MGR* mgr_ = nullptr;
};

TEST_F(TfdQueueTest, CommandQueueNumberPerFamily) {
    TFD_QUEUE* q = start(dev::Family::VLN84);
    EXPECT_EQ(q->id, 9u);
    EXPECT_EQ(q->slots, 64u);
    TFD_QUEUE* none = nullptr;
    // Queue numbers start at 0, so queueCount is the first index out of range.
    EXPECT_EQ(tfdQueueMgrGetQueue(mgr_, mgr_->queueCount, &none), static_cast<NTSTATUS>(0xC0010015u));
    halt();
    q = start(dev::Family::TVK);
    EXPECT_EQ(q->id, 4u);
}

TEST_F(TfdQueueTest, CommandLandsInTheSlotAndTheTfdOfEachFormat) {
    const UCHAR payload[5] = {1, 2, 3, 4, 5};
    struct Case {
        dev::Family family;
        bool qnl;
    } cases[] = {{dev::Family::QNL, true}, {dev::Family::TVK, false}, {dev::Family::VLN84, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(dev::family_info(c.family).name);
        TFD_QUEUE* q = start(c.family);
        ASSERT_EQ(send(q, 0x10, payload, sizeof payload), STATUS_SUCCESS);
        const UCHAR* slot = tfdQueueSlotBuffer(q, 0);
        EXPECT_EQ(slot[0], 0x10);
        EXPECT_EQ(slot[1], 0);
        EXPECT_EQ(slot[2], 0);
        EXPECT_EQ(slot[3], q->id);
        EXPECT_EQ(std::memcmp(slot + 4, payload, 5), 0);
        const UCHAR* tfd = tfdQueueTfd(q, 0);
        const uint64_t phys = tfdQueueSlotPhysical(q, 0);
        if (c.qnl) {
            EXPECT_EQ((le32(tfd) >> 24) & 7, 1u);
            EXPECT_EQ((le32(tfd) >> 28) & 3, 3u);  // 9 bytes: 3 pad bytes
            EXPECT_EQ(le32(tfd + 4), static_cast<uint32_t>(phys));
            EXPECT_EQ(le32(tfd + 8), 9u);
        } else {
            EXPECT_EQ(tfd[3] & 0x1F, 1);
            EXPECT_EQ(le32(tfd + 4), static_cast<uint32_t>(phys));
            // The length sits in the upper 12 bits of this 16-bit field: 9 bytes are stored as
            // 0x90, plus whatever the low four bits hold.
            EXPECT_EQ((tfd[8] | tfd[9] << 8) >> 4, 9);
        }
        // The write pointer went to the adapter.
        EXPECT_EQ(adapter().reg(CSR_TX_WRITE_PTR), (static_cast<uint32_t>(q->id) << 8) | 1u);
        // No payload: the header alone.
        ASSERT_EQ(send(q, 0x11, nullptr, 7), STATUS_SUCCESS);
        const UCHAR* tfd1 = tfdQueueTfd(q, 1);
        // The length of 7 passed with the null payload must not count: the total is 4 bytes, not
        // 11.
        EXPECT_EQ(c.qnl ? le32(tfd1 + 8) : static_cast<uint32_t>((tfd1[8] | tfd1[9] << 8) >> 4), 4u);
        halt();
    }
}

TEST_F(TfdQueueTest, FillLimitSlotReuseAndInOrderCompletion) {
    TFD_QUEUE* q = start(dev::Family::TVK);
    // The ids cycle through four values, so a response carrying the neighbouring id can be told
    // from the right one. Two of the 64 slots stay unused at the limit.
    for (int i = 0; i < 62; ++i) ASSERT_EQ(send(q, UCHAR(0x20 + i % 4), nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(send(q, 0x20, nullptr, 0), STATUS_INSUFFICIENT_RESOURCES);
    UCHAR st[2];
    tfdQueueStatus(q, st);
    EXPECT_EQ(st[0], 0);
    EXPECT_EQ(st[1], 62);
    // A response that does not match the oldest command changes nothing.
    EXPECT_EQ(respond(q, 0x21), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(g_done.empty());
    for (int i = 0; i < 62; ++i) ASSERT_EQ(respond(q, UCHAR(0x20 + i % 4)), STATUS_SUCCESS);
    ASSERT_EQ(g_done.size(), 62u);
    EXPECT_EQ(g_done[5].hdr.id, 0x21);
    EXPECT_EQ(g_done[5].words.wordB, reinterpret_cast<PVOID>(0x77));
    EXPECT_EQ(respond(q, 0x20), STATUS_UNSUCCESSFUL);  // empty
    // TFD indices run on to 255 while slots wrap at 64.
    for (int round = 0; round < 4; ++round) {
        // Batches of 50 stay below the limit of 62. The write index goes 62, 112, 162, 212 and
        // then 262, which wraps to 6 in the last round.
        for (int i = 0; i < 50; ++i) ASSERT_EQ(send(q, 0x30, nullptr, 0), STATUS_SUCCESS);
        for (int i = 0; i < 50; ++i) ASSERT_EQ(respond(q, 0x30), STATUS_SUCCESS);
    }
    EXPECT_EQ(q->writeIndex, (62u + 200u) % 256u);
    EXPECT_EQ(q->readIndex, q->writeIndex);
    ASSERT_EQ(send(q, 0x31, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(tfdQueueSlotBuffer(q, 6)[0], 0x31);  // TFD index 6 -> slot 6
    EXPECT_EQ(tfdQueueSlotBuffer(q, 6)[2], 6);
    EXPECT_EQ(respond(q, 0x31), STATUS_SUCCESS);
}

TEST_F(TfdQueueTest, PayloadBeyondTheSlotBufferIsRefused) {
    TFD_QUEUE* q = start(dev::Family::TVK);
    // With the 4-byte header, 4093 bytes make 4097 and are refused, while 4092 make exactly 4096
    // and fit.
    std::vector<UCHAR> big(4093, 0xAB);
    EXPECT_NE(send(q, 0x10, big.data(), USHORT(big.size())), STATUS_SUCCESS);
    EXPECT_EQ(q->count, 0u);
    EXPECT_EQ(send(q, 0x10, big.data(), 4092), STATUS_SUCCESS);
}

TEST_F(TfdQueueTest, FlushCompletesPendingCommandsMarked) {
    TFD_QUEUE* q = start(dev::Family::TVK);
    EXPECT_EQ(tfdQueueFlush(q, nullptr), STATUS_SUCCESS);  // empty: nothing called
    EXPECT_TRUE(g_done.empty());
    send(q, 0x10, nullptr, 0, 11);
    send(q, 0x11, nullptr, 0, 12);
    EXPECT_EQ(tfdQueueFlush(q, reinterpret_cast<PVOID>(0x99)), STATUS_SUCCESS);
    ASSERT_EQ(g_done.size(), 2u);
    EXPECT_EQ(g_done[0].hdr.id, 0x10);
    EXPECT_EQ(g_done[0].hdr.flags, HOST_CMD_FLAG_FLUSHED);
    EXPECT_EQ(g_done[1].words.wordA, 12u);
    // On a flush, wordB carries the pointer given to the flush, where a normal completion carries
    // the one given with the response.
    EXPECT_EQ(g_done[1].words.wordB, reinterpret_cast<PVOID>(0x99));
    EXPECT_EQ(q->count, 0u);
}

TEST_F(TfdQueueTest, StuckQueueIsReportedAtTheFourthCheck) {
    TFD_QUEUE* q = start(dev::Family::TVK);
    TFD_HANG_REPORT r{};
    EXPECT_EQ(tfdQueueMgrCheckForHang(mgr_, &r), 0u);  // nothing pending
    send(q, 0x13, nullptr, 0);
    // The earlier check on the empty queue must not count, or the report would already come at the
    // third of these.
    for (int check = 1; check <= 3; ++check) EXPECT_EQ(tfdQueueMgrCheckForHang(mgr_, &r), 0u) << check;
    EXPECT_EQ(tfdQueueMgrCheckForHang(mgr_, &r), 1u);
    EXPECT_EQ(r.queue, q->id);
    EXPECT_EQ(r.header & 0xFF, 0x13u);
    // Progress resets the count.
    respond(q, 0x13);
    send(q, 0x14, nullptr, 0);
    for (int check = 1; check <= 3; ++check) EXPECT_EQ(tfdQueueMgrCheckForHang(mgr_, &r), 0u);
}

}  // namespace
