// The receive path of the whole driver under the NDIS 6 host: lists the OS
// holds keep a pause pending until the last comes back; while paused,
// frames are not indicated and their buffers go back to the ring.
#include <gtest/gtest.h>

#include <memory>

#include "device/adapter.h"
#include "device/nvm_image.h"
#include "sim/datapath.h"
#include "sim/sim.h"
#include "support/host_fixture.h"
#include "tesk/rfdqueue.h"
#include "tesk/tesk.h"
#include "wvx/dot11recv.h"
#include "common/mib/mib.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacsys/mmacsys.h"
#include "common/fp/flowprocessor.h"

namespace {

class RxHostTest : public HostedDriverTest {
protected:
    void SetUp() override {
        HostedDriverTest::SetUp();
        if (HasFatalFailure()) return;
        sim::set_receive_return(sim::ReturnMode::OnDemand, [this](NET_BUFFER_LIST* l, ULONG f) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, f);
        });
    }
    void TearDown() override {
        sim::set_receive_chooser(nullptr);
        sim::return_received();
        HostedDriverTest::TearDown();
    }
    bool air(uint16_t sequence, const uint8_t* receiver = nullptr) {
        std::vector<uint8_t> f(24, 0);
        f[0] = 0x08;
        f[1] = 0x02;
        std::memcpy(f.data() + 4, receiver != nullptr ? receiver : adapter_->firmware().rxon->node.data(), 6);
        std::memcpy(f.data() + 10, spec_.bssid.data(), 6);
        f[16] = 0x02;
        f[22] = static_cast<uint8_t>(sequence << 4);
        f[23] = static_cast<uint8_t>(sequence >> 4);
        for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45}) f.push_back(b);
        dev::Adapter::AirRx rx;
        rx.frame = f;
        rx.channel = spec_.channel;
        const bool taken = adapter_->air_receive(rx);
        host_.run(2);
        return taken;
    }
    // A QoS data frame (TID 0) from the AP to us carrying `count` A-MSDU
    // subframes of one LLC/SNAP IPv4 byte each.
    bool air_amsdu(uint16_t sequence, int count) {
        std::vector<uint8_t> f(26, 0);
        f[0] = 0x88;
        f[1] = 0x02;
        std::memcpy(f.data() + 4, adapter_->firmware().rxon->node.data(), 6);
        std::memcpy(f.data() + 10, spec_.bssid.data(), 6);
        std::memcpy(f.data() + 16, spec_.bssid.data(), 6);
        f[22] = static_cast<uint8_t>(sequence << 4);
        f[23] = static_cast<uint8_t>(sequence >> 4);
        f[24] = 0x80;  // A-MSDU present
        for (int i = 0; i < count; ++i) {
            while (f.size() % 4 != 2) f.push_back(0);  // subframes start 4-aligned after the header
            f.insert(f.end(), adapter_->firmware().rxon->node.begin(), adapter_->firmware().rxon->node.end());
            f.insert(f.end(), spec_.bssid.begin(), spec_.bssid.end());
            f.push_back(0);
            f.push_back(9);
            for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}) f.push_back(b);
            f.push_back(static_cast<uint8_t>(0x45 + i));
        }
        dev::Adapter::AirRx rx;
        rx.frame = f;
        rx.channel = spec_.channel;
        const bool taken = adapter_->air_receive(rx);
        host_.run(2);
        return taken;
    }
    ULONG ring() const { return ctx_->tesk->rfdQueue->count; }
};

TEST_F(RxHostTest, HeldListsKeepThePausePendingAndPausedFramesGoBack) {
    const ULONG lent = ring();
    const size_t before = sim::receive_indications().size();
    ASSERT_TRUE(air(10));
    ASSERT_TRUE(air(11));
    ASSERT_EQ(sim::receive_indications().size(), before + 2);
    EXPECT_EQ(sim::receives_outstanding(), 2u);
    EXPECT_EQ(ring(), lent - 2);
    // The pause waits for the two lists the OS holds.
    const unsigned completions = host_.pause_completions();
    EXPECT_EQ(host_.pause(0), NDIS_STATUS_PENDING);
    host_.run(5);
    EXPECT_EQ(host_.pause_completions(), completions);
    sim::return_received();
    host_.run(5);
    EXPECT_EQ(host_.pause_completions(), completions + 1);
    EXPECT_EQ(ring(), lent);
    // Paused: received, not indicated, the buffer back.
    ASSERT_TRUE(air(12));
    EXPECT_EQ(sim::receive_indications().size(), before + 2);
    EXPECT_EQ(ring(), lent);
    ASSERT_EQ(host_.restart(), NDIS_STATUS_SUCCESS);
}

