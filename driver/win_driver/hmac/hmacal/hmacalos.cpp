// The upper MAC's services' road to the operating system: status indications
// through the adaptation layer, reset completion and received packets.
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/fp/flowprocessor.h"
#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/utilphy.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacprv.h"
#include "hmac/hmacrx/hmacrx.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "wvx/dot11recv.h"

void hmacAlMpResetComplete(FLOW_PROCESSOR* fp, NDIS_STATUS status) {
    hmacAlMpResetCompleteEx(fp, status, TRUE);
}

void hmacAlMpResetCompleteEx(FLOW_PROCESSOR* fp, NDIS_STATUS status, BOOLEAN addressingReset) {
    NDIS_HANDLE adapter = fp != nullptr ? fpGetMiniportAdapterHandle(fp) : nullptr;
    if (adapter == nullptr) {
        LOG_TRACE();
        return;
    }
    // Only a reset NDIS holds pending completes, and once: one the miniport
    // refused (the lower MAC failed after the upper MAC began it) ends here.
    auto* context = static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(fp));
    if (context != nullptr && !MiniportTakeResetForCompletion(context, status)) {
        LOG_TRACE();
        return;
    }
    NdisMResetComplete(adapter, status, addressingReset);
}

NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FLOW_PROCESSOR* fp, ULONG statusCode, PVOID buffer,
                                             ULONG length, const char* callerName,
                                             ULONG callerLine, ULONG port) {
    if (fp == nullptr) {
        LOG_TRACE();
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_HANDLE adapter = fpGetMiniportAdapterHandle(fp);
    if (adapter == nullptr) return NDIS_STATUS_SUCCESS;
    return adlIndicateStatusWithPort(adapter, statusCode, buffer, length, callerName, callerLine,
                                     port);
}

namespace {
// The receive context of an indication, from the frame's indication block.
// The OS reads uPhyId as an index into the PHY list the driver reported.
void prvFillReceiveContext(DOT11_EXTSTA_RECV_CONTEXT* rx, const HMAC_RX_INDICATION* ind) {
    ULONG index = UTIL_PHY_INDEX_NONE;
    switch (ind->phyType) {
        case dot11_phy_type_ofdm: index = utilPhyTable.ofdmIndex; break;
        case dot11_phy_type_hrdsss: index = utilPhyTable.hrDsssIndex; break;
        case dot11_phy_type_erp: index = utilPhyTable.erpIndex; break;
        default: break;
    }
    if (index == UTIL_PHY_INDEX_NONE) {
        LOG_TRACE();
        index = 0;
    }
    rx->uReceiveFlags = (ind->flags & HMAC_RX_FLAGS_MONITOR) ? DOT11_RECV_FLAG_RAW_PACKET : 0;
    rx->uPhyId = index;
    rx->uChCenterFrequency = ind->centerFrequency;
    rx->usNumberOfMPDUsReceived = ind->mpduCount;
    rx->lRSSI = static_cast<LONG>(ind->signal);  // dBm + 95; the indication takes the 95 off
    rx->ucDataRate = ind->dataRate;
}
}  // namespace

UCHAR hmacAlMpIndicateReceivePacket(FLOW_PROCESSOR* fp, NET_BUFFER_LIST* packet) {
    if (fp == nullptr) {
        LOG_TRACE();
        return 0;
    }
    auto* node =
        packet != nullptr ? static_cast<HMAC_RX_PACKET*>(mpdlGetPacketContext(packet)) : nullptr;
    if (node == nullptr) return 0;
    HMAC_RX_INDICATION* ind = node->indication;
    UTIL_ASSERT(ind != nullptr);
    if (ind == nullptr) return 0;

    if (node->receiveContext == nullptr) return 0;
    prvFillReceiveContext(node->receiveContext, ind);
    const ULONG lowResources = (ind->flags & HMAC_RX_LOW_RESOURCES) != 0 ? 1 : 0;
    const bool amsdu = (ind->flags & HMAC_RX_FLAG_AMSDU) != 0;
    node->state = amsdu ? HMAC_RX_STATE_UPPER_RETURN : HMAC_RX_STATE_INDICATING;
    const NTSTATUS s =
        mpdlIndicateReceivePacket(fp, packet, node->receiveContext, amsdu ? 0 : lowResources);
    const bool failed = s == STATUS_UNSUCCESSFUL;
    if (amsdu && !failed) return 0;  // it comes back through the return path

    const LONG was = InterlockedCompareExchange(&node->state, HMAC_RX_STATE_INDICATED,
                                                HMAC_RX_STATE_INDICATING);
    const bool returned = was == HMAC_RX_STATE_RETURNED;
    if (!returned && !(lowResources && !amsdu) && !failed) return 0;  // the OS holds it
    if (InterlockedDecrement(&ind->packetsOutstanding) == 0 && node->result != nullptr)
        node->result->done = 1;
    mpdlFreePacket(packet, 1);
    return 1;
}

ULONG hmacAlIsNicSetupComplete(FLOW_PROCESSOR* fp) {
    ULONG value = 0;
    if (!hmacPrvReadLowerOrdinal(fp, MIB_ORD_SETUP_COMPLETE, &value)) return 0;
    return value;
}
