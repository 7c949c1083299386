// The policy service's lock under concurrent use: the upper MAC alone (its
// lower MAC a double that answers nothing), a BSS table
// of access points heard by their beacons, and on threads of their own the
// connection OIDs (one at a time, as NDIS hands them down, connect and
// disconnect among them), beacons changing entries, scan completions with the re-matching they start, and the
// watchdogs' expiries (the OID watchdog, the connection-start watchdog);
// then the upper MAC halted and destroyed with nothing left.
#include <cstring>
#include <vector>

#include "common/mib/mib.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "hmac/hmacrx/hmacrx.h"
#include "upper_mac.h"

// The upper MAC sets nothing in the lower MAC it reaches.
NTSTATUS mmacAlMpSetInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) { return STATUS_NOT_SUPPORTED; }

namespace {

using stress::oid;

constexpr unsigned kThreads = 4;
constexpr unsigned kIterations = 1500;
constexpr int kAccessPoints = 24;

ULONG next(ULONG& seed) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
}

// The operating system's OIDs, one at a time as NDIS hands them down: the
// desired SSID and BSSID lists, the excluded addresses, their queries, the
// association's enumeration, the connect and disconnect requests.
void oids(FLOW_PROCESSOR* fp, ULONG r) {
    POLICY_DOT11_SSID_LIST ssid{};
    ssid.head = {{NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof ssid}, 1, 1};
    ssid.ssid.uSSIDLength = (r & 1) != 0 ? 4 : 5;
    std::memcpy(ssid.ssid.ucSSID, (r & 1) != 0 ? "home" : "other", ssid.ssid.uSSIDLength);
    oid(fp, HMAC_EV_OID_DOT11_DESIRED_SSID_LIST, (r & 2) != 0 ? ZELVO_NDIS_SET : ZELVO_NDIS_GET, &ssid, sizeof ssid);
    UCHAR bssids[sizeof(POLICY_LIST_HEAD) + 2 * POLICY_MAC_BYTES]{};
    const POLICY_LIST_HEAD head{{NDIS_OBJECT_TYPE_DEFAULT, 1, POLICY_BSSID_LIST_HEADER_SIZE}, 2, 2};
    std::memcpy(bssids, &head, sizeof head);
    const UCHAR one[6] = {0x02, 0x10, 0x20, 0x30, 0x40, static_cast<UCHAR>(r % kAccessPoints)};
    std::memcpy(bssids + sizeof head, one, sizeof one);
    std::memcpy(bssids + sizeof head + POLICY_MAC_BYTES, one, sizeof one);
    bssids[sizeof head + 2 * POLICY_MAC_BYTES - 1] ^= 1;
    oid(fp, HMAC_EV_OID_DOT11_DESIRED_BSSID_LIST, (r & 4) != 0 ? ZELVO_NDIS_SET : ZELVO_NDIS_GET, bssids,
        sizeof bssids);
    UCHAR excluded[POLICY_EXCLUDED_MAX_BYTES]{};
    const ULONG n = (r >> 8) % 3;
    const POLICY_LIST_HEAD list{{NDIS_OBJECT_TYPE_DEFAULT, 1, POLICY_BSSID_LIST_HEADER_SIZE}, n, n};
    std::memcpy(excluded, &list, sizeof list);
    for (ULONG i = 0; i < n; ++i) excluded[sizeof list + i * POLICY_MAC_BYTES + 5] = static_cast<UCHAR>(r + i);
    oid(fp, HMAC_EV_OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, (r & 8) != 0 ? ZELVO_NDIS_SET : ZELVO_NDIS_GET, excluded,
        sizeof excluded);
    UCHAR info[POLICY_ASSOC_INFO_FIRST + POLICY_ASSOC_INFO_ENTRY]{};
    oid(fp, HMAC_EV_OID_DOT11_ENUM_ASSOCIATION_INFO, ZELVO_NDIS_GET, info, sizeof info);
    // The connection itself: a connect request (refused while one is up), and
    // now and then the disconnect that ends it.
    ULONG word = 0;
    oid(fp, HMAC_EV_OID_DOT11_CONNECT_REQUEST, ZELVO_NDIS_SET, &word, sizeof word);
    if ((r & 0x30) != 0) oid(fp, HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, ZELVO_NDIS_SET, &word, sizeof word);
}

// One step of a thread's share: the OIDs; beacons changing entries; scan
// completions and the re-matching they start; the watchdogs' expiries.
void step(FLOW_PROCESSOR* fp, unsigned thread, ULONG r) {
    switch (thread) {
        case 0:
            oids(fp, r);
            break;
        case 1:
            stress::hear(fp, static_cast<int>(r % kAccessPoints), static_cast<UCHAR>(r), static_cast<int8_t>(30 + r % 40));
            break;
        case 2:
            fpStartFlowWithEvent(fp, (r & 1) != 0 ? HMAC_EV_SCAN_COMPLETE : HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY,
                                 FP_EVENT_SYNC, nullptr, 0);
            break;
        default:
            fpStartFlowWithEvent(fp, (r & 1) != 0 ? HMAC_EV_PENDING_OID_WD_EXPIRED : HMAC_EV_CONNECT_START_COMPLETE_WATCHDOG,
                                 FP_EVENT_SYNC, nullptr, 0);
            break;
    }
}

}  // namespace

int main() {
    stress::begin();
    stress::UpperMac upper;
    if (!upper.start()) return stress::end();
    FLOW_PROCESSOR* fp = upper.fp;
    STRESS_CHECK(fpGetServiceByName(fp, HPOLICY_SERVICE_NAME) != nullptr);
    {
        stress::AtDispatch dispatch;
        for (int n = 0; n < kAccessPoints; ++n) STRESS_CHECK(stress::hear(fp, n, 0, 50) == STATUS_SUCCESS);
    }
    STRESS_CHECK(mibBssTblGetNumOfRecords(fpGetMib(fp)->bssTbl, MIB_BSS_PORT_DEFAULT) == kAccessPoints);

    sim::start_processors(2);
    stress::on_threads(kThreads, [&](unsigned t) {
        ULONG seed = 11 + t;
        for (unsigned i = 0; i < kIterations; ++i) {
            stress::AtDispatch dispatch;
            step(fp, t, next(seed));
        }
    });
    upper.stop();
    return stress::end();
}
