// Control of the upper MAC's service stand-ins, for the tests.
#pragma once

#include <set>

#include "common/fp/flowprocessor.h"
#include "wvx/types.h"

struct HmacStandinControl {
    ULONG failConstructor = 0;  // service id whose constructor fails, 0 none
    std::set<ULONG> silent;     // service ids that never report set-up complete
    // The PAN policy manager's answer to the scan's medium request: 499 clear,
    // 500 busy, 0 none.
    ULONG panMediumAnswer = 499;
    // The connection manager's current BSSID (address 3 of the management
    // frames it addresses): zero until a scenario or test plays a join.
    UCHAR currentBssid[6] = {};
    void reset() { *this = HmacStandinControl(); }
};

HmacStandinControl& hmacStandins();

// A stand-in service: under the display name of its id, answering a reset
// completion with a set-up complete (unless silent), with a little room of its own.
struct HmacStandinService {
    SERVICE_HEADER header;
    UCHAR data[16];
};
NTSTATUS hmacStandinAdd(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out);
// The display name of service id (1 to 24).
const char* hmacStandinName(ULONG id);

// The block-ack agreements' stand-in on the QoS service's stand-in (hqosbarecipient.cpp).
void hqosBlockAckStandinRegister(FLOW_PROCESSOR* fp, ULONG serviceIndex);
