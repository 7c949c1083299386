// Stand-ins of the security service's parts not built yet: see hsecurity.h.
#include "standins/hsecurity.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacrx/mmacrx.h"
#include "mmac/mmacsecurity/mmacsecrx.h"
#include "standins/hmacstandins.h"

namespace hsec {

namespace {
constexpr ULONG kMicFailureBytes = 12;
constexpr ULONG kOrdinalFixed = 0;
constexpr USHORT kFcTypeMask = 0x000C, kFcData = 0x0008, kFcProtected = 0x4000;
constexpr ULONG kTxFlagEapol = 0x10, kTxFlagPassThrough = 0x80;
constexpr ULONG kObserverService = 21;  // a service still a stand-in of its own
constexpr ULONG kExemptionListMax = 12 + 4 * 6;
UCHAR g_exemptionList[kExemptionListMax];
ULONG g_exemptionLength = 0;

NTSTATUS prvRecordMicFailure(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr) return STATUS_SUCCESS;
    const auto* indication = static_cast<const HMAC_STATUS_INDICATION*>(event->payload);
    if (event->length < sizeof *indication || indication->buffer == nullptr || indication->length < kMicFailureBytes)
        return STATUS_SUCCESS;
    const auto* b = static_cast<const UCHAR*>(indication->buffer);
    MicFailure f;
    std::memcpy(f.transmitter.data(), b, 6);
    f.pairwise = b[6];
    std::memcpy(&f.keyIndex, b + 8, 4);
    micFailures().push_back(f);
    return STATUS_SUCCESS;
}

// The first buffer of the operating system's frame (its 802.11 header first).
bool prvIsEapol(const NET_BUFFER_LIST* packet) {
    if (packet == nullptr || packet->FirstNetBuffer == nullptr) return false;
    const NET_BUFFER* nb = packet->FirstNetBuffer;
    const MDL* mdl = nb->CurrentMdl;
    if (mdl == nullptr || mdl->MappedSystemVa == nullptr || mdl->ByteCount < nb->CurrentMdlOffset) return false;
    ULONG n = mdl->ByteCount - nb->CurrentMdlOffset;
    if (n > nb->DataLength) n = nb->DataLength;
    return mSecurityIsEapolFrame(static_cast<const UCHAR*>(mdl->MappedSystemVa) + nb->CurrentMdlOffset, n) != FALSE;
}

bool prvActive(HSEC_CONTEXT* c, ULONG* mode, ULONG* state) {
    MIB_LOCK_SET set;
    BSS_SECURITY_RECORD* s = nullptr;
    if (hSecLockGetBSSEntry(c, nullptr, 0, 0, &set, nullptr, &s) != STATUS_SUCCESS) return false;
    *mode = s->saMode;
    *state = s->saState;
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    return true;
}
}  // namespace

unsigned& unencryptedDrops() {
    static unsigned n = 0;
    return n;
}
unsigned& txDrops() {
    static unsigned n = 0;
    return n;
}
std::vector<MicFailure>& micFailures() {
    static std::vector<MicFailure> v;
    return v;
}
void reset() {
    unencryptedDrops() = 0;
    txDrops() = 0;
    micFailures().clear();
    g_exemptionLength = 0;
}

void observeMicFailures(FLOW_PROCESSOR* upperMac) {
    fpRegisterEvent(upperMac, HMAC_EV_TKIP_MIC_FAILURE, kObserverService, prvRecordMicFailure);
}

NTSTATUS setKey(FLOW_PROCESSOR* upperMac, const KEY_SET_REQUEST& request, ULONG port) {
    KEY_SET_REQUEST r = request;
    ULONG read = 0, needed = 0;
    const NTSTATUS s =
        hmacAlPtSetInformationWithPort(upperMac, OID_ZWLAN_KEY_SET, &r, sizeof r, &read, &needed, port);
    std::memset(&r, 0, sizeof r);
    return s;
}

