// The spectrum and scan services' records through the lower MAC's OID entry
// points, on a running adapter: the first byte picks the OID (country
// element, quiet elements, channel switch, scan request, supported channels,
// DFS channel, switch notify) and whether it is a query, the rest is the
// information buffer exactly as long as the input. The firmware model answers
// what goes out; afterwards every allocation of the request must be gone.
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "fuzz/fuzz_lower.h"

namespace {

const ULONG kOids[] = {OID_ZWLAN_COUNTRY_IE,        OID_ZWLAN_TGH_QUIET_IE, OID_ZWLAN_CHANNEL_SWITCH,
                       OID_ZWLAN_SCAN_REQ,          OID_ZWLAN_SUPPORTED_CHANNELS, OID_ZWLAN_DFS_CHANNEL,
                       OID_ZWLAN_CHANNEL_SWITCH_NOTIFY, OID_ZWLAN_POWER_CONSTRAINTS};
constexpr size_t kOidCount = sizeof kOids / sizeof kOids[0];

struct Lower : fuzz::LowerMac {
    size_t baseline = 0;
    Lower() : fuzz::LowerMac([](dev::Adapter& a, NDIS_HANDLE) { a.set_switch_delay(10); }) {
        sim::advance_us(10000);
        baseline = fuzz::in_use();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Lower lower;
    if (size == 0 || size > 4096) return 0;
    const ULONG oid = kOids[(data[0] & 0x7F) % kOidCount];
    const bool query = (data[0] & 0x80) != 0;
    std::vector<uint8_t> buffer(data + 1, data + size);
    ULONG done = 0, needed = 0;
    PVOID b = buffer.empty() ? nullptr : buffer.data();
    const ULONG length = static_cast<ULONG>(buffer.size());
    if (query)
        mmacAlMpQueryInformation(lower.context.lowerMac, oid, b, length, &done, &needed);
    else
        mmacAlMpSetInformation(lower.context.lowerMac, oid, b, length, &done, &needed);
    sim::advance_us(100);  // the firmware's answers and a switch's notification
    lower.adapter->clear_logs();
    // Blocks a lookaside list keeps once it had to take them from the pool are not in use.
    if (fuzz::in_use() != lower.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", lower.baseline, fuzz::in_use());
        std::abort();
    }
    return 0;
}
