// The upper MAC's transmit service on the real upper MAC (no lower MAC: the
// pass-through hands every node back failed, as a lower MAC that sends
// nothing would): the per-packet events, one hand-over per list, copies,
// the diagnostic filter, the closed state, refused packets and medium
// clearing; every OS packet completed exactly once.
#include <memory>

#include "common/mib/mibbsstbl.h"
#include "common/utilities/mpdl.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "hmac/hmactx/hmactx.h"
#include "mac/hmac_fixture.h"
#include "sim/datapath.h"
#include "support/flow_starve.h"

namespace {

constexpr UCHAR kAp[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr UCHAR kOwn[6] = {0x02, 0x57, 0x56, 0x00, 0x00, 0x01};

class HtxTest : public HmacTest {
protected:
    NDIS_HANDLE owner = nullptr, pool = nullptr;
    std::vector<std::unique_ptr<std::vector<UCHAR>>> buffers;
    std::vector<NET_BUFFER_LIST*> lists;

    void TearDown() override {
        for (NET_BUFFER_LIST* l : lists) {
            for (MDL* m = l->FirstNetBuffer->MdlChain; m != nullptr;) {
                MDL* next = m->Next;
                mpdlFreeBuffer(m);
                m = next;
            }
            mpdlFreePacket(l, 0);
        }
        lists.clear();
        if (pool != nullptr) mpdlFreePacketPool(pool, 1);
        pool = nullptr;
        HmacTest::TearDown();
    }
    void start(std::initializer_list<std::pair<const char*, uint32_t>> registry = {}) {
        for (const auto& [name, value] : registry) sim::registry_set_integer(adapter.adapterHandle, name, value);
        up();
        ASSERT_EQ(mpdlAllocateBufferAndPacketPools(adapter.adapterHandle, &owner, &pool, 0, 0, PoolTag("ZelP")),
                  STATUS_SUCCESS);
        watch({HMAC_EV_TX_PACKET_EVENT_INIT, HMAC_EV_YRN_TX_PACKET, HMAC_EV_TX_PACKET_EVENT_COMPLETE,
               HMAC_EV_TX_PACKET_HEADER_CONFIG, HMAC_EV_TX_PACKET_HDR, HMAC_EV_TX_QOS_CLASSIFICATION,
               HMAC_EV_TX_MSDU, HMAC_EV_PCKT_LLC_HDR, HMAC_EV_ALLOC_SGL, HMAC_EV_PCKT_RECONSTRUCT,
               HMAC_EV_TX_COMPLETE, HMAC_EV_FLUSH_COMPLETE});
    }
    // Joined to an open BSS (the privacy filter leaves its frames as they are), then associated.
    void open() {
        MIB_BSS_TBL* table = fpGetMib(fp)->bssTbl;
        MIB_BSS_KEY key{};
        std::memcpy(key.bssid, kAp, 6);
        UCHAR isNew = 0;
        PVOID record = nullptr, field = nullptr;
        ASSERT_EQ(mibBssTblAdd(table, &key, 0, MIB_BSS_PORT_DEFAULT, &isNew, &record), STATUS_SUCCESS);
        ASSERT_EQ(mibBssTblGetFld(table, MIB_BSS_FLD_SECURITY, record, &field), STATUS_SUCCESS);
        static_cast<BSS_SECURITY_RECORD*>(field)->saMode = SA_MODE_OPEN;
        static_cast<BSS_SECURITY_RECORD*>(field)->saState = SA_STATE_ENCR_DISABLED;
        ASSERT_EQ(mibBssTblSetActive(table, &key), STATUS_SUCCESS);
        ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_ASSOCIATION_SUCCESS, 0, nullptr, 0), STATUS_SUCCESS);
    }
    // A Native 802.11 data frame to the AP, over `pieces` MDLs.
    NET_BUFFER_LIST* frame(USHORT type = 0x0800, ULONG payload = 100, ULONG pieces = 2) {
        auto b = std::make_unique<std::vector<UCHAR>>(24 + 8 + payload, 0x5A);
        std::vector<UCHAR>& f = *b;
        f[0] = 0x08;
        f[1] = 0x01;
        std::memcpy(&f[4], kAp, 6);
        std::memcpy(&f[10], kOwn, 6);
        const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<UCHAR>(type >> 8), static_cast<UCHAR>(type)};
        std::memcpy(&f[24], snap, 8);
        MDL* first = nullptr;
        const ULONG cut = pieces > 1 ? 40 : static_cast<ULONG>(f.size());
        EXPECT_EQ(mpdlAllocateBuffer(&first, adapter.adapterHandle, f.data(), cut), STATUS_SUCCESS);
        if (pieces > 1) {
            MDL* second = nullptr;
            EXPECT_EQ(mpdlAllocateBuffer(&second, adapter.adapterHandle, f.data() + cut,
                                         static_cast<ULONG>(f.size()) - cut),
                      STATUS_SUCCESS);
            first->Next = second;
        }
        NET_BUFFER_LIST* l = nullptr;
        EXPECT_EQ(mpdlAllocatePacket(&l, pool, first, static_cast<ULONG>(f.size())), STATUS_SUCCESS);
        buffers.push_back(std::move(b));
        lists.push_back(l);
        return l;
    }
    // Sends the lists as one chain, as the binding does.
    void send(std::vector<NET_BUFFER_LIST*> chain, UCHAR dispatch = 0) {
        for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i]->Next = chain[i + 1];
        chain.back()->Next = nullptr;
        sim::host_sends(chain.front());
        SEND_LIST_RECORD r{chain.front(), chain.front(), NDIS_STATUS_SUCCESS, static_cast<ULONG>(chain.size()), 0,
                           dispatch, 0};
        hmacAlMpSendPackets(fp, r);
    }
    // Completions of the OS lists, by list.
    std::vector<NDIS_STATUS> completed(NET_BUFFER_LIST* l) const {
        std::vector<NDIS_STATUS> v;
        for (const auto& c : sim::send_completions())
            if (c.list == l) v.push_back(c.status);
        return v;
    }
    // Nodes handed down (and handed back by the pass-through): completions that are not the service's own.
    size_t handedDown() const {
        size_t n = 0;
        for (const auto& s : seen)
            if (s.id == HMAC_EV_TX_COMPLETE && s.payload.size() >= sizeof(HTX_COMPLETE_RECORD)) {
                HTX_COMPLETE_RECORD r;
                std::memcpy(&r, s.payload.data(), sizeof r);
                n += r.reserved == 0;
            }
        return n;
    }
    HTX_CONTEXT* tx() { return reinterpret_cast<HTX_CONTEXT*>(fpGetServiceByName(fp, HTX_SERVICE_NAME)); }
};

}  // namespace

