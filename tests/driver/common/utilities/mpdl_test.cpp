// The NDIS-version layer on the simulated NDIS 6 data path.
#include <vector>

#include "common/utilities/mpdl.h"
#include "common/utilities/wlanstatus.h"
#include "sim/datapath.h"
#include "support/driver_test.h"
#include "support/hmacal_sg_double.h"

namespace {

// Covers the wrapper's packet, priority, scatter/gather and timer calls. The packets made here
// describe the fixture's 1500-byte buffer directly, so a returned address can be checked as an
// offset into data.
class MpdlTest : public DriverTest {
protected:
    NDIS_HANDLE adapter = sim::test_adapter_handle();
    NDIS_HANDLE owner = nullptr, pool = nullptr;
    std::vector<UCHAR> data = std::vector<UCHAR>(1500, 0x5A);

    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(mpdlAllocateBufferAndPacketPools(adapter, &owner, &pool, 0, 0, PoolTag("ZelP")),
                  STATUS_SUCCESS);
        // The owner handle is simply the adapter handle and not a separate resource, which is why
        // TearDown frees only the pool.
        EXPECT_EQ(owner, adapter);
    }
    void TearDown() override {
        mpdlFreePacketPool(pool, 1);
        // The callback captures locals of the test by reference. Clearing it keeps a later call
        // from reaching variables that no longer exist.
        g_processSgList = nullptr;
        DriverTest::TearDown();
    }
    NET_BUFFER_LIST* packet(ULONG length, ULONG offset = 0) {
        MDL* mdl = nullptr;
        EXPECT_EQ(mpdlAllocateBuffer(&mdl, adapter, data.data(), static_cast<ULONG>(data.size())),
                  STATUS_SUCCESS);
        NET_BUFFER_LIST* list = nullptr;
        EXPECT_EQ(mpdlAllocatePacket(&list, pool, mdl, length), STATUS_SUCCESS);
        // The offset is set only in the net buffer. The MDL still describes all 1500 bytes, so
        // offset plus length must stay within that.
        NET_BUFFER_CURRENT_MDL_OFFSET(NET_BUFFER_LIST_FIRST_NB(list)) = offset;
        return list;
    }
};

TEST_F(MpdlTest, PacketBuffersAndContext) {
    EXPECT_EQ(mpdlGetNdisVersion(), 0x0600u);
    NET_BUFFER_LIST* list = packet(1434, 66);
    MDL* mdl = nullptr;
    PVOID va = nullptr;
    ULONG len = 0, dataLen = 0;
    mpdlGetFirstBufferFromNetBufferSafe(list, &mdl, &va, &len, &dataLen);
    EXPECT_EQ(va, data.data() + 66);
    // The buffer length is what the first MDL holds beyond the offset, 1500 - 66 = 1434. It equals
    // the data length here only because the packet runs to the end of the buffer.
    EXPECT_EQ(len, 1500u - 66);
    EXPECT_EQ(dataLen, 1434u);
    mpdlGetFirstBufferFromPacket(list, nullptr, &va, nullptr, nullptr);  // null outputs accepted
    EXPECT_EQ(va, data.data() + 66);
    mpdlSetPacketLength(list, 100);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(list)), 100u);
    // Setting the length changes two places, the net buffer's data length and the byte count of
    // the first MDL.
    EXPECT_EQ(mdl->ByteCount, 100u);

    int descriptor = 0;
    EXPECT_EQ(mpdlSetPacketContext(list, &descriptor), STATUS_SUCCESS);
    EXPECT_EQ(mpdlGetPacketContext(list), &descriptor);
    EXPECT_EQ(mpdlSetPacketContext(nullptr, &descriptor), STATUS_WLAN_BAD_PARAMETER);
    // The same variable is used again below, so a refused allocation must leave the output pointer
    // as it was.
    EXPECT_EQ(mpdlAllocatePacket(&list, pool, nullptr, 1), STATUS_WLAN_BAD_PARAMETER);

    UCHAR ctx[24];
    // No media-specific entry has been attached yet, so there is nothing to copy out.
    EXPECT_EQ(mpdlGetDot11SendContext(list, ctx), STATUS_UNSUCCESSFUL);
    UCHAR sendContext[24];
    for (int i = 0; i < 24; ++i) sendContext[i] = static_cast<UCHAR>(i);
    NET_BUFFER_LIST_INFO(list, MediaSpecificInformation) = sendContext;
    EXPECT_EQ(mpdlGetDot11SendContext(list, ctx), STATUS_SUCCESS);
    EXPECT_EQ(ctx[23], 23);
    mpdlFreePacket(list, 1);  // with its MDL: the teardown check sees none left
}

