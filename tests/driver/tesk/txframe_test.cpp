// Frames on the data queues: mapped and copied into TFDs of both formats,
// fetched and read by the adapter model, answered with TX reports in each
// family's layout and completed single or aggregated; byte-count tables,
// block-ack sequence advances, and reports that lie about their contents.
#include <cstring>
#include <deque>
#include <memory>
#include <numeric>
#include <set>
#include <vector>

#include "sim/registry.h"
#include "sim/sim.h"
#include "tesk/isr.h"
#include "tesk/mhiff.h"
#include "tesk/rfdqueue.h"
#include "tesk/tfdqueue.h"
#include "device/airtime.h"
#include "tesk_fixture.h"

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

struct Done {
    PVOID user;
    uint8_t id, flags;
    uint16_t sequence;
    uint64_t time;                // when the driver saw it
    std::vector<uint8_t> report;  // behind the header
    PVOID flow;
    USHORT position, response;
};
std::vector<Done> g_done;
std::vector<ULONG> g_baReadIndex;  // the queue's read index as the block-ack callback sees it
TFD_QUEUE* g_baQueue = nullptr;

// Reports arrive as received packets: the length word lies in front of the header.
// A flush hands over the header alone.
void OnFrameDone(PVOID user, const HOST_CMD_HDR* r, TFD_CMD_SLOT_WORDS* words) {
    const auto* p = reinterpret_cast<const uint8_t*>(r);
    const uint32_t length = (r->flags & HOST_CMD_FLAG_FLUSHED) ? 4 : le32(p - 4) & 0x3FFF;
    const auto* desc = reinterpret_cast<const TX_FRAME_DESC*>(words->wordA);
    g_done.push_back({user, r->id, r->flags, static_cast<uint16_t>(r->slot | r->queue << 8), sim::now(),
                      std::vector<uint8_t>(p + 4, p + (length > 4 ? length : 4)), words->wordB,
                      desc->reportPosition, desc->responseField});
}
void OnBa(PVOID, PVOID, ULONG) { g_baReadIndex.push_back(g_baQueue != nullptr ? g_baQueue->readIndex : 0); }

enum class Source { Sg, Flat, Chain };

// One frame as the transmit path hands it down: the whole 802.11 frame, its
// data in scatter-gather elements of shared memory, the same bytes flat and
// as an MDL chain, the TX command in the family's layout with the 24-byte
// header carried behind it (and skipped in the data).
struct TestFrame {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> sg;
    std::vector<uint8_t> flat;
    MDL flatMdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST packet{};
    TX_FRAME_SG_RECORD sgRecord{};
    TX_FRAME_NODE node{};
    TX_FRAME_DESC desc{};
    OS_SHARED_MEMORY_DESC memory{};
};

constexpr ULONG kHeader = 24;
constexpr UCHAR kStation = 3;

class TxFrameTest : public TeskTest {
protected:
    void SetUp() override {
        TeskTest::SetUp();
        g_done.clear();
        g_baReadIndex.clear();
        g_baQueue = nullptr;
    }
    void TearDown() override {
        if (tesk_ != nullptr) halt();  // before the frames it may still reference go
        for (MDL* m : mdls_) NdisFreeMdl(m);
        mdls_.clear();
        for (auto& f : frames_)
            if (f->memory.virtualAddress != nullptr) OsFreeSharedMemory(handle(), &f->memory);
        frames_.clear();
        TeskTest::TearDown();
    }

    // Brought up as far as the alive notification leaves it.
    void start(dev::Family family, ULONG tfdQueueSize = 0) {
        family_ = family;
        plug(family);
        if (tfdQueueSize != 0) sim::registry_set_integer(handle(), "TfdQueueSize", tfdQueueSize);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        tesk_->callbacks.baSequenceCallback = OnBa;
        start_rings();
        mgr_ = tesk_->tfdQueueMgr;
        ready_to_send(kStation);
    }
    uint8_t macType() const { return dev::family_info(family_).mac_type; }
    ULONG fixedCommand() const { return macType() == 0 ? 52 : 56; }

    // Scheduler-managed (and aggregating) data queue.
    TFD_QUEUE* scheduled(ULONG index, bool aggregation, USHORT start = 0xFFFF) {
        TX_QUEUE_CONFIG c{start, 64, 64, 0x11, 1, 1, 1, static_cast<UCHAR>(aggregation ? 1 : 0)};
        EXPECT_EQ(tfdQueueMgrConfig(mgr_, index, &c), STATUS_SUCCESS);
        return mgr_->queues[index];
    }

