// Verifier annotations: the driver tells the platform where an allocation was
// made so that leaks are reported with their site. A kernel build without a
// verifier compiles these to nothing.
#pragma once

#include "wvx/types.h"

extern "C++" {

// `file` and `function` are kept, not copied: string literals of the call site.
void VfAnnotateAllocation(const void* block, const char* file, ULONG line, const char* function);

// The MIB's table lockers have one fixed order: a spin lock of rank r may be
// taken only while no lock of a higher rank is held, and ranked locks are
// released in reverse order. Rank 0 forgets the lock (before its memory goes).
void VfAnnotateMibLockRank(const void* lock, ULONG rank);

}  // extern "C++"
