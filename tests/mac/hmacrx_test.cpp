// The upper MAC's receive service on frames handed up as the lower MAC hands
// them (an MSDU descriptor in a packet queue): what the operating system is
// indicated, the done word, A-MSDU subframes and the PAN IP filter.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/mpdl.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacrx/hmacrx.h"
#include "mac/hmac_fixture.h"
#include "sim/datapath.h"

namespace {

// The addresses stand in header order below: kMe is address 1, kAp address 2 and kSa address 3. In
// a frame from the access point these are the destination, the BSSID and the source.
constexpr std::array<uint8_t, 6> kAp{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr std::array<uint8_t, 6> kMe{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kSa{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};

// A negative tid gives a plain 24-byte header. Otherwise the two bytes of QoS control follow, for
// 26, and qosExtra sets further bits of the first one: tid 3 with 0x80, the A-MSDU bit, gives
// 0x83.
std::vector<uint8_t> header(uint8_t fc0, uint8_t fc1, int tid, uint8_t qosExtra = 0) {
    std::vector<uint8_t> f(24, 0);
    f[0] = fc0;
    f[1] = fc1;
    std::copy(kMe.begin(), kMe.end(), f.begin() + 4);
    std::copy(kAp.begin(), kAp.end(), f.begin() + 10);
    std::copy(kSa.begin(), kSa.end(), f.begin() + 16);
    if (tid >= 0) {
        f.push_back(static_cast<uint8_t>(tid | qosExtra));
        f.push_back(0);
    }
    return f;
}

// Plays the lower MAC towards the receive service. The descriptor points at the frame, the receive
// context and the result, so all of them are members and outlive the call that hands them up.
class HmacRxTest : public HmacTest {
protected:
    std::vector<uint8_t> frame_;
    MMAC_RX_MSDU msdu_{};
    MMAC_RX_RESULT result_{};
    PACKET_QUEUE queue_{};
    std::vector<ULONG> tids_;  // user priority of each list, as it came back

    void SetUp() override {
        HmacTest::SetUp();
        up();
        // Associated: the connection manager's class filter lets data through.
        auto* cnct = reinterpret_cast<HCNCT_CONTEXT*>(fpGetServiceByName(fp, HCNCT_SERVICE_NAME));
        ASSERT_NE(cnct, nullptr);
        cnct->authState = HCNCT_AUTH_AUTHENTICATED;
        cnct->linkState = HCNCT_LINK_ASSOCIATED;
        adapter.miniportState = MINIPORT_STATE_RUNNING;
        sim::set_receive_return(sim::ReturnMode::Inside, [this](NET_BUFFER_LIST* l, ULONG f) {
            // The priority has to be read before the next call gives the list back. As the return
            // happens inside the indication, the done word can already be checked when hand_up
            // ends.
            tids_.push_back(mpdlGetPacketTid(l));
            MiniportReturnNetBufferLists(&adapter, l, f);
        });
    }
    // Hands the frame up as one MSDU; the answer comes in result_.
    void hand_up(std::vector<uint8_t> frame, ULONG panPort = 0, UCHAR handled = 0) {
        frame_ = std::move(frame);
        // Both are cleared for each frame, so a done word left by an earlier one cannot pass for
        // an answer to this one.
        msdu_ = {};
        result_ = {};
        MMAC_RX_MSDU_DESC& d = msdu_.desc;
        d.indication.frame = frame_.data();
        d.indication.length = static_cast<ULONG>(frame_.size());
        d.indication.phyType = 6;
        d.indication.centerFrequency = 2437;
        d.indication.mpduCount = 1;
        d.indication.signal = 55;
        d.indication.dataRate = 108;
        d.indication.panPort = panPort;
        d.indication.notForIndication = handled;
        d.head.indication = &d.indication;
        d.head.descriptor = &d;
        d.head.receiveContext = &msdu_.receiveContext;
        d.head.result = &result_;
        packetQueueInit(&queue_);
        // The descriptor's head serves as the queue node itself, so nothing is allocated for the
        // queue.
        packetQueueAppend(&queue_, reinterpret_cast<PACKET_NODE*>(&d.head));
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);  // as the DPC hands frames up
        const NTSTATUS s = hmacAlPtIndicateReceivePacket(fp, &queue_);
        KeLowerIrql(old);
        // Checked after the IRQL is lowered, because a failing ASSERT returns at once and would
        // leave it raised.
        ASSERT_EQ(s, STATUS_SUCCESS);
        // The indication is the posted second half of the receive; it must have run before a test
        // looks at the results.
        sim::run_ready();
    }
};

TEST_F(HmacRxTest, AQosFrameIsIndicatedWithItsPriorityAndReceiveContext) {
    auto f = header(0x88, 0x02, 5);
    // An LLC/SNAP header with EtherType 0x0800, IPv4, and one byte of payload.
    for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45}) f.push_back(b);
    const size_t before = sim::receive_indications().size();
    hand_up(f);
    ASSERT_EQ(sim::receive_indications().size(), before + 1);
    const sim::ReceiveIndication& r = sim::receive_indications().back();
    EXPECT_EQ(r.frame, f);
    EXPECT_EQ(tids_.back(), 5u);
    const auto* rx = static_cast<const DOT11_EXTSTA_RECV_CONTEXT*>(r.mediaSpecific);
    ASSERT_NE(rx, nullptr);
    // The signal of 55 is reported as 55 - 95 = -40.
    EXPECT_EQ(rx->lRSSI, 55 - 95);
    EXPECT_EQ(rx->uChCenterFrequency, 2437u);
    EXPECT_EQ(rx->usNumberOfMPDUsReceived, 1u);
    EXPECT_EQ(rx->ucDataRate, 108u);
    EXPECT_EQ(ordinal(MIB_ORD_RX_OK_COUNT), 1u);
    // Returned inside the call: the frame is the lower MAC's to free at once.
    EXPECT_EQ(result_.done, 1);
    // No packet built from this frame is still out with the operating system, the condition for
    // handing its memory back.
    EXPECT_EQ(msdu_.desc.indication.packetsOutstanding, 0);
    // A non-QoS frame goes with priority 0; another packet counts one more.
    auto plain = header(0x08, 0x02, -1);
    plain.push_back(0xAA);
    hand_up(plain);
    EXPECT_EQ(tids_.back(), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_RX_OK_COUNT), 2u);
}

