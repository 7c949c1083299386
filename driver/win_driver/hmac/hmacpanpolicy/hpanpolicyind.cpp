// The PAN port's indications: the requests the state functions post (event
// 501) become the Native 802.11 status buffers a station port would give,
// indicated on port 1 once the state function is done. Also the policy's
// diagnostic view.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpanpolicy/hpanpolicy.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "wvx/dot11status.h"

namespace {

constexpr ULONG kPiBssTypeInfrastructure = 1;
constexpr ULONG kPiReasonByOs = 7;
constexpr ULONG kPiDsUnknown = 2;
constexpr ULONG kPiPhyIndex = 2;
constexpr ULONG kPiDuplexFull = 1;
constexpr ULONG kPiAutoNegotiation = 3;
constexpr ULONG kPiLinkSpeedDefault = 0xFFFFFFFF;
constexpr UCHAR kPiRates[8] = {0x02, 0x04, 0x0B, 0x16, 0x0C, 0x12, 0x18, 0x24};
// Length of the two elements without the SSID text: two element headers plus the rate bytes. A
// 5-byte SSID therefore gives a beacon part of 17 bytes. Keep it in step with the layout built in
// prvPanPolicyAssocCompleteInd, which reports its beacon size from this value.
constexpr ULONG kPiBeaconFixed = UTIL_IE_HEADER + UTIL_IE_HEADER + sizeof kPiRates;  // 12 besides the SSID

HPAN_POLICY_SERVICE* prvPi(SERVICE_HEADER* s) { return reinterpret_cast<HPAN_POLICY_SERVICE*>(s); }

// The caller passes the sizeof of its fixed structure. For the association completion this leaves
// out the elements and PHY list that trail it; their extent is given by the offset and size fields
// instead.
NDIS_OBJECT_HEADER prvPiHeader(ULONG size) { return {NDIS_OBJECT_TYPE_DEFAULT, DOT11_INDICATION_REVISION_1, static_cast<USHORT>(size)}; }

// The builder's name is passed in because __func__ taken here would name this helper for every
// indication. Many callers hand over a stack structure, so the buffer is good only until this call
// returns.
void prvPiIndicate(HPAN_POLICY_SERVICE* s, ULONG code, PVOID buffer, ULONG length, const char* builder) {
    hmacAlMpIndicateStatusExWithPort(s->header.fp, code, buffer, length, builder, __LINE__, HPAN_POLICY_PORT);
}

// Caps the stored length so that a larger value can't make the copy into the beacon part run past
// the SSID array. A length of 0 passes through and yields an SSID element with no text.
ULONG prvPiSsidLength(const HPAN_POLICY_SERVICE* s) {
    return s->desiredSsid.uSSIDLength <= DOT11_SSID_MAX_LENGTH ? s->desiredSsid.uSSIDLength : DOT11_SSID_MAX_LENGTH;
}

void prvhPanPolicyIndicateLinkState(HPAN_POLICY_SERVICE* s, ULONG connectState) {
    NDIS_LINK_STATE ls{};
    if (utilBuildLinkState(&ls, kPiLinkSpeedDefault, connectState, __func__) != STATUS_SUCCESS) LOG_TRACE();
    prvPiIndicate(s, NDIS_STATUS_LINK_STATE, &ls, sizeof ls, __func__);
}

void prvhPanPolicyIndicateScanCnfrm(HPAN_POLICY_SERVICE* s) {
    ULONG status = 0;
    prvPiIndicate(s, NDIS_STATUS_DOT11_SCAN_CONFIRM, &status, sizeof status, __func__);
}

// Opens the attempt from the outside in: the connection start, then the association start for the
// one peer, which is the port's own PAN address. prvhPanPolicyIndicateConnComplete closes the two
// in the reverse order.
void prvhPanPolicyIndicateConnStart(HPAN_POLICY_SERVICE* s) {
    DOT11_CONNECTION_START_PARAMETERS start{};
    start.Header = prvPiHeader(sizeof start);
    start.BSSType = kPiBssTypeInfrastructure;
    prvPiIndicate(s, NDIS_STATUS_DOT11_CONNECTION_START, &start, sizeof start, __func__);
    DOT11_ASSOCIATION_START_PARAMETERS assoc{};
    assoc.Header = prvPiHeader(sizeof assoc);
    std::memcpy(assoc.MacAddr, s->panAddress, sizeof assoc.MacAddr);
    assoc.SSID.uSSIDLength = prvPiSsidLength(s);
    // The whole array is copied whatever the length; uSSIDLength tells the receiver how many of
    // the bytes count.
    std::memcpy(assoc.SSID.ucSSID, s->desiredSsid.ucSSID, sizeof assoc.SSID.ucSSID);
    prvPiIndicate(s, NDIS_STATUS_DOT11_ASSOCIATION_START, &assoc, sizeof assoc, __func__);
}

// The association has to be reported complete before the connection that contains it, and the link
// state follows both. The same failure value goes into both completions, so they can't disagree.
void prvhPanPolicyIndicateConnComplete(HPAN_POLICY_SERVICE* s, ULONG failure) {
    prvPanPolicyAssocCompleteInd(s, failure);
    DOT11_CONNECTION_COMPLETION_PARAMETERS done{};
    done.Header = prvPiHeader(sizeof done);
    done.uStatus = failure;
    prvPiIndicate(s, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, &done, sizeof done, __func__);
    NDIS_LINK_STATE ls{};
    ls.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(sizeof ls)};
    // Only 0 brings the link up; any other failure value reports it as disconnected, even though
    // the completions were sent.
    ls.MediaConnectState = failure == 0 ? HPAN_POLICY_LINK_CONNECTED : HPAN_POLICY_LINK_DISCONNECTED;
    ls.MediaDuplexState = kPiDuplexFull;
    ls.AutoNegotiationFlags = kPiAutoNegotiation;
    prvPiIndicate(s, NDIS_STATUS_LINK_STATE, &ls, sizeof ls, __func__);
}

