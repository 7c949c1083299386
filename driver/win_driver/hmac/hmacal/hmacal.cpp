// The upper MAC's entry functions: building and tearing down "hmacFP" with its
// MIB, and the binding's run-time calls, each one flow on the caller's thread.
#include "hmac/hmacal/hmacal.h"
#if WVX_NDIS5
#include "hmac/hmacal/hmacalregstr.h"
#endif

#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmactx/hmactx.h"
#include "miniport/ndis60/miniportmanager60.h"

namespace {

constexpr ULONG kHaltPauseUs = 50 * 1000;
// WirelessMode packs the band in its low four bits and the modulation above.
constexpr ULONG kWirelessModeBandMask = 0xF;
constexpr ULONG kWirelessModeMaxBand = 2;
constexpr ULONG kWirelessModeLimit = 48;

// Splits WirelessMode into BandType and ModulationType; an unusable value is
// reset to unset and the two keep theirs.
void prvHmacAlHandleRegStr(MIB* mib) {
    MIB_REG_TBL* reg = nullptr;
    if (mibGetRegTbl(mib, &reg) != STATUS_SUCCESS || reg == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(reg != nullptr);
        return;
    }
#if WVX_NDIS5
    hmacAlApplyRegStrTwins(mib);
#endif
    ULONG mode = HMAC_WIRELESS_MODE_UNSET;
    mibRegTblGet(reg, HMAC_REG_WIRELESS_MODE, &mode);
    if (mode != HMAC_WIRELESS_MODE_UNSET && (mode & kWirelessModeBandMask) <= kWirelessModeMaxBand &&
        mode < kWirelessModeLimit) {
        mibRegTblSetInt(reg, HMAC_REG_BAND_TYPE, mode & kWirelessModeBandMask);
        mibRegTblSetInt(reg, HMAC_REG_MODULATION_TYPE, mode >> 4);
    } else {
        mibRegTblSetInt(reg, HMAC_REG_WIRELESS_MODE, HMAC_WIRELESS_MODE_UNSET);
    }
}

}  // namespace

