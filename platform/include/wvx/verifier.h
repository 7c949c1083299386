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

// A block the driver keeps on a list of its own for reuse is freed memory
// until it is handed out again: where the platform checks addresses, every
// byte but the first `kept` (the list's link) is unusable meanwhile.
void VfAnnotateBlockKept(const void* block, ULONG length, ULONG kept);
void VfAnnotateBlockReused(const void* block, ULONG length);

}  // extern "C++"
