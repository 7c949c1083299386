// The secondary bug-check dump collector: the provider slots that components
// fill with a callback and its user data.
#pragma once

#include "wvx/types.h"

// (user data, buffer, maximum length, out bytes written, kind) -> status
using MDC_PROVIDER_CALLBACK = NTSTATUS (*)(PVOID userData, PVOID buffer, ULONG maxLength,
                                           USHORT* bytesWritten, ULONG kind);

struct MDC_SLOT {
    MDC_PROVIDER_CALLBACK callback;
    PVOID userData;
};

constexpr ULONG MDC_NUM_SLOTS = 50;
constexpr ULONG MDC_SLOT_TRACE_RING = 49;

struct MDC_CONTEXT {
    MDC_SLOT slots[MDC_NUM_SLOTS];
};
