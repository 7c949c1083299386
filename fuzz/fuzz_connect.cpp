// The connection manager of the whole driver, loaded by the NDIS 6 host on a
// Velnor adapter that heard the beacon fixture's AP. An input is one attempt
// and a list of steps: frames of the exchange (authentication,
// (re)association responses, deauthentication, disassociation) and HT
// action frames, with random bodies and, at the input's choice, the AP's
// addresses or random ones; time let run, so that each step meets whatever
// state pair the earlier ones left; the manager's OIDs at random sizes; and
// once, the policy's termination with a chosen reason. Oracle: after every
// step the state words are a pair of the connection's paths; the attempt
// ends exactly once, in an association success, a failure, or the
// termination held while it ran; the grace of a termination ends at most
// once (failure 3); settled, the manager is idle or associated, and the
// policy's urgent termination then ends it in one termination.
// (No allocation count per input: the manager keeps the last exchange's
// frame copies in the MIB until the next one replaces them.)
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "device/adapter.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacconnection/hcnct.h"
#include "host/ndis6host.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "standins/hmacstandins.h"
#include "support/beacon_fixture.h"
#include "support/rx_host.h"

namespace {

constexpr size_t kMaxSteps = 12;
constexpr size_t kMaxBody = 64;
constexpr unsigned kSettleMs = 1100;  // past the manager's longest exchange timer (1000 ms)
constexpr unsigned kGraceMs = 10100;  // a termination's 10 s grace and a margin
constexpr ULONG kRecorder = HMAC_NUM_SERVICES;
constexpr ULONG kUrgentReason = 7;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_connect: %s\n", what);
    std::abort();
}

// What the other services hear of the manager: its outcomes, in order.
struct Outcome {
    ULONG id;
    ULONG reason;  // of a failure or a termination
};
std::vector<Outcome> g_outcomes;
NTSTATUS record(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    Outcome o{e->id, 0};
    if (e->payload != nullptr && e->length >= sizeof(ULONG)) {
        if (e->id == HMAC_EV_ASSOCIATION_FAILURE && e->length >= sizeof(ASSOCIATION_FAILURE_RECORD))
            o.reason = static_cast<const ASSOCIATION_FAILURE_RECORD*>(e->payload)->reason;
        if (e->id == HMAC_EV_CONNECTION_TERMINATED) o.reason = static_cast<const CNCT_TERMINATION_RECORD*>(e->payload)->reason;
    }
    g_outcomes.push_back(o);
    return STATUS_SUCCESS;
}
constexpr ULONG kGraceFailure = 3;  // the connect timer after a termination

// The state pairs of an attempt, its exchange, its terminations and link loss.
bool pair_allowed(ULONG auth, ULONG link) {
    if (auth == HCNCT_AUTH_IDLE) return link == HCNCT_LINK_IDLE;
    if (auth < HCNCT_AUTH_AUTHENTICATED) return link == HCNCT_LINK_IDLE;
    if (auth == HCNCT_AUTH_AUTHENTICATED) return link >= HCNCT_LINK_ASSOC_QUEUED && link <= HCNCT_LINK_FAILING;
    if (auth == HCNCT_AUTH_LINK_LOST) return link == HCNCT_LINK_CLEARING;
    if (auth == HCNCT_AUTH_TERMINATING) return link == HCNCT_LINK_TERMINATING;
    return false;
}

// The outcomes of one attempt with `requests` terminations asked for.
void check_attempt(const std::vector<Outcome>& seen, unsigned requests) {
    const Outcome* first = nullptr;
    unsigned successes = 0, failures = 0, graces = 0, terminations = 0;
    for (const Outcome& o : seen) {
        const bool grace = o.id == HMAC_EV_ASSOCIATION_FAILURE && o.reason == kGraceFailure;
        if (grace) {
            if (terminations == 0) fail("a connect timer's failure without a termination");
            ++graces;
            continue;
        }
        successes += o.id == HMAC_EV_ASSOCIATION_SUCCESS;
        failures += o.id == HMAC_EV_ASSOCIATION_FAILURE;
        terminations += o.id == HMAC_EV_CONNECTION_TERMINATED;
        if (first == nullptr) first = &o;
    }
    if (first == nullptr) fail("the attempt did not end");
    if (successes + failures > 1) fail("an attempt ended twice");
    if (first->id == HMAC_EV_CONNECTION_TERMINATED && successes + failures != 0)
        fail("a held termination and an outcome of the same attempt");
    // A success may lose its link once more than it was asked to end.
    if (terminations > requests + successes + (first->id == HMAC_EV_CONNECTION_TERMINATED))
        fail("more terminations than causes");
    if (graces > 1) fail("the grace of a termination ended twice");
}

