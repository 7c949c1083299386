// The CCX service's traffic: received IAPP frames handed to the CCX
// consumers (and to an SDK application), the access point's link tests
// answered, the keep-alive null frames of an idle link, and an SDK
// application's own packets.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/log.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacccx/hmacccx.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacal/mmacordinals.h"
#include "wvx/ndisoid.h"

namespace {

constexpr ULONG kLtMacBytes = 6;
// These masks fit the frame control word as prvLtFc builds it, first byte low. Bytes 88 02 give
// 0x0288: type data (0x0008), QoS (0x0080) and from DS (0x0200). A word read in the other byte
// order would match none of them correctly.
constexpr USHORT kLtFcToDs = 0x0100, kLtFcFromDs = 0x0200, kLtFcMoreFragments = 0x0400, kLtFcProtected = 0x4000,
                 kLtFcOrder = 0x8000;
constexpr USHORT kLtFcTypeMask = 0x000C, kLtFcTypeData = 0x0008, kLtFcQos = 0x0080;
constexpr ULONG kLtHeader = 24, kLtBothDs = 30, kLtQosControl = 2, kLtHtControl = 4;
// Offsets from the start of the MAC header: 2 bytes of frame control, 2 of duration and 6 for
// address 1 put address 2 at 10, and 6 more put address 3 at 16.
constexpr ULONG kLtTransmitterAt = 10, kLtThirdAddressAt = 16;
constexpr ULONG kLtPostSynchronous = 1;
constexpr ULONG kLtPowerStateBytes = 8;

bool prvLtArgs(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) { return s != nullptr && flow != nullptr && e != nullptr; }
USHORT prvLtFc(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }

OID_REQUEST_BLOCK* prvLtRequest(FP_EVENT* e) {
    // An event too short for the block counts as having none, so callers have a single null check
    // to make before they touch a field.
    if (e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(e->payload);
}

bool prvLtLowerOrdinal(HCCX_CONTEXT* c, ULONG ordinal, ULONG* value, NTSTATUS* status) {
    ULONG v = 0;
    // The length goes in as the size of the word. The answer lands in a local first, so *value
    // keeps what the caller put there when the query fails.
    USHORT length = sizeof v;
    *status = hmacAlPtQueryOrdinal(c->header.fp, ordinal, 0, &v, &length);
    if (*status != STATUS_SUCCESS) return false;
    *value = v;
    return true;
}

// The active BSSID, false without an active entry.
bool prvLtActiveBssid(HCCX_CONTEXT* c, UCHAR* bssid, NTSTATUS* status) {
    *status = STATUS_SUCCESS;
    if (c->bssTbl == nullptr) {
        *status = STATUS_UNSUCCESSFUL;
        return false;
    }
    // The lock set names just the BSS table. The release further down must pass the same set and
    // the same access mode as the acquire.
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    *status = imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    if (*status != STATUS_SUCCESS) return false;
    MIB_BSS_KEY key{};
    // The key is copied to the stack under the lock, so the BSSID can be handed out after the
    // release without pointing into the table.
    const bool have = mibBssTblGetActiveKey(c->bssTbl, &key) == STATUS_SUCCESS;
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    if (have) std::memcpy(bssid, key.bssid, kLtMacBytes);
    // The return value tells whether bssid was written. The status cannot tell that, because it is
    // STATUS_SUCCESS whenever the lock was taken, with or without an active entry.
    return have;
}

NTSTATUS prvLtIndicate(HCCX_CONTEXT* c, ULONG code, PVOID buffer, ULONG length) {
    return hmacAlMpIndicateStatusExWithPort(c->header.fp, code, buffer, length, __func__, __LINE__, 0);
}

// The SDK's copy of a received frame: the receive words, the time stamp and
// the signal, then the frame.
NTSTATUS prvLtForwardToSdk(HCCX_CONTEXT* c, CURRENT_FLOW* flow, const HRX_FRAME_RECORD& in) {
    // The fragment word comes from the frame's own more-fragments bit, so the last fragment of a
    // split frame is marked the same way as an unsplit one.
    const ULONG fragment = (prvLtFc(in.frame) & kLtFcMoreFragments) != 0 ? CCX_SDK_MORE_FRAGMENTS : CCX_SDK_WHOLE_FRAME;
    return hccxSdkForwardFrame(c->header.fp, flow, in, fragment);
}

}  // namespace

NTSTATUS hccxSdkForwardFrame(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, const HRX_FRAME_RECORD& in, ULONG fragment) {
    // The buffer is one block: the CCX_SDK_FORWARDED_FRAME head at the front and the frame at
    // CCX_SDK_FORWARD_FRAME_AT. CCX_SDK_FORWARD_EXTRA has to cover everything in front of the
    // frame, or the second copy below would run past the end.
    const ULONG total = in.length + CCX_SDK_FORWARD_EXTRA;
    auto* b = static_cast<UCHAR*>(cfAllocate(flow, total));
    if (b == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(b, 0, total);
    CCX_SDK_FORWARDED_FRAME head{};
    // Without receive data the info words, the time stamp and the signal stay zero from the head's
    // initializer, and the frame is still passed up.
    if (in.indication != nullptr) {
        const HMAC_RX_INDICATION& ind = *in.indication;
        head.info[0] = ind.phyType;
        head.info[1] = ind.centerFrequency;
        head.info[2] = ind.mpduCount;
        head.info[3] = ind.dataRate;
        head.info[4] = ind.flags;
        head.tsfLow = ind.phyInfo.timeStamp[0];
        head.tsfHigh = ind.phyInfo.timeStamp[1];
        // The raw signal is an unsigned value above a bias. Taking the bias off gives the signed
        // strength: a raw signal 60 below CCX_RSSI_BIAS becomes -60.
        head.rssi = static_cast<LONG>(ind.phyInfo.signal) - CCX_RSSI_BIAS;
    }
    head.fragment = fragment;
    head.length = in.length;
    std::memcpy(b, &head, sizeof head);
    std::memcpy(b + CCX_SDK_FORWARD_FRAME_AT, in.frame, in.length);
    return hmacAlMpIndicateStatusExWithPort(fp, ZELVO_EVENT_CCX_SDK_IAPP_PACKET_RECEIVED, b, total, __func__, __LINE__, 0);
}

ULONG hccxMacHeaderLength(USHORT fc) {
    // The length follows from the frame control word alone. 0x0288 (QoS data from the DS) gives 24
    // + 2 = 26; with the order bit, 0x8288, it is 26 + 4 = 30; with both DS bits, 0x0388, it is 30
    // + 2 = 32. The caller must still compare the result with the real frame length, because
    // nothing here looks at it.
    ULONG n = (fc & (kLtFcToDs | kLtFcFromDs)) == (kLtFcToDs | kLtFcFromDs) ? kLtBothDs : kLtHeader;
    if ((fc & kLtFcTypeMask) == kLtFcTypeData && (fc & kLtFcQos) != 0) {
        n += kLtQosControl;
        // The order bit adds the HT control field only to QoS data frames, so the test sits inside
        // the QoS branch.
        if ((fc & kLtFcOrder) != 0) n += kLtHtControl;
    }
    return n;
}

bool hccxFromAssociatedAp(MIB* mib, MIB_BSS_TBL* bssTbl, const UCHAR* header) {
    // From the DS: address 2 the BSSID, address 3 the source, which must be
    // the AP itself; protected when the link is.
    const USHORT fc = prvLtFc(header);
    // The address checks below hold for one layout only. With from DS set and to DS clear, address
    // 2 is the BSSID and address 3 the source; any other DS combination gives those offsets
    // another meaning.
    if ((fc & kLtFcTypeMask) != kLtFcTypeData || (fc & (kLtFcToDs | kLtFcFromDs)) != kLtFcFromDs) return false;
    if (bssTbl == nullptr) return false;
    MIB_LOCK_SET set{};
    set.bssTbl = bssTbl;
    // A lock that cannot be taken counts as "not from the access point", so the caller drops the
    // frame and does not answer on a guess.
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return false;
    PVOID field = nullptr;
    bool ok = false;
    if (mibBssTblGetActiveFld(bssTbl, MIB_BSS_FLD_POLICY, &field) == STATUS_SUCCESS && field != nullptr) {
        const auto* e = static_cast<const HMAC_BSS_ENTRY*>(field);
        // Three things must hold: the transmitter is the active BSSID, the source is that same
        // address, and the protected bit is set if the entry has a unicast cipher. A frame that
        // another station sent through the access point fails on address 3. The caller must supply
        // at least a full 24-byte header.
        ok = std::memcmp(header + kLtTransmitterAt, e->key.bssid, kLtMacBytes) == 0 &&
             std::memcmp(header + kLtThirdAddressAt, e->key.bssid, kLtMacBytes) == 0 &&
             (e->unicastCipher == 0 || (fc & kLtFcProtected) != 0);
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    return ok;
}

HCCX_HANDLER(hccxHandleSetupComplete) {
    if (!prvLtArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HCCX_CONTEXT* c = ccxContext(service);
    ULONG period = 0;
    // The registry value seeds the lower MAC's keep-alive ordinal. hccxHandleKeepAlive reads the
    // period back from that ordinal, not from the registry.
    if (mibRegTblGet(c->regTbl, HMAC_REG_KEEP_ALIVE_PERIOD, &period) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = hmacAlPtSetOrdinal(service->fp, MIB_ORD_KEEP_ALIVE_PERIOD, 0, &period, sizeof period);
    if (s != STATUS_SUCCESS) return s;
    // A 16-bit counter, written as the lower MAC's fixed ordinals are: one word.
    ULONG count = c->linkTestCount & 0xFFFFu;
    // Both sides must start from the same number, because prvhCcxSendLinkTestResponse takes a
    // difference between this ordinal and linkTestCount as an answer that is still waiting.
    s = hmacAlPtSetOrdinal(service->fp, MIB_ORD_LINK_TEST_COUNT, 0, &count, sizeof count);
    return s;
}

HCCX_HANDLER(hccxHandleRxDataFrame) {
    if (!prvLtArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    // The length must match exactly. The record is then copied to the stack, and its frame pointer
    // still refers to the received frame.
    if (event->payload == nullptr || event->length != sizeof(HRX_FRAME_RECORD)) return STATUS_UNSUCCESSFUL;
    HRX_FRAME_RECORD in;
    std::memcpy(&in, event->payload, sizeof in);
    // A frame shorter than the smallest header is skipped without an error. This check must come
    // before the frame control word is read.
    if (in.frame == nullptr || in.length < kLtHeader) return STATUS_SUCCESS;
    const ULONG header = hccxMacHeaderLength(prvLtFc(in.frame));
    // Every data frame passes here: a frame that is not IAPP costs no more than these compares.
    if (in.length < header || in.length - header < UTIL_IAPP_HEADER ||
        std::memcmp(in.frame + header, UTIL_IAPP_SNAP, sizeof UTIL_IAPP_SNAP) != 0)
        return STATUS_SUCCESS;
    HCCX_CONTEXT* c = ccxContext(service);
    auto* r = static_cast<MGMT_ACTION_RX_RECORD*>(cfAllocate(flow, sizeof(MGMT_ACTION_RX_RECORD)));
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The record carries pointers into the received frame and no copy of it, so the frame has to
    // stay valid until the handlers of HMAC_EV_CCX_FRAME_DATA have run.
    r->indication = in.indication;
    r->frame = in.frame;
    r->body = in.frame + header;
    r->bodyLength = in.length - header;
    const NTSTATUS s = cfCreateAndPostEvent(flow, HMAC_EV_CCX_FRAME_DATA, 0, r, sizeof *r);
    // The driver's own handling comes first. The SDK copy is made only if that post succeeded and
    // the SDK is active, so a failed post is what the caller sees.
    if (s != STATUS_SUCCESS || c->sdkActive != 1) return s;
    return prvLtForwardToSdk(c, flow, in);
}

HCCX_HANDLER(hccxHandleCcxFrameData) {
    if (!prvLtArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HCCX_CONTEXT* c = ccxContext(service);
    const auto* r = static_cast<const MGMT_ACTION_RX_RECORD*>(event->payload);
    if (r == nullptr || event->length < sizeof *r || r->body == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The type, subtype and source address read below lie in the IAPP header, so a body shorter
    // than that header is refused first.
    if (r->bodyLength < UTIL_IAPP_HEADER) return STATUS_UNSUCCESSFUL;
    const UCHAR* iapp = r->body;
    if (iapp[CCX_IAPP_TYPE_AT] != CCX_IAPP_LINK_TEST) return STATUS_SUCCESS;
    // CCX_LINK_TEST_MIN also covers the deferred copy further down, which takes
    // CCX_DEFERRED_REQUEST_BYTES from the request with no check of its own. Keep the minimum at or
    // above that size.
    if (iapp[CCX_IAPP_SUBTYPE_AT] != CCX_IAPP_REQUEST || r->bodyLength < CCX_LINK_TEST_MIN) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    if ((c->featureSet & CCX_FEATURE_NO_LINK_TEST) != 0) return STATUS_SUCCESS;
    // Only the associated access point's own requests: anyone else's would
    // make the station a reflector.
    if (r->frame == nullptr || !hccxFromAssociatedAp(c->mib, c->bssTbl, r->frame)) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    const UCHAR rssi = r->indication != nullptr ? r->indication->phyInfo.signal : 0;
    ULONG sdk = 0;
    // hccxHandleInitEvent stores sdkActive in this ordinal. If the read fails, sdk stays 0 and the
    // driver answers by itself.
    mibOrdTblGet(c->ordTbl, MIB_ORD_CCX_ENABLED, &sdk);
    // Who answers depends on two settings. Without the SDK the driver replies at once. With the
    // SDK and the override bit it stays silent. With the SDK alone it parks the request, and the
    // watchdog answers if the application has not done so in time.
    if (sdk != 1) return prvhCcxSendLinkTestResponse(c, flow, iapp, r->bodyLength, rssi);
    if ((c->sdkOverride & CCX_SDK_OVERRIDE_LINK_TEST) != 0) return STATUS_SUCCESS;
    auto* d = static_cast<CCX_DEFERRED_LINK_TEST*>(cfAllocate(flow, sizeof(CCX_DEFERRED_LINK_TEST)));
    if (d == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(d, 0, sizeof *d);
    d->length = CCX_DEFERRED_REQUEST_BYTES;
    d->rssi = rssi;
    std::memcpy(d->request, iapp, CCX_DEFERRED_REQUEST_BYTES);
    // The wait ends in one of two ways: hccxHandleOidCcxSdkSendPacket cancels this event when the
    // application sends its own response, or hCcxHandleS62SdkOverrideWatchdog answers after
    // CCX_SDK_WATCHDOG_MS.
    return cfCreateAndPostDelayedEvent(flow, HMAC_EV_S62_SDK_OVERRIDE_WATCHDOG, 0, d, sizeof *d, CCX_SDK_WATCHDOG_MS,
                                       0);
}

HCCX_HANDLER(hCcxHandleS62SdkOverrideWatchdog) {
    if (!prvLtArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(CCX_DEFERRED_LINK_TEST)) return STATUS_WLAN_BAD_PARAMETER;
    CCX_DEFERRED_LINK_TEST d;
    std::memcpy(&d, event->payload, sizeof d);
    // Only the fixed length stored when the request was parked is accepted, so d.length cannot
    // reach past d.request. An answer sent from here therefore echoes just that many bytes, even
    // if the request was longer.
    if (d.length != CCX_DEFERRED_REQUEST_BYTES) return STATUS_WLAN_BAD_PARAMETER;
    return prvhCcxSendLinkTestResponse(ccxContext(service), flow, d.request, d.length, d.rssi);
}

NTSTATUS prvhCcxSendLinkTestResponse(HCCX_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* request, ULONG length,
                                     UCHAR rssi) {
    if (request == nullptr || length < UTIL_IAPP_HEADER) return STATUS_WLAN_BAD_PARAMETER;
    // CCX_LINK_TEST_BUFFER has to hold the IAPP header plus CCX_LINK_TEST_PAYLOAD_MAX, the most
    // that is written after the cut below.
    auto* frame = static_cast<UCHAR*>(cfAllocate(flow, CCX_LINK_TEST_BUFFER));
    if (frame == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR own[kLtMacBytes] = {};
    ULONG written = 0, needed = 0;
    hmacAlPtQueryInformation(c->header.fp, OID_DOT11_CURRENT_ADDRESS, own, sizeof own, &written, &needed);
    UCHAR apAddress[kLtMacBytes];
    NTSTATUS s;
    if (!prvLtActiveBssid(c, apAddress, &s)) return s;
    // The answer is cut to 2304 bytes: its IAPP length counts what is sent.
    ULONG payload = length - UTIL_IAPP_HEADER;
    if (payload > CCX_LINK_TEST_PAYLOAD_MAX) payload = CCX_LINK_TEST_PAYLOAD_MAX;
    // The response goes back to the source address named in the request's IAPP header. The 802.11
    // destination set further down is the active BSSID.
    utilBuildIAPPHeader(own, payload, CCX_IAPP_LINK_TEST, CCX_IAPP_RESPONSE, request + CCX_IAPP_SOURCE_AT, frame);
    UCHAR* body = frame + UTIL_IAPP_HEADER;
    std::memcpy(body, request + UTIL_IAPP_HEADER, payload);
    ULONG counted = 0, retries = 0;
    NTSTATUS read = STATUS_SUCCESS, readRetries = STATUS_SUCCESS;
    if (!prvLtLowerOrdinal(c, MIB_ORD_LINK_TEST_COUNT, &counted, &read)) return read;
    // The previous answer is not out yet: this request goes unanswered.
    if (static_cast<USHORT>(counted) != c->linkTestCount) return read;
    // A failed read leaves retries at 0 and the answer is still sent; the failure shows up only in
    // the returned status.
    prvLtLowerOrdinal(c, MIB_ORD_LINK_TEST_RETRIES, &retries, &readRetries);
    // The count goes up before the post, which keeps a second request unanswered until the lower
    // MAC's ordinal has caught up. It is a 16-bit count, so 65535 is followed by 0, and the cast
    // in the comparison above wraps the same way.
    const USHORT number = ++c->linkTestCount;
    if (payload >= 2) {
        // The number goes in high byte first, unlike the little-endian MAC fields: 0x0102 is
        // written as 01 02.
        body[0] = static_cast<UCHAR>(number >> 8);
        body[1] = static_cast<UCHAR>(number);
    }
    if (payload > CCX_LINK_TEST_SIGNAL_AT) {
        // This is the signed strength with its sign turned, so that it fits one unsigned byte: a
        // raw signal 40 below the bias is sent as 40.
        body[CCX_LINK_TEST_SIGNAL_AT] = static_cast<UCHAR>(CCX_RSSI_BIAS - rssi);
        body[CCX_LINK_TEST_RETRIES_AT] = static_cast<UCHAR>(retries);
    }
    auto* q = static_cast<HTX_DATA_FRAME_REQUEST*>(cfAllocate(flow, sizeof(HTX_DATA_FRAME_REQUEST)));
    if (q == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(q, 0, sizeof *q);
    q->payload = frame;
    q->payloadLength = UTIL_IAPP_HEADER + payload;
    std::memcpy(q->destination, apAddress, kLtMacBytes);
    q->flags = CCX_LINK_TEST_FLAGS;
    const NTSTATUS post = cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, kLtPostSynchronous, q, sizeof *q);
    // The statuses are merged bit by bit, so the result is STATUS_SUCCESS only if all three were.
    // With more than one failure the value need not be a real status code, so compare it with
    // STATUS_SUCCESS and nothing else.
    return read | readRetries | post;
}

// ---- Keep-alive --------------------------------------------------------------------------------
NTSTATUS prvhCcxSendNullDataPkt(HCCX_CONTEXT* c, CURRENT_FLOW* flow) {
    auto* n = static_cast<HTX_NULL_DATA_REQUEST*>(cfAllocate(flow, sizeof(HTX_NULL_DATA_REQUEST)));
    if (n == nullptr || c->varLenTbl == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(n, 0, sizeof *n);
    // The destination is the stored address of the connection. Without one no frame is posted, and
    // the caller gets an error.
    if (mibOrdVarLenTblGetLocked(c->mib, MIB_VORD_CNCT_MAC_ADDRESS, kLtMacBytes, n->destination) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return cfCreateAndPostEvent(flow, HMAC_EV_SEND_NULL_DATA_PAKET, 0, n, sizeof *n);
}

HCCX_HANDLER(hccxHandleKeepAlive) {
    if (!prvLtArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HCCX_CONTEXT* c = ccxContext(service);
    ULONG period = 0;
    NTSTATUS s;
    if (!prvLtLowerOrdinal(c, MIB_ORD_KEEP_ALIVE_PERIOD, &period, &s)) return s;
    // Two events arrive here: a new association, which starts the count afresh, and the timer
    // event that this handler posts to itself.
    if (event->id == HMAC_EV_ASSOCIATION_SUCCESS) c->idleSeconds = 0;
    // Returning here posts no further tick, so the chain ends. It starts again with the next
    // association or with a refresh from the SDK.
    if (period == 0 || c->txFilterMode != 0 || (c->featureSet & CCX_FEATURE_NO_KEEP_ALIVE) != 0) return STATUS_SUCCESS;
    ULONG activity = 0;
    mibOrdTblGet(c->ordTbl, MIB_ORD_LINK_ACTIVITY, &activity);
    // Reading and then clearing turns the ordinal into "traffic since the last tick". Without the
    // clear, one busy second would hide all later idle time.
    mibOrdTblSet(c->ordTbl, MIB_ORD_LINK_ACTIVITY, 0);
    if (activity == 0) {
        // With a period of 3, the third run in a row without activity reaches the limit. Any run
        // that sees activity starts the count over.
        if (++c->idleSeconds >= period) {
            UCHAR state[kLtPowerStateBytes] = {};
            ULONG written = 0, needed = 0;
            s = hmacAlPtQueryInformation(service->fp, OID_ZWLAN_POWER_MGMT_STATE, state, sizeof state, &written,
                                         &needed);
            if (s != STATUS_SUCCESS) return s;
            // A nonzero first state byte suppresses the frame, but the idle count is still reset
            // below, so the next attempt comes a full period later.
            if (state[0] == 0) {
                s = prvhCcxSendNullDataPkt(c, flow);
                if (s != STATUS_SUCCESS) return s;
            }
            c->idleSeconds = 0;
        }
    } else {
        c->idleSeconds = 0;
    }
    // Each delayed event fires once, so the handler has to post its successor. The error returns
    // above leave the chain stopped.
    s = cfCreateAndPostDelayedEvent(flow, HMAC_EV_KEEP_ALIVE, 0, nullptr, 0, CCX_KEEP_ALIVE_TICK_MS, 0);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

HCCX_HANDLER(hccxHandleConnectionTerminated) {
    if (!prvLtArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    // hccxHandleKeepAlive posts its own next tick, so cancelling the pending one is what ends the
    // chain on a disconnect or a suspend.
    cfCancelDelayedEvent(flow, HMAC_EV_KEEP_ALIVE);
    return STATUS_SUCCESS;
}

HCCX_HANDLER(hccxHandleCcxKeepAliveRefreshEvent) {
    if (!prvLtArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HCCX_CONTEXT* c = ccxContext(service);
    OID_REQUEST_BLOCK* r = prvLtRequest(event);
    if (r == nullptr || r->bytesDone == nullptr || r->bytesNeeded == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    if (r->requestType == ZELVO_DEC_GET || r->requestType == ZELVO_NDIS_GET) {
        ULONG period = 0;
        NTSTATUS s;
        // The answer is the period the lower MAC uses now, cut to one byte: anything above
        // CCX_REFRESH_MAX is reported as CCX_REFRESH_MAX.
        if (!prvLtLowerOrdinal(c, MIB_ORD_KEEP_ALIVE_PERIOD, &period, &s)) return s;
        if (r->buffer == nullptr || r->length == 0) {
            *r->bytesNeeded = 1;
            return STATUS_WLAN_LENGTH_MISMATCH;
        }
        *static_cast<UCHAR*>(r->buffer) = static_cast<UCHAR>(period > CCX_REFRESH_MAX ? CCX_REFRESH_MAX : period);
        *r->bytesDone = 1;
        return STATUS_SUCCESS;
    }
    if (r->buffer == nullptr || r->length == 0) return STATUS_SUCCESS;
    ULONG period = *static_cast<const UCHAR*>(r->buffer);
    ULONG read = 0, needed = 0;
    // The one-byte period is widened to a ULONG and handed down through the same OID that
    // hccxHandleAssocResp uses for the access point's value.
    const NTSTATUS s =
        hmacAlPtSetInformation(service->fp, OID_ZWLAN_KEEP_ALIVE_UPDATED, &period, sizeof period, &read, &needed);
    if (s != STATUS_SUCCESS) return s;
    *r->bytesDone = 1;
    // The tick is posted here because the chain may have stopped, for example on a period of zero,
    // and a new period alone would not wake it.
    return cfCreateAndPostDelayedEvent(flow, HMAC_EV_KEEP_ALIVE, 0, nullptr, 0, CCX_KEEP_ALIVE_TICK_MS, 0);
}

HCCX_HANDLER(hCcxHandleOidSvTxFilterMode) {
    if (!prvLtArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = prvLtRequest(event);
    if (r == nullptr || r->buffer == nullptr || r->bytesDone == nullptr || r->bytesNeeded == nullptr)
        return STATUS_WLAN_BAD_REQUEST;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    if (r->length != sizeof(ULONG)) {
        *r->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (r->requestType != ZELVO_DEC_SET) return STATUS_UNSUCCESSFUL;
    ULONG mode = 0;
    std::memcpy(&mode, r->buffer, sizeof mode);
    // Only the value 1 turns the mode on; 2 or any other number is stored as 0. While it is on,
    // hccxHandleKeepAlive returns before it sends a frame or posts the next tick.
    ccxContext(service)->txFilterMode = mode == 1 ? 1 : 0;
    *r->bytesDone = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// ---- SDK packets -------------------------------------------------------------------------------
NTSTATUS hccxHandleOidCcxSdkSendPacket(HCCX_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* buffer, ULONG length) {
    // This check also keeps the subtraction in the next length test from wrapping below zero.
    if (buffer == nullptr || length < sizeof(CCX_SDK_PACKET)) return STATUS_UNSUCCESSFUL;
    CCX_SDK_PACKET p;
    std::memcpy(&p, buffer, sizeof p);
    // The claimed length is compared with what is left after the packet head. Adding sizeof p to
    // p.length instead could overflow for a huge p.length and pass.
    if (p.length > length - sizeof p) return STATUS_UNSUCCESSFUL;
    // No byte of the frame may be read before the 24-byte test below, which comes first in its
    // condition so that the frame control word is present when the header length is worked out.
    const UCHAR* frame = buffer + sizeof p;
    // L below its own header would leave a negative payload.
    if (p.length < kLtHeader || p.length < hccxMacHeaderLength(prvLtFc(frame))) return STATUS_CCX_SDK_SHORT_FRAME;
    const ULONG header = hccxMacHeaderLength(prvLtFc(frame));
    UCHAR bssid[kLtMacBytes];
    NTSTATUS s;
    if (!prvLtActiveBssid(c, bssid, &s)) return s;
    constexpr ULONG kAddress1At = 4;
    // Address 1 is the receiver. Only frames addressed to the active access point are accepted
    // from the application.
    if (std::memcmp(frame + kAddress1At, bssid, kLtMacBytes) != 0) return STATUS_UNSUCCESSFUL;
    const ULONG payload = p.length - header;
    // A frame may consist of a header alone. One byte is requested then, so that a null pointer
    // still means that memory ran out.
    auto* copy = static_cast<UCHAR*>(cfAllocate(flow, payload != 0 ? payload : 1));
    auto* q = static_cast<HTX_DATA_FRAME_REQUEST*>(cfAllocate(flow, sizeof(HTX_DATA_FRAME_REQUEST)));
    if (copy == nullptr || q == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Only the bytes after the MAC header are passed on. The transmit request takes the payload
    // and the destination, and the application's header is not part of it.
    std::memcpy(copy, frame + header, payload);
    std::memset(q, 0, sizeof *q);
    q->payload = copy;
    q->payloadLength = payload;
    std::memcpy(q->destination, frame + kAddress1At, kLtMacBytes);
    ULONG flags = 0;
    if (payload >= UTIL_IAPP_HEADER && std::memcmp(copy, UTIL_IAPP_SNAP, sizeof UTIL_IAPP_SNAP) == 0 &&
        copy[CCX_IAPP_TYPE_AT] == CCX_IAPP_LINK_TEST && copy[CCX_IAPP_SUBTYPE_AT] == CCX_IAPP_RESPONSE) {
        // The application has answered the link test itself. The count goes up just as in
        // prvhCcxSendLinkTestResponse, which compares it with the lower MAC's, and the watchdog is
        // cancelled so that the driver does not answer the same request again.
        ++c->linkTestCount;
        cfCancelDelayedEvent(flow, HMAC_EV_S62_SDK_OVERRIDE_WATCHDOG);
        flags += CCX_SDK_LINK_TEST_FLAGS;
    }
    // The priority is masked before the shift, so stray high bits from the application cannot
    // reach other flags.
    flags |= CCX_SDK_FLAGS | (p.priority & CCX_SDK_TID_MASK) << CCX_SDK_TID_SHIFT;
    q->flags = flags;
    return cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, 0, q, sizeof *q);
}

HCCX_HANDLER(hccxHandleCcxPacketSendComplete) {
    if (!prvLtArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < CCX_SEND_COMPLETE_BYTES) return STATUS_UNSUCCESSFUL;
    auto* copy = static_cast<UCHAR*>(cfAllocate(flow, CCX_SEND_COMPLETE_BYTES));
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    // The event's bytes are copied before they are indicated upward, so the indication does not
    // refer to the event's own payload. Anything beyond CCX_SEND_COMPLETE_BYTES is dropped.
    std::memcpy(copy, event->payload, CCX_SEND_COMPLETE_BYTES);
    return prvLtIndicate(ccxContext(service), ZELVO_EVENT_CCX_SDK_SEND_PACKET_COMPLETE, copy, CCX_SEND_COMPLETE_BYTES);
}
