// The policy service's lock under concurrent use: the upper MAC alone (its
// lower MAC the program's double below, which answers nothing), a BSS table
// of access points heard by their beacons, and on threads of their own the
// connection OIDs (one at a time, as NDIS hands them down, connect and
// disconnect among them), beacons changing entries, scan completions with the re-matching they start, and the
// watchdogs' expiries (the OID watchdog, the connection-start watchdog);
// then the upper MAC halted and destroyed with nothing left.
#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "hmac/hmacrx/hmacrx.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacsv/msvordinalmap.h"
#include "stress.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

// ---- The lower MAC, the adapter's firmware and its ordinal map: absent ----------------------------
NTSTATUS mmacAlMpQueryInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) { return STATUS_NOT_SUPPORTED; }
NTSTATUS mmacAlMpSetInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) { return STATUS_NOT_SUPPORTED; }
NTSTATUS mmacAlMpQueryInformationWithPort(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*, ULONG) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS mmacAlMpSetInformationWithPort(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*, ULONG) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS mmacAlMpMethodInformationWithPort(FLOW_PROCESSOR*, ULONG, PVOID, PVOID, ULONG*, ULONG*, ULONG, ULONG, ULONG*,
                                           ULONG) {
    return STATUS_NOT_SUPPORTED;
}
NTSTATUS mmacAlMpReturnPacket(FLOW_PROCESSOR*, PVOID) { return STATUS_NOT_SUPPORTED; }
NTSTATUS mmacAlMpSendPackets(FLOW_PROCESSOR*, PACKET_QUEUE*, ULONG) { return STATUS_NOT_SUPPORTED; }
NTSTATUS mmacAlMpReset(FLOW_PROCESSOR*) { return STATUS_NOT_SUPPORTED; }
NTSTATUS mmacAlMpQueryOrdinal(FLOW_PROCESSOR*, USHORT, ULONG, PVOID, USHORT*) { return STATUS_NOT_SUPPORTED; }
NTSTATUS mmacAlMpSetOrdinal(FLOW_PROCESSOR*, USHORT, ULONG, const void*, USHORT) { return STATUS_NOT_SUPPORTED; }
NTSTATUS ordinalGetData(ULONG, const SV_ORDINAL_ENTRY**) { return STATUS_NOT_SUPPORTED; }
ULONG g_teskHwVariant = 0;
NTSTATUS teskExSetPrphBits(TESK_CONTEXT*, ULONG, ULONG) { return STATUS_NOT_SUPPORTED; }
NTSTATUS teskSendCommand(TESK_CONTEXT*, HOST_CMD*, PVOID, HOST_CMD_COMPLETION_CB) { return STATUS_NOT_SUPPORTED; }
// The binding's buffer counts (the soft AP's attributes query): none.
void MiniportGetNicBufferCounts(ADAPTER_CONTEXT*, ULONG* transmitCount, ULONG* receiveCount) {
    *transmitCount = 0;
    *receiveCount = 0;
}

namespace {

constexpr unsigned kThreads = 4;
constexpr unsigned kIterations = 1500;
constexpr int kAccessPoints = 24;

// A beacon of one of the network's access points on channel 6.
std::vector<UCHAR> beacon(int n, UCHAR tsf) {
    std::vector<UCHAR> f(24, 0);
    f[0] = 0x80;
    for (int i = 0; i < 6; ++i) f[4 + i] = 0xFF;
    const UCHAR bssid[6] = {0x02, 0x10, 0x20, 0x30, 0x40, static_cast<UCHAR>(n)};
    std::memcpy(f.data() + 10, bssid, 6);
    std::memcpy(f.data() + 16, bssid, 6);
    const UCHAR fixed[12] = {tsf, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x01, 0x04};
    f.insert(f.end(), fixed, fixed + 12);
    const std::vector<UCHAR> rest = {0, 4, 'h', 'o', 'm', 'e', 1, 4, 0x82, 0x84, 0x8B, 0x96, 3, 1, 6};
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

NTSTATUS hear(FLOW_PROCESSOR* fp, int n, UCHAR tsf, int8_t signal) {
    std::vector<UCHAR> f = beacon(n, tsf);
    HMAC_RX_INDICATION ind{};
    ind.phyInfo.channel = 6;
    ind.phyInfo.phyFlags = 1;
    ind.phyInfo.signal = signal;
    ind.frame = f.data();
    ind.length = static_cast<ULONG>(f.size());
    HRX_FRAME_RECORD r{&ind, f.data(), static_cast<ULONG>(f.size())};
    return fpStartFlowWithEvent(fp, HMAC_EV_RX_MGMT_FRAME, FP_EVENT_SYNC, &r, sizeof r);
}

NTSTATUS oid(FLOW_PROCESSOR* fp, ULONG event, USHORT type, void* buffer, ULONG length) {
    ULONG done = 0, needed = 0, written = 0;
    OID_REQUEST_BLOCK r{0, buffer, length, length, &done, &written, &needed, type, 0};
    return fpStartFlowWithEvent(fp, event, FP_EVENT_SYNC, &r, sizeof r);
}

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
            hear(fp, static_cast<int>(r % kAccessPoints), static_cast<UCHAR>(r), static_cast<int8_t>(30 + r % 40));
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
    ADAPTER_CONTEXT adapter{};
    adapter.adapterHandle = sim::test_adapter_handle();
    KeInitializeSpinLock(&adapter.adapterLock);
    NDIS_CONFIGURATION_OBJECT o{};
    o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
    o.NdisHandle = adapter.adapterHandle;
    STRESS_CHECK(NdisOpenConfigurationEx(&o, &adapter.configurationHandle) == NDIS_STATUS_SUCCESS);
    STRESS_CHECK(adlInit(&adapter) == NDIS_STATUS_SUCCESS);
    STRESS_CHECK(hmacAlMpInitialize(adapter.adapterHandle, &adapter, adapter.configurationHandle) == STATUS_SUCCESS);
    FLOW_PROCESSOR* fp = adapter.upperMac;
    STRESS_CHECK(fp != nullptr);
    if (fp == nullptr) return stress::end();
    STRESS_CHECK(fpGetServiceByName(fp, HPOLICY_SERVICE_NAME) != nullptr);
    {
        stress::AtDispatch dispatch;
        for (int n = 0; n < kAccessPoints; ++n) STRESS_CHECK(hear(fp, n, 0, 50) == STATUS_SUCCESS);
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
    fpWaitForActiveFlows(fp);
    hmacAlMpHalt(fp);
    hmacAlMpCleanup(fp);
    hmacAlMpDestruct(fp);
    adapter.upperMac = nullptr;
    sim::stop_processors();
    adlFree(&adapter);
    NdisCloseConfiguration(adapter.configurationHandle);
    return stress::end();
}
