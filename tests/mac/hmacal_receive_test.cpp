// The receive indication against the binding's return: every packet is freed
// exactly once, by whichever side sees the other's state, and the lower MAC's
// done word is set when the frame's last packet is.
#include "common/utilities/mpdl.h"
#include "mac/hmac_fixture.h"
#include "sim/datapath.h"

namespace {

enum class Os { Keeps, Refuses, ReturnsInside };

struct RxCase {
    ULONG flags;
    Os os;
    UCHAR consumed;  // the indication's result
};

class HmacReceiveTest : public HmacTest, public testing::WithParamInterface<RxCase> {
protected:
    NDIS_HANDLE owner = nullptr, pool = nullptr;
    std::vector<UCHAR> data = std::vector<UCHAR>(64, 0x11);
    HMAC_RX_INDICATION ind{};
    HMAC_RX_PACKET node{};
    DOT11_EXTSTA_RECV_CONTEXT rx{};
    MMAC_RX_RESULT result{0, 0};

    NET_BUFFER_LIST* packet() {
        MDL* mdl = nullptr;
        EXPECT_EQ(mpdlAllocateBuffer(&mdl, adapter.adapterHandle, data.data(), 64), STATUS_SUCCESS);
        NET_BUFFER_LIST* list = nullptr;
        EXPECT_EQ(mpdlAllocatePacket(&list, pool, mdl, 64), STATUS_SUCCESS);
        mpdlSetPacketContext(list, &node);
        return list;
    }
};

int freedByOs = 0;  // by the return path

TEST_P(HmacReceiveTest, FreedExactlyOnce) {
    const RxCase& c = GetParam();
    up();
    ASSERT_EQ(mpdlAllocateBufferAndPacketPools(adapter.adapterHandle, &owner, &pool, 0, 0,
                                               PoolTag("ZelP")),
              STATUS_SUCCESS);
    adapter.miniportState = c.os == Os::Refuses ? MINIPORT_STATE_PAUSED : MINIPORT_STATE_RUNNING;
    // The binding's return: 0 -> 2, else the packet is the upper MAC's to free.
    sim::set_receive_return(c.os == Os::ReturnsInside ? sim::ReturnMode::Inside
                                                       : sim::ReturnMode::Later,
                            [](NET_BUFFER_LIST* l, ULONG) {
                                auto* n = static_cast<HMAC_RX_PACKET*>(mpdlGetPacketContext(l));
                                if (InterlockedCompareExchange(&n->state, HMAC_RX_STATE_RETURNED,
                                                               HMAC_RX_STATE_INDICATING) !=
                                    HMAC_RX_STATE_INDICATING) {
                                    ++freedByOs;
                                    mpdlFreePacket(l, 1);
                                }
                            });
    for (LONG outstanding : {1, 2}) {
        SCOPED_TRACE(outstanding);
        result = {0, 0};
        freedByOs = 0;
        ind = {};
        ind.flags = c.flags;
        ind.packetsOutstanding = outstanding;
        node = {};
        node.indication = &ind;
        node.result = &result;
        node.receiveContext = &rx;
        NET_BUFFER_LIST* list = packet();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        const UCHAR consumed = hmacAlMpIndicateReceivePacket(fp, list);
        KeLowerIrql(old);
        EXPECT_EQ(consumed, c.consumed);
        sim::run_ready();  // a later return
        EXPECT_EQ(consumed + freedByOs, 1);
        // The frame's count moves only when the upper MAC frees the packet.
        EXPECT_EQ(ind.packetsOutstanding, consumed ? outstanding - 1 : outstanding);
        EXPECT_EQ(result.done, consumed && outstanding == 1 ? 1 : 0);
    }
    mpdlFreePacketPool(pool, 1);
    sim::set_receive_return(sim::ReturnMode::Later, {});
}

INSTANTIATE_TEST_SUITE_P(
    FlagsAndOs, HmacReceiveTest,
    testing::Values(RxCase{0x08, Os::Keeps, 1}, RxCase{0x20, Os::Keeps, 1},
                    RxCase{0x40, Os::Keeps, 0}, RxCase{0, Os::Keeps, 0},
                    RxCase{0x08, Os::Refuses, 1}, RxCase{0x20, Os::Refuses, 1},
                    RxCase{0x40, Os::Refuses, 1}, RxCase{0, Os::Refuses, 1},
                    RxCase{0x08, Os::ReturnsInside, 1}, RxCase{0x40, Os::ReturnsInside, 0},
                    RxCase{0, Os::ReturnsInside, 1}));

}  // namespace