NTSTATUS hmacAlMpInitialize(NDIS_HANDLE adapterHandle, ADAPTER_CONTEXT* context,
                            NDIS_HANDLE configurationHandle) {
    if (context == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    context->upperMac = nullptr;
    MIB* mib = mibConstruct();
    if (mib == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MIB_INIT_PARAMS mp{};
    std::memcpy(mp.name, HMAC_MIB_NAME, sizeof(HMAC_MIB_NAME));
    mp.configuration = configurationHandle;
    mp.regCount = HMAC_NUM_REGISTRY_ROWS;
    mp.regRows = g_hmacRegistryTable;
    mp.regStrCount = HMAC_NUM_REGISTRY_STRING_ROWS;
    mp.regStrRows = g_hmacRegistryStringTable;
    mp.ordCount = HMAC_NUM_ORDINALS;
    mp.ordVarLenCount = HMAC_NUM_VAR_LEN_ORDINALS;
    mp.bssRecordSize = HMAC_BSS_RECORD_SIZE;
    mp.staRecordSize = HMAC_STA_RECORD_SIZE;
    mp.keyRecordSize = MIB_KEY_RECORD_SIZE;
    mp.bssFields = g_hmacBssFields;
    mp.staFields = g_hmacStaFields;
    mp.keyFields = MIB_KEY_FLD_DESCRIPTORS;
    if (mibInitialize(mib, &mp) != STATUS_SUCCESS) {
        LOG_TRACE();
        mibDestruct(mib);
        return STATUS_UNSUCCESSFUL;
    }
    prvHmacAlHandleRegStr(mib);

    FLOW_PROCESSOR* fp = fpConstruct(HMAC_FP_NAME);
    if (fp == nullptr) {
        LOG_TRACE();
        mibDestruct(mib);
        return STATUS_UNSUCCESSFUL;
    }
    context->upperMac = fp;
    fp->delayedPostingEnabled = 1;
    FP_INIT_PARAMS p{};
    p.numEvents = HMAC_NUM_EVENTS;
    p.buildServiceArray = hmacFillRegisteredServicesArray;
    p.adapterContext = context;
    p.mib = mib;
    p.oidMap = g_hmacOidEventMap;
    p.statusMap = g_hmacStatusEventMap;
    mdcGetContext(&p.dumpCollector);
    (void)adapterHandle;  // the processor takes it from the adapter context's first word
    if (fpInitialize(fp, &p) != STATUS_SUCCESS) {
        LOG_TRACE();
        fpDestruct(fp);
        mibDestruct(mib);
        context->upperMac = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    if (fpInitializeTimerForEvent(fp, HMAC_EV_INDICATE_DISCONNECT) != STATUS_SUCCESS) LOG_TRACE();
    if (fpStartFlowWithEvent(fp, HMAC_EV_INIT, FP_EVENT_SYNC, nullptr, 0) != STATUS_SUCCESS) {
        LOG_TRACE();
        hmacAlMpHalt(fp);
        hmacAlMpCleanup(fp);
        hmacAlMpDestruct(fp);
        context->upperMac = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void hmacAlMpSendPackets(FLOW_PROCESSOR* fp, SEND_LIST_RECORD record) {
    HTX_PACKET_DESCRIPTOR d{};
    d.sendList = record;
    d.packet = record.current;
    if (fp == nullptr) {
        // No adapter to complete them to: the binding never hands lists to a
        // missing upper MAC (it fails them itself). Each is marked failed.
        LOG_TRACE();
        UTIL_ASSERT(fp != nullptr);
        for (NET_BUFFER_LIST* l = record.first; l != nullptr; l = NET_BUFFER_LIST_NEXT_NBL(l))
            NET_BUFFER_LIST_STATUS(l) = NDIS_STATUS_FAILURE;
        return;
    }
    if (fpStartFlowWithEvent(fp, HMAC_EV_PACKET_ARRAY, 0, &d, sizeof(d)) != STATUS_SUCCESS) {
        LOG_TRACE();
        // The list never reached the transmit service: the OS gets it back at once
        // and failed, whatever status the binding left in the record.
        if (record.status == NDIS_STATUS_SUCCESS) record.status = NDIS_STATUS_FAILURE;
        mpdlMpListSendComplete(fp, &record);
    }
}

void hmacTxProcessSGList(PVOID, PVOID, SCATTER_GATHER_LIST* list, PVOID context) {
    auto* node = static_cast<HTX_NODE*>(context);
    FLOW_PROCESSOR* fp =
        node != nullptr && node->service != nullptr ? node->service->fp : nullptr;
    HTX_RECONSTRUCT_RECORD r{node, list, 1, node != nullptr ? &node->txRecord.drop : nullptr};
    NTSTATUS s = fp != nullptr
                     ? fpStartFlowWithEvent(fp, HMAC_EV_PCKT_RECONSTRUCT, 0, &r, sizeof(r))
                     : STATUS_UNSUCCESSFUL;
    if (s == STATUS_SUCCESS) return;
    // No flow (no memory, or the processor stopped) is no reason to stop the
    // system: the packet fails through the transmit service, which frees the
    // list, takes the node off its send list and completes it once.
    LOG_TRACE();
    htxFailSgPacket(node, list);
}

NTSTATUS hmacAlMpReturnPacket(FLOW_PROCESSOR* fp, NET_BUFFER_LIST* packet) {
    if (fp == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HMAC_RETURN_RECORD r{packet != nullptr ? mpdlGetPacketContext(packet) : nullptr, packet, 0, 1};
    return fpStartFlowWithEvent(fp, HMAC_EV_RETURN_PACKET, 0, &r, sizeof(r));
}

BOOLEAN hmacAlMpCheckForHang(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return TRUE;
    if (fpStartFlowWithEvent(fp, HMAC_EV_CHECK_FOR_HANG, 0, nullptr, 0) != STATUS_SUCCESS)
        return TRUE;
    UCHAR answer = 1;
    UCHAR* p = &answer;
    if (fpStartFlowWithEvent(fp, HMAC_EV_CHECK_STATUS, FP_EVENT_SYNC, &p, sizeof(p)) !=
        STATUS_SUCCESS)
        return TRUE;
    return answer == 1 ? TRUE : FALSE;
}

NTSTATUS hmacAlMpReset(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return fpStartFlowWithEvent(fp, HMAC_EV_RESET_INIT, FP_EVENT_SYNC, nullptr, 0);
}

void hmacAlPostResetWD(FLOW_PROCESSOR* fp) {
    MIB_REG_TBL* reg = nullptr;
    ULONG timeout = 0;
    if (fp == nullptr || mibGetRegTbl(fpGetMib(fp), &reg) != STATUS_SUCCESS || reg == nullptr ||
        mibRegTblGet(reg, HMAC_REG_RESET_TIMEOUT, &timeout) != STATUS_SUCCESS) {
        LOG_TRACE();
        return;
    }
    if (fpPostDelayedEventEx(fp, HMAC_EV_RESET_WATCHDOG, 0, nullptr, 0, timeout, 0) !=
        STATUS_SUCCESS)
        LOG_TRACE();
}

NTSTATUS hmacAlMpRestart(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return fpStartFlowWithEvent(fp, HMAC_EV_RESTART, FP_EVENT_SYNC, nullptr, 0);
}

void hmacAlMpHalt(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return;
    fpStartFlowWithEvent(fp, HMAC_EV_CLEAR_MEDIUM, 0, nullptr, 0);
    NdisMSleep(kHaltPauseUs);
    HMAC_SUSPEND_RECORD suspend{};
    fpStartFlowWithEvent(fp, HMAC_EV_SUSPEND_LINK, 0, &suspend, sizeof(suspend));
    NdisMSleep(kHaltPauseUs);
    fpStartFlowWithEvent(fp, HMAC_EV_HALT, 0, nullptr, 0);
    fpCancelAllTimers(fp);
    fpWaitForActiveFlows(fp);
}

NTSTATUS hmacAlMpCleanup(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return STATUS_SUCCESS;
    return fpStartFlowWithEvent(fp, HMAC_EV_CLEANUP, 0, nullptr, 0);
}

void hmacAlMpDestruct(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return;
    MIB* mib = fpGetMib(fp);
    fpDestruct(fp);
    mibDestruct(mib);
}
