// The connection OIDs of the operating system: connect and disconnect, the
// desired SSID list, BSSID list and BSS type, the hidden-network setting, the
// IBSS parameters, the excluded MAC addresses and the association information.
#include "hmac/hmacpolicymanager/hpolicyoid.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "tesk/mhiff.h"
#include "wvx/ndisoid.h"

namespace {

// Status for a request that arrives in the wrong ExtSTA state, such as a connect while a
// connection is already operational or a disconnect when there is none.
constexpr NTSTATUS kInvalidState = static_cast<NTSTATUS>(0xC0000184u);
// Values for MIB_ORD_CONNECTION_STATUS. The connect and disconnect paths use the first, and the
// exclusion list uses the second when it ends a connection.
constexpr ULONG kConnStatusOsDisassociated = 7, kConnStatusExcluded = 1;
// Compared with MIB_ORD_DESIRED_BSS_TYPE, not with the type in the request. When the MIB holds
// this value, a BSS type set selects the fixed-peer mode whatever type the caller sent.
constexpr ULONG kPrivateBssModeFixedPeer = 4;
constexpr ULONG kSafeModeBit = 0x2;
// The broadcast address is a wildcard in both address lists: "any BSSID" in the desired list and
// "exclude everything" in the exclusion list. Next to other addresses it would be ambiguous, so
// both set paths refuse such a mix.
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UCHAR kRevision = 1;

// The cast holds only while the SERVICE_HEADER is the first member of POLICY_MANAGER_CONTEXT, so
// nothing may be placed in front of it.
POLICY_MANAGER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(s); }

// Newer revisions and larger sizes are accepted, so a caller built against a later structure still
// passes. Size is only what the caller claims; the real buffer length has to be checked
// separately.
bool prvHeaderOk(const NDIS_OBJECT_HEADER& h, USHORT minimum) {
    return h.Type == NDIS_OBJECT_TYPE_DEFAULT && h.Revision >= kRevision && h.Size >= minimum;
}

NDIS_OBJECT_HEADER prvHeader(USHORT size) { return NDIS_OBJECT_HEADER{NDIS_OBJECT_TYPE_DEFAULT, kRevision, size}; }

// Any nonzero ExtSTA state counts as operational. A successful connect request sets the state to 1
// and a disconnect sets it back to 0.
bool prvExtStaOperational(POLICY_MANAGER_CONTEXT* c) { return prvhPolicyOrd(c, MIB_ORD_EXTSTA_STATE, 0) != 0; }

// Runs the rule, the work and the completion of one Native 802.11 OID.
template <typename Work>
NTSTATUS prvRun(OID_REQUEST_BLOCK* r, ULONG minimum, Work work) {
    NTSTATUS s = hPolicyDot11LengthRule(r, minimum);
    if (s != STATUS_SUCCESS) return s;
    ULONG length = minimum;
    s = work(&length);
    hPolicyDot11Complete(r, s, length);
    return s;
}

