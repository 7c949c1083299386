// What the test double of the upper MAC's set-information path saw.
#pragma once

#include <map>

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

// The lower-MAC ordinals the ordinal-query double answers from, and what it saw.
struct QueryCall {
    FLOW_PROCESSOR* fp;
    ULONG ordinal;
    ULONG kind;
    USHORT length;
};
extern std::map<ULONG, ULONG> ordinals;
extern QueryCall last_query;
extern unsigned query_calls;
extern NTSTATUS query_result;
}  // namespace hmacpt
