// The frame every scenario of the whole driver runs in: a fresh machine
// whose verifier reports go on the time line as they come, the scenario
// itself, the teardown checks, the verdict with the capture, and the system
// event log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace scenario {

// Exit codes of a scenario run (the simulator's --help names them).
inline constexpr int kExitFailed = 1, kExitUsage = 2, kExitVerifier = 3;

// A line of the simulator's own on the time line: "[time ms] sim     text".
void vsay(std::FILE* out, const char* format, va_list args);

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