struct Driver {
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;
    beacon::Spec spec;
    std::array<uint8_t, 6> self{};

    Driver() {
        fuzz::machine();
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        adapter = rxhost::plug(dev::Family::VLN84);
        // No background scan: its jobs would outlive the inputs that let time run.
        sim::registry_set_integer(sim::test_adapter_handle(), "ScanEnabled", 0);
        ctx = rxhost::start(host, *adapter);
        if (ctx == nullptr) fail("the driver did not start");
        mibOrdTblSet(fpGetMib(ctx->lowerMac)->ordTbl, MIB_ORD_DOT11_CURRENT_CHANNEL, spec.channel);
        rxhost::take_address(host, ctx);
        if (!adapter->firmware().rxon) fail("no RXON");
        self = adapter->firmware().rxon->node;
        if (!rxhost::hear(host, *adapter, beacon::frame(spec), spec.channel)) fail("the beacon was not heard");
        for (ULONG e : {HMAC_EV_ASSOCIATION_SUCCESS, HMAC_EV_ASSOCIATION_FAILURE, HMAC_EV_CONNECTION_TERMINATED})
            fpRegisterEvent(ctx->upperMac, e, kRecorder, record);
    }
    HCNCT_CONTEXT* cnct() const {
        return reinterpret_cast<HCNCT_CONTEXT*>(fpGetServiceByName(ctx->upperMac, HCNCT_SERVICE_NAME));
    }
    bool media_connected() const { return rxhost::media_connected(ctx); }
    bool idle() const { return cnct()->authState == HCNCT_AUTH_IDLE && cnct()->linkState == HCNCT_LINK_IDLE; }
    bool associated() const {
        return cnct()->authState == HCNCT_AUTH_AUTHENTICATED && cnct()->linkState == HCNCT_LINK_ASSOCIATED;
    }
    void check_pair() const {
        if (pair_allowed(cnct()->authState, cnct()->linkState)) return;
        std::fprintf(stderr, "fuzz_connect: states (%u, %u)\n", static_cast<unsigned>(cnct()->authState),
                     static_cast<unsigned>(cnct()->linkState));
        fail("a state pair off the connection's paths");
    }
};

// The frame controls of the exchange and of HT action frames.
constexpr uint8_t kFrameControls[] = {0xB0, 0x10, 0x30, 0xC0, 0xA0, 0xD0};
constexpr uint8_t kCategoryHt = 7;