TEST_F(HtxTest, EachPacketRunsTheChainAndTheListGoesDownOnce) {
    start({{"TxPacketCopyLowerWatermark", 0}, {"TxPacketCopyUpperWatermark", 0}});
    open();
    for (sim::SgMode mode : {sim::SgMode::Inside, sim::SgMode::Later, sim::SgMode::Mixed}) {
        SCOPED_TRACE(static_cast<int>(mode));
        seen.clear();
        sim::set_sg_mode(mode);
        NET_BUFFER_LIST* a = frame();
        NET_BUFFER_LIST* b = frame(0x0800, 300, 1);
        NET_BUFFER_LIST* c = frame();
        send({a, b, c});
        sim::advance(1);
        for (ULONG id : {HMAC_EV_TX_PACKET_EVENT_INIT, HMAC_EV_YRN_TX_PACKET, HMAC_EV_TX_PACKET_EVENT_COMPLETE,
                         HMAC_EV_TX_PACKET_HEADER_CONFIG, HMAC_EV_TX_PACKET_HDR, HMAC_EV_TX_QOS_CLASSIFICATION,
                         HMAC_EV_TX_MSDU, HMAC_EV_PCKT_LLC_HDR, HMAC_EV_ALLOC_SGL, HMAC_EV_PCKT_RECONSTRUCT})
            EXPECT_EQ(count(id), 3u) << id;
        // All three went down together, after the last scatter-gather list came.
        EXPECT_EQ(handedDown(), 3u);
        // (The recorder sees an event after the service: the last hand-over's
        // completions come before its own record, none before the second's.)
        const auto ids = seenIds();
        const auto firstDown = std::find(ids.begin(), ids.end(), HMAC_EV_TX_COMPLETE) - ids.begin();
        std::vector<long> sg;
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == HMAC_EV_PCKT_RECONSTRUCT) sg.push_back(static_cast<long>(i));
        ASSERT_EQ(sg.size(), 3u);
        EXPECT_GT(firstDown, sg[1]);
        for (NET_BUFFER_LIST* l : {a, b, c}) EXPECT_EQ(completed(l).size(), 1u);
    }
    EXPECT_EQ(sim::sends_outstanding(), 0u);
    EXPECT_EQ(sim::sg_lists_outstanding(), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_TX_SUBMITTED_COUNT), 9u);
    EXPECT_EQ(ordinal(MIB_ORD_TX_OK_COUNT), 9u);  // failed ones too
    EXPECT_EQ(ordinal(MIB_ORD_TX_QUEUED_COUNT), 0u);
}

