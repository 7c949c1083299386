// The receive path of the whole driver, loaded by the NDIS 6 host on a Velnor
// adapter and associated to an AP: one QoS MPDU from its 0xC3 notification in
// the ring to NdisMIndicateReceiveNetBufferLists (both MAC layers'
// receive services), and one indicated list from MiniportReturnNetBufferLists
// to its buffer back in the ring. Manual time covers the driver's work only:
// the adapter model's DMA and the simulated NDIS's records stay outside. Once
// warm, a pool allocation inside the measured work aborts the benchmark (the
// lookaside lists serve the descriptors and flow memory); what timers and
// statuses allocate between the MPDUs is not counted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/miblock.h"
#include "common/mib/mibstatbl.h"
#include "common/mib/mibvaltbl.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "baseline.h"
#include "bench_machine.h"
#include "heap_count.h"
#include "device/adapter.h"
#include "device/nvm_image.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacconnection/mcnct.h"
#include "mmac/mmachap/mmachap.h"
#include "yrn_link.h"
#include "engine/engine.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmachighdensity/mhd.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmacnmpr/mnmpr.h"
#include "sim/datapath.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/rx_host.h"
#include "tesk/rfdqueue.h"
#include "tesk/tesk.h"

namespace {

using benchmachine::Clock;

struct World;
World& world();

struct World {
    std::unique_ptr<dev::Adapter> adapter;
    host::Ndis6Host host;
    ADAPTER_CONTEXT* context = nullptr;
    beacon::Spec spec;
    std::vector<uint8_t> frame;
    Clock::time_point intake, indicated, returnStart, returnEnd;
    // The next sequence number of each TID: every benchmark goes on from
    // where the last one on its TID stopped, in any order, repeated.
    uint16_t next[16] = {};
    // Pool allocations inside the measured spans (the device's and the
    // timers' work between MPDUs is not the receive path's).
    uint64_t spanStart = 0, spanAllocations = 0;
    // Heap allocations of the whole program inside the same spans.
    uint64_t spanHeapStart = 0, spanHeap = 0;

