// A small reader of classic pcap files (either byte order, microsecond or
// nanosecond stamps): the 802.11 frames of a capture whose link type is
// 802.11 (105), 802.11 with a Prism header (119) or with radiotap (127),
// the link-layer header taken off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pcapfile {

// The frames in order; empty when the file cannot be read or its link type is none of these.
std::vector<std::vector<uint8_t>> frames_80211(const std::string& path);

}  // namespace pcapfile
