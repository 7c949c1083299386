// The ibss scenario: the upper MAC's start of an independent BSS on the lower
// MAC alone, a peer on the air that joins and falls silent, termination.
#pragma once

#include "air/capture.h"
#include "device/adapter.h"
#include "miniport/ndis60/miniportmanager60.h"

// Plays the scenario on a lower MAC that is up; each step goes to `say`, both
// stations' frames to the capture. True when every step ended as it should.
bool ibss_scenario(ADAPTER_CONTEXT& context, dev::Adapter& adapter, air::PcapWriter& pcap,
                   void (*say)(const char* fmt, ...));

