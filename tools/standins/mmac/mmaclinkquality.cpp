// Stand-in of the part of the link-quality service not built yet: the
// statistics collector counts nothing (the daemon runs every 5000 ms).
#include "mmac/mmaclinkquality/mmaclinkquality.h"

NTSTATUS dot11CollectorGetAverageTxPackets(LQ_MANAGER_CONTEXT*, ULONG, ULONG* average) {
    if (average != nullptr) *average = 0;
    return STATUS_SUCCESS;
}
