// Stand-ins for the services of the upper MAC's flow processor that are not
// built yet. Each is a service under the display name its own subsystem gives
// it and does the least that lets the upper MAC run: it answers a reset
// completion (event 15, status 0) with one set-up complete (event 10), so that
// the reset barrier can finish. The high-density stand-in carries the
// observer of the policy's CRAD events (hpolicyparts.h) and of the lower
// MAC's 802.11h measurement reports (events 97 and 100). The PAN security stand-in sends the
// port-1 key requests and the global-key restore (event 234) a test asks for. Scenarios and tests that drive the
// connection manager without the policy's road post its events themselves
// (hmacStandinAttemptToConnect and the others below).
// The CCX, 802.11k and high-density stand-ins pass the requests a test or
// scenario gives them to the lower MAC and keep the reports.
// Tests may make a constructor fail or a stand-in stay silent (hmacStandins()).
#include "standins/hmacstandins.h"
#include "standins/hpolicyparts.h"
#include "standins/hsecurity.h"

#include <cstddef>
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/mib/mibchtbl.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "miniport/ndis60/miniportmanager60.h"

HmacStandinControl& hmacStandins() {
    static HmacStandinControl c;
    return c;
}

namespace {


const char* const kNames[HMAC_NUM_SERVICES + 1] = {
    nullptr,
    "HMAC SYS SERVICE",        // 1: built (hmacsys)
    "Connection manager",      // 2: connection manager, upper-MAC core services
    "HmacTGh",                 // 3: built (hmactgh)
    "hMacCcxS36",              // 4: built (hmacccxs36)
    "HmacPolicyService",       // 5: connection policy manager
    "HMAC SCAN SERVICE",       // 6: built (hmacscan)
    "HmacTxService",           // 7: built (hmactx)
    "HMAC IBSS CONNECTION MANAGER",  // 8: built (hmacibssconnection)
    "HmacRxService",           // 9: built (hmacrx)
    "HMAC SV SERVICE",         // 10: its own stand-in (hmacsv.cpp)
    "MGMT FRAME service",      // 11: built (hmacmgmtframe)
    "HmacQosService",          // 12: built (hmacqos)
    "HmacSecurityService",     // 13: built (hmacsecurity)
    "HmacSpectrum",            // 14: 802.11d, spectrum/CCX/diagnostic services
    "HMAC LINK QUALITY",       // 15: its own stand-in (hmaclinkquality.cpp)
    "HmacTGk",                 // 16: 802.11k
    "HMAC_CCXService",         // 17: CCX service
    "HmacEouService",          // 18: EOU
    "HMAC_YrnService",         // 19: built (hmacyrn)
    "HMAC_HdService",          // 20: high density
    "HMAC_BCSService",         // 21: BCS measurement
    "PAN policy manager",      // 22: built (hmacpanpolicy)
    "PAN Connection manager",  // 23: built (hmacpanconnection)
    "PAN Security Service",    // 24: PAN soft access point
};

constexpr ULONG kTgkId = 16;
constexpr ULONG kEvTghReport = 97, kEvMeasureStarted = 100, kEvCcxReport = 103, kEvTgkReport = 105;
constexpr ULONG kEvCurrentUcodeSettings = 470, kEvHiddenNodeRssiReport = 471;
constexpr ULONG kObserverId = 20;  // the high-density stand-in
constexpr ULONG kAllRates = 0x0FFF0F00;      // the four CCK rates (basic and supported), the eight OFDM ones

void prvFree(SERVICE_HEADER* s) { OS_MEM_FREE(s, sizeof(HmacStandinService), 0); }

NTSTATUS prvOnResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (hmacStandins().silent.count(s->serviceIndex) != 0) return STATUS_SUCCESS;
    ULONG status = 1;
    if (e->payload != nullptr && e->length >= sizeof(status))
        std::memcpy(&status, e->payload, sizeof(status));
    if (status != STATUS_SUCCESS) return STATUS_SUCCESS;
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// A measurement report (or start) of the lower MAC, kept with its bytes.
NTSTATUS prvOnMeasureReport(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    HmacMeasureReport r{e->id, 0, {}};
    if (e->payload != nullptr && e->length >= sizeof(HMAC_STATUS_INDICATION)) {
        HMAC_STATUS_INDICATION ind;
        std::memcpy(&ind, e->payload, sizeof ind);
        r.status = ind.status;
        if (ind.buffer != nullptr)
            r.bytes.assign(static_cast<const UCHAR*>(ind.buffer), static_cast<const UCHAR*>(ind.buffer) + ind.length);
    }
    hmacStandinMeasureReports().push_back(std::move(r));
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS hmacStandinAdd(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr || id < 1 || id > HMAC_NUM_SERVICES) return STATUS_WLAN_BAD_PARAMETER;
    if (hmacStandins().failConstructor == id) return STATUS_UNSUCCESSFUL;
    HmacStandinService* s = nullptr;
    OS_MEM_ALLOC(&s, sizeof(HmacStandinService), 0, PoolTag("_Hsi"));
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(s, 0, sizeof(*s));
    std::strncpy(s->header.name, kNames[id], FP_SERVICE_NAME_LEN - 1);
    s->header.destructor = prvFree;
    fpRegisterEvent(fp, HMAC_EV_RESET_COMPLETE, id, prvOnResetComplete);
    if (id == kObserverId) {
        hpolicystandin::registerObserver(fp, id);
        fpRegisterEvent(fp, kEvCurrentUcodeSettings, id, prvOnMeasureReport);
        fpRegisterEvent(fp, kEvHiddenNodeRssiReport, id, prvOnMeasureReport);
        // Beside the 802.11h service: the lower MAC's 802.11h reports as they come.
        fpRegisterEvent(fp, kEvTghReport, id, prvOnMeasureReport);
        fpRegisterEvent(fp, kEvMeasureStarted, id, prvOnMeasureReport);
        // Beside the CCX radio measurement service: the lower MAC's CCX reports.
        fpRegisterEvent(fp, kEvCcxReport, id, prvOnMeasureReport);
    }
    if (id == kTgkId) fpRegisterEvent(fp, kEvTgkReport, id, prvOnMeasureReport);
    *out = &s->header;
    return STATUS_SUCCESS;
}

const char* hmacStandinName(ULONG id) { return id >= 1 && id <= HMAC_NUM_SERVICES ? kNames[id] : nullptr; }

// The policy manager's choice: the record of the key becomes the candidate
// and the connection service is asked to connect.
NTSTATUS hmacStandinPanMediumByPolicyOnly(FLOW_PROCESSOR* upperMac) {
    SERVICE_HEADER* pan = fpGetServiceByName(upperMac, HPAN_CNCT_SERVICE_NAME);
    if (pan == nullptr) return STATUS_UNSUCCESSFUL;
    fpUnregisterEvent(upperMac, HMAC_EV_BSS_CLEAR_MEDIUM, pan->serviceIndex);
    return STATUS_SUCCESS;
}

NTSTATUS hmacStandinAttemptToConnect(FLOW_PROCESSOR* upperMac, const MIB_BSS_KEY& key) {
    MIB* mib = fpGetMib(upperMac);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    // The policy's own rate set, which the BSS's rates are matched against:
    // every rate while the operating system has set none.
    ULONG rates = 0;
    USHORT length = sizeof rates;
    if (hmacAlPtQueryOrdinal(upperMac, MIB_ORD_OPERATIONAL_RATES, 0, &rates, &length) == STATUS_SUCCESS && rates == 0) {
        rates = kAllRates;
        hmacAlPtSetOrdinal(upperMac, MIB_ORD_OPERATIONAL_RATES, 0, &rates, sizeof rates);
    }
    MIB_LOCK_SET set{};
    set.bssTbl = mib->bssTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = mibBssTblSetCandidate(mib->bssTbl, &key);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    if (s != STATUS_SUCCESS) return s;
    MIB_BSS_KEY copy = key;
    return fpStartFlowWithEvent(upperMac, HMAC_EV_ATTEMPT_TO_CONNECT, 0, &copy, sizeof copy);
}

NTSTATUS hmacStandinTerminate(FLOW_PROCESSOR* upperMac, ULONG reason, const MIB_BSS_KEY& key) {
    struct {
        ULONG reason;
        MIB_BSS_KEY key;
    } __attribute__((packed)) r{reason, key};
    static_assert(sizeof r == 52);
    return fpStartFlowWithEvent(upperMac, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, 0, &r, sizeof r);
}

// The engine gives the adapter back: ownership ends and the NIC is set up
// again, after which the policy applies a radio-off it postponed.
NTSTATUS hmacStandinEngineGiveBack(FLOW_PROCESSOR* upperMac) {
    ULONG none = 0;
    const NTSTATUS s = hmacAlPtSetOrdinal(upperMac, MIB_ORD_NIC_OWNERSHIP, 0, &none, sizeof none);
    if (s != STATUS_SUCCESS) return s;
    return fpStartFlowWithEvent(upperMac, HMAC_EV_NIC_SETUP_COMPLETE, 0, nullptr, 0);
}

namespace {
constexpr ULONG kPanPort = 1;
}  // namespace

NTSTATUS hmacStandinPanSetKey(FLOW_PROCESSOR* upperMac, const KEY_SET_REQUEST& request) {
    KEY_SET_REQUEST r = request;
    r.keyType = MSEC_KEY_TYPE_PAN;
    const NTSTATUS s = hsec::setKey(upperMac, r, kPanPort);
    mSecurityWipe(&r, sizeof r);
    return s;
}

NTSTATUS hmacStandinPanDeleteKey(FLOW_PROCESSOR* upperMac, const KEY_DEL_REQUEST& request) {
    KEY_DEL_REQUEST r = request;
    r.keyType = MSEC_KEY_TYPE_PAN;
    return hsec::deleteKey(upperMac, r, kPanPort);
}

NTSTATUS hmacStandinPanRestoreGlobalKeys(FLOW_PROCESSOR* upperMac, ULONG contexts) {
    auto* context = upperMac != nullptr ? static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(upperMac)) : nullptr;
    if (context == nullptr || context->lowerMac == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return fpStartFlowWithEvent(context->lowerMac, MMAC_EV_RESTORE_GLOBAL_KEYS, 0, &contexts, sizeof contexts);
}

NTSTATUS hmacStandinMissedBeacons(FLOW_PROCESSOR* upperMac) {
    return fpStartFlowWithEvent(upperMac, HMAC_EV_DISCNCT_MISSED_BCONS, 0, nullptr, 0);
}

std::vector<HmacMeasureReport>& hmacStandinMeasureReports() {
    static std::vector<HmacMeasureReport> reports;
    return reports;
}

NTSTATUS hmacStandinMeasureRequest(FLOW_PROCESSOR* upperMac, const void* request, ULONG length) {
    std::vector<UCHAR> copy(static_cast<const UCHAR*>(request), static_cast<const UCHAR*>(request) + length);
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(upperMac, OID_ZWLAN_TGH_MEASUREMENT, copy.data(), length, &read, &needed);
}

NTSTATUS hmacStandinRadioMeasurementRequest(FLOW_PROCESSOR* upperMac, const void* frame, ULONG length) {
    std::vector<UCHAR> copy(static_cast<const UCHAR*>(frame), static_cast<const UCHAR*>(frame) + length);
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(upperMac, OID_ZWLAN_RADIO_MEASUREMENT_REQUEST, copy.data(), length, &read, &needed);
}

NTSTATUS hmacStandinMeasurementBcnInfo(FLOW_PROCESSOR* upperMac, const UCHAR* frame, USHORT length) {
    struct {
        USHORT length;
        USHORT reserved;
        const UCHAR* frame;
    } __attribute__((packed)) info{length, 0, frame};
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(upperMac, OID_ZWLAN_MEASUREMENT_BCN_INFO, &info, sizeof info, &read, &needed);
}

NTSTATUS hmacStandinHdParams(FLOW_PROCESSOR* upperMac, const void* params, ULONG length) {
    std::vector<UCHAR> copy(static_cast<const UCHAR*>(params), static_cast<const UCHAR*>(params) + length);
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(upperMac, OID_ZWLAN_HD_PARAMS, copy.data(), length, &read, &needed);
}

NTSTATUS hmacStandinHiddenNode(FLOW_PROCESSOR* upperMac, const void* state, ULONG length) {
    std::vector<UCHAR> copy(static_cast<const UCHAR*>(state), static_cast<const UCHAR*>(state) + length);
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(upperMac, OID_ZWLAN_HIDDEN_NODE_STATE, copy.data(), length, &read, &needed);
}

#define HMAC_STANDIN(fn) \
    NTSTATUS fn(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) { return hmacStandinAdd(fp, id, out); }
HMAC_STANDIN(hSpctrmAddService)
HMAC_STANDIN(hTGkAddService)
HMAC_STANDIN(hEouAddService)
HMAC_STANDIN(hHighDensityAddService)
HMAC_STANDIN(hBcsAddService)
HMAC_STANDIN(hPanSecurityAddService)
#undef HMAC_STANDIN
