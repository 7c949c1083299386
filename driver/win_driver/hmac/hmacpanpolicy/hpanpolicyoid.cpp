// The PAN port's OIDs: the request frame every policy OID shares, and the
// Native 802.11 and private handlers. They run in the OID's flow without the
// service lock, except the connect and disconnect requests.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/utilphy.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpanpolicy/hpanpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "miniport/ndis60/miniportmanager60.h"

namespace {

// The N constants are the byte counts handed to hPanPolicyOidFrame. Each is both the smallest
// buffer a handler accepts and the count reported on success, unless the body changes it.
constexpr ULONG kPoSsidListN = sizeof(POLICY_DOT11_SSID_LIST);  // 48
constexpr ULONG kPoBssTypeN = 4;
constexpr ULONG kPoOpModeN = 8;
constexpr ULONG kPoExcludeN = 1;
constexpr ULONG kPoExemptionN = 12;
constexpr ULONG kPoAlgorithmN = 16;
constexpr ULONG kPoAttributesN = sizeof(HPAN_POLICY_80211_ATTRIBUTES);
constexpr ULONG kPoInfrastructure = 1;
constexpr ULONG kPoExtensibleStation = 4;
constexpr USHORT kPoExemptionSize = 20;
constexpr ULONG kPoInterfaceBytes = 4;

HPAN_POLICY_SERVICE* prvPo(SERVICE_HEADER* s) { return reinterpret_cast<HPAN_POLICY_SERVICE*>(s); }

// Either counter may be missing here, because the frame calls the refusal helpers before it has
// checked all the pointers.
void prvPoZero(OID_REQUEST_BLOCK* r) {
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
}

// Refuses a short or missing buffer and reports the size to retry with. A get of 48 bytes with 20
// supplied ends with 0 done and 48 needed. A set gets both counts as 0, and a method gets n in
// both with 0 written.
NTSTATUS prvPoOverflow(OID_REQUEST_BLOCK* r, ULONG n) {
    prvPoZero(r);
    if (adlIsGet(r->requestType) && r->bytesNeeded != nullptr) *r->bytesNeeded = n;
    if (adlIsMethod(r->requestType) && r->bytesWritten != nullptr) {
        if (r->bytesDone != nullptr) *r->bytesDone = n;
        *r->bytesWritten = 0;
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = n;
    }
    return STATUS_BUFFER_OVERFLOW;
}

// Unlike prvPoOverflow, this reports the needed size for every request type, sets included, and
// leaves the done count at 0.
NTSTATUS prvPoLength(OID_REQUEST_BLOCK* r, ULONG n) {
    prvPoZero(r);
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = n;
    if (adlIsMethod(r->requestType) && r->bytesWritten != nullptr) *r->bytesWritten = 0;
    return STATUS_WLAN_LENGTH_MISMATCH;
}

// Settles the counters from the body's status, starting from 0 so that a status not named below
// reports nothing done and nothing needed. Bodies therefore needn't touch the counters; they only
// change the size when n is wrong.
void prvPoComplete(OID_REQUEST_BLOCK* r, NTSTATUS status, ULONG n) {
    if (r->bytesDone == nullptr || r->bytesNeeded == nullptr) return;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    if (adlIsGet(r->requestType)) {
        if (status == STATUS_SUCCESS) *r->bytesDone = *r->bytesNeeded = n;
        else if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_WLAN_LENGTH_MISMATCH) *r->bytesNeeded = n;
    } else if (adlIsSet(r->requestType)) {
        if (status == STATUS_SUCCESS) *r->bytesDone = *r->bytesNeeded = n;
        else if (status == STATUS_WLAN_LENGTH_MISMATCH) *r->bytesNeeded = n;
    } else if (adlIsMethod(r->requestType) && r->bytesWritten != nullptr) {
        *r->bytesWritten = 0;
        // A method reports its output in bytesWritten as well as bytesDone, and bytesNeeded stays
        // 0 on success. With n of 16 the result is 16 done, 16 written and 0 needed.
        if (status == STATUS_SUCCESS) *r->bytesDone = *r->bytesWritten = n;
        else if (status == STATUS_BUFFER_OVERFLOW) *r->bytesDone = *r->bytesNeeded = n;
        else if (status == STATUS_WLAN_LENGTH_MISMATCH) *r->bytesNeeded = n;
    }
}

