// One 1500-byte frame of the operating system sent through the whole driver,
// loaded by the NDIS 6 host on a Velnor adapter and associated through the
// connection manager: from the binding's send handler until the frame's TX
// command is in the ring (the queue held, so the model reads nothing
// meanwhile). The connection manager addresses every data frame on the way
// (its handler of the transmit header event); the second benchmark takes
// that handler out, so that its cost is the difference. Manual time covers
// the driver's call only: the completions and the host's records stay
// outside. Each frame must reach the ring, go to the AP's BSS and complete
// successfully; a pool allocation in the measured call aborts.
//
// Then the same on the air, associated with a WMM AP (WMM-SA, VI and VO
// under admission control, direct links allowed) and four QoS stations of
// its BSS: with nothing set up (QoS data of TID 0), and once the AP has
// admitted 8 uplink streams of the operating system (TSIDs 8-15, VO, each
// with one IPv4 classifier that the frame does not match, as the OS asks for a
// call; WVX_SEND_BENCH_CLASSIFIERS sets up to 4) and direct links to the
// four stations are set up and marked direct by the selection (forced to
// direct by the registry). The frame's destination is none of them: the
// difference is what the streams' and the links' look-ups cost a frame.
// WVX_SEND_BENCH_ITERATIONS sets the iterations (callgrind: fewer).
#include "yrn_link.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/accesspoint.h"
#include "air/medium.h"
#include "air/qospeer.h"
#include "bench_machine.h"
#include "voice_stream.h"
#include "device/adapter.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacqos/hmacqos.h"
#include "hmac/hmacqos/hqosdls.h"
#include "hmac/hmacqos/hqosts.h"
#include "host/appclient.h"
#include "host/ndis6host.h"
#include "host/tsevents.h"
#include "host/vowevents.h"
#include "host/wlanservice.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/datapath.h"
#include "sim/indications.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/rx_host.h"

namespace {

using benchmachine::Clock;
using benchmachine::seconds;
using Bytes = std::vector<uint8_t>;

int iterations() {
    const char* n = std::getenv("WVX_SEND_BENCH_ITERATIONS");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 20000;
}
constexpr int kDataQueue = 1;  // best effort (no QoS, or TID 0)
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
constexpr std::array<uint8_t, 6> kDestination{0x02, 0x57, 0x56, 0xEE, 0x00, 0x01};
constexpr size_t kHeader = 24;
constexpr uint32_t kTxAcknowledged = 1;  // the TX response's status of a frame its receiver acknowledged
// A frame waits out what the driver does meanwhile (a scan off the channel).
constexpr int kCompletionBudgetMs = 5000;

void fail(const char* what) {
    std::fprintf(stderr, "%s (at %llu ms)\n", what, static_cast<unsigned long long>(sim::now_ms()));
    std::abort();
}

// The driver under the host and the frame it is given, again and again.
struct Sender {
    std::unique_ptr<dev::Adapter> adapter;
    host::Ndis6Host host;
    ADAPTER_CONTEXT* context = nullptr;
    Bytes bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};