TEST_F(MpdlTest, PriorityWordKeepsTheCanonicalBitAndUpperHalf) {
    NET_BUFFER_LIST* list = packet(10);
    // Bit 3 and the upper half 0x0005 are set beforehand and must survive. TID 13 keeps its low
    // three bits, 5, and the last argument 1 adds 0x20, so the low byte is 0x20 + 8 + 5 = 0x2D.
    // The second call replaces both parts: 0x10 + 8 + 2 = 0x1A.
    NET_BUFFER_LIST_INFO(list, Ieee8021QNetBufferListInfo) = reinterpret_cast<PVOID>(0x00050008);
    mpdlSetPacketPriority(list, 13, 1);  // TID 13 -> priority 5
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(list, Ieee8021QNetBufferListInfo)),
              0x0005002Du);
    mpdlSetPacketPriority(list, 2, 0);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(list, Ieee8021QNetBufferListInfo)),
              0x0005001Au);
    EXPECT_EQ(mpdlGetPacketTid(list), 2u);  // reads back what the setter wrote
    mpdlSetPacketPriority(list, 6, 0);
    EXPECT_EQ(mpdlGetPacketTid(list), 6u);
    mpdlFreePacket(list, 1);
}

class MpdlSgTest : public MpdlTest, public testing::WithParamInterface<sim::SgMode> {};

TEST_P(MpdlSgTest, FirstElementSkipsTheDataOffsetWhicheverOrderTheCallbackComes) {
    sim::set_sg_mode(GetParam());
    NDIS_HANDLE dma = nullptr;
    ULONG listSize = 0;
    ASSERT_EQ(mpdlInitiateSGL(adapter, &dma, &listSize), STATUS_SUCCESS);
    EXPECT_GT(listSize, sizeof(SCATTER_GATHER_LIST));
    NET_BUFFER_LIST* list = packet(1434, 66);
    // The record is a fixed header followed by room for the list. The call gets the total size and
    // must take the header off again, so listBufferSize ends up equal to listSize.
    std::vector<UCHAR> recordMem(MPDL_SG_RECORD_HEADER + listSize);
    auto* record = reinterpret_cast<MPDL_SG_RECORD*>(recordMem.data());
    int descriptor = 0;
    SCATTER_GATHER_LIST* got = nullptr;
    // Installed before the allocation because in the Inside mode the callback runs during that
    // call. In the Later mode it runs only from run_ready().
    g_processSgList = [&](SCATTER_GATHER_LIST* sgl, PVOID ctx) {
        EXPECT_EQ(ctx, &descriptor);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        got = sgl;
        // This step applies the data offset to the first element and stores the list in the
        // record, which mpdlFreeSGList needs later.
        mpdlModifySGList(record, sgl);
    };
    ASSERT_EQ(mpdlAllocateNetBufferSGList(dma, &descriptor, record, list,
                                          static_cast<ULONG>(recordMem.size()), 0),
              STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    if (GetParam() == sim::SgMode::Later) {
        EXPECT_EQ(got, nullptr);
        sim::run_ready();
    }
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->NumberOfElements, 1u);
    EXPECT_EQ(got->Elements[0].Length, 1434u);
    // Saved before the list is freed, since got must not be read after that.
    const uint64_t bus = static_cast<uint64_t>(got->Elements[0].Address.QuadPart);
    EXPECT_EQ(sim::dma_host(bus, 1434), data.data() + 66);
    EXPECT_EQ(record->sgList, got);
    EXPECT_EQ(record->listBufferSize, listSize);
    EXPECT_EQ(mpdlFreeSGList(record), STATUS_SUCCESS);
    EXPECT_EQ(sim::dma_host(bus, 1), nullptr);  // mapping gone with the list
    EXPECT_EQ(mpdlFreeSGList(nullptr), STATUS_WLAN_BAD_PARAMETER);
    mpdlFreePacket(list, 1);
    // The DMA handle goes last, once the list mapped through it has been freed.
    mpdlTerminateSGL(dma);
}

INSTANTIATE_TEST_SUITE_P(Order, MpdlSgTest, testing::Values(sim::SgMode::Inside, sim::SgMode::Later),
                         [](const auto& i) {
                             return i.param == sim::SgMode::Inside ? std::string("inside")
                                                                   : std::string("later");
                         });

// A global, because the timer takes a plain function that cannot capture a local. Each test using
// it has to reset it first.
int g_fired;
void count_routine(PVOID, PVOID, PVOID, PVOID) { ++g_fired; }

TEST_F(MpdlTest, TimerFiresOnceAfterItsDelay) {
    g_fired = 0;
    NDIS_HANDLE t = nullptr;
    ASSERT_EQ(mpdlAllocateAndInitTimerObject(&t, adapter, count_routine, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(mpdlSetTimerObject(t, 100));
    // The return value tells whether the timer was already pending, and restarting it must not add
    // a second expiry.
    EXPECT_TRUE(mpdlSetTimerObject(t, 100));  // restarted while pending
    sim::advance(99);
    EXPECT_EQ(g_fired, 0);
    sim::advance(1);
    EXPECT_EQ(g_fired, 1);
    sim::advance(1000);
    EXPECT_EQ(g_fired, 1);
    // False because the timer has already fired and nothing is left to cancel.
    EXPECT_FALSE(mpdlCancelTimerObject(t));
    mpdlFreeTimerObject(t);
    ULONG up = 0;
    mpdlGetSystemUpTime(&up);
    // The simulated clock moved 99 + 1 + 1000 milliseconds during this test.
    EXPECT_EQ(up, 1100u);
    EXPECT_TRUE(mpdlIsEitherFlagSet(0, 1));
    EXPECT_FALSE(mpdlIsEitherFlagSet(2, 0));
    EXPECT_EQ(mpdlAndMask(0x1F3, 0x0F), 0x03u);
}

}  // namespace
