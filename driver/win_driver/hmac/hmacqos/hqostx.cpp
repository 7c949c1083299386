// The QoS service on the data path: each transmitted data frame's user
// priority and QoS header, the voice and video traffic mark and the power-save
// permission it decides.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacqos/hmacqos.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacal/mmacordinals.h"

namespace {

constexpr ULONG kPlainHeader = 24, kFourAddressHeader = 30, kQosControl = 2, kHtControl = 4, kQosHeader = 26;
constexpr USHORT kFcTypeMask = 0x000C, kFcTypeData = 0x0008, kFcQosSubtype = 0x0080, kFcDsBits = 0x0300,
                 kFcOrder = 0x8000;
constexpr UCHAR kTidMask = 0x0F;
constexpr ULONG kLlcSnap = 8;        // AA AA 03 00 00 00, then the ethertype
constexpr ULONG kVlanTag = 4;        // TCI, then the inner ethertype
constexpr USHORT kEtherEapol = 0x888E, kEtherVlan = 0x8100, kEtherIpv4 = 0x0800, kEtherIpv6 = 0x86DD;
constexpr ULONG kTrafficInactiveMs = 10000;
constexpr ULONG kTrafficRepostMs = 1000;  // a pending timeout is moved at most this often
constexpr UCHAR kNoValue = 0xFF;
constexpr ULONG kMaxUp = 7;

USHORT prvFc(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }
USHORT prvBe16(const UCHAR* p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }

// The frame's own 802.11 header length, as the classifier reads it.
ULONG prvHeaderLength(USHORT fc) {
    ULONG n = (fc & kFcDsBits) == kFcDsBits ? kFourAddressHeader : kPlainHeader;
    if ((fc & kFcTypeMask) == kFcTypeData && (fc & kFcQosSubtype)) {
        n += kQosControl;
        if (fc & kFcOrder) n += kHtControl;
    }
    return n;
}

bool prvNeedQoSPacket(HQOS_CONTEXT* c, const HTX_QOS_CLASSIFICATION* q, ULONG port) {
    if (*q->headerLength != kPlainHeader) return false;
    if ((prvFc(q->header) & kFcTypeMask) != kFcTypeData) return false;
    if (port == 1) return false;  // the PAN port has no QoS client yet
    if (c->qosState != HQOS_STATE_ACTIVE) return false;
    if (c->linkKind == HQOS_LINK_INFRA || c->linkKind == HQOS_LINK_THIRD) return true;
    hqosLock(c);
    const QOS_STA_RECORD* r = prvhqosFindSta(c, q->header + 4);
    const bool qos = r != nullptr && r->peerQosKind != HQOS_PEER_NONE;
    hqosUnlock(c);
    return qos;
}

UCHAR prvhqosSelectTid(HQOS_CONTEXT* c, const HTX_QOS_CLASSIFICATION* q, ULONG port, UCHAR up) {
    const ULONG flags = q->record->flags;
    const bool nullData = (flags & HTX_FLAG_NULL_DATA) != 0;
    if (c->fixedTid < HQOS_FIXED_TID_NONE || nullData) {
        if (c->uapsdEnabled && nullData) return 6;
        if (c->fixedTid < HQOS_FIXED_TID_NONE) return static_cast<UCHAR>(c->fixedTid);
        return up;
    }
    if (flags & HTX_FLAG_PAN) return up;
    bool eapol = false;
    up = prvhqosClassifyPacket(c, q->packet, &eapol);
    if (up > kMaxUp) up = 0;
    if (port == 0 && !eapol) {
        ULONG tsid = 0, policy = 0, delay = 0;
        UCHAR streamUp = up;
        if (c->numTspecs != 0 &&
            prvhqosClassifyByTs(c, q->packet, q->header + 4, &tsid, &policy, &streamUp, &delay) == STATUS_SUCCESS) {
            q->record->streamTid = static_cast<UCHAR>(tsid);
            return policy == 1 ? streamUp : static_cast<UCHAR>(tsid);
        }
        up = prvhqosDowngradeForAcm(c, up);
    }
    return up;
}

// The timeout falls 10 s after the last mark. A pending one is not moved on
// every frame (a timer set per frame of a voice or video stream): it is
// moved at most once a second, and when it fires while a later frame came,
// it waits the rest of that frame's 10 s.
void prvMarkQosTraffic(HQOS_CONTEXT* c, CURRENT_FLOW* flow) {
    const ULONG now = markQosFrameTime(c);
    if (!c->qosTrafficActive || now - c->trafficMarkMs >= kTrafficRepostMs) {
        c->trafficMarkMs = now;
        cfCreateAndPostDelayedEvent(flow, HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT, 0, nullptr, 0, kTrafficInactiveMs, 0);
    }
    if (c->qosTrafficActive) return;
    c->qosTrafficActive = 1;
    prvhqosSendPowerMgmtOid(c);
}

bool prvIsVideoOrVoice(ULONG tid) {
    return tid < HQOS_NUM_TIDS && (g_hqosUpToAc[tid] == HQOS_AC_VI || g_hqosUpToAc[tid] == HQOS_AC_VO);
}

}  // namespace

