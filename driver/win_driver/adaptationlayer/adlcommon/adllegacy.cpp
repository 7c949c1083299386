/*
 * Answers older-style 802.11 requests by checking the caller's buffer, issuing other requests to
 * the upper MAC and converting what comes back. A handler enters through adlLegacyEnter, calls
 * adlLegacyIssue as often as it needs and closes with adlLegacyEnd, whose counts replace those set
 * on entry. Inner requests count into local words, so they leave the caller's counts alone.
 */
#include "adllegacy.h"

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "miniport/ndis60/miniportmanager60.h"

namespace {

void prvClearCounts(OID_REQUEST_BLOCK* b) {
    if (b->bytesDone != nullptr) *b->bytesDone = 0;
    if (b->bytesWritten != nullptr) *b->bytesWritten = 0;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = 0;
}

}  // namespace

ADL_CONTEXT* adlLegacyContext(ADAPTER_CONTEXT* context) {
    return context != nullptr ? context->adlContext : nullptr;
}

// On true *status is left unwritten, so a handler must assign its own status before reading it.
bool adlLegacyBegin(OID_REQUEST_BLOCK* b, ULONG n, NTSTATUS* status) {
    prvClearCounts(b);
    if (b->buffer == nullptr || b->bytesNeeded == nullptr) {
        *status = NDIS_STATUS_BUFFER_OVERFLOW;
        return false;
    }
    // A get reports n even when the buffer is long enough. With n = 4 and length 2 a get ends in a
    // buffer overflow, a set or method in a length mismatch; both report 4 bytes needed.
    if (adlIsGet(b->requestType)) {
        *b->bytesNeeded = n;
        if (b->length < n) {
            *status = NDIS_STATUS_BUFFER_OVERFLOW;
            return false;
        }
        return true;
    }
    if (adlIsSet(b->requestType) || adlIsMethod(b->requestType)) {
        if (b->length < n) {
            *status = adlLegacyTooShort(b, n);
            return false;
        }
        return true;
    }
    *status = STATUS_WLAN_BAD_REQUEST;
    return false;
}

bool adlLegacyEnter(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b, ULONG n, NTSTATUS* status) {
    UTIL_ASSERT(context != nullptr && b != nullptr);
    if (context == nullptr || context->adlContext == nullptr || b == nullptr) {
        *status = STATUS_UNSUCCESSFUL;
        return false;
    }
    return adlLegacyBegin(b, n, status);
}

NTSTATUS adlLegacyTooShort(OID_REQUEST_BLOCK* b, ULONG n) {
    prvClearCounts(b);
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = n;
    return STATUS_WLAN_LENGTH_MISMATCH;
}

// With n = 4, success sets each count to 4, a length error just bytesNeeded, and another failure
// leaves them at 0.
NTSTATUS adlLegacyEnd(OID_REQUEST_BLOCK* b, ULONG n, NTSTATUS status) {
    prvClearCounts(b);
    const bool get = adlIsGet(b->requestType);
    if (status == STATUS_SUCCESS) {
        if (b->bytesDone != nullptr) *b->bytesDone = n;
        if (b->bytesWritten != nullptr) *b->bytesWritten = n;
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = n;
    } else if (status == STATUS_WLAN_LENGTH_MISMATCH ||
               (get && status == NDIS_STATUS_BUFFER_OVERFLOW)) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = n;
    }
    return status;
}

NTSTATUS adlLegacyIssue(ADAPTER_CONTEXT* context, const OID_REQUEST_BLOCK* caller, ULONG oid,
                        PVOID buffer, ULONG length, USHORT type, ULONG outputLength, ULONG* done,
                        ULONG* needed) {
    OID_REQUEST_BLOCK r = *caller;
    ULONG scratchDone = 0, scratchWritten = 0, scratchNeeded = 0;
    r.oid = oid;
    r.buffer = buffer;
    r.length = length;
    r.outputLength = outputLength;
    // Set before the adlIsMethod tests below, which must judge the type being issued, not the
    // caller's.
    if (type != 0) r.requestType = type;
    r.bytesDone = &scratchDone;
    r.bytesWritten = adlIsMethod(r.requestType) ? &scratchWritten : nullptr;
    r.bytesNeeded = &scratchNeeded;
    const NTSTATUS status = hmacAlMpOidRequest(context, &r);
    // A method's answer is counted in bytesWritten, a get's or set's in bytesDone.
    if (done != nullptr) *done = adlIsMethod(r.requestType) ? scratchWritten : scratchDone;
    if (needed != nullptr) *needed = scratchNeeded;
    return status;
}

USHORT adlLegacyGetType(const OID_REQUEST_BLOCK* caller) {
    const USHORT t = caller->requestType;
    return (t == ZELVO_DEC_GET || t == ZELVO_DEC_SET || t == ZELVO_DEC_METHOD ||
            t == ZELVO_DEC_EXECUTE)
               ? ZELVO_DEC_GET
               : ZELVO_NDIS_GET;
}

NTSTATUS adlLegacyWordHandler(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b, ULONG oid,
                              ADL_WORD_MAP toLegacy, ADL_WORD_MAP toDot11, ULONG oidBeforeSet) {
    constexpr ULONG n = 4;
    NTSTATUS s;
    if (!adlLegacyEnter(context, b, n, &s)) return s;
    UCHAR word[4] = {};
    ULONG value = 0;
    if (adlIsGet(b->requestType)) {
        s = adlLegacyIssue(context, b, oid, word, sizeof word);
        // The caller's buffer already holds 4 bytes here. Passing the overflow on would make
        // adlLegacyEnd ask for those same 4 bytes again.
        if (s == NDIS_STATUS_BUFFER_OVERFLOW) s = STATUS_UNSUCCESSFUL;
        if (s == STATUS_SUCCESS) s = toLegacy(adlRead32(word), &value);
        if (s == STATUS_SUCCESS) adlWrite32(b->buffer, value);
    } else if (adlIsSet(b->requestType)) {
        // Converted first, so a value outside the map also holds back the oidBeforeSet request.
        // That request's own status does not stop the set.
        s = toDot11(adlRead32(b->buffer), &value);
        if (s == STATUS_SUCCESS) {
            if (oidBeforeSet != 0) adlLegacyIssue(context, b, oidBeforeSet, nullptr, 0);
            adlWrite32(word, value);
            s = adlLegacyIssue(context, b, oid, word, sizeof word);
        }
    } else {
        s = STATUS_UNSUCCESSFUL;
    }
    return adlLegacyEnd(b, n, s);
}