NTSTATUS deleteKey(FLOW_PROCESSOR* upperMac, const KEY_DEL_REQUEST& request, ULONG port) {
    KEY_DEL_REQUEST r = request;
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformationWithPort(upperMac, OID_ZWLAN_KEY_DEL, &r, sizeof r, &read, &needed, port);
}

NTSTATUS setSecMode(FLOW_PROCESSOR* upperMac, ULONG value) {
    return hmacAlPtSetOrdinal(upperMac, MIB_ORD_SEC_MODE_1522, kOrdinalFixed, &value, sizeof value);
}

}  // namespace hsec

// ---- Privacy filtering -------------------------------------------------------------------------------------------
HSEC_HANDLER(hSecHandleEvtTxMsdu) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(HTX_MSDU))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* m = static_cast<HTX_MSDU*>(event->payload);
    if (m->drop == nullptr || m->flags == nullptr || m->header == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (*m->drop || (*m->flags & hsec::kTxFlagPassThrough)) return STATUS_SUCCESS;
    auto* c = reinterpret_cast<HSEC_CONTEXT*>(service);
    ULONG mode = 0, state = 0;
    // Without an active BSS the frame is left as it is (the transmit path's
    // own tests send without one).
    if (!hsec::prvActive(c, &mode, &state)) return STATUS_SUCCESS;
    const bool eapol = hsec::prvIsEapol(m->packet);
    if (eapol) *m->flags |= hsec::kTxFlagEapol;
    switch (state) {
    case SA_STATE_ENCR_NOT_DEFINED:
        *m->drop = 1;
        ++hsec::txDrops();
        break;
    case SA_STATE_ENCR_NOT_READY:
        if (!eapol) {
            *m->drop = 1;
            ++hsec::txDrops();
        } else {
            m->header[1] &= static_cast<UCHAR>(~(hsec::kFcProtected >> 8));
        }
        break;
    case SA_STATE_ENCR_READY:
        if (eapol && (mode == SA_MODE_OPEN_WEP || mode == SA_MODE_OPEN_WEP_EAP))
            m->header[1] &= static_cast<UCHAR>(~(hsec::kFcProtected >> 8));
        else
            m->header[1] |= static_cast<UCHAR>(hsec::kFcProtected >> 8);
        break;
    default: break;
    }
    return STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvtRxData) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(HRX_FRAME_RECORD))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* c = reinterpret_cast<HSEC_CONTEXT*>(service);
    const auto* record = static_cast<const HRX_FRAME_RECORD*>(event->payload);
    if (!c->bDot11ExcludeUnencrypted || record->indication == nullptr || record->frame == nullptr ||
        record->length < 2)
        return STATUS_SUCCESS;
    const USHORT fc = static_cast<USHORT>(record->frame[0] | record->frame[1] << 8);
    if ((fc & hsec::kFcTypeMask) != hsec::kFcData || (fc & hsec::kFcProtected) != 0) return STATUS_SUCCESS;
    if (mSecurityIsEapolFrame(record->frame, record->length)) return STATUS_SUCCESS;
    record->indication->notForIndication = 1;
    ++hsec::unencryptedDrops();
    return STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleEvtOidDOT11ExcludeUnencrypted) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_DOT11_EXCLUDE_UNENCRYPTED);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    auto* c = reinterpret_cast<HSEC_CONTEXT*>(service);
    if (r->buffer == nullptr || r->length < 1) return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, 1);
    if (adlIsGet(r->requestType)) {
        *static_cast<UCHAR*>(r->buffer) = c->bDot11ExcludeUnencrypted;
    } else if (adlIsSet(r->requestType)) {
        c->bDot11ExcludeUnencrypted = *static_cast<const UCHAR*>(r->buffer) != 0 ? 1 : 0;
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    return hSecOidComplete(r, STATUS_SUCCESS, 1, 1);
}

