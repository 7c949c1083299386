// The lower MAC's measurement, PNC and BF services and the statistics in the
// whole driver, loaded by the NDIS 6 host on a Velnor adapter (diagnostic
// OIDs enabled). An input is a list of steps: the firmware's measure, measure
// abort, PNC, BF and statistics notifications with bodies of any length
// (each in a buffer of exactly its delivered length, so a read past the body
// is caught), the 802.11h service's requests and CCX/802.11k request frames
// through the upper MAC's pass-through (each at its own length), the PNC and BF service OIDs with any
// buffer, and time. Checked after every step: the measurement queue holds at
// most 32 requests, the command consumed no more than it holds, at most two
// commands are in flight; each 802.11h request is reported at most once.
// After the input the measurements are let run out and nothing of the
// input's allocations may be left.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacscan/hmacscan.h"
#include "host/ndis6host.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacmeasurements/mmeasure.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "standins/hmacstandins.h"
#include "support/rx_host.h"
#include "tesk/mhiff.h"

namespace {

constexpr size_t kMaxSteps = 24;
constexpr ULONG kEvTghReport = 97;
constexpr size_t kTokenAt = offsetof(MEASURE_QUEUE_ENTRY, request) + offsetof(MEASUREMENT_REQUEST, token);
constexpr USHORT kFirstToken = 0x8000;
// An input's end waits up to this for the measurements and a scan the policy
// started on its own to end (the frames the upper MAC holds for the scan go then).
constexpr uint64_t kRestMs = 4000;

struct Note {
    UCHAR id;
    ULONG event;
};
constexpr Note kNotes[] = {
    {NTFY_MEASURE, MMAC_EV_UCODE_MEASURE_NOTIFICATION},
    {NTFY_MEASURE_ABORT, MMAC_EV_UCODE_MEASURE_ABORT_NOTIFICATION},
    {NTFY_PNC, MMAC_EV_UCODE_PNC_NOTIFICATION},
    {NTFY_BF, MMAC_EV_UCODE_BF_NOTIFICATION},
    {static_cast<UCHAR>(NTFY_STATISTICS), MMAC_EV_UCODE_STATISTICS},
    {NTFY_UNSOLICITED_STATISTICS, MMAC_EV_UCODE_STATISTICS},
};
constexpr ULONG kOids[] = {ADL_OID_SV_PNC_TRIGGER, ADL_OID_SV_PNC_RESULTS, ADL_OID_SV_PNC_SEND_PNC_TABLE,
                           ADL_OID_SV_PNC_NUMBER_OF_SAMPLES, ADL_OID_SV_BF_TRIGGER, ADL_OID_SV_BF_RESULTS};

struct Driver {
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;
    MMEAS_CONTEXT* meas = nullptr;
    std::map<USHORT, unsigned> reported;  // 802.11h token -> reports seen
    USHORT nextToken = kFirstToken;
    size_t baseline = 0;

