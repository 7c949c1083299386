// The receiving side of the simulated access point of the join and traffic
// scenarios: on the medium it hears the data frames on its channel sent to
// its BSSID, drops a retransmission of what it already has, and puts the
// fragments of an MSDU back together and an A-MSDU apart. It keeps every
// MSDU it got.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "air/medium.h"

class ApReceiver : public air::Station {
public:
    ApReceiver(const air::Mac& bssid, uint16_t channel, bool band24)
        : bssid_(bssid), channel_(channel), band24_(band24) {}

    struct Msdu {
        air::Mac source{}, destination{};
        int tid = -1;                // QoS data: its TID
        std::vector<uint8_t> body;   // behind the MAC header: the LLC header and the data
    };
    const std::vector<Msdu>& msdus() const { return msdus_; }
    // Gone from the air: nobody there hears or acknowledges anything.
    void set_silent(bool on) { silent_ = on; }

    void hear(const air::Frame& f) override;
    // What is addressed to its BSSID on its channel, while it is there.
    bool acknowledges(const air::Frame& f) const override;

private:
    void keep(Msdu m, bool amsdu);
    struct Partial {
        uint16_t sequence = 0;
        uint8_t next_fragment = 0;
        Msdu msdu;
    };
    using Key = std::pair<air::Mac, int>;  // transmitter, TID (-1 without QoS)
    air::Mac bssid_;
    uint16_t channel_;
    bool band24_;
    bool silent_ = false;
    std::map<Key, uint16_t> last_;  // the last sequence control heard
    std::map<Key, Partial> partial_;
    std::vector<Msdu> msdus_;
};
