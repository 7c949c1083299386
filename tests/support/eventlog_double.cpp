/*
 * Collects the driver's error-log writes in one process-wide list that tests read back and a
 * simulator reset empties.
 */
#include "support/eventlog_double.h"

#include <cstdarg>

#include "sim/machine.h"
#include "wvx/ndis_eventlog.h"

namespace {

std::vector<doubles::EventLogEntry>& entries() {
    // Built on first use, which registers the reset hook once; the list is never deleted, so the
    // hook's pointer stays valid.
    static auto* e = [] {
        auto* v = new std::vector<doubles::EventLogEntry>();
        sim::detail::on_reset([v] { v->clear(); });
        return v;
    }();
    return *e;
}

}  // namespace

namespace doubles {
const std::vector<EventLogEntry>& event_log() { return entries(); }
void clear_event_log() { entries().clear(); }
}  // namespace doubles

void NdisWriteErrorLogEntry(NDIS_HANDLE, NDIS_ERROR_CODE errorCode, ULONG numberOfErrorValues, ...) {
    doubles::EventLogEntry e{errorCode, {}};
    va_list ap;
    va_start(ap, numberOfErrorValues);
    for (ULONG i = 0; i < numberOfErrorValues; ++i) e.values.push_back(va_arg(ap, ULONG));
    va_end(ap);
    entries().push_back(std::move(e));
}
