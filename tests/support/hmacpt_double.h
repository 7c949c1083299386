// What the test double of the upper MAC's set-information path saw.
#pragma once

#include "wvx/ndis.h"

struct FLOW_PROCESSOR;

namespace hmacpt {
struct SetCall {
    FLOW_PROCESSOR* fp;
    ULONG code;
    PVOID buffer;
    ULONG length;
};
extern SetCall last_set;
extern unsigned set_calls;
extern NTSTATUS set_result;
void reset();
}  // namespace hmacpt