    World() {
        sim::reset();
        sim::set_miniport_host(&host);
        adapter = rxhost::plug(dev::Family::VLN84);
        // Clock sync allowed (off until its OID turns it on).
        sim::registry_set_integer(sim::test_adapter_handle(), "EnableNmprClkSyn", 1);
        context = rxhost::start(host, *adapter);
        if (context == nullptr) std::abort();
        join();
        // The receive callback and the indication, timed.
        context->tesk->callbacks.rxCallback = [](PVOID fp, TESK_RX_RECORD* r) {
            world().intake = Clock::now();
            world().spanStart = sim::pool_allocations();
            world().spanHeapStart = heapcount::allocations();
            mmacAlCbReceiveComplete(fp, r);
        };
        // The span ends as the indication reaches NDIS: the host's record of
        // the frame is its own work.
        sim::set_receive_entry([] {
            World& w = world();
            w.indicated = Clock::now();
            w.spanAllocations += sim::pool_allocations() - w.spanStart;
            w.spanHeap += heapcount::allocations() - w.spanHeapStart;
        });
        sim::set_receive_chooser([](const sim::ReceiveIndication&) { return sim::ReturnMode::OnDemand; });
        sim::set_receive_return(sim::ReturnMode::OnDemand, [](NET_BUFFER_LIST* l, ULONG flags) {
            World& w = world();
            w.returnStart = Clock::now();
            const uint64_t start = sim::pool_allocations(), heap = heapcount::allocations();
            w.host.characteristics().ReturnNetBufferListsHandler(w.host.adapter_context(), l, flags);
            w.returnEnd = Clock::now();
            w.spanAllocations += sim::pool_allocations() - start;
            w.spanHeap += heapcount::allocations() - heap;
        });
        std::vector<uint8_t> f(24, 0);
        f[0] = 0x88;
        f[1] = 0x02;
        std::memcpy(f.data() + 4, adapter->firmware().rxon->node.data(), 6);
        std::memcpy(f.data() + 10, spec.bssid.data(), 6);
        f[16] = 0x02;
        f.push_back(5);
        f.push_back(0);
        f.resize(f.size() + 1500, 0x5A);
        std::memcpy(f.data() + 26, "\xAA\xAA\x03\x00\x00\x00\x08\x00", 8);
        frame = f;
    }
    void join() {
        if (!rxhost::join(host, context, *adapter, spec) || !adapter->firmware().rxon) std::abort();
    }
    // Clock sync and the hidden-node tracking of the BSS, as the upper MAC asks for them.
    void tracking(bool on) {
        ULONG done = 0, needed = 0;
        NMPR_CLOCK_SYNC_STATUS clock{on ? 1u : 0u, 0};
        if (mmacAlMpSetInformation(context->lowerMac, OID_ZELVO_NMPR_CLOCK_SYNC_STATUS, &clock, sizeof clock, &done,
                                   &needed) != STATUS_SUCCESS)
            std::abort();
        HIDDEN_NODE_STATE hidden{};
        hidden.enable = on ? MHD_HIDDEN_NODE_ENABLE : 0;
        std::memcpy(hidden.bssid, spec.bssid.data(), 6);
        if (mmacAlMpSetInformation(context->lowerMac, OID_ZWLAN_HIDDEN_NODE_STATE, &hidden, sizeof hidden, &done,
                                   &needed) != STATUS_SUCCESS)
            std::abort();
        sim::advance_us(1000);
    }
    // The smart sniffer collecting on the link the MPDUs come by (the AP to
    // this station), for client 1, as its OID asks.
    void sniffing(bool on) {
        SNIFFER_LINK_REQUEST q{1, {}, {}};
        std::memcpy(q.addressA, adapter->firmware().rxon->node.data(), 6);
        std::memcpy(q.addressB, spec.bssid.data(), 6);
        ULONG done = 0, needed = 0;
        if (mmacAlMpSetInformation(context->lowerMac, on ? OID_ZWLAN_SNIFFER_STATS_START : OID_ZWLAN_SNIFFER_STATS_STOP,
                                   &q, sizeof q, &done, &needed) != STATUS_SUCCESS)
            std::abort();
        sim::advance_us(1000);
    }
    // The AP's beacon heard every 100 ms of the machine's time, outside the
    // measured spans: without it the link ends after a few missed beacons,
    // and a benchmark run late, or repeated, would find no link.
    uint64_t beaconMs = 0;
    void keepLink() {
        if (sim::now_ms() - beaconMs < 100) return;
        rxhost::hear(host, *adapter, beacon::frame(spec), static_cast<uint8_t>(spec.channel));
        beaconMs = sim::now_ms();
    }
    // One MPDU of the TID's next sequence number through the ring to the OS (indicated, kept).
    void receive(uint8_t tid = 5) {
        keepLink();
        const uint16_t sequence = next[tid]++ & 0xFFF;
        frame[24] = tid;
        frame[22] = static_cast<uint8_t>(sequence << 4);
        frame[23] = static_cast<uint8_t>(sequence >> 4);
        dev::Adapter::AirRx rx;
        rx.frame = frame;
        rx.channel = spec.channel;
        if (!adapter->air_receive(rx)) std::abort();
        const size_t before = sim::receives_outstanding();
        sim::advance_us(5);
        if (sim::receives_outstanding() != before + 1) {
            std::fprintf(stderr, "TID %u sequence %u not indicated at %llu ms\n", tid, sequence,
                         static_cast<unsigned long long>(sim::now_ms()));
            std::abort();
        }
    }
};

World& world() {
    static World w;
    return w;
}

// A pool allocation inside a measured span aborts once warm (the lookaside
// lists serve the descriptors and flow memory). Given the benchmark's state,
// the heap allocations per iteration are counted: inside the spans
// ("heap_allocs_span") and in the whole iteration, the model's and the
// host's work included ("heap_allocs").
struct NoSpanAllocation {
    const char* what;
    benchmark::State* state = nullptr;
    uint64_t before = world().spanAllocations;
    uint64_t heapSpan = world().spanHeap, heap = heapcount::allocations();
    explicit NoSpanAllocation(const char* path) : what(path) {}
    NoSpanAllocation(const char* path, benchmark::State& s) : what(path), state(&s) {}
    ~NoSpanAllocation() {
        if (state != nullptr && state->iterations() != 0) {
            const auto n = static_cast<double>(state->iterations());
            state->counters["heap_allocs_span"] = static_cast<double>(world().spanHeap - heapSpan) / n;
            state->counters["heap_allocs"] = static_cast<double>(heapcount::allocations() - heap) / n;
        }
        if (world().spanAllocations == before) return;
        std::fprintf(stderr, "pool allocations on the %s: %llu\n", what,
                     static_cast<unsigned long long>(world().spanAllocations - before));
        std::abort();
    }
};

void warm(World& w) {
    for (int i = 0; i < 64; ++i) {
        w.receive();
        sim::return_received();
    }
}

// MPDUs to their indication, each timed, warm first and without an allocation.
void rxToIndication(benchmark::State& state, World& w, const char* path) {
    warm(w);
    NoSpanAllocation guard(path, state);
    for (auto _ : state) {
        w.receive();
        state.SetIterationTime(benchmachine::seconds(w.intake, w.indicated));
        state.PauseTiming();
        sim::return_received();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.frame.size()));
}

