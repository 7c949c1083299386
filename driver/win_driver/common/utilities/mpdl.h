// The NDIS-version layer: what the MAC layers use of NDIS (here: timers).
#pragma once

#include "wvx/ndis.h"

NDIS_STATUS mpdlAllocateAndInitTimerObject(NDIS_HANDLE* timer, NDIS_HANDLE adapterHandle,
                                           NDIS_TIMER_FUNCTION callback, PVOID context);
// Arms the timer once, ms from now. Returns whether it was already pending.
BOOLEAN mpdlSetTimerObject(NDIS_HANDLE timer, ULONG ms);
// TRUE when the timer was pending and is now cancelled.
BOOLEAN mpdlCancelTimerObject(NDIS_HANDLE timer);
void mpdlFreeTimerObject(NDIS_HANDLE timer);