    TestFrame& frame(const std::vector<ULONG>& elements, UCHAR copy = 0, UCHAR push = 1,
                     ULONG trailer = 0, Source source = Source::Sg) {
        auto f = std::make_unique<TestFrame>();
        const ULONG total = std::accumulate(elements.begin(), elements.end(), 0u);
        f->bytes.resize(total);
        const uint8_t header[kHeader] = {0x08, 0x01, 0x2C, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                         0x02, 0x1B, 0x77, 0x00, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33,
                                         0x44, 0x55, 0x30, static_cast<uint8_t>(frames_.size())};
        for (ULONG i = 0; i < total; ++i)
            f->bytes[i] = i < kHeader ? header[i] : static_cast<uint8_t>(i * 7 + frames_.size());
        f->flat = f->bytes;
        // Elements in shared memory, 16 bytes apart.
        OsAllocSharedMemoryAligned(handle(), total + 16 * static_cast<ULONG>(elements.size()) + 16, 8, 0,
                                   &f->memory);
        f->sg.resize(offsetof(SCATTER_GATHER_LIST, Elements) + elements.size() * sizeof(SCATTER_GATHER_ELEMENT));
        auto* sg = reinterpret_cast<SCATTER_GATHER_LIST*>(f->sg.data());
        sg->NumberOfElements = static_cast<ULONG>(elements.size());
        ULONG at = 0, from = 0;
        for (size_t i = 0; i < elements.size(); ++i) {
            std::memcpy(static_cast<uint8_t*>(f->memory.alignedVirtualAddress) + at, f->bytes.data() + from,
                        elements[i]);
            sg->Elements[i].Address.QuadPart = static_cast<LONGLONG>(f->memory.alignedPhysicalAddress + at);
            sg->Elements[i].Length = elements[i];
            at += elements[i] + 16;
            from += elements[i];
        }
        // The transmit node: the packet's buffers and its scatter-gather record.
        f->sgRecord.sgList = source == Source::Sg ? sg : nullptr;
        if (source == Source::Chain) {
            MDL* prev = nullptr;
            for (ULONG off = 0; off < total; off += 10) {
                MDL* m = NdisAllocateMdl(handle(), f->flat.data() + off, std::min<ULONG>(10, total - off));
                mdls_.push_back(m);
                if (prev == nullptr) f->nb.MdlChain = m; else prev->Next = m;
                prev = m;
            }
        } else {
            f->flatMdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, f->flat.data(), f->flat.data(), total, 0};
            f->nb.MdlChain = &f->flatMdl;
        }
        f->nb.CurrentMdl = f->nb.MdlChain;
        f->nb.DataLength = total;
        f->packet.FirstNetBuffer = &f->nb;
        f->node.packet = &f->packet;
        f->node.sgRecord = &f->sgRecord;
        // The family's TX command, the header behind it.
        UCHAR cmd[TX_CMD_SIZE] = {};
        // On the air: the frame, the trailer behind it, the FCS.
        const ULONG onAir = total + trailer + 4;
        cmd[0] = static_cast<UCHAR>(onAir);
        cmd[1] = static_cast<UCHAR>(onAir >> 8);
        cmd[8] = station_;
        for (int i = 0; i < 4; ++i) cmd[4 + i] = static_cast<UCHAR>(txFlags_ >> (8 * i));
        cmd[44] = rtsLimit_;    // retry byte A: RTS retries
        cmd[45] = retryLimit_;  // retry byte B: data retries
        cmd[9] = 5;     // TID
        cmd[36] = 0x34;  // life time
        cmd[37] = 0x12;
        cmd[52] = 0x0D;  // 6 Mbit/s
        auto build = macType() == 0 ? mhiffBuildPirkaTxCommand
                     : macType() == 1 ? mhiffBuildTarvikTxCommand
                                      : mhiffBuildVelnorTxCommand;
        EXPECT_EQ(build(cmd, f->desc.txCommand, static_cast<USHORT>(fixedCommand())), STATUS_SUCCESS);
        std::memcpy(f->desc.txCommand + fixedCommand(), header, kHeader);
        f->desc.txCommandLength = static_cast<USHORT>(fixedCommand() + kHeader);
        for (ULONG i = 0; i < trailer; ++i) f->desc.trailer[i] = static_cast<UCHAR>(0xA0 + i);
        f->desc.trailerLength = static_cast<USHORT>(trailer);
        f->desc.node = &f->node;
        f->desc.flow = reinterpret_cast<PVOID>(0x5150);
        f->desc.byteCount = static_cast<USHORT>(total + 0x100);
        f->desc.skipLength = kHeader;
        f->desc.frameLength = static_cast<USHORT>(total - kHeader);
        f->desc.frameFlags = 2;
        f->desc.copy = copy;
        f->desc.pushWritePointer = push;
        f->desc.stationId = 6;
        frames_.push_back(std::move(f));
        return *frames_.back();
    }
    NTSTATUS send(TFD_QUEUE* q, TestFrame& f) {
        return tfdQueueSendFragment(mgr_, q, &f.desc, &f, OnFrameDone);
    }
    // A report delivered as the receive ring would: length word, header, payload.
    NTSTATUS deliver(TFD_QUEUE* q, UCHAR slot, const std::vector<uint8_t>& payload) {
        auto packet = std::make_unique<std::vector<uint8_t>>(8 + payload.size());
        uint8_t* p = packet->data();
        const uint32_t length = static_cast<uint32_t>(4 + payload.size());
        std::memcpy(p, &length, 4);
        p[4] = HC_TX;
        p[6] = slot;
        p[7] = static_cast<uint8_t>(q->id);
        if (!payload.empty()) std::memcpy(p + 8, payload.data(), payload.size());
        packets_.push_back(std::move(packet));
        return tfdQueueSendComplete(q, reinterpret_cast<HOST_CMD_HDR*>(p + 4), reinterpret_cast<PVOID>(0x77),
                                    length);
    }
    // Translated with the driver's parser of the family's TX response.
    std::vector<uint8_t> translated(const Done& d) {
        std::vector<uint8_t> r(TX_RESPONSE_SIZE);
        auto parse = macType() == 0 ? mhiffBuildPirkaTxResSpecifics
                     : macType() == 1 ? mhiffBuildTarvikTxResSpecifics
                                      : mhiffBuildVelnorTxResSpecifics;
        EXPECT_EQ(parse(d.report.data(), r.data(), static_cast<USHORT>(d.report.size())), STATUS_SUCCESS);
        return r;
    }
    bool run_until_done(size_t n) {
        return sim::run_until([n] { return g_done.size() >= n; }, 100);
    }

    dev::Family family_ = dev::Family::TVK;
    TFD_QUEUE_MGR* mgr_ = nullptr;
    std::vector<std::unique_ptr<TestFrame>> frames_;
    std::vector<MDL*> mdls_;
    std::deque<std::unique_ptr<std::vector<uint8_t>>> packets_;
    // What frame() puts in the TX command beside the fixed fields.
    UCHAR station_ = kStation;
    ULONG txFlags_ = 0;
    UCHAR retryLimit_ = 0;
    UCHAR rtsLimit_ = 0;
};

