// The security service's receive filter (upper-MAC event 238) on the whole
// driver, associated to the tests' AP: a 1500-byte protected unicast frame,
// its ether type in none of four exemption entries (the whole list walked),
// exclude-unencrypted on. A pool allocation in the measured work aborts.
// Beside it the transmit side: the QoS service's classification (event 222)
// and the security service's verdict (event 223) of a 1500-byte IPv4 frame
// of the operating system on the same association; the same once the AP
// has admitted 8 traffic streams of 4 classifiers each, none of which the
// frame matches (the whole look-up walked).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "baseline.h"
#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacqos/hmacqos.h"
#include "hmac/hmacqos/hqosts.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "hmac/hmactx/hmactx.h"
#include "host/appclient.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/rx_host.h"
#include "voice_stream.h"
#include "wvx/ndisoid.h"

namespace {

struct World {
    std::unique_ptr<dev::Adapter> adapter;
    host::Ndis6Host host;
    ADAPTER_CONTEXT* context = nullptr;
    beacon::Spec spec;
    HSEC_CONTEXT* security = nullptr;
    CURRENT_FLOW* flow = nullptr;
    std::vector<uint8_t> frame;

    World() {
        sim::reset();
        sim::set_miniport_host(&host);
        adapter = rxhost::plug(dev::Family::VLN84);
        context = rxhost::start(host, *adapter);
        if (context == nullptr || !rxhost::join(host, context, *adapter, spec)) std::abort();
        security = reinterpret_cast<HSEC_CONTEXT*>(fpGetServiceByName(context->upperMac, HSEC_SERVICE_NAME));
        if (security == nullptr) std::abort();
        // Four entries, none of the frame's type.
        std::vector<uint8_t> list{0x80, 1, 20, 0, 4, 0, 0, 0, 4, 0, 0, 0};
        for (uint16_t type : {0x888E, 0x88C7, 0x86DD, 0x0806})
            for (uint16_t w : {type, uint16_t{2}, uint16_t{3}})
                list.push_back(static_cast<uint8_t>(w)), list.push_back(static_cast<uint8_t>(w >> 8));
        if (host.set(OID_DOT11_PRIVACY_EXEMPTION_LIST, list.data(), static_cast<ULONG>(list.size())) !=
            NDIS_STATUS_SUCCESS)
            std::abort();
        UCHAR exclude = 1;
        if (host.set(OID_DOT11_EXCLUDE_UNENCRYPTED, &exclude, 1) != NDIS_STATUS_SUCCESS) std::abort();
        SA_DISPATCH_RECORD r;
        if (hSecOpenRecord(security, nullptr, nullptr, 0, &r) != STATUS_SUCCESS) std::abort();
        r.security->saMode = SA_MODE_RSNA;
        r.security->saState = SA_STATE_ENCR_READY;
        hSecReleaseRecord(&r);
        flow = cfConstruct(context->upperMac);
        if (flow == nullptr) std::abort();
        frame.assign(24, 0);
        frame[0] = 0x08;
        frame[1] = 0x42;  // from the DS, protected
        std::memcpy(frame.data() + 4, adapter->firmware().rxon->node.data(), 6);
        std::memcpy(frame.data() + 10, spec.bssid.data(), 6);
        const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
        frame.insert(frame.end(), snap, snap + 8);
        frame.resize(24 + 1500, 0x5A);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_RxPrivacyFilter(benchmark::State& state) {
    World& w = world();
    HMAC_RX_INDICATION ind{};
    ind.frame = w.frame.data();
    ind.length = static_cast<ULONG>(w.frame.size());
    HRX_FRAME_RECORD record{&ind, w.frame.data(), ind.length};
    FP_EVENT event{HMAC_EV_RX_DATA, 0, &record, sizeof record, nullptr};
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state) {
        ind.notForIndication = 0;
        benchmark::DoNotOptimize(hSecHandleEvtRxData(&w.security->header, w.flow, &event));
        benchmark::DoNotOptimize(ind.notForIndication);
    }
    if (ind.notForIndication != 0) std::abort();
    if (sim::pool_allocations() != allocations) {
        std::fprintf(stderr, "pool allocations in the receive filter: %llu\n",
                     static_cast<unsigned long long>(sim::pool_allocations() - allocations));
        std::abort();
    }
}
BENCHMARK(BM_RxPrivacyFilter);

// A 1500-byte IPv4 frame (DSCP 46) of the operating system, classified
// (TID 5, the QoS header) and given its verdict (protected) on a WMM link.
struct TxWorld {
    std::vector<UCHAR> frame = std::vector<UCHAR>(1500, 0);
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    SERVICE_HEADER* qos = nullptr;
    TxWorld() {
        World& w = world();
        qos = fpGetServiceByName(w.context->upperMac, HQOS_SERVICE_NAME);
        if (qos == nullptr) std::abort();
        auto* q = reinterpret_cast<HQOS_CONTEXT*>(qos);
        q->qosState = HQOS_STATE_ACTIVE;
        q->linkKind = HQOS_LINK_INFRA;
        frame[0] = 0x08;
        frame[1] = 0x01;
        const UCHAR llc[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 46 << 2};
        std::copy(std::begin(llc), std::end(llc), frame.begin() + 24);
        const ULONG n = static_cast<ULONG>(frame.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, frame.data(), frame.data(), n, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
    }
};

TxWorld& txWorld() {
    static TxWorld t;
    return t;
}

// The transmit path posts both events into the frame's flow; so does this
// step (an event of its own, at the service slot behind the upper MAC's).
struct TxEvents {
    HTX_QOS_CLASSIFICATION* classify = nullptr;
    HTX_MSDU* verdict = nullptr;
};
constexpr ULONG kTxStep = 1, kTxStepSlot = HMAC_NUM_SERVICES;
NTSTATUS txStep(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    auto* t = static_cast<TxEvents*>(e->payload);
    if (t->classify != nullptr)
        cfCreateAndPostEvent(flow, HMAC_EV_TX_QOS_CLASSIFICATION, 0, t->classify, sizeof *t->classify);
    if (t->verdict != nullptr) cfCreateAndPostEvent(flow, HMAC_EV_TX_MSDU, 0, t->verdict, sizeof *t->verdict);
    return STATUS_SUCCESS;
}

void txRun(benchmark::State& state, bool events) {
    World& w = world();
    TxWorld& t = txWorld();
    static const bool registered = (fpRegisterEvent(w.context->upperMac, kTxStep, kTxStepSlot, txStep), true);
    benchmark::DoNotOptimize(registered);
    HTX_TX_RECORD r{};
    const auto once = [&] {
        r.header[0] = 0x08;
        r.header[1] = 0x01;
        std::memcpy(r.header + 4, w.spec.bssid.data(), 6);
        r.headerLength = 24;
        r.drop = 0;
        r.flags = 0;
        HTX_QOS_CLASSIFICATION q{r.header, HTX_HEADER_ROOM, &r.headerLength, &t.list, &r.drop, &r};
        HTX_MSDU m{r.header, HTX_HEADER_ROOM, &r.headerLength, &t.list, &r.drop, &r.flags, 0, nullptr};
        TxEvents e;
        if (events) e = TxEvents{&q, &m};
        benchmark::DoNotOptimize(fpStartFlowWithEvent(w.context->upperMac, kTxStep, FP_EVENT_SYNC, &e, sizeof e));
        benchmark::DoNotOptimize(r.header[1]);
    };
    // The first video frame arms the QoS inactivity timer; later ones re-arm it.
    once();
    const uint64_t allocations = sim::pool_allocations();
    for (auto _ : state) once();
    if (events && (r.drop != 0 || r.header[24] != 5 || !(r.header[1] & 0x40))) {
        std::fprintf(stderr, "not classified (TID %u) and protected (0x%02X), drop %u\n", r.header[24], r.header[1], r.drop);
        std::abort();
    }
    if (sim::pool_allocations() != allocations) {
        std::fprintf(stderr, "pool allocations in the transmit classification and verdict: %llu\n",
                     static_cast<unsigned long long>(sim::pool_allocations() - allocations));
        std::abort();
    }
}

void BM_TxClassifyAndVerdict(benchmark::State& state) { txRun(state, true); }
BENCHMARK(BM_TxClassifyAndVerdict);
// The flow they run in, without them.
void BM_TxClassifyAndVerdictFlowBaseline(benchmark::State& state) { txRun(state, false); }
BENCHMARK(BM_TxClassifyAndVerdictFlowBaseline);

// Uplink streams TSID 8-15 of the operating system (802.11e), VO under
// admission control, each with 4 IPv4 classifiers of UP 6 (first match
// decides) for sources 10.0.0.1-4, which the frame (source 0.0.0.0) is
// not: the look-up compares all 32. The operating system asks through the
// ADDTS OID (the application's tunnel); the AP's answer (status 0, the TSPEC as asked) is heard
// through the QoS service's action handler.
bool admitStreams() {
    World& w = world();
    txWorld();  // the QoS context active on the link
    auto* c = reinterpret_cast<HQOS_CONTEXT*>(fpGetServiceByName(w.context->upperMac, HQOS_SERVICE_NAME));
    c->qosMode = HQOS_MODE_TGE;
    c->acParams[HQOS_AC_VO].aciAifsn |= 0x10;  // admission control
    constexpr UCHAR kUp = 6, kTspecId = 13, kTspecLength = 55;
    for (ULONG tsid = HQOS_TSID_FIRST; tsid <= HQOS_TSID_LAST; ++tsid) {
        const QOS_ADDTS_REQUEST q = bench::voiceStreamRequest(tsid, kUp, 4);
        std::vector<UCHAR> request(sizeof q);
        std::memcpy(request.data(), &q, sizeof q);
        for (UCHAR i = 1; i <= 4; ++i) {
            UCHAR entry[HQOS_TCLAS_BYTES] = {kUp, 1, 0x03, 4, 10, 0, 0, i};  // version and source
            request.insert(request.end(), entry, entry + sizeof entry);
        }
        if (host::AppClient(w.host).set(OID_DOT11_QOS_ADDTS_REQUEST, request).status != NDIS_STATUS_SUCCESS)
            return false;
        std::vector<UCHAR> answer{1, 1, q.dialogToken, 0, 0, kTspecId, kTspecLength};
        const auto* tspec = reinterpret_cast<const UCHAR*>(&q.tspec);
        answer.insert(answer.end(), tspec, tspec + HQOS_TSPEC_BYTES);
        UCHAR header[24] = {0xD0};
        std::memcpy(header + 10, w.spec.bssid.data(), 6);
        MGMT_ACTION_RX_RECORD heard{nullptr, header, answer.data(), static_cast<ULONG>(answer.size())};
        if (fpStartFlowWithEvent(w.context->upperMac, HMAC_EV_RX_ACTION_QOS, FP_EVENT_SYNC, &heard, sizeof heard) !=
            STATUS_SUCCESS)
            return false;
    }
    QOS_STA_RECORD* ap = prvhqosFindSta(c, w.spec.bssid.data());
    if (ap == nullptr) return false;
    for (ULONG tsid = HQOS_TSID_FIRST; tsid <= HQOS_TSID_LAST; ++tsid) {
        const QOS_TS_RECORD& r = ap->tid[tsid].ts[HQOS_SLOT_UP];
        if (r.state != QOS_TS_STATE_ACTIVE || r.tclasCount != 4) return false;
    }
    return true;
}

// Last: the streams stay.
void BM_TxClassifyAndVerdictWith8Streams(benchmark::State& state) {
    static const bool admitted = admitStreams();
    if (!admitted) {
        std::fprintf(stderr, "the 8 streams were not admitted\n");
        std::abort();
    }
    txRun(state, true);
}
BENCHMARK(BM_TxClassifyAndVerdictWith8Streams);


}  // namespace

BENCHMARK_MAIN();