TEST_F(HmacRxTest, AHeaderOnlyOrHandledFrameIsReturnedNotIndicated) {
    const size_t before = sim::receive_indications().size();
    // A QoS header of 26 bytes with no payload: there is nothing to indicate, but the lower MAC
    // must still get its done word.
    hand_up(header(0x88, 0x02, 0));
    EXPECT_EQ(sim::receive_indications().size(), before);
    EXPECT_EQ(result_.done, 1);
    auto f = header(0x08, 0x02, -1);
    f.push_back(1);
    // This frame has payload and would be indicated; the handled flag alone holds it back.
    hand_up(f, 0, 1);
    EXPECT_EQ(sim::receive_indications().size(), before);
    EXPECT_EQ(result_.done, 1);
}

// Three subframes must come out as three packets with the priority of the enclosing frame, and the
// frame must be done after the last of them.
TEST_F(HmacRxTest, AnAmsduBecomesOnePacketPerSubframe) {
    auto f = header(0x88, 0x02, 3, 0x80);
    const size_t first = f.size();
    // Builds a subframe: destination, source, a big-endian length that covers the payload alone,
    // then the payload, padded to a multiple of four.
    auto subframe = [&](size_t length) {
        std::vector<uint8_t> s(14, 0);
        std::copy(kMe.begin(), kMe.end(), s.begin());
        std::copy(kSa.begin(), kSa.end(), s.begin() + 6);
        s[12] = static_cast<uint8_t>(length >> 8);
        s[13] = static_cast<uint8_t>(length);
        std::vector<uint8_t> body{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
        body.resize(length, 0x77);
        s.insert(s.end(), body.begin(), body.end());
        while (s.size() % 4) s.push_back(0);
        return s;
    };
    // With the 14-byte header and padding, 100 gives 114 and then 116, 101 gives 115 and then 116,
    // and 9 gives 23 and then 24.
    auto a = subframe(100), b = subframe(101), c = subframe(9);
    EXPECT_EQ(a.size(), 116u);
    EXPECT_EQ(b.size(), 116u);
    f.insert(f.end(), a.begin(), a.end());
    f.insert(f.end(), b.begin(), b.end());
    f.insert(f.end(), c.begin(), c.end());
    // Drops 24 - 14 - 9 = 1 byte, so the walk must accept a last subframe that ends unpadded.
    f.resize(f.size() - (c.size() - 14 - 9));  // no padding after the last
    const size_t before = sim::receive_indications().size();
    hand_up(f);
    ASSERT_EQ(sim::receive_indications().size(), before + 3);
    for (size_t i = 0; i < 3; ++i) {
        const auto& r = sim::receive_indications()[before + i];
        EXPECT_EQ(tids_[tids_.size() - 3 + i], 3u);
        const size_t length = i == 0 ? 100 : i == 1 ? 101 : 9;
        // Each packet starts with the 26-byte QoS header of the whole frame; the subframe's own
        // 14-byte header is not passed on.
        ASSERT_EQ(r.frame.size(), 26 + length) << i;
        // The stride of 116 holds because the first two subframes have the same padded size.
        EXPECT_EQ(0, std::memcmp(r.frame.data() + 26, f.data() + first + 116 * i + 14, length)) << i;
    }
    EXPECT_EQ(msdu_.desc.indication.packetsOutstanding, 0);

    // A second subframe claiming more than remains: one packet.
    auto g = header(0x88, 0x02, 3, 0x80);
    g.insert(g.end(), a.begin(), a.end());
    auto bad = subframe(101);
    // The claimed length goes from 101 to 255 while 102 bytes are left. The walk stops there, and
    // the subframe before it is still indicated.
    bad[13] = 0xFF;
    g.insert(g.end(), bad.begin(), bad.end());
    const size_t before2 = sim::receive_indications().size();
    hand_up(g);
    EXPECT_EQ(sim::receive_indications().size(), before2 + 1);
}

// A data frame whose second half cannot be posted (its flow's memory is
// spent) goes back to the lower MAC within the call, with the failure in
// the answer, and is not indicated.
TEST_F(HmacRxTest, AFrameWhoseIndicationCannotBePostedGoesBackAtOnce) {
    // Set up by hand instead of through hand_up, since the flow's memory must be used up between
    // creating the event and starting it.
    frame_ = header(0x08, 0x02, -1);
    for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45}) frame_.push_back(b);
    MMAC_RX_MSDU_DESC& d = msdu_.desc;
    d.indication.frame = frame_.data();
    d.indication.length = static_cast<ULONG>(frame_.size());
    d.head.indication = &d.indication;
    d.head.descriptor = &d;
    d.head.receiveContext = &msdu_.receiveContext;
    d.head.result = &result_;
    packetQueueInit(&queue_);
    packetQueueAppend(&queue_, reinterpret_cast<PACKET_NODE*>(&d.head));
    // The event's payload is the pointer to the queue, not the queue, hence the size of a pointer
    // below.
    PACKET_QUEUE* array = &queue_;
    const size_t before = sim::receive_indications().size();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    CURRENT_FLOW* flow = cfConstruct(fp);
    ASSERT_NE(flow, nullptr);
    // Created while the flow still has memory; after the loop below there would be none left for
    // it.
    FP_EVENT* e = cfCreateEvent(flow, HMAC_EV_RX_NOTIFY_FRAME, 0, &array, sizeof array);
    ASSERT_NE(e, nullptr);
    // Spend the flow's memory with no pool behind it.
    sim::fail_pool_allocations_where([](ULONG, size_t) { return true; });
    // Goes from large to small, so that the smaller sizes use up what the larger ones leave and
    // even an 8-byte request fails.
    for (ULONG size : {4000u, 256u, 8u})
        while (cfAllocate(flow, size) != nullptr) {
        }
    cfStartFlowWithEvent(flow, e);
    // Lifted right after the start, so that tearing down the flow and the deferred work run with a
    // normal pool.
    sim::fail_pool_allocations_where({});
    cfDestruct(flow);
    KeLowerIrql(old);
    sim::run_ready();
    EXPECT_EQ(result_.done, 1);
    EXPECT_NE(result_.status, 0u);
    EXPECT_EQ(sim::receive_indications().size(), before);
}

