// Key requests and the MIC-failure observer for tests and scenarios: see hsecurity.h.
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
// Covers the last field read below: the key index starts at byte 8 and takes 4, so 8 + 4 = 12.
constexpr ULONG kMicFailureBytes = 12;
constexpr ULONG kOrdinalFixed = 0;
constexpr ULONG kObserverService = 21;  // a service still a stand-in of its own

// Malformed or short indications also return success and add no entry, so a test notices them only
// as a missing record.
NTSTATUS prvRecordMicFailure(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr) return STATUS_SUCCESS;
    const auto* indication = static_cast<const HMAC_STATUS_INDICATION*>(event->payload);
    // The event's length is tested first, because the indication's own fields may be read only
    // once the payload is known to hold them.
    if (event->length < sizeof *indication || indication->buffer == nullptr || indication->length < kMicFailureBytes)
        return STATUS_SUCCESS;
    const auto* b = static_cast<const UCHAR*>(indication->buffer);
    MicFailure f;
    std::memcpy(f.transmitter.data(), b, 6);
    f.pairwise = b[6];
    // Byte 7 is skipped; the index is copied in host byte order, with no alignment needed of the
    // buffer.
    std::memcpy(&f.keyIndex, b + 8, 4);
    micFailures().push_back(f);
    return STATUS_SUCCESS;
}

}  // namespace

// One list serves every observed flow processor, built on first use; entries pile up until reset()
// empties it.
std::vector<MicFailure>& micFailures() {
    static std::vector<MicFailure> v;
    return v;
}
void reset() {
    micFailures().clear();
}

// Failures reported before this registration are not recorded.
void observeMicFailures(FLOW_PROCESSOR* upperMac) {
    fpRegisterEvent(upperMac, HMAC_EV_TKIP_MIC_FAILURE, kObserverService, prvRecordMicFailure);
}

NTSTATUS setKey(FLOW_PROCESSOR* upperMac, const KEY_SET_REQUEST& request, ULONG port) {
    // The request goes down as a non-const buffer, so a local copy keeps the caller's unchanged.
    KEY_SET_REQUEST r = request;
    ULONG read = 0, needed = 0;
    const NTSTATUS s =
        hmacAlPtSetInformationWithPort(upperMac, OID_ZWLAN_KEY_SET, &r, sizeof r, &read, &needed, port);
    // The status is already held in s, so this step follows success and failure alike.
    std::memset(&r, 0, sizeof r);
    return s;
}

NTSTATUS deleteKey(FLOW_PROCESSOR* upperMac, const KEY_DEL_REQUEST& request, ULONG port) {
    KEY_DEL_REQUEST r = request;
    // Both counts are dropped; the caller gets only the status.
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformationWithPort(upperMac, OID_ZWLAN_KEY_DEL, &r, sizeof r, &read, &needed, port);
}

// Goes by ordinal instead of OID, hence no port.
NTSTATUS setSecMode(FLOW_PROCESSOR* upperMac, ULONG value) {
    return hmacAlPtSetOrdinal(upperMac, MIB_ORD_SEC_MODE_1522, kOrdinalFixed, &value, sizeof value);
}

}  // namespace hsec
