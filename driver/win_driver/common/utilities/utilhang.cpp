// Hang reporting, the debugging NMI, diagnostic events and the link state.
#include "common/utilities/utilhang.h"

#include <cstring>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "hmac/hmacal/hmacal.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"
#include "wvx/nbl.h"

// Records why a MAC layer hung and, when the debug flag asks for it, raises an NMI on the device;
// helpers for diagnostic events, ordinals and link speed follow. Both hang reporters first set the
// reason bits in an ordinal with an interlocked operation, so the reasons stand whatever becomes
// of the NMI. The lower-MAC path then talks to the hardware through the flow's tesk context, while
// the upper-MAC path sends a set-information request through its flow processor.
NTSTATUS utilMmacDriverHangEx(MIB_ORD_TBL* ordTbl, CURRENT_FLOW* flow, ULONG reasons,
                              const char* callerName) {
    (void)callerName;
    if (ordTbl == nullptr || flow == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG now = 0;
    mibOrdTblInterlockedBitSet(ordTbl, MIB_ORD_MMAC_HANG_REASONS, reasons, &now);
    LOG_TRACE();
    if ((DbgFlags & DBG_FLAG_NMI_ON_HANG) != 0) return utilDoNMIEx(flow, callerName);
    return STATUS_SUCCESS;
}

NTSTATUS utilHmacDriverHangEx(MIB_ORD_TBL* ordTbl, FLOW_PROCESSOR* fp, ULONG reasons,
                              const char* callerName) {
    (void)callerName;
    if (ordTbl == nullptr || fp == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG now = 0;
    mibOrdTblInterlockedBitSet(ordTbl, MIB_ORD_HMAC_HANG_REASONS, reasons, &now);
    LOG_TRACE();
    // With the debug flag clear this returns STATUS_NOT_SUPPORTED although the reasons were
    // recorded, whereas utilMmacDriverHangEx returns STATUS_SUCCESS in that case.
    return utilRequestHmacNmi(fp);
}

NTSTATUS utilRequestHmacNmi(FLOW_PROCESSOR* fp) {
    if ((DbgFlags & DBG_FLAG_NMI_ON_HANG) == 0) return STATUS_NOT_SUPPORTED;
    ULONG bytesRead = 0, bytesNeeded = 0;
    return hmacAlPtSetInformation(fp, OID_ZWLAN_UCODE_NMI, nullptr, 0, &bytesRead, &bytesNeeded);
}

// Does not look at DbgFlags itself: utilMmacDriverHangEx tests the flag before calling, and a
// direct call raises the NMI regardless of it.
NTSTATUS utilDoNMIEx(CURRENT_FLOW* flow, const char* callerName) {
    (void)callerName;
    if (flow == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    TESK_CONTEXT* tesk = fpGetTesk(cfGetFlowProcessor(flow));
    if (tesk == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG family = tesk->config.flags & TESK_FAMILY_MASK;
    if (family == TESK_FAMILY_QNL || family == TESK_FAMILY_TVK) {
        // These families take the NMI as a host command, sent as it stands.
        HOST_CMD nmi{static_cast<UCHAR>(HC_NMI), 0, nullptr, 0, flow};
        return teskSendCommand(tesk, &nmi, nullptr, nullptr);
    }
    // The remaining families have no NMI command here; setting the bit in the periphery register
    // raises it instead.
    return teskExSetPrphBits(tesk, UTIL_NMI_PRPH_ADDRESS, UTIL_NMI_PRPH_BIT);
}

// Builds one block from the flow's memory, the 20-byte record head followed directly by the data,
// and indicates it upwards as a status. A disabled event ordinal counts as success, so callers
// need not test it first.
NTSTATUS utilIndicateWev(FLOW_PROCESSOR* upperMac, CURRENT_FLOW* flow, MIB_ORD_TBL* ordTbl,
                         const void* data, ULONG length, ULONG eventCode, ULONG eventValue) {
    ULONG enabled = 0;
    if (ordTbl == nullptr || mibOrdTblGet(ordTbl, MIB_ORD_WEV_ENABLED, &enabled) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    if (enabled == 0) return STATUS_SUCCESS;
    // The length limit keeps the sum below from wrapping: 0xFFFFFFF0 data bytes plus 20 would give
    // a total of 4, and the copy would run far past the block. Null data is accepted only with
    // length 0.
    if (flow == nullptr || (data == nullptr && length != 0) ||
        length > 0xFFFFFFFFu - sizeof(UTIL_WEV_RECORD)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG total = static_cast<ULONG>(sizeof(UTIL_WEV_RECORD)) + length;
    auto* record = static_cast<UCHAR*>(cfAllocate(flow, total));
    if (record == nullptr) return STATUS_UNSUCCESSFUL;
    UTIL_WEV_RECORD head{};
    head.eventCode = eventCode;
    head.eventValue = eventValue;
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    head.systemTime = static_cast<ULONGLONG>(now.QuadPart);
    head.dataLength = length;
    std::memcpy(record, &head, sizeof head);
    // Data may be null when length is 0, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (length != 0) std::memcpy(record + sizeof head, data, length);
    hmacAlMpIndicateStatusExWithPort(upperMac, ADL_STATUS_WEV_LOG, record, total, __func__,
                                     __LINE__, 0);
    return STATUS_SUCCESS;
}

NTSTATUS utilOrdTblGet(FLOW_PROCESSOR* fp, ULONG ordinal, ULONG* value) {
    MIB* mib = fp == nullptr ? nullptr : fpGetMib(fp);
    MIB_ORD_TBL* table = nullptr;
    // The order of the tests matters: the table is looked up only once value and mib are known to
    // be non-null.
    if (value == nullptr || mib == nullptr || mibGetOrdTbl(mib, &table) != STATUS_SUCCESS ||
        table == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return mibOrdTblGet(table, ordinal, value);
}

NTSTATUS isQosActivity(MIB* mib, ULONG windowMs, ULONG* active) {
    MIB_ORD_TBL* table = nullptr;
    ULONG last = 0;
    if (mib == nullptr || active == nullptr || mibGetOrdTbl(mib, &table) != STATUS_SUCCESS ||
        mibOrdTblGet(table, MIB_ORD_LAST_QOS_FRAME_TIME, &last) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    // Turns 100-ns units into milliseconds cut to 32 bits. The unsigned subtraction that follows
    // survives a wrap: last 0xFFFFFF00 and now 0x100 give 512 ms, which is active for a window of
    // 513 but not of 512. The ordinal has to hold the same millisecond clock.
    const ULONG nowMs = static_cast<ULONG>(static_cast<ULONGLONG>(now.QuadPart) / 10000u);
    *active = (nowMs - last) < windowMs ? 1u : 0u;
    return STATUS_SUCCESS;
}

NTSTATUS utilBuildLinkState(NDIS_LINK_STATE* linkState, ULONG speed, ULONG connectState,
                            const char* callerName) {
    (void)callerName;
    if (linkState == nullptr) return STATUS_UNSUCCESSFUL;
    NdisZeroMemory(linkState, sizeof *linkState);
    linkState->Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_LINK_STATE_REVISION_1,
                         static_cast<USHORT>(sizeof(NDIS_LINK_STATE))};
    linkState->MediaConnectState = connectState;
    linkState->MediaDuplexState = 1;
    // Widened before multiplying, as a 32-bit product would overflow above 42949672. A speed of
    // 540000 becomes 54000000 bit/s.
    linkState->XmitLinkSpeed = static_cast<ULONGLONG>(speed) * 100u;
    linkState->RcvLinkSpeed = linkState->XmitLinkSpeed;
    linkState->PauseFunctions = 0;
    linkState->AutoNegotiationFlags = 3;
    return STATUS_SUCCESS;
}

void utilGetMaxLinkSpeedCapabilities(const UTIL_LINK_CONFIG* config, ULONG index,
                                     ULONG speeds[2]) {
    if (config == nullptr || speeds == nullptr) {
        UTIL_ASSERT(false);
        return;
    }
    // Clamping keeps the read of streams[index] inside its two entries where the assertion does
    // not stop execution.
    if (index > 1) {
        UTIL_ASSERT(false);
        index = 1;
    }
    constexpr ULONG kRate11 = 110000, kRate54 = 540000;
    if (config->ofdmCapable == 0) {
        speeds[0] = speeds[1] = kRate11;
        return;
    }
    // Set before the HT cases so that each later return leaves both entries filled.
    speeds[1] = kRate54;
    if (config->htMode != 1) {
        speeds[0] = kRate54;
        return;
    }
    // PHY rate table rows of MCS 7, 15 and 23.
    ULONG row;
    // MCS n sits at row 12 + n, so each further stream moves the row by 8: 12 + 7 = 19, 12 + 15 =
    // 27, 12 + 23 = 35.
    switch (config->streams[index]) {
    case 1: row = 19; break;
    case 2: row = 27; break;
    case 3: row = 35; break;
    default:
        UTIL_ASSERT(false);
        speeds[0] = kRate54;
        return;
    }
    // Either fortyMhz entry selects the wide rate, whereas the stream count comes from the
    // requested index alone.
    const UCHAR wide = (config->fortyMhz[0] != 0 || config->fortyMhz[1] != 0) ? 1 : 0;
    speeds[0] = utilGetPhyRateByIndex(row, wide, 1);
}

ULONG utilIsPanEnabled(FLOW_PROCESSOR* fp) {
    ULONG value = 0;
    USHORT length = sizeof(value);
    if (hmacAlPtQueryOrdinal(fp, MIB_ORD_PAN_ENABLED, 0, &value, &length) != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        return 0;
    }
    return value;
}

bool utilIsCpuModel1C() {
    // CPUID leaf 1 returns the processor signature in EAX, here r[0]. For example 0x000106C2
    // splits into family 6, model 0xC, extended model 1 and extended family 0, and matches; the
    // low four stepping bits are ignored.
    ULONG r[4];
    KeQueryCpuId(1, r);
    const ULONG family = (r[0] >> 8) & 0xF;
    const ULONG model = (r[0] >> 4) & 0xF;
    const ULONG extendedModel = (r[0] >> 16) & 0xF;
    const ULONG extendedFamily = (r[0] >> 20) & 0xFF;
    return family == 6 && model == 0xC && extendedModel == 1 && extendedFamily == 0;
}
