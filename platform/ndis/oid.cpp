// OID requests of the simulated host and their completion.
#include <map>
#include <set>

#include "sim/machine.h"
#include "sim/oidpath.h"

using namespace sim::detail;

namespace {

// One instance holds all OID bookkeeping. host_oid_request opens a request and
// NdisMOidRequestComplete closes it, so the two must agree on which of the fields below a request
// sits in at any moment.
struct OidPath {
    NDIS_OID_REQUEST* inCall = nullptr;   // handed to the miniport, not returned yet
    // Set when the completion arrives while the handler is still running. host_oid_request reads
    // it after the handler returns, to tell that case from a request that is still owed.
    bool completedInCall = false;
    std::set<NDIS_OID_REQUEST*> pending;  // pended and not completed
    std::map<NDIS_OID_REQUEST*, uint64_t> serials;  // each request's identity while outstanding
    uint64_t nextSerial = 0;
    // Serves only to tell a second completion from one for an unknown request. host_oid_request
    // removes the address when it is issued again.
    std::set<NDIS_OID_REQUEST*> completed;
    std::vector<sim::OidCompletion> completions;
};

OidPath& op() {
    static OidPath* o = [] {
        auto* p = new OidPath();
        // Assigning over the same object keeps references from op() valid and restarts the
        // serials.
        on_reset([p] { *p = OidPath(); });
        on_teardown_check([p] {
            if (!p->pending.empty())
                report("oid-not-completed", std::to_string(p->pending.size()) +
                                                " pended OID request(s) never completed");
        });
        return p;
    }();
    return *o;
}

}  // namespace

void NdisMOidRequestComplete(NDIS_HANDLE adapter, NDIS_OID_REQUEST* request, NDIS_STATUS status) {
    ndis_entry("NdisMOidRequestComplete");
    OidPath& o = op();
    if (adapter == nullptr) report("ndis-handle", "OID completion without an adapter handle");
    if (machine().irql > DISPATCH_LEVEL) report("ndis-irql", "OID completion above dispatch");
    if (request == nullptr) {
        report("oid-completed-unknown", "NdisMOidRequestComplete(nullptr)");
        return;
    }
    // A request still inside its handler is not in pending yet, so it has to be matched here
    // first. A second completion in the same call falls through to the erase below, finds nothing
    // and is reported.
    if (request == o.inCall && !o.completedInCall) {
        o.completedInCall = true;  // completed before the handler returned
    } else if (o.pending.erase(request) == 0) {
        report(o.completed.count(request) ? "oid-completed-twice" : "oid-completed-unknown",
               "an OID request was completed that the host did not have pending");
    }
    o.completed.insert(request);
    auto it = o.serials.find(request);
    // Serials start at 1, so 0 in a completion record means the request was not outstanding.
    const uint64_t serial = it != o.serials.end() ? it->second : 0;
    if (it != o.serials.end()) o.serials.erase(it);
    o.completions.push_back(sim::OidCompletion{request, status, request->PortNumber, machine().clock, serial});
}

namespace sim {

NDIS_STATUS host_oid_request(NDIS_OID_REQUEST* request,
                             const std::function<NDIS_STATUS(NDIS_OID_REQUEST*)>& handler) {
    OidPath& o = op();
    if (!o.pending.empty() || o.inCall != nullptr)
        report("oid-not-serialised", "an OID request while another is outstanding");
    if (request->Header.Type != NDIS_OBJECT_TYPE_OID_REQUEST ||
        request->Header.Revision != NDIS_OID_REQUEST_REVISION_1)
        report("object-header", "OID request header");
    o.completed.erase(request);
    o.serials[request] = ++o.nextSerial;
    o.inCall = request;
    o.completedInCall = false;
    NDIS_STATUS s = handler(request);
    o.inCall = nullptr;
    if (s == NDIS_STATUS_PENDING) {
        // A request completed inside the call must not be added: no further completion would come
        // to remove it, and teardown would report it.
        if (!o.completedInCall) o.pending.insert(request);
    } else {
        // A synchronous answer leaves no completion to drop the serial, so it is dropped here.
        if (!o.completedInCall) o.serials.erase(request);
    }
    if (s != NDIS_STATUS_PENDING && o.completedInCall) {
        report("oid-completed-not-pended", "an OID request answered synchronously was also completed");
    }
    return s;
}

const std::vector<OidCompletion>& oid_completions() { return op().completions; }
size_t oids_pending() { return op().pending.size(); }
uint64_t last_oid_serial() { return op().nextSerial; }

}  // namespace sim
