// Stand-in of the soft access point's client machine, for the PAN connection
// service until the clients are built: the clients a test gives it (with the
// capabilities the beacon follows), and what the service asked of them.
#pragma once

#include <array>
#include <vector>

#include "wvx/ndis.h"

struct HpanClientStandin {
    std::array<UCHAR, 6> mac{};
    ULONG shortSlot = 1;
    ULONG shortPreamble = 1;
    ULONG needsProtection = 0;
};

struct HpanClientControl {
    std::vector<HpanClientStandin> clients;
    std::vector<ULONG> slots;          // client slots reached, in order
    unsigned deleteAll = 0;            // deletions of every client record
    unsigned deleteAllWithRequests = 0;
    unsigned disconnectAll = 0;
    ULONG disconnectReason = 0;
    unsigned forgets = 0;              // exclude list and history emptied
    std::vector<ULONG> timMasks;       // handed to the clients
    unsigned probeIndications = 0;
    void reset() { *this = HpanClientControl(); }
};
HpanClientControl& hpanClients();