// The user priority of a frame of the operating system: EAPOL by its
// ethertype, else the first classifier of the configured order that has a
// value. Only the first buffer is read, and nothing past its end.
UCHAR prvhqosClassifyPacket(HQOS_CONTEXT* c, NET_BUFFER_LIST* packet, bool* eapol) {
    *eapol = false;
    MDL* mdl = nullptr;
    PVOID va = nullptr;
    ULONG length = 0, total = 0;
    mpdlGetFirstBufferFromPacket(packet, &mdl, &va, &length, &total);
    if (va == nullptr) return 0;
    const auto* p = static_cast<const UCHAR*>(va);
    const ULONG n = length < total ? length : total;
    if (n < 2) return 0;
    const ULONG h = prvHeaderLength(prvFc(p));
    UCHAR dot1q = kNoValue, dscp = kNoValue;
    if (n >= h + kLlcSnap) {
        USHORT type = prvBe16(p + h + kLlcSnap - 2);
        if (type == kEtherEapol) {
            *eapol = true;
            ULONG v = 0;
            mibRegTblGet(c->regTbl, HMAC_REG_EAPOL_PRIORITY, &v);
            return static_cast<UCHAR>(v);
        }
        ULONG ip = h + kLlcSnap;
        if (type == kEtherVlan && n >= ip + kVlanTag) {
            dot1q = static_cast<UCHAR>(p[ip] >> 5);
            type = prvBe16(p + ip + 2);
            ip += kVlanTag;
        }
        if (n >= ip + 2) {
            if (type == kEtherIpv4 && (p[ip] >> 4) == 4) dscp = static_cast<UCHAR>(p[ip + 1] >> 2);
            if (type == kEtherIpv6 && (p[ip] >> 4) == 6)
                dscp = static_cast<UCHAR>((((p[ip] & 0x0F) << 4) | (p[ip + 1] >> 4)) >> 2);
        }
    }
    const ULONG os = mpdlGetPacketTid(packet);
    for (ULONG i = 0; i < c->classifierCount && i < HQOS_MAX_CLASSIFIERS; ++i) {
        switch (c->classifierOrder[i]) {
        case HQOS_CLASSIFIER_DSCP:
            if (dscp < HQOS_DSCP_COUNT) return c->dscpToUp[dscp];
            break;
        case HQOS_CLASSIFIER_8021Q:
            if (dot1q <= kMaxUp) return dot1q;
            break;
        case HQOS_CLASSIFIER_OS:
            if (os != 0 && os <= kMaxUp) return static_cast<UCHAR>(os);
            break;
        default:
            break;
        }
    }
    return 0;
}

// Down from an access category that needs admission: VO, VI, BE, then BK
// without a check.
UCHAR prvhqosDowngradeForAcm(HQOS_CONTEXT* c, UCHAR up) {
    constexpr ULONG kAcm = 0x10;
    constexpr ULONG kLower[HQOS_NUM_AC] = {HQOS_AC_BK, HQOS_AC_BK, HQOS_AC_BE, HQOS_AC_VI};  // by ACI
    ULONG ac = up < HQOS_NUM_TIDS ? g_hqosUpToAc[up] : HQOS_AC_BE;
    if (ac >= HQOS_NUM_AC || (c->acParams[ac].aciAifsn & kAcm) == 0) return up;
    while (ac != HQOS_AC_BK && (c->acParams[ac].aciAifsn & kAcm) != 0) ac = kLower[ac];
    return g_hqosAcToUp[ac];
}

