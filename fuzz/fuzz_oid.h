// What the OID fuzz targets share: the whole driver loaded by the NDIS 6 host
// on a Velnor adapter and started (no background scan: its jobs would outlive
// an input), any verifier report ending the run; an input is an OID of the
// target's list, a request type, (a port,) and a buffer exactly as long as
// the input gives it. Each input runs twice, the target's rest after each;
// the second run must leave nothing behind.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacal/hmacal.h"
#include "host/ndis6host.h"
#include "sim/registry.h"
#include "support/rx_host.h"

namespace fuzz {

struct OidDriver {
    const char* target;
    host::Ndis6Host host;
    std::unique_ptr<dev::Adapter> adapter;
    ADAPTER_CONTEXT* ctx = nullptr;

    // `registry`: values set before the driver starts; `nvm`: the adapter's
    // NVM in place of the factory default.
    explicit OidDriver(const char* name, std::initializer_list<std::pair<const char*, uint32_t>> registry = {},
                       const dev::NvmParams* nvm = nullptr)
        : target(name) {
        fuzz::machine();
        sim::set_verifier_handler([](const sim::Report& r) {
            std::fprintf(stderr, "verifier %s: %s\n", r.check.c_str(), r.message.c_str());
            std::abort();
        });
        sim::set_miniport_host(&host);
        adapter = rxhost::plug(dev::Family::VLN84);
        if (nvm != nullptr) nicstart::program_factory_nvm(*adapter, *nvm);
        sim::registry_set_integer(sim::test_adapter_handle(), "ScanEnabled", 0);
        for (const auto& [key, value] : registry) sim::registry_set_integer(sim::test_adapter_handle(), key, value);
        ctx = rxhost::start(host, *adapter);
        if (ctx == nullptr) fail("the driver did not start");
        host.run(200);
        if (hmacAlIsNicSetupComplete(ctx->upperMac) == 0) fail("the NIC did not start");
    }
    virtual ~OidDriver() = default;
    // Back to the start after an input.
    virtual void rest() = 0;

    [[noreturn]] void fail(const char* what) const {
        std::fprintf(stderr, "%s: %s\n", target, what);
        std::abort();
    }
    size_t now() const {
        return fuzz::left_in_use(ctx->lowerMac, ctx->upperMac);
    }
    // The request as the miniport gives it; what it says it wrote (a query) or read.
    ULONG request(ULONG oid, USHORT type, ULONG port, UCHAR* buffer, ULONG length) {
        ULONG done = 0, written = 0, needed = 0;
        OID_REQUEST_BLOCK b{};
        b.oid = oid;
        b.buffer = buffer;
        b.length = length;
        b.outputLength = length;
        b.bytesDone = &done;
        b.bytesWritten = &written;
        b.bytesNeeded = &needed;
        b.requestType = type;
        b.port = port;
        hmacAlMpOidRequest(ctx, &b);
        // The flows the request started, the NIC's answers and the timers they armed run out.
        host.run(20);
        return done;
    }
    // What a first request of each kind sets up once (lookaside blocks, timers) is not an input's.
    void warm_up(std::span<const ULONG> oids, bool sets) {
        for (const ULONG oid : oids) {
            std::vector<UCHAR> buffer(64, 0);
            request(oid, ZELVO_NDIS_GET, 0, buffer.data(), static_cast<ULONG>(buffer.size()));
            if (sets) request(oid, ZELVO_NDIS_SET, 0, buffer.data(), static_cast<ULONG>(buffer.size()));
        }
        rest();
    }
    // Byte 0: the OID; byte 1: the request type; byte 2: bit 7 port 1 (with
    // `ports`), bit 6 no buffer; the rest the buffer.
    void run(std::span<const ULONG> oids, bool ports, const uint8_t* data, size_t size) {
        const ULONG oid = oids[data[0] % oids.size()];
        const USHORT type = static_cast<USHORT>(data[1] % 8);
        const ULONG port = ports && (data[2] & 0x80) != 0 ? 1 : 0;
        const bool noBuffer = (data[2] & 0x40) != 0;
        std::vector<UCHAR> buffer(data + 3, data + size);
        const ULONG length = noBuffer ? 0 : static_cast<ULONG>(buffer.size());
        const ULONG done = request(oid, type, port, noBuffer || buffer.empty() ? nullptr : buffer.data(), length);
        if (adlIsGet(type) && done > length) fail("more written than the buffer holds");
    }
    // The input twice, rest after each: the first run may fill the flow
    // processors' lookaside lists; the second must leave nothing behind.
    int input(std::span<const ULONG> oids, bool ports, const uint8_t* data, size_t size) {
        if (size < 3) return 0;
        run(oids, ports, data, size);
        rest();
        const size_t before = now();
        run(oids, ports, data, size);
        rest();
        if (now() != before) {
            std::fprintf(stderr, "%s: %zu block(s) in use before the input's second run, %zu after\n", target, before,
                         now());
            std::abort();
        }
        return 0;
    }
};

}  // namespace fuzz