// Lists held until the ring runs low: the frames after are copied, indicated
// with the resources flag and reclaimed at once.
TEST_F(RxHostTest, WithTheRingLowFramesAreIndicatedWithTheResourcesFlag) {
    const ULONG lent = ring();
    uint16_t sequence = 100;
    while (ring() >= ctx_->tesk->rfdQueue->lowWater) ASSERT_TRUE(air(sequence++));
    const size_t held = sim::receives_outstanding();
    ASSERT_TRUE(air(sequence++));
    const sim::ReceiveIndication& last = sim::receive_indications().back();
    EXPECT_NE(last.flags & NDIS_RECEIVE_FLAGS_RESOURCES, 0u);
    EXPECT_EQ(sim::receives_outstanding(), held);  // reclaimed within the call
    sim::return_received();
    host_.run(5);
    EXPECT_EQ(ring(), lent);
}

}  // namespace

namespace {

// An A-MSDU whose subframes the OS returns inside the indication: the
// aggregate is freed by that return, once, and nothing touches it after.
TEST_F(RxHostTest, AmsduReturnedInsideTheIndicationIsFreedOnce) {
    sim::set_receive_return(sim::ReturnMode::Inside, [this](NET_BUFFER_LIST* l, ULONG f) {
        host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, f);
    });
    const ULONG lent = ring();
    const size_t before = sim::receive_indications().size();
    ASSERT_TRUE(air_amsdu(20, 2));
    ASSERT_TRUE(air_amsdu(21, 3));
    ASSERT_EQ(sim::receive_indications().size(), before + 5);
    EXPECT_EQ(sim::receives_outstanding(), 0u);
    EXPECT_EQ(ring(), lent);
    EXPECT_EQ(sim::receive_indications().back().frame.back(), 0x47);
}

}  // namespace

namespace {

// In network-monitor operation a frame in its receive buffer is indicated
// with the 4 bytes behind it; a copy made while the ring runs low has none.
TEST_F(RxHostTest, NetworkMonitorAddsFourBytesOnlyToFramesInTheirReceiveBuffer) {
    const ULONG netmon = 0x80000000;
    ASSERT_EQ(mmacAlMpSetOrdinal(ctx_->lowerMac, MIB_ORD_DOT11_CURRENT_OPERATION_MODE, 0, &netmon, sizeof netmon),
              STATUS_SUCCESS);
    const size_t frame = 24 + 9;  // what air() sends
    uint16_t sequence = 200;
    ASSERT_TRUE(air(sequence++));
    ASSERT_FALSE(sim::receive_indications().empty());
    EXPECT_EQ(sim::receive_indications().back().frame.size(), frame + 4);
    while (ring() >= ctx_->tesk->rfdQueue->lowWater) ASSERT_TRUE(air(sequence++));
    ASSERT_TRUE(air(sequence++));
    const sim::ReceiveIndication& copied = sim::receive_indications().back();
    ASSERT_NE(copied.flags & NDIS_RECEIVE_FLAGS_RESOURCES, 0u);
    EXPECT_EQ(copied.frame.size(), frame);
    sim::return_received();
    host_.run(5);
}

}  // namespace

namespace {

// Group data reaches the OS only when the packet filter takes it: a group
// address in no multicast list is not indicated (the default filter has no
// all-multicast bit) until the list holds it; broadcast always is.
TEST_F(RxHostTest, GroupDataTheFilterRefusesIsNotIndicated) {
    const uint8_t group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x09};
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const ULONG lent = ring();
    size_t before = sim::receive_indications().size();
    ASSERT_TRUE(air(300, group));
    EXPECT_EQ(sim::receive_indications().size(), before);
    EXPECT_EQ(ring(), lent);  // its buffer back at once
    ASSERT_TRUE(air(301, broadcast));
    EXPECT_EQ(sim::receive_indications().size(), before + 1);
    sim::return_received();
    host_.run(2);
    uint8_t list[6];
    std::memcpy(list, group, 6);
    ASSERT_EQ(host_.set(OID_DOT11_MULTICAST_LIST, list, sizeof list), NDIS_STATUS_SUCCESS);
    before = sim::receive_indications().size();
    ASSERT_TRUE(air(302, group));
    ASSERT_EQ(sim::receive_indications().size(), before + 1);
    EXPECT_EQ(0, std::memcmp(sim::receive_indications().back().frame.data() + 4, group, 6));
    sim::return_received();
    host_.run(2);
}

}  // namespace

namespace {

// An MSDU the upper MAC cannot take (no flow of its own starts) is dropped
// by the lower MAC: the buffer goes back to the ring, the OS sees a discard.
TEST_F(RxHostTest, AFailedHandOffGivesTheBufferBackAndCountsADiscard) {
    auto discards = [this] {
        NDIS_STATISTICS_INFO info{};
        EXPECT_EQ(host_.query(OID_GEN_STATISTICS, &info, sizeof info), NDIS_STATUS_SUCCESS);
        return info.ifInDiscards;
    };
    const ULONG lent = ring();
    const auto before = discards();
    const size_t indicated = sim::receive_indications().size();
    ctx_->upperMac->acceptingFlows = 0;
    const bool taken = air(400);
    ctx_->upperMac->acceptingFlows = 1;
    ASSERT_TRUE(taken);
    EXPECT_EQ(sim::receive_indications().size(), indicated);
    EXPECT_EQ(ring(), lent);
    EXPECT_EQ(discards(), before + 1);
}

}  // namespace

