// Stand-in of the management-engine link (driver/win_driver/mmac/mmachap), until it is built:
// the service's display name, the answers of the start chain, the engine wake-up
// (MMAC_EV_WAKE_UX: bit 27 of register 0x000, up to 100 ms for bit 25) and the
// hand-over at suspend (MMAC_EV_CNFRM_OWNSHP_RELEASE posts MMAC_EV_RESTORE_HAP_INTA).
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacservices.h"
#include "standins.h"
#include "tesk/tesk.h"

namespace {
constexpr ULONG kRegMacControl = 0x000, kWakeEngine = 0x8000000, kEngineReady = 0x2000000;

NTSTATUS prvWakeUx(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK))
        return static_cast<NTSTATUS>(0xE0020001u);
    const auto* req = static_cast<const OID_REQUEST_BLOCK*>(event->payload);
    if (req->buffer == nullptr || req->length < sizeof(ULONG)) return static_cast<NTSTATUS>(0xE0020001u);
    TESK_CONTEXT* tesk = fpGetTesk(service->fp);
    teskExSetRegBits(tesk, kRegMacControl, kWakeEngine);
    const NTSTATUS waited = teskExWaitCsrRegBit(tesk, kRegMacControl, kEngineReady, kEngineReady, 100000);
    const ULONG result = static_cast<ULONG>(waited);
    std::memcpy(req->buffer, &result, sizeof result);
    return STATUS_SUCCESS;
}

NTSTATUS prvConfirmRelease(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    return cfCreateAndPostEvent(flow, MMAC_EV_RESTORE_HAP_INTA, 0, nullptr, 0);
}

const standins::Extra kExtras[] = {{MMAC_EV_WAKE_UX, prvWakeUx},
                                   {MMAC_EV_CNFRM_OWNSHP_RELEASE, prvConfirmRelease}};
}  // namespace

NTSTATUS mHapAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    return standins::add(fp, serviceIndex, service, "MMAC_HapService", kExtras);
}