    // A fresh machine. The transmit path never copies: at this load (one
    // frame at a time) it would copy each frame into a system-pool buffer,
    // whose allocation and copy would be most of what is measured.
    static void reset() {
        sim::reset();
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier: %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        for (const char* watermark : {"TxPacketCopyLowerWatermark", "TxPacketCopyUpperWatermark"})
            sim::registry_set_integer(sim::test_adapter_handle(), watermark, 0);
    }
    // To-DS, to a host behind the AP, as the operating system hands it down
    // (`ipv4`: an IPv4 header of DSCP 0 behind the LLC).
    void frame(const std::array<uint8_t, 6>& bssid, bool ipv4) {
        bytes.assign(kHeader, 0);
        bytes[0] = 0x08;
        bytes[1] = 0x01;
        std::memcpy(&bytes[4], bssid.data(), 6);
        std::memcpy(&bytes[10], adapter->firmware().rxon->node.data(), 6);
        std::memcpy(&bytes[16], kDestination.data(), 6);
        bytes.insert(bytes.end(), kLlc, kLlc + sizeof kLlc);
        const size_t ip = bytes.size();
        bytes.resize(bytes.size() + 1500, 0x5A);
        if (ipv4) {
            const uint8_t h[20] = {0x45, 0, 0x05, 0xDC, 0, 0, 0x40, 0, 64, 17, 0, 0, 192, 168, 1, 2, 192, 168, 1, 1};
            std::memcpy(&bytes[ip], h, sizeof h);
        }
    }
    // A fresh list of the frame, as NDIS passes one.
    NET_BUFFER_LIST* fresh() {
        const ULONG n = static_cast<ULONG>(bytes.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), n, 0};
        nb = NET_BUFFER{};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list = NET_BUFFER_LIST{};
        list.FirstNetBuffer = &nb;
        return &list;
    }
    // The frame sent, timed; then fetched from the ring, on the air and
    // completed. It must have waited in the held queue, gone To-DS to its
    // destination and completed with success; once warm, a pool allocation
    // in the call aborts.
    double send(bool warm = true) {
        adapter->clear_logs();
        adapter->set_queue_stuck(kDataQueue);
        NET_BUFFER_LIST* l = fresh();
        sim::host_sends(l);
        const size_t completed = sim::send_completions().size();
        double spent = 0;
        {
            std::optional<benchmachine::NoPoolAllocation> guard;
            if (warm) guard.emplace("send handler");
            const Clock::time_point start = Clock::now();
            MiniportSendNetBufferList(context, l, 0, 0);
            spent = seconds(start, Clock::now());
        }
        if (!adapter->frame_log().empty()) fail("the frame left the held queue during the send");
        adapter->release_queue();
        // The frame's TFD as the model fetched it, once its outcome is reported.
        const auto fetched = [&]() -> const dev::Adapter::Frame* {
            for (const dev::Adapter::Frame& f : adapter->frame_log())
                if (f.queue == kDataQueue && f.frame.size() >= kHeader && (f.frame[1] & 0x03) == 0x01 &&
                    std::memcmp(&f.frame[16], kDestination.data(), 6) == 0 && f.status != 0)
                    return &f;
            return nullptr;
        };
        for (int i = 0; i < kCompletionBudgetMs && (sim::sends_outstanding() != 0 || fetched() == nullptr); ++i) host.run(1);
        if (sim::sends_outstanding() != 0) fail("the frame was not completed");
        const auto& done = sim::send_completions();
        if (done.size() != completed + 1 || done.back().list != l || done.back().status != NDIS_STATUS_SUCCESS)
            fail("the frame did not complete successfully");
        between();
        const dev::Adapter::Frame* f = fetched();
        if (f == nullptr) fail("the frame never reached the ring (To-DS, to its destination)");
        if (f->status != kTxAcknowledged) fail("the frame was not acknowledged");
        return spent;
    }
    // What the AP does between two frames (outside the measured work).
    virtual void between() {}
    virtual ~Sender() = default;
    // Warm: the lookaside lists hold what a burst of frames takes at once
    // (the driver's own bursts, such as its stream renegotiations, then
    // leave the measured frame enough), then single frames.
    void warm() {
        constexpr int kBurst = 16;
        struct Copy {
            MDL mdl{};
            NET_BUFFER nb{};
            NET_BUFFER_LIST list{};
        };
        std::vector<Copy> copies(kBurst);
        const ULONG n = static_cast<ULONG>(bytes.size());
        adapter->set_queue_stuck(kDataQueue);
        for (Copy& c : copies) {
            c.mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), n, 0};
            c.nb.CurrentMdl = c.nb.MdlChain = &c.mdl;
            c.nb.DataLength = n;
            c.list.FirstNetBuffer = &c.nb;
            sim::host_sends(&c.list);
            MiniportSendNetBufferList(context, &c.list, 0, 0);
        }
        adapter->release_queue();
        for (int i = 0; i < 200 && sim::sends_outstanding() != 0; ++i) host.run(1);
        if (sim::sends_outstanding() != 0) fail("the warming burst was not completed");
        for (int i = 0; i < 64; ++i) send(false);
    }
    void run(benchmark::State& state) {
        warm();
        for (auto _ : state) state.SetIterationTime(send());
        state.SetItemsProcessed(state.iterations());
    }
};

