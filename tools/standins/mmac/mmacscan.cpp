// Stand-in of the scan service (driver/win_driver/mmac/mmacscan), until it is built:
// the service's display name and the answers of the start chain.
#include "mmac/mmacal/mmacservices.h"
#include "standins.h"

NTSTATUS mscnAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MMAC SCAN SERVICE");
}
