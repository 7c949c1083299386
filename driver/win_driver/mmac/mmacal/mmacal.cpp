// Bring-up of the lower MAC and its life-cycle entry points.
#include "mmac/mmacal/mmacal.h"
#if WVX_NDIS5
#include "mmac/mmacal/mmacalregstr.h"
#endif

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacservices.h"
#include "tesk/mhiff.h"
#include "tesk/tesk.h"

// The rows stand in MMAC_STA_FLD_ID order, so a row's index is its field id. A new field needs its
// id, its offset and its row in the same position; the extra element holds the end marker.
const MIB_FLD_DESCRIPTOR MMAC_STA_FLD_TABLE[MMAC_STA_FLD_COUNT + 1] = {
    {MMAC_STA_FLD_MAIN_OFFSET, nullptr, nullptr},
    {MMAC_STA_FLD_ICNCT_OFFSET, nullptr, nullptr},
    {MMAC_STA_FLD_TX_OFFSET, mTxFldConstructor, mTxFldDestructor},
    {MMAC_STA_FLD_RX_OFFSET, mrxFldConstructor, mrxFldDestructor},
    {MMAC_STA_FLD_SECURITY_OFFSET, mSecFldConstructor, mSecFldDestructor},
    {MMAC_STA_FLD_TPT_OFFSET, mTptCalcFldConstructor, mTptCalcFldDestructor},
    {MMAC_STA_FLD_RX_STATS_OFFSET, nullptr, nullptr},
    {MMAC_STA_FLD_LINK_QUALITY_OFFSET, rsMgrStaFldConstructor, rsMgrStaFldDestructor},
    {MIB_FLD_END, nullptr, nullptr},
};
// Both sides grow by the same tail amount, so the last field starts 1016 bytes before the record's
// end (25200 - 24184) on every build.
static_assert(MMAC_STA_FLD_LINK_QUALITY_OFFSET < MMAC_STA_RECORD_SIZE);

namespace {

// The combined wireless-mode value: band in the low nibble, modulation above.
constexpr ULONG kWirelessModeUnset = 0xFFFFFFFF;
constexpr ULONG kWirelessModeMaxBand = 2;
// 48 is 3 << 4, so modulation values 0 to 2 are accepted.
constexpr ULONG kWirelessModeLimit = 48;

// Used on failure paths after the objects are destroyed, so that the adapter keeps no dangling
// pointers to them.
void prvClearAdapterFields(ADAPTER_CONTEXT* adapter) {
    adapter->tesk = nullptr;
    adapter->lowerMac = nullptr;
}

}  // namespace

// Splits the combined wireless-mode setting into the separate band and modulation rows. It needs
// the tables mibInitialize sets up, and bring-up runs it before the flow processor exists, so the
// services start with the split values. An unset or out-of-range mode leaves both rows as they
// were.
void prvMmacAlForceAppStr(MIB* mib) {
    if (mib == nullptr || mib->regTbl == nullptr || mib->regStrTbl == nullptr) {
        LOG_TRACE();
        return;
    }
#if WVX_NDIS5
    mmacAlApplyRegStrTwins(mib);
#endif
    ULONG mode = kWirelessModeUnset;
    if (mibRegTblGet(mib->regTbl, MMAC_REG_WIRELESS_MODE, &mode) != STATUS_SUCCESS) return;
    // The band needs its own test because the upper limit alone would let it through: 0x13 is
    // below 48, but its band of 3 is refused.
    if (mode == kWirelessModeUnset || (mode & 0xF) > kWirelessModeMaxBand ||
        mode >= kWirelessModeLimit)
        return;
    // A mode of 0x21 (33) gives band 1 and modulation 2.
    mibRegTblSetInt(mib->regTbl, MMAC_REG_BAND_TYPE, mode & 0xF);
    mibRegTblSetInt(mib->regTbl, MMAC_REG_MODULATION_TYPE, mode >> 4);
}

