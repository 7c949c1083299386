// The diagnostic service's requests through the lower MAC's OID entry points,
// the diagnostic OIDs opened by the administrator's setting, on a running
// adapter: the first byte picks the OID (station configuration, own and
// linked address, station flags, receiver state, frame quality, test frame,
// priority switch, ordinal reads, raw command and response, channel power,
// set data) and whether it is a query, the rest is the information buffer exactly
// as long as the input. Requests that write the adapter's registers, memories
// or NVM as they are told are left out. The firmware model answers what goes
// out; afterwards every allocation of the request must be gone.
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "fuzz/fuzz_lower.h"
#include "sim/registry.h"

namespace {

// What the driver holds, less the framework's lookaside lists ("Zel" tags):
// they keep the blocks given back to them, as many as the deepest nesting of
// flows so far needed, and event registrations once made stay (an
// unregistered handler is only disabled).
size_t held() {
    size_t n = 0;
    for (const sim::Allocation& a : sim::outstanding_allocations()) n += sim::tag_text(a.tag).starts_with("Zel") ? 0 : 1;
    return n;
}

const ULONG kOids[] = {OID_SV_STA_CONFIGURATION, OID_SV_SET_STA,       OID_SV_SET_STA_FLAGS,
                       OID_SV_RX_ON_STATE,       OID_SV_SNR,           OID_SV_TX_CMD,
                       OID_SV_CONNECTION_PRIORITY_SWITCH, OID_SV_ORDINAL, OID_SV_COMMAND,
                       OID_SV_RESPONSE,          OID_SV_EEPROM_MAX_TX_POWER, OID_SV_SET_DATA};
constexpr size_t kOidCount = sizeof kOids / sizeof kOids[0];

struct Lower : fuzz::LowerMac {
    size_t baseline = 0;
    Lower()
        : fuzz::LowerMac([](dev::Adapter&, NDIS_HANDLE h) { sim::registry_set_integer(h, "DiagnosticOidsEnabled", 1); }) {
        if (adlInit(&context) != NDIS_STATUS_SUCCESS || !context.adlContext->diagnosticsEnabled) std::abort();
        sim::advance_us(10000);
        baseline = held();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Lower lower;
    if (size == 0 || size > 4096) return 0;
    const ULONG oid = kOids[(data[0] & 0x7F) % kOidCount];
    // Ordinals are only read: a written one would change what every later input finds.
    const bool query = (data[0] & 0x80) != 0 || oid == OID_SV_ORDINAL;
    std::vector<uint8_t> buffer(data + 1, data + size);
    ULONG done = 0, needed = 0;
    PVOID b = buffer.empty() ? nullptr : buffer.data();
    const ULONG length = static_cast<ULONG>(buffer.size());
    if (query)
        mmacAlMpQueryInformation(lower.context.lowerMac, oid, b, length, &done, &needed);
    else
        mmacAlMpSetInformation(lower.context.lowerMac, oid, b, length, &done, &needed);
    sim::advance_us(1000);  // the firmware's answers and the test frame's report
    lower.adapter->clear_logs();
    if (held() != lower.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", lower.baseline, held());
        std::abort();
    }
    return 0;
}
