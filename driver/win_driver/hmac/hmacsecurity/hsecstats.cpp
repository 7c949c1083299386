// The security service's counters in OID_DOT11_STATISTICS and their reset.
#include <cstddef>
#include <cstring>

#include "common/utilities/utilphy.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacsecurity/hsecprv.h"
#include "wvx/dot11.h"

namespace {
// Answers the statistics query with the security service's own counters and clears those counters
// on a reset. The query checks its arguments, the request type and the buffer size before it takes
// the context lock, then writes four values at fixed offsets and completes the request. Both
// handlers reach dot11Stats under the same lock, so a query sees the counters either wholly before
// or wholly after a reset.
constexpr ULONGLONG kNoHandshake = 0xFFFFFFFFFFFFFFFFull;  // the driver runs no 4-way handshake
constexpr ULONG kUcastExcluded =
    offsetof(DOT11_STATISTICS, MacUcastCounters) + offsetof(DOT11_MAC_FRAME_STATISTICS, ullWEPExcludedCount);
constexpr ULONG kMcastExcluded =
    offsetof(DOT11_STATISTICS, MacMcastCounters) + offsetof(DOT11_MAC_FRAME_STATISTICS, ullWEPExcludedCount);
static_assert(kUcastExcluded == 64 && kMcastExcluded == 176);

// Copies bytes instead of storing through a ULONGLONG pointer, so the caller's buffer needs no
// 8-byte alignment.
void prvPut(UCHAR* out, ULONG at, ULONGLONG v) { std::memcpy(out + at, &v, sizeof v); }
}  // namespace

HSEC_HANDLER(hSecHandleDot11Statistics) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_DOT11_STATISTICS);
    if (r == nullptr || !adlIsGet(r->requestType)) return STATUS_UNSUCCESSFUL;
    // PhyCounters is a variable tail with one entry per PHY in utilPhyTable, so the size is the
    // fixed part plus count entries. A shorter buffer gets nothing written and is told this size.
    const ULONG needed = static_cast<ULONG>(offsetof(DOT11_STATISTICS, PhyCounters) +
                                            utilPhyTable.count * sizeof(DOT11_PHY_FRAME_STATISTICS));
    if (r->buffer == nullptr || r->length < needed) return hSecOidComplete(r, STATUS_BUFFER_OVERFLOW, 0, needed);
    HSEC_CONTEXT* c = prvhSecContext(service);
    auto* out = static_cast<UCHAR*>(r->buffer);
    hSecLock(c);
    prvPut(out, offsetof(DOT11_STATISTICS, ullFourWayHandshakeFailures), kNoHandshake);
    prvPut(out, offsetof(DOT11_STATISTICS, ullTKIPCounterMeasuresInvoked), c->dot11Stats.ullTKIPCounterMeasuresInvoked);
    prvPut(out, kUcastExcluded, c->dot11Stats.ullWEPExcludedUcastCount);
    prvPut(out, kMcastExcluded, c->dot11Stats.ullWEPExcludedMcastCount);
    hSecUnlock(c);
    return hSecOidComplete(r, STATUS_SUCCESS, needed, needed);
}

HSEC_HANDLER(hSecHandleDot11StatisticsReset) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    hSecLock(c);
    std::memset(&c->dot11Stats, 0, sizeof c->dot11Stats);
    hSecUnlock(c);
    return STATUS_SUCCESS;
}
