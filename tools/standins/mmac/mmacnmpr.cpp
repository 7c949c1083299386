// Stand-in of the clock-synchronisation (NMPR) service (driver/win_driver/mmac/mmacnmpr), until it is built:
// the service's display name and the answers of the start chain.
#include "mmac/mmacal/mmacservices.h"
#include "standins.h"

NTSTATUS mNmprAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MmacNmprService");
}
