// The frame of a scenario run.
#include "scenario_run.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "host/ndis6host.h"
#include "names.h"
#include "sim/eventlog.h"
#include "sim/sim.h"

namespace scenario {

namespace {
// Turns what happens in a run into timed lines on the output and, while a timeline file is open,
// into one JSON object per line. host_line, print_entry and vsay all end in emit, which writes
// both forms; record writes the JSON alone. begin must come first: it resets the simulator and the
// counters and installs the handler that fills them. conclude comes last and turns the counters
// and the scenario's own code into the exit code.
std::FILE* g_out = stdout;
// Kept apart from the faults below because the two lead to different exit codes.
unsigned g_reports = 0;
unsigned g_wlanFaults = 0;  // the WLAN service's: the scenario failed

// Declared separately because GCC does not accept the attribute in this place on a definition.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list a;
    va_start(a, format);
    vsay(g_out, format, a);
    va_end(a);
}
}  // namespace

namespace {
// Null means no timeline. It stays open across runs: conclude only flushes it.
std::FILE* g_timeline = nullptr;

// Who speaks in a simulator line: its party's prefix, else the simulator.
const char* speaker_of(const std::string& text) {
    static constexpr struct {
        const char* prefix;
        const char* speaker;
    } kPrefixes[] = {{"OS:", "OS"}, {"OS ", "OS"}, {"firmware:", "firmware"}, {"air:", "air"}, {"AP:", "air"},
                     {"AP ", "air"}, {"adapter ", "adapter"}};
    // The first match from the start of the text wins: "AP: DELBA" gives air, "adapter " gives
    // adapter, and a prefix later in the text does not count.
    for (const auto& p : kPrefixes)
        if (text.compare(0, std::strlen(p.prefix), p.prefix) == 0) return p.speaker;
    return "sim";
}
}  // namespace

// Replaces an open timeline. After a failure the pointer is null, and runs go on with the plain
// output only.
bool timeline_open(const std::string& path) {
    if (g_timeline != nullptr) std::fclose(g_timeline);
    g_timeline = std::fopen(path.c_str(), "w");
    return g_timeline != nullptr;
}

namespace {
// A decimal number as JSON writes it; anything else stays a string.
nlohmann::ordered_json value_of(const std::string& v) {
    const bool negative = !v.empty() && v[0] == '-';
    const std::string body = v.substr(negative ? 1 : 0);
    // Eighteen digits fit a 64-bit integer, so stoll below cannot overflow and throw.
    if (body.empty() || body.size() > 18 || body[0] == '.' || body.back() == '.') return v;
    if (body.size() > 1 && body[0] == '0' && body[1] != '.') return v;  // "0012", "0x12" stay strings
    size_t dots = 0;
    for (char c : body) {
        if (c == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
            return v;
    }
    // "-62" becomes an integer and "2.5" a double, while "1.2.3" stays a string.
    if (dots > 1) return v;
    if (dots == 1) return std::stod(v);
    return std::stoll(v);
}

void write_json(uint64_t time, const std::string& text, const Event& e) {
    nlohmann::ordered_json j;
    // Time counts 100 ns. The integer division cuts to whole microseconds: 12345678 becomes
    // 1234567, then 1234.567 ms. The plain line rounds instead and shows 1234.568.
    j["t_ms"] = static_cast<double>(time / 10) / 1000.0;
    j["speaker"] = e.speaker;
    j["kind"] = e.kind;
    j["name"] = e.name;
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [k, v] : e.fields) fields[k] = value_of(v);
    j["fields"] = std::move(fields);
    j["text"] = text;
    // Indent -1 keeps the object on one line. The replace handler puts a substitute for invalid
    // UTF-8, where the default would throw.
    std::fprintf(g_timeline, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}
}  // namespace

void emit(std::FILE* out, uint64_t time, const char* column, const std::string& text, const Event* event) {
    const double ms = static_cast<double>(time) / 10000.0;
    if (column != nullptr)
        std::fprintf(out, "[%10.3f ms] %-7s %s\n", ms, column, text.c_str());
    else
        std::fprintf(out, "[%10.3f ms] %s\n", ms, text.c_str());
    if (g_timeline == nullptr) return;
    if (event != nullptr) {
        write_json(time, text, *event);
        return;
    }
    // Without an event the speaker is found from the text; the column is not used for it.
    write_json(time, text, Event{speaker_of(text), "note", "", {}});
}

void record(uint64_t time, const std::string& text, const Event& event) {
    if (g_timeline != nullptr) write_json(time, text, event);
}

std::string format(const char* f, ...) {
    va_list a, copy;
    va_start(a, f);
    // The first pass only measures and uses up its list, so the second needs the other one.
    va_copy(copy, a);
    const int n = std::vsnprintf(nullptr, 0, f, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is the terminator, for which the string has room past its size. A format
    // error gives an empty text.
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, f, a);
    va_end(a);
    return text;
}

void host_line(std::FILE* out, const char* kind, const char* name, const std::string& text) {
    const Event event{"host", kind, name, {}};
    emit(out, sim::now(), "host", text, &event);
}

void print_entry(std::FILE* out, const host::TimelineEntry& e) {
    const Event event{host::actor_name(e.who), e.kind, e.name, e.fields};
    // Uses the entry's own time, not the present one.
    emit(out, e.time, host::actor_name(e.who), e.text, &event);
}

void vsay(std::FILE* out, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    emit(out, sim::now(), "sim", text);
}

void begin(std::FILE* out) {
    g_out = out;
    register_code_names();
    sim::reset();
    g_reports = 0;
    g_wlanFaults = 0;
    sim::set_verifier_handler([](const sim::Report& r) {
        // These are counted but not printed again, and do not count as verifier reports.
        if (r.check == host::Ndis6Host::kWlanFaultCheck) {
            ++g_wlanFaults;
            return;  // on the host's time line already
        }
        say("VERIFIER %s: %s", r.check.c_str(), r.message.c_str());
        ++g_reports;
    });
}

int conclude(int code, const std::string& pcap, size_t frames) {
    // Must come before the verdict line, since its findings arrive through the handler and raise
    // g_reports.
    sim::check_teardown();
    say("%s; pcap: %s (%zu frames)", g_reports == 0 ? "verifier: clean" : "verifier: reports above", pcap.c_str(),
        frames);
    if (!sim::event_log_text().empty()) std::fprintf(g_out, "system event log:\n%s", sim::event_log_text().c_str());
    if (g_timeline != nullptr) std::fflush(g_timeline);
    if (g_wlanFaults != 0) {
        say("the WLAN service saw %u fault(s) in the connection indications", g_wlanFaults);
        // A fault only turns a success into a failure; another code stays. Verifier reports then
        // override either: code 0 with one fault and one report ends as kExitVerifier.
        if (code == 0) code = kExitFailed;
    }
    return g_reports != 0 ? kExitVerifier : code;
}

}  // namespace scenario