void BM_RxMpduToIndication(benchmark::State& state) {
    rxToIndication(state, world(), "receive path");
}
BENCHMARK(BM_RxMpduToIndication)->UseManualTime()->Iterations(baseline::runs(20000));

// The same with clock sync running and the hidden-node tracking of the BSS
// on (a data frame: no sample); within 1.05 times the run above.
void BM_RxMpduToIndicationClockSyncHiddenNode(benchmark::State& state) {
    World& w = world();
    w.tracking(true);
    rxToIndication(state, w, "receive path with clock sync and hidden node");
    w.tracking(false);
}
BENCHMARK(BM_RxMpduToIndicationClockSyncHiddenNode)->UseManualTime()->Iterations(baseline::runs(20000));

// The same while the smart sniffer collects on the MPDUs' link (each is
// counted on its way); within 1.1 times the first run.
void BM_RxMpduToIndicationSniffing(benchmark::State& state) {
    World& w = world();
    w.sniffing(true);
    rxToIndication(state, w, "receive path while the sniffer collects");
    // The MPDUs were counted on the link (B, the AP, to A, this station; the
    // counts since the sniffer's last report).
    const auto* lq = reinterpret_cast<LQ_MANAGER_CONTEXT*>(fpGetServiceByName(w.context->lowerMac, LQ_MANAGER_NAME));
    ULONG counted = 0;
    for (const SNIFFER_LINK& l : lq->smartSniffer->pool)
        if (l.inUse) counted += l.report.framesBA;
    if (counted == 0) std::abort();
    w.sniffing(false);
}
BENCHMARK(BM_RxMpduToIndicationSniffing)->UseManualTime()->Iterations(baseline::runs(20000));

// A PAN client's QoS MPDU of the same size to the PAN port, as the firmware
// delivers it on the second context: the PAN classification and the client's
// power-save parse (the client is awake, its Power Management bit clear) on
// the way. The soft access point is not built: its RXON and the client's
// record are put in the lower MAC's MIB as it would leave them.
struct PanClient {
    std::array<uint8_t, 6> pan{0x02, 0x57, 0x56, 0x0A, 0x0B, 0x0C};
    std::array<uint8_t, 6> client{0x02, 0xC1, 0x1E, 0x00, 0x00, 0x05};
    std::vector<uint8_t> notification;
    size_t sequenceAt = 0;
    uint16_t next = 0;  // the client's next sequence number

