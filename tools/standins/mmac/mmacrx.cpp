// Stand-in of the receive service of the data path (driver/win_driver/mmac/mmacrx), until it is built:
// the service's display name and the answers of the start chain; every received frame handed back to the ring (copy flag 1).
#include <cstring>

#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacal.h"
#include "standins.h"

namespace {
NTSTATUS prvRecycle(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(PVOID))
        return STATUS_UNSUCCESSFUL;
    RX_FRAME_INFO* frame = nullptr;
    std::memcpy(&frame, event->payload, sizeof frame);
    if (frame != nullptr) frame->copy = 1;
    ++standins::control().receivedFrames;
    return STATUS_SUCCESS;
}
const standins::Extra kExtras[] = {
    {MMAC_EV_RX_QNL_NOTIFY_FRAME, prvRecycle},
    {MMAC_EV_RX_NOTIFY_FRAME, prvRecycle},
    {MMAC_EV_RX_NOTIFY_PHY_FRAME, prvRecycle},
    {MMAC_EV_RX_NOTIFY_MPDU_FRAME, prvRecycle},
};
}  // namespace

void mrxFldConstructor(PVOID field, PVOID) {
    standins::fieldConstruct(__func__, field, MMAC_STA_FLD_SECURITY_OFFSET - MMAC_STA_FLD_RX_OFFSET);
}
void mrxFldDestructor(PVOID, PVOID) { standins::fieldDestruct(__func__); }

NTSTATUS mrxAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MmacRxService", kExtras);
}