// Adds the OID that sets the PAN IP filter and a builder for client frames, then uses hand_up on
// the PAN port to see what gets through.
class HmacRxIpFilterTest : public HmacRxTest {
protected:
    NTSTATUS set_filter(ULONG family, ULONG enable, const std::vector<uint8_t>& address,
                        const std::vector<uint8_t>& mask, ULONG dataLength, ULONG length = 0) {
        // Layout of the request: the data length at 0, enable at 4, the family at 8, then the
        // address and the mask. For IPv4 that is 12 + 4 + 4 = 20 bytes.
        std::vector<uint8_t> b(12);
        std::memcpy(b.data(), &dataLength, 4);
        std::memcpy(b.data() + 4, &enable, 4);
        std::memcpy(b.data() + 8, &family, 4);
        b.insert(b.end(), address.begin(), address.end());
        b.insert(b.end(), mask.begin(), mask.end());
        OID_REQUEST_BLOCK q{};
        ULONG done = 0, needed = 0;
        q.oid = OID_ZELVO_PAN_IP_FILTER;
        q.buffer = b.data();
        // A caller can state a length other than the real one, to have the buffer reported as
        // shorter than its data; 0 means the real size.
        q.length = length != 0 ? length : static_cast<ULONG>(b.size());
        q.bytesDone = &done;
        q.bytesNeeded = &needed;
        q.requestType = 2;
        // Run synchronously: the returned status is the handler's, and the block and the counters
        // it points to are locals that must still exist while it runs.
        return fpStartFlowWithEvent(fp, HMAC_EV_OID_ZELVO_PAN_IP_FILTER, FP_EVENT_SYNC, &q, sizeof q);
    }
    static std::vector<uint8_t> ipv4(uint8_t protocol, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst) {
        // A PAN client's frame: ToDS, to the PAN's BSSID.
        auto f = header(0x08, 0x01, -1);
        for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}) f.push_back(b);
        std::vector<uint8_t> ip(20, 0);
        // Version 4 and a header of five words, 20 bytes. The protocol is at 9, the source at 12
        // and the destination at 16.
        ip[0] = 0x45;
        ip[9] = protocol;
        std::copy(src.begin(), src.end(), ip.begin() + 12);
        std::copy(dst.begin(), dst.end(), ip.begin() + 16);
        f.insert(f.end(), ip.begin(), ip.end());
        f.resize(f.size() + 20, 0);  // room for a TCP header
        return f;
    }
};

