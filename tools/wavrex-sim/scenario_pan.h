// The pan-lower scenario: the lower MAC's PAN context as an access point, on
// the lower MAC alone: configuration and activation with a beacon template,
// the firmware's beacons, clients, deactivation.
#pragma once

#include "air/capture.h"
#include "device/adapter.h"
#include "miniport/ndis60/miniportmanager60.h"

// Plays the scenario on a lower MAC that is up with PanEnabled 1; each step
// goes to `say`, the radio's frames to the capture. With `refused`, the
// firmware refuses a second client's station. True when every step ended as
// it should.
bool pan_lower_scenario(ADAPTER_CONTEXT& context, dev::Adapter& adapter, air::PcapWriter& pcap, bool refused,
                        void (*say)(const char* fmt, ...));
