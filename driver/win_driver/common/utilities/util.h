// Shared utilities: waits and text conversions.
#pragma once

#include "wvx/ndis.h"

// Stalls the processor above passive level; sleeps at passive level.
void utilDelayUSec(ULONG microseconds);

// false when any of the `length` characters is not a hexadecimal digit;
// otherwise writes length / 2 bytes, high digit first.
BOOLEAN utilHexStringToBytes(const char* text, USHORT length, UCHAR* out);
