// The lower MAC's transmit path on a VLN84 adapter associated with a simulated
// AP: a send list from the lower MAC's entry until every MSDU's TX command is
// in the ring (the queue held, so the model reads nothing meanwhile), the same
// list until the fragment lists are ready for the scheduler (MPDU_READY), and
// a TX response in the receive ring until the packet is handed to the upper
// MAC; the first span also for QoS data of a TID under a block-ack agreement
// (its aggregation queue); beside bench/'s 1500-byte copy.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>

#include "baseline.h"
#include "bench_machine.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/packetqueue.h"
#include "device/adapter.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "mmac/mmacconnection/mcnct.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "common/fp/eventmap.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmactx/mmactx.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"
#include "nicstart.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/hmacpt_upcalls_double.h"
#include "tesk/nicstate.h"
#include "tesk/teskrun.h"

// The family measured (transmit_tvk_bench: TVK, through its per-AC objects).
#ifndef WVX_TRANSMIT_BENCH_FAMILY
#define WVX_TRANSMIT_BENCH_FAMILY VLN84
#endif

namespace {

constexpr std::array<uint8_t, 6> kDest{0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
constexpr ULONG kBeQueue = 1;
constexpr int kAgreementTid = 3;       // best effort
constexpr ULONG kAgreementQueue = 10;  // the first agreement's aggregation queue

// A 1500-byte MSDU to the AP, as the upper MAC hands it down.
struct Packet {
    std::vector<uint8_t> frame;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    HTX_NODE node{};
    ULONG headerLength = 24;
    // `tid` >= 0: a QoS data frame of that TID.
    explicit Packet(const std::array<uint8_t, 6>& bssid, int tid = -1) {
        headerLength = tid >= 0 ? 26 : 24;
        frame.assign(headerLength, 0);
        frame[0] = tid >= 0 ? 0x88 : 0x08;
        frame[1] = 0x01;
        if (tid >= 0) frame[24] = static_cast<uint8_t>(tid);
        std::memcpy(&frame[4], bssid.data(), 6);
        std::memcpy(&frame[10], system_double::kAddress.data(), 6);
        std::memcpy(&frame[16], kDest.data(), 6);
        frame.insert(frame.end(), kLlc, kLlc + sizeof kLlc);
        frame.resize(headerLength + 1500, 0x5A);
        const ULONG n = static_cast<ULONG>(frame.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, frame.data(), frame.data(), n, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
        node.packet = &list;
    }
    // A fresh record, as the upper MAC writes it for every send.
    void rearm() {
        node.record = &node.txRecord;
        HTX_TX_RECORD& r = node.txRecord;
        std::memset(&r, 0, sizeof r);
        r.recordSize = HTX_RECORD_SIZE;
        r.headerRoom = HTX_HEADER_ROOM;
        const ULONG area = headerLength + sizeof kLlc;
        r.payloadOffset = area;
        r.payloadLength = static_cast<ULONG>(frame.size()) - area;
        r.headerLength = area;
        std::memcpy(r.header, frame.data(), area);
        r.lifetime = 2000000;
        // System time, as the upper MAC stamps it: MAC type 0's scheduler
        // drops a frame whose lifetime has passed since then.
        LARGE_INTEGER now;
        NdisGetCurrentSystemTime(&now);
        r.sendTime = static_cast<ULONGLONG>(now.QuadPart);
        r.fragmentCount = 1;
    }
};

// Runs before the scheduler on MPDU_READY: the first list ready is the end
// of BM_SendToMpduReady's span.
bool g_markMpduReady = false;
benchmachine::Clock::time_point g_mpduReady;
NTSTATUS OnMpduReady(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
    if (g_markMpduReady) {
        g_mpduReady = benchmachine::Clock::now();
        g_markMpduReady = false;
    }
    return STATUS_SUCCESS;
}

struct Station {
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT context{};
    FLOW_PROCESSOR upperMac{};
    MDC_CONTEXT collector{};
    NDIS_HANDLE config = nullptr;
    beacon::Spec spec;
    std::deque<Packet> packets;
    std::deque<Packet> qosPackets;  // TID kAgreementTid

    static NTSTATUS set(FLOW_PROCESSOR* fp, NDIS_OID oid, void* buffer, ULONG length) {
        ULONG done = 0, needed = 0;
        const NTSTATUS s = mmacAlMpSetInformation(fp, oid, buffer, length, &done, &needed);
        sim::advance_us(2000);
        return s;
    }

    Station() {
        benchmachine::start();
        adapter = benchmachine::plug(dev::Family::WVX_TRANSMIT_BENCH_FAMILY);
        NDIS_HANDLE h = sim::test_adapter_handle();
        // The aggregation manager takes the benchmark's own request for an
        // agreement only with automatic aggregation off.
        sim::registry_set_integer(h, "tlcAutoAggregation", 0);
        nicstart::program_factory_nvm(*adapter);
        nicstart::open_configuration(h, &config);
        context.upperMac = &upperMac;
        context.driverBuild = DRIVER_BUILD;
        context.driverVersion = DRIVER_VERSION;
        if (nicstart::initialize(collector, context, h, config, *adapter) != STATUS_SUCCESS) std::abort();
        FLOW_PROCESSOR* fp = context.lowerMac;
        nicstart::run_until_setup_complete(fp, 1500);
        if (!nicIsActive(context.tesk) || !system_double::write(fpGetMib(fp))) std::abort();
        // Associated with the AP as the upper MAC connects.
        beacon::OidBuffer b(spec, MIB_VORD_BSS_BEACON);
        set(fp, OID_ZWLAN_BEACON_ORDINAL_UPDATED, b.data(), b.length());
        JOIN_REQUEST j{};
        j.channel = spec.channel;
        std::memcpy(j.bssid, spec.bssid.data(), 6);
        j.bssType = MCNCT_BSS_INFRA;
        set(fp, OID_ZWLAN_JOIN_REQ, &j, sizeof j);
        MCNCT_LINK_OID link{};
        std::memcpy(link.mac, spec.bssid.data(), sizeof link.mac);
        link.kind = 1;
        set(fp, OID_ZWLAN_ADD_LINK, &link, sizeof link);
        USHORT aid = 1;
        set(fp, OID_ZWLAN_POST_JOIN_REQ, &aid, sizeof aid);
        auto* tx = reinterpret_cast<MMAC_TX_CONTEXT*>(fpGetServiceByName(fp, MTX_SERVICE_NAME));
        if (tx == nullptr || tx->gateMode != MTX_GATE_OPEN) std::abort();
        fpRegisterEvent(fp, MMAC_EV_MPDU_READY, tx->header.serviceIndex, OnMpduReady);
        for (int i = 0; i < 16; ++i) packets.emplace_back(spec.bssid);
        for (int i = 0; i < 16; ++i) qosPackets.emplace_back(spec.bssid, kAgreementTid);
        hmacup::sendCompletions.reserve(64);
        teskDisableInterrupt(context.tesk);
        adapter->clear_logs();
    }

    // The upper MAC's part: n packets with fresh records in one list.
    PACKET_QUEUE list(size_t n) {
        PACKET_QUEUE q{};
        packetQueueInit(&q);
        for (size_t i = 0; i < n; ++i) {
            packets[i].rearm();
            packetQueueAppend(&q, reinterpret_cast<PACKET_NODE*>(&packets[i].node));
        }
        return q;
    }
    PACKET_QUEUE qosList(size_t n) {
        PACKET_QUEUE q{};
        packetQueueInit(&q);
        for (size_t i = 0; i < n; ++i) {
            qosPackets[i].rearm();
            packetQueueAppend(&q, reinterpret_cast<PACKET_NODE*>(&qosPackets[i].node));
        }
        return q;
    }
    // A block-ack agreement for the TID, as the aggregation manager asks for
    // it and the peer accepts it.
    bool agree() {
        FLOW_PROCESSOR* fp = context.lowerMac;
        UCHAR ask[12] = {static_cast<UCHAR>(kAgreementTid << 2)};
        std::memcpy(ask + 6, spec.bssid.data(), 6);
        if (set(fp, OID_ZWLAN_MMAC_ADDBA, ask, sizeof ask) != STATUS_SUCCESS) return false;
        MSCD_ADDBA_RESPONSE r{};
        r.parameterSet = static_cast<USHORT>(64 << 6 | kAgreementTid << 2 | 0x2);
        r.dialogToken = 1;
        std::memcpy(r.address, spec.bssid.data(), 6);
        return set(fp, OID_ZWLAN_ADDBA_RESP, &r, sizeof r) == STATUS_SUCCESS;
    }
    // The lower MAC's part, the measured one.
    NTSTATUS send(PACKET_QUEUE& q) {
        return mmacAlMpSendPackets(context.lowerMac, &q, q.count);
    }
    // The timed send, kept apart (no inlining, no merging with send()) so
    // that a profile can single it out:
    // valgrind --tool=callgrind --toggle-collect='*measuredSend*'.
    [[gnu::noipa]] NTSTATUS measuredSend(PACKET_QUEUE& q) { return send(q); }
    NTSTATUS send(size_t n) {
        PACKET_QUEUE q = list(n);
        return send(q);
    }
    // The model reads what the ring holds and puts it on the air, one frame
    // after the other; the answers wait in the receive ring.
    void answer() {
        adapter->release_queue();
        do NdisStallExecution(100);
        while (adapter->on_air());
        NdisStallExecution(10);  // the last answer into the receive ring
    }
    // The answers walked: the completions reach the upper MAC.
    void walk() {
        ULONG matched = 0;
        rfdQueueProcessFragments(context.tesk->rfdQueue, context.tesk, 0x10, true, &matched, nullptr);
    }
    // Every packet went on the air and was acknowledged: a span that ended
    // in a drop would measure the drop.
    static void checkSent() {
        for (const hmacup::Completion& done : hmacup::sendCompletions)
            if (done.status != STATUS_SUCCESS) std::abort();
    }
    void drain() {
        for (int i = 0; i < 8 && hmacup::sendCompletions.size() < 16; ++i) {
            answer();
            walk();
        }
        checkSent();
        hmacup::sendCompletions.clear();
        adapter->clear_logs();
    }
};

Station& station() {
    static Station s;
    return s;
}

// Manual time around the driver's call only: the queue held, the answers,
// the completions and the checks stay outside. Once warm, a system-pool
// allocation anywhere in the loop aborts.
using benchmachine::Clock;
using benchmachine::seconds;

void warm(Station& s) {
    for (int i = 0; i < 16; ++i) {
        s.adapter->set_queue_stuck(kBeQueue);
        if (s.send(16) != STATUS_SUCCESS) std::abort();
        s.drain();
    }
}

// One pass of the EDCA object takes two packets of a TID: the list of 16 is
// handed over whole and its first two MSDUs reach the ring; the others wait
// for completions.
void BM_SendToRing(benchmark::State& state) {
    Station& s = station();
    const size_t n = static_cast<size_t>(state.range(0));
    warm(s);
    benchmachine::NoPoolAllocation guard("transmit path", state);
    for (auto _ : state) {
        s.adapter->set_queue_stuck(kBeQueue);
        PACKET_QUEUE q = s.list(n);
        const Clock::time_point start = Clock::now();
        const NTSTATUS status = s.measuredSend(q);
        state.SetIterationTime(seconds(start, Clock::now()));
        if (status != STATUS_SUCCESS) std::abort();
        s.drain();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_SendToRing)->Arg(1)->Arg(16)->UseManualTime()->Apply(baseline::profiled);

// The same span for QoS data of a TID under a block-ack agreement: the list
// handed over, its packet committed to the aggregation queue. The
// completions go outside the span and outside the allocation check: the NIC
// layer's walk of an aggregation queue's response takes a list from the pool.
void BM_SendToRingThroughAgreement(benchmark::State& state) {
    Station& s = station();
    static const bool agreed = s.agree();
    // MAC type 0 takes no agreement through the aggregation manager's OID.
    if (!agreed) {
        state.SkipWithError("no block-ack agreement on this family");
        return;
    }
    const size_t n = static_cast<size_t>(state.range(0));
    auto round = [&](bool timed) {
        s.adapter->set_queue_stuck(kAgreementQueue);
        PACKET_QUEUE q = s.qosList(n);
        NTSTATUS status = STATUS_SUCCESS;
        if (timed) {
            // Once warm, nothing of the span comes from the pool.
            benchmachine::NoPoolAllocation guard("transmit path under an agreement");
            const Clock::time_point start = Clock::now();
            status = s.send(q);
            state.SetIterationTime(seconds(start, Clock::now()));
        } else {
            status = s.send(q);
        }
        if (status != STATUS_SUCCESS) std::abort();
        // Each packet completes before its record is used again.
        for (int i = 0; i < 8 && hmacup::sendCompletions.size() < n; ++i) {
            s.answer();
            s.walk();
        }
        if (hmacup::sendCompletions.size() != n) std::abort();
        Station::checkSent();
        hmacup::sendCompletions.clear();
        s.adapter->clear_logs();
    };
    for (int i = 0; i < 16; ++i) round(false);
    for (auto _ : state) round(true);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
// One packet: a list of several would leave as an aggregate, whose block ack
// the adapter model does not report yet.
BENCHMARK(BM_SendToRingThroughAgreement)->Arg(1)->UseManualTime()->Apply(baseline::profiled);

// Until the first MSDU's fragment list is ready (the list of 16: the
// hand-over of all sixteen, then the first chain).
void BM_SendToMpduReady(benchmark::State& state) {
    Station& s = station();
    const size_t n = static_cast<size_t>(state.range(0));
    warm(s);
    benchmachine::NoPoolAllocation guard("transmit path", state);
    for (auto _ : state) {
        s.adapter->set_queue_stuck(kBeQueue);
        PACKET_QUEUE q = s.list(n);
        g_markMpduReady = true;
        const Clock::time_point start = Clock::now();
        const NTSTATUS status = s.send(q);
        if (status != STATUS_SUCCESS || g_markMpduReady) std::abort();
        state.SetIterationTime(seconds(start, g_mpduReady));
        s.drain();
    }
}
BENCHMARK(BM_SendToMpduReady)->Arg(1)->Arg(16)->UseManualTime()->Apply(baseline::profiled);

// A TX response in the receive ring until the packet is handed to the upper MAC.
void BM_CompletionToNdis(benchmark::State& state) {
    Station& s = station();
    warm(s);
    benchmachine::NoPoolAllocation guard("transmit completion path", state);
    for (auto _ : state) {
        s.adapter->set_queue_stuck(kBeQueue);
        if (s.send(1) != STATUS_SUCCESS) std::abort();
        s.answer();
        const Clock::time_point start = Clock::now();
        s.walk();
        state.SetIterationTime(seconds(start, Clock::now()));
        if (hmacup::sendCompletions.size() != 1) std::abort();
        Station::checkSent();
        hmacup::sendCompletions.clear();
    }
}
BENCHMARK(BM_CompletionToNdis)->UseManualTime()->Apply(baseline::profiled);

// The rate control's share of that completion: the link-quality service's
// handler of the TX completion (a unicast data frame, no search step due),
// timed inside the same walk.
FP_EVENT_HANDLER g_rateFeed = nullptr;
benchmachine::Clock::duration g_rateFeedTime{};
ULONG g_rateFeedCalls = 0;
NTSTATUS TimedRateFeed(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    const benchmachine::Clock::time_point start = benchmachine::Clock::now();
    const NTSTATUS s = g_rateFeed(service, flow, event);
    g_rateFeedTime += benchmachine::Clock::now() - start;
    ++g_rateFeedCalls;
    return s;
}

void BM_TxCompleteRateFeed(benchmark::State& state) {
    Station& s = station();
    warm(s);
    FLOW_PROCESSOR* fp = s.context.lowerMac;
    auto* lq = reinterpret_cast<SERVICE_HEADER*>(fpGetServiceByName(fp, LQ_MANAGER_NAME));
    if (lq == nullptr) std::abort();
    for (EVENT_REGISTRATION* r = emGetRegistrations(fp->eventMap, MMAC_EV_TX_COMPLETE); r != nullptr; r = r->next)
        if (r->serviceIndex == lq->serviceIndex) g_rateFeed = r->handler;
    if (g_rateFeed == nullptr) std::abort();
    fpRegisterEvent(fp, MMAC_EV_TX_COMPLETE, lq->serviceIndex, TimedRateFeed);
    {
        benchmachine::NoPoolAllocation guard("rate feed");
        for (auto _ : state) {
            s.adapter->set_queue_stuck(kBeQueue);
            if (s.send(1) != STATUS_SUCCESS) std::abort();
            s.answer();
            g_rateFeedTime = {};
            g_rateFeedCalls = 0;
            s.walk();
            state.SetIterationTime(std::chrono::duration<double>(g_rateFeedTime).count());
            if (hmacup::sendCompletions.size() != 1 || g_rateFeedCalls != 1) std::abort();
            Station::checkSent();
            hmacup::sendCompletions.clear();
        }
    }
    fpRegisterEvent(fp, MMAC_EV_TX_COMPLETE, lq->serviceIndex, g_rateFeed);
}
// A fixed count: the measured share is a small part of each iteration.
BENCHMARK(BM_TxCompleteRateFeed)->UseManualTime()->Iterations(baseline::runs(100000));

}  // namespace

BENCHMARK_MAIN();
