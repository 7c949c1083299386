// Stand-ins of the policy manager's parts that are not built yet, and the
// security service's part in matching (see hpolicyparts.h).
//  - The CCX parts are empty (the last-AP report's timeout answers 0; the
//    neighbour-list request is counted).
//  - Security: the algorithm OIDs (authentication {1} or {2}, ciphers {0}); a
//    privacy entry gets the security failure bit and priority -1 while the
//    cipher is none; the entry's security record {1, 0, 0}; encryption is
//    ready after the association.
// Beside them an observer records the CRAD events the policy service handles.
#include "standins/hpolicyparts.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "wvx/ndisoid.h"

namespace hpolicystandin {

std::vector<CradRecord>& cradEvents() {
    static std::vector<CradRecord> v;
    return v;
}
ULONG& neighborListRequests() {
    static ULONG n;
    return n;
}
SecurityState& security() {
    static SecurityState s;
    return s;
}
void reset() {
    cradEvents().clear();
    neighborListRequests() = 0;
    security() = SecurityState();
}

}  // namespace hpolicystandin

namespace {

constexpr ULONG kCradDataBytes = 52;
constexpr USHORT kCapabilityPrivacy = 0x10;
constexpr ULONG kCapabilityOffset = 10;  // in the fixed fields: time stamp, beacon interval, capability

HMAC_BSS_ENTRY* prvEntry(MIB_BSS_TBL* t, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibBssTblGetFld(t, HMAC_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

}  // namespace

// ---- What the policy reports to the indication machine ----------------------------------------------
namespace {

// Records each CRAD event the policy service handles, beside it.
NTSTATUS prvObserveCrad(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(CRAD_INDICATION_REQUEST)) return STATUS_SUCCESS;
    const auto* q = static_cast<const CRAD_INDICATION_REQUEST*>(e->payload);
    hpolicystandin::CradRecord r;
    r.event = q->cradEvent;
    if (q->data != nullptr) {
        // The data is the event's own: a BSSID for an attempt, the connection
        // service's record for an association, else a record of 52 bytes.
        const ULONG n = q->cradEvent == CRAD_EVENT_ATTEMPT_TO_CONNECT     ? ULONG{sizeof(MIB_BSS_KEY::bssid)}
                        : q->cradEvent == CRAD_EVENT_ASSOCIATION_SUCCESS ? ULONG{sizeof(ASSOCIATION_SUCCESS_RECORD)}
                        : q->cradEvent == CRAD_EVENT_STATION_TABLE_CHANGED_REMOVE ? ULONG{6}
                                                                                  : kCradDataBytes;
        const auto* b = static_cast<const UCHAR*>(q->data);
        r.data.assign(b, b + n);
    }
    hpolicystandin::cradEvents().push_back(std::move(r));
    return STATUS_SUCCESS;
}

}  // namespace

// ---- CCX last-AP report ------------------------------------------------------------------------------
NTSTATUS hPolicyS32and51LastApReportTimeout(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }

// ---- CCX ---------------------------------------------------------------------------------------------
void hPolicyS51ResetNeighborList(POLICY_MANAGER_CONTEXT*) {}
NTSTATUS hPolicyS51SendNeighborListRequest(POLICY_MANAGER_CONTEXT*, CURRENT_FLOW*, const UCHAR*) {
    ++hpolicystandin::neighborListRequests();
    return STATUS_SUCCESS;
}
void hPolicyCcxConnectionEnded(POLICY_MANAGER_CONTEXT*) {}
BOOLEAN hPolicyS51GetApRoamRssiThreshold(POLICY_MANAGER_CONTEXT*, const MIB_BSS_KEY*, signed char*) { return FALSE; }

// ---- Security ----------------------------------------------------------------------------------------
BOOLEAN hSecIsKnownDot11CipherAlgo(ULONG cipher) {
    switch (cipher) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 5:
    case 0x101:
        return TRUE;
    default:
        return FALSE;
    }
}

