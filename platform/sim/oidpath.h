// What the host sees of OID requests: it hands one request at a time to the
// miniport's OID handler and records every completion; the verifier checks
// that a request the miniport pended is completed exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "wvx/ndisoid.h"

namespace sim {

struct OidCompletion {
    NDIS_OID_REQUEST* request;
    NDIS_STATUS status;
    NDIS_PORT_NUMBER port;
    uint64_t time;
    uint64_t serial;  // the request's own identity (its address may be reused)
};

// NDIS serialises requests: a request while another is pending is reported.
// Returns the handler's status; NDIS_STATUS_PENDING obliges one completion.
NDIS_STATUS host_oid_request(NDIS_OID_REQUEST* request,
                             const std::function<NDIS_STATUS(NDIS_OID_REQUEST*)>& handler);
const std::vector<OidCompletion>& oid_completions();
// The identity host_oid_request gave the last request it handed over.
uint64_t last_oid_serial();
size_t oids_pending();

}  // namespace sim
