// Stand-in of the link-quality services (driver/win_driver/mmac/mmaclinkquality), until it is built:
// the service's display name and the answers of the start chain; the throughput field's reference cleared, the link-quality field's station id 255.
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacal.h"
#include "standins.h"

void mTptCalcFldConstructor(PVOID field, PVOID) {
    standins::fieldConstruct(__func__, field, sizeof(PVOID));
}
void mTptCalcFldDestructor(PVOID, PVOID) { standins::fieldDestruct(__func__); }
void rsMgrStaFldConstructor(PVOID field, PVOID) {
    standins::fieldConstruct(__func__, field, MMAC_STA_RECORD_SIZE - MMAC_STA_FLD_LINK_QUALITY_OFFSET);
    if (field != nullptr) *static_cast<UCHAR*>(field) = 0xFF;  // no firmware station yet
}
void rsMgrStaFldDestructor(PVOID, PVOID) { standins::fieldDestruct(__func__); }

NTSTATUS mLinkQualAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MMAC LINK QUALITY MGR");
}