// ---- SSID list ----------------------------------------------------------------------------------
NTSTATUS prvhPolicySetAccumulatedDesiredSsidList(POLICY_MANAGER_CONTEXT* c, const POLICY_DOT11_SSID_LIST* list) {
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->ordVarLenTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = hUtilPolicySetAccumulatedDesiredSsidList(&c->desiredPolicy.ssid, &c->desiredPolicy.flags, list);
    if (s == STATUS_SUCCESS) {
        // A failed mirror write is only traced and the set still succeeds, because the policy
        // already holds the list. The next connect request writes the same value to the MIB again.
        if (mibOrdVarLenTblSet(c->ordVarLenTbl, MIB_VORD_ACCUMULATED_SSID, sizeof c->desiredPolicy.ssid,
                               &c->desiredPolicy.ssid) != STATUS_SUCCESS)
            LOG_TRACE();
        c->desiredPolicy.rogueMode = 0;
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return s;
}

// ---- BSSID list ---------------------------------------------------------------------------------
NTSTATUS prvhPolicySetDesiredBssidList(POLICY_MANAGER_CONTEXT* c, const UCHAR* buffer, ULONG count) {
    const UCHAR* addresses = buffer + sizeof(POLICY_LIST_HEAD);
    // Broadcast is allowed only as the single entry. The check runs before the lock is taken and
    // before anything is cleared, so a rejected list leaves the previous one in force.
    if (count >= 2)
        for (ULONG i = 0; i < count; ++i)
            if (std::memcmp(addresses + i * POLICY_MAC_BYTES, kBroadcast, POLICY_MAC_BYTES) == 0)
                return NDIS_STATUS_INVALID_DATA;
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Clearing the whole array first keeps addresses of a longer earlier list from surviving
    // behind a shorter new one.
    std::memset(c->desiredPolicy.desiredBssids, 0, sizeof c->desiredPolicy.desiredBssids);
    // An empty list means any BSSID. It is stored as one broadcast entry with the flag set, so the
    // stored count is 1 although the caller sent 0; the query uses the flag to report zero entries
    // again.
    if (count == 0) {
        c->desiredPolicy.flags |= POLICY_FLAG_ANY_BSSID;
        std::memcpy(c->desiredPolicy.desiredBssids[0], kBroadcast, sizeof kBroadcast);
        c->desiredPolicy.desiredBssidCount = 1;
    } else {
        c->desiredPolicy.flags &= ~POLICY_FLAG_ANY_BSSID;
        std::memcpy(c->desiredPolicy.desiredBssids, addresses, count * POLICY_MAC_BYTES);
        c->desiredPolicy.desiredBssidCount = count;
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return STATUS_SUCCESS;
}

// ---- Excluded MAC addresses ----------------------------------------------------------------------
NTSTATUS prvhPolicyGetDot11ExcludedMacAddressList(POLICY_MANAGER_CONTEXT* c, UCHAR* buffer, ULONG room,
                                                  ULONG* needed) {
    POLICY_LIST_HEAD head{prvHeader(POLICY_BSSID_LIST_HEADER_SIZE), 0, 0};
    *needed = sizeof head;
    EXCLUDE_LIST_BUFFER* scratch = nullptr;
    // Allocated before the lock is taken, so an allocation failure can return without anything to
    // undo. From here on, each path must reach the free at the end.
    OS_MEM_ALLOC(&scratch, sizeof *scratch, 0, HPOLICY_SCRATCH_TAG);
    if (scratch == nullptr) return NDIS_STATUS_FAILURE;
    std::memset(scratch, 0, sizeof *scratch);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;  // the exclusions live in the BSS entries too
    NTSTATUS s = prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__);
    if (s == STATUS_SUCCESS) {
        excludeListGetListByExcludeReasons(&c->excludeList, EXCLUDE_REASON_OS, scratch);
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        const ULONG count = scratch->count < EXCLUDE_LIST_MAX_ENTRIES ? scratch->count : EXCLUDE_LIST_MAX_ENTRIES;
        head.totalNumOfEntries = count;
        *needed = sizeof head + POLICY_MAC_BYTES * count;
        // With three exclusions the answer needs 12 + 3 * 6 = 30 bytes. If room is only 12, the
        // head goes out with totalNumOfEntries 3 and numOfEntries 0, and the completion reports 30
        // bytes as needed, so the caller can retry with a large enough buffer.
        if (room < *needed) {
            s = NDIS_STATUS_BUFFER_OVERFLOW;
        } else {
            head.numOfEntries = count;
            for (ULONG i = 0; i < count; ++i)
                std::memcpy(buffer + sizeof head + i * POLICY_MAC_BYTES, scratch->entries[i].bssid, POLICY_MAC_BYTES);
        }
        std::memcpy(buffer, &head, sizeof head);
    }
    OS_MEM_FREE(scratch, sizeof *scratch, 0);
    return s;
}

// Validates the complete list first, then replaces the operating system's exclusions, and only
// then acts on the current connection. An invalid list therefore changes neither the exclusions
// nor the connection. The list is finally passed on to the lower layer, whose status becomes the
// result.
NTSTATUS prvhPolicySetDot11ExcludedMacAddressList(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* buffer,
                                                  ULONG length, ULONG* needed) {
    POLICY_LIST_HEAD head;
    std::memcpy(&head, buffer, sizeof head);
    if (!prvHeaderOk(head.header, POLICY_BSSID_LIST_HEADER_SIZE)) return NDIS_STATUS_INVALID_DATA;
    // Testing the count before computing the size keeps the multiplication below from wrapping.
    // The head is written back with the supported maximum in totalNumOfEntries, so the caller
    // learns the limit along with the failure.
    if (head.numOfEntries > POLICY_EXCLUDED_MAX) {
        head.totalNumOfEntries = POLICY_EXCLUDED_MAX;
        std::memcpy(buffer, &head, sizeof head);
        *needed = POLICY_EXCLUDED_MAX_BYTES;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The addresses must be in the buffer: 12 + 6 per entry (at most 108, no wrap).
    *needed = sizeof head + POLICY_MAC_BYTES * head.numOfEntries;
    if (length < *needed) return NDIS_STATUS_INVALID_LENGTH;
    const UCHAR* addresses = buffer + sizeof head;
    UCHAR activeBssid[6] = {};
    bool haveActive = false;
    if (head.numOfEntries != 0) {
        MIB_LOCK_SET set{};
        BOOLEAN locked = FALSE;
        HMAC_BSS_ENTRY* active = nullptr;
        // The active BSSID is copied because the entry may be used only while the lock is held.
        // The release depends on locked and not on the status, since the lookup can fail and still
        // leave the lock taken.
        if (prvhPolicyGetActiveBssEntry(c, nullptr, &active, &set, &locked, TRUE, __func__) == STATUS_SUCCESS) {
            std::memcpy(activeBssid, active->key.bssid, sizeof activeBssid);
            haveActive = true;
        }
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    }
    bool everything = false, currentExcluded = false;
    for (ULONG i = 0; i < head.numOfEntries; ++i) {
        const UCHAR* a = addresses + i * POLICY_MAC_BYTES;
        // A lone broadcast address asks to exclude every BSS. It is remembered here and handled
        // through a policy flag further down, not added to the list as an ordinary address.
        if (std::memcmp(a, kBroadcast, POLICY_MAC_BYTES) == 0) {
            if (head.numOfEntries != 1) return NDIS_STATUS_INVALID_DATA;
            everything = true;
        }
        if (haveActive && std::memcmp(a, activeBssid, POLICY_MAC_BYTES) == 0) currentExcluded = true;
    }
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;  // the exclusions are written into the BSS entries
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    BOOLEAN changed = FALSE;
    // Only entries with the operating system's reason are cleared, so exclusions made for other
    // reasons stay. Clearing and adding share one hold of the lock, so no other holder sees the
    // half-replaced list, and changed gathers the outcome of both steps.
    excludeListClearListByExcludeReasons(&c->excludeList, flow, EXCLUDE_REASON_OS, &changed);
    if (!everything)
        for (ULONG i = 0; i < head.numOfEntries; ++i)
            if (excludeListAddOsExcludeByMacAddress(&c->excludeList, flow, addresses + i * POLICY_MAC_BYTES, &changed) !=
                STATUS_SUCCESS)
                LOG_TRACE();
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // Called after the lock is released. The null entry tells the application that the list as a
    // whole changed, not one particular address.
    hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
    // Excluding everything sets the flag first, then drops the accumulated SSID and invalidates
    // the policy. The lock is taken only for the flag and released before the two calls that
    // follow.
    if (everything) {
        MIB_LOCK_SET again{};
        if (prvhPolicyAquireMibAndPolicyLock(c, &again, TRUE, __func__) == STATUS_SUCCESS) {
            c->desiredPolicy.flags |= POLICY_FLAG_ALL_EXCLUDED;
            prvhPolicyReleaseMibAndPolicyLock(c, &again, __func__);
        }
        prvhPolicyClearAccumulatedSsid(c);
        prvhPolicyInvalidatePolicy(c, flow, TRUE, kConnStatusExcluded, TERM_REASON_RECONNECT);
    }
    // The network in use is on the new list, so the connection has to end. The connection status
    // is set before the termination, so the reason is already in place when the connection goes
    // down.
    if (currentExcluded) {
        MIB_BSS_KEY key{};
        MIB_LOCK_SET keySet{};
        keySet.bssTbl = c->bssTbl;
        if (prvhPolicyAquireMibAndPolicyLock(c, &keySet, FALSE, __func__) == STATUS_SUCCESS) {
            mibBssTblGetActiveKey(c->bssTbl, &key);
            prvhPolicyReleaseMibAndPolicyLock(c, &keySet, __func__);
        }
        prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusExcluded);
        prvhPolicyTerminateConnection(c, flow, TERM_REASON_POLICY_CHANGE, &key);
    }
    ULONG done = 0, lowerNeeded = 0;
    // Passes on only the validated part of the buffer, the head and its entries, even if the
    // caller supplied more. The lower layer's byte counts are dropped; the completion uses the
    // length computed above.
    return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_DOT11_SET_EXCLUDED_MAC_ADDRESS_LIST, buffer, *needed, &done,
                                  &lowerNeeded);
}

