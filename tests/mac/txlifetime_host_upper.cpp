// The upper MAC's side of the whole-driver lifetime test (apart: the upper
// MAC's event names and the lower MAC's ordinals do not meet in one unit).
#include <gtest/gtest.h>

#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmactx/hmactx.h"

// The connection manager sends a management frame (24-byte header, body).
NTSTATUS SendManagementFrame(FLOW_PROCESSOR* upperMac, const UCHAR* frame, ULONG length) {
    MGMT_FRAME_TX_REQUEST m{frame, length, frame[0], nullptr, 0, 0, 0};
    return fpStartFlowWithEvent(upperMac, HMAC_EV_TX_MGMT_FRAME, 0, &m, sizeof m);
}
