// Stand-ins for the services of the upper MAC's flow processor that are not
// built yet. Each is a service under the display name its own subsystem gives
// it and does the least that lets the upper MAC run: it answers a reset
// completion (event 15, status 0) with one set-up complete (event 10), so that
// the reset barrier can finish. The management-engine link passes every frame
// of the transmit chain on (event 452 to event 219) and every received packet
// (event 451 to event 244). The policy manager leaves the active policy
// undefined (its first word 1) and the wireless mode on both bands, and fills
// a probe request's SSID (the wildcard) and rates (all of them before the
// lower MAC has a rate set); the PAN
// policy manager answers the scan's medium request (event 127) with "medium
// clear" (499), or as a test says.
// Tests may make a constructor fail or a stand-in stay silent (hmacStandins()).
#include "standins/hmacstandins.h"
#include "standins/hqosbaoriginator.h"

#include <cstring>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "mmac/mmacconnection/mcnctordinals.h"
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
    "HmacTGh",                 // 3: 802.11h, spectrum/CCX/diagnostic services
    "hMacCcxS36",              // 4: CCX radio measurement
    "HmacPolicyService",       // 5: connection policy manager
    "HMAC SCAN SERVICE",       // 6: built (hmacscan)
    "HmacTxService",           // 7: built (hmactx)
    "HMAC IBSS CONNECTION MANAGER",  // 8: IBSS connection, upper-MAC core services
    "HmacRxService",           // 9: built (hmacrx)
    "HMAC SV SERVICE",         // 10: its own stand-in (hmacsv.cpp)
    "MGMT FRAME service",      // 11: built (hmacmgmtframe)
    "HmacQosService",          // 12: QoS, security association and QoS
    "HmacSecurityService",     // 13: security association
    "HmacSpectrum",            // 14: 802.11d, spectrum/CCX/diagnostic services
    "HMAC LINK QUALITY",       // 15: its own stand-in (hmaclinkquality.cpp)
    "HmacTGk",                 // 16: 802.11k
    "HMAC_CCXService",         // 17: CCX service
    "HmacEouService",          // 18: EOU
    "HMAC_YrnService",         // 19: management-engine link
    "HMAC_HdService",          // 20: high density
    "HMAC_BCSService",         // 21: BCS measurement
    "PAN policy manager",      // 22: PAN soft access point
    "PAN Connection manager",  // 23: PAN soft access point
    "PAN Security Service",    // 24: PAN soft access point
};

constexpr ULONG kEngineLinkId = 19;
constexpr ULONG kPolicyId = 5;
constexpr ULONG kPanPolicyId = 22;
constexpr ULONG kWirelessModeBoth = 2;
constexpr USHORT kProbeNoCck = 0x8;
constexpr ULONG kCckRateBytes = 0xFF00FF00;  // bytes 1 and 3 of a rate mask
constexpr ULONG kAllRates = 0x00FF0F00;      // the four CCK rates basic, the eight OFDM ones
constexpr ULONG kEvYrnTxPacket = 452, kEvTxPacketEventComplete = 219;
constexpr ULONG kEvYrnRxPacket = 451, kEvDataIndicateComplete = 244;

void prvFree(SERVICE_HEADER* s) { OS_MEM_FREE(s, sizeof(HmacStandinService), 0); }

NTSTATUS prvOnResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (hmacStandins().silent.count(s->serviceIndex) != 0) return STATUS_SUCCESS;
    ULONG status = 1;
    if (e->payload != nullptr && e->length >= sizeof(status))
        std::memcpy(&status, e->payload, sizeof(status));
    if (status != STATUS_SUCCESS) return STATUS_SUCCESS;
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// The engine takes nothing: every frame goes on, with the same descriptor.
NTSTATUS prvOnTxPacket(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    return cfCreateAndPostEvent(flow, kEvTxPacketEventComplete, 0, e->payload, e->length);
}

// Nor any received packet: each is indicated.
NTSTATUS prvOnRxPacket(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    return cfCreateAndPostEvent(flow, kEvDataIndicateComplete, 0, e->payload, e->length);
}

