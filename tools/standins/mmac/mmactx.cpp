// Stand-in of the transmit service of the data path (driver/win_driver/mmac/mmactx), until it is built:
// the service's display name and the answers of the start chain; the transmit station field zero-filled;
// the queued-frame count of a station as a test sets it.
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacal.h"
#include "standins.h"

void mTxFldConstructor(PVOID field, PVOID) {
    standins::fieldConstruct(__func__, field, MMAC_STA_FLD_RX_OFFSET - MMAC_STA_FLD_TX_OFFSET);
}
void mTxFldDestructor(PVOID, PVOID) { standins::fieldDestruct(__func__); }

// Frames a test put in a station's queues (none by default).
ULONG mTxUtilGetTotalPacketCount(PVOID txField) {
    if (txField == nullptr) return 0;
    const auto q = standins::control().txQueued.find(txField);
    return q == standins::control().txQueued.end() ? 0 : q->second;
}

NTSTATUS mtxAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MmacTxService");
}