namespace {

// A plain data header becomes a QoS data header when the frame takes QoS; the TID is chosen here.
void prvhqosBuildQosHeader(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const HTX_QOS_CLASSIFICATION* q, ULONG port) {
    if (!prvNeedQoSPacket(c, q, port) || q->room < kQosHeader) return;
    const UCHAR up = prvhqosSelectTid(c, q, port, static_cast<UCHAR>(q->record->tid));
    q->record->tid = up;
    q->header[kPlainHeader] = static_cast<UCHAR>(up & kTidMask);
    q->header[kPlainHeader + 1] = 0;
    q->header[0] = static_cast<UCHAR>(q->header[0] | kFcQosSubtype);
    *q->headerLength = kQosHeader;
    if (port == 0 && prvIsVideoOrVoice(up)) prvMarkQosTraffic(c, flow);
}

}  // namespace

HQOS_HANDLER(hqosHandleTxQosClassification) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    if (event->payload == nullptr || event->length < sizeof(HTX_QOS_CLASSIFICATION)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* q = static_cast<const HTX_QOS_CLASSIFICATION*>(event->payload);
    if (q->header == nullptr || q->headerLength == nullptr || q->record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG port = q->record->panFrame == 1 ? 1 : 0;
    if (port == 0) {
        q->record->tid = 0;
        q->record->streamTid = 0;
    }
    prvhqosBuildQosHeader(c, flow, q, port);
    return STATUS_SUCCESS;
}

// ---- Power save and QoS traffic ------------------------------------------------------------------------
ULONG markQosFrameTime(HQOS_CONTEXT* c) {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    const auto ms = static_cast<ULONG>(static_cast<ULONGLONG>(now.QuadPart) / 10000);
    mibOrdTblSet(c->ordTbl, MIB_ORD_LAST_QOS_FRAME_TIME, ms);
    return ms;
}

NTSTATUS prvhqosSendPowerMgmtOid(HQOS_CONTEXT* c) {
    const bool forbidden = c->uapsdEnabled == 0 && c->uapsdDeepSleep == 0 && (c->qosTrafficActive || c->numTspecs != 0);
    const UCHAR allowed = forbidden ? 0 : 1;
    if (allowed == c->psAllowed) return STATUS_SUCCESS;
    c->psAllowed = allowed;
    HQOS_POWER_MGMT_RECORD r{allowed, 1, {0, 0}, HQOS_POWER_REQUESTER};
    ULONG read = 0, needed = 0;
    if (c->linkKind == HQOS_LINK_IBSS) {
        ULONG stayAwake = forbidden ? 1 : 0;
        hmacAlPtSetOrdinal(c->header.fp, MIB_ORD_PS_MODE, 0, &stayAwake, sizeof stayAwake);
        return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_IBSS_POWER_MGMT_STATE, &r, sizeof r, &read, &needed);
    }
    if (c->linkKind == HQOS_LINK_INFRA)
        return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_POWER_MGMT_STATE, &r, sizeof r, &read, &needed);
    return STATUS_SUCCESS;
}

HQOS_HANDLER(hqosHandleQosTrafficInactiveTimeout) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HQOS_CONTEXT* c = hqosContext(service);
    // A frame after the one the timeout was set for: the rest of its 10 s.
    ULONG last = 0;
    mibOrdTblGet(c->ordTbl, MIB_ORD_LAST_QOS_FRAME_TIME, &last);
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    const ULONG since = static_cast<ULONG>(static_cast<ULONGLONG>(now.QuadPart) / 10000) - last;
    if (c->qosTrafficActive && last != c->trafficMarkMs && since < kTrafficInactiveMs) {
        c->trafficMarkMs = last;
        if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT, 0, nullptr, 0,
                                        kTrafficInactiveMs - since, 0) == STATUS_SUCCESS)
            return STATUS_SUCCESS;
    }
    c->qosTrafficActive = 0;
    return prvhqosSendPowerMgmtOid(c);
}

// A received QoS data frame of three addresses (a 26-byte header) of video or
// voice marks QoS traffic; a four-address one does not.
HQOS_HANDLER(hqosHandleRxDataFrame) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(HRX_FRAME_RECORD)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* r = static_cast<const HRX_FRAME_RECORD*>(event->payload);
    if (r->frame == nullptr || r->length < kQosHeader) return STATUS_SUCCESS;
    const USHORT fc = prvFc(r->frame);
    if ((fc & kFcTypeMask) != kFcTypeData || prvHeaderLength(fc) != kQosHeader) return STATUS_SUCCESS;
    if (prvIsVideoOrVoice(r->frame[kPlainHeader] & kTidMask)) prvMarkQosTraffic(hqosContext(service), flow);
    return STATUS_SUCCESS;
}