// Handed to fpInitialize as its buildServiceArray callback. It picks the service constructors for
// the MAC type and returns them in a pool array; the two outputs are written only on success, so a
// caller must not use them after a failure.
NTSTATUS mmacFillRegisteredServicesArray(FP_SERVICE_CONSTRUCTOR** constructors, FLOW_PROCESSOR* fp,
                                         ULONG* numServices) {
    if (constructors == nullptr || fp == nullptr || numServices == nullptr)
        return STATUS_UNSUCCESSFUL;
    ULONG macType = MAC_TYPE_UNKNOWN;
    NTSTATUS s = mhiffGetMacType(fpGetMib(fp), &macType);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        UTIL_ASSERT(s == STATUS_SUCCESS);
        return s;
    }
    if (macType > MAC_TYPE_FRV) {
        LOG_TRACE();
        UTIL_ASSERT(macType <= MAC_TYPE_FRV);
        return STATUS_UNSUCCESSFUL;
    }
    // The expected length, held against the list actually assembled below; adding a service means
    // changing these constants along with the arrays.
    const ULONG count = macType == MAC_TYPE_QNL   ? MMAC_SERVICES_QNL
                        : macType == MAC_TYPE_TVK ? MMAC_SERVICES_TVK
                        : macType == MAC_TYPE_FRV ? MMAC_SERVICES_FRV
                                                  : MMAC_SERVICES_VLN;
    static constexpr FP_SERVICE_CONSTRUCTOR kCommon[] = {
        msysAddService,       mpmAddService,          mcnctAddService,
        mtxAddService,        mSpctrmAddService,      mrdrAddService,
        mscdAddService,       mICnctAddService,       mLinkQualAddService,
        mrxAddService,        mcalibAddService,       msvAddService,
        mscnAddService,       mrfKillAddService,      mSecurityAddService,
        mWowlanAddService,    mledAddService,         mMeasurementsAddService,
        mNmprAddService,      mHighDensityAddService, mCoexAddService,
    };
    static constexpr FP_SERVICE_CONSTRUCTOR kVelnor[] = {mPncAddService, mBfAddService,
                                                         mPanCnctAddService};
    static_assert(sizeof kCommon / sizeof kCommon[0] == MMAC_SERVICES_QNL);
    // The 21 common entries, one for mHapAddService and three more make 25, the most the local
    // list can receive, so filling it cannot overrun.
    static_assert(sizeof kCommon / sizeof kCommon[0] + 1 + sizeof kVelnor / sizeof kVelnor[0] ==
                  MMAC_SERVICES_MAX);
    // Filled in full first, so that a list longer than the MAC type's count
    // is caught as surely as a shorter one.
    FP_SERVICE_CONSTRUCTOR list[MMAC_SERVICES_MAX];
    ULONG filled = 0;
    for (FP_SERVICE_CONSTRUCTOR c : kCommon) list[filled++] = c;
    // These range tests rely on the numeric order of the MAC types. TVK gets 21 + 1 = 22 entries,
    // the types between TVK and FRV get 21 + 1 + 3 = 25, and FRV, which skips this entry, gets 21
    // + 3 = 24.
    if (macType >= MAC_TYPE_TVK && macType < MAC_TYPE_FRV) list[filled++] = mHapAddService;
    if (macType > MAC_TYPE_TVK)
        for (FP_SERVICE_CONSTRUCTOR c : kVelnor) list[filled++] = c;
    if (filled != count) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Allocated only after the count has been confirmed, so the rejections above have nothing to
    // free.
    MMAC_REGISTERED_SERVICES_ARRAY array = nullptr;
    OS_MEM_ALLOC(&array, count * static_cast<ULONG>(sizeof(FP_SERVICE_CONSTRUCTOR)), 0,
                 MMAC_SERVICES_ARRAY_TAG);
    if (array == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(array, list, count * sizeof(FP_SERVICE_CONSTRUCTOR));
    *constructors = array;
    *numServices = count;
    return STATUS_SUCCESS;
}

