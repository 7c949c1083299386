// The upper MAC's management-engine service and its control machine against
// an engine scripted from the input, in the whole driver on a VLN84 adapter:
// each input first brings the machine to a state (stand-alone, idle, the
// address phase at step 4 host active or passive, waiting for the radio,
// piping, host passive), then plays short messages (any opcode and
// parameter) and long messages (any type and length up to the buffer, any
// content), with time running between them. Nothing may crash, the verifier
// stays quiet, the machine's state stays one of its six and the engine sees
// no protocol error of the host's.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "device/adapter.h"
#include "engine/engine.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacyrn/hmacyrn.h"
#include "host/ndis6host.h"
#include "sim/registry.h"
#include "support/rx_host.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Driver {
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;

    Driver() {
        fuzz::machine();
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        adapter = rxhost::plug(dev::Family::VLN84);
        sim::registry_set_integer(sim::test_adapter_handle(), "ScanEnabled", 0);
        ctx = rxhost::start(host, *adapter);
        if (ctx == nullptr) fail("the driver did not start");
        host.run(100);
    }
    eng::Engine& engine() { return *adapter->engine(); }
    HYRN_SERVICE* svc() {
        return reinterpret_cast<HYRN_SERVICE*>(fpGetServiceByName(ctx->upperMac, "HMAC_YrnService"));
    }
    ULONG state() { return hYrnCntrlGetState(svc()->control); }
    void post(ULONG id, void* payload, ULONG length) {
        if (fpStartFlowWithEvent(ctx->upperMac, id, 0, payload, length) != STATUS_SUCCESS) fail("a post failed");
    }
    void start(UCHAR active) {
        YRN_START_RECORD r{1, active, 1};
        HMAC_STATUS_INDICATION ind{0x60030095, &r, sizeof r};
        post(HMAC_EV_YRN_START, &ind, sizeof ind);
        host.run(20);
    }
    // Machine and channel reset, a new handshake; the engine's script as new.
    void restart(UCHAR active) {
        eng::Engine& e = engine();
        e.script() = eng::Engine::Script{};
        e.ack_withheld();
        e.resume_consumption();
        UCHAR all = YRN_RESET_ALL;
        post(HMAC_EV_YRN_RESET_2, &all, 1);
        host.run(20);
        start(active);
    }
};

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver d;
    if (size > 4096) return 0;
    Reader in{data, size};
    const uint8_t setup = in.u8();
    const UCHAR active = (setup & 0x80) == 0 ? 1 : 0;
    d.restart(active);
    eng::Engine& e = d.engine();
    // The state to start from.
    switch (setup % 6) {
        case 0: break;  // idle
        case 1: {       // stand-alone
            UCHAR sm = YRN_RESET_SM;
            d.post(HMAC_EV_YRN_RESET_2, &sm, 1);
            break;
        }
        default:  // the address phase, then by the host's flag
            e.send_short(YRN_SHORT_MSG_HOST_ALIVE_ACK, 0);
            d.host.run(1500);
            if (setup % 6 >= 3 && active) {
                e.send_long(YRN_LONG_MSG_UX_OP_PARAMS, false, 0, std::vector<uint8_t>(YRN_OP_PARAMS_LENGTH, 0));
                d.host.run(20);
                if (setup % 6 == 4) e.send_short(YRN_SHORT_MSG_OWNERSHIP_ASKED, 0);
            } else if (setup % 6 >= 3) {
                e.send_short(setup % 6 == 3 ? YRN_SHORT_MSG_OWNERSHIP_DENIED : YRN_SHORT_MSG_OWNERSHIP_RELEASED, 0);
            }
            d.host.run(20);
            break;
    }
    for (int steps = 0; in.n != 0 && steps < 32; ++steps) {
        const uint8_t op = in.u8();
        switch (op % 4) {
            case 0:
            case 1:
                e.send_short(in.u8(), in.u8());
                break;
            case 2: {
                const uint32_t type = in.u8() | (op & 0x80 ? static_cast<uint32_t>(in.u8()) << 8 : 0);
                const uint16_t length = static_cast<uint16_t>(in.u16() % (HAP_QUEUE_BUFFER_SIZE + 1));
                std::vector<uint8_t> bytes(length, 0);
                for (auto& b : bytes) {
                    if (in.n == 0) break;
                    b = in.u8();
                }
                e.send_long(type, false, 0, bytes);
                break;
            }
            default:
                d.host.run(1 + (in.u8() % 8) * 700u);  // up to a retry or two, or an alive time-out
                break;
        }
        d.host.run(5);
        if (d.state() >= YRN_NUM_STATES) fail("the machine left its states");
    }
    d.host.run(50);
    if (!e.protocol_errors().empty()) {
        std::fprintf(stderr, "engine: %s\n", e.protocol_errors().front().c_str());
        std::abort();
    }
    return 0;
}