TEST_F(HmacRxIpFilterTest, ThePanIpFilterPassesItsNetworkBroadcastAndMulticast) {
    ASSERT_EQ(set_filter(0, 1, {192, 168, 1, 0}, {255, 255, 255, 0}, 8), STATUS_SUCCESS);
    struct Row {
        const char* what;
        uint8_t protocol;
        std::array<uint8_t, 4> src, dst;
        bool passes;
    };
    const Row rows[] = {
        {"inside the network", 6, {192, 168, 1, 5}, {192, 168, 1, 1}, true},
        {"from outside", 6, {10, 0, 0, 2}, {192, 168, 1, 1}, false},
        {"UDP broadcast from nowhere", 17, {0, 0, 0, 0}, {255, 255, 255, 255}, true},
        {"TCP to a multicast group", 6, {192, 168, 1, 5}, {224, 0, 0, 1}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = sim::receive_indications().size();
        hand_up(ipv4(r.protocol, r.src, r.dst), 1);
        EXPECT_EQ(sim::receive_indications().size(), before + (r.passes ? 1 : 0));
        // A refused frame must be given back as well, or the lower MAC would wait for it.
        EXPECT_EQ(result_.done, 1);  // indicated and returned, or refused
    }
}

TEST_F(HmacRxIpFilterTest, FilterSettingsAreChecked) {
    // Three settings are refused by value: family 1 with 4-byte addresses, the unknown family 2,
    // and an enable of 3.
    EXPECT_EQ(set_filter(1, 1, std::vector<uint8_t>(4, 0), std::vector<uint8_t>(4, 0), 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set_filter(2, 1, {}, {}, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(set_filter(0, 3, {1, 2, 3, 4}, {1, 2, 3, 4}, 8), STATUS_INVALID_PARAMETER);
    // Address and mask must lie in the buffer.
    EXPECT_EQ(set_filter(0, 1, {1, 2, 3, 4}, {1, 2, 3, 4}, 8, 16), STATUS_WLAN_LENGTH_MISMATCH);
}

}  // namespace
