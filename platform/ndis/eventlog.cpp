// The system event log behind NdisWriteErrorLogEntry.
#include <cstdarg>
#include <cstdio>
#include <sstream>

#include "sim/eventlog.h"
#include "sim/machine.h"
#include "wvx/ndis.h"

using namespace sim::detail;

namespace {

// Collects driver error log entries in memory and turns them into readable lines.
// NdisWriteErrorLogEntry stamps an entry with the simulated clock and appends it, with its values,
// to one static vector that lasts until a reset. The text functions format that vector on demand.
std::vector<sim::EventLogEntry>& log_entries() {
    static auto* entries = new std::vector<sim::EventLogEntry>();
    static const bool hooked = on_reset([] { entries->clear(); });
    (void)hooked;
    return *entries;
}

// The value's bytes in memory order, when all four are letters or digits.
std::string as_word(ULONG v) {
    std::string w;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((v >> (8 * i)) & 0xFF);
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        // One other byte rejects the whole value, which then prints as a number. 0x31474F4C holds
        // 4C 4F 47 31 from the low byte up and gives "LOG1".
        if (!alnum) return {};
        w += c;
    }
    return w;
}

}  // namespace

void NdisWriteErrorLogEntry(NDIS_HANDLE adapter, NDIS_ERROR_CODE code, ULONG count, ...) {
    ndis_entry("NdisWriteErrorLogEntry");
    if (machine().irql > DISPATCH_LEVEL)
        report("ndis-irql", "NdisWriteErrorLogEntry at IRQL " + std::to_string(machine().irql));
    if (adapter == nullptr) report("ndis-handle", "NdisWriteErrorLogEntry without an adapter handle");
    sim::EventLogEntry e{machine().clock, adapter, code, {}};
    va_list ap;
    va_start(ap, count);
    // The caller must pass exactly count further arguments, each a ULONG, since nothing else tells
    // their number or type.
    for (ULONG i = 0; i < count; ++i) e.values.push_back(va_arg(ap, ULONG));
    va_end(ap);
    log_entries().push_back(std::move(e));
}

namespace sim {

const std::vector<EventLogEntry>& event_log() { return log_entries(); }

std::string event_log_text() {
    std::ostringstream os;
    for (const EventLogEntry& e : log_entries()) {
        char head[64];
        // The clock counts 10000 units to the millisecond, so 25000 prints as 2.500 ms.
        std::snprintf(head, sizeof head, "%10.3f ms  0x%08X", static_cast<double>(e.time) / 10000.0,
                      e.code);
        os << head << event_log_values(e) << "\n";
    }
    return os.str();
}

std::string event_log_values(const EventLogEntry& e) {
    std::string text;
    for (ULONG v : e.values) {
        const std::string w = as_word(v);
        text += w.empty() ? "  " + std::to_string(v) : "  \"" + w + "\"";
    }
    return text;
}

}  // namespace sim