    explicit PanClient(World& w) {
        MIB* mib = fpGetMib(w.context->lowerMac);
        RXON_CMD rxon{};
        PVOID v = nullptr;
        MIB_LOCK_SET set{};
        set.ordVarLenTbl = mib->ordVarLenTbl;
        set.staTbl = mib->staTbl;
        imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, "bench");
        if (mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_RXON_SENT, &v) == STATUS_SUCCESS && v != nullptr)
            std::memcpy(&rxon, v, sizeof rxon);
        std::memcpy(rxon.bssid, pan.data(), 6);
        std::memcpy(rxon.nodeAddress, pan.data(), 6);
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, "bench");
        if (mibOrdVarLenTblSetLocked(mib, MIB_VORD_PAN_RXON_SENT, sizeof rxon, &rxon) != STATUS_SUCCESS) std::abort();
        imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, "bench");
        UCHAR isNew = 0, index = 0;
        PVOID record = nullptr, field = nullptr;
        if (mibStaTblAdd(mib->staTbl, client.data(), 0, 1, &isNew, &record, &index) != STATUS_SUCCESS ||
            mibStaTblGetFld(mib->staTbl, MIB_STA_FLD_MAIN, record, &field) != STATUS_SUCCESS)
            std::abort();
        auto* a = static_cast<ADD_STA_CMD*>(field);
        a->mode = ADD_STA_MODE_ADD;
        std::memcpy(a->address, client.data(), 6);
        a->stationId = index;
        a->stationFlags = STA_FLG_PAN;
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, "bench");
        // The client is awake.
        mibOrdTblSet(mib->ordTbl, MIB_ORD_PAN_PS_STA_MASK, 1u << index);
        // NTFY_RX_FRAME: the 60-byte head (channel, 2.4 GHz, rate), 4 bytes
        // of PHY data, the frame, the status word (intact, PAN context).
        std::vector<uint8_t> f(24, 0);
        f[0] = 0x88;
        f[1] = 0x01;  // ToDS
        std::memcpy(f.data() + 4, pan.data(), 6);
        std::memcpy(f.data() + 10, client.data(), 6);
        std::memcpy(f.data() + 16, pan.data(), 6);
        f.push_back(5);
        f.push_back(0);
        f.resize(f.size() + 1500, 0x5A);
        std::memcpy(f.data() + 26, "\xAA\xAA\x03\x00\x00\x00\x08\x00", 8);
        std::vector<uint8_t> n(60, 0);
        n[1] = 4;
        n[16] = 0x71;  // 2.4 GHz
        n[18] = static_cast<uint8_t>(w.spec.channel);
        n[28] = 10;
        n[52] = 3;
        n[56] = static_cast<uint8_t>(f.size());
        n[57] = static_cast<uint8_t>(f.size() >> 8);
        n.insert(n.end(), 4, 0xEE);
        sequenceAt = n.size() + 22;
        n.insert(n.end(), f.begin(), f.end());
        const uint32_t status = 0x3 | 2u << 22;
        for (int i = 0; i < 4; ++i) n.push_back(static_cast<uint8_t>(status >> (8 * i)));
        notification = n;
    }
    void receive(World& w) {
        w.keepLink();
        const uint16_t sequence = next++ & 0xFFF;
        notification[sequenceAt] = static_cast<uint8_t>(sequence << 4);
        notification[sequenceAt + 1] = static_cast<uint8_t>(sequence >> 4);
        const size_t before = sim::receives_outstanding();
        w.adapter->notify(NTFY_RX_FRAME, notification);
        sim::advance_us(5);
        if (sim::receives_outstanding() != before + 1) std::abort();
    }
};