void prvhPanPolicyIndicateDisassoc(HPAN_POLICY_SERVICE* s, ULONG reason) {
    DOT11_DISASSOCIATION_PARAMETERS d{};
    d.Header = prvPiHeader(sizeof d);
    std::memcpy(d.MacAddr, s->panAddress, sizeof d.MacAddr);
    // Only a requested disassociation carries the operating system's reason; every other cause is
    // reported as 0.
    d.uReason = reason == HPAN_POLICY_DISASSOC_REQUESTED ? kPiReasonByOs : 0;
    prvPiIndicate(s, NDIS_STATUS_DOT11_DISASSOCIATION, &d, sizeof d, __func__);
}

}  // namespace

// Lays out the service's assocCompletion buffer as the fixed parameters, the SSID element, the
// rates element and, on success, one PHY index. The buffer is shared by all calls on this service,
// so two calls must not overlap.
NTSTATUS prvPanPolicyAssocCompleteInd(HPAN_POLICY_SERVICE* s, ULONG failure) {
    UCHAR* b = s->assocCompletion;
    // Clears what an earlier indication left behind, since the used length varies with the SSID
    // and the outcome.
    std::memset(b, 0, sizeof s->assocCompletion);
    DOT11_ASSOCIATION_COMPLETION_PARAMETERS p{};
    p.Header = prvPiHeader(sizeof p);
    std::memcpy(p.MacAddr, s->panAddress, sizeof p.MacAddr);
    p.uStatus = failure;
    const ULONG ssid = prvPiSsidLength(s);
    UCHAR* beacon = b + sizeof p;
    beacon[0] = UTIL_IE_ID_SSID;
    beacon[1] = static_cast<UCHAR>(ssid);
    std::memcpy(beacon + UTIL_IE_HEADER, s->desiredSsid.ucSSID, ssid);
    UCHAR* rates = beacon + UTIL_IE_HEADER + ssid;
    rates[0] = UTIL_IE_ID_SUPPORTED_RATES;
    rates[1] = sizeof kPiRates;
    std::memcpy(rates + UTIL_IE_HEADER, kPiRates, sizeof kPiRates);
    // Offsets count from the start of the buffer, where p itself is placed, so the beacon part
    // begins right after the structure.
    p.uBeaconOffset = sizeof p;
    p.uBeaconSize = ssid + kPiBeaconFixed;
    if (ZelvoAuthenticationTypeToDot11AuthAlgorithm(s->authType, &p.AuthAlgo) != STATUS_SUCCESS) LOG_TRACE();
    p.UnicastCipher = s->unicastCipher;
    p.MulticastCipher = s->multicastCipher;
    p.bPortAuthorized = 1;
    p.DSInfo = kPiDsUnknown;
    const ULONG qos = prvhPanPolicyOrdinal(s, MIB_ORD_QOS_MODE);
    // Mode 1 becomes protocol 2, modes 2 and 3 both become 1, and any other mode becomes 0.
    p.ucActiveQoSProtocol = qos == 1 ? 2 : qos == 2 || qos == 3 ? 1 : 0;
    ULONG length = sizeof p + p.uBeaconSize;
    if (failure == 0) {
        // The list starts right after the SSID and rates, at an offset that may be unaligned: a
        // 5-byte SSID puts it 17 bytes past the structure. Hence the byte copy. On failure the
        // offset and size stay 0 and the buffer ends with the rates.
        std::memcpy(b + length, &kPiPhyIndex, sizeof kPiPhyIndex);
        p.uActivePhyListOffset = length;
        p.uActivePhyListSize = sizeof kPiPhyIndex;
        length += sizeof kPiPhyIndex;
    }
    // Copied in last because the PHY list fields are settled only after the elements have been
    // laid out.
    std::memcpy(b, &p, sizeof p);
    prvPiIndicate(s, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, b, length, __func__);
    return STATUS_SUCCESS;
}

