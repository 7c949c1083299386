// Stand-in of the QoS service's block-ack agreements where this station is
// the originator (hqosbaoriginator.cpp), on the QoS service's stand-in.
#pragma once

#include "common/fp/flowprocessor.h"

constexpr ULONG HQOS_STANDIN_SERVICE_ID = 12;  // the QoS service's slot

void hqosBaOriginatorStandinRegister(FLOW_PROCESSOR* fp, ULONG serviceIndex);
