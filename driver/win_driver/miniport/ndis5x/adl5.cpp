/*
 * Routes OID requests to the table dispatcher or the private handler, and turns status codes into
 * NDIS 5 indications. A status is looked up in the standard table, then the private table, then
 * the transform table; the first match decides its form, and one found in none of them goes out
 * unchanged. Transforms check the incoming payload, build an NDIS 5.1 record on the stack and send
 * it as a media-specific indication. Every indication leaves through adlNdisIndicateStatus, which
 * pairs it with its completion call.
 */
#include "miniport/ndis5x/adl5.h"

#include <cstring>

#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "miniport/ndis5x/miniport5.h"

// The plain form reports a status under its own number; the _AS form reports it under a different
// NDIS code. Both take the row's name from the spelling of the status argument.
#define ADL_STATUS_ROW(status) {static_cast<ULONG>(status), static_cast<ULONG>(status), #status}
#define ADL_STATUS_ROW_AS(status, code) {static_cast<ULONG>(code), static_cast<ULONG>(status), #status}

// The authentication event and the RSSI trigger share one NDIS code, so a receiver has to tell
// them apart by the buffer, which is passed on as given.
const ADL_STATUS_ENTRY ADL_NDIS5_STANDARD_STATUS_TABLE[] = {
    ADL_STATUS_ROW(NDIS_STATUS_MEDIA_DISCONNECT),
    ADL_STATUS_ROW(NDIS_STATUS_MEDIA_CONNECT),
    ADL_STATUS_ROW_AS(ADL_STATUS_AUTHENTICATION_EVENT, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION),
    ADL_STATUS_ROW_AS(ADL_STATUS_RSSI_TRIGGER, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION),
    ADL_STATUS_ROW(NDIS_STATUS_LINK_STATE),
    ADL_STATUS_ROW(NDIS_STATUS_DOT11_LINK_QUALITY),
    {0, 0, ""},
};

#undef ADL_STATUS_ROW
#undef ADL_STATUS_ROW_AS

// The search stops at the row with status 0, so new rows belong above it.
const ADL_STATUS_TRANSFORM_ENTRY ADL_NDIS5_TRANSFORM_TABLE[] = {
    {static_cast<ULONG>(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST), prvAdlTransformPmkidCandidateList,
     "ADL_STATUS_PMKID_CANDIDATE_LIST"},
    {static_cast<ULONG>(NDIS_STATUS_DOT11_TKIPMIC_FAILURE), prvAdlTransformTkipMicFailure, "ADL_STATUS_TKIPMIC_FAILURE"},
    {0, nullptr, ""},
};

namespace {

// The Native 802.11 payloads the transforms read.
constexpr ULONG kObjectHeader = 4;
// 4 + 8 = 12 bytes, the least a list needs before its count and offset can be read.
constexpr ULONG kCandidateListFixed = kObjectHeader + 8;  // {header, count, offset of the first}
constexpr ULONG kCandidateSize = 12;                      // {BSSID, 2 bytes, u32 flags}
constexpr ULONG kCandidateFlags = 8;
constexpr ULONG kTkipDefaultKey = kObjectHeader;          // one byte, then 3 of padding
// 4 + 8 = 12: the flag byte with its padding takes four bytes and the key index four more. With
// the 6-byte address the payload needs at least 18.
constexpr ULONG kTkipPeer = kObjectHeader + 8;            // after the u32 key index
constexpr ULONG kTkipFixed = kTkipPeer + 6;
constexpr ULONG kPmkidListVersion = 1;
// 20 - 4 = 16, since the length field leaves out the status type before it.
constexpr ULONG kAuthRequestLength = sizeof(ADL5_AUTHENTICATION_STATUS) - sizeof(ULONG);

}  // namespace

// ---- Requests ---------------------------------------------------------------------------------

