// Stand-in of the transmit service of the data path (driver/win_driver/mmac/mmactx), until it is built:
// the service's display name and the answers of the start chain; the transmit station field zero-filled.
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacal.h"
#include "standins.h"

void mTxFldConstructor(PVOID field, PVOID) {
    standins::fieldConstruct(__func__, field, MMAC_STA_FLD_RX_OFFSET - MMAC_STA_FLD_TX_OFFSET);
}
void mTxFldDestructor(PVOID, PVOID) { standins::fieldDestruct(__func__); }

NTSTATUS mtxAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MmacTxService");
}
