// The host side of device interrupts: how a device model signals the
// interrupt NDIS connected for its adapter. Not for the driver.
#pragma once

#include "wvx/types.h"

namespace sim::detail {

// One assertion of the line or one message. The service routine runs at
// DEVICE_LEVEL now, or as soon as the interrupt is no longer held off
// (service routine running, synchronised section); nothing happens when no
// interrupt is connected for the adapter.
void interrupt_signal(NDIS_HANDLE adapter);

}  // namespace sim::detail

namespace sim {
// Service routine calls and DPCs run for the adapter's interrupt since reset.
struct InterruptStats {
    uint64_t isr_calls = 0;
    uint64_t claimed = 0;
    uint64_t dpcs = 0;
};
InterruptStats interrupt_stats(NDIS_HANDLE adapter);
}  // namespace sim