NDIS_STATUS adlOidRequest(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* request) {
    UTIL_ASSERT(context != nullptr && request != nullptr);
    if (context == nullptr || request == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Two private OIDs are their public twins here.
    if (request->oid == OID_ZELVO_ENCRYPTION_STATUS) request->oid = OID_802_11_ENCRYPTION_STATUS;
    else if (request->oid == OID_ZELVO_AUTHENTICATION_MODE) request->oid = OID_802_11_AUTHENTICATION_MODE;
    // Both counters are optional and are cleared before dispatch, so a request that fails early
    // doesn't leave the caller's old values in them.
    if (request->bytesNeeded != nullptr) *request->bytesNeeded = 0;
    if (request->bytesDone != nullptr) *request->bytesDone = 0;
    // Tested after the rewrite above, so the two private twins are routed by their public numbers.
    if (request->oid < OID_ZELVO_FIRST_PRIVATE)
        return adlDispatchOidByTable(request, ADL_LEGACY_TRANSFORM_TABLE, ADL_GEN_OID_TABLE, context);
    return adlProprietaryOidRequest(context, request);
}

// Completes a set request towards NDIS only while one is pending. The return value is success in
// every case; the request's own result travels only through NdisMSetInformationComplete.
NDIS_STATUS adlOidRequestComplete(ADAPTER_CONTEXT* context, ULONG, NDIS_STATUS status) {
    if (context == nullptr) return STATUS_SUCCESS;
    // The flag stays: the upper MAC sets it, a reset clears it.
    if (context->oidPending) NdisMSetInformationComplete(context->adapterHandle, status);
    return STATUS_SUCCESS;
}

// ---- Status indications ----------------------------------------------------------------------

NDIS_STATUS adlNdisIndicateStatus(NDIS_HANDLE adapterHandle, ULONG code, PVOID buffer, ULONG length,
                                  const char*) {
    // Callers pass stack records, or free their block as soon as this returns, so the buffer must
    // not be needed after these two calls.
    NdisMIndicateStatus(adapterHandle, static_cast<NDIS_STATUS>(code), buffer, length);
    NdisMIndicateStatusComplete(adapterHandle);
    return NDIS_STATUS_SUCCESS;
}

// Callers detect a miss by the null transform in the row, which is why the row is preset before
// the search begins.
void adlIsIndicationTransformRequired(ULONG status, const ADL_STATUS_TRANSFORM_ENTRY* table,
                                      ADL_STATUS_TRANSFORM_ENTRY* row) {
    if (row == nullptr) return;
    std::memset(row, 0, sizeof *row);
    row->status = 0xFFFFFFFF;
    // The copy stops one byte short of the field, and the memset above has already zeroed that
    // last byte, so the name stays terminated.
    std::strncpy(row->name, "STATUS_NAME_NOT_FOUND", ADL_NAME_LEN - 1);
    // A null table counts as empty, and status 0 can't be matched because it ends the table.
    for (const ADL_STATUS_TRANSFORM_ENTRY* e = table; e != nullptr && e->status != 0; ++e) {
        if (e->status != status) continue;
        UTIL_ASSERT(e->transform != nullptr);
        // A matching row without a transform leaves the preset in place, so the caller sees it as
        // a miss.
        if (e->transform != nullptr) *row = *e;
        return;
    }
}

// Each lookup refills the same row, and ADL_STATUS_KEY_NOT_FOUND in its key sends the search on to
// the next table. The two extra words reach only a transform.
NDIS_STATUS adlIndicateStatus(NDIS_HANDLE adapterHandle, ULONG status, PVOID buffer, ULONG length, ULONG word1,
                              ULONG word2) {
    ADL_STATUS_ENTRY row;
    adlGetStatusEntry(status, ADL_NDIS5_STANDARD_STATUS_TABLE, &row);
    if (row.key != ADL_STATUS_KEY_NOT_FOUND) return adlNdisIndicateStatus(adapterHandle, row.code, buffer, length, row.name);

    adlGetStatusEntry(status, ADL_PRIVATE_STATUS_TABLE, &row);
    if (row.key != ADL_STATUS_KEY_NOT_FOUND) {
        ULONG total = 0;
        // Statuses with one of these bits go out under their own row's code in an allocated copy;
        // the other private ones are wrapped under ADL_NDIS5_PROPRIETARY_STATUS. In both branches
        // the allocator sets total, which is then used for the indication and the release alike.
        // If allocation fails, nothing is indicated.
        if (status & ADL_SV_STATUS_BITS) {
            PVOID copy = adlAllocateSVProprietaryIndication(length, buffer, &total);
            if (copy == nullptr) {
                LOG_TRACE();
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            adlNdisIndicateStatus(adapterHandle, row.code, copy, total, row.name);
            adlFreeProprietaryIndication(copy, total);
            return NDIS_STATUS_SUCCESS;
        }
        PVOID wrapped = adlAllocateProprietaryIndication(length, &total);
        if (wrapped == nullptr) {
            LOG_TRACE();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The wrapper is given the original status because the code sent to NDIS is the same for
        // all wrapped statuses.
        adlWrapProprietaryIndication(status, buffer, length, wrapped);
        adlNdisIndicateStatus(adapterHandle, static_cast<ULONG>(ADL_NDIS5_PROPRIETARY_STATUS), wrapped, total, row.name);
        adlFreeProprietaryIndication(wrapped, total);
        return NDIS_STATUS_SUCCESS;
    }

    ADL_STATUS_TRANSFORM_ENTRY transform;
    adlIsIndicationTransformRequired(status, ADL_NDIS5_TRANSFORM_TABLE, &transform);
    if (transform.transform != nullptr) return transform.transform(adapterHandle, &transform, buffer, length, word1, word2);

    // NDIS 5 hears every other status as it is.
    return adlNdisIndicateStatus(adapterHandle, status, buffer, length, "");
}

// Rebuilds a Native 802.11 candidate list as the fixed-size NDIS 5.1 record, trusting neither the
// count nor the offset in the payload until they are checked against length.
NDIS_STATUS prvAdlTransformPmkidCandidateList(NDIS_HANDLE adapterHandle, const ADL_STATUS_TRANSFORM_ENTRY*,
                                              PVOID buffer, ULONG length, ULONG, ULONG) {
    const auto* in = static_cast<const UCHAR*>(buffer);
    if (in == nullptr || length < kCandidateListFixed) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    ULONG count = leRead32(in + kObjectHeader);
    const ULONG offset = leRead32(in + kObjectHeader + 4);
    // The candidates must lie inside what was given: count them from there.
    if (offset < kCandidateListFixed || offset > length) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The check above keeps offset within length, so the subtraction can't wrap. With length 60
    // and offset 12, 48 / 12 = 4 candidates fit, and a claimed count of 6 is cut to 4.
    const ULONG fit = (length - offset) / kCandidateSize;
    if (count > fit) {
        LOG_TRACE();
        count = fit;
    }
    // A second limit, for the output array this time: it has 17 slots however many candidates the
    // input holds.
    if (count > NDIS_802_11_PMKID_CANDIDATE_MAX) count = NDIS_802_11_PMKID_CANDIDATE_MAX;
    ADL5_PMKID_CANDIDATE_STATUS out;
    // The whole record is sent whatever the count, so unused slots and reserved bytes must be zero
    // and not leftover stack contents.
    std::memset(&out, 0, sizeof out);
    out.statusType = NDIS_802_11_STATUS_TYPE_PMKID_CANDIDATE_LIST;
    out.version = kPmkidListVersion;
    out.numCandidates = count;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* c = in + offset + i * kCandidateSize;
        std::memcpy(out.candidates[i].bssid, c, sizeof out.candidates[i].bssid);
        // Only a flags value of exactly 1 is carried over as preauthentication; other values
        // become 0.
        out.candidates[i].flags =
            leRead32(c + kCandidateFlags) == NDIS_802_11_PMKID_PREAUTH_ENABLED ? NDIS_802_11_PMKID_PREAUTH_ENABLED : 0;
    }
    return adlNdisIndicateStatus(adapterHandle, static_cast<ULONG>(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION), &out,
                                 sizeof out, "ADL_STATUS_PMKID_CANDIDATE_LIST");
}

// Turns a TKIP MIC failure into an authentication record with one request, taking just the peer
// address and the default-key byte from the payload; the key index is skipped.
NDIS_STATUS prvAdlTransformTkipMicFailure(NDIS_HANDLE adapterHandle, const ADL_STATUS_TRANSFORM_ENTRY*, PVOID buffer,
                                          ULONG length, ULONG, ULONG) {
    const auto* in = static_cast<const UCHAR*>(buffer);
    if (in == nullptr || length < kTkipFixed) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    ADL5_AUTHENTICATION_STATUS out;
    std::memset(&out, 0, sizeof out);
    out.statusType = NDIS_802_11_STATUS_TYPE_AUTHENTICATION;
    out.length = kAuthRequestLength;
    std::memcpy(out.bssid, in + kTkipPeer, sizeof out.bssid);
    // A nonzero default-key byte reports a group key error (0x0E), zero a pairwise one (0x06).
    out.flags = in[kTkipDefaultKey] != 0 ? NDIS_802_11_AUTH_REQUEST_GROUP_ERROR : NDIS_802_11_AUTH_REQUEST_PAIRWISE_ERROR;
    return adlNdisIndicateStatus(adapterHandle, static_cast<ULONG>(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION), &out,
                                 sizeof out, "ADL_STATUS_TKIPMIC_FAILURE");
}