// Builds in dependency order: the MIB, an empty flow processor, the NIC object, the card
// specifics, then the flow processor's initialization and its init event. Each failure branch
// undoes what exists so far, so a new step needs its release added to every branch after it.
NTSTATUS mmacAlMpInitialize(MDC_CONTEXT* collector, ADAPTER_CONTEXT* adapter,
                            NDIS_HANDLE configurationHandle, NDIS_RESOURCE_LIST* resources) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    MIB* mib = mibConstruct();
    if (mib == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MIB_INIT_PARAMS p{};
    // The structure is zeroed and the copy stops one byte short, so the name stays terminated.
    std::strncpy(p.name, "MMAC MIB", sizeof p.name - 1);
    p.configuration = configurationHandle;
    p.regCount = MMAC_REG_ROW_COUNT;  // the table keeps one slot past its rows: ids 0 .. 192
    p.regStrCount = MMAC_REG_STR_COUNT;
    p.regRows = g_mmacRegistryTable;
    p.regStrRows = g_mmacRegistryStringTable;
    p.ordCount = MMAC_MIB_ORD_TABLE_COUNT;
    p.ordVarLenCount = MMAC_MIB_VAR_LEN_ORD_COUNT;
    p.mhiffCount = MMAC_MIB_CMD_COUNT;
    p.staRecordSize = MMAC_STA_RECORD_SIZE;
    p.staFields = MMAC_STA_FLD_TABLE;
    p.chTblFlag = 1;
    if (mibInitialize(mib, &p) != STATUS_SUCCESS) {
        mibDestruct(mib);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    prvMmacAlForceAppStr(mib);

    // Construction and initialization are separate because of a mutual need: the NIC callbacks
    // take the flow processor as their context, while fpInitialize takes the NIC object.
    FLOW_PROCESSOR* fp = fpConstruct("mmacFP");
    if (fp == nullptr) {
        mibDestruct(mib);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    TESK_CALLBACKS cb{};
    cb.context = fp;
    cb.currentCommandFlow = nullptr;
    cb.rxCallback = mmacAlCbReceiveComplete;
    cb.notifyCallback = mmacAlCbNotification;
    cb.meInterruptCallback = mmacAlCbHapInterrupt;
    cb.baSequenceCallback = mmacAlCbBaNotification;
    TESK_CONTEXT* tesk = nullptr;
    if (teskInitialize(&tesk, adapter->adapterHandle, adapter, configurationHandle, resources, &cb,
                       collector) != STATUS_SUCCESS) {
        fpDestruct(fp);
        mibDestruct(mib);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (mhiffInitializeCardSpecifics(mib, tesk) != STATUS_SUCCESS) {
        // The NIC object goes first because its callbacks carry fp as their context; destroying fp
        // earlier would leave them a stale pointer.
        teskHalt(tesk);
        fpDestruct(fp);
        mibDestruct(mib);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Published before fpInitialize and the init event, so code they run can already reach both
    // through the adapter. From here on a failure must also clear these fields.
    adapter->tesk = tesk;
    adapter->lowerMac = fp;

    FP_INIT_PARAMS fpParams{};
    fpParams.numEvents = MMAC_NUM_EVENTS;
    fpParams.buildServiceArray = mmacFillRegisteredServicesArray;
    fpParams.adapterContext = adapter;
    fpParams.tesk = tesk;
    fpParams.mib = mib;
    fpParams.oidMap = g_mmacOidEventMap;
    fpParams.statusMap = g_mmacStatusEventMap;
    fpParams.dumpCollector = collector;
    if (fpInitialize(fp, &fpParams) != STATUS_SUCCESS) {
        teskHalt(tesk);
        fpDestruct(fp);
        mibDestruct(mib);
        prvClearAdapterFields(adapter);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (fpStartFlowWithEvent(fp, MMAC_EV_INIT, FP_EVENT_SYNC, nullptr, 0) != STATUS_SUCCESS) {
        // The flow processor is initialized by now and may have timers and flows active, so the
        // full shutdown sequence replaces the direct destruction used above. mmacAlMpDestruct also
        // releases the NIC object and the MIB.
        mmacAlMpHalt(fp);
        mmacAlMpCleanup(fp);
        mmacAlMpDestruct(fp);
        prvClearAdapterFields(adapter);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The order matters: the halt event goes out first, then timers are cancelled and active flows
// awaited, and only then does the NIC halt event start. Event results are ignored, so a failing
// step does not stop the rest.
void mmacAlMpHalt(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return;
    fpStartFlowWithEvent(fp, MMAC_EV_HALT, 0, nullptr, 0);
    fpCancelAllTimers(fp);
    fpWaitForActiveFlows(fp);
    fpStartFlowWithEvent(fp, MMAC_EV_HALT_NIC, 0, nullptr, 0);
}

NTSTATUS mmacAlMpCleanup(FLOW_PROCESSOR* fp) {
    // Having nothing to clean up counts as success, whereas shutdown and reset report a bad
    // parameter for null.
    if (fp == nullptr) return STATUS_SUCCESS;
    return fpStartFlowWithEvent(fp, MMAC_EV_CLEAN_UP, 0, nullptr, 0);
}

void mmacAlMpDestruct(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return;
    // Both pointers are fetched first because fp can no longer be asked for them once destructed.
    MIB* mib = fpGetMib(fp);
    TESK_CONTEXT* tesk = fpGetTesk(fp);
    if (tesk != nullptr) teskHalt(tesk);
    fpDestruct(fp);
    if (mib != nullptr) mibDestruct(mib);
}

NTSTATUS mmacAlMpShutdown(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return fpStartFlowWithEvent(fp, MMAC_EV_GO_DOWN, 0, nullptr, 0);
}

NTSTATUS mmacAlMpReset(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const NTSTATUS s = fpStartFlowWithEvent(fp, MMAC_EV_RESET_INIT, 0, nullptr, 0);
    // A failed preparation ends the reset here; the request event is not started.
    if (s != STATUS_SUCCESS) return s;
    return fpStartFlowWithEvent(fp, MMAC_EV_RESET_REQUEST, FP_EVENT_SYNC, nullptr, 0);
}

NTSTATUS mmacAlMpDevicePnPEventNotify(FLOW_PROCESSOR* fp, ULONG pnpEvent, PVOID buffer,
                                      ULONG length) {
    if (fp == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Only a power-profile change with a payload of exactly one ULONG starts a flow. Everything
    // else, surprise removal included, is answered with success and no action.
    if (pnpEvent == MMAC_PNP_POWER_PROFILE_CHANGED && buffer != nullptr && length == sizeof(ULONG))
        return fpStartFlowWithEvent(fp, MMAC_EV_WIN_POWER_SOURCE, 0, buffer, length);
    return STATUS_SUCCESS;
}

// Every doubtful outcome counts as a hang: a null flow processor or a failure of either event
// gives TRUE.
BOOLEAN mmacAlMpCheckForHang(FLOW_PROCESSOR* fp) {
    if (fp == nullptr) return TRUE;
    if (fpStartFlowWithEvent(fp, MMAC_EV_CHECK_FOR_HANG, 0, nullptr, 0) != STATUS_SUCCESS)
        return TRUE;
    // Preset to hung, so a handler that succeeds without writing an answer still yields TRUE.
    UCHAR hang = 1;
    UCHAR* answer = &hang;
    // The payload is the pointer itself, so the length is a pointer's size and the handler writes
    // through it into hang. Both are stack variables, so this event must be finished before the
    // function returns.
    if (fpStartFlowWithEvent(fp, MMAC_EV_CHECK_STATUS, FP_EVENT_SYNC, &answer, sizeof answer) !=
        STATUS_SUCCESS)
        return TRUE;
    return hang != 0 ? TRUE : FALSE;
}