    Driver() {
        fuzz::machine();
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        sim::set_miniport_host(&host);
        adapter = rxhost::plug(dev::Family::VLN84);
        sim::registry_set_integer(sim::test_adapter_handle(), "DiagnosticOidsEnabled", 1);
        ctx = rxhost::start(host, *adapter);
        if (ctx == nullptr) std::abort();
        host.run(200);
        meas = reinterpret_cast<MMEAS_CONTEXT*>(fpGetServiceByName(ctx->lowerMac, MMEAS_NAME));
        if (meas == nullptr) std::abort();
        baseline = now();
    }
    // The driver's blocks in use, less what stays by design (the PNC capture
    // buffer among it) and the jobs of a scan the policy started on its own
    // (a statistics input can make it roam): the scan service's, freed when
    // that scan ends, which the measurements then wait for.
    static size_t scan_jobs() {
        size_t n = 0;
        for (const sim::Allocation& a : sim::outstanding_allocations())
            if (a.tag == HSCN_JOB_TAG_ROAMING || a.tag == HSCN_JOB_TAG_NORMAL || a.tag == HSCN_JOB_TAG_FRAGMENT) ++n;
        return n;
    }
    size_t now() const {
        return fuzz::left_in_use(ctx->lowerMac, ctx->upperMac) - scan_jobs();
    }
    // A notification as the receive path hands it over: the payload points
    // to the packet's header, the delivered length in the word before it.
    void notify(const Note& n, const std::vector<uint8_t>& body) {
        const size_t total = sizeof(ULONG) + sizeof(HOST_CMD_HDR) + body.size();
        auto* buffer = static_cast<uint8_t*>(std::malloc(total));
        const ULONG delivered = static_cast<ULONG>(sizeof(HOST_CMD_HDR) + body.size());
        std::memcpy(buffer, &delivered, sizeof delivered);
        const HOST_CMD_HDR header{n.id, 0, 0, 0x80};
        std::memcpy(buffer + sizeof(ULONG), &header, sizeof header);
        if (!body.empty()) std::memcpy(buffer + sizeof(ULONG) + sizeof header, body.data(), body.size());
        PVOID packet = buffer + sizeof(ULONG);
        fpStartFlowWithEvent(ctx->lowerMac, n.event, FP_EVENT_SYNC, &packet, sizeof packet);
        std::free(buffer);
    }
    void tgh(fuzz::Reader& in) {
        MEASUREMENT_REQUEST r{};
        const std::vector<uint8_t> b = in.bytes(sizeof r);
        if (!b.empty()) std::memcpy(&r, b.data(), b.size());
        r.kind = MMEAS_KIND_TGH;
        r.token = nextToken++;
        if (nextToken == 0) nextToken = kFirstToken;
        r.duration = static_cast<USHORT>(r.duration % 16 + 1);
        r.startTime = 0;
        reported[r.token] = 0;
        hmacStandinMeasureRequest(ctx->upperMac, &r, sizeof r);
    }
    void radio(fuzz::Reader& in) {
        // At its own length, in a block of exactly that size: a read past the frame is caught.
        const std::vector<uint8_t> bytes = in.bytes(in.u16() % 1025);
        const std::unique_ptr<uint8_t[]> frame(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
        std::copy(bytes.begin(), bytes.end(), frame.get());
        hmacStandinRadioMeasurementRequest(ctx->upperMac, frame.get(), static_cast<ULONG>(bytes.size()));
    }
    void oid(fuzz::Reader& in) {
        const ULONG oid = kOids[in.u8() % (sizeof kOids / sizeof kOids[0])];
        const bool query = in.u8() & 1;
        std::vector<uint8_t> buffer = in.bytes(in.u16() % 600);
        ULONG done = 0, needed = 0;
        void* p = buffer.empty() ? nullptr : buffer.data();
        const ULONG length = static_cast<ULONG>(buffer.size());
        if (query)
            mmacAlMpQueryInformation(ctx->lowerMac, oid, p, length, &done, &needed);
        else
            mmacAlMpSetInformation(ctx->lowerMac, oid, p, length, &done, &needed);
        if (done > length) {
            std::fprintf(stderr, "OID 0x%08X: %u bytes done of %u\n", oid, done, length);
            std::abort();
        }
    }
    void check() {
        const MEASURE_QUEUE& q = meas->requestQueue;
        const MEASURE_CMD_QUEUE& c = meas->commandQueue;
        if (q.count > MMEAS_QUEUE_ENTRIES || c.consumed > q.count || c.inFlight > MMEAS_SLOTS) {
            std::fprintf(stderr, "measurement queue: count %u, consumed %u, in flight %u\n", q.count, c.consumed,
                         c.inFlight);
            std::abort();
        }
        auto& reports = hmacStandinMeasureReports();
        for (const HmacMeasureReport& r : reports) {
            if (r.event != kEvTghReport || r.bytes.size() < kTokenAt + sizeof(USHORT)) continue;
            USHORT token = 0;
            std::memcpy(&token, r.bytes.data() + kTokenAt, sizeof token);
            auto it = reported.find(token);
            if (it != reported.end() && ++it->second > 1) {
                std::fprintf(stderr, "802.11h request 0x%04X reported twice\n", token);
                std::abort();
            }
        }
        reports.clear();
    }
    // The measurements run out (a stalled queue stays as it is); the answers
    // due are delivered.
    void rest() {
        for (uint64_t t = 0; t < kRestMs; t += 20) {
            host.run(20);
            check();
            if (meas->requestQueue.count == 0 && meas->commandQueue.inFlight == 0 && scan_jobs() == 0) break;
        }
        sim::run_ready();
        check();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver d;
    fuzz::Reader in{data, size};
    for (size_t step = 0; step < kMaxSteps && in.left > 0; ++step) {
        switch (in.u8() % 5) {
            case 0: {  // a notification, its body any length
                const Note& n = kNotes[in.u8() % (sizeof kNotes / sizeof kNotes[0])];
                d.notify(n, in.bytes(in.u16() % 1200));
                break;
            }
            case 1:
                d.tgh(in);
                break;
            case 2:
                d.radio(in);
                break;
            case 3:
                d.oid(in);
                break;
            case 4:
                d.host.run(in.u8() % 64);
                break;
        }
        d.check();
    }
    d.rest();
    const size_t now = d.now();
    if (now > d.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu; measurement queue %u, in flight %u\n",
                     d.baseline, now, d.meas->requestQueue.count, d.meas->commandQueue.inFlight);
        for (const sim::Allocation& a : sim::outstanding_allocations())
            std::fprintf(stderr, "  %zu bytes %s %s\n", a.size, sim::tag_text(a.tag).c_str(), a.site.c_str());
        std::abort();
    }
    return 0;
}
