// How the platform's NDIS layer finds the adapter model behind an adapter
// handle and behind a mapped register window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wvx/types.h"

namespace dev {

class Adapter;

void plug(NDIS_HANDLE handle, Adapter* adapter);
void unplug(Adapter* adapter);
Adapter* adapter_for(NDIS_HANDLE handle);

// Maps `length` bytes of the adapter's BAR0 from `offset` at a host address
// that is not ordinary memory: every access must go through the register
// accessors. Returns nullptr when nothing is there.
void* map_window(Adapter* adapter, uint32_t offset, size_t length);
bool unmap_window(void* address, size_t length);
// The adapter and window offset behind a register address, or nullptr.
Adapter* window_at(const volatile void* address, uint32_t* offset, size_t access_size);
size_t mapped_windows();

}  // namespace dev
