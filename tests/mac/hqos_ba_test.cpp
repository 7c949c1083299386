// The block-ack agreements' stand-in as originator: the lower MAC's ADDBA
// send indication becomes a request for an ADDBA request action frame to the
// peer.
#include <array>

#include "common/utilities/utilframe.h"
#include "hmac/hmacqos/hmacqos.h"
#include "mac/hmac_fixture.h"

namespace {

constexpr std::array<UCHAR, 6> kPeer{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

TEST_F(HmacTest, TheAddbaSendIndicationBecomesAnAddbaRequest) {
    up();
    // The QoS service's connection-time set holds the handler (registered at
    // an attempt to connect).
    constexpr ULONG kQosService = 12;
    fpRegisterEvent(fp, HMAC_EV_HT_ADDBA_SEND, kQosService, hqosHandleEvtHTAddbaSend);
    watch({HMAC_EV_MGMT_FRAME_CREATE});
    std::vector<UCHAR> body;
    MGMT_FRAME_REQUEST request{};
    answers[HMAC_EV_MGMT_FRAME_CREATE] = [&](FP_EVENT* e) {
        std::memcpy(&request, e->payload, sizeof request);
        body.assign(request.body, request.body + request.bodyLength);
        return STATUS_SUCCESS;
    };
    // Policy and TID 5 (and bits the request does not carry), starting sequence 0x1230, token 7.
    UCHAR indication[14] = {0x03 | 5 << 2, 0x40, 0, 0, 0x30, 0x12};
    std::memcpy(indication + 6, kPeer.data(), 6);
    indication[12] = 7;
    HMAC_STATUS_INDICATION s{0x60030053, indication, sizeof indication};
    ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_HT_ADDBA_SEND, 0, &s, sizeof s), STATUS_SUCCESS);
    ASSERT_EQ(count(HMAC_EV_MGMT_FRAME_CREATE), 1u);
    EXPECT_EQ(request.frameControl, UTIL_FC_ACTION);
    EXPECT_EQ(request.category, 3);
    EXPECT_EQ(std::memcmp(request.destination, kPeer.data(), 6), 0);
    // Category, action, token, parameters (immediate, TID 5, buffer 0), timeout 5000, SSN.
    EXPECT_EQ(body, (std::vector<UCHAR>{3, 0, 7, 0x16, 0x00, 0x88, 0x13, 0x30, 0x12}));
    // An indication shorter than its record sends nothing.
    s.length = 12;
    EXPECT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_HT_ADDBA_SEND, FP_EVENT_SYNC, &s, sizeof s), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(count(HMAC_EV_MGMT_FRAME_CREATE), 1u);
}

}  // namespace