// ---- Connect ------------------------------------------------------------------------------------
void prvhPolicyMarkScanNoMatch(POLICY_MANAGER_CONTEXT* c) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, FALSE, __func__) != STATUS_SUCCESS) return;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibBssTblGetAllRecords(c->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, HPOLICY_SCRATCH_TAG) == STATUS_SUCCESS &&
        it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            PVOID field = nullptr;
            if (mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_POLICY, record, &field) == STATUS_SUCCESS && field != nullptr)
                static_cast<HMAC_BSS_ENTRY*>(field)->noMatch |= matchingBit(MATCHING_SCAN_FAILURE);
        }
        // The iterator walks the table's records, so it is freed while the table is still locked.
        mibRecordIteratorFree(it);
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
}

// Resets what an earlier connection left behind before the new attempt sets its SSID: application
// data, policy flags, the suspended mark and the connection status. It must run before
// prvhPolicyInitiateConnectRequest, which builds on the cleared policy.
void prvhPolicyBeforeInitiateConnectRequest(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    prvhPolicyClearAppsData(c, flow);
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->ordVarLenTbl;
    // The mode is copied out under the lock because the events at the end are posted after it is
    // released. If the lock cannot be taken, the infrastructure default decides which event is
    // sent.
    ULONG mode = POLICY_MODE_INFRASTRUCTURE;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) == STATUS_SUCCESS) {
        CONNECTION_POLICY& p = c->desiredPolicy;
        // Drops all policy flags, including POLICY_FLAG_ALL_EXCLUDED from an earlier broadcast
        // exclusion, so that flag does not carry over into a new connect request.
        p.flags = 0;
        if (mibOrdVarLenTblSet(c->ordVarLenTbl, MIB_VORD_ACCUMULATED_SSID, sizeof p.ssid, &p.ssid) != STATUS_SUCCESS)
            LOG_TRACE();
        // 802.1X is enabled if the low bit of rogueMode is set, or if both a unicast cipher and an
        // authentication mode are chosen. With rogueMode 0 and a cipher but authMode 0, the result
        // is 0. Setting the SSID list resets rogueMode, which leaves only the second condition.
        p.dot1xEnable = ((p.rogueMode & 1) != 0 || (p.unicastCipher != 0 && p.authMode != 0)) ? 1 : 0;
        mode = p.infrastructureMode;
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    }
    prvhPolicySetOrd(c, MIB_ORD_POLICY_SUSPENDED, 0);
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusOsDisassociated);
    // The old indications are cleared before the new state is posted; in the opposite order the
    // clear would follow the state it is meant to precede.
    hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_CLEAR_INDICATIONS, nullptr);
    hmacPolicyIndicationsPostCradEvent(c, flow, mode != POLICY_MODE_INDEPENDENT ? CRAD_EVENT_SET_BSS_STATE
                                                                                : CRAD_EVENT_SET_IBSS_STATE,
                                       nullptr);
}