// The block is used in place, not copied, so whatever the handlers write to its counters and
// buffer goes straight to the requester. Null means the event can't hold a whole block.
OID_REQUEST_BLOCK* prvPoRequest(FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(e->payload);
}

// The last step of a body that has dealt with get and set. Since the frame lets through only get,
// set and method, a body that handles the first two arrives here with a method, and the success
// return isn't reached that way.
NTSTATUS prvPoMethodRefused(OID_REQUEST_BLOCK* r) {
    if (adlIsMethod(r->requestType)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Any nonzero station state counts as operational. The SSID and BSS type sets are refused while
// this holds.
bool prvPoOperational(HPAN_POLICY_SERVICE* s) { return prvhPanPolicyOrdinal(s, MIB_ORD_PAN_EXTSTA_STATE) != 0; }

// Both entry counts get the same value, so a list never claims more entries than it carries. The
// head is built locally and copied, so the caller's buffer needs no alignment.
void prvPoListHead(UCHAR* b, USHORT size, ULONG entries) {
    const POLICY_LIST_HEAD h{{NDIS_OBJECT_TYPE_DEFAULT, 1, size}, entries, entries};
    std::memcpy(b, &h, sizeof h);
}

ULONG prvPoListCount(const UCHAR* b) {
    ULONG count = 0;
    std::memcpy(&count, b + offsetof(POLICY_LIST_HEAD, numOfEntries), sizeof count);
    return count;
}

// A set of a list of u32 algorithms is taken when it names exactly the one
// the access point runs; anything else would be accepted and not done.
NTSTATUS prvPoSetOneAlgorithm(OID_REQUEST_BLOCK* r, ULONG running) {
    const auto* b = static_cast<const UCHAR*>(r->buffer);
    ULONG value = 0;
    // The count is tested before the entry is read, as an empty list has no entry to compare. The
    // frame has already ensured 16 bytes, enough for the head and one value.
    if (prvPoListCount(b) != 1) return STATUS_INVALID_PARAMETER;
    std::memcpy(&value, b + sizeof(POLICY_LIST_HEAD), sizeof value);
    // Nothing is stored: naming the running algorithm succeeds as a no-op, and any other value is
    // refused.
    return value == running ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Shared by the authentication and the two cipher handlers, which differ only in the running value
// they pass. A get returns a list of exactly one entry, the 12-byte head followed by the 4-byte
// value.
NTSTATUS prvPoAlgorithmList(OID_REQUEST_BLOCK* r, ULONG running) {
    if (adlIsGet(r->requestType)) {
        auto* b = static_cast<UCHAR*>(r->buffer);
        prvPoListHead(b, static_cast<USHORT>(kPoAlgorithmN), 1);
        std::memcpy(b + sizeof(POLICY_LIST_HEAD), &running, sizeof running);
        return STATUS_SUCCESS;
    }
    if (adlIsSet(r->requestType)) return prvPoSetOneAlgorithm(r, running);
    return prvPoMethodRefused(r);
}

ULONG prvPoAuthAlgorithm(HPAN_POLICY_SERVICE* s) {
    ULONG a = 0;
    // A type with no counterpart is logged but doesn't fail the request; the variable starts at 0
    // so it is never read unset.
    if (ZelvoAuthenticationTypeToDot11AuthAlgorithm(s->authType, &a) != STATUS_SUCCESS) LOG_TRACE();
    return a;
}

// ---- Bodies -------------------------------------------------------------------------------------
NTSTATUS prvPoDesiredSsid(HPAN_POLICY_SERVICE* s, CURRENT_FLOW*, OID_REQUEST_BLOCK* r, ULONG*) {
    if (adlIsGet(r->requestType)) {
        POLICY_DOT11_SSID_LIST list{};
        const NTSTATUS st = hUtilPolicyQueryAccumulatedDesiredSsidList(&s->desiredSsid, s->desiredSsidFlags, &list);
        // The list is built in a local and copied only on success, so a failed query leaves the
        // caller's buffer untouched.
        if (st == STATUS_SUCCESS) std::memcpy(r->buffer, &list, sizeof list);
        return st;
    }
    if (adlIsSet(r->requestType)) {
        // The state is tested before the length, so a set on an operational port reports the state
        // even if its length is wrong too.
        if (prvPoOperational(s)) return STATUS_INVALID_DEVICE_STATE;
        // The frame only demands at least 48 bytes; this set wants exactly 48. With 60 bytes it
        // passes the frame, fails here, and prvPoComplete reports 48 needed.
        if (r->length != kPoSsidListN) return STATUS_WLAN_LENGTH_MISMATCH;
        POLICY_DOT11_SSID_LIST list;
        std::memcpy(&list, r->buffer, sizeof list);
        return hUtilPolicySetAccumulatedDesiredSsidList(&s->desiredSsid, &s->desiredSsidFlags, &list);
    }
    return prvPoMethodRefused(r);
}

NTSTATUS prvPoOpMode(HPAN_POLICY_SERVICE*, CURRENT_FLOW*, OID_REQUEST_BLOCK* r, ULONG*) {
    auto* b = static_cast<UCHAR*>(r->buffer);
    if (adlIsGet(r->requestType)) {
        // The mode is read and written at byte 4 of the 8-byte structure. The set branch uses the
        // same offset, so the two must move together.
        std::memcpy(b + 4, &kPoExtensibleStation, sizeof kPoExtensibleStation);
        return STATUS_SUCCESS;
    }
    if (adlIsSet(r->requestType)) {
        ULONG mode = 0;
        std::memcpy(&mode, b + 4, sizeof mode);
        // The port has one mode, so a set only confirms it and changes no state.
        return mode == kPoExtensibleStation ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    return prvPoMethodRefused(r);
}

NTSTATUS prvPoExclude(HPAN_POLICY_SERVICE* s, CURRENT_FLOW*, OID_REQUEST_BLOCK* r, ULONG*) {
    auto* b = static_cast<UCHAR*>(r->buffer);
    if (adlIsGet(r->requestType)) {
        b[0] = s->excludeUnencrypted;
        return STATUS_SUCCESS;
    }
    if (adlIsSet(r->requestType)) {
        // The byte is stored as given, not reduced to 0 or 1, and a later get returns the same
        // value.
        s->excludeUnencrypted = b[0];
        return STATUS_SUCCESS;
    }
    return prvPoMethodRefused(r);
}

NTSTATUS prvPoExemption(HPAN_POLICY_SERVICE*, CURRENT_FLOW*, OID_REQUEST_BLOCK* r, ULONG*) {
    auto* b = static_cast<UCHAR*>(r->buffer);
    if (adlIsGet(r->requestType)) {
        // The answer is the head alone with no entries: 12 bytes are counted, while the header's
        // size field carries kPoExemptionSize.
        prvPoListHead(b, kPoExemptionSize, 0);
        return STATUS_SUCCESS;
    }
    if (adlIsSet(r->requestType)) {
        // The access point keeps no exemptions: only an empty list is true.
        return prvPoListCount(b) == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    return prvPoMethodRefused(r);
}

NTSTATUS prvPoAuth(HPAN_POLICY_SERVICE* s, CURRENT_FLOW*, OID_REQUEST_BLOCK* r, ULONG*) {
    return prvPoAlgorithmList(r, prvPoAuthAlgorithm(s));
}
NTSTATUS prvPoUnicast(HPAN_POLICY_SERVICE* s, CURRENT_FLOW*, OID_REQUEST_BLOCK* r, ULONG*) {
    return prvPoAlgorithmList(r, s->unicastCipher);
}
NTSTATUS prvPoMulticast(HPAN_POLICY_SERVICE* s, CURRENT_FLOW*, OID_REQUEST_BLOCK* r, ULONG*) {
    return prvPoAlgorithmList(r, s->multicastCipher);
}

NTSTATUS prvPoAttributes(HPAN_POLICY_SERVICE* s, CURRENT_FLOW*, OID_REQUEST_BLOCK* r, ULONG*) {
    // The attributes are read-only. This status makes prvPoComplete report the structure's size as
    // needed with 0 done, however long the set's buffer was.
    if (adlIsSet(r->requestType)) return STATUS_WLAN_LENGTH_MISMATCH;
    if (!adlIsGet(r->requestType)) return prvPoMethodRefused(r);
    HPAN_POLICY_80211_ATTRIBUTES a{};
    a.header = {HPAN_POLICY_ATTRIBUTES_TYPE, 1, static_cast<USHORT>(sizeof a)};
    a.opModeCapability = HPAN_POLICY_OPMODE_CAPABILITY;
    a.multiDomainCapabilityImplemented = 0;
    auto* context = static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(s->header.fp));
    // Without an adapter context the request still succeeds, with the buffer and PHY counts left
    // at 0 from the initializer. A failed PHY query likewise leaves only the PHY count at 0.
    if (context != nullptr) {
        MiniportGetNicBufferCounts(context, &a.numOfTxBuffers, &a.numOfRxBuffers);
        NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES native{};
        if (utilUpdatePhyAttributes(context, &native) == STATUS_SUCCESS) a.numSupportedPhys = native.NumSupportedPhys;
    }
    // The PHY and extensible-station lists are the driver's own tables: they
    // are not handed out (their words stay 0).
    std::memcpy(r->buffer, &a, sizeof a);
    return STATUS_SUCCESS;
}

}  // namespace

// ---- The request frame --------------------------------------------------------------------------
NTSTATUS hPanPolicyOidFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* e, ULONG id, ULONG n,
                            HPAN_POLICY_OID_BODY body) {
    OID_REQUEST_BLOCK* r = prvPoRequest(e);
    if (service == nullptr || r == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The handler is tied to one event id, so an event routed to the wrong handler fails before
    // its buffer is read as the wrong structure.
    if (e->id != id) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (r->buffer == nullptr || r->bytesNeeded == nullptr) return prvPoOverflow(r, n);
    if (adlIsGet(r->requestType)) {
        if (r->bytesDone == nullptr) return prvPoOverflow(r, n);
        *r->bytesNeeded = n;
        // A get that is too short is an overflow, while the same shortage on a set is a length
        // mismatch: the first lacks room for the answer, the second lacks data.
        if (r->length < n) return prvPoOverflow(r, n);
    } else if (adlIsSet(r->requestType)) {
        if (r->bytesDone == nullptr) return prvPoOverflow(r, n);
        *r->bytesNeeded = n;
        if (r->length < n) return prvPoLength(r, n);
    } else if (adlIsMethod(r->requestType)) {
        // A method's buffer serves as input and output, so two lengths are tested: too little
        // input is an overflow, too little output a length mismatch.
        if (r->bytesWritten == nullptr || r->length < n) {
            *r->bytesNeeded = n;
            return prvPoOverflow(r, n);
        }
        if (r->bytesDone == nullptr) return prvPoOverflow(r, n);
        if (r->outputLength < n) {
            *r->bytesNeeded = n;
            return prvPoLength(r, n);
        }
    } else {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    // The body gets a copy of n that it may lower, and prvPoComplete reports whatever is left in
    // it.
    ULONG size = n;
    const NTSTATUS status = body(prvPo(service), flow, r, &size);
    prvPoComplete(r, status, size);
    return status;
}

// ---- Handlers -----------------------------------------------------------------------------------
NTSTATUS hPanPolicyDot11DesiredSsIdEv(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyOidFrame(s, flow, e, HMAC_EV_PAN_OID_DOT11_DESIRED_SSID_LIST, kPoSsidListN, prvPoDesiredSsid);
}

NTSTATUS hPanPolicyDot11DesiredBssTypeEv(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyOidFrame(s, flow, e, HMAC_EV_PAN_OID_DOT11_DESIRED_BSS_TYPE, kPoBssTypeN,
                              [](HPAN_POLICY_SERVICE* p, CURRENT_FLOW*, OID_REQUEST_BLOCK* r, ULONG* n) -> NTSTATUS {
                                  if (adlIsGet(r->requestType)) {
                                      std::memcpy(r->buffer, &kPoInfrastructure, sizeof kPoInfrastructure);
                                      return STATUS_SUCCESS;
                                  }
                                  if (!adlIsSet(r->requestType)) return prvPoMethodRefused(r);
                                  // A set leaves its counts at 0.
                                  *n = 0;
                                  // The value in the buffer isn't examined: a set succeeds for any
                                  // BSS type as long as the port isn't operational.
                                  return prvPoOperational(p) ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
                              });
}

NTSTATUS hPanPolicyDot11CurrOpModeEv(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyOidFrame(s, flow, e, HMAC_EV_PAN_OID_DOT11_CURRENT_OPERATION_MODE, kPoOpModeN, prvPoOpMode);
}
NTSTATUS hPanPolicyDot11ExcludeUnencryptedEv(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyOidFrame(s, flow, e, HMAC_EV_PAN_OID_DOT11_EXCLUDE_UNENCRYPTED, kPoExcludeN, prvPoExclude);
}
NTSTATUS hPanPolicyDot11PrivacyExempListEv(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyOidFrame(s, flow, e, HMAC_EV_PAN_OID_DOT11_PRIVACY_EXEMPTION_LIST, kPoExemptionN, prvPoExemption);
}
NTSTATUS hPanPolicyDot11EnableAuthAlgoEv(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyOidFrame(s, flow, e, HMAC_EV_PAN_OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, kPoAlgorithmN,
                              prvPoAuth);
}
NTSTATUS hPanPolicyDot11EnableUnicastCipherAlgoEv(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyOidFrame(s, flow, e, HMAC_EV_PAN_OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, kPoAlgorithmN,
                              prvPoUnicast);
}
NTSTATUS hPanPolicyDot11EnableMulticastCipherAlgoEv(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyOidFrame(s, flow, e, HMAC_EV_PAN_OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, kPoAlgorithmN,
                              prvPoMulticast);
}
NTSTATUS hPolicyPanGet80211Attr(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    return hPanPolicyOidFrame(s, flow, e, HMAC_EV_OID_ZELVO_ZPAN_GET_80211ATTRIBUTES, kPoAttributesN, prvPoAttributes);
}

// Bypasses the frame, so the request's counters are left alone. The posted confirm comes back
// through hPanPolicyIndicate, which reports status 0 on the port. Any posting failure is reduced
// to one general status.
NTSTATUS hPanPolicyDot11ScanRequestEv(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || prvPoRequest(e) == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // No scan runs on the PAN port: the operating system is told it is done.
    return prvhPanPolicyPostIndication(flow, NDIS_STATUS_DOT11_SCAN_CONFIRM, nullptr, 0) == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// The port runs no scans, so there is no list to empty and the request succeeds without looking at
// its arguments.
NTSTATUS hPanPolicyDot11FlushBssListEv(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }

// Does its own checks instead of using the frame: neither the event id nor the request type is
// tested, and the two counters are optional.
NTSTATUS hPanPolicyEvOidInterfaceType(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    OID_REQUEST_BLOCK* r = prvPoRequest(e);
    if (s == nullptr || r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->buffer == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Only a get or a method learns the required 4 bytes from this refusal; for a set the helper
    // leaves both counts at 0.
    if (r->length < kPoInterfaceBytes) return prvPoOverflow(r, kPoInterfaceBytes);
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = kPoInterfaceBytes;
    if (r->bytesDone != nullptr) *r->bytesDone = kPoInterfaceBytes;
    if (r->port > HPAN_POLICY_PORT) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // The answer is the port number itself, widened to 4 bytes and copied bytewise so the buffer
    // may be unaligned.
    const ULONG type = r->port;
    std::memcpy(r->buffer, &type, sizeof type);
    return STATUS_SUCCESS;
}