namespace {

// The OS switches to network-monitor operation and asks for promiscuous and
// raw frames: frames between other stations of the BSS reach it once each,
// raw (DOT11_RECV_FLAG_RAW_PACKET), with the 4 bytes behind the frame and
// their receive metadata (level, rate and frequency as the air had them, an
// OFDM and a CCK rate); our own frames still come as they did. While
// associated, data of another BSS stays out.
TEST_F(RxHostTest, TheNetworkMonitorIndicatesOtherStationsFramesRaw) {
    ULONG mode[2] = {0, 0x80000000};
    ASSERT_EQ(host_.set(OID_DOT11_CURRENT_OPERATION_MODE, mode, sizeof mode), NDIS_STATUS_SUCCESS);
    ULONG filter = 0x0000000B | 0x00000020 | 0x00200000 | 0x02000000 | 0x00010000;
    ASSERT_EQ(host_.set(OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter), NDIS_STATUS_SUCCESS);
    host_.run(5);
    ASSERT_TRUE(adapter_->firmware().rxon.has_value());
    EXPECT_NE(adapter_->firmware().rxon->filter & 0x01u, 0u);  // promiscuous reception
    const uint8_t other[6] = {0x02, 0x0F, 0x0F, 0x00, 0x00, 0x01};
    const size_t before = sim::receive_indications().size();
    // How each came on the air: its level, the firmware's rate code, CCK or not; the rate in 500 kbit/s units.
    struct Heard {
        int8_t dbm;
        uint8_t code;
        bool cck;
        uint8_t units;
    };
    const Heard heard[] = {{-41, 0x03, false, 108}, {-77, 0x6E, true, 22}, {-90, 0x0D, false, 12}};
    for (uint16_t sequence = 400; sequence < 403; ++sequence) {
        const Heard& h = heard[sequence - 400];
        std::vector<uint8_t> f(24, 0);
        f[0] = 0x08;
        f[1] = 0x01;  // to the DS: another station of the BSS to the AP
        std::memcpy(f.data() + 4, spec_.bssid.data(), 6);
        std::memcpy(f.data() + 10, other, 6);
        for (int i = 0; i < 6; ++i) f[16 + i] = static_cast<uint8_t>(0x20 + i);
        f[22] = static_cast<uint8_t>(sequence << 4);
        f[23] = static_cast<uint8_t>(sequence >> 4);
        for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45}) f.push_back(b);
        dev::Adapter::AirRx rx;
        rx.frame = f;
        rx.channel = spec_.channel;
        rx.dbm = h.dbm;
        rx.rate_code = h.code;
        rx.cck = h.cck;
        ASSERT_TRUE(adapter_->air_receive(rx));
        host_.run(2);
        ASSERT_EQ(sim::receive_indications().size(), before + sequence - 399u);
        const sim::ReceiveIndication& in = sim::receive_indications().back();
        ASSERT_EQ(in.frame.size(), f.size() + 4);
        EXPECT_TRUE(std::equal(f.begin(), f.end(), in.frame.begin()));
        const auto* rc = static_cast<const DOT11_EXTSTA_RECV_CONTEXT*>(in.mediaSpecific);
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->uReceiveFlags, DOT11_RECV_FLAG_RAW_PACKET);
        EXPECT_EQ(rc->uChCenterFrequency, 2437u);
        EXPECT_EQ(rc->usNumberOfMPDUsReceived, 1u);
        EXPECT_EQ(rc->lRSSI, h.dbm);
        EXPECT_EQ(rc->ucDataRate, h.units);
    }
    {
        std::vector<uint8_t> f(24, 0);
        f[0] = 0x08;
        std::memcpy(f.data() + 4, other, 6);
        for (int i = 0; i < 6; ++i) f[10 + i] = f[16 + i] = static_cast<uint8_t>(0x20 + i);
        for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45}) f.push_back(b);
        dev::Adapter::AirRx rx;
        rx.frame = f;
        rx.channel = spec_.channel;
        adapter_->air_receive(rx);
        host_.run(2);
        EXPECT_EQ(sim::receive_indications().size(), before + 3);
    }
    ASSERT_TRUE(air(500));
    const auto* own = static_cast<const DOT11_EXTSTA_RECV_CONTEXT*>(sim::receive_indications().back().mediaSpecific);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->uReceiveFlags, 0u);
    EXPECT_EQ(sim::receive_indications().size(), before + 4);
    sim::return_received();
    host_.run(5);
}

}  // namespace