NTSTATUS prvhPolicyInitiateConnectRequest(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c->desiredPolicy.cipherCount > POLICY_MAX_CIPHERS) LOG_TRACE();
    const NTSTATUS s = prvhPolicySetAccumlatedSsid(c, flow);
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) == STATUS_SUCCESS) {
        // Only the radio-off state without a policy moves on, to radio-off with a policy defined.
        // The other states are left as they are. The step is taken even when setting the SSID
        // failed, and the caller still receives that failure.
        if (c->state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED)
            prvhPolicySetState(c, POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED, __func__);
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    }
    return s;
}

}  // namespace

// ---- The length rule ---------------------------------------------------------------------------
NTSTATUS hPolicyDot11LengthRule(OID_REQUEST_BLOCK* r, ULONG minimum) {
    const USHORT type = r->requestType;
    // A missing buffer is treated as a size probe: if both counters exist, a get or a method
    // learns the minimum, while a set gets zeros.
    if (r->buffer == nullptr || r->bytesNeeded == nullptr) {
        if (r->bytesDone != nullptr && r->bytesNeeded != nullptr) {
            *r->bytesDone = 0;
            *r->bytesNeeded = 0;
            if (adlIsGet(type)) *r->bytesNeeded = minimum;
            if (adlIsMethod(type) && r->bytesWritten != nullptr) {
                *r->bytesDone = minimum;
                *r->bytesWritten = 0;
                *r->bytesNeeded = minimum;
            }
        }
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (adlIsGet(type) || adlIsSet(type)) {
        if (r->bytesDone == nullptr) return NDIS_STATUS_BUFFER_OVERFLOW;
        *r->bytesNeeded = minimum;
        if (r->length >= minimum) return STATUS_SUCCESS;
        *r->bytesDone = 0;
        return adlIsGet(type) ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_INVALID_LENGTH;
    }
    if (adlIsMethod(type)) {
        if (r->bytesWritten == nullptr) return NDIS_STATUS_BUFFER_OVERFLOW;
        // A method has separate input and output lengths. The output is tested first, so a request
        // too short on both sides is answered with the overflow status.
        if (r->outputLength < minimum) {
            *r->bytesNeeded = minimum;
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        if (r->length < minimum) {
            if (r->bytesDone != nullptr) *r->bytesDone = 0;
            *r->bytesWritten = 0;
            *r->bytesNeeded = minimum;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        return STATUS_SUCCESS;
    }
    return NDIS_STATUS_INVALID_DATA;
}

// Turns the result into the byte counts NDIS expects. Both counts start at zero, so failures other
// than the length failures report nothing done and nothing needed. On those failures length is the
// size required; on success it is the size transferred.
void hPolicyDot11Complete(OID_REQUEST_BLOCK* r, NTSTATUS result, ULONG length) {
    if (r->bytesDone == nullptr || r->bytesNeeded == nullptr) return;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    const bool lengthFailure = result == NDIS_STATUS_BUFFER_OVERFLOW || result == NDIS_STATUS_INVALID_LENGTH;
    if (adlIsGet(r->requestType)) {
        if (lengthFailure) *r->bytesNeeded = length;
        if (result == STATUS_SUCCESS) *r->bytesDone = *r->bytesNeeded = length;
    } else if (adlIsSet(r->requestType)) {
        // A set reports a needed size only for an invalid length; the overflow status leaves its
        // counts at zero. A get reports it for both.
        if (result == NDIS_STATUS_INVALID_LENGTH) *r->bytesNeeded = length;
        if (result == STATUS_SUCCESS) *r->bytesDone = *r->bytesNeeded = length;
    } else if (adlIsMethod(r->requestType) && r->bytesWritten != nullptr) {
        *r->bytesWritten = 0;
        if (result == NDIS_STATUS_BUFFER_OVERFLOW) *r->bytesDone = *r->bytesNeeded = length;
        if (result == NDIS_STATUS_INVALID_LENGTH) *r->bytesNeeded = length;
        if (result == STATUS_SUCCESS) *r->bytesDone = *r->bytesWritten = length;
    }
}

// Unlike hPolicyDot11Complete, this handles each counter on its own, so a caller that supplied
// only one of them still gets that value.
void prvhPolicyOidCounts(OID_REQUEST_BLOCK* r, ULONG done, ULONG needed) {
    if (r->bytesDone != nullptr) *r->bytesDone = done;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = needed;
}

NTSTATUS prvhPolicyOidTooShort(OID_REQUEST_BLOCK* r, ULONG needed) {
    prvhPolicyOidCounts(r, 0, needed);
    return NDIS_STATUS_INVALID_LENGTH;
}

// ---- Queries and sets of the lists and records ------------------------------------------------------
namespace {

// Fills a zeroed local list under the lock and copies it to the caller after the release. If the
// lock fails, the caller's buffer is untouched.
NTSTATUS prvQueryAccumulatedDesiredSsidList(POLICY_MANAGER_CONTEXT* c, PVOID buffer) {
    POLICY_DOT11_SSID_LIST list{};
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    hUtilPolicyQueryAccumulatedDesiredSsidList(&c->desiredPolicy.ssid, c->desiredPolicy.flags, &list);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    std::memcpy(buffer, &list, sizeof list);
    return STATUS_SUCCESS;
}

// Formats the answer under the lock and writes the head last, only on success. Space for one
// address is required even for an empty list: zero or one entry needs 12 + 6 = 18 bytes, three
// need 30.
NTSTATUS prvhPolicyGetDesiredBssidList(POLICY_MANAGER_CONTEXT* c, UCHAR* buffer, ULONG room, ULONG* length) {
    POLICY_LIST_HEAD out{prvHeader(POLICY_BSSID_LIST_HEADER_SIZE), 0, 0};
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const CONNECTION_POLICY& p = c->desiredPolicy;
    const ULONG count = p.desiredBssidCount <= POLICY_MAX_BSSIDS ? p.desiredBssidCount : POLICY_MAX_BSSIDS;
    NTSTATUS result = STATUS_SUCCESS;
    // The list as answered: its head and one address per entry (one at least).
    *length = sizeof out + POLICY_MAC_BYTES * (count == 0 ? 1 : count);
    if (room < *length) {
        result = NDIS_STATUS_INVALID_LENGTH;
    } else if ((p.flags & POLICY_FLAG_ANY_BSSID) != 0) {
        std::memcpy(buffer + sizeof out, p.desiredBssids[0], POLICY_MAC_BYTES);
    } else {
        out.numOfEntries = out.totalNumOfEntries = count;
        std::memcpy(buffer + sizeof out, p.desiredBssids, count * POLICY_MAC_BYTES);
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (result == STATUS_SUCCESS) std::memcpy(buffer, &out, sizeof out);
    return result;
}

// The answer is the fixed structure followed directly by the information elements. Their length
// comes from the MIB and is added in 64 bits, so a huge value cannot wrap to a small total and
// pass the room test. The fixed part is written last, once the elements have been read.
NTSTATUS prvGetDot11IbssParams(POLICY_MANAGER_CONTEXT* c, UCHAR* buffer, ULONG room, ULONG* length) {
    const ULONG ieLength = prvhPolicyOrd(c, MIB_ORD_IBSS_PARAMS_LEN, 0);
    const ULONGLONG total = static_cast<ULONGLONG>(POLICY_IBSS_PARAMS_BYTES) + ieLength;
    *length = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(total);
    if (room < total) return NDIS_STATUS_BUFFER_OVERFLOW;
    POLICY_DOT11_IBSS_PARAMS p{prvHeader(POLICY_IBSS_PARAMS_BYTES), c->ibssJoinOnly, {}, 0, ieLength};
    if (ieLength != 0) {
        p.ieOffset = POLICY_IBSS_PARAMS_BYTES;
        if (mibOrdVarLenTblGetLocked(c->mib, MIB_VORD_IBSS_PARAMS, ieLength, buffer + POLICY_IBSS_PARAMS_BYTES) !=
            STATUS_SUCCESS)
            return NDIS_STATUS_FAILURE;
    }
    std::memcpy(buffer, &p, sizeof p);
    return STATUS_SUCCESS;
}

// Takes the information elements from the offset the caller names, counted from the start of the
// buffer. The new length and the join-only setting are stored only after the elements themselves,
// so a failed write leaves both at their old values.
NTSTATUS prvhPolicySetDot11IbssParams(POLICY_MANAGER_CONTEXT* c, UCHAR* buffer, ULONG room, ULONG* length) {
    POLICY_DOT11_IBSS_PARAMS p;
    std::memcpy(&p, buffer, sizeof p);
    if (!prvHeaderOk(p.header, POLICY_IBSS_PARAMS_BYTES)) return NDIS_STATUS_INVALID_DATA;
    // Computed in 64 bits because both parts come from the caller. Offset 0xFFFFFFFF with length 1
    // gives 0x100000000, which fails the room test; in 32 bits it would wrap to 0 and pass.
    const ULONGLONG wanted = static_cast<ULONGLONG>(p.ieOffset) + p.ieLength;
    *length = wanted > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(wanted);
    if (wanted > room) return NDIS_STATUS_INVALID_LENGTH;
    if (mibOrdVarLenTblSetLocked(c->mib, MIB_VORD_IBSS_PARAMS, p.ieLength, p.ieLength != 0 ? buffer + p.ieOffset : nullptr) !=
        STATUS_SUCCESS)
        return NDIS_STATUS_FAILURE;
    prvhPolicySetOrd(c, MIB_ORD_IBSS_PARAMS_LEN, p.ieLength);
    c->ibssJoinOnly = p.joinOnly;
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Handlers -----------------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyDot11DesiredSsIdEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_DESIRED_SSID_LIST, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    return prvRun(r, POLICY_SSID_LIST_BYTES, [&](ULONG*) -> NTSTATUS {
        if (adlIsGet(r->requestType)) return prvQueryAccumulatedDesiredSsidList(c, r->buffer);
        if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
        if (prvExtStaOperational(c)) return kInvalidState;
        // The length rule only guarantees the minimum. A set must match the size exactly, so a
        // longer buffer is refused too.
        if (r->length != POLICY_SSID_LIST_BYTES) return NDIS_STATUS_INVALID_LENGTH;
        POLICY_DOT11_SSID_LIST list;
        std::memcpy(&list, r->buffer, sizeof list);
        return prvhPolicySetAccumulatedDesiredSsidList(c, &list);
    });
}

HPOLICY_HANDLER(hPolicyDot11DesiredBssidListEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_DESIRED_BSSID_LIST, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // The minimum of a set covers its entries; the count is read only when the head is there.
    ULONG minimum = POLICY_BSSID_LIST_MIN;
    POLICY_LIST_HEAD head{};
    if (adlIsSet(r->requestType) && r->buffer != nullptr && r->length >= sizeof head) {
        std::memcpy(&head, r->buffer, sizeof head);
        // The caller's count is multiplied in 64 bits and clamped, so an enormous count yields a
        // minimum no ordinary buffer meets instead of a small wrapped one. Two entries give 12 + 2
        // * 6 = 24 bytes.
        const ULONGLONG wanted = sizeof head + static_cast<ULONGLONG>(POLICY_MAC_BYTES) * head.numOfEntries;
        minimum = wanted > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(wanted);
    }
    return prvRun(r, minimum, [&](ULONG* length) -> NTSTATUS {
        auto* buffer = static_cast<UCHAR*>(r->buffer);
        if (adlIsGet(r->requestType)) return prvhPolicyGetDesiredBssidList(c, buffer, r->length, length);
        if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
        *length = minimum;
        // With the safe mode bit set the list may hold up to POLICY_MAX_BSSIDS addresses;
        // otherwise at most one. These limits also protect the fixed array that
        // prvhPolicySetDesiredBssidList copies into.
        if ((prvhPolicyOrd(c, MIB_ORD_SAFE_MODE_ENABLED, 0) & kSafeModeBit) != 0) {
            if (head.numOfEntries > POLICY_MAX_BSSIDS) return NDIS_STATUS_INVALID_LENGTH;
        } else {
            if (!prvHeaderOk(head.header, POLICY_BSSID_LIST_HEADER_SIZE)) return NDIS_STATUS_INVALID_DATA;
            if (head.numOfEntries > 1) return NDIS_STATUS_INVALID_LENGTH;
        }
        return prvhPolicySetDesiredBssidList(c, buffer, head.numOfEntries);
    });
}

HPOLICY_HANDLER(hPolicyDot11DesiredBssTypeEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_DESIRED_BSS_TYPE, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    return prvRun(r, sizeof(ULONG), [&](ULONG*) -> NTSTATUS {
        if (adlIsGet(r->requestType)) {
            const ULONG mode = c->desiredPolicy.infrastructureMode;
            ULONG type = 0;
            // Only two types are reported to the operating system. The independent mode maps to
            // its own type, the other modes up to 5 all appear as infrastructure, and anything
            // above fails the query.
            if (mode == POLICY_MODE_INDEPENDENT) {
                type = dot11_BSS_type_independent;
            } else if (mode <= 5) {
                type = dot11_BSS_type_infrastructure;
            } else {
                return NDIS_STATUS_FAILURE;
            }
            std::memcpy(r->buffer, &type, sizeof type);
            return STATUS_SUCCESS;
        }
        if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
        if (prvExtStaOperational(c)) return kInvalidState;
        ULONG type = 0;
        std::memcpy(&type, r->buffer, sizeof type);
        // The MIB setting is tested before the requested type, so in the fixed-peer case the type
        // is not examined at all.
        if (prvhPolicyOrd(c, MIB_ORD_DESIRED_BSS_TYPE, 0) == kPrivateBssModeFixedPeer) {
            c->desiredPolicy.infrastructureMode = POLICY_MODE_FIXED_PEER;
        } else if (type == dot11_BSS_type_infrastructure) {
            c->desiredPolicy.infrastructureMode = POLICY_MODE_INFRASTRUCTURE;
        } else if (type == dot11_BSS_type_independent) {
            c->desiredPolicy.infrastructureMode = POLICY_MODE_INDEPENDENT;
        } else {
            return NDIS_STATUS_INVALID_DATA;
        }
        return STATUS_SUCCESS;
    });
}

HPOLICY_HANDLER(hPolicyDot11HiddenNetworkEnabled) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_HIDDEN_NETWORK_ENABLED, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    return prvRun(r, 1, [&](ULONG*) -> NTSTATUS {
        if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
        if (prvExtStaOperational(c)) return kInvalidState;
        // The byte is stored as received, without reducing it to 0 or 1. The minimum length of 1
        // given to prvRun is what makes this read valid.
        prvhPolicySetOrd(c, MIB_ORD_HIDDEN_NETWORK_ENABLED, *static_cast<const UCHAR*>(r->buffer));
        return STATUS_SUCCESS;
    });
}

HPOLICY_HANDLER(hPolicyDot11IBSSParamsEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_IBSS_PARAMS, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    return prvRun(r, POLICY_IBSS_PARAMS_BYTES, [&](ULONG* length) -> NTSTATUS {
        auto* buffer = static_cast<UCHAR*>(r->buffer);
        if (adlIsGet(r->requestType)) return prvGetDot11IbssParams(c, buffer, r->length, length);
        if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
        if (prvhPolicyOrd(c, MIB_ORD_EXTSTA_STATE, 0) == 1) return kInvalidState;
        return prvhPolicySetDot11IbssParams(c, buffer, r->length, length);
    });
}

HPOLICY_HANDLER(hPolicyDot11ExcludedMacAddressList) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // There is no ExtSTA state check here, so a set is also accepted during a connection. The set
    // function then ends that connection if its BSSID is on the new list.
    return prvRun(r, sizeof(POLICY_LIST_HEAD), [&](ULONG* length) -> NTSTATUS {
        auto* buffer = static_cast<UCHAR*>(r->buffer);
        if (adlIsGet(r->requestType)) return prvhPolicyGetDot11ExcludedMacAddressList(c, buffer, r->length, length);
        if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
        return prvhPolicySetDot11ExcludedMacAddressList(c, flow, buffer, r->length, length);
    });
}

HPOLICY_HANDLER(hPolicyDot11EnumAssociationInfo) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_ENUM_ASSOCIATION_INFO, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    return prvRun(r, POLICY_ASSOC_INFO_LIST_MIN, [&](ULONG* length) -> NTSTATUS {
        if (!adlIsGet(r->requestType)) return NDIS_STATUS_FAILURE;
        auto* buffer = static_cast<UCHAR*>(r->buffer);
        const POLICY_LIST_HEAD head{prvHeader(POLICY_ASSOC_INFO_LIST_MIN), 0, 0};
        // An empty list is written first, so leaving early with success, when no policy is
        // applied, still gives the caller a valid head with zero entries.
        std::memcpy(buffer, &head, sizeof head);
        if (prvhPolicyLockedState(c) != POLICY_MANAGER_POLICY_APPLIED) return STATUS_SUCCESS;
        MIB_LOCK_SET set{};
        BOOLEAN locked = FALSE;
        HMAC_BSS_ENTRY* active = nullptr;
        const NTSTATUS found = prvhPolicyGetActiveBssEntry(c, nullptr, &active, &set, &locked, TRUE, __func__);
        // The mode is copied while the entry is still protected. After the release below, active
        // must not be used again.
        const ULONG mode = found == STATUS_SUCCESS ? active->mode : 0;
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        if (found != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
        NTSTATUS result = STATUS_SUCCESS;
        // The list comes from the lower layer for an independent network and from a synchronous
        // event for infrastructure. Fixed-peer mode asks neither and returns the empty head
        // written above.
        if (mode == POLICY_MODE_INDEPENDENT) {
            ULONG done = 0, needed = 0;
            result = hmacAlPtQueryInformation(service->fp, OID_ZWLAN_DOT11_ENUM_ASSOCIATION_INFO, r->buffer, r->length,
                                              &done, &needed);
        } else if (mode == POLICY_MODE_INFRASTRUCTURE) {
            PVOID pointer = r->buffer;
            result = fpStartFlowWithEvent(service->fp, HMAC_EV_ENUM_ASSOCIATION_INFO_BSS, FP_EVENT_SYNC, &pointer,
                                          sizeof pointer);
        } else if (mode != POLICY_MODE_FIXED_PEER) {
            return NDIS_STATUS_FAILURE;
        }
        // The size is worked out from the head the source left in the buffer. totalNumOfEntries
        // counts all associations, so after an overflow the caller learns the size of the full
        // list, not of the part that fitted.
        if (result == STATUS_SUCCESS || result == NDIS_STATUS_BUFFER_OVERFLOW) {
            POLICY_LIST_HEAD written;
            std::memcpy(&written, buffer, sizeof written);
            const ULONGLONG total = POLICY_ASSOC_INFO_FIRST + static_cast<ULONGLONG>(POLICY_ASSOC_INFO_ENTRY) *
                                                                  written.totalNumOfEntries;
            *length = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(total);
        }
        return result;
    });
}

// Starts a connection from the desired policy. The order matters: the pending flags are set before
// the watchdog that reads them starts, old state is reset before the SSID is set, and the ExtSTA
// state becomes operational only if that succeeded. The request carries no data, so prvRun is not
// used and both byte counts end at zero.
HPOLICY_HANDLER(hPolicyDot11ConnectRequestEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_CONNECT_REQUEST, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
    if (prvExtStaOperational(c)) return kInvalidState;
    if (c->desiredPolicy.infrastructureMode != POLICY_MODE_FIXED_PEER) prvhPolicyMarkScanNoMatch(c);
    {
        // The connection-start watchdog reads and clears them under the policy's lock.
        MIB_LOCK_SET set{};
        if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) == STATUS_SUCCESS) {
            c->connectRequestPending = 1;
            c->connectStartFailed = 0;
            prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        }
    }
    prvhPolicyStartConnStartWatchdog(c, flow);
    prvhPolicyBeforeInitiateConnectRequest(c, flow);
    s = prvhPolicyInitiateConnectRequest(c, flow);
    if (s == STATUS_SUCCESS) s = prvhPolicySetExtStaOpState(c, flow, 1, kConnStatusOsDisassociated);
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    return s;
}

HPOLICY_HANDLER(hPolicyDot11DisconnectRequestEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
    if (prvhPolicyOrd(c, MIB_ORD_EXTSTA_STATE, 0) != 1) return kInvalidState;
    // The legacy disassociation's word is read only when the buffer holds it.
    ULONG first = 0;
    if (r->buffer != nullptr && r->length >= sizeof first) std::memcpy(&first, r->buffer, sizeof first);
    // A disconnect that stems from the legacy disassociate OID carries that OID in its first four
    // bytes and gets its own termination reason. An empty or shorter buffer leaves first at 0 and
    // takes the ordinary reason.
    const ULONG reason = first == OID_802_11_DISASSOCIATE ? TERM_REASON_LEGACY_DISASSOC : TERM_REASON_RECONNECT;
    s = prvhPolicyInvalidatePolicy(c, flow, TRUE, kConnStatusOsDisassociated, reason);
    // The state returns to 0 even if invalidating the policy failed; otherwise later connect
    // requests would be refused as already operational. The caller still receives the status of
    // the invalidation.
    prvhPolicySetExtStaOpState(c, flow, 0, kConnStatusOsDisassociated);
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    return s;
}

// Sends the event only when the exclusion feature is on and something really changed. With an
// entry the event carries that one record; with null it carries no data and stands for a change of
// the list as a whole.
void hPolicyNotifyAppExcludeListChange(POLICY_MANAGER_CONTEXT* c, PVOID entry, BOOLEAN changed) {
    if (c->excludeEnable != 1 || !changed) return;
    hmacAlMpIndicateStatusExWithPort(c->header.fp, ZELVO_EVENT_EXCLUDE_LIST_CHANGED, entry,
                                     entry != nullptr ? ULONG{sizeof(EXCLUDE_LIST_ENTRY)} : 0, __func__, __LINE__, 0);
}

// The common prologue of the policy's OID handlers: the request of the event, or the failure.
NTSTATUS hPolicyOidRequest(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e, ULONG id, OID_REQUEST_BLOCK** out) {
    *out = nullptr;
    if (s == nullptr || flow == nullptr) LOG_TRACE();
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_PARAMETER;
    // Catches an event routed to the wrong handler, whose buffer would otherwise be read as a
    // different structure.
    if (e->id != id) return NDIS_STATUS_FAILURE;
    *out = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    return STATUS_SUCCESS;
}