void BM_RxPanMpduToIndication(benchmark::State& state) {
    World& w = world();
    static PanClient client(w);
    for (int i = 0; i < 64; ++i) {
        client.receive(w);
        sim::return_received();
    }
    NoSpanAllocation guard("PAN receive path");
    for (auto _ : state) {
        client.receive(w);
        state.SetIterationTime(benchmachine::seconds(w.intake, w.indicated));
        state.PauseTiming();
        sim::return_received();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.frame.size()));
}
BENCHMARK(BM_RxPanMpduToIndication)->UseManualTime()->Iterations(baseline::runs(20000));

// The same MPDUs in order under a receive block-ack session (TID 6): each
// goes through the reorder window, which releases it at once.
void BM_RxReorderInOrder(benchmark::State& state) {
    World& w = world();
    constexpr uint8_t kTid = 6;
    #pragma pack(push, 1)
    struct {
        uint16_t parameters, timeout, start;
        uint8_t peer[6];
    } addba{static_cast<uint16_t>(0x0002 | kTid << 2 | 64 << 6), 0,
            static_cast<uint16_t>((w.next[kTid] & 0xFFF) << 4), {}};
    #pragma pack(pop)
    std::memcpy(addba.peer, w.spec.bssid.data(), 6);
    if (rxhost::set(w.host, w.context, OID_ZWLAN_ADDBA_REQ, &addba, sizeof addba) != STATUS_SUCCESS) std::abort();
    for (int i = 0; i < 64; ++i) {
        w.receive(kTid);
        sim::return_received();
    }
    {
        NoSpanAllocation guard("receive path under a block-ack session");
        for (auto _ : state) {
            w.receive(kTid);
            state.SetIterationTime(benchmachine::seconds(w.intake, w.indicated));
            state.PauseTiming();
            sim::return_received();
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.frame.size()));
    uint8_t delba[12] = {0, static_cast<uint8_t>(0x08 | kTid << 4), 39, 0};
    std::memcpy(delba + 4, w.spec.bssid.data(), 6);
    if (rxhost::set(w.host, w.context, OID_ZWLAN_DELBA, delba, sizeof delba) != STATUS_SUCCESS) std::abort();
}
BENCHMARK(BM_RxReorderInOrder)->UseManualTime()->Iterations(baseline::runs(20000));

void BM_RxReturnToRing(benchmark::State& state) {
    World& w = world();
    warm(w);
    NoSpanAllocation guard("receive path", state);
    for (auto _ : state) {
        state.PauseTiming();
        w.receive();
        const ULONG ring = w.context->tesk->rfdQueue->count;
        state.ResumeTiming();
        sim::return_received();
        if (w.context->tesk->rfdQueue->count != ring + 1) std::abort();
        state.SetIterationTime(benchmachine::seconds(w.returnStart, w.returnEnd));
    }
}
BENCHMARK(BM_RxReturnToRing)->UseManualTime()->Iterations(baseline::runs(20000));


// ---- the management-engine channel of the same lower MAC ----------------------------------------

// The channel up (reset, the address phase, the engine's opcode 10); the
// engine's interrupt is timed like the receive callback: from the callback to
// the end of its flow.
struct Hap {
    Clock::time_point start, end;
    uint64_t allocations = 0;
    Hap() {
        World& w = world();
        ULONG done = 0, needed = 0;
        if (mmacAlMpSetInformation(w.context->lowerMac, OID_YRN_RESET_HAP, nullptr, 0, &done, &needed) != 0 ||
            mmacAlMpSetInformation(w.context->lowerMac, OID_YRN_SEND_SHARED_DATA_ADDRESS, nullptr, 0, &done, &needed) != 0)
            std::abort();
        sim::advance_us(3000);
        if (!w.adapter->engine()->channel_up()) std::abort();
        w.context->tesk->callbacks.meInterruptCallback = [](PVOID fp) {
            Hap& h = hap();
            const uint64_t before = sim::pool_allocations();
            h.start = Clock::now();
            mmacAlCbHapInterrupt(fp);
            h.end = Clock::now();
            h.allocations += sim::pool_allocations() - before;
        };
    }
    static Hap& hap() {
        static Hap h;
        return h;
    }
};

