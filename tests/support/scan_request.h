// The upper MAC's part of a lower-MAC scan: the scan request it hands down
// with OID_ZWLAN_SCAN_REQ, its probe request behind it.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mmac/mmacscan/mscn.h"

namespace scanreq {

struct Entry {
    UCHAR channel;
    ULONG type;
    UCHAR include;
    USHORT active, passive;
};

// The request as the upper MAC builds it, with its probe request behind it.
inline std::vector<uint8_t> scan_request(ULONG band, const std::vector<Entry>& entries, const std::vector<std::string>& ssids,
                                  const std::vector<uint8_t>& probe, ULONG single = 0) {
    std::vector<uint8_t> b(sizeof(SCAN_REQUEST) + probe.size(), 0);
    SCAN_REQUEST r{};
    r.band = band;
    r.time = 0x11223344;
    r.timeTu = 30;
    r.channelCount = static_cast<UCHAR>(entries.size());
    for (size_t i = 0; i < entries.size() && i < 32; ++i) {
        r.channels[i].channel = entries[i].channel;
        r.channels[i].scanType = entries[i].type;
        r.channels[i].include = entries[i].include;
        r.channels[i].activeDwell = entries[i].active;
        r.channels[i].passiveDwell = entries[i].passive;
    }
    r.ssidCount = static_cast<UCHAR>(ssids.size());
    for (size_t j = 0; j < ssids.size() && j < 20; ++j) {
        r.ssids[j].length = static_cast<ULONG>(ssids[j].size());
        std::memcpy(r.ssids[j].ssid, ssids[j].data(), std::min<size_t>(32, ssids[j].size()));
    }
    r.byte4E9 = 1;
    r.probeLength = static_cast<USHORT>(probe.size());
    r.singleChain = single;
    r.word508 = 0x0777;
    std::memcpy(b.data(), &r, sizeof r);
    if (!probe.empty()) std::memcpy(b.data() + sizeof r, probe.data(), probe.size());
    return b;
}

// A probe request for any SSID from the adapter's address.
inline std::vector<uint8_t> probe_request() {
    std::vector<uint8_t> f = {0x40, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x02, 0x57, 0x56, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
    const uint8_t elements[] = {0x00, 0x00, 0x01, 0x04, 0x02, 0x04, 0x0B, 0x16};
    f.insert(f.end(), std::begin(elements), std::end(elements));
    return f;
}

}  // namespace scanreq
