// The frame every scenario of the whole driver runs in: a fresh machine
// whose verifier reports go on the time line as they come, the scenario
// itself, the teardown checks, the verdict with the capture, and the system
// event log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace host {
struct TimelineEntry;
}

namespace scenario {

// Exit codes of a scenario run (the simulator's --help names them).
inline constexpr int kExitFailed = 1, kExitUsage = 2, kExitVerifier = 3;

// A line of the simulator's own on the time line: "[time ms] sim     text".
void vsay(std::FILE* out, const char* format, va_list args);

// The JSON time line of --timeline FILE: every line of the time line also as
// one JSON object a line ({"t_ms", "speaker", "kind", "name", "fields",
// "text"}). False when the file cannot be written.
bool timeline_open(const std::string& path);
// What a JSON object says beside the text: who speaks, what kind of event,
// its name and its decoded fields (a value that is a decimal number is
// written as a number).
struct Event {
    std::string speaker;
    std::string kind;
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
};
// A line of the time line: "[time ms] COLUMN text" (no column: "[time ms]
// text"), and its JSON object; without an event a note of the speaker its
// text's prefix names (OS:, firmware:, air:, AP:), else of the simulator.
void emit(std::FILE* out, uint64_t time, const char* column, const std::string& text, const Event* event = nullptr);
// A JSON object alone, for what the text prints as a table (the rate rows).
void record(uint64_t time, const std::string& text, const Event& event);
// printf into a string.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// A line of the host's that the simulator prints for it (what NDIS sees of a
// receive indication, a return): "[time ms] host    text", kind and name.
void host_line(std::FILE* out, const char* kind, const char* name, const std::string& text);
// A host's time-line entry, as the host's on_entry prints it.
void print_entry(std::FILE* out, const host::TimelineEntry& e);

// A fresh machine; its verifier reports are printed to `out` and counted.
void begin(std::FILE* out);
// After the scenario object is gone: the teardown checks, the verdict line
// with the capture's name and frame count, the system event log. The exit
// code: the verifier's when it reported, else 1 when the WLAN service saw a
// fault in the connection indications, else the scenario's.
int conclude(int code, const std::string& pcap, size_t frames);

// Runs the scenario that `make()` builds (an object with run() -> exit code
// and frames() -> frames captured) inside the frame. A scenario that cannot
// write its capture (exit code 2) ends at once. `before_teardown` runs after
// the object is gone, before the teardown checks.
template <typename Make, typename Before>
int run(std::FILE* out, const std::string& pcap, Make&& make, Before&& before_teardown) {
    begin(out);
    int code = 0;
    size_t frames = 0;
    {
        auto s = make();
        code = s.run();
        if (code == kExitUsage) return code;
        frames = s.frames();
    }
    before_teardown();
    return conclude(code, pcap, frames);
}

template <typename Make>
int run(std::FILE* out, const std::string& pcap, Make&& make) {
    return run(out, pcap, static_cast<Make&&>(make), [] {});
}

}  // namespace scenario
