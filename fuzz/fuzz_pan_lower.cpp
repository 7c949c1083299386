// The lower MAC's PAN connection service through its internal OIDs, on a
// running adapter with the PAN enabled: the input is a run of steps, each a
// byte picking the OID (configuration, template, activation, add, delete and
// modify client, deactivation) and a byte of length, then that many bytes of
// information buffer. The firmware model answers what goes out. After each
// input the PAN is taken down (deactivation with the clients removed) and
// nothing may be left allocated beyond what a first activation left (the
// service's template copy, caches) and the timers' events.
#include <cstdio>
#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "fuzz/fuzz_lower.h"
#include "mmac/mmacpanconnection/mpancnct.h"
#include "sim/registry.h"

namespace {

const ULONG kOids[] = {OID_ZWLAN_PAN_CONFIGURATION, OID_ZWLAN_PAN_BEACON_TEMPLATE, OID_ZWLAN_PAN_ACTIVATION,
                       OID_ZWLAN_PAN_ADD_CLIENT,    OID_ZWLAN_PAN_DEL_CLIENT,      OID_ZWLAN_PAN_MODIFY_CLIENT,
                       OID_ZWLAN_PAN_DE_ACTIVATION};
constexpr size_t kOidCount = sizeof kOids / sizeof kOids[0];
constexpr size_t kMaxSteps = 12;

struct Lower : fuzz::LowerMac {
    size_t baseline = 0;
    Lower() : fuzz::LowerMac([](dev::Adapter&, NDIS_HANDLE h) { sim::registry_set_integer(h, "PanEnabled", 1); }) {
        sim::advance_us(10000);
        warmUp();
        baseline = now();
    }
    // One activation first: what the lower MAC keeps from its first PAN on
    // (cached blocks) and the template copy are in the baseline.
    void warmUp() {
        PAN_CONFIGURATION k{};
        const UCHAR address[6] = {0x02, 0x50, 0x41, 0x4E, 0x00, 0x01};
        std::memcpy(k.bssid, address, 6);
        k.channel = 6;
        k.beaconInterval = 100;
        k.dtimPeriod = 2;
        k.numberOfSlots = 2;
        k.modulationType = 2;
        std::vector<uint8_t> b(sizeof k + PAN_BEACON_TEMPLATE_HEAD + 42 + PAN_BEACON_TEMPLATE_TAIL + 4, 0);
        std::memcpy(b.data(), &k, sizeof k);
        uint8_t* t = b.data() + sizeof k;
        t[0] = 36, t[2] = 4, t[8] = 42;  // TIM at 36, 4 bytes; a 42-byte frame
        uint8_t* f = t + PAN_BEACON_TEMPLATE_HEAD;
        f[0] = 0x80;
        std::memset(f + 4, 0xFF, 6);
        std::memcpy(f + 10, address, 6);
        std::memcpy(f + 16, address, 6);
        f[36] = 5, f[37] = 4, f[39] = 2;
        if (set(OID_ZWLAN_PAN_ACTIVATION, b.data(), static_cast<ULONG>(b.size())) != STATUS_SUCCESS) std::abort();
        ULONG remove = 1;
        set(OID_ZWLAN_PAN_DE_ACTIVATION, &remove, sizeof remove);
        sim::advance_us(20000);
        adapter->clear_logs();
    }
    // Blocks in use but the lookaside lists' and the timers' pending events.
    size_t now() { return fuzz::in_use() - fuzz::pending_timed_events(context.lowerMac); }
    MPAN_CNCT_CONTEXT* pan() {
        return reinterpret_cast<MPAN_CNCT_CONTEXT*>(fpGetServiceByName(context.lowerMac, MPAN_CNCT_NAME));
    }
    NTSTATUS set(ULONG oid, void* b, ULONG length) {
        ULONG done = 0, needed = 0;
        const NTSTATUS s = mmacAlMpSetInformation(context.lowerMac, oid, b, length, &done, &needed);
        sim::advance_us(2000);
        return s;
    }
};

void run(Lower& lower, const uint8_t* data, size_t size) {
    size_t at = 0;
    for (size_t step = 0; step < kMaxSteps && at + 2 <= size; ++step) {
        const ULONG oid = kOids[data[at] % kOidCount];
        size_t n = data[at + 1];
        // Activation and template buffers are longer than a byte says: the length byte counts 8 bytes.
        if (oid == OID_ZWLAN_PAN_ACTIVATION || oid == OID_ZWLAN_PAN_BEACON_TEMPLATE) n *= 8;
        at += 2;
        if (n > size - at) n = size - at;
        std::vector<uint8_t> buffer(data + at, data + at + n);
        at += n;
        lower.set(oid, buffer.empty() ? nullptr : buffer.data(), static_cast<ULONG>(buffer.size()));
    }
    ULONG remove = 1;
    lower.set(OID_ZWLAN_PAN_DE_ACTIVATION, &remove, sizeof remove);
    sim::advance_us(20000);
    lower.adapter->clear_logs();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Lower lower;
    run(lower, data, size);
    MPAN_CNCT_CONTEXT* c = lower.pan();
    const size_t kept = lower.baseline;
    if (c == nullptr || c->state != MPAN_CNCT_STATE_IDLE || lower.now() != kept) {
        std::fprintf(stderr, "state %lu, allocations %zu, expected %zu\n", c ? (unsigned long)c->state : 99ul,
                     lower.now(), kept);
        std::abort();
    }
    return 0;
}
