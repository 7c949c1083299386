// The receive ring as the adapter fills it: each input is the content of one
// closed 8-KB receive buffer, walked by the NIC layer's DPC on a running
// adapter whose command queue, plain data queue and aggregating data queue
// hold unanswered entries. Responses, transmit reports (single and
// aggregated), block-ack sequence notifications, the alive and everything
// else the walk hands on are dispatched from it, through the lower MAC's
// callbacks (the system and receive services and the stand-ins of the others). Afterwards every queue is
// flushed and allocations of the walk must be gone; an input that stopped
// the firmware (bad alive) is followed by a reset.
#include <memory>
#include <vector>

#include "device/adapter.h"
#include "device/nvm_image.h"
#include "fuzz/fuzz_support.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "sim/sim.h"
#include "tesk/mhiff.h"
#include "tesk/nicstate.h"
#include "tesk/teskrun.h"

namespace {

constexpr ULONG kPlainQueue = 2;
constexpr ULONG kAggregatingQueue = 1;
constexpr size_t kFrames = 3;
constexpr ULONG kOrdSetupComplete = 1458;  // set by the system service when its setup is done

void OnDone(PVOID, const HOST_CMD_HDR*, TFD_CMD_SLOT_WORDS*) {}

struct Frame {
    UCHAR bytes[40] = {0x08, 0x01};
    TX_FRAME_BUFFER buffer{};
    TX_FRAME_DESC desc{};
};

struct Nic {
    std::unique_ptr<dev::Adapter> adapter;
    TESK_CONTEXT* tesk = nullptr;
    MDC_CONTEXT collector{};
    ADAPTER_CONTEXT context{};
    Frame frames[2][kFrames];
    int flow = 0;
    size_t baseline = 0;  // driver allocations with the NIC layer up

    Nic() {
        fuzz::machine();
        const dev::Config config{};  // a Velnor family
        adapter = std::make_unique<dev::Adapter>(config);
        adapter->plug(sim::test_adapter_handle());
        // The lower MAC's system service reads the factory NVM at start.
        dev::program_nvm(*adapter, dev::build_nvm_image(config.family), dev::build_nvm_second_image(config.family));
        start();
    }

    void start() {
        NDIS_HANDLE h = sim::test_adapter_handle();
        NDIS_CONFIGURATION_OBJECT o{};
        o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                    NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
        o.NdisHandle = h;
        NDIS_HANDLE config = nullptr;
        NdisOpenConfigurationEx(&o, &config);
        context.adapterHandle = h;
        context.configurationHandle = config;
        context.upperMac = nullptr;  // no upper MAC: the up-calls do nothing
        if (mmacAlMpInitialize(&collector, &context, config, adapter->resources()) != STATUS_SUCCESS)
            std::abort();
        tesk = context.tesk;
        adapter->set_withhold_responses(false);
        // The system service starts the firmware and sets up the services;
        // then the first commands' answers and its posted events settle.
        MIB_ORD_TBL* ordinals = fpGetMib(context.lowerMac)->ordTbl;
        auto up = [&] {
            ULONG done = 0;
            return mibOrdTblGet(ordinals, kOrdSetupComplete, &done) == STATUS_SUCCESS && done == 1;
        };
        if (!sim::run_until(up, 2000) || !nicIsActive(tesk)) std::abort();
        sim::advance_us(10000);
        for (ULONG q : {kPlainQueue, kAggregatingQueue}) {
            TX_QUEUE_CONFIG c{0, 64, 64, 0x11, 1, 1, 1, static_cast<UCHAR>(q == kAggregatingQueue)};
            if (teskQueueConfig(tesk, q, &c) != STATUS_SUCCESS) std::abort();
        }
        // The adapter fetches but never answers: the input does.
        adapter->set_withhold_responses(true);
        baseline = fuzz::in_use();
    }

    // The firmware stopped (a bad alive): reset it as the lower MAC would. The
    // error dumps it kept stay until halt, so the baseline moves with them.
    void restart() {
        adapter->set_withhold_responses(false);
        if (teskNicConfig(tesk, NIC_CFG_D0, 0) != STATUS_SUCCESS || !nicIsActive(tesk)) std::abort();
        sim::advance_us(10000);  // the system service's answer to the new alive settles
        adapter->set_withhold_responses(true);
        baseline = fuzz::in_use();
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
                f.buffer.data = f.bytes;
                f.buffer.kind = TX_FRAME_BUFFER_FLAT;
                f.desc.buffer = &f.buffer;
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Nic nic;
    if (size == 0 || size > RFD_BUFFER_BYTES) return 0;
    nic.queue_entries();
    nic.adapter->send_raw(std::vector<uint8_t>(data, data + size));
    sim::advance_us(100);  // the interrupt, the DPC and its walk
    nic.flush();
    if (!nicIsActive(nic.tesk)) {
        nic.restart();
        return 0;
    }
    // Lookaside lists keep what they once took from the pool: blocks in use count.
    const size_t now = fuzz::in_use();
    if (now > nic.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", nic.baseline, now);
        std::abort();
    }
    nic.baseline = now;
    return 0;
}
