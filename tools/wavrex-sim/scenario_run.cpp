// The frame of a scenario run.
#include "scenario_run.h"

#include <cstdarg>
#include <string>

#include "host/ndis6host.h"
#include "sim/eventlog.h"
#include "sim/sim.h"

namespace scenario {

namespace {
std::FILE* g_out = stdout;
unsigned g_reports = 0;
unsigned g_wlanFaults = 0;  // the WLAN service's: the scenario failed

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list a;
    va_start(a, format);
    vsay(g_out, format, a);
    va_end(a);
}
}  // namespace

void vsay(std::FILE* out, const char* format, va_list args) {
    std::fprintf(out, "[%10.3f ms] sim     ", static_cast<double>(sim::now()) / 10000.0);
    std::vfprintf(out, format, args);
    std::fprintf(out, "\n");
}

void begin(std::FILE* out) {
    g_out = out;
    sim::reset();
    g_reports = 0;
    g_wlanFaults = 0;
    sim::set_verifier_handler([](const sim::Report& r) {
        if (r.check == host::Ndis6Host::kWlanFaultCheck) {
            ++g_wlanFaults;
            return;  // on the host's time line already
        }
        say("VERIFIER %s: %s", r.check.c_str(), r.message.c_str());
        ++g_reports;
    });
}

int conclude(int code, const std::string& pcap, size_t frames) {
    sim::check_teardown();
    say("%s; pcap: %s (%zu frames)", g_reports == 0 ? "verifier: clean" : "verifier: reports above", pcap.c_str(),
        frames);
    if (!sim::event_log_text().empty()) std::fprintf(g_out, "system event log:\n%s", sim::event_log_text().c_str());
    if (g_wlanFaults != 0) {
        say("the WLAN service saw %u fault(s) in the connection indications", g_wlanFaults);
        if (code == 0) code = kExitFailed;
    }
    return g_reports != 0 ? kExitVerifier : code;
}

}  // namespace scenario
