#include "mpdl.h"

NDIS_STATUS mpdlAllocateAndInitTimerObject(NDIS_HANDLE* timer, NDIS_HANDLE adapterHandle,
                                           NDIS_TIMER_FUNCTION callback, PVOID context) {
    NDIS_TIMER_CHARACTERISTICS c;
    NdisZeroMemory(&c, sizeof c);
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    c.AllocationTag = PoolTag("ZelO");
    c.TimerFunction = callback;
    c.FunctionContext = context;
    return NdisAllocateTimerObject(adapterHandle, &c, timer);
}

BOOLEAN mpdlSetTimerObject(NDIS_HANDLE timer, ULONG ms) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    return NdisSetTimerObject(timer, due, 0, nullptr);
}

BOOLEAN mpdlCancelTimerObject(NDIS_HANDLE timer) { return NdisCancelTimerObject(timer); }

void mpdlFreeTimerObject(NDIS_HANDLE timer) { NdisFreeTimerObject(timer); }
