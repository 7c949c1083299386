// Stand-in of the soft access point's connection manager (driver/win_driver/mmac/mmacpanconnection), until it is built:
// the service's display name and the answers of the start chain.
#include "mmac/mmacal/mmacservices.h"
#include "standins.h"

NTSTATUS mPanCnctAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "PAN Connection manager");
}
