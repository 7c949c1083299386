// The whole upper MAC with the adaptation layer, for programs that run it on
// threads: the lower MAC and the adapter's firmware absent (each program
// gives the lower MAC's set-information seam itself), the upper MAC brought
// up on a test adapter and taken down with nothing left.
#pragma once

#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacrx/hmacrx.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacsv/msvordinalmap.h"
#include "stress.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

// ---- The lower MAC, the adapter's firmware and its ordinal map: absent ----------------------------
NTSTATUS mmacAlMpQueryInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) { return STATUS_NOT_SUPPORTED; }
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

namespace stress {

// A beacon of one of the network's access points (02:10:20:30:40:n, "home")
// on channel 6, its capability's low byte given.
inline std::vector<UCHAR> beacon(int n, UCHAR tsf, UCHAR capability = 0x01) {
    std::vector<UCHAR> f(24, 0);
    f[0] = 0x80;
    for (int i = 0; i < 6; ++i) f[4 + i] = 0xFF;
    const UCHAR bssid[6] = {0x02, 0x10, 0x20, 0x30, 0x40, static_cast<UCHAR>(n)};
    std::memcpy(f.data() + 10, bssid, 6);
    std::memcpy(f.data() + 16, bssid, 6);
    const UCHAR fixed[12] = {tsf, 2, 3, 4, 5, 6, 7, 8, 100, 0, capability, 0x04};
    f.insert(f.end(), fixed, fixed + 12);
    const std::vector<UCHAR> rest = {0, 4, 'h', 'o', 'm', 'e', 1, 4, 0x82, 0x84, 0x8B, 0x96, 3, 1, 6};
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

// The beacon heard, as the receive path hands a management frame up.
inline NTSTATUS hear(FLOW_PROCESSOR* fp, int n, UCHAR tsf, int8_t signal, UCHAR capability = 0x01) {
    std::vector<UCHAR> f = beacon(n, tsf, capability);
    HMAC_RX_INDICATION ind{};
    ind.phyInfo.channel = 6;
    ind.phyInfo.phyFlags = 1;
    ind.phyInfo.signal = signal;
    ind.frame = f.data();
    ind.length = static_cast<ULONG>(f.size());
    HRX_FRAME_RECORD r{&ind, f.data(), static_cast<ULONG>(f.size())};
    return fpStartFlowWithEvent(fp, HMAC_EV_RX_MGMT_FRAME, FP_EVENT_SYNC, &r, sizeof r);
}

// An OID request as the adaptation layer hands it to the upper MAC.
inline NTSTATUS oid(FLOW_PROCESSOR* fp, ULONG event, USHORT type, void* buffer, ULONG length) {
    ULONG done = 0, needed = 0, written = 0;
    OID_REQUEST_BLOCK r{0, buffer, length, length, &done, &written, &needed, type, 0};
    return fpStartFlowWithEvent(fp, event, FP_EVENT_SYNC, &r, sizeof r);
}

struct UpperMac {
    ADAPTER_CONTEXT adapter{};
    FLOW_PROCESSOR* fp = nullptr;

    // The upper MAC on a test adapter; false when it did not come up.
    bool start() {
        adapter.adapterHandle = sim::test_adapter_handle();
        KeInitializeSpinLock(&adapter.adapterLock);
        NDIS_CONFIGURATION_OBJECT o{};
        o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                    NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
        o.NdisHandle = adapter.adapterHandle;
        STRESS_CHECK(NdisOpenConfigurationEx(&o, &adapter.configurationHandle) == NDIS_STATUS_SUCCESS);
        STRESS_CHECK(adlInit(&adapter) == NDIS_STATUS_SUCCESS);
        STRESS_CHECK(hmacAlMpInitialize(adapter.adapterHandle, &adapter, adapter.configurationHandle) ==
                     STATUS_SUCCESS);
        fp = adapter.upperMac;
        STRESS_CHECK(fp != nullptr);
        return fp != nullptr;
    }
    // Halted and destroyed once its flows ended; the worker threads stopped.
    void stop() {
        fpWaitForActiveFlows(fp);
        hmacAlMpHalt(fp);
        hmacAlMpCleanup(fp);
        hmacAlMpDestruct(fp);
        adapter.upperMac = nullptr;
        sim::stop_processors();
        adlFree(&adapter);
        NdisCloseConfiguration(adapter.configurationHandle);
    }
};

}  // namespace stress