std::vector<uint8_t> frame(const Driver& d, fuzz::Reader& in) {
    const uint8_t kind = in.u8();
    const uint8_t fc = kFrameControls[(kind & 0x0F) % std::size(kFrameControls)];
    std::array<uint8_t, 6> to = d.self, from = d.spec.bssid, bssid = d.spec.bssid;
    // Now and then a stranger's addresses: answers are taken only from the BSS.
    if (kind & 0x10) for (auto& b : from) b = in.u8();
    if (kind & 0x20) for (auto& b : bssid) b = in.u8();
    if (kind & 0x40) to[5] ^= in.u8();
    std::vector<uint8_t> f = rxhost::ap_frame(fc, to, bssid, {});
    std::copy(from.begin(), from.end(), f.begin() + 10);
    const uint8_t length = static_cast<uint8_t>(in.u8() % (kMaxBody + 1));
    if (fc == 0xD0) f.push_back(kCategoryHt);
    // Authentication: mostly open system's frame 2 with a chosen status.
    if (fc == 0xB0 && (kind & 0x80) == 0) {
        for (uint8_t b : {uint8_t{0}, uint8_t{0}, uint8_t{2}, uint8_t{0}}) f.push_back(b);
    }
    const std::vector<uint8_t> body = in.bytes(length);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The connection manager's OIDs, each at a random size, type and value.
constexpr ULONG kOids[] = {HMAC_EV_OID_GEN_MEDIA_CONNECT_STATUS, HMAC_EV_OID_ZELVO_11N_MODE,
                           HMAC_EV_OID_ZELVO_11N_CHANNEL_MODE_24, HMAC_EV_OID_ZELVO_11N_CHANNEL_MODE_52,
                           HMAC_EV_OID_ZELVO_11N_FAT_CHANNEL_INTOLERANT};
constexpr size_t kMaxOidBytes = 12;

void oid(Driver& d, fuzz::Reader& in) {
    const uint8_t pick = in.u8();
    const ULONG event = kOids[(pick & 0x0F) % std::size(kOids)];
    const USHORT type = (pick & 0x30) == 0x30 ? in.u8() : (pick & 0x10) ? ZELVO_DEC_SET : ZELVO_DEC_GET;
    std::vector<uint8_t> buffer = in.bytes(in.u8() % (kMaxOidBytes + 1));
    ULONG done = 0, written = 0, needed = 0;
    OID_REQUEST_BLOCK b{};
    b.buffer = buffer.empty() ? nullptr : buffer.data();
    b.length = b.outputLength = static_cast<ULONG>(buffer.size());
    b.bytesDone = &done;
    b.bytesWritten = &written;
    b.bytesNeeded = &needed;
    b.requestType = type;
    fpStartFlowWithEvent(d.ctx->upperMac, event, FP_EVENT_SYNC, &b, sizeof b);
    if (written > buffer.size() || done > buffer.size()) fail("an OID answer ran past its buffer");
}

// The policy's termination reasons: not urgent, urgent, keeping the state,
// without penalty.
constexpr ULONG kReasons[] = {1, 7, 9, 11, 13, 33};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver d;
    fuzz::Reader in{data, size};
    g_outcomes.clear();
    if (hmacStandinAttemptToConnect(d.ctx->upperMac, rxhost::key_of(d.spec)) != STATUS_SUCCESS)
        fail("the attempt was refused while idle");
    d.host.run(2);
    d.check_pair();
    unsigned requests = 0;
    for (size_t step = 0; step < kMaxSteps && in.left > 0; ++step) {
        const uint8_t what = in.u8();
        if ((what & 0x81) == 0x80) oid(d, in);
        if (what & 1) {
            dev::Adapter::AirRx rx;
            rx.frame = frame(d, in);
            rx.channel = d.spec.channel;
            d.adapter->air_receive(rx);
        }
        if ((what & 0xC1) == 0x40 && requests == 0) {
            ++requests;
            hmacStandinTerminate(d.ctx->upperMac, kReasons[in.u8() % std::size(kReasons)], rxhost::key_of(d.spec));
        }
        d.check_pair();
        d.host.run(1 + (what >> 1) % 32);
        d.check_pair();
    }
    d.host.run(kSettleMs);
    d.check_pair();
    check_attempt(g_outcomes, requests);
    if (!d.idle() && !d.associated()) fail("the manager settled between its stable states");
    // Back to idle for the next input: the policy ends what is left, in one termination.
    if (d.associated()) {
        const size_t before = g_outcomes.size();
        hmacStandinTerminate(d.ctx->upperMac, kUrgentReason, rxhost::key_of(d.spec));
        d.host.run(kSettleMs);
        d.check_pair();
        unsigned terminations = 0;
        for (size_t i = before; i < g_outcomes.size(); ++i) {
            if (g_outcomes[i].id == HMAC_EV_ASSOCIATION_SUCCESS) fail("a success after the termination");
            terminations += g_outcomes[i].id == HMAC_EV_CONNECTION_TERMINATED;
        }
        if (terminations != 1) fail("the policy's termination did not end the connection once");
    }
    // A termination that is not urgent keeps the media up for its grace
    // (with the media down too, its connect timer runs), then reports its
    // own failure: it ends before the next input.
    const auto graces = [] {
        unsigned n = 0, terminations = 0;
        for (const Outcome& o : g_outcomes) {
            n += o.id == HMAC_EV_ASSOCIATION_FAILURE && o.reason == kGraceFailure;
            terminations += o.id == HMAC_EV_CONNECTION_TERMINATED;
        }
        return std::pair<unsigned, unsigned>{n, terminations};
    };
    if (d.media_connected() || (graces().first == 0 && graces().second != 0)) d.host.run(kGraceMs);
    if (d.media_connected()) fail("the media stayed connected past the grace");
    if (!d.idle()) fail("the manager did not come back to idle");
    if (graces().first > 1) fail("the grace of a termination ended twice");
    d.adapter->clear_logs();  // the adapter model's records of frames and commands
    return 0;
}