// Turns one posted request into its indication. It returns success even for a malformed event,
// which only asserts, so the poster learns nothing from the status.
NTSTATUS hPanPolicyIndicate(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (service == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(HPAN_POLICY_INDICATION_REQUEST)) {
        UTIL_ASSERT(false);
        return STATUS_SUCCESS;
    }
    HPAN_POLICY_SERVICE* s = prvPi(service);
    if (utilIsPanEnabled(service->fp) == 0) return STATUS_SUCCESS;
    HPAN_POLICY_INDICATION_REQUEST r;
    // The request is copied out of the payload, so the builders work from a local whose parameters
    // stay put.
    std::memcpy(&r, e->payload, sizeof r);
    switch (r.code) {
        case HPAN_POLICY_IND_TEMPORAL_DISCONNECT:
        case HPAN_POLICY_IND_REACTIVATED:
            // prvhPanPolicyIndicateTemporalDisconnect: the code alone.
            prvPiIndicate(s, r.code, nullptr, 0, "prvhPanPolicyIndicateTemporalDisconnect");
            break;
        case NDIS_STATUS_LINK_STATE: prvhPanPolicyIndicateLinkState(s, r.parameter[0]); break;
        case NDIS_STATUS_DOT11_SCAN_CONFIRM: prvhPanPolicyIndicateScanCnfrm(s); break;
        case NDIS_STATUS_DOT11_CONNECTION_START: prvhPanPolicyIndicateConnStart(s); break;
        case NDIS_STATUS_DOT11_CONNECTION_COMPLETION: prvhPanPolicyIndicateConnComplete(s, r.parameter[0]); break;
        case NDIS_STATUS_DOT11_DISASSOCIATION: prvhPanPolicyIndicateDisassoc(s, r.parameter[0]); break;
        case NDIS_STATUS_DOT11_PHY_STATE_CHANGED:
            prvPiIndicate(s, NDIS_STATUS_DOT11_PHY_STATE_CHANGED, r.parameter, sizeof r.parameter,
                          "prvhPanPolicyIndicatePhyState");
            break;
        // Accepted but not passed on, which keeps it out of the default branch and its assertion.
        case NDIS_STATUS_DOT11_LINK_QUALITY: break;
        default:
            LOG_TRACE();
            UTIL_ASSERT(false);
            break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS prvhPanPolicyPlov(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e) {
    // The payload holds a pointer to the page, not the page itself, so its length is checked
    // against a pointer's size and the pointer is tested again once copied out.
    if (service == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(PVOID))
        return STATUS_WLAN_BAD_PARAMETER;
    PLOV_PAGE* view = nullptr;
    std::memcpy(&view, e->payload, sizeof view);
    if (view == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HPAN_POLICY_SERVICE* s = prvPi(service);
    TEXT_BUFFER* t = &view->text;
    // An out-of-range state is folded to HPAN_POLICY_NUM_STATES, so the name table needs one entry
    // beyond the real states.
    const ULONG state = s->state < HPAN_POLICY_NUM_STATES ? s->state : HPAN_POLICY_NUM_STATES;
    const DOT11_PHY_STATE_PARAMETERS* phy = &s->phyState;
    utilBufferPrintf(t, "HMAC PAN POLICY VIEW\n\n");
    utilBufferPrintf(t, "---------------------------------------------------------------------\n");
    utilBufferPrintf(t, "Pan Policy state: %s\n\n", HPAN_POLICY_STATE_NAMES[state]);
    utilBufferPrintf(t, "HW Phy State: %s\n", phy->bHardwarePhyState != 0 ? "ON" : "OFF");
    utilBufferPrintf(t, "SW Phy State: %s\n", phy->bSoftwarePhyState != 0 ? "ON" : "OFF");
    return STATUS_SUCCESS;
}
