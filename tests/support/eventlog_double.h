// Stand-in for the platform's event log until it exists: the entries the
// driver wrote, in order.
#pragma once

#include <cstdint>
#include <vector>

namespace doubles {

struct EventLogEntry {
    uint32_t code;
    std::vector<uint32_t> values;
};
const std::vector<EventLogEntry>& event_log();
void clear_event_log();

}  // namespace doubles
