// The receive ring as the adapter fills it: each input is the content of one
// closed 8-KB receive buffer, walked by the NIC layer's DPC on a running
// adapter whose command queue, plain data queue and aggregating data queue
// hold unanswered entries. Responses, transmit reports (single and
// aggregated), block-ack sequence notifications, the alive and everything
// else the walk hands on are dispatched from it, through the lower MAC's
// callbacks (the system and receive services and the stand-ins of the others). Afterwards every queue is
// flushed and allocations of the walk must be gone (what the driver keeps by
// design aside); an input that stopped
// the firmware (bad alive) is followed by a reset. An input that begins with
// "CI" carries in its next two bytes a closed index the status page then
// claims (a corrupt one, most likely), walked again before a reset puts ring
// and adapter back in step (the first kCorruptWalks such inputs of a run: each
// reset loads the firmware again). After each input every buffer must be in
// the ring exactly once: none lent twice, none lost; and no walk went past
// the write pointer the adapter was given (no packet delivered twice).
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "device/adapter.h"
#include "common/fp/eventmap.h"
#include "fuzz/fuzz_support.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "nicstart.h"
#include "sim/machine.h"
#include "sim/sim.h"
#include "tesk/mhiff.h"
#include "tesk/nicstate.h"
#include "tesk/rfdqueue.h"
#include "tesk/teskrun.h"

namespace {

constexpr ULONG kPlainQueue = 2;
constexpr ULONG kAggregatingQueue = 1;
constexpr size_t kFrames = 3;

void OnDone(PVOID, const HOST_CMD_HDR*, TFD_CMD_SLOT_WORDS*) {}

// Blocks the driver keeps by design past an input: the copies of timed events
// waiting for their time (a critical temperature arms the CT-kill exit for
// seconds later), and freed blocks a lookaside list keeps for reuse.
size_t kept(FLOW_PROCESSOR* fp) {
    size_t n = 0;
    for (const void* l : sim::detail::machine().lookaside_lists)
        n += QueryDepthSList(&static_cast<NPAGED_LOOKASIDE_LIST*>(const_cast<void*>(l))->ListHead);
    return n + fuzz::pending_timed_events(fp);
}

struct Frame {
    UCHAR bytes[40] = {0x08, 0x01};
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST packet{};
    TX_FRAME_NODE node{};
    TX_FRAME_DESC desc{};
};

struct Nic {
    std::unique_ptr<dev::Adapter> adapter;
    TESK_CONTEXT* tesk = nullptr;
    MDC_CONTEXT collector{};
    ADAPTER_CONTEXT context{};
    Frame frames[2][kFrames];
    int flow = 0;
    size_t baseline = 0;  // driver allocations in use with the NIC layer up

    size_t in_use() { return fuzz::outstanding() - kept(context.lowerMac); }

    Nic() {
        fuzz::machine();
        const dev::Config config{};  // a Velnor family
        adapter = std::make_unique<dev::Adapter>(config);
        adapter->plug(sim::test_adapter_handle());
        nicstart::program_factory_nvm(*adapter);
        start();
    }

    void start() {
        NDIS_HANDLE h = sim::test_adapter_handle();
        NDIS_HANDLE config = nullptr;
        nicstart::open_configuration(h, &config);
        context.upperMac = nullptr;  // no upper MAC: the up-calls do nothing
        if (nicstart::initialize(collector, context, h, config, *adapter) != STATUS_SUCCESS) std::abort();
        tesk = context.tesk;
        adapter->set_withhold_responses(false);
        // The system service starts the firmware and sets up the services;
        // then the first commands' answers and its posted events settle.
        if (!nicstart::run_until_setup_complete(context.lowerMac) || !nicIsActive(tesk)) std::abort();
        sim::advance_us(10000);
        for (ULONG q : {kPlainQueue, kAggregatingQueue}) {
            TX_QUEUE_CONFIG c{0, 64, 64, 0x11, 1, 1, 1, static_cast<UCHAR>(q == kAggregatingQueue)};
            if (teskQueueConfig(tesk, q, &c) != STATUS_SUCCESS) std::abort();
        }
        // The adapter fetches but never answers: the input does.
        adapter->set_withhold_responses(true);
        baseline = in_use();
    }

    // The firmware stopped (a bad alive): reset it as the lower MAC would. The
    // error dumps it kept stay until halt, so the baseline moves with them.
    void restart() {
        adapter->set_withhold_responses(false);
        if (teskNicConfig(tesk, NIC_CFG_D0, 0) != STATUS_SUCCESS || !nicIsActive(tesk)) std::abort();
        sim::advance_us(10000);  // the system service's answer to the new alive settles
        adapter->set_withhold_responses(true);
        baseline = in_use();
    }

