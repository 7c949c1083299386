// Short hands for tests of the NIC layer: registry values of the test
// adapter, and the event-log entries written since the last clear.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

void set_registry_value(const std::string& name, uint32_t value);
void clear_registry_value(const std::string& name);

struct EventLogEntry {
    uint32_t code;
    std::vector<uint32_t> values;
};
std::vector<EventLogEntry> event_log();
void clear_event_log();

}  // namespace host
