/*
 * Runs tshark through the shell and parses the text it prints, either into problem lines or into
 * rows of fields. Each dissection or field query starts a new process that reads the capture
 * again.
 */
#include "support/tshark.h"

#include <cstdio>
#include <sstream>

namespace tshark {

namespace {

// The exit status is dropped: a command that fails silently looks like one with no output, an
// empty string.
std::string run(const std::string& cmd) {
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

bool available() {
    // The static makes the shell lookup run once per process.
    static const bool ok = run("command -v tshark 2>/dev/null").find("tshark") != std::string::npos;
    return ok;
}

Dissection dissect(const std::string& pcap, const std::string& options) {
    Dissection d;
    // Merging stderr lets the "tshark: " search below find the program's own error messages.
    d.verbose = run("tshark -n -r '" + pcap + "' " + options + " -V 2>&1");
    std::istringstream in(d.verbose);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("Malformed Packet") != std::string::npos ||
            line.find("Expert Info (Error") != std::string::npos ||
            line.find("tshark: ") != std::string::npos)
            d.problems.push_back(line);
    }
    return d;
}

std::vector<std::vector<std::string>> fields(const std::string& pcap,
                                             const std::vector<std::string>& names,
                                             const std::string& options) {
    std::string cmd = "tshark -n -r '" + pcap + "' " + options + " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (auto& n : names) cmd += " -e " + n;
    std::vector<std::vector<std::string>> rows;
    // Here stderr is discarded, or its messages would become rows.
    std::istringstream in(run(cmd + " 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        size_t start = 0;
        // Empty fields are kept so columns stay aligned with names: "6\t\t54" gives "6", "" and
        // "54".
        for (;;) {
            size_t tab = line.find('\t', start);
            row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace tshark
