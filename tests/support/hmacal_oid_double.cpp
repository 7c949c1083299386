/*
 * Records the OID requests, sets and queries that reach the upper MAC's entries, then answers
 * them. Requests and queries look up a scripted answer by code and otherwise succeed; sets return
 * hmacpt's set_result and also update its last_set and set_calls.
 */
#include "support/hmacal_oid_double.h"
#include "support/hmacpt_double.h"

#include "hmac/hmacal/hmacal.h"

HmacOidDouble& hmacOidDouble() {
    static HmacOidDouble d;
    return d;
}

namespace {

HmacOidCall record(ULONG oid, USHORT type, ULONG port, const void* buffer, ULONG length,
                   ULONG outputLength, bool hasWritten) {
    HmacOidCall c{oid, type, port, length, outputLength, buffer != nullptr, hasWritten, {}};
    if (buffer != nullptr) {
        auto* p = static_cast<const UCHAR*>(buffer);
        c.data.assign(p, p + length);
    }
    return c;
}

}  // namespace

NDIS_STATUS hmacAlMpOidRequest(ADAPTER_CONTEXT*, OID_REQUEST_BLOCK* b) {
    HmacOidDouble& d = hmacOidDouble();
    // Recorded before the answer runs, so the copy keeps the request's input even if the answer
    // overwrites the buffer.
    d.calls.push_back(record(b->oid, b->requestType, b->port, b->buffer, b->length, b->outputLength,
                             b->bytesWritten != nullptr));
    auto it = d.answers.find(b->oid);
    if (it != d.answers.end()) return it->second(b);
    if (b->bytesDone != nullptr) *b->bytesDone = b->length;
    return NDIS_STATUS_SUCCESS;
}

NTSTATUS hmacAlPtSetInformation(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer, ULONG length,
                                ULONG* bytesRead, ULONG* bytesNeeded) {
    hmacOidDouble().ptSets.push_back(record(code, ZELVO_DEC_SET, 0, buffer, length, 0, false));
    // Keeps the caller's raw pointer, good only while that buffer lives; the copied bytes are in
    // ptSets.
    hmacpt::last_set = {fp, code, buffer, length};
    ++hmacpt::set_calls;
    if (bytesRead != nullptr) *bytesRead = length;
    if (bytesNeeded != nullptr) *bytesNeeded = 0;
    return hmacpt::set_result;
}

NTSTATUS hmacAlPtQueryInformation(FLOW_PROCESSOR*, ULONG code, PVOID buffer, ULONG length,
                                  ULONG* bytesWritten, ULONG*) {
    HmacOidDouble& d = hmacOidDouble();
    d.ptQueries.push_back(record(code, ZELVO_DEC_GET, 0, buffer, length, 0, false));
    auto it = d.ptQueryAnswers.find(code);
    if (it != d.ptQueryAnswers.end()) return it->second(buffer, length, bytesWritten);
    // Reports length bytes written but leaves the buffer untouched, so the caller reads back what
    // it passed in.
    if (bytesWritten != nullptr) *bytesWritten = length;
    return STATUS_SUCCESS;
}