namespace hpolicystandin {

namespace {

constexpr ULONG kAuthOpen = 1, kAuthSharedKey = 2, kCipherNone = 0;
constexpr ULONG kListHead = 12;

// The algorithm lists: {header, count, total, u32 algorithms}.
NTSTATUS prvAlgorithmOid(FP_EVENT* e, ULONG* value, bool authentication) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return STATUS_WLAN_BAD_PARAMETER;
    auto* r = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    const ULONG need = kListHead + sizeof(ULONG);
    if (r->buffer == nullptr || r->length < need) {
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = need;
        return adlIsGet(r->requestType) ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_INVALID_LENGTH;
    }
    auto* b = static_cast<UCHAR*>(r->buffer);
    if (adlIsGet(r->requestType)) {
        const NDIS_OBJECT_HEADER h{NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(need)};
        const ULONG one = 1;
        std::memcpy(b, &h, sizeof h);
        std::memcpy(b + 4, &one, 4);
        std::memcpy(b + 8, &one, 4);
        std::memcpy(b + kListHead, value, 4);
        if (r->bytesDone != nullptr) *r->bytesDone = need;
        return STATUS_SUCCESS;
    }
    ULONG count = 0, algorithm = 0;
    std::memcpy(&count, b + 4, 4);
    std::memcpy(&algorithm, b + kListHead, 4);
    const bool known = authentication ? (algorithm == kAuthOpen || algorithm == kAuthSharedKey) : algorithm == kCipherNone;
    if (count != 1 || !known) return NDIS_STATUS_INVALID_DATA;
    *value = algorithm;
    if (r->bytesDone != nullptr) *r->bytesDone = need;
    return STATUS_SUCCESS;
}

NTSTATUS prvAuthOid(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    return prvAlgorithmOid(e, &security().authAlgorithm, true);
}
NTSTATUS prvCipherOid(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    return prvAlgorithmOid(e, &security().unicastCipher, false);
}

void prvMarkEntry(MIB_BSS_TBL* t, PVOID record) {
    HMAC_BSS_ENTRY* e = prvEntry(t, record);
    if (e == nullptr) return;
    USHORT capability = 0;
    std::memcpy(&capability, e->fixedFields + kCapabilityOffset, sizeof capability);
    if ((capability & kCapabilityPrivacy) != 0 && security().unicastCipher == kCipherNone) {
        e->noMatch |= matchingBit(MATCHING_SECURITY);
        hPolicyMatchBlock(e)->priority = HPOLICY_PRIORITY_REJECTED;
    } else {
        e->noMatch &= ~matchingBit(MATCHING_SECURITY);
    }
    PVOID field = nullptr;
    if (mibBssTblGetFld(t, HMAC_BSS_FLD_SECURITY, record, &field) == STATUS_SUCCESS && field != nullptr) {
        const ULONG record3[3] = {kAuthOpen, kCipherNone, kCipherNone};
        std::memcpy(field, record3, sizeof record3);
    }
}

// Re-matches security: every entry, or the one of the key.
NTSTATUS prvMatch(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    MIB* mib = fpGetMib(s->fp);
    if (mib == nullptr) return STATUS_SUCCESS;
    MIB_LOCK_SET set{};
    set.bssTbl = mib->bssTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_SUCCESS;
    if (e->id == HMAC_EV_BSS_ENTRY_CHANGED) {
        PVOID record = nullptr;
        ULONG type = 0;
        if (e->payload != nullptr && e->length >= sizeof(MIB_BSS_KEY) &&
            mibBssTblGetByBssKey(mib->bssTbl, static_cast<const MIB_BSS_KEY*>(e->payload), &type, &record) ==
                STATUS_SUCCESS)
            prvMarkEntry(mib->bssTbl, record);
    } else {
        MIB_RECORD_ITERATOR* it = nullptr;
        if (mibBssTblGetAllRecords(mib->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, HPOLICY_SCRATCH_TAG) == STATUS_SUCCESS &&
            it != nullptr) {
            PVOID record = nullptr;
            for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
                 m = mibRecordIteratorMoveNext(it, &record))
                prvMarkEntry(mib->bssTbl, record);
            mibRecordIteratorFree(it);
        }
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}

NTSTATUS prvEncryptionReady(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    return cfCreateAndPostEvent(flow, HMAC_EV_ENCRYPTION_READY, 0, nullptr, 0);
}

}  // namespace

void registerSecurity(FLOW_PROCESSOR* fp, ULONG id) {
    fpRegisterEvent(fp, HMAC_EV_OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, id, prvAuthOid);
    fpRegisterEvent(fp, HMAC_EV_OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, id, prvCipherOid);
    fpRegisterEvent(fp, HMAC_EV_OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, id, prvCipherOid);
    fpRegisterEvent(fp, HMAC_EV_POLICY_UPDATED, id, prvMatch);
    fpRegisterEvent(fp, HMAC_EV_BSS_ENTRY_CHANGED, id, prvMatch);
    fpRegisterEvent(fp, HMAC_EV_ASSOCIATION_SUCCESS, id, prvEncryptionReady);
    fpRegisterEvent(fp, HMAC_EV_POLICY_INDICATION, id, prvObserveCrad);
}

}  // namespace hpolicystandin