// The beacon fixture's AP (no QoS), its answers played to the receiver.
struct World : Sender {
    beacon::Spec spec;
    World() {
        reset();
        sim::set_miniport_host(&host);
        adapter = rxhost::plug(dev::Family::VLN84);
        context = rxhost::start(host, *adapter);
        if (context == nullptr || !rxhost::join(host, context, *adapter, spec)) fail("not associated");
        frame(spec.bssid, false);
        beaconed = sim::now_ms();
    }
    // The AP's beacon every beacon interval (without them the driver takes
    // the AP as lost after about a second and its sends fail); while the
    // driver scans off the channel it misses them, as it would.
    void between() override {
        if (sim::now_ms() - beaconed < spec.interval * 1024u / 1000) return;
        spec.tsf += (sim::now_ms() - beaconed) * 1000;
        beaconed = sim::now_ms();
        rxhost::hear(host, *adapter, beacon::frame(spec), spec.channel);
    }
    uint64_t beaconed = 0;
    ~World() {
        host.pause();
        host.halt();
        host.unload();
    }
};

std::unique_ptr<World>& plain() {
    static std::unique_ptr<World> w;
    return w;
}
World& world() {
    if (!plain()) plain() = std::make_unique<World>();
    return *plain();
}

void BM_SendToRing(benchmark::State& state) { world().run(state); }
BENCHMARK(BM_SendToRing)->Arg(1)->UseManualTime()->Iterations(iterations());

// The same with the management-engine link started and the host active, not
// piping (no operation parameters from the engine). Target: 1.05 times BM_SendToRing.
void BM_SendToRingLinkUp(benchmark::State& state) {
    World& w = world();
    eng::Engine& engine = *w.adapter->engine();
    const auto step = [&w] {
        w.host.run(50);
        w.between();
    };
    if (!yrnlink::start(w.context->upperMac, engine, {}, step)) fail("the link did not start");
    w.run(state);
    if (yrnlink::state(w.context->upperMac) != YRN_STATE_SENDING_ADDRESS || !engine.protocol_errors().empty())
        fail("the link left the address phase");
    yrnlink::stop(w.context->upperMac, engine, step);
}
BENCHMARK(BM_SendToRingLinkUp)->Arg(1)->UseManualTime()->Iterations(iterations());

// The same while the management-engine link pipes packets: every frame runs
// through the engine's 8 transmit rules (none matches, the default rule
// passes it) on its way. Target: 1.2 times BM_SendToRing.
void BM_SendToRingPiping(benchmark::State& state) {
    World& w = world();
    eng::Engine& engine = *w.adapter->engine();
    const auto step = [&w] {
        w.host.run(50);
        w.between();
    };
    if (!yrnlink::start(w.context->upperMac, engine, yrnlink::params(true, false), step)) fail("the link is not piping");
    w.run(state);
    if (yrnlink::state(w.context->upperMac) != YRN_STATE_PIPING_ENABLED || !engine.protocol_errors().empty())
        fail("the link left piping");
    yrnlink::stop(w.context->upperMac, engine, step);
}
BENCHMARK(BM_SendToRingPiping)->Arg(1)->UseManualTime()->Iterations(iterations());

// The same without the connection manager's addressing (it stays out).
void BM_SendToRingWithoutAddressing(benchmark::State& state) {
    World& w = world();
    SERVICE_HEADER* cnct = fpGetServiceByName(w.context->upperMac, HCNCT_SERVICE_NAME);
    if (cnct == nullptr) std::abort();
    fpUnregisterEvent(w.context->upperMac, HMAC_EV_TX_PACKET_HDR, cnct->serviceIndex);
    w.run(state);
}
BENCHMARK(BM_SendToRingWithoutAddressing)->Arg(1)->UseManualTime()->Iterations(iterations());

// ---- On the air: a WMM AP, four QoS stations --------------------------------------------------------

constexpr int kPeers = 4;
constexpr uint8_t kStreamUp = 6;
constexpr uint64_t kAnswerBudgetMs = 3000;

struct AirWorld : Sender {
    air::Medium medium;
    air::ApConfig home;
    std::unique_ptr<air::AccessPoint> ap;
    std::vector<std::unique_ptr<air::QosPeer>> peers;

