// Stand-in of the connection service (driver/win_driver/mmac/mmacconnection), until it is built:
// the service's display name and the answers of the start chain.
#include "mmac/mmacal/mmacservices.h"
#include "standins.h"

NTSTATUS mcnctAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "Connection manager", "the connection service", true, nullptr, 0);
}