// Mapped: the skip bytes run across the first element and into the second;
// each element with data left becomes a TFD buffer. The model reassembles the
// frame behind the header it reads from the command and reports; the
// completion carries the family's report, which the driver's parser reads.
TEST_F(TxFrameTest, MappedFramesRoundTripInBothDescriptorFormats) {
    for (dev::Family family : {dev::Family::QNL, dev::Family::TVK, dev::Family::VLN84}) {
        SCOPED_TRACE(dev::family_info(family).name);
        g_done.clear();
        start(family);
        TFD_QUEUE* q = mgr_->queues[1];
        TestFrame& f = frame({16, 20, 48});
        ASSERT_EQ(send(q, f), STATUS_SUCCESS);
        EXPECT_EQ(q->histogram[3], 1u);
        ASSERT_TRUE(run_until_done(1));
        ASSERT_EQ(adapter().frame_log().size(), 1u);
        const dev::Adapter::Frame& seen = adapter().frame_log()[0];
        EXPECT_EQ(seen.queue, 1);
        EXPECT_EQ(seen.sequence, 1u << 8);
        EXPECT_EQ(seen.frame, f.bytes);
        EXPECT_TRUE(seen.trailer.empty());
        const auto* sg = f.sgRecord.sgList;
        ASSERT_EQ(seen.buffers.size(), 3u);
        EXPECT_EQ(seen.buffers[0].second, 4 + fixedCommand() + kHeader);
        EXPECT_EQ(seen.buffers[1], (std::pair<uint64_t, uint32_t>(sg->Elements[1].Address.QuadPart + 8, 12)));
        EXPECT_EQ(seen.buffers[2], (std::pair<uint64_t, uint32_t>(sg->Elements[2].Address.QuadPart, 48)));
        ASSERT_TRUE(seen.tx.has_value());
        EXPECT_EQ(seen.tx->frame_length, 84 + 4);  // with the FCS
        EXPECT_EQ(seen.tx->station_id, 3);
        EXPECT_EQ(seen.tx->tid, 5);
        EXPECT_EQ(seen.tx->life_time, 0x1234u);
        EXPECT_EQ(seen.tx->rate, 0x0Du);
        if (family == dev::Family::QNL) {
            EXPECT_EQ(seen.pad, (0u - (4 + fixedCommand() + kHeader + 60)) & 3);
            EXPECT_EQ(seen.frame_flags, 2);
        }
        // Completed in order with the report; the queue is empty again.
        ASSERT_EQ(g_done.size(), 1u);
        EXPECT_EQ(g_done[0].user, &f);
        EXPECT_EQ(g_done[0].id, HC_TX);
        EXPECT_EQ(g_done[0].sequence, 1u << 8);
        EXPECT_EQ(g_done[0].flow, nullptr);  // the current flow at completion
        const std::vector<uint8_t> r = translated(g_done[0]);
        EXPECT_EQ(le32(r.data()), 1u);
        EXPECT_EQ(le32(r.data() + 24) & 0xFFFF, seen.status);
        EXPECT_EQ(le32(r.data() + 20), seen.air_time);
        EXPECT_EQ(q->count, 0u);
        EXPECT_EQ(q->readIndex, 1u);
        EXPECT_EQ(adapter().dma_faults(), 0u);
        halt();
    }
}