// The policy manager's start: an undefined active policy; the wireless mode
// and desired BSS type from its registry keys (ad hoc allowed, the key's
// default).
NTSTATUS prvPolicyInit(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    MIB* mib = fpGetMib(s->fp);
    MIB_REG_TBL* reg = nullptr;
    MIB_ORD_TBL* ord = nullptr;
    if (mib == nullptr || mibGetRegTbl(mib, &reg) != STATUS_SUCCESS || mibGetOrdTbl(mib, &ord) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    HMAC_ACTIVE_POLICY policy{};
    policy.undefined = 1;
    if (mibOrdVarLenTblSetLocked(mib, MIB_VORD_ACTIVE_POLICY, sizeof policy, &policy) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    const struct {
        ULONG row, ordinal;
    } kRows[] = {{HMAC_REG_BAND_TYPE, MIB_ORD_WIRELESS_MODE_BAND},
                 {HMAC_REG_MODULATION_TYPE, MIB_ORD_WIRELESS_MODE_PROTOCOL},
                 {HMAC_REG_CONNECTION_PRIORITY, MIB_ORD_DESIRED_BSS_TYPE}};
    for (const auto& r : kRows) {
        ULONG v = kWirelessModeBoth;
        mibRegTblGet(reg, r.row, &v);
        mibOrdTblSet(ord, r.ordinal, v);
    }
    mibOrdTblSet(ord, MIB_ORD_ADHOC_MODE, 0);
    return STATUS_SUCCESS;
}

// The policy manager's part of a probe request: the wildcard SSID element and
// the lower MAC's operational rates, without the CCK rates when the request
// says so (option bit 3: a 5.2 GHz scan).
NTSTATUS prvPolicyProbeFill(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return STATUS_SUCCESS;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    auto* ssid = static_cast<UCHAR*>(cfAllocate(flow, UTIL_IE_HEADER));
    if (ssid == nullptr) return STATUS_UNSUCCESSFUL;
    ssid[0] = UTIL_IE_ID_SSID;
    ssid[1] = 0;
    NTSTATUS status = hmfmAddIeToFill(flow, fill, ssid);
    if (status != STATUS_SUCCESS) return status;
    ULONG rates = 0;
    USHORT length = sizeof rates;
    // Before the lower MAC has a rate set (not yet connected), or without one: every rate.
    if (hmacAlPtQueryOrdinal(s->fp, MIB_ORD_OPERATIONAL_RATES, 0, &rates, &length) != STATUS_SUCCESS || rates == 0)
        rates = kAllRates;
    if ((hmfmRequestWord(fill->frame.word).option & kProbeNoCck) != 0) rates &= ~kCckRateBytes;
    // The rate elements go into the frame's buffer, as every fill handler's.
    UCHAR block[2 * (UTIL_IE_HEADER + UTIL_MAX_RATES_IN_IE)] = {};
    ULONG left = 0;
    block[0] = UTIL_IE_ID_SUPPORTED_RATES;
    utilSupportedRatesToIe(block, rates, 0, 1, &left);
    status = hmfmAddIeToFill(flow, fill, block);
    if (status != STATUS_SUCCESS || left == 0) return status;
    UCHAR* extended = block + UTIL_IE_HEADER + block[1];
    extended[0] = UTIL_IE_ID_EXTENDED_RATES;
    utilSupportedRatesToIe(extended, left, 0, 1, &left);
    return hmfmAddIeToFill(flow, fill, extended);
}

// The connection manager's addresses of a management frame (not for the soft
// access point's port): address 1 the request's destination, address 2 the
// adapter's own address, address 3 the current BSSID.
constexpr ULONG kConnectionId = 2;
NTSTATUS prvAddressFill(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(MGMT_FRAME_FILL_CONTEXT)) return STATUS_UNSUCCESSFUL;
    auto* c = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (c->portFlag == HMFM_PORT_PAN) return STATUS_SUCCESS;
    UCHAR own[6] = {};  // stays zero where no lower MAC answers (an upper MAC alone)
    ULONG written = 0, needed = 0;
    hmacAlPtQueryInformation(s->fp, OID_DOT11_CURRENT_ADDRESS, own, sizeof own, &written, &needed);
    UTIL_MGMT_HEADER h;
    std::memcpy(&h, c->frame.header, sizeof h);
    std::memcpy(h.address1, c->destination, sizeof h.address1);
    std::memcpy(h.address2, own, sizeof h.address2);
    std::memcpy(h.address3, hmacStandins().currentBssid, sizeof h.address3);
    std::memcpy(c->frame.header, &h, sizeof h);
    return STATUS_SUCCESS;
}

// The soft access point's answer to the scan's medium request.
NTSTATUS prvPanMedium(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    const ULONG answer = hmacStandins().panMediumAnswer;
    if (answer == 0) return STATUS_SUCCESS;
    return cfCreateAndPostEvent(flow, answer, 0, nullptr, 0);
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
    if (id == HQOS_STANDIN_SERVICE_ID) hqosBaOriginatorStandinRegister(fp, id);
    if (id == kPolicyId) {
        fpRegisterEvent(fp, HMAC_EV_INIT, id, prvPolicyInit);
        fpRegisterEvent(fp, HMAC_EV_PROBE_REQ_FILL, id, prvPolicyProbeFill);
    }
    if (id == kConnectionId) fpRegisterEvent(fp, HMAC_EV_MGMT_FILL, id, prvAddressFill);
    if (id == kPanPolicyId) fpRegisterEvent(fp, HMAC_EV_SCAN_COEX_REQUEST_RF, id, prvPanMedium);
    if (id == kEngineLinkId) {
        fpRegisterEvent(fp, kEvYrnTxPacket, id, prvOnTxPacket);
        fpRegisterEvent(fp, kEvYrnRxPacket, id, prvOnRxPacket);
    }
    *out = &s->header;
    return STATUS_SUCCESS;
}

const char* hmacStandinName(ULONG id) { return id >= 1 && id <= HMAC_NUM_SERVICES ? kNames[id] : nullptr; }

#define HMAC_STANDIN(fn) \
    NTSTATUS fn(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) { return hmacStandinAdd(fp, id, out); }
HMAC_STANDIN(hcnctAddService)
HMAC_STANDIN(hTGhAddService)
HMAC_STANDIN(hCcxS36AddService)
HMAC_STANDIN(hPolicyAddService)
HMAC_STANDIN(hICnctAddService)
HMAC_STANDIN(hqosAddService)
HMAC_STANDIN(hSecurityAddService)
HMAC_STANDIN(hSpctrmAddService)
HMAC_STANDIN(hTGkAddService)
HMAC_STANDIN(hccxAddService)
HMAC_STANDIN(hEouAddService)
HMAC_STANDIN(hYrnAddService)
HMAC_STANDIN(hHighDensityAddService)
HMAC_STANDIN(hBcsAddService)
HMAC_STANDIN(hPanPolicyAddService)
HMAC_STANDIN(hPanCnctAddService)
HMAC_STANDIN(hPanSecurityAddService)
#undef HMAC_STANDIN

// The field constructors of services not built yet: nothing to set up.
void hccxBssFieldCtor(PVOID, PVOID) {}
void hPanStaFieldCtor(PVOID, PVOID) {}
void hPanStaFieldDtor(PVOID, PVOID) {}