HSEC_HANDLER(hSecHandleEvtOidDOT11PrivacyExemptionList) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_DOT11_PRIVACY_EXEMPTION_LIST);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    constexpr ULONG kHead = 12;
    if (!adlIsSet(r->requestType)) return STATUS_WLAN_BAD_REQUEST;
    if (r->buffer == nullptr || r->length < kHead) return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, kHead);
    const ULONG n = r->length < hsec::kExemptionListMax ? r->length : hsec::kExemptionListMax;
    std::memcpy(hsec::g_exemptionList, r->buffer, n);
    hsec::g_exemptionLength = n;
    return hSecOidComplete(r, STATUS_SUCCESS, r->length, r->length);
}

// ---- TKIP countermeasures, CCKM and the PMKID cache --------------------------------------------------------------
HSEC_HANDLER(hSecHandleEvtTkipMicFailure) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    const auto* indication = static_cast<const HMAC_STATUS_INDICATION*>(event->payload);
    if (event->length < sizeof *indication || indication->buffer == nullptr ||
        indication->length < hsec::kMicFailureBytes)
        return STATUS_SUCCESS;
    // DOT11_TKIPMIC_FAILURE_PARAMETERS: header, bDefaultKeyFailure, uKeyIndex, PeerMac.
    const auto* b = static_cast<const UCHAR*>(indication->buffer);
#pragma pack(push, 1)
    struct {
        NDIS_OBJECT_HEADER header;
        UCHAR defaultKeyFailure;
        UCHAR reserved[3];
        ULONG keyIndex;
        UCHAR peer[6];
        UCHAR reserved2[2];
    } p{};
#pragma pack(pop)
    p.header = {0x80, 1, static_cast<USHORT>(sizeof p)};
    p.defaultKeyFailure = b[6] == 0 ? 1 : 0;
    std::memcpy(&p.keyIndex, b + 8, 4);
    std::memcpy(p.peer, b, 6);
    hmacAlMpIndicateStatusExWithPort(service->fp, NDIS_STATUS_DOT11_TKIPMIC_FAILURE, &p, sizeof p, __func__, __LINE__,
                                     0);
    return STATUS_SUCCESS;
}
HSEC_HANDLER(hSecHandleEvtPmkid) { return service == nullptr ? STATUS_WLAN_BAD_PARAMETER : STATUS_SUCCESS; }
HSEC_HANDLER(hSecHandleEvtKrk) { return service == nullptr ? STATUS_WLAN_BAD_PARAMETER : STATUS_SUCCESS; }
HSEC_HANDLER(hSecHandleEvtLinkDown) { return service == nullptr ? STATUS_WLAN_BAD_PARAMETER : STATUS_SUCCESS; }
HSEC_HANDLER(hSecHandleEvtTkipCountermeasureBlockingTimer) { return STATUS_SUCCESS; }
NTSTATUS prvhSecCckmAssocReqFill(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID) { return STATUS_SUCCESS; }
NTSTATUS prvhSecCckmReassocFailure(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID) { return STATUS_SUCCESS; }
NTSTATUS prvhSecFirstPmkidRequest(CURRENT_FLOW*, SA_DISPATCH_RECORD*, PVOID) { return STATUS_SUCCESS; }

// ---- Statistics and views: not answered ----------------------------------------------------------------------------
HSEC_HANDLER(hSecHandleEvtSvBssTbl) { return STATUS_NOT_SUPPORTED; }
HSEC_HANDLER(hSecHandleEvtSvKeyTbl) { return STATUS_NOT_SUPPORTED; }
HSEC_HANDLER(hSecHandleEvtPlovView) { return STATUS_NOT_SUPPORTED; }
HSEC_HANDLER(hSecHandleDot11Statistics) { return STATUS_NOT_SUPPORTED; }
HSEC_HANDLER(hSecHandleDot11StatisticsReset) { return STATUS_SUCCESS; }
