// Little-endian readers and writers for stored and wire layouts.
#pragma once

#include "wvx/types.h"

inline void leWrite16(UCHAR* p, USHORT v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}

// Lowest byte first: 0x12345678 is stored as 78 56 34 12.
inline void leWrite32(UCHAR* p, ULONG v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

inline USHORT leRead16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

// Each byte is widened to ULONG before shifting; as an int, a top byte of 0x80 or more would shift
// into the sign bit.
inline ULONG leRead32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) |
           (static_cast<ULONG>(p[2]) << 16) | (static_cast<ULONG>(p[3]) << 24);
}