// One 1500-byte message into the host-to-engine ring with its doorbell (the
// request as the upper MAC sets it); the engine takes it between iterations.
void BM_HapLongMsgPush(benchmark::State& state) {
    World& w = world();
    Hap::hap();
    eng::Engine& engine = *w.adapter->engine();
    static UCHAR data[1500];
    HAP_LONG_MSG_REQUEST r{0x10, sizeof data, 0, 0, data};
    ULONG done = 0, needed = 0;
    for (int i = 0; i < 64; ++i) {  // warm: the flows' lookaside lists filled
        mmacAlMpSetInformation(w.context->lowerMac, OID_YRN_SEND_LONG_MSG, &r, sizeof r, &done, &needed);
        sim::advance_us(60);
    }
    engine.clear_logs();
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = sim::pool_allocations();
        const auto t0 = Clock::now();
        const NTSTATUS s = mmacAlMpSetInformation(w.context->lowerMac, OID_YRN_SEND_LONG_MSG, &r, sizeof r, &done, &needed);
        const auto t1 = Clock::now();
        allocations += sim::pool_allocations() - before;
        state.SetIterationTime(benchmachine::seconds(t0, t1));
        state.PauseTiming();
        if (s != STATUS_SUCCESS) std::abort();
        sim::advance_us(60);
        engine.clear_logs();
        state.ResumeTiming();
    }
    if (allocations != 0 || !engine.protocol_errors().empty()) {
        std::fprintf(stderr, "channel push: %llu pool allocations, %zu protocol errors\n",
                     static_cast<unsigned long long>(allocations), engine.protocol_errors().size());
        std::abort();
    }
}
BENCHMARK(BM_HapLongMsgPush)->UseManualTime()->Iterations(baseline::runs(20000));

// One engine entry of 1500 bytes to its 0x60030094 and its release: the
// engine interrupt's flow (causes read, the drain, the indication, the
// release, the acknowledgement 8).
void BM_HapDrain(benchmark::State& state) {
    World& w = world();
    Hap& h = Hap::hap();
    eng::Engine& engine = *w.adapter->engine();
    const std::vector<uint8_t> data(1500, 0x3C);
    for (int i = 0; i < 64; ++i) {  // warm
        engine.send_long(0x20, false, 0, data);
        sim::advance_us(20);
    }
    engine.clear_logs();
    h.allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        engine.send_long(0x20, false, 0, data);
        sim::advance_us(20);
        engine.clear_logs();
        state.ResumeTiming();
        state.SetIterationTime(benchmachine::seconds(h.start, h.end));
    }
    if (h.allocations != 0 || engine.u2h_unreleased() != 0 || !engine.protocol_errors().empty()) {
        std::fprintf(stderr, "channel drain: %llu pool allocations, %u unreleased, %zu protocol errors\n",
                     static_cast<unsigned long long>(h.allocations), engine.u2h_unreleased(), engine.protocol_errors().size());
        std::abort();
    }
}
BENCHMARK(BM_HapDrain)->UseManualTime()->Iterations(baseline::runs(20000));

// The management-engine link started and the host active, not piping (the
// engine sent no operation parameters): the MPDUs pass the link's machine.
// Target: 1.05 times BM_RxMpduToIndication.
void BM_RxMpduToIndicationLinkUp(benchmark::State& state) {
    World& w = world();
    eng::Engine& e = *w.adapter->engine();
    if (!yrnlink::start(w.context->upperMac, e, {}, [&w] {
            sim::advance_us(50000);
            w.keepLink();
        }))
        std::abort();
    rxToIndication(state, w, "receive path, the engine's link started");
    if (yrnlink::state(w.context->upperMac) != YRN_STATE_SENDING_ADDRESS || !e.protocol_errors().empty()) std::abort();
}
BENCHMARK(BM_RxMpduToIndicationLinkUp)->UseManualTime()->Iterations(baseline::runs(20000));

