// What the upper MAC's set-information double saw (the double itself is in
// hmacal_oid_double.cpp), and the double of its lower-MAC ordinal query.
#include "support/hmacpt_double.h"

#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"

namespace hmacpt {
SetCall last_set;
unsigned set_calls = 0;
NTSTATUS set_result = STATUS_SUCCESS;
std::map<ULONG, ULONG> ordinals;
QueryCall last_query;
unsigned query_calls = 0;
NTSTATUS query_result = STATUS_SUCCESS;
void reset() {
    last_set = {};
    set_calls = 0;
    set_result = STATUS_SUCCESS;
    ordinals.clear();
    last_query = {};
    query_calls = 0;
    query_result = STATUS_SUCCESS;
}
}  // namespace hmacpt

// Fixed ordinals only: a missing one reads as 0.
NTSTATUS hmacAlPtQueryOrdinal(FLOW_PROCESSOR* fp, ULONG ordinal, ULONG kind, PVOID buffer,
                              USHORT* length) {
    hmacpt::last_query = {fp, ordinal, kind, length == nullptr ? USHORT(0) : *length};
    ++hmacpt::query_calls;
    if (hmacpt::query_result != STATUS_SUCCESS) return hmacpt::query_result;
    if (buffer == nullptr || length == nullptr || *length < sizeof(ULONG))
        return STATUS_WLAN_BAD_PARAMETER;
    const auto it = hmacpt::ordinals.find(ordinal);
    const ULONG value = it == hmacpt::ordinals.end() ? 0 : it->second;
    std::memcpy(buffer, &value, sizeof(value));
    *length = sizeof(value);
    return STATUS_SUCCESS;
}
