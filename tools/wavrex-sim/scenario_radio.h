// The radio scenario: the upper MAC's part of power save, the radio switch,
// a temperature ramp through throttling and CT kill, and a suspend with
// wake-up, on the lower MAC alone.
#pragma once

#include "device/adapter.h"
#include "miniport/ndis60/miniportmanager60.h"

// Plays the scenario on a lower MAC that is up; each step goes to `say`.
// True when every step ended as it should.
bool radio_scenario(ADAPTER_CONTEXT& context, dev::Adapter& adapter, void (*say)(const char* fmt, ...));
