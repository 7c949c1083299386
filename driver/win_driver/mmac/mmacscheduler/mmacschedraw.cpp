// MmacScheduler: frames built inside the lower MAC (the transmit service's
// BlockAckReq) go to an EDCA object as raw frames, without a TID context.
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacscheduler/mmacschedac.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"

namespace {

// Not counted in any object: its drop lowers no object's pending count.
NTSTATUS prvDropUncounted(CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    d->edcaObject = nullptr;
    return mmacTxUtilPostDropPacketEvent(flow, d, d->node);
}

}  // namespace

// MMAC_EV_TX_GENERATE_BACK_REQ: the BlockAckReq goes on the voice object of
// the station interface (MAC types 0 and 1: the voice queue's per-AC object)
// while scheduling is enabled, else it is dropped.
NTSTATUS mmacSchedHandleTxGenerateBackReq(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* c = reinterpret_cast<MMAC_SCHEDULER_CONTEXT*>(service);
    auto* p = static_cast<MMAC_FRAG_DESC**>(event->payload);
    MMAC_FRAG_DESC* d = p != nullptr && event->length >= sizeof *p ? *p : nullptr;
    if (d == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (!mmacSchedUsesEdca(c)) return mmacSchedAcGenerateBackReq(c, flow, d);
    EDCA_OBJECT* o = mmacEDCAGetByAc(d->accessCategory, 0, c);
    if (o == nullptr) return prvDropUncounted(flow, d);
    return mmacSchedCommitRawFrame(c, flow, d, o);
}
