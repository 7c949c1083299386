// NdisMIndicateStatusEx: checked and recorded for the host.
#include <sstream>

#include "sim/indications.h"
#include "sim/machine.h"

using namespace sim::detail;

namespace {

// Validates a driver's status indications and appends the accepted ones to one static vector. A
// null argument or a wrong header ends the call with a report and no record, while a foreign
// source handle or a missing buffer is reported and the indication still recorded. Readers get a
// reference to the live vector, which a reset or clear_status_indications empties.
std::vector<sim::StatusIndication>& records() {
    static auto* r = new std::vector<sim::StatusIndication>();
    static const bool hooked = on_reset([] { r->clear(); });
    (void)hooked;
    return *r;
}

}  // namespace

void NdisMIndicateStatusEx(NDIS_HANDLE adapter, NDIS_STATUS_INDICATION* ind) {
    ndis_entry("NdisMIndicateStatusEx");
    if (machine().irql > DISPATCH_LEVEL)
        report("ndis-irql", "NdisMIndicateStatusEx at IRQL " + std::to_string(machine().irql));
    if (adapter == nullptr) {
        report("ndis-handle", "NdisMIndicateStatusEx without an adapter handle");
        return;
    }
    if (ind == nullptr) {
        report("ndis-args", "NdisMIndicateStatusEx without an indication");
        return;
    }
    // Type and revision must match exactly, but Size may be larger than revision 1 needs.
    if (ind->Header.Type != NDIS_OBJECT_TYPE_STATUS_INDICATION ||
        ind->Header.Revision != NDIS_STATUS_INDICATION_REVISION_1 ||
        ind->Header.Size < NDIS_SIZEOF_STATUS_INDICATION_REVISION_1) {
        std::ostringstream os;
        os << "status indication header {0x" << std::hex << int(ind->Header.Type) << ", "
           << std::dec << int(ind->Header.Revision) << ", " << ind->Header.Size << "}";
        report("object-header", os.str());
        return;
    }
    if (ind->SourceHandle != adapter)
        report("status-indication-source", "status indication whose source is not the adapter");
    sim::StatusIndication r{machine().clock, adapter, ind->PortNumber, ind->StatusCode, {}};
    if (ind->StatusBufferSize != 0) {
        if (ind->StatusBuffer == nullptr) {
            report("status-indication-buffer", "status indication of " +
                                                   std::to_string(ind->StatusBufferSize) +
                                                   " bytes without a buffer");
        } else {
            auto* p = static_cast<const uint8_t*>(ind->StatusBuffer);
            // The bytes are copied, so the record stays whole after the driver reuses or frees its
            // buffer.
            r.buffer.assign(p, p + ind->StatusBufferSize);
        }
    }
    // Flows indicate from several processors at once in the threaded mode.
    StateGuard guard;
    // The record is complete before the guard is taken, so only the append runs under it.
    records().push_back(std::move(r));
}

namespace sim {

const std::vector<StatusIndication>& status_indications() { return records(); }
void clear_status_indications() {
    // Takes the same guard as the append, so clearing cannot overlap with one.
    StateGuard guard;
    records().clear();
}

}  // namespace sim
