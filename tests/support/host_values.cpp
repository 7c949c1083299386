/*
 * Registry calls act directly on the simulated test adapter, while the event log is read as copies
 * of the entries past a mark, which clearing moves to the log's current end.
 */
#include "support/host_values.h"

#include "sim/eventlog.h"
#include "sim/registry.h"
#include "sim/sim.h"

namespace host {

namespace {
size_t g_seen;
// The event log restarts with every machine: forget an old mark.
size_t mark() {
    // With a mark of 5 and a log of 2 entries, reading falls back to 0 and returns both.
    if (sim::event_log().size() < g_seen) g_seen = 0;
    return g_seen;
}
}  // namespace

void set_registry_value(const std::string& name, uint32_t value) {
    sim::registry_set_integer(sim::test_adapter_handle(), name, value);
}

void clear_registry_value(const std::string& name) {
    sim::registry_delete(sim::test_adapter_handle(), name);
}

std::vector<EventLogEntry> event_log() {
    std::vector<EventLogEntry> out;
    const auto& all = sim::event_log();
    for (size_t i = mark(); i < all.size(); ++i)
        out.push_back({all[i].code, std::vector<uint32_t>(all[i].values.begin(), all[i].values.end())});
    return out;
}

void clear_event_log() { g_seen = sim::event_log().size(); }

}  // namespace host
