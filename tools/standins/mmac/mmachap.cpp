// Stand-in of the management-engine link (driver/win_driver/mmac/mmachap), until it is built:
// the service's display name and the answers of the start chain.
#include "mmac/mmacal/mmacservices.h"
#include "standins.h"

NTSTATUS mHapAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MMAC_HapService");
}
