// Stand-in of the security service of the data path (driver/win_driver/mmac/mmacsecurity), until it is built:
// the service's display name and the answers of the start chain; the security station field zero-filled.
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacal.h"
#include "standins.h"

void mSecFldConstructor(PVOID field, PVOID) {
    standins::fieldConstruct(__func__, field, MMAC_STA_FLD_TPT_OFFSET - MMAC_STA_FLD_SECURITY_OFFSET);
}
void mSecFldDestructor(PVOID, PVOID) { standins::fieldDestruct(__func__); }

NTSTATUS mSecurityAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MmacSecurityService");
}
