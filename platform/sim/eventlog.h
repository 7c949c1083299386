// The system event log: every NdisWriteErrorLogEntry, kept until sim::reset().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wvx/types.h"

namespace sim {

struct EventLogEntry {
    uint64_t time;  // virtual time, 100-ns units
    NDIS_HANDLE adapter;
    ULONG code;
    std::vector<ULONG> values;
};

const std::vector<EventLogEntry>& event_log();
// One line an entry: time, code and values (a value whose four bytes are
// letters or digits is shown as that word instead).
std::string event_log_text();
// The entry's values as event_log_text() shows them.
std::string event_log_values(const EventLogEntry& e);

}  // namespace sim