// When the frame is copied into the slot buffer, and when it is mapped:
// byte 158, the element capacity (19, 18 with a trailer, 3 on the family
// with 64-byte TFDs) and the source of the copy.
TEST_F(TxFrameTest, CopyOrMapByRequestAndByElementCount) {
    struct Case {
        const char* name;
        dev::Family family;
        ULONG elements;  // behind the one that holds the header
        UCHAR copy;
        ULONG trailer;
        Source source;
        bool mapped;
    } cases[] = {
        {"19 elements map", dev::Family::TVK, 19, 0, 0, Source::Sg, true},
        {"20 elements copy", dev::Family::VLN84, 20, 0, 0, Source::Sg, false},
        {"19 with a trailer copy", dev::Family::TVK, 19, 0, 8, Source::Sg, false},
        {"18 with a trailer map", dev::Family::VLN84, 18, 0, 5, Source::Sg, true},
        {"3 map in 64-byte TFDs", dev::Family::QNL, 3, 0, 0, Source::Sg, true},
        {"4 copy in 64-byte TFDs", dev::Family::QNL, 4, 0, 0, Source::Sg, false},
        {"asked to copy", dev::Family::TVK, 2, 1, 0, Source::Sg, false},
        {"copy from an MDL chain", dev::Family::VLN84, 2, 1, 3, Source::Chain, false},
        {"copy from a flat buffer", dev::Family::QNL, 1, 1, 0, Source::Flat, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_done.clear();
        start(c.family);
        TFD_QUEUE* q = mgr_->queues[2];
        std::vector<ULONG> sizes{kHeader};
        for (ULONG i = 0; i < c.elements; ++i) sizes.push_back(9 + i);
        TestFrame& f = frame(sizes, c.copy, 1, c.trailer, c.source);
        ASSERT_EQ(send(q, f), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_done(1));
        const dev::Adapter::Frame& seen = adapter().frame_log().back();
        // The trailer goes on the air as the frame's last bytes.
        std::vector<uint8_t> sent = f.bytes;
        sent.insert(sent.end(), f.desc.trailer, f.desc.trailer + c.trailer);
        EXPECT_EQ(seen.frame, sent);
        EXPECT_TRUE(seen.trailer.empty());
        const size_t trailerBuffers = c.trailer != 0 ? 1 : 0;
        if (c.mapped) {
            EXPECT_EQ(seen.buffers.size(), 1 + c.elements + trailerBuffers);
        } else {
            // One buffer with the copy, right behind the command in the slot buffer.
            ASSERT_EQ(seen.buffers.size(), 2 + trailerBuffers);
            EXPECT_EQ(seen.buffers[1].first, seen.buffers[0].first + seen.buffers[0].second);
            EXPECT_EQ(seen.buffers[1].second, f.desc.frameLength);
        }
        if (c.source == Source::Sg && c.copy == 0) {
            EXPECT_EQ(q->histogram[std::min<ULONG>(c.elements + 1, 16)], 1u);
        }
        EXPECT_EQ(adapter().dma_faults(), 0u);
        halt();
    }
}

// The write pointer goes to the adapter only with byte 159: a batch of
// frames rings once.
TEST_F(TxFrameTest, WritePointerIsPushedOnlyWhenTheFrameAsks) {
    start(dev::Family::VLN84);
    TFD_QUEUE* q = mgr_->queues[0];
    const uint32_t before = adapter().reg(CSR_TX_WRITE_PTR);
    ASSERT_EQ(send(q, frame({30, 10}, 0, 0)), STATUS_SUCCESS);
    ASSERT_EQ(send(q, frame({30, 10}, 0, 0)), STATUS_SUCCESS);
    sim::advance(5);
    EXPECT_EQ(adapter().reg(CSR_TX_WRITE_PTR), before);
    EXPECT_TRUE(adapter().frame_log().empty());
    ASSERT_EQ(send(q, frame({30, 10}, 0, 1)), STATUS_SUCCESS);
    EXPECT_EQ(adapter().reg(CSR_TX_WRITE_PTR), 3u);
    ASSERT_TRUE(run_until_done(3));
    EXPECT_EQ(adapter().frame_log().size(), 3u);
}

// Scheduler-managed queues: the write-back address in the command, the
// byte-count entry (station id on the families that carry it) and its copy
// for the first 64 indices, reset on completion where the family asks.
TEST_F(TxFrameTest, ByteCountEntriesOfScheduledQueues) {
    struct Case {
        dev::Family family;
        bool stationBits;
    } cases[] = {{dev::Family::TVK, false}, {dev::Family::VLN84, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(dev::family_info(c.family).name);
        g_done.clear();
        start(c.family);
        TFD_QUEUE* q = scheduled(3, false, 70);  // ring starts at TFD 70: no copy there
        TestFrame& late = frame({30, 40});
        ASSERT_EQ(send(q, late), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_done(1));
        const USHORT expected = static_cast<USHORT>((70 + 0x100) | (c.stationBits ? 6 << 12 : 0));
        EXPECT_EQ(adapter().frame_log()[0].tfd_index, 70);
        EXPECT_EQ(adapter().frame_log()[0].byte_count, expected);
        EXPECT_EQ(adapter().frame_log()[0].scratch, adapter().frame_log()[0].buffers[0].first + 12);
        if (!c.stationBits) {
            EXPECT_EQ(q->byteCountTable[70 + 256], 0);  // the narrow table has room for it
        }
        TX_QUEUE_CONFIG wrap{10, 64, 64, 0x11, 1, 1, 1, 0};
        ASSERT_EQ(tfdQueueMgrConfig(mgr_, 3, &wrap), STATUS_SUCCESS);
        TestFrame& early = frame({30, 20});
        ASSERT_EQ(send(q, early), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_done(2));
        const dev::Adapter::Frame& seen = adapter().frame_log()[1];
        const USHORT entry = static_cast<USHORT>((50 + 0x100) | (c.stationBits ? 6 << 12 : 0));
        EXPECT_EQ(seen.tfd_index, 10);
        EXPECT_EQ(seen.byte_count, entry);
        EXPECT_EQ(seen.byte_count_copy, entry);
        // After the report: reset to the station bits and 1 where the family asks.
        const USHORT after = c.stationBits ? static_cast<USHORT>((entry & 0xF001) | 1) : entry;
        EXPECT_EQ(q->byteCountTable[10], after);
        EXPECT_EQ(q->byteCountTable[10 + 256], after);
        halt();
    }
}

// The scheduler reads the byte-count table by TFD index: a queue of 8 slots
// carries the right counts at descriptors far past its slot count.
TEST_F(TxFrameTest, ByteCountEntriesFollowTheTfdIndexWithEightSlots) {
    start(dev::Family::VLN84, 3);
    ASSERT_EQ(mgr_->queues[3]->slots, 8u);
    TFD_QUEUE* q = scheduled(3, false, 70);
    for (ULONG i = 0; i < 12; ++i) {
        TestFrame& f = frame({30, 10 + i});
        ASSERT_EQ(send(q, f), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_done(i + 1));
    }
    ASSERT_EQ(adapter().frame_log().size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        const dev::Adapter::Frame& seen = adapter().frame_log()[i];
        EXPECT_EQ(seen.tfd_index, 70 + i);
        EXPECT_EQ(seen.byte_count, static_cast<USHORT>((40 + i + 0x100) | 6 << 12)) << i;
    }
}

// A data queue whose slot buffers cannot be had as one block gets a buffer per
// slot: its frames, copied behind their commands, still go out whole.
TEST_F(TxFrameTest, SlotBuffersComeOneByOneWhenNoBlockCanBeHad) {
    constexpr size_t kBlock = 16 * TFD_SLOT_BYTES;  // TfdQueueSize 4: 16 slots
    sim::fail_pool_allocations_where([](ULONG tag, size_t size) { return tag == 0 && size == kBlock; });
    start(dev::Family::VLN84, 4);
    sim::fail_pool_allocations_where(nullptr);
    ASSERT_GT(sim::injected_pool_failures(), 0u);
    TFD_QUEUE* q = scheduled(3, false, 70);
    ASSERT_EQ(q->slots, 16u);
    EXPECT_EQ(q->flags & TFD_FLAG_CONTIGUOUS, 0);
    EXPECT_NE(mgr_->queues[mgr_->cmdQueue]->flags & TFD_FLAG_CONTIGUOUS, 0);
    std::set<ULONGLONG> pages;
    for (ULONG i = 0; i < q->slots; ++i) {
        EXPECT_EQ(tfdQueueSlotPhysical(q, i) % TFD_SLOT_BYTES, 0u);
        pages.insert(tfdQueueSlotPhysical(q, i));
    }
    EXPECT_EQ(pages.size(), q->slots);
    for (ULONG i = 0; i < 20; ++i) {
        TestFrame& f = frame({kHeader, 10 + i}, 1);
        ASSERT_EQ(send(q, f), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_done(i + 1));
        const dev::Adapter::Frame& seen = adapter().frame_log().back();
        EXPECT_EQ(seen.frame, f.bytes) << i;
        EXPECT_EQ(seen.buffers[0].first, tfdQueueSlotPhysical(q, (70 + i) % 16) + 0u) << i;
    }
    EXPECT_EQ(adapter().dma_faults(), 0u);
    halt();  // every slot buffer freed (the verifier checks at the end)
}

// Aggregating queues: one report for a batch, each frame's entry position
// and response field written before its callback, a failed entry skipped,
// the read index moved to the scheduler's position. A single report on the
// same queue takes the header's slot.
TEST_F(TxFrameTest, AggregatedReportsCompleteTheirFramesAndMoveTheReadIndex) {
    for (dev::Family family : {dev::Family::TVK, dev::Family::VLN84}) {
        SCOPED_TRACE(dev::family_info(family).name);
        g_done.clear();
        start(family);
        const size_t base = frames_.size();
        TFD_QUEUE* q = scheduled(2, true);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(send(q, frame({30, 10}, 0, i == 2)), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_done(3));
        for (USHORT i = 0; i < 3; ++i) {
            EXPECT_EQ(g_done[i].position, i);
            EXPECT_EQ(g_done[i].response, (2u << 8) | 1u);
            EXPECT_EQ(g_done[i].flow, nullptr);
        }
        EXPECT_EQ(q->readIndex, 3u);
        EXPECT_EQ(q->count, 0u);
        // The middle frame fails: not completed, still passed.
        adapter().push_tx_status(1);
        adapter().push_tx_status(0x83);
        adapter().push_tx_status(1);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(send(q, frame({30, 10}, 0, i == 2)), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_done(5));
        sim::run_until_idle(100);
        ASSERT_EQ(g_done.size(), 5u);
        EXPECT_EQ(g_done[3].user, frames_[base + 3].get());
        EXPECT_EQ(g_done[4].user, frames_[base + 5].get());
        EXPECT_EQ(g_done[4].position, 2);
        EXPECT_EQ(g_done[4].response, (2u << 8) | 2u);
        EXPECT_EQ(q->readIndex, 6u);
        // One frame alone: a single report, zero position and response field.
        TestFrame& alone = frame({30, 10});
        alone.desc.reportPosition = alone.desc.responseField = 0xEEEE;
        ASSERT_EQ(send(q, alone), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_done(6));
        EXPECT_EQ(g_done[5].position, 0);
        EXPECT_EQ(g_done[5].response, 0);
        EXPECT_EQ(translated(g_done[5])[0], 1);
        EXPECT_EQ(q->readIndex, 7u);
        EXPECT_EQ(q->count, 0u);
        halt();
    }
}

// A block-ack sequence notification moves the read index of a scheduled
// queue without completing anything, before the lower MAC hears of it; the
// position wraps with the ring and never passes the write index.
TEST_F(TxFrameTest, SequenceNotificationAdvancesWithoutCallbacks) {
    start(dev::Family::VLN84);
    TFD_QUEUE* q = scheduled(4, true, 254);
    g_baQueue = q;
    adapter().set_withhold_responses(true);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(send(q, frame({30, 10})), STATUS_SUCCESS);  // TFDs 254 .. 1
    sim::advance(5);
    EXPECT_EQ(adapter().frame_log().size(), 4u);
    adapter().send_ba_ssn(4, 0);
    sim::run_until_idle(100);
    EXPECT_EQ(q->readIndex, 0u);
    EXPECT_EQ(q->count, 2u);
    EXPECT_EQ(g_baReadIndex, std::vector<ULONG>{0});
    EXPECT_TRUE(g_done.empty());
    EXPECT_EQ(q->byteCountTable[255] & 0xFFF, 1);  // reset on the way
    // Beyond the write index, another queue, a notification too short: nothing moves.
    adapter().send_ba_ssn(4, 5);
    adapter().send_ba_ssn(40, 1);
    adapter().send_packet(0xC5, 0x8000, {0, 0, 0, 0});
    sim::run_until_idle(100);
    EXPECT_EQ(q->readIndex, 0u);
    EXPECT_EQ(q->count, 2u);
    EXPECT_EQ(g_baReadIndex.size(), 4u);  // the lower MAC still hears of each
    adapter().send_ba_ssn(4, 2);
    sim::run_until_idle(100);
    EXPECT_EQ(q->readIndex, 2u);
    EXPECT_EQ(q->count, 0u);
    EXPECT_TRUE(g_done.empty());
}

// Reports that claim more than they deliver, or name slots that hold
// nothing: nothing past the packet is read, no frame completes twice.
TEST_F(TxFrameTest, ReportsAreBoundedByWhatTheyDeliver) {
    start(dev::Family::TVK, 3);  // 8 slots
    TFD_QUEUE* q = scheduled(1, true);
    ASSERT_EQ(q->slots, 8u);
    adapter().set_withhold_responses(true);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(send(q, frame({30, 10})), STATUS_SUCCESS);
    // 200 frames claimed, two entries delivered; the position dword is missing.
    std::vector<uint8_t> r(20 + 8, 0);
    r[0] = 200;
    r[20 + 2] = 0;
    r[24 + 2] = 1;
    EXPECT_EQ(deliver(q, 0, r), STATUS_SUCCESS);
    ASSERT_EQ(g_done.size(), 2u);
    EXPECT_EQ(q->readIndex, 0u);  // no position delivered: no advance
    // Entries naming a slot beyond the ring's slots, one not pending, one
    // completed already, and one twice: only slot 2 completes, once.
    std::vector<uint8_t> s(20 + 5 * 4 + 4, 0);
    s[0] = 5;
    const uint8_t slots[] = {9, 200, 0, 2, 2};
    for (int i = 0; i < 5; ++i) s[20 + 4 * i + 2] = slots[i];
    s[40] = 3;
    EXPECT_EQ(deliver(q, 0, s), STATUS_SUCCESS);
    ASSERT_EQ(g_done.size(), 3u);
    EXPECT_EQ(g_done[2].user, frames_[2].get());
    EXPECT_EQ(q->readIndex, 3u);
    // A single report on an empty payload, and one whose slot is not pending.
    EXPECT_EQ(deliver(q, 3, {}), STATUS_UNSUCCESSFUL);
    std::vector<uint8_t> one(20 + 8, 0);
    one[0] = 1;
    one[24] = 4;
    EXPECT_EQ(deliver(q, 6, one), STATUS_SUCCESS);
    EXPECT_EQ(g_done.size(), 3u);
    EXPECT_EQ(q->readIndex, 4u);
    EXPECT_EQ(q->count, 0u);
}

// Frames the slot buffer or the TFD cannot carry are refused with nothing
// queued; a copy too long for the slot goes out mapped when it can.
TEST_F(TxFrameTest, FramesThatDoNotFitAreRefusedOrMapped) {
    start(dev::Family::TVK);
    TFD_QUEUE* q = mgr_->queues[0];
    struct Case {
        const char* name;
        std::vector<ULONG> elements;
        Source source;
        UCHAR copy;
        USHORT skip;
    } refused[] = {
        {"copy beyond the slot buffer", {kHeader, 2100, 2000}, Source::Flat, 1, kHeader},
        {"many elements beyond the slot buffer", std::vector<ULONG>(21, 200), Source::Sg, 0, kHeader},
        {"skip beyond the elements", {kHeader, 20}, Source::Sg, 0, 200},
        {"a buffer beyond the 12-bit length", {kHeader, 4096}, Source::Sg, 0, kHeader},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        TestFrame& f = frame(c.elements, c.copy, 1, 0, c.source);
        f.desc.skipLength = c.skip;
        EXPECT_EQ(send(q, f), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(q->count, 0u);
        EXPECT_EQ(q->writeIndex, 0u);
    }
    TestFrame& shortElements = frame({kHeader, 20});
    shortElements.desc.frameLength = 40;  // more than the elements hold
    EXPECT_EQ(send(q, shortElements), STATUS_UNSUCCESSFUL);
    TestFrame& badCommand = frame({kHeader, 20});
    badCommand.desc.txCommandLength = 129;
    EXPECT_EQ(send(q, badCommand), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(q->count, 0u);
    // Copy asked for, too long, a scatter-gather list at hand: mapped.
    TestFrame& big = frame({kHeader, 2100, 2000}, 1);
    ASSERT_EQ(send(q, big), STATUS_SUCCESS);
    ASSERT_TRUE(run_until_done(1));
    EXPECT_EQ(adapter().frame_log().back().buffers.size(), 3u);
    EXPECT_EQ(adapter().frame_log().back().frame, big.bytes);
    EXPECT_EQ(adapter().dma_faults(), 0u);
}

// Frames fail in the report where the model is told to, and a withheld
// report leaves the frame pending until a flush completes it marked.
TEST_F(TxFrameTest, FailedAndWithheldReports) {
    start(dev::Family::VLN84);
    TFD_QUEUE* q = mgr_->queues[0];
    adapter().set_tx_status(0x83);
    ASSERT_EQ(send(q, frame({30, 10})), STATUS_SUCCESS);
    ASSERT_TRUE(run_until_done(1));
    EXPECT_EQ(le32(translated(g_done[0]).data() + 24) & 0xFF, 0x83u);
    adapter().set_withhold_responses(true);
    ASSERT_EQ(send(q, frame({30, 10})), STATUS_SUCCESS);
    sim::advance(20);
    EXPECT_EQ(g_done.size(), 1u);
    EXPECT_EQ(q->count, 1u);
    ASSERT_EQ(tfdQueueFlush(q, reinterpret_cast<PVOID>(0x99)), STATUS_SUCCESS);
    ASSERT_EQ(g_done.size(), 2u);
    EXPECT_EQ(g_done[1].flags, HOST_CMD_FLAG_FLUSHED);
    EXPECT_EQ(g_done[1].flow, reinterpret_cast<PVOID>(0x99));
}

// The receive stop: DMA configuration cleared, then the wait ends as soon as
// the receive DMA reports idle through the driver's own register reads.
TEST_F(TxFrameTest, ReceiveStopClearsTheConfigurationAndWaitsForIdle) {
    struct Case {
        dev::Family family;
        uint32_t config, status;
    } cases[] = {{dev::Family::TVK, 0x1C00, 0x1C44}, {dev::Family::QNL, 0xC00, 0xCC4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(dev::family_info(c.family).name);
        start(c.family);
        ASSERT_NE(adapter().reg(c.config), 0u);
        EXPECT_EQ(nalDirectReadReg(tesk_->nal, c.status) & (1u << 24), 0u);  // running
        const uint64_t t0 = sim::now();
        rfdQueueStop(tesk_->rfdQueue);
        EXPECT_EQ(adapter().reg(c.config), 0u);
        EXPECT_LT(sim::now() - t0, 1000u);  // well under the 1000 us limit
        EXPECT_NE(nalDirectReadReg(tesk_->nal, c.status) & (1u << 24), 0u);
        EXPECT_EQ(adapter().mac_access_violations(), 0u);
        halt();
    }
}

// The scheduler serves a queue only once its configuration activated it
// (wide and narrow layouts): until then a frame, or a command on the command
// queue, waits in its ring.
TEST_F(TxFrameTest, AQueueTheSchedulerDoesNotRunHoldsItsFrames) {
    for (dev::Family family : {dev::Family::TVK, dev::Family::VLN84}) {
        SCOPED_TRACE(dev::family_info(family).name);
        g_done.clear();
        start(family);
        TX_QUEUE_CONFIG inactive{0xFFFF, 64, 64, 0, 1, 0, 0, 0};
        ASSERT_EQ(tfdQueueMgrConfig(mgr_, 1, &inactive), STATUS_SUCCESS);
        ASSERT_EQ(send(mgr_->queues[1], frame({24, 40})), STATUS_SUCCESS);
        sim::run_until_idle(50);
        EXPECT_TRUE(adapter().frame_log().empty());
        EXPECT_TRUE(g_done.empty());
        TX_QUEUE_CONFIG active = inactive;
        active.active = 1;
        ASSERT_EQ(tfdQueueMgrConfig(mgr_, 1, &active), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_done(1));
        EXPECT_EQ(adapter().frame_log().size(), 1u);
        // The command queue alike: stopped, a command waits.
        const ULONG commands = adapter().command_queue();
        TX_QUEUE_CONFIG stopped{0xFFFF, 0, 64, 0, static_cast<UCHAR>(family == dev::Family::TVK ? 4 : 7), 0, 0, 0};
        ASSERT_EQ(tfdQueueMgrConfig(mgr_, commands, &stopped), STATUS_SUCCESS);
        const size_t before = adapter().command_log().size();
        std::vector<UCHAR> qos(36, 0);
        static int flow;
        HOST_CMD cmd{static_cast<UCHAR>(0x13), static_cast<USHORT>(qos.size()), qos.data(), 0, &flow};  // HC_QOS_PARAMS
        ASSERT_EQ(tfdQueueSendCommand(mgr_, mgr_->queues[commands], &cmd, nullptr, nullptr), STATUS_SUCCESS);
        sim::run_until_idle(50);
        EXPECT_EQ(adapter().command_log().size(), before);
        stopped.active = 1;
        ASSERT_EQ(tfdQueueMgrConfig(mgr_, commands, &stopped), STATUS_SUCCESS);
        sim::run_until_idle(50);
        EXPECT_EQ(adapter().command_log().size(), before + 1);
        halt();
    }
}

// A frame holds the medium for its attempts' air time before its report:
// one attempt without an acknowledgement asked for; with one asked for and
// a receiver that never answers, the first try and every retry the command
// allows, each waiting out the acknowledgement time-out, then given up.
TEST_F(TxFrameTest, AFrameIsOnTheAirForTheTimeItsAttemptsTake) {
    start(dev::Family::VLN84);
    const dev::PhyMedium medium;  // no RXON: 2.4 GHz, long slot and preamble
    const dev::PhyRate sixMbps = *dev::phy_rate(0x0D, false);
    const size_t psdu = 24 + 40 + dev::kFcsBytes;
    ASSERT_EQ(send(mgr_->queues[1], frame({24, 40})), STATUS_SUCCESS);
    ASSERT_TRUE(run_until_done(1));
    const uint32_t once = dev::attempt_us(sixMbps, psdu, medium, dev::AckOutcome::None);
    EXPECT_EQ(adapter().frame_log()[0].air_time, once);
    EXPECT_GE(g_done[0].time - adapter().frame_log()[0].time, 10ull * once);
    EXPECT_EQ(le32(g_done[0].report.data() + 32), 1u);  // sent

    adapter().set_silent({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    txFlags_ = 0x8;  // acknowledgement expected
    retryLimit_ = 3;
    ASSERT_EQ(send(mgr_->queues[1], frame({24, 40})), STATUS_SUCCESS);
    ASSERT_TRUE(run_until_done(2));
    const auto& given = adapter().frame_log()[1];
    EXPECT_EQ(given.retries, 3);
    EXPECT_EQ(given.air_time, 4 * dev::attempt_us(sixMbps, psdu, medium, dev::AckOutcome::Missing));
    EXPECT_GE(g_done[1].time - given.time, 10ull * given.air_time);
    EXPECT_EQ(g_done[1].report[3], 3);                   // retries
    EXPECT_EQ(le32(g_done[1].report.data() + 32), 0x83u);  // given up
    const auto& air = adapter().transmissions();
    ASSERT_EQ(air.size(), 5u);
    for (size_t i = 1; i < air.size(); ++i) {
        EXPECT_EQ(air[i].attempt, i - 1);
        EXPECT_EQ(air[i].frame[1] & 0x08, i == 1 ? 0 : 0x08);  // the retry bit
        EXPECT_GT(air[i].time, air[i - 1].time);
    }
}

// A command asking for RTS: the RTS to the receiver, its CTS after SIFS,
// the frame after another SIFS, each with the Duration that reserves the
// rest of the exchange; the exchange is part of the frame's air time.
TEST_F(TxFrameTest, AnRtsAnsweredByCtsGoesBeforeTheFrame) {
    start(dev::Family::VLN84);
    const dev::PhyMedium m;  // no RXON: 2.4 GHz, long slot, no basic rates
    const dev::PhyRate sixMbps = *dev::phy_rate(0x0D, false);
    const size_t psdu = 24 + 40 + dev::kFcsBytes;
    txFlags_ = 0x2 | 0x8;
    ASSERT_EQ(send(mgr_->queues[1], frame({24, 40})), STATUS_SUCCESS);
    ASSERT_TRUE(run_until_done(1));
    const auto& air = adapter().transmissions();
    ASSERT_EQ(air.size(), 3u);
    const std::vector<uint8_t>& data = air[2].frame;
    const uint16_t nav = dev::protection_duration_us(dev::Protection::Rts, sixMbps, psdu, m, true);
    const uint32_t rtsUs = dev::ppdu_us(sixMbps, dev::kRtsBytes, m), ctsUs = dev::ppdu_us(sixMbps, dev::kCtsBytes, m);
    const std::vector<uint8_t> rts(air[0].frame), cts(air[1].frame);
    ASSERT_EQ(rts.size(), 16u);
    EXPECT_EQ(rts[0], 0xB4);
    EXPECT_EQ(rts[2] | rts[3] << 8, nav);
    EXPECT_TRUE(std::equal(rts.begin() + 4, rts.end(), data.begin() + 4));  // receiver, transmitter
    EXPECT_TRUE(air[0].control && !air[0].from_peer);
    ASSERT_EQ(cts.size(), 10u);
    EXPECT_EQ(cts[0], 0xC4);
    EXPECT_EQ(cts[2] | cts[3] << 8, nav - 10 - ctsUs);
    EXPECT_TRUE(std::equal(cts.begin() + 4, cts.end(), data.begin() + 10));  // back to the sender
    EXPECT_TRUE(air[1].control && air[1].from_peer);
    EXPECT_FALSE(air[2].control);
    EXPECT_EQ(air[1].time - air[0].time, 10ull * (rtsUs + 10));
    EXPECT_EQ(air[2].time - air[1].time, 10ull * (ctsUs + 10));
    const uint32_t lead = dev::lead_in_us(dev::Protection::Rts, sixMbps, m);
    EXPECT_EQ(lead, 50 + rtsUs + 10 + ctsUs + 10);
    EXPECT_EQ(adapter().frame_log()[0].air_time,
              lead - 50 + dev::attempt_us(sixMbps, psdu, m, dev::AckOutcome::Acked));
    EXPECT_EQ(g_done[0].report[2], 0);  // no RTS failure
    EXPECT_EQ(le32(g_done[0].report.data() + 32), 1u);
}

// A receiver that answers nothing: the RTS goes once and as often as the RTS
// retry limit allows, alone, each waiting out the CTS time-out; the frame
// never goes and fails (0x82) with its RTS failures beside no data retry,
// where each family's response carries them. A CTS-to-self awaits nothing:
// it goes before every attempt of the frame, which then meets the silence.
TEST_F(TxFrameTest, ASilentReceiverLeavesTheRtsUnanswered) {
    struct Case {
        dev::Family family;
        size_t rtsFailures, retries, status;  // wire offsets
    } cases[] = {{dev::Family::VLN84, 2, 3, 32}, {dev::Family::TVK, 2, 3, 20}, {dev::Family::QNL, 0, 1, 8}};
    const dev::PhyMedium m;
    const dev::PhyRate sixMbps = *dev::phy_rate(0x0D, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.family));
        g_done.clear();
        start(c.family);
        adapter().set_silent({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
        txFlags_ = 0x2 | 0x8;
        rtsLimit_ = 2;
        retryLimit_ = 5;
        ASSERT_EQ(send(mgr_->queues[1], frame({24, 40})), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_done(1));
        const auto& air = adapter().transmissions();
        ASSERT_EQ(air.size(), 3u);
        for (const auto& a : air) EXPECT_EQ(a.frame[0], 0xB4);
        EXPECT_EQ(air[1].time - air[0].time, 10ull * dev::unanswered_rts_us(sixMbps, m));
        EXPECT_EQ(adapter().frame_log()[0].air_time, 3 * dev::unanswered_rts_us(sixMbps, m));
        EXPECT_EQ(g_done[0].report[c.rtsFailures], 3);
        EXPECT_EQ(g_done[0].report[c.retries], 0);
        EXPECT_EQ(le32(g_done[0].report.data() + c.status), 0x82u);
        halt();
    }

    g_done.clear();
    start(dev::Family::VLN84);
    adapter().set_silent({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    txFlags_ = 0x4 | 0x8;
    retryLimit_ = 1;
    ASSERT_EQ(send(mgr_->queues[1], frame({24, 40})), STATUS_SUCCESS);
    ASSERT_TRUE(run_until_done(1));
    const auto& air = adapter().transmissions();
    ASSERT_EQ(air.size(), 4u);
    const size_t psdu = 24 + 40 + dev::kFcsBytes;
    for (size_t i : {0u, 2u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(air[i].frame.size(), 10u);
        EXPECT_EQ(air[i].frame[0], 0xC4);
        EXPECT_TRUE(std::equal(air[i].frame.begin() + 4, air[i].frame.end(), air[1].frame.begin() + 10));  // itself
        EXPECT_EQ(air[i].frame[2] | air[i].frame[3] << 8,
                  dev::protection_duration_us(dev::Protection::CtsToSelf, sixMbps, psdu, m, true));
        EXPECT_FALSE(air[i].from_peer);
        EXPECT_EQ(air[i + 1].time - air[i].time, 10ull * (dev::ppdu_us(sixMbps, dev::kCtsBytes, m) + 10));
    }
    EXPECT_EQ(air[3].frame[1] & 0x08, 0x08);  // the retry
    EXPECT_EQ(g_done[0].report[3], 1);
    EXPECT_EQ(le32(g_done[0].report.data() + 32), 0x83u);
}

// What the firmware refuses (the refused flag in the report, nothing on the
// air): a station it does not hold, a frame length unlike the bytes
// fetched, the station's link-quality rate asked for without its table.
// With a table, the frame goes at the table's first rate.
TEST_F(TxFrameTest, TheFirmwareRefusesFramesItCannotSend) {
    struct Case {
        const char* what;
        UCHAR station;
        ULONG flags;
        int lengthError;
        bool refused;
    } cases[] = {
        {"a station it holds", kStation, 0, 0, false},
        {"an unknown station", 9, 0, 0, true},
        {"one byte short", kStation, 0, -1, true},
        {"one byte too many", kStation, 0, +1, true},
        {"link-quality rate without a table", kStation, 0x10, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_done.clear();
        start(dev::Family::VLN84);
        station_ = c.station;
        txFlags_ = c.flags;
        TestFrame& f = frame({24, 40});
        const USHORT length = static_cast<USHORT>(f.desc.txCommand[0] | f.desc.txCommand[1] << 8);
        f.desc.txCommand[0] = static_cast<UCHAR>(length + c.lengthError);
        ASSERT_EQ(send(mgr_->queues[1], f), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_done(1));
        EXPECT_EQ((g_done[0].flags & 0x40) != 0, c.refused);
        EXPECT_EQ(adapter().transmissions().empty(), c.refused);
        halt();
    }
    start(dev::Family::VLN84);
    std::vector<UCHAR> table(LINK_QUALITY_CMD_SIZE, 0);
    table[0] = kStation;
    for (ULONG i = 0; i < LINK_QUALITY_RATES; ++i) table[20 + 4 * i] = i == 0 ? 0x03 : 0x0D;  // 54, then 6
    table[21] = 0x40;  // antenna A
    static int flow;
    HOST_CMD cmd{static_cast<UCHAR>(HC_LINK_QUALITY), static_cast<USHORT>(table.size()), table.data(), 0, &flow};
    ASSERT_EQ(tfdQueueSendCommand(mgr_, mgr_->queues[adapter().command_queue()], &cmd, nullptr, nullptr),
              STATUS_SUCCESS);
    txFlags_ = 0x10;
    g_done.clear();
    ASSERT_EQ(send(mgr_->queues[1], frame({24, 40})), STATUS_SUCCESS);
    ASSERT_TRUE(run_until_done(1));
    EXPECT_EQ(g_done[0].flags & 0x40, 0);
    ASSERT_EQ(adapter().transmissions().size(), 1u);
    EXPECT_EQ(adapter().transmissions()[0].rate_500k, 108);  // not the command's 6 Mbit/s
}

// TX flag 0x2000: the firmware numbers each MSDU; a fragment after the first
// keeps its MSDU's number and its own fragment number.
TEST_F(TxFrameTest, TheFirmwareNumbersMsdusAndFragmentsKeepTheirs) {
    start(dev::Family::VLN84);
    txFlags_ = 0x2000;
    const ULONG sequenceAt = fixedCommand() + 22;
    std::vector<uint16_t> fragments = {0, 0, 1, 2, 0};  // MSDU 1; MSDU 2 in three fragments; MSDU 3
    for (uint16_t fragment : fragments) {
        TestFrame& f = frame({24, 40});
        f.desc.txCommand[sequenceAt] = static_cast<UCHAR>(0x70 | fragment);  // the driver's number: 7
        ASSERT_EQ(send(mgr_->queues[1], f), STATUS_SUCCESS);
    }
    ASSERT_TRUE(run_until_done(fragments.size()));
    std::vector<uint16_t> sent;
    for (const auto& a : adapter().transmissions()) sent.push_back(static_cast<uint16_t>(a.frame[22] | a.frame[23] << 8));
    ASSERT_EQ(sent.size(), fragments.size());
    const uint16_t first = sent[0] >> 4;
    EXPECT_EQ(sent, (std::vector<uint16_t>{static_cast<uint16_t>(first << 4), static_cast<uint16_t>((first + 1) << 4),
                                           static_cast<uint16_t>((first + 1) << 4 | 1),
                                           static_cast<uint16_t>((first + 1) << 4 | 2),
                                           static_cast<uint16_t>((first + 2) << 4)}));
}

}  // namespace
