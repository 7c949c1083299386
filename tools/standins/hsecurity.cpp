// Stand-in of the upper MAC's security association: see hsecurity.h.
#include "standins/hsecurity.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacrx/hmacrx.h"
#include "mmac/mmacrx/mmacrx.h"
#include "mmac/mmacsecurity/mmacsecrx.h"
#include "standins/hmacstandins.h"

namespace hsec {

namespace {
constexpr ULONG kMicFailureBytes = 12;
constexpr ULONG kOrdinalFixed = 0;
constexpr USHORT kFcTypeMask = 0x000C, kFcData = 0x0008, kFcProtected = 0x4000;

UCHAR& prvExclude(SERVICE_HEADER* service) { return reinterpret_cast<HmacStandinService*>(service)->data[0]; }
}  // namespace

unsigned& unencryptedDrops() {
    static unsigned n = 0;
    return n;
}

NTSTATUS excludeUnencrypted(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_UNSUCCESSFUL;
    auto* r = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    // A BOOLEAN, one byte.
    if (r->buffer == nullptr || r->length < 1) {
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = 1;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (adlIsGet(r->requestType)) {
        *static_cast<UCHAR*>(r->buffer) = prvExclude(service);
    } else if (adlIsSet(r->requestType)) {
        prvExclude(service) = *static_cast<const UCHAR*>(r->buffer) != 0 ? 1 : 0;
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    if (r->bytesDone != nullptr) *r->bytesDone = 1;
    return STATUS_SUCCESS;
}

NTSTATUS dropUnencrypted(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(HRX_FRAME_RECORD))
        return STATUS_SUCCESS;
    const auto* record = static_cast<const HRX_FRAME_RECORD*>(event->payload);
    if (!prvExclude(service) || record->indication == nullptr || record->frame == nullptr || record->length < 2)
        return STATUS_SUCCESS;
    const USHORT fc = static_cast<USHORT>(record->frame[0] | record->frame[1] << 8);
    if ((fc & kFcTypeMask) != kFcData || (fc & kFcProtected) != 0) return STATUS_SUCCESS;
    if (mSecurityIsEapolFrame(record->frame, record->length)) return STATUS_SUCCESS;
    record->indication->notForIndication = 1;
    ++unencryptedDrops();
    return STATUS_SUCCESS;
}

std::vector<MicFailure>& micFailures() {
    static std::vector<MicFailure> v;
    return v;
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

NTSTATUS recordMicFailure(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr) return STATUS_SUCCESS;
    // The status event's payload: {status, buffer, length}.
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

}  // namespace hsec
