// The upper MAC's side of the whole-driver transmit test (apart: the upper
// MAC's event names and the frame utilities' do not meet in one unit).
#include <gtest/gtest.h>

#include "common/utilities/mpdl.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmactx/hmactx.h"

namespace {

constexpr ULONG kQosHeader = 26;

// The QoS service's classification (test double): a QoS data frame's TID is
// the packet's 802.1Q user priority.
NTSTATUS ClassifyByUserPriority(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    auto* q = static_cast<HTX_QOS_CLASSIFICATION*>(e->payload);
    if (q == nullptr || q->header == nullptr || q->headerLength == nullptr || *q->headerLength < kQosHeader ||
        (q->header[0] & 0x8C) != 0x88)
        return STATUS_SUCCESS;
    q->header[24] = static_cast<UCHAR>((q->header[24] & ~7u) | mpdlGetPacketTid(q->packet));
    return STATUS_SUCCESS;
}

unsigned g_flushCompletions = 0;
NTSTATUS CountFlushComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
    ++g_flushCompletions;
    return STATUS_SUCCESS;
}

}  // namespace

// The connection manager's association success opens the upper MAC's
// transmit; the double classifies after every real service.
void OpenUpperTransmitClassifyingByUserPriority(FLOW_PROCESSOR* upperMac) {
    EXPECT_EQ(fpStartFlowWithEvent(upperMac, HMAC_EV_ASSOCIATION_SUCCESS, 0, nullptr, 0), STATUS_SUCCESS);
    fpRegisterEvent(upperMac, HMAC_EV_TX_QOS_CLASSIFICATION, HMAC_NUM_SERVICES, ClassifyByUserPriority);
    fpRegisterEvent(upperMac, HMAC_EV_FLUSH_COMPLETE, HMAC_NUM_SERVICES, CountFlushComplete);
    g_flushCompletions = 0;
}

// The connection manager clears the medium of the BSS.
NTSTATUS ClearTheBssMedium(FLOW_PROCESSOR* upperMac) {
    return fpStartFlowWithEvent(upperMac, HMAC_EV_BSS_CLEAR_MEDIUM, 0, nullptr, 0);
}
unsigned FlushCompletions() { return g_flushCompletions; }
