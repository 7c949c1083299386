// Stand-in of the system service (driver/win_driver/mmac/mmacsys), until it is built:
// the service's display name and the answers of the start chain (no setup answer: the system service counts the others').
#include "mmac/mmacal/mmacservices.h"
#include "standins.h"

NTSTATUS msysAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MMAC SYS SERVICE", false);
}
