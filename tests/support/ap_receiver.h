// The receiving side of the simulated access point of the join and traffic
// scenarios: on the medium it hears the data frames on its channel sent to
// its BSSID, acknowledges each frame addressed to it (an ACK on the air,
// SIFS after the frame), and keeps every MSDU it got (air::MsduAssembler:
// retransmissions dropped, fragments joined, A-MSDUs split).
#pragma once

#include <cstdint>
#include <vector>

#include "air/medium.h"
#include "air/msdus.h"

class ApReceiver : public air::Station {
public:
    ApReceiver(const air::Mac& bssid, uint16_t channel, bool band24)
        : bssid_(bssid), channel_(channel), band24_(band24) {}

    using Msdu = air::Msdu;
    const std::vector<Msdu>& msdus() const { return assembler_.msdus(); }
    // Gone from the air: nobody there hears or acknowledges anything.
    void set_silent(bool on) { silent_ = on; }

    void hear(const air::Frame& f) override;
    // What is addressed to its BSSID on its channel, while it is there.
    bool acknowledges(const air::Frame& f) const override;
    void joined(air::Medium* medium) override { medium_ = medium; }

private:
    air::Mac bssid_;
    uint16_t channel_;
    bool band24_;
    air::Medium* medium_ = nullptr;  // where its ACKs go
    bool silent_ = false;
    air::MsduAssembler assembler_;
};
