// Verifier annotations: the driver tells the platform where an allocation was
// made so that leaks are reported with their site. A kernel build without a
// verifier compiles these to nothing.
#pragma once

#include "wvx/types.h"

extern "C++" {

void VfAnnotateAllocation(const void* block, const char* file, ULONG line, const char* function);

}  // extern "C++"