    AirWorld() {
        reset();
        sim::set_miniport_host(&host);
        // Direct links on, each marked direct by the selection once set up;
        // the one AP is no reason to roam.
        for (const auto& [name, value] : std::vector<std::pair<const char*, uint32_t>>{
                 {"DlsEnabled", 1}, {"SlsEnabled", 1}, {"SlsForcedToDirect", 1}, {"RoamingRssiThreshold", 85}})
            sim::registry_set_integer(sim::test_adapter_handle(), name, value);
        adapter = rxhost::plug(dev::Family::VLN84);
        adapter->attach_air(&medium);
        home.name = "home";
        home.erp = 0;
        home.wmm = true;
        home.wmm_sa = true;  // the 802.11e TSIDs 8-15 in WMM elements
        home.dls = true;
        home.inactivity_s = 0;  // the stations stay silent
        home.edca.ac[2].acm = home.edca.ac[3].acm = true;
        std::vector<air::QosPeer::Config> configs;
        for (int i = 0; i < kPeers; ++i) {
            air::QosPeer::Config c;
            c.name = "peer-" + std::to_string(i + 1);
            c.mac = {0x02, 0x50, 0x45, 0x45, 0x52, static_cast<uint8_t>(i + 1)};
            c.bssid = home.bssid;
            c.ssid = home.ssid;
            c.channel = home.channel;
            c.band24 = home.band24;
            c.dbm = -45;
            c.ap_dbm = -50;
            home.station_dbm[c.mac] = c.ap_dbm;
            configs.push_back(c);
        }
        ap = std::make_unique<air::AccessPoint>(medium, home);
        ap->start();
        for (const auto& c : configs) {
            peers.push_back(std::make_unique<air::QosPeer>(medium, c));
            peers.back()->start();
            host.run(100);
            if (!peers.back()->associated()) fail("a QoS station did not associate");
        }
        context = rxhost::start(host, *adapter);
        if (context == nullptr) fail("the driver did not start");
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host.characteristics().ReturnNetBufferListsHandler(host.adapter_context(), l, flags);
        });
        connect();
        frame(home.bssid, true);
    }
    air::Mac own() const { return adapter->firmware().rxon ? adapter->firmware().rxon->node : air::Mac{}; }
    bool until(uint64_t budgetMs, const std::function<bool()>& done) {
        for (uint64_t t = 0; t < budgetMs && !done(); t += 10) host.run(10);
        return done();
    }
    HQOS_CONTEXT* qos() const {
        return reinterpret_cast<HQOS_CONTEXT*>(fpGetServiceByName(context->upperMac, HQOS_SERVICE_NAME));
    }

    // The operating system's WMM connection.
    void connect() {
        host::WlanService os(host);
        if (os.set_extsta() != NDIS_STATUS_SUCCESS || os.set_qos_params(1) != NDIS_STATUS_SUCCESS)
            fail("the OS's settings were refused");
        host::ConnectRequest request;
        request.ssid = home.ssid;
        os.connect(request);
        if (!until(10000, [&] {
                return rxhost::media_connected(context) && ap->state(own()) == air::AccessPoint::State::Associated;
            }))
            fail("not associated with the WMM AP");
        host.run(200);  // the encryption-ready that allows direct links
        const HQOS_CONTEXT* c = qos();
        if (c == nullptr || c->qosState != HQOS_STATE_ACTIVE) fail("QoS not active on the association");
    }

    // The private events of a code since `from`.
    static std::vector<Bytes> events(size_t from, uint16_t code) {
        std::vector<Bytes> out;
        const auto& all = sim::status_indications();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION)
                if (auto p = host::ts::payload(all[i].buffer, code)) out.push_back(std::move(*p));
        return out;
    }

    // Uplink streams TSID 8-15 of UP 6 (64 kbit/s of 200 bytes, no
    // inactivity interval), each with IPv4 classifiers of destinations
    // 10.0.TSID.1-n (first match decides), by the ADDTS OID; the AP admits each.
    void admitStreams() {
        constexpr uint16_t kEventAddts = 0xFA03;
        const char* n = std::getenv("WVX_SEND_BENCH_CLASSIFIERS");
        const UCHAR classifiers = static_cast<UCHAR>(n != nullptr && std::atoi(n) >= 1 && std::atoi(n) <= 4 ? std::atoi(n) : 1);
        for (ULONG tsid = HQOS_TSID_FIRST; tsid <= HQOS_TSID_LAST; ++tsid) {
            const QOS_ADDTS_REQUEST q = bench::voiceStreamRequest(tsid, kStreamUp, classifiers);
            Bytes request(sizeof q);
            std::memcpy(request.data(), &q, sizeof q);
            for (UCHAR i = 1; i <= classifiers; ++i) {
                // Version and destination.
                UCHAR entry[HQOS_TCLAS_BYTES] = {kStreamUp, 1, 0x05, 4, 0, 0, 0, 0, 10, 0, static_cast<UCHAR>(tsid), i};
                request.insert(request.end(), entry, entry + sizeof entry);
            }
            const size_t from = sim::status_indications().size();
            if (host::AppClient(host).set(OID_DOT11_QOS_ADDTS_REQUEST, request).status != NDIS_STATUS_SUCCESS)
                fail("an ADDTS request was refused");
            std::optional<host::ts::Addts> a;
            until(kAnswerBudgetMs, [&] {
                for (const Bytes& e : events(from, kEventAddts))
                    if (auto x = host::ts::addts(e); x && x->status != 47) a = x;
                return a.has_value();
            });
            if (!a || a->status != 0 || a->tsid != tsid) fail("a stream was not admitted");
        }
        const QOS_STA_RECORD* station = prvhqosFindSta(qos(), home.bssid.data());
        if (station == nullptr || ap->streams().size() != 8) fail("the AP does not hold 8 streams");
        for (ULONG tsid = HQOS_TSID_FIRST; tsid <= HQOS_TSID_LAST; ++tsid) {
            const QOS_TS_RECORD& r = station->tid[tsid].ts[HQOS_SLOT_UP];
            if (r.state != QOS_TS_STATE_ACTIVE || r.tclasCount != classifiers) fail("a stream is not active in the driver");
        }
    }

    // The application's direct link to each station (no DLS timeout): the
    // AP forwards the request, the station accepts, the selection marks it.
    void linkPeers() {
        for (const auto& p : peers) {
            const air::Mac& peer = p->config().mac;
            Bytes b(peer.begin(), peer.end());
            b.insert(b.end(), {0, 0, 0, 0, 0, 0});
            const size_t from = sim::status_indications().size();
            if (host::AppClient(host).set(OID_ZELVO_DLS_REQUEST, b).status != NDIS_STATUS_SUCCESS)
                fail("a DLS request was refused");
            std::optional<uint32_t> result, path;
            until(kAnswerBudgetMs, [&] {
                const auto& all = sim::status_indications();
                for (size_t i = from; i < all.size(); ++i)
                    if (all[i].code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION)
                        if (auto e = host::decode_dls_event(all[i].buffer); e && e->peer == peer) {
                            if (e->code == host::kVowDlsResult) result = e->value;
                            if (e->code == host::kVowDlsPath) path = e->value;
                        }
                return result.has_value() && path.has_value();
            });
            if (result != 0u || path != 1u || p->links().count(own()) == 0) fail("a direct link was not set up");
        }
        const HQOS_CONTEXT* c = qos();
        ULONG direct = 0;
        for (const SLS_LINK& l : c->slsLinks) direct += l.inUse && l.direct;
        if (c->slsLinkCount != kPeers || direct != kPeers) fail("the links are not all marked direct");
    }
};

AirWorld& airWorld() {
    static AirWorld* w = [] {
        plain().reset();  // the plain world's driver halted first
        return new AirWorld;
    }();
    return *w;
}

// QoS data of TID 0 to the WMM AP's BSS, nothing set up.
void BM_SendToRingQos(benchmark::State& state) { airWorld().run(state); }
BENCHMARK(BM_SendToRingQos)->Arg(1)->UseManualTime()->Iterations(iterations());

// The same with 8 admitted streams and 4 direct links marked direct (last: they stay).
void BM_SendToRingWithLinksAndStreams(benchmark::State& state) {
    AirWorld& w = airWorld();
    static const bool ready = (w.admitStreams(), w.linkPeers(), true);
    benchmark::DoNotOptimize(ready);
    w.run(state);
}
BENCHMARK(BM_SendToRingWithLinksAndStreams)->Arg(1)->UseManualTime()->Iterations(iterations());

}  // namespace

BENCHMARK_MAIN();
