// Stand-in of the transmit scheduler of the data path (driver/win_driver/mmac/mmacscheduler), until it is built:
// the service's display name and the answers of the start chain.
#include "mmac/mmacal/mmacservices.h"
#include "standins.h"

NTSTATUS mscdAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MmacScheduler");
}