    void queue_entries() {
        // An alive in an earlier input reset the scheduler: the queues are
        // configured again, keeping their ring positions.
        for (ULONG q : {kPlainQueue, kAggregatingQueue}) {
            TX_QUEUE_CONFIG c{0xFFFF, 64, 64, 0x11, 1, 1, 1, static_cast<UCHAR>(q == kAggregatingQueue)};
            teskQueueConfig(tesk, q, &c);
        }
        adapter->clear_logs();
        for (int q = 0; q < 2; ++q) {
            for (Frame& f : frames[q]) {
                f = Frame{};
                f.desc.txCommandLength = 56;
                f.mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, f.bytes, f.bytes, sizeof f.bytes, 0};
                f.nb.CurrentMdl = f.nb.MdlChain = &f.mdl;
                f.nb.DataLength = sizeof f.bytes;
                f.packet.FirstNetBuffer = &f.nb;
                f.node.packet = &f.packet;
                f.desc.node = &f.node;
                f.desc.flow = &flow;
                f.desc.frameLength = sizeof f.bytes;
                f.desc.byteCount = sizeof f.bytes;
                f.desc.copy = 1;
                f.desc.pushWritePointer = 1;
                teskSendFragment(tesk, q == 0 ? kPlainQueue : kAggregatingQueue, &f.desc, nullptr, OnDone);
            }
        }
        const UCHAR payload[4] = {1, 2, 3, 4};
        HOST_CMD cmd{0x10, sizeof payload, payload, 0, &flow};
        teskSendCommand(tesk, &cmd, nullptr, OnDone);
        sim::advance_us(50);  // fetched, unanswered
    }

    void flush() {
        for (ULONG q = 0; q < tesk->config.numTxQueues; ++q) teskQueueFlush(tesk, q);
    }

    // The receive stand-in gives every packet back at once, so every buffer
    // is in the ring again, once, and none is still in use.
    void check_ring() const {
        const RFD_QUEUE* q = tesk->rfdQueue;
        const ULONG buffers = q->capacity - 2;
        std::set<const RFD_BUFFER*> seen;
        for (ULONG i = 0; i < q->count; ++i) {
            const RFD_BUFFER* b = q->entries[(q->readIndex + i) % q->capacity];
            if (b < q->records || b >= q->records + buffers || b->use != 0 || !seen.insert(b).second) {
                std::fprintf(stderr, "ring entry %u: buffer %p lent twice, in use or not the ring's\n", i,
                             static_cast<const void*>(b));
                std::abort();
            }
        }
        if (q->count != buffers) {
            std::fprintf(stderr, "%u of the ring's %u buffers are back\n", q->count, buffers);
            std::abort();
        }
    }
};

constexpr char kClosedIndexMark[2] = {'C', 'I'};
constexpr unsigned kCorruptWalks = 500;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Nic nic;
    if (size == 0 || size > RFD_BUFFER_BYTES) return 0;
    static unsigned corruptWalks = 0;
    const bool corrupt = size >= 4 && std::memcmp(data, kClosedIndexMark, sizeof kClosedIndexMark) == 0 &&
                         corruptWalks++ < kCorruptWalks;
    nic.queue_entries();
    nic.adapter->send_raw(std::vector<uint8_t>(data, data + size));
    sim::advance_us(100);  // the interrupt, the DPC and its walk
    if (corrupt) {
        RFD_QUEUE* q = nic.tesk->rfdQueue;
        // The walk may go no further than the write pointer the adapter was
        // given: anything past it is a buffer walked before, its packets
        // delivered a second time.
        const ULONG before = q->readIndex;
        const ULONG told = nic.adapter->reg(0x1BC8) % q->capacity;
        static_cast<volatile ULONG*>(q->statusPage.alignedVirtualAddress)[0] = data[2] | data[3] << 8;
        rfdQueueProcessFragments(q, nic.tesk, -1, true, nullptr, nullptr);
        if ((q->readIndex + q->capacity - before) % q->capacity > (told + q->capacity - before) % q->capacity) {
            std::fprintf(stderr, "walked from %u to %u past the write pointer %u: packets delivered twice\n",
                         before, q->readIndex, told);
            std::abort();
        }
    }
    nic.flush();
    if (!nicIsActive(nic.tesk) || corrupt) {
        if (nicIsActive(nic.tesk)) nic.check_ring();
        nic.restart();
        nic.check_ring();
        return 0;
    }
    nic.check_ring();
    if (nic.in_use() != nic.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", nic.baseline, nic.in_use());
        std::abort();
    }
    return 0;
}