TEST_F(HtxTest, CopyWatermarks) {
    struct Case {
        uint32_t lower, upper, threshold;
        std::vector<bool> copied;  // by consecutive single-packet list
    } cases[] = {
        {0, 0, 5, {false, false, false, false, false, false, false}},
        {0xFFFFFFFF, 0xFFFFFFFF, 5, {true, true, true}},
        {20, 50, 5, {false, false, false, false, false, true, true}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.lower);
        start({{"TxPacketCopyLowerWatermark", k.lower},
               {"TxPacketCopyUpperWatermark", k.upper},
               {"TxPacketCopyChangeThreshold", k.threshold}});
        open();
        for (size_t i = 0; i < k.copied.size(); ++i) {
            NET_BUFFER_LIST* l = frame();
            send({l});
            // A copy completes the OS packet at once with success; the rest come back failed.
            ASSERT_EQ(completed(l).size(), 1u) << i;
            EXPECT_EQ(completed(l)[0] == NDIS_STATUS_SUCCESS, k.copied[i]) << i;
        }
        TearDown();
        SetUp();
    }
}

TEST_F(HtxTest, TheDiagnosticFilterPassesOnlyEapolLists) {
    start();
    open();
    Request r;
    r.buffer.assign(4, 0);
    r.buffer[0] = 1;
    ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_OID_SV_TX_FILTER_MODE, 1, &r.block, sizeof r.block),
              STATUS_WLAN_BAD_REQUEST);  // no buffer yet in the block
    r.block.buffer = r.buffer.data();
    r.block.length = 4;
    r.block.bytesDone = &r.done;
    r.block.bytesNeeded = &r.needed;
    r.block.requestType = ZELVO_DEC_SET;
    ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_OID_SV_TX_FILTER_MODE, 1, &r.block, sizeof r.block), STATUS_SUCCESS);
    EXPECT_EQ(tx()->state, HTX_STATE_DIAG_FILTER);
    NET_BUFFER_LIST* e1 = frame(0x888E, 20, 1);
    NET_BUFFER_LIST* e2 = frame(0x888E, 20, 1);
    send({e1, e2});
    EXPECT_EQ(handedDown(), 2u);
    seen.clear();
    NET_BUFFER_LIST* e3 = frame(0x888E, 20, 1);
    NET_BUFFER_LIST* ip = frame(0x0800, 20, 1);
    send({e3, ip});
    EXPECT_EQ(count(HMAC_EV_TX_PACKET_EVENT_INIT), 0u);
    EXPECT_EQ(completed(e3), std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
    EXPECT_EQ(completed(ip), std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
    // The EAPOL type must lie in the first buffer: a header alone is not EAPOL.
    seen.clear();
    NET_BUFFER_LIST* split = frame(0x888E, 20, 2);
    split->FirstNetBuffer->CurrentMdl->ByteCount = 26;
    split->FirstNetBuffer->CurrentMdl->Next->MappedSystemVa =
        static_cast<UCHAR*>(split->FirstNetBuffer->CurrentMdl->MappedSystemVa) + 26;
    split->FirstNetBuffer->CurrentMdl->Next->ByteCount += 14;
    send({split});
    EXPECT_EQ(count(HMAC_EV_TX_PACKET_EVENT_INIT), 0u);
    EXPECT_EQ(completed(split), std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
}

TEST_F(HtxTest, ClosedAndQuietListsFailAtOnce) {
    start();
    NET_BUFFER_LIST* closed = frame();
    send({closed});
    EXPECT_EQ(completed(closed), std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
    EXPECT_EQ(count(HMAC_EV_TX_PACKET_EVENT_INIT), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_TX_OK_COUNT), 1u);
    open();
    tx()->quietMode = HTX_QUIET_MODE_FLUSH;
    NET_BUFFER_LIST* quiet = frame();
    send({quiet});
    EXPECT_EQ(completed(quiet), std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
}

// A packet a header handler refuses fails alone; the others go down.
TEST_F(HtxTest, ARefusedPacketFailsAloneInItsList) {
    start({{"TxPacketCopyLowerWatermark", 0}, {"TxPacketCopyUpperWatermark", 0}});
    open();
    int n = 0;
    answers[HMAC_EV_TX_MSDU] = [&n](FP_EVENT* e) {
        auto* m = static_cast<HTX_MSDU*>(e->payload);
        if (++n == 2 || n == 3) *m->drop = 1;
        return STATUS_SUCCESS;
    };
    NET_BUFFER_LIST* a = frame();
    NET_BUFFER_LIST* b = frame();
    NET_BUFFER_LIST* c = frame();
    send({a, b, c});
    EXPECT_EQ(handedDown(), 1u);
    for (NET_BUFFER_LIST* l : {a, b, c}) EXPECT_EQ(completed(l), std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
    EXPECT_EQ(sim::sends_outstanding(), 0u);
}

// A last packet that fails in its first steps strands none of the list.
TEST_F(HtxTest, ALastPacketFailingEarlyStrandsNoOther) {
    start({{"TxPacketCopyLowerWatermark", 0}, {"TxPacketCopyUpperWatermark", 0}});
    open();
    NET_BUFFER_LIST* a = frame();
    NET_BUFFER_LIST* bad = frame();
    bad->FirstNetBuffer->CurrentMdl = nullptr;  // nothing to parse
    send({a, bad});
    EXPECT_EQ(handedDown(), 1u);
    EXPECT_EQ(completed(a).size(), 1u);
    EXPECT_EQ(completed(bad), std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
    bad->FirstNetBuffer->CurrentMdl = bad->FirstNetBuffer->MdlChain;
}

TEST_F(HtxTest, ClearingTheMediumBeforeTheLowerSetupAnswersAtOnce) {
    start();
    open();
    ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_BSS_CLEAR_MEDIUM, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(count(HMAC_EV_FLUSH_COMPLETE), 1u);
    EXPECT_EQ(tx()->flushInProgress, 0u);
    EXPECT_EQ(tx()->state, HTX_STATE_OPEN);  // nothing changed: no flush was asked for
}

// A packet whose chain cannot be started (no flow memory for its event) fails
// alone; its list still goes down with the other packet.
TEST_F(HtxTest, APacketWhoseChainCannotStartFailsAlone) {
    start({{"TxPacketCopyLowerWatermark", 0}, {"TxPacketCopyUpperWatermark", 0}});
    open();
    const ULONG index = tx()->header.serviceIndex;
    ASSERT_GT(index, 0u);
    // Room for the first packet's descriptor, none for its event.
    flowstarve::refusals() = 1;
    flowstarve::leave() = sizeof(HTX_PACKET_DESCRIPTOR) + 8 + 16;
    fpRegisterEvent(fp, HMAC_EV_PACKET_ARRAY, index - 1, flowstarve::handler);
    NET_BUFFER_LIST* a = frame();
    NET_BUFFER_LIST* b = frame();
    send({a, b});
    fpUnregisterEvent(fp, HMAC_EV_PACKET_ARRAY, index - 1);
    flowstarve::leave() = 8;
    sim::advance(1);
    EXPECT_EQ(sim::injected_pool_failures(), static_cast<uint64_t>(OS_MEM_ALLOC_TRIES));
    EXPECT_EQ(completed(a), std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
    EXPECT_EQ(completed(b).size(), 1u);
    EXPECT_EQ(handedDown(), 1u);
    EXPECT_EQ(sim::sends_outstanding(), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_TX_QUEUED_COUNT), 0u);
}

// A packet failed where its flow has no room left for the completion event
// (its mapping refused, the flow's memory spent) is completed at once.
TEST_F(HtxTest, AFailureWithoutRoomForItsCompletionCompletesAtOnce) {
    start({{"TxPacketCopyLowerWatermark", 0}, {"TxPacketCopyUpperWatermark", 0}});
    open();
    const ULONG index = tx()->header.serviceIndex;
    flowstarve::refusals() = 1;
    fpRegisterEvent(fp, HMAC_EV_ALLOC_SGL, index - 1, flowstarve::handler);
    sim::fail_pool_allocations_where([](ULONG tag, size_t) { return tag == 0x4C475300; });  // no mapping
    NET_BUFFER_LIST* a = frame();
    send({a});
    sim::fail_pool_allocations_where({});
    fpUnregisterEvent(fp, HMAC_EV_ALLOC_SGL, index - 1);
    sim::advance(1);
    EXPECT_EQ(completed(a), std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
    EXPECT_EQ(count(HMAC_EV_TX_COMPLETE), 0u);  // no event carried it
    EXPECT_EQ(sim::sends_outstanding(), 0u);
    EXPECT_EQ(tx()->outstandingOs, 0);
    EXPECT_EQ(tx()->inService, 0);
    EXPECT_EQ(ordinal(MIB_ORD_TX_QUEUED_COUNT), 0u);
}

// An internal data frame whose chain cannot be posted is undone whole: its
// driver packet freed (the verifier checks at unload), nothing left counted.
TEST_F(HtxTest, AnInternalFrameWhoseChainCannotStartIsUndone) {
    start();
    open();
    const ULONG index = tx()->header.serviceIndex;
    flowstarve::refusals() = 1;
    flowstarve::leave() = sizeof(HTX_PACKET_DESCRIPTOR) + 8 + 16;
    fpRegisterEvent(fp, HMAC_EV_TX_DATA_FRAME, index - 1, flowstarve::handler);
    const UCHAR payload[20] = {};
    HTX_DATA_FRAME_REQUEST r{};
    r.payload = payload;
    r.payloadLength = sizeof payload;
    std::memcpy(r.destination, kAp, 6);
    fpStartFlowWithEvent(fp, HMAC_EV_TX_DATA_FRAME, 0, &r, sizeof r);
    fpUnregisterEvent(fp, HMAC_EV_TX_DATA_FRAME, index - 1);
    flowstarve::leave() = 8;
    EXPECT_EQ(sim::injected_pool_failures(), static_cast<uint64_t>(OS_MEM_ALLOC_TRIES));
    EXPECT_EQ(count(HMAC_EV_TX_PACKET_EVENT_INIT), 0u);
    EXPECT_EQ(tx()->outstandingDriver, 0);
    EXPECT_EQ(tx()->inService, 0);
    EXPECT_EQ(ordinal(MIB_ORD_TX_QUEUED_COUNT), 0u);
}

// The halt waits for driver packets still with the lower MAC (a copy retried
// on the air for tens of milliseconds): it returns once the last completes,
// and gives up after its bound when one never does.
TEST_F(HtxTest, AHaltWaitsForTheCopiesStillOutstanding) {
    start();
    open();
    HTX_CONTEXT* c = tx();
    InterlockedIncrement(&c->outstandingDriver);  // a copy with the lower MAC
    const uint64_t begin = sim::now();
    constexpr uint64_t kOnTheAir = 30 * 10000;  // 30 ms
    sim::schedule_device(begin + kOnTheAir, [c] { InterlockedDecrement(&c->outstandingDriver); });
    EXPECT_EQ(htxHandleHalt(&c->header, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(c->outstandingDriver, 0);
    EXPECT_GE(sim::now() - begin, kOnTheAir);
    EXPECT_LT(sim::now() - begin, kOnTheAir + 2 * 10000);

    InterlockedIncrement(&c->outstandingDriver);  // one that never comes back
    const uint64_t again = sim::now();
    EXPECT_EQ(htxHandleHalt(&c->header, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_GE(sim::now() - again, 700u * 10000);
    EXPECT_LT(sim::now() - again, 800u * 10000);
    InterlockedDecrement(&c->outstandingDriver);
}
