// The upper MAC's scan service in the whole driver, loaded by the NDIS 6 host
// on a Velnor adapter, the lower MAC's scan request, abort and completion
// answered at once. An input is a list of steps: operating-system scan
// requests through hmacAlMpOidRequest (any request type, any bytes, exactly
// as long as the input gives them), the lower MAC's channel-start,
// channel-result and scan-complete notifications with bodies of any length,
// policy triggers (event 115) with any payload, the medium's answers and
// time. After the input the service is brought back to rest: nothing may be
// read or written past a buffer, and nothing of the input's allocations left.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacscan/hmacscan.h"
#include "host/ndis6host.h"
#include "mmac/mmacal/mmacevents.h"
#include "sim/sim.h"
#include "support/rx_host.h"

namespace {

constexpr size_t kMaxSteps = 24;

NTSTATUS answerAtOnce(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }

struct Driver {
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;
    HSCN_CONTEXT* scan = nullptr;
    size_t baseline = 0;

    Driver() {
        fuzz::machine();
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        sim::set_miniport_host(&host);
        adapter = rxhost::plug(dev::Family::VLN84);
        ctx = rxhost::start(host, *adapter);
        if (ctx == nullptr) std::abort();
        host.run(200);
        scan = reinterpret_cast<HSCN_CONTEXT*>(fpGetServiceByName(ctx->upperMac, HSCN_SERVICE_NAME));
        if (scan == nullptr) std::abort();
        FLOW_PROCESSOR* lower = ctx->lowerMac;
        const ULONG n = fpGetNumOfRegisteredServices(lower);
        for (ULONG event : {MMAC_EV_OID_SCAN_REQ, MMAC_EV_OID_SCAN_ABORT, MMAC_EV_OID_SCAN_COMPLETE}) {
            for (ULONG i = 1; i <= n; ++i) fpUnregisterEvent(lower, event, i);
            fpRegisterEvent(lower, event, n, answerAtOnce);
        }
        // The copies of the requests kept in the MIB at their largest, once.
        const std::vector<UCHAR> largest(1100, 0);
        MIB* mib = fpGetMib(ctx->upperMac);
        for (ULONG ordinal : {MIB_VORD_OS_SCAN_REQUEST, MIB_VORD_DEFERRED_SCAN_REQUEST})
            mibOrdVarLenTblSetLocked(mib, ordinal, static_cast<ULONG>(largest.size()), largest.data());
        // One scan first: what its first run sets up once (timers, lookaside
        // blocks) is not the input's.
        post(HMAC_EV_SCAN_TRIGGER, nullptr, 0);
        host.run(5);
        complete();
        complete();
        rest();
        baseline = now();
    }
    size_t now() const {
        return fuzz::left_in_use(ctx->lowerMac, ctx->upperMac);
    }
    void post(ULONG event, const void* payload, ULONG length) {
        fpStartFlowWithEvent(ctx->upperMac, event, 0, const_cast<void*>(payload), length);
    }
    void complete() {
        const UCHAR body[8] = {};
        notify(HMAC_EV_UCODE_SCAN_COMPLETE, body, sizeof body);
    }
    void notify(ULONG event, const UCHAR* body, size_t length) {
        std::vector<UCHAR> buffer(4, 0);
        buffer.insert(buffer.end(), body, body + length);
        HMAC_STATUS_INDICATION ind{0x60040084, buffer.data(), static_cast<ULONG>(buffer.size())};
        post(event, &ind, sizeof ind);
    }
    // Back to IDLE with no job: the answers due now delivered, the clear
    // medium drops what is queued, an abort's completion ends a running job,
    // an association failure leaves STAND BY.
    void rest() {
        host.run(1);  // answers due at once (their copies carry a payload)
        post(HMAC_EV_BSS_CLEAR_MEDIUM, nullptr, 0);
        for (int i = 0; i < 4 && hscnStateIndex(scan) != HSCN_STATE_STAND_BY; ++i) {
            complete();
            post(HMAC_EV_BSS_CLEAR_MEDIUM, nullptr, 0);
        }
        mibOrdTblSet(fpGetMib(ctx->upperMac)->ordTbl, MIB_ORD_DEFERRED_SCAN_REQ_LEN, 0);
        post(HMAC_EV_ASSOCIATION_FAILURE, nullptr, 0);
        sim::run_ready();
    }
};


void request(Driver& d, fuzz::Reader& in) {
    const USHORT type = static_cast<USHORT>(in.u8() % 8);
    std::vector<UCHAR> buffer = in.bytes(in.u16() % 1024);
    ULONG done = 0, written = 0, needed = 0;
    OID_REQUEST_BLOCK b{};
    b.oid = OID_DOT11_SCAN_REQUEST;
    b.buffer = buffer.empty() ? nullptr : buffer.data();
    b.length = b.outputLength = static_cast<ULONG>(buffer.size());
    b.bytesDone = &done;
    b.bytesWritten = &written;
    b.bytesNeeded = &needed;
    b.requestType = type;
    hmacAlMpOidRequest(d.ctx, &b);
    if (done > b.length) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver d;
    fuzz::Reader in{data, size};
    for (size_t step = 0; step < kMaxSteps && in.left > 0; ++step) {
        switch (in.u8() % 6) {
            case 0:
                request(d, in);
                break;
            case 1: {  // a notification, its body any length
                static constexpr ULONG kEvents[] = {HMAC_EV_UCODE_SCAN_CHANNEL_START,
                                                    HMAC_EV_UCODE_SCAN_CHANNEL_RESULT, HMAC_EV_UCODE_SCAN_COMPLETE};
                const ULONG event = kEvents[in.u8() % 3];
                const std::vector<uint8_t> body = in.bytes(in.u8());
                d.notify(event, body.data(), body.size());
                break;
            }
            case 2: {  // a trigger, its payload any length
                const std::vector<uint8_t> payload = in.bytes(in.u16() % 1024);
                d.post(HMAC_EV_SCAN_TRIGGER, payload.empty() ? nullptr : payload.data(),
                       static_cast<ULONG>(payload.size()));
                break;
            }
            case 3: {  // the medium and coexistence
                static constexpr ULONG kEvents[] = {HMAC_EV_COEX_SCAN_RF_ACTIVE, HMAC_EV_COEX_SCAN_RF_BUSY,
                                                    HMAC_EV_COEX_RF_ACTIVE_TO_STATE, HMAC_EV_MMAC_COEX_SYSTEM_MODE,
                                                    HMAC_EV_PAN_TD_MEDIUM_CLEAR, HMAC_EV_PAN_TD_MEDIUM_BUSY,
                                                    HMAC_EV_PAN_CLEAR_MEDIUM, HMAC_EV_BSS_CLEAR_MEDIUM,
                                                    HMAC_EV_SCAN_WATCHDOG, HMAC_EV_MMAC_SCAN_REQ_RESPONSE};
                d.post(kEvents[in.u8() % 10], nullptr, 0);
                break;
            }
            case 4:
                d.host.run(in.u8());
                break;
            case 5:
                d.complete();
                break;
        }
    }
    d.rest();
    // Held to the count at rest after the start, not the last input's: an
    // input's verdict does not depend on the inputs before it.
    const size_t now = d.now();
    if (now > d.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", d.baseline, now);
        std::abort();
    }
    return 0;
}
