// The legacy scan request, answered with a Native 802.11 scan of any BSS.
#include "adllegacy.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "miniport/ndis60/miniportmanager60.h"

namespace {

// The Native 802.11 scan request: fixed fields, then its buffer with one SSID
// entry and one PHY-type entry.
constexpr ULONG kBssType = 0, kBssid = 4, kScanType = 12, kSsidsOffset = 20, kNumSsids = 24,
                kPhyInfosOffset = 40, kNumPhyInfos = 44, kBuffer = 56;
constexpr ULONG kPhyInfoInBuffer = sizeof(DOT11_SSID);
static_assert(kBuffer + kPhyInfoInBuffer + 32 == ADL_SCAN_REQUEST_SIZE);
constexpr ULONG kDot11BssTypeAny = 3;
constexpr ULONG kScanTypeAuto = 3;
constexpr ULONG kScanTypeForced = 0x80000000;

}  // namespace

NTSTATUS adlOidHandler_80211BssidListScan(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    UTIL_ASSERT(context != nullptr && b != nullptr);
    ADL_CONTEXT* adl = adlLegacyContext(context);
    if (adl == nullptr || b == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS s;
    if (!adlLegacyBegin(b, 0, &s)) return s;
    if (!adlIsSet(b->requestType)) return adlLegacyEnd(b, 0, STATUS_UNSUCCESSFUL);
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    UCHAR* request = nullptr;
    OS_MEM_ALLOC(&request, ADL_SCAN_REQUEST_SIZE, 0, PoolTag("_U06"));
    if (request == nullptr) return adlLegacyEnd(b, 0, STATUS_UNSUCCESSFUL);
    std::memset(request, 0, ADL_SCAN_REQUEST_SIZE);
    adlWrite32(request + kBssType, kDot11BssTypeAny);
    std::memset(request + kBssid, 0xFF, 6);
    // The system's own background scan comes about every 64 s: that one may
    // wait for the radio, any other is forced.
    const ULONGLONG t = static_cast<ULONGLONG>(now.QuadPart);
    const ULONGLONG since = t - adl->lastScanTime;
    const bool periodic = adl->lastScanTime != 0 && t >= adl->lastScanTime &&
                          since >= ADL_PERIODIC_SCAN_MIN && since <= ADL_PERIODIC_SCAN_MAX;
    adlWrite32(request + kScanType, periodic ? kScanTypeAuto : (kScanTypeForced | kScanTypeAuto));
    adl->lastScanTime = t;
    adlWrite32(request + kSsidsOffset, 0);
    adlWrite32(request + kNumSsids, 1);  // one SSID of length 0: any SSID
    adlWrite32(request + kPhyInfosOffset, kPhyInfoInBuffer);
    adlWrite32(request + kNumPhyInfos, 1);  // PHY type 0: any
    s = adlLegacyIssue(context, b, OID_DOT11_SCAN_REQUEST, request, ADL_SCAN_REQUEST_SIZE);
    OS_MEM_FREE(request, ADL_SCAN_REQUEST_SIZE, 0);
    if (s == NDIS_STATUS_DOT11_MEDIA_IN_USE) s = STATUS_SUCCESS;
    return adlLegacyEnd(b, 0, s);
}