// The management-engine link piping packets: the engine's operation
// parameters (a fixed out-of-band filter and 8 receive rules none of the
// MPDUs matches) took the link to YRN_STATE_PIPING_ENABLED, every MPDU goes
// through the filters and the rules to the OS. With `toEngine` the filter's
// UDP port pair 0 takes the MPDUs (sent to UDP port 5000) for the engine as
// well: each is copied in Ethernet form into the host-to-engine ring before
// it is indicated. Targets: 1.3 times BM_RxMpduToIndication, 2 times with the copy.
struct Piping {
    static ULONG state() { return yrnlink::state(world().context->upperMac); }
    Piping() {
        World& w = world();
        if (!yrnlink::start(w.context->upperMac, *w.adapter->engine(), yrnlink::params(false, false), [&w] {
                sim::advance_us(50000);
                w.keepLink();
            }))
            std::abort();
    }
    static Piping& piping() {
        static Piping p;
        return p;
    }
    // The operation parameters again, with or without the engine's copies.
    void load(bool toEngine) {
        world().adapter->engine()->send_long(YRN_LONG_MSG_UX_OP_PARAMS, false, 0, yrnlink::params(false, toEngine));
        sim::advance_us(2000);
    }
};

void rxPiping(benchmark::State& state, bool toEngine) {
    World& w = world();
    Piping::piping().load(toEngine);
    eng::Engine& e = *w.adapter->engine();
    // IPv4 UDP from port 40000 to port 5000 in place of the frame's own body.
    const std::vector<uint8_t> body = w.frame;
    const uint8_t ip[] = {0x45, 0, 0x05, 0xDC, 0, 1, 0, 0, 64, 17, 0, 0, 192, 168, 0, 1, 192, 168, 0, 10,
                          0x9C, 0x40, 0x13, 0x88, 0x05, 0xC8, 0, 0};
    std::memcpy(w.frame.data() + 34, ip, sizeof ip);
    e.clear_logs();
    size_t copies = 0;
    warm(w);
    {
        NoSpanAllocation guard(toEngine ? "receive path piping to the engine" : "receive path piping", state);
        for (auto _ : state) {
            w.receive();
            state.SetIterationTime(benchmachine::seconds(w.intake, w.indicated));
            state.PauseTiming();
            sim::return_received();
            sim::advance_us(5);  // the engine takes the copy
            if (e.host_long().size() > 256) {
                copies += e.host_long_of(YRN_LONG_MSG_PACKET).size();
                e.clear_logs();
            }
            state.ResumeTiming();
        }
    }
    copies += e.host_long_of(YRN_LONG_MSG_PACKET).size();
    const bool copied = copies != 0;
    if (Piping::state() != YRN_STATE_PIPING_ENABLED || copied != toEngine || !e.protocol_errors().empty()) {
        std::fprintf(stderr, "piping: state %lu, copies %d, %zu protocol errors\n", static_cast<unsigned long>(Piping::state()),
                     copied ? 1 : 0, e.protocol_errors().size());
        std::abort();
    }
    w.frame = body;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.frame.size()));
}

void BM_RxMpduToIndicationPiping(benchmark::State& state) { rxPiping(state, false); }
BENCHMARK(BM_RxMpduToIndicationPiping)->UseManualTime()->Iterations(baseline::runs(20000));
void BM_RxMpduToIndicationPipingToEngine(benchmark::State& state) { rxPiping(state, true); }
BENCHMARK(BM_RxMpduToIndicationPipingToEngine)->UseManualTime()->Iterations(baseline::runs(20000));

}  // namespace

BENCHMARK_MAIN();
