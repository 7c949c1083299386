// The receiving side of data on the air: the MPDUs of one receiver put back
// into MSDUs. A retransmission of what it already has (retry bit, the same
// sequence control as the last MPDU from that transmitter and TID) is
// dropped, the fragments of an MSDU are joined in their order, an A-MSDU is
// split into its subframes.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "air/medium.h"

namespace air {

struct Msdu {
    Mac source{}, destination{};
    int tid = -1;               // QoS data: its TID
    std::vector<uint8_t> body;  // behind the MAC header: the LLC header and the data
};

class MsduAssembler {
public:
    // A data MPDU (To-DS: address 2 the source, address 3 the destination).
    // False when it carries no data (not a data frame, a null function, cut
    // short of its header) or repeats the last one; true when it was taken.
    bool take(const std::vector<uint8_t>& mpdu);
    const std::vector<Msdu>& msdus() const { return msdus_; }

private:
    void keep(Msdu m, bool amsdu);
    struct Partial {
        uint16_t sequence = 0;
        uint8_t next_fragment = 0;
        Msdu msdu;
    };
    using Key = std::pair<Mac, int>;  // transmitter, TID (-1 without QoS)
    std::map<Key, uint16_t> last_;    // the last sequence control heard
    std::map<Key, Partial> partial_;
    std::vector<Msdu> msdus_;
};

}  // namespace air
