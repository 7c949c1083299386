// tshark as an independent reference: dissect a capture we wrote and read
// back the fields it shows.
#pragma once

#include <string>
#include <vector>

namespace tshark {

bool available();

struct Dissection {
    std::string verbose;                 // tshark -V output
    std::vector<std::string> problems;   // malformed frames and expert errors
};
// `options`: further tshark options (e.g. -o preferences), as given to the shell.
Dissection dissect(const std::string& pcap, const std::string& options = "");

// One row per frame, one column per field (tshark -T fields).
std::vector<std::vector<std::string>> fields(const std::string& pcap,
                                             const std::vector<std::string>& names,
                                             const std::string& options = "");

// A field that shows several values (occurrences joined by commas), split.
inline std::vector<std::string> split(const std::string& field) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at <= field.size()) {
        const size_t comma = field.find(',', at);
        v.push_back(field.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return v;
}

}  // namespace tshark

// In a test: skip (never pass) when tshark is not installed.
#define REQUIRE_TSHARK()                                                       \
    do {                                                                       \
        if (!tshark::available()) GTEST_SKIP() << "tshark is not installed";   \
    } while (0)
