// What the adapter put on the air, into the run's capture: each transmission
// attempt with its radiotap rate and the frequency of the RXON channel (on a
// medium, the medium's capture takes them).
#pragma once

#include <cstddef>

#include "air/capture.h"
#include "device/adapter.h"

// Writes the attempts after the first `seen` and moves `seen` past them.
void capture_transmissions(const dev::Adapter& adapter, air::PcapWriter* pcap, size_t& seen);
